// Array maps: plain, per-CPU and memory-mappable arrays indexed by a u32
// key, and the descriptor arrays (programs, perf events, cgroups, inner
// maps) whose slots hold objects user space names by descriptor. Also
// the value copies every map type uses to step around special fields.
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/filter.h>
#include <zelvo/capability.h>
#include <zelvo/cgroup.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/vmalloc.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/atomic.h>
#include <zelvo/compiler.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/btf.h>
#include <zelvo/seq_file.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

// ---- Value copies ----

// Copies size bytes of a value from src to dst, leaving the bytes of every
// special field of the map's record untouched in dst.
static void copy_value_around_fields(const struct bpf_map *map, void *dst, const void *src, u32 size)
{
	const struct btf_record *rec = map->record;
	u32 pos = 0;

	if (!IS_ERR_OR_NULL(rec)) {
		// The fields have to be sorted by offset, or f->offset - pos would wrap. With a 24-byte
		// value and a 4-byte field at offset 8, bytes 0 to 7 and 12 to 23 are copied.
		for (u32 i = 0; i < rec->cnt; i++) {
			const struct btf_field *f = &rec->fields[i];
			memcpy((char *)dst + pos, (const char *)src + pos, f->offset - pos);
			pos = f->offset + f->size;
		}
	}
	memcpy((char *)dst + pos, (const char *)src + pos, size - pos);
}

void copy_map_value(const struct bpf_map *map, void *dst, const void *src)
{
	copy_value_around_fields(map, dst, src, map->value_size);
}

// Per-CPU copies are whole 8-byte words.
void copy_map_value_long(const struct bpf_map *map, void *dst, const void *src)
{
	u32 size = map->value_size;

	// Both buffers need room for the padded size: a 12-byte value copies 16 bytes.
	copy_value_around_fields(map, dst, src, round_up(size, 8U));
}

// Puts the special fields of a value in their empty state and leaves the other bytes alone. The
// copies skip these fields, so a fresh buffer needs this call as well.
void check_and_init_map_value(const struct bpf_map *map, void *dst)
{
	const struct btf_record *rec = map->record;

	if (IS_ERR_OR_NULL(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		void *field = (char *)dst + f->offset;

		switch (f->type) {
		case BPF_SPIN_LOCK:
		case BPF_TIMER:
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_LIST_NODE:
		case BPF_RB_ROOT:
			memset(field, 0, f->size);
			break;
		case BPF_LIST_HEAD:
			// An empty list head points to itself, so zeroing would not do.
			INIT_LIST_HEAD((struct list_head *)field);
			break;
		case BPF_RB_NODE:
			// Marks the node as being in no tree, which zeroed memory would not say.
			RB_CLEAR_NODE((struct rb_node *)field);
			break;
		case BPF_REFCOUNT:
			*(u32 *)field = 1;
			break;
		default:
			WARN_ON_ONCE(1);
			break;
		}
	}
}

// A value's own lock is a word programs take with interrupts off on this
// uniprocessor: copying with interrupts off is copying under it.
static void copy_map_value_under_lock(const struct bpf_map *map, void *dst, const void *src)
{
	unsigned long flags;

	local_irq_save(flags);
	copy_map_value(map, dst, src);
	local_irq_restore(flags);
}

// ---- Shapes of the record ----

#define ARRAY_CREATE_FLAG_MASK \
	(BPF_F_NUMA_NODE | BPF_F_MMAPABLE | BPF_F_ACCESS_MASK | BPF_F_PRESERVE_ELEMS | BPF_F_INNER_MAP)

static inline struct bpf_array *to_array(const struct bpf_map *map)
{
	return container_of((struct bpf_map *)map, struct bpf_array, map);
}

// Values and pointers share the area that starts at ptrs; the map type decides which of the two it
// holds.
static inline char *array_values(const struct bpf_array *array) { return (char *)array->ptrs; }

static inline void *array_pptr(const struct bpf_array *array, u32 index) { return array->ptrs[index]; }

// A mappable array's record sits at the end of the allocation's first page.
static void *array_map_vmalloc_addr(struct bpf_array *array)
{
	return (void *)round_down((unsigned long)array, PAGE_SIZE);
}

static u64 page_round(u64 size) { return round_up(size, (u64)PAGE_SIZE); }

static bool map_flags_access_ok(u32 access_flags)
{
	// Read-only and write-only together would leave programs no access at all.
	return (access_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) != (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG);
}

static void bpf_array_free_percpu(struct bpf_array *array)
{
	for (u32 i = 0; i < array->map.max_entries; i++) {
		free_percpu(array->ptrs[i]);
		// A map can have a great many entries, so the loop gives other tasks a turn.
		cond_resched();
	}
}

static int bpf_array_alloc_percpu(struct bpf_array *array)
{
	for (u32 i = 0; i < array->map.max_entries; i++) {
		void *ptr = bpf_map_alloc_percpu(&array->map, array->elem_size, 8, GFP_USER | __GFP_NOWARN);
		if (!ptr) {
			// This goes over every slot, also those not filled yet, so they have to be null, which
			// free_percpu ignores.
			bpf_array_free_percpu(array);
			return -ENOMEM;
		}
		array->ptrs[i] = ptr;
		cond_resched();
	}
	return 0;
}

// ---- Creation and release ----

int array_map_alloc_check(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	u32 map_flags = attr->map_flags;
	u32 value_size = attr->value_size;

	// The key size is fixed at 4 because the element functions read the key as a u32.
	if (attr->max_entries == 0 || attr->key_size != 4 || value_size == 0 || (map_flags & ~ARRAY_CREATE_FLAG_MASK) ||
	    !map_flags_access_ok(map_flags))
		return -EINVAL;
	if (percpu && (map_flags & BPF_F_NUMA_NODE))
		return -EINVAL;
	if (attr->map_type != BPF_MAP_TYPE_ARRAY && (map_flags & (BPF_F_MMAPABLE | BPF_F_INNER_MAP)))
		return -EINVAL;
	if (attr->map_type != BPF_MAP_TYPE_PERF_EVENT_ARRAY && (map_flags & BPF_F_PRESERVE_ELEMS))
		return -EINVAL;
	// Keeps the later rounding to 8 bytes within 32 bits: 0x7fffffff becomes 0x80000000, while
	// 0xffffffff would wrap to 0.
	if (value_size > 0x7fffffffU)
		return -E2BIG;
	// One CPU's copy of a value has to fit in a single per-CPU allocation.
	if (percpu && round_up(value_size, 8U) > PCPU_MIN_UNIT_SIZE)
		return -E2BIG;
	return 0;
}

// Puts the header and the element area in one block, for the descriptor arrays as well: their
// 4-byte values round up to 8-byte elements, which leaves room for a pointer.
static struct bpf_map *array_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	bool mmapable = attr->map_flags & BPF_F_MMAPABLE;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)(u32)attr->numa_node : -1;
	u32 elem_size, index_mask, max_entries;
	// For callers with either capability the element count is not rounded up, and gen_index leaves
	// out the mask.
	bool bypass_spec_v1 = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
	struct bpf_array *array;
	u64 array_size, mask64;

	elem_size = round_up((u32)attr->value_size, 8U);
	max_entries = attr->max_entries;

	// In 64 bits: above 2^31 entries the mask is all ones, not a shifted-out 0.
	mask64 = 1ULL << fls64((u64)max_entries - 1);
	// Five entries give fls64(4) = 3 and so a mask of 7; a single entry gives a mask of 0.
	mask64 -= 1;
	index_mask = (u32)mask64;
	if (!bypass_spec_v1) {
		// A masked index must stay inside the allocation even when a
		// mispredicted bounds check lets it through.
		max_entries = index_mask + 1;
		// Above 2^31 entries index_mask + 1 wraps to 0, which this test catches.
		if (max_entries < attr->max_entries)
			return (struct bpf_map *)ERR_PTR(-E2BIG);
	}

	array_size = sizeof(*array);
	if (percpu) {
		// The block holds only one pointer per entry; the values are allocated apart by
		// bpf_array_alloc_percpu.
		array_size += (u64)max_entries * sizeof(void *);
	} else if (mmapable) {
		// The header gets page space of its own, so that a user mapping can begin at the elements
		// without including it.
		array_size = page_round(array_size);
		array_size += page_round((u64)max_entries * elem_size);
	} else {
		array_size += (u64)max_entries * elem_size;
	}

	if (mmapable) {
		void *data = bpf_map_area_mmapable_alloc(array_size, numa_node);
		if (!data)
			return (struct bpf_map *)ERR_PTR(-ENOMEM);
		// The element area begins exactly at the second page.
		array = (struct bpf_array *)((char *)data + page_round(sizeof(*array)) -
					    __builtin_offsetof(struct bpf_array, ptrs));
	} else {
		array = (struct bpf_array *)bpf_map_area_alloc(array_size, numa_node);
	}
	if (!array)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	array->index_mask = index_mask;
	array->map.spec_bypass = bypass_spec_v1;

	// Fills in max_entries from the request, so bounds checks use the count that was asked for and
	// not the rounded one. bpf_array_alloc_percpu reads this and elem_size, so both are set before
	// it runs.
	bpf_map_init_from_attr(&array->map, attr);
	array->elem_size = elem_size;

	if (percpu && bpf_array_alloc_percpu(array)) {
		bpf_map_area_free(array);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	return &array->map;
}

static void array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);

	// What the special fields hold is let go while the values still exist; the storage follows
	// after.
	if (!IS_ERR_OR_NULL(map->record)) {
		if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
			for (u32 i = 0; i < map->max_entries; i++) {
				void *pptr = array_pptr(array, i);
				int cpu;

				for_each_possible_cpu(cpu) {
					bpf_obj_free_fields(map->record, per_cpu_ptr(pptr, cpu));
					cond_resched();
				}
			}
		} else {
			for (u32 i = 0; i < map->max_entries; i++) {
				bpf_obj_free_fields(map->record, array_values(array) + (u64)array->elem_size * i);
				cond_resched();
			}
		}
	}
	if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		bpf_array_free_percpu(array);
	// A mappable array's pointer lies inside its block, so the start of the block has to be worked
	// out again before freeing.
	if (map->map_flags & BPF_F_MMAPABLE)
		bpf_map_area_free(array_map_vmalloc_addr(array));
	else
		bpf_map_area_free(array);
}

// Without user references no program can be loaded to cancel a timer:
// armed ones would run on until the array is freed.
static void array_map_free_timers(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);

	if (IS_ERR_OR_NULL(map->record) || !btf_record_has_field(map->record, BPF_TIMER))
		return;
	for (u32 i = 0; i < map->max_entries; i++)
		bpf_timer_slot_free(array_values(array) + (u64)array->elem_size * i + map->record->timer_off);
}

static u64 array_map_mem_usage(const struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);
	bool percpu = map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	u32 elem_size = array->elem_size;
	u64 entries = map->max_entries;
	u64 usage = sizeof(*array);

	if (percpu) {
		usage += entries * sizeof(void *);
		// Besides its pointer, each entry has one copy of the value per CPU.
		usage += entries * elem_size * nr_cpu_ids;
	} else if (map->map_flags & BPF_F_MMAPABLE) {
		// Follows the page layout of the allocation: with 4096-byte pages, 100 entries of 64 bytes
		// are 6400 bytes and count as 8192, on top of the header's page.
		usage = page_round(usage);
		usage += page_round(entries * elem_size);
	} else {
		usage += entries * elem_size;
	}
	return usage;
}

// ---- Element access of plain and per-CPU arrays ----

static void *array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	// The mask changes nothing for an index that passed the check; it is there for a mispredicted
	// check, where it keeps the access inside the allocation.
	return array_values(array) + (u64)array->elem_size * (index & array->index_mask);
}

static void *percpu_array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	// Gives the copy of the CPU this runs on; percpu_array_map_lookup_percpu_elem reaches the
	// others.
	return this_cpu_ptr(array_pptr(array, index & array->index_mask));
}

static void *percpu_array_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	// per_cpu_ptr does not check its CPU number, so a number out of range is turned away here.
	if (cpu >= nr_cpu_ids)
		return nullptr;
	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	return per_cpu_ptr(array_pptr(array, index & array->index_mask), cpu);
}

// Writes the copies of all possible CPUs one after the other, so value needs elem_size bytes for
// each: 12-byte values on 4 possible CPUs take 64 bytes.
int percpu_array_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	u32 size, off = 0;
	void *pptr;
	int cpu;

	if (unlikely(index >= map->max_entries))
		return -ENOENT;
	size = array->elem_size;
	rcu_read_lock();
	pptr = array_pptr(array, index & array->index_mask);
	for_each_possible_cpu(cpu) {
		copy_map_value_long(map, (char *)value + off, per_cpu_ptr(pptr, cpu));
		// The copy stepped around the special fields; without this call the buffer would keep
		// whatever bytes it had there.
		check_and_init_map_value(map, (char *)value + off);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

// Sets every possible CPU's copy from consecutive elem_size pieces of value, while
// array_map_update_elem changes only the current CPU's copy.
int percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	u32 size, off = 0;
	void *pptr;
	int cpu;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= map->max_entries))
		return -E2BIG;
	// Elements exist from creation on, so a request that may only add one cannot succeed.
	if (unlikely(map_flags == BPF_NOEXIST))
		return -EEXIST;
	size = array->elem_size;
	rcu_read_lock();
	pptr = array_pptr(array, index & array->index_mask);
	for_each_possible_cpu(cpu) {
		void *ptr = per_cpu_ptr(pptr, cpu);
		copy_map_value_long(map, ptr, (char *)value + off);
		// The copy left the special fields as they were; what they held is released now, so
		// nothing of the old value stays attached to the new one.
		bpf_obj_free_fields(map->record, ptr);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

static long array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	char *val;

	// The lock flag may come with any of the modes, so it is masked off before the comparison with
	// the highest one, BPF_EXIST.
	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	// Every element exists: none can be added past the end.
	if (unlikely(index >= array->map.max_entries))
		return -E2BIG;
	if (unlikely((map_flags & ~BPF_F_LOCK) == BPF_NOEXIST))
		return -EEXIST;
	// A copy under the value's lock makes sense only if its record has a lock field.
	if (unlikely((map_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
		return -EINVAL;

	if (array->map.map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
		val = (char *)this_cpu_ptr(array_pptr(array, index & array->index_mask));
		copy_map_value(map, val, value);
	} else {
		val = array_values(array) + (u64)array->elem_size * (index & array->index_mask);
		if (map_flags & BPF_F_LOCK)
			copy_map_value_under_lock(map, val, value);
		else
			copy_map_value(map, val, value);
	}
	bpf_obj_free_fields(array->map.record, val);
	return 0;
}

// An array's elements can be overwritten but not removed.
static long array_map_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

// Walks the indexes in order, and a null or out-of-range key starts over at 0. With 3 entries the
// keys after null are 0, 1 and 2, then -ENOENT.
int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	u32 index = key ? *(u32 *)key : U32_MAX;
	u32 *next = (u32 *)next_key;

	if (index >= map->max_entries) {
		*next = 0;
		return 0;
	}
	if (index == map->max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

static bool array_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1)
{
	// Without BPF_F_INNER_MAP the entry counts must match too, since array_map_gen_lookup builds
	// the template's bound into the program.
	if (!bpf_map_meta_equal(meta0, meta1))
		return false;
	// Inner-map templates made with 0x1000 accept arrays of any size.
	return (meta0->map_flags & BPF_F_INNER_MAP) ? true : meta0->max_entries == meta1->max_entries;
}

// Returns the number of elements visited, including the one whose callback ended the walk with a
// nonzero result: stopping at index 2 gives 3.
static long bpf_for_each_array_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags)
{
	struct bpf_array *array = to_array(map);
	bpf_callback_t callback = (bpf_callback_t)callback_fn;
	bool percpu = map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	u32 num_elems = 0;

	if (flags != 0)
		return -EINVAL;
	for (u32 i = 0; i < map->max_entries; i++) {
		void *val = percpu ? this_cpu_ptr(array_pptr(array, i)) : array_values(array) + (u64)array->elem_size * i;
		// The callback gets the address of a copy, so writing through it cannot upset the loop.
		u32 key = i;

		num_elems++;
		u64 ret = callback((u64)(unsigned long)map, (u64)(unsigned long)&key, (u64)(unsigned long)val,
				   (u64)(unsigned long)callback_ctx, 0);
		if (ret)
			break;
	}
	return num_elems;
}

// A compiler's global data is a one-element array of a data section with
// no key type; any other array is keyed by a plain 32-bit integer.
static int array_map_check_btf(const struct bpf_map *map, const struct btf *, const struct btf_type *key_type,
			       const struct btf_type *value_type)
{
	if (btf_type_is_void(key_type)) {
		if (map->map_type != BPF_MAP_TYPE_ARRAY || map->max_entries != 1)
			return -EINVAL;
		return btf_type_is_datasec(value_type) ? 0 : -EINVAL;
	}
	if (!btf_type_is_int(key_type) || btf_int_bits(key_type) != 32 || btf_int_offset(key_type))
		return -EINVAL;
	return 0;
}

// ---- Verifier support: global data and inline lookups ----

static int array_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	struct bpf_array *array = to_array(map);

	// The caller gives an offset but no index, so only a one-element array can answer.
	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)array_values(array);
	return 0;
}

// The reverse of array_map_direct_value_addr: finds the offset that belongs to an address. With
// the values at 0x1000 and elem_size 16, 0x100c gives 12 and 0x1010 gives -ENOENT.
static int array_map_direct_value_meta(const struct bpf_map *map, u64 imm, u32 *off)
{
	struct bpf_array *array = to_array(map);
	u64 base = (unsigned long)array_values(array);
	u64 range = array->elem_size;

	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (imm < base || imm >= base + range)
		return -ENOENT;
	*off = (u32)(imm - base);
	return 0;
}

static constexpr struct bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | (src & 0xf)), off, imm};
	return i;
}

// Emits the bounds check and index scaling both inline lookups share: r0
// ends as the slot's address, or the jump goes to the final r0 = 0.
static struct bpf_insn *gen_index(const struct bpf_map *map, struct bpf_insn *insn_buf, u32 scale_shift, bool shift,
				  u32 multiplier, s16 jump_plain)
{
	// As in a call of the lookup helper, r1 comes in with the map and r2 with the address of the
	// key. The code overwrites r0 and r1.
	struct bpf_array *array = to_array(map);
	struct bpf_insn *i = insn_buf;
	const u8 r0 = BPF_REG_0, r1 = BPF_REG_1, r2 = BPF_REG_2;

	*i++ = insn(BPF_ALU64 | BPF_ADD | BPF_K, r1, 0, 0, (s32)__builtin_offsetof(struct bpf_array, ptrs));
	*i++ = insn(BPF_LDX | BPF_MEM | BPF_W, r0, r2, 0, 0);
	// jump_plain is the number of instructions between the bounds check and the final r0 = 0, and
	// the mask adds one more. For a plain array the check is instruction 2: with the mask it jumps
	// 4 ahead to instruction 7, without it 3 ahead to 6.
	if (!map->spec_bypass) {
		*i++ = insn(BPF_JMP | BPF_JGE | BPF_K, r0, 0, (s16)(jump_plain + 1), (s32)map->max_entries);
		*i++ = insn(BPF_ALU | BPF_AND | BPF_K, r0, 0, 0, (s32)array->index_mask);
	} else {
		*i++ = insn(BPF_JMP | BPF_JGE | BPF_K, r0, 0, jump_plain, (s32)map->max_entries);
	}
	// A power-of-two element size is scaled by a shift, so 16 bytes shift by 4; a size such as 24
	// needs the multiplication.
	if (shift)
		*i++ = insn(BPF_ALU64 | BPF_LSH | BPF_K, r0, 0, 0, (s32)scale_shift);
	else
		*i++ = insn(BPF_ALU64 | BPF_MUL | BPF_K, r0, 0, 0, (s32)multiplier);
	*i++ = insn(BPF_ALU64 | BPF_ADD | BPF_X, r0, r1, 0, 0);
	return i;
}

// The jump steps over r0 = 0, so a found address survives, while a failed bounds check lands
// directly on r0 = 0 and yields null.
static struct bpf_insn *gen_tail(struct bpf_insn *i)
{
	*i++ = insn(BPF_JMP | BPF_JA, 0, 0, 1, 0);
	*i++ = insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0);
	return i;
}

static int array_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	u32 elem_size = array->elem_size;

	// An inner-map template of any size cannot have its bound built in.
	if (map->map_flags & BPF_F_INNER_MAP)
		return -EOPNOTSUPP;
	// The 3 counts the scaling, the addition and the jump from gen_tail. Adding or dropping an
	// instruction in between means changing it.
	struct bpf_insn *i = gen_index(map, insn_buf, is_power_of_2(elem_size) ? (u32)ilog2(elem_size) : 0,
				       is_power_of_2(elem_size), elem_size, 3);
	i = gen_tail(i);
	return (int)(i - insn_buf);
}

static int array_of_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	// The 5 counts the shift, the addition, the load of the slot, its null test and the jump from
	// gen_tail. The load is needed because programs want the inner map, not the slot's address.
	struct bpf_insn *i = gen_index(map, insn_buf, (u32)ilog2(sizeof(void *)), true, 0, 5);

	*i++ = insn(BPF_LDX | BPF_MEM | (sizeof(void *) == 8 ? BPF_DW : BPF_W), BPF_REG_0, BPF_REG_0, 0, 0);
	*i++ = insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 1, 0);
	i = gen_tail(i);
	return (int)(i - insn_buf);
}

// ---- Memory mapping ----

static int array_map_mmap(struct bpf_map *map, struct vm_area_struct *vma)
{
	struct bpf_array *array = to_array(map);
	// The pages in front of the elements, added to the caller's offset below, so that offset 0
	// maps the first element and the header stays out of reach.
	unsigned long pgoff = page_round(sizeof(*array)) >> PAGE_SHIFT;

	if (!(map->map_flags & BPF_F_MMAPABLE))
		return -EINVAL;
	// With 4096-byte pages, 100 elements of 64 bytes take 8192 bytes after rounding: one page at
	// page offset 1 fits, two pages there do not.
	if ((u64)vma->page_offset * PAGE_SIZE + (vma->end - vma->start) >
	    page_round((u64)array->map.max_entries * array->elem_size))
		return -EINVAL;
	return remap_vmalloc_range(vma, array_map_vmalloc_addr(array), vma->page_offset + pgoff);
}

// ---- Descriptor arrays ----

// Program arrays: the programs tracking the array for tail-call patching,
// and the work that empties the array once user space lets go of it.
struct prog_array_aux {
	// Holds one prog_poke_elem per tracked program; poke_mutex guards changes to it.
	struct list_head poke_progs;
	// Leads the work item, which gets only its own address, back to the map.
	struct bpf_map *map;
	// Also held across a slot's change and the map_poke_run that follows, so patches are made in
	// the same order as the changes.
	struct mutex poke_mutex;
	struct work_struct work;
};

static inline void **fd_array_slot(struct bpf_array *array, u32 index) { return &array->ptrs[index]; }

static int fd_array_map_alloc_check(union bpf_attr *attr)
{
	// User space deals in 32-bit descriptors and ids here, although the slot itself holds a
	// pointer.
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	// Programs never read or write descriptor slots themselves.
	if (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	return array_map_alloc_check(attr);
}

static void fd_array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);

	// Emptied by the type before: a held object here would leak or dangle.
	for (u32 i = 0; i < map->max_entries; i++)
		BUG_ON(*fd_array_slot(array, i) != nullptr);
	bpf_map_area_free(array);
}

// The error pointer sets an unsupported lookup apart from null, which would mean an empty slot.
static void *fd_array_map_lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EOPNOTSUPP); }

int fd_array_sys_lookup(struct bpf_map *map, void *key, u32 *value)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	void *ptr;
	int ret = 0;

	// The perf-event and cgroup tables lack this hook, so reading them from user space ends here.
	if (!map->ops->map_fd_sys_lookup_elem)
		return -ENOTSUPP;
	// An update may swap the slot at any time, so the object is used only inside this read-side
	// section and just its number is passed on.
	rcu_read_lock();
	ptr = index < map->max_entries ? READ_ONCE(*fd_array_slot(array, index & array->index_mask)) : nullptr;
	if (ptr)
		*value = map->ops->map_fd_sys_lookup_elem(ptr);
	else
		ret = -ENOENT;
	rcu_read_unlock();
	return ret;
}

// Replaces a slot's object by the one a descriptor names. The new reference is taken first, then
// the pointers are swapped, and the old reference is dropped last.
int fd_array_update(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	void *new_ptr, *old_ptr;
	u32 index = *(u32 *)key, ufd;

	if (map_flags != BPF_ANY)
		return -EINVAL;
	if (index >= array->map.max_entries)
		return -E2BIG;
	ufd = *(u32 *)value;
	// The reference obtained here passes to the slot. If it fails, the slot still has its old
	// object.
	new_ptr = map->ops->map_fd_get_ptr(map, map_file, (int)ufd);
	if (IS_ERR(new_ptr))
		return (int)PTR_ERR(new_ptr);

	// Only the program array's table has this hook, and only program arrays are given an aux,
	// which the locked branch needs.
	if (map->ops->map_poke_run) {
		mutex_lock(&array->aux->poke_mutex);
		old_ptr = xchg(fd_array_slot(array, index), new_ptr);
		map->ops->map_poke_run(map, index, (struct bpf_prog *)old_ptr, (struct bpf_prog *)new_ptr);
		mutex_unlock(&array->aux->poke_mutex);
	} else {
		old_ptr = xchg(fd_array_slot(array, index), new_ptr);
	}
	// The exchange gives each old pointer to a single caller, so its reference is dropped once
	// even when updates and deletes race.
	if (old_ptr)
		map->ops->map_fd_put_ptr(map, old_ptr, true);
	return 0;
}

// Empties one slot and drops its reference, with -ENOENT if there was none. need_defer is handed
// on to map_fd_put_ptr: single deletes pass true, clearing a whole map passes false.
static long __fd_array_map_delete_elem(struct bpf_map *map, void *key, bool need_defer)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	void *old_ptr;

	if (index >= array->map.max_entries)
		return -E2BIG;
	if (map->ops->map_poke_run) {
		mutex_lock(&array->aux->poke_mutex);
		old_ptr = xchg(fd_array_slot(array, index), nullptr);
		map->ops->map_poke_run(map, index, (struct bpf_prog *)old_ptr, nullptr);
		mutex_unlock(&array->aux->poke_mutex);
	} else {
		old_ptr = xchg(fd_array_slot(array, index), nullptr);
	}
	if (!old_ptr)
		return -ENOENT;
	map->ops->map_fd_put_ptr(map, old_ptr, need_defer);
	return 0;
}

static long fd_array_map_delete_elem(struct bpf_map *map, void *key)
{
	return __fd_array_map_delete_elem(map, key, true);
}

static void bpf_fd_array_map_clear(struct bpf_map *map, bool need_defer)
{
	// An empty slot answers -ENOENT, which does not matter here.
	for (u32 i = 0; i < map->max_entries; i++)
		__fd_array_map_delete_elem(map, &i, need_defer);
}

static int map_check_no_btf(const struct bpf_map *, const struct btf *, const struct btf_type *,
			    const struct btf_type *)
{
	// The slots hold pointers to kernel objects, so a type description for keys and values is
	// refused.
	return -ENOTSUPP;
}

// ---- Program arrays ----

struct prog_poke_elem {
	struct list_head list;
	struct bpf_prog_aux *aux;
};

static void *prog_fd_array_get_ptr(struct bpf_map *map, struct file *, int fd)
{
	// Any program type: the array's owner rule decides which may join.
	struct bpf_prog *prog = bpf_prog_get((u32)fd);

	if (IS_ERR(prog))
		return prog;
	// bpf_prog_get took a reference, which has to be given back when the program does not fit the
	// array.
	if (!bpf_prog_map_compatible(map, prog)) {
		bpf_prog_put(prog);
		return ERR_PTR(-EINVAL);
	}
	return prog;
}

static void prog_fd_array_put_ptr(struct bpf_map *, void *ptr, bool)
{
	// The program's own release already waits for running callers.
	bpf_prog_put((struct bpf_prog *)ptr);
}

static u32 prog_fd_array_sys_lookup_elem(void *ptr) { return ((struct bpf_prog *)ptr)->aux->id; }

// The bpffs view of a filled slot: "index: " and the program's id by the value type.
static void prog_array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (index >= map->max_entries)
		return;
	// The program may leave the slot at any moment, so reading the slot and printing the id share
	// one RCU section.
	rcu_read_lock();
	void *ptr = READ_ONCE(*fd_array_slot(array, index));
	if (ptr) {
		u32 prog_id = prog_fd_array_sys_lookup_elem(ptr);

		seq_printf(m, "%u: ", index);
		btf_type_seq_show(map->btf, map->btf_value_type_id, &prog_id, m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

static int prog_array_map_poke_track(struct bpf_map *map, struct bpf_prog_aux *prog_aux)
{
	struct prog_array_aux *aux = to_array(map)->aux;
	struct prog_poke_elem *elem;
	int ret = 0;

	mutex_lock(&aux->poke_mutex);
	list_for_each_entry(elem, &aux->poke_progs, list) {
		// Already tracked, which counts as success. Having one entry per program lets untrack stop
		// at the first match.
		if (elem->aux == prog_aux)
			goto out;
	}
	elem = (struct prog_poke_elem *)kmalloc(sizeof(*elem), GFP_KERNEL);
	if (!elem) {
		ret = -ENOMEM;
		goto out;
	}
	INIT_LIST_HEAD(&elem->list);
	// A program's aux outlives its entry: untrack runs before it is freed.
	elem->aux = prog_aux;
	list_add_tail(&elem->list, &aux->poke_progs);
out:
	mutex_unlock(&aux->poke_mutex);
	return ret;
}

static void prog_array_map_poke_untrack(struct bpf_map *map, struct bpf_prog_aux *prog_aux)
{
	struct prog_array_aux *aux = to_array(map)->aux;
	struct prog_poke_elem *elem, *tmp;

	mutex_lock(&aux->poke_mutex);
	// The safe form of the loop keeps the next entry in tmp, since the current one may be freed.
	list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
		if (elem->aux == prog_aux) {
			list_del_init(&elem->list);
			kfree(elem);
			break;
		}
	}
	mutex_unlock(&aux->poke_mutex);
}

// Compiled tail calls are never patched in place on this platform.
void bpf_arch_poke_desc_update(struct bpf_jit_poke_descriptor *, struct bpf_prog *, struct bpf_prog *)
{
	WARN_ON_ONCE(1);
}

static void prog_array_map_poke_run(struct bpf_map *map, u32 key, struct bpf_prog *old, struct bpf_prog *updated)
{
	struct prog_array_aux *aux = to_array(map)->aux;
	struct prog_poke_elem *elem;

	// The walk relies on poke_mutex, which fd_array_update and the delete path take before they
	// change the slot.
	WARN_ON_ONCE(!mutex_is_locked(&aux->poke_mutex));
	list_for_each_entry(elem, &aux->poke_progs, list) {
		struct bpf_jit_poke_descriptor *tab = (struct bpf_jit_poke_descriptor *)elem->aux->poke_tab;

		for (u32 i = 0; i < elem->aux->size_poke_tab; i++) {
			struct bpf_jit_poke_descriptor *poke = &tab[i];

			// Descriptors the JIT has not finished, or of other slots, stay.
			if (!READ_ONCE(poke->tailcall_target_stable))
				continue;
			if (poke->reason != BPF_POKE_REASON_TAIL_CALL)
				continue;
			if (poke->tail_call.map != map || poke->tail_call.key != key)
				continue;
			bpf_arch_poke_desc_update(poke, updated, old);
		}
	}
}

static void prog_array_map_clear_deferred(struct work_struct *work)
{
	struct bpf_map *map = container_of(work, struct prog_array_aux, work)->map;

	// Goes through the normal delete path, so each removed program also passes through
	// prog_array_map_poke_run.
	bpf_fd_array_map_clear(map, false);
	// Returns the reference taken by prog_array_map_clear. It comes last because it may be the one
	// that keeps the map and this work item alive.
	bpf_map_put(map);
}

// Programs in the array may hold the array itself: without user
// references the cycle is broken by emptying it.
static void prog_array_map_clear(struct bpf_map *map)
{
	struct prog_array_aux *aux = to_array(map)->aux;

	// The reference keeps the map in existence until the work has run. The clearing itself takes
	// poke_mutex and may sleep, so it is left to the work item.
	bpf_map_inc(map);
	schedule_work(&aux->work);
}

static struct bpf_map *prog_array_map_alloc(union bpf_attr *attr)
{
	struct prog_array_aux *aux;
	struct bpf_map *map;

	// Made before the map, so that a failed map allocation leaves only this to free.
	aux = (struct prog_array_aux *)kzalloc(sizeof(*aux), GFP_KERNEL_ACCOUNT);
	if (!aux)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	INIT_WORK(&aux->work, prog_array_map_clear_deferred);
	INIT_LIST_HEAD(&aux->poke_progs);
	mutex_init(&aux->poke_mutex);

	map = array_map_alloc(attr);
	if (IS_ERR(map)) {
		kfree(aux);
		return map;
	}
	// The two point at each other: slot changes go from the array to aux, the work item goes from
	// aux to the map.
	to_array(map)->aux = aux;
	aux->map = map;
	return map;
}

// Frees the tracking entries that are left, without the mutex, so nobody may be using the map any
// more. The slots must already be empty, since fd_array_map_free stops on one that is filled.
static void prog_array_map_free(struct bpf_map *map)
{
	struct prog_array_aux *aux = to_array(map)->aux;
	struct prog_poke_elem *elem, *tmp;

	list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
		list_del_init(&elem->list);
		kfree(elem);
	}
	// aux has to go before the array, which holds the only pointer to it used here.
	kfree(aux);
	fd_array_map_free(map);
}

// ---- Perf-event arrays ----

// What a perf-event slot would hold; no store can make one here.
struct bpf_event_entry {
	void *event;
	struct file *perf_file;
	// Records which open map file an entry belongs to, so that perf_event_fd_array_release can
	// pick out that file's entries.
	struct file *map_file;
	struct callback_head rcu;
};

// Refuses every descriptor, so fd_array_update returns before it touches a slot.
static void *perf_event_fd_array_get_ptr(struct bpf_map *, struct file *, int) { return ERR_PTR(-EINVAL); }

static void __bpf_event_entry_free(struct callback_head *rcu)
{
	struct bpf_event_entry *ee = container_of(rcu, struct bpf_event_entry, rcu);

	fput(ee->perf_file);
	kfree(ee);
}

static void perf_event_fd_array_put_ptr(struct bpf_map *, void *ptr, bool)
{
	struct bpf_event_entry *ee = (struct bpf_event_entry *)ptr;

	// Readers under RCU may still have the entry, so the file reference and the memory are given
	// up only after a grace period.
	call_rcu(&ee->rcu, __bpf_event_entry_free);
}

static void perf_event_fd_array_release(struct bpf_map *map, struct file *map_file)
{
	struct bpf_array *array = to_array(map);

	// With this flag the entries outlive the file that stored them and stay until the map is
	// freed.
	if (map->map_flags & BPF_F_PRESERVE_ELEMS)
		return;
	// Entries are freed through call_rcu, so one found in a slot stays readable for the map_file
	// test even if it is removed meanwhile.
	rcu_read_lock();
	for (u32 i = 0; i < map->max_entries; i++) {
		struct bpf_event_entry *ee = (struct bpf_event_entry *)READ_ONCE(*fd_array_slot(array, i));

		if (ee && ee->map_file == map_file)
			__fd_array_map_delete_elem(map, &i, true);
	}
	rcu_read_unlock();
}

static void perf_event_fd_array_map_free(struct bpf_map *map)
{
	// The release hook left these entries in place, so they have to go now, before
	// fd_array_map_free checks that every slot is empty.
	if (map->map_flags & BPF_F_PRESERVE_ELEMS)
		bpf_fd_array_map_clear(map, false);
	fd_array_map_free(map);
}

// ---- Cgroup arrays ----

static void *cgroup_fd_array_get_ptr(struct bpf_map *, struct file *, int fd) { return cgroup_get_from_fd(fd); }

static void cgroup_fd_array_put_ptr(struct bpf_map *, void *ptr, bool)
{
	// The put itself leaves a state that is not reference-counted alone.
	cgroup_put((struct cgroup *)ptr);
}

static void cgroup_fd_array_free(struct bpf_map *map)
{
	// Drops the cgroup references first, because fd_array_map_free stops on a filled slot.
	bpf_fd_array_map_clear(map, false);
	fd_array_map_free(map);
}

// ---- Arrays of maps ----

static struct bpf_map *array_of_map_alloc(union bpf_attr *attr)
{
	struct bpf_map *map, *inner_map_meta;

	// The descriptor names a sample map, from which the template for the inner maps is built. It
	// comes first, so a bad descriptor fails before the array is allocated.
	inner_map_meta = bpf_map_meta_alloc((int)(u32)attr->inner_map_fd);
	if (IS_ERR(inner_map_meta))
		return inner_map_meta;
	map = array_map_alloc(attr);
	if (IS_ERR(map)) {
		// No map was made that could own the template, so it is released here.
		bpf_map_meta_free(inner_map_meta);
		return map;
	}
	map->inner_map_meta = inner_map_meta;
	return map;
}

static void array_of_map_free(struct bpf_map *map)
{
	// The template goes first; no program can still run, so no deferral.
	bpf_map_meta_free(map->inner_map_meta);
	bpf_fd_array_map_clear(map, false);
	fd_array_map_free(map);
}

static void *array_of_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely(index >= map->max_entries))
		return nullptr;
	// Returns the inner map itself and not the slot's address, so an empty slot gives null even
	// for a valid index.
	return READ_ONCE(*fd_array_slot(array, index & array->index_mask));
}

// ---- Operation records ----

// The bpffs view of one element: "index: " (with a key type), the value by its type.
static void array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	rcu_read_lock();
	void *value = array_map_lookup_elem(map, key);
	if (value) {
		// Global data has no key type, so its single element is printed without an index.
		if (map->btf_key_type_id)
			seq_printf(m, "%u: ", *(u32 *)key);
		btf_type_seq_show(map->btf, map->btf_value_type_id, value, m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

static void percpu_array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (index >= map->max_entries)
		return;
	// The section covers the printing too, as the values are read while they are shown.
	rcu_read_lock();
	seq_printf(m, "%u: {\n", index);
	bpf_map_percpu_value_seq_show(map, array_pptr(array, index & array->index_mask), m);
	rcu_read_unlock();
}

// The one table here with user mapping, direct value addresses and a hook that stops timers;
// array_map_alloc_check accordingly refuses BPF_F_MMAPABLE for other types.
const struct bpf_map_ops array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_release_uref = array_map_free_timers,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_gen_lookup = array_map_gen_lookup,
	.map_seq_show_elem = array_map_seq_show_elem,
	.map_check_btf = array_map_check_btf,
	.map_direct_value_addr = array_map_direct_value_addr,
	.map_direct_value_meta = array_map_direct_value_meta,
	.map_mmap = array_map_mmap,
	.map_meta_equal = array_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_array_elem,
	.map_mem_usage = array_map_mem_usage,
};

// Shares creation, update and iteration with the plain array, whose functions test the map type
// where the two differ. There is no map_gen_lookup, so lookups are not built inline.
const struct bpf_map_ops percpu_array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = percpu_array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_lookup_percpu_elem = percpu_array_map_lookup_percpu_elem,
	.map_seq_show_elem = percpu_array_map_seq_show_elem,
	.map_check_btf = array_map_check_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_array_elem,
	.map_mem_usage = array_map_mem_usage,
};

// The one table here with poke hooks. It has no map_update_elem, as slots are filled through
// fd_array_update, and its map_release_uref empties the array before map_free runs.
const struct bpf_map_ops prog_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = prog_array_map_alloc,
	.map_free = prog_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_release_uref = prog_array_map_clear,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = prog_fd_array_get_ptr,
	.map_fd_put_ptr = prog_fd_array_put_ptr,
	.map_fd_sys_lookup_elem = prog_fd_array_sys_lookup_elem,
	.map_seq_show_elem = prog_array_map_seq_show_elem,
	.map_poke_track = prog_array_map_poke_track,
	.map_poke_untrack = prog_array_map_poke_untrack,
	.map_poke_run = prog_array_map_poke_run,
	.map_mem_usage = array_map_mem_usage,
};

// The one table here with map_release, which ties entries to the map file they were stored
// through.
const struct bpf_map_ops perf_event_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_release = perf_event_fd_array_release,
	.map_free = perf_event_fd_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = perf_event_fd_array_get_ptr,
	.map_fd_put_ptr = perf_event_fd_array_put_ptr,
	.map_check_btf = map_check_no_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = array_map_mem_usage,
};

// Without map_fd_sys_lookup_elem, fd_array_sys_lookup answers -ENOTSUPP for these maps.
const struct bpf_map_ops cgroup_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = cgroup_fd_array_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = cgroup_fd_array_get_ptr,
	.map_fd_put_ptr = cgroup_fd_array_put_ptr,
	.map_check_btf = map_check_no_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = array_map_mem_usage,
};

// The one descriptor array whose slots programs can look up, by call or inline, and both ways give
// the inner map or null.
const struct bpf_map_ops array_of_maps_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_of_map_alloc,
	.map_free = array_of_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = array_of_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = bpf_map_fd_get_ptr,
	.map_fd_put_ptr = bpf_map_fd_put_ptr,
	.map_gen_lookup = array_of_map_gen_lookup,
	.map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
	.map_check_btf = map_check_no_btf,
	.map_mem_usage = array_map_mem_usage,
};
