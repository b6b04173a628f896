// Encrypt-then-MAC for ESP with 64-bit sequence numbers: the associated
// data starts with the SPI and the high half of the sequence number, which
// is authenticated but not sent. Around hashing, the destination is
// rearranged so the hash reads SPI, the rest of the associated data, the
// ciphertext and then the high half (moved to where the tag goes); bytes
// 0-7 are put back afterwards.
#include <crypto/aead.h>
#include <crypto/authenc.h>
#include <crypto/hash.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <crypto/utils.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/string.h>

// The SPI and the high sequence half that lead the associated data.
#define AUTHENCESN_ESN_HEAD 8

// Runs the hash and cipher pair from the shared authenc code with a different byte order for
// hashing. Encryption enciphers the text, rearranges the destination, hashes it, restores it and
// only then writes the tag. Decryption first brings the data into the destination and saves the
// received tag, then rearranges, hashes, restores, compares and finally decrypts in place. A tag
// size of 0 skips the hashing and comparing. Digests, the inner request and the list fragments
// live in the request context, so the done callbacks can continue from it.
static int crypto_authencesn_setauthsize(struct crypto_aead *authenc, unsigned int authsize)
{
	(void)authenc;
	// The high sequence half takes four bytes where the tag goes, so a tag of 1 to 3 bytes is too
	// small to cover it. A size of 0 is accepted because nothing is hashed then.
	return authsize > 0 && authsize < 4 ? -EINVAL : 0;
}

// SPI to bytes 4-7, the high sequence half to offset at (where the tag goes).
static void authencesn_rearrange(struct scatterlist *dst, unsigned int at)
{
	u8 head[AUTHENCESN_ESN_HEAD];

	// With assoclen 12 and cryptlen 32, at is 44. Bytes 0-3 are copied to 4-7 and the old bytes
	// 4-7 to 44-47, so hashing 44 bytes from offset 4 reads the SPI, bytes 8-43 and the high half.
	scatterwalk_map_and_copy(head, dst, 0, 8, 0);
	scatterwalk_map_and_copy(head, dst, 4, 4, 1);
	scatterwalk_map_and_copy(head + 4, dst, at, 4, 1);
}

// Bytes 0-7 back as they were: the SPI from bytes 4-7, the high half from offset at.
static void authencesn_restore(struct scatterlist *dst, unsigned int at)
{
	u8 head[AUTHENCESN_ESN_HEAD];

	// Both pieces are read before the write, which overwrites bytes 4-7, where the SPI was parked.
	scatterwalk_map_and_copy(head, dst, 4, 4, 0);
	scatterwalk_map_and_copy(head + 4, dst, at, 4, 0);
	scatterwalk_map_and_copy(head, dst, 0, 8, 1);
}

static int crypto_authencesn_genicv_tail(struct aead_request *req)
{
	unsigned int at = req->assoclen + req->cryptlen;

	// Restoring has to come first: the tag goes to the same offset and would overwrite the high
	// half parked there.
	authencesn_restore(req->dst, at);
	scatterwalk_map_and_copy(crypto_authenc_hash_area(req), req->dst, at,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
	return 0;
}

static void authencesn_geniv_ahash_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	// The tail runs only when err is 0; otherwise the error is passed on as it is.
	err = err ?: crypto_authencesn_genicv_tail(req);
	aead_request_complete(req, err);
}

static int crypto_authencesn_genicv(struct aead_request *req, u32 flags)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	auto *ahreq = (struct ahash_request *)crypto_authenc_inner(req);
	unsigned int at = req->assoclen + req->cryptlen;

	// Without a tag there is nothing to compute, and the destination is left as the cipher wrote
	// it.
	if (!crypto_aead_authsize(authenc))
		return 0;
	authencesn_rearrange(req->dst, at);
	ahash_request_set_tfm(ahreq, ctx->auth);
	// Starting at byte 4 skips the stale first copy of the SPI. The length stays at, since the
	// four bytes dropped in front are made up by the high half at the end. The cipher is done with
	// areq_ctx->dst by now, so the list is reused.
	ahash_request_set_crypt(ahreq, scatterwalk_ffwd(areq_ctx->dst, req->dst, 4), crypto_authenc_hash_area(req), at);
	ahash_request_set_callback(ahreq, flags, authencesn_geniv_ahash_done, req);
	int err = crypto_ahash_digest(ahreq);
	// Any nonzero code, -EINPROGRESS included, skips the tail; in the asynchronous case the
	// callback runs it, once the digest exists.
	return err ?: crypto_authencesn_genicv_tail(req);
}

static void crypto_authencesn_encrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err) {
		err = crypto_authencesn_genicv(req, 0);
		// The hash is still running and its callback will complete the request, so completing it
		// here would do so twice.
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

static int crypto_authencesn_encrypt(struct aead_request *req)
{
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	auto *skreq = (struct skcipher_request *)crypto_authenc_inner(req);

	// The rearrangement needs the SPI and the high half.
	if (req->assoclen < AUTHENCESN_ESN_HEAD)
		return -EINVAL;
	struct scatterlist *src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen);
	struct scatterlist *dst = src;
	if (req->src != req->dst) {
		// The rearrangement and the hash both work on dst, so the associated data must be there as
		// well as the ciphertext.
		int err = crypto_aead_copy_null(ctx->null, req->base.flags, req->src, req->dst, req->assoclen);
		if (err)
			return err;
		dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
	}
	skcipher_request_set_tfm(skreq, ctx->enc);
	skcipher_request_set_callback(skreq, aead_request_flags(req), crypto_authencesn_encrypt_done, req);
	skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
	int err = crypto_skcipher_encrypt(skreq);
	// If the cipher is still running, the tag step waits for crypto_authencesn_encrypt_done, as
	// hashing now would read unfinished ciphertext and reuse a live request.
	return err ?: crypto_authencesn_genicv(req, aead_request_flags(req));
}

static int crypto_authencesn_decrypt_tail(struct aead_request *req, u32 flags)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	auto *skreq = (struct skcipher_request *)crypto_authenc_inner(req);
	unsigned int authsize = crypto_aead_authsize(authenc);
	unsigned int cryptlen = req->cryptlen - authsize;
	u8 *ohash = crypto_authenc_hash_area(req);
	u8 *ihash = ohash + crypto_ahash_digestsize(ctx->auth);

	if (authsize) {
		// Restoring before the comparison puts bytes 0-7 back even when the tag turns out to be
		// wrong.
		authencesn_restore(req->dst, req->assoclen + cryptlen);
		// The comparison takes the same time wherever the bytes differ, and a mismatch returns
		// before the cipher is started.
		if (__crypto_memneq(ihash, ohash, authsize))
			return -EBADMSG;
	}
	struct scatterlist *dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
	skcipher_request_set_tfm(skreq, ctx->enc);
	// Decryption is the last step, so it completes straight into the caller's callback.
	skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(skreq, dst, dst, cryptlen, req->iv);
	return crypto_skcipher_decrypt(skreq);
}

static void crypto_authencesn_decrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err) {
		// Flags 0 keep the cipher from sleeping, because this runs in the hash's completion
		// callback.
		err = crypto_authencesn_decrypt_tail(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

static int crypto_authencesn_decrypt(struct aead_request *req)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	auto *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	auto *ahreq = (struct ahash_request *)crypto_authenc_inner(req);
	unsigned int authsize = crypto_aead_authsize(authenc);
	unsigned int cryptlen = req->cryptlen - authsize;
	u8 *ohash = crypto_authenc_hash_area(req);
	u8 *ihash = ohash + crypto_ahash_digestsize(ctx->auth);

	if (req->assoclen < AUTHENCESN_ESN_HEAD)
		return -EINVAL;
	// Decryption runs in place in the destination.
	if (req->src != req->dst) {
		// The ciphertext is copied along with the associated data, since the hash and the cipher
		// both read dst from here on.
		int err = crypto_aead_copy_null(ctx->null, req->base.flags, req->src, req->dst, req->assoclen + cryptlen);
		if (err)
			return err;
	}
	// The tag is saved before the rearrangement, which in place overwrites its first four bytes.
	// It goes behind the slot for the computed digest, so hashing leaves it alone.
	scatterwalk_map_and_copy(ihash, req->src, req->assoclen + cryptlen, authsize, 0);
	// With no tag the tail skips restoring and comparing and goes straight to the cipher.
	if (!authsize)
		return crypto_authencesn_decrypt_tail(req, aead_request_flags(req));

	authencesn_rearrange(req->dst, req->assoclen + cryptlen);
	ahash_request_set_tfm(ahreq, ctx->auth);
	ahash_request_set_crypt(ahreq, scatterwalk_ffwd(areq_ctx->dst, req->dst, 4), ohash, req->assoclen + cryptlen);
	ahash_request_set_callback(ahreq, aead_request_flags(req), crypto_authencesn_decrypt_done, req);
	int err = crypto_ahash_digest(ahreq);
	// The tail needs the finished digest, so on -EINPROGRESS it is left to
	// crypto_authencesn_decrypt_done.
	return err ?: crypto_authencesn_decrypt_tail(req, aead_request_flags(req));
}

static int crypto_authencesn_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct authenc_instance_ctx *)aead_instance_ctx(aead_alg_instance(tfm));
	// With a 20-byte digest and an alignment mask of 7, the digests take 40 bytes, 7 more allow
	// for aligning their start, and 47 rounds up to 48.
	struct hash_alg_common *auth = __crypto_hash_alg_common(ictx->auth.alg);

	// Two digests at the hash's alignment, then the inner request.
	u32 reqoff = (u32)ALIGN(ALIGN(2 * auth->digestsize, auth->base.align_mask + 1) + auth->base.align_mask, 8);
	return crypto_authenc_init_pair(tfm, reqoff);
}

static int crypto_authencesn_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	// The shared creation code copies these four hooks into the instance; setkey, exit and free
	// come from authenc.
	static const struct aead_alg ops = {
		.setauthsize = crypto_authencesn_setauthsize,
		.encrypt = crypto_authencesn_encrypt,
		.decrypt = crypto_authencesn_decrypt,
		.init = crypto_authencesn_init_tfm,
	};
	return crypto_authenc_create_common(tmpl, tb, &ops);
}

static struct crypto_template crypto_authencesn_tmpl = {.create = crypto_authencesn_create, .name = "authencesn"};

int crypto_authencesn_start(void) { return crypto_register_template(&crypto_authencesn_tmpl); }
subsys_initcall(crypto_authencesn_start);

void crypto_authencesn_stop(void) { crypto_unregister_template(&crypto_authencesn_tmpl); }
