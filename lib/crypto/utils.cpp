/*
 * Constant-time comparison and XOR of byte buffers. Words are assembled from
 * single bytes in big-endian order, so any alignment is accepted and no
 * branch or early exit depends on the data.
 */
#include <crypto/utils.h>
#include <zelvo/unaligned.h>

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const u8 *p = (const u8 *)a;
	const u8 *q = (const u8 *)b;
	unsigned long neq = 0;

	if (size == 16) {
		/* The common tag size: loop-free. */
		return (get_unaligned_be32(p) ^ get_unaligned_be32(q)) |
		       (get_unaligned_be32(p + 4) ^ get_unaligned_be32(q + 4)) |
		       (get_unaligned_be32(p + 8) ^ get_unaligned_be32(q + 8)) |
		       (get_unaligned_be32(p + 12) ^ get_unaligned_be32(q + 12));
	}
	for (; size >= 4; size -= 4, p += 4, q += 4)
		neq |= get_unaligned_be32(p) ^ get_unaligned_be32(q);
	for (; size > 0; size--)
		neq |= *p++ ^ *q++;
	return neq;
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
	/* Unaligned accesses are cheap here: no prologue, no alignment cases. */
	for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
		put_unaligned_be32(get_unaligned_be32(src1) ^ get_unaligned_be32(src2), dst);
	if (len >= 2) {
		put_unaligned_be16(get_unaligned_be16(src1) ^ get_unaligned_be16(src2), dst);
		dst += 2;
		src1 += 2;
		src2 += 2;
		len -= 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}

void memzero_explicit(void *s, size_t count)
{
	/* The caller's memory, out of line: these stores are never dead. */
	__builtin_memset(s, 0, count);
	barrier();
}
