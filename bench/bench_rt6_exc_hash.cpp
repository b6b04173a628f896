/*
 * rt6_exc_hash (SipHash-2-4 of a destination and source, 32 bytes, folded
 * to a 10-bit bucket index) beside libsodium's crypto_shorthash_siphash24
 * over the same 32 bytes. The ratio is reference time / kernel time, so
 * above 1.0 the kernel is faster. A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <sodium.h>
#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/string.h>
#include <net/ip6_route.h>

namespace {

unsigned char sodium_key[crypto_shorthash_siphash24_KEYBYTES];

void BM_exc_kernel(benchmark::State &state)
{
	struct in6_addr d = {}, s = {};
	d.s6_addr[0] = 0x20;
	s.s6_addr[0] = 0x20;
	s.s6_addr[15] = 1;
	uint32_t n = 0;
	for (auto _ : state) {
		memcpy(&d.s6_addr[12], &n, 4);
		benchmark::DoNotOptimize(rt6_exc_hash(&d, &s));
		n++;
	}
}

void BM_exc_ref(benchmark::State &state)
{
	unsigned char in[32] = {}, out[crypto_shorthash_siphash24_BYTES];
	in[0] = 0x20;
	in[16] = 0x20;
	in[31] = 1;
	uint32_t n = 0;
	for (auto _ : state) {
		memcpy(in + 12, &n, 4);
		crypto_shorthash_siphash24(out, in, sizeof(in), sodium_key);
		benchmark::DoNotOptimize(out);
		n++;
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (sodium_init() < 0)
		return 1;
	bench_boot_memory(64UL << 20);
	randombytes_buf(sodium_key, sizeof(sodium_key));

	benchmark::RegisterBenchmark("rt6_exc_hash/kernel", BM_exc_kernel);
	benchmark::RegisterBenchmark("rt6_exc_hash/ref", BM_exc_ref);
	bench_compare("rt6_exc_hash (32-byte key, folded)", "rt6_exc_hash/kernel", "libsodium crypto_shorthash_siphash24",
		      "rt6_exc_hash/ref");
	return bench_main(argc, argv);
}
