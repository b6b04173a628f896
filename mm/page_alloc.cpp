// The buddy page allocator in its least form: one zone ("Normal") whose free
// blocks of 2^order pages (order 0 to 11) wait on one free list per order.
// A free block's head carries the buddy page type and its order in
// `private`; a freed block merges with its free buddy while it can. The
// per-CPU lists, watermarks, migrate types and the slow path come with the
// page allocator proper.
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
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

#include "internal.h"

struct order_free_lists {
	struct list_head lists[4];
	u32 nr_free;
};

static struct order_free_lists free_lists[MAX_ORDER + 1];
static unsigned long free_pages_count;
unsigned long _totalram_pages;
unsigned long zone_managed_pages;
// Reclaim, I/O and file-system bits stay allowed: nothing reclaims yet.
static gfp_t gfp_allowed_mask = __GFP_BITS_MASK;

static void free_lists_init(void)
{
	static bool done;
	if (done)
		return;
	for (auto &area : free_lists) {
		for (auto &l : area.lists)
			INIT_LIST_HEAD(&l);
		area.nr_free = 0;
	}
	done = true;
}

unsigned long nr_free_pages(void) { return READ_ONCE(free_pages_count); }

static void set_buddy(struct page *page, unsigned int order)
{
	page->private_ = order;
	page->mapcount.counter = (int)(~0u & ~PG_buddy);
}

static void clear_buddy(struct page *page)
{
	page->private_ = 0;
	page->mapcount.counter = -1;
}

static void free_list_add(struct page *page, unsigned int order)
{
	set_buddy(page, order);
	list_add(&page->lru, &free_lists[order].lists[0]);
	free_lists[order].nr_free++;
}

static void free_list_del(struct page *page, unsigned int order)
{
	list_del(&page->lru);
	clear_buddy(page);
	free_lists[order].nr_free--;
}

// The checks of a page being freed: what is still set makes it a bad page.
static bool free_page_check(struct page *page)
{
	const char *reason = nullptr;
	if (page->mapcount.counter != -1)
		reason = "nonzero mapcount";
	else if (page->mapping)
		reason = "non-NULL mapping";
	else if (page_ref_count(page))
		reason = "nonzero _refcount";
	else if (page->flags & PAGE_FLAGS_CHECK_AT_FREE)
		reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	if (!reason)
		return true;
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
	pr_alert("page dumped because: %s\n", reason);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	return false;
}

// Undoes the compound-page set-up of the tail pages before a free.
static void free_tail_pages_prepare(struct page *head, unsigned int order)
{
	unsigned long n = 1UL << order;
	for (unsigned long i = 1; i < n; i++) {
		struct page *p = head + i;
		if (i == 1)
			p->flags &= ~0xffUL;
		p->lru.next = nullptr;
		p->lru.prev = nullptr;
		p->mapping = nullptr;
		p->index = 0;
		p->private_ = 0;
		p->mapcount.counter = -1;
	}
	page_flag_clear(head, PG_head);
}

// Merges a block of pages no one uses with its free buddies and queues it.
static void free_one_block(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long count = 1UL << order;

	while (order < MAX_ORDER) {
		unsigned long buddy_pfn = pfn ^ (1UL << order);
		if (!pfn_valid(buddy_pfn))
			break;
		struct page *buddy = pfn_to_page(buddy_pfn);
		if (!PageBuddy(buddy) || buddy->private_ != order || page_zonenum(buddy) != page_zonenum(page))
			break;
		free_list_del(buddy, order);
		pfn &= ~(1UL << order);
		order++;
	}
	free_list_add(pfn_to_page(pfn), order);
	free_pages_count += count;
}

static void free_pages_prepared(struct page *page, unsigned int order)
{
	bool compound = PageHead(page);
	if (compound)
		free_tail_pages_prepare(page, order);
	if (!free_page_check(page))
		return;
	page->flags &= PAGE_FLAGS_KEPT_AT_FREE;
	page->private_ = 0;
	page->index = 0;

	unsigned long flags;
	local_irq_save(flags);
	free_one_block(page, order);
	local_irq_restore(flags);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page_ref_dec_and_test(page))
		return;
	free_pages_prepared(page, order);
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
		free_pages_prepared(head, compound_order(head));
}

void pages_free_boot(struct page *page, unsigned int order)
{
	free_lists_init();
	unsigned long n = 1UL << order;
	for (unsigned long i = 0; i < n; i++) {
		page_flag_clear(page + i, PG_reserved);
		set_page_count(page + i, 0);
	}
	zone_managed_pages += n;
	free_pages_prepared(page, order);
}

// Takes the smallest free block that holds 2^order pages and splits off the rest.
static struct page *take_block(unsigned int order)
{
	for (unsigned int o = order; o <= MAX_ORDER; o++) {
		struct list_head *list = &free_lists[o].lists[0];
		if (list_empty(list))
			continue;
		struct page *page = list_first_entry(list, struct page, lru);
		free_list_del(page, o);
		while (o > order) {
			o--;
			free_list_add(page + (1UL << o), o);
		}
		free_pages_count -= 1UL << order;
		return page;
	}
	return nullptr;
}

static void prep_new_page(struct page *page, unsigned int order, gfp_t gfp)
{
	unsigned long n = 1UL << order;
	page->private_ = 0;
	page->lru.next = nullptr;
	page->lru.prev = nullptr;
	set_page_count(page, 1);

	if ((gfp & __GFP_ZERO) && !(gfp & __GFP_ZEROTAGS))
		memset(page_address(page), 0, PAGE_SIZE << order);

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
			struct page *third = page + 2;
			struct list_head *link = (struct list_head *)&third->lru_second_word;
			link->next = link;
			link->prev = link;
		}
	}
}

struct page *page_alloc_take(gfp_t gfp, unsigned int order)
{
	if (order > MAX_ORDER)
		return nullptr;
	free_lists_init();
	unsigned long flags;
	local_irq_save(flags);
	struct page *page = take_block(order);
	local_irq_restore(flags);
	if (page)
		prep_new_page(page, order, gfp);
	return page;
}

static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);

void warn_alloc(gfp_t gfp, void *nodemask, const char *fmt, ...)
{
	(void)nodemask;
	if ((gfp & __GFP_NOWARN) || !___ratelimit(&nopage_rs, "warn_alloc"))
		return;
	char text[96];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	pr_warn("%s: %s, mode:%#x(%pGg), nodemask=(null)\n", current->comm, text, gfp, &gfp);
	dump_stack();
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask)
{
	(void)preferred_nid;
	if (order > MAX_ORDER) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	gfp &= gfp_allowed_mask;
	if (alloc_fault_inject_check(gfp, order))
		return nullptr;
	struct page *page = page_alloc_take(gfp, order);
	if (!page)
		warn_alloc(gfp, nodemask, "page allocation failure: order:%u", order);
	return page;
}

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

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	if (gfp & (__GFP_COMP | __GFP_HIGHMEM)) {
		WARN_ON_ONCE(1);
		gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
	}
	unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return nullptr;
	struct page *page = virt_to_page((void *)addr);
	unsigned long used = PAGE_ALIGN(size) >> PAGE_SHIFT;
	split_page(page, order);
	for (unsigned long i = used; i < (1UL << order); i++)
		__free_pages(page + i, 0);
	return (void *)addr;
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);
	for (; addr && addr < end; addr += PAGE_SIZE)
		free_page(addr);
}
