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

// Splicing between files. Pipes and their buffers come with the splice
// layer; until then a direct splice copies through a bounce page.
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
			 unsigned int flags)
{
	(void)flags;
	if (!(out->f_mode & FMODE_WRITE))
		return -EBADF;
	if (out->f_flags & O_APPEND)
		return -EINVAL;
	auto *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ssize_t done = 0;
	while ((size_t)done < len) {
		size_t chunk = len - (size_t)done < PAGE_SIZE ? len - (size_t)done : PAGE_SIZE;
		ssize_t got = kernel_read(in, buf, chunk, ppos);
		if (got <= 0) {
			if (!done)
				done = got;
			break;
		}
		// The callers hold the output's freeze protection already.
		ssize_t put = __kernel_write(out, buf, (size_t)got, opos);
		if (put <= 0) {
			if (!done)
				done = put;
			break;
		}
		done += put;
		if (put < got) {
			// What was read but not written is read again next time.
			*ppos -= got - put;
			break;
		}
	}
	kfree(buf);
	return done;
}
