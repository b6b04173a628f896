/*
 * The single-block cipher (crypto/cipher.cpp): a legacy transform, type
 * code 1, whose operations live in the algorithm record's ops.cipher. It
 * encrypts or decrypts exactly one block, in place or between buffers; the
 * block-mode templates wrap it.
 */
#pragma once

#include <crypto/registry.h>

/* A cipher transform: the bare transform header, the algorithm's context after it. */
struct crypto_cipher {
	struct crypto_tfm base;
};

static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_cipher, base);
}
static inline struct crypto_cipher_ops *crypto_cipher_alg(struct crypto_cipher *tfm)
{
	return &tfm->base.alg->ops.cipher;
}
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm) { return tfm->base.alg->blocksize; }
static inline unsigned int crypto_cipher_alignmask(struct crypto_cipher *tfm) { return tfm->base.alg->align_mask; }

/* 0, or -EINVAL for a length outside the algorithm's limits, -ENOMEM. */
int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen);
/* One block of crypto_cipher_blocksize bytes; any alignment. */
void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src);
/*
 * A second transform on the same algorithm, without the key (it needs its
 * own setkey); never sleeps. -ENOSYS for an algorithm with its own init,
 * -ESTALE when its module is going away.
 */
struct crypto_cipher *crypto_clone_cipher(struct crypto_cipher *cipher);
