// Maple tree write path: stores within a leaf, the big node with its commit,
// split, rebalance and spanning-store rebuilds, the end of a bulk load, and
// the store interfaces.
#include "maple_tree_internal.h"

static void write_modify(struct write_cursor *wr);
static void big_node_commit(struct write_cursor *wr);
static void write_spanning(struct write_cursor *wr);

// Takes from the reserve and has no way to report a shortage, so the caller must have called
// reserve_ensure for the whole rebuild and checked the state for an error first. The three callers
// of span_rebuild do this.
static struct maple_enode *take_node(struct ma_state *mas, enum maple_type type)
{
	struct maple_node *node = reserve_take(mas);

	/* Every rebuild ensured its worst case before it started. */
	BUG_ON(!node);
	return mt_mk_node(node, type);
}

// Caches the arrays and data end of the state's current node. It depends on mas->node and mas->max
// both being up to date, so write_walk calls it again after each step down.
static void write_cursor_load(struct write_cursor *wr)
{
	struct ma_state *mas = wr->mas;

	wr->node = mas_mn(mas);
	wr->kind = mas_type(mas);
	wr->pivots = ma_pivots(wr->node, wr->kind);
	wr->slots = ma_slots(wr->node, wr->kind);
	wr->node_end = ma_data_end(wr->node, wr->kind, mas->max);
}

/* ---- Walking for a write --------------------------------------------------------- */

static void write_prepare(struct write_cursor *wr)
{
	// Decides whether the walk can go on from the state's present node or has to restart at the
	// root. A state that keeps its node must have the whole store range inside that node's range.
	struct ma_state *mas = wr->mas;
	struct maple_node *node;
	enum maple_type type;

	// Resting states hold no position to write from, so they fall back to a walk from the root.
	// Other states without a node, an error among them, pass through unchanged.
	if (mas->node == ST_NOTHING || mas->node == ST_PAUSED || mas->node == ST_ABOVE_MAX ||
	    mas->node == ST_BELOW_MIN) {
		mas->node = ST_UNWALKED;
		return;
	}
	if (!mas_is_node(mas))
		return;
	node = mas_mn(mas);
	type = mas_type(mas);
	/* The walk only moves right from the state's slot. */
	if (mas->last > mas->max || mas->index < mas->min ||
	    mas->offset > ma_data_end(node, type, mas->max) ||
	    (mas->offset && ma_pivots(node, type)[mas->offset - 1] >= mas->index)) {
		mas->node = ST_UNWALKED;
		return;
	}
	// A NULL store that ends on the leaf's last index may have to merge with an empty first slot
	// in the next leaf. Starting at the root lets write_walk notice that.
	if (!wr->entry && ma_is_leaf(type) && mas->last == mas->max)
		mas->node = ST_UNWALKED;
}

/* Walks to the leaf of the store; false when the store spans leaves. */
static bool write_walk(struct write_cursor *wr)
{
	// Goes down one level per round, narrowing min and max to the chosen child. On true the cursor
	// describes the slot holding index. On false it may have stopped at an internal node, and
	// write_spanning then does its own walks.
	struct ma_state *mas = wr->mas;
	unsigned char off;

	for (;;) {
		write_cursor_load(wr);
		off = mas->offset;
		while (off < wr->node_end && mas->index > wr->pivots[off])
			off++;
		wr->range_max = ma_slot_max(wr->pivots, off, wr->node_end, mas->max);
		wr->range_min = ma_slot_min(wr->pivots, off, mas->min);
		mas->offset = wr->end_offset = off;
		if (mas->last >= wr->range_max) {
			// Crossing slots inside a leaf is fine, crossing its end is not. For a leaf covering 0
			// to 99, an entry over 90 to 99 stays in the leaf, but a NULL over the same range
			// counts as spanning, because the next leaf may start with an empty slot. At ULONG_MAX
			// there is no next leaf.
			if (ma_is_leaf(wr->kind)) {
				if (mas->last > mas->max ||
				    (mas->last == mas->max && !wr->entry && mas->last != ULONG_MAX))
					return false;
			} else if (mas->last > wr->range_max ||
				   (!wr->entry && mas->last != ULONG_MAX)) {
				return false;
			}
		}
		// At the leaf this is the old entry at index, which write_entry later returns. At internal
		// levels it is the child to enter next.
		wr->content = wr->slots[off];
		if (ma_is_leaf(wr->kind))
			return true;
		mas->min = wr->range_min;
		mas->max = wr->range_max;
		mas->node = (struct maple_enode *)wr->content;
		mas->offset = 0;
		mas->depth++;
	}
}

/* Finds the last slot the store overwrites; a NULL store takes in its empty neighbours. */
static void write_end_bound(struct write_cursor *wr)
{
	// Leaves keep no two empty slots side by side, so looking at one neighbour on each side is
	// enough. With A over 0 to 9, NULL over 10 to 19 and B over 20 to 29, a NULL store over 5 to 9
	// becomes one over 5 to 19, and A keeps 0 to 4.
	struct ma_state *mas = wr->mas;
	unsigned char end = wr->end_offset;

	while (end < wr->node_end && mas->last > wr->pivots[end])
		end++;
	wr->end_offset = end;
	wr->end_bound = ma_slot_max(wr->pivots, end, wr->node_end, mas->max);
	if (wr->entry)
		return;

	if (!wr->slots[end]) {
		mas->last = wr->end_bound;
	} else if (mas->last == wr->end_bound && end < wr->node_end && !wr->slots[end + 1]) {
		wr->end_offset = ++end;
		mas->last = wr->end_bound = ma_slot_max(wr->pivots, end, wr->node_end, mas->max);
	}
	// wr->content is left as it was even when the offset moves back a slot, so the caller still
	// gets the entry that stood at the index it asked for.
	if (!wr->content) {
		mas->index = wr->range_min;
	} else if (mas->index == wr->range_min && mas->offset > 0 && !wr->slots[mas->offset - 1]) {
		mas->offset--;
		mas->index = wr->range_min = ma_slot_min(wr->pivots, mas->offset, mas->min);
		wr->range_max = wr->pivots[mas->offset];
	}
}

/* The last used offset of the leaf after the store. */
static int write_new_end(const struct write_cursor *wr)
{
	// A store can leave a remainder in front of it and one behind it, hence the 2. Each border it
	// shares with an existing slot saves one, and so does each further slot it reaches into. With
	// node_end 5, a store strictly inside one slot gives 7; one that exactly covers slots 2 to 4
	// gives 5 + 2 - 2 - 1 - 1 = 3.
	const struct ma_state *mas = wr->mas;

	return wr->node_end + 2 - (wr->end_offset - mas->offset) - (wr->range_min == mas->index) -
	       (wr->end_bound == mas->last);
}

/* ---- Trees without nodes, and the whole range ---------------------------------- */

static void root_to_leaf(struct ma_state *mas, void *entry)
{
	// Builds the first leaf off to the side and publishes it last. If the reserve fails, the error
	// stays in the state and the tree is unchanged.
	struct maple_tree *mt = mas->tree;
	void *old = READ_ONCE(mt->root);
	struct maple_node *node;
	unsigned long *pivots;
	void **slots;
	unsigned char s = 0;

	reserve_ensure(mas, 1, MAPLE_STORE_GFP);
	if (mas_is_err(mas))
		return;
	node = reserve_take(mas);
	BUG_ON(!node);
	node->parent = (unsigned long)mt | 1;
	pivots = node->mr.pivot;
	slots = node->mr.slot;
	// Index 0 and the empty stretch before the store get their own slots. With an old entry at 0
	// and a store over 5 to 9, the pivots are 0, 4, 9 and ULONG_MAX, and meta_end is 3. pivots[0]
	// and the empty slots are not written, so this counts on reserve_take handing out a zeroed
	// node.
	if (mas->index > 0) {
		if (old) {
			/* The old root entry keeps index 0. */
			slots[0] = old;
			if (mas->index > 1)
				s = 1;
		}
		pivots[s] = mas->index - 1;
		s++;
	}
	slots[s] = entry;
	mas->offset = s;
	pivots[s] = mas->last;
	if (mas->last != ULONG_MAX) {
		pivots[s + 1] = ULONG_MAX;
		s++;
	}
	node->mr.meta.meta_end = s;
	node->mr.meta.meta_gap = 0;
	mas->node = mt_mk_node(node, mt_leaf);
	mas->min = 0;
	mas->max = ULONG_MAX;
	mas->depth = 1;
	tree_set_height(mt, 1);
	ma_publish(mt->root, (void *)((unsigned long)mas->node | MAPLE_ROOT_NODE));
}

/* A store into a tree that has no node: the root word or a first leaf. */
static void store_root(struct write_cursor *wr)
{
	// A tree without nodes can hold an entry at index 0 alone. A NULL store therefore has work to
	// do just when its range starts at 0.
	struct ma_state *mas = wr->mas;
	struct maple_tree *mt = mas->tree;

	if (!wr->entry) {
		if (mas->index == 0)
			WRITE_ONCE(mt->root, NULL);
		mas->node = ST_UNWALKED;
		return;
	}
	// The root word can hold an entry for the range 0 to 0 and nothing wider. An entry whose low
	// two bits are 10 goes into a leaf slot instead, where it does not share a word with the
	// root's own node mark.
	if (mas->index == 0 && mas->last == 0 && ((unsigned long)wr->entry & 3) != 2) {
		WRITE_ONCE(mt->root, wr->entry);
		mas->node = ST_UNWALKED;
		return;
	}
	root_to_leaf(mas, wr->entry);
}

/* A store over [0, ULONG_MAX]: one leaf, or an empty tree. */
static void root_replace(struct ma_state *mas, void *entry)
{
	struct maple_tree *mt = mas->tree;
	// Remembered here because the old tree is dropped at the very end, after the root word has
	// stopped pointing to it. A failed reserve returns before anything is changed.
	void *old = READ_ONCE(mt->root);
	struct maple_node *node;

	if (entry) {
		reserve_ensure(mas, 1, MAPLE_STORE_GFP);
		if (mas_is_err(mas))
			return;
		node = reserve_take(mas);
		BUG_ON(!node);
		node->parent = (unsigned long)mt | 1;
		node->mr.slot[0] = entry;
		node->mr.pivot[0] = ULONG_MAX;
		node->mr.meta.meta_end = 0;
		mas->node = mt_mk_node(node, mt_leaf);
		mas->min = 0;
		mas->max = ULONG_MAX;
		mas->offset = 0;
		mas->depth = 1;
		tree_set_height(mt, 1);
		ma_publish(mt->root, (void *)((unsigned long)mas->node | MAPLE_ROOT_NODE));
	} else {
		WRITE_ONCE(mt->root, NULL);
		tree_set_height(mt, 0);
		mas->node = ST_UNWALKED;
	}
	if (mt_root_is_node(old))
		subtree_drop(mt, mt_root_enode(old));
}

/* Publishes the state's new node in place of old and releases old. */
static void node_replace(struct ma_state *mas, struct maple_enode *old)
{
	// The new node takes over the old one's parent word, slot number included, so it lands in the
	// same slot of the parent. Children are not touched: a caller replacing an internal node must
	// give them their new parent itself.
	struct maple_tree *mt = mas->tree;
	struct maple_node *on = mte_to_node(old), *nn = mas_mn(mas);

	if (ma_is_root(on)) {
		nn->parent = (unsigned long)mt | 1;
		ma_publish(mt->root, (void *)((unsigned long)mas->node | MAPLE_ROOT_NODE));
	} else {
		struct maple_node *p = mte_parent_node(on);

		nn->parent = on->parent;
		ma_publish(ma_slots(p, mt_internal_type(mt))[node_parent_slot(on)], mas->node);
	}
	// Marked dead after the replacement is published, so that a reader who finds the mark and
	// walks again can reach the new node.
	ma_set_dead(on);
	mas_release_node(mas, on);
}

/* ---- The whole store --------------------------------------------------------------- */

static void *write_entry(struct write_cursor *wr)
{
	// Returns what stood at index before the store. That value says nothing about success: a
	// failed reserve is recorded in the state, and the caller has to look there.
	struct ma_state *mas = wr->mas;

	if (mas_is_err(mas))
		return NULL;
	if (mas->node == ST_UNWALKED)
		mas_start(mas);
	if (mas->node == ST_NOTHING || mas->node == ST_IN_ROOT) {
		void *root = READ_ONCE(mas->tree->root);

		wr->content = mas->index == 0 && !mt_root_is_node(root) ? root : NULL;
		if (mt_root_is_node(root)) {
			/* The state was stale: the tree has nodes now. */
			mas_start(mas);
		} else {
			store_root(wr);
			return wr->content;
		}
	}
	if (!write_walk(wr)) {
		write_spanning(wr);
		return wr->content;
	}
	// The range may grow here, so the test for the whole range has to come after it: a NULL store
	// over part of a leaf can turn into one over 0 to ULONG_MAX.
	write_end_bound(wr);
	if (mas->index == 0 && mas->last == ULONG_MAX)
		root_replace(mas, wr->entry);
	else
		write_modify(wr);
	return wr->content;
}

/* Rebuilds the leaf with the store applied in a new node (or a scratch copy). */
static bool write_node_store(struct write_cursor *wr, int n)
{
	// Returns false in two cases: the leaf would become too empty, or the reserve failed.
	// write_modify tells them apart by the state's error and sends the first on to
	// big_node_commit. In both cases nothing in the tree has changed yet.
	struct ma_state *mas = wr->mas;
	enum maple_type kind = wr->kind;
	unsigned int pc = mt_pivot_count[kind];
	struct maple_node scratch, *nn;
	unsigned long *np;
	void **ns;
	unsigned char off = mas->offset, k, i, j;

	// n is the last offset, not a count. The root may hold as little as it likes, and a bulk load
	// is allowed thin leaves while it is still filling.
	if (!ma_is_root(wr->node) && n <= (int)mt_min_fill[kind] && !(mas->flags & MSF_BULK_LOAD))
		return false;
	// k is the first old slot to copy after the new entry. When the store stops inside its last
	// slot, that slot is copied again with its old pivot, and its start moves to last + 1 simply
	// because the entry before it ends at last.
	if (mas->last == wr->end_bound) {
		k = wr->end_offset + 1;
	} else {
		k = wr->end_offset;
		if (wr->range_max == ULONG_MAX && (mas->flags & MSF_BULK_LOAD) &&
		    !ma_is_root(wr->node) && wr->node_end > mt_min_fill[kind])
			mas->flags &= ~MSF_TAIL_REBALANCE;
	}
	// Readers may be inside the leaf in RCU mode, so the result goes into a fresh node that
	// replaces it. Otherwise a copy on the stack is enough; it is needed because the data is read
	// from the very leaf that will be overwritten.
	if (mas_in_rcu(mas)) {
		reserve_ensure(mas, 1, MAPLE_STORE_GFP);
		if (mas_is_err(mas))
			return false;
		nn = reserve_take(mas);
		BUG_ON(!nn);
	} else {
		memset(&scratch, 0, sizeof(scratch));
		nn = &scratch;
	}
	nn->parent = wr->node->parent;
	np = ma_pivots(nn, kind);
	ns = ma_slots(nn, kind);
	memcpy(np, wr->pivots, off * sizeof(*np));
	memcpy(ns, wr->slots, off * sizeof(*ns));
	i = off;
	if (wr->range_min < mas->index) {
		ns[i] = wr->content;
		np[i] = mas->index - 1;
		i++;
	}
	// A node has fewer pivots than slots. A slot without a pivot ends at the node's max, so
	// nothing is lost by leaving it out.
	if (i < pc)
		np[i] = mas->last;
	ns[i] = wr->entry;
	mas->offset = i;
	// The last old slot may have no pivot to copy, so the loop skips it and np[n] is set from
	// mas->max afterwards where a pivot exists.
	if (k <= wr->node_end) {
		for (j = k; j <= wr->node_end; j++) {
			ns[++i] = wr->slots[j];
			if (j < wr->node_end)
				np[i] = wr->pivots[j];
		}
		if ((unsigned int)n < pc)
			np[n] = mas->max;
	}
	leaf_set_meta(nn, kind, mas->max, n);
	if (mas_in_rcu(mas)) {
		struct maple_enode *old = mas->node;

		mas->node = mt_mk_node(nn, kind);
		node_replace(mas, old);
	} else {
		// This overwrites the parent word too, which is why it was copied into the scratch node
		// above.
		memcpy(wr->node, &scratch, sizeof(scratch));
	}
	gap_propagate(mas);
	return true;
}

// Picks the cheapest way to apply a store that lies inside one leaf: a single word, an append,
// moved boundaries, a rewritten leaf, and last the big node. The cursor's end_offset and end_bound
// must be set beforehand, by write_end_bound or by hand as in insert_attempt. mas_preallocate
// predicts the choice made here, so the two must change together.
static void write_modify(struct write_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned long *pivots = wr->pivots;
	void **slots = wr->slots;
	void *entry = wr->entry, *content = wr->content;
	unsigned char off = mas->offset, e = wr->node_end;
	bool null_near;
	int n;

	/* Exact overwrite: one slot word. */
	if (wr->range_min == mas->index && wr->range_max == mas->last) {
		// Gaps depend on which slots are empty, so swapping one entry for another needs no update
		// above the leaf.
		WRITE_ONCE(slots[off], entry);
		if (!entry != !content)
			gap_propagate(mas);
		return;
	}

	n = write_new_end(wr);
	if (n >= (int)mt_slot_count[wr->kind]) {
		big_node_commit(wr);
		return;
	}

	/* Append: the store starts in the last used slot. Readers must not be inside. */
	if (!mas_in_rcu(mas) && off == e) {
		if (n < (int)mt_pivot_count[wr->kind]) {
			pivots[n] = mas->max;
			ma_meta(wr->node, wr->kind)->meta_end = n;
			ma_meta(wr->node, wr->kind)->meta_gap = 0;
		}
		// Three shapes are possible: the entry takes the tail of the last slot, its front, or its
		// middle. For a last slot e holding B over 30 to 99 and a store X over 40 to 49, n is e +
		// 2: B keeps 30 to 39 in slot e, X goes to e + 1, and B appears again in e + 2 up to 99.
		if (n == e + 1 && mas->last == wr->range_max) {
			slots[n] = entry;
			pivots[e] = mas->index - 1;
			mas->offset = n;
		} else if (n == e + 1) {
			slots[n] = content;
			pivots[e] = mas->last;
			slots[e] = entry;
		} else {
			slots[n] = content;
			pivots[e + 1] = mas->last;
			slots[e + 1] = entry;
			pivots[e] = mas->index - 1;
			mas->offset = e + 1;
		}
		if (!entry || !content)
			gap_propagate(mas);
		return;
	}

	/* Slot store: the number of slots stays, only boundaries move. */
	if (n == e) {
		// Read before the slots are overwritten. An empty slot that shrinks or disappears changes
		// the gap even when the new entry is not NULL.
		null_near = !slots[off] || !slots[off + 1];
		// Here one end of the store meets a slot border and the other does not, so a single
		// boundary moves. With A over 0 to 9 and B over 10 to 19, storing X over 0 to 14 sets slot
		// 0 and pivot 14, while X over 5 to 19 sets slot 1 and pivot 4.
		if (wr->end_offset - off == 1) {
			/* The entry word first: a reader sees the old or the new entry. */
			if (mas->index == wr->range_min) {
				WRITE_ONCE(slots[off], entry);
				smp_wmb();
				WRITE_ONCE(pivots[off], mas->last);
			} else {
				WRITE_ONCE(slots[off + 1], entry);
				smp_wmb();
				WRITE_ONCE(pivots[off], mas->index - 1);
				mas->offset = off + 1;
			}
			if (!entry || null_near)
				gap_propagate(mas);
			return;
		}
		// The store starts inside slot off, swallows off + 1 and ends inside off + 2. Three words
		// change together and a reader could see a mixture, so in RCU mode this goes on to
		// write_node_store instead.
		if (!mas_in_rcu(mas)) {
			null_near = null_near || !slots[off + 2];
			slots[off + 1] = entry;
			pivots[off] = mas->index - 1;
			pivots[off + 1] = mas->last;
			mas->offset = off + 1;
			if (!entry || null_near)
				gap_propagate(mas);
			return;
		}
	}

	if (write_node_store(wr, n) || mas_is_err(mas))
		return;
	big_node_commit(wr);
}

/* ---- The big node ---------------------------------------------------------------- */

/* Appends node slots first..last at pos; returns the position after the last. */
static unsigned char big_node_copy_in(struct big_node *b, unsigned char pos, struct maple_node *node,
				      enum maple_type type, unsigned long max, unsigned char first,
				      unsigned char last)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, max), i;
	// b->kind has to be set before the first copy, since it decides whether gaps are carried
	// along.
	bool gaps = b->kind == mt_gap_range;

	BUG_ON(pos + last - first >= BIG_NODE_PIVOTS);
	for (i = first; i <= last; i++, pos++) {
		// The node's last slot may lack a pivot, so it gets max here. Positions can then be cut or
		// joined anywhere in the big node without asking which node they came from.
		b->pivot[pos] = ma_slot_max(pivots, i, end, max);
		b->slot[pos] = slots[i];
		if (gaps)
			b->gap[pos] = node->mg.gap[i];
	}
	return pos;
}

// Opens room at the front for a left neighbour. b->end still has its old value on return, and the
// caller raises it after filling the gap. The gap array shares memory with the upper slots, so it
// may be moved just for the gap-tracking kind.
static void big_node_shift_up(struct big_node *b, unsigned char shift)
{
	unsigned int n = b->end + 1;

	BUG_ON(b->end + shift >= BIG_NODE_PIVOTS);
	memmove(&b->pivot[shift], &b->pivot[0], n * sizeof(b->pivot[0]));
	memmove(&b->slot[shift], &b->slot[0], n * sizeof(b->slot[0]));
	if (b->kind == mt_gap_range)
		memmove(&b->gap[shift], &b->gap[0], n * sizeof(b->gap[0]));
}

/* Writes big positions first..last into an empty node covering up to max. */
static void big_node_copy_out(struct big_node *b, unsigned char first, unsigned char last,
			      struct maple_node *node, enum maple_type type, unsigned long max)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	// Pivots beyond the node's pivot count are dropped, which is the reverse of what
	// big_node_copy_in adds: the last slot's end is implied by max.
	unsigned int pc = mt_pivot_count[type], cnt = last - first + 1, i;

	BUG_ON(cnt > mt_slot_count[type]);
	for (i = 0; i < cnt; i++) {
		slots[i] = b->slot[first + i];
		if (i < pc)
			pivots[i] = b->pivot[first + i];
	}
	if (type == mt_gap_range) {
		for (i = 0; i < cnt; i++)
			node->mg.gap[i] = b->gap[first + i];
		node->mg.meta.meta_end = cnt - 1;
		node->mg.meta.meta_gap = ma_meta_gap_scan(node);
	} else {
		leaf_set_meta(node, type, max, cnt - 1);
	}
}

/* The leaf's data with the store applied. */
static void big_node_build(struct write_cursor *wr, struct big_node *b, unsigned char end_offset)
{
	struct ma_state *mas = wr->mas;
	// The old offset is kept because mas->offset is moved to the new entry's position below, while
	// the tail test still needs the slot in which the store began.
	unsigned char pos = 0, offset = mas->offset;
	unsigned long q;

	b->kind = wr->kind;
	if (mas->offset)
		pos = big_node_copy_in(b, 0, wr->node, wr->kind, mas->max, 0, mas->offset - 1);
	if (wr->range_min < mas->index) {
		b->slot[pos] = wr->content;
		b->pivot[pos] = mas->index - 1;
		pos++;
	}
	mas->offset = pos;
	b->slot[pos] = wr->entry;
	b->pivot[pos] = mas->last;
	if (mas->last >= mas->max) {
		b->end = pos;
		return;
	}
	// The part of the last touched slot beyond the store. For A over 10 to 19 and X stored over 12
	// to 14, the positions become A to 11, X to 14 and A to 19; the second A comes from
	// wr->content as the store began and ended in one slot.
	q = ma_slot_max(wr->pivots, end_offset, wr->node_end, mas->max);
	if (q > mas->last) {
		if ((mas->flags & MSF_BULK_LOAD) && q == ULONG_MAX && !ma_is_root(wr->node) &&
		    pos > mt_min_fill[wr->kind])
			mas->flags &= ~MSF_TAIL_REBALANCE;
		pos++;
		b->slot[pos] = end_offset == offset ? wr->content : wr->slots[end_offset];
		b->pivot[pos] = q;
	}
	if (end_offset + 1 <= wr->node_end)
		pos = big_node_copy_in(b, pos + 1, wr->node, wr->kind, mas->max, end_offset + 1,
				       wr->node_end) - 1;
	b->end = pos;
}

/*
 * The split point of a big node that needs two nodes (or three: *mid is
 * then the second split point). Never leaves a node ending in an empty slot.
 */
static unsigned char split_point(struct ma_state *mas, struct big_node *b, unsigned char *mid)
{
	// Returns the last position that goes to the left node, not the first of the right one. Called
	// when the data does not fit in one node, so end is at least S.
	unsigned char end = b->end, S = mt_slot_count[b->kind], m = mt_min_fill[b->kind], s;

	*mid = 0;
	/* A bulk load fills the left node and leaves the right one for what follows. */
	if ((mas->flags & MSF_BULK_LOAD) && end > m && end - m < S && end < 2 * S - 1) {
		// The right node gets exactly m slots and the left one the rest, which must fit in S. In a
		// leaf the cut moves back by one if it would fall on an empty slot.
		s = end - m;
		if (ma_is_leaf(b->kind)) {
			mas->flags |= MSF_TAIL_REBALANCE;
			if (!b->slot[s])
				s--;
		}
		return s;
	}
	// Two nodes hold 2 * S slots, so end may reach 2 * S - 1, but then the cut has to be exactly
	// in the middle. With S = 16 and end = 31 the cut is 15; were that slot empty, moving it
	// either way would leave 17 slots on one side, so three nodes are used.
	if (end >= 2 * S || (!b->slot[end / 2] && end >= 2 * S - 1)) {
		s = end / 3;
		*mid = 2 * s;
	} else {
		s = end / 2;
	}
	// One step is enough, since an empty slot has no empty neighbour in a leaf. The cut goes right
	// if the left node has room and the right one stays above its minimum, otherwise left.
	if (!b->slot[s]) {
		if (s < S - 1 && end - s > m)
			s++;
		else
			s--;
	}
	if (*mid && !b->slot[*mid]) {
		if (end - *mid > m && *mid + 1 - s <= S)
			(*mid)++;
		else
			(*mid)--;
	}
	return s;
}

/* ---- Rebuilds ---------------------------------------------------------------------- */

static void level_shift(struct rebuild_level *lv, unsigned char shift)
{
	// Data put in front of the big node pushes the new nodes of the level below to higher
	// positions. Without this, span_rebuild would give them wrong parent slots.
	for (int i = 0; i < lv->nr; i++)
		lv->pos[i] += shift;
}

/*
 * Adds the neighbouring node at the current level to the big node: the one
 * to the right of the rebuilt part when there is one, else the one to the left.
 */
static bool span_borrow_sibling(struct subtree_state *st)
{
	// The neighbour may have a different parent. Copies of the edge states climb together until
	// there is a slot beside the rebuilt part, then the walk goes back down the near edge to the
	// starting level. With two levels climbed it crosses one slot sideways and takes one step
	// down.
	struct ma_state *L = st->orig_left, *R = st->orig_right;
	struct big_node *b = st->big;
	struct rebuild_level *prev = st->made;
	struct ma_state l = *L, r = *R;
	struct maple_enode *enode;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots, min, max;
	unsigned char rend = 0, off, e;
	int levels = 0, i;

	for (;;) {
		// When the climb reaches the root without finding a slot on either side, the rebuilt part
		// has no neighbour and the big node stays as it is.
		if (ma_is_root(mas_mn(&r)) || ma_is_root(mas_mn(&l)))
			return false;
		state_ascend(&l);
		state_ascend(&r);
		levels++;
		rend = ma_data_end(mas_mn(&r), mas_type(&r), r.max);
		if (r.offset < rend || l.offset > 0)
			break;
	}
	if (r.offset < rend) {
		node = mas_mn(&r);
		type = mas_type(&r);
		pivots = ma_pivots(node, type);
		off = r.offset + 1;
		min = pivots[off - 1] + 1;
		max = ma_slot_max(pivots, off, rend, r.max);
		enode = (struct maple_enode *)ma_slots(node, type)[off];
		for (i = 1; i < levels; i++) {
			struct maple_node *cn = mte_to_node(enode);
			enum maple_type ct = mte_node_type(enode);

			// Going down along the first children, min stays the same and max shrinks to the first
			// pivot. On the left side below it is the other way round.
			if (ma_data_end(cn, ct, max))
				max = ma_pivots(cn, ct)[0];
			enode = (struct maple_enode *)ma_slots(cn, ct)[0];
		}
		e = ma_data_end(mte_to_node(enode), mte_node_type(enode), max);
		b->end = big_node_copy_in(b, b->end + 1, mte_to_node(enode), mte_node_type(enode),
					  max, 0, e) - 1;
		// The borrowed node becomes the right edge of the part being replaced, so that the next
		// level up drops its old slot as well.
		R->node = enode;
		R->min = min;
		R->max = max;
	} else {
		node = mas_mn(&l);
		type = mas_type(&l);
		pivots = ma_pivots(node, type);
		off = l.offset - 1;
		max = pivots[off];
		min = ma_slot_min(pivots, off, l.min);
		enode = (struct maple_enode *)ma_slots(node, type)[off];
		for (i = 1; i < levels; i++) {
			struct maple_node *cn = mte_to_node(enode);
			enum maple_type ct = mte_node_type(enode);
			unsigned char cend = ma_data_end(cn, ct, max);

			if (cend)
				min = ma_pivots(cn, ct)[cend - 1] + 1;
			enode = (struct maple_enode *)ma_slots(cn, ct)[cend];
		}
		e = ma_data_end(mte_to_node(enode), mte_node_type(enode), max);
		// Shift first, then copy, then correct the end and the positions of the level below. The
		// copy would otherwise overwrite data already gathered.
		big_node_shift_up(b, e + 1);
		big_node_copy_in(b, 0, mte_to_node(enode), mte_node_type(enode), max, 0, e);
		b->end += e + 1;
		level_shift(prev, e + 1);
		L->node = enode;
		L->min = min;
		L->max = max;
	}
	return true;
}

/*
 * Shares an overfull node's data with its left or right neighbour under the
 * same parent, when the two together leave room; *split is where to cut.
 */
static bool split_push_sibling(struct subtree_state *st, bool left, unsigned char *split)
{
	struct ma_state *L = st->orig_left, *R = st->orig_right, p = *L;
	struct big_node *b = st->big;
	struct rebuild_level *prev = st->made;
	unsigned char S = mt_slot_count[b->kind], m = mt_min_fill[b->kind], pend, so, e, s;
	struct maple_enode *sib;
	struct maple_node *pn;
	unsigned long *pivots, smin, smax;
	int total, space;

	// Each refusal below returns before the big node or the edge states are changed. span_rebuild
	// relies on that when it tries the left side and then the right with the same data.
	state_ascend(&p);
	pn = mas_mn(&p);
	pivots = ma_pivots(pn, mas_type(&p));
	pend = ma_data_end(pn, mas_type(&p), p.max);
	if (left) {
		if (!p.offset)
			return false;
		so = p.offset - 1;
	} else {
		if (p.offset >= pend)
			return false;
		so = p.offset + 1;
	}
	sib = (struct maple_enode *)ma_slots(pn, mas_type(&p))[so];
	smin = ma_slot_min(pivots, so, p.min);
	smax = ma_slot_max(pivots, so, pend, p.max);
	e = ma_data_end(mte_to_node(sib), b->kind, smax);
	// Both values are last offsets, so the joined data has total + 2 slots. With S = 16 in a leaf
	// not at the end of the range, space is 29 and total may be 28: 30 slots for two nodes of 16,
	// leaving each side room for the cut to move off an empty slot.
	total = b->end + e;
	space = 2 * S - 2 - (ma_is_leaf(b->kind) ? 1 : 0) - (L->max == ULONG_MAX ? 1 : 0);
	if (total >= space)
		return false;
	if (left) {
		big_node_shift_up(b, e + 1);
		big_node_copy_in(b, 0, mte_to_node(sib), b->kind, smax, 0, e);
		level_shift(prev, e + 1);
		b->end = total + 1;
		// The left node gets S - 1 slots here. In the other branch the right node gets S - 1, so
		// in both cases the neighbour's side is filled nearly to the top and the rest stays with
		// the overfull node.
		s = S - 2;
		L->node = sib;
		L->min = smin;
		L->max = smax;
	} else {
		big_node_copy_in(b, b->end + 1, mte_to_node(sib), b->kind, smax, 0, e);
		b->end = total + 1;
		s = total - (S - 2);
		R->node = sib;
		R->min = smin;
		R->max = smax;
	}
	if (!b->slot[s]) {
		if (s < S - 1 && b->end - s > m)
			s++;
		else
			s--;
	}
	*split = s;
	return true;
}

// One old node on the path of the release walk in subtree_replace. next is the slot to visit next
// and end the last one; min and max are needed to work out the children's ranges.
struct replace_frame {
	struct maple_node *node;
	enum maple_type type;
	unsigned long min;
	unsigned long max;
	unsigned char next;
	unsigned char end;
};

/*
 * Links the new subtree under top in place of the old one under old_top,
 * repairs the parent words below top and releases every old node that the
 * new subtree did not adopt.
 */
static void subtree_replace(struct ma_state *mas, struct maple_enode *top, struct maple_enode *old_top,
			    unsigned long min, unsigned long max, unsigned int level, bool root)
{
	struct maple_tree *mt = mas->tree;
	struct maple_node *tn = mte_to_node(top), *on = mte_to_node(old_top);
	struct replace_frame stack[MT_TREE_HEIGHT_MAX + 1];
	int sp = 0;

	if (root) {
		tn->parent = (unsigned long)mt | 1;
		tree_set_height(mt, level);
		ma_publish(mt->root, (void *)((unsigned long)top | MAPLE_ROOT_NODE));
	} else {
		struct maple_node *p = mte_parent_node(on);

		tn->parent = on->parent;
		ma_publish(ma_slots(p, mt_internal_type(mt))[node_parent_slot(on)], top);
	}
	// This overwrites the parent word, so it comes after the new top has copied that word and been
	// linked into the parent's slot.
	ma_set_dead(on);

	/* New children already name their new parent; adopted ones are told now. */
	if (!ma_is_leaf(mte_node_type(top))) {
		// Goes down through the new nodes alone, level by level. A level has at most three of
		// them, which is what the arrays are sized for.
		struct maple_enode *cur[3], *next[3];
		unsigned long cmax[3], nmax[3];
		int ncur = 1, nnext, i;

		cur[0] = top;
		cmax[0] = max;
		while (!ma_is_leaf(mte_node_type(cur[0]))) {
			nnext = 0;
			for (i = 0; i < ncur; i++) {
				struct maple_node *xn = mte_to_node(cur[i]);
				enum maple_type xt = mte_node_type(cur[i]);
				unsigned long *pivots = ma_pivots(xn, xt);
				void **slots = ma_slots(xn, xt);
				unsigned char end = ma_data_end(xn, xt, cmax[i]), o;

				for (o = 0; o <= end; o++) {
					struct maple_enode *c = (struct maple_enode *)slots[o];

					// A child that already names this node was made by the rebuild and has to be
					// entered; an adopted one still names its old parent. The test must come
					// before mte_set_parent, after which the two look the same.
					if (mte_parent_node(mte_to_node(c)) == xn && !WARN_ON_ONCE(nnext == 3)) {
						next[nnext] = c;
						nmax[nnext++] = ma_slot_max(pivots, o, end, cmax[i]);
					}
					mte_set_parent(c, cur[i], o);
				}
			}
			if (WARN_ON_ONCE(!nnext))
				break;
			for (i = 0; i < nnext; i++) {
				cur[i] = next[i];
				cmax[i] = nmax[i];
			}
			ncur = nnext;
		}
	}

	if (ma_is_leaf(mte_node_type(old_top))) {
		mas_release_node(mas, on);
		return;
	}
	// The old nodes are released after the pass above, because the parent words written there are
	// how this walk recognises what was adopted. An explicit stack replaces recursion, with one
	// frame per level.
	stack[sp++] = (struct replace_frame){ on, mte_node_type(old_top), min, max, 0,
					      ma_data_end(on, mte_node_type(old_top), max) };
	while (sp) {
		struct replace_frame *f = &stack[sp - 1];
		unsigned long *pivots = ma_pivots(f->node, f->type);
		struct maple_enode *c;
		struct maple_node *cn;
		enum maple_type ct;
		unsigned long cmin, cmx;
		unsigned char o;

		if (f->next > f->end) {
			// A node is released when its last child has been handled, since its slots and pivots
			// are read until then.
			mas_release_node(mas, f->node);
			sp--;
			continue;
		}
		o = f->next++;
		c = (struct maple_enode *)ma_slots(f->node, f->type)[o];
		cn = mte_to_node(c);
		ct = mte_node_type(c);
		if (mte_parent_node(cn) != f->node)
			continue;	/* adopted by the new subtree */
		cmin = ma_slot_min(pivots, o, f->min);
		cmx = ma_slot_max(pivots, o, f->end, f->max);
		// The store covers this child completely, so the whole subtree goes at once. This uses the
		// range in mas, which write_spanning has already widened for a NULL store.
		if (cmin >= mas->index && cmx <= mas->last) {
			subtree_drop(mt, c);
			continue;
		}
		ma_set_dead(cn);
		if (ma_is_leaf(ct)) {
			mas_release_node(mas, cn);
			continue;
		}
		BUG_ON(sp > MT_TREE_HEIGHT_MAX);
		stack[sp++] = (struct replace_frame){ cn, ct, cmin, cmx, 0, ma_data_end(cn, ct, cmx) };
	}
}

/*
 * Writes the big node out level by level upwards, combining the old nodes
 * from orig_left to orig_right at each level, until the new data fits under
 * one new top node; then links it in. In split mode an overfull node first
 * tries to share with a neighbour.
 */
static void span_rebuild(struct ma_state *mas, struct subtree_state *st, bool split)
{
	// Until subtree_replace runs, only new nodes and the big node are written, so the tree stays
	// whole throughout the climb. The nodes must have been reserved by the caller.
	struct maple_tree *mt = mas->tree;
	struct ma_state *L = st->orig_left, *R = st->orig_right;
	struct big_node *b = st->big;
	struct rebuild_level prev = {}, cur = {};
	struct maple_enode *top, *old_top;
	unsigned long top_min, top_max;
	unsigned int level = 1;
	bool root;

	for (;;) {
		enum maple_type kind = b->kind;
		unsigned char S = mt_slot_count[kind], cut[2] = { 0, 0 }, first = 0, last, mid;
		bool pushed = false, whole = L->min == 0 && R->max == ULONG_MAX;
		int k, i, j;

		// The helpers below may put data in front of the big node and then have to correct the
		// positions of the level just made.
		st->made = &prev;
		// Too little data is joined with a neighbour, unless the part already covers the whole
		// index range and so has none. Too much is shared with a neighbour under the same parent
		// before a real split is considered.
		if (!whole && b->end < mt_min_fill[kind])
			span_borrow_sibling(st);
		else if (split && b->end >= S && L->node == R->node && !ma_is_root(mas_mn(L)))
			pushed = split_push_sibling(st, true, &cut[0]) || split_push_sibling(st, false, &cut[0]);

		/* A root left with one child hands the tree to that child. */
		if (ma_is_root(mas_mn(L)) && !ma_is_leaf(kind) && b->end == 0) {
			top = (struct maple_enode *)b->slot[0];
			top_min = 0;
			top_max = ULONG_MAX;
			old_top = L->node;
			root = true;
			// The level being built turns out not to be needed, so the tree gets one level lower.
			level--;
			break;
		}

		if (pushed) {
			k = 2;
		} else if (b->end < S) {
			k = 1;
		} else {
			cut[0] = split_point(mas, b, &mid);
			k = 2;
			if (mid) {
				cut[1] = mid;
				k = 3;
			}
		}

		cur.nr = k;
		for (i = 0; i < k; i++) {
			// cut[i] is the last position of node i, and the next node begins right after it.
			last = i < k - 1 ? cut[i] : b->end;
			cur.min[i] = i ? cur.max[i - 1] + 1 : L->min;
			cur.max[i] = i < k - 1 ? b->pivot[last] : R->max;
			cur.node[i] = take_node(mas, kind);
			big_node_copy_out(b, first, last, mte_to_node(cur.node[i]), kind, cur.max[i]);
			// A node of the level below learns its parent as soon as that parent exists. Position
			// 12 in a node that starts at big position 9 becomes slot 3.
			for (j = 0; j < prev.nr; j++)
				if (prev.pos[j] >= first && prev.pos[j] <= last)
					mte_set_parent(prev.node[j], cur.node[i], prev.pos[j] - first);
			first = last + 1;
		}

		// One new node in place of one old node needs just a changed word in the parent, so the
		// climb can stop. One new node for two old ones is not enough: the parent then loses a
		// slot and must be rebuilt as well.
		if (k == 1 && L->node == R->node) {
			top = cur.node[0];
			top_min = L->min;
			top_max = R->max;
			old_top = L->node;
			root = ma_is_root(mas_mn(L));
			break;
		}

		if (ma_is_root(mas_mn(L))) {
			/* The old root's level did not fit in one node: grow. */
			memset(b, 0, sizeof(*b));
			b->kind = mt_internal_type(mt);
			for (i = 0; i < k; i++) {
				b->slot[i] = cur.node[i];
				b->pivot[i] = cur.max[i];
				if (b->kind == mt_gap_range)
					b->gap[i] = node_max_gap(cur.node[i], cur.min[i], cur.max[i]);
			}
			b->end = k - 1;
			top = take_node(mas, b->kind);
			big_node_copy_out(b, 0, k - 1, mte_to_node(top), b->kind, ULONG_MAX);
			for (i = 0; i < k; i++)
				mte_set_parent(cur.node[i], top, i);
			top_min = 0;
			top_max = ULONG_MAX;
			old_top = L->node;
			root = true;
			level++;
			break;
		}

		/* Up one level: the parents' other slots around the new nodes. */
		state_ascend(L);
		state_ascend(R);
		memset(b, 0, sizeof(*b));
		b->kind = mas_type(L);
		{
			unsigned char pos = 0, rend;

			// The new level is made of the left parent's slots before the edge, the new nodes, and
			// the right parent's slots after the edge. What lay between the edges has been
			// replaced and is left out.
			if (L->offset)
				pos = big_node_copy_in(b, 0, mas_mn(L), b->kind, L->max, 0, L->offset - 1);
			for (i = 0; i < k; i++) {
				b->slot[pos] = cur.node[i];
				b->pivot[pos] = cur.max[i];
				if (b->kind == mt_gap_range)
					b->gap[pos] = node_max_gap(cur.node[i], cur.min[i], cur.max[i]);
				cur.pos[i] = pos++;
			}
			rend = ma_data_end(mas_mn(R), mas_type(R), R->max);
			if (R->offset < rend)
				pos = big_node_copy_in(b, pos, mas_mn(R), b->kind, R->max, R->offset + 1,
						       rend);
			b->end = pos - 1;
		}
		prev = cur;
		level++;
	}

	subtree_replace(mas, top, old_top, top_min, top_max, level, root);
	mas->node = top;
	mas->min = top_min;
	mas->max = top_max;
	mas->offset = 0;
	// level counts from the leaves and depth from the root. In a tree of height 3 with the new top
	// at level 2, the depth is 2.
	mas->depth = mt_height(mt) - level + 1;
	// The gaps inside the new subtree are already right, so only the levels above top are updated.
	// Then the state goes back down to a leaf.
	gap_propagate(mas);
	range_descend(mas);
}

/* A leaf left below its minimum fill: combine it with a neighbour and rebuild. */
static void leaf_rebalance(struct ma_state *mas, struct big_node *b)
{
	unsigned int h = mt_height(mas->tree);
	struct ma_state l = *mas, r = *mas, p = *mas;
	struct subtree_state st = { &l, &r, NULL, b };
	struct maple_node *pn;
	unsigned long *pivots;
	unsigned char pend, e;

	// Two nodes for each level below the root and one for the root: 5 for a height of 3. The
	// reserve is filled before the big node or the tree is changed.
	reserve_ensure(mas, 2 * h - 1, MAPLE_STORE_GFP);
	if (mas_is_err(mas))
		return;
	state_ascend(&p);
	pn = mas_mn(&p);
	pivots = ma_pivots(pn, mas_type(&p));
	pend = ma_data_end(pn, mas_type(&p), p.max);
	// The right neighbour is preferred because its data can simply be appended. On the left the
	// big node must first be shifted up.
	if (p.offset + 1 <= pend) {
		unsigned char so = p.offset + 1;

		r.node = (struct maple_enode *)ma_slots(pn, mas_type(&p))[so];
		r.min = pivots[so - 1] + 1;
		r.max = ma_slot_max(pivots, so, pend, p.max);
		e = ma_data_end(mas_mn(&r), mt_leaf, r.max);
		b->end = big_node_copy_in(b, b->end + 1, mas_mn(&r), mt_leaf, r.max, 0, e) - 1;
	} else {
		unsigned char so = p.offset - 1;

		l.node = (struct maple_enode *)ma_slots(pn, mas_type(&p))[so];
		l.max = pivots[so];
		l.min = ma_slot_min(pivots, so, p.min);
		e = ma_data_end(mas_mn(&l), mt_leaf, l.max);
		big_node_shift_up(b, e + 1);
		big_node_copy_in(b, 0, mas_mn(&l), mt_leaf, l.max, 0, e);
		b->end += e + 1;
	}
	span_rebuild(mas, &st, false);
}

/* A leaf store that does not fit in place: rebuild, rewrite or split through the big node. */
static void big_node_commit(struct write_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	struct big_node b;
	unsigned char end;

	memset(&b, 0, sizeof(b));
	big_node_build(wr, &b, wr->end_offset);
	end = b.end;
	if (end < mt_min_fill[b.kind] && !ma_is_root(wr->node) && mt_height(mas->tree) > 1) {
		leaf_rebalance(mas, &b);
		return;
	}
	if (end >= mt_slot_count[b.kind]) {
		unsigned int h = mt_height(mas->tree);
		struct ma_state l = *mas, r = *mas;
		struct subtree_state st = { &l, &r, NULL, &b };

		// Two nodes per level plus a possible new root: 7 for a height of 3.
		reserve_ensure(mas, 1 + 2 * h, MAPLE_STORE_GFP);
		if (mas_is_err(mas))
			return;
		span_rebuild(mas, &st, true);
		return;
	}
	// The data fits in one leaf. This happens when the last offset equals the minimum fill
	// exactly: write_node_store turned it down, but it is not below the minimum, so no neighbour
	// is needed.
	if (!mas_in_rcu(mas)) {
		struct maple_node scratch;

		memset(&scratch, 0, sizeof(scratch));
		scratch.parent = wr->node->parent;
		big_node_copy_out(&b, 0, end, &scratch, b.kind, mas->max);
		memcpy(wr->node, &scratch, sizeof(scratch));
	} else {
		struct maple_enode *old = mas->node;
		struct maple_node *nn;

		reserve_ensure(mas, 1, MAPLE_STORE_GFP);
		if (mas_is_err(mas))
			return;
		nn = reserve_take(mas);
		BUG_ON(!nn);
		nn->parent = wr->node->parent;
		big_node_copy_out(&b, 0, end, nn, b.kind, mas->max);
		mas->node = mt_mk_node(nn, b.kind);
		node_replace(mas, old);
	}
	gap_propagate(mas);
}

/* A store whose range crosses leaves: combine the two edge leaves and rebuild. */
static void write_spanning(struct write_cursor *wr)
{
	// Makes both edge leaves and the new entry into one big node and lets span_rebuild replace
	// everything between them. The state's own range is changed only after the reserve has
	// succeeded, so a failed attempt leaves the requested range in place for a retry.
	struct ma_state *mas = wr->mas;
	struct maple_tree *mt = mas->tree;
	unsigned int h = mt_height(mt);
	struct ma_state l = *mas, r = *mas;
	struct subtree_state st = { &l, &r, NULL, NULL };
	unsigned long index = mas->index, last = mas->last, lo;
	unsigned long *lpiv, *rpiv;
	void **lslots, **rslots;
	unsigned char rend, pos = 0;
	struct big_node b;

	/* The edge leaves: the one holding index, and the one just after the store. */
	l.node = ST_UNWALKED;
	write_walk_index(&l);
	lpiv = mas_mn(&l)->mr.pivot;
	lslots = mas_mn(&l)->mr.slot;
	wr->content = lslots[l.offset];
	if (index == 0 && last == ULONG_MAX) {
		root_replace(mas, wr->entry);
		return;
	}
	// Three nodes per level plus a possible new root: 10 for a height of 3.
	reserve_ensure(mas, 1 + 3 * h, MAPLE_STORE_GFP);
	if (mas_is_err(mas))
		return;
	r.node = ST_UNWALKED;
	// Looks at the index after the store, so the right edge is the slot that survives it. When the
	// store ends on a leaf's last index, this is the first slot of the next leaf, which a NULL
	// store may have to merge with.
	r.index = r.last = last == ULONG_MAX ? ULONG_MAX : last + 1;
	write_walk_index(&r);
	r.index = r.last = last;
	rpiv = mas_mn(&r)->mr.pivot;
	rslots = mas_mn(&r)->mr.slot;
	rend = ma_data_end(mas_mn(&r), mt_leaf, r.max);

	lo = ma_slot_min(lpiv, l.offset, l.min);
	if (!wr->entry) {
		if (!lslots[l.offset]) {
			index = lo;
		} else if (index == lo && l.offset > 0 && !lslots[l.offset - 1]) {
			l.offset--;
			index = lo = ma_slot_min(lpiv, l.offset, l.min);
		}
		// The empty slot after the store is taken in and stepped over. If it was the leaf's last
		// one, last now equals r.max and nothing is copied from the right leaf.
		if (!rslots[r.offset]) {
			last = max(last, ma_slot_max(rpiv, r.offset, rend, r.max));
			r.offset++;
		}
		if (index == 0 && last == ULONG_MAX) {
			mas->index = 0;
			mas->last = ULONG_MAX;
			root_replace(mas, NULL);
			return;
		}
	}
	// The widened range has to be in the state before the rebuild, because subtree_replace uses it
	// to decide which old subtrees are dropped whole.
	mas->index = index;
	mas->last = last;

	memset(&b, 0, sizeof(b));
	b.kind = mt_leaf;
	if (l.offset)
		pos = big_node_copy_in(&b, 0, mas_mn(&l), mt_leaf, l.max, 0, l.offset - 1);
	if (lo < index) {
		b.slot[pos] = lslots[l.offset];
		b.pivot[pos++] = index - 1;
	}
	b.slot[pos] = wr->entry;
	b.pivot[pos++] = last;
	// The slot at r.offset keeps its pivot, and its start moves up to last + 1. With A over 10 to
	// 19, B over 40 to 49 and X stored over 15 to 44, the big node gets A to 14, X to 44 and B to
	// 49.
	if (last < r.max)
		pos = big_node_copy_in(&b, pos, mas_mn(&r), mt_leaf, r.max, r.offset, rend);
	b.end = pos - 1;
	st.big = &b;
	span_rebuild(mas, &st, false);
}

/* ---- The end of a bulk load ------------------------------------------------------------ */

/* Moves entries from the left neighbour into the under-filled last leaf of a bulk load. */
static void bulk_tail_rebalance(struct ma_state *mas, unsigned char end)
{
	struct maple_tree *mt = mas->tree;
	enum maple_type itype = mt_internal_type(mt);
	struct maple_node *ln = mas_mn(mas), *pn, *P, scratch, *nl, *np, *npar;
	struct ma_state p = *mas;
	unsigned long *ppiv, lmax = mas->max, pmax, pmin, newpmax;
	void **pslots;
	unsigned char po, lo, pend, split, t, count, i, j;

	// end is a number of slots here, not a last offset. A leaf that is its parent's first child
	// has no left neighbour under that parent and is left as it is.
	state_ascend(&p);
	if (p.offset == 0)
		return;
	lo = p.offset;
	po = lo - 1;
	pn = mas_mn(&p);
	ppiv = ma_pivots(pn, itype);
	pslots = ma_slots(pn, itype);
	P = mte_to_node((struct maple_enode *)pslots[po]);
	pmax = ppiv[po];
	pmin = ma_slot_min(ppiv, po, p.min);
	pend = ma_data_end(P, mt_leaf, pmax);
	// split is the last slot the left neighbour keeps. It moves on by one so that this leaf does
	// not end in an empty slot, and if nothing would remain beyond it there is nothing to move.
	split = MAPLE_RANGE_SLOTS / 2;
	if (!P->mr.slot[split])
		split++;
	if (split >= pend)
		return;
	// With split 8, pend 14 and end 3, slots 9 to 14 move: t is 6, and the last leaf ends up with
	// 9 slots, the moved ones first.
	t = pend - split;
	count = t + end;
	newpmax = P->mr.pivot[split];

	memset(&scratch, 0, sizeof(scratch));
	for (i = 0, j = split + 1; j <= pend; j++, i++) {
		scratch.mr.slot[i] = P->mr.slot[j];
		scratch.mr.pivot[i] = j < pend ? P->mr.pivot[j] : pmax;
	}
	for (j = 0; j < end; j++, i++) {
		scratch.mr.slot[i] = ln->mr.slot[j];
		scratch.mr.pivot[i] = j < end - 1 ? ln->mr.pivot[j] : lmax;
	}
	leaf_set_meta(&scratch, mt_leaf, lmax, count - 1);

	// Without RCU readers both leaves are rewritten in place and the boundary between them in the
	// parent moves down to newpmax.
	if (!mt_in_rcu(mt)) {
		scratch.parent = ln->parent;
		memcpy(ln, &scratch, sizeof(scratch));
		ppiv[po] = newpmax;
		for (j = split + 1; j < MAPLE_RANGE_SLOTS; j++)
			P->mr.slot[j] = NULL;
		for (j = split + 1; j < MAPLE_RANGE_PIVOTS; j++)
			P->mr.pivot[j] = 0;
		leaf_set_meta(P, mt_leaf, newpmax, split);
		npar = pn;
		nl = ln;
		np = P;
	} else {
		// The boundary in the parent and both leaves have to change as one for a reader, so the
		// parent is copied as well: three nodes. A failed reserve leaves the tree unchanged,
		// merely with a thin last leaf.
		reserve_ensure(mas, 3, MAPLE_STORE_GFP);
		if (mas_is_err(mas))
			return;
		nl = reserve_take(mas);
		np = reserve_take(mas);
		npar = reserve_take(mas);
		BUG_ON(!nl || !np || !npar);
		memcpy(nl, &scratch, sizeof(scratch));
		memcpy(np->mr.slot, P->mr.slot, (split + 1) * sizeof(void *));
		memcpy(np->mr.pivot, P->mr.pivot, (split + 1) * sizeof(unsigned long));
		leaf_set_meta(np, mt_leaf, newpmax, split);
		memcpy(npar, pn, sizeof(*npar));
		ma_slots(npar, itype)[po] = mt_mk_node(np, mt_leaf);
		ma_slots(npar, itype)[lo] = mt_mk_node(nl, mt_leaf);
		ma_pivots(npar, itype)[po] = newpmax;
	}
	if (itype == mt_gap_range) {
		// Entries moved between the leaves, so both gaps are worked out again before the parent's
		// largest is chosen.
		npar->mg.gap[po] = ma_leaf_max_gap(np, pmin, newpmax);
		npar->mg.gap[lo] = ma_leaf_max_gap(nl, newpmax + 1, lmax);
		npar->mg.meta.meta_gap = ma_meta_gap_scan(npar);
	}
	if (mt_in_rcu(mt)) {
		struct maple_enode *old = p.node, *ne = mt_mk_node(npar, itype);
		unsigned char pe = ma_data_end(npar, itype, p.max), o;

		// The two new leaves must name the new parent before it is published. The children it took
		// over are told after node_replace has linked it in.
		mte_set_parent(mt_mk_node(np, mt_leaf), ne, po);
		mte_set_parent(mt_mk_node(nl, mt_leaf), ne, lo);
		p.node = ne;
		node_replace(&p, old);
		for (o = 0; o <= pe; o++)
			mte_set_parent((struct maple_enode *)ma_slots(npar, itype)[o], ne, o);
		ma_set_dead(ln);
		mas_release_node(&p, ln);
		ma_set_dead(P);
		mas_release_node(&p, P);
	}
	gap_propagate(&p);
}

void mas_bulk_tail(struct ma_state *mas)
{
	unsigned char end;

	mas->node = ST_UNWALKED;
	write_walk_index(mas);
	if (mas_is_node(mas) && !ma_is_root(mas_mn(mas))) {
		// Turns the last offset into a number of slots, which is what bulk_tail_rebalance expects.
		// A root leaf is skipped as it has no neighbour.
		end = ma_data_end(mas_mn(mas), mt_leaf, mas->max) + 1;
		if (end < mt_min_fill[mt_leaf] - 1)
			bulk_tail_rebalance(mas, end);
	}
	mas->node = ST_UNWALKED;
}

/* ---- Store interfaces ------------------------------------------------------------------ */

void *mas_store(struct ma_state *mas, void *entry)
{
	// Makes one attempt and does not retry. When a node could not be had, the error is left in the
	// state for the caller to check.
	struct write_cursor wr = {};

	wr.mas = mas;
	wr.entry = entry;
	write_prepare(&wr);
	return write_entry(&wr);
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	struct write_cursor wr = {};

	wr.mas = mas;
	wr.entry = entry;
	write_prepare(&wr);
	for (;;) {
		write_entry(&wr);
		if (!state_nomem(mas, gfp))
			break;
		// The cursor holds pointers into the nodes of the last walk, so each new attempt starts
		// with an empty one.
		wr = (struct write_cursor){};
		wr.mas = mas;
		wr.entry = entry;
	}
	return mas_errno(mas);
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	// For use after mas_preallocate with the same range and entry. A store that still runs out of
	// nodes is a bug, not an error to return; what was not used goes to mas_destroy.
	struct write_cursor wr = {};

	wr.mas = mas;
	wr.entry = entry;
	write_prepare(&wr);
	write_entry(&wr);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

void *mas_erase(struct ma_state *mas)
{
	void *entry;

	if (mas->node == ST_NOTHING || mas->node == ST_PAUSED || mas->node == ST_ABOVE_MAX ||
	    mas->node == ST_BELOW_MIN)
		mas->node = ST_UNWALKED;
	if (mas->node == ST_IN_ROOT || mas_is_err(mas))
		return NULL;
	if (mas->node == ST_UNWALKED)
		entry = mas_walk(mas);
	else
		entry = READ_ONCE(ma_slots(mas_mn(mas), mas_type(mas))[mas->offset]);
	// An empty index needs no write at all, and the caller gets NULL.
	if (!entry)
		return NULL;
	// Stores NULL over the state's range, from the root on each attempt, until no retry for memory
	// is asked for. entry was read beforehand, so it can still be returned.
	do {
		struct write_cursor wr = {};

		wr.mas = mas;
		mas->node = ST_UNWALKED;
		write_prepare(&wr);
		write_entry(&wr);
	} while (state_nomem(mas, GFP_KERNEL));
	return entry;
}

int mtree_store_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry,
		      gfp_t gfp)
{
	MA_STATE(mas, mt, first, last);
	int ret;

	// Arguments are checked before the lock is taken, so these returns have nothing to undo.
	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	mtree_lock(mt);
	do {
		struct write_cursor wr = {};

		wr.mas = &mas;
		wr.entry = entry;
		write_entry(&wr);
	} while (state_nomem(&mas, gfp));
	ret = mas_errno(&mas);
	mtree_unlock(mt);
	return ret;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

/* One attempt of an insert over the state's range; -EEXIST when any index is occupied. */
static int insert_attempt(struct ma_state *mas, void *entry)
{
	// A return of 0 means the range was free, not that the entry is stored: a failed reserve is
	// left in the state, and both callers look for it there.
	struct write_cursor wr = {};

	wr.mas = mas;
	/* A NULL insert stores nothing, but the range must still be free. */
	wr.entry = entry ? entry : XA_ZERO_ENTRY;
	mas_start(mas);
	if (mas->node == ST_IN_ROOT || mas->node == ST_NOTHING) {
		// An entry in the root word occupies index 0 alone, so an insert that starts at 1 or
		// higher is still free to go on.
		if (mas->node == ST_IN_ROOT && mas->index == 0)
			return -EEXIST;
		if (entry)
			store_root(&wr);
		return 0;
	}
	// Neighbouring empty slots are merged, so a free range lies inside a single empty slot. With
	// an empty slot over 10 to 19, an insert over 12 to 22 passes range_max and is refused.
	if (!write_walk(&wr) || wr.content || mas->last > wr.range_max)
		return -EEXIST;
	if (!entry)
		return 0;
	// Replaces write_end_bound: the range is known to start and end in one slot, and an entry that
	// is not NULL does not widen.
	wr.end_offset = mas->offset;
	wr.end_bound = wr.range_max;
	write_modify(&wr);
	return 0;
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry,
		       gfp_t gfp)
{
	MA_STATE(mas, mt, first, last);
	int ret;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	mtree_lock(mt);
	do {
		ret = insert_attempt(&mas, entry);
	} while (state_nomem(&mas, gfp));
	// An occupied range is reported first. Otherwise the state tells whether the store itself
	// failed.
	if (!ret)
		ret = mas_errno(&mas);
	mtree_unlock(mt);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	mtree_lock(mt);
	entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	// Walks as the store would, without changing the tree, and reserves the most nodes that path
	// could take. The counts have to match those asked for in the store functions above.
	struct write_cursor wr = {};
	unsigned int h = mt_height(mas->tree);
	unsigned long count, index, last;
	unsigned char offset;
	int n;

	wr.mas = mas;
	wr.entry = entry;
	if (mas->index == 0 && mas->last == ULONG_MAX) {
		count = 1;
		goto ask;
	}
	write_prepare(&wr);
	if (mas->node == ST_UNWALKED)
		mas_start(mas);
	if (mas_is_err(mas))
		return mas_errno(mas);
	if (!mas_is_node(mas)) {
		count = 1;
		goto ask;
	}
	if (!write_walk(&wr)) {
		count = 1 + 3 * h;
		goto ask;
	}
	/* Measure the store as it will be made, empty neighbours included. */
	index = mas->index;
	last = mas->last;
	offset = mas->offset;
	write_end_bound(&wr);
	n = write_new_end(&wr);
	// Follows the order of tests in write_modify. The first two cases change words in place and
	// need no node; the later ones match an overflow, a root leaf, a leaf that may become too
	// empty, and a plain rewrite.
	if (wr.range_min == mas->index && wr.range_max == mas->last)
		count = 0;
	else if (n == wr.node_end && (!mas_in_rcu(mas) || wr.end_offset - mas->offset == 1))
		count = 0;
	else if (n >= (int)mt_slot_count[wr.kind])
		count = 1 + 2 * h;
	else if (ma_is_root(wr.node))
		count = 1;
	else if (n - 1 <= (int)mt_min_fill[wr.kind])
		count = 2 * h - 1;
	else
		count = 1;
	mas->index = index;
	mas->last = last;
	mas->offset = offset;
	if (!count) {
		mas->flags |= MSF_PREALLOCATED;
		return 0;
	}
ask:
	mas->flags &= ~MSF_PREALLOCATED;
	reserve_ensure(mas, count, gfp);
	if (mas_is_err(mas)) {
		// A partly filled reserve is given back through mas_destroy, and the state is left ready
		// for a new walk.
		mas->node = ST_UNWALKED;
		mas_destroy(mas);
		mas->node = ST_UNWALKED;
		return -ENOMEM;
	}
	mas->flags |= MSF_PREALLOCATED;
	return 0;
}

static int alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
	MA_STATE(mas, mt, 0, 0);
	unsigned long index;
	int ret;

	// The search for a free area relies on the gaps kept in internal nodes, so other trees are
	// refused.
	if (!mt_track_gaps(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(xa_is_internal(entry) && (unsigned long)entry < 0x1000))
		return -EINVAL;
	// The lock is taken before the search and released after the insert, so the area found belongs
	// to the same operation that fills it.
	mtree_lock(mt);
	for (;;) {
		ret = rev ? mas_empty_area_rev(&mas, min, max, size) :
			    mas_empty_area(&mas, min, max, size);
		if (ret)
			break;
		index = mas.index;
		mas_set_range(&mas, index, mas.last);
		ret = insert_attempt(&mas, entry);
		if (!state_nomem(&mas, gfp))
			break;
		// After a retry the search runs again from the root instead of reusing the area found
		// before.
		mas.node = ST_UNWALKED;
	}
	if (!ret)
		ret = mas_errno(&mas);
	// *startp is written on success only; after a failure the caller's value is unchanged.
	if (!ret)
		*startp = index;
	mtree_unlock(mt);
	return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp)
{
	return alloc_range(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp)
{
	return alloc_range(mt, startp, entry, size, min, max, gfp, true);
}
