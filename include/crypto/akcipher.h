/*
 * The akcipher type (crypto/akcipher.cpp, type code 6): public-key
 * algorithms that encrypt, decrypt, sign and verify one block between two
 * scatterlists with a public or private key, templates wrapping them, and
 * a synchronous layer that runs one operation on linear buffers.
 */
#pragma once

#include <crypto/registry.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>

struct crypto_akcipher;

/* A request; the implementation's context (reqsize bytes) follows it. */
struct akcipher_request {
	struct crypto_request base;
	struct scatterlist *src;
	/* None for an operation without output data (verify). */
	struct scatterlist *dst;
	u32 src_len;
	/* Room in dst on entry, bytes produced on return. */
	u32 dst_len;
	alignas(8) void *__ctx[];
};
static_assert(offsetof(struct akcipher_request, src) == 24);
static_assert(sizeof(struct akcipher_request) == 40);

struct akcipher_alg {
	int (*sign)(struct akcipher_request *req);
	int (*verify)(struct akcipher_request *req);
	int (*encrypt)(struct akcipher_request *req);
	int (*decrypt)(struct akcipher_request *req);
	int (*set_pub_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	int (*set_priv_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	/* The largest output of one operation. */
	unsigned int (*max_size)(struct crypto_akcipher *tfm);
	int (*init)(struct crypto_akcipher *tfm);
	void (*exit)(struct crypto_akcipher *tfm);
	/* 8-aligned like the crypto_instance it is inside an instance. */
	alignas(8) struct crypto_alg base;
};
static_assert(offsetof(struct akcipher_alg, base) == 40);

struct crypto_akcipher {
	/* Bytes of per-request context; set by the algorithm's init. */
	u32 reqsize;
	struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_akcipher, base) == 8);

/* An instance of a template: the record's crypto_alg is the crypto_instance. */
struct akcipher_instance {
	void (*free)(struct akcipher_instance *inst);
	union {
		struct {
			char head[offsetof(struct akcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct akcipher_alg alg;
	};
};
static_assert(offsetof(struct akcipher_instance, alg.base) == offsetof(struct akcipher_instance, s.base));

/*
 * One synchronous operation, on the caller's stack: the input is copied
 * into buf, the working buffer that follows the request context, and the
 * output taken from it.
 */
struct akcipher_sync_call {
	struct crypto_akcipher *tfm;
	const void *src;
	/* None: the input is followed by room for dlen output bytes. */
	void *dst;
	u32 slen;
	u32 dlen;
	struct akcipher_request *req;
	struct crypto_wait wait;
	struct scatterlist sg;
	u8 *buf;
};

extern const struct crypto_type crypto_akcipher_type;

static inline struct crypto_tfm *crypto_akcipher_tfm(struct crypto_akcipher *tfm) { return &tfm->base; }
static inline struct crypto_akcipher *__crypto_akcipher_tfm(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_akcipher, base);
}
static inline struct akcipher_alg *__crypto_akcipher_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct akcipher_alg, base);
}
static inline struct akcipher_alg *crypto_akcipher_alg(struct crypto_akcipher *tfm)
{
	return __crypto_akcipher_alg(tfm->base.alg);
}
static inline void *akcipher_tfm_ctx(struct crypto_akcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_akcipher_reqsize(struct crypto_akcipher *tfm) { return tfm->reqsize; }
static inline void akcipher_set_reqsize(struct crypto_akcipher *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }

static inline void *akcipher_request_ctx(struct akcipher_request *req) { return req->__ctx; }
static inline struct crypto_akcipher *crypto_akcipher_reqtfm(struct akcipher_request *req)
{
	return __crypto_akcipher_tfm(req->base.tfm);
}
static inline void akcipher_request_set_tfm(struct akcipher_request *req, struct crypto_akcipher *tfm)
{
	req->base.tfm = crypto_akcipher_tfm(tfm);
}
static inline void akcipher_request_set_callback(struct akcipher_request *req, u32 flags,
						 void (*complete)(void *data, int err), void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void akcipher_request_set_crypt(struct akcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int src_len, unsigned int dst_len)
{
	req->src = src;
	req->dst = dst;
	req->src_len = src_len;
	req->dst_len = dst_len;
}
/* A zeroed request with room for the transform's context, or none. */
static inline struct akcipher_request *akcipher_request_alloc(struct crypto_akcipher *tfm, gfp_t gfp)
{
	auto *req = (struct akcipher_request *)kzalloc(sizeof(struct akcipher_request) + tfm->reqsize, gfp);
	if (req)
		akcipher_request_set_tfm(req, tfm);
	return req;
}
static inline void akcipher_request_free(struct akcipher_request *req) { kfree_sensitive(req); }

/* A transform, or an error pointer. */
struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_akcipher(struct crypto_akcipher *tfm)
{
	crypto_destroy_tfm(tfm, crypto_akcipher_tfm(tfm));
}

/* The operations; -EINPROGRESS and -EBUSY mean completion by callback. */
static inline int crypto_akcipher_encrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_akcipher_decrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}
static inline int crypto_akcipher_sign(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->sign(req);
}
/* The source holds the signature (src_len bytes) followed by the expected digest (dst_len bytes). */
static inline int crypto_akcipher_verify(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->verify(req);
}
/* Keys are DER as the algorithm defines them. */
static inline int crypto_akcipher_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}
static inline int crypto_akcipher_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}
static inline unsigned int crypto_akcipher_maxsize(struct crypto_akcipher *tfm)
{
	return crypto_akcipher_alg(tfm)->max_size(tfm);
}

/* One operation on linear buffers; they sleep. Encrypt gives 0, decrypt the bytes produced. */
int crypto_akcipher_sync_encrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen);
int crypto_akcipher_sync_decrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen);
/* The two halves of a synchronous operation, for other synchronous wrappers. */
int crypto_akcipher_sync_prep(struct akcipher_sync_call *data);
int crypto_akcipher_sync_post(struct akcipher_sync_call *data, int err);

/*
 * For a signature front end whose transform header is tfm: an akcipher
 * transform on the same algorithm, kept as the first word of the header's
 * context and freed by its exit hook.
 */
int crypto_init_akcipher_ops_sig(struct crypto_tfm *tfm);

int crypto_register_akcipher(struct akcipher_alg *alg);
void crypto_unregister_akcipher(struct akcipher_alg *alg);

static inline struct crypto_instance *akcipher_crypto_instance(struct akcipher_instance *inst)
{
	return &inst->s.base;
}
static inline struct akcipher_instance *akcipher_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct akcipher_instance, s.base);
}
static inline struct akcipher_instance *akcipher_alg_instance(struct crypto_akcipher *tfm)
{
	return akcipher_instance(container_of(tfm->base.alg, struct crypto_instance, alg));
}
static inline void *akcipher_instance_ctx(struct akcipher_instance *inst)
{
	return crypto_instance_ctx(akcipher_crypto_instance(inst));
}
/* -EINVAL (with a warning) for an instance without free. */
int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst);
int crypto_grab_akcipher(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
			 u32 mask);
static inline struct akcipher_alg *crypto_spawn_akcipher_alg(struct crypto_spawn *spawn)
{
	return __crypto_akcipher_alg(spawn->alg);
}
static inline struct crypto_akcipher *crypto_spawn_akcipher(struct crypto_spawn *spawn)
{
	return (struct crypto_akcipher *)crypto_spawn_tfm2(spawn);
}
