/*
 * Red-black tree rebalancing and iteration.
 *
 * Every child-pointer and root update is one aligned word store, and no
 * rotation ever makes a node reachable from itself: a reader that follows
 * child pointers without a lock may miss nodes during an update but never
 * loops.
 */
#include <zelvo/rbtree_augmented.h>

static inline void rb_set_black(struct rb_node *rb) { rb->parent_colour |= RB_BLACK; }

static inline struct rb_node *rb_red_parent(struct rb_node *red)
{
	/* A red node's colour bit is 0, so its word is its parent's address. */
	return (struct rb_node *)red->parent_colour;
}

/*
 * The rotation step: new_ takes old's parent word (and so its colour), old
 * hangs below new_ with the given colour, and old's former parent (or the
 * root) points at new_.
 */
static inline void __rb_rotate_set_parents(struct rb_node *old, struct rb_node *new_, struct rb_root *root,
					   unsigned long colour)
{
	struct rb_node *parent = rb_parent(old);

	new_->parent_colour = old->parent_colour;
	rb_set_parent_color(old, new_, colour);
	__rb_change_child(old, new_, parent, root);
}

static __always_inline void __rb_insert(struct rb_node *node, struct rb_root *root,
					void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	struct rb_node *parent = rb_red_parent(node), *gparent, *tmp;

	for (;;) {
		if (unlikely(!parent)) {
			/* The node is the root: it becomes black. */
			rb_set_parent_color(node, nullptr, RB_BLACK);
			break;
		}
		if (rb_is_black(parent))
			break;

		/* A red parent is never the root, so the grandparent exists. */
		gparent = rb_red_parent(parent);
		tmp = gparent->right;
		if (parent != tmp) {
			/* The parent is the grandparent's left child. */
			if (tmp && rb_is_red(tmp)) {
				/* Red uncle: recolour and continue two levels up. */
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}

			tmp = parent->right;
			if (node == tmp) {
				/* Inner grandchild: rotate left at the parent first. */
				tmp = node->left;
				WRITE_ONCE(parent->right, tmp);
				WRITE_ONCE(node->left, parent);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->right;
			}

			/* Outer grandchild: rotate right at the grandparent. */
			WRITE_ONCE(gparent->left, tmp);
			WRITE_ONCE(parent->right, gparent);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			__rb_rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		} else {
			/* Mirror: the parent is the grandparent's right child. */
			tmp = gparent->left;
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}

			tmp = parent->left;
			if (node == tmp) {
				tmp = node->right;
				WRITE_ONCE(parent->left, tmp);
				WRITE_ONCE(node->right, parent);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->left;
			}

			WRITE_ONCE(gparent->right, tmp);
			WRITE_ONCE(parent->left, gparent);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			__rb_rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		}
	}
}

/*
 * Rebalancing after a black node left the tree: the path through parent on
 * the side of node (null at first) is one black node short.
 */
static __always_inline void ____rb_erase_color(struct rb_node *parent, struct rb_root *root,
					       void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	struct rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

	for (;;) {
		sibling = parent->right;
		if (node != sibling) {
			/* node is the parent's left child (or the empty slot there). */
			if (rb_is_red(sibling)) {
				/* Red sibling: rotate left at the parent so the sibling becomes black. */
				tmp1 = sibling->left;
				WRITE_ONCE(parent->right, tmp1);
				WRITE_ONCE(sibling->left, parent);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				__rb_rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->right;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->left;
				if (!tmp2 || rb_is_black(tmp2)) {
					/* Both nephews black: recolour the sibling and move up. */
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						rb_set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				/* Near nephew red, far one black: rotate right at the sibling. */
				tmp1 = tmp2->right;
				WRITE_ONCE(sibling->left, tmp1);
				WRITE_ONCE(tmp2->right, sibling);
				WRITE_ONCE(parent->right, tmp2);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			/* Far nephew red: rotate left at the parent with colour flips. */
			tmp2 = sibling->left;
			WRITE_ONCE(parent->right, tmp2);
			WRITE_ONCE(sibling->left, parent);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		} else {
			/* Mirror: node is the parent's right child. */
			sibling = parent->left;
			if (rb_is_red(sibling)) {
				tmp1 = sibling->right;
				WRITE_ONCE(parent->left, tmp1);
				WRITE_ONCE(sibling->right, parent);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				__rb_rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->left;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->right;
				if (!tmp2 || rb_is_black(tmp2)) {
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						rb_set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				tmp1 = tmp2->left;
				WRITE_ONCE(sibling->right, tmp1);
				WRITE_ONCE(tmp2->left, sibling);
				WRITE_ONCE(parent->left, tmp2);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			tmp2 = sibling->right;
			WRITE_ONCE(parent->left, tmp2);
			WRITE_ONCE(sibling->right, parent);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		}
	}
}

static inline void dummy_propagate(struct rb_node *node, struct rb_node *stop) {}
static inline void dummy_copy(struct rb_node *old, struct rb_node *new_) {}
static inline void dummy_rotate(struct rb_node *old, struct rb_node *new_) {}

static const struct rb_augment_callbacks dummy_callbacks = {
	.propagate = dummy_propagate, .copy = dummy_copy, .rotate = dummy_rotate,
};

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	__rb_insert(node, root, dummy_rotate);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);

	if (rebalance)
		____rb_erase_color(rebalance, root, dummy_rotate);
}

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	__rb_insert(node, root, augment_rotate);
}

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	____rb_erase_color(parent, root, augment_rotate);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->node;

	if (!n)
		return nullptr;
	while (n->left)
		n = n->left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->node;

	if (!n)
		return nullptr;
	while (n->right)
		n = n->right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;

	/* A right subtree holds the successor at its leftmost end. */
	if (node->right) {
		node = node->right;
		while (node->left)
			node = node->left;
		return (struct rb_node *)node;
	}

	/* Otherwise it is the first ancestor reached from a left child. */
	while ((parent = rb_parent(node)) && node == parent->right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;

	if (node->left) {
		node = node->left;
		while (node->right)
			node = node->right;
		return (struct rb_node *)node;
	}

	while ((parent = rb_parent(node)) && node == parent->left)
		node = parent;
	return parent;
}

/* Down to a leaf, preferring the left child. */
static struct rb_node *rb_left_deepest_node(const struct rb_node *node)
{
	for (;;) {
		if (node->left)
			node = node->left;
		else if (node->right)
			node = node->right;
		else
			return (struct rb_node *)node;
	}
}

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	const struct rb_node *parent;

	if (!node)
		return nullptr;
	parent = rb_parent(node);
	if (parent && node == parent->left && parent->right)
		return rb_left_deepest_node(parent->right);
	return (struct rb_node *)parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	if (!root->node)
		return nullptr;
	return rb_left_deepest_node(root->node);
}

/* Copies victim's words into new_, re-points the children, then links new_ in. */
void rb_replace_node(struct rb_node *victim, struct rb_node *new_, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_ = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_);
	if (victim->right)
		rb_set_parent(victim->right, new_);
	__rb_change_child(victim, new_, parent, root);
}

/* The same stores in the same order; new_ is complete before it is reachable. */
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_ = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_);
	if (victim->right)
		rb_set_parent(victim->right, new_);
	__rb_change_child_rcu(victim, new_, parent, root);
}
