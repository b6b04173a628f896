// Pidfd files: opening one checks its pid and flags, polling it turns
// readable when the process exits (and wakes a sleeping poller), signals
// and descriptor lookups go through it and refuse other files.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/pid.h>
#include <zelvo/poll.h>
#include <zelvo/eventfd.h>
#include <zelvo/seq_file.h>
#include <zelvo/syscalls.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cred.h>
#include <zelvo/bitops.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"

namespace {

// Adds a poll helper to the open-file fixture. The tests open a pidfd on a real task, end that
// task with ktest_task_finish and go on using the same descriptor, which shows that a pidfd
// outlives its process: calls that need the task then fail with -ESRCH, while -EBADF is kept for
// descriptors that are not pidfds.
struct pidfd_test : files_test {
	// Takes a file reference for the length of the poll and drops it again. With no table it only
	// reads the present mask; with one it also queues the caller for a later wakeup. The
	// descriptor must be open.
	static __poll_t poll_fd(int fd, poll_table *pt = nullptr)
	{
		struct file *f = fget((unsigned int)fd);
		__poll_t m = vfs_poll(f, pt);
		fput(f);
		return m;
	}
};

} // namespace

TEST_F(pidfd_test, open_checks_the_pid_and_flags)
{
	struct task_struct *t = ktest_sleeping_task("named");
	// Zero and negative pids and an unsupported flag are malformed arguments, so they give
	// -EINVAL. 30000 is well formed but names no process, hence -ESRCH.
	EXPECT_EQ(pidfd_open_core(0, 0), -EINVAL);
	EXPECT_EQ(pidfd_open_core(-1, 0), -EINVAL);
	EXPECT_EQ(pidfd_open_core(t->pid, 1), -EINVAL);
	EXPECT_EQ(pidfd_open_core(30000, 0), -ESRCH);
	long fd = ksyscall(sys_pidfd_open, (unsigned long)t->pid, O_NONBLOCK);
	ASSERT_GE(fd, 0);
	// The caller asked only for O_NONBLOCK, yet the descriptor is close-on-exec.
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	struct file *f = fget((unsigned int)fd);
	EXPECT_EQ(pidfd_pid_of_file(f), t->own_pid);
	EXPECT_EQ(f->f_flags & (O_ACCMODE | O_NONBLOCK), (unsigned int)(O_RDWR | O_NONBLOCK));
	char buf[64];
	EXPECT_STREQ(f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf)), "anon_inode:[pidfd]");
	fput(f);

	unsigned int flags = 0;
	// On success this returns a task with a reference held, which has to be dropped below. An
	// error pointer carries none, so the put is guarded by IS_ERR.
	struct task_struct *got = pidfd_get_task((int)fd, &flags);
	EXPECT_EQ(got, t);
	EXPECT_TRUE(flags & O_NONBLOCK);
	if (!IS_ERR(got))
		put_task_struct(got);
	// An eventfd is open but of the wrong kind, and 40 is not open at all; both give the same
	// -EBADF.
	int other = eventfd_create(0, 0);
	EXPECT_EQ(PTR_ERR(pidfd_get_task(other, &flags)), -EBADF);
	EXPECT_EQ(PTR_ERR(pidfd_get_pid_ref(40, &flags)), -EBADF);
	ktest_task_finish(t);
	EXPECT_EQ(PTR_ERR(pidfd_get_task((int)fd, &flags)), -ESRCH) << "gone";
}

TEST_F(pidfd_test, poll_turns_readable_at_exit_and_wakes_the_poller)
{
	struct task_struct *t = ktest_sleeping_task("exiting");
	int fd = (int)pidfd_open_core(t->pid, 0);
	ASSERT_GE(fd, 0);
	struct poll_wait_table table;
	// The table must be set up before the poll, and released by poll_freewait before it leaves
	// scope, because its entry sits on the pid's wait queue and the table lives on this stack.
	poll_initwait(&table);
	EXPECT_EQ(poll_fd(fd, &table.pt), 0U);
	EXPECT_EQ(table.inline_index, 1) << "registered on the pid's queue";
	ktest_task_finish(t);
	EXPECT_EQ(table.triggered, 1) << "the exit woke the poller";
	poll_freewait(&table);
	EXPECT_EQ(poll_fd(fd), (__poll_t)PIDFD_READABLE);

	// The fdinfo of a pid whose task is gone.
	EXPECT_EQ(fdinfo_text(fd), "Pid:\t-1\nNSpid:\t-1\n");
}

TEST_F(pidfd_test, signals_and_descriptor_copies_go_through_pidfds_only)
{
	struct task_struct *t = ktest_sleeping_task("target");
	int fd = (int)pidfd_open_core(t->pid, 0);
	int other = eventfd_create(0, 0);
	EXPECT_EQ(ksyscall(sys_pidfd_send_signal, (unsigned long)other, 0, 0, 0), -EBADF) << "not a pidfd";
	EXPECT_EQ(ksyscall(sys_pidfd_send_signal, 40, 0, 0, 0), -EBADF);
	// The last argument is the flags word, and 1 is no accepted flag. The next call passes signal
	// 0, which delivers nothing and only asks whether the process exists.
	EXPECT_EQ(ksyscall(sys_pidfd_send_signal, (unsigned long)fd, 0, 0, 1), -EINVAL);
	EXPECT_EQ(ksyscall(sys_pidfd_send_signal, (unsigned long)fd, 0, 0, 0), 0) << "the process is there";

	EXPECT_EQ(pidfd_getfd_core(fd, 0, 1), -EINVAL);
	EXPECT_EQ(pidfd_getfd_core(other, 0, 0), -EBADF);
	EXPECT_EQ(pidfd_getfd_core(fd, 200, 0), -EBADF) << "the target has no such descriptor";
	ktest_task_finish(t);
	EXPECT_EQ(pidfd_getfd_core(fd, 0, 0), -ESRCH);
	EXPECT_EQ(ksyscall(sys_pidfd_send_signal, (unsigned long)fd, 0, 0, 0), -ESRCH);
}

namespace {
// Ends the child through task_exit as soon as it is first scheduled, so its pidfd turns readable
// without further help.
int pidfd_child_fn(void *)
{
	task_exit(0);
}
} // namespace

TEST_F(pidfd_test, clone_hands_back_a_close_on_exec_pidfd_or_nothing)
{
	struct clone_request args = {};
	args.flags = DUP_PIDFD;
	args.exit_signal = SIGCHLD;
	args.is_kthread = 1;
	args.name = "pidfd-child";
	args.thread_fn = pidfd_child_fn;

	// An unwritable address: the call fails and keeps no descriptor.
	int free_before = get_unused_fd_flags(0);
	// Reserving the lowest free descriptor and giving it back records which number comes next.
	// Getting the same number after the failed clone shows that the clone released the one it had
	// reserved.
	put_unused_fd((unsigned int)free_before);
	// A four-byte int at this address would have its last two bytes beyond the end of user space,
	// so the store must fail.
	args.pidfd_addr = (int __user *)(TASK_SIZE - 2);
	EXPECT_EQ(task_clone(&args), -EFAULT);
	settle();
	int free_after = get_unused_fd_flags(0);
	put_unused_fd((unsigned int)free_after);
	EXPECT_EQ(free_after, free_before);

	args.pidfd_addr = (int __user *)user(0x300);
	pid_t pid = task_clone(&args);
	ASSERT_GT(pid, 0);
	std::string raw = get_user_bytes(0x300, 4);
	// User memory holds the int with its high byte first: 00 00 00 05 becomes 5. The u8 casts stop
	// a byte of 0x80 or more from being sign-extended.
	int fd = (int)(((u8)raw[0] << 24) | ((u8)raw[1] << 16) | ((u8)raw[2] << 8) | (u8)raw[3]);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	struct file *f = fget((unsigned int)fd);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(pid_vnr(pidfd_pid_of_file(f)), pid);
	fput(f);
	ktest_run_tasks();
	EXPECT_EQ(poll_fd(fd), (__poll_t)PIDFD_READABLE) << "the child has exited";
}

TEST_F(pidfd_test, waitid_reaps_through_a_pidfd_and_getfd_needs_trace_access)
{
	struct task_struct *root_owned = ktest_sleeping_task("root-owned");
	pid_t root_pid = root_owned->pid;
	bool ran = ktest_as_process([&] {
		// Children are kept for waiting, not reaped at once.
		struct k_sigaction dfl = {};
		// A failed ASSERT leaves only this lambda, so the task made outside it is still finished
		// at the end.
		ASSERT_EQ(signal_do_sigaction(SIGCHLD, &dfl, nullptr), 0);
		struct clone_request args = {};
		args.flags = DUP_PIDFD;
		args.exit_signal = SIGCHLD;
		args.is_kthread = 1;
		args.name = "waited";
		args.thread_fn = pidfd_child_fn;
		args.pidfd_addr = (int __user *)user(0x300);
		pid_t pid = task_clone(&args);
		ASSERT_GT(pid, 0);
		std::string raw = get_user_bytes(0x300, 4);
		int fd = (int)(((u8)raw[0] << 24) | ((u8)raw[1] << 16) | ((u8)raw[2] << 8) | (u8)raw[3]);
		// The id is taken as a descriptor, which is why 40 gives -EBADF below. The first wait
		// reaps the child, so the second finds none although the pidfd is still open.
		EXPECT_EQ(task_waitid(3, fd, nullptr, WEXITED, nullptr), 0) << "waited for and reaped";
		EXPECT_EQ(task_waitid(3, fd, nullptr, WEXITED, nullptr), -ECHILD) << "nothing left to reap";
		EXPECT_EQ(task_waitid(3, 40, nullptr, WEXITED, nullptr), -EBADF);

		// An unprivileged user may not take another user's descriptors.
		int other = (int)pidfd_open_core(root_pid, 0);
		ASSERT_GE(other, 0);
		// Credentials are changed on a prepared copy and then committed, not edited in place. Both
		// the ids and the capability sets are changed, because either matching ids or the right
		// capability could grant the access that is to be refused. The pidfd was opened before
		// this step.
		struct cred *c = prepare_creds();
		c->uid = c->euid = c->suid = c->fsuid = 1000;
		c->gid = c->egid = c->sgid = c->fsgid = 1000;
		c->cap_effective = c->cap_permitted = 0;
		commit_creds(c);
		EXPECT_EQ(pidfd_getfd_core(other, 0, 0), -EPERM);
	});
	EXPECT_TRUE(ran);
	ktest_task_finish(root_owned);
}
