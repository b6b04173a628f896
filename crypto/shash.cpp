// The shash type: digests and keyed hashes over linear buffers. The
// transform holds only the key; each computation's state lives in the
// caller's descriptor, so one keyed transform serves many callers at
// once. Nothing here sleeps: shash runs in soft-interrupt context too.
#include <crypto/hash.h>
#include <crypto/report.h>
#include <crypto/templates.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }
EXPORT_SYMBOL_GPL(shash_no_setkey);

// A keyed algorithm whose key is not optional starts (and falls back, when
// setting one fails) without a key.
static void shash_set_needkey(struct crypto_shash *tfm, struct shash_alg *alg)
{
	if (crypto_shash_alg_has_setkey(alg) && !(alg->base.flags & CRYPTO_ALG_KEY_OPTIONAL))
		crypto_shash_set_flags(tfm, CRYPTO_TFM_KEY_MISSING);
}

// The algorithm sees only aligned keys: a misaligned one is copied first.
static int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	u8 *buffer = (u8 *)kmalloc(keylen + (alignmask & ~7UL), GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *aligned = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(aligned, key, keylen);
	int err = shash->setkey(tfm, aligned, keylen);
	kfree_sensitive(buffer);
	return err;
}

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	int err;

	if ((unsigned long)key & crypto_shash_alignmask(tfm))
		err = shash_setkey_unaligned(tfm, key, keylen);
	else
		err = shash->setkey(tfm, key, keylen);
	if (err) {
		shash_set_needkey(tfm, shash);
		return err;
	}
	crypto_shash_clear_flags(tfm, CRYPTO_TFM_KEY_MISSING);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_shash_setkey);

// The first bytes up to the alignment go through an aligned stack copy,
// the rest (then aligned) in place.
static int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	unsigned long alignmask = crypto_shash_alignmask(desc->tfm);
	unsigned int unaligned_len = (unsigned int)(alignmask + 1 - ((unsigned long)data & alignmask));
	alignas(8) u8 ubuf[126];
	u8 *buf = PTR_ALIGN(&ubuf[0], alignmask + 1);

	if (WARN_ON(buf + unaligned_len > ubuf + sizeof(ubuf)))
		return -EINVAL;
	if (unaligned_len > len)
		unaligned_len = len;
	memcpy(buf, data, unaligned_len);
	int err = shash->update(desc, buf, unaligned_len);
	hash_wipe(buf, unaligned_len);
	if (err)
		return err;
	return shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	if ((unsigned long)data & crypto_shash_alignmask(desc->tfm))
		return shash_update_unaligned(desc, data, len);
	return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}
EXPORT_SYMBOL_GPL(crypto_shash_update);

// The digest is made in an aligned stack copy; the caller's output is
// written only on success, the copy always wiped.
static int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	unsigned long alignmask = crypto_shash_alignmask(desc->tfm);
	unsigned int ds = shash->digestsize;
	alignas(8) u8 ubuf[127];
	u8 *buf = PTR_ALIGN(&ubuf[0], alignmask + 1);

	if (WARN_ON(buf + ds > ubuf + sizeof(ubuf)))
		return -EINVAL;
	int err = shash->final(desc, buf);
	if (!err)
		memcpy(out, buf, ds);
	hash_wipe(buf, ds);
	return err;
}

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	if ((unsigned long)out & crypto_shash_alignmask(desc->tfm))
		return shash_final_unaligned(desc, out);
	return crypto_shash_alg(desc->tfm)->final(desc, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_final);

// Update then final, each on its own alignment: the default finup, and
// every finup with a misaligned pointer.
static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_update(desc, data, len);

	return err ? err : crypto_shash_final(desc, out);
}

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	if (((unsigned long)data | (unsigned long)out) & crypto_shash_alignmask(desc->tfm))
		return shash_finup_unaligned(desc, data, len, out);
	return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_finup);

// Init with its key check, then finup: the default digest, and every
// digest with a misaligned pointer.
static int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_init(desc);

	return err ? err : shash_finup_unaligned(desc, data, len, out);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;

	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	if (((unsigned long)data | (unsigned long)out) & crypto_shash_alignmask(tfm))
		return shash_digest_unaligned(desc, data, len, out);
	return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_digest);

int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
	SHASH_DESC_ON_STACK(desc, tfm);

	desc->tfm = tfm;
	int err = crypto_shash_digest(desc, data, len, out);
	hash_wipe(desc, sizeof(*desc) + crypto_shash_descsize(tfm));
	return err;
}
EXPORT_SYMBOL_GPL(crypto_shash_tfm_digest);

// Without an export of its own the state is the descriptor's bytes.
static int shash_default_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
	return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
	return 0;
}

static void crypto_shash_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);

	crypto_shash_alg(hash)->exit_tfm(hash);
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	struct shash_alg *alg = crypto_shash_alg(hash);

	hash->descsize = alg->descsize;
	shash_set_needkey(hash, alg);
	if (alg->exit_tfm)
		tfm->exit = crypto_shash_exit_tfm;
	if (!alg->init_tfm)
		return 0;
	int err = alg->init_tfm(hash);
	if (err)
		return err;
	// Every descriptor on a stack has room for the largest state only.
	if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
		if (alg->exit_tfm)
			alg->exit_tfm(hash);
		return -EINVAL;
	}
	return 0;
}

static void crypto_shash_free_instance(struct crypto_instance *inst)
{
	struct shash_instance *shash = shash_instance(inst);

	shash->free(shash);
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_shash_alg(alg)->digestsize);
}

static int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_hash_report_put(skb, "shash", alg->blocksize, __crypto_shash_alg(alg)->digestsize);
}

const struct crypto_type crypto_shash_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	.report = crypto_shash_report,
	.free = crypto_shash_free_instance,
	.type = CRYPTO_ALG_TYPE_SHASH,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	.mask_set = CRYPTO_ALG_TYPE_MASK,
	.tfm_offset = offsetof(struct crypto_shash, base),
};
EXPORT_SYMBOL_GPL(crypto_shash_type);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_shash *)crypto_alloc_tfm_node(alg_name, &crypto_shash_type, type, mask, NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_shash);

int crypto_has_shash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_shash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_has_shash);

int crypto_grab_shash(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask)
{
	spawn->frontend = &crypto_shash_type;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_shash);

struct crypto_shash *crypto_clone_shash(struct crypto_shash *hash)
{
	struct crypto_tfm *tfm = crypto_shash_tfm(hash);
	struct shash_alg *alg = crypto_shash_alg(hash);

	// Without a key there is nothing of its own to copy.
	if (!crypto_shash_alg_has_setkey(alg)) {
		if (!refcount_inc_not_zero(&tfm->refcnt))
			return (struct crypto_shash *)ERR_PTR(-EOVERFLOW);
		return hash;
	}
	// A context made by an init cannot be copied blindly.
	if (!alg->clone_tfm && (alg->init_tfm || alg->base.init))
		return (struct crypto_shash *)ERR_PTR(-ENOSYS);

	struct crypto_shash *nhash = (struct crypto_shash *)crypto_clone_tfm(&crypto_shash_type, tfm);
	if (IS_ERR(nhash))
		return nhash;
	nhash->descsize = hash->descsize;
	if (!alg->clone_tfm) {
		// The key lives in the context, which only clone_tfm copies: the
		// copy has none, whatever the original's flags say.
		shash_set_needkey(nhash, alg);
		return nhash;
	}
	int err = alg->clone_tfm(nhash, hash);
	if (err) {
		crypto_free_shash(nhash);
		return (struct crypto_shash *)ERR_PTR(err);
	}
	return nhash;
}
EXPORT_SYMBOL_GPL(crypto_clone_shash);

// The checks and settings both hash types make at registration.
int hash_prepare_alg(struct hash_alg_common *alg, const struct crypto_type *frontend)
{
	struct crypto_alg *base = &alg->base;

	if (alg->digestsize > HASH_MAX_DIGESTSIZE)
		return -EINVAL;
	base->type = frontend;
	base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | frontend->type;
	return 0;
}

static int shash_prepare_alg(struct shash_alg *alg)
{
	if (alg->descsize > HASH_MAX_DESCSIZE || alg->base.align_mask > HASH_MAX_ALIGNMASK)
		return -EINVAL;
	if (!alg->export_ != !alg->import)
		return -EINVAL;
	int err = hash_prepare_alg(__crypto_hash_alg_common(&alg->base), &crypto_shash_type);
	if (err)
		return err;
	if (!alg->finup)
		alg->finup = shash_finup_unaligned;
	if (!alg->digest)
		alg->digest = shash_digest_unaligned;
	if (!alg->export_) {
		alg->export_ = shash_default_export;
		alg->import = shash_default_import;
		alg->statesize = alg->descsize;
	}
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

int crypto_register_shash(struct shash_alg *alg)
{
	int err = shash_prepare_alg(alg);

	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_shash);

void crypto_unregister_shash(struct shash_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_shash);

int crypto_register_shashes(struct shash_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_shash, crypto_unregister_shash);
}
EXPORT_SYMBOL_GPL(crypto_register_shashes);

void crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_shash(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_shashes);

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	int err = shash_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, shash_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(shash_register_instance);

void shash_free_singlespawn_instance(struct shash_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)shash_instance_ctx(inst));
	kfree(inst);
}
EXPORT_SYMBOL_GPL(shash_free_singlespawn_instance);
