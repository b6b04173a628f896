/*
 * lockref operations. With a lock that does nothing there is no lock-free
 * fast path to try: each operation is the locked path, a plain update.
 */
#include <zelvo/lockref.h>

void lockref_get(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

bool lockref_get_not_zero(struct lockref *lockref)
{
	bool ret = false;

	spin_lock(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		ret = true;
	}
	spin_unlock(&lockref->lock);
	return ret;
}

bool lockref_put_not_zero(struct lockref *lockref)
{
	bool ret = false;

	spin_lock(&lockref->lock);
	if (lockref->count > 1) {
		lockref->count--;
		ret = true;
	}
	spin_unlock(&lockref->lock);
	return ret;
}

/* No lock-free path in this build: callers take the locked one. */
int lockref_put_return(struct lockref *lockref) { return -1; }

/* False with the lock held when the count is 1 or less. */
bool lockref_put_or_lock(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return false;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return true;
}

void lockref_mark_dead(struct lockref *lockref)
{
	assert_spin_locked(&lockref->lock);
	lockref->count = LOCKREF_DEAD;
}

bool lockref_get_not_dead(struct lockref *lockref)
{
	bool ret = false;

	spin_lock(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		ret = true;
	}
	spin_unlock(&lockref->lock);
	return ret;
}
