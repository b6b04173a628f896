/*
 * Memory control groups as the slab and page allocators see them
 * (mm/memcontrol.cpp). Kernel-memory accounting is switched off: the
 * online key stays off, so every charging hook is skipped and the charged
 * size classes alias the normal ones. The control-group controller itself
 * comes with reclaim and swap.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/jump_label.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/mmzone.h>
#include <zelvo/pgtable.h>

struct mem_cgroup;
struct kmem_cache;
struct slab;

/* The charge holder of kernel objects; its reference is taken per charged object. */
struct obj_cgroup {
	struct percpu_ref refcnt;
	struct mem_cgroup *memcg;
};

/* On (count above 0) once kernel-memory accounting is active. */
extern struct static_key memcg_kmem_online_key;
static inline bool memcg_kmem_online(void) { return static_key_enabled(&memcg_kmem_online_key); }
/* True when kernel-memory accounting was switched off at boot. */
bool memcg_kmem_switched_off(void);

/* A referenced object cgroup of the current task's memory cgroup, or null. */
struct obj_cgroup *obj_cgroup_of_current(void);
static inline void obj_cgroup_get(struct obj_cgroup *objcg) { percpu_ref_get(&objcg->refcnt); }
static inline void obj_cgroup_put(struct obj_cgroup *objcg) { percpu_ref_put(&objcg->refcnt); }
/* 0, or -ENOMEM over the group's limit. */
int objcg_charge_bytes(struct obj_cgroup *objcg, gfp_t gfp, size_t bytes);
void objcg_uncharge_bytes(struct obj_cgroup *objcg, size_t bytes);
/* Adds a byte delta to the group's reclaimable or unreclaimable slab statistic of a node. */
void objcg_mod_slab_state(struct obj_cgroup *objcg, struct pglist_data *pgdat, enum node_stat_item item, int delta);
/* Gives a slab its zeroed vector of object-cgroup pointers; 0 or -ENOMEM. */
int slab_alloc_objcg_vector(struct slab *slab, struct kmem_cache *s, gfp_t gfp, bool new_slab);
void slab_free_objcg_vector(struct slab *slab);
/* Makes sure a cgroup-aware list_lru has lists for a memory cgroup; 0 or -ENOMEM. */
int list_lru_add_memcg_lists(struct mem_cgroup *memcg, void *lru, gfp_t gfp);

/* Low bits of a slab's memory-cgroup word. */
#define MEMCG_DATA_OBJCGS 0x1UL
#define MEMCG_DATA_FLAGS_MASK 0x3UL

/* Swap charges of memory cgroups: 0 or -ENOMEM; the uncharge of freed slots; whether swap counts as full. */
struct folio;
int memcg_try_charge_swap(struct folio *folio, swp_entry_t entry);
void memcg_uncharge_swap(swp_entry_t entry, unsigned int nr);
bool memcg_swap_full(struct folio *folio);
