// The compressors: rtime byte for byte, the choice of compressor for a
// chunk and of decompressor for a stored type, and lzma against the
// independent liblzma decoder and xz encoder.
#include <fstream>
#include <iterator>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/vmalloc.h>
#include "../../../fs/jffs2/compr.h"

#include <lzma.h>

namespace {

using bytes = std::vector<u8>;

bytes read_file(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

struct jffs2_compr : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ASSERT_EQ(jffs2_compressors_init(), 0);
		// The encoder's workspace is made on its first use and kept.
		bytes in(64, 'a'), out(64);
		u32 srclen = in.size(), dstlen = out.size();
		ASSERT_EQ(jffs2_lzma_compressor.compress(in.data(), out.data(), &srclen, &dstlen), 0);
	}
	static void TearDownTestSuite() { jffs2_compressors_exit(); }

	jffs2_sb_info c = {};
	unsigned long live = 0;
	// vfree leaves areas to a lazy flush, whose records are slab objects too.
	void SetUp() override
	{
		vm_unmap_aliases();
		live = ktest_slab_live_objects();
	}
	void TearDown() override
	{
		vm_unmap_aliases();
		EXPECT_EQ(ktest_slab_live_objects(), live);
	}

	int decompress(u16 type, bytes in, bytes &out)
	{
		return jffs2_decompress(&c, nullptr, type, in.data(), out.data(), in.size(), out.size());
	}
};

TEST_F(jffs2_compr, rtime_compress)
{
	struct {
		bytes in;
		u32 cap;
		bool ok;
		bytes out;
	} cases[] = {
		{{0x41, 0x41, 0x41, 0x41}, 4, true, {0x41, 0x03}},
		// 41 00 42 02 would be no shorter than the four bytes it stands for.
		{{0x41, 0x42, 0x41, 0x42}, 4, false, {}},
		{{0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42}, 8, true, {0x41, 0x00, 0x42, 0x06}},
		{{0x41, 0x41, 0x41, 0x41}, 3, false, {}},
		{{}, 8, false, {}},
	};
	for (auto &k : cases) {
		bytes out(k.cap + 1, 0xee);
		u32 srclen = k.in.size(), dstlen = k.cap;
		int ret = jffs2_rtime_compressor.compress(k.in.data(), out.data(), &srclen, &dstlen);
		EXPECT_EQ(ret == 0, k.ok) << k.in.size() << " bytes, capacity " << k.cap;
		if (!k.ok)
			continue;
		EXPECT_EQ(srclen, k.in.size());
		EXPECT_EQ(bytes(out.begin(), out.begin() + dstlen), k.out);
		EXPECT_EQ(out[k.cap], 0xee) << "wrote past the capacity";
	}
}

TEST_F(jffs2_compr, rtime_decompress)
{
	bytes eight(8), five(5), pattern(8), two(2);
	EXPECT_EQ(decompress(JFFS2_COMPR_RTIME, {0x41, 0x07}, eight), 0);
	EXPECT_EQ(eight, bytes(8, 0x41));
	KlogCapture log;
	EXPECT_EQ(decompress(JFFS2_COMPR_RTIME, {0x41, 0x07}, five), 1) << "the run passes destlen";
	EXPECT_TRUE(log.contains("jffs2: Decompressor \"rtime\" returned 1"));
	EXPECT_EQ(decompress(JFFS2_COMPR_RTIME, {0x41, 0x00, 0x42, 0x06}, pattern), 0);
	EXPECT_EQ(pattern, (bytes{0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41, 0x42}));
	// Stored data that ends before the output is full fails instead of being read past.
	EXPECT_NE(decompress(JFFS2_COMPR_RTIME, {0x41}, two), 0);
	EXPECT_NE(decompress(JFFS2_COMPR_RTIME, {0x41, 0x00}, two), 0);
	EXPECT_NE(decompress(JFFS2_COMPR_RTIME, {}, two), 0);
	// A usercompr byte means nothing below type 7.
	EXPECT_EQ(decompress(JFFS2_COMPR_RTIME | 0x100, {0x41, 0x01}, two), 0);
	EXPECT_EQ(two, bytes(2, 0x41));
}

TEST_F(jffs2_compr, random_bytes_are_stored)
{
	std::mt19937 rng(310);
	bytes data(4096);
	for (auto &b : data)
		b = (u8)rng();
	struct {
		u32 datalen, cdatalen, want;
		bool store;
	} cases[] = {
		{4096, 4096, 4096, false},
		// The node stands for as many bytes as fit.
		{4096, 1000, 1000, false},
		// And never for more than the chunk holds.
		{100, 4096, 100, true},
	};
	for (const auto &k : cases) {
		c.mount_opts.override_compr = k.store;
		unsigned char *out = nullptr;
		u32 datalen = k.datalen, cdatalen = k.cdatalen;
		EXPECT_EQ(jffs2_compress(&c, nullptr, data.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_NONE);
		EXPECT_EQ(out, data.data());
		EXPECT_EQ(datalen, k.want);
		EXPECT_EQ(cdatalen, k.want);
		jffs2_free_comprbuf(out, data.data());
	}
}

TEST_F(jffs2_compr, modes_and_stored_types)
{
	bytes text = read_file(JFFS2_CHUNK);
	ASSERT_EQ(text.size(), 4096u);
	unsigned char *out = nullptr;
	u32 datalen = text.size(), cdatalen = text.size();
	// Priority: lzma (70) before rtime (50).
	EXPECT_EQ(jffs2_compress(&c, nullptr, text.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_LZMA);
	EXPECT_EQ(datalen, 4096u);
	EXPECT_LT(cdatalen, 1024u);
	jffs2_free_comprbuf(out, text.data());

	c.mount_opts.override_compr = true;
	c.mount_opts.compr = JFFS2_COMPR_MODE_NONE;
	datalen = cdatalen = text.size();
	EXPECT_EQ(jffs2_compress(&c, nullptr, text.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_NONE);
	EXPECT_EQ(out, text.data());
	KlogCapture log;
	c.mount_opts.compr = 7;
	EXPECT_EQ(jffs2_compress(&c, nullptr, text.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_NONE);
	EXPECT_TRUE(log.contains("jffs2: unknown compression mode"));

	bytes four(4, 0xee);
	EXPECT_EQ(decompress(JFFS2_COMPR_NONE, {1, 2, 3, 4}, four), 0);
	EXPECT_EQ(four, (bytes{1, 2, 3, 4}));
	EXPECT_EQ(decompress(JFFS2_COMPR_ZERO | 0x300, {}, four), 0);
	EXPECT_EQ(four, bytes(4, 0));
	EXPECT_EQ(decompress(JFFS2_COMPR_NONE, {1, 2}, four), -EIO) << "fewer stored bytes than it stands for";

	struct {
		u16 type;
		const char *message;
	} missing[] = {
		{0x07, "jffs2: compression type 0x07 not available"},
		{JFFS2_COMPR_LZMA | 1 << 8, "jffs2: compression type 0x108 not available"},
		{0x03, "jffs2: compression type 0x03 not available"},
	};
	for (const auto &k : missing) {
		KlogCapture l;
		EXPECT_EQ(decompress(k.type, {1, 2, 3, 4}, four), -EIO);
		EXPECT_TRUE(l.contains(k.message)) << k.message;
	}
}

// The independent decoder: liblzma's raw LZMA1 with the compressor's properties.
bytes liblzma_decode(const bytes &in, size_t size)
{
	lzma_options_lzma opt = {};
	opt.dict_size = 8192;
	opt.lc = 0;
	opt.lp = 0;
	opt.pb = 0;
	// The size is known and no end marker may follow the data.
	opt.ext_flags = 0;
	opt.ext_size_low = (uint32_t)size;
	opt.ext_size_high = 0;
	lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	bytes out(size);
	size_t in_pos = 0, out_pos = 0;
	lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, in.data(), &in_pos, in.size(), out.data(), &out_pos,
					    out.size());
	EXPECT_EQ(r, LZMA_OK);
	out.resize(out_pos);
	return out;
}

TEST_F(jffs2_compr, lzma_speaks_raw_lzma1)
{
	bytes text = read_file(JFFS2_CHUNK), xz_stream = read_file(JFFS2_CHUNK_LZMA1);
	ASSERT_EQ(text.size(), 4096u);
	ASSERT_FALSE(xz_stream.empty());

	bytes packed(text.size());
	u32 srclen = text.size(), dstlen = packed.size();
	ASSERT_EQ(jffs2_lzma_compressor.compress(text.data(), packed.data(), &srclen, &dstlen), 0);
	EXPECT_EQ(srclen, text.size());
	packed.resize(dstlen);
	EXPECT_EQ(liblzma_decode(packed, text.size()), text);
	bytes back(text.size());
	EXPECT_EQ(decompress(JFFS2_COMPR_LZMA, packed, back), 0);
	EXPECT_EQ(back, text);

	// The other way: xz's stream read by the compressor's decoder.
	bytes from_xz(text.size());
	EXPECT_EQ(decompress(JFFS2_COMPR_LZMA, xz_stream, from_xz), 0);
	EXPECT_EQ(from_xz, text);

	// Too little room fails the compressor; cut or damaged data fails the decoder.
	bytes small(16);
	srclen = text.size();
	dstlen = small.size();
	EXPECT_NE(jffs2_lzma_compressor.compress(text.data(), small.data(), &srclen, &dstlen), 0);
	bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
	EXPECT_NE(decompress(JFFS2_COMPR_LZMA, cut, back), 0);
	bytes longer(text.size() + 1);
	EXPECT_NE(decompress(JFFS2_COMPR_LZMA, packed, longer), 0) << "the stream ends short of dsize";
}

// One decoder serves every node: a refused node (too short for the range
// coder's five bytes, cut, or damaged) leaves nothing behind for the next.
TEST_F(jffs2_compr, lzma_decoder_starts_afresh_for_every_node)
{
	bytes text = read_file(JFFS2_CHUNK);
	ASSERT_EQ(text.size(), 4096u);
	bytes packed(text.size());
	u32 srclen = text.size(), dstlen = packed.size();
	ASSERT_EQ(jffs2_lzma_compressor.compress(text.data(), packed.data(), &srclen, &dstlen), 0);
	packed.resize(dstlen);

	bytes damaged = packed;
	damaged[damaged.size() / 3] ^= 0x5a;
	const bytes refused[] = {bytes(packed.begin(), packed.begin() + 4), bytes(packed.begin(), packed.begin() + 5),
				 bytes(packed.begin(), packed.end() - 1), damaged};
	for (const bytes &bad : refused) {
		bytes out(text.size());
		EXPECT_NE(decompress(JFFS2_COMPR_LZMA, bad, out), 0) << bad.size();
		bytes back(text.size());
		ASSERT_EQ(decompress(JFFS2_COMPR_LZMA, packed, back), 0) << bad.size();
		EXPECT_EQ(back, text);
	}

	// The shortest node that decodes: six zero bytes give one zero byte (the
	// range coder's five, and one more its first literal needs); five or
	// four are refused.
	bytes one(1, 0xff);
	EXPECT_EQ(decompress(JFFS2_COMPR_LZMA, bytes(6, 0), one), 0);
	EXPECT_EQ(one[0], 0);
	EXPECT_NE(decompress(JFFS2_COMPR_LZMA, bytes(5, 0), one), 0);
	EXPECT_NE(decompress(JFFS2_COMPR_LZMA, bytes(4, 0), one), 0);
	// An empty page needs the range coder's five bytes only; four are refused.
	bytes none;
	EXPECT_EQ(decompress(JFFS2_COMPR_LZMA, bytes(5, 0), none), 0);
	EXPECT_NE(decompress(JFFS2_COMPR_LZMA, bytes(4, 0), none), 0);
}

} // namespace
