/* Per-task processor state of the e500 core, embedded in task_struct. */
#pragma once

#include <zelvo/types.h>
#include <e500/layout.h>
#include <e500/mmu.h>

struct pt_regs;

struct thread_struct {
	unsigned long ksp; /* kernel stack pointer while switched out */
	struct pt_regs *regs; /* the user frame, null for a kernel thread */
	/* Save area of the base-level prologue and the TLB-miss handlers. */
	unsigned long scratch[4];
	pgd_t *pgdir; /* directory of the address space, walked on user TLB misses */
	unsigned long pid; /* user context id loaded while user access is open */
};

static_assert(__builtin_offsetof(struct thread_struct, scratch) == THREAD_SCRATCH, "thread scratch words");
static_assert(__builtin_offsetof(struct thread_struct, pgdir) == THREAD_PGDIR, "thread page directory");
