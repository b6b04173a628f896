// Test image: kswapd on the running system. A slab cache of page-sized
// objects is filled behind a shrinker, then pages are taken until the zone
// is below its low watermark, with one order-3 request among the last. The
// node's "kswapd0" thread must wake, run the shrinker (the cache is the
// only memory here it can give back: tmpfs and ramfs pages have no swap to
// go to) and, napping again, hand compaction the order that was asked.
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/shrinker.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>

#include "../../mm/internal.h"

struct cached_obj {
	struct list_head link;
};

static struct kmem_cache *test_cache;
static LIST_HEAD(cached);
static long nr_cached;
static long nr_shrunk;

static long test_count(struct shrinker *, struct shrink_control *) { return nr_cached; }

static long test_scan(struct shrinker *, struct shrink_control *sc)
{
	long freed = 0;
	while (freed < (long)sc->to_scan && !list_empty(&cached)) {
		struct cached_obj *o = list_first_entry(&cached, struct cached_obj, link);
		list_del(&o->link);
		kmem_cache_free(test_cache, o);
		freed++;
	}
	nr_cached -= freed;
	nr_shrunk += freed;
	// Each object is a page: what reclaim freed besides folios.
	if (current->reclaim_progress)
		current->reclaim_progress->slab_reclaimed += (unsigned long)freed;
	return freed;
}

static struct shrinker test_shrinker = {.count_objects = test_count, .scan_objects = test_scan, .seeks = DEFAULT_SEEKS};

static int reclaim_tests(void)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	struct zone *zone = &pgdat->zones[ZONE_NORMAL];
	struct task_struct *k = pgdat->kswapd;

	pr_info("test reclaim: thread %s\n", k ? k->command_name : "(none)");
	test_cache = kmem_cache_create("test_reclaim", PAGE_SIZE, 0, 0, nullptr);
	if (!test_cache || register_shrinker(&test_shrinker, "test-reclaim")) {
		pr_info("test reclaim: no cache\n");
		return 0;
	}
	// A quarter of memory in the cache.
	for (unsigned long i = 0; i < totalram_pages() / 4; i++) {
		auto *o = (struct cached_obj *)kmem_cache_alloc(test_cache, GFP_KERNEL | __GFP_NOWARN);
		if (!o)
			break;
		list_add(&o->link, &cached);
		nr_cached++;
	}

	unsigned long runs = vm_event_states.event[PAGEOUTRUN];
	unsigned long scanned = vm_event_states.event[SLABS_SCANNED];
	pgdat->kcompactd_max_order = 0;
	unsigned long compactd_wakes = vm_event_states.event[KCOMPACTD_WAKE];

	// Held pages chained through their own memory.
	struct page *held = nullptr;
	unsigned long nr_held = 0;
	while ((unsigned long)zone_page_state(zone, NR_FREE_PAGES) > low_wmark_pages(zone) / 2 + min_wmark_pages(zone) / 2) {
		struct page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN);
		if (!p)
			break;
		*(struct page **)page_address(p) = held;
		held = p;
		nr_held++;
	}
	struct page *block = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 3);
	if (block)
		__free_pages(block, 3);
	unsigned long free_low = (unsigned long)zone_page_state(zone, NR_FREE_PAGES);

	// kswapd runs while this task sleeps.
	schedule_timeout_interruptible(HZ);
	while (held) {
		struct page *p = held;
		held = *(struct page **)page_address(p);
		__free_page(p);
	}
	schedule_timeout_interruptible(HZ / 2);

	pr_info("test reclaim: held %lu pages, free %lu (low mark %lu)\n", nr_held, free_low, low_wmark_pages(zone));
	pr_info("test reclaim: pageoutrun %lu slabs_scanned %lu shrunk %ld kcompactd %s\n",
		vm_event_states.event[PAGEOUTRUN] - runs, vm_event_states.event[SLABS_SCANNED] - scanned, nr_shrunk,
		vm_event_states.event[KCOMPACTD_WAKE] != compactd_wakes || pgdat->kcompactd_max_order > 0 ? "woken"
														    : "asleep");
	unregister_shrinker(&test_shrinker);
	while (!list_empty(&cached)) {
		struct cached_obj *o = list_first_entry(&cached, struct cached_obj, link);
		list_del(&o->link);
		kmem_cache_free(test_cache, o);
	}
	return 0;
}
late_initcall(reclaim_tests);
