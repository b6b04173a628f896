// Truncation and invalidation of a mapping's page cache: removing what an
// evicted inode still caches, and dropping the clean pages nobody uses.
// Folios leave through the page cache's own removal, locked; shadow
// entries are taken out with the index's shadow-node hook.
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/xarray.h>
#include <zelvo/bitops.h>
#include <zelvo/rmap.h>
#include <zelvo/err.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

static void mapping_remove_value(struct address_space *mapping, unsigned long index, void *entry)
{
	XA_STATE(xas, &mapping->i_pages, index);

	mapping_set_update(&xas, mapping);
	xas_lock_irq(&xas);
	if (xas_load(&xas) == entry)
		xas_store(&xas, nullptr);
	xas_unlock_irq(&xas);
	if (mapping->host && mapping_shrinkable(mapping))
		inode_add_lru(mapping->host);
}

// Takes the folio at index out of the cache if keep() does not object;
// whether it went.
static bool mapping_remove_folio(struct address_space *mapping, unsigned long index,
				 bool (*keep)(struct folio *folio))
{
	struct folio *folio = __filemap_get_folio(mapping, index, FGP_LOCK, 0);
	bool removed = false;

	if (IS_ERR(folio))
		return false;
	if (!keep || !keep(folio)) {
		folio_wait_writeback(folio);
		filemap_delete_folio(folio);
		removed = true;
	}
	folio_unlock(folio);
	put_page(&folio->page);
	return removed;
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long last = lend < 0 ? ~0UL : (unsigned long)(lend >> PAGE_SHIFT);
	unsigned long index;
	void *entry;

	if (mapping_empty(mapping))
		return;
	xa_for_each_range(&mapping->i_pages, index, entry, start, last) {
		if (xa_is_value(entry))
			mapping_remove_value(mapping, index, entry);
		else
			mapping_remove_folio(mapping, index, nullptr);
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	// No new page may come in from here on.
	set_bit(AS_EXITING, &mapping->flags);
	truncate_inode_pages(mapping, 0);
}

// Busy, dirty or mapped folios stay.
static bool folio_in_use(struct folio *folio)
{
	return page_flag_test(&folio->page, PG_dirty) || page_flag_test(&folio->page, PG_writeback) ||
	       folio_mapped(folio);
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	unsigned long index, count = 0;
	void *entry;

	xa_for_each_range(&mapping->i_pages, index, entry, start, end) {
		if (xa_is_value(entry)) {
			mapping_remove_value(mapping, index, entry);
			continue;
		}
		struct folio *folio = (struct folio *)entry;
		if (page_flag_test(&folio->page, PG_locked) || folio_in_use(folio))
			continue;
		if (mapping_remove_folio(mapping, index, folio_in_use))
			count++;
	}
	return count;
}
