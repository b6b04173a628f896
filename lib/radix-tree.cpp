/*
 * Radix tree: the tree of the XArray walked by its own routines, the node
 * cache both use, the node-freeing callback and the preload pool.
 *
 * Writers hold the owner's lock; lookups run under RCU alone. Unlike the
 * XArray walk, every internal entry is taken as a node while descending,
 * and the retry entry is checked right after each step.
 */
#include <zelvo/radix-tree.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Maps unsigned long indexes to pointers through nodes of 64 slots, six index bits a level, with
// the shift of the top node setting how far the tree reaches. Insertion grows the tree at the top
// and then fills in the path downwards; deletion fixes the tags first, then empties the slot, then
// frees empty nodes upwards and lowers the top. A tag bit in an upper node sums up the slots below
// it, and the root flags sum up the top node, so tagged walks can skip subtrees. Id trees use tag
// 0 the other way round, as a mark for free slots. radix_tree_init must run before nodes are
// allocated.
struct kmem_cache *radix_tree_node_cachep;

/* One processor, one pool. */
struct radix_tree_preloads radix_tree_preloads = { 0, NULL };

#define IDR_FREE 0

// Clears the bit that marks an internal entry. The retry entry is internal as well but points at
// no node, so lockless walks must rule it out before coming here.
static inline struct radix_tree_node *entry_to_node(const void *ptr)
{
	return (struct radix_tree_node *)((unsigned long)ptr & ~2UL);
}

static inline void *node_to_entry(const struct radix_tree_node *node)
{
	return xa_mk_node(node);
}

static inline bool is_idr(const struct radix_tree_root *root)
{
	return root->xa_flags & ROOT_IS_IDR;
}

static inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & ROOT_GFP_MASK;
}

static inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->marks[tag]);
}

static inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->marks[tag]);
}

static inline bool tag_get(const struct radix_tree_node *node, unsigned int tag,
			   unsigned int offset)
{
	return test_bit(offset, node->marks[tag]);
}

static inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags |= (gfp_t)(1U << (tag + ROOT_TAG_SHIFT));
}

static inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags &= ~(gfp_t)(1U << (tag + ROOT_TAG_SHIFT));
}

// Keeps the flag bits below ROOT_TAG_SHIFT, so the allocation mask of the root survives.
static inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->xa_flags &= (gfp_t)((1U << ROOT_TAG_SHIFT) - 1);
}

static inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
	return root->xa_flags & (gfp_t)(1U << (tag + ROOT_TAG_SHIFT));
}

static inline unsigned int root_tags_get(const struct radix_tree_root *root)
{
	return root->xa_flags >> ROOT_TAG_SHIFT;
}

// Used for new nodes of an id tree, where a set IDR_FREE bit means that the slot has room.
static inline void all_tag_set(struct radix_tree_node *node, unsigned int tag)
{
	bitmap_fill(node->marks[tag], RADIX_TREE_MAP_SIZE);
}

static inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
	return !bitmap_empty(node->marks[tag], RADIX_TREE_MAP_SIZE);
}

// Returns RADIX_TREE_MAP_SIZE when no bit is set at or after offset. Callers take that as leaving
// the node at its right end, and may pass 64 as the offset themselves.
static inline unsigned long radix_tree_find_next_bit(const struct radix_tree_node *node,
						     unsigned int tag, unsigned long offset)
{
	return _find_next_bit(node->marks[tag], RADIX_TREE_MAP_SIZE, offset);
}

/* (64 << shift) - 1 without overflowing at the top level. */
static inline unsigned long shift_maxindex(unsigned int shift)
{
	// Shift 0 gives 63 and shift 6 gives 4095. The cap at ~0UL also ends the height search in
	// radix_tree_extend, because no index is larger than it.
	if (shift + RADIX_TREE_MAP_SHIFT >= RADIX_TREE_INDEX_BITS)
		return ~0UL;
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

static inline unsigned long node_maxindex(const struct radix_tree_node *node)
{
	return shift_maxindex(node->shift);
}

/* The first index of slot offset of node, from an index inside the node. */
static inline unsigned long next_index(unsigned long index, const struct radix_tree_node *node,
				       unsigned long offset)
{
	// For index 70 in a leaf, offset 10 gives 64 + 10 = 74. Offset 64 is allowed and gives 128,
	// the first index after the node; past the last index of all the sum wraps to 0, which callers
	// test for.
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

// The slot must lie in the slots array of this parent; for the head slot there is no parent and
// callers use offset 0.
static inline unsigned int get_slot_offset(const struct radix_tree_node *parent, void **slot)
{
	return (unsigned int)(slot - parent->slots);
}

// Stores the raw entry in nodep: it may be NULL, an item, a tagged node pointer or the retry
// entry, and the caller has to tell them apart.
static unsigned int radix_tree_descend(const struct radix_tree_node *parent,
				       struct radix_tree_node **nodep, unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;

	*nodep = (struct radix_tree_node *)rcu_dereference(parent->slots[offset]);
	return offset;
}

/*
 * Read the root: the head entry, the largest index the tree reaches and the
 * shift a walk starts at (top shift + 6, or 0 when head is no node).
 */
static unsigned int radix_tree_load_root(const struct radix_tree_root *root,
					 struct radix_tree_node **nodep, unsigned long *maxindex)
{
	struct radix_tree_node *node = (struct radix_tree_node *)rcu_dereference(root->xa_head);

	*nodep = node;
	if (likely(radix_tree_is_internal_node(node))) {
		node = entry_to_node(node);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

/* ---- Nodes ---------------------------------------------------------------- */

static struct radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask,
						     struct radix_tree_node *parent,
						     struct radix_tree_root *root, unsigned int shift,
						     unsigned int offset, unsigned int count,
						     unsigned int nr_values)
{
	struct radix_tree_node *ret = NULL;

	/*
	 * A caller that cannot sleep, outside interrupts, may fall back on the
	 * preload pool; interrupt context never touches it.
	 */
	if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
		// A failure here is not final, since the pool may still have a node, so the allocator is
		// told not to warn.
		ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep,
								 gfp_mask | __GFP_NOWARN);
		if (ret)
			goto out;
		struct radix_tree_preloads *rtp = &radix_tree_preloads;

		// Pooled nodes are chained through their parent field, which is overwritten below with the
		// real parent. An empty pool leaves ret NULL, and callers turn that into -ENOMEM.
		if (rtp->nr) {
			ret = rtp->nodes;
			rtp->nodes = ret->parent;
			rtp->nr--;
		}
		goto out;
	}
	ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
out:
	// A node address that already had the internal mark could not be told from an entry once
	// stored in a slot. NULL passes.
	BUG_ON(radix_tree_is_internal_node(ret));
	if (ret) {
		ret->shift = shift;
		ret->offset = offset;
		ret->count = count;
		ret->nr_values = nr_values;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

/* After the grace period: the node goes back to the cache zeroed. */
void radix_tree_node_reclaim(struct callback_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);

	// The cache constructor does not run on each allocation, so a freed node must go back in its
	// constructed state. radix_tree_node_alloc fills in the header fields but relies on empty
	// slots, clear marks and an empty list.
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

// The node must already be unreachable for new lookups. Those that reached it earlier may go on
// reading it until the grace period ends, which is why its slots are not cleared here.
static inline void radix_tree_node_free(struct radix_tree_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_reclaim);
}

/* Fill the pool up to nr nodes; pooled nodes are charged to no one. */
static int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
	struct radix_tree_preloads *rtp = &radix_tree_preloads;

	// A pooled node may end up in a tree of some other owner than the task that filled the pool.
	gfp_mask &= ~__GFP_ACCOUNT;
	while (rtp->nr < nr) {
		struct radix_tree_node *node =
			(struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);

		if (!node)
			return -ENOMEM;
		// The allocation may have slept while another task filled the pool, so the level is tested
		// again and a surplus node is returned.
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	// Success returns with preemption off, so that the pool stays with the caller until its
	// insertion; the caller turns preemption on again. On -ENOMEM it was never turned off.
	preempt_disable();
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

// For masks that cannot block, nothing is preloaded, but preemption is still turned off, so that
// success means the same to the caller in both cases.
int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	preempt_disable();
	return 0;
}

/* A failure is ignored: the allocation under the lock may still succeed. */
void idr_preload(gfp_t gfp_mask)
{
	// The preload turns preemption off only when it succeeds. Doing it here on failure lets the
	// caller turn it on again without knowing the outcome.
	if (__radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE))
		preempt_disable();
}

/* ---- Growing, creating and shrinking -------------------------------------- */

/* Make the tree reach index; returns the new walk shift or -ENOMEM. */
static int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index,
			     unsigned int shift)
{
	unsigned int maxshift = shift;
	void *entry;

	// For index 5000 and a start shift of 0, the limits 63 and 4095 are too small and 262143 is
	// enough, so maxshift becomes 12 and the function returns 18.
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	entry = rcu_dereference(root->xa_head);
	// An empty tree needs only the height, as the caller creates the nodes from the top down. An
	// id tree whose root is not marked free still gets its nodes, because the cleared mark for
	// slot 0 has to be recorded in them.
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	// Each round puts one node on top, with the old head as its slot 0, hence the initial count of
	// 1. If a later allocation fails, the tree stays taller but is consistent, since every round
	// completes its node before publishing it.
	do {
		struct radix_tree_node *node =
			radix_tree_node_alloc(gfp, NULL, root, shift, 0, 1, 0);

		if (!node)
			return -ENOMEM;
		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			// A root without the free mark means that everything below the old head is taken. Slot
			// 0 of the new node then loses its mark, while the other 63 slots are new room, so the
			// root is marked free again.
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}
		BUG_ON(shift > 32);
		if (radix_tree_is_internal_node(entry))
			entry_to_node(entry)->parent = node;
		else if (xa_is_value(entry))
			node->nr_values = 1;
		node->slots[0] = entry;
		entry = node_to_entry(node);
		// Published only after slot 0 and the marks are filled in, so a lookup that sees the new
		// head finds the old tree below it.
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return maxshift + RADIX_TREE_MAP_SHIFT;
}

/* Collapse a top node holding only slot 0; true if anything was freed. */
static bool radix_tree_shrink(struct radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		struct radix_tree_node *node =
			(struct radix_tree_node *)rcu_dereference(root->xa_head);
		void *child;

		if (!radix_tree_is_internal_node(node))
			break;
		node = entry_to_node(node);
		// One occupied slot is not enough: it must also be slot 0, as the next test shows, because
		// the indexes below any other slot would change if the node went away.
		if (node->count != 1)
			break;
		child = node->slots[0];
		if (!child)
			break;
		/* An id tree keeps its leaf: ids never live in the head. */
		if (!node->shift && is_idr(root))
			break;
		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = NULL;

		rcu_assign_pointer(root->xa_head, child);
		// The root was marked free on account of the other slots of this node. Once they are gone,
		// a full child must leave the root unmarked, or the id search would look for room that is
		// not there.
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		node->count = 0;
		/* Lookups still holding the old leaf must walk again. */
		if (!radix_tree_is_internal_node(child))
			WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

/* Remove empty nodes upwards from node; true if any was freed. */
static bool delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		struct radix_tree_node *parent;

		// A node that is still in use ends the climb. Only the top node can be taken out with
		// children left, so only then is shrinking tried.
		if (node->count) {
			if (node_to_entry(node) == rcu_dereference(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		// Read before the node is handed over for freeing; the climb goes on with this saved
		// pointer.
		parent = node->parent;
		if (parent) {
			WRITE_ONCE(parent->slots[node->offset], NULL);
			parent->count--;
		} else {
			/* An id tree keeps its free summary: every id is free again. */
			if (!is_idr(root))
				root_tag_clear_all(root);
			rcu_assign_pointer(root->xa_head, NULL);
		}

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		deleted = true;

		node = parent;
	} while (node);

	return deleted;
}

/*
 * Create the path to index: the leaf node (NULL for the head) and the slot.
 * Nodes created before a failure stay in the tree.
 */
static int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			       struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node = NULL, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex;
	unsigned int shift, offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	shift = radix_tree_load_root(root, &child, &maxindex);

	// An empty tree or one with a lone head item reaches only index 0, so index 0 goes straight
	// into the head and no node is made.
	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);

		if (error < 0)
			return error;
		shift = error;
		child = (struct radix_tree_node *)rcu_dereference(root->xa_head);
	}

	// For index 5000 in an empty tree, nodes of shift 12, 6 and 0 are made, and the walk takes
	// offsets 1, 14 and 8.
	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == NULL) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return -ENOMEM;
			// The node is linked in empty, so a concurrent lookup finds NULL at the index, just as
			// before. In the parent, a child node counts as one occupied slot.
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			// An item above the leaf level covers the index; the slot returned holds that item,
			// and radix_tree_insert reports -EEXIST.
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

/* Free every node of a subtree (not the items) after a grace period. */
void radix_tree_free_nodes(struct radix_tree_node *top)
{
	struct radix_tree_node *node = top;
	unsigned int offset = 0;

	for (;;) {
		void *entry = node->slots[offset];

		if (node->shift && xa_is_node(entry)) {
			node = entry_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		// A node is freed once its last slot has been passed. Its offset and parent are read
		// first, and the loop climbs several levels if the node was the last slot of its parent
		// too. Stopping at top keeps the walk inside the subtree.
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct radix_tree_node *done = node;

			offset = node->offset + 1;
			node = node->parent;
			WARN_ON_ONCE(!list_empty(&done->private_list));
			radix_tree_node_free(done);
			if (done == top)
				return;
		}
	}
}

/* ---- Insertion and lookup ------------------------------------------------- */

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void **slot;
	int error;

	BUG_ON(radix_tree_is_internal_node(item));

	error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;

	// A slot that is taken is left alone, so this call never replaces an item.
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned int offset = get_slot_offset(node, slot);

		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
		// A slot without an item must have no tags, which deletion ensures by clearing them; a
		// stale bit would pass to the new item.
		BUG_ON(tag_get(node, 0, offset));
		BUG_ON(tag_get(node, 1, offset));
		BUG_ON(tag_get(node, 2, offset));
	} else {
		BUG_ON(root_tags_get(root));
	}
	return 0;
}

// Returns the entry, with its leaf node (NULL for the head) and slot on request. Past the end of
// the tree it returns NULL without writing to nodep or slotp, so callers that read them must
// initialise them or check the result first.
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;
	void **slot;

restart:
	parent = NULL;
	slot = (void **)&root->xa_head;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return NULL;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		slot = &parent->slots[offset];
		// radix_tree_shrink leaves this entry in a leaf whose item moved to the head. It counts as
		// internal, so going on would treat it as a node; starting again from the root finds the
		// item in its new place.
		if (node == RADIX_TREE_RETRY)
			goto restart;
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, NULL, &slot))
		return NULL;
	return slot;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, NULL, NULL);
}

/* ---- Replacement and deletion --------------------------------------------- */

static void replace_slot(void **slot, void *item, struct radix_tree_node *node, int count,
			 int values)
{
	if (node && (count || values)) {
		node->count += count;
		node->nr_values += values;
	}
	rcu_assign_pointer(*slot, item);
}

// With no node, the slot is the head, and its tags are those in the root flags.
static bool node_tag_get(const struct radix_tree_root *root, const struct radix_tree_node *node,
			 unsigned int tag, unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

/*
 * In an id tree an allocated slot counts whatever it holds, and a free
 * slot that gets an item counts one.
 */
static int calculate_count(const struct radix_tree_root *root, const struct radix_tree_node *node,
			   void **slot, void *item, void *old)
{
	// The free mark must still be set when a new id gets its item: the slot then counts 1, even
	// for a NULL item. If the mark were cleared first, the result would be 0 and the node would
	// miss one entry.
	if (is_idr(root)) {
		unsigned int offset = node ? get_slot_offset(node, slot) : 0;
		bool free = node_tag_get(root, node, IDR_FREE, offset);

		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void __radix_tree_replace(struct radix_tree_root *root, struct radix_tree_node *node,
			  void **slot, void *item)
{
	void *old = rcu_dereference(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	/* Only the head may change its counts without a node to account them. */
	WARN_ON_ONCE(!node && slot != &root->xa_head && (count || values));
	replace_slot(slot, item, node, count, values);

	if (!node)
		return;
	// If NULL was stored and the count fell to zero, this frees the node and perhaps its parents,
	// so the caller must not go on using the slot.
	delete_node(root, node);
}

// Passes no node, so no counts can be adjusted. For a slot inside a node, the new item must
// therefore be NULL or a value entry exactly where the old one was.
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item)
{
	__radix_tree_replace(root, NULL, slot, item);
}

void radix_tree_iter_set_item(struct radix_tree_root *root, const struct radix_chunk_iter *iter,
			      void **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

static void node_tag_set(struct radix_tree_root *root, struct radix_tree_node *node,
			 unsigned int tag, unsigned int offset)
{
	while (node) {
		// A bit already set means that the levels above are set too, so the climb can stop early.
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

static void node_tag_clear(struct radix_tree_root *root, struct radix_tree_node *node,
			   unsigned int tag, unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		// Another slot still has the tag, so the summary bits above must stay. Only when the last
		// one goes does the clearing pass to the parent, and past the top to the root.
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

/* Delete the item in a slot; true if nodes were freed. */
static bool __radix_tree_delete(struct radix_tree_root *root, struct radix_tree_node *node,
				void **slot)
{
	void *old = rcu_dereference(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = node ? get_slot_offset(node, slot) : 0;

	// The tags come first because the climb needs the node and its parents still linked, and
	// delete_node below may free them. For an id tree, deletion means marking the slot free.
	if (is_idr(root))
		node_tag_set(root, node, IDR_FREE, offset);
	else
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);

	// The count drops by one even if the slot holds NULL, since an id allocated with a NULL
	// pointer was counted as well.
	replace_slot(slot, NULL, node, -1, values);
	return node && delete_node(root, node);
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_chunk_iter *iter,
			    void **slot)
{
	// The nodes may be gone, so the rest of the chunk must not be walked; making index equal to
	// next_index leaves it empty.
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node = NULL;
	void **slot = NULL;
	void *entry;

	entry = __radix_tree_lookup(root, index, &node, &slot);
	// The index lies beyond the tree, and the lookup has left slot as it was set above.
	if (!slot)
		return NULL;
	/* An id allocated with a NULL pointer is deleted too. */
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE,
						       node ? get_slot_offset(node, slot) : 0)))
		return NULL;
	// A non-NULL item makes the deletion conditional: if the slot holds something else, nothing
	// changes.
	if (item && entry != item)
		return NULL;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, NULL);
}

/* ---- Tags ----------------------------------------------------------------- */

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

// Returns the item whether or not it had the tag, and NULL if there is none at the index.
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent = NULL;
	unsigned long maxindex;
	unsigned int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return NULL;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}

	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

// The iterator must still be at the slot, as the low six bits of its index give the offset in the
// leaf.
void radix_tree_iter_untag(struct radix_tree_root *root, const struct radix_chunk_iter *iter,
			   unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index,
		       unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;

	// The root flag sums up the whole tree, so a clear one answers without a walk.
	if (!root_tag_get(root, tag))
		return 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		// The leaf slot was tagged, but its item has moved to the head. The retry entry must not
		// be followed as a node, so the tag just read is the answer.
		if (node == RADIX_TREE_RETRY)
			break;
	}
	return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

/* ---- Iteration ------------------------------------------------------------ */

/*
 * The tags of a chunk start at the current slot. The record holds 32 of
 * them, so a chunk starting in the first tag word ends 32 slots on.
 */
static void set_iter_tags(struct radix_chunk_iter *iter, const struct radix_tree_node *node,
			  unsigned int offset, unsigned int tag)
{
	unsigned int tag_long = offset / 32;
	unsigned int tag_bit = offset % 32;

	if (!node) {
		iter->tags = 1;
		return;
	}
	// At offset 10, bits 10 to 31 of the first word move down and the low 10 bits of the second
	// word fill the top, 32 tags in all. At offset 40, the second word moves down by 8 and the 24
	// tags left reach the end of the node.
	iter->tags = node->marks[tag][tag_long] >> tag_bit;
	if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
		if (tag_bit)
			iter->tags |= node->marks[tag][tag_long + 1] << (32 - tag_bit);
		// Overrides the limit set by the caller, so index and next_index must be filled in before
		// this function is called.
		iter->next_index = iter->index + (32UL << node->shift);
	}
}

void **radix_tree_iter_resume(void **slot, struct radix_chunk_iter *iter)
{
	iter->index++;
	iter->next_index = iter->index;
	iter->tags = 0;
	/* Resuming after the last index ends the iteration. */
	if (!iter->index) {
		// An index of ~0UL with next_index 0 is the state that radix_tree_next_chunk recognises as
		// wrapped; two zeros would start again from index 0.
		iter->index = ~0UL;
		iter->next_index = 0;
	}
	return NULL;
}

void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_chunk_iter *iter,
			     unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct radix_tree_node *node, *child;
	unsigned long index, offset, maxindex;

	// The mark is tested only at the start, so an untagged tree costs no walk.
	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return NULL;

	/* next_index 0 after a nonzero index: the iteration wrapped. */
	index = iter->next_index;
	if (!index && iter->index)
		return NULL;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return NULL;
	if (!child)
		return NULL;

	if (!radix_tree_is_internal_node(child)) {
		/* The head slot alone. */
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = NULL;
		return (void **)&root->xa_head;
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			// A contiguous walk ends at the first hole instead of searching past it.
			if (flags & RADIX_TREE_ITER_CONTIG)
				return NULL;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = radix_tree_find_next_bit(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference(node->slots[offset]))
						break;
			}
			index = next_index(index, node, offset);
			// The search ran past the largest index and wrapped to 0.
			if (!index)
				return NULL;
			// The next candidate is in another node, so the walk starts again from the root with
			// the advanced index.
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = (struct radix_tree_node *)rcu_dereference(node->slots[offset]);
		}

		// The slot was emptied by a writer after it was chosen, or the tag was seen before the
		// entry; the walk is repeated from the root.
		if (!child)
			goto restart;
		// The slot is returned with the retry entry in it. Callers that load it see an internal
		// entry and restart through radix_tree_iter_retry.
		if (child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	// Index 70 in a leaf gives index 70 and next_index 128. For a tagged walk, set_iter_tags then
	// cuts this to 102, because offset 6 lies in the first tag word.
	iter->index = (index & ~node_maxindex(node)) | (offset << node->shift);
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;

	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);

	return &node->slots[offset];
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	struct radix_chunk_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		// The result array is also the scratch space for the load: a NULL or retry entry is
		// overwritten by the next one, so only the first ret elements are meaningful on return.
		results[ret] = rcu_dereference(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	struct radix_chunk_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = rcu_dereference(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

// Returns the slots without loading them, so the caller has to load each one and deal with an
// entry that has become NULL or retry.
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root,
					     void ***results, unsigned long first_index,
					     unsigned int max_items, unsigned int tag)
{
	struct radix_chunk_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}
	return ret;
}

/* ---- Free-id search for the IDR -------------------------------------------- */

/*
 * Find the first free id at or after iter->next_index, up to max, creating
 * the path to it. Returns the leaf slot, or an error pointer.
 */
void **idr_find_free_slot(struct radix_tree_root *root, struct radix_chunk_iter *iter,
			  gfp_t gfp, unsigned long max)
{
	struct radix_tree_node *node = NULL, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	// Without a free mark on the root, the present range is full and the search moves just past
	// it. If the tree already covers all indexes, maxindex + 1 is 0 and start stays; the walk
	// below then wraps and returns -ENOSPC.
	if (!radix_tree_tagged(root, IDR_FREE) && start < maxindex + 1)
		start = maxindex + 1;
	if (start > max)
		return (void **)ERR_PTR(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);

		if (error < 0)
			return (void **)ERR_PTR(error);
		shift = error;
		child = (struct radix_tree_node *)rcu_dereference(root->xa_head);
	}
	/* Ids never live in the head: even id 0 gets a leaf. */
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == NULL) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return (void **)ERR_PTR(-ENOMEM);
			// Every id below a new node is free, and the marks must say so before the node is
			// linked in.
			all_tag_set(child, IDR_FREE);
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		// With ids 0 to 63 taken and start 10, the leaf has no free bit, so offset becomes 64 and
		// start 64. The climb moves to slot 1 of the parent and the descent goes on from there;
		// with no parent, the tree has to grow first.
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return (void **)ERR_PTR(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				// The descent resumes below the node reached by the climb, so shift must match its
				// level again.
				shift = node->shift;
			}
			child = (struct radix_tree_node *)rcu_dereference(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min_t(unsigned long, max, start | node_maxindex(node));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

/* ---- Start-up --------------------------------------------------------------- */

static void radix_tree_node_ctor(void *arg)
{
	struct radix_tree_node *node = (struct radix_tree_node *)arg;

	// Gives new objects the state that radix_tree_node_reclaim restores on each free.
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

/* A processor went away: its pool goes back to the cache. */
static int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preloads *rtp = &radix_tree_preloads;

	while (rtp->nr) {
		struct radix_tree_node *node = rtp->nodes;

		// The link is read before the node is freed, as it is stored in the node itself.
		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

void __init radix_tree_init(void)
{
	int ret;

	// SLAB_PANIC stops the boot if the cache cannot be created, so the pointer is not checked here
	// or by its users.
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node",
						   sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
						   radix_tree_node_ctor);
	ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", NULL,
					radix_tree_cpu_dead);
	WARN_ON(ret < 0);
}
