// Test image: fanotify from user mode. A kernel thread runs a usr/
// program that watches the whole root file system (tmpfs) with directory
// ids and names while a forked child creates and removes a file and a
// directory, and prints each record it reads.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/shmem_fs.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(fanotify_watch);

static int fanotify_run(void)
{
	static const char *const argv[] = {"/bin/fanotify_watch", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"fanotify_watch", IMAGE_USER_PROG_BYTES(fanotify_watch), argv,
						    envp};
	pid_t pid;
	int status = -1;

	bool ok = current->fs->root.mnt->mnt_sb->s_magic == TMPFS_MAGIC;
	pr_info("test fanotify: the root is %s\n", ok ? "tmpfs" : "NOT tmpfs");
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test fanotify: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
	ok = ok && !err && status == 0;
	pr_info("test fanotify: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int fanotify_tests(void)
{
	image_run_in_thread("fanotify-test", fanotify_run);
	return 0;
}
late_initcall(fanotify_tests);
