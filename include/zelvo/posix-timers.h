/* POSIX timers and CPU-time clocks (kernel/time/posix-*.cpp). */
#pragma once

struct task_struct;

/* From every tick: the CPU-time timers and limits of the current task. */
void cpu_timers_tick(struct task_struct *tsk);
