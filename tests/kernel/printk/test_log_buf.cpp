/*
 * Feeds sizes to the log buffer switch, runs the setup and checks that early records survive the
 * move to a larger ring. The steps build on each other, because a failed attempt can be repeated
 * but a successful one cannot.
 */
#include "ktest.h"
#include "support/klog.h"
#include "../kernel/printk/internal.h"
#include <zelvo/printk.h>
#include <zelvo/memblock.h>
#include <zelvo/string.h>

unsigned long host_ram_setup(unsigned long bytes);

static void switch_value(const char *value)
{
	char buf[16];
	strscpy(buf, value, sizeof(buf));
	EXPECT_EQ(log_buf_len_setup(buf), 0);
}

// Sizing the log buffer at start-up, from boot memory (one program: the
// switch to the larger ring happens once).
TEST(log_buf, a_larger_buffer_takes_over_every_record)
{
	host_ram_setup(64UL << 20);
	// With 16 MiB of boot memory a 2 GiB buffer must fail while 512 KiB fits.
	memblock_add(0, 16UL << 20);
	KlogCapture log;
	for (int i = 0; i < 20; i++)
		printk(KERN_INFO "early %d\n", i);

	switch_value("3G");
	EXPECT_TRUE(log.contains("printk: log_buf over 2G is not supported."));
	// 3G was cut to 2 GiB, which is the 2147483648 in the message.
	printk_log_buf_setup(0);
	EXPECT_TRUE(log.contains("printk: log_buf_len: 2147483648 text bytes not available"));
	EXPECT_EQ(log_buf_len_get(), 131072u) << "the static ring stays";

	switch_value("64k");
	switch_value("0");
	// 300k is 307200 bytes, and the next power of two is 524288.
	switch_value("300k");
	printk_log_buf_setup(0);
	EXPECT_EQ(log_buf_len_get(), 524288u) << "rounded up to a power of two";
	EXPECT_TRUE(log.contains("printk: log_buf_len: 524288 bytes"));
	EXPECT_TRUE(log.contains("printk: early log buf free: "));
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 20u);
	EXPECT_EQ(texts[0], "early 0") << "the records came along, in order";
	EXPECT_EQ(texts[19], "early 19");
	EXPECT_EQ(1u << printk_ring->text_size_bits, 524288u);
	// One descriptor for every 32 bytes of text, here 16384.
	EXPECT_EQ(1u << printk_ring->desc_count_bits, 524288u / 32);

	// Done once: a second call changes nothing.
	switch_value("1M");
	printk_log_buf_setup(0);
	EXPECT_EQ(log_buf_len_get(), 524288u);
}
