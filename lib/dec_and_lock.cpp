/*
 * Decrement-and-lock: the lock is taken only on the path where the count
 * is 1 before the decrement, and is held on return exactly when the count
 * reached zero.
 */
#include <zelvo/dec_and_lock.h>

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	/* Subtract 1 unless that would reach 0. */
	if (arch_atomic_dec_unless_one(atomic) != 1)
		return 0;

	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
	if (arch_atomic_dec_unless_one(atomic) != 1)
		return 0;

	spin_lock_irqsave(lock, *flags);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock_irqrestore(lock, *flags);
	return 0;
}

int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock)
{
	return _atomic_dec_and_lock(atomic, lock);
}

int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags)
{
	return _atomic_dec_and_lock_irqsave(atomic, lock, flags);
}
