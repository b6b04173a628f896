/*
 * Devlink trap reports: devlink_trap_report counting one trapped 64-byte
 * frame on its trap and the trap's group (two per-CPU copies, each update
 * inside its sequence count), beside a plain per-CPU 64-bit counter add
 * of the same length as the reference: the price of the second copy and
 * of the sequence counts.
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/percpu.h>
#include <zelvo/skbuff.h>
#include "../net/devlink/core.h"

static struct devlink_stats *bench_stats(void)
{
	struct devlink_stats *stats = alloc_percpu(struct devlink_stats);

	if (stats) {
		stats->rx_bytes = 0;
		stats->rx_packets = 0;
		seqcount_init(&stats->syncp);
	}
	return stats;
}

static void BM_devlink_trap_report(benchmark::State &state)
{
	bench_boot_memory(64UL << 20);
	static const struct devlink_trap trap = { DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_TRAP, true, 0,
						  "source_mac_is_multicast", 0, 0 };
	struct devlink_trap_group_item group = {};
	struct devlink_trap_item item = {};
	struct sk_buff skb = {};

	group.stats = bench_stats();
	item.stats = bench_stats();
	if (!group.stats || !item.stats) {
		state.SkipWithError("no per-CPU memory");
		return;
	}
	item.trap = &trap;
	item.group_item = &group;
	skb.len = 64;
	for (auto _ : state) {
		devlink_trap_report(nullptr, &skb, &item, nullptr, nullptr);
		benchmark::ClobberMemory();
	}
	if (this_cpu_ptr(item.stats)->rx_packets != (u64)state.iterations())
		state.SkipWithError("packets lost");
	free_percpu(item.stats);
	free_percpu(group.stats);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_devlink_trap_report);

static void BM_ref_percpu_add(benchmark::State &state)
{
	bench_boot_memory(64UL << 20);
	u64 *bytes = alloc_percpu(u64);
	unsigned int len = 64;

	if (!bytes) {
		state.SkipWithError("no per-CPU memory");
		return;
	}
	*bytes = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(len);
		*this_cpu_ptr(bytes) += len;
		benchmark::ClobberMemory();
	}
	free_percpu(bytes);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ref_percpu_add);

int main(int argc, char **argv)
{
	bench_compare("one trapped frame counted", "BM_devlink_trap_report", "per-CPU u64 add", "BM_ref_percpu_add");
	return bench_main(argc, argv);
}
