/* The RC4 stream cipher, also called ARC4 (lib/crypto/arc4.cpp). */
#pragma once

#include <zelvo/types.h>

#define ARC4_MIN_KEY_SIZE 1
#define ARC4_MAX_KEY_SIZE 256
#define ARC4_BLOCK_SIZE 1

struct arc4_context {
	u32 permutation[256]; /* byte values 0..255 */
	u32 index_x;          /* the keystream's i, already advanced by one */
	u32 index_y;
};

/* Always 0; the key length must be at least 1. */
int arc4_setkey(struct arc4_context *ctx, const u8 *in_key, unsigned int key_len);
/* out[i] = in[i] ^ keystream; out may be in. */
void arc4_crypt(struct arc4_context *ctx, u8 *out, const u8 *in, unsigned int len);
