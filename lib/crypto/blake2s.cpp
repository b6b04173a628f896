/*
 * BLAKE2s. The random generator hashes its entropy input with it, so the
 * rounds are unrolled, full blocks of long inputs are compressed straight
 * from the caller's memory, and the state is wiped on finalisation.
 * Message words and the digest are little-endian and converted explicitly.
 */
#include <crypto/blake2s.h>
#include <crypto/utils.h>
#include <zelvo/fortify.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

const u32 blake2s_iv[8] = {
	BLAKE2S_IV0, BLAKE2S_IV1, BLAKE2S_IV2, BLAKE2S_IV3,
	BLAKE2S_IV4, BLAKE2S_IV5, BLAKE2S_IV6, BLAKE2S_IV7,
};

// Row r gives the message word order for round r: G number i takes entries 2i and 2i+1. Each row
// is a permutation of 0 to 15, so a round uses every message word exactly once.
const u8 blake2s_sigma[10][16] = {
	{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
	{ 14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3 },
	{ 11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4 },
	{ 7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8 },
	{ 9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13 },
	{ 2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9 },
	{ 12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11 },
	{ 13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10 },
	{ 6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5 },
	{ 10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0 },
};

// r must stay within 1 to 31, since r = 0 would shift by the full 32 bits, which is undefined.
inline u32 b2s_ror32(u32 x, int r) { return (x >> r) | (x << (32 - r)); }

inline void blake2s_increment_counter(struct blake2s_state *state, const u32 inc)
{
	// t[0] and t[1] form one 64-bit byte count. An unsigned sum smaller than its addend has
	// wrapped: 0xffffffc0 + 64 gives 0, and 0 < 64 carries one into t[1].
	state->t[0] += inc;
	state->t[1] += (state->t[0] < inc);
}

} // namespace

// inc is the number of message bytes each block adds to the counter: a full block from
// blake2s_update, perhaps fewer from blake2s_final. With nblocks zero the state is untouched.
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks,
			      const u32 inc)
{
	u32 m[16];
	u32 v[16];

	while (nblocks > 0) {
		// The count must include this block before it is mixed into v[12] and v[13].
		blake2s_increment_counter(state, inc);
		for (int i = 0; i < 16; i++)
			m[i] = get_unaligned_le32(block + 4 * i);
		for (int i = 0; i < 8; i++)
			v[i] = state->h[i];
		v[8] = blake2s_iv[0];
		v[9] = blake2s_iv[1];
		v[10] = blake2s_iv[2];
		v[11] = blake2s_iv[3];
		v[12] = blake2s_iv[4] ^ state->t[0];
		v[13] = blake2s_iv[5] ^ state->t[1];
		v[14] = blake2s_iv[6] ^ state->f[0];
		v[15] = blake2s_iv[7] ^ state->f[1];

#define G(r, i, a, b, c, d)                                      \
	do {                                                     \
		a += b + m[blake2s_sigma[r][2 * i + 0]];         \
		d = b2s_ror32(d ^ a, 16);                        \
		c += d;                                          \
		b = b2s_ror32(b ^ c, 12);                        \
		a += b + m[blake2s_sigma[r][2 * i + 1]];         \
		d = b2s_ror32(d ^ a, 8);                         \
		c += d;                                          \
		b = b2s_ror32(b ^ c, 7);                         \
	} while (0)

// The first four G calls mix the columns of the 4x4 matrix v, the last four its diagonals.
#define ROUND(r)                                                 \
	do {                                                     \
		G(r, 0, v[0], v[4], v[8], v[12]);                \
		G(r, 1, v[1], v[5], v[9], v[13]);                \
		G(r, 2, v[2], v[6], v[10], v[14]);               \
		G(r, 3, v[3], v[7], v[11], v[15]);               \
		G(r, 4, v[0], v[5], v[10], v[15]);               \
		G(r, 5, v[1], v[6], v[11], v[12]);               \
		G(r, 6, v[2], v[7], v[8], v[13]);                \
		G(r, 7, v[3], v[4], v[9], v[14]);                \
	} while (0)

		ROUND(0);
		ROUND(1);
		ROUND(2);
		ROUND(3);
		ROUND(4);
		ROUND(5);
		ROUND(6);
		ROUND(7);
		ROUND(8);
		ROUND(9);

#undef G
#undef ROUND

		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];

		block += BLAKE2S_BLOCK_SIZE;
		--nblocks;
	}
}

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (!inlen)
		return;
	// Strictly greater: input that exactly fills the buffer stays there, because the last block
	// must be compressed with the final flag set. With buflen 10 and inlen 200, 54 bytes complete
	// the buffer and 146 remain; two blocks are then compressed directly and 18 bytes are
	// buffered.
	if (inlen > fill) {
		memcpy_field_checked(state->buf + state->buflen, in, fill,
				     field_room(BLAKE2S_BLOCK_SIZE, state->buflen),
				     "state->buf + state->buflen");
		blake2s_compress_generic(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	// Reached with this much input only when the buffer is empty, so bypassing it keeps the bytes
	// in order.
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		/* Keep the last block, full or not, for finalisation. */
		const size_t nblocks = DIV_ROUND_UP(inlen, BLAKE2S_BLOCK_SIZE);
		blake2s_compress_generic(state, in, nblocks - 1, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * (nblocks - 1);
		inlen -= BLAKE2S_BLOCK_SIZE * (nblocks - 1);
	}
	memcpy_field_checked(state->buf + state->buflen, in, inlen,
			     field_room(BLAKE2S_BLOCK_SIZE, state->buflen), "state->buf + state->buflen");
	state->buflen += (unsigned int)inlen;
}

void blake2s_final(struct blake2s_state *state, u8 *out)
{
	u8 digest[BLAKE2S_HASH_SIZE];

	// Inverts v[14] in the last compression, setting the final block apart from all earlier ones.
	state->f[0] = ~0u;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	// Counts only the buffered message bytes, not the zero padding.
	blake2s_compress_generic(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(state->h[i], digest + 4 * i);
	// outlen may be shorter than the full digest but must not exceed it; it is read before the
	// state is wiped, after which the state needs initialising again.
	memcpy(out, digest, state->outlen);
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(state, sizeof(*state));
}

static_assert(sizeof(struct blake2s_state) == 120);
static_assert(offsetof(struct blake2s_state, buf) == 48);
static_assert(offsetof(struct blake2s_state, outlen) == 116);
