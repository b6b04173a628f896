/*
 * The asynchronous compression type "acomp" (crypto/acompress.cpp): the
 * callers' interface, with requests that carry scatterlists. A transform
 * opens a native acomp algorithm or, through the same lookup, any scomp
 * algorithm (<crypto/scompress.h>), whose requests are then served
 * synchronously over a shared pair of linear scratch buffers.
 */
#pragma once

#include <crypto/registry.h>

struct scatterlist;

/* A request; the per-request context of reqsize bytes follows it. */
struct acomp_request {
	struct crypto_request base;
	struct scatterlist *src;
	/* None: a list of the produced length is allocated for the result. */
	struct scatterlist *dst;
	u32 slen;
	/* The destination's capacity on entry, the bytes produced on return. */
	u32 dlen;
	u32 flags;
	void *__ctx[];
};

/* Request flags: dst was allocated on the request's behalf and goes with it. */
#define ACOMP_REQUEST_OWNS_DST 0x1U

/* The acomp front end of a transform. */
struct crypto_acomp {
	int (*compress)(struct acomp_request *req);
	int (*decompress)(struct acomp_request *req);
	void (*dst_free)(struct scatterlist *dst);
	u32 reqsize;
	struct crypto_tfm base;
};

/* A native asynchronous compression algorithm. */
struct acomp_alg {
	int (*compress)(struct acomp_request *req);
	int (*decompress)(struct acomp_request *req);
	/* Frees a destination list the algorithm allocated. */
	void (*dst_free)(struct scatterlist *dst);
	int (*init)(struct crypto_acomp *tfm);
	void (*exit)(struct crypto_acomp *tfm);
	/* Bytes of per-request context. */
	u32 reqsize;
	struct crypto_alg base;
};

extern const struct crypto_type crypto_acomp_type;

static inline struct crypto_tfm *crypto_acomp_tfm(struct crypto_acomp *tfm) { return &tfm->base; }
static inline struct crypto_acomp *__crypto_acomp_tfm(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_acomp, base);
}
static inline struct acomp_alg *__crypto_acomp_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct acomp_alg, base);
}
static inline struct crypto_acomp *crypto_acomp_reqtfm(struct acomp_request *req)
{
	return __crypto_acomp_tfm(req->base.tfm);
}
static inline void *acomp_tfm_ctx(struct crypto_acomp *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *acomp_request_ctx(struct acomp_request *req) { return req->__ctx; }

/* A transform, or an error pointer. */
struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
struct crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask, int node);
static inline void crypto_free_acomp(struct crypto_acomp *tfm) { crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm)); }

/* A zeroed request for the transform (may sleep), or none. */
struct acomp_request *acomp_request_alloc(struct crypto_acomp *tfm);
/* Frees the request, with its working context and any list allocated for it. */
void acomp_request_free(struct acomp_request *req);

/*
 * The data of a request. Without a destination list one of the produced
 * length is allocated; the request then owns it and frees it with itself.
 */
static inline void acomp_request_set_data(struct acomp_request *req, struct scatterlist *src,
					  struct scatterlist *dst, unsigned int slen, unsigned int dlen)
{
	req->src = src;
	req->dst = dst;
	req->slen = slen;
	req->dlen = dlen;
	if (dst)
		req->flags &= ~ACOMP_REQUEST_OWNS_DST;
	else
		req->flags |= ACOMP_REQUEST_OWNS_DST;
}

/* The transform's operations; over scomp they complete before they return. */
static inline int crypto_acomp_compress(struct acomp_request *req) { return crypto_acomp_reqtfm(req)->compress(req); }
static inline int crypto_acomp_decompress(struct acomp_request *req)
{
	return crypto_acomp_reqtfm(req)->decompress(req);
}

int crypto_register_acomp(struct acomp_alg *alg);
void crypto_unregister_acomp(struct acomp_alg *alg);
/* In order; a failure unregisters the ones before it, last first. */
int crypto_register_acomps(struct acomp_alg *algs, int count);
/* From the last to the first. */
void crypto_unregister_acomps(struct acomp_alg *algs, int count);
