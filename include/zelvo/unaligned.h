/* Loads and stores of any alignment in a stated byte order. */
#pragma once

#include <zelvo/types.h>

/* Reads single bytes, so p may have any alignment and the CPU's own byte order does not matter:
   bytes 12 34 (hex) give 0x1234. */
static inline u16 get_unaligned_be16(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[0] << 8 | b[1]);
}
static inline u32 get_unaligned_be32(const void *p)
{
	const u8 *b = (const u8 *)p;
	/* Each byte is widened to u32 first; as a promoted signed int, a top byte of 0x80 or more
	   would not fit after the shift by 24. */
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
static inline u64 get_unaligned_be64(const void *p)
{
	/* The cast to u64 must come before the shift, since shifting a 32-bit value by 32 is
	   undefined. */
	return (u64)get_unaligned_be32(p) << 32 | get_unaligned_be32((const u8 *)p + 4);
}
static inline u16 get_unaligned_le16(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[1] << 8 | b[0]);
}
static inline u32 get_unaligned_le32(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[3] << 24 | (u32)b[2] << 16 | (u32)b[1] << 8 | b[0];
}
static inline u64 get_unaligned_le64(const void *p)
{
	/* Here the high word is the one at p + 4. */
	return (u64)get_unaligned_le32((const u8 *)p + 4) << 32 | get_unaligned_le32(p);
}
static inline void put_unaligned_be16(u16 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 8);
	b[1] = (u8)v;
}
static inline void put_unaligned_be32(u32 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 24);
	b[1] = (u8)(v >> 16);
	b[2] = (u8)(v >> 8);
	b[3] = (u8)v;
}
static inline void put_unaligned_be64(u64 v, void *p)
{
	/* High word first; the u32 cast below drops it from the second store. */
	put_unaligned_be32((u32)(v >> 32), p);
	put_unaligned_be32((u32)v, (u8 *)p + 4);
}
static inline void put_unaligned_le16(u16 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
}
static inline void put_unaligned_le32(u32 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
	b[2] = (u8)(v >> 16);
	b[3] = (u8)(v >> 24);
}
static inline void put_unaligned_le64(u64 v, void *p)
{
	put_unaligned_le32((u32)v, p);
	put_unaligned_le32((u32)(v >> 32), (u8 *)p + 4);
}
