/*
 * The compressors as UBIFS reaches them, crypto_comp_compress and
 * crypto_comp_decompress on the legacy "lzo", "deflate" and "zstd"
 * transforms, over 4 KiB pages of text and program-like binary; beside
 * liblzo2, the host's zlib with the same raw-deflate parameters (level -1,
 * 2 KiB window, memory level 8) and zstd's own level-3 calls on contexts
 * it keeps. Each pair is "<case>/kernel" and "<case>/ref"; the run ends
 * with the ratio of each pair (reference time / kernel time, so above 1.0
 * the kernel is faster). The compression cases count the bytes each side
 * produced ("out"). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "bench_report.h"
#include "bench_pages.h"
#include "lzo_ref.h"
#include "bench_comp_ref.h"

#include "bench_memory.h"

#include <crypto/compress.h>
#include <zelvo/err.h>
#include <zelvo/lzo.h>

namespace {

using bytes = std::vector<uint8_t>;
using namespace bench_comp;

constexpr size_t PAGE = BENCH_PAGE;

bytes page_of(const std::string &kind) { return bench_page_of(kind); }

struct crypto_comp *transform(const char *name)
{
	static bool started;
	if (!started) {
		started = true;
		bench_boot_memory(64UL << 20);
		if (crypto_deflate_start() || crypto_lzo_start() || crypto_zstd_start())
			return nullptr;
	}
	struct crypto_tfm *tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	return IS_ERR(tfm) ? nullptr : __crypto_comp_cast(tfm);
}

void free_transform(struct crypto_comp *comp) { crypto_destroy_tfm(comp, crypto_comp_tfm(comp)); }

struct kernel_comp : bench_comp::compressor {
	struct crypto_comp *comp;
	explicit kernel_comp(const char *name) : comp(transform(name)) {}
	~kernel_comp() override
	{
		if (comp)
			free_transform(comp);
	}
	size_t pack(const bytes &in, bytes *out) override
	{
		unsigned int len = (unsigned int)out->size();
		return crypto_comp_compress(comp, in.data(), (unsigned int)in.size(), out->data(), &len) ? 0 : len;
	}
	size_t unpack(const bytes &in, size_t in_len, bytes *out) override
	{
		unsigned int len = (unsigned int)out->size();
		return crypto_comp_decompress(comp, in.data(), (unsigned int)in_len, out->data(), &len) ? 0 : len;
	}
};

std::unique_ptr<compressor> make(const std::string &alg, bool kernel)
{
	if (kernel)
		return std::make_unique<kernel_comp>(alg.c_str());
	if (alg == "lzo")
		return std::make_unique<lzo_ref>();
	if (alg == "deflate")
		return std::make_unique<zlib_ref>();
	return std::make_unique<zstd_ref>();
}

struct bench_case {
	std::string alg, kind;
	bool kernel, compress;
};

void run(benchmark::State &state, bench_case c)
{
	if (ref_lzo_init()) {
		state.SkipWithError("liblzo2 did not start");
		return;
	}
	auto comp = make(c.alg, c.kernel);
	if (c.kernel && !static_cast<kernel_comp *>(comp.get())->comp) {
		state.SkipWithError("no transform");
		return;
	}
	bytes page = page_of(c.kind), packed(2 * PAGE), out(PAGE);
	size_t len = comp->pack(page, &packed);
	if (!len || comp->unpack(packed, len, &out) != PAGE || out != page) {
		state.SkipWithError("round trip failed");
		return;
	}
	for (auto _ : state) {
		size_t n = c.compress ? comp->pack(page, &packed) : comp->unpack(packed, len, &out);
		benchmark::DoNotOptimize(n);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)PAGE);
	if (c.compress)
		state.counters["out"] = (double)len;
}

void register_all()
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	const std::pair<const char *, const char *> algs[] = {{"lzo", "liblzo2"}, {"deflate", "zlib"}, {"zstd", "zstd"}};
	for (auto [alg, ref_name] : algs)
		for (const char *kind : {"text", "binary"})
			for (bool compress : {true, false}) {
				std::string name = std::string(alg) + (compress ? "_compress/" : "_decompress/") + kind;
				benchmark::RegisterBenchmark((name + "/kernel").c_str(), run,
							     bench_case{alg, kind, true, compress})
					->ComputeStatistics("min", min);
				benchmark::RegisterBenchmark((name + "/ref").c_str(), run,
							     bench_case{alg, kind, false, compress})
					->ComputeStatistics("min", min);
				bench_compare(name, name + "/kernel", ref_name, name + "/ref");
			}
}

} // namespace

int main(int argc, char **argv)
{
	register_all();
	return bench_main(argc, argv);
}
