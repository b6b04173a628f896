#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/gup.h>
#include <zelvo/radix-tree.h>
#include <zelvo/mm.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

constexpr unsigned long PG = 4096;
u8 *user(unsigned long off) { return (u8 *)(HOST_USER_START + off); }

class gup_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_boot();
		// The frames' index is an XArray, whose node cache start-up creates.
		if (!radix_tree_node_cachep)
			radix_tree_init();
	}
	void SetUp() override { host_user_reset(); }
	void TearDown() override { host_user_reset(); }
};

} // namespace

// The frame behind a user page holds the page's bytes, and stays its
// backing afterwards: both sides see every later write.
TEST_F(gup_test, frames_back_user_pages)
{
	for (unsigned long i = 0; i < 2 * PG; i++)
		user(3 * PG)[i] = (u8)(i * 3);
	struct page *pages[2];
	ASSERT_EQ(get_user_pages_fast(HOST_USER_START + 3 * PG + 77, 2, 0, pages), 2) << "rounded down to the page";
	EXPECT_EQ(memcmp(page_address(pages[0]), user(3 * PG), PG), 0);
	EXPECT_EQ(memcmp(page_address(pages[1]), user(4 * PG), PG), 0);
	user(3 * PG)[10] = 0xee;
	EXPECT_EQ(((u8 *)page_address(pages[0]))[10], 0xee);
	int refs = page_ref_count(pages[0]);
	put_page(pages[0]);
	put_page(pages[1]);

	// The same frame the next time, with a reference or a pin.
	struct page *again;
	ASSERT_EQ(pin_user_pages_fast(HOST_USER_START + 3 * PG, 1, GUP_WRITE | GUP_LONGTERM, &again), 1);
	EXPECT_EQ(again, pages[0]);
	EXPECT_EQ(page_ref_count(again), refs - 1 + GUP_PIN_BIAS);
	unpin_user_page(again);
	EXPECT_EQ(page_ref_count(again), refs - 1);
	unpin_user_pages(&again, 0xfffffff2UL); // a negative count warns and does nothing
	EXPECT_EQ(page_ref_count(again), refs - 1);
}

TEST_F(gup_test, refusals_and_short_results)
{
	struct page *pages[4];
	struct {
		const char *what;
		unsigned long start;
		int nr;
		unsigned int flags;
		int want;
	} cases[] = {
		{ "nothing asked", HOST_USER_START, 0, 0, 0 },
		{ "a flag outside the fast set", HOST_USER_START, 1, 0x4, -EINVAL },
		{ "an internal flag", HOST_USER_START, 1, GUP_PIN, -EINVAL },
		{ "past the top of user space", TASK_SIZE - PG, 2, 0, -EFAULT },
		{ "a kernel address", TASK_SIZE, 1, 0, -EFAULT },
		{ "a wrapping range", 0xfffff000UL, 2, 0, -EOVERFLOW },
		{ "the last user page", TASK_SIZE - PG, 1, 0, 1 },
		{ "missing second page", HOST_USER_START + 20 * PG, 3, 0, 1 },
		{ "missing first page", HOST_USER_START + 21 * PG, 1, 0, -EFAULT },
		{ "read-only for writing", HOST_USER_START + 30 * PG, 1, GUP_WRITE, -EFAULT },
		{ "read-only for reading", HOST_USER_START + 30 * PG, 1, 0, 1 },
		{ "never touched, no faults", HOST_USER_START + 40 * PG, 1, GUP_NOFAULT, -EFAULT },
	};
	host_user_set_pages(HOST_USER_START + 21 * PG, 1, HOST_USER_ABSENT);
	host_user_set_pages(HOST_USER_START + 30 * PG, 1, HOST_USER_RO);
	for (auto &c : cases) {
		int got = get_user_pages_fast(c.start, c.nr, c.flags, pages);
		EXPECT_EQ(got, c.want) << c.what;
		for (int i = 0; i < got; i++)
			put_page(pages[i]);
	}
	// A page taken once may be taken again without faults.
	ASSERT_EQ(get_user_pages_fast(HOST_USER_START + 40 * PG, 1, 0, pages), 1);
	put_page(pages[0]);
	ASSERT_EQ(get_user_pages_fast(HOST_USER_START + 40 * PG, 1, GUP_NOFAULT, pages), 1);
	put_page(pages[0]);
}

TEST_F(gup_test, fault_in)
{
	host_user_set_pages(HOST_USER_START + 5 * PG, 1, HOST_USER_ABSENT);
	host_user_set_pages(HOST_USER_START + 7 * PG, 1, HOST_USER_RO);
	EXPECT_EQ(fault_in_readable((const char *)user(4 * PG + 10), 100), 0u);
	EXPECT_EQ(fault_in_readable((const char *)user(5 * PG - 10), 100), 90u);
	EXPECT_EQ(fault_in_readable((const char *)user(5 * PG), 100), 100u);
	EXPECT_EQ(fault_in_readable((const char *)user(7 * PG), 100), 0u);
	EXPECT_EQ(fault_in_safe_writeable((const char *)user(7 * PG - 1), 100), 99u);
	EXPECT_EQ(fault_in_readable((const char *)(TASK_SIZE - 4), 8), 8u) << "beyond user space";
	EXPECT_EQ(fault_in_readable((const char *)user(0), 0), 0u);
	user(6 * PG)[0] = 0x42;
	EXPECT_EQ(fault_in_safe_writeable((const char *)user(6 * PG), 1), 0u);
	EXPECT_EQ(user(6 * PG)[0], 0x42) << "the content is left as it was";
}
