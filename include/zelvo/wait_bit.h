/*
 * Waiting on a variable's address (kernel/sched/wait_bit.cpp): sleepers and
 * wakers meet on a wait queue chosen by hashing the address, so the variable
 * needs no wait queue of its own.
 */
#pragma once

#include <zelvo/wait.h>

struct wait_queue_head *__var_waitqueue(const void *p);
/* Wakes every task waiting on var; a waiter then tests its condition again. */
void wake_up_var(const void *var);

/* Sleeps uninterruptibly until condition holds; wake_up_var(var) makes it look again. */
#define wait_var_event(var, condition) \
	do { \
		if (condition) \
			break; \
		(void)___wait_event(*__var_waitqueue(var), condition, TASK_UNINTERRUPTIBLE, 0, 0, \
				    schedule()); \
	} while (0)
