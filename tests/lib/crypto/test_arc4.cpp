/*
 * Checks the kernel's RC4 key set-up and its stream function against the RFC 6229 keystreams and
 * against a plain implementation written here. The context carries the stream position from call
 * to call, so a message cut into pieces must come out the same as one processed whole. Encryption
 * is an XOR with the keystream, which lets the tests read the keystream directly by encrypting
 * zeros.
 */
#include <random>

#include "ktest.h"
#include <crypto/arc4.h>
#include <zelvo/string.h>

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &h)
{
	bytes v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

// Textbook RC4, for keys and splits beyond the published vectors.
bytes ref_keystream(const bytes &key, size_t n)
{
	uint8_t S[256];
	for (int i = 0; i < 256; i++)
		S[i] = i;
	// Key scheduling: the key repeats over the 256 swaps, so it must not be empty, and key bytes
	// past the 256th would have no effect.
	for (int i = 0, j = 0; i < 256; i++) {
		j = (j + S[i] + key[i % key.size()]) & 255;
		std::swap(S[i], S[j]);
	}
	bytes out;
	// Both indices restart at zero for generation, and i moves before its first use, so the first
	// output step works with S[1].
	for (int i = 0, j = 0; out.size() < n;) {
		i = (i + 1) & 255;
		j = (j + S[i]) & 255;
		std::swap(S[i], S[j]);
		out.push_back(S[(S[i] + S[j]) & 255]);
	}
	return out;
}

} // namespace

// RFC 6229: keys 01 02 03 ..., keystream at offsets 0 and 16.
TEST(arc4, rfc6229_keystreams)
{
	const struct {
		size_t key_len;
		const char *at0, *at16;
	} cases[] = {
		{ 5, "b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919" },
		{ 7, "293f02d47f37c9b633f2af5285feb46b", "e620f1390d19bd84e2e0fd752031afc1" },
		{ 8, "97ab8a1bf0afb96132f2f67258da15a8", "8263efdb45c4a18684ef87e6b19e5b09" },
		{ 10, "ede3b04643e586cc907dc21851709902", "03516ba78f413beb223aa5d4d2df6711" },
		{ 16, "9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c" },
		{ 24, "0595e57fe5f0bb3c706edac8a4b2db11", "dfde31344a1af769c74f070aee9e2326" },
		{ 32, "eaa6bd25880bf93d3f5d1e4ca2611d91", "cfa45c9f7e714b54bdfa80027cb14380" },
	};
	for (auto &c : cases) {
		bytes key(c.key_len);
		for (size_t i = 0; i < c.key_len; i++)
			key[i] = i + 1;
		arc4_context ctx;
		ASSERT_EQ(arc4_setkey(&ctx, key.data(), (unsigned)key.size()), 0);
		// The context stores the index for the next byte, already advanced to 1, where the
		// reference keeps 0 and increments first.
		EXPECT_EQ(ctx.index_x, 1u);
		EXPECT_EQ(ctx.index_y, 0u);
		bytes zeros(32, 0), out(32);
		arc4_crypt(&ctx, out.data(), zeros.data(), 32);
		EXPECT_EQ(bytes(out.begin(), out.begin() + 16), unhex(c.at0)) << c.key_len;
		EXPECT_EQ(bytes(out.begin() + 16, out.end()), unhex(c.at16)) << c.key_len;
	}
}

TEST(arc4, split_calls_and_in_place_equal_one_call)
{
	std::mt19937 rng(1);
	for (int iter = 0; iter < 50; iter++) {
		// Keys run from 1 to 256 bytes and data from 16 to 315. The minimum of 16 leaves room for
		// the fixed pieces of 7 and 9 bytes.
		bytes key(1 + rng() % 256), data(16 + rng() % 300);
		for (auto &b : key)
			b = rng();
		for (auto &b : data)
			b = rng();
		auto ks = ref_keystream(key, data.size());

		// 7 then 9 bytes, then the rest in random pieces, in place.
		arc4_context ctx;
		arc4_setkey(&ctx, key.data(), (unsigned)key.size());
		bytes buf = data;
		size_t off = 0;
		for (size_t n : { 7u, 9u }) {
			arc4_crypt(&ctx, buf.data() + off, buf.data() + off, (unsigned)n);
			off += n;
		}
		while (off < buf.size()) {
			// Pieces are 0 to 39 bytes, capped at what is left. A draw of 0 makes no progress but
			// exercises the empty call, which must leave the whole context as it was.
			size_t n = std::min<size_t>(rng() % 40, buf.size() - off);
			arc4_context before = ctx;
			arc4_crypt(&ctx, buf.data() + off, buf.data() + off, (unsigned)n);
			if (n == 0)
				EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0) << "length 0 touches nothing";
			off += n;
		}
		// One lost or repeated keystream byte at any split would shift the rest, so comparing byte
		// by byte points at the piece where it happened.
		for (size_t i = 0; i < data.size(); i++)
			ASSERT_EQ(buf[i], (uint8_t)(data[i] ^ ks[i])) << iter << "/" << i;
	}
}
