#include "ktest.h"
#include <zelvo/random.h>

TEST(random, a_seed_makes_the_sequence_reproducible)
{
	random_seed(42);
	u32 a[4] = {get_random_u32(), get_random_u32(), get_random_u32(), get_random_u32()};
	random_seed(42);
	for (u32 v : a)
		EXPECT_EQ(get_random_u32(), v);
	random_seed(43);
	EXPECT_NE(get_random_u32(), a[0]);
}

TEST(random, bytes_fill_the_whole_buffer)
{
	unsigned char buf[37];
	for (auto &b : buf)
		b = 0;
	int nonzero = 0;
	for (int round = 0; round < 4; round++) {
		get_random_bytes(buf, sizeof(buf));
		nonzero += buf[sizeof(buf) - 1] != 0;
	}
	EXPECT_GT(nonzero, 0);
	EXPECT_TRUE(rng_is_initialized());
}

TEST(random, below_a_ceiling)
{
	random_seed(7);
	int counts[6] = {};
	for (int i = 0; i < 6000; i++) {
		u32 v = __get_random_u32_below(6);
		ASSERT_LT(v, 6u);
		counts[v]++;
	}
	for (int c : counts)
		EXPECT_GT(c, 800) << "roughly uniform";
	EXPECT_EQ(__get_random_u32_below(1), 0u);
	random_seed(7);
	u32 r = get_random_u32();
	random_seed(7);
	EXPECT_EQ(__get_random_u32_below(0), r) << "ceiling 0 returns the draw";
}
