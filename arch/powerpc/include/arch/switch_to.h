/* The task switch and the idle wait (arch/powerpc/kernel/process.cpp). */
#pragma once

#include <arch/irqflags.h>
#include <e500/switch_to.h>

struct thread_debug;

/* A boot task's wait ends on an interrupt here: nothing to watch. */
static inline void arch_boot_task_waits(bool progress) { (void)progress; }

/* Machine-state unit bits: clear them if any is set; set the missing ones, giving the new MSR. */
void __msr_check_and_clear(unsigned long bits);
unsigned long msr_check_and_set(unsigned long bits);
/* The lazy SPE save: what the task's user frame owns goes back to its thread state. */
void giveup_all(struct task_struct *task);
void giveup_spe(struct task_struct *task);
void flush_all_to_thread(struct task_struct *task);
void enable_kernel_spe(void);
/* Loads the debug registers when the current or the next task debugs internally. */
void switch_booke_debug_regs(const struct thread_debug *next);
int ppc_breakpoint_available(void);
