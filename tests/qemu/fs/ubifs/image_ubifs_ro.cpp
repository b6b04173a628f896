// Test image: a UBIFS volume mounted read-only from user mode. A kernel
// thread runs a usr/ program on the in-memory root that mounts
// "ubi0:rootfs", checks the files the image generator listed with their
// CRCs, a link, a long link target, a directory of 300 entries and the CRC
// error counter, and unmounts; its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"
#include "ubifs_ro_files.h"

IMAGE_USER_PROG_EXTERN(ubifs_ro);

#define STR2(x) #x
#define STR(x) STR2(x)

static int ubifs_ro_run(void)
{
	static const char *const argv[] = {"/bin/ubifs_ro", STR(UBIFS_RO_LINK4095), UBIFS_RO_FILES, nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"ubifs-ro", IMAGE_USER_PROG_BYTES(ubifs_ro), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test ubifs_ro: status %d\n", status);
	pr_info("test ubifs_ro: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int ubifs_ro_tests(void)
{
	image_run_in_thread("ubifs-ro-test", ubifs_ro_run);
	return 0;
}
late_initcall(ubifs_ro_tests);
