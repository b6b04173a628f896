/*
 * What the threads of a group share. So far only the resource limits; the
 * task records and signal code grow the record in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0UL)

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

struct signal_struct {
	struct rlimit limits[RLIM_NLIMITS];
	/* Memory: the address space the out-of-memory killer chose this group for. */
	struct mm_struct *victim_mm;
};

/* The boot task's group. */
extern struct signal_struct init_signals;

static inline unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->limits[limit].rlim_cur);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

/* Whether a kill is pending for the task. */
static inline bool fatal_signal_pending(const struct task_struct *p)
{
	return signal_pending(p) && sigkill_pending(p);
}
