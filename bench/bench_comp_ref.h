/*
 * The independent compressors the compression benchmarks measure against,
 * one 4 KiB page at a time: liblzo2 (through lzo_ref.c), the host's zlib
 * with the raw-deflate parameters the kernel uses (level -1, 2 KiB window,
 * memory level 8) and zstd's own level-3 calls on contexts they keep.
 * Include after <zlib.h>, <zstd.h> and "lzo_ref.h".
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_comp {

using bytes = std::vector<uint8_t>;

// A compression and a decompression of one page: the stream's length, 0 on failure.
struct compressor {
	virtual ~compressor() = default;
	virtual size_t pack(const bytes &in, bytes *out) = 0;
	virtual size_t unpack(const bytes &in, size_t in_len, bytes *out) = 0;
};

struct lzo_ref : compressor {
	bytes wrk = bytes(ref_lzo1x_1_mem());
	size_t pack(const bytes &in, bytes *out) override
	{
		size_t len = out->size();
		return ref_lzo1x_1_compress(in.data(), in.size(), out->data(), &len, wrk.data()) ? 0 : len;
	}
	size_t unpack(const bytes &in, size_t in_len, bytes *out) override
	{
		size_t len = out->size();
		return ref_lzo1x_decompress_safe(in.data(), in_len, out->data(), &len) ? 0 : len;
	}
};

// The host's zlib, streams set up once and reset per page as the kernel's are.
struct zlib_ref : compressor {
	z_stream d = {}, i = {};
	zlib_ref()
	{
		deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY);
		inflateInit2(&i, -11);
	}
	~zlib_ref() override
	{
		deflateEnd(&d);
		inflateEnd(&i);
	}
	size_t pack(const bytes &in, bytes *out) override
	{
		deflateReset(&d);
		d.next_in = (Bytef *)in.data();
		d.avail_in = (uInt)in.size();
		d.next_out = out->data();
		d.avail_out = (uInt)out->size();
		return deflate(&d, Z_FINISH) == Z_STREAM_END ? d.total_out : 0;
	}
	size_t unpack(const bytes &in, size_t in_len, bytes *out) override
	{
		inflateReset(&i);
		i.next_in = (Bytef *)in.data();
		i.avail_in = (uInt)in_len;
		i.next_out = out->data();
		i.avail_out = (uInt)out->size();
		return inflate(&i, Z_FINISH) == Z_STREAM_END ? i.total_out : 0;
	}
};

struct zstd_ref : compressor {
	ZSTD_CCtx *c = ZSTD_createCCtx();
	ZSTD_DCtx *dc = ZSTD_createDCtx();
	~zstd_ref() override
	{
		ZSTD_freeCCtx(c);
		ZSTD_freeDCtx(dc);
	}
	size_t pack(const bytes &in, bytes *out) override
	{
		size_t n = ZSTD_compressCCtx(c, out->data(), out->size(), in.data(), in.size(), 3);
		return ZSTD_isError(n) ? 0 : n;
	}
	size_t unpack(const bytes &in, size_t in_len, bytes *out) override
	{
		size_t n = ZSTD_decompressDCtx(dc, out->data(), out->size(), in.data(), in_len);
		return ZSTD_isError(n) ? 0 : n;
	}
};

} // namespace bench_comp
