/*
 * Timer queues (lib/timerqueue.cpp): a red-black tree of nodes keyed by a
 * signed 64-bit expiry time in nanoseconds, with the earliest node cached.
 * Nodes with equal expiry keep their insertion order.
 */
#pragma once

#include <zelvo/rbtree.h>

struct timerqueue_node {
	struct rb_node node;
	s64 expires;
};

struct timerqueue_head {
	struct rb_root_cached rb_root;
};

/* True when the node became the earliest. */
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
/* True when the queue is not empty afterwards; the node is left empty. */
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);

	return rb_entry_safe(leftmost, struct timerqueue_node, node);
}

static inline void timerqueue_init(struct timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
static inline bool timerqueue_node_queued(struct timerqueue_node *node) { return !RB_EMPTY_NODE(&node->node); }
static inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->rb_root.root.node = nullptr;
	head->rb_root.leftmost = nullptr;
}
