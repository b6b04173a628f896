// Memory utilities: user-string duplicates, the overcommit policies and
// their limit, and describing a pointer.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/sysctl.h>

struct util : ::testing::Test {
	static void SetUpTestSuite() { ktest_process_boot(); }
};

TEST_F(util, strndup_user_errors)
{
	host_user_reset();
	char *u = (char *)HOST_USER_START;
	memcpy(u, "hello", 6);
	char *s = strndup_user(u, 16);
	ASSERT_FALSE(IS_ERR(s));
	EXPECT_STREQ(s, "hello");
	kfree(s);
	EXPECT_EQ(PTR_ERR(strndup_user(u, 3)), -EINVAL) << "longer than the bound";
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(PTR_ERR(strndup_user(u, 16)), -EFAULT) << "unreadable";
	host_user_reset();
}

// Policy 2, ratio 50, 100000 pages of RAM, no swap.
TEST_F(util, strict_policy_refuses_at_the_bound)
{
	unsigned long saved_ram = _totalram_pages;
	int saved_policy = overcommit_memory_policy, saved_ratio = overcommit_ratio;
	unsigned long saved_kbytes = overcommit_kbytes, saved_admin = admin_reserve_kbytes,
		      saved_user = user_reserve_kbytes;
	s64 saved_committed = atomic64_read(&vm_committed_pages);
	_totalram_pages = 100000;
	overcommit_memory_policy = OVERCOMMIT_NEVER;
	overcommit_ratio = 50;
	overcommit_kbytes = 0;
	admin_reserve_kbytes = 8192;
	user_reserve_kbytes = 131072;
	atomic64_set(&vm_committed_pages, 0);
	struct mm_struct mm = {};
	mm.total_vm = 3200;

	// 50000 - 2048 (admin reserve) - 100 (a thirty-second of total_vm).
	const long bound = 50000 - 2048 - 100;
	EXPECT_EQ(__vm_enough_memory(&mm, bound - 1, 0), 0);
	KlogCapture log;
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 0), -ENOMEM);
	EXPECT_TRUE(log.contains("__vm_enough_memory: pid: ")) << log.joined();
	EXPECT_TRUE(log.contains("not enough memory for the allocation"));
	EXPECT_EQ(atomic64_read(&vm_committed_pages), bound - 1) << "a refusal leaves the total";
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 1), 0) << "the admin reserve is open to an administrator";

	// The limit: a 64-bit product, a negative ratio counts as 0, kbytes win.
	struct {
		int ratio;
		unsigned long kbytes, want;
	} limits[] = {
		{ 50, 0, 50000 }, { 50000, 0, 50000000 }, { -5, 0, 0 }, { 50, 4096, 1024 },
	};
	for (auto &l : limits) {
		overcommit_ratio = l.ratio;
		overcommit_kbytes = l.kbytes;
		EXPECT_EQ(vm_commit_limit_pages(), l.want) << l.ratio << " " << l.kbytes;
	}

	overcommit_memory_policy = OVERCOMMIT_GUESS;
	EXPECT_EQ(__vm_enough_memory(&mm, 100000, 0), 0) << "heuristic: up to all of memory";
	EXPECT_EQ(__vm_enough_memory(&mm, 100001, 0), -ENOMEM);

	_totalram_pages = saved_ram;
	overcommit_memory_policy = saved_policy;
	overcommit_ratio = saved_ratio;
	overcommit_kbytes = saved_kbytes;
	admin_reserve_kbytes = saved_admin;
	user_reserve_kbytes = saved_user;
	atomic64_set(&vm_committed_pages, saved_committed);
}

TEST_F(util, policy_writes)
{
	int saved_policy = overcommit_memory_policy, saved_ratio = overcommit_ratio;
	unsigned long saved_kbytes = overcommit_kbytes;
	struct ctl_table policy = { "overcommit_memory", &overcommit_memory_policy, sizeof(int), 0644, 0,
				    overcommit_policy_write, nullptr, nullptr, nullptr };
	static int lo = 0, hi = 2;
	policy.extra1 = &lo;
	policy.extra2 = &hi;
	char buf[8] = "";
	size_t len = 0;
	loff_t pos = 0;
	overcommit_memory_policy = 1;
	EXPECT_EQ(overcommit_policy_write(&policy, 1, buf, &len, &pos), 0) << "an empty write";
	EXPECT_EQ(overcommit_memory_policy, 1);
	memcpy(buf, "2\n", 3);
	len = 2;
	pos = 0;
	EXPECT_EQ(overcommit_policy_write(&policy, 1, buf, &len, &pos), 0);
	EXPECT_EQ(overcommit_memory_policy, 2);
	memcpy(buf, "3\n", 3);
	len = 2;
	pos = 0;
	EXPECT_NE(overcommit_policy_write(&policy, 1, buf, &len, &pos), 0) << "out of range";
	EXPECT_EQ(overcommit_memory_policy, 2);

	struct ctl_table ratio = { "overcommit_ratio", &overcommit_ratio, sizeof(int), 0644, 0, overcommit_ratio_write,
				   nullptr, nullptr, nullptr };
	overcommit_kbytes = 4096;
	memcpy(buf, "60\n", 4);
	len = 3;
	pos = 0;
	EXPECT_EQ(overcommit_ratio_write(&ratio, 1, buf, &len, &pos), 0);
	EXPECT_EQ(overcommit_ratio, 60);
	EXPECT_EQ(overcommit_kbytes, 0u) << "the limit follows the ratio again";

	overcommit_memory_policy = saved_policy;
	overcommit_ratio = saved_ratio;
	overcommit_kbytes = saved_kbytes;
}

TEST_F(util, mem_dump_obj_of_the_zero_size_pointer)
{
	KlogCapture log;
	mem_dump_obj((void *)16);
	EXPECT_TRUE(log.contains("zero-size pointer")) << log.joined();
}
