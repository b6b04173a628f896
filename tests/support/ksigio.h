/*
 * Signals a test sends to itself as a user process would receive them:
 * the body runs with every signal blocked, so what is sent stays queued
 * for the test to look at. Include after the system headers.
 */
#pragma once

#include <functional>
#include <vector>

#include "ktask.h"
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>

// The queued instances of sig, private and shared, oldest first.
static inline std::vector<struct siginfo_core> queued(int sig)
{
	std::vector<struct siginfo_core> out;
	struct sigqueue *q;
	for (struct pending_set *p : {&current->pending, &current->signal->shared_pending})
		list_for_each_entry(q, &p->list, list)
			if (q->info.si_signo == sig)
				out.push_back(q->info);
	return out;
}

static inline bool pending(int sig)
{
	return sigset_has(&current->pending.signal, sig) || sigset_has(&current->signal->shared_pending.signal, sig);
}

static inline void flush_signals_here()
{
	flush_sigqueue(&current->pending);
	flush_sigqueue(&current->signal->shared_pending);
}

// The body runs as a process that receives siginfo as a user task would,
// with every signal blocked so that what is sent stays queued to be seen.
static inline bool as_user_process(std::function<void()> body)
{
	return ktest_as_process([&] {
		kernel_sigset_t saved = current->blocked;
		sigset_fill(&current->blocked);
		current->flags &= ~TASKF_KTHREAD;
		body();
		flush_signals_here();
		current->flags |= TASKF_KTHREAD;
		current->blocked = saved;
	});
}
