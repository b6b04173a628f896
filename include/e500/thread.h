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
	/* Exception entry and exit: the task's DBCR0 image and the idle-wait flags. */
	unsigned long dbcr0;
	unsigned long local_flags;
	/* Fault reporting: the trap kind of the last fault signal, the DBSR image. */
	unsigned long trap_nr;
	unsigned long dbsr;
	/* SPE state: upper halves of r0-r31, the accumulator, status, exception mode. */
	unsigned long evr[32];
	u64 acc;
	unsigned long spefscr;
	unsigned long fpexc_mode;
	int used_spe;
};

static_assert(__builtin_offsetof(struct thread_struct, scratch) == THREAD_SCRATCH, "thread scratch words");
static_assert(__builtin_offsetof(struct thread_struct, pgdir) == THREAD_PGDIR, "thread page directory");
static_assert(__builtin_offsetof(struct thread_struct, dbcr0) == THREAD_DBCR0, "thread debug control image");
static_assert(__builtin_offsetof(struct thread_struct, local_flags) == THREAD_LOCAL_FLAGS, "thread local flags");
static_assert(__builtin_offsetof(struct thread_struct, evr) == THREAD_EVR, "thread SPE upper halves");
static_assert(__builtin_offsetof(struct thread_struct, acc) == THREAD_ACC, "thread SPE accumulator");
static_assert(__builtin_offsetof(struct thread_struct, used_spe) == THREAD_USED_SPE, "thread SPE use");
