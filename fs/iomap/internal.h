/* What the extent-mapped buffered read, write and write-back files share (fs/iomap/). */
#pragma once

#include <zelvo/iomap.h>
#include <zelvo/bio.h>
#include <zelvo/mm.h>
#include <zelvo/fs.h>

static inline loff_t iomap_folio_pos(const struct folio *folio) { return (loff_t)folio->page.index << PAGE_SHIFT; }
static inline size_t iomap_offset_in_folio(const struct folio *folio, loff_t pos)
{
	return (size_t)(pos & (loff_t)(folio_size(folio) - 1));
}
static inline unsigned int iomap_blocks_per_folio(const struct inode *inode, const struct folio *folio)
{
	return (unsigned int)(folio_size(folio) >> inode->i_block_bits);
}
static inline u64 iomap_bio_end_sector(const struct bio *bio) { return bio->cursor.sector + bio_sectors(bio); }

/*
 * Each folio range of a finished bio, in order: a vector may run over
 * pages that merged because they lie next to each other in memory, and in
 * this page cache every folio is one page.
 */
template <typename Fn> static inline void iomap_bio_for_each_folio_range(struct bio *bio, Fn fn)
{
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		const struct bio_vec *bv = &bio->vecs[i];
		struct page *page = bv->bv_page + (bv->bv_offset >> PAGE_SHIFT);
		size_t off = bv->bv_offset & (PAGE_SIZE - 1);
		size_t left = bv->bv_len;
		while (left) {
			size_t chunk = left < PAGE_SIZE - off ? left : PAGE_SIZE - off;
			fn(page_folio(page), off, chunk);
			left -= chunk;
			off = 0;
			page++;
		}
	}
}
