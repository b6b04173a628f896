// The akcipher type: public-key algorithms and their template instances,
// the synchronous layer over linear buffers, and the akcipher transform a
// signature front end keeps. The type keeps no key flag: an algorithm
// refuses work without a key itself.
#include <crypto/akcipher.h>
#include <crypto/report.h>
#include <net/netlink.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

// Connects public-key ciphers to the crypto core and gives callers a blocking interface over plain
// buffers. Registering an algorithm stamps it with the akcipher type, after which the core sets
// up, reports and frees objects through the hooks in crypto_akcipher_type. A synchronous call runs
// prep, one operation, then post: prep puts the request, the algorithm's request context and a
// data buffer in one allocation, and post waits for the result, copies it out and frees that
// allocation. The last functions let another front end keep a whole akcipher transform behind a
// pointer in its own context.
static void crypto_akcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *akcipher = __crypto_akcipher_tfm(tfm);

	crypto_akcipher_alg(akcipher)->exit(akcipher);
}

static int crypto_akcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *akcipher = __crypto_akcipher_tfm(tfm);
	struct akcipher_alg *alg = crypto_akcipher_alg(akcipher);

	// Zeroed before init runs, so a request size set by the algorithm's init is kept.
	akcipher->reqsize = 0;
	// The hook is installed only when the algorithm has an exit, which is why
	// crypto_akcipher_exit_tfm calls it without a check.
	if (alg->exit)
		tfm->exit = crypto_akcipher_exit_tfm;
	return alg->init ? alg->init(akcipher) : 0;
}

static void crypto_akcipher_free_instance(struct crypto_instance *inst)
{
	struct akcipher_instance *akcipher = akcipher_instance(inst);

	akcipher->free(akcipher);
}

static void crypto_akcipher_show(struct seq_file *m, struct crypto_alg *alg) { seq_printf(m, "type         : akcipher\n"); }

static int crypto_akcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_akcipher_report report;

	// The whole record is cleared first, because nla_put copies all its bytes into the message and
	// the string fills only some of them.
	memset(&report, 0, sizeof(report));
	strscpy(report.type, "akcipher", sizeof(report.type));
	return nla_put(skb, CRYPTO_REPORT_AKCIPHER, sizeof(report), &report);
}

// In binary, codes 6 (0110) and 7 (0111) differ only in bit 0, which the mask 0xe (1110) leaves
// out of the comparison.
const struct crypto_type crypto_akcipher_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = crypto_akcipher_init_tfm,
	.show = crypto_akcipher_show,
	.report = crypto_akcipher_report,
	.free = crypto_akcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_AKCIPHER,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	// Codes 6 and 7 both pass a lookup through this type.
	.mask_set = 0xe,
	.tfm_offset = offsetof(struct crypto_akcipher, base),
};
EXPORT_SYMBOL_GPL(crypto_akcipher_type);

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_akcipher *)crypto_alloc_tfm_node(alg_name, &crypto_akcipher_type, type, mask,
							       NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_akcipher);

int crypto_grab_akcipher(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
			 u32 mask)
{
	// Must be set before the grab, because crypto_grab_spawn looks the name up through the spawn's
	// front end.
	spawn->frontend = &crypto_akcipher_type;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_akcipher);

static int akcipher_not_implemented(struct akcipher_request *req) { return -ENOSYS; }

static int akcipher_no_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen) { return -ENOSYS; }

static void akcipher_prepare_alg(struct akcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	base->type = &crypto_akcipher_type;
	base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AKCIPHER;
}

int crypto_register_akcipher(struct akcipher_alg *alg)
{
	// Stubs replace null operations in the caller's own structure, so a call through one of these
	// pointers returns -ENOSYS instead of jumping to null.
	if (!alg->sign)
		alg->sign = akcipher_not_implemented;
	if (!alg->verify)
		alg->verify = akcipher_not_implemented;
	if (!alg->encrypt)
		alg->encrypt = akcipher_not_implemented;
	if (!alg->decrypt)
		alg->decrypt = akcipher_not_implemented;
	if (!alg->set_priv_key)
		alg->set_priv_key = akcipher_no_priv_key;
	akcipher_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_akcipher);

void crypto_unregister_akcipher(struct akcipher_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_akcipher);

int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst)
{
	// crypto_akcipher_free_instance calls free without a check, so an instance lacking it is
	// refused here.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	// Unlike crypto_register_akcipher, this path fills in no stubs; the template has to set the
	// operations it wants called.
	akcipher_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(akcipher_register_instance);

/* The synchronous layer. */

int crypto_akcipher_sync_prep(struct akcipher_sync_call *data)
{
	unsigned int reqsize = crypto_akcipher_reqsize(data->tfm);
	// With a destination the input and the output share one buffer; without
	// one the output room follows the input.
	u32 mlen;
	// With slen 256 and dlen 32, mlen is 256 when dst is set and 288 when it is not.
	if (data->dst)
		mlen = max(data->slen, data->dlen);
	else if (__builtin_add_overflow(data->slen, data->dlen, &mlen))
		return -EOVERFLOW;
	size_t len;
	if (__builtin_add_overflow(sizeof(struct akcipher_request) + reqsize, (size_t)mlen, &len))
		return -EOVERFLOW;

	// GFP_KERNEL may sleep, so the synchronous calls belong in process context only.
	auto *req = (struct akcipher_request *)kzalloc(len, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	data->req = req;
	akcipher_request_set_tfm(req, data->tfm);
	data->buf = (u8 *)req + sizeof(*req) + reqsize;
	// The operation works on this heap copy, so src and dst may lie where a scatterlist cannot
	// point, such as a virtually mapped stack.
	memcpy(data->buf, data->src, data->slen);
	sg_init_one(&data->sg, data->buf, mlen);
	akcipher_request_set_crypt(req, &data->sg, data->dst ? &data->sg : nullptr, data->slen, data->dlen);
	crypto_init_wait(&data->wait);
	akcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, crypto_req_done, &data->wait);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_akcipher_sync_prep);

int crypto_akcipher_sync_post(struct akcipher_sync_call *data, int err)
{
	// Either code means the result arrives later: crypto_req_done stores it in wait.err and wakes
	// this waiter.
	if (err == -EINPROGRESS || err == -EBUSY) {
		wait_for_completion(&data->wait.completion);
		reinit_completion(&data->wait.completion);
		err = data->wait.err;
	}
	// The copy uses the caller's dlen, the room in dst, and so has to come before dlen is replaced
	// by the length the algorithm reported. It happens whatever err is.
	if (data->dst)
		memcpy(data->dst, data->buf, data->dlen);
	data->dlen = data->req->dst_len;
	// Wipes the buffer as well as freeing it, since it may hold plaintext. The produced length has
	// to be read from the request before this.
	kfree_sensitive(data->req);
	data->req = nullptr;
	return err;
}
EXPORT_SYMBOL_GPL(crypto_akcipher_sync_post);

// One operation on linear buffers: its result, and the produced length in *produced.
static int crypto_akcipher_sync_run(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				    unsigned int dlen, int (*op)(struct akcipher_request *req), unsigned int *produced)
{
	struct akcipher_sync_call data = {};

	data.tfm = tfm;
	data.src = src;
	data.dst = dst;
	data.slen = slen;
	data.dlen = dlen;
	int err = crypto_akcipher_sync_prep(&data);
	// A failed prep leaves nothing to free, and *produced stays unset.
	if (err)
		return err;
	err = crypto_akcipher_sync_post(&data, op(data.req));
	*produced = data.dlen;
	return err;
}

int crypto_akcipher_sync_encrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen)
{
	unsigned int produced;

	return crypto_akcipher_sync_run(tfm, src, slen, dst, dlen, crypto_akcipher_encrypt, &produced);
}
EXPORT_SYMBOL_GPL(crypto_akcipher_sync_encrypt);

int crypto_akcipher_sync_decrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen)
{
	unsigned int produced;
	int err = crypto_akcipher_sync_run(tfm, src, slen, dst, dlen, crypto_akcipher_decrypt, &produced);

	// Success returns the produced length, so callers test for a negative value, not for nonzero.
	return err ? err : (int)produced;
}
EXPORT_SYMBOL_GPL(crypto_akcipher_sync_decrypt);

/* The signature front end's inner transform. */

static void crypto_exit_akcipher_ops_sig(struct crypto_tfm *tfm)
{
	crypto_free_akcipher(*(struct crypto_akcipher **)crypto_tfm_ctx(tfm));
}

int crypto_init_akcipher_ops_sig(struct crypto_tfm *tfm)
{
	struct crypto_alg *alg = tfm->alg;

	// The inner transform needs its own reference on the algorithm, which crypto_free_akcipher
	// later drops.
	if (!crypto_mod_get(alg))
		return -EAGAIN;
	auto *akcipher = (struct crypto_akcipher *)crypto_create_tfm_node(alg, &crypto_akcipher_type, NUMA_NO_NODE);
	if (IS_ERR(akcipher)) {
		// A failed creation does not drop the reference taken above, so it is returned here.
		crypto_mod_put(alg);
		return (int)PTR_ERR(akcipher);
	}
	*(struct crypto_akcipher **)crypto_tfm_ctx(tfm) = akcipher;
	// Installed only once the context holds a valid pointer, because the exit hook frees whatever
	// is stored there.
	tfm->exit = crypto_exit_akcipher_ops_sig;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_init_akcipher_ops_sig);
