/*
 * Memory control groups (mm/memcontrol.cpp, mm/page_counter.cpp): page
 * counters, the controller's per-cgroup record, charging of folios and
 * the cgroup statistics, kernel-memory accounting through object cgroups,
 * out-of-memory handling, the control files and swap accounting.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/jump_label.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/mmzone.h>
#include <zelvo/pgtable.h>
#include <zelvo/vmstat.h>
#include <zelvo/cgroup.h>
#include <zelvo/rbtree.h>
#include <zelvo/writeback.h>
#include <zelvo/lru_gen.h>
#include <zelvo/vmpressure.h>

struct mem_cgroup;
struct kmem_cache;
struct slab;

/*
 * The charge holder of kernel objects; its reference is taken per charged
 * object or page. Re-parenting points it at the parent when its cgroup
 * goes offline, so charged objects never pin a dead cgroup.
 */
struct obj_cgroup {
	struct percpu_ref refcnt;
	struct mem_cgroup *memcg;
	/* Bytes charged as whole pages but used by no object. */
	atomic_t nr_charged_bytes;
	union {
		struct list_head list;
		struct callback_head rcu;
	};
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
/* Kernel pages asked for with __GFP_ACCOUNT: 0 or -ENOMEM; the uncharge at free. */
struct page;
int memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order);
void memcg_kmem_uncharge_page(struct page *page, int order);
/* The "kernel" statistic of a cgroup (and the version-1 kmem counter). */
struct mem_cgroup;
void memcg_account_kmem(struct mem_cgroup *memcg, long nr_pages);

/*
 * Page counters (mm/page_counter.cpp): pages charged to one resource of a
 * cgroup, limited along the whole chain of ancestors. All values are
 * 32-bit page counts; PAGE_COUNTER_MAX means no limit.
 */
#define PAGE_COUNTER_MAX 0x7fffffffUL
struct page_counter {
	atomic_long_t usage;
	unsigned long effective_min;
	atomic_long_t protected_min_usage;
	atomic_long_t children_protected_min;
	unsigned long effective_low;
	atomic_long_t protected_low_usage;
	atomic_long_t children_protected_low;
	unsigned long peak;
	unsigned long failcnt;
	unsigned long min;
	unsigned long low;
	unsigned long high;
	unsigned long max;
	struct page_counter *parent;
};
static_assert(sizeof(struct page_counter) == 14 * sizeof(long), "page_counter is fourteen words");
void page_counter_init(struct page_counter *counter, struct page_counter *parent);
static inline unsigned long page_counter_read(struct page_counter *counter)
{
	return (unsigned long)atomic_long_read(&counter->usage);
}
void page_counter_charge(struct page_counter *counter, unsigned long nr_pages);
/* False when some level would pass its max; *fail is that level and no usage changed. */
bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail);
void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages);
/* One level only. */
void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages);
/* 0, or -EBUSY when usage is already above the new limit. */
int page_counter_set_max(struct page_counter *counter, unsigned long nr_pages);
void page_counter_set_min(struct page_counter *counter, unsigned long nr_pages);
void page_counter_set_low(struct page_counter *counter, unsigned long nr_pages);
/* A user's limit text (trimmed); the keyword max means no limit. 0 or -EINVAL. */
int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages);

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

/*
 * State items kept only per cgroup, after the node items; percpu counts
 * bytes, the rest pages.
 */
enum memcg_stat_item {
	MEMCG_SWAP = NR_VM_NODE_STAT_ITEMS,
	MEMCG_SOCK,
	MEMCG_PERCPU_B,
	MEMCG_VMALLOC,
	MEMCG_KMEM,
	MEMCG_NR_STAT,
};
/* The events a cgroup counts (a subset of the system's). */
#define NR_MEMCG_EVENTS 15

struct memcg_stats {
	long state[MEMCG_NR_STAT];
	unsigned long events[NR_MEMCG_EVENTS];
	long state_local[MEMCG_NR_STAT];
	unsigned long events_local[NR_MEMCG_EVENTS];
	long state_pending[MEMCG_NR_STAT];
	unsigned long events_pending[NR_MEMCG_EVENTS];
};

struct memcg_stats_cpu {
	long state[MEMCG_NR_STAT];
	unsigned long events[NR_MEMCG_EVENTS];
	long state_prev[MEMCG_NR_STAT];
	unsigned long events_prev[NR_MEMCG_EVENTS];
	unsigned long page_events;
	unsigned long threshold_target;
	unsigned long soft_limit_target;
};

struct memcg_node_stats_cpu {
	long state[NR_VM_NODE_STAT_ITEMS];
	long state_prev[NR_VM_NODE_STAT_ITEMS];
};

/* Where a shared reclaim walk of a subtree stands on one node. */
struct memcg_reclaim_iter {
	struct mem_cgroup *position;
	unsigned int generation;
};

#define MEMCG_LRU_ZONES 2
struct mem_cgroup;
struct cgroup_shrinker_map;
struct memcg_node_info {
	struct lruvec lruvec;
	struct memcg_node_stats_cpu *stats_cpu;
	long state[NR_VM_NODE_STAT_ITEMS];
	long state_local[NR_VM_NODE_STAT_ITEMS];
	long state_pending[NR_VM_NODE_STAT_ITEMS];
	long lru_zone_size[MEMCG_LRU_ZONES][NR_LRU_LISTS];
	struct memcg_reclaim_iter iter;
	struct cgroup_shrinker_map *shrinker_map;
	struct rb_node tree_node;
	unsigned long usage_in_excess;
	bool on_tree;
	struct mem_cgroup *memcg;
};

/* One version-1 usage-threshold set: the published array and its spare. */
struct usage_threshold_array;
struct usage_threshold_set {
	struct usage_threshold_array *primary;
	struct usage_threshold_array *spare;
};

#define MEMCG_CGWB_FRN_CNT 4
struct memcg_cgwb_frn {
	u64 bdi_id;
	int memcg_id;
	u64 at;
	/* Write-back started for the slot (count 1: none in flight). */
	struct wb_done_group done;
};

struct mem_cgroup {
	struct cgroup_subsys_state css;
	int id;
	refcount_t id_refs;
	struct page_counter memory;
	struct page_counter swap;
	struct page_counter kmem;
	struct page_counter tcpmem;
	struct work_struct high_work;
	unsigned long soft_limit;
	struct memcg_pressure pressure;
	bool oom_group;
	bool oom_lock;
	int under_oom;
	int swappiness;
	int oom_kill_disable;
	struct cgroup_notify_file events_file;
	struct cgroup_notify_file events_local_file;
	struct cgroup_notify_file swap_events_file;
	struct mutex thresholds_lock;
	struct usage_threshold_set thresholds;
	struct usage_threshold_set memsw_thresholds;
	struct list_head oom_notify;
	unsigned long move_charge_at_immigrate;
	unsigned long move_lock_flags;
	struct memcg_stats *stats;
	atomic_long_t memory_events[MEMCG_NR_MEMORY_EVENTS];
	atomic_long_t memory_events_local[MEMCG_NR_MEMORY_EVENTS];
	unsigned long socket_pressure;
	bool tcpmem_active;
	int tcpmem_pressure;
	int kmem_id;
	struct obj_cgroup *objcg;
	struct list_head objcg_list;
	atomic_t moving_account;
	struct task_struct *move_lock_task;
	struct memcg_stats_cpu *stats_cpu;
	struct list_head cgwb_list;
	struct writeback_domain cgwb_domain;
	struct memcg_cgwb_frn foreign_dirty[MEMCG_CGWB_FRN_CNT];
	struct list_head event_list;
	struct lru_gen_mm_list lru_gen_mm_list;
	struct memcg_node_info *nodeinfo[MAX_NUMNODES];
};
static_assert(offsetof(struct mem_cgroup, css) == 0, "a cgroup's record and its state share one address");

/* The per-CPU pre-charge stock. */
#define MEMCG_CHARGE_BATCH 64U
struct memcg_charge_stock {
	struct mem_cgroup *cached;
	unsigned int nr_pages;
	struct obj_cgroup *cached_objcg;
	struct pglist_data *cached_node;
	unsigned int nr_bytes;
	int nr_slab_reclaimable;
	int nr_slab_unreclaimable;
	struct work_struct drain_work;
	unsigned long flags;
};
#define MEMCG_STOCK_DRAIN_PENDING 0

/* A shared reclaim walk: the node whose iterator it uses and the pass it belongs to. */
struct mem_cgroup_reclaim_cookie {
	struct pglist_data *pgdat;
	unsigned int generation;
};

/* The root cgroup: none until the controller's root state exists. */
extern struct mem_cgroup *root_mem_cgroup;
/* Off when switched off at boot, and until the root cgroup exists (nothing can be charged before). */
static inline bool mem_cgroup_disabled(void)
{
	return READ_ONCE(memory_cgrp_subsys_enabled_key) <= 0 || !root_mem_cgroup;
}
/* Version-2 mode: the controller is bound to the unified hierarchy. */
static inline bool memcg_on_dfl(void) { return READ_ONCE(memory_cgrp_subsys_on_dfl_key) > 0; }
static inline struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct mem_cgroup, css) : nullptr;
}
static inline bool mem_cgroup_is_root(struct mem_cgroup *memcg) { return memcg == root_mem_cgroup; }
static inline bool mem_cgroup_online(struct mem_cgroup *memcg)
{
	return mem_cgroup_disabled() || !memcg || (memcg->css.flags & CSS_STATE_ONLINE);
}
static inline struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
	return memcg ? mem_cgroup_from_css(memcg->css.parent) : nullptr;
}
static inline void css_get_memcg(struct mem_cgroup *memcg) { css_get(&memcg->css); }
static inline void mem_cgroup_put(struct mem_cgroup *memcg)
{
	if (memcg)
		css_put(&memcg->css);
}
static inline bool mem_cgroup_tryget(struct mem_cgroup *memcg) { return css_tryget(&memcg->css); }
/* The private id (0: none) and the kernel-memory id (-1: no accounting). */
static inline unsigned short mem_cgroup_id(struct mem_cgroup *memcg)
{
	return mem_cgroup_disabled() || !memcg ? 0 : (unsigned short)memcg->id;
}
static inline int memcg_kmem_id(struct mem_cgroup *memcg) { return memcg ? memcg->kmem_id : -1; }
/* Redirects a cgroup's kernel-memory id (reparenting sends new objects to the parent). */
static inline void memcg_set_kmem_id(struct mem_cgroup *memcg, int id)
{
	if (memcg)
		memcg->kmem_id = id;
}
/* The cgroup of an id; callers hold the RCU read lock. */
struct mem_cgroup *memcg_from_id(unsigned short id);
extern struct idr memcg_id_map;
/* The cgroup of the nearest ancestor (or itself) whose id can still be referenced. */
struct mem_cgroup *memcg_id_get_online(struct mem_cgroup *memcg);
void memcg_id_put_many(struct mem_cgroup *memcg, unsigned int n);
/* The cgroup that owns a slab object or kernel page. */
struct mem_cgroup *memcg_from_slab_obj(const void *p);
/* The task's cgroup, unreferenced (null for a null task). */
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *task);
struct mm_struct;
/* A referenced cgroup of the space's owner (null while off). */
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
/* Whether the space's owner lies in memcg's subtree. */
bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg);
/* The allocations of the current context are charged to memcg instead; returns the old override. */
struct mem_cgroup *set_active_memcg(struct mem_cgroup *memcg);
extern struct mem_cgroup *int_active_memcg;

/*
 * Pre-order walk of root's subtree (null root: the whole tree). With a
 * cookie, walkers share one position per node and each cgroup is handed
 * to one of them. Every result but the root holds a reference, dropped by
 * the next call or by mem_cgroup_iter_break.
 */
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *cookie);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
/* Fills the cgroup's effective min and low for reclaim under root. */
void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg);
static inline bool mem_cgroup_below_min(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || memcg == root || mem_cgroup_is_root(memcg))
		return false;
	return READ_ONCE(memcg->memory.effective_min) >= page_counter_read(&memcg->memory);
}
static inline bool mem_cgroup_below_low(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !memcg || memcg == root || mem_cgroup_is_root(memcg))
		return false;
	return READ_ONCE(memcg->memory.effective_low) >= page_counter_read(&memcg->memory);
}
/* The slot of a cgroup's shrinker map on a node. */
static inline struct cgroup_shrinker_map **memcg_shrinker_map_slot(struct mem_cgroup *memcg, int nid)
{
	return memcg ? &memcg->nodeinfo[nid]->shrinker_map : nullptr;
}

/*
 * The LRU vector of (cgroup, node); the node pointer is filled on the
 * way. The root's vector on a node is the node's own, so folios queued
 * before the controller started stay where reclaim looks.
 */
struct lruvec *memcg_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat);
struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec);
/* The vector of the same node in the cgroup's parent; null at the root (and while off). */
struct lruvec *parent_lruvec(struct lruvec *lruvec);
static inline struct pglist_data *lruvec_pgdat(struct lruvec *lruvec)
{
	return lruvec->node ? lruvec->node : container_of(lruvec, struct pglist_data, lruvec);
}
/* The folio's cgroup: the charge word's, or that of its object cgroup; null when uncharged. */
struct mem_cgroup *folio_memcg(struct folio *folio);
/* The folio's cgroup in version-2 mode, otherwise (or uncharged) the root. */
struct mem_cgroup *folio_memcg_or_root(struct folio *folio);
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
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages);
unsigned long mem_cgroup_lru_zone_size(struct lruvec *lruvec, enum lru_list lru, int zid);

/* A vector's node counters (the cgroup's own as well when the controller is on). */
void lruvec_mod_state(struct lruvec *lruvec, enum node_stat_item item, long delta);
void memcg_mod_node_state(struct lruvec *lruvec, enum node_stat_item item, long delta);
unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item item);
/* The vector's own count of an item: the node's while the controller is off. */
unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item item);
/* A cgroup-only item (or any item) change of the cgroup. */
void memcg_mod_state(struct mem_cgroup *memcg, int item, long delta);
/* Hierarchical total and the cgroup's own value, as of the last flush. */
unsigned long memcg_page_state(struct mem_cgroup *memcg, int item);
unsigned long memcg_page_state_local(struct mem_cgroup *memcg, int item);
void memcg_count_events(struct mem_cgroup *memcg, enum vm_event_item item, unsigned long count);
unsigned long memcg_events(struct mem_cgroup *memcg, enum vm_event_item item);
unsigned long memcg_events_local(struct mem_cgroup *memcg, enum vm_event_item item);
/* A folio event counted in its cgroup too (the global count is the caller's). */
void count_memcg_folio_events(struct folio *folio, enum vm_event_item item, unsigned long nr);
/* An event counted for the cgroup of mm's owner too (the global count is the caller's). */
void count_memcg_event_mm(struct mm_struct *mm, enum vm_event_item item);
/* The cgroup statistics flushes: when due, rate-limited, and unconditional. */
void memcg_flush_stats(void);
void memcg_flush_stats_ratelimited(void);
void memcg_flush_stats_now(void);
/* Paces the threshold and soft-limit checks after a charge or uncharge batch (interrupts off). */
void memcg_check_events(struct mem_cgroup *memcg, int nid);
/* memory.stat of the cgroup in the current mode; the text is cut at size. */
struct seq_buf;
void memory_stat_format(struct mem_cgroup *memcg, struct seq_buf *s);
/* What the flushing counts: updates since the last threshold step, and the threshold. */
extern unsigned int memcg_stats_updates;
extern atomic_t memcg_flush_threshold;

/*
 * Charging folios (mm/memcontrol.cpp): a new folio to the cgroup of mm
 * (the current task's without one), 0 or -ENOMEM; uncharging one or a
 * list linked through the LRU link; moving a charge to a replacement.
 */
int memcg_try_charge(struct mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages);
int memcg_charge_folio_to(struct folio *folio, struct mem_cgroup *memcg, gfp_t gfp);
int mem_cgroup_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp);
void mem_cgroup_uncharge_folio(struct folio *folio);
void mem_cgroup_uncharge_list(struct list_head *page_list);
void mem_cgroup_charge_replacement(struct folio *old, struct folio *new_folio);
void memcg_split_page_charge(struct page *head, unsigned int nr);
void memcg_refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages);
void memcg_drain_all_stocks(struct mem_cgroup *root);
void memcg_drain_local_stock(void);
extern struct memcg_charge_stock memcg_stock;
/* Reclaim owed by the current task over memory.high, on its return to user space. */
void memcg_handle_over_high(gfp_t gfp);
/* Pages the cgroup can still charge. */
unsigned long memcg_margin(struct mem_cgroup *memcg);
/* The cgroup OOM step: true when it made progress (a victim was killed). */
bool memcg_oom(struct mem_cgroup *memcg, gfp_t gfp, int order);
/* Runs the killer with the cgroup as its domain; true on progress. */
bool memcg_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp, int order);
/* Wakes the tasks waiting for the cgroup's OOM to end (after an uncharge or a raised limit). */
void memcg_oom_recover(struct mem_cgroup *memcg);
/* An eventfd told of each OOM of its cgroup (registered through the version-1 files). */
struct eventfd_ctx;
struct memcg_oom_notify_entry {
	struct list_head list;
	struct eventfd_ctx *eventfd;
};
/* Waits for a charge move of memcg by another task; true when one was waited for. */
bool memcg_wait_for_move(struct mem_cgroup *memcg);

/* The version-2 file tables: the memory files, and the swap files added at start-up. */
extern struct cgroup_file_type memory_files[];
extern struct cgroup_file_type memory_swap_files[];
/* The version-1 tables: the legacy memory files, and the memory-plus-swap files added at start-up. */
extern struct cgroup_file_type memory_legacy_files[];
extern struct cgroup_file_type memory_memsw_files[];
int mem_cgroup_swap_init(void);

/* The controller's slots in the cgroup core's record. */
struct cgroup_subsys_state *memcg_css_alloc(struct cgroup_subsys_state *parent_css);
int memcg_css_online(struct cgroup_subsys_state *css);
void memcg_css_offline(struct cgroup_subsys_state *css);
void memcg_css_released(struct cgroup_subsys_state *css);
void memcg_css_free(struct cgroup_subsys_state *css);
void memcg_css_reset(struct cgroup_subsys_state *css);
void memcg_css_rstat_flush(struct cgroup_subsys_state *css, int cpu);
/* The boot switches of "cgroup.memory=" and "swapaccount=" (always accepted). */
int memcg_parse_boot_options(char *s);
int memcg_parse_swapaccount(char *s);
/* No-socket, no-kmem, no-bpf; true when any is set. */
bool memcg_boot_switches(bool *no_socket, bool *no_kmem, bool *no_bpf);

/* Swap pages a cgroup may still use. */
long memcg_nr_swap_pages(struct mem_cgroup *memcg);

/* Low bits of a slab's memory-cgroup word. */
#define MEMCG_DATA_OBJCGS 0x1UL
#define MEMCG_DATA_KMEM 0x2UL
#define MEMCG_DATA_FLAGS_MASK 0x3UL

/* What the out-of-memory killer asks of memory cgroups. */
struct task_struct;
struct mm_struct;


/* The cgroup's limit plus the swap it may use, in pages. */
unsigned long memcg_get_max(struct mem_cgroup *memcg);
/* The cgroup's memory usage, in pages. */
unsigned long memcg_size(struct mem_cgroup *memcg);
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
/* Version 1: a swapped-out folio leaves the swap cache, its charge moves to swap. */
void memcg_swapout(struct folio *folio, swp_entry_t entry);
/*
 * The swap-cgroup map (mm/swap_cgroup.cpp): storing an id for nr slots
 * (the first slot's old id is returned), replacing an expected id (it is
 * returned when it matched, else 0), reading one, and a map's page count.
 */
unsigned short swap_cgroup_record(swp_entry_t entry, unsigned short id, unsigned int nr);
unsigned short swap_cgroup_cmpxchg(swp_entry_t entry, unsigned short old, unsigned short new_id);
unsigned short swap_cgroup_lookup_id(swp_entry_t entry);
unsigned long swap_cgroup_map_pages(int type);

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
/*
 * What cgroup write-back reads of the context's cgroup: its file pages,
 * the pages it may still charge below every ancestor's max and high, and
 * its dirty and write-back pages.
 */
void memcg_wb_dirty_stats(struct bdi_writeback *wb, unsigned long *filepages, unsigned long *headroom,
			  unsigned long *dirty, unsigned long *writeback);

/*
 * Socket memory. Sockets are charged to the cgroup of the task that made
 * them: in version 2 against memory (the "sock" statistic), in version 1
 * against the TCP counter once its limit was first set. The key counts
 * the cgroups whose sockets are charged.
 */
extern int memcg_sockets_enabled_key;
static inline bool mem_cgroup_sockets_enabled(void) { return READ_ONCE(memcg_sockets_enabled_key) > 0; }
struct sock;
void mem_cgroup_sk_assign(struct sock *sk);
void mem_cgroup_sk_release(struct sock *sk);
/* Whether the pages were admitted (over a version-1 limit only with __GFP_NOFAIL, under pressure). */
/* Whether the cgroup or an ancestor keeps its sockets' memory under pressure now. */
bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg);
bool mem_cgroup_charge_socket_pages(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp);
void mem_cgroup_uncharge_socket_pages(struct mem_cgroup *memcg, unsigned int nr_pages);

/*
 * Moving charges with a migrating process (version 1, after its
 * move_charge_at_immigrate flags): the controller's migration slots.
 */
#define MOVE_CHARGE_ANON 0x1UL
#define MOVE_CHARGE_FILE 0x2UL
#define MOVE_CHARGE_MASK (MOVE_CHARGE_ANON | MOVE_CHARGE_FILE)
int memcg_can_attach(struct cgroup_migrate_set *tset);
void memcg_cancel_attach(struct cgroup_migrate_set *tset);
void memcg_post_attach(void);

/* What reclaim reads of a cgroup. */
extern int vm_swappiness;
/* The swappiness reclaim uses for a cgroup's pages (the global one for the root and in version 2). */
static inline int memcg_swappiness(struct mem_cgroup *memcg)
{
	if (!memcg || mem_cgroup_is_root(memcg) || memcg_on_dfl())
		return vm_swappiness;
	return READ_ONCE(memcg->swappiness);
}
/* The effective protections as last computed, and the usage, in pages. */
static inline unsigned long memcg_effective_min(struct mem_cgroup *memcg)
{
	return memcg ? READ_ONCE(memcg->memory.effective_min) : 0;
}
static inline unsigned long memcg_effective_low(struct mem_cgroup *memcg)
{
	return memcg ? READ_ONCE(memcg->memory.effective_low) : 0;
}
static inline unsigned long memcg_usage(struct mem_cgroup *memcg) { return memcg ? page_counter_read(&memcg->memory) : 0; }
/* A cgroup's pages of one list in one zone. */
static inline unsigned long memcg_lru_zone_size(struct lruvec *lruvec, enum lru_list lru, int zid)
{
	return mem_cgroup_lru_zone_size(lruvec, lru, zid);
}
/* A reclaim event counted for a cgroup (the global count is the caller's). */
static inline void count_memcg_events(struct mem_cgroup *memcg, enum vm_event_item item, unsigned long nr)
{
	if (memcg)
		memcg_count_events(memcg, item, nr);
}
/* A reference on a cgroup unless it is dying; css_put drops it. */
static inline bool memcg_tryget(struct mem_cgroup *memcg) { return !memcg || mem_cgroup_tryget(memcg); }
/*
 * Reclaim from the cgroups furthest over their soft limits on a node
 * (version 1, order 0, two-list LRU only): pages reclaimed; the pages
 * scanned are added to *scanned.
 */
unsigned long memcg_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp, unsigned long *scanned);
/* Re-keys the cgroup and its ancestors in the node's soft-limit tree by their excess. */
void memcg_soft_limit_tree_update(struct mem_cgroup *memcg, int nid);
/* A cgroup's pages over its soft limit (0 when at or below it). */
unsigned long memcg_soft_limit_excess(struct mem_cgroup *memcg);
