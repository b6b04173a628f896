/*
 * The register frame every exception, interrupt and system call saves. Words
 * 0-43 are the user-visible register set (their order gives the ptrace
 * register numbers); signal frames and user contexts carry words 0-47.
 * The host stands in for the same processor and saves the same frame, so
 * both architecture layers' <arch/ptrace.h> take the record from here.
 */
#pragma once

#include <zelvo/types.h>
#include <e500/reg.h>

struct pt_regs {
	unsigned long gpr[32];
	unsigned long nip;
	unsigned long msr;
	unsigned long orig_gpr3;
	unsigned long ctr;
	unsigned long link;
	unsigned long xer;
	unsigned long ccr;
	unsigned long mq;
	unsigned long trap;
	unsigned long dar;   /* DEAR on this core */
	unsigned long dsisr; /* ESR, or DBSR for debug events */
	unsigned long result;
	unsigned long kuap;  /* user-access state at entry from kernel mode */
	unsigned long pad_[3];
	/* Saved by the critical, machine-check and debug prologues only. */
	unsigned long mas0, mas1, mas2, mas3, mas6, mas7;
	unsigned long srr0, srr1;
	unsigned long csrr0, csrr1;
	unsigned long dsrr0, dsrr1;
};

static_assert(sizeof(struct pt_regs) == 60 * 4, "pt_regs is sixty words");
static_assert(__builtin_offsetof(struct pt_regs, nip) == 32 * 4, "pt_regs.nip");
static_assert(__builtin_offsetof(struct pt_regs, trap) == 40 * 4, "pt_regs.trap");
static_assert(__builtin_offsetof(struct pt_regs, result) == 43 * 4, "pt_regs.result");
static_assert(__builtin_offsetof(struct pt_regs, kuap) == 44 * 4, "pt_regs.kuap");
static_assert(__builtin_offsetof(struct pt_regs, mas0) == 48 * 4, "pt_regs.mas0");
static_assert(__builtin_offsetof(struct pt_regs, dsrr1) == 59 * 4, "pt_regs.dsrr1");

/* The low four bits of the trap word mark the level; bit 0x1 of a system-call frame forbids a restart. */
#define TRAP_LEVEL_MASK 0xf
#define TRAP(regs) ((regs)->trap & ~(unsigned long)TRAP_LEVEL_MASK)

static inline bool user_mode(const struct pt_regs *regs) { return regs->msr & MSR_PR; }
static inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->nip; }
static inline unsigned long user_stack_pointer(const struct pt_regs *regs) { return regs->gpr[1]; }
