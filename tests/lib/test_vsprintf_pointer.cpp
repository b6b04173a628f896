/*
 * Formats kernel objects through the %p extensions and compares the text with strings worked out
 * by hand. Most checks go through P(), which runs vsnprintf into one buffer and also verifies the
 * returned length; short-buffer cases call snprintf directly. Most tests are tables of format,
 * argument and expected text walked by one loop. Tests whose output depends on pointer hashing
 * create a HashPhase first, because the hashing switches are globals shared by the whole program.
 * Expected values assume 32-bit longs and pointers, so a pointer prints as eight hex digits.
 */
#include <iomanip>
#include <set>
#include <sstream>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/sprintf.h>
#include <zelvo/printf_directive.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/preempt.h>
#include <zelvo/cred.h>
#include <zelvo/siphash.h>
#include <zelvo/module.h>
#include <zelvo/list.h>
#include <zelvo/ioport.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/blkdev.h>
#include <zelvo/rtc.h>
#include <zelvo/of.h>
#include <zelvo/socket.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include "support/krandom.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

// Formats like sprintf and returns a std::string copy, so two calls in one expression do not
// overwrite each other's result although they share the static buffer.
std::string P(const char *f, ...)
{
	static char buf[1024];
	va_list ap;
	va_start(ap, f);
	int ret = vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	// The length check makes each P() call test the return value too. It fails if the text is cut
	// at 1023 characters or contains a NUL byte, since the string would then be shorter than the
	// count.
	EXPECT_EQ(ret, (int)std::string(buf).size()) << f;
	return buf;
}

// Each test states the hashing phase it needs.
struct HashPhase {
	// Saves the ready flag and forces the wanted phase. The two switches are turned off rather
	// than saved, so a test starts from ordinary hashing whatever ran before it.
	HashPhase(bool ready)
	{
		saved_ready = pointer_hash_key_ready;
		pointer_hash_key_ready = ready;
		no_hash_pointers = false;
		debug_boot_weak_hash = 0;
	}
	// Puts back the ready flag and turns both switches off, so a test that enables them does not
	// change pointer output for later ones. The hash key itself is not restored.
	~HashPhase()
	{
		pointer_hash_key_ready = saved_ready;
		no_hash_pointers = false;
		debug_boot_weak_hash = 0;
	}
	bool saved_ready;
};

// Builds the expected eight-digit form with iostreams, independent of the formatter under test.
std::string hex8(unsigned long v)
{
	std::ostringstream o;
	o << std::hex << std::setw(8) << std::setfill('0') << v;
	return o.str();
}

// Stores each group high byte first, as addresses are laid out in network order: 0x2001 becomes
// the bytes 20 01. Callers pass eight groups; fewer would leave trailing zeros and more would
// write past the 16 bytes.
struct in6_addr ip6(std::initializer_list<u16> groups)
{
	struct in6_addr a = {};
	int i = 0;
	for (u16 g : groups) {
		a.s6_addr[2 * i] = (u8)(g >> 8);
		a.s6_addr[2 * i + 1] = (u8)g;
		i++;
	}
	return a;
}

} // namespace

TEST(pointer_format, resources)
{
	struct resource mem = {0x1000, 0x1fff, "m", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
	struct resource bus = {0, 0xff, "b", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
	struct resource irq = {5, 5, "i", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
	struct resource dma = {3, 3, "d", IORESOURCE_DMA, 0, nullptr, nullptr, nullptr};
	struct resource io = {0x3f8, 0x3ff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
	struct resource none = {0, 0xfff, "n", 0, 0, nullptr, nullptr, nullptr};
	// An unset resource has no assigned address, so %pR prints its size, 0xfff - 0 + 1 = 0x1000.
	// %pr still shows the stored range.
	struct resource unset = {0, 0xfff, "u", IORESOURCE_MEM | IORESOURCE_UNSET, 0, nullptr,
				 nullptr, nullptr};
	struct resource all = {0x1000, 0x1fff, "a",
			       IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH |
				       IORESOURCE_WINDOW | IORESOURCE_DISABLED,
			       0, nullptr, nullptr, nullptr};
	struct {
		const char *fmt;
		const struct resource *res;
		const char *expect;
	} rows[] = {
		{"%pR", &mem, "[mem 0x00001000-0x00001fff]"},
		{"%pr", &mem, "[mem 0x00001000-0x00001fff flags 0x200]"},
		{"%pR", &bus, "[bus 00-ff]"},
		{"%pR", &irq, "[irq 5]"},
		{"%pR", &dma, "[dma 3]"},
		{"%pR", &io, "[io  0x03f8-0x03ff]"},
		{"%pR", &none, "[??? 0x00000000-0x00000fff flags 0x0]"},
		{"%pr", &none, "[??? 0x00000000-0x00000fff flags 0x0]"},
		{"%pR", &unset, "[mem size 0x00001000]"},
		{"%pr", &unset, "[mem 0x00000000-0x00000fff flags 0x20000200]"},
		{"%pR", &all, "[mem 0x00001000-0x00001fff 64bit pref window disabled]"},
		{"%10pR|", &irq, "   [irq 5]|"},
		{"%pR", nullptr, "(null)"},
		{"%pR", (const struct resource *)16, "(efault)"},
	};
	for (auto &r : rows)
		EXPECT_EQ(P(r.fmt, r.res), r.expect) << r.fmt;
}

// The field width carries the byte count here instead of padding. Without a width one byte is
// dumped, so b + 2 gives "ab".
TEST(pointer_format, hex_dumps)
{
	const u8 b[4] = {0x00, 0x01, 0xab, 0xff};
	u8 big[100];
	for (int i = 0; i < 100; i++)
		big[i] = (u8)i;

	EXPECT_EQ(P("%*ph", 4, b), "00 01 ab ff");
	EXPECT_EQ(P("%*phC", 4, b), "00:01:ab:ff");
	EXPECT_EQ(P("%*phD", 4, b), "00-01-ab-ff");
	EXPECT_EQ(P("%*phN", 4, b), "0001abff");
	EXPECT_EQ(P("%phN", b + 2), "ab");
	EXPECT_EQ(P("[%*ph]", 0, nullptr), "[]"); // width 0: nothing, not even the pointer check
	EXPECT_EQ(P("%*ph", 2, nullptr), "(null)");
	std::string s = P("%*ph", 100, big);
	// 64 bytes take two digits each plus 63 separators, 191 characters. The last byte shown is
	// number 63, which is 3f.
	EXPECT_EQ(s.size(), 64u * 3 - 1) << "at most 64 bytes";
	EXPECT_EQ(s.substr(s.size() - 2), "3f");
}

// The width is the number of bits. %*pb prints hex in comma-separated 32-bit chunks, highest
// first, with the top chunk only as wide as its bits need; %*pbl prints ranges of set bits.
TEST(pointer_format, bitmaps)
{
	// Bit 7 of the second word is bit 32 + 7 = 39. The top chunk covers 8 bits, so it prints as
	// two digits, "80".
	unsigned long b40[2] = {0x00000001, 0x80};
	unsigned long run[1] = {0xf8};
	unsigned long full[2] = {~0UL, ~0UL};
	// Bits 30 and 31 of the first word continue into bits 0 and 1 of the second, so the list must
	// join them into the single range 30-33.
	unsigned long across[2] = {0xc0000000, 0x3};
	unsigned long b33[2] = {0, 1};
	// With 36 bits only the low four of the second word count, and 0xffffff00 has none of them
	// set. The same masking turns 0xf8 into 0x18 when five bits are asked for.
	unsigned long junk[2] = {0x1, 0xffffff00}; // bits above nbits are ignored

	struct {
		const char *fmt;
		int bits;
		const unsigned long *map;
		const char *expect;
	} rows[] = {
		{"%*pb", 40, b40, "80,00000001"},
		{"%*pbl", 40, b40, "0,39"},
		{"%*pb", 8, run, "f8"},
		{"%*pbl", 8, run, "3-7"},
		{"%*pb", 0, run, ""},
		{"%*pbl", 0, run, ""},
		{"%*pb", 64, full, "ffffffff,ffffffff"},
		{"%*pbl", 64, full, "0-63"},
		{"%*pbl", 64, across, "30-33"},
		{"%*pb", 33, b33, "1,00000000"},
		{"%*pbl", 33, b33, "32"},
		{"%*pb", 36, junk, "0,00000001"},
		{"%*pbl", 36, junk, "0"},
		{"%*pb", 5, run, "18"},
		{"%*pbl", 5, run, "3-4"},
		{"%*pbl", 8, nullptr, "  (null)"}, // the width pads the error text
	};
	for (auto &r : rows)
		EXPECT_EQ(P(r.fmt, r.bits, r.map), r.expect) << r.fmt << " " << r.bits;
}

// M prints separators and m does not. F switches to dashes and R reverses the byte order. The
// 17-character text is padded as a whole to width 20.
TEST(pointer_format, mac_addresses)
{
	const u8 mac[6] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
	EXPECT_EQ(P("%pM", mac), "00:1b:21:3c:4d:5e");
	EXPECT_EQ(P("%pMF", mac), "00-1b-21-3c-4d-5e");
	EXPECT_EQ(P("%pMR", mac), "5e:4d:3c:21:1b:00");
	EXPECT_EQ(P("%pm", mac), "001b213c4d5e");
	EXPECT_EQ(P("%pmR", mac), "5e4d3c211b00");
	EXPECT_EQ(P("%20pM|", mac), "   00:1b:21:3c:4d:5e|");
	EXPECT_EQ(P("%pM", nullptr), "(null)");
}

TEST(pointer_format, ipv4_addresses)
{
	const u8 a[4] = {10, 0, 0, 1};
	const u8 b[4] = {192, 168, 1, 255};
	EXPECT_EQ(P("%pI4", a), "10.0.0.1");
	EXPECT_EQ(P("%pi4", a), "010.000.000.001");
	EXPECT_EQ(P("%pI4l", a), "1.0.0.10");
	EXPECT_EQ(P("%pI4h %pI4n %pI4b", a, a, a), "10.0.0.1 10.0.0.1 10.0.0.1");
	EXPECT_EQ(P("%pI4", b), "192.168.1.255");
	EXPECT_EQ(P("%-16pI4|", b), "192.168.1.255   |");
	EXPECT_EQ(P("%pI7 %pi7 %pI", a, a, a), "(%pI?) (%pi?) (%pI?)");
	EXPECT_EQ(P("%pI4", (void *)8), "(efault)");
}

// The c form shortens the longest run of zero groups, the first one on a tie: 1:0:0:2:0:0:0:3
// becomes 1:0:0:2::3. A single zero group stays "0". Mapped addresses (::ffff:) and those with
// 5efe in the sixth group end in dotted IPv4.
TEST(pointer_format, ipv6_addresses)
{
	struct {
		struct in6_addr a;
		const char *compressed;
	} rows[] = {
		{ip6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
		{ip6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
		{ip6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
		{ip6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
		{ip6({0xfe80, 0, 0, 0, 0, 0x5efe, 0x0a00, 0x0001}), "fe80::5efe:10.0.0.1"},
		{ip6({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc000, 0x0201}), "fe80::200:5efe:192.0.2.1"},
		{ip6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
		{ip6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
		{ip6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
		{ip6({0xfe80, 0, 0, 0, 0x0abc, 0xdef0, 0x1234, 0x5678}), "fe80::abc:def0:1234:5678"},
		{ip6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
		{ip6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
	};
	for (auto &r : rows)
		EXPECT_EQ(P("%pI6c", &r.a), r.compressed);

	struct in6_addr a = ip6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
	EXPECT_EQ(P("%pI6", &a), "2001:0db8:0000:0000:0001:0000:0000:0001");
	EXPECT_EQ(P("%pi6", &a), "20010db8000000000001000000000001");
	EXPECT_EQ(P("%pi6c", &a), "20010db8000000000001000000000001"); // c only for I

	// A short buffer keeps the start and still counts everything.
	char small[5];
	// The full text has 17 characters, and that is returned even though only four and the NUL fit.
	EXPECT_EQ(snprintf(small, sizeof(small), "%pI6c", &a), 17);
	EXPECT_EQ(std::string(small), "2001");
}

// Suffixes may come in either order: pc and cp give the same text. A port or scope puts the IPv6
// address in brackets, so its colons cannot be confused with the port's.
TEST(pointer_format, socket_addresses)
{
	struct sockaddr_in6 s6 = {};
	s6.sin6_family = AF_INET6;
	s6.sin6_port = cpu_to_be16(80);
	// Only the low 28 bits are printed: 0x12345678 becomes 0x02345678, which is 36984440 in the
	// expected text.
	s6.sin6_flowinfo = cpu_to_be32(0x12345678);
	s6.sin6_addr = ip6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
	s6.sin6_scope_id = 3;

	struct sockaddr_in s4 = {};
	s4.sin_family = AF_INET;
	s4.sin_port = cpu_to_be16(8080);
	const u8 a4[4] = {10, 0, 0, 1};
	memcpy(&s4.sin_addr, a4, 4);

	// A family other than AF_INET and AF_INET6 yields "(einval)" instead of an attempt to read an
	// address.
	struct sockaddr other = {};
	other.sa_family = AF_UNIX;

	struct {
		const char *fmt;
		const void *sa;
		const char *expect;
	} rows[] = {
		{"%pISpc", &s6, "[2001:db8::1]:80"},
		{"%pIScp", &s6, "[2001:db8::1]:80"},
		{"%pISc", &s6, "2001:db8::1"},
		{"%pIS", &s6, "2001:0db8:0000:0000:0000:0000:0000:0001"},
		{"%piS", &s6, "20010db8000000000000000000000001"},
		{"%piSpc", &s6, "[20010db8000000000000000000000001]:80"},
		{"%pISpfsc", &s6, "[2001:db8::1]:80/36984440%3"},
		{"%pISsc", &s6, "[2001:db8::1]%3"},
		{"%pISp", &s4, "10.0.0.1:8080"},
		{"%piSp", &s4, "010.000.000.001:8080"},
		{"%pISpl", &s4, "1.0.0.10:8080"},
		{"%pISlh", &s4, "10.0.0.1"}, // the last byte-order letter wins
		{"%pIS", &s4, "10.0.0.1"},
		{"%pIS", &other, "(einval)"},
		{"%pISpc", nullptr, "(null)"},
	};
	for (auto &r : rows)
		EXPECT_EQ(P(r.fmt, r.sa), r.expect) << r.fmt;
	// The directive's width applies to the port inside the text as well.
	EXPECT_EQ(P("%6pISp", &s4), "10.0.0.1:  8080");
}

// The width is the number of input bytes, so embedded NULs can be escaped. By default unprintable
// bytes become named or octal escapes; h writes every byte as hex, printable ones included.
TEST(pointer_format, escaped_buffers)
{
	EXPECT_EQ(P("%*pE", 3, "a\nb"), "a\\nb");
	EXPECT_EQ(P("%*pE", 1, "\x01"), "\\001");
	EXPECT_EQ(P("%*pEh", 2, "\x01z"), "\\x01\\x7a");
	EXPECT_EQ(P("%*pEn", 3, "a\0b"), "a\\0b");
	EXPECT_EQ(P("%pE", "\tx"), "\\t"); // no width: one byte
	EXPECT_EQ(P("[%*pE]", 0, nullptr), "[]");
	EXPECT_EQ(P("%*pE", 2, nullptr), "(null)");
	// The escaped length is counted in full even when it does not fit.
	char small[3];
	// Each of the two bytes becomes a four-character octal escape, giving 8. The buffer holds the
	// first two characters and a NUL.
	EXPECT_EQ(snprintf(small, sizeof(small), "%*pE", 2, "\x01\x02"), 8);
	EXPECT_EQ(std::string(small), "\\0");
}

// The l forms reverse the bytes inside the first three fields, of 4, 2 and 2 bytes, and leave the
// last eight bytes in order. A capital letter selects capital hex digits.
TEST(pointer_format, uuids)
{
	u8 u[16];
	for (int i = 0; i < 16; i++)
		u[i] = (u8)i;
	EXPECT_EQ(P("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(P("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(P("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0E0F");
	EXPECT_EQ(P("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
	EXPECT_EQ(P("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0E0F");
	EXPECT_EQ(P("%pU", nullptr), "(null)");
}

namespace {
// Wraps a format and its arguments in a va_format for %pV. The structure holds a pointer to ap, so
// va_end must wait until P() has finished reading through it.
std::string nested(const char *outer, const char *inner, ...)
{
	va_list ap;
	va_start(ap, inner);
	struct va_format vaf = {inner, &ap};
	std::string s = P(outer, &vaf);
	va_end(ap);
	return s;
}
} // namespace

TEST(pointer_format, nested_formats_and_numbers_behind_pointers)
{
	EXPECT_EQ(nested("<%pV>", "%s-%03d", "x", 5), "<x-005>");
	EXPECT_EQ(nested("%pV|", "%pI4", (const u8[]){1, 2, 3, 4}), "1.2.3.4|");

	// %pNF reads a 64-bit value through the pointer, so it prints sixteen digits even where a
	// pointer has eight. N without F is rejected.
	u64 features = 1;
	EXPECT_EQ(P("%pNF", &features), "0x0000000000000001");
	features = 0x8000000000000000ULL;
	EXPECT_EQ(P("%pNF", &features), "0x8000000000000000");
	EXPECT_EQ(P("%pN", &features), "(%pN?)");

	// These values are passed by address because their types may be wider than a pointer on some
	// configurations.
	phys_addr_t phys = 0x1000;
	dma_addr_t dma = 0xfffff000;
	EXPECT_EQ(P("%pa %pap %pad", &phys, &phys, &dma), "0x00001000 0x00001000 0xfffff000");

	// The characters are taken from the low byte up: 41 52 32 34 is "AR24".
	u32 cc = 0x34325241; // "AR24"
	EXPECT_EQ(P("%p4cc", &cc), "AR24 little-endian (0x34325241)");
	// Bit 31 marks big-endian and is masked off before decoding, so b4 still reads as '4', while
	// the number in parentheses keeps the bit.
	cc |= 0x80000000;
	EXPECT_EQ(P("%p4cc", &cc), "AR24 big-endian (0xb4325241)");
	cc = 0x00000001;
	EXPECT_EQ(P("%p4cc", &cc), ".... little-endian (0x00000001)");
	// The code starts at offset 1, so it may be misaligned. Comparing with an aligned copy checks
	// the unaligned read without assuming a byte order.
	u8 unaligned[5] = {0, 'Y', 'U', 'Y', 'V'};
	u32 yuyv;
	memcpy(&yuyv, unaligned + 1, 4);
	EXPECT_EQ(P("%p4cc", unaligned + 1), P("%p4cc", &yuyv));
	EXPECT_EQ(P("%p4 %p4c %p4ccx", &cc, &cc, &cc), "(%p4?) (%p4?) .... little-endian (0x00000001)");
}

// The digit after %pd is how many path components to print, one by default. The walk stops early
// at the root, and precision cuts the joined path from the right: .4 keeps "etc/".
TEST(pointer_format, dentries_files_and_block_devices)
{
	struct dentry root = {}, etc = {}, passwd = {}, motd = {};
	// A root is its own parent; that is how the walk knows to stop. Its name is already "/", so no
	// second slash is added before "etc".
	root.d_parent = &root;
	root.d_name.name = (const unsigned char *)"/";
	etc.d_parent = &root;
	etc.d_name.name = (const unsigned char *)"etc";
	passwd.d_parent = &etc;
	passwd.d_name.name = (const unsigned char *)"passwd";
	motd.d_parent = &root;
	motd.d_name.name = (const unsigned char *)"motd";

	struct {
		const char *fmt;
		const struct dentry *d;
		const char *expect;
	} rows[] = {
		{"%pd", &passwd, "passwd"},     {"%pd1", &passwd, "passwd"},
		{"%pd2", &passwd, "etc/passwd"}, {"%pd3", &passwd, "/etc/passwd"},
		{"%pd4", &passwd, "/etc/passwd"}, {"%pd2", &motd, "/motd"},
		{"%pd", &root, "/"},             {"%pd2", &root, "/"},
		{"%.3pd2", &passwd, "etc"},      {"%.4pd2", &passwd, "etc/"},
		{"%10pd|", &passwd, "    passwd|"}, {"%-10pd|", &passwd, "passwd    |"},
		{"%pd", nullptr, "(null)"},
	};
	for (auto &r : rows)
		EXPECT_EQ(P(r.fmt, r.d), r.expect) << r.fmt;

	struct dentry orphan = {};
	// The parent is an unreadable address. One component never needs to look at it, while two do,
	// and then the whole output is "(efault)" rather than a partial path.
	orphan.d_parent = (struct dentry *)16;
	orphan.d_name.name = (const unsigned char *)"orphan";
	EXPECT_EQ(P("%pd", &orphan), "orphan");
	EXPECT_EQ(P("%pd2", &orphan), "(efault)");

	struct file f = {};
	f.f_path.dentry = &passwd;
	EXPECT_EQ(P("%pD", &f), "passwd");
	EXPECT_EQ(P("%pD2", &f), "etc/passwd");
	EXPECT_EQ(P("%pD", nullptr), "(null)");

	// A disk name ending in a digit gets a "p" before the partition number, so mmcblk0 with
	// partition 2 does not read as mmcblk02. Partition 0 is the whole disk and adds no number.
	struct gendisk sda = {8, 0, 16, "sda"};
	struct gendisk mmc = {179, 0, 8, "mmcblk0"};
	struct block_device whole = {.start_sector = 0, .disk = &sda, .partno = 0};
	struct block_device part = {.start_sector = 2048, .disk = &sda, .partno = 1};
	struct block_device mpart = {.start_sector = 2048, .disk = &mmc, .partno = 2};
	EXPECT_EQ(P("%pg %pg %pg", &whole, &part, &mpart), "sda sda1 mmcblk0p2");
	EXPECT_EQ(P("%pg", nullptr), "(null)");
}

// T takes a time64_t and R a struct rtc_time. Suffix d or t selects the date or the time alone, s
// puts a blank in place of the T, and r prints the fields as stored.
TEST(pointer_format, times)
{
	time64_t zero = 0, leap = 951782400; // 2000-02-29 00:00:00 UTC
	// Months count from 0 and years from 1900, so 1 and 124 mean February 2024. With r the same
	// fields print unadjusted as 0124-01.
	struct rtc_time tm = {9, 5, 13, 29, 1, 124, 4, 59, 0};

	struct {
		const char *fmt;
		const void *t;
		const char *expect;
	} rows[] = {
		{"%ptT", &zero, "1970-01-01T00:00:00"},
		{"%ptTs", &zero, "1970-01-01 00:00:00"},
		{"%ptTd", &zero, "1970-01-01"},
		{"%ptTt", &zero, "00:00:00"},
		{"%ptT", &leap, "2000-02-29T00:00:00"},
		{"%ptR", &tm, "2024-02-29T13:05:09"},
		{"%ptRr", &tm, "0124-01-29T13:05:09"},
		{"%ptRs", &tm, "2024-02-29 13:05:09"},
		{"%ptRsr", &tm, "0124-01-29 13:05:09"},
		{"%ptRdr", &tm, "0124-01-29"},
		{"%ptRts", &tm, "13:05:09"},
		{"%pt", &tm, "(%pt?)"},
		{"%ptX", &tm, "(%pt?)"},
		{"%ptT", nullptr, "(null)"},
		{"%ptR", (void *)0xfffffff4, "(efault)"},
	};
	for (auto &r : rows)
		EXPECT_EQ(P(r.fmt, r.t), r.expect) << r.fmt;
}

// Names replace known bits and a leftover is appended in hex, so 0x1000820 gives
// GFP_ATOMIC|0x1000000. For page flags the raw value comes first: 0x11 names locked and dirty, and
// bit 31 gives zone=1.
TEST(pointer_format, flag_sets)
{
	gfp_t g;
	unsigned long w;
	unsigned int t;
	struct {
		const char *fmt;
		unsigned long value;
		const char *expect;
	} rows[] = {
		{"%pGg", 0xCC0, "GFP_KERNEL"},
		{"%pGg", 0xCC1, "GFP_KERNEL|GFP_DMA"},
		{"%pGg", 0x1000000, "0x1000000"},
		{"%pGg", 0x1000820, "GFP_ATOMIC|0x1000000"},
		{"%pGg", 0, ""},
		{"%pGv", 0x3, "read|write"},
		{"%pGv", 0x80000000UL, "mergeable"},
		{"%pGp", 0x80000011UL, "0x80000011(locked|dirty|zone=1)"},
		{"%pGp", 0, "0x0(zone=0)"},
		{"%pGp", 0x400000, "0x400000(zone=0)"},
		{"%pGt", 0xffffff7fUL, "0xffffff7f(buddy)"},
		{"%pGt", 0xffffffffUL, "0xffffffff()"},
		{"%pGt", 0xfffffeffUL, "0xfffffeff(offline)"},
	};
	for (auto &r : rows) {
		const void *p;
		// The letter after %pG decides the type that is read through the pointer, so the value
		// must sit in a variable of that type; a wrong width would read other bytes.
		if (r.fmt[3] == 'g') {
			g = (gfp_t)r.value;
			p = &g;
		} else if (r.fmt[3] == 't') {
			t = (unsigned int)r.value;
			p = &t;
		} else {
			w = r.value;
			p = &w;
		}
		EXPECT_EQ(P(r.fmt, p), r.expect) << r.fmt << " " << std::hex << r.value;
	}
	EXPECT_EQ(P("%pGx", &w), "(%pG?)");
	EXPECT_EQ(P("%pGg", nullptr), "(null)");
}

// Letters after %pOF pick parts that are joined by ':', with the full path as the default. The
// width pads the joined text: "serial:7" gets two blanks to reach 10.
TEST(pointer_format, device_tree_and_firmware_nodes)
{
	static char compat[] = "ns16550a\0fsl,ns16550";
	static char pname[] = "compatible";
	// The length counts both strings with their NULs, 9 + 12 = 21 bytes. c stops after the first
	// string, while C uses the length to find the second.
	struct property prop = {pname, (int)sizeof(compat), compat, nullptr};
	struct device_node root = {}, soc = {}, serial = {};

	// %pfw gets names through the node's operations, so the handles must be initialised before
	// they are formatted.
	fwnode_init(&root.fwnode, &of_fwnode_ops);
	fwnode_init(&soc.fwnode, &of_fwnode_ops);
	fwnode_init(&serial.fwnode, &of_fwnode_ops);
	root.full_name = "";
	soc.full_name = "soc@e0000000";
	soc.parent = &root;
	serial.full_name = "serial@4500";
	serial.parent = &soc;
	serial.phandle = 7;
	serial.properties = &prop;
	serial._flags = 1UL << of_flag_populated;

	struct {
		const char *fmt;
		const void *node;
		const char *expect;
	} rows[] = {
		{"%pOF", &serial, "/soc@e0000000/serial@4500"},
		{"%pOFf", &serial, "/soc@e0000000/serial@4500"},
		{"%pOFf", &soc, "/soc@e0000000"},
		{"%pOF", &root, "/"},
		{"%pOFn", &serial, "serial"},
		{"%pOFp", &serial, "7"},
		{"%pOFP", &serial, "serial@4500"},
		{"%pOFP", &root, "/"},
		{"%pOFF", &serial, "--P-"},
		{"%pOFc", &serial, "ns16550a"},
		{"%pOFC", &serial, "\"ns16550a\",\"fsl,ns16550\""},
		{"%pOFc|", &soc, "|"}, // no compatible property: nothing
		{"%pOFnp", &serial, "serial:7"},
		{"%pOFz", &serial, "/soc@e0000000/serial@4500"}, // not an option: f
		{"%10pOFn|", &serial, "    serial|"},
		{"%-10pOFnp|", &serial, "serial:7  |"},
		{"%pOx", &serial, "(%pO?)"},
		{"%pOF", nullptr, "(null)"},
		{"%pfw", &serial.fwnode, "/soc@e0000000/serial@4500"},
		{"%pfwf", &soc.fwnode, "/soc@e0000000"},
		{"%pfwP", &serial.fwnode, "serial@4500"},
		{"%pfx", &serial.fwnode, "(%pf?)"},
	};
	for (auto &r : rows)
		EXPECT_EQ(P(r.fmt, r.node), r.expect) << r.fmt;

	// Each flag has a fixed position and an unset one prints '-', so the missing third letter
	// stays visible as a dash.
	serial._flags = (1UL << of_flag_dynamic) | (1UL << of_flag_detached) |
			(1UL << of_flag_populated_bus);
	EXPECT_EQ(P("%pOFF", &serial), "Dd-B");

	// A firmware node whose kind has no name operations prints "(null)" parts.
	static const struct fwnode_operations no_ops = {};
	struct fwnode_handle bare = {};
	fwnode_init(&bare, &no_ops);
	EXPECT_EQ(P("%pfw", &bare), "(null)(null)");
}

// %pe names known error codes and prints the number for one without a name, such as -41. A pointer
// that is not an error falls back to plain %p, which is why the hashing phase matters here.
TEST(pointer_format, errors_and_strings)
{
	HashPhase phase(false);
	EXPECT_EQ(P("%pe", ERR_PTR(-22)), "-EINVAL");
	EXPECT_EQ(P("%pe", ERR_PTR(-12)), "-ENOMEM");
	EXPECT_EQ(P("%pe", ERR_PTR(-41)), "-41");
	EXPECT_EQ(P("%10pe|", ERR_PTR(-22)), "   -EINVAL|");
	int x;
	EXPECT_EQ(P("%pe", &x), "(ptrval)");
	EXPECT_EQ(P("%pe", nullptr), "00000000");

	EXPECT_EQ(P("%pks", "kernel text"), "kernel text");
	EXPECT_EQ(P("%.3pks", "kernel"), "ker");
	EXPECT_EQ(P("%pk %pu %pkx", "a", "b", "c"), "(einval) (einval) (einval)");
	EXPECT_EQ(P("%pC", &x), "(%pC?)");

	// The capture has to exist before the first %pA, because the warning is printed a single time.
	// Any %pA formatted earlier in the same run would use it up and make this check fail.
	KlogCapture log;
	EXPECT_EQ(P("%pA %pA", &x, &x), "(%pA?) (%pA?)");
	EXPECT_TRUE(log.contains("Please remove %pA from non-Rust code"));
	unsigned int warnings = ktest_warning_count();
	P("%pA", &x);
	EXPECT_EQ(ktest_warning_count(), warnings) << "%pA warns once per boot";
}

// The simulated user memory is global, so it is reset at the start and again at the end; otherwise
// the absent page would remain for later tests.
TEST(pointer_format, user_strings_are_read_through_the_fault_tolerant_copy)
{
	host_user_reset();
	const char text[] = "hello from user space";
	unsigned long u = HOST_USER_START + 0x1000;
	ASSERT_EQ(_copy_to_user((void __user *)u, text, sizeof(text)), 0u);

	EXPECT_EQ(P("%pus", (void *)u), text);
	EXPECT_EQ(P("%.5pus|", (void *)u), "hello|");
	EXPECT_EQ(P("%25pus|", (void *)u), "    hello from user space|");
	EXPECT_EQ(P("%-25pus|", (void *)u), "hello from user space    |");

	// A string longer than the copy's pieces, ending just before a missing page.
	std::string longer(150, 'z');
	unsigned long page2 = HOST_USER_START + 0x3000;
	// Places the string so that its NUL is the last byte before page2. The formatter must accept
	// it although the byte after the NUL cannot be read.
	unsigned long at = page2 - longer.size() - 1;
	ASSERT_EQ(_copy_to_user((void __user *)at, longer.c_str(), longer.size() + 1), 0u);
	host_user_set_pages(page2, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(P("%pus", (void *)at), longer);

	// A string that faults before its end, nothing readable at all, or a
	// kernel address: "(efault)", and nothing is dereferenced.
	ASSERT_EQ(_copy_to_user((void __user *)(page2 - 3), "abc", 3), 0u);
	// The three letters overwrote the old NUL as well, so the scan reaches the missing page
	// without finding an end.
	EXPECT_EQ(P("%pus", (void *)(page2 - 3)), "(efault)");
	EXPECT_EQ(P("%pus", (void *)page2), "(efault)");
	EXPECT_EQ(P("%pus", (void *)0xc0100000), "(efault)");
	EXPECT_EQ(P("%pus", nullptr), "(null)");
	host_user_reset();
}

// Without a symbol for the address the output is the raw number. If a module covers it, the
// module's name, base and size follow, and the base is printed as a hashed pointer, "(ptrval)" in
// this phase.
TEST(pointer_format, symbols_and_modules)
{
	HashPhase phase(false);
	EXPECT_EQ(P("%pS %ps %pB %pSR", (void *)0xc0001234, (void *)0xc0001234, (void *)0xc0001234,
		    (void *)0xc0001234),
		  "0xc0001234 0xc0001234 0xc0001234 0xc0001234");

	static struct module mod = {};
	mod.state = MODULE_STATE_LIVE;
	strscpy(mod.name, "testmod", sizeof(mod.name));
	// The text covers 0xd1000000 up to but not including 0xd1002000, so the second lookup is one
	// byte past the end and finds no module.
	mod.mem[MOD_TEXT].base = (void *)0xd1000000;
	mod.mem[MOD_TEXT].size = 0x2000;
	module_bounds_widen(&mod);
	list_add(&mod.list, &modules);
	EXPECT_EQ(P("%pS", (void *)0xd1000010), "0xd1000010 [testmod@(ptrval)+0x2000]");
	EXPECT_EQ(P("%pS", (void *)0xd1002000), "0xd1002000");
	// Once off the list the module must no longer be found, and later tests see the global list as
	// it was.
	list_del(&mod.list);
	EXPECT_EQ(P("%pS", (void *)0xd1000010), "0xd1000010");
}

// kptr_restrict selects the result: 0 behaves like %p, 2 always prints zeros, and 1 prints the raw
// address only to a task with CAP_SYSLOG whose effective ids equal its real ids.
TEST(pointer_format, restricted_pointers)
{
	HashPhase phase(false);
	int saved = kptr_restrict;
	int x;
	void *p = (void *)&x;
	std::string raw = hex8((unsigned long)p);

	kptr_restrict = 0;
	EXPECT_EQ(P("%pK", p), "(ptrval)");

	kptr_restrict = 2;
	EXPECT_EQ(P("%pK", p), "00000000");

	kptr_restrict = 1;
	EXPECT_EQ(P("%pK", p), raw); // the boot task holds CAP_SYSLOG with equal ids

	struct task_struct *t = current;
	const struct cred *obj = t->objective_cred, *subj = t->subjective_cred;
	// Each credential copy starts from the original and changes one thing, so a zero result can be
	// blamed on that change. The copies live on the stack, so the task's pointers must be restored
	// before the test returns.
	struct cred nocap = *obj;
	nocap.cap_effective &= ~(1ULL << CAP_SYSLOG);
	t->objective_cred = t->subjective_cred = &nocap;
	EXPECT_EQ(P("%pK", p), "00000000");
	struct cred setuid = *obj;
	setuid.euid = 1000;
	t->objective_cred = t->subjective_cred = &setuid;
	EXPECT_EQ(P("%pK", p), "00000000");
	struct cred setgid = *obj;
	setgid.egid = 1000;
	t->objective_cred = t->subjective_cred = &setgid;
	EXPECT_EQ(P("%pK", p), "00000000");
	t->objective_cred = obj;
	t->subjective_cred = subj;

	// At level 1 the decision rests on the current task's credentials, which mean nothing inside
	// an interrupt, so a fixed error text is printed. Each add is paired with a sub to keep the
	// preempt count balanced.
	for (int offset : {SOFTIRQ_OFFSET, HARDIRQ_OFFSET, NMI_OFFSET}) {
		preempt_count_add(offset);
		EXPECT_EQ(P("%pK", p), "pK-error") << std::hex << offset;
		EXPECT_EQ(P("%12pK|", p), "    pK-error|");
		preempt_count_sub(offset);
	}
	// Bottom halves merely disabled is still task context.
	preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(P("%pK", p), raw);
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
	// Restoring the level matters to the keyed hash test below, which expects %pK to hash without
	// setting the level itself.
	kptr_restrict = saved;
}

// Null and error values carry no address and print unhashed. Other pointers give a placeholder,
// and an unknown letter such as Z is consumed and treated as plain %p. %px always prints the raw
// value, and a width replaces its eight zero-padded digits.
TEST(pointer_hashing, before_the_key_is_ready)
{
	HashPhase phase(false);
	int x;
	EXPECT_EQ(P("%p", nullptr), "00000000");
	EXPECT_EQ(P("%p", ERR_PTR(-12)), "fffffff4");
	EXPECT_EQ(P("%p", (void *)&x), "(ptrval)");
	EXPECT_EQ(P("%pZ!", (void *)&x), "(ptrval)!");
	EXPECT_EQ(P("%px", (void *)0x1234), "00001234");
	EXPECT_EQ(P("%12px", (void *)0x1234), "        1234");
	EXPECT_EQ(P("%012px", (void *)0x1234), "000000001234");
}

TEST(pointer_hashing, keyed_hash_once_the_generator_is_ready)
{
	// Starting from not ready lets the assertion below show that init_pointer_hash_key() itself
	// sets the flag.
	HashPhase phase(false);
	random_seed(1);
	ASSERT_EQ(init_pointer_hash_key(), 0); // the generator is ready: filled at once
	ASSERT_TRUE(pointer_hash_key_ready);
	EXPECT_TRUE(pointer_hash_key.key[0] || pointer_hash_key.key[1]);

	std::vector<int> objects(64);
	std::set<std::string> seen;
	for (int &o : objects) {
		void *p = &o;
		std::string h = P("%p", p);
		ASSERT_EQ(h.size(), 8u);
		EXPECT_NE(h, hex8((unsigned long)p)) << "never the raw address";
		EXPECT_EQ(h, hex8((u32)siphash_1u32((u32)(unsigned long)p, &pointer_hash_key)));
		EXPECT_EQ(P("%p", p), h) << "stable";
		EXPECT_EQ(P("%pK", p), h) << "%pK at level 0 hashes too";
		seen.insert(h);
	}
	// 64 objects form 64 * 63 / 2 = 2016 pairs against 2^32 possible hashes, so a repeated value
	// would almost certainly mean the hash ignores part of the address.
	EXPECT_EQ(seen.size(), objects.size());
	EXPECT_EQ(P("%p", nullptr), "00000000");
	EXPECT_EQ(P("%p", ERR_PTR(-1)), "ffffffff");
	// A field width replaces the eight zero-padded digits: the hash right-aligned.
	char want[16];
	snprintf(want, sizeof(want), "%12x|", (u32)siphash_1u32((u32)(unsigned long)&objects[0], &pointer_hash_key));
	EXPECT_EQ(P("%12p|", (void *)&objects[0]), want);
}

TEST(pointer_hashing, switches)
{
	HashPhase phase(true);
	int x;
	void *p = (void *)&x;

	debug_boot_weak_hash = 0;
	{
		// The inner scope ends this capture before the next begins, so its line is not among the
		// 13 counted below.
		KlogCapture log;
		EXPECT_EQ(debug_boot_weak_hash_enable(nullptr), 0);
		EXPECT_TRUE(log.contains("debug_boot_weak_hash enabled"));
		EXPECT_EQ(log.lines().at(0).level, 6);
	}
	// The weak hash is a plain multiplication kept to its low 32 bits. It applies even though the
	// key is marked ready.
	EXPECT_EQ(P("%p", p), hex8((u32)((unsigned long)p * 0x61C88647UL)));

	KlogCapture log;
	// The weak hash is still enabled here, so a raw address shows that this switch takes
	// precedence.
	EXPECT_EQ(no_hash_pointers_enable(nullptr), 0);
	EXPECT_EQ(P("%p", p), hex8((unsigned long)p)) << "no_hash_pointers wins over everything";
	EXPECT_EQ(P("%pe", p), hex8((unsigned long)p));
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 13u);
	for (auto &l : lines)
		EXPECT_EQ(l.level, 4);
	EXPECT_EQ(lines[0].text, "**********************************************************");
	EXPECT_EQ(lines[1].text, "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **");
	EXPECT_EQ(lines[3].text, "** This system shows unhashed kernel memory addresses   **");
	EXPECT_EQ(lines[9].text, "** administrator!                                       **");
	// The banner is symmetrical: the blank row and the two border rows at its top appear again
	// further down.
	EXPECT_EQ(lines[6].text, lines[2].text);
	EXPECT_EQ(lines[11].text, lines[1].text);
	EXPECT_EQ(lines[12].text, lines[0].text);
	log.clear();
	EXPECT_EQ(no_hash_pointers_enable(nullptr), 0);
	EXPECT_TRUE(log.lines().empty()) << "a second switch does nothing";
}
