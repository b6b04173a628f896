/*
 * Tests four LZO1X compressors, plain (version 0) and run-length aware (version 1), each in an
 * unchecked and a checked form. compress runs one of them on exactly sized buffers, and
 * round_trips decodes the stream with liblzo2 or the kernel's decoder. Where the choice of
 * instructions matters, walk splits the stream into operations that the test can inspect. Only
 * version 0 streams go to liblzo2.
 */
#include <memory>
#include <random>

#include "lzo_ref.h"
#include "lzo_test_data.h"
#include "ktest.h"
#include <zelvo/lzo.h>
#include <zelvo/unaligned.h>

using namespace lzo_test;

namespace {

// Exactly sized heap copies, so that ASan sees any access past either end.
struct exact_buf {
	std::unique_ptr<uint8_t[]> mem;
	uint8_t *p;
	// The n usable bytes end where the allocation ends, whatever the alignment. mem must stay
	// declared before p, since p is initialised from it.
	exact_buf(size_t n, size_t align) : mem(new uint8_t[n + align]), p(mem.get() + align) {}
};

struct compressor {
	const char *name;
	int (*fn)(const unsigned char *, size_t, unsigned char *, size_t *, void *);
	int version;
	bool safe;
};

// Tests index this table: entries 0 and 1 must stay the unchecked forms of version 0 and 1, and
// entry 2 the checked form of version 0.
const compressor compressors[] = {
	{ "lzo1x_1_compress", lzo1x_1_compress, 0, false },
	{ "lzorle1x_1_compress", lzorle1x_1_compress, 1, false },
	{ "lzo1x_1_compress_safe", lzo1x_1_compress_safe, 0, true },
	{ "lzorle1x_1_compress_safe", lzorle1x_1_compress_safe, 1, true },
};

std::vector<uint8_t> compress(const compressor &c, const uint8_t *in, size_t n, size_t align = 0)
{
	// Shared by all calls and never cleared, so a compressor starts with whatever the previous one
	// left here.
	static std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
	exact_buf in_copy(n, align);
	std::copy(in, in + n, in_copy.p);
	size_t cap = lzo1x_worst_compress(n);
	exact_buf out(cap, align);
	size_t out_len = cap;
	int r = c.fn(in_copy.p, n, out.p, &out_len, wrk.data());
	EXPECT_EQ(r, 0) << c.name;
	EXPECT_LE(out_len, cap) << c.name;
	return std::vector<uint8_t>(out.p, out.p + out_len);
}

std::vector<uint8_t> compress(const compressor &c, const std::vector<uint8_t> &in)
{
	return compress(c, in.data(), in.size());
}

// Decodes with liblzo2 (plain streams) or with the kernel (either version).
bool round_trips(const std::vector<uint8_t> &stream, const uint8_t *in, size_t n, bool with_liblzo)
{
	// The output has room for exactly n bytes, and the length is compared too, so a decoder that
	// stops early fails as well.
	exact_buf out(n, 0);
	size_t out_len = n;
	int r = with_liblzo ? ref_lzo1x_decompress_safe(stream.data(), stream.size(), out.p, &out_len)
			    : lzo1x_decompress_safe(stream.data(), stream.size(), out.p, &out_len);
	return r == 0 && out_len == n && std::equal(in, in + n, out.p);
}

// The instructions of a stream, read from the format description alone.
struct lzo_op {
	char kind; // 'L' literals, 'M' match, 'Z' zero run, 'E' end marker
	size_t len;
	size_t dist;
};

// Returns true only if the stream ends exactly at its end marker. state holds what came before an
// instruction: 0 for no literals, 1 to 3 for that many literals after a match, 4 for a longer
// literal run. It decides how first bytes below 16 are read.
bool walk(const std::vector<uint8_t> &st, std::vector<lzo_op> &ops)
{
	const uint8_t *s = st.data();
	size_t n = st.size(), i = 0, state = 0;
	int version = 0;
	// Long lengths: each zero byte adds 255 and the first non-zero byte ends the count. With base
	// 15, the bytes 0 0 5 give 15 + 510 + 5 = 530.
	auto ext = [&](size_t base, size_t &len) {
		size_t z = 0;
		while (i < n && s[i] == 0)
			z++, i++;
		if (i >= n)
			return false;
		len = base + 255 * z + s[i++];
		return true;
	};
	// A bare version 0 end marker also begins with 17 but is only three bytes long, so the size
	// check tells it from a version header.
	if (n >= 5 && s[0] == 17) {
		version = s[1];
		i = 2;
	}
	if (i < n && s[i] > 17) {
		size_t t = s[i++] - 17;
		ops.push_back({ 'L', t, 0 });
		i += t;
		state = t < 4 ? t : 4;
	}
	while (i < n) {
		size_t t = s[i++], len, v;
		if (t < 16 && state == 0) {
			if (t == 0) {
				if (!ext(15, len))
					return false;
				len += 3;
			} else {
				len = t + 3;
			}
			ops.push_back({ 'L', len, 0 });
			// Literals are skipped without a bounds check; a count that runs past the end stops
			// the loop, and walk returns false.
			i += len;
			state = 4;
			continue;
		}
		// The zero run test below reads two bytes ahead. Even a match with one more byte is
		// followed by the end marker, so this refuses no complete stream.
		if (i + 2 > n)
			return false;
		if (t < 16) {
			size_t b = s[i++];
			// After a literal run this is a 3-byte match at distance 2049 to 3072, otherwise a
			// 2-byte match at distance 1 to 1024.
			ops.push_back({ 'M', state == 4 ? 3u : 2u,
					(state == 4 ? 2049 : 1) + (t >> 2) + (b << 2) });
			state = t & 3;
		} else if (t >= 64) {
			size_t b = s[i++];
			// For example, t = 109 and b = 2 give length 3 + 1 = 4, distance 1 + 3 + 16 = 20 and
			// one literal to follow.
			ops.push_back({ 'M', (t >> 5) + 1, 1 + ((t >> 2) & 7) + (b << 3) });
			state = t & 3;
		} else if (t >= 32) {
			len = (t & 31) + 2;
			if ((t & 31) == 0 && !ext(33, len))
				return false;
			if (i + 2 > n)
				return false;
			v = get_unaligned_le16(s + i);
			i += 2;
			ops.push_back({ 'M', len, 1 + (v >> 2) });
			// Must come before the far match branch, which shares these first bytes. The length
			// has 11 bits plus 4, so one run covers 4 to 2051 zeros.
			state = v & 3;
		} else if (version && t >= 0x18 && (get_unaligned_le16(s + i) & 0xfffc) == 0xfffc) {
			if (i + 3 > n)
				return false;
			ops.push_back({ 'Z', (((size_t)s[i + 2] << 3) | (t & 7)) + 4, 0 });
			state = s[i] & 3;
			i += 3;
		} else {
			len = (t & 7) + 2;
			if ((t & 7) == 0 && !ext(9, len))
				return false;
			if (i + 2 > n)
				return false;
			v = get_unaligned_le16(s + i);
			i += 2;
			size_t d = ((t & 8) << 11) + (v >> 2);
			// Distance 16384 fits the previous match form, which leaves zero free here to mark the
			// end. The marker 17 0 0 decodes to length 3.
			if (d == 0) {
				ops.push_back({ 'E', len, 0 });
				return i == n && len == 3;
			}
			ops.push_back({ 'M', len, d + 16384 });
			state = v & 3;
		}
		if (state) {
			ops.push_back({ 'L', state, 0 });
			i += state;
		}
	}
	return false;
}

size_t count(const std::vector<lzo_op> &ops, char kind)
{
	return std::count_if(ops.begin(), ops.end(), [&](const lzo_op &o) { return o.kind == kind; });
}

} // namespace

class lzo1x_compress : public lzo_ref_test {};

TEST_F(lzo1x_compress, empty_input_gives_the_bare_end_marker)
{
	for (auto &c : compressors) {
		auto s = compress(c, nullptr, 0);
		std::vector<uint8_t> want = c.version ? std::vector<uint8_t>{ 17, 1, 17, 0, 0 }
						      : std::vector<uint8_t>{ 17, 0, 0 };
		EXPECT_EQ(s, want) << c.name;
		EXPECT_TRUE(round_trips(s, nullptr, 0, false)) << c.name;
	}
}

TEST_F(lzo1x_compress, twenty_bytes_are_one_initial_literal_run)
{
	auto in = make_data(kind::random, 20, 1);
	// An initial run stores its length plus 17 in the first byte: 20 + 17 = 37.
	std::vector<uint8_t> want = { 37 };
	want.insert(want.end(), in.begin(), in.end());
	want.insert(want.end(), { 17, 0, 0 });
	EXPECT_EQ(compress(compressors[0], in), want);
	EXPECT_EQ(compress(compressors[2], in), want);
	want.insert(want.begin(), { 17, 1 });
	EXPECT_EQ(compress(compressors[1], in), want);
}

TEST_F(lzo1x_compress, zeros_are_a_zero_run_only_in_version_1)
{
	std::vector<uint8_t> zeros(64, 0);
	std::vector<lzo_op> v0, v1;
	auto s0 = compress(compressors[0], zeros), s1 = compress(compressors[1], zeros);
	ASSERT_TRUE(walk(s0, v0));
	ASSERT_TRUE(walk(s1, v1));
	EXPECT_EQ(count(v0, 'Z'), 0u);
	EXPECT_GE(count(v0, 'M'), 1u);
	EXPECT_EQ(count(v1, 'Z'), 1u);
	EXPECT_EQ(count(v1, 'M'), 0u);
	EXPECT_TRUE(round_trips(s0, zeros.data(), 64, true));
	EXPECT_TRUE(round_trips(s1, zeros.data(), 64, false));

	// Runs longer than one instruction holds (2051 bytes) take several.
	std::vector<uint8_t> many(10000, 0);
	std::vector<lzo_op> ops;
	auto s = compress(compressors[1], many);
	ASSERT_TRUE(walk(s, ops));
	EXPECT_GE(count(ops, 'Z'), 4u);
	for (auto &o : ops)
		if (o.kind == 'Z')
			EXPECT_LE(o.len, 2051u);
	EXPECT_TRUE(round_trips(s, many.data(), many.size(), false));
}

// A far match at distance 0x4000 + 0x403f of 261..264 bytes would read back
// as a zero run in version 1, so it is cut to 260 there (and only there).
TEST_F(lzo1x_compress, far_match_that_would_read_as_zero_run_is_cut_to_260)
{
	// Length 262 is stored as 262 - 9 = 0xfd, and the low distance byte is 0x3f << 2 = 0xfc, or
	// 0xff with three literals following. Together they match the 0xfffc pattern of a zero run.
	// Length 260 stores 0xfb, which cannot.
	const size_t p1 = 10, dist = 0x4000 + 0x403f, len = 262;
	auto in = make_data(kind::random, p1 + dist + len + 40, 2);
	auto seg = make_data(kind::random, len, 3);
	std::copy(seg.begin(), seg.end(), in.begin() + p1);
	std::fill(in.begin() + p1 + len + 40, in.begin() + p1 + dist, 0);
	std::copy(seg.begin(), seg.end(), in.begin() + p1 + dist);
	// Makes the byte after the second copy differ from the one after the first, so the match
	// cannot grow beyond 262.
	in[p1 + dist + len] = in[p1 + len] ^ 1;

	for (int version : { 0, 1 }) {
		auto s = compress(compressors[version], in);
		std::vector<lzo_op> ops;
		ASSERT_TRUE(walk(s, ops)) << version;
		auto far = std::find_if(ops.begin(), ops.end(),
					[&](const lzo_op &o) { return o.kind == 'M' && o.dist == dist; });
		ASSERT_NE(far, ops.end()) << version;
		EXPECT_EQ(far->len, version ? 260u : 262u) << version;
		EXPECT_TRUE(round_trips(s, in.data(), in.size(), version == 0)) << version;
	}
}

// Every write of the checked forms is guarded: any capacity short of the
// stream fails with -5 (writing nothing past it), the exact one succeeds
// with the unchecked form's stream.
TEST_F(lzo1x_compress, safe_forms_check_every_write)
{
	static std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
	for (kind k : all_kinds)
		for (int version : { 0, 1 }) {
			auto in = make_data(k, 400, 4);
			auto want = compress(compressors[version], in);
			auto fn = version ? lzorle1x_1_compress_safe : lzo1x_1_compress_safe;
			for (size_t cap = 0; cap <= want.size(); cap++) {
				// The buffer is as small as the stated capacity, so ASan reports a write that a
				// missing check lets through.
				exact_buf out(cap, 0);
				size_t out_len = cap;
				int r = fn(in.data(), in.size(), out.p, &out_len, wrk.data());
				if (cap < want.size()) {
					ASSERT_EQ(r, -5) << (int)k << " v" << version << " cap " << cap;
					EXPECT_EQ(out_len, cap) << "length left unset";
				} else {
					ASSERT_EQ(r, 0);
					EXPECT_EQ(std::vector<uint8_t>(out.p, out.p + out_len), want);
				}
			}
		}
}

// Plain streams decode with liblzo2, versioned ones with the kernel, for
// every length up to a page at every alignment of input and output.
TEST_F(lzo1x_compress, streams_decode_to_the_input_for_every_length_and_alignment)
{
	for (size_t len = 0; len <= 4096; len++) {
		// The kinds take turns by length, so each length is tried with one kind at all eight
		// alignments.
		auto in = make_data(all_kinds[len % 5], len, (uint32_t)len);
		for (size_t align = 0; align < 8; align++) {
			auto s0 = compress(compressors[0], in.data(), len, align);
			ASSERT_TRUE(round_trips(s0, in.data(), len, true)) << len << "@" << align;
			auto s1 = compress(compressors[1], in.data(), len, align);
			ASSERT_TRUE(round_trips(s1, in.data(), len, false)) << len << "@" << align;
		}
	}
}

TEST_F(lzo1x_compress, multi_block_inputs_decode_to_the_input)
{
	for (kind k : all_kinds)
		for (size_t len : { 49151u, 49152u, 49153u, 100000u, 262144u }) {
			auto in = make_data(k, len, 5);
			for (auto &c : compressors) {
				auto s = compress(c, in);
				EXPECT_LE(s.size(), lzo1x_worst_compress(len));
				ASSERT_TRUE(round_trips(s, in.data(), len, c.version == 0)) << c.name << " " << len;
				// Version 0 streams are decoded a second time with the kernel's decoder, which has
				// to accept both versions.
				if (c.version == 0)
					ASSERT_TRUE(round_trips(s, in.data(), len, false)) << c.name << " " << len;
			}
		}
}
