/*
 * Checks that group_cpus_evenly returns an array of masks with processor 0 in the first one only,
 * and NULL for a zero count, an overflowing count or a failed allocation.
 */
#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/group_cpus.h>
#include <zelvo/slab.h>

TEST(group_cpus, only_the_first_group_gets_the_processor)
{
	ktest_boot();
	struct cpumask *m = group_cpus_evenly(4);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(cpumask_test_cpu(0, &m[0]));
	EXPECT_EQ(cpumask_weight(&m[0]), 1u);
	for (int i = 1; i < 4; i++)
		EXPECT_TRUE(cpumask_empty(&m[i])) << i;
	kfree(m);

	EXPECT_EQ(group_cpus_evenly(0), nullptr);
	// 0x40000000 x 4 is 2^32, which is 0 in 32 bits.
	EXPECT_EQ(group_cpus_evenly(0x40000000u), nullptr) << "n x 4 overflows";
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(group_cpus_evenly(2), nullptr);
	}
	m = group_cpus_evenly(1);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m[0].bits[0], 1u);
	kfree(m);
}
