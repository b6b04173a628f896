// The buddy page allocator: free blocks of 2^order pages (orders 0 to 11)
// on per-zone lists by order and migrate type, per-CPU lists in front of
// them for orders 0 to 3, the watermark test of every zone an allocation
// walks, migrate-type fallback with page-block stealing, the high-order
// atomic reserve, the checks of freed and handed-out pages, and the
// watermark and per-CPU list sizing with their tunables.
//
// Free lists, per-CPU lists and free counters change only with interrupts
// masked: on this uniprocessor system that is the zone lock.
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/list.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/sprintf.h>
#include <zelvo/panic.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/math.h>
#include <zelvo/sysctl.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/jump_label.h>
#include <zelvo/mmdebug.h>
#include <zelvo/bitops.h>
#include <zelvo/compaction.h>
#include <zelvo/swap.h>
#include <zelvo/oom.h>
#include <zelvo/timer.h>
#include <zelvo/sched/signal.h>

#include <zelvo/writeback.h>

#include "internal.h"

struct pglist_data contig_page_data;
int page_group_by_mobility_disabled;
unsigned long _totalram_pages;
unsigned long totalreserve_pages;
// Reclaim, I/O and file-system bits stay out while the system boots.
gfp_t gfp_allowed_bits = GFP_BOOT_MASK;

// Shared by every zone until it gets its own lists: batch 1 and high 0, so
// every free goes straight through to the buddy lists.
struct pcp_lists boot_pageset;
struct per_cpu_zonestat boot_zonestats;

// The memory auto-initialisation and page-checking switches (mm/mm_init.cpp sets them).
struct static_key init_on_alloc = STATIC_KEY_INIT_FALSE;
struct static_key init_on_free = STATIC_KEY_INIT_FALSE;
struct static_key page_checking = STATIC_KEY_INIT_FALSE;

// Tunables (/proc/sys/vm).
int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int watermark_boost_factor = 15000;
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};

// One drain of every CPU's lists at a time; sizing changes are serialised.
static DEFINE_MUTEX(pcp_drain_mutex);
DEFINE_MUTEX(pcp_batch_high_lock);

unsigned long nr_free_pages(void) { return (unsigned long)global_zone_page_state(NR_FREE_PAGES); }

// Every caller has interrupts masked.
static inline void account_freepages(struct zone *zone, long nr) { __mod_zone_page_state(zone, NR_FREE_PAGES, nr); }

/* ---- Page-block bits --------------------------------------------------------- */

static unsigned long *pageblock_word(const struct page *page, unsigned long pfn, unsigned int *shift)
{
	struct zone *zone = page_zone(page);
	unsigned long block = (pfn - (zone->start_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order;
	*shift = (unsigned int)(block & 7) * 4;
	return &zone->block_bits[block >> 3];
}

unsigned long pageblock_bits_get(const struct page *page, unsigned long pfn, unsigned long mask)
{
	unsigned int shift;
	unsigned long word = READ_ONCE(*pageblock_word(page, pfn, &shift));
	return (word >> shift) & mask;
}

void pageblock_bits_set(struct page *page, unsigned long value, unsigned long pfn, unsigned long mask)
{
	unsigned int shift;
	unsigned long *word = pageblock_word(page, pfn, &shift);
	unsigned long old = READ_ONCE(*word);
	// Another block in the same word may change meanwhile: retry until ours lands.
	for (;;) {
		unsigned long newv = (old & ~(mask << shift)) | ((value & mask) << shift);
		unsigned long seen = cmpxchg(word, old, newv);
		if (seen == old)
			return;
		old = seen;
	}
}

void pageblock_set_migratetype(struct page *page, int migratetype)
{
	if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES)
		migratetype = MIGRATE_UNMOVABLE;
	pageblock_bits_set(page, (unsigned long)migratetype, page_to_pfn(page), PB_MIGRATETYPE_MASK);
}

unsigned long pageblock_bitmap_size(unsigned long start_pfn, unsigned long spanned)
{
	unsigned long blocks = ((start_pfn & (pageblock_nr_pages - 1)) + spanned + pageblock_nr_pages - 1) >>
			       pageblock_order;
	unsigned long bits = ALIGN(blocks * 4, 32UL);
	return bits / 8;
}

/* ---- Buddy blocks ------------------------------------------------------------ */

static inline unsigned int buddy_order(const struct page *page) { return (unsigned int)page->private_; }

static inline void set_buddy_order(struct page *page, unsigned int order)
{
	page->private_ = order;
	page->mapcount.counter = (int)((unsigned int)page->mapcount.counter & ~PG_buddy);
}

static inline void clear_buddy(struct page *page)
{
	page->mapcount.counter = (int)((unsigned int)page->mapcount.counter | PG_buddy);
	page->private_ = 0;
}

static void free_list_add(struct page *page, struct zone *zone, unsigned int order, int mt, bool tail)
{
	struct order_free_lists *area = &zone->free_lists[order];
	set_buddy_order(page, order);
	if (tail)
		list_add_tail(&page->lru, &area->lists[mt]);
	else
		list_add(&page->lru, &area->lists[mt]);
	area->nr_free++;
}

static void free_list_move_tail(struct page *page, struct zone *zone, unsigned int order, int mt)
{
	list_move_tail(&page->lru, &zone->free_lists[order].lists[mt]);
}

static void free_list_del(struct page *page, struct zone *zone, unsigned int order)
{
	list_del(&page->lru);
	clear_buddy(page);
	zone->free_lists[order].nr_free--;
}

bool is_free_buddy_page(const struct page *page)
{
	unsigned long pfn = page_to_pfn(page);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(head) && buddy_order(head) >= order)
			return true;
	}
	return false;
}

// A block's buddy, when it is a free block of the same order in the same
// zone. Frames at or above max_mapnr are never looked at: the descriptor
// array runs on past the last frame to a page-block boundary.
static struct page *find_free_buddy(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
				    unsigned long *buddy_pfn)
{
	*buddy_pfn = pfn ^ (1UL << order);
	if (!pfn_valid(*buddy_pfn) || !zone_spans_pfn(zone, *buddy_pfn))
		return nullptr;
	struct page *buddy = page + ((long)*buddy_pfn - (long)pfn);
	if (!PageBuddy(buddy) || buddy_order(buddy) != order || page_zonenum(buddy) != page_zonenum(page))
		return nullptr;
	return buddy;
}

// Merges a block with its free buddies as far as it goes and queues the
// result; interrupts are masked.
static void buddy_merge(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int mt,
			unsigned int free_flags)
{
	unsigned long buddy_pfn;
	struct capture_control *capc = compaction_capture_candidate(zone);

	account_freepages(zone, 1L << order);
	while (order < MAX_ORDER) {
		// Direct compaction running on this zone takes the block it waits for.
		if (capc && compaction_capture(capc, page, order, mt)) {
			account_freepages(zone, -(1L << order));
			return;
		}
		struct page *buddy = find_free_buddy(page, pfn, zone, order, &buddy_pfn);
		if (!buddy)
			break;
		free_list_del(buddy, zone, order);
		unsigned long combined = buddy_pfn & pfn;
		page += (long)combined - (long)pfn;
		pfn = combined;
		order++;
	}

	// A block whose larger buddy is free too will likely merge soon: keep
	// it at the tail so that it is not handed out first.
	bool tail = free_flags & FREE_TO_TAIL;
	if (!tail && order < MAX_ORDER - 1) {
		unsigned long higher_pfn;
		unsigned long combined = pfn & ~(1UL << order);
		struct page *higher = page + ((long)combined - (long)pfn);
		tail = find_free_buddy(higher, combined, zone, order + 1, &higher_pfn) != nullptr;
	}
	free_list_add(page, zone, order, mt, tail);
}

/* ---- Checks of freed and handed-out pages ------------------------------------ */

bool bad_report_burst_allow(struct bad_report_burst *burst, const char *what)
{
	if (burst->shown == 60) {
		if (time_before(jiffies, burst->resume)) {
			burst->suppressed++;
			return false;
		}
		if (burst->suppressed) {
			pr_alert("BUG: %s: %lu messages suppressed\n", what, burst->suppressed);
			burst->suppressed = 0;
		}
		burst->shown = 0;
	}
	if (burst->shown++ == 0)
		burst->resume = jiffies + 60 * HZ;
	return true;
}

// The "Bad page state" report: 60 reports a minute.
static struct bad_report_burst bad_page_burst;

void bad_page(struct page *page, const char *reason)
{
	if (!bad_report_burst_allow(&bad_page_burst, "Bad page state"))
		goto out;
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->command_name, page_to_pfn(page));
	dump_page(page, reason);
	dump_stack();
out:
	// Leave a clean map count behind (no buddy type): the block is leaked.
	page->mapcount.counter = -1;
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// The last reason that applies, or null for a clean page.
static const char *page_bad_reason(const struct page *page, unsigned long flags_mask)
{
	const char *reason = nullptr;
	if (page->mapcount.counter != -1)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (page_ref_count(page))
		reason = "nonzero _refcount";
	if (page->flags & flags_mask)
		reason = flags_mask == PAGE_FLAGS_CHECK_AT_FREE ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"
							       : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
	if (page->charge)
		reason = "page still charged to cgroup";
	return reason;
}

// Reports a page that fails the check of the mask (at free or at preparation).
static bool page_is_bad(struct page *page, unsigned long flags_mask)
{
	const char *reason = page_bad_reason(page, flags_mask);
	if (!reason)
		return false;
	bad_page(page, reason);
	return true;
}

static bool free_page_is_bad(struct page *page) { return page_is_bad(page, PAGE_FLAGS_CHECK_AT_FREE); }

// Undoes a tail page's compound set-up; with page checking, reports the
// first inconsistency. Returns 1 for a bad page.
static int free_tail_page_prepare(struct page *head, struct page *page)
{
	int ret = 1;
	long i = page - head;

	if (!static_key_enabled(&page_checking)) {
		ret = 0;
		goto out;
	}
	if (i == 1) {
		if ((int)(unsigned long)page->mapping != -1) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if ((int)page->index) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if ((int)page->private_) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
	} else if (i == 2) {
		const struct list_head *link = (const struct list_head *)&page->lru_second_word;
		if (link->next != link) {
			bad_page(page, "on deferred list");
			goto out;
		}
	} else if (page->mapping != TAIL_MAPPING) {
		bad_page(page, "corrupted mapping in tail page");
		goto out;
	}
	if (!PageTail(page)) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (compound_head(page) != head) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = nullptr;
	page->compound_head = 0;
	return ret;
}

static void kernel_init_pages(struct page *page, unsigned int order)
{
	// Whole pages, as the processor's cache-line zeroing would clear them.
	memset(page_address(page), 0, PAGE_SIZE << order);
}

// What every freed block goes through; false when it must be leaked.
static bool free_pages_prepare(struct page *page, unsigned int order)
{
	bool compound = PageHead(page);
	int bad = 0;

	if (page_flag_test(page, PG_mlocked)) {
		long nr = compound ? 1L << order : 1;
		page_flag_clear(page, PG_mlocked);
		mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
		count_vm_events(UNEVICTABLE_PGCLEARED, (unsigned long)nr);
	}
	if (order) {
		if (compound)
			page[1].flags &= ~0x6ffUL;
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (static_key_enabled(&page_checking) && free_page_is_bad(page + i)) {
				bad++;
				continue;
			}
			page[i].flags &= PAGE_FLAGS_KEPT_AT_FREE;
		}
	}
	if ((unsigned long)page->mapping & 3)
		page->mapping = nullptr;
	if (memcg_kmem_online() && (page->charge & MEMCG_DATA_KMEM))
		memcg_kmem_uncharge_page(page, order);
	if (static_key_enabled(&page_checking) && free_page_is_bad(page))
		bad++;
	if (bad)
		return false;
	page->flags &= PAGE_FLAGS_KEPT_AT_FREE;
	if (static_key_enabled(&init_on_free))
		kernel_init_pages(page, order);
	return true;
}

static bool new_block_is_bad(struct page *page, unsigned int order)
{
	if (!static_key_enabled(&page_checking))
		return false;
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (page_is_bad(page + i, PAGE_FLAGS_CHECK_AT_PREP))
			return true;
	return false;
}

/* ---- Freeing ----------------------------------------------------------------- */

void pages_free_to_buddy(struct page *page, unsigned int order, unsigned int free_flags)
{
	if (!free_pages_prepare(page, order))
		return;
	unsigned long pfn = page_to_pfn(page);
	int mt = pageblock_migratetype(page, pfn);
	unsigned long flags;
	local_irq_save(flags);
	buddy_merge(page, pfn, page_zone(page), order, mt, free_flags);
	__count_vm_events(PGFREE, 1UL << order);
	local_irq_restore(flags);
}

// The per-CPU list index of an order and migrate type.
static inline unsigned int pcp_index(unsigned int order, int mt) { return order * MIGRATE_PCPTYPES + (unsigned)mt; }

// Gives up to count pages of the per-CPU lists back to the buddy lists,
// oldest first, visiting the lists round-robin from pindex.
static void pcp_drain(struct zone *zone, int count, struct pcp_lists *pcp, unsigned int pindex)
{
	count = min(count, pcp->count);
	while (count > 0) {
		struct list_head *list;
		for (;;) {
			list = &pcp->lists[pindex];
			if (!list_empty(list))
				break;
			pindex = (pindex + 1) % NR_PCP_LISTS;
		}
		unsigned int order = pindex / MIGRATE_PCPTYPES;
		do {
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			count -= 1 << order;
			pcp->count -= 1 << order;
			buddy_merge(page, page_to_pfn(page), zone, order, (int)page->index, 0);
		} while (count > 0 && !list_empty(list));
		pindex = (pindex + 1) % NR_PCP_LISTS;
	}
}

// Pages to give back once a free reached the limit.
static int pcp_free_count(struct pcp_lists *pcp, bool free_high)
{
	int batch = pcp->batch;
	int high = pcp->high;

	if (free_high)
		return pcp->count;
	if (high < batch)
		return 1;
	int n = batch << pcp->free_scale;
	// Consecutive drains without allocations grow, up to 32 batches.
	if (n < high - batch && pcp->free_scale < 5)
		pcp->free_scale++;
	return min(max(n, batch), high - batch);
}

static int pcp_high_limit(struct zone *zone, struct pcp_lists *pcp, bool free_high)
{
	if (free_high || !pcp->high)
		return 0;
	if (zone->flags & ZONE_RECLAIM_ACTIVE)
		return min(4 * pcp->batch, pcp->high);
	return pcp->high;
}

// Queues a prepared block on the per-CPU lists; interrupts are masked.
static void pcp_commit(struct zone *zone, struct pcp_lists *pcp, struct page *page, int mt, unsigned int order)
{
	unsigned int pindex = pcp_index(order, mt);
	__count_vm_events(PGFREE, 1UL << order);
	list_add(&page->lru, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	bool free_high = pcp->free_scale && order >= 1 && order <= PAGE_ALLOC_COSTLY_ORDER;
	if (pcp->count >= pcp_high_limit(zone, pcp, free_high))
		pcp_drain(zone, pcp_free_count(pcp, free_high), pcp, pindex);
}

// The list a freed block joins: its page block's type, or Movable for the
// high-order atomic reserve (its pages go back there when drained).
static inline int pcp_list_type(int mt) { return mt >= MIGRATE_PCPTYPES ? MIGRATE_MOVABLE : mt; }

void pages_free_to_pcp(struct page *page, unsigned int order)
{
	if (!free_pages_prepare(page, order))
		return;
	unsigned long pfn = page_to_pfn(page);
	int mt = pageblock_migratetype(page, pfn);
	page->index = (unsigned long)mt;

	struct zone *zone = page_zone(page);
	unsigned long flags;
	local_irq_save(flags);
	struct pcp_lists *pcp = zone->pageset;
	if (!pcp) {
		buddy_merge(page, pfn, zone, order, mt, 0);
		__count_vm_events(PGFREE, 1UL << order);
	} else {
		pcp_commit(zone, pcp, page, pcp_list_type(mt), order);
	}
	local_irq_restore(flags);
}

static void free_the_block(struct page *page, unsigned int order)
{
	if (order <= PAGE_ALLOC_COSTLY_ORDER)
		pages_free_to_pcp(page, order);
	else
		pages_free_to_buddy(page, order, 0);
}

void __free_pages(struct page *page, unsigned int order)
{
	bool head = PageHead(page);
	if (page_ref_dec_and_test(page)) {
		free_the_block(page, order);
		return;
	}
	// Another user still holds the first page of a plain block: the upper
	// parts go back now.
	if (!head)
		while (order-- > 0)
			free_the_block(page + (1UL << order), order);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

void put_page(struct page *page)
{
	struct page *head = compound_head(page);
	if (page_ref_dec_and_test(head))
		__folio_put(page_folio(head));
}

void folio_free_large(struct folio *folio) { free_the_block(&folio->page, folio_order(folio)); }

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long still_used = 0;
	for (unsigned long i = 0; i < nr_pages; i++) {
		struct page *page = pfn_to_page(pfn + i);
		if (page_ref_count(page) != 1)
			still_used++;
		__free_page(page);
	}
	WARN(still_used != 0, "%lu pages are still in use!\n", still_used);
}

void free_unreferenced_page_list(struct list_head *list)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru) {
		if (!free_pages_prepare(page, 0)) {
			list_del(&page->lru);
			continue;
		}
		page->index = (unsigned long)pageblock_migratetype(page, page_to_pfn(page));
	}

	struct zone *locked_zone = nullptr;
	unsigned long flags = 0;
	unsigned int batch = 0;
	list_for_each_entry_safe(page, next, list, lru) {
		struct zone *zone = page_zone(page);
		list_del(&page->lru);
		// Bound the masked section: a fresh one per zone and per 32 pages.
		if (zone != locked_zone || batch == 32) {
			if (locked_zone)
				local_irq_restore(flags);
			local_irq_save(flags);
			locked_zone = zone;
			batch = 0;
		}
		batch++;
		int mt = (int)page->index;
		if (zone->pageset)
			pcp_commit(zone, zone->pageset, page, pcp_list_type(mt), 0);
		else {
			buddy_merge(page, page_to_pfn(page), zone, 0, mt, 0);
			__count_vm_events(PGFREE, 1);
		}
	}
	if (locked_zone)
		local_irq_restore(flags);
}

void pages_free_boot(struct page *page, unsigned int order)
{
	unsigned long n = 1UL << order;
	for (unsigned long i = 0; i < n; i++) {
		page_flag_clear(page + i, PG_reserved);
		set_page_count(page + i, 0);
	}
	atomic_long_add((long)n, &page_zone(page)->managed);
	pages_free_to_buddy(page, order, FREE_TO_TAIL);
}

// Empties a zone's per-CPU lists; interrupts are masked.
static void pcp_empty_zone(struct zone *zone)
{
	struct pcp_lists *pcp = zone->pageset;
	if (!pcp)
		return;
	while (pcp->count > 0)
		pcp_drain(zone, min(pcp->count, pcp->batch * 32), pcp, 0);
}

void pcp_drain_zone_or_all(struct zone *zone)
{
	unsigned long flags;
	local_irq_save(flags);
	if (zone) {
		pcp_empty_zone(zone);
	} else {
		struct zone *z;
		for_each_populated_zone(z)
			pcp_empty_zone(z);
	}
	local_irq_restore(flags);
}

void pcp_drain_everywhere(struct zone *zone)
{
	if (!mutex_trylock(&pcp_drain_mutex)) {
		// Someone is draining everything already.
		if (!zone)
			return;
		mutex_lock(&pcp_drain_mutex);
	}
	bool has_pages = false;
	if (zone) {
		has_pages = zone->pageset && zone->pageset->count;
	} else {
		struct zone *z;
		for_each_populated_zone(z)
			if (z->pageset && z->pageset->count)
				has_pages = true;
	}
	if (has_pages)
		pcp_drain_zone_or_all(zone);
	mutex_unlock(&pcp_drain_mutex);
}

unsigned long isolate_free_block(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);

	long free = zone_page_state(zone, NR_FREE_PAGES) - (long)zone->reserved_highatomic;
	if (free <= (long)(zone->watermark[WMARK_MIN] + (1UL << order)) + zone->protection[0])
		return 0;
	account_freepages(zone, -(1L << order));
	free_list_del(page, zone, order);

	// A large block taken for migration leaves its page blocks Movable.
	if (order >= pageblock_order - 1) {
		struct page *end = page + (1UL << order);
		for (; page < end; page += pageblock_nr_pages) {
			int t = pageblock_migratetype(page, page_to_pfn(page));
			if (t < MIGRATE_HIGHATOMIC)
				pageblock_set_migratetype(page, MIGRATE_MOVABLE);
		}
	}
	return 1UL << order;
}

static void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags);

void prep_isolated_block(struct page *page, unsigned int order)
{
	prep_new_page(page, order, __GFP_MOVABLE, 0);
	if (order)
		split_page(page, order);
}

/* ---- Per-CPU list sizing ----------------------------------------------------- */

int zone_batchsize(unsigned long managed)
{
	int batch = (int)(min(managed >> 10, 256UL) / 4);
	if (batch < 1)
		batch = 1;
	// One less than a power of two, so that batches do not alias cache colours.
	batch = (1 << (fls((unsigned int)(batch + batch / 2)) - 1)) - 1;
	return batch < 1 ? 1 : batch;
}

void zone_set_pcp_high_batch(struct zone *zone, int cpu_online)
{
	int batch = zone_batchsize(zone_managed_pages(zone));
	unsigned long total;
	if (percpu_pagelist_high_fraction)
		total = zone_managed_pages(zone) / (unsigned long)percpu_pagelist_high_fraction;
	else
		total = low_wmark_pages(zone);
	int split = 1 + cpu_online;
	int high = split ? (int)(total / (unsigned long)split) : (int)total;
	high = max(high, 4 * batch);

	if (zone->pcp_high == high && zone->pcp_batch == batch)
		return;
	zone->pcp_high = high;
	zone->pcp_batch = batch;
	// The shared boot record stays as it is.
	if (zone->pageset && zone->pageset != &boot_pageset) {
		WRITE_ONCE(zone->pageset->high, high);
		WRITE_ONCE(zone->pageset->batch, batch);
	}
}

void pcp_lists_init(struct pcp_lists *pcp)
{
	pcp->count = 0;
	pcp->high = 0;
	pcp->batch = 1;
	pcp->free_scale = 0;
	for (auto &l : pcp->lists)
		INIT_LIST_HEAD(&l);
}

static void resize_populated_zones(int cpu_online)
{
	struct zone *zone;
	mutex_guard guard(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pcp_high_batch(zone, cpu_online);
}

void pageset_init_boot(void)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		struct pcp_lists *pcp = alloc_percpu(struct pcp_lists);
		if (WARN_ON(!pcp))
			continue;
		pcp_lists_init(pcp);
		unsigned long flags;
		local_irq_save(flags);
		zone->pageset = pcp;
		local_irq_restore(flags);
	}
	resize_populated_zones(0);
}

static int page_alloc_cpu_online(unsigned int cpu)
{
	(void)cpu;
	resize_populated_zones(1);
	return 0;
}

static int page_alloc_cpu_dead(unsigned int cpu)
{
	pcp_drain_zone_or_all(nullptr);
	vm_events_fold_departed(cpu);
	resize_populated_zones(0);
	return 0;
}

void page_alloc_cpuhp_register(void)
{
	int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online,
					    page_alloc_cpu_dead);
	WARN_ON(ret < 0);
}

/* ---- Migrate-type fallback and the high-order atomic reserve ----------------- */

// For each requested type, the two types tried in this order. The
// high-order atomic reserve is never a fallback source.
static const int fallback_types[MIGRATE_PCPTYPES][2] = {
	/* Unmovable */ {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
	/* Movable */ {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
	/* Reclaimable */ {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

int fallback_find_type(struct order_free_lists *area, unsigned int order, int start_type, bool only_stealable,
		       bool *can_steal)
{
	*can_steal = false;
	if (!area->nr_free)
		return -1;
	for (int i = 0; i < 2; i++) {
		int t = fallback_types[start_type][i];
		if (list_empty(&area->lists[t]))
			continue;
		*can_steal = order >= pageblock_order / 2 || start_type == MIGRATE_UNMOVABLE ||
			     start_type == MIGRATE_RECLAIMABLE || page_group_by_mobility_disabled;
		if (!only_stealable || *can_steal)
			return t;
	}
	return -1;
}

unsigned long pageblock_move_free_pages(struct zone *zone, struct page *page, int mt, int *movable)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long start = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end = pfn | (pageblock_nr_pages - 1);
	unsigned long moved = 0;

	if (movable)
		*movable = 0;
	if (!zone_spans_pfn(zone, start))
		start = pfn;
	if (!zone_spans_pfn(zone, end))
		return 0;
	for (unsigned long p = start; p <= end;) {
		struct page *cur = pfn_to_page(p);
		if (PageBuddy(cur)) {
			unsigned int order = buddy_order(cur);
			free_list_move_tail(cur, zone, order, mt);
			p += 1UL << order;
			moved += 1UL << order;
			continue;
		}
		if (movable && (page_flag_test(compound_head(cur), PG_lru) || ((unsigned long)cur->mapping & 3) == 2))
			(*movable)++;
		p++;
	}
	return moved;
}

// Raises the zone's watermarks for a while after a fallback, so that
// reclaim frees memory before more page blocks get mixed.
static bool boost_watermark(struct zone *zone)
{
	if (!watermark_boost_factor)
		return false;
	// Too small a zone would be starved by the boost.
	if (zone_managed_pages(zone) < pageblock_nr_pages * 4)
		return false;
	unsigned long high = zone->watermark[WMARK_HIGH];
	unsigned long factor = (unsigned long)watermark_boost_factor;
	unsigned long max_boost = factor * (high / 10000) + factor * (high % 10000) / 10000;
	if (!max_boost)
		return false;
	max_boost = max(max_boost, pageblock_nr_pages);
	zone->boost = min(zone->boost + pageblock_nr_pages, max_boost);
	return true;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page, unsigned int alloc_flags,
				    int start_type, bool whole_block)
{
	unsigned int order = buddy_order(page);
	unsigned long pfn = page_to_pfn(page);
	int old_type = pageblock_migratetype(page, pfn);

	if (old_type == MIGRATE_HIGHATOMIC)
		goto single_block;
	if (order >= pageblock_order) {
		pageblock_set_migratetype(page, start_type);
		goto single_block;
	}
	if (boost_watermark(zone) && (alloc_flags & AFLAG_KSWAPD))
		zone->flags |= ZONE_BOOSTED_WATERMARK;
	if (!whole_block)
		goto single_block;
	{
		int movable;
		unsigned long free = pageblock_move_free_pages(zone, page, start_type, &movable);
		if (!free)
			goto single_block;
		unsigned long alike = 0;
		if (start_type == MIGRATE_MOVABLE)
			alike = (unsigned long)movable;
		else if (old_type == MIGRATE_MOVABLE)
			alike = pageblock_nr_pages - (free + (unsigned long)movable);
		// Claim the block when most of it is free or already alike.
		if (free + alike >= pageblock_nr_pages / 2 || page_group_by_mobility_disabled)
			pageblock_set_migratetype(page, start_type);
		return;
	}
single_block:
	free_list_move_tail(page, zone, order, start_type);
}

// When no list of the requested type has a block, takes one from another
// type's lists (largest first); true when something was moved over.
static bool fallback_step(struct zone *zone, unsigned int order, int start_type, unsigned int alloc_flags)
{
	bool can_steal;
	int o, t = -1;

	for (o = MAX_ORDER; o >= (int)order; o--) {
		t = fallback_find_type(&zone->free_lists[o], (unsigned)o, start_type, false, &can_steal);
		if (t == -1)
			continue;
		// A movable request that may not claim the block breaks up the
		// smallest block that will do instead of a large one.
		if (!can_steal && start_type == MIGRATE_MOVABLE && o > (int)order)
			goto find_smallest;
		goto do_steal;
	}
	return false;

find_smallest:
	for (o = (int)order; o <= MAX_ORDER; o++) {
		t = fallback_find_type(&zone->free_lists[o], (unsigned)o, start_type, false, &can_steal);
		if (t != -1)
			break;
	}
	if (t == -1)
		return false;
do_steal:
	struct page *page = list_first_entry(&zone->free_lists[o].lists[t], struct page, lru);
	steal_suitable_fallback(zone, page, alloc_flags, start_type, can_steal);
	return true;
}

void highatomic_reserve_block(struct page *page, struct zone *zone)
{
	unsigned long limit = zone_managed_pages(zone) / 100 + pageblock_nr_pages;
	if (zone->reserved_highatomic >= limit)
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (zone->reserved_highatomic < limit) {
		int mt = pageblock_migratetype(page, page_to_pfn(page));
		if (mt < MIGRATE_HIGHATOMIC) {
			zone->reserved_highatomic += pageblock_nr_pages;
			pageblock_set_migratetype(page, MIGRATE_HIGHATOMIC);
			pageblock_move_free_pages(zone, page, MIGRATE_HIGHATOMIC, nullptr);
		}
	}
	local_irq_restore(flags);
}

bool highatomic_release_block(const struct alloc_request *ac, bool force)
{
	struct zone_ref *ref = ac->zonelist->refs;
	struct zone *zone;

	for_each_zone_zonelist_from(zone, ref, ac->highest_zone, ac->nodemask) {
		if (!force && zone->reserved_highatomic <= pageblock_nr_pages)
			continue;
		unsigned long flags;
		local_irq_save(flags);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct page *page = list_first_entry_or_null(
				&zone->free_lists[order].lists[MIGRATE_HIGHATOMIC], struct page, lru);
			if (!page)
				continue;
			if (pageblock_migratetype(page, page_to_pfn(page)) == MIGRATE_HIGHATOMIC)
				zone->reserved_highatomic -= min(pageblock_nr_pages, zone->reserved_highatomic);
			pageblock_set_migratetype(page, ac->migratetype);
			if (pageblock_move_free_pages(zone, page, ac->migratetype, nullptr)) {
				local_irq_restore(flags);
				return true;
			}
		}
		local_irq_restore(flags);
	}
	return false;
}

/* ---- Taking blocks ----------------------------------------------------------- */

// The smallest free block of the type that holds 2^order pages, split down
// to that order (the halves go to the list heads).
static struct page *take_smallest(struct zone *zone, unsigned int order, int mt)
{
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct list_head *list = &zone->free_lists[o].lists[mt];
		if (list_empty(list))
			continue;
		struct page *page = list_first_entry(list, struct page, lru);
		free_list_del(page, zone, o);
		while (o > order) {
			o--;
			free_list_add(page + (1UL << o), zone, o, mt, false);
		}
		page->index = (unsigned long)mt;
		return page;
	}
	return nullptr;
}

static struct page *take_normal(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags)
{
	struct page *page = take_smallest(zone, order, mt);
	if (!page && fallback_step(zone, order, mt, alloc_flags))
		page = take_smallest(zone, order, mt);
	return page;
}

// Straight from the buddy lists, with the high-order atomic reserve for
// callers that may use it.
static struct page *take_from_buddy(struct zone *zone, unsigned int order, unsigned int alloc_flags, int mt)
{
	struct page *page = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	if (alloc_flags & AFLAG_HIGHATOMIC)
		page = take_smallest(zone, order, MIGRATE_HIGHATOMIC);
	if (!page) {
		page = take_normal(zone, order, mt, alloc_flags);
		if (!page && (alloc_flags & (AFLAG_OOM | AFLAG_NON_BLOCK)))
			page = take_smallest(zone, order, MIGRATE_HIGHATOMIC);
	}
	if (page)
		account_freepages(zone, -(1L << order));
	local_irq_restore(flags);
	return page;
}

// Refills an empty per-CPU list with up to count blocks; interrupts are masked.
static int pcp_refill(struct zone *zone, unsigned int order, int count, int mt, unsigned int alloc_flags,
		      struct list_head *list)
{
	int i;
	for (i = 0; i < count; i++) {
		struct page *page = take_normal(zone, order, mt, alloc_flags);
		if (!page)
			break;
		// In ascending order: the list hands out pages as they lie in memory.
		list_add_tail(&page->lru, list);
	}
	account_freepages(zone, -((long)i << order));
	return i;
}

// One block off a per-CPU list, refilling it first when empty; interrupts are masked.
static struct page *pcp_take_locked(struct zone *zone, struct pcp_lists *pcp, unsigned int order, int mt,
				    unsigned int alloc_flags)
{
	// An allocation ends a run of drains.
	pcp->free_scale >>= 1;
	struct list_head *list = &pcp->lists[pcp_index(order, mt)];
	if (list_empty(list)) {
		int batch = READ_ONCE(pcp->batch);
		int n = batch > 1 ? max(batch >> order, 2) : batch;
		pcp->count += pcp_refill(zone, order, n, mt, alloc_flags, list) << order;
	}
	if (list_empty(list))
		return nullptr;
	struct page *page = list_first_entry(list, struct page, lru);
	list_del(&page->lru);
	pcp->count -= 1 << order;
	return page;
}

static struct page *take_from_pcp(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags)
{
	unsigned long flags;
	local_irq_save(flags);
	struct page *page = pcp_take_locked(zone, zone->pageset, order, mt, alloc_flags);
	local_irq_restore(flags);
	return page;
}

static struct page *zone_take_block(struct zone *zone, unsigned int order, gfp_t gfp, unsigned int alloc_flags,
				    int mt)
{
	struct page *page;

	WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
	do {
		page = nullptr;
		if (order <= PAGE_ALLOC_COSTLY_ORDER && zone->pageset)
			page = take_from_pcp(zone, order, mt, alloc_flags);
		if (!page)
			page = take_from_buddy(zone, order, alloc_flags, mt);
		if (!page)
			return nullptr;
	} while (new_block_is_bad(page, order));

	count_vm_events((enum vm_event_item)(PGALLOC_NORMAL + zone_idx(zone)), 1UL << order);
	if ((alloc_flags & AFLAG_KSWAPD) && (zone->flags & ZONE_BOOSTED_WATERMARK)) {
		zone->flags &= ~ZONE_BOOSTED_WATERMARK;
		kswapd_wake(zone, 0, 0, zone_idx(zone));
	}
	return page;
}

/* ---- Watermark tests --------------------------------------------------------- */

bool zone_watermark_met_free(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone,
			     unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;

	free_pages -= (1L << order) - 1;
	if (!(alloc_flags & AFLAG_RESERVES)) {
		free_pages -= (long)zone->reserved_highatomic;
	} else {
		if (alloc_flags & AFLAG_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & AFLAG_NON_BLOCK)
				min -= min / 4;
		}
		if (alloc_flags & AFLAG_OOM)
			min -= min / 2;
	}
	if (free_pages <= min + zone->protection[highest_zone])
		return false;
	if (!order)
		return true;
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct order_free_lists *area = &zone->free_lists[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->lists[mt]))
				return true;
		if ((alloc_flags & (AFLAG_HIGHATOMIC | AFLAG_OOM)) && !list_empty(&area->lists[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_watermark_met(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone,
			unsigned int alloc_flags)
{
	return zone_watermark_met_free(zone, order, mark, highest_zone, alloc_flags,
				       zone_page_state(zone, NR_FREE_PAGES));
}

bool zone_watermark_met_exact(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone)
{
	// One processor: the counter is always exact.
	return zone_watermark_met(zone, order, mark, highest_zone, 0);
}

static bool zone_watermark_fast(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone,
				unsigned int alloc_flags)
{
	long free_pages = zone_page_state(zone, NR_FREE_PAGES);

	if (!order) {
		long usable = free_pages;
		if (!(alloc_flags & AFLAG_RESERVES))
			usable -= min(usable, (long)zone->reserved_highatomic);
		if (usable > (long)mark + zone->protection[highest_zone])
			return true;
	}
	if (zone_watermark_met_free(zone, order, mark, highest_zone, alloc_flags, free_pages))
		return true;
	// A boosted zone must not fail a request that may dip into the reserve.
	if (!order && (alloc_flags & AFLAG_MIN_RESERVE) && zone->boost &&
	    (alloc_flags & AFLAG_WMARK_MASK) == AFLAG_WMARK_MIN)
		return zone_watermark_met_free(zone, order, zone->watermark[WMARK_MIN], highest_zone, alloc_flags,
					       free_pages);
	return false;
}

/* ---- Allocation -------------------------------------------------------------- */

static void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags)
{
	unsigned long n = 1UL << order;
	page->private_ = 0;
	set_page_count(page, 1);

	// Freed pages are already clear with init_on_free. Without memory tags
	// there is nothing for __GFP_ZEROTAGS to stand in for: clear when asked.
	if (!static_key_enabled(&init_on_free) && (static_key_enabled(&init_on_alloc) || (gfp & __GFP_ZERO)))
		kernel_init_pages(page, order);

	if (order && (gfp & __GFP_COMP)) {
		page_flag_set(page, PG_head);
		for (unsigned long i = 1; i < n; i++) {
			struct page *p = page + i;
			p->mapping = TAIL_MAPPING;
			p->compound_head = (unsigned long)page + 1;
			p->private_ = 0;
		}
		struct page *second = page + 1;
		second->flags = (second->flags & ~0xffUL) | order;
		second->mapping = (struct address_space *)-1L; // entire_mapcount
		second->index = 0;                               // nr_pages_mapped
		second->private_ = 0;                            // pincount
		if (order >= 2) {
			// The deferred-split link overlays the third page's second
			// lru word and its mapping word: an empty list.
			struct list_head *link = (struct list_head *)&page[2].lru_second_word;
			link->next = link;
			link->prev = link;
		}
	}
	// Pages taken without watermarks carry the emergency-reserve mark.
	page->lru.next = (alloc_flags & AFLAG_NO_WATERMARKS) ? (struct list_head *)2 : nullptr;
}

struct page *buddy_take_from_zones(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
				   struct alloc_request *ac)
{
	struct zone_ref *ref = ac->preferred_ref;
	struct zone *zone;
	// Asked once per node: the answer holds for all of its zones.
	struct pglist_data *last_pgdat = nullptr;
	bool last_pgdat_dirty_ok = false;

	for_each_zone_zonelist_from(zone, ref, ac->highest_zone, ac->nodemask) {
		// Keep a writer's pages off a node that holds its share of dirty
		// data already; the slow path, which does not spread, still may use it.
		if (ac->spread_dirty) {
			if (zone->node != last_pgdat) {
				last_pgdat = zone->node;
				last_pgdat_dirty_ok = node_dirty_within_limit(zone->node);
			}
			if (!last_pgdat_dirty_ok)
				continue;
		}
		unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & AFLAG_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, ac->highest_zone, alloc_flags) &&
		    !(alloc_flags & AFLAG_NO_WATERMARKS))
			continue;
		struct page *page = zone_take_block(zone, order, gfp, alloc_flags, ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp, alloc_flags);
			if (alloc_flags & AFLAG_HIGHATOMIC)
				highatomic_reserve_block(page, zone);
			return page;
		}
	}
	return nullptr;
}

// The reserves an emergency caller may use.
static unsigned int gfp_reserve_flags(gfp_t gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return AFLAG_NO_WATERMARKS;
	if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
		return AFLAG_NO_WATERMARKS;
	if (!in_task())
		return 0;
	if (current->flags & PF_MEMALLOC)
		return AFLAG_NO_WATERMARKS;
	if (tsk_is_oom_victim(current))
		return AFLAG_OOM;
	return 0;
}

bool gfp_may_use_reserves(gfp_t gfp) { return gfp_reserve_flags(gfp) != 0; }

static unsigned int gfp_to_alloc_flags(gfp_t gfp, unsigned int order)
{
	unsigned int alloc_flags = AFLAG_WMARK_MIN | AFLAG_CPUSET;
	alloc_flags |= gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM);
	if (!(gfp & __GFP_DIRECT_RECLAIM)) {
		if (!(gfp & __GFP_NOMEMALLOC)) {
			alloc_flags |= AFLAG_NON_BLOCK;
			if (order > 0)
				alloc_flags |= AFLAG_HIGHATOMIC;
		}
		if (alloc_flags & AFLAG_MIN_RESERVE)
			alloc_flags &= ~AFLAG_CPUSET;
	} else if (current->effective_prio < MAX_RT_PRIO && in_task()) {
		// Real-time tasks may sleep, but should not wait long for memory.
		alloc_flags |= AFLAG_MIN_RESERVE;
	}
	return alloc_flags;
}

static void wake_all_kswapds(unsigned int order, gfp_t gfp, struct alloc_request *ac)
{
	struct zone_ref *ref = ac->preferred_ref;
	struct zone *zone;
	struct pglist_data *last = nullptr;

	for_each_zone_zonelist_from(zone, ref, ac->highest_zone, ac->nodemask) {
		if (!managed_zone(zone) || zone->node == last)
			continue;
		last = zone->node;
		kswapd_wake(zone, gfp, order, ac->highest_zone);
	}
}

// Reclaim and compaction allocate with the reserves instead of recursing.
static unsigned int memalloc_noreclaim_save(void)
{
	unsigned int old = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	return old;
}

static void memalloc_noreclaim_restore(unsigned int old)
{
	current->flags = (current->flags & ~PF_MEMALLOC) | old;
}

static struct page *alloc_pages_direct_compact(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					       struct alloc_request *ac, enum compaction_priority prio,
					       enum compaction_result *result)
{
	struct page *page = nullptr;

	*result = COMPACTION_SKIPPED;
	if (!order)
		return nullptr;
	unsigned int noreclaim = memalloc_noreclaim_save();
	*result = compaction_try_direct(gfp, order, alloc_flags, ac, prio, &page);
	memalloc_noreclaim_restore(noreclaim);
	if (*result == COMPACTION_SKIPPED)
		return nullptr;

	count_vm_event(COMPACTSTALL);
	if (page)
		prep_new_page(page, order, gfp, alloc_flags);
	else
		page = buddy_take_from_zones(gfp, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);
		zone->compact_blockskip_flush = false;
		compaction_defer_clear(zone, order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	cond_resched();
	return nullptr;
}

static struct page *alloc_pages_direct_reclaim(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					       struct alloc_request *ac, unsigned long *progress)
{
	cond_resched();
	unsigned int noreclaim = memalloc_noreclaim_save();
	*progress = direct_reclaim_pages(ac->zonelist, order, gfp, ac->nodemask);
	memalloc_noreclaim_restore(noreclaim);
	cond_resched();
	if (!*progress)
		return nullptr;

	struct page *page = buddy_take_from_zones(gfp, order, alloc_flags, ac);
	if (!page) {
		// Reclaimed pages may sit in the atomic reserve or on the per-CPU lists.
		highatomic_release_block(ac, false);
		pcp_drain_everywhere(nullptr);
		page = buddy_take_from_zones(gfp, order, alloc_flags, ac);
	}
	return page;
}

// Whether another round of reclaim could still get the request through.
static bool should_reclaim_retry(unsigned int order, struct alloc_request *ac, unsigned int alloc_flags,
				 bool progress, int *no_progress_loops)
{
	bool retry = false;

	if (progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	if (*no_progress_loops <= MAX_RECLAIM_RETRIES) {
		struct zone_ref *ref = ac->preferred_ref;
		struct zone *zone;
		for_each_zone_zonelist_from(zone, ref, ac->highest_zone, ac->nodemask) {
			long available = (long)zone_reclaimable_page_count(zone) + zone_page_state(zone, NR_FREE_PAGES);
			if (zone_watermark_met_free(zone, order, min_wmark_pages(zone), ac->highest_zone, alloc_flags,
						    available)) {
				retry = true;
				break;
			}
		}
		// A workqueue worker that never sleeps would hold up its pool.
		if (current->flags & TASKF_WQ_WORKER)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	// Before the OOM step, the high-order atomic reserve goes.
	if (!retry)
		return highatomic_release_block(ac, true);
	return true;
}

bool should_compact_retry(unsigned int order, struct alloc_request *ac, unsigned int alloc_flags,
				 enum compaction_result result, enum compaction_priority *prio, int *retries)
{
	if (!order || fatal_signal_pending(current))
		return false;
	if (result == COMPACTION_SKIPPED)
		return compaction_zonelist_suitable_for_retry(ac, order, alloc_flags);
	bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
	if (result == COMPACTION_SUCCESS) {
		int max_retries = costly ? MAX_COMPACT_RETRIES / 4 : MAX_COMPACT_RETRIES;
		if (++*retries <= max_retries)
			return true;
	}
	// Compaction keeps failing: try harder, down to the floor for the order.
	enum compaction_priority floor = costly ? COMPACTION_PRIORITY_SYNC_LIGHT : COMPACTION_PRIORITY_SYNC_FULL;
	if (*prio > floor) {
		*prio = (enum compaction_priority)(*prio - 1);
		*retries = 0;
		return true;
	}
	return false;
}

// A one-time warning per call site, unless the caller asked for silence.
#define WARN_ON_ONCE_GFP(cond, gfp) \
	({ \
		static bool __warned; \
		bool __c = (cond); \
		if (unlikely(__c && !__warned && !((gfp) & __GFP_NOWARN))) { \
			__warned = true; \
			WARN_ON(1); \
		} \
		unlikely(__c); \
	})

static struct page *alloc_pages_cpuset_fallback(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
						struct alloc_request *ac)
{
	struct page *page = buddy_take_from_zones(gfp, order, alloc_flags | AFLAG_CPUSET, ac);
	if (!page)
		page = buddy_take_from_zones(gfp, order, alloc_flags, ac);
	return page;
}

static struct page *alloc_pages_may_oom(gfp_t gfp, unsigned int order, struct alloc_request *ac,
					unsigned long *progress)
{
	struct page *page;

	*progress = 0;
	if (!mutex_trylock(&oom_lock)) {
		// Someone else is killing for memory: count that as progress.
		*progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}
	// A last try at the high watermark: a parallel free may have been enough.
	page = buddy_take_from_zones((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				     AFLAG_WMARK_HIGH | AFLAG_CPUSET, ac);
	if (page)
		goto out;
	if (current->flags & TASKF_DUMPCORE)
		goto out;
	// Killing a task does not make large blocks.
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		goto out;
	{
		struct oom_control oc = {};
		oc.zonelist = ac->zonelist;
		oc.nodemask = ac->nodemask;
		oc.gfp_mask = gfp;
		oc.order = (int)order;
		if (oom_out_of_memory(&oc) || WARN_ON_ONCE_GFP(gfp & __GFP_NOFAIL, gfp)) {
			*progress = 1;
			if (gfp & __GFP_NOFAIL)
				page = alloc_pages_cpuset_fallback(gfp, order, AFLAG_NO_WATERMARKS, ac);
		}
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

// What happens when no zone passed its low watermark: kswapd, the reserves
// the caller may use, compaction, reclaim, the atomic reserve and, last, the
// OOM killer, with bounded retries. Without report the failure is silent.
static struct page *alloc_pages_slow(gfp_t gfp, unsigned int order, struct alloc_request *ac, bool report)
{
	bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
	bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned int reserve_flags;
	unsigned long progress = 0;
	enum compaction_priority compact_priority = COMPACTION_PRIORITY_SYNC_LIGHT;
	enum compaction_result compact_result = COMPACTION_SKIPPED;
	int compaction_retries = 0;
	int no_progress_loops = 0;

	// One node whose zone lists never change: the start is never revisited.
	alloc_flags = gfp_to_alloc_flags(gfp, order);
	ac->preferred_ref = zonelist_next_usable_zone(ac->zonelist->refs, ac->highest_zone, ac->nodemask);
	if (!ac->preferred_ref->zone)
		goto nopage;
	if (alloc_flags & AFLAG_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	page = buddy_take_from_zones(gfp, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	// Large or unmovable high-order requests try cheap compaction before
	// reclaim, which would likely free only scattered pages.
	if (can_direct_reclaim && (gfp & __GFP_IO) && (costly || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_may_use_reserves(gfp)) {
		page = alloc_pages_direct_compact(gfp, order, alloc_flags, ac, COMPACTION_PRIORITY_ASYNC,
						  &compact_result);
		if (page)
			goto got_pg;
		if (costly && (gfp & __GFP_NORETRY)) {
			if (compact_result == COMPACTION_SKIPPED || compact_result == COMPACTION_DEFERRED)
				goto nopage;
			compact_priority = COMPACTION_PRIORITY_ASYNC;
		}
	}

retry:
	if (alloc_flags & AFLAG_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	reserve_flags = gfp_reserve_flags(gfp);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & AFLAG_KSWAPD);
	if (!(alloc_flags & AFLAG_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_ref = zonelist_next_usable_zone(ac->zonelist->refs, ac->highest_zone, nullptr);
	}
	page = buddy_take_from_zones(gfp, order, alloc_flags, ac);
	if (page)
		goto got_pg;
	if (!can_direct_reclaim)
		goto nopage;
	// Reclaim itself is allocating: recursing would deadlock.
	if (current->flags & PF_MEMALLOC)
		goto nopage;

	page = alloc_pages_direct_reclaim(gfp, order, alloc_flags, ac, &progress);
	if (page)
		goto got_pg;
	page = alloc_pages_direct_compact(gfp, order, alloc_flags, ac, compact_priority, &compact_result);
	if (page)
		goto got_pg;

	if (gfp & __GFP_NORETRY)
		goto nopage;
	if (costly && (!(gfp & __GFP_RETRY_MAYFAIL) || !(gfp & __GFP_IO)))
		goto nopage;
	if (should_reclaim_retry(order, ac, alloc_flags, progress > 0, &no_progress_loops))
		goto retry;
	if (progress > 0 && (gfp & __GFP_IO) &&
	    should_compact_retry(order, ac, alloc_flags, compact_result, &compact_priority, &compaction_retries))
		goto retry;

	page = alloc_pages_may_oom(gfp, order, ac, &progress);
	if (page)
		goto got_pg;
	// A victim that already used its share of the reserve must not loop.
	if (tsk_is_oom_victim(current) && ((alloc_flags & AFLAG_OOM) || (gfp & __GFP_NOMEMALLOC)))
		goto nopage;
	if (progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (gfp & __GFP_NOFAIL) {
		// Never failing needs the right to sleep until memory comes back.
		if (WARN_ON_ONCE_GFP(!can_direct_reclaim, gfp))
			goto fail;
		WARN_ON_ONCE_GFP(current->flags & PF_MEMALLOC, gfp);
		WARN_ON_ONCE_GFP(costly, gfp);
		page = alloc_pages_cpuset_fallback(gfp, order, AFLAG_MIN_RESERVE, ac);
		if (page)
			goto got_pg;
		cond_resched();
		goto retry;
	}
fail:
	if (report)
		warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

// The allocation-scope flags of the current task narrow the mask.
gfp_t current_gfp_context(gfp_t gfp)
{
	unsigned int pflags = READ_ONCE(current->flags);
	if (pflags & TASKF_ALLOC_NOIO)
		gfp &= ~(__GFP_IO | __GFP_FS);
	else if (pflags & TASKF_ALLOC_NOFS)
		gfp &= ~__GFP_FS;
	if (pflags & TASKF_ALLOC_PINNABLE)
		gfp &= ~__GFP_MOVABLE;
	return gfp;
}

// The mask as the zones see it and the request built from it.
static gfp_t prepare_alloc_request(gfp_t gfp, void *nodemask, struct alloc_request *ac)
{
	gfp = current_gfp_context(gfp & gfp_allowed_bits);
	ac->zonelist = &contig_page_data.fallback_list;
	ac->nodemask = nodemask;
	ac->migratetype = gfp_migratetype(gfp);
	ac->highest_zone = gfp_zone(gfp);
	ac->spread_dirty = gfp & __GFP_WRITE;
	ac->preferred_ref = zonelist_next_usable_zone(ac->zonelist->refs, ac->highest_zone, nodemask);
	return gfp;
}

static struct page *alloc_pages_internal(gfp_t gfp, unsigned int order, void *nodemask, bool report)
{
	struct alloc_request ac;
	gfp = prepare_alloc_request(gfp, nodemask, &ac);

	unsigned int alloc_flags = AFLAG_WMARK_LOW;
	if (gfp & __GFP_KSWAPD_RECLAIM)
		alloc_flags |= AFLAG_KSWAPD;
	struct page *page = buddy_take_from_zones(gfp, order, alloc_flags, &ac);
	if (!page) {
		ac.spread_dirty = false;
		ac.nodemask = nodemask;
		page = alloc_pages_slow(gfp, order, &ac, report);
	}
	return page;
}

struct page *page_alloc_take(gfp_t gfp, unsigned int order)
{
	if (order > MAX_ORDER)
		return nullptr;
	return alloc_pages_internal(gfp, order, nullptr, false);
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask)
{
	(void)preferred_nid;
	if (order > MAX_ORDER) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	if (alloc_fault_inject_check(gfp & gfp_allowed_bits, order))
		return nullptr;
	struct page *page = alloc_pages_internal(gfp, order, nodemask, true);
	// Pages asked for on a task's behalf are paid for by its memory cgroup.
	if (page && (gfp & __GFP_ACCOUNT) && memcg_kmem_online() && memcg_kmem_charge_page(page, gfp, (int)order)) {
		__free_pages(page, order);
		return nullptr;
	}
	return page;
}

static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);

void warn_alloc(gfp_t gfp, void *nodemask, const char *fmt, ...)
{
	if ((gfp & __GFP_NOWARN) || !___ratelimit(&nopage_rs, "warn_alloc"))
		return;

	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (nodemask)
		pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl\n", current->command_name, &vaf, gfp, &gfp, 1,
			(unsigned long *)nodemask);
	else
		pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=(null)\n", current->command_name, &vaf, gfp, &gfp);
	va_end(args);
	dump_stack();

	unsigned int filter = SHOW_MEM_FILTER_NODES;
	// Whoever may dip into every reserve gets the whole picture.
	if (!(gfp & __GFP_NOMEMALLOC) &&
	    (tsk_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | TASKF_EXITING))))
		filter &= ~SHOW_MEM_FILTER_NODES;
	if (!in_task() || !(gfp & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;
	show_mem_info(filter, nodemask, gfp_zone(gfp));
}

/* ---- Allocation front ends --------------------------------------------------- */

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *page = __alloc_pages(gfp & ~__GFP_HIGHMEM, order, 0, nullptr);
	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages((gfp & ~__GFP_HIGHMEM) | __GFP_ZERO, 0); }

struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask)
{
	return (struct folio *)__alloc_pages(gfp | __GFP_COMP, order, preferred_nid, nodemask);
}

static void bulk_store(struct page *page, struct list_head *page_list, struct page **page_array, int at)
{
	if (page_list)
		list_add(&page->lru, page_list);
	else
		page_array[at] = page;
}

// The bulk allocator's way out: one page the ordinary way.
static unsigned long bulk_single(gfp_t gfp, int preferred_nid, void *nodemask, struct list_head *page_list,
				 struct page **page_array, int nr_populated)
{
	struct page *page = __alloc_pages(gfp, 0, preferred_nid, nodemask);
	if (page)
		bulk_store(page, page_list, page_array, nr_populated++);
	return (unsigned long)nr_populated;
}

unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, void *nodemask, int nr_pages,
				 struct list_head *page_list, struct page **page_array)
{
	int nr_populated = 0;

	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;
	if (nr_pages <= 0 || nr_populated == nr_pages)
		return (unsigned long)max(nr_populated, 0);
	// One page: the ordinary path, with its slow path and report.
	if (nr_pages - nr_populated == 1)
		return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array, nr_populated);

	struct alloc_request ac;
	gfp_t alloc_gfp = prepare_alloc_request(gfp, nodemask, &ac);
	if (alloc_fault_inject_check(alloc_gfp, 0))
		return (unsigned long)nr_populated;
	unsigned int alloc_flags = AFLAG_WMARK_LOW;

	// The first zone with room for the whole batch above its low watermark.
	struct zone *zone, *chosen = nullptr;
	struct zone_ref *ref = ac.preferred_ref;
	for_each_zone_zonelist_from(zone, ref, ac.highest_zone, ac.nodemask) {
		unsigned long mark = wmark_pages(zone, WMARK_LOW) + (unsigned long)nr_pages;
		if (zone_watermark_fast(zone, 0, mark, ac.preferred_ref->zone_idx, alloc_flags)) {
			chosen = zone;
			break;
		}
	}
	if (!chosen || !chosen->pageset)
		return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array, nr_populated);

	unsigned long flags;
	unsigned long taken = 0;
	local_irq_save(flags);
	for (; nr_populated < nr_pages; nr_populated++) {
		if (page_array && page_array[nr_populated])
			continue;
		struct page *page;
		do
			page = pcp_take_locked(chosen, chosen->pageset, 0, ac.migratetype, alloc_flags);
		while (page && new_block_is_bad(page, 0));
		if (!page) {
			if (!taken) {
				local_irq_restore(flags);
				return bulk_single(gfp, preferred_nid, nodemask, page_list, page_array, nr_populated);
			}
			break;
		}
		taken++;
		prep_new_page(page, 0, alloc_gfp, 0);
		bulk_store(page, page_list, page_array, nr_populated);
	}
	local_irq_restore(flags);
	count_vm_events((enum vm_event_item)(PGALLOC_NORMAL + zone_idx(chosen)), taken);
	return (unsigned long)nr_populated;
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

// The smallest order whose block covers size bytes.
static unsigned int exact_order(size_t size)
{
	unsigned long pages = ((unsigned long)size - 1) >> PAGE_SHIFT;
	return pages ? 32 - (unsigned int)__builtin_clzl(pages) : 0;
}

// Keeps the pages that cover size; the unused tail of the block goes back
// at once, to the list tails, where it merges again before being reused.
static void *make_alloc_exact(struct page *page, unsigned int order, size_t size)
{
	if (!page)
		return nullptr;
	unsigned long used = PAGE_ALIGN(size) >> PAGE_SHIFT;
	for (unsigned long i = 1; i < used; i++)
		set_page_count(page + i, 1);
	for (unsigned long i = used; i < (1UL << order); i++)
		pages_free_to_buddy(page + i, 0, FREE_TO_TAIL);
	return page_address(page);
}

static gfp_t exact_gfp(gfp_t gfp)
{
	// Single pages are handed out: a compound or high-memory block cannot be split.
	if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
	return gfp;
}

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
	unsigned int order = exact_order(size);
	gfp = exact_gfp(gfp);
	return make_alloc_exact(__alloc_pages(gfp, order, 0, nullptr), order, size);
}

void *alloc_pages_exact_node(int nid, size_t size, gfp_t gfp)
{
	unsigned int order = exact_order(size);
	if (nid < 0)
		nid = 0;
	gfp = exact_gfp(gfp);
	// Node 0 is the only node there is.
	if ((gfp & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) && nid != 0) {
		pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
		dump_stack();
	}
	return make_alloc_exact(__alloc_pages(gfp, order, nid, nullptr), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);
	for (; addr && addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

/* ---- Page fragments ---------------------------------------------------------- */

// The largest block a fragment cache carves, and the references it holds
// on a fresh block: one per possible fragment plus its own.
#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_MAX_SIZE (PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER)
#define PAGE_FRAG_CACHE_BIAS (PAGE_FRAG_CACHE_MAX_SIZE + 1)
static_assert(PAGE_FRAG_CACHE_BIAS == 32769);


static struct page *frag_cache_refill(struct frag_cache *nc, gfp_t gfp)
{
	// A large block only when one is free now: no reclaim, no reserves, no report.
	gfp_t large = (gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC);
	struct page *page = __alloc_pages(large, PAGE_FRAG_CACHE_MAX_ORDER, 0, nullptr);
	nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
	if (!page)
		page = __alloc_pages(gfp, 0, 0, nullptr);
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

// The block's whole reference count is settled once per refill; fragments
// only count down the cache's bias.
static void frag_cache_start(struct frag_cache *nc, struct page *page)
{
	__atomic_fetch_add(&page->_refcount.counter, PAGE_FRAG_CACHE_MAX_SIZE, __ATOMIC_RELAXED);
	nc->pfmemalloc = page_is_pfmemalloc(page);
	nc->bias = PAGE_FRAG_CACHE_BIAS;
	nc->offset = nc->size;
}

static bool page_ref_sub_and_test(struct page *page, int nr)
{
	return __atomic_sub_fetch(&page->_refcount.counter, nr, __ATOMIC_ACQ_REL) == 0;
}

// A whole fragment block goes back with its order.
static void frag_block_free(struct page *page)
{
	free_the_block(page, compound_order(page));
}

void *page_frag_alloc_align(struct frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask)
{
	struct page *page;
	int offset;

	if (!nc->va) {
refill:
		page = frag_cache_refill(nc, gfp);
		if (!page)
			return nullptr;
		frag_cache_start(nc, page);
	}

	offset = (int)nc->offset - (int)fragsz;
	if (offset < 0) {
		page = virt_to_page(nc->va);
		if (!page_ref_sub_and_test(page, (int)nc->bias))
			goto refill;
		if (nc->pfmemalloc) {
			// Reserve memory is not kept beyond the need that got it.
			frag_block_free(page);
			goto refill;
		}
		// Every fragment came back: start the block over.
		set_page_count(page, PAGE_FRAG_CACHE_BIAS);
		nc->bias = PAGE_FRAG_CACHE_BIAS;
		offset = (int)nc->size - (int)fragsz;
		if (offset < 0) {
			// Larger than the block: fail, but keep the block for the next one.
			nc->offset = nc->size;
			return nullptr;
		}
	}
	nc->bias--;
	nc->offset = (u16)((unsigned int)offset & align_mask);
	return (char *)nc->va + nc->offset;
}

void page_frag_free(void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));
	if (page_ref_dec_and_test(page))
		frag_block_free(page);
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (page_ref_sub_and_test(page, (int)count))
		frag_block_free(page);
}

/* ---- Watermarks, protections and the reserve total --------------------------- */

unsigned long zone_pages_above_high(int highest_zone)
{
	unsigned long sum = 0;
	for (int i = 0; i <= highest_zone && i < MAX_NR_ZONES; i++) {
		struct zone *zone = &contig_page_data.zones[i];
		unsigned long managed = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);
		if (managed > high)
			sum += managed - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void) { return zone_pages_above_high(ZONE_NORMAL); }

static void calculate_reserve_total(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	unsigned long total = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->zones[i];
		long most = 0;
		for (int j = i; j < MAX_NR_ZONES; j++)
			most = max(most, zone->protection[j]);
		unsigned long r = (unsigned long)most + high_wmark_pages(zone);
		total += min(r, zone_managed_pages(zone));
	}
	pgdat->reserve_total = total;
	totalreserve_pages = total;
}

void protection_recompute(void)
{
	struct zone *normal = &contig_page_data.zones[ZONE_NORMAL];
	struct zone *movable = &contig_page_data.zones[ZONE_MOVABLE];
	int ratio = sysctl_lowmem_reserve_ratio[ZONE_NORMAL];

	normal->protection[ZONE_NORMAL] = 0;
	if (!ratio || !managed_zone(normal))
		normal->protection[ZONE_MOVABLE] = 0;
	else
		normal->protection[ZONE_MOVABLE] = (long)(zone_managed_pages(movable) / (unsigned long)ratio);
	movable->protection[ZONE_NORMAL] = 0;
	movable->protection[ZONE_MOVABLE] = 0;
	calculate_reserve_total();
}

void watermarks_recompute(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem = 0;
	struct zone *zone;

	for_each_zone(zone)
		if (zone_idx(zone) != ZONE_MOVABLE)
			lowmem += zone_managed_pages(zone);

	for_each_zone(zone) {
		unsigned long managed = zone_managed_pages(zone);
		unsigned long share = lowmem ? (unsigned long)((u64)pages_min * managed / lowmem) : 0;
		unsigned long step = max(share / 4, (unsigned long)watermark_scale_factor * (managed / 10000) +
							    (unsigned long)watermark_scale_factor * (managed % 10000) / 10000);
		unsigned long flags;
		local_irq_save(flags);
		if (zone_idx(zone) == ZONE_MOVABLE)
			// Movable pages can always be moved away: a small fixed reserve.
			zone->watermark[WMARK_MIN] = clamp(managed / 1024, 32UL, 128UL);
		else
			zone->watermark[WMARK_MIN] = share;
		zone->boost = 0;
		zone->watermark[WMARK_LOW] = zone->watermark[WMARK_MIN] + step;
		zone->watermark[WMARK_HIGH] = zone->watermark[WMARK_LOW] + step;
		zone->watermark[WMARK_PROMO] = zone->watermark[WMARK_HIGH] + step;
		local_irq_restore(flags);
	}
	calculate_reserve_total();
	resize_populated_zones(0);
}

void min_free_kbytes_default(void)
{
	unsigned long kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int v = (int)int_sqrt(kbytes * 16);

	if (v > user_min_free_kbytes)
		min_free_kbytes = clamp(v, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", v,
			user_min_free_kbytes);
}

int watermarks_init_boot(void)
{
	min_free_kbytes_default();
	watermarks_recompute();
	protection_recompute();
	return 0;
}
postcore_initcall(watermarks_init_boot);

/* ---- Tunables ---------------------------------------------------------------- */

int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		watermarks_recompute();
	}
	return 0;
}

int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	if (write)
		watermarks_recompute();
	return 0;
}

int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
						 size_t *lenp, loff_t *ppos)
{
	mutex_guard guard(&pcp_batch_high_lock);
	int old = percpu_pagelist_high_fraction;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!write || ret < 0)
		return ret;
	// Too small a fraction would make the lists bigger than the zone can bear.
	if (percpu_pagelist_high_fraction && percpu_pagelist_high_fraction < 8) {
		percpu_pagelist_high_fraction = old;
		return -EINVAL;
	}
	if (percpu_pagelist_high_fraction != old) {
		struct zone *zone;
		for_each_populated_zone(zone)
			zone_set_pcp_high_batch(zone, 0);
	}
	return 0;
}

int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	for (int &r : sysctl_lowmem_reserve_ratio)
		if (r < 1)
			r = 0;
	if (ret)
		return ret;
	if (write)
		protection_recompute();
	return 0;
}

static const int watermark_scale_factor_max = 3000;

// Registered under "vm" by the late start-up step.
struct ctl_table page_alloc_sysctl_table[5] = {
	{.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = SYSCTL_ZERO},
	{.procname = "watermark_boost_factor", .data = &watermark_boost_factor, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "watermark_scale_factor", .data = &watermark_scale_factor, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = watermark_scale_factor_sysctl_handler, .extra1 = SYSCTL_ONE,
	 .extra2 = (void *)&watermark_scale_factor_max},
	{.procname = "percpu_pagelist_high_fraction", .data = &percpu_pagelist_high_fraction, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = percpu_pagelist_high_fraction_sysctl_handler, .extra1 = SYSCTL_ZERO},
	{.procname = "lowmem_reserve_ratio", .data = sysctl_lowmem_reserve_ratio,
	 .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644, .proc_handler = lowmem_reserve_ratio_sysctl_handler},
};
