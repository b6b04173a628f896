// Test image: a writable UBIFS volume from user mode. A kernel thread runs
// a usr/ program on the in-memory root that formats and mounts
// "ubi0:data" read-write, reads statfs, remounts it both ways, unmounts and
// mounts it again; its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(ubifs_rw);

static int ubifs_rw_run(void)
{
	static const char *const argv[] = {"/bin/ubifs_rw", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"ubifs-rw", IMAGE_USER_PROG_BYTES(ubifs_rw), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test ubifs_rw: status %d\n", status);
	pr_info("test ubifs_rw: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int ubifs_rw_tests(void)
{
	image_run_in_thread("ubifs-rw-test", ubifs_rw_run);
	return 0;
}
late_initcall(ubifs_rw_tests);
