/*
 * Klists (lib/klist.cpp): lists whose nodes are reference counted, so that
 * a walker may drop the lock between steps while the node it stands on is
 * removed by somebody else. Removal marks a node dead; it leaves the list
 * when the last walker has stepped past it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

struct klist_node;

struct klist {
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *node);
	void (*put)(struct klist_node *node);
} __aligned(sizeof(void *));

struct klist_node {
	/* The owning klist; bit 0 marks the node dead. Null while detached. */
	void *n_klist;
	struct list_head n_node;
	struct kref n_ref;
};

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;
};

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
/* klist_del, then sleeps until the node has really left the list. */
void klist_remove(struct klist_node *n);
/* True while the node is on a list (a dead node too, until it leaves). */
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
/* Starts after n when a reference can still be taken on it, else at the beginning. */
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
