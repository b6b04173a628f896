/*
 * ctr(aes) as its users reach it: crypto_skcipher_encrypt of 16 KiB with
 * an AES-128 key, in place, over one linear entry ("linear") and over a
 * list of 64 entries of 256 bytes ("sg64", the walk's per-entry steps);
 * beside OpenSSL's AES-128-CTR over the same 16 KiB. Each pair is
 * "<case>/kernel" and "<case>/ref"; the run ends with the ratio of each
 * pair (reference time / kernel time, so above 1.0 the kernel is faster).
 * The rate is in bytes per second (MB/s as printed). A benchmark reports;
 * it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_report.h"

#include "bench_memory.h"

#include <crypto/aes_generic.h>
#include <crypto/ctr.h>
#include <crypto/skcipher.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/module_ref.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

constexpr unsigned int LEN = 16384;

const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
			 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The instance is built by the template directly: the benchmark runs no
// manager thread.
bool ctr_aes_registered()
{
	static int state;
	if (state)
		return state > 0;
	state = -1;
	bench_boot_memory(64UL << 20);
	if (crypto_aes_start() || crypto_ctr_start())
		return false;
	struct crypto_template *tmpl = crypto_lookup_template("ctr");
	if (!tmpl)
		return false;
	struct crypto_type_attribute ta = {{sizeof(ta), CRYPTO_ATTR_TYPE}, {CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK}};
	struct crypto_name_attribute na = {{sizeof(na), CRYPTO_ATTR_ALG}, {}};
	strscpy(na.data.name, "aes", sizeof(na.data.name));
	struct crypto_attr *tb[] = {&ta.attr, &na.attr, nullptr};
	int err = tmpl->create(tmpl, tb);
	module_put(tmpl->module);
	if (!err)
		state = 1;
	return !err;
}

void kernel_ctr(benchmark::State &state, unsigned int entries)
{
	if (!ctr_aes_registered()) {
		state.SkipWithError("no ctr(aes)");
		return;
	}
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ctr(aes)", 0, 0);
	if (IS_ERR(tfm) || crypto_skcipher_setkey(tfm, key, sizeof(key))) {
		state.SkipWithError("no transform");
		if (!IS_ERR(tfm))
			crypto_free_skcipher(tfm);
		return;
	}
	struct page *pages = alloc_pages(GFP_KERNEL, 3);
	auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm),
						       GFP_KERNEL);
	if (!pages || !req) {
		state.SkipWithError("no memory");
		crypto_free_skcipher(tfm);
		return;
	}
	u8 *buf = (u8 *)page_address(pages);
	std::mt19937 rng(16);
	for (unsigned int i = 0; i < LEN; i++)
		buf[i] = (u8)rng();
	std::vector<struct scatterlist> sg(entries);
	sg_init_table(sg.data(), entries);
	for (unsigned int i = 0; i < entries; i++)
		sg_set_buf(&sg[i], buf + i * (LEN / entries), LEN / entries);
	u8 iv[16] = {};
	skcipher_request_set_tfm(req, tfm);
	skcipher_request_set_callback(req, 0, nullptr, nullptr);
	for (auto _ : state) {
		skcipher_request_set_crypt(req, sg.data(), sg.data(), LEN, iv);
		int err = crypto_skcipher_encrypt(req);
		benchmark::DoNotOptimize(err);
		benchmark::DoNotOptimize(buf[0]);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * LEN);
	kfree(req);
	__free_pages(pages, 3);
	crypto_free_skcipher(tfm);
}

void openssl_ctr(benchmark::State &state)
{
	std::vector<uint8_t> buf(LEN);
	std::mt19937 rng(16);
	for (auto &c : buf)
		c = (uint8_t)rng();
	uint8_t iv[16] = {};
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv) != 1) {
		state.SkipWithError("no OpenSSL context");
		EVP_CIPHER_CTX_free(ctx);
		return;
	}
	for (auto _ : state) {
		int n = 0;
		EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), (int)LEN);
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf[0]);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * LEN);
	EVP_CIPHER_CTX_free(ctx);
}

void register_all()
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("linear/kernel", kernel_ctr, 1u)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("linear/ref", openssl_ctr)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("sg64/kernel", kernel_ctr, 64u)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("sg64/ref", openssl_ctr)->ComputeStatistics("min", min);
	bench_compare("linear", "linear/kernel", "OpenSSL AES-128-CTR", "linear/ref");
	bench_compare("sg64", "sg64/kernel", "OpenSSL AES-128-CTR", "sg64/ref");
}

} // namespace

int main(int argc, char **argv)
{
	register_all();
	return bench_main(argc, argv);
}
