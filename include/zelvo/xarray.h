/*
 * XArray: a sparse array of pointer-sized entries indexed by a 32-bit index.
 *
 * The entry encoding below is shared by the XArray, the radix tree and the
 * maple tree. A slot word is told apart by its low two bits:
 *   0                 empty
 *   x00 (nonzero)     a pointer stored by the user (4-byte aligned)
 *   xx1               a value entry: integer v stored as (v << 1) | 1
 *   x10               an internal entry: (k << 2) | 2
 *     k = 0..62       sibling entry naming slot k
 *     k = 256         retry entry (0x402)
 *     k = 257         zero entry (0x406)
 *     k = -4095..-1   error entry carrying a negative errno
 *     above 4096      node entry: node address + 2
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

/* A slot word as stored in heads and node slots. */
typedef void *xa_entry;

/* Value entries: 31 bits of integer payload, never mistaken for a pointer. */
static inline void *xa_mk_value(unsigned long v)
{
	return (void *)((v << 1) | 1);
}

static inline unsigned long xa_to_value(const void *entry)
{
	return (unsigned long)entry >> 1;
}

static inline bool xa_is_value(const void *entry)
{
	return (unsigned long)entry & 1;
}

/* Internal entries are the array's own words (nodes, markers, errors). */
static inline void *xa_mk_internal(unsigned long v)
{
	return (void *)((v << 2) | 2);
}

static inline unsigned long xa_to_internal(const void *entry)
{
	return (unsigned long)entry >> 2;
}

static inline bool xa_is_internal(const void *entry)
{
	return ((unsigned long)entry & 3) == 2;
}

/* Marks a node that is being freed: a reader meeting it walks again. */
#define XA_RETRY_ENTRY xa_mk_internal(256)
/* Occupies an index but reads as NULL (reserved ids). */
#define XA_ZERO_ENTRY xa_mk_internal(257)

static inline bool xa_is_zero(const void *entry)
{
	return entry == XA_ZERO_ENTRY;
}

static inline bool xa_is_retry(const void *entry)
{
	return entry == XA_RETRY_ENTRY;
}

/* Error entries: returned by the store calls, never stored in a slot. */
static inline bool xa_is_err(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)-(MAX_ERRNO << 2) + 2;
}

/* The negative errno an error entry carries, or 0 for any other entry. */
static inline int xa_err(const void *entry)
{
	if (xa_is_err(entry))
		return (int)((long)entry >> 2);
	return 0;
}

/* The error entry for a negative errno. */
static inline void *xa_mk_err(int err)
{
	return xa_mk_internal((unsigned long)(long)err);
}

struct radix_tree_node;

/* Node entries: a node address with 2 added (nodes are word aligned). */
static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry > 4096 && !xa_is_err(entry);
}

static inline struct radix_tree_node *xa_to_node(const void *entry)
{
	return (struct radix_tree_node *)((unsigned long)entry - 2);
}

static inline void *xa_mk_node(const struct radix_tree_node *node)
{
	return (void *)((unsigned long)node | 2);
}

/* Sibling entries name the first slot of a block (block stores only). */
static inline void *xa_mk_sibling(unsigned int offset)
{
	return xa_mk_internal(offset);
}

static inline unsigned long xa_to_sibling(const void *entry)
{
	return xa_to_internal(entry);
}

static inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) && entry < xa_mk_sibling(63);
}

/* Sibling and retry entries: the normal store calls refuse them. */
static inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry <= 0x402;
}

/* Pointer tags: the low two bits of a 4-byte aligned user pointer. */
static inline void *xa_tag_pointer(void *p, unsigned long tag)
{
	return (void *)((unsigned long)p | tag);
}

static inline void *xa_untag_pointer(void *entry)
{
	return (void *)((unsigned long)entry & ~3UL);
}

static inline unsigned int xa_pointer_tag(void *entry)
{
	return (unsigned long)entry & 3UL;
}

/* Marks: three per entry. A filter of 3 or more selects every present entry. */
typedef unsigned int xa_mark_t;
#define XA_MARK_0 ((xa_mark_t)0U)
#define XA_MARK_1 ((xa_mark_t)1U)
#define XA_MARK_2 ((xa_mark_t)2U)
#define XA_PRESENT ((xa_mark_t)8U)
#define XA_MARK_MAX XA_MARK_2
#define XA_FREE_MARK XA_MARK_0
#define XA_MAX_MARKS 3

/* Root flags. */
#define XA_FLAGS_LOCK_IRQ 1U
#define XA_FLAGS_LOCK_BH 2U
#define XA_FLAGS_LOCK_MASK 3U
#define XA_FLAGS_TRACK_FREE 4U
#define XA_FLAGS_ZERO_BUSY 8U
#define XA_FLAGS_ALLOC_WRAPPED 16U
#define XA_FLAGS_ACCOUNT 32U
#define XA_FLAGS_MARK(mark) (1U << (26 + (unsigned)(mark)))
#define XA_FLAGS_MARK_MASK (XA_FLAGS_MARK(0) | XA_FLAGS_MARK(1) | XA_FLAGS_MARK(2))
/* An allocating array: every index free, so the free-mark summary is set. */
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
/* An allocating array that counts from 1. */
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

static_assert(XA_FLAGS_ALLOC == 0x04000004U && XA_FLAGS_ALLOC1 == 0xcU);

/* ---- Records ---------------------------------------------------------- */

#include <zelvo/spinlock.h>

#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1U << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MARK_LONGS (XA_CHUNK_SIZE / 32)

/*
 * The root. The lock has no storage on this configuration; the flags carry
 * the lock kind, the allocating-array bits and the mark summaries.
 */
struct xarray {
	spinlock_t xa_lock;
	gfp_t xa_flags;
	void *xa_head;
};

struct list_lru;

/*
 * A tree node: 64 slots and three mark bitmaps. In a leaf a mark bit says
 * the entry carries the mark; in an interior node that some entry below the
 * slot does. Nodes come from the "radix_tree_node" cache zeroed.
 */
struct radix_tree_node {
	unsigned char shift;
	unsigned char offset;
	unsigned char count;
	unsigned char nr_values;
	struct radix_tree_node *parent;
	struct xarray *array;
	union {
		struct list_head private_list;
		struct callback_head rcu_head;
	};
	void *slots[XA_CHUNK_SIZE];
	unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};

static_assert(sizeof(struct xarray) == 8);
static_assert(offsetof(struct radix_tree_node, parent) == 4);
static_assert(offsetof(struct radix_tree_node, array) == 8);
static_assert(offsetof(struct radix_tree_node, private_list) == 12);
static_assert(offsetof(struct radix_tree_node, slots) == 20);
static_assert(offsetof(struct radix_tree_node, marks) == 276);
static_assert(sizeof(struct radix_tree_node) == 300);

/* A node queued for freeing has this in its array field. */
#define XA_RCU_FREE ((struct xarray *)1)

typedef void (*xa_update_node_t)(struct radix_tree_node *node);

/*
 * The cursor. Its node field is a real node, NULL (the entry lives in the
 * head), XAS_BOUNDS (the index lies outside the tree), XAS_RESTART (walk
 * again from the top) or an error entry.
 */
struct xa_state {
	struct xarray *xa;
	unsigned long xa_index;
	unsigned char xa_shift;
	unsigned char xa_sibs;
	unsigned char xa_offset;
	unsigned char xa_pad;
	struct radix_tree_node *xa_node;
	struct radix_tree_node *xa_alloc;
	xa_update_node_t xa_update;
	struct list_lru *xa_lru;
};

static_assert(sizeof(struct xa_state) == 28);

#define XAS_BOUNDS ((struct radix_tree_node *)1UL)
#define XAS_RESTART ((struct radix_tree_node *)3UL)

#define __XA_STATE(array, index, shift, sibs)                                              \
	{                                                                                  \
		.xa = (array), .xa_index = (index), .xa_shift = (shift), .xa_sibs = (sibs), \
		.xa_offset = 0, .xa_pad = 0, .xa_node = XAS_RESTART, .xa_alloc = NULL,      \
		.xa_update = NULL, .xa_lru = NULL                                           \
	}

#define XA_STATE(name, array, index) struct xa_state name = __XA_STATE(array, index, 0, 0)
#define XA_STATE_ORDER(name, array, index, order)                                       \
	struct xa_state name = __XA_STATE(array, (index) >> (order) << (order),          \
					  (order) - ((order) % XA_CHUNK_SHIFT),           \
					  (1U << ((order) % XA_CHUNK_SHIFT)) - 1)

/* The id range of an allocation; both bounds inclusive. */
struct xa_id_range {
	u32 max;
	u32 min;
};

#define XA_ID_RANGE(_min, _max) ((struct xa_id_range){ .max = (_max), .min = (_min) })
#define xa_limit_32b XA_ID_RANGE(0, 0xffffffffU)
#define xa_limit_31b XA_ID_RANGE(0, 0x7fffffffU)
#define xa_limit_16b XA_ID_RANGE(0, 0xffffU)

/* ---- Root helpers ----------------------------------------------------- */

#define XARRAY_INIT(name, flags) { .xa_lock = __SPIN_LOCK_UNLOCKED(name.xa_lock), .xa_flags = (flags), .xa_head = NULL }
#define DEFINE_XARRAY_FLAGS(name, flags) struct xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

static inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = NULL;
}

static inline void xa_init(struct xarray *xa)
{
	xa_init_flags(xa, 0);
}

static inline bool xa_empty(const struct xarray *xa)
{
	return READ_ONCE(xa->xa_head) == NULL;
}

/* Whether some entry of the array carries the mark (the summary bit). */
static inline bool xa_marked(const struct xarray *xa, xa_mark_t mark)
{
	return xa->xa_flags & XA_FLAGS_MARK(mark);
}

#define xa_trylock(xa) spin_trylock(&(xa)->xa_lock)
#define xa_lock(xa) spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa) spin_unlock(&(xa)->xa_lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->xa_lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->xa_lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)

#define xas_lock(xas) xa_lock((xas)->xa)
#define xas_unlock(xas) xa_unlock((xas)->xa)
#define xas_lock_bh(xas) xa_lock_bh((xas)->xa)
#define xas_unlock_bh(xas) xa_unlock_bh((xas)->xa)
#define xas_lock_irq(xas) xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->xa)
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->xa, flags)

/* ---- Normal interface --------------------------------------------------- */

void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *__xa_erase(struct xarray *xa, unsigned long index);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
__must_check int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct radix_tree_node *node, xa_update_node_t update);

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *index, unsigned long max,
		    xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter);
__must_check int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_id_range range,
			    gfp_t gfp);
__must_check int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry,
				   struct xa_id_range range, u32 *next, gfp_t gfp);

static inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry,
			       gfp_t gfp)
{
	void *curr;

	xa_lock(xa);
	curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}

__must_check static inline int xa_insert(struct xarray *xa, unsigned long index, void *entry,
					 gfp_t gfp)
{
	int err;

	xa_lock(xa);
	err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}

__must_check static inline int xa_alloc(struct xarray *xa, u32 *id, void *entry,
					struct xa_id_range range, gfp_t gfp)
{
	int err;

	xa_lock(xa);
	err = __xa_alloc(xa, id, entry, range, gfp);
	xa_unlock(xa);
	return err;
}

static inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry,
				  struct xa_id_range range, u32 *next, gfp_t gfp)
{
	int err;

	xa_lock(xa);
	err = __xa_alloc_cyclic(xa, id, entry, range, next, gfp);
	xa_unlock(xa);
	return err;
}

/* Reserve an index (it reads as NULL but is occupied), and release it again. */
__must_check static inline int xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg(xa, index, NULL, XA_ZERO_ENTRY, gfp));
}

static inline void xa_release(struct xarray *xa, unsigned long index)
{
	xa_cmpxchg(xa, index, XA_ZERO_ENTRY, NULL, 0);
}

#define xa_for_each_range(xa, index, entry, start, last)                  \
	for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); \
	     entry; entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) \
	xa_for_each_range(xa, index, entry, start, ~0UL)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, filter)                  \
	for (index = 0, entry = xa_find(xa, &index, ~0UL, filter); entry; \
	     entry = xa_find_after(xa, &index, ~0UL, filter))

/* ---- Cursor interface --------------------------------------------------- */

static inline int xas_error(const struct xa_state *xas)
{
	return xa_err(xas->xa_node);
}

static inline void xas_set_err(struct xa_state *xas, long err)
{
	xas->xa_node = (struct radix_tree_node *)xa_mk_internal((unsigned long)err);
}

/* Bounds, restart or an error: the cursor is not on a node or the head. */
static inline bool xas_invalid(const struct xa_state *xas)
{
	return (unsigned long)xas->xa_node & 3;
}

static inline bool xas_valid(const struct xa_state *xas)
{
	return !xas_invalid(xas);
}

static inline bool xas_is_node(const struct xa_state *xas)
{
	return xas_valid(xas) && xas->xa_node;
}

static inline void xas_reset(struct xa_state *xas)
{
	xas->xa_node = XAS_RESTART;
}

static inline void xas_set(struct xa_state *xas, unsigned long index)
{
	xas->xa_index = index;
	xas->xa_node = XAS_RESTART;
}

static inline void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
	xas->xa_index = order < 32 ? (index >> order) << order : 0;
	xas->xa_shift = order - (order % XA_CHUNK_SHIFT);
	xas->xa_sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
	xas->xa_node = XAS_RESTART;
}

static inline void xas_set_update(struct xa_state *xas, xa_update_node_t update)
{
	xas->xa_update = update;
}

static inline void xas_set_lru(struct xa_state *xas, struct list_lru *lru)
{
	xas->xa_lru = lru;
}

/*
 * Skip the zero entry and restart at the retry entry; true when the caller
 * should go round its loop again.
 */
static inline bool xas_retry(struct xa_state *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

void *xas_load(struct xa_state *xas);
void *xas_store(struct xa_state *xas, void *entry);
void *xas_find(struct xa_state *xas, unsigned long max);
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_state *xas);
void *__xas_next(struct xa_state *xas);
void *__xas_prev(struct xa_state *xas);
void xas_pause(struct xa_state *xas);
bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_state *xas);
bool xas_nomem(struct xa_state *xas, gfp_t gfp);
bool xas_nomem_locked(struct xa_state *xas, gfp_t gfp);
void xas_create_range(struct xa_state *xas);
void xas_free_spares(struct xa_state *xas);

/* The entry at the cursor, from the node it is on (no walk). */
static inline void *xas_reload(struct xa_state *xas)
{
	struct radix_tree_node *node = xas->xa_node;

	if (node)
		return READ_ONCE(node->slots[xas->xa_offset]);
	return READ_ONCE(xas->xa->xa_head);
}

/* Step within a leaf without the call when the next slot is plainly there. */
static inline void *xas_next(struct xa_state *xas)
{
	struct radix_tree_node *node = xas->xa_node;

	if (unlikely(xas_invalid(xas) || !node || node->shift ||
		     xas->xa_offset == XA_CHUNK_MASK))
		return __xas_next(xas);
	xas->xa_index++;
	xas->xa_offset++;
	return READ_ONCE(node->slots[xas->xa_offset]);
}

static inline void *xas_prev(struct xa_state *xas)
{
	struct radix_tree_node *node = xas->xa_node;

	if (unlikely(xas_invalid(xas) || !node || node->shift || xas->xa_offset == 0))
		return __xas_prev(xas);
	xas->xa_index--;
	xas->xa_offset--;
	return READ_ONCE(node->slots[xas->xa_offset]);
}

/* The next present entry after the cursor, up to max. */
static inline void *xas_next_entry(struct xa_state *xas, unsigned long max)
{
	struct radix_tree_node *node = xas->xa_node;
	void *entry;

	if (unlikely(xas_invalid(xas) || !node || node->shift))
		return xas_find(xas, max);
	do {
		if (unlikely(xas->xa_index >= max))
			return xas_find(xas, max);
		if (unlikely(xas->xa_offset == XA_CHUNK_MASK))
			return xas_find(xas, max);
		entry = READ_ONCE(node->slots[xas->xa_offset + 1]);
		if (unlikely(xa_is_internal(entry)))
			return xas_find(xas, max);
		xas->xa_offset++;
		xas->xa_index++;
	} while (!entry);
	return entry;
}

#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_next_entry(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
	for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))
#define xas_for_each_conflict(xas, entry) \
	while ((entry = xas_find_conflict(xas)))
