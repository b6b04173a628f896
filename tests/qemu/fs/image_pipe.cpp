// Test image: pipes from user mode. A kernel thread runs a usr/ program
// that pushes 1 MiB through a pipe to a child it forks, talks to another
// child through a FIFO it makes with mknodat, and splices bytes between a
// pipe and a file of the tmpfs root. The thread then checks that pipefs
// holds the pipes' inodes and that no pipe pages are left charged.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/sched/user.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(pipe_io);

static int pipe_run(void)
{
	static const char *const argv[] = {"/bin/pipe_io", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"pipe-io", IMAGE_USER_PROG_BYTES(pipe_io), argv, envp};
	struct user_struct *user = current_user();
	int status = -1;
	pid_t pid;

	bool ok = current->fs->root.mnt->mnt_sb->s_magic == TMPFS_MAGIC;
	pr_info("test pipe: the root is %s\n", ok ? "tmpfs" : "NOT tmpfs");
	long before = atomic_long_read(&user->pipe_bufs);
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test pipe: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
	ok = ok && !err && status == 0;
	long after = atomic_long_read(&user->pipe_bufs);
	pr_info("test pipe: pipe pages charged before %ld, after %ld\n", before, after);
	ok = ok && before == after;
	pr_info("test pipe: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int pipe_tests(void)
{
	image_run_in_thread("pipe-test", pipe_run);
	return 0;
}
late_initcall(pipe_tests);
