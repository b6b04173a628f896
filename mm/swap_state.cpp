// The swap cache: a page cache indexed by swap entry. Each area's slots
// are split into spaces of 16384, each its own address_space, so that far
// apart parts of a big area never share one index tree. A folio sits here
// while it is written out or read back, so that every fault finds the one
// copy; after eviction a working-set shadow keeps its place until the slot
// is freed. Swap-in read-ahead lives here too: around the slot (cluster)
// or around the faulting address (area), sized by how many earlier
// read-ahead pages were used.
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/rmap.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>
#include <zelvo/memcontrol.h>
#include <zelvo/migrate.h>
#include <zelvo/backing-dev.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

#include "internal.h"

struct address_space *swap_cache_spaces[MAX_SWAPFILES];
unsigned int swap_cache_space_count[MAX_SWAPFILES];

static int swap_cache_aops_writepage(struct page *page, struct writeback_control *wbc)
{
	return swap_cache_writepage(page_folio(page), wbc);
}

const struct address_space_operations swap_cache_aops = {
	.writepage = swap_cache_aops_writepage,
	.dirty_folio = noop_dirty_folio,
	.migrate_folio = migrate_folio,
};

struct address_space *swap_cache_space_of(swp_entry_t entry)
{
	unsigned int type = swp_type(entry);
	unsigned long idx = swp_offset(entry) >> SWAP_SPACE_SHIFT;

	if (type >= MAX_SWAPFILES || !swap_cache_spaces[type] || idx >= swap_cache_space_count[type])
		return nullptr;
	return &swap_cache_spaces[type][idx];
}

struct address_space *folio_swap_cache_space(struct folio *folio)
{
	return swap_cache_space_of({ folio->page.private_ });
}

int swap_cache_spaces_create(unsigned int type, unsigned long slots)
{
	unsigned int nr = (unsigned int)((slots + SWAP_SPACE_SLOTS - 1) >> SWAP_SPACE_SHIFT);
	auto *spaces = (struct address_space *)kvcalloc(nr, sizeof(struct address_space), GFP_KERNEL);

	if (!spaces)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr; i++) {
		struct address_space *space = &spaces[i];
		xa_init_flags(&space->i_pages, XA_FLAGS_LOCK_IRQ);
		atomic_set(&space->i_mmap_writable, 0);
		space->a_ops = &swap_cache_aops;
		// Write-back never walks the swap cache by tags.
		space->flags |= 1UL << AS_NO_WRITEBACK_TAGS;
	}
	swap_cache_spaces[type] = spaces;
	swap_cache_space_count[type] = nr;
	return 0;
}

void swap_cache_spaces_free(unsigned int type)
{
	kvfree(swap_cache_spaces[type]);
	swap_cache_spaces[type] = nullptr;
	swap_cache_space_count[type] = 0;
}

/* ---- Insertion and deletion ------------------------------------------------ */

int swap_cache_insert_folio(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp)
{
	struct address_space *space = swap_cache_space_of(entry);
	long nr = (long)folio_nr_pages(folio);
	unsigned long idx = swp_offset(entry);

	if (shadowp)
		*shadowp = nullptr;
	if (!space)
		return -EINVAL;
	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_locked));
	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_swapbacked));

	XA_STATE(xas, &space->i_pages, idx);
	mapping_set_update(&xas, space);
	page_ref_add(&folio->page, (int)nr);
	page_flag_set(&folio->page, PG_swapcache);
	folio->page.private_ = entry.val;
	do {
		xas_lock_irq(&xas);
		xas_set(&xas, idx);
		for (long i = 0; i < nr; i++) {
			void *old = xas_load(&xas);
			if (xa_is_value(old) && shadowp)
				*shadowp = old;
			xas_store(&xas, folio);
			if (xas_error(&xas))
				goto unlock;
			xas_next(&xas);
		}
		space->nrpages += (unsigned long)nr;
		__mod_lruvec_page_state(&folio->page, NR_FILE_PAGES, nr);
		__mod_lruvec_page_state(&folio->page, NR_SWAPCACHE, nr);
unlock:
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));

	if (!xas_error(&xas))
		return 0;
	page_flag_clear(&folio->page, PG_swapcache);
	folio->page.private_ = 0;
	__atomic_fetch_sub(&folio->page._refcount.counter, (int)nr, __ATOMIC_RELEASE);
	return xas_error(&xas);
}

void swap_cache_remove_folio(struct folio *folio, swp_entry_t entry, void *shadow)
{
	struct address_space *space = swap_cache_space_of(entry);
	long nr = (long)folio_nr_pages(folio);

	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_locked));
	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_swapcache));
	WARN_ON_ONCE(page_flag_test(&folio->page, PG_writeback));
	if (space) {
		XA_STATE(xas, &space->i_pages, swp_offset(entry));
		mapping_set_update(&xas, space);
		for (long i = 0; i < nr; i++) {
			void *old = xas_store(&xas, shadow);
			WARN_ON_ONCE(old != folio);
			xas_next(&xas);
		}
		space->nrpages -= (unsigned long)nr;
	}
	folio->page.private_ = 0;
	page_flag_clear(&folio->page, PG_swapcache);
	__mod_lruvec_page_state(&folio->page, NR_FILE_PAGES, -nr);
	__mod_lruvec_page_state(&folio->page, NR_SWAPCACHE, -nr);
}

// The cache's claim on the slot and its references on the folio go.
void swap_cache_delete_folio(struct folio *folio)
{
	swp_entry_t entry = { folio->page.private_ };
	struct address_space *space = swap_cache_space_of(entry);

	if (space)
		xa_lock_irq(&space->i_pages);
	swap_cache_remove_folio(folio, entry, nullptr);
	if (space)
		xa_unlock_irq(&space->i_pages);
	put_swap_folio(folio, entry);
	for (unsigned long i = folio_nr_pages(folio); i; i--)
		put_page(&folio->page);
}

void swap_cache_replace_folio(struct folio *old, struct folio *copy)
{
	swp_entry_t entry = { old->page.private_ };
	struct address_space *space = swap_cache_space_of(entry);

	if (!space)
		return;
	XA_STATE(xas, &space->i_pages, swp_offset(entry));
	xas_lock_irq(&xas);
	WARN_ON_ONCE(xas_store(&xas, copy) != old);
	xas_unlock_irq(&xas);
}

bool add_to_swap(struct folio *folio)
{
	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_locked));
	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_uptodate));
	swp_entry_t entry = swap_slot_alloc_for_folio(folio);
	if (!entry.val)
		return false;
	// Reclaim may not wait here, nor dip into the reserves, nor complain.
	if (swap_cache_insert_folio(folio, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr)) {
		put_swap_folio(folio, entry);
		return false;
	}
	folio_mark_dirty(folio);
	return true;
}

/* ---- Shadows ------------------------------------------------------------------ */

void *swap_cache_shadow_get(swp_entry_t entry)
{
	struct address_space *space = swap_cache_space_of(entry);

	if (!space)
		return nullptr;
	void *e = xa_load(&space->i_pages, swp_offset(entry));
	return xa_is_value(e) ? e : nullptr;
}

void swap_cache_shadows_clear(int type, unsigned long begin, unsigned long end)
{
	unsigned long cur = begin;

	for (;;) {
		struct address_space *space = swap_cache_space_of(swp_entry((unsigned int)type, cur));
		unsigned long space_end = ((cur >> SWAP_SPACE_SHIFT) + 1) << SWAP_SPACE_SHIFT;
		unsigned long last = end < space_end - 1 ? end : space_end - 1;
		if (!space)
			return;
		XA_STATE(xas, &space->i_pages, cur);
		mapping_set_update(&xas, space);
		void *old;
		xa_lock_irq(&space->i_pages);
		xas_for_each(&xas, old, last) {
			if (xa_is_value(old))
				xas_store(&xas, nullptr);
		}
		xa_unlock_irq(&space->i_pages);
		if (last >= end)
			return;
		cur = space_end;
	}
}

/* ---- Look-ups -------------------------------------------------------------------- */

// Whether read-ahead follows the faulting addresses rather than the slots.
bool vma_ra_enabled = true;
static inline bool swap_area_ra_in_use(void)
{
	return READ_ONCE(vma_ra_enabled) && !atomic_read(&nr_rotate_swap);
}

atomic_t cluster_ra_hits = ATOMIC_INIT(4);
unsigned long cluster_ra_prev_offset;
atomic_t cluster_ra_last_window;

struct folio *swap_cache_lookup_folio(swp_entry_t entry, struct vm_area_struct *area, unsigned long addr)
{
	struct address_space *space = swap_cache_space_of(entry);

	if (!space)
		return nullptr;
	void *e = filemap_lookup_entry(space, swp_offset(entry));
	if (!e || xa_is_value(e))
		return nullptr;
	auto *folio = (struct folio *)e;
	if (folio_test_large(folio))
		return folio;
	bool hit = folio_test_readahead(folio);
	if (hit)
		page_flag_clear(&folio->page, PG_reclaim);
	bool area_ra = swap_area_ra_in_use();
	if (area_ra && area) {
		unsigned long s = READ_ONCE(area->swap_ra_state);
		unsigned long hits = s ? SWAP_RA_HITS(s) : 4;
		unsigned long win = SWAP_RA_WIN(s);
		if (hit && hits < SWAP_RA_HITS_MAX)
			hits++;
		WRITE_ONCE(area->swap_ra_state, SWAP_RA_STATE(addr, win, hits));
	}
	if (hit) {
		count_vm_event(SWAP_RA_HIT);
		if (!area || !area_ra)
			atomic_inc(&cluster_ra_hits);
	}
	return folio;
}

struct folio *cache_get_incore_folio(struct address_space *mapping, unsigned long index)
{
	void *e = filemap_lookup_entry(mapping, index);

	if (!e)
		return (struct folio *)ERR_PTR(-ENOENT);
	if (!xa_is_value(e))
		return (struct folio *)e;
	if (!shmem_mapping(mapping))
		return (struct folio *)ERR_PTR(-ENOENT);
	swp_entry_t swp = { xa_to_value(e) };
	if (non_swap_entry(swp))
		return (struct folio *)ERR_PTR(-ENOENT);
	struct swap_info_struct *si = get_swap_device(swp);
	if (!si)
		return (struct folio *)ERR_PTR(-ENOENT);
	struct folio *folio = swap_cache_lookup_folio(swp, nullptr, 0);
	put_swap_device(si);
	return folio ? folio : (struct folio *)ERR_PTR(-ENOENT);
}

/* ---- Reading into the cache ---------------------------------------------------------- */

struct page *swap_cache_read_async_locked(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area,
					  unsigned long addr, bool *allocated)
{
	(void)area;
	(void)addr;
	*allocated = false;
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return nullptr;
	struct folio *folio;
	void *shadow = nullptr;

	for (;;) {
		struct address_space *space = swap_cache_space_of(entry);
		void *e = space ? filemap_lookup_entry(space, swp_offset(entry)) : nullptr;
		if (e && !xa_is_value(e)) {
			folio = (struct folio *)e;
			put_swap_device(si);
			return folio_page(folio, swp_offset(entry) - swp_offset({ folio->page.private_ }));
		}
		// Nobody holds the slot any more: its cached copy is on the way out.
		if (!swap_entry_use_count(si, entry) && swap_slot_cache_in_use())
			goto fail_put;
		folio = __folio_alloc(gfp, 0, NUMA_NO_NODE, nullptr);
		if (!folio)
			goto fail_put;
		int err = swap_cache_claim(entry);
		if (!err)
			break;
		put_page(&folio->page);
		if (err != -EEXIST)
			goto fail_put;
		// Another task is adding or deleting this slot's folio.
		schedule_timeout_uninterruptible(1);
	}

	// Nobody sees it yet: plain stores take the lock.
	folio->page.flags |= (1UL << PG_locked) | (1UL << PG_swapbacked);
	if (mem_cgroup_charge_swapin(folio, nullptr, gfp, entry))
		goto fail_unlock;
	if (swap_cache_insert_folio(folio, entry, gfp & GFP_RECLAIM_MASK, &shadow))
		goto fail_unlock;
	memcg_swapin_uncharge_swap(entry);
	if (shadow)
		workingset_handle_refault(folio, shadow);
	folio_add_lru(folio);
	*allocated = true;
	put_swap_device(si);
	return &folio->page;

fail_unlock:
	put_swap_folio(folio, entry);
	folio_unlock(folio);
	put_page(&folio->page);
fail_put:
	put_swap_device(si);
	return nullptr;
}

struct page *swap_cache_read_async(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
				   struct swap_iocb **plug)
{
	bool allocated;
	struct page *page = swap_cache_read_async_locked(entry, gfp, area, addr, &allocated);

	if (page && allocated)
		swap_read_folio(page_folio(page), false, plug);
	return page;
}

void swap_cache_free_page_slot(struct page *page)
{
	struct folio *folio = page_folio(page);

	if (!page_flag_test(&folio->page, PG_swapcache) || folio_mapped(folio) || !folio_trylock(folio))
		return;
	folio_release_swap_slot(folio);
	folio_unlock(folio);
}

void pages_release_with_swap_slots(struct page **pages, unsigned int nr)
{
	lru_drain_local();
	for (unsigned int i = 0; i < nr; i++)
		swap_cache_free_page_slot((struct page *)((unsigned long)pages[i] & ~3UL));
	release_pages(pages, nr);
}

void swap_cache_print_info(void)
{
	printk("%lu pages in swap cache\n", (unsigned long)global_node_page_state(NR_SWAPCACHE));
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

/* ---- Read-ahead ------------------------------------------------------------------------ */

unsigned int swap_ra_window(unsigned long prev, unsigned long cur, unsigned int hits, unsigned int max,
			    unsigned int prev_win)
{
	unsigned int pages = hits + 2;

	if (pages == 2) {
		// No hits: only a sequential step earns a second page.
		pages = (cur == prev + 1 || cur + 1 == prev) ? 2 : 1;
	} else {
		unsigned int p = 4;
		while (p < pages)
			p <<= 1;
		pages = p;
	}
	if (pages > max)
		pages = max;
	// The window halves at most per step.
	if (pages < prev_win / 2)
		pages = prev_win / 2;
	return pages;
}

static unsigned int cluster_ra_window(unsigned long offset)
{
	unsigned int max = 1U << READ_ONCE(page_cluster);

	if (max <= 1)
		return 1;
	unsigned int hits = (unsigned int)atomic_xchg(&cluster_ra_hits, 0);
	unsigned int pages = swap_ra_window(cluster_ra_prev_offset, offset, hits, max,
					    (unsigned int)atomic_read(&cluster_ra_last_window));
	if (!hits)
		WRITE_ONCE(cluster_ra_prev_offset, offset);
	atomic_set(&cluster_ra_last_window, (int)pages);
	return pages;
}

// Reads one slot of a read-ahead window into the cache; the faulting one keeps no mark.
static void swap_ra_one(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
			bool is_fault, struct swap_iocb **plug)
{
	bool allocated;
	struct page *page = swap_cache_read_async_locked(entry, gfp, area, addr, &allocated);

	if (!page)
		return;
	if (allocated) {
		swap_read_folio(page_folio(page), false, plug);
		if (!is_fault) {
			page_flag_set(page, PG_reclaim);
			count_vm_event(SWAP_RA);
		}
	}
	put_page(page);
}

static struct page *swap_ra_finish(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr)
{
	bool allocated;
	struct page *page = swap_cache_read_async_locked(entry, gfp, area, addr, &allocated);

	if (page && allocated)
		swap_read_folio(page_folio(page), false, nullptr);
	return page;
}

struct page *swap_readahead_cluster(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf ? vmf->area : nullptr;
	unsigned long addr = vmf ? vmf->address : 0;
	unsigned long offset = swp_offset(entry);
	unsigned int win = cluster_ra_window(offset);
	struct swap_info_struct *si = swap_entry_area(entry);

	if (win > 1 && si) {
		unsigned long mask = win - 1;
		unsigned long start = offset & ~mask, end = offset | mask;
		if (!start)
			start = 1;
		if (end >= si->max)
			end = si->max - 1;
		struct blk_plug bplug;
		struct swap_iocb *plug = nullptr;
		blk_start_plug(&bplug);
		for (unsigned long o = start; o <= end; o++)
			swap_ra_one(swp_entry(swp_type(entry), o), gfp, area, addr, o == offset, &plug);
		blk_finish_plug(&bplug);
		swap_read_flush_batch(plug);
		lru_drain_local();
	}
	return swap_ra_finish(entry, gfp, area, addr);
}

// The 4 MiB of address space that one page table maps.
#define SWAP_RA_TABLE_PAGES 1024UL

struct page *swap_readahead_for_fault(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;

	if (!swap_area_ra_in_use())
		return swap_readahead_cluster(entry, gfp, vmf);
	int pc = READ_ONCE(page_cluster);
	unsigned int max = 1U << (pc < 5 ? pc : 5);
	unsigned long addr = vmf->address;
	unsigned long c = addr >> PAGE_SHIFT;

	if (max > 1) {
		unsigned long s = READ_ONCE(area->swap_ra_state);
		unsigned long p = SWAP_RA_ADDR(s) >> PAGE_SHIFT;
		unsigned int hits = s ? (unsigned int)SWAP_RA_HITS(s) : 4;
		unsigned int win = swap_ra_window(p, c, hits, max, (unsigned int)SWAP_RA_WIN(s));
		WRITE_ONCE(area->swap_ra_state, SWAP_RA_STATE(addr, win, 0));
		if (win > 1) {
			unsigned long l, r;
			if (c == p + 1) {
				l = c;
				r = c + win;
			} else if (p == c + 1) {
				l = c + 1 >= win ? c - win + 1 : 0;
				r = c + 1;
			} else {
				l = c >= (win - 1) / 2 ? c - (win - 1) / 2 : 0;
				r = l + win;
			}
			unsigned long block = c & ~(SWAP_RA_TABLE_PAGES - 1);
			unsigned long start = l, end = r;
			if (start < (area->start >> PAGE_SHIFT))
				start = area->start >> PAGE_SHIFT;
			if (start < block)
				start = block;
			if (end > (area->end >> PAGE_SHIFT))
				end = area->end >> PAGE_SHIFT;
			if (end > block + SWAP_RA_TABLE_PAGES)
				end = block + SWAP_RA_TABLE_PAGES;
			struct blk_plug bplug;
			struct swap_iocb *plug = nullptr;
			blk_start_plug(&bplug);
			pmd_t *pmd = vmf->dir_entry ? vmf->dir_entry : pmd_offset_of(area->mm, addr);
			for (unsigned long pg = start; pg < end; pg++) {
				pte_t *pte = pte_map_nolock(pmd, pg << PAGE_SHIFT, nullptr);
				if (!pte)
					break;
				pte_t v = READ_ONCE(*pte);
				if (pte_none(v) || pte_present(v))
					continue;
				swp_entry_t e = pte_to_swp_entry(v);
				if (non_swap_entry(e))
					continue;
				swap_ra_one(e, gfp, area, pg << PAGE_SHIFT, pg == c, &plug);
			}
			blk_finish_plug(&bplug);
			swap_read_flush_batch(plug);
			lru_drain_local();
		}
	}
	return swap_ra_finish(entry, gfp, area, addr);
}

/* ---- /sys/kernel/mm/swap --------------------------------------------------------------- */

static ssize_t vma_ra_enabled_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", READ_ONCE(vma_ra_enabled) ? "true" : "false");
}

static ssize_t vma_ra_enabled_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t len)
{
	bool on;
	int err = kstrtobool(buf, &on);

	if (err)
		return err;
	WRITE_ONCE(vma_ra_enabled, on);
	return (ssize_t)len;
}

static struct kobj_attribute vma_ra_enabled_attr = __ATTR(vma_ra_enabled, 0644, vma_ra_enabled_show,
							  vma_ra_enabled_store);
static struct attribute *swap_attrs[] = { &vma_ra_enabled_attr.attr, nullptr };
static const struct attribute_group swap_attr_group = { .attrs = swap_attrs };

int swap_sysfs_init(void)
{
	struct kobject *swap_kobj = kobject_create_and_add("swap", mm_kobj);

	if (!swap_kobj) {
		pr_err("failed to create swap kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(swap_kobj, &swap_attr_group);
	if (err) {
		pr_err("failed to register swap group\n");
		kobject_put(swap_kobj);
		return err;
	}
	return 0;
}
subsys_initcall(swap_sysfs_init);

// The migration holds the folio lock for as long as its entries stand.
void migration_entry_wait_pte(struct mm_struct *mm, pgd_t *pmd, unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = pte_map_lock(mm, pmd, addr, &ptl);

	if (!pte)
		return;
	pte_t entry = *pte;
	if (!is_swap_pte(entry) || !is_migration_entry(pte_to_swp_entry(entry))) {
		pte_unmap_unlock(pte, ptl);
		return;
	}
	migration_entry_wait_unlock(pte_to_swp_entry(entry), ptl);
}
