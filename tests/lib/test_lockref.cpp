/*
 * Checks, on one thread, when each lockref call changes the count, refuses, or returns with the
 * lock held.
 */
#include "ktest.h"

#include <zelvo/lockref.h>

TEST(lockref, counting_rules)
{
	struct lockref l = {};
	l.count = 0;
	EXPECT_FALSE(lockref_get_not_zero(&l));
	lockref_get(&l);
	EXPECT_EQ(l.count, 1);
	EXPECT_FALSE(lockref_put_not_zero(&l));
	EXPECT_TRUE(lockref_get_not_zero(&l));
	EXPECT_EQ(l.count, 2);
	EXPECT_TRUE(lockref_put_not_zero(&l));
	EXPECT_EQ(l.count, 1);
	// With one reference left the count stays at 1 and the lock is held on return, so the test
	// must unlock it.
	EXPECT_FALSE(lockref_put_or_lock(&l)); // returns "locked"
	spin_unlock(&l.lock);
	EXPECT_EQ(l.count, 1);
	l.count = 3;
	EXPECT_TRUE(lockref_put_or_lock(&l));
	EXPECT_EQ(l.count, 2);
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_EQ(l.count, 2);

	lockref_mark_dead(&l);
	EXPECT_EQ(l.count, LOCKREF_DEAD);
	EXPECT_FALSE(lockref_get_not_dead(&l));
	EXPECT_FALSE(lockref_get_not_zero(&l));
	EXPECT_EQ(l.count, -128);
	l.count = 0;
	EXPECT_TRUE(lockref_get_not_dead(&l));
	EXPECT_EQ(l.count, 1);
}
