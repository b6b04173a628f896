// CPU-time clocks and timers on the booted system. Each test runs as a
// process of its own; CPU time is charged the way the tick charges it and
// the tick's CPU-timer check is then run by hand, so every sample is exact.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/ktimers.h"
#include <zelvo/posix-timers.h>
#include <zelvo/cputime.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/uaccess.h>
#include <zelvo/sched/policy.h>

namespace {

// Checks CPU clocks, the timers and limits that run on them, and sleeping until another thread has
// used CPU time. Most tests run their body as a process, add time to current with charge(), which
// also runs the timer check, and then look for signals with take() or pending(). The signals are
// blocked first so that they stay queued until they are counted. The sleep tests and the real-time
// task burn time with ktest_busy_ns instead; a sleep test's worker uses local variables of the
// test body, which therefore waits for it before returning.
constexpr s64 MS = 1000000;
// Id 0 means the caller, and false picks the whole process rather than one thread.
const clockid_t PROCESS_PROF = cpu_clock_make(0, CPUCLOCK_PROF, false);

// One tick's charge of ns to the current task and the tick's check.
void charge(u64 ns, bool user = true)
{
	// Interrupts stay off from the charge to the end of the check, as in a real tick, so no other
	// tick can add time in between.
	local_irq_disable();
	if (user)
		account_user_time(current, ns);
	else
		account_system_index_time(current, ns, CPUTIME_SYSTEM);
	// The check comes after the charge so that it sees the new total; charge(0) runs it with no
	// time added.
	cpu_timers_tick(current);
	local_irq_enable();
}

int make_timer(clockid_t clock, int notify, int signo)
{
	struct user_sigevent ev = {};
	ev.notify = notify;
	ev.signo = signo;
	// The id lands at the start of user memory and is read back at once, so the next timer may use
	// the same place.
	int *id = reinterpret_cast<int *>(HOST_USER_START);
	EXPECT_EQ(posix_timer_create(clock, &ev, (int __user *)id), 0);
	return *id;
}

// Takes every pending instance of sig, returning how many there were.
int take(int sig)
{
	kernel_sigset_t mask;
	// The mask names what dequeue_signal must leave alone: everything except sig. A signal that
	// current has blocked can therefore still be taken here.
	sigset_fill(&mask);
	sigset_del(&mask, sig);
	struct siginfo_core info;
	enum pid_type type;
	int n = 0;
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	while (dequeue_signal(current, &mask, &info, &type) == sig)
		n++;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return n;
}

// Looks without taking, in the process-wide set and in the thread's own, since a signal may have
// been sent to either.
bool pending(int sig)
{
	return sigset_has(&current->signal->shared_pending.signal, sig) || sigset_has(&current->pending.signal, sig);
}

void block(std::initializer_list<int> sigs)
{
	u64 set = 0;
	for (int s : sigs)
		set |= sigmask64(s);
	signal_set_blocked_current(set);
}

// While in scope the limit signals are announced in the log.
class fatal_signals_printed {
public:
	fatal_signals_printed() : saved_(print_fatal_signals) { print_fatal_signals = 1; }
	~fatal_signals_printed() { print_fatal_signals = saved_; }

private:
	int saved_;
};

class cpu_timers : public ktest_task_fixture {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		static bool cache;
		if (!cache) {
			cache = true;
			posix_timers_cache_init();
		}
	}
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		host_user_reset();
	}
	static void run(std::function<void()> body) { EXPECT_TRUE(ktest_as_process(std::move(body))); }
};

} // namespace

TEST_F(cpu_timers, clock_ids_resolution_and_setting)
{
	run([] {
		struct timespec64 ts;
		struct {
			clockid_t id;
			int ret;
			long nsec;
		} res[] = {
			{CLOCK_PROCESS_CPUTIME_ID, 0, 1},
			{CLOCK_THREAD_CPUTIME_ID, 0, 1},
			{PROCESS_PROF, 0, 10 * MS},
			{cpu_clock_make(0, CPUCLOCK_VIRT, true), 0, 10 * MS},
			{cpu_clock_make(task_tgid_vnr(current), CPUCLOCK_SCHED, false), 0, 1},
			{cpu_clock_make(99999, CPUCLOCK_SCHED, false), -EINVAL, 0},
			// A thread of another process is not the caller's to read.
			{cpu_clock_make(1, CPUCLOCK_SCHED, true), -EINVAL, 0},
		};
		for (auto &c : res) {
			// No expected resolution is 7, so a call that succeeds without writing ts is caught.
			ts = {7, 7};
			ASSERT_EQ(posix_clock_getres(c.id, &ts), c.ret) << c.id;
			if (!c.ret)
				EXPECT_EQ(ts.tv_nsec, c.nsec) << c.id;
		}
		EXPECT_EQ(cpu_clock_kclock.getres(-5, &ts), -EINVAL) << "kind 3 is no CPU clock";

		ts = {1, 0};
		EXPECT_EQ(posix_clock_settime(PROCESS_PROF, &ts), -EPERM);
		EXPECT_EQ(posix_clock_settime(cpu_clock_make(0, CPUCLOCK_SCHED, true), &ts), -EPERM);
		EXPECT_EQ(cpu_clock_kclock.set(cpu_clock_make(99999, CPUCLOCK_SCHED, false), &ts), -EINVAL);
	});
}

TEST_F(cpu_timers, clocks_read_the_thread_and_the_whole_process)
{
	run([] {
		// The process may have used time before this point, so the expected sums start from these
		// readings.
		u64 u0 = current->utime, s0 = current->stime;
		charge(30 * MS);
		// System time: the VIRT clock below leaves it out and shows 30 ms more, while PROF shows
		// 50 ms more.
		charge(20 * MS, false);
		struct timespec64 ts;
		ASSERT_EQ(posix_clock_gettime(cpu_clock_make(0, CPUCLOCK_VIRT, true), &ts), 0);
		EXPECT_EQ(timespec64_to_ns(&ts), (s64)(u0 + 30 * MS));
		ASSERT_EQ(posix_clock_gettime(PROCESS_PROF, &ts), 0);
		EXPECT_EQ(timespec64_to_ns(&ts), (s64)(u0 + s0 + 50 * MS));
		EXPECT_FALSE(current->signal->cpu_timers.timers_active) << "reading starts no group accounting";
		// The own thread id names the process for reading.
		ASSERT_EQ(posix_clock_gettime(cpu_clock_make(task_pid_vnr(current), CPUCLOCK_PROF, false), &ts), 0);
		EXPECT_EQ(timespec64_to_ns(&ts), (s64)(u0 + s0 + 50 * MS));
		ASSERT_EQ(posix_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts), 0);
		EXPECT_EQ(timespec64_to_ns(&ts), (s64)task_sched_runtime_get(current));
	});
}

TEST_F(cpu_timers, a_periodic_timer_checked_late_fires_once_and_counts_every_missed_period)
{
	run([] {
		block({SIGUSR1});
		int id = make_timer(PROCESS_PROF, SIGEV_SIGNAL, SIGUSR1);
		struct itimerspec64 its = ktest_timer_spec(1 * MS, 1 * MS);
		ASSERT_EQ(posix_timer_settime(id, 0, &its, nullptr), 0);
		EXPECT_TRUE(current->signal->cpu_timers.timers_active) << "arming starts group accounting";
		EXPECT_EQ(ktest_timer_value_ns(id), 1 * MS);

		charge(25 * MS);
		// Delivery publishes the overrun count and rearms the timer, so the signal is taken before
		// either is read.
		EXPECT_EQ(take(SIGUSR1), 1) << "one signal for the whole late check";
		// The expiry at 1 ms sends the signal, those at 2 to 25 ms are the 24 overruns, and the
		// next at 26 ms is 1 ms away.
		EXPECT_EQ(posix_timer_getoverrun(id), 24);
		EXPECT_EQ(ktest_timer_value_ns(id), 1 * MS) << "rearmed at the first period after now";
		charge(1 * MS);
		EXPECT_EQ(take(SIGUSR1), 1);
		EXPECT_EQ(posix_timer_getoverrun(id), 0);
		ASSERT_EQ(posix_timer_delete(id), 0);
		charge(10 * MS);
		EXPECT_FALSE(pending(SIGUSR1));
		EXPECT_FALSE(current->signal->cpu_timers.timers_active) << "nothing armed: group accounting stops";
	});
}

TEST_F(cpu_timers, setting_reports_the_old_value_and_a_past_absolute_expiry_fires_at_once)
{
	run([] {
		block({SIGUSR1});
		int id = make_timer(PROCESS_PROF, SIGEV_SIGNAL, SIGUSR1);
		charge(10 * MS);
		u64 now = current->utime + current->stime;
		// The PROF clock reads utime plus stime, so this expiry lies 5 ms in its past.
		struct itimerspec64 its = ktest_timer_spec((s64)now - 5 * MS), old;
		ASSERT_EQ(posix_timer_settime(id, TIMER_ABSTIME, &its, &old), 0);
		EXPECT_EQ(timespec64_to_ns(&old.it_value), 0);
		EXPECT_TRUE(pending(SIGUSR1)) << "fired in the set itself";
		EXPECT_EQ(take(SIGUSR1), 1);
		EXPECT_EQ(ktest_timer_value_ns(id), 0);

		its = ktest_timer_spec(30 * MS, 7 * MS);
		ASSERT_EQ(posix_timer_settime(id, 0, &its, nullptr), 0);
		charge(10 * MS);
		its = ktest_timer_spec(0);
		// Of the 30 ms asked for 10 have been used, so the old value is 20 ms; the interval comes
		// back as it was set.
		ASSERT_EQ(posix_timer_settime(id, 0, &its, &old), 0);
		EXPECT_EQ(timespec64_to_ns(&old.it_value), 20 * MS);
		EXPECT_EQ(timespec64_to_ns(&old.it_interval), 7 * MS);
		struct itimerspec64 cur;
		ASSERT_EQ(posix_timer_gettime(id, &cur), 0);
		EXPECT_EQ(timespec64_to_ns(&cur.it_value), 0) << "disarmed";
		charge(30 * MS);
		EXPECT_FALSE(pending(SIGUSR1));
		ASSERT_EQ(posix_timer_delete(id), 0);
	});
}

TEST_F(cpu_timers, at_most_nineteen_timers_of_a_base_fire_in_one_tick)
{
	run([] {
		std::vector<int> ids;
		for (int i = 0; i < 25; i++) {
			// SIGEV_NONE sends nothing, so an expiry shows only as a value of 0, which is what
			// fired() counts.
			ids.push_back(make_timer(PROCESS_PROF, SIGEV_NONE, 0));
			// Expiries one nanosecond apart fix the firing order: the timer created last is the
			// last to fire.
			struct itimerspec64 its = ktest_timer_spec(1 * MS + i);
			ASSERT_EQ(posix_timer_settime(ids.back(), 0, &its, nullptr), 0);
		}
		auto fired = [&] {
			int n = 0;
			for (int id : ids)
				n += ktest_timer_value_ns(id) == 0;
			return n;
		};
		charge(10 * MS);
		EXPECT_EQ(fired(), 19);
		// The rest are due: they look armed until they fire.
		EXPECT_EQ(ktest_timer_value_ns(ids.back()), 1);
		charge(10 * MS);
		EXPECT_EQ(fired(), 25);
		for (int id : ids)
			ASSERT_EQ(posix_timer_delete(id), 0);
	});
}

TEST_F(cpu_timers, the_cpu_time_limit_warns_each_second_past_soft_and_kills_at_hard)
{
	KlogCapture log;
	fatal_signals_printed printed;
	run([] {
		block({SIGXCPU});
		current->signal->limits[RLIMIT_CPU] = {2, 4};
		ASSERT_EQ(cpu_limit_update(current, 2), 0);
		u64 start = current->utime + current->stime;
		std::vector<u64> xcpu, kill;
		// At 10 ms a tick, 420 rounds make 4.2 s, just past the hard limit of 4 s, so the loop
		// ends even if SIGKILL never comes.
		for (int t = 0; t < 420 && kill.empty(); t++) {
			charge(TICK_NSEC);
			u64 used = current->utime + current->stime - start;
			if (take(SIGXCPU))
				xcpu.push_back(used);
			if (pending(SIGKILL))
				kill.push_back(used);
		}
		EXPECT_EQ(xcpu, (std::vector<u64>{2000000000ULL, 3000000000ULL}));
		ASSERT_EQ(kill.size(), 1u);
		EXPECT_EQ(kill[0], 4000000000ULL);
		// The warning at 2 s raised the soft limit to 3 s and the one at 3 s raised it to 4 s,
		// where the hard limit is reached and SIGKILL replaces a third warning.
		EXPECT_EQ(current->signal->limits[RLIMIT_CPU].rlim_cur, 4ul) << "raised a second per warning";
	});
	EXPECT_TRUE(log.contains("CPU Watchdog Timeout (soft): process["));
	EXPECT_TRUE(log.contains("CPU Watchdog Timeout (hard): process["));
}

TEST_F(cpu_timers, the_real_time_runtime_limit_is_checked_once_the_scheduler_flags_it)
{
	KlogCapture log;
	fatal_signals_printed printed;
	run([] {
		block({SIGXCPU});
		current->signal->limits[RLIMIT_RTTIME] = {50000, 100000};
		// 6 ticks of real-time running: past the soft limit.
		current->rt_entity.timeout = 6;
		charge(0);
		EXPECT_FALSE(pending(SIGXCPU)) << "the thread's cache is not active";
		// The check looks at the limit only once the thread's cached next event is reached;
		// setting it to the runtime used so far makes it due now.
		current->cpu_timers[CPUCLOCK_SCHED].nextevt = current->fair_entity.total_runtime_ns;
		charge(0);
		EXPECT_EQ(take(SIGXCPU), 1);
		// One second is added to the soft limit: 50000 + 1000000 microseconds.
		EXPECT_EQ(current->signal->limits[RLIMIT_RTTIME].rlim_cur, 1050000ul);
		// 10 ticks of 10 ms are 100000 microseconds, exactly the hard limit.
		current->rt_entity.timeout = 10;
		current->cpu_timers[CPUCLOCK_SCHED].nextevt = 0;
		charge(0);
		EXPECT_TRUE(pending(SIGKILL));
	});
	EXPECT_TRUE(log.contains("RT Watchdog Timeout (soft): process["));
	EXPECT_TRUE(log.contains("RT Watchdog Timeout (hard): process["));
}

TEST_F(cpu_timers, process_interval_timers_signal_and_reload)
{
	run([] {
		block({SIGPROF, SIGVTALRM});
		struct task_struct *p = current;
		u64 prof = 20 * MS, virt = 15 * MS, old = 0;
		unsigned long flags;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		cpu_timer_set_process_itimer(p, CPUCLOCK_PROF, &prof, &old);
		// prof went in as 20 ms from now and came back as an absolute time, which is what expires
		// holds.
		p->signal->cpu_itimers[CPUCLOCK_PROF] = {prof, 20 * MS};
		cpu_timer_set_process_itimer(p, CPUCLOCK_VIRT, &virt, &old);
		p->signal->cpu_itimers[CPUCLOCK_VIRT] = {virt, 0};
		spin_unlock_irqrestore(&p->sighand->siglock, flags);

		charge(10 * MS, false);
		EXPECT_FALSE(pending(SIGPROF));
		// PROF has now seen 10 ms of system and 10 ms of user time, its full 20 ms, but VIRT only
		// 10 of its 15 ms.
		charge(10 * MS, true);
		EXPECT_EQ(take(SIGPROF), 1);
		EXPECT_FALSE(pending(SIGVTALRM)) << "system time is no virtual time";
		charge(10 * MS, true);
		EXPECT_EQ(take(SIGVTALRM), 1);
		EXPECT_EQ(p->signal->cpu_itimers[CPUCLOCK_VIRT].expires, 0u) << "one-shot";
		charge(10 * MS, true);
		EXPECT_EQ(take(SIGPROF), 1) << "periodic: reloaded";

		// Old values come back relative; one already reached as one tick.
		u64 now = p->utime + p->stime, none = 0, reached = now - 5 * MS, ahead = now + 15 * MS;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		cpu_timer_set_process_itimer(p, CPUCLOCK_PROF, &none, &reached);
		cpu_timer_set_process_itimer(p, CPUCLOCK_PROF, &none, &ahead);
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
		p->signal->cpu_itimers[CPUCLOCK_PROF] = {0, 0};
		EXPECT_EQ(reached, TICK_NSEC);
		EXPECT_EQ(ahead, 15u * MS);
	});
}

namespace {

int thread_main(void *arg)
{
	// The thread is forked as a kernel thread; without the flag it counts as an ordinary thread of
	// the process.
	current->flags &= ~TASKF_KTHREAD;
	(*static_cast<std::function<void()> *>(arg))();
	task_exit(0);
}

} // namespace

TEST_F(cpu_timers, sleeping_on_a_cpu_clock_waits_for_another_thread_to_use_the_time)
{
	run([] {
		struct timespec64 req = {0, 30 * MS};
		EXPECT_EQ(posix_clock_nanosleep(cpu_clock_make(0, CPUCLOCK_SCHED, true), 0, &req, nullptr, TT_NONE),
			  -EINVAL)
			<< "a thread cannot wait for its own CPU time";
		EXPECT_EQ(posix_clock_nanosleep(cpu_clock_make(task_pid_vnr(current), CPUCLOCK_PROF, true), 0, &req,
						nullptr, TT_NONE),
			  -EINVAL);
		EXPECT_EQ(posix_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &req, nullptr, TT_NONE), -EOPNOTSUPP);

		bool stop = false, done = false;
		u64 used_at_wake = 0;
		std::vector<u64> used;
		std::function<void()> worker = [&] {
			// Computing: the ticks charge it and check its timers.
			for (int i = 0; !stop && i < 100; i++) {
				ktest_busy_ns(10 * MS);
				used.push_back(current->utime + current->stime);
				cond_resched();
			}
			done = true;
		};
		// DUP_THREAD puts the worker in the caller's own process, which a per-thread clock id
		// requires.
		pid_t tid = kernel_thread_fork(thread_main, &worker, "worker", SIGCHLD | DUP_THREAD | DUP_SIGHAND | DUP_VM);
		ASSERT_GT(tid, 0);
		struct task_struct *w = task_lookup_vpid(tid);
		ASSERT_NE(w, nullptr);
		u64 start = w->utime + w->stime;
		EXPECT_EQ(posix_clock_nanosleep(cpu_clock_make(tid, CPUCLOCK_PROF, true), 0, &req, nullptr, TT_NONE), 0);
		used_at_wake = used.empty() ? 0 : used.back();
		stop = true;
		while (!done) {
			ktest_busy_ns(MS);
			cond_resched();
		}
		EXPECT_GE(used_at_wake, start + 30 * MS) << "never early";
		EXPECT_LT(used_at_wake, start + 60 * MS);
	});
}

TEST_F(cpu_timers, a_real_time_task_running_past_its_runtime_limit_gets_sigxcpu_then_sigkill)
{
	int xcpu_tick = 0, kill_tick = 0;
	struct task_struct *t = ktest_task_create("rt", [&] {
		sched_set_fifo(current);
		block({SIGXCPU});
		current->signal->limits[RLIMIT_RTTIME] = {50000, 100000};
		// 15 rounds make 150 ms, enough to pass the hard limit with room to spare; the task never
		// sleeps, as a sleep would start the runtime count over.
		for (int tick = 1; tick <= 15 && !kill_tick; tick++) {
			ktest_busy_ns(10 * MS);
			if (!xcpu_tick && take(SIGXCPU))
				xcpu_tick = tick;
			if (pending(SIGKILL))
				kill_tick = tick;
		}
	});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	// Past 50 ms of running without a sleep, then past 100 ms.
	EXPECT_GE(xcpu_tick, 5);
	EXPECT_LE(xcpu_tick, 7);
	EXPECT_GE(kill_tick, 10);
	EXPECT_LE(kill_tick, 12);
}

TEST_F(cpu_timers, a_deadline_overrun_sends_sigxcpu_once)
{
	run([] {
		block({SIGXCPU});
		int prio = current->effective_prio;
		// What the deadline class leaves when a task asking for overrun
		// signals runs out of runtime.
		current->effective_prio = -1;
		current->deadline_entity.state_bits |= DL_OVERRUN;
		charge(0);
		// Put back right after the check, so the scheduler does not take this task for a deadline
		// task.
		current->effective_prio = prio;
		EXPECT_EQ(take(SIGXCPU), 1);
		EXPECT_FALSE(current->deadline_entity.state_bits & DL_OVERRUN) << "taken";
		charge(0);
		EXPECT_FALSE(pending(SIGXCPU));
	});
}

TEST_F(cpu_timers, an_interrupted_cpu_clock_sleep_reports_what_is_left_and_restarts_by_its_kind)
{
	for (bool absolute : {false, true}) {
		run([absolute] {
			struct task_struct *sleeper = current;
			bool done = false, back = false;
			std::function<void()> worker = [&] {
				// The sleeper goes to sleep first.
				for (int i = 0; i < 100 && READ_ONCE(sleeper->state) == TASK_RUNNING; i++)
					yield();
				for (int i = 0; i < 3; i++) {
					ktest_busy_ns(10 * MS);
					cond_resched();
				}
				// SIGUSR1 is left unblocked here, since a blocked signal would not interrupt the
				// sleep.
				send_sig(SIGUSR1, sleeper, 1);
				// Alive until the sleeper has read its clock.
				while (!READ_ONCE(back))
					yield();
				done = true;
			};
			pid_t tid = kernel_thread_fork(thread_main, &worker, "worker", SIGCHLD | DUP_THREAD | DUP_SIGHAND | DUP_VM);
			ASSERT_GT(tid, 0);
			struct task_struct *w = task_lookup_vpid(tid);
			clockid_t clock = cpu_clock_make(tid, CPUCLOCK_PROF, true);
			// 1 s is far more than the 30 ms the worker burns, so only the signal can end the
			// sleep.
			struct timespec64 req = {1, 0};
			if (absolute)
				req = ns_to_timespec64((s64)(w->utime + w->stime) + NSEC_PER_SEC);
			auto *rem = reinterpret_cast<struct __kernel_timespec *>(HOST_USER_START + 64);
			// -1 is never a valid remainder, so it shows whether the kernel wrote one.
			rem->tv_sec = rem->tv_nsec = -1;
			int ret = posix_clock_nanosleep(clock, absolute ? TIMER_ABSTIME : 0, &req, (void __user *)rem, TT_NATIVE);
			back = true;
			if (absolute) {
				// An absolute expiry does not move, so the same call can simply be made again.
				EXPECT_EQ(ret, -ERESTARTNOHAND) << "restarted as called";
				EXPECT_EQ(rem->tv_sec, -1) << "nothing written";
			} else {
				EXPECT_EQ(ret, -ERESTART_RESTARTBLOCK);
				EXPECT_EQ(rem->tv_sec, 0);
				EXPECT_EQ(rem->tv_nsec, NSEC_PER_SEC - 30 * MS) << "the worker used 30 ms";
				// A relative sleep must not start over with its full length, so it goes on through
				// the restart block.
				EXPECT_NE(current->restart_block.fn, no_restart_syscall);
				EXPECT_EQ(current->restart_block.nanosleep.clockid, clock);
			}
			EXPECT_EQ(take(SIGUSR1), 1);
			while (!done) {
				ktest_busy_ns(MS);
				cond_resched();
			}
		});
	}
}
