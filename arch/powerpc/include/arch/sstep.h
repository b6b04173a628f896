/*
 * Decoding and software execution of single e500 instructions: the
 * alignment fix-up and other exception paths perform here what the core
 * refused. Only the 32-bit integer subset is understood.
 */
#pragma once

#include <zelvo/types.h>

struct pt_regs;

enum instruction_type {
	COMPUTE = 0,
	LOAD = 1,
	LOAD_MULTI = 2,
	LOAD_FP = 3,
	LOAD_VMX = 4,
	LOAD_VSX = 5,
	STORE = 6,
	STORE_MULTI = 7,
	STORE_FP = 8,
	STORE_VMX = 9,
	STORE_VSX = 10,
	LARX = 11,
	STCX = 12,
	BRANCH = 13,
	MFSPR = 14,
	MTSPR = 15,
	CACHEOP = 16,
	BARRIER = 17,
	SYSCALL = 18,
	SYSCALL_VECTORED_0 = 19,
	MFMSR = 20,
	MTMSR = 21,
	RFI = 22,
	INTERRUPT = 23,
	UNKNOWN = 24,
};

#define INSTR_TYPE_MASK 0x1f

/* Compute flags. */
#define SETREG 0x20
#define SETCC 0x40
#define SETXER 0x80
/* Branch flags. */
#define SETLK 0x20
#define BRTAKEN 0x40
#define DECCTR 0x80
/* Load/store flags. */
#define SIGNEXT 0x20
#define UPDATE 0x40
#define BYTEREV 0x80
/* Barrier kinds. */
#define BARRIER_SYNC 0x00
#define BARRIER_ISYNC 0x20
#define BARRIER_EIEIO 0x40
/* Cache operations. */
#define CACHEOP_MASK 0x700
#define DCBST 0x000
#define DCBF 0x100
#define DCBTST 0x200
#define DCBT 0x300
#define ICBI 0x400
#define DCBZ 0x500
#define PREFIXED 0x800

#define SIZE(n) ((n) << 12)
#define GETSIZE(t) ((t) >> 12)
#define GETTYPE(t) ((t) & INSTR_TYPE_MASK)

/* The interrupt an instruction would raise: a program check, and its status bits. */
#define INTERRUPT_PROGRAM 0x700
#define PROGRAM_TRAP 0x20000
#define PROGRAM_PRIV 0x40000

struct analysed_instruction {
	int type;
	int reg;
	u32 val;
	u32 ea;
	int update_reg;
	int spr;
	u32 ccval;
	u32 xerval;
	u8 element_size;
	u8 vsx_flags;
};

/* 1 when register updates describe the whole effect, else 0. Never negative. */
int analyse_instr(struct analysed_instruction *op, const struct pt_regs *regs, u32 word);
void regs_apply_op(struct pt_regs *regs, const struct analysed_instruction *op);
int loadstore_emulate(struct pt_regs *regs, const struct analysed_instruction *op);
int dcbz_emulate(unsigned long address, struct pt_regs *regs);
/* 1 done, 0 the caller executes it, -1 not emulable. */
int step_emulate(struct pt_regs *regs, u32 word);
int user_mem_read_chunked(void *dst, unsigned long src, unsigned long count, struct pt_regs *regs);
int user_mem_write_chunked(unsigned long dst, const void *src, unsigned long count, struct pt_regs *regs);

/* The user instruction word at nip: 0 or -EFAULT (traps.cpp). */
int user_insn_read(struct pt_regs *regs, u32 *insn);
/* The alignment fix-up (align.cpp): 1 emulated, 0 not handled, else an error. */
int fix_alignment(struct pt_regs *regs);
int spe_alignment_emulate(struct pt_regs *regs, unsigned int reg, u32 word);
