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

struct gcm_instance_ctx {
	struct crypto_spawn ctr;
	struct crypto_spawn ghash;
};

struct crypto_gcm_ctx {
	struct crypto_skcipher *ctr;
	struct crypto_ahash *ghash;
};

struct crypto_rfc4106_ctx {
	struct crypto_aead *child;
	u8 nonce[GCM_RFC4106_NONCE_SIZE];
};

struct crypto_rfc4106_req_ctx {
	struct scatterlist src[3];
	struct scatterlist dst[3];
	/* The inner request; its context, then the IV buffer, follow it. */
	struct aead_request subreq;
};

struct crypto_rfc4543_ctx {
	struct crypto_aead *child;
	struct crypto_skcipher *null;
	u8 nonce[GCM_RFC4106_NONCE_SIZE];
};

struct crypto_rfc4543_req_ctx {
	struct aead_request subreq;
};

// The zero padding GHASH is fed, shared read-only by every transform.
static struct {
	u8 buf[16];
	struct scatterlist sg;
} *gcm_zeroes;

static int crypto_gcm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(aead);
	struct crypto_skcipher *ctr = ctx->ctr;
	struct crypto_ahash *ghash = ctx->ghash;

	crypto_skcipher_clear_flags(ctr, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(ctr, key, keylen);
	if (err)
		return err;

	// H = E(K, 0): the one keystream block of a zero counter over a zero block.
	struct gcm_hkey_work {
		u8 hash[16];
		u8 iv[16];
		struct crypto_wait wait;
		struct scatterlist sg[1];
	};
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
	if (err == -EINPROGRESS || err == -EBUSY) {
		wait_for_completion(&data->wait.completion);
		err = data->wait.err;
	}
	if (!err) {
		crypto_ahash_clear_flags(ghash, CRYPTO_TFM_REQ_MASK);
		crypto_ahash_set_flags(ghash, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
		err = crypto_ahash_setkey(ghash, data->hash, sizeof(data->hash));
	}
	kfree_sensitive(area);
	return err;
}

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

static struct crypto_gcm_req_priv_ctx *crypto_gcm_reqctx(struct aead_request *req)
{
	unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));

	return (struct crypto_gcm_req_priv_ctx *)PTR_ALIGN((u8 *)aead_request_ctx(req), align + 1);
}

static struct skcipher_request *gcm_skreq(struct crypto_gcm_req_priv_ctx *pctx)
{
	return (struct skcipher_request *)pctx->inner;
}

static struct ahash_request *gcm_ahreq(struct crypto_gcm_req_priv_ctx *pctx)
{
	return (struct ahash_request *)pctx->inner;
}

static void crypto_gcm_init_common(struct aead_request *req)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);

	memset(pctx->auth_tag, 0, sizeof(pctx->auth_tag));
	memcpy(pctx->iv, req->iv, GCM_AES_IV_SIZE);
	put_unaligned_be32(1, pctx->iv + GCM_AES_IV_SIZE);
	crypto_aead_head_list(pctx->src, pctx->auth_tag, sizeof(pctx->auth_tag), req->src, req->assoclen);
	if (req->src != req->dst)
		crypto_aead_head_list(pctx->dst, pctx->auth_tag, sizeof(pctx->auth_tag), req->dst, req->assoclen);
}

static void crypto_gcm_init_crypt(struct aead_request *req, unsigned int cryptlen, void (*done)(void *, int),
				  u32 flags)
{
	struct crypto_gcm_ctx *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct skcipher_request *skreq = gcm_skreq(pctx);
	struct scatterlist *dst = req->src == req->dst ? pctx->src : pctx->dst;

	skcipher_request_set_tfm(skreq, ctx->ctr);
	skcipher_request_set_callback(skreq, flags, done, req);
	skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + sizeof(pctx->auth_tag), pctx->iv);
}

static unsigned int gcm_remain(unsigned int len) { return (16 - (len & 15)) & 15; }

// One step of the hash sequence; its callback resumes the chain.
static int gcm_hash_update(struct aead_request *req, void (*done)(void *, int), struct scatterlist *src,
			   unsigned int len, u32 flags)
{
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
	if (!err) {
		err = next(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

static void gcm_hash_len_done(void *data, int err);

static int gcm_hash_len(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct ahash_request *ahreq = gcm_ahreq(pctx);

	put_unaligned_be64((u64)req->assoclen * 8, pctx->iauth_tag);
	put_unaligned_be64((u64)pctx->ghash_ctx.cryptlen * 8, pctx->iauth_tag + 8);
	sg_init_one(&pctx->sg, pctx->iauth_tag, 16);
	ahash_request_set_callback(ahreq, flags, gcm_hash_len_done, req);
	ahash_request_set_crypt(ahreq, &pctx->sg, pctx->iauth_tag, 16);
	return crypto_ahash_finup(ahreq);
}

static int gcm_hash_len_continue(struct aead_request *req, u32 flags)
{
	return crypto_gcm_reqctx(req)->ghash_ctx.complete(req, flags);
}

static void gcm_hash_len_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_len_continue);
}

static int gcm_hash_crypt_remain_continue(struct aead_request *req, u32 flags)
{
	int err = gcm_hash_len(req, flags);

	return err ? err : gcm_hash_len_continue(req, flags);
}

static void gcm_hash_crypt_remain_done(void *data, int err)
{
	gcm_resume((struct aead_request *)data, err, gcm_hash_crypt_remain_continue);
}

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

static int gcm_hash_init_continue(struct aead_request *req, u32 flags)
{
	if (req->assoclen) {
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

static int gcm_hash(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_ctx *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	struct ahash_request *ahreq = gcm_ahreq(crypto_gcm_reqctx(req));

	ahash_request_set_tfm(ahreq, ctx->ghash);
	ahash_request_set_callback(ahreq, flags, gcm_hash_init_done, req);
	int err = crypto_ahash_init(ahreq);
	if (err)
		return err;
	return gcm_hash_init_continue(req, flags);
}

static int gcm_enc_copy_hash(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	(void)flags;

	__crypto_xor(pctx->auth_tag, pctx->auth_tag, pctx->iauth_tag, 16);
	scatterwalk_map_and_copy(pctx->auth_tag, req->dst, req->assoclen + req->cryptlen,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
	return 0;
}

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

static int crypto_gcm_verify(struct aead_request *req)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	unsigned int cryptlen = req->cryptlen - authsize;

	__crypto_xor(pctx->auth_tag, pctx->auth_tag, pctx->iauth_tag, 16);
	scatterwalk_map_and_copy(pctx->iauth_tag, req->src, req->assoclen + cryptlen, authsize, 0);
	return __crypto_memneq(pctx->iauth_tag, pctx->auth_tag, authsize) ? -EBADMSG : 0;
}

static void gcm_decrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err)
		err = crypto_gcm_verify(req);
	aead_request_complete(req, err);
}

static int gcm_dec_hash_continue(struct aead_request *req, u32 flags)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);

	crypto_gcm_init_crypt(req, pctx->ghash_ctx.cryptlen, gcm_decrypt_done, flags);
	int err = crypto_skcipher_decrypt(gcm_skreq(pctx));
	return err ? err : crypto_gcm_verify(req);
}

static int crypto_gcm_decrypt(struct aead_request *req)
{
	struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
	struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;

	crypto_gcm_init_common(req);
	gctx->src = sg_next(pctx->src);
	gctx->cryptlen = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
	gctx->complete = gcm_dec_hash_continue;
	return gcm_hash(req, aead_request_flags(req));
}

static int crypto_gcm_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct gcm_instance_ctx *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(tfm);

	struct crypto_ahash *ghash = crypto_spawn_ahash(&ictx->ghash);
	if (IS_ERR(ghash))
		return (int)PTR_ERR(ghash);
	struct crypto_skcipher *ctr = crypto_spawn_skcipher(&ictx->ctr);
	if (IS_ERR(ctr)) {
		crypto_free_ahash(ghash);
		return (int)PTR_ERR(ctr);
	}
	ctx->ctr = ctr;
	ctx->ghash = ghash;
	// The slack lets the context start at the transform's alignment.
	unsigned long align = crypto_aead_alignmask(tfm) & ~(alignof(struct aead_request) - 1);
	size_t inner = max(sizeof(struct ahash_request) + crypto_ahash_reqsize(ghash),
			   sizeof(struct skcipher_request) + crypto_skcipher_reqsize(ctr));
	crypto_aead_set_reqsize(tfm, (unsigned int)(align + sizeof(struct crypto_gcm_req_priv_ctx) + inner));
	return 0;
}

static void crypto_gcm_exit_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(tfm);

	crypto_free_ahash(ctx->ghash);
	crypto_free_skcipher(ctx->ctr);
}

static void crypto_gcm_free(struct aead_instance *inst)
{
	auto *ctx = (struct gcm_instance_ctx *)aead_instance_ctx(inst);

	crypto_drop_spawn(&ctx->ctr);
	crypto_drop_spawn(&ctx->ghash);
	kfree(inst);
}

static int crypto_gcm_create_common(struct crypto_template *tmpl, struct crypto_attr **tb, const char *ctr_name,
				    const char *ghash_name)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct gcm_instance_ctx), &mask);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	auto *ctx = (struct gcm_instance_ctx *)aead_instance_ctx(inst);
	int err = crypto_grab_ahash(&ctx->ghash, aead_crypto_instance(inst), ghash_name, 0, mask);
	if (err)
		goto err_free_inst;
	{
		auto *ghash = __crypto_hash_alg_common(ctx->ghash.alg);
		err = -EINVAL;
		if (strcmp(ghash->base.name, "ghash") || ghash->digestsize != 16)
			goto err_free_inst;

		err = crypto_grab_skcipher(&ctx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
		if (err)
			goto err_free_inst;
		struct skcipher_alg *ctr = crypto_spawn_skcipher_alg(&ctx->ctr);
		// A counter mode with 16-byte counter blocks, as a stream cipher.
		err = -EINVAL;
		if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != 16 || ctr->base.blocksize != 1)
			goto err_free_inst;

		// "ctr(aes)" gives "gcm(aes)": the CTR name's parenthesis closes it.
		err = crypto_alg_format_name(inst->alg.base.name, "gcm(%s", ctr->base.name + 4);
		if (!err)
			err = crypto_alg_format_name(inst->alg.base.driver_name, "gcm_base(%s,%s)", ctr->base.driver_name,
						     ghash->base.driver_name);
		if (err)
			goto err_free_inst;

		inst->alg.base.priority = (ghash->base.priority + ctr->base.priority) / 2;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = ghash->base.align_mask | ctr->base.align_mask;
		inst->alg.base.ctx_size = sizeof(struct crypto_gcm_ctx);
		inst->alg.ivsize = GCM_AES_IV_SIZE;
		inst->alg.chunksize = ctr->chunksize;
		inst->alg.maxauthsize = 16;
		inst->alg.init = crypto_gcm_init_tfm;
		inst->alg.exit = crypto_gcm_exit_tfm;
		inst->alg.setkey = crypto_gcm_setkey;
		inst->alg.setauthsize = crypto_gcm_setauthsize;
		inst->alg.encrypt = crypto_gcm_encrypt;
		inst->alg.decrypt = crypto_gcm_decrypt;
		inst->free = crypto_gcm_free;
	}
	err = aead_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	crypto_gcm_free(inst);
	return err;
}

static int crypto_gcm_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	char ctr_name[CRYPTO_MAX_ALG_NAME];

	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);
	int err = crypto_alg_format_name(ctr_name, "ctr(%s)", cipher_name);
	return err ? err : crypto_gcm_create_common(tmpl, tb, ctr_name, "ghash");
}

static int crypto_gcm_base_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *ctr_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(ctr_name))
		return (int)PTR_ERR(ctr_name);
	const char *ghash_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(ghash_name))
		return (int)PTR_ERR(ghash_name);
	return crypto_gcm_create_common(tmpl, tb, ctr_name, ghash_name);
}

/* The ESP forms share key handling and creation. */

static int crypto_rfc4106_setkey_child(struct crypto_aead *parent, struct crypto_aead *child, u8 *nonce,
				       const u8 *key, unsigned int keylen)
{
	if (keylen < GCM_RFC4106_NONCE_SIZE)
		return -EINVAL;
	keylen -= GCM_RFC4106_NONCE_SIZE;
	memcpy(nonce, key + keylen, GCM_RFC4106_NONCE_SIZE);
	crypto_aead_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_aead_set_flags(child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	return crypto_aead_setkey(child, key, keylen);
}

static int crypto_rfc4106_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(parent);

	return crypto_rfc4106_setkey_child(parent, ctx->child, ctx->nonce, key, keylen);
}

static int crypto_rfc4106_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
	auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(parent);

	if (authsize != 8 && authsize != 12 && authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(ctx->child, authsize);
}

// ESP associated data: SPI and a 32- or 64-bit sequence number, then the IV.
static bool crypto_esp_assoclen_ok(unsigned int assoclen) { return assoclen == 16 || assoclen == 20; }

static struct aead_request *crypto_rfc4106_crypt(struct aead_request *req)
{
	auto *rctx = (struct crypto_rfc4106_req_ctx *)aead_request_ctx(req);
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(aead);
	struct aead_request *subreq = &rctx->subreq;
	struct crypto_aead *child = ctx->child;
	u8 *iv = PTR_ALIGN((u8 *)(subreq + 1) + crypto_aead_reqsize(child), crypto_aead_alignmask(child) + 1);
	unsigned int adlen = req->assoclen - GCM_RFC4106_IV_SIZE;

	// Bytes 0-11 the inner IV, the associated data without its IV after it.
	memcpy(iv, ctx->nonce, GCM_RFC4106_NONCE_SIZE);
	memcpy(iv + GCM_RFC4106_NONCE_SIZE, req->iv, GCM_RFC4106_IV_SIZE);
	scatterwalk_map_and_copy(iv + GCM_AES_IV_SIZE, req->src, 0, adlen, 0);
	crypto_aead_head_list(rctx->src, iv + GCM_AES_IV_SIZE, adlen, req->src, req->assoclen);
	if (req->src != req->dst)
		crypto_aead_head_list(rctx->dst, iv + GCM_AES_IV_SIZE, adlen, req->dst, req->assoclen);

	aead_request_set_tfm(subreq, child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, rctx->src, req->src == req->dst ? rctx->src : rctx->dst, req->cryptlen, iv);
	aead_request_set_ad(subreq, adlen);
	return subreq;
}

static int crypto_rfc4106_encrypt(struct aead_request *req)
{
	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	return crypto_aead_encrypt(crypto_rfc4106_crypt(req));
}

static int crypto_rfc4106_decrypt(struct aead_request *req)
{
	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	return crypto_aead_decrypt(crypto_rfc4106_crypt(req));
}

static int crypto_rfc4106_init_tfm(struct crypto_aead *tfm)
{
	auto *spawn = (struct crypto_spawn *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(tfm);
	struct crypto_aead *aead = crypto_spawn_aead(spawn);

	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);
	ctx->child = aead;
	unsigned long align = crypto_aead_alignmask(aead) & ~(alignof(struct aead_request) - 1);
	crypto_aead_set_reqsize(tfm, (unsigned int)(sizeof(struct crypto_rfc4106_req_ctx) +
						    ALIGN(crypto_aead_reqsize(aead), alignof(struct aead_request)) +
						    align + 24));
	return 0;
}

static void crypto_rfc4106_exit_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(tfm);

	crypto_free_aead(ctx->child);
}

static void crypto_esp_free(struct aead_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)aead_instance_ctx(inst));
	kfree(inst);
}

// An ESP form named tmpl(inner) over an inner GCM; the form sets the operations.
static struct aead_instance *crypto_esp_alloc(struct crypto_template *tmpl, struct crypto_attr **tb,
					      unsigned int inner_ivsize)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct crypto_spawn), &mask);

	if (IS_ERR(inst))
		return inst;
	auto *spawn = (struct crypto_spawn *)aead_instance_ctx(inst);
	int err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
		err = -EINVAL;
		if (alg->ivsize != inner_ivsize || alg->base.blocksize != 1)
			goto err_free_inst;
		err = crypto_inst_setname(aead_crypto_instance(inst), tmpl->name, &alg->base);
		if (err)
			goto err_free_inst;
		inst->alg.base.priority = alg->base.priority;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = alg->base.align_mask;
		inst->alg.ivsize = GCM_RFC4106_IV_SIZE;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.maxauthsize = alg->maxauthsize;
		inst->free = crypto_esp_free;
	}
	return inst;
err_free_inst:
	crypto_esp_free(inst);
	return (struct aead_instance *)ERR_PTR(err);
}

static int crypto_esp_register(struct crypto_template *tmpl, struct aead_instance *inst)
{
	int err = aead_register_instance(tmpl, inst);

	if (err)
		inst->free(inst);
	return err;
}

static int crypto_rfc4106_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	struct aead_instance *inst = crypto_esp_alloc(tmpl, tb, GCM_AES_IV_SIZE);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	inst->alg.base.ctx_size = sizeof(struct crypto_rfc4106_ctx);
	inst->alg.init = crypto_rfc4106_init_tfm;
	inst->alg.exit = crypto_rfc4106_exit_tfm;
	inst->alg.setkey = crypto_rfc4106_setkey;
	inst->alg.setauthsize = crypto_rfc4106_setauthsize;
	inst->alg.encrypt = crypto_rfc4106_encrypt;
	inst->alg.decrypt = crypto_rfc4106_decrypt;
	return crypto_esp_register(tmpl, inst);
}

/* rfc4543: GMAC, the whole packet authenticated. */

static int crypto_rfc4543_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(parent);

	return crypto_rfc4106_setkey_child(parent, ctx->child, ctx->nonce, key, keylen);
}

static int crypto_rfc4543_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(parent);

	if (authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(ctx->child, authsize);
}

static int crypto_rfc4543_crypt(struct aead_request *req, bool enc)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(aead);
	auto *rctx = (struct crypto_rfc4543_req_ctx *)PTR_ALIGN((u8 *)aead_request_ctx(req), crypto_aead_alignmask(aead) + 1);
	struct aead_request *subreq = &rctx->subreq;
	unsigned int authsize = crypto_aead_authsize(aead);
	u8 *iv = PTR_ALIGN((u8 *)(subreq + 1) + crypto_aead_reqsize(ctx->child), crypto_aead_alignmask(ctx->child) + 1);

	if (req->src != req->dst) {
		int err = crypto_aead_copy_null(ctx->null, req->base.flags, req->src, req->dst,
					   req->assoclen + req->cryptlen - (enc ? 0 : authsize));
		if (err)
			return err;
	}
	memcpy(iv, ctx->nonce, GCM_RFC4106_NONCE_SIZE);
	memcpy(iv + GCM_RFC4106_NONCE_SIZE, req->iv, GCM_RFC4543_IV_SIZE);

	aead_request_set_tfm(subreq, ctx->child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, req->src, req->dst, enc ? 0 : authsize, iv);
	aead_request_set_ad(subreq, req->assoclen + req->cryptlen - subreq->cryptlen);
	return enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
}

static int crypto_rfc4543_encrypt(struct aead_request *req)
{
	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	return crypto_rfc4543_crypt(req, true);
}

static int crypto_rfc4543_decrypt(struct aead_request *req)
{
	if (!crypto_esp_assoclen_ok(req->assoclen))
		return -EINVAL;
	return crypto_rfc4543_crypt(req, false);
}

static int crypto_rfc4543_init_tfm(struct crypto_aead *tfm)
{
	auto *spawn = (struct crypto_spawn *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(tfm);
	struct crypto_aead *aead = crypto_spawn_aead(spawn);

	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);
	struct crypto_skcipher *null = crypto_get_default_null_skcipher();
	if (IS_ERR(null)) {
		crypto_free_aead(aead);
		return (int)PTR_ERR(null);
	}
	ctx->child = aead;
	ctx->null = null;
	unsigned long align = crypto_aead_alignmask(aead) & ~(alignof(struct aead_request) - 1);
	crypto_aead_set_reqsize(tfm, (unsigned int)(sizeof(struct crypto_rfc4543_req_ctx) +
						    ALIGN(crypto_aead_reqsize(aead), alignof(struct aead_request)) +
						    align + GCM_AES_IV_SIZE + crypto_aead_alignmask(tfm)));
	return 0;
}

static void crypto_rfc4543_exit_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(tfm);

	crypto_free_aead(ctx->child);
	crypto_put_default_null_skcipher();
}

static int crypto_rfc4543_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	struct aead_instance *inst = crypto_esp_alloc(tmpl, tb, GCM_AES_IV_SIZE);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	inst->alg.base.ctx_size = sizeof(struct crypto_rfc4543_ctx);
	inst->alg.init = crypto_rfc4543_init_tfm;
	inst->alg.exit = crypto_rfc4543_exit_tfm;
	inst->alg.setkey = crypto_rfc4543_setkey;
	inst->alg.setauthsize = crypto_rfc4543_setauthsize;
	inst->alg.encrypt = crypto_rfc4543_encrypt;
	inst->alg.decrypt = crypto_rfc4543_decrypt;
	return crypto_esp_register(tmpl, inst);
}

static struct crypto_template crypto_gcm_tmpls[] = {
	{.create = crypto_gcm_base_create, .name = "gcm_base"},
	{.create = crypto_gcm_create, .name = "gcm"},
	{.create = crypto_rfc4106_create, .name = "rfc4106"},
	{.create = crypto_rfc4543_create, .name = "rfc4543"},
};

int crypto_gcm_start(void)
{
	gcm_zeroes = (decltype(gcm_zeroes))kzalloc(sizeof(*gcm_zeroes), GFP_KERNEL);
	if (!gcm_zeroes)
		return -ENOMEM;
	sg_init_one(&gcm_zeroes->sg, gcm_zeroes->buf, sizeof(gcm_zeroes->buf));
	int err = crypto_register_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls));
	if (err) {
		kfree(gcm_zeroes);
		gcm_zeroes = nullptr;
	}
	return err;
}
subsys_initcall(crypto_gcm_start);

void crypto_gcm_stop(void)
{
	crypto_unregister_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls));
	kfree(gcm_zeroes);
	gcm_zeroes = nullptr;
}
