/*
 * Checks SHA-256 and SHA-224 in three ways: fixed digests, OpenSSL as a reference on pseudo-random
 * data, and the bytes around and behind a digest. Both the one-shot sha256 and the init, update,
 * final sequence are covered. SHA-224 has its own init and final but goes through sha256_update,
 * so its state must be started by sha224_init.
 */
#include <openssl/evp.h>
#include <random>

#include "ktest.h"
#include <crypto/sha2.h>

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

std::string sha256_hex(const std::string &m)
{
	uint8_t out[SHA256_DIGEST_SIZE];
	sha256((const uint8_t *)m.data(), m.size(), out);
	return hex(out, sizeof(out));
}

// The digest length comes from OpenSSL, so the same helper serves the 32-byte and 28-byte hashes.
// EXPECT is used because ASSERT cannot return from a non-void function.
bytes openssl_digest(const EVP_MD *md, const uint8_t *p, size_t n)
{
	uint8_t out[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EXPECT_EQ(EVP_Digest(p, n, out, &len, md, nullptr), 1);
	return bytes(out, out + len);
}

bytes random_bytes(size_t n, uint32_t seed)
{
	// The standard fixes the output of mt19937, so a given seed yields the same bytes on every run
	// and a failure can be repeated.
	std::mt19937 rng(seed);
	bytes v(n);
	for (auto &b : v)
		b = rng();
	return v;
}

} // namespace

TEST(sha256, fips_180_examples)
{
	EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
		  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(sha224, fips_180_example_writes_exactly_28_bytes)
{
	sha256_state s;
	sha224_init(&s);
	sha256_update(&s, (const uint8_t *)"abc", 3);
	uint8_t out[32];
	// The filler shows whether the final step writes a full 32 bytes instead of 28.
	std::fill(out, out + 32, 0xee);
	sha224_final(&s, out);
	EXPECT_EQ(hex(out, 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
	for (int i = 28; i < 32; i++)
		EXPECT_EQ(out[i], 0xee) << i;
}

// At 56 bytes and more in the last block the padding takes a second one.
TEST(sha256, padding_boundaries_and_splits)
{
	auto data = random_bytes(300, 1);
	for (size_t len : { 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u }) {
		auto want = openssl_digest(EVP_sha256(), data.data(), len);
		// Chunks of 1 and 63 leave partly filled blocks between calls, 64 hands over whole blocks,
		// and 300 passes each message in one call. The last piece may be shorter: 65 bytes in
		// chunks of 63 go in as 63 and 2.
		for (size_t chunk : { 1u, 63u, 64u, 300u }) {
			sha256_state s;
			sha256_init(&s);
			for (size_t off = 0; off < len; off += chunk)
				sha256_update(&s, data.data() + off, (unsigned)std::min(chunk, len - off));
			uint8_t out[SHA256_DIGEST_SIZE];
			sha256_final(&s, out);
			EXPECT_EQ(bytes(out, out + 32), want) << len << " in " << chunk;
			// The whole state is wiped by the final step.
			const uint8_t *raw = (const uint8_t *)&s;
			EXPECT_TRUE(std::all_of(raw, raw + sizeof(s), [](uint8_t b) { return b == 0; }));
		}
		auto want224 = openssl_digest(EVP_sha224(), data.data(), len);
		sha256_state s;
		sha224_init(&s);
		sha256_update(&s, data.data(), (unsigned)len);
		uint8_t out[SHA224_DIGEST_SIZE];
		sha224_final(&s, out);
		EXPECT_EQ(bytes(out, out + 28), want224) << len;
	}
}

TEST(sha256, agrees_with_openssl_for_every_length_and_alignment)
{
	// The 8 spare bytes cover the largest shift: offset 7 plus 4096 bytes ends at 4103.
	auto buf = random_bytes(4096 + 8, 2);
	for (size_t len = 0; len <= 4096; len++)
		for (size_t align = 0; align < 8; align++) {
			uint8_t out[SHA256_DIGEST_SIZE];
			sha256(buf.data() + align, (unsigned)len, out);
			ASSERT_EQ(bytes(out, out + 32), openssl_digest(EVP_sha256(), buf.data() + align, len))
				<< len << "@" << align;
		}
}
