/*
 * Scatter-gather lists (lib/scatterlist.cpp, lib/sg_pool.cpp): arrays of
 * entries that each describe a byte range in a page, chained to further
 * arrays through a reserved last entry. The low two bits of page_link say
 * what the entry is: bit 0 a chain to another array, bit 1 the end of the
 * list; a plain entry holds its page pointer there.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/bug.h>

/* Describes memory scattered over pages as a list of entries, and gives the helpers that build,
   link, walk and copy such lists. Each entry packs a page pointer, or the address of a further
   array, with two flag bits into one word, so the inline helpers mask or preserve those bits.
   Tables wrap a list with its entry counts, and iterators keep a position in it. Page offsets and
   lengths for the processor are stored apart from the DMA address and length, so setting one pair
   leaves the other as it was. */
struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
};
/* These checks pin a 20-byte layout without padding, with a 4-byte page_link and dma_address. A
   wider pointer or DMA address type stops the build here. */
static_assert(offsetof(struct scatterlist, page_link) == 0);
static_assert(offsetof(struct scatterlist, offset) == 4);
static_assert(offsetof(struct scatterlist, length) == 8);
static_assert(offsetof(struct scatterlist, dma_address) == 12);
static_assert(offsetof(struct scatterlist, dma_length) == 16);
static_assert(sizeof(struct scatterlist) == 20);

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

/* Entries that fit one page: the largest single allocation of a table chunk. */
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))
/* With 4096-byte pages, 4096 / 20 is 204.8, which rounds down to 204 entries and leaves 16 bytes
   of the page unused. */
static_assert(SG_MAX_SINGLE_ALLOC == 204);
/* Chunk size of the pool-backed tables, and the largest pool array. */
#define SG_CHUNK_SIZE 128U

/* These expand to the member itself, so they can be assigned to as well as read. */
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)

struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;
	unsigned int orig_nents;
};

struct sg_append_table {
	struct sg_table sgt;
	struct scatterlist *prv;
	unsigned int total_nents;
};

/* Yields 0 for a plain entry, 1 for a chain link and 2 for the end of the list. */
static inline unsigned int __sg_flags(const struct scatterlist *sg) { return sg->page_link & SG_PAGE_LINK_MASK; }
static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
/* Meaningful only when sg_is_chain() holds; on a plain entry the same bits are a page pointer. */
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
/* The mirror case of sg_chain_ptr(): on a chain link this would return an array address typed as a
   page, so test for a link first. */
static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}

/* Sets the page and keeps the entry's chain and end bits. */
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	/* Saved before the word is overwritten. With the end bit set, storing page 0xc0100020 gives
	   0xc0100022, and the list still ends here. */
	unsigned long flags = sg->page_link & SG_PAGE_LINK_MASK;

	/* A page record must be 4-byte aligned, or its low bits would be read back as chain or end
	   marks. */
	BUG_ON((unsigned long)page & SG_PAGE_LINK_MASK);
	sg->page_link = flags | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

/* A range of the linear map. */
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	/* The page comes from the start of buf and the offset from its low 12 bits: address 0xc0001234
	   gives offset 0x234. Only the first page is recorded, so a longer buffer relies on the
	   following pages being contiguous. */
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf & ~PAGE_MASK);
}

static inline void *sg_virt(const struct scatterlist *sg)
{
	return (char *)page_address(sg_page(sg)) + sg->offset;
}

/* Needs no kernel mapping of the page, unlike sg_virt(), which builds on page_address(). */
static inline phys_addr_t sg_phys(const struct scatterlist *sg)
{
	return page_to_phys(sg_page(sg)) + sg->offset;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	/* The pointer bits stay, so a page set earlier is kept. Clearing the chain bit keeps the two
	   marks exclusive. */
	sg->page_link |= SG_END;
	sg->page_link &= ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }

/* Turns the last of prv's prv_nents entries into a link to sgl. */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	/* prv_nents counts the link slot and must be at least 1. An array of 128 entries holds 127
	   ranges, and whatever page slot 127 described is lost. */
	struct scatterlist *link = &prv[prv_nents - 1];

	link->offset = 0;
	link->length = 0;
	/* Clearing the end bit matters when prv was a finished list: a walk would otherwise stop at
	   the link and never reach sgl. */
	link->page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

/* The step also runs after the last entry, so sg is advanced once more than the body runs. The
   body must leave the current entry readable for sg_next(). */
#define for_each_sg(sglist, sg, nr, __i) \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

/* These are function types, not pointer types, which is why the parameters below are declared with
   a star. */
typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

[[nodiscard]] int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
				   struct scatterlist *first_chunk, unsigned int nents_first_chunk,
				   gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents);
[[nodiscard]] int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *sgt);

[[nodiscard]] int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
						   unsigned int n_pages, unsigned int offset, unsigned long size,
						   unsigned int max_segment, unsigned int left_pages, gfp_t gfp_mask);
[[nodiscard]] int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages,
						    unsigned int n_pages, unsigned int offset, unsigned long size,
						    unsigned int max_segment, gfp_t gfp_mask);
[[nodiscard]] static inline int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages,
							  unsigned int n_pages, unsigned int offset,
							  unsigned long size, gfp_t gfp_mask)
{
	/* The limit passed is the largest unsigned int, so the segment limit is as loose as its type
	   allows. */
	return sg_alloc_table_from_pages_segment(sgt, pages, n_pages, offset, size, 0xffffffffU, gfp_mask);
}

/* Pool-backed tables for I/O paths that must make progress (lib/sg_pool.cpp). */
[[nodiscard]] int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
					 unsigned int nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk);
int sg_pool_init(void);

/* Lists of freshly allocated page blocks. */
struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable,
				    gfp_t gfp, unsigned int *nent_p);
struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

/* Walking a list page by page. */
struct sg_page_iter {
	struct scatterlist *sg;
	unsigned int sg_pgoffset;
	unsigned int __nents;
	int __pg_advance;
};

/* The same walk over the DMA lengths. */
struct sg_dma_page_iter {
	/* Wrapping the base in its own type lets the compiler reject a page iterator handed to the DMA
	   walk, and the reverse. */
	struct sg_page_iter base;
};

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter);

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	/* An entry may span several pages, so this steps through consecutive page records: sg_pgoffset
	   2 is the third page from the entry's own. */
	return sg_page(piter->sg) + piter->sg_pgoffset;
}
static inline dma_addr_t sg_page_iter_dma_address(struct sg_dma_page_iter *dma_iter)
{
	/* sg_pgoffset counts pages, not bytes: 3 adds 0x3000 to the entry's DMA address. */
	return sg_dma_address(dma_iter->base.sg) + (dma_iter->base.sg_pgoffset << PAGE_SHIFT);
}

/* The advance is the loop condition, so it runs before the first body too. The start call
   therefore only positions the iterator, and the body sees a valid page only after a true result. */
#define for_each_sg_page(sglist, piter, nents, pgoffset) \
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); __sg_page_iter_next(piter);)
#define for_each_sg_dma_page(sglist, dma_iter, dma_nents, pgoffset) \
	for (__sg_page_iter_start(&(dma_iter)->base, sglist, dma_nents, pgoffset); __sg_page_iter_dma_next(dma_iter);)

/* The mapping iterator: a list as a sequence of mapped pieces of at most a page. */
#define SG_MITER_ATOMIC (1 << 0)
/* The flags are separate bits, so they can be combined in one argument. */
#define SG_MITER_TO_SG (1 << 1)
#define SG_MITER_FROM_SG (1 << 2)

struct sg_mapping_iter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed;
	struct sg_page_iter piter;
	unsigned int __offset;
	unsigned int __remaining;
	unsigned int __flags;
};

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip,
		      bool to_buffer);
/* The buffer is the source here, hence const, and the list is written; sg_copy_to_buffer() goes
   the other way. The pcopy forms add a skip argument. */
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, off_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip);
