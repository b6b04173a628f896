/*
 * The out-of-line half of refcount_t: the saturation report, and the
 * decrements that test for one or take a lock when the count reaches zero.
 */
#include <zelvo/refcount.h>
#include <zelvo/bug.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>

// A bad transition pins the counter before it is reported, and the locking decrements keep the
// final drop to zero under the caller's lock. They first try refcount_dec_not_one, which needs no
// lock unless the count is 1. Failing that, they take the lock, decrement with a test, and return
// true with the lock still held if zero was reached.
#define REFCOUNT_WARN(str) WARN_ONCE(1, "refcount_t: " str ".\n")

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	/* Parked first, whatever the event: the object leaks rather than being freed twice. */
	refcount_set(r, REFCOUNT_SATURATED);

	switch (t) {
	case REFCOUNT_ADD_NOT_ZERO_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_UAF:
		REFCOUNT_WARN("addition on 0; use-after-free");
		break;
	case REFCOUNT_SUB_UAF:
		REFCOUNT_WARN("underflow; use-after-free");
		break;
	case REFCOUNT_DEC_LEAK:
		REFCOUNT_WARN("decrement hit 0; leaking memory");
		break;
	default:
		REFCOUNT_WARN("unknown saturation event!?");
	}
}

bool refcount_dec_if_one(refcount_t *r)
{
	// A failed exchange writes the count it found into val, hence the local; a count of 2 stays 2
	// and gives false.
	int val = 1;
	return atomic_try_cmpxchg(&r->refs, &val, 0);
}

bool refcount_dec_not_one(refcount_t *r)
{
	unsigned int newv, val = (unsigned int)atomic_read(&r->refs);

	do {
		if (unlikely(val == (unsigned int)REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;

		newv = val - 1;
		// Catches a count of 0: 0 - 1 wraps to 4294967295, and the function returns without
		// storing it.
		if (newv > val) {
			WARN_ONCE(newv > val, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!atomic_try_cmpxchg(&r->refs, (int *)&val, (int)newv));

	return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	mutex_lock(lock);
	// Another reference may have been taken meanwhile: if 1 became 2, this leaves 1 and the lock
	// is dropped.
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

// On true the caller must unlock with *flags; on false no lock is held, and *flags may not have
// been written.
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}
