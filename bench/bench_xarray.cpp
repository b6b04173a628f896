/*
 * XArray memory per entry and lookup speed over dense and sparse index
 * sets: N consecutive indices, and N indices spread at random over the
 * 32-bit range. std::map (a red-black tree of 24-byte nodes plus the heap's
 * overhead) is the independent reference.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "bench_report.h"

#include <zelvo/xarray.h>
#include <zelvo/radix-tree.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/mutex.h>

/* ---- What the tree needs of the slab, RCU and task services ------------------ */

struct kmem_cache {
	unsigned int size;
	void (*ctor)(void *);
};

// Objects handed out minus objects freed, over all caches. A node waiting in rcu_queue still
// counts as live until grace_period runs its callback.
static long live_nodes;

// Only the size and the constructor shape an allocation here; the name, the flags and the
// remaining number are ignored.
struct kmem_cache *kmem_cache_create(const char *, unsigned int size, unsigned int, slab_flags_t,
				     void (*ctor)(void *))
{
	return new kmem_cache{ size, ctor };
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t)
{
	void *p = malloc(s->size);
	// The constructor runs on every allocation, since each object is new malloc memory and keeps
	// no constructed state from an earlier use.
	if (s->ctor)
		s->ctor(p);
	live_nodes++;
	return p;
}

void *kmem_cache_alloc_lru(struct kmem_cache *s, void *, gfp_t flags)
{
	return kmem_cache_alloc(s, flags);
}

void kmem_cache_free(struct kmem_cache *, void *object)
{
	live_nodes--;
	free(object);
}

// Callbacks waiting for grace_period. The queue holds bare pointers, so the memory around each
// head must stay valid until its callback has run.
static std::vector<struct callback_head *> rcu_queue;

void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	head->func = func;
	rcu_queue.push_back(head);
}

static void grace_period()
{
	// The queue is moved out before any callback runs, so a callback that calls call_rcu appends
	// to the emptied vector and not to the one being walked. What it adds waits for the next
	// grace_period.
	auto q = std::move(rcu_queue);
	rcu_queue.clear();
	for (auto *h : q)
		h->func(h);
}

struct host_msr_reg host_msr = {0, 0x8000};
unsigned int host_irq_held;
void host_irq_deliver_pending(void) {}
static struct task_struct bench_task;
struct task_struct *host_current_task = &bench_task;
void __local_bh_enable_ip(unsigned long, unsigned int cnt) { bench_task.preempt_count -= cnt; }
// Nothing is ever pending: no softirq runs here.
struct irq_cpustat irq_stat;
// One thread: the hotplug-state mutex the radix tree's set-up takes is never contended.
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}

/* ---- Index sets ---------------------------------------------------------------- */

static std::vector<u32> index_set(bool dense, long n)
{
	std::vector<u32> v(n);
	if (dense) {
		for (long i = 0; i < n; i++)
			v[i] = (u32)i;
		return v;
	}
	// The fixed seed gives every benchmark the same sparse set for a given n, so the XArray and
	// the map work on equal input.
	std::mt19937 rng(1);
	std::vector<u32> seen;
	for (long i = 0; i < n; i++)
		v[i] = rng();
	return v;
}

// Entries are tagged values and not pointers, so destroying a tree leaves no entry memory to free.
// The mask keeps 31 bits: index 0x80000005 stores the value 5.
static void *entry_for(u32 i) { return xa_mk_value(i & 0x7fffffff); }

static void setup()
{
	// Each benchmark function may be entered many times and in any selection, so the node cache
	// pointer serves as the mark that the set-up has already run.
	if (!radix_tree_node_cachep)
		radix_tree_init();
}

/* Memory: node bytes per stored entry (std::map: 24-byte nodes, heap overhead not counted). */
static void BM_xa_store(benchmark::State &state)
{
	setup();
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	long nodes = 0;
	for (auto _ : state) {
		DEFINE_XARRAY(xa);
		long before = live_nodes;
		for (u32 i : idx)
			xa_store(&xa, i, entry_for(i), GFP_KERNEL);
		// Read before xa_destroy, while the whole set is stored. The value of the last iteration
		// is the one reported.
		nodes = live_nodes - before;
		state.PauseTiming();
		xa_destroy(&xa);
		// Nodes released through call_rcu return to the heap only here. Without this call they
		// would pile up from one iteration to the next and stay in live_nodes.
		grace_period();
		state.ResumeTiming();
	}
	// Node memory spread over the index count: 20 nodes for 1,000 indices would report a fiftieth
	// of the node size.
	state.counters["bytes/entry"] = (double)nodes * sizeof(struct radix_tree_node) / idx.size();
	state.counters["nodes"] = (double)nodes;
	state.SetItemsProcessed(state.iterations() * idx.size());
}

static void BM_map_insert(benchmark::State &state)
{
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	std::map<u32, void *> m;
	for (auto _ : state) {
		for (u32 i : idx)
			m[i] = entry_for(i);
		benchmark::DoNotOptimize(m.size());
		// Emptied outside the timing, as the XArray is destroyed.
		state.PauseTiming();
		// The map outlives the loop, so it must be emptied for the next iteration to insert new
		// nodes and not just overwrite values.
		m.clear();
		state.ResumeTiming();
	}
	state.counters["bytes/entry"] = 24.0;
	state.SetItemsProcessed(state.iterations() * idx.size());
}

/* Lookups of present indices in random order. */
static void BM_xa_load(benchmark::State &state)
{
	setup();
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	DEFINE_XARRAY(xa);
	for (u32 i : idx)
		xa_store(&xa, i, entry_for(i), GFP_KERNEL);
	auto order = idx;
	// Shuffling stops a dense set from being read in sequence, where neighbouring lookups would
	// share a node. The seed is the same in all three lookup benchmarks, so they visit the keys in
	// the same order.
	std::shuffle(order.begin(), order.end(), std::mt19937(2));
	size_t k = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(xa_load(&xa, order[k]));
		// Wrapping by comparison keeps a division out of the timed lookup.
		if (++k == order.size())
			k = 0;
	}
	state.SetItemsProcessed(state.iterations());
	xa_destroy(&xa);
	grace_period();
}

static void BM_radix_tree_lookup(benchmark::State &state)
{
	setup();
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	RADIX_TREE(root, GFP_KERNEL);
	for (u32 i : idx)
		radix_tree_insert(&root, i, entry_for(i));
	auto order = idx;
	std::shuffle(order.begin(), order.end(), std::mt19937(2));
	size_t k = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(radix_tree_lookup(&root, order[k]));
		if (++k == order.size())
			k = 0;
	}
	state.SetItemsProcessed(state.iterations());
	// The radix tree's root goes straight to xa_destroy, so this teardown relies on the root and
	// the XArray being the same structure.
	xa_destroy(&root);
	grace_period();
}

static void BM_map_find(benchmark::State &state)
{
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	std::map<u32, void *> m;
	for (u32 i : idx)
		m[i] = entry_for(i);
	auto order = idx;
	std::shuffle(order.begin(), order.end(), std::mt19937(2));
	size_t k = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(m.find(order[k]));
		if (++k == order.size())
			k = 0;
	}
	state.SetItemsProcessed(state.iterations());
}

/* In-order iteration over every entry. */
static void BM_xa_for_each(benchmark::State &state)
{
	setup();
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	DEFINE_XARRAY(xa);
	for (u32 i : idx)
		xa_store(&xa, i, entry_for(i), GFP_KERNEL);
	for (auto _ : state) {
		// The cursor is declared inside the loop so that each pass starts again from index 0; the
		// bound ~0UL leaves out no index.
		XA_STATE(xas, &xa, 0);
		void *entry;
		unsigned long n = 0;
		xas_for_each(&xas, entry, ~0UL) n++;
		benchmark::DoNotOptimize(n);
	}
	state.SetItemsProcessed(state.iterations() * idx.size());
	xa_destroy(&xa);
	grace_period();
}

static void BM_map_iterate(benchmark::State &state)
{
	bool dense = state.range(0);
	auto idx = index_set(dense, state.range(1));
	std::map<u32, void *> m;
	for (u32 i : idx)
		m[i] = entry_for(i);
	for (auto _ : state) {
		unsigned long n = 0;
		// Testing the key forces a read of each node. Key 0 adds nothing, so a dense set of 1,000
		// gives 999; the sum only keeps the walk from being optimized away.
		for (auto &kv : m)
			n += kv.first != 0;
		benchmark::DoNotOptimize(n);
	}
	state.SetItemsProcessed(state.iterations() * idx.size());
}

/* Arguments: {dense (1) or sparse (0), number of entries}. */
#define SETS ArgsProduct({ { 1, 0 }, { 1000, 100000 } })
// Each benchmark gets four runs, one for each pairing of density and size, such as
// BM_xa_store/1/1000.
BENCHMARK(BM_xa_store)->SETS;
BENCHMARK(BM_map_insert)->SETS;
BENCHMARK(BM_xa_load)->SETS;
BENCHMARK(BM_radix_tree_lookup)->SETS;
BENCHMARK(BM_map_find)->SETS;
BENCHMARK(BM_xa_for_each)->SETS;
BENCHMARK(BM_map_iterate)->SETS;

int main(int argc, char **argv)
{
	// The names must match the registered functions for the runs to be paired. BM_map_find is the
	// reference for both the XArray and the radix tree lookup.
	bench_compare("xa_store", "BM_xa_store", "std::map", "BM_map_insert");
	bench_compare("xa_load", "BM_xa_load", "std::map", "BM_map_find");
	bench_compare("radix_tree_lookup", "BM_radix_tree_lookup", "std::map", "BM_map_find");
	bench_compare("xa_for_each", "BM_xa_for_each", "std::map", "BM_map_iterate");
	return bench_main(argc, argv);
}
