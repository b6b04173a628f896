// Buffered I/O over extent-mapped files: folios are read from extents with
// as few bios as the layout allows, written in place block by block (the
// blocks a write only partly covers are read or zeroed first), zeroed,
// unshared and dirtied from write faults. A folio holding several blocks
// keeps which of them are up to date and dirty in a block state of its own.
// Extents whose blocks are kept with buffer heads take the buffer routines.
#include "internal.h"
#include <zelvo/bug.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/log2.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>
#include <zelvo/rwsem.h>
#include <uapi/fs.h>

// ---- Per-folio block state ----

struct iomap_block_state *iomap_block_state_of(const struct folio *folio)
{
	// PG_private alone tells whether private_ holds a state. Its absence is normal: a folio with a
	// single block never gets one, and its folio flags stand for that block.
	if (!page_flag_test(&folio->page, PG_private))
		return nullptr;
	return (struct iomap_block_state *)folio->page.private_;
}

static unsigned int folio_block_bits(const struct folio *folio)
{
	return folio->page.mapping->host->i_block_bits;
}

// The block size comes from the host inode, so the folio must still be attached to a mapping.
static unsigned int folio_nr_blocks(const struct folio *folio)
{
	return (unsigned int)(folio_size(folio) >> folio_block_bits(folio));
}

// Bit n of the map sits in word n / 32. With N blocks in the folio, bits 0 to N - 1 say up to date
// and bits N to 2N - 1 say dirty, so a caller asking about dirtiness adds N itself.
static bool state_bit(const struct iomap_block_state *bs, unsigned int bit)
{
	return (bs->bitmap[bit / 32] >> (bit % 32)) & 1;
}

// Sets or clears bits [first, last]; the caller holds the state lock.
static void state_bits_change(struct iomap_block_state *bs, unsigned int first, unsigned int last, bool set)
{
	// last is included, so callers turn a byte range into blocks with the offset of its final byte
	// and must never pass an empty range.
	for (unsigned int b = first; b <= last; b++) {
		if (set)
			bs->bitmap[b / 32] |= 1u << (b % 32);
		else
			bs->bitmap[b / 32] &= ~(1u << (b % 32));
	}
}

static bool state_all_uptodate(const struct iomap_block_state *bs, unsigned int n)
{
	for (unsigned int b = 0; b < n; b++)
		if (!state_bit(bs, b))
			return false;
	return true;
}

// False also when the folio has no block state, even if the folio flag says it is up to date;
// callers who care must test that flag themselves.
bool iomap_block_uptodate(const struct folio *folio, unsigned int b)
{
	const struct iomap_block_state *bs = iomap_block_state_of(folio);
	return bs && state_bit(bs, b);
}

bool iomap_block_dirty(const struct folio *folio, unsigned int b)
{
	const struct iomap_block_state *bs = iomap_block_state_of(folio);
	return bs && state_bit(bs, folio_nr_blocks(folio) + b);
}

// Returns the existing state or attaches a new one. Null means either that the folio has at most
// one block or that the allocation failed, and callers that have to tell these apart compare the
// block count, as iomap_prepare_blocks does.
struct iomap_block_state *iomap_block_state_get(struct inode *inode, struct folio *folio, unsigned int flags)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);
	unsigned int n = iomap_blocks_per_folio(inode, folio);

	if (bs || n <= 1)
		return bs;
	// Write-back of this very file may be what a blocking allocation waits for.
	gfp_t gfp = (flags & IOMAP_NOWAIT) ? GFP_NOWAIT : (GFP_NOFS | __GFP_NOFAIL);
	// Two bits a block, rounded up to whole words: 4 blocks need 8 bits and take (8 + 31) / 32 = 1
	// word, 32 blocks need 64 bits and take 2.
	bs = (struct iomap_block_state *)kzalloc(sizeof(*bs) + (2 * n + 31) / 32 * sizeof(u32), gfp);
	if (!bs)
		return nullptr;
	spin_lock_init(&bs->state_lock);
	// A folio may have been filled or dirtied before it had a state. The new bits take over what
	// the folio flags say, or up-to-date blocks would be read again and dirty ones counted as
	// clean.
	if (page_flag_test(&folio->page, PG_uptodate))
		state_bits_change(bs, 0, n - 1, true);
	if (page_flag_test(&folio->page, PG_dirty))
		state_bits_change(bs, n, 2 * n - 1, true);
	// The attached state holds a reference on the folio, which iomap_block_state_free drops again.
	// The pointer is stored before PG_private is set, as the flag is what makes readers use it.
	get_page(&folio->page);
	folio->page.private_ = (unsigned long)bs;
	page_flag_set(&folio->page, PG_private);
	return bs;
}

void iomap_block_state_free(struct folio *folio)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);

	if (!bs)
		return;
	// No read or write may still be counting bytes in the state when it goes, and its bits must
	// agree with the folio's up-to-date flag: all set exactly when the flag is set.
	WARN_ON_ONCE(atomic_read(&bs->read_bytes_pending));
	WARN_ON_ONCE(atomic_read(&bs->write_bytes_pending));
	WARN_ON_ONCE(state_all_uptodate(bs, folio_nr_blocks(folio)) != page_flag_test(&folio->page, PG_uptodate));
	page_flag_clear(&folio->page, PG_private);
	folio->page.private_ = 0;
	kfree(bs);
	put_page(&folio->page);
}

static void state_range_change(struct folio *folio, size_t off, size_t len, unsigned int base, bool set)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);
	unsigned int bits = folio_block_bits(folio);
	unsigned long flags;

	// Without a state there is nothing to track a block by, and the folio's own flags have to do.
	// An empty range has no last byte, so off + len - 1 would name a wrong block.
	if (!bs || !len)
		return;
	spin_lock_irqsave(&bs->state_lock, flags);
	// Every block the range touches is changed, even if only partly covered. With 1024-byte
	// blocks, off 1000 and len 100 give blocks 0 and 1; with four blocks in the folio and the
	// dirty base of 4, these are bits 4 and 5.
	state_bits_change(bs, base + (unsigned int)(off >> bits), base + (unsigned int)((off + len - 1) >> bits), set);
	spin_unlock_irqrestore(&bs->state_lock, flags);
}

void iomap_mark_range_uptodate(struct folio *folio, size_t off, size_t len)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);
	bool all = true;

	if (bs) {
		unsigned long flags;
		unsigned int bits = folio_block_bits(folio);
		// Read completions reach this through iomap_finish_folio_read and may run in interrupt
		// context, so interrupts stay off while the lock is held.
		spin_lock_irqsave(&bs->state_lock, flags);
		if (len)
			state_bits_change(bs, (unsigned int)(off >> bits), (unsigned int)((off + len - 1) >> bits), true);
		// Checked under the same lock as the change. When several ranges finish at once, whichever
		// comes last sees all the bits set and goes on to set the folio flag.
		all = state_all_uptodate(bs, folio_nr_blocks(folio));
		spin_unlock_irqrestore(&bs->state_lock, flags);
	}
	// Without a state, all is still true, so any call flags the entire folio. That suits a folio
	// of one block, which is filled as a whole.
	if (all)
		page_flag_set(&folio->page, PG_uptodate);
}

void iomap_mark_range_dirty(struct folio *folio, size_t off, size_t len)
{
	state_range_change(folio, off, len, folio_nr_blocks(folio), true);
}

void iomap_mark_range_clean(struct folio *folio, size_t off, size_t len)
{
	state_range_change(folio, off, len, folio_nr_blocks(folio), false);
}

bool iomap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	// The state must exist before the marking, which does nothing without one. Flags of 0 select
	// the allocation that does not fail. All blocks are dirtied, since this call is not told which
	// bytes changed.
	iomap_block_state_get(mapping->host, folio, 0);
	iomap_mark_range_dirty(folio, 0, folio_size(folio));
	return filemap_dirty_folio(mapping, folio);
}

bool iomap_is_partially_uptodate(struct folio *folio, size_t from, size_t count)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);
	unsigned int bits;

	// Without a state no single block can be vouched for, so the answer is no. The count is then
	// cut to the folio's end, which keeps the block index inside the up-to-date half of the
	// bitmap.
	if (!bs || !count || from >= folio_size(folio))
		return false;
	bits = folio_block_bits(folio);
	if (count > folio_size(folio) - from)
		count = folio_size(folio) - from;
	for (size_t b = from >> bits; b <= (from + count - 1) >> bits; b++)
		if (!state_bit(bs, (unsigned int)b))
			return false;
	return true;
}

bool iomap_release_folio(struct folio *folio, gfp_t gfp)
{
	(void)gfp;
	// Dirty bits exist only in the state, so freeing it now would lose track of which blocks still
	// need writing. Returning false keeps the folio.
	if (page_flag_test(&folio->page, PG_dirty))
		return false;
	iomap_block_state_free(folio);
	return true;
}

void iomap_invalidate_folio(struct folio *folio, size_t offset, size_t len)
{
	// Blocks of a partly invalidated folio may still hold dirty data.
	if (offset || len != folio_size(folio))
		return;
	WARN_ON_ONCE(page_flag_test(&folio->page, PG_writeback));
	// The whole folio is going away, so its dirty flag is cancelled before the state that
	// describes the dirty blocks is freed.
	if (page_flag_test(&folio->page, PG_dirty))
		__folio_cancel_dirty(folio);
	iomap_block_state_free(folio);
}

// ---- Reading ----

struct iomap_read_ctx {
	// The folio being filled. It stays here across extents, because one folio may be covered by
	// several of them.
	struct folio *cur_folio;
	// Set once any part of the folio has gone into a bio. From then on read completion unlocks the
	// folio; while it is false, the submitting side has to.
	bool cur_folio_in_bio;
	// The bio still being built, not yet submitted. Ranges from later extents and folios join it
	// as long as their sectors follow on.
	struct bio *bio;
	// Null when a single folio is read; set for readahead, where bios are also marked as such and
	// allocated with less effort.
	struct readahead_control *rac;
};

// Narrows [*pos, *pos + length) to the part of the folio to read: leading
// up-to-date blocks skipped, the range ended before the next up-to-date
// block, and blocks wholly past the block of the file's last byte cut off.
static void iomap_trim_read_range(struct inode *inode, struct folio *folio, loff_t *pos, loff_t length,
				  size_t *offp, size_t *lenp)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);
	unsigned int bits = inode->i_block_bits;
	size_t block_size = (size_t)1 << bits;
	loff_t orig_pos = *pos;
	loff_t isize = inode->i_size;
	size_t poff = iomap_offset_in_folio(folio, *pos);
	size_t plen = folio_size(folio) - poff;

	if ((loff_t)plen > length)
		plen = (size_t)length;
	size_t first = poff >> bits;
	size_t last = (poff + plen - 1) >> bits;

	if (bs) {
		size_t i;
		// With 1024-byte blocks in a 4096-byte folio, blocks 0 and 3 up to date and the whole
		// folio asked for, this loop moves to offset 1024 with 3072 bytes left. The next loop
		// stops at block 3 and takes off one block, leaving 2048 bytes: blocks 1 and 2.
		for (i = first; i <= last; i++) {
			if (!state_bit(bs, (unsigned int)i))
				break;
			*pos += (loff_t)block_size;
			poff += block_size;
			plen -= block_size;
			first++;
		}
		for (; i <= last; i++) {
			if (state_bit(bs, (unsigned int)i)) {
				// Ending at the first up-to-date block keeps the range contiguous and protects
				// that block, which may hold newer data than the disk. Callers come back for
				// whatever lies behind it.
				plen -= (last - i + 1) * block_size;
				last = i - 1;
				break;
			}
		}
	}
	// Only when the file's last byte lies in this folio; past it every block is zeroed anyway.
	if (orig_pos <= isize && isize < orig_pos + length && isize > iomap_folio_pos(folio) &&
	    isize - 1 < iomap_folio_pos(folio) + (loff_t)folio_size(folio)) {
		// For a file size of 1500 and 1024-byte blocks, the last byte, 1499, is in block 1. A
		// range over blocks 0 to 3 loses two blocks and becomes 2048 bytes; the rest starts past
		// the end and is zeroed on the next call.
		size_t end = iomap_offset_in_folio(folio, isize - 1) >> bits;
		if (first <= end && end < last)
			plen -= (last - end) * block_size;
	}
	*offp = poff;
	*lenp = plen;
}

// Tells whether the disk has nothing valid for this position: the source is not plainly mapped,
// its blocks are newly allocated, or the position is at or past the file's end. The caller then
// fills with zeroes instead of reading.
static bool iomap_block_needs_zeroing(const struct iomap_cursor *cur, loff_t pos)
{
	const struct iomap *srcmap = iomap_cursor_srcmap(cur);
	return srcmap->type != IOMAP_MAPPED || (srcmap->flags & IOMAP_F_NEW) || pos >= cur->inode->i_size;
}

static void iomap_finish_folio_read(struct folio *folio, size_t off, size_t len, int error)
{
	struct iomap_block_state *bs = iomap_block_state_of(folio);

	if (error) {
		page_flag_clear(&folio->page, PG_uptodate);
		page_flag_set(&folio->page, PG_error);
	} else {
		// The blocks are marked before the pending bytes are taken off, because whoever brings
		// that count to zero unlocks the folio, and waiters then look at the up-to-date flag.
		iomap_mark_range_uptodate(folio, off, len);
	}
	// One folio's blocks can be spread over several bios. Only the completion that finishes the
	// last pending byte unlocks it; without a state the folio was read in one piece and is
	// unlocked right away.
	if (!bs || atomic_sub_and_test((int)len, &bs->read_bytes_pending))
		folio_unlock(folio);
}

static void iomap_read_end_io(struct bio *bio)
{
	int error = blk_status_to_errno(bio->status);
	iomap_bio_for_each_folio_range(
		bio, [&](struct folio *folio, size_t off, size_t len) { iomap_finish_folio_read(folio, off, len, error); });
	bio_put(bio);
}

// Fills the folio's page from the extent's inline data up to the file size and zeroes the rest of
// that page. Read and write paths share it, and it does nothing to a folio already up to date,
// whose contents may be newer.
static int iomap_copy_inline_to_folio(const struct iomap_cursor *cur, struct folio *folio)
{
	const struct iomap *iomap = iomap_cursor_srcmap(cur);
	loff_t size = cur->inode->i_size - iomap->offset;
	size_t poff = (size_t)(iomap->offset & (PAGE_SIZE - 1));
	size_t offset = iomap_offset_in_folio(folio, iomap->offset);

	if (page_flag_test(&folio->page, PG_uptodate))
		return 0;
	// The data must fit in three places: the remainder of the file's page, the remainder of the
	// page inline_data points into, and the extent itself. Otherwise the copy below would run past
	// one of them.
	if (WARN_ON_ONCE(size > (loff_t)(PAGE_SIZE - poff)))
		return -EIO;
	if (WARN_ON_ONCE(size > (loff_t)(PAGE_SIZE - ((unsigned long)iomap->inline_data & (PAGE_SIZE - 1)))))
		return -EIO;
	if (WARN_ON_ONCE(size > (loff_t)iomap->length))
		return -EIO;
	// A file that ends before the extent has nothing to copy, and the page is only zeroed.
	if (size < 0)
		size = 0;
	// What lies in front of the inline data belongs to other blocks. Without a state the marking
	// below would flag the whole folio as up to date.
	if (offset > 0)
		iomap_block_state_get(cur->inode, folio, cur->flags);
	char *dst = (char *)folio_address(folio) + offset;
	memcpy(dst, iomap->inline_data, (size_t)size);
	memset(dst + size, 0, PAGE_SIZE - poff - (size_t)size);
	iomap_mark_range_uptodate(folio, offset, PAGE_SIZE - poff);
	return 0;
}

// One extent's part of the current folio, from done bytes into the step on:
// the bytes to move on by (up-to-date blocks skipped count), or an error.
static s64 iomap_read_extent(const struct iomap_cursor *cur, struct iomap_read_ctx *ctx, loff_t done)
{
	const struct iomap *iomap = iomap_cursor_srcmap(cur);
	loff_t orig_pos = cur->pos + done;
	loff_t pos = orig_pos;
	loff_t length = (loff_t)iomap_cursor_length(cur) - done;
	struct folio *folio = ctx->cur_folio;
	size_t poff, plen;

	if (iomap->type == IOMAP_INLINE)
		return iomap_copy_inline_to_folio(cur, folio);

	struct iomap_block_state *bs = iomap_block_state_get(cur->inode, folio, cur->flags);
	iomap_trim_read_range(cur->inode, folio, &pos, length, &poff, &plen);
	// Everything asked for was already up to date. Returning the skipped bytes lets the walk move
	// on without any I/O.
	if (!plen)
		return pos - orig_pos;

	if (iomap_block_needs_zeroing(cur, pos)) {
		folio_zero_two_ranges(folio, poff, poff + plen, 0, 0);
		iomap_mark_range_uptodate(folio, poff, plen);
		return pos - orig_pos + (loff_t)plen;
	}

	ctx->cur_folio_in_bio = true;
	// The bytes are counted before the previous bio is submitted below. That bio may hold an
	// earlier part of this folio, and if it completed first the count could reach zero and unlock
	// the folio too early.
	if (bs)
		atomic_add((int)plen, &bs->read_bytes_pending);
	u64 sector = iomap_sector(iomap, pos);
	// The range joins the current bio only if it starts at the sector where that bio ends and
	// there is room. Otherwise the old bio is sent off and a new one is started at this sector.
	if (!ctx->bio || iomap_bio_end_sector(ctx->bio) != sector || !bio_add_folio(ctx->bio, folio, plen, poff)) {
		gfp_t orig_gfp = mapping_gfp_mask(folio->page.mapping) & GFP_KERNEL;
		gfp_t gfp = orig_gfp;
		// Sized for the rest of the extent, so that following folios can join: 10000 bytes with
		// 4096-byte pages ask for 3 vectors, up to the limit of BIO_MAX_VECS.
		u64 nr_vecs = ((u64)length + PAGE_SIZE - 1) / PAGE_SIZE;

		if (nr_vecs > BIO_MAX_VECS)
			nr_vecs = BIO_MAX_VECS;
		if (ctx->bio)
			submit_bio(ctx->bio);
		if (ctx->rac)
			gfp |= __GFP_NORETRY | __GFP_NOWARN;
		ctx->bio = bio_alloc(iomap->bdev, (unsigned short)nr_vecs, BIO_OP_READ, gfp);
		// The plain mask with one vector always gets a bio from the set's reserve.
		if (!ctx->bio)
			ctx->bio = bio_alloc(iomap->bdev, 1, BIO_OP_READ, orig_gfp);
		if (ctx->rac)
			ctx->bio->opf |= BIO_READAHEAD;
		ctx->bio->cursor.sector = sector;
		ctx->bio->end_io = iomap_read_end_io;
		bio_add_folio_unchecked(ctx->bio, folio, plen, poff);
	}
	return pos - orig_pos + (loff_t)plen;
}

int iomap_read_folio(struct folio *folio, const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	struct iomap_read_ctx ctx = {};
	int ret;

	cur.inode = folio->page.mapping->host;
	cur.pos = iomap_folio_pos(folio);
	cur.len = folio_size(folio);
	ctx.cur_folio = folio;
	// Each round handles one trimmed range and reports its bytes. The cursor is asked again until
	// the folio is covered, so up-to-date gaps and extent borders simply take more rounds.
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_read_extent(&cur, &ctx, 0);
	if (ret < 0)
		page_flag_set(&folio->page, PG_error);
	// With a bio, completion unlocks the folio, so it must not be touched after this. Without one,
	// all of it was zeroed, copied or failed, and it is unlocked here.
	if (ctx.bio) {
		submit_bio(ctx.bio);
		WARN_ON_ONCE(!ctx.cur_folio_in_bio);
	} else {
		WARN_ON_ONCE(ctx.cur_folio_in_bio);
		folio_unlock(folio);
	}
	// Failures show as the error flag and a folio that is not up to date.
	return 0;
}

static s64 iomap_readahead_extent(const struct iomap_cursor *cur, struct iomap_read_ctx *ctx)
{
	loff_t length = (loff_t)iomap_cursor_length(cur);
	loff_t done = 0;

	while (done < length) {
		loff_t pos = cur->pos + done;
		// Offset 0 means that the position has moved into the next folio, so the current one is
		// done. It is unlocked here only if no bio will do that on completion.
		if (ctx->cur_folio && iomap_offset_in_folio(ctx->cur_folio, pos) == 0) {
			if (!ctx->cur_folio_in_bio)
				folio_unlock(ctx->cur_folio);
			ctx->cur_folio = nullptr;
		}
		if (!ctx->cur_folio) {
			ctx->cur_folio = readahead_folio(ctx->rac);
			ctx->cur_folio_in_bio = false;
			if (!ctx->cur_folio)
				break;
		}
		s64 ret = iomap_read_extent(cur, ctx, done);
		// Progress already made is reported ahead of an error, so the cursor first moves past the
		// bytes that were handled.
		if (ret <= 0)
			return done ? done : ret;
		done += ret;
	}
	return done;
}

void iomap_readahead(struct readahead_control *rac, const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	struct iomap_read_ctx ctx = {};

	cur.inode = rac->mapping->host;
	cur.pos = readahead_pos(rac);
	cur.len = readahead_length(rac);
	ctx.rac = rac;
	while (iomap_cursor_next(&cur, ops) > 0)
		cur.processed = iomap_readahead_extent(&cur, &ctx);
	if (ctx.bio)
		submit_bio(ctx.bio);
	// The last folio is never followed by another position that would release it in the loop, so
	// one that went into no bio is unlocked here.
	if (ctx.cur_folio && !ctx.cur_folio_in_bio)
		folio_unlock(ctx.cur_folio);
}

// Reads one range of a locked folio and waits for it. The bio and its single vector live on the
// stack, which works only because the call does not return before the I/O is finished. The folio
// stays locked and the caller marks the blocks.
int iomap_read_folio_range_sync(loff_t block_start, struct folio *folio, size_t off, size_t len,
				const struct iomap *iomap)
{
	struct bio_vec bvec;
	struct bio bio;

	bio_init(&bio, iomap->bdev, &bvec, 1, BIO_OP_READ);
	bio.cursor.sector = iomap_sector(iomap, block_start);
	bio_add_folio_unchecked(&bio, folio, len, off);
	return submit_bio_wait(&bio);
}

// ---- Writing ----

struct folio *iomap_get_folio(struct iomap_cursor *cur, loff_t pos, size_t len)
{
	struct address_space *mapping = cur->inode->i_map;
	unsigned int fgp = FGP_LOCK | FGP_CREAT | FGP_WRITE | FGP_NOFS | FGP_STABLE;

	if (cur->flags & IOMAP_NOWAIT)
		fgp |= FGP_NOWAIT;
	// A size hint for large folios; this page cache has none, so it never goes above order 0 here.
	if (len > 8191)
		fgp |= (unsigned int)(ilog2(len) - PAGE_SHIFT) << 26;
	return __filemap_get_folio(mapping, (unsigned long)(pos >> PAGE_SHIFT), fgp, mapping_gfp_mask(mapping));
}

static void iomap_put_folio(struct iomap_cursor *cur, loff_t pos, size_t copied, struct folio *folio)
{
	const struct iomap_folio_hooks *hooks = cur->iomap.folio_hooks;

	// A file system with its own put_folio takes over both the unlock and the reference drop;
	// copied tells it how much was accepted, 0 after a failed preparation.
	if (hooks && hooks->put_folio) {
		hooks->put_folio(cur->inode, pos, (unsigned int)copied, folio);
	} else {
		folio_unlock(folio);
		put_page(&folio->page);
	}
}

// Prepared folios past the end of the file must not outlive a failed write.
static void iomap_write_failed(struct inode *inode, loff_t pos, size_t len)
{
	loff_t isize = inode->i_size;

	// Only the part past the file's end is dropped, and the last argument is an inclusive end.
	// With a size of 5000, a failed write of 4096 bytes at 4096 removes bytes 5000 to 8191.
	if (pos + (loff_t)len > isize)
		truncate_pagecache_range(inode, pos > isize ? pos : isize, pos + (loff_t)len - 1);
}

// Reads or zeroes the blocks of the folio that [pos, pos + len) only partly covers.
static int iomap_prepare_blocks(struct iomap_cursor *cur, loff_t pos, size_t len, struct folio *folio)
{
	const struct iomap *srcmap = iomap_cursor_srcmap(cur);
	struct inode *inode = cur->inode;
	loff_t block_size = (loff_t)1 << inode->i_block_bits;
	loff_t block_start = pos & ~(block_size - 1);
	loff_t block_end = (pos + (loff_t)len + block_size - 1) & ~(block_size - 1);
	size_t from = iomap_offset_in_folio(folio, pos);
	size_t to = from + len;
	bool unshare = cur->flags & IOMAP_UNSHARE;
	loff_t fstart = iomap_folio_pos(folio);

	// A write over the entire folio replaces every old byte, so nothing has to be read first.
	// Unsharing cannot skip this, as it writes back the very data that must be read.
	if (!unshare && pos <= fstart && pos + (loff_t)len >= fstart + (loff_t)folio_size(folio))
		return 0;
	struct iomap_block_state *bs = iomap_block_state_get(inode, folio, cur->flags);
	// A null state with several blocks means that the allocation failed, which can happen only
	// without blocking. Going on would treat the folio as one block, so the caller is told to try
	// again.
	if ((cur->flags & IOMAP_NOWAIT) && !bs && iomap_blocks_per_folio(inode, folio) > 1)
		return -EAGAIN;
	if (page_flag_test(&folio->page, PG_uptodate))
		return 0;
	page_flag_clear(&folio->page, PG_error);

	do {
		size_t poff, plen;
		iomap_trim_read_range(inode, folio, &block_start, block_end - block_start, &poff, &plen);
		if (!plen)
			break;
		// An edge of the write strictly inside the range leaves old bytes next to it that must be
		// valid. If neither edge is inside, the range is either fully overwritten or untouched,
		// and no work is needed.
		bool from_inside = from > poff && from < poff + plen;
		bool to_inside = to > poff && to < poff + plen;
		if (unshare || from_inside || to_inside) {
			if (iomap_block_needs_zeroing(cur, block_start)) {
				if (WARN_ON_ONCE(unshare))
					return -EIO;
				// Zeroes around the write only. With 1024-byte blocks and a write of 1000 bytes at
				// 1500, the range is 1024 to 3072, and 1024 to 1500 and 2500 to 3072 are cleared.
				folio_zero_two_ranges(folio, poff, from, to, poff + plen);
			} else {
				if (cur->flags & IOMAP_NOWAIT)
					return -EAGAIN;
				int err = iomap_read_folio_range_sync(block_start, folio, poff, plen, srcmap);
				if (err)
					return err;
			}
			iomap_mark_range_uptodate(folio, poff, plen);
		}
		block_start += (loff_t)plen;
	} while (block_start < block_end);
	return 0;
}

static int iomap_write_begin_inline(const struct iomap_cursor *cur, struct folio *folio)
{
	// An inline extent lies at the start of its page.
	if (WARN_ON_ONCE(iomap_cursor_srcmap(cur)->offset != 0))
		return -EIO;
	return iomap_copy_inline_to_folio(cur, folio);
}

// Gets a locked folio ready for a write at pos. On success the caller must hand it to
// iomap_write_commit, which unlocks it. A return of 0 with *foliop still null means the extent
// went stale, so callers have to test both.
int iomap_write_prepare(struct iomap_cursor *cur, loff_t pos, size_t len, struct folio **foliop)
{
	const struct iomap_folio_hooks *hooks = cur->iomap.folio_hooks;
	const struct iomap *srcmap = iomap_cursor_srcmap(cur);
	struct folio *folio;
	int status = 0;

	*foliop = nullptr;
	if (fatal_signal_pending(current))
		return -EINTR;
	if (len > PAGE_SIZE - (size_t)(pos & (PAGE_SIZE - 1)))
		len = PAGE_SIZE - (size_t)(pos & (PAGE_SIZE - 1));
	folio = hooks && hooks->get_folio ? hooks->get_folio(cur, pos, (unsigned int)len) : iomap_get_folio(cur, pos, len);
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);

	// The file system's mapping changed while the folio was being locked: the walk maps again.
	if (hooks && hooks->extent_still_valid && !hooks->extent_still_valid(cur->inode, &cur->iomap)) {
		// status is still 0 here, so this leaves as a success without a folio, and the callers
		// stop working on this extent.
		cur->iomap.flags |= IOMAP_F_STALE;
		goto out_unlock;
	}
	if (pos + (loff_t)len > iomap_folio_pos(folio) + (loff_t)folio_size(folio))
		len = (size_t)(iomap_folio_pos(folio) + (loff_t)folio_size(folio) - pos);

	if (srcmap->type == IOMAP_INLINE)
		status = iomap_write_begin_inline(cur, folio);
	else if (srcmap->flags & IOMAP_F_BUFFER_HEAD)
		status = block_write_begin_range(folio, pos, (unsigned int)len, nullptr, srcmap);
	else
		status = iomap_prepare_blocks(cur, pos, len, folio);
	if (status)
		goto out_unlock;
	*foliop = folio;
	return 0;

out_unlock:
	// The folio is released before the page cache is truncated, since truncation needs the folio
	// lock itself.
	iomap_put_folio(cur, pos, 0, folio);
	iomap_write_failed(cur->inode, pos, len);
	return status;
}

static size_t iomap_commit_inline(struct iomap_cursor *cur, struct folio *folio, loff_t pos, size_t copied)
{
	const struct iomap *iomap = &cur->iomap;

	// Inline data was copied in by iomap_write_prepare, so the folio must be up to date by now.
	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_uptodate));
	// The mapper promises the whole extent fits in the inline data's page.
	BUG_ON(iomap->length > PAGE_SIZE - ((unsigned long)iomap->inline_data & (PAGE_SIZE - 1)));
	page_flag_clear(&folio->page, PG_arch_1);
	// The bytes go straight back into the inline data and the inode is dirtied instead of the
	// folio: inline content travels with the inode.
	memcpy((char *)iomap->inline_data + (pos - iomap->offset),
	       (char *)folio_address(folio) + iomap_offset_in_folio(folio, pos), copied);
	mark_inode_dirty(cur->inode);
	return copied;
}

static size_t iomap_commit_blocks(struct folio *folio, loff_t pos, size_t len, size_t copied)
{
	size_t off = iomap_offset_in_folio(folio, pos);

	page_flag_clear(&folio->page, PG_arch_1);
	// A short copy into blocks that were never read would expose what the folio held before.
	if (copied < len && !page_flag_test(&folio->page, PG_uptodate))
		return 0;
	// The blocks are marked up to date for all of len but dirty only for what was copied. A short
	// copy gets this far only in a folio that was already valid throughout.
	iomap_mark_range_uptodate(folio, off, len);
	iomap_mark_range_dirty(folio, off, copied);
	filemap_dirty_folio(folio->page.mapping, folio);
	return copied;
}

// Takes over the copied bytes, grows the file size if needed, and releases the folio, which the
// caller must not use afterwards. The result can be less than copied, even 0, and the caller has
// to rewind its source by the difference.
size_t iomap_write_commit(struct iomap_cursor *cur, loff_t pos, size_t len, size_t copied, struct folio *folio)
{
	const struct iomap *srcmap = iomap_cursor_srcmap(cur);
	struct inode *inode = cur->inode;
	loff_t old_size = inode->i_size;
	size_t ret;

	if (srcmap->type == IOMAP_INLINE) {
		ret = iomap_commit_inline(cur, folio, pos, copied);
	} else if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
		int n = block_write_end(nullptr, inode->i_map, pos, (unsigned int)len, (unsigned int)copied,
					&folio->page, nullptr);
		ret = n > 0 ? (size_t)n : 0;
	} else {
		ret = iomap_commit_blocks(folio, pos, len, copied);
	}
	// The size grows only once the data is in the page cache.
	if (pos + (loff_t)ret > old_size) {
		// Changed while the folio is still locked, so nobody who takes the lock finds the new data
		// lying beyond the file's end.
		inode->i_size = pos + (loff_t)ret;
		cur->iomap.flags |= IOMAP_F_SIZE_CHANGED;
	}
	iomap_put_folio(cur, pos, ret, folio);
	// The write began past the old end, so the page that held that end now lies inside the file
	// and the page cache is told about the extension.
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	if (ret < len)
		iomap_write_failed(inode, pos + (loff_t)ret, len - ret);
	return ret;
}

static s64 iomap_write_extent(struct iomap_cursor *cur, struct iov_iter *from)
{
	struct address_space *mapping = cur->inode->i_map;
	u64 length = iomap_cursor_length(cur);
	loff_t pos = cur->pos;
	s64 written = 0;
	int status = 0;
	unsigned int bdp_flags = (cur->flags & IOMAP_NOWAIT) ? BDP_ASYNC : 0;

	do {
		struct folio *folio;
		size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
		// One page at most is handled per round: with 4096-byte pages a write at 5000 has offset
		// 904 and takes up to 3192 bytes.
		size_t bytes = PAGE_SIZE - offset;

		if (bytes > iov_iter_count(from))
			bytes = iov_iter_count(from);
	retry:
		status = balance_dirty_pages_ratelimited_flags(mapping, bdp_flags);
		if (status)
			break;
		if (bytes > length)
			bytes = (size_t)length;
		// Faulting the source in with the folio locked could deadlock on the same folio.
		if (fault_in_iov_iter_readable(from, bytes) == bytes) {
			status = -EFAULT;
			break;
		}
		status = iomap_write_prepare(cur, pos, bytes, &folio);
		if (status)
			break;
		if (!folio)
			break;
		offset = iomap_offset_in_folio(folio, pos);
		if (bytes > folio_size(folio) - offset)
			bytes = folio_size(folio) - offset;
		if (atomic_read(&mapping->i_mmap_writable) > 0)
			page_flag_clear(&folio->page, PG_arch_1);
		size_t copied = copy_page_from_iter_atomic(&folio->page, (unsigned int)offset, bytes, from);
		size_t accepted = iomap_write_commit(cur, pos, bytes, copied, folio);
		// The copy moved the iterator on by copied, while the file took only accepted bytes. The
		// difference is given back so that source and file position stay in step.
		if (accepted < copied)
			iov_iter_revert(from, copied - accepted);
		cond_resched();
		if (!accepted) {
			// Nothing taken: the same position again, with no more than the source gave.
			if (copied)
				bytes = copied;
			goto retry;
		}
		pos += (loff_t)accepted;
		written += (s64)accepted;
		length -= accepted;
	} while (iov_iter_count(from) && length);

	// A call that may not block reports no progress for this extent, so the iterator goes back
	// over everything written here and the same bytes can be supplied again.
	if (status == -EAGAIN) {
		iov_iter_revert(from, (size_t)written);
		return -EAGAIN;
	}
	return written ? written : status;
}

ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	int ret;

	cur.inode = iocb->ki_filp->f_mapping->host;
	cur.pos = iocb->ki_pos;
	cur.len = iov_iter_count(from);
	cur.flags = IOMAP_WRITE;
	if (iocb->ki_flags & IOCB_NOWAIT)
		cur.flags |= IOMAP_NOWAIT;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_write_extent(&cur, from);
	// The cursor did not move, so ret is the error, or 0 for an empty write. Once any bytes went
	// in, their count is returned and a later error is left out.
	if (cur.pos == iocb->ki_pos)
		return ret;
	ssize_t written = (ssize_t)(cur.pos - iocb->ki_pos);
	iocb->ki_pos = cur.pos;
	return written;
}

// Punches the clean blocks of a locked dirty folio inside [start, end), one block a call.
static int iomap_punch_clean_blocks(struct inode *inode, struct folio *folio, loff_t start, loff_t end,
				    iomap_punch_t punch)
{
	unsigned int bits = inode->i_block_bits;
	loff_t block_size = (loff_t)1 << bits;
	loff_t fstart = iomap_folio_pos(folio);
	loff_t fend = fstart + (loff_t)folio_size(folio);

	// Without block tracking a dirty folio counts as dirty throughout, and none of its
	// reservations may go.
	if (!iomap_block_state_of(folio))
		return 0;
	loff_t from = start > fstart ? start : fstart;
	loff_t to = end < fend ? end : fend;
	// Starts at the block that holds from, so p stays on block borders and the difference to the
	// folio's start gives the block's index in the dirty bits.
	for (loff_t p = from & ~(block_size - 1); p < to; p += block_size) {
		if (iomap_block_dirty(folio, (unsigned int)((p - fstart) >> bits)))
			continue;
		int err = punch(inode, p, block_size);
		if (err)
			return err;
	}
	return 0;
}

// Walks the cached data of [data, data_end): punches what lies before each
// dirty folio and its clean blocks, and moves the punch start past it.
static int iomap_punch_around_dirty(struct inode *inode, loff_t data, loff_t data_end, loff_t *punch_start,
				    iomap_punch_t punch)
{
	struct address_space *mapping = inode->i_map;
	loff_t pos = data;

	while (pos < data_end) {
		struct folio *folio = __filemap_get_folio(mapping, (unsigned long)(pos >> PAGE_SHIFT), FGP_LOCK, 0);
		if (IS_ERR(folio)) {
			// Nothing is cached at this page, so the scan goes on at the next page border: with
			// 4096-byte pages, 5000 moves to 8192.
			pos = (pos + PAGE_SIZE) & ~(loff_t)(PAGE_SIZE - 1);
			continue;
		}
		loff_t fend = iomap_folio_pos(folio) + (loff_t)folio_size(folio);
		int err = 0;
		if (page_flag_test(&folio->page, PG_dirty)) {
			if (data > *punch_start)
				err = punch(inode, *punch_start, data - *punch_start);
			if (!err)
				err = iomap_punch_clean_blocks(inode, folio, data, data_end, punch);
			*punch_start = data_end < fend ? data_end : fend;
		}
		folio_unlock(folio);
		put_page(&folio->page);
		if (err)
			return err;
		pos = fend;
	}
	return 0;
}

int iomap_file_buffered_write_punch_delalloc(struct inode *inode, struct iomap *iomap, loff_t pos, loff_t length,
					     ssize_t written, iomap_punch_t punch)
{
	struct address_space *mapping = inode->i_map;
	loff_t block_size = (loff_t)1 << inode->i_block_bits;
	loff_t start, end, punch_start, scan_end;
	int err = 0;

	// Only reservations this write made are given back.
	if (iomap->type != IOMAP_DELALLOC || !(iomap->flags & IOMAP_F_NEW))
		return 0;
	// With nothing written, the block holding pos is given back too. Otherwise the block where the
	// written data ends is kept: for 4096-byte blocks, 100 bytes written at 0 make the punch start
	// at 4096.
	if (!written)
		start = pos & ~(block_size - 1);
	else
		start = (pos + written + block_size - 1) & ~(block_size - 1);
	end = (pos + length + block_size - 1) & ~(block_size - 1);
	if (start >= end)
		return 0;

	// Held over both the scan and the punches, so that page faults cannot bring in and dirty
	// folios of this range in between.
	down_write(&mapping->invalidate_lock);
	punch_start = start;
	// Cached data past the file's end is not looked at; the final punch covers that part of the
	// range.
	scan_end = inode->i_size < end ? inode->i_size : end;
	while (start < scan_end) {
		loff_t data = filemap_seek_data_hole(mapping, start, scan_end, SEEK_DATA);
		if (data == -ENXIO || data == scan_end)
			break;
		if (data < 0) {
			err = (int)data;
			goto out;
		}
		WARN_ON_ONCE(data < punch_start);
		WARN_ON_ONCE(data > scan_end);
		loff_t data_end = filemap_seek_data_hole(mapping, data, scan_end, SEEK_HOLE);
		if (data_end < 0) {
			err = (int)data_end;
			goto out;
		}
		WARN_ON_ONCE(data_end <= data);
		WARN_ON_ONCE(data_end > scan_end);
		err = iomap_punch_around_dirty(inode, data, data_end, &punch_start, punch);
		if (err)
			goto out;
		start = data_end;
	}
	// What lies behind the last dirty folio is punched in one go, all of [start, end) if no dirty
	// data was found.
	if (punch_start < end)
		err = punch(inode, punch_start, end - punch_start);
out:
	up_write(&mapping->invalidate_lock);
	return err;
}

// Rewrites the current extent in place, folio by folio, zeroing the bytes
// first when asked: the bytes done (0 when the extent went stale at once),
// or an error.
static s64 iomap_rewrite_extent(struct iomap_cursor *cur, bool zero)
{
	loff_t pos = cur->pos;
	u64 length = iomap_cursor_length(cur);
	s64 written = 0;

	do {
		struct folio *folio;
		// A step is limited to what fits in 32 bits; the preparation and the folio's end cut it
		// down further.
		size_t bytes = length < 0xffffffffu ? (size_t)length : 0xffffffffu;
		int status = iomap_write_prepare(cur, pos, bytes, &folio);
		if (status)
			return status;
		if (!folio)
			break;
		size_t off = iomap_offset_in_folio(folio, pos);
		if (bytes > folio_size(folio) - off)
			bytes = folio_size(folio) - off;
		if (zero) {
			folio_zero_two_ranges(folio, off, off + bytes, 0, 0);
			folio_mark_accessed(folio);
		}
		size_t done = iomap_write_commit(cur, pos, bytes, bytes, folio);
		if (WARN_ON_ONCE(done == 0))
			return -EIO;
		pos += (loff_t)done;
		written += (s64)done;
		length -= done;
		// Zeroing skips the dirty page throttling that unsharing goes through after each folio.
		if (!zero) {
			cond_resched();
			balance_dirty_pages_ratelimited(cur->inode->i_map);
		}
	} while (length);
	return written;
}

static s64 iomap_unshare_extent(struct iomap_cursor *cur)
{
	const struct iomap *srcmap = iomap_cursor_srcmap(cur);

	// Only shared extents with real blocks behind them need a private copy. Others are reported as
	// done in full, which moves the cursor past them.
	if (!(cur->iomap.flags & IOMAP_F_SHARED) || srcmap->type != IOMAP_MAPPED)
		return (s64)iomap_cursor_length(cur);
	return iomap_rewrite_extent(cur, false);
}

int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	loff_t size = inode->i_size;
	int ret;

	if (pos < 0 || pos >= size)
		return 0;
	cur.inode = inode;
	cur.pos = pos;
	// Nothing past the file's end is unshared. This matters because iomap_prepare_blocks treats
	// zero-filled blocks during an unshare as an error.
	cur.len = (u64)(len < size - pos ? len : size - pos);
	cur.flags = IOMAP_WRITE | IOMAP_UNSHARE;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_unshare_extent(&cur);
	return ret;
}

static s64 iomap_zero_extent(struct iomap_cursor *cur, bool *did_zero)
{
	const struct iomap *srcmap = iomap_cursor_srcmap(cur);

	// Holes and unwritten extents read as zeroes already.
	if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN)
		return (s64)iomap_cursor_length(cur);
	s64 ret = iomap_rewrite_extent(cur, true);
	if (ret >= 0 && did_zero)
		*did_zero = true;
	return ret;
}

int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops)
{
	struct iomap_cursor cur = {};
	int ret;

	cur.inode = inode;
	cur.pos = pos;
	cur.len = (u64)len;
	cur.flags = IOMAP_ZERO;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_zero_extent(&cur, did_zero);
	return ret;
}

int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops)
{
	loff_t block_size = (loff_t)1 << inode->i_block_bits;
	loff_t off = pos & (block_size - 1);

	// A position on a block border leaves no partial block. Otherwise the rest of its block is
	// zeroed: with 4096-byte blocks, 5000 gives an offset of 904 and zeroes 3192 bytes, up to
	// 8192.
	if (!off)
		return 0;
	return iomap_zero_range(inode, pos, block_size - off, did_zero, ops);
}

static s64 iomap_mkwrite_extent(struct iomap_cursor *cur, struct folio *folio)
{
	u64 length = iomap_cursor_length(cur);

	if (cur->iomap.flags & IOMAP_F_BUFFER_HEAD) {
		int err = block_write_begin_range(folio, cur->pos, (unsigned int)length, nullptr, &cur->iomap);
		if (err)
			return err;
		size_t from = iomap_offset_in_folio(folio, cur->pos);
		block_commit_write(&folio->page, (unsigned int)from, (unsigned int)(from + length));
	} else {
		// A mapped page was read in before it could be written to, so no block needs reading here
		// and dirtying the folio is enough.
		WARN_ON_ONCE(!page_flag_test(&folio->page, PG_uptodate));
		folio_mark_dirty(folio);
	}
	return (s64)length;
}

unsigned int iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops)
{
	struct folio *folio = page_folio(vmf->page);
	struct inode *inode = vmf->area->file->f_mapping->host;
	struct iomap_cursor cur = {};
	int ret;

	folio_lock(folio);
	// Only the part of the folio that still lies inside the file.
	loff_t size = inode->i_size;
	unsigned long last = (unsigned long)(size >> PAGE_SHIFT);
	size_t tail = (size_t)(size & (loff_t)(folio_size(folio) - 1));
	unsigned long folio_last = folio->page.index + folio_nr_pages(folio) - 1;
	// Before the lock was taken the folio may have been truncated away or moved out of this
	// mapping. The fault then ends with FR_NOPAGE and is taken again.
	if (folio->page.mapping != inode->i_map) {
		ret = -EFAULT;
		goto out_unlock;
	}
	if (folio_last < last) {
		cur.len = folio_size(folio);
	} else if (folio->page.index > last || !tail) {
		ret = -EFAULT;
		goto out_unlock;
	} else {
		cur.len = tail;
	}
	cur.inode = inode;
	cur.pos = iomap_folio_pos(folio);
	cur.flags = IOMAP_WRITE | IOMAP_FAULT;
	while ((ret = iomap_cursor_next(&cur, ops)) > 0)
		cur.processed = iomap_mkwrite_extent(&cur, folio);
	if (ret < 0)
		goto out_unlock;
	// Pages under write-back that must not change are waited for here. The folio stays locked on
	// success, as FR_LOCKED tells the fault handler.
	folio_wait_stable(folio);
	return FR_LOCKED;

out_unlock:
	folio_unlock(folio);
	if (ret == -ENOMEM)
		return FR_OOM;
	if (ret == -EFAULT || ret == -EAGAIN)
		return FR_NOPAGE;
	return FR_SIGBUS;
}
