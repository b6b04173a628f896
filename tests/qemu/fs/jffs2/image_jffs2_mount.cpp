// Test image: JFFS2 on the board flash from user mode. A kernel thread runs
// a usr/ program on the in-memory root that mounts the "data" partition,
// prints its statistics and collector thread, remounts it read-only and
// unmounts it; its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(jffs2_mount);

static int jffs2_mount_run(void)
{
	static const char *const argv[] = {"/bin/jffs2_mount", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"jffs2-mount", IMAGE_USER_PROG_BYTES(jffs2_mount), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test jffs2_mount: status %d\n", status);
	pr_info("test jffs2_mount: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int jffs2_mount_tests(void)
{
	image_run_in_thread("jffs2-mount-test", jffs2_mount_run);
	return 0;
}
late_initcall(jffs2_mount_tests);
