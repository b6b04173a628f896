// The ISA DMA channel registry and its /proc text.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/isa-dma.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>

namespace {

std::string proc_dma()
{
	char buf[256];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	EXPECT_EQ(proc_dma_show(&m, nullptr), 0);
	return std::string(buf, m.count);
}

TEST(isa_dma, channels_are_claimed_once_and_listed_in_order)
{
	ktest_boot();
	// Fresh: only the cascade channel, right-aligned in two columns.
	EXPECT_EQ(proc_dma(), " 4: cascade\n");
	EXPECT_EQ(request_dma(4, "floppy"), -EBUSY);
	EXPECT_EQ(request_dma(8, "floppy"), -EINVAL);

	EXPECT_EQ(request_dma(7, "sound"), 0);
	EXPECT_EQ(request_dma(2, "floppy"), 0);
	EXPECT_EQ(request_dma(2, "other"), -EBUSY);
	EXPECT_EQ(proc_dma(), " 2: floppy\n 4: cascade\n 7: sound\n");

	free_dma(2);
	free_dma(7);
	EXPECT_EQ(proc_dma(), " 4: cascade\n");

	// Freeing a free channel, or one that does not exist, is a warning and changes nothing.
	KlogCapture log;
	free_dma(2);
	free_dma(9);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"Trying to free free DMA2", "Trying to free DMA9"}));
	EXPECT_EQ(log.lines()[0].level, LOGLEVEL_WARNING);
	EXPECT_EQ(log.lines()[1].level, LOGLEVEL_WARNING);
	EXPECT_EQ(proc_dma(), " 4: cascade\n");
	EXPECT_EQ(request_dma(2, "again"), 0);
	free_dma(2);
}

} // namespace
