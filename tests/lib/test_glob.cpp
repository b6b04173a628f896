/*
 * Runs one table of patterns and strings through glob_match and compares each answer with the
 * expected one; a failed row prints its pattern and string.
 */
#include "ktest.h"
#include <zelvo/glob.h>

TEST(glob, table)
{
	// A pattern has to use up the whole string, so "abc" fails on "abcd", while a star may stand
	// for nothing, so "a*" matches "a".
	struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
		{ "*.c", "a.c", true },
		{ "*.c", "a.h", false },
		{ "*.c", ".c", true },
		{ "[!a-c]x", "dx", true },
		{ "[!a-c]x", "bx", false },
		{ "[a-c]x", "bx", true },
		{ "[]]", "]", true },
		{ "[]]", "x", false },
		{ "[a-]", "-", true },
		{ "[a-]", "a", true },
		{ "[a-]", "b", false },
		{ "[abc", "[abc", true }, // unclosed class: a literal '['
		{ "[abc", "a", false },
		{ "[z-a]", "m", false },  // a backward range matches nothing
		{ "[z-a]", "z", false },
		{ "abc\\", "abc", true }, // a final backslash matches the end
		{ "a\\*c", "a*c", true },
		{ "a\\*c", "abc", false },
		{ "a?c", "abc", true },
		{ "a?c", "ac", false },
		{ "?", "", false },
		{ "*", "", true },
		{ "", "", true },
		{ "", "a", false },
		{ "a*b*c", "aXbYbZc", true },
		{ "a*b*c", "aXbYbZ", false },
		{ "*a*b", "xxaxxbxb", true },
		{ "a*", "a", true },
		{ "**", "", true },
		{ "*x", "yyy", false },
		{ "[\xe0-\xef]", "\xe5", true }, // unsigned byte comparison
		{ "[\x01-\x7f]", "\xe5", false },
		{ "abc", "abcd", false },
		{ "abcd", "abc", false },
	};
	// The check does not stop the loop, so one run reports each row that differs.
	for (auto &c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}
