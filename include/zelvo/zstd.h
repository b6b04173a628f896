/*
 * zstd compression and decompression contexts placed in memory the caller
 * hands over (lib/zstd_workspace.cpp): the caller sizes and allocates the
 * workspace once, at a point where it may sleep, and no call after that
 * allocates. The types are zstd's own (its static-linking API).
 */
#pragma once

#include <zelvo/types.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

/* The parameters of a compression level, for a source of about this size (0: unknown). */
ZSTD_parameters zstd_get_params(int level, unsigned long long estimated_src_size);

/* Workspace bytes a compression context with these parameters needs. */
size_t zstd_cctx_workspace_bound(const ZSTD_compressionParameters *cparams);
/* A compression context in the workspace, or none when it is too small. */
ZSTD_CCtx *zstd_init_cctx(void *workspace, size_t workspace_size);
/* One whole frame: the frame's length, or an error code (zstd_is_error). */
size_t zstd_compress_cctx(ZSTD_CCtx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
			  const ZSTD_parameters *parameters);

/* Workspace bytes a decompression context needs. */
size_t zstd_dctx_workspace_bound(void);
/* A decompression context in the workspace, or none when it is too small. */
ZSTD_DCtx *zstd_init_dctx(void *workspace, size_t workspace_size);
/* Every frame of the source: the bytes produced, or an error code. */
size_t zstd_decompress_dctx(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size);

/* Whether a result of the calls above is an error code. */
bool zstd_is_error(size_t code);
