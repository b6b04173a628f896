// Test image: kswapd on the running system. A slab cache of page-sized
// objects is filled behind a shrinker, then pages are taken down to the
// low watermark and half of them given back, and every free block of
// order 6 and more taken. An order-6 request that may not reclaim itself
// must wake the node's "kswapd0" thread, which runs the shrinker (the
// cache is the only memory here it can give back: tmpfs and ramfs pages
// have no swap to go to) and, napping again, wakes kcompactd for order 6.
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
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

#include "../../../mm/internal.h"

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

	// Pages are taken down to just above the low mark, without waking
	// kswapd, and every other run of eight frames given back; then every
	// free block of order 6 and more is taken. The zone stays above its
	// marks all the time and keeps blocks up to order 3 for what other
	// threads allocate meanwhile (their stacks), so only kswapd reclaims
	// here, but it holds no order-6 block.
	struct page *held = nullptr, *given_back = nullptr;
	unsigned long nr_held = 0;
	auto zone_free = [&] { return (unsigned long)zone_page_state(zone, NR_FREE_PAGES); };
	auto hold = [&](struct page *p, unsigned int order, struct page **chain) {
		p->private_ = order;
		*(struct page **)page_address(p) = *chain;
		*chain = p;
		if (chain == &held)
			nr_held += 1UL << order;
	};
	while (zone_free() > low_wmark_pages(zone) + 32) {
		struct page *p = alloc_page(__GFP_NOWARN | __GFP_MOVABLE);
		if (!p)
			break;
		hold(p, 0, page_to_pfn(p) & 8 ? &given_back : &held);
	}
	unsigned long free_low = zone_free();
	while (given_back) {
		struct page *p = given_back;
		given_back = *(struct page **)page_address(p);
		__free_page(p);
	}
	pcp_drain_everywhere(nullptr);
	for (unsigned int order = MAX_ORDER - 1; order >= 6; order--)
		while (struct page *p = alloc_pages(__GFP_NOWARN | __GFP_MOVABLE, order))
			hold(p, order, &held);

	unsigned long runs = vm_event_states.event[PAGEOUTRUN];
	unsigned long scanned = vm_event_states.event[SLABS_SCANNED];
	unsigned long compactd_wakes = vm_event_states.event[KCOMPACTD_WAKE];
	pgdat->kcompactd_max_order = 0;
	// No order-6 block anywhere: kswapd is asked to balance for one.
	struct page *block = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 6);
	if (block)
		__free_pages(block, 6);
	unsigned int asked = (unsigned int)pgdat->kswapd_order;

	// kswapd runs while this task sleeps.
	schedule_timeout_interruptible(HZ);
	while (held) {
		struct page *p = held;
		held = *(struct page **)page_address(p);
		unsigned int order = (unsigned int)p->private_;
		p->private_ = 0;
		__free_pages(p, order);
	}
	schedule_timeout_interruptible(HZ / 2);

	pr_info("test reclaim: held %lu pages, free %lu (low mark %lu), kswapd asked for order %u\n", nr_held,
		free_low, low_wmark_pages(zone), asked);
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


