/*
 * Resource limits, resource usage and priorities of processes
 * (kernel/sys.cpp): the user records and the routines other calls share.
 */
#pragma once

#include <zelvo/types.h>

struct task_struct;
struct rlimit;

/* Whose usage: the caller's children, the caller's group, the thread; both (internal). */
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

/* What setpriority and getpriority act on. */
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

struct rusage_timeval {
	s32 tv_sec;
	s32 tv_usec;
};

/* The 72-byte usage record of the user interface. */
struct rusage {
	struct rusage_timeval ru_utime;
	struct rusage_timeval ru_stime;
	u32 ru_maxrss;
	u32 ru_ixrss;
	u32 ru_idrss;
	u32 ru_isrss;
	u32 ru_minflt;
	u32 ru_majflt;
	u32 ru_nswap;
	u32 ru_inblock;
	u32 ru_oublock;
	u32 ru_msgsnd;
	u32 ru_msgrcv;
	u32 ru_nsignals;
	u32 ru_nvcsw;
	u32 ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72);

/* Reads (old_rlim) and changes (new_rlim) one limit of the task's group: 0 or an error. */
int rlimit_change(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
/* The usage of the task by who (RUSAGE_*, RUSAGE_BOTH for the wait calls). */
void rusage_collect(struct task_struct *p, int who, struct rusage *r);
/* One step of setpriority: the running result given and returned (one error sticks). */
int priority_set_one(struct task_struct *p, int niceval, int error);
long priority_set(unsigned int which, int who, int niceval);
long priority_get(unsigned int which, int who);
