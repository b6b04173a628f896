// Futex identities, wait and wake, wake-op, the calls' decoding and futex vectors.
#include "futex_env.h"

#include <zelvo/fs.h>
#include <zelvo/xattr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pgtable.h>
#include <zelvo/gfp.h>
#include <zelvo/rwsem.h>
#include <zelvo/restart_block.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

namespace {

// Checks how a futex word is identified, how tasks sleep on it and are woken, and how the system
// call layer decodes its arguments. The wait tests start tasks that block, let them run until they
// sleep, and then wake, signal or time them out. Result variables start at values the expected
// outcome cannot produce, so a call that did not return shows up. Timed tests also need the idle
// loop to move the simulated clock forward, since a sleeping task alone does not. Error cases that
// return before sleeping are called directly from the test.
constexpr u32 ANY = FUTEX_BITSET_MATCH_ANY;

int wait_private(u32 *w, u32 val, u32 bitset = ANY, const ktime_t *abs = nullptr)
{
	return futex_op_wait(w, 0, val, abs, bitset);
}

int wake_private(u32 *w, int nr, u32 bitset = ANY) { return futex_op_wake(w, 0, nr, bitset); }

} // namespace

// A count of 0 is treated as 1, so two such wakes are needed to release the two waiters.
TEST_F(futex_test, two_tasks_meet_on_a_private_word_and_count_0_wakes_one)
{
	u32 *w = uword(0x100);
	int r1 = 1, r2 = 1, woke_first = -1, woke_second = -1;
	auto *a = futex_task("a", [&] { r1 = wait_private(w, 0); });
	auto *b = futex_task("b", [&] { r2 = wait_private(w, 0); });
	auto *c = futex_task("c", [&] {
		let_others_run();
		woke_first = wake_private(w, 0);
		let_others_run();
		woke_second = wake_private(w, 0);
	});
	finish_all({a, b, c});
	EXPECT_EQ(woke_first, 1);
	EXPECT_EQ(woke_second, 1);
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(r2, 0);
}

TEST_F(futex_test, identities_name_the_word_not_the_address)
{
	struct futex_ident k1 = {}, k2 = {};
	struct mm_struct *saved = current->mm;
	// Zeroed storage serves as a second address space. The private lookup succeeds with it, and
	// its different address is what makes the identities differ.
	alignas(8) static char fake_mm[sizeof(struct mm_struct)];

	// Private: the address space, the page and the offset.
	ASSERT_EQ(futex_ident_get(uword(0x1004), false, &k1, FUTEX_READ), 0);
	// Offset 0x1004 splits into the page at 0x1000 and the remainder 4, kept in separate words of
	// the identity.
	EXPECT_EQ(k1.word[2], (u32)(HOST_USER_START + 0x1000));
	EXPECT_EQ(k1.word[3], 4U);
	current->mm = (struct mm_struct *)fake_mm;
	ASSERT_EQ(futex_ident_get(uword(0x1004), false, &k2, FUTEX_READ), 0);
	// Restored before the shared lookups below, which need the real page tables.
	current->mm = saved;
	EXPECT_FALSE(futex_ident_equal(&k1, &k2)) << "another address space, another futex";

	// Shared anonymous memory: marked with bit 1; a read-only page is refused.
	k1 = {};
	ASSERT_EQ(futex_ident_get(uword(0x2008), true, &k1, FUTEX_READ), 0);
	// Word offsets are multiples of 4, so the low bits are free and the mark cannot be confused
	// with part of the offset 8.
	EXPECT_EQ(k1.word[3], 8U | FUTEX_IDENT_ANON);
	set_pages(0x3000, 4096, PROT_READ);
	EXPECT_EQ(futex_ident_get(uword(0x3000), true, &k1, FUTEX_READ), -EFAULT);

	// Bad addresses.
	EXPECT_EQ(futex_ident_get(uword(0x1002), false, &k1, FUTEX_READ), -EINVAL);
	EXPECT_EQ(futex_ident_get((u32 *)0xbffffffc, false, &k1, FUTEX_READ), 0);
	EXPECT_EQ(futex_ident_get((u32 *)0xc0000000, false, &k1, FUTEX_READ), -EFAULT);
	EXPECT_EQ(futex_ident_get(uword(0x4000), false, &k1, FUTEX_READ), 0) << "private needs no page";
}

// A file page that two areas of an address space map at different addresses.
namespace {
struct file_fixture {
	struct inode inode = {};
	struct address_space mapping = {};
	struct page *page = nullptr;
	struct mm_struct *mm = nullptr;

	static vm_fault_t fault(struct vm_fault *vmf)
	{
		auto *fx = (file_fixture *)vmf->area->private_data;
		// The reference taken here goes with the page to the mapping. The fixture keeps its own
		// from alloc_page until the destructor.
		get_page(fx->page);
		vmf->page = fx->page;
		return 0;
	}

	file_fixture(unsigned long a, unsigned long b)
	{
		static const struct vm_operations_struct ops = {.fault = fault};
		address_space_init_once(&mapping);
		mapping.host = &inode;
		page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		page->mapping = &mapping;
		page->index = 7;
		mm = mm_struct_alloc();
		down_write(&mm->mmap_lock);
		// Both areas start at page offset 7, the index given to the page, so the same offset
		// within either area means the same byte of the file.
		for (unsigned long at : {a, b}) {
			struct vm_area_struct *area = vm_area_struct_alloc(mm);
			area->start = at;
			area->end = at + 4096;
			area->vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
			area->page_prot = vm_get_page_prot(area->vm_flags);
			area->page_offset = 7;
			area->ops = &ops;
			// The fault handler finds the page through this pointer, so the fixture must stay at
			// its address while the space exists.
			area->private_data = this;
			EXPECT_EQ(area_tree_link(mm, area), 0);
		}
		up_write(&mm->mmap_lock);
	}
	~file_fixture()
	{
		// The address space goes first, along with its mappings of the page. The page's mapping
		// pointer is cleared before the last put because it points into this object.
		mmput(mm);
		page->mapping = nullptr;
		put_page(page);
	}
};
} // namespace

TEST_F(futex_test, two_mappings_of_one_file_page_meet_at_different_addresses)
{
	unsigned long a = HOST_USER_START + 0x80000, b = HOST_USER_START + 0x90000;
	file_fixture fx(a, b);
	struct futex_ident ka = {}, kb = {};
	struct mm_struct *test_mm = current->mm;

	// The areas' fault operation hands their page to the lookup. The tasks share the space.
	current->mm = fx.mm;
	ASSERT_EQ(futex_ident_get((u32 *)(a + 0x10), true, &ka, FUTEX_READ), 0);
	// Looked up for writing, while the first was for reading: the kind of access does not enter
	// the identity.
	ASSERT_EQ(futex_ident_get((u32 *)(b + 0x10), true, &kb, FUTEX_WRITE), 0);
	EXPECT_TRUE(futex_ident_equal(&ka, &kb));
	EXPECT_EQ(ka.word[3], 0x10U | FUTEX_IDENT_FILE);
	// For a file page the identity holds the page index, here 7, and a 64-bit number for the inode
	// split over words 0 and 1, high half first. No address is part of it.
	EXPECT_EQ(ka.word[2], 7U);
	u64 seq = ((u64)ka.word[0] << 32) | ka.word[1];
	EXPECT_NE(seq, 0U);
	EXPECT_EQ((u64)atomic64_read(&fx.inode.i_key_seq), seq) << "assigned once, kept";

	int res = 1, woken = -1;
	// The page was allocated zeroed, so the expected value 0 matches and the task goes to sleep.
	auto *waiter = futex_task("waiter", [&] { res = futex_op_wait((u32 *)(a + 0x10), FLAGS_SHARED, 0, nullptr, ANY); });
	auto *waker = futex_task("waker", [&] {
		let_others_run();
		woken = futex_op_wake((u32 *)(b + 0x10), FLAGS_SHARED, 1, ANY);
	});
	finish_all({waiter, waker});
	// Put back before the fixture's destructor drops the space that the test task is borrowing.
	current->mm = test_mm;
	EXPECT_EQ(woken, 1);
	EXPECT_EQ(res, 0);
}

TEST_F(futex_test, bitsets_select_waiters_and_bitset_0_is_refused_first)
{
	u32 *w = uword(0x200);
	int r1 = 1, r2 = 1, first = -1, second = -1;
	// Above the user range: the bitset check comes before any memory access.
	EXPECT_EQ(futex_op_wake((u32 *)0xc0001000, 0, 1, 0), -EINVAL);
	EXPECT_EQ(futex_op_wait((u32 *)0xc0001000, 0, 0, nullptr, 0), -EINVAL);

	// Queued ahead of the other waiter, so that the first wake has to pass over an entry whose
	// bits do not match.
	auto *two = futex_task("two", [&] { r2 = wait_private(w, 0, 0x2); });
	auto *one = futex_task("one", [&] { r1 = wait_private(w, 0, 0x1); });
	auto *waker = futex_task("waker", [&] {
		let_others_run();
		// 0x1 & 0x2 is 0, so the waiter at the front is skipped without using up the count of 1.
		first = wake_private(w, 1, 0x1);
		EXPECT_FALSE(ktest_task_done(two));
		let_others_run();
		EXPECT_TRUE(ktest_task_done(one));
		EXPECT_FALSE(ktest_task_done(two));
		// 0x3 & 0x2 is not 0, so this mask reaches the remaining waiter. The count of 5 is just an
		// upper limit.
		second = wake_private(w, 5, 0x3);
	});
	finish_all({two, one, waker});
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 1);
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(r2, 0);
}

TEST_F(futex_test, a_changed_word_is_never_queued_and_faults_give_efault)
{
	u32 *w = uword(0x300);
	*w = 5;
	int res = 0;
	auto *t = futex_task("t", [&] {
		// The word holds 5 and the caller expects 4, so the call returns at once instead of
		// sleeping through a change that already happened.
		res = wait_private(w, 4);
		EXPECT_EQ(wake_private(w, 1), 0) << "nothing was queued";
		set_pages(0x5000, 4096, PROT_NONE);
		// A private identity can be formed without a page, so it is reading the word in the hole
		// that fails.
		EXPECT_EQ(wait_private(uword(0x5000), 0), -EFAULT);
	});
	finish_all({t});
	EXPECT_EQ(res, -EAGAIN);
}

TEST_F(futex_test, timed_waits_end_at_their_absolute_expiry)
{
	u32 *w = uword(0x400);
	int past = 1, later = 1;
	ktime_t expiry = 0;
	// Moves the clock on by 1 ms so that the current time less 1000 ns is still a positive time.
	ktest_clock_advance_ns(1000000);
	auto *t = futex_task("t", [&] {
		ktime_t before = ktime_get() - 1000;
		past = wait_private(w, 0, ANY, &before);
		expiry = ktime_get() + 5000000;
		later = wait_private(w, 0, ANY, &expiry);
	});
	// A past expiry fires at the next timer interrupt.
	ktest_run_tasks();
	// The value 1 means that the first wait has not returned. Each idle wait lets the clock reach
	// the next timer, and running the tasks lets the sleeper see it.
	while (past == 1 && ktest_idle_wait())
		ktest_run_tasks();
	EXPECT_EQ(past, -ETIMEDOUT);
	// The task is by now asleep in its second wait, 5 ms ahead.
	EXPECT_FALSE(ktest_task_done(t));
	while (!ktest_task_done(t) && ktest_idle_wait())
		ktest_run_tasks();
	EXPECT_GE(ktime_get(), expiry);
	EXPECT_EQ(later, -ETIMEDOUT);
	finish_all({t});
}

TEST_F(futex_test, a_signal_ends_waits_and_a_timed_one_resumes_with_its_expiry)
{
	u32 *w = uword(0x500);
	int untimed = 0, timed = 0, resumed = 0;
	ktime_t expiry = 0;
	u64 kept = 0;
	auto *t = futex_task("t", [&] {
		untimed = wait_private(w, 0);
		// The pending flag is cleared by hand, as no signal is really delivered here. Left set, it
		// would end the next wait too.
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
		expiry = ktime_get() + 50000000;
		timed = wait_private(w, 0, 0x4, &expiry);
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
		struct restart_block *rb = &current->restart_block;
		// The restart record keeps the absolute expiry, not the time left, so interruptions do not
		// lengthen the wait.
		kept = rb->futex.time;
		// Calls the restart function directly, in place of the system call path that would do so
		// after a signal.
		resumed = (int)rb->fn(rb);
		EXPECT_EQ(rb->fn, no_restart_syscall);
	});
	ktest_run_tasks();
	// The first pass interrupts the untimed wait, the second the timed one. Afterwards the task
	// sleeps in the resumed wait.
	for (int i = 0; i < 2; i++) {
		set_tsk_thread_flag(t, _TIF_SIGPENDING);
		wake_up_process(t);
		ktest_run_tasks();
	}
	// Without a timeout the call can simply be made again with the same arguments, so no restart
	// record is needed.
	EXPECT_EQ(untimed, -ERESTARTSYS);
	EXPECT_EQ(timed, -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(kept, (u64)expiry);
	// The resumed wait sleeps until the same moment, with the same bitset.
	EXPECT_FALSE(ktest_task_done(t));
	EXPECT_EQ(futex_op_wake(w, 0, 1, 0x1), 0) << "bitset 0x4 kept";
	while (!ktest_task_done(t) && ktest_idle_wait())
		ktest_run_tasks();
	EXPECT_EQ(resumed, -ETIMEDOUT);
	EXPECT_GE(ktime_get(), expiry);
	finish_all({t});
}

TEST_F(futex_test, wake_op_changes_the_second_word_and_tests_its_old_value)
{
	u32 *w1 = uword(0x600), *w2 = uword(0x604);
	int r1 = 1, r2 = 1, first = -1, second = -1;
	auto *a = futex_task("a", [&] { r1 = wait_private(w1, 0); });
	auto *b = futex_task("b", [&] { r2 = futex_op_wait(w2, 0, 0, nullptr, ANY); });
	auto *c = futex_task("c", [&] {
		// The first word's waiter is woken whatever the comparison says; the second word's waiter
		// depends on it.
		let_others_run();
		// Add 1 to a word of 0; 0 is not greater than 0.
		first = futex_op_wake_op(w1, 0, w2, 1, 1, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0));
		EXPECT_EQ(*w2, 1U);
		let_others_run();
		EXPECT_FALSE(ktest_task_done(b));
		*w2 = 0;
		// The old value 0 equals 0, so the second word's waiter is woken this time. The first
		// word's queue is already empty, so the total is 1, and the word becomes 0 | 8 = 8.
		second = futex_op_wake_op(w1, 0, w2, 1, 1, FUTEX_OP(FUTEX_OP_OR, 8, FUTEX_OP_CMP_EQ, 0));
	});
	finish_all({a, b, c});
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 1);
	EXPECT_EQ(*w2, 8U);
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(r2, 0);
}

TEST_F(futex_test, wake_op_shift_and_unknown_codes)
{
	u32 *w1 = uword(0x700), *w2 = uword(0x704);
	KlogCapture log;
	int shift_op = FUTEX_OP(FUTEX_OP_OPARG_SHIFT | FUTEX_OP_SET, 33, FUTEX_OP_CMP_EQ, 0);
	// Nobody waits on either word, so the result is 0. The shift count is reduced to 33 & 31 = 1,
	// which stores 1 << 1 = 2, and a message is logged.
	EXPECT_EQ(futex_op_wake_op(w1, 0, w2, 1, 1, shift_op), 0);
	EXPECT_EQ(*w2, 2U) << "shifted by 33 & 31";
	std::string msg = std::string("futex_wake_op: ") + current->command_name + " tries to shift op by 33; fix this program";
	EXPECT_EQ(log.texts(), std::vector<std::string>{msg});

	*w2 = 3;
	EXPECT_EQ(futex_op_wake_op(w1, 0, w2, 1, 1, FUTEX_OP(5, 1, FUTEX_OP_CMP_EQ, 0)), -ENOSYS);
	EXPECT_EQ(*w2, 3U) << "an unknown operation leaves the word";
	// The operation is valid but comparison 6 is not, so the call fails after 9 has been stored.
	EXPECT_EQ(futex_op_wake_op(w1, 0, w2, 1, 1, FUTEX_OP(FUTEX_OP_SET, 9, 6, 0)), -ENOSYS);
	EXPECT_EQ(*w2, 9U) << "the comparison comes after the change";
	set_pages(0x6000, 4096, PROT_READ);
	EXPECT_EQ(futex_op_wake_op(w1, 0, uword(0x6000), 1, 1, FUTEX_OP(FUTEX_OP_SET, 1, 0, 0)), -EFAULT);
}

TEST_F(futex_test, the_call_decodes_commands_clocks_and_times)
{
	u32 *w = uword(0x800);
	*w = 1;
	struct __kernel_timespec *ts = (struct __kernel_timespec *)uword(0x880);
	struct cmd_case {
		int op;
		s64 sec, nsec;
		bool with_time;
		long expect;
	} cases[] = {
		{0x180, 1, 0, true, -ENOSYS},		      // real-time clock on a plain wait
		{0x189, 1, 0, true, -EAGAIN},		      // bitset wait on the real-time clock is accepted
		{FUTEX_FD, 0, 0, false, -ENOSYS},
		{14, 0, 0, false, -ENOSYS},
		{FUTEX_PRIVATE_FLAG | FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 0, 0, false, -ENOSYS},
		{FUTEX_WAIT, 2, 1000000000, true, -EINVAL},
		{FUTEX_WAIT, -1, 0, true, -EINVAL},
		{FUTEX_WAIT, 2, -1, true, -EINVAL},
		{FUTEX_WAIT_BITSET, 9300000000LL, 0, true, -EAGAIN}, // saturates instead of overflowing
	};
	// The word holds 1 and the calls expect 0, so a wait that passes decoding returns -EAGAIN
	// instead of sleeping. That separates accepted requests from refused ones.
	for (const auto &c : cases) {
		ts->tv_sec = c.sec;
		ts->tv_nsec = c.nsec;
		u32 val3 = ANY;
		EXPECT_EQ(futex_syscall(w, c.op, 0, c.with_time ? ts : nullptr, nullptr, val3), c.expect)
			<< "op " << std::hex << c.op;
	}
	// The time record itself lies past the user range, so copying it in fails.
	EXPECT_EQ(futex_syscall(w, FUTEX_WAIT, 0, (struct __kernel_timespec *)0xc0000000, nullptr, 0), -EFAULT);

	// A relative wait of 9300000000 s saturates: it does not expire.
	int res = 1;
	*w = 0;
	auto *t = futex_task("t", [&] {
		// In nanoseconds this is 9.3e18, above the signed 64-bit maximum of about 9.22e18. A
		// wrapped value would be negative and expire at once.
		ts->tv_sec = 9300000000LL;
		ts->tv_nsec = 0;
		res = (int)futex_syscall(w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, ts, nullptr, 0);
	});
	ktest_run_tasks();
	ktest_clock_advance_ns(1000000000ULL);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	// The clock has moved by a second and the task still sleeps, so it takes a wake to end the
	// wait with 0.
	EXPECT_EQ(futex_syscall(w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0), 1);
	finish_all({t});
	EXPECT_EQ(res, 0);
}

TEST_F(futex_test, futex_vectors_check_their_entries_and_wake_on_any)
{
	auto *v = (struct futex_waitv_entry *)uword(0x1000);
	u32 *w0 = uword(0x900), *w1 = uword(0x904);
	// Rewrites a whole entry, including the reserved field, so each case starts from a valid entry
	// whatever the previous one changed.
	auto set = [&](int i, u32 *addr, u32 val, u32 flags) {
		v[i].val = val;
		v[i].uaddr = (u64)(unsigned long)addr;
		v[i].flags = flags;
		v[i].__reserved = 0;
	};
	set(0, w0, 0, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE);
	set(1, w1, 0, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE);
	// A vector may hold 1 to 128 entries, so 129 and 0 are both refused.
	EXPECT_EQ(futex_waitv_syscall(v, 129, 0, nullptr, 0), -EINVAL);
	EXPECT_EQ(futex_waitv_syscall(v, 0, 0, nullptr, 0), -EINVAL);
	EXPECT_EQ(futex_waitv_syscall(nullptr, 1, 0, nullptr, 0), -EINVAL);
	EXPECT_EQ(futex_waitv_syscall(v, 2, 1, nullptr, 0), -EINVAL);
	EXPECT_EQ(futex_waitv_syscall(v, 2, 0, (struct __kernel_timespec *)uword(0x2000), 5), -EINVAL) << "clock";
	set(1, w1, 0, FUTEX2_PRIVATE);
	EXPECT_EQ(futex_waitv_syscall(v, 2, 0, nullptr, 0), -EINVAL) << "flags 0x80 alone";
	set(1, w1, 0, FUTEX2_SIZE_U32 | 0x4);
	EXPECT_EQ(futex_waitv_syscall(v, 2, 0, nullptr, 0), -EINVAL);
	set(1, w1, 0, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE);
	v[1].__reserved = 1;
	EXPECT_EQ(futex_waitv_syscall(v, 2, 0, nullptr, 0), -EINVAL);
	set(1, w1, 7, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE);
	EXPECT_EQ(futex_waitv_syscall(v, 2, 0, nullptr, 0), -EAGAIN) << "0x82 accepted; the second word differs";
	// The first entry had been queued before the second one's mismatch was found. A leftover would
	// be counted by this wake.
	EXPECT_EQ(wake_private(w0, 1), 0) << "the first entry was taken back";

	set(1, w1, 0, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE);
	int res = -1;
	auto *t = futex_task("t", [&] { res = (int)futex_waitv_syscall(v, 2, 0, nullptr, 0); });
	ktest_run_tasks();
	EXPECT_EQ(wake_private(w1, 1), 1);
	finish_all({t});
	// The result is the index of the entry that was woken, here the second one, not a count.
	EXPECT_EQ(res, 1);
	EXPECT_EQ(wake_private(w0, 1), 0) << "the other entry was taken back";

	// A past absolute time on the monotonic clock.
	auto *when = (struct __kernel_timespec *)uword(0x2000);
	// The time is absolute: 1 ns on the monotonic clock has already passed, so the wait ends as
	// soon as the timer runs.
	when->tv_sec = 0;
	when->tv_nsec = 1;
	auto *t2 = futex_task("t2", [&] { res = (int)futex_waitv_syscall(v, 2, 0, when, CLOCK_MONOTONIC); });
	ktest_run_tasks();
	while (!ktest_task_done(t2) && ktest_idle_wait())
		ktest_run_tasks();
	finish_all({t2});
	EXPECT_EQ(res, -ETIMEDOUT);
}

TEST_F(futex_test, robust_list_registration)
{
	auto *head = (struct robust_futex_head *)uword(0xa00);
	auto **head_out = (struct robust_futex_head **)uword(0xa40);
	auto *len_out = (size_t *)uword(0xa44);
	auto *t = futex_task("t", [&] {
		// The length must match the record exactly: three 32-bit fields make 12 bytes, and the
		// refused 16 leaves nothing registered.
		EXPECT_EQ(robust_list_set(head, 16), -EINVAL);
		EXPECT_EQ(current->robust_head, nullptr);
		EXPECT_EQ(robust_list_set(head, 12), 0);
		// Process id 0 stands for the caller.
		EXPECT_EQ(robust_list_get(0, head_out, len_out), 0);
		EXPECT_EQ(*head_out, head);
		EXPECT_EQ(*len_out, 12U);
		EXPECT_EQ(robust_list_get(0x3ffffff0, head_out, len_out), -ESRCH);
		EXPECT_EQ(robust_list_get(0, (struct robust_futex_head **)0xc0000000, len_out), -EFAULT);
		// Drops the registration, so that the task's exit has no list to walk.
		current->robust_head = nullptr;
	});
	finish_all({t});
}

TEST_F(futex_test, the_entries_read_their_arguments_from_the_registers)
{
	u32 *w1 = uword(0xb00), *w2 = uword(0xb04);
	auto *ts32 = (struct old_timespec32 *)uword(0xb40);
	ts32->tv_sec = 0;
	ts32->tv_nsec = 1000000000;
	*w1 = 3;
	// Builds a register frame with the six call arguments in general registers 3 to 8, where the
	// entries look for them.
	auto regs = [](unsigned long a, unsigned long b, unsigned long c, unsigned long d, unsigned long e,
		       unsigned long f) {
		struct pt_regs r = {};
		r.gpr[3] = a, r.gpr[4] = b, r.gpr[5] = c, r.gpr[6] = d, r.gpr[7] = e, r.gpr[8] = f;
		return r;
	};
	// The sixth argument is the value compared with the first word: 2 differs from its 3, while
	// the 3 passed next matches and moves nobody, giving 0.
	struct pt_regs r = regs((unsigned long)w1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, 0, (unsigned long)w2, 2);
	EXPECT_EQ(sys_futex_time64(&r), -EAGAIN) << "value 3 compared with word 1";
	r = regs((unsigned long)w1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, 0, (unsigned long)w2, 3);
	EXPECT_EQ(sys_futex_time64(&r), 0);
	// The expected value 3 matches the word, so the error comes from the time: 1000000000 ns is
	// one more than the field allows.
	r = regs((unsigned long)w1, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 3, (unsigned long)ts32, 0, 0);
	EXPECT_EQ(sys_futex(&r), -EINVAL) << "the 32-bit time record";
	r = regs(0x1000, 16, 0, 0, 0, 0);
	EXPECT_EQ(sys_set_robust_list(&r), -EINVAL);
	r = regs((unsigned long)uword(0xc00), 129, 0, 0, 0, 0);
	EXPECT_EQ(sys_futex_waitv(&r), -EINVAL);
	r = regs(0, (unsigned long)uword(0xc40), (unsigned long)uword(0xc44), 0, 0, 0);
	EXPECT_EQ(sys_get_robust_list(&r), 0);
	// The record's size is reported even though this test registers no list.
	EXPECT_EQ(*uword(0xc44), 12U);
}
