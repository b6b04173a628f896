/*
 * Scheduling policies and priorities (kernel/sched/policy.cpp): changing a
 * task's policy, parameters and nice value, boosting by priority-inheriting
 * locks, and the user-space record of the attribute system calls.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

/* Policy argument bit asking for reset-on-fork; policy -1 keeps the current one. */
#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_POLICY_KEEP (-1)

/* Attribute flags. */
#define SCHED_FLAG_RESET_ON_FORK 0x01
#define SCHED_FLAG_RECLAIM 0x02
#define SCHED_FLAG_DL_OVERRUN 0x04
#define SCHED_FLAG_KEEP_POLICY 0x08
#define SCHED_FLAG_KEEP_PARAMS 0x10
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40
#define SCHED_FLAG_ALL 0x7F
/* The deadline class's special entity: no parameters, admission always passes. Kernel only. */
#define SCHED_FLAG_DL_SPECIAL 0x10000000

#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56

/* The attribute record as the kernel holds it; user space sees it big-endian, as this processor stores it. */
struct sched_attributes {
	u32 size;
	s32 policy;
	u64 flags;
	s32 nice;
	u32 priority;
	u64 runtime;
	u64 deadline;
	u64 period;
	u32 util_min;
	u32 util_max;
};
static_assert(sizeof(struct sched_attributes) == SCHED_ATTR_SIZE_VER1, "56 bytes in its current size");
static_assert(__builtin_offsetof(struct sched_attributes, nice) == 16, "nice at 16");
static_assert(__builtin_offsetof(struct sched_attributes, runtime) == 24, "runtime at 24");
static_assert(__builtin_offsetof(struct sched_attributes, period) == 40, "period ends the first size");
static_assert(__builtin_offsetof(struct sched_attributes, util_min) == SCHED_ATTR_SIZE_VER0, "clamps from size 56");

/* The one-word record of the parameter calls. */
struct sched_param_word {
	s32 sched_priority;
};

int sched_setscheduler_core(struct task_struct *p, const struct sched_attributes *attr, bool user, bool pi);
int sched_setscheduler_user(int pid, int policy, const struct sched_param_word __user *param);
int sched_setscheduler_kernel(struct task_struct *p, int policy, const struct sched_param_word *param);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attributes *attr);
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
void set_user_nice(struct task_struct *p, long nice);
int task_can_nice(const struct task_struct *p, int nice);
int task_prio_value(const struct task_struct *p);
static inline int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->nice_prio); }
void task_pi_setprio(struct task_struct *p, struct task_struct *boost);
void rt_tasks_normalize(void);

struct ctl_table;
/* The real-time class's settings (kernel/sched/rt.cpp). */
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
extern unsigned int sched_rr_timeslice;
int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* The deadline class's settings (kernel/sched/deadline.cpp). */
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
