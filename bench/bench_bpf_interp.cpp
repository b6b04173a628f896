/*
 * The BPF interpreter on one ALU and branch loop (add, shift, xor, a
 * conditional subtract, a counted backward jump) against the same loop
 * compiled natively: the ratio is what interpretation costs per
 * instruction of a typical filter body.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

#include "bench_report.h"
#include <zelvo/bpf.h>
#include <zelvo/filter.h>

namespace {

constexpr struct bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}

constexpr u8 R0 = 0, R1 = 1, R2 = 2;

// r0 = 0; do { r0 += r1; r2 = r1 << 3; r0 ^= r2; if (r1 & 1) r0 -= 7; } while (--r1); return r0
const struct bpf_insn loop[] = {
	I(BPF_ALU64 | BPF_MOV | BPF_K, R0, 0, 0, 0),
	I(BPF_ALU64 | BPF_ADD | BPF_X, R0, R1, 0, 0),
	I(BPF_ALU64 | BPF_MOV | BPF_X, R2, R1, 0, 0),
	I(BPF_ALU64 | BPF_LSH | BPF_K, R2, 0, 0, 3),
	I(BPF_ALU64 | BPF_XOR | BPF_X, R0, R2, 0, 0),
	I(BPF_JMP | BPF_JSET | BPF_K, R1, 0, 1, 1),
	I(BPF_JMP | BPF_JA, 0, 0, 1, 0),
	I(BPF_ALU64 | BPF_SUB | BPF_K, R0, 0, 0, 7),
	I(BPF_ALU64 | BPF_SUB | BPF_K, R1, 0, 0, 1),
	I(BPF_JMP | BPF_JNE | BPF_K, R1, 0, -9, 0),
	I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
};

__attribute__((__noinline__)) u64 native_loop(u64 r1)
{
	u64 r0 = 0;
	do {
		r0 += r1;
		u64 r2 = r1 << 3;
		r0 ^= r2;
		if (r1 & 1)
			r0 -= 7;
		benchmark::DoNotOptimize(r0);
	} while (--r1);
	return r0;
}

constexpr u64 ROUNDS = 1000;

void BM_interp(benchmark::State &state)
{
	for (auto _ : state) {
		u64 n = ROUNDS;
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(bpf_interpreters_args[0](n, 0, 0, 0, 0, loop));
	}
}

void BM_native(benchmark::State &state)
{
	for (auto _ : state) {
		u64 n = ROUNDS;
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(native_loop(n));
	}
}

} // namespace

int main(int argc, char **argv)
{
	u64 got = bpf_interpreters_args[0](ROUNDS, 0, 0, 0, 0, loop), want = native_loop(ROUNDS);
	if (got != want) {
		std::fprintf(stderr, "interpreter gives %llx, native %llx\n", (unsigned long long)got,
			     (unsigned long long)want);
		return 1;
	}
	benchmark::RegisterBenchmark("bpf_alu_branch_loop/interp", BM_interp);
	benchmark::RegisterBenchmark("bpf_alu_branch_loop/native", BM_native);
	bench_compare("ALU and branch loop, 1000 rounds of 9 instructions", "bpf_alu_branch_loop/interp",
		      "the same loop compiled natively", "bpf_alu_branch_loop/native");
	return bench_main(argc, argv);
}
