/*
 * GCM as AEAD templates (crypto/gcm.cpp): "gcm" over a cipher name,
 * "gcm_base" over a CTR skcipher and GHASH named explicitly, and the ESP
 * forms "rfc4106" (GCM with the nonce at the end of the key) and
 * "rfc4543" (GMAC: everything authenticated, nothing encrypted).
 */
#pragma once

#include <crypto/aead.h>
#include <crypto/skcipher.h>
#include <zelvo/scatterlist.h>

#define GCM_AES_IV_SIZE 12
#define GCM_RFC4106_IV_SIZE 8
#define GCM_RFC4543_IV_SIZE 8
/* The nonce at the end of an rfc4106 or rfc4543 key. */
#define GCM_RFC4106_NONCE_SIZE 4

struct aead_request;

/* How far hashing has come, and what runs when it is done. */
struct crypto_gcm_ghash_ctx {
	struct scatterlist *src;
	u32 cryptlen;
	int (*complete)(struct aead_request *req, u32 flags);
};

/* The request context of "gcm", at the transform's alignment. */
struct crypto_gcm_req_priv_ctx {
	/* The initial counter block J0. */
	u8 iv[16];
	/* Zero, then E(K, J0), then the tag. */
	u8 auth_tag[16];
	/* The length block, then the GHASH result, then the received tag. */
	u8 iauth_tag[16];
	struct scatterlist src[3];
	struct scatterlist dst[3];
	struct scatterlist sg;
	struct crypto_gcm_ghash_ctx ghash_ctx;
	/* The CTR or the GHASH request (never both at once), with its own context. */
	alignas(8) u8 inner[];
};

int crypto_gcm_start(void);
void crypto_gcm_stop(void);
