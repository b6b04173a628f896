/* The running task: r2 holds it from the entry code on (the ABI reserves r2). */
#pragma once

#include <zelvo/compiler.h>

struct task_struct;

static __always_inline struct task_struct *get_current(void)
{
	struct task_struct *task;
	__asm__("mr %0, 2" : "=r"(task));
	return task;
}

/* Used only by a context switch: makes next the running task. */
static __always_inline void set_current(struct task_struct *next)
{
	__asm__ __volatile__("mr 2, %0" ::"r"(next) : "memory");
}
