// Encrypt-then-MAC: the cipher encrypts the text after the associated
// data, the hash then runs over associated data and ciphertext, and its
// digest is the tag. Decryption checks the tag before anything is
// decrypted. Either inner step may complete later; the chain then resumes
// from its callback without sleeping. Also what "authencesn" shares: the
// key blob, instance building, and the transforms' set-up.
#include <crypto/aead.h>
#include <crypto/authenc.h>
#include <crypto/hash.h>
#include <crypto/null.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <crypto/utils.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

// Joins a hash transform and a cipher transform into one AEAD. Creating an instance grabs both
// algorithms; setting up a transform then spawns them and sizes the request memory. Each request
// carries two digest slots followed by one inner area that the hash and cipher requests use in
// turn, so a step must have finished before the next is set up. Encryption runs cipher, hash, tag
// copy; decryption runs hash, compare, cipher. When a step finishes later, a callback carries on
// from there, while the final decryption reports straight to the caller's own callback.
int crypto_authenc_extractkeys(struct crypto_authenc_keys *keys, const u8 *key, unsigned int keylen)
{
	if (keylen < 4)
		return -EINVAL;
	// The record's length and type are in the processor's byte order.
	u16 rta_len, rta_type;
	// Copied bytewise because the key blob need not be aligned.
	memcpy(&rta_len, key, sizeof(rta_len));
	memcpy(&rta_type, key + 2, sizeof(rta_type));
	// The length counts its own four header bytes, so a smaller value is malformed, and one above
	// keylen would reach past the blob.
	if (rta_len < 4 || rta_len > keylen)
		return -EINVAL;
	if (rta_type != CRYPTO_AUTHENC_KEYA_PARAM)
		return -EINVAL;
	if (rta_len != sizeof(struct crypto_authenc_key_param))
		return -EINVAL;
	u32 enckeylen = get_unaligned_be32(key + 4);
	key += rta_len;
	keylen -= rta_len;
	// Checked before the subtraction below, which would otherwise wrap. With 48 bytes left and
	// enckeylen 16, the hash key is the first 32 bytes and the cipher key the last 16; enckeylen
	// 48 gives an empty hash key.
	if (keylen < enckeylen)
		return -EINVAL;
	keys->enckeylen = enckeylen;
	keys->authkeylen = keylen - enckeylen;
	// Both pointers lead into the caller's blob, so the result is usable only as long as that blob
	// is.
	keys->authkey = key;
	keys->enckey = key + keys->authkeylen;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_authenc_extractkeys);

int crypto_authenc_setkey(struct crypto_aead *authenc, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	u32 flags = crypto_aead_get_flags(authenc) & CRYPTO_TFM_REQ_MASK;
	struct crypto_authenc_keys keys;

	int err = crypto_authenc_extractkeys(&keys, key, keylen);
	if (err)
		goto out;
	// Clearing before setting keeps request flags from an earlier setkey from lingering in the
	// child; the cipher below gets the same treatment.
	crypto_ahash_clear_flags(ctx->auth, CRYPTO_TFM_REQ_MASK);
	crypto_ahash_set_flags(ctx->auth, flags);
	err = crypto_ahash_setkey(ctx->auth, keys.authkey, keys.authkeylen);
	if (err)
		goto out;
	crypto_skcipher_clear_flags(ctx->enc, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(ctx->enc, flags);
	err = crypto_skcipher_setkey(ctx->enc, keys.enckey, keys.enckeylen);
out:
	// Success and failure both pass here, so no key pointers or lengths stay on the stack. An
	// ordinary memset of a dying local could be optimized away.
	memzero_explicit(&keys, sizeof(keys));
	return err;
}
EXPORT_SYMBOL_GPL(crypto_authenc_setkey);

u8 *crypto_authenc_hash_area(struct aead_request *req)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);

	// With an alignmask of 7 the start is rounded up to a multiple of 8, skipping at most 7 bytes;
	// reqoff leaves room for that. The computed digest goes here, and decryption puts the received
	// tag one digest size further on.
	return PTR_ALIGN(&areq_ctx->tail[0], (unsigned long)crypto_ahash_alignmask(ctx->auth) + 1);
}
EXPORT_SYMBOL_GPL(crypto_authenc_hash_area);

void *crypto_authenc_inner(struct aead_request *req)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));

	// Hash and cipher requests overlay each other at this address. The digest slots lie below it,
	// so they survive when the area is reused.
	return ((struct authenc_request_ctx *)aead_request_ctx(req))->tail + ctx->reqoff;
}
EXPORT_SYMBOL_GPL(crypto_authenc_inner);

static void authenc_resume(struct aead_request *req, int err, int (*next)(struct aead_request *req, u32 flags))
{
	// The next step gets flags 0 because a completion callback may run where sleeping is
	// forbidden, whatever the caller first allowed.
	if (!err) {
		err = next(req, 0);
		// The next step's own callback will now complete the request; completing it here too would
		// do so twice.
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

static void crypto_authenc_copy_tag(struct aead_request *req)
{
	// The final 1 means writing from the buffer into the list. Only authsize bytes are written, so
	// a tag size below the digest size truncates the digest.
	scatterwalk_map_and_copy(crypto_authenc_hash_area(req), req->dst, req->assoclen + req->cryptlen,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
}

static void authenc_geniv_ahash_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err)
		crypto_authenc_copy_tag(req);
	aead_request_complete(req, err);
}

static int crypto_authenc_genicv(struct aead_request *req, u32 flags)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	auto *ahreq = (struct ahash_request *)crypto_authenc_inner(req);

	ahash_request_set_tfm(ahreq, ctx->auth);
	// Hashing reads dst, where by now both the associated data and the ciphertext lie.
	ahash_request_set_crypt(ahreq, req->dst, crypto_authenc_hash_area(req), req->assoclen + req->cryptlen);
	ahash_request_set_callback(ahreq, flags, authenc_geniv_ahash_done, req);
	int err = crypto_ahash_digest(ahreq);
	// This also returns -EINPROGRESS; authenc_geniv_ahash_done then copies the tag in place of the
	// lines below.
	if (err)
		return err;
	crypto_authenc_copy_tag(req);
	return 0;
}

static void crypto_authenc_encrypt_done(void *data, int err)
{
	authenc_resume((struct aead_request *)data, err, crypto_authenc_genicv);
}

static int crypto_authenc_encrypt(struct aead_request *req)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	auto *skreq = (struct skcipher_request *)crypto_authenc_inner(req);

	// The shortened lists live in the request context, not on the stack, so they last if the
	// cipher finishes after this function returns.
	struct scatterlist *src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen);
	struct scatterlist *dst = src;
	if (req->src != req->dst) {
		// The cipher writes only the text, so out of place the associated data has to be copied
		// for the hash over dst to include it.
		int err = crypto_aead_copy_null(ctx->null, req->base.flags, req->src, req->dst, req->assoclen);
		if (err)
			return err;
		dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
	}
	skcipher_request_set_tfm(skreq, ctx->enc);
	skcipher_request_set_callback(skreq, aead_request_flags(req), crypto_authenc_encrypt_done, req);
	skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
	int err = crypto_skcipher_encrypt(skreq);
	// With -EINPROGRESS the tag step must not start here, since it would overwrite the cipher
	// request still in use; crypto_authenc_encrypt_done starts it.
	if (err)
		return err;
	return crypto_authenc_genicv(req, aead_request_flags(req));
}

static int crypto_authenc_decrypt_tail(struct aead_request *req, u32 flags)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	auto *skreq = (struct skcipher_request *)crypto_authenc_inner(req);
	unsigned int authsize = crypto_aead_authsize(authenc);
	u8 *hash = crypto_authenc_hash_area(req);
	u8 *ihash = hash + crypto_ahash_digestsize(ctx->auth);

	// On decryption cryptlen includes the tag. With assoclen 16, cryptlen 80 and authsize 16, the
	// tag is read from offset 80 and 64 bytes of ciphertext are decrypted.
	scatterwalk_map_and_copy(ihash, req->src, req->assoclen + req->cryptlen - authsize, authsize, 0);
	// The comparison takes the same time wherever the bytes differ, so timing does not tell how
	// much of a forged tag was right. A mismatch returns before any plaintext is written.
	if (__crypto_memneq(ihash, hash, authsize))
		return -EBADMSG;

	struct scatterlist *src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen);
	struct scatterlist *dst = src;
	if (req->src != req->dst)
		dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
	skcipher_request_set_tfm(skreq, ctx->enc);
	// Nothing is left to do after the cipher, so the caller's callback and data are handed to it
	// directly.
	skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(skreq, src, dst, req->cryptlen - authsize, req->iv);
	return crypto_skcipher_decrypt(skreq);
}

static void crypto_authenc_decrypt_done(void *data, int err)
{
	authenc_resume((struct aead_request *)data, err, crypto_authenc_decrypt_tail);
}

static int crypto_authenc_decrypt(struct aead_request *req)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	auto *ahreq = (struct ahash_request *)crypto_authenc_inner(req);

	ahash_request_set_tfm(ahreq, ctx->auth);
	// Hashing reads src and stops short of the tag, so the digest covers just the associated data
	// and the ciphertext.
	ahash_request_set_crypt(ahreq, req->src, crypto_authenc_hash_area(req),
				req->assoclen + req->cryptlen - crypto_aead_authsize(authenc));
	ahash_request_set_callback(ahreq, aead_request_flags(req), crypto_authenc_decrypt_done, req);
	int err = crypto_ahash_digest(ahreq);
	// Covers -EINPROGRESS as well: the digest is not there yet, and the tail runs from
	// crypto_authenc_decrypt_done.
	if (err)
		return err;
	return crypto_authenc_decrypt_tail(req, aead_request_flags(req));
}

int crypto_authenc_init_pair(struct crypto_aead *tfm, u32 reqoff)
{
	auto *ictx = (struct authenc_instance_ctx *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(tfm);

	// Each failure below frees what was obtained before it, because the context fields are filled
	// in only after all three succeed.
	struct crypto_ahash *auth = crypto_spawn_ahash(&ictx->auth);
	if (IS_ERR(auth))
		return (int)PTR_ERR(auth);
	struct crypto_skcipher *enc = crypto_spawn_skcipher(&ictx->enc);
	if (IS_ERR(enc)) {
		crypto_free_ahash(auth);
		return (int)PTR_ERR(enc);
	}
	struct crypto_skcipher *null = crypto_get_default_null_skcipher();
	if (IS_ERR(null)) {
		crypto_free_skcipher(enc);
		crypto_free_ahash(auth);
		return (int)PTR_ERR(null);
	}
	ctx->reqoff = reqoff;
	ctx->auth = auth;
	ctx->enc = enc;
	ctx->null = null;
	// One area serves both kinds of request in turn, so it takes the larger of the two sizes, not
	// their sum.
	size_t inner = max(sizeof(struct ahash_request) + crypto_ahash_reqsize(auth),
			   sizeof(struct skcipher_request) + crypto_skcipher_reqsize(enc));
	crypto_aead_set_reqsize(tfm, (unsigned int)(sizeof(struct authenc_request_ctx) + reqoff + inner));
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_authenc_init_pair);

static int crypto_authenc_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct authenc_instance_ctx *)aead_instance_ctx(aead_alg_instance(tfm));

	return crypto_authenc_init_pair(tfm, ictx->reqoff);
}

void crypto_authenc_exit_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(tfm);

	crypto_free_ahash(ctx->auth);
	crypto_free_skcipher(ctx->enc);
	// The null cipher is shared and counted, so it is put back, not freed.
	crypto_put_default_null_skcipher();
}
EXPORT_SYMBOL_GPL(crypto_authenc_exit_tfm);

static void crypto_authenc_free(struct aead_instance *inst)
{
	auto *ctx = (struct authenc_instance_ctx *)aead_instance_ctx(inst);

	// Creation also comes here on failure, possibly before one or both spawns were grabbed, so
	// dropping has to cope with a spawn that was never grabbed.
	crypto_drop_spawn(&ctx->enc);
	crypto_drop_spawn(&ctx->auth);
	kfree(inst);
}

int crypto_authenc_create_common(struct crypto_template *tmpl, struct crypto_attr **tb, const struct aead_alg *ops)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct authenc_instance_ctx), &mask);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	auto *ctx = (struct authenc_instance_ctx *)aead_instance_ctx(inst);
	// The first parameter names the hash and the second the cipher, the same order the instance
	// name uses.
	int err = crypto_grab_ahash(&ctx->auth, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	err = crypto_grab_skcipher(&ctx->enc, aead_crypto_instance(inst), crypto_attr_alg_name(tb[2]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct hash_alg_common *auth = __crypto_hash_alg_common(ctx->auth.alg);
		struct skcipher_alg *enc = crypto_spawn_skcipher_alg(&ctx->enc);
		// With a 20-byte digest and amask 7, the sum below is 2 * 27 = 54, rounded down to 48,
		// which is already a multiple of 8. That covers 40 bytes of digests plus up to 7 skipped
		// to align them.
		u32 amask = auth->base.align_mask;

		// Room for two digests at the hash's alignment before the inner request.
		ctx->reqoff = (u32)ALIGN((2 * (auth->digestsize + amask)) / (amask + 1) * (amask + 1), 8);

		// Yields names such as "authenc(hmac(sha256),cbc(aes))"; a name that does not fit makes
		// creation fail.
		err = crypto_alg_format_name(inst->alg.base.name, "%s(%s,%s)", tmpl->name, auth->base.name,
					     enc->base.name);
		if (!err)
			err = crypto_alg_format_name(inst->alg.base.driver_name, "%s(%s,%s)", tmpl->name,
						     auth->base.driver_name, enc->base.driver_name);
		if (err)
			goto err_free_inst;
		// The cipher's priority dominates: cipher 300 and hash 200 give 3200, while 200 and 300
		// give 2300.
		inst->alg.base.priority = enc->base.priority * 10 + auth->base.priority;
		inst->alg.base.blocksize = enc->base.blocksize;
		// Alignment masks are a power of two less one, so the OR is the stricter of the two: 7 |
		// 15 is 15.
		inst->alg.base.align_mask = amask | enc->base.align_mask;
		inst->alg.base.ctx_size = sizeof(struct crypto_authenc_ctx);
		inst->alg.ivsize = enc->ivsize;
		inst->alg.chunksize = enc->chunksize;
		inst->alg.maxauthsize = auth->digestsize;
		inst->alg.setkey = crypto_authenc_setkey;
		inst->alg.setauthsize = ops->setauthsize;
		inst->alg.encrypt = ops->encrypt;
		inst->alg.decrypt = ops->decrypt;
		inst->alg.init = ops->init;
		inst->alg.exit = crypto_authenc_exit_tfm;
		inst->free = crypto_authenc_free;
	}
	// Registration comes last, when all fields are set. If it fails the instance still belongs to
	// this function, which frees it.
	err = aead_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	crypto_authenc_free(inst);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_authenc_create_common);

static int crypto_authenc_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	// No setauthsize is given, so the shared creation code copies a null pointer into the
	// instance.
	static const struct aead_alg ops = {
		.encrypt = crypto_authenc_encrypt,
		.decrypt = crypto_authenc_decrypt,
		.init = crypto_authenc_init_tfm,
	};
	return crypto_authenc_create_common(tmpl, tb, &ops);
}

static struct crypto_template crypto_authenc_tmpl = {.create = crypto_authenc_create, .name = "authenc"};

int crypto_authenc_start(void) { return crypto_register_template(&crypto_authenc_tmpl); }
subsys_initcall(crypto_authenc_start);

void crypto_authenc_stop(void) { crypto_unregister_template(&crypto_authenc_tmpl); }
