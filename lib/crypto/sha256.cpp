/*
 * SHA-256 and SHA-224. Message words and the bit count are big-endian and
 * read or written through the unaligned big-endian accessors, so input and
 * output may have any alignment.
 */
#include <crypto/sha2.h>
#include <crypto/utils.h>
#include <zelvo/fortify.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

const u32 SHA256_K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs r between 1 and 31, because r = 0 would shift left by 32, which is undefined for a 32-bit
// value; the callers below pass constants from 2 to 25.
inline u32 sha_ror32(u32 x, int r) { return (x >> r) | (x << (32 - r)); }

// Takes the bit of y where x is 1 and of z where x is 0: z ^ (y ^ z) leaves y, and z ^ 0 leaves z.
inline u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
inline u32 e0(u32 x) { return sha_ror32(x, 2) ^ sha_ror32(x, 13) ^ sha_ror32(x, 22); }
inline u32 e1(u32 x) { return sha_ror32(x, 6) ^ sha_ror32(x, 11) ^ sha_ror32(x, 25); }
inline u32 s0(u32 x) { return sha_ror32(x, 7) ^ sha_ror32(x, 18) ^ (x >> 3); }
inline u32 s1(u32 x) { return sha_ror32(x, 17) ^ sha_ror32(x, 19) ^ (x >> 10); }

/*
 * One round; the caller renames the eight words instead of moving them.
 * Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and b ^ c is the a ^ b of the
 * round before: each round leaves its a ^ b in ab for the next, which
 * takes it as bc.
 */
#define SHA256_ROUND(i, a, b, c, d, e, f, g, h, ab, bc)                          \
	do {                                                                     \
		u32 t1 = h + e1(e) + Ch(e, f, g) + SHA256_K[i] + W[i];           \
		ab = a ^ b;                                                      \
		u32 t2 = e0(a) + (b ^ (ab & bc));                                \
		d += t1;                                                         \
		h = t1 + t2;                                                     \
	} while (0)

/*
 * Compresses whole blocks with one schedule array, wiped once after the
 * last block of the call.
 */
void sha256_blocks(u32 state[8], const u8 *data, size_t nblocks)
{
	u32 W[64];

	// With nblocks at 0 the state stays as it was and only the wipe below runs.
	for (; nblocks; nblocks--, data += SHA256_BLOCK_SIZE) {
		for (int i = 0; i < 16; i++)
			W[i] = get_unaligned_be32(data + 4 * i);
		// Must run in ascending order, since each word reads one made two steps earlier: W[16]
		// comes from W[14], W[9], W[1] and W[0], and W[18] already needs W[16].
		for (int i = 16; i < 64; i++)
			W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];

		u32 a = state[0], b = state[1], c = state[2], d = state[3];
		u32 e = state[4], f = state[5], g = state[6], h = state[7];
		// The first round has no predecessor to leave it b ^ c, so m1 is seeded by hand. m0 can
		// start unset because that round writes it before any read.
		u32 m0, m1 = b ^ c;
		/* Fully unrolled, each round constant is an immediate operand. */
#pragma GCC unroll 8
		for (int i = 0; i < 64; i += 8) {
			// A round changes only d and h, so the next line passes the names shifted by one and
			// the fresh h becomes its a. After eight rounds every name is back in place, and the
			// last a ^ b sits in m1, where the next pass expects it.
			SHA256_ROUND(i, a, b, c, d, e, f, g, h, m0, m1);
			SHA256_ROUND(i + 1, h, a, b, c, d, e, f, g, m1, m0);
			SHA256_ROUND(i + 2, g, h, a, b, c, d, e, f, m0, m1);
			SHA256_ROUND(i + 3, f, g, h, a, b, c, d, e, m1, m0);
			SHA256_ROUND(i + 4, e, f, g, h, a, b, c, d, m0, m1);
			SHA256_ROUND(i + 5, d, e, f, g, h, a, b, c, m1, m0);
			SHA256_ROUND(i + 6, c, d, e, f, g, h, a, b, m0, m1);
			SHA256_ROUND(i + 7, b, c, d, e, f, g, h, a, m1, m0);
		}
		// The block's input state is added back to the round output, and the sum is the input of
		// the next block.
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
		state[5] += f;
		state[6] += g;
		state[7] += h;
	}
	memzero_explicit(W, sizeof(W));
}

// Between calls buf holds the count % 64 bytes that do not yet fill a block. With 60 bytes held
// and 200 arriving, 4 complete the buffered block, 192 are compressed straight from data as three
// blocks, and the last 4 are stored.
void sha256_buffer_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	// Has to be read before count grows, as it tells how much of buf is already filled.
	unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);

	sctx->count += len;
	if (partial + len >= SHA256_BLOCK_SIZE) {
		if (partial) {
			unsigned int fill = SHA256_BLOCK_SIZE - partial;
			memcpy_field_checked(sctx->buf + partial, data, fill, SHA256_BLOCK_SIZE - partial,
					     "sctx->buf + partial");
			data += fill;
			len -= fill;
			sha256_blocks(sctx->state, sctx->buf, 1);
		}
		unsigned int blocks = len / SHA256_BLOCK_SIZE;
		if (blocks) {
			sha256_blocks(sctx->state, data, blocks);
			data += blocks * SHA256_BLOCK_SIZE;
			len %= SHA256_BLOCK_SIZE;
		}
		// The buffered bytes have been consumed, so the tail goes to the start of buf.
		partial = 0;
	}
	if (len)
		memcpy_field_checked(sctx->buf + partial, data, len, SHA256_BLOCK_SIZE - partial,
				     "sctx->buf + partial");
}

void sha256_pad_final(struct sha256_state *sctx, u8 *out, unsigned int digest_size)
{
	unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);
	const unsigned int bit_offset = SHA256_BLOCK_SIZE - sizeof(__be64);

	// There is room for the marker byte, because partial is at most 63 here.
	sctx->buf[partial++] = 0x80;
	// The length field starts at byte 56. With 55 bytes buffered the marker brings partial to 56
	// and everything fits in one block; with 56 it becomes 57, so this block is zero-filled and
	// compressed, and the length goes into a second one.
	if (partial > bit_offset) {
		memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - partial);
		partial = 0;
		sha256_blocks(sctx->state, sctx->buf, 1);
	}
	memset(sctx->buf + partial, 0, bit_offset - partial);
	// count is in bytes, and the shift by 3 turns it into bits.
	put_unaligned_be64(sctx->count << 3, sctx->buf + bit_offset);
	sha256_blocks(sctx->state, sctx->buf, 1);

	// SHA-224 stores seven of the eight state words, 28 bytes; SHA-256 stores all eight.
	for (unsigned int i = 0; i < digest_size / 4; i++)
		put_unaligned_be32(sctx->state[i], out + 4 * i);
	// Clears state, count and buffered input together, so the context must be initialised again
	// before another message.
	memzero_explicit(sctx, sizeof(*sctx));
}

} // namespace

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	sha256_buffer_update(sctx, data, len);
}

void sha256_final(struct sha256_state *sctx, u8 out[SHA256_DIGEST_SIZE])
{
	sha256_pad_final(sctx, out, SHA256_DIGEST_SIZE);
}

// Differs from sha256_final only in the output length; the starting state that SHA-224 requires
// has to be in sctx before the first update.
void sha224_final(struct sha256_state *sctx, u8 out[SHA224_DIGEST_SIZE])
{
	sha256_pad_final(sctx, out, SHA224_DIGEST_SIZE);
}

void sha256(const u8 *data, unsigned int len, u8 out[SHA256_DIGEST_SIZE])
{
	struct sha256_state sctx;

	sha256_init(&sctx);
	sha256_update(&sctx, data, len);
	sha256_final(&sctx, out);
}

// 32 bytes of state, 8 of count and 64 of buffer make 104, with no padding between them.
static_assert(sizeof(struct sha256_state) == 104);
static_assert(offsetof(struct sha256_state, count) == 32);
static_assert(offsetof(struct sha256_state, buf) == 40);
