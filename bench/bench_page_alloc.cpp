/*
 * Order-0 allocate/free pairs: through the per-CPU lists (the normal
 * path), with the zone's lists set to high 0 and batch 1 so that every
 * page goes through the buddy lists and their merging, and glibc's
 * aligned_alloc of one page as the independent reference.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <string>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>

static void boot_memory() { bench_boot_memory(256UL << 20); }

static void BM_pcp_lists(benchmark::State &state)
{
	boot_memory();
	for (auto _ : state) {
		struct page *page = alloc_page(GFP_KERNEL);
		benchmark::DoNotOptimize(page);
		__free_page(page);
	}
}
BENCHMARK(BM_pcp_lists);

static void BM_buddy_lists(benchmark::State &state)
{
	boot_memory();
	struct pcp_lists *pcp = contig_page_data.zones[ZONE_NORMAL].pageset;
	int high = pcp->high, batch = pcp->batch;
	// As the boot record: one page per refill, every free drains at once.
	pcp->high = 0;
	pcp->batch = 1;
	for (auto _ : state) {
		struct page *page = alloc_page(GFP_KERNEL);
		benchmark::DoNotOptimize(page);
		__free_page(page);
	}
	pcp->high = high;
	pcp->batch = batch;
}
BENCHMARK(BM_buddy_lists);

static void BM_glibc_aligned_alloc(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = aligned_alloc(4096, 4096);
		benchmark::DoNotOptimize(p);
		free(p);
	}
}
BENCHMARK(BM_glibc_aligned_alloc);

int main(int argc, char **argv)
{
	bench_compare("order-0 alloc/free, per-CPU lists", "BM_pcp_lists", "aligned_alloc", "BM_glibc_aligned_alloc");
	bench_compare("order-0 alloc/free, buddy lists", "BM_buddy_lists", "aligned_alloc", "BM_glibc_aligned_alloc");
	return bench_main(argc, argv);
}
