// Truncation and invalidation of a mapping's page cache. Truncation takes
// out every folio of a byte range whatever its state, waiting for locks
// and write-back, and zeroes the uncovered parts of the folios at its
// edges: size changes, hole punching and inode eviction use it.
// Invalidation drops only what can go without waiting or writing, and
// says how much went; the strict form also unmaps and launders. Work goes
// in batches of one folio_batch with the entries' indices beside it, on
// the stack. tmpfs keeps its swap entries in the index: those value
// entries are left alone here.
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/xarray.h>
#include <zelvo/bitops.h>
#include <zelvo/rmap.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/gfp.h>
#include <zelvo/stat.h>
#include <limits.h>

static bool folio_flag(const struct folio *folio, int bit) { return page_flag_test(&folio->page, bit); }

// Private data of either kind, or a mapping that wants its hooks always.
static bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	return folio_flag(folio, PG_private) || folio_flag(folio, PG_private_2) ||
	       (mapping && mapping_release_always(mapping));
}

static void mapping_offer_inode(struct address_space *mapping)
{
	if (mapping->host && mapping_shrinkable(mapping))
		inode_add_lru(mapping->host);
}

void folio_invalidate(struct folio *folio, size_t offset, size_t length)
{
	const struct address_space_operations *aops = folio->page.mapping ? folio->page.mapping->a_ops : nullptr;

	if (aops && aops->invalidate_folio)
		aops->invalidate_folio(folio, offset, length);
}

void truncate_prepare_folio(struct folio *folio)
{
	if (folio_mapped(folio))
		folio_unmap_from_mappings(folio);
	if (folio_needs_release(folio))
		folio_invalidate(folio, 0, folio_size(folio));
	// After the hook: invalidation may dirty the folio again.
	if (folio_flag(folio, PG_dirty))
		__folio_cancel_dirty(folio);
	page_flag_clear(&folio->page, PG_mappedtodisk);
}

int truncate_one_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio->page.mapping != mapping)
		return -EIO;
	truncate_prepare_folio(folio);
	filemap_delete_folio(folio);
	return 0;
}

bool truncate_partial_folio(struct folio *folio, loff_t lstart, loff_t lend)
{
	loff_t pos = (loff_t)folio->page.index << PAGE_SHIFT;
	size_t size = folio_size(folio);
	size_t offset = pos < lstart ? (size_t)(lstart - pos) : 0;
	size_t length;

	if ((u64)(pos + (loff_t)size) <= (u64)lend)
		length = size - offset;
	else
		length = (size_t)(lend + 1 - pos) - offset;
	folio_wait_writeback(folio);
	if (length == size) {
		truncate_prepare_folio(folio);
		filemap_delete_folio(folio);
		return true;
	}
	BUG_ON(offset + length > size);
	memset((char *)folio_address(folio) + offset, 0, length);
	// The instruction cache must be made coherent before the page runs.
	for (unsigned long i = 0; i < folio_nr_pages(folio); i++)
		page_flag_clear(&folio->page + i, PG_arch_1);
	if (folio_needs_release(folio))
		folio_invalidate(folio, offset, length);
	// Without large folios there is nothing to split: the edge is dealt with.
	return true;
}

void truncate_value_entries(struct address_space *mapping, struct folio_batch *fbatch, unsigned long *indices)
{
	unsigned int n = folio_batch_count(fbatch), i, kept;

	if (shmem_mapping(mapping))
		return;
	for (i = 0; i < n; i++)
		if (xa_is_value(fbatch->entries[i]))
			break;
	if (i == n)
		return;
	kept = i;
	XA_STATE(xas, &mapping->i_pages, indices[i]);
	mapping_set_update(&xas, mapping);
	xas_lock_irq(&xas);
	for (; i < n; i++) {
		struct folio *folio = fbatch->entries[i];
		if (!xa_is_value(folio)) {
			// Folios stay, packed to the front in order.
			fbatch->entries[kept++] = folio;
			continue;
		}
		xas_set(&xas, indices[i]);
		if (xas_load(&xas) == folio)
			xas_store(&xas, nullptr);
	}
	xas_unlock_irq(&xas);
	mapping_offer_inode(mapping);
	fbatch->count = (u8)kept;
}

void page_cache_clear_shadow(struct address_space *mapping, unsigned long index, void *entry)
{
	XA_STATE(xas, &mapping->i_pages, index);

	mapping_set_update(&xas, mapping);
	xas_lock_irq(&xas);
	if (xas_load(&xas) == entry)
		xas_store(&xas, nullptr);
	xas_unlock_irq(&xas);
	mapping_offer_inode(mapping);
}

unsigned long mapping_try_evict_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio_flag(folio, PG_dirty) || folio_flag(folio, PG_writeback))
		return 0;
	// The cache's references and the caller's; more means mapped or in use.
	int expected = (int)folio_nr_pages(folio) + 1 +
		       ((folio_flag(folio, PG_private) || folio_flag(folio, PG_private_2)) ? 1 : 0);
	if (page_ref_count(&folio->page) > expected)
		return 0;
	if (!filemap_release_folio(folio, 0))
		return 0;
	return mapping_remove_clean_folio(mapping, folio);
}

// One locked folio of the slow pass: waited for and removed if still ours.
static void truncate_busy_folio(struct address_space *mapping, struct folio *folio)
{
	folio_lock(folio);
	folio_wait_writeback(folio);
	if (folio->page.mapping == mapping)
		truncate_one_folio(mapping, folio);
	folio_unlock(folio);
}

// The folio at index, locked and referenced, if cached.
static struct folio *truncate_lookup_locked(struct address_space *mapping, loff_t byte)
{
	struct folio *folio = __filemap_get_folio(mapping, (unsigned long)(byte >> PAGE_SHIFT), FGP_LOCK, 0);

	return IS_ERR(folio) ? nullptr : folio;
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	unsigned long indices[FOLIO_BATCH_SIZE];
	struct folio_batch fbatch;
	unsigned long start, end, index;

	if (mapping_empty(mapping))
		return;
	// start: the first wholly covered page; end: one past the last.
	start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	end = lend == -1 ? ULONG_MAX : (unsigned long)((lend + 1) >> PAGE_SHIFT);

	folio_batch_init(&fbatch);
	index = start;
	while (index < end && filemap_get_locked_entries(mapping, &index, end - 1, &fbatch, indices)) {
		truncate_value_entries(mapping, &fbatch, indices);
		// tmpfs swap entries stay in the index; only folios go on.
		folio_batch_drop_value_entries(&fbatch);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			truncate_prepare_folio(fbatch.entries[i]);
		filemap_delete_folio_batch(mapping, &fbatch);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			folio_unlock(fbatch.entries[i]);
		folio_batch_release(&fbatch);
		cond_resched();
	}

	bool same = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
	struct folio *folio = truncate_lookup_locked(mapping, lstart);
	if (folio) {
		loff_t folio_end = ((loff_t)folio->page.index << PAGE_SHIFT) + (loff_t)folio_size(folio);
		same = (u64)lend < (u64)folio_end;
		if (!truncate_partial_folio(folio, lstart, lend)) {
			start = folio->page.index + folio_nr_pages(folio);
			if (same)
				end = folio->page.index;
		}
		folio_unlock(folio);
		put_page(&folio->page);
	}
	if (!same && (folio = truncate_lookup_locked(mapping, lend))) {
		if (!truncate_partial_folio(folio, lstart, lend))
			end = folio->page.index;
		folio_unlock(folio);
		put_page(&folio->page);
	}

	// Sweep again until a pass from the start finds no folio: reads may
	// have added folios meanwhile. tmpfs swap entries stay, so they do not
	// count, or the sweep would never end.
	bool swept_folios = false;
	index = start;
	while (index < end) {
		cond_resched();
		if (!filemap_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			if (index == start || !swept_folios)
				break;
			index = start;
			swept_folios = false;
			continue;
		}
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *f = fbatch.entries[i];
			if (xa_is_value(f))
				continue;
			swept_folios = true;
			truncate_busy_folio(mapping, f);
		}
		truncate_value_entries(mapping, &fbatch, indices);
		folio_batch_drop_value_entries(&fbatch);
		folio_batch_release(&fbatch);
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	// Reclaim leaves no shadows in a mapping that is going away.
	set_bit(AS_EXITING, &mapping->flags);
	if (!mapping_empty(mapping)) {
		// An index update that began before the flag was visible has
		// finished once the lock was free.
		xa_lock_irq(&mapping->i_pages);
		xa_unlock_irq(&mapping->i_pages);
	}
	truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_map;
	loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);

	unmap_mapping_range(mapping, holebegin, 0, true);
	truncate_inode_pages(mapping, newsize);
	// Private copies made while truncating go as well.
	unmap_mapping_range(mapping, holebegin, 0, true);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	unsigned int bsize = 1U << inode->i_block_bits;

	WARN_ON(to > inode->i_size);
	if (from >= to || bsize == PAGE_SIZE)
		return;
	loff_t rounded = (from + bsize - 1) & ~(loff_t)(bsize - 1);
	// Only a page that holds from and gains a hole block past it matters.
	if (to <= rounded || !(rounded & (PAGE_SIZE - 1)))
		return;
	struct page *page = pagecache_get_page(inode->i_map, (unsigned long)(from >> PAGE_SHIFT), FGP_LOCK, 0);
	if (!page)
		return;
	// The next write through a mapping faults, so the file system can
	// allocate the blocks beyond the old end.
	if (folio_mkclean(page_folio(page)))
		set_page_dirty(page);
	unlock_page(page);
	put_page(page);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;

	WRITE_ONCE(inode->i_size, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_map;
	loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
	loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;

	// A punched hole keeps the copy-on-write copies of its pages.
	if ((u64)unmap_end > (u64)unmap_start)
		unmap_mapping_range(mapping, unmap_start, unmap_end + 1 - unmap_start, false);
	truncate_inode_pages_range(mapping, lstart, lend);
}

unsigned long invalidate_unused_range(struct address_space *mapping, unsigned long start, unsigned long end,
				      unsigned long *nr_failed)
{
	unsigned long indices[FOLIO_BATCH_SIZE];
	struct folio_batch fbatch;
	unsigned long index = start, count = 0;

	folio_batch_init(&fbatch);
	while (index <= end && filemap_get_locked_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.entries[i];
			if (xa_is_value(folio)) {
				if (!shmem_mapping(mapping))
					page_cache_clear_shadow(mapping, indices[i], folio);
				count++;
				continue;
			}
			unsigned long r = mapping_try_evict_folio(mapping, folio);
			folio_unlock(folio);
			if (!r) {
				// Reclaim is to find it soon.
				lru_deactivate_file_folio(folio);
				if (nr_failed)
					(*nr_failed)++;
			}
			count += r;
		}
		folio_batch_drop_value_entries(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
		if (!index)
			break;
	}
	return count;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	return invalidate_unused_range(mapping, start, end, nullptr);
}

// The last step of strict invalidation, the folio locked and unmapped: 0
// or -EBUSY when it must stay.
static int invalidate_complete_folio2(struct address_space *mapping, struct folio *folio)
{
	if (folio->page.mapping != mapping)
		return -EBUSY;
	if (!filemap_release_folio(folio, GFP_KERNEL))
		return -EBUSY;
	xa_lock_irq(&mapping->i_pages);
	if (folio_flag(folio, PG_dirty)) {
		xa_unlock_irq(&mapping->i_pages);
		return -EBUSY;
	}
	BUG_ON(folio_flag(folio, PG_private) || folio_flag(folio, PG_private_2));
	__filemap_delete_folio(folio, nullptr);
	xa_unlock_irq(&mapping->i_pages);
	mapping_offer_inode(mapping);
	filemap_free_deleted_folio(mapping, folio);
	return 0;
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end)
{
	unsigned long indices[FOLIO_BATCH_SIZE];
	struct folio_batch fbatch;
	unsigned long index = start;
	bool range_unmapped = false;
	int ret = 0;

	if (mapping_empty(mapping))
		return 0;
	folio_batch_init(&fbatch);
	while (index <= end && filemap_get_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.entries[i];
			if (xa_is_value(folio)) {
				if (!shmem_mapping(mapping))
					page_cache_clear_shadow(mapping, indices[i], folio);
				continue;
			}
			if (!range_unmapped && folio_mapped(folio)) {
				// The rest of the range in one sweep, not one
				// reverse-map walk per folio.
				unmap_mapping_pages(mapping, indices[i], end + 1 - indices[i], false);
				range_unmapped = true;
			}
			folio_lock(folio);
			if (folio->page.mapping != mapping) {
				folio_unlock(folio);
				continue;
			}
			folio_wait_writeback(folio);
			if (folio_mapped(folio))
				folio_unmap_from_mappings(folio);
			BUG_ON(folio_mapped(folio));
			int r = 0;
			if (folio_flag(folio, PG_dirty) && folio->page.mapping == mapping &&
			    mapping->a_ops && mapping->a_ops->launder_folio)
				r = mapping->a_ops->launder_folio(folio);
			if (r < 0)
				ret = r;
			if (!r && invalidate_complete_folio2(mapping, folio))
				ret = -EBUSY;
			folio_unlock(folio);
		}
		folio_batch_drop_value_entries(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
		if (!index)
			break;
	}
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ULONG_MAX);
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
	if (!mapping)
		return -EINVAL;
	// Only regular files: a directory's or a device's pages are not
	// theirs to take away.
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_one_folio(mapping, page_folio(page));
}
