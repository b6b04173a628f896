/*
 * Checks sscanf by scanning short literals and comparing both the returned count and the stored
 * values. The count covers stored conversions only, so many cases pin down where a scan stops.
 * Targets are often preset to a marker value, which shows whether a failed conversion left them
 * alone. The 32-bit long is assumed here as well.
 */
#include "ktest.h"

#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

TEST(vsscanf, integers)
{
	int a = -1, b = -1;
	EXPECT_EQ(sscanf("12 34", "%d %d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);
	a = b = -1;
	// The blank in the format may match nothing, but the comma is not a digit, so the second
	// conversion fails and b keeps its marker.
	EXPECT_EQ(sscanf("12,34", "%d %d", &a, &b), 1);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, -1);
	EXPECT_EQ(sscanf("12,34", "%d,%d", &a, &b), 2);
	EXPECT_EQ(b, 34);

	// %i takes the base from the prefix: 0x means 16 and a leading 0 means 8, so 017 is 15. %x
	// accepts the 0x prefix as well.
	EXPECT_EQ(sscanf("0x1f", "%i", &a), 1);
	EXPECT_EQ(a, 31);
	EXPECT_EQ(sscanf("017", "%i", &a), 1);
	EXPECT_EQ(a, 15);
	EXPECT_EQ(sscanf("0x1f", "%x", &a), 1);
	EXPECT_EQ(a, 31);
	EXPECT_EQ(sscanf("ff", "%X", &a), 1);
	EXPECT_EQ(a, 255);
	EXPECT_EQ(sscanf("777 8", "%o %o", &a, &b), 1);
	EXPECT_EQ(a, 0777);
	EXPECT_EQ(sscanf("   -42", "%d", &a), 1);
	EXPECT_EQ(a, -42);
	EXPECT_EQ(sscanf("-0x10", "%i", &a), 1);
	EXPECT_EQ(a, -16);

	unsigned int u = 7;
	EXPECT_EQ(sscanf("-5", "%u", &u), 0);
	EXPECT_EQ(u, 7u);
	EXPECT_EQ(sscanf("+5", "%d", &a), 0) << "a plus sign is never accepted";
	EXPECT_EQ(sscanf("-", "%1d", &a), 0);
	// The sign uses up the width, leaving no room for a digit. For the same reason %3d reads -12
	// from "-12345" below.
	EXPECT_EQ(sscanf("-5", "%1d", &a), 0);
	EXPECT_EQ(sscanf("8", "%o", &a), 0);
	EXPECT_EQ(sscanf("g", "%x", &a), 0);

	// Field widths limit the digits; the input continues after them.
	EXPECT_EQ(sscanf("123456", "%2d%3d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);
	EXPECT_EQ(sscanf("-12345", "%3d", &a), 1);
	EXPECT_EQ(a, -12);
}

TEST(vsscanf, qualifiers_store_their_width)
{
	// The second element of each array is a guard: it changes if more than the qualified width is
	// stored.
	unsigned char hh[2] = {0xee, 0xee};
	unsigned short h[2] = {0xeeee, 0xeeee};
	unsigned long long ll = 0;
	unsigned long l = 0;
	size_t z = 0;
	int plain = 0;

	// Values too big for their type keep the low bits: 300 - 256 = 44, 70000 - 65536 = 4464, and
	// 4294967297 is 2^32 + 1, leaving 1 in a 32-bit long.
	EXPECT_EQ(sscanf("300 70000 123456789abcdef0 4294967297 12 -1", "%hhu %hu %llx %lu %zu %d",
			 &hh[0], &h[0], &ll, &l, &z, &plain),
		  6);
	EXPECT_EQ(hh[0], 44);
	EXPECT_EQ(hh[1], 0xee) << "one byte stored";
	EXPECT_EQ(h[0], 4464);
	EXPECT_EQ(h[1], 0xeeee);
	EXPECT_EQ(ll, 0x123456789abcdef0ULL);
	EXPECT_EQ(l, 1ul);
	EXPECT_EQ(z, 12u);
	EXPECT_EQ(plain, -1);
	long long sll = 0;
	// The magnitude 2^63 does not fit a positive long long, so this value catches a range check
	// made before the sign is applied.
	EXPECT_EQ(sscanf("-9223372036854775808", "%lld", &sll), 1);
	EXPECT_EQ(sll, LLONG_MIN);
	EXPECT_EQ(sscanf("12345678901", "%Ld", &sll), 1);
	EXPECT_EQ(sll, 12345678901LL);
}

TEST(vsscanf, strings_characters_and_sets)
{
	char s[16];
	// The X fill shows which bytes were written: %2s stores two characters and a NUL, so its
	// buffer needs one byte more than the width.
	memset(s, 'X', sizeof(s));
	EXPECT_EQ(sscanf("abc", "%2s", s), 1);
	EXPECT_EQ(std::string(s, 3), std::string("ab\0", 3));
	memset(s, 'X', sizeof(s));
	EXPECT_EQ(sscanf("abc", "%2c", s), 1);
	EXPECT_EQ(std::string(s, 3), "abX") << "no NUL after %c";
	memset(s, 'X', sizeof(s));
	EXPECT_EQ(sscanf("a", "%3c", s), 1);
	EXPECT_EQ(std::string(s, 2), "aX") << "stops at the end of the input";
	EXPECT_EQ(sscanf("   word rest", "%s", s), 1);
	EXPECT_EQ(std::string(s), "word");

	char x[8], y[8];
	EXPECT_EQ(sscanf("00:0a", "%2[^:]:%2[^:]", x, y), 2);
	EXPECT_EQ(std::string(x), "00");
	EXPECT_EQ(std::string(y), "0a");
	EXPECT_EQ(sscanf("aabbc", "%5[ab]", x), 1);
	EXPECT_EQ(std::string(x), "aabb");
	EXPECT_EQ(sscanf("a-b]", "%5[-a]", x), 1);
	EXPECT_EQ(std::string(x), "a-") << "'-' is an ordinary member";
	EXPECT_EQ(sscanf("cab", "%5[ab]", x), 0) << "the first character must match";

	int n = 0;
	EXPECT_EQ(sscanf("abc", "%[abc]", x), 0) << "a set needs a width";
	EXPECT_EQ(sscanf("abc", "%2[]", x), 0);
	EXPECT_EQ(sscanf("abc", "%2[abc", x), 0) << "no closing bracket";
	// A conversion done before the malformed set still counts and keeps its value.
	EXPECT_EQ(sscanf("7 abc", "%d %[abc]", &n, x), 1);
	EXPECT_EQ(n, 7);
}

TEST(vsscanf, counts_suppression_and_literals)
{
	int a = 0, b = 0, n = -1;
	// %n stores how many input characters have been consumed so far, here the three digits.
	EXPECT_EQ(sscanf("123x", "%d%n", &a, &n), 1) << "%n is not counted";
	EXPECT_EQ(a, 123);
	EXPECT_EQ(n, 3);
	EXPECT_EQ(sscanf("1 2", "%*d %d", &a), 1);
	EXPECT_EQ(a, 2);
	char s[8];
	EXPECT_EQ(sscanf("a b", "%*[a] %s", s), 0) << "a suppressed set ends the scan";
	EXPECT_EQ(sscanf("", "%*d %d", &a), 0);

	EXPECT_EQ(sscanf("50%", "%d%%", &a), 1);
	// The literal % does not match x, so the scan ends before the last %d.
	EXPECT_EQ(sscanf("50x", "%d%%%d", &a, &b), 1);
	EXPECT_EQ(sscanf("key=5", "key=%d", &a), 1);
	EXPECT_EQ(a, 5);
	EXPECT_EQ(sscanf("kez=5", "key=%d", &a), 0);
	EXPECT_EQ(sscanf("1\t\n\v 2", "%d %d", &a, &b), 2);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(sscanf("1 2", "%d%d", &a, &b), 2) << "integers skip leading whitespace";
	EXPECT_EQ(sscanf("5", "%0d", &a), 0) << "a zero width ends the scan";
	EXPECT_EQ(sscanf("5", "%q", &a), 0);
	EXPECT_EQ(sscanf("5", "%", &a), 0);
	// An empty input returns 0, not the EOF that standard C's sscanf gives.
	EXPECT_EQ(sscanf("", "%d", &a), 0);
	n = -1;
	EXPECT_EQ(sscanf("", "%n", &n), 0);
	EXPECT_EQ(n, 0) << "%n works on an exhausted input";
}
