/*
 * secure_tcp_seq (SipHash-2-4 of three words plus the 64 ns clock) and
 * secure_ipv6_port_ephemeral (SipHash-2-4 of a 38-byte record with the
 * tick seed) beside libsodium's crypto_shorthash_siphash24 over the same
 * 12 and 38 bytes. The ratio is reference time / kernel time, so above 1.0
 * the kernel is faster. A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <sodium.h>
#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/string.h>
#include <net/secure_seq.h>
#include <zelvo/timekeeping.h>

namespace {

unsigned char sodium_key[crypto_shorthash_siphash24_KEYBYTES];
const uint32_t s6[4] = {0x20010db8, 0, 0, 1}, d6[4] = {0x20010db8, 0, 0, 2};

void BM_seq_kernel(benchmark::State &state)
{
	uint32_t saddr = 0x0a000001;
	for (auto _ : state)
		benchmark::DoNotOptimize(secure_tcp_seq(saddr++, 0x0a000002, 0x1234, 0x0050));
}

void BM_seq_ref(benchmark::State &state)
{
	uint32_t words[3] = {0x0a000001, 0x0a000002, 0x12340050};
	unsigned char out[crypto_shorthash_siphash24_BYTES];
	for (auto _ : state) {
		crypto_shorthash_siphash24(out, (const unsigned char *)words, sizeof(words), sodium_key);
		benchmark::DoNotOptimize(out);
		words[0]++;
	}
}

void BM_port6_kernel(benchmark::State &state)
{
	uint16_t dport = 1;
	for (auto _ : state)
		benchmark::DoNotOptimize(secure_ipv6_port_ephemeral(s6, d6, dport++));
}

void BM_port6_ref(benchmark::State &state)
{
	unsigned char in[38] = {}, out[crypto_shorthash_siphash24_BYTES];
	memcpy(in, s6, 16);
	memcpy(in + 16, d6, 16);
	uint16_t dport = 1;
	for (auto _ : state) {
		memcpy(in + 36, &dport, 2);
		crypto_shorthash_siphash24(out, in, sizeof(in), sodium_key);
		benchmark::DoNotOptimize(out);
		dport++;
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (sodium_init() < 0)
		return 1;
	bench_boot_memory(64UL << 20);
	// Sequence numbers read the real-time clock; it need not move here.
	timekeeping_init_boot();
	randombytes_buf(sodium_key, sizeof(sodium_key));

	benchmark::RegisterBenchmark("secure_tcp_seq/kernel", BM_seq_kernel);
	benchmark::RegisterBenchmark("secure_tcp_seq/ref", BM_seq_ref);
	benchmark::RegisterBenchmark("secure_ipv6_port_ephemeral/kernel", BM_port6_kernel);
	benchmark::RegisterBenchmark("secure_ipv6_port_ephemeral/ref", BM_port6_ref);
	bench_compare("secure_tcp_seq (12 bytes and the clock)", "secure_tcp_seq/kernel",
		      "libsodium crypto_shorthash_siphash24", "secure_tcp_seq/ref");
	bench_compare("secure_ipv6_port_ephemeral (38 bytes)", "secure_ipv6_port_ephemeral/kernel",
		      "libsodium crypto_shorthash_siphash24", "secure_ipv6_port_ephemeral/ref");
	return bench_main(argc, argv);
}
