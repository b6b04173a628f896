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
