// Test image: JFFS2 names and files across a reboot. A kernel thread runs a
// usr/ program on the in-memory root that mounts the "data" partition and
// either makes its changes (a fresh flash) or checks those an earlier boot
// of the same flash made; its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(jffs2_files);

static int jffs2_files_run(void)
{
	static const char *const argv[] = {"/bin/jffs2_files", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"jffs2-files", IMAGE_USER_PROG_BYTES(jffs2_files), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test jffs2_files: status %d\n", status);
	pr_info("test jffs2_files: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int jffs2_files_tests(void)
{
	image_run_in_thread("jffs2-files-test", jffs2_files_run);
	return 0;
}
late_initcall(jffs2_files_tests);
