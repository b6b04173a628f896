// Test image: CPU-time timers on the running tick. A process computing in
// a loop arms a 20 ms profiling interval timer and takes five SIGPROFs,
// each after 20 ms more of the CPU time the ticks charged it; then a CPU-time limit of 1 s
// sends SIGXCPU once it has used that second.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/posix-timers.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/spinlock.h>
#include "image_thread.h"

static bool signal_waits(int sig)
{
	return sigset_has(&current->signal->shared_pending.signal, sig) || sigset_has(&current->pending.signal, sig);
}

static void take(int sig)
{
	kernel_sigset_t set;
	sigset_clear(&set);
	sigset_add(&set, sig);
	struct timespec64 now = {0, 0};
	struct siginfo_core info;
	signal_timed_wait(&set, &info, &now);
}

// The process's user plus system time, as the ticks charged it.
static s64 cpu_used_ns(void)
{
	struct timespec64 ts;
	posix_clock_gettime(cpu_clock_make(0, CPUCLOCK_PROF, false), &ts);
	return timespec64_to_ns(&ts);
}

// Computes until sig is pending: every tick in between charges this process.
static void compute_until(int sig)
{
	while (!signal_waits(sig))
		cpu_relax();
}

static int cpu_timers(void)
{
	// Signals reach it as they reach a user process.
	current->flags &= ~TASKF_KTHREAD;
	sigset_add(&current->blocked, SIGPROF);
	sigset_add(&current->blocked, SIGXCPU);

	struct itimerspec64 its = {{0, 20000000}, {0, 20000000}}, zero = {};
	itimer_set(ITIMER_PROF, &its, nullptr);
	s64 last = cpu_used_ns();
	int in_step = 0;
	for (int i = 0; i < 5; i++) {
		compute_until(SIGPROF);
		s64 now = cpu_used_ns();
		take(SIGPROF);
		s64 gap_us = (now - last) / 1000;
		last = now;
		// The first comes a tick late: an interval timer's value is rounded up by one tick.
		if (i == 0)
			pr_info("test cputimers: first SIGPROF after %d ms of CPU\n", (int)(gap_us / 1000));
		else
			in_step += gap_us == 20000;
	}
	itimer_set(ITIMER_PROF, &zero, nullptr);
	pr_info("test cputimers: %d of 4 SIGPROF 20 ms of CPU apart\n", in_step);

	spin_lock_irq(&current->sighand->siglock);
	current->signal->limits[RLIMIT_CPU] = {1, RLIM_INFINITY};
	spin_unlock_irq(&current->sighand->siglock);
	cpu_limit_update(current, 1);
	compute_until(SIGXCPU);
	s64 used_ms = cpu_used_ns() / 1000000;
	take(SIGXCPU);
	pr_info("test cputimers: SIGXCPU %s 1 s of CPU (%d ms)\n", used_ms >= 1000 && used_ms <= 1010 ? "at" : "not at",
		(int)used_ms);
	return 0;
}

static int cputimers_tests(void)
{
	image_run_in_thread("cputimers", cpu_timers);
	pr_info("test cputimers: done\n");
	return 0;
}
late_initcall(cputimers_tests);
