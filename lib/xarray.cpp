/*
 * XArray: the cursor operations and the normal interface built from them.
 *
 * Writers hold the array's lock; readers walk without it under RCU. A node
 * is filled before its entry is published, marks are cleared before a slot
 * becomes NULL, and a retired node's slots become retry entries before it is
 * queued for freeing after a grace period.
 */
#include <zelvo/xarray.h>
#include <zelvo/radix-tree.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>

/* Node allocation under the lock: never sleeps, never warns. */
#define XA_GFP_LOCKED (GFP_NOWAIT | __GFP_NOWARN)

// Where this holds, a set XA_FREE_MARK bit says the slot, or something below it, can be allocated;
// the store paths clear the mark after filling a slot.
static inline bool xa_track_free(const struct xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_TRACK_FREE;
}

// Index 0 counts as taken even while the array is empty: xas_create pretends the empty head is a
// zero entry, and xas_shrink turns such an entry back into a NULL head.
static inline bool xa_zero_busy(const struct xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_ZERO_BUSY;
}

static inline unsigned int xa_lock_type(const struct xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_LOCK_MASK;
}

static inline gfp_t xa_node_gfp(const struct xarray *xa, gfp_t gfp)
{
	if (xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	return gfp;
}

// The flags word keeps one summary bit per mark for the whole array. The test first avoids writing
// that word when nothing changes.
static inline void xa_mark_set(struct xarray *xa, xa_mark_t mark)
{
	if (!(xa->xa_flags & XA_FLAGS_MARK(mark)))
		xa->xa_flags |= XA_FLAGS_MARK(mark);
}

static inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark)
{
	if (xa->xa_flags & XA_FLAGS_MARK(mark))
		xa->xa_flags &= ~XA_FLAGS_MARK(mark);
}

static inline void *xa_head(const struct xarray *xa)
{
	return rcu_dereference(xa->xa_head);
}

static inline void *xa_slot(const struct radix_tree_node *node, unsigned int offset)
{
	return rcu_dereference(node->slots[offset]);
}

static inline void *xa_zero_to_null(void *entry)
{
	return xa_is_zero(entry) ? NULL : entry;
}

/* Mark bits of one node slot. */
static inline bool node_get_mark(const struct radix_tree_node *node, unsigned int offset,
				 xa_mark_t mark)
{
	return test_bit(offset, node->marks[mark]);
}

/* Both return whether the bit was already in the wanted state. */
static inline bool node_set_mark(struct radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
	return __test_and_set_bit(offset, node->marks[mark]);
}

static inline bool node_clear_mark(struct radix_tree_node *node, unsigned int offset,
				   xa_mark_t mark)
{
	return !__test_and_clear_bit(offset, node->marks[mark]);
}

static inline bool node_any_mark(const struct radix_tree_node *node, xa_mark_t mark)
{
	return !bitmap_empty(node->marks[mark], XA_CHUNK_SIZE);
}

static inline void node_mark_all(struct radix_tree_node *node, xa_mark_t mark)
{
	bitmap_fill(node->marks[mark], XA_CHUNK_SIZE);
}

/* The last index a node covers below its own base: (64 << shift) - 1. */
static inline unsigned long node_span_mask(unsigned int shift)
{
	// Shift 0 gives 63 and shift 6 gives 4095. Shift 30 would need 36 bits, and shifting a 32-bit
	// long that far is undefined, hence the all-ones case.
	return shift + XA_CHUNK_SHIFT >= 32 ? ~0UL : (1UL << (shift + XA_CHUNK_SHIFT)) - 1;
}

/* The largest index a head entry reaches: 0 unless it is a node. */
static unsigned long max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return node_span_mask(xa_to_node(entry)->shift);
}

static inline unsigned int get_offset(unsigned long index, const struct radix_tree_node *node)
{
	// Index 200 picks slot 3 in a node of shift 6 (200 >> 6), then slot 8 in the shift 0 node
	// below it (200 & 63).
	return (index >> node->shift) & XA_CHUNK_MASK;
}

static inline void xas_set_offset(struct xa_state *xas)
{
	xas->xa_offset = get_offset(xas->xa_index, xas->xa_node);
}

/* Point index at the first index of slot offset of the cursor's node. */
static inline void xas_move_index(struct xa_state *xas, unsigned long offset)
{
	unsigned int shift = xas->xa_node->shift;

	// Clearing the whole span leaves the node's base. An offset of 64 is allowed and gives the
	// first index after the node: index 200 in a leaf becomes 192 + 64 = 256. At the top of the
	// index range this wraps to 0.
	xas->xa_index &= ~node_span_mask(shift);
	xas->xa_index += offset << shift;
}

static inline void xas_next_offset(struct xa_state *xas)
{
	xas->xa_offset++;
	xas_move_index(xas, xas->xa_offset);
}

static inline void *set_bounds(struct xa_state *xas)
{
	// A cursor left here makes the next xas_find return NULL at once, while xas_load begins again
	// at the head.
	xas->xa_node = XAS_BOUNDS;
	return NULL;
}

static inline bool xas_top(const struct radix_tree_node *node)
{
	// True for NULL, meaning the cursor stands on the head, and for the out-of-tree states up to
	// XAS_RESTART. Node pointers and errors compare above it.
	return node <= XAS_RESTART;
}

static inline void xas_update(struct xa_state *xas, struct radix_tree_node *node)
{
	if (xas->xa_update)
		xas->xa_update(node);
}

/* ---- Node life cycle ------------------------------------------------------ */

/* Retire a node: readers still holding it find only retry entries or NULL. */
static void xa_node_free(struct xa_state *xas, struct radix_tree_node *node)
{
	// The counters are zeroed before the callback runs, so the owner sees the node as empty.
	node->count = 0;
	node->nr_values = 0;
	xas_update(xas, node);
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_reclaim);
}

static void xas_free_spare_node(struct radix_tree_node *node)
{
	// Spares use the parent field as their list link. They were never visible to readers, so they
	// go back without waiting for a grace period.
	node->parent = NULL;
	radix_tree_node_reclaim(&node->rcu_head);
}

void xas_free_spares(struct xa_state *xas)
{
	struct radix_tree_node *node = xas->xa_alloc;

	while (node) {
		// Read the link first: freeing the spare clears it.
		struct radix_tree_node *next = node->parent;

		xas_free_spare_node(node);
		node = next;
	}
	xas->xa_alloc = NULL;
}

/*
 * A node for the cursor's position, inside the lock: the spare the cursor
 * holds, else a non-sleeping allocation. Failure leaves -ENOMEM in the
 * cursor for the retry loop.
 */
static struct radix_tree_node *xas_alloc(struct xa_state *xas, unsigned int shift)
{
	// A NULL parent means the new node becomes the top of the tree, so no count needs raising.
	struct radix_tree_node *parent = xas->xa_node;
	struct radix_tree_node *node = xas->xa_alloc;

	if (node) {
		xas->xa_alloc = node->parent;
	} else {
		gfp_t gfp = xa_node_gfp(xas->xa, XA_GFP_LOCKED);

		node = (struct radix_tree_node *)kmem_cache_alloc_lru(radix_tree_node_cachep,
								       xas->xa_lru, gfp);
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return NULL;
		}
	}
	if (parent) {
		node->offset = xas->xa_offset;
		// The parent counts the child from here on; the caller only has to publish the pointer in
		// the slot.
		parent->count++;
		xas_update(xas, parent);
	}
	node->shift = shift;
	node->count = 0;
	node->nr_values = 0;
	node->parent = parent;
	node->array = xas->xa;
	return node;
}

static bool xas_nomem_common(struct xa_state *xas, gfp_t gfp, bool locked)
{
	struct radix_tree_node *node;

	// Only a cursor holding -ENOMEM gets another pass. Success, or another error such as -EBUSY,
	// ends the caller's loop here and releases unused spares.
	if (xas->xa_node != (struct radix_tree_node *)xa_mk_err(-ENOMEM)) {
		xas_free_spares(xas);
		return false;
	}
	gfp = xa_node_gfp(xas->xa, gfp);
	// A blocking allocation may sleep, so the lock is released and retaken in the same variant the
	// array was set up with. Other writers can change the tree meanwhile, so callers must repeat
	// any check they made.
	if (locked && gfpflags_allow_blocking(gfp)) {
		unsigned int type = xa_lock_type(xas->xa);

		if (type == XA_FLAGS_LOCK_IRQ)
			xas_unlock_irq(xas);
		else if (type == XA_FLAGS_LOCK_BH)
			xas_unlock_bh(xas);
		else
			xas_unlock(xas);
		node = (struct radix_tree_node *)kmem_cache_alloc_lru(radix_tree_node_cachep,
								       xas->xa_lru, gfp);
		if (type == XA_FLAGS_LOCK_IRQ)
			xas_lock_irq(xas);
		else if (type == XA_FLAGS_LOCK_BH)
			xas_lock_bh(xas);
		else
			xas_lock(xas);
	} else {
		node = (struct radix_tree_node *)kmem_cache_alloc_lru(radix_tree_node_cachep,
								       xas->xa_lru, gfp);
	}
	if (!node)
		return false;
	// Push the node on the spare list, where xas_alloc takes it from before trying the allocator.
	node->parent = xas->xa_alloc;
	xas->xa_alloc = node;
	// This clears the error and makes the next pass walk from the head, since the old position may
	// be stale.
	xas->xa_node = XAS_RESTART;
	return true;
}

/*
 * After a store failed for lack of memory (lock not held): allocate a node
 * with the caller's mask and ask for a retry. Otherwise drop the spares.
 */
bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	return xas_nomem_common(xas, gfp, false);
}

/* The same with the lock held: a sleeping mask drops it around the allocation. */
bool xas_nomem_locked(struct xa_state *xas, gfp_t gfp)
{
	return xas_nomem_common(xas, gfp, true);
}

/* ---- Walking ------------------------------------------------------------ */

static void *xas_start(struct xa_state *xas)
{
	void *entry;

	// A cursor already placed in the tree continues from its slot instead of walking from the
	// head.
	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return NULL;

	entry = xa_head(xas->xa);
	// A head that is not a node holds index 0 only. A node as head covers 64 slots of its shift,
	// so with shift 0 index 64 is already out of bounds.
	if (!xa_is_node(entry)) {
		if (xas->xa_index)
			return set_bounds(xas);
	} else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	// NULL records that the cursor stands on the head; xas_descend replaces it at the first step
	// down.
	xas->xa_node = NULL;
	return entry;
}

static inline void *xas_descend(struct xa_state *xas, struct radix_tree_node *node)
{
	unsigned int offset = get_offset(xas->xa_index, node);

	xas->xa_node = node;
	xas->xa_offset = offset;
	return xa_slot(node, offset);
}

void *xas_load(struct xa_state *xas)
{
	void *entry = xas_start(xas);

	while (xa_is_node(entry)) {
		struct radix_tree_node *node = xa_to_node(entry);

		// A cursor with a larger shift wants the child node itself, not its contents.
		// xa_delete_node relies on this to get the node it is removing.
		if (xas->xa_shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

/* ---- Marks -------------------------------------------------------------- */

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	// An entry stored directly in the head has no node, so its marks are the array's own flag
	// bits.
	if (!xas->xa_node)
		return xa_marked(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct radix_tree_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		// A marked slot implies marked slots in all its ancestors, so the climb can stop at the
		// first bit already set.
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct radix_tree_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		// A bit that was already clear needs no change further up.
		if (node_clear_mark(node, offset, mark))
			return;
		// Another slot here still carries the mark, so the parent's bit must stay set or searches
		// would skip this node.
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	xa_mark_clear(xas->xa, mark);
}

/* An empty index is free in an allocating array and carries no other mark. */
void xas_init_marks(const struct xa_state *xas)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

/* ---- Growing and shrinking ---------------------------------------------- */

/*
 * Make the tree reach the cursor's index: add nodes above the top until the
 * head covers it. Returns the shift to descend from, or -ENOMEM.
 */
static int xas_expand(struct xa_state *xas, void *head)
{
	struct xarray *xa = xas->xa;
	unsigned long max = xas->xa_index;
	unsigned int shift = 0;

	if (!head) {
		// Index 0 can live in the head without any node.
		if (max == 0)
			return 0;
		// For index 100, 100 > 63 raises shift to 6, where 100 >> 6 is 1. The result is 12, from
		// which xas_create builds a node of shift 6 and then a leaf.
		while ((max >> shift) > XA_CHUNK_MASK)
			shift += XA_CHUNK_SHIFT;
		return shift + XA_CHUNK_SHIFT;
	}
	if (xa_is_node(head))
		shift = xa_to_node(head)->shift + XA_CHUNK_SHIFT;
	// With no cursor node, xas_alloc gives the new node no parent, as fits a new top.
	xas->xa_node = NULL;

	// With a leaf as head and index 5000, the reach grows from 63 to 4095 to 262143: nodes of
	// shift 6 and 12 are added and 18 is returned.
	while (max > max_index(head)) {
		struct radix_tree_node *node = xas_alloc(xas, shift);

		if (!node)
			return -ENOMEM;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		node->slots[0] = head;
		for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				/* Slot 0 is the old tree, everything else is free. */
				node_mark_all(node, XA_FREE_MARK);
				// The array's bit still describes the old tree. If clear, the old tree is full, so
				// slot 0 must not look free, but the 63 new slots make the array as a whole free
				// again.
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}
		// Link the old top to its new parent before the new head is published, so that a walk
		// going up from it finds the parent.
		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}
	return shift;
}

/*
 * Create the path to the cursor's index, top-down. Returns the entry that
 * is already there (NULL when the slot is free); on failure the cursor
 * holds the error and the nodes created so far stay, empty.
 */
static void *xas_create(struct xa_state *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	struct radix_tree_node *node = xas->xa_node;
	unsigned int order = xas->xa_shift;
	void **slot;
	void *entry;
	int shift;

	if (xas_top(node)) {
		entry = xa->xa_head;
		xas->xa_node = NULL;
		// The pretended zero entry ends up in slot 0 when the tree grows, which keeps index 0 from
		// being handed out.
		if (!entry && xa_zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return NULL;
		// Start one level higher, so that index 0 gets a leaf instead of sitting in the head.
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		// Read the head again, because xas_expand may have put new nodes above it.
		entry = xa->xa_head;
		slot = &xa->xa_head;
	} else {
		if (xas_error(xas))
			return NULL;
		shift = node->shift;
		entry = node->slots[xas->xa_offset];
		slot = &node->slots[xas->xa_offset];
	}

	// Each turn goes down one level, reusing the node found or creating one, until the cursor's
	// own level is reached.
	while (shift > (int)order) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = xas_alloc(xas, shift);
			// The cursor now holds -ENOMEM, which xas_store notices before it writes anything.
			if (!node)
				break;
			// All slots of a new node are free; the marks must be in place before readers can
			// reach it.
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->xa_offset];
	}
	return entry;
}

/* Collapse a top node holding only slot 0 into the head, as far as it goes. */
static void xas_shrink(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	struct radix_tree_node *node = xas->xa_node;

	for (;;) {
		void *entry;

		if (node->count != 1)
			break;
		entry = node->slots[0];
		if (!entry)
			break;
		// Above the leaf level only a child node may move up: a plain entry there covers 64
		// indexes or more, while in the head it would stand for index 0 alone.
		if (node->shift ? !xa_is_node(entry) : xa_is_node(entry))
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = NULL;
		// The cursor must not keep pointing at a node that is about to be retired.
		xas->xa_node = XAS_BOUNDS;
		rcu_assign_pointer(xa->xa_head, entry);
		// With the node go its free slots, so the array's bit now has to reflect slot 0 alone.
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);
		// A reader still on this node retries from the head and finds the entry there. A child
		// node stays in use, so its slot can be left as it is.
		if (!xa_is_node(entry))
			WRITE_ONCE(node->slots[0], XA_RETRY_ENTRY);
		xa_node_free(xas, node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		WRITE_ONCE(node->parent, NULL);
	}
}

/* Free empty nodes from the cursor's node upwards, then shrink the root. */
static void xas_delete_node(struct xa_state *xas)
{
	struct radix_tree_node *node = xas->xa_node;

	for (;;) {
		struct radix_tree_node *parent;

		if (node->count)
			break;
		parent = node->parent;
		// Move the cursor up before retiring the node, so it ends on a live one or out of bounds.
		xas->xa_node = parent;
		xas->xa_offset = node->offset;
		xa_node_free(xas, node);
		if (!parent) {
			rcu_assign_pointer(xas->xa->xa_head, NULL);
			xas->xa_node = XAS_BOUNDS;
			return;
		}
		WRITE_ONCE(parent->slots[xas->xa_offset], NULL);
		parent->count--;
		xas_update(xas, parent);
		node = parent;
	}
	// Only the top node can collapse into the head; stopping at an inner node means nothing more
	// can shrink.
	if (!node->parent)
		xas_shrink(xas);
}

/*
 * Retire a whole subtree depth-first: entries become retry entries, each
 * node is queued for freeing once its slots are done.
 */
static void xas_free_nodes(struct xa_state *xas, struct radix_tree_node *top)
{
	struct radix_tree_node *node = top;
	unsigned int offset = 0;

	for (;;) {
		void *entry = node->slots[offset];

		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			WRITE_ONCE(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			struct radix_tree_node *parent = node->parent;
			// Taken before moving up, because the parent of top lies outside the subtree and must
			// not be visited.
			bool done = node == top;

			// The walk resumes in the parent, at the slot after this node.
			offset = node->offset + 1;
			xa_node_free(xas, node);
			if (done)
				return;
			node = parent;
		}
	}
}

static void update_node(struct xa_state *xas, struct radix_tree_node *node, int count,
			int values)
{
	if (!node || (!count && !values))
		return;
	node->count += count;
	node->nr_values += values;
	xas_update(xas, node);
	// This can free the node and its ancestors, so the caller must not touch the node afterwards.
	if (count < 0)
		xas_delete_node(xas);
}

/*
 * Store an entry at the cursor and return the one it replaced. Block stores
 * are not made in this configuration: the store writes the cursor's slot.
 */
void *xas_store(struct xa_state *xas, void *entry)
{
	struct radix_tree_node *node;
	void **slot = &xas->xa->xa_head;
	void *first;
	int count, values;

	if (entry) {
		// Nodes and zero entries are kept out of the head, so storing one at index 0 builds a
		// leaf.
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);

		first = xas_create(xas, allow_root);
	} else {
		// Erasing only looks up the slot, so it creates no nodes and cannot run out of memory.
		first = xas_load(xas);
	}
	// Either node creation failed or an erase lies beyond the tree. Nothing is written in both
	// cases.
	if (xas_invalid(xas))
		return first;
	node = xas->xa_node;
	if (node && xas->xa_shift < node->shift)
		xas->xa_sibs = 0;
	if (first == entry)
		return first;

	if (node)
		slot = &node->slots[xas->xa_offset];
	/* A marked search must never meet a NULL slot that is still marked. */
	if (!entry)
		xas_init_marks(xas);

	rcu_assign_pointer(*slot, entry);
	// The old subtree is retired only after the slot has its new content, so a reader that meets a
	// retry entry and restarts finds the new state.
	if (xa_is_node(first) && (!node || node->shift))
		xas_free_nodes(xas, xa_to_node(first));
	if (!node)
		return first;

	// Filling an empty slot gives 1 - 0 = 1, erasing gives 0 - 1 = -1 and replacing gives 0. The
	// next line does the same for value entries.
	count = !first - !entry;
	values = !xa_is_value(first) - !xa_is_value(entry);
	update_node(xas, node, count, values);
	return first;
}

/* ---- Searching and stepping --------------------------------------------- */

void *xas_find(struct xa_state *xas, unsigned long max)
{
	void *entry;

	if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
		return NULL;
	if (xas->xa_index > max)
		return set_bounds(xas);

	// The cursor was on the head, which holds index 0 only, so there is nothing after it.
	if (!xas->xa_node) {
		xas->xa_index = 1;
		return set_bounds(xas);
	} else if (xas->xa_node == XAS_RESTART) {
		entry = xas_load(xas);
		if (entry || !xas_is_node(xas))
			return entry;
	} else if (!xas->xa_node->shift &&
		   xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
		/* The caller moved index: continue the scan at it. */
		xas->xa_offset = (xas->xa_index - 1) & XA_CHUNK_MASK;
	}

	xas_next_offset(xas);
	while (xas->xa_node && xas->xa_index <= max) {
		// The last step already moved the index past this node, so only the position climbs, to
		// the next slot of the parent.
		if (xas->xa_offset == XA_CHUNK_SIZE) {
			xas->xa_offset = xas->xa_node->offset + 1;
			xas->xa_node = xas->xa_node->parent;
			continue;
		}
		entry = xa_slot(xas->xa_node, xas->xa_offset);
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas->xa_offset = 0;
			continue;
		}
		if (entry && !xa_is_sibling(entry))
			return entry;
		xas_next_offset(xas);
	}
	if (!xas->xa_node)
		xas->xa_node = XAS_BOUNDS;
	return NULL;
}

void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	// In a free search an empty slot is a hit, whereas for other marks it is skipped.
	bool free_search = xa_track_free(xas->xa) && mark == XA_FREE_MARK;
	bool advance = true;
	void *entry;

	if (xas_error(xas))
		return NULL;
	if (xas->xa_index > max)
		goto max;

	if (!xas->xa_node) {
		xas->xa_index = 1;
		goto out;
	} else if (xas_top(xas->xa_node)) {
		advance = false;
		entry = xa_head(xas->xa);
		xas->xa_node = NULL;
		if (xas->xa_index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xas->xa, mark))
				return entry;
			xas->xa_index = 1;
			goto out;
		}
		xas->xa_node = xa_to_node(entry);
		xas->xa_offset = xas->xa_index >> xas->xa_node->shift;
	}

	while (xas->xa_index <= max) {
		unsigned long offset;

		if (xas->xa_offset == XA_CHUNK_SIZE) {
			xas->xa_offset = xas->xa_node->offset + 1;
			xas->xa_node = xas->xa_node->parent;
			if (!xas->xa_node)
				break;
			advance = false;
			continue;
		}

		// With advance set, the current slot was already handled and the search begins one after
		// it; otherwise the current slot may match. No match gives 64, which sends the cursor up
		// to the parent.
		offset = _find_next_bit(xas->xa_node->marks[mark], XA_CHUNK_SIZE,
					xas->xa_offset + advance);
		if (offset > xas->xa_offset) {
			advance = false;
			xas_move_index(xas, offset);
			/* Past max, or wrapped around to 0. */
			if (xas->xa_index - 1 >= max)
				goto max;
			xas->xa_offset = offset;
			if (offset == XA_CHUNK_SIZE)
				continue;
		}

		entry = xa_slot(xas->xa_node, xas->xa_offset);
		if (!entry) {
			/* An allocating array's free search stops on the empty slot. */
			if (free_search)
				return NULL;
			// A reader without the lock can see the mark and then find the slot already emptied,
			// so step over it.
			advance = true;
			continue;
		}
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		// If the index was moved to this slot's start, its low bits are zero and the child is
		// searched from slot 0; otherwise the search keeps the requested position inside the
		// child.
		xas_set_offset(xas);
		advance = false;
	}

out:
	if (xas->xa_index > max)
		goto max;
	return set_bounds(xas);
max:
	// XAS_RESTART says no match exists up to max, while XAS_BOUNDS says the search ran off the
	// tree. __xa_alloc depends on the difference.
	xas->xa_node = XAS_RESTART;
	return NULL;
}

// Returns the next entry within the block the cursor covers, or NULL when none is left. Later
// calls continue from where the last one stopped.
void *xas_find_conflict(struct xa_state *xas)
{
	void *curr;

	if (xas_error(xas))
		return NULL;
	if (!xas->xa_node)
		return NULL;

	if (xas_top(xas->xa_node)) {
		curr = xas_start(xas);
		if (!curr)
			return NULL;
		while (xa_is_node(curr)) {
			struct radix_tree_node *node = xa_to_node(curr);

			curr = xas_descend(xas, node);
		}
		if (curr)
			return curr;
	}

	// The walk ended on an empty slot above the cursor's level, so the whole block is empty.
	if (xas->xa_node->shift > xas->xa_shift)
		return NULL;

	for (;;) {
		if (xas->xa_node->shift == xas->xa_shift) {
			// xa_sibs acts as a mask of low slot bits: with 3, offset 7 gives 7 & 3 = 3, the last
			// of four slots.
			if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
				break;
		} else if (xas->xa_offset == XA_CHUNK_MASK) {
			xas->xa_offset = xas->xa_node->offset;
			xas->xa_node = xas->xa_node->parent;
			if (!xas->xa_node)
				break;
			continue;
		}
		curr = xa_slot(xas->xa_node, ++xas->xa_offset);
		if (xa_is_sibling(curr))
			continue;
		while (xa_is_node(curr)) {
			xas->xa_node = xa_to_node(curr);
			xas->xa_offset = 0;
			curr = xa_slot(xas->xa_node, 0);
		}
		if (curr)
			return curr;
	}
	// Return to the block's first slot, so that a store can follow.
	xas->xa_offset -= xas->xa_sibs;
	return NULL;
}

/* Descend from the cursor's slot through node entries to its index. */
static void *xas_descend_to_index(struct xa_state *xas)
{
	void *entry = xa_slot(xas->xa_node, xas->xa_offset);

	while (xa_is_node(entry)) {
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
		entry = xa_slot(xas->xa_node, xas->xa_offset);
	}
	return entry;
}

void *__xas_next(struct xa_state *xas)
{
	// After a restart the current index has not been visited yet, so it is loaded rather than
	// stepped over.
	if (!xas_error(xas) && xas->xa_node != XAS_RESTART)
		xas->xa_index++;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_invalid(xas))
		return xas_load(xas);

	// In a node above the leaves, several indexes share a slot, and the offset moves only when the
	// index leaves it.
	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset++;
	while (xas->xa_offset == XA_CHUNK_SIZE) {
		xas->xa_offset = xas->xa_node->offset + 1;
		xas->xa_node = xas->xa_node->parent;
		if (!xas->xa_node)
			return set_bounds(xas);
	}
	return xas_descend_to_index(xas);
}

void *__xas_prev(struct xa_state *xas)
{
	if (!xas_error(xas) && xas->xa_node != XAS_RESTART)
		xas->xa_index--;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_invalid(xas))
		return xas_load(xas);

	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset--;
	// Stepping back from slot 0 wraps the offset to 255, which means going on in the parent's
	// previous slot.
	while (xas->xa_offset == 255) {
		xas->xa_offset = xas->xa_node->offset - 1;
		xas->xa_node = xas->xa_node->parent;
		if (!xas->xa_node)
			return set_bounds(xas);
	}
	return xas_descend_to_index(xas);
}

void xas_pause(struct xa_state *xas)
{
	struct radix_tree_node *node = xas->xa_node;

	if (xas_invalid(xas))
		return;
	xas->xa_node = XAS_RESTART;
	if (node) {
		// Skip to the first index after the current slot: 70 becomes 71 in a leaf, but 128 in a
		// node of shift 6.
		xas->xa_index &= ~((1UL << node->shift) - 1);
		xas->xa_index += 1UL << node->shift;
		// The index wrapped past the largest one, so a resumed walk must end instead of starting
		// over.
		if (xas->xa_index == 0)
			xas->xa_node = XAS_BOUNDS;
	} else {
		xas->xa_index++;
	}
}

/*
 * Create every node needed to store each index of the cursor's block, from
 * the last index back to the first, so that the stores that follow cannot
 * fail.
 */
void xas_create_range(struct xa_state *xas)
{
	unsigned long index = xas->xa_index;
	unsigned char shift = xas->xa_shift;
	unsigned char sibs = xas->xa_sibs;

	// Go to the block's last index: index 512 with shift 6 and 7 siblings gives 512 | 511 = 1023.
	xas->xa_index |= ((sibs + 1UL) << shift) - 1;
	if (xas_is_node(xas) && xas->xa_node->shift == xas->xa_shift)
		xas->xa_offset |= sibs;
	// With a zero shift, xas_create builds the path down to the leaves.
	xas->xa_shift = 0;
	xas->xa_sibs = 0;

	for (;;) {
		xas_create(xas, true);
		if (xas_error(xas))
			goto restore;
		// The leaf holding the first index now exists, so the block is complete.
		if (xas->xa_index <= (index | XA_CHUNK_MASK))
			goto success;
		xas->xa_index -= XA_CHUNK_SIZE;

		for (;;) {
			struct radix_tree_node *node = xas->xa_node;

			// Climb until a slot to the left exists or the block's own level is reached; the next
			// xas_create starts down from there.
			if (node->shift >= shift)
				break;
			xas->xa_node = node->parent;
			xas->xa_offset = node->offset - 1;
			if (node->offset != 0)
				break;
		}
	}

restore:
	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
	xas->xa_index = index;
	return;
success:
	// The shift and sibling count stay zero on success, so the stores that follow address single
	// indexes.
	xas->xa_index = index;
	if (xas->xa_node)
		xas_set_offset(xas);
}

/* ---- Normal interface --------------------------------------------------- */

static inline void *xas_result(const struct xa_state *xas, void *curr)
{
	if (xas_error(xas))
		return xas->xa_node;
	return curr;
}

void *xa_load(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_load(&xas);
		if (xa_is_zero(entry))
			entry = NULL;
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return xa_mk_err(-EINVAL);
	// Storing NULL in an allocating array keeps the index reserved; __xa_erase is what gives it
	// back.
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (xas_nomem_locked(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	void *curr;

	xa_lock(xa);
	curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);

	return xas_result(&xas, xa_zero_to_null(xas_store(&xas, NULL)));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	void *entry;

	xa_lock(xa);
	entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return xa_mk_err(-EINVAL);

	do {
		// Compared again on each pass, because the lock may have been dropped to allocate memory.
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (xas_nomem_locked(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			// This error also ends the loop, since only -ENOMEM leads to a retry.
			xas_set_err(&xas, -EBUSY);
		}
	} while (xas_nomem_locked(&xas, gfp));

	return xas_error(&xas);
}

void xa_destroy(struct xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;
	void *entry;

	// With the cursor on the head, xas_init_marks changes only the array's own flag bits.
	xas.xa_node = NULL;
	xas_lock_irqsave(&xas, flags);
	entry = xa->xa_head;
	rcu_assign_pointer(xa->xa_head, NULL);
	xas_init_marks(&xas);
	// xas_init_marks has just set the free mark, but here index 0 stays taken, so the empty array
	// must not show it.
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	xas_unlock_irqrestore(&xas, flags);
}

/* Remove a node whose entries the owner may drop, e.g. a shadow-only node. */
void xa_delete_node(struct radix_tree_node *node, xa_update_node_t update)
{
	unsigned int shift = node->shift + XA_CHUNK_SHIFT;
	// The cursor starts on the parent's slot that holds the node, one level above it, so the store
	// replaces the whole node without a walk from the head.
	struct xa_state xas = {
		.xa = node->array,
		.xa_index = shift >= 32 ? 0 : (unsigned long)node->offset << shift,
		.xa_shift = (unsigned char)shift,
		.xa_sibs = 0,
		.xa_offset = node->offset,
		.xa_pad = 0,
		.xa_node = node->parent,
		.xa_alloc = NULL,
		.xa_update = update,
		.xa_lru = NULL,
	};

	xas_store(&xas, NULL);
}

/* ---- Marks, searches and id allocation ------------------------------------ */

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	bool found = false;
	void *entry;

	rcu_read_lock();
	entry = xas_start(&xas);
	// A mark missing at one level is missing below it too, so the descent can stop early.
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry)) {
			found = true;
			break;
		}
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	rcu_read_unlock();
	return found;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);

	// An empty index takes no mark, which would otherwise lead searches to nothing.
	if (xas_load(&xas))
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);

	if (xas_load(&xas))
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

static inline void *xas_find_filtered(struct xa_state *xas, unsigned long max, xa_mark_t filter)
{
	if (filter <= XA_MARK_MAX)
		return xas_find_marked(xas, max, filter);
	return xas_find(xas, max);
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_find_filtered(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max,
		    xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp + 1);
	void *entry;

	// Index + 1 wrapped to 0, so nothing can follow the largest index.
	if (xas.xa_index == 0)
		return NULL;

	rcu_read_lock();
	for (;;) {
		entry = xas_find_filtered(&xas, max, filter);
		if (xas_invalid(&xas))
			break;
		if (xas_retry(&xas, entry))
			continue;
		break;
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	unsigned int i = 0;
	void *entry;

	if (!n)
		return 0;

	rcu_read_lock();
	for (entry = xas_find_filtered(&xas, max, filter); entry;
	     entry = filter <= XA_MARK_MAX ? xas_find_marked(&xas, max, filter)
					   : xas_next_entry(&xas, max)) {
		if (xas_retry(&xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	rcu_read_unlock();
	return i;
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_id_range range, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON_ONCE(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		// Each pass searches again from the minimum, since another writer may have taken the id
		// while the lock was dropped.
		xas.xa_index = range.min;
		xas_find_marked(&xas, range.max, XA_FREE_MARK);
		if (xas.xa_node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = xas.xa_index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (xas_nomem_locked(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_id_range range,
		      u32 *next, gfp_t gfp)
{
	u32 min = range.min;
	int ret;

	// With a minimum of 1 and next at 50, the search covers 50 upwards first and falls back to 1
	// only if that fails.
	range.min = max(min, *next);
	ret = __xa_alloc(xa, id, entry, range, gfp);
	// The previous allocation used the largest id and next wrapped to 0. This success is the first
	// after the wrap, so it returns 1, once.
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && range.min > min) {
		range.min = min;
		ret = __xa_alloc(xa, id, entry, range, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		// Id 4294967295 makes next 0; the flag remembers the wrap for the following call.
		if (*next == 0)
			xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}
