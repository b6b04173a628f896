// Direct I/O for block-mapped files: data moves between user pages and
// device blocks in bios, past the page cache. The file is mapped in runs
// of blocks through the file system's map_block callback, user pages are
// taken 64 at a time, contiguous blocks share a bio, holes read as zeroes,
// the parts of freshly allocated blocks a finer-aligned write leaves out
// are zeroed on the device, and a write meeting a hole stops so that the
// caller finishes it buffered. Completion runs in the caller, in the last
// bio's completion, or on the super block's direct-I/O work queue.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/gup.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/pagemap.h>
#include <zelvo/pgtable.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/workqueue.h>
#include "internal.h"

// User pages taken from the iterator at a time.
#define DIO_PAGES 64
// Completed bios of a synchronous request are reaped after this many opened.
#define DIO_REAP_BIOS 64

#define DIO_DONE_ASYNC 0x01
#define DIO_DONE_INVALIDATE 0x02

struct dio {
	int dio_flags;
	u32 dio_request_flags;
	struct gendisk *dio_disk;
	struct inode *dio_inode;
	loff_t dio_size_at_start;
	dio_done_fn *dio_end_io;
	bool dio_pages_pinned;
	void *dio_end_io_data;
	int dio_page_error;
	int dio_is_async;
	bool dio_defer_completion;
	bool dio_dirty_after_read;
	int dio_io_error;
	unsigned long dio_refcount;
	struct bio *dio_done_bios;
	struct task_struct *dio_waiter;
	struct kiocb *dio_iocb;
	ssize_t dio_result;
	// Not cleared at allocation; the deferred completion runs once no page is needed.
	union {
		struct page *dio_pages[DIO_PAGES];
		struct work_struct dio_done_work;
	};
};

// The submitter's state, on its stack.
struct dio_submit_state {
	struct bio *bio;
	unsigned int blkbits;
	unsigned int blkfactor;
	unsigned int start_zero_done;
	int pages_in_io;
	u64 block_in_file;
	unsigned int blocks_available;
	int reap_counter;
	u64 final_block_in_request;
	int boundary;
	map_block_fn *map;
	loff_t logical_offset_in_bio;
	u64 final_block_in_bio;
	u64 next_block_for_io;
	struct page *cur_page;
	unsigned int cur_page_offset;
	unsigned int cur_page_len;
	u64 cur_page_block;
	loff_t cur_page_fs_offset;
	struct iov_iter *iter;
	unsigned int head, tail;
	size_t from, to;
};

static struct kmem_cache *dio_cache;

int dio_cache_init(void)
{
	if (!dio_cache)
		dio_cache = kmem_cache_create("dio", sizeof(struct dio), 8, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(dio_cache_init);

static struct page *dio_zero_page(void) { return virt_to_page(empty_zero_page); }
static bool dio_writes(const struct dio *dio) { return op_is_write(dio->dio_request_flags); }

// The zero page is never pinned (its unpin is a no-op), and is no folio of the page cache.
static void dio_pin_page(struct dio *dio, struct page *page)
{
	if (dio->dio_pages_pinned && page != dio_zero_page())
		folio_add_pin_ref(page_folio(page));
}

static void dio_unpin_page(struct dio *dio, struct page *page)
{
	if (dio->dio_pages_pinned)
		unpin_user_page(page);
}

// The window's pages not yet walked.
static void dio_cleanup(struct dio *dio, struct dio_submit_state *sdio)
{
	while (sdio->head < sdio->tail)
		dio_unpin_page(dio, dio->dio_pages[sdio->head++]);
}

static struct page *dio_get_page(struct dio *dio, struct dio_submit_state *sdio)
{
	if (sdio->head == sdio->tail) {
		struct page **pages = dio->dio_pages;
		size_t from = 0;
		ssize_t ret = iov_iter_extract_pages(sdio->iter, &pages, LONG_MAX, DIO_PAGES, 0, &from);

		if (ret <= 0 && dio_writes(dio) && sdio->blocks_available) {
			// Blocks are mapped for this write: zeroes go there, never what they held before.
			if (!dio->dio_page_error)
				dio->dio_page_error = ret ? (int)ret : -EFAULT;
			dio->dio_pages[0] = dio_zero_page();
			sdio->head = 0;
			sdio->tail = 1;
			sdio->from = 0;
			sdio->to = PAGE_SIZE;
			return dio->dio_pages[0];
		}
		if (ret <= 0)
			return (struct page *)ERR_PTR(ret ? ret : -EFAULT);
		sdio->head = 0;
		sdio->tail = (unsigned int)((from + (size_t)ret + PAGE_SIZE - 1) / PAGE_SIZE);
		sdio->from = from;
		sdio->to = ((from + (size_t)ret - 1) & (PAGE_SIZE - 1)) + 1;
	}
	return dio->dio_pages[sdio->head];
}

// Completion of one bio: errors noted, its pages released. The bio's status.
static blk_status_t dio_finish_bio(struct dio *dio, struct bio *bio)
{
	blk_status_t err = bio->status;
	bool should_dirty = !dio_writes(dio) && dio->dio_dirty_after_read;

	if (err)
		dio->dio_io_error = (err == BLK_STATUS_AGAIN && (bio->opf & BIO_NO_WAIT)) ? -EAGAIN : -EIO;
	if (dio->dio_is_async && should_dirty) {
		bio_check_pages_dirty(bio);
	} else {
		if (bio_flagged(bio, BIO_STATE_PINNED))
			__bio_release_pages(bio, should_dirty);
		bio_put(bio);
	}
	return err;
}

static ssize_t dio_finish(struct dio *dio, ssize_t ret, unsigned int flags)
{
	struct kiocb *iocb = dio->dio_iocb;
	loff_t offset = iocb->ki_pos;
	ssize_t transferred = 0;
	bool write = dio_writes(dio);

	// A completion may beat the submitter's return.
	if (ret == -EIOCBQUEUED)
		ret = 0;
	if (dio->dio_result) {
		transferred = dio->dio_result;
		// A read stops at the size the request saw when it started.
		if (!write && offset + transferred > dio->dio_size_at_start)
			transferred = (ssize_t)(dio->dio_size_at_start - offset);
		if (ret == -EFAULT)
			ret = 0;
	}
	if (ret == 0)
		ret = dio->dio_page_error;
	if (ret == 0)
		ret = dio->dio_io_error;
	if (ret == 0)
		ret = transferred;
	if (dio->dio_end_io) {
		int err = dio->dio_end_io(iocb, offset, ret, dio->dio_end_io_data);
		if (err)
			ret = err;
	}
	// After the end-I/O call, which may have converted the blocks the cache would read back.
	if ((flags & DIO_DONE_INVALIDATE) && ret > 0 && write)
		dio_invalidate_after_write(iocb, (size_t)ret);
	inode_dio_end(dio->dio_inode);
	if (flags & DIO_DONE_ASYNC) {
		iocb->ki_pos += transferred;
		if (ret > 0 && write && iocb_is_dsync(iocb)) {
			int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
						  !(iocb->ki_flags & IOCB_SYNC));
			if (err)
				ret = err;
		}
		iocb->ki_complete(iocb, ret);
	}
	kmem_cache_free(dio_cache, dio);
	return ret;
}

static void dio_finish_work(struct work_struct *work)
{
	struct dio *dio = container_of(work, struct dio, dio_done_work);
	dio_finish(dio, 0, DIO_DONE_ASYNC | DIO_DONE_INVALIDATE);
}

static void dio_bio_done_sync(struct bio *bio)
{
	struct dio *dio = (struct dio *)bio->private_data;
	unsigned long flags;

	local_irq_save(flags);
	bio->private_data = dio->dio_done_bios;
	dio->dio_done_bios = bio;
	if (--dio->dio_refcount == 1 && dio->dio_waiter)
		wake_up_process(dio->dio_waiter);
	local_irq_restore(flags);
}

static void dio_bio_done_async(struct bio *bio)
{
	struct dio *dio = (struct dio *)bio->private_data;
	unsigned long remaining, flags;

	dio_finish_bio(dio, bio);
	local_irq_save(flags);
	remaining = --dio->dio_refcount;
	if (remaining == 1 && dio->dio_waiter)
		wake_up_process(dio->dio_waiter);
	local_irq_restore(flags);
	if (remaining)
		return;
	// Syncing and dropping cached pages sleep: not in a completion.
	if (dio->dio_result && (dio->dio_defer_completion || (dio_writes(dio) && dio->dio_inode->i_map->nrpages))) {
		INIT_WORK(&dio->dio_done_work, dio_finish_work);
		queue_work(dio->dio_inode->i_super->s_dio_done_wq, &dio->dio_done_work);
	} else {
		dio_finish(dio, 0, DIO_DONE_ASYNC);
	}
}

static void dio_bio_submit(struct dio *dio, struct dio_submit_state *sdio)
{
	struct bio *bio = sdio->bio;
	unsigned long flags;

	bio->private_data = dio;
	local_irq_save(flags);
	dio->dio_refcount++;
	local_irq_restore(flags);
	if (dio->dio_is_async && !dio_writes(dio) && dio->dio_dirty_after_read)
		bio_set_pages_dirty(bio);
	dio->dio_disk = bio->bdev->disk;
	submit_bio(bio);
	sdio->bio = nullptr;
	sdio->boundary = 0;
	sdio->logical_offset_in_bio = 0;
}

// Finishes the completed bios of a long synchronous request, so that their pages go early.
static int dio_bio_reap(struct dio *dio, struct dio_submit_state *sdio)
{
	int ret = 0;

	if (sdio->reap_counter++ < DIO_REAP_BIOS)
		return 0;
	while (dio->dio_done_bios) {
		unsigned long flags;
		local_irq_save(flags);
		struct bio *bio = dio->dio_done_bios;
		dio->dio_done_bios = (struct bio *)bio->private_data;
		local_irq_restore(flags);
		int err = blk_status_to_errno(dio_finish_bio(dio, bio));
		if (!ret)
			ret = err;
	}
	sdio->reap_counter = 0;
	return ret;
}

static int dio_new_bio(struct dio *dio, struct dio_submit_state *sdio, const struct buffer_head *map_bh)
{
	int ret = dio_bio_reap(dio, sdio);

	if (ret)
		return ret;
	int nr_vecs = sdio->pages_in_io < BIO_MAX_VECS ? sdio->pages_in_io : BIO_MAX_VECS;
	BUG_ON(nr_vecs <= 0);
	struct bio *bio = bio_alloc(map_bh->b_blockdev, (unsigned short)nr_vecs, dio->dio_request_flags, GFP_KERNEL);
	bio->cursor.sector = sdio->cur_page_block << (sdio->blkbits - 9);
	bio->end_io = dio->dio_is_async ? dio_bio_done_async : dio_bio_done_sync;
	if (dio->dio_pages_pinned)
		bio_set_flag(bio, BIO_STATE_PINNED);
	sdio->bio = bio;
	sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
	sdio->boundary = 0;
	return 0;
}

// 0 when the pending page went into the open bio, 1 when it did not fit.
static int dio_bio_add_page(struct dio *dio, struct dio_submit_state *sdio)
{
	if (bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset) !=
	    (int)sdio->cur_page_len)
		return 1;
	if (sdio->cur_page_offset + sdio->cur_page_len == PAGE_SIZE)
		sdio->pages_in_io--;
	// The bio's own pin, released with its pages.
	dio_pin_page(dio, sdio->cur_page);
	sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
	return 0;
}

static int dio_send_cur_page(struct dio *dio, struct dio_submit_state *sdio, const struct buffer_head *map_bh)
{
	int ret = 0;

	if (sdio->bio) {
		loff_t bio_next = sdio->logical_offset_in_bio + (loff_t)sdio->bio->cursor.size;
		if (sdio->final_block_in_bio != sdio->cur_page_block || sdio->cur_page_fs_offset != bio_next)
			dio_bio_submit(dio, sdio);
	}
	if (!sdio->bio) {
		ret = dio_new_bio(dio, sdio, map_bh);
		if (ret)
			return ret;
	}
	if (dio_bio_add_page(dio, sdio)) {
		dio_bio_submit(dio, sdio);
		ret = dio_new_bio(dio, sdio, map_bh);
		if (!ret)
			BUG_ON(dio_bio_add_page(dio, sdio));
	}
	return ret;
}

// Queues len bytes of page at offset for device block blocknr, growing the pending page when it continues it.
static int dio_add_section(struct dio *dio, struct dio_submit_state *sdio, struct page *page, unsigned int offset,
			   unsigned int len, u64 blocknr, const struct buffer_head *map_bh)
{
	int boundary = sdio->boundary;
	int ret = 0;

	if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
	    sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
		sdio->cur_page_len += len;
		goto out;
	}
	if (sdio->cur_page) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		dio_unpin_page(dio, sdio->cur_page);
		sdio->cur_page = nullptr;
		if (ret)
			return ret;
	}
	dio_pin_page(dio, page);
	sdio->cur_page = page;
	sdio->cur_page_offset = offset;
	sdio->cur_page_len = len;
	sdio->cur_page_block = blocknr;
	sdio->cur_page_fs_offset = (loff_t)(sdio->block_in_file << sdio->blkbits);
out:
	// The file system asked for the I/O up to here to go out now.
	if (boundary) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		if (sdio->bio)
			dio_bio_submit(dio, sdio);
		dio_unpin_page(dio, sdio->cur_page);
		sdio->cur_page = nullptr;
	}
	return ret;
}

// Zeroes on the device the part of a new file-system block before (end 0) or after (end 1) the I/O.
static void dio_zero_partial_block(struct dio *dio, struct dio_submit_state *sdio, int end,
				   const struct buffer_head *map_bh)
{
	sdio->start_zero_done = 1;
	if (!sdio->blkfactor || !buffer_test(map_bh, BUFFER_NEW))
		return;
	unsigned int per_block = 1u << sdio->blkfactor;
	unsigned int n = (unsigned int)(sdio->block_in_file & (per_block - 1));
	if (!n)
		return;
	if (end)
		n = per_block - n;
	if (dio_add_section(dio, sdio, dio_zero_page(), 0, n << sdio->blkbits, sdio->next_block_for_io, map_bh))
		return;
	sdio->next_block_for_io += n;
}

static int dio_map_more_blocks(struct dio *dio, struct dio_submit_state *sdio, struct buffer_head *map_bh)
{
	unsigned int fs_bits = sdio->blkbits + sdio->blkfactor;

	if (dio->dio_page_error)
		return dio->dio_page_error;
	u64 first = sdio->block_in_file >> sdio->blkfactor;
	u64 last = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
	map_bh->b_state = 0;
	map_bh->b_size = (u32)((last - first + 1) << fs_bits);
	int create = dio_writes(dio);
	if (dio->dio_flags & DIO_NO_HOLE_FILL) {
		loff_t size = dio->dio_inode->i_size;
		if (size && first <= (u64)((size - 1) >> fs_bits))
			create = 0;
	}
	int ret = sdio->map(dio->dio_inode, first, map_bh, create);
	dio->dio_end_io_data = map_bh->b_io_cookie;
	if (!ret && buffer_test(map_bh, BUFFER_DEFER_COMPLETION)) {
		dio->dio_defer_completion = true;
		ret = sb_init_dio_done_wq(dio->dio_inode->i_super);
	}
	return ret;
}

// Walks the request block by block: 0 (also at the end of the file), or an error.
static int dio_walk(struct dio *dio, struct dio_submit_state *sdio, struct buffer_head *map_bh)
{
	const unsigned int blkbits = sdio->blkbits;
	const unsigned int fs_bits = blkbits + sdio->blkfactor;

	while (sdio->block_in_file < sdio->final_block_in_request) {
		struct page *page = dio_get_page(dio, sdio);
		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		size_t from = sdio->head ? 0 : sdio->from;
		size_t to = sdio->head + 1 == sdio->tail ? sdio->to : PAGE_SIZE;
		sdio->head++;

		while (from < to) {
			unsigned int chunk;
			int ret;

			if (!sdio->blocks_available) {
				ret = dio_map_more_blocks(dio, sdio, map_bh);
				if (ret) {
					dio_unpin_page(dio, page);
					return ret;
				}
				if (buffer_mapped(map_bh)) {
					sdio->blocks_available = map_bh->b_size >> blkbits;
					sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
					if (buffer_test(map_bh, BUFFER_NEW))
						clean_bdev_aliases(map_bh->b_blockdev, map_bh->b_blocknr,
								   map_bh->b_size >> fs_bits);
					if (sdio->blkfactor) {
						unsigned int skip = (unsigned int)(sdio->block_in_file &
										   ((1u << sdio->blkfactor) - 1));
						// A new block's start is zeroed on the device, so it is not skipped.
						if (!buffer_test(map_bh, BUFFER_NEW))
							sdio->next_block_for_io += skip;
						sdio->blocks_available -= skip;
					}
				}
			}

			if (!buffer_mapped(map_bh)) {
				// A write stops here and the caller writes the rest buffered.
				if (dio_writes(dio)) {
					dio_unpin_page(dio, page);
					return -ENOTBLK;
				}
				loff_t size = dio->dio_inode->i_size;
				u64 size_blocks = (u64)((size + (1 << blkbits) - 1) >> blkbits);
				if (sdio->block_in_file >= size_blocks) {
					dio_unpin_page(dio, page);
					return 0;
				}
				memset((char *)page_address(page) + from, 0, 1u << blkbits);
				sdio->block_in_file++;
				from += 1u << blkbits;
				dio->dio_result += 1 << blkbits;
				goto next_block;
			}

			if (sdio->blkfactor && !sdio->start_zero_done)
				dio_zero_partial_block(dio, sdio, 0, map_bh);

			chunk = sdio->blocks_available;
			if (chunk > (to - from) >> blkbits)
				chunk = (unsigned int)((to - from) >> blkbits);
			if (chunk > sdio->final_block_in_request - sdio->block_in_file)
				chunk = (unsigned int)(sdio->final_block_in_request - sdio->block_in_file);
			BUG_ON(!chunk);
			if (chunk == sdio->blocks_available)
				sdio->boundary = buffer_test(map_bh, BUFFER_BOUNDARY);
			ret = dio_add_section(dio, sdio, page, (unsigned int)from, chunk << blkbits, sdio->next_block_for_io,
					      map_bh);
			if (ret) {
				dio_unpin_page(dio, page);
				return ret;
			}
			sdio->next_block_for_io += chunk;
			sdio->block_in_file += chunk;
			from += (size_t)chunk << blkbits;
			dio->dio_result += (ssize_t)chunk << blkbits;
			sdio->blocks_available -= chunk;
		next_block:
			BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
			if (sdio->block_in_file == sdio->final_block_in_request)
				break;
		}
		dio_unpin_page(dio, page);
	}
	return 0;
}

// Waits until no bio is in flight, finishing the completed ones as they come.
static void dio_wait_all(struct dio *dio)
{
	for (;;) {
		struct bio *bio = nullptr;
		unsigned long flags;

		local_irq_save(flags);
		while (dio->dio_refcount > 1 && !dio->dio_done_bios) {
			__set_current_state(TASK_UNINTERRUPTIBLE);
			dio->dio_waiter = current;
			local_irq_restore(flags);
			blk_io_schedule();
			local_irq_save(flags);
			dio->dio_waiter = nullptr;
		}
		if (dio->dio_done_bios) {
			bio = dio->dio_done_bios;
			dio->dio_done_bios = (struct bio *)bio->private_data;
		}
		local_irq_restore(flags);
		if (!bio)
			return;
		dio_finish_bio(dio, bio);
	}
}

// The I/O block size for an alignment finer than the file system's blocks: the device's logical one.
static unsigned int dio_device_block_bits(struct block_device *bdev)
{
	unsigned int lbs = bdev_logical_block_size(bdev);
	unsigned int bits = 9;

	if (lbs < 1024)
		return 9;
	while ((1u << (bits - 9)) < lbs / 512)
		bits++;
	return bits;
}

ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, map_block_fn *map, dio_done_fn *done, int flags)
{
	unsigned int fs_bits = inode->i_block_bits;
	unsigned int blkbits = fs_bits;
	size_t count = iov_iter_count(iter);
	loff_t offset = iocb->ki_pos;
	loff_t end = offset + (loff_t)count;
	unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);
	bool write = iov_iter_rw(iter) == WRITE;
	bool locked = !write && (flags & DIO_LOCK_FOR_READ);
	struct dio_submit_state sdio = {};
	struct buffer_head map_bh = {};
	struct blk_plug plug;
	ssize_t retval = -EINVAL;

	if (!write && !count)
		return 0;
	struct dio *dio = (struct dio *)kmem_cache_alloc(dio_cache, GFP_KERNEL);
	if (!dio)
		return -ENOMEM;
	memset(dio, 0, offsetof(struct dio, dio_pages));
	dio->dio_flags = flags;
	if (locked)
		down_write(&inode->i_rwsem);
	dio->dio_pages_pinned = iov_iter_extract_will_pin(iter);
	dio->dio_size_at_start = inode->i_size;
	if (!write && offset >= dio->dio_size_at_start) {
		retval = 0;
		goto fail;
	}
	if (align & ((1ul << blkbits) - 1)) {
		if (!bdev)
			goto fail;
		blkbits = dio_device_block_bits(bdev);
		if (align & ((1ul << blkbits) - 1))
			goto fail;
	}
	if (locked) {
		retval = filemap_write_and_wait_range(inode->i_map, offset, end - 1);
		if (retval)
			goto fail;
	}

	// An extending write waits for its bios: the size may only grow once the data is there.
	dio->dio_is_async = iocb->ki_complete && !(write && end > inode->i_size);
	if (write) {
		dio->dio_request_flags = BIO_OP_WRITE | BIO_SYNC | BIO_IDLE;
		if (iocb->ki_flags & IOCB_NOWAIT)
			dio->dio_request_flags |= BIO_NO_WAIT;
	} else {
		dio->dio_request_flags = BIO_OP_READ;
	}
	if (dio->dio_is_async && write) {
		if (iocb_is_dsync(iocb))
			dio->dio_defer_completion = true;
		retval = sb_init_dio_done_wq(inode->i_super);
		if (retval)
			goto fail;
	}

	inode_dio_begin(inode);
	sdio.blkbits = blkbits;
	sdio.blkfactor = fs_bits - blkbits;
	sdio.block_in_file = (u64)offset >> blkbits;
	sdio.map = map;
	dio->dio_end_io = done;
	sdio.final_block_in_bio = (u64)-1;
	sdio.next_block_for_io = (u64)-1;
	dio->dio_iocb = iocb;
	dio->dio_inode = inode;
	dio->dio_refcount = 1;
	dio->dio_dirty_after_read = user_backed_iter(iter) && !write;
	sdio.iter = iter;
	sdio.final_block_in_request = (u64)end >> blkbits;
	// The first and last partial blocks may each need the zero page.
	if (sdio.blkfactor)
		sdio.pages_in_io = 2;
	sdio.pages_in_io += iov_iter_npages(iter, INT_MAX);

	blk_start_plug(&plug);
	retval = dio_walk(dio, &sdio, &map_bh);
	if (retval)
		dio_cleanup(dio, &sdio);
	if (retval == -ENOTBLK)
		retval = 0;
	dio_zero_partial_block(dio, &sdio, 1, &map_bh);
	if (sdio.cur_page) {
		ssize_t ret = dio_send_cur_page(dio, &sdio, &map_bh);
		if (!retval)
			retval = ret;
		dio_unpin_page(dio, sdio.cur_page);
		sdio.cur_page = nullptr;
	}
	if (sdio.bio)
		dio_bio_submit(dio, &sdio);
	blk_finish_plug(&plug);
	dio_cleanup(dio, &sdio);
	// Every block is looked up: the lock need not cover the wait.
	if (locked)
		up_write(&inode->i_rwsem);

	if (dio->dio_is_async && !retval && dio->dio_result && (!write || dio->dio_result == (ssize_t)count))
		retval = -EIOCBQUEUED;
	else
		dio_wait_all(dio);

	{
		unsigned long irqflags;
		local_irq_save(irqflags);
		unsigned long left = --dio->dio_refcount;
		local_irq_restore(irqflags);
		if (!left)
			retval = dio_finish(dio, retval, DIO_DONE_INVALIDATE);
	}
	return retval;

fail:
	if (locked)
		up_write(&inode->i_rwsem);
	kmem_cache_free(dio_cache, dio);
	return retval;
}
