// Maple tree: nodes and their encoding, walking and iteration, node reserves,
// destruction, gap tracking and the free-range searches. The write path is
// in maple_tree_store.cpp.
#include "maple_tree_internal.h"

// Indexed by enum maple_type, so the entries must keep the enum's order. Leaf and range nodes
// share one layout and so one pair of limits.
const unsigned int mt_slot_count[4] = { MAPLE_DENSE_SLOTS, MAPLE_RANGE_SLOTS, MAPLE_RANGE_SLOTS,
					MAPLE_GAP_SLOTS };
// Slot i ends at pivot i. The last slot in use needs no pivot, as it ends at the node's own max,
// which is passed down during a walk and not stored in the node.
const unsigned int mt_pivot_count[4] = { 0, MAPLE_RANGE_PIVOTS, MAPLE_RANGE_PIVOTS,
					 MAPLE_GAP_PIVOTS };
const unsigned int mt_min_fill[4] = { 31, 14, 14, 9 };

struct kmem_cache *maple_node_cache;

void __init maple_cache_setup(void)
{
	// Aligning nodes to their own size keeps the low address bits zero. Parent words, child
	// references and the reserve pointer store slots, types and tags in those bits. With
	// SLAB_PANIC a failure halts the boot, so the result needs no check.
	maple_node_cache = kmem_cache_create("maple_node", sizeof(struct maple_node),
					     sizeof(struct maple_node), SLAB_PANIC, NULL);
}

void __init maple_tree_init(void)
{
	maple_cache_setup();
}

/* ---- Encoding ------------------------------------------------------------- */

void tree_set_height(struct maple_tree *mt, unsigned int height)
{
	// The shifted height is not masked below, so a larger value would spill into neighbouring flag
	// bits.
	BUG_ON(height > MT_TREE_HEIGHT_MAX);
	mt->flags = (mt->flags & ~MT_TREE_HEIGHT_MASK) | (height << MT_TREE_HEIGHT_SHIFT);
}

// Returns the offset of the last slot in use, not a count. A lock-free caller may read a node
// while it is being replaced, so the result counts only once ma_dead_node has been checked after
// the read.
unsigned char node_data_end(struct maple_node *node, enum maple_type type, unsigned long max)
{
	unsigned long p;

	switch (type) {
	case mt_gap_range:
		return READ_ONCE(node->mg.meta.meta_end);
	case mt_leaf:
	case mt_range:
		// The last pivot tells how full the node is. Zero means it is unused, so the metadata
		// holds the end. Equal to max, it closes the last range itself. Otherwise one more slot
		// follows it and runs up to max.
		p = READ_ONCE(node->mr.pivot[MAPLE_RANGE_PIVOTS - 1]);
		if (!p)
			return READ_ONCE(node->mr.meta.meta_end);
		if (p == max)
			return MAPLE_RANGE_PIVOTS - 1;
		return MAPLE_RANGE_PIVOTS;
	default:
		return 0;
	}
}

// Records the end of a freshly written node where node_data_end will look for it. The argument end
// is the last offset written, which may still be one short of the real end.
void leaf_set_meta(struct maple_node *node, enum maple_type type, unsigned long max,
		   unsigned char end)
{
	unsigned long *pivots = ma_pivots(node, type);
	struct maple_meta *meta;

	if (end >= mt_pivot_count[type])
		return;
	// A pivot below max leaves a tail that belongs to the next slot. With max 100, pivots 10 and
	// 50 and end 1, slot 2 covers 51 to 100, so the end becomes 2.
	if (pivots[end] && pivots[end] < max)
		end++;
	// When the final slot is in use no metadata is written, and node_data_end works from the last
	// pivot instead.
	if (end < mt_slot_count[type] - 1) {
		meta = ma_meta(node, type);
		meta->meta_end = end;
		meta->meta_gap = 0;
	}
}

/* ---- Walking ---------------------------------------------------------------- */

void *mas_start(struct ma_state *mas)
{
	void *root;

	mas->min = 0;
	mas->max = ULONG_MAX;
	mas->depth = 0;
	for (;;) {
		// The root word is read afresh on each pass. A dead root node means a writer has replaced
		// it, so the loop repeats until it meets a live node, a plain entry or NULL.
		root = READ_ONCE(mas->tree->root);
		if (mt_root_is_node(root)) {
			mas->node = mt_root_enode(root);
			mas->depth = 1;
			mas->offset = 0;
			if (ma_dead_node(mas_mn(mas)))
				continue;
			return NULL;
		}
		mas->offset = MAPLE_ROOT_OFFSET;
		if (!root) {
			mas->node = ST_NOTHING;
			return NULL;
		}
		// A root word that is not a node is the entry for index 0 alone, so another index gets
		// NULL although the state says ST_IN_ROOT.
		mas->node = ST_IN_ROOT;
		return mas->index ? NULL : root;
	}
}

// Descends from the state's node to the leaf slot that holds index. It works on local copies and
// writes the state at the leaf, so a dead node on the way changes nothing but node, which becomes
// ST_UNWALKED. Callers must test for that, because NULL is also a valid result for an empty range.
void *range_descend(struct ma_state *mas)
{
	struct maple_enode *next = mas->node;
	unsigned long min = mas->min, max = mas->max, lo, hi;
	unsigned char depth = mas->depth;

	for (;;) {
		struct maple_node *node = mte_to_node(next);
		enum maple_type type = mte_node_type(next);
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, max), off = 0;
		void *entry;

		if (ma_dead_node(node))
			break;
		// Finds the first slot whose pivot is not below index. With pivots 10 and 20 and index 15
		// it stops at offset 1, giving lo 11 and hi 20.
		while (off < end && READ_ONCE(pivots[off]) < mas->index)
			off++;
		lo = off ? READ_ONCE(pivots[off - 1]) + 1 : min;
		hi = off < end ? READ_ONCE(pivots[off]) : max;
		entry = READ_ONCE(ma_slots(node, type)[off]);
		// The pivots and the slot were read without a lock. They can be used only if the node is
		// still alive after the reads, or a stale child pointer could be followed.
		if (ma_dead_node(node))
			break;
		if (ma_is_leaf(type)) {
			mas->node = next;
			mas->offset = off;
			// Index and last widen here from the index searched for to the whole range of the
			// slot. Code that needs the old values must save them first.
			mas->index = lo;
			mas->last = hi;
			mas->min = min;
			mas->max = max;
			mas->depth = depth;
			return entry;
		}
		next = (struct maple_enode *)entry;
		min = lo;
		max = hi;
		depth++;
	}
	mas->node = ST_UNWALKED;
	return NULL;
}

/* The descent to the leaf holding index, leaving index and last alone. */
void write_walk_index(struct ma_state *mas)
{
	unsigned long index = mas->index, last = mas->last;

	for (;;) {
		// A state already on a node descends from there within its min and max. One without a node
		// starts at the root, which is also how the loop recovers after a dead node.
		if (!mas_is_node(mas))
			mas_start(mas);
		if (!mas_is_node(mas))
			break;
		range_descend(mas);
		if (mas->node != ST_UNWALKED)
			break;
	}
	mas->index = index;
	mas->last = last;
}

// Walks from the root to index, whatever the state held before, and sets index and last to the
// range found. NULL may mean an empty range in a leaf, an empty tree or an index above a lone root
// entry; the state's node tells these apart.
void *mas_walk(struct ma_state *mas)
{
	void *entry;

	for (;;) {
		mas->node = ST_UNWALKED;
		entry = mas_start(mas);
		if (mas->node == ST_NOTHING) {
			mas->index = 0;
			mas->last = ULONG_MAX;
			return NULL;
		}
		if (mas->node == ST_IN_ROOT) {
			if (mas->index == 0) {
				mas->last = 0;
				return entry;
			}
			// A lone root entry covers index 0, so a higher index lies in one empty range from 1
			// to the top.
			mas->index = 1;
			mas->last = ULONG_MAX;
			mas->node = ST_NOTHING;
			return NULL;
		}
		entry = range_descend(mas);
		if (mas->node != ST_UNWALKED)
			return entry;
	}
}

// A lookup without a state. It tracks max alone, which finding a node's end requires, and starts
// over from the root when a node proves dead.
void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	void *entry;

	rcu_read_lock();
retry:
	entry = READ_ONCE(mt->root);
	if (!mt_root_is_node(entry)) {
		if (index)
			entry = NULL;
	} else {
		struct maple_enode *next = mt_root_enode(entry);
		unsigned long max = ULONG_MAX;

		for (;;) {
			struct maple_node *node = mte_to_node(next);
			enum maple_type type = mte_node_type(next);
			unsigned long *pivots = ma_pivots(node, type);
			unsigned char end = ma_data_end(node, type, max), off = 0;

			if (ma_dead_node(node))
				goto retry;
			while (off < end && READ_ONCE(pivots[off]) < index)
				off++;
			if (off < end)
				max = READ_ONCE(pivots[off]);
			entry = READ_ONCE(ma_slots(node, type)[off]);
			if (ma_dead_node(node))
				goto retry;
			if (ma_is_leaf(type))
				break;
			next = (struct maple_enode *)entry;
		}
	}
	rcu_read_unlock();
	// A zero entry marks a reserved range. It is turned into NULL here, while the mas_ functions
	// hand it on to their callers.
	if (xa_is_zero(entry))
		entry = NULL;
	return entry;
}

// Moves the state to its parent, with offset set to the slot it came from, and works out the
// parent's min and max. Returns 1 if a node turned out dead; the state may then be half changed
// and the caller must walk again.
int state_ascend(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas), *pnode, *a;
	enum maple_type ptype = mt_internal_type(mas->tree);
	unsigned long p, min = 0, max = ULONG_MAX;
	bool have_min, have_max;

	if (ma_is_root(node)) {
		mas->offset = 0;
		return 0;
	}
	p = READ_ONCE(node->parent);
	// A dead node's parent word points back at the node itself.
	if ((p & MAPLE_NODE_MASK) == (unsigned long)node)
		return 1;
	mas->offset = node_parent_slot(node);
	pnode = (struct maple_node *)(p & MAPLE_NODE_MASK);
	// The slot and the parent address come from separate reads, so the word is compared again to
	// be sure both belong to the same parent.
	if (READ_ONCE(node->parent) != p)
		return 1;
	mas->node = mt_mk_node(pnode, ptype);
	if (mas->depth)
		mas->depth--;
	if (ma_is_root(pnode)) {
		mas->min = 0;
		mas->max = ULONG_MAX;
		return 0;
	}
	/* A child starting at 0 or ending at the top gives its parent the same bound. */
	have_min = mas->min == 0;
	have_max = mas->max == ULONG_MAX;
	a = pnode;
	// Bounds are not stored in nodes, so they come from the ancestors' pivots. In slot 2 under
	// pivots 99, 199 and 299 the node spans 200 to 299. In slot 0 the max is 99 and the min must
	// come from higher up. If the root is reached first, the defaults 0 and ULONG_MAX are right.
	while (!(have_min && have_max) && !ma_is_root(a)) {
		unsigned long ap = READ_ONCE(a->parent);
		struct maple_node *gp = (struct maple_node *)(ap & MAPLE_NODE_MASK);
		unsigned int s = node_parent_slot(a);
		unsigned long *gpivots = ma_pivots(gp, ptype);

		if (gp == a)
			return 1;
		if (!have_min && s > 0) {
			min = READ_ONCE(gpivots[s - 1]) + 1;
			have_min = true;
		}
		if (!have_max && s < mt_pivot_count[ptype]) {
			max = READ_ONCE(gpivots[s]);
			have_max = true;
		}
		if (ma_dead_node(gp) || READ_ONCE(a->parent) != ap)
			return 1;
		a = gp;
	}
	mas->min = min;
	mas->max = max;
	return 0;
}

/* ---- Iteration ------------------------------------------------------------------ */

enum { LEAF_FOUND, LEAF_NONE, LEAF_DEAD };

/* Moves the state from its leaf to the next leaf of the tree. */
static int next_leaf(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type;
	unsigned long *pivots, min, max;
	struct maple_enode *enode;
	unsigned char end, off;
	int levels = 0;

	// Climbs until an ancestor has a slot to the right of the path, counting the levels so that
	// the descent below can return to leaf depth.
	do {
		if (ma_is_root(node))
			return LEAF_NONE;
		if (state_ascend(mas))
			return LEAF_DEAD;
		levels++;
		node = mas_mn(mas);
		end = ma_data_end(node, mas_type(mas), mas->max);
		if (ma_dead_node(node))
			return LEAF_DEAD;
	} while (mas->offset >= end);

	type = mas_type(mas);
	pivots = ma_pivots(node, type);
	off = mas->offset + 1;
	min = READ_ONCE(pivots[off - 1]) + 1;
	max = off < end ? READ_ONCE(pivots[off]) : mas->max;
	enode = (struct maple_enode *)READ_ONCE(ma_slots(node, type)[off]);
	if (ma_dead_node(node))
		return LEAF_DEAD;
	mas->depth++;
	// The slot read above already went down one level, so levels - 1 remain. After a climb of two,
	// one more step reaches the leaf.
	while (--levels) {
		struct maple_node *cn = mte_to_node(enode);
		enum maple_type ct = mte_node_type(enode);
		unsigned char cend = ma_data_end(cn, ct, max);
		struct maple_enode *next;

		// On the leftmost path min stays as it is and max shrinks to the first pivot. A node with
		// a single slot passes its max on unchanged.
		if (cend)
			max = READ_ONCE(ma_pivots(cn, ct)[0]);
		next = (struct maple_enode *)READ_ONCE(ma_slots(cn, ct)[0]);
		if (ma_dead_node(cn))
			return LEAF_DEAD;
		enode = next;
		mas->depth++;
	}
	mas->node = enode;
	mas->min = min;
	mas->max = max;
	mas->offset = 0;
	return LEAF_FOUND;
}

/* Moves the state from its leaf to the previous leaf of the tree. */
static int prev_leaf(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type;
	unsigned long *pivots, min, max;
	struct maple_enode *enode;
	unsigned char end, off;
	int levels = 0;

	do {
		if (ma_is_root(node))
			return LEAF_NONE;
		if (state_ascend(mas))
			return LEAF_DEAD;
		levels++;
		node = mas_mn(mas);
		if (ma_dead_node(node))
			return LEAF_DEAD;
	} while (mas->offset == 0);

	type = mas_type(mas);
	pivots = ma_pivots(node, type);
	end = ma_data_end(node, type, mas->max);
	off = mas->offset - 1;
	// The slot the state came from must lie within the node's end. If it does not, the node
	// changed between the reads, and it is treated as dead.
	if (off >= end)
		return LEAF_DEAD;
	max = READ_ONCE(pivots[off]);
	min = off ? READ_ONCE(pivots[off - 1]) + 1 : mas->min;
	enode = (struct maple_enode *)READ_ONCE(ma_slots(node, type)[off]);
	if (ma_dead_node(node))
		return LEAF_DEAD;
	mas->depth++;
	while (--levels) {
		struct maple_node *cn = mte_to_node(enode);
		enum maple_type ct = mte_node_type(enode);
		unsigned char cend = ma_data_end(cn, ct, max);
		struct maple_enode *next;

		// On the rightmost path max stays and min moves to just after the pivot before the last
		// slot.
		if (cend)
			min = READ_ONCE(ma_pivots(cn, ct)[cend - 1]) + 1;
		next = (struct maple_enode *)READ_ONCE(ma_slots(cn, ct)[cend]);
		if (ma_dead_node(cn))
			return LEAF_DEAD;
		enode = next;
		mas->depth++;
	}
	// The offset is left for step_prev, which starts from the last slot of the new leaf.
	mas->node = enode;
	mas->min = min;
	mas->max = max;
	return LEAF_FOUND;
}

// Used after a dead node: finds the position again from the root. Index and last then hold
// whatever range contains the index now, which may differ from the earlier one.
static void mas_rewalk(struct ma_state *mas, unsigned long index)
{
	mas->index = mas->last = index;
	mas_walk(mas);
}

/*
 * The forward step from the state's range: the next non-NULL entry (or the
 * next range at all when empty is set) starting at or below limit.
 */
static void *step_next(struct ma_state *mas, unsigned long limit, bool empty, bool mark)
{
	// The last index of the starting range. After a rewalk the state lands on the range that now
	// holds it, so stepping goes on above it and the caller's current entry is not returned again.
	unsigned long restart = mas->last;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	void **slots;
	unsigned char end, off;
	void *entry;

again:
	// The rewalk may have found a tree that no longer has nodes.
	if (!mas_is_node(mas))
		goto over;
	node = mas_mn(mas);
	type = mas_type(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	end = ma_data_end(node, type, mas->max);
	if (ma_dead_node(node))
		goto rewalk;
	off = mas->offset;
	// If the current range already reaches limit, no later range can start at or below it. Testing
	// this first keeps index and last unchanged.
	if (mas->max >= limit && (off >= end || READ_ONCE(pivots[off]) >= limit))
		goto over;
	for (;;) {
		if (off < end) {
			mas->index = READ_ONCE(pivots[off]) + 1;
			off++;
			mas->last = off < end ? READ_ONCE(pivots[off]) : mas->max;
		} else {
			int r = next_leaf(mas);

			if (r == LEAF_DEAD)
				goto rewalk;
			if (r == LEAF_NONE)
				goto over;
			node = mas_mn(mas);
			type = mas_type(mas);
			pivots = ma_pivots(node, type);
			slots = ma_slots(node, type);
			end = ma_data_end(node, type, mas->max);
			off = 0;
			mas->index = mas->min;
			mas->last = end ? READ_ONCE(pivots[0]) : mas->max;
		}
		mas->offset = off;
		entry = READ_ONCE(slots[off]);
		if (ma_dead_node(node))
			goto rewalk;
		if (entry || empty)
			return entry;
		// The next range would start above limit. With limit 50, an empty range from 40 to 60 ends
		// the search.
		if (mas->last >= limit)
			goto over;
	}
over:
	// The mas_next family records which end it ran off, so a later call in the other direction can
	// take up the entry there. The mas_find family leaves the state as it is.
	if (mark)
		mas->node = ST_ABOVE_MAX;
	return NULL;
rewalk:
	mas_rewalk(mas, restart);
	goto again;
}

/* The backward step: the previous non-NULL entry (or range) ending at or above limit. */
static void *step_prev(struct ma_state *mas, unsigned long limit, bool empty, bool mark)
{
	// The mirror of step_next: a rewalk goes to the first index of the starting range and steps
	// down from there.
	unsigned long restart = mas->index;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	void **slots;
	unsigned char end, off;
	void *entry;

again:
	if (!mas_is_node(mas))
		goto over;
	node = mas_mn(mas);
	type = mas_type(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	if (ma_dead_node(node))
		goto rewalk;
	off = mas->offset;
	if (mas->min <= limit && (off ? READ_ONCE(pivots[off - 1]) + 1 : mas->min) <= limit)
		goto over;
	for (;;) {
		if (off > 0) {
			off--;
			// Last must be taken from the old index before the next line overwrites it.
			mas->last = mas->index - 1;
			mas->index = off ? READ_ONCE(pivots[off - 1]) + 1 : mas->min;
		} else {
			int r;

			// Stops when the previous leaf would end below limit. The test for 0 comes first
			// because min - 1 would wrap there.
			if (mas->min == 0 || mas->min - 1 < limit)
				goto nothing;
			r = prev_leaf(mas);
			if (r == LEAF_DEAD)
				goto rewalk;
			if (r == LEAF_NONE)
				goto nothing;
			node = mas_mn(mas);
			type = mas_type(mas);
			pivots = ma_pivots(node, type);
			slots = ma_slots(node, type);
			end = ma_data_end(node, type, mas->max);
			off = end;
			mas->last = mas->max;
			mas->index = off ? READ_ONCE(pivots[off - 1]) + 1 : mas->min;
		}
		mas->offset = off;
		entry = READ_ONCE(slots[off]);
		if (ma_dead_node(node))
			goto rewalk;
		if (entry || empty)
			return entry;
		if (mas->index <= limit)
			goto over;
	}
// Falls through on purpose: with mark set, ST_NOTHING is replaced by ST_BELOW_MIN.
nothing:
	mas->node = ST_NOTHING;
over:
	if (mark)
		mas->node = ST_BELOW_MIN;
	return NULL;
rewalk:
	mas_rewalk(mas, restart);
	goto again;
}

// Dispatches on where the last operation left the state. On a node it steps at once; other states
// walk to index first and then step past the range found, except after running off the low end.
static void *mas_next_common(struct ma_state *mas, unsigned long max, bool empty)
{
	void *entry;

	if (max <= mas->last) {
		mas->node = ST_ABOVE_MAX;
		return NULL;
	}
	if (mas_is_node(mas))
		return step_next(mas, max, empty, true);
	// Nothing follows a lone root entry but the empty range from 1 to the top.
	if (mas->node == ST_IN_ROOT) {
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->node = ST_NOTHING;
		return NULL;
	}
	if (mas->node == ST_NOTHING) {
		mas_walk(mas);
		if (mas->node == ST_IN_ROOT) {
			mas->last = 0;
			return NULL;
		}
		if (mas->node == ST_NOTHING)
			return NULL;
		return step_next(mas, max, empty, true);
	}
	if (mas->node == ST_PAUSED || mas->node == ST_ABOVE_MAX || mas->node == ST_UNWALKED ||
	    mas->node == ST_BELOW_MIN) {
		// A state that ran off the low end has not yet returned the entry it stands at, so that
		// entry comes first. From the other states it would be a repeat, and the step goes past
		// it.
		bool below = mas->node == ST_BELOW_MIN;

		entry = mas_walk(mas);
		if (below && entry)
			return entry;
		if (mas->node == ST_IN_ROOT) {
			mas->index = 1;
			mas->last = ULONG_MAX;
			mas->node = ST_NOTHING;
			return NULL;
		}
		if (mas->node == ST_NOTHING)
			return NULL;
		return step_next(mas, max, empty, true);
	}
	return NULL;
}

void *mas_next(struct ma_state *mas, unsigned long max)
{
	return mas_next_common(mas, max, false);
}

// Returns NULL for an empty range too. The state's node, index and last tell that apart from the
// end of the search.
void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	return mas_next_common(mas, max, true);
}

// Unlike mas_next, a fresh state may get the entry at its own index, so a loop can begin with this
// call. A state already on a node moves on to what follows.
static void *mas_find_common(struct ma_state *mas, unsigned long max, bool empty)
{
	void *entry;

	if (mas_is_node(mas)) {
		if (mas->last >= max)
			return NULL;
		return step_next(mas, max, empty, false);
	}
	if (mas->node == ST_PAUSED) {
		// Tested before last is raised, so last is below max here and adding 1 cannot wrap.
		if (mas->last >= max)
			return NULL;
		mas->last++;
		mas->index = mas->last;
	} else if (mas->node == ST_NOTHING) {
		if (mas->last >= max)
			return NULL;
		mas->index = mas->last;
	} else if (mas->node == ST_ABOVE_MAX || mas->node == ST_BELOW_MIN) {
		if (max < mas->index) {
			mas->node = ST_ABOVE_MAX;
			return NULL;
		}
	} else if (mas->node == ST_UNWALKED) {
		if (mas->index > max)
			return NULL;
	} else if (mas->node == ST_IN_ROOT) {
		mas->node = ST_NOTHING;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return NULL;
	} else {
		return NULL;
	}
	entry = mas_walk(mas);
	if (entry)
		return entry;
	if (mas->node == ST_NOTHING)
		return NULL;
	if (mas->node == ST_IN_ROOT) {
		mas->node = ST_NOTHING;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return NULL;
	}
	/* The range forms report the empty range the walk landed in. */
	if (empty || mas->index == max)
		return NULL;
	return step_next(mas, max, empty, false);
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
	return mas_find_common(mas, max, false);
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	return mas_find_common(mas, max, true);
}

/* The entry at index 0 held in the root word, when the search may reach it. */
static void *mas_root_entry_rev(struct ma_state *mas, unsigned long min, bool mark)
{
	// The root entry sits at index 0, so a lower limit above 0 excludes it.
	if (min > 0) {
		mas->node = mark ? ST_BELOW_MIN : ST_NOTHING;
		return NULL;
	}
	mas->index = mas->last = 0;
	mas->node = ST_IN_ROOT;
	return READ_ONCE(mas->tree->root);
}

static void *mas_prev_common(struct ma_state *mas, unsigned long min, bool empty)
{
	void *entry;

	// A previous range would end below index, and so below min.
	if (min >= mas->index) {
		mas->node = ST_BELOW_MIN;
		return NULL;
	}
	for (;;) {
		if (mas_is_node(mas))
			return step_prev(mas, min, empty, true);
		if (mas->node == ST_IN_ROOT) {
			if (mas->index == 0) {
				mas->node = ST_NOTHING;
				return NULL;
			}
			return mas_root_entry_rev(mas, min, true);
		}
		// After running off the high end, the entry at the state's position is still due and is
		// returned first. If the walk finds none, the loop dispatches again on the state the walk
		// left.
		if (mas->node == ST_ABOVE_MAX) {
			entry = mas_walk(mas);
			if (entry)
				return entry;
			continue;
		}
		if (mas->node == ST_NOTHING || mas->node == ST_PAUSED || mas->node == ST_BELOW_MIN ||
		    mas->node == ST_UNWALKED) {
			mas_walk(mas);
			if (mas->node == ST_IN_ROOT) {
				if (mas->index == 0) {
					mas->node = ST_NOTHING;
					return NULL;
				}
				return mas_root_entry_rev(mas, min, true);
			}
			if (mas->node == ST_NOTHING) {
				if (mas->index == 0)
					return NULL;
				return mas_root_entry_rev(mas, min, true);
			}
			return step_prev(mas, min, empty, true);
		}
		return NULL;
	}
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
	return mas_prev_common(mas, min, false);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	return mas_prev_common(mas, min, true);
}

// The mirror of mas_find_common: a fresh state may return the entry at its own index, and one on a
// node steps down.
static void *mas_find_rev_common(struct ma_state *mas, unsigned long min, bool empty)
{
	void *entry;

	if (mas_is_node(mas)) {
		if (min < mas->index)
			return step_prev(mas, min, empty, false);
		return NULL;
	}
	if (mas->node == ST_PAUSED) {
		if (min >= mas->index) {
			mas->node = ST_NOTHING;
			return NULL;
		}
		// The test above ensures that index is greater than min, so it is at least 1 and the
		// subtraction cannot wrap.
		mas->index = mas->last = mas->index - 1;
		if (min > mas->index)
			return NULL;
	} else if (mas->node == ST_NOTHING) {
		if (min >= mas->index)
			return NULL;
		mas->last = mas->index;
	} else if (mas->node == ST_ABOVE_MAX || mas->node == ST_BELOW_MIN) {
		if (min >= mas->last) {
			mas->node = ST_BELOW_MIN;
			return NULL;
		}
		if (min > mas->index)
			return NULL;
	} else if (mas->node == ST_UNWALKED) {
		if (min > mas->index)
			return NULL;
	} else if (mas->node == ST_IN_ROOT) {
		mas->node = ST_NOTHING;
		return NULL;
	} else {
		return NULL;
	}
	entry = mas_walk(mas);
	if (entry)
		return entry;
	// The walk reports ST_NOTHING for an index above a lone root entry, so the search goes down to
	// index 0 and takes that entry if min allows.
	if (mas->node == ST_NOTHING)
		return mas_root_entry_rev(mas, min, false);
	if (mas->node == ST_IN_ROOT) {
		mas->node = ST_NOTHING;
		return NULL;
	}
	if (empty)
		return NULL;
	if (min > mas->index)
		return NULL;
	return step_prev(mas, min, empty, false);
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	return mas_find_rev_common(mas, min, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	return mas_find_rev_common(mas, min, true);
}

// Finds the first entry at or after *index up to max, skipping reserved zero entries, and moves
// *index just past the entry's range for the next call. When nothing is found *index stays as it
// was.
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	if (*index > max)
		return NULL;
	rcu_read_lock();
	for (;;) {
		entry = mas_start(&mas);
		if (!mas_is_node(&mas))
			break;
		entry = range_descend(&mas);
		if (mas.node != ST_UNWALKED)
			break;
	}
	if (entry && !xa_is_zero(entry)) {
		if (mas.node == ST_IN_ROOT)
			mas.last = 0;
		goto found;
	}
	// The mark argument makes step_next leave the node state when it runs out, which ends this
	// loop.
	while (mas_is_node(&mas) && mas.last < max) {
		entry = step_next(&mas, max, false, true);
		if (entry && !xa_is_zero(entry))
			goto found;
	}
	rcu_read_unlock();
	return NULL;
found:
	rcu_read_unlock();
	*index = mas.last + 1;
	return entry;
}

// An index of 0 means the last find wrapped: an entry ending at ULONG_MAX makes last + 1 equal 0.
// Without this test an iteration would start again from the bottom.
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	if (!*index)
		return NULL;
	return mt_find(mt, index, max);
}

// Returns the entry after the range that holds index, not the one at index.
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	rcu_read_lock();
	entry = mas_next(&mas, max);
	rcu_read_unlock();
	return entry;
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	rcu_read_lock();
	entry = mas_prev(&mas, min);
	rcu_read_unlock();
	return entry;
}

/* ---- Node reserves ------------------------------------------------------------------ */

static inline bool reserve_is_record(const struct node_reserve *r)
{
	// The alloc field has three forms: NULL for nothing, an odd value for a request without nodes,
	// and the address of a record. Node alignment leaves the low bit free for this.
	return r && !((unsigned long)r & 1);
}

unsigned long reserve_total(const struct ma_state *mas)
{
	return reserve_is_record(mas->alloc) ? mas->alloc->total : 0;
}

static unsigned long reserve_wanted(const struct ma_state *mas)
{
	if (!mas->alloc)
		return 0;
	if ((unsigned long)mas->alloc & 1)
		return (unsigned long)mas->alloc >> 1;
	return mas->alloc->wanted;
}

// Without a record to store it in, the count goes into the pointer itself: 3 becomes 7, that is 3
// shifted left by one plus the tag bit.
static void reserve_set_wanted(struct ma_state *mas, unsigned long wanted)
{
	if (reserve_is_record(mas->alloc))
		mas->alloc->wanted = wanted;
	else
		mas->alloc = wanted ? (struct node_reserve *)((wanted << 1) | 1) : NULL;
}

// Asks for the shortfall alone, so nodes already held are counted. Failure is reported through the
// state's error, not by a return value.
void reserve_ensure(struct ma_state *mas, unsigned long count, gfp_t gfp)
{
	unsigned long have = reserve_total(mas);

	if (have >= count)
		return;
	reserve_set_wanted(mas, count - have);
	reserve_fill(mas, gfp);
}

// Allocates the wanted nodes. The records are free nodes themselves: the head counts towards
// total, its slots hold further nodes, and slot 0 links to the previous record. On failure the
// nodes obtained are kept and the shortfall is stored, so a later call can continue.
void reserve_fill(struct ma_state *mas, gfp_t gfp)
{
	struct node_reserve *head = mas->alloc, *rec;
	unsigned long wanted, total, n;

	if (!head)
		return;
	if ((unsigned long)head & 1) {
		wanted = (unsigned long)head >> 1;
		if (!wanted)
			return;
		mas->alloc = head = NULL;
		total = 0;
	} else {
		wanted = head->wanted;
		if (!wanted)
			return;
		head->wanted = 0;
		total = head->total;
	}

	/*
	 * A preallocated store should find its nodes in the reserve. One that
	 * found none is reported; a shortfall of any size is then allocated
	 * here, since a store must never run out of nodes half-way.
	 */
	if (mas->flags & MSF_PREALLOCATED)
		WARN_ON_ONCE(!total);

	if (!head) {
		rec = (struct node_reserve *)kmem_cache_alloc(maple_node_cache, gfp);
		if (!rec)
			goto fail;
		rec->total = 1;
		rec->held = 0;
		rec->wanted = 0;
		mas->alloc = head = rec;
		total = 1;
		wanted--;
	}
	while (wanted) {
		// A full head is linked into slot 0 of a new node, which becomes the head and starts with
		// held at 1.
		if (head->held == MAPLE_RESERVE_SLOTS) {
			rec = (struct node_reserve *)kmem_cache_alloc(maple_node_cache, gfp);
			if (!rec)
				goto fail;
			rec->held = 1;
			rec->wanted = 0;
			rec->slot[0] = (struct maple_node *)head;
			mas->alloc = head = rec;
			total++;
			wanted--;
			continue;
		}
		n = min_t(unsigned long, MAPLE_RESERVE_SLOTS - head->held, wanted);
		if (!kmem_cache_alloc_bulk(maple_node_cache, gfp, n, (void **)&head->slot[head->held])) {
			// A failed bulk call may leave values in the array, and these must not pass for nodes.
			memset(&head->slot[head->held], 0, n * sizeof(head->slot[0]));
			goto fail;
		}
		// Slot 0 is later read as a record, by reserve_take when it becomes the head and by
		// mas_destroy when it follows the chain, so a plain node placed there needs valid counts.
		if (head->held == 0) {
			rec = (struct node_reserve *)head->slot[0];
			rec->held = 0;
			rec->wanted = 0;
			rec->total = 0;
		}
		head->held += n;
		total += n;
		wanted -= n;
	}
	head->total = total;
	return;

fail:
	if (head) {
		head->total = total;
		head->wanted = wanted;
	} else {
		mas->alloc = wanted ? (struct node_reserve *)((wanted << 1) | 1) : NULL;
	}
	mas_set_err(mas, -ENOMEM);
}

// Takes one zeroed node. With a total of 3, the head and two slots, it hands out slot 1, then the
// head itself while slot 0 takes over as head, and then that last node. An open request grows by
// one each time, because the shortfall does too.
struct maple_node *reserve_take(struct ma_state *mas)
{
	struct node_reserve *head = mas->alloc, *rec;
	struct maple_node *node;
	unsigned long w;

	if (WARN_ON_ONCE(!reserve_is_record(head) || !head->total))
		return NULL;
	w = head->wanted;
	if (head->total == 1) {
		node = (struct maple_node *)head;
		mas->alloc = NULL;
		if (w)
			reserve_set_wanted(mas, w + 1);
	} else if (head->held == 1) {
		// The head holds nothing but the link, so the record in slot 0 takes over the counts and
		// the old head is handed out.
		rec = (struct node_reserve *)head->slot[0];
		rec->total = head->total - 1;
		rec->wanted = w ? w + 1 : 0;
		mas->alloc = rec;
		node = (struct maple_node *)head;
	} else {
		head->held--;
		head->total--;
		node = head->slot[head->held];
		head->slot[head->held] = NULL;
		if (w)
			head->wanted = w + 1;
	}
	// Clears the addresses and counts left from the node's time in the reserve.
	memset(node, 0, sizeof(*node));
	return node;
}

// Puts a node back. It goes into a free slot of the head or, if there is none, becomes the new
// head with the old one in slot 0. Its counts are reset first because it may land in slot 0 and be
// read as a record.
void reserve_give(struct ma_state *mas, struct maple_node *node)
{
	struct node_reserve *r = (struct node_reserve *)node, *head = mas->alloc;
	unsigned long wanted = reserve_wanted(mas);

	r->held = 0;
	r->wanted = 0;
	if (reserve_is_record(head) && head->total && head->held < MAPLE_RESERVE_SLOTS) {
		head->slot[head->held++] = node;
		head->total++;
	} else {
		r->total = 1;
		if (reserve_is_record(head)) {
			r->slot[0] = (struct maple_node *)head;
			r->held = 1;
			r->total += head->total;
		}
		mas->alloc = r;
	}
	if (wanted > 1)
		wanted--;
	mas->alloc->wanted = wanted;
}

/* Frees a node that is marked dead: after a grace period, or into the reserve. */
void mas_release_node(struct ma_state *mas, struct maple_node *node)
{
	if (mas_in_rcu(mas))
		call_rcu(&node->dead.rcu, node_free_rcu_cb);
	else
		reserve_give(mas, node);
}

void mas_destroy(struct ma_state *mas)
{
	struct node_reserve *rec, *next;
	unsigned long count;

	if (mas->flags & MSF_TAIL_REBALANCE) {
		mas_bulk_tail(mas);
		mas->flags &= ~MSF_TAIL_REBALANCE;
	}
	mas->flags &= ~(MSF_BULK_LOAD | MSF_PREALLOCATED);

	if (reserve_is_record(mas->alloc)) {
		rec = mas->alloc;
		count = rec->total;
		while (count && rec) {
			// The link must be read before the record holding it is freed. Slot 0 is left out of
			// the bulk free because it is the next record.
			next = rec->held ? (struct node_reserve *)rec->slot[0] : NULL;
			if (rec->held > 1) {
				kmem_cache_free_bulk(maple_node_cache, rec->held - 1, (void **)&rec->slot[1]);
				count -= rec->held - 1;
			}
			kmem_cache_free(maple_node_cache, rec);
			count--;
			rec = next;
		}
	}
	mas->alloc = NULL;
}

// Reserves nodes for a bulk load. For 100 entries e is 201, giving 7 leaves and 1 inner node, so
// 11 nodes are requested with the 3 extra.
int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
	struct maple_enode *old = mas->node;
	unsigned long e, leaves, inner;

	mas->flags |= MSF_BULK_LOAD;
	e = 2 * nr_entries + 1;
	// If the doubling wrapped, the plain entry count is used as the estimate.
	if (e < nr_entries)
		e = nr_entries;
	leaves = e / 30 + (e % 30 != 0);
	inner = DIV_ROUND_UP(leaves, mt_track_gaps(mas->tree) ? 19 : 30);
	reserve_ensure(mas, leaves + inner + 3, GFP_KERNEL);
	if (mas_is_err(mas)) {
		// The error is stored in the node field, so the caller's position is put back once the
		// failure is known.
		mas->node = old;
		mas_destroy(mas);
		return -ENOMEM;
	}
	mas->flags |= MSF_PREALLOCATED;
	return 0;
}

// Returns true when the caller should try its store again. An error other than -ENOMEM, or no
// error, ends the operation and releases the reserve.
bool state_nomem(struct ma_state *mas, gfp_t gfp)
{
	struct maple_tree *mt = mas->tree;
	bool unlock;

	if (mas->node != (struct maple_enode *)xa_mk_err(-ENOMEM)) {
		mas_destroy(mas);
		return false;
	}
	// Clears the error and forces a new walk: the tree may change while the lock is dropped, so
	// the old position cannot be kept.
	mas->node = ST_UNWALKED;
	// An allocation that may sleep must not run under the tree's lock. An external lock belongs to
	// the caller and stays held.
	unlock = gfpflags_allow_blocking(gfp) && (mt->flags & MT_LOCK_MASK) != MT_LOCK_EXTERN;
	if (unlock)
		mtree_unlock(mt);
	reserve_fill(mas, gfp);
	if (unlock)
		mtree_lock(mt);
	/* Give up when nothing more could be had: the store cannot make progress. */
	if (mas_is_err(mas) || !reserve_total(mas)) {
		mas_destroy(mas);
		mas_set_err(mas, -ENOMEM);
		return false;
	}
	mas->node = ST_UNWALKED;
	return true;
}

/* ---- Destruction ------------------------------------------------------------------------ */

/* A child reference in an internal node; stops at NULL, the metadata word and collected addresses. */
static inline bool is_child_ref(const void *slot)
{
	return mte_is_node((const struct maple_enode *)slot) &&
	       mte_node_type((const struct maple_enode *)slot) != mt_dense;
}

// Marks the subtree dead from the top down and, with free set, frees it from the bottom up. It
// does not recurse: the way back is kept in the nodes' own dead fields. Without free, the
// collected child addresses stay in the slots for subtree_free_marked.
void subtree_destroy_walk(struct maple_enode *top, bool free)
{
	struct maple_node *t = mte_to_node(top), *x;
	enum maple_type type = mte_node_type(top);

	ma_set_dead(t);
	t->dead.walk_kind = type;
	if (ma_is_leaf(type)) {
		if (free)
			kmem_cache_free(maple_node_cache, t);
		return;
	}
	t->dead.walk_parent = (unsigned long)top;
	t->dead.walk_slot = 0;
	t->dead.walk_count = 0;
	x = t;
	for (;;) {
		enum maple_type xt = (enum maple_type)x->dead.walk_kind;
		void **slots = ma_slots(x, xt);
		unsigned char i = x->dead.walk_count;

		if (i < mt_slot_count[xt] && is_child_ref(slots[i])) {
			struct maple_enode *ce = (struct maple_enode *)slots[i];
			struct maple_node *c = mte_to_node(ce);
			enum maple_type ct = mte_node_type(ce);

			ma_set_dead(c);
			c->dead.walk_kind = ct;
			if (ma_is_leaf(ct)) {
				// The plain address replaces the tagged reference, so the first walk_count slots
				// form an array ready for the bulk free.
				slots[i] = c;
				x->dead.walk_count = i + 1;
				continue;
			}
			// An inner child is collected after its own subtree is finished, so it records its
			// parent and slot for the way back.
			c->dead.walk_parent = (unsigned long)mt_mk_node(x, xt);
			c->dead.walk_slot = i;
			c->dead.walk_count = 0;
			x = c;
			continue;
		}
		/* Every child of x is marked and collected. */
		if (free && x->dead.walk_count)
			kmem_cache_free_bulk(maple_node_cache, x->dead.walk_count, slots);
		if (x == t)
			break;
		{
			struct maple_node *p = mte_to_node((struct maple_enode *)x->dead.walk_parent);
			unsigned char s = x->dead.walk_slot;

			// The children of x have been dealt with, so x itself joins its parent's array and the
			// walk resumes at the next slot.
			ma_slots(p, (enum maple_type)p->dead.walk_kind)[s] = x;
			p->dead.walk_count = s + 1;
			x = p;
		}
	}
	if (free) {
		kmem_cache_free(maple_node_cache, t);
	} else if (t->dead.walk_count < mt_slot_count[type]) {
		/* Readers still in the top node find no data beyond slot 0. */
		struct maple_meta *meta = ma_meta(t, type);

		meta->meta_end = 0;
		meta->meta_gap = 0;
	}
}

// The second pass, run after the grace period. It relies on the addresses, kinds and counts that
// subtree_destroy_walk left behind, and must not treat the slots as tagged references.
static void subtree_free_marked(struct maple_node *t)
{
	struct maple_node *x;

	if (ma_is_leaf((enum maple_type)t->dead.walk_kind)) {
		kmem_cache_free(maple_node_cache, t);
		return;
	}
	x = t;
	for (;;) {
		/* Down to the lowest internal node below x. */
		for (;;) {
			void **slots = ma_slots(x, (enum maple_type)x->dead.walk_kind);
			struct maple_node *c;

			if (!x->dead.walk_count)
				break;
			c = (struct maple_node *)slots[0];
			// Leaves share one depth, so if the first child is a leaf its siblings are too, and x
			// can be emptied in one call.
			if (ma_is_leaf((enum maple_type)c->dead.walk_kind))
				break;
			x = c;
		}
		for (;;) {
			void **slots = ma_slots(x, (enum maple_type)x->dead.walk_kind);
			struct maple_node *p;
			unsigned char s;

			// This frees the children of x but not x, whose parent and slot are still needed
			// below. It goes later, with its parent's array.
			if (x->dead.walk_count)
				kmem_cache_free_bulk(maple_node_cache, x->dead.walk_count, slots);
			if (x == t) {
				kmem_cache_free(maple_node_cache, t);
				return;
			}
			p = mte_to_node((struct maple_enode *)x->dead.walk_parent);
			s = x->dead.walk_slot + 1;
			// A remaining sibling has its own subtree to empty first. After the last one the walk
			// moves up, and the parent's children are freed together.
			if (s < p->dead.walk_count) {
				x = (struct maple_node *)ma_slots(p, (enum maple_type)p->dead.walk_kind)[s];
				break;
			}
			x = p;
		}
	}
}

void subtree_free_rcu_cb(struct callback_head *head)
{
	subtree_free_marked(container_of(head, struct maple_node, dead.rcu));
}

void node_free_rcu_cb(struct callback_head *head)
{
	kmem_cache_free(maple_node_cache, container_of(head, struct maple_node, dead.rcu));
}

/* Marks a removed subtree dead and frees it, after a grace period in RCU mode. */
void subtree_drop(struct maple_tree *mt, struct maple_enode *top)
{
	if (mt_in_rcu(mt)) {
		// Marking comes before the grace period so that readers inside notice and start over. The
		// memory stays valid until they have left.
		subtree_destroy_walk(top, false);
		call_rcu(&mte_to_node(top)->dead.rcu, subtree_free_rcu_cb);
	} else {
		subtree_destroy_walk(top, true);
	}
}

void __mt_destroy(struct maple_tree *mt)
{
	void *root = mt->root;

	// The root is cleared before the nodes are marked. Readers that meet a dead root read this
	// word again, and would keep looping if it still pointed there.
	WRITE_ONCE(mt->root, NULL);
	if (mt_root_is_node(root))
		subtree_drop(mt, mt_root_enode(root));
	// Comes last because subtree_drop must still learn whether the tree is in RCU mode.
	mt->flags = 0;
}

void mtree_destroy(struct maple_tree *mt)
{
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

/* ---- Gaps --------------------------------------------------------------------------------- */

unsigned long ma_leaf_max_gap(struct maple_node *node, unsigned long min, unsigned long max)
{
	unsigned long *pivots = node->mr.pivot, best = 0, lo = min, hi, gap;
	void **slots = node->mr.slot;
	unsigned char end = ma_data_end(node, mt_leaf, max), i;

	for (i = 0; i <= end; i++) {
		hi = i < end ? pivots[i] : max;
		if (!slots[i]) {
			gap = hi - lo;
			// An empty range over the whole index space has one more index than the type can hold,
			// so the size stays at ULONG_MAX.
			gap = gap == ULONG_MAX ? ULONG_MAX : gap + 1;
			if (gap > best)
				best = gap;
		}
		lo = hi + 1;
	}
	return best;
}

unsigned long leaf_max_gap(struct ma_state *mas)
{
	return ma_leaf_max_gap(mas_mn(mas), mas->min, mas->max);
}

// A leaf is scanned, while a gap node answers from the offset of its largest gap kept in the
// metadata. That offset must therefore be kept up to date by gap_propagate.
unsigned long node_max_gap(struct maple_enode *enode, unsigned long min, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);

	switch (mte_node_type(enode)) {
	case mt_leaf:
		return ma_leaf_max_gap(node, min, max);
	case mt_gap_range:
		return node->mg.gap[node->mg.meta.meta_gap];
	default:
		BUG();
	}
}

/* The offset of the largest gap; the highest offset wins ties. */
unsigned char ma_meta_gap_scan(struct maple_node *node)
{
	unsigned char end = node->mg.meta.meta_end, i, best = end;

	for (i = end; i-- > 0;)
		if (node->mg.gap[i] > node->mg.gap[best])
			best = i;
	return best;
}

// Carries a changed largest gap towards the root and stops where a node's maximum stays the same.
// If gaps 5, 20, 8 become 5, 6, 8, the rescan picks slot 2, and 8 replaces 20 one level up.
void gap_propagate(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas), *p;
	unsigned long newgap, oldmax;
	unsigned char s, old;

	if (!mt_track_gaps(mas->tree) || ma_is_root(node))
		return;
	newgap = node_max_gap(mas->node, mas->min, mas->max);
	s = node_parent_slot(node);
	p = mte_parent_node(node);
	if (p->mg.gap[s] == newgap)
		return;
	for (;;) {
		old = p->mg.meta.meta_gap;
		oldmax = p->mg.gap[old];
		p->mg.gap[s] = newgap;
		// Only a fall of the current largest gap requires a rescan. For another slot one
		// comparison is enough, with ties going to the higher offset as in ma_meta_gap_scan.
		if (s == old) {
			if (newgap < oldmax)
				p->mg.meta.meta_gap = ma_meta_gap_scan(p);
		} else if (newgap > oldmax || (newgap == oldmax && s > old)) {
			p->mg.meta.meta_gap = s;
		}
		newgap = p->mg.gap[p->mg.meta.meta_gap];
		if (newgap == oldmax || ma_is_root(p))
			return;
		s = node_parent_slot(p);
		p = mte_parent_node(p);
		if (p->mg.gap[s] == newgap)
			return;
	}
}

/* ---- Free-range searches ------------------------------------------------------------------ */

enum { GAP_FOUND, GAP_DESCEND, GAP_NONE, GAP_BUSY };

/* The candidate gap of slot off: the child's largest gap, or an empty leaf slot's size in the window. */
static unsigned long gap_candidate(struct ma_state *mas, enum maple_type type, void **slots,
				   unsigned char off, unsigned long lo, unsigned long hi)
{
	unsigned long s, e;

	if (ma_is_leaf(type)) {
		if (slots[off])
			return 0;
		s = max(lo, mas->index);
		e = min(hi, mas->last);
		return e - s == ULONG_MAX ? ULONG_MAX : e - s + 1;
	}
	// The child's largest gap may lie outside the window, so a large enough value permits a
	// descent but does not promise a result.
	if (type == mt_gap_range)
		return mte_to_node(mas->node)->mg.gap[off];
	// Without gap records a child cannot be ruled out, so it has to be searched.
	return ULONG_MAX;
}

/* The part of [lo, hi] inside the window [index, last], as a count. */
static unsigned long window_part(const struct ma_state *mas, unsigned long lo, unsigned long hi)
{
	unsigned long s = max(lo, mas->index), e = min(hi, mas->last);

	if (s > e)
		return 0;
	return e - s == ULONG_MAX ? ULONG_MAX : e - s + 1;
}

/* One step of the upward search in the state's node, from its offset. */
static int gap_step_fwd(struct ma_state *mas, unsigned long size, unsigned long *found_lo)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mas_type(mas);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, mas->max), off;

	for (off = mas->offset; off <= end; off++) {
		unsigned long lo = ma_slot_min(pivots, off, mas->min);
		unsigned long hi = ma_slot_max(pivots, off, end, mas->max);

		if (hi < mas->index)
			continue;
		if (lo > mas->last)
			return GAP_BUSY;
		// Both tests are needed: the child must have a large enough gap, and its share of the
		// window must have room for one. A descent can still fail, and the search then climbs and
		// goes on to the right.
		if (gap_candidate(mas, type, slots, off, lo, hi) >= size &&
		    window_part(mas, lo, hi) >= size) {
			mas->offset = off;
			if (ma_is_leaf(type)) {
				*found_lo = lo;
				return GAP_FOUND;
			}
			mas->node = (struct maple_enode *)slots[off];
			mas->min = lo;
			mas->max = hi;
			mas->offset = 0;
			mas->depth++;
			return GAP_DESCEND;
		}
		if (hi >= mas->last)
			return GAP_BUSY;
	}
	// Leaves the offset at the end so that node_skip climbs instead of trying this node again.
	mas->offset = end;
	return GAP_NONE;
}

/* One step of the downward search in the state's node, from its offset. */
static int gap_step_rev(struct ma_state *mas, unsigned long size, unsigned long *found_hi)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mas_type(mas);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, mas->max);
	// Signed, because the loop ends by going below 0.
	int off = mas->offset > end ? end : mas->offset;

	for (; off >= 0; off--) {
		unsigned long lo = ma_slot_min(pivots, off, mas->min);
		unsigned long hi = ma_slot_max(pivots, off, end, mas->max);

		if (lo > mas->last)
			continue;
		if (hi < mas->index)
			return GAP_BUSY;
		if (gap_candidate(mas, type, slots, off, lo, hi) >= size &&
		    window_part(mas, lo, hi) >= size) {
			mas->offset = off;
			if (ma_is_leaf(type)) {
				*found_hi = min(hi, mas->last);
				return GAP_FOUND;
			}
			mas->node = (struct maple_enode *)slots[off];
			mas->min = lo;
			mas->max = hi;
			// The search runs downwards, so the child is entered at its last slot. The call relies
			// on mas->node already being the child.
			mas->offset = ma_data_end(mte_to_node(mas->node), mas_type(mas), hi);
			mas->depth++;
			return GAP_DESCEND;
		}
		if (lo <= mas->index)
			return GAP_BUSY;
	}
	mas->offset = 0;
	return GAP_NONE;
}

/* Moves to the next slot to the right at the lowest level that has one. */
static bool node_skip(struct ma_state *mas)
{
	if (mas_is_err(mas))
		return false;
	while (mas->offset >= ma_data_end(mas_mn(mas), mas_type(mas), mas->max)) {
		if (ma_is_root(mas_mn(mas))) {
			mas_set_err(mas, -EBUSY);
			return false;
		}
		// The ascent sets offset to the slot just left, so the increment after the loop moves to
		// its right neighbour.
		state_ascend(mas);
	}
	mas->offset++;
	return true;
}

/* Moves to the previous slot at the lowest level that has one. */
static bool node_rewind(struct ma_state *mas)
{
	if (mas_is_err(mas))
		return false;
	while (mas->offset == 0) {
		if (ma_is_root(mas_mn(mas))) {
			mas_set_err(mas, -EBUSY);
			return false;
		}
		state_ascend(mas);
	}
	mas->offset--;
	return true;
}

/* The answer of a search on a tree without nodes. */
static int gap_no_nodes(struct ma_state *mas, unsigned long min, unsigned long max,
			unsigned long size, bool rev)
{
	if (mas->tree->root) {
		/* The root word holds the entry at index 0. */
		if (min == 0)
			min = 1;
		// Min is at least 1 here, so the count cannot wrap.
		if (min > max || max - min + 1 < size)
			return -EBUSY;
	}
	// For the window 0 to 9 and size 4 the upward search gives 0 to 3, or 1 to 4 when index 0 is
	// taken. The downward search gives 6 to 9.
	if (rev) {
		mas->last = max;
		mas->index = max - size + 1;
	} else {
		mas->index = min;
		mas->last = min + size - 1;
	}
	return 0;
}

static bool gap_args_bad(unsigned long min, unsigned long max, unsigned long size)
{
	// Compares against size - 1 because max - min + 1 would wrap to 0 for the full index space.
	// Size 0 is rejected before the subtraction.
	return min > max || size == 0 || max - min < size - 1;
}

// Finds the lowest free range of size indices within min to max and returns it in index and last.
// During the search those two fields hold the window that the step functions clip against.
int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	unsigned long lo = 0;
	int r;

	if (gap_args_bad(min, max, size))
		return -EINVAL;
	if (mas->node == ST_UNWALKED) {
		mas_start(mas);
	} else if (mas_is_node(mas)) {
		/* A repeated search continues near its last answer. */
		if (mas->offset >= 2)
			mas->offset -= 2;
		else if (!node_skip(mas))
			return -EBUSY;
	} else if (mas_is_err(mas)) {
		return mas_errno(mas);
	} else {
		mas_start(mas);
	}
	if (!mas_is_node(mas))
		return gap_no_nodes(mas, min, max, size, false);

	mas->index = min;
	mas->last = max;
	for (;;) {
		r = gap_step_fwd(mas, size, &lo);
		if (r == GAP_FOUND)
			break;
		if (r == GAP_DESCEND)
			continue;
		if (r == GAP_BUSY || !node_skip(mas)) {
			mas_set_err(mas, -EBUSY);
			return -EBUSY;
		}
	}
	// A gap may begin below the window, and index still holds min. With min 10, size 8 and a gap
	// from 5 to 30, the answer is 10 to 17.
	if (lo > mas->index)
		mas->index = lo;
	mas->last = mas->index + size - 1;
	return 0;
}

// The mirror of mas_empty_area: it starts at the right-hand slots and places the answer at the top
// of the gap it finds.
int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
		       unsigned long size)
{
	unsigned long hi = 0;
	int r;

	if (gap_args_bad(min, max, size))
		return -EINVAL;
	if (mas->node == ST_UNWALKED) {
		mas_start(mas);
		if (mas_is_node(mas))
			mas->offset = ma_data_end(mas_mn(mas), mas_type(mas), mas->max);
	} else if (mas_is_node(mas)) {
		if (mas->offset >= 2)
			mas->offset -= 2;
		else if (!node_rewind(mas))
			return -EBUSY;
	} else if (mas_is_err(mas)) {
		return mas_errno(mas);
	} else {
		mas_start(mas);
		if (mas_is_node(mas))
			mas->offset = ma_data_end(mas_mn(mas), mas_type(mas), mas->max);
	}
	if (!mas_is_node(mas))
		return gap_no_nodes(mas, min, max, size, true);

	mas->index = min;
	mas->last = max;
	for (;;) {
		r = gap_step_rev(mas, size, &hi);
		if (r == GAP_FOUND)
			break;
		if (r == GAP_DESCEND)
			continue;
		if (r == GAP_BUSY || !node_rewind(mas)) {
			mas_set_err(mas, -EBUSY);
			return -EBUSY;
		}
	}
	// The step has already limited hi to max. With hi 30 and size 8 the answer is 23 to 30.
	mas->last = hi;
	mas->index = hi - size + 1;
	return 0;
}
