// Every fuzz target's inputs pass through here (the fuzz tree links each
// target with --wrap=LLVMFuzzerTestOneInput): a target that keeps kernel
// memory it made for an input and never frees it would at last run the
// kernel out of memory, and the panic would look like the kernel's fault.
//
// After a warm-up of inputs, in which the caches that a target legitimately
// fills (routes, neighbours, TIME_WAIT entries, fragment queues, slab
// partials) take what they take, the pages the kernel holds become the
// baseline. Then every so many inputs, and at least once a second, they
// are compared with it: held for a few samples in a row by more than a
// quarter of what was free at the baseline, they are reported as a leak of
// the harness with the slab caches that grew most, and the target aborts
// so that the fuzzer keeps the input and stops. State a target keeps up to
// a cap below that bound plateaus and never trips the check. With
// ZELVO_FUZZ_LEAK_LOG set, every sample prints what grew since the baseline.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.h"
#include <zelvo/gfp.h>

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned long warmup_inputs = 2000;
constexpr auto warmup_time = std::chrono::seconds(5);
constexpr unsigned long sample_inputs = 1024;
constexpr auto sample_time = std::chrono::seconds(1);
// Samples in a row over the bound: one input may hold much for a while.
constexpr int samples_over = 3;
constexpr unsigned long min_bound_pages = 256;

struct leak_state {
	unsigned long inputs;       // since the kernel's memory came up
	unsigned long next_sample;  // input count of the next sample
	clock_type::time_point first, last;
	bool based;
	unsigned long base_inputs, base_held, base_objects, base_vpages, bound;
	std::vector<ktest_slab_count> census;
	int over;
	bool log;  // ZELVO_FUZZ_LEAK_LOG: every sample's growth on stderr
} st;

unsigned long objects(const std::vector<ktest_slab_count> &c)
{
	unsigned long n = 0;
	for (const ktest_slab_count &e : c)
		n += e.objects;
	return n;
}

// The caches that grew since the baseline, most bytes first, listed after what.
void print_growth(const char *what, const std::vector<ktest_slab_count> &now, size_t most)
{
	struct growth {
		std::string name;
		long objects;
		long bytes;
		int merged;
	};
	// Caches of one name and size (one per namespace, say) count as one.
	std::map<std::pair<std::string, unsigned int>, std::pair<long, int>> change;
	for (const ktest_slab_count &e : now) {
		auto &c = change[{e.name, e.size}];
		c.first += (long)e.objects;
		c.second = std::max(c.second, e.merged);
	}
	for (const ktest_slab_count &b : st.census)
		change[{b.name, b.size}].first -= (long)b.objects;
	std::vector<growth> grew;
	for (const auto &[key, d] : change)
		if (d.first > 0)
			grew.push_back({key.first, d.first, d.first * (long)key.second, d.second});
	std::sort(grew.begin(), grew.end(), [](const growth &a, const growth &b) { return a.bytes > b.bytes; });
	fprintf(stderr, "%s", what);
	for (size_t i = 0; i < grew.size() && i < most; i++) {
		fprintf(stderr, "%s \"%s\"", i ? "," : "", grew[i].name.c_str());
		if (grew[i].merged)
			fprintf(stderr, " (and %d caches merged into it)", grew[i].merged);
		fprintf(stderr, " +%ld objects (%ld KiB)", grew[i].objects, grew[i].bytes / 1024);
	}
	if (grew.empty())
		fprintf(stderr, " no slab cache (pages taken straight from the page allocator)");
	fprintf(stderr, "\n");
}

[[noreturn]] void report(unsigned long held)
{
	std::vector<ktest_slab_count> now = ktest_slab_census();
	unsigned long d = held - st.base_held;
	fprintf(stderr,
		"harness leak: the kernel holds %lu pages (%lu KiB) more than after input %lu, %lu over the bound"
		" of %lu in %d samples in a row up to input %lu: the harness keeps state it makes for inputs and"
		" never frees it (a fault of the harness, not the kernel; the input kept is only the last one run)\n",
		d, d * (PAGE_SIZE / 1024), st.base_inputs, d - st.bound, st.bound, samples_over, st.inputs);
	fprintf(stderr, "harness leak: slab objects %lu -> %lu, vmalloc pages %lu -> %lu; ", st.base_objects,
		objects(now), st.base_vpages, ktest_vmalloc_pages());
	print_growth("grew most:", now, 5);
	abort();
}

void sample()
{
	unsigned long held = ktest_pages_held();
	if (!st.based) {
		st.based = true;
		st.base_inputs = st.inputs;
		st.base_held = held;
		st.bound = std::max((totalram_pages() - held) / 4, min_bound_pages);
		st.census = ktest_slab_census();
		st.base_objects = objects(st.census);
		st.base_vpages = ktest_vmalloc_pages();
		return;
	}
	if (st.log) {
		std::vector<ktest_slab_count> now = ktest_slab_census();
		fprintf(stderr, "leak check: input %lu: pages held %+ld, slab objects %+ld, vmalloc pages %+ld;", st.inputs,
			(long)(held - st.base_held), (long)(objects(now) - st.base_objects),
			(long)(ktest_vmalloc_pages() - st.base_vpages));
		print_growth("", now, 3);
	}
	if (held <= st.base_held + st.bound) {
		st.over = 0;
		return;
	}
	if (++st.over >= samples_over)
		report(held);
}

void after_input()
{
	// Targets that parse without the kernel's memory have nothing to leak.
	if (!totalram_pages())
		return;
	clock_type::time_point now = clock_type::now();
	if (!st.inputs++) {
		st.log = getenv("ZELVO_FUZZ_LEAK_LOG");
		st.first = st.last = now;
		st.next_sample = warmup_inputs;
		return;
	}
	bool due;
	if (!st.based)
		due = st.inputs >= st.next_sample || now - st.first >= warmup_time;
	else
		due = st.inputs >= st.next_sample || now - st.last >= sample_time;
	if (!due)
		return;
	st.last = now;
	st.next_sample = st.inputs + sample_inputs;
	sample();
}

} // namespace

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int r = __real_LLVMFuzzerTestOneInput(data, size);
	after_input();
	return r;
}

bool fuzz_leak_check_limits(unsigned long *base, unsigned long *bound)
{
	*base = st.base_held;
	*bound = st.bound;
	return st.based;
}
