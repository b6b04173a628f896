/*
 * Hash-list changes that readers walking the list under RCU may watch:
 * every new node is complete before the store that makes it reachable.
 */
#pragma once

#include <zelvo/list.h>

/* RCU-safe insertion beside a node and replacement: the new node is filled before it is published. */
static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	next->pprev = &n->next;
}

static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	if (n->next)
		n->next->pprev = &n->next;
}

static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;

	n->next = next;
	n->pprev = old->pprev;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	if (next)
		n->next->pprev = &n->next;
	old->pprev = (struct hlist_node **)LIST_POISON2;
}

/* From pos on (pos included). */
#define hlist_for_each_entry_from(pos, member) \
	for (; pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
