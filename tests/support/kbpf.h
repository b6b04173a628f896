/*
 * BPF programs for tests: instruction builders, and a runner that hands
 * a program to the interpreter and returns all 64 bits of R0.
 */
#pragma once

#include <vector>

#include <zelvo/bpf.h>
#include <zelvo/filter.h>

namespace kbpf {

using prog = std::vector<struct bpf_insn>;

constexpr struct bpf_insn raw(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | (src & 0xf)), off, imm};
	return i;
}
constexpr struct bpf_insn alu64_imm(u8 op, u8 dst, s32 imm) { return raw(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn alu64_reg(u8 op, u8 dst, u8 src) { return raw(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return raw(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn alu32_reg(u8 op, u8 dst, u8 src) { return raw(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn mov64_imm(u8 dst, s32 imm) { return alu64_imm(BPF_MOV, dst, imm); }
constexpr struct bpf_insn mov64_reg(u8 dst, u8 src) { return alu64_reg(BPF_MOV, dst, src); }
constexpr struct bpf_insn exit_insn() { return raw(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
constexpr struct bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return raw(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
constexpr struct bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return raw(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
constexpr struct bpf_insn jmp_imm(u8 op, u8 dst, s32 imm, s16 off) { return raw(BPF_JMP | op | BPF_K, dst, 0, off, imm); }
constexpr struct bpf_insn jmp_reg(u8 op, u8 dst, u8 src, s16 off) { return raw(BPF_JMP | op | BPF_X, dst, src, off, 0); }
constexpr struct bpf_insn ja(s16 off) { return raw(BPF_JMP | BPF_JA, 0, 0, off, 0); }

/* The two halves of a 64-bit immediate load. */
static inline void ld64(prog &p, u8 dst, u64 v, u8 src = 0)
{
	p.push_back(raw(BPF_LD | BPF_IMM | BPF_DW, dst, src, 0, (s32)(u32)v));
	p.push_back(raw(0, 0, 0, 0, (s32)(u32)(v >> 32)));
}

/* Runs p through the call variant (stack 512) with R1-R5 given: all of R0. */
static inline u64 run(const prog &p, u64 r1 = 0, u64 r2 = 0, u64 r3 = 0, u64 r4 = 0, u64 r5 = 0)
{
	return bpf_interpreters_args[15](r1, r2, r3, r4, r5, p.data());
}

/* The helper-call immediate of fn. */
static inline s32 helper_imm(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return (s32)((unsigned long)fn - (unsigned long)__bpf_call_base);
}

/* A program block holding p, run by the program variant for its stack. */
static inline struct bpf_prog *make(const prog &p, u32 stack_depth = 512)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((unsigned int)p.size()), 0);
	if (!fp)
		return nullptr;
	fp->insn_count = (u32)p.size();
	for (size_t i = 0; i < p.size(); i++)
		fp->insns[i] = p[i];
	u32 depth = stack_depth ? stack_depth : 1;
	fp->entry = bpf_interpreters[(depth + 31) / 32 - 1];
	fp->aux->stack_depth = stack_depth;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	return fp;
}

} // namespace kbpf
