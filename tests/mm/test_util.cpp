// Memory utilities: user-string duplicates, the overcommit policies and
// their limit, and describing a pointer.
#include "ktest.h"
#include <zelvo/string_helpers.h>
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/sysctl.h>
#include <zelvo/gup.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/vmalloc.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <string>

// Exercises memory helpers against simulated user memory, hand-built address spaces and the
// kernel's global settings. The overcommit tests set global variables to known values, call the
// accounting or sysctl handlers directly and put the old values back. The layout and command-line
// tests do the same with fields of current, since the functions under test read the running task.
// Expected numbers are worked out for 4 KiB pages and 32-bit addresses.
struct util : ::testing::Test {
	static void SetUpTestSuite() { ktest_process_boot(); }
};

TEST_F(util, strndup_user_errors)
{
	host_user_reset();
	char *u = (char *)HOST_USER_START;
	memcpy(u, "hello", 6);
	// The bound includes the terminating zero: "hello" needs 6, so 16 is enough, while 3 below
	// gives an error and not a shortened copy. The caller owns the duplicate and frees it with
	// kfree.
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
	// These globals are shared with the other tests, so each one changed here is saved first and
	// restored at the end.
	unsigned long saved_ram = _totalram_pages;
	int saved_policy = overcommit_memory_policy, saved_ratio = overcommit_ratio;
	unsigned long saved_kbytes = overcommit_kbytes, saved_admin = admin_reserve_kbytes,
		      saved_user = user_reserve_kbytes;
	s64 saved_committed = atomic64_read(&vm_committed_pages);
	_totalram_pages = 100000;
	overcommit_memory_policy = OVERCOMMIT_NEVER;
	overcommit_ratio = 50;
	overcommit_kbytes = 0;
	// Reserves are in KiB: 8192 is 2048 pages. The user reserve of 131072 is 32768 pages, more
	// than 3200 / 32 = 100, so the smaller figure of 100 is what counts.
	admin_reserve_kbytes = 8192;
	user_reserve_kbytes = 131072;
	atomic64_set(&vm_committed_pages, 0);
	struct mm_struct mm = {};
	mm.total_vm = 3200;

	// 50000 - 2048 (admin reserve) - 100 (a thirty-second of total_vm).
	const long bound = 50000 - 2048 - 100;
	// The total must stay below the bound of 47852: this request brings it to 47851, and one more
	// page would reach the bound and is refused.
	EXPECT_EQ(__vm_enough_memory(&mm, bound - 1, 0), 0);
	KlogCapture log;
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 0), -ENOMEM);
	EXPECT_TRUE(log.contains("__vm_enough_memory: pid: ")) << log.joined();
	EXPECT_TRUE(log.contains("not enough memory for the allocation"));
	EXPECT_EQ(atomic64_read(&vm_committed_pages), bound - 1) << "a refusal leaves the total";
	// Without the 2048 pages held back, a total of 47852 is well under the limit.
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

	// The request is compared with RAM by itself: 47852 pages are already committed here, and
	// 100000 more still pass.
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
				    vm_overcommit_policy_sysctl, nullptr, nullptr, nullptr };
	// The handler takes its lowest and highest accepted values through extra1 and extra2, so 0 to
	// 2 is the valid range.
	static int lo = 0, hi = 2;
	policy.extra1 = &lo;
	policy.extra2 = &hi;
	char buf[8] = "";
	size_t len = 0;
	loff_t pos = 0;
	// Starting from 1 makes a wrongly stored 0 visible when the write holds no number.
	overcommit_memory_policy = 1;
	EXPECT_EQ(vm_overcommit_policy_sysctl(&policy, 1, buf, &len, &pos), 0) << "an empty write";
	EXPECT_EQ(overcommit_memory_policy, 1);
	memcpy(buf, "2\n", 3);
	// The length leaves out the terminating zero that memcpy brought along. Length and position
	// are passed by pointer, so both are set afresh before each call.
	len = 2;
	pos = 0;
	EXPECT_EQ(vm_overcommit_policy_sysctl(&policy, 1, buf, &len, &pos), 0);
	EXPECT_EQ(overcommit_memory_policy, 2);
	memcpy(buf, "3\n", 3);
	len = 2;
	pos = 0;
	EXPECT_NE(vm_overcommit_policy_sysctl(&policy, 1, buf, &len, &pos), 0) << "out of range";
	EXPECT_EQ(overcommit_memory_policy, 2);

	struct ctl_table ratio = { "overcommit_ratio", &overcommit_ratio, sizeof(int), 0644, 0, vm_overcommit_ratio_sysctl,
				   nullptr, nullptr, nullptr };
	// A nonzero KiB limit takes precedence over the ratio, so writing the ratio has to clear it to
	// have an effect.
	overcommit_kbytes = 4096;
	memcpy(buf, "60\n", 4);
	len = 3;
	pos = 0;
	EXPECT_EQ(vm_overcommit_ratio_sysctl(&ratio, 1, buf, &len, &pos), 0);
	EXPECT_EQ(overcommit_ratio, 60);
	EXPECT_EQ(overcommit_kbytes, 0u) << "the limit follows the ratio again";

	overcommit_memory_policy = saved_policy;
	overcommit_ratio = saved_ratio;
	overcommit_kbytes = saved_kbytes;
}

TEST_F(util, mem_dump_obj_of_the_zero_size_pointer)
{
	KlogCapture log;
	// Address 16 is a marker and not memory, so it has to be recognised by its value.
	mem_dump_obj((void *)16);
	EXPECT_TRUE(log.contains("zero-size pointer")) << log.joined();
}

TEST_F(util, vmemdup_user_copies_or_fails_whole)
{
	host_user_reset();
	memcpy((void *)HOST_USER_START, "0123456789", 10);
	// The buffer is raw bytes with no terminator added by the test, hence the comparison by
	// length.
	char *p = (char *)vmemdup_user((const void __user *)HOST_USER_START, 10);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(memcmp(p, "0123456789", 10), 0);
	kvfree(p);
	// A copy larger than a page comes from vmalloc when it must; a fault anywhere fails it.
	host_user_set_pages(HOST_USER_START + 0x2000, 0x1000, HOST_USER_ABSENT);
	// The absent page is the third of three, so the fault comes after two readable pages; the
	// caller still gets only an error pointer.
	EXPECT_EQ(PTR_ERR(vmemdup_user((const void __user *)HOST_USER_START, 0x3000)), -EFAULT);
	host_user_reset();
}

TEST_F(util, exec_layout_helpers)
{
	unsigned int saved_flags = current->flags, saved_pers = current->personality;
	// With randomising off the results are exact: 0xbfff0001 can only round up to 0xbfff1000.
	current->flags &= ~TASKF_RANDOMIZE;
	EXPECT_EQ(stack_top_randomize(0xbfff0001), 0xbfff1000ul) << "without randomising: rounded up";

	struct mm_struct mm = {};
	// A top-down base is 0xc0000000 less the gap. 8 MiB is raised to 128 MiB, giving 0xb8000000;
	// 0x40000000 plus a 1 MiB pad gives 0x7ff00000; the cap of 0xa0000000 gives 0x20000000. Adding
	// the pad to 0xfff80000 would wrap to a tiny gap, so that row shows that the pad is dropped
	// and the cap still applies.
	struct {
		unsigned long stack_limit;
		unsigned int personality;
		int legacy;
		unsigned long base;
		bool topdown;
		const char *why;
	} cases[] = {
		{8UL << 20, 0, 0, 0xb8000000, true, "a small stack limit: the 128 MiB minimum gap"},
		{0x40000000, 0, 0, 0x7ff00000, true, "the limit and the guard gap"},
		{0xc0000000, 0, 0, 0x20000000, true, "the gap is capped"},
		{0xfff80000, 0, 0, 0x20000000, true, "the pad would overflow: left out"},
		{RLIM_INFINITY, 0, 0, 0x48000000, false, "an unlimited stack: bottom-up"},
		{8UL << 20, ADDR_COMPAT_LAYOUT, 0, 0x48000000, false, "the compatible-layout personality"},
		{8UL << 20, 0, 1, 0x48000000, false, "legacy_va_layout"},
	};
	for (auto &c : cases) {
		struct rlimit r = {c.stack_limit, RLIM_INFINITY};
		current->personality = c.personality;
		legacy_va_layout = c.legacy;
		mmap_layout_choose(&mm, &r);
		EXPECT_EQ(mm.map_base, c.base) << c.why;
		EXPECT_EQ(mm.area_finder, c.topdown ? mmap_get_area_topdown : mmap_get_area_bottomup) << c.why;
	}
	legacy_va_layout = 0;
	current->personality = saved_pers;

	// Randomised: page aligned, within the offsets' ranges, and not all alike.
	current->flags |= TASKF_RANDOMIZE;
	unsigned long first_top = 0, first_base = 0;
	bool tops_differ = false, bases_differ = false;
	for (int i = 0; i < 64; i++) {
		unsigned long top = stack_top_randomize(0xbfff0000);
		EXPECT_EQ(top & 0xfff, 0u);
		EXPECT_LE(top, 0xbfff0000ul);
		// The top moves down by at most 0x7ff pages, and the mmap base below by less than 2048
		// pages, which is 8 MiB.
		EXPECT_GE(top, 0xbfff0000ul - 0x7ff000);
		struct rlimit r = {8UL << 20, RLIM_INFINITY};
		mmap_layout_choose(&mm, &r);
		EXPECT_EQ(mm.map_base & 0xfff, 0u);
		EXPECT_LE(mm.map_base, 0xb8000000ul);
		EXPECT_GT(mm.map_base, 0xb8000000ul - (1UL << (11 + 12)));
		// The first round has nothing to compare with, so it only records its values. One
		// differing draw among the other 63 is enough.
		tops_differ |= i && top != first_top;
		bases_differ |= i && mm.map_base != first_base;
		if (!i) {
			first_top = top;
			first_base = mm.map_base;
		}
	}
	EXPECT_TRUE(tops_differ);
	EXPECT_TRUE(bases_differ);
	current->flags = saved_flags;

	// The break moves up by whole pages within 32 MiB, never past the top.
	for (int i = 0; i < 32; i++) {
		// The break starts in mid-page, so the lowest possible result is the next page boundary,
		// 0x10001000.
		mm.heap_end = 0x10000800;
		unsigned long b = brk_randomize(&mm);
		EXPECT_EQ(b & 0xfff, 0u);
		EXPECT_GE(b, 0x10001000ul);
		EXPECT_LT(b, 0x10000800ul + (32UL << 20));
	}
	// Rounding up gives 0xfffff000, the last page of the 32-bit range; any further offset would
	// wrap, so just one result is possible.
	mm.heap_end = 0xffffe800;
	EXPECT_EQ(brk_randomize(&mm), 0xfffff000ul) << "one page left below the top";
}

// Arguments and environment are placed in a real address space through
// the remote access itself, and the reads follow its page tables.
TEST_F(util, task_read_cmdline_follows_rewritten_arguments)
{
	struct mm_struct *mm = mm_struct_alloc(), *saved = current->mm;
	ASSERT_NE(mm, nullptr);
	mm->map_base = 0x40000000;
	current->mm = mm;
	// From here user addresses go through the page tables of mm, so it has to be current and have
	// the page mapped before anything is read.
	host_user_soft_mmu(true);
	const unsigned long base = HOST_USER_START;
	ASSERT_NE(ktest_map_fixed(mm, base, PAGE_SIZE, PROT_READ | PROT_WRITE), nullptr);
	// As a user task: a kernel thread's space is never read.
	unsigned int saved_flags = current->flags;
	current->flags &= ~TASKF_KTHREAD;
	char buf[64];
	// The remote write returns the number of bytes moved, so a short count fails the test at once.
	auto put = [&](unsigned long addr, const void *data, size_t len) {
		EXPECT_EQ(mm_access_remote(mm, addr, (void *)data, (int)len, GUP_WRITE | GUP_FORCE), (int)len);
	};
	// Arguments go at base and the environment 128 bytes on, so neither may exceed 128 bytes.
	// Zeroing all 256 bytes first keeps text of an earlier layout from being read as part of the
	// next.
	auto layout = [&](const char *args, size_t alen, const char *env, size_t elen) {
		static const char zero[256] = {};
		put(base, zero, sizeof(zero));
		put(base, args, alen);
		put(base + 128, env, elen);
		mm->args_start = base;
		mm->args_end = base + alen;
		mm->env_start = base + 128;
		mm->env_end = base + 128 + elen;
	};

	// No argument range has been recorded in mm yet, as layout has not run.
	EXPECT_EQ(task_read_cmdline(current, buf, sizeof(buf)), 0) << "exec has not finished";
	layout("ls\0-l\0", 6, "HOME=/\0", 7);
	ASSERT_EQ(task_read_cmdline(current, buf, sizeof(buf)), 6);
	EXPECT_EQ(memcmp(buf, "ls\0-l\0", 6), 0);
	// The log-message form: NULs between arguments become spaces, the last ones go, controls are quoted.
	char *q = kstrdup_quotable_cmdline(current, GFP_KERNEL);
	EXPECT_STREQ(q, "ls -l");
	kfree(q);
	// Ten bytes: the two inner NULs become two spaces, the three at the end are dropped, and the
	// tab and the quote come out as \x09 and \x22.
	layout("a\tb\0\0\"c\0\0\0", 10, "HOME=/\0", 7);
	q = kstrdup_quotable_cmdline(current, GFP_KERNEL);
	EXPECT_STREQ(q, "a\\x09b  \\x22c");
	kfree(q);

	// A last argument byte other than NUL marks the arguments as rewritten. "daemon: idle" is 12
	// bytes and "mode=x" adds 6, giving 18; with a 15-byte buffer just "mod" fits. "ab\0cd" also
	// lacks the final NUL, but the NUL inside ends it at 2.
	struct {
		const char *args;
		size_t alen;
		const char *env;
		size_t elen;
		int buflen;
		const char *want;
		int wantlen;
		const char *why;
	} cases[] = {
		{"daemon: idle", 12, "mode=x\0HOME=/\0", 14, 64, "daemon: idlemode=x", 18,
		 "rewritten without a NUL: on into the environment up to its NUL"},
		{"ab\0cd", 5, "HOME=/\0", 7, 64, "ab", 2, "a NUL inside: cut there"},
		{"daemon: idle", 12, "mode=x\0", 7, 15, "daemon: idlemod", 15, "the environment up to the buffer's end"},
		{"longer than buf", 15, "HOME=/\0", 7, 8, "longer t", 8, "arguments cut to the buffer"},
	};
	for (auto &c : cases) {
		layout(c.args, c.alen, c.env, c.elen);
		// The filler makes a byte that is counted but was not written show up as a tilde.
		memset(buf, 0x7e, sizeof(buf));
		int n = task_read_cmdline(current, buf, c.buflen);
		EXPECT_EQ(n, c.wantlen) << c.why;
		// A negative error code must not be taken as a string length.
		EXPECT_EQ(std::string(buf, n > 0 ? n : 0), std::string(c.want, c.wantlen)) << c.why;
	}
	current->flags = saved_flags;
	host_user_reset();
	// current has to leave mm before the reference is dropped, or it would go on pointing at a
	// space that may be gone.
	current->mm = saved;
	mmput(mm);
	rcu_test_end_grace_period();
}

TEST_F(util, area_file_swap_and_folio_copies)
{
	struct file a = {}, b = {};
	// The count of 1 stands for the test's own reference, so giving up the area's reference does
	// not bring these stack objects to zero.
	atomic_long_set(&a.f_count, 1);
	atomic_long_set(&b.f_count, 1);
	struct vm_area_struct area = {};
	vma_set_file(&area, &a);
	EXPECT_EQ(area.file, &a);
	EXPECT_EQ(atomic_long_read(&a.f_count), 2);
	// The area holds one reference to its file: the swap takes b from 1 to 2 and returns a from 2
	// to 1.
	vma_set_file(&area, &b);
	EXPECT_EQ(area.file, &b);
	EXPECT_EQ(atomic_long_read(&a.f_count), 1) << "the old file's reference went";
	EXPECT_EQ(atomic_long_read(&b.f_count), 2);

	// Every page of an order-1 folio, the second included.
	struct page *src = alloc_pages(GFP_KERNEL | __GFP_COMP, 1), *dst = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	ASSERT_TRUE(src && dst);
	// 4096 * 7 is a multiple of 256, so i * 7 alone would fill both pages alike. Adding the page
	// number shifts the second page by one (its first byte is 1, not 0), so copying the first page
	// twice would be noticed.
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
		((u8 *)page_address(src))[i] = (u8)(i * 7 + i / PAGE_SIZE);
	memset(page_address(dst), 0, 2 * PAGE_SIZE);
	folio_copy_pages(page_folio(dst), page_folio(src));
	EXPECT_EQ(memcmp(page_address(dst), page_address(src), 2 * PAGE_SIZE), 0);
	__free_pages(src, 1);
	__free_pages(dst, 1);
}
