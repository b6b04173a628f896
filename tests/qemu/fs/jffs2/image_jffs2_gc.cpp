// Test image: JFFS2 space reclaimed. A kernel thread runs a usr/ program on
// the in-memory root that fills the "data" partition, deletes and refills it
// twice and checks what is left; its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(jffs2_gc);

static int jffs2_gc_run(void)
{
	static const char *const argv[] = {"/bin/jffs2_gc", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"jffs2-gc", IMAGE_USER_PROG_BYTES(jffs2_gc), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test jffs2_gc: status %d\n", status);
	pr_info("test jffs2_gc: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int jffs2_gc_tests(void)
{
	image_run_in_thread("jffs2-gc-test", jffs2_gc_run);
	return 0;
}
late_initcall(jffs2_gc_tests);
