/*
 * What the two halves of the maple tree share: the node cache, the write
 * cursor, the big node and the helpers both use.
 * Not for users of the tree; they include <zelvo/maple_tree.h>.
 */
#pragma once

#include <zelvo/maple_tree.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <arch/barrier.h>

extern struct kmem_cache *maple_node_cache;

/* Every allocation made inside a store: no sleeping, no warning. */
#define MAPLE_STORE_GFP (GFP_NOWAIT | __GFP_NOWARN)
static_assert(MAPLE_STORE_GFP == 0x2800);

/* The state of one store. */
struct write_cursor {
	struct ma_state *mas;
	struct maple_node *node;
	unsigned long range_min;
	unsigned long range_max;
	enum maple_type kind;
	unsigned char end_offset;
	unsigned char node_end;
	unsigned long *pivots;
	unsigned long end_bound;
	void **slots;
	void *entry;
	void *content;
};

/*
 * The data of up to two nodes plus the ranges a store adds, gathered before
 * it is written out as one, two or three nodes. Every used position has its
 * pivot, the last one included. Gaps are kept only at the internal levels of
 * gap-tracking trees, which never hold more than 43 positions.
 */
#define BIG_NODE_PIVOTS 65
#define BIG_NODE_SLOTS 66
#define BIG_NODE_GAPS 43

struct big_node {
	unsigned long parent;
	unsigned long pivot[BIG_NODE_PIVOTS];
	union {
		void *slot[BIG_NODE_SLOTS];
		struct {
			void *pad[BIG_NODE_GAPS];
			unsigned long gap[BIG_NODE_GAPS];
		};
	};
	unsigned char end;
	enum maple_type kind;
};

/*
 * The new nodes of one level of a rebuild (left, middle, right: one to
 * three), with their ranges and their positions in the level above.
 */
struct rebuild_level {
	struct maple_enode *node[3];
	unsigned long min[3];
	unsigned long max[3];
	unsigned char pos[3];
	int nr;
};

/* What a rebuild carries: the old nodes at the edges of the part rebuilt, the new ones, the data. */
struct subtree_state {
	struct ma_state *orig_left;
	struct ma_state *orig_right;
	struct rebuild_level *made;
	struct big_node *big;
};

/* ---- Node helpers ---------------------------------------------------------- */

static inline struct maple_node *mas_mn(const struct ma_state *mas)
{
	return mte_to_node(mas->node);
}

static inline enum maple_type mas_type(const struct ma_state *mas)
{
	return mte_node_type(mas->node);
}

static inline bool mas_is_node(const struct ma_state *mas)
{
	return mte_is_node(mas->node);
}

static inline bool mas_in_rcu(const struct ma_state *mas)
{
	return mt_in_rcu(mas->tree);
}

static inline enum maple_type mt_internal_type(const struct maple_tree *mt)
{
	return mt_track_gaps(mt) ? mt_gap_range : mt_range;
}

/* The last index covered by slot off of a node with data end end and range up to max. */
static inline unsigned long ma_slot_max(const unsigned long *pivots, unsigned char off,
					unsigned char end, unsigned long max)
{
	return off < end ? pivots[off] : max;
}

static inline unsigned long ma_slot_min(const unsigned long *pivots, unsigned char off,
					unsigned long min)
{
	return off ? pivots[off - 1] + 1 : min;
}

/* The data end, never beyond the last slot even for a node read in a race. */
static inline unsigned char ma_data_end(struct maple_node *node, enum maple_type type,
					unsigned long max)
{
	unsigned char end = node_data_end(node, type, max);

	if (end >= mt_slot_count[type])
		end = mt_slot_count[type] - 1;
	return end;
}

static inline struct maple_node *mte_parent_node(const struct maple_node *node)
{
	return (struct maple_node *)(READ_ONCE(node->parent) & MAPLE_NODE_MASK);
}

/* Names parent (an internal node) as the parent of child, at slot. */
static inline void mte_set_parent(struct maple_enode *child, struct maple_enode *parent,
				  unsigned int slot)
{
	BUG_ON(ma_is_leaf(mte_node_type(parent)));
	WRITE_ONCE(mte_to_node(child)->parent,
		   (unsigned long)mte_to_node(parent) | ((unsigned long)slot << 3) | 6UL);
}

/* A removed node names itself as its parent; readers that see it walk again. */
static inline void ma_set_dead(struct maple_node *node)
{
	WRITE_ONCE(node->parent, (unsigned long)node);
	smp_wmb();
}

/* Publishes a completely filled node or word. */
#define ma_publish(p, v)                                                        \
	do {                                                                    \
		smp_wmb();                                                      \
		WRITE_ONCE(p, v);                                               \
	} while (0)

/* ---- Shared between the read and the write half --------------------------- */

void *mas_start(struct ma_state *mas);
void *range_descend(struct ma_state *mas);
int state_ascend(struct ma_state *mas);
void write_walk_index(struct ma_state *mas);

void reserve_ensure(struct ma_state *mas, unsigned long count, gfp_t gfp);
void reserve_fill(struct ma_state *mas, gfp_t gfp);
struct maple_node *reserve_take(struct ma_state *mas);
void reserve_give(struct ma_state *mas, struct maple_node *node);
unsigned long reserve_total(const struct ma_state *mas);
bool state_nomem(struct ma_state *mas, gfp_t gfp);
void mas_release_node(struct ma_state *mas, struct maple_node *node);

void subtree_destroy_walk(struct maple_enode *top, bool free);
void subtree_free_rcu_cb(struct callback_head *head);
void node_free_rcu_cb(struct callback_head *head);
void subtree_drop(struct maple_tree *mt, struct maple_enode *top);

unsigned long leaf_max_gap(struct ma_state *mas);
unsigned long ma_leaf_max_gap(struct maple_node *node, unsigned long min, unsigned long max);
unsigned long node_max_gap(struct maple_enode *enode, unsigned long min, unsigned long max);
unsigned char ma_meta_gap_scan(struct maple_node *node);
void gap_propagate(struct ma_state *mas);

/* The tail of a bulk load, run by mas_destroy. */
void mas_bulk_tail(struct ma_state *mas);
