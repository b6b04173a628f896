// Regular file contents into the page cache. A file is a run of data
// blocks (compressed, stored or sparse) and usually a tail inside a shared
// fragment block. Block i's image address is the file's start plus the
// stored sizes of blocks 0 .. i-1 from the block list; the per-mount slots
// of remembered block-list positions keep that walk short for big files.
// One decompression fills every page of a block that can be taken at once.
#include "squashfs.h"

#include <arch/cacheflush.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

// A free slot of this file's inode whose first entry lies in [offset,
// index], the furthest such, locked for the caller; or null.
static struct meta_index *locate_meta_index(struct inode *inode, unsigned int offset, unsigned int index)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	struct meta_index *meta = nullptr;

	mutex_lock(&msblk->meta_index_mutex);
	if (msblk->meta_index) {
		for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
			struct meta_index *slot = &msblk->meta_index[i];
			if (slot->inode_number == inode->i_number && slot->offset >= offset && slot->offset <= index &&
			    !slot->locked) {
				offset = slot->offset;
				meta = slot;
			}
		}
		if (meta)
			meta->locked = 1;
	}
	mutex_unlock(&msblk->meta_index_mutex);
	return meta;
}

// A slot taken over for this file from the rotating cursor, locked and
// empty; null when the slots cannot be allocated or all are in use.
static struct meta_index *empty_meta_index(struct inode *inode, unsigned int offset, int skip)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	struct meta_index *meta = nullptr;
	int i;

	mutex_lock(&msblk->meta_index_mutex);
	if (!msblk->meta_index) {
		msblk->meta_index = (struct meta_index *)kcalloc(SQUASHFS_META_SLOTS, sizeof(struct meta_index),
								 GFP_KERNEL);
		if (!msblk->meta_index) {
			SQFS_ERR("Failed to allocate meta_index");
			goto out;
		}
		msblk->next_meta_index = 0;
	}
	for (i = SQUASHFS_META_SLOTS; i && msblk->meta_index[msblk->next_meta_index].locked; i--)
		msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
	if (!i)
		goto out;
	meta = &msblk->meta_index[msblk->next_meta_index];
	msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
	meta->inode_number = (unsigned int)inode->i_number;
	meta->offset = offset;
	meta->skip = (unsigned short)skip;
	meta->entries = 0;
	meta->locked = 1;
out:
	mutex_unlock(&msblk->meta_index_mutex);
	return meta;
}

static void release_meta_index(struct inode *inode, struct meta_index *meta)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);

	mutex_lock(&msblk->meta_index_mutex);
	meta->locked = 0;
	mutex_unlock(&msblk->meta_index_mutex);
}

s64 read_indexes(struct super_block *sb, int n, u64 *start_block, int *offset)
{
	s64 length = 0;
	int err;
	auto *blist = (__le32 *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	if (!blist) {
		SQFS_ERR("read_indexes: Failed to allocate block_list");
		return -ENOMEM;
	}
	while (n) {
		int blocks = min_t(int, n, PAGE_SIZE >> 2);
		err = squashfs_read_meta(sb, blist, start_block, offset, blocks << 2);
		if (err < 0) {
			SQFS_ERR("read_indexes: reading block [%llx:%x]", (unsigned long long)*start_block, *offset);
			goto failure;
		}
		for (int i = 0; i < blocks; i++) {
			int size = squashfs_block_size(le32_to_cpu(blist[i]));
			if (size < 0) {
				err = size;
				goto failure;
			}
			length += (u32)size & sqfs::DATA_LENGTH_MASK;
		}
		n -= blocks;
	}
	kfree(blist);
	return length;

failure:
	kfree(blist);
	return err;
}

// Files of up to 262143 blocks remember every 2048th block; bigger ones
// every 2048 * skip-th, so that 127 entries reach further.
static inline int calculate_skip(u64 blocks)
{
	return (int)min_t(u64, 7, blocks / (((u64)SQUASHFS_META_ENTRIES + 1) * sqfs::META_INDEXES) + 1);
}

// The nearest remembered position at or before block index, filling slot
// entries on the way: the block number described, with its length-word
// position and data address in the out arguments; or a negative error.
static int fill_meta_index(struct inode *inode, int index, u64 *index_block, int *index_offset, u64 *data_block)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	int skip = calculate_skip((u64)inode->i_size >> msblk->block_log);
	unsigned int offset = 0;
	struct meta_index *meta;
	struct meta_index_entry *meta_entry;
	u64 cur_index_block = mem->block_list_start;
	int cur_offset = mem->offset;
	u64 cur_data_block = mem->start;
	int err;

	unsigned int scaled = (unsigned int)index / ((unsigned int)sqfs::META_INDEXES * (unsigned int)skip);

	while (offset < scaled) {
		meta = locate_meta_index(inode, offset + 1, scaled);
		if (!meta) {
			meta = empty_meta_index(inode, offset + 1, skip);
			if (!meta)
				goto all_done;
		} else {
			offset = scaled < meta->offset + meta->entries ? scaled : meta->offset + meta->entries - 1;
			meta_entry = &meta->meta_entry[offset - meta->offset];
			cur_index_block = meta_entry->index_block + msblk->inode_table;
			cur_offset = meta_entry->offset;
			cur_data_block = meta_entry->data_block;
		}

		// The slot is this task's alone while locked: its entries are filled without the mutex.
		for (unsigned int i = meta->offset + meta->entries;
		     i <= scaled && i < meta->offset + SQUASHFS_META_ENTRIES; i++) {
			int blocks = skip * sqfs::META_INDEXES;
			s64 res = read_indexes(inode->i_super, blocks, &cur_index_block, &cur_offset);
			if (res < 0) {
				if (meta->entries == 0)
					meta->inode_number = 0;
				err = (int)res;
				goto failed;
			}
			cur_data_block += (u64)res;
			meta_entry = &meta->meta_entry[i - meta->offset];
			meta_entry->index_block = (unsigned int)(cur_index_block - msblk->inode_table);
			meta_entry->offset = (unsigned short)cur_offset;
			meta_entry->data_block = cur_data_block;
			meta->entries++;
			offset++;
		}
		release_meta_index(inode, meta);
	}

all_done:
	*index_block = cur_index_block;
	*index_offset = cur_offset;
	*data_block = cur_data_block;
	return (int)(offset * (unsigned int)sqfs::META_INDEXES * (unsigned int)skip);

failed:
	release_meta_index(inode, meta);
	return err;
}

int squashfs_locate_block(struct inode *inode, int index, u64 *block)
{
	struct super_block *sb = inode->i_super;
	u64 start;
	int offset;
	__le32 size;

	int res = fill_meta_index(inode, index, &start, &offset, block);
	if (res < 0)
		return res;
	// Less than 2048 * skip words from the nearest remembered position.
	if (res < index) {
		s64 blks = read_indexes(sb, index - res, &start, &offset);
		if (blks < 0)
			return (int)blks;
		*block += (u64)blks;
	}
	res = squashfs_read_meta(sb, &size, &start, &offset, sizeof(size));
	if (res < 0)
		return res;
	return squashfs_block_size(le32_to_cpu(size));
}

void squashfs_fill_page_from_cache(struct page *page, struct squashfs_cache_entry *buffer, int offset, int avail)
{
	u8 *pageaddr = (u8 *)page_address(page);
	int copied = squashfs_cache_copy_out(pageaddr, buffer, offset, avail);

	memset(pageaddr + copied, 0, PAGE_SIZE - (size_t)copied);
	// The page may be mapped executable next: the instruction cache must see it.
	flush_dcache_page(page);
	page_flag_set(page, copied == avail ? PG_uptodate : PG_error);
}

// A neighbour of a page being read, taken only when nobody else holds it:
// locked, created when missing; null otherwise.
static struct page *grab_page_nowait(struct address_space *mapping, unsigned long index)
{
	struct folio *folio = __filemap_get_folio(mapping, index, FGP_LOCK | FGP_CREAT | FGP_NOFS | FGP_NOWAIT,
						  mapping_gfp_mask(mapping));

	return IS_ERR(folio) ? nullptr : &folio->page;
}

// The first and last page index of the block that holds page index.
static void block_page_range(struct squashfs_sb_info *msblk, unsigned long index, unsigned long *first,
			     unsigned long *last)
{
	unsigned long mask = (1UL << (msblk->block_log - PAGE_SHIFT)) - 1;

	*first = index & ~mask;
	*last = *first | mask;
}

void squashfs_spread_cache_block(struct page *target, struct squashfs_cache_entry *buffer, int bytes, int offset)
{
	struct address_space *mapping = target->mapping;
	struct squashfs_sb_info *msblk = squashfs_sbi(mapping->host->i_super);
	unsigned long first, last;

	block_page_range(msblk, target->index, &first, &last);
	for (unsigned long i = first; i <= last && bytes > 0; i++, bytes -= PAGE_SIZE, offset += PAGE_SIZE) {
		int avail = buffer ? min_t(int, bytes, PAGE_SIZE) : 0;
		struct page *push_page = i == target->index ? target : grab_page_nowait(mapping, i);

		if (!push_page)
			continue;
		if (!page_flag_test(push_page, PG_uptodate))
			squashfs_fill_page_from_cache(push_page, buffer, offset, avail);
		unlock_page(push_page);
		if (push_page != target)
			put_page(push_page);
	}
}

int squashfs_read_block_to_pages(struct page *target, u64 block, int length_word, int expected)
{
	struct address_space *mapping = target->mapping;
	struct inode *inode = mapping->host;
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	unsigned long file_end = (unsigned long)((inode->i_size - 1) >> PAGE_SHIFT);
	unsigned long first, last;
	int pages, res = -ENOMEM;

	block_page_range(msblk, target->index, &first, &last);
	if (last > file_end)
		last = file_end;
	auto **page = (struct page **)kmalloc_array(last - first + 1, sizeof(struct page *), GFP_KERNEL);
	if (!page)
		return res;

	pages = 0;
	for (unsigned long n = first; n <= last; n++) {
		struct page *p = n == target->index ? target : grab_page_nowait(mapping, n);
		if (!p)
			continue;
		if (page_flag_test(p, PG_uptodate)) {
			unlock_page(p);
			put_page(p);
			continue;
		}
		page[pages++] = p;
	}

	{
		struct squashfs_output_actor *actor = squashfs_actor_for_pages(msblk, page, pages, expected);
		if (!actor)
			goto mark_errored;
		res = squashfs_read_block(inode->i_super, block, length_word, nullptr, actor);
		squashfs_actor_free(actor);
	}
	if (res >= 0 && res != expected)
		res = -EIO;
	if (res < 0)
		goto mark_errored;

	if (page[pages - 1]->index == last && last == file_end && expected % PAGE_SIZE) {
		unsigned int bytes = (unsigned int)expected % PAGE_SIZE;
		memset((u8 *)page_address(page[pages - 1]) + bytes, 0, PAGE_SIZE - bytes);
	}
	for (int i = 0; i < pages; i++) {
		flush_dcache_page(page[i]);
		page_flag_set(page[i], PG_uptodate);
		unlock_page(page[i]);
		if (page[i] != target)
			put_page(page[i]);
	}
	kfree(page);
	return 0;

mark_errored:
	// The caller errors and zeroes the target itself.
	for (int i = 0; i < pages; i++) {
		if (page[i] == target)
			continue;
		flush_dcache_page(page[i]);
		page_flag_set(page[i], PG_error);
		unlock_page(page[i]);
		put_page(page[i]);
	}
	kfree(page);
	return res;
}

// The expected bytes of block index of a file of size: the tail for the
// last (partial) block, else a whole block.
static int block_bytes(struct squashfs_sb_info *msblk, s64 size, u64 index)
{
	return index == (u64)(size >> msblk->block_log) ? (int)(size & (msblk->block_size - 1)) : (int)msblk->block_size;
}

static int squashfs_file_read_folio(struct file *file, struct folio *folio)
{
	struct page *page = &folio->page;
	struct inode *inode = page->mapping->host;
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	s64 size = inode->i_size;
	u64 index = page->index >> (msblk->block_log - PAGE_SHIFT);
	u64 file_end = (u64)(size >> msblk->block_log);
	int expected = block_bytes(msblk, size, index);
	int res = 0;

	(void)file;
	if (page->index >= (u64)((size + PAGE_SIZE - 1) >> PAGE_SHIFT))
		goto out;

	if (index < file_end || mem->fragment_block == ~0ULL) {
		u64 block = 0;
		res = squashfs_locate_block(inode, (int)index, &block);
		if (res < 0)
			goto out;
		if (res == 0) {
			// A sparse block: zeros, without reading the image.
			squashfs_spread_cache_block(page, nullptr, expected, 0);
			return 0;
		}
		res = squashfs_read_block_to_pages(page, block, res, expected);
		if (!res)
			return 0;
	} else {
		struct squashfs_cache_entry *buffer =
			squashfs_fragment_fetch(inode->i_super, mem->fragment_block, mem->fragment_size);
		res = buffer->error;
		if (res)
			SQFS_ERR("Unable to read page, block %llx, size %x", (unsigned long long)mem->fragment_block,
				 mem->fragment_size);
		else
			squashfs_spread_cache_block(page, buffer, expected, mem->fragment_offset);
		squashfs_cache_release(buffer);
		if (!res)
			return 0;
	}

out:
	memset(page_address(page), 0, PAGE_SIZE);
	flush_dcache_page(page);
	page_flag_set(page, res ? PG_error : PG_uptodate);
	unlock_page(page);
	return res;
}

// Unlocks the pages of a batch; the cache keeps them, those not filled to be read one at a time later.
static void release_batch(struct page **pages, int nr_pages)
{
	for (int i = 0; i < nr_pages; i++)
		unlock_page(pages[i]);
}

// Fills the batch's pages from the file's fragment: 0, or the slot's error.
static int readahead_fragment(struct inode *inode, struct page **pages, int nr_pages, int expected)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	unsigned long mask = (1UL << (msblk->block_log - PAGE_SHIFT)) - 1;
	struct squashfs_cache_entry *buffer =
		squashfs_fragment_fetch(inode->i_super, mem->fragment_block, mem->fragment_size);
	int res = buffer->error;

	if (!res) {
		for (int i = 0; i < nr_pages; i++) {
			int q = (int)((pages[i]->index & mask) << PAGE_SHIFT);
			if (q < expected)
				squashfs_fill_page_from_cache(pages[i], buffer, q + mem->fragment_offset,
							      min_t(int, expected - q, PAGE_SIZE));
		}
		release_batch(pages, nr_pages);
	}
	squashfs_cache_release(buffer);
	return res;
}

static void squashfs_file_readahead(struct readahead_control *rac)
{
	struct inode *inode = rac->mapping->host;
	struct squashfs_sb_info *msblk = squashfs_sbi(inode->i_super);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	s64 size = inode->i_size;
	u64 mask = (1ULL << msblk->block_log) - 1;
	unsigned short shift = (unsigned short)(msblk->block_log - PAGE_SHIFT);
	loff_t start = readahead_pos(rac) & ~(loff_t)mask;
	u64 len = readahead_length(rac) + (u64)(readahead_pos(rac) - start);
	u64 file_end = (u64)(size >> msblk->block_log);
	unsigned int max_pages = 1U << shift;

	// Whole blocks, so that each is decompressed once.
	readahead_expand(rac, start, (size_t)((len | mask) + 1));

	auto **pages = (struct page **)kmalloc_array(max_pages, sizeof(struct page *), GFP_KERNEL);
	if (!pages)
		return;

	unsigned long next = readahead_index(rac);
	for (;;) {
		int expected = block_bytes(msblk, size, next >> shift);
		unsigned int want = ((unsigned int)expected + PAGE_SIZE - 1) >> PAGE_SHIFT;
		int nr_pages = 0;
		struct folio *folio;

		while ((unsigned int)nr_pages < want && (folio = readahead_folio(rac)))
			pages[nr_pages++] = &folio->page;
		if (!nr_pages)
			break;
		next = pages[nr_pages - 1]->index + 1;

		u64 index = pages[0]->index >> shift;
		if ((s64)((u64)pages[0]->index << PAGE_SHIFT) >= size || (pages[nr_pages - 1]->index >> shift) != index)
			goto skip_pages;

		if (index == file_end && mem->fragment_block != ~0ULL) {
			if (readahead_fragment(inode, pages, nr_pages, expected))
				goto skip_pages;
			continue;
		}

		{
			u64 block = 0;
			int bsize = squashfs_locate_block(inode, (int)index, &block);
			if (bsize <= 0)
				goto skip_pages;
			struct squashfs_output_actor *actor = squashfs_actor_for_pages(msblk, pages, nr_pages, expected);
			if (!actor)
				goto skip_pages;
			int res = squashfs_read_block(inode->i_super, block, bsize, nullptr, actor);
			struct page *last_page = squashfs_actor_free(actor);
			if (res == expected) {
				unsigned int bytes = (unsigned int)res % PAGE_SIZE;
				if (index == file_end && bytes && last_page)
					memset((u8 *)page_address(last_page) + bytes, 0, PAGE_SIZE - bytes);
				for (int i = 0; i < nr_pages; i++) {
					flush_dcache_page(pages[i]);
					page_flag_set(pages[i], PG_uptodate);
				}
			}
			release_batch(pages, nr_pages);
		}
		continue;

skip_pages:
		release_batch(pages, nr_pages);
		break;
	}
	kfree(pages);
}

const struct address_space_operations squashfs_aops = {
	.read_folio = squashfs_file_read_folio,
	.readahead = squashfs_file_readahead,
};
