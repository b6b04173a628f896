/*
 * Checks gcd() against a table and std::gcd, and lcm() and lcm_not_zero() against fixed values and
 * a 32-bit model of their wrap-around.
 */
#include <numeric>
#include <random>

#include "ktest.h"
#include <zelvo/gcd.h>
#include <zelvo/lcm.h>

TEST(gcd, table)
{
	struct {
		unsigned long a, b, g;
	} cases[] = {
		{ 0, 12, 12 }, { 12, 0, 12 }, { 0, 0, 0 }, { 12, 18, 6 }, { 8, 8, 8 }, { 1, 1, 1 },
		{ 17, 5, 1 }, { 64, 48, 16 }, { 0x80000000UL, 0x40000000UL, 0x40000000UL },
		{ 0xffffffffUL, 0xfffffffeUL, 1 }, { 3 * 1024, 9 * 4096, 3 * 1024 },
	};
	for (auto &c : cases)
		EXPECT_EQ(gcd(c.a, c.b), c.g) << c.a << "," << c.b;
}

TEST(gcd, random_against_euclid)
{
	std::mt19937 gen(3);
	for (int i = 0; i < 100000; i++) {
		u32 a = gen() >> (gen() % 32), b = gen() >> (gen() % 32);
		// Shared powers of two exercise the final shift.
		unsigned s = gen() % 8;
		a <<= s;
		b <<= s;
		ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << "," << b;
	}
}

TEST(lcm, table_and_wrap)
{
	EXPECT_EQ(lcm(4, 6), 12u);
	EXPECT_EQ(lcm(0, 5), 0u);
	EXPECT_EQ(lcm(5, 0), 0u);
	EXPECT_EQ(lcm_not_zero(0, 5), 5u);
	EXPECT_EQ(lcm_not_zero(5, 0), 5u);
	EXPECT_EQ(lcm_not_zero(0, 0), 0u);
	EXPECT_EQ(lcm_not_zero(4, 6), 12u);

	// The product wraps modulo 2^32.
	std::mt19937 gen(5);
	for (int i = 0; i < 100000; i++) {
		u32 a = gen() >> (gen() % 32), b = gen() >> (gen() % 32);
		// Dividing before the widened multiplication keeps the u64 exact; the cast then drops the
		// high half, as 3 * 2^31 = 0x180000000 becomes 0x80000000.
		u32 want = a && b ? (u32)((u64)(a / std::gcd(a, b)) * b) : 0;
		ASSERT_EQ(lcm(a, b), want) << a << "," << b;
		// want is 0 only when an operand is 0, as no 32-bit operand supplies a factor of 2^32; the
		// other operand is then expected.
		ASSERT_EQ(lcm_not_zero(a, b), want ? want : (b ? b : a));
	}
	EXPECT_EQ(lcm(0x80000000UL, 3), 0x80000000UL) << "3 * 2^31 wraps";
}
