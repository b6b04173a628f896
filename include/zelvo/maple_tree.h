/*
 * Maple tree: a B-tree of non-overlapping inclusive ranges [first, last] over
 * the 32-bit index space, each range carrying one entry. Readers walk it
 * without a lock under the RCU read side; one writer at a time changes it.
 *
 * Entries use the XArray's word encoding (<zelvo/xarray.h>). Nodes are 256
 * bytes and 256-byte aligned, so a node reference carries the node's kind in
 * its low byte.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/spinlock.h>
#include <zelvo/xarray.h>

/* ---- The root ------------------------------------------------------------ */

/* Tree flags. */
#define MT_TRACK_GAPS 0x1U
#define MT_RCU_MODE 0x2U
#define MT_TREE_HEIGHT_SHIFT 2
#define MT_TREE_HEIGHT_MASK 0x7cU
#define MT_TREE_HEIGHT_MAX 31
/* Lock kind: 0x300 says a lock of the owner protects the tree. */
#define MT_LOCK_MASK 0x300U
#define MT_LOCK_EXTERN 0x300U

struct maple_tree {
	spinlock_t lock;
	unsigned int flags;
	void *root;
};
static_assert(sizeof(struct maple_tree) == 8);
static_assert(offsetof(struct maple_tree, flags) == 0);
static_assert(offsetof(struct maple_tree, root) == 4);

#define MTREE_INIT(name, _flags) { .lock = __SPIN_LOCK_UNLOCKED(name.lock), .flags = (_flags), .root = NULL }
#define DEFINE_MTREE(name) struct maple_tree name = MTREE_INIT(name, 0)

static inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
	spin_lock_init(&mt->lock);
	mt->flags = flags;
	mt->root = NULL;
}

static inline void mt_init(struct maple_tree *mt)
{
	mt_init_flags(mt, 0);
}

static inline bool mt_empty(const struct maple_tree *mt)
{
	return READ_ONCE(mt->root) == NULL;
}

static inline bool mt_in_rcu(const struct maple_tree *mt)
{
	return mt->flags & MT_RCU_MODE;
}

static inline bool mt_track_gaps(const struct maple_tree *mt)
{
	return mt->flags & MT_TRACK_GAPS;
}

static inline unsigned int mt_height(const struct maple_tree *mt)
{
	return (mt->flags & MT_TREE_HEIGHT_MASK) >> MT_TREE_HEIGHT_SHIFT;
}

#define mtree_lock(mt) spin_lock(&(mt)->lock)
#define mtree_unlock(mt) spin_unlock(&(mt)->lock)

/* ---- Nodes --------------------------------------------------------------- */

enum maple_type {
	mt_dense = 0,
	mt_leaf = 1,
	mt_range = 2,
	mt_gap_range = 3,
};

#define MAPLE_NODE_SIZE 256
#define MAPLE_DENSE_SLOTS 63
#define MAPLE_RANGE_SLOTS 32
#define MAPLE_RANGE_PIVOTS 31
#define MAPLE_GAP_SLOTS 21
#define MAPLE_GAP_PIVOTS 20
#define MAPLE_RESERVE_SLOTS 61

/* Per-kind capacities, indexed by enum maple_type. */
extern const unsigned int mt_slot_count[4];
extern const unsigned int mt_pivot_count[4];
extern const unsigned int mt_min_fill[4];

/* The first bytes of the last slot word (leaf, range) or the metadata word (gap range). */
struct maple_meta {
	unsigned char meta_end;
	unsigned char meta_gap;
	unsigned char pad[2];
};

/* A leaf or a range node: 31 pivots, 32 slots; slot 31 doubles as metadata. */
struct maple_range_node {
	unsigned long parent;
	unsigned long pivot[MAPLE_RANGE_PIVOTS];
	union {
		void *slot[MAPLE_RANGE_SLOTS];
		struct {
			void *pad[MAPLE_RANGE_SLOTS - 1];
			struct maple_meta meta;
		};
	};
};

/* An internal node of a gap-tracking tree. */
struct maple_gap_node {
	unsigned long parent;
	unsigned long pivot[MAPLE_GAP_PIVOTS];
	void *slot[MAPLE_GAP_SLOTS];
	unsigned long gap[MAPLE_GAP_SLOTS];
	struct maple_meta meta;
};

struct maple_dense_node {
	unsigned long parent;
	void *slot[MAPLE_DENSE_SLOTS];
};

/*
 * A node removed from the tree: its parent word names the node itself, and
 * the destroy walk keeps its bookkeeping in the first words.
 */
struct maple_dead_node {
	unsigned long parent;
	struct callback_head rcu;
	unsigned long walk_parent;
	unsigned char walk_slot;
	unsigned int walk_kind;
	unsigned char walk_count;
};

/* A node of the "maple_node" cache used as a container of spare nodes. */
struct node_reserve {
	unsigned long total;
	unsigned char held;
	unsigned long wanted;
	struct maple_node *slot[MAPLE_RESERVE_SLOTS];
};

struct maple_node {
	union {
		unsigned long parent;
		struct maple_range_node mr;
		struct maple_gap_node mg;
		struct maple_dense_node md;
		struct maple_dead_node dead;
		struct node_reserve reserve;
	};
} __aligned(MAPLE_NODE_SIZE);

static_assert(sizeof(struct maple_range_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(struct maple_gap_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(struct maple_dense_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(struct node_reserve) == MAPLE_NODE_SIZE);
static_assert(sizeof(struct maple_node) == MAPLE_NODE_SIZE);
static_assert(alignof(struct maple_node) == MAPLE_NODE_SIZE);
static_assert(offsetof(struct maple_range_node, pivot) == 4);
static_assert(offsetof(struct maple_range_node, slot) == 128);
static_assert(offsetof(struct maple_range_node, meta) == 252);
static_assert(offsetof(struct maple_gap_node, slot) == 84);
static_assert(offsetof(struct maple_gap_node, gap) == 168);
static_assert(offsetof(struct maple_gap_node, meta) == 252);
static_assert(offsetof(struct maple_dead_node, rcu) == 4);
static_assert(sizeof(struct maple_dead_node) <= offsetof(struct maple_range_node, slot));
static_assert(sizeof(struct maple_dead_node) <= offsetof(struct maple_gap_node, slot));
static_assert(offsetof(struct node_reserve, slot) == 12);

/*
 * A node reference: the node's address | kind << 3 | 4. The root word adds 2.
 * Kept as a pointer to an incomplete type so that it is never dereferenced.
 */
struct maple_enode;

#define MAPLE_ROOT_NODE 0x2UL
#define MAPLE_ENODE_FLAG 0x4UL
#define MAPLE_NODE_MASK (~0xffUL)

static inline struct maple_node *mte_to_node(const struct maple_enode *enode)
{
	return (struct maple_node *)((unsigned long)enode & MAPLE_NODE_MASK);
}

static inline enum maple_type mte_node_type(const struct maple_enode *enode)
{
	return (enum maple_type)(((unsigned long)enode >> 3) & 0xf);
}

static inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << 3) | MAPLE_ENODE_FLAG);
}

static inline bool ma_is_leaf(enum maple_type type)
{
	return type < mt_range;
}

/* A node reference, as opposed to a status value or an error entry. */
static inline bool mte_is_node(const struct maple_enode *enode)
{
	unsigned long v = (unsigned long)enode;

	return (v & 3) == 0 && (v & MAPLE_ENODE_FLAG) && v > 0xfff;
}

/* The root word holds a node when its low two bits are 2 and its value is above 0x1000. */
static inline bool mt_root_is_node(const void *root)
{
	return ((unsigned long)root & 3) == 2 && (unsigned long)root > 0x1000;
}

/* The node reference in a root word that holds a node. */
static inline struct maple_enode *mt_root_enode(const void *root)
{
	return (struct maple_enode *)((unsigned long)root & ~MAPLE_ROOT_NODE);
}

static inline bool ma_is_root(const struct maple_node *node)
{
	return READ_ONCE(node->parent) & 1;
}

static inline bool ma_dead_node(const struct maple_node *node)
{
	return (READ_ONCE(node->parent) & MAPLE_NODE_MASK) == (unsigned long)node;
}

static inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	return type == mt_gap_range ? node->mg.pivot : node->mr.pivot;
}

static inline void **ma_slots(struct maple_node *node, enum maple_type type)
{
	return type == mt_gap_range ? node->mg.slot : type == mt_dense ? node->md.slot : node->mr.slot;
}

static inline struct maple_meta *ma_meta(struct maple_node *node, enum maple_type type)
{
	return type == mt_gap_range ? &node->mg.meta : &node->mr.meta;
}

/* The slot a node occupies in its parent, from its parent word (0 for the root). */
static inline unsigned int node_parent_slot(const struct maple_node *node)
{
	unsigned long p = READ_ONCE(node->parent);

	if (p & 1)
		return 0;
	if (p & 2)
		return (p & 0xfc) >> 3;
	return (p & 0xfc) >> 2;
}

/* The offset of the last used slot of a node of that kind covering up to max. */
unsigned char node_data_end(struct maple_node *node, enum maple_type type, unsigned long max);
void leaf_set_meta(struct maple_node *node, enum maple_type type, unsigned long max, unsigned char end);
void tree_set_height(struct maple_tree *mt, unsigned int height);

/* ---- The operation state ------------------------------------------------- */

/* Status values of the state's node field. */
#define ST_UNWALKED ((struct maple_enode *)1UL)
#define ST_IN_ROOT ((struct maple_enode *)5UL)
#define ST_NOTHING ((struct maple_enode *)9UL)
#define ST_PAUSED ((struct maple_enode *)0x11UL)
#define ST_ABOVE_MAX ((struct maple_enode *)0x21UL)
#define ST_BELOW_MIN ((struct maple_enode *)0x41UL)

/* State flags. */
#define MSF_BULK_LOAD 0x1
#define MSF_TAIL_REBALANCE 0x2
#define MSF_PREALLOCATED 0x4

/* The offset of a state whose entry lives in the root word, or of an empty tree. */
#define MAPLE_ROOT_OFFSET 63

struct ma_state {
	struct maple_tree *tree;
	unsigned long index;
	unsigned long last;
	struct maple_enode *node;
	unsigned long min;
	unsigned long max;
	struct node_reserve *alloc;
	unsigned char depth;
	unsigned char offset;
	unsigned char flags;
};

#define MA_STATE(name, mt, first, end)                                             \
	struct ma_state name = { .tree = (mt), .index = (first), .last = (end),    \
				 .node = ST_UNWALKED, .min = 0, .max = ULONG_MAX,  \
				 .alloc = NULL, .depth = 0, .offset = 0, .flags = 0 }

static inline bool mas_is_err(const struct ma_state *mas)
{
	unsigned long v = (unsigned long)mas->node;

	return (v & 3) == 2 && v >= 0xffffc006UL;
}

static inline int mas_errno(const struct ma_state *mas)
{
	return mas_is_err(mas) ? (int)((long)mas->node >> 2) : 0;
}

static inline void mas_set_err(struct ma_state *mas, int err)
{
	mas->node = (struct maple_enode *)xa_mk_err(err);
}

static inline void mas_pause(struct ma_state *mas)
{
	mas->node = ST_PAUSED;
}

/* Walk again from the root before the next operation. */
static inline void mas_reset(struct ma_state *mas)
{
	mas->node = ST_UNWALKED;
}

static inline void mas_set_range(struct ma_state *mas, unsigned long first, unsigned long last)
{
	mas->index = first;
	mas->last = last;
	mas->node = ST_UNWALKED;
}

static inline void mas_set(struct ma_state *mas, unsigned long index)
{
	mas_set_range(mas, index, index);
}

/* ---- Reading ------------------------------------------------------------- */

void *mtree_load(struct maple_tree *mt, unsigned long index);
void *mas_walk(struct ma_state *mas);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);

/* Every entry from the state's position up to max. */
#define mas_for_each(mas, entry, max) while (((entry) = mas_find((mas), (max))) != NULL)

/*
 * Every entry of [*index, max]. mt_find sets *index past the range found and
 * wraps it to 0 after a range ending at ULONG_MAX; mt_find_after stops there.
 */
#define mt_for_each(mt, entry, index, max)                                   \
	for ((entry) = mt_find((mt), &(index), (max)); (entry);              \
	     (entry) = mt_find_after((mt), &(index), (max)))

/* ---- Writing ------------------------------------------------------------- */

void *mas_store(struct ma_state *mas, void *entry);
__must_check int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(struct ma_state *mas, void *entry);
void *mas_erase(struct ma_state *mas);
__must_check int mtree_store_range(struct maple_tree *mt, unsigned long first, unsigned long last,
				   void *entry, gfp_t gfp);
__must_check int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
__must_check int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last,
				    void *entry, gfp_t gfp);
__must_check int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);

/* ---- Node reserves and destruction --------------------------------------- */

void mas_destroy(struct ma_state *mas);
__must_check int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
__must_check int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries);
void __mt_destroy(struct maple_tree *mt);
void mtree_destroy(struct maple_tree *mt);

/* ---- Gaps ---------------------------------------------------------------- */

__must_check int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max,
				unsigned long size);
__must_check int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
				    unsigned long size);
__must_check int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry,
				   unsigned long size, unsigned long min, unsigned long max, gfp_t gfp);
__must_check int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry,
				    unsigned long size, unsigned long min, unsigned long max, gfp_t gfp);

/* ---- Start-up ------------------------------------------------------------ */

/* Creates the "maple_node" cache; the main start-up calls it once. */
void maple_cache_setup(void);
void maple_tree_init(void);
