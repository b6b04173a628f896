/*
 * Checks integer parsing from the bottom up: finding the radix, converting digits, then the
 * simple_strto* and prefix helpers that show both steps together. The digit parser returns the
 * number of characters used, with parse_overflow_flag or-ed in on overflow, and stores the value
 * through a pointer. The helpers return the value itself and give the stopping point through an
 * end pointer.
 */
#include "ktest.h"

#include <zelvo/parse_integer.h>

TEST(parse_integer, fixup_radix)
{
	// With base 0 the prefix counts only if a hex digit follows, so "0xg" is octal with nothing
	// skipped. With base 16 given, "0x" is skipped whatever comes next.
	struct {
		const char *s;
		unsigned base_in, base_out;
		int skipped;
	} cases[] = {
		{"0x1f", 0, 16, 2}, {"0X1f", 0, 16, 2}, {"0xg", 0, 8, 0}, {"017", 0, 8, 0},
		{"0", 0, 8, 0},	    {"17", 0, 10, 0},	{"0x", 16, 16, 2}, {"0xg", 16, 16, 2},
		{"0x10", 10, 10, 0}, {"0x10", 8, 8, 0},
	};
	for (auto &c : cases) {
		unsigned base = c.base_in;
		const char *p = parse_integer_fixup_radix(c.s, &base);
		EXPECT_EQ(base, c.base_out) << c.s;
		EXPECT_EQ(p - c.s, c.skipped) << c.s;
	}
}

TEST(parse_integer, limit_counts_and_overflow)
{
	unsigned long long v = 99;
	EXPECT_EQ(parse_integer_limit("123", 10, &v, 0), 0u);
	// Even with a limit of 0 the value is written, replacing the 99.
	EXPECT_EQ(v, 0u);

	EXPECT_EQ(parse_integer_limit("12345", 10, &v, 3), 3u);
	EXPECT_EQ(v, 123u);

	EXPECT_EQ(parse_integer("18446744073709551615", 10, &v), 20u);
	EXPECT_EQ(v, ~0ULL);

	EXPECT_EQ(parse_integer("18446744073709551616", 10, &v), 20u | parse_overflow_flag);
	EXPECT_EQ(v, 0u); // wrapped

	EXPECT_EQ(parse_integer("ffffffffffffffff", 16, &v), 16u);
	EXPECT_EQ(v, ~0ULL);
	EXPECT_EQ(parse_integer("10000000000000000", 16, &v), 17u | parse_overflow_flag);

	// A digit not below the base ends the digits; so does any non-digit.
	EXPECT_EQ(parse_integer("1289", 8, &v), 2u);
	// The 8 ends the octal digits, leaving "12", which is 1 * 8 + 2 = 10.
	EXPECT_EQ(v, 012u);
	EXPECT_EQ(parse_integer("aBcg", 16, &v), 3u);
	EXPECT_EQ(v, 0xabcu);
	EXPECT_EQ(parse_integer("", 10, &v), 0u);
}

TEST(parse_integer, simple_strto_family)
{
	char *end;
	const char *s;

	s = "0x10";
	EXPECT_EQ(simple_strtoul(s, &end, 0), 16u);
	EXPECT_EQ(end, s + 4);
	EXPECT_EQ(simple_strtoul(s, nullptr, 16), 16u);
	s = "010";
	EXPECT_EQ(simple_strtoul(s, &end, 0), 8u);
	s = "-1";
	EXPECT_EQ(simple_strtoul(s, &end, 0), 0u);
	// The unsigned parser takes no sign, so the end stays at the start.
	EXPECT_EQ(end, s);
	EXPECT_EQ(simple_strtol("-1", nullptr, 0), -1);
	EXPECT_EQ(simple_strtol("-2147483648", nullptr, 10), INT_MIN);
	EXPECT_EQ(simple_strtol("+5", nullptr, 10), 0);
	EXPECT_EQ(simple_strtol(" 5", nullptr, 10), 0);
	EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
	EXPECT_EQ(simple_strtoll("-0x20", nullptr, 0), -32);

	// 25 digits: the low 64 bits, no error.
	s = "1234567890123456789012345";
	EXPECT_EQ(simple_strtoull(s, &end, 10), 0x0f36a6443de2df79ULL);
	EXPECT_EQ(end, s + 25);

	// Only 32 bits survive simple_strtoul.
	EXPECT_EQ(simple_strtoul("0x123456789", nullptr, 0), 0x23456789u);

	// No digits after a skipped prefix: the end is after the prefix.
	s = "0xz";
	EXPECT_EQ(simple_strtoul(s, &end, 16), 0u);
	EXPECT_EQ(end, s + 2);
	s = "12abc";
	EXPECT_EQ(simple_strtoul(s, &end, 10), 12u);
	EXPECT_EQ(end, s + 2);
}

TEST(parse_integer, number_prefix_limited)
{
	char *end;
	const char *s = "0x1234";
	// The prefix alone uses up the limit: nothing is converted.
	EXPECT_EQ(parse_number_prefix_limited(s, 2, &end, 0), 0u);
	EXPECT_EQ(end, s + 2);
	EXPECT_EQ(parse_number_prefix_limited(s, 1, &end, 16), 0u);
	EXPECT_EQ(end, s + 1);
	// The limit includes the prefix: four characters are "0x" and "12".
	EXPECT_EQ(parse_number_prefix_limited(s, 4, &end, 0), 0x12u);
	EXPECT_EQ(end, s + 4);
	EXPECT_EQ(parse_number_prefix_limited("98765", 3, &end, 10), 987u);
}
