/* The task switch and the idle wait (arch/host/kernel/process.cpp). */
#pragma once

#include <arch/irqflags.h>
#include <e500/switch_to.h>

/* The host's stand-in for user mode: what a task runs when it would enter it (set by a test). */
extern void (*host_user_mode_entry)(void);
