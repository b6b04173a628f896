/*
 * The task record. Only what start-up needs so far; the scheduler and
 * process subsystems grow it in place.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/thread.h>

/* Written into the lowest word of a kernel stack; a changed value is an overflow. */
#define STACK_END_MAGIC 0x57AC6E9D

struct task_struct {
	/* First word: preemption, softirq and hard-interrupt counts. */
	int preempt_count;
	unsigned long thread_flags;
	unsigned int __state;
	void *stack;
	int pid;
	int tgid;
	unsigned int flags;
	char comm[16];
	u32 reserved_[5];
	/* Per-task processor state; its offset is fixed for the entry code. */
	struct thread_struct thread;
};

extern struct task_struct init_task;
extern unsigned long init_stack[];
