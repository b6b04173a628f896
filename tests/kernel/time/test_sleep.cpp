// Timed sleeps of real tasks: each test's sleeper is a task of the
// scheduler; the boot task, the idle task, lets time pass by waiting for
// the next interrupt of the tick device while nothing else can run.
#include <algorithm>

#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/ksignal.h"
#include <zelvo/timer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/restart_block.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

namespace {

class sleeps : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		// The first tick switches to high resolution; a few more take the
		// tick past its hand-over.
		ktest_tick(6);
	}
	void SetUp() override { host_user_reset(); }

	// Runs body as a task; while it sleeps the processor idles until its
	// next interrupt.
	static void run_sleeping(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("sleeper", std::move(body));
		// Running the task to its end here lets a body capture the caller's locals by reference. A
		// failed assertion leaves only this helper, so the caller still goes on to its own checks.
		ASSERT_TRUE(ktest_run_until_done(t)) << "asleep with nothing to wake it";
		ktest_task_put(t);
	}
};

} // namespace

TEST_F(sleeps, msleep_sleeps_whole_ticks_plus_one_and_never_less)
{
	struct {
		unsigned int ms;
		unsigned long jiffies;
	} cases[] = {
		// The converted ticks, one for the tick under way, one for the
		// bucket above the expiry.
		{0, 2},
		{10, 3},
		{100, 12},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.ms);
		unsigned long j0 = 0, j1 = 0;
		ktime_t t0 = 0, t1 = 0;
		run_sleeping([&] {
			// Both clocks are read inside the task, so the time before it first runs does not
			// count.
			j0 = jiffies;
			t0 = ktime_get();
			msleep(c.ms);
			j1 = jiffies;
			t1 = ktime_get();
		});
		EXPECT_EQ(j1 - j0, c.jiffies);
		// With ticks of 10 ms, msleep(10) converts to 1 tick and takes 3 jiffies: the measured
		// time must exceed 10 ms by at least 1 ns and stay within 30 ms.
		EXPECT_GE(t1 - t0, (ktime_t)c.ms * NSEC_PER_MSEC + 1);
		EXPECT_LE(t1 - t0, (ktime_t)c.jiffies * (ktime_t)TICK_NSEC);
	}
}

TEST_F(sleeps, schedule_timeout_wakes_early_or_refuses_a_negative_time)
{
	KlogCapture log;
	// The starting values differ from the expected results, so a body that never ran cannot pass.
	long neg = 99, early = 0, forever = 0;
	unsigned int state = ~0u;
	run_sleeping([&] {
		set_current_state(TASK_INTERRUPTIBLE);
		neg = schedule_timeout(-1);
		state = current->state;
	});
	EXPECT_EQ(neg, 0);
	EXPECT_EQ(state, (unsigned)TASK_RUNNING);
	auto lines = log.lines();
	auto it = std::find_if(lines.begin(), lines.end(),
			       [](const klog_line &l) { return l.text == "schedule_timeout: wrong timeout value ffffffff"; });
	ASSERT_NE(it, lines.end()) << log.joined();
	EXPECT_EQ(it->level, 3);

	// Woken after 3 of 100 ticks: the rest is returned.
	struct task_struct *t = ktest_task_create("sleeper", [&] { early = schedule_timeout_interruptible(100); });
	// The first run takes the sleeper up to its sleep, so the timer is armed before the ticks are
	// counted. The wake-up only makes it runnable; the second run lets it return 100 - 3 = 97.
	ktest_run_tasks();
	ktest_tick(3);
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_EQ(early, 97);
	ktest_task_put(t);

	// The longest timeout arms no timer at all.
	t = ktest_task_create("sleeper", [&] { forever = schedule_timeout_idle(MAX_SCHEDULE_TIMEOUT); });
	ktest_run_tasks();
	ktest_tick(5);
	EXPECT_EQ(t->state, (unsigned)TASK_IDLE) << "asleep until woken";
	wake_up_process(t);
	ktest_run_tasks();
	// The five ticks are not subtracted: the longest timeout comes back unchanged.
	EXPECT_EQ(forever, MAX_SCHEDULE_TIMEOUT);
	ktest_task_put(t);
}

TEST_F(sleeps, msleep_interruptible_returns_what_a_signal_left)
{
	unsigned long at_once = 0, cut = 0;
	run_sleeping([&] {
		// The signal is pending before the sleep starts, so the whole timeout is left over: 25 ms
		// becomes 3 + 1 ticks, and 4 ticks convert back to 40 ms, more than was asked for.
		ktest_signal_at::raise_now();
		at_once = msleep_interruptible(25);
		ktest_signal_at::clear();
	});
	EXPECT_EQ(at_once, 40u) << "3 ticks rounded up, plus one";

	run_sleeping([&] {
		ktest_signal_at s;
		s.arm(30 * NSEC_PER_MSEC);
		cut = msleep_interruptible(100);
		// The timer lives inside s on this task's stack, so it must be off the queue before s goes
		// out of scope.
		hrtimer_cancel(&s.timer);
		ktest_signal_at::clear();
	});
	// 100 ms is 10 + 1 ticks, or 110 ms. The signal after 30 ms leaves about 80, and the bounds
	// allow one tick either way.
	EXPECT_GE(cut, 70u);
	EXPECT_LE(cut, 90u);
}

TEST_F(sleeps, nanosecond_sleeps)
{
	int zero = 99, none = 99, plain = 99;
	ktime_t start = 0, woke = 0, range_woke = 0;
	unsigned int state = ~0u;
	run_sleeping([&] {
		ktime_t z = 0;
		set_current_state(TASK_INTERRUPTIBLE);
		zero = schedule_hrtimeout_range(&z, 1000, HRTIMER_MODE_REL);
		state = current->state;

		start = ktime_get();
		ktime_t rel = 5 * NSEC_PER_MSEC;
		set_current_state(TASK_UNINTERRUPTIBLE);
		plain = schedule_hrtimeout(&rel, HRTIMER_MODE_REL);
		woke = ktime_get();

		usleep_range(1000, 2000);
		range_woke = ktime_get();
	});
	EXPECT_EQ(zero, 0) << "a zero expiry does not sleep";
	EXPECT_EQ(state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(plain, 0);
	// An exact comparison works because time passes only while the processor idles: the task's own
	// instructions add nothing between the two readings.
	EXPECT_EQ(woke - start, 5 * NSEC_PER_MSEC) << "to the nanosecond";
	EXPECT_GE(range_woke - woke, 1 * NSEC_PER_MSEC);
	EXPECT_LE(range_woke - woke, 2 * NSEC_PER_MSEC);

	// No expiry: until woken, and that counts as early.
	struct task_struct *t = ktest_task_create("sleeper", [&] {
		set_current_state(TASK_INTERRUPTIBLE);
		none = schedule_hrtimeout(nullptr, HRTIMER_MODE_ABS);
	});
	// The task must be asleep before it is woken. A wake-up ahead of its set_current_state() would
	// be lost, and no timer would end the sleep.
	ktest_run_tasks();
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_EQ(none, -EINTR);
	ktest_task_put(t);
}

namespace {

// The handlers take their arguments from the saved registers: r3 holds the request and r4 the
// remainder, where 0 is a null pointer.
struct pt_regs nanosleep_regs(unsigned long req, unsigned long rem)
{
	struct pt_regs r = {};
	r.gpr[3] = req;
	r.gpr[4] = rem;
	return r;
}

unsigned long u(unsigned long off) { return HOST_USER_START + off; }

void put_request(unsigned long off, s32 sec, s32 nsec)
{
	// This stores directly through the user address, so the page must still be present when it is
	// called.
	struct old_timespec32 *ts = (struct old_timespec32 *)u(off);
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}

} // namespace

TEST_F(sleeps, nanosleep_checks_its_request)
{
	struct {
		s32 sec, nsec;
		bool fault;
		long result;
	} cases[] = {
		{0, 1000000000, false, -EINVAL},
		{-1, 0, false, -EINVAL},
		{0, -1, false, -EINVAL},
		{0, 1, true, -EFAULT},
	};
	for (auto &c : cases) {
		long r = 99;
		host_user_reset();
		put_request(0, c.sec, c.nsec);
		// The page goes absent only after the request has been written to it. The request itself
		// is valid, so nothing but the fault can refuse it; the reset in the next round makes the
		// page usable again.
		if (c.fault)
			host_user_set_pages(u(0), 4096, HOST_USER_ABSENT);
		run_sleeping([&] {
			struct pt_regs regs = nanosleep_regs(u(0), 0);
			r = sys_nanosleep(&regs);
		});
		EXPECT_EQ(r, c.result) << c.sec << " " << c.nsec;
	}
}

TEST_F(sleeps, an_interrupted_nanosleep_restarts_towards_its_first_expiry)
{
	u64 slack = init_task.timer_slack;
	for (bool with_remainder : {false, true}) {
		SCOPED_TRACE(with_remainder);
		host_user_reset();
		put_request(0, 0, 100000000);
		// The marker in the remainder record shows whether the call wrote there: it has to survive
		// when no remainder pointer is passed.
		put_request(64, -7, -7);
		long first = 99, restarted = 99;
		ktime_t start = 0, end = 0;
		u64 expiry = 0;
		bool restart_fn = false;
		run_sleeping([&] {
			ktest_signal_at s;
			s.arm(30 * NSEC_PER_MSEC);
			start = ktime_get();
			struct pt_regs regs = nanosleep_regs(u(0), with_remainder ? u(64) : 0);
			first = sys_nanosleep(&regs);
			hrtimer_cancel(&s.timer);
			// The restart block belongs to the sleeping task, so it is read through current inside
			// the body, before the restart can use it.
			restart_fn = current->restart_block.fn == nanosleep_restart;
			expiry = current->restart_block.nanosleep.expires;
			// The handler ran and returned; the call is restarted later.
			ktest_signal_at::clear();
			// The signal came at 30 ms and this sleep takes at most 4 ticks, so the restart begins
			// by about 70 ms and still has time to wait. Sleeping the remaining 70 ms afresh would
			// end past 120 ms instead of at the first expiry.
			msleep(20);
			restarted = current->restart_block.fn(&current->restart_block);
			end = ktime_get();
		});
		EXPECT_EQ(first, -ERESTART_RESTARTBLOCK);
		EXPECT_TRUE(restart_fn);
		EXPECT_EQ(expiry, (u64)(start + 100 * NSEC_PER_MSEC) + slack) << "the absolute hard expiry";
		struct old_timespec32 *rem = (struct old_timespec32 *)u(64);
		if (with_remainder) {
			EXPECT_EQ(rem->tv_sec, 0);
			// 100 ms less the 30 ms slept leaves 70 ms, and the slack is included because the
			// remainder is measured to the hard expiry.
			EXPECT_EQ(rem->tv_nsec, (s32)(70 * NSEC_PER_MSEC + slack));
		} else {
			EXPECT_EQ(rem->tv_sec, -7) << "nothing copied";
		}
		EXPECT_EQ(restarted, 0);
		EXPECT_EQ(end, (ktime_t)expiry) << "not later than the first call's expiry";
	}

	// An absolute sleep restarts as it was called.
	long abs_result = 99;
	run_sleeping([&] {
		ktest_signal_at s;
		s.arm(NSEC_PER_MSEC);
		// This direct call has no user record to receive a remainder, so the type says so
		// beforehand. No restart block is needed to resume it: an absolute expiry means the same
		// moment when the call is repeated with the same arguments.
		current->restart_block.nanosleep.type = TT_NONE;
		abs_result = nanosleep_hrtimer(ktime_get() + 10 * NSEC_PER_MSEC, HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
		hrtimer_cancel(&s.timer);
		ktest_signal_at::clear();
	});
	EXPECT_EQ(abs_result, -ERESTARTNOHAND);
}
