// Multi-page bio I/O: read-ahead and write-back of block-mapped files
// with one bio per run of folios that lie contiguously on the device.
// Folios with holes before data, discontiguous blocks, buffers of their
// own or mapping errors take the buffer path instead.
#include <zelvo/mpage.h>
#include <zelvo/bio.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/log2.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>
#include "internal.h"

// Reads and writes keep one open bio in a state record that passes from folio to folio, so a bio
// is submitted only when the next folio can't extend it, when its last folio is cut short or ends
// at a boundary, or when the pass is over. The caller's map callback supplies the device blocks,
// and reads carry an unfinished mapping over to the next folio. A folio of unsuitable shape first
// pushes out the open bio, then goes to the block_* helpers. Completion handlers settle the folio
// flags and drop the bio. Block arithmetic treats a folio as one page.
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

struct mpage_read_state {
	struct bio *bio;
	struct folio *folio;
	unsigned int nr_pages;
	bool is_readahead;
	// Device block at the end of the open bio; it means nothing while bio is null.
	u64 last_block_in_bio;
	// Only the mapping's argument and result; its run may outlast one folio.
	struct buffer_head map_bh;
	// File block at which map_bh's run starts; a later folio's offset into the run is its own
	// block minus this.
	unsigned long first_logical_block;
	map_block_fn *map;
};

// Carries no mapping between folios, unlike the read state, because the write path asks for one
// block at a time.
struct mpage_write_state {
	struct bio *bio;
	u64 last_block_in_bio;
	map_block_fn *map;
};

// Each folio of a finished bio, once: vectors may span merged pages.
template <typename Fn> static void bio_for_each_page_folio(struct bio *bio, Fn fn)
{
	BUG_ON(bio_flagged(bio, BIO_STATE_CLONE));
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		unsigned int first = bv->bv_offset >> PAGE_SHIFT;
		// The minus one keeps a vector that ends on a page edge out of the next page: with
		// 4096-byte pages, offset 0 and length 8192 give pages 0 and 1, not 2.
		unsigned int last = (bv->bv_offset + bv->bv_len - 1) >> PAGE_SHIFT;
		for (unsigned int p = first; p <= last; p++)
			fn(page_folio(bv->bv_page + p));
	}
}

static void mpage_read_done(struct bio *bio)
{
	int err = blk_status_to_errno(bio->status);
	bio_for_each_page_folio(bio, [&](struct folio *folio) {
		if (err)
			page_flag_set(&folio->page, PG_error);
		else
			page_flag_set(&folio->page, PG_uptodate);
		// Unlocking comes after the flags, since whoever waits for the lock then checks them to
		// learn how the read went.
		folio_unlock(folio);
	});
	bio_put(bio);
}

static void mpage_write_done(struct bio *bio)
{
	int err = blk_status_to_errno(bio->status);
	bio_for_each_page_folio(bio, [&](struct folio *folio) {
		if (err) {
			page_flag_set(&folio->page, PG_error);
			// The error goes into the mapping before writeback ends, so a waiter on this folio
			// finds it recorded. A folio without a mapping keeps only its own flag.
			if (folio->page.mapping)
				mapping_record_error(folio->page.mapping, err);
		}
		folio_end_writeback(folio);
	});
	bio_put(bio);
}

// Completion may free the bio, so callers must not touch it again. The null result is stored back
// in the state, which makes the next folio allocate a new bio.
static struct bio *mpage_submit(struct bio *bio)
{
	bio->end_io = bio_op(bio) == BIO_OP_READ ? mpage_read_done : mpage_write_done;
	bio_trim_to_device_end(bio);
	submit_bio(bio);
	return nullptr;
}

// The callback filled this block itself: its folio goes through buffers carrying that state.
static void map_buffer_to_folio(struct folio *folio, struct buffer_head *bh, unsigned int page_block)
{
	struct inode *inode = folio->page.mapping->host;
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head) {
		// One block covers the whole page here, so the folio flag says everything and no buffers
		// are needed; the caller's fallback then merely unlocks the folio.
		if (inode->i_block_bits == PAGE_SHIFT && buffer_uptodate(bh)) {
			page_flag_set(&folio->page, PG_uptodate);
			return;
		}
		head = folio_create_empty_buffers(folio, 1UL << inode->i_block_bits, 0);
	}
	struct buffer_head *page_bh = head;
	for (unsigned int i = 0; i < page_block; i++)
		page_bh = page_bh->b_folio_next;
	page_bh->b_state = bh->b_state;
	page_bh->b_blockdev = bh->b_blockdev;
	page_bh->b_blocknr = bh->b_blocknr;
}

// Fills the folio's device blocks from the mapping's run of nr blocks, from block off of it on; a run
// used up is no longer mapped, so the next folio asks again.
static void take_mapped_blocks(struct buffer_head *map_bh, unsigned int off, unsigned int nr, u64 *blocks,
			       unsigned int *page_block, unsigned int per_page, u64 *block)
{
	for (unsigned int i = off;; i++) {
		// Tested before the folio-full check, so a run that ends exactly with the folio is also
		// marked used up. A run of 10 blocks entered at offset 8 gives two blocks and is then
		// unmapped.
		if (i == nr) {
			buffer_clear(map_bh, BUFFER_MAPPED);
			return;
		}
		if (*page_block == per_page)
			return;
		blocks[(*page_block)++] = map_bh->b_blocknr + i;
		(*block)++;
	}
}

static void mpage_read_one(struct mpage_read_state *st)
{
	struct folio *folio = st->folio;
	struct inode *inode = folio->page.mapping->host;
	unsigned int bits = inode->i_block_bits;
	unsigned int per_page = (unsigned int)(PAGE_SIZE >> bits);
	unsigned int size = 1u << bits;
	struct buffer_head *map_bh = &st->map_bh;
	u64 blocks[MAX_BUF_PER_PAGE];
	struct block_device *bdev = nullptr;
	unsigned int page_block = 0;
	unsigned int first_hole = per_page;
	bool fully_mapped = true;
	u32 opf = BIO_OP_READ;
	gfp_t gfp = mapping_gfp_mask(folio->page.mapping) & GFP_KERNEL;
	unsigned int nr;

	if (st->is_readahead) {
		opf |= BIO_READAHEAD;
		gfp |= __GFP_NORETRY | __GFP_NOWARN;
	}
	// Existing buffers may hold state of their own for single blocks, which a whole-folio read
	// would ignore.
	if (folio_first_buffer(folio))
		goto confused;

	{
		u64 block = (u64)folio->page.index << (PAGE_SHIFT - bits);
		u64 last = block + (u64)st->nr_pages * per_page;
		// Rounds up so that a partial last block is still read. Blocks from here on are never
		// mapped and count as holes.
		u64 last_in_file = ((u64)inode->i_size + size - 1) >> bits;
		if (last > last_in_file)
			last = last_in_file;

		// What the previous folio's mapping left over.
		nr = map_bh->b_size >> bits;
		// With 1024-byte blocks and 4096-byte pages, a run of 10 from file block 8 serves folio 2
		// whole, folio 3 from offset 4 and half of folio 4 from offset 8; the loop below then maps
		// block 18.
		if (buffer_mapped(map_bh) && block > st->first_logical_block && block < st->first_logical_block + nr) {
			take_mapped_blocks(map_bh, (unsigned int)(block - st->first_logical_block), nr, blocks,
					   &page_block, per_page, &block);
			bdev = map_bh->b_blockdev;
		}

		map_bh->b_folio_next = nullptr;
		while (page_block < per_page) {
			map_bh->b_state = 0;
			map_bh->b_size = 0;
			if (block < last) {
				// Asks for everything up to the end of the window, so one callback can serve
				// several folios.
				map_bh->b_size = (u32)((last - block) << bits);
				if (st->map(inode, block, map_bh, 0))
					goto confused;
				st->first_logical_block = (unsigned long)block;
			}
			if (!buffer_mapped(map_bh)) {
				fully_mapped = false;
				if (first_hole == per_page)
					first_hole = page_block;
				page_block++;
				block++;
				continue;
			}
			if (buffer_uptodate(map_bh)) {
				map_buffer_to_folio(folio, map_bh, page_block);
				goto confused;
			}
			// Data after a hole can't be read as one piece from the start of the folio.
			if (first_hole != per_page)
				goto confused;
			if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
				goto confused;
			take_mapped_blocks(map_bh, 0, map_bh->b_size >> bits, blocks, &page_block, per_page, &block);
			bdev = map_bh->b_blockdev;
		}
	}

	if (first_hole != per_page) {
		// The bio reads only up to the hole, yet completion marks the whole folio up to date, so
		// the rest must be zeroed now. A first hole at block 3 of 1024 bytes clears bytes 3072 to
		// 4095.
		memset((char *)folio_address(folio) + (first_hole << bits), 0, PAGE_SIZE - (first_hole << bits));
		if (first_hole == 0) {
			page_flag_set(&folio->page, PG_uptodate);
			folio_unlock(folio);
			return;
		}
	} else if (fully_mapped) {
		page_flag_set(&folio->page, PG_mappedtodisk);
	}

	if (st->bio && st->last_block_in_bio != blocks[0] - 1)
		st->bio = mpage_submit(st->bio);
	for (;;) {
		if (!st->bio) {
			unsigned int vecs = st->nr_pages < BIO_MAX_VECS ? st->nr_pages : BIO_MAX_VECS;
			st->bio = bio_alloc(bdev, (unsigned short)vecs, opf, gfp);
			if (!st->bio)
				goto confused;
			// Converts blocks to sectors: with 512-byte sectors, block 100 of 4096 bytes starts at
			// sector 800.
			st->bio->cursor.sector = blocks[0] << (bits - SECTOR_SHIFT);
		}
		if (bio_add_folio(st->bio, folio, (size_t)first_hole << bits, 0))
			break;
		st->bio = mpage_submit(st->bio);
	}
	// A short folio ends the bio because the next one can't follow on directly. A boundary counts
	// only once its run is used up, as until then the next folio continues it.
	if ((buffer_test(map_bh, BUFFER_BOUNDARY) && !buffer_mapped(map_bh) && first_hole == per_page) ||
	    first_hole != per_page)
		st->bio = mpage_submit(st->bio);
	else
		st->last_block_in_bio = blocks[per_page - 1];
	return;

confused:
	if (st->bio)
		st->bio = mpage_submit(st->bio);
	if (!page_flag_test(&folio->page, PG_uptodate))
		block_read_full_folio(folio, st->map);
	else
		folio_unlock(folio);
}

void mpage_readahead(struct readahead_control *rac, map_block_fn *map)
{
	struct mpage_read_state st;
	memset(&st, 0, sizeof(st));
	st.is_readahead = true;
	st.map = map;
	struct folio *folio;
	while ((folio = readahead_folio(rac))) {
		st.folio = folio;
		st.nr_pages = readahead_count(rac) + 1;
		mpage_read_one(&st);
	}
	if (st.bio)
		mpage_submit(st.bio);
}

// The result is 0 even if the read fails; failure shows in the folio's flags.
int mpage_read_folio(struct folio *folio, map_block_fn *map)
{
	struct mpage_read_state st;
	memset(&st, 0, sizeof(st));
	st.folio = folio;
	st.nr_pages = 1;
	st.map = map;
	mpage_read_one(&st);
	if (st.bio)
		mpage_submit(st.bio);
	return 0;
}

// The device buffer right after a boundary block is usually the next metadata block: write it behind the data.
static void write_next_boundary_block(struct block_device *bdev, u64 block, unsigned int size)
{
	// Looks only at buffers already cached, and the reference it returns is dropped below.
	struct buffer_head *bh = __find_get_block(bdev, block + 1, size);
	if (bh) {
		if (buffer_dirty(bh))
			write_dirty_buffer(bh, 0);
		__brelse(bh);
	}
}

static int mpage_write_one(struct folio *folio, struct writeback_control *wbc, void *data)
{
	struct mpage_write_state *st = (struct mpage_write_state *)data;
	struct address_space *mapping = folio->page.mapping;
	struct inode *inode = mapping->host;
	unsigned int bits = inode->i_block_bits;
	unsigned int per_page = (unsigned int)(PAGE_SIZE >> bits);
	unsigned int size = 1u << bits;
	u64 blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block = 0;
	unsigned int first_unmapped = per_page;
	struct block_device *bdev = nullptr;
	struct block_device *boundary_bdev = nullptr;
	u64 boundary_block = 0;
	bool boundary = false;
	struct buffer_head *head = folio_first_buffer(folio);
	loff_t pos = (loff_t)folio->page.index << PAGE_SHIFT;

	if (head) {
		struct buffer_head *bh = head;
		do {
			BUG_ON(buffer_locked(bh));
			// The accepted shape is a run of mapped, dirty, up-to-date, adjacent buffers, then
			// only clean unmapped ones. Buffers at blocks 50 and 51 followed by two unmapped ones
			// give first_unmapped 2. A dirty unmapped buffer still needs a block, which the
			// fallback obtains.
			if (!buffer_mapped(bh)) {
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == per_page)
					first_unmapped = page_block;
				page_block++;
				// In a do-while loop this still evaluates the condition, which moves bh on.
				continue;
			}
			if (first_unmapped != per_page)
				goto confused;
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_test(bh, BUFFER_BOUNDARY);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_blockdev;
			}
			bdev = bh->b_blockdev;
		} while ((bh = bh->b_folio_next) != head);
		if (first_unmapped == 0)
			goto confused;
	} else {
		// Without buffers nothing tells valid blocks from invalid ones, so the whole folio must be
		// valid.
		BUG_ON(!page_flag_test(&folio->page, PG_uptodate));
		u64 block = (u64)folio->page.index << (PAGE_SHIFT - bits);
		if (block < ((u64)inode->i_size + size - 1) >> bits) {
			u64 last = (u64)(inode->i_size - 1) >> bits;
			struct buffer_head map_bh;
			for (page_block = 0; page_block < per_page;) {
				memset(&map_bh, 0, sizeof(map_bh));
				map_bh.b_size = size;
				if (st->map(inode, block, &map_bh, 1))
					goto confused;
				if (!buffer_mapped(&map_bh))
					goto confused;
				// A newly allocated block may still have old buffers in the device's cache, whose
				// late write would overwrite this data.
				if (buffer_test(&map_bh, BUFFER_NEW))
					clean_bdev_aliases(map_bh.b_blockdev, map_bh.b_blocknr, 1);
				boundary = buffer_test(&map_bh, BUFFER_BOUNDARY);
				if (boundary) {
					boundary_block = map_bh.b_blocknr;
					boundary_bdev = map_bh.b_blockdev;
				}
				if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
					goto confused;
				blocks[page_block++] = map_bh.b_blocknr;
				bdev = map_bh.b_blockdev;
				if (block == last)
					break;
				block++;
			}
		}
		first_unmapped = page_block;
	}

	// Also catches a folio for which the branch above mapped nothing, before blocks[0] is used.
	if (pos >= inode->i_size)
		goto confused;
	if (pos + (loff_t)PAGE_SIZE > inode->i_size) {
		size_t keep = (size_t)(inode->i_size - pos);
		// Keeps stale memory beyond the end of the file off the disk: size 5000 leaves 904 bytes
		// in folio 1, and the rest is cleared.
		memset((char *)folio_address(folio) + keep, 0, PAGE_SIZE - keep);
	}

	if (st->bio && st->last_block_in_bio != blocks[0] - 1)
		st->bio = mpage_submit(st->bio);
	for (;;) {
		if (!st->bio) {
			// GFP_NOFS keeps memory reclaim from re-entering the file system during writeback.
			st->bio = bio_alloc(bdev, BIO_MAX_VECS, BIO_OP_WRITE | writeback_write_flags(wbc), GFP_NOFS);
			st->bio->cursor.sector = blocks[0] << (bits - SECTOR_SHIFT);
			wbc_associate_bio(wbc, st->bio);
		}
		wbc_account_cgroup_owner(wbc, &folio->page, PAGE_SIZE);
		if (bio_add_folio(st->bio, folio, (size_t)first_unmapped << bits, 0))
			break;
		st->bio = mpage_submit(st->bio);
	}

	if (head) {
		struct buffer_head *bh = head;
		// Done only when no jump to the fallback remains, because that path writes dirty buffers
		// and would skip cleaned ones.
		for (unsigned int i = 0; i < first_unmapped; i++, bh = bh->b_folio_next)
			buffer_clear(bh, BUFFER_DIRTY);
		if (too_many_buffer_heads && page_flag_test(&folio->page, PG_uptodate))
			try_to_free_buffers(folio);
	}
	BUG_ON(page_flag_test(&folio->page, PG_writeback));
	// Set before the unlock, so the folio is never seen as both unlocked and idle, and before its
	// bio is submitted, so completion finds writeback to end.
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	if (boundary || first_unmapped != per_page) {
		st->bio = mpage_submit(st->bio);
		if (boundary_block)
			write_next_boundary_block(boundary_bdev, boundary_block, size);
	} else {
		st->last_block_in_bio = blocks[per_page - 1];
	}
	return 0;

confused:
	if (st->bio)
		st->bio = mpage_submit(st->bio);
	int ret = block_write_full_page(&folio->page, st->map, wbc);
	if (ret)
		mapping_record_error(mapping, ret);
	return ret;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, map_block_fn *map)
{
	struct mpage_write_state st = {nullptr, 0, map};
	struct blk_plug plug;
	blk_start_plug(&plug);
	int ret = write_cache_pages(mapping, wbc, mpage_write_one, &st);
	// The last bio has no successor to push it out, and it goes in while the plug still gathers
	// requests.
	if (st.bio)
		mpage_submit(st.bio);
	blk_finish_plug(&plug);
	return ret;
}
