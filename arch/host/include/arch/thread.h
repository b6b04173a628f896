/* The host's per-task state: the same record as the target's. */
#pragma once

#include <zelvo/types.h>

struct thread_struct {
	unsigned long ksp;
	void *pgdir;
	unsigned long pid;
};
