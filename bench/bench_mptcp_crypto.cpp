/*
 * MPTCP's key-derived values as a handshake computes them: the key digest
 * (token and IDSN from one SHA-256 of eight bytes) beside OpenSSL's SHA256
 * of the same bytes, and the HMAC keyed with both keys over an 8-byte
 * nonce pair and a 19-byte IPv6 announcement beside OpenSSL's HMAC with
 * SHA-256. Each pair is "<case>/kernel" and "<case>/ref"; the run ends
 * with the ratio of each pair (reference time / kernel time, so above 1.0
 * the kernel is faster). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "bench_report.h"

#include "../net/mptcp/protocol.h"

namespace {

void kernel_digest(benchmark::State &state)
{
	u64 key = 0x0123456789abcdefull;
	for (auto _ : state) {
		u32 token;
		u64 idsn;
		mptcp_key_digest(key++, &token, &idsn);
		benchmark::DoNotOptimize(token);
		benchmark::DoNotOptimize(idsn);
	}
}

void openssl_digest(benchmark::State &state)
{
	u64 key = 0x0123456789abcdefull;
	for (auto _ : state) {
		unsigned char in[8], out[32];
		for (int i = 0; i < 8; i++)
			in[i] = (unsigned char)(key >> (56 - 8 * i));
		key++;
		SHA256(in, sizeof(in), out);
		benchmark::DoNotOptimize(out);
	}
}

void kernel_hmac(benchmark::State &state)
{
	int len = (int)state.range(0);
	std::vector<u8> msg(32, 0x5a);
	u8 out[32];
	for (auto _ : state) {
		mptcp_hmac_sha256(0x1111222233334444ull, 0x5555666677778888ull, msg.data(), len, out);
		benchmark::DoNotOptimize(out);
	}
}

void openssl_hmac(benchmark::State &state)
{
	size_t len = (size_t)state.range(0);
	std::vector<u8> msg(32, 0x5a);
	unsigned char key[16] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44,
				 0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88};
	unsigned char out[32];
	unsigned int n;
	for (auto _ : state) {
		HMAC(EVP_sha256(), key, sizeof(key), msg.data(), len, out, &n);
		benchmark::DoNotOptimize(out);
	}
}

void register_all()
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("key_digest/kernel", kernel_digest)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("key_digest/ref", openssl_digest)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("hmac/kernel", kernel_hmac)->Arg(8)->Arg(19)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("hmac/ref", openssl_hmac)->Arg(8)->Arg(19)->ComputeStatistics("min", min);
	bench_compare("key_digest", "key_digest/kernel", "OpenSSL SHA256", "key_digest/ref");
	bench_compare("hmac", "hmac/kernel", "OpenSSL HMAC-SHA256", "hmac/ref");
}

} // namespace

int main(int argc, char **argv)
{
	register_all();
	return bench_main(argc, argv);
}
