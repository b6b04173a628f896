/*
 * The rng type (crypto/rng.cpp, type code 0xc): deterministic random-bit
 * generators registered by loadable code, and the shared default
 * generator "stdrng", seeded from the system's random pool and counted
 * by its users. No generator is built in.
 */
#pragma once

#include <crypto/registry.h>
#include <zelvo/mutex.h>

struct crypto_rng;

/* The largest seed a generator may ask for. */
#define CRYPTO_RNG_MAX_SEEDSIZE 512

struct rng_alg {
	int (*generate)(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
	int (*seed)(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
	/* Extra entropy input. */
	void (*set_ent)(struct crypto_rng *tfm, const u8 *data, unsigned int len);
	u32 seedsize;
	struct crypto_alg base;
};
static_assert(offsetof(struct rng_alg, base) == 16);

struct crypto_rng {
	struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_rng, base) == 0);

extern const struct crypto_type crypto_rng_type;

/* The shared generator, or none; changed only under crypto_default_rng_lock. */
extern struct crypto_rng *crypto_default_rng;
extern struct mutex crypto_default_rng_lock;

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline struct rng_alg *__crypto_rng_alg(struct crypto_alg *alg) { return container_of(alg, struct rng_alg, base); }
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm) { return __crypto_rng_alg(tfm->base.alg); }
static inline void *crypto_rng_ctx(struct crypto_rng *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }

/* A transform, or an error pointer. */
struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm)); }

/* dlen random bytes into dst; src (slen bytes) is additional input. */
static inline int crypto_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
				      unsigned int dlen)
{
	return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}

/*
 * Reseeds with seed, or with slen bytes of the system pool when seed is
 * none (waiting until the pool is ready); the generator's result, -ENOMEM
 * or the wait's error.
 */
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);

/* A use of crypto_default_rng, made and seeded at the first; 0 or the error. */
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
/* Destroys the default generator: 0, or -EBUSY while it has users. */
int crypto_del_default_rng(void);

/* -EINVAL for a seed size above CRYPTO_RNG_MAX_SEEDSIZE. */
int crypto_register_rng(struct rng_alg *alg);
void crypto_unregister_rng(struct rng_alg *alg);
int crypto_register_rngs(struct rng_alg *algs, int count);
void crypto_unregister_rngs(struct rng_alg *algs, int count);
