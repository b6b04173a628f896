// The algorithm registry: one list of algorithms under one reader-writer
// semaphore, name lookup with module loading and larvals (placeholders that
// waiters sleep on while an algorithm is built), and the transforms that
// users hold on an algorithm. The list is read and changed under
// crypto_alg_sem; module requests, notifier calls and waits happen without it.
#include <crypto/registry.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

LIST_HEAD(crypto_alg_list);
EXPORT_SYMBOL_GPL(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
EXPORT_SYMBOL_GPL(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
EXPORT_SYMBOL_GPL(crypto_chain);

// How long a lookup waits for an algorithm being built.
#define CRYPTO_LARVAL_WAIT (60 * HZ)

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	return try_module_get(alg->module) ? crypto_alg_get(alg) : nullptr;
}
EXPORT_SYMBOL_GPL(crypto_mod_get);

void crypto_mod_put(struct crypto_alg *alg)
{
	// The record may be gone once its reference is dropped.
	struct module *module = alg->module;

	crypto_alg_put(alg);
	module_put(module);
}
EXPORT_SYMBOL_GPL(crypto_mod_put);

void crypto_shoot_alg(struct crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->flags |= CRYPTO_ALG_DYING;
	up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL_GPL(crypto_shoot_alg);

int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);

	if (ok == NOTIFY_DONE) {
		request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}
EXPORT_SYMBOL_GPL(crypto_probing_notify);

// The list walk (lock held): a driver-name match ends it at once; among
// generic-name matches the highest priority wins, the newest on a tie.
static struct crypto_alg *crypto_alg_search(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = nullptr;
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, list) {
		if (crypto_is_moribund(q))
			continue;
		if ((q->flags ^ type) & mask)
			continue;
		if (crypto_is_larval(q) && !crypto_is_test_larval((struct crypto_larval *)q) &&
		    ((struct crypto_larval *)q)->mask != mask)
			continue;
		bool exact = !strcmp(q->driver_name, name);
		bool fuzzy = !strcmp(q->name, name);
		if (!exact && !(fuzzy && q->priority > best))
			continue;
		if (unlikely(!crypto_mod_get(q)))
			continue;
		best = q->priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}

// The walk with the tested and restricted rules (lock held): only tested
// algorithms unless the caller mentions the bit, restricted ones only for
// callers that mention theirs. An algorithm found only without the tested
// rule failed its test.
static struct crypto_alg *crypto_alg_search_usable(const char *name, u32 type, u32 mask)
{
	const u32 restricted = CRYPTO_ALG_RESTRICTED;
	u32 test = 0;

	if (!((type | mask) & CRYPTO_ALG_TESTED))
		test = CRYPTO_ALG_TESTED;

	struct crypto_alg *alg = crypto_alg_search(name, (type | test) & ~restricted, (mask | test) & ~restricted);
	if (alg) {
		u32 m = (type | mask) & restricted ? mask & restricted : restricted;
		if (!crypto_is_larval(alg) && ((type ^ alg->flags) & m)) {
			crypto_mod_put(alg);
			alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
		}
	} else if (test) {
		alg = crypto_alg_search(name, type, mask);
		if (alg && !crypto_is_larval(alg)) {
			crypto_mod_put(alg);
			alg = (struct crypto_alg *)ERR_PTR(-ELIBBAD);
		}
	}
	return alg;
}

static struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	down_read(&crypto_alg_sem);
	struct crypto_alg *alg = crypto_alg_search_usable(name, type, mask);
	up_read(&crypto_alg_sem);
	return alg;
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;

	BUG_ON(!crypto_is_larval(alg));
	if (!IS_ERR_OR_NULL(larval->found))
		crypto_mod_put(larval->found);
	kfree(larval);
}

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = (struct crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);

	if (!larval)
		return (struct crypto_larval *)ERR_PTR(-ENOMEM);
	larval->mask = mask;
	larval->alg.flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.priority = -1;
	larval->alg.destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.users);
	strscpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	return larval;
}
EXPORT_SYMBOL_GPL(crypto_larval_alloc);

void crypto_larval_kill(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;

	down_write(&crypto_alg_sem);
	list_del(&alg->list);
	up_write(&crypto_alg_sem);
	complete_all(&larval->completion);
	crypto_alg_put(alg);
}
EXPORT_SYMBOL_GPL(crypto_larval_kill);

void crypto_wait_for_test(struct crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_EVENT_REGISTER, larval->found);

	if (!WARN_ON_ONCE(err != NOTIFY_STOP)) {
		err = wait_for_completion_killable(&larval->completion);
		WARN_ON(err);
	}
	crypto_larval_kill(&larval->alg);
}
EXPORT_SYMBOL_GPL(crypto_wait_for_test);

// Waits for what the larval was made for; drops the caller's reference on it.
static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;
	long left = wait_for_completion_killable_timeout(&larval->completion, CRYPTO_LARVAL_WAIT);
	struct crypto_alg *found = larval->found;

	if (left < 0)
		found = (struct crypto_alg *)ERR_PTR(-EINTR);
	else if (!left)
		found = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
	else if (!found)
		found = (struct crypto_alg *)ERR_PTR(-ENOENT);
	else if (!IS_ERR(found) && ((crypto_is_test_larval(larval) && !(found->flags & CRYPTO_ALG_TESTED)) ||
				    (found->flags & CRYPTO_ALG_RESTRICTED) || !crypto_mod_get(found)))
		found = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	crypto_mod_put(alg);
	return found;
}

// Nothing matched: a request larval goes on the list, unless something
// appeared meanwhile, and the manager is asked to build the algorithm.
static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);

	if (IS_ERR(larval))
		return (struct crypto_alg *)larval;
	// One reference for the list, one for this caller.
	refcount_set(&larval->alg.refcnt, 2);

	down_write(&crypto_alg_sem);
	struct crypto_alg *alg = crypto_alg_search_usable(name, type, mask);
	if (!alg)
		list_add(&larval->alg.list, &crypto_alg_list);
	up_write(&crypto_alg_sem);

	if (alg) {
		kfree(larval);
		if (!IS_ERR(alg) && crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
		return alg;
	}

	if (crypto_probing_notify(CRYPTO_EVENT_REQUEST, larval) == NOTIFY_STOP) {
		alg = crypto_larval_wait(&larval->alg);
	} else {
		crypto_mod_put(&larval->alg);
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	crypto_larval_kill(&larval->alg);
	return alg;
}

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	// Internal algorithms only for callers that mention the bit.
	if (!((type | mask) & CRYPTO_ALG_INTERNAL))
		mask |= CRYPTO_ALG_INTERNAL;
	if (!name)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);
	type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

	struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg && !(mask & CRYPTO_ALG_NO_AUTOLOAD)) {
		request_module("crypto-%s", name);
		if (!((mask & CRYPTO_ALG_WANTS_FALLBACK) && !(type & CRYPTO_ALG_WANTS_FALLBACK)))
			request_module("crypto-%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}
	if (IS_ERR(alg))
		return alg;
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
	return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alg_mod_lookup);

struct crypto_alg *crypto_find_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	if (frontend) {
		type &= frontend->mask_clear;
		mask &= frontend->mask_clear;
		type |= frontend->type;
		mask |= frontend->mask_set;
	}
	return crypto_alg_mod_lookup(name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_find_alg);

static int crypto_found(struct crypto_alg *alg)
{
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

int crypto_has_alg(const char *name, u32 type, u32 mask) { return crypto_found(crypto_alg_mod_lookup(name, type, mask)); }
EXPORT_SYMBOL_GPL(crypto_has_alg);

int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	return crypto_found(crypto_find_alg(name, frontend, type, mask));
}
EXPORT_SYMBOL_GPL(crypto_type_has_alg);

// The front end's finaliser, which only front-end transforms have.
static void crypto_exit_ops(struct crypto_tfm *tfm)
{
	if (tfm->alg->type && tfm->exit)
		tfm->exit(tfm);
}

// Context bytes of a legacy transform; negative for an algorithm that has none.
static int crypto_legacy_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	unsigned int len = alg->align_mask & ~7U;
	const struct crypto_type *frontend = alg->type;

	if (frontend) {
		// No front-end type sizes a legacy transform: refused, not called.
		if (!frontend->ctx_size)
			return -EINVAL;
		return (int)(len + frontend->ctx_size(alg, type, mask));
	}
	switch (alg->flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		return (int)(len + alg->ctx_size);
	default:
		BUG();
	}
}

struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask, gfp_t gfp)
{
	int ctx = crypto_legacy_ctxsize(alg, type, mask);

	if (ctx < 0)
		return (struct crypto_tfm *)ERR_PTR(ctx);
	struct crypto_tfm *tfm = (struct crypto_tfm *)kzalloc(sizeof(*tfm) + (size_t)ctx, gfp);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->alg = alg;
	tfm->node = NUMA_NO_NODE;
	refcount_set(&tfm->refcnt, 1);

	int err = 0;
	if (!tfm->exit && alg->init)
		err = alg->init(tfm);
	if (!err)
		return tfm;
	crypto_exit_ops(tfm);
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(tfm);
	return (struct crypto_tfm *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(__crypto_alloc_tfmgfp);

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	return __crypto_alloc_tfmgfp(alg, type, mask, GFP_KERNEL);
}
EXPORT_SYMBOL_GPL(__crypto_alloc_tfm);

// The loop of the allocations by name: an algorithm replaced meanwhile
// (-EAGAIN) is looked up again, unless the caller is being killed.
static bool crypto_retry_alloc(int *err)
{
	if (*err != -EAGAIN)
		return false;
	if (fatal_signal_pending(current)) {
		*err = -EINTR;
		return false;
	}
	return true;
}

struct crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask)
{
	int err;

	do {
		struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
			continue;
		}
		struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return tfm;
		crypto_mod_put(alg);
		err = (int)PTR_ERR(tfm);
	} while (crypto_retry_alloc(&err));
	return (struct crypto_tfm *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(crypto_alloc_base);

// The zeroed block of a front-end object: its own fields, the header, the context.
static void *crypto_tfm_block_alloc(struct crypto_alg *alg, const struct crypto_type *frontend, int node, gfp_t gfp)
{
	size_t total = frontend->tfm_offset + sizeof(struct crypto_tfm) + frontend->ext_size(alg);
	u8 *mem = (u8 *)kzalloc_node(total, gfp, node);

	if (!mem)
		return ERR_PTR(-ENOMEM);
	struct crypto_tfm *tfm = (struct crypto_tfm *)(mem + frontend->tfm_offset);
	tfm->alg = alg;
	tfm->node = node;
	refcount_set(&tfm->refcnt, 1);
	return mem;
}

void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node)
{
	u8 *mem = (u8 *)crypto_tfm_block_alloc(alg, frontend, node, GFP_KERNEL);

	if (IS_ERR(mem))
		return mem;
	struct crypto_tfm *tfm = (struct crypto_tfm *)(mem + frontend->tfm_offset);
	int err = frontend->init_tfm(tfm);
	if (!err && !tfm->exit && alg->init) {
		err = alg->init(tfm);
		if (err)
			crypto_exit_ops(tfm);
	}
	if (!err)
		return mem;
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(crypto_create_tfm_node);

void *crypto_alloc_tfm_node(const char *name, const struct crypto_type *frontend, u32 type, u32 mask, int node)
{
	int err;

	do {
		struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
			continue;
		}
		void *mem = crypto_create_tfm_node(alg, frontend, node);
		if (!IS_ERR(mem))
			return mem;
		crypto_mod_put(alg);
		err = (int)PTR_ERR(mem);
	} while (crypto_retry_alloc(&err));
	return ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(crypto_alloc_tfm_node);

void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm)
{
	struct crypto_alg *alg = otfm->alg;

	if (!crypto_mod_get(alg))
		return ERR_PTR(-ESTALE);
	u8 *mem = (u8 *)crypto_tfm_block_alloc(alg, frontend, otfm->node, GFP_ATOMIC);
	if (IS_ERR(mem)) {
		crypto_mod_put(alg);
		return mem;
	}
	struct crypto_tfm *tfm = (struct crypto_tfm *)(mem + frontend->tfm_offset);
	tfm->flags = otfm->flags;
	tfm->exit = otfm->exit;
	return mem;
}
EXPORT_SYMBOL_GPL(crypto_clone_tfm);

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	if (IS_ERR_OR_NULL(mem))
		return;
	if (!refcount_dec_and_test(&tfm->refcnt))
		return;
	struct crypto_alg *alg = tfm->alg;
	if (!tfm->exit && alg->exit)
		alg->exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	// Keys never linger in freed memory.
	kfree_sensitive(mem);
}
EXPORT_SYMBOL_GPL(crypto_destroy_tfm);

void crypto_req_done(void *data, int err)
{
	struct crypto_wait *wait = (struct crypto_wait *)data;

	// A backlogged request has only started.
	if (err == -EINPROGRESS)
		return;
	wait->err = err;
	complete(&wait->completion);
}
EXPORT_SYMBOL_GPL(crypto_req_done);
