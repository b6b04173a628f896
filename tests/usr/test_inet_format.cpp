// The user runtime's address formatter (usr/lib/inet_format.c), compiled
// for the host: the text forms, the buffer and family errors, and the same
// text the kernel's own %pI4 and %pI6c print, over many addresses.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <zelvo/errno.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

namespace u {
#include <ulib/inet.h>
}

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

// Checks the formatter in three ways: fixed addresses against expected text, the error returns
// with their effect on the buffer, and generated addresses against the kernel's own printing. The
// helpers build an address from its eight groups and format it into a full-sized buffer, checking
// the returned length on the way.
struct Addr6 {
	uint8_t b[16];
};

// Stores each group high byte first, as on the wire: 0x2001 becomes 0x20, 0x01. Missing groups
// stay zero; more than eight would run past the array.
Addr6 groups(std::initializer_list<unsigned> g)
{
	Addr6 a = {};
	int i = 0;
	for (unsigned v : g) {
		a.b[2 * i] = (uint8_t)(v >> 8);
		a.b[2 * i + 1] = (uint8_t)v;
		i++;
	}
	return a;
}

std::string text(int family, const void *addr)
{
	char buf[INET6_ADDRSTRLEN];
	int n = u::inet_format(family, addr, buf, sizeof(buf));
	// The result is the text length without the NUL, checked here for each address the tests
	// format.
	EXPECT_EQ(n, (int)strlen(buf));
	return buf;
}

} // namespace

TEST(ulib_inet_format, text_forms)
{
	const uint8_t v4[][4] = {{0, 0, 0, 0}, {10, 0, 0, 1}, {192, 168, 100, 255}, {255, 255, 255, 255}};
	const char *v4_text[] = {"0.0.0.0", "10.0.0.1", "192.168.100.255", "255.255.255.255"};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(text(AF_INET, v4[i]), v4_text[i]);

	// The rows cover the choice of zero run: the longest wins, the first wins a tie, and a single
	// zero group is written out. Mapped and ISATAP addresses end in dotted form, while ::c000:201
	// stays in hex.
	struct {
		Addr6 a;
		const char *text;
	} rows[] = {
		{groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
		{groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
		{groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
		{groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
		{groups({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
		{groups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
		{groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
		{groups({0xabcd, 0x00ef, 0x0100, 0x1000, 0, 0, 0, 0xffff}), "abcd:ef:100:1000::ffff"},
		{groups({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
		{groups({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0x0a00, 0x0001}), "fe80::200:5efe:10.0.0.1"},
		{groups({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "::c000:201"},
	};
	for (auto &r : rows)
		EXPECT_EQ(text(AF_INET6, r.a.b), r.text);
}

TEST(ulib_inet_format, refuses_a_short_buffer_and_other_families)
{
	const uint8_t a[4] = {100, 1, 2, 3};
	char buf[10];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(u::inet_format(AF_INET, a, buf, 9), -ENOSPC) << "9 characters need a tenth byte for the NUL";
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(u::inet_format(AF_INET, a, buf, 10), 9);
	EXPECT_STREQ(buf, "100.1.2.3");
	char none = 'x';
	// With size 0 there is no room even for a NUL, so the byte must stay untouched, unlike the
	// short buffer above, which is emptied.
	EXPECT_EQ(u::inet_format(AF_INET, a, &none, 0), -ENOSPC);
	EXPECT_EQ(none, 'x');
	EXPECT_EQ(u::inet_format(AF_UNIX, a, buf, sizeof(buf)), -EAFNOSUPPORT);
}

// Test programs compare their own text with the kernel's messages: the two
// agree on every address, zero runs of all lengths and places included.
TEST(ulib_inet_format, agrees_with_the_kernels_formatting)
{
	// A fixed seed makes a failure repeat with the same addresses.
	uint32_t seed = 12345;
	auto next = [&] {
		seed = seed * 1103515245u + 12345u;
		// The low bits of such a generator repeat after short periods, so they are dropped before
		// the remainders are taken.
		return seed >> 8;
	};
	for (int n = 0; n < 5000; n++) {
		Addr6 a;
		for (int g = 0; g < 8; g++) {
			// About two groups in three are zero, which gives many runs to choose between; one in
			// five is cut to 4 bits, for groups with a single hex digit.
			unsigned v = next() % 3 ? 0 : next() & 0xffff;
			if (next() % 5 == 0)
				v &= 0xf;
			a.b[2 * g] = (uint8_t)(v >> 8);
			a.b[2 * g + 1] = (uint8_t)v;
		}
		if (n % 7 == 0) {	// a mapped address
			memset(a.b, 0, 10);
			a.b[10] = a.b[11] = 0xff;
		} else if (n % 11 == 0) { // an ISATAP interface id
			// Both forms of the id are produced: n = 11 gives 0x02 and n = 22 gives 0. Multiples
			// of 77 have already become mapped addresses.
			a.b[8] = (n & 1) ? 0x02 : 0;
			a.b[9] = 0;
			a.b[10] = 0x5e;
			a.b[11] = 0xfe;
		}
		char kernel[64];
		snprintf(kernel, sizeof(kernel), "%pI6c", a.b);
		ASSERT_EQ(text(AF_INET6, a.b), kernel);
		snprintf(kernel, sizeof(kernel), "%pI4", a.b + 12);
		ASSERT_EQ(text(AF_INET, a.b + 12), kernel);
	}
}
