// Block-device special files: opening one opens its device by number and
// keeps it open until the file is released (an O_EXCL open claims the
// device for the file). Reads and writes go through the device inode's
// page cache, whose blocks map one to one onto device blocks, or straight
// to the device for O_DIRECT; fsync flushes the device's cache and
// fallocate zeroes or discards sector ranges.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/errseq.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/iomap.h>
#include <zelvo/mpage.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>
#include <uapi/fcntl.h>

unsigned int file_open_mode(struct file *file)
{
	unsigned int mode = 0;

	if (file->f_mode & FMODE_READ)
		mode |= BLK_OPEN_READ;
	if (file->f_mode & FMODE_WRITE)
		mode |= BLK_OPEN_WRITE;
	// An O_EXCL open made the file its own holder.
	if (file->private_data)
		mode |= BLK_OPEN_EXCL;
	if (file->f_flags & O_NDELAY)
		mode |= BLK_OPEN_NDELAY;
	// Access mode 3: opened for ioctls that change the device, neither to read nor to write.
	if ((file->f_flags & O_ACCMODE) == O_ACCMODE)
		mode |= BLK_OPEN_WRITE_IOCTL;
	return mode;
}

static struct block_device *file_bdev(struct file *file) { return I_BDEV(file->f_mapping->host); }
static loff_t bdev_bytes(const struct block_device *bdev) { return (loff_t)bdev->nr_sectors << SECTOR_SHIFT; }

static int blkdev_open(struct inode *inode, struct file *filp)
{
	filp->f_flags |= O_LARGEFILE;
	filp->f_mode |= FMODE_CAN_ODIRECT | FMODE_BUF_RASYNC;
	if (filp->f_flags & O_EXCL)
		filp->private_data = filp;
	struct block_device *bdev =
		blkdev_get_by_dev(inode->i_devno, file_open_mode(filp), filp->private_data, nullptr);
	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	if (bdev_queue_flag(bdev, QUEUE_FLAG_NOWAIT))
		filp->f_mode |= FMODE_NOWAIT;
	filp->f_mapping = bdev->inode->i_map;
	filp->f_wb_err = errseq_sample(&filp->f_mapping->wb_err);
	file_ra_state_init(&filp->f_ra, filp->f_mapping);
	return 0;
}

static int blkdev_release(struct inode *inode, struct file *filp)
{
	(void)inode;
	blkdev_put(file_bdev(filp), filp->private_data);
	return 0;
}

// ---- The device inode's page cache ----

// File block n is device block n of the device itself; nothing is ever allocated.
static int bdev_get_block(struct inode *inode, u64 block, struct buffer_head *bh, int create)
{
	(void)create;
	bh->b_blockdev = I_BDEV(inode);
	bh->b_blocknr = block;
	buffer_set(bh, BUFFER_MAPPED);
	return 0;
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, bdev_get_block, wbc);
}

static int blkdev_read_folio(struct file *file, struct folio *folio)
{
	(void)file;
	return block_read_full_folio(folio, bdev_get_block);
}

static void blkdev_readahead(struct readahead_control *rac) { mpage_readahead(rac, bdev_get_block); }

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			      struct page **pagep, void **fsdata)
{
	(void)file;
	(void)fsdata;
	return block_write_begin(mapping, pos, len, pagep, bdev_get_block);
}

static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			    unsigned int copied, struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	folio_unlock(page_folio(page));
	put_page(page);
	return ret;
}

const struct address_space_operations bdev_aops = {
	.writepage = blkdev_writepage,
	.read_folio = blkdev_read_folio,
	.dirty_folio = block_dirty_folio,
	.readahead = blkdev_readahead,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidate_folio = block_invalidate_folio,
	.is_dirty_writeback = buffer_report_dirty_writeback,
};

// The whole device is one mapped extent, its blocks kept with buffer heads.
static int blkdev_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
			      struct iomap *iomap, struct iomap *srcmap)
{
	struct block_device *bdev = I_BDEV(inode);
	loff_t isize = inode->i_size;

	(void)length, (void)flags, (void)srcmap;
	iomap->bdev = bdev;
	iomap->offset = offset & ~(loff_t)(bdev_logical_block_size(bdev) - 1);
	if (iomap->offset >= isize)
		return -EIO;
	iomap->type = IOMAP_MAPPED;
	iomap->address = (u64)iomap->offset;
	iomap->length = (u64)(isize - iomap->offset);
	iomap->flags |= IOMAP_F_BUFFER_HEAD;
	return 0;
}

const struct iomap_ops bdev_iomap_ops = {
	.iomap_begin = blkdev_iomap_begin,
	.iomap_end = nullptr,
};

// ---- Direct I/O ----

// One direct-I/O operation, in front of its first bio (the bio set's front padding).
struct bdev_dio {
	union {
		struct kiocb *iocb;
		struct task_struct *waiter;
	};
	size_t size;
	// Bios of a multi-bio operation still out.
	atomic_t ref;
	unsigned int flags;
	struct bio bio;
};
#define BDEV_DIO_SHOULD_DIRTY (1u << 0)
#define BDEV_DIO_IS_SYNC (1u << 1)

static struct bio_set bdev_dio_pool;

// Up to this many pages a synchronous request keeps its vectors on the stack.
#define DIO_INLINE_BIO_VECS 4

static bool iocb_is_sync(const struct kiocb *iocb) { return !iocb->ki_complete; }

static u32 dio_write_op(const struct kiocb *iocb)
{
	u32 opf = BIO_OP_WRITE | BIO_SYNC | BIO_IDLE;

	if (iocb_is_dsync(iocb))
		opf |= BIO_FUA;
	return opf;
}

static bool dio_misaligned(struct block_device *bdev, loff_t pos, const struct iov_iter *iter)
{
	unsigned int lbs = bdev_logical_block_size(bdev);
	unsigned int dma_mask = bdev->queue ? bdev->queue->limits.dma_alignment : 511;

	return (pos & (lbs - 1)) || !iov_iter_is_aligned(iter, dma_mask, lbs - 1);
}

// Pinned pages go back, dirtied first when the device wrote into user memory.
static void dio_release_pages(struct bio *bio, bool mark_dirty)
{
	if (bio_flagged(bio, BIO_STATE_PINNED))
		__bio_release_pages(bio, mark_dirty);
}

static void dio_bio_init(struct bio *bio, struct kiocb *iocb, loff_t pos)
{
	bio->cursor.sector = (sector_t)pos >> SECTOR_SHIFT;
	bio->ioprio = iocb->ki_ioprio;
}

static ssize_t bdev_dio_simple(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
			       unsigned int nr_pages)
{
	struct bio_vec inline_vecs[DIO_INLINE_BIO_VECS], *vecs = inline_vecs;
	bool is_read = iov_iter_rw(iter) == READ;
	bool should_dirty = is_read && user_backed_iter(iter);
	struct bio bio;
	ssize_t ret;

	if (nr_pages > DIO_INLINE_BIO_VECS) {
		vecs = (struct bio_vec *)kmalloc_array(nr_pages, sizeof(*vecs), GFP_KERNEL);
		if (!vecs)
			return -ENOMEM;
	}
	bio_init(&bio, bdev, vecs, (unsigned short)nr_pages, is_read ? BIO_OP_READ : dio_write_op(iocb));
	dio_bio_init(&bio, iocb, iocb->ki_pos);
	if (iocb->ki_flags & IOCB_NOWAIT)
		bio.opf |= BIO_NO_WAIT;
	ret = bio_iov_iter_get_pages(&bio, iter);
	if (!ret) {
		ret = bio.cursor.size;
		submit_bio_wait(&bio);
		dio_release_pages(&bio, should_dirty);
		if (bio.status)
			ret = blk_status_to_errno(bio.status);
	}
	bio_uninit(&bio);
	if (vecs != inline_vecs)
		kfree(vecs);
	return ret;
}

// An asynchronous request is over: its size (the position moves on) or the error.
static void dio_complete_iocb(struct kiocb *iocb, blk_status_t status, size_t size)
{
	ssize_t ret;

	WRITE_ONCE(iocb->private_, nullptr);
	if (!status) {
		ret = (ssize_t)size;
		iocb->ki_pos += ret;
	} else {
		ret = blk_status_to_errno(status);
	}
	iocb->ki_complete(iocb, ret);
}

static void bdev_dio_single_end(struct bio *bio)
{
	struct bdev_dio *dio = container_of(bio, struct bdev_dio, bio);

	dio_complete_iocb(dio->iocb, bio->status, dio->size);
	if (dio->flags & BDEV_DIO_SHOULD_DIRTY) {
		bio_check_pages_dirty(bio);
	} else {
		dio_release_pages(bio, false);
		bio_put(bio);
	}
}

static ssize_t bdev_dio_single_async(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
				     unsigned int nr_pages)
{
	bool is_read = iov_iter_rw(iter) == READ;
	struct bio *bio = bio_alloc_bioset(bdev, (unsigned short)nr_pages, is_read ? BIO_OP_READ : dio_write_op(iocb),
					   GFP_KERNEL, &bdev_dio_pool);
	struct bdev_dio *dio = container_of(bio, struct bdev_dio, bio);

	dio->flags = 0;
	dio->iocb = iocb;
	dio_bio_init(bio, iocb, iocb->ki_pos);
	bio->end_io = bdev_dio_single_end;
	int ret = bio_iov_iter_get_pages(bio, iter);
	if (ret) {
		bio_put(bio);
		return ret;
	}
	dio->size = bio->cursor.size;
	if (is_read && user_backed_iter(iter)) {
		dio->flags |= BDEV_DIO_SHOULD_DIRTY;
		bio_set_pages_dirty(bio);
	}
	if (iocb->ki_flags & IOCB_NOWAIT)
		bio->opf |= BIO_NO_WAIT;
	if (iocb->ki_flags & IOCB_HIPRI) {
		bio->opf |= BIO_POLLED;
		// Before submission: the completion, which may come at once, clears it again.
		WRITE_ONCE(iocb->private_, bio);
	}
	submit_bio(bio);
	return -EIOCBQUEUED;
}

static void bdev_dio_multi_end(struct bio *bio)
{
	struct bdev_dio *dio = (struct bdev_dio *)bio->private_data;
	bool should_dirty = dio->flags & BDEV_DIO_SHOULD_DIRTY;

	// The first failure is the operation's.
	if (bio->status && !dio->bio.status)
		dio->bio.status = bio->status;
	if (atomic_dec_and_test(&dio->ref)) {
		if (!(dio->flags & BDEV_DIO_IS_SYNC)) {
			dio_complete_iocb(dio->iocb, dio->bio.status, dio->size);
			bio_put(&dio->bio);
		} else {
			struct task_struct *waiter = dio->waiter;

			WRITE_ONCE(dio->waiter, nullptr);
			wake_up_process(waiter);
		}
	}
	if (should_dirty) {
		bio_check_pages_dirty(bio);
	} else {
		dio_release_pages(bio, false);
		bio_put(bio);
	}
}

static ssize_t bdev_dio_multi(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
			      unsigned int nr_pages)
{
	bool is_read = iov_iter_rw(iter) == READ, is_sync = iocb_is_sync(iocb);
	u32 opf = is_read ? BIO_OP_READ : dio_write_op(iocb);
	struct bio *bio = bio_alloc_bioset(bdev, (unsigned short)nr_pages, opf, GFP_KERNEL, &bdev_dio_pool);
	struct bdev_dio *dio = container_of(bio, struct bdev_dio, bio);
	loff_t pos = iocb->ki_pos;
	struct blk_plug plug;

	// The first bio outlives its own completion: the operation's result lives in it.
	atomic_set(&bio->refs, 2);
	bio_set_flag(bio, BIO_STATE_REFCOUNTED);
	atomic_set(&dio->ref, 1);
	dio->size = 0;
	if (is_sync) {
		dio->flags = BDEV_DIO_IS_SYNC;
		dio->waiter = current;
	} else {
		dio->flags = 0;
		dio->iocb = iocb;
	}
	if (is_read && user_backed_iter(iter))
		dio->flags |= BDEV_DIO_SHOULD_DIRTY;

	blk_start_plug(&plug);
	for (;;) {
		dio_bio_init(bio, iocb, pos);
		bio->end_io = bdev_dio_multi_end;
		bio->private_data = dio;
		if (bio_iov_iter_get_pages(bio, iter)) {
			bio->status = BLK_STATUS_IOERR;
			bio_endio(bio);
			break;
		}
		if (iocb->ki_flags & IOCB_NOWAIT) {
			// No waiting for a second bio: refuse before anything is sent.
			if (iov_iter_count(iter)) {
				dio_release_pages(bio, false);
				bio_clear_flag(bio, BIO_STATE_REFCOUNTED);
				bio_put(bio);
				blk_finish_plug(&plug);
				return -EAGAIN;
			}
			bio->opf |= BIO_NO_WAIT;
		}
		if (dio->flags & BDEV_DIO_SHOULD_DIRTY)
			bio_set_pages_dirty(bio);
		dio->size += bio->cursor.size;
		pos += bio->cursor.size;
		nr_pages = (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS);
		if (!nr_pages) {
			submit_bio(bio);
			break;
		}
		atomic_inc(&dio->ref);
		submit_bio(bio);
		bio = bio_alloc(bdev, (unsigned short)nr_pages, opf, GFP_KERNEL);
	}
	blk_finish_plug(&plug);

	if (!is_sync)
		return -EIOCBQUEUED;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(dio->waiter))
			break;
		blk_io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	ssize_t ret = dio->bio.status ? blk_status_to_errno(dio->bio.status) : (ssize_t)dio->size;
	bio_put(&dio->bio);
	return ret;
}

static ssize_t bdev_direct_io(struct kiocb *iocb, struct iov_iter *iter)
{
	struct block_device *bdev = file_bdev(iocb->ki_filp);

	if (!iov_iter_count(iter))
		return 0;
	if (dio_misaligned(bdev, iocb->ki_pos, iter))
		return -EINVAL;
	unsigned int nr_pages = iov_iter_is_bvec(iter) ? 0 : (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS + 1);
	if (nr_pages > BIO_MAX_VECS)
		return bdev_dio_multi(iocb, iter, bdev, BIO_MAX_VECS);
	if (iocb_is_sync(iocb))
		return bdev_dio_simple(iocb, iter, bdev, nr_pages);
	return bdev_dio_single_async(iocb, iter, bdev, nr_pages);
}

int bdev_dio_pool_init(void)
{
	return bioset_init(&bdev_dio_pool, 4, offsetof(struct bdev_dio, bio),
			   BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE);
}
device_initcall(bdev_dio_pool_init);

// ---- File operations ----

static loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	inode_lock(inode);
	loff_t ret = fixed_size_llseek(file, offset, whence, inode->i_size);
	inode_unlock(inode);
	return ret;
}

// Reads stop at the device's end: the destination is cut there and given its length back after.
static ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct block_device *bdev = file_bdev(file);
	loff_t size = bdev_bytes(bdev), pos = iocb->ki_pos;
	size_t cut = 0, count = iov_iter_count(to);
	ssize_t ret = 0;

	if (pos + (loff_t)count > size) {
		if (pos >= size)
			return 0;
		cut = count - (size_t)(size - pos);
		to->count -= cut;
	}
	count = iov_iter_count(to);
	if (!count)
		goto out;
	if (iocb->ki_flags & IOCB_DIRECT) {
		ret = filemap_write_and_wait_range(file->f_mapping, pos, pos + (loff_t)count - 1);
		if (ret < 0)
			goto out;
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
		ret = bdev_direct_io(iocb, to);
		if (ret == -EIOCBQUEUED)
			goto out;
		if (ret > 0) {
			iocb->ki_pos += ret;
			count -= (size_t)ret;
		}
		iov_iter_revert(to, count - iov_iter_count(to));
		if (ret < 0 || !count)
			goto out;
	}
	ret = filemap_read(iocb, to, ret);
out:
	to->count += cut;
	return ret;
}

static ssize_t blkdev_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	int err = dio_invalidate_cached_range(iocb, count);

	// Pages that cannot go (busy) leave the whole write to the buffered path.
	if (err)
		return err == -EBUSY ? 0 : err;
	ssize_t written = bdev_direct_io(iocb, from);
	if (written > 0) {
		dio_invalidate_after_write(iocb, count);
		iocb->ki_pos += written;
		count -= (size_t)written;
	}
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, count - iov_iter_count(from));
	return written;
}

static ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *bd_inode = file->f_mapping->host;
	struct block_device *bdev = I_BDEV(bd_inode);
	loff_t size = bdev_bytes(bdev);
	size_t cut = 0;
	ssize_t ret;

	if (bdev_read_only(bdev))
		return -EPERM;
	if (bd_inode->i_attr_flags & IFL_SWAPFILE)
		return -ETXTBSY;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_pos >= size)
		return -ENOSPC;
	if ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
		return -EOPNOTSUPP;
	size -= iocb->ki_pos;
	if ((loff_t)iov_iter_count(from) > size) {
		cut = iov_iter_count(from) - (size_t)size;
		from->count -= cut;
	}
	ret = file_remove_privs(file);
	if (!ret)
		ret = file_update_time(file);
	if (ret)
		goto out;
	if (iocb->ki_flags & IOCB_DIRECT) {
		ret = blkdev_direct_write(iocb, from);
		if (ret >= 0 && iov_iter_count(from))
			ret = direct_write_fallback(iocb, from, ret,
						    iomap_file_buffered_write(iocb, from, &bdev_iomap_ops));
	} else {
		ret = iomap_file_buffered_write(iocb, from, &bdev_iomap_ops);
	}
	ret = generic_write_sync(iocb, ret);
out:
	from->count += cut;
	return ret;
}

static int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
	(void)datasync;
	int error = filemap_write_and_wait_range(filp->f_mapping, start, end);
	if (error)
		return error;
	// A device without a flush (its cache, if any, is not volatile) has nothing more to do.
	error = blkdev_issue_flush(file_bdev(filp));
	return error == -EOPNOTSUPP ? 0 : error;
}

static int blkdev_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (bdev_read_only(file_bdev(file)))
		return generic_file_readonly_mmap(file, vma);
	return generic_file_mmap(file, vma);
}

#define BLKDEV_FALLOC_MODES (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_NO_HIDE_STALE | FALLOC_FL_ZERO_RANGE)

static long blkdev_fallocate(struct file *file, int mode, loff_t start, loff_t len)
{
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = I_BDEV(inode);
	loff_t isize = bdev_bytes(bdev), end = start + len - 1;
	int error;

	if (mode & ~BLKDEV_FALLOC_MODES)
		return -EOPNOTSUPP;
	if (start >= isize)
		return -EINVAL;
	if (end >= isize) {
		if (!(mode & FALLOC_FL_KEEP_SIZE))
			return -EINVAL;
		len = isize - start;
		end = start + len - 1;
	}
	if ((start | len) & (loff_t)(bdev_logical_block_size(bdev) - 1))
		return -EINVAL;

	sector_t sector = (sector_t)start >> SECTOR_SHIFT, nr = (sector_t)len >> SECTOR_SHIFT;
	down_write(&inode->i_map->invalidate_lock);
	switch (mode) {
	case FALLOC_FL_ZERO_RANGE:
	case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
		error = bdev_truncate_range(bdev, file_open_mode(file), start, end);
		if (!error)
			error = blkdev_issue_zeroout(bdev, sector, nr, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
		// A hole must read back as zeroes: only a device that zeroes by unmapping may make one.
		error = bdev_truncate_range(bdev, file_open_mode(file), start, end);
		if (!error)
			error = blkdev_issue_zeroout(bdev, sector, nr, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK);
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE:
		error = bdev_truncate_range(bdev, file_open_mode(file), start, end);
		if (!error)
			error = blkdev_issue_discard(bdev, sector, nr, GFP_KERNEL);
		break;
	default:
		error = -EOPNOTSUPP;
	}
	up_write(&inode->i_map->invalidate_lock);
	return error;
}

static int blkdev_iopoll(struct kiocb *iocb, void *iob, unsigned int flags)
{
	return iocb_bio_iopoll(iocb, (struct io_comp_batch *)iob, flags);
}

const struct file_operations bdev_file_operations = {
	.llseek = blkdev_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.iopoll = blkdev_iopoll,
	.unlocked_ioctl = bdev_ioctl,
	.mmap = blkdev_mmap,
	.open = blkdev_open,
	.release = blkdev_release,
	.fsync = blkdev_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = filemap_splice_read,
	.fallocate = blkdev_fallocate,
};
