/*
 * Checks that the lock is taken only by the decrement that reaches zero.
 */
#include "ktest.h"

#include <zelvo/dec_and_lock.h>
#include <zelvo/irqflags.h>

TEST(dec_and_lock, lock_held_exactly_at_zero)
{
	DEFINE_SPINLOCK(lock);
	atomic_t a = ATOMIC_INIT(2);
	EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 0);
	EXPECT_EQ(atomic_read(&a), 1);
	EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 1);
	EXPECT_EQ(atomic_read(&a), 0);
	// A return of 1 leaves the lock with the caller, who must release it.
	spin_unlock(&lock);

	unsigned long flags = 0;
	local_irq_enable();
	atomic_set(&a, 2);
	// Going from 2 to 1 must leave interrupts enabled; the final decrement returns with them off.
	EXPECT_EQ(atomic_dec_and_lock_irqsave(&a, &lock, flags), 0);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&a, &lock, flags), 1);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());

	// A count that goes below zero does not take the lock path's result.
	atomic_set(&a, 0);
	EXPECT_EQ(atomic_dec_and_raw_lock(&a, &lock), 0);
	EXPECT_EQ(atomic_read(&a), -1);
}
