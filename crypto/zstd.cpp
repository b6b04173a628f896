// zstd at level 3 as a legacy compressor (the one UBIFS opens) and as an
// scomp algorithm. Each user has its own compression and decompression
// contexts in workspaces allocated once; every buffer is one whole frame,
// so nothing carries from one to the next. Any zstd error is -EINVAL to
// the caller.
#include <crypto/compress.h>
#include <crypto/scompress.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/zstd.h>

// Puts the zstd library behind both compression interfaces with one context type and one pair of
// run functions. The templates named in the two algorithm tables adapt zstd_ctx_init,
// zstd_ctx_exit and the run functions to their interface, so a change to one of these functions
// reaches both. zstd_ctx_init must have succeeded on a context before a run function gets it,
// since they take cctx and dctx straight from it.
#define ZSTD_DEF_LEVEL 3

// cctx and dctx are built inside cwksp and dwksp, so the workspaces are what gets freed, and a
// context pointer dies with its workspace.
struct zstd_ctx {
	ZSTD_CCtx *cctx;
	ZSTD_DCtx *dctx;
	void *cwksp;
	void *dwksp;
};

// No source-size hint: the parameters fit any buffer.
static ZSTD_parameters zstd_params(void) { return zstd_get_params(ZSTD_DEF_LEVEL, 0); }

static int zstd_comp_init(struct zstd_ctx *ctx)
{
	const ZSTD_parameters params = zstd_params();
	// The bound has to come from the same parameters that zstd_run_compress passes later, or the
	// workspace could be too small for them.
	const size_t size = zstd_cctx_workspace_bound(&params.cParams);

	ctx->cwksp = vzalloc(size);
	if (!ctx->cwksp)
		return -ENOMEM;
	ctx->cctx = zstd_init_cctx(ctx->cwksp, size);
	if (!ctx->cctx) {
		vfree(ctx->cwksp);
		ctx->cwksp = nullptr;
		return -EINVAL;
	}
	return 0;
}

static int zstd_decomp_init(struct zstd_ctx *ctx)
{
	const size_t size = zstd_dctx_workspace_bound();

	ctx->dwksp = vzalloc(size);
	if (!ctx->dwksp)
		return -ENOMEM;
	ctx->dctx = zstd_init_dctx(ctx->dwksp, size);
	if (!ctx->dctx) {
		vfree(ctx->dwksp);
		ctx->dwksp = nullptr;
		return -EINVAL;
	}
	return 0;
}

static void zstd_comp_exit(struct zstd_ctx *ctx)
{
	vfree(ctx->cwksp);
	ctx->cwksp = nullptr;
	ctx->cctx = nullptr;
}

static void zstd_decomp_exit(struct zstd_ctx *ctx)
{
	vfree(ctx->dwksp);
	ctx->dwksp = nullptr;
	ctx->dctx = nullptr;
}

// Sets up both halves or neither: each helper cleans up its own failure, and a failed
// decompression half also releases the finished compression half.
static int zstd_ctx_init(struct zstd_ctx *ctx)
{
	int ret = zstd_comp_init(ctx);

	if (ret)
		return ret;
	ret = zstd_decomp_init(ctx);
	if (ret)
		zstd_comp_exit(ctx);
	return ret;
}

static void zstd_ctx_exit(struct zstd_ctx *ctx)
{
	zstd_comp_exit(ctx);
	zstd_decomp_exit(ctx);
}

// *dlen holds the capacity of dst on entry and the size of the frame on success; after an error it
// is unchanged.
static int zstd_run_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	struct zstd_ctx *zctx = (struct zstd_ctx *)ctx;
	const ZSTD_parameters params = zstd_params();
	size_t out_len = zstd_compress_cctx(zctx->cctx, dst, *dlen, src, slen, &params);

	// zstd returns sizes and error codes in the same size_t, so the result is tested before it is
	// stored as a length.
	if (zstd_is_error(out_len))
		return -EINVAL;
	*dlen = (unsigned int)out_len;
	return 0;
}

static int zstd_run_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	struct zstd_ctx *zctx = (struct zstd_ctx *)ctx;
	size_t out_len = zstd_decompress_dctx(zctx->dctx, dst, *dlen, src, slen);

	if (zstd_is_error(out_len))
		return -EINVAL;
	*dlen = (unsigned int)out_len;
	return 0;
}

static struct crypto_alg zstd_alg = {
	.flags = CRYPTO_ALG_TYPE_COMPRESS,
	.ctx_size = sizeof(struct zstd_ctx),
	.name = "zstd",
	.driver_name = "zstd-generic",
	.ops = {.compress = {.compress = crypto_comp_legacy_op<zstd_run_compress>,
			     .decompress = crypto_comp_legacy_op<zstd_run_decompress>}},
	.init = crypto_comp_legacy_init<struct zstd_ctx, zstd_ctx_init>,
	.exit = crypto_comp_legacy_exit<struct zstd_ctx, zstd_ctx_exit>,
};

static struct scomp_alg zstd_scomp = {
	.alloc_ctx = crypto_scomp_ctx_new<struct zstd_ctx, zstd_ctx_init>,
	.free_ctx = crypto_scomp_ctx_free<struct zstd_ctx, zstd_ctx_exit>,
	.compress = crypto_comp_scomp_op<zstd_run_compress>,
	.decompress = crypto_comp_scomp_op<zstd_run_decompress>,
	.base = {.name = "zstd", .driver_name = "zstd-scomp"},
};

int crypto_zstd_start(void) { return crypto_register_compressor(&zstd_alg, &zstd_scomp, 1); }
subsys_initcall(crypto_zstd_start);

void crypto_zstd_stop(void) { crypto_unregister_compressor(&zstd_alg, &zstd_scomp, 1); }
