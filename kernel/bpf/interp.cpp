// The BPF instruction interpreter: verified programs run instruction by
// instruction, dispatched through a table of handler addresses so that
// each handler jumps straight to the next. The verifier has proved the
// program safe; nothing here checks bounds, alignment or divisors.
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/atomic.h>
#include <zelvo/math64.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/compiler.h>
#include <arch/atomic.h>

// Executes BPF bytecode over an array of 64-bit registers. A bpf_interp_prog or bpf_interp_call
// variant sets up a stack and registers on the kernel stack, then enters ___bpf_prog_run, where
// each handler advances insn and jumps through jumptable until an exit returns R0. BPF-to-BPF
// calls must first be rewritten by bpf_patch_call_args, which picks the variant with enough stack;
// running one then nests another interpreter with its own registers. bpf_opcode_in_insntable
// answers separately which opcodes a program may contain, and that set differs from the set with
// handlers.
#define BPF_R0 regs[BPF_REG_0]
#define BPF_R1 regs[BPF_REG_1]
#define BPF_R2 regs[BPF_REG_2]
#define BPF_R3 regs[BPF_REG_3]
#define BPF_R4 regs[BPF_REG_4]
#define BPF_R5 regs[BPF_REG_5]
#define BPF_FP regs[BPF_REG_FP]
#define BPF_AX regs[BPF_REG_AX]
// DST, SRC, OFF and IMM all read through the current insn, so a handler must finish with them
// before it moves insn. IMM and OFF are signed, and the casts around their uses decide how they
// widen.
#define DST regs[insn->dst_reg()]
#define SRC regs[insn->src_reg()]
#define OFF ((s16)insn->off)
#define IMM ((s32)insn->imm)

typedef u64 (*bpf_helper_t)(u64, u64, u64, u64, u64);

// A call target is stored as a signed 32-bit distance from __bpf_call_base, so functions on either
// side of it can be reached. bpf_patch_call_args computes the inverse.
static inline unsigned long bpf_call_target(s32 imm) { return (unsigned long)__bpf_call_base + (unsigned long)(long)imm; }

// Signed 32-bit division and remainder over the absolute values, as the
// instruction defines them (no overflow even for S32_MIN / -1).
static inline u32 bpf_sdiv32(u32 a, u32 b)
{
	// Negation is done in u32, where it wraps, so S32_MIN becomes 0x80000000 and is divided as
	// that unsigned value.
	u32 q = ((s32)a < 0 ? -a : a) / ((s32)b < 0 ? -b : b);
	// The quotient is negative only if the signs differ. For -7 / 2 the absolute values give 3 and
	// the result is -3, rounded toward zero.
	return ((s32)a < 0) != ((s32)b < 0) ? -q : q;
}

static inline u32 bpf_smod32(u32 a, u32 b)
{
	// The divisor's sign plays no part in the result: 7 % -2 is 1, just as 7 % 2 is.
	u32 r = ((s32)a < 0 ? -a : a) % ((s32)b < 0 ? -b : b);
	// The remainder takes the sign of the dividend: -7 % 2 gives 1 from the absolute values, then
	// -1.
	return (s32)a < 0 ? -r : r;
}

// S64_MIN / -1 overflows the machine's divide: it wraps to S64_MIN, remainder 0.
static inline u64 bpf_sdiv64(u64 a, u64 b)
{
	// Unsigned negation gives the right quotient for every dividend, 7 becoming -7, and wraps for
	// the one that would overflow.
	if ((s64)b == -1)
		return -a;
	return (u64)div64_s64((s64)a, (s64)b);
}

static inline u64 bpf_smod64(u64 a, u64 b)
{
	if ((s64)b == -1)
		return 0;
	// Rebuilt from the quotient in wrapping arithmetic. For -7 and 3 the quotient is -2, and -7 -
	// (-2 * 3) leaves -1.
	return a - (u64)div64_s64((s64)a, (s64)b) * b;
}

// Converted classic programs read packet fields at any byte offset; the
// processor allows it, and a byte copy says so to the compiler.
template <typename T> static inline T bpf_load_any(u64 addr)
{
	// Also makes plain loads zero-extend: T is unsigned in each use here, so the returned value
	// widens to 64 bits with zeros above.
	T v;
	__builtin_memcpy(&v, (const void *)(unsigned long)addr, sizeof(v));
	return v;
}

// Logs the opcode first, since BUG() may end everything after it. The parameter must be called
// insn because IMM expands to that name.
static void bpf_interp_unknown(const struct bpf_insn *insn)
{
	pr_warn("BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", insn->code, (u32)IMM);
	BUG();
}

// Runs from insn with the registers given; R10 and the stack are the caller's.
static u64 ___bpf_prog_run(u64 *regs, const struct bpf_insn *insn)
{
	// Indexed by the full opcode byte, with all 256 entries filled so that no code can jump
	// through a null address. Each row covers four codes, and the position is the opcode: 0x04 is
	// ALU_ADD_K, 0x07 ALU64_ADD_K. Adding a handler means replacing the entry at exactly its code.
	// The probe, nospec, call-args and tail-call entries are internal forms that
	// bpf_opcode_in_insntable does not accept.
	static const void *const jumptable[256] = {
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_ADD_K, &&JMP_JA, &&JMP32_JA, &&ALU64_ADD_K,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_ADD_X, &&default_label, &&default_label, &&ALU64_ADD_X,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_SUB_K, &&JMP_JEQ_K, &&JMP32_JEQ_K, &&ALU64_SUB_K,
		&&LD_IMM_DW, &&default_label, &&default_label, &&default_label,
		&&ALU_SUB_X, &&JMP_JEQ_X, &&JMP32_JEQ_X, &&ALU64_SUB_X,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_MUL_K, &&JMP_JGT_K, &&JMP32_JGT_K, &&ALU64_MUL_K,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_MUL_X, &&JMP_JGT_X, &&JMP32_JGT_X, &&ALU64_MUL_X,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_DIV_K, &&JMP_JGE_K, &&JMP32_JGE_K, &&ALU64_DIV_K,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_DIV_X, &&JMP_JGE_X, &&JMP32_JGE_X, &&ALU64_DIV_X,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_OR_K, &&JMP_JSET_K, &&JMP32_JSET_K, &&ALU64_OR_K,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_OR_X, &&JMP_JSET_X, &&JMP32_JSET_X, &&ALU64_OR_X,
		&&default_label, &&LDX_PROBE, &&default_label, &&default_label,
		&&ALU_AND_K, &&JMP_JNE_K, &&JMP32_JNE_K, &&ALU64_AND_K,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_AND_X, &&JMP_JNE_X, &&JMP32_JNE_X, &&ALU64_AND_X,
		&&default_label, &&LDX_MEM_W, &&ST_MEM_W, &&STX_MEM_W,
		&&ALU_LSH_K, &&JMP_JSGT_K, &&JMP32_JSGT_K, &&ALU64_LSH_K,
		&&default_label, &&LDX_MEM_H, &&ST_MEM_H, &&STX_MEM_H,
		&&ALU_LSH_X, &&JMP_JSGT_X, &&JMP32_JSGT_X, &&ALU64_LSH_X,
		&&default_label, &&LDX_MEM_B, &&ST_MEM_B, &&STX_MEM_B,
		&&ALU_RSH_K, &&JMP_JSGE_K, &&JMP32_JSGE_K, &&ALU64_RSH_K,
		&&default_label, &&LDX_MEM_DW, &&ST_MEM_DW, &&STX_MEM_DW,
		&&ALU_RSH_X, &&JMP_JSGE_X, &&JMP32_JSGE_X, &&ALU64_RSH_X,
		&&default_label, &&LDX_MEMSX_W, &&default_label, &&default_label,
		&&ALU_NEG, &&JMP_CALL, &&default_label, &&ALU64_NEG,
		&&default_label, &&LDX_MEMSX_H, &&default_label, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&default_label, &&LDX_MEMSX_B, &&default_label, &&default_label,
		&&ALU_MOD_K, &&JMP_EXIT, &&default_label, &&ALU64_MOD_K,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_MOD_X, &&default_label, &&default_label, &&ALU64_MOD_X,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_XOR_K, &&JMP_JLT_K, &&JMP32_JLT_K, &&ALU64_XOR_K,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_XOR_X, &&JMP_JLT_X, &&JMP32_JLT_X, &&ALU64_XOR_X,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_MOV_K, &&JMP_JLE_K, &&JMP32_JLE_K, &&ALU64_MOV_K,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_MOV_X, &&JMP_JLE_X, &&JMP32_JLE_X, &&ALU64_MOV_X,
		&&default_label, &&default_label, &&ST_NOSPEC, &&STX_ATOMIC_W,
		&&ALU_ARSH_K, &&JMP_JSLT_K, &&JMP32_JSLT_K, &&ALU64_ARSH_K,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_ARSH_X, &&JMP_JSLT_X, &&JMP32_JSLT_X, &&ALU64_ARSH_X,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&ALU_END_TO_LE, &&JMP_JSLE_K, &&JMP32_JSLE_K, &&ALU64_END_TO_LE,
		&&default_label, &&default_label, &&default_label, &&STX_ATOMIC_DW,
		&&ALU_END_TO_BE, &&JMP_JSLE_X, &&JMP32_JSLE_X, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&default_label, &&JMP_CALL_ARGS, &&default_label, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&default_label, &&JMP_TAIL_CALL, &&default_label, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
		&&default_label, &&default_label, &&default_label, &&default_label,
	};
	// Counts tail calls within this run. It survives the switch to another program because a tail
	// call stays inside this function.
	u32 tail_call_cnt = 0;

// Steps to the next slot and dispatches. Jump handlers add their displacement first and leave the
// final step to this macro, which is why displacements are relative to the following instruction.
#define CONT ({ insn++; goto *jumptable[insn->code]; })
#define CONT_JMP ({ insn++; goto *jumptable[insn->code]; })

	// The first dispatch has no step, as insn already points at the instruction to run.
	goto *jumptable[insn->code];

	/* ALU with an immediate or a register operand. */
#define ALU(OPCODE, OP)                                  \
	ALU64_##OPCODE##_X : DST = DST OP SRC;           \
	CONT;                                            \
	ALU_##OPCODE##_X : DST = (u32)DST OP(u32) SRC;   \
	CONT;                                            \
	ALU64_##OPCODE##_K : DST = DST OP(u64)(s64)IMM;  \
	CONT;                                            \
	ALU_##OPCODE##_K : DST = (u32)DST OP(u32) IMM;   \
	CONT;
	// Each line yields four handlers. The 64-bit immediate forms sign-extend, so adding -1
	// subtracts one. The 32-bit forms compute in u32 and the assignment clears the upper half:
	// 0xffffffff + 1 leaves 0 in the whole register.
	ALU(ADD, +)
	ALU(SUB, -)
	ALU(AND, &)
	ALU(OR, |)
	ALU(XOR, ^)
	ALU(MUL, *)
#undef ALU
ALU64_LSH_X:
	// Register shift counts are masked because C++ leaves a shift by the full width or more
	// undefined. A count of 65 shifts by 1.
	DST = DST << (SRC & 63);
	CONT;
ALU_LSH_X:
	DST = (u32)DST << (SRC & 31);
	CONT;
ALU64_LSH_K:
	// Immediate counts are not masked, so they must already lie in 0 to 63, or 0 to 31 in the
	// 32-bit forms.
	DST = DST << IMM;
	CONT;
ALU_LSH_K:
	DST = (u32)DST << IMM;
	CONT;
ALU64_RSH_X:
	DST = DST >> (SRC & 63);
	CONT;
ALU_RSH_X:
	DST = (u32)DST >> (SRC & 31);
	CONT;
ALU64_RSH_K:
	DST = DST >> IMM;
	CONT;
ALU_RSH_K:
	DST = (u32)DST >> IMM;
	CONT;
ALU64_ARSH_X:
	DST = (u64)((s64)DST >> (SRC & 63));
	CONT;
ALU_ARSH_X:
	// The cast to s32 makes bit 31 the sign, and the outer cast to u32 keeps the copied sign bits
	// out of the upper half. 0x80000000 shifted by 4 gives 0xf8000000.
	DST = (u32)((s32)DST >> (SRC & 31));
	CONT;
ALU64_ARSH_K:
	DST = (u64)((s64)DST >> IMM);
	CONT;
ALU_ARSH_K:
	DST = (u32)((s32)DST >> IMM);
	CONT;
ALU_NEG:
	DST = (u32)-DST;
	CONT;
ALU64_NEG:
	DST = -DST;
	CONT;
ALU_MOV_X:
	// OFF holds the width to sign-extend from, 0 meaning a plain copy. The result is extended to
	// 32 bits and then zero-extended: a source byte of 0xff with OFF 8 gives 0xffffffff here, but
	// all 64 bits set in the 64-bit form.
	switch (OFF) {
	case 0: DST = (u32)SRC; break;
	case 8: DST = (u32)(s32)(s8)SRC; break;
	case 16: DST = (u32)(s32)(s16)SRC; break;
	}
	CONT;
ALU_MOV_K:
	DST = (u32)IMM;
	CONT;
ALU64_MOV_X:
	switch (OFF) {
	case 0: DST = SRC; break;
	case 8: DST = (u64)(s64)(s8)SRC; break;
	case 16: DST = (u64)(s64)(s16)SRC; break;
	case 32: DST = (u64)(s64)(s32)SRC; break;
	}
	CONT;
ALU64_MOV_K:
	DST = (u64)(s64)IMM;
	CONT;
LD_IMM_DW:
	// The low half is taken as u32 so that its sign does not overwrite the high half, which comes
	// from the second slot.
	DST = (u64)(u32)IMM | ((u64)(u32)(s32)insn[1].imm << 32);
	// Skips that second slot, which is data and must not be dispatched; CONT then moves to the
	// real next instruction.
	insn++;
	CONT;
	/* The divisor goes through AX: the destination may be the source. */
ALU64_DIV_X:
	BPF_AX = SRC;
	goto alu64_div;
ALU64_DIV_K:
	// Sign-extended even for the unsigned division, so an immediate of -1 divides by the largest
	// 64-bit value.
	BPF_AX = (u64)(s64)IMM;
alu64_div:
	// OFF selects the kind of division, 0 unsigned and 1 signed, just as the printer reads it. The
	// immediate and register forms meet here so that this choice is written once.
	switch (OFF) {
	case 0: DST = div64_u64(DST, BPF_AX); break;
	case 1: DST = bpf_sdiv64(DST, BPF_AX); break;
	}
	CONT;
ALU64_MOD_X:
	BPF_AX = SRC;
	goto alu64_mod;
ALU64_MOD_K:
	BPF_AX = (u64)(s64)IMM;
alu64_mod:
	switch (OFF) {
	case 0: {
		u64 rem;
		// Only the remainder is wanted. It comes back through the pointer and the quotient is
		// dropped.
		div64_u64_rem(DST, BPF_AX, &rem);
		DST = rem;
		break;
	}
	case 1: DST = bpf_smod64(DST, BPF_AX); break;
	}
	CONT;
ALU_DIV_X:
	// Only the low 32 bits of the divisor count, so whatever the upper half holds cannot affect
	// the result.
	BPF_AX = (u32)SRC;
	goto alu_div;
ALU_DIV_K:
	BPF_AX = (u32)IMM;
alu_div:
	switch (OFF) {
	case 0: DST = (u32)DST / (u32)BPF_AX; break;
	case 1: DST = bpf_sdiv32((u32)DST, (u32)BPF_AX); break;
	}
	CONT;
ALU_MOD_X:
	BPF_AX = (u32)SRC;
	goto alu_mod;
ALU_MOD_K:
	BPF_AX = (u32)IMM;
alu_mod:
	switch (OFF) {
	case 0: DST = (u32)DST % (u32)BPF_AX; break;
	case 1: DST = bpf_smod32((u32)DST, (u32)BPF_AX); break;
	}
	CONT;
	/* This system is big-endian: "to big-endian" only truncates. */
ALU_END_TO_BE:
	// A width of 64 needs no case, since the value is already in the right order and nothing is
	// cut off.
	switch (IMM) {
	case 16: DST = (u16)DST; break;
	case 32: DST = (u32)DST; break;
	}
	CONT;
ALU_END_TO_LE:
ALU64_END_TO_LE:
	// Both forms swap on a big-endian machine, so they share one body. Width 16 turns 0x1234 into
	// 0x3412 and clears the bits above.
	switch (IMM) {
	case 16: DST = __builtin_bswap16((u16)DST); break;
	case 32: DST = __builtin_bswap32((u32)DST); break;
	case 64: DST = __builtin_bswap64(DST); break;
	}
	CONT;

	/* Calls. */
JMP_CALL:
	// The verifier treats R1-R5 as clobbered; they are left as they are.
	BPF_R0 = ((bpf_helper_t)bpf_call_target(IMM))(BPF_R1, BPF_R2, BPF_R3, BPF_R4, BPF_R5);
	CONT;
JMP_CALL_ARGS:
	// Runs the callee in a nested interpreter. The displacement is in OFF, where
	// bpf_patch_call_args put it: a call at slot 5 with OFF 10 starts at slot 16. The callee has
	// its own register array, so the caller's R6 to R9 survive without being saved.
	BPF_R0 = ((bpf_call_variant_t)bpf_call_target(IMM))(BPF_R1, BPF_R2, BPF_R3, BPF_R4, BPF_R5, insn + OFF + 1);
	CONT;
JMP_TAIL_CALL: {
	struct bpf_array *array = (struct bpf_array *)(unsigned long)BPF_R2;
	// Cut to 32 bits and unsigned, so one comparison with max_entries covers every index,
	// including those that were negative.
	u32 index = (u32)BPF_R3;
	struct bpf_prog *prog;

	// A tail call that cannot be made is no error: it goes to out, and the program continues with
	// the instruction after it.
	if (unlikely(index >= array->map.max_entries))
		goto out;
	if (unlikely(tail_call_cnt >= MAX_TAIL_CALL_CNT))
		goto out;
	// Raised before the slot is looked at, so an attempt on an empty slot uses up one of the
	// allowed calls as well.
	tail_call_cnt++;
	// Read once, so that the pointer tested for null is the same one that is then followed, even
	// if the slot changes meanwhile.
	prog = (struct bpf_prog *)READ_ONCE(array->ptrs[index]);
	if (!prog)
		goto out;
	// Registers and stack stay as they are: the next program carries on.
	insn = prog->insns;
	// Dispatches without CONT, because insn already stands on the new program's first instruction
	// and a step would skip it.
	goto *jumptable[insn->code];
out:
	CONT;
}
JMP_JA:
	insn += OFF;
	CONT;
JMP32_JA:
	// The 32-bit class takes its distance from imm, for targets that 16 bits cannot reach.
	insn += IMM;
	CONT;
JMP_EXIT:
	// Ends this run only. In a nested call the value becomes R0 of the calling program.
	return BPF_R0;

	/* Conditional jumps: 64-bit and 32-bit compares. */
#define COND_JMP(SIGN, OPCODE, CMP_OP)                                               \
	JMP_##OPCODE##_X : if ((SIGN##64)DST CMP_OP(SIGN##64) SRC) {                 \
		insn += OFF;                                                         \
		CONT_JMP;                                                            \
	}                                                                            \
	CONT;                                                                        \
	JMP32_##OPCODE##_X : if ((SIGN##32)DST CMP_OP(SIGN##32) SRC) {               \
		insn += OFF;                                                         \
		CONT_JMP;                                                            \
	}                                                                            \
	CONT;                                                                        \
	JMP_##OPCODE##_K : if ((SIGN##64)DST CMP_OP(SIGN##64)(s64) IMM) {            \
		insn += OFF;                                                         \
		CONT_JMP;                                                            \
	}                                                                            \
	CONT;                                                                        \
	JMP32_##OPCODE##_K : if ((SIGN##32)DST CMP_OP(SIGN##32) IMM) {               \
		insn += OFF;                                                         \
		CONT_JMP;                                                            \
	}                                                                            \
	CONT;
	// The first argument sets the signedness of both operands. With 0xffffffff in DST and an
	// immediate of 0, JSGT jumps in the 64-bit form, where the value is positive, but not in the
	// 32-bit form, where it is -1. JSET jumps when the two operands share at least one set bit.
	COND_JMP(u, JEQ, ==)
	COND_JMP(u, JNE, !=)
	COND_JMP(u, JGT, >)
	COND_JMP(u, JLT, <)
	COND_JMP(u, JGE, >=)
	COND_JMP(u, JLE, <=)
	COND_JMP(u, JSET, &)
	COND_JMP(s, JSGT, >)
	COND_JMP(s, JSLT, <)
	COND_JMP(s, JSGE, >=)
	COND_JMP(s, JSLE, <=)
#undef COND_JMP

	/* Loads and stores. */
ST_NOSPEC:
	// No speculation barrier is needed on this processor.
	CONT;
// OFF is sign-extended before the addition, so negative offsets from the frame pointer reach down
// into the stack. Stores keep the low bytes of the source; an immediate is sign-extended first, so
// a DW store of -1 sets all 64 bits.
#define LDST(SIZEOP, SIZE)                                                         \
	STX_MEM_##SIZEOP : *(SIZE *)(unsigned long)(DST + (u64)(s64)OFF) = (SIZE)SRC;  \
	CONT;                                                                      \
	ST_MEM_##SIZEOP : *(SIZE *)(unsigned long)(DST + (u64)(s64)OFF) = (SIZE)(s64)IMM; \
	CONT;                                                                      \
	LDX_MEM_##SIZEOP : DST = bpf_load_any<SIZE>(SRC + (u64)(s64)OFF);            \
	CONT;
	// Plain loads clear the bits above the loaded size, while the LDX_MEMSX forms copy the sign: a
	// byte 0xff gives 255 here and -1 there.
	LDST(B, u8)
	LDST(H, u16)
	LDST(W, u32)
	LDST(DW, u64)
#undef LDST
#define LDSX(SIZEOP, SIZE)                                                                 \
	LDX_MEMSX_##SIZEOP : DST = (u64)(s64) * (const SIZE *)(unsigned long)(SRC + (u64)(s64)OFF); \
	CONT;
	LDSX(B, s8)
	LDSX(H, s16)
	LDSX(W, s32)
#undef LDSX
LDX_PROBE:
	// No fault-tolerant kernel read exists here: probing loads read nothing.
	DST = 0;
	CONT;

STX_ATOMIC_W: {
	atomic_t *v = (atomic_t *)(unsigned long)(DST + (u64)(s64)OFF);
	// A second view of the same word, for the exchange operations, which take a u32 pointer rather
	// than an atomic_t.
	volatile u32 *w = (volatile u32 *)v;

	switch (IMM) {
	case BPF_ADD: (void)arch_atomic_fetch_add((int)(u32)SRC, v); break;
	// The fetching forms put the old value into the source register. The cast to u32 matters
	// because the call yields an int, and a negative one would otherwise fill the upper half with
	// ones.
	case BPF_ADD | BPF_FETCH: SRC = (u32)arch_atomic_fetch_add((int)(u32)SRC, v); break;
	case BPF_AND: (void)arch_atomic_fetch_and((int)(u32)SRC, v); break;
	case BPF_AND | BPF_FETCH: SRC = (u32)arch_atomic_fetch_and((int)(u32)SRC, v); break;
	case BPF_OR: (void)arch_atomic_fetch_or((int)(u32)SRC, v); break;
	case BPF_OR | BPF_FETCH: SRC = (u32)arch_atomic_fetch_or((int)(u32)SRC, v); break;
	case BPF_XOR: (void)arch_atomic_fetch_xor((int)(u32)SRC, v); break;
	case BPF_XOR | BPF_FETCH: SRC = (u32)arch_atomic_fetch_xor((int)(u32)SRC, v); break;
	case BPF_XCHG: SRC = arch_xchg_u32(w, (u32)SRC); break;
	// R0 receives the old value whether or not the swap took place, so the program learns the
	// outcome by comparing it with what it expected. Only the low halves of R0 and SRC take part.
	case BPF_CMPXCHG: BPF_R0 = arch_cmpxchg_u32(w, (u32)BPF_R0, (u32)SRC); break;
	default: goto default_label;
	}
	CONT;
}
STX_ATOMIC_DW: {
	atomic64_t *v = (atomic64_t *)(unsigned long)(DST + (u64)(s64)OFF);

	switch (IMM) {
	// The same set of operations on 64 bits, with no narrowing of operands or results. An imm
	// outside this list ends at default_label, as in the 32-bit handler.
	case BPF_ADD: atomic64_add((s64)SRC, v); break;
	case BPF_ADD | BPF_FETCH: SRC = (u64)atomic64_fetch_add((s64)SRC, v); break;
	case BPF_AND: atomic64_and((s64)SRC, v); break;
	case BPF_AND | BPF_FETCH: SRC = (u64)atomic64_fetch_and((s64)SRC, v); break;
	case BPF_OR: atomic64_or((s64)SRC, v); break;
	case BPF_OR | BPF_FETCH: SRC = (u64)atomic64_fetch_or((s64)SRC, v); break;
	case BPF_XOR: atomic64_xor((s64)SRC, v); break;
	case BPF_XOR | BPF_FETCH: SRC = (u64)atomic64_fetch_xor((s64)SRC, v); break;
	case BPF_XCHG: SRC = (u64)atomic64_xchg(v, (s64)SRC); break;
	case BPF_CMPXCHG: BPF_R0 = (u64)atomic64_cmpxchg(v, (s64)BPF_R0, (s64)SRC); break;
	default: goto default_label;
	}
	CONT;
}

default_label:
	// Only an internal error gets here: the verifier admits none of these.
	bpf_interp_unknown(insn);
	// Needed because nothing tells the compiler that bpf_interp_unknown does not return.
	return 0;
#undef CONT
#undef CONT_JMP
}

// The program variants clear the registers, not the stack.
template <unsigned int STACK> static u32 bpf_interp_prog(const void *ctx, const struct bpf_insn *insn)
{
	alignas(8) u64 stack[STACK / sizeof(u64)];
	u64 regs[MAX_BPF_EXT_REG] = {};

	// The frame pointer starts one past the end of the array, because programs address their stack
	// with negative offsets: the first 8-byte slot is at R10 - 8.
	BPF_FP = (u64)(unsigned long)&stack[STACK / sizeof(u64)];
	BPF_R1 = (u64)(unsigned long)ctx;
	// A program's result is the low 32 bits of R0; bpf_interp_call passes all 64 back to its
	// caller.
	return (u32)___bpf_prog_run(regs, insn);
}

template <unsigned int STACK>
static u64 bpf_interp_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn)
{
	alignas(8) u64 stack[STACK / sizeof(u64)];
	// Left unset apart from the frame pointer and the five arguments, so the callee must write any
	// other register before it reads it.
	u64 regs[MAX_BPF_EXT_REG];

	BPF_FP = (u64)(unsigned long)&stack[STACK / sizeof(u64)];
	BPF_R1 = r1;
	BPF_R2 = r2;
	BPF_R3 = r3;
	BPF_R4 = r4;
	BPF_R5 = r5;
	return ___bpf_prog_run(regs, insn);
}

// Entry i provides (i + 1) * 32 bytes of stack, from 32 up to 512.
const bpf_func_t bpf_interpreters[16] = {
	bpf_interp_prog<32>, bpf_interp_prog<64>, bpf_interp_prog<96>, bpf_interp_prog<128>,
	bpf_interp_prog<160>, bpf_interp_prog<192>, bpf_interp_prog<224>, bpf_interp_prog<256>,
	bpf_interp_prog<288>, bpf_interp_prog<320>, bpf_interp_prog<352>, bpf_interp_prog<384>,
	bpf_interp_prog<416>, bpf_interp_prog<448>, bpf_interp_prog<480>, bpf_interp_prog<512>,
};

// The sizes must run as in the table above and in the order bpf_stack_index assumes, or a callee
// would get a stack of the wrong size.
const bpf_call_variant_t bpf_interpreters_args[16] = {
	bpf_interp_call<32>, bpf_interp_call<64>, bpf_interp_call<96>, bpf_interp_call<128>,
	bpf_interp_call<160>, bpf_interp_call<192>, bpf_interp_call<224>, bpf_interp_call<256>,
	bpf_interp_call<288>, bpf_interp_call<320>, bpf_interp_call<352>, bpf_interp_call<384>,
	bpf_interp_call<416>, bpf_interp_call<448>, bpf_interp_call<480>, bpf_interp_call<512>,
};

// Rounds the depth up to a multiple of 32 and turns it into a table slot: 1 to 32 give 0, 33 gives
// 1, 512 gives 15. The depth must not exceed 512, since the next slot lies past the tables.
static unsigned int bpf_stack_index(u32 stack_depth)
{
	// Depth 0 would round to 0, and subtracting 1 would wrap; treating it as 1 selects the
	// smallest stack.
	u32 depth = stack_depth ? stack_depth : 1;
	return (round_up(depth, 32U) / 32) - 1;
}

void bpf_patch_call_args(struct bpf_insn *insn, u32 stack_depth)
{
	bpf_call_variant_t variant = bpf_interpreters_args[bpf_stack_index(stack_depth)];

	// The displacement must move to off before the next line overwrites imm. Since off has 16
	// bits, the distance to the callee has to fit in a signed 16-bit value.
	insn->off = (s16)(s32)insn->imm;
	// Stored as bpf_call_target expects it, a distance from __bpf_call_base, which must fit in 32
	// signed bits.
	insn->imm = (s32)((unsigned long)variant - (unsigned long)__bpf_call_base);
	insn->code = BPF_JMP | BPF_CALL_ARGS;
}

// Looks only at the opcode byte; registers, off and imm play no part. The packet loads BPF_ABS and
// BPF_IND are accepted although jumptable sends them to default_label, so they have to be replaced
// by other instructions before a program runs here.
bool bpf_opcode_in_insntable(u8 code)
{
	static const u8 accepted[] = {
		// ALU and ALU64: twelve binary operations in both source forms, NEG and END.
#define BPF_ALU_BOTH(cls)                                                                              \
	cls | BPF_ADD | BPF_K, cls | BPF_ADD | BPF_X, cls | BPF_SUB | BPF_K, cls | BPF_SUB | BPF_X,     \
		cls | BPF_MUL | BPF_K, cls | BPF_MUL | BPF_X, cls | BPF_DIV | BPF_K, cls | BPF_DIV | BPF_X, \
		cls | BPF_OR | BPF_K, cls | BPF_OR | BPF_X, cls | BPF_AND | BPF_K, cls | BPF_AND | BPF_X,   \
		cls | BPF_LSH | BPF_K, cls | BPF_LSH | BPF_X, cls | BPF_RSH | BPF_K, cls | BPF_RSH | BPF_X, \
		cls | BPF_MOD | BPF_K, cls | BPF_MOD | BPF_X, cls | BPF_XOR | BPF_K, cls | BPF_XOR | BPF_X, \
		cls | BPF_MOV | BPF_K, cls | BPF_MOV | BPF_X, cls | BPF_ARSH | BPF_K, cls | BPF_ARSH | BPF_X
		BPF_ALU_BOTH(BPF_ALU), BPF_ALU_BOTH(BPF_ALU64),
		BPF_ALU | BPF_NEG, BPF_ALU64 | BPF_NEG,
		BPF_ALU | BPF_END | BPF_TO_LE, BPF_ALU | BPF_END | BPF_TO_BE, BPF_ALU64 | BPF_END | BPF_TO_LE,
#undef BPF_ALU_BOTH
		// JMP and JMP32: eleven conditions in both source forms, JA, CALL, EXIT.
#define BPF_JMP_BOTH(cls)                                                                                \
	cls | BPF_JEQ | BPF_K, cls | BPF_JEQ | BPF_X, cls | BPF_JGT | BPF_K, cls | BPF_JGT | BPF_X,       \
		cls | BPF_JGE | BPF_K, cls | BPF_JGE | BPF_X, cls | BPF_JSET | BPF_K, cls | BPF_JSET | BPF_X, \
		cls | BPF_JNE | BPF_K, cls | BPF_JNE | BPF_X, cls | BPF_JSGT | BPF_K, cls | BPF_JSGT | BPF_X, \
		cls | BPF_JSGE | BPF_K, cls | BPF_JSGE | BPF_X, cls | BPF_JLT | BPF_K, cls | BPF_JLT | BPF_X, \
		cls | BPF_JLE | BPF_K, cls | BPF_JLE | BPF_X, cls | BPF_JSLT | BPF_K, cls | BPF_JSLT | BPF_X, \
		cls | BPF_JSLE | BPF_K, cls | BPF_JSLE | BPF_X
		BPF_JMP_BOTH(BPF_JMP), BPF_JMP_BOTH(BPF_JMP32),
		BPF_JMP | BPF_JA, BPF_JMP32 | BPF_JA, BPF_JMP | BPF_CALL, BPF_JMP | BPF_EXIT,
#undef BPF_JMP_BOTH
		// Loads and stores.
		BPF_LD | BPF_IMM | BPF_DW, BPF_LD | BPF_ABS | BPF_W, BPF_LD | BPF_ABS | BPF_H, BPF_LD | BPF_ABS | BPF_B,
		BPF_LD | BPF_IND | BPF_W, BPF_LD | BPF_IND | BPF_H, BPF_LD | BPF_IND | BPF_B,
		BPF_LDX | BPF_MEM | BPF_W, BPF_LDX | BPF_MEM | BPF_H, BPF_LDX | BPF_MEM | BPF_B, BPF_LDX | BPF_MEM | BPF_DW,
		BPF_LDX | BPF_MEMSX | BPF_W, BPF_LDX | BPF_MEMSX | BPF_H, BPF_LDX | BPF_MEMSX | BPF_B,
		BPF_ST | BPF_MEM | BPF_W, BPF_ST | BPF_MEM | BPF_H, BPF_ST | BPF_MEM | BPF_B, BPF_ST | BPF_MEM | BPF_DW,
		BPF_STX | BPF_MEM | BPF_W, BPF_STX | BPF_MEM | BPF_H, BPF_STX | BPF_MEM | BPF_B, BPF_STX | BPF_MEM | BPF_DW,
		BPF_STX | BPF_ATOMIC | BPF_W, BPF_STX | BPF_ATOMIC | BPF_DW,
	};
	// Guards against a lost or doubled line: 48 binary ALU codes, 2 NEG and 3 END make 53, the
	// jumps add 44 and 4, and the loads and stores 24.
	static_assert(sizeof(accepted) == 125);
	// A linear search over 125 bytes, one pass for each opcode asked about.
	for (u8 c : accepted)
		if (c == code)
			return true;
	return false;
}
