#include <random>

#include "ktest.h"
#include <zelvo/math.h>

namespace {
// y = floor(sqrt(x)) exactly when y^2 <= x < (y + 1)^2.
bool is_floor_sqrt32(u32 x, u32 y)
{
	return (u64)y * y <= x && ((u64)y + 1) * ((u64)y + 1) > x;
}
bool is_floor_sqrt64(u64 x, u64 y)
{
	// (y + 1)^2 may not fit in 64 bits: compare through division.
	return y * y <= x && (y + 1 > x / (y + 1));
}
} // namespace

TEST(int_sqrt, table)
{
	struct {
		u32 x, y;
	} cases[] = { { 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 },
		      { 0xffffffff, 0xffff }, { 0xfffe0001, 0xffff }, { 0xfffe0000, 0xfffe } };
	for (auto &c : cases)
		EXPECT_EQ(int_sqrt(c.x), c.y) << c.x;
	EXPECT_EQ(int_sqrt64(1ULL << 40), 1u << 20);
	EXPECT_EQ(int_sqrt64(~0ULL), 0xffffffffu);
	EXPECT_EQ(int_sqrt64(0xfffffffe00000001ULL), 0xffffffffu);
	EXPECT_EQ(int_sqrt64(0xfffffffe00000000ULL), 0xfffffffeu);
	EXPECT_EQ(int_sqrt64(1ULL << 32), 1u << 16);
	EXPECT_EQ(int_sqrt64(99), 9u);
}

// The result changes only at perfect squares, so checking each side of every
// square covers the whole 32-bit range.
TEST(int_sqrt, every_square_boundary_32)
{
	for (u64 k = 1; k <= 0xffff; k++) {
		u32 sq = (u32)(k * k);
		ASSERT_EQ(int_sqrt(sq), k);
		ASSERT_EQ(int_sqrt(sq - 1), k - 1);
		ASSERT_EQ(int_sqrt64(sq), k);
		ASSERT_EQ(int_sqrt64(sq - 1), k - 1);
	}
	std::mt19937 gen(1);
	for (int i = 0; i < 100000; i++) {
		u32 x = gen() >> (gen() % 32);
		ASSERT_TRUE(is_floor_sqrt32(x, int_sqrt(x))) << x;
	}
}

TEST(int_sqrt, boundaries_64)
{
	std::mt19937_64 gen(2);
	for (int i = 0; i < 100000; i++) {
		u64 k = (u32)gen() >> (gen() % 32);
		if (k < 2)
			continue;
		u64 sq = k * k;
		ASSERT_EQ(int_sqrt64(sq), k);
		ASSERT_EQ(int_sqrt64(sq - 1), k - 1);
		ASSERT_EQ(int_sqrt64(sq + 1), k);
		u64 x = gen() >> (gen() % 64);
		ASSERT_TRUE(is_floor_sqrt64(x, int_sqrt64(x))) << x;
	}
}
