// Reader-writer semaphores. Uncontended readers take and release the lock
// with one atomic add, a writer with one compare-and-swap. A contended
// taker gives up the processor until the holders have left; the queue of
// waiters and its hand-off rules come with the scheduler's sleeping locks.
#include <zelvo/rwsem.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>

void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key)
{
	(void)name;
	(void)key;
	atomic_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	INIT_LIST_HEAD(&sem->wait_list);
}

static void rwsem_set_reader_owned(struct rw_semaphore *sem)
{
	unsigned long keep = (unsigned long)atomic_long_read(&sem->owner) & RWSEM_OWNER_NOSPIN;
	atomic_long_set(&sem->owner, (long)((unsigned long)current | RWSEM_OWNER_READER | keep));
}

int down_read_trylock(struct rw_semaphore *sem)
{
	int c = atomic_read(&sem->count);
	while (!(c & RWSEM_READER_BLOCK_MASK)) {
		if (atomic_try_cmpxchg(&sem->count, &c, c + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

void down_read(struct rw_semaphore *sem)
{
	while (!down_read_trylock(sem))
		schedule();
}

void up_read(struct rw_semaphore *sem) { atomic_sub(RWSEM_READER_BIAS, &sem->count); }

int down_write_trylock(struct rw_semaphore *sem)
{
	int c = 0;
	if (!atomic_try_cmpxchg(&sem->count, &c, RWSEM_WRITER))
		return 0;
	atomic_long_set(&sem->owner, (long)(unsigned long)current);
	return 1;
}

void down_write(struct rw_semaphore *sem)
{
	while (!down_write_trylock(sem))
		schedule();
}

int down_write_killable(struct rw_semaphore *sem)
{
	while (!down_write_trylock(sem)) {
		if (signal_pending(current))
			return -EINTR;
		schedule();
	}
	return 0;
}

void up_write(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, 0);
	atomic_sub(RWSEM_WRITER, &sem->count);
}
