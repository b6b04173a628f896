/*
 * Lock-less singly linked lists (lib/llist.cpp). Any number of producers,
 * interrupt handlers included, push with compare-and-exchange; a single
 * consumer at a time pops one node or takes the whole chain.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/atomic.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }

/* A node that is on no list points at itself. */
static inline void init_llist_node(struct llist_node *node) { node->next = node; }
static inline bool llist_on_list(const struct llist_node *node) { return node->next != node; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
/* The walks never form an entry from a null node. */
#define llist_for_each_entry(pos, node, member)                                        \
	for (struct llist_node *__llist_iter = (node);                                 \
	     __llist_iter && ((pos) = llist_entry(__llist_iter, __typeof__(*(pos)), member), true); \
	     __llist_iter = (pos)->member.next)
#define llist_for_each_entry_safe(pos, n, node, member)                                \
	for (struct llist_node *__llist_iter = (node), *__llist_next;                  \
	     __llist_iter && (__llist_next = __llist_iter->next,                        \
			      (pos) = llist_entry(__llist_iter, __typeof__(*(pos)), member), \
			      (n) = __llist_next ? llist_entry(__llist_next, __typeof__(*(n)), member) : nullptr, \
			      true);                                                  \
	     __llist_iter = __llist_next)

static inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }
static inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
struct llist_node *llist_reverse_order(struct llist_node *head);

/* Pushes one node; true when the list was empty before. */
static inline bool llist_add(struct llist_node *new_, struct llist_head *head)
{
	return llist_add_batch(new_, new_, head);
}

/* Takes the whole chain, newest first; pushes may run concurrently. */
static inline struct llist_node *llist_del_all(struct llist_head *head) { return xchg(&head->first, nullptr); }
