/*
 * The software Hamming code as every NAND page read and write computes it:
 * ecc_sw_hamming_calculate over one 512-byte step (and a 256-byte one),
 * beside zlib's crc32 over the same bytes, a single table-driven pass over
 * the memory that the code's word-wise pass should keep pace with, and
 * beside the tests' bit-serial form of the parity definitions. Each pair is
 * "<case>/kernel" and "<case>/ref"; the run ends with the ratio of each
 * pair (reference time / kernel time, so above 1.0 the kernel is faster).
 * A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_report.h"
#include "hamming_ref.h"

#include <zelvo/mtd/nand.h>

namespace {

using bytes = std::vector<uint8_t>;

bytes step_of(size_t n)
{
	std::mt19937 rng(35);
	bytes v(n);
	for (auto &c : v)
		c = (uint8_t)rng();
	return v;
}

void set_bytes(benchmark::State &state, size_t n)
{
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void hamming_kernel(benchmark::State &state, size_t n)
{
	bytes buf = step_of(n);
	uint8_t code[3];
	for (auto _ : state) {
		ecc_sw_hamming_calculate(buf.data(), (unsigned int)n, code, false);
		benchmark::DoNotOptimize(code);
		benchmark::ClobberMemory();
	}
	set_bytes(state, n);
}

void crc32_ref(benchmark::State &state, size_t n)
{
	bytes buf = step_of(n);
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32(0, buf.data(), (uInt)n));
	set_bytes(state, n);
}

void bitserial_ref(benchmark::State &state, size_t n)
{
	bytes buf = step_of(n);
	uint8_t code[3];
	for (auto _ : state) {
		hamming_ref_calculate(buf.data(), (unsigned int)n, code, false);
		benchmark::DoNotOptimize(code);
		benchmark::ClobberMemory();
	}
	set_bytes(state, n);
}

void reg(const std::string &name, const char *ref_name, void (*kernel)(benchmark::State &, size_t),
	 void (*ref)(benchmark::State &, size_t), size_t n)
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark((name + "/kernel").c_str(), kernel, n)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark((name + "/ref").c_str(), ref, n)->ComputeStatistics("min", min);
	bench_compare(name, name + "/kernel", ref_name, name + "/ref");
}

} // namespace

int main(int argc, char **argv)
{
	for (size_t n : {512u, 256u}) {
		std::string size = std::to_string(n);
		reg("ecc_sw_hamming_calculate/" + size + "/crc32", "zlib crc32", hamming_kernel, crc32_ref, n);
		reg("ecc_sw_hamming_calculate/" + size + "/bitserial", "bit-serial", hamming_kernel, bitserial_ref, n);
	}
	return bench_main(argc, argv);
}
