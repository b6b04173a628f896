/*
 * The UDP checksum of payloads from 64 bytes to 64 KiB: the kernel's
 * (the architecture's ones'-complement sum of the header and payload, the
 * pseudo-header added and folded, as udp_send_skb and the receive check
 * do) beside a plain RFC 1071 loop over the same bytes, 16 bits at a time
 * with a 32-bit accumulator folded at the end. Both must give the same
 * checksum for every size before anything is measured. The run ends with
 * the ratio (reference time / kernel time, so above 1.0 the kernel is
 * faster). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <vector>
#include "bench_report.h"
#include <zelvo/checksum.h>

namespace {

constexpr uint32_t SADDR = 0x0a010002, DADDR = 0x0a010009;
std::vector<uint8_t> datagram;

// A UDP header with a zero checksum field, then the payload.
void fill(size_t payload)
{
	datagram.assign(8 + payload, 0);
	uint16_t len = (uint16_t)(8 + payload);
	datagram[0] = 0x13, datagram[1] = 0x88, datagram[2] = 0x13, datagram[3] = 0x89;
	datagram[4] = (uint8_t)(len >> 8), datagram[5] = (uint8_t)len;
	for (size_t i = 0; i < payload; i++)
		datagram[8 + i] = (uint8_t)(i * 131 + 7);
}

uint16_t kernel_csum(const uint8_t *p, size_t n)
{
	return (uint16_t)csum_ipv4_pseudo_header(htonl(SADDR), htonl(DADDR), (u32)n, 17, __csum_partial(p, (int)n, 0));
}

// RFC 1071 over the pseudo-header and the datagram, big-endian words; the result stored as it goes on the wire.
uint16_t rfc1071_csum(const uint8_t *p, size_t n)
{
	uint32_t sum = (SADDR >> 16) + (SADDR & 0xffff) + (DADDR >> 16) + (DADDR & 0xffff) + 17 + (uint32_t)n;
	size_t i = 0;
	for (; i + 1 < n; i += 2) {
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
		if (sum & 0x80000000u)
			sum = (sum & 0xffff) + (sum >> 16);
	}
	if (i < n)
		sum += (uint32_t)p[i] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	uint16_t v = (uint16_t)~sum;
	// Into memory order, as the kernel's result lies in the header.
	return (uint16_t)((v >> 8) | (v << 8));
}

void BM_kernel(benchmark::State &state)
{
	fill((size_t)state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(kernel_csum(datagram.data(), datagram.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)datagram.size());
}

void BM_ref(benchmark::State &state)
{
	fill((size_t)state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(rfc1071_csum(datagram.data(), datagram.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)datagram.size());
}

} // namespace

int main(int argc, char **argv)
{
	for (size_t n = 0; n <= 65507; n = n < 64 ? 64 : n * 2 + 1) {
		fill(n);
		uint16_t k = kernel_csum(datagram.data(), datagram.size());
		uint16_t r = rfc1071_csum(datagram.data(), datagram.size());
		if (k != r) {
			std::fprintf(stderr, "checksum mismatch for %zu payload bytes: %04x against %04x\n", n, k, r);
			return 1;
		}
	}
	for (auto *b : {benchmark::RegisterBenchmark("udp_csum/kernel", BM_kernel),
			benchmark::RegisterBenchmark("udp_csum/ref", BM_ref)})
		b->RangeMultiplier(4)->Range(64, 65536 - 8 - 20);
	bench_compare("UDP checksum of a payload", "udp_csum/kernel", "plain RFC 1071 loop", "udp_csum/ref");
	return bench_main(argc, argv);
}
