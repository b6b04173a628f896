/*
 * Checks division by a precomputed multiplier and shifts against the native operator. The basic
 * form is tested through reciprocal_divide(), while the advanced form has its multiply and shift
 * written out here. Each part starts from a divisor, builds its reciprocal once and reuses it for
 * many dividends.
 */
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/reciprocal_div.h>

TEST(reciprocal_div, fields)
{
	struct reciprocal_divisor r = reciprocal_value(1);
	EXPECT_EQ(r.m, 1u);
	EXPECT_EQ(r.sh1, 0);
	EXPECT_EQ(r.sh2, 0);
	// For a power of two the multiplier is 1 and the shifts add up to its logarithm: 1 + 2 = 3 for
	// 8.
	r = reciprocal_value(8);
	EXPECT_EQ(r.m, 1u);
	EXPECT_EQ(r.sh1, 1);
	EXPECT_EQ(r.sh2, 2);
	r = reciprocal_value(3);
	EXPECT_EQ(r.m, 0x55555556u); // floor(2^32 * (4 - 3) / 3) + 1
	EXPECT_EQ(r.sh1, 1);
	EXPECT_EQ(r.sh2, 1);

	// 0xaaaaaaab is (2^33 + 1) / 3, which pairs with a total shift of 32 + 1; exp is log2(3)
	// rounded up.
	struct reciprocal_divisor_adv a = reciprocal_value_adv(3, 32);
	EXPECT_EQ(a.m, 0xaaaaaaabu);
	EXPECT_EQ(a.sh, 1);
	EXPECT_EQ(a.exp, 2);
	EXPECT_FALSE(a.is_wide_m);
	a = reciprocal_value_adv(7, 32); // 7 needs the 33-bit multiplier
	EXPECT_TRUE(a.is_wide_m);
	EXPECT_EQ(a.exp, 3);
}

TEST(reciprocal_div, divides_exactly)
{
	std::mt19937 gen(9);
	std::vector<u32> divisors = { 1, 2, 3, 5, 7, 10, 641, 1000, 0x7fffffff, 0x80000000u,
				      0x80000001u, 0xfffffffeu, 0xffffffffu };
	for (int i = 0; i < 2000; i++)
		divisors.push_back(std::max<u32>(1, gen() >> (gen() % 32)));
	for (u32 d : divisors) {
		struct reciprocal_divisor r = reciprocal_value(d);
		// d - 1 and d sit on either side of the first quotient step. For d = 0xffffffff, d + 1
		// wraps to 0, still a valid dividend.
		for (u32 a : { 0u, 1u, d - 1, d, d + 1, 0xffffffffu, 0xfffffffeu })
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << "/" << d;
		for (int j = 0; j < 200; j++) {
			u32 a = gen() >> (gen() % 32);
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << "/" << d;
		}
	}
}

// With a multiplier of 32 bits, a / d is (a * m) >> (32 + sh) for every
// 32-bit a (full precision).
TEST(reciprocal_div, advanced_multiplier_divides)
{
	std::mt19937 gen(10);
	int narrow = 0;
	for (int i = 0; i < 3000; i++) {
		// Shifting by at least 1 keeps d below 2^31, within what the advanced form supports.
		u32 d = std::max<u32>(1, gen() >> (1 + gen() % 31));
		struct reciprocal_divisor_adv r = reciprocal_value_adv(d, 32);
		// The formula below holds for 32-bit multipliers only; the narrow count ensures that
		// enough divisors get past this skip.
		if (r.is_wide_m)
			continue;
		narrow++;
		for (u32 a : { 0u, 1u, d - 1, d, 0xffffffffu }) {
			ASSERT_EQ((u32)(((u64)a * r.m) >> 32 >> r.sh), a / d) << a << "/" << d;
		}
		for (int j = 0; j < 100; j++) {
			u32 a = gen();
			ASSERT_EQ((u32)(((u64)a * r.m) >> 32 >> r.sh), a / d) << a << "/" << d;
		}
	}
	EXPECT_GT(narrow, 100);
}

// A divisor above 2^31 needs a 33-bit shift, which the advanced form cannot
// give: it warns and still returns.
TEST(reciprocal_div, advanced_refuses_huge_divisor_with_warning)
{
	KlogCapture log;
	unsigned int before = ktest_warning_count();
	struct reciprocal_divisor_adv r = reciprocal_value_adv(0x80000001u, 32);
	EXPECT_EQ(r.exp, 32);
	EXPECT_EQ(ktest_warning_count() - before, 1u);
	EXPECT_TRUE(log.contains("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"))
		<< log.joined();
	before = ktest_warning_count();
	reciprocal_value_adv(0x80000000u, 32);
	EXPECT_EQ(ktest_warning_count(), before) << "2^31 itself is fine";
}
