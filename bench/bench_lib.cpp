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
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <xxhash.h>
#include <zlib.h>

#include "bench_report.h"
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

// Registers a kernel benchmark and its reference as "<case>/kernel" and
// "<case>/ref", and their row of the ratio table; with repetitions the
// fastest run of each is reported too.
template <typename Fn, typename Arg>
void reg(const std::string &name, const char *ref_name, Fn kernel, Fn ref, const Arg &arg)
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark((name + "/kernel").c_str(), kernel, arg)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark((name + "/ref").c_str(), ref, arg)->ComputeStatistics("min", min);
	bench_compare(name, name + "/kernel", ref_name, name + "/ref");
}

void register_all()
{
	for (size_t n : { 64u, 4096u, 65536u })
		reg("crc32_le/" + std::to_string(n), "zlib", crc32_kernel, crc32_ref, n);
	for (const char *k : { "text", "binary", "zeros" })
		reg("lzo1x_1_compress/" + std::string(k), "liblzo2", lzo_compress_kernel, lzo_compress_ref,
		    std::string(k));
	for (const char *k : { "text", "binary", "zeros" })
		reg("lzo1x_decompress_safe/" + std::string(k), "liblzo2", lzo_decompress_kernel, lzo_decompress_ref,
		    std::string(k));
	for (size_t n : { 64u, 4096u }) {
		reg("xxh32/" + std::to_string(n), "libxxhash", xxh32_kernel, xxh32_ref, n);
		reg("xxh64/" + std::to_string(n), "libxxhash", xxh64_kernel, xxh64_ref, n);
	}
	for (size_t n : { 64u, 4096u })
		reg("sha256/" + std::to_string(n), "OpenSSL", sha256_kernel, sha256_ref, n);
}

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
	return bench_main(argc, argv);
}
