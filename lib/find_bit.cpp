/*
 * Bit search over bitmaps of 32-bit words. Each search reads one word at a
 * time; the first word is masked to the bits at and above the offset, and a
 * hit in the last word at or above size is reported as size.
 */
#include <zelvo/find.h>
#include <zelvo/minmax.h>

namespace {

/* Scan words from offset for the first nonzero value of fetch(word index). */
template <typename Fetch>
inline unsigned long find_next(Fetch fetch, unsigned long size, unsigned long offset)
{
	if (offset >= size)
		return size;

	unsigned long idx = offset / 32;
	unsigned long val = fetch(idx) & (~0UL << (offset % 32));

	while (!val) {
		idx++;
		if (idx * 32 >= size)
			return size;
		val = fetch(idx);
	}
	return min_t(unsigned long, idx * 32 + __ffs(val), size);
}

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

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long idx = (size - 1) / 32;
		unsigned long val = addr[idx];

		if (size % 32)
			val &= ~0UL >> (32 - size % 32);
		for (;;) {
			if (val)
				return idx * 32 + __fls(val);
			if (!idx)
				break;
			val = addr[--idx];
		}
	}
	return size;
}
