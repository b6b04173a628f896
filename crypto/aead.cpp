// The aead type: the rules every authenticated cipher shares (tag-size
// limits, the missing-key guard, the room for the tag when decrypting),
// registration of algorithms and template instances, and the steps the
// AEAD templates' create operations have in common.
#include <crypto/aead.h>
#include <crypto/report.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <crypto/utils.h>
#include <net/netlink.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// The algorithm sees only aligned keys; the copy is wiped when freed.
static int aead_setkey_unaligned(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_aead_alignmask(tfm);
	// Aligning moves the start up by at most alignmask bytes, so that much slack is enough: with a
	// mask of 15 and a 32-byte key, 47 bytes are allocated. No flag tells here whether the caller
	// may sleep, hence the atomic allocation.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *aligned = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(aligned, key, keylen);
	int err = crypto_aead_alg(tfm)->setkey(tfm, aligned, keylen);
	// The copy is wiped whether or not the algorithm took the key; its verdict is already saved in
	// err.
	kfree_sensitive(buffer);
	return err;
}

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	int err;

	// The algorithm checks the length itself.
	if ((unsigned long)key & crypto_aead_alignmask(tfm))
		err = aead_setkey_unaligned(tfm, key, keylen);
	else
		err = crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
	// A refused key also disables a transform that had a good one before: encrypt and decrypt
	// return -ENOKEY until a later call succeeds.
	if (err) {
		crypto_aead_set_flags(tfm, CRYPTO_TFM_KEY_MISSING);
		return err;
	}
	crypto_aead_clear_flags(tfm, CRYPTO_TFM_KEY_MISSING);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_aead_setkey);

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	unsigned int maxauthsize = crypto_aead_maxauthsize(tfm);

	// A zero tag length passes only if the algorithm's maximum is zero too. With a maximum of 16,
	// lengths 0 and 17 are refused here, while 1 to 16 go on to the algorithm's own check, if it
	// has one.
	if ((!authsize && maxauthsize) || authsize > maxauthsize)
		return -EINVAL;
	if (crypto_aead_alg(tfm)->setauthsize) {
		int err = crypto_aead_alg(tfm)->setauthsize(tfm, authsize);
		if (err)
			return err;
	}
	// Stored after the algorithm has agreed, so a refused length leaves the previous one in force.
	tfm->authsize = authsize;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_aead_setauthsize);

int crypto_aead_encrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);

	// The test comes before the algorithm is entered, so an encrypt hook reached through here can
	// rely on a setkey having succeeded.
	if (crypto_aead_get_flags(aead) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return crypto_aead_alg(aead)->encrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_aead_encrypt);

int crypto_aead_decrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);

	if (crypto_aead_get_flags(aead) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	// When decrypting, cryptlen counts the tag as well. With a 16-byte tag, 15 is refused and 16
	// means an empty message. Without the test, an unsigned cryptlen minus tag size would wrap to
	// a huge length.
	if (req->cryptlen < crypto_aead_authsize(aead))
		return -EINVAL;
	return crypto_aead_alg(aead)->decrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_aead_decrypt);

static void crypto_aead_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);

	crypto_aead_alg(aead)->exit(aead);
}

static int crypto_aead_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	struct aead_alg *alg = crypto_aead_alg(aead);

	// Every AEAD needs a key.
	crypto_aead_set_flags(aead, CRYPTO_TFM_KEY_MISSING);
	// Until crypto_aead_setauthsize is called the tag has its full length. These defaults are set
	// before the algorithm's init so that init can replace them, above all reqsize, from which
	// aead_request_alloc sizes requests.
	aead->authsize = alg->maxauthsize;
	aead->reqsize = 0;
	if (alg->exit)
		tfm->exit = crypto_aead_exit_tfm;
	return alg->init ? alg->init(aead) : 0;
}

static void crypto_aead_free_instance(struct crypto_instance *inst)
{
	struct aead_instance *aead = aead_instance(inst);

	// Called without a null test: aead_register_instance refuses an instance that has no free
	// function.
	aead->free(aead);
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct aead_alg *aead = __crypto_aead_alg(alg);

	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : <none>\n");
}

static int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct aead_alg *aead = __crypto_aead_alg(alg);
	struct crypto_aead_report report;

	// The whole structure is copied into the message, so the bytes behind the short strings must
	// be cleared first or old stack contents would go out with it.
	memset(&report, 0, sizeof(report));
	strscpy(report.type, "aead", sizeof(report.type));
	strscpy(report.geniv, "<none>", sizeof(report.geniv));
	report.blocksize = alg->blocksize;
	report.maxauthsize = aead->maxauthsize;
	report.ivsize = aead->ivsize;
	return nla_put(skb, CRYPTO_REPORT_AEAD, sizeof(report), &report);
}

// Unlike the hash and compression types, the whole type field is compared here, so a lookup
// matches the AEAD type code alone.
const struct crypto_type crypto_aead_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = crypto_aead_init_tfm,
	.show = crypto_aead_show,
	.report = crypto_aead_report,
	.free = crypto_aead_free_instance,
	.type = CRYPTO_ALG_TYPE_AEAD,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	.mask_set = CRYPTO_ALG_TYPE_MASK,
	.tfm_offset = offsetof(struct crypto_aead, base),
};
EXPORT_SYMBOL_GPL(crypto_aead_type);

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_aead *)crypto_alloc_tfm_node(alg_name, &crypto_aead_type, type, mask, NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_aead);

struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
	// The algorithm's request context lies directly behind the request, sized by the transform's
	// reqsize at this moment. A request must therefore not be moved to a transform that needs more
	// room.
	auto *req = (struct aead_request *)kzalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm), gfp);

	if (req)
		aead_request_set_tfm(req, tfm);
	return req;
}
EXPORT_SYMBOL_GPL(aead_request_alloc);

// The memory is wiped before release because the request context may hold data derived from the
// key or the message.
void aead_request_free(struct aead_request *req) { kfree_sensitive(req); }
EXPORT_SYMBOL_GPL(aead_request_free);

int crypto_grab_aead(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type, u32 mask)
{
	// The frontend must be in the spawn before the grab, as no other argument tells
	// crypto_grab_spawn that an AEAD is wanted.
	spawn->frontend = &crypto_aead_type;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_aead);

static int aead_prepare_alg(struct aead_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	// One comparison of the largest value covers the three limits. It comes before the first
	// write, so a refused algorithm is left unchanged.
	if (max3(alg->maxauthsize, alg->ivsize, alg->chunksize) > AEAD_MAX_SIZE)
		return -EINVAL;
	// A chunk size of zero means "not given" and becomes the block size; a cipher with block size
	// 1 gets chunk size 1.
	if (!alg->chunksize)
		alg->chunksize = base->blocksize;
	base->type = &crypto_aead_type;
	base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AEAD;
	return 0;
}

int crypto_register_aead(struct aead_alg *alg)
{
	int err = aead_prepare_alg(alg);

	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_aead);

void crypto_unregister_aead(struct aead_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_aead);

int crypto_register_aeads(struct aead_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_aead, crypto_unregister_aead);
}
EXPORT_SYMBOL_GPL(crypto_register_aeads);

void crypto_unregister_aeads(struct aead_alg *algs, int count)
{
	// Entries go in the reverse of array order, and a count of zero does nothing.
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_aead(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_aeads);

int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst)
{
	// crypto_aead_free_instance calls this pointer unchecked, so its absence is caught before the
	// instance can be registered. On an error return nothing is freed here, and the instance stays
	// with the caller.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	int err = aead_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, aead_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(aead_register_instance);

struct aead_instance *aead_alloc_instance(struct crypto_attr **tb, unsigned int ctx_size, u32 *mask)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, mask);

	if (err)
		return (struct aead_instance *)ERR_PTR(err);
	// The template's own context of ctx_size bytes follows the instance in one zeroed block.
	// Failures come back as error pointers, so callers must test with IS_ERR and not for null.
	auto *inst = (struct aead_instance *)kzalloc(sizeof(struct aead_instance) + ctx_size, GFP_KERNEL);
	if (!inst)
		return (struct aead_instance *)ERR_PTR(-ENOMEM);
	return inst;
}
EXPORT_SYMBOL_GPL(aead_alloc_instance);

int crypto_alg_format_name(char *field, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int n = vsnprintf(field, CRYPTO_MAX_ALG_NAME, fmt, args);
	va_end(args);
	// vsnprintf returns the length the full text would have had, without its terminator.
	// CRYPTO_MAX_ALG_NAME - 1 characters still fit; one more would be cut, so equality counts as
	// too long. On failure the field holds the shortened text.
	return n >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}
EXPORT_SYMBOL_GPL(crypto_alg_format_name);

int crypto_aead_copy_null(struct crypto_skcipher *null, u32 flags, struct scatterlist *src, struct scatterlist *dst,
			  unsigned int nbytes)
{
	// The request lives on this stack frame and has no completion callback, so the transform must
	// finish before crypto_skcipher_encrypt returns. No IV is passed either.
	SKCIPHER_REQUEST_ON_STACK(nreq, null);

	skcipher_request_set_tfm(nreq, null);
	skcipher_request_set_callback(nreq, flags, nullptr, nullptr);
	skcipher_request_set_crypt(nreq, src, dst, nbytes, nullptr);
	int err = crypto_skcipher_encrypt(nreq);
	memzero_explicit(nreq, sizeof(struct skcipher_request));
	return err;
}
EXPORT_SYMBOL_GPL(crypto_aead_copy_null);

void crypto_aead_head_list(struct scatterlist sg[3], void *head, unsigned int headlen, struct scatterlist *list,
			   unsigned int len)
{
	// Builds a list that reads as the head followed by the given list without its first len bytes.
	// For entries of 16 and 32 bytes and len 20, sg[1] describes the last 28 bytes of the second
	// entry. For len 16 the skip ends on a boundary, the second entry itself is returned, and
	// sg[1] becomes the link to it. The result refers to the head and the list, so both must
	// outlive it.
	sg_init_table(sg, 3);
	sg_set_buf(&sg[0], head, headlen);
	struct scatterlist *rest = scatterwalk_ffwd(&sg[1], list, len);
	if (rest == &sg[1])
		return;
	// An entry of the list itself, chained behind the head; nothing left ends the list.
	if (rest)
		sg_chain(sg, 2, rest);
	else
		sg_mark_end(&sg[0]);
}
EXPORT_SYMBOL_GPL(crypto_aead_head_list);
