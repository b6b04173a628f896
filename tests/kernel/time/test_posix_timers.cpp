// POSIX clocks by id and process timers on real processes: the clock
// table's refusals, timer ids, setting and reading, expiry and delivery with
// overrun counts, and timers that outlive wall-clock changes. The first tick
// switched the system to high resolution, so timers fire at their expiry.
#include "../cred_env.h"
#include "support/ktask.h"
#include "support/ktimers.h"
#include "../signal_env.h"
#include <zelvo/posix-timers.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timex.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>

namespace {

// Exercises the clock calls and process timers while the test itself moves the clock forward.
// Bodies run inside run_process, create timers with make_timer, advance time with
// ktest_clock_advance_ns, and compare what a caller reads with the timer's record and the signal
// queue. Signals under test are mostly blocked, so they wait until dequeue() takes them; that
// delivery is also what rearms a periodic timer and publishes its overrun count. record() and
// dequeue() act on current, so they have to be called from the process that owns the timer.
constexpr s64 MS = 1000000;

class posix_timers : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		static bool cache_made;
		if (!cache_made) {
			cache_made = true;
			posix_timers_cache_init();
		}
		ktest_tick(2);
	}
	void SetUp() override { host_user_reset(); }
	// Timers are freed after a grace period; ending it here keeps one test's leftovers out of the
	// next test's count of live objects.
	void TearDown() override { rcu_test_end_grace_period(); }
};

struct user_sigevent sev(int notify, int signo, s32 value = 0, int tid = 0)
{
	struct user_sigevent ev = {};
	ev.notify = notify;
	ev.signo = signo;
	ev.value = value;
	ev.tid = tid;
	return ev;
}

// A timer of the current process; its id is written at user offset 0.
int make_timer(clockid_t clock, const struct user_sigevent *ev)
{
	int err = posix_timer_create(clock, ev, uptr<int>(0));
	EXPECT_EQ(err, 0);
	// After a failed create the word at offset 0 is no id, so -1 is returned, which no timer has.
	return err ? -1 : *uptr<int>(0);
}

// The record behind an id, for what only the record shows (its expiry, its raw count).
struct posix_timer *record(int id)
{
	unsigned long flags;
	struct posix_timer *t = posix_timer_lock(id, &flags);
	if (t)
		posix_timer_unlock(t, flags);
	// The lock is already dropped, so the pointer holds only until the timer is deleted; an id
	// with no timer gives null.
	return t;
}

int dequeue(int sig, struct siginfo_core *info)
{
	kernel_sigset_t mask;
	// Masks all signals but sig, so nothing else pending is taken by mistake, while a sig blocked
	// by current still comes out.
	sigset_fill(&mask);
	sigset_del(&mask, sig);
	enum pid_type type;
	spin_lock_irq(&current->sighand->siglock);
	int got = dequeue_signal(current, &mask, info, &type);
	spin_unlock_irq(&current->sighand->siglock);
	return got;
}

} // namespace

TEST_F(posix_timers, the_clock_table_answers_by_id)
{
	// The 1 ns resolutions in the table hold only in high resolution mode.
	ASSERT_TRUE(hrtimer_hres_active());
	struct {
		clockid_t id;
		int getres;
		long res_ns;
		int settime_ret;
		int nanosleep_ret; // 0: the clock sleeps (not tried here)
	} cases[] = {
		{CLOCK_REALTIME, 0, 1, 0, 0},
		{CLOCK_MONOTONIC, 0, 1, -EINVAL, 0},
		{CLOCK_MONOTONIC_UNADJUSTED, 0, 1, -EINVAL, -EOPNOTSUPP},
		{CLOCK_REALTIME_TICK, 0, 10 * MS, -EINVAL, -EOPNOTSUPP},
		{CLOCK_MONOTONIC_TICK, 0, 10 * MS, -EINVAL, -EOPNOTSUPP},
		{CLOCK_SINCE_BOOT, 0, 1, -EINVAL, 0},
		{CLOCK_ATOMIC_TIME, 0, 1, -EINVAL, 0},
		{10, -EINVAL, 0, -EINVAL, -EINVAL},
		{12, -EINVAL, 0, -EINVAL, -EINVAL},
		{0x7fffffff, -EINVAL, 0, -EINVAL, -EINVAL},
	};
	run_process("clocks", [&] {
		for (auto &c : cases) {
			struct timespec64 ts = {-1, -1};
			EXPECT_EQ(posix_clock_getres(c.id, &ts), c.getres) << c.id;
			if (!c.getres)
				EXPECT_EQ(ts.tv_nsec, c.res_ns) << c.id;
			if (c.settime_ret) // setting the real-time clock is tried below
				EXPECT_EQ(posix_clock_settime(c.id, &ts), c.settime_ret) << c.id;
			struct timespec64 zero = {0, 0};
			if (c.nanosleep_ret)
				EXPECT_EQ(posix_clock_nanosleep(c.id, 0, &zero, nullptr, TT_NONE), c.nanosleep_ret) << c.id;
		}
		// One past the largest valid nanosecond count, 999999999.
		struct timespec64 bad = {0, 1000000000};
		EXPECT_EQ(posix_clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr, TT_NONE), -EINVAL);
		struct __kernel_timex tx = {};
		EXPECT_EQ(posix_clock_adjtime(CLOCK_MONOTONIC, &tx), -EOPNOTSUPP);

		// Through the calls: a null resolution pointer is skipped, a bad one faults.
		EXPECT_EQ(ucall(sys_clock_getres, CLOCK_MONOTONIC, 0), 0);
		// 0xfffff000 serves in these tests as a user address that cannot be accessed.
		EXPECT_EQ(ucall(sys_clock_gettime, CLOCK_MONOTONIC, 0xfffff000), -EFAULT);
		EXPECT_EQ(ucall(sys_clock_settime, CLOCK_MONOTONIC, 0xfffff000), -EINVAL) << "no set slot before the copy";
		EXPECT_EQ(ucall(sys_clock_nanosleep, CLOCK_REALTIME_TICK, 0, 0xfffff000, 0), -EOPNOTSUPP);
		ASSERT_EQ(ucall(sys_clock_gettime32, CLOCK_MONOTONIC, uaddr(16)), 0);
		struct timespec64 mono;
		ktime_get_ts64(&mono);
		EXPECT_EQ(*uptr<s32>(16), (s32)mono.tv_sec) << "the 8-byte layout";
	});
}

TEST_F(posix_timers, creation_refuses_bad_clocks_and_events_and_loses_nothing)
{
	run_process("create", [] {
		unsigned long live = ktest_slab_live_objects();
		// 3 is no single notification kind, 65 lies one past the highest signal number, and 99999
		// names no thread of this process.
		struct user_sigevent bad_notify = sev(3, SIGUSR1), bad_sig = sev(SIGEV_SIGNAL, 65),
				     zero_sig = sev(SIGEV_THREAD, 0), foreign_tid = sev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, 0, 99999),
				     none_any = sev(SIGEV_NONE, 0);
		EXPECT_EQ(posix_timer_create(10, nullptr, uptr<int>(0)), -EINVAL);
		EXPECT_EQ(posix_timer_create(12, nullptr, uptr<int>(0)), -EINVAL);
		EXPECT_EQ(posix_timer_create(CLOCK_MONOTONIC_UNADJUSTED, nullptr, uptr<int>(0)), -EOPNOTSUPP);
		EXPECT_EQ(posix_timer_create(CLOCK_MONOTONIC, &bad_notify, uptr<int>(0)), -EINVAL);
		EXPECT_EQ(posix_timer_create(CLOCK_MONOTONIC, &bad_sig, uptr<int>(0)), -EINVAL);
		EXPECT_EQ(posix_timer_create(CLOCK_MONOTONIC, &zero_sig, uptr<int>(0)), -EINVAL);
		EXPECT_EQ(posix_timer_create(CLOCK_MONOTONIC, &foreign_tid, uptr<int>(0)), -EINVAL);
		// Only the address for the id is bad, so what was allocated for the timer has to be given
		// back.
		EXPECT_EQ(posix_timer_create(CLOCK_MONOTONIC, nullptr, (int *)0xfffff000), -EFAULT);
		EXPECT_EQ(ucall(sys_timer_create, CLOCK_MONOTONIC, 0xfffff000, uaddr(0)), -EFAULT) << "the sigevent copy";
		// Freed objects leave the count only after the grace period, so it has to end before the
		// comparison.
		rcu_test_end_grace_period();
		EXPECT_EQ(ktest_slab_live_objects(), live) << "failed creations free what they took";
		EXPECT_TRUE(list_empty(&current->signal->posix_timers));

		// Ids count up per process; SIGEV_NONE takes any signal number.
		int a = make_timer(CLOCK_MONOTONIC, nullptr);
		int b = make_timer(CLOCK_MONOTONIC, &none_any);
		EXPECT_EQ(b, a + 1);
		struct posix_timer *t = record(a);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->sigq->info.si_signo, SIGALRM) << "no sigevent: SIGALRM";
		EXPECT_EQ(t->sigq->info.si_code, SI_TIMER);
		EXPECT_EQ(t->sigq->info.timer.value, a) << "no sigevent: the value is the id";
		EXPECT_EQ(list_first_entry(&current->signal->posix_timers, struct posix_timer, list)->id, b) << "newest first";
		EXPECT_EQ(posix_timer_delete(a), 0);
		EXPECT_EQ(posix_timer_delete(b), 0);
		EXPECT_EQ(posix_timer_delete(b), -EINVAL) << "already gone";
	});
}

TEST_F(posix_timers, ids_of_no_timer_or_of_another_process_fail_every_call)
{
	int other_id = -1;
	run_process(
		"owner",
		[&] {
			other_id = make_timer(CLOCK_MONOTONIC, nullptr);
			// Lets the second body run while the timer still exists; the successful delete
			// afterwards proves that the other process's attempt removed nothing.
			ktest_yield();
			EXPECT_EQ(posix_timer_delete(other_id), 0) << "the owner still has it";
		},
		[&] {
			// The boot task is another process.
			struct itimerspec64 its = ktest_timer_spec(MS), old;
			// An id that is never valid, a live one of another process, and one nobody was given.
			for (int id : {-1, other_id, other_id + 100}) {
				EXPECT_EQ(posix_timer_settime(id, 0, &its, &old), -EINVAL) << id;
				EXPECT_EQ(posix_timer_gettime(id, &old), -EINVAL) << id;
				EXPECT_EQ(posix_timer_getoverrun(id), -EINVAL) << id;
				EXPECT_EQ(posix_timer_delete(id), -EINVAL) << id;
			}
		});
}

TEST_F(posix_timers, a_zero_value_disarms_and_the_old_setting_comes_back)
{
	run_process("disarm", [] {
		int id = make_timer(CLOCK_MONOTONIC, nullptr);
		// The interval comes first in the record: the first entry has a negative value, the second
		// an interval whose nanoseconds are one past the range.
		struct itimerspec64 bad = {{0, 0}, {-1, 0}}, bad_interval = {{0, 1000000000}, {1, 0}};
		EXPECT_EQ(posix_timer_settime(id, 0, &bad, nullptr), -EINVAL);
		EXPECT_EQ(posix_timer_settime(id, 0, &bad_interval, nullptr), -EINVAL);

		// zero carries an interval of 30 ms, so the check below can tell that disarming drops it.
		struct itimerspec64 armed = ktest_timer_spec(500 * MS, 20 * MS), zero = ktest_timer_spec(0, 30 * MS), old, cur;
		ASSERT_EQ(posix_timer_settime(id, 0, &armed, nullptr), 0);
		ASSERT_EQ(posix_timer_settime(id, 0, &zero, &old), 0);
		EXPECT_EQ(timespec64_to_ns(&old.it_value), 500 * MS) << "the old value, nothing has passed";
		EXPECT_EQ(timespec64_to_ns(&old.it_interval), 20 * MS);
		EXPECT_FALSE(hrtimer_is_queued(&record(id)->it.real));
		ASSERT_EQ(posix_timer_gettime(id, &cur), 0);
		EXPECT_EQ(timespec64_to_ns(&cur.it_value), 0);
		EXPECT_EQ(timespec64_to_ns(&cur.it_interval), 0) << "a disarmed timer keeps no period";

		// Through the calls, in both layouts.
		ASSERT_EQ(posix_timer_settime(id, 0, &armed, nullptr), 0);
		EXPECT_EQ(ucall(sys_timer_gettime, id, uaddr(64)), 0);
		// The record holds four 8-byte fields: interval seconds at 0 and nanoseconds at 8, then
		// value seconds at 16 and nanoseconds at 24.
		EXPECT_EQ(*uptr<s64>(64 + 8), 20 * MS) << "interval nanoseconds of the 32-byte record";
		EXPECT_EQ(*uptr<s64>(64 + 24), 500 * MS) << "value nanoseconds";
		put_old_itimerspec32(&zero, uptr<struct old_itimerspec32>(128));
		EXPECT_EQ(ucall(sys_timer_settime32, id, 0, uaddr(128), uaddr(160)), 0);
		EXPECT_EQ(*uptr<s32>(160 + 12), 500 * MS) << "old value in the 16-byte record";
		EXPECT_FALSE(hrtimer_is_queued(&record(id)->it.real));
		EXPECT_EQ(ucall(sys_timer_gettime32, id, 0xfffff000), -EFAULT);
		EXPECT_EQ(ucall(sys_timer_settime, id, 0, 0xfffff000, 0), -EFAULT);
		EXPECT_EQ(posix_timer_delete(id), 0);
	});
}

TEST_F(posix_timers, an_expired_timer_reads_zero_without_a_signal_and_1ns_until_delivery)
{
	run_process("expired", [] {
		sigset_add(&current->blocked, SIGUSR1);
		struct user_sigevent none = sev(SIGEV_NONE, 0), usr1 = sev(SIGEV_SIGNAL, SIGUSR1, 77);
		int quiet = make_timer(CLOCK_MONOTONIC, &none);
		int loud = make_timer(CLOCK_MONOTONIC, &usr1);
		struct itimerspec64 its = ktest_timer_spec(5 * MS);
		ASSERT_EQ(posix_timer_settime(quiet, 0, &its, nullptr), 0);
		ASSERT_EQ(posix_timer_settime(loud, 0, &its, nullptr), 0);
		EXPECT_EQ(ktest_timer_value_ns(quiet), 5 * MS);
		// Past the expiry with the interrupt held: due, its signal not sent yet.
		local_irq_disable();
		ktest_clock_advance_ns(6 * MS);
		EXPECT_EQ(ktest_timer_value_ns(quiet), 0);
		// A value of 0 would say the timer is disarmed, so 1 ns is reported while the signal is
		// still to come.
		EXPECT_EQ(ktest_timer_value_ns(loud), 1) << "expired, its signal not delivered";
		// Lets the held timer interrupt run, which queues SIGUSR1; it stays pending because it is
		// blocked.
		local_irq_enable();
		EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGUSR1));
		EXPECT_EQ(ktest_timer_value_ns(loud), 0) << "fired: a one-shot timer is disarmed";

		struct siginfo_core info;
		ASSERT_EQ(dequeue(SIGUSR1, &info), SIGUSR1);
		EXPECT_EQ(info.si_code, SI_TIMER);
		EXPECT_EQ(info.timer.tid, loud);
		EXPECT_EQ(info.timer.value, 77);
		sigset_clear(&current->blocked);
		EXPECT_EQ(posix_timer_delete(quiet), 0);
		EXPECT_EQ(posix_timer_delete(loud), 0);
	});
}

TEST_F(posix_timers, an_ignored_periodic_timer_fires_at_most_once_per_tick)
{
	run_process("ignored", [] {
		current->sighand->actions[SIGUSR1 - 1].handler = SIGHANDLER_IGNORE;
		struct user_sigevent usr1 = sev(SIGEV_SIGNAL, SIGUSR1);
		int id = make_timer(CLOCK_MONOTONIC, &usr1);
		struct itimerspec64 its = ktest_timer_spec(MS, MS);
		ASSERT_EQ(posix_timer_settime(id, 0, &its, nullptr), 0);
		struct posix_timer *t = record(id);
		ktime_t expiry = hrtimer_get_expires(&t->it.real);
		s64 overrun = t->overrun;
		for (int firing = 0; firing < 3; firing++) {
			// Moves the clock exactly to the expiry, so no period is missed before the firing
			// itself.
			ktest_clock_advance_ns((u64)(expiry - ktime_get()));
			ktime_t next = hrtimer_get_expires(&t->it.real);
			// With the signal ignored there is no delivery to rearm the timer, so the firing does
			// it, moving the expiry past one 10 ms tick from now. 10 periods of 1 ms only reach
			// that point, the 11th goes beyond it, and all 11 count as overruns.
			EXPECT_EQ(next - expiry, 11 * MS) << "firing " << firing;
			EXPECT_EQ(t->overrun - overrun, 11) << "firing " << firing;
			EXPECT_EQ(t->active, 1);
			expiry = next;
			overrun = t->overrun;
		}
		EXPECT_FALSE(sigset_has(&current->signal->shared_pending.signal, SIGUSR1)) << "nothing queued";
		EXPECT_EQ(posix_timer_delete(id), 0);
		current->sighand->actions[SIGUSR1 - 1].handler = SIGHANDLER_DEFAULT;
	});
}

TEST_F(posix_timers, a_periodic_timer_rearms_at_delivery_and_reports_its_overruns)
{
	run_process("periodic", [] {
		sigset_add(&current->blocked, SIGUSR2);
		struct user_sigevent usr2 = sev(SIGEV_SIGNAL, SIGUSR2);
		int id = make_timer(CLOCK_MONOTONIC, &usr2);
		struct itimerspec64 its = ktest_timer_spec(10 * MS, 10 * MS);
		ASSERT_EQ(posix_timer_settime(id, 0, &its, nullptr), 0);
		ktest_clock_advance_ns(35 * MS);
		// Fired once at 10 ms and then waits for delivery: nothing rearmed it.
		EXPECT_FALSE(hrtimer_is_queued(&record(id)->it.real));
		// Fired at 10 ms; the periods ending at 20 and 30 ms were missed, so the next expiry is 40
		// ms, 5 ms after now.
		EXPECT_EQ(ktest_timer_value_ns(id), 5 * MS) << "reading moves it past now, counting two missed periods";

		struct siginfo_core info;
		ASSERT_EQ(dequeue(SIGUSR2, &info), SIGUSR2);
		EXPECT_EQ(info.timer.overrun, 2);
		EXPECT_EQ(info.timer.priv, 0) << "the private field is not the user's";
		EXPECT_EQ(posix_timer_getoverrun(id), 2);
		EXPECT_TRUE(hrtimer_is_queued(&record(id)->it.real)) << "rearmed at delivery";

		// A signal queued before a new setting does not rearm the new arming.
		ktest_clock_advance_ns(10 * MS);
		// The clock stands at 45 ms and the expiry at 40 ms has queued this signal.
		ASSERT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGUSR2));
		struct itimerspec64 later = ktest_timer_spec(100 * MS, 10 * MS);
		ASSERT_EQ(posix_timer_settime(id, 0, &later, nullptr), 0);
		// Delivery still takes the old signal but must not rearm: that would replace the 100 ms
		// just set by a 10 ms period.
		ASSERT_EQ(dequeue(SIGUSR2, &info), SIGUSR2);
		EXPECT_EQ(ktest_timer_value_ns(id), 100 * MS) << "the stale signal left the new arming alone";
		EXPECT_EQ(posix_timer_getoverrun(id), 0);

		// The count reported is clamped to the largest int.
		ktest_clock_advance_ns(100 * MS);
		// The raw count is 64 bits wide and is set by hand to a value an int cannot hold.
		record(id)->overrun = (s64)INT_MAX + 5;
		ASSERT_EQ(dequeue(SIGUSR2, &info), SIGUSR2);
		EXPECT_EQ(info.timer.overrun, INT_MAX);
		EXPECT_EQ(posix_timer_getoverrun(id), INT_MAX);
		sigset_clear(&current->blocked);
		EXPECT_EQ(posix_timer_delete(id), 0);
		flush_signals(current);
	});
}

TEST_F(posix_timers, relative_real_time_timers_ignore_clock_changes_absolute_ones_follow_them)
{
	run_process("wall", [] {
		sigset_add(&current->blocked, SIGALRM);
		int rel = make_timer(CLOCK_REALTIME, nullptr);
		int abs = make_timer(CLOCK_REALTIME, nullptr);
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		struct itimerspec64 in_1s = ktest_timer_spec(1000 * MS);
		// 10 s ahead in wall time, which is 0.5 s away after the jump of 9.5 s.
		struct itimerspec64 at = {{0, 0}, {now.tv_sec + 10, now.tv_nsec}};
		ASSERT_EQ(posix_timer_settime(rel, 0, &in_1s, nullptr), 0);
		ASSERT_EQ(posix_timer_settime(abs, TIMER_ABSTIME, &at, nullptr), 0);
		// The wall clock jumps 9.5 s ahead.
		struct timespec64 jumped = {now.tv_sec + 9, (long)(now.tv_nsec + 500 * MS)};
		// Adding 500 ms can push the nanoseconds past a second: 700000000 becomes 1200000000,
		// which is carried over to one second more and 200000000.
		set_normalized_timespec64(&jumped, jumped.tv_sec, jumped.tv_nsec);
		ASSERT_EQ(posix_clock_settime(CLOCK_REALTIME, &jumped), 0);
		EXPECT_NEAR(ktest_timer_value_ns(abs), 500 * MS, MS) << "due at the new wall time";
		EXPECT_NEAR(ktest_timer_value_ns(rel), 1000 * MS, MS) << "the relative one still has its second";
		// 600 ms passes the absolute timer's remaining 500 ms and leaves the relative one 400 of
		// its 1000 ms.
		ktest_clock_advance_ns(600 * MS);
		EXPECT_FALSE(hrtimer_is_queued(&record(abs)->it.real)) << "the absolute timer fired";
		EXPECT_NEAR(ktest_timer_value_ns(rel), 400 * MS, MS);
		ktest_clock_advance_ns(500 * MS);
		EXPECT_FALSE(hrtimer_is_queued(&record(rel)->it.real));
		// The record keeps the clock the caller asked for, although this timer did not follow its
		// jump.
		EXPECT_EQ(record(rel)->clock, CLOCK_REALTIME);
		sigset_clear(&current->blocked);
		flush_signals(current);
		// Called directly, while the process still lives, so that an id can be tried afterwards.
		posix_timers_exit_all(current);
		EXPECT_TRUE(list_empty(&current->signal->posix_timers));
		EXPECT_EQ(posix_timer_gettime(rel, &in_1s), -EINVAL) << "deleted with the rest";
	});
}

TEST_F(posix_timers, exit_deletes_every_timer_and_its_queued_signal)
{
	// What a process leaves behind without timers, against one that has three, fired.
	auto leftover = [](int timers) {
		rcu_test_end_grace_period();
		unsigned long live = ktest_slab_live_objects();
		run_process("leaver", [timers] {
			// Blocked, so the signals of the fired timers are still queued when the process exits
			// without deleting anything.
			sigset_add(&current->blocked, SIGALRM);
			for (int i = 0; i < timers; i++) {
				int id = make_timer(CLOCK_MONOTONIC, nullptr);
				struct itimerspec64 its = ktest_timer_spec(MS);
				ASSERT_EQ(posix_timer_settime(id, 0, &its, nullptr), 0);
			}
			ktest_clock_advance_ns(2 * MS);
			EXPECT_EQ(sigset_has(&current->signal->shared_pending.signal, SIGALRM), timers > 0);
		});
		rcu_test_end_grace_period();
		return (long)ktest_slab_live_objects() - (long)live;
	};
	// A process without timers sets the baseline, so whatever run_process itself leaves behind
	// cancels out.
	long without = leftover(0);
	EXPECT_EQ(leftover(3), without) << "timers and their queued entries are freed";
}

TEST_F(posix_timers, clock_nanosleep_sleeps_on_its_clock_and_records_the_remainder_layout)
{
	s64 slept = 0;
	// Stays -1 if the sleeper never returns from its sleep, so the checks outside would fail.
	int ret = -1;
	enum timespec_type type = TT_NONE;
	run_process(
		"sleeper",
		[&] {
			ktime_t start = ktime_get();
			struct timespec64 rq = {0, 5 * MS};
			ret = posix_clock_nanosleep(CLOCK_MONOTONIC, 0, &rq, uptr<void>(0), TT_COMPAT);
			slept = ktime_get() - start;
			// The restart block belongs to the task, so it is read inside the sleeper while it is
			// current.
			type = current->restart_block.nanosleep.type;
			EXPECT_EQ(current->restart_block.fn, no_restart_syscall) << "no restart with the old arguments";
		},
		[] { ktest_clock_advance_ns(6 * MS); });
	EXPECT_EQ(ret, 0);
	EXPECT_GE(slept, 5 * MS);
	// The other body moves the clock 6 ms in one step, so waking at exactly 6 ms is right; the
	// added 1 makes the bound inclusive.
	EXPECT_LT(slept, 6 * MS + 1);
	EXPECT_EQ(type, TT_COMPAT);
}
