// Test image: the character devices from user mode. A kernel thread runs a
// usr/ program on the in-memory root that makes the nodes of major 1,
// reads random bytes, sinks and sources bytes through null, zero and full,
// reads /proc/misc and the random sysctls, and writes a SysRq key to
// /proc/sysrq-trigger; its exit status is its verdict. The thread also
// reports the boot task's stack canary, drawn once the generator had its
// second seeding.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/random.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(chardevs);

static int chardevs_run(void)
{
	static const char *const argv[] = {"/bin/chardevs", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"chardevs", IMAGE_USER_PROG_BYTES(chardevs), argv, envp};
	pid_t pid;
	int status = -1;

	pr_info("test chardevs: generator ready %s, boot task canary %s\n", rng_is_initialized() ? "yes" : "no",
		init_task.stack_canary ? "non-zero" : "zero");
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test chardevs: status %d\n", status);
	pr_info("test chardevs: %s\n", !err && status == 0 && init_task.stack_canary ? "PASSED" : "FAILED");
	return 0;
}

static int chardevs_tests(void)
{
	image_run_in_thread("chardevs-test", chardevs_run);
	return 0;
}
late_initcall(chardevs_tests);
