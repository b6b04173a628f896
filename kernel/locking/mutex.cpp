// Sleeping mutexes on a uniprocessor. An uncontended lock and unlock are one
// compare-and-swap of the owner word each. With no scheduler yet there is no
// other task to wait for: contention is a caller's error (a task locking a
// mutex it holds, or one that another task left locked), reported as such.
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/atomic.h>

void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&lock->owner, 0);
	INIT_LIST_HEAD(&lock->wait_list);
}

static unsigned long mutex_owner_word(struct mutex *lock) { return (unsigned long)atomic_long_read(&lock->owner); }

struct task_struct *mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(mutex_owner_word(lock) & ~MUTEX_FLAGS);
}

bool mutex_is_locked(struct mutex *lock) { return mutex_owner_word(lock) > MUTEX_FLAGS; }

// Takes the lock when no task holds it, keeping the flag bits.
static bool mutex_try_take(struct mutex *lock)
{
	unsigned long owner = mutex_owner_word(lock);
	for (;;) {
		if (owner & ~MUTEX_FLAGS)
			return false;
		unsigned long want = (unsigned long)current | (owner & MUTEX_FLAGS);
		int expected = (int)owner;
		if (atomic_long_try_cmpxchg(&lock->owner, &expected, (int)want))
			return true;
		owner = (unsigned long)expected;
	}
}

static int mutex_lock_common(struct mutex *lock, unsigned int state)
{
	(void)state;
	int expected = 0;
	if (atomic_long_try_cmpxchg(&lock->owner, &expected, (int)(unsigned long)current))
		return 0;
	if (mutex_try_take(lock))
		return 0;
	// Held: by this task (it would wait for itself for ever) or by a task
	// that cannot run to release it.
	WARN(mutex_owner(lock) == current, "mutex %p locked twice by %s\n", (void *)lock, current->comm);
	WARN(mutex_owner(lock) != current, "mutex %p held by another task, none can run to release it\n",
	     (void *)lock);
	return -EDEADLK;
}

void mutex_lock(struct mutex *lock) { (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE); }

int mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE) ? -EINTR : 0;
}

int mutex_lock_killable(struct mutex *lock) { return mutex_lock_common(lock, TASK_KILLABLE) ? -EINTR : 0; }

void mutex_lock_io(struct mutex *lock) { mutex_lock(lock); }

int mutex_trylock(struct mutex *lock) { return mutex_try_take(lock) ? 1 : 0; }

void mutex_unlock(struct mutex *lock)
{
	int expected = (int)(unsigned long)current;
	if (atomic_long_try_cmpxchg(&lock->owner, &expected, 0))
		return;
	unsigned long owner = (unsigned long)expected;
	if (WARN(!(owner & ~MUTEX_FLAGS), "mutex %p unlocked while not locked\n", (void *)lock))
		return;
	if (WARN((owner & ~MUTEX_FLAGS) != (unsigned long)current, "mutex %p unlocked by %s, not its owner\n",
		 (void *)lock, current->comm))
		return;
	// Flags set by waiters: none can exist yet, so release keeping nothing.
	atomic_long_set(&lock->owner, 0);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}
