/* POSIX timers, CPU-time clocks and interval timers (kernel/time/posix-*.cpp, itimer.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/hrtimer.h>
#include <zelvo/posix-timers_types.h>

struct task_struct;

/* From every tick: the CPU-time timers and limits of the current task. */
void cpu_timers_tick(struct task_struct *tsk);

/* Exit and exec: every timer of the process goes. */
void posix_timers_exit_all(struct task_struct *tsk);
/* Exit and exec: the thread's (or the process's) CPU timers leave their queues. */
void posix_cpu_timers_detach(struct task_struct *tsk);
void posix_cpu_timers_detach_group(struct task_struct *tsk);
/* A new process: empty bases, the CPU-time limit armed unless infinite. */
void cpu_timer_bases_group_init(struct posix_cputimers *pct, unsigned long cpu_limit);
/* A thread's empty bases. */
void cpu_timer_bases_init(struct cpu_timer_base *bases);
/* A new soft CPU-time limit in seconds: the process limit is rearmed to it. */
void cpu_limit_update(struct task_struct *task, unsigned long seconds);

/* The real-time interval timer's expiry: SIGALRM to the process. */
enum hrtimer_restart itimer_real_fn(struct hrtimer *timer);
