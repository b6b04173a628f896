// Page-based names of the page-cache and LRU operations, for callers that
// still hold a page: each takes the page's folio (its compound head) and
// calls the folio operation.
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/swap.h>
#include <zelvo/rmap.h>
#include <zelvo/mm.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/ratelimit.h>
#include <zelvo/jiffies.h>

struct address_space *page_mapping(struct page *page) { return folio_mapping(page_folio(page)); }

void unlock_page(struct page *page) { folio_unlock(page_folio(page)); }

void end_page_writeback(struct page *page) { folio_end_writeback(page_folio(page)); }

void wait_on_page_writeback(struct page *page) { folio_wait_writeback(page_folio(page)); }

void wait_for_stable_page(struct page *page) { folio_wait_stable(page_folio(page)); }

void mark_page_accessed(struct page *page) { folio_mark_accessed(page_folio(page)); }

bool set_page_writeback(struct page *page) { return __folio_start_writeback(page_folio(page), false); }

bool set_page_dirty(struct page *page) { return folio_mark_dirty(page_folio(page)); }

bool __set_page_dirty_nobuffers(struct page *page)
{
	struct folio *folio = page_folio(page);
	struct address_space *mapping = folio_mapping(folio);

	// Without a mapping there is nothing to account or mark.
	if (!mapping)
		return noop_dirty_folio(mapping, folio);
	return filemap_dirty_folio(mapping, folio);
}

bool clear_page_dirty_for_io(struct page *page) { return folio_clear_dirty_for_io(page_folio(page)); }

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return filemap_add_folio(mapping, page_folio(page), index, gfp);
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long index, unsigned int fgp_flags,
				gfp_t gfp)
{
	struct folio *folio = __filemap_get_folio(mapping, index, fgp_flags, gfp);

	if (IS_ERR(folio))
		return nullptr;
	return folio_page(folio, index & (folio_nr_pages(folio) - 1));
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index)
{
	return pagecache_get_page(mapping, index, FGP_WRITEBEGIN, mapping_gfp_mask(mapping));
}

bool isolate_lru_page(struct page *page)
{
	static DEFINE_RATELIMIT_STATE(tail_warnings, 5 * HZ, 10);

	if (PageTail(page)) {
		if (__ratelimit(&tail_warnings))
			WARN(1, "trying to isolate tail page\n");
		return false;
	}
	return folio_isolate_from_lru((struct folio *)page);
}

void putback_page_to_lru(struct page *page) { folio_return_to_lru(page_folio(page)); }

void page_add_new_anon_mapping(struct page *page, struct vm_area_struct *area, unsigned long address)
{
	rmap_add_new_anon_folio(page_folio(page), area, address);
}
