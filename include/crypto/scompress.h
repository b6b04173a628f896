/*
 * The synchronous compression type "scomp" (crypto/scompress.cpp): an
 * algorithm is a pair of plain buffer-to-buffer functions and a working
 * context per user. Its users are acomp transforms (<crypto/acompress.h>):
 * their requests are copied into a shared pair of linear scratch buffers,
 * run through the scomp functions and copied out.
 */
#pragma once

#include <crypto/acompress.h>
#include <crypto/registry.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>

/* The scomp front end: the bare transform. */
struct crypto_scomp {
	struct crypto_tfm base;
};

struct scomp_alg {
	/* A working context, or an error pointer. */
	void *(*alloc_ctx)(struct crypto_scomp *tfm);
	void (*free_ctx)(struct crypto_scomp *tfm, void *ctx);
	/* *dlen: the capacity on entry, the bytes produced after success. */
	int (*compress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			void *ctx);
	int (*decompress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			  void *ctx);
	struct crypto_alg base;
};

extern const struct crypto_type crypto_scomp_type;

static inline struct crypto_scomp *__crypto_scomp_tfm(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_scomp, base);
}
static inline struct scomp_alg *crypto_scomp_alg(struct crypto_scomp *tfm)
{
	return container_of(tfm->base.alg, struct scomp_alg, base);
}

int crypto_register_scomp(struct scomp_alg *alg);
void crypto_unregister_scomp(struct scomp_alg *alg);
/* In order; a failure unregisters the ones before it, last first. */
int crypto_register_scomps(struct scomp_alg *algs, int count);
/* From the last to the first. */
void crypto_unregister_scomps(struct scomp_alg *algs, int count);

/*
 * A compressor offered both ways: its legacy record first, then its scomp
 * records; a failure of the latter takes the legacy record off again.
 */
int crypto_register_compressor(struct crypto_alg *legacy, struct scomp_alg *algs, int count);
void crypto_unregister_compressor(struct crypto_alg *legacy, struct scomp_alg *algs, int count);

/*
 * Such a compressor has one pair of buffer functions for both kinds of
 * record: (source, length, destination, in/out length, working context),
 * the context being the legacy transform's (what context() finds in it)
 * or the scomp working context. The operations of the records over them:
 */
typedef int (*crypto_comp_buffer_fn)(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx);

template <crypto_comp_buffer_fn fn, void *(*context)(struct crypto_tfm *) = crypto_tfm_ctx>
int crypto_comp_legacy_op(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return fn(src, slen, dst, dlen, context(tfm));
}

template <crypto_comp_buffer_fn fn>
int crypto_comp_scomp_op(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			 void *ctx)
{
	return fn(src, slen, dst, dlen, ctx);
}

/*
 * And its working state, a Ctx set up by init and torn down by exit: in
 * the legacy transform's context, or as an scomp working context
 * allocated zeroed (may sleep) and freed with the zeroing free.
 */
template <typename Ctx, int (*init)(Ctx *)> int crypto_comp_legacy_init(struct crypto_tfm *tfm)
{
	return init((Ctx *)crypto_tfm_ctx(tfm));
}

template <typename Ctx, void (*exit)(Ctx *)> void crypto_comp_legacy_exit(struct crypto_tfm *tfm)
{
	exit((Ctx *)crypto_tfm_ctx(tfm));
}

template <typename Ctx, int (*init)(Ctx *)> void *crypto_scomp_ctx_new(struct crypto_scomp *tfm)
{
	Ctx *ctx = (Ctx *)kzalloc(sizeof(Ctx), GFP_KERNEL);

	if (!ctx)
		return ERR_PTR(-ENOMEM);
	int err = init(ctx);
	if (err) {
		kfree(ctx);
		return ERR_PTR(err);
	}
	return ctx;
}

template <typename Ctx, void (*exit)(Ctx *)> void crypto_scomp_ctx_free(struct crypto_scomp *tfm, void *ctx)
{
	exit((Ctx *)ctx);
	kfree_sensitive(ctx);
}

/* The largest request over scomp, either way: the size of each scratch buffer. */
#define SCOMP_SCRATCH_SIZE 131072U

/* The scratch pair, there while at least one scomp transform exists. */
struct scomp_scratch {
	void *src;
	void *dst;
};
/* Both guarded by scomp_lock; the count is of scomp transforms. */
extern struct scomp_scratch scomp_scratch;
extern int scomp_scratch_users;
extern struct mutex scomp_lock;

/* What the acomp type does for transforms and requests over an scomp algorithm. */
int crypto_acomp_scomp_init_tfm(struct crypto_tfm *tfm);
/* 0, or the error of the algorithm's alloc_ctx. */
int crypto_acomp_scomp_alloc_ctx(struct acomp_request *req);
void crypto_acomp_scomp_free_ctx(struct acomp_request *req);
