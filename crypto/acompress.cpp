// The acomp type: transforms and requests of asynchronous compression.
// Its lookups (mask 0xe) accept native acomp algorithms (0xa) and scomp
// algorithms (0xb) alike; a transform on the latter holds an inner scomp
// transform and is served by crypto/scompress.cpp.
#include <crypto/acompress.h>
#include <crypto/report.h>
#include <crypto/scompress.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/module.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

// The type pointer set at registration tells the two kinds apart. The tests on it guard the casts
// to struct acomp_alg, which would be wrong for an scomp algorithm.
static bool crypto_acomp_native(const struct crypto_alg *alg) { return alg->type == &crypto_acomp_type; }

// A transform over scomp holds one pointer more: its inner scomp transform.
static unsigned int crypto_acomp_extsize(struct crypto_alg *alg)
{
	unsigned int extsize = crypto_alg_extsize(alg);

	if (!crypto_acomp_native(alg))
		extsize += sizeof(struct crypto_scomp *);
	return extsize;
}

// Installed by crypto_acomp_init_tfm when the algorithm has an exit hook, so the hook is called
// here without a null test.
static void crypto_acomp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);

	__crypto_acomp_alg(tfm->alg)->exit(acomp);
}

static int crypto_acomp_init_tfm(struct crypto_tfm *tfm)
{
	if (!crypto_acomp_native(tfm->alg))
		return crypto_acomp_scomp_init_tfm(tfm);

	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
	struct acomp_alg *alg = __crypto_acomp_alg(tfm->alg);
	// The operations are copied from the algorithm into the transform, so later code such as
	// acomp_request_free goes through the transform and need not look at the algorithm. The
	// algorithm's init runs last, with these fields already filled.
	acomp->compress = alg->compress;
	acomp->decompress = alg->decompress;
	acomp->dst_free = alg->dst_free;
	acomp->reqsize = alg->reqsize;
	if (alg->exit)
		tfm->exit = crypto_acomp_exit_tfm;
	return alg->init ? alg->init(acomp) : 0;
}

static void crypto_acomp_show(struct seq_file *m, struct crypto_alg *alg) { seq_puts(m, "type         : acomp\n"); }

static int crypto_acomp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_comp_report_put(skb, "acomp");
}

// A lookup compares the type code under mask 0xe, which drops the lowest bit: 0xa & 0xe and 0xb &
// 0xe both give 0xa, so both kinds match.
const struct crypto_type crypto_acomp_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_acomp_extsize,
	.init_tfm = crypto_acomp_init_tfm,
	.show = crypto_acomp_show,
	.report = crypto_acomp_report,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_ACOMPRESS,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	// Type codes 0xa and 0xb: native acomp and scomp algorithms.
	.mask_set = 0xeU,
	.tfm_offset = offsetof(struct crypto_acomp, base),
};
EXPORT_SYMBOL_GPL(crypto_acomp_type);

struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask)
{
	return crypto_alloc_acomp_node(alg_name, type, mask, NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_acomp);

struct crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask, int node)
{
	return (struct crypto_acomp *)crypto_alloc_tfm_node(alg_name, &crypto_acomp_type, type, mask, node);
}
EXPORT_SYMBOL_GPL(crypto_alloc_acomp_node);

struct acomp_request *acomp_request_alloc(struct crypto_acomp *tfm)
{
	// The algorithm's per-request area of reqsize bytes follows the request in the same
	// allocation. Zeroing leaves the flags clear, so a fresh request does not claim to own a
	// destination list.
	struct acomp_request *req = (struct acomp_request *)kzalloc(sizeof(*req) + tfm->reqsize, GFP_KERNEL);

	if (!req)
		return nullptr;
	// The transform must be stored before crypto_acomp_scomp_alloc_ctx runs, since that call
	// receives nothing but the request.
	req->base.tfm = crypto_acomp_tfm(tfm);
	if (!crypto_acomp_native(tfm->base.alg) && crypto_acomp_scomp_alloc_ctx(req)) {
		kfree(req);
		return nullptr;
	}
	return req;
}
EXPORT_SYMBOL_GPL(acomp_request_alloc);

void acomp_request_free(struct acomp_request *req)
{
	if (!req)
		return;
	// The transform is read back from the request and used below, so it must outlive its requests.
	struct crypto_acomp *tfm = crypto_acomp_reqtfm(req);

	if (!crypto_acomp_native(tfm->base.alg))
		crypto_acomp_scomp_free_ctx(req);
	// With this flag the destination list belongs to the request and goes back through the
	// transform's dst_free, which must then be set. Without it the list is the caller's and is
	// left alone.
	if (req->flags & ACOMP_REQUEST_OWNS_DST) {
		tfm->dst_free(req->dst);
		req->dst = nullptr;
	}
	kfree_sensitive(req);
}
EXPORT_SYMBOL_GPL(acomp_request_free);

int crypto_register_acomp(struct acomp_alg *alg)
{
	// This pointer is what crypto_acomp_native tests later. Below, the type bits are replaced and
	// the algorithm's other flags are kept.
	alg->base.type = &crypto_acomp_type;
	alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_ACOMPRESS;
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_acomp);

void crypto_unregister_acomp(struct acomp_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_acomp);

int crypto_register_acomps(struct acomp_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_acomp, crypto_unregister_acomp);
}
EXPORT_SYMBOL_GPL(crypto_register_acomps);

void crypto_unregister_acomps(struct acomp_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_acomp(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_acomps);
