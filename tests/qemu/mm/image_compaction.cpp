// Test image: compaction on the running system. Every free page is taken
// as a movable page of a test owner and every other one given back, so no
// free block above order 0 is left. Writing 1 to "compact_memory" must
// then let an order-9 block be taken without any further compaction; the
// zone is cut up again and a GFP_KERNEL order-3 request must succeed
// through direct compaction.
#include <zelvo/compaction.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/migrate.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/vmstat.h>

#include "../../../mm/internal.h"

// The owner knows its pages by frame: one bit each. Their list link is the
// migration list's while they are isolated.
static unsigned long *owned_bits;
static unsigned long owned_count;
static unsigned long moved_count;

static void owned_set(struct page *p, bool on)
{
	unsigned long pfn = page_to_pfn(p);
	if (on)
		owned_bits[pfn / BITS_PER_LONG] |= 1UL << (pfn % BITS_PER_LONG);
	else
		owned_bits[pfn / BITS_PER_LONG] &= ~(1UL << (pfn % BITS_PER_LONG));
}

extern const struct movable_page_ops test_owner_ops;

static bool test_isolate(struct page *, unsigned int) { return true; }

static int test_migrate(struct page *dst, struct page *src, int)
{
	memcpy(page_address(dst), page_address(src), PAGE_SIZE);
	get_page(dst);
	__SetPageMovable(dst, &test_owner_ops);
	owned_set(dst, true);
	__ClearPageMovable(src);
	owned_set(src, false);
	put_page(src);
	moved_count++;
	return 0;
}

static void test_putback(struct page *) {}

const struct movable_page_ops test_owner_ops = { test_isolate, test_migrate, test_putback };

// Takes every free page; the odd frames wait in a chain through their own
// memory until the zone is empty, so that no buddy merges meanwhile, and
// then go back.
static struct page *odd_chain;

static void fragment_zone(void)
{
	struct page *p;
	while ((p = alloc_page(__GFP_MEMALLOC | __GFP_MOVABLE | __GFP_NOWARN))) {
		if (page_to_pfn(p) & 1) {
			*(struct page **)page_address(p) = odd_chain;
			odd_chain = p;
		} else {
			__SetPageMovable(p, &test_owner_ops);
			owned_set(p, true);
			owned_count++;
		}
	}
	while (odd_chain) {
		p = odd_chain;
		odd_chain = *(struct page **)page_address(p);
		__free_page(p);
	}
	pcp_drain_everywhere(nullptr);
}

static void release_owned(void)
{
	for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
		if (!(owned_bits[pfn / BITS_PER_LONG] & (1UL << (pfn % BITS_PER_LONG))))
			continue;
		struct page *p = pfn_to_page(pfn);
		owned_set(p, false);
		__ClearPageMovable(p);
		put_page(p);
	}
	owned_count = 0;
	pcp_drain_everywhere(nullptr);
}

static int compact_memory_write(const char *text)
{
	struct ctl_table *t = &vm_compaction[0];
	char buf[4];
	size_t len = strlen(text);
	loff_t pos = 0;
	memcpy(buf, text, len);
	return t->proc_handler(t, 1, buf, &len, &pos);
}

static int compaction_tests(void)
{
	owned_bits = (unsigned long *)kzalloc((max_mapnr + BITS_PER_LONG - 1) / BITS_PER_LONG * sizeof(long),
					     GFP_KERNEL);
	if (!owned_bits) {
		pr_info("test compaction: no memory for the bitmap\n");
		return 0;
	}
	fragment_zone();
	struct page *block = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 9);
	pr_info("test compaction: %lu movable pages, order-9 block before: %s\n", owned_count,
		block ? "taken" : "none");
	if (block)
		__free_pages(block, 9);

	int bad = compact_memory_write("2");
	int rc = compact_memory_write("1");
	block = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 9);
	pr_info("test compaction: compact_memory 2 -> %d, 1 -> %d, %lu pages moved, order-9 block %s\n", bad, rc,
		moved_count, block ? "taken" : "missing");
	if (block)
		__free_pages(block, 9);
	release_owned();

	fragment_zone();
	unsigned long stall = vm_event_states.event[COMPACTSTALL];
	struct page *small = alloc_pages(GFP_KERNEL, 3);
	pr_info("test compaction: GFP_KERNEL order 3 %s, compact_stall +%lu, compact_success %lu\n",
		small ? "taken" : "failed", vm_event_states.event[COMPACTSTALL] - stall,
		vm_event_states.event[COMPACTSUCCESS]);
	if (small)
		__free_pages(small, 3);
	release_owned();
	kfree(owned_bits);
	return 0;
}
late_initcall(compaction_tests);
