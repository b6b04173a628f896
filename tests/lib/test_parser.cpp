/*
 * Checks the option parser: matching text against a pattern table, converting the matched pieces
 * to numbers, and the copy and wildcard helpers. match_token() returns the token of the first
 * entry that fits the whole text and fills an array of slices, one for each conversion in the
 * pattern. The converters and copy helpers take such slices, so their tests build them by hand
 * over a local buffer.
 */
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/parser.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {
enum { OPT_SIZE, OPT_MODE, OPT_NAME, OPT_PCT, OPT_FOUR, OPT_PAIR, OPT_ANY, OPT_ERR };

// Order matters: "%s" fits any text that is not empty, so it has to follow the specific patterns.
// The null pattern ends the table and supplies the token for no match, which is what the empty
// text gets.
const match_table_t tokens = {
	{ OPT_SIZE, "size=%u" },	  { OPT_MODE, "mode=%o" },   { OPT_NAME, "name=%3s" },
	{ OPT_PCT, "ratio=%d%%" },	  { OPT_FOUR, "v=%d,%d,%d,%d" }, { OPT_PAIR, "uid=%d:%x" },
	{ OPT_ANY, "%s" },		  { OPT_ERR, nullptr },
};

// The end pointer is one past the last character, so the length is to - from and no terminator is
// needed.
std::string slice(const substring_t &s)
{
	return std::string(s.from, s.to - s.from);
}
} // namespace

TEST(parser, match_token)
{
	struct {
		const char *text;
		int token;
		std::vector<std::string> args;
	} cases[] = {
		{ "size=12", OPT_SIZE, { "12" } },
		{ "size=", OPT_ANY, { "size=" } }, // nothing after '=': the size entry fails
		{ "size=0x10", OPT_SIZE, { "0x10" } },
		{ "mode=755", OPT_MODE, { "755" } },
		{ "mode=9", OPT_ANY, { "mode=9" } },
		{ "name=abcdef", OPT_ANY, { "name=abcdef" } }, // %3s takes three, the rest is left over
		{ "name=ab", OPT_NAME, { "ab" } },
		{ "ratio=50%", OPT_PCT, { "50" } },
		{ "ratio=50", OPT_ANY, { "ratio=50" } },
		{ "v=1,2,3,4", OPT_ANY, { "v=1,2,3,4" } }, // four conversions never match
		{ "uid=-5:ff", OPT_PAIR, { "-5", "ff" } },
		{ "whatever", OPT_ANY, { "whatever" } },
		{ "", OPT_ERR, {} },
	};
	for (auto &c : cases) {
		char buf[64];
		memcpy(buf, c.text, strlen(c.text) + 1);
		substring_t args[MAX_OPT_ARGS];
		EXPECT_EQ(match_token(buf, tokens, args), c.token) << c.text;
		// Only the listed slices are compared; the array starts uninitialised, so the other
		// entries must not be read.
		for (size_t i = 0; i < c.args.size(); i++)
			EXPECT_EQ(slice(args[i]), c.args[i]) << c.text;
	}
}

// The lenient converters ignore trailing text but refuse values that do not
// fit an int rather than storing them wrapped.
TEST(parser, match_numbers)
{
	// No usable digit gives -EINVAL and a value too large for an int gives -ERANGE. As octal,
	// "789" stops at the 8 and yields 7, while "9" has no octal digit at all.
	struct {
		const char *text;
		int (*fn)(substring_t *, int *);
		int ret, value;
	} cases[] = {
		{ "42", match_int, 0, 42 },
		{ "-42", match_int, 0, -42 },
		{ "0x10", match_int, 0, 16 },
		{ "010", match_int, 0, 8 },
		{ "12abc", match_int, 0, 12 },
		{ "abc", match_int, -EINVAL, 0 },
		{ "", match_int, -EINVAL, 0 },
		{ "2147483647", match_int, 0, INT32_MAX },
		{ "2147483648", match_int, -ERANGE, 0 },
		{ "-2147483648", match_int, 0, INT32_MIN },
		{ "-2147483649", match_int, -ERANGE, 0 },
		{ "4294967296", match_int, -ERANGE, 0 },
		{ "99999999999999999999", match_int, -ERANGE, 0 },
		{ "755", match_octal, 0, 0755 },
		{ "789", match_octal, 0, 07 },
		{ "9", match_octal, -EINVAL, 0 },
		{ "37777777777", match_octal, -ERANGE, 0 },
		{ "ff", match_hex, 0, 255 },
		{ "0x7fffffff", match_hex, 0, INT32_MAX },
		{ "ffffffff", match_hex, -ERANGE, 0 },
		{ "100000000", match_hex, -ERANGE, 0 },
		{ "-1", match_hex, 0, -1 },
		{ "zz", match_hex, -EINVAL, 0 },
		{ "123456789012345678901234", match_int, -ERANGE, 0 }, // 24 characters
		{ "12345678901234567890123", match_int, -ERANGE, 0 },  // fits the buffer, not an int
	};
	for (auto &c : cases) {
		char buf[40];
		memcpy(buf, c.text, strlen(c.text) + 1);
		substring_t s = { buf, buf + strlen(buf) };
		// The marker shows that a failing converter leaves the output unwritten.
		int v = 0x5a5a;
		EXPECT_EQ(c.fn(&s, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.ret ? 0x5a5a : c.value) << c.text;
	}

	char buf[40] = "4294967295";
	substring_t s = { buf, buf + strlen(buf) };
	unsigned int u = 7;
	EXPECT_EQ(match_uint(&s, &u), 0);
	EXPECT_EQ(u, 4294967295u);
	memcpy(buf, "4294967296", sizeof("4294967296"));
	s.to = buf + strlen(buf);
	EXPECT_EQ(match_uint(&s, &u), -ERANGE);
	memcpy(buf, "12x", sizeof("12x"));
	// The slice does not follow the buffer: its end was at 10 for the previous text and has to
	// move to 3 for "12x".
	s.to = buf + strlen(buf);
	EXPECT_EQ(match_uint(&s, &u), -EINVAL) << "strict";
	EXPECT_EQ(u, 4294967295u);

	u64 q = 1;
	memcpy(buf, "0xffffffffffffffff", sizeof("0xffffffffffffffff"));
	s.to = buf + strlen(buf);
	EXPECT_EQ(match_u64(&s, &q), 0);
	EXPECT_EQ(q, ~0ULL);
	memcpy(buf, "-1", sizeof("-1"));
	s.to = buf + strlen(buf);
	EXPECT_EQ(match_u64(&s, &q), -EINVAL);
	EXPECT_EQ(q, ~0ULL);
}

TEST(parser, strlcpy_strdup_wildcard)
{
	ktest_boot();
	char src[] = "hello";
	substring_t s = { src, src + 5 };
	char d[4];
	// The result is the full source length, 5, even when the copy is cut to three characters and a
	// terminator, or when the size is 0.
	EXPECT_EQ(match_strlcpy(d, &s, sizeof(d)), 5u);
	EXPECT_STREQ(d, "hel");
	EXPECT_EQ(match_strlcpy(d, &s, 0), 5u);
	char *dup = match_strdup(&s);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "hello");
	// The duplicate is an allocation of its own, which the caller frees.
	kfree(dup);

	// For "a*b" against "aXbYb" the matcher cannot settle for the first b; the star has to stretch
	// to "XbY". Matching is case-sensitive, and "?" needs exactly one character.
	struct {
		const char *pat, *str;
		bool want;
	} cases[] = {
		{ "*.c", "a.c", true }, { "a?c", "ac", false }, { "a*", "a", true },	  { "a**", "a", false },
		{ "a?c", "abc", true }, { "*", "", true },	 { "", "", true },	  { "a*b", "aXbYb", true },
		{ "a*b", "aXbY", false }, { "A*", "abc", false }, { "*x*", "yyxyy", true }, { "?", "", false },
	};
	for (auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pat, c.str), c.want) << c.pat << " vs " << c.str;
}
