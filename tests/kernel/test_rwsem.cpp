// The killable write lock: taken at once when free, refused with -4 when a
// signal is pending for a task that would have to wait.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>

TEST(rwsem, killable_writer_gives_up_on_a_signal)
{
	DECLARE_RWSEM(sem);
	ASSERT_EQ(down_write_killable(&sem), 0);
	unsigned long flags = current->thread_flags;
	current->thread_flags |= _TIF_SIGPENDING;
	EXPECT_EQ(down_write_killable(&sem), -4);
	current->thread_flags = flags;
	up_write(&sem);
	EXPECT_FALSE(rwsem_is_locked(&sem));
}
