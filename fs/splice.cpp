// Splice: moving pages between files and pipes without copying them
// through user memory. So far the slot operations of page-cache pages,
// which the page cache's splice read puts into pipes.
#include <zelvo/pipe_fs_i.h>
#include <zelvo/pagemap.h>
#include <zelvo/mm.h>
#include <zelvo/errno.h>

// A page spliced before its read finished is checked when it is used.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);

	(void)pipe;
	if (page_flag_test(&folio->page, PG_uptodate))
		return 0;
	folio_lock(folio);
	int err = 0;
	// Truncated meanwhile: the data is gone.
	if (!folio->page.mapping)
		err = -ENODATA;
	else if (!page_flag_test(&folio->page, PG_uptodate))
		err = -EIO;
	folio_unlock(folio);
	return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Stealing (moving the page into another cache) comes with splice into files.
const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.try_steal = nullptr,
	.get = generic_pipe_buf_get,
};
