// Test image: file data on the writable UBI volume "data" from user mode.
// A kernel thread runs a usr/ program on the in-memory root that formats
// and mounts "ubi0:data", writes, truncates, maps, flags and fills files,
// unlinks one, and checks every byte after a new mount; its exit status is
// its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(ubifs_data);

static int ubifs_data_run(void)
{
	static const char *const argv[] = {"/bin/ubifs_data", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"ubifs-data", IMAGE_USER_PROG_BYTES(ubifs_data), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test ubifs_data: status %d\n", status);
	pr_info("test ubifs_data: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int ubifs_data_tests(void)
{
	image_run_in_thread("ubifs-data-test", ubifs_data_run);
	return 0;
}
late_initcall(ubifs_data_tests);
