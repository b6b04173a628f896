#include <string>

#include "ktest.h"
#include <zelvo/string.h>

// The kernel's own routines (renamed on the host; the C library's names are
// not reachable here) checked against std::string on a table of cases.
TEST(string, compare_and_search)
{
	const char *cases[][2] = { { "", "" }, { "a", "" }, { "abc", "abd" }, { "abc", "ab" },
				   { "\xff", "\x01" }, { "same", "same" } };
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (auto &c : cases) {
		std::string a = c[0], b = c[1];
		EXPECT_EQ(sign(strcmp(c[0], c[1])), sign(a.compare(b))) << a << "|" << b;
		EXPECT_EQ(sign(strncmp(c[0], c[1], 2)), sign(a.substr(0, 2).compare(b.substr(0, 2))));
		EXPECT_EQ(strlen(c[0]), a.size());
	}
	const char *s = "hello, world";
	EXPECT_EQ(strchr(s, 'o'), s + 4);
	EXPECT_EQ(strrchr(s, 'o'), s + 8);
	EXPECT_EQ(strchr(s, '\0'), s + 12);
	EXPECT_EQ(strchr(s, 'z'), nullptr);
	EXPECT_EQ(strnlen(s, 5), 5u);
	EXPECT_EQ(memchr(s, 'w', 12), s + 7);
	EXPECT_EQ(memchr(s, 'w', 7), nullptr);
	EXPECT_LT(memcmp("\x01", "\x80", 1), 0) << "bytes compare unsigned";
}

TEST(string, memmove_handles_overlap_both_ways)
{
	for (int shift : { -3, 3 }) {
		char buf[17] = "abcdefghijklmnop";
		std::string ref = buf;
		std::string moved = ref.substr(4, 8);
		ref.replace(4 + shift, 8, moved);
		memmove(buf + 4 + shift, buf + 4, 8);
		EXPECT_EQ(std::string(buf, 16), ref) << "shift " << shift;
	}
	char z[8];
	memset(z, 0xa5, sizeof(z));
	for (char c : z)
		EXPECT_EQ((unsigned char)c, 0xa5);
	char d[4] = {};
	memcpy(d, "xyz", 4);
	EXPECT_STREQ(d, "xyz");
}
