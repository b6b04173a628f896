/*
 * The expiry bases of CPU-time timers, kept per thread in the task record
 * and per process in the group's signal record: one base per clock kind
 * (profiling, virtual, scheduler run time), ordered by expiry.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/timerqueue.h>

#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3

struct cpu_timer_base {
	/* The earliest expiry of the base; U64_MAX when none. */
	u64 nextevt;
	struct timerqueue_head tqhead;
};

struct posix_cputimers {
	struct cpu_timer_base bases[CPUCLOCK_MAX];
	/* Process bases only: the group's CPU time is being summed, a thread runs expiry. */
	bool timers_active;
	bool expiry_active;
};

/* The per-process interval timers on CPU time: absolute expiry (0 = off) and period, in ns. */
struct cpu_itimer {
	u64 expires;
	u64 incr;
};
