// The LZO1X compressors "lzo" and "lzo-rle", each as a legacy compressor
// (the one UBIFS opens) and as an scomp algorithm. Both decompress through
// the one checked LZO1X routine, which reads either kind of stream. A
// compression that would not fit the destination fails instead of running
// past it; every LZO error is -EINVAL to the caller.
#include <crypto/compress.h>
#include <crypto/scompress.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/lzo.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>

typedef int (*lzo_compress_fn)(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
			       void *wrkmem);

// The legacy transform's context: the compressor's work memory.
struct lzo_ctx {
	void *lzo_comp_mem;
};

static void *lzo_alloc_mem(void)
{
	void *mem = kvmalloc_node(LZO1X_MEM_COMPRESS, GFP_KERNEL, NUMA_NO_NODE);

	return mem ? mem : ERR_PTR(-ENOMEM);
}

static void *lzo_alloc_ctx(struct crypto_scomp *tfm) { return lzo_alloc_mem(); }

static void lzo_free_ctx(struct crypto_scomp *tfm, void *ctx) { kvfree(ctx); }

static int lzo_init(struct crypto_tfm *tfm)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
	void *mem = lzo_alloc_mem();

	if (IS_ERR(mem))
		return -ENOMEM;
	ctx->lzo_comp_mem = mem;
	return 0;
}

static void lzo_exit(struct crypto_tfm *tfm)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);

	kvfree(ctx->lzo_comp_mem);
}

static int lzo_run_compress(lzo_compress_fn fn, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			    void *mem)
{
	size_t len = *dlen;

	if (fn(src, slen, dst, &len, mem) != LZO_E_OK)
		return -EINVAL;
	*dlen = (unsigned int)len;
	return 0;
}

static int lzo_buf_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *mem)
{
	return lzo_run_compress(lzo1x_1_compress_safe, src, slen, dst, dlen, mem);
}

static int lzorle_buf_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *mem)
{
	return lzo_run_compress(lzorle1x_1_compress_safe, src, slen, dst, dlen, mem);
}

// Either kind of stream: the checked decompressor reads both.
static int lzo_buf_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *mem)
{
	size_t len = *dlen;

	if (lzo1x_decompress_safe(src, slen, dst, &len) != LZO_E_OK)
		return -EINVAL;
	*dlen = (unsigned int)len;
	return 0;
}

// The legacy transform keeps a pointer to its work memory.
static void *lzo_mem_of(struct crypto_tfm *tfm) { return ((struct lzo_ctx *)crypto_tfm_ctx(tfm))->lzo_comp_mem; }

static struct crypto_alg lzo_alg = {
	.flags = CRYPTO_ALG_TYPE_COMPRESS,
	.ctx_size = sizeof(struct lzo_ctx),
	.name = "lzo",
	.driver_name = "lzo-generic",
	.ops = {.compress = {.compress = crypto_comp_legacy_op<lzo_buf_compress, lzo_mem_of>,
			     .decompress = crypto_comp_legacy_op<lzo_buf_decompress, lzo_mem_of>}},
	.init = lzo_init,
	.exit = lzo_exit,
};

static struct scomp_alg lzo_scomp = {
	.alloc_ctx = lzo_alloc_ctx,
	.free_ctx = lzo_free_ctx,
	.compress = crypto_comp_scomp_op<lzo_buf_compress>,
	.decompress = crypto_comp_scomp_op<lzo_buf_decompress>,
	.base = {.name = "lzo", .driver_name = "lzo-scomp"},
};

static struct crypto_alg lzorle_alg = {
	.flags = CRYPTO_ALG_TYPE_COMPRESS,
	.ctx_size = sizeof(struct lzo_ctx),
	.name = "lzo-rle",
	.driver_name = "lzo-rle-generic",
	.ops = {.compress = {.compress = crypto_comp_legacy_op<lzorle_buf_compress, lzo_mem_of>,
			     .decompress = crypto_comp_legacy_op<lzo_buf_decompress, lzo_mem_of>}},
	.init = lzo_init,
	.exit = lzo_exit,
};

static struct scomp_alg lzorle_scomp = {
	.alloc_ctx = lzo_alloc_ctx,
	.free_ctx = lzo_free_ctx,
	.compress = crypto_comp_scomp_op<lzorle_buf_compress>,
	.decompress = crypto_comp_scomp_op<lzo_buf_decompress>,
	.base = {.name = "lzo-rle", .driver_name = "lzo-rle-scomp"},
};

int crypto_lzo_start(void) { return crypto_register_compressor(&lzo_alg, &lzo_scomp, 1); }
subsys_initcall(crypto_lzo_start);

void crypto_lzo_stop(void) { crypto_unregister_compressor(&lzo_alg, &lzo_scomp, 1); }

int crypto_lzorle_start(void) { return crypto_register_compressor(&lzorle_alg, &lzorle_scomp, 1); }
subsys_initcall(crypto_lzorle_start);

void crypto_lzorle_stop(void) { crypto_unregister_compressor(&lzorle_alg, &lzorle_scomp, 1); }
