/*
 * Zero-byte tests on 32-bit words taken in big-endian (memory) order, for
 * the string routines that scan a word at a time.
 */
#pragma once

#include <zelvo/types.h>

#define WORD_ONES 0x01010101U
#define WORD_HIGHS 0x80808080U

/* Non-zero exactly when some byte of w is zero (the carry test). */
static inline u32 has_zero(u32 w)
{
	return (w - WORD_ONES) & ~(w | 0x7f7f7f7fU);
}

/* Bit 7 of every zero byte of w, and no other bit. */
static inline u32 zero_bytemask(u32 w)
{
	return ~(((w & 0x7f7f7f7fU) + 0x7f7f7f7fU) | w | 0x7f7f7f7fU);
}

/* Index in memory order of the first zero byte of w, which must hold one. */
static inline unsigned int find_zero(u32 w)
{
	return (unsigned int)__builtin_clz(zero_bytemask(w)) / 8;
}

/* The first n bytes (memory order) of a big-endian word kept, the rest zero. */
static inline u32 keep_leading_bytes(u32 w, unsigned int n)
{
	return n ? w & ~(0xffffffffU >> (8 * n)) : 0;
}

/*
 * A word load that may run past the end of the object holding the string
 * (never past its page, which the callers ensure): exempt from the address
 * sanitizer of the host build, which would take it for an overrun.
 */
__attribute__((no_sanitize_address)) static inline u32 read_word_at_a_time(const void *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
