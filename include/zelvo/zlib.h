/*
 * zlib streams whose whole state lives in memory the caller hands over
 * (lib/zlib_workspace.cpp): the caller allocates the workspace once, at a
 * point where it may sleep, and every call after that allocates nothing.
 * The library is zlib's own, built without the C library (Z_SOLO) and with
 * its names prefixed z_ (Z_PREFIX); its header gives the stream fields, the
 * result codes and the flush values.
 */
#pragma once

#include <zelvo/types.h>

#include <zlib.h>

/*
 * A zlib stream with its workspace. The caller sets workspace to at least
 * zlib_deflate_workspacesize() or zlib_inflate_workspacesize() bytes
 * before the stream's Init2 call and frees it after its End call; the
 * stream fields (next_in, avail_in, next_out, avail_out, total_out, ...)
 * are zlib's.
 */
struct zlib_stream : z_stream {
	void *workspace;
};

/* Workspace bytes a compression stream with these parameters needs. */
size_t zlib_deflate_workspacesize(int windowBits, int memLevel);
/* Workspace bytes a decompression stream needs, for any window size. */
size_t zlib_inflate_workspacesize(void);

/* zlib's deflateInit2 and friends, over the stream's workspace. */
int zlib_deflateInit2(struct zlib_stream *strm, int level, int method, int windowBits, int memLevel,
		      int strategy);
int zlib_deflateReset(struct zlib_stream *strm);
int zlib_deflate(struct zlib_stream *strm, int flush);
int zlib_deflateEnd(struct zlib_stream *strm);

int zlib_inflateInit2(struct zlib_stream *strm, int windowBits);
int zlib_inflateReset(struct zlib_stream *strm);
int zlib_inflate(struct zlib_stream *strm, int flush);
int zlib_inflateEnd(struct zlib_stream *strm);
