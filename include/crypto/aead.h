/*
 * The aead type (crypto/aead.cpp, type code 3): algorithms that encrypt
 * and authenticate in one operation. A request's lists start with assoclen
 * bytes of associated data, authenticated but not encrypted, followed by
 * the text; a decryption's text ends with the tag. The GCM, CCM and
 * encrypt-then-MAC templates provide the algorithms.
 */
#pragma once

#include <crypto/registry.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

struct crypto_skcipher;
struct scatterlist;

/* Limit of maxauthsize, ivsize and chunksize. */
constexpr unsigned int AEAD_MAX_SIZE = 512;
static_assert(AEAD_MAX_SIZE == 512);

struct crypto_aead;
struct aead_request;

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	/* Optional: refuses tag sizes the algorithm cannot produce. */
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*init)(struct crypto_aead *tfm);
	void (*exit)(struct crypto_aead *tfm);
	u32 ivsize;
	/* The largest tag. */
	u32 maxauthsize;
	u32 chunksize;
	/* At 8 bytes, where an instance's crypto_instance stands. */
	alignas(8) struct crypto_alg base;
};

struct crypto_aead {
	/* The tag length in use. */
	u32 authsize;
	/* Bytes of per-request context; set by the algorithm's init. */
	u32 reqsize;
	struct crypto_tfm base;
};

static_assert(offsetof(struct aead_alg, base) == 40);
static_assert(offsetof(struct crypto_aead, base) == 8);

/* A request; the implementation's context (reqsize bytes) follows it. */
struct aead_request {
	struct crypto_request base;
	/* Bytes of associated data at the start of src and dst. */
	u32 assoclen;
	/* Plaintext bytes when encrypting; ciphertext with the tag when decrypting. */
	u32 cryptlen;
	u8 *iv;
	struct scatterlist *src;
	/* May be src. */
	struct scatterlist *dst;
	alignas(8) void *__ctx[];
};
static_assert(offsetof(struct aead_request, assoclen) == 24);
static_assert(sizeof(struct aead_request) == 48);

/* An instance of a template: the record's crypto_alg is the crypto_instance. */
struct aead_instance {
	void (*free)(struct aead_instance *inst);
	union {
		struct {
			char head[offsetof(struct aead_alg, base)];
			struct crypto_instance base;
		} s;
		struct aead_alg alg;
	};
};
static_assert(offsetof(struct aead_instance, alg.base) == offsetof(struct aead_instance, s.base));

extern const struct crypto_type crypto_aead_type;

static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_aead, base);
}
static inline struct aead_alg *__crypto_aead_alg(struct crypto_alg *alg) { return container_of(alg, struct aead_alg, base); }
static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm) { return __crypto_aead_alg(tfm->base.alg); }
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm) { return tfm->base.alg->align_mask; }
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->ivsize; }
static inline unsigned int crypto_aead_chunksize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->chunksize; }
static inline unsigned int crypto_aead_maxauthsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->maxauthsize; }
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm) { return tfm->authsize; }
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return tfm->reqsize; }
static inline void crypto_aead_set_reqsize(struct crypto_aead *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return tfm->base.flags; }
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags) { tfm->base.flags |= flags; }
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags) { tfm->base.flags &= ~flags; }

static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req) { return __crypto_aead_cast(req->base.tfm); }
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }
static inline u32 aead_request_flags(struct aead_request *req) { return req->base.flags; }
static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(tfm);
}
static inline void aead_request_set_callback(struct aead_request *req, u32 flags,
					     void (*complete)(void *data, int err), void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src, struct scatterlist *dst,
					  unsigned int cryptlen, u8 *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}
static inline void aead_request_set_ad(struct aead_request *req, unsigned int assoclen) { req->assoclen = assoclen; }
static inline void aead_request_complete(struct aead_request *req, int err) { req->base.complete(req->base.data, err); }

/* A transform, or an error pointer. */
struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm)); }
/* A request for the transform, zero-filled, or none; freed zeroed. */
struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp);
void aead_request_free(struct aead_request *req);

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
/* -ENOKEY without a key; else the algorithm's result (-EINPROGRESS, -EBUSY: completion by callback). */
int crypto_aead_encrypt(struct aead_request *req);
/* Also -EINVAL when cryptlen leaves no room for the tag. */
int crypto_aead_decrypt(struct aead_request *req);

int crypto_register_aead(struct aead_alg *alg);
void crypto_unregister_aead(struct aead_alg *alg);
/* In order; a failure unregisters the ones before it, last first. */
int crypto_register_aeads(struct aead_alg *algs, int count);
void crypto_unregister_aeads(struct aead_alg *algs, int count);

static inline struct crypto_instance *aead_crypto_instance(struct aead_instance *inst) { return &inst->s.base; }
static inline struct aead_instance *aead_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct aead_instance, s.base);
}
static inline struct aead_instance *aead_alg_instance(struct crypto_aead *tfm)
{
	return aead_instance(container_of(tfm->base.alg, struct crypto_instance, alg));
}
static inline void *aead_instance_ctx(struct aead_instance *inst) { return crypto_instance_ctx(aead_crypto_instance(inst)); }
int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst);

int crypto_grab_aead(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type, u32 mask);
static inline struct aead_alg *crypto_spawn_aead_alg(struct crypto_spawn *spawn) { return __crypto_aead_alg(spawn->alg); }
static inline struct crypto_aead *crypto_spawn_aead(struct crypto_spawn *spawn)
{
	return (struct crypto_aead *)crypto_spawn_tfm2(spawn);
}

/*
 * The steps every AEAD template's create shares. aead_alloc_instance
 * checks the type attribute (its mask for every inner lookup in *mask) and
 * returns a zeroed instance with ctx_size bytes of context, or an error
 * pointer; crypto_alg_format_name fills a 128-byte name field, or gives
 * -ENAMETOOLONG.
 */
struct aead_instance *aead_alloc_instance(struct crypto_attr **tb, unsigned int ctx_size, u32 *mask);
__attribute__((format(printf, 2, 3))) int crypto_alg_format_name(char *field, const char *fmt, ...);

/*
 * Copies nbytes from src to dst with the shared null skcipher, a
 * synchronous request on the stack with the given request flags.
 */
int crypto_aead_copy_null(struct crypto_skcipher *null, u32 flags, struct scatterlist *src, struct scatterlist *dst,
			  unsigned int nbytes);
/*
 * sg = [head (headlen bytes), list from offset len on]: the rest takes
 * sg[1..2], or is chained behind the head when it is an entry of list.
 */
void crypto_aead_head_list(struct scatterlist sg[3], void *head, unsigned int headlen, struct scatterlist *list,
			   unsigned int len);
