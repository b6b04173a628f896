/*
 * Out-of-line bitmap operations on arrays of 32-bit words with an explicit
 * size in bits: word-wise logic, shifts, cuts, conversions, remapping,
 * free-area and region allocation, and bitmap allocation.
 */
#include <zelvo/bitmap.h>
#include <zelvo/byteorder.h>
#include <zelvo/device.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

// Bits at and above the given size may hold anything and are ignored, here and in the other tests
// and counts that mask the last word.
bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		    unsigned int bits)
{
	unsigned int k, lim = bits / 32;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] != bitmap2[k])
			return false;
	if (bits % 32)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return false;
	return true;
}

/* Partial first and last words by mask, whole words in between. */
void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_set = 32 - (start % 32);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	// Runs while the range reaches the end of the current word. For start 30 and len 5 it sets
	// bits 30 and 31, then leaves 3 bits for the masked last word.
	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = 32;
		mask_to_set = ~0UL;
		p++;
	}
	if (len) {
		// Combines with the first-word mask still in place when the range begins and ends in one
		// word: start 4 and len 3 give 0xfffffff0 & 0x7f = 0x70.
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_clear = 32 - (start % 32);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = 32;
		mask_to_clear = ~0UL;
		p++;
	}
	// A range that ends on a word boundary leaves len at 0, and p may then point past the map, so
	// it must not be touched.
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

// Whole words are inverted, so bits of the last word beyond nbits change too; readers have to mask
// them.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = ~src[k];
}

// Tells whether any bit is set in the result, gathering the words as they are stored. The tail of
// a partial last word is cleared in dst, so stray bits there cannot make the result true.
bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	unsigned int k, lim = nbits / 32;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (nbits % 32)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

// Unlike __bitmap_and(), this leaves the tail of the last word unmasked, so stray source bits pass
// into dst.
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
		     const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / 32;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (nbits % 32)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

// Takes each bit from new_ where mask has a 1 and from old where it has a 0.
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
		      const unsigned long *mask, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = (old[k] & ~mask[k]) | (new_[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
			 unsigned int nbits)
{
	unsigned int k, lim = nbits / 32;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] & bitmap2[k])
			return true;
	if (nbits % 32)
		if (bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits))
			return true;
	return false;
}

// True when bitmap1 has no bit that bitmap2 lacks, so an empty bitmap1 is a subset of anything.
bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int nbits)
{
	unsigned int k, lim = nbits / 32;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] & ~bitmap2[k])
			return false;
	if (nbits % 32)
		if (bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int k, w = 0, lim = nbits / 32;

	for (k = 0; k < lim; k++)
		w += __sw_hweight32(bitmap[k]);
	if (nbits % 32)
		w += __sw_hweight32(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2,
				 unsigned int nbits)
{
	unsigned int k, w = 0, lim = nbits / 32;

	for (k = 0; k < lim; k++)
		w += __sw_hweight32(bitmap1[k] & bitmap2[k]);
	if (nbits % 32)
		w += __sw_hweight32(bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

// Moves bits towards bit 0 and fills with zeros from the top. For 40 bits and a shift of 4, word 0
// takes its upper 4 bits from the low bits of word 1.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / 32, rem = shift % 32;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	if (off >= lim) {
		for (unsigned int k = 0; k < lim; k++)
			dst[k] = 0;
		return;
	}
	/* Ascending, so dst may equal src. */
	for (unsigned int k = 0; off + k < lim; k++) {
		unsigned long upper = 0, lower;

		// With rem at 0 there is nothing to borrow, and the shift by 32 - rem would be a shift by
		// the full word width, which is undefined.
		if (rem && off + k + 1 < lim) {
			upper = src[off + k + 1];
			// Masks the last source word before use, or stray bits above nbits would move down
			// into the valid range.
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= 32 - rem;
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		dst[k] = (lower >> rem) | upper;
	}
	for (unsigned int k = lim - off; k < lim; k++)
		dst[k] = 0;
}

// Moves bits towards higher numbers. The top word is not masked, so bits shifted past nbits can
// remain in its tail.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / 32, rem = shift % 32;

	if (off >= lim) {
		for (unsigned int k = 0; k < lim; k++)
			dst[k] = 0;
		return;
	}
	/* From the top word down, so dst may equal src. */
	for (int k = (int)(lim - off) - 1; k >= 0; k--) {
		// Word 0 has no lower neighbour, and rem of 0 would need an undefined shift by 32; both
		// cases borrow nothing.
		unsigned long lower = rem && k ? src[k - 1] >> (32 - rem) : 0;

		dst[k + off] = (src[k] << rem) | lower;
	}
	// The vacated low words are cleared last, because with dst equal to src they still held source
	// data during the loop.
	for (unsigned int k = 0; k < off; k++)
		dst[k] = 0;
}

// Removes cut bits starting at first and closes the gap from above: cutting 4 bits at 4 from
// 0xabcd gives 0xabd. The bit first must lie within the array, since its word is rewritten even
// when cut is 0.
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first,
		unsigned int cut, unsigned int nbits)
{
	unsigned int len = BITS_TO_LONGS(nbits);
	unsigned int w = first / 32;
	unsigned long keep = 0;

	// Saves the bits below first before anything moves, since dst may overlap src and the loop
	// shifts the whole word. The test avoids a shift by 32.
	if (first % 32)
		keep = src[w] & (~0UL >> (32 - first % 32));
	memmove(dst, src, len * sizeof(*dst));

	// Shifts by one bit per pass, each word taking the lowest bit of the next, so the cost grows
	// with cut times the number of words.
	while (cut--) {
		for (unsigned int i = w; i < len; i++) {
			unsigned long carry = i < len - 1 ? dst[i + 1] & 1UL : 0;

			dst[i] = (dst[i] >> 1) | (carry << 31);
		}
	}
	// Clears whatever slid below first and puts the saved bits back. In the 0xabcd example, 0xabc
	// becomes 0xab0 and then 0xabd.
	dst[w] &= ~0UL << (first % 32);
	dst[w] |= keep;
}

void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits)
{
	unsigned int words = BITS_TO_LONGS(nbits);

	for (unsigned int i = 0; i < words; i++) {
		u64 v = buf[i / 2];

		// The low half of each 64-bit element comes first, whatever the byte order of the machine.
		bitmap[i] = (unsigned long)(i % 2 ? v >> 32 : v);
	}
	if (nbits % 32)
		bitmap[words - 1] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int words = BITS_TO_LONGS(nbits);
	unsigned int elems = (nbits + 63) / 64;

	for (unsigned int i = 0; i < elems; i++) {
		u64 v = bitmap[2 * i];

		// An odd word count leaves the last element without a high half: 70 bits fill three words,
		// so element 1 takes only word 2, and the mask below then keeps its low 6 bits.
		if (2 * i + 1 < words)
			v |= (u64)bitmap[2 * i + 1] << 32;
		buf[i] = v;
	}
	if (nbits % 64)
		buf[elems - 1] &= ~0ULL >> (64 - nbits % 64);
}

/*
 * A partial last word is written too (its bits below nbits only): a copy
 * of 40 bits must carry bits 32 to 39.
 */
void bitmap_copy_le(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	unsigned int k, lim = nbits / 32;

	for (k = 0; k < lim; k++)
		dst[k] = cpu_to_le32(src[k]);
	if (nbits % 32)
		dst[k] = cpu_to_le32(src[k] & BITMAP_LAST_WORD_MASK(nbits));
}

/* The number of set bits below pos when bit pos is set, else -1. */
static int bitmap_ordinal_of_bit(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return (int)__bitmap_weight(buf, pos);
}

// An atomic OR, so simultaneous updates of other bits in the same word are not lost. Relaxed order
// means it does not order any other memory access.
static inline void set_bit_atomic(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
}

// Maps the nth set bit of old to the nth set bit of new_. With old 4-7 and new_ 12-15, bit 5 has
// ordinal 1 and becomes 13. Bits outside old, or all bits when new_ is empty, keep their position.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_, unsigned int nbits)
{
	unsigned int oldbit, w;

	// Clearing dst would destroy the source, so a call with both the same returns with the bitmap
	// unchanged.
	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	w = __bitmap_weight(new_, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		// When new_ has fewer bits than old, the ordinal wraps around: with new_ 12-13, bit 7 has
		// ordinal 3, and 3 % 2 leads to 13. Several source bits may thus share one target.
		int n = bitmap_ordinal_of_bit(old, oldbit, nbits);

		if (n < 0 || w == 0)
			set_bit_atomic(oldbit, dst);
		else
			set_bit_atomic(__find_nth_bit(new_, nbits, (unsigned int)n % w), dst);
	}
}

// Does for one bit what bitmap_remap() does for a whole map. A negative oldbit becomes a huge
// unsigned position, counts as outside old and is returned as it came.
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
	unsigned int w = __bitmap_weight(new_, (unsigned int)bits);
	int n = bitmap_ordinal_of_bit(old, (unsigned int)oldbit, (unsigned int)bits);

	if (n < 0 || w == 0)
		return oldbit;
	return (int)__find_nth_bit(new_, (unsigned int)bits, (unsigned int)n % w);
}

// Finds the first run of nr zero bits at or after start, without marking it. A result above size
// means that no run fits.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	for (;;) {
		unsigned long index, end, i;

		index = _find_next_zero_bit(map, size, start);
		// Rounds up so that index + align_offset is a multiple of align_mask + 1, which must be a
		// power of two. With mask 7 and offset 2, index 5 becomes 6, as 6 + 2 = 8.
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		end = index + nr;
		if (end > size)
			return end;
		i = _find_next_bit(map, end, index);
		if (i < end) {
			// Any run that starts at or before the set bit i would include it, so the search
			// resumes just after it.
			start = i + 1;
			continue;
		}
		return index;
	}
}

/* What a region operation does to the 2^order bits at pos. */
enum region_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// pos must be a multiple of the region size; the one mask is applied to each word, so an unaligned
// region would be marked wrongly.
static bool region_op(unsigned long *bitmap, unsigned int pos, int order, enum region_op op)
{
	unsigned int nbits_reg = 1U << order;
	unsigned int index = pos / 32;
	unsigned int offset = pos % 32;
	/* A region of 32 bits or fewer lies in one word; larger ones cover whole words. */
	unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	unsigned int nbitsinlong = nbits_reg < 32 ? nbits_reg : 32;
	// Order 2 at pos 8 gives 0xf << 8 = 0xf00. A full word is handled apart, because 1UL << 32 is
	// undefined.
	unsigned long mask = (nbitsinlong == 32 ? ~0UL : (1UL << nbitsinlong) - 1) << offset;

	switch (op) {
	case REG_OP_ISFREE:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return false;
		return true;
	case REG_OP_ALLOC:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		return true;
	case REG_OP_RELEASE:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		return true;
	}
	return false;
}

// Steps by whole regions, so the position returned is a multiple of the region size. The check and
// the marking are separate plain accesses; callers sharing a bitmap must serialise them.
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	for (unsigned int pos = 0, end; (end = pos + (1U << order)) <= bits; pos = end) {
		if (!region_op(bitmap, pos, order, REG_OP_ISFREE))
			continue;
		region_op(bitmap, pos, order, REG_OP_ALLOC);
		return (int)pos;
	}
	return -ENOMEM;
}

// Clears the bits without checking that they were set, so order must match the one used to
// allocate.
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	region_op(bitmap, pos, order, REG_OP_RELEASE);
}

// Claims a region at a position the caller chooses; one busy bit is enough for -EBUSY, and the
// bitmap is then left as it was.
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (!region_op(bitmap, pos, order, REG_OP_ISFREE))
		return -EBUSY;
	region_op(bitmap, pos, order, REG_OP_ALLOC);
	return 0;
}

// The words are uninitialised unless flags ask for zeroing. The caller owns the result, which is
// null on failure, and gives it back with bitmap_free().
unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return (unsigned long *)__kmalloc(BITS_TO_LONGS(nbits) * sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return (unsigned long *)__kmalloc_node(BITS_TO_LONGS(nbits) * sizeof(unsigned long), flags,
					       node);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc_node(nbits, flags | __GFP_ZERO, node);
}

void bitmap_free(const unsigned long *bitmap) { kfree(bitmap); }

static void devm_bitmap_free(void *data) { bitmap_free((const unsigned long *)data); }

// The bitmap belongs to the device: the registered action frees it when the device's managed
// resources are released, so the caller must not free it as well.
unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	unsigned long *bitmap = bitmap_alloc(nbits, flags);

	if (!bitmap)
		return nullptr;
	/* Never leave a bitmap that nothing would free. */
	if (__devm_add_action(dev, devm_bitmap_free, bitmap, "devm_bitmap_free")) {
		bitmap_free(bitmap);
		return nullptr;
	}
	return bitmap;
}

unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}
