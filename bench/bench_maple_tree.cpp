/*
 * Maple tree lookups and iteration over 10 to 100,000 ranges laid out like a
 * process's memory areas (page-aligned, a few pages long, with holes), in a
 * gap-tracking RCU-mode tree as the address-space code keeps them. std::map
 * keyed by range start is the independent reference (the gap searches have
 * none).
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "bench_report.h"

#include <zelvo/maple_tree.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>

/* ---- What the tree needs of the slab and RCU services, on the C library ---- */

struct kmem_cache {
	unsigned int size;
	unsigned int align;
};

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *))
{
	(void)name;
	(void)flags;
	(void)ctor;
	return new kmem_cache{ size, align };
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	(void)flags;
	return aligned_alloc(s->align, s->size);
}

void kmem_cache_free(struct kmem_cache *s, void *object)
{
	(void)s;
	free(object);
}

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t count, void **array)
{
	for (size_t i = 0; i < count; i++)
		array[i] = kmem_cache_alloc(s, flags);
	return (int)count;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t count, void **array)
{
	for (size_t i = 0; i < count; i++)
		kmem_cache_free(s, array[i]);
}

// Callbacks wait here until grace_period() runs them. There is no lock, so the tree may only be
// changed from one thread.
static std::vector<std::pair<struct callback_head *, rcu_callback_t>> rcu_queue;

void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	rcu_queue.push_back({ head, func });
}

// Runs the queued callbacks at once, without waiting for readers. That holds because it is called
// only when an Areas is built or destroyed, with no walk in progress.
static void grace_period()
{
	// The queue is taken over first, so a callback that itself calls call_rcu() appends to the
	// emptied queue instead of invalidating this loop. Such an entry waits for the next call.
	auto q = std::move(rcu_queue);
	rcu_queue.clear();
	for (auto &c : q)
		c.second(c.first);
}

extern "C" void *memmove(void *dest, const void *src, size_t n)
{
	return __builtin_memmove(dest, src, n);
}

/* ---- The ranges ------------------------------------------------------------- */

namespace {

// One set of ranges in three forms: the list that probes are drawn from, the maple tree, and the
// map from first address to last address and entry. Both ends are inclusive, and tree and map hold
// the same entries.
struct Areas {
	std::vector<std::pair<unsigned long, unsigned long>> r; /* first, last */
	struct maple_tree mt;
	std::map<unsigned long, std::pair<unsigned long, void *>> ref;

	explicit Areas(unsigned long n)
	{
		std::mt19937 rng(n);
		unsigned long at = 0x10000;
		mt_init_flags(&mt, MT_TRACK_GAPS | MT_RCU_MODE);
		// Three areas in four touch the next one; the others leave a hole of 1 to 8 pages. On
		// average that is 2.5 + 4.5 / 4 = 3.625 pages per area, so 100,000 areas span about 1.5
		// GB.
		for (unsigned long i = 0; i < n; i++) {
			/* 100,000 of them must fit below 3 GiB. */
			unsigned long pages = 1 + rng() % 4, hole = rng() % 4 ? 0 : 1 + rng() % 8;
			r.push_back({ at, at + pages * 4096 - 1 });
			at += (pages + hole) * 4096;
		}
		for (unsigned long i = 0; i < n; i++) {
			// A value entry is never NULL, even for i = 0, so the walks that stop at a NULL entry
			// do not end at the first area.
			void *e = xa_mk_value(i);
			if (mtree_store_range(&mt, r[i].first, r[i].second, e, GFP_KERNEL))
				abort();
			ref[r[i].first] = { r[i].second, e };
		}
		// In RCU mode the nodes replaced while storing are freed through call_rcu(). Running those
		// callbacks here leaves the queue empty before anything is timed.
		grace_period();
	}
	~Areas()
	{
		// Destroying the tree queues its nodes, so the grace period has to follow it.
		mtree_destroy(&mt);
		grace_period();
	}

	/* Addresses inside the areas, in a random order. */
	std::vector<unsigned long> probes(size_t count) const
	{
		// The fixed seed gives the tree and map benchmarks of one size the same addresses in the
		// same order.
		std::mt19937 rng(7);
		std::vector<unsigned long> p(count);
		for (auto &x : p) {
			auto &a = r[rng() % r.size()];
			x = a.first + rng() % (a.second - a.first + 1);
		}
		return p;
	}
};

// Builds each size on first use and shares it among all benchmarks, which only read it. The sets
// stay allocated until the program ends.
Areas &areas(unsigned long n)
{
	static std::map<unsigned long, Areas *> cache;
	auto it = cache.find(n);
	if (it == cache.end())
		it = cache.emplace(n, new Areas(n)).first;
	return *it->second;
}

} // namespace

// Must run before areas(), whose constructor already stores into a tree and so needs the node
// cache.
static void setup_once()
{
	static bool done;
	if (!done) {
		maple_tree_init();
		done = true;
	}
}

static void BM_mtree_load(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	auto p = a.probes(4096);
	size_t i = 0;
	for (auto _ : state) {
		// The mask wraps the index over the 4096 probes, which works because that count is a power
		// of two.
		benchmark::DoNotOptimize(mtree_load(&a.mt, p[i++ & 4095]));
	}
	state.SetItemsProcessed(state.iterations());
}

static void BM_map_lookup(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	auto p = a.probes(4096);
	size_t i = 0;
	for (auto _ : state) {
		unsigned long x = p[i++ & 4095];
		// upper_bound() finds the first area starting above x, so the one before it is the only
		// candidate. With areas at 0x10000-0x11fff and 0x12000 onwards, x = 0x11abc yields
		// 0x12000, and the step back finds 0x10000, whose last address is not below x.
		auto it = a.ref.upper_bound(x);
		void *e = nullptr;
		if (it != a.ref.begin() && (--it)->second.first >= x)
			e = it->second.second;
		benchmark::DoNotOptimize(e);
	}
	state.SetItemsProcessed(state.iterations());
}

static void BM_mas_walk(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	auto p = a.probes(4096);
	size_t i = 0;
	for (auto _ : state) {
		// A fresh state for each probe makes every walk start at the root.
		MA_STATE(mas, &a.mt, p[i & 4095], p[i & 4095]);
		i++;
		benchmark::DoNotOptimize(mas_walk(&mas));
		benchmark::DoNotOptimize(mas.last);
	}
	state.SetItemsProcessed(state.iterations());
}

/* Every area in order, as /proc maps or fork walks them. */
static void BM_mas_find_all(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	for (auto _ : state) {
		MA_STATE(mas, &a.mt, 0, 0);
		void *e;
		unsigned long n = 0;
		rcu_read_lock();
		mas_for_each(&mas, e, ULONG_MAX)
			n++;
		rcu_read_unlock();
		benchmark::DoNotOptimize(n);
	}
	// Items are areas, not passes, so rates compare across sizes.
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

static void BM_map_iterate_all(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	for (auto _ : state) {
		unsigned long n = 0;
		for (auto &kv : a.ref) {
			benchmark::DoNotOptimize(kv.second.second);
			n++;
		}
		benchmark::DoNotOptimize(n);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

static void BM_mas_prev_all(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	for (auto _ : state) {
		MA_STATE(mas, &a.mt, ULONG_MAX, ULONG_MAX);
		unsigned long n = 0;
		// mas_find_rev() lands on the highest area, then mas_prev() steps down until it returns
		// NULL.
		for (void *e = mas_find_rev(&mas, 0); e; e = mas_prev(&mas, 0))
			n++;
		benchmark::DoNotOptimize(n);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

static void BM_mt_for_each(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	for (auto _ : state) {
		unsigned long idx = 0, n = 0;
		void *e;
		// Only idx survives between steps, so each one searches from the root again, whereas
		// mas_for_each continues from its saved position.
		mt_for_each(&a.mt, e, idx, ULONG_MAX)
			n++;
		benchmark::DoNotOptimize(n);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

/* The lowest hole of 16 pages, as an mmap without a hint searches for one. */
static void BM_mas_empty_area(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	for (auto _ : state) {
		MA_STATE(mas, &a.mt, 0, 0);
		// Holes between areas are at most 8 pages, so the first fit is the space right after the
		// last area.
		int r = mas_empty_area(&mas, 0x10000, 0xbfffffffUL, 16 * 4096);
		benchmark::DoNotOptimize(r);
		benchmark::DoNotOptimize(mas.index);
	}
	state.SetItemsProcessed(state.iterations());
}

static void BM_mas_empty_area_rev(benchmark::State &state)
{
	setup_once();
	Areas &a = areas(state.range(0));
	for (auto _ : state) {
		MA_STATE(mas, &a.mt, 0, 0);
		// The limit is the end of the last area, below which no hole reaches 16 pages, so this
		// times a search that finds nothing.
		int r = mas_empty_area_rev(&mas, 0x10000, a.r.back().second, 16 * 4096);
		benchmark::DoNotOptimize(r);
		benchmark::DoNotOptimize(mas.index);
	}
	state.SetItemsProcessed(state.iterations());
}

// Expands to the chained calls giving 10, 100, 1,000, 10,000 and 100,000 areas.
#define SIZES RangeMultiplier(10)->Range(10, 100000)
BENCHMARK(BM_mtree_load)->SIZES;
BENCHMARK(BM_map_lookup)->SIZES;
BENCHMARK(BM_mas_walk)->SIZES;
BENCHMARK(BM_mas_find_all)->SIZES;
BENCHMARK(BM_map_iterate_all)->SIZES;
BENCHMARK(BM_mas_prev_all)->SIZES;
BENCHMARK(BM_mt_for_each)->SIZES;
BENCHMARK(BM_mas_empty_area)->SIZES;
BENCHMARK(BM_mas_empty_area_rev)->SIZES;

int main(int argc, char **argv)
{
	// The two map benchmarks each serve several rows: the lookup for both point searches, the
	// iteration for the three full walks.
	bench_compare("mtree_load", "BM_mtree_load", "std::map", "BM_map_lookup");
	bench_compare("mas_walk", "BM_mas_walk", "std::map", "BM_map_lookup");
	bench_compare("mas_find, all areas", "BM_mas_find_all", "std::map", "BM_map_iterate_all");
	bench_compare("mas_prev, all areas", "BM_mas_prev_all", "std::map", "BM_map_iterate_all");
	bench_compare("mt_for_each, all areas", "BM_mt_for_each", "std::map", "BM_map_iterate_all");
	return bench_main(argc, argv);
}
