/*
 * A driver's receive page cycle: take a page from the pool and give it
 * back from the pool's own softirq, so it goes straight into the cache
 * (the fast path), and the same with every page going back through the
 * ring (as from another context). Beside them a 4 KiB block through
 * jemalloc and tcmalloc, each reached through its own library.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "bench_report.h"
#include "bench_allocators.h"
#include "bench_memory.h"
#include <net/page_pool.h>
#include <zelvo/bottom_half.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>

static struct page_pool *bench_pool(void)
{
	static struct page_pool *pool;
	if (pool)
		return pool;
	bench_boot_memory(64UL << 20);
	struct pool_params params = {};
	params.node = -1;
	pool = page_pool_create(&params);
	if (IS_ERR(pool))
		__builtin_abort();
	return pool;
}

static void BM_page_pool(benchmark::State &state, bool direct)
{
	struct page_pool *pool = bench_pool();
	local_bh_disable();
	for (auto _ : state) {
		struct page *page = page_pool_alloc_pages(pool, GFP_ATOMIC);
		benchmark::DoNotOptimize(page);
		if (!direct)
			local_bh_enable();
		page_pool_put_defragged_page(pool, page, (unsigned int)-1, direct);
		if (!direct)
			local_bh_disable();
	}
	local_bh_enable();
}
BENCHMARK_CAPTURE(BM_page_pool, direct, true);
BENCHMARK_CAPTURE(BM_page_pool, ring, false);

static bench_allocator references[] = {
	{ "jemalloc", "libjemalloc.so.2", nullptr, nullptr },
	{ "tcmalloc", "libtcmalloc_minimal.so.4", nullptr, nullptr },
};

static void BM_ref(benchmark::State &state, const bench_allocator *a)
{
	for (auto _ : state) {
		void *p = a->malloc(4096);
		benchmark::DoNotOptimize(p);
		a->free(p);
	}
}

int main(int argc, char **argv)
{
	if (!bench_allocators_resolve(references, sizeof(references) / sizeof(references[0]), "bench_page_pool"))
		return 1;
	for (auto &a : references) {
		benchmark::RegisterBenchmark((std::string("BM_ref/4k/") + a.name).c_str(), BM_ref, &a);
		bench_compare("page pool alloc/direct recycle", "BM_page_pool/direct", a.name, std::string("BM_ref/4k/") + a.name);
		bench_compare("page pool alloc/ring return", "BM_page_pool/ring", a.name, std::string("BM_ref/4k/") + a.name);
	}
	return bench_main(argc, argv);
}
