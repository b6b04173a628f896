// Page counters: limited charges along a chain of ancestors, the limit
// setter's refusal, the protected-usage sums, parsing of user limits and
// the underflow report.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/memcontrol.h>
#include <zelvo/errno.h>

namespace {

// Runs the counters as a three-level chain in which a charge on the child also counts in the
// parent and the root, so the tests act at one level and read the effect at the others. SetUp
// initialises all three again before each test, which drops the limits, protections and peaks set
// by the one before.
class page_counter_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	struct page_counter root, parent, child;
	void SetUp() override
	{
		page_counter_init(&root, nullptr);
		page_counter_init(&parent, &root);
		page_counter_init(&child, &parent);
	}
};

TEST_F(page_counter_test, a_refused_charge_names_the_full_level_and_changes_no_usage)
{
	ASSERT_EQ(page_counter_set_max(&parent, 20), 0);
	page_counter_charge(&child, 15);
	struct page_counter *fail = nullptr;
	// The child has no limit of its own, but 15 + 10 = 25 exceeds the parent's 20, so only the
	// parent's failcnt moves and all three levels stay at 15.
	EXPECT_FALSE(page_counter_try_charge(&child, 10, &fail));
	EXPECT_EQ(fail, &parent);
	EXPECT_EQ(parent.failcnt, 1UL);
	EXPECT_EQ(child.failcnt, 0UL);
	EXPECT_EQ(root.failcnt, 0UL);
	EXPECT_EQ(page_counter_read(&child), 15UL);
	EXPECT_EQ(page_counter_read(&parent), 15UL);
	EXPECT_EQ(page_counter_read(&root), 15UL);

	// The limit is inclusive: 15 + 5 = 20 fits exactly.
	EXPECT_TRUE(page_counter_try_charge(&child, 5, &fail));
	EXPECT_EQ(page_counter_read(&root), 20UL);
	// A peak of 20 shows that the refused 25 was not recorded.
	EXPECT_EQ(parent.peak, 20UL);
	page_counter_uncharge(&child, 20);
	EXPECT_EQ(page_counter_read(&root), 0UL);
	EXPECT_EQ(root.peak, 20UL);
}

TEST_F(page_counter_test, set_max_below_usage_is_refused_and_keeps_the_old_limit)
{
	page_counter_charge(&child, 30);
	EXPECT_EQ(page_counter_set_max(&child, 29), -EBUSY);
	EXPECT_EQ(child.max, PAGE_COUNTER_MAX);
	// A limit equal to the usage is accepted; only one below it gives -EBUSY.
	EXPECT_EQ(page_counter_set_max(&child, 30), 0);
	EXPECT_EQ(child.max, 30UL);
	page_counter_uncharge(&child, 30);
}

TEST_F(page_counter_test, protected_usage_is_summed_in_the_parent_and_never_kept_at_the_root)
{
	page_counter_set_low(&child, 40);
	page_counter_set_min(&child, 10);
	page_counter_charge(&child, 25);
	// Each sum takes the smaller of usage and protection: 25 of low 40, but 10 of min 10. At usage
	// 50, low is capped at 40.
	EXPECT_EQ(atomic_long_read(&parent.children_protected_low), 25);
	EXPECT_EQ(atomic_long_read(&parent.children_protected_min), 10);
	page_counter_charge(&child, 25);
	EXPECT_EQ(atomic_long_read(&parent.children_protected_low), 40);
	page_counter_uncharge(&child, 50);
	EXPECT_EQ(atomic_long_read(&parent.children_protected_low), 0);
	EXPECT_EQ(atomic_long_read(&parent.children_protected_min), 0);

	// The root has no parent to sum into, so its figure stays 0 where the same rule would give 50.
	page_counter_set_low(&root, 100);
	page_counter_charge(&root, 50);
	EXPECT_EQ(atomic_long_read(&root.protected_low_usage), 0);
	page_counter_uncharge(&root, 50);
}

TEST(page_counter_memparse, limits_as_users_write_them)
{
	// Sizes are bytes rounded down to 4 KiB pages, so 4097 gives 1 and 1k gives 0. 8796093018112
	// bytes are 0x7fffffff pages and read as the maximum, while one page less is kept exactly.
	struct {
		const char *text;
		const char *keyword;
		int ret;
		unsigned long pages;
	} cases[] = {
		{"max", "max", 0, PAGE_COUNTER_MAX},
		{"-1", "-1", 0, PAGE_COUNTER_MAX},
		{"", "", 0, PAGE_COUNTER_MAX},
		{"9223372036854775807", "max", 0, PAGE_COUNTER_MAX},
		{"8796093018112", "max", 0, PAGE_COUNTER_MAX},
		{"8796093014016", "max", 0, 0x7ffffffeUL},
		{"4097", "max", 0, 1},
		{"1k", "max", 0, 0},
		{"8K", "max", 0, 2},
		{"1M", "max", 0, 256},
		{"5q", "max", -EINVAL, 77},
		{"max", "-1", -EINVAL, 77},
		{"", "max", -EINVAL, 77},
	};
	for (const auto &c : cases) {
		// The preset 77 shows that a refused text leaves the output untouched.
		unsigned long pages = 77;
		EXPECT_EQ(page_counter_memparse(c.text, c.keyword, &pages), c.ret) << c.text;
		EXPECT_EQ(pages, c.pages) << c.text;
	}
}

TEST_F(page_counter_test, an_over_uncharge_clamps_to_zero_and_is_reported_once)
{
	ktest_expect_warning("mm/page_counter.cpp:");
	KlogCapture log;
	page_counter_charge(&child, 5);
	page_counter_uncharge(&child, 10);
	EXPECT_EQ(page_counter_read(&child), 0UL);
	EXPECT_EQ(page_counter_read(&root), 0UL);
	// Starting from the clamped 0, 1 - 3 underflows by 2; it is clamped again, but the single
	// report is already spent.
	page_counter_charge(&child, 1);
	page_counter_uncharge(&child, 3);
	EXPECT_EQ(page_counter_read(&child), 0UL);
	int reports = 0;
	for (const auto &t : log.texts())
		if (t.find("page_counter underflow: -5 nr_pages=10") != std::string::npos)
			reports++;
	EXPECT_EQ(reports, 1);
	EXPECT_FALSE(log.contains("page_counter underflow: -2"));
}

} // namespace
