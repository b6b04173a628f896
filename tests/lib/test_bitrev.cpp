/*
 * Compares the bit reversal helpers with a slow loop that moves one bit at a time, over single
 * bits, all byte values and random words.
 */
#include <random>

#include "ktest.h"
#include <zelvo/bitrev.h>

namespace {

// Bit-at-a-time reference.
uint32_t reverse(uint32_t x, int width)
{
	uint32_t r = 0;
	for (int i = 0; i < width; i++)
		if (x & (1u << i))
			r |= 1u << (width - 1 - i);
	return r;
}

} // namespace

TEST(bitrev, every_bit_lands_mirrored)
{
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(bitrev32(1u << i), 1u << (31 - i)) << i;
	for (unsigned int b = 0; b < 256; b++)
		EXPECT_EQ(bitrev8((u8)b), reverse(b, 8)) << b;
	EXPECT_EQ(bitrev8(0xaa), 0x55);
	EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48u);
	std::mt19937 rng(7);
	for (int i = 0; i < 1000; i++) {
		uint32_t x = (uint32_t)rng();
		EXPECT_EQ(bitrev32(x), reverse(x, 32)) << std::hex << x;
		// Reversal is its own inverse, so doing it twice gives x back.
		EXPECT_EQ(bitrev32(bitrev32(x)), x);
	}
}
