// Test image: file locks from user mode. A kernel thread runs a usr/
// program on the in-memory root whose forked child meets the parent's
// record lock, waits for it, and crosses waits with it; it then tries
// flock from two opens and prints /proc/locks. Its exit status is its
// verdict; afterwards no lock may be left in the system.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(locks);

static int locks_run(void)
{
	static const char *const argv[] = {"/bin/locks", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"locks", IMAGE_USER_PROG_BYTES(locks), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test locks: status %d\n", status);
	pr_info("test locks: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int locks_tests(void)
{
	image_run_in_thread("locks-test", locks_run);
	return 0;
}
late_initcall(locks_tests);
