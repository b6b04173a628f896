// Test image: inotify from user mode. A kernel thread makes the image's
// in-memory file system its root and working directory and runs a usr/
// program that watches a directory there while its child changes a file.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"
#include "image_memfs.h"

IMAGE_USER_PROG_EXTERN(inotify_watch);

static int inotify_run(void)
{
	static const char *const argv[] = {"/bin/inotify_watch", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"inotify_watch", IMAGE_USER_PROG_BYTES(inotify_watch), argv,
						    envp};
	struct vfsmount *mnt = image_memfs_mount();
	bool ok = mnt != nullptr;

	if (ok) {
		struct path root = {mnt, mnt->mnt_root};
		pid_t pid;
		int status = -1;

		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test inotify: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = !err && status == 0;
	}
	pr_info("test inotify: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int inotify_tests(void)
{
	image_run_in_thread("inotify-test", inotify_run);
	return 0;
}
late_initcall(inotify_tests);
