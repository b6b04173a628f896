/*
 * A seeded writer of verifier-safe BPF programs, freestanding so that a
 * test image builds it as well as the host tests: the same seed gives the
 * same program everywhere. Each program takes its context in R1 (kept in
 * R9): bytes 0-63 input, 64-127 scratch for stores and word atomics,
 * 128-207 the output area where it finally stores R0-R8 and R10's
 * distance from the stack it wrote. Divisors are made non-zero, jumps go
 * forward and never into the middle of a sequence, calls are followed by
 * fresh R1-R5, so the interpreter and the JIT must agree on every byte.
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/filter.h>

namespace bpf_gen {

constexpr unsigned int CTX_SIZE = 256;
constexpr unsigned int SCRATCH = 64;
constexpr unsigned int OUTPUT = 128;
constexpr unsigned int MAX_INSNS = 12000;

struct rng {
	u64 s;
	u64 next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	u32 below(u32 n) { return (u32)(next() % n); }
	bool one_in(u32 n) { return below(n) == 0; }
};

inline struct bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}

// A five-argument helper the programs call.
inline u64 helper5(u64 a, u64 b, u64 c, u64 d, u64 e) { return a ^ (b << 1) ^ (c * 3) ^ (d >> 2) ^ (e + 7); }

struct program {
	struct bpf_insn insns[MAX_INSNS];
	u8 no_land[MAX_INSNS];
	u8 is_jump[MAX_INSNS];
	u32 len;
	// Holds a form the JIT declines by design; with blinding, also 64-bit
	// division by a constant (it becomes division by a register).
	bool declined, declined_blinded;
	// Calls the helper, or tail-calls.
	bool calls, tail_calls;

	void put(struct bpf_insn i, bool landable = true)
	{
		no_land[len] = !landable;
		is_jump[len] = 0;
		insns[len++] = i;
	}
	void ld64(u8 dst, u64 v)
	{
		put(insn(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, (s32)(u32)v));
		put(insn(0, 0, 0, 0, (s32)(u32)(v >> 32)), false);
	}
};

constexpr s32 special_imms[] = {0x7fff, 0x8000, 0xffff, 0x10000, -32768, -32769, (s32)0x80000000, 1, -1, 0, 2, 8};

inline s32 pick_imm(rng &r)
{
	if (r.one_in(2))
		return special_imms[r.below(sizeof(special_imms) / sizeof(special_imms[0]))];
	return (s32)(u32)r.next();
}

inline u64 pick_value(rng &r)
{
	switch (r.below(4)) {
	case 0: return r.next();
	case 1: return (u64)(s64)(s32)(u32)r.next();
	case 2: return (u32)r.next();
	default: return (u64)(s64)pick_imm(r);
	}
}

constexpr u8 R9 = 9, R10 = 10;

inline void reinit_args(program &p, rng &r)
{
	for (u8 reg = 1; reg <= 5; reg++)
		p.ld64(reg, pick_value(r));
}

// One operation (one or a few instructions) on registers R0-R8.
inline void gen_op(program &p, rng &r, bool allow_declined, bool *declined_used, bool *wide_div)
{
	u8 dst = (u8)r.below(9), src = (u8)r.below(9);
	bool wide = r.one_in(2);
	u8 cls = wide ? BPF_ALU64 : BPF_ALU;
	static const u8 ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_OR, BPF_AND, BPF_XOR, BPF_MOV, BPF_LSH, BPF_RSH, BPF_ARSH};
	bool want_declined = allow_declined && !*declined_used && r.one_in(48);

	switch (r.below(want_declined ? 12 : 11)) {
	case 0:
	case 1:
	case 2: {
		u8 op = ops[r.below(sizeof(ops))];
		bool reg = r.one_in(2);
		if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) {
			if (reg) {
				p.put(insn((u8)(cls | op | BPF_X), dst, src, 0, 0));
			} else {
				static const s32 sh64[] = {0, 1, 31, 32, 33, 63};
				s32 k = wide ? sh64[r.below(6)] : (s32)r.below(32);
				p.put(insn((u8)(cls | op | BPF_K), dst, 0, 0, k));
			}
		} else if (reg) {
			p.put(insn((u8)(cls | op | BPF_X), dst, src, 0, 0));
		} else {
			p.put(insn((u8)(cls | op | BPF_K), dst, 0, 0, pick_imm(r)));
		}
		break;
	}
	case 3: {
		// Division: register divisors get their low bit set first.
		bool mod = r.one_in(2), reg = r.one_in(2);
		u8 op = mod ? BPF_MOD : BPF_DIV;
		if (wide) {
			// Only power-of-two constants compile for 64 bits.
			s32 k = (s32)(1u << r.below(31));
			p.put(insn((u8)(BPF_ALU64 | op | BPF_K), dst, 0, 0, k));
			*wide_div = true;
		} else if (reg) {
			p.put(insn(BPF_ALU64 | BPF_OR | BPF_K, src, 0, 0, 1));
			p.put(insn((u8)(BPF_ALU | op | BPF_X), dst, src, 0, 0), false);
		} else {
			s32 k = pick_imm(r);
			if (!k)
				k = 3;
			p.put(insn((u8)(BPF_ALU | op | BPF_K), dst, 0, 0, k));
		}
		break;
	}
	case 4:
		p.put(insn((u8)(cls | BPF_NEG), dst, 0, 0, 0));
		break;
	case 5: {
		static const s32 widths[] = {16, 32, 64};
		p.put(insn((u8)(BPF_ALU | BPF_END | (r.one_in(2) ? BPF_TO_BE : BPF_TO_LE)), dst, 0, 0, widths[r.below(3)]));
		break;
	}
	case 6: {
		// Stack: one of the eight double words the program cleared.
		static const u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
		u8 size = sizes[r.below(4)];
		u32 bytes = size == BPF_B ? 1 : size == BPF_H ? 2 : size == BPF_W ? 4 : 8;
		s16 off = (s16)(-8 * (1 + (s32)r.below(8)) + (s32)(r.below(8 / bytes) * bytes));
		switch (r.below(3)) {
		case 0: p.put(insn((u8)(BPF_STX | BPF_MEM | size), R10, src, off, 0)); break;
		case 1: p.put(insn((u8)(BPF_ST | BPF_MEM | size), R10, 0, off, pick_imm(r))); break;
		default: p.put(insn((u8)(BPF_LDX | BPF_MEM | size), dst, R10, off, 0)); break;
		}
		break;
	}
	case 7: {
		// Context: loads from anywhere in it, stores into the scratch bytes.
		static const u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
		u8 size = sizes[r.below(4)];
		u32 bytes = size == BPF_B ? 1 : size == BPF_H ? 2 : size == BPF_W ? 4 : 8;
		if (r.one_in(2)) {
			s16 off = (s16)(r.below(OUTPUT / bytes) * bytes);
			p.put(insn((u8)(BPF_LDX | BPF_MEM | size), dst, R9, off, 0));
		} else {
			s16 off = (s16)(SCRATCH + r.below(SCRATCH / bytes) * bytes);
			if (r.one_in(2))
				p.put(insn((u8)(BPF_STX | BPF_MEM | size), R9, src, off, 0));
			else
				p.put(insn((u8)(BPF_ST | BPF_MEM | size), R9, 0, off, pick_imm(r)));
		}
		break;
	}
	case 8: {
		// Word atomics on the scratch bytes.
		static const s32 aops[] = {BPF_ADD, BPF_ADD | BPF_FETCH, BPF_AND, BPF_AND | BPF_FETCH, BPF_OR,
					   BPF_OR | BPF_FETCH, BPF_XOR, BPF_XOR | BPF_FETCH, BPF_XCHG, BPF_CMPXCHG};
		s16 off = (s16)(SCRATCH + 4 * r.below(SCRATCH / 4));
		// The destination register is R9: src must not be it.
		p.put(insn(BPF_STX | BPF_ATOMIC | BPF_W, R9, src, off, aops[r.below(10)]));
		break;
	}
	case 9:
		p.ld64(dst, pick_value(r));
		break;
	case 10:
		if (r.one_in(3)) {
			p.put(insn(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((unsigned long)helper5 - (unsigned long)__bpf_call_base)));
			p.calls = true;
			reinit_args(p, r);
		} else {
			p.put(insn((u8)(cls | BPF_MOV | BPF_K), dst, 0, 0, pick_imm(r)));
		}
		break;
	default: {
		// One form the JIT declines by design.
		*declined_used = true;
		switch (r.below(8)) {
		case 0: p.put(insn(BPF_ALU64 | BPF_DIV | BPF_K, dst, 0, 0, 6)); break;
		case 1:
			p.put(insn(BPF_ALU64 | BPF_OR | BPF_K, src, 0, 0, 1));
			p.put(insn(BPF_ALU64 | BPF_MOD | BPF_X, dst, src, 0, 0), false);
			break;
		case 2: p.put(insn(BPF_STX | BPF_ATOMIC | BPF_DW, R9, src, (s16)(SCRATCH + 8), BPF_ADD)); break;
		case 3: p.put(insn(BPF_LDX | BPF_MEMSX | BPF_H, dst, R9, 2, 0)); break;
		case 4: p.put(insn(BPF_ALU64 | BPF_END, dst, 0, 0, 32)); break;
		case 5: p.put(insn(BPF_JMP32 | BPF_JA, 0, 0, 0, 0)); break;
		case 6: p.put(insn(BPF_ALU | BPF_DIV | BPF_K, dst, 0, 1, -3)); break;
		default: p.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 16, 0)); break;
		}
		break;
	}
	}
}

/*
 * Writes the program of seed into p. The tail-call array address is a
 * parameter, so the same seed can point at interpreted or compiled targets.
 * big: one jump over more than 32 KiB of code.
 */
inline void generate(program &p, u64 seed, unsigned long tail_array, bool big = false)
{
	rng r = {seed * 0x9e3779b97f4a7c15ULL + 1};
	bool declined_used = false, wide_div = false;
	p.len = 0;
	p.calls = p.tail_calls = false;

	p.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, R9, 1, 0, 0));
	for (int k = 1; k <= 8; k++)
		p.put(insn(BPF_ST | BPF_MEM | BPF_DW, R10, 0, (s16)(-8 * k), 0));
	for (u8 reg = 0; reg <= 8; reg++)
		p.ld64(reg, pick_value(r));
	u32 body_start = p.len;
	u32 big_jump = 0;
	if (big) {
		// Always or never taken, by the seed: both ways over more than 32 KiB.
		big_jump = p.len;
		p.put(insn((u8)(BPF_JMP | (seed & 1 ? BPF_JEQ : BPF_JNE) | BPF_X), R9, R9, 0, 0));
	}
	u32 ops = big ? 5000 : 16 + r.below(48);
	for (u32 n = 0; n < ops; n++) {
		if (!big && r.one_in(5)) {
			// A forward jump; its target is set once the body is complete.
			u8 dst = (u8)r.below(9), src = (u8)r.below(9);
			static const u8 conds[] = {BPF_JEQ, BPF_JNE, BPF_JGT, BPF_JGE, BPF_JLT, BPF_JLE,
						   BPF_JSGT, BPF_JSGE, BPF_JSLT, BPF_JSLE, BPF_JSET};
			u8 cond = conds[r.below(11)];
			u8 cls = r.one_in(2) ? BPF_JMP : BPF_JMP32;
			if (r.one_in(8))
				p.put(insn(BPF_JMP | BPF_JA, 0, 0, 0, 0));
			else if (r.one_in(2))
				p.put(insn((u8)(cls | cond | BPF_X), dst, src, 0, 0));
			else
				p.put(insn((u8)(cls | cond | BPF_K), dst, 0, 0, pick_imm(r)));
			p.is_jump[p.len - 1] = 1;
			continue;
		}
		if (big) {
			p.put(insn(BPF_ALU64 | BPF_ADD | BPF_X, (u8)(n % 9), (u8)((n + 1) % 9), 0, 0));
			continue;
		}
		gen_op(p, r, true, &declined_used, &wide_div);
	}
	u32 body_end = p.len;
	if (!big && r.one_in(4)) {
		// The index runs past the three slots now and then.
		// The context goes in R1, as the verifier demands of a tail call.
		p.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, R9, 0, 0));
		p.ld64(2, tail_array);
		p.no_land[p.len - 2] = 1;
		p.put(insn(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, (s32)r.below(5)), false);
		p.put(insn(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), false);
		// Fallen through: the pointers must not reach the output.
		p.put(insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 0), false);
		p.put(insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 0), false);
		p.tail_calls = true;
	}
	u32 stores = p.len;
	for (u8 reg = 0; reg <= 8; reg++)
		p.put(insn(BPF_STX | BPF_MEM | BPF_DW, R9, reg, (s16)(OUTPUT + 8 * reg), 0));
	// R10 seen as a distance from the last stack slot written.
	p.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, R10, 0, 0));
	p.put(insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, -64));
	p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, 2, 1, 0, 0));
	p.put(insn(BPF_STX | BPF_MEM | BPF_DW, R9, 2, (s16)(OUTPUT + 72), 0));
	p.put(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));

	if (big) {
		p.insns[big_jump].off = (s16)(stores - big_jump - 1);
		p.declined = p.declined_blinded = false;
		return;
	}
	for (u32 i = body_start; i < body_end; i++) {
		if (!p.is_jump[i])
			continue;
		u32 target;
		do {
			target = i + 1 + r.below(stores - i);
		} while (target < stores && p.no_land[target]);
		p.insns[i].off = (s16)(target - i - 1);
	}
	p.declined = declined_used;
	p.declined_blinded = declined_used || wide_div;
}

/*
 * The register table: one operation per program on chosen registers, the
 * rest of the program naming only R0, R1 and R10, so that the JIT places
 * registers as it does for small programs. Every instruction class and
 * width on every destination and source register R0-R10 where the form
 * allows it, stores of immediates of every width read back, atomics on the
 * context and the stack, a call and tail calls. The stack slots written
 * are -8 (the context), -16 and -24 (the values kept), -96 and -104 (the
 * stack operand); the output gets the kept values, both stack operand
 * words and R10's own check (0 when it still reaches the context slot).
 */
enum table_kind : u8 { T_ALU, T_JUMP, T_STX, T_ST, T_LDX, T_ATOMIC, T_CALL, T_TAIL, T_FRAME };

struct table_row {
	u8 kind, code, dst, src;
	s32 imm;
	// T_ST: the register the stored value is read back into; T_ATOMIC
	// compare-exchange: R0 starts equal to the word; T_TAIL: the slot.
	u8 extra;
};

constexpr u32 TABLE_STACK = 104;

// Distinct values for R0-R9: non-zero low words (divisors), high words of
// both signs, and low bits that make shift amounts below, at and above 32.
inline u64 table_value(u8 reg)
{
	static const u64 v[10] = {0x8000000000000021ULL, 0x00000001ffffffffULL, 0xfedcba9876543210ULL,
				  0x0000000000000005ULL, 0xffffffff80000001ULL, 0x123456789abcdef1ULL,
				  0x7fffffff0000001fULL, 0xffffffffffffffffULL, 0x0000000100000020ULL,
				  0x00000000fffffffeULL};
	return v[reg % 10];
}

// Writes the program of row t into p; tail_array is the tail-call array
// of the engine that will run it.
inline void table_program(program &p, const table_row &t, unsigned long tail_array)
{
	p.len = 0;
	p.calls = t.kind == T_CALL;
	p.tail_calls = t.kind == T_TAIL;
	// 64-bit division by a blinded constant becomes division by a register.
	p.declined = false;
	p.declined_blinded = t.code == (BPF_ALU64 | BPF_DIV | BPF_K) || t.code == (BPF_ALU64 | BPF_MOD | BPF_K);
	p.put(insn(BPF_STX | BPF_MEM | BPF_DW, R10, 1, -8, 0));
	p.put(insn(BPF_ST | BPF_MEM | BPF_DW, R10, 0, -16, 0));
	p.put(insn(BPF_ST | BPF_MEM | BPF_DW, R10, 0, -24, 0));
	p.put(insn(BPF_ST | BPF_MEM | BPF_DW, R10, 0, -96, (s32)0x89abcdef));
	p.put(insn(BPF_ST | BPF_MEM | BPF_DW, R10, 0, -104, 0x12345678));

	bool mem = t.kind == T_STX || t.kind == T_ST || t.kind == T_LDX || t.kind == T_ATOMIC;
	u8 base = t.kind == T_LDX ? t.src : t.dst;
	s16 off = 0;
	if (mem) {
		if (base == R10) {
			off = -(s16)TABLE_STACK;
		} else {
			off = (s16)(SCRATCH + 8);
			p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, base, R10, -8, 0));
		}
	}
	u8 keep[2];
	u32 kept = 0;
	auto value_reg = [&](u8 reg) {
		if (reg != R10 && !(mem && reg == base))
			p.ld64(reg, table_value(reg));
	};
	switch (t.kind) {
	case T_ALU:
	case T_JUMP: {
		bool alu = BPF_CLASS(t.code) == BPF_ALU || BPF_CLASS(t.code) == BPF_ALU64;
		bool reg = BPF_SRC(t.code) == BPF_X && !(alu && (BPF_OP(t.code) == BPF_END || BPF_OP(t.code) == BPF_NEG));
		value_reg(t.dst);
		if (reg && t.src != t.dst)
			value_reg(t.src);
		if (t.kind == T_ALU) {
			p.put(insn(t.code, t.dst, reg ? t.src : 0, 0, t.imm));
		} else {
			// Taken: over the move that marks the way not taken.
			p.put(insn(t.code, t.dst, reg ? t.src : 0, 1, t.imm));
			p.put(insn(BPF_ALU64 | BPF_MOV | BPF_K, t.dst, 0, 0, 0x5a), false);
		}
		keep[kept++] = t.dst;
		if (reg && t.src != t.dst)
			keep[kept++] = t.src;
		break;
	}
	case T_FRAME:
		// R10 as the source: results that do not depend on where the stack is.
		value_reg(t.dst);
		if (BPF_CLASS(t.code) == BPF_JMP) {
			p.put(insn(t.code, t.dst, R10, 1, 0));
			p.put(insn(BPF_ALU64 | BPF_MOV | BPF_K, t.dst, 0, 0, 0x5a), false);
		} else {
			p.put(insn(t.code, t.dst, R10, 0, 0));
			p.put(insn((u8)(BPF_CLASS(t.code) | BPF_SUB | BPF_X), t.dst, R10, 0, 0));
		}
		keep[kept++] = t.dst;
		break;
	case T_STX:
		value_reg(t.src);
		p.put(insn(t.code, base, t.src, off, 0));
		keep[kept++] = t.src;
		break;
	case T_ST:
		p.put(insn(t.code, base, 0, off, t.imm));
		// Read back as the same width.
		p.put(insn((u8)(BPF_LDX | BPF_MEM | BPF_SIZE(t.code)), t.extra, base, off, 0));
		keep[kept++] = t.extra;
		break;
	case T_LDX:
		p.put(insn(t.code, t.dst, base, off, 0));
		keep[kept++] = t.dst;
		break;
	case T_ATOMIC:
		value_reg(t.src);
		if (t.imm == BPF_CMPXCHG && t.src != 0) {
			if (t.extra)
				p.put(insn(BPF_LDX | BPF_MEM | BPF_W, 0, base, off, 0));
			else
				p.ld64(0, table_value(0));
		}
		p.put(insn(BPF_STX | BPF_ATOMIC | BPF_W, base, t.src, off, t.imm));
		keep[kept++] = t.src;
		if (t.imm == BPF_CMPXCHG && t.src != 0)
			keep[kept++] = 0;
		break;
	case T_CALL:
		value_reg(t.dst);
		for (u8 reg = 1; reg <= 5; reg++)
			p.ld64(reg, table_value((u8)(reg + 4)));
		p.put(insn(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((unsigned long)helper5 - (unsigned long)__bpf_call_base)));
		keep[kept++] = t.dst;
		keep[kept++] = 0;
		break;
	case T_TAIL:
		value_reg(t.dst);
		p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, 1, R10, -8, 0));
		p.ld64(2, tail_array);
		p.put(insn(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, t.extra));
		p.put(insn(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0));
		keep[kept++] = t.dst;
		break;
	}
	for (u32 k = 0; k < kept; k++)
		p.put(insn(BPF_STX | BPF_MEM | BPF_DW, R10, keep[k], (s16)(-16 - 8 * (s32)k), 0));
	p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, 1, R10, -8, 0));
	static const s16 slots[] = {-16, -24, -104, -96};
	for (u32 k = 0; k < 4; k++) {
		p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, 0, R10, slots[k], 0));
		p.put(insn(BPF_STX | BPF_MEM | BPF_DW, 1, 0, (s16)(OUTPUT + 8 * k), 0));
	}
	p.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, R10, 0, 0));
	p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 0, -8, 0));
	p.put(insn(BPF_ALU64 | BPF_SUB | BPF_X, 0, 1, 0, 0));
	p.put(insn(BPF_STX | BPF_MEM | BPF_DW, 1, 0, (s16)(OUTPUT + 32), 0));
	p.put(insn(BPF_LDX | BPF_MEM | BPF_DW, 0, R10, -16, 0));
	p.put(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
}

// Calls f(row) for every row of the table.
template <typename F> inline void for_each_table_row(F &&f)
{
	static const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_MOD, BPF_OR,
				     BPF_AND, BPF_XOR, BPF_LSH, BPF_RSH, BPF_ARSH, BPF_MOV};
	static const s32 imms[] = {1, -1, 0x7fff, -32768, 0x12345678, (s32)0x87654321, (s32)0x80000000};
	static const s32 div_imms[] = {1, 3, 8, (s32)0x80000000, 0x12345};
	static const s32 div64_imms[] = {1, 8, 0x40000000};
	static const s32 sh32[] = {0, 1, 31}, sh64[] = {1, 31, 32, 33, 63};
	static const u8 widths[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
	const u8 classes[] = {BPF_ALU, BPF_ALU64};
	for (u8 cls : classes) {
		bool wide = cls == BPF_ALU64;
		for (u8 op : alu_ops) {
			if (!(wide && (op == BPF_DIV || op == BPF_MOD)))
				for (u8 d = 0; d < 10; d++)
					for (u8 s = 0; s < 10; s++)
						f(table_row{T_ALU, (u8)(cls | op | BPF_X), d, s, 0, 0});
			const s32 *k = imms;
			u32 n = sizeof(imms) / sizeof(imms[0]);
			if (op == BPF_DIV || op == BPF_MOD) {
				k = wide ? div64_imms : div_imms;
				n = wide ? 3 : 5;
			} else if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) {
				k = wide ? sh64 : sh32;
				n = wide ? 5 : 3;
			}
			for (u8 d = 0; d < 10; d++)
				for (u32 i = 0; i < n; i++)
					f(table_row{T_ALU, (u8)(cls | op | BPF_K), d, 0, k[i], 0});
		}
		for (u8 d = 0; d < 10; d++)
			f(table_row{T_ALU, (u8)(cls | BPF_NEG), d, 0, 0, 0});
	}
	for (u8 d = 0; d < 10; d++)
		for (s32 w = 16; w <= 64; w *= 2) {
			f(table_row{T_ALU, BPF_ALU | BPF_END | BPF_TO_BE, d, 0, w, 0});
			f(table_row{T_ALU, BPF_ALU | BPF_END | BPF_TO_LE, d, 0, w, 0});
		}
	static const u8 conds[] = {BPF_JEQ, BPF_JNE, BPF_JGT, BPF_JGE, BPF_JLT, BPF_JLE,
				   BPF_JSGT, BPF_JSGE, BPF_JSLT, BPF_JSLE, BPF_JSET};
	static const s32 jump_imms[] = {5, -5, 0x12345678, (s32)0x87654321};
	const u8 jump_classes[] = {BPF_JMP, BPF_JMP32};
	for (u8 cls : jump_classes)
		for (u8 c : conds)
			for (u8 d = 0; d < 10; d++) {
				for (u8 s = 0; s < 10; s++)
					f(table_row{T_JUMP, (u8)(cls | c | BPF_X), d, s, 0, 0});
				for (s32 k : jump_imms)
					f(table_row{T_JUMP, (u8)(cls | c | BPF_K), d, 0, k, 0});
			}
	for (u8 d = 0; d < 10; d++) {
		f(table_row{T_FRAME, BPF_ALU64 | BPF_MOV | BPF_X, d, R10, 0, 0});
		f(table_row{T_FRAME, BPF_ALU | BPF_MOV | BPF_X, d, R10, 0, 0});
		f(table_row{T_FRAME, BPF_JMP | BPF_JEQ | BPF_X, d, R10, 0, 0});
		f(table_row{T_FRAME, BPF_JMP | BPF_JNE | BPF_X, d, R10, 0, 0});
	}
	static const s32 store_imms[] = {0x5a, -2, 0x7fff, -32768, 0x12345678, (s32)0x87654321};
	for (u8 w : widths)
		for (u8 b = 0; b <= R10; b++) {
			for (u8 s = 0; s < 10; s++)
				if (s != b)
					f(table_row{T_STX, (u8)(BPF_STX | BPF_MEM | w), b, s, 0, 0});
			for (u8 d = 0; d < 10; d++)
				f(table_row{T_LDX, (u8)(BPF_LDX | BPF_MEM | w), d, b, 0, 0});
			for (u32 i = 0; i < sizeof(store_imms) / sizeof(store_imms[0]); i++)
				f(table_row{T_ST, (u8)(BPF_ST | BPF_MEM | w), b, 0, store_imms[i], (u8)((b + 1 + i) % 10)});
		}
	static const s32 aops[] = {BPF_ADD, BPF_ADD | BPF_FETCH, BPF_AND, BPF_AND | BPF_FETCH, BPF_OR,
				   BPF_OR | BPF_FETCH, BPF_XOR, BPF_XOR | BPF_FETCH, BPF_XCHG, BPF_CMPXCHG};
	for (s32 a : aops)
		for (u8 b = 0; b <= R10; b++)
			for (u8 s = 0; s < 10; s++) {
				if (s == b || (a == BPF_CMPXCHG && b == 0))
					continue;
				f(table_row{T_ATOMIC, BPF_STX | BPF_ATOMIC | BPF_W, b, s, a, 0});
				if (a == BPF_CMPXCHG && s != 0)
					f(table_row{T_ATOMIC, BPF_STX | BPF_ATOMIC | BPF_W, b, s, a, 1});
			}
	for (u8 d = 6; d < 10; d++)
		f(table_row{T_CALL, BPF_JMP | BPF_CALL, d, 0, 0, 0});
	static const u8 tail_regs[] = {0, 4, 5, 6, 7, 8, 9};
	for (u8 d : tail_regs)
		for (u8 slot = 0; slot < 4; slot += 1)
			if (slot != 2)
				f(table_row{T_TAIL, BPF_JMP | BPF_TAIL_CALL, d, 0, 0, (u8)(slot == 3 ? 5 : slot)});
}

// The tail-call targets: slot k stores k + 1 into the output's first word and returns 100 + k.
inline u32 tail_target(struct bpf_insn *out, u32 k)
{
	u32 n = 0;
	out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, (s32)(k + 1));
	out[n++] = insn(BPF_STX | BPF_MEM | BPF_DW, 1, 0, (s16)OUTPUT, 0);
	out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, 2, 1, 4, 0);
	out[n++] = insn(BPF_STX | BPF_MEM | BPF_W, 1, 2, (s16)(OUTPUT + 8), 0);
	out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, (s32)(100 + k));
	out[n++] = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
	return n;
}

// Fills a context for seed: input and scratch bytes from the seed, the output cleared.
inline void fill_ctx(u8 *ctx, u64 seed)
{
	rng r = {seed ^ 0x5bd1e995u};
	for (unsigned int i = 0; i < OUTPUT; i++)
		ctx[i] = (u8)r.next();
	for (unsigned int i = OUTPUT; i < CTX_SIZE; i++)
		ctx[i] = 0;
}

} // namespace bpf_gen
