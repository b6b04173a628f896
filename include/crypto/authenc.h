/*
 * Encrypt-then-MAC AEAD templates (crypto/authenc.cpp,
 * crypto/authencesn.cpp): authenc(hash,cipher), and authencesn for ESP
 * with 64-bit sequence numbers, whose high half is authenticated but not
 * sent. Both take their two keys in one blob:
 *   0  2  record length, 8 (processor byte order)
 *   2  2  record type, 1: the encryption key length (processor byte order)
 *   4  4  encryption key length, big-endian
 *   8     the authentication key, then the encryption key at the end
 */
#pragma once

#include <crypto/templates.h>
#include <zelvo/scatterlist.h>
#include <zelvo/types.h>

#define CRYPTO_AUTHENC_KEYA_PARAM 1

/* The blob's parameter record. */
struct crypto_authenc_key_param {
	u16 rta_len;
	u16 rta_type;
	u8 enckeylen[4];
};
static_assert(sizeof(struct crypto_authenc_key_param) == 8);

/* A parsed blob: the two keys point into it. */
struct crypto_authenc_keys {
	const u8 *authkey;
	const u8 *enckey;
	u32 authkeylen;
	u32 enckeylen;
};

/* 0 with keys filled, or -EINVAL for a malformed blob. */
int crypto_authenc_extractkeys(struct crypto_authenc_keys *keys, const u8 *key, unsigned int keylen);

int crypto_authenc_start(void);
void crypto_authenc_stop(void);
int crypto_authencesn_start(void);
void crypto_authencesn_stop(void);

/* What the two templates share (crypto/authenc.cpp). */
struct aead_alg;
struct crypto_aead;
struct crypto_ahash;
struct aead_request;
struct crypto_attr;
struct crypto_skcipher;
struct crypto_template;

struct authenc_instance_ctx {
	struct crypto_spawn auth;
	struct crypto_spawn enc;
	/* Where the inner requests start in the request context's tail. */
	u32 reqoff;
};

struct crypto_authenc_ctx {
	u32 reqoff;
	struct crypto_ahash *auth;
	struct crypto_skcipher *enc;
	struct crypto_skcipher *null;
};

/* The request context: views after the associated data, then the tail. */
struct authenc_request_ctx {
	struct scatterlist src[2];
	struct scatterlist dst[2];
	/* Computed and received digests at the hash's alignment, the inner request at reqoff. */
	alignas(8) u8 tail[];
};

/*
 * Builds and registers tmpl(hash,cipher) with the given init, setauthsize,
 * encrypt and decrypt; the other operations are the shared ones.
 */
int crypto_authenc_create_common(struct crypto_template *tmpl, struct crypto_attr **tb, const struct aead_alg *ops);
/* Both keys from the blob; the parsed record is wiped. */
int crypto_authenc_setkey(struct crypto_aead *authenc, const u8 *key, unsigned int keylen);
/* Opens hash, cipher and the shared null skcipher, and sets the request size for reqoff. */
int crypto_authenc_init_pair(struct crypto_aead *tfm, u32 reqoff);
void crypto_authenc_exit_tfm(struct crypto_aead *tfm);
/* The digest area and the inner request of a request. */
u8 *crypto_authenc_hash_area(struct aead_request *req);
void *crypto_authenc_inner(struct aead_request *req);
