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
#include <e500/layout.h>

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

/* The frame every vector builds: back chain, link save, marker, a spare word, the registers. */
struct exception_frame {
	unsigned long back_chain;
	unsigned long lr_save;
	unsigned long regs_marker; /* REGS_MARKER while live, 0 once a return path consumed it */
	unsigned long unused;
	struct pt_regs regs;
};
static_assert(sizeof(struct exception_frame) == INT_FRAME_SIZE, "the exception frame is 256 bytes");
static_assert(__builtin_offsetof(struct exception_frame, regs_marker) == FRAME_MARKER, "frame marker");
static_assert(__builtin_offsetof(struct exception_frame, regs) == FRAME_REGS, "frame registers");
#define PT_CHECK(field, off) \
	static_assert(FRAME_REGS + __builtin_offsetof(struct pt_regs, field) == (off), "pt_regs." #field)
PT_CHECK(gpr[13], PT_GPR(13));
PT_CHECK(nip, PT_NIP);
PT_CHECK(msr, PT_MSR);
PT_CHECK(orig_gpr3, PT_ORIG_GPR3);
PT_CHECK(ctr, PT_CTR);
PT_CHECK(link, PT_LINK);
PT_CHECK(xer, PT_XER);
PT_CHECK(ccr, PT_CCR);
PT_CHECK(trap, PT_TRAP);
PT_CHECK(dar, PT_DAR);
PT_CHECK(dsisr, PT_DSISR);
PT_CHECK(result, PT_RESULT);
PT_CHECK(kuap, PT_KUAP);
PT_CHECK(mas0, PT_MAS0);
PT_CHECK(mas6, PT_MAS6);
PT_CHECK(srr0, PT_SRR0);
PT_CHECK(csrr0, PT_CSRR0);
PT_CHECK(dsrr0, PT_DSRR0);
PT_CHECK(dsrr1, PT_DSRR1);
#undef PT_CHECK

/* Trap words of the vectors (low four bits: level, or no-restart on a system call). */
#define TRAP_NORESTART 0x1
#define TRAP_SYSCALL 0xc00
/* A frame whose vector is unknown. */
#define UNRECOVERABLE_FRAME_TRAP (~0UL)

/* CR0[SO]: the system call failed. */
#define CR0_SO 0x10000000

static inline bool trap_is_syscall(const struct pt_regs *regs) { return TRAP(regs) == TRAP_SYSCALL; }
static inline bool trap_norestart(const struct pt_regs *regs) { return regs->trap & TRAP_NORESTART; }
static inline void set_trap_norestart(struct pt_regs *regs) { regs->trap |= TRAP_NORESTART; }

/* The user frame of a task sits at the top of its kernel stack. */
static inline struct pt_regs *stack_user_regs(void *stack_base)
{
	return &((struct exception_frame *)((char *)stack_base + THREAD_SIZE - INT_FRAME_SIZE))->regs;
}

/* Requests of the process-trace call that the architecture answers. */
#define PTRACE_PEEKUSR 3
#define PTRACE_POKEUSR 6
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_GETEVRREGS 20
#define PTRACE_SETEVRREGS 21
#define PTRACE_GET_DEBUGREG 25
#define PTRACE_SET_DEBUGREG 26
#define PPC_PTRACE_DELHWDEBUG 0x87
#define PPC_PTRACE_SETHWDEBUG 0x88
#define PPC_PTRACE_GETHWDBGINFO 0x89

/* A hardware breakpoint or watchpoint as the tracer asks for it. */
struct ppc_hw_breakpoint {
	u32 version;
	u32 trigger_type;
	u32 addr_mode;
	u32 condition_mode;
	u64 addr;
	u64 addr2;
	u64 condition_value;
};
static_assert(sizeof(struct ppc_hw_breakpoint) == 40, "breakpoint request");
static_assert(__builtin_offsetof(struct ppc_hw_breakpoint, addr) == 16, "breakpoint address");
static_assert(__builtin_offsetof(struct ppc_hw_breakpoint, condition_value) == 32, "breakpoint condition");

#define PPC_BREAKPOINT_TRIGGER_EXECUTE 0x1
#define PPC_BREAKPOINT_TRIGGER_READ 0x2
#define PPC_BREAKPOINT_TRIGGER_WRITE 0x4
#define PPC_BREAKPOINT_MODE_EXACT 0x0
#define PPC_BREAKPOINT_MODE_RANGE_INCLUSIVE 0x1
#define PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE 0x2
#define PPC_BREAKPOINT_MODE_MASK 0x3

/* What the debug registers offer, for the tracer. */
struct ppc_debug_info {
	u32 version;
	u32 num_instruction_bps;
	u32 num_data_bps;
	u32 num_condition_regs;
	u32 data_bp_alignment;
	u32 sizeof_condition;
	u64 features;
};
static_assert(sizeof(struct ppc_debug_info) == 32, "debug information record");
static_assert(__builtin_offsetof(struct ppc_debug_info, features) == 24, "debug features");

#define PPC_DEBUG_FEATURE_INSN_BP_RANGE 0x1
#define PPC_DEBUG_FEATURE_INSN_BP_MASK 0x2

struct task_struct;
/* The architecture's requests; the rest go to the generic handler. */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long ppc_set_hwdebug(struct task_struct *task, const struct ppc_hw_breakpoint *bp);
long ppc_del_hwdebug(struct task_struct *task, long handle);
void trace_single_step_enable(struct task_struct *task);
void trace_block_step_enable(struct task_struct *task);
void trace_single_step_disable(struct task_struct *task);
