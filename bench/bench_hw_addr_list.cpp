/*
 * Hardware-address lists: 1000 distinct multicast addresses added to a
 * list, each found again by a second add (a reference taken) and removed
 * twice; removed entries are freed after a grace period, which each
 * iteration ends. std::set of the same 6-byte keys, found with find and
 * erased once, is the independent reference: an ordered tree without
 * reference counts or insertion order.
 */
#include <benchmark/benchmark.h>
#include <array>
#include <set>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/netdevice.h>
#include <zelvo/interrupt.h>
#include <zelvo/rcupdate.h>

#define ADDRS 1000

typedef std::array<u8, 6> mac_t;

// Multicast MACs, in a scattered order so the trees see no sorted run.
static std::vector<mac_t> addresses(void)
{
	std::vector<mac_t> v;
	u32 x = 2463534242u;
	for (int i = 0; i < ADDRS; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		v.push_back({0x01, 0x00, 0x5e, (u8)((x >> 16) & 0x7f), (u8)(x >> 8), (u8)i});
	}
	return v;
}

static void BM_hw_addr_list(benchmark::State &state)
{
	bench_boot_memory(64UL << 20);
	std::vector<mac_t> keys = addresses();
	struct hw_addr_list list;
	__hw_addr_init(&list);
	for (auto _ : state) {
		for (auto &k : keys)
			if (hw_addr_add_entry(&list, k.data(), 6, HW_ADDR_T_MULTICAST, false, false, 0, false))
				state.SkipWithError("add failed");
		for (auto &k : keys)
			(void)hw_addr_add_entry(&list, k.data(), 6, HW_ADDR_T_MULTICAST, false, false, 0, false);
		for (auto &k : keys) {
			hw_addr_remove(&list, k.data(), 6, HW_ADDR_T_MULTICAST, false, false);
			hw_addr_remove(&list, k.data(), 6, HW_ADDR_T_MULTICAST, false, false);
		}
		if (list.count)
			state.SkipWithError("entries left");
		rcu_quiescent_state();
		softirq_run_now();
	}
	state.SetItemsProcessed(state.iterations() * ADDRS);
}
BENCHMARK(BM_hw_addr_list);

static void BM_ref_std_set(benchmark::State &state)
{
	std::vector<mac_t> keys = addresses();
	std::set<mac_t> set;
	for (auto _ : state) {
		for (auto &k : keys)
			set.insert(k);
		for (auto &k : keys)
			benchmark::DoNotOptimize(set.find(k));
		for (auto &k : keys)
			set.erase(k);
		if (!set.empty())
			state.SkipWithError("entries left");
	}
	state.SetItemsProcessed(state.iterations() * ADDRS);
}
BENCHMARK(BM_ref_std_set);

int main(int argc, char **argv)
{
	bench_compare("1000 addresses added, found, removed", "BM_hw_addr_list", "std::set", "BM_ref_std_set");
	return bench_main(argc, argv);
}
