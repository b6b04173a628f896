/*
 * SipHash-2-4 and HalfSipHash-1-3. The fixed-arity forms are straight-line
 * code over their arguments; the buffer forms assemble little-endian blocks
 * from single bytes, so any address will do. On this 32-bit processor the
 * 64-bit words live in register pairs and the rotation by 32 is a swap.
 */
#include <zelvo/siphash.h>

namespace {

inline u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }
inline u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

struct sip_state {
	u64 v0, v1, v2, v3;
};

__always_inline void sipround(sip_state &s)
{
	s.v0 += s.v1;
	s.v1 = rol64(s.v1, 13);
	s.v1 ^= s.v0;
	s.v0 = rol64(s.v0, 32);
	s.v2 += s.v3;
	s.v3 = rol64(s.v3, 16);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rol64(s.v3, 21);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rol64(s.v1, 17);
	s.v1 ^= s.v2;
	s.v2 = rol64(s.v2, 32);
}

inline sip_state sip_init(const siphash_key_t *key)
{
	return {0x736f6d6570736575ULL ^ key->key[0], 0x646f72616e646f6dULL ^ key->key[1],
		0x6c7967656e657261ULL ^ key->key[0], 0x7465646279746573ULL ^ key->key[1]};
}

__always_inline void sip_block(sip_state &s, u64 m)
{
	s.v3 ^= m;
	sipround(s);
	sipround(s);
	s.v0 ^= m;
}

__always_inline u64 sip_final(sip_state &s, u64 b)
{
	sip_block(s, b);
	s.v2 ^= 0xff;
	sipround(s);
	sipround(s);
	sipround(s);
	sipround(s);
	return (s.v0 ^ s.v1) ^ (s.v2 ^ s.v3);
}

struct hsip_state {
	u32 v0, v1, v2, v3;
};

inline void hsipround(hsip_state &s)
{
	s.v0 += s.v1;
	s.v1 = rol32(s.v1, 5);
	s.v1 ^= s.v0;
	s.v0 = rol32(s.v0, 16);
	s.v2 += s.v3;
	s.v3 = rol32(s.v3, 8);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rol32(s.v3, 7);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rol32(s.v1, 13);
	s.v1 ^= s.v2;
	s.v2 = rol32(s.v2, 16);
}

inline hsip_state hsip_init(const hsiphash_key_t *key)
{
	return {key->key[0], key->key[1], key->key[0] ^ 0x6c796765U, key->key[1] ^ 0x74656462U};
}

inline void hsip_block(hsip_state &s, u32 m)
{
	s.v3 ^= m;
	hsipround(s);
	s.v0 ^= m;
}

inline u32 hsip_final(hsip_state &s, u32 b)
{
	hsip_block(s, b);
	s.v2 ^= 0xff;
	hsipround(s);
	hsipround(s);
	hsipround(s);
	return s.v1 ^ s.v3;
}

/*
 * Blocks as little-endian numbers from single-byte loads, written out in
 * 32-bit halves: a compiler may fuse the four loads of a half into one
 * where the processor allows any alignment, and no 64-bit shift by a
 * variable amount is left for a 32-bit processor to emulate.
 */
inline u32 load_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

inline u64 load_le64(const u8 *p) { return (u64)load_le32(p + 4) << 32 | load_le32(p); }

/* The n (0-7) trailing bytes at p, from the lowest byte upward. */
inline u64 load_le_tail64(const u8 *p, size_t n)
{
	u32 lo = 0, hi = 0;

	switch (n) {
	case 7:
		hi |= (u32)p[6] << 16;
		fallthrough;
	case 6:
		hi |= (u32)p[5] << 8;
		fallthrough;
	case 5:
		hi |= (u32)p[4];
		fallthrough;
	case 4:
		lo = load_le32(p);
		break;
	case 3:
		lo |= (u32)p[2] << 16;
		fallthrough;
	case 2:
		lo |= (u32)p[1] << 8;
		fallthrough;
	case 1:
		lo |= (u32)p[0];
		break;
	default:
		break;
	}
	return (u64)hi << 32 | lo;
}

/* The n (0-3) trailing bytes at p. */
inline u32 load_le_tail32(const u8 *p, size_t n) { return (u32)load_le_tail64(p, n); }

} // namespace

u64 siphash_1u64(u64 first, const siphash_key_t *key)
{
	sip_state s = sip_init(key);

	sip_block(s, first);
	return sip_final(s, 8ULL << 56);
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key)
{
	sip_state s = sip_init(key);

	sip_block(s, first);
	sip_block(s, second);
	return sip_final(s, 16ULL << 56);
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key)
{
	sip_state s = sip_init(key);

	sip_block(s, first);
	sip_block(s, second);
	sip_block(s, third);
	return sip_final(s, 24ULL << 56);
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 fourth, const siphash_key_t *key)
{
	sip_state s = sip_init(key);

	sip_block(s, first);
	sip_block(s, second);
	sip_block(s, third);
	sip_block(s, fourth);
	return sip_final(s, 32ULL << 56);
}

u64 siphash_1u32(u32 first, const siphash_key_t *key)
{
	sip_state s = sip_init(key);

	return sip_final(s, (4ULL << 56) | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key)
{
	sip_state s = sip_init(key);

	sip_block(s, (u64)second << 32 | first);
	return sip_final(s, (12ULL << 56) | third);
}

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - len % 8);
	sip_state s = sip_init(key);

	for (; p != end; p += 8)
		sip_block(s, load_le64(p));
	return sip_final(s, ((u64)(len & 0xff) << 56) | load_le_tail64(p, len % 8));
}

u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key)
{
	hsip_state s = hsip_init(key);

	hsip_block(s, first);
	return hsip_final(s, 4U << 24);
}

u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key)
{
	hsip_state s = hsip_init(key);

	hsip_block(s, first);
	hsip_block(s, second);
	return hsip_final(s, 8U << 24);
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key)
{
	hsip_state s = hsip_init(key);

	hsip_block(s, first);
	hsip_block(s, second);
	hsip_block(s, third);
	return hsip_final(s, 12U << 24);
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 fourth, const hsiphash_key_t *key)
{
	hsip_state s = hsip_init(key);

	hsip_block(s, first);
	hsip_block(s, second);
	hsip_block(s, third);
	hsip_block(s, fourth);
	return hsip_final(s, 16U << 24);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - len % 4);
	hsip_state s = hsip_init(key);

	for (; p != end; p += 4)
		hsip_block(s, load_le32(p));
	return hsip_final(s, ((u32)(len & 0xff) << 24) | load_le_tail32(p, len % 4));
}
