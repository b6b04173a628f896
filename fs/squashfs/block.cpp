// Reading the image: the device reader turns a byte range of the block
// device into a bio of whole device blocks, one page per vector entry so
// that pages the private page cache already holds can be left out of the
// I/O; the block reader decodes the length words of the image, checks the
// bounds and copies a stored block or hands a compressed one to the
// decompressor.
#include "squashfs.h"

#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>

void squashfs_bio_free(struct bio *bio)
{
	bio_free_pages(bio);
	bio_uninit(bio);
	kfree(bio);
}

// The cached, up-to-date page at index with a reference, or null.
static struct page *cached_page(struct address_space *mapping, unsigned long index)
{
	struct folio *folio = filemap_get_folio(mapping, index);

	if (IS_ERR(folio))
		return nullptr;
	if (!page_flag_test(&folio->page, PG_uptodate)) {
		put_page(&folio->page);
		return nullptr;
	}
	return &folio->page;
}

static void cache_insert(struct address_space *mapping, struct page *page, unsigned long index)
{
	// A page another reader inserted first is as good: a failure is ignored.
	if (add_to_page_cache_lru(page, mapping, index, GFP_NOIO))
		return;
	page_flag_set(page, PG_uptodate);
	unlock_page(page);
}

// Reads the pages of the bio the private cache did not supply: each run of
// them through a clone of its own, all chained to the last, which is waited for.
static int read_uncached(struct super_block *sb, struct bio *bio, struct address_space *mapping)
{
	struct bio *prev = nullptr;
	int run_start = -1;
	int err = 0;

	for (int idx = 0; idx <= bio->vec_count; idx++) {
		bool cached = idx == bio->vec_count || bio->vecs[idx].bv_page->mapping == mapping;
		if (!cached) {
			if (run_start < 0)
				run_start = idx;
			continue;
		}
		if (run_start < 0)
			continue;
		struct bio *clone = bio_alloc_clone(sb->s_bdev, bio, GFP_NOIO, &fs_bio_set);
		if (!clone) {
			err = -ENOMEM;
			break;
		}
		bio_trim(clone, (sector_t)run_start * (PAGE_SIZE >> SECTOR_SHIFT),
			 (sector_t)(idx - run_start) * (PAGE_SIZE >> SECTOR_SHIFT));
		if (prev) {
			bio_chain(prev, clone);
			submit_bio(prev);
		}
		prev = clone;
		run_start = -1;
	}
	if (prev) {
		int ret = submit_bio_wait(prev);
		bio_put(prev);
		if (!err)
			err = ret;
	}
	return err;
}

int squashfs_read_device_range(struct super_block *sb, u64 index, int length, struct bio **biop, int *offsetp)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct address_space *mapping = msblk->cache_mapping;
	u64 devblksize = (u64)msblk->devblksize;
	u64 read_start = round_down(index, devblksize);
	u64 read_end = round_up(index + (u64)length, devblksize);
	u64 first_block = read_start >> msblk->devblksize_log2;
	unsigned int offset = (unsigned int)(read_start - round_down(index, (u64)PAGE_SIZE));
	u64 total = ((read_end - read_start) >> msblk->devblksize_log2) << msblk->devblksize_log2;
	u64 page_count = DIV_ROUND_UP(total + offset, (u64)PAGE_SIZE);
	struct page *head = nullptr, *tail = nullptr;
	int err;

	if (page_count > BIO_KMALLOC_MAX_VECS)
		return -EIO;
	struct bio *bio = bio_kmalloc((unsigned short)page_count, GFP_NOIO);
	if (!bio)
		return -ENOMEM;
	bio_init(bio, sb->s_bdev, bio->inline_vecs, (unsigned short)page_count, BIO_OP_READ);
	bio->cursor.sector = first_block * (devblksize >> SECTOR_SHIFT);

	for (unsigned int i = 0; i < page_count; i++) {
		unsigned long page_index = (unsigned long)(read_start >> PAGE_SHIFT) + i;
		struct page *page = mapping ? cached_page(mapping, page_index) : nullptr;
		if (!page)
			page = alloc_page(GFP_NOIO);
		if (!page) {
			err = -ENOMEM;
			goto out_free;
		}
		unsigned int len = (unsigned int)min<u64>(PAGE_SIZE - offset, total);
		__bio_add_page(bio, page, len, offset);
		total -= len;
		offset = 0;
	}

	if (!mapping) {
		err = submit_bio_wait(bio);
	} else {
		struct page *first = bio->vecs[0].bv_page, *last = bio->vecs[page_count - 1].bv_page;
		if (index != read_start && first->mapping != mapping)
			head = first;
		if (index + (u64)length != read_end && last->mapping != mapping)
			tail = last;
		err = read_uncached(sb, bio, mapping);
	}
	if (err)
		goto out_free;
	if (head)
		cache_insert(mapping, head, (unsigned long)(read_start >> PAGE_SHIFT));
	if (tail && tail != head)
		cache_insert(mapping, tail, (unsigned long)(read_end >> PAGE_SHIFT) - 1);
	*biop = bio;
	*offsetp = (int)(index & (devblksize - 1));
	return 0;

out_free:
	squashfs_bio_free(bio);
	return err;
}

// Copies a block stored uncompressed segment by segment into the actor's areas.
static int copy_stored(struct bio *bio, int offset, int length, struct squashfs_output_actor *actor)
{
	int copied = 0, pos = 0;
	unsigned int seg = 0;

	actor->alloc_buffer = 0;
	void *area = actor->first(actor);
	unsigned int seg_off = bio->vecs[0].bv_offset + (unsigned int)offset;
	unsigned int seg_left = bio->vecs[0].bv_len - (unsigned int)offset;
	while (area && copied < length) {
		int n = min3((int)seg_left, (int)PAGE_SIZE - pos, length - copied);
		// An error pointer stands for a page the actor could not supply: skipped, yet counted.
		if (!IS_ERR(area))
			memcpy((u8 *)area + pos, (u8 *)page_address(bio->vecs[seg].bv_page) + seg_off, (size_t)n);
		copied += n;
		pos += n;
		seg_off += (unsigned int)n;
		seg_left -= (unsigned int)n;
		if (pos == (int)PAGE_SIZE) {
			area = actor->next(actor);
			pos = 0;
		}
		if (!seg_left) {
			if (++seg == bio->vec_count)
				break;
			seg_off = bio->vecs[seg].bv_offset;
			seg_left = bio->vecs[seg].bv_len;
		}
	}
	actor->finish(actor);
	return copied;
}

// The two header bytes of a metadata block: the second may open the next segment.
static int meta_header(struct bio *bio, int offset, u16 *header)
{
	if (WARN_ON_ONCE(!bio->vec_count))
		return -EIO;
	const struct bio_vec *bv = &bio->vecs[0];
	const u8 *p = (const u8 *)page_address(bv->bv_page) + bv->bv_offset;
	u16 low = p[offset], high;
	if ((unsigned int)offset + 1 < bv->bv_len) {
		high = p[offset + 1];
	} else {
		if (bio->vec_count < 2)
			return -EIO;
		high = *((const u8 *)page_address(bio->vecs[1].bv_page) + bio->vecs[1].bv_offset);
	}
	*header = (u16)(low | (high << 8));
	return 0;
}

int squashfs_read_block(struct super_block *sb, u64 index, int length_word, u64 *next_index,
			struct squashfs_output_actor *actor)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	u64 bytes_used = (u64)msblk->bytes_used;
	struct bio *bio = nullptr;
	bool compressed;
	int length, offset, res;

	if (length_word) {
		compressed = !((u32)length_word & sqfs::DATA_UNCOMPRESSED);
		length = (int)((u32)length_word & sqfs::DATA_LENGTH_MASK);
	} else {
		u16 header;
		if (index > bytes_used || bytes_used - index < 2) {
			res = -EIO;
			goto out;
		}
		res = squashfs_read_device_range(sb, index, 2, &bio, &offset);
		if (res)
			goto out;
		res = meta_header(bio, offset, &header);
		squashfs_bio_free(bio);
		if (res)
			goto out;
		compressed = !(header & sqfs::META_UNCOMPRESSED);
		length = sqfs::meta_stored_length(header);
		index += 2;
	}

	if (length <= 0 || length > actor->length || index > bytes_used || bytes_used - index < (u64)length) {
		res = -EIO;
		goto out;
	}
	if (next_index)
		*next_index = index + (u64)length;
	res = squashfs_read_device_range(sb, index, length, &bio, &offset);
	if (res)
		goto out;
	if (compressed) {
		res = msblk->stream ? msblk->thread_ops->decompress(msblk, bio, offset, length, actor) : -EIO;
	} else {
		res = copy_stored(bio, offset, length, actor);
	}
	squashfs_bio_free(bio);

out:
	if (res < 0) {
		SQFS_ERR("Failed to read block 0x%llx: %d", (unsigned long long)index, res);
		if (msblk->panic_on_errors)
			panic("squashfs read failed");
	}
	return res;
}
