/*
 * Shrinkers (mm/shrinker.cpp): a cache of reclaimable kernel objects
 * registers a pair of callbacks through which reclaim asks how many objects
 * could go and then asks for some of them to be scanned. Pressure becomes a
 * scan count by the priority and the cache's seek cost; what a call does not
 * scan is deferred to the next one. Per-cgroup shrinkers also get an id in
 * the cgroup shrinker maps, which say in which cgroups a cache holds objects.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>
#include <zelvo/gfp.h>
#include <zelvo/compiler.h>
#include <zelvo/rcupdate.h>

struct mem_cgroup;

/* Callback results: nothing to count (count), no progress possible now (scan). */
#define SHRINK_RESULT_EMPTY (-2L)
#define SHRINK_RESULT_STOP (-1L)

/* The argument of both callbacks, on the reclaimer's stack. */
struct shrink_control {
	gfp_t gfp_mask;
	int node_id;
	/* Objects the scan callback should look at. */
	unsigned long to_scan;
	/* Set to to_scan before each call; the callback may report what it really scanned. */
	unsigned long scanned;
	/* The memory cgroup being reclaimed, or null. */
	struct mem_cgroup *cgroup;
};

/* Bits of shrinker.flags. */
#define SHRINKER_ON_LIST (1U << 0)
#define SHRINKER_PER_NODE (1U << 1)
#define SHRINKER_PER_CGROUP (1U << 2)
/* Called for cgroups even while kernel-memory accounting is off. */
#define SHRINKER_NOT_SLAB (1U << 3)

/* Objects per scan call when batch is 0. */
#define SHRINK_BATCH 128
/* The usual cost of recreating an object. */
#define DEFAULT_SEEKS 2

struct shrinker {
	/* Freeable objects; 0 or SHRINK_RESULT_EMPTY: nothing to do. */
	long (*count_objects)(struct shrinker *, struct shrink_control *);
	/* Objects freed, or SHRINK_RESULT_STOP. */
	long (*scan_objects)(struct shrinker *, struct shrink_control *);
	long batch;
	/* Relative cost of recreating an object; 0: free to recreate. */
	int seeks;
	unsigned int flags;
	struct list_head list;
	/* Id in the cgroup shrinker maps (per-cgroup shrinkers only). */
	int id;
	/* Deferred work of a shrinker that is not per cgroup: one count per node. */
	atomic_long_t *nr_deferred;
};

/*
 * The shrinker map of one (memory cgroup, node), one block: the deferred
 * counts of the per-cgroup shrinkers by id, then a bitmap whose bit i says
 * shrinker i may have objects charged to the cgroup on the node.
 */
struct cgroup_shrinker_map {
	struct callback_head rcu;
	atomic_long_t *nr_deferred;
	unsigned long *map;
	/* The id limit the block was sized for. */
	int map_bits;
};

/* Prepares (ids, maps or deferred counts) and adds; the name is accepted, not stored. 0 or -ENOMEM. */
[[nodiscard]] int register_shrinker(struct shrinker *shrinker, const char *fmt, ...) __printf(2, 3);
/* Preparation alone, for callers that need the id before they go live; 0 or -ENOMEM. */
[[nodiscard]] int shrinker_prepare(struct shrinker *shrinker, const char *fmt, ...) __printf(2, 3);
/* Makes a prepared shrinker visible to reclaim. */
void shrinker_add_prepared(struct shrinker *shrinker);
/* Undoes a preparation that was never added. */
void shrinker_free_prepared(struct shrinker *shrinker);
/* Removes a shrinker; once it returns no callback of it runs. A second call does nothing. */
void unregister_shrinker(struct shrinker *shrinker);
/* Returns once every shrink pass running at the time of the call has finished. */
void synchronize_shrinkers(void);

/* One slab shrink pass over the registered shrinkers: objects freed. */
unsigned long shrink_slab_pass(gfp_t gfp, int nid, struct mem_cgroup *memcg, int priority);
/* Shrinks every cache until a round frees (almost) nothing: the slab part of drop_caches. */
void drop_slab_caches(void);

/* The memory controller's side: maps made online, freed, marked and folded into the parent. */
[[nodiscard]] int cgroup_shrinker_map_alloc(struct mem_cgroup *memcg);
void cgroup_shrinker_map_free(struct mem_cgroup *memcg);
void cgroup_shrinker_mark(struct mem_cgroup *memcg, int nid, int shrinker_id);
void cgroup_shrinker_reparent(struct mem_cgroup *memcg);
