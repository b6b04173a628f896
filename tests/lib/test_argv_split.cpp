/*
 * Checks that argv_split cuts text at whitespace into a null-terminated vector with a matching
 * count, and that a failed allocation yields null and leaks nothing.
 */
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/cmdline.h>
#include <zelvo/slab.h>

namespace {
class argv_vector : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};
} // namespace

TEST_F(argv_vector, words)
{
	struct {
		const char *text;
		std::vector<std::string> words;
	} cases[] = {
		{ "  ls   -l  ", { "ls", "-l" } },
		{ "", {} },
		{ " \t\n ", {} },
		{ "one", { "one" } },
		{ "a \"b c\"", { "a", "\"b", "c\"" } }, // quotes mean nothing here
		{ "/sbin/modprobe\t-q\n--\tts_kmp", { "/sbin/modprobe", "-q", "--", "ts_kmp" } },
	};
	for (auto &c : cases) {
		// Starts at a value no case expects, so a count that was never stored shows even for empty
		// text, where 0 is right.
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.text, &argc);
		ASSERT_NE(argv, nullptr);
		EXPECT_EQ(argc, (int)c.words.size()) << c.text;
		for (size_t i = 0; i < c.words.size(); i++)
			EXPECT_EQ(std::string(argv[i]), c.words[i]) << c.text;
		EXPECT_EQ(argv[c.words.size()], nullptr);
		argv_free(argv);
	}
	char **argv = argv_split(GFP_KERNEL, "x y", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_STREQ(argv[1], "y");
	argv_free(argv);
}

TEST_F(argv_vector, allocation_failure_frees_everything)
{
	unsigned long live = ktest_slab_live_objects();
	// Fails the first allocation, then the second; in the second round the first one has already
	// succeeded and must be given back.
	for (unsigned long n : { 1UL, 2UL }) {
		auto f = ScopedAllocFailure::nth(n);
		int argc = 7;
		EXPECT_EQ(argv_split(GFP_KERNEL, "a b c", &argc), nullptr) << n;
		EXPECT_EQ(argc, 7) << "the count is stored only on success";
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
}
