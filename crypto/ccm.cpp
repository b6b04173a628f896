// Counter with CBC-MAC: the MAC runs over B0 (flags, nonce, text length),
// the encoded associated-data length with the data, zero padding to a
// block, and the text; CTR from counter block A0 encrypts the MAC into
// the tag and the text with the counters after it. The CTR step may
// complete later, and its callback then finishes the request; the MAC is
// a synchronous hash. "rfc4309" is the ESP form, "cbcmac" the MAC.
#include <crypto/ccm.h>
#include <crypto/cipher.h>
#include <crypto/hash.h>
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

struct ccm_instance_ctx {
	struct crypto_spawn ctr;
	struct crypto_spawn mac;
};

struct crypto_ccm_ctx {
	struct crypto_ahash *mac;
	struct crypto_skcipher *ctr;
};

struct crypto_rfc4309_ctx {
	struct crypto_aead *child;
	u8 nonce[CCM_RFC4309_NONCE_SIZE];
};

struct crypto_rfc4309_req_ctx {
	struct scatterlist src[3];
	struct scatterlist dst[3];
	/* The inner request; its context, then the 32-byte IV buffer, follow it. */
	struct aead_request subreq;
};

int crypto_ccm_format_b0(u8 b0[CCM_BLOCK_SIZE], const u8 *iv, unsigned int authsize, unsigned int assoclen,
			 unsigned int cryptlen)
{
	unsigned int l = iv[0] + 1;
	unsigned int n = min(l, 4U);
	u8 len[4];

	// Up to 3 length bytes hold less than any 32-bit length.
	if (l < 4 && cryptlen >> (8 * l))
		return -EOVERFLOW;
	memcpy(b0, iv, CCM_BLOCK_SIZE);
	b0[0] |= (u8)(((authsize - 2) / 2) << 3);
	if (assoclen)
		b0[0] |= 0x40;
	memset(b0 + CCM_BLOCK_SIZE - l, 0, l);
	put_unaligned_be32(cryptlen, len);
	memcpy(b0 + CCM_BLOCK_SIZE - n, len + 4 - n, n);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_ccm_format_b0);

unsigned int crypto_ccm_format_adata(u8 *adata, unsigned int assoclen)
{
	if (assoclen < 0xff00) {
		put_unaligned_be16((u16)assoclen, adata);
		return 2;
	}
	adata[0] = 0xff;
	adata[1] = 0xfe;
	put_unaligned_be32(assoclen, adata + 2);
	return 6;
}
EXPORT_SYMBOL_GPL(crypto_ccm_format_adata);

static int crypto_ccm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
	u32 flags = crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK;

	crypto_skcipher_clear_flags(ctx->ctr, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(ctx->ctr, flags);
	int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
	if (err)
		return err;
	crypto_ahash_clear_flags(ctx->mac, CRYPTO_TFM_REQ_MASK);
	crypto_ahash_set_flags(ctx->mac, flags);
	return crypto_ahash_setkey(ctx->mac, key, keylen);
}

static int crypto_ccm_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	(void)tfm;
	return authsize >= 4 && authsize <= 16 && !(authsize & 1) ? 0 : -EINVAL;
}

static struct crypto_ccm_req_priv_ctx *crypto_ccm_reqctx(struct aead_request *req)
{
	unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));

	return (struct crypto_ccm_req_priv_ctx *)PTR_ALIGN((u8 *)aead_request_ctx(req), align + 1);
}

// The MAC over B0, the associated data and cryptlen bytes of text from plain.
static int crypto_ccm_auth(struct aead_request *req, struct scatterlist *plain, unsigned int cryptlen, u32 flags)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
	auto *ahreq = (struct ahash_request *)pctx->inner;
	unsigned int assoclen = req->assoclen;
	struct scatterlist sg[3];
	unsigned int ilen = 0;

	int err = crypto_ccm_format_b0(pctx->odata, req->iv, crypto_aead_authsize(aead), assoclen, cryptlen);
	if (err)
		return err;
	sg_init_table(sg, 3);
	sg_set_buf(&sg[0], pctx->odata, 16);
	if (assoclen) {
		ilen = crypto_ccm_format_adata(pctx->idata, assoclen);
		sg_set_buf(&sg[1], pctx->idata, ilen);
		sg_chain(sg, 3, req->src);
	} else {
		sg_mark_end(&sg[0]);
	}
	ahash_request_set_tfm(ahreq, ctx->mac);
	ahash_request_set_callback(ahreq, flags, nullptr, nullptr);
	ahash_request_set_crypt(ahreq, sg, nullptr, 16 + ilen + assoclen);
	err = crypto_ahash_init(ahreq);
	if (!err)
		err = crypto_ahash_update(ahreq);
	if (err)
		return err;

	// Zeros complete the block of the associated data before the text starts.
	unsigned int pad = (16 - ((ilen + assoclen) & 15)) & 15;
	memset(pctx->idata, 0, sizeof(pctx->idata));
	struct scatterlist *list = plain;
	if (pad || !cryptlen) {
		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], pctx->idata, pad);
		if (cryptlen)
			sg_chain(sg, 2, plain);
		else
			sg_mark_end(&sg[0]);
		list = sg;
	}
	ahash_request_set_crypt(ahreq, list, pctx->odata, pad + cryptlen);
	return crypto_ahash_finup(ahreq);
}

static int crypto_ccm_init_crypt(struct aead_request *req, u8 *head)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	u8 *iv = req->iv;

	if (iv[0] < 1 || iv[0] > 7)
		return -EINVAL;
	pctx->flags = aead_request_flags(req);
	// The counter of A0.
	memset(iv + 15 - iv[0], 0, iv[0] + 1);
	crypto_aead_head_list(pctx->src, head, 16, req->src, req->assoclen);
	if (req->src != req->dst)
		crypto_aead_head_list(pctx->dst, head, 16, req->dst, req->assoclen);
	return 0;
}

static struct skcipher_request *crypto_ccm_ctr_request(struct aead_request *req, unsigned int cryptlen, u8 *iv,
							void (*done)(void *, int))
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	auto *skreq = (struct skcipher_request *)pctx->inner;

	skcipher_request_set_tfm(skreq, ctx->ctr);
	skcipher_request_set_callback(skreq, pctx->flags, done, req);
	skcipher_request_set_crypt(skreq, pctx->src, req->src == req->dst ? pctx->src : pctx->dst, cryptlen + 16, iv);
	return skreq;
}

static void crypto_ccm_encrypt_tag(struct aead_request *req)
{
	scatterwalk_map_and_copy(crypto_ccm_reqctx(req)->odata, req->dst, req->assoclen + req->cryptlen,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
}

static void crypto_ccm_encrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err)
		crypto_ccm_encrypt_tag(req);
	aead_request_complete(req, err);
}

static int crypto_ccm_encrypt(struct aead_request *req)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);

	int err = crypto_ccm_init_crypt(req, pctx->odata);
	if (err)
		return err;
	err = crypto_ccm_auth(req, sg_next(pctx->src), req->cryptlen, pctx->flags);
	if (err)
		return err;
	err = crypto_skcipher_encrypt(crypto_ccm_ctr_request(req, req->cryptlen, req->iv, crypto_ccm_encrypt_done));
	if (err)
		return err;
	crypto_ccm_encrypt_tag(req);
	return 0;
}

// After the CTR step: the MAC of the decrypted text against the received tag.
static int crypto_ccm_decrypt_verify(struct aead_request *req, u32 flags)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	struct scatterlist *dst = sg_next(req->src == req->dst ? pctx->src : pctx->dst);

	int err = crypto_ccm_auth(req, dst, req->cryptlen - authsize, flags);
	if (err)
		return err;
	return __crypto_memneq(pctx->auth_tag, pctx->odata, authsize) ? -EBADMSG : 0;
}

static void crypto_ccm_decrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	if (!err)
		err = crypto_ccm_decrypt_verify(req, 0);
	aead_request_complete(req, err);
}

static int crypto_ccm_decrypt(struct aead_request *req)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	unsigned int cryptlen = req->cryptlen - authsize;

	int err = crypto_ccm_init_crypt(req, pctx->auth_tag);
	if (err)
		return err;
	scatterwalk_map_and_copy(pctx->auth_tag, sg_next(pctx->src), cryptlen, authsize, 0);
	// The CTR runs on a copy, so B0 is built from the unchanged IV.
	memcpy(pctx->idata, req->iv, 16);
	err = crypto_skcipher_decrypt(crypto_ccm_ctr_request(req, cryptlen, pctx->idata, crypto_ccm_decrypt_done));
	if (err)
		return err;
	return crypto_ccm_decrypt_verify(req, pctx->flags);
}

static int crypto_ccm_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct ccm_instance_ctx *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(tfm);

	struct crypto_ahash *mac = crypto_spawn_ahash(&ictx->mac);
	if (IS_ERR(mac))
		return (int)PTR_ERR(mac);
	struct crypto_skcipher *ctr = crypto_spawn_skcipher(&ictx->ctr);
	if (IS_ERR(ctr)) {
		crypto_free_ahash(mac);
		return (int)PTR_ERR(ctr);
	}
	ctx->mac = mac;
	ctx->ctr = ctr;
	unsigned long align = crypto_aead_alignmask(tfm) & ~(alignof(struct aead_request) - 1);
	size_t inner = max(sizeof(struct ahash_request) + crypto_ahash_reqsize(mac),
			   sizeof(struct skcipher_request) + crypto_skcipher_reqsize(ctr));
	crypto_aead_set_reqsize(tfm, (unsigned int)(align + sizeof(struct crypto_ccm_req_priv_ctx) + inner));
	return 0;
}

static void crypto_ccm_exit_tfm(struct crypto_aead *tfm)
{
	auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(tfm);

	crypto_free_ahash(ctx->mac);
	crypto_free_skcipher(ctx->ctr);
}

static void crypto_ccm_free(struct aead_instance *inst)
{
	auto *ctx = (struct ccm_instance_ctx *)aead_instance_ctx(inst);

	crypto_drop_spawn(&ctx->ctr);
	crypto_drop_spawn(&ctx->mac);
	kfree(inst);
}

static int crypto_ccm_create_common(struct crypto_template *tmpl, struct crypto_attr **tb, const char *ctr_name,
				    const char *mac_name)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct ccm_instance_ctx), &mask);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	auto *ctx = (struct ccm_instance_ctx *)aead_instance_ctx(inst);
	// The MAC runs synchronously inside the chain: no asynchronous hash.
	int err = crypto_grab_ahash(&ctx->mac, aead_crypto_instance(inst), mac_name, 0, mask | CRYPTO_ALG_ASYNC);
	if (err)
		goto err_free_inst;
	{
		auto *mac = __crypto_hash_alg_common(ctx->mac.alg);
		err = -EINVAL;
		if (strncmp(mac->base.name, "cbcmac(", 7) || mac->digestsize != 16)
			goto err_free_inst;
		err = crypto_grab_skcipher(&ctx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
		if (err)
			goto err_free_inst;
		struct skcipher_alg *ctr = crypto_spawn_skcipher_alg(&ctx->ctr);
		err = -EINVAL;
		if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != 16 || ctr->base.blocksize != 1)
			goto err_free_inst;
		// Both on the same cipher: "ctr(x)" and "cbcmac(x)".
		if (strcmp(ctr->base.name + 4, mac->base.name + 7))
			goto err_free_inst;

		err = crypto_alg_format_name(inst->alg.base.name, "ccm(%s", ctr->base.name + 4);
		if (!err)
			err = crypto_alg_format_name(inst->alg.base.driver_name, "ccm_base(%s,%s)", ctr->base.driver_name,
						     mac->base.driver_name);
		if (err)
			goto err_free_inst;

		inst->alg.base.priority = (mac->base.priority + ctr->base.priority) / 2;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = mac->base.align_mask | ctr->base.align_mask;
		inst->alg.base.ctx_size = sizeof(struct crypto_ccm_ctx);
		inst->alg.ivsize = 16;
		inst->alg.chunksize = ctr->chunksize;
		inst->alg.maxauthsize = 16;
		inst->alg.init = crypto_ccm_init_tfm;
		inst->alg.exit = crypto_ccm_exit_tfm;
		inst->alg.setkey = crypto_ccm_setkey;
		inst->alg.setauthsize = crypto_ccm_setauthsize;
		inst->alg.encrypt = crypto_ccm_encrypt;
		inst->alg.decrypt = crypto_ccm_decrypt;
		inst->free = crypto_ccm_free;
	}
	err = aead_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	crypto_ccm_free(inst);
	return err;
}

static int crypto_ccm_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	char ctr_name[CRYPTO_MAX_ALG_NAME], mac_name[CRYPTO_MAX_ALG_NAME];

	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);
	int err = crypto_alg_format_name(ctr_name, "ctr(%s)", cipher_name);
	if (!err)
		err = crypto_alg_format_name(mac_name, "cbcmac(%s)", cipher_name);
	return err ? err : crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

static int crypto_ccm_base_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *ctr_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(ctr_name))
		return (int)PTR_ERR(ctr_name);
	const char *mac_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(mac_name))
		return (int)PTR_ERR(mac_name);
	return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

/* rfc4309 */

static int crypto_rfc4309_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(parent);

	if (keylen < CCM_RFC4309_NONCE_SIZE)
		return -EINVAL;
	keylen -= CCM_RFC4309_NONCE_SIZE;
	memcpy(ctx->nonce, key + keylen, CCM_RFC4309_NONCE_SIZE);
	crypto_aead_clear_flags(ctx->child, CRYPTO_TFM_REQ_MASK);
	crypto_aead_set_flags(ctx->child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	return crypto_aead_setkey(ctx->child, key, keylen);
}

static int crypto_rfc4309_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
	auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(parent);

	if (authsize != 8 && authsize != 12 && authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(ctx->child, authsize);
}

static struct aead_request *crypto_rfc4309_crypt(struct aead_request *req)
{
	auto *rctx = (struct crypto_rfc4309_req_ctx *)aead_request_ctx(req);
	auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	struct aead_request *subreq = &rctx->subreq;
	struct crypto_aead *child = ctx->child;
	u8 *iv = PTR_ALIGN((u8 *)(subreq + 1) + crypto_aead_reqsize(child), crypto_aead_alignmask(child) + 1);
	unsigned int adlen = req->assoclen - CCM_RFC4309_IV_SIZE;

	// L = 4; the counter bytes 12-15 are zeroed by the inner set-up.
	iv[0] = 3;
	memcpy(iv + 1, ctx->nonce, CCM_RFC4309_NONCE_SIZE);
	memcpy(iv + 4, req->iv, CCM_RFC4309_IV_SIZE);
	scatterwalk_map_and_copy(iv + 16, req->src, 0, adlen, 0);
	crypto_aead_head_list(rctx->src, iv + 16, adlen, req->src, req->assoclen);
	if (req->src != req->dst)
		crypto_aead_head_list(rctx->dst, iv + 16, adlen, req->dst, req->assoclen);

	aead_request_set_tfm(subreq, child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, rctx->src, req->src == req->dst ? rctx->src : rctx->dst, req->cryptlen, iv);
	aead_request_set_ad(subreq, adlen);
	return subreq;
}

static int crypto_rfc4309_encrypt(struct aead_request *req)
{
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	return crypto_aead_encrypt(crypto_rfc4309_crypt(req));
}

static int crypto_rfc4309_decrypt(struct aead_request *req)
{
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	return crypto_aead_decrypt(crypto_rfc4309_crypt(req));
}

static int crypto_rfc4309_init_tfm(struct crypto_aead *tfm)
{
	auto *spawn = (struct crypto_spawn *)aead_instance_ctx(aead_alg_instance(tfm));
	auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(tfm);
	struct crypto_aead *aead = crypto_spawn_aead(spawn);

	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);
	ctx->child = aead;
	unsigned long align = crypto_aead_alignmask(aead) & ~(alignof(struct aead_request) - 1);
	crypto_aead_set_reqsize(tfm, (unsigned int)(sizeof(struct crypto_rfc4309_req_ctx) +
						    ALIGN(crypto_aead_reqsize(aead), alignof(struct aead_request)) +
						    align + 32));
	return 0;
}

static void crypto_rfc4309_exit_tfm(struct crypto_aead *tfm)
{
	crypto_free_aead(((struct crypto_rfc4309_ctx *)crypto_aead_ctx(tfm))->child);
}

static void crypto_rfc4309_free(struct aead_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)aead_instance_ctx(inst));
	kfree(inst);
}

static int crypto_rfc4309_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	u32 mask;
	struct aead_instance *inst = aead_alloc_instance(tb, sizeof(struct crypto_spawn), &mask);

	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	auto *spawn = (struct crypto_spawn *)aead_instance_ctx(inst);
	int err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
		err = -EINVAL;
		if (alg->ivsize != 16 || alg->base.blocksize != 1)
			goto err_free_inst;
		err = crypto_inst_setname(aead_crypto_instance(inst), tmpl->name, &alg->base);
		if (err)
			goto err_free_inst;
		inst->alg.base.priority = alg->base.priority;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = alg->base.align_mask;
		inst->alg.base.ctx_size = sizeof(struct crypto_rfc4309_ctx);
		inst->alg.ivsize = CCM_RFC4309_IV_SIZE;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.maxauthsize = 16;
		inst->alg.init = crypto_rfc4309_init_tfm;
		inst->alg.exit = crypto_rfc4309_exit_tfm;
		inst->alg.setkey = crypto_rfc4309_setkey;
		inst->alg.setauthsize = crypto_rfc4309_setauthsize;
		inst->alg.encrypt = crypto_rfc4309_encrypt;
		inst->alg.decrypt = crypto_rfc4309_decrypt;
		inst->free = crypto_rfc4309_free;
	}
	err = aead_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	crypto_rfc4309_free(inst);
	return err;
}

/* cbcmac */

struct cbcmac_tfm_ctx {
	struct crypto_cipher *child;
};

static struct cbcmac_desc_ctx *cbcmac_state(struct shash_desc *desc)
{
	return (struct cbcmac_desc_ctx *)shash_desc_ctx(desc);
}

static u8 *cbcmac_dg(struct shash_desc *desc)
{
	return PTR_ALIGN(&cbcmac_state(desc)->dg[0], (unsigned long)crypto_shash_alignmask(desc->tfm) + 1);
}

static struct crypto_cipher *cbcmac_cipher(struct shash_desc *desc)
{
	return ((struct cbcmac_tfm_ctx *)crypto_shash_ctx(desc->tfm))->child;
}

static int crypto_cbcmac_setkey(struct crypto_shash *parent, const u8 *key, unsigned int keylen)
{
	return crypto_cipher_setkey(((struct cbcmac_tfm_ctx *)crypto_shash_ctx(parent))->child, key, keylen);
}

static int crypto_cbcmac_init(struct shash_desc *desc)
{
	cbcmac_state(desc)->len = 0;
	memset(cbcmac_dg(desc), 0, crypto_shash_digestsize(desc->tfm));
	return 0;
}

static int crypto_cbcmac_update(struct shash_desc *desc, const u8 *p, unsigned int len)
{
	struct cbcmac_desc_ctx *ctx = cbcmac_state(desc);
	struct crypto_cipher *cipher = cbcmac_cipher(desc);
	unsigned int bs = crypto_shash_digestsize(desc->tfm);
	u8 *dg = cbcmac_dg(desc);

	while (len > 0) {
		unsigned int l = min(len, bs - ctx->len);
		__crypto_xor(dg + ctx->len, dg + ctx->len, p, l);
		ctx->len += l;
		len -= l;
		p += l;
		if (ctx->len == bs) {
			crypto_cipher_encrypt_one(cipher, dg, dg);
			ctx->len = 0;
		}
	}
	return 0;
}

static int crypto_cbcmac_final(struct shash_desc *desc, u8 *out)
{
	struct cbcmac_desc_ctx *ctx = cbcmac_state(desc);
	u8 *dg = cbcmac_dg(desc);

	// The bytes not filled count as zeros.
	if (ctx->len)
		crypto_cipher_encrypt_one(cbcmac_cipher(desc), dg, dg);
	memcpy(out, dg, crypto_shash_digestsize(desc->tfm));
	return 0;
}

static int crypto_cbcmac_init_tfm(struct crypto_shash *tfm)
{
	struct shash_instance *inst = shash_instance(container_of(tfm->base.alg, struct crypto_instance, alg));
	auto *spawn = (struct crypto_spawn *)shash_instance_ctx(inst);
	struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);

	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	((struct cbcmac_tfm_ctx *)crypto_shash_ctx(tfm))->child = __crypto_cipher_cast(cipher);
	return 0;
}

static void crypto_cbcmac_exit_tfm(struct crypto_shash *tfm)
{
	struct crypto_cipher *cipher = ((struct cbcmac_tfm_ctx *)crypto_shash_ctx(tfm))->child;

	crypto_destroy_tfm(cipher, crypto_cipher_tfm(cipher));
}

static int crypto_cbcmac_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);

	if (err)
		return err;
	auto *inst = (struct shash_instance *)kzalloc(sizeof(struct shash_instance) + sizeof(struct crypto_spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *spawn = (struct crypto_spawn *)shash_instance_ctx(inst);
	err = crypto_grab_spawn(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), CRYPTO_ALG_TYPE_CIPHER,
				mask | CRYPTO_ALG_TYPE_MASK);
	if (err)
		goto err_free_inst;
	{
		struct crypto_alg *alg = spawn->alg;
		err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
		if (err)
			goto err_free_inst;
		inst->alg.base.priority = alg->priority;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = alg->align_mask;
		inst->alg.digestsize = alg->blocksize;
		inst->alg.descsize = (u32)(sizeof(struct cbcmac_desc_ctx) + alg->align_mask + alg->blocksize);
		inst->alg.base.ctx_size = sizeof(struct cbcmac_tfm_ctx);
		inst->alg.init_tfm = crypto_cbcmac_init_tfm;
		inst->alg.exit_tfm = crypto_cbcmac_exit_tfm;
		inst->alg.init = crypto_cbcmac_init;
		inst->alg.update = crypto_cbcmac_update;
		inst->alg.final = crypto_cbcmac_final;
		inst->alg.setkey = crypto_cbcmac_setkey;
		inst->free = shash_free_singlespawn_instance;
	}
	err = shash_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	shash_free_singlespawn_instance(inst);
	return err;
}

static struct crypto_template crypto_ccm_tmpls[] = {
	{.create = crypto_cbcmac_create, .name = "cbcmac"},
	{.create = crypto_ccm_base_create, .name = "ccm_base"},
	{.create = crypto_ccm_create, .name = "ccm"},
	{.create = crypto_rfc4309_create, .name = "rfc4309"},
};

int crypto_ccm_start(void) { return crypto_register_templates(crypto_ccm_tmpls, ARRAY_SIZE(crypto_ccm_tmpls)); }
subsys_initcall(crypto_ccm_start);

void crypto_ccm_stop(void) { crypto_unregister_templates(crypto_ccm_tmpls, ARRAY_SIZE(crypto_ccm_tmpls)); }
