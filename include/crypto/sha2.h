/* SHA-256 and SHA-224 of FIPS 180-4 (lib/crypto/sha256.cpp). */
#pragma once

#include <zelvo/types.h>

#define SHA224_DIGEST_SIZE 28
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

#define SHA224_H0 0xc1059ed8UL
#define SHA224_H1 0x367cd507UL
#define SHA224_H2 0x3070dd17UL
#define SHA224_H3 0xf70e5939UL
#define SHA224_H4 0xffc00b31UL
#define SHA224_H5 0x68581511UL
#define SHA224_H6 0x64f98fa7UL
#define SHA224_H7 0xbefa4fa4UL

#define SHA256_H0 0x6a09e667UL
#define SHA256_H1 0xbb67ae85UL
#define SHA256_H2 0x3c6ef372UL
#define SHA256_H3 0xa54ff53aUL
#define SHA256_H4 0x510e527fUL
#define SHA256_H5 0x9b05688cUL
#define SHA256_H6 0x1f83d9abUL
#define SHA256_H7 0x5be0cd19UL

/* Owned by its user; set up with the initial words and a count of 0. */
struct sha256_state {
	u32 state[SHA256_DIGEST_SIZE / 4];
	u64 count; /* bytes fed so far; count % 64 of them wait in buf */
	u8 buf[SHA256_BLOCK_SIZE];
};

static inline void sha256_init(struct sha256_state *sctx)
{
	const u32 h[8] = { SHA256_H0, SHA256_H1, SHA256_H2, SHA256_H3,
			   SHA256_H4, SHA256_H5, SHA256_H6, SHA256_H7 };
	for (int i = 0; i < 8; i++)
		sctx->state[i] = h[i];
	sctx->count = 0;
}

static inline void sha224_init(struct sha256_state *sctx)
{
	const u32 h[8] = { SHA224_H0, SHA224_H1, SHA224_H2, SHA224_H3,
			   SHA224_H4, SHA224_H5, SHA224_H6, SHA224_H7 };
	for (int i = 0; i < 8; i++)
		sctx->state[i] = h[i];
	sctx->count = 0;
}

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len);
/* Write the digest and zero the whole state. */
void sha256_final(struct sha256_state *sctx, u8 out[SHA256_DIGEST_SIZE]);
void sha224_final(struct sha256_state *sctx, u8 out[SHA224_DIGEST_SIZE]);
/* One-shot, on a state on the stack that is zeroed before returning. */
void sha256(const u8 *data, unsigned int len, u8 out[SHA256_DIGEST_SIZE]);
