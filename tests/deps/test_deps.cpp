/*
 * The third-party libraries as the kernel builds them: each is reached
 * through its public header included after the kernel's own headers (as
 * kernel code includes it), runs on allocators the caller hands it, and
 * reads what the independent tools wrote.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ktest.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <LzmaDec.h>
#include <LzmaEnc.h>
#include <libfdt.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

using bytes = std::vector<unsigned char>;

bytes read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes test_input(const char *name)
{
	return read_file(std::string(ZELVO_DEPS_TEST_DIR) + "/" + name);
}

bytes board_dts()
{
	return read_file(ZELVO_BOARD_DTS);
}

/* Compressible but not trivial: text runs broken by pseudo-random bytes. */
bytes sample_data(size_t size)
{
	bytes text = board_dts(), out;
	uint32_t x = 0x12345678;
	while (out.size() < size) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		size_t run = x % 200, at = (x >> 8) % text.size();
		for (size_t i = 0; i < run && out.size() < size; i++)
			out.push_back(text[(at + i) % text.size()]);
		out.push_back((unsigned char)(x >> 24));
	}
	out.resize(size);
	return out;
}

/* The allocator handed to each library, counting what is live. */
struct heap {
	int calls = 0;
	int live = 0;

	void *alloc(size_t size)
	{
		calls++;
		void *p = std::malloc(size ? size : 1);
		if (p)
			live++;
		return p;
	}
	void release(void *p)
	{
		if (!p)
			return;
		live--;
		std::free(p);
	}
};

} // namespace

TEST(deps, zlib_round_trip_and_gzip_stream)
{
	const unsigned char digits[] = "123456789", wiki[] = "Wikipedia";
	EXPECT_EQ(crc32(0, digits, 9), 0xcbf43926u);
	EXPECT_EQ(adler32(1, wiki, 9), 0x11e60398u);

	heap h;
	auto zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
		return static_cast<heap *>(opaque)->alloc((size_t)items * size);
	};
	auto zfree = [](voidpf opaque, voidpf p) { static_cast<heap *>(opaque)->release(p); };

	/* Built without the C library: a stream must bring its allocator. */
	z_stream bare = {};
	EXPECT_EQ(deflateInit(&bare, Z_DEFAULT_COMPRESSION), Z_STREAM_ERROR);

	bytes data = sample_data(64 * 1024), back(data.size());
	z_stream s = {};
	s.zalloc = zalloc;
	s.zfree = zfree;
	s.opaque = &h;
	ASSERT_EQ(deflateInit(&s, 9), Z_OK);
	bytes packed(deflateBound(&s, data.size()));
	s.next_in = data.data();
	s.avail_in = data.size();
	s.next_out = packed.data();
	s.avail_out = packed.size();
	ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	packed.resize(s.total_out);
	EXPECT_EQ(deflateEnd(&s), Z_OK);
	EXPECT_LT(packed.size(), data.size() / 2);

	z_stream d = {};
	d.zalloc = zalloc;
	d.zfree = zfree;
	d.opaque = &h;
	ASSERT_EQ(inflateInit(&d), Z_OK);
	d.next_in = packed.data();
	d.avail_in = packed.size();
	d.next_out = back.data();
	d.avail_out = back.size();
	EXPECT_EQ(inflate(&d, Z_FINISH), Z_STREAM_END);
	EXPECT_EQ(d.total_out, data.size());
	EXPECT_EQ(inflateEnd(&d), Z_OK);
	EXPECT_TRUE(back == data);

	/* A gzip member written by gzip(1). */
	bytes gz = test_input("board.dts.gz"), dts = board_dts(), out(dts.size() + 16);
	z_stream g = {};
	g.zalloc = zalloc;
	g.zfree = zfree;
	g.opaque = &h;
	ASSERT_EQ(inflateInit2(&g, 16 + MAX_WBITS), Z_OK);
	g.next_in = gz.data();
	g.avail_in = gz.size();
	g.next_out = out.data();
	g.avail_out = out.size();
	EXPECT_EQ(inflate(&g, Z_FINISH), Z_STREAM_END);
	out.resize(g.total_out);
	EXPECT_EQ(inflateEnd(&g), Z_OK);
	EXPECT_TRUE(out == dts);

	EXPECT_GT(h.calls, 0);
	EXPECT_EQ(h.live, 0);
}

TEST(deps, zstd_round_trip_and_zstd_frame)
{
	heap h;
	ZSTD_customMem mem = {
		[](void *opaque, size_t size) { return static_cast<heap *>(opaque)->alloc(size); },
		[](void *opaque, void *p) { static_cast<heap *>(opaque)->release(p); },
		&h,
	};

	bytes data = sample_data(256 * 1024), packed(ZSTD_compressBound(data.size()));
	ZSTD_CCtx *cctx = ZSTD_createCCtx_advanced(mem);
	ASSERT_NE(cctx, nullptr);
	size_t n = ZSTD_compressCCtx(cctx, packed.data(), packed.size(), data.data(), data.size(), 3);
	ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
	packed.resize(n);
	ZSTD_freeCCtx(cctx);
	EXPECT_LT(packed.size(), data.size() / 2);
	EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), data.size());

	ZSTD_DCtx *dctx = ZSTD_createDCtx_advanced(mem);
	ASSERT_NE(dctx, nullptr);
	bytes back(data.size());
	n = ZSTD_decompressDCtx(dctx, back.data(), back.size(), packed.data(), packed.size());
	EXPECT_EQ(n, data.size()) << (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "");
	EXPECT_TRUE(back == data);

	/* A frame written by zstd(1), which ends it with a checksum of the
	 * content; then the same frame with that checksum damaged. */
	bytes zst = test_input("board.dts.zst"), dts = board_dts(), out(dts.size());
	n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), zst.data(), zst.size());
	EXPECT_EQ(n, dts.size()) << (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "");
	EXPECT_TRUE(out == dts);
	zst.back() ^= 0x10;
	n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), zst.data(), zst.size());
	EXPECT_EQ(ZSTD_getErrorCode(n), ZSTD_error_checksum_wrong);
	ZSTD_freeDCtx(dctx);

	EXPECT_GT(h.calls, 0);
	EXPECT_EQ(h.live, 0);
}

TEST(deps, xz_decodes_streams_made_by_xz)
{
	heap h;
	lzma_allocator alloc = {
		[](void *opaque, size_t nmemb, size_t size) {
			return static_cast<heap *>(opaque)->alloc(nmemb * size);
		},
		[](void *opaque, void *p) { static_cast<heap *>(opaque)->release(p); },
		&h,
	};
	bytes dts = board_dts();

	/* LZMA2 with a CRC64 check; the PowerPC branch filter before LZMA2
	 * with a SHA-256 check. */
	for (const char *name : { "board.dts.xz", "board.dts.ppc.xz" }) {
		SCOPED_TRACE(name);
		bytes xz = test_input(name), out(dts.size());
		uint64_t memlimit = UINT64_MAX;
		size_t in_pos = 0, out_pos = 0;
		EXPECT_EQ(lzma_stream_buffer_decode(&memlimit, 0, &alloc, xz.data(), &in_pos, xz.size(),
						    out.data(), &out_pos, out.size()),
			  LZMA_OK);
		EXPECT_EQ(in_pos, xz.size());
		EXPECT_EQ(out_pos, dts.size());
		EXPECT_TRUE(out == dts);

		/* One flipped byte in the compressed data is reported. */
		xz[xz.size() / 2] ^= 0x01;
		in_pos = out_pos = 0;
		EXPECT_EQ(lzma_stream_buffer_decode(&memlimit, 0, &alloc, xz.data(), &in_pos, xz.size(),
						    out.data(), &out_pos, out.size()),
			  LZMA_DATA_ERROR);
	}
	EXPECT_GT(h.calls, 0);
	EXPECT_EQ(h.live, 0);
}

/* The CRC-32s of an .xz stream (the kernel's own CRC-32 computes them): the
 * stream header's, the block's check and the stream footer's. Each one
 * flipped is a data error. */
TEST(deps, xz_crc32_fields_are_checked)
{
	heap h;
	lzma_allocator alloc = {
		[](void *opaque, size_t nmemb, size_t size) {
			return static_cast<heap *>(opaque)->alloc(nmemb * size);
		},
		[](void *opaque, void *p) { static_cast<heap *>(opaque)->release(p); },
		&h,
	};
	bytes dts = board_dts(), good = test_input("board.dts.crc32.xz"), out(dts.size());
	ASSERT_GT(good.size(), 32u);
	auto decode = [&](const bytes &xz) {
		uint64_t memlimit = UINT64_MAX;
		size_t in_pos = 0, out_pos = 0;
		return lzma_stream_buffer_decode(&memlimit, 0, &alloc, xz.data(), &in_pos, xz.size(), out.data(),
						 &out_pos, out.size());
	};
	ASSERT_EQ(decode(good), LZMA_OK);
	EXPECT_TRUE(out == dts);

	/* The footer's backward size gives the index's length; the block's
	 * four check bytes end where the index begins. */
	size_t footer = good.size() - 12;
	uint32_t backward = good[footer + 4] | good[footer + 5] << 8 | good[footer + 6] << 16 |
			    (uint32_t)good[footer + 7] << 24;
	size_t index = footer - (backward + 1) * 4;
	for (size_t at : { (size_t)8, index - 4, index - 1, footer }) {
		SCOPED_TRACE(at);
		bytes bad = good;
		bad[at] ^= 0x10;
		EXPECT_EQ(decode(bad), LZMA_DATA_ERROR);
	}
	EXPECT_EQ(h.live, 0);
}

namespace {

struct sdk_alloc {
	ISzAlloc base;
	heap *h;
};

void *sdk_alloc_fn(void *p, size_t size)
{
	return reinterpret_cast<sdk_alloc *>(p)->h->alloc(size);
}

void sdk_free_fn(void *p, void *address)
{
	reinterpret_cast<sdk_alloc *>(p)->h->release(address);
}

} // namespace

TEST(deps, lzma_sdk_round_trip_and_lzma_alone_stream)
{
	heap h;
	sdk_alloc a = { { sdk_alloc_fn, sdk_free_fn }, &h };

	bytes data = sample_data(64 * 1024), packed(data.size() + data.size() / 3 + 128);
	CLzmaEncProps props;
	LzmaEncProps_Init(&props);
	props.level = 5;
	props.dictSize = 1 << 16;
	Byte prop_bytes[LZMA_PROPS_SIZE];
	SizeT prop_size = sizeof(prop_bytes), packed_len = packed.size();
	ASSERT_EQ(LzmaEncode(packed.data(), &packed_len, data.data(), data.size(), &props, prop_bytes,
			     &prop_size, 0, nullptr, &a.base, &a.base),
		  SZ_OK);
	EXPECT_EQ(prop_size, (SizeT)LZMA_PROPS_SIZE);
	EXPECT_LT(packed_len, data.size() / 2);

	bytes back(data.size());
	SizeT back_len = back.size(), src_len = packed_len;
	ELzmaStatus status;
	EXPECT_EQ(LzmaDecode(back.data(), &back_len, packed.data(), &src_len, prop_bytes, prop_size,
			     LZMA_FINISH_END, &status, &a.base),
		  SZ_OK);
	EXPECT_EQ(back_len, data.size());
	EXPECT_EQ(src_len, packed_len);
	EXPECT_TRUE(back == data);

	/* The .lzma format of xz(1): 5 property bytes, a 64-bit little-endian
	 * size (all ones: unknown, the stream then ends with a marker). */
	bytes lz = test_input("board.dts.lzma"), dts = board_dts(), out(dts.size());
	ASSERT_GT(lz.size(), 13u);
	uint64_t size = 0;
	for (int i = 7; i >= 0; i--)
		size = size << 8 | lz[5 + i];
	EXPECT_TRUE(size == dts.size() || size == UINT64_MAX);
	SizeT out_len = out.size();
	src_len = lz.size() - 13;
	EXPECT_EQ(LzmaDecode(out.data(), &out_len, lz.data() + 13, &src_len, lz.data(), LZMA_PROPS_SIZE,
			     LZMA_FINISH_END, &status, &a.base),
		  SZ_OK);
	EXPECT_EQ(out_len, dts.size());
	if (size == UINT64_MAX)
		EXPECT_EQ(status, LZMA_STATUS_FINISHED_WITH_MARK);
	EXPECT_TRUE(out == dts);

	EXPECT_GT(h.calls, 0);
	EXPECT_EQ(h.live, 0);
}

TEST(deps, libfdt_checks_dtc_blob)
{
	bytes blob = test_input("board.dtb");
	ASSERT_GE(blob.size(), sizeof(struct fdt_header));
	const void *fdt = blob.data();
	EXPECT_EQ(fdt_check_header(fdt), 0);
	EXPECT_EQ(fdt_totalsize(fdt), blob.size());
	EXPECT_EQ(fdt_check_full(fdt, blob.size()), 0);

	/* The root's strings are those of the source dtc compiled. */
	std::string dts;
	for (unsigned char c : board_dts())
		dts.push_back((char)c);
	int root = fdt_path_offset(fdt, "/");
	ASSERT_GE(root, 0);
	for (const char *prop : { "model", "compatible" }) {
		int len = 0;
		const char *v = static_cast<const char *>(fdt_getprop(fdt, root, prop, &len));
		ASSERT_NE(v, nullptr) << prop;
		ASSERT_GT(len, 0);
		EXPECT_NE(dts.find("\"" + std::string(v) + "\""), std::string::npos) << prop << " " << v;
	}
	EXPECT_GE(fdt_path_offset(fdt, "/chosen"), 0);
	EXPECT_EQ(fdt_path_offset(fdt, "/no-such-node"), -FDT_ERR_NOTFOUND);

	/* Damaged headers (fields are big-endian) are refused. */
	struct damage {
		unsigned offset;
		uint32_t value;
		int err;
	};
	const uint32_t total = fdt_totalsize(fdt);
	const damage cases[] = {
		{ 0, 0xd00dfeee, -FDT_ERR_BADMAGIC },	   /* magic */
		{ 20, 1, -FDT_ERR_BADVERSION },		   /* version */
		{ 4, 8, -FDT_ERR_TRUNCATED },		   /* totalsize below the header */
		{ 8, total, -FDT_ERR_TRUNCATED },	   /* structure block past the end */
		{ 36, total, -FDT_ERR_TRUNCATED },	   /* structure block size */
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.offset);
		bytes bad = blob;
		for (int i = 0; i < 4; i++)
			bad[c.offset + i] = (unsigned char)(c.value >> (24 - 8 * i));
		EXPECT_EQ(fdt_check_header(bad.data()), c.err);
	}
	/* A blob cut short of its stated size. */
	EXPECT_EQ(fdt_check_full(fdt, blob.size() - 1), -FDT_ERR_TRUNCATED);
}
