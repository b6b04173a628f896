/*
 * Allocate/free pairs of 64-byte objects: kmalloc(64) through the size
 * class and kmem_cache_alloc from a cache of its own, each on the CPU
 * slab's freelist, the path nearly every allocation takes; beside the same
 * pair through three independent allocators in the same process: jemalloc,
 * tcmalloc and glibc. Each reference is reached through its own library's
 * malloc and free (glibc stays the process's allocator), so none of them
 * depends on the order the libraries were linked in.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

#include <string>

#include "bench_report.h"
#include "bench_allocators.h"
#include "bench_memory.h"
#include <zelvo/slab.h>
#include <zelvo/gfp.h>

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
	if (!cache) {
		state.SkipWithError("kmem_cache_create failed");
		return;
	}
	for (auto _ : state) {
		void *p = kmem_cache_alloc(cache, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kmem_cache_free(cache, p);
	}
	kmem_cache_destroy(cache);
}
BENCHMARK(BM_kmem_cache_64);

static bench_allocator references[] = {
	{ "jemalloc", "libjemalloc.so.2", nullptr, nullptr },
	{ "tcmalloc", "libtcmalloc_minimal.so.4", nullptr, nullptr },
	{ "glibc", "libc.so.6", nullptr, nullptr },
};

static void BM_malloc_64(benchmark::State &state, const bench_allocator *a)
{
	for (auto _ : state) {
		void *p = a->malloc(64);
		benchmark::DoNotOptimize(p);
		a->free(p);
	}
}

int main(int argc, char **argv)
{
	if (!bench_allocators_resolve(references, sizeof(references) / sizeof(references[0]), "bench_slab"))
		return 1;
	for (auto &a : references)
		benchmark::RegisterBenchmark((std::string("BM_malloc_64/") + a.name).c_str(), BM_malloc_64, &a);
	static const struct {
		const char *what, *bench;
	} kernel[] = { { "kmalloc-64 alloc/free", "BM_kmalloc_64" }, { "cache-64 alloc/free", "BM_kmem_cache_64" } };
	for (const auto &k : kernel)
		for (auto &a : references)
			bench_compare(k.what, k.bench, a.name, std::string("BM_malloc_64/") + a.name);
	return bench_main(argc, argv);
}
