/*
 * Sealing nodes of the flash file system: the CRC of a largest data node
 * (4144 bytes; bytes 8 to the end, without final inversion) as the codec
 * computes it, beside zlib's crc32 over the same bytes. Reports a ratio.
 */
#include <benchmark/benchmark.h>
#include <random>
#include <vector>
#include <zlib.h>

#include "bench_report.h"

struct ubifs_info;
void ubifs_crc_node(struct ubifs_info *c, void *node, int len);

namespace {

constexpr int kNode = 4144;

std::vector<unsigned char> node_bytes()
{
	std::mt19937 rng(4144);
	std::vector<unsigned char> n(kNode);
	for (auto &b : n)
		b = (unsigned char)rng();
	return n;
}

void crc_node_kernel(benchmark::State &state)
{
	auto n = node_bytes();
	for (auto _ : state) {
		ubifs_crc_node(nullptr, n.data(), kNode);
		benchmark::DoNotOptimize(n[4]);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (kNode - 8));
}

void crc_node_ref(benchmark::State &state)
{
	auto n = node_bytes();
	for (auto _ : state) {
		uLong crc = crc32(0, n.data() + 8, kNode - 8);
		benchmark::DoNotOptimize(crc);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (kNode - 8));
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::RegisterBenchmark("ubifs_crc_node/4144/kernel", crc_node_kernel);
	benchmark::RegisterBenchmark("ubifs_crc_node/4144/ref", crc_node_ref);
	bench_compare("ubifs_crc_node/4144", "ubifs_crc_node/4144/kernel", "zlib", "ubifs_crc_node/4144/ref");
	return bench_main(argc, argv);
}
