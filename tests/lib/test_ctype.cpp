/*
 * Checks the character class table against ranges written out by hand, then the tests and
 * conversions for characters and hex strings. Characters run over the full 0 to 255, so the
 * Latin-1 half is covered too.
 */
#include "ktest.h"

#include <zelvo/ctype.h>

namespace {

// The class of every character, written from the ranges the table is made of.
unsigned char expected_class(unsigned c)
{
	// Both ends are included. The ranges below do not overlap, so the order of the checks does not
	// affect the result.
	auto in = [c](unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
	if (in(0x09, 0x0d))
		return _C | _S;
	if (in(0x00, 0x08) || in(0x0e, 0x1f) || c == 0x7f)
		return _C;
	if (c == 0x20 || c == 0xa0)
		return _S | _SP;
	if (in(0x21, 0x2f) || in(0x3a, 0x40) || in(0x5b, 0x60) || in(0x7b, 0x7e) || in(0xa1, 0xbf) ||
	    c == 0xd7 || c == 0xf7)
		return _P;
	if (in(0x30, 0x39))
		return _D;
	if (in(0x41, 0x46))
		return _U | _X;
	if (in(0x47, 0x5a) || in(0xc0, 0xd6) || in(0xd8, 0xde))
		return _U;
	if (in(0x61, 0x66))
		return _L | _X;
	if (in(0x67, 0x7a) || in(0xdf, 0xf6) || in(0xf8, 0xff))
		return _L;
	// Only 0x80 to 0x9f get here: they belong to no class, which is why isprint(0x85) is false.
	return 0;
}

} // namespace

TEST(ctype, table_matches_every_range)
{
	for (unsigned c = 0; c < 256; c++)
		EXPECT_EQ(_ctype[c], expected_class(c)) << "character 0x" << std::hex << c;
}

TEST(ctype, derived_tests)
{
	EXPECT_TRUE(isprint(' '));
	EXPECT_TRUE(isprint(0xa0));
	EXPECT_FALSE(isprint('\t'));
	EXPECT_FALSE(isprint(0x85));
	EXPECT_TRUE(isspace(0xa0));
	EXPECT_TRUE(isxdigit('F') && isxdigit('a') && isxdigit('7'));
	EXPECT_FALSE(isxdigit('g'));
	EXPECT_TRUE(isascii(0x7f));
	EXPECT_FALSE(isascii(0x80));
	EXPECT_EQ(tolower('Q'), 'q');
	EXPECT_EQ(toupper(0xe9), 0xc9); // Latin-1 e acute
	EXPECT_EQ(toupper(0xf7), 0xf7); // the division sign has no case
	EXPECT_EQ(std::string(hex_asc), "0123456789abcdef");
	EXPECT_EQ(std::string(hex_asc_upper), "0123456789ABCDEF");
}

TEST(ctype, skip_spaces_and_strnchr_or_nul)
{
	// Five blanks precede the x, and 0xa0 counts as one of them.
	const char s[] = " \t\xa0\n x";
	EXPECT_EQ(skip_spaces(s), s + 5);
	const char blanks[] = "  ";
	EXPECT_EQ(skip_spaces(blanks), blanks + 2);

	const char t[] = "abcdef";
	EXPECT_EQ(strnchr_or_nul(t, 6, 'd'), t + 3);
	// Without a match the result points where the search stopped: at the limit, or at the NUL if
	// that comes first.
	EXPECT_EQ(strnchr_or_nul(t, 3, 'z'), t + 3);
	EXPECT_EQ(strnchr_or_nul(t, 100, 'z'), t + 6); // stops at the NUL
	EXPECT_EQ(strnchr_or_nul(t, 0, 'a'), t);
}

TEST(ctype, hex_to_bin_accepts_exactly_hex_digits)
{
	for (unsigned c = 0; c < 256; c++) {
		int want = -1;
		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		EXPECT_EQ(hex_to_bin((unsigned char)c), want) << "character " << c;
	}
	// These are the characters just outside the three digit ranges, where an off-by-one bound
	// would show.
	for (char c : std::string("/:@G`g"))
		EXPECT_EQ(hex_to_bin(c), -1);
}

TEST(ctype, hex2bin_and_bin2hex)
{
	u8 out[3] = {0x55, 0x55, 0x55};
	EXPECT_EQ(hex2bin(out, "0aFf10", 3), 0);
	EXPECT_EQ(out[0], 0x0a);
	EXPECT_EQ(out[1], 0xff);
	EXPECT_EQ(out[2], 0x10);

	// A failed call keeps what it has already converted: "12" is stored, then 'x' stops it and the
	// next byte stays 0x55.
	u8 part[3] = {0x55, 0x55, 0x55};
	EXPECT_EQ(hex2bin(part, "12x4", 2), -EINVAL);
	EXPECT_EQ(part[0], 0x12);
	EXPECT_EQ(part[1], 0x55);
	EXPECT_EQ(hex2bin(part, "1", 1), -EINVAL); // NUL as the low digit

	// The '#' filler shows that exactly two characters per byte are written and no NUL is added;
	// the returned pointer is just past the last digit.
	char buf[6] = {'#', '#', '#', '#', '#', '#'};
	const u8 in[] = {0x0f, 0xa0};
	EXPECT_EQ(bin2hex(buf, in, 2), buf + 4);
	EXPECT_EQ(std::string(buf, 6), "0fa0##");
}
