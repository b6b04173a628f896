// Test image: the mount system calls from user mode. A kernel thread runs
// a usr/ program on the in-memory root that mounts proc, sysfs and tmpfs,
// reads a file of each, binds, changes flags and unmounts; its exit status
// is its verdict. The thread then checks that the namespace holds only the
// mounts the program left (proc and sysfs).
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(mount_calls);

static int mount_calls_run(void)
{
	static const char *const argv[] = {"/bin/mount_calls", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"mount-calls", IMAGE_USER_PROG_BYTES(mount_calls), argv, envp};
	unsigned int before = current->nsproxy->mnt_ns->mounts;
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	unsigned int after = current->nsproxy->mnt_ns->mounts;
	pr_info("test mount_calls: status %d, mounts %u -> %u\n", status, before, after);
	pr_info("test mount_calls: %s\n", !err && status == 0 && after == before + 2 ? "PASSED" : "FAILED");
	return 0;
}

static int mount_calls_tests(void)
{
	image_run_in_thread("mount-calls-test", mount_calls_run);
	return 0;
}
late_initcall(mount_calls_tests);
