/*
 * Scatter-gather lists: walking, chained tables built in chunks, tables
 * from page arrays with merging of consecutive frames, the page and
 * mapping iterators, copies to and from linear buffers, and lists of
 * freshly allocated page blocks.
 *
 * Every page has a permanent address in the linear map, so "mapping" a
 * piece is an address computation.
 */
#include <zelvo/scatterlist.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/minmax.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/pagefault.h>

// Steps to the next data entry. Landing on a link entry moves on to the array it points at, so
// callers walking with this see chained arrays as one list. It returns null at the end mark, and
// sg itself must not be null.
struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

// Returns how many leading entries are needed to cover len bytes: with two entries of 4096 bytes,
// a len of 5000 gives 2. A list shorter than len gives -EINVAL. The 64-bit total keeps the sum of
// 32-bit lengths from wrapping.
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	u64 total = 0;
	int nents;

	if (!len)
		return 0;
	for (nents = 0; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

// Has to walk, because a chained table cannot be indexed past its first array. A count of zero, or
// one that does not stop at the end mark, is a bug in the caller.
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

// Zeroing drops stale page pointers and link flags before the end is marked. nents must be at
// least 1, since the last entry is indexed as nents - 1.
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

/* Chunks of exactly one page's worth of entries take a whole page. */
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (struct scatterlist *)__get_free_page(gfp_mask);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
}

// nents must be the size given to sg_kmalloc, because it alone decides which allocator the memory
// goes back to.
static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

// Frees chunk by chunk, repeating the arithmetic that built the table, so max_ents and
// nents_first_chunk must be the values used then. num_ents counts data entries and leaves out the
// links. With chunks of 128 and 200 entries, the first chunk accounts for 127 and is freed as 128;
// the remaining 73 are the second chunk.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl = table->sgl;
	unsigned int chunk_max = nents_first_chunk ? nents_first_chunk : max_ents;
	bool caller_chunk = nents_first_chunk != 0;

	if (!sgl)
		return;
	while (num_ents) {
		struct scatterlist *next = nullptr;
		unsigned int alloc_size = num_ents, used = num_ents;

		if (num_ents > chunk_max) {
			// The link has to be read before the chunk holding it is freed.
			next = sg_chain_ptr(&sgl[chunk_max - 1]);
			alloc_size = chunk_max;
			used = chunk_max - 1;
		}
		num_ents -= used;
		// A first chunk supplied by the caller stays the caller's property and is stepped over,
		// not freed.
		if (caller_chunk)
			caller_chunk = false;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		chunk_max = max_ents;
	}
	table->sgl = nullptr;
}

void sg_free_append_table(struct sg_append_table *table)
{
	// total_nents covers allocated entries, including those not filled yet, so a partly filled
	// table is still released in full.
	__sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->total_nents);
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
}

// Builds the table from chunks of at most max_ents entries, the first one optionally supplied by
// the caller. On -ENOMEM the chunks built so far stay attached to the table, and the caller has to
// release them with __sg_free_table, as sg_alloc_table does.
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn)
{
	struct scatterlist *prv = nullptr;
	unsigned int prv_size = 0;
	unsigned int left = nents;
	unsigned int chunk_max = nents_first_chunk ? nents_first_chunk : max_ents;

	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	while (left) {
		unsigned int alloc_size = left, take = left;
		struct scatterlist *sg;

		if (left > chunk_max) {
			/* The chunk's last entry stays free for the link. */
			alloc_size = chunk_max;
			take = chunk_max - 1;
		}

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		// If the second chunk fails after a first of 128, orig_nents goes from 127 to 128, and
		// freeing then passes the full 128. With 127, sg_kfree would choose kfree for memory that
		// came as a whole page.
		if (unlikely(!sg)) {
			/*
			 * The reserved link entry of the last chunk now
			 * counts as data, so freeing walks what was built.
			 */
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		// Grows by take, not alloc_size, so link entries are left out of the count.
		table->orig_nents += take;
		table->nents = table->orig_nents;
		if (prv)
			sg_chain(prv, prv_size, sg);
		else
			table->sgl = sg;

		left -= take;
		if (!left)
			sg_mark_end(&sg[take - 1]);
		prv = sg;
		prv_size = alloc_size;
		chunk_max = max_ents;
	}
	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask, sg_kmalloc);

	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
	return ret;
}

/*
 * The entry for the next chunk of an append: the one after cur, unless
 * that is its array's last entry and more than one entry is still needed,
 * in which case a new array is linked in through that last entry.
 */
static struct scatterlist *append_next_entry(struct sg_append_table *table, struct scatterlist *cur,
					     unsigned long needed, gfp_t gfp_mask)
{
	struct scatterlist *next = nullptr, *array;
	unsigned int size;

	if (cur) {
		next = sg_next(cur);
		// When a single entry is still needed, the array's last slot can hold data, since nothing
		// has to be linked behind it.
		if (!sg_is_last(next) || needed == 1)
			return next;
	}

	size = (unsigned int)min_t(unsigned long, needed, SG_MAX_SINGLE_ALLOC);
	array = sg_kmalloc(size, gfp_mask);
	if (!array)
		return (struct scatterlist *)ERR_PTR(-ENOMEM);
	sg_init_table(array, size);
	if (cur) {
		// The old array's last entry was counted as data and now becomes a link, hence one less.
		// With arrays of 128 and 200 entries in all, the count goes from 128 to 128 + 72 = 200.
		table->total_nents += size - 1;
		next->offset = 0;
		next->length = 0;
		// The flags share the word with the array's address. Clearing the end mark lets sg_next
		// continue through the link.
		next->page_link = ((unsigned long)array | SG_CHAIN) & ~SG_END;
	} else {
		table->sgt.sgl = array;
		table->total_nents = size;
	}
	return array;
}

static inline bool frames_follow(struct page *prev, struct page *next)
{
	return page_to_pfn(next) == page_to_pfn(prev) + 1;
}

/* The end (exclusive) of the chunk of pages starting at first. */
static unsigned int chunk_end(struct page **pages, unsigned int first, unsigned int n_pages,
			      unsigned int max_segment)
{
	unsigned long seg_len = 0;
	unsigned int j;

	// seg_len is the number of bytes before page j. With 4096-byte pages and a limit of 8192, the
	// chunk closes at j = first + 2. The counting loop in sg_alloc_append_table_from_pages must
	// split by the same rule, or its number of chunks would not match.
	for (j = first + 1; j < n_pages; j++) {
		seg_len += PAGE_SIZE;
		if (seg_len >= max_segment || !frames_follow(pages[j - 1], pages[j]))
			break;
	}
	return j;
}

// Appends pages to a table that may already hold entries from earlier calls, with sgt_append->prv
// as the last filled entry. left_pages tells how many pages later calls will bring; it sizes new
// arrays and holds back the end mark until it is zero.
int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages, gfp_t gfp_mask)
{
	struct scatterlist *s = sgt_append->prv;
	unsigned int prv_len = 0;
	unsigned int added = 0;
	unsigned int chunks, cur, i;

	max_segment = ALIGN_DOWN(max_segment, (unsigned int)PAGE_SIZE);
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;

	if (s) {
		// Just the first page of the whole table may start at an offset; a continuation begins on
		// a page boundary.
		if (WARN_ON(offset))
			return -EINVAL;
		prv_len = s->length;
		// The frame containing the first byte past the previous entry: an entry at frame 100 with
		// offset 0 and length 8192 gives 102. If the new pages start there, they can extend that
		// entry.
		unsigned long after = page_to_pfn(sg_page(s)) + (s->offset + s->length) / PAGE_SIZE;
		if (n_pages && page_to_pfn(pages[0]) == after) {
			struct page *last = nullptr;

			/*
			 * Each merged page takes its part of size, so that
			 * the entries still to come cover only what is left.
			 */
			while (n_pages && size && (!last || frames_follow(last, pages[0]))) {
				// A whole page must fit under the limit, even if less than a page of size remains.
				if (s->length + PAGE_SIZE > max_segment)
					break;
				unsigned int part = (unsigned int)min_t(unsigned long, size, PAGE_SIZE);
				s->length += part;
				size -= part;
				last = pages[0];
				pages++;
				n_pages--;
			}
			if (!n_pages || !size)
				goto out;
		}
	}

	if (!n_pages)
		goto out;
	// Chunks are counted before anything is allocated, because append_next_entry sizes a new array
	// by the entries still needed.
	chunks = 1;
	{
		unsigned long seg_len = 0;

		for (i = 1; i < n_pages; i++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment || !frames_follow(pages[i - 1], pages[i])) {
				chunks++;
				seg_len = 0;
			}
		}
	}

	cur = 0;
	for (i = 0; i < chunks; i++) {
		unsigned int end = chunk_end(pages, cur, n_pages, max_segment);
		// The offset shortens the first chunk alone, as it is reset below. Three consecutive
		// 4096-byte pages at offset 512 leave 11776 bytes, of which a size of 10000 takes 10000.
		unsigned long chunk_size = ((unsigned long)(end - cur) << PAGE_SHIFT) - offset;
		unsigned long len = min(size, chunk_size);

		// Later pages are counted as one entry apiece, the worst case when none of them merge.
		s = append_next_entry(sgt_append, s, chunks - i + left_pages, gfp_mask);
		if (IS_ERR(s)) {
			// Pages merged above lengthened the previous entry, so its old length is put back.
			// Arrays already added remain in total_nents and are released by sg_free_append_table.
			if (sgt_append->prv)
				sgt_append->prv->length = prv_len;
			return (int)PTR_ERR(s);
		}
		sg_set_page(s, pages[cur], (unsigned int)len, offset);
		added++;
		size -= len;
		offset = 0;
		cur = end;
	}
	sgt_append->prv = s;

out:
	sgt_append->sgt.nents += added;
	sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
	// Merging can leave unused entries behind the last filled one, so the end is marked here and
	// not left at the array's end.
	if (!left_pages && sgt_append->prv)
		sg_mark_end(sgt_append->prv);
	return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask)
{
	struct sg_append_table append = {};
	int err;

	err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	*sgt = append.sgt;
	// sg_free_table will free by orig_nents, so it must agree with the entries really allocated.
	WARN_ON(append.total_nents != sgt->orig_nents);
	return 0;
}

/* Page iterators. */

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset)
{
	// An advance of zero makes the first step stay on the starting page; later steps move by one.
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = pgoffset;
}

// Pages touched, counted from the page offset 0 lies in: offset 4000 and length 200 span two
// 4096-byte pages. The sum is widened because two 32-bit values could wrap.
static unsigned int sg_page_count(const struct scatterlist *sg)
{
	return (unsigned int)(((unsigned long long)sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

static unsigned int sg_dma_page_count(const struct scatterlist *sg)
{
	return (unsigned int)(((unsigned long long)sg->offset + sg_dma_len(sg) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

static bool page_iter_step(struct sg_page_iter *piter, unsigned int (*count)(const struct scatterlist *))
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	// A page offset beyond the current entry carries over into the following ones. With entries of
	// 3 and 2 pages, offset 4 becomes page 1 of the second. Entries spanning no page are passed
	// over by the same loop.
	while (piter->sg_pgoffset >= count(piter->sg)) {
		piter->sg_pgoffset -= count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

bool __sg_page_iter_next(struct sg_page_iter *piter) { return page_iter_step(piter, sg_page_count); }

bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	return page_iter_step(&dma_iter->base, sg_dma_page_count);
}

/* The mapping iterator. */

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents, unsigned int flags)
{
	// With addr and __remaining zero, the first sg_miter_stop releases nothing and the first fetch
	// steps to a page.
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
	miter->__flags = flags;
}

/* Makes the next piece current unless the current page still has bytes. */
static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (!miter->__remaining) {
		struct scatterlist *sg;

		if (!__sg_page_iter_next(&miter->piter))
			return false;
		sg = miter->piter.sg;
		// The entry's offset applies to its first page alone. An offset of 5000 with 4096-byte
		// pages becomes page 1, byte 904.
		miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
		miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
		miter->__offset &= PAGE_SIZE - 1;
		// Limits the piece to both the entry and the page. For offset 5000 and length 6000, the
		// first piece has 3192 bytes and the next, on page 2, the remaining 2808.
		unsigned long long end = (unsigned long long)sg->offset + sg->length;
		unsigned long long at = ((unsigned long long)miter->piter.sg_pgoffset << PAGE_SHIFT) + miter->__offset;
		unsigned int left = end > at ? (unsigned int)(end - at) : 0;
		miter->__remaining = min_t(unsigned int, left, PAGE_SIZE - miter->__offset);
	}
	return true;
}

// Moves ahead without exposing an address. A piece skipped in part keeps its rest in __remaining
// for the next sg_miter_next. It returns false if the list ends before offset bytes are passed.
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset)
{
	sg_miter_stop(miter);

	while (offset) {
		unsigned int consumed;

		if (!sg_miter_get_next_page(miter))
			return false;
		consumed = min_t(unsigned long, miter->__remaining, (unsigned long)offset);
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	// The whole piece counts as consumed by default. A caller may lower consumed before the next
	// call to get the rest of the page again.
	miter->consumed = miter->length = miter->__remaining;
	if (miter->__flags & SG_MITER_ATOMIC)
		pagefault_disable();
	miter->addr = (char *)page_address(miter->page) + miter->__offset;
	return true;
}

// Commits what was consumed and ends access to the piece. A loop left early must call this, or
// page faults stay disabled in atomic mode; a second call finds addr null and changes nothing.
void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);

	if (miter->addr) {
		miter->__offset += miter->consumed;
		miter->__remaining -= miter->consumed;

		/* Instruction-cache coherence is redone before the page is executed. */
		if (miter->__flags & SG_MITER_TO_SG)
			page_flag_clear(compound_head(miter->page), PG_arch_1);

		if (miter->__flags & SG_MITER_ATOMIC) {
			if (!WARN_ON_ONCE(!pagefault_disabled()))
				pagefault_enable();
		}
	}
	miter->page = nullptr;
	miter->addr = nullptr;
	miter->length = 0;
	miter->consumed = 0;
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip,
		      bool to_buffer)
{
	unsigned int flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
	struct sg_mapping_iter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	// Testing the buffer first avoids fetching a piece once it is full. The result is below buflen
	// when the list runs out.
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);

		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (const char *)buf + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	// Dropping const is harmless because this direction only reads buf.
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, off_t skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);

		memset(miter.addr, 0, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

/* Lists of whole page blocks. */

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p)
{
	unsigned int shift = PAGE_SHIFT + order;
	unsigned int elem = PAGE_SIZE << order;
	struct scatterlist *sgl, *sg;
	unsigned long long nent64;
	unsigned int nent, nalloc;

	if (length >> 32)
		return nullptr;
	// Rounds up to whole blocks. A length of 0xFFFFF001 with 4096-byte blocks needs 0x100000 of
	// them, whose 32-bit byte total is 0, so the check below refuses it.
	nent64 = (length + elem - 1) >> shift;
	/* The 32-bit covered length must reach length. */
	if ((unsigned long long)(u32)(nent64 << shift) < length)
		return nullptr;
	nent = (unsigned int)nent64;

	nalloc = nent;
	if (chainable) {
		if (nalloc + 1 < nalloc)
			return nullptr;
		// The spare entry leaves room for a link to another list; it is not included in *nent_p.
		nalloc++;
	}
	/* An empty list has no end entry to mark: there is nothing to describe. */
	if (!nalloc)
		return nullptr;

	// The zone restriction matters for the data pages, not for the array describing them.
	sgl = (struct scatterlist *)kmalloc_array(nalloc, sizeof(struct scatterlist), gfp & ~GFP_DMA);
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, nalloc);

	sg = sgl;
	while (length) {
		unsigned int len = (unsigned int)min_t(unsigned long long, length, elem);
		struct page *page = __alloc_pages(gfp, order, 0, nullptr);

		if (!page) {
			// Entries not reached yet are still zero from sg_init_table, so the free walk finds no
			// page in them.
			sgl_free_order(sgl, order);
			return nullptr;
		}
		sg_set_page(sg, page, len, 0);
		length -= len;
		sg = sg_next(sg);
	}

	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

// Frees up to nents blocks, then the array. order must match the allocation, and sgl must be the
// start of a single kmalloc array, since one kfree releases it.
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	int i;

	for (sg = sgl, i = 0; sg && i < nents; i++, sg = sg_next(sg)) {
		struct page *page = sg_page(sg);

		if (page)
			__free_pages(page, order);
	}
	kfree(sgl);
}

// INT_MAX leaves the end mark to stop the walk.
void sgl_free_order(struct scatterlist *sgl, int order) { sgl_free_n_order(sgl, INT_MAX, order); }

void sgl_free(struct scatterlist *sgl) { sgl_free_order(sgl, 0); }
