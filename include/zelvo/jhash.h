/*
 * Bob Jenkins' lookup3 hash (public domain, 2006): jhash over bytes, read
 * as little-endian words whatever the processor's order so that a key
 * hashes alike on every build, jhash2 over 32-bit words, and the one-,
 * two- and three-word forms, which equal jhash2 over those words. The
 * big-endian forms (jhash_be, jhash2_be, jhash_be_key) read words in the
 * target's order on every build, so that the host computes the bits and
 * buckets the target does.
 */
#pragma once

#include <zelvo/types.h>

#define JHASH_START 0xdeadbeefu

static inline u32 jhash_rol32(u32 word, unsigned int shift) { return (word << shift) | (word >> ((32 - shift) & 31)); }

/* Mixes three words reversibly. */
#define jhash_mix(a, b, c) \
	do { \
		a -= c; a ^= jhash_rol32(c, 4); c += b; \
		b -= a; b ^= jhash_rol32(a, 6); a += c; \
		c -= b; c ^= jhash_rol32(b, 8); b += a; \
		a -= c; a ^= jhash_rol32(c, 16); c += b; \
		b -= a; b ^= jhash_rol32(a, 19); a += c; \
		c -= b; c ^= jhash_rol32(b, 4); b += a; \
	} while (0)

/* Final mixing of three words into c. */
#define jhash_final(a, b, c) \
	do { \
		c ^= b; c -= jhash_rol32(b, 14); \
		a ^= c; a -= jhash_rol32(c, 11); \
		b ^= a; b -= jhash_rol32(a, 25); \
		c ^= b; c -= jhash_rol32(b, 16); \
		a ^= c; a -= jhash_rol32(c, 4); \
		b ^= a; b -= jhash_rol32(a, 14); \
		c ^= b; c -= jhash_rol32(b, 24); \
	} while (0)

static inline u32 jhash_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/*
 * lookup3 over bytes with the reader of the 12-byte blocks' words given;
 * the last 1 to 12 bytes always go in little-endian, byte 0 lowest.
 */
static inline u32 jhash_bytes(const void *key, u32 length, u32 initval, u32 (*word)(const u8 *))
{
	const u8 *k = (const u8 *)key;
	u32 a, b, c;

	a = b = c = JHASH_START + length + initval;
	while (length > 12) {
		a += word(k);
		b += word(k + 4);
		c += word(k + 8);
		jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	// Nothing is left only for an empty key.
	switch (length) {
	case 12: c += (u32)k[11] << 24; fallthrough;
	case 11: c += (u32)k[10] << 16; fallthrough;
	case 10: c += (u32)k[9] << 8; fallthrough;
	case 9: c += k[8]; fallthrough;
	case 8: b += (u32)k[7] << 24; fallthrough;
	case 7: b += (u32)k[6] << 16; fallthrough;
	case 6: b += (u32)k[5] << 8; fallthrough;
	case 5: b += k[4]; fallthrough;
	case 4: a += (u32)k[3] << 24; fallthrough;
	case 3: a += (u32)k[2] << 16; fallthrough;
	case 2: a += (u32)k[1] << 8; fallthrough;
	case 1:
		a += k[0];
		jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

static inline u32 jhash(const void *key, u32 length, u32 initval) { return jhash_bytes(key, length, initval, jhash_le32); }

static inline u32 jhash_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

/* Bytes with big-endian 12-byte blocks; the tail goes in as in jhash. */
static inline u32 jhash_be(const void *key, u32 length, u32 initval)
{
	return jhash_bytes(key, length, initval, jhash_be32);
}

/* length is in 32-bit words. */
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;

	a = b = c = JHASH_START + (length << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3: c += k[2]; fallthrough;
	case 2: b += k[1]; fallthrough;
	case 1:
		a += k[0];
		jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

/*
 * jhash2 over length big-endian words at any alignment: equal to jhash2 on
 * the target. With no words left after the blocks there is no final step.
 */
static inline u32 jhash2_be(const void *key, u32 length, u32 initval)
{
	const u8 *k = (const u8 *)key;
	u32 a, b, c;

	a = b = c = JHASH_START + (length << 2) + initval;
	while (length > 3) {
		a += jhash_be32(k);
		b += jhash_be32(k + 4);
		c += jhash_be32(k + 8);
		jhash_mix(a, b, c);
		length -= 3;
		k += 12;
	}
	switch (length) {
	case 3: c += jhash_be32(k + 8); fallthrough;
	case 2: b += jhash_be32(k + 4); fallthrough;
	case 1:
		a += jhash_be32(k);
		jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

/* A map key or value of size bytes: whole words when size is a multiple of 4. */
static inline u32 jhash_be_key(const void *key, u32 size, u32 seed)
{
	if (!(size & 3))
		return jhash2_be(key, size >> 2, seed);
	return jhash_be(key, size, seed);
}

static inline u32 jhash_words3(u32 a, u32 b, u32 c, u32 initval)
{
	a += initval;
	b += initval;
	c += initval;
	jhash_final(a, b, c);
	return c;
}

static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	return jhash_words3(a, b, c, initval + JHASH_START + (3 << 2));
}
static inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
	return jhash_words3(a, b, 0, initval + JHASH_START + (2 << 2));
}
static inline u32 jhash_1word(u32 a, u32 initval) { return jhash_words3(a, 0, 0, initval + JHASH_START + (1 << 2)); }
