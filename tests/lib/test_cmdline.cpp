/*
 * Runs the command-line parsers over tables of literal texts and checks both what was parsed and
 * where parsing stopped. The single-option and argument splitters get a writable stack copy of
 * each text; the others read the literal directly.
 */
#include "ktest.h"
#include <zelvo/cmdline.h>
#include <zelvo/string.h>

TEST(cmdline, get_option)
{
	// The return code tells what followed the number: 0 no number, 1 nothing more of the list, 2 a
	// comma, which is consumed, 3 a hyphen, which stays. So "5,6" gives 2 and leaves "6", while
	// "5-9" gives 3 and leaves "-9".
	struct {
		const char *text;
		int ret, value;
		const char *rest;
	} cases[] = {
		{ "", 0, 99, "" },
		{ "-", 0, 0, "" },
		{ "abc", 0, 0, "abc" }, // the store comes before the check
		{ "5", 1, 5, "" },
		{ "5,6", 2, 5, "6" },
		{ "5-9", 3, 5, "-9" },
		{ "-7,", 2, -7, "" },
		{ "0x10 x", 1, 16, " x" },
		{ "010", 1, 8, "" },
		{ "-2147483648", 1, INT32_MIN, "" },
		{ "4294967297", 1, 1, "" }, // truncated to int
	};
	for (auto &c : cases) {
		char buf[32];
		memcpy(buf, c.text, strlen(c.text) + 1);
		char *cur = buf;
		// 99 shows whether a store happened: empty text leaves it, "abc" overwrites it with 0.
		int v = 99;
		EXPECT_EQ(get_option(&cur, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		// The cursor is compared only after a number was parsed, so rest is not checked in rows
		// returning 0.
		if (c.ret)
			EXPECT_EQ(std::string(cur), c.rest) << c.text;
	}
	char *null_cur = nullptr;
	EXPECT_EQ(get_option(&null_cur, nullptr), 0);
	char buf[] = "12";
	char *cur = buf;
	EXPECT_EQ(get_option(&cur, nullptr), 1) << "no output wanted";
}

TEST(cmdline, get_options_bounded)
{
	// nints includes the count slot ints[0]: with 4, "1-4" stores 1, 2, 3 and stops at "4". A
	// descending range such as "5-3" ends parsing without storing its start.
	struct {
		const char *text;
		int nints; // array of nints ints; 0 only counts
		std::vector<int> want; // ints[0..count]
		const char *rest;
	} cases[] = {
		{ "1,3-5,9", 10, { 5, 1, 3, 4, 5, 9 }, "" },
		{ "1,3-5,9", 0, { 5 }, "" },
		{ "5-3", 10, { 0 }, "3" },
		{ "1,5-3,7", 10, { 1, 1 }, "3,7" },
		{ "1-3", 4, { 3, 1, 2, 3 }, "" },
		{ "1-4", 4, { 3, 1, 2, 3 }, "4" }, // the range fills the array
		{ "1-100", 5, { 4, 1, 2, 3, 4 }, "100" },
		{ "1,2,3,4,5,6", 4, { 3, 1, 2, 3 }, "4,5,6" },
		{ "7 rest", 3, { 1, 7 }, " rest" },
		{ "0-2147483647,5", 0, { INT32_MAX }, "2147483647,5" }, // saturates
		{ "0-2147483647,0-2147483647", 0, { INT32_MAX }, "2147483647,0-2147483647" },
		{ "-2147483648-2147483647", 0, { INT32_MAX }, "2147483647" },
		{ "", 5, { 0 }, "" },
	};
	for (auto &c : cases) {
		// Even a counting call with nints 0 writes ints[0], hence the minimum of one; the four
		// extra slots catch writes past the end.
		std::vector<int> ints(std::max(c.nints, 1) + 4, 0x5a5a5a5a);
		char *rest = get_options(c.text, c.nints, ints.data());
		ASSERT_EQ(std::vector<int>(ints.begin(), ints.begin() + c.want.size()), c.want) << c.text;
		EXPECT_EQ(std::string(rest), c.rest) << c.text;
		for (size_t i = std::max(c.nints, 1); i < ints.size(); i++)
			ASSERT_EQ(ints[i], 0x5a5a5a5a) << "written past the array: " << c.text;
	}
}

TEST(cmdline, memparse)
{
	// Suffixes scale by powers of 1024 after the base is taken from the prefix, so "010k" is octal
	// 8 times 1024. 16E is 2^64, which wraps to 0.
	struct {
		const char *text;
		unsigned long long value;
		const char *rest;
	} cases[] = {
		{ "64K", 65536, "" },	     { "1g", 1ULL << 30, "" },	   { "0x10M", 16ULL << 20, "" },
		{ "12x", 12, "x" },	     { "3t", 3ULL << 40, "" },	   { "2P,", 2ULL << 50, "," },
		{ "1E", 1ULL << 60, "" },   { "16E", 0, "" }, // wraps
		{ "010k", 8 << 10, "" },    { "5", 5, "" },
	};
	for (auto &c : cases) {
		char *end;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(std::string(end), c.rest) << c.text;
	}
	EXPECT_EQ(memparse("2m", nullptr), 2ULL << 20);
}

TEST(cmdline, next_arg)
{
	// The name ends at the first '=' that is not its first character, so "a==b" gives "a" and
	// "=b". Quotes are dropped and keep their blanks inside one token.
	struct {
		const char *text;
		const char *param, *val; // val null: none
		const char *rest;
	} cases[] = {
		{ "a=1  b", "a", "1", "b" },
		{ "foo=\"bar baz\" next", "foo", "bar baz", "next" },
		{ "\"quoted token\" rest", "quoted token", nullptr, "rest" },
		{ "noequals", "noequals", nullptr, "" },
		{ "=x y", "=x", nullptr, "y" },
		{ "a==b", "a", "=b", "" },
		{ "a=\"x\"", "a", "x", "" },
		{ "root=/dev/mtdblock3\tconsole=ttyS0", "root", "/dev/mtdblock3", "console=ttyS0" },
	};
	for (auto &c : cases) {
		char buf[64];
		memcpy(buf, c.text, strlen(c.text) + 1);
		char *param, *val;
		char *rest = next_arg(buf, &param, &val);
		EXPECT_STREQ(param, c.param) << c.text;
		if (c.val)
			EXPECT_STREQ(val, c.val) << c.text;
		else
			EXPECT_EQ(val, nullptr) << c.text;
		EXPECT_STREQ(rest, c.rest) << c.text;
	}
}

TEST(cmdline, option_list_contains)
{
	// Only a whole item matches: "barbaz" does not contain "bar", and the search must go on past
	// "barfoo" to find a later "bar".
	struct {
		const char *list, *opt;
		bool want;
	} cases[] = { { "foo,barbaz", "bar", false }, { "foo,bar", "bar", true }, { "bar,foo", "bar", true },
		      { "", "bar", false },	       { "barfoo,bar", "bar", true }, { "ba", "bar", false },
		      { "foo,,bar", "bar", true } };
	for (auto &c : cases)
		EXPECT_EQ(option_list_contains(c.list, c.opt), c.want) << c.list << " / " << c.opt;
}
