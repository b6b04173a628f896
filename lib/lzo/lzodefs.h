/*
 * Stream constants and copy helpers the LZO1X compressor and decompressor
 * share: the two must agree on them for the streams to round-trip.
 */
#pragma once

#include <zelvo/types.h>

/* Largest distances of the near (M2) and medium (M3) matches. */
constexpr size_t M2_MAX_OFFSET = 0x0800;
constexpr size_t M3_MAX_OFFSET = 0x4000;

/* The shortest zero run LZO-RLE encodes; its length field counts from here. */
constexpr size_t MIN_ZERO_RUN_LENGTH = 4;

/* Unaligned copies of fixed size; the callers have checked the room. */
inline void copy4(u8 *d, const u8 *s) { __builtin_memcpy(d, s, 4); }
inline void copy8(u8 *d, const u8 *s) { __builtin_memcpy(d, s, 8); }
inline void copy16(u8 *d, const u8 *s)
{
	copy8(d, s);
	copy8(d + 8, s + 8);
}
