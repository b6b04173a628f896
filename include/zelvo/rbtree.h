/*
 * Intrusive red-black trees (lib/rbtree.cpp). A user embeds an rb_node in
 * its record, walks down from the root with its own comparison, links the
 * node at the free slot with rb_link_node and rebalances with
 * rb_insert_color. The tree code never compares keys.
 *
 * A node's first word holds its parent's address with the colour in bit 0
 * (0 red, 1 black); nodes are 4-byte aligned, so bit 1 is always 0 and a
 * word of 3 or less means "no parent" (the root). An unlinked ("empty")
 * node holds its own address there.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/compiler.h>
#include <zelvo/rcupdate.h>

struct rb_node {
	unsigned long parent_colour;
	struct rb_node *right;
	struct rb_node *left;
} __attribute__((aligned(4)));
static_assert(sizeof(struct rb_node) == 12);
static_assert(offsetof(struct rb_node, parent_colour) == 0);
static_assert(offsetof(struct rb_node, right) == 4);
static_assert(offsetof(struct rb_node, left) == 8);

struct rb_root {
	struct rb_node *node;
};

/* A tree that also keeps its smallest node at hand. */
struct rb_root_cached {
	struct rb_root root;
	struct rb_node *leftmost;
};

#define RB_RED 0
#define RB_BLACK 1

#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

static inline struct rb_node *rb_parent(const struct rb_node *node)
{
	return (struct rb_node *)(node->parent_colour & ~3UL);
}

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                       \
	({                                                                     \
		__typeof__(ptr) ____ptr = (ptr);                               \
		____ptr ? rb_entry(____ptr, type, member) : nullptr;           \
	})

static inline bool RB_EMPTY_ROOT(const struct rb_root *root) { return READ_ONCE(root->node) == nullptr; }
static inline bool RB_EMPTY_NODE(const struct rb_node *node)
{
	return node->parent_colour == (unsigned long)node;
}
static inline void RB_CLEAR_NODE(struct rb_node *node) { node->parent_colour = (unsigned long)node; }

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

/* Post-order: children before their parent, so each node may be freed when visited. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* new takes victim's place, colour and children; the caller keeps the key order valid. */
void rb_replace_node(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);

/* Links a new red leaf into the child slot found by the caller's descent. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->parent_colour = (unsigned long)parent;
	node->left = node->right = nullptr;
	*rb_link = node;
}

/* The same for trees read without locks: the node is complete before it is reachable. */
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->parent_colour = (unsigned long)parent;
	node->left = node->right = nullptr;
	rcu_assign_pointer(*rb_link, node);
}

/* Cached trees: the caller tells whether its descent went only left. */
static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root, bool leftmost)
{
	if (leftmost)
		root->leftmost = node;
	rb_insert_color(node, &root->root);
}

/* Returns the new leftmost node when node was the leftmost, else null. */
static inline struct rb_node *rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
	struct rb_node *leftmost = nullptr;

	if (root->leftmost == node)
		leftmost = root->leftmost = rb_next(node);
	rb_erase(node, &root->root);
	return leftmost;
}

static inline struct rb_node *rb_first_cached(const struct rb_root_cached *root) { return root->leftmost; }

static inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *new_, struct rb_root_cached *root)
{
	if (root->leftmost == victim)
		root->leftmost = new_;
	rb_replace_node(victim, new_, &root->root);
}

/*
 * Visits every entry in post-order; the loop reads the next node before the
 * body runs, so the body may free pos.
 */
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                          \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);        \
	     pos && ({                                                                     \
		     n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
		     1;                                                                    \
	     });                                                                           \
	     pos = n)
