// Boot-time memory blocks: the memory the firmware reported and the parts
// of it in use, as two sorted arrays of non-overlapping physical ranges.
// Early allocations take space from the gaps between them, top-down unless
// the platform asks for bottom-up.
#include <zelvo/memblock.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/ratelimit.h>
#include <zelvo/dump_stack.h>
#include <zelvo/bug.h>

#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/debugfs.h>

// Static storage lets ranges be recorded before any allocator works. memblock_double_array
// compares against these two arrays so that it never tries to free them.
static struct memblock_range memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static struct memblock_range memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// Both arrays start in the empty form: cnt is 1 and region 0 is all zero. memblock_remove_region
// restores the same form, so regions[0] and regions[cnt - 1] can be read without checking for an
// empty array.
struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = {
		.cnt = 1,
		.max = INIT_MEMBLOCK_REGIONS,
		.total = 0,
		.regions = memblock_memory_init_regions,
		.name = "memory",
	},
	.reserved = {
		.cnt = 1,
		.max = INIT_MEMBLOCK_REGIONS,
		.total = 0,
		.regions = memblock_reserved_init_regions,
		.name = "reserved",
	},
};

bool memblock_debug;
// While this is false, an array that needs more room makes the operation fail with -ENOMEM instead
// of growing. memblock_enable_resize sets it, and nothing here clears it.
static bool memblock_can_resize;
// Whether mirrored memory is present: nothing in this system marks memory
// mirrored, so the mirror handling of the allocators stays dormant.
static bool system_has_mirror;
// These two record where the current regions array came from: true means kfree must release it,
// false means it is either static or taken from boot memory. They must change together with the
// regions pointer.
static bool memblock_memory_in_slab;
static bool memblock_reserved_in_slab;

#define memblock_dbg(fmt, ...) \
	do { \
		if (memblock_debug) \
			pr_info(fmt, ##__VA_ARGS__); \
	} while (0)

// A range never wraps: its size is capped at the end of the address space.
static phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	// Stores the capped size and also returns it, so callers get the exclusive end as base plus
	// the result. A base 0x1000 below the limit with size 0x3000 is cut to 0x1000.
	return *size = min(*size, (phys_addr_t)MEMBLOCK_ALLOC_ANYWHERE - base);
}

static phys_addr_t region_end(const struct memblock_range *r) { return r->base + r->size; }

static void memblock_remove_region(struct memblock_ranges *type, unsigned long r)
{
	// The size has to be subtracted first, because the memmove overwrites region r.
	type->total -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	// An empty array keeps one zero region.
	if (type->cnt == 0) {
		type->cnt = 1;
		type->regions[0].base = 0;
		type->regions[0].size = 0;
		type->regions[0].flags = 0;
	}
}

// Merges neighbours that touch and carry the same flags, from the region
// before start_rgn up to end_rgn.
static void memblock_merge_regions(struct memblock_ranges *type, unsigned long start_rgn,
				   unsigned long end_rgn)
{
	// Starts one region early, since the first changed region may now touch the one before it.
	unsigned long i = 0;
	if (start_rgn)
		i = start_rgn - 1;
	// The loop reads region i + 1, so it must stop at the last index. cnt is at least 1, so the
	// subtraction cannot wrap.
	end_rgn = min(end_rgn, type->cnt - 1);
	while (i < end_rgn) {
		struct memblock_range *this_r = &type->regions[i];
		struct memblock_range *next = &type->regions[i + 1];

		// Regions [0x1000, 0x2000) and [0x2000, 0x3000) with equal flags become one of size
		// 0x2000. Touching regions with different flags stay apart; a real overlap means the array
		// is corrupt and stops the boot.
		if (region_end(this_r) != next->base || this_r->flags != next->flags) {
			if (region_end(this_r) > next->base)
				panic("memblock: %s regions overlap", type->name);
			i++;
			continue;
		}
		// i stays put after a merge, because the grown region may touch the following one too. The
		// total is unchanged, as the bytes only move from one entry to another.
		this_r->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

// Opens a slot at idx and leaves sorting to the caller: idx must be the place that keeps the array
// ordered. Passing idx equal to cnt appends, and the memmove then moves nothing.
static void memblock_insert_region(struct memblock_ranges *type, unsigned long idx, phys_addr_t base,
				   phys_addr_t size, u32 flags)
{
	// Callers make room beforehand. Going on with a full array would push its last entry past the
	// end of the storage.
	if (type->cnt >= type->max)
		panic("memblock: inserting into a full %s array", type->name);
	struct memblock_range *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	type->cnt++;
	type->total += size;
}

// Moves an array to storage twice as large, from the slab allocator once that is ready and
// otherwise from free boot memory. The new area is the range the caller is working on. Pointers
// into type->regions are stale after a successful call.
static int memblock_double_array(struct memblock_ranges *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	if (!memblock_can_resize)
		return -ENOMEM;

	phys_addr_t old_size = type->max * sizeof(struct memblock_range);
	phys_addr_t new_size = old_size << 1;
	phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
	phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
	bool *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
	struct memblock_range *new_array;
	phys_addr_t addr = 0;
	// Read once, because the same answer must decide how the array is obtained, whether it has to
	// be reserved and how it is released later.
	bool use_slab = slab_allocator_ready();

	if (use_slab) {
		new_array = (struct memblock_range *)kmalloc(new_size, GFP_KERNEL);
		addr = new_array ? __pa(new_array) : 0;
	} else {
		phys_addr_t limit = memblock.current_limit;
		// Only growth of the reserved array has to avoid the caller's range: that range may not be
		// recorded yet, so the search could otherwise hand it out as free.
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;
		// Looks above the caller's range first and, failing that, below it. Both searches skip the
		// range itself.
		addr = memblock_find_in_range(new_area_start + new_area_size, limit, new_alloc_size, PAGE_SIZE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range(0, min(new_area_start, limit), new_alloc_size, PAGE_SIZE);
		new_array = addr ? (struct memblock_range *)__va(addr) : nullptr;
	}
	// addr is the common failure sign: it is 0 when kmalloc failed as well as when no free range
	// was found.
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       (long)type->max, (long)type->max * 2);
		return -ENOMEM;
	}
	phys_addr_t last = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, (long)type->max * 2, &addr, &last);

	// old_size covers all max entries, so the copy fills the lower half of the new array and the
	// memset clears the upper half.
	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	// The new array must be live before the old one is freed and the new one reserved. Both steps
	// edit memblock.reserved, which may be the very array being doubled and needs the fresh room.
	struct memblock_range *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
		memblock_free_by_addr(old_array, old_alloc_size);

	// The new array, when it came from here, is now in use.
	if (!use_slab && memblock_reserve(addr, new_alloc_size) != 0)
		panic("memblock: cannot reserve the doubled %s array", type->name);
	*in_slab = use_slab;
	return 0;
}

// Adds only the parts of [base, base + size) that no region covers yet, then merges neighbours.
// Repeated or overlapping additions are therefore harmless to the total, and existing regions keep
// their own flags.
static int memblock_add_range(struct memblock_ranges *type, phys_addr_t base, phys_addr_t size, int nid,
			      u32 flags)
{
	// A range can be missing at most one piece before each existing region and one after the last,
	// so cnt + 1 new entries. The array thus ends with no more than cnt * 2 + 1, which is the
	// bound tested for going straight to insertion.
	bool insert = false;
	// base moves forward during a pass, so the original start is kept for the second pass and for
	// memblock_double_array.
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long idx, nr_new;
	long start_rgn = -1, end_rgn = -1;
	(void)nid;

	if (!size)
		return 0;

	// Special case for an empty array.
	if (type->regions[0].size == 0) {
		if (type->cnt != 1 || type->total)
			pr_warn("memblock: inconsistent empty %s array\n", type->name);
		// The zero region is overwritten in place, so cnt stays 1.
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		type->total = size;
		return 0;
	}

	// The first pass only counts the regions needed; it is skipped when the
	// array surely has room for them.
	if (type->cnt * 2 + 1 <= type->max)
		insert = true;

repeat:
	base = obase;
	nr_new = 0;
	// base marks the start of the part not handled yet. Adding [0x1000, 0x5000) over an existing
	// [0x2000, 0x3000) yields [0x1000, 0x2000), moves base to 0x3000, and leaves [0x3000, 0x5000)
	// for the step after the loop: two new regions.
	for (idx = 0; idx < type->cnt; idx++) {
		struct memblock_range *rgn = &type->regions[idx];
		// The bounds are copied because an insertion shifts the array, after which rgn refers to
		// the new region rather than this one.
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase > base) {
			if (flags != rgn->flags)
				pr_warn("memblock: %s range [%#lx-%#lx) flags %#x differ from %#x\n", type->name,
					(unsigned long)base, (unsigned long)rbase, flags, rgn->flags);
			nr_new++;
			if (insert) {
				if (start_rgn == -1)
					start_rgn = (long)idx;
				end_rgn = (long)idx + 1;
				// The extra increment steps over the inserted region, so idx again names the
				// region that was just compared.
				memblock_insert_region(type, idx++, base, rbase - base, flags);
			}
		}
		// Skips the part this region already covers; min keeps base from passing the end of the
		// request.
		base = min(rend, end);
	}

	// Whatever lies beyond the last overlapping region goes in at idx, which is now the first
	// region at or past end, or cnt.
	if (base < end) {
		nr_new++;
		if (insert) {
			if (start_rgn == -1)
				start_rgn = (long)idx;
			end_rgn = (long)idx + 1;
			memblock_insert_region(type, idx, base, end - base, flags);
		}
	}

	// The range was covered already. Leaving here also keeps the -1 markers away from the merge.
	if (!nr_new)
		return 0;

	if (!insert) {
		// Growing can itself change the reserved array, by freeing the old storage and reserving
		// the new. The room is therefore checked again after each doubling, and the second pass
		// walks the array afresh.
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		goto repeat;
	}
	// The markers span the first to the last inserted region, so merging need not scan the whole
	// array.
	memblock_merge_regions(type, (unsigned long)start_rgn, (unsigned long)end_rgn);
	return 0;
}

// The registration message: the operation, the range's first and last byte, the caller.
static void memblock_dbg_range(const char *op, phys_addr_t base, phys_addr_t size, void *caller)
{
	phys_addr_t last = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", op, &base, &last, caller);
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	// The return address is taken here rather than in memblock_dbg_range, so the message names the
	// code that called this function.
	memblock_dbg_range("memblock_add_node", base, size, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_add", base, size, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, 0, 0);
}

// Does not check that the range lies in known memory. It may also be called while an array is
// being doubled, so it can run nested inside another memblock operation.
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_reserve", base, size, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, 0, 0);
}

// Splits the regions that straddle the ends of [base, base + size) so that
// the range is covered exactly by whole regions [*start_rgn, *end_rgn).
static int memblock_isolate_range(struct memblock_ranges *type, phys_addr_t base, phys_addr_t size,
				  unsigned long *start_rgn, unsigned long *end_rgn)
{
	// Capping the size lets callers pass MEMBLOCK_ALLOC_ANYWHERE to mean everything from base
	// upward.
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long idx;

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	// At most two regions straddle an end of the range, and each split adds one entry. Growing
	// first means no insertion below can find the array full or move it.
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	// Isolating [0x2000, 0x3000) in a single region [0x1000, 0x5000) first splits at 0x2000, then
	// at 0x3000. The middle piece ends up at index 1, giving start 1 and end 2.
	for (idx = 0; idx < type->cnt; idx++) {
		struct memblock_range *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			// The region straddles the start: split off its lower part.
			rgn->base = base;
			// The upper part is adjusted before the insertion, because afterwards rgn points at
			// the lower part. The total drops by the split-off bytes, which memblock_insert_region
			// adds back.
			rgn->size -= base - rbase;
			type->total -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->flags);
		} else if (rend > end) {
			// The region straddles the end: split off its upper part and
			// look at the lower part again.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total -= end - rbase;
			// Stepping idx back makes the loop visit the inserted lower part next, which now fits
			// inside the range. At index 0 the unsigned value wraps and the loop's increment
			// brings it back to 0.
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->flags);
		} else {
			// *end_rgn is still 0 until the first region inside the range is found, so the start
			// is set only once.
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

// Parts of the range that no region covers are ignored. Cutting a hole in the middle of a region
// needs extra entries, so even a removal can fail with -ENOMEM.
static int memblock_remove_range(struct memblock_ranges *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	// Goes from the top down, because each removal shifts the later regions and would spoil
	// ascending indices.
	for (unsigned long i = end_rgn; i > start_rgn; i--)
		memblock_remove_region(type, i - 1);
	return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	return memblock_remove_range(&memblock.memory, base, size);
}

// Only drops the reservation; the range stays in the memory array and becomes available to later
// searches.
int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_phys_free", base, size, __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free_by_addr(void *ptr, size_t size)
{
	if (ptr)
		memblock_phys_free(__pa(ptr), size);
}

// Works on the memory array only. Isolating first limits the change to the exact range, even when
// it covers just part of a region.
static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, u32 flag)
{
	struct memblock_ranges *type = &memblock.memory;
	unsigned long start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		if (set)
			type->regions[i].flags |= flag;
		else
			type->regions[i].flags &= ~flag;
	}
	// Regions that now carry equal flags are joined again, which also undoes splits that turned
	// out to be unnecessary.
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

int memblock_mark_hot_pluggable(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}
int memblock_clear_hot_pluggable(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}
int memblock_mark_no_map(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}
int memblock_clear_no_map(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP);
}

int memblock_assign_node(phys_addr_t base, phys_addr_t size, struct memblock_ranges *type, int nid)
{
	// One node: every range already belongs to it.
	(void)base;
	(void)size;
	(void)type;
	(void)nid;
	return 0;
}

bool memblock_has_mirror_memory(void) { return system_has_mirror; }

// The limit applies to searches that pass MEMBLOCK_ALLOC_ACCESSIBLE and to the allocators that
// return pointers. It does not remove or hide any recorded memory.
void memblock_set_limit(phys_addr_t limit) { memblock.current_limit = limit; }
void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }

int memblock_enable_resize(void)
{
	memblock_can_resize = true;
	return 0;
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;

	if (!size)
		return;
	// With nothing registered there is nothing to trim, so the reserved array is left as it is
	// too.
	if (!memblock_memory_total()) {
		pr_warn("%s: No memory registered yet\n", "memblock_cap_memory_range");
		return;
	}
	if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;

	// Everything outside the range goes, except no-map regions.
	for (unsigned long i = memblock.memory.cnt; i > end_rgn; i--)
		if (!(memblock.memory.regions[i - 1].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(&memblock.memory, i - 1);
	// Runs after the loop above the range, whose removals leave start_rgn valid. Counting down
	// keeps the indices still to be visited correct.
	for (unsigned long i = start_rgn; i > 0; i--)
		if (!(memblock.memory.regions[i - 1].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(&memblock.memory, i - 1);

	// Reservations outside the range are dropped as well, with no exception for no-map regions.
	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, MEMBLOCK_ALLOC_ANYWHERE);
}

// The address that lies `limit` bytes into memory, or no limit (also for 0).
static phys_addr_t memblock_limit_address(phys_addr_t limit)
{
	if (!limit)
		return MEMBLOCK_ALLOC_ANYWHERE;
	// Counts bytes of memory and skips the holes. With regions of 0x1000 bytes at 0x1000 and
	// 0x2000 bytes at 0x4000, a limit of 0x1800 uses up the first, leaves 0x800 and gives 0x4800.
	// A limit above the total falls through to no limit.
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		struct memblock_range *r = &memblock.memory.regions[i];
		if (limit <= r->size)
			return r->base + limit;
		limit -= r->size;
	}
	return MEMBLOCK_ALLOC_ANYWHERE;
}

void memblock_limit_memory(phys_addr_t limit)
{
	phys_addr_t max_addr = memblock_limit_address(limit);
	if (max_addr == MEMBLOCK_ALLOC_ANYWHERE)
		return;
	memblock_remove_range(&memblock.memory, max_addr, MEMBLOCK_ALLOC_ANYWHERE);
	memblock_remove_range(&memblock.reserved, max_addr, MEMBLOCK_ALLOC_ANYWHERE);
}

void memblock_limit_memory_keep_nomap(phys_addr_t limit)
{
	phys_addr_t max_addr = memblock_limit_address(limit);
	// Starting the kept range at 0 means only memory above max_addr is cut, and no-map regions up
	// there survive, unlike in memblock_limit_memory.
	if (max_addr != MEMBLOCK_ALLOC_ANYWHERE)
		memblock_cap_memory_range(0, max_addr);
}

phys_addr_t memblock_memory_total(void) { return memblock.memory.total; }
phys_addr_t memblock_reserved_total(void) { return memblock.reserved.total; }
// The array is sorted, so region 0 is the lowest. With no memory registered the zero region makes
// this 0.
phys_addr_t memblock_memory_start(void) { return memblock.memory.regions[0].base; }
phys_addr_t memblock_memory_end(void)
{
	const struct memblock_range *last = &memblock.memory.regions[memblock.memory.cnt - 1];
	return last->base + last->size;
}

// Binary search over [left, right), which relies on the regions being sorted and free of overlaps.
// Returns the index of the region holding addr, or -1; the zero region of an empty array never
// matches.
static long memblock_search(const struct memblock_ranges *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;
	while (left < right) {
		unsigned long mid = (left + right) / 2;
		const struct memblock_range *r = &type->regions[mid];
		if (addr < r->base)
			right = mid;
		else if (addr >= r->base + r->size)
			left = mid + 1;
		else
			return (long)mid;
	}
	return -1;
}

bool memblock_addr_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

// One region must cover the whole range. A range that runs across two touching regions with
// different flags gives false, even though all of it is memory.
bool memblock_range_is_memory(phys_addr_t base, phys_addr_t size)
{
	long idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);
	if (idx == -1)
		return false;
	const struct memblock_range *r = &memblock.memory.regions[idx];
	return r->base <= base && r->base + r->size >= end;
}

bool memblock_range_is_reserved(phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const struct memblock_range *r = &memblock.reserved.regions[i];
		// True for any overlap, not just full cover: base 0x1800 with size 0x1000 hits a region
		// [0x2000, 0x3000). The size test skips the zero region of an empty array.
		if (r->size && base < r->base + r->size && r->base < base + size)
			return true;
	}
	return false;
}

// Regions of "memory" the walk leaves out unless the flags ask for them.
static bool memblock_skip_region(struct memblock_ranges *type, const struct memblock_range *m, u32 flags)
{
	// The flags describe memory regions, so a walk over another array is not filtered.
	if (type != &memblock.memory)
		return false;
	if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && (m->flags & MEMBLOCK_DRIVER_MANAGED))
		return true;
	return false;
}

// Gap k of b: [end of region k - 1, base of region k), with 0 before the
// first region and no limit after the last. An empty array has one gap.
static unsigned long memblock_gap_count(const struct memblock_ranges *b)
{
	return (b->cnt == 1 && b->regions[0].size == 0) ? 1 : b->cnt + 1;
}

static void memblock_gap(const struct memblock_ranges *b, unsigned long k, phys_addr_t *start, phys_addr_t *end)
{
	if (b->cnt == 1 && b->regions[0].size == 0) {
		*start = 0;
		*end = MEMBLOCK_ALLOC_ANYWHERE;
		return;
	}
	*start = k ? b->regions[k - 1].base + b->regions[k - 1].size : 0;
	*end = k < b->cnt ? b->regions[k].base : MEMBLOCK_ALLOC_ANYWHERE;
}

// Callers may pass null for the results they do not need.
static void memblock_yield(phys_addr_t start, phys_addr_t end, phys_addr_t *out_start, phys_addr_t *out_end,
			   int *out_nid)
{
	if (out_start)
		*out_start = start;
	if (out_end)
		*out_end = end;
	if (out_nid)
		*out_nid = 0;
}

// The state packs the index into a (low 32 bits) and into b's gaps (high 32
// bits); a walk ends when it returns to ~0 (both -1).
void memblock_next_free_range(u64 *state, int nid, u32 flags, struct memblock_ranges *a,
			      struct memblock_ranges *b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	unsigned long idx_a = (u32)*state;
	unsigned long idx_b = (u32)(*state >> 32);
	(void)nid;

	// Both lists are sorted, so one pass over them together is enough and idx_b is not reset for
	// the next region. For memory [0x1000, 0x9000) with [0x3000, 0x4000) reserved, the calls give
	// [0x1000, 0x3000), then [0x4000, 0x9000), then the end state.
	for (; idx_a < a->cnt; idx_a++) {
		const struct memblock_range *m = &a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (!m->size || memblock_skip_region(a, m, flags))
			continue;
		// Without b there is nothing to subtract, and the regions come back whole.
		if (!b) {
			memblock_yield(m_start, m_end, out_start, out_end, out_nid);
			idx_a++;
			*state = (u32)idx_a | (u64)idx_b << 32;
			return;
		}
		for (; idx_b < memblock_gap_count(b); idx_b++) {
			phys_addr_t r_start, r_end;
			memblock_gap(b, idx_b, &r_start, &r_end);
			// This gap begins past m, so it is kept for the next region instead of being skipped.
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				memblock_yield(max(m_start, r_start), min(m_end, r_end), out_start, out_end, out_nid);
				// When the gap reaches past m, m is done; else the gap is.
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*state = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*state = ~0ULL;
}

// The same pieces from the top down. After the last piece one index is
// already -1 and the other is not, so the state reaches ~0 only at the end.
void memblock_prev_free_range(u64 *state, int nid, u32 flags, struct memblock_ranges *a,
			      struct memblock_ranges *b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	long idx_a, idx_b;
	(void)nid;

	// ~0 is both the starting value and the end value, so calling again after the end begins a new
	// walk.
	if (*state == ~0ULL) {
		idx_a = (long)a->cnt - 1;
		// Without b the gap index stays 0, which keeps the state different from ~0 when idx_a
		// reaches -1 after the last region.
		idx_b = b ? (long)memblock_gap_count(b) - 1 : 0;
	} else {
		// The casts through s32 sign-extend the halves, so a stored -1 comes back as -1 and not as
		// a large positive index.
		idx_a = (long)(s32)(u32)*state;
		idx_b = (long)(s32)(u32)(*state >> 32);
	}
	for (; idx_a >= 0; idx_a--) {
		const struct memblock_range *m = &a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (!m->size || memblock_skip_region(a, m, flags))
			continue;
		if (!b) {
			memblock_yield(m_start, m_end, out_start, out_end, out_nid);
			idx_a--;
			*state = (u32)idx_a | (u64)(u32)idx_b << 32;
			return;
		}
		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start, r_end;
			memblock_gap(b, (unsigned long)idx_b, &r_start, &r_end);
			// The gap lies wholly below m, so it is left for a lower region.
			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				memblock_yield(max(m_start, r_start), min(m_end, r_end), out_start, out_end, out_nid);
				// A gap that starts at or below m's start finishes m; otherwise the gap itself is
				// used up and m may continue in the one below.
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*state = (u32)idx_a | (u64)(u32)idx_b << 32;
				return;
			}
		}
	}
	*state = ~0ULL;
}

void memblock_next_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			     int *out_nid)
{
	struct memblock_ranges *type = &memblock.memory;
	(void)nid;

	// The index is advanced before use, so a walk starts from -1 and also ends there. Bounds are
	// rounded inward: with 4 KiB pages, [0x1800, 0x4800) gives frames 2 up to but not including 4.
	while (++*idx < (int)type->cnt) {
		const struct memblock_range *r = &type->regions[*idx];
		// Regions smaller than a page hold no whole frame.
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		if (out_start_pfn)
			*out_start_pfn = PFN_UP(r->base);
		if (out_end_pfn)
			*out_end_pfn = PFN_DOWN(r->base + r->size);
		if (out_nid)
			*out_nid = 0;
		return;
	}
	*idx = -1;
}

static phys_addr_t memblock_find_bottom_up(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					   phys_addr_t align, u32 flags)
{
	u64 i;
	phys_addr_t this_start, this_end;
	for_each_free_mem_range(i, -1, flags, &this_start, &this_end, nullptr) {
		// A free range outside the window collapses to an empty one here and then fails the test
		// below.
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		phys_addr_t cand = ALIGN(this_start, align);
		// The first comparison catches an alignment that wrapped past the top of the address
		// space. Comparing with this_end before subtracting keeps the remaining length from
		// wrapping.
		if (cand >= this_start && cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

static phys_addr_t memblock_find_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					  phys_addr_t align, u32 flags)
{
	u64 i;
	phys_addr_t this_start, this_end;
	for_each_free_mem_range_reverse(i, -1, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		// Without this, this_end - size would wrap around to a huge address.
		if (this_end < size)
			continue;
		// Aligning down can only move the block away from this_end, so just the lower bound needs
		// checking. An end of 0x9000, size 0x1800 and alignment 0x1000 give 0x7800, then 0x7000.
		phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

static phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					       phys_addr_t end, u32 flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == 1)
		end = memblock.current_limit;
	// The first page is never handed out.
	start = max(start, (phys_addr_t)PAGE_SIZE);
	// A window that ends before it starts becomes empty, so the search finds nothing. Because
	// start is at least one page, a result of 0 can only mean failure.
	end = max(start, end);
	if (memblock.bottom_up)
		return memblock_find_bottom_up(start, end, size, align, flags);
	return memblock_find_top_down(start, end, size, align, flags);
}

static u32 memblock_choose_flags(void) { return system_has_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE; }

static DEFINE_RATELIMIT_STATE(mirror_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Mirrored memory when there is some; else, or when none is left, any.
static phys_addr_t memblock_find_with_mirror(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					     phys_addr_t end)
{
	u32 flags = memblock_choose_flags();
	phys_addr_t found = memblock_find_in_range_node(size, align, start, end, flags);
	if (!found && (flags & MEMBLOCK_MIRROR)) {
		if (___ratelimit(&mirror_rs, "memblock"))
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		found = memblock_find_in_range_node(size, align, start, end, MEMBLOCK_NONE);
	}
	return found;
}

// Only searches: nothing is marked as used, so a second call may return the same address until the
// caller reserves it.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	return memblock_find_with_mirror(size, align, start, end);
}

// Finds a range and reserves it, returning its physical address. 0 stands for every failure,
// including a reservation that could not be recorded.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid)
{
	(void)nid;
	(void)exact_nid;
	if (!align) {
		// Callers must say what alignment they need.
		dump_stack();
		align = 32;
	}
	// An empty reservation would record nothing, so the address returned could be handed out
	// again.
	if (!size)
		return 0;
	// One node: a retry on any node would find nothing new.
	phys_addr_t found = memblock_find_with_mirror(size, align, start, end);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", "memblock_phys_alloc_range",
		     (unsigned long long)size, (unsigned long long)align, &start, &end, __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_on_node(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				     phys_addr_t max_addr, int nid, bool exact_nid)
{
	// Once the slab allocator works, boot memory is no longer handed out.
	if (WARN_ON_ONCE(slab_allocator_ready()))
		return kzalloc_node(size, GFP_NOWAIT, nid);
	// Callers receive a virtual address, so the range has to stay under the current limit whatever
	// maximum they asked for.
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
	// min_addr is a preference, not a requirement: when nothing fits above it, the search is
	// repeated from the bottom of memory.
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
	if (!alloc)
		return nullptr;
	return __va(alloc);
}

static void memblock_dbg_alloc(const char *fn, phys_addr_t size, phys_addr_t align, int nid, phys_addr_t min_addr,
			       phys_addr_t max_addr, void *caller)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", fn, (unsigned long long)size,
		     (unsigned long long)align, nid, &min_addr, &max_addr, caller);
}

// The memory is returned with whatever it held before; a caller that needs zeroes must use
// memblock_alloc_try_nid or clear it.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	memblock_dbg_alloc("memblock_alloc_try_nid_raw", size, align, nid, min_addr, max_addr,
			   __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

// exact_nid has no effect further down, as memblock_alloc_range_nid ignores it, so the result is
// the same as from memblock_alloc_try_nid_raw.
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	memblock_dbg_alloc("memblock_alloc_exact_nid_raw", size, align, nid, min_addr, max_addr,
			   __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	memblock_dbg_alloc("memblock_alloc_try_nid", size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

// Gives the pages straight to the page allocator and leaves the reserved array untouched.
void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_range("memblock_free_late", base, size, __builtin_return_address(0));
	unsigned long end = PFN_DOWN(base + size);
	// The start is rounded up and the end down, so a page only partly inside the range is not
	// released.
	for (unsigned long pfn = PFN_UP(base); pfn < end; pfn++) {
		pages_free_boot(pfn_to_page(pfn), 0);
		// Relaxed order is enough, since the counter only has to avoid lost updates and orders no
		// other data.
		__atomic_fetch_add(&_totalram_pages, 1UL, __ATOMIC_RELAXED);
	}
}

static void memblock_dump(const struct memblock_ranges *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		const struct memblock_range *rgn = &type->regions[idx];
		// The format prints addresses through pointers, so the computed last byte needs a variable
		// of its own.
		phys_addr_t base = rgn->base, size = rgn->size, end = base + size - 1;
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned)idx, &base, &end, &size,
			"", rgn->flags);
	}
}

void memblock_print_arrays(void)
{
	if (!memblock_debug)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total, &memblock.reserved.total);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

int early_memblock(char *p)
{
	// Tries every position, so "debug" is found anywhere in the option text. A null or empty
	// string leaves debugging off.
	for (const char *s = p; s && *s; s++)
		if (!strncmp(s, "debug", 5)) {
			memblock_debug = true;
			break;
		}
	return 0;
}

// The name of a region's lowest flag, as the debugfs files show it.
static const char *memblock_flag_name(u32 flags)
{
	static const char *const names[] = {"HOTPLUG", "MIRROR", "NOMAP", "DRV_MNG"};
	if (!flags)
		return "NONE";
	// __builtin_ctz is undefined for 0, hence the earlier return. Flags 0x6 have bit 1 as their
	// lowest set bit and show as MIRROR; the bound check keeps higher bits from reading past the
	// table.
	unsigned int bit = (unsigned int)__builtin_ctz(flags);
	return bit < 4 ? names[bit] : "UNKNOWN";
}

// A single_open show routine: the list is the file's data, v only the start token.
int memblock_debug_show(struct seq_file *m, void *v)
{
	const struct memblock_ranges *type = (const struct memblock_ranges *)m->private_;
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_range *reg = &type->regions[i];
		phys_addr_t end = reg->base + reg->size - 1;
		seq_printf(m, "%4d: ", (int)i);
		seq_printf(m, "%pa..%pa ", &reg->base, &end);
		// The node column is a fixed 0, matching the single node used elsewhere here.
		seq_printf(m, "%4d ", 0);
		seq_printf(m, "%s\n", memblock_flag_name(reg->flags));
	}
	return 0;
}

static int memblock_debug_open(struct inode *inode, struct file *file)
{
	// Passes on the pointer given to debugfs_create_file, which memblock_debug_show then reads as
	// its list. This is how one set of operations serves both files.
	return single_open(file, memblock_debug_show, inode->i_fs_private);
}

// single_release must accompany single_open, as it frees what that call allocated.
static const struct file_operations memblock_debug_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = memblock_debug_open,
	.release = single_release,
};

static int memblock_init_debugfs(void)
{
	struct dentry *root = debugfs_create_dir("memblock", nullptr);

	// The files refer to the live arrays, so a read shows their contents at that moment, not a
	// copy made at start-up.
	debugfs_create_file("memory", 0444, root, &memblock.memory, &memblock_debug_fops);
	debugfs_create_file("reserved", 0444, root, &memblock.reserved, &memblock_debug_fops);
	return 0;
}
late_initcall(memblock_init_debugfs);

// Start-up switches.
boot_switch(memblock, early_memblock);
