// Test image: JFFS2 attributes and ACLs across a reboot. A kernel thread runs a
// usr/ program on the in-memory root that mounts the "data" partition and
// either sets them (a fresh flash) or checks those an earlier boot
// of the same flash made; its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(jffs2_xattr);

static int jffs2_xattr_run(void)
{
	static const char *const argv[] = {"/bin/jffs2_xattr", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"jffs2-xattr", IMAGE_USER_PROG_BYTES(jffs2_xattr), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test jffs2_xattr: status %d\n", status);
	pr_info("test jffs2_xattr: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int jffs2_xattr_tests(void)
{
	image_run_in_thread("jffs2-xattr-test", jffs2_xattr_run);
	return 0;
}
late_initcall(jffs2_xattr_tests);
