#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/ioport.h>
#include <zelvo/dcache.h>
#include "support/krandom.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

struct round_trip {
	std::string direct, binary;
	int direct_len, binary_len, words;
};

// The same format and arguments through vsnprintf, and through vbin_printf
// followed by bstr_printf, into buffers of the given size.
round_trip both(size_t size, const char *f, ...)
{
	static u32 bin[256];
	static char a[512], b[512];
	round_trip r;
	va_list ap, aq;

	va_start(ap, f);
	va_copy(aq, ap);
	r.direct_len = vsnprintf(a, size, f, ap);
	memset(bin, 0xa5, sizeof(bin));
	r.words = vbin_printf(bin, 256, f, aq);
	va_end(aq);
	va_end(ap);
	r.binary_len = bstr_printf(b, size, f, bin);
	r.direct = size ? std::string(a) : "";
	r.binary = size ? std::string(b) : "";
	return r;
}

#define SAME(...)                                                            \
	do {                                                                 \
		round_trip r = both(512, __VA_ARGS__);                      \
		EXPECT_EQ(r.binary, r.direct) << #__VA_ARGS__;               \
		EXPECT_EQ(r.binary_len, r.direct_len) << #__VA_ARGS__;       \
	} while (0)

} // namespace

TEST(binary_printf, packs_the_documented_layout)
{
	u32 buf[8];
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(bprintf(buf, 8, "%d %s %c", 5, "ab", 'x'), 2);
	EXPECT_EQ(buf[0], 5u);
	const u8 *bytes = (const u8 *)&buf[1];
	EXPECT_EQ(bytes[0], 'a');
	EXPECT_EQ(bytes[1], 'b');
	EXPECT_EQ(bytes[2], 0);
	EXPECT_EQ(bytes[3], 'x');

	// A one-word buffer takes the 5 only, and the result still tells the size.
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(bprintf(buf, 1, "%d %s %c", 5, "ab", 'x'), 2);
	EXPECT_EQ(buf[0], 5u);
	EXPECT_EQ(buf[1], 0xa5a5a5a5u);

	// 64-bit values are packed at 4-byte alignment, most significant word first.
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(bprintf(buf, 8, "%c%lld", 'q', 0x0123456789abcdefLL), 3);
	EXPECT_EQ(((const u8 *)buf)[0], 'q');
	EXPECT_EQ(buf[1], 0x01234567u);
	EXPECT_EQ(buf[2], 0x89abcdefu);

	// Bytes and halves at their own alignment; width arguments as ints.
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(bprintf(buf, 8, "%hhd%hd%*d", 0x1ff, 0x12345, 7, 9), 3);
	EXPECT_EQ(((const u8 *)buf)[0], 0xff);
	u16 half;
	memcpy(&half, (const u8 *)buf + 2, 2);
	EXPECT_EQ(half, 0x2345);
	EXPECT_EQ(buf[1], 7u);
	EXPECT_EQ(buf[2], 9u);

	// Nothing is packed for literals and %%; an unsupported conversion ends it.
	EXPECT_EQ(bprintf(buf, 8, "plain %% text"), 0);
}

TEST(binary_printf, renders_what_vsnprintf_renders)
{
	SAME("%d %s %c", 5, "ab", 'x');
	SAME("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0x0123456789abcdefULL);
	SAME("%hhd %hd %hhu %hu %hhx", 300, 70000, -1, -1, 0x1ff);
	SAME("%ld %zd %zu %ti %tx %lu", -1L, (ssize_t)-1, (size_t)-1, (ptrdiff_t)-2,
	     (ptrdiff_t)-2, 4000000000UL);
	SAME("%x %X %#o %#x %o %-5d|%05d|% d|%+d", 0xdead, 0xbeef, 8, 0, 0, 42, -42, 5, 5);
	SAME("%*d|%-*s|%.*s|%*.*d", 6, 42, 8, "ab", 2, "xyz", 8, 4, 7);
	SAME("%*d|", -6, 42);
	SAME("%5c|%-3c|%c%c", 'a', 'b', 'c', 'd');
	SAME("%s|%s|%10s|%-10s|%.3s", (char *)nullptr, (char *)16, "right", "left", "precise");
	SAME("%% literal %5% and %s", "more");
	SAME("%c%lld%c%lld", 'a', -1LL, 'b', 1LL << 40);

	const u8 ip[4] = {192, 168, 1, 1};
	const u8 mac[6] = {0, 1, 2, 3, 4, 5};
	u8 uuid[16];
	for (int i = 0; i < 16; i++)
		uuid[i] = (u8)(i * 17);
	struct resource res = {0x1000, 0x1fff, "r", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
	unsigned long bits[2] = {0xf0f0, 0x1};
	SAME("%pI4 %d", ip, 7);
	SAME("%pI4%hhd%pM%lld", ip, 9, mac, -5LL);
	SAME("[%20pI4] %-20pM|", ip, mac);
	SAME("%pR %pr", &res, &res);
	SAME("%*ph %*phC", 4, mac, 3, mac);
	SAME("%*pb %*pbl", 33, bits, 33, bits);
	SAME("%pUb %pUL", uuid, uuid);
	SAME("%pe %pe", ERR_PTR(-22), ERR_PTR(-41));
	SAME("%px %p %p %pK", (void *)0x1234, (void *)&res, nullptr, (void *)&res);
	SAME("%pS %ps %pB", (void *)0xc0001234, (void *)0xc0001234, (void *)0xc0001234);
	SAME("%pks %10pks|", "kernel", "k");

	struct dentry root = {}, dir = {}, file = {};
	root.d_parent = &root;
	root.d_name.name = (const unsigned char *)"/";
	dir.d_parent = &root;
	dir.d_name.name = (const unsigned char *)"dir";
	file.d_parent = &dir;
	file.d_name.name = (const unsigned char *)"file";
	SAME("%pd3 %.*pd2 %*pd", &file, 5, &file, 9, &file);
}

TEST(binary_printf, truncation_and_exact_fits)
{
	const u8 ip[4] = {10, 20, 30, 40};
	// Too small for an earlier packed text: later numbers still count in full.
	for (size_t size : {0u, 1u, 4u, 12u, 14u, 20u}) {
		round_trip r = both(size, "%pI4 %d %lld", ip, 123456, -7LL);
		EXPECT_EQ(r.binary_len, r.direct_len) << size;
		EXPECT_EQ(r.binary, r.direct) << size;
	}

	// A string that ends exactly at the end of the word buffer is packed.
	u32 buf[2];
	memset(buf, 0xa5, sizeof(buf));
	ASSERT_EQ(bprintf(buf, 2, "%d%s", 1, "abc"), 2);
	char out[16];
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%d%s", buf), 4);
	EXPECT_EQ(std::string(out), "1abc");

	// So is a pack-time rendered text whose NUL takes the last byte.
	memset(buf, 0xa5, sizeof(buf));
	const u8 ip2[4] = {1, 2, 3, 4};
	ASSERT_EQ(bprintf(buf, 2, "%pI4", ip2), 2);
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%pI4", buf), 7);
	EXPECT_EQ(std::string(out), "1.2.3.4");

	// One word short: the result says so.
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(bprintf(buf, 2, "%d%s", 1, "abcd"), 3);
}

TEST(binary_printf, pack_time_and_print_time_extensions)
{
	u8 ip[4] = {10, 0, 0, 1};
	u32 buf[16];
	char out[64];

	// %pI4 is rendered while packing: a later change of the address is not seen.
	bprintf(buf, 16, "%pI4", ip);
	ip[3] = 99;
	bstr_printf(out, sizeof(out), "%pI4", buf);
	EXPECT_EQ(std::string(out), "10.0.0.1");

	// Plain %p and %pK are rendered when printing, in the printing context.
	bool ready = pointer_hash_key_ready;
	int saved = kptr_restrict;
	pointer_hash_key_ready = false;
	kptr_restrict = 0;
	int x;
	bprintf(buf, 16, "%p %pK", (void *)&x, (void *)&x);
	random_seed(1); // a ready generator fills the key at once
	ASSERT_EQ(init_pointer_hash_key(), 0);
	kptr_restrict = 2;
	bstr_printf(out, sizeof(out), "%p %pK", buf);
	char direct[64];
	snprintf(direct, sizeof(direct), "%p", (void *)&x);
	EXPECT_EQ(std::string(out), std::string(direct) + " 00000000");
	EXPECT_NE(std::string(direct), "(ptrval)");
	pointer_hash_key_ready = ready;
	kptr_restrict = saved;
}
