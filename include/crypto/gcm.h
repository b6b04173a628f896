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

/* What CCM shares with GCM (crypto/gcm.cpp). */

struct crypto_ahash;
struct crypto_attr;
struct crypto_template;

/* An AEAD over a CTR skcipher and a hash: the instance context... */
struct crypto_ctr_hash_spawns {
	struct crypto_spawn ctr;
	struct crypto_spawn hash;
	/* The mode's own request context. */
	u32 reqctx_size;
};
/* ...and the transform context. */
struct crypto_ctr_hash_ctx {
	struct crypto_skcipher *ctr;
	struct crypto_ahash *hash;
};
/* What tells the modes apart. */
struct crypto_ctr_hash_form {
	/* The name is "mode(" + the CTR name after "ctr(", the driver "mode_base(ctr,hash)". */
	const char *mode;
	/* The hash's name begins so (is exactly that, with hash_exact). */
	const char *hash_prefix;
	bool hash_exact;
	/* The CTR name after "ctr(" equals the hash name after the prefix. */
	bool same_cipher;
	/* Added to the hash lookup's mask. */
	u32 hash_mask;
	u32 ivsize;
	u32 reqctx_size;
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
};
/* Grabs the hash, then the CTR, checks both, fills the instance and registers it. */
int crypto_ctr_hash_create(struct crypto_template *tmpl, struct crypto_attr **tb, const struct crypto_ctr_hash_form *form,
			   const char *ctr_name, const char *hash_name);

/* The ESP forms rfc4106, rfc4543 and rfc4309: how they build the inner IV. */
struct crypto_esp_form {
	/* Bytes of nonce at the end of the key. */
	u32 nonce_size;
	/* The inner AEAD's IV size. */
	u32 inner_ivsize;
	/* Where the copy of the associated data stands in the IV buffer. */
	u32 ad_offset;
	/* The IV buffer behind the inner request. */
	u32 bufsize;
	void (*set_iv)(u8 *iv, const u8 *nonce, const u8 *req_iv);
};
struct crypto_esp_inst_ctx {
	struct crypto_spawn spawn;
	const struct crypto_esp_form *form;
};
struct crypto_esp_ctx {
	struct crypto_aead *child;
	u8 nonce[4];
};
struct crypto_esp_req_ctx {
	struct scatterlist src[3];
	struct scatterlist dst[3];
	/* The inner request; its context, then the IV buffer, follow it. */
	struct aead_request subreq;
};
/*
 * tmpl(inner) over an inner AEAD with the form's IV size and block size 1
 * (-EINVAL otherwise), with the common operations; the caller may change
 * them, then registers it with crypto_esp_register, which frees it on failure.
 */
struct aead_instance *crypto_esp_alloc(struct crypto_template *tmpl, struct crypto_attr **tb,
				       const struct crypto_esp_form *form);
int crypto_esp_register(struct crypto_template *tmpl, struct aead_instance *inst);

int crypto_gcm_start(void);
void crypto_gcm_stop(void);
