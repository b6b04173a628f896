#include <cmath>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/int_log.h>

TEST(int_log, exact_points)
{
	EXPECT_EQ(intlog2(1), 0u);
	EXPECT_EQ(intlog2(2), 1u << 24);
	EXPECT_EQ(intlog2(1u << 31), 31u << 24);
	// 3 = 1.5 * 2: table entry 128 (round(log2(1.5) * 65536) = 38336), no interpolation.
	EXPECT_EQ(intlog2(3), (1u << 24) + (38336u << 8));
	// The table's second entry: 1 + 1/256.
	EXPECT_EQ(intlog2(257u << 1), (9u << 24) + (369u << 8));
}

// The table carries 16 fraction bits and interpolates linearly, so every
// value is within a few hundred units of 2^24 log2(v).
TEST(int_log, close_to_real_logarithm)
{
	std::mt19937 gen(11);
	for (int i = 0; i < 200000; i++) {
		u32 v = gen() >> (gen() % 32);
		if (!v)
			continue;
		double want2 = std::log2((double)v) * 16777216.0;
		double want10 = std::log10((double)v) * 16777216.0;
		ASSERT_NEAR((double)intlog2(v), want2, 256.0) << v;
		ASSERT_NEAR((double)intlog10(v), want10, 128.0) << v;
	}
	// Values whose significand lies past the last table entry use the step to log2(2).
	for (u32 v : { 0xffffffffu, 0x1ffu, 0xff800001u })
		EXPECT_NEAR((double)intlog2(v), std::log2((double)v) * 16777216.0, 256.0) << v;
	EXPECT_NEAR((double)intlog10(100), 2.0 * 16777216, 64.0);
}

TEST(int_log, monotonic)
{
	unsigned prev = 0;
	for (u32 v = 1; v < 70000; v++) {
		unsigned l = intlog2(v);
		ASSERT_GE(l, prev) << v;
		prev = l;
	}
}

// The logarithm of 0 is a caller's error: each call warns (not once) and gives 0.
TEST(int_log, zero_warns_every_time)
{
	KlogCapture log;
	unsigned int before = ktest_warning_count();
	EXPECT_EQ(intlog2(0), 0u);
	EXPECT_EQ(intlog2(0), 0u);
	EXPECT_EQ(intlog10(0), 0u);
	EXPECT_EQ(ktest_warning_count() - before, 3u);
	EXPECT_TRUE(log.contains("lib/math/int_log.cpp")) << log.joined();
}
