// Counter mode: the keystream is the cipher's encryption of a counter
// block that counts up as one big-endian number per block, XORed onto the
// data, so encryption and decryption are one operation and any length is
// accepted; the IV is left holding the next counter, so requests on one
// IV continue the keystream. "rfc3686" builds the counter block from a
// nonce kept with the key, the request's 8-byte IV and a counter from 1.
#include <crypto/ctr.h>
#include <crypto/utils.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

// A registered cipher's block is at most 16 bytes, its alignment mask at most 15.
#define CTR_MAX_BLOCK 16
// Together with CTR_MAX_BLOCK this sizes the stack buffers at 31 bytes: aligning skips at most 15,
// which still leaves a whole 16-byte block.
#define CTR_MAX_ALIGNMASK 15

using cipher_fn = void (*)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);

// Out of place: the keystream goes into the destination, the source on top.
static unsigned int crypto_ctr_crypt_segment(struct skcipher_walk *walk, struct crypto_cipher *cipher)
{
	// Calling the operation directly bypasses the alignment test and bounce copy of
	// crypto_cipher_encrypt_one, so the counter and destination blocks must already suit the
	// cipher's alignment mask.
	cipher_fn fn = crypto_cipher_alg(cipher)->encrypt;
	unsigned int bsize = crypto_cipher_blocksize(cipher);
	u8 *ctrblk = walk->iv, *src = (u8 *)walk->src.virt.addr, *dst = (u8 *)walk->dst.virt.addr;
	unsigned int nbytes = walk->avail;

	// The loop body runs before the test, so the caller must offer at least one whole block. With
	// 50 bytes and 16-byte blocks, three rounds run and 2 is returned as the unprocessed rest.
	do {
		fn(crypto_cipher_tfm(cipher), dst, ctrblk);
		__crypto_xor(dst, dst, src, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	return nbytes;
}

// In place: the keystream goes to an aligned block on the stack first.
static unsigned int crypto_ctr_crypt_inplace(struct skcipher_walk *walk, struct crypto_cipher *cipher)
{
	cipher_fn fn = crypto_cipher_alg(cipher)->encrypt;
	unsigned int bsize = crypto_cipher_blocksize(cipher);
	unsigned long alignmask = crypto_cipher_alignmask(cipher);
	u8 *ctrblk = walk->iv, *src = (u8 *)walk->src.virt.addr;
	unsigned int nbytes = walk->avail;
	alignas(8) u8 tmp[CTR_MAX_BLOCK + CTR_MAX_ALIGNMASK];
	// Source and destination are the same memory here, so writing the keystream there would
	// destroy the data before the XOR. The direct cipher call also needs this block aligned.
	u8 *keystream = PTR_ALIGN(&tmp[0], alignmask + 1);

	do {
		fn(crypto_cipher_tfm(cipher), keystream, ctrblk);
		__crypto_xor(src, src, keystream, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
	} while ((nbytes -= bsize) >= bsize);
	// Keystream XORed with ciphertext gives the plaintext, so it must not stay on the stack. A
	// plain memset could be optimised away, as the buffer is not read again.
	memzero_explicit(keystream, bsize);
	return nbytes;
}

// The last, partial block: as many keystream bytes as remain.
static void crypto_ctr_crypt_final(struct skcipher_walk *walk, struct crypto_cipher *cipher)
{
	unsigned int bsize = crypto_cipher_blocksize(cipher);
	unsigned long alignmask = crypto_cipher_alignmask(cipher);
	alignas(8) u8 tmp[CTR_MAX_BLOCK + CTR_MAX_ALIGNMASK];
	u8 *keystream = PTR_ALIGN(&tmp[0], alignmask + 1);
	u8 *ctrblk = walk->iv;

	crypto_cipher_alg(cipher)->encrypt(crypto_cipher_tfm(cipher), keystream, ctrblk);
	__crypto_xor((u8 *)walk->dst.virt.addr, keystream, (const u8 *)walk->src.virt.addr, walk->avail);
	// The counter moves on even though part of its keystream was dropped. A message split over
	// several requests therefore continues correctly only if the pieces before the last are whole
	// blocks long.
	crypto_inc(ctrblk, bsize);
	memzero_explicit(keystream, bsize);
}

static int crypto_ctr_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_cipher *cipher = skcipher_cipher_simple(tfm);
	unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;

	int err = skcipher_walk_virt(&walk, req, false);
	// Each round handles the whole blocks of the current step and reports the rest to the walk,
	// which offers those bytes again. For 40 contiguous bytes and 16-byte blocks, 32 are done,
	// left is 8, and the tail is finished after the loop.
	while (walk.avail >= bsize) {
		unsigned int left;
		if (walk.src.virt.addr == walk.dst.virt.addr)
			left = crypto_ctr_crypt_inplace(&walk, cipher);
		else
			left = crypto_ctr_crypt_segment(&walk, cipher);
		err = skcipher_walk_done(&walk, (int)left);
	}
	if (walk.avail) {
		crypto_ctr_crypt_final(&walk, cipher);
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

static int crypto_ctr_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	struct crypto_alg *alg = skcipher_ialg_simple(inst);
	int err = -EINVAL;
	// Counters are incremented a word at a time.
	if (alg->blocksize < 4 || alg->blocksize % 4)
		goto out_free;

	// A stream cipher: any length.
	inst->alg.base.blocksize = 1;
	// With blocksize set to 1, this keeps the real size of a counter block visible to users such
	// as rfc3686, which passes it on.
	inst->alg.chunksize = alg->blocksize;
	inst->alg.encrypt = crypto_ctr_crypt;
	inst->alg.decrypt = crypto_ctr_crypt;
	err = skcipher_register_instance(tmpl, inst);
	if (!err)
		return 0;
out_free:
	inst->free(inst);
	return err;
}

/* rfc3686 */

static int crypto_rfc3686_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(parent);
	struct crypto_skcipher *child = ctx->child;

	if (keylen < CTR_RFC3686_NONCE_SIZE)
		return -EINVAL;
	// The nonce is the tail of the key material: 20 bytes are a 16-byte cipher key followed by a
	// 4-byte nonce. It is stored before the child checks its key, so a failed call can still have
	// changed the nonce.
	keylen -= CTR_RFC3686_NONCE_SIZE;
	memcpy(ctx->nonce, key + keylen, CTR_RFC3686_NONCE_SIZE);
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	return crypto_skcipher_setkey(child, key, keylen);
}

static struct crypto_rfc3686_req_ctx *crypto_rfc3686_rctx(struct skcipher_request *req)
{
	// Has to match the slack reserved in crypto_rfc3686_init_tfm, since rounding up moves the
	// context further into the request's memory.
	unsigned long align = crypto_skcipher_alignmask(crypto_skcipher_reqtfm(req)) + 1;

	return (struct crypto_rfc3686_req_ctx *)PTR_ALIGN((u8 *)skcipher_request_ctx(req), align);
}

static int crypto_rfc3686_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_rfc3686_req_ctx *rctx = crypto_rfc3686_rctx(req);
	struct skcipher_request *subreq = &rctx->subreq;
	u8 *iv = rctx->iv;

	// The block is nonce in bytes 0 to 3, request IV in 4 to 11 and big-endian counter in 12 to
	// 15. It is built afresh in the request context and req->iv is not advanced, so a second
	// request with the same IV repeats the keystream; callers need a new IV per message under one
	// key.
	memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
	memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
	put_unaligned_be32(1, iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE);

	skcipher_request_set_tfm(subreq, ctx->child);
	// The child gets the caller's own callback and data, so an asynchronous completion goes
	// straight to the caller and there is no work left to do here afterwards.
	skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
	// Serves both directions, because XORing the same keystream again restores the data.
	return crypto_skcipher_encrypt(subreq);
}

static int crypto_rfc3686_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	auto *spawn = (struct crypto_spawn *)skcipher_instance_ctx(inst);
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *cipher = crypto_spawn_skcipher(spawn);

	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	ctx->child = cipher;
	// The slack lets the context start at the outer alignment.
	unsigned long align = crypto_skcipher_alignmask(tfm) & ~(alignof(struct skcipher_request) - 1);
	// The request context already has the alignment of struct skcipher_request, so room is needed
	// just for what goes beyond it. With a mask of 15 and an alignment of 8, align is 15 & ~7 = 8;
	// with a mask of 7 it is 0. The child's own request context is counted in as well.
	crypto_skcipher_set_reqsize(tfm, (unsigned int)(sizeof(struct crypto_rfc3686_req_ctx) + align +
							crypto_skcipher_reqsize(cipher)));
	return 0;
}

static void crypto_rfc3686_exit_tfm(struct crypto_skcipher *tfm)
{
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);

	crypto_free_skcipher(ctx->child);
}

// Used both as inst->free for a registered instance and as the error path of
// crypto_rfc3686_create. The spawn lies in the same allocation as the instance, so it has to be
// dropped before the kfree.
static void crypto_rfc3686_free(struct skcipher_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

static int crypto_rfc3686_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);

	if (err)
		return err;
	auto *inst = (struct skcipher_instance *)kzalloc(sizeof(struct skcipher_instance) + sizeof(struct crypto_spawn),
							 GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *spawn = (struct crypto_spawn *)skcipher_instance_ctx(inst);
	err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct skcipher_alg *alg = crypto_spawn_skcipher_alg(spawn);
		// Only a counter-mode stream cipher with 16-byte counter blocks.
		err = -EINVAL;
		// The 16-byte IV is what crypto_rfc3686_crypt fills in, and a block size of 1 means that
		// the child takes data of any length.
		if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE || alg->base.blocksize != 1)
			goto err_free_inst;
		err = -ENAMETOOLONG;
		// snprintf returns the length the full name would need, so a result equal to the limit
		// already means that the name was cut.
		if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		if (snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.driver_name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;

		inst->alg.base.priority = alg->base.priority;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = alg->base.align_mask;
		inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
		inst->alg.chunksize = alg->chunksize;
		// The limits include the nonce that setkey splits off: a child taking 16 to 32 bytes gives
		// 20 to 36 here.
		inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
		inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
		inst->alg.setkey = crypto_rfc3686_setkey;
		inst->alg.encrypt = crypto_rfc3686_crypt;
		inst->alg.decrypt = crypto_rfc3686_crypt;
		inst->alg.base.ctx_size = sizeof(struct crypto_rfc3686_ctx);
		inst->alg.init = crypto_rfc3686_init_tfm;
		inst->alg.exit = crypto_rfc3686_exit_tfm;
		inst->free = crypto_rfc3686_free;
	}
	// After success the registered instance must stay allocated; on failure control falls through
	// to the label and releases it together with its spawn.
	err = skcipher_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	crypto_rfc3686_free(inst);
	return err;
}

static struct crypto_template crypto_ctr_tmpls[] = {
	{.create = crypto_ctr_create, .name = "ctr"},
	{.create = crypto_rfc3686_create, .name = "rfc3686"},
};

int crypto_ctr_start(void) { return crypto_register_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls)); }
subsys_initcall(crypto_ctr_start);

void crypto_ctr_stop(void) { crypto_unregister_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls)); }
