/*
 * GHASH as the GCM template reaches it: crypto_shash_digest on a keyed
 * "ghash" transform over 1 KiB and 16 KiB of associated-data-like bytes;
 * beside OpenSSL's AES-128-GCM computing the tag over the same bytes as
 * associated data with no plaintext (its GHASH of them, plus one AES
 * block for the tag). Each pair is "<case>/kernel" and "<case>/ref"; the
 * run ends with the ratio of each pair (reference time / kernel time, so
 * above 1.0 the kernel is faster). The rate is in bytes per second, the
 * "per_KiB" counter the time per KiB. A benchmark reports; it asserts
 * nothing.
 */
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_report.h"

#include "bench_memory.h"

#include <crypto/ghash.h>
#include <crypto/hash.h>
#include <zelvo/err.h>

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t key[16] = {0x66, 0xe9, 0x4b, 0xd4, 0xef, 0x8a, 0x2c, 0x3b,
			 0x88, 0x4c, 0xfa, 0x59, 0xca, 0x34, 0x2b, 0x2e};

bytes input(size_t len)
{
	std::mt19937 rng(15);
	bytes v(len);
	for (auto &c : v)
		c = (uint8_t)rng();
	return v;
}

struct crypto_shash *ghash_transform()
{
	static bool started;
	if (!started) {
		started = true;
		bench_boot_memory(64UL << 20);
		if (crypto_ghash_start())
			return nullptr;
	}
	struct crypto_shash *tfm = crypto_alloc_shash("ghash", 0, 0);
	if (IS_ERR(tfm))
		return nullptr;
	if (crypto_shash_setkey(tfm, key, sizeof(key))) {
		crypto_free_shash(tfm);
		return nullptr;
	}
	return tfm;
}

void per_kib(benchmark::State &state, size_t len)
{
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
	// Seconds per KiB (printed with its SI prefix: "u" for microseconds).
	state.counters["per_KiB"] = benchmark::Counter((double)state.iterations() * (double)len / 1024,
						       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void kernel_ghash(benchmark::State &state)
{
	size_t len = (size_t)state.range(0);
	struct crypto_shash *tfm = ghash_transform();
	if (!tfm) {
		state.SkipWithError("no transform");
		return;
	}
	bytes in = input(len);
	uint8_t out[16];
	for (auto _ : state) {
		int err = crypto_shash_tfm_digest(tfm, in.data(), (unsigned int)len, out);
		benchmark::DoNotOptimize(err);
		benchmark::DoNotOptimize(out);
	}
	per_kib(state, len);
	crypto_free_shash(tfm);
}

void openssl_gcm_tag(benchmark::State &state)
{
	size_t len = (size_t)state.range(0);
	bytes in = input(len);
	uint8_t iv[12] = {}, tag[16];
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) {
		state.SkipWithError("no OpenSSL context");
		EVP_CIPHER_CTX_free(ctx);
		return;
	}
	for (auto _ : state) {
		int n = 0;
		// The key schedule stays; each tag starts from the IV.
		EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
		EVP_EncryptUpdate(ctx, nullptr, &n, in.data(), (int)len);
		EVP_EncryptFinal_ex(ctx, nullptr, &n);
		EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
		benchmark::DoNotOptimize(tag);
	}
	per_kib(state, len);
	EVP_CIPHER_CTX_free(ctx);
}

void register_all()
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("ghash/kernel", kernel_ghash)->Arg(1024)->Arg(16384)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("ghash/ref", openssl_gcm_tag)->Arg(1024)->Arg(16384)->ComputeStatistics("min", min);
	bench_compare("ghash", "ghash/kernel", "OpenSSL GCM tag", "ghash/ref");
}

} // namespace

int main(int argc, char **argv)
{
	register_all();
	return bench_main(argc, argv);
}
