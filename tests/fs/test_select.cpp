// select and poll: sets and entries read and written in the user's byte
// order, closed descriptors, time-outs measured on the test clock, the
// wait tables' registrations, and the restart of an interrupted poll with
// its first end time.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/ksignal.h"
#include "support/klog.h"
#include <zelvo/poll.h>
#include <zelvo/eventfd.h>
#include <zelvo/syscalls.h>
#include <zelvo/restart_block.h>
#include <zelvo/timekeeping.h>
#include <zelvo/hrtimer.h>
#include <zelvo/byteorder.h>
#include <arch/ptrace.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"

namespace {

// Keeps select sets, time-outs and poll entries at fixed offsets in user memory as big-endian
// words, and runs calls that sleep inside a task of their own so that the test clock can move.
struct select_test : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		ktest_tick(6);
	}
	void TearDown() override
	{
		ktest_signal_at::clear();
		files_test::TearDown();
	}

	// The converted value is stored back into the parameter so that its bytes can be taken from
	// memory: 0x100 is written as 00 00 01 00.
	static void put_be32(unsigned long off, u32 v) { put_user_bytes(off, std::string((const char *)&(v = (u32)cpu_to_be32(v)), 4)); }
	static u32 get_be32(unsigned long off)
	{
		std::string s = get_user_bytes(off, 4);
		u32 v;
		memcpy(&v, s.data(), 4);
		return be32_to_cpu((__be32)v);
	}
	// A pollfd record at off.
	static void put_pollfd(unsigned long off, int fd, u16 events, u16 revents = 0xeeee)
	{
		put_be32(off, (u32)fd);
		// Big-endian order puts events in the upper half of the second word and revents in the
		// lower: events 1 with the default revents gives 0x0001eeee. The default is not zero, so a
		// test can see revents being cleared.
		put_be32(off + 4, ((u32)events << 16) | revents);
	}
	static u16 revents(unsigned long off) { return (u16)get_be32(off + 4); }

	// Runs body as a task with the fixture's descriptor table while the
	// processor idles to each next timer interrupt; the clock time it took.
	s64 run_sleeping(std::function<void()> body)
	{
		struct files_struct *files = current->files;
		// Stays -1 if body never finishes, which fails the callers' checks on the time taken.
		s64 took = -1;
		struct task_struct *t = ktest_task_create("poller", [&] {
			struct files_struct *own = current->files;
			// The descriptors were opened in the fixture's table, so the task borrows it. Its own
			// table is put back before it ends, so the fixture's is not given up with the task.
			current->files = files;
			ktime_t t0 = ktime_get();
			body();
			took = ktime_get() - t0;
			current->files = own;
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return took;
	}
	int eventfd(unsigned int count = 0, int flags = EFD_NONBLOCK) { return eventfd_create(count, flags); }
	// Adds v to the counter through the file's own write operation. The value passes through
	// offset 0xf000, clear of the records the tests keep at lower offsets.
	static void write_efd(int fd, u64 v)
	{
		struct file *f = fget((unsigned int)fd);
		__be64 raw = cpu_to_be64(v);
		put_user_bytes(0xf000, std::string((const char *)&raw, 8));
		EXPECT_EQ(f->f_op->write(f, user(0xf000), 8, nullptr), 8);
		fput(f);
	}
};

} // namespace

TEST_F(select_test, zero_descriptors_with_a_zero_time_out_return_at_once)
{
	put_be32(0x100, 0);
	put_be32(0x104, 0);
	s64 took = run_sleeping([&] { EXPECT_EQ(ksys_select(0, nullptr, nullptr, nullptr, user(0x100)), 0); });
	// Exactly zero: the clock did not move, so the call did not sleep.
	EXPECT_EQ(took, 0);
}

TEST_F(select_test, sets_report_ready_descriptors_in_the_users_word_order)
{
	int efd = eventfd();
	int plain = open_fd(make("f"), O_RDWR);
	// Each set is a single 32-bit word here, so both descriptors have to fit into it.
	ASSERT_LT(std::max(efd, plain), 32);
	// Read set: the eventfd (empty) and the regular file; write set: the eventfd.
	put_be32(0x10, (1U << efd) | (1U << plain));
	put_be32(0x20, 1U << efd);
	put_be32(0x30, 0);
	// Counts bits over all sets, not descriptors: plain in the read set and the eventfd in the
	// write set make 2. Without a time-out the call would sleep if nothing were ready.
	EXPECT_EQ(ksys_select(std::max(efd, plain) + 1, user(0x10), user(0x20), user(0x30), nullptr), 2);
	EXPECT_EQ(get_be32(0x10), 1U << plain) << "a file without poll is always readable";
	EXPECT_EQ(get_be32(0x20), 1U << efd);
	EXPECT_EQ(get_be32(0x30), 0U);

	write_efd(efd, 1);
	// The call before replaced the set with its result, so the bit has to be set again.
	put_be32(0x10, 1U << efd);
	EXPECT_EQ(ksys_select(efd + 1, user(0x10), nullptr, nullptr, nullptr), 1);
	EXPECT_EQ(get_be32(0x10), 1U << efd);
}

TEST_F(select_test, a_closed_descriptor_in_any_set_is_a_bad_descriptor)
{
	int efd = eventfd();
	for (int set = 0; set < 3; set++) {
		SCOPED_TRACE(set);
		// Bit 9 is closed and goes into one set at a time, next to an open descriptor. With n = 10
		// it is the last bit looked at.
		for (int i = 0; i < 3; i++)
			put_be32(0x10 + 0x10 * (unsigned long)i, i == set ? (1U << 9) | (1U << efd) : 0);
		EXPECT_EQ(ksys_select(10, user(0x10), user(0x20), user(0x30), nullptr), -EBADF);
	}
	// Bits at or past n are not looked at.
	ASSERT_LT(efd, 9);
	put_be32(0x10, (1U << 9) | (1U << efd));
	// The eventfd is empty, so a zero time-out is needed for the call to return at all.
	put_be32(0x100, 0);
	put_be32(0x104, 0);
	EXPECT_EQ(ksys_select(efd + 1, user(0x10), nullptr, nullptr, user(0x100)), 0);
}

TEST_F(select_test, time_outs_are_checked_and_waited_on_the_clock)
{
	// Microseconds may exceed a second or be negative, and the sum is what counts: 1 s + 2500000
	// us waits 3.5 s, and 2 s - 1000000 us waits 1 s. A sum below zero is refused.
	struct {
		s32 sec, usec;
		long result;
		s64 wait_ns;
	} cases[] = {
		{1, 2500000, 0, 3500000000LL},
		{0, -1, -EINVAL, 0},
		{2, -1000000, 0, 1000000000LL},
		{-1, 0, -EINVAL, 0},
	};
	int efd = eventfd();
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sec << "s " << c.usec << "us");
		put_be32(0x100, (u32)c.sec);
		put_be32(0x104, (u32)c.usec);
		// Nobody writes to the eventfd, so the time-out alone ends the wait. The set is filled
		// again as a finished call clears it.
		put_be32(0x10, 1U << efd);
		// No case expects 99, so a call that never returned is noticed.
		long r = 99;
		s64 took = run_sleeping([&] { r = ksys_select(efd + 1, user(0x10), nullptr, nullptr, user(0x100)); });
		EXPECT_EQ(r, c.result);
		EXPECT_GE(took, c.wait_ns);
		// The default slack is 50 us; the tick adds at most one period.
		EXPECT_LT(took, c.wait_ns + 20000000LL);
		// Only a wait that ran out is held to this; a refused time-out is not looked at again.
		if (!c.result)
			EXPECT_EQ(get_be32(0x100) | get_be32(0x104), 0U) << "no time left written back";
	}
}

TEST_F(select_test, a_write_wakes_a_sleeping_select_and_the_time_left_is_written_back)
{
	int efd = eventfd();
	put_be32(0x100, 10);
	put_be32(0x104, 0);
	put_be32(0x10, 1U << efd);
	struct hrtimer writer;
	hrtimer_init(&writer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	// Static because the timer's function is a plain function pointer, so its lambda cannot
	// capture anything.
	static struct eventfd_ctx *ctx;
	ctx = eventfd_ctx_fdget(efd);
	writer.function = [](struct hrtimer *) {
		eventfd_signal(ctx, 1);
		return HRTIMER_NORESTART;
	};
	long r = 0;
	s64 took = run_sleeping([&] {
		// Started inside the task, so that the 2 s run from about the same moment as the measured
		// time.
		hrtimer_start(&writer, 2 * NSEC_PER_SEC, HRTIMER_MODE_REL_HARD);
		r = ksys_select(efd + 1, user(0x10), nullptr, nullptr, user(0x100));
	});
	EXPECT_EQ(r, 1);
	EXPECT_GE(took, 2 * (s64)NSEC_PER_SEC);
	EXPECT_LT(took, 2 * (s64)NSEC_PER_SEC + 20000000LL);
	// Both words joined into microseconds: 10 s less the 2 s slept is 8 * 1000000 + 0.
	EXPECT_EQ(get_be32(0x100) * 1000000ULL + get_be32(0x104), 8000000ULL) << "8 s were left";
	eventfd_ctx_put(ctx);
}

TEST_F(select_test, poll_entries_get_their_revents_and_nothing_else)
{
	int efd = eventfd();
	int closed = 30;
	put_pollfd(0x0, -1, 0xffff);
	put_pollfd(0x8, efd, POLLIN | POLLOUT);
	put_pollfd(0x10, closed, POLLIN);
	put_pollfd(0x18, -5, POLLIN);
	// Entries with revents set are counted: the eventfd and the closed descriptor. Negative
	// descriptors are passed over whatever their events ask for, but their revents are still
	// cleared from 0xeeee to 0.
	EXPECT_EQ(ksys_poll(user(0), 4, 0), 2);
	EXPECT_EQ(revents(0x0), 0);
	EXPECT_EQ(revents(0x8), POLLOUT) << "an empty counter is only writable";
	EXPECT_EQ(revents(0x10), 0x20) << "not open: EPOLLNVAL, counted";
	EXPECT_EQ(revents(0x18), 0);
	EXPECT_EQ(get_be32(0x8), (u32)efd);
	EXPECT_EQ(get_be32(0xc) >> 16, (u32)(POLLIN | POLLOUT)) << "events are left as they were";

	// Only fd -1 entries: nothing counted, revents cleared.
	put_pollfd(0x0, -1, POLLIN);
	put_pollfd(0x8, -1, POLLIN);
	EXPECT_EQ(ksys_poll(user(0), 2, 0), 0);
	EXPECT_EQ(revents(0x0), 0);
	EXPECT_EQ(revents(0x8), 0);
}

TEST_F(select_test, poll_counts_against_the_open_files_limit_and_copies_in_blocks)
{
	// With the limit at 1024, an array of 1025 entries is one too many.
	set_nofile(1024);
	EXPECT_EQ(ksys_poll(user(0), 1025, 0), -EINVAL);
	// 1000 entries reach into the third block: the last one must be seen.
	int efd = eventfd(1);
	for (unsigned long i = 0; i < 1000; i++)
		put_pollfd(i * 8, i == 999 || i == 31 || i == 542 ? efd : -1, POLLIN);
	EXPECT_EQ(ksys_poll(user(0), 1000, 0), 3);
	// The neighbours 30, 541 and 998 must stay 0, so a result written back one entry off would
	// show.
	for (unsigned long i : {30UL, 31UL, 541UL, 542UL, 998UL, 999UL})
		EXPECT_EQ(revents(i * 8), i == 999 || i == 31 || i == 542 ? POLLIN : 0) << i;
	// The array must lie wholly in user memory.
	EXPECT_EQ(ksys_poll((void __user *)(TASK_SIZE - 8), 2, 0), -EFAULT);
}

TEST_F(select_test, the_first_scan_registers_past_the_inline_entries_and_release_takes_all)
{
	// 40 eventfds polled while empty: 18 inline entries, then a page.
	std::vector<int> fds;
	for (int i = 0; i < 40; i++)
		fds.push_back(eventfd());
	// Used directly, the way a first scan uses it: every vfs_poll below with table.pt hooks one
	// entry into that eventfd's queue.
	struct poll_wait_table table;
	poll_initwait(&table);
	for (int fd : fds) {
		struct file *f = fget((unsigned int)fd);
		// The events wanted have to be in place before the poll, since the entry made there later
		// filters wake-ups by them.
		table.pt.key = POLLIN;
		EXPECT_EQ(vfs_poll(f, &table.pt) & POLLIN, 0U);
		EXPECT_EQ(atomic_long_read(&f->f_count), 3) << "the descriptor, this lookup and the entry";
		fput(f);
	}
	// The inline entries are used up, so the other 22 of the 40 lie in the page.
	EXPECT_EQ(table.inline_index, POLL_INLINE_ENTRIES);
	EXPECT_EQ(table.error, 0);

	// A wake-up whose key the entry does not want leaves the table alone.
	struct eventfd_ctx *ctx = eventfd_ctx_fdget(fds[25]);
	// fds[25] is the 26th registration, so this wake-up goes to an entry beyond the 18 inline
	// ones.
	wake_up_poll(&ctx->wqh, EPOLLOUT);
	EXPECT_EQ(table.triggered, 0);
	eventfd_signal(ctx, 1);
	EXPECT_EQ(table.triggered, 1);
	poll_freewait(&table);
	EXPECT_FALSE(waitqueue_active(&ctx->wqh));
	eventfd_ctx_put(ctx);
	for (int fd : fds) {
		struct file *f = fget((unsigned int)fd);
		// One less than while registered: the descriptor and this lookup remain, and the entry's
		// reference is gone.
		EXPECT_EQ(atomic_long_read(&f->f_count), 2);
		fput(f);
	}
}

TEST_F(select_test, a_queue_that_goes_away_unhooks_its_entries_once)
{
	struct wait_queue_head head;
	init_waitqueue_head(&head);
	int plain = open_fd(make("f"), O_RDWR);
	struct file *f = fget((unsigned int)plain);
	struct poll_wait_table table;
	poll_initwait(&table);
	// Registers on a queue owned by the test, not by a file. The plain file is there to be the one
	// the entry holds on to.
	poll_wait(f, &head, &table.pt);
	EXPECT_TRUE(waitqueue_active(&head));
	// Wakes the entries and takes them off the queue in one go, so the table is triggered while
	// the queue is already empty.
	wait_queue_wake_freeing(&head);
	EXPECT_FALSE(waitqueue_active(&head));
	EXPECT_EQ(table.triggered, 1);
	// Release skips the head, which may be gone by now.
	memset(&head, 0x6b, sizeof(head));
	// The head is now filled with 0x6b, so a release that still followed its list pointers would
	// run into garbage.
	poll_freewait(&table);
	fput(f);
}

TEST_F(select_test, an_interrupted_poll_restarts_with_its_first_end_time)
{
	int efd = eventfd();
	put_pollfd(0, efd, POLLIN);
	long first = 0, again = 0;
	struct restart_block saved = {};
	ktest_signal_at sig;
	s64 took = run_sleeping([&] {
		// The signal comes 1 s into a wait of 5 s.
		sig.arm(NSEC_PER_SEC);
		first = ksys_poll(user(0), 1, 5000);
		// Copied here because the checks run after the task has ended.
		saved = current->restart_block;
		// Cleared so that the sleep and the restarted poll are not interrupted again.
		ktest_signal_at::clear();
		// Two more seconds pass before the restart runs.
		ktime_t until = ktime_get() + 2 * NSEC_PER_SEC;
		ktime_t *to = &until;
		// The state has to be set before the call, or the task would return without sleeping.
		__set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout_range(to, 0, HRTIMER_MODE_ABS);
		// Runs the saved restart function directly. By now 1 + 2 = 3 s have passed, so it waits
		// for the remaining 2 s and times out with 0; a fresh time-out of 5 s would have ended at
		// 8 s.
		again = current->restart_block.fn(&current->restart_block);
	});
	EXPECT_EQ(first, -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(saved.poll.nfds, 1U);
	EXPECT_EQ(saved.poll.has_timeout, 1);
	EXPECT_EQ(again, 0);
	EXPECT_GE(took, 5 * (s64)NSEC_PER_SEC);
	EXPECT_LT(took, 5 * (s64)NSEC_PER_SEC + 20000000LL) << "the restart kept the first end time";
}

TEST_F(select_test, ppoll_puts_the_mask_back_unless_interrupted)
{
	int efd = eventfd(1);
	put_pollfd(0, efd, POLLIN);
	// A one-word mask blocking SIGUSR1 (10), in the user's order.
	put_be32(0x200, 1U << 9);
	// The 8-byte mask is two 32-bit words, low signals first. Signal n is bit n - 1, so signal 10
	// is bit 9 of the first word.
	put_be32(0x204, 0);
	u64 before = signal_blocked_word(current);
	// The null third argument means no time-out. The eventfd starts at 1, so the poll finds it
	// ready and does not sleep.
	EXPECT_EQ(ksyscall(sys_ppoll, HOST_USER_START, 1, 0, HOST_USER_START + 0x200, 8), 1);
	EXPECT_EQ(signal_blocked_word(current), before);
	// The old mask is already back, so nothing is left to be restored on the way out.
	EXPECT_FALSE(current->restore_blocked);
	// A mask size of 4 is refused; the same call with 8 was accepted above.
	EXPECT_EQ(ksyscall(sys_ppoll, HOST_USER_START, 1, 0, HOST_USER_START + 0x200, 4), -EINVAL);
}
