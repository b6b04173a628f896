// The priority-inheritance mutex's base record.
#include <zelvo/rtmutex.h>

void rt_mutex_base_init(struct rt_mutex_base *lock)
{
	lock->waiters = RB_ROOT_CACHED;
	atomic_long_set(&lock->owner, 0);
}
