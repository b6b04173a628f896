/*
 * Checks the comparison and XOR helpers at odd addresses and over many small sizes. The comparison
 * must notice one flipped bit wherever it is; the XOR must match a plain byte loop, leave the
 * bytes around its range alone and work in place.
 */
#include <random>

#include "ktest.h"
#include <crypto/utils.h>

TEST(crypto_utils, memneq_is_zero_only_for_equal_buffers)
{
	uint8_t a[64], b[64];
	for (int i = 0; i < 64; i++)
		a[i] = b[i] = (uint8_t)(i * 37 + 1);
	EXPECT_EQ(__crypto_memneq(a, b, 0), 0u);
	// Every size (the fixed 16-byte path among them) at odd offsets, and a
	// difference in every position, the last byte included.
	for (size_t off : { 0u, 1u, 3u })
		for (size_t size = 1; size <= 40; size++) {
			EXPECT_EQ(__crypto_memneq(a + off, b + off, size), 0u) << size;
			for (size_t pos = 0; pos < size; pos++) {
				b[off + pos] ^= 0x80;
				EXPECT_NE(__crypto_memneq(a + off, b + off, size), 0u) << size << "/" << pos;
				// Flipping the same bit again makes the buffers equal for the next position.
				b[off + pos] ^= 0x80;
			}
		}
}

TEST(crypto_utils, xor_matches_a_byte_loop_at_odd_addresses)
{
	std::mt19937 rng(1);
	uint8_t s1[24], s2[24];
	for (int i = 0; i < 24; i++)
		s1[i] = rng(), s2[i] = rng();
	for (unsigned len : { 0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 16u, 17u })
		for (size_t off : { 1u, 3u }) {
			uint8_t dst[24];
			// The furthest range ends at 3 + 17 = 20, so filler remains on both sides to reveal a
			// stray write.
			std::fill(dst, dst + 24, 0xee);
			__crypto_xor(dst + off, s1 + off, s2 + off, len);
			for (size_t i = 0; i < 24; i++) {
				bool inside = i >= off && i < off + len;
				EXPECT_EQ(dst[i], inside ? (uint8_t)(s1[i] ^ s2[i]) : 0xee) << len << "@" << i;
			}
			// In place, over either source.
			uint8_t a[24], b[24];
			std::copy(s1, s1 + 24, a);
			std::copy(s2, s2 + 24, b);
			__crypto_xor(a + off, a + off, s2 + off, len);
			__crypto_xor(b + off, s1 + off, b + off, len);
			for (size_t i = off; i < off + len; i++) {
				EXPECT_EQ(a[i], (uint8_t)(s1[i] ^ s2[i]));
				EXPECT_EQ(b[i], (uint8_t)(s1[i] ^ s2[i]));
			}
		}
}
