#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/atomic.h>

TEST(mutex, lock_records_the_owner)
{
	DEFINE_MUTEX(m);
	EXPECT_FALSE(mutex_is_locked(&m));
	mutex_lock(&m);
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_owner(&m), current);
	EXPECT_EQ((unsigned long)atomic_long_read(&m.owner), (unsigned long)current);
	EXPECT_EQ(mutex_trylock(&m), 0);
	mutex_unlock(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_EQ(mutex_lock_interruptible(&m), -EINTR) << "already held: it cannot be had";
	mutex_unlock(&m);
	EXPECT_EQ(mutex_lock_killable(&m), 0);
	mutex_unlock(&m);
	{
		mutex_guard g(&m);
		EXPECT_TRUE(mutex_is_locked(&m));
	}
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(mutex, misuse_is_reported_and_changes_nothing)
{
	struct mutex m;
	mutex_init(&m);
	unsigned int warnings = ktest_warning_count();

	mutex_unlock(&m);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "unlock of an unlocked mutex";
	EXPECT_FALSE(mutex_is_locked(&m));

	mutex_lock(&m);
	mutex_lock(&m);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "recursive lock";
	EXPECT_EQ(mutex_owner(&m), current);

	struct task_struct other = init_task;
	other.pid = 9;
	struct task_struct *self = current;
	set_current(&other);
	EXPECT_EQ(mutex_trylock(&m), 0) << "held by another task";
	mutex_unlock(&m);
	set_current(self);
	EXPECT_EQ(ktest_warning_count(), warnings + 3) << "unlock by a task that is not the owner";
	EXPECT_EQ(mutex_owner(&m), current);
	mutex_unlock(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(mutex, dec_and_lock_takes_the_mutex_only_at_zero)
{
	DEFINE_MUTEX(m);
	atomic_t count = ATOMIC_INIT(2);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 0);
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_EQ(atomic_read(&count), 1);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 1);
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(atomic_read(&count), 0);
	mutex_unlock(&m);
}
