// Swap I/O: one swap-cache folio to or from its slot. Block areas (and
// swap files whose blocks were mapped to extents) use a bio to the slot's
// sector; areas whose file system does its own swap I/O go through the
// file's swap_rw in batches of consecutive positions. I/O errors never
// fail the caller: a failed write leaves the folio dirty for reclaim to
// try again, a failed read leaves it not up to date for the fault to see.
#include <zelvo/swap.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mempool.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/uio.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "internal.h"

// Moves folios between memory and their swap slots, choosing by area between batches sent through
// swap_rw and a bio to the device. Both directions expect a locked folio: a write starts writeback
// and then unlocks, while a read holds the lock until completion. A partly filled batch stays in
// the caller's plug between calls, so the caller has to pass the last one to the matching flush
// function. Completions settle the folio's flags first and release the batch or allocated bio
// last. The batch pool must exist before file-based I/O starts. A separate routine builds the
// extents of a block-mapped swap file.
struct swap_iocb {
	struct kiocb iocb;
	struct bio_vec bvec[SWAP_IO_BATCH_PAGES];
	int pages;
	int len;
};

static mempool_t *swap_io_batch_pool;

// May be called again or from several tasks at once: the compare-and-exchange lets one pool in,
// and a loser destroys its own and still returns 0.
int swap_io_batch_pool_init(void)
{
	if (READ_ONCE(swap_io_batch_pool))
		return 0;
	mempool_t *pool = mempool_create(SWAP_IO_BATCH_PAGES, mempool_kmalloc, mempool_kfree,
					 (void *)(unsigned long)sizeof(struct swap_iocb));
	if (!pool)
		return -ENOMEM;
	// A creator that got here first keeps its pool.
	mempool_t *none = nullptr;
	if (__atomic_compare_exchange_n(&swap_io_batch_pool, &none, pool, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		return 0;
	mempool_destroy(pool);
	return 0;
}

static loff_t swap_folio_pos(struct folio *folio)
{
	// The cast comes before the shift so that large areas do not overflow a 32-bit index: with 4
	// KiB pages, index 0x100000 gives position 4 GiB.
	return (loff_t)__page_file_index(&folio->page) << PAGE_SHIFT;
}

static struct swap_iocb *swap_batch_new(struct file *file, loff_t pos, gfp_t gfp,
					void (*complete)(struct kiocb *, long))
{
	// With a mask that may sleep, mempool_alloc waits for an element instead of failing, which is
	// why the callers use the result unchecked.
	auto *sio = (struct swap_iocb *)mempool_alloc(swap_io_batch_pool, gfp);
	if (!sio)
		return nullptr;
	sio->iocb = {};
	sio->iocb.ki_filp = file;
	sio->iocb.ki_pos = pos;
	sio->iocb.ki_complete = complete;
	sio->pages = 0;
	sio->len = 0;
	return sio;
}

// Does no bounds check: callers submit as soon as pages reaches SWAP_IO_BATCH_PAGES, so a free
// vector is left here. pages counts folios, not base pages; an order-2 folio takes one vector and
// adds four pages of bytes to len.
static void swap_batch_append(struct swap_iocb *sio, struct folio *folio)
{
	unsigned int size = (unsigned int)(PAGE_SIZE << folio_order(folio));

	sio->bvec[sio->pages] = { &folio->page, size, 0 };
	sio->pages++;
	sio->len += (int)size;
}

static bool swap_batch_follows(struct swap_iocb *sio, struct file *file, loff_t pos)
{
	// One kiocb covers a single run of bytes in one file. A batch at position 8192 with len 8192
	// accepts only position 16384 next.
	return sio->iocb.ki_filp == file && sio->iocb.ki_pos + sio->len == pos;
}

static void swap_batch_submit(struct swap_iocb *sio, unsigned int dir)
{
	struct iov_iter iter;
	struct file *file = sio->iocb.ki_filp;

	iov_iter_bvec(&iter, dir, sio->bvec, (unsigned long)sio->pages, (size_t)sio->len);
	int ret = file->f_mapping->a_ops->swap_rw(&sio->iocb, &iter);
	// -EIOCBQUEUED means the file system will call ki_complete later. Any other result, error or
	// byte count, is final and is completed here. Either way the completion frees sio, so nothing
	// may touch it after this call.
	if (ret != -EIOCBQUEUED)
		sio->iocb.ki_complete(&sio->iocb, ret);
}

/* ---- Writing ---------------------------------------------------------------- */

static void sio_write_complete(struct kiocb *iocb, long ret)
{
	struct swap_iocb *sio = container_of(iocb, struct swap_iocb, iocb);

	// A short write counts as a failure of the whole batch, since the byte count is not mapped
	// back to single folios. Every folio is then made dirty again.
	if (ret != sio->len) {
		pr_err_ratelimited("Write error %ld on dio swapfile (%llu)\n", ret,
				   (unsigned long long)swap_folio_pos(page_folio(sio->bvec[0].bv_page)));
		for (int i = 0; i < sio->pages; i++) {
			struct page *page = sio->bvec[i].bv_page;
			page_flag_set(page, PG_dirty);
			// Cleared before writeback ends, so that the end of writeback does not treat a folio
			// that is still dirty as ready for reclaim.
			page_flag_clear(page, PG_reclaim);
		}
	} else {
		for (int i = 0; i < sio->pages; i++)
			count_vm_events(PSWPOUT, folio_nr_pages(page_folio(sio->bvec[i].bv_page)));
	}
	// Comes after the flags and counters because a folio may be reclaimed once its writeback has
	// ended. The batch is freed last, as this loop still reads its vectors.
	for (int i = 0; i < sio->pages; i++)
		folio_end_writeback(page_folio(sio->bvec[i].bv_page));
	mempool_free(sio, swap_io_batch_pool);
}

void swap_write_flush_batch(struct swap_iocb *sio)
{
	if (sio)
		swap_batch_submit(sio, ITER_SOURCE);
}

static void swap_write_file(struct folio *folio, struct writeback_control *wbc)
{
	struct swap_info_struct *si = folio_swap_area(folio);
	struct file *file = si->file;
	loff_t pos = swap_folio_pos(folio);
	struct swap_iocb *sio = wbc->swap_plug ? *wbc->swap_plug : nullptr;

	// Writeback has to be set before the lock is dropped; otherwise another task could lock the
	// folio and find no sign that a write is under way.
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	if (sio && !swap_batch_follows(sio, file, pos)) {
		swap_write_flush_batch(sio);
		sio = nullptr;
	}
	// GFP_NOIO keeps this allocation from starting further I/O, which could lead back into
	// swap-out while reclaim is waiting for it.
	if (!sio)
		sio = swap_batch_new(file, pos, GFP_NOIO, sio_write_complete);
	swap_batch_append(sio, folio);
	// Without a plug nobody would flush the batch later, so it goes out at once with a single
	// folio.
	if (sio->pages == SWAP_IO_BATCH_PAGES || !wbc->swap_plug) {
		swap_write_flush_batch(sio);
		sio = nullptr;
	}
	// Stores null after a submission, so the caller never holds a batch that its completion may
	// already have freed.
	if (wbc->swap_plug)
		*wbc->swap_plug = sio;
}

// submit_bio_wait takes the bio's private word: the folio comes apart.
static void __end_swap_bio_write(struct bio *bio, struct folio *folio)
{
	if (bio->status) {
		folio_mark_dirty(folio);
		pr_alert_ratelimited("Write-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bdev->dev),
				     MINOR(bio->bdev->dev), (unsigned long long)bio->cursor.sector);
		page_flag_clear(&folio->page, PG_reclaim);
	}
	folio_end_writeback(folio);
}

static void swap_bio_write_done(struct bio *bio)
{
	__end_swap_bio_write(bio, (struct folio *)bio->private_data);
	bio_put(bio);
}

// The slot's sector and the whole folio.
static void swap_bio_fill(struct bio *bio, struct folio *folio)
{
	bio->cursor.sector = swap_slot_sector(folio);
	bio->private_data = folio;
	bio_add_page(bio, &folio->page, (unsigned int)(PAGE_SIZE << folio_order(folio)), 0);
}

static void swap_bio_prepare(struct bio *bio, struct bio_vec *vec, struct swap_info_struct *si, struct folio *folio,
			     u32 opf)
{
	bio_init(bio, si->bdev, vec, 1, opf);
	swap_bio_fill(bio, folio);
}

static void swap_write_bdev(struct folio *folio, struct writeback_control *wbc, bool synchronous)
{
	struct swap_info_struct *si = folio_swap_area(folio);
	u32 opf = BIO_OP_WRITE | BIO_SWAP;

	if (wbc->sync_mode == WB_SYNC_ALL)
		opf |= BIO_SYNC;
	// Counted in base pages at submission, whatever the outcome; the swap_rw path counts only when
	// its write completes in full.
	count_vm_events(PSWPOUT, folio_nr_pages(folio));
	if (synchronous) {
		struct bio_vec vec;
		struct bio bio;
		// The bio and its vector live on the stack, which works only because submit_bio_wait
		// returns after the I/O has ended. The folio is passed to the end function directly, not
		// through private_data.
		swap_bio_prepare(&bio, &vec, si, folio, opf);
		__folio_start_writeback(folio, false);
		folio_unlock(folio);
		submit_bio_wait(&bio);
		__end_swap_bio_write(&bio, folio);
		return;
	}
	// The file-system bio set never fails an allocation that may sleep.
	struct bio *bio = bio_alloc(si->bdev, 1, opf, GFP_NOIO);
	// The sector is looked up while the folio is still locked; after folio_unlock only writeback
	// marks the I/O as pending.
	swap_bio_fill(bio, folio);
	bio->end_io = swap_bio_write_done;
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	submit_bio(bio);
}

// Takes a locked folio and returns with it unlocked on either path. Errors show up only in the
// folio's flags.
void swap_write_folio(struct folio *folio, struct writeback_control *wbc)
{
	struct swap_info_struct *si = folio_swap_area(folio);

	if (si->flags & SWP_FS_OPS)
		swap_write_file(folio, wbc);
	else
		swap_write_bdev(folio, wbc, si->flags & SWP_SYNCHRONOUS_IO);
}

int swap_cache_writepage(struct folio *folio, struct writeback_control *wbc)
{
	// Nobody refers to the slot any more: free it rather than write it.
	if (folio_release_swap_slot(folio)) {
		folio_unlock(folio);
		return 0;
	}
	swap_write_folio(folio, wbc);
	return 0;
}

/* ---- Reading ------------------------------------------------------------------ */

static void __end_swap_bio_read(struct bio *bio, struct folio *folio)
{
	if (bio->status)
		pr_alert_ratelimited("Read-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bdev->dev),
				     MINOR(bio->bdev->dev), (unsigned long long)bio->cursor.sector);
	else
		page_flag_set(&folio->page, PG_uptodate);
	// Unlocking comes after PG_uptodate is set: a task waiting on the lock tests that flag to
	// learn whether the read worked.
	folio_unlock(folio);
}

static void swap_bio_read_done(struct bio *bio)
{
	__end_swap_bio_read(bio, (struct folio *)bio->private_data);
	bio_put(bio);
}

static void sio_read_complete(struct kiocb *iocb, long ret)
{
	struct swap_iocb *sio = container_of(iocb, struct swap_iocb, iocb);

	// As with writes, a short read fails the whole batch: the folios are unlocked without
	// PG_uptodate, even those whose data may have arrived.
	if (ret == sio->len) {
		for (int i = 0; i < sio->pages; i++) {
			struct folio *folio = page_folio(sio->bvec[i].bv_page);
			page_flag_set(&folio->page, PG_uptodate);
			folio_unlock(folio);
		}
		count_vm_events(PSWPIN, (unsigned long)sio->pages);
	} else {
		for (int i = 0; i < sio->pages; i++)
			folio_unlock(page_folio(sio->bvec[i].bv_page));
		pr_alert_ratelimited("Read-error on swap-device\n");
	}
	mempool_free(sio, swap_io_batch_pool);
}

void swap_read_flush_batch(struct swap_iocb *sio)
{
	if (sio)
		swap_batch_submit(sio, ITER_DEST);
}

static void swap_read_file(struct folio *folio, struct swap_iocb **plug)
{
	struct swap_info_struct *si = folio_swap_area(folio);
	struct file *file = si->file;
	loff_t pos = swap_folio_pos(folio);
	struct swap_iocb *sio = plug ? *plug : nullptr;

	if (sio && !swap_batch_follows(sio, file, pos)) {
		swap_read_flush_batch(sio);
		sio = nullptr;
	}
	// The folio stays locked while its batch waits in the plug, so a caller that needs the data
	// must flush before waiting on the lock.
	if (!sio)
		sio = swap_batch_new(file, pos, GFP_KERNEL, sio_read_complete);
	swap_batch_append(sio, folio);
	if (sio->pages == SWAP_IO_BATCH_PAGES || !plug) {
		swap_read_flush_batch(sio);
		sio = nullptr;
	}
	if (plug)
		*plug = sio;
}

void swap_read_folio(struct folio *folio, bool synchronous, struct swap_iocb **plug)
{
	struct swap_info_struct *si = folio_swap_area(folio);

	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_locked));
	WARN_ON_ONCE(page_flag_test(&folio->page, PG_uptodate));
	// The synchronous argument has no effect on this path; completion depends on swap_rw and on
	// when the plug is flushed.
	if (si->flags & SWP_FS_OPS) {
		swap_read_file(folio, plug);
		return;
	}
	count_vm_events(PSWPIN, folio_nr_pages(folio));
	if (synchronous || (si->flags & SWP_SYNCHRONOUS_IO)) {
		struct bio_vec vec;
		struct bio bio;
		swap_bio_prepare(&bio, &vec, si, folio, BIO_OP_READ);
		submit_bio_wait(&bio);
		__end_swap_bio_read(&bio, folio);
		return;
	}
	struct bio *bio = bio_alloc(si->bdev, 1, BIO_OP_READ, GFP_KERNEL);
	swap_bio_fill(bio, folio);
	bio->end_io = swap_bio_read_done;
	submit_bio(bio);
}

/* ---- Swap files by block map -------------------------------------------------------- */

int swapfile_activate_by_bmap(struct swap_info_struct *si, struct file *file, u64 *span)
{
	struct inode *inode = file->f_mapping->host;
	unsigned int bits = inode->i_block_bits;
	// Blocks per page: 1 KiB blocks give 4 with 4 KiB pages.
	u64 per_page = PAGE_SIZE >> bits;
	u64 last_block = (u64)inode->i_size >> bits;
	u64 probe = 0, lowest = ~0ULL, highest = 0;
	unsigned int page = 0;
	int extents = 0;

	// A tail shorter than a page is left unused, and the scan also stops at the max set by the
	// caller.
	while (probe + per_page <= last_block && page < si->max) {
		cond_resched();
		u64 first = probe;
		// bmap replaces the file block in first with the disk block; zero means that no block is
		// mapped there.
		if (bmap(inode, &first) || !first)
			goto hole;
		// Only a whole, aligned run of blocks can hold a page.
		if (first & (per_page - 1)) {
			// Moves on by one block, not a page, to find the next aligned run. With four blocks
			// per page, file blocks 0 and 1 at disk blocks 6 and 7 are passed over; file block 2
			// at disk block 8 starts a page if 9, 10 and 11 follow, giving first_page 2.
			probe++;
			continue;
		}
		bool contiguous = true;
		for (u64 i = 1; i < per_page; i++) {
			u64 b = probe + i;
			if (bmap(inode, &b) || !b)
				goto hole;
			if (b != first + i) {
				contiguous = false;
				break;
			}
		}
		if (!contiguous) {
			probe++;
			continue;
		}
		u64 first_page = first / per_page;
		// Page 0 holds the swap header, so it gets an extent but stays out of the span.
		if (page) {
			if (first_page < lowest)
				lowest = first_page;
			if (first_page > highest)
				highest = first_page;
		}
		int ret = add_swap_extent(si, page, 1, first_page);
		if (ret < 0)
			return ret;
		extents += ret;
		page++;
		probe += per_page;
	}
	*span = 1 + highest - lowest;
	// Nothing found: swap-on reports the file as empty.
	if (!page)
		page = 1;
	// max shrinks to the pages really found. Ten pages give max 10, with usable_pages and
	// highest_bit 9, because the header page cannot be used for swapping.
	si->max = page;
	si->usable_pages = page - 1;
	si->highest_bit = page - 1;
	return extents;
hole:
	pr_err("swapon: swapfile has holes\n");
	return -EINVAL;
}
