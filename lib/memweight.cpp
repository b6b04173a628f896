/*
 * Set bits of a byte range: single bytes up to a word boundary, whole words
 * through the bitmap weight, then the last few bytes. The bitmap weight
 * counts in an unsigned int of bits, so the whole words must number fewer
 * than INT_MAX / 32; a larger count is a caller's bug.
 */

#include <zelvo/bitmap.h>
#include <zelvo/bug.h>

size_t memweight(const void *ptr, size_t bytes)
{
	const unsigned char *bitmap = (const unsigned char *)ptr;
	size_t ret = 0;
	size_t longs;

	/* Leading bytes up to a word boundary. */
	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		BUG_ON(longs >= INT_MAX / 32);
		ret += __bitmap_weight((const unsigned long *)bitmap, (unsigned int)(longs * 32));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);
	return ret;
}
