/*
 * Boot-time memory blocks (mm/memblock.cpp): the memory the firmware
 * reported and the parts of it in use, as two sorted lists of physical
 * ranges, and the early allocators that take free space between them.
 */
#pragma once

#include <zelvo/types.h>

#define MEMBLOCK_NONE 0x0u
#define MEMBLOCK_HOTPLUG 0x1u
#define MEMBLOCK_MIRROR 0x2u
#define MEMBLOCK_NOMAP 0x4u
#define MEMBLOCK_DRIVER_MANAGED 0x8u

/* No upper limit. */
#define MEMBLOCK_ALLOC_ANYWHERE ((phys_addr_t)0xffffffff)
#define MEMBLOCK_ALLOC_ACCESSIBLE ((phys_addr_t)0)
#define MEMBLOCK_LOW_LIMIT 0
#define INIT_MEMBLOCK_REGIONS 128

struct memblock_range {
	phys_addr_t base;
	phys_addr_t size;
	u32 flags;
};

struct memblock_ranges {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total;
	struct memblock_range *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_ranges memory;
	struct memblock_ranges reserved;
};

extern struct memblock memblock;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free_by_addr(void *ptr, size_t size);
#define memblock_free memblock_free_by_addr
int memblock_mark_hot_pluggable(phys_addr_t base, phys_addr_t size);
int memblock_clear_hot_pluggable(phys_addr_t base, phys_addr_t size);
int memblock_mark_no_map(phys_addr_t base, phys_addr_t size);
int memblock_clear_no_map(phys_addr_t base, phys_addr_t size);
void memblock_set_limit(phys_addr_t limit);
void memblock_set_bottom_up(bool enable);
int memblock_enable_resize(void);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_limit_memory(phys_addr_t limit);
/* The same, keeping no-map regions above the limit. */
void memblock_limit_memory_keep_nomap(phys_addr_t limit);
/* One node: nothing to record. */
int memblock_assign_node(phys_addr_t base, phys_addr_t size, struct memblock_ranges *type, int nid);
bool memblock_has_mirror_memory(void);

phys_addr_t memblock_memory_total(void);
phys_addr_t memblock_memory_start(void);
phys_addr_t memblock_memory_end(void);
phys_addr_t memblock_reserved_total(void);
bool memblock_addr_is_memory(phys_addr_t addr);
bool memblock_range_is_memory(phys_addr_t base, phys_addr_t size);
bool memblock_range_is_reserved(phys_addr_t base, phys_addr_t size);

/*
 * Free-range walks over the parts of a not covered by b (b null: all of
 * a): the state starts at 0 forward or ~0 in reverse and the walk ends
 * when it returns to ~0.
 */
void memblock_next_free_range(u64 *state, int nid, u32 flags, struct memblock_ranges *a,
			      struct memblock_ranges *b, phys_addr_t *start, phys_addr_t *end, int *out_nid);
void memblock_prev_free_range(u64 *state, int nid, u32 flags, struct memblock_ranges *a,
			      struct memblock_ranges *b, phys_addr_t *start, phys_addr_t *end, int *out_nid);
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid) \
	for (i = 0, memblock_next_free_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, p_nid); \
	     i != (u64)~0ULL; \
	     memblock_next_free_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, p_nid))
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid) \
	for (i = ~0ULL, memblock_prev_free_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, p_nid); \
	     i != (u64)~0ULL; \
	     memblock_prev_free_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, p_nid))

/*
 * Memory regions in whole frames: [base rounded up, end rounded down);
 * regions smaller than a page are skipped. The index starts at -1 and the
 * walk ends when it returns there.
 */
void memblock_next_pfn_range(int *idx, int nid, unsigned long *start_pfn, unsigned long *end_pfn, int *out_nid);
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid) \
	for (i = -1, memblock_next_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
	     memblock_next_pfn_range(&i, nid, p_start, p_end, p_nid))

/* Allocators: physical results are 0 on failure, virtual ones null. */
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
/* Below the current limit. */
phys_addr_t memblock_phys_alloc_on_node(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid);

static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
static inline void *memblock_alloc_raw(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid_raw(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
static inline void *memblock_alloc_from(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr)
{
	return memblock_alloc_try_nid(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
static inline void *memblock_alloc_low(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}

/* Releases a reserved range to the page allocator after start-up. */
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_print_arrays(void);
/* Set by the boot switch "memblock" when its value contains "debug". */
extern bool memblock_debug;
int early_memblock(char *p);
/* The debugfs files "memory" and "reserved": one line per region of the array. */
struct seq_file;
int memblock_debug_show(struct seq_file *m, void *v);
