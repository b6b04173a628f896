// Buffered writes over extent-mapped files. Extents whose blocks are kept
// with buffer heads (IOMAP_F_BUFFER_HEAD) go through the mapping's own
// write_begin and write_end, which map blocks the buffer-head way; extents
// without them need per-folio block state, which nothing keeps yet, and
// are refused.
#include <zelvo/iomap.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/uio.h>

// One extent's part of the write: the iterator is cut to the step and restored after.
static s64 iomap_write_step(struct iomap_cursor *cur, struct kiocb *iocb, struct iov_iter *from)
{
	u64 step = iomap_cursor_length(cur);
	size_t rest = 0;

	if (!(cur->iomap.flags & IOMAP_F_BUFFER_HEAD))
		return -EOPNOTSUPP;
	if (iov_iter_count(from) > step) {
		rest = iov_iter_count(from) - (size_t)step;
		from->count -= rest;
	}
	ssize_t written = generic_perform_write(iocb, from);
	from->count += rest;
	return written;
}

ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	ssize_t written = 0;
	int ret;

	cur.inode = iocb->ki_filp->f_mapping->host;
	cur.pos = iocb->ki_pos;
	cur.len = iov_iter_count(from);
	cur.flags = IOMAP_WRITE;
	if (iocb->ki_flags & IOCB_NOWAIT)
		cur.flags |= IOMAP_NOWAIT;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0) {
		cur.processed = iomap_write_step(&cur, iocb, from);
		if (cur.processed > 0)
			written += cur.processed;
	}
	return written ? written : ret;
}
