// Truncation and invalidation of a mapping's page cache: removing what an
// evicted inode still caches, and dropping the clean pages nobody uses.
// The page cache's own insertion and lookup grow beside these.
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/xarray.h>
#include <zelvo/bitops.h>
#include <zelvo/rmap.h>
#include <zelvo/pagemap.h>

// Takes one entry out of the index; a page loses the index's reference.
static void mapping_remove_entry(struct address_space *mapping, unsigned long index, void *entry)
{
	xa_erase(&mapping->i_pages, index);
	if (xa_is_value(entry))
		return;
	struct page *page = (struct page *)entry;
	page->mapping = nullptr;
	if (mapping->nrpages)
		mapping->nrpages--;
	put_page(page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long last = lend < 0 ? ~0UL : (unsigned long)(lend >> PAGE_SHIFT);
	unsigned long index;
	void *entry;

	if (mapping_empty(mapping))
		return;
	xa_for_each_range(&mapping->i_pages, index, entry, start, last)
		mapping_remove_entry(mapping, index, entry);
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

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	unsigned long index, count = 0;
	void *entry;

	xa_for_each_range(&mapping->i_pages, index, entry, start, end) {
		if (xa_is_value(entry)) {
			mapping_remove_entry(mapping, index, entry);
			continue;
		}
		struct page *page = (struct page *)entry;
		// Busy, dirty or mapped pages stay.
		if (page_flag_test(page, PG_locked) || page_flag_test(page, PG_dirty) ||
		    page_flag_test(page, PG_writeback) || folio_mapped((struct folio *)page))
			continue;
		mapping_remove_entry(mapping, index, entry);
		count++;
	}
	return count;
}
