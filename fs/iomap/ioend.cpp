// Write-back of extent-mapped files: the file system says where each dirty
// block lives, blocks that continue the same kind of extent on the device
// gather into one I/O end written by a chain of bios, and a folio's
// write-back ends when the last of its blocks is done. File systems that
// finish I/O ends in a worker may sort and merge them first.
#include "internal.h"
#include "../internal.h"
#include <zelvo/blk-cgroup.h>
#include <zelvo/buffer_head.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/list_sort.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

// An I/O end never spans more folios than this; finishing yields after this many.
#define IOEND_MAX_FOLIOS 4096
#define IOEND_BATCH_FOLIOS (IOEND_MAX_FOLIOS * 8)

struct bio_set iomap_ioend_bioset;

int iomap_ioend_bioset_init(void)
{
	return bioset_init(&iomap_ioend_bioset, 32, offsetof(struct iomap_ioend, first_bio), BIOSET_NEED_BVECS);
}
fs_initcall(iomap_ioend_bioset_init);

static DEFINE_RATELIMIT_STATE(iomap_wb_error_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static void iomap_finish_folio_write(struct inode *inode, struct folio *folio, size_t len)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);

	WARN_ON_ONCE(iomap_blocks_per_folio(inode, folio) > 1 && !bs);
	WARN_ON_ONCE(bs && atomic_read(&bs->write_bytes_pending) <= 0);
	if (!bs || atomic_sub_and_test((int)len, &bs->write_bytes_pending))
		folio_end_writeback(folio);
}

// Ends write-back of every folio range of the I/O end's bios; the I/O end
// goes with its first bio. The number of folio ranges finished.
static u32 iomap_finish_ioend(struct iomap_ioend *ioend, int error)
{
	struct inode *inode = ioend->inode;
	u64 sector = ioend->sector;
	loff_t offset = ioend->offset;
	bool quiet = bio_flagged(&ioend->first_bio, BIO_STATE_QUIET);
	struct bio *last = ioend->bio;
	u32 folios = 0;

	for (struct bio *bio = &ioend->first_bio, *next; bio; bio = next) {
		// Each bio of the chain points at the next; the last one at the I/O end.
		next = bio == last ? nullptr : (struct bio *)bio->private_data;
		iomap_bio_for_each_folio_range(bio, [&](struct folio *folio, size_t, size_t len) {
			if (error) {
				page_flag_set(&folio->page, PG_error);
				mapping_record_error(inode->i_map, error);
			}
			iomap_finish_folio_write(inode, folio, len);
			folios++;
		});
		bio_put(bio);
	}
	if (error && !quiet && __ratelimit(&iomap_wb_error_rs))
		pr_err("%s: writeback error on inode %lu, offset %lld, sector %llu\n", inode->i_super->s_id,
		       inode->i_number, (long long)offset, (unsigned long long)sector);
	return folios;
}

static void iomap_writeback_end_io(struct bio *bio)
{
	iomap_finish_ioend((struct iomap_ioend *)bio->private_data, blk_status_to_errno(bio->status));
}

void iomap_finish_ioends(struct iomap_ioend *ioend, int error)
{
	struct list_head rest;
	u32 folios;

	list_replace_init(&ioend->link, &rest);
	folios = iomap_finish_ioend(ioend, error);
	while (!list_empty(&rest)) {
		if (folios > IOEND_BATCH_FOLIOS) {
			cond_resched();
			folios = 0;
		}
		ioend = list_first_entry(&rest, struct iomap_ioend, link);
		list_del_init(&ioend->link);
		folios += iomap_finish_ioend(ioend, error);
	}
}

static bool iomap_ioend_can_merge(const struct iomap_ioend *ioend, const struct iomap_ioend *next)
{
	if (ioend->first_bio.status != next->first_bio.status)
		return false;
	if ((ioend->flags & IOMAP_F_SHARED) != (next->flags & IOMAP_F_SHARED))
		return false;
	if ((ioend->type == IOMAP_UNWRITTEN) != (next->type == IOMAP_UNWRITTEN))
		return false;
	if (ioend->offset + (loff_t)ioend->size != next->offset)
		return false;
	// Contiguous in the file is not enough: completion work is per device range.
	return ioend->sector + (ioend->size >> 9) == next->sector;
}

void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more)
{
	INIT_LIST_HEAD(&ioend->link);
	while (!list_empty(more)) {
		struct iomap_ioend *next = list_first_entry(more, struct iomap_ioend, link);
		if (!iomap_ioend_can_merge(ioend, next))
			break;
		list_move_tail(&next->link, &ioend->link);
		ioend->size += next->size;
	}
}

static int iomap_ioend_compare(void *, const struct list_head *a, const struct list_head *b)
{
	const struct iomap_ioend *ia = list_entry(a, struct iomap_ioend, link);
	const struct iomap_ioend *ib = list_entry(b, struct iomap_ioend, link);

	if (ia->offset < ib->offset)
		return -1;
	return ia->offset > ib->offset ? 1 : 0;
}

void iomap_sort_ioends(struct list_head *ioends)
{
	list_sort(nullptr, ioends, iomap_ioend_compare);
}

// Hands the I/O end to the device, or completes it at once with a failed status.
static int iomap_ioend_submit(struct iomap_writeback_ctx *ctx, struct iomap_ioend *ioend, int status)
{
	ioend->bio->private_data = ioend;
	ioend->bio->end_io = iomap_writeback_end_io;
	if (ctx->hooks->prepare_submit)
		status = ctx->hooks->prepare_submit(ioend, status);
	if (status) {
		ioend->bio->status = errno_to_blk_status(status);
		bio_endio(ioend->bio);
		return status;
	}
	submit_bio(ioend->bio);
	return 0;
}

static struct iomap_ioend *iomap_alloc_ioend(struct iomap_writeback_ctx *ctx, struct writeback_control *wbc,
					     struct inode *inode, loff_t pos, u64 sector)
{
	struct bio *bio = bio_alloc_bioset(ctx->iomap.bdev, BIO_MAX_VECS, BIO_OP_WRITE | writeback_write_flags(wbc),
					   GFP_NOFS, &iomap_ioend_bioset);
	struct iomap_ioend *ioend = container_of(bio, struct iomap_ioend, first_bio);

	bio->cursor.sector = sector;
	wbc_associate_bio(wbc, bio);
	INIT_LIST_HEAD(&ioend->link);
	ioend->type = ctx->iomap.type;
	ioend->flags = ctx->iomap.flags;
	ioend->folios = 0;
	ioend->inode = inode;
	ioend->size = 0;
	ioend->offset = pos;
	ioend->sector = sector;
	ioend->bio = bio;
	return ioend;
}

static bool iomap_can_add_to_ioend(const struct iomap_writeback_ctx *ctx, loff_t pos, u64 sector)
{
	const struct iomap_ioend *ioend = ctx->ioend;

	if (!ioend)
		return false;
	if ((ctx->iomap.flags & IOMAP_F_SHARED) != (ioend->flags & IOMAP_F_SHARED))
		return false;
	if (ctx->iomap.type != ioend->type)
		return false;
	if (pos != ioend->offset + (loff_t)ioend->size)
		return false;
	if (sector != iomap_bio_end_sector(ioend->bio))
		return false;
	return ioend->folios < IOEND_MAX_FOLIOS;
}

// Adds the block at pos to the current I/O end, starting a new one (the old
// one queued on the folio's submission list) when it does not continue it.
static void iomap_ioend_add_block(struct iomap_writeback_ctx *ctx, struct writeback_control *wbc,
				  struct folio *folio, struct inode *inode, loff_t pos, struct list_head *submit)
{
	u64 sector = iomap_sector(&ctx->iomap, pos);
	size_t len = (size_t)1 << inode->i_block_bits;
	size_t poff = iomap_offset_in_folio(folio, pos);
	struct iomap_block_state *bs = iomap_block_state_of(folio);

	if (!iomap_can_add_to_ioend(ctx, pos, sector)) {
		if (ctx->ioend)
			list_add(&ctx->ioend->link, submit);
		ctx->ioend = iomap_alloc_ioend(ctx, wbc, inode, pos, sector);
	}
	struct iomap_ioend *ioend = ctx->ioend;
	if (!bio_add_folio(ioend->bio, folio, len, poff)) {
		struct bio *old = ioend->bio;
		struct bio *bio = bio_alloc(old->bdev, BIO_MAX_VECS, old->opf, GFP_NOFS);
		bio_clone_blkg_association(bio, old);
		bio->cursor.sector = iomap_bio_end_sector(old);
		bio_chain(old, bio);
		// Completion walks the whole chain, so the full bio must outlive its own end.
		bio_set_flag(old, BIO_STATE_REFCOUNTED);
		atomic_inc(&old->refs);
		submit_bio(old);
		ioend->bio = bio;
		bio_add_folio_unchecked(bio, folio, len, poff);
	}
	if (bs)
		atomic_add((int)len, &bs->write_bytes_pending);
	ioend->size += (u32)len;
	wbc_account_cgroup_owner(wbc, &folio->page, len);
}

// Maps and queues the dirty blocks of the folio below end.
static int iomap_writepage_map(struct iomap_writeback_ctx *ctx, struct writeback_control *wbc, struct inode *inode,
			       struct folio *folio, loff_t end)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);
	unsigned int bits = inode->i_block_bits;
	unsigned int n = iomap_blocks_per_folio(inode, folio);
	loff_t fstart = iomap_folio_pos(folio);
	loff_t pos = fstart;
	unsigned int count = 0;
	struct list_head submit;
	int error = 0;

	INIT_LIST_HEAD(&submit);
	if (!bs && n > 1) {
		bs = iomap_block_state_get(inode, folio, 0);
		iomap_mark_range_dirty(folio, 0, (size_t)(end - fstart));
	}
	WARN_ON_ONCE(bs && atomic_read(&bs->write_bytes_pending) != 0);

	for (unsigned int i = 0; i < n && pos < end; i++, pos += (loff_t)1 << bits) {
		if (bs && !iomap_block_dirty(folio, i))
			continue;
		error = ctx->hooks->map_block(ctx, inode, pos);
		if (error)
			break;
		if (WARN_ON_ONCE(ctx->iomap.type == IOMAP_INLINE))
			continue;
		if (ctx->iomap.type == IOMAP_HOLE)
			continue;
		iomap_ioend_add_block(ctx, wbc, folio, inode, pos, &submit);
		count++;
	}
	if (count)
		ctx->ioend->folios++;

	if (error) {
		if (ctx->hooks->discard_range)
			ctx->hooks->discard_range(folio, pos);
		// Nothing to write: the folio was already cleaned by the caller.
		if (!count) {
			folio_unlock(folio);
			goto done;
		}
	}
	iomap_mark_range_clean(folio, 0, folio_size(folio));
	__folio_start_writeback(folio, false);
	folio_unlock(folio);

	struct iomap_ioend *ioend, *next;
	list_for_each_entry_safe(ioend, next, &submit, link) {
		list_del_init(&ioend->link);
		int err = iomap_ioend_submit(ctx, ioend, error);
		if (err && !error)
			error = err;
	}
	if (!count)
		folio_end_writeback(folio);
done:
	if (error)
		mapping_record_error(inode->i_map, error);
	return error;
}

static int iomap_writepage_folio(struct folio *folio, struct writeback_control *wbc, void *data)
{
	struct iomap_writeback_ctx *ctx = (struct iomap_writeback_ctx *)data;
	struct inode *inode = folio->page.mapping->host;
	loff_t end = iomap_folio_pos(folio) + (loff_t)folio_size(folio);
	loff_t isize = inode->i_size;

	// Direct reclaim must not recurse into the file system's write-back.
	if (WARN_ON_ONCE((current->flags & PF_MEMALLOC) && !current_is_kswapd())) {
		folio_redirty_for_writepage(wbc, folio);
		folio_unlock(folio);
		return 0;
	}
	if (end > isize) {
		unsigned long end_index = (unsigned long)(isize >> PAGE_SHIFT);
		size_t tail = (size_t)(isize & (loff_t)(folio_size(folio) - 1));

		// Wholly past the end: a truncation is removing it.
		if (folio->page.index > end_index || (folio->page.index == end_index && !tail)) {
			folio_unlock(folio);
			return 0;
		}
		// The part past the end may have been written through a mapping; it must reach the device as zeroes.
		folio_zero_two_ranges(folio, tail, folio_size(folio), 0, 0);
		end = isize;
	}
	return iomap_writepage_map(ctx, wbc, inode, folio, end);
}

int iomap_writepages(struct address_space *mapping, struct writeback_control *wbc, struct iomap_writeback_ctx *ctx,
		     const struct iomap_writeback_hooks *hooks)
{
	ctx->hooks = hooks;
	int ret = write_cache_pages(mapping, wbc, iomap_writepage_folio, ctx);
	if (!ctx->ioend)
		return ret;
	struct iomap_ioend *ioend = ctx->ioend;
	ctx->ioend = nullptr;
	return iomap_ioend_submit(ctx, ioend, ret);
}
