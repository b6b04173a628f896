// Galois/Counter Mode over a CTR skcipher with 16-byte counter blocks and
// GHASH: the first counter block J0 encrypts a zero block into E(K, J0),
// the counters after it the text; GHASH runs over the associated data and
// the ciphertext, each zero-padded to whole blocks, then the length block,
// and the tag is its result XOR E(K, J0). Every inner call may complete
// later: the chain of steps then resumes from the inner callback, without
// sleeping. "rfc4106" and "rfc4543" are the ESP forms on top.
#include <crypto/gcm.h>
#include <crypto/ghash.h>
#include <crypto/hash.h>
#include <crypto/null.h>
#include <crypto/scatterwalk.h>
#include <crypto/utils.h>
#include <zelvo/completion.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

// The zero padding GHASH is fed, shared read-only by every transform.
static struct {
	// Both live in one zeroed allocation made at start. A padding step takes 1 to 15 bytes from
	// this block, so 16 bytes are enough.
	u8 buf[16];
	struct scatterlist sg;
} *gcm_zeroes;

// Keys the CTR cipher first, then uses it to derive the hash key H and hands H to GHASH. The order
// is fixed, since H depends on the new cipher key. If a later step fails, the CTR cipher already
// holds the new key while the hash does not, so a caller has to treat any error as no usable key.
static int crypto_gcm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(aead);
	struct crypto_skcipher *ctr = ctx->ctr;
	struct crypto_ahash *ghash = ctx->hash;

	// The request flags set on the AEAD are passed down to the child, replacing whatever an
	// earlier setkey left there.
	crypto_skcipher_clear_flags(ctr, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(ctr, key, keylen);
	if (err)
		return err;

	// H = E(K, 0): the one keystream block of a zero counter over a zero block.
	struct gcm_hkey_work {
		// Input and output of the encryption in place: zero going in thanks to kzalloc, H coming
		// out.
		u8 hash[16];
		u8 iv[16];
		struct crypto_wait wait;
		struct scatterlist sg[1];
	};
	// One allocation holds the work area, then the request at an 8-byte boundary, then the
	// cipher's own request context, whose size is known only at run time. It is on the heap
	// because a scatterlist entry needs memory that maps to a page, which a kernel stack may not
	// offer.
	size_t req_off = ALIGN(sizeof(struct gcm_hkey_work), 8);
	u8 *area = (u8 *)kzalloc(req_off + sizeof(struct skcipher_request) + crypto_skcipher_reqsize(ctr), GFP_KERNEL);
	if (!area)
		return -ENOMEM;
	auto *data = (struct gcm_hkey_work *)area;
	auto *req = (struct skcipher_request *)(area + req_off);

	crypto_init_wait(&data->wait);
	sg_init_one(data->sg, data->hash, sizeof(data->hash));
	skcipher_request_set_tfm(req, ctr);
	skcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP | CRYPTO_REQ_MAY_BACKLOG, crypto_req_done, &data->wait);
	skcipher_request_set_crypt(req, data->sg, data->sg, sizeof(data->hash), data->iv);
	err = crypto_skcipher_encrypt(req);
	// Either code means the cipher will finish later through crypto_req_done. The area must not be
	// freed before that, as the cipher still writes to it; the real result is then in wait.err.
	if (err == -EINPROGRESS || err == -EBUSY) {
		wait_for_completion(&data->wait.completion);
		err = data->wait.err;
	}
	if (!err) {
		crypto_ahash_clear_flags(ghash, CRYPTO_TFM_REQ_MASK);
		crypto_ahash_set_flags(ghash, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
		err = crypto_ahash_setkey(ghash, data->hash, sizeof(data->hash));
	}
	// The area contains H, so it is wiped as it is freed, on success and on failure alike.
	kfree_sensitive(area);
	return err;
}

// Accepts tags of 4, 8 and 12 to 16 bytes. Nothing is stored here: encrypt and decrypt read the
// size back from the transform and use that many leading bytes of the 16-byte tag.
static int crypto_gcm_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	(void)tfm;
	switch (authsize) {
	case 4:
	case 8:
	case 12:
	case 13:
	case 14:
	case 15:
	case 16:
		return 0;
	default:
		return -EINVAL;
	}
}

// Rounds the request context up to the transform's alignment, for example to a multiple of 16 for
// a mask of 15. The slack added to the request size in crypto_ctr_hash_init_tfm pays for the
// shift, so the context must be reached through this helper and not through aead_request_ctx
// directly.
static struct crypto_gcm_req_priv_ctx *crypto_gcm_reqctx(struct aead_request *req)
{
	unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));

	return (struct crypto_gcm_req_priv_ctx *)PTR_ALIGN((u8 *)aead_request_ctx(req), align + 1);
}

// The cipher request shares its memory with the hash request from gcm_ahreq. Setting up one
// destroys the other, so a phase has to be completely finished before the next one prepares its
// request.
static struct skcipher_request *gcm_skreq(struct crypto_gcm_req_priv_ctx *pctx)
{
	return (struct skcipher_request *)pctx->inner;
}

static struct ahash_request *gcm_ahreq(struct crypto_gcm_req_priv_ctx *pctx)
{
	return (struct ahash_request *)pctx->inner;
}

// Prepares what both directions need: the counter block and scatterlists that put auth_tag in
// front of the text. The zeroed auth_tag is what CTR turns into E(K, J0), so it has to be cleared
// for each request.
static void crypto_gcm_init_common(struct aead_request *req)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);

	memset(pctx->auth_tag, 0, sizeof(pctx->auth_tag));
	memcpy(pctx->iv, req->iv, GCM_AES_IV_SIZE);
	// The counter occupies the last 4 bytes, big endian, and starts at 1. That value is spent on
	// auth_tag, so the text begins with counter 2.
	put_unaligned_be32(1, pctx->iv + GCM_AES_IV_SIZE);
	// The list skips the associated data, which CTR must not touch. Its first entry is auth_tag
	// and sg_next on it gives the text, which is how the hash phase finds the ciphertext later.
	crypto_aead_head_list(pctx->src, pctx->auth_tag, sizeof(pctx->auth_tag), req->src, req->assoclen);
	if (req->src != req->dst)
		crypto_aead_head_list(pctx->dst, pctx->auth_tag, sizeof(pctx->auth_tag), req->dst, req->assoclen);
}

// Sets up a single CTR pass over auth_tag and the text together. With 20 bytes of text the length
// is 36: counter 1 covers auth_tag, counters 2 and 3 the text. An empty text still leaves the 16
// bytes that the tag needs.
static void crypto_gcm_init_crypt(struct aead_request *req, unsigned int cryptlen, void (*done)(void *, int),
				  u32 flags)
{
	struct crypto_ctr_hash_ctx *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct skcipher_request *skreq = gcm_skreq(pctx);
	struct scatterlist *dst = req->src == req->dst ? pctx->src : pctx->dst;

	skcipher_request_set_tfm(skreq, ctx->ctr);
	skcipher_request_set_callback(skreq, flags, done, req);
	skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + sizeof(pctx->auth_tag), pctx->iv);
}

// Bytes missing to the next 16-byte boundary. For 20 it is (16 - 4) & 15 = 12; for 16 or 0 the
// outer mask turns 16 into 0, so no padding block is added.
static unsigned int gcm_remain(unsigned int len) { return (16 - (len & 15)) & 15; }

// One step of the hash sequence; its callback resumes the chain.
static int gcm_hash_update(struct aead_request *req, void (*done)(void *, int), struct scatterlist *src,
			   unsigned int len, u32 flags)
{
	// The transform is not set here: the request keeps the one given by gcm_hash, along with the
	// running hash state, from step to step.
	struct ahash_request *ahreq = gcm_ahreq(crypto_gcm_reqctx(req));

	ahash_request_set_callback(ahreq, flags, done, req);
	ahash_request_set_crypt(ahreq, src, nullptr, len);
	return crypto_ahash_update(ahreq);
}

static int gcm_hash_remain(struct aead_request *req, unsigned int remain, void (*done)(void *, int), u32 flags)
{
	return gcm_hash_update(req, done, &gcm_zeroes->sg, remain, flags);
}

// Resumes a chain from an inner callback: an error ends the request, a
// step that went asynchronous again finishes it from its own callback.
static void gcm_resume(struct aead_request *req, int err, int (*next)(struct aead_request *req, u32 flags))
{
	// The next step gets flags of 0, because a completion callback may run where sleeping is not
	// allowed, so the caller's flags must not be carried over.
	if (!err) {
		err = next(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

static void gcm_hash_len_done(void *data, int err);

// Last hash step: feeds the two lengths and closes the hash. iauth_tag serves as input and then
// receives the digest, so the lengths are gone afterwards.
static int gcm_hash_len(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct ahash_request *ahreq = gcm_ahreq(pctx);

	// Lengths are given in bits, as 64-bit big-endian numbers: 20 bytes of associated data become
	// 160. The cast comes before the multiplication so that the product cannot wrap at 32 bits.
	put_unaligned_be64((u64)req->assoclen * 8, pctx->iauth_tag);
	put_unaligned_be64((u64)pctx->ghash_ctx.cryptlen * 8, pctx->iauth_tag + 8);
	sg_init_one(&pctx->sg, pctx->iauth_tag, 16);
	ahash_request_set_callback(ahreq, flags, gcm_hash_len_done, req);
	ahash_request_set_crypt(ahreq, &pctx->sg, pctx->iauth_tag, 16);
	return crypto_ahash_finup(ahreq);
}

// Leaves the shared hash chain for the direction's own ending: writing the tag on encryption,
// running CTR on decryption.
static int gcm_hash_len_continue(struct aead_request *req, u32 flags)
{
	return crypto_gcm_reqctx(req)->ghash_ctx.complete(req, flags);
}

static void gcm_hash_len_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_len_continue);
}

// Throughout the chain a step that returns nonzero stops the synchronous path. If that value is
// -EINPROGRESS, the step's callback carries on from the matching continue function, so the work
// after it runs once, in one of the two places.
static int gcm_hash_crypt_remain_continue(struct aead_request *req, u32 flags)
{
	int err = gcm_hash_len(req, flags);

	return err ? err : gcm_hash_len_continue(req, flags);
}

static void gcm_hash_crypt_remain_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_crypt_remain_continue);
}

// Pads the ciphertext. When its length is a multiple of 16 the update is skipped and control goes
// straight to the length block.
static int gcm_hash_crypt_continue(struct aead_request *req, u32 flags)
{
	unsigned int remain = gcm_remain(crypto_gcm_reqctx(req)->ghash_ctx.cryptlen);

	if (remain) {
		int err = gcm_hash_remain(req, remain, gcm_hash_crypt_remain_done, flags);
		if (err)
			return err;
	}
	return gcm_hash_crypt_remain_continue(req, flags);
}

static void gcm_hash_crypt_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_crypt_continue);
}

// The associated data is now hashed and padded. An empty text skips both the text update and its
// padding, so a request without text still gets a tag over the associated data and the lengths.
static int gcm_hash_assoc_remain_continue(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_ghash_ctx *gctx = &crypto_gcm_reqctx(req)->ghash_ctx;

	if (gctx->cryptlen) {
		int err = gcm_hash_update(req, gcm_hash_crypt_done, gctx->src, gctx->cryptlen, flags);
		if (err)
			return err;
		return gcm_hash_crypt_continue(req, flags);
	}
	return gcm_hash_crypt_remain_continue(req, flags);
}

static void gcm_hash_assoc_remain_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_assoc_remain_continue);
}

static int gcm_hash_assoc_continue(struct aead_request *req, u32 flags)
{
	unsigned int remain = gcm_remain(req->assoclen);

	if (remain) {
		int err = gcm_hash_remain(req, remain, gcm_hash_assoc_remain_done, flags);
		if (err)
			return err;
	}
	return gcm_hash_assoc_remain_continue(req, flags);
}

static void gcm_hash_assoc_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_assoc_continue);
}

// With no associated data the chain jumps past its update and its padding to the text.
static int gcm_hash_init_continue(struct aead_request *req, u32 flags)
{
	if (req->assoclen) {
		// The associated data is read from the start of req->src, for encryption too, even when
		// the ciphertext goes to a different destination.
		int err = gcm_hash_update(req, gcm_hash_assoc_done, req->src, req->assoclen, flags);
		if (err)
			return err;
		return gcm_hash_assoc_continue(req, flags);
	}
	return gcm_hash_assoc_remain_continue(req, flags);
}

static void gcm_hash_init_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_init_continue);
}

// Starts the hash chain. The caller must have filled ghash_ctx with the ciphertext list, its
// length and the function to run at the end, and must be done with the cipher request, whose
// memory is reused from here on.
static int gcm_hash(struct aead_request *req, u32 flags)
{
	struct crypto_ctr_hash_ctx *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	struct ahash_request *ahreq = gcm_ahreq(crypto_gcm_reqctx(req));

	ahash_request_set_tfm(ahreq, ctx->hash);
	ahash_request_set_callback(ahreq, flags, gcm_hash_init_done, req);
	int err = crypto_ahash_init(ahreq);
	if (err)
		return err;
	return gcm_hash_init_continue(req, flags);
}

// Completes the tag from E(K, J0) in auth_tag and the digest in iauth_tag, then writes its first
// authsize bytes directly behind the ciphertext in the destination.
static int gcm_enc_copy_hash(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	(void)flags;

	__crypto_xor(pctx->auth_tag, pctx->auth_tag, pctx->iauth_tag, 16);
	scatterwalk_map_and_copy(pctx->auth_tag, req->dst, req->assoclen + req->cryptlen,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
	return 0;
}

// Runs once the ciphertext exists, since GHASH covers the ciphertext and not the plaintext. It is
// therefore taken from the destination list, or from the source list when the request works in
// place.
static int gcm_encrypt_continue(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;

	gctx->src = sg_next(req->src == req->dst ? pctx->src : pctx->dst);
	gctx->cryptlen = req->cryptlen;
	gctx->complete = gcm_enc_copy_hash;
	return gcm_hash(req, flags);
}

static void gcm_encrypt_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_encrypt_continue);
}

// Encrypts first, then hashes. A nonzero result returns at once: for -EINPROGRESS,
// gcm_encrypt_done picks up the rest; a real error ends the request here.
static int crypto_gcm_encrypt(struct aead_request *req)
{
	u32 flags = aead_request_flags(req);

	crypto_gcm_init_common(req);
	crypto_gcm_init_crypt(req, req->cryptlen, gcm_encrypt_done, flags);
	int err = crypto_skcipher_encrypt(gcm_skreq(crypto_gcm_reqctx(req)));
	if (err)
		return err;
	return gcm_encrypt_continue(req, flags);
}

// Recomputes the tag and compares it with the received one, giving -EBADMSG on a mismatch.
// auth_tag must already hold E(K, J0), so this can run only after the CTR pass.
static int crypto_gcm_verify(struct aead_request *req)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	unsigned int cryptlen = req->cryptlen - authsize;

	// The computed tag moves into auth_tag first, because the next line reuses iauth_tag for the
	// received tag.
	__crypto_xor(pctx->auth_tag, pctx->auth_tag, pctx->iauth_tag, 16);
	scatterwalk_map_and_copy(pctx->iauth_tag, req->src, req->assoclen + cryptlen, authsize, 0);
	// The comparison takes the same time wherever the first difference lies, so timing does not
	// tell how many bytes matched. Only authsize bytes count, which is how shortened tags work.
	return __crypto_memneq(pctx->iauth_tag, pctx->auth_tag, authsize) ? -EBADMSG : 0;
}

// Ends the request itself instead of using gcm_resume: verification is the last step and never
// goes asynchronous.
static void gcm_decrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err)
		err = crypto_gcm_verify(req);
	aead_request_complete(req, err);
}

// The hash is finished, so the shared memory can now become a cipher request. The plaintext is
// written before the tag is compared, so the output counts only if the request ends with 0.
static int gcm_dec_hash_continue(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);

	crypto_gcm_init_crypt(req, pctx->ghash_ctx.cryptlen, gcm_decrypt_done, flags);
	int err = crypto_skcipher_decrypt(gcm_skreq(pctx));
	return err ? err : crypto_gcm_verify(req);
}

// Hashes first, then decrypts. In place, CTR overwrites the ciphertext, so the hash has to read it
// before that.
static int crypto_gcm_decrypt(struct aead_request *req)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;

	crypto_gcm_init_common(req);
	gctx->src = sg_next(pctx->src);
	// On decryption req->cryptlen includes the tag, so 64 bytes with a 16-byte tag leave 48 of
	// ciphertext. The length must be at least authsize, or this unsigned subtraction wraps.
	gctx->cryptlen = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
	gctx->complete = gcm_dec_hash_continue;
	return gcm_hash(req, aead_request_flags(req));
}

/* What GCM and CCM share: a CTR skcipher and a hash under one AEAD. */

static int crypto_ctr_hash_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct crypto_ctr_hash_spawns *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(tfm);

	struct crypto_ahash *hash = crypto_spawn_ahash(&ictx->hash);
	if (IS_ERR(hash))
		return (int)PTR_ERR(hash);
	struct crypto_skcipher *ctr = crypto_spawn_skcipher(&ictx->ctr);
	if (IS_ERR(ctr)) {
		// The exit function is not relied on for a failed init, so the hash obtained above is
		// released here.
		crypto_free_ahash(hash);
		return (int)PTR_ERR(ctr);
	}
	ctx->ctr = ctr;
	ctx->hash = hash;
	// The slack lets the context start at the transform's alignment; the
	// CTR and the hash request never overlap in time.
	unsigned long align = crypto_aead_alignmask(tfm) & ~(alignof(struct aead_request) - 1);
	// The two requests share one area, so the larger of the two sizes is enough.
	size_t inner = max(sizeof(struct ahash_request) + crypto_ahash_reqsize(hash),
			   sizeof(struct skcipher_request) + crypto_skcipher_reqsize(ctr));
	// The slack is only what goes beyond the alignment a request already has. With a mask of 15
	// and 8-byte aligned requests it is 15 & ~7 = 8, the furthest a context can move to reach a
	// multiple of 16.
	crypto_aead_set_reqsize(tfm, (unsigned int)(align + ictx->reqctx_size + inner));
	return 0;
}

static void crypto_ctr_hash_exit_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(tfm);

	crypto_free_ahash(ctx->hash);
	crypto_free_skcipher(ctx->ctr);
}

// Drops both children and then the instance. It serves as the instance's free function and as the
// error path of crypto_ctr_hash_create.
static void crypto_ctr_hash_free(struct aead_instance *inst)
{
	auto *ctx = (struct crypto_ctr_hash_spawns *)aead_instance_ctx(inst);

	crypto_drop_spawn(&ctx->ctr);
	crypto_drop_spawn(&ctx->hash);
	kfree(inst);
}

// Builds and registers an AEAD instance from a CTR cipher and a hash; the form supplies what
// differs between modes. The instance belongs to this function until registration succeeds, and
// every failure after the allocation frees it, so callers have nothing to clean up.
int crypto_ctr_hash_create(struct crypto_template *tmpl, struct crypto_attr **tb, const struct crypto_ctr_hash_form *form,
			   const char *ctr_name, const char *hash_name)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct crypto_ctr_hash_spawns), &mask);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	auto *ctx = (struct crypto_ctr_hash_spawns *)aead_instance_ctx(inst);
	int err = crypto_grab_ahash(&ctx->hash, aead_crypto_instance(inst), hash_name, 0, mask | form->hash_mask);
	if (err)
		goto err_free_inst;
	{
		auto *hash = __crypto_hash_alg_common(ctx->hash.alg);
		size_t plen = strlen(form->hash_prefix);
		err = -EINVAL;
		// The hash name has to begin with the form's prefix. With hash_exact it must also end
		// there: for "ghash" the character at index 5 has to be the terminating zero.
		if (strncmp(hash->base.name, form->hash_prefix, plen) || (form->hash_exact && hash->base.name[plen]) ||
		    hash->digestsize != 16)
			goto err_free_inst;

		err = crypto_grab_skcipher(&ctx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
		if (err)
			goto err_free_inst;
		struct skcipher_alg *ctr = crypto_spawn_skcipher_alg(&ctx->ctr);
		// A counter mode with 16-byte counter blocks, as a stream cipher.
		err = -EINVAL;
		if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != 16 || ctr->base.blocksize != 1)
			goto err_free_inst;
		// "ctr(x)" and a hash "prefix(x)" run on the same cipher.
		if (form->same_cipher && strcmp(ctr->base.name + 4, hash->base.name + plen))
			goto err_free_inst;

		// "ctr(aes)" gives "mode(aes)": the CTR name's parenthesis closes it.
		err = crypto_alg_format_name(inst->alg.base.name, "%s(%s", form->mode, ctr->base.name + 4);
		if (!err)
			err = crypto_alg_format_name(inst->alg.base.driver_name, "%s_base(%s,%s)", form->mode,
						     ctr->base.driver_name, hash->base.driver_name);
		if (err)
			goto err_free_inst;

		ctx->reqctx_size = form->reqctx_size;
		// The average of both children, so an instance built from faster parts ranks above one
		// built from slower ones.
		inst->alg.base.priority = (hash->base.priority + ctr->base.priority) / 2;
		inst->alg.base.blocksize = 1;
		// Masks are of the form 2^n - 1, so OR yields the stricter one: 3 | 15 = 15.
		inst->alg.base.align_mask = hash->base.align_mask | ctr->base.align_mask;
		inst->alg.base.ctx_size = sizeof(struct crypto_ctr_hash_ctx);
		inst->alg.ivsize = form->ivsize;
		inst->alg.chunksize = ctr->chunksize;
		inst->alg.maxauthsize = 16;
		inst->alg.init = crypto_ctr_hash_init_tfm;
		inst->alg.exit = crypto_ctr_hash_exit_tfm;
		inst->alg.setkey = form->setkey;
		inst->alg.setauthsize = form->setauthsize;
		inst->alg.encrypt = form->encrypt;
		inst->alg.decrypt = form->decrypt;
		inst->free = crypto_ctr_hash_free;
	}
	err = aead_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	crypto_ctr_hash_free(inst);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_ctr_hash_create);

// An exact "ghash" carries no cipher in its name, so there is nothing for same_cipher to compare.
static const struct crypto_ctr_hash_form crypto_gcm_form = {
	.mode = "gcm",
	.hash_prefix = "ghash",
	.hash_exact = true,
	.same_cipher = false,
	.hash_mask = 0,
	.ivsize = GCM_AES_IV_SIZE,
	.reqctx_size = sizeof(struct crypto_gcm_req_priv_ctx),
	.setkey = crypto_gcm_setkey,
	.setauthsize = crypto_gcm_setauthsize,
	.encrypt = crypto_gcm_encrypt,
	.decrypt = crypto_gcm_decrypt,
};

// Short form with a single parameter: "gcm(aes)" looks for "ctr(aes)" and "ghash" and leaves the
// choice of implementation to the lookup by name.
static int crypto_gcm_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	char ctr_name[CRYPTO_MAX_ALG_NAME];

	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);
	int err = crypto_alg_format_name(ctr_name, "ctr(%s)", cipher_name);
	return err ? err : crypto_ctr_hash_create(tmpl, tb, &crypto_gcm_form, ctr_name, "ghash");
}

// Long form that names both children, which makes it possible to pick particular implementations.
// It ends in the same function as the short form and so passes the same checks.
static int crypto_gcm_base_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *ctr_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(ctr_name))
		return (int)PTR_ERR(ctr_name);
	const char *ghash_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(ghash_name))
		return (int)PTR_ERR(ghash_name);
	return crypto_ctr_hash_create(tmpl, tb, &crypto_gcm_form, ctr_name, ghash_name);
}

/*
 * The ESP forms (here and in CCM): associated data of SPI and sequence
 * number followed by the 8-byte IV, a nonce at the end of the key, and an
 * inner request on the data without that IV.
 */

static const struct crypto_esp_form *crypto_esp_form_of(struct crypto_aead *tfm)
{
	return ((struct crypto_esp_inst_ctx *)aead_instance_ctx(aead_alg_instance(tfm)))->form;
}

// Splits the nonce off the end of the key: for rfc4106, a 20-byte key is a 16-byte cipher key
// followed by the 4-byte nonce. The length check comes first because the subtraction would
// otherwise wrap.
static int crypto_esp_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_esp_ctx *)crypto_aead_ctx(parent);
	unsigned int nonce_size = crypto_esp_form_of(parent)->nonce_size;

	if (keylen < nonce_size)
		return -EINVAL;
	keylen -= nonce_size;
	memcpy(ctx->nonce, key + keylen, nonce_size);
	crypto_aead_clear_flags(ctx->child, CRYPTO_TFM_REQ_MASK);
	crypto_aead_set_flags(ctx->child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	return crypto_aead_setkey(ctx->child, key, keylen);
}

// Permits fewer sizes than the GCM transform beneath. The size goes to the child as well, since
// the child is what writes and checks the tag.
static int crypto_esp_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
	auto *ctx = (struct crypto_esp_ctx *)crypto_aead_ctx(parent);

	if (authsize != 8 && authsize != 12 && authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(ctx->child, authsize);
}

// SPI and a 32- or 64-bit sequence number, then the IV.
static bool crypto_esp_assoclen_ok(unsigned int assoclen) { return assoclen == 16 || assoclen == 20; }

// The inner IV buffer behind the inner request and its context.
static u8 *crypto_esp_ivbuf(struct crypto_esp_ctx *ctx, struct crypto_esp_req_ctx *rctx)
{
	return PTR_ALIGN((u8 *)(&rctx->subreq + 1) + crypto_aead_reqsize(ctx->child),
			 (unsigned long)crypto_aead_alignmask(ctx->child) + 1);
}

// Turns the outer request into one for the child, with the IV taken out of the associated data.
// The assoclen must already have been checked, since 8 is subtracted from it and the result is
// copied into a small fixed buffer.
static struct aead_request *crypto_esp_rewrite(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_esp_ctx *)crypto_aead_ctx(aead);
	auto *rctx = (struct crypto_esp_req_ctx *)aead_request_ctx(req);
	const struct crypto_esp_form *form = crypto_esp_form_of(aead);
	struct aead_request *subreq = &rctx->subreq;
	// Both pointers lead into the space behind the inner request. For rfc4106 an assoclen of 20
	// gives adlen 12, placed at bytes 12 to 23, which fills the 24-byte buffer exactly.
	u8 *iv = crypto_esp_ivbuf(ctx, rctx), *ad = iv + form->ad_offset;
	unsigned int adlen = req->assoclen - 8;

	form->set_iv(iv, ctx->nonce, req->iv);
	scatterwalk_map_and_copy(ad, req->src, 0, adlen, 0);
	// The new list is the copied associated data, then the caller's data from assoclen onward.
	// Offset adlen in it corresponds to offset assoclen in the caller's buffer, so text and tag
	// end up where the caller expects them.
	crypto_aead_head_list(rctx->src, ad, adlen, req->src, req->assoclen);
	if (req->src != req->dst)
		crypto_aead_head_list(rctx->dst, ad, adlen, req->dst, req->assoclen);

	aead_request_set_tfm(subreq, ctx->child);
	// The caller's own callback and data go to the inner request, so an asynchronous completion
	// reaches the caller directly; nothing is left to do here afterwards.
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, rctx->src, req->src == req->dst ? rctx->src : rctx->dst, req->cryptlen, iv);
	aead_request_set_ad(subreq, adlen);
	return subreq;
}

static int crypto_esp_encrypt(struct aead_request *req)
{
	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	return crypto_aead_encrypt(crypto_esp_rewrite(req));
}

static int crypto_esp_decrypt(struct aead_request *req)
{
	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	return crypto_aead_decrypt(crypto_esp_rewrite(req));
}

// Creates the child and sizes the request: the fixed context, the child's request context,
// alignment slack and the form's buffer. This has to agree with the layout that crypto_esp_ivbuf
// computes.
static int crypto_esp_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct crypto_esp_inst_ctx *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_esp_ctx *)crypto_aead_ctx(tfm);
	struct crypto_aead *aead = crypto_spawn_aead(&ictx->spawn);

	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);
	ctx->child = aead;
	unsigned long align = crypto_aead_alignmask(aead) & ~(alignof(struct aead_request) - 1);
	crypto_aead_set_reqsize(tfm, (unsigned int)(sizeof(struct crypto_esp_req_ctx) +
						    ALIGN(crypto_aead_reqsize(aead), alignof(struct aead_request)) +
						    align + ictx->form->bufsize));
	return 0;
}

static void crypto_esp_exit_tfm(struct crypto_aead *tfm)
{
	crypto_free_aead(((struct crypto_esp_ctx *)crypto_aead_ctx(tfm))->child);
}

static void crypto_esp_free(struct aead_instance *inst)
{
	crypto_drop_spawn(&((struct crypto_esp_inst_ctx *)aead_instance_ctx(inst))->spawn);
	kfree(inst);
}

// Allocates and fills an instance without registering it, so that a caller can still override
// fields, as crypto_rfc4543_create does. Returns an error pointer on failure, with the instance
// already freed.
struct aead_instance *crypto_esp_alloc(struct crypto_template *tmpl, struct crypto_attr **tb,
				       const struct crypto_esp_form *form)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct crypto_esp_inst_ctx), &mask);

	if (IS_ERR(inst))
		return inst;
	auto *ictx = (struct crypto_esp_inst_ctx *)aead_instance_ctx(inst);
	ictx->form = form;
	int err = crypto_grab_aead(&ictx->spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct aead_alg *alg = crypto_spawn_aead_alg(&ictx->spawn);
		err = -EINVAL;
		// The child has to take the IV length that the form builds and behave as a stream cipher,
		// with no padding of the text.
		if (alg->ivsize != form->inner_ivsize || alg->base.blocksize != 1)
			goto err_free_inst;
		err = crypto_inst_setname(aead_crypto_instance(inst), tmpl->name, &alg->base);
		if (err)
			goto err_free_inst;
		inst->alg.base.priority = alg->base.priority;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = alg->base.align_mask;
		inst->alg.base.ctx_size = sizeof(struct crypto_esp_ctx);
		inst->alg.ivsize = 8;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.maxauthsize = alg->maxauthsize;
		inst->alg.init = crypto_esp_init_tfm;
		inst->alg.exit = crypto_esp_exit_tfm;
		inst->alg.setkey = crypto_esp_setkey;
		inst->alg.setauthsize = crypto_esp_setauthsize;
		inst->alg.encrypt = crypto_esp_encrypt;
		inst->alg.decrypt = crypto_esp_decrypt;
		inst->free = crypto_esp_free;
	}
	return inst;
err_free_inst:
	crypto_esp_free(inst);
	return (struct aead_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(crypto_esp_alloc);

// Takes over the instance: if registration fails it is freed here, so the caller must not use or
// free it afterwards.
int crypto_esp_register(struct crypto_template *tmpl, struct aead_instance *inst)
{
	int err = aead_register_instance(tmpl, inst);

	if (err)
		inst->free(inst);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_esp_register);

// Inner IV: the 4-byte nonce, then the request's 8 bytes.
static void crypto_rfc4106_set_iv(u8 *iv, const u8 *nonce, const u8 *req_iv)
{
	memcpy(iv, nonce, GCM_RFC4106_NONCE_SIZE);
	memcpy(iv + GCM_RFC4106_NONCE_SIZE, req_iv, GCM_RFC4106_IV_SIZE);
}

// The 24-byte buffer: inner IV in bytes 0-11, the associated data from byte 12.
static const struct crypto_esp_form crypto_rfc4106_form = {
	.nonce_size = GCM_RFC4106_NONCE_SIZE,
	.inner_ivsize = GCM_AES_IV_SIZE,
	.ad_offset = GCM_AES_IV_SIZE,
	.bufsize = 24,
	.set_iv = crypto_rfc4106_set_iv,
};

static int crypto_rfc4106_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	struct aead_instance *inst = crypto_esp_alloc(tmpl, tb, &crypto_rfc4106_form);

	return IS_ERR(inst) ? (int)PTR_ERR(inst) : crypto_esp_register(tmpl, inst);
}

/* rfc4543: GMAC, the whole packet authenticated. */

struct crypto_rfc4543_ctx {
	// Must stay the first member. The shared ESP functions, setkey among them, cast the same
	// context to crypto_esp_ctx.
	struct crypto_esp_ctx esp;
	// Used to copy data unchanged from source to destination.
	struct crypto_skcipher *null;
};

// Only the full 16-byte tag is allowed here, a tighter rule than that of the shared ESP function.
static int crypto_rfc4543_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
	auto *ctx = (struct crypto_esp_ctx *)crypto_aead_ctx(parent);

	if (authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(ctx->child, authsize);
}

// Runs the child with no text of its own, so the payload is authenticated but stays readable.
// Unlike crypto_esp_rewrite it leaves the IV within the associated data, and so can pass on the
// caller's scatterlists as they are.
static int crypto_rfc4543_crypt(struct aead_request *req, bool enc)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(aead);
	auto *rctx = (struct crypto_esp_req_ctx *)aead_request_ctx(req);
	struct aead_request *subreq = &rctx->subreq;
	unsigned int authsize = crypto_aead_authsize(aead);
	u8 *iv = crypto_esp_ivbuf(&ctx->esp, rctx);

	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	// The child does not write associated data to the destination, and here that includes the
	// payload, so it is copied beforehand. On decryption the trailing tag is left out of the copy.
	if (req->src != req->dst) {
		int err = crypto_aead_copy_null(ctx->null, req->base.flags, req->src, req->dst,
						req->assoclen + req->cryptlen - (enc ? 0 : authsize));
		if (err)
			return err;
	}
	crypto_rfc4106_set_iv(iv, ctx->esp.nonce, req->iv);

	// Everything is associated data; the tag follows it, or is checked there.
	aead_request_set_tfm(subreq, ctx->esp.child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, req->src, req->dst, enc ? 0 : authsize, iv);
	// Encrypting with assoclen 16 and cryptlen 64 gives 80 bytes of associated data and a tag at
	// offset 80. Decrypting the result has cryptlen 80, and 16 + 80 - 16 is again 80, with the
	// 16-byte tag as the inner cryptlen. set_crypt must come first, because subreq->cryptlen is
	// read here.
	aead_request_set_ad(subreq, req->assoclen + req->cryptlen - subreq->cryptlen);
	return enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
}

static int crypto_rfc4543_encrypt(struct aead_request *req) { return crypto_rfc4543_crypt(req, true); }

static int crypto_rfc4543_decrypt(struct aead_request *req) { return crypto_rfc4543_crypt(req, false); }

static int crypto_rfc4543_init_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(tfm);
	int err = crypto_esp_init_tfm(tfm);

	if (err)
		return err;
	struct crypto_skcipher *null = crypto_get_default_null_skcipher();
	if (IS_ERR(null)) {
		// The child came from crypto_esp_init_tfm above and is given back by hand when the second
		// step fails.
		crypto_free_aead(ctx->esp.child);
		return (int)PTR_ERR(null);
	}
	ctx->null = null;
	return 0;
}

static void crypto_rfc4543_exit_tfm(struct crypto_aead *tfm)
{
	crypto_esp_exit_tfm(tfm);
	crypto_put_default_null_skcipher();
}

// The buffer holds only the 12-byte inner IV.
static const struct crypto_esp_form crypto_rfc4543_form = {
	.nonce_size = GCM_RFC4106_NONCE_SIZE,
	.inner_ivsize = GCM_AES_IV_SIZE,
	.ad_offset = 0,
	.bufsize = GCM_AES_IV_SIZE,
	.set_iv = crypto_rfc4106_set_iv,
};

// Takes the shared ESP instance and replaces what differs before registering it. The larger
// ctx_size is required, since the init function stores the null cipher behind the ESP context. The
// setkey function stays the shared one.
static int crypto_rfc4543_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	struct aead_instance *inst = crypto_esp_alloc(tmpl, tb, &crypto_rfc4543_form);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	inst->alg.base.ctx_size = sizeof(struct crypto_rfc4543_ctx);
	inst->alg.init = crypto_rfc4543_init_tfm;
	inst->alg.exit = crypto_rfc4543_exit_tfm;
	inst->alg.setauthsize = crypto_rfc4543_setauthsize;
	inst->alg.encrypt = crypto_rfc4543_encrypt;
	inst->alg.decrypt = crypto_rfc4543_decrypt;
	return crypto_esp_register(tmpl, inst);
}

// The last two wrap an existing AEAD, as in "rfc4106(gcm(aes))", while the first two build one
// from a cipher and a hash.
static struct crypto_template crypto_gcm_tmpls[] = {
	{.create = crypto_gcm_base_create, .name = "gcm_base"},
	{.create = crypto_gcm_create, .name = "gcm"},
	{.create = crypto_rfc4106_create, .name = "rfc4106"},
	{.create = crypto_rfc4543_create, .name = "rfc4543"},
};

// The zero block must be ready before the templates are registered, because a request can need
// padding as soon as an instance exists.
int crypto_gcm_start(void)
{
	gcm_zeroes = (decltype(gcm_zeroes))kzalloc(sizeof(*gcm_zeroes), GFP_KERNEL);
	if (!gcm_zeroes)
		return -ENOMEM;
	sg_init_one(&gcm_zeroes->sg, gcm_zeroes->buf, sizeof(gcm_zeroes->buf));
	int err = crypto_register_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls));
	if (err) {
		kfree(gcm_zeroes);
		// Clearing the pointer keeps a failed start from leaving a reference to freed memory.
		gcm_zeroes = nullptr;
	}
	return err;
}
subsys_initcall(crypto_gcm_start);

// Reverses the start order: the templates go first, so that no new instance can appear that would
// use the zero block once it is freed.
void crypto_gcm_stop(void)
{
	crypto_unregister_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls));
	kfree(gcm_zeroes);
	gcm_zeroes = nullptr;
}
