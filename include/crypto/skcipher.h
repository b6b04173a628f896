/*
 * The skcipher type (crypto/skcipher.cpp, type code 5): ciphers that
 * encrypt or decrypt a whole request, a byte count with an IV, between two
 * scatterlists. Also the simple instance, with which a template wraps one
 * single-block cipher, and the walk, which offers a request's lists to an
 * implementation as linear, aligned pieces, bouncing where the layout
 * allows no direct access.
 */
#pragma once

#include <crypto/cipher.h>
#include <crypto/registry.h>
#include <crypto/scatterwalk.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>

struct aead_request;
struct page;
struct scatterlist;

/* Limit of ivsize, chunksize and walksize. */
constexpr unsigned int SKCIPHER_MAX_SIZE = 512;
/* The largest request context of a synchronous transform: requests live on stacks. */
constexpr unsigned int SKCIPHER_MAX_SYNC_REQSIZE = 384;
static_assert(SKCIPHER_MAX_SIZE == 512);
static_assert(SKCIPHER_MAX_SYNC_REQSIZE == 384);

/* The request flags of a transform's flag word, passed on to inner transforms. */
#define CRYPTO_TFM_REQ_MASK 0x000fff00U
static_assert(CRYPTO_TFM_REQ_MASK == 0xfff00);

struct crypto_skcipher;
struct skcipher_request;

struct skcipher_alg {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	int (*init)(struct crypto_skcipher *tfm);
	void (*exit)(struct crypto_skcipher *tfm);
	u32 min_keysize;
	u32 max_keysize;
	u32 ivsize;
	/* The unit the algorithm processes, such as a counter block. */
	u32 chunksize;
	/* The preferred step of the walk. */
	u32 walksize;
	struct crypto_alg base;
};

struct crypto_skcipher {
	/* Bytes of per-request context; set by the algorithm's init. */
	u32 reqsize;
	struct crypto_tfm base;
};

/* The layouts on the 32-bit processor (and the 32-bit host build). */
static_assert(offsetof(struct skcipher_alg, base) == 40);
static_assert(offsetof(struct crypto_skcipher, base) == 8);

/* A request; the implementation's context (reqsize bytes) follows it. */
struct skcipher_request {
	u32 cryptlen;
	/* Updated in place to the chaining value after the request. */
	u8 *iv;
	struct scatterlist *src;
	/* May be src. */
	struct scatterlist *dst;
	struct crypto_request base;
	alignas(8) void *__ctx[];
};
static_assert(offsetof(struct skcipher_request, base) == 16);
static_assert(sizeof(struct skcipher_request) == 40);

/* A request with room for any synchronous transform's context, on the stack. */
#define SKCIPHER_REQUEST_ON_STACK(name, tfm)                                                             \
	alignas(8) u8 __##name##_req[sizeof(struct skcipher_request) + SKCIPHER_MAX_SYNC_REQSIZE];        \
	struct skcipher_request *name = (struct skcipher_request *)__##name##_req

/* An instance of a template: the record's crypto_alg is the crypto_instance. */
struct skcipher_instance {
	void (*free)(struct skcipher_instance *inst);
	union {
		struct {
			char head[offsetof(struct skcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct skcipher_alg alg;
	};
};
static_assert(offsetof(struct skcipher_instance, alg.base) == offsetof(struct skcipher_instance, s.base));

/* Walk flags. */
/* Positions as page and offset, output copies deferred: the asynchronous walk. */
#define SKCIPHER_WALK_PAGES 0x1U
/* This step runs in the small bounce buffer. */
#define SKCIPHER_WALK_BOUNCE 0x2U
/* This step runs in the bounce page. */
#define SKCIPHER_WALK_COPY 0x4U
/* Source and destination of this step differ. */
#define SKCIPHER_WALK_DIFF 0x8U
/* The walk may sleep and yield. */
#define SKCIPHER_WALK_SLEEP 0x10U
static_assert(SKCIPHER_WALK_PAGES == 0x1 && SKCIPHER_WALK_BOUNCE == 0x2 && SKCIPHER_WALK_COPY == 0x4 &&
	      SKCIPHER_WALK_DIFF == 0x8 && SKCIPHER_WALK_SLEEP == 0x10);

/* One side of the current piece: page and offset (page mode) or page and address. */
union skcipher_walk_pos {
	struct {
		struct page *page;
		unsigned long offset;
	} phys;
	struct {
		struct page *page;
		void *addr;
	} virt;
};

/* A walk over one request; it lives on the caller's stack. */
struct skcipher_walk {
	union skcipher_walk_pos src;
	union skcipher_walk_pos dst;
	struct scatter_walk in;
	/* Bytes offered in the current step. */
	u32 avail;
	struct scatter_walk out;
	/* Bytes not yet finished, the current step included. */
	u32 total;
	/* Queued output records, page mode only. */
	struct list_head buffers;
	/* Within the one bounce page, or null. */
	u8 *page;
	/* The bounce buffer, or null. */
	u8 *buffer;
	u8 *caller_iv;
	/* caller_iv or an aligned copy of it. */
	u8 *iv;
	u32 ivsize;
	u32 flags;
	u32 blocksize;
	u32 step;
	u32 align_mask;
};
static_assert(offsetof(struct skcipher_walk, in) == 16 && offsetof(struct skcipher_walk, out) == 28);
static_assert(offsetof(struct skcipher_walk, buffers) == 40 && offsetof(struct skcipher_walk, ivsize) == 64);
static_assert(sizeof(struct skcipher_walk) == 84);

/* A bounced step's output in page mode, copied out at completion. */
struct skcipher_walk_buffer {
	struct list_head entry;
	/* Where the bytes belong. */
	struct scatter_walk dst;
	u32 len;
	/* The bytes in the bounce page, or null when they follow the record. */
	u8 *data;
	alignas(8) u8 area[];
};
static_assert(offsetof(struct skcipher_walk_buffer, area) == 24);

extern const struct crypto_type crypto_skcipher_type;

static inline struct crypto_tfm *crypto_skcipher_tfm(struct crypto_skcipher *tfm) { return &tfm->base; }
static inline struct crypto_skcipher *__crypto_skcipher_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_skcipher, base);
}
static inline struct skcipher_alg *__crypto_skcipher_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct skcipher_alg, base);
}
static inline struct skcipher_alg *crypto_skcipher_alg(struct crypto_skcipher *tfm)
{
	return __crypto_skcipher_alg(tfm->base.alg);
}
static inline void *crypto_skcipher_ctx(struct crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_skcipher_alignmask(struct crypto_skcipher *tfm)
{
	return tfm->base.alg->align_mask;
}
static inline unsigned int crypto_skcipher_blocksize(struct crypto_skcipher *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_skcipher_ivsize(struct crypto_skcipher *tfm) { return crypto_skcipher_alg(tfm)->ivsize; }
static inline unsigned int crypto_skcipher_chunksize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg(tfm)->chunksize;
}
static inline unsigned int crypto_skcipher_walksize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg(tfm)->walksize;
}
static inline unsigned int crypto_skcipher_min_keysize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg(tfm)->min_keysize;
}
static inline unsigned int crypto_skcipher_max_keysize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg(tfm)->max_keysize;
}
static inline unsigned int crypto_skcipher_reqsize(struct crypto_skcipher *tfm) { return tfm->reqsize; }
static inline void crypto_skcipher_set_reqsize(struct crypto_skcipher *tfm, unsigned int reqsize)
{
	tfm->reqsize = reqsize;
}
static inline u32 crypto_skcipher_get_flags(struct crypto_skcipher *tfm) { return tfm->base.flags; }
static inline void crypto_skcipher_set_flags(struct crypto_skcipher *tfm, u32 flags) { tfm->base.flags |= flags; }
static inline void crypto_skcipher_clear_flags(struct crypto_skcipher *tfm, u32 flags) { tfm->base.flags &= ~flags; }

static inline struct crypto_skcipher *crypto_skcipher_reqtfm(struct skcipher_request *req)
{
	return __crypto_skcipher_cast(req->base.tfm);
}
static inline void *skcipher_request_ctx(struct skcipher_request *req) { return req->__ctx; }
static inline void skcipher_request_set_tfm(struct skcipher_request *req, struct crypto_skcipher *tfm)
{
	req->base.tfm = crypto_skcipher_tfm(tfm);
}
static inline void skcipher_request_set_callback(struct skcipher_request *req, u32 flags,
						 void (*complete)(void *data, int err), void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(struct skcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int cryptlen, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = (u8 *)iv;
}

/* A transform, or an error pointer. */
struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
/*
 * A synchronous transform whose requests fit SKCIPHER_REQUEST_ON_STACK;
 * -EINVAL (with a warning) for one that needs a larger request context.
 */
struct crypto_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_skcipher(struct crypto_skcipher *tfm)
{
	crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}

int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
/* -ENOKEY without a key; else the algorithm's result (-EINPROGRESS, -EBUSY: completion by callback). */
int crypto_skcipher_encrypt(struct skcipher_request *req);
int crypto_skcipher_decrypt(struct skcipher_request *req);

int crypto_register_skcipher(struct skcipher_alg *alg);
void crypto_unregister_skcipher(struct skcipher_alg *alg);
/* In order; a failure unregisters the ones before it, last first. */
int crypto_register_skciphers(struct skcipher_alg *algs, int count);
/* From the last to the first. */
void crypto_unregister_skciphers(struct skcipher_alg *algs, int count);

static inline struct crypto_instance *skcipher_crypto_instance(struct skcipher_instance *inst)
{
	return &inst->s.base;
}
static inline struct skcipher_instance *skcipher_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct skcipher_instance, s.base);
}
static inline struct skcipher_instance *skcipher_alg_instance(struct crypto_skcipher *tfm)
{
	return skcipher_instance(container_of(tfm->base.alg, struct crypto_instance, alg));
}
static inline void *skcipher_instance_ctx(struct skcipher_instance *inst)
{
	return crypto_instance_ctx(skcipher_crypto_instance(inst));
}
int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst);
int crypto_grab_skcipher(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
			 u32 mask);
static inline struct skcipher_alg *crypto_spawn_skcipher_alg(struct crypto_spawn *spawn)
{
	return __crypto_skcipher_alg(spawn->alg);
}
static inline struct crypto_skcipher *crypto_spawn_skcipher(struct crypto_spawn *spawn)
{
	return (struct crypto_skcipher *)crypto_spawn_tfm2(spawn);
}

/*
 * A prepared instance template(cipher) on the single-block cipher named by
 * the template's first parameter, context one spawn; the template may
 * change its defaults, then registers it. An error pointer on failure.
 */
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl, struct crypto_attr **tb);
/* The inner cipher of a simple instance's transform, and its algorithm. */
static inline struct crypto_cipher *skcipher_cipher_simple(struct crypto_skcipher *tfm)
{
	return *(struct crypto_cipher **)crypto_skcipher_ctx(tfm);
}
static inline struct crypto_alg *skcipher_ialg_simple(struct skcipher_instance *inst)
{
	return ((struct crypto_spawn *)skcipher_instance_ctx(inst))->alg;
}

/*
 * The walk. Each start returns 0 or an error, with the first piece in src,
 * dst and avail (avail 0: nothing to do); the implementation processes the
 * piece and calls skcipher_walk_done with the bytes it left unprocessed (or
 * an error), which returns the next piece's status or the final result.
 * atomic: nothing sleeps after the first step, whatever the request allows.
 */
int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic);
/* Page mode: pieces as page and offset, output finished by skcipher_walk_complete. */
int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req);
/* The text of an AEAD request, after its associated data; decryption leaves out the tag. */
int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_done(struct skcipher_walk *walk, int err);
void skcipher_walk_complete(struct skcipher_walk *walk, int err);
