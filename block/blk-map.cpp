// Pass-through data attached to requests: user memory pinned into bios
// when its alignment suits the queue, page-vector arrays taken as they are,
// and everything else copied through bounce pages that go back to the
// user (or the kernel buffer) once the request has completed.
#include <zelvo/bio.h>
#include <zelvo/blk-map.h>
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/gup.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/vmalloc.h>

// The address and length bits a buffer must keep clear to be mapped directly.
static unsigned long queue_map_align(const struct request_queue *q)
{
	// The two masks are OR-ed so one test covers both. With masks 3 and 511 the result is 511: a
	// buffer at 0x1200 passes, one at 0x1204 leaves 4 and is copied.
	return q->dma_pad_mask | q->limits.dma_alignment;
}

// ---- Mapping bios ----

// From fs_bio_set when the request may use the per-CPU cache and the bio is
// small, else from kmalloc; no device either way.
static struct bio *map_bio_alloc(struct request *rq, unsigned int nr_vecs, gfp_t gfp)
{
	struct bio *bio;

	// A bio from the set has a pool and one from kmalloc has none; map_bio_release tells them
	// apart by that.
	if ((rq->cmd_flags & BIO_PERCPU_CACHE) && nr_vecs <= 4)
		return bio_alloc_bioset(nullptr, (unsigned short)nr_vecs, rq->cmd_flags, gfp, &fs_bio_set);
	bio = bio_kmalloc((unsigned short)nr_vecs, gfp);
	if (!bio)
		return nullptr;
	// The vectors are the bio's own inline ones, so a single kfree later gives back both.
	bio_init(bio, nullptr, bio->inline_vecs, (unsigned short)nr_vecs, req_op(rq));
	return bio;
}

// Gives back the bio alone. Pins and bounce pages must be dropped first, because the vectors that
// name them go with it.
static void map_bio_release(struct bio *bio)
{
	if (bio->pool) {
		bio_put(bio);
	} else {
		bio_uninit(bio);
		kfree(bio);
	}
}

// The multi-page vectors the bio's cursor covers.
static unsigned int bio_vector_count(const struct bio *bio)
{
	// The first vector may be partly done. With two 4096-byte vectors, done 1024 and size 5120,
	// the pieces are 3072 and 2048 bytes, so the count is 2.
	unsigned int n = 0, idx = bio->cursor.index, done = bio->cursor.done;

	for (u32 left = bio->cursor.size; left; idx++, n++) {
		u32 len = min(bio->vecs[idx].bv_len - done, left);

		left -= len;
		done = 0;
	}
	return n;
}

// Puts bio at the end of rq's chain. The first bio sets the request's fields; a later one must
// pass the back-merge rules. On an error bio is not linked and still belongs to the caller.
int blk_rq_append_bio(struct request *rq, struct bio *bio)
{
	unsigned int nr_segs = bio_vector_count(bio);

	if (!rq->bio) {
		rq->nr_phys_segments = (u16)nr_segs;
		rq->bio = rq->biotail = bio;
		bio->next = nullptr;
		rq->data_len = bio->cursor.size;
		rq->ioprio = bio->ioprio;
		return 0;
	}
	// On success this call has already added nr_segs to the request's segment count, so it must
	// not be added again below.
	if (!request_back_merge_allowed(rq, bio, nr_segs))
		return -EINVAL;
	rq->biotail->next = bio;
	rq->biotail = bio;
	bio->next = nullptr;
	rq->data_len += bio->cursor.size;
	return 0;
}

// ---- Page copies between bios and iterators ----

// Calls fn(page, offset, len) for every page piece of the bio's vectors.
template <typename Fn> static bool bio_for_each_page_piece(const struct bio *bio, Fn fn)
{
	// Walks the whole vectors and ignores the cursor, so it still finds the data once completion
	// has moved the cursor to the end.
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		const struct bio_vec *bv = &bio->vecs[i];

		for (unsigned int done = 0; done < bv->bv_len;) {
			unsigned int at = bv->bv_offset + done;
			// Cuts at page ends, since the copy helpers work within one page. A vector at offset
			// 3072 of 6144 bytes gives 1024 bytes in page 0, 4096 in page 1 and 1024 in page 2.
			unsigned int len = min_t(unsigned int, bv->bv_len - done, PAGE_SIZE - at % PAGE_SIZE);

			if (!fn(bv->bv_page + at / PAGE_SIZE, at % PAGE_SIZE, len))
				return false;
			done += len;
		}
	}
	return true;
}

// The iterator's data into the bio's pages; a short copy before the iterator runs dry is -EFAULT.
static int bio_copy_from_iter(struct bio *bio, struct iov_iter *iter)
{
	bool ok = bio_for_each_page_piece(bio, [&](struct page *page, unsigned int off, unsigned int len) {
		size_t copied = copy_page_from_iter(page, off, len, iter);

		return !(copied < len && iov_iter_count(iter));
	});
	return ok ? 0 : -EFAULT;
}

// Takes the iterator by value, so advancing it here leaves the caller's copy at its start. As in
// the other direction, a short copy counts as a fault only while the iterator still has room.
static int bio_copy_to_iter(struct bio *bio, struct iov_iter iter)
{
	bool ok = bio_for_each_page_piece(bio, [&](struct page *page, unsigned int off, unsigned int len) {
		size_t copied = copy_page_to_iter(page, off, len, &iter);

		return !(copied < len && iov_iter_count(&iter));
	});
	return ok ? 0 : -EFAULT;
}

// ---- User memory: copy, zero-copy and page-vector mapping ----

static int bio_copy_user_iov(struct request *rq, struct request_map_pages *map, struct iov_iter *iter, gfp_t gfp)
{
	struct request_queue *q = rq->q;
	unsigned int nr_segs = iter_is_iovec(iter) ? (unsigned int)iter->nr_segs : 0;
	unsigned int len = (unsigned int)iov_iter_count(iter);
	unsigned int offset, nr_pages, i = 0;
	struct user_copy_record *bmd;
	struct bio *bio;
	int ret = 0;

	if (nr_segs > UIO_MAXIOV)
		return -ENOMEM;
	// The record carries its own copy of the iovec array behind it. The copy back happens at unmap
	// time, when the caller's array, which may be on its stack, is gone.
	bmd = (struct user_copy_record *)kmalloc(sizeof(*bmd) + nr_segs * sizeof(struct iovec), gfp);
	if (!bmd)
		return -ENOMEM;
	bmd->own_pages = !map;
	bmd->null_mapped = map && map->null_mapped;
	// Saved before the iterator advances, so the copy back starts at this bio's first byte and not
	// at the next one's.
	bmd->iter = *iter;
	if (nr_segs) {
		memcpy(bmd->iov, iter_iov(iter), nr_segs * sizeof(struct iovec));
		bmd->iter.__iov = bmd->iov;
	}

	offset = map ? (unsigned int)(map->offset & ~PAGE_MASK) : 0;
	// Counts the pages touched, first offset included: offset 512 and 8192 bytes need 3 pages of
	// 4096. What exceeds one bio is left to the next round of blk_rq_map_user_iov.
	nr_pages = min_t(unsigned int, DIV_ROUND_UP((unsigned long)offset + len, PAGE_SIZE), BIO_MAX_VECS);
	bio = map_bio_alloc(rq, nr_pages, gfp);
	if (!bio) {
		ret = -ENOMEM;
		goto out_bmd;
	}
	if (map) {
		// From here nr_pages is the number of pages in one map entry, and i counts single pages
		// across all entries. With order 2 and offset 20480, i is 5, which is page 1 of entry 1.
		nr_pages = 1u << map->order;
		i = (unsigned int)(map->offset / PAGE_SIZE);
	}
	while (len) {
		unsigned int bytes = min_t(unsigned int, PAGE_SIZE - offset, len);
		struct page *page;

		if (map) {
			if (i == (unsigned int)map->nr_entries * nr_pages) {
				ret = -ENOMEM;
				goto cleanup;
			}
			page = map->pages[i / nr_pages] + i % nr_pages;
			i++;
		} else {
			page = alloc_page(GFP_NOIO | gfp);
			if (!page) {
				ret = -ENOMEM;
				goto cleanup;
			}
		}
		// A page that does not fit ends this bio, and the remaining bytes go into another. That
		// page is in no vector, so bio_free_pages would miss it and it has to be freed here.
		if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes) {
			if (!map)
				__free_page(page);
			break;
		}
		len -= bytes;
		offset = 0;
	}
	// A further bio built on the same map starts behind this one's bytes.
	if (map)
		map->offset += bio->cursor.size;

	// For data going to the device the copy itself advances iter. The other branch copies nothing
	// through iter and has to advance it by hand, or the caller's loop would not end.
	if (iter->data_source && !bmd->null_mapped) {
		ret = bio_copy_from_iter(bio, iter);
		if (ret)
			goto cleanup;
	} else {
		if (map && map->from_user) {
			// The map's pages are preloaded with the user's data although the request reads. A
			// second iterator marked as a source is used, so that iter is not advanced twice.
			struct iov_iter source = *iter;

			source.data_source = true;
			ret = bio_copy_from_iter(bio, &source);
			if (ret)
				goto cleanup;
		} else if (bmd->own_pages) {
			// Fresh pages are cleared because the whole bio is copied to the user later: bytes the
			// device did not write must not carry old memory contents.
			zero_fill_bio_iter(bio, bio->cursor);
		}
		iov_iter_advance(iter, bio->cursor.size);
	}

	// A non-null private_data is what tells blk_rq_unmap_user that this bio was copied and not
	// pinned.
	bio->private_data = bmd;
	ret = blk_rq_append_bio(rq, bio);
	if (ret)
		goto cleanup;
	return 0;

cleanup:
	// Pages of a map belong to the map's owner; the ones allocated above are freed here.
	if (!map)
		bio_free_pages(bio);
	map_bio_release(bio);
out_bmd:
	kfree(bmd);
	return ret;
}

static void map_release_page(struct bio *bio, struct page *page)
{
	if (bio_flagged(bio, BIO_STATE_PINNED))
		unpin_user_page(page);
}

// Builds one bio from as much of iter as the queue allows. Pages are extracted in batches, and
// bytes that did not fit are put back into iter for the caller's next round.
static int bio_map_user_iov(struct request *rq, struct iov_iter *iter, gfp_t gfp)
{
	struct request_queue *q = rq->q;
	unsigned int max_sectors = q->limits.max_hw_sectors;
	unsigned int extraction_flags = 0;
	unsigned int nr_vecs;
	struct bio *bio;
	int ret;

	if (!iov_iter_count(iter))
		return -EINVAL;
	nr_vecs = (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS);
	bio = map_bio_alloc(rq, nr_vecs, gfp);
	if (!bio)
		return -ENOMEM;
	// Set before the first extraction, because both release paths below look at this flag to
	// decide whether there are pins to drop.
	if (iov_iter_extract_will_pin(iter))
		bio_set_flag(bio, BIO_STATE_PINNED);
	if (test_bit(QUEUE_FLAG_PCI_P2PDMA, &q->queue_flags))
		extraction_flags |= ITER_ALLOW_P2PDMA;

	while (iov_iter_count(iter)) {
		struct page *stack_pages[UIO_FASTIOV];
		unsigned int free = bio->vec_capacity - bio->vec_count;
		// A small batch uses the array on the stack. A null pointer asks the extraction to
		// allocate one, which kvfree returns below.
		struct page **pages = free <= UIO_FASTIOV ? stack_pages : nullptr;
		unsigned int npages, j = 0;
		size_t offs;
		ssize_t bytes;

		bytes = iov_iter_extract_pages(iter, &pages, LONG_MAX, free, extraction_flags, &offs);
		if (bytes <= 0) {
			ret = bytes ? (int)bytes : -EFAULT;
			goto out_unmap;
		}
		// The pages include the part before the first byte: offs 512 and 8192 bytes span 3 pages,
		// holding 3584, 4096 and 512 bytes.
		npages = (unsigned int)DIV_ROUND_UP(offs + (size_t)bytes, PAGE_SIZE);
		// A start the device cannot take adds nothing: the rest goes back below.
		if (!(offs & q->limits.dma_alignment)) {
			for (; j < npages; j++) {
				unsigned int n = min_t(unsigned int, PAGE_SIZE - offs, (size_t)bytes);
				bool same_page = false;

				if (!bio_add_hw_page(q, bio, pages[j], n, (unsigned int)offs, max_sectors, &same_page))
					break;
				// The segment already holds a pin on that page.
				if (same_page)
					map_release_page(bio, pages[j]);
				bytes -= n;
				offs = 0;
			}
		}
		// Pages from j on were extracted but are in no vector, so nothing later would drop their
		// pins.
		while (j < npages)
			map_release_page(bio, pages[j++]);
		if (pages != stack_pages)
			kvfree(pages);
		if (bytes) {
			iov_iter_revert(iter, (size_t)bytes);
			break;
		}
	}
	// Nothing taken would have the caller map the same bytes for ever.
	if (!bio->cursor.size) {
		ret = -EINVAL;
		goto out_unmap;
	}
	ret = blk_rq_append_bio(rq, bio);
	if (ret)
		goto out_unmap;
	return 0;

out_unmap:
	if (bio_flagged(bio, BIO_STATE_PINNED))
		__bio_release_pages(bio, false);
	map_bio_release(bio);
	return ret;
}

// A page-vector iterator taken as the request's only bio. *gap says that
// the vectors leave holes the device cannot take, so the caller copies.
static int blk_rq_map_user_bvec(struct request *rq, const struct iov_iter *iter, bool *gap)
{
	struct request_queue *q = rq->q;
	size_t nr_iter = iov_iter_count(iter);
	unsigned long nr_segs = iter->nr_segs;
	const struct bio_vec *prev = nullptr;
	// Works on a copy, since the caller needs the untouched iterator if it has to fall back to
	// copying.
	struct iov_iter it = *iter;
	u64 bytes = 0;
	struct bio *bio;

	*gap = false;
	// The iterator must fit in one bio, so too much data is an error here and is not split. A
	// limit of 256 sectors allows 131072 bytes.
	if (!nr_iter || nr_iter > (size_t)q->limits.max_hw_sectors << SECTOR_SHIFT)
		return -EINVAL;
	if (nr_segs > q->limits.max_segments)
		return -EINVAL;
	// No vectors are allocated, as the bio uses the iterator's own array. That array must outlive
	// the request.
	bio = map_bio_alloc(rq, 0, GFP_KERNEL);
	if (!bio)
		return -ENOMEM;
	if (bio_iov_iter_get_pages(bio, &it)) {
		map_bio_release(bio);
		return -EINVAL;
	}
	rq->nr_phys_segments = (u16)nr_segs;
	rq->bio = rq->biotail = bio;
	rq->data_len = bio->cursor.size;
	rq->ioprio = bio->ioprio;

	for (unsigned long i = 0; i < nr_segs && bytes <= nr_iter; i++) {
		const struct bio_vec *bv = &iter->bvec[i];

		if (prev && bvec_gap_to_prev(&q->limits, prev, bv->bv_offset)) {
			*gap = true;
			goto put_bio;
		}
		// Keeps the sum within 32 bits, the width of a bio's byte count.
		if (bytes + bv->bv_len > 0xffffffffu)
			goto put_bio;
		bytes += bv->bv_len;
		prev = bv;
	}
	return 0;

put_bio:
	// The request is emptied before the bio goes, because the copying fallback appends to it and
	// blk_rq_append_bio takes a null rq->bio as a fresh start.
	rq->bio = rq->biotail = nullptr;
	rq->data_len = 0;
	rq->nr_phys_segments = 0;
	map_bio_release(bio);
	return -EINVAL;
}

// Chooses once between copying and mapping, then adds bios until the iterator is empty. If a round
// fails, the bios already added are unmapped and the request is left without data.
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct request_map_pages *map,
			const struct iov_iter *iter, gfp_t gfp)
{
	unsigned long align = queue_map_align(q);
	unsigned long boundary = q->limits.virt_boundary_mask;
	bool copy = false;
	struct bio *first = nullptr;
	struct iov_iter i;
	int ret;

	// The alignment combines addresses and lengths, so one odd segment makes the whole request
	// copy. A caller's page map is filled by copying in any case.
	if (map || (iov_iter_alignment(iter) & align)) {
		copy = true;
	} else if (iov_iter_is_bvec(iter)) {
		bool gap;

		ret = blk_rq_map_user_bvec(rq, iter, &gap);
		if (!ret)
			return 0;
		if (!gap)
			goto fail;
		copy = true;
	} else if (!user_backed_iter(iter)) {
		copy = true;
	} else if (boundary) {
		// Segments that meet off the virtual boundary cannot be described to the device, but
		// bounce pages close the holes.
		copy = iov_iter_gap_alignment(iter) & boundary;
	}

	i = *iter;
	do {
		ret = copy ? bio_copy_user_iov(rq, map, &i, gfp) : bio_map_user_iov(rq, &i, gfp);
		if (ret)
			goto unmap;
		// The chain's head, kept for the error path. It is still null when the first round fails,
		// and then there is nothing to unmap.
		if (!first)
			first = rq->bio;
	} while (iov_iter_count(&i));
	return 0;

unmap:
	blk_rq_unmap_user(first);
fail:
	rq->bio = rq->biotail = nullptr;
	rq->data_len = 0;
	rq->nr_phys_segments = 0;
	return ret;
}

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct request_map_pages *map, void __user *ubuf,
		    unsigned long len, gfp_t gfp)
{
	struct iov_iter i;
	// The direction is the memory's side: a write request reads from the user's buffer, which
	// makes it a source.
	int ret = import_ubuf(op_is_write(req_op(rq)) ? ITER_SOURCE : ITER_DEST, ubuf, len, &i);

	if (ret < 0)
		return ret;
	return blk_rq_map_user_iov(q, rq, map, &i, gfp);
}

// With vec set, ubuf points to an iovec array. A nonzero iov_count gives its length and buf_len
// caps the bytes; with iov_count zero, buf_len is itself the number of entries.
int blk_rq_map_user_io(struct request *rq, struct request_map_pages *map, void __user *ubuf, unsigned long buf_len,
		       gfp_t gfp, bool vec, int iov_count, bool check_iter_count, int rw)
{
	if (vec) {
		struct iovec fast_iov[UIO_FASTIOV];
		struct iovec *iov = fast_iov;
		struct iov_iter iter;
		ssize_t got = import_iovec(rw, (const struct iovec __user *)ubuf,
					   iov_count ? (unsigned int)iov_count : (unsigned int)buf_len, UIO_FASTIOV,
					   &iov, &iter);
		int ret;

		if (got < 0)
			return (int)got;
		if (iov_count) {
			// Vectors of 6000 bytes in all with a buf_len of 4096 transfer 4096.
			if (iter.count > buf_len)
				iter.count = buf_len;
			if (check_iter_count && !iov_iter_count(&iter)) {
				kfree(iov);
				return -EINVAL;
			}
		}
		ret = blk_rq_map_user_iov(rq->q, rq, map, &iter, gfp);
		// The array can go while the request is pending, since a copied bio holds its own. When
		// fast_iov was enough, iov is null by now.
		kfree(iov);
		return ret;
	}
	if (buf_len)
		return blk_rq_map_user(rq->q, rq, map, ubuf, buf_len, gfp);
	return 0;
}

// Copies a read back to the user and frees the bounce pages and the record.
static int bio_uncopy_user(struct bio *bio)
{
	auto *bmd = (struct user_copy_record *)bio->private_data;
	int ret = 0;

	if (!bmd->null_mapped) {
		// A worker has no address space to copy into.
		if (!current->mm)
			ret = -EINTR;
		else if (!op_is_write(bio_op(bio)))
			ret = bio_copy_to_iter(bio, bmd->iter);
	}
	// Pages and record are freed even when the copy back failed or was skipped, as nothing refers
	// to them afterwards.
	if (bmd->own_pages)
		bio_free_pages(bio);
	kfree(bmd);
	return ret;
}

// Takes the head of the chain, copies reads back or drops pins, and frees the bios. An error does
// not stop the walk, which would leak the rest; the first one is returned. Reads need the user's
// own task for the copy.
int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;

	while (bio) {
		struct bio *next = bio->next;

		if (bio->private_data) {
			int err = bio_uncopy_user(bio);

			if (err && !ret)
				ret = err;
		} else if (bio_flagged(bio, BIO_STATE_PINNED)) {
			// After a read the device has written to the user's pages, so they are marked dirty as
			// they are released.
			__bio_release_pages(bio, !op_is_write(bio_op(bio)));
		}
		map_bio_release(bio);
		bio = next;
	}
	return ret;
}

// ---- Kernel buffers ----

static bool object_on_task_stack(const void *obj)
{
	const char *stack = (const char *)current->stack;

	return stack && (const char *)obj >= stack && (const char *)obj < stack + THREAD_SIZE;
}

// The pages from the buffer's first to its last; 0 when the range wraps.
static unsigned int kern_buffer_pages(const void *data, unsigned int len)
{
	unsigned long kaddr = (unsigned long)data;
	// The end rounds up and the start down: address 0x1f00 with length 0x300 gives 3 - 1 = 2
	// pages, though the data is smaller than one.
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;

	if (end <= start)
		return 0;
	return (unsigned int)(end - start);
}

// A bio with a vector for each page of the buffer; -EINVAL when the range wraps.
static struct bio *kern_bio_alloc(const void *data, unsigned int len, gfp_t gfp)
{
	unsigned int nr_pages = kern_buffer_pages(data, len);
	struct bio *bio;

	if (!nr_pages)
		return (struct bio *)ERR_PTR(-EINVAL);
	// The vector count is passed as 16 bits, and a larger one would be cut short without notice.
	bio = nr_pages <= 0xffffu ? bio_kmalloc((unsigned short)nr_pages, gfp) : nullptr;
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	bio_init(bio, nullptr, bio->inline_vecs, (unsigned short)nr_pages, 0);
	return bio;
}

// The pages belong to the buffer's owner, so completion frees nothing but the bio.
static void bio_map_kern_endio(struct bio *bio) { kfree(bio); }

static struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp)
{
	unsigned long kaddr = (unsigned long)data;
	bool is_vmalloc = is_vmalloc_addr(data);
	unsigned int offset = (unsigned int)(kaddr & ~PAGE_MASK);
	char *p = (char *)data;
	struct bio *bio;

	bio = kern_bio_alloc(data, len, gfp);
	if (IS_ERR(bio))
		return bio;
	if (is_vmalloc)
		bio->private_data = data;
	while (len) {
		unsigned int bytes = min_t(unsigned int, PAGE_SIZE - offset, len);
		// Vmalloc memory is contiguous only in virtual addresses, so its pages are looked up one
		// at a time.
		struct page *page = is_vmalloc ? vmalloc_to_page(p) : virt_to_page(p);

		// The buffer has to fit in this one bio; a partial mapping is given up.
		if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes) {
			bio_uninit(bio);
			kfree(bio);
			return (struct bio *)ERR_PTR(-EINVAL);
		}
		p += bytes;
		len -= bytes;
		offset = 0;
	}
	bio->end_io = bio_map_kern_endio;
	return bio;
}

static void bio_copy_kern_endio(struct bio *bio)
{
	bio_free_pages(bio);
	kfree(bio);
}

// Copies the bounce pages to the kernel buffer on completion, before they are freed. The buffer
// must therefore stay valid until then.
static void bio_copy_kern_endio_read(struct bio *bio)
{
	char *p = (char *)bio->private_data;

	bio_for_each_page_piece(bio, [&](struct page *page, unsigned int off, unsigned int len) {
		memcpy(p, (char *)page_address(page) + off, len);
		p += len;
		return true;
	});
	bio_copy_kern_endio(bio);
}

// The data is packed from offset 0 of each bounce page, so it never needs more vectors than
// kern_bio_alloc counted for the original buffer.
static struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp, bool reading)
{
	const char *p = (const char *)data;
	struct bio *bio;

	bio = kern_bio_alloc(data, len, gfp);
	if (IS_ERR(bio))
		return bio;
	while (len) {
		unsigned int bytes = min_t(unsigned int, PAGE_SIZE, len);
		// Zeroed, so that bytes a read leaves unwritten reach the buffer as zeroes.
		struct page *page = alloc_page(GFP_NOIO | __GFP_ZERO | gfp);

		if (!page) {
			bio_free_pages(bio);
			bio_uninit(bio);
			kfree(bio);
			return (struct bio *)ERR_PTR(-ENOMEM);
		}
		if (!reading)
			memcpy(page_address(page), p, bytes);
		if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			__free_page(page);
			break;
		}
		len -= bytes;
		p += bytes;
	}
	if (reading) {
		bio->end_io = bio_copy_kern_endio_read;
		bio->private_data = data;
	} else {
		bio->end_io = bio_copy_kern_endio;
	}
	return bio;
}

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp)
{
	bool reading = !op_is_write(req_op(rq));
	unsigned long addr = (unsigned long)kbuf;
	struct bio *bio;
	bool copied;
	int ret;

	if ((u64)len > (u64)q->limits.max_hw_sectors << SECTOR_SHIFT)
		return -EINVAL;
	if (!len || !kbuf)
		return -EINVAL;
	// One test covers address and length: with mask 511, length 700 leaves 188 and is copied.
	// Buffers on the task's stack are copied too, as the device should not access a stack
	// directly.
	copied = ((addr | len) & queue_map_align(q)) || object_on_task_stack(kbuf);
	bio = copied ? bio_copy_kern(q, kbuf, len, gfp, reading) : bio_map_kern(q, kbuf, len, gfp);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	// kern_bio_alloc starts the bio with operation 0; the request's operation is filled in here.
	bio->opf = (bio->opf & ~BIO_OP_MASK) | req_op(rq);
	ret = blk_rq_append_bio(rq, bio);
	if (ret) {
		// Bounce pages go with the bio.
		if (copied)
			bio_free_pages(bio);
		// The bio was never submitted, so its end_io will not run and it is freed by hand.
		bio_uninit(bio);
		kfree(bio);
	}
	return ret;
}
