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
#include <zelvo/vmstat.h>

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

/*
 * The controller switched off: every call answers as if nothing were
 * charged (no cgroup, the node's own LRU vector, nothing to walk). The
 * names and arguments are those of the controller that replaces them.
 */
struct folio;
struct lruvec;
struct mem_cgroup_reclaim_cookie;
struct cgroup_shrinker_map;

static inline bool mem_cgroup_disabled(void) { return true; }
/* The root cgroup: none while the controller is off. */
extern struct mem_cgroup *root_mem_cgroup;
static inline bool mem_cgroup_is_root(struct mem_cgroup *memcg) { return memcg == root_mem_cgroup; }
static inline bool mem_cgroup_online(struct mem_cgroup *memcg) { return true; }
static inline struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg) { return nullptr; }
/* The private id (0: none) and the kernel-memory id (-1: no accounting). */
static inline unsigned short mem_cgroup_id(struct mem_cgroup *memcg) { return 0; }
static inline int memcg_kmem_id(struct mem_cgroup *memcg) { return -1; }
/* Redirects a cgroup's kernel-memory id (reparenting sends new objects to the parent). */
static inline void memcg_set_kmem_id(struct mem_cgroup *memcg, int id) {}
/* The cgroup of an id; callers hold the RCU read lock. */
static inline struct mem_cgroup *memcg_from_id(unsigned short id) { return nullptr; }
/* The cgroup that owns a slab object or kernel page. */
static inline struct mem_cgroup *memcg_from_slab_obj(const void *p) { return nullptr; }
/* Pre-order walk of root's subtree: a single pass with no cgroup while off. */
static inline struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
						 struct mem_cgroup_reclaim_cookie *cookie)
{
	return nullptr;
}
static inline void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev) {}
/* The slot of a cgroup's shrinker map on a node. */
static inline struct cgroup_shrinker_map **memcg_shrinker_map_slot(struct mem_cgroup *memcg, int nid)
{
	return nullptr;
}

/* The LRU vector of (cgroup, node); the node pointer is filled on the way. */
static inline struct lruvec *memcg_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	struct lruvec *lruvec = &pgdat->lruvec;
	if (!lruvec->node)
		lruvec->node = pgdat;
	return lruvec;
}
static inline struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec) { return nullptr; }
/* The vector of the same node in the cgroup's parent; null at the root (and while off). */
static inline struct lruvec *parent_lruvec(struct lruvec *lruvec) { return nullptr; }
/* With the controller off every vector is a node's own. */
static inline struct pglist_data *lruvec_pgdat(struct lruvec *lruvec)
{
	return container_of(lruvec, struct pglist_data, lruvec);
}
/* A folio's LRU vector (its cgroup's, the root's when uncharged). */
struct lruvec *folio_lruvec(struct folio *folio);
/* The same with the vector's lock taken: interrupts disabled, or saved in flags. */
struct lruvec *folio_lruvec_lock(struct folio *folio);
struct lruvec *folio_lruvec_lock_saving_irq(struct folio *folio, unsigned long *flags);
static inline void lruvec_unlock_irq(struct lruvec *lruvec) { spin_unlock_irq(&lruvec->lock); }
static inline void lruvec_unlock_irqrestore(struct lruvec *lruvec, unsigned long flags)
{
	spin_unlock_irqrestore(&lruvec->lock, flags);
}
/* The cgroup's per-zone list sizes. */
static inline void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages) {}

/* A vector's node counters (the cgroup's own as well when the controller is on). */
void lruvec_mod_state(struct lruvec *lruvec, enum node_stat_item item, long delta);
unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item item);
/* The vector's own count of an item: the node's while the controller is off. */
unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item item);
/* A folio event counted in its cgroup too (the global count is the caller's). */
static inline void count_memcg_folio_events(struct folio *folio, enum vm_event_item item, unsigned long nr) {}

/*
 * Charging folios (mm/memcontrol.cpp): a new folio to the cgroup of mm
 * (the current task's without one), 0 or -ENOMEM; uncharging one or a
 * list linked through the LRU link; moving a charge to a replacement.
 */
struct mm_struct;
/* An event counted for the cgroup of mm's owner too (the global count is the caller's). */
static inline void count_memcg_event_mm(struct mm_struct *mm, enum vm_event_item item) {}
int mem_cgroup_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp);
void mem_cgroup_uncharge_folio(struct folio *folio);
void mem_cgroup_uncharge_list(struct list_head *page_list);
void mem_cgroup_charge_replacement(struct folio *old, struct folio *new_folio);

/* Brings the cgroup statistics up to date when a flush is due. */
static inline void memcg_flush_stats_ratelimited(void) {}
/* Swap pages a cgroup may still use. */
long memcg_nr_swap_pages(struct mem_cgroup *memcg);

/* Low bits of a slab's memory-cgroup word. */
#define MEMCG_DATA_OBJCGS 0x1UL
#define MEMCG_DATA_FLAGS_MASK 0x3UL

/*
 * What the out-of-memory killer asks of memory cgroups. The controller is
 * disabled, so no cgroup is ever a domain: the scans find no task, no
 * group is killed as a whole and no task records a cgroup OOM.
 */
struct task_struct;
struct mm_struct;

/* Memory events, as memory.events counts them. */
enum memcg_memory_event {
	MEMCG_LOW,
	MEMCG_HIGH,
	MEMCG_MAX,
	MEMCG_OOM,
	MEMCG_OOM_KILL,
	MEMCG_OOM_GROUP_KILL,
	MEMCG_SWAP_HIGH,
	MEMCG_SWAP_MAX,
	MEMCG_SWAP_FAIL,
	MEMCG_NR_MEMORY_EVENTS,
};

/* The cgroup's limit plus the swap it may use, in pages. */
unsigned long memcg_get_max(struct mem_cgroup *memcg);
/* Calls fn on each process of the cgroup's subtree until it returns non-zero. */
int memcg_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg);
/* The referenced cgroup to kill whole with the victim, or null. */
struct mem_cgroup *memcg_get_oom_group(struct task_struct *victim, struct mem_cgroup *domain);
/* Drops the reference memcg_get_oom_group took. */
void memcg_put(struct mem_cgroup *memcg);
void memcg_print_oom_meminfo(struct mem_cgroup *memcg);
/* Continues the killer's summary line with the domain and the task's cgroup. */
void memcg_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p);
void memcg_print_oom_group(struct mem_cgroup *memcg);
/* At the end of a fault: whether the task had a recorded cgroup OOM (handled when handle). */
bool memcg_oom_synchronize(bool handle);
/* Counts an event on the cgroup, and on that of the space's owner. */
void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event);
void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event);

/* Swap charges of memory cgroups: 0 or -ENOMEM; the uncharge of freed slots; whether swap counts as full. */
struct folio;
int memcg_try_charge_swap(struct folio *folio, swp_entry_t entry);
void memcg_uncharge_swap(swp_entry_t entry, unsigned int nr);
bool memcg_swap_full(struct folio *folio);
/* Swap-in charges the folio for the entry's cgroup and drops the slot's charge; the per-area map. */
int mem_cgroup_charge_swapin(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry);
void memcg_swapin_uncharge_swap(swp_entry_t entry);
int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);

/*
 * Write-back: the move lock keeps a folio's cgroup fixed while its
 * counters move; the cgroup's own write-back domain (null when it has
 * none); a note that a context dirtied a folio charged to another cgroup.
 */
struct bdi_writeback;
struct writeback_domain;
void folio_memcg_move_lock(struct folio *folio);
void folio_memcg_move_unlock(struct folio *folio);
struct writeback_domain *memcg_wb_domain_of(struct bdi_writeback *wb);
void memcg_track_foreign_dirty(struct folio *folio, struct bdi_writeback *wb);
/* Starts write-back of what the context dirtied in other cgroups' pages. */
void memcg_flush_foreign(struct bdi_writeback *wb);
