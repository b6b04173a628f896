#include <memory>
#include <random>

#include "lzo_ref.h"
#include "lzo_test_data.h"
#include "ktest.h"
#include <zelvo/lzo.h>

using namespace lzo_test;

namespace {

using bytes = std::vector<uint8_t>;

struct result {
	int code;
	bytes out; // the bytes produced (out length of the call)
};

// Input and output in exactly sized heap blocks: ASan reports any access
// past either, and the output length must stay within the capacity.
result decode(const bytes &stream, size_t cap)
{
	std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
	std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
	std::copy(stream.begin(), stream.end(), in.get());
	size_t out_len = cap;
	int r = lzo1x_decompress_safe(in.get(), stream.size(), out.get(), &out_len);
	EXPECT_LE(out_len, cap);
	return { r, bytes(out.get(), out.get() + std::min(out_len, cap)) };
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes v;
	for (auto &p : parts)
		v.insert(v.end(), p.begin(), p.end());
	return v;
}

bytes ref_compress(const bytes &in, bool best)
{
	std::vector<uint8_t> wrk(best ? ref_lzo1x_999_mem() : ref_lzo1x_1_mem());
	bytes out(in.size() + in.size() / 16 + 64 + 3);
	size_t out_len = 0;
	int r = best ? ref_lzo1x_999_compress(in.data(), in.size(), out.data(), &out_len, wrk.data())
		     : ref_lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
	EXPECT_EQ(r, 0);
	out.resize(out_len);
	return out;
}

bytes kernel_compress(const bytes &in, int version)
{
	std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
	bytes out(lzo1x_worst_compress(in.size()));
	size_t out_len = out.size();
	int r = (version ? lzorle1x_1_compress : lzo1x_1_compress)(in.data(), in.size(), out.data(),
								    &out_len, wrk.data());
	EXPECT_EQ(r, 0);
	out.resize(out_len);
	return out;
}

const bytes END = { 17, 0, 0 };

} // namespace

class lzo1x_decompress_safe : public lzo_ref_test {};

TEST_F(lzo1x_decompress_safe, hand_built_streams)
{
	const bytes wxyz = { 'w', 'x', 'y', 'z' };
	struct {
		const char *what;
		bytes stream;
		size_t cap;
		int code;
		bytes out;
	} cases[] = {
		{ "empty stream", END, 16, 0, {} },
		{ "empty versioned stream", { 17, 1, 17, 0, 0 }, 16, 0, {} },
		{ "one extra byte", cat({ END, { 0 } }), 16, -8, {} },
		{ "shorter than 3 bytes", { 17, 0 }, 16, -4, {} },
		{ "nothing at all", {}, 16, -4, {} },
		{ "literals then end", cat({ { 21 }, wxyz, END }), 16, 0, wxyz },
		{ "literals, end, extra byte", cat({ { 21 }, wxyz, END, { 9 } }), 16, -8, wxyz },
		// The literal copy wants its bytes and the next instruction's three.
		{ "cut before the end marker", cat({ { 21 }, wxyz, { 17, 0 } }), 16, -4, {} },
		{ "cut after a match", cat({ { 21 }, wxyz, { 0x4c, 0 }, { 17, 0 } }), 16, -4,
		  { 'w', 'x', 'y', 'z', 'w', 'x', 'y' } },
		{ "cut inside the literals", { 21, 'w', 'x' }, 16, -4, {} },
		// Near match of 3 at distance 4: the first byte produced.
		{ "match reaching the output start", cat({ { 21 }, wxyz, { 0x4c, 0 }, END }), 16, 0,
		  { 'w', 'x', 'y', 'z', 'w', 'x', 'y' } },
		// The same at distance 5: one byte before the output.
		{ "match one byte before the output", cat({ { 21 }, wxyz, { 0x50, 0 }, END }), 16, -6, wxyz },
		// Medium match of 10 at distance 1 repeats the last byte.
		{ "length 10 at distance 1", cat({ { 21 }, wxyz, { 40, 0, 0 }, END }), 16, 0,
		  cat({ wxyz, bytes(10, 'z') }) },
		{ "match one byte short of room", cat({ { 21 }, wxyz, { 40, 0, 0 }, END }), 13, -5, wxyz },
		{ "literals one byte short of room", cat({ { 21 }, wxyz, END }), 3, -5, {} },
		// An end marker of length 4 (far match, H = 0, distance part 0).
		{ "end marker of length 4", cat({ { 21 }, wxyz, { 18, 0, 0 } }), 16, -1, wxyz },
		// A zero run in a versioned stream: r = 6, 10 zero bytes, then 1 literal.
		{ "zero run", cat({ { 17, 1, 21 }, wxyz, { 0x1e, 0xfd, 0xff, 0, '!' }, END }), 32, 0,
		  cat({ wxyz, bytes(10, 0), { '!' } }) },
		{ "zero run without room", cat({ { 17, 1, 21 }, wxyz, { 0x1e, 0xfc, 0xff, 0 }, END }), 13, -5,
		  wxyz },
		// The same bytes in a plain stream are a far match at 49151: too far back.
		{ "zero-run bytes in version 0", cat({ { 21 }, wxyz, { 0x1e, 0xfc, 0xff }, END }), 32, -6, wxyz },
	};
	for (auto &c : cases) {
		auto r = decode(c.stream, c.cap);
		EXPECT_EQ(r.code, c.code) << c.what;
		EXPECT_EQ(r.out, c.out) << c.what;
	}
}

TEST_F(lzo1x_decompress_safe, version_0_zero_run_bytes_are_a_far_match)
{
	// 49151 literal bytes, then 0x19 0xfc 0xff: in version 1 a zero run, in
	// version 0 a match of 3 at distance 49151 (H = 1, all distance bits set).
	auto lit = make_data(kind::random, 49151, 1);
	lit[0] = 'A', lit[1] = 'B', lit[2] = 'C';
	bytes stream = { 0 }; // a literal run with a length extension
	size_t n = lit.size() - 18;
	while (n > 255)
		stream.push_back(0), n -= 255;
	stream.push_back((uint8_t)n);
	stream.insert(stream.end(), lit.begin(), lit.end());
	stream.insert(stream.end(), { 0x19, 0xfc, 0xff });
	stream.insert(stream.end(), END.begin(), END.end());

	auto r = decode(stream, lit.size() + 3);
	ASSERT_EQ(r.code, 0);
	EXPECT_EQ(r.out, cat({ lit, { 'A', 'B', 'C' } }));

	bytes ref(lit.size() + 3);
	size_t ref_len = ref.size();
	EXPECT_EQ(ref_lzo1x_decompress_safe(stream.data(), stream.size(), ref.data(), &ref_len), 0);
	EXPECT_EQ(ref, r.out);
}

TEST_F(lzo1x_decompress_safe, length_extension_limit)
{
	// A literal run whose length extension holds 16843007 zero bytes is
	// still read (it then overruns the input); one more is malformed.
	for (size_t zeros : { 16843007u, 16843008u }) {
		bytes stream(1 + zeros + 1, 0);
		stream.back() = 1;
		auto r = decode(stream, 64);
		EXPECT_EQ(r.code, zeros == 16843007u ? -5 : -1) << zeros;
		EXPECT_TRUE(r.out.empty());
	}
	bytes cut(1 + 1000, 0);
	EXPECT_EQ(decode(cut, 64).code, -4) << "input ends inside the extension";
}

// An output one byte short of the decoded size fails at the instruction
// that no longer fits, with the out length counting what came before it.
TEST_F(lzo1x_decompress_safe, output_one_byte_short)
{
	for (kind k : all_kinds) {
		auto in = make_data(k, 3000, 2);
		for (int version : { 0, 1 }) {
			auto s = kernel_compress(in, version);
			auto full = decode(s, in.size());
			ASSERT_EQ(full.code, 0);
			ASSERT_EQ(full.out, in);
			auto r = decode(s, in.size() - 1);
			EXPECT_EQ(r.code, -5) << (int)k;
			EXPECT_LT(r.out.size(), in.size());
			EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), in.begin())) << (int)k;
		}
	}
}

TEST_F(lzo1x_decompress_safe, decodes_liblzo2_lzo1x_1_and_999_streams)
{
	for (kind k : all_kinds)
		for (size_t len : { 0u, 1u, 3u, 4u, 19u, 20u, 21u, 255u, 4096u, 65536u, 200000u }) {
			auto in = make_data(k, len, (uint32_t)len);
			for (bool best : { false, true }) {
				if (best && len > 65536)
					continue; // slow to make, and 64 KiB already spans blocks
				auto s = ref_compress(in, best);
				auto r = decode(s, len);
				ASSERT_EQ(r.code, 0) << (int)k << " " << len << (best ? " 999" : " 1");
				ASSERT_EQ(r.out, in) << (int)k << " " << len << (best ? " 999" : " 1");
			}
		}
	// Every length up to a page at least once, from the best compressor.
	for (size_t len = 0; len <= 4096; len += 1 + len / 64) {
		auto in = make_data(all_kinds[len % 5], len, 7);
		auto r = decode(ref_compress(in, true), len);
		ASSERT_EQ(r.code, 0) << len;
		ASSERT_EQ(r.out, in) << len;
	}
}

// Matches repeating a short period (1 to 9 bytes back) of every length
// around the copy's 8- and 16-byte steps, ending where the room ends or
// well before it: each decodes to exactly its bytes, and a room one byte
// short is refused with what fitted correct.
TEST_F(lzo1x_decompress_safe, short_period_matches_at_and_before_the_end)
{
	for (size_t period = 1; period <= 9; period++)
		for (size_t run = 3; run <= 40; run++)
			for (size_t tail : { 0u, 40u }) {
				bytes in;
				for (size_t i = 0; i < period; i++)
					in.push_back((uint8_t)(0x41 + 7 * i));
				for (size_t i = 0; i < run; i++)
					in.push_back(in[i]);
				for (size_t i = 0; i < tail; i++)
					in.push_back((uint8_t)(i * 37 + 5));
				auto s = ref_compress(in, true);
				auto r = decode(s, in.size());
				ASSERT_EQ(r.code, 0) << period << " " << run << " " << tail;
				ASSERT_EQ(r.out, in) << period << " " << run << " " << tail;
				auto slack = decode(s, in.size() + 64);
				ASSERT_EQ(slack.out, in) << period << " " << run << " " << tail;
				auto shorter = decode(s, in.size() - 1);
				EXPECT_EQ(shorter.code, -5) << period << " " << run << " " << tail;
				EXPECT_TRUE(std::equal(shorter.out.begin(), shorter.out.end(), in.begin()));
			}
}

// Mutated streams: whatever they hold, the decoder stays inside both
// buffers (ASan watches), returns one of its codes, and where either it or
// liblzo2 accepts a plain stream both produce the same bytes.
TEST_F(lzo1x_decompress_safe, survives_mutated_streams)
{
	std::mt19937 rng(8);
	std::vector<std::pair<bytes, size_t>> seeds; // stream, decoded size
	for (kind k : all_kinds)
		for (size_t len : { 64u, 700u, 4096u }) {
			auto in = make_data(k, len, (uint32_t)(len + (int)k));
			seeds.push_back({ kernel_compress(in, 0), len });
			seeds.push_back({ kernel_compress(in, 1), len });
			seeds.push_back({ ref_compress(in, true), len });
		}

	const int codes[] = { 0, -1, -4, -5, -6, -8 };
	size_t agreed = 0;
	for (int iter = 0; iter < 30000; iter++) {
		auto &[orig, size] = seeds[rng() % seeds.size()];
		bytes s = orig;
		for (int m = 1 + rng() % 4; m; m--) {
			size_t pos = s.empty() ? 0 : rng() % s.size();
			switch (rng() % 7) {
			case 0: if (!s.empty()) s[pos] ^= 1u << (rng() % 8); break;
			case 1: if (!s.empty()) s[pos] = rng(); break;
			case 2: if (!s.empty()) s[pos] = rng() % 2 ? 0 : 0xff; break;
			case 3: s.insert(s.begin() + pos, (uint8_t)rng()); break;
			case 4: if (!s.empty()) s.erase(s.begin() + pos); break;
			case 5: s.resize(pos); break;
			case 6: s.insert(s.begin() + pos, 1 + rng() % 300, 0); break;
			}
		}
		size_t cap = rng() % 3 ? size : rng() % (2 * size + 1);
		auto r = decode(s, cap);
		ASSERT_NE(std::find(std::begin(codes), std::end(codes), r.code), std::end(codes)) << r.code;

		if (s.size() >= 5 && s[0] == 17)
			continue; // versioned to the kernel, not to liblzo2
		bytes ref(cap + 1);
		size_t ref_len = cap;
		int rr = ref_lzo1x_decompress_safe(s.data(), s.size(), ref.data(), &ref_len);
		if (rr == 0 || r.code == 0) {
			// liblzo2 takes an end marker of any length; here only 3 is valid.
			if (!(rr == 0 && r.code == -1))
				ASSERT_EQ(r.code, rr) << "iteration " << iter;
			ASSERT_EQ(r.out, bytes(ref.data(), ref.data() + ref_len)) << "iteration " << iter;
			agreed++;
		}
	}
	EXPECT_GT(agreed, 100u) << "the mutations should leave some streams valid";
}
