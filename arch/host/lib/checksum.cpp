/*
 * The host's partial Internet checksum, and the reference the tests hold
 * the image's assembly loop to: native 16-bit words summed into 64 bits
 * and folded back to 32 with end-around carries. A trailing odd byte is
 * the first byte of a half-filled word.
 */
#include <arch/checksum.h>

__wsum __csum_partial(const void *buff, int len, __wsum sum)
{
	const u8 *p = (const u8 *)buff;
	u64 acc = sum;

	for (; len >= 2; len -= 2, p += 2) {
		u16 w;
		__builtin_memcpy(&w, p, 2);
		acc += w;
	}
	if (len > 0) {
		u16 w = 0;
		__builtin_memcpy(&w, p, 1);
		acc += w;
	}
	while (acc >> 32)
		acc = (acc & 0xffffffffULL) + (acc >> 32);
	return (__wsum)acc;
}
