/*
 * Memory counters and reports (mm/vmstat.cpp). On one processor counter
 * updates go straight to the zone or node counter and to the global sum;
 * there are no per-CPU differentials to fold.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mmzone.h>
#include <zelvo/irqflags.h>

/* Event counters, in /proc/vmstat order. */
enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	ALLOCSTALL_NORMAL,
	ALLOCSTALL_MOVABLE,
	PGSKIP_NORMAL,
	PGSKIP_MOVABLE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGREUSE,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSTEAL_KHUGEPAGED,
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_KHUGEPAGED,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON,
	PGSCAN_FILE,
	PGSTEAL_ANON,
	PGSTEAL_FILE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS,
	THP_MIGRATION_FAIL,
	THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	SWAP_RA,
	SWAP_RA_HIT,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 66);

/* Zone items, node items, the two dirty thresholds, the events. */
#define NR_VMSTAT_ITEMS ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)NR_VM_EVENT_ITEMS)
static_assert(NR_VMSTAT_ITEMS == 120);
extern const char *const vmstat_names[NR_VMSTAT_ITEMS];
/* Names of the migrate types, as /proc/pagetypeinfo prints them. */
extern const char *const migratetype_names[MIGRATE_TYPES];

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};
/* The per-CPU event counts (one processor). */
extern struct vm_event_state vm_event_states;
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

/* Event counts: the caller masks interrupts for the __ forms. */
static inline void __count_vm_events(enum vm_event_item item, unsigned long delta)
{
	vm_event_states.event[item] += delta;
}
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(enum vm_event_item item, unsigned long delta)
{
	unsigned long flags;
	local_irq_save(flags);
	__count_vm_events(item, delta);
	local_irq_restore(flags);
}
static inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }

/* Zone and node counters: atomic adds to the record and to the global sum. */
static inline void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	atomic_long_add(delta, &zone->counters[item]);
	atomic_long_add(delta, &vm_zone_stat[item]);
}
/*
 * The same for a caller that has interrupts masked: on this uniprocessor
 * nothing else runs between the read and the write of each counter then, so
 * plain adds are as indivisible as the atomic ones and cost a fraction (the
 * page allocator moves the free count this way on every block).
 */
static inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	WRITE_ONCE(zone->counters[item].counter, (int)((unsigned int)zone->counters[item].counter + (unsigned int)delta));
	WRITE_ONCE(vm_zone_stat[item].counter, (int)((unsigned int)vm_zone_stat[item].counter + (unsigned int)delta));
}
static inline long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	return atomic_long_read(&zone->counters[item]);
}
static inline long global_zone_page_state(enum zone_stat_item item) { return atomic_long_read(&vm_zone_stat[item]); }
/* The slab items are updated in bytes and kept in pages. */
static inline bool node_stat_item_in_bytes(enum node_stat_item item)
{
	return item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B;
}
static inline void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	if (node_stat_item_in_bytes(item))
		delta >>= PAGE_SHIFT;
	atomic_long_add(delta, &pgdat->counters[item]);
	atomic_long_add(delta, &vm_node_stat[item]);
}
#define __mod_node_page_state mod_node_page_state
static inline long node_page_state(const struct pglist_data *pgdat, enum node_stat_item item)
{
	return atomic_long_read(&pgdat->counters[item]);
}
static inline long global_node_page_state(enum node_stat_item item) { return atomic_long_read(&vm_node_stat[item]); }
/* The node counter of the page's node (and, with memory cgroups, its cgroup's). */
void __mod_lruvec_page_state(struct page *page, enum node_stat_item item, long delta);
static inline void mod_lruvec_page_state(struct page *page, enum node_stat_item item, long delta)
{
	__mod_lruvec_page_state(page, item, delta);
}
/* The same for a kernel object (slab object or whole pages), by the cgroup it is charged to. */
void kmem_obj_mod_lruvec_state(void *p, enum node_stat_item item, long delta);

/* Sums every processor's event counts into ret (NR_VM_EVENT_ITEMS entries). */
void all_vm_events(unsigned long *ret);
/* Adds a departed processor's event counts to the current one's. */
void vm_events_fold_departed(unsigned int cpu);

/* Fragmentation of a zone's free memory for an order. */
int zone_fragmentation_index(struct zone *zone, unsigned int order);
int zone_extfrag_percent(struct zone *zone, unsigned int order);

/* The memory figures of the system-information record (total, free, shared and buffer RAM, unit). */
struct sysinfo;
void si_meminfo(struct sysinfo *val);
long si_mem_available(void);

/* The memory report; filter bit 0x1 limits it to the nodes in the mask. */
#define SHOW_MEM_FILTER_NODES 0x1u
void show_mem_info(unsigned int filter, void *nodemask, int max_zone_idx);

/* Start-up: the per-CPU memory workqueue and the statistics files. */
void vmstat_init_boot(void);
extern struct workqueue_struct *mm_percpu_wq;

/* The files, as sequence walks (rendered by seq_render until /proc and debugfs exist). */
struct seq_operations;
extern const struct seq_operations vmstat_op;
extern const struct seq_operations zoneinfo_op;
extern const struct seq_operations buddyinfo_op;
extern const struct seq_operations pagetypeinfo_op;
extern const struct seq_operations unusable_index_op;
extern const struct seq_operations extfrag_index_op;
