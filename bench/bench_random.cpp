/*
 * The random generator's batched 32-bit values and 4096-byte requests
 * against libsodium's ChaCha20 stream, side by side in one run. The
 * reference takes its 32-bit values from a 96-byte stream block as the
 * kernel's batch does, and its 4096 bytes as one stream call; the kernel
 * pays for key erasure on each request besides. The run ends with the
 * ratio of each pair (reference time / kernel time, so above 1.0 the
 * kernel is faster). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <sodium.h>
#include "bench_report.h"
#include "support/core_boot.h"
#include <zelvo/random.h>
#include <zelvo/random_state.h>

namespace {

unsigned char sodium_key[crypto_stream_chacha20_KEYBYTES];
unsigned char sodium_nonce[crypto_stream_chacha20_NONCEBYTES];

void BM_u32_kernel(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(get_random_u32());
}

void BM_u32_ref(benchmark::State &state)
{
	uint32_t batch[24];
	unsigned int pos = 24;
	for (auto _ : state) {
		if (pos == 24) {
			crypto_stream_chacha20((unsigned char *)batch, sizeof(batch), sodium_nonce, sodium_key);
			sodium_increment(sodium_nonce, sizeof(sodium_nonce));
			pos = 0;
		}
		uint32_t v = batch[pos];
		batch[pos++] = 0;
		benchmark::DoNotOptimize(v);
	}
}

void BM_bytes_kernel(benchmark::State &state)
{
	static unsigned char buf[4096];
	for (auto _ : state) {
		get_random_bytes(buf, sizeof(buf));
		benchmark::DoNotOptimize(buf);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof(buf));
}

void BM_bytes_ref(benchmark::State &state)
{
	static unsigned char buf[4096];
	for (auto _ : state) {
		crypto_stream_chacha20(buf, sizeof(buf), sodium_nonce, sodium_key);
		sodium_increment(sodium_nonce, sizeof(sodium_nonce));
		benchmark::DoNotOptimize(buf);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof(buf));
}

} // namespace

int main(int argc, char **argv)
{
	if (sodium_init() < 0)
		return 1;
	core_boot(nullptr);
	core_boot_running();
	// A ready generator: the batches and the processor key are in use.
	random_credit_bits(RANDOM_READY_BITS);
	randombytes_buf(sodium_key, sizeof(sodium_key));

	benchmark::RegisterBenchmark("get_random_u32/kernel", BM_u32_kernel);
	benchmark::RegisterBenchmark("get_random_u32/ref", BM_u32_ref);
	benchmark::RegisterBenchmark("get_random_bytes_4096/kernel", BM_bytes_kernel);
	benchmark::RegisterBenchmark("get_random_bytes_4096/ref", BM_bytes_ref);
	bench_compare("get_random_u32", "get_random_u32/kernel", "libsodium ChaCha20", "get_random_u32/ref");
	bench_compare("get_random_bytes 4096", "get_random_bytes_4096/kernel", "libsodium ChaCha20",
		      "get_random_bytes_4096/ref");
	return bench_main(argc, argv);
}
