/*
 * Checks the kernel's AES tables, key expansion and single-block encryption and decryption against
 * three sources: an S-box computed from its definition, the FIPS-197 example vectors, and
 * OpenSSL's ECB mode on random data. The block tests first expand a key into an aes_context, which
 * both directions then take their round keys from. The helpers in the unnamed namespace build
 * inputs and expected bytes without calling the kernel's AES.
 */
#include <openssl/evp.h>
#include <random>
#include <set>

#include "ktest.h"
#include <crypto/aes.h>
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

bytes counting(size_t n)
{
	bytes v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = i;
	return v;
}

const EVP_CIPHER *ecb(size_t key_len)
{
	return key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

bytes openssl_ecb(const bytes &key, const uint8_t *in, size_t n, bool enc)
{
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	// The spare 16 bytes allow for the extra block that OpenSSL's update call may write. With
	// padding off, n must be a multiple of 16 or the final call fails; the resize below then trims
	// the result to n bytes.
	bytes out(n + 16);
	int len = 0, fin = 0;
	EXPECT_EQ(EVP_CipherInit_ex(c, ecb(key.size()), nullptr, key.data(), nullptr, enc), 1);
	EVP_CIPHER_CTX_set_padding(c, 0);
	EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &len, in, (int)n), 1);
	EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + len, &fin), 1);
	EVP_CIPHER_CTX_free(c);
	out.resize(len + fin);
	return out;
}

// The S-box from its definition: inverse in GF(2^8), then the affine map.
uint8_t sbox_of(uint8_t a)
{
	// Shift-and-add product in GF(2^8): x doubles on each step, and a bit shifted out of the top
	// is folded back as 0x1b, so 0x80 doubled becomes 0x1b.
	auto mul = [](uint8_t x, uint8_t y) {
		uint8_t r = 0;
		for (; y; y >>= 1, x = (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)))
			if (y & 1)
				r ^= x;
		return r;
	};
	uint8_t inv = 0;
	// Zero has no inverse, so the test on a skips the search and leaves inv at 0, which makes
	// sbox_of(0) equal 0x63.
	for (int b = 1; b < 256 && a; b++)
		if (mul(a, (uint8_t)b) == 1)
			inv = (uint8_t)b;
	uint8_t s = inv;
	// Adds inv rotated left by 1 to 4 bits. For a = 1 the inverse is 1, the sum is 01^02^04^08^10
	// = 1f, and the final XOR with 63 gives 7c.
	for (int i = 1; i < 5; i++)
		s ^= (uint8_t)((inv << i) | (inv >> (8 - i)));
	return s ^ 0x63;
}

} // namespace

TEST(aes, tables_are_the_fips_197_s_boxes)
{
	for (int i = 0; i < 256; i++) {
		EXPECT_EQ(crypto_aes_sbox[i], sbox_of((uint8_t)i)) << i;
		// Going through the forward table for all 256 inputs also shows that it is a permutation,
		// since two equal entries could not both map back.
		EXPECT_EQ(crypto_aes_inv_sbox[crypto_aes_sbox[i]], i) << i;
	}
	EXPECT_EQ((uintptr_t)crypto_aes_sbox % 32, 0u);
	EXPECT_EQ((uintptr_t)crypto_aes_inv_sbox % 32, 0u);
	// The pre-reads of each table cover all of it and XOR to zero per word.
	const int enc[4][4] = { { 0, 64, 134, 195 }, { 16, 82, 158, 221 }, { 32, 96, 160, 234 }, { 48, 112, 186, 241 } };
	const int dec[4][4] = { { 0, 64, 129, 200 }, { 16, 83, 150, 212 }, { 32, 96, 160, 236 }, { 48, 112, 187, 247 } };
	// Dividing an index by 16 gives its 16-byte row, so 134 falls in row 8. Sixteen indices
	// landing in sixteen different rows touch the whole table, and a zero XOR means that mixing
	// the four values into a word leaves it unchanged.
	std::set<int> lines_e, lines_d;
	for (int w = 0; w < 4; w++) {
		uint8_t xe = 0, xd = 0;
		for (int k = 0; k < 4; k++) {
			xe ^= crypto_aes_sbox[enc[w][k]], lines_e.insert(enc[w][k] / 16);
			xd ^= crypto_aes_inv_sbox[dec[w][k]], lines_d.insert(dec[w][k] / 16);
		}
		EXPECT_EQ(xe, 0) << w;
		EXPECT_EQ(xd, 0) << w;
	}
	EXPECT_EQ(lines_e.size(), 16u);
	EXPECT_EQ(lines_d.size(), 16u);
}

// FIPS-197 appendix C, each key size both ways, aligned, unaligned and in place.
TEST(aes, fips_197_examples)
{
	const bytes pt = unhex("00112233445566778899aabbccddeeff");
	const struct {
		size_t key_len;
		const char *ct;
	} cases[] = {
		{ 16, "69c4e0d86a7b0430d8cdb78070b4c55a" },
		{ 24, "dda97ca4864cdfe06eaf70a0ec0d7191" },
		{ 32, "8ea2b7ca516745bfeafc49904b496089" },
	};
	for (auto &c : cases) {
		aes_context ctx;
		ASSERT_EQ(aes_expandkey(&ctx, counting(c.key_len).data(), (unsigned)c.key_len), 0);
		EXPECT_EQ(ctx.key_length, c.key_len);
		bytes ct = unhex(c.ct);
		// Output sits at twice the input's offset, so the pairs are 0/0, 1/2 and 3/6. The furthest
		// byte used is 21, well inside the 40.
		for (size_t align : { 0u, 1u, 3u }) {
			uint8_t in[40], out[40];
			std::copy(pt.begin(), pt.end(), in + align);
			aes_encrypt(&ctx, out + 2 * align, in + align);
			EXPECT_EQ(bytes(out + 2 * align, out + 2 * align + 16), ct) << c.key_len << "@" << align;
			aes_decrypt(&ctx, in + align, out + 2 * align);
			EXPECT_EQ(bytes(in + align, in + align + 16), pt) << c.key_len << "@" << align;
			aes_encrypt(&ctx, in + align, in + align);
			EXPECT_EQ(bytes(in + align, in + align + 16), ct) << "in place";
			aes_decrypt(&ctx, in + align, in + align);
			EXPECT_EQ(bytes(in + align, in + align + 16), pt) << "in place";
		}
		// The inverse schedule starts with the last round key and ends with
		// the cipher key's first four words.
		unsigned rounds = 6 + c.key_len / 4;
		// Rounds are 10, 12 or 14 for keys of 16, 24 or 32 bytes, so the last round key starts at
		// word 40, 48 or 56.
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(ctx.decrypt_keys[i], ctx.encrypt_keys[4 * rounds + i]);
			EXPECT_EQ(ctx.decrypt_keys[4 * rounds + i], ctx.encrypt_keys[i]);
		}
	}
}

TEST(aes, bad_key_lengths_leave_the_context_alone)
{
	aes_context ctx, before;
	// A non-zero fill makes a stray write visible, including one that only clears memory.
	memset(&ctx, 0x5a, sizeof(ctx));
	before = ctx;
	// As long as the largest length tried, so no call is given a length beyond the buffer.
	auto key = counting(40);
	for (unsigned len : { 0u, 1u, 15u, 17u, 23u, 31u, 33u, 40u }) {
		EXPECT_EQ(aes_expandkey(&ctx, key.data(), len), -EINVAL) << len;
		EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0) << len;
	}
}

TEST(aes, agrees_with_openssl_at_every_alignment)
{
	std::mt19937 rng(1);
	for (size_t key_len : { 16u, 24u, 32u })
		for (int iter = 0; iter < 60; iter++) {
			bytes key(key_len), data(256);
			for (auto &b : key)
				b = rng();
			for (auto &b : data)
				b = rng();
			aes_context ctx;
			ASSERT_EQ(aes_expandkey(&ctx, key.data(), (unsigned)key_len), 0);
			// ECB treats blocks independently, so one OpenSSL call over 256 bytes must equal
			// sixteen single-block calls.
			auto want_ct = openssl_ecb(key, data.data(), data.size(), true);
			for (size_t align = 0; align < 16; align++) {
				uint8_t in[256 + 16], out[256 + 16], back[256 + 16];
				std::copy(data.begin(), data.end(), in + align);
				for (size_t off = 0; off < 256; off += 16) {
					// Input starts at align and output at 15 - align. The two offsets add up to an
					// odd number, so they always differ while each runs through all of 0 to 15.
					aes_encrypt(&ctx, out + (15 - align) + off, in + align + off);
					aes_decrypt(&ctx, back + align + off, out + (15 - align) + off);
				}
				ASSERT_EQ(bytes(out + 15 - align, out + 15 - align + 256), want_ct) << key_len << "@" << align;
				ASSERT_EQ(bytes(back + align, back + align + 256), data) << key_len << "@" << align;
			}
		}
}
