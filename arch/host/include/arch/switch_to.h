/* The task switch and the idle wait (arch/host/kernel/process.cpp). */
#pragma once

#include <arch/irqflags.h>
#include <e500/switch_to.h>

/* The host's stand-in for user mode: what a task runs when it would enter it (set by a test). */
extern void (*host_user_mode_entry)(void);

/*
 * Called after each wait of the boot task; progress: another task ran or
 * something woke the boot task. Waits without progress in one spin for
 * longer than host_boot_wait_limit_ms panic.
 */
void arch_boot_task_waits(bool progress);
extern unsigned int host_boot_wait_limit_ms;
