/*
 * The library's CRC-32, LZO1X-1, xxHash and SHA-256 against independent
 * libraries, side by side in one run: zlib's crc32, liblzo2, libxxhash and
 * OpenSSL's SHA-256 with its processor acceleration switched off. Each pair
 * is "<case>/kernel" and "<case>/ref"; the run ends with the ratio of each
 * pair (reference time / kernel time, so above 1.0 the kernel is faster).
 * A benchmark reports; it asserts nothing. On a busy machine, run it with
 * --benchmark_repetitions=N --benchmark_enable_random_interleaving=true:
 * the ratios then compare the fastest repetitions (CPU time).
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <xxhash.h>
#include <zlib.h>

#include "lzo_ref.h"

#include <crypto/sha2.h>
#include <zelvo/crc32.h>
#include <zelvo/lzo.h>
#include <zelvo/xxhash.h>

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t PAGE = 4096;

bytes random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	bytes v(n);
	for (auto &b : v)
		b = (uint8_t)rng();
	return v;
}

// Pages as the flash file systems see them: prose, program-like binary, zeros.
bytes page_of(const std::string &kind)
{
	std::mt19937 rng(1);
	bytes v;
	if (kind == "text") {
		static const char *const words[] = { "the ", "kernel ", "mounts ", "a ", "flash ",
						     "file ", "system ", "and ", "reads ", "pages, ",
						     "which ", "are ", "compressed ", "with ", "LZO.\n",
						     "Each ", "block ", "holds ", "4096 ", "bytes; " };
		while (v.size() < PAGE) {
			const char *w = words[rng() % 20];
			v.insert(v.end(), w, w + std::char_traits<char>::length(w));
		}
	} else if (kind == "binary") {
		// Instruction-like words: a few opcodes, small immediates, some noise.
		static const uint32_t ops[] = { 0x7c0802a6, 0x9421fff0, 0x38600000, 0x4e800020,
						0x80010014, 0x7c631b78, 0x48000001, 0x3d20c000 };
		while (v.size() < PAGE) {
			uint32_t w = ops[rng() % 8] | (rng() % 4 == 0 ? (rng() & 0xffff) : 0);
			for (int s = 24; s >= 0; s -= 8)
				v.push_back((uint8_t)(w >> s));
		}
	} else {
		v.assign(PAGE, 0);
	}
	v.resize(PAGE);
	return v;
}

void set_bytes(benchmark::State &state, size_t n)
{
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

// --- CRC-32 ---------------------------------------------------------------

void crc32_kernel(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 2);
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32_le(~0u, buf.data(), buf.size()));
	set_bytes(state, buf.size());
}

void crc32_ref(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 2);
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32(0, buf.data(), (uInt)buf.size()));
	set_bytes(state, buf.size());
}

// --- LZO1X-1 --------------------------------------------------------------

void lzo_compress_kernel(benchmark::State &state, const std::string &kind)
{
	auto in = page_of(kind);
	bytes out(lzo1x_worst_compress(PAGE)), wrk(LZO1X_1_MEM_COMPRESS);
	for (auto _ : state) {
		size_t out_len = out.size();
		lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
		benchmark::DoNotOptimize(out_len);
	}
	set_bytes(state, PAGE);
}

void lzo_compress_ref(benchmark::State &state, const std::string &kind)
{
	auto in = page_of(kind);
	bytes out(lzo1x_worst_compress(PAGE)), wrk(ref_lzo1x_1_mem());
	for (auto _ : state) {
		size_t out_len = 0;
		ref_lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
		benchmark::DoNotOptimize(out_len);
	}
	set_bytes(state, PAGE);
}

// Both decoders read the same stream: the kernel compressor's.
bytes lzo_stream(const std::string &kind)
{
	auto in = page_of(kind);
	bytes out(lzo1x_worst_compress(PAGE)), wrk(LZO1X_1_MEM_COMPRESS);
	size_t out_len = out.size();
	lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
	out.resize(out_len);
	return out;
}

void lzo_decompress_kernel(benchmark::State &state, const std::string &kind)
{
	auto s = lzo_stream(kind);
	bytes out(PAGE);
	for (auto _ : state) {
		size_t out_len = PAGE;
		int r = lzo1x_decompress_safe(s.data(), s.size(), out.data(), &out_len);
		benchmark::DoNotOptimize(r);
	}
	set_bytes(state, PAGE);
}

void lzo_decompress_ref(benchmark::State &state, const std::string &kind)
{
	auto s = lzo_stream(kind);
	bytes out(PAGE);
	for (auto _ : state) {
		size_t out_len = PAGE;
		int r = ref_lzo1x_decompress_safe(s.data(), s.size(), out.data(), &out_len);
		benchmark::DoNotOptimize(r);
	}
	set_bytes(state, PAGE);
}

// --- xxHash ---------------------------------------------------------------

void xxh32_kernel(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 3);
	for (auto _ : state)
		benchmark::DoNotOptimize(xxh32(buf.data(), buf.size(), 0));
	set_bytes(state, buf.size());
}

void xxh32_ref(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 3);
	for (auto _ : state)
		benchmark::DoNotOptimize(XXH32(buf.data(), buf.size(), 0));
	set_bytes(state, buf.size());
}

void xxh64_kernel(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 4);
	for (auto _ : state)
		benchmark::DoNotOptimize(xxh64(buf.data(), buf.size(), 0));
	set_bytes(state, buf.size());
}

void xxh64_ref(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 4);
	for (auto _ : state)
		benchmark::DoNotOptimize(XXH64(buf.data(), buf.size(), 0));
	set_bytes(state, buf.size());
}

// --- SHA-256 --------------------------------------------------------------

void sha256_kernel(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 5);
	uint8_t out[SHA256_DIGEST_SIZE];
	for (auto _ : state) {
		sha256(buf.data(), (unsigned)buf.size(), out);
		benchmark::DoNotOptimize(out[0]);
	}
	set_bytes(state, buf.size());
}

void sha256_ref(benchmark::State &state, size_t n)
{
	auto buf = random_bytes(n, 5);
	uint8_t out[SHA256_DIGEST_LENGTH];
	for (auto _ : state) {
		SHA256_CTX c;
		SHA256_Init(&c);
		SHA256_Update(&c, buf.data(), buf.size());
		SHA256_Final(out, &c);
		benchmark::DoNotOptimize(out[0]);
	}
	set_bytes(state, buf.size());
}

// Registers a benchmark; with repetitions its fastest run is reported too.
template <typename... Args> void reg(const std::string &name, Args &&...args)
{
	benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
		->ComputeStatistics("min", [](const std::vector<double> &v) {
			return *std::min_element(v.begin(), v.end());
		});
}

void register_all()
{
	for (size_t n : { 64u, 4096u, 65536u }) {
		std::string sz = std::to_string(n);
		reg("crc32_le/" + sz + "/kernel", crc32_kernel, n);
		reg("crc32_le/" + sz + "/ref", crc32_ref, n);
	}
	for (const char *k : { "text", "binary", "zeros" }) {
		std::string kind = k;
		reg("lzo1x_1_compress/" + kind + "/kernel", lzo_compress_kernel, kind);
		reg("lzo1x_1_compress/" + kind + "/ref", lzo_compress_ref, kind);
	}
	for (const char *k : { "text", "binary", "zeros" }) {
		std::string kind = k;
		reg("lzo1x_decompress_safe/" + kind + "/kernel", lzo_decompress_kernel, kind);
		reg("lzo1x_decompress_safe/" + kind + "/ref", lzo_decompress_ref, kind);
	}
	for (size_t n : { 64u, 4096u }) {
		std::string sz = std::to_string(n);
		reg("xxh32/" + sz + "/kernel", xxh32_kernel, n);
		reg("xxh32/" + sz + "/ref", xxh32_ref, n);
		reg("xxh64/" + sz + "/kernel", xxh64_kernel, n);
		reg("xxh64/" + sz + "/ref", xxh64_ref, n);
	}
	for (size_t n : { 64u, 4096u }) {
		std::string sz = std::to_string(n);
		reg("sha256/" + sz + "/kernel", sha256_kernel, n);
		reg("sha256/" + sz + "/ref", sha256_ref, n);
	}
}

// The console report, then a table of ratios per pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs) {
			if (r.error_occurred)
				continue;
			// With --benchmark_repetitions, the fastest of the repetitions:
			// other load on the machine only ever adds time.
			bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
			if (!fastest && (r.run_type != Run::RT_Iteration || r.repetitions > 1))
				continue;
			std::string name = r.run_name.function_name;
			size_t slash = name.rfind('/');
			if (slash == std::string::npos)
				continue;
			auto &pair = times_[name.substr(0, slash)];
			(name.substr(slash + 1) == "kernel" ? pair.first : pair.second) = r.GetAdjustedCPUTime();
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\n%-36s %8s\n", "case (ref time / kernel time)", "ratio");
		for (const auto &[c, p] : times_)
			if (p.first > 0 && p.second > 0)
				std::printf("%-36s %8.2f\n", c.c_str(), p.second / p.first);
	}

private:
	std::map<std::string, std::pair<double, double>> times_; // kernel, reference
};

} // namespace

int main(int argc, char **argv)
{
	// OpenSSL reads its capability mask once, when libcrypto starts: run
	// again with acceleration off so that its portable SHA-256 is measured.
	if (!std::getenv("OPENSSL_ia32cap")) {
		setenv("OPENSSL_ia32cap", "0", 1);
		execv("/proc/self/exe", argv);
		std::perror("re-exec with OPENSSL_ia32cap=0");
		return 1;
	}
	register_all();
	benchmark::Initialize(&argc, argv);
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
