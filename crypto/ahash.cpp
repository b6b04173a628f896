// The ahash type: hashes over scatterlists through requests that may
// complete later by callback. Its lookups (mask 0xe) accept native ahash
// algorithms (0xf) and shash algorithms (0xe) alike; a transform on the
// latter holds an inner shash transform and runs it over the request's
// list through the hash walk. A result pointer the algorithm cannot use
// (misaligned) is bounced through a sub-request whose result is aligned.
#include <crypto/hash.h>
#include <crypto/report.h>
#include <crypto/templates.h>
#include <zelvo/bug.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/scatterlist.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

// The type pointer decides how the algorithm may be cast: struct ahash_alg is valid for native
// ones, while the others are shash algorithms run through an inner transform.
static bool crypto_ahash_native(const struct crypto_alg *alg) { return alg->type == &crypto_ahash_type; }

// With either code the request is still in flight and its callback will report the end. Code that
// sees one must leave the request and its sub-request alone.
static bool ahash_async(int err) { return err == -EINPROGRESS || err == -EBUSY; }

static gfp_t ahash_request_gfp(struct ahash_request *req)
{
	return (req->base.flags & CRYPTO_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
}

/* The hash walk. */

static int hash_walk_next(struct crypto_hash_walk *walk)
{
	// Hands out the bytes up to the end of the page or of the entry, whichever is nearer.
	// walk->offset stays at the start of the piece; crypto_hash_walk_done moves it.
	unsigned int offset = walk->offset;
	unsigned int nbytes = min(walk->entry_left, (u32)PAGE_SIZE - offset);

	walk->data = (u8 *)page_address(walk->page) + offset;
	// A misaligned start first goes up to the next aligned position.
	if (offset & walk->align_mask) {
		// With a mask of 7, offset 13 and 100 bytes left, this is 8 - 5 = 3, so a piece of 3 bytes
		// comes first. crypto_hash_walk_done then continues at offset 16 with the other 97.
		unsigned int unaligned = walk->align_mask + 1 - (offset & walk->align_mask);
		nbytes = min(nbytes, unaligned);
	}
	walk->entry_left -= nbytes;
	return (int)nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	struct scatterlist *sg = walk->sg;

	// An entry's offset may lie beyond its first page. With 4096-byte pages, offset 5000 means the
	// next page at offset 904.
	walk->page = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
	walk->offset = sg->offset & (PAGE_SIZE - 1);
	// The entry is cut to what the request still needs, so a list longer than the request is not
	// read past its length. After the subtraction, total counts the bytes in later entries.
	walk->entry_left = min(sg->length, walk->total);
	walk->total -= walk->entry_left;
	return hash_walk_next(walk);
}

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	walk->total = req->len;
	// An empty request ends the walk before its source list is looked at, so the list need not be
	// valid.
	if (!walk->total) {
		walk->entry_left = 0;
		return 0;
	}
	walk->align_mask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
	walk->sg = req->src;
	walk->flags = req->base.flags;
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_first);

int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	// The previous piece was a short one up to an aligned position, so go on in the same page. If
	// that position is the page end, as from offset 4093 with a mask of 7 and 4096-byte pages,
	// nbytes is 0 and the code below takes the next page.
	if (walk->entry_left && (walk->offset & walk->align_mask) && !err) {
		walk->offset = ALIGN(walk->offset, walk->align_mask + 1);
		unsigned int nbytes = min(walk->entry_left, (u32)PAGE_SIZE - walk->offset);
		if (nbytes) {
			walk->entry_left -= nbytes;
			walk->data = (u8 *)page_address(walk->page) + walk->offset;
			return (int)nbytes;
		}
	}
	// The caller may be rescheduled between pieces when its request permits sleeping, so such a
	// walk must not run under a spinlock.
	if (walk->flags & CRYPTO_REQ_MAY_SLEEP)
		cond_resched();
	if (err)
		return err;
	// Bytes left at this point mean that the page is used up, not the entry. The rest starts at
	// offset 0 of the following page.
	if (walk->entry_left) {
		walk->offset = 0;
		walk->page++;
		return hash_walk_next(walk);
	}
	if (!walk->total)
		return 0;
	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_done);

/* A synchronous hash over a request. */

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	// nbytes carries two things in turn: the piece's length going into the update, then the
	// update's result going into crypto_hash_walk_done. That call passes an error on, which ends
	// the loop, or returns the next length. The final value is 0 or the error.
	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, walk.data, (unsigned int)nbytes);
	return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_update);

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes = crypto_hash_walk_first(req, &walk);

	// With no data there is no last piece to give to finup, so the digest comes from a plain
	// final.
	if (!nbytes)
		return crypto_shash_final(desc, req->result);
	do {
		// The last piece goes through finup, which also writes the digest; earlier ones are plain
		// updates. An error from either comes back through crypto_hash_walk_done and stops the
		// loop.
		if (crypto_hash_walk_last(&walk))
			nbytes = crypto_shash_finup(desc, walk.data, (unsigned int)nbytes, req->result);
		else
			nbytes = crypto_shash_update(desc, walk.data, (unsigned int)nbytes);
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_finup);

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	// With 4096-byte pages, an entry at offset 4000 has 96 bytes left in its page: a 96-byte
	// request takes the short path if the entry is that long, and 97 bytes go through the walk. An
	// empty request fails the first test, so its list is not read, and it ends as init followed by
	// final.
	unsigned int nbytes = req->len;
	struct scatterlist *sg = req->src;

	// Wholly within one page of the first entry: one call on the linear bytes.
	if (nbytes && nbytes <= min(sg->length, (u32)(PAGE_SIZE - (sg->offset & (PAGE_SIZE - 1)))))
		return crypto_shash_digest(desc, (const u8 *)sg_virt(sg), nbytes, req->result);
	int err = crypto_shash_init(desc);
	return err ? err : shash_ahash_finup(req, desc);
}
EXPORT_SYMBOL_GPL(shash_ahash_digest);

/* An ahash transform over an shash algorithm: the context is the inner transform. */

static struct crypto_shash **ahash_inner(struct crypto_ahash *tfm)
{
	// This one pointer is the whole context, matching the size that crypto_ahash_extsize returns
	// for an shash algorithm.
	return (struct crypto_shash **)crypto_ahash_ctx(tfm);
}

// The request's context is a descriptor on the inner transform.
static struct shash_desc *ahash_inner_desc(struct ahash_request *req)
{
	struct shash_desc *desc = (struct shash_desc *)ahash_request_ctx(req);

	desc->tfm = *ahash_inner(crypto_ahash_reqtfm(req));
	return desc;
}

static int shash_async_init(struct ahash_request *req) { return crypto_shash_init(ahash_inner_desc(req)); }

static int shash_async_update(struct ahash_request *req)
{
	// The descriptor's tfm is not set again here or in final: an init or import on the same
	// request must have come first, and both go through ahash_inner_desc.
	return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
}

static int shash_async_final(struct ahash_request *req)
{
	return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
}

static int shash_async_finup(struct ahash_request *req) { return shash_ahash_finup(req, ahash_inner_desc(req)); }

static int shash_async_digest(struct ahash_request *req) { return shash_ahash_digest(req, ahash_inner_desc(req)); }

static int shash_async_export(struct ahash_request *req, void *out)
{
	return crypto_shash_export(ahash_inner_desc(req), out);
}

static int shash_async_import(struct ahash_request *req, const void *in)
{
	return crypto_shash_import(ahash_inner_desc(req), in);
}

static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(*ahash_inner(tfm), key, keylen);
}

static void crypto_exit_ahash_using_shash(struct crypto_tfm *tfm)
{
	crypto_free_shash(*ahash_inner(__crypto_ahash_cast(tfm)));
}

// Stands in for a missing setkey, so crypto_ahash_setkey can call the pointer untested.
// ahash_set_needkey compares against this function to recognise a transform that takes no key.
static int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

static void ahash_set_needkey(struct crypto_ahash *tfm)
{
	// A transform whose algorithm takes no key, or can work without one, is not marked, since the
	// mark would make crypto_ahash_digest refuse it.
	if (tfm->setkey != ahash_nosetkey && !(tfm->base.alg->flags & CRYPTO_ALG_KEY_OPTIONAL))
		crypto_ahash_set_flags(tfm, CRYPTO_TFM_KEY_MISSING);
}

static void ahash_set_shash_ops(struct crypto_ahash *crt, struct crypto_shash *shash)
{
	crt->init = shash_async_init;
	crt->update = shash_async_update;
	crt->final = shash_async_final;
	crt->finup = shash_async_finup;
	crt->digest = shash_async_digest;
	crt->export_ = shash_async_export;
	crt->import = shash_async_import;
	// Otherwise setkey stays at ahash_nosetkey, which crypto_ahash_init_tfm stored beforehand.
	if (crypto_shash_alg_has_setkey(crypto_shash_alg(shash)))
		crt->setkey = shash_async_setkey;
}

static int crypto_init_ahash_using_shash(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->alg;
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);

	// The inner transform needs a reference on the algorithm besides the one held for the outer
	// transform. If creating it fails, that reference is dropped by hand below.
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	struct crypto_shash *shash = (struct crypto_shash *)crypto_create_tfm_node(calg, &crypto_shash_type, tfm->node);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(shash);
	}
	*ahash_inner(crt) = shash;
	// Set after the inner transform is stored, because the exit function frees whatever the
	// context points to.
	tfm->exit = crypto_exit_ahash_using_shash;
	ahash_set_shash_ops(crt, shash);
	// The guard in crypto_ahash_digest looks at the outer transform's flags, so a key missing on
	// the inner one must show there too.
	crypto_ahash_set_flags(crt, crypto_shash_get_flags(shash) & CRYPTO_TFM_KEY_MISSING);
	// Each request carries a whole shash descriptor: its header and the algorithm's running state.
	crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

/* The result bounce. */

// A sub-request of the caller's, its result at an aligned place after its
// context; the caller's data, flags and a callback that finishes the caller's.
static struct ahash_request *ahash_sub_alloc(struct ahash_request *req, void (*complete)(void *data, int err))
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	// The context is rounded up to 8 bytes, so the result area starts on an 8-byte boundary and
	// needs less slack than the full mask. For reqsize 100 and mask 15, the context takes 104
	// bytes and the slack is 15 & ~7 = 8, the furthest PTR_ALIGN can then move.
	unsigned int ctxsize = ALIGN(crypto_ahash_reqsize(tfm), 8U);
	size_t size = sizeof(*req) + ctxsize + crypto_ahash_digestsize(tfm) + (alignmask & ~7UL);
	struct ahash_request *sub = (struct ahash_request *)kzalloc(size, ahash_request_gfp(req));

	if (!sub)
		return nullptr;
	sub->base.tfm = req->base.tfm;
	sub->base.flags = req->base.flags;
	sub->base.complete = complete;
	// The callback gets the caller's request as its data and finds the sub-request through
	// req->sub.
	sub->base.data = req;
	sub->src = req->src;
	sub->len = req->len;
	sub->result = PTR_ALIGN((u8 *)sub->__ctx + ctxsize, alignmask + 1);
	return sub;
}

// The caller's state moves into the sub-request through export and import.
static int ahash_sub_take_state(struct ahash_request *req, struct ahash_request *sub)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	// Without the key the state cannot be imported; the sub-request would
	// run on a context that was never set up.
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	unsigned int ss = crypto_ahash_statesize(tfm);
	u8 *state = (u8 *)kmalloc(ss, ahash_request_gfp(req));
	if (!state)
		return -ENOMEM;
	// Export and import are used because a context is private to its algorithm and may not survive
	// a plain byte copy. The caller's own context is left in place, and the buffer between the two
	// is wiped, as it may hold keyed state.
	int err = tfm->export_(req, state);
	if (!err)
		err = tfm->import(sub, state);
	kfree_sensitive(state);
	return err;
}

static struct ahash_request *ahash_sub_start(struct ahash_request *req, void (*complete)(void *data, int err),
					     bool has_state, int *err)
{
	struct ahash_request *sub = ahash_sub_alloc(req, complete);

	if (!sub) {
		*err = -ENOMEM;
		return nullptr;
	}
	*err = has_state ? ahash_sub_take_state(req, sub) : 0;
	if (*err) {
		kfree_sensitive(sub);
		return nullptr;
	}
	// Linked after the last step that can fail, and before the operation starts, because a
	// completion may arrive at once and look for it here. On failure the caller gets null and the
	// reason in *err.
	req->sub = sub;
	return sub;
}

// The end of a bounced operation: the digest reaches the caller only on success.
static int ahash_sub_finish(struct ahash_request *req, int err)
{
	struct ahash_request *sub = req->sub;

	// The digest must be copied out before the sub-request is wiped, since it lies in the same
	// allocation.
	if (!err)
		memcpy(req->result, sub->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
	req->sub = nullptr;
	kfree_sensitive(sub);
	return err;
}

static void ahash_sub_done(void *data, int err)
{
	struct ahash_request *req = (struct ahash_request *)data;

	// -EINPROGRESS reports that a queued request has started, not that it has ended. The
	// sub-request must survive this call, as a second one with the real result follows.
	if (err != -EINPROGRESS)
		err = ahash_sub_finish(req, err);
	ahash_request_complete(req, err);
}

static int ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *), bool has_state)
{
	// An aligned result needs no detour, and the operation runs on the caller's request itself.
	// Otherwise has_state says whether earlier updates must be carried over: true for final and
	// finup, false for digest, which starts afresh.
	if (!((unsigned long)req->result & crypto_ahash_alignmask(crypto_ahash_reqtfm(req))))
		return op(req);
	int err;
	struct ahash_request *sub = ahash_sub_start(req, ahash_sub_done, has_state, &err);
	if (!sub)
		return err;
	err = op(sub);
	// The sub-request now belongs to ahash_sub_done, which may already have freed it, so it must
	// not be touched here.
	if (ahash_async(err))
		return err;
	return ahash_sub_finish(req, err);
}

int crypto_ahash_final(struct ahash_request *req)
{
	return ahash_op(req, crypto_ahash_reqtfm(req)->final, true);
}
EXPORT_SYMBOL_GPL(crypto_ahash_final);

int crypto_ahash_finup(struct ahash_request *req)
{
	return ahash_op(req, crypto_ahash_reqtfm(req)->finup, true);
}
EXPORT_SYMBOL_GPL(crypto_ahash_finup);

int crypto_ahash_digest(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return ahash_op(req, tfm->digest, false);
}
EXPORT_SYMBOL_GPL(crypto_ahash_digest);

/*
 * The finup of an algorithm without one: update, then final, on a
 * sub-request that carries the state; either stage may complete later.
 */

static void ahash_def_finup_done2(void *data, int err) { ahash_sub_done(data, err); }

// After the update: on success switch to the second stage and run final.
static int ahash_def_finup_final(struct ahash_request *req, int err)
{
	struct ahash_request *sub = req->sub;

	if (err)
		return ahash_sub_finish(req, err);
	// The callback is switched before final starts, because final may complete before it returns.
	// The first-stage callback would then run final a second time.
	sub->base.complete = ahash_def_finup_done2;
	err = crypto_ahash_reqtfm(req)->final(sub);
	if (ahash_async(err))
		return err;
	return ahash_sub_finish(req, err);
}

static void ahash_def_finup_done1(void *data, int err)
{
	struct ahash_request *req = (struct ahash_request *)data;

	if (err == -EINPROGRESS) {
		ahash_request_complete(req, err);
		return;
	}
	// The callback may run in soft-interrupt context: final must not sleep.
	req->sub->base.flags &= CRYPTO_REQ_MAY_BACKLOG;
	// If final goes asynchronous in turn, ahash_def_finup_done2 will complete the caller's
	// request. Completing it below as well would report the end twice.
	err = ahash_def_finup_final(req, err);
	if (ahash_async(err))
		return;
	ahash_request_complete(req, err);
}

static int ahash_def_finup(struct ahash_request *req)
{
	int err;
	// A sub-request is made even for an aligned result, because the two stages need their own
	// callback while the caller's must stay in place. When ahash_op has already bounced a
	// misaligned result, two sub-requests are nested, and each finishes the one above it. The
	// update runs on a copy, so the caller's state does not advance.
	struct ahash_request *sub = ahash_sub_start(req, ahash_def_finup_done1, true, &err);

	if (!sub)
		return err;
	err = crypto_ahash_reqtfm(req)->update(sub);
	if (ahash_async(err))
		return err;
	return ahash_def_finup_final(req, err);
}

/* Transforms. */

static void crypto_ahash_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);

	crypto_ahash_alg(hash)->exit_tfm(hash);
}

static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);

	// The default is set before the two kinds part, because both replace it just when the
	// algorithm has a setkey.
	hash->setkey = ahash_nosetkey;
	hash->statesize = __crypto_hash_alg_common(tfm->alg)->statesize;
	if (!crypto_ahash_native(tfm->alg))
		return crypto_init_ahash_using_shash(tfm);

	struct ahash_alg *alg = crypto_ahash_alg(hash);
	hash->reqsize = alg->reqsize;
	hash->init = alg->init;
	hash->update = alg->update;
	hash->final = alg->final;
	hash->finup = alg->finup ? alg->finup : ahash_def_finup;
	hash->digest = alg->digest;
	hash->export_ = alg->export_;
	hash->import = alg->import;
	if (alg->setkey) {
		// Order matters: ahash_set_needkey tests hash->setkey and would find the default if it ran
		// first.
		hash->setkey = alg->setkey;
		ahash_set_needkey(hash);
	}
	if (alg->exit_tfm)
		tfm->exit = crypto_ahash_exit_tfm;
	// Runs last, with the fields above filled, so the algorithm can still change them, for example
	// a reqsize it registered as zero.
	return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

// A transform over shash holds one pointer: its inner transform.
static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	if (!crypto_ahash_native(alg))
		return sizeof(struct crypto_shash *);
	return crypto_alg_extsize(alg);
}

static void crypto_ahash_free_instance(struct crypto_instance *inst)
{
	struct ahash_instance *ahash = ahash_instance(inst);

	// Not tested for null, because ahash_register_instance refuses an instance without a free
	// function.
	ahash->free(ahash);
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

static int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_hash_report_put(skb, "ahash", alg->blocksize, __crypto_hash_alg_common(alg)->digestsize);
}

// Under mask 0xe the codes 0xe and 0xf both reduce to 0xe, so one lookup finds either kind.
// crypto_ahash_native then separates them when the transform is sized and set up.
const struct crypto_type crypto_ahash_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_ahash_extsize,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	.report = crypto_ahash_report,
	.free = crypto_ahash_free_instance,
	.type = CRYPTO_ALG_TYPE_AHASH,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	// Type codes 0xe and 0xf: shash and native ahash algorithms.
	.mask_set = 0xeU,
	.tfm_offset = offsetof(struct crypto_ahash, base),
};
EXPORT_SYMBOL_GPL(crypto_ahash_type);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_ahash *)crypto_alloc_tfm_node(alg_name, &crypto_ahash_type, type, mask, NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_ahash);

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_has_ahash);

int crypto_grab_ahash(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask)
{
	spawn->frontend = &crypto_ahash_type;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_ahash);

// The key the algorithm sees is aligned: a misaligned one is copied first.
static int ahash_setkey_unaligned(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	// The slack of alignmask bytes covers the furthest the start can move. GFP_KERNEL may sleep,
	// so a misaligned key must not be set from atomic context.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_KERNEL);

	if (!buffer)
		return -ENOMEM;
	u8 *aligned = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(aligned, key, keylen);
	int err = tfm->setkey(tfm, aligned, keylen);
	kfree_sensitive(buffer);
	return err;
}

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	int err;

	if ((unsigned long)key & crypto_ahash_alignmask(tfm))
		err = ahash_setkey_unaligned(tfm, key, keylen);
	else
		err = tfm->setkey(tfm, key, keylen);
	if (err) {
		// A failed setkey puts the missing-key mark back even if an earlier key had worked, except
		// where the algorithm takes no key or treats it as optional.
		ahash_set_needkey(tfm);
		return err;
	}
	crypto_ahash_clear_flags(tfm, CRYPTO_TFM_KEY_MISSING);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_ahash_setkey);

bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg)
{
	struct crypto_alg *alg = &halg->base;

	// The type is checked before each cast, so an algorithm that is neither shash nor native ahash
	// gives false.
	if (alg->type == &crypto_shash_type)
		return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
	return crypto_ahash_native(alg) && __crypto_ahash_alg(alg)->setkey;
}
EXPORT_SYMBOL_GPL(crypto_hash_alg_has_setkey);

struct crypto_ahash *crypto_clone_ahash(struct crypto_ahash *hash)
{
	struct crypto_tfm *tfm = crypto_ahash_tfm(hash);
	struct crypto_alg *alg = tfm->alg;

	// Without a setkey there is no key to duplicate, so the clone is the same transform with one
	// more reference, and the caller must free it like a separate one. The count is not raised
	// from zero; that case gives -EOVERFLOW.
	if (!crypto_hash_alg_has_setkey(__crypto_hash_alg_common(alg))) {
		if (!refcount_inc_not_zero(&tfm->refcnt))
			return (struct crypto_ahash *)ERR_PTR(-EOVERFLOW);
		return hash;
	}
	if (crypto_ahash_native(alg) && !__crypto_ahash_alg(alg)->clone_tfm)
		return (struct crypto_ahash *)ERR_PTR(-ENOSYS);

	struct crypto_ahash *nhash = (struct crypto_ahash *)crypto_clone_tfm(&crypto_ahash_type, tfm);
	if (IS_ERR(nhash))
		return nhash;
	// The operations and sizes are taken from the source transform, not from the algorithm, so
	// that values its init_tfm changed carry over.
	nhash->init = hash->init;
	nhash->update = hash->update;
	nhash->final = hash->final;
	nhash->finup = hash->finup;
	nhash->digest = hash->digest;
	nhash->export_ = hash->export_;
	nhash->import = hash->import;
	nhash->setkey = hash->setkey;
	nhash->reqsize = hash->reqsize;
	nhash->statesize = hash->statesize;

	int err;
	if (!crypto_ahash_native(alg)) {
		// The clone needs an inner transform of its own, key included:
		// crypto_exit_ahash_using_shash frees the inner one, so a shared pointer would be freed
		// twice.
		struct crypto_shash *shash = crypto_clone_shash(*ahash_inner(hash));
		err = IS_ERR(shash) ? (int)PTR_ERR(shash) : 0;
		if (!err)
			*ahash_inner(nhash) = shash;
	} else {
		err = __crypto_ahash_alg(alg)->clone_tfm(nhash, hash);
	}
	if (err) {
		crypto_free_ahash(nhash);
		return (struct crypto_ahash *)ERR_PTR(err);
	}
	return nhash;
}
EXPORT_SYMBOL_GPL(crypto_clone_ahash);

struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
	// The room behind the request comes from the transform's current reqsize; for an shash
	// algorithm it holds the descriptor.
	struct ahash_request *req = (struct ahash_request *)kzalloc(sizeof(*req) + crypto_ahash_reqsize(tfm), gfp);

	if (req)
		ahash_request_set_tfm(req, tfm);
	return req;
}
EXPORT_SYMBOL_GPL(ahash_request_alloc);

void ahash_request_free(struct ahash_request *req) { kfree_sensitive(req); }
EXPORT_SYMBOL_GPL(ahash_request_free);

/* Registration. */

static int ahash_prepare_alg(struct ahash_alg *alg)
{
	// A state size is required because ahash_sub_take_state allocates its buffer by it. A reqsize
	// of zero is let through, leaving it to init_tfm, but a given one must hold the state: with a
	// state of 104 bytes, 96 is refused.
	if (!alg->statesize || (alg->reqsize && alg->reqsize < alg->statesize))
		return -EINVAL;
	return hash_prepare_alg(__crypto_hash_alg_common(&alg->base), &crypto_ahash_type);
}

int crypto_register_ahash(struct ahash_alg *alg)
{
	int err = ahash_prepare_alg(alg);

	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_ahash);

void crypto_unregister_ahash(struct ahash_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_ahash);

int crypto_register_ahashes(struct ahash_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_ahash, crypto_unregister_ahash);
}
EXPORT_SYMBOL_GPL(crypto_register_ahashes);

void crypto_unregister_ahashes(struct ahash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_ahash(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_ahashes);

int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
	// On this and the other error returns the instance is not freed here and remains the caller's
	// to release.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	int err = ahash_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(ahash_register_instance);
