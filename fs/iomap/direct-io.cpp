// Direct I/O over extents: data moves between the caller's buffer and the
// device past the page cache, extent by extent. Mapped and unwritten
// extents get bios of the caller's pages (with the uncovered parts of
// blocks that hold no data yet zeroed on the device), holes read as
// zeroes, inline extents are copied. The last bio's completion finishes
// the request: by waking the submitter, right there, through the kiocb's
// owner, or in the super block's completion worker.
#include "internal.h"
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/pagemap.h>
#include <zelvo/pgtable.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/workqueue.h>
#include <zelvo/writeback.h>

// Runs one direct read or write as a set of bios that share a single iomap_dio. The submission
// loop asks the mapper for one extent at a time, and the handler for that extent adds the bytes it
// covered to the shared size. A reference count ties it together: the submitter holds one, each
// bio adds one, and whoever drops the last decides how the request finishes. Flags set at the
// start and narrowed per extent choose that path. Completion then turns the first recorded error
// or the size into the result, and frees the request.
static void iomap_dio_set_error(struct iomap_dio *dio, int error)
{
	// Only a swap from 0 succeeds, so with bios finishing concurrently the first error stays and
	// later ones are dropped.
	int none = 0;
	__atomic_compare_exchange_n(&dio->error, &none, error, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Needs the last reference, since it frees dio. For a read at 4096 that moved 8192 bytes with a
// sampled size of 5000, the result is 5000 - 4096 = 904.
ssize_t iomap_dio_complete(struct iomap_dio *dio)
{
	const struct iomap_dio_hooks *hooks = dio->hooks;
	struct kiocb *iocb = dio->iocb;
	loff_t offset = iocb->ki_pos;
	ssize_t ret = dio->error;

	// A nonzero return from the hook replaces the result; 0 lets the byte count below stand.
	if (hooks && hooks->end_io)
		ret = hooks->end_io(iocb, (ssize_t)dio->size, (int)ret, dio->flags);
	if (!ret) {
		ret = (ssize_t)dio->size;
		// A read stops at the size the request saw when it started.
		if (!(dio->flags & IOMAP_DIO_WRITE) && offset + ret > dio->i_size)
			ret = (ssize_t)(dio->i_size - offset);
	}
	// Read-ahead or a fault may have cached the old data while the write was out.
	if (!dio->error && dio->size && (dio->flags & IOMAP_DIO_WRITE))
		dio_invalidate_after_write(iocb, (size_t)dio->size);
	// Pairs with inode_dio_begin. It comes after the hook and the invalidation, so whoever waits
	// for direct I/O to drain finds both done.
	inode_dio_end(iocb->ki_filp->f_mapping->host);
	if (ret > 0) {
		iocb->ki_pos += ret;
		// The range end is inclusive: 8192 bytes written at 4096 sync 4096 to 12287. A failed sync
		// replaces the count, but ki_pos stays advanced.
		if (dio->flags & IOMAP_DIO_NEED_SYNC) {
			int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
						  !(iocb->ki_flags & IOCB_SYNC));
			if (err)
				ret = err;
		}
		// Bytes from an earlier part of the call count in the result only, after ki_pos has moved
		// by this request's own bytes.
		if (ret > 0)
			ret += (ssize_t)dio->done_before;
	}
	kfree(dio);
	return ret;
}

static void iomap_dio_complete_aio(struct iomap_dio *dio)
{
	// Fetched first because iomap_dio_complete frees dio before ki_complete is called.
	struct kiocb *iocb = dio->iocb;
	iocb->ki_complete(iocb, iomap_dio_complete(dio));
}

static void iomap_dio_complete_work(struct work_struct *work)
{
	iomap_dio_complete_aio(container_of(work, struct iomap_dio, aio.work));
}

static ssize_t iomap_dio_deferred_complete(void *data) { return iomap_dio_complete((struct iomap_dio *)data); }

void iomap_dio_bio_end_io(struct bio *bio)
{
	struct iomap_dio *dio = (struct iomap_dio *)bio->private_data;
	// The request may be gone once its last reference is.
	bool should_dirty = dio->flags & IOMAP_DIO_DIRTY;
	struct kiocb *iocb = dio->iocb;

	if (bio->status)
		iomap_dio_set_error(dio, blk_status_to_errno(bio->status));
	// Bios that are not the last only give back their pages; dio must not be touched after this
	// drop.
	if (!atomic_dec_and_test(&dio->ref))
		goto release;
	if (dio->wait_for_completion) {
		// The waiter is read before it is cleared: once the field is null the submitter may go on
		// and free dio, so the wake-up uses the local copy.
		struct task_struct *waiter = dio->submit.waiter;
		WRITE_ONCE(dio->submit.waiter, nullptr);
		wake_up_process(waiter);
	} else if (dio->flags & IOMAP_DIO_INLINE_COMP) {
		WRITE_ONCE(iocb->private_, nullptr);
		iomap_dio_complete_aio(dio);
	} else if (dio->flags & IOMAP_DIO_CALLER_COMP) {
		// The owner finishes it from task context; 0 only says the I/O is done.
		iocb->private_ = dio;
		iocb->dio_complete = iomap_dio_deferred_complete;
		iocb->ki_complete(iocb, 0);
	} else {
		// Writes without a caller completion land here, as the hook or the sync may sleep.
		// __iomap_dio_rw made sure the queue exists before the first bio went out.
		INIT_WORK(&dio->aio.work, iomap_dio_complete_work);
		queue_work(iocb->ki_filp->f_mapping->host->i_super->s_dio_done_wq, &dio->aio.work);
	}
release:
	if (should_dirty) {
		bio_check_pages_dirty(bio);
	} else {
		if (bio_flagged(bio, BIO_STATE_PINNED))
			__bio_release_pages(bio, false);
		bio_put(bio);
	}
}

static void iomap_dio_submit_bio(const struct iomap_cursor *cur, struct iomap_dio *dio, struct bio *bio, loff_t pos)
{
	struct kiocb *iocb = dio->iocb;

	// Taken before submission because the bio may complete before the submit call returns.
	atomic_inc(&dio->ref);
	if ((iocb->ki_flags & IOCB_HIPRI) && iocb->ki_complete) {
		bio->opf |= BIO_POLLED;
		if (iocb->ki_flags & IOCB_NOWAIT)
			bio->opf |= BIO_NO_WAIT;
		// Publishes the bio so that the kiocb's owner can find it to poll.
		WRITE_ONCE(iocb->private_, bio);
	}
	if (dio->hooks && dio->hooks->submit_io)
		dio->hooks->submit_io(cur, bio, pos);
	else
		submit_bio(bio);
}

// Zeroes len bytes of the device at pos (inside one block) with the shared zero page.
static void iomap_dio_zero(const struct iomap_cursor *cur, struct iomap_dio *dio, loff_t pos, unsigned int len)
{
	struct bio *bio = bio_alloc(cur->iomap.bdev, 1, BIO_OP_WRITE | BIO_SYNC | BIO_IDLE, GFP_KERNEL);

	bio->cursor.sector = iomap_sector(&cur->iomap, pos);
	bio->private_data = dio;
	bio->end_io = iomap_dio_bio_end_io;
	__bio_add_page(bio, virt_to_page(empty_zero_page), len, 0);
	iomap_dio_submit_bio(cur, dio, bio, pos);
}

// The result sizes the next bio, and 0 also ends the submission loop in iomap_dio_bio_iter.
static unsigned short iomap_dio_vecs(const struct iov_iter *iter)
{
	// A bio-vector iterator lends its own vectors.
	if (iov_iter_is_bvec(iter))
		return 0;
	return (unsigned short)iov_iter_npages(iter, BIO_MAX_VECS);
}

// Returns the bytes issued, 0 to stop the request quietly, or a negative error when nothing was
// issued.
static s64 iomap_dio_bio_iter(const struct iomap_cursor *cur, struct iomap_dio *dio)
{
	const struct iomap *iomap = &cur->iomap;
	struct inode *inode = cur->inode;
	struct block_device *bdev = iomap->bdev;
	struct iov_iter *iter = dio->submit.iter;
	unsigned int block_size = 1u << inode->i_block_bits;
	unsigned int lbs = bdev_logical_block_size(bdev);
	unsigned int dma = bdev->queue ? bdev->queue->limits.dma_alignment : 511;
	loff_t length = (loff_t)iomap_cursor_length(cur);
	loff_t pos = cur->pos;
	bool need_zeroout = false, use_fua = false;
	size_t copied = 0;
	int ret = 0;
	u32 opf;

	// One OR tests both values: with 4096-byte logical blocks, position 8192 and length 512 give
	// 8704, whose low bits are 512, so the request is refused.
	if (((u64)pos | (u64)length) & (lbs - 1) || !iov_iter_is_aligned(iter, dma, lbs - 1))
		return -EINVAL;
	// The flag reaches the end_io hook through dio->flags, telling it that unwritten extents were
	// written.
	if (iomap->type == IOMAP_UNWRITTEN) {
		dio->flags |= IOMAP_DIO_UNWRITTEN;
		need_zeroout = true;
	}
	if (iomap->flags & IOMAP_F_SHARED)
		dio->flags |= IOMAP_DIO_COW;
	if (iomap->flags & IOMAP_F_NEW) {
		need_zeroout = true;
	} else if (iomap->type == IOMAP_MAPPED) {
		// Force-unit-access spares the flush only when no metadata must be committed too.
		if (!(iomap->flags & (IOMAP_F_SHARED | IOMAP_F_DIRTY)) && (dio->flags & IOMAP_DIO_WRITE_THROUGH) &&
		    (bdev_queue_flag(bdev, QUEUE_FLAG_FUA) || !bdev_queue_flag(bdev, QUEUE_FLAG_WC)))
			use_fua = true;
		else if (dio->flags & IOMAP_DIO_NEED_SYNC)
			dio->flags &= ~IOMAP_DIO_CALLER_COMP;
	}

	size_t orig_count = iov_iter_count(iter);
	// The iterator is cut to this extent so that no bio runs past it; the exit path restores the
	// rest.
	if ((loff_t)orig_count > length)
		iter->count = (size_t)length;
	if (!iov_iter_count(iter))
		goto out;

	// Completions that convert extents or sync must run where they may sleep.
	if (need_zeroout || ((dio->flags & IOMAP_DIO_NEED_SYNC) && !use_fua) ||
	    ((dio->flags & IOMAP_DIO_WRITE) && pos >= inode->i_size))
		dio->flags &= ~IOMAP_DIO_CALLER_COMP;
	if (!(dio->flags & (IOMAP_DIO_INLINE_COMP | IOMAP_DIO_CALLER_COMP)))
		dio->iocb->ki_flags &= ~IOCB_HIPRI;

	if (need_zeroout) {
		// With 4096-byte blocks and a write at 5632, pad is 1536 and bytes 4096 to 5631 are
		// zeroed.
		unsigned int pad = (unsigned int)(pos & (block_size - 1));
		if (pad)
			iomap_dio_zero(cur, dio, pos - pad, pad);
	}
	if (dio->flags & IOMAP_DIO_WRITE) {
		opf = BIO_OP_WRITE | BIO_SYNC | BIO_IDLE;
		// A single extent without BIO_FUA clears write-through for the whole request, which keeps
		// the sync at completion.
		if (use_fua)
			opf |= BIO_FUA;
		else
			dio->flags &= ~IOMAP_DIO_WRITE_THROUGH;
	} else {
		opf = BIO_OP_READ;
	}

	{
		unsigned short nr_vecs = iomap_dio_vecs(iter);
		struct bio_set *bs = dio->hooks && dio->hooks->bio_set ? dio->hooks->bio_set : &fs_bio_set;
		do {
			// A failed bio stops the request: nothing more is issued.
			if (dio->error) {
				// The iterator goes back to where this extent began, and returning 0 makes the
				// mapper loop end.
				iov_iter_revert(iter, copied);
				copied = 0;
				ret = 0;
				goto out;
			}
			struct bio *bio = bio_alloc_bioset(bdev, nr_vecs, opf, GFP_KERNEL, bs);
			bio->cursor.sector = iomap_sector(iomap, pos);
			bio->ioprio = dio->iocb->ki_ioprio;
			bio->private_data = dio;
			bio->end_io = iomap_dio_bio_end_io;
			ret = bio_iov_iter_get_pages(bio, iter);
			if (ret) {
				// This bio holds no reference on dio yet, so it is simply dropped. The break still
				// reaches the tail zeroing, since earlier bios may have ended inside a block.
				bio_put(bio);
				break;
			}
			// Saved before submission, after which the bio may already be gone.
			size_t n = bio->cursor.size;
			if (dio->flags & IOMAP_DIO_DIRTY)
				bio_set_pages_dirty(bio);
			dio->size += (loff_t)n;
			copied += n;
			nr_vecs = iomap_dio_vecs(iter);
			if (nr_vecs)
				dio->iocb->ki_flags &= ~IOCB_HIPRI;
			iomap_dio_submit_bio(cur, dio, bio, pos);
			pos += (loff_t)n;
		} while (nr_vecs);
	}

	// A write ending at 7168 in a 4096-byte block has pad 3072, so the last 1024 bytes are zeroed.
	// Otherwise old device contents would show in the rest of the block.
	if (need_zeroout || ((dio->flags & IOMAP_DIO_WRITE) && pos >= inode->i_size)) {
		unsigned int pad = (unsigned int)(pos & (block_size - 1));
		if (pad)
			iomap_dio_zero(cur, dio, pos, block_size - pad);
	}
out:
	// A 64K iterator cut to a 16K extent that was fully issued is left with 48K.
	iter->count = orig_count - copied;
	return copied ? (s64)copied : ret;
}

static s64 iomap_dio_hole_iter(const struct iomap_cursor *cur, struct iomap_dio *dio)
{
	size_t length = iov_iter_zero((size_t)iomap_cursor_length(cur), dio->submit.iter);

	dio->size += (loff_t)length;
	return length ? (s64)length : -EFAULT;
}

static s64 iomap_dio_inline_iter(const struct iomap_cursor *cur, struct iomap_dio *dio)
{
	const struct iomap *iomap = &cur->iomap;
	struct inode *inode = cur->inode;
	struct iov_iter *iter = dio->submit.iter;
	char *data = (char *)iomap->inline_data + (cur->pos - iomap->offset);
	size_t length = (size_t)iomap_cursor_length(cur);
	loff_t pos = cur->pos;
	size_t copied;

	// The copy must stay inside the page holding data: at page offset 4000 with 4096-byte pages,
	// at most 96 bytes fit.
	if (WARN_ON_ONCE(length > PAGE_SIZE - ((unsigned long)data & (PAGE_SIZE - 1))))
		return -EIO;
	if (dio->flags & IOMAP_DIO_WRITE) {
		loff_t size = inode->i_size;
		// A write at 150 into a 100-byte file first clears bytes 100 to 149.
		if (pos > size)
			memset((char *)iomap->inline_data + (size - iomap->offset), 0, (size_t)(pos - size));
		copied = _copy_from_iter(data, length, iter);
		if (copied) {
			if (pos + (loff_t)copied > size)
				inode->i_size = pos + (loff_t)copied;
			mark_inode_dirty(inode);
		}
	} else {
		copied = _copy_to_iter(data, length, iter);
	}
	dio->size += (loff_t)copied;
	return copied ? (s64)copied : -EFAULT;
}

static s64 iomap_dio_iter(const struct iomap_cursor *cur, struct iomap_dio *dio)
{
	switch (cur->iomap.type) {
	case IOMAP_HOLE:
		if (WARN_ON_ONCE(dio->flags & IOMAP_DIO_WRITE))
			return -EIO;
		return iomap_dio_hole_iter(cur, dio);
	case IOMAP_UNWRITTEN:
		// Unwritten blocks hold no valid data, so a read gets zeroes without device I/O.
		if (!(dio->flags & IOMAP_DIO_WRITE))
			return iomap_dio_hole_iter(cur, dio);
		return iomap_dio_bio_iter(cur, dio);
	case IOMAP_MAPPED:
		return iomap_dio_bio_iter(cur, dio);
	case IOMAP_INLINE:
		return iomap_dio_inline_iter(cur, dio);
	case IOMAP_DELALLOC:
		// Buffered data not yet allocated: the caller mixed buffered and direct writes.
		pr_warn_ratelimited("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n",
				    dio->iocb->ki_filp, current->command_name);
		return -EIO;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

// Returns null when there is nothing to do, an error pointer, or a request the caller must pass to
// iomap_dio_complete. After -EIOCBQUEUED the completion side owns it.
struct iomap_dio *__iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
				 const struct iomap_dio_hooks *hooks, unsigned int dio_flags, void *priv,
				 size_t done_before)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	struct iomap_cursor cur = {};
	bool wait_for_completion = !iocb->ki_complete || (dio_flags & IOMAP_DIO_FORCE_WAIT);
	struct blk_plug plug;
	struct iomap_dio *dio;
	int ret = 0;

	cur.inode = inode;
	cur.pos = iocb->ki_pos;
	cur.len = iov_iter_count(iter);
	cur.flags = IOMAP_DIRECT;
	cur.priv = priv;
	if (!cur.len)
		return nullptr;
	dio = (struct iomap_dio *)kmalloc(sizeof(*dio), GFP_KERNEL);
	if (!dio)
		return (struct iomap_dio *)ERR_PTR(-ENOMEM);
	dio->iocb = iocb;
	// The submitter's own reference keeps early bios from finishing the request while extents are
	// still being issued.
	atomic_set(&dio->ref, 1);
	dio->size = 0;
	dio->i_size = inode->i_size;
	dio->hooks = hooks;
	dio->error = 0;
	dio->flags = 0;
	dio->done_before = done_before;
	dio->wait_for_completion = false;
	dio->submit.iter = iter;
	dio->submit.waiter = current;
	if (iocb->ki_flags & IOCB_NOWAIT)
		cur.flags |= IOMAP_NOWAIT;

	if (iov_iter_rw(iter) == READ) {
		dio->flags |= IOMAP_DIO_INLINE_COMP;
		if (cur.pos >= dio->i_size)
			goto out_free;
		if (user_backed_iter(iter))
			dio->flags |= IOMAP_DIO_DIRTY;
		// Dirty cached pages must reach the device first, or the read would miss them.
		ret = dio_write_and_wait_range(iocb, cur.len);
		if (ret)
			goto out_free;
	} else {
		cur.flags |= IOMAP_WRITE;
		dio->flags |= IOMAP_DIO_WRITE;
		if (iocb->ki_flags & IOCB_DIO_CALLER_COMP)
			dio->flags |= IOMAP_DIO_CALLER_COMP;
		if (dio_flags & IOMAP_DIO_OVERWRITE_ONLY) {
			ret = -EAGAIN;
			if (cur.pos >= dio->i_size || cur.pos + (loff_t)cur.len > dio->i_size)
				goto out_free;
			cur.flags |= IOMAP_OVERWRITE_ONLY;
		}
		if (iocb_is_dsync(iocb)) {
			dio->flags |= IOMAP_DIO_NEED_SYNC;
			// Data only: force-unit-access writes can stand in for the flush.
			if (!(iocb->ki_flags & IOCB_SYNC))
				dio->flags |= IOMAP_DIO_WRITE_THROUGH;
		}
		// -EAGAIN passes through; other failures become -ENOTBLK, which asks the caller to use the
		// page cache instead.
		ret = dio_invalidate_cached_range(iocb, cur.len);
		if (ret) {
			if (ret != -EAGAIN)
				ret = -ENOTBLK;
			goto out_free;
		}
		if (!wait_for_completion && !inode->i_super->s_dio_done_wq) {
			ret = sb_init_dio_done_wq(inode->i_super);
			if (ret < 0)
				goto out_free;
		}
	}

	// Begun after the last jump to out_free, so that path has no count to undo.
	inode_dio_begin(inode);
	blk_start_plug(&plug);
	while ((ret = iomap_cursor_next(&cur, ops)) > 0) {
		cur.processed = iomap_dio_iter(&cur, dio);
		// Only the first bio of a request may be polled.
		iocb->ki_flags &= ~IOCB_HIPRI;
	}
	blk_finish_plug(&plug);

	// What was read past the sampled size is not handed back.
	if (iov_iter_rw(iter) == READ && cur.pos >= dio->i_size)
		iov_iter_revert(iter, (size_t)(cur.pos - dio->i_size));
	// Keeps what was transferred before the fault, so the caller can continue from there.
	if (ret == -EFAULT && dio->size && (dio_flags & IOMAP_DIO_PARTIAL)) {
		if (!(iocb->ki_flags & IOCB_NOWAIT))
			wait_for_completion = true;
		ret = 0;
	}
	// The caller writes the rest through the page cache once this part is done.
	if (ret == -ENOTBLK) {
		wait_for_completion = true;
		ret = 0;
	}
	// Recorded rather than returned, because bios already in flight still use dio.
	if (ret < 0)
		iomap_dio_set_error(dio, ret);
	// Still set here, no extent had to give up BIO_FUA, so completion can skip the sync.
	if (dio->flags & IOMAP_DIO_WRITE_THROUGH)
		dio->flags &= ~IOMAP_DIO_NEED_SYNC;

	// Stored before the reference is dropped, because the last bio reads it to choose its path.
	WRITE_ONCE(dio->wait_for_completion, wait_for_completion);
	if (!atomic_dec_and_test(&dio->ref)) {
		// Tests the local copy, since completion may have freed dio by now.
		if (!wait_for_completion)
			return (struct iomap_dio *)ERR_PTR(-EIOCBQUEUED);
		for (;;) {
			// The state is set before the waiter is checked; the other way round, a wake-up
			// between the two would be lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!READ_ONCE(dio->submit.waiter))
				break;
			blk_io_schedule();
		}
		__set_current_state(TASK_RUNNING);
	}
	return dio;

out_free:
	kfree(dio);
	if (ret)
		return (struct iomap_dio *)ERR_PTR(ret);
	return nullptr;
}

ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
		     const struct iomap_dio_hooks *hooks, unsigned int dio_flags, void *priv, size_t done_before)
{
	struct iomap_dio *dio = __iomap_dio_rw(iocb, iter, ops, hooks, dio_flags, priv, done_before);

	if (!dio)
		return 0;
	if (IS_ERR(dio))
		return PTR_ERR(dio);
	return iomap_dio_complete(dio);
}
