/*
 * Associative array.
 *
 * Keys are consumed 4 bits per level, in 32-bit words. Leaves sit in any
 * free slot of the node their key leads to; a node or shortcut sits in the
 * slot of the 4-bit key segment its branch shares. Writers prepare an edit
 * script that holds every allocation the change needs, so a failure changes
 * nothing; the apply step only stores pointers, in an order that keeps the
 * tree walkable for readers at every step.
 */
#include <zelvo/assoc_array.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <arch/barrier.h>

// Maps keys to object pointers in a 16-way radix tree that readers can walk while a writer changes
// it. Lookup, insertion and deletion share one walk, whose outcome selects the insertion method.
// Insert, delete and clear return an edit holding raw addresses inside the tree, so other writers
// must stay out until the caller applies or cancels it. Applying publishes the new pointers,
// corrects leaf counts up to the root and frees replaced parts after an RCU grace period. Garbage
// collection copies the whole tree, compacts the copy bottom-up and swaps the root through the
// same kind of edit.
static inline unsigned int key_segment(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// Rounds up so that a partly used word is counted: 1 bit needs one word, 0 bits need none, and an
// exact multiple of the chunk size needs no extra one.
static inline int key_words(int bits)
{
	return round_up(bits, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

static inline size_t shortcut_size(int words)
{
	return sizeof(struct assoc_array_shortcut) + words * sizeof(unsigned long);
}

// Callers rely on the zeroing: a fresh node has empty slots, no parent and a leaf count of 0, so
// they set only what differs.
static struct assoc_array_node *node_alloc(void)
{
	return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

static struct assoc_array_shortcut *shortcut_alloc(int words)
{
	return (struct assoc_array_shortcut *)kzalloc(shortcut_size(words), GFP_KERNEL);
}

// Frees just the node or shortcut itself, not what its slots or next_node lead to. The pointer
// must be metadata, since the only question asked is whether it is a shortcut.
static void meta_free(struct assoc_array_ptr *ptr)
{
	if (assoc_array_ptr_is_shortcut(ptr))
		kfree(assoc_array_ptr_to_shortcut(ptr));
	else
		kfree(assoc_array_ptr_to_node(ptr));
}

/* The field that points at a node or shortcut with this back pointer. */
static struct assoc_array_ptr **parent_ref(struct assoc_array *array,
					   struct assoc_array_ptr *back_pointer, int parent_slot)
{
	// Without a back pointer the piece is the root, and parent_slot is ignored.
	if (!back_pointer)
		return &array->root;
	// A shortcut has a single child, so parent_slot plays no part here either.
	if (assoc_array_ptr_is_shortcut(back_pointer))
		return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
	BUG_ON(!assoc_array_ptr_is_node(back_pointer));
	return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

/* Keep only the key bits below level in a shortcut's last key words. */
static void shortcut_clip_key(struct assoc_array_shortcut *s, int words, int level)
{
	// With level 12, word 0 is masked with 0xfff and each later word becomes 0. A word that ends
	// at or below level stays whole.
	for (int i = 0; i < words; i++) {
		int base = i * ASSOC_ARRAY_KEY_CHUNK_SIZE;

		if (base >= level)
			s->index_key[i] = 0;
		else if (level - base < ASSOC_ARRAY_KEY_CHUNK_SIZE)
			s->index_key[i] &= (1UL << (level - base)) - 1;
	}
}

/* ---- Walking -------------------------------------------------------------- */

enum assoc_array_walk_status {
	// The root is NULL; the result structure is left unset.
	assoc_array_walk_tree_empty,
	// The key's slot is empty or holds a leaf. This does not mean that an object with the key
	// exists.
	assoc_array_walk_found_terminal_node,
	// The key differs in bits that the shortcut skips, so no object in the tree can have it.
	assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node;
		// Bit position in the key of the 4-bit segment that selects among this node's slots.
		int level;
		// The slot named by the key's segment. A matching leaf may sit in another slot, so callers
		// scan the whole node.
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		// Level of the node above the shortcut, or -4 when the shortcut is the root, so level + 4
		// is where the shortcut starts.
		int level;
		// Level at which the comparison of the differing word began: the shortcut's start in its
		// first word, a word boundary in later ones.
		int sc_level;
		// The shortcut's own key word at the mismatch, unmasked, from which the slot of the old
		// branch is taken.
		unsigned long sc_segments;
		// XOR of the two key words limited to the bits the shortcut covers; nonzero whenever this
		// outcome is returned.
		unsigned long dissimilarity;
	} wrong_shortcut;
};

/*
 * Follow the key from the root to the node where its leaf is or would go,
 * or to the shortcut whose key part it contradicts. A shortcut reached from
 * the slot of a node at level L compares from L + 4; a shortcut at the root
 * from bit 0.
 */
static enum assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
						     const struct assoc_array_ops *ops,
						     const void *index_key,
						     struct assoc_array_walk_result *result)
{
	// Links are loaded with READ_ONCE because a writer may store a new one at any moment; each
	// step then works on one consistent value.
	struct assoc_array_ptr *cursor = READ_ONCE(array->root);
	int level = 0;

	if (!cursor)
		return assoc_array_walk_tree_empty;

	for (;;) {
		if (assoc_array_ptr_is_shortcut(cursor)) {
			struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
			int skip = shortcut->skip_to_level;
			int sc_level = level;

			BUG_ON(skip < sc_level);
			while (sc_level < skip) {
				int word = sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
				int next = (word + 1) << ASSOC_ARRAY_KEY_CHUNK_SHIFT;
				unsigned long sc_segments = shortcut->index_key[word];
				unsigned long diff =
					ops->get_key_chunk(index_key, word << ASSOC_ARRAY_KEY_CHUNK_SHIFT) ^
					sc_segments;

				// Bits below sc_level were already consumed above the shortcut. For a shortcut
				// starting at level 4, this drops bits 0 to 3 of the first word.
				diff &= ~0UL << (sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK);
				// The last word counts only below skip. The mask must not be applied when skip
				// falls on the word's end: the shift would be 0, the mask empty, and every
				// mismatch in that word would vanish.
				if (next > skip)
					diff &= (1UL << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1;
				if (diff) {
					result->wrong_shortcut.shortcut = shortcut;
					result->wrong_shortcut.level = level - ASSOC_ARRAY_LEVEL_STEP;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = diff;
					return assoc_array_walk_found_wrong_shortcut;
				}
				sc_level = next;
			}
			// All skipped bits match, so the node behind the shortcut is examined at the level
			// where the shortcut ends.
			level = skip;
			cursor = READ_ONCE(shortcut->next_node);
			continue;
		}

		struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
		unsigned long chunk = ops->get_key_chunk(index_key, level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);
		int slot = key_segment(chunk, level);
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		// Only metadata leads deeper. A leaf ends the walk even if its own segment differs from
		// this slot, because leaves take whichever slot was free.
		if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return assoc_array_walk_found_terminal_node;
		}
		cursor = ptr;
		level += ASSOC_ARRAY_LEVEL_STEP;
	}
}

// Returns the object or NULL. When writers can run, the caller needs an RCU read-side section
// around the call and its use of the object, since replaced objects are freed after a grace
// period.
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key)
{
	struct assoc_array_walk_result result;

	if (assoc_array_walk(array, ops, index_key, &result) !=
	    assoc_array_walk_found_terminal_node)
		return NULL;

	struct assoc_array_node *node = result.terminal_node.node;

	// Every slot is checked, because the key leads to the node and not to the leaf's position in
	// it.
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			void *leaf = assoc_array_ptr_to_leaf(ptr);

			if (ops->compare_object(leaf, index_key))
				return leaf;
		}
	}
	return NULL;
}

/*
 * Depth-first: a node's leaves first, then its metadata slots in order.
 * After a subtree the walk goes back up through the back pointer and
 * resumes at the parent slot + 1, so a concurrent split may show a leaf
 * twice but never hides one. Stops when it climbs back to stop.
 */
static int assoc_array_subtree_iterate(const struct assoc_array_ptr *root,
				       const struct assoc_array_ptr *stop,
				       int (*iterator)(const void *leaf, void *iterator_data),
				       void *iterator_data)
{
	const struct assoc_array_ptr *cursor = root;
	const struct assoc_array_node *node;
	int slot;

begin_node:
	// One test is enough: a shortcut is never followed directly by another, which insertion and
	// garbage collection both preserve.
	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
	node = assoc_array_ptr_to_node(cursor);

	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			// A nonzero return ends the whole iteration at once and is handed to the caller.
			int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);

			if (ret)
				return ret;
		}
	}
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

	{
		const struct assoc_array_ptr *parent = READ_ONCE(node->back_pointer);

		slot = node->parent_slot;
		// Checked before looking through a shortcut, because deletion passes the back pointer of
		// its top node, which may itself be a shortcut. Skipping this test would let the walk
		// climb out of the subtree.
		if (parent == stop)
			return 0;
		if (assoc_array_ptr_is_shortcut(parent)) {
			const struct assoc_array_shortcut *shortcut =
				assoc_array_ptr_to_shortcut(parent);

			// The second check covers a shortcut at the root, whose own back pointer is the NULL
			// given as stop.
			parent = READ_ONCE(shortcut->back_pointer);
			slot = shortcut->parent_slot;
			if (parent == stop)
				return 0;
		}
		cursor = parent;
		node = assoc_array_ptr_to_node(cursor);
		slot++;
		goto continue_node;
	}
}

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_ptr *root = READ_ONCE(array->root);

	if (!root)
		return 0;
	// A stop of NULL matches the root's back pointer, so the whole tree is covered.
	return assoc_array_subtree_iterate(root, NULL, iterator, iterator_data);
}

/* ---- Destruction ---------------------------------------------------------- */

/*
 * Free a subtree depth-first, leaves through free_object when ops is given,
 * each node after its slots and each shortcut after its node. A shortcut
 * without a next node (a copy that failed half-way) is freed alone.
 */
void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
	struct assoc_array_ptr *cursor = root, *parent = NULL;
	struct assoc_array_node *node;
	// -1 means there is no parent slot to check against, as for the top of the subtree and for a
	// node behind a shortcut.
	int slot = -1;

	if (!cursor)
		return;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);

		BUG_ON(shortcut->back_pointer != parent);
		BUG_ON(slot != -1 && shortcut->parent_slot != slot);
		if (!shortcut->next_node)
			goto ascend_from_shortcut;
		parent = cursor;
		cursor = shortcut->next_node;
		slot = -1;
		BUG_ON(!assoc_array_ptr_is_node(cursor));
	}

	node = assoc_array_ptr_to_node(cursor);
	BUG_ON(node->back_pointer != parent);
	BUG_ON(slot != -1 && node->parent_slot != slot);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];

		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			parent = cursor;
			cursor = ptr;
			goto descend;
		}
		// Without ops the leaves survive. Edits use this when the same objects already hang in
		// newly built nodes, or when the one leaf going away is freed separately.
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	// Both fields are needed for the climb, so they are read before the node is freed. The climb
	// ends at a NULL back pointer, which the top of the subtree must therefore have.
	parent = node->back_pointer;
	slot = node->parent_slot;
	kfree(node);
	if (!parent)
		return;

	if (assoc_array_ptr_is_shortcut(parent)) {
		struct assoc_array_shortcut *shortcut;

		BUG_ON(assoc_array_ptr_to_shortcut(parent)->next_node != cursor);
		cursor = parent;
// Reached after the node behind a shortcut is freed, and directly from the descent for a shortcut
// with no next node. In both cases cursor is the shortcut to free.
ascend_from_shortcut:
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		parent = shortcut->back_pointer;
		slot = shortcut->parent_slot;
		kfree(shortcut);
		if (!parent)
			return;
		BUG_ON(!assoc_array_ptr_is_node(parent));
	}

	cursor = parent;
	node = assoc_array_ptr_to_node(cursor);
	BUG_ON(slot < 0 || slot >= ASSOC_ARRAY_FAN_OUT);
	slot++;
	goto continue_node;
}

// Frees at once, without a grace period, so no reader may still be walking the tree. An empty
// array is accepted, as a NULL root ends the destruction immediately.
void assoc_array_teardown(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	struct assoc_array_ptr *root = array->root;

	array->root = NULL;
	array->nr_leaves_on_tree = 0;
	assoc_array_destroy_subtree(root, ops);
}

/* ---- Insertion ------------------------------------------------------------ */

static bool assoc_array_insert_in_empty_tree(struct assoc_array_edit *edit)
{
	struct assoc_array_node *new_n0 = node_alloc();

	if (!new_n0)
		return false;
	// Each allocation is recorded as soon as it is made, so that cancelling frees it whichever
	// later step fails.
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	// The slot is still empty; apply fills it before it publishes the root, so a reader never
	// meets the new node without its leaf.
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	return true;
}

/* The 4-bit key segments at level of a node's 16 slots (0xff: metadata). */
static void fill_segment_cache(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
			       const struct assoc_array_node *node, const void *index_key,
			       int level)
{
	// The node must be full: an empty slot would be taken for a leaf and handed to
	// get_object_key_chunk.
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (assoc_array_ptr_is_meta(ptr)) {
			// Real segments range from 0 to 15, so the marker cannot collide with one.
			edit->segment_cache[i] = 0xff;
			continue;
		}
		edit->segment_cache[i] = key_segment(
			ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr),
						  level & ~ASSOC_ARRAY_KEY_CHUNK_MASK),
			level);
	}
	// The 17th entry belongs to the key being inserted, letting the split treat old and new leaves
	// alike.
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
		key_segment(ops->get_key_chunk(index_key, level & ~ASSOC_ARRAY_KEY_CHUNK_MASK),
			    level);
}

static bool assoc_array_insert_into_terminal_node(struct assoc_array_edit *edit,
						  const struct assoc_array_ops *ops,
						  const void *index_key,
						  const struct assoc_array_walk_result *result)
{
	struct assoc_array_node *node = result->terminal_node.node;
	struct assoc_array_node *new_x, *new_y;
	struct assoc_array_shortcut *new_s;
	int level = result->terminal_node.level;
	int free_slot = -1, y_slot = -1, next, ny;
	bool only_leaves = true, all_same = true;

	/* An object with the key is replaced in place; else any free slot will do. */
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			// Replacement is one pointer store in the same slot. The leaf count stays as it is,
			// and the old object is freed after the grace period through dead_leaf.
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = node->slots[i];
			edit->adjust_count_on = NULL;
			return true;
		}
	}
	if (free_slot >= 0) {
		// With room in the node the tree keeps its shape, and the edit only stores the leaf and
		// raises the counts.
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	/* The node is full: node X replaces it, node Y takes a shared segment. */
	new_x = node_alloc();
	if (!new_x)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_x);
	new_y = node_alloc();
	if (!new_y)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_y);

	fill_segment_cache(edit, ops, node, index_key, level);
	for (int i = 0; i <= ASSOC_ARRAY_FAN_OUT; i++) {
		if (edit->segment_cache[i] == 0xff)
			only_leaves = false;
		if (edit->segment_cache[i] != edit->segment_cache[0])
			all_same = false;
	}

	// The default is to replace the node where its parent points at it; the case of a shortcut
	// above overrides this below.
	edit->set[0].ptr = parent_ref(edit->array, node->back_pointer, node->parent_slot);
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);

	if (only_leaves && all_same) {
		/*
		 * Every key shares this segment: a shortcut skips to the first
		 * 4-bit level at which the new key parts from the others.
		 */
		int diff = INT_MAX, words, skip;

		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);

			BUG_ON(x < 0);
			if (x < diff)
				diff = x;
		}
		BUG_ON(diff == INT_MAX);
		// All keys agree on the segment at level, so their first difference must lie beyond it.
		BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

		words = key_words(diff);
		new_s = shortcut_alloc(words);
		if (!new_s)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s);

		// If the smallest difference is at bit 22, skip becomes 20 and node X sorts by bits 20 to
		// 23, where at least one old leaf parts from the new key.
		skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		if (node->back_pointer && assoc_array_ptr_is_shortcut(node->back_pointer)) {
			/*
			 * The node sits behind a shortcut: one longer shortcut
			 * replaces both, as a shortcut never leads to a shortcut.
			 */
			struct assoc_array_shortcut *up =
				assoc_array_ptr_to_shortcut(node->back_pointer);

			new_s->back_pointer = up->back_pointer;
			new_s->parent_slot = up->parent_slot;
			edit->set[0].ptr = parent_ref(edit->array, up->back_pointer, up->parent_slot);
			// The old shortcut and the node behind it are freed together as a subtree; keeping the
			// node listed here as well would free it twice. No ops are set for that subtree, so
			// the leaves, now in X and Y, survive.
			edit->excised_meta[0] = NULL;
			edit->excised_subtree = node->back_pointer;
		} else {
			new_s->back_pointer = node->back_pointer;
			new_s->parent_slot = node->parent_slot;
		}
		new_s->skip_to_level = skip;
		new_s->next_node = assoc_array_node_to_ptr(new_x);
		for (int i = 0; i < words; i++)
			new_s->index_key[i] =
				ops->get_key_chunk(index_key, i << ASSOC_ARRAY_KEY_CHUNK_SHIFT);
		// The words were fetched whole, so the bits from skip upward, which the shortcut does not
		// stand for, are cleared.
		shortcut_clip_key(new_s, words, skip);

		new_x->back_pointer = assoc_array_shortcut_to_ptr(new_s);
		new_x->parent_slot = 0;
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s);

		level = skip;
		// The cached segments belong to the old level, where all were equal, so they are taken
		// again at the level where X sits.
		fill_segment_cache(edit, ops, node, index_key, level);
	} else {
		new_x->back_pointer = node->back_pointer;
		new_x->parent_slot = node->parent_slot;
		edit->set[0].to = assoc_array_node_to_ptr(new_x);
	}
	// The new leaf is not included yet; apply adds it on the way up from the node that receives
	// it.
	new_x->nr_leaves_on_branch = node->nr_leaves_on_branch;

	/* The first segment two leaves (old or new) share becomes node Y's slot. */
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && y_slot < 0; i++) {
		u8 seg = edit->segment_cache[i];

		if (seg == 0xff)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++) {
			if (edit->segment_cache[j] == seg) {
				y_slot = seg;
				break;
			}
		}
	}
	// A shared segment must exist. With 3 metadata slots there are 13 old leaves plus the new key,
	// 14 segments in all, but only 13 possible values, because a key naming a metadata slot would
	// have led deeper.
	BUG_ON(y_slot < 0);

	/* Metadata keeps its slot in node X; its back pointers move there. */
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (!assoc_array_ptr_is_meta(ptr))
			continue;
		// Because the slot index stays the same, the child's parent_slot remains right and only
		// its back pointer has to change.
		new_x->slots[i] = ptr;
		if (assoc_array_ptr_is_shortcut(ptr))
			edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
		else
			edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
	}
	edit->set_backpointers_to = assoc_array_node_to_ptr(new_x);

	BUG_ON(new_x->slots[y_slot]);
	new_x->slots[y_slot] = assoc_array_node_to_ptr(new_y);
	new_y->back_pointer = assoc_array_node_to_ptr(new_x);
	new_y->parent_slot = y_slot;

	next = 0;
	ny = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (assoc_array_ptr_is_meta(ptr))
			continue;
		if (edit->segment_cache[i] == y_slot) {
			new_y->slots[ny++] = ptr;
			continue;
		}
		// The search always finds a slot. At least one old leaf goes to Y, so in a node without
		// metadata at most 15 leaves compete for the 15 slots that Y leaves free in X.
		while (new_x->slots[next])
			next++;
		BUG_ON(next >= ASSOC_ARRAY_FAN_OUT);
		new_x->slots[next++] = ptr;
	}
	new_y->nr_leaves_on_branch = ny;

	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == y_slot) {
		// Y has room: 16 old leaves sharing the new key's segment would have taken the shortcut
		// path, which moves to a level where they no longer all agree.
		BUG_ON(ny >= ASSOC_ARRAY_FAN_OUT);
		edit->leaf_p = &new_y->slots[ny];
		edit->adjust_count_on = new_y;
	} else {
		// If the new key goes to X, the shared segment came from two old leaves. Both moved to Y,
		// so X keeps at least one free slot.
		while (next < ASSOC_ARRAY_FAN_OUT && new_x->slots[next])
			next++;
		BUG_ON(next >= ASSOC_ARRAY_FAN_OUT);
		edit->leaf_p = &new_x->slots[next];
		edit->adjust_count_on = new_x;
	}
	return true;
}

/*
 * The key parts from a shortcut's key: split the shortcut around a new
 * node X at the first differing 4-bit level, which takes the new leaf.
 */
static bool assoc_array_insert_mid_shortcut(struct assoc_array_edit *edit,
					    const struct assoc_array_ops *ops,
					    const struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
	struct assoc_array_node *side, *new_x;
	int level = result->wrong_shortcut.level;
	int sc_level = result->wrong_shortcut.sc_level;
	int skip = shortcut->skip_to_level;
	int diff, sc_slot;

	// The lowest differing bit is rounded down to its 4-bit segment, then the word's base is
	// added. A dissimilarity of 0x600 in word 0 has its lowest bit at 9, which gives diff 8.
	diff = __builtin_ctzl(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP || diff >= skip);

	// The node behind the shortcut stays in the tree unchanged, apart from its link upward.
	side = assoc_array_ptr_to_node(shortcut->next_node);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);
	edit->set[0].ptr = parent_ref(edit->array, shortcut->back_pointer, shortcut->parent_slot);

	new_x = node_alloc();
	if (!new_x)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_x);

	// A leading shortcut is needed only if bits remain between the slot above and X. With level 0
	// and diff 8, bits 4 to 7 must still be skipped; with diff 4, X goes straight into the old
	// shortcut's place.
	if (diff > level + ASSOC_ARRAY_LEVEL_STEP) {
		int words = key_words(diff);
		struct assoc_array_shortcut *new_s0 = shortcut_alloc(words);

		if (!new_s0)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->skip_to_level = diff;
		new_s0->next_node = assoc_array_node_to_ptr(new_x);
		memcpy(new_s0->index_key, shortcut->index_key, words * sizeof(unsigned long));
		shortcut_clip_key(new_s0, words, diff);

		new_x->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_x->parent_slot = 0;
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
	} else {
		new_x->back_pointer = shortcut->back_pointer;
		new_x->parent_slot = shortcut->parent_slot;
		edit->set[0].to = assoc_array_node_to_ptr(new_x);
	}
	new_x->nr_leaves_on_branch = side->nr_leaves_on_branch;

	// The old branch continues in the slot named by the shortcut's own segment at diff.
	sc_slot = key_segment(result->wrong_shortcut.sc_segments, diff);
	// X itself consumes the 4 bits at diff. With diff 8 and skip 20, a second shortcut covers bits
	// 12 to 19; with skip 12 nothing is left to skip.
	if (diff + ASSOC_ARRAY_LEVEL_STEP < skip) {
		int words = key_words(skip);
		struct assoc_array_shortcut *new_s1 = shortcut_alloc(words);

		if (!new_s1)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
		new_s1->back_pointer = assoc_array_node_to_ptr(new_x);
		new_s1->parent_slot = sc_slot;
		new_s1->skip_to_level = skip;
		new_s1->next_node = shortcut->next_node;
		memcpy(new_s1->index_key, shortcut->index_key, words * sizeof(unsigned long));
		new_x->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
		// Only the back pointer changes, as the node still sits behind a shortcut, where
		// parent_slot is not used for the climb.
		edit->set_backpointers[0] = &side->back_pointer;
		edit->set_backpointers_to = assoc_array_shortcut_to_ptr(new_s1);
	} else {
		/* The split falls on the shortcut's end: X holds its node directly. */
		new_x->slots[sc_slot] = shortcut->next_node;
		// The node now occupies a real slot of X. An iteration climbing out of it resumes at
		// parent_slot + 1, so a stale value would make it skip or repeat slots.
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = sc_slot;
		edit->set_backpointers[0] = &side->back_pointer;
		edit->set_backpointers_to = assoc_array_node_to_ptr(new_x);
	}

	// X holds just the old branch, so slot 0 is free unless that branch has it, and then slot 1
	// is.
	edit->leaf_p = &new_x->slots[sc_slot == 0 ? 1 : 0];
	edit->adjust_count_on = new_x;
	return true;
}

// Returns an edit or ERR_PTR(-ENOMEM), never NULL. Readers see no change until the edit is
// applied, and cancelling it does not free the object.
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	struct assoc_array_walk_result result;
	struct assoc_array_edit *edit;
	bool ok = false;

	/* Bit 0 tells leaves from metadata: objects must be 2-byte aligned. */
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = assoc_array_insert_in_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = assoc_array_insert_mid_shortcut(edit, ops, &result);
		break;
	}
	if (!ok) {
		// Frees whatever nodes and shortcuts the failed step had already recorded, together with
		// the edit.
		assoc_array_cancel_edit(edit);
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

// Changes which object a prepared insertion will store. The object must have the key given to the
// insertion, because the slot was chosen for that key.
void assoc_array_set_leaf(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

/* ---- Deletion ------------------------------------------------------------- */

struct assoc_array_delete_collapse_context {
	// The new node that collects the leaves of the collapsed branch.
	struct assoc_array_node *node;
	// The object being deleted, compared by address and left out of the copy.
	const void *skip_leaf;
	// Next slot to fill; after the iteration it equals the number of leaves copied.
	int slot;
};

// Copies one leaf and returns 0 in every case, so that the iteration never stops early.
static int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	struct assoc_array_delete_collapse_context *collapse =
		(struct assoc_array_delete_collapse_context *)iterator_data;

	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

// Returns NULL when no object has the key, ERR_PTR(-ENOMEM) when an allocation fails, and
// otherwise an edit to apply or cancel.
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key)
{
	struct assoc_array_walk_result result;
	struct assoc_array_node *node, *top;
	struct assoc_array_edit *edit;
	bool has_meta = false;
	int slot;

	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->adjust_count_by = -1;

	if (assoc_array_walk(array, ops, index_key, &result) !=
	    assoc_array_walk_found_terminal_node)
		goto not_found;
	node = result.terminal_node.node;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];

		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			goto found_leaf;
	}
not_found:
	// Nothing has been allocated or recorded besides the edit at this point, so a plain free is
	// enough.
	kfree(edit);
	return NULL;

found_leaf:
	BUG_ON(array->nr_leaves_on_tree == 0);
	// The object stays reachable until the edit is applied and is freed only after the grace
	// period.
	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = NULL;
	edit->adjust_count_on = node;

	/* The last object: the whole tree goes. */
	if (array->nr_leaves_on_tree == 1) {
		edit->set[1].ptr = &array->root;
		edit->set[1].to = NULL;
		// No counts need walking, since apply sets the tree's total to 0 once the root is NULL.
		edit->adjust_count_on = NULL;
		// The subtree is freed without ops, so the last object is freed just once, through
		// dead_leaf.
		edit->excised_subtree = array->root;
		return edit;
	}

	/*
	 * A branch small enough for one node (16 objects after this one goes)
	 * is collapsed into a new node, as high up the tree as that holds.
	 */
	if (node->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
		return edit;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (assoc_array_ptr_is_meta(node->slots[i]))
			has_meta = true;

	top = node;
	for (;;) {
		struct assoc_array_ptr *ptr = top->back_pointer;
		struct assoc_array_node *p;

		if (!ptr)
			break;
		if (assoc_array_ptr_is_shortcut(ptr)) {
			ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
			if (!ptr)
				break;
		}
		p = assoc_array_ptr_to_node(ptr);
		// Counts do not shrink towards the root, so the first ancestor that is too large ends the
		// search.
		if (p->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
			break;
		top = p;
	}

	// If the node holds only leaves and no ancestor can take the branch, clearing the slot is the
	// whole change.
	if (has_meta || top != node) {
		struct assoc_array_delete_collapse_context collapse;
		struct assoc_array_node *new_n0 = node_alloc();

		if (!new_n0) {
			kfree(edit);
			return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
		}
		edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = top->back_pointer;
		new_n0->parent_slot = top->parent_slot;
		// This still counts the object being deleted, and apply subtracts it. A branch of 17 gives
		// a node with 16 copied leaves and a count that drops from 17 to 16.
		new_n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
		edit->adjust_count_on = new_n0;

		collapse.node = new_n0;
		collapse.skip_leaf = assoc_array_ptr_to_leaf(edit->dead_leaf);
		collapse.slot = 0;
		// Stopping at top's back pointer keeps the iteration inside the branch. The dying leaf is
		// still in its slot here, which is why the iterator has to skip it.
		assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer,
					    assoc_array_delete_collapse_iterator, &collapse);
		BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

		// A shortcut above top is kept, and its next_node is switched to the new node.
		edit->set[1].ptr = parent_ref(array, top->back_pointer, top->parent_slot);
		edit->set[1].to = assoc_array_node_to_ptr(new_n0);
		// The old nodes are freed without their leaves, which the new node now holds.
		edit->excised_subtree = assoc_array_node_to_ptr(top);
	}
	return edit;
}

// Returns NULL for an empty array, as there is nothing to clear, or ERR_PTR(-ENOMEM) when the edit
// cannot be allocated.
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops)
{
	struct assoc_array_edit *edit;

	if (!array->root)
		return NULL;
	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->set[1].ptr = &array->root;
	edit->set[1].to = NULL;
	edit->excised_subtree = array->root;
	// Unlike a collapse, clearing keeps no leaf, so giving ops here has each object freed along
	// with the tree.
	edit->ops_for_excised_subtree = ops;
	return edit;
}

/* ---- Applying and cancelling ---------------------------------------------- */

/* After the grace period: free what the edit replaced, then the edit. */
static void assoc_array_rcu_cleanup(struct callback_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->excised_meta); i++)
		if (edit->excised_meta[i])
			meta_free(edit->excised_meta[i]);

	if (edit->excised_subtree) {
		struct assoc_array_ptr *sub = edit->excised_subtree;

		BUG_ON(assoc_array_ptr_is_leaf(sub));
		// The top of the removed subtree may still point up into the live tree. Clearing the link
		// makes the destruction stop there instead of climbing on and freeing nodes in use.
		if (assoc_array_ptr_is_node(sub))
			assoc_array_ptr_to_node(sub)->back_pointer = NULL;
		else
			assoc_array_ptr_to_shortcut(sub)->back_pointer = NULL;
		assoc_array_destroy_subtree(sub, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

// Takes over the edit, which is freed after the grace period, so the caller must not use it
// afterwards. It allocates nothing and has no failure return.
void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	struct assoc_array *array = edit->array;

	// The contents of the new nodes must be visible before any store that could lead a reader to
	// them.
	smp_wmb();
	if (edit->leaf_p)
		WRITE_ONCE(*edit->leaf_p, edit->leaf);

	smp_wmb();
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->set_parent_slot); i++)
		if (edit->set_parent_slot[i].p)
			*edit->set_parent_slot[i].p = edit->set_parent_slot[i].to;

	// The parent slot is stored before the back pointer that goes with it, as an iteration
	// climbing up needs the two to match.
	smp_wmb();
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->set_backpointers); i++)
		if (edit->set_backpointers[i])
			WRITE_ONCE(*edit->set_backpointers[i], edit->set_backpointers_to);

	// The links from above come last. Once a reader can enter the new nodes, their leaf and the
	// children's back pointers are already in place.
	smp_wmb();
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->set); i++)
		if (edit->set[i].ptr)
			WRITE_ONCE(*edit->set[i].ptr, edit->set[i].to);

	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		struct assoc_array_node *node = edit->adjust_count_on;

		// The climb uses back pointers after the new links are set, so new nodes are counted as
		// well. A leaf added to Y raises Y, then X, then each node above; shortcuts carry no count
		// and are passed over.
		for (;;) {
			struct assoc_array_ptr *ptr;

			node->nr_leaves_on_branch += edit->adjust_count_by;
			ptr = node->back_pointer;
			if (!ptr)
				break;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
				if (!ptr)
					break;
			}
			BUG_ON(!assoc_array_ptr_is_node(ptr));
			node = assoc_array_ptr_to_node(ptr);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	// Readers that entered before the switch may still hold old nodes or the old object, so
	// freeing waits for them.
	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

// Frees only the pieces built for the edit. Its excised and dead entries still belong to the live
// tree and are left alone.
void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->new_meta); i++)
		if (edit->new_meta[i])
			meta_free(edit->new_meta[i]);
	kfree(edit);
}

/* ---- Garbage collection --------------------------------------------------- */

/*
 * Fold children of a copied node whose leaves fit into its free slots, as
 * long as that makes progress; returns the number of free slots left.
 */
static int assoc_array_gc_compress(struct assoc_array_node *new_n)
{
	int nr_free;
	bool retained;

	// A second pass can succeed where the first did not. Take 13 leaves, a child with 3 leaves and
	// then an empty child: 1 slot is free, so the first child does not fit (3 > 2). Folding the
	// empty child frees another slot, and on the retry 3 leaves fit.
	do {
		int next_slot = 0;

		nr_free = 0;
		new_n->nr_leaves_on_branch = 0;
		for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			struct assoc_array_ptr *ptr = new_n->slots[slot];

			if (!ptr)
				nr_free++;
			else if (assoc_array_ptr_is_leaf(ptr))
				new_n->nr_leaves_on_branch++;
		}

		retained = false;
		for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			struct assoc_array_ptr *ptr = new_n->slots[slot];
			struct assoc_array_shortcut *s = NULL;
			struct assoc_array_node *child;

			if (!ptr || assoc_array_ptr_is_leaf(ptr))
				continue;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				s = assoc_array_ptr_to_shortcut(ptr);
				ptr = s->next_node;
			}
			child = assoc_array_ptr_to_node(ptr);
			new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;

			// The extra 1 is the slot the child itself gives up: with 3 slots free, a child of 4
			// leaves fits exactly.
			if (child->nr_leaves_on_branch > (unsigned long)nr_free + 1) {
				retained = true;
				continue;
			}
			/* A small branch behind a shortcut lost the shortcut on the way up. */
			BUG_ON(s);
			new_n->slots[slot] = NULL;
			nr_free++;
			// The slot just emptied may lie before the search position, so the search moves back
			// to it; otherwise the leaves could run out of slots.
			if (slot < next_slot)
				next_slot = slot;
			for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
				struct assoc_array_ptr *p = child->slots[i];

				if (!p)
					continue;
				BUG_ON(assoc_array_ptr_is_meta(p));
				while (new_n->slots[next_slot])
					next_slot++;
				BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
				new_n->slots[next_slot++] = p;
				nr_free--;
			}
			// The leaves have moved up, so only the child node itself is freed.
			kfree(child);
		}
	} while (retained && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT);

	return nr_free;
}

// Returns 0, or -ENOMEM with the array unchanged. When the iterator returns true it must have
// taken a reference for the copy, since each leaf of the old tree is later passed to free_object.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	// new_ptr_pp is the address where the next copied piece gets linked, starting with the new
	// root, so the partial copy is always reachable from new_root.
	struct assoc_array_ptr *new_root = NULL, *new_parent = NULL, **new_ptr_pp = &new_root;
	struct assoc_array_ptr *cursor;
	struct assoc_array_node *node, *new_n;
	struct assoc_array_edit *edit;
	unsigned long nr_leaves_on_tree = 0;
	int slot;

	if (!array->root)
		return 0;

	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return -ENOMEM;
	edit->array = array;
	edit->ops = ops;
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;

	cursor = array->root;

descend:
	/* Copy a shortcut with its key, then the node behind it. */
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		int words = key_words(shortcut->skip_to_level);
		struct assoc_array_shortcut *new_s = shortcut_alloc(words);

		if (!new_s)
			goto enomem;
		memcpy(new_s, shortcut, shortcut_size(words));
		// The copied value still points into the old tree. Clearing it lets the destruction after
		// a failed node allocation stop at this shortcut instead of freeing live nodes.
		new_s->next_node = NULL;
		new_s->back_pointer = new_parent;
		new_s->parent_slot = shortcut->parent_slot;
		*new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
		new_ptr_pp = &new_s->next_node;
		cursor = shortcut->next_node;
	}

	node = assoc_array_ptr_to_node(cursor);
	new_n = node_alloc();
	if (!new_n)
		goto enomem;
	// Back pointers lead within the copy, so the finished copy can be published by a single store
	// to the root.
	new_n->back_pointer = new_parent;
	new_n->parent_slot = node->parent_slot;
	*new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
	new_ptr_pp = NULL;
	slot = 0;

continue_node:
	/* Keep the leaves the caller wants; copy the subtrees. */
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];

		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
				new_n->slots[slot] = ptr;
			continue;
		}
		new_ptr_pp = &new_n->slots[slot];
		cursor = ptr;
		goto descend;
	}

	{
		// All subtrees of this node are finished by now, so children are compacted before their
		// parents and carry correct leaf counts.
		int nr_free = assoc_array_gc_compress(new_n);
		struct assoc_array_ptr *ptr;

		// Overwritten for each finished node; the root is finished last, which leaves the total
		// for the tree.
		nr_leaves_on_tree = new_n->nr_leaves_on_branch;

		/* A node holding nothing but one shortcut gives way to the shortcut. */
		if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
			for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
				if ((ptr = new_n->slots[slot]))
					break;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				struct assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);

				new_parent = new_n->back_pointer;
				slot = new_n->parent_slot;
				kfree(new_n);
				if (new_parent && assoc_array_ptr_is_shortcut(new_parent)) {
					/* The shortcut above merges into this one. */
					struct assoc_array_shortcut *s =
						assoc_array_ptr_to_shortcut(new_parent);

					new_parent = s->back_pointer;
					slot = s->parent_slot;
					kfree(s);
				}
				// No key has to be joined: a shortcut's key words start at bit 0 of the key, and
				// the walk compares from the level at which it reaches the shortcut. Hanging it
				// higher up therefore makes it cover the longer stretch.
				new_s->back_pointer = new_parent;
				new_s->parent_slot = new_parent ? slot : 0;
				if (!new_parent) {
					new_root = ptr;
					goto gc_complete;
				}
				new_n = assoc_array_ptr_to_node(new_parent);
				new_n->slots[slot] = ptr;
				goto ascend_old_tree;
			}
		}

		/* A shortcut above a node of 16 leaves or fewer is dropped. */
		ptr = new_n->back_pointer;
		if (!ptr)
			goto gc_complete;
		if (assoc_array_ptr_is_shortcut(ptr)) {
			struct assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);

			new_parent = new_s->back_pointer;
			slot = new_s->parent_slot;
			// Dropping the shortcut raises the node to another level, where metadata slots would
			// be wrong. With 16 leaves or fewer, compression has folded all children, and leaves
			// may sit in any slot.
			if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
				new_n->back_pointer = new_parent;
				new_n->parent_slot = new_parent ? slot : 0;
				kfree(new_s);
				if (!new_parent) {
					new_root = assoc_array_node_to_ptr(new_n);
					goto gc_complete;
				}
				assoc_array_ptr_to_node(new_parent)->slots[slot] =
					assoc_array_node_to_ptr(new_n);
			} else if (!new_parent) {
				goto gc_complete;
			}
		} else {
			new_parent = ptr;
		}
		// new_n moves up in the copy while node moves up in the old tree below, so the two stay at
		// matching places.
		new_n = assoc_array_ptr_to_node(new_parent);
	}

ascend_old_tree:
	/* Continue in the old tree at the parent's next slot. */
	{
		// The old tree's links are followed here, because the copy may already have lost nodes or
		// shortcuts that the old tree still has.
		struct assoc_array_ptr *ptr = node->back_pointer;

		if (ptr && assoc_array_ptr_is_shortcut(ptr)) {
			struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(ptr);

			slot = shortcut->parent_slot;
			cursor = shortcut->back_pointer;
		} else {
			slot = node->parent_slot;
			cursor = ptr;
		}
		BUG_ON(!cursor);
		node = assoc_array_ptr_to_node(cursor);
		slot++;
		goto continue_node;
	}

gc_complete:
	// If the iterator kept nothing, the new root is an empty node and not NULL.
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	// The edit names no node for count changes, so apply leaves the total alone and it is stored
	// here.
	array->nr_leaves_on_tree = nr_leaves_on_tree;
	return 0;

enomem:
	/* The copy holds the references the keep function took: drop them. */
	assoc_array_destroy_subtree(new_root, ops);
	kfree(edit);
	return -ENOMEM;
}
