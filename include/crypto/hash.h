/*
 * The asynchronous hash interface, in the least form the I/O vector code
 * needs to feed a request's update operation; the rest of the type
 * arrives with the hash types. The transform and request headers are the
 * registry's (<crypto/registry.h>).
 */
#pragma once

#include <crypto/registry.h>

struct scatterlist;

struct ahash_request;

struct crypto_ahash {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int statesize;
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct ahash_request {
	struct crypto_request base;
	unsigned int len;
	struct scatterlist *src;
	u8 *result;
	struct ahash_request *sub;
	void *__ctx[];
};

static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return container_of(req->base.tfm, struct crypto_ahash, base);
}

static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
					   unsigned int nbytes)
{
	req->src = src;
	req->len = nbytes;
	req->result = result;
}

static inline int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }
