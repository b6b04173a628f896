// The bloom filter map: values are pushed in and tested for, never taken
// out. A push sets one bit per hash function, a peek tests them: false
// positives are possible, false negatives are not.
#include <zelvo/bpf.h>
#include <zelvo/btf.h>
#include <zelvo/jhash.h>
#include <zelvo/random.h>
#include <zelvo/bitops.h>
#include <zelvo/log2.h>
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

// Keeps one flat bit array behind the generic map header, in a single allocation. Creation fixes
// the bit count, the seed and the number of hash functions; push and peek then derive the same bit
// positions from these through bloom_hash. Changing any of them on a live map would make values
// already pushed look absent. Operations that a bit array cannot support return an error.
#define BLOOM_CREATE_FLAG_MASK (BPF_F_NUMA_NODE | BPF_F_ZERO_SEED | BPF_F_ACCESS_MASK)
// The largest value the general allocator could hold.
#define BLOOM_VALUE_SIZE_MAX (8U << 20)
#define BLOOM_DEFAULT_HASH_FUNCS 5U

struct bpf_bloom_filter {
	struct bpf_map map;
	// The number of bits less one. The count is a power of two from 32 to 2^32, so an AND with
	// this mask keeps a hash inside the bitset.
	u32 bitset_mask;
	u32 hash_seed;
	u32 nr_hash_funcs;
	// Bit n is bit n mod 32 of word n / 32.
	unsigned long bitset[];
};
static_assert(sizeof(unsigned long) == 4);

static struct bpf_bloom_filter *to_bloom(const struct bpf_map *map)
{
	return container_of((struct bpf_map *)map, struct bpf_bloom_filter, map);
}

// Function index of the filter: the map hash seeded with hash_seed + index.
static u32 bloom_hash(const struct bpf_bloom_filter *bloom, const void *value, u32 value_size, u32 index)
{
	return jhash_be_key(value, value_size, bloom->hash_seed + index) & bloom->bitset_mask;
}

static long bloom_map_peek_elem(struct bpf_map *map, void *value)
{
	struct bpf_bloom_filter *bloom = to_bloom(map);

	// One clear bit proves that the value was not pushed, so the remaining hashes are skipped.
	// value is input here and is not written.
	for (u32 i = 0; i < bloom->nr_hash_funcs; i++) {
		if (!test_bit(bloom_hash(bloom, value, map->value_size, i), bloom->bitset))
			return -ENOENT;
	}
	return 0;
}

static long bloom_map_push_elem(struct bpf_map *map, void *value, u64 flags)
{
	struct bpf_bloom_filter *bloom = to_bloom(map);

	// Tested before a bit is set, so a refused push leaves the filter unchanged.
	if (flags != BPF_ANY)
		return -EINVAL;
	// Atomic: concurrent pushes never lose each other's bits.
	for (u32 i = 0; i < bloom->nr_hash_funcs; i++)
		set_bit(bloom_hash(bloom, value, map->value_size, i), bloom->bitset);
	return 0;
}

static long bloom_map_pop_elem(struct bpf_map *, void *) { return -EOPNOTSUPP; }
static long bloom_map_delete_elem(struct bpf_map *, void *) { return -EOPNOTSUPP; }
static int bloom_map_get_next_key(struct bpf_map *, void *, void *) { return -EOPNOTSUPP; }
static void *bloom_map_lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EINVAL); }
static long bloom_map_update_elem(struct bpf_map *, void *, void *, u64) { return -EINVAL; }

static int bloom_map_alloc_check(union bpf_attr *attr)
{
	if (attr->value_size > BLOOM_VALUE_SIZE_MAX)
		return -E2BIG;
	return 0;
}

static struct bpf_map *bloom_map_alloc(union bpf_attr *attr)
{
	u32 flags = attr->map_flags;
	u64 map_extra = attr->map_extra;
	int numa_node = (flags & BPF_F_NUMA_NODE) ? (int)(u32)attr->numa_node : -1;
	u32 nr_hash_funcs, nr_bits, bitset_mask;
	struct bpf_bloom_filter *bloom;
	u64 bitset_bytes;

	// Only the low four bits of map_extra may be set: 1 to 15 give the number of hash functions, 0
	// selects the default. Read-only and write-only for programs contradict each other, so the
	// pair is refused.
	if (attr->key_size != 0 || attr->value_size == 0 || attr->max_entries == 0 || (flags & ~BLOOM_CREATE_FLAG_MASK) ||
	    (flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) == (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG) ||
	    (map_extra & ~0xfULL))
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	nr_hash_funcs = (u32)(map_extra & 0xf);
	if (!nr_hash_funcs)
		nr_hash_funcs = BLOOM_DEFAULT_HASH_FUNCS;

	// Bits per entry and function: 7/5 approximates 1 / ln 2.
	if (__builtin_mul_overflow((u32)attr->max_entries, nr_hash_funcs, &nr_bits) ||
	    __builtin_mul_overflow(nr_bits / 5, 7U, &nr_bits) || nr_bits > (1U << 31)) {
		// Above 2^31 the next power of two no longer fits in a u32, so the largest size is set by
		// hand: 2^32 bits in 512 MiB, where every u32 hash is a valid index.
		bitset_bytes = (1ULL << 32) / 8;
		bitset_mask = 0xffffffffU;
	} else {
		// 1000 entries with 5 functions give 5000 / 5 * 7 = 7000 bits, rounded up to 8192: 1024
		// bytes and mask 8191. Dividing first drops the remainder, so 1 entry with 1 function
		// gives 0 bits, which the minimum raises to one word.
		if (nr_bits <= 32)
			nr_bits = 32;
		else
			nr_bits = (u32)roundup_pow_of_two(nr_bits);
		bitset_bytes = nr_bits / 8;
		bitset_mask = nr_bits - 1;
	}
	bitset_bytes = round_up(bitset_bytes, (u64)sizeof(unsigned long));

	bloom = (struct bpf_bloom_filter *)bpf_map_area_alloc(sizeof(*bloom) + bitset_bytes, numa_node);
	if (!bloom)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&bloom->map, attr);
	bloom->nr_hash_funcs = nr_hash_funcs;
	bloom->bitset_mask = bitset_mask;
	// Neither a skipped seed nor the bitset is cleared here, so both depend on the allocation
	// being zeroed.
	if (!(flags & BPF_F_ZERO_SEED))
		bloom->hash_seed = get_random_u32();
	return &bloom->map;
}

static void bloom_map_free(struct bpf_map *map) { bpf_map_area_free(to_bloom(map)); }

static u64 bloom_map_mem_usage(const struct bpf_map *map)
{
	// Widened before the addition: with mask 0xffffffff a u32 sum would wrap to 0 and the bitset
	// would go uncounted.
	return sizeof(struct bpf_bloom_filter) + ((u64)to_bloom(map)->bitset_mask + 1) / 8;
}

// A filter has values only: no key type may be named.
static int bloom_map_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *key_type,
			       const struct btf_type *)
{
	return btf_type_is_void(key_type) ? 0 : -EINVAL;
}

const struct bpf_map_ops bloom_filter_map_ops = {
	.map_alloc_check = bloom_map_alloc_check,
	.map_alloc = bloom_map_alloc,
	.map_free = bloom_map_free,
	.map_get_next_key = bloom_map_get_next_key,
	.map_lookup_elem = bloom_map_lookup_elem,
	.map_update_elem = bloom_map_update_elem,
	.map_delete_elem = bloom_map_delete_elem,
	.map_push_elem = bloom_map_push_elem,
	.map_pop_elem = bloom_map_pop_elem,
	.map_peek_elem = bloom_map_peek_elem,
	.map_check_btf = bloom_map_check_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bloom_map_mem_usage,
};
