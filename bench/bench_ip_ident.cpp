/*
 * The keyed hash that picks an IPv4 packet's identification bucket
 * (SipHash-2-4 of destination, source and protocol, as __ip_select_ident
 * computes it) beside libsodium's crypto_shorthash_siphash24 over the same
 * 12 bytes and key, whose output must match before anything is measured.
 * The whole __ip_select_ident (hash, bucket stamp, counter) runs too, with
 * no pair: its time against the hash's shows what the tables add. The run
 * ends with the ratio (reference time / kernel time, so above 1.0 the
 * kernel is faster). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sodium.h>
#include "bench_report.h"
#include "bench_memory.h"
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <zelvo/random.h>
#include <zelvo/siphash.h>

namespace {

siphash_key_t key;
unsigned char sodium_key[crypto_shorthash_siphash24_KEYBYTES];

// The three words in the order the kernel's fixed-arity form takes them, as little-endian bytes.
void flow_bytes(uint32_t daddr, uint32_t saddr, uint32_t proto, unsigned char out[12])
{
	const uint32_t words[3] = {daddr, saddr, proto};
	for (int w = 0; w < 3; w++)
		for (int b = 0; b < 4; b++)
			out[w * 4 + b] = (unsigned char)(words[w] >> (8 * b));
}

uint64_t sodium_hash(uint32_t daddr, uint32_t saddr, uint32_t proto)
{
	unsigned char in[12], out[crypto_shorthash_siphash24_BYTES];
	flow_bytes(daddr, saddr, proto, in);
	crypto_shorthash_siphash24(out, in, sizeof(in), sodium_key);
	uint64_t v = 0;
	for (int b = 7; b >= 0; b--)
		v = v << 8 | out[b];
	return v;
}

void BM_hash_kernel(benchmark::State &state)
{
	uint32_t daddr = 0xc6336401;
	for (auto _ : state) {
		benchmark::DoNotOptimize(siphash_3u32(daddr, 0xc0000201, 17, &key));
		daddr++;
	}
}

void BM_hash_ref(benchmark::State &state)
{
	uint32_t daddr = 0xc6336401;
	for (auto _ : state) {
		benchmark::DoNotOptimize(sodium_hash(daddr, 0xc0000201, 17));
		daddr++;
	}
}

void BM_select_ident(benchmark::State &state)
{
	struct ipv4_header iph = {};
	iph.saddr = 0xc0000201;
	iph.protocol = 17;
	uint32_t daddr = 0xc6336401;
	for (auto _ : state) {
		iph.daddr = daddr++;
		__ip_select_ident(&init_net, &iph, 1);
		benchmark::DoNotOptimize(iph.id);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (sodium_init() < 0)
		return 1;
	bench_boot_memory(64UL << 20);
	ip_route_setup();
	randombytes_buf(sodium_key, sizeof(sodium_key));
	memcpy(&key, sodium_key, sizeof(key));
	init_net.ipv4.ip_id_key = key;

	for (uint32_t d = 0; d < 256; d++) {
		uint64_t k = siphash_3u32(0xc6336400 + d, 0xc0000201, 17, &key);
		uint64_t r = sodium_hash(0xc6336400 + d, 0xc0000201, 17);
		if (k != r) {
			std::fprintf(stderr, "SipHash mismatch for destination %u: %016llx against %016llx\n", d,
				     (unsigned long long)k, (unsigned long long)r);
			return 1;
		}
	}

	benchmark::RegisterBenchmark("ip_ident_hash/kernel", BM_hash_kernel);
	benchmark::RegisterBenchmark("ip_ident_hash/ref", BM_hash_ref);
	benchmark::RegisterBenchmark("__ip_select_ident", BM_select_ident);
	bench_compare("SipHash-2-4 of (daddr, saddr, protocol)", "ip_ident_hash/kernel",
		      "libsodium crypto_shorthash_siphash24", "ip_ident_hash/ref");
	return bench_main(argc, argv);
}
