// The two legacy transform kinds, which have no front-end type: the
// single-block cipher and the buffer compressor. Their operations live in
// the algorithm record; the transform is the bare header with the
// algorithm's context after it. Algorithms may ask for aligned buffers
// (align_mask); keys and blocks that are not aligned are copied to aligned
// memory first, so callers need not care.
#include <crypto/cipher.h>
#include <crypto/compress.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Registration caps a legacy cipher's block at 16 bytes and its alignment
// mask at 15, so an aligned block always fits here.
#define CIPHER_BOUNCE_SIZE 32

static bool crypto_cipher_misaligned(const void *p, unsigned int alignmask) { return (unsigned long)p & alignmask; }

// The key goes to the algorithm through an aligned copy, which is wiped
// before it is freed. Callers may set keys where they cannot sleep.
static int crypto_cipher_setkey_unaligned(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	unsigned int alignmask = crypto_cipher_alignmask(tfm);
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *aligned = (u8 *)ALIGN((unsigned long)buffer, (unsigned long)alignmask + 1);
	memcpy(aligned, key, keylen);
	int ret = crypto_cipher_alg(tfm)->setkey(crypto_cipher_tfm(tfm), aligned, keylen);
	kfree_sensitive(buffer);
	return ret;
}

int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_cipher_ops *cia = crypto_cipher_alg(tfm);

	if (keylen < cia->min_keysize || keylen > cia->max_keysize)
		return -EINVAL;
	if (crypto_cipher_misaligned(key, crypto_cipher_alignmask(tfm)))
		return crypto_cipher_setkey_unaligned(tfm, key, keylen);
	return cia->setkey(crypto_cipher_tfm(tfm), key, keylen);
}
EXPORT_SYMBOL_GPL(crypto_cipher_setkey);

static void crypto_cipher_crypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src, bool enc)
{
	struct crypto_cipher_ops *cia = crypto_cipher_alg(tfm);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = enc ? cia->encrypt : cia->decrypt;
	unsigned int alignmask = crypto_cipher_alignmask(tfm);

	if (!crypto_cipher_misaligned(dst, alignmask) && !crypto_cipher_misaligned(src, alignmask)) {
		fn(crypto_cipher_tfm(tfm), dst, src);
		return;
	}
	unsigned int bs = crypto_cipher_blocksize(tfm);
	u8 buffer[CIPHER_BOUNCE_SIZE];
	u8 *tmp = (u8 *)ALIGN((unsigned long)buffer, (unsigned long)alignmask + 1);
	memcpy(tmp, src, bs);
	fn(crypto_cipher_tfm(tfm), tmp, tmp);
	memcpy(dst, tmp, bs);
}

void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	crypto_cipher_crypt_one(tfm, dst, src, true);
}
EXPORT_SYMBOL_GPL(crypto_cipher_encrypt_one);

void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	crypto_cipher_crypt_one(tfm, dst, src, false);
}
EXPORT_SYMBOL_GPL(crypto_cipher_decrypt_one);

struct crypto_cipher *crypto_clone_cipher(struct crypto_cipher *cipher)
{
	struct crypto_tfm *tfm = crypto_cipher_tfm(cipher);
	struct crypto_alg *alg = tfm->alg;

	// What an init set up in the context cannot be copied.
	if (alg->init)
		return (struct crypto_cipher *)ERR_PTR(-ENOSYS);
	if (!crypto_mod_get(alg))
		return (struct crypto_cipher *)ERR_PTR(-ESTALE);
	struct crypto_tfm *ntfm = __crypto_alloc_tfmgfp(alg, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK, GFP_ATOMIC);
	if (IS_ERR(ntfm)) {
		crypto_mod_put(alg);
		return (struct crypto_cipher *)ntfm;
	}
	ntfm->flags = tfm->flags;
	return __crypto_cipher_cast(ntfm);
}
EXPORT_SYMBOL_GPL(crypto_clone_cipher);

int crypto_comp_compress(struct crypto_comp *comp, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	struct crypto_tfm *tfm = crypto_comp_tfm(comp);

	return tfm->alg->ops.compress.compress(tfm, src, slen, dst, dlen);
}
EXPORT_SYMBOL_GPL(crypto_comp_compress);

int crypto_comp_decompress(struct crypto_comp *comp, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	struct crypto_tfm *tfm = crypto_comp_tfm(comp);

	return tfm->alg->ops.compress.decompress(tfm, src, slen, dst, dlen);
}
EXPORT_SYMBOL_GPL(crypto_comp_decompress);
