/*
 * Per-task processor state of the e500 core, embedded in task_struct. The
 * vectors and the task switch reach it through SPRG3 at the offsets of
 * <e500/layout.h>, asserted here.
 */
#pragma once

#include <zelvo/types.h>
#include <e500/layout.h>
#include <e500/mmu.h>

struct pt_regs;

/* The debug-register images a task carries, loaded when it or its predecessor debugs. */
struct thread_debug {
	unsigned long dbcr0;
	unsigned long dbcr1;
	unsigned long dbcr2;
	unsigned long dbsr; /* the last debug status the debug handler saw */
	unsigned long iac1;
	unsigned long iac2;
	unsigned long dac1;
	unsigned long dac2;
};

struct thread_struct {
	unsigned long ksp; /* kernel stack pointer while switched out: the switch frame */
	struct pt_regs *regs; /* the user frame, null for a kernel thread */
	/* Save area of the base-level prologue and the TLB-miss handlers. */
	unsigned long scratch[4];
	pgd_t *pgdir; /* directory of the address space, walked on user TLB misses */
	unsigned long pid; /* user context id loaded while user access is open; -1 until switched to */
	union {
		struct thread_debug debug;
		/* The exception road's names for the images it reads. */
		struct {
			unsigned long dbcr0, dbcr1, dbcr2, dbsr;
		};
	};
	unsigned long trap_nr; /* signal code of the last hardware-breakpoint trap */
	/* SPE state: upper halves of r0-r31, the accumulator, status and control. */
	unsigned long evr[32];
	unsigned long acc_pad; /* puts acc on a doubleword for its load and store, on the host too */
	u64 acc;
	unsigned long spefscr;
	unsigned long spefscr_last; /* SPEFSCR when software exception mode was chosen */
	int used_spe;
	unsigned long fpexc_mode;
	unsigned long align_ctl;
	/* The idle wait's flags, read by the kernel-mode entry (LOCAL_FLAG_*). */
	unsigned long local_flags;
};

/*
 * The one part of thread_struct a user copy may reach: the SPE register
 * images (upper halves, accumulator, status), which signal frames and the
 * register sets hand to and take from user space. The task cache's
 * user-copy region is this range.
 */
static inline void thread_usercopy_region(unsigned long *offset, unsigned long *size)
{
	*offset = __builtin_offsetof(struct thread_struct, evr);
	*size = __builtin_offsetof(struct thread_struct, spefscr) + sizeof(unsigned long) - *offset;
}

static_assert(__builtin_offsetof(struct thread_struct, ksp) == THREAD_KSP, "thread stack pointer");
static_assert(__builtin_offsetof(struct thread_struct, regs) == THREAD_REGS, "thread user frame");
static_assert(__builtin_offsetof(struct thread_struct, scratch) == THREAD_SCRATCH, "thread scratch words");
static_assert(__builtin_offsetof(struct thread_struct, pgdir) == THREAD_PGDIR, "thread page directory");
static_assert(__builtin_offsetof(struct thread_struct, pid) == THREAD_PID, "thread context id");
static_assert(__builtin_offsetof(struct thread_struct, debug.dbcr0) == THREAD_DBCR0, "thread debug control image");
static_assert(__builtin_offsetof(struct thread_struct, dbsr) == __builtin_offsetof(struct thread_struct, debug.dbsr),
	      "one debug status image");
static_assert(__builtin_offsetof(struct thread_struct, evr) == THREAD_EVR, "thread SPE upper halves");
static_assert(__builtin_offsetof(struct thread_struct, acc) == THREAD_ACC, "thread SPE accumulator");
static_assert(__builtin_offsetof(struct thread_struct, spefscr) == THREAD_SPEFSCR, "thread SPE status");
static_assert(__builtin_offsetof(struct thread_struct, used_spe) == THREAD_USED_SPE, "thread SPE use");
static_assert(__builtin_offsetof(struct thread_struct, local_flags) == THREAD_LOCAL_FLAGS, "thread local flags");
