// The rng type and the default generator. Generators come from loadable
// code only; the default one is opened by the generic name "stdrng" at
// its first use, seeded from the system's random pool, and stays until
// it is deleted with no users left.
#include <crypto/report.h>
#include <crypto/rng.h>
#include <crypto/templates.h>
#include <net/netlink.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/random.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Puts random generators behind the common algorithm registry and shares one seeded instance among
// callers. Registration stamps the type record on an algorithm, and allocation by name uses the
// same record to look it up and lay out the object. The shared instance and its user count change
// only under the mutex here; a successful get must be matched by one put, since deletion is
// refused while the count is nonzero.
struct crypto_rng *crypto_default_rng;
EXPORT_SYMBOL_GPL(crypto_default_rng);
DEFINE_MUTEX(crypto_default_rng_lock);
static int crypto_default_rng_refcnt;

// A null seed with a nonzero length means "draw that many bytes from the system pool"; with a null
// seed and zero length, the algorithm's seed hook receives the null pointer.
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;

	if (!seed && slen) {
		buf = (u8 *)kmalloc(slen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		// Waits until the pool is initialised, since bytes drawn earlier could be predictable; an
		// interrupted wait fails the reset.
		int err = wait_for_random_bytes();
		if (err) {
			kfree(buf);
			return err;
		}
		get_random_bytes(buf, slen);
		seed = buf;
	}
	int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
	// The drawn seed is wiped before release; with a caller's seed, buf is still null and this
	// does nothing.
	kfree_sensitive(buf);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_rng_reset);

// Leaves tfm->exit unset, so crypto_create_tfm_node goes on to run the algorithm's own init.
static int crypto_rng_init_tfm(struct crypto_tfm *tfm) { return 0; }

static void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", __crypto_rng_alg(alg)->seedsize);
}

static int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_rng_report report;

	memset(&report, 0, sizeof(report));
	strscpy(report.type, "rng", sizeof(report.type));
	report.seedsize = __crypto_rng_alg(alg)->seedsize;
	return nla_put(skb, CRYPTO_REPORT_RNG, sizeof(report), &report);
}

// The null ctx_size makes __crypto_alloc_tfmgfp refuse these algorithms with -EINVAL. The two
// masks replace the caller's type bits with the rng type, so a lookup cannot match another type.
const struct crypto_type crypto_rng_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = crypto_rng_init_tfm,
	.show = crypto_rng_show,
	.report = crypto_rng_report,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_RNG,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	.mask_set = CRYPTO_ALG_TYPE_MASK,
	.tfm_offset = offsetof(struct crypto_rng, base),
};
EXPORT_SYMBOL_GPL(crypto_rng_type);

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_rng *)crypto_alloc_tfm_node(alg_name, &crypto_rng_type, type, mask, NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_rng);

int crypto_get_default_rng(void)
{
	int err = 0;

	mutex_lock(&crypto_default_rng_lock);
	if (!crypto_default_rng) {
		struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
		err = IS_ERR(rng) ? (int)PTR_ERR(rng) : crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
		if (err) {
			if (!IS_ERR(rng))
				crypto_free_rng(rng);
			goto unlock;
		}
		// Published only once seeded; after a failure the pointer stays null, the count is
		// unchanged and the next call tries again.
		crypto_default_rng = rng;
	}
	crypto_default_rng_refcnt++;
unlock:
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_get_default_rng);

// Dropping the last user keeps the instance for later gets; only crypto_del_default_rng frees it.
void crypto_put_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	crypto_default_rng_refcnt--;
	mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_SYMBOL_GPL(crypto_put_default_rng);

// Returns 0 also when no instance exists; a later get then opens a new one.
int crypto_del_default_rng(void)
{
	int err = -EBUSY;

	mutex_lock(&crypto_default_rng_lock);
	if (!crypto_default_rng_refcnt) {
		if (crypto_default_rng)
			crypto_free_rng(crypto_default_rng);
		crypto_default_rng = nullptr;
		err = 0;
	}
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_del_default_rng);

int crypto_register_rng(struct rng_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->seedsize > CRYPTO_RNG_MAX_SEEDSIZE)
		return -EINVAL;
	base->type = &crypto_rng_type;
	// Only the type bits are replaced; the other flags the algorithm set are kept.
	base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_RNG;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_rng);

void crypto_unregister_rng(struct rng_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_rng);

int crypto_register_rngs(struct rng_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_rng, crypto_unregister_rng);
}
EXPORT_SYMBOL_GPL(crypto_register_rngs);

void crypto_unregister_rngs(struct rng_alg *algs, int count)
{
	// Goes from last to first; a count of zero does nothing.
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_rng(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_rngs);
