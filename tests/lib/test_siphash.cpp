/*
 * Checks the keyed hashes siphash (64-bit result) and hsiphash (32-bit result) against known
 * values. The 64-bit buffer form is compared with a table of vectors, and the fixed-argument forms
 * are then compared with the buffer form. For the 32-bit hash a small reference implementation is
 * first checked with 2 and 4 rounds, then supplies the expected values for 1 and 3 rounds. Both
 * halves use constant keys and share le_bytes, which turns numbers into the message bytes they
 * stand for.
 */
#include "ktest.h"

#include <zelvo/siphash.h>

namespace {

// SipHash-2-4 of the bytes 0, 1, ..., n-1 under the key 00 01 .. 0f, for
// n = 0 .. 63, as 64-bit numbers (the published vectors; made with the
// openssl CLI's SipHash MAC).
const u64 sip_vectors[64] = {
	0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
	0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
	0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
	0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL,
	0xa129ca6149be45e5ULL, 0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL,
	0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL, 0xbed65cf21aa2ee98ULL,
	0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
	0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL,
	0x2f2e6163076bcfadULL, 0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL,
	0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL, 0x7127512f72f27cceULL,
	0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
	0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL,
	0x9abfd8766a33735cULL, 0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL,
	0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL, 0xf935451de4f21df2ULL,
	0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
	0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL,
	0xa192d576b245165aULL, 0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL,
	0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL, 0xb78dbfaf3a8d83bdULL,
	0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
	0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL,
	0x958a324ceb064572ULL,
};

// The key bytes 00 to 0f read as two little-endian 64-bit words, so the first byte is the lowest
// of key[0]. The 32-bit key below holds bytes 00 to 07 the same way.
const siphash_key_t test_key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
const hsiphash_key_t test_hkey = {{0x03020100U, 0x07060504U}};

// HalfSipHash with c compression and d finalisation rounds, straight from
// the algorithm's description; it checks itself against the published
// HalfSipHash-2-4 vectors and then serves as the reference for 1-3.
u32 reference_hsip(const u8 *msg, size_t n, const hsiphash_key_t &k, int c, int d)
{
	auto rol = [](u32 x, int b) { return (x << b) | (x >> (32 - b)); };
	u32 v[4] = {k.key[0], k.key[1], k.key[0] ^ 0x6c796765U, k.key[1] ^ 0x74656462U};
	auto round = [&] {
		v[0] += v[1]; v[1] = rol(v[1], 5); v[1] ^= v[0]; v[0] = rol(v[0], 16);
		v[2] += v[3]; v[3] = rol(v[3], 8); v[3] ^= v[2];
		v[0] += v[3]; v[3] = rol(v[3], 7); v[3] ^= v[0];
		v[2] += v[1]; v[1] = rol(v[1], 13); v[1] ^= v[2]; v[2] = rol(v[2], 16);
	};
	// The word goes into v[3] before the rounds and into v[0] after them; both steps belong to the
	// algorithm.
	auto block = [&](u32 m) {
		v[3] ^= m;
		for (int i = 0; i < c; i++)
			round();
		v[0] ^= m;
	};
	size_t i = 0;
	// Builds each word from its lowest byte up. The top byte is widened to u32 before the shift,
	// since shifting a promoted int by 24 could reach the sign bit.
	for (; i + 4 <= n; i += 4)
		block(msg[i] | msg[i + 1] << 8 | msg[i + 2] << 16 | (u32)msg[i + 3] << 24);
	// The length modulo 256 fills the top byte. For the five bytes 0 to 4 the final word is
	// 0x05000004: length 5 and the one leftover byte 4.
	u32 last = (u32)(n & 0xff) << 24;
	// At most three bytes are left, so the shifts end at 16 and the length byte stays untouched.
	for (size_t j = 0; i + j < n; j++)
		last |= (u32)msg[i + j] << (8 * j);
	// Runs even when no bytes are left over, so an empty message still mixes in one word.
	block(last);
	v[2] ^= 0xff;
	for (int r = 0; r < d; r++)
		round();
	return v[1] ^ v[3];
}

// Each pair is a value and its width in bytes, written lowest byte first whatever the machine:
// 0x01020304 with width 4 gives 04 03 02 01.
std::vector<u8> le_bytes(std::initializer_list<std::pair<u64, int>> words)
{
	std::vector<u8> out;
	for (auto [w, size] : words)
		for (int i = 0; i < size; i++)
			out.push_back((u8)(w >> (8 * i)));
	return out;
}

} // namespace

TEST(siphash, published_vectors_for_0_to_63_bytes)
{
	u8 msg[64];
	for (int i = 0; i < 64; i++)
		msg[i] = (u8)i;
	// Entry n of the table belongs to the first n bytes of msg, so one filled buffer serves all
	// lengths.
	for (int n = 0; n < 64; n++)
		EXPECT_EQ(__siphash_unaligned(msg, n, &test_key), sip_vectors[n]) << n << " bytes";
}

TEST(siphash, any_alignment_and_length_byte_wraps)
{
	// Aligned to 8 so that offsets 1 to 7 are real misalignments. The furthest byte used is at 7 +
	// 62, inside the 80.
	alignas(8) u8 storage[80];
	for (int n = 0; n < 64; n++) {
		for (int off = 1; off < 8; off++) {
			for (int i = 0; i < n; i++)
				storage[off + i] = (u8)i;
			ASSERT_EQ(__siphash_unaligned(storage + off, n, &test_key), sip_vectors[n])
				<< n << " bytes at offset " << off;
		}
	}
	// 256 bytes carry the length byte 0, like the empty message (values
	// from the openssl CLI).
	std::vector<u8> bytes(256, 0);
	// The length is mixed in modulo 256, but the 256 data bytes still count, so the result differs
	// from that of the empty message.
	EXPECT_EQ(__siphash_unaligned(bytes.data(), 256, &test_key), 0x7408248d2694d61cULL);
	for (int i = 0; i < 256; i++)
		bytes[i] = (u8)i;
	EXPECT_EQ(__siphash_unaligned(bytes.data(), 256, &test_key), 0x999d0526d2a7bfd7ULL);
}

TEST(siphash, fixed_forms_equal_the_buffer_form)
{
	const u64 a = 0x0123456789abcdefULL, b = 0xfedcba9876543210ULL, c = 0x1122334455667788ULL,
		  d = 0x99aabbccddeeff00ULL;
	const u32 x = 0xdeadbeef, y = 0x01020304, z = 0xa5a5a5a5;

	// Each row pairs a fixed form's result with the bytes of the same arguments in order. The u32
	// rows give 4 and 12 bytes, lengths that do not fill whole 64-bit words.
	struct {
		const char *name;
		u64 fixed;
		std::vector<u8> bytes;
	} rows[] = {
		{"1u64", siphash_1u64(a, &test_key), le_bytes({{a, 8}})},
		{"2u64", siphash_2u64(a, b, &test_key), le_bytes({{a, 8}, {b, 8}})},
		{"3u64", siphash_3u64(a, b, c, &test_key), le_bytes({{a, 8}, {b, 8}, {c, 8}})},
		{"4u64", siphash_4u64(a, b, c, d, &test_key), le_bytes({{a, 8}, {b, 8}, {c, 8}, {d, 8}})},
		{"1u32", siphash_1u32(x, &test_key), le_bytes({{x, 4}})},
		{"3u32", siphash_3u32(x, y, z, &test_key), le_bytes({{x, 4}, {y, 4}, {z, 4}})},
	};
	for (auto &r : rows)
		EXPECT_EQ(r.fixed, __siphash_unaligned(r.bytes.data(), r.bytes.size(), &test_key))
			<< r.name;

	// On a big-endian machine the in-memory bytes of a number are not its
	// little-endian bytes, so the two forms differ for such a value.
	u8 be[8];
	// Writes the most significant byte first: 01, 23, 45 and so on up to ef.
	for (int i = 0; i < 8; i++)
		be[i] = (u8)(a >> (56 - 8 * i));
	EXPECT_NE(siphash_1u64(a, &test_key), __siphash_unaligned(be, 8, &test_key));
}

TEST(hsiphash, reference_matches_published_halfsiphash_2_4)
{
	// The first two HalfSipHash-2-4 32-bit vectors of the algorithm's authors.
	const u8 msg[1] = {0};
	// Checks the reference before the next test relies on it; an error in its round or in its
	// final word would show here.
	EXPECT_EQ(reference_hsip(msg, 0, test_hkey, 2, 4), 0x5b9f35a9U);
	EXPECT_EQ(reference_hsip(msg, 1, test_hkey, 2, 4), 0xb85a4727U);
}

TEST(hsiphash, buffer_form_is_halfsiphash_1_3)
{
	alignas(4) u8 storage[72];
	for (int n = 0; n < 64; n++) {
		for (int i = 0; i < n; i++)
			storage[i] = storage[1 + i + 4] = (u8)i;
		// Taken before the loop below, which overwrites storage from index 5 on. At this point the
		// first n bytes still hold 0 to n-1.
		u32 expect = reference_hsip(storage, n, test_hkey, 1, 3);
		EXPECT_EQ(__hsiphash_unaligned(storage, n, &test_hkey), expect) << n;
		// The first loop overwrote part of the shifted copy when n is above 5, so the message is
		// written again at offset 5, an odd address in a 4-aligned array.
		for (int i = 0; i < n; i++)
			storage[5 + i] = (u8)i;
		EXPECT_EQ(__hsiphash_unaligned(storage + 5, n, &test_hkey), expect) << n << " odd";
	}
	std::vector<u8> zeros(256, 0);
	// As with siphash, 256 bytes give a length byte of 0; here the reference supplies the expected
	// value.
	EXPECT_EQ(__hsiphash_unaligned(zeros.data(), 256, &test_hkey),
		  reference_hsip(zeros.data(), 256, test_hkey, 1, 3));
}

TEST(hsiphash, fixed_forms_equal_the_buffer_form)
{
	const u32 a = 0xdeadbeef, b = 0x01020304, c = 0xa5a5a5a5, d = 0x7f00ff80;
	struct {
		const char *name;
		u32 fixed;
		std::vector<u8> bytes;
	} rows[] = {
		{"1u32", hsiphash_1u32(a, &test_hkey), le_bytes({{a, 4}})},
		{"2u32", hsiphash_2u32(a, b, &test_hkey), le_bytes({{a, 4}, {b, 4}})},
		{"3u32", hsiphash_3u32(a, b, c, &test_hkey), le_bytes({{a, 4}, {b, 4}, {c, 4}})},
		{"4u32", hsiphash_4u32(a, b, c, d, &test_hkey), le_bytes({{a, 4}, {b, 4}, {c, 4}, {d, 4}})},
	};
	// All rows are whole 32-bit words, so the final word of the buffer form holds only the length.
	for (auto &r : rows)
		EXPECT_EQ(r.fixed, __hsiphash_unaligned(r.bytes.data(), r.bytes.size(), &test_hkey))
			<< r.name;
}
