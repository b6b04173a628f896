/*
 * Bit search over bitmaps of 32-bit words. Each search reads one word at a
 * time; the first word is masked to the bits at and above the offset, and a
 * hit in the last word at or above size is reported as size. Little-endian
 * bitmaps are searched with each word read as a little-endian number (a
 * byte reversal on this big-endian processor).
 */
#include <zelvo/find.h>
#include <zelvo/bitmap.h>
#include <zelvo/byteorder.h>
#include <zelvo/minmax.h>

namespace {

/* Scan words from offset for the first nonzero value of fetch(word index). */
template <typename Fetch>
inline unsigned long find_next(Fetch fetch, unsigned long size, unsigned long offset)
{
	// Checked before the first fetch, which would otherwise read a word beyond the bitmap; a size
	// of 0 also ends here.
	if (offset >= size)
		return size;

	unsigned long idx = offset / 32;
	// Offset 37 starts in word 1 with the mask ~0UL << 5, so bits 32 to 36 cannot match.
	unsigned long val = fetch(idx) & (~0UL << (offset % 32));

	while (!val) {
		idx++;
		if (idx * 32 >= size)
			return size;
		val = fetch(idx);
	}
	// Bits past size in the last word are not masked off, so a hit there is clamped: with size 40,
	// a first hit at bit 45 returns 40.
	return min_t(unsigned long, idx * 32 + __ffs(val), size);
}

// Gives the result of find_next from offset 0 without the first-word mask. A size of 0 fetches
// nothing and returns 0.
template <typename Fetch>
inline unsigned long find_first(Fetch fetch, unsigned long size)
{
	for (unsigned long idx = 0; idx * 32 < size; idx++) {
		unsigned long val = fetch(idx);

		if (val)
			return min_t(unsigned long, idx * 32 + __ffs(val), size);
	}
	return size;
}

/* The n-th set bit of a word that has more than n: drop the lowest n times. */
inline unsigned long word_nth_bit(unsigned long word, unsigned long n)
{
	// For the word 0b10110 and n = 1, bit 1 is cleared, 0b10100 is left, and __ffs gives 2.
	while (n--)
		word &= word - 1;
	return __ffs(word);
}

// n counts from 0. Whole words are skipped by their number of set bits, which is taken off n, so n
// is the rank still wanted in the words ahead: with 3 bits set in word 0 and n = 4, word 1 is
// searched for its bit of rank 1.
template <typename Fetch>
inline unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
	unsigned long idx, w, val;

	for (idx = 0; (idx + 1) * 32 <= size; idx++) {
		// Stops early when too few positions remain even if all were set: size 64, idx 1 and n 32
		// cannot succeed.
		if (idx * 32 + n >= size)
			return size;
		val = fetch(idx);
		w = __sw_hweight32(val);
		if (w > n)
			return min_t(unsigned long, idx * 32 + word_nth_bit(val, n), size);
		n -= w;
	}
	if (size % 32) {
		// The tail is masked before counting, since stray bits past size would otherwise use up
		// ranks. The loop left idx at this partial word.
		val = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
		w = __sw_hweight32(val);
		if (w > n)
			return min_t(unsigned long, idx * 32 + word_nth_bit(val, n), size);
	}
	return size;
}

} // namespace

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([addr](unsigned long i) { return addr[i]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size)
{
	return find_first([addr1, addr2](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	// Zero bits are found as ones of the inverted word; clear padding above size then looks like a
	// hit, which the clamp turns into size.
	return find_first([addr](unsigned long i) { return ~addr[i]; }, size);
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next([addr](unsigned long i) { return addr[i]; }, size, offset);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long offset)
{
	return find_next([addr1, addr2](unsigned long i) { return addr1[i] & addr2[i]; }, size,
			 offset);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long offset)
{
	return find_next([addr1, addr2](unsigned long i) { return addr1[i] & ~addr2[i]; }, size,
			 offset);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	return find_next([addr1, addr2](unsigned long i) { return addr1[i] | addr2[i]; }, size,
			 offset);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size,
				  unsigned long offset)
{
	return find_next([addr](unsigned long i) { return ~addr[i]; }, size, offset);
}

// Walks down from the last word. The result is size when no bit is set, which also covers a size
// of 0.
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long idx = (size - 1) / 32;
		unsigned long val = addr[idx];

		// For size 40 the shift is 24, which keeps the low 8 bits of word 1. A multiple of 32 is
		// left alone, as its last word is full and a shift by 32 would be undefined.
		if (size % 32)
			val &= ~0UL >> (32 - size % 32);
		for (;;) {
			if (val)
				return idx * 32 + __fls(val);
			// idx is unsigned, so word 0 must end the loop before the decrement wraps.
			if (!idx)
				break;
			val = addr[--idx];
		}
	}
	return size;
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([addr](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n)
{
	return find_nth([addr1, addr2](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n)
{
	return find_nth([addr1, addr2](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n)
{
	return find_nth(
		[addr1, addr2, addr3](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; },
		size, n);
}

unsigned long _find_first_zero_bit_le(const void *addr, unsigned long size)
{
	return _find_next_zero_bit_le(addr, size, 0);
}

// Bit k lives in byte k / 8 of memory, so each word is converted before its bits are numbered.
unsigned long _find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset)
{
	const __le32 *p = (const __le32 *)addr;

	return find_next([p](unsigned long i) { return (unsigned long)~le32_to_cpu(p[i]); }, size,
			 offset);
}

unsigned long _find_next_bit_le(const void *addr, unsigned long size, unsigned long offset)
{
	const __le32 *p = (const __le32 *)addr;

	return find_next([p](unsigned long i) { return (unsigned long)le32_to_cpu(p[i]); }, size,
			 offset);
}

// Finds the next aligned group of 8 bits with a bit set at or above offset. The group comes back
// whole, including bits below offset: offset 10 with bit 13 set returns 8 and bits 8 to 15. When
// nothing is found, *clump is left unwritten.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	// An aligned group never straddles two 32-bit words, so one load and shift fetch it.
	offset &= ~7UL;
	*clump = (addr[offset / 32] >> (offset % 32)) & 0xff;
	return offset;
}
