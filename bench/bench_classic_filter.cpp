/*
 * A classic socket filter as most are written (IPv4, TCP, first fragment,
 * destination port 80: 12 instructions) over 64-byte frames: the program
 * converted to extended instructions and run on the BPF interpreter,
 * against a direct interpreter of the classic instructions (the reference
 * machine of the filter tests). The ratio is what the conversion buys or
 * costs per packet.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/bpf.h>
#include <zelvo/filter.h>

namespace {

const struct sock_filter tcp_port_80[] = {
	{0x28, 0, 0, 12},     // A = ethertype
	{0x15, 0, 9, 0x800},  // IPv4?
	{0x30, 0, 0, 23},     // A = protocol
	{0x15, 0, 7, 6},      // TCP?
	{0x28, 0, 0, 20},     // A = fragment word
	{0x45, 5, 0, 0x1fff}, // not the first fragment: drop
	{0xb1, 0, 0, 14},     // X = IP header length
	{0x48, 0, 0, 16},     // A = destination port
	{0x15, 1, 0, 80},     // port 80?
	{0x06, 0, 0, 0},
	{0x06, 0, 0, 0xffff},
	{0x06, 0, 0, 0},
};
static_assert(sizeof(tcp_port_80) / sizeof(tcp_port_80[0]) == 12);

// The classic machine, directly: bytes of the linear frame, big-endian; a load past the end answers 0.
__attribute__((__noinline__)) u32 classic_run(const struct sock_filter *p, const u8 *pkt, u32 len)
{
	u32 A = 0, X = 0;
	for (const struct sock_filter *f = p;; f++) {
		u32 k = f->k, off;
		switch (f->code) {
		case 0x28: off = k; goto ldh;
		case 0x48: off = X + k;
		ldh:
			if (off > len || len - off < 2)
				return 0;
			A = (u32)pkt[off] << 8 | pkt[off + 1];
			break;
		case 0x30:
			if (k >= len)
				return 0;
			A = pkt[k];
			break;
		case 0xb1:
			if (k >= len)
				return 0;
			X = 4u * (pkt[k] & 0xf);
			break;
		case 0x15: f += A == k ? f->jt : f->jf; break;
		case 0x45: f += (A & k) ? f->jt : f->jf; break;
		case 0x06: return k;
		default: return 0;
		}
	}
}

struct frames {
	struct sk_buff *skb[4];
	frames()
	{
		bench_boot_skb();
		for (int i = 0; i < 4; i++) {
			u8 f[64] = {};
			f[12] = 0x08;
			f[14] = 0x45;
			f[23] = i == 3 ? 17 : 6;
			f[14 + 20 + 2] = 0;
			f[14 + 20 + 3] = i & 1 ? 80 : 22;
			skb[i] = alloc_skb(128, GFP_KERNEL);
			skb_reserve(skb[i], 32);
			memcpy(skb_put(skb[i], 64), f, 64);
		}
	}
};

frames &the_frames()
{
	static frames f;
	return f;
}

struct bpf_prog *converted()
{
	static struct bpf_prog *fp;
	if (!fp) {
		bench_boot_skb();
		// The host runs the interpreter; compiled code is the image's.
		bpf_jit_enable = 0;
		struct sock_fprog_kern fprog = {12, const_cast<struct sock_filter *>(tcp_port_80)};
		if (bpf_prog_create(&fp, &fprog))
			__builtin_abort();
	}
	return fp;
}

void BM_converted(benchmark::State &state)
{
	struct bpf_prog *fp = converted();
	frames &fr = the_frames();
	unsigned i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(bpf_prog_run(fp, fr.skb[i++ & 3]));
}

void BM_classic(benchmark::State &state)
{
	frames &fr = the_frames();
	unsigned i = 0;
	for (auto _ : state) {
		struct sk_buff *skb = fr.skb[i++ & 3];
		benchmark::DoNotOptimize(classic_run(tcp_port_80, skb->data, skb->len));
	}
}

} // namespace

int main(int argc, char **argv)
{
	frames &fr = the_frames();
	for (int i = 0; i < 4; i++) {
		u32 got = bpf_prog_run(converted(), fr.skb[i]), want = classic_run(tcp_port_80, fr.skb[i]->data, 64);
		if (got != want) {
			std::fprintf(stderr, "frame %d: converted %u, classic %u\n", i, got, want);
			return 1;
		}
	}
	benchmark::RegisterBenchmark("classic_tcp_port_filter/converted", BM_converted);
	benchmark::RegisterBenchmark("classic_tcp_port_filter/classic", BM_classic);
	bench_compare("12-instruction TCP port filter, 64-byte frames", "classic_tcp_port_filter/converted",
		      "a direct classic interpreter", "classic_tcp_port_filter/classic");
	return bench_main(argc, argv);
}
