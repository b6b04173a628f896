// The folio-level steps of write-back and release that migration uses.
// Nothing submits write-back yet, so waiting for it is waiting for the
// bit that a test or a driver clears.
#include <zelvo/writeback.h>
#include <zelvo/buffer_head.h>
#include <zelvo/fs.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>

void folio_wait_writeback(struct folio *folio)
{
	while (page_flag_test(&folio->page, PG_writeback))
		schedule();
}

void folio_end_writeback(struct folio *folio)
{
	__atomic_fetch_and(&folio->page.flags, ~(1UL << PG_writeback), __ATOMIC_RELEASE);
}

bool folio_clear_dirty_for_io(struct folio *folio)
{
	return __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_dirty), __ATOMIC_ACQ_REL) & (1UL << PG_dirty);
}

bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
	if (!page_flag_test(&folio->page, PG_private))
		return true;
	if (page_flag_test(&folio->page, PG_writeback))
		return false;
	struct address_space *mapping = folio_mapping(folio);
	if (mapping && mapping->a_ops && mapping->a_ops->release_folio)
		return mapping->a_ops->release_folio(folio, gfp);
	return try_to_free_buffers(folio);
}
