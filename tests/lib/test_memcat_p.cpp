/*
 * Checks that memcat_p joins two null-terminated pointer arrays into one allocated,
 * null-terminated array, which the caller releases with kfree.
 */
#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/memcat_p.h>
#include <zelvo/slab.h>

TEST(memcat_p, concatenates)
{
	ktest_boot();
	int x, y, z;
	int *a[] = {&x, &y, nullptr};
	int *b[] = {&z, nullptr};
	int **r = memcat_p(a, b);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], &x);
	EXPECT_EQ(r[1], &y);
	EXPECT_EQ(r[2], &z);
	EXPECT_EQ(r[3], nullptr);
	kfree(r);

	int *e1[] = {nullptr}, *e2[] = {nullptr};
	r = memcat_p(e1, e2);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], nullptr);
	kfree(r);

	// Allocations fail from here to the end of the test, so the result must be null.
	auto fail = ScopedAllocFailure::all();
	EXPECT_EQ(memcat_p(a, b), nullptr);
}
