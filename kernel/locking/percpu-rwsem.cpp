// Per-CPU reader-writer semaphores: the reader fast path is a counter
// increment while the rcu_sync is idle; blocked readers and writers queue
// on one wait queue whose wake function hands each the lock in turn, so an
// up_write admits the queued readers up to the first queued writer.
#include <zelvo/percpu-rwsem.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, void *key)
{
	(void)name;
	(void)key;
	sem->reader_count = (s32 *)__alloc_percpu(sizeof(s32), alignof(s32));
	if (!sem->reader_count)
		return -ENOMEM;
	rcu_sync_setup(&sem->sync);
	sem->writer_wait.task = nullptr;
	__init_waitqueue_head(&sem->waiters, "&sem->waiters", nullptr);
	atomic_set(&sem->writer_active, 0);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	if (!sem->reader_count)
		return;
	rcu_sync_teardown(&sem->sync);
	free_percpu(sem->reader_count);
	sem->reader_count = nullptr;
}

static bool percpu_reader_trylock(struct percpu_rw_semaphore *sem)
{
	percpu_reader_count_add(sem, 1);
	if (!atomic_read(&sem->writer_active))
		return true;
	percpu_reader_count_add(sem, -1);
	rcuwait_wake_up(&sem->writer_wait);
	return false;
}

static bool percpu_writer_trylock(struct percpu_rw_semaphore *sem)
{
	if (atomic_read(&sem->writer_active))
		return false;
	return atomic_xchg(&sem->writer_active, 1) == 0;
}

static bool percpu_rwsem_trylock(struct percpu_rw_semaphore *sem, bool reader)
{
	return reader ? percpu_reader_trylock(sem) : percpu_writer_trylock(sem);
}

// The wake function: grants the lock to the entry's task, or stops the walk.
static int percpu_rwsem_grant(struct wait_queue_entry *entry, unsigned int mode, int wake_flags, void *key)
{
	(void)mode;
	(void)wake_flags;
	bool reader = entry->flags & WQ_READER;
	auto *sem = static_cast<struct percpu_rw_semaphore *>(key);
	auto *task = static_cast<struct task_struct *>(entry->private_);

	if (!percpu_rwsem_trylock(sem, reader))
		return 1;
	get_task_struct(task);
	list_del_init(&entry->link);
	__atomic_store_n(&entry->private_, nullptr, __ATOMIC_RELEASE);
	wake_up_process(task);
	put_task_struct(task);
	// Readers keep the walk going; a writer ends it.
	return !reader;
}

// Out of line, so that the sleeper's frame is not the one that stores its
// entry in the list: the waker takes it off before it clears private_,
// which the sleeper waits for, so it never outlives the frame.
static noinline bool percpu_rwsem_queue(struct percpu_rw_semaphore *sem,
				       struct wait_queue_entry *entry, bool reader)
{
	bool queued = false;

	spin_lock_irq(&sem->waiters.lock);
	if (!percpu_rwsem_trylock(sem, reader)) {
		entry->flags = WQ_EXCLUSIVE | (reader ? WQ_READER : 0);
		list_add_tail(&entry->link, &sem->waiters.entries);
		queued = true;
	}
	spin_unlock_irq(&sem->waiters.lock);
	return queued;
}

static void percpu_rwsem_sleep(struct percpu_rw_semaphore *sem, bool reader)
{
	struct wait_queue_entry entry;

	init_waitqueue_func_entry(&entry, percpu_rwsem_grant);
	entry.private_ = current;
	INIT_LIST_HEAD(&entry.link);

	bool queued = percpu_rwsem_queue(sem, &entry, reader);

	while (queued) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&entry.private_, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only)
{
	if (percpu_reader_trylock(sem))
		return true;
	if (try_only)
		return false;
	percpu_rwsem_sleep(sem, true);
	return true;
}

bool percpu_is_read_locked(struct percpu_rw_semaphore *sem)
{
	return *this_cpu_ptr(sem->reader_count) != 0 && !atomic_read(&sem->writer_active);
}

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	// Readers move to the slow path; the first writer waits a grace period for that.
	rcu_sync_begin_writer(&sem->sync);
	if (!percpu_writer_trylock(sem))
		percpu_rwsem_sleep(sem, false);

	// New readers now block; wait for the ones inside to leave.
	WRITE_ONCE(sem->writer_wait.task, current);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(*this_cpu_ptr(sem->reader_count)))
			break;
		schedule();
	}
	finish_rcuwait(&sem->writer_wait);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	__atomic_store_n(&sem->writer_active.counter, 0, __ATOMIC_RELEASE);
	__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
	// Readers return to the fast path one grace period later.
	rcu_sync_end_writer(&sem->sync);
}
