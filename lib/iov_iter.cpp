/*
 * I/O vector iterators: construction, moving the cursor, the copy engine
 * and every copy built on it, page extraction, alignment queries,
 * checksumming and hashing copies, and the import of user vectors.
 *
 * The copy engine walks the iterator's segments once, handing each
 * contiguous piece to a step that returns how many of its bytes it did
 * NOT move. User steps check the range and may stop short at a fault; the
 * iterator is then left exactly after the last byte moved. Kernel steps
 * cannot fail. Every page has a permanent linear address, so kernel
 * pieces need no temporary mapping.
 */
#include <zelvo/uio.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/xarray.h>
#include <zelvo/rcupdate.h>
#include <zelvo/scatterlist.h>
#include <zelvo/uaccess.h>
#include <zelvo/pagefault.h>
#include <zelvo/gup.h>
#include <zelvo/printk.h>
#include <zelvo/minmax.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/checksum.h>
#include <crypto/hash.h>

/* A page in the width of byte counts (size_t differs between the builds). */
static constexpr size_t PAGE_BYTES = PAGE_SIZE;

/* The engine. */

template <typename Step> static size_t walk_ubuf(struct iov_iter *i, size_t len, Step step)
{
	char __user *base = (char __user *)i->ubuf + i->iov_offset;
	// The step reports what it did not move: if 300 bytes are asked for and it returns 200, done
	// is 100 and the cursor stops there.
	size_t done = len - step(base, 0, len);

	i->iov_offset += done;
	i->count -= done;
	return done;
}

/* User and kernel vectors: Seg is iovec or kvec, which share a layout. */
template <typename Seg, typename Step> static size_t walk_vec(struct iov_iter *i, const Seg *first, size_t len, Step step)
{
	const Seg *seg = first;
	size_t off = i->iov_offset, total = 0;

	for (;;) {
		// An empty segment gives 0 here and is passed over without calling the step.
		size_t part = min(len, seg->iov_len - off);

		if (part) {
			size_t done = part - step((char *)seg->iov_base + off, total, part);

			off += done;
			total += done;
			len -= done;
			/* Short of the segment's end: the step stopped, or nothing is left. */
			if (off < seg->iov_len)
				break;
		}
		// The segment is used up or empty. Moving on before len is tested leaves the cursor at the
		// start of the next segment, not at the end of this one.
		seg++;
		off = 0;
		if (!len)
			break;
	}
	// seg - first is the number of segments left behind; the pointer and the count must move
	// together, because iov_iter_restore_position relies on their sum.
	i->nr_segs -= seg - first;
	if (iov_iter_is_kvec(i))
		i->kvec = (const struct kvec *)seg;
	else
		i->__iov = (const struct iovec *)seg;
	i->iov_offset = off;
	i->count -= total;
	return total;
}

/* Page fragments, one page at a time. */
template <typename Step> static size_t walk_bvec(struct iov_iter *i, size_t len, Step step)
{
	const struct bio_vec *frag = i->bvec;
	size_t off = i->iov_offset, total = 0;

	while (len) {
		size_t pos = frag->bv_offset + off;
		// A fragment may cover several adjacent pages. With 4 KiB pages, position 5000 is byte 904
		// of the second page, and the piece then ends at that page's end at the latest.
		size_t in_page = pos % PAGE_SIZE;
		size_t part = min3(len, frag->bv_len - off, PAGE_BYTES - in_page);
		size_t left = 0;

		if (part) {
			struct page *page = frag->bv_page + pos / PAGE_SIZE;
			size_t done;

			left = step((char *)page_address(page) + in_page, total, part);
			done = part - left;
			off += done;
			total += done;
			len -= done;
		}
		// Covers an empty fragment as well, which would otherwise keep the loop in place with part
		// at 0.
		if (off >= frag->bv_len) {
			frag++;
			off = 0;
		}
		if (left)
			break;
	}
	i->nr_segs -= frag - i->bvec;
	i->bvec = frag;
	i->iov_offset = off;
	i->count -= total;
	return total;
}

/*
 * The folios of an XArray, from the page that holds the current position.
 * visit(folio, offset, done, &taken) meets each folio once, with the offset of
 * the position in it and the bytes taken so far; it adds what it takes to
 * taken and returns false to stop. Returns the bytes taken; the iterator is
 * left as it is.
 */
template <typename Visit> static size_t for_each_xarray_folio(const struct iov_iter *i, Visit visit)
{
	loff_t start = i->xarray_start + i->iov_offset;
	XA_STATE(xas, i->xarray, (unsigned long)(start >> PAGE_SHIFT));
	size_t total = 0;
	void *entry;

	void *prev = nullptr;

	// The read lock is held across every visit, so visit must not sleep.
	rcu_read_lock();
	for (entry = xas_find(&xas, ULONG_MAX); entry; entry = xas_next_entry(&xas, ULONG_MAX)) {
		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		/*
		 * Without multi-index entries a large folio sits at each of its
		 * indices; it was dealt with to its end the first time it was met.
		 */
		if (entry == prev)
			continue;
		prev = entry;

		struct folio *folio = (struct folio *)entry;
		// Folio sizes are powers of two, so the mask gives the position inside the folio. With 4
		// KiB pages, a start in page 5 lies at offset 4096 of the four-page folio that covers
		// pages 4 to 7. Once a folio is taken to its end, the next offset is 0.
		size_t offset = (size_t)((start + total) & (folio_size(folio) - 1));
		size_t taken = 0;
		bool more = visit(folio, offset, total, &taken);

		total += taken;
		if (!more)
			break;
	}
	rcu_read_unlock();
	return total;
}

/* Steps through the XArray's folios a page at a time and advances past what was done. */
template <typename Step> static size_t walk_xarray(struct iov_iter *i, size_t len, Step step)
{
	// len is captured by reference and counts down across folios, so one visit leaves the next
	// with just the bytes still wanted.
	size_t total = for_each_xarray_folio(i, [&](struct folio *folio, size_t offset, size_t done, size_t *taken) {
		size_t fsize = folio_size(folio);
		size_t flen = min(fsize - offset, len);

		while (flen) {
			size_t part = min(flen, PAGE_BYTES - (offset & (PAGE_BYTES - 1)));
			// The bytes of earlier folios plus those already taken from this one give the step its
			// offset in the caller's buffer.
			size_t left = step((char *)folio_address(folio) + offset, done + *taken, part);
			size_t got = part - left;

			*taken += got;
			len -= got;
			// Either the step stopped short or the request is complete; returning false ends the
			// folio walk, with taken already up to date.
			if (left || !len)
				return false;
			flen -= got;
			offset += got;
		}
		return true;
	});

	i->iov_offset += total;
	i->count -= total;
	return total;
}

// Common entry of the copies. It clamps the request to the bytes left, then picks the walker for
// the iterator's type: user buffers and user vectors get ustep, the kernel-backed types get kstep.
// The walker moves the cursor itself, so callers must not advance again. The result is the number
// of bytes moved, which may be less than asked.
template <typename UStep, typename KStep>
static size_t iterate_and_advance(struct iov_iter *i, size_t len, UStep ustep, KStep kstep)
{
	if (len > i->count)
		len = i->count;
	if (unlikely(!len))
		return 0;

	switch (iov_iter_type(i)) {
	case ITER_UBUF:
		return walk_ubuf(i, len, ustep);
	case ITER_IOVEC:
		return walk_vec(i, i->__iov, len, ustep);
	case ITER_KVEC:
		return walk_vec(i, i->kvec, len, kstep);
	case ITER_BVEC:
		return walk_bvec(i, len, kstep);
	case ITER_XARRAY:
		return walk_xarray(i, len, kstep);
	// No step runs: the bytes count as moved although nothing is read or written.
	case ITER_DISCARD:
		i->count -= len;
		return len;
	}
	return 0;
}

/* The user steps: the range rule, then the primitive inside the access window. */

static size_t user_copy_out(void __user *to, const void *from, size_t len)
{
	// Returning the full length tells the walker that nothing was moved, so the cursor stays in
	// front of the refused range.
	if (!access_ok(to, len))
		return len;
	// User access is open only around the primitive, and it is closed again on a partial copy too,
	// since the primitive reports a fault through its return value.
	allow_user_access();
	len = __copy_tofrom_user(to, (const void __user *)from, len);
	prevent_user_access();
	return len;
}

// The opposite direction of user_copy_out: the range rule applies to the source here, and the
// return value is again the number of bytes not copied.
static size_t user_copy_in(void *to, const void __user *from, size_t len)
{
	if (!access_ok(from, len))
		return len;
	allow_user_access();
	len = __copy_tofrom_user((void __user *)to, from, len);
	prevent_user_access();
	return len;
}

/* Constructors. */

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = {};
	// The assignment above cleared every other field, so the cursor starts at offset 0 of the
	// first segment and nofault is off. A nonzero direction makes the iterator a source of data;
	// the copy functions check data_source against the way they move bytes.
	i->iter_type = ITER_IOVEC;
	i->user_backed = true;
	i->data_source = direction != 0;
	i->__iov = iov;
	i->nr_segs = nr_segs;
	i->count = count;
}

// user_backed stays false, so page extraction takes the kernel path. The segment array is
// referenced, not copied, and must outlive the iterator.
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = {};
	i->iter_type = ITER_KVEC;
	i->data_source = direction != 0;
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->count = count;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		   size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = {};
	i->iter_type = ITER_BVEC;
	i->data_source = direction != 0;
	i->bvec = bvec;
	i->nr_segs = nr_segs;
	i->count = count;
}

// There are no segments here: iov_offset counts from start, a byte position whose page number is
// the index into the array.
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start, size_t count)
{
	BUG_ON(direction & ~1);
	*i = {};
	i->iter_type = ITER_XARRAY;
	i->data_source = direction & 1;
	i->xarray = xarray;
	i->xarray_start = start;
	i->count = count;
}

// Only READ is accepted, since such an iterator can swallow data but has none to give.
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != READ);
	*i = {};
	i->iter_type = ITER_DISCARD;
	i->count = count;
}

// Does no checking of the address or length; import_ubuf does both before it calls here. The
// single segment is counted in nr_segs for code that looks at that field alone.
static void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = {};
	i->iter_type = ITER_UBUF;
	i->user_backed = true;
	i->data_source = direction != 0;
	i->ubuf = buf;
	i->count = count;
	i->nr_segs = 1;
}

/* Moving the cursor. */

template <typename Seg> static const Seg *vec_advance(struct iov_iter *i, const Seg *seg, size_t size)
{
	const Seg *end = seg + i->nr_segs;

	// With nothing left the cursor stays as it is, so the loop below cannot step over trailing
	// empty segments.
	if (!i->count)
		return seg;
	i->count -= size;
	// Measure from the start of the current segment. At offset 30, advancing 100 through segments
	// of 50 and 200 bytes gives 130, minus 50 leaves offset 80 in the second.
	size += i->iov_offset;
	/* A segment consumed exactly is left behind, and so is an empty one. */
	while (seg < end && size >= seg->iov_len) {
		size -= seg->iov_len;
		seg++;
	}
	i->iov_offset = size;
	return seg;
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	// Going past the end is cut to the end, which also keeps count from wrapping below zero.
	if (size > i->count)
		size = i->count;

	switch (iov_iter_type(i)) {
	case ITER_UBUF:
	case ITER_XARRAY:
		i->iov_offset += size;
		i->count -= size;
		break;
	case ITER_IOVEC: {
		const struct iovec *seg = vec_advance(i, i->__iov, size);
		i->nr_segs -= seg - i->__iov;
		i->__iov = seg;
		break;
	}
	case ITER_KVEC: {
		const struct kvec *seg = vec_advance(i, i->kvec, size);
		i->nr_segs -= seg - i->kvec;
		i->kvec = seg;
		break;
	}
	case ITER_BVEC: {
		const struct bio_vec *frag = i->bvec, *end = frag + i->nr_segs;

		if (!i->count)
			break;
		// The same walk as vec_advance, on fragment lengths.
		i->count -= size;
		size += i->iov_offset;
		while (frag < end && size >= frag->bv_len) {
			size -= frag->bv_len;
			frag++;
		}
		i->iov_offset = size;
		i->nr_segs -= frag - i->bvec;
		i->bvec = frag;
		break;
	}
	case ITER_DISCARD:
		i->count -= size;
		break;
	}
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	// Refuses absurd amounts, such as a negative error code converted to size_t, before the cursor
	// is touched.
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (iov_iter_is_discard(i))
		return;
	// The target lies in the current segment, so no segment pointer has to move. For the types
	// with a single range this is the sole valid case.
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;

	switch (iov_iter_type(i)) {
	case ITER_XARRAY:
	case ITER_UBUF:
		/* Before the start of the one range: pages there were never handed over. */
		BUG();
	case ITER_BVEC: {
		const struct bio_vec *frag = i->bvec;

		for (;;) {
			// Nothing marks the front of the array, so the caller must not unroll more than was
			// advanced.
			size_t n = (--frag)->bv_len;

			i->nr_segs++;
			if (unroll <= n) {
				i->bvec = frag;
				// Count back from the end of the fragment. The vector case below does the same: at
				// offset 80 of the second segment, unrolling 100 leaves 20 after the offset, and a
				// first segment of 50 bytes gives offset 30.
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
	default: {
		/* User and kernel vectors share a layout. */
		const struct iovec *seg = i->__iov;

		for (;;) {
			size_t n = (--seg)->iov_len;

			i->nr_segs++;
			if (unroll <= n) {
				i->__iov = seg;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
	}
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	// With one segment or none, count alone is the answer.
	if (i->nr_segs > 1) {
		if (iter_is_iovec(i) || iov_iter_is_kvec(i))
			return min(i->count, i->__iov->iov_len - i->iov_offset);
		if (iov_iter_is_bvec(i))
			return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
	}
	return i->count;
}

void iov_iter_restore_position(struct iov_iter *i, const struct iov_iter_saved_position *pos)
{
	if (WARN_ON_ONCE(iov_iter_is_xarray(i) || iov_iter_is_discard(i)))
		return;
	// The saved position must come from this same iterator, at a point no later than the current
	// one. If 5 segments were left then and 3 are left now, the pointer goes back by 2.
	i->iov_offset = pos->iov_offset;
	i->count = pos->count;
	if (iter_is_ubuf(i))
		return;
	/* Segment pointer plus segments left is constant while a vector is walked. */
	if (iov_iter_is_bvec(i))
		i->bvec -= pos->nr_segs - i->nr_segs;
	else
		i->__iov -= pos->nr_segs - i->nr_segs;
	i->nr_segs = pos->nr_segs;
}

// Copies the iterator and gives the copy a segment array of its own, holding just the segments
// still left. The returned pointer is the one to free, because the copy's own pointer moves on as
// it is used. Null comes back both when the allocation fails and for types without a segment
// array.
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	*new_iter = *old;
	if (iov_iter_is_bvec(new_iter))
		return new_iter->bvec =
			       (const struct bio_vec *)kmemdup(new_iter->bvec, new_iter->nr_segs * sizeof(struct bio_vec), flags);
	if (iter_is_iovec(new_iter) || iov_iter_is_kvec(new_iter))
		return new_iter->__iov =
			       (const struct iovec *)kmemdup(new_iter->__iov, new_iter->nr_segs * sizeof(struct iovec), flags);
	return nullptr;
}

/* Copies. */

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = (const char *)addr;

	// An iterator that is itself a source cannot be filled; it is left untouched and 0 is
	// returned.
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance(
		i, bytes,
		[&](void __user *to, size_t progress, size_t len) { return user_copy_out(to, from + progress, len); },
		[&](void *to, size_t progress, size_t len) -> size_t {
			memcpy(to, from + progress, len);
			return 0;
		});
}

// Reads from the iterator into one linear buffer. A short result means that the iterator ran out
// or a user address failed; the bytes before that point are in the buffer and the cursor is just
// behind them.
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;

	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(
		i, bytes,
		[&](void __user *from, size_t progress, size_t len) { return user_copy_in(to + progress, from, len); },
		[&](void *from, size_t progress, size_t len) -> size_t {
			memcpy(to + progress, from, len);
			return 0;
		});
}

/*
 * The no-cache and flush-cache forms reach user memory through the same
 * range rule as every other user step: an address that fails it is never
 * touched.
 */
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;

	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(
		i, bytes,
		[&](void __user *from, size_t progress, size_t len) -> size_t {
			if (!access_ok(from, len))
				return len;
			// The kernel destination is checked before user access is opened.
			__check_object_size(to + progress, len, false);
			allow_user_access();
			len = __copy_tofrom_user((void __user *)(to + progress), from, len);
			prevent_user_access();
			return len;
		},
		[&](void *from, size_t progress, size_t len) -> size_t {
			memcpy(to + progress, from, len);
			return 0;
		});
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;

	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(
		i, bytes,
		[&](void __user *from, size_t progress, size_t len) -> size_t {
			if (!access_ok(from, len))
				return len;
			// This helper has no access window around it here; its result is used like that of the
			// other user steps, as bytes not copied.
			return user_copy_flushcache(to + progress, from, len);
		},
		[&](void *from, size_t progress, size_t len) -> size_t {
			memcpy_flushcache(to + progress, from, len);
			return 0;
		});
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance(
		i, bytes,
		[&](void __user *to, size_t progress, size_t len) -> size_t {
			if (!access_ok(to, len))
				return len;
			allow_user_access();
			// Returns the bytes it could not clear, so a fault shortens the result in the same way
			// as in a copy.
			len = __arch_clear_user(to, len);
			prevent_user_access();
			return len;
		},
		[&](void *to, size_t progress, size_t len) -> size_t {
			memset(to, 0, len);
			return 0;
		});
}

/*
 * A page request must stay within its page, or within the compound page
 * the page belongs to.
 */
static bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	// The sum may wrap for a huge n; the n <= v test catches that before v is compared with the
	// page size.
	size_t v = n + offset;

	if (n <= v && v <= PAGE_SIZE)
		return true;
	struct page *head = compound_head(page);
	// Measure from the head of the compound page. With 4 KiB pages, offset 100 in its third page
	// becomes 8292, and the end of the request must stay within the whole compound page.
	v += (size_t)(page - head) << PAGE_SHIFT;
	if (WARN_ON(n > v || v > (PAGE_SIZE << compound_order(head))))
		return false;
	return true;
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t res = 0;

	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	// The offset may lie beyond the first page of a compound page; reduce it to a page and an
	// offset inside it.
	page += offset / PAGE_SIZE;
	offset %= PAGE_SIZE;
	for (;;) {
		size_t n = min(bytes, PAGE_BYTES - offset);

		n = _copy_to_iter((char *)page_address(page) + offset, n, i);
		res += n;
		bytes -= n;
		// A piece of 0 bytes ends the loop: the iterator is exhausted or the next user byte cannot
		// be reached. After a short piece the loop tries once more from the byte where it stopped.
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

// The reverse of copy_page_to_iter, with the same steps from page to page. The direction is
// checked in _copy_from_iter, whose 0 ends the loop.
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t res = 0;

	if (!page_copy_sane(page, offset, bytes))
		return 0;
	page += offset / PAGE_SIZE;
	offset %= PAGE_SIZE;
	for (;;) {
		size_t n = min(bytes, PAGE_BYTES - offset);

		n = _copy_from_iter((char *)page_address(page) + offset, n, i);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

size_t copy_page_from_iter_atomic(struct page *page, unsigned int offset, size_t bytes, struct iov_iter *i)
{
	char *to;
	size_t n;

	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	// The range is addressed as one linear block, so unlike copy_page_from_iter there is no loop
	// over pages.
	to = (char *)page_address(page) + offset;
	// With page faults disabled, touching an absent user page fails at once instead of sleeping.
	// The caller gets a short count and can fault the memory in, for example through
	// fault_in_iov_iter_readable, before it tries again.
	pagefault_disable();
	n = iterate_and_advance(
		i, bytes,
		[&](void __user *from, size_t progress, size_t len) { return user_copy_in(to + progress, from, len); },
		[&](void *from, size_t progress, size_t len) -> size_t {
			memcpy(to + progress, from, len);
			return 0;
		});
	pagefault_enable();
	return n;
}

size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes, struct iov_iter *i)
{
	size_t res = 0;

	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	page += offset / PAGE_SIZE;
	offset %= PAGE_SIZE;
	for (;;) {
		const char *from = (const char *)page_address(page) + offset;
		size_t n = min(bytes, PAGE_BYTES - offset);

		// The cursor moves only over whole user pieces: if any part of a piece faults, none of it
		// is counted, although bytes of earlier pieces stay counted.
		n = iterate_and_advance(
			i, n,
			[&](void __user *to, size_t progress, size_t len) -> size_t {
				/* The whole piece or nothing. */
				return copy_to_user_nofault(to, from + progress, len) ? len : 0;
			},
			[&](void *to, size_t progress, size_t len) -> size_t {
				memcpy(to, from + progress, len);
				return 0;
			});
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

/* Fault-in ahead of a copy that must not sleep. */

static size_t fault_in_iov_iter(const struct iov_iter *i, size_t size, size_t (*fault_in)(const char __user *, size_t))
{
	if (iter_is_ubuf(i)) {
		size_t n = min(size, i->count);

		// fault_in returns the bytes it could not reach, so n becomes those that are present. The
		// function's own result is likewise what remains of size: 0 means everything asked for was
		// reached.
		n -= fault_in((const char __user *)i->ubuf + i->iov_offset, n);
		return size - n;
	}
	if (iter_is_iovec(i)) {
		size_t count = min(size, i->count), done = 0;
		const struct iovec *seg = i->__iov;
		size_t skip = i->iov_offset;

		// skip applies to the current segment only. The iterator is const and its cursor does not
		// move, so the following copy starts at the same byte.
		for (; count; seg++, skip = 0) {
			size_t len = min(count, seg->iov_len - skip);
			size_t left;

			if (!len)
				continue;
			left = fault_in((const char __user *)seg->iov_base + skip, len);
			done += len - left;
			count -= len;
			// A later segment is of no use once there is a hole, since the copy would stop at that
			// hole.
			if (left)
				break;
		}
		return size - done;
	}
	// Kernel memory needs no faulting in, so these types report complete success.
	return 0;
}

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iov_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iov_iter(i, size, fault_in_safe_writeable);
}

/* Page extraction. */

static unsigned int want_page_array(struct page ***res, size_t size, size_t start, unsigned int maxpages)
{
	// Counts the pages touched, not just the length. With 4 KiB pages, 5000 bytes from offset 4000
	// end at 9000 and need 3 pages, although 5000 bytes alone would fit in 2.
	size_t count = DIV_ROUND_UP(size + start, PAGE_SIZE);

	if (count > maxpages)
		count = maxpages;
	if (WARN_ON(!count))
		return 0;
	// An array passed in by the caller is used as it is and must hold maxpages entries. One
	// allocated here is left in *res, and freeing it falls to the caller, also when a later step
	// fails.
	if (!*res) {
		*res = (struct page **)kvmalloc_array(count, sizeof(struct page *), GFP_KERNEL);
		if (!*res)
			return 0;
	}
	return (unsigned int)count;
}

/* The address of the first user byte still to come; size is cut to its segment. */
static unsigned long first_user_segment(const struct iov_iter *i, size_t *size)
{
	// count already bounds a single buffer, so size needs no cut.
	if (iter_is_ubuf(i))
		return (unsigned long)i->ubuf + i->iov_offset;

	size_t skip = i->iov_offset;
	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		const struct iovec *seg = i->__iov + k;
		size_t len = seg->iov_len - skip;

		if (!len)
			continue;
		if (*size > len)
			*size = len;
		return (unsigned long)seg->iov_base + skip;
	}
	/* A non-empty count with no bytes left in any segment. */
	BUG();
}

/* Takes pages from the xarray at consecutive indices; a reference on each when get is set. */
static unsigned int xarray_pages(struct xarray *xa, unsigned long index, struct page **pages, unsigned int nr,
				 bool get)
{
	XA_STATE(xas, xa, index);
	unsigned int found = 0;

	rcu_read_lock();
	while (found < nr) {
		void *entry = xas_load(&xas);

		// A hole or a value entry ends the run, so the caller gets the pages found before it.
		if (!entry || xa_is_value(entry))
			break;
		if (xas_retry(&xas, entry)) {
			// A zero entry stays where it is, and loading the same index again would loop forever;
			// step to the next one. Other retry entries are read again at the same index.
			if (xa_is_zero(entry))
				xas_set(&xas, ++index);
			continue;
		}
		/* Moved or split under us: read the same index again. */
		if (entry != xas_reload(&xas)) {
			xas_reset(&xas);
			continue;
		}
		struct folio *folio = (struct folio *)entry;
		unsigned long nr_pages = folio_size(folio) >> PAGE_SHIFT;
		// The low bits of the index select the page inside a large folio: index 6 in a folio of 4
		// pages gives page 2.
		struct page *page = folio_page(folio, index & (nr_pages - 1));

		if (get)
			get_page(page);
		pages[found++] = page;
		xas_set(&xas, ++index);
	}
	rcu_read_unlock();
	return found;
}

// Fills the page array from the cursor and advances past the bytes covered. One call handles at
// most one segment or fragment, so a caller that wants more must loop. Pages come back with a
// reference that the caller has to drop. *start is the offset of the first byte in the first page,
// and kernel vectors are refused.
static ssize_t get_pages_common(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
				size_t *start)
{
	unsigned int n;

	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (maxsize > MAX_RW_COUNT)
		maxsize = MAX_RW_COUNT;

	if (user_backed_iter(i)) {
		unsigned int gup_flags = 0;
		unsigned long addr;
		int res;

		// An iterator that receives data has its pages written to, so they must be obtained as
		// writable.
		if (!i->data_source)
			gup_flags |= GUP_WRITE;
		if (i->nofault)
			gup_flags |= GUP_NOFAULT;
		addr = first_user_segment(i, &maxsize);
		*start = addr % PAGE_SIZE;
		n = want_page_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		res = get_user_pages_fast(addr & PAGE_MASK, (int)n, gup_flags, *pages);
		if (unlikely(res <= 0))
			return res;
		// Fewer pages than asked for may have come back. Two 4 KiB pages from offset 100 cover
		// 8192 - 100 = 8092 bytes, and the iterator moves by no more than that.
		maxsize = min(maxsize, (size_t)res * PAGE_BYTES - *start);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}

	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *frag = i->bvec;
		size_t off;

		// Pages are adjacent only within one fragment, so the request ends with it.
		maxsize = min(maxsize, (size_t)frag->bv_len - i->iov_offset);
		off = frag->bv_offset + i->iov_offset;
		*start = off % PAGE_SIZE;
		n = want_page_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		for (unsigned int k = 0; k < n; k++) {
			struct page *page = frag->bv_page + off / PAGE_SIZE + k;

			get_page(page);
			(*pages)[k] = page;
		}
		maxsize = min(maxsize, (size_t)n * PAGE_BYTES - *start);
		i->count -= maxsize;
		i->iov_offset += maxsize;
		// Step to the next fragment at once, so that the cursor does not rest at the end of a
		// finished one.
		if (i->iov_offset == frag->bv_len) {
			i->iov_offset = 0;
			i->bvec++;
			i->nr_segs--;
		}
		return (ssize_t)maxsize;
	}

	if (iov_iter_is_xarray(i)) {
		loff_t pos = i->xarray_start + i->iov_offset;
		unsigned int found;

		*start = (size_t)(pos & (PAGE_BYTES - 1));
		n = want_page_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		found = xarray_pages(i->xarray, (unsigned long)(pos >> PAGE_SHIFT), *pages, n, true);
		if (!found)
			return 0;
		maxsize = min(maxsize, (size_t)found * PAGE_BYTES - *start);
		i->iov_offset += maxsize;
		i->count -= maxsize;
		return (ssize_t)maxsize;
	}

	return -EFAULT;
}

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
			    size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);
	// The address of the local copy is passed on; since it is not null, the caller's array is
	// filled and none is allocated.
	return get_pages_common(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	ssize_t len;

	*pages = nullptr;
	// The null set above makes the common code allocate the array, and the page limit is
	// effectively off. When no bytes result, the array is freed here, so the caller owns one only
	// after a positive return.
	len = get_pages_common(i, pages, maxsize, ~0U, start);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

// Addresses in the vmalloc or module areas have to be looked up in the page tables; the rest
// follow from the linear mapping by arithmetic.
static struct page *kernel_page(unsigned long kaddr)
{
	if (is_vmalloc_or_module_addr((const void *)kaddr))
		return vmalloc_to_page((const void *)kaddr);
	return virt_to_page((const void *)kaddr);
}

// Like get_pages_common, but ownership differs by type: user pages are pinned and must be unpinned
// by the caller, while pages behind kernel vectors, fragments and arrays get no reference, so
// whoever owns that memory must keep it alive. It also accepts kernel vectors. One call covers at
// most one segment or fragment and advances past what it returned.
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *offset0)
{
	size_t offset, len;
	unsigned int n;

	maxsize = min(min(maxsize, i->count), (size_t)MAX_RW_COUNT);
	if (!maxsize)
		return 0;

	if (user_backed_iter(i)) {
		unsigned int gup_flags = 0;
		unsigned long addr;
		int res;

		if (!i->data_source)
			gup_flags |= GUP_WRITE;
		if (extraction_flags & ITER_ALLOW_P2PDMA)
			gup_flags |= GUP_P2PDMA;
		if (i->nofault)
			gup_flags |= GUP_NOFAULT;
		addr = first_user_segment(i, &maxsize);
		*offset0 = offset = addr % PAGE_SIZE;
		n = want_page_array(pages, maxsize, offset, maxpages);
		if (!n)
			return -ENOMEM;
		res = pin_user_pages_fast(addr & PAGE_MASK, (int)n, gup_flags, *pages);
		if (unlikely(res <= 0))
			return res;
		maxsize = min(maxsize, (size_t)res * PAGE_BYTES - offset);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}

	if (iov_iter_is_kvec(i)) {
		unsigned long kaddr;

		// Skip finished and empty segments, so that the length taken below is not 0.
		for (;;) {
			if (!i->nr_segs)
				return 0;
			if (i->kvec->iov_len > i->iov_offset)
				break;
			i->iov_offset = 0;
			i->nr_segs--;
			i->kvec++;
		}
		kaddr = (unsigned long)i->kvec->iov_base + i->iov_offset;
		len = min(maxsize, i->kvec->iov_len - i->iov_offset);
		*offset0 = offset = kaddr % PAGE_SIZE;
		n = want_page_array(pages, len, offset, maxpages);
		if (!n)
			return -ENOMEM;
		kaddr &= PAGE_MASK;
		// Each page is looked up on its own, because neighbours in a vmalloc range need not be
		// neighbours in physical memory.
		for (unsigned int k = 0; k < n; k++)
			(*pages)[k] = kernel_page(kaddr + k * PAGE_SIZE);
		maxsize = min(len, (size_t)n * PAGE_BYTES - offset);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}

	if (iov_iter_is_bvec(i)) {
		size_t off;

		// As for kernel vectors, finished and empty fragments are dropped first.
		for (;;) {
			if (!i->nr_segs)
				return 0;
			if (i->bvec->bv_len > i->iov_offset)
				break;
			i->iov_offset = 0;
			i->nr_segs--;
			i->bvec++;
		}
		len = min(maxsize, (size_t)i->bvec->bv_len - i->iov_offset);
		off = i->bvec->bv_offset + i->iov_offset;
		*offset0 = offset = off % PAGE_SIZE;
		n = want_page_array(pages, len, offset, maxpages);
		if (!n)
			return -ENOMEM;
		for (unsigned int k = 0; k < n; k++)
			(*pages)[k] = i->bvec->bv_page + off / PAGE_SIZE + k;
		maxsize = min(len, (size_t)n * PAGE_BYTES - offset);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}

	if (iov_iter_is_xarray(i)) {
		loff_t pos = i->xarray_start + i->iov_offset;
		unsigned int found;

		*offset0 = offset = (size_t)(pos & (PAGE_BYTES - 1));
		n = want_page_array(pages, maxsize, offset, maxpages);
		if (!n)
			return -ENOMEM;
		// The last argument is false: no references are taken.
		found = xarray_pages(i->xarray, (unsigned long)(pos >> PAGE_SHIFT), *pages, n, false);
		if (!found)
			return 0;
		maxsize = min(maxsize, (size_t)found * PAGE_BYTES - offset);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}

	return -EFAULT;
}

/* Alignment and page counts. */

template <typename Seg> static int vec_npages(const struct iov_iter *i, const Seg *seg, int maxpages)
{
	size_t size = i->count, skip = i->iov_offset;
	int npages = 0;

	for (; size; seg++, skip = 0) {
		unsigned long base = (unsigned long)seg->iov_base + skip;
		size_t len = min(seg->iov_len - skip, size);

		if (len) {
			size -= len;
			// Each segment is counted on its own, even if it shares a page with its neighbour.
			// With 4 KiB pages, 200 bytes starting 100 before a page end count as 2.
			npages += DIV_ROUND_UP(base % PAGE_SIZE + len, PAGE_SIZE);
			// Stopping here bounds both the result and the walk over a long vector.
			if (npages > maxpages)
				return maxpages;
		}
	}
	return npages;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count)
		return 0;
	switch (iov_iter_type(i)) {
	case ITER_UBUF: {
		unsigned long offs = ((unsigned long)i->ubuf + i->iov_offset) % PAGE_SIZE;
		// The buffer is one contiguous range, so a single rounding is enough.
		return min((int)DIV_ROUND_UP(offs + i->count, PAGE_SIZE), maxpages);
	}
	case ITER_IOVEC:
		return vec_npages(i, i->__iov, maxpages);
	case ITER_KVEC:
		return vec_npages(i, i->kvec, maxpages);
	case ITER_BVEC: {
		const struct bio_vec *frag = i->bvec;
		size_t size = i->count, skip = i->iov_offset;
		int npages = 0;

		for (; size; frag++, skip = 0) {
			size_t offs = (frag->bv_offset + skip) % PAGE_SIZE;
			size_t len = min((size_t)frag->bv_len - skip, size);

			if (len) {
				size -= len;
				npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
				if (npages > maxpages)
					return maxpages;
			}
		}
		return npages;
	}
	case ITER_XARRAY: {
		size_t offs = (size_t)((i->xarray_start + i->iov_offset) & (PAGE_BYTES - 1));
		return min((int)DIV_ROUND_UP(offs + i->count, PAGE_SIZE), maxpages);
	}
	case ITER_DISCARD:
		break;
	}
	return 0;
}

// ORs the start addresses and lengths of the segments still to be used. A low bit that is clear in
// the result is clear in each of them, so the caller can test one value against its mask: starts
// 0x1000 and 0x2200 with lengths 0x200 give 0x3200, which is aligned to 512 bytes.
template <typename Seg> static unsigned long vec_alignment(const struct iov_iter *i, const Seg *seg)
{
	unsigned long res = 0;
	size_t size = i->count, skip = i->iov_offset;

	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		size_t len = seg[k].iov_len - skip;

		if (len) {
			res |= (unsigned long)seg[k].iov_base + skip;
			// Only the part that will be used counts, so the last length is cut to what remains of
			// count.
			if (len > size)
				len = size;
			res |= len;
			size -= len;
			if (!size)
				break;
		}
	}
	return res;
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	switch (iov_iter_type(i)) {
	case ITER_UBUF:
		return i->count ? ((unsigned long)i->ubuf + i->iov_offset) | i->count : 0;
	case ITER_IOVEC:
		return vec_alignment(i, i->__iov);
	case ITER_KVEC:
		return vec_alignment(i, i->kvec);
	case ITER_BVEC: {
		unsigned long res = 0;
		size_t size = i->count, skip = i->iov_offset;

		for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
			size_t len = i->bvec[k].bv_len - skip;

			res |= (unsigned long)i->bvec[k].bv_offset + skip;
			if (len > size)
				len = size;
			res |= len;
			size -= len;
			if (!size)
				break;
		}
		return res;
	}
	case ITER_XARRAY:
		return (unsigned long)(i->xarray_start + i->iov_offset) | i->count;
	case ITER_DISCARD:
		break;
	}
	return 0;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	unsigned long res = 0, prev_end = 0;
	size_t size = i->count;
	bool first = true;

	if (iter_is_ubuf(i))
		return 0;
	// Other types are not expected here; all bits set reads as no alignment at all.
	if (WARN_ON(!iter_is_iovec(i)))
		return ~0UL;

	for (unsigned long k = 0; k < i->nr_segs; k++) {
		const struct iovec *seg = i->__iov + k;
		unsigned long base = (unsigned long)seg->iov_base;

		if (!seg->iov_len)
			continue;
		// Only the joints between segments matter: the end of one and the start of the next. The
		// start of the first and the end of the last do not enter the result, so a single segment
		// gives 0.
		if (!first)
			res |= base | prev_end;
		first = false;
		prev_end = base + seg->iov_len;
		if (size <= seg->iov_len)
			break;
		size -= seg->iov_len;
	}
	return res;
}

// The masks hold the bits that must be zero: 511 asks for multiples of 512. The walk stops at the
// first segment that fails or when count is used up, so segments past the end of the data are not
// tested.
template <typename Seg>
static bool vec_aligned(const struct iov_iter *i, const Seg *seg, unsigned int addr_mask, unsigned int len_mask)
{
	size_t size = i->count, skip = i->iov_offset;

	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		size_t len = seg[k].iov_len - skip;

		if (len > size)
			len = size;
		if (len & len_mask)
			return false;
		if (((unsigned long)seg[k].iov_base + skip) & addr_mask)
			return false;
		size -= len;
		if (!size)
			break;
	}
	return true;
}

bool iov_iter_is_aligned(const struct iov_iter *i, unsigned int addr_mask, unsigned int len_mask)
{
	switch (iov_iter_type(i)) {
	case ITER_UBUF:
		if (i->count & len_mask)
			return false;
		return !(((unsigned long)i->ubuf + i->iov_offset) & addr_mask);
	case ITER_IOVEC:
		return vec_aligned(i, i->__iov, addr_mask, len_mask);
	case ITER_KVEC:
		return vec_aligned(i, i->kvec, addr_mask, len_mask);
	case ITER_BVEC: {
		size_t size = i->count, skip = i->iov_offset;

		for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
			size_t len = i->bvec[k].bv_len - skip;

			if (len > size)
				len = size;
			if (len & len_mask)
				return false;
			if ((i->bvec[k].bv_offset + skip) & addr_mask)
				return false;
			size -= len;
			if (!size)
				break;
		}
		return true;
	}
	case ITER_XARRAY:
		if (i->count & len_mask)
			return false;
		// The position in the array stands in for an address; whole pages do not change its offset
		// bits.
		return !((unsigned long)(i->xarray_start + i->iov_offset) & addr_mask);
	case ITER_DISCARD:
		break;
	}
	return true;
}

/*
 * Checksumming copies. Partial sums are 32-bit ones'-complement sums; data
 * that starts at an odd offset of the stream has its bytes in the other
 * halves of the 16-bit words, so its sum is rotated by 8 bits first. The
 * copying primitives start their sums at all ones, so a piece that was
 * copied never sums to 0 and 0 can only mean a fault.
 */

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, struct csum_progress *cs, struct iov_iter *i)
{
	const char *from = (const char *)addr;
	__wsum sum;

	if (WARN_ON_ONCE(i->data_source))
		return 0;
	if (iov_iter_is_discard(i)) {
		/* Nothing is copied, so there is no copying sum to take. */
		cs->csum = csum_block_add(cs->csum, __csum_partial(addr, (int)bytes, 0), cs->off);
		cs->off += bytes;
		return bytes;
	}

	// Shift the running sum so that it is relative to this call's first byte; the pieces below can
	// then be added by progress alone. With off 3, a piece at progress 5 is rotated on adding and
	// again by the shift at the end, as fits its even stream offset of 8.
	sum = csum_block_position(cs->csum, cs->off);
	bytes = iterate_and_advance(
		i, bytes,
		[&](void __user *to, size_t progress, size_t len) -> size_t {
			__wsum next = csum_copy_to_user_checked(from + progress, to, (int)len);

			// A fault loses the whole piece: nothing from it enters the sum and the cursor stays
			// at its start, so sum and byte count keep in step.
			if (!next)
				return len;
			sum = csum_block_add(sum, next, progress);
			return 0;
		},
		[&](void *to, size_t progress, size_t len) -> size_t {
			sum = csum_block_add(sum, csum_partial_copy_generic(from + progress, to, (int)len), progress);
			return 0;
		});
	// Shift back to the stream's own alignment. This must use the old offset, so it comes before
	// off grows.
	cs->csum = csum_block_position(sum, cs->off);
	cs->off += bytes;
	return bytes;
}

// Keeps no stream offset: *csum is taken to be aligned with the first byte of this call. A caller
// that feeds one stream through several calls must therefore allow for an odd length itself. The
// sum covers the bytes counted in the return value.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	char *to = (char *)addr;
	__wsum sum;
	size_t copied;

	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	sum = *csum;
	copied = iterate_and_advance(
		i, bytes,
		[&](void __user *from, size_t progress, size_t len) -> size_t {
			__wsum next = csum_copy_from_user_checked(from, to + progress, (int)len);

			if (!next)
				return len;
			sum = csum_block_add(sum, next, progress);
			return 0;
		},
		[&](void *from, size_t progress, size_t len) -> size_t {
			sum = csum_block_add(sum, csum_partial_copy_generic(from, to + progress, (int)len), progress);
			return 0;
		});
	*csum = sum;
	return copied;
}

size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i)
{
	struct ahash_request *hash = (struct ahash_request *)hashp;
	struct scatterlist sg;
	size_t copied = 0;

	// An oversized request copies nothing, and the hash is then updated with 0 bytes.
	if (!WARN_ON_ONCE(bytes > 0x7fffffffU)) {
		__check_object_size(addr, bytes, true);
		copied = _copy_to_iter(addr, bytes, i);
	}
	// Hash only what was really copied; after a short copy the caller can go on from there without
	// hashing bytes twice.
	sg_init_one(&sg, addr, (unsigned int)copied);
	ahash_request_set_crypt(hash, &sg, nullptr, (unsigned int)copied);
	crypto_ahash_update(hash);
	return copied;
}

/* Importing the user's vectors. */

static int read_user_iovecs(struct iovec *iov, const struct iovec __user *uvec, unsigned long nr_segs)
{
	int ret = 0;

	// The product cannot wrap, because callers pass either 1 or a count already limited to
	// UIO_MAXIOV. One check covers the whole array, so the loop below can keep the access window
	// open and read the fields directly.
	if (!access_ok(uvec, nr_segs * sizeof(*uvec)))
		return -EFAULT;
	allow_user_access();
	for (unsigned long k = 0; k < nr_segs; k++) {
		// The user's array may sit at any address: its fields are found by
		// byte offsets, never through a misaligned record.
		const char __user *rec = (const char __user *)uvec + k * sizeof(*uvec);
		u32 base, len;

		if (__arch_get_user_u32(&len, rec + offsetof(struct iovec, iov_len)) ||
		    __arch_get_user_u32(&base, rec + offsetof(struct iovec, iov_base))) {
			ret = -EFAULT;
			break;
		}
		// Lengths are signed for the user: 0x80000000 and above are refused here, before they
		// could pass as huge sizes.
		if ((s32)len < 0) {
			ret = -EINVAL;
			break;
		}
		// The base is only stored, not checked; the range check on it is made by the callers.
		iov[k].iov_base = (void __user *)(unsigned long)base;
		iov[k].iov_len = len;
	}
	prevent_user_access();
	return ret;
}

// Uses the caller's small array when it is large enough and allocates otherwise. The caller tells
// the two apart by comparing the result with fast_iov, and frees it only if they differ. On error
// nothing stays allocated.
static struct iovec *iovec_array_from_user(const struct iovec __user *uvec, unsigned long nr_segs,
					   unsigned long fast_segs, struct iovec *fast_iov, bool compat)
{
	struct iovec *iov = fast_iov;
	int ret;

	(void)compat; /* Both entry formats are {32-bit base, 32-bit signed length} here. */
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return (struct iovec *)ERR_PTR(-ENOMEM);
	}
	ret = read_user_iovecs(iov, uvec, nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return (struct iovec *)ERR_PTR(ret);
	}
	return iov;
}

// On entry *iovp is the caller's small array. On return it is either null or an allocated array
// that the caller must free when the I/O is done, so the caller can free it unconditionally. In
// the multi-segment case the iterator points into whichever array was used, so that array must
// stay alive as long as the iterator.
static ssize_t import_iovec_common(int type, const struct iovec __user *uvec, unsigned int nr_segs,
				   unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i, bool compat)
{
	struct iovec *iov;
	size_t total = 0;

	if (nr_segs == 1) {
		/* One segment always becomes a single-buffer iterator. */
		iov = *iovp;
		*iovp = nullptr;
		int ret = read_user_iovecs(iov, uvec, 1);
		if (unlikely(ret))
			return ret;
		ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
		if (unlikely(ret))
			return ret;
		// count, not the length read from the user, because import_ubuf may have cut it.
		return (ssize_t)i->count;
	}

	if (nr_segs == 0) {
		// The iterator gets the caller's array but no segments and no bytes.
		iov_iter_init(i, type, *iovp, 0, 0);
		*iovp = nullptr;
		return 0;
	}

	if (nr_segs > UIO_MAXIOV) {
		*iovp = nullptr;
		return -EINVAL;
	}

	iov = iovec_array_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}

	for (unsigned int seg = 0; seg < nr_segs; seg++) {
		size_t len = iov[seg].iov_len;

		if (!access_ok(iov[seg].iov_base, len)) {
			if (iov != *iovp)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		/* Later entries then count 0 bytes, but are still range-checked. */
		if (len > MAX_RW_COUNT - total) {
			// The total never exceeds MAX_RW_COUNT. If 100 bytes of room are left and a segment
			// has 300, it is cut to 100, and each one after it to 0.
			len = MAX_RW_COUNT - total;
			iov[seg].iov_len = len;
		}
		total += len;
	}

	iov_iter_init(i, type, iov, nr_segs, total);
	*iovp = iov == *iovp ? nullptr : iov;
	return (ssize_t)total;
}

ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned int nr_segs, unsigned int fast_segs,
		     struct iovec **iovp, struct iov_iter *i)
{
	return import_iovec_common(type, uvec, nr_segs, fast_segs, iovp, i, false);
}

int import_ubuf(int type, void __user *buf, size_t len, struct iov_iter *i)
{
	// The length is cut before the range check, so only the part that can be used has to be valid.
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	iov_iter_ubuf(i, type, buf, len);
	return 0;
}

int import_single_range(int type, void __user *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
	(void)iov;
	// The vector argument is not needed, since a single range becomes a plain buffer iterator.
	return import_ubuf(type, buf, len, i);
}

/* Conversion to scatter-gather entries. */

static ssize_t extract_user_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max, unsigned int extraction_flags)
{
	// New entries go behind those the table already holds.
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	struct page **pages;
	ssize_t ret = 0, res;
	size_t off, len;

	/*
	 * The page array overlays the last sg_max pointer slots of the
	 * table's first sg_max entries: entries are written ahead of the
	 * pointers still to be read.
	 */
	pages = (struct page **)(sgtable->sgl + sg_max) - sg_max;

	do {
		// pages is not null, so the pinned pages land in the table's own memory and no array is
		// allocated. Each round covers one user segment, hence the loop.
		res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags, &off);
		if (res < 0)
			goto failed;
		len = (size_t)res;
		maxsize -= len;
		ret += res;
		unsigned int npages = DIV_ROUND_UP(off + len, PAGE_SIZE);
		// sg_max shrinks by the pages consumed while pages moves up by as many, so the next round
		// still ends at the same slot.
		sg_max -= npages;
		for (; npages; npages--) {
			struct page *page = *pages;
			size_t seg = min(len, PAGE_BYTES - off);

			*pages++ = nullptr;
			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			len -= seg;
			// Only the first page of a range can start in its middle.
			off = 0;
		}
	} while (maxsize > 0 && sg_max > 0);
	return ret;

failed:
	// Gives back the pins by walking the new entries from the end. Entries up to orig_nents are
	// kept, so orig_nents must equal nents on entry for exactly this call's pages to be released.
	while (sgtable->nents > sgtable->orig_nents)
		unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
	return res;
}

static ssize_t extract_kvec_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max)
{
	const struct kvec *kv = iter->kvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	size_t start = iter->iov_offset;
	ssize_t ret = 0;

	for (unsigned long k = 0; k < iter->nr_segs; k++) {
		size_t len = kv[k].iov_len;

		// Skips segments that lie before the cursor, and empty ones too, since start is then 0 and
		// not below the length.
		if (start >= len) {
			start -= len;
			continue;
		}
		unsigned long kaddr = (unsigned long)kv[k].iov_base + start;
		size_t off = kaddr % PAGE_SIZE;

		len = min(maxsize, len - start);
		kaddr &= PAGE_MASK;
		do {
			size_t seg = min(len, PAGE_BYTES - off);

			// One entry for each page, as the pages of a vmalloc range may be scattered. No
			// reference is taken.
			sg_set_page(sg, kernel_page(kaddr), (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			sg_max--;
			len -= seg;
			maxsize -= seg;
			ret += seg;
			kaddr += PAGE_SIZE;
			off = 0;
		} while (len > 0 && sg_max > 0);
		if (!maxsize || !sg_max)
			break;
		start = 0;
	}
	// The walk used its own copies of the position; the iterator moves once, by the total placed
	// in the table.
	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

static ssize_t extract_bvec_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max)
{
	const struct bio_vec *bv = iter->bvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	size_t start = iter->iov_offset;
	ssize_t ret = 0;

	for (unsigned long k = 0; k < iter->nr_segs; k++) {
		size_t len = bv[k].bv_len;

		if (start >= len) {
			start -= len;
			continue;
		}
		len = min(maxsize, len - start);
		// A fragment's pages are adjacent, so one entry covers it even across page borders. The
		// offset is counted from the fragment's first page and may exceed a page.
		sg_set_page(sg, bv[k].bv_page, (unsigned int)len, (unsigned int)(bv[k].bv_offset + start));
		sgtable->nents++;
		sg++;
		sg_max--;
		ret += len;
		maxsize -= len;
		if (!maxsize || !sg_max)
			break;
		start = 0;
	}
	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

static ssize_t extract_xarray_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				    unsigned int sg_max)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	ssize_t ret = (ssize_t)for_each_xarray_folio(iter, [&](struct folio *folio, size_t offset, size_t,
								 size_t *taken) {
		size_t fsize = folio_size(folio);
		size_t len = min(maxsize, fsize - offset);

		// One entry for each folio, however many pages it has. With maxsize 10000, a 16 KiB folio
		// entered at offset 12288 gives 4096 bytes and leaves 5904 for the next.
		sg_set_page(sg, &folio->page, (unsigned int)len, (unsigned int)offset);
		sgtable->nents++;
		sg++;
		sg_max--;
		maxsize -= len;
		*taken = len;
		// Stop when either the bytes or the free table entries run out; the total returned then
		// covers just the entries filled.
		return maxsize && sg_max;
	});

	// for_each_xarray_folio leaves the cursor alone, so it is moved here.
	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags)
{
	if (maxsize == 0)
		return 0;

	switch (iov_iter_type(iter)) {
	case ITER_UBUF:
	case ITER_IOVEC:
		// The one case that pins pages, so the caller has to know the iterator's type to release
		// the table's pages properly.
		return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
	case ITER_BVEC:
		return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_KVEC:
		return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_XARRAY:
		return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
	default:
		// Discard iterators have no memory to describe.
		pr_err("%s(%u) unsupported\n", "extract_iter_to_sg", iov_iter_type(iter));
		WARN_ON_ONCE(1);
		return -EIO;
	}
}
