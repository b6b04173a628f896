/*
 * BLAKE2s of RFC 7693 (lib/crypto/blake2s.cpp): update, finalisation and
 * the compression function. Users set a state up themselves, keyed or not,
 * as RFC 7693 describes: h = IV with parameter word 0x01010000 ^ (key
 * length << 8) ^ digest length folded into h[0], and for a key, the key
 * zero-padded to one block as the first input.
 */
#pragma once

#include <zelvo/types.h>

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE 32
#define BLAKE2S_KEY_SIZE 32

#define BLAKE2S_IV0 0x6A09E667UL
#define BLAKE2S_IV1 0xBB67AE85UL
#define BLAKE2S_IV2 0x3C6EF372UL
#define BLAKE2S_IV3 0xA54FF53AUL
#define BLAKE2S_IV4 0x510E527FUL
#define BLAKE2S_IV5 0x9B05688CUL
#define BLAKE2S_IV6 0x1F83D9ABUL
#define BLAKE2S_IV7 0x5BE0CD19UL

struct blake2s_state {
	u32 h[8];
	u32 t[2]; /* bytes compressed, a 64-bit counter, low word first */
	u32 f[2]; /* f[0] all ones for the last block */
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen; /* 0..64: the last block always stays buffered */
	unsigned int outlen; /* digest bytes, 1..32 */
};

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen);
/* Writes outlen bytes and wipes the state. */
void blake2s_final(struct blake2s_state *state, u8 *out);
/*
 * Compresses nblocks consecutive 64-byte blocks, growing the counter by inc
 * for each: 64 for full blocks, the buffered length for the final one.
 */
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks,
			      const u32 inc);
