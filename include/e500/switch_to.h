/*
 * The architecture half of a task switch, the set-up of a new task's
 * stack, and the idle wait; the same interface in both architecture layers.
 */
#pragma once

#include <zelvo/types.h>
#include <e500/machdep.h>

struct task_struct;
struct clone_request;

/* Switches the processor from prev to next; returns, in next's context, the task that ran before. */
struct task_struct *task_switch(struct task_struct *prev, struct task_struct *next);
/* Saves the source's live processor state into its record, then copies the whole record: 0. */
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
/* Prepares a new task's kernel stack so that the first switch to it enters its start routine. */
int copy_thread(struct task_struct *p, const struct clone_request *args);
/* Saves a task's live SPE registers into its thread state before a frame reads them. */
void spe_flush_to_thread(struct task_struct *task);
/* A kernel stack goes back to the page allocator. */
void arch_stack_release(void *stack);

/* Waits in the board's power-saving state for an interrupt; returns with interrupts disabled. */
static inline void arch_cpu_idle(void)
{
	if (ppc_md.power_save)
		ppc_md.power_save();
	arch_local_irq_disable();
}
