/*
 * Receive buffers in NAPI context: allocate and free (a head from the NAPI
 * head cache, a data area cut from a page: 1 KiB pieces up to 702 bytes,
 * page fragments above), and allocate, clone and free both; beside the same
 * blocks through jemalloc and tcmalloc (a 192-byte head and the data area's
 * size, plus a second head for the clone). Each reference is reached
 * through its own library's malloc and free.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

#include <string>

#include "bench_report.h"
#include "bench_allocators.h"
#include "bench_memory.h"
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/bottom_half.h>

static struct net_device bench_dev;
static struct napi_struct bench_napi;

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_boot_memory(64UL << 20);
	skb_init();
	netdev_core_init();
	bench_napi.dev = &bench_dev;
}

// The packet lengths measured: a small frame, a 1 KiB piece's largest, a full Ethernet frame.
static void packet_lengths(benchmark::internal::Benchmark *b)
{
	for (int len : {64, 702, 1500})
		b->Arg(len);
}

// Receive buffers are made and freed in the NAPI softirq: bottom halves are off throughout.
static void BM_skb_napi(benchmark::State &state, bool clone)
{
	boot();
	unsigned int len = (unsigned int)state.range(0);
	local_bh_disable();
	for (auto _ : state) {
		struct sk_buff *skb = __napi_alloc_skb(&bench_napi, len, GFP_ATOMIC);
		benchmark::DoNotOptimize(skb);
		if (clone)
			napi_consume_skb(skb_clone(skb, GFP_ATOMIC), 64);
		napi_consume_skb(skb, 64);
	}
	local_bh_enable();
}
BENCHMARK_CAPTURE(BM_skb_napi, alloc_free, false)->Apply(packet_lengths);
BENCHMARK_CAPTURE(BM_skb_napi, clone_free, true)->Apply(packet_lengths);

static bench_allocator references[] = {
	{ "jemalloc", "libjemalloc.so.2", nullptr, nullptr },
	{ "tcmalloc", "libtcmalloc_minimal.so.4", nullptr, nullptr },
};

// The data area a NAPI buffer of len bytes gets: its headroom, the shared record, the 1 KiB piece.
static size_t area_size(unsigned int len)
{
	unsigned int need = len + 66;
	return need <= 768 ? 1024 : skb_align(need) + 256;
}

// The same blocks: a head and the data area, and for a clone a second head.
static void BM_ref(benchmark::State &state, const bench_allocator *a, bool clone)
{
	size_t area = area_size((unsigned int)state.range(0));
	for (auto _ : state) {
		void *head = a->malloc(SKB_HEAD_SIZE);
		void *data = a->malloc(area);
		benchmark::DoNotOptimize(head);
		benchmark::DoNotOptimize(data);
		if (clone) {
			void *second = a->malloc(SKB_HEAD_SIZE);
			benchmark::DoNotOptimize(second);
			a->free(second);
		}
		a->free(data);
		a->free(head);
	}
}

int main(int argc, char **argv)
{
	if (!bench_allocators_resolve(references, sizeof(references) / sizeof(references[0]), "bench_skb"))
		return 1;
	for (auto &a : references) {
		benchmark::RegisterBenchmark((std::string("BM_ref/alloc_free/") + a.name).c_str(), BM_ref, &a, false)
			->Apply(packet_lengths);
		benchmark::RegisterBenchmark((std::string("BM_ref/clone_free/") + a.name).c_str(), BM_ref, &a, true)
			->Apply(packet_lengths);
	}
	for (auto &a : references) {
		bench_compare("NAPI alloc/free", "BM_skb_napi/alloc_free", a.name, std::string("BM_ref/alloc_free/") + a.name);
		bench_compare("NAPI alloc/clone/free", "BM_skb_napi/clone_free", a.name,
			      std::string("BM_ref/clone_free/") + a.name);
	}
	return bench_main(argc, argv);
}
