/*
 * Allocate/free pairs of 64-byte objects: kmalloc(64) through the size
 * class, kmem_cache_alloc from a cache of its own, and glibc's malloc as
 * the independent reference. Each pair runs on the CPU slab's freelist,
 * the path nearly every allocation takes. The ratios are what to read;
 * nothing here asserts a speed.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "bench_memory.h"

static void boot_memory() { bench_boot_memory(64UL << 20); }

static void BM_kmalloc_64(benchmark::State &state)
{
	boot_memory();
	for (auto _ : state) {
		void *p = kmalloc(64, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kfree(p);
	}
}
BENCHMARK(BM_kmalloc_64);

static void BM_kmem_cache_64(benchmark::State &state)
{
	boot_memory();
	struct kmem_cache *cache = kmem_cache_create("bench_64", 64, 0, 0, nullptr);
	for (auto _ : state) {
		void *p = kmem_cache_alloc(cache, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kmem_cache_free(cache, p);
	}
	kmem_cache_destroy(cache);
}
BENCHMARK(BM_kmem_cache_64);

static void BM_glibc_malloc_64(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = malloc(64);
		benchmark::DoNotOptimize(p);
		free(p);
	}
}
BENCHMARK(BM_glibc_malloc_64);

BENCHMARK_MAIN();
