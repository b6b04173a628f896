/*
 * Augmented red-black trees: each node keeps a summary of its subtree (a
 * maximum end address, a minimum deadline). Insertion and erasure use the
 * plain tree's rebalancing with a rotation callback, so the summaries are
 * repaired after every rotation; the user repairs them along the path it
 * changed itself (propagate) and when a node takes another's place (copy).
 */
#pragma once

#include <zelvo/rbtree.h>

struct rb_augment_callbacks {
	/* Recomputes summaries from node up to (not including) stop, ending early once one is unchanged. */
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	/* new_ takes old's position: it gets old's summary. */
	void (*copy)(struct rb_node *old, struct rb_node *new_);
	/* new_ replaced old as the root of a rotated subtree: new_ gets old's summary, old is recomputed. */
	void (*rotate)(struct rb_node *old, struct rb_node *new_);
};

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));

/*
 * The caller has already raised the summaries along its descent and given
 * the new leaf its own value; rebalancing then fixes what rotations move.
 */
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root, bool newleft,
					      const struct rb_augment_callbacks *augment)
{
	if (newleft)
		root->leftmost = node;
	rb_insert_augmented(node, &root->root, augment);
}

/*
 * Callbacks for a summary field `rbaugmented` of struct `rbstruct` that
 * `rbcompute` (node) recomputes from the node and its children's summaries.
 */
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbaugmented, rbcompute)         \
	static inline void rbname##_propagate(struct rb_node *rb, struct rb_node *stop)            \
	{                                                                                          \
		while (rb != stop) {                                                               \
			rbstruct *node = rb_entry(rb, rbstruct, rbfield);                         \
			__typeof__(node->rbaugmented) augmented = rbcompute(node);                \
			if (node->rbaugmented == augmented)                                        \
				break;                                                             \
			node->rbaugmented = augmented;                                             \
			rb = rb_parent(&node->rbfield);                                            \
		}                                                                                  \
	}                                                                                          \
	static inline void rbname##_copy(struct rb_node *rb_old, struct rb_node *rb_new)           \
	{                                                                                          \
		rb_entry(rb_new, rbstruct, rbfield)->rbaugmented =                                 \
			rb_entry(rb_old, rbstruct, rbfield)->rbaugmented;                         \
	}                                                                                          \
	static void rbname##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)                \
	{                                                                                          \
		rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                               \
		rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield);                              \
		new_->rbaugmented = old->rbaugmented;                                              \
		old->rbaugmented = rbcompute(old);                                                 \
	}                                                                                          \
	rbstatic const struct rb_augment_callbacks rbname = {                                      \
		.propagate = rbname##_propagate, .copy = rbname##_copy, .rotate = rbname##_rotate, \
	};

/* The common summary: the largest `rbcompute_scalar` (node) in the subtree. */
#define RB_DECLARE_CALLBACKS_MAX(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute_scalar) \
	static inline rbtype rbname##_compute_max(rbstruct *node)                                  \
	{                                                                                          \
		rbtype max = rbcompute_scalar(node), child;                                        \
		if (node->rbfield.left) {                                                          \
			child = rb_entry(node->rbfield.left, rbstruct, rbfield)->rbaugmented;      \
			if (child > max)                                                           \
				max = child;                                                       \
		}                                                                                  \
		if (node->rbfield.right) {                                                         \
			child = rb_entry(node->rbfield.right, rbstruct, rbfield)->rbaugmented;     \
			if (child > max)                                                           \
				max = child;                                                       \
		}                                                                                  \
		return max;                                                                        \
	}                                                                                          \
	RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbaugmented, rbname##_compute_max)

/* Colour and parent word helpers. */
static inline struct rb_node *__rb_parent(unsigned long pc) { return (struct rb_node *)(pc & ~3UL); }
static inline unsigned long __rb_colour(unsigned long pc) { return pc & 1; }
static inline bool __rb_is_black(unsigned long pc) { return __rb_colour(pc); }
static inline bool __rb_is_red(unsigned long pc) { return !__rb_colour(pc); }
static inline bool rb_is_black(const struct rb_node *rb) { return __rb_is_black(rb->parent_colour); }
static inline bool rb_is_red(const struct rb_node *rb) { return __rb_is_red(rb->parent_colour); }

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->parent_colour = __rb_colour(rb->parent_colour) | (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, unsigned long colour)
{
	rb->parent_colour = (unsigned long)p | colour;
}

static inline void __rb_change_child(struct rb_node *old, struct rb_node *new_, struct rb_node *parent,
				     struct rb_root *root)
{
	if (parent) {
		if (parent->left == old)
			WRITE_ONCE(parent->left, new_);
		else
			WRITE_ONCE(parent->right, new_);
	} else {
		WRITE_ONCE(root->node, new_);
	}
}

static inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *new_, struct rb_node *parent,
					 struct rb_root *root)
{
	if (parent) {
		if (parent->left == old)
			rcu_assign_pointer(parent->left, new_);
		else
			rcu_assign_pointer(parent->right, new_);
	} else {
		rcu_assign_pointer(root->node, new_);
	}
}

/*
 * The unlinking half of an erase, with the summary upkeep: returns the
 * parent from which the colour must be rebalanced (a black node left the
 * tree), or null.
 */
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
							    const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->right;
	struct rb_node *tmp = node->left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		/* No left child: the right child (maybe none) moves up. */
		pc = node->parent_colour;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			/* A lone child is red under a black node: it takes the node's word and colour. */
			child->parent_colour = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		/* Only a left child, which is red: it takes the node's word. */
		tmp->parent_colour = pc = node->parent_colour;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		/* Two children: the in-order successor takes the node's place. */
		struct rb_node *successor = child, *child2;

		tmp = child->left;
		if (!tmp) {
			parent = successor;
			child2 = successor->right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->left;
			} while (tmp);
			child2 = successor->right;
			WRITE_ONCE(parent->left, child2);
			WRITE_ONCE(successor->right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->left;
		WRITE_ONCE(successor->left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->parent_colour;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->parent_colour = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);

	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->leftmost == node)
		root->leftmost = rb_next(node);
	rb_erase_augmented(node, &root->root, augment);
}
