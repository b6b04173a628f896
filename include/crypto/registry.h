/*
 * The algorithm registry (crypto/registry.cpp): every algorithm is one
 * crypto_alg on crypto_alg_list, found by generic or driver name and
 * reached through transforms, which hold a reference on it and its
 * per-user context. Registration, templates and instances are in
 * <crypto/templates.h>.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/completion.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/refcount.h>
#include <zelvo/rwsem.h>

struct crypto_instance;
struct crypto_tfm;
struct module;
struct seq_file;
struct sk_buff;

#define CRYPTO_MAX_ALG_NAME 128

/*
 * Flag word of an algorithm; the same bits are the type and mask of every
 * lookup, which matches an algorithm when ((flags ^ type) & mask) is zero.
 */
#define CRYPTO_ALG_TYPE_MASK 0x0000000fU
#define CRYPTO_ALG_LARVAL 0x00000010U
#define CRYPTO_ALG_DEAD 0x00000020U
#define CRYPTO_ALG_DYING 0x00000040U
#define CRYPTO_ALG_ASYNC 0x00000080U
#define CRYPTO_ALG_WANTS_FALLBACK 0x00000100U
#define CRYPTO_ALG_TESTED 0x00000400U
#define CRYPTO_ALG_INSTANCE 0x00000800U
#define CRYPTO_ALG_INTERNAL 0x00002000U
#define CRYPTO_ALG_KEY_OPTIONAL 0x00004000U
/* Lookup only (in the mask): request no module for the name. */
#define CRYPTO_ALG_NO_AUTOLOAD 0x00008000U
#define CRYPTO_ALG_MAY_ALLOCATE 0x00010000U
#define CRYPTO_ALG_RESTRICTED 0x00020000U

static_assert(CRYPTO_ALG_TYPE_MASK == 0xf);
static_assert(CRYPTO_ALG_LARVAL == 0x10);
static_assert(CRYPTO_ALG_DEAD == 0x20);
static_assert(CRYPTO_ALG_DYING == 0x40);
static_assert(CRYPTO_ALG_ASYNC == 0x80);
static_assert(CRYPTO_ALG_WANTS_FALLBACK == 0x100);
static_assert(CRYPTO_ALG_TESTED == 0x400);
static_assert(CRYPTO_ALG_INSTANCE == 0x800);
static_assert(CRYPTO_ALG_INTERNAL == 0x2000);
static_assert(CRYPTO_ALG_KEY_OPTIONAL == 0x4000);
static_assert(CRYPTO_ALG_NO_AUTOLOAD == 0x8000);
static_assert(CRYPTO_ALG_MAY_ALLOCATE == 0x10000);
static_assert(CRYPTO_ALG_RESTRICTED == 0x20000);

/* Type codes, the low four bits of the flag word. */
#define CRYPTO_ALG_TYPE_CIPHER 0x1U
#define CRYPTO_ALG_TYPE_COMPRESS 0x2U
#define CRYPTO_ALG_TYPE_AEAD 0x3U
#define CRYPTO_ALG_TYPE_SKCIPHER 0x5U
#define CRYPTO_ALG_TYPE_AKCIPHER 0x6U
#define CRYPTO_ALG_TYPE_ACOMPRESS 0xaU
#define CRYPTO_ALG_TYPE_SCOMPRESS 0xbU
#define CRYPTO_ALG_TYPE_RNG 0xcU
#define CRYPTO_ALG_TYPE_SHASH 0xeU
#define CRYPTO_ALG_TYPE_AHASH 0xfU

/* Transform flags; the request flags share the word's layout. */
#define CRYPTO_TFM_KEY_MISSING 0x00000001U
#define CRYPTO_REQ_MAY_SLEEP 0x00000200U
#define CRYPTO_REQ_MAY_BACKLOG 0x00000400U

static_assert(CRYPTO_TFM_KEY_MISSING == 0x1);
static_assert(CRYPTO_REQ_MAY_SLEEP == 0x200);
static_assert(CRYPTO_REQ_MAY_BACKLOG == 0x400);

/* Events on crypto_chain. */
#define CRYPTO_EVENT_REQUEST 0 /* data: a new request larval */
#define CRYPTO_EVENT_REGISTER 1 /* data: an algorithm to test */
#define CRYPTO_EVENT_LOADED 2 /* data: an algorithm that finished registering */

/* The single-block cipher's operations (transform type code 1). */
struct crypto_cipher_ops {
	u32 min_keysize;
	u32 max_keysize;
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

/* The buffer compressor's operations (type code 2). */
struct crypto_compress_ops {
	int (*compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct crypto_type;

struct crypto_alg {
	struct list_head list;
	/* The spawns that hold this algorithm inside instances. */
	struct list_head users;
	u32 flags;
	u32 blocksize;
	u32 ctx_size;
	/* Required buffer alignment minus one. */
	u32 align_mask;
	s32 priority;
	refcount_t refcnt;
	char name[CRYPTO_MAX_ALG_NAME];
	char driver_name[CRYPTO_MAX_ALG_NAME];
	/* The front-end type; none for the legacy cipher and compressor. */
	const struct crypto_type *type;
	union {
		struct crypto_cipher_ops cipher;
		struct crypto_compress_ops compress;
	} ops;
	int (*init)(struct crypto_tfm *tfm);
	void (*exit)(struct crypto_tfm *tfm);
	/* Called when refcnt reaches zero. */
	void (*destroy)(struct crypto_alg *alg);
	struct module *module;
};

static_assert(sizeof(((struct crypto_alg *)nullptr)->name) == 128);
static_assert(sizeof(((struct crypto_alg *)nullptr)->driver_name) == 128);

/*
 * The common header of every transform. A front-end object embeds it
 * tfm_offset bytes in; the algorithm's context follows it, 8-byte aligned.
 */
struct alignas(8) crypto_tfm {
	refcount_t refcnt;
	u32 flags;
	/* Memory node, NUMA_NO_NODE for any. */
	int node;
	/* The front end's finaliser, or none. */
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *alg;
};

/* The header of every asynchronous request. */
struct crypto_request {
	struct list_head list;
	void (*complete)(void *data, int err);
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

/* A front-end type: one read-only record per type. */
struct crypto_type {
	/* Context size for a legacy-style allocation; no type fills it yet. */
	unsigned int (*ctx_size)(struct crypto_alg *alg, u32 type, u32 mask);
	/* Bytes after the header; most types use crypto_alg_extsize. */
	unsigned int (*ext_size)(struct crypto_alg *alg);
	int (*init_tfm)(struct crypto_tfm *tfm);
	/* The type's lines in /proc/crypto. */
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	/* The type's netlink report. */
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	/* Frees an instance of this type. */
	void (*free)(struct crypto_instance *inst);
	u32 type;
	/* AND-ed into the caller's type and mask. */
	u32 mask_clear;
	/* OR-ed into the caller's mask. */
	u32 mask_set;
	/* Where the embedded crypto_tfm stands in the front-end object. */
	u32 tfm_offset;
};

/*
 * A placeholder on the list while an algorithm is looked for (a request
 * larval, empty driver name) or tested (a test larval).
 */
struct crypto_larval {
	struct crypto_alg alg;
	/* What satisfied it: an algorithm, an error pointer, or none yet. */
	struct crypto_alg *found;
	struct completion completion;
	u32 mask;
	bool test_started;
};

/* For callers that wait for an asynchronous request: see crypto_req_done. */
struct crypto_wait {
	struct completion completion;
	int err;
};

static inline void crypto_init_wait(struct crypto_wait *wait)
{
	init_completion(&wait->completion);
	wait->err = 0;
}

extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const struct crypto_alg *alg) { return alg->flags & CRYPTO_ALG_DEAD; }
/* Dead or dying: never found again. */
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
	return alg->flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(const struct crypto_larval *larval) { return larval->alg.driver_name[0]; }

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	refcount_inc(&alg->refcnt);
	return alg;
}
/* Drops a plain reference; the record's destroy runs at the last. */
static inline void crypto_alg_put(struct crypto_alg *alg)
{
	if (refcount_dec_and_test(&alg->refcnt) && alg->destroy)
		alg->destroy(alg);
}

/* A module reference, then a record reference; none when the module is going. */
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
/* Marks the algorithm dying: lookups pass it by from now on. */
void crypto_shoot_alg(struct crypto_alg *alg);
/* Calls crypto_chain; when nobody handled the event, loads "cryptomgr" and calls it again. */
int crypto_probing_notify(unsigned long val, void *v);

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
void crypto_wait_for_test(struct crypto_larval *larval);

/* A referenced algorithm (release with crypto_mod_put) or an error pointer. */
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask);

/* Legacy transforms (cipher, compressor) of an algorithm the caller holds. */
struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask, gfp_t gfp);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
struct crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask);

/* Front-end objects: the memory block the type's record describes. */
void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node);
void *crypto_alloc_tfm_node(const char *name, const struct crypto_type *frontend, u32 type, u32 mask, int node);
void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm);
/* Drops one transform reference; null and error pointers are ignored. */
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);

/* Completion callback of a crypto_request whose data is a crypto_wait. */
void crypto_req_done(void *data, int err);

static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm + 1; }
static inline const char *crypto_tfm_alg_name(const struct crypto_tfm *tfm) { return tfm->alg->name; }
static inline const char *crypto_tfm_alg_driver_name(const struct crypto_tfm *tfm) { return tfm->alg->driver_name; }
