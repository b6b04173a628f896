// Test image: what a file costs on each flash file system. A kernel thread
// runs usr/flash_bench.c on the in-memory root, which writes and reads back
// 1 MiB on UBIFS and JFFS2 and reads it from squashfs; its exit status is
// its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(flash_bench);

static int flash_bench_run(void)
{
	static const char *const argv[] = {"/bin/flash_bench", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"flash-bench", IMAGE_USER_PROG_BYTES(flash_bench), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test flash_bench: status %d\n", status);
	pr_info("test flash_bench: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int flash_bench_tests(void)
{
	image_run_in_thread("flash-bench-test", flash_bench_run);
	return 0;
}
late_initcall(flash_bench_tests);
