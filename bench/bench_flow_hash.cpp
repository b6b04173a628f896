/*
 * The flow hash (ordering the keys, then SipHash-2-4 of 48 bytes for an
 * IPv4 flow and 72 for an IPv6 one) beside libsodium's
 * crypto_shorthash_siphash24 over the same bytes and key, whose output
 * must match before anything is measured; and a TCP/IPv4 frame dissected
 * into the standard keys, then hashed, per call, against the same
 * reference: what the walk adds to the hash. The run ends with the ratios
 * (reference time / kernel time, so above 1.0 the kernel is faster). A
 * benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sodium.h>
#include "bench_report.h"
#include <net/flow_dissector.h>
#include <zelvo/byteorder.h>
#include <zelvo/siphash.h>
#include <zelvo/string.h>

int flow_dissector_descriptions_init(void);

namespace {

siphash_key_t key;
unsigned char sodium_key[crypto_shorthash_siphash24_KEYBYTES];

// IPv4 TCP 192.0.2.1:1234 -> 198.51.100.1:80 and the same over IPv6.
const uint8_t tcp4[] = {0x45, 0, 0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 51, 100, 1,
			0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x12, 0x72, 0x10, 0, 0, 0, 0};
const uint8_t tcp6[] = {0x60, 0, 0, 0, 0, 20, 6, 64, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
			0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
			0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x12, 0x72, 0x10, 0, 0, 0, 0};

struct flow_keys keys_of(const uint8_t *frame, size_t len, uint16_t proto)
{
	struct flow_keys k;
	memset(&k, 0, sizeof(k));
	__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &k, frame, cpu_to_be16(proto), 0, (int)len, 0);
	return k;
}

uint32_t sodium_hash(const struct flow_keys *k, size_t len)
{
	unsigned char out[crypto_shorthash_siphash24_BYTES];
	crypto_shorthash_siphash24(out, (const unsigned char *)k + 8, len, sodium_key);
	return (uint32_t)out[0] | (uint32_t)out[1] << 8 | (uint32_t)out[2] << 16 | (uint32_t)out[3] << 24;
}

void BM_hash_kernel(benchmark::State &state, const uint8_t *frame, size_t len, uint16_t proto)
{
	struct flow_keys base = keys_of(frame, len, proto);
	uint32_t n = 0;
	for (auto _ : state) {
		struct flow_keys k = base;
		k.ports.src = (uint16_t)n++;
		benchmark::DoNotOptimize(flow_hash_from_keys_keyed(&k, &key));
	}
}

void BM_hash_ref(benchmark::State &state, const uint8_t *frame, size_t len, uint16_t proto, size_t hashed)
{
	struct flow_keys base = keys_of(frame, len, proto);
	uint32_t n = 0;
	for (auto _ : state) {
		struct flow_keys k = base;
		k.ports.src = (uint16_t)n++;
		benchmark::DoNotOptimize(sodium_hash(&k, hashed));
	}
}

void BM_dissect_and_hash(benchmark::State &state)
{
	for (auto _ : state) {
		struct flow_keys k = keys_of(tcp4, sizeof(tcp4), 0x0800);
		benchmark::DoNotOptimize(flow_hash_from_keys_keyed(&k, &key));
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (sodium_init() < 0)
		return 1;
	flow_dissector_descriptions_init();
	randombytes_buf(sodium_key, sizeof(sodium_key));
	// SipHash reads its key as two little-endian words, as libsodium reads the bytes.
	for (int w = 0; w < 2; w++) {
		key.key[w] = 0;
		for (int b = 7; b >= 0; b--)
			key.key[w] = key.key[w] << 8 | sodium_key[w * 8 + b];
	}

	const struct {
		const uint8_t *frame;
		size_t len;
		uint16_t proto;
		size_t hashed;
	} flows[] = {{tcp4, sizeof(tcp4), 0x0800, 48}, {tcp6, sizeof(tcp6), 0x86dd, 72}};
	for (auto f : flows) {
		for (uint16_t port = 0; port < 256; port++) {
			struct flow_keys k = keys_of(f.frame, f.len, f.proto);
			k.ports.src = port;
			uint32_t got = flow_hash_from_keys_keyed(&k, &key);
			uint32_t want = sodium_hash(&k, f.hashed);
			if (got != (want ? want : 1)) {
				std::fprintf(stderr, "flow hash mismatch over %zu bytes: %08x against %08x\n", f.hashed, got,
					     want);
				return 1;
			}
		}
	}

	benchmark::RegisterBenchmark("flow_hash_ipv4/kernel", BM_hash_kernel, tcp4, sizeof(tcp4), (uint16_t)0x0800);
	benchmark::RegisterBenchmark("flow_hash_ipv4/ref", BM_hash_ref, tcp4, sizeof(tcp4), (uint16_t)0x0800,
				     (size_t)48);
	benchmark::RegisterBenchmark("flow_hash_ipv6/kernel", BM_hash_kernel, tcp6, sizeof(tcp6), (uint16_t)0x86dd);
	benchmark::RegisterBenchmark("flow_hash_ipv6/ref", BM_hash_ref, tcp6, sizeof(tcp6), (uint16_t)0x86dd,
				     (size_t)72);
	benchmark::RegisterBenchmark("flow_dissect_tcp_ipv4/kernel", BM_dissect_and_hash);
	bench_compare("flow hash of IPv4 keys (48 bytes)", "flow_hash_ipv4/kernel",
		      "libsodium crypto_shorthash_siphash24", "flow_hash_ipv4/ref");
	bench_compare("flow hash of IPv6 keys (72 bytes)", "flow_hash_ipv6/kernel",
		      "libsodium crypto_shorthash_siphash24", "flow_hash_ipv6/ref");
	bench_compare("TCP/IPv4 dissection and flow hash", "flow_dissect_tcp_ipv4/kernel",
		      "libsodium crypto_shorthash_siphash24 of the keys", "flow_hash_ipv4/ref");
	return bench_main(argc, argv);
}
