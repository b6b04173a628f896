/*
 * Sections in which a user-memory access must not sleep in the fault
 * handler: a missing page makes the access fail instead of being faulted
 * in. The count nests. With one processor and no forced preemption a task
 * never leaves the processor inside such a section, so one count serves
 * whichever task runs (mm/pagefault.cpp); it moves into the task record when
 * tasks switch inside these sections.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

#ifndef __user
#define __user
#endif

extern int pagefault_disable_count;

static inline void pagefault_disable(void)
{
	pagefault_disable_count++;
	barrier();
}

static inline void pagefault_enable(void)
{
	barrier();
	pagefault_disable_count--;
}

static inline bool pagefault_disabled(void) { return pagefault_disable_count != 0; }

/* The whole range or nothing: 0, or -EFAULT for a range outside user space or a fault. */
[[nodiscard]] long copy_to_user_nofault(void __user *dst, const void *src, size_t size);
