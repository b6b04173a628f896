/*
 * Rewriting instructions of the running kernel (kernel/code-patching.cpp).
 * Instruction words are big-endian in memory on every build; they are read
 * and built here as values.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <e500/mmu.h>

#define PPC_INST_NOP 0x60000000U
#define PPC_INST_SYNC 0x7c0004acU
#define PPC_INST_LWSYNC 0x7c2004acU
#define PPC_INST_ISYNC 0x4c00012cU
#define PPC_INST_BRANCH 0x48000000U
#define PPC_INST_BRANCH_COND 0x40000000U

/* Branch flags: the link and absolute-address bits of the instruction. */
#define BRANCH_SET_LINK 0x1
#define BRANCH_ABSOLUTE 0x2

/* Conditional branch options: branch when CR0[eq] is false ("bne"). */
#define BRANCH_COND_NE 0x00820000

static inline u32 ppc_inst_read(const u32 *addr) { return be32_to_cpu(*(const volatile __be32 *)addr); }
static inline unsigned int ppc_inst_opcode(u32 instr) { return instr >> 26; }

struct mutex;
/* Held around a multi-word rewrite of code. */
extern struct mutex text_mutex;

/* Stores the word and makes the instruction fetch see it; 0, or -1 when the store faulted. */
int text_patch_raw(u32 *addr, u32 instr);
/* The same for read-only text: through a private writable alias once one exists. */
int text_patch_instruction(u32 *addr, u32 instr);
/* Patches an unconditional branch to target; -34 when it cannot reach. */
int text_patch_branch(u32 *addr, unsigned long target, int flags);

/* Builds a branch; 0, or 1 when target is out of reach or misaligned. */
int branch_create(u32 *instr, const u32 *addr, unsigned long target, int flags);
int branch_create_conditional(u32 *instr, const u32 *addr, unsigned long target, int flags);
/* Whether the instruction is a branch whose target depends on its address. */
bool branch_is_relative(u32 instr);
/* The target of the branch at addr, or 0 when it is no branch. */
unsigned long branch_target_of(const u32 *addr);
/* Re-encodes the branch at src for dest, same target; 1 (and 0 stored) when it cannot. */
int branch_translate(u32 *instr, const u32 *dest, const u32 *src);

/* Private alias page for patching; set up by the start-up sequence. */
struct static_key;
extern struct static_key text_poke_ready;
void text_poke_init(void);
int text_poke_area_cpu_up(unsigned int cpu);
int text_poke_area_cpu_down(unsigned int cpu);

struct vm_struct;
struct text_poke_context {
	struct vm_struct *area;
	unsigned long addr;
	pte_t *pte;
};
extern struct text_poke_context text_poke_context;
