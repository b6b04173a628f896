// Worker threads inside a process: start, wake, stop, and a kill that
// reaches the worker first; and the register-set fetches they sit beside.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/vhost_task.h>
#include <zelvo/regset.h>
#include <zelvo/slab.h>
#include <zelvo/bitops.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

struct driver {
	int work_calls = 0;
	int work_left = 0;
	int kills = 0;
};

bool do_work(void *data)
{
	auto *d = (driver *)data;
	d->work_calls++;
	if (!d->work_left)
		return false;
	d->work_left--;
	return true;
}

void on_kill(void *data) { ((driver *)data)->kills++; }

class vhost : public ktest_task_fixture {};

} // namespace

TEST_F(vhost, a_worker_is_a_thread_that_works_until_stopped)
{
	EXPECT_TRUE(ktest_as_process([] {
		driver d;
		d.work_left = 2;
		struct vhost_task *v = vhost_task_create(do_work, on_kill, &d, "vhost-1");
		ASSERT_NE(v, nullptr);
		EXPECT_TRUE(same_thread_group(v->task, current));
		EXPECT_EQ(v->task->exit_signal, -1) << "a thread, not a child";
		EXPECT_TRUE(v->task->flags & TASKF_USER_WORKER);
		EXPECT_EQ(v->task->files, nullptr);
		EXPECT_STREQ(v->task->command_name, "vhost-1");
		yield();
		EXPECT_EQ(d.work_calls, 0) << "nothing runs before the start";

		vhost_task_start(v);
		while (d.work_calls < 3)
			yield();
		EXPECT_EQ(d.work_left, 0);
		yield();
		EXPECT_EQ(d.work_calls, 3) << "without work it sleeps";
		d.work_left = 1;
		vhost_task_wake(v);
		while (d.work_calls < 5)
			yield();
		vhost_task_stop(v);
		EXPECT_EQ(d.kills, 0);
	}));
}

TEST_F(vhost, a_stop_right_after_the_start_skips_the_kill_handler)
{
	EXPECT_TRUE(ktest_as_process([] {
		driver d;
		struct vhost_task *v = vhost_task_create(do_work, on_kill, &d, "vhost-2");
		ASSERT_NE(v, nullptr);
		vhost_task_start(v);
		vhost_task_stop(v);
		EXPECT_EQ(d.kills, 0);
	}));
}

TEST_F(vhost, a_kill_calls_the_handler_once_and_a_later_stop_still_frees)
{
	EXPECT_TRUE(ktest_as_process([] {
		driver d;
		struct vhost_task *v = vhost_task_create(do_work, on_kill, &d, "vhost-3");
		ASSERT_NE(v, nullptr);
		vhost_task_start(v);
		while (!d.work_calls)
			yield();
		// The process's kill as it reaches this thread.
		struct task_struct *w = v->task;
		spin_lock_irq(&w->sighand->siglock);
		sigset_add(&w->pending.signal, SIGKILL);
		signal_wake_task(w, true);
		spin_unlock_irq(&w->sighand->siglock);
		while (!d.kills)
			yield();
		EXPECT_TRUE(test_bit(VHOST_TASK_FLAGS_KILLED, &v->flags));
		vhost_task_stop(v);
		EXPECT_EQ(d.kills, 1);
	}));
}

namespace {

int fill_set(struct task_struct *, const struct user_regset *rs, void *buf)
{
	for (unsigned int i = 0; i < rs->n * rs->size; i++)
		((u8 *)buf)[i] = (u8)(0x10 + i);
	return 0;
}
int failing_set(struct task_struct *, const struct user_regset *, void *) { return -EIO; }

const struct user_regset sets[] = {
	{fill_set, nullptr, nullptr, 4, 4, 4, 1},
	{nullptr, nullptr, nullptr, 4, 4, 4, 2},
	{failing_set, nullptr, nullptr, 2, 4, 4, 3},
};
const struct user_regset_view view = {"test", sets, 3, 20};

} // namespace

TEST(regset, fetches_are_limited_to_the_set)
{
	ktest_process_boot();
	host_user_reset();
	u8 buf[32];
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(regset_get(current, &sets[0], sizeof(buf), buf), 16);
	EXPECT_EQ(buf[15], 0x1f);
	EXPECT_EQ(buf[16], 0xee);
	EXPECT_EQ(regset_get(current, &sets[0], 6, buf), 6);

	void *p = nullptr;
	EXPECT_EQ(regset_get_alloc(current, &sets[0], 1000, &p), 16);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(((u8 *)p)[3], 0x13);
	kfree(p);
	EXPECT_EQ(regset_get_alloc(current, &sets[2], 8, &p), -EIO);
	EXPECT_EQ(regset_get(current, &sets[1], 8, buf), -EOPNOTSUPP);

	u8 *user = (u8 *)HOST_USER_START;
	memset(user, 0xee, 32);
	EXPECT_EQ(regset_copy_to_user(current, &view, 0, 0, 8, user), 0);
	EXPECT_EQ(user[7], 0x17);
	EXPECT_EQ(user[8], 0xee);
	EXPECT_EQ(regset_copy_to_user(current, &view, 1, 0, 8, user), -EOPNOTSUPP);
	EXPECT_EQ(regset_copy_to_user(current, &view, 2, 0, 8, user), -EIO);
	EXPECT_EQ(regset_copy_to_user(current, &view, 3, 0, 8, user), -EIO);
	EXPECT_EQ(regset_copy_to_user(current, &view, 0, 0, 16, (void *)(TASK_SIZE - 8)), -EFAULT);
	host_user_reset();
}
