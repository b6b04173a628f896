/*
 * Counter-mode templates (crypto/ctr.cpp): "ctr" over a single-block
 * cipher, e.g. ctr(aes), and "rfc3686" over a ctr skcipher, the IPsec
 * form with a 4-byte nonce at the end of the key, an 8-byte IV and a
 * 32-bit block counter from 1.
 */
#pragma once

#include <crypto/skcipher.h>

#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16

struct crypto_rfc3686_ctx {
	struct crypto_skcipher *child;
	u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

/* At the inner transform's alignment in the request context. */
struct crypto_rfc3686_req_ctx {
	/* The counter block: nonce, IV, big-endian 1. */
	u8 iv[CTR_RFC3686_BLOCK_SIZE];
	/* The inner transform's own context follows it. */
	struct skcipher_request subreq;
};
static_assert(offsetof(struct crypto_rfc3686_req_ctx, subreq) == 16);
static_assert(sizeof(struct crypto_rfc3686_req_ctx) == 56);
static_assert(offsetof(struct crypto_rfc3686_ctx, nonce) == 4 && sizeof(struct crypto_rfc3686_ctx) == 8);

int crypto_ctr_start(void);
void crypto_ctr_stop(void);
