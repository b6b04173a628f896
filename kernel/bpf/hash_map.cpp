// Hash maps: plain, per-CPU, LRU, LRU per-CPU and hash of maps share one
// table of nulls-terminated bucket chains. Lookups walk the chains under
// RCU without a lock; writers lock one bucket with interrupts off, guarded
// against re-entry from a program running inside an update on this CPU.
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/btf.h>
#include <zelvo/seq_file.h>
#include <zelvo/bpf_mem_alloc.h>
#include <zelvo/bpf_lru_list.h>
#include <zelvo/percpu_freelist.h>
#include <zelvo/jhash.h>
#include <zelvo/filter.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/log2.h>
#include <zelvo/minmax.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>

// A creation flag outside this set makes htab_map_alloc_check() return -EINVAL, so a new flag has
// to be added here before other code can act on it.
#define HTAB_CREATE_FLAG_MASK                                                                              \
	(BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE | BPF_F_ACCESS_MASK | BPF_F_ZERO_SEED)

// Number of re-entry counters, each shared by many buckets. It must stay a power of two, because
// the mask below selects a counter by the low bits of the hash.
#define HASHTAB_MAP_LOCK_COUNT 8
#define HASHTAB_MAP_LOCK_MASK (HASHTAB_MAP_LOCK_COUNT - 1)

// The largest general allocation; key and value must fit one with the element header.
#define HTAB_KMALLOC_MAX_SIZE (8U << 20)
// A map counts in 64 bits once its entries outnumber what each CPU's batch would hold.
#define HTAB_PERCPU_COUNTER_BATCH 32

// ---- Nulls-terminated chains ----

// A chain link; an odd value ends the chain and names the bucket: (index << 1) | 1.
struct htab_nulls_node {
	// pprev holds the address of the pointer that leads here, either the bucket's first or the
	// previous node's next, so a node can be unlinked without knowing its bucket or walking the
	// chain.
	struct htab_nulls_node *next, **pprev;
};

struct bucket {
	// Either the newest element or, in an empty bucket, the marker put there at creation; it is
	// not null once the map exists.
	struct htab_nulls_node *first;
};
static_assert(sizeof(struct bucket) == sizeof(void *));

// Elements lie at even addresses, which leaves the lowest bit free to tell a marker from a node.
static inline bool htab_is_nulls(const struct htab_nulls_node *p) { return (unsigned long)p & 1; }
// Undoes htab_nulls_marker(): bucket 5 is stored as (5 << 1) | 1 = 11, and 11 >> 1 is 5 again.
static inline u32 htab_nulls_value(const struct htab_nulls_node *p) { return (u32)((unsigned long)p >> 1); }
static inline struct htab_nulls_node *htab_nulls_marker(u32 v)
{
	return (struct htab_nulls_node *)(((unsigned long)v << 1) | 1);
}

// Readers may already see the new node once the head points at it, so it is complete first.
static void htab_nulls_add_head_rcu(struct htab_nulls_node *n, struct bucket *b)
{
	struct htab_nulls_node *first = b->first;

	// The old head may be a marker; storing it unchanged is what keeps the chain ending in its own
	// bucket's number.
	n->next = first;
	WRITE_ONCE(n->pprev, &b->first);
	rcu_assign_pointer(b->first, n);
	// In a bucket that was empty, first is a marker and not an address, so there is no node whose
	// pprev could be set.
	if (!htab_is_nulls(first))
		WRITE_ONCE(first->pprev, &n->next);
}

// The forward link stays: a reader standing on the node carries on along the chain.
static void htab_nulls_del_rcu(struct htab_nulls_node *n)
{
	struct htab_nulls_node *next = n->next, **pprev = n->pprev;

	// From here on new walks skip the node. Whether pprev pointed at the bucket or at another node
	// makes no difference to this store.
	WRITE_ONCE(*pprev, next);
	if (!htab_is_nulls(next))
		WRITE_ONCE(next->pprev, pprev);
	// Only the back link is poisoned; next must keep its value for readers and for the batch walk,
	// which unlinks while it goes along the chain.
	WRITE_ONCE(n->pprev, (struct htab_nulls_node **)LIST_POISON2);
}

// ---- Records ----

struct htab_elem {
	// A linked element uses hash_node; an unlinked one reuses the second word for a free-list or
	// batch link. The padding word lies over hash_node.next, so those links leave intact the
	// pointer that a late reader may still follow.
	union {
		struct htab_nulls_node hash_node;
		struct {
			void *padding;
			union {
				struct pcpu_freelist_node fnode;
				struct htab_elem *batch_flink;
			};
		};
	};
	union {
		// Set in alloc_htab_elem() for per-CPU elements that are not preallocated: the object from
		// pcpu_ma, whose first word is the per-CPU address. It is kept because that object, not
		// the address, is what must be freed.
		void *ptr_to_pptr;
		// Shares its place with ptr_to_pptr without conflict, because LRU maps are required to be
		// preallocated.
		struct bpf_lru_node lru_node;
	};
	// The full hash, not the bucket index. Searches compare it before the key bytes, and
	// htab_lru_map_delete_node() uses it to find the bucket of an element chosen by the LRU.
	u32 hash;
	// At an 8-byte offset from the element; the object allocator's one-word header
	// leaves non-preallocated elements themselves 4-byte aligned.
	char key[];
};
static_assert(__builtin_offsetof(struct htab_elem, key) % 8 == 0);
// The free-list link must begin exactly at the second word, or pushing an element would overwrite
// its forward link.
static_assert(__builtin_offsetof(struct htab_elem, fnode) == sizeof(void *));

// One structure serves all five kinds of map; the type and flags in map decide which of the
// members are in use. Maps without preallocation use ma, and pcpu_ma too if per-CPU, while
// preallocated ones use elems with either freelist or lru.
struct bpf_htab {
	struct bpf_map map;
	struct bpf_mem_alloc ma;
	struct bpf_mem_alloc pcpu_ma;
	struct bucket *buckets;
	void *elems;
	// The map type selects the member: lru for the two LRU types, freelist for other preallocated
	// maps. Code must test htab_is_lru() before touching either.
	union {
		struct pcpu_freelist freelist;
		struct bpf_lru lru;
	};
	// One spare element per CPU, present in preallocated maps that are neither per-CPU nor LRU.
	// The elements themselves belong to elems; only the array of pointers is separate.
	struct htab_elem **extra_elems;
	// The number of elements in a map without preallocation, kept here or in count according to
	// use_percpu_counter. Preallocated maps do not maintain either, as their free list or LRU sets
	// the limit.
	atomic64_t pcount;
	atomic_t count;
	bool use_percpu_counter;
	// A power of two, so that n_buckets - 1 works as a mask on the hash.
	u32 n_buckets;
	u32 elem_size;
	u32 hashrnd;
	// Per-CPU counters that show whether this CPU is already inside a locked section of a bucket
	// in the same group; see htab_lock_bucket().
	int *map_locked[HASHTAB_MAP_LOCK_COUNT];
};

// When set, called on each successful bucket lock, with interrupts already off and the counter
// raised. A program it leads to that updates a bucket of the same group gets -EBUSY.
void (*htab_lock_hook)(struct bpf_map *map);

static inline struct bpf_htab *to_htab(const struct bpf_map *map) { return container_of(map, struct bpf_htab, map); }

static inline bool htab_is_prealloc(const struct bpf_htab *htab) { return !(htab->map.map_flags & BPF_F_NO_PREALLOC); }

static inline bool htab_is_lru(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_LRU_HASH || htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

static inline bool htab_is_percpu(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_PERCPU_HASH || htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

// Types 1 and 13 keep a spare element per CPU for replacing without the free list.
static inline bool htab_has_extra_elems(const struct bpf_htab *htab) { return !htab_is_percpu(htab) && !htab_is_lru(htab); }

// Elements to preallocate: a plain map of 100 entries on 4 CPUs needs 104, the last 4 being the
// spares, while an LRU or per-CPU map needs exactly 100. Meaningful for preallocated maps only.
static inline u32 htab_num_entries(const struct bpf_htab *htab)
{
	u32 n = htab->map.max_entries;
	if (htab_has_extra_elems(htab))
		n += nr_cpu_ids;
	return n;
}

// Values start on an 8-byte step after the key: a 5-byte key is followed by 3 bytes of padding and
// the value is at key + 8.
static inline void *htab_elem_value(struct htab_elem *l, u32 key_size) { return l->key + round_up(key_size, 8U); }

// The per-CPU value pointer sits right after the key's bytes, not after their padding.
static inline void htab_elem_set_ptr(struct htab_elem *l, u32 key_size, void *pptr)
{
	memcpy(l->key + key_size, &pptr, sizeof(pptr));
}

// memcpy because the pointer may be unaligned: after a 5-byte key it begins at key + 5.
static inline void *htab_elem_get_ptr(struct htab_elem *l, u32 key_size)
{
	void *pptr;
	memcpy(&pptr, l->key + key_size, sizeof(pptr));
	return pptr;
}

// Valid for preallocated maps only, where elems is one array with a stride of elem_size. The index
// covers free and spare elements as well as those in use.
static inline struct htab_elem *get_htab_elem(struct bpf_htab *htab, u32 i)
{
	return (struct htab_elem *)((char *)htab->elems + (size_t)i * htab->elem_size);
}

// Depends on the map's seed, so the same key falls in different buckets in different maps unless
// both seeds are equal.
u32 htab_map_hash(const void *key, u32 key_len, u32 hashrnd) { return jhash_be_key(key, key_len, hashrnd); }

// With 16 buckets the mask is 15, so hash 53 selects bucket 5. The batch code also passes a bucket
// index where a hash is expected, which works because the same mask leaves it unchanged.
static inline struct bucket *__select_bucket(struct bpf_htab *htab, u32 hash)
{
	return &htab->buckets[hash & (htab->n_buckets - 1)];
}

// ---- Element statistic and count ----

static void htab_inc_elem_stat(struct bpf_map *map)
{
	unsigned long flags;

	// The increment is a read, an add and a write; an interrupt between them that changes the same
	// counter would lose an update.
	local_irq_save(flags);
	(*this_cpu_ptr(map->elem_count))++;
	local_irq_restore(flags);
}

// An element may be added on one CPU and removed on another, so a single CPU's counter can go
// below zero; only the sum over CPUs is the number of elements.
static void htab_dec_elem_stat(struct bpf_map *map)
{
	unsigned long flags;

	local_irq_save(flags);
	(*this_cpu_ptr(map->elem_count))--;
	local_irq_restore(flags);
}

// Consulted only for maps without preallocation; a preallocated map is full when its free list
// gives nothing.
static bool is_map_full(struct bpf_htab *htab)
{
	if (htab->use_percpu_counter)
		return atomic64_read(&htab->pcount) >= (s64)htab->map.max_entries;
	return (u32)atomic_read(&htab->count) >= htab->map.max_entries;
}

// Raises the statistic and the count used for the limit. Pairs with dec_elem_count(); preallocated
// maps call the statistic functions directly instead.
static void inc_elem_count(struct bpf_htab *htab)
{
	htab_inc_elem_stat(&htab->map);
	if (htab->use_percpu_counter)
		atomic64_inc(&htab->pcount);
	else
		atomic_inc(&htab->count);
}

static void dec_elem_count(struct bpf_htab *htab)
{
	htab_dec_elem_stat(&htab->map);
	if (htab->use_percpu_counter)
		atomic64_dec(&htab->pcount);
	else
		atomic_dec(&htab->count);
}

// ---- Values and their special fields ----

// Copies under the value's spin lock; with interrupts off nothing else on this CPU holds it.
static void htab_copy_value_locked(const struct bpf_map *map, void *dst, const void *src)
{
	unsigned long flags;

	local_irq_save(flags);
	copy_map_value(map, dst, src);
	local_irq_restore(flags);
}

// Releases what the special fields of a value own, before the element is reused or freed. It needs
// the value memory, and for per-CPU maps the pointer after the key, to be still in place.
static void check_and_free_fields(struct bpf_htab *htab, struct htab_elem *elem)
{
	const struct btf_record *rec = htab->map.record;
	int cpu;

	// No record, or an error stored in its place, means the value has no special fields to
	// release.
	if (IS_ERR_OR_NULL(rec))
		return;
	if (htab_is_percpu(htab)) {
		void *pptr = htab_elem_get_ptr(elem, htab->map.key_size);
		for_each_possible_cpu(cpu)
			bpf_obj_free_fields(rec, per_cpu_ptr(pptr, cpu));
	} else {
		bpf_obj_free_fields(rec, htab_elem_value(elem, htab->map.key_size));
	}
}

// ---- The bucket lock ----

static int htab_lock_bucket(struct bpf_htab *htab, u32 hash, unsigned long *pflags)
{
	unsigned long flags;

	// Two hashes of one bucket must reach one counter. With 4 buckets, hashes 1 and 5 both select
	// bucket 1; the mask 7 alone would give counters 1 and 5, while min(7, 3) = 3 gives 1 for
	// both.
	hash = hash & min_t(u32, HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);
	// The counter belongs to this CPU, so the task must stay here until htab_unlock_bucket()
	// lowers it again.
	preempt_disable();
	local_irq_save(flags);
	// Anything but 1 means that this CPU was already inside a locked section of the group. Waiting
	// would never end, as the holder is the code that was interrupted, so the count is undone and
	// the caller gets -EBUSY.
	if (unlikely(++(*this_cpu_ptr(htab->map_locked[hash])) != 1)) {
		(*this_cpu_ptr(htab->map_locked[hash]))--;
		local_irq_restore(flags);
		preempt_enable();
		return -EBUSY;
	}
	*pflags = flags;
	if (htab_lock_hook)
		htab_lock_hook(&htab->map);
	return 0;
}

// The hash must lead to the same counter as at the lock, and flags must come from that call. The
// counter drops before interrupts return; otherwise a handler running in between would be refused
// with -EBUSY.
static void htab_unlock_bucket(struct bpf_htab *htab, u32 hash, unsigned long flags)
{
	hash = hash & min_t(u32, HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);
	(*this_cpu_ptr(htab->map_locked[hash]))--;
	local_irq_restore(flags);
	preempt_enable();
}

// ---- Searching ----

#define htab_chain_for_each(l, pos, b)                                                                        \
	for ((pos) = rcu_dereference_raw((b)->first);                                                          \
	     !htab_is_nulls(pos) && ((l) = container_of(pos, struct htab_elem, hash_node), true);               \
	     (pos) = rcu_dereference_raw((pos)->next))

// Under the bucket lock: nothing moves.
static struct htab_elem *lookup_elem_raw(struct bucket *b, u32 hash, const void *key, u32 key_size)
{
	struct htab_nulls_node *pos;
	struct htab_elem *l;

	// The hash is compared first, which spares the byte comparison for most other keys that share
	// the bucket.
	htab_chain_for_each(l, pos, b)
		if (l->hash == hash && !memcmp(l->key, key, key_size))
			return l;
	return nullptr;
}

// Lock-free: a walk that ends on another bucket's marker was diverted by a move, and starts again.
static struct htab_elem *lookup_nulls_elem_raw(struct bucket *b, u32 hash, const void *key, u32 key_size,
					       u32 n_buckets)
{
	struct htab_nulls_node *pos;
	struct htab_elem *l;

again:
	htab_chain_for_each(l, pos, b)
		if (l->hash == hash && !memcmp(l->key, key, key_size))
			return l;
	// The loop leaves the end marker in pos. With 16 buckets and hash 53 it must say 5; any other
	// number means the walk finished in a different chain and the key may have been missed.
	if (unlikely(htab_nulls_value(pos) != (hash & (n_buckets - 1))))
		goto again;
	return nullptr;
}

// The search behind all lookups by key without the bucket lock. It takes no reference, so the
// caller must be in an RCU read section for as long as it uses the element.
static struct htab_elem *__htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	u32 hash = htab_map_hash(key, key_size, htab->hashrnd);

	return lookup_nulls_elem_raw(__select_bucket(htab, hash), hash, key, key_size, htab->n_buckets);
}

// The form programs call from the inline sequences: the element, or 0.
static u64 htab_lookup_elem_call(u64 map, u64 key, u64, u64, u64)
{
	return (u64)(unsigned long)__htab_map_lookup_elem((struct bpf_map *)(unsigned long)map,
							  (void *)(unsigned long)key);
}

// Returns a pointer to the value inside the table, not a copy, so a program writing through it
// changes the map directly.
static void *htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = __htab_map_lookup_elem(map, key);
	return l ? htab_elem_value(l, map->key_size) : nullptr;
}

// Marking sets the reference bit that tells the LRU the element was used recently, which delays
// its eviction.
static void *__htab_lru_map_lookup_elem(struct bpf_map *map, void *key, bool mark)
{
	struct htab_elem *l = __htab_map_lookup_elem(map, key);

	if (!l)
		return nullptr;
	if (mark)
		bpf_lru_node_set_ref(&l->lru_node);
	return htab_elem_value(l, map->key_size);
}

static void *htab_lru_map_lookup_elem(struct bpf_map *map, void *key) { return __htab_lru_map_lookup_elem(map, key, true); }
// Finds the value without marking it, so reading the map through this entry does not make its
// elements look used.
static void *htab_lru_map_lookup_elem_sys(struct bpf_map *map, void *key)
{
	return __htab_lru_map_lookup_elem(map, key, false);
}

// Returns the running CPU's copy of the value; the element itself holds only the per-CPU pointer.
static void *htab_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = __htab_map_lookup_elem(map, key);
	return l ? this_cpu_ptr(htab_elem_get_ptr(l, map->key_size)) : nullptr;
}

static void *htab_percpu_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	// The CPU number comes from the caller, and per_cpu_ptr() is only meaningful for numbers below
	// nr_cpu_ids.
	if (cpu >= nr_cpu_ids)
		return nullptr;
	struct htab_elem *l = __htab_map_lookup_elem(map, key);
	return l ? per_cpu_ptr(htab_elem_get_ptr(l, map->key_size), cpu) : nullptr;
}

// Combines the two other forms: the element is marked as used, and the result is this CPU's copy.
static void *htab_lru_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = __htab_map_lookup_elem(map, key);

	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return this_cpu_ptr(htab_elem_get_ptr(l, map->key_size));
}

static void *htab_lru_percpu_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	if (cpu >= nr_cpu_ids)
		return nullptr;
	struct htab_elem *l = __htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return per_cpu_ptr(htab_elem_get_ptr(l, map->key_size), cpu);
}

// ---- Inline lookups ----

static inline struct bpf_insn htab_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	// Both registers share one byte, the destination in the high half: destination 1 with source 0
	// gives 0x10.
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}

// Calls are encoded as the distance from __bpf_call_base to the function, in the immediate field
// of the instruction.
static inline s32 htab_call_imm(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return (s32)((unsigned long)fn - (unsigned long)__bpf_call_base);
}

#define HTAB_R0 0
#define HTAB_R1 1

// Distance from the element, which the called lookup returns, to its value; it must agree with
// htab_elem_value(). For a 6-byte key it is the offset of key plus 8.
static s32 htab_value_off(const struct bpf_map *map)
{
	return (s32)(__builtin_offsetof(struct htab_elem, key) + round_up((u32)map->key_size, 8U));
}

static int htab_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	// Writes three instructions: call the lookup, skip one instruction if R0 is 0, else add the
	// distance to the value. A missing key thus leaves R0 as 0, which a program sees as a null
	// pointer.
	struct bpf_insn *insn = insn_buf;

	*insn++ = htab_insn(BPF_JMP | BPF_CALL, 0, 0, 0, htab_call_imm(htab_lookup_elem_call));
	*insn++ = htab_insn(BPF_JMP | BPF_JEQ | BPF_K, HTAB_R0, 0, 1, 0);
	*insn++ = htab_insn(BPF_ALU64 | BPF_ADD | BPF_K, HTAB_R0, 0, 0, htab_value_off(map));
	return (int)(insn - insn_buf);
}

static int htab_lru_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;
	// Byte offset of the reference flag from the start of the element, used both to read and to
	// set it below.
	const s16 ref_off = (s16)(__builtin_offsetof(struct htab_elem, lru_node) + __builtin_offsetof(struct bpf_lru_node, ref));

	*insn++ = htab_insn(BPF_JMP | BPF_CALL, 0, 0, 0, htab_call_imm(htab_lookup_elem_call));
	*insn++ = htab_insn(BPF_JMP | BPF_JEQ | BPF_K, HTAB_R0, 0, 4, 0);
	*insn++ = htab_insn(BPF_LDX | BPF_MEM | BPF_B, HTAB_R1, HTAB_R0, ref_off, 0);
	*insn++ = htab_insn(BPF_JMP | BPF_JNE | BPF_K, HTAB_R1, 0, 1, 0);
	*insn++ = htab_insn(BPF_ST | BPF_MEM | BPF_B, HTAB_R0, 0, ref_off, 1);
	*insn++ = htab_insn(BPF_ALU64 | BPF_ADD | BPF_K, HTAB_R0, 0, 0, htab_value_off(map));
	// Six instructions were written. The jump for a missing key skips the last four, so the flag
	// is not touched through a null pointer. The other jump passes over the store when the flag is
	// already set, which avoids writing to a shared element on each lookup.
	return (int)(insn - insn_buf);
}

static int htab_of_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	// As in htab_map_gen_lookup(), with one more load: the value is a pointer to the inner map,
	// and the program must receive that map. The jump for a missing key therefore skips two
	// instructions.
	struct bpf_insn *insn = insn_buf;
	// Pointers are one word on this system.
	static_assert(sizeof(void *) == 4);
	const u8 ptr_size = BPF_W;

	*insn++ = htab_insn(BPF_JMP | BPF_CALL, 0, 0, 0, htab_call_imm(htab_lookup_elem_call));
	*insn++ = htab_insn(BPF_JMP | BPF_JEQ | BPF_K, HTAB_R0, 0, 2, 0);
	*insn++ = htab_insn(BPF_ALU64 | BPF_ADD | BPF_K, HTAB_R0, 0, 0, htab_value_off(map));
	*insn++ = htab_insn(BPF_LDX | BPF_MEM | ptr_size, HTAB_R0, HTAB_R0, 0, 0);
	return (int)(insn - insn_buf);
}

// ---- Getting and giving back elements ----

static void *htab_fd_value(struct bpf_htab *htab, struct htab_elem *l)
{
	return READ_ONCE(*(void **)htab_elem_value(l, htab->map.key_size));
}

// Does nothing for maps whose operations have no map_fd_put_ptr. need_defer is true while programs
// may still be using the inner map they looked up, and false when none can.
static void htab_put_fd_value(struct bpf_htab *htab, struct htab_elem *l, bool need_defer)
{
	if (htab->map.ops->map_fd_put_ptr) {
		void *ptr = htab_fd_value(htab, l);
		htab->map.ops->map_fd_put_ptr(&htab->map, ptr, need_defer);
	}
}

// Gives back an element that was not preallocated. The special fields go first, since they live in
// the memory released by the two calls after it.
static void htab_elem_free(struct bpf_htab *htab, struct htab_elem *l)
{
	check_and_free_fields(htab, l);
	if (htab_is_percpu(htab))
		bpf_mem_cache_free(&htab->pcpu_ma, l->ptr_to_pptr);
	bpf_mem_cache_free(&htab->ma, l);
}

// Disposes of an unlinked element of a map that is not LRU, including its inner map reference. The
// caller must have removed it from its chain already, because the element can be handed out again
// at once.
static void free_htab_elem(struct bpf_htab *htab, struct htab_elem *l)
{
	htab_put_fd_value(htab, l, true);
	if (htab_is_prealloc(htab)) {
		htab_dec_elem_stat(&htab->map);
		check_and_free_fields(htab, l);
		// The link overwrites the second word of the element, which is free for use now that it
		// has been unlinked.
		pcpu_freelist_push(&htab->freelist, &l->fnode);
	} else {
		dec_elem_count(htab);
		htab_elem_free(htab, l);
	}
}

// Overwrites an existing per-CPU value, on this CPU alone or on all possible ones. In the second
// case value holds one slot per CPU, each rounded up to 8 bytes: with value_size 12 the stride is
// 16 and the third CPU's data starts at 32.
static void pcpu_copy_value(struct bpf_htab *htab, void *pptr, void *value, bool onallcpus)
{
	if (!onallcpus) {
		copy_map_value(&htab->map, this_cpu_ptr(pptr), value);
	} else {
		u32 size = round_up(htab->map.value_size, 8U);
		int off = 0, cpu;

		for_each_possible_cpu(cpu) {
			copy_map_value_long(&htab->map, per_cpu_ptr(pptr, cpu), (char *)value + off);
			off += (int)size;
		}
	}
}

// A new element's other CPUs start from zero when a program sets only its own copy.
static void pcpu_init_value(struct bpf_htab *htab, void *pptr, void *value, bool onallcpus)
{
	// The element may have been used before, so the copies of other CPUs could still hold data of
	// an earlier key.
	if (!onallcpus) {
		int current_cpu = raw_smp_processor_id(), cpu;

		// A program's value is value_size bytes: the slot's padding is cleared, not copied.
		for_each_possible_cpu(cpu) {
			memset(per_cpu_ptr(pptr, cpu), 0, round_up(htab->map.value_size, 8U));
			if (cpu == current_cpu)
				copy_map_value(&htab->map, per_cpu_ptr(pptr, cpu), value);
		}
	} else {
		pcpu_copy_value(htab, pptr, value, onallcpus);
	}
}

static struct htab_elem *alloc_htab_elem(struct bpf_htab *htab, void *key, void *value, u32 key_size, u32 hash,
					 bool percpu, bool onallcpus, struct htab_elem *old_elem)
{
	// Returns a filled element that is not linked yet, or an error pointer: -E2BIG for a full map,
	// -ENOMEM if an allocation fails. Callers hold the bucket lock, which keeps interrupts off
	// while the per-CPU spare is exchanged.
	bool prealloc = htab_is_prealloc(htab);
	struct htab_elem *l_new;

	if (prealloc) {
		// Replacing takes the spare, so it succeeds even when the free list is empty, and the
		// number of elements stays the same. The caller must go on to unlink old_elem, since it is
		// already recorded as the next spare.
		if (old_elem) {
			// The old element becomes this CPU's spare once it is unlinked.
			struct htab_elem **pl_new = this_cpu_ptr(htab->extra_elems);
			l_new = *pl_new;
			*pl_new = old_elem;
		} else {
			struct pcpu_freelist_node *l = __pcpu_freelist_pop(&htab->freelist);
			// The free list holds max_entries elements in total, so finding none is how a
			// preallocated map reports that it is full.
			if (!l)
				return (struct htab_elem *)ERR_PTR(-E2BIG);
			l_new = container_of(l, struct htab_elem, fnode);
			htab_inc_elem_stat(&htab->map);
		}
	} else {
		// A replacement is let through at the limit, because the old element is freed right after
		// and the count falls back.
		if (is_map_full(htab) && !old_elem)
			return (struct htab_elem *)ERR_PTR(-E2BIG);
		// Counted before allocating, so each failure path below has to lower the count again.
		inc_elem_count(htab);
		l_new = (struct htab_elem *)bpf_mem_cache_alloc(&htab->ma);
		if (!l_new) {
			dec_elem_count(htab);
			return (struct htab_elem *)ERR_PTR(-ENOMEM);
		}
	}

	// Only key_size bytes are copied; the padding after the key is never compared.
	memcpy(l_new->key, key, key_size);
	if (percpu) {
		void *pptr;

		if (prealloc) {
			pptr = htab_elem_get_ptr(l_new, key_size);
		} else {
			void *ptr = bpf_mem_cache_alloc(&htab->pcpu_ma);
			if (!ptr) {
				// The element has not been linked, so it goes straight back without the steps of
				// htab_elem_free(), which would look for a per-CPU value that does not exist.
				bpf_mem_cache_free(&htab->ma, l_new);
				dec_elem_count(htab);
				return (struct htab_elem *)ERR_PTR(-ENOMEM);
			}
			l_new->ptr_to_pptr = ptr;
			// The object from pcpu_ma is a small holder, and the per-CPU address is read from its
			// first word.
			pptr = *(void **)ptr;
		}
		pcpu_init_value(htab, pptr, value, onallcpus);
		// A preallocated element has carried its per-CPU pointer since prealloc_init(), and keeps
		// it for the life of the map.
		if (!prealloc)
			htab_elem_set_ptr(l_new, key_size, pptr);
	} else {
		copy_map_value(&htab->map, htab_elem_value(l_new, key_size), value);
	}
	l_new->hash = hash;
	return l_new;
}

// Applies the caller's condition to the result of a search: BPF_NOEXIST fails with -EEXIST if the
// key is there, BPF_EXIST with -ENOENT if it is not, and BPF_ANY passes both. BPF_F_LOCK is masked
// out as it says nothing about existence.
static int check_flags(const struct htab_elem *l_old, u64 map_flags)
{
	if (l_old && (map_flags & ~BPF_F_LOCK) == BPF_NOEXIST)
		return -EEXIST;
	if (!l_old && (map_flags & ~BPF_F_LOCK) == BPF_EXIST)
		return -ENOENT;
	return 0;
}

// ---- Updates ----

static long htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new, *l_old;
	void *old_map_ptr = nullptr;
	unsigned long flags;
	struct bucket *b;
	u32 key_size, hash;
	int ret;

	// Without the lock bit the flags are a number from 0 to 2: BPF_F_LOCK | BPF_EXIST is 6 and
	// leaves 2, which is accepted, while 3 is refused.
	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	key_size = map->key_size;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	b = __select_bucket(htab, hash);

	// BPF_F_LOCK asks for the value to be copied under its own spin lock, so the value type must
	// contain one.
	if (unlikely(map_flags & BPF_F_LOCK)) {
		if (unlikely(!btf_record_has_field(map->record, BPF_SPIN_LOCK)))
			return -EINVAL;
		// An existing element is updated in place without the bucket lock.
		l_old = lookup_nulls_elem_raw(b, hash, key, key_size, htab->n_buckets);
		ret = check_flags(l_old, map_flags);
		if (ret)
			return ret;
		if (l_old) {
			htab_copy_value_locked(map, htab_elem_value(l_old, key_size), value);
			return 0;
		}
	}

	ret = htab_lock_bucket(htab, hash, &flags);
	if (ret)
		return ret;
	// Searched again even after the unlocked search, since the chain can have changed before the
	// lock was taken.
	l_old = lookup_elem_raw(b, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (ret)
		goto err;
	if (unlikely(l_old && (map_flags & BPF_F_LOCK))) {
		// Inserted by someone else since the unlocked search.
		htab_copy_value_locked(map, htab_elem_value(l_old, key_size), value);
		ret = 0;
		goto err;
	}
	// Even an existing key gets a fresh element; readers then see either the old value or the new
	// one whole, not a mixture.
	l_new = alloc_htab_elem(htab, key, value, key_size, hash, false, false, l_old);
	if (IS_ERR(l_new)) {
		ret = (int)PTR_ERR(l_new);
		goto err;
	}
	// The new element comes first, so that readers find it before the old one goes.
	htab_nulls_add_head_rcu(&l_new->hash_node, b);
	if (l_old) {
		htab_nulls_del_rcu(&l_old->hash_node);
		// The old element is now this CPU's spare and can be reused by the next update as soon as
		// the bucket is unlocked. Its inner map pointer is therefore read, and its fields
		// released, while the lock is held.
		if (htab_is_prealloc(htab)) {
			if (map->ops->map_fd_put_ptr)
				old_map_ptr = htab_fd_value(htab, l_old);
			check_and_free_fields(htab, l_old);
		}
	}
	htab_unlock_bucket(htab, hash, flags);
	// The rest of the disposal happens outside the lock, with interrupts back on. A preallocated
	// element needs no push to the free list, as it stays in extra_elems.
	if (l_old) {
		if (old_map_ptr)
			map->ops->map_fd_put_ptr(map, old_map_ptr, true);
		if (!htab_is_prealloc(htab))
			free_htab_elem(htab, l_old);
	}
	return 0;
err:
	htab_unlock_bucket(htab, hash, flags);
	return ret;
}

// Returns an element to the LRU instead of the free list. It must be out of its chain or never
// have been linked; the statistic undoes the increment of prealloc_lru_pop().
static void htab_lru_push_free(struct bpf_htab *htab, struct htab_elem *elem)
{
	check_and_free_fields(htab, elem);
	htab_dec_elem_stat(&htab->map);
	bpf_lru_push_free(&htab->lru, &elem->lru_node);
}

static struct htab_elem *prealloc_lru_pop(struct bpf_htab *htab, void *key, u32 hash)
{
	// The hash goes to the LRU together with the request. prealloc_init() told it how far the hash
	// field lies from the node, which is why the hash is not stored here.
	struct bpf_lru_node *node = bpf_lru_pop_free(&htab->lru, hash);

	// No node could be found or evicted; the updates turn this into -ENOMEM.
	if (!node)
		return nullptr;
	struct htab_elem *l = container_of(node, struct htab_elem, lru_node);
	htab_inc_elem_stat(&htab->map);
	memcpy(l->key, key, htab->map.key_size);
	return l;
}

static long htab_lru_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new, *l_old = nullptr;
	unsigned long flags;
	struct bucket *b;
	u32 key_size, hash;
	int ret;

	// Compared without masking, so BPF_F_LOCK is refused here along with unknown flags.
	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	key_size = map->key_size;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	b = __select_bucket(htab, hash);

	// Before the lock: eviction takes bucket locks of its own.
	l_new = prealloc_lru_pop(htab, key, hash);
	if (!l_new)
		return -ENOMEM;
	// The value is complete before the lock is taken, which keeps the locked section down to the
	// search and the links.
	copy_map_value(map, htab_elem_value(l_new, key_size), value);

	ret = htab_lock_bucket(htab, hash, &flags);
	if (ret)
		goto err_lock_bucket;
	l_old = lookup_elem_raw(b, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (ret)
		goto err;
	htab_nulls_add_head_rcu(&l_new->hash_node, b);
	if (l_old) {
		// The key was in the map already, so its new element starts as recently used and not as a
		// first insertion.
		bpf_lru_node_set_ref(&l_new->lru_node);
		htab_nulls_del_rcu(&l_old->hash_node);
	}
	ret = 0;
err:
	htab_unlock_bucket(htab, hash, flags);
err_lock_bucket:
	// One element is left over whatever happens: the new one if the update failed, or the old one
	// if it was replaced. It is pushed back after the unlock, because the LRU has locks of its
	// own.
	if (ret)
		htab_lru_push_free(htab, l_new);
	else if (l_old)
		htab_lru_push_free(htab, l_old);
	return ret;
}

static long __htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags,
					  bool onallcpus)
{
	// Unlike the plain update, this one writes into the existing per-CPU value in place and links
	// a new element only for a new key. onallcpus tells whether value holds one copy or one per
	// possible CPU.
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new, *l_old;
	unsigned long flags;
	struct bucket *b;
	u32 key_size, hash;
	int ret;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	key_size = map->key_size;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	b = __select_bucket(htab, hash);

	ret = htab_lock_bucket(htab, hash, &flags);
	if (ret)
		return ret;
	l_old = lookup_elem_raw(b, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (ret)
		goto err;
	if (l_old) {
		pcpu_copy_value(htab, htab_elem_get_ptr(l_old, key_size), value, onallcpus);
	} else {
		// Reached only when the key is absent, hence no old element is passed and a full map gives
		// -E2BIG.
		l_new = alloc_htab_elem(htab, key, value, key_size, hash, true, onallcpus, nullptr);
		if (IS_ERR(l_new)) {
			ret = (int)PTR_ERR(l_new);
			goto err;
		}
		htab_nulls_add_head_rcu(&l_new->hash_node, b);
	}
	ret = 0;
err:
	htab_unlock_bucket(htab, hash, flags);
	return ret;
}

static long __htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags,
					      bool onallcpus)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new = nullptr, *l_old;
	unsigned long flags;
	struct bucket *b;
	u32 key_size, hash;
	int ret;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	key_size = map->key_size;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	b = __select_bucket(htab, hash);

	// An update of an existing element needs no node.
	if (map_flags != BPF_EXIST) {
		l_new = prealloc_lru_pop(htab, key, hash);
		if (!l_new)
			return -ENOMEM;
	}
	ret = htab_lock_bucket(htab, hash, &flags);
	if (ret)
		goto err_lock_bucket;
	l_old = lookup_elem_raw(b, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (ret)
		goto err;
	// The node popped beforehand is not needed in this case; l_new stays set and is returned
	// below.
	if (l_old) {
		bpf_lru_node_set_ref(&l_old->lru_node);
		pcpu_copy_value(htab, htab_elem_get_ptr(l_old, key_size), value, onallcpus);
	} else {
		// With BPF_EXIST no node was popped, but then a missing key has already failed in
		// check_flags(), so l_new is valid here.
		pcpu_init_value(htab, htab_elem_get_ptr(l_new, key_size), value, onallcpus);
		htab_nulls_add_head_rcu(&l_new->hash_node, b);
		// Linked elements belong to the table; clearing the pointer keeps the exit path from
		// pushing this one back to the LRU.
		l_new = nullptr;
	}
	ret = 0;
err:
	htab_unlock_bucket(htab, hash, flags);
err_lock_bucket:
	// Runs for each way out that leaves the node unused: the lock was refused, the flags did not
	// match, or the key already existed.
	if (l_new) {
		htab_dec_elem_stat(&htab->map);
		bpf_lru_push_free(&htab->lru, &l_new->lru_node);
	}
	return ret;
}

static long htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_percpu_map_update_elem(map, key, value, map_flags, false);
}

static long htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_lru_percpu_map_update_elem(map, key, value, map_flags, false);
}

// Sets the copies of all CPUs in one call. value must hold round_up(value_size, 8) bytes for each
// possible CPU, in CPU order.
int percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	int ret;

	rcu_read_lock();
	if (map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH)
		ret = (int)__htab_lru_percpu_map_update_elem(map, key, value, map_flags, true);
	else
		ret = (int)__htab_percpu_map_update_elem(map, key, value, map_flags, true);
	rcu_read_unlock();
	return ret;
}

// The counterpart of percpu_hash_update(): with value_size 12 and 4 possible CPUs it fills 4 * 16
// = 64 bytes. A missing key gives -ENOENT and leaves value untouched.
int percpu_hash_copy(struct bpf_map *map, void *key, void *value)
{
	u32 size = round_up((u32)map->value_size, 8U);
	struct htab_elem *l;
	int off = 0, cpu, ret = -ENOENT;

	rcu_read_lock();
	l = __htab_map_lookup_elem(map, key);
	if (l) {
		void *pptr = htab_elem_get_ptr(l, map->key_size);
		for_each_possible_cpu(cpu) {
			copy_map_value_long(map, (char *)value + off, per_cpu_ptr(pptr, cpu));
			// Special fields such as locks mean nothing outside the map, so they are reset in the
			// copy.
			check_and_init_map_value(map, (char *)value + off);
			off += (int)size;
		}
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

// ---- Deletes ----

static long htab_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size, hash = htab_map_hash(key, key_size, htab->hashrnd);
	struct bucket *b = __select_bucket(htab, hash);
	struct htab_elem *l;
	unsigned long flags;
	int ret;

	ret = htab_lock_bucket(htab, hash, &flags);
	if (ret)
		return ret;
	// Once unlinked under the lock, the element belongs to this call alone, so no other delete of
	// the same key can free it a second time.
	l = lookup_elem_raw(b, hash, key, key_size);
	if (l)
		htab_nulls_del_rcu(&l->hash_node);
	else
		ret = -ENOENT;
	htab_unlock_bucket(htab, hash, flags);
	// l is null exactly when ret is -ENOENT, so a missing key frees nothing.
	if (l)
		free_htab_elem(htab, l);
	return ret;
}

static long htab_lru_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size, hash = htab_map_hash(key, key_size, htab->hashrnd);
	struct bucket *b = __select_bucket(htab, hash);
	struct htab_elem *l;
	unsigned long flags;
	int ret;

	ret = htab_lock_bucket(htab, hash, &flags);
	if (ret)
		return ret;
	l = lookup_elem_raw(b, hash, key, key_size);
	if (l)
		htab_nulls_del_rcu(&l->hash_node);
	else
		ret = -ENOENT;
	htab_unlock_bucket(htab, hash, flags);
	// The push comes after the unlock: eviction takes a bucket lock while holding LRU locks, and
	// taking them here in the opposite order could block both sides.
	if (l)
		htab_lru_push_free(htab, l);
	return ret;
}

// The LRU asks for an element to be unlinked; it already holds its own locks, so this only tries.
static bool htab_lru_map_delete_node(void *arg, struct bpf_lru_node *node)
{
	struct bpf_htab *htab = (struct bpf_htab *)arg;
	struct htab_elem *tgt_l = container_of(node, struct htab_elem, lru_node), *l;
	struct bucket *b = __select_bucket(htab, tgt_l->hash);
	struct htab_nulls_node *pos;
	unsigned long flags;
	bool found = false;

	// Refused when this CPU is already in a bucket of the same group. Returning false tells the
	// LRU that this element cannot be had.
	if (htab_lock_bucket(htab, tgt_l->hash, &flags))
		return false;
	htab_chain_for_each(l, pos, b) {
		// Compared by address and not by key: a node may be known to the LRU without being linked
		// yet, or may already have been unlinked, and then found stays false.
		if (l == tgt_l) {
			htab_nulls_del_rcu(&l->hash_node);
			// The LRU hands the element straight to a new key, so its fields are released here,
			// and the statistic is lowered to balance the increment at the next pop.
			check_and_free_fields(htab, l);
			htab_dec_elem_stat(&htab->map);
			found = true;
			break;
		}
	}
	htab_unlock_bucket(htab, tgt_l->hash, flags);
	return found;
}

static int __htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags,
					     bool is_lru_map, bool is_percpu)
{
	// Search, copy and unlink all happen under one bucket lock, so no update can slip in between
	// the value returned and the removal. For per-CPU maps value receives one rounded slot per
	// possible CPU.
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size, hash, roundup_value_size;
	struct htab_elem *l;
	unsigned long bflags;
	struct bucket *b;
	int ret;

	// Only BPF_F_LOCK is accepted, and only if the value type has a spin lock to take.
	if ((flags & ~BPF_F_LOCK) || ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
		return -EINVAL;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	b = __select_bucket(htab, hash);
	ret = htab_lock_bucket(htab, hash, &bflags);
	if (ret)
		return ret;
	l = lookup_elem_raw(b, hash, key, key_size);
	if (!l) {
		ret = -ENOENT;
		goto out_unlock;
	}
	if (is_percpu) {
		void *pptr = htab_elem_get_ptr(l, key_size);
		int off = 0, cpu;

		roundup_value_size = round_up((u32)map->value_size, 8U);
		for_each_possible_cpu(cpu) {
			copy_map_value_long(map, (char *)value + off, per_cpu_ptr(pptr, cpu));
			check_and_init_map_value(map, (char *)value + off);
			off += (int)roundup_value_size;
		}
	} else {
		void *src = htab_elem_value(l, key_size);
		if (flags & BPF_F_LOCK)
			htab_copy_value_locked(map, value, src);
		else
			copy_map_value(map, value, src);
		// Resets special fields in the copy, so that the caller does not receive the state of a
		// lock or a kernel pointer.
		check_and_init_map_value(map, value);
	}
	htab_nulls_del_rcu(&l->hash_node);
	// Free-list and allocator elements are given back at once, while an LRU element has to wait
	// until the bucket is unlocked.
	if (!is_lru_map)
		free_htab_elem(htab, l);
out_unlock:
	htab_unlock_bucket(htab, hash, bflags);
	// l is null if the key was missing, and then nothing is pushed.
	if (is_lru_map && l)
		htab_lru_push_free(htab, l);
	return ret;
}

static int htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, false, false);
}
static int htab_percpu_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, false, true);
}
static int htab_lru_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, true, false);
}
static int htab_lru_percpu_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, true, true);
}

// ---- Walks ----

static struct htab_elem *htab_first_of(struct htab_nulls_node *pos)
{
	return htab_is_nulls(pos) ? nullptr : container_of(pos, struct htab_elem, hash_node);
}

// Bucket order, newest first within a bucket; a key not found starts again from bucket 0.
static int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l, *next_l;
	u32 hash, key_size = map->key_size;
	u32 i = 0;

	// A null key asks for the first key of the map; i is still 0 then.
	if (!key)
		goto find_first_elem;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	l = lookup_nulls_elem_raw(__select_bucket(htab, hash), hash, key, key_size, htab->n_buckets);
	if (!l)
		goto find_first_elem;
	// The element found may be unlinked meanwhile, but its forward link remains, so the step to
	// its neighbour still works under RCU.
	next_l = htab_first_of(rcu_dereference_raw(l->hash_node.next));
	if (next_l) {
		memcpy(next_key, next_l->key, key_size);
		return 0;
	}
	// That was the last element of its bucket. With 16 buckets and hash 53 the search goes on at
	// bucket 6; after bucket 15 the loop does not run and the result is -ENOENT.
	i = (hash & (htab->n_buckets - 1)) + 1;
find_first_elem:
	for (; i < htab->n_buckets; i++) {
		next_l = htab_first_of(rcu_dereference_raw(htab->buckets[i].first));
		if (next_l) {
			memcpy(next_key, next_l->key, key_size);
			return 0;
		}
	}
	return -ENOENT;
}

static long bpf_for_each_hash_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags)
{
	struct bpf_htab *htab = to_htab(map);
	bool is_percpu = htab_is_percpu(htab);
	struct htab_nulls_node *pos;
	struct htab_elem *elem;
	long num_elems = 0;

	// No flags are defined for this walk.
	if (flags != 0)
		return -EINVAL;
	// The read section covers one bucket at a time, so a large map does not hold up grace periods
	// for the whole walk.
	for (u32 i = 0; i < htab->n_buckets; i++) {
		rcu_read_lock();
		htab_chain_for_each(elem, pos, &htab->buckets[i]) {
			void *val = is_percpu ? this_cpu_ptr(htab_elem_get_ptr(elem, map->key_size))
					      : htab_elem_value(elem, map->key_size);
			num_elems++;
			u64 ret = ((bpf_callback_t)callback_fn)((u64)(unsigned long)map, (u64)(unsigned long)elem->key,
								 (u64)(unsigned long)val,
								 (u64)(unsigned long)callback_ctx, 0);
			// A result other than 0 stops the walk. The element was counted before the call, so if
			// the third callback stops it, 3 is returned.
			if (ret) {
				rcu_read_unlock();
				return num_elems;
			}
		}
		rcu_read_unlock();
	}
	return num_elems;
}

// ---- Batches ----

#define HTAB_BATCH_INITIAL 5

// Writes one word of the user's attribute at the given offset, through the same type in which
// in_batch is read.
static int put_batch_word(union bpf_attr __user *uattr, size_t off, u32 v)
{
	bpf_be32 raw;
	raw = v;
	return copy_to_user((char __user *)uattr + off, &raw, sizeof(raw)) ? -EFAULT : 0;
}

static int __htab_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
					      union bpf_attr __user *uattr, bool do_delete, bool is_lru_map,
					      bool is_percpu)
{
	// Copies whole buckets, starting at the one named by in_batch, into kernel buffers and from
	// there to the user. out_batch then names the bucket to continue with, and -ENOENT tells that
	// the last one was reached. With do_delete, the elements copied are also removed.
	struct bpf_htab *htab = to_htab(map);
	u32 bucket_cnt, total, key_size, value_size, roundup_key_size, size;
	void *keys = nullptr, *values = nullptr, *dst_key, *dst_val;
	void __user *uvalues = u64_to_uptr(attr->batch.values);
	void __user *ukeys = u64_to_uptr(attr->batch.keys);
	void __user *ubatch = u64_to_uptr(attr->batch.in_batch);
	// Room for elements of one bucket, not for the whole request; it grows when a longer chain
	// turns up.
	u32 batch, max_count, bucket_size = HTAB_BATCH_INITIAL;
	struct htab_elem *node_to_free = nullptr, *l;
	u64 elem_map_flags = attr->batch.elem_flags, map_flags = attr->batch.flags;
	struct htab_nulls_node *pos;
	unsigned long flags = 0;
	bool locked = false;
	struct bucket *b;
	int ret = 0;

	if ((elem_map_flags & ~BPF_F_LOCK) ||
	    ((elem_map_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
		return -EINVAL;
	if (map_flags)
		return -EINVAL;
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	// The count is cleared before any work, so a later failure does not leave the requested number
	// looking like a result.
	if (put_batch_word(uattr, __builtin_offsetof(union bpf_attr, batch.count), 0))
		return -EFAULT;
	batch = 0;
	if (ubatch) {
		bpf_be32 raw;
		if (copy_from_user(&raw, ubatch, sizeof(raw)))
			return -EFAULT;
		batch = raw;
	}
	// A start past the last bucket, as a finished walk reports it, ends at once with -ENOENT.
	if (batch >= htab->n_buckets)
		return -ENOENT;

	key_size = map->key_size;
	roundup_key_size = round_up(key_size, 8U);
	value_size = map->value_size;
	size = round_up(value_size, 8U);
	// A per-CPU value takes one slot per CPU: 12 bytes on 4 CPUs become 16 * 4 = 64 in the buffer
	// and for the user.
	if (is_percpu)
		value_size = size * nr_cpu_ids;
	total = 0;

alloc:
	// Allocated before the read section and the bucket lock, as an allocation for a user request
	// may sleep.
	keys = kvmalloc_array(key_size, bucket_size, GFP_USER | __GFP_NOWARN);
	values = kvmalloc_array(value_size, bucket_size, GFP_USER | __GFP_NOWARN);
	if (!keys || !values) {
		ret = -ENOMEM;
		goto after_loop;
	}

again:
	rcu_read_lock();
again_nocopy:
	dst_key = keys;
	dst_val = values;
	b = &htab->buckets[batch];
	// The first pass over a bucket only counts; this branch is taken on the second, after elements
	// were seen. The bucket index stands in for the hash, since both give the same counter.
	if (locked) {
		ret = htab_lock_bucket(htab, batch, &flags);
		if (ret) {
			rcu_read_unlock();
			goto after_loop;
		}
	}
	bucket_cnt = 0;
	htab_chain_for_each(l, pos, b)
		bucket_cnt++;
	// An empty bucket is passed without locking; a full one is counted again under the lock.
	if (bucket_cnt && !locked) {
		locked = true;
		goto again_nocopy;
	}
	// Buckets are not split. With room for 10, 8 copied and 3 in this bucket, 3 > 2 ends the call
	// with 8 and out_batch names this bucket. If nothing was copied yet, -ENOSPC says that the
	// caller's arrays cannot hold even one bucket.
	if (bucket_cnt > max_count - total) {
		if (total == 0)
			ret = -ENOSPC;
		if (locked)
			htab_unlock_bucket(htab, batch, flags);
		rcu_read_unlock();
		goto after_loop;
	}
	// The lock is held here, because a nonempty count without it has already gone back to take it.
	// It is dropped to allocate larger buffers, and the same bucket is then started afresh.
	if (bucket_cnt > bucket_size) {
		bucket_size = bucket_cnt;
		htab_unlock_bucket(htab, batch, flags);
		locked = false;
		rcu_read_unlock();
		kvfree(keys);
		kvfree(values);
		goto alloc;
	}
	if (!locked)
		goto next_batch;

	htab_chain_for_each(l, pos, b) {
		memcpy(dst_key, l->key, key_size);
		if (is_percpu) {
			void *pptr = htab_elem_get_ptr(l, key_size);
			int off = 0, cpu;

			for_each_possible_cpu(cpu) {
				copy_map_value_long(map, (char *)dst_val + off, per_cpu_ptr(pptr, cpu));
				check_and_init_map_value(map, (char *)dst_val + off);
				off += (int)size;
			}
		} else {
			void *value = l->key + roundup_key_size;
			u32 map_id;

			// The user gets the id of the inner map in place of its kernel pointer; both are four
			// bytes here, so value_size fits either.
			if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS) {
				map_id = map->ops->map_fd_sys_lookup_elem(READ_ONCE(*(void **)value));
				value = &map_id;
			}
			if (elem_map_flags & BPF_F_LOCK)
				htab_copy_value_locked(map, dst_val, value);
			else
				copy_map_value(map, dst_val, value);
			check_and_init_map_value(map, dst_val);
		}
		if (do_delete) {
			// The forward link survives the unlink, so the walk goes on.
			htab_nulls_del_rcu(&l->hash_node);
			// The batch link uses the second word of the element, so it must be written after the
			// unlink has finished with pprev. next stays valid for the loop and for readers.
			l->batch_flink = node_to_free;
			node_to_free = l;
		}
		dst_key = (char *)dst_key + key_size;
		dst_val = (char *)dst_val + value_size;
	}
	htab_unlock_bucket(htab, batch, flags);
	locked = false;
	// Freed after the unlock, partly because the LRU push must not run under a bucket lock. The
	// next link is read first, since freeing reuses the same word.
	while (node_to_free) {
		l = node_to_free;
		node_to_free = node_to_free->batch_flink;
		if (is_lru_map)
			htab_lru_push_free(htab, l);
		else
			free_htab_elem(htab, l);
	}

next_batch:
	// Empty buckets are passed within the same read section. The last bucket is left to the code
	// below, which ends the walk.
	if (!bucket_cnt && batch + 1 < htab->n_buckets) {
		batch++;
		goto again_nocopy;
	}
	rcu_read_unlock();
	// Outside the read section, because copying to user memory may fault and sleep. total places
	// this bucket behind the earlier ones: after 8 elements with 4-byte keys, the next key goes to
	// offset 32.
	if (bucket_cnt && (copy_to_user((char __user *)ukeys + total * key_size, keys, key_size * bucket_cnt) ||
			   copy_to_user((char __user *)uvalues + total * value_size, values, value_size * bucket_cnt))) {
		ret = -EFAULT;
		goto out;
	}
	total += bucket_cnt;
	batch++;
	if (batch >= htab->n_buckets) {
		// The walk is complete; the elements copied so far are still reported through total.
		ret = -ENOENT;
		goto after_loop;
	}
	goto again;

after_loop:
	// Other results, including -ENOSPC and -ENOENT, still report the position and the count, so
	// the caller can continue or knows what it received.
	if (ret == -EFAULT)
		goto out;
	{
		bpf_be32 raw;
		raw = batch;
		if (copy_to_user(u64_to_uptr(attr->batch.out_batch), &raw, sizeof(raw)) ||
		    put_batch_word(uattr, __builtin_offsetof(union bpf_attr, batch.count), total))
			ret = -EFAULT;
	}
out:
	kvfree(keys);
	kvfree(values);
	return ret;
}

static int htab_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	// The three switches are do_delete, is_lru_map and is_percpu, here and in the wrappers below;
	// each must match the map type whose table names the wrapper.
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, false, false);
}
static int htab_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
					    union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, false, false);
}
static int htab_percpu_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
					union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, false, true);
}
static int htab_percpu_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
						   union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, false, true);
}
static int htab_lru_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, true, false);
}
static int htab_lru_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
						union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, true, false);
}
static int htab_lru_percpu_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
					    union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, true, true);
}
static int htab_lru_percpu_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
						       union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, true, true);
}

// ---- Creation ----

static int htab_map_alloc_check(union bpf_attr *attr)
{
	u32 type = attr->map_type, map_flags = attr->map_flags;
	bool percpu = type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool lru = type == BPF_MAP_TYPE_LRU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool prealloc = !(map_flags & BPF_F_NO_PREALLOC);
	bool percpu_lru = map_flags & BPF_F_NO_COMMON_LRU;
	bool zero_seed = map_flags & BPF_F_ZERO_SEED;

	// A known seed lets a caller aim keys at one bucket: administrators only.
	if (zero_seed && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Read-only and write-only for programs together would leave a map that no program could use.
	if ((map_flags & ~HTAB_CREATE_FLAG_MASK) ||
	    ((map_flags & BPF_F_RDONLY_PROG) && (map_flags & BPF_F_WRONLY_PROG)))
		return -EINVAL;
	if (!lru && percpu_lru)
		return -EINVAL;
	// The LRU works on a fixed set of elements, so an LRU map cannot do without preallocation.
	if (lru && !prealloc)
		return -ENOTSUPP;
	// Per-CPU values and per-CPU LRU lists are spread over all CPUs, which contradicts a request
	// for one node.
	if ((map_flags & BPF_F_NUMA_NODE) && (percpu || percpu_lru))
		return -EINVAL;
	if (attr->max_entries == 0 || attr->key_size == 0 || attr->value_size == 0)
		return -EINVAL;
	// Added in 64 bits, as two large 32-bit sizes could wrap around to a small sum and pass the
	// test.
	if ((u64)attr->key_size + attr->value_size >= HTAB_KMALLOC_MAX_SIZE - sizeof(struct htab_elem))
		return -E2BIG;
	// One CPU's copy must fit the smallest unit that the per-CPU allocator deals in.
	if (percpu && round_up((u64)attr->value_size, 8ULL) > PCPU_MIN_UNIT_SIZE)
		return -E2BIG;
	return 0;
}

// max_entries covers the whole array here, because per-CPU maps have no spare elements. The
// pointers are stored in the elements, so the per-CPU values have to go before the array.
static void htab_free_elems(struct bpf_htab *htab)
{
	if (htab_is_percpu(htab)) {
		for (u32 i = 0; i < htab->map.max_entries; i++) {
			free_percpu(htab_elem_get_ptr(get_htab_elem(htab, i), htab->map.key_size));
			cond_resched();
		}
	}
	bpf_map_area_free(htab->elems);
	htab->elems = nullptr;
}

// Creates all elements at once and hands them to the LRU or the free list; later updates then need
// no allocation. On failure what was allocated is released and the map has no elements.
static int prealloc_init(struct bpf_htab *htab)
{
	u32 num_entries = htab_num_entries(htab);
	int err = -ENOMEM;

	htab->elems = bpf_map_area_alloc((u64)htab->elem_size * num_entries, htab->map.numa_node);
	if (!htab->elems)
		return -ENOMEM;
	if (htab_is_percpu(htab)) {
		u32 size = round_up(htab->map.value_size, 8U);
		for (u32 i = 0; i < num_entries; i++) {
			void *pptr = __alloc_percpu_gfp(size, 8, GFP_USER | __GFP_NOWARN);
			// Stored before the test, so the release loop finds the failed slot holding null
			// instead of something undefined.
			htab_elem_set_ptr(get_htab_elem(htab, i), htab->map.key_size, pptr);
			if (!pptr)
				goto free_elems;
			cond_resched();
		}
	}
	// The LRU gets the distance from its node to the hash field, the function that unlinks a
	// chosen element, and the map to pass to it. For other maps only the free list is set up.
	if (htab_is_lru(htab))
		err = bpf_lru_init(&htab->lru, htab->map.map_flags & BPF_F_NO_COMMON_LRU,
				   __builtin_offsetof(struct htab_elem, hash) -
					   __builtin_offsetof(struct htab_elem, lru_node),
				   htab_lru_map_delete_node, htab);
	else
		err = pcpu_freelist_init(&htab->freelist);
	if (err)
		goto free_elems;
	// Both calls receive the address or offset of the link in the first element, and elem_size as
	// the distance to the next one.
	if (htab_is_lru(htab))
		bpf_lru_populate(&htab->lru, htab->elems, __builtin_offsetof(struct htab_elem, lru_node),
				 htab->elem_size, num_entries);
	else
		pcpu_freelist_populate(&htab->freelist, (char *)htab->elems + __builtin_offsetof(struct htab_elem, fnode),
				       htab->elem_size, num_entries);
	return 0;

free_elems:
	htab_free_elems(htab);
	return err;
}

static void prealloc_destroy(struct bpf_htab *htab)
{
	htab_free_elems(htab);
	if (htab_is_lru(htab))
		bpf_lru_destroy(&htab->lru);
	else
		pcpu_freelist_destroy(&htab->freelist);
}

// Moves one element per CPU from the free list to the spares. With 100 entries on 4 CPUs, 104 were
// populated and 100 remain, so an empty list later means a full map.
static int alloc_extra_elems(struct bpf_htab *htab)
{
	struct htab_elem **pptr;
	int cpu;

	pptr = (struct htab_elem **)__alloc_percpu_gfp(sizeof(struct htab_elem *), sizeof(void *),
						      GFP_USER | __GFP_NOWARN);
	if (!pptr)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_node *l = __pcpu_freelist_pop(&htab->freelist);
		// Populated with one spare per CPU beyond max_entries: never empty here.
		*per_cpu_ptr(pptr, cpu) = container_of(l, struct htab_elem, fnode);
	}
	htab->extra_elems = pptr;
	return 0;
}

// Releases what each kind of map has, whatever its type; elements and allocators must be gone
// already. Also used for a creation that stopped halfway.
static void htab_free_map_parts(struct bpf_htab *htab)
{
	free_percpu(htab->map.elem_count);
	htab->map.elem_count = nullptr;
	for (int i = 0; i < HASHTAB_MAP_LOCK_COUNT; i++)
		free_percpu(htab->map_locked[i]);
	bpf_map_area_free(htab->buckets);
}

// Builds the map in stages: sizes, buckets and counters first, then elements or allocators. Each
// failure jumps to the label that undoes the stages finished so far, in reverse order, and returns
// the error as a pointer.
static struct bpf_map *htab_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_HASH || attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool lru = attr->map_type == BPF_MAP_TYPE_LRU_HASH || attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	bool prealloc = !(attr->map_flags & BPF_F_NO_PREALLOC);
	struct bpf_htab *htab;
	int err;

	htab = (struct bpf_htab *)bpf_map_area_alloc(sizeof(*htab), NUMA_NO_NODE);
	if (!htab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&htab->map, attr);

	if (percpu_lru) {
		// Every CPU's LRU gets the same number of elements.
		u32 n = htab->map.max_entries, r = n % nr_cpu_ids;
		// Rounded up to a multiple of the CPU count: 10 entries on 4 CPUs leave 2 over and become
		// 12. If that would pass the 32-bit limit, the entries are rounded down instead.
		if (r) {
			if (n > U32_MAX - (nr_cpu_ids - r))
				n -= r;
			else
				n += nr_cpu_ids - r;
		}
		htab->map.max_entries = n;
	}

	err = -E2BIG;
	// Beyond 2^31 the next power of two would be 2^32, which does not fit n_buckets and would turn
	// into 0.
	if (htab->map.max_entries > (1UL << 31))
		goto free_htab;
	// At least one bucket per element: 100 entries give 128 buckets, and the mask used on hashes
	// is 127.
	htab->n_buckets = (u32)roundup_pow_of_two(htab->map.max_entries);
	// The bucket array's size must fit 32 bits.
	if (htab->n_buckets > U32_MAX / sizeof(struct bucket))
		goto free_htab;

	// With a 6-byte key and a 10-byte value, a plain element is the header plus 8 plus 16. The
	// per-CPU form holds a pointer instead of the value: header plus 8 plus 4, rounded up to 8.
	htab->elem_size = sizeof(struct htab_elem) + round_up(htab->map.key_size, 8U);
	if (percpu)
		// The next element's key must stay 8-byte aligned on 32-bit builds too.
		htab->elem_size = round_up(htab->elem_size + (u32)sizeof(void *), 8U);
	else
		htab->elem_size += round_up(htab->map.value_size, 8U);

	err = -ENOMEM;
	htab->map.elem_count = (s64 *)__alloc_percpu_gfp(sizeof(s64), 8, GFP_USER | __GFP_NOWARN);
	if (!htab->map.elem_count)
		goto free_htab;
	htab->buckets = (struct bucket *)bpf_map_area_alloc((u64)htab->n_buckets * sizeof(struct bucket),
							    htab->map.numa_node);
	if (!htab->buckets)
		goto free_parts;
	for (int i = 0; i < HASHTAB_MAP_LOCK_COUNT; i++) {
		htab->map_locked[i] = (int *)__alloc_percpu_gfp(sizeof(int), sizeof(int), GFP_USER | __GFP_NOWARN);
		if (!htab->map_locked[i])
			goto free_parts;
	}

	// The random seed makes bucket positions unpredictable from the keys; BPF_F_ZERO_SEED gives
	// this up for a repeatable order.
	htab->hashrnd = (htab->map.map_flags & BPF_F_ZERO_SEED) ? 0 : get_random_u32();
	for (u32 i = 0; i < htab->n_buckets; i++) {
		// Each empty chain ends in its own index, which lock-free searches compare with the bucket
		// they started from.
		htab->buckets[i].first = htab_nulls_marker(i);
		cond_resched();
	}

	// With 4 CPUs online the bound is 128: a map of 258 entries (half is 129) counts in pcount,
	// one of 257 (half is 128) in count. Fixed at creation, so both counting directions use the
	// same counter.
	htab->use_percpu_counter = htab->map.max_entries / 2 > num_online_cpus() * HTAB_PERCPU_COUNTER_BATCH;
	atomic64_set(&htab->pcount, 0);
	atomic_set(&htab->count, 0);

	if (prealloc) {
		err = prealloc_init(htab);
		if (err)
			goto free_parts;
		// Per-CPU maps overwrite values in place and LRU maps take a node from the LRU, so neither
		// needs spares.
		if (!percpu && !lru) {
			err = alloc_extra_elems(htab);
			if (err)
				goto free_prealloc;
		}
	} else {
		err = bpf_mem_alloc_init(&htab->ma, (int)htab->elem_size, false);
		if (err)
			goto free_parts;
		if (percpu) {
			// The second allocator hands out per-CPU values of the rounded size; the first one
			// provides the elements that point to them.
			err = bpf_mem_alloc_init(&htab->pcpu_ma, (int)round_up(htab->map.value_size, 8U), true);
			if (err)
				goto free_ma;
		}
	}
	return &htab->map;

// The labels fall through from the latest stage to the earliest. The allocator and the
// preallocated elements are alternatives, so this branch jumps over the release of the latter.
free_ma:
	bpf_mem_alloc_destroy(&htab->ma);
	goto free_parts;
free_prealloc:
	prealloc_destroy(htab);
free_parts:
	htab_free_map_parts(htab);
free_htab:
	bpf_map_area_free(htab);
	return (struct bpf_map *)ERR_PTR(err);
}

// ---- Teardown ----

static void delete_all_elements(struct bpf_htab *htab)
{
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct bucket *b = &htab->buckets[i];
		// Takes the head until only the marker is left; each unlink moves the next element to the
		// front. Counts are not lowered, since the map itself is about to go.
		while (!htab_is_nulls(b->first)) {
			struct htab_elem *l = container_of(b->first, struct htab_elem, hash_node);
			htab_nulls_del_rcu(&l->hash_node);
			htab_elem_free(htab, l);
		}
		cond_resched();
	}
}

static void htab_free_prealloced_fields(struct bpf_htab *htab)
{
	if (IS_ERR_OR_NULL(htab->map.record))
		return;
	// Includes the spares and the free elements, so fields are released wherever an element
	// happens to be at this point.
	u32 num_entries = htab_num_entries(htab);
	for (u32 i = 0; i < num_entries; i++) {
		check_and_free_fields(htab, get_htab_elem(htab, i));
		cond_resched();
	}
}

static void htab_map_free(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	// Programs no longer run on the map; the object allocators wait for late readers themselves.
	if (!htab_is_prealloc(htab)) {
		delete_all_elements(htab);
	} else {
		// Fields first: they lie in the elements and per-CPU values that the next call frees.
		htab_free_prealloced_fields(htab);
		prealloc_destroy(htab);
	}
	// Frees the array of spare pointers alone; the spare elements were part of elems and have
	// already gone with it.
	free_percpu(htab->extra_elems);
	bpf_mem_alloc_destroy(&htab->pcpu_ma);
	bpf_mem_alloc_destroy(&htab->ma);
	htab_free_map_parts(htab);
	bpf_map_area_free(htab);
}

// Timers cannot be armed before the timer helpers exist: releasing one is clearing its field.
static void htab_free_timer_field(struct bpf_htab *htab, struct htab_elem *l)
{
	const struct btf_record *rec = htab->map.record;
	// The field is found at timer_off bytes into the value; the caller has checked that the value
	// type has a timer.
	bpf_timer_slot_free((char *)htab_elem_value(l, htab->map.key_size) + rec->timer_off);
}

static void htab_map_free_timers(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	if (!btf_record_has_field(map->record, BPF_TIMER) || map->record->timer_off < 0)
		return;
	// The whole array is visited instead of the chains, so no read section or bucket walk is
	// needed, and free elements are passed over with the rest.
	if (htab_is_prealloc(htab)) {
		u32 num_entries = htab_num_entries(htab);
		for (u32 i = 0; i < num_entries; i++)
			htab_free_timer_field(htab, get_htab_elem(htab, i));
		return;
	}
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct htab_nulls_node *pos;
		struct htab_elem *l;

		rcu_read_lock();
		htab_chain_for_each(l, pos, &htab->buckets[i])
			htab_free_timer_field(htab, l);
		rcu_read_unlock();
		cond_resched();
	}
}

// An estimate from sizes and counts, without walking the table. Preallocated maps are charged for
// all their elements, others for those currently counted.
static u64 htab_map_mem_usage(const struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);
	u32 value_size = round_up(htab->map.value_size, 8U);
	bool prealloc = htab_is_prealloc(htab), percpu = htab_is_percpu(htab), lru = htab_is_lru(htab);
	u64 num_entries, usage = sizeof(struct bpf_htab);

	usage += (u64)sizeof(struct bucket) * htab->n_buckets;
	usage += (u64)sizeof(int) * nr_cpu_ids * HASHTAB_MAP_LOCK_COUNT;
	if (prealloc) {
		num_entries = htab_num_entries(htab);
		usage += (u64)htab->elem_size * num_entries;
		// A per-CPU map adds a rounded value for each CPU and element: 12 bytes, 4 CPUs and 100
		// entries make 16 * 4 * 100 = 6400. A plain map adds just its array of spare pointers.
		if (percpu)
			usage += (u64)value_size * nr_cpu_ids * num_entries;
		else if (!lru)
			usage += (u64)sizeof(struct htab_elem *) * nr_cpu_ids;
	} else {
		num_entries = htab->use_percpu_counter ? (u64)atomic64_read(&htab->pcount) : (u64)atomic_read(&htab->count);
		// Elements from the allocator carry a one-word list header each; in a per-CPU map the
		// value's holder adds another header and a pointer.
		usage += (u64)(htab->elem_size + LLIST_NODE_SZ) * num_entries;
		if (percpu)
			usage += (u64)(LLIST_NODE_SZ + sizeof(void *) + (u64)value_size * nr_cpu_ids) * num_entries;
	}
	return usage;
}

// ---- Hash of maps ----

static int htab_of_map_alloc_check(union bpf_attr *attr)
{
	// The value is the inner map's descriptor.
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	// The remaining rules are those of a plain hash. The four bytes of the value later hold the
	// inner map's pointer, which has the same size on this system.
	return htab_map_alloc_check(attr);
}

static struct bpf_map *htab_of_map_alloc(union bpf_attr *attr)
{
	// The template describes what inner maps must look like. It is made first, so that an
	// unsuitable descriptor fails before the table is allocated.
	struct bpf_map *inner_map_meta = bpf_map_meta_alloc((int)(u32)attr->inner_map_fd);
	struct bpf_map *map;

	if (IS_ERR(inner_map_meta))
		return inner_map_meta;
	map = htab_map_alloc(attr);
	if (IS_ERR(map)) {
		bpf_map_meta_free(inner_map_meta);
		return map;
	}
	map->inner_map_meta = inner_map_meta;
	return map;
}

static void *htab_of_map_lookup_elem(struct bpf_map *map, void *key)
{
	void **inner_map = (void **)htab_map_lookup_elem(map, key);
	// The value is the address of the inner map, so it is loaded here and the program gets the
	// map, or null if the key is missing.
	return inner_map ? READ_ONCE(*inner_map) : nullptr;
}

// Nothing runs on the map any more: the inner maps go without waiting.
static void htab_of_map_put_all(struct bpf_htab *htab)
{
	// Drops the reference that each linked element holds on its inner map. The elements stay
	// linked; htab_map_free() removes them afterwards.
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct htab_nulls_node *pos;
		struct htab_elem *l;

		htab_chain_for_each(l, pos, &htab->buckets[i])
			htab_put_fd_value(htab, l, false);
		cond_resched();
	}
}

static void htab_of_map_free(struct bpf_map *map)
{
	bpf_map_meta_free(map->inner_map_meta);
	map->inner_map_meta = nullptr;
	// The references must go before the table does, because htab_map_free() does not look at the
	// inner map pointers.
	htab_of_map_put_all(to_htab(map));
	htab_map_free(map);
}

static int htab_of_map_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *,
				 const struct btf_type *)
{
	// Type information for keys and values is refused for this kind of map.
	return -ENOTSUPP;
}

// The lookup for user space: *value receives what map_fd_sys_lookup_elem makes of the inner map,
// not its address. The read section keeps the inner map valid until that call is done.
int fd_htab_sys_lookup(struct bpf_map *map, void *key, u32 *value)
{
	void **ptr;
	int ret = 0;

	if (!map->ops->map_fd_sys_lookup_elem)
		return -ENOTSUPP;
	rcu_read_lock();
	ptr = (void **)htab_map_lookup_elem(map, key);
	if (ptr)
		*value = map->ops->map_fd_sys_lookup_elem(READ_ONCE(*ptr));
	else
		ret = -ENOENT;
	rcu_read_unlock();
	return ret;
}

// Turns the user's descriptor into a referenced map pointer and stores that pointer as the value.
// On success the reference belongs to the table and is dropped when the element is replaced,
// deleted or freed with the map.
int fd_htab_update(struct bpf_map *map, struct file *map_file, void *key, u32 ufd, u64 map_flags)
{
	void *ptr = map->ops->map_fd_get_ptr(map, map_file, (int)ufd);
	int ret;

	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	ret = (int)htab_map_update_elem(map, key, &ptr, map_flags);
	// Never stored: nobody can have seen it, so no grace period is needed.
	if (ret)
		map->ops->map_fd_put_ptr(map, ptr, false);
	return ret;
}

// ---- Operation tables ----

// The bpffs view of one element: "key: value" by their types; a display
// does not count as a use of an LRU element.
static void htab_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	rcu_read_lock();
	struct htab_elem *l = __htab_map_lookup_elem(map, key);
	if (l) {
		btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
		seq_puts(m, ": ");
		btf_type_seq_show(map->btf, map->btf_value_type_id, htab_elem_value(l, map->key_size), m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

static void htab_percpu_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	// Prints the values of all CPUs in one block after the key. The read section keeps the element
	// and its per-CPU pointer valid while they are printed.
	rcu_read_lock();
	struct htab_elem *l = __htab_map_lookup_elem(map, key);
	if (l) {
		btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
		seq_puts(m, ": {\n");
		bpf_map_percpu_value_seq_show(map, htab_elem_get_ptr(l, map->key_size), m);
	}
	rcu_read_unlock();
}

// Operations of the plain hash. Batch updates and deletes use the generic functions, while batch
// lookups have a version of their own that walks by bucket.
const struct bpf_map_ops htab_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_release_uref = htab_map_free_timers,
	.map_lookup_batch = htab_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_map_lookup_elem,
	.map_update_elem = htab_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_gen_lookup = htab_map_gen_lookup,
	.map_seq_show_elem = htab_map_seq_show_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// Differs from the plain table mainly in its updates and deletes, which go through the LRU, and in
// the separate lookup that does not mark elements as used.
const struct bpf_map_ops htab_lru_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_release_uref = htab_map_free_timers,
	.map_lookup_elem_sys_only = htab_lru_map_lookup_elem_sys,
	.map_lookup_batch = htab_lru_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_lru_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_lru_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_lru_map_lookup_elem,
	.map_update_elem = htab_lru_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_gen_lookup = htab_lru_map_gen_lookup,
	.map_seq_show_elem = htab_map_seq_show_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// Deleting is shared with the plain hash, as free_htab_elem() handles per-CPU values itself. There
// is no inline lookup, so lookups go through the function.
const struct bpf_map_ops htab_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_percpu_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_percpu_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_percpu_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_percpu_map_lookup_elem,
	.map_update_elem = htab_percpu_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_lookup_percpu_elem = htab_percpu_map_lookup_percpu_elem,
	.map_seq_show_elem = htab_percpu_map_seq_show_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// Takes its delete from the LRU map and its display from the per-CPU map; lookups and updates need
// forms that do both.
const struct bpf_map_ops htab_lru_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_lru_percpu_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_lru_percpu_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_lru_percpu_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_lru_percpu_map_lookup_elem,
	.map_update_elem = htab_lru_percpu_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_lookup_percpu_elem = htab_lru_percpu_map_lookup_percpu_elem,
	.map_seq_show_elem = htab_percpu_map_seq_show_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// Has no map_update_elem: values are set through fd_htab_update(), which has a descriptor to
// translate. The map_fd_put_ptr entry is what makes the shared update and free code drop inner map
// references.
const struct bpf_map_ops htab_of_maps_map_ops = {
	.map_alloc_check = htab_of_map_alloc_check,
	.map_alloc = htab_of_map_alloc,
	.map_free = htab_of_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_map_lookup_batch,
	.map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_of_map_lookup_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_fd_get_ptr = bpf_map_fd_get_ptr,
	.map_fd_put_ptr = bpf_map_fd_put_ptr,
	.map_gen_lookup = htab_of_map_gen_lookup,
	.map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
	.map_check_btf = htab_of_map_check_btf,
	.map_mem_usage = htab_map_mem_usage,
};
