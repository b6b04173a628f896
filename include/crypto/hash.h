/*
 * The hash types. "shash" (crypto/shash.cpp, type code 0xe): digests and
 * keyed hashes over linear buffers, run to completion on the caller's
 * thread, the state in a descriptor the caller provides. "ahash"
 * (crypto/ahash.cpp, type code 0xf): the same over scatterlists through
 * requests that may complete later by callback; its lookups also find
 * every shash algorithm, which it then drives itself. The transform and
 * request headers are the registry's (<crypto/registry.h>).
 */
#pragma once

#include <crypto/registry.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

struct page;
struct scatterlist;

/* Limits of every hash algorithm. */
constexpr unsigned int HASH_MAX_DESCSIZE = 368;
constexpr unsigned int HASH_MAX_DIGESTSIZE = 64;
constexpr unsigned int HASH_MAX_ALIGNMASK = 63;
static_assert(HASH_MAX_DESCSIZE == 368);
static_assert(HASH_MAX_DIGESTSIZE == 64);
static_assert(HASH_MAX_ALIGNMASK == 63);

struct crypto_shash;
struct crypto_ahash;
struct shash_desc;
struct ahash_request;

/*
 * The tail both algorithm records share: what the two types read of
 * either kind of hash algorithm.
 */
struct hash_alg_common {
	u32 digestsize;
	u32 statesize;
	struct crypto_alg base;
};

struct shash_alg {
	int (*init)(struct shash_desc *desc);
	int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
	int (*final)(struct shash_desc *desc, u8 *out);
	int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*export_)(struct shash_desc *desc, void *out);
	int (*import)(struct shash_desc *desc, const void *in);
	int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
	int (*init_tfm)(struct crypto_shash *tfm);
	void (*exit_tfm)(struct crypto_shash *tfm);
	int (*clone_tfm)(struct crypto_shash *dst, struct crypto_shash *src);
	/* Bytes of hashing state in a descriptor. */
	u32 descsize;
	u32 digestsize;
	/* Bytes of an exported state. */
	u32 statesize;
	struct crypto_alg base;
};

struct ahash_alg {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	int (*init_tfm)(struct crypto_ahash *tfm);
	void (*exit_tfm)(struct crypto_ahash *tfm);
	int (*clone_tfm)(struct crypto_ahash *dst, struct crypto_ahash *src);
	/* Bytes of per-request context, 0 if none. */
	u32 reqsize;
	u32 digestsize;
	u32 statesize;
	struct crypto_alg base;
};

static_assert(offsetof(struct shash_alg, base) - offsetof(struct shash_alg, digestsize) ==
	      offsetof(struct hash_alg_common, base));
static_assert(offsetof(struct shash_alg, statesize) - offsetof(struct shash_alg, digestsize) ==
	      offsetof(struct hash_alg_common, statesize));
static_assert(offsetof(struct ahash_alg, base) - offsetof(struct ahash_alg, digestsize) ==
	      offsetof(struct hash_alg_common, base));
static_assert(offsetof(struct ahash_alg, statesize) - offsetof(struct ahash_alg, digestsize) ==
	      offsetof(struct hash_alg_common, statesize));

/* The shash front end of a transform. */
struct crypto_shash {
	/* From the algorithm; its init_tfm may raise it. */
	u32 descsize;
	struct crypto_tfm base;
};

/* One computation's state: the transform, then descsize bytes. */
struct alignas(8) shash_desc {
	struct crypto_shash *tfm;
	alignas(8) u8 __ctx[];
};

/* A descriptor with room for any algorithm's state, on the stack. */
#define SHASH_DESC_ON_STACK(shash, ctx)                                                                  \
	alignas(8) u8 __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE];                    \
	struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

/* The ahash front end of a transform; its operations are set at set-up. */
struct crypto_ahash {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	u32 statesize;
	u32 reqsize;
	struct crypto_tfm base;
};

/* A request; the implementation's context (reqsize bytes) follows it. */
struct ahash_request {
	struct crypto_request base;
	/* Bytes of src to hash. */
	u32 len;
	struct scatterlist *src;
	u8 *result;
	/* The sub-request while the result is bounced through an aligned place. */
	struct ahash_request *sub;
	alignas(8) void *__ctx[];
};

/* An instance of a template: the record's crypto_alg is the crypto_instance. */
struct shash_instance {
	void (*free)(struct shash_instance *inst);
	union {
		struct {
			char head[offsetof(struct shash_alg, base)];
			struct crypto_instance base;
		} s;
		struct shash_alg alg;
	};
};

struct ahash_instance {
	void (*free)(struct ahash_instance *inst);
	union {
		struct {
			char head[offsetof(struct ahash_alg, base)];
			struct crypto_instance base;
		} s;
		struct ahash_alg alg;
	};
};

/*
 * The hash walk: a request's scatterlist as linear pieces, none crossing
 * a page; a misaligned start is first cut to the alignment boundary.
 */
struct crypto_hash_walk {
	u8 *data;
	/* Of the piece within its page. */
	u32 offset;
	u32 align_mask;
	struct page *page;
	/* Bytes of the current entry not yet offered. */
	u32 entry_left;
	/* Bytes of the request in later entries. */
	u32 total;
	struct scatterlist *sg;
	u32 flags;
};

extern const struct crypto_type crypto_shash_type;
extern const struct crypto_type crypto_ahash_type;

/* Zeroing that the compiler may not drop as a dead store. */
static inline void hash_wipe(void *p, size_t len)
{
	memset(p, 0, len);
	asm volatile("" : : "r"(p) : "memory");
}

static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
	return container_of(alg, struct hash_alg_common, base);
}
/* Whether the hash algorithm takes a key. */
bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg);
/* What registration checks and sets for both types: the digest size, the type record and code. */
int hash_prepare_alg(struct hash_alg_common *alg, const struct crypto_type *frontend);

/* shash. */

static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_shash, base);
}
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct shash_alg, base);
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
	return __crypto_shash_alg(tfm->base.alg);
}
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm) { return tfm->base.alg->align_mask; }
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm) { return tfm->base.flags; }
static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 flags) { tfm->base.flags |= flags; }
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags) { tfm->base.flags &= ~flags; }
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }

/* A transform, or an error pointer. */
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_shash(struct crypto_shash *tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }
/* A copy usable on its own (a keyless transform: itself, referenced once more), or an error pointer. */
struct crypto_shash *crypto_clone_shash(struct crypto_shash *tfm);

/* The setkey of keyless algorithms: -ENOSYS. */
int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
static inline bool crypto_shash_alg_has_setkey(struct shash_alg *alg) { return alg->setkey != shash_no_setkey; }
int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);

static inline int crypto_shash_init(struct shash_desc *desc)
{
	if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return crypto_shash_alg(desc->tfm)->init(desc);
}
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
/* One digest with a descriptor of its own on the stack. */
int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out);
static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
	return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
	if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return crypto_shash_alg(desc->tfm)->import(desc, in);
}

int crypto_register_shash(struct shash_alg *alg);
void crypto_unregister_shash(struct shash_alg *alg);
/* In order; a failure unregisters the ones before it, last first. */
int crypto_register_shashes(struct shash_alg *algs, int count);
/* From the last to the first. */
void crypto_unregister_shashes(struct shash_alg *algs, int count);

static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst) { return &inst->s.base; }
static inline struct shash_instance *shash_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct shash_instance, s.base);
}
static inline void *shash_instance_ctx(struct shash_instance *inst)
{
	return crypto_instance_ctx(shash_crypto_instance(inst));
}
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
/* The free of an instance whose context is one spawn. */
void shash_free_singlespawn_instance(struct shash_instance *inst);
int crypto_grab_shash(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask);
static inline struct crypto_shash *crypto_spawn_shash(struct crypto_spawn *spawn)
{
	return (struct crypto_shash *)crypto_spawn_tfm2(spawn);
}

/* ahash. */

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_ahash, base);
}
static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct ahash_alg, base);
}
static inline struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *tfm)
{
	return __crypto_ahash_alg(tfm->base.alg);
}
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm) { return tfm->base.alg->align_mask; }
static inline unsigned int crypto_ahash_blocksize(struct crypto_ahash *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
	return __crypto_hash_alg_common(tfm->base.alg)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm) { return tfm->statesize; }
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return tfm->base.flags; }
static inline void crypto_ahash_set_flags(struct crypto_ahash *tfm, u32 flags) { tfm->base.flags |= flags; }
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags) { tfm->base.flags &= ~flags; }

static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }

/* A transform, or an error pointer. */
struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_ahash(struct crypto_ahash *tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
struct crypto_ahash *crypto_clone_ahash(struct crypto_ahash *tfm);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);

/* A request for the transform, or none; freed zeroed. */
struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(struct ahash_request *req);
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
	req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags,
					      void (*complete)(void *data, int err), void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
					   unsigned int nbytes)
{
	req->src = src;
	req->len = nbytes;
	req->result = result;
}
static inline void ahash_request_complete(struct ahash_request *req, int err)
{
	req->base.complete(req->base.data, err);
}

static inline int crypto_ahash_init(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return tfm->init(req);
}
static inline int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }
static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
	return crypto_ahash_reqtfm(req)->export_(req, out);
}
static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return tfm->import(req, in);
}
/* 0, -EINPROGRESS or -EBUSY (the callback reports the end), or an error. */
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);

int crypto_register_ahash(struct ahash_alg *alg);
void crypto_unregister_ahash(struct ahash_alg *alg);
int crypto_register_ahashes(struct ahash_alg *algs, int count);
void crypto_unregister_ahashes(struct ahash_alg *algs, int count);

static inline struct crypto_instance *ahash_crypto_instance(struct ahash_instance *inst) { return &inst->s.base; }
static inline struct ahash_instance *ahash_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct ahash_instance, s.base);
}
static inline void *ahash_instance_ctx(struct ahash_instance *inst)
{
	return crypto_instance_ctx(ahash_crypto_instance(inst));
}
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
int crypto_grab_ahash(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask);
static inline struct crypto_ahash *crypto_spawn_ahash(struct crypto_spawn *spawn)
{
	return (struct crypto_ahash *)crypto_spawn_tfm2(spawn);
}

/* The length of the first piece, 0 for an empty request. */
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
/* After a piece: the next piece's length, 0 at the end, or the error given. */
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
/* Whether the piece offered is the request's last. */
static inline bool crypto_hash_walk_last(struct crypto_hash_walk *walk) { return !(walk->entry_left | walk->total); }

/* A synchronous hash over a request's scatterlist, the descriptor's transform set. */
int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);

/* The hash types' report record (crypto/proc.cpp): 0, or -EMSGSIZE when the message is full. */
int crypto_hash_report_put(struct sk_buff *skb, const char *type, u32 blocksize, u32 digestsize);
