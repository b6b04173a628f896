/*
 * CPU time accounting (kernel/sched/cputime.cpp): the processor's time
 * counters and the tick charge, and the scaled user and system times that
 * reports give.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

/* Indices of the processor's time counters, in ns. */
enum cpu_time_index {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_CPU_TIMES,
};

struct cpu_time_counters {
	u64 cpustat[NR_CPU_TIMES];
};
/* The one processor's counters (read by /proc/stat). */
extern struct cpu_time_counters cpu_times;

/* Raw sums of a task or thread group. */
struct cputime_sample {
	u64 system_ns;
	u64 user_ns;
	u64 runtime_ns;
};

void account_user_time(struct task_struct *p, u64 ns);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 ns);
void account_system_index_time(struct task_struct *p, u64 ns, int index);
void account_guest_time(struct task_struct *p, u64 ns);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_sum(struct task_struct *t, struct cputime_sample *out);
/* Scales sample's split to its run time, never below what reported holds, and records it there. */
void cputime_adjust_scaled(const struct cputime_sample *sample, struct cputime_reported *reported, u64 *ut,
			   u64 *st);
