#include "ktest.h"

#include <zelvo/bucket_locks.h>
#include <zelvo/gfp.h>

TEST(bucket_locks, mask_from_size_and_processors)
{
	struct bl_case {
		size_t max_size;
		unsigned int cpu_mult;
		unsigned int mask;
	};
	// One processor: a multiplier caps the count at the multiplier.
	const bl_case cases[] = {{1024, 4, 3}, {1024, 0, 1023}, {2, 4, 1}, {1, 0, 0}};
	for (const bl_case &c : cases) {
		spinlock_t *locks = (spinlock_t *)0x1; // must be overwritten
		unsigned int mask = 0xdead;
		EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, c.max_size, c.cpu_mult, GFP_KERNEL), 0);
		EXPECT_EQ(locks, nullptr);
		EXPECT_EQ(mask, c.mask) << c.max_size << " x" << c.cpu_mult;
		free_bucket_spinlocks(locks);
	}
}
