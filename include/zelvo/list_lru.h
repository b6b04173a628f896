/*
 * List LRUs (mm/list_lru.cpp): the lists behind every shrinkable object
 * cache. Objects sit on one list per node and, for caches whose objects are
 * charged to memory cgroups, on one list per (cgroup, node), so a shrinker
 * counts and walks exactly the objects of the node and cgroup reclaimed.
 * The first item on an empty cgroup list marks the cache's shrinker in that
 * cgroup's shrinker map.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/xarray.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>

struct mem_cgroup;
struct shrinker;

/* One list with its item count. */
struct lru_item_list {
	struct list_head list;
	long nr_items;
};

/* A node's lists: the root list (objects of no cgroup) and the node's total. */
struct lru_node_lists {
	spinlock_t lock;
	struct lru_item_list root_list;
	long node_items;
};

/* A cgroup's lists of one cache, one per node. */
struct lru_cgroup_lists {
	struct callback_head rcu;
	struct lru_item_list node[1];
};

struct list_lru {
	struct lru_node_lists *nodes;
	/* Link in the registry of cgroup-aware caches. */
	struct list_head registry_link;
	/* Id of the cache's shrinker in the cgroup shrinker maps; -1: none. */
	int shrinker_id;
	bool cgroup_aware;
	/* Kernel-memory id of a cgroup -> its lru_cgroup_lists. */
	struct xarray cgroup_lists;
};

/* What a walk callback did with its item. */
enum lru_walk_status {
	/* Removed: counted as isolated; the walk goes on. */
	LRU_WALK_REMOVED,
	/* Removed, and the lock was dropped: the walk restarts from the head. */
	LRU_WALK_REMOVED_RESTART,
	/* Move the item to the tail of its list. */
	LRU_WALK_ROTATE,
	/* Leave the item where it is. */
	LRU_WALK_SKIP,
	/* The lock was dropped and nothing removed: restart from the head. */
	LRU_WALK_RESTART,
};

/* A walk callback: runs under the node lock, and drops it only to answer a restart status. */
typedef enum lru_walk_status (*list_lru_walk_cb)(struct list_head *item, struct lru_item_list *list,
						 spinlock_t *lock, void *arg);

/* Sets up an LRU: 0 or -ENOMEM. The key only labels the lock. */
[[nodiscard]] int __list_lru_init(struct list_lru *lru, bool cgroup_aware, void *key, struct shrinker *shrinker);
#define list_lru_init(lru) __list_lru_init((lru), false, nullptr, nullptr)
#define list_lru_init_memcg(lru, shrinker) __list_lru_init((lru), true, nullptr, (shrinker))
/* Frees an LRU's lists; nothing for one never set up (zeroed). */
void list_lru_destroy(struct list_lru *lru);

/* Adds at the tail of the item's list: false when it is already on one. */
bool list_lru_add(struct list_lru *lru, struct list_head *item);
/* Removes: false when the item is on no list. */
bool list_lru_del(struct list_lru *lru, struct list_head *item);

/* Items of the list of (node, cgroup); the root list for no cgroup. */
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
/* Items of a node over all its lists. */
long list_lru_count_node(struct list_lru *lru, int nid);

/* Inside a walk callback: unlink the item (or move it to the caller's list) and count it off. */
void list_lru_isolate(struct lru_item_list *list, struct list_head *item);
void list_lru_isolate_move(struct lru_item_list *list, struct list_head *item, struct list_head *head);

/*
 * Walks the list of (node, cgroup) from the head; each item visited costs
 * one of *nr_to_walk. Returns the items removed.
 */
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg, list_lru_walk_cb isolate,
				void *arg, unsigned long *nr_to_walk);
/* The same with interrupts masked, for lists touched from interrupt context. */
unsigned long list_lru_walk_one_irqoff(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				       list_lru_walk_cb isolate, void *arg, unsigned long *nr_to_walk);
/* The node's root list, then each cgroup's list, while budget remains. */
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *arg,
				 unsigned long *nr_to_walk);

/* Makes sure a cgroup-aware cache has lists for a cgroup and its ancestors: 0 or -ENOMEM. */
[[nodiscard]] int list_lru_add_memcg_lists(struct mem_cgroup *memcg, struct list_lru *lru, gfp_t gfp);
/* Moves a dying cgroup's items to its parent. */
void list_lru_reparent_cgroup(struct mem_cgroup *memcg, struct mem_cgroup *parent);
