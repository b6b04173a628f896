// Test image: the real-time interval timer on the running tick. A process
// arms a 20 ms periodic timer and takes five SIGALRMs; each is taken as it
// comes, so each one rearms the timer and the alarms stay 20 ms apart.
// Then alarm reports what is left of a pending alarm and cancels it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/posix-timers.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include "image_thread.h"

static int alarms(void)
{
	// Signals reach it as they reach a user process.
	current->flags &= ~TASKF_KTHREAD;
	kernel_sigset_t set;
	sigset_clear(&set);
	sigset_add(&set, SIGALRM);
	sigset_add(&current->blocked, SIGALRM);

	struct itimerspec64 its = {{0, 20000000}, {0, 20000000}}, zero = {};
	itimer_set(ITIMER_REAL, &its, nullptr);
	ktime_t last = ktime_get();
	int in_step = 0;
	for (int i = 0; i < 5; i++) {
		struct siginfo_core info;
		if (signal_timed_wait(&set, &info, nullptr) != SIGALRM)
			break;
		ktime_t now = ktime_get();
		s64 gap_us = (now - last) / 1000;
		last = now;
		in_step += gap_us > 19000 && gap_us < 21000;
	}
	itimer_set(ITIMER_REAL, &zero, nullptr);
	pr_info("test itimer: %d of 5 alarms 20 ms apart\n", in_step);

	itimer_alarm(3);
	struct timespec64 nap = {0, 600000000};
	struct siginfo_core info;
	signal_timed_wait(&set, &info, &nap);
	pr_info("test alarm: %u s left, then %u\n", itimer_alarm(0), itimer_alarm(0));
	return 0;
}

static int itimer_tests(void)
{
	image_run_in_thread("alarms", alarms);
	pr_info("test itimer: done\n");
	return 0;
}
late_initcall(itimer_tests);
