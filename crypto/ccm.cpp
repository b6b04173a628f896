// Counter with CBC-MAC: the MAC runs over B0 (flags, nonce, text length),
// the encoded associated-data length with the data, zero padding to a
// block, and the text; CTR from counter block A0 encrypts the MAC into
// the tag and the text with the counters after it. The CTR step may
// complete later, and its callback then finishes the request; the MAC is
// a synchronous hash. "rfc4309" is the ESP form, "cbcmac" the MAC.
#include <crypto/ccm.h>
#include <crypto/gcm.h>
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

// Needs iv[0] between 1 and 7, which crypto_ccm_init_crypt checks before the MAC runs. The length
// field takes the last l bytes of b0, so a longer nonce leaves room for less text: iv[0] = 1 gives
// 2 length bytes, and a cryptlen of 70000 fails because 70000 >> 16 is 1. b0 is left unwritten on
// that error.
int crypto_ccm_format_b0(u8 b0[CCM_BLOCK_SIZE], const u8 *iv, unsigned int authsize, unsigned int assoclen,
			 unsigned int cryptlen)
{
	unsigned int l = iv[0] + 1;
	// cryptlen has 32 bits, so at most 4 length bytes are copied. In a wider field, such as l = 8,
	// the memset below supplies the leading zeros.
	unsigned int n = min(l, 4U);
	u8 len[4];

	// Up to 3 length bytes hold less than any 32-bit length.
	if (l < 4 && cryptlen >> (8 * l))
		return -EOVERFLOW;
	memcpy(b0, iv, CCM_BLOCK_SIZE);
	// iv[0] stays in the low three bits, so the fields can be ORed together. For iv[0] = 3, a
	// 16-byte tag and some associated data the byte is 3 | 0x38 | 0x40 = 0x7b.
	b0[0] |= (u8)(((authsize - 2) / 2) << 3);
	if (assoclen)
		b0[0] |= 0x40;
	memset(b0 + CCM_BLOCK_SIZE - l, 0, l);
	put_unaligned_be32(cryptlen, len);
	memcpy(b0 + CCM_BLOCK_SIZE - n, len + 4 - n, n);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_ccm_format_b0);

// Returns the number of bytes written, so adata needs room for 6.
unsigned int crypto_ccm_format_adata(u8 *adata, unsigned int assoclen)
{
	// A two-byte length below 0xff00 cannot begin with 0xff, so the 0xff 0xfe marker of the long
	// form is unambiguous. 65279 becomes fe ff, while 65280 becomes ff fe 00 00 ff 00.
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

// Both children get the same key, along with the request flags of the outer transform. If the hash
// refuses the key, the CTR child already holds the new one, so after an error the pair must be
// keyed again before use.
static int crypto_ccm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(aead);
	u32 flags = crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK;

	crypto_skcipher_clear_flags(ctx->ctr, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(ctx->ctr, flags);
	int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
	if (err)
		return err;
	crypto_ahash_clear_flags(ctx->hash, CRYPTO_TFM_REQ_MASK);
	crypto_ahash_set_flags(ctx->hash, flags);
	return crypto_ahash_setkey(ctx->hash, key, keylen);
}

static int crypto_ccm_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	(void)tfm;
	// B0 stores the tag size as (authsize - 2) / 2, which cannot tell an odd size from the even
	// one below it: 4 and 5 would both give 1.
	return authsize >= 4 && authsize <= 16 && !(authsize & 1) ? 0 : -EINVAL;
}

static struct crypto_ccm_req_priv_ctx *crypto_ccm_reqctx(struct aead_request *req)
{
	// This holds a mask, such as 15, hence the + 1 where PTR_ALIGN wants the alignment itself.
	unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));

	return (struct crypto_ccm_req_priv_ctx *)PTR_ALIGN((u8 *)aead_request_ctx(req), align + 1);
}

// The MAC over B0, the associated data and cryptlen bytes of text from plain.
static int crypto_ccm_auth(struct aead_request *req, struct scatterlist *plain, unsigned int cryptlen, u32 flags)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	auto *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(aead);
	auto *ahreq = (struct ahash_request *)pctx->inner;
	unsigned int assoclen = req->assoclen;
	struct scatterlist sg[3];
	unsigned int ilen = 0;

	// odata holds B0 for the update and is reused for the finished MAC at the end. A bad length
	// returns here, before the hash is started.
	int err = crypto_ccm_format_b0(pctx->odata, req->iv, crypto_aead_authsize(aead), assoclen, cryptlen);
	if (err)
		return err;
	sg_init_table(sg, 3);
	sg_set_buf(&sg[0], pctx->odata, 16);
	if (assoclen) {
		ilen = crypto_ccm_format_adata(pctx->idata, assoclen);
		sg_set_buf(&sg[1], pctx->idata, ilen);
		// The third entry becomes the link to req->src, whose first assoclen bytes are the
		// associated data. The list runs on into the text, and the byte count given to the hash
		// below is what stops it in time.
		sg_chain(sg, 3, req->src);
	} else {
		sg_mark_end(&sg[0]);
	}
	ahash_request_set_tfm(ahreq, ctx->hash);
	ahash_request_set_callback(ahreq, flags, nullptr, nullptr);
	ahash_request_set_crypt(ahreq, sg, nullptr, 16 + ilen + assoclen);
	err = crypto_ahash_init(ahreq);
	if (!err)
		err = crypto_ahash_update(ahreq);
	if (err)
		return err;

	// Zeros complete the block of the associated data before the text starts.
	unsigned int pad = (16 - ((ilen + assoclen) & 15)) & 15;
	// With assoclen = 20, the 2 length bytes make 22, 6 past a block, so pad is 10; with assoclen
	// = 14 the sum is 16 and pad is 0. Clearing idata has to wait until the update has read the
	// length bytes from it.
	memset(pctx->idata, 0, sizeof(pctx->idata));
	struct scatterlist *list = plain;
	// The local list is also used when there is neither padding nor text, so that finup gets a
	// terminated list of length 0 instead of plain.
	if (pad || !cryptlen) {
		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], pctx->idata, pad);
		if (cryptlen)
			sg_chain(sg, 2, plain);
		else
			sg_mark_end(&sg[0]);
		list = sg;
	}
	// The MAC overwrites B0 in odata, which the update has already consumed. Encryption then finds
	// it at the head of its CTR list, and decryption compares it with the received one.
	ahash_request_set_crypt(ahreq, list, pctx->odata, pad + cryptlen);
	return crypto_ahash_finup(ahreq);
}

// Must run before crypto_ccm_auth and crypto_ccm_ctr_request, which rely on the checked IV, the
// saved flags and the lists set here. It writes to the caller's IV: with iv[0] = 3, bytes 12 to 15
// are cleared and bytes 1 to 11 stay as the nonce.
static int crypto_ccm_init_crypt(struct aead_request *req, u8 *head)
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	u8 *iv = req->iv;

	if (iv[0] < 1 || iv[0] > 7)
		return -EINVAL;
	pctx->flags = aead_request_flags(req);
	// The counter of A0.
	memset(iv + 15 - iv[0], 0, iv[0] + 1);
	// The 16-byte head takes counter block 0, so the text behind it starts at counter 1. The text
	// alone is reached with sg_next on the list.
	crypto_aead_head_list(pctx->src, head, 16, req->src, req->assoclen);
	// In place, pctx->dst is left unset, so later code has to compare req->src with req->dst
	// before choosing a list.
	if (req->src != req->dst)
		crypto_aead_head_list(pctx->dst, head, 16, req->dst, req->assoclen);
	return 0;
}

static struct skcipher_request *crypto_ccm_ctr_request(struct aead_request *req, unsigned int cryptlen, u8 *iv,
							void (*done)(void *, int))
{
	struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
	auto *ctx = (struct crypto_ctr_hash_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	// The same memory serves as the hash request in crypto_ccm_auth, so the two steps must not
	// overlap: encryption finishes the MAC before building this, and decryption starts the MAC
	// after CTR is done.
	auto *skreq = (struct skcipher_request *)pctx->inner;

	skcipher_request_set_tfm(skreq, ctx->ctr);
	skcipher_request_set_callback(skreq, pctx->flags, done, req);
	skcipher_request_set_crypt(skreq, pctx->src, req->src == req->dst ? pctx->src : pctx->dst, cryptlen + 16, iv);
	return skreq;
}

static void crypto_ccm_encrypt_tag(struct aead_request *req)
{
	// The full 16-byte MAC was encrypted, but just its first authsize bytes are stored, directly
	// after the ciphertext.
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
	// The MAC covers the plaintext, so it has to come before the CTR step, which overwrites that
	// text when working in place.
	err = crypto_ccm_auth(req, sg_next(pctx->src), req->cryptlen, pctx->flags);
	if (err)
		return err;
	// A non-zero result may also mean that the CTR step is still running. The tag is then written
	// by the callback, and the request must not be touched here any more.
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
	// The comparison takes the same time wherever the bytes differ. It covers authsize bytes
	// because the rest of auth_tag never came from the message. The decrypted text is already in
	// the destination by now, so a caller must discard it on -EBADMSG.
	return __crypto_memneq(pctx->auth_tag, pctx->odata, authsize) ? -EBADMSG : 0;
}

static void crypto_ccm_decrypt_done(void *data, int err)
{
	auto *req = (struct aead_request *)data;

	// The request's flags are not passed on, since a completion callback may run where sleeping is
	// not allowed.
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
	// The received tag becomes the head of the CTR list, so the pass that decrypts the text also
	// turns the tag back into the plain MAC for crypto_ccm_decrypt_verify.
	scatterwalk_map_and_copy(pctx->auth_tag, sg_next(pctx->src), cryptlen, authsize, 0);
	// The CTR runs on a copy, so B0 is built from the unchanged IV.
	memcpy(pctx->idata, req->iv, 16);
	err = crypto_skcipher_decrypt(crypto_ccm_ctr_request(req, cryptlen, pctx->idata, crypto_ccm_decrypt_done));
	if (err)
		return err;
	return crypto_ccm_decrypt_verify(req, pctx->flags);
}

// The MAC runs synchronously inside the chain: no asynchronous hash.
static const struct crypto_ctr_hash_form crypto_ccm_form = {
	.mode = "ccm",
	.hash_prefix = "cbcmac(",
	.hash_exact = false,
	.same_cipher = true,
	.hash_mask = CRYPTO_ALG_ASYNC,
	.ivsize = 16,
	.reqctx_size = sizeof(struct crypto_ccm_req_priv_ctx),
	.setkey = crypto_ccm_setkey,
	.setauthsize = crypto_ccm_setauthsize,
	.encrypt = crypto_ccm_encrypt,
	.decrypt = crypto_ccm_decrypt,
};

// Builds both child names from one cipher name: "aes" gives "ctr(aes)" and "cbcmac(aes)".
// crypto_ccm_base_create takes the two names from the caller instead, which lets particular
// implementations be picked.
static int crypto_ccm_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	char ctr_name[CRYPTO_MAX_ALG_NAME], mac_name[CRYPTO_MAX_ALG_NAME];

	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);
	int err = crypto_alg_format_name(ctr_name, "ctr(%s)", cipher_name);
	if (!err)
		err = crypto_alg_format_name(mac_name, "cbcmac(%s)", cipher_name);
	return err ? err : crypto_ctr_hash_create(tmpl, tb, &crypto_ccm_form, ctr_name, mac_name);
}

static int crypto_ccm_base_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	const char *ctr_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(ctr_name))
		return (int)PTR_ERR(ctr_name);
	const char *mac_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(mac_name))
		return (int)PTR_ERR(mac_name);
	return crypto_ctr_hash_create(tmpl, tb, &crypto_ccm_form, ctr_name, mac_name);
}

/* rfc4309 */

// Inner IV: L - 1 = 3 (a 4-byte counter, zeroed by the inner set-up), the
// 3-byte nonce, the request's 8 bytes.
static void crypto_rfc4309_set_iv(u8 *iv, const u8 *nonce, const u8 *req_iv)
{
	// This leaves an 11-byte nonce in bytes 1 to 11, made of the 3 and 8 bytes copied below, and
	// bytes 12 to 15 for the counter.
	iv[0] = 3;
	memcpy(iv + 1, nonce, CCM_RFC4309_NONCE_SIZE);
	memcpy(iv + 4, req_iv, CCM_RFC4309_IV_SIZE);
}

// The 32-byte buffer: inner IV in bytes 0-15, the associated data from byte 16.
static const struct crypto_esp_form crypto_rfc4309_form = {
	.nonce_size = CCM_RFC4309_NONCE_SIZE,
	.inner_ivsize = 16,
	.ad_offset = 16,
	.bufsize = 32,
	.set_iv = crypto_rfc4309_set_iv,
};

static int crypto_rfc4309_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	struct aead_instance *inst = crypto_esp_alloc(tmpl, tb, &crypto_rfc4309_form);

	return IS_ERR(inst) ? (int)PTR_ERR(inst) : crypto_esp_register(tmpl, inst);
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
	// The running block is encrypted in place, so it is moved up to the alignment the cipher asks
	// for. The slack for this is part of descsize.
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

// Data is XORed into the running block, which is encrypted as soon as it is full. Between calls
// ctx->len stays below bs, so the loop always advances. With 16-byte blocks, 20 bytes into an
// empty state cause one encryption and leave len at 4.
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
	// With no partial block pending, dg already is the last cipher output; for an empty message it
	// is the zeros set by init.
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
		// The braces end alg's scope before the error label, because C++ forbids a goto that jumps
		// past an initialised variable into its scope.
		struct crypto_alg *alg = spawn->alg;
		err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
		if (err)
			goto err_free_inst;
		inst->alg.base.priority = alg->priority;
		inst->alg.base.blocksize = 1;
		inst->alg.base.align_mask = alg->align_mask;
		// The digest is one cipher block, and init, update and final use the digest size as their
		// block size. base.blocksize is 1 and cannot serve for that.
		inst->alg.digestsize = alg->blocksize;
		// Aligning dg can skip up to align_mask bytes: a mask of 15 and a 16-byte block need 31
		// bytes after the header.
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
	// Once registered, the instance is released through inst->free. On failure control falls into
	// the label below, which frees it here.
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
