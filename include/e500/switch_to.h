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

struct pt_regs;
struct thread_struct;

/* The first registers of a program being executed: entry, stack, user mode. */
void start_thread(struct pt_regs *regs, unsigned long entry, unsigned long sp);
/* Flushes the source's live unit state, then copies the whole task record. */
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
/* Gives a kernel thread that executes a program a user frame at the top of its stack. */
void arch_setup_new_exec(void);
/* Debug images of a new program: no compares, user-mode matches only. */
void debug_state_reset(struct thread_struct *thread);
/*
 * Process-control modes: floating-point exceptions, endianness (big only),
 * unaligned access. 0, -EINVAL for an unsupported value, -EFAULT for a bad
 * user address.
 */
int set_fpexc_mode(struct task_struct *tsk, unsigned int val);
int get_fpexc_mode(struct task_struct *tsk, unsigned long adr);
int set_endian(struct task_struct *tsk, unsigned int val);
int get_endian(struct task_struct *tsk, unsigned long adr);
int set_unalign_ctl(struct task_struct *tsk, unsigned int val);
int get_unalign_ctl(struct task_struct *tsk, unsigned long adr);
/* Register block, call trace and, for kernel frames, the instruction words. */
void show_regs(struct pt_regs *regs);
/* The register block alone. */
void register_dump(struct pt_regs *regs);
/* Whether size bytes at sp lie in the task's kernel stack or an interrupt stack. */
int stack_pointer_valid(unsigned long sp, struct task_struct *task, unsigned long size);

/* Waits in the board's power-saving state for an interrupt; returns with interrupts disabled. */
static inline void arch_cpu_idle(void)
{
	if (ppc_md.power_save)
		ppc_md.power_save();
	arch_local_irq_disable();
}
