/*
 * The checksum a UDP datagram is verified with (the pseudo-header folded
 * into the sum of header and payload, as the receive path and the reader
 * compute it) for payloads of 64 bytes to 64 KiB, beside a plain RFC 1071
 * loop over 16-bit big-endian words. Both give the same checksum for every
 * size before anything is measured.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_report.h"
#include <net/udp.h>
#include <uapi/in.h>
#include <zelvo/byteorder.h>
#include <zelvo/checksum.h>

namespace {

const __be32 SADDR = htonl(0x0a000001), DADDR = htonl(0x0a000002);
const long SIZES[] = {64, 512, 1472, 8192, 65507};
std::vector<uint8_t> datagram;

// A datagram of payload bytes after an 8-byte header.
const uint8_t *fill(long payload)
{
	datagram.assign(8 + (size_t)payload, 0);
	for (size_t i = 0; i < datagram.size(); i++)
		datagram[i] = (uint8_t)(i * 131 + 7);
	datagram[4] = (uint8_t)((8 + payload) >> 8);
	datagram[5] = (uint8_t)(8 + payload);
	return datagram.data();
}

uint16_t kernel_csum(const uint8_t *d, unsigned int len)
{
	return csum_ipv4_pseudo_header(SADDR, DADDR, len, IPPROTO_UDP, __csum_partial(d, (int)len, 0));
}

// RFC 1071: a 32-bit sum of 16-bit words, the odd byte padded, carries folded, inverted.
uint16_t ref_csum(const uint8_t *d, unsigned int len)
{
	uint32_t sum = 0;
	uint32_t s = ntohl(SADDR), t = ntohl(DADDR);
	sum += (s >> 16) + (s & 0xffff) + (t >> 16) + (t & 0xffff) + IPPROTO_UDP + len;
	unsigned int i = 0;
	for (; i + 1 < len; i += 2)
		sum += (uint32_t)d[i] << 8 | d[i + 1];
	if (i < len)
		sum += (uint32_t)d[i] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)htons((uint16_t)~sum);
}

void BM_kernel(benchmark::State &state, long payload)
{
	const uint8_t *d = fill(payload);
	unsigned int len = (unsigned int)datagram.size();
	for (auto _ : state)
		benchmark::DoNotOptimize(kernel_csum(d, len));
	state.SetBytesProcessed((int64_t)state.iterations() * len);
}

void BM_ref(benchmark::State &state, long payload)
{
	const uint8_t *d = fill(payload);
	unsigned int len = (unsigned int)datagram.size();
	for (auto _ : state)
		benchmark::DoNotOptimize(ref_csum(d, len));
	state.SetBytesProcessed((int64_t)state.iterations() * len);
}

} // namespace

int main(int argc, char **argv)
{
	for (long n : SIZES) {
		for (long odd = 0; odd < 2; odd++) {
			const uint8_t *d = fill(n + odd);
			unsigned int len = (unsigned int)datagram.size();
			if (kernel_csum(d, len) != ref_csum(d, len)) {
				std::fprintf(stderr, "checksum of %u bytes: %04x, RFC 1071 loop %04x\n", len,
					     kernel_csum(d, len), ref_csum(d, len));
				return 1;
			}
		}
	}
	for (long n : SIZES) {
		std::string name = "udp_csum_" + std::to_string(n);
		benchmark::RegisterBenchmark((name + "/kernel").c_str(), [n](benchmark::State &st) { BM_kernel(st, n); });
		benchmark::RegisterBenchmark((name + "/ref").c_str(), [n](benchmark::State &st) { BM_ref(st, n); });
		bench_compare("UDP checksum of a " + std::to_string(n) + "-byte payload", name + "/kernel",
			      "plain RFC 1071 loop", name + "/ref");
	}
	return bench_main(argc, argv);
}
