/*
 * A preallocated hash map of 4096 entries with 8-byte keys and values:
 * replacing every element's value (the spare element path) and looking
 * every key up, through the map's own operations as a program's helpers
 * reach them. std::unordered_map over the same keys, assigning and finding
 * the same values, is the independent reference. Keys are visited in a
 * scattered order.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/rcupdate.h>

// Drives one global map and one global key list; boot fills both, so main runs it before any
// benchmark. The htab benchmarks share that map, and values stored by one run remain for the next.
// The reference benchmarks each build their own std::unordered_map from the same keys, outside the
// timed loop.
#define ENTRIES 4096

namespace {

struct bpf_map *map;
std::vector<u64> keys;

void boot()
{
	bench_boot_memory(64UL << 20);
	union bpf_attr attr = {};
	attr.map_type = BPF_MAP_TYPE_HASH;
	attr.key_size = 8;
	attr.value_size = 8;
	attr.max_entries = ENTRIES;
	if (htab_map_ops.map_alloc_check(&attr))
		abort();
	map = htab_map_ops.map_alloc(&attr);
	if (IS_ERR(map))
		abort();
	// The fill below and the benchmarks call through map->ops, so it must be set before the first
	// update.
	map->ops = &htab_map_ops;
	// The multiplier is odd, so its products modulo 4096 take each value from 0 to 4095 once and
	// the keys are distinct. For i = 1 the remainder is 2481 and the key is 2481 << 20 | 0x5a.
	for (u64 i = 0; i < ENTRIES; i++)
		keys.push_back(((i * 2654435761u) % ENTRIES) << 20 | 0x5a);
	rcu_read_lock();
	for (u64 &k : keys) {
		u64 v = k;
		// BPF_NOEXIST refuses a key that is already present, so a repeated key would abort the
		// set-up.
		if (map->ops->map_update_elem(map, &k, &v, BPF_NOEXIST))
			abort();
	}
	rcu_read_unlock();
}

void BM_htab_update(benchmark::State &state)
{
	u64 round = 0;
	for (auto _ : state) {
		rcu_read_lock();
		for (u64 &k : keys) {
			// Adding the round makes each pass store a different value from the pass before.
			u64 v = k + round;
			if (map->ops->map_update_elem(map, &k, &v, BPF_ANY))
				state.SkipWithError("update failed");
		}
		rcu_read_unlock();
		round++;
	}
	state.SetItemsProcessed(state.iterations() * ENTRIES);
}

void BM_htab_lookup(benchmark::State &state)
{
	for (auto _ : state) {
		rcu_read_lock();
		for (u64 &k : keys) {
			u64 *v = (u64 *)map->ops->map_lookup_elem(map, &k);
			if (!v)
				state.SkipWithError("key missing");
			// The value is read before the read section ends, because v points into the map's
			// element.
			benchmark::DoNotOptimize(*v);
		}
		rcu_read_unlock();
	}
	state.SetItemsProcessed(state.iterations() * ENTRIES);
}

std::unordered_map<u64, u64> ref_map()
{
	std::unordered_map<u64, u64> m;
	m.reserve(ENTRIES);
	// Every key is inserted here, so the timed loops only assign to or find existing entries.
	for (u64 k : keys)
		m[k] = k;
	return m;
}

void BM_ref_update(benchmark::State &state)
{
	std::unordered_map<u64, u64> m = ref_map();
	u64 round = 0;
	for (auto _ : state) {
		for (u64 k : keys)
			m[k] = k + round;
		round++;
	}
	state.SetItemsProcessed(state.iterations() * ENTRIES);
}

void BM_ref_lookup(benchmark::State &state)
{
	std::unordered_map<u64, u64> m = ref_map();
	for (auto _ : state) {
		for (u64 k : keys) {
			auto it = m.find(k);
			if (it == m.end())
				state.SkipWithError("key missing");
			benchmark::DoNotOptimize(it->second);
		}
	}
	state.SetItemsProcessed(state.iterations() * ENTRIES);
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	benchmark::RegisterBenchmark("htab/update_4096", BM_htab_update);
	benchmark::RegisterBenchmark("htab/lookup_4096", BM_htab_lookup);
	benchmark::RegisterBenchmark("ref/unordered_map_update_4096", BM_ref_update);
	benchmark::RegisterBenchmark("ref/unordered_map_lookup_4096", BM_ref_lookup);
	bench_compare("replace a value per key, 4096 keys", "htab/update_4096", "std::unordered_map",
		      "ref/unordered_map_update_4096");
	bench_compare("look a key up, 4096 keys", "htab/lookup_4096", "std::unordered_map",
		      "ref/unordered_map_lookup_4096");
	return bench_main(argc, argv);
}
