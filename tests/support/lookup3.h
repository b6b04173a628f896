/*
 * An independent lookup3 (Bob Jenkins, 2006, public domain) for checking
 * hashes: hashword over 32-bit words and hashbytes over bytes, whose
 * 12-byte blocks are read as words in the given byte order while the last
 * 1 to 12 bytes always go in lowest byte first. With little-endian blocks
 * hashbytes is the published hashlittle.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace lookup3 {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
	a -= c; a ^= rot(c, 4);  c += b;
	b -= a; b ^= rot(a, 6);  a += c;
	c -= b; c ^= rot(b, 8);  b += a;
	a -= c; a ^= rot(c, 16); c += b;
	b -= a; b ^= rot(a, 19); a += c;
	c -= b; c ^= rot(b, 4);  b += a;
}

inline void final(uint32_t &a, uint32_t &b, uint32_t &c)
{
	c ^= b; c -= rot(b, 14);
	a ^= c; a -= rot(c, 11);
	b ^= a; b -= rot(a, 25);
	c ^= b; c -= rot(b, 16);
	a ^= c; a -= rot(c, 4);
	b ^= a; b -= rot(a, 14);
	c ^= b; c -= rot(b, 24);
}

inline uint32_t word(const uint8_t *p, bool big_endian)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++)
		v |= (uint32_t)p[big_endian ? 3 - i : i] << (8 * i);
	return v;
}

// length counts words; each word is read in the given byte order.
inline uint32_t hashword(const uint8_t *k, size_t length, uint32_t initval, bool big_endian)
{
	uint32_t v[3];
	v[0] = v[1] = v[2] = 0xdeadbeef + ((uint32_t)length << 2) + initval;
	while (length > 3) {
		for (int i = 0; i < 3; i++)
			v[i] += word(k + 4 * i, big_endian);
		mix(v[0], v[1], v[2]);
		length -= 3;
		k += 12;
	}
	if (!length)
		return v[2];
	for (size_t i = 0; i < length; i++)
		v[i] += word(k + 4 * i, big_endian);
	final(v[0], v[1], v[2]);
	return v[2];
}

inline uint32_t hashbytes(const void *key, size_t length, uint32_t initval, bool big_endian)
{
	const uint8_t *k = (const uint8_t *)key;
	uint32_t v[3];
	v[0] = v[1] = v[2] = 0xdeadbeef + (uint32_t)length + initval;
	while (length > 12) {
		for (int i = 0; i < 3; i++)
			v[i] += word(k + 4 * i, big_endian);
		mix(v[0], v[1], v[2]);
		length -= 12;
		k += 12;
	}
	if (!length)
		return v[2];
	for (size_t i = 0; i < length; i++)
		v[i / 4] += (uint32_t)k[i] << (8 * (i % 4));
	final(v[0], v[1], v[2]);
	return v[2];
}

} // namespace lookup3
