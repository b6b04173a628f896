// PKCS#1 v1.5 padding around raw RSA: pkcs1pad(rsa) pads encryption with
// random nonzero bytes and signatures with 0xff, pkcs1pad(rsa,<hash>)
// puts the hash's DER DigestInfo prefix before the signed digest. The
// inner operation always works on k - 1 bytes (k the modulus size): the
// leading zero byte of the encoded block is implied by the integer.
#include <crypto/rsa.h>
#include <crypto/utils.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

namespace {

/* The DigestInfo prefix of each hash a signature may name, searched in order. */
struct pkcs1pad_digest_info {
	const char *name;
	const u8 *data;
	size_t size;
};

const u8 digest_info_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
			      0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const u8 digest_info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
			       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const u8 digest_info_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
				 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
const u8 digest_info_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const u8 digest_info_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const u8 digest_info_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const u8 digest_info_sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
static_assert(sizeof(digest_info_md5) == 18 && sizeof(digest_info_sha1) == 15 && sizeof(digest_info_rmd160) == 15);
static_assert(sizeof(digest_info_sha256) == 19 && sizeof(digest_info_sha384) == 19 &&
	      sizeof(digest_info_sha512) == 19 && sizeof(digest_info_sha224) == 19);

#define PKCS1PAD_DIGEST_INFO(hash) {#hash, digest_info_##hash, sizeof(digest_info_##hash)}
const struct pkcs1pad_digest_info pkcs1pad_digest_infos[] = {
	PKCS1PAD_DIGEST_INFO(md5),    PKCS1PAD_DIGEST_INFO(sha1),   PKCS1PAD_DIGEST_INFO(rmd160),
	PKCS1PAD_DIGEST_INFO(sha256), PKCS1PAD_DIGEST_INFO(sha384), PKCS1PAD_DIGEST_INFO(sha512),
	PKCS1PAD_DIGEST_INFO(sha224),
};
#undef PKCS1PAD_DIGEST_INFO

const struct pkcs1pad_digest_info *pkcs1pad_lookup_digest_info(const char *name)
{
	for (const auto &info : pkcs1pad_digest_infos)
		if (!strcmp(name, info.name))
			return &info;
	return nullptr;
}

/* An instance's context: the inner "rsa" and the prefix, or none. */
struct pkcs1pad_inst_ctx {
	struct crypto_spawn spawn;
	const struct pkcs1pad_digest_info *digest_info;
};

// Encoding never needs more than this many bytes of framing: 00 02, at least
// eight bytes of padding, 00.
constexpr unsigned int PKCS1PAD_MIN_OVERHEAD = 11;
constexpr unsigned int PKCS1PAD_MIN_PAD = 8;

struct pkcs1pad_ctx *pkcs1pad_tfm_ctx(struct crypto_akcipher *tfm)
{
	return (struct pkcs1pad_ctx *)akcipher_tfm_ctx(tfm);
}

struct pkcs1pad_request *pkcs1pad_req_ctx(struct akcipher_request *req)
{
	return (struct pkcs1pad_request *)akcipher_request_ctx(req);
}

const struct pkcs1pad_digest_info *pkcs1pad_req_digest_info(struct akcipher_request *req)
{
	struct akcipher_instance *inst = akcipher_alg_instance(crypto_akcipher_reqtfm(req));

	return ((struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(inst))->digest_info;
}

gfp_t pkcs1pad_gfp(struct akcipher_request *req)
{
	return (req->base.flags & CRYPTO_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
}

int pkcs1pad_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen, bool priv)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(tfm);

	ctx->key_size = 0;
	int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
		       : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
	if (err)
		return err;
	unsigned int size = crypto_akcipher_maxsize(ctx->child);
	if (size > PKCS1PAD_MAX_KEY_SIZE)
		return -ENOTSUPP;
	ctx->key_size = size;
	return 0;
}

int pkcs1pad_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, false);
}

int pkcs1pad_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, true);
}

unsigned int pkcs1pad_get_max_size(struct crypto_akcipher *tfm) { return pkcs1pad_tfm_ctx(tfm)->key_size; }

// One entry over buf, chained to next when there is one.
void pkcs1pad_sg_set_buf(struct scatterlist *sg, void *buf, size_t len, struct scatterlist *next)
{
	sg_init_table(sg, next ? 2 : 1);
	sg_set_buf(sg, buf, (unsigned int)len);
	if (next)
		sg_chain(sg, 2, next);
}

/* Encryption and signing: the padding block, then the caller's data. */

// The inner result made exactly k bytes at the start of the destination:
// a shorter one moves to the end behind zeros, a longer one (the caller
// gave more room than k) keeps only its last k bytes, which hold the value.
int pkcs1pad_encrypt_sign_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = pkcs1pad_req_ctx(req);
	unsigned int k = ctx->key_size;
	unsigned int len = req_ctx->child_req.dst_len;

	if (err || len == k)
		goto out;
	{
		int nents = sg_nents_for_len(req->dst, max(len, k));
		u8 *block = (u8 *)kzalloc(k, GFP_ATOMIC);
		if (nents < 0 || !block) {
			kfree(block);
			err = nents < 0 ? -EINVAL : -ENOMEM;
			goto out;
		}
		if (len < k)
			sg_copy_to_buffer(req->dst, (unsigned int)nents, block + (k - len), len);
		else
			sg_copy_buffer(req->dst, (unsigned int)nents, block, k, len - k, true);
		sg_copy_from_buffer(req->dst, (unsigned int)nents, block, k);
		kfree_sensitive(block);
	}
out:
	if (!err)
		req->dst_len = k;
	kfree_sensitive(req_ctx->in_buf);
	req_ctx->in_buf = nullptr;
	return err;
}

// The inner request's callback: a backlogged request has only started, and
// the caller hears of it as it is; otherwise the operation is finished.
template <int (*complete)(struct akcipher_request *req, int err)>
void pkcs1pad_complete_cb(void *data, int err)
{
	auto *req = (struct akcipher_request *)data;

	if (err != -EINPROGRESS)
		err = complete(req, err);
	req->base.complete(req->base.data, err);
}

// Runs the inner operation with the caller's flags; a result that is not
// asynchronous is finished at once.
template <int (*complete)(struct akcipher_request *req, int err)>
int pkcs1pad_run_child(struct akcipher_request *req, struct scatterlist *src, struct scatterlist *dst,
		       unsigned int slen, unsigned int dlen, bool encrypt)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));
	struct akcipher_request *child = &pkcs1pad_req_ctx(req)->child_req;

	akcipher_request_set_tfm(child, ctx->child);
	akcipher_request_set_callback(child, req->base.flags, pkcs1pad_complete_cb<complete>, req);
	akcipher_request_set_crypt(child, src, dst, slen, dlen);
	int err = encrypt ? crypto_akcipher_encrypt(child) : crypto_akcipher_decrypt(child);
	if (err != -EINPROGRESS && err != -EBUSY)
		return complete(req, err);
	return err;
}

// What encryption and signing share: the limits (the room needed is
// reported), then in_buf for the k - 1 - source bytes of padding block.
int pkcs1pad_alloc_padding(struct akcipher_request *req, unsigned int overhead, unsigned int *len)
{
	unsigned int k = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req))->key_size;

	if (!k)
		return -EINVAL;
	if (k < PKCS1PAD_MIN_OVERHEAD || req->src_len > k - PKCS1PAD_MIN_OVERHEAD ||
	    overhead > k - PKCS1PAD_MIN_OVERHEAD - req->src_len)
		return -EOVERFLOW;
	if (req->dst_len < k) {
		req->dst_len = k;
		return -EOVERFLOW;
	}
	*len = k - 1 - req->src_len;
	u8 *buf = (u8 *)kmalloc(*len, pkcs1pad_gfp(req));
	if (!buf)
		return -ENOMEM;
	pkcs1pad_req_ctx(req)->in_buf = buf;
	return 0;
}

// Runs the inner operation from [in_buf, source] into the destination.
int pkcs1pad_run_padded(struct akcipher_request *req, bool encrypt)
{
	struct pkcs1pad_request *req_ctx = pkcs1pad_req_ctx(req);
	unsigned int k = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req))->key_size;

	pkcs1pad_sg_set_buf(req_ctx->in_sg, req_ctx->in_buf, k - 1 - req->src_len, req->src);
	return pkcs1pad_run_child<pkcs1pad_encrypt_sign_complete>(req, req_ctx->in_sg, req->dst, k - 1, req->dst_len,
								  encrypt);
}

int pkcs1pad_encrypt(struct akcipher_request *req)
{
	unsigned int len;
	int err = pkcs1pad_alloc_padding(req, 0, &len);

	if (err)
		return err;
	// 02, nonzero random bytes, 00.
	u8 *buf = pkcs1pad_req_ctx(req)->in_buf;
	buf[0] = 0x02;
	for (unsigned int i = 1; i < len - 1; i++) {
		u8 byte;
		do
			byte = get_random_u8();
		while (!byte);
		buf[i] = byte;
	}
	buf[len - 1] = 0x00;
	return pkcs1pad_run_padded(req, true);
}

int pkcs1pad_sign(struct akcipher_request *req)
{
	const struct pkcs1pad_digest_info *digest_info = pkcs1pad_req_digest_info(req);
	unsigned int plen = digest_info ? (unsigned int)digest_info->size : 0;
	unsigned int len;
	int err = pkcs1pad_alloc_padding(req, plen, &len);

	if (err)
		return err;
	// 01, ff bytes, 00, the prefix; the digest follows from the source.
	u8 *buf = pkcs1pad_req_ctx(req)->in_buf;
	unsigned int ps_end = len - plen - 1;
	buf[0] = 0x01;
	memset(buf + 1, 0xff, ps_end - 1);
	buf[ps_end] = 0x00;
	if (digest_info)
		memcpy(buf + ps_end + 1, digest_info->data, plen);
	return pkcs1pad_run_padded(req, false);
}

/* Decryption and verification: the inner result into out_buf, then unpadded. */

// Where the encoded block starts in out_buf after the implied leading zero,
// and its length; -EINVAL for a result too short or a nonzero leading byte.
int pkcs1pad_block(struct pkcs1pad_request *req_ctx, unsigned int k, const u8 **block, unsigned int *len)
{
	unsigned int n = req_ctx->child_req.dst_len;
	const u8 *p = req_ctx->out_buf;

	if (n < k - 1)
		return -EINVAL;
	if (n == k) {
		if (p[0] != 0x00)
			return -EINVAL;
		p++;
		n--;
	}
	*block = p;
	*len = n;
	return 0;
}

int pkcs1pad_decrypt_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = pkcs1pad_req_ctx(req);
	const u8 *block;
	unsigned int len, pos;

	if (err)
		goto done;
	err = pkcs1pad_block(req_ctx, ctx->key_size, &block, &len);
	if (err)
		goto done;
	err = -EINVAL;
	if (!len || block[0] != 0x02)
		goto done;
	for (pos = 1; pos < len; pos++)
		if (block[pos] == 0x00)
			break;
	if (pos < 1 + PKCS1PAD_MIN_PAD || pos == len)
		goto done;
	pos++;
	err = 0;
	if (req->dst_len < len - pos)
		err = -EOVERFLOW;
	req->dst_len = len - pos;
	if (!err) {
		int nents = sg_nents_for_len(req->dst, req->dst_len);
		if (nents < 0)
			err = -EINVAL;
		else
			sg_copy_from_buffer(req->dst, (unsigned int)nents, block + pos, req->dst_len);
	}
done:
	kfree_sensitive(req_ctx->out_buf);
	req_ctx->out_buf = nullptr;
	return err;
}

int pkcs1pad_verify_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = pkcs1pad_req_ctx(req);
	const struct pkcs1pad_digest_info *digest_info = pkcs1pad_req_digest_info(req);
	unsigned int k = ctx->key_size;
	const u8 *block;
	unsigned int len, pos;

	if (err)
		goto done;
	err = pkcs1pad_block(req_ctx, k, &block, &len);
	if (err)
		goto done;
	err = -EBADMSG;
	if (!len || block[0] != 0x01)
		goto done;
	for (pos = 1; pos < len; pos++)
		if (block[pos] != 0xff)
			break;
	if (pos < 1 + PKCS1PAD_MIN_PAD || pos == len || block[pos] != 0x00)
		goto done;
	pos++;
	if (digest_info) {
		if (digest_info->size > len - pos || __crypto_memneq(block + pos, digest_info->data, digest_info->size))
			goto done;
		pos += (unsigned int)digest_info->size;
	}
	err = 0;
	if (req->dst_len != len - pos) {
		err = -EKEYREJECTED;
		req->dst_len = len - pos;
		goto done;
	}
	{
		// The expected digest follows the signature in the source.
		int nents = sg_nents_for_len(req->src, (u64)req->src_len + req->dst_len);
		if (nents < 0) {
			err = -EINVAL;
			goto done;
		}
		sg_copy_buffer(req->src, (unsigned int)nents, req_ctx->out_buf + k, req->dst_len, req->src_len, true);
		if (memcmp(req_ctx->out_buf + k, block + pos, req->dst_len))
			err = -EKEYREJECTED;
	}
done:
	kfree_sensitive(req_ctx->out_buf);
	req_ctx->out_buf = nullptr;
	return err;
}

// Runs the inner operation from the source (its first k bytes) into out_buf.
template <int (*complete)(struct akcipher_request *req, int err)>
int pkcs1pad_run_unpad(struct akcipher_request *req, unsigned int extra, bool encrypt)
{
	struct pkcs1pad_request *req_ctx = pkcs1pad_req_ctx(req);
	unsigned int k = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req))->key_size;

	req_ctx->out_buf = (u8 *)kmalloc(k + extra, pkcs1pad_gfp(req));
	if (!req_ctx->out_buf)
		return -ENOMEM;
	pkcs1pad_sg_set_buf(req_ctx->out_sg, req_ctx->out_buf, k, nullptr);
	return pkcs1pad_run_child<complete>(req, req->src, req_ctx->out_sg, k, k, encrypt);
}

int pkcs1pad_decrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));

	if (!ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;
	return pkcs1pad_run_unpad<pkcs1pad_decrypt_complete>(req, 0, false);
}

int pkcs1pad_verify(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));

	if (WARN_ON(req->dst) || WARN_ON(!req->dst_len))
		return -EINVAL;
	if (!ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;
	return pkcs1pad_run_unpad<pkcs1pad_verify_complete>(req, req->dst_len, true);
}

/* Transforms and instances. */

int pkcs1pad_init_tfm(struct crypto_akcipher *tfm)
{
	struct akcipher_instance *inst = akcipher_alg_instance(tfm);
	auto *ictx = (struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(inst);
	struct pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(tfm);
	struct crypto_akcipher *child = crypto_spawn_akcipher(&ictx->spawn);

	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	ctx->child = child;
	ctx->key_size = 0;
	akcipher_set_reqsize(tfm, sizeof(struct pkcs1pad_request) + crypto_akcipher_reqsize(child));
	return 0;
}

void pkcs1pad_exit_tfm(struct crypto_akcipher *tfm) { crypto_free_akcipher(pkcs1pad_tfm_ctx(tfm)->child); }

void pkcs1pad_free(struct akcipher_instance *inst)
{
	crypto_drop_spawn(&((struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(inst))->spawn);
	kfree(inst);
}

int pkcs1pad_setname(char *to, const char *rsa, const char *hash)
{
	int n = hash ? snprintf(to, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", rsa, hash)
		     : snprintf(to, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa);
	return n >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}

int pkcs1pad_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AKCIPHER, &mask);

	if (err)
		return err;
	auto *inst = (struct akcipher_instance *)kzalloc(sizeof(struct akcipher_instance) +
								 sizeof(struct pkcs1pad_inst_ctx),
							 GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *ictx = (struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(inst);
	err = crypto_grab_akcipher(&ictx->spawn, akcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct akcipher_alg *rsa_alg = crypto_spawn_akcipher_alg(&ictx->spawn);
		err = -EINVAL;
		if (strcmp(rsa_alg->base.name, "rsa"))
			goto err_free_inst;
		const char *hash_name = nullptr;
		if (tb[2]) {
			hash_name = crypto_attr_alg_name(tb[2]);
			if (IS_ERR(hash_name)) {
				err = (int)PTR_ERR(hash_name);
				goto err_free_inst;
			}
			ictx->digest_info = pkcs1pad_lookup_digest_info(hash_name);
			if (!ictx->digest_info)
				goto err_free_inst;
		}
		err = pkcs1pad_setname(inst->alg.base.name, rsa_alg->base.name, hash_name);
		if (!err)
			err = pkcs1pad_setname(inst->alg.base.driver_name, rsa_alg->base.driver_name, hash_name);
		if (err)
			goto err_free_inst;

		inst->alg.base.priority = rsa_alg->base.priority;
		inst->alg.base.ctx_size = sizeof(struct pkcs1pad_ctx);
		inst->alg.init = pkcs1pad_init_tfm;
		inst->alg.exit = pkcs1pad_exit_tfm;
		inst->alg.encrypt = pkcs1pad_encrypt;
		inst->alg.decrypt = pkcs1pad_decrypt;
		inst->alg.sign = pkcs1pad_sign;
		inst->alg.verify = pkcs1pad_verify;
		inst->alg.set_pub_key = pkcs1pad_set_pub_key;
		inst->alg.set_priv_key = pkcs1pad_set_priv_key;
		inst->alg.max_size = pkcs1pad_get_max_size;
		inst->free = pkcs1pad_free;
	}
	err = akcipher_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_free_inst:
	pkcs1pad_free(inst);
	return err;
}

} // namespace

struct crypto_template rsa_pkcs1pad_tmpl = {
	.create = pkcs1pad_create,
	.name = "pkcs1pad",
};
