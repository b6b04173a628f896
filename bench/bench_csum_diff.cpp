/*
 * The checksum difference programs take before and after rewriting
 * headers: bpf_csum_diff over its largest request, 256 old bytes and 256
 * new ones, against a plain loop that adds the same 128 words (the old
 * ones inverted) with end-around carry. Both results are checked equal
 * once folded before anything is measured.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

#include "bench_report.h"
#include <net/filter_skb.h>
#include <zelvo/checksum.h>

namespace {

alignas(8) u8 old_bytes[256], new_bytes[256];

// Ones'-complement addition word by word: what the scratch-area sum must equal.
__attribute__((__noinline__)) u32 plain_diff(const u8 *from, const u8 *to, u32 seed)
{
	u64 sum = seed;
	for (int i = 0; i < 256; i += 4) {
		u32 w;
		memcpy(&w, from + i, 4);
		sum += (u32)~w;
	}
	for (int i = 0; i < 256; i += 4) {
		u32 w;
		memcpy(&w, to + i, 4);
		sum += w;
	}
	while (sum >> 32)
		sum = (sum & 0xffffffffu) + (sum >> 32);
	return (u32)sum;
}

u64 kernel_diff(u32 seed)
{
	return bpf_csum_diff((u64)(unsigned long)old_bytes, 256, (u64)(unsigned long)new_bytes, 256, seed);
}

void BM_kernel(benchmark::State &state)
{
	u32 seed = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(seed = (u32)kernel_diff(seed));
}

void BM_plain(benchmark::State &state)
{
	u32 seed = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(seed = plain_diff(old_bytes, new_bytes, seed));
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 0; i < 256; i++) {
		old_bytes[i] = (u8)(i * 37 + 1);
		new_bytes[i] = (u8)(i * 91 + 7);
	}
	for (u32 seed : {0u, 0x1234u, 0xffffffffu}) {
		u32 got = (u32)kernel_diff(seed), want = plain_diff(old_bytes, new_bytes, seed);
		if (csum_fold(got) != csum_fold(want)) {
			std::fprintf(stderr, "seed %#x: bpf_csum_diff %#x, plain loop %#x\n", seed, got, want);
			return 1;
		}
	}
	benchmark::RegisterBenchmark("csum_diff_512/bpf_csum_diff", BM_kernel);
	benchmark::RegisterBenchmark("csum_diff_512/plain_loop", BM_plain);
	bench_compare("checksum difference, 256 + 256 bytes", "csum_diff_512/bpf_csum_diff",
		      "a plain ones'-complement loop", "csum_diff_512/plain_loop");
	return bench_main(argc, argv);
}
