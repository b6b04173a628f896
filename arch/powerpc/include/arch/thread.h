/* Per-task processor state of the e500 core, embedded in task_struct. */
#pragma once

#include <zelvo/types.h>

struct thread_struct {
	unsigned long ksp; /* kernel stack pointer while switched out */
	void *pgdir;
	unsigned long pid; /* user context id */
};
