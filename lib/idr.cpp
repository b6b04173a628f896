/*
 * IDR: ids mapped to pointers in a radix tree whose tag 0 marks free ids.
 * IDA: ids alone, one bit each, in an allocating XArray of 1024-bit chunks.
 */
#include <zelvo/idr.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>

/* ---- IDR ---------------------------------------------------------------- */

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_chunk_iter iter;
	void **slot;
	// Tree indices are ids minus the base: with base 1, id 1 sits at index 0.
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;
	/* No id below the base exists; without this max - base would wrap. */
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	slot = idr_find_free_slot(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return (int)PTR_ERR(slot);

	*nextid = iter.index + base;
	// The id was written through nextid first, so it is in place before a lookup can find ptr.
	// That matters when nextid points into the object itself.
	radix_tree_iter_set_item(&idr->idr_rt, &iter, slot, ptr);
	// Clearing the tag is what takes the id. The search for free slots goes by the tag, so even a
	// null ptr reserves its id.
	radix_tree_iter_untag(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = (u32)start;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;

	// end is exclusive and max inclusive, so end 10 gives max 9. An end of 0 or less leaves
	// INT_MAX as the limit, which keeps the id within the int returned.
	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)end - 1 : INT_MAX, gfp);
	if (ret)
		return ret;
	return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	unsigned long max = end > 0 ? (unsigned long)end - 1 : INT_MAX;
	int err;

	// The signed comparison also catches a cursor that has run past INT_MAX and sends it back to
	// start.
	if ((int)id < start)
		id = (u32)start;
	err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	// Nothing is free from the cursor up, so search once more from start to reuse ids freed below
	// it. A search that already began at start would only fail again.
	if (err == -ENOSPC && (int)id > start) {
		id = (u32)start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;

	idr->idr_next = id + 1;
	return (int)id;
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, NULL);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	// An id below the base wraps to an index above ULONG_MAX - base, which idr_alloc_u32 cannot
	// hand out, so nothing is found.
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_chunk_iter iter;
	void **slot;
	unsigned long base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		unsigned long id = iter.index + base;
		int ret;

		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		ret = fn((int)id, rcu_dereference(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_chunk_iter iter;
	void **slot;
	void *entry = NULL;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	// The search includes *nextid itself, so a caller stepping through the ids must add 1 between
	// calls.
	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = rcu_dereference(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		/* A node in the head (the tree grew meanwhile) or a retry: walk again. */
		if (slot != &idr->idr_rt.xa_head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	// The slot is null only when the walk ran off the tree; after a break it still points at the
	// entry found.
	if (!slot)
		return NULL;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = (unsigned long)*nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON_ONCE(id > INT_MAX))
		return NULL;
	*nextid = (int)id;
	return entry;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct radix_tree_node *node;
	void **slot = NULL;
	void *entry;

	id -= idr->idr_base;
	entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	// The tag decides, not the old entry: an id reserved with a null pointer can be replaced, a
	// free one cannot.
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_rt, node, slot, ptr);
	return entry;
}

void idr_destroy(struct idr *idr)
{
	void *head = idr->idr_rt.xa_head;

	// A single entry at index 0 can sit in the head itself, so there are nodes to free only when
	// the head is one. The stored pointers remain the caller's to release.
	if (xa_is_node(head))
		radix_tree_free_nodes(xa_to_node(head));
	rcu_assign_pointer(idr->idr_rt.xa_head, NULL);
	// An empty tree must carry the free tag at its root, or later allocations would find no free
	// slot.
	idr->idr_rt.xa_flags |= (gfp_t)(1U << (ROOT_TAG_SHIFT + IDR_FREE));
}

/* ---- IDA ---------------------------------------------------------------- */

/* A chunk under the lock: the spare, else a non-sleeping zeroed one. */
static struct ida_bitmap *ida_chunk(struct ida_bitmap *spare)
{
	if (spare)
		return spare;
	return (struct ida_bitmap *)kzalloc(sizeof(struct ida_bitmap), GFP_NOWAIT);
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	// Chunk index here, bit within the chunk below: min 2500 gives chunk 2 and bit 452.
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	struct ida_bitmap *bitmap, *alloc = NULL;
	unsigned long flags;
	int err;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	bitmap = (struct ida_bitmap *)xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	// The starting bit belongs to the chunk of min only; a later chunk is searched from its first
	// bit.
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if ((u64)xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	// A chunk with only low bits in use is kept in the entry itself and needs no memory of its
	// own.
	if (xa_is_value(bitmap)) {
		unsigned long tmp = xa_to_value(bitmap);

		if (bit < BITS_PER_XA_VALUE) {
			bit = find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
			if ((u64)xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		/* The id needs bit 31 or above: the value becomes a chunk. */
		bitmap = ida_chunk(alloc);
		if (!bitmap)
			goto alloc;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			// The chunk goes back to being the spare, which must be all zero when it is used
			// again.
			bitmap->bitmap[0] = 0;
			alloc = bitmap;
			goto out;
		}
	}

	if (bitmap) {
		bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if ((u64)xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		// The free bits of this chunk all lie below the starting bit, so go on to the next marked
		// chunk.
		if (bit == IDA_BITMAP_BITS)
			goto next;

		__set_bit(bit, bitmap->bitmap);
		// Without the mark, later searches pass over a full chunk; ida_free sets it again.
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else {
		if (bit < BITS_PER_XA_VALUE) {
			bitmap = (struct ida_bitmap *)xa_mk_value(1UL << bit);
			xas_store(&xas, bitmap);
		} else {
			bitmap = ida_chunk(alloc);
			if (!bitmap)
				goto alloc;
			__set_bit(bit, bitmap->bitmap);
			xas_store(&xas, bitmap);
			if (xas_error(&xas)) {
				/* Keep the chunk for the retry rather than lose it. */
				__clear_bit(bit, bitmap->bitmap);
				alloc = bitmap;
			}
		}
	}
out:
	xas_unlock_irqrestore(&xas, flags);
	// Node memory for a failed store is allocated here, outside the lock. The tree may have
	// changed meanwhile, so the search restarts from min.
	if (xas_nomem(&xas, gfp)) {
		xas.xa_index = min / IDA_BITMAP_BITS;
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	err = xas_error(&xas);
	/* After a failed store the spare is in no tree. */
	if (err || bitmap != alloc)
		kfree(alloc);
	if (err)
		return err;
	return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);
alloc:
	xas_unlock_irqrestore(&xas, flags);
	alloc = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), gfp);
	if (!alloc)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;
nospc:
	xas_unlock_irqrestore(&xas, flags);
	kfree(alloc);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	struct ida_bitmap *bitmap;
	unsigned long flags;

	if ((int)id < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	bitmap = (struct ida_bitmap *)xas_load(&xas);

	if (xa_is_value(bitmap)) {
		unsigned long v = xa_to_value(bitmap);

		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		// An entry without bits is removed, not stored as an empty value.
		xas_store(&xas, v ? xa_mk_value(v) : NULL);
	} else {
		if (!bitmap || !test_bit(bit, bitmap->bitmap))
			goto err;
		__clear_bit(bit, bitmap->bitmap);
		xas_set_mark(&xas, XA_FREE_MARK);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			// The chunk leaves the tree before its memory is freed.
			xas_store(&xas, NULL);
			kfree(bitmap);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ~0UL) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, NULL);
	}
	xas_unlock_irqrestore(&xas, flags);
}
