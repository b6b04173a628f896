/*
 * Checks the SHA-1 block function against fixed digests. sha1_hex pads the message, feeds it block
 * by block to sha1_transform and prints the digest words. One test compares the result with
 * published values, the other compares shifted input with unshifted input.
 */
#include "ktest.h"
#include <crypto/sha1.h>
#include <zelvo/unaligned.h>

namespace {

// FIPS 180-4 padding and length done by the caller, as the users of the
// block function do.
std::string sha1_hex(const std::string &msg, size_t misalign = 0)
{
	std::vector<uint8_t> m(msg.begin(), msg.end());
	m.push_back(0x80);
	// The length field must end its block: "abc" pads to 64 bytes, but the 56-byte example has no
	// room left after 0x80 and grows to 128.
	while (m.size() % 64 != 56)
		m.push_back(0);
	uint8_t len[8];
	put_unaligned_be64((uint64_t)msg.size() * 8, len);
	m.insert(m.end(), len, len + 8);

	std::vector<uint8_t> buf(m.size() + misalign);
	std::copy(m.begin(), m.end(), buf.begin() + misalign);
	uint32_t digest[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
	sha1_init(digest);
	for (size_t off = 0; off < m.size(); off += SHA1_BLOCK_SIZE)
		sha1_transform(digest, buf.data() + misalign + off, ws);
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	// Each word is printed from its top nibble down, so the text does not depend on the host's
	// byte order.
	for (uint32_t w : digest)
		for (int shift = 28; shift >= 0; shift -= 4)
			hex += digits[(w >> shift) & 15];
	return hex;
}

} // namespace

TEST(sha1, fips_180_examples)
{
	EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
	EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
		  "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
	EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
	EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(sha1, unaligned_blocks_give_the_same_digest)
{
	const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq and more";
	for (size_t misalign = 1; misalign < 8; misalign++)
		EXPECT_EQ(sha1_hex(msg, misalign), sha1_hex(msg)) << misalign;
}
