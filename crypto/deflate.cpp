// Deflate through zlib: "deflate" (raw streams with a 2 KiB window, no
// header or trailer) as a legacy compressor (the one UBIFS opens) and as an
// scomp algorithm, and "zlib-deflate" (RFC 1950 streams with a 32 KiB
// window) as scomp only. Each user has its own pair of streams in
// workspaces allocated once; the streams are reset before every buffer,
// so nothing carries from one to the next.
#include <crypto/compress.h>
#include <crypto/scompress.h>
#include <crypto/templates.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/zlib.h>

#define DEFLATE_RAW_LEVEL Z_DEFAULT_COMPRESSION
#define DEFLATE_RAW_WINBITS (-11)
#define DEFLATE_ZLIB_LEVEL 3
#define DEFLATE_ZLIB_WINBITS MAX_WBITS
#define DEFLATE_MEMLEVEL 8

struct deflate_ctx {
	struct zlib_stream comp_stream;
	struct zlib_stream decomp_stream;
};

static int deflate_comp_init(struct deflate_ctx *ctx, bool zlib_format)
{
	struct zlib_stream *stream = &ctx->comp_stream;

	// Sized for the larger window: one size serves both formats.
	stream->workspace = vzalloc(zlib_deflate_workspacesize(MAX_WBITS, DEFLATE_MEMLEVEL));
	if (!stream->workspace)
		return -ENOMEM;
	int ret = zlib_format ? zlib_deflateInit2(stream, DEFLATE_ZLIB_LEVEL, Z_DEFLATED, DEFLATE_ZLIB_WINBITS,
						  DEFLATE_MEMLEVEL, Z_DEFAULT_STRATEGY)
			      : zlib_deflateInit2(stream, DEFLATE_RAW_LEVEL, Z_DEFLATED, DEFLATE_RAW_WINBITS,
						  DEFLATE_MEMLEVEL, Z_DEFAULT_STRATEGY);
	if (ret != Z_OK) {
		vfree(stream->workspace);
		return -EINVAL;
	}
	return 0;
}

static int deflate_decomp_init(struct deflate_ctx *ctx, bool zlib_format)
{
	struct zlib_stream *stream = &ctx->decomp_stream;

	stream->workspace = vzalloc(zlib_inflate_workspacesize());
	if (!stream->workspace)
		return -ENOMEM;
	if (zlib_inflateInit2(stream, zlib_format ? DEFLATE_ZLIB_WINBITS : DEFLATE_RAW_WINBITS) != Z_OK) {
		vfree(stream->workspace);
		return -EINVAL;
	}
	return 0;
}

static void deflate_comp_exit(struct deflate_ctx *ctx)
{
	zlib_deflateEnd(&ctx->comp_stream);
	vfree(ctx->comp_stream.workspace);
}

static void deflate_decomp_exit(struct deflate_ctx *ctx)
{
	zlib_inflateEnd(&ctx->decomp_stream);
	vfree(ctx->decomp_stream.workspace);
}

static int deflate_ctx_init(struct deflate_ctx *ctx, bool zlib_format)
{
	int ret = deflate_comp_init(ctx, zlib_format);

	if (ret)
		return ret;
	ret = deflate_decomp_init(ctx, zlib_format);
	if (ret)
		deflate_comp_exit(ctx);
	return ret;
}

static void deflate_ctx_exit(struct deflate_ctx *ctx)
{
	deflate_comp_exit(ctx);
	deflate_decomp_exit(ctx);
}

static int deflate_raw_init(struct deflate_ctx *ctx) { return deflate_ctx_init(ctx, false); }

static int deflate_zlib_init(struct deflate_ctx *ctx) { return deflate_ctx_init(ctx, true); }

static void deflate_stream_set(struct zlib_stream *stream, const u8 *src, unsigned int slen, u8 *dst,
			       unsigned int dlen)
{
	stream->next_in = (Bytef *)src;
	stream->avail_in = slen;
	stream->next_out = dst;
	stream->avail_out = dlen;
}

// Only a stream that ends within the destination counts: a destination too
// small for the whole stream fails.
static int deflate_run_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	struct zlib_stream *stream = &((struct deflate_ctx *)ctx)->comp_stream;

	if (zlib_deflateReset(stream) != Z_OK)
		return -EINVAL;
	deflate_stream_set(stream, src, slen, dst, *dlen);
	if (zlib_deflate(stream, Z_FINISH) != Z_STREAM_END)
		return -EINVAL;
	*dlen = (unsigned int)stream->total_out;
	return 0;
}

static int deflate_run_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	struct zlib_stream *stream = &((struct deflate_ctx *)ctx)->decomp_stream;

	if (zlib_inflateReset(stream) != Z_OK)
		return -EINVAL;
	deflate_stream_set(stream, src, slen, dst, *dlen);
	int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
	// A raw stream may need a look one byte past its end to finish: given
	// a zero byte, the inflater completes it or reports it incomplete.
	if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
		u8 zerostuff = 0;
		stream->next_in = &zerostuff;
		stream->avail_in = 1;
		ret = zlib_inflate(stream, Z_FINISH);
	}
	if (ret != Z_STREAM_END)
		return -EINVAL;
	*dlen = (unsigned int)stream->total_out;
	return 0;
}

static struct crypto_alg deflate_alg = {
	.flags = CRYPTO_ALG_TYPE_COMPRESS,
	.ctx_size = sizeof(struct deflate_ctx),
	.name = "deflate",
	.driver_name = "deflate-generic",
	.ops = {.compress = {.compress = crypto_comp_legacy_op<deflate_run_compress>,
			     .decompress = crypto_comp_legacy_op<deflate_run_decompress>}},
	// The legacy transform always speaks raw deflate.
	.init = crypto_comp_legacy_init<struct deflate_ctx, deflate_raw_init>,
	.exit = crypto_comp_legacy_exit<struct deflate_ctx, deflate_ctx_exit>,
};

static struct scomp_alg deflate_scomps[] = {
	{
		.alloc_ctx = crypto_scomp_ctx_new<struct deflate_ctx, deflate_raw_init>,
		.free_ctx = crypto_scomp_ctx_free<struct deflate_ctx, deflate_ctx_exit>,
		.compress = crypto_comp_scomp_op<deflate_run_compress>,
		.decompress = crypto_comp_scomp_op<deflate_run_decompress>,
		.base = {.name = "deflate", .driver_name = "deflate-scomp"},
	},
	{
		.alloc_ctx = crypto_scomp_ctx_new<struct deflate_ctx, deflate_zlib_init>,
		.free_ctx = crypto_scomp_ctx_free<struct deflate_ctx, deflate_ctx_exit>,
		.compress = crypto_comp_scomp_op<deflate_run_compress>,
		.decompress = crypto_comp_scomp_op<deflate_run_decompress>,
		.base = {.name = "zlib-deflate", .driver_name = "zlib-deflate-scomp"},
	},
};

int crypto_deflate_start(void)
{
	return crypto_register_compressor(&deflate_alg, deflate_scomps, ARRAY_SIZE(deflate_scomps));
}
subsys_initcall(crypto_deflate_start);

void crypto_deflate_stop(void) { crypto_unregister_compressor(&deflate_alg, deflate_scomps, ARRAY_SIZE(deflate_scomps)); }
