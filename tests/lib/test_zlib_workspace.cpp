// zlib and zstd over caller-supplied workspaces: streams of every window
// and memory level in workspaces of exactly the size the layer names (so
// the sanitizer sees any use past it), streams reused across buffers and
// set up again in the same workspace, and zstd's static contexts.
#include <cstdlib>

#include "ktest.h"

#include <zelvo/zlib.h>
#include <zelvo/string.h>
#include <zelvo/zstd.h>

namespace {

using bytes = std::vector<u8>;

bytes sample(size_t size)
{
	bytes out(size);
	u32 x = 12345;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245 + 12345;
		out[i] = (x >> 16) % 5 ? (u8)('a' + (i / 7) % 26) : (u8)(x >> 24);
	}
	return out;
}

// A heap block of exactly n bytes, freed with the test.
struct workspace {
	void *p;
	explicit workspace(size_t n) : p(std::malloc(n)) { memset(p, 0xa5, n); }
	~workspace() { std::free(p); }
};

int deflate_all(struct zlib_stream *s, const bytes &in, bytes *out)
{
	out->assign(in.size() + in.size() / 8 + 64, 0);
	s->next_in = (Bytef *)in.data();
	s->avail_in = (uInt)in.size();
	s->next_out = out->data();
	s->avail_out = (uInt)out->size();
	int ret = zlib_deflate(s, Z_FINISH);
	out->resize(s->total_out);
	return ret;
}

int inflate_all(struct zlib_stream *s, const bytes &in, size_t size, bytes *out)
{
	out->assign(size, 0);
	s->next_in = (Bytef *)in.data();
	s->avail_in = (uInt)in.size();
	s->next_out = out->data();
	s->avail_out = (uInt)size;
	int ret = zlib_inflate(s, Z_FINISH);
	out->resize(s->total_out);
	return ret;
}

} // namespace

TEST(zlib_workspace, streams_live_in_exactly_sized_workspaces)
{
	bytes data = sample(100000), packed, out;
	workspace iws(zlib_inflate_workspacesize());
	struct {
		int wbits, memlevel;
	} cases[] = {{15, 8}, {-11, 8}, {15, 9}, {-9, 1}, {8, 1}, {31, 9}, {-15, 9}};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.wbits) + "/" + std::to_string(c.memlevel));
		workspace dws(zlib_deflate_workspacesize(c.wbits, c.memlevel));
		struct zlib_stream d = {};
		d.workspace = dws.p;
		ASSERT_EQ(zlib_deflateInit2(&d, 9, Z_DEFLATED, c.wbits, c.memlevel, Z_DEFAULT_STRATEGY), Z_OK);
		ASSERT_EQ(deflate_all(&d, data, &packed), Z_STREAM_END);
		// The same stream again after a reset, then set up afresh in the same memory.
		bytes again;
		ASSERT_EQ(zlib_deflateReset(&d), Z_OK);
		ASSERT_EQ(deflate_all(&d, data, &again), Z_STREAM_END);
		EXPECT_EQ(again, packed);
		zlib_deflateEnd(&d);
		ASSERT_EQ(zlib_deflateInit2(&d, 9, Z_DEFLATED, c.wbits, c.memlevel, Z_DEFAULT_STRATEGY), Z_OK);
		ASSERT_EQ(deflate_all(&d, data, &again), Z_STREAM_END);
		EXPECT_EQ(again, packed);
		zlib_deflateEnd(&d);

		struct zlib_stream i = {};
		i.workspace = iws.p;
		int iwbits = c.wbits == 8 ? 9 : c.wbits > 15 ? 15 + 16 : c.wbits;
		ASSERT_EQ(zlib_inflateInit2(&i, iwbits), Z_OK);
		ASSERT_EQ(inflate_all(&i, packed, data.size(), &out), Z_STREAM_END);
		EXPECT_EQ(out, data);
		ASSERT_EQ(zlib_inflateReset(&i), Z_OK);
		ASSERT_EQ(inflate_all(&i, packed, data.size(), &out), Z_STREAM_END);
		EXPECT_EQ(out, data);
		zlib_inflateEnd(&i);
	}

	struct zlib_stream none = {};
	EXPECT_EQ(zlib_deflateInit2(&none, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_MEM_ERROR);
	EXPECT_EQ(zlib_inflateInit2(&none, 15), Z_MEM_ERROR);
	EXPECT_GT(zlib_deflate_workspacesize(15, 9), zlib_deflate_workspacesize(-11, 8));
}

TEST(zstd_workspace, static_contexts)
{
	bytes data = sample(131072), packed(ZSTD_compressBound(131072)), out(131072);
	ZSTD_parameters params = zstd_get_params(3, 0);
	size_t csize = zstd_cctx_workspace_bound(&params.cParams), dsize = zstd_dctx_workspace_bound();
	workspace cws(csize), dws(dsize);
	EXPECT_EQ(zstd_init_cctx(cws.p, 100), nullptr) << "too small";
	EXPECT_EQ(zstd_init_cctx(nullptr, csize), nullptr);
	ZSTD_CCtx *cctx = zstd_init_cctx(cws.p, csize);
	ZSTD_DCtx *dctx = zstd_init_dctx(dws.p, dsize);
	ASSERT_NE(cctx, nullptr);
	ASSERT_NE(dctx, nullptr);

	size_t len = zstd_compress_cctx(cctx, packed.data(), packed.size(), data.data(), data.size(), &params);
	ASSERT_FALSE(zstd_is_error(len));
	EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), len), data.size()) << "the frame says its size";
	EXPECT_EQ(zstd_decompress_dctx(dctx, out.data(), out.size(), packed.data(), len), data.size());
	EXPECT_EQ(out, data);
	// Each frame stands alone: the same input gives the same frame.
	EXPECT_EQ(zstd_compress_cctx(cctx, out.data(), out.size(), data.data(), data.size(), &params), len);
	EXPECT_EQ(memcmp(out.data(), packed.data(), len), 0);
	EXPECT_TRUE(zstd_is_error(zstd_compress_cctx(cctx, out.data(), 10, data.data(), data.size(), &params)));
	EXPECT_TRUE(zstd_is_error(zstd_decompress_dctx(dctx, out.data(), data.size() - 1, packed.data(), len)));
}
