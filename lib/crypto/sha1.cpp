/*
 * The SHA-1 compression function. The message schedule lives in the
 * caller's 16-word workspace, used as a circular buffer, so a compression
 * needs no more than that on top of the digest.
 */
#include <crypto/sha1.h>
#include <zelvo/unaligned.h>

namespace {

inline u32 sha1_rol32(u32 x, int r) { return (x << r) | (x >> (32 - r)); }

inline u32 sha1_ch(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
inline u32 sha1_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
inline u32 sha1_maj(u32 b, u32 c, u32 d) { return (b & c) | (d & (b | c)); }

} // namespace

/* Word t of the schedule: loaded for t < 16, then derived in place mod 16. */
#define SHA1_W(t)                                                                      \
	((t) < 16 ? (W[(t)] = get_unaligned_be32(data + 4 * (t)))                      \
		  : (W[(t) & 15] = sha1_rol32(W[((t) - 3) & 15] ^ W[((t) - 8) & 15] ^ \
						      W[((t) - 14) & 15] ^ W[(t) & 15],  \
					      1)))

/* One step; the caller renames the five words instead of moving them. */
#define SHA1_STEP(t, a, b, c, d, e, fn, k)                              \
	do {                                                            \
		e += sha1_rol32(a, 5) + fn(b, c, d) + (k) + SHA1_W(t); \
		b = sha1_rol32(b, 30);                                  \
	} while (0)

#define SHA1_FIVE(t, fn, k)                              \
	do {                                             \
		SHA1_STEP((t), A, B, C, D, E, fn, k);    \
		SHA1_STEP((t) + 1, E, A, B, C, D, fn, k); \
		SHA1_STEP((t) + 2, D, E, A, B, C, fn, k); \
		SHA1_STEP((t) + 3, C, D, E, A, B, fn, k); \
		SHA1_STEP((t) + 4, B, C, D, E, A, fn, k); \
	} while (0)

void sha1_init(u32 *digest)
{
	digest[0] = SHA1_H0;
	digest[1] = SHA1_H1;
	digest[2] = SHA1_H2;
	digest[3] = SHA1_H3;
	digest[4] = SHA1_H4;
}

void sha1_transform(u32 *digest, const u8 *data, u32 *W)
{
	u32 A = digest[0], B = digest[1], C = digest[2], D = digest[3], E = digest[4];

	for (int t = 0; t < 20; t += 5)
		SHA1_FIVE(t, sha1_ch, 0x5a827999u);
	for (int t = 20; t < 40; t += 5)
		SHA1_FIVE(t, sha1_parity, 0x6ed9eba1u);
	for (int t = 40; t < 60; t += 5)
		SHA1_FIVE(t, sha1_maj, 0x8f1bbcdcu);
	for (int t = 60; t < 80; t += 5)
		SHA1_FIVE(t, sha1_parity, 0xca62c1d6u);

	digest[0] += A;
	digest[1] += B;
	digest[2] += C;
	digest[3] += D;
	digest[4] += E;
}
