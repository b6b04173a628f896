// Test image: a user program shares a segment with its child, lists it
// through /proc and removes it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(shm_seg);

static int shm_run(void)
{
	static const char *const argv[] = {"/bin/shm_seg", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"shm-seg", IMAGE_USER_PROG_BYTES(shm_seg), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test shm: shm-seg status %d\n", status);
	pr_info("test shm: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int shm_tests(void)
{
	image_run_in_thread("shm-test", shm_run);
	return 0;
}
late_initcall(shm_tests);
