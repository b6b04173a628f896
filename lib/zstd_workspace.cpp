// zstd contexts over caller-supplied workspaces: zstd's static contexts
// live entirely in the memory they are given, so a context set up once
// compresses and decompresses without allocating. A compression takes the
// caller's parameters afresh each time, so nothing carries from one frame
// to the next.
//
// Compression is one call that writes the frame straight into the
// destination and fits whenever the frame fits. zstd marks that call as
// superseded by its streaming-based one, which fails with a destination
// below the worst-case bound even when the frame would fit; the old one is
// kept, and its notice silenced here.
#define ZSTD_DISABLE_DEPRECATE_WARNINGS
#include <zelvo/zstd.h>
#include <zelvo/module.h>

ZSTD_parameters zstd_get_params(int level, unsigned long long estimated_src_size)
{
	return ZSTD_getParams(level, estimated_src_size, 0);
}
EXPORT_SYMBOL(zstd_get_params);

size_t zstd_cctx_workspace_bound(const ZSTD_compressionParameters *cparams)
{
	return ZSTD_estimateCCtxSize_usingCParams(*cparams);
}
EXPORT_SYMBOL(zstd_cctx_workspace_bound);

ZSTD_CCtx *zstd_init_cctx(void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	return ZSTD_initStaticCCtx(workspace, workspace_size);
}
EXPORT_SYMBOL(zstd_init_cctx);

size_t zstd_compress_cctx(ZSTD_CCtx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
			  const ZSTD_parameters *parameters)
{
	return ZSTD_compress_advanced(cctx, dst, dst_capacity, src, src_size, nullptr, 0, *parameters);
}
EXPORT_SYMBOL(zstd_compress_cctx);

size_t zstd_dctx_workspace_bound(void) { return ZSTD_estimateDCtxSize(); }
EXPORT_SYMBOL(zstd_dctx_workspace_bound);

ZSTD_DCtx *zstd_init_dctx(void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	return ZSTD_initStaticDCtx(workspace, workspace_size);
}
EXPORT_SYMBOL(zstd_init_dctx);

size_t zstd_decompress_dctx(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size)
{
	return ZSTD_decompressDCtx(dctx, dst, dst_capacity, src, src_size);
}
EXPORT_SYMBOL(zstd_decompress_dctx);

bool zstd_is_error(size_t code) { return ZSTD_isError(code); }
EXPORT_SYMBOL(zstd_is_error);
