/*
 * Fault signals on the boot task in host tests: signals to kernel threads
 * carry no siginfo, so the task acts as a user task while a test looks at
 * what a fault queued. Include after the system headers.
 */
#pragma once

#include "ktask.h"
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/hrtimer.h>
#include <zelvo/kernel.h>

/* The current task takes queued fault signals (processes booted, private record emptied). */
static inline void ktest_user_faults_begin()
{
	ktest_process_boot();
	current->flags &= ~TASKF_KTHREAD;
	flush_sigqueue(&current->pending);
}

/* Back to the kernel thread it was, with nothing pending. */
static inline void ktest_user_faults_end()
{
	flush_sigqueue(&current->pending);
	current->flags |= TASKF_KTHREAD;
}

/* The siginfo of the first queued instance of sig on the current task (all zero when none). */
static inline struct siginfo_core ktest_fault_siginfo(int sig)
{
	struct sigqueue *q;
	list_for_each_entry(q, &current->pending.list, list)
		if (q->info.si_signo == sig)
			return q->info;
	return {};
}

/*
 * A signal (number 10, no handler) sent to a task the way the signal code
 * sends one: pending, and the task woken if it sleeps interruptibly. arm
 * sends it to the current task from a timer; raise_now at once; clear
 * takes it back.
 */
struct ktest_signal_at {
	struct hrtimer timer;
	struct task_struct *task;

	static enum hrtimer_restart send(struct hrtimer *t)
	{
		ktest_signal_at *s = container_of(t, ktest_signal_at, timer);
		s->task->pending.signal.sig[0] |= 1ULL << 9;
		__atomic_fetch_or(&s->task->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
		wake_up_state(s->task, TASK_INTERRUPTIBLE);
		return HRTIMER_NORESTART;
	}
	void arm(ktime_t after)
	{
		task = current;
		hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
		timer.function = send;
		hrtimer_start(&timer, after, HRTIMER_MODE_REL_HARD);
	}
	static void raise_now()
	{
		ktest_signal_at s;
		s.task = current;
		send(&s.timer);
	}
	static void clear()
	{
		current->pending.signal.sig[0] = 0;
		__atomic_fetch_and(&current->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
	}
};
