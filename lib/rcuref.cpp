/*
 * The slow paths of rcuref_t. A get or put that lands in the negative half
 * re-centres the counter in its zone (saturation or dead), so that racing
 * fast paths never walk it across a zone boundary.
 */
#include <zelvo/rcuref.h>
#include <zelvo/bug.h>

bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = (unsigned int)atomic_read(&ref->refcnt);

	/* Dead: undo the increment by re-centring in the dead zone. */
	if (cnt >= RCUREF_RELEASED) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	/* The last reference: claim the release unless a get or put got in first. */
	if (cnt == RCUREF_NOREF) {
		int expected = (int)RCUREF_NOREF;
		return atomic_try_cmpxchg(&ref->refcnt, &expected, (int)RCUREF_DEAD);
	}

	if (cnt >= RCUREF_RELEASED) {
		WARN_ONCE(1, "rcuref - imbalanced put()");
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return false;
}
