// Memory counters and the reports built from them: /proc/vmstat,
// /proc/zoneinfo, /proc/buddyinfo, /proc/pagetypeinfo, the fragmentation
// indices and their debugfs files, the system-information figures and the
// memory report printed when an allocation fails.
#include <zelvo/vmstat.h>
#include <zelvo/blkdev.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/sched.h>
#include <zelvo/workqueue.h>
#include <zelvo/percpu.h>
#include <zelvo/string.h>
#include <uapi/sysinfo.h>
#include <zelvo/proc_fs.h>
#include <zelvo/debugfs.h>
#include <zelvo/init.h>

#include <zelvo/writeback.h>

#include "internal.h"

// Gathers the memory counters and turns them into text reports and summary figures. The seq_file
// reports share one scheme: a start/next/stop walk picks a position and a show function prints it,
// over snapshot slots for vmstat, over zones for zoneinfo, buddyinfo and the two indices, and once
// for pagetypeinfo. The fragmentation figures first reduce a zone's free lists to a small summary
// for one order, then compute an index from it. Event counts are kept per processor and summed on
// reading, so a departing processor's counts must be folded into a live one. vmstat_init_boot
// creates the proc files, and a late initcall adds the debugfs ones.
struct vm_event_state vm_event_states;
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
struct workqueue_struct *mm_percpu_wq;

// Indexed by migrate type. The letter string "UMEH" in show_mem_info follows the same order, so a
// change here must be matched there.
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

// Names are found by number alone: vmstat_show uses the snapshot slot, and zoneinfo_show uses the
// zone item or NODE_STAT_OFFSET plus the node item. The order must therefore follow the enums; one
// entry in the wrong place mislabels the counters after it.
const char *const vmstat_names[NR_VMSTAT_ITEMS] = {
	// Zone items.
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce", "nr_zspages",
	"nr_free_cma",
	// Node items.
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file", "workingset_nodes",
	"workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon", "workingset_activate_file",
	"workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
	"nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages",
	"nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped", "nr_anon_transparent_hugepages",
	"nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "nr_throttled_written",
	"nr_kernel_misc_reclaimable", "nr_foll_pin_acquired", "nr_foll_pin_released", "nr_kernel_stack",
	"nr_page_table_pages", "nr_sec_page_table_pages", "nr_swapcached",
	// The write-back thresholds.
	"nr_dirty_threshold", "nr_dirty_background_threshold",
	// Events.
	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
	"allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree",
	"pgfault", "pgmajfault", "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct",
	"pgsteal_khugepaged", "pgdemote_kswapd", "pgdemote_direct", "pgdemote_khugepaged", "pgscan_kswapd",
	"pgscan_direct", "pgscan_khugepaged", "pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon",
	"pgsteal_file", "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
	"kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab", "oom_kill",
	"pgmigrate_success", "pgmigrate_fail", "thp_migration_success", "thp_migration_fail", "thp_migration_split",
	"compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
	"compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned", "compact_daemon_free_scanned",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
	"unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded", "swap_ra", "swap_ra_hit",
};

// First slot of each group in the vmstat snapshot: zone items from 0, then node items, then two
// write-back thresholds, then events. The same offsets apply to vmstat_names.
#define NODE_STAT_OFFSET NR_VM_ZONE_STAT_ITEMS
#define WRITEBACK_STAT_OFFSET ((int)NODE_STAT_OFFSET + (int)NR_VM_NODE_STAT_ITEMS)
#define EVENT_OFFSET (WRITEBACK_STAT_OFFSET + 2)

/* ---- Events ------------------------------------------------------------------ */

void all_vm_events(unsigned long *ret)
{
	// The caller's array must hold NR_VM_EVENT_ITEMS entries; its old contents are discarded, not
	// added to.
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	unsigned int cpu;
	// Offline processors are left out, so their counts would drop from the totals unless
	// vm_events_fold_departed had moved them. No lock is taken, so events counted during the loop
	// may or may not be included.
	for_each_online_cpu(cpu) {
		struct vm_event_state *state = per_cpu_ptr(&vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += state->event[i];
	}
}

// Moves the event counts of a processor that has gone into those of the calling one, so that
// all_vm_events keeps them in its totals. The caller must stay on its processor throughout,
// because the destination pointer is taken once, at the start.
void vm_events_fold_departed(unsigned int cpu)
{
	struct vm_event_state *from = per_cpu_ptr(&vm_event_states, cpu);
	struct vm_event_state *to = this_cpu_ptr(&vm_event_states);
	// With one processor the departed counts are the current ones.
	if (from == to)
		return;
	// Interrupts are masked for one item at a time, which keeps each masked stretch short. Without
	// the mask, a handler counting an event on this processor between the read and the write of
	// the addition would have its count overwritten.
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		unsigned long flags;
		local_irq_save(flags);
		to->event[i] += from->event[i];
		// Clearing the source keeps the counts from being added a second time if that processor
		// comes back online or is folded again.
		from->event[i] = 0;
		local_irq_restore(flags);
	}
}

/* ---- Fragmentation ----------------------------------------------------------- */

struct zone_free_block_summary {
	// Free pages in blocks of every order, in single pages.
	unsigned long free_page_sum;
	// Free blocks of every order, each counted once whatever its size.
	unsigned long free_block_count;
	// How many blocks of the requested order the free memory could yield at once, larger blocks
	// being counted as split.
	unsigned long suitable_block_count;
};

// Fills the summary for one requested order from the per-order free counts. The counts are read
// one after another without a lock, so on a busy zone the result is an estimate.
static void zone_free_blocks(struct zone *zone, unsigned int order, struct zone_free_block_summary *info)
{
	info->free_page_sum = info->free_block_count = info->suitable_block_count = 0;
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long blocks = READ_ONCE(zone->free_lists[o].nr_free);
		info->free_block_count += blocks;
		info->free_page_sum += blocks << o;
		// A larger block counts as the number of requested blocks it splits into: for order 2, one
		// free block of order 4 adds 1 << 2 = 4.
		if (o >= order)
			info->suitable_block_count += blocks << (o - order);
	}
}

// Tells why a request of this order would fail, in thousandths: values near 1000 point to
// fragmentation, values near 0 to a lack of memory. It is -1000 when the request could be met, and
// 0 when nothing at all is free.
static int fragmentation_index(unsigned int order, const struct zone_free_block_summary *info)
{
	if (!info->free_block_count)
		return 0;
	// A block that will do is free already.
	if (info->suitable_block_count)
		return -1000;
	// Example: for order 3 with ten free single pages, this is 10 * 1000 / 8 = 1250, and the
	// result is 1000 - (1000 + 1250) / 10 = 775, so fragmentation is mostly to blame. The cast to
	// u64 keeps the multiplication from overflowing where long has 32 bits.
	u64 per_request = (u64)info->free_page_sum * 1000 / (1UL << order);
	return (int)(1000 - (long long)((1000 + per_request) / info->free_block_count));
}

// Share of the free memory, in thousandths, that lies in blocks too small for this order: 0 means
// all of it can be used, 1000 none of it.
static int unusable_free_index(unsigned int order, const struct zone_free_block_summary *info)
{
	// With nothing free, nothing can be used, hence the worst value. zone_extfrag_percent answers
	// 0 in the same case.
	if (!info->free_page_sum)
		return 1000;
	// Suitable blocks shifted back to pages can't exceed the sum, so the subtraction doesn't wrap.
	// Example: for order 2 with four single pages and one block of four, (8 - 4) * 1000 / 8 = 500.
	return (int)((u64)(info->free_page_sum - (info->suitable_block_count << order)) * 1000 /
		     info->free_page_sum);
}

int zone_fragmentation_index(struct zone *zone, unsigned int order)
{
	// An order beyond the limit is a caller's mistake; it warns once and gets 0, the same answer
	// as a zone with no free blocks.
	if (WARN_ON_ONCE(order > MAX_ORDER))
		return 0;
	struct zone_free_block_summary info;
	zone_free_blocks(zone, order, &info);
	return fragmentation_index(order, &info);
}

// The same ratio as unusable_free_index, but in percent and with 0 for a zone that has nothing
// free, so an empty zone doesn't look fragmented.
int zone_extfrag_percent(struct zone *zone, unsigned int order)
{
	struct zone_free_block_summary info;
	zone_free_blocks(zone, order, &info);
	if (!info.free_page_sum)
		return 0;
	return (int)((u64)(info.free_page_sum - (info.suitable_block_count << order)) * 100 / info.free_page_sum);
}

/* ---- System information ------------------------------------------------------ */

void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages();
	val->sharedram = (unsigned long)global_node_page_state(NR_SHMEM);
	val->freeram = (unsigned long)global_zone_page_state(NR_FREE_PAGES);
	// No block devices cache pages yet.
	val->bufferram = bdev_cached_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	// The counts above are in pages, so the unit is the page size; a reader multiplies the two to
	// get bytes.
	val->mem_unit = PAGE_SIZE;
}

// Estimates how many pages new work could get without swapping: free pages beyond the reserves,
// plus the part of the page cache and of the reclaimable kernel memory that can be given up.
long si_mem_available(void)
{
	long low = 0;
	struct zone *zone;
	for_each_zone(zone)
		low += (long)low_wmark_pages(zone);

	long available = global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
	long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
	// Some cache has to stay, so half of it or the sum of the low watermarks, whichever is less,
	// is held back. With low at 300, a cache of 1000 pages adds 700 and one of 400 adds 200.
	available += pagecache - min(pagecache / 2, low);
	long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B) +
			   global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
	available += reclaimable - min(reclaimable / 2, low);
	// The reserves can exceed the free pages and push the sum below zero; callers then get 0.
	return available < 0 ? 0 : available;
}

/* ---- /proc/vmstat ------------------------------------------------------------ */

static void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	unsigned long *v = (unsigned long *)kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL);
	// Stored before the check, so that vmstat_stop finds either the buffer or null, and freeing
	// null does nothing.
	m->private_ = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	// One snapshot for the whole walk.
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = (unsigned long)global_zone_page_state((enum zone_stat_item)i);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		v[NODE_STAT_OFFSET + i] = (unsigned long)global_node_page_state((enum node_stat_item)i);
	// The background limit is the first argument but has the second slot, to match the order of
	// the two threshold names.
	compute_global_dirty_limits(&v[WRITEBACK_STAT_OFFSET + 1], &v[WRITEBACK_STAT_OFFSET]);
	all_vm_events(v + EVENT_OFFSET);
	// Sectors to kilobytes.
	v[EVENT_OFFSET + PGPGIN] /= 2;
	v[EVENT_OFFSET + PGPGOUT] /= 2;
	// A read that resumes at a later position gets a fresh snapshot, so a report read in several
	// pieces can mix values from different moments.
	return v + *pos;
}

static void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(void)arg;
	(*pos)++;
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	return (unsigned long *)m->private_ + *pos;
}

static int vmstat_show(struct seq_file *m, void *arg)
{
	unsigned long *v = (unsigned long *)arg;
	// The distance from the start of the snapshot is the slot number, which also selects the name.
	unsigned long off = (unsigned long)(v - (unsigned long *)m->private_);
	seq_puts(m, vmstat_names[off]);
	seq_put_decimal_ull(m, " ", *v);
	seq_putc(m, '\n');
	// Kept for programs that still look for it.
	if (off == NR_VMSTAT_ITEMS - 1)
		seq_puts(m, "nr_unstable 0\n");
	return 0;
}

static void vmstat_stop(struct seq_file *m, void *arg)
{
	(void)arg;
	kfree(m->private_);
	// Cleared so that a later stop, after a start that returned at the end without allocating,
	// doesn't free the old buffer again.
	m->private_ = nullptr;
}

// The initialisers are positional, in the order start, stop, next, show.
const struct seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};

/* ---- Walks over the zones ---------------------------------------------------- */

static void *zone_walk_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	// The position is the zone index. Unpopulated zones are handed out too; each show function
	// decides whether to print them.
	return *pos < MAX_NR_ZONES ? &contig_page_data.zones[*pos] : nullptr;
}

static void *zone_walk_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(void)arg;
	(*pos)++;
	return zone_walk_start(m, pos);
}

static void zone_walk_stop(struct seq_file *m, void *arg)
{
	(void)m;
	(void)arg;
}

static struct zone *first_populated_zone(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		return zone;
	return nullptr;
}

static int zoneinfo_show(struct seq_file *m, void *arg)
{
	struct zone *zone = (struct zone *)arg;
	// A zone without a node pointer is still printed, using the only node instead.
	struct pglist_data *pgdat = zone->node ? zone->node : &contig_page_data;
	unsigned long flags;
	// Masked for the whole entry, so no interrupt handler on this processor can change the
	// counters between one line and the next.
	local_irq_save(flags);

	seq_printf(m, "Node %d, zone %8s", pgdat->node_number, zone->name ? zone->name : "");
	// Node figures belong to all zones alike, so they are printed once, under the first populated
	// zone.
	if (zone == first_populated_zone()) {
		seq_printf(m, "\n  per-node stats");
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_names[NODE_STAT_OFFSET + i],
				   (unsigned long)node_page_state(pgdat, (enum node_stat_item)i));
	}
	seq_printf(m,
		   "\n  pages free     %lu\n        boost    %lu\n        min      %lu\n        low      %lu\n"
		   "        high     %lu\n        spanned  %lu\n        present  %lu\n        managed  %lu\n"
		   "        cma      %lu",
		   (unsigned long)zone_page_state(zone, NR_FREE_PAGES), zone->boost, min_wmark_pages(zone),
		   low_wmark_pages(zone), high_wmark_pages(zone), zone->spanned, zone->present,
		   zone_managed_pages(zone), 0UL);
	seq_printf(m, "\n        protection: (%ld", zone->protection[0]);
	for (int i = 1; i < MAX_NR_ZONES; i++)
		seq_printf(m, ", %ld", zone->protection[i]);
	seq_putc(m, ')');

	// The entry of an unpopulated zone ends after the protection values, and its page lists are
	// not touched.
	if (populated_zone(zone)) {
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_names[i],
				   (unsigned long)zone_page_state(zone, (enum zone_stat_item)i));
		seq_printf(m, "\n  pagesets");
		struct pcp_lists *pcp = zone->pageset;
		seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i",
			   0, pcp->count, pcp->high, pcp->batch);
		// show_mem_info applies the same limit of 16 failures for all_unreclaimable; the two
		// reports disagree if only one is changed.
		seq_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu",
			   pgdat->kswapd_failures >= 16 ? 1U : 0U, zone->start_pfn);
	}
	seq_putc(m, '\n');
	local_irq_restore(flags);
	return 0;
}

const struct seq_operations zoneinfo_op = {zone_walk_start, zone_walk_stop, zone_walk_next, zoneinfo_show};

static int buddyinfo_show(struct seq_file *m, void *arg)
{
	struct zone *zone = (struct zone *)arg;
	if (!populated_zone(zone))
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	seq_printf(m, "Node %d, zone %8s ", zone->node->node_number, zone->name);
	for (auto &area : zone->free_lists)
		seq_printf(m, "%6lu ", (unsigned long)area.nr_free);
	seq_putc(m, '\n');
	local_irq_restore(flags);
	return 0;
}

const struct seq_operations buddyinfo_op = {zone_walk_start, zone_walk_stop, zone_walk_next, buddyinfo_show};

/* ---- /proc/pagetypeinfo ------------------------------------------------------ */

// Long lists are counted only this far, to bound the time with interrupts masked.
#define PAGETYPE_COUNT_CAP 100000UL

static void *node_walk_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	// There is a single position, since one show call prints the whole report. node_walk_next
	// still advances it, or the next start would print everything again.
	return *pos == 0 ? &contig_page_data : nullptr;
}

static void *node_walk_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(void)m;
	(void)arg;
	(*pos)++;
	return nullptr;
}

static void pagetypeinfo_free_counts(struct seq_file *m)
{
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < NR_PAGE_ORDERS; order++)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');

	struct zone *zone;
	for_each_populated_zone(zone) {
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			seq_printf(m, "Node %4d, zone %8s, type %12s ", zone->node->node_number, zone->name,
				   migratetype_names[mt]);
			for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
				unsigned long count = 0;
				bool capped = false;
				unsigned long flags;
				local_irq_save(flags);
				struct list_head *pos;
				// The per-order count doesn't tell the types apart, so each list has to be walked
				// to get its length.
				list_for_each(pos, &zone->free_lists[order].lists[mt]) {
					if (++count >= PAGETYPE_COUNT_CAP) {
						capped = true;
						break;
					}
				}
				local_irq_restore(flags);
				// A walk that stopped at the cap is marked with ">", giving ">100000".
				seq_printf(m, "%s%6lu ", capped ? ">" : "", count);
				// A chance to reschedule between orders.
				cond_resched();
			}
			seq_putc(m, '\n');
		}
	}
}

// Counts page blocks by the type each is marked with, whether its pages are free or in use, unlike
// the free counts above.
static void pagetypeinfo_block_counts(struct seq_file *m)
{
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (int mt = 0; mt < MIGRATE_TYPES; mt++)
		seq_printf(m, "%12s ", migratetype_names[mt]);
	seq_putc(m, '\n');

	struct zone *zone;
	for_each_populated_zone(zone) {
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long flags;
		local_irq_save(flags);
		for (unsigned long pfn = zone->start_pfn; pfn < zone_end_pfn(zone); pfn += pageblock_nr_pages) {
			// A zone's span can contain holes, which have no page structure to look at.
			if (!pfn_valid(pfn))
				continue;
			struct page *page = pfn_to_page(pfn);
			// The span can also cover pages that belong to another zone; counting them here would
			// credit the block to the wrong zone.
			if (page_zone(page) != zone)
				continue;
			int mt = pageblock_migratetype(page, pfn);
			// A type outside the table has no column and would write past the array.
			if (mt < MIGRATE_TYPES)
				count[mt]++;
		}
		local_irq_restore(flags);
		seq_printf(m, "Node %d, zone %8s ", zone->node->node_number, zone->name);
		for (unsigned long c : count)
			seq_printf(m, "%12lu ", c);
		seq_putc(m, '\n');
	}
}

static int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	(void)arg;
	if (!first_populated_zone())
		return 0;
	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');
	pagetypeinfo_free_counts(m);
	pagetypeinfo_block_counts(m);
	return 0;
}

const struct seq_operations pagetypeinfo_op = {node_walk_start, zone_walk_stop, node_walk_next, pagetypeinfo_show};

/* ---- debugfs extfrag --------------------------------------------------------- */

// One line per populated zone: the index of each order, in thousandths.
static int zone_index_line(struct seq_file *m, struct zone *zone, const char *fmt,
			   int (*index_of)(unsigned int order, const struct zone_free_block_summary *info))
{
	if (!populated_zone(zone))
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	seq_printf(m, "Node %d, zone %8s ", zone->node->node_number, zone->name);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		struct zone_free_block_summary info;
		// The summary is rebuilt for each order, because the suitable count depends on the order
		// asked for.
		zone_free_blocks(zone, order, &info);
		int index = index_of(order, &info);
		// The format must take two ints, the whole part and the thousandths: 775 prints as 0.775,
		// and -1000 as -1.000.
		seq_printf(m, fmt, index / 1000, index % 1000);
	}
	seq_putc(m, '\n');
	local_irq_restore(flags);
	return 0;
}

static int unusable_index_show(struct seq_file *m, void *arg)
{
	return zone_index_line(m, (struct zone *)arg, "%d.%03d ", unusable_free_index);
}

const struct seq_operations unusable_index_op = {zone_walk_start, zone_walk_stop, zone_walk_next,
						 unusable_index_show};

static int extfrag_index_show(struct seq_file *m, void *arg)
{
	return zone_index_line(m, (struct zone *)arg, "%2d.%03d ", fragmentation_index);
}

const struct seq_operations extfrag_index_op = {zone_walk_start, zone_walk_stop, zone_walk_next, extfrag_index_show};

/* ---- The memory report ------------------------------------------------------- */

static inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// Decides whether a zone appears in the memory report. Zones above max_zone_idx are left out, as
// the failed request could not have used them; the node mask matters only if the filter flag is
// set and a mask was given.
static bool zone_takes_part(struct zone *zone, unsigned int filter, void *nodemask, int max_zone_idx)
{
	if (!populated_zone(zone) || zone_idx(zone) > max_zone_idx)
		return false;
	// The only node is in any mask that names node 0.
	if ((filter & SHOW_MEM_FILTER_NODES) && nodemask && !(*(unsigned long *)nodemask & 1))
		return false;
	return true;
}

static unsigned long zone_pcp_pages(struct zone *zone) { return zone->pageset ? (unsigned long)zone->pageset->count : 0; }

static unsigned long gstat(enum node_stat_item item) { return (unsigned long)global_node_page_state(item); }

// Prints the report from the widest view to the narrowest: totals in pages, then the node and each
// zone in kB, then the free blocks by order, and last the page cache, swap and RAM figures. The
// filter applies to the node and zone parts and to free_pcp, not to the other totals.
void show_mem_info(unsigned int filter, void *nodemask, int max_zone_idx)
{
	struct zone *zone;
	struct pglist_data *pgdat = &contig_page_data;
	unsigned long free_pcp = 0;

	for_each_populated_zone(zone)
		if (zone_takes_part(zone, filter, nodemask, max_zone_idx))
			free_pcp += zone_pcp_pages(zone);

	printk("Mem-Info:\n");
	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu\n"
	       " sec_pagetables:%lu bounce:%lu\n"
	       " kernel_misc_reclaimable:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       gstat(NR_ACTIVE_ANON), gstat(NR_INACTIVE_ANON), gstat(NR_ISOLATED_ANON), gstat(NR_ACTIVE_FILE),
	       gstat(NR_INACTIVE_FILE), gstat(NR_ISOLATED_FILE), gstat(NR_UNEVICTABLE), gstat(NR_FILE_DIRTY),
	       gstat(NR_WRITEBACK), gstat(NR_SLAB_RECLAIMABLE_B), gstat(NR_SLAB_UNRECLAIMABLE_B), gstat(NR_FILE_MAPPED),
	       gstat(NR_SHMEM), gstat(NR_PAGETABLE), gstat(NR_SECONDARY_PAGETABLE),
	       (unsigned long)global_zone_page_state(NR_BOUNCE), gstat(NR_KERNEL_MISC_RECLAIMABLE),
	       (unsigned long)global_zone_page_state(NR_FREE_PAGES), free_pcp, 0UL);

	bool node_takes_part = false;
	// The index is compared here, so the helper is given MAX_NR_ZONES, which switches off its own
	// index test and leaves the populated and node mask checks.
	for_each_zone(zone)
		if (zone_idx(zone) <= max_zone_idx && managed_zone(zone) &&
		    zone_takes_part(zone, filter, nodemask, MAX_NR_ZONES))
			node_takes_part = true;
	if (node_takes_part) {
		// Converts a node counter from pages to kB. The kernel stack counter bypasses it below
		// because it is kept in kB already.
		auto n = [pgdat](enum node_stat_item item) { return K((unsigned long)node_page_state(pgdat, item)); };
		printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		       "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
		       "writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB pagetables:%lukB "
		       "sec_pagetables:%lukB all_unreclaimable? %s\n",
		       pgdat->node_number, n(NR_ACTIVE_ANON), n(NR_INACTIVE_ANON), n(NR_ACTIVE_FILE), n(NR_INACTIVE_FILE),
		       n(NR_UNEVICTABLE), n(NR_ISOLATED_ANON), n(NR_ISOLATED_FILE), n(NR_FILE_MAPPED), n(NR_FILE_DIRTY),
		       n(NR_WRITEBACK), n(NR_SHMEM), n(NR_WRITEBACK_TEMP),
		       (unsigned long)node_page_state(pgdat, NR_KERNEL_STACK_KB), n(NR_PAGETABLE),
		       n(NR_SECONDARY_PAGETABLE), pgdat->kswapd_failures >= 16 ? "yes" : "no");
	}

	for_each_populated_zone(zone) {
		if (!zone_takes_part(zone, filter, nodemask, max_zone_idx))
			continue;
		auto z = [zone](enum zone_stat_item item) { return K((unsigned long)zone_page_state(zone, item)); };
		// Each zone has one page list set, so this count serves as both free_pcp and local_pcp.
		unsigned long pcp = zone_pcp_pages(zone);
		printk(KERN_CONT "%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
				 "active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
				 "unevictable:%lukB writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB "
				 "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
		       zone->name, z(NR_FREE_PAGES), K(zone->boost), K(min_wmark_pages(zone)), K(low_wmark_pages(zone)),
		       K(high_wmark_pages(zone)), K(zone->reserved_highatomic), z(NR_ZONE_ACTIVE_ANON),
		       z(NR_ZONE_INACTIVE_ANON), z(NR_ZONE_ACTIVE_FILE), z(NR_ZONE_INACTIVE_FILE), z(NR_ZONE_UNEVICTABLE),
		       z(NR_ZONE_WRITE_PENDING), K(zone->present), K(zone_managed_pages(zone)), z(NR_MLOCK), z(NR_BOUNCE),
		       K(pcp), (unsigned int)K(pcp), 0UL);
		printk("lowmem_reserve[]:");
		for (long p : zone->protection)
			printk(KERN_CONT " %ld", p);
		printk(KERN_CONT "\n");
	}

	for_each_populated_zone(zone) {
		if (!zone_takes_part(zone, filter, nodemask, max_zone_idx))
			continue;
		unsigned long nr[NR_PAGE_ORDERS], total = 0;
		unsigned char types[NR_PAGE_ORDERS];
		unsigned long flags;
		// The counts and types of all orders are copied with interrupts masked and printed after
		// they are restored, so the slow printing doesn't happen in the masked stretch.
		local_irq_save(flags);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct order_free_lists *area = &zone->free_lists[order];
			nr[order] = area->nr_free;
			total += nr[order] << order;
			types[order] = 0;
			for (int mt = 0; mt < MIGRATE_TYPES; mt++)
				if (!list_empty(&area->lists[mt]))
					types[order] |= 1 << mt;
		}
		local_irq_restore(flags);
		printk(KERN_CONT "%s: ", zone->name);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			// The block size is one page in kB shifted by the order: with 4 kB pages, order 3
			// shows as 32kB.
			printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
			if (nr[order]) {
				char letters[MIGRATE_TYPES + 1];
				int n = 0;
				for (int mt = 0; mt < MIGRATE_TYPES; mt++)
					if (types[order] & (1 << mt))
						letters[n++] = "UMEH"[mt];
				letters[n] = 0;
				printk(KERN_CONT "(%s) ", letters);
			}
		}
		printk(KERN_CONT "= %lukB\n", K(total));
	}

	printk("%ld total pagecache pages\n", global_node_page_state(NR_FILE_PAGES));
	swap_cache_print_info();

	unsigned long ram = 0, reserved = 0;
	for_each_populated_zone(zone) {
		ram += zone->present;
		// Pages that are present but not managed by the allocator count as reserved. These totals
		// cover all populated zones, whatever the filter.
		reserved += zone->present - zone_managed_pages(zone);
	}
	printk("%lu pages RAM\n", ram);
	printk("%lu pages HighMem/MovableOnly\n", 0UL);
	printk("%lu pages reserved\n", reserved);
}

/* ---- Start-up ---------------------------------------------------------------- */

void vmstat_init_boot(void)
{
	// WQ_MEM_RECLAIM gives the queue a rescuer thread, so its work can go forward even when no
	// memory is left to create a worker.
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	proc_create_seq("buddyinfo", 0444, nullptr, &buddyinfo_op);
	// Readable by its owner only, while the other three reports are open to everyone.
	proc_create_seq("pagetypeinfo", 0400, nullptr, &pagetypeinfo_op);
	proc_create_seq("zoneinfo", 0444, nullptr, &zoneinfo_op);
	proc_create_seq("vmstat", 0444, nullptr, &vmstat_op);
}

static int unusable_index_open(struct inode *inode, struct file *file) { return seq_open(file, &unusable_index_op); }
static int extfrag_index_open(struct inode *inode, struct file *file) { return seq_open(file, &extfrag_index_op); }

static const struct file_operations unusable_index_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unusable_index_open,
	.release = seq_release,
};

static const struct file_operations extfrag_index_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = extfrag_index_open,
	.release = seq_release,
};

static int extfrag_debug_init(void)
{
	struct dentry *extfrag_debug_root = debugfs_create_dir("extfrag", nullptr);

	debugfs_create_file("unusable_index", 0444, extfrag_debug_root, nullptr, &unusable_index_fops);
	debugfs_create_file("extfrag_index", 0444, extfrag_debug_root, nullptr, &extfrag_index_fops);
	return 0;
}
// Runs at the late initcall level, apart from vmstat_init_boot, when debugfs has already been set
// up.
late_initcall(extfrag_debug_init);
