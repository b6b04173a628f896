// A target for the leak check's own tests, built beside the fuzz targets
// but never fuzzed: ZELVO_LEAK_MODE chooses what it does with each input.
// "leak" keeps one object of its own cache per input; "hold=N" keeps, once
// the check's warm-up is over, exactly N pages more than its baseline
// (N may be "bound" or "bound+1").
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fuzz.h"
#include <zelvo/gfp.h>
#include <zelvo/slab.h>

namespace {

struct kmem_cache *probe;
bool leak;
long extra;  // pages past the bound to hold
std::vector<struct page *> held;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	const char *mode = getenv("ZELVO_LEAK_MODE");
	if (!mode)
		abort();
	if (!strcmp(mode, "leak"))
		leak = true;
	else if (!strcmp(mode, "hold=bound"))
		extra = 0;
	else if (!strcmp(mode, "hold=bound+1"))
		extra = 1;
	else
		abort();
	probe = kmem_cache_create("leak_check_probe", 1024, 0, SLAB_NO_MERGE, nullptr);
	fuzz_check(probe, "cache");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t)
{
	if (leak) {
		fuzz_check(kmem_cache_alloc(probe, GFP_KERNEL), "object");
		return 0;
	}
	unsigned long base, bound;
	if (!fuzz_leak_check_limits(&base, &bound))
		return 0;
	unsigned long want = base + bound + (unsigned long)extra;
	while (ktest_pages_held() < want) {
		struct page *p = alloc_page(GFP_KERNEL);
		fuzz_check(p, "page");
		held.push_back(p);
	}
	while (ktest_pages_held() > want && !held.empty()) {
		__free_page(held.back());
		held.pop_back();
	}
	fuzz_check(ktest_pages_held() == want, "held %lu, want %lu", ktest_pages_held(), want);
	return 0;
}
