/* Byte-buffer primitives of the cryptographic code (lib/crypto/utils.cpp). */
#pragma once

#include <zelvo/types.h>

/*
 * 0 when the buffers are equal, non-zero otherwise, in a time that depends
 * only on the size: for comparing authentication tags and other secrets.
 */
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

/* dst[i] = src1[i] ^ src2[i]; dst may be src1 or src2. */
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);

/*
 * Clears a buffer that held secrets or hash state. Out of line, so the
 * compiler cannot drop the stores as dead even when the buffer is not read
 * again.
 */
void memzero_explicit(void *s, size_t count);
