// The scomp type, and acomp transforms and requests over scomp algorithms.
// A request is served synchronously: its source list is copied into a
// linear scratch buffer, the algorithm runs from there into a second one,
// and the result is copied out to the destination list (allocated for it
// when the caller gave none). The pair is shared by every user: it exists
// while any scomp transform exists, and a request holds it from its
// copy-in to its copy-out without sleeping, which is also why the output
// list is allocated atomically.
#include <crypto/report.h>
#include <crypto/scatterwalk.h>
#include <crypto/scompress.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/scatterlist.h>
#include <zelvo/seq_file.h>
#include <zelvo/vmalloc.h>

struct scomp_scratch scomp_scratch;
int scomp_scratch_users;
DEFINE_MUTEX(scomp_lock);

static void crypto_scomp_free_scratch(void)
{
	vfree(scomp_scratch.src);
	vfree(scomp_scratch.dst);
	scomp_scratch.src = nullptr;
	scomp_scratch.dst = nullptr;
}

// The first scomp transform brings the scratch pair; a failure leaves none.
static int crypto_scomp_init_tfm(struct crypto_tfm *tfm)
{
	int ret = 0;

	mutex_lock(&scomp_lock);
	if (!scomp_scratch_users++) {
		scomp_scratch.src = vmalloc_node(SCOMP_SCRATCH_SIZE, 0);
		if (scomp_scratch.src)
			scomp_scratch.dst = vmalloc_node(SCOMP_SCRATCH_SIZE, 0);
		if (!scomp_scratch.dst) {
			crypto_scomp_free_scratch();
			scomp_scratch_users--;
			ret = -ENOMEM;
		}
	}
	mutex_unlock(&scomp_lock);
	return ret;
}

static void crypto_scomp_show(struct seq_file *m, struct crypto_alg *alg) { seq_puts(m, "type         : scomp\n"); }

static int crypto_scomp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_comp_report_put(skb, "scomp");
}

const struct crypto_type crypto_scomp_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = crypto_scomp_init_tfm,
	.show = crypto_scomp_show,
	.report = crypto_scomp_report,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_SCOMPRESS,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	.mask_set = CRYPTO_ALG_TYPE_MASK,
	.tfm_offset = 0,
};
EXPORT_SYMBOL_GPL(crypto_scomp_type);

static struct crypto_scomp **crypto_acomp_inner(struct crypto_acomp *tfm)
{
	return (struct crypto_scomp **)acomp_tfm_ctx(tfm);
}

// The exit of an acomp transform over scomp: the last one takes the pair.
static void crypto_acomp_scomp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_scomp *inner = *crypto_acomp_inner(__crypto_acomp_tfm(tfm));

	crypto_destroy_tfm(inner, &inner->base);
	mutex_lock(&scomp_lock);
	if (!--scomp_scratch_users)
		crypto_scomp_free_scratch();
	mutex_unlock(&scomp_lock);
}

static int crypto_acomp_scomp_run(struct acomp_request *req, bool compress)
{
	struct crypto_acomp *tfm = crypto_acomp_reqtfm(req);
	struct crypto_scomp *inner = *crypto_acomp_inner(tfm);
	struct scomp_alg *alg = crypto_scomp_alg(inner);
	void *ctx = *(void **)acomp_request_ctx(req);

	if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
		return -EINVAL;
	if (req->dst && !req->dlen)
		return -EINVAL;
	if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
		req->dlen = SCOMP_SCRATCH_SIZE;
	u32 limit = req->dlen;

	u8 *src = (u8 *)scomp_scratch.src, *dst = (u8 *)scomp_scratch.dst;
	scatterwalk_map_and_copy(src, req->src, 0, req->slen, SCATTERWALK_FROM_SG);
	int ret = compress ? alg->compress(inner, src, req->slen, dst, &req->dlen, ctx)
			   : alg->decompress(inner, src, req->slen, dst, &req->dlen, ctx);
	if (ret)
		return ret;
	if (!req->dst) {
		req->dst = sgl_alloc(req->dlen, GFP_ATOMIC, nullptr);
		if (!req->dst)
			return -ENOMEM;
	} else if (req->dlen > limit) {
		return -ENOSPC;
	}
	scatterwalk_map_and_copy(dst, req->dst, 0, req->dlen, SCATTERWALK_TO_SG);
	return 0;
}

static int crypto_acomp_scomp_compress(struct acomp_request *req) { return crypto_acomp_scomp_run(req, true); }

static int crypto_acomp_scomp_decompress(struct acomp_request *req) { return crypto_acomp_scomp_run(req, false); }

int crypto_acomp_scomp_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->alg;
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;
	// The inner transform keeps the reference just taken.
	void *inner = crypto_create_tfm_node(calg, &crypto_scomp_type, NUMA_NO_NODE);
	if (IS_ERR(inner)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(inner);
	}
	*crypto_acomp_inner(acomp) = (struct crypto_scomp *)inner;
	tfm->exit = crypto_acomp_scomp_exit_tfm;
	acomp->compress = crypto_acomp_scomp_compress;
	acomp->decompress = crypto_acomp_scomp_decompress;
	acomp->dst_free = sgl_free;
	acomp->reqsize = sizeof(void *);
	return 0;
}

int crypto_acomp_scomp_alloc_ctx(struct acomp_request *req)
{
	struct crypto_scomp *inner = *crypto_acomp_inner(crypto_acomp_reqtfm(req));
	void *ctx = crypto_scomp_alg(inner)->alloc_ctx(inner);

	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	*(void **)acomp_request_ctx(req) = ctx;
	return 0;
}

void crypto_acomp_scomp_free_ctx(struct acomp_request *req)
{
	struct crypto_scomp *inner = *crypto_acomp_inner(crypto_acomp_reqtfm(req));
	void *ctx = *(void **)acomp_request_ctx(req);

	if (ctx)
		crypto_scomp_alg(inner)->free_ctx(inner, ctx);
}

int crypto_register_scomp(struct scomp_alg *alg)
{
	alg->base.type = &crypto_scomp_type;
	alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SCOMPRESS;
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_scomp);

void crypto_unregister_scomp(struct scomp_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_scomp);

int crypto_register_scomps(struct scomp_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_scomp, crypto_unregister_scomp);
}
EXPORT_SYMBOL_GPL(crypto_register_scomps);

void crypto_unregister_scomps(struct scomp_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_scomp(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_scomps);

int crypto_register_compressor(struct crypto_alg *legacy, struct scomp_alg *algs, int count)
{
	int ret = crypto_register_alg(legacy);

	if (ret)
		return ret;
	ret = crypto_register_scomps(algs, count);
	if (ret)
		crypto_unregister_alg(legacy);
	return ret;
}
EXPORT_SYMBOL_GPL(crypto_register_compressor);

void crypto_unregister_compressor(struct crypto_alg *legacy, struct scomp_alg *algs, int count)
{
	crypto_unregister_scomps(algs, count);
	crypto_unregister_alg(legacy);
}
EXPORT_SYMBOL_GPL(crypto_unregister_compressor);
