/*
 * The asynchronous hash interface, in the least form the I/O vector code
 * needs to feed a request's update operation. The transform and request
 * records keep the crypto API's field order; registration, lookup and the
 * rest of the type arrive with that API.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/refcount.h>

struct crypto_alg;
struct scatterlist;

struct crypto_tfm {
	refcount_t refcnt;
	u32 crt_flags;
	int node;
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *__crt_alg;
};

/* The header of every asynchronous request. */
struct crypto_request {
	struct list_head list;
	void (*complete)(void *data, int err);
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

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
