// Program-owned CPU sets: reference-counted one-word masks from their own
// object-allocator cache, and the functions that read and combine them.
// This system has one processor, so only bit 0 means anything.
#include <zelvo/bpf_helpers.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>

// The number of CPU ids: a valid CPU is one below it.
#define BPF_CPUS_NR_IDS 1U
// With one id this is (1 << 1) - 1 = 1, so masking with it keeps bit 0 and drops the other 31 bits
// a caller's word may carry.
#define BPF_CPUS_VALID ((1U << BPF_CPUS_NR_IDS) - 1)

// Backs the sets made here; bpf_cpus_kfunc_init must have set it up before bpf_cpus_new or
// bpf_cpus_put runs.
static struct bpf_mem_alloc bpf_cpus_ma;

static bool cpu_valid(u32 cpu) { return cpu < BPF_CPUS_NR_IDS; }

// The caller owns the one reference a new set starts with and gives it back through bpf_cpus_put.
// Null means the allocation failed.
struct bpf_cpus *bpf_cpus_new(void)
{
	struct bpf_cpus *cpus = (struct bpf_cpus *)bpf_mem_cache_alloc(&bpf_cpus_ma);

	if (!cpus)
		return nullptr;
	cpus->mask = 0;
	refcount_set(&cpus->usage, 1);
	return cpus;
}

// The caller must already hold the set alive; each reference taken here needs its own
// bpf_cpus_put.
struct bpf_cpus *bpf_cpus_get(struct bpf_cpus *cpus)
{
	refcount_inc(&cpus->usage);
	return cpus;
}

void bpf_cpus_put(struct bpf_cpus *cpus)
{
	if (!refcount_dec_and_test(&cpus->usage))
		return;
	// Readers that reached the set through a map may still hold it.
	preempt_disable();
	bpf_mem_cache_free_rcu(&bpf_cpus_ma, cpus);
	preempt_enable();
}

// Returns 0 when bit 0 is set, else 1, an id past the last valid CPU that tells callers nothing
// was found.
static u32 first_of(u32 bits) { return (bits & BPF_CPUS_VALID) ? 0 : BPF_CPUS_NR_IDS; }

u32 bpf_cpus_first(const u32 *mask) { return first_of(*mask); }

// Inverting also sets the upper bits, which first_of masks off: mask 1 becomes 0xfffffffe, no
// valid bit is left and the result is 1.
u32 bpf_cpus_first_unset(const u32 *mask) { return first_of(~*mask); }

u32 bpf_cpus_first_common(const u32 *a, const u32 *b) { return first_of(*a & *b); }

void bpf_cpus_add(u32 cpu, struct bpf_cpus *cpus)
{
	// An invalid id is ignored, which also keeps the shift inside the word. The atomic OR keeps
	// concurrent changes to other bits.
	if (cpu_valid(cpu))
		__atomic_fetch_or(&cpus->mask, 1U << cpu, __ATOMIC_RELAXED);
}

void bpf_cpus_remove(u32 cpu, struct bpf_cpus *cpus)
{
	if (cpu_valid(cpu))
		__atomic_fetch_and(&cpus->mask, ~(1U << cpu), __ATOMIC_RELAXED);
}

bool bpf_cpus_has(u32 cpu, const u32 *mask) { return cpu_valid(cpu) && (*mask >> cpu & 1); }

bool bpf_cpus_test_add(u32 cpu, struct bpf_cpus *cpus)
{
	if (!cpu_valid(cpu))
		return false;
	// The fetch returns the word from before the change, so true means the CPU was already in the
	// set.
	return __atomic_fetch_or(&cpus->mask, 1U << cpu, __ATOMIC_SEQ_CST) >> cpu & 1;
}

bool bpf_cpus_test_remove(u32 cpu, struct bpf_cpus *cpus)
{
	if (!cpu_valid(cpu))
		return false;
	return __atomic_fetch_and(&cpus->mask, ~(1U << cpu), __ATOMIC_SEQ_CST) >> cpu & 1;
}

void bpf_cpus_fill(struct bpf_cpus *cpus) { cpus->mask = BPF_CPUS_VALID; }

void bpf_cpus_reset(struct bpf_cpus *cpus) { cpus->mask = 0; }

bool bpf_cpus_intersect(struct bpf_cpus *dst, const u32 *a, const u32 *b)
{
	// Both inputs are read before the store, so dst may be one of them.
	dst->mask = *a & *b & BPF_CPUS_VALID;
	return dst->mask != 0;
}

void bpf_cpus_union(struct bpf_cpus *dst, const u32 *a, const u32 *b) { dst->mask = (*a | *b) & BPF_CPUS_VALID; }

void bpf_cpus_symdiff(struct bpf_cpus *dst, const u32 *a, const u32 *b) { dst->mask = (*a ^ *b) & BPF_CPUS_VALID; }

bool bpf_cpus_same(const u32 *a, const u32 *b) { return ((*a ^ *b) & BPF_CPUS_VALID) == 0; }

bool bpf_cpus_overlap(const u32 *a, const u32 *b) { return (*a & *b & BPF_CPUS_VALID) != 0; }

// Looks for bits of a that b lacks, so an empty a is within any b, while a = 1 with b = 0 leaves 1
// and gives false.
bool bpf_cpus_within(const u32 *a, const u32 *b) { return (*a & ~*b & BPF_CPUS_VALID) == 0; }

bool bpf_cpus_none(const u32 *mask) { return (*mask & BPF_CPUS_VALID) == 0; }

bool bpf_cpus_all(const u32 *mask) { return (*mask & BPF_CPUS_VALID) == BPF_CPUS_VALID; }

// Copies the whole word, upper bits included; the readers ignore those bits.
void bpf_cpus_assign(struct bpf_cpus *dst, const u32 *src) { dst->mask = *src; }

u32 bpf_cpus_pick(const u32 *mask) { return first_of(*mask); }

u32 bpf_cpus_pick_common(const u32 *a, const u32 *b) { return first_of(*a & *b); }

// ---- Registration ----

// Recorded now, resolved by type once kernel type information exists.
static const struct btf_kfunc_id_set cpus_kfunc_set = {THIS_MODULE, nullptr};
// The set type with bpf_cpus_put as its destructor.
static const struct btf_id_dtor_kfunc cpus_dtors[] = {{0, 0}};

int __init bpf_cpus_kfunc_init(void)
{
	// Each later step runs only while ret is 0, so the cache is ready before the functions are
	// registered, and the first error is the one returned.
	int ret = bpf_mem_alloc_init(&bpf_cpus_ma, sizeof(struct bpf_cpus), false);

	if (!ret)
		ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_TRACING, &cpus_kfunc_set);
	if (!ret)
		ret = register_btf_kfunc_id_set(27 /* struct_ops */, &cpus_kfunc_set);
	if (!ret)
		ret = register_btf_id_dtor_kfuncs(cpus_dtors, ARRAY_SIZE(cpus_dtors), THIS_MODULE);
	return ret;
}
late_initcall(bpf_cpus_kfunc_init);
