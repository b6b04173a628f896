// Test image: process ids in a new pid namespace. A kernel thread runs a
// usr/ program that unshares the pid namespace for its children and forks:
// the child reads itself as 1 and its parent, outside, as 0; its own child
// sees pid 2 and parent 1.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(pidns_ids);

static int pidns_run(void)
{
	static const char *const argv[] = {"/bin/pidns_ids", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"pidns-ids", IMAGE_USER_PROG_BYTES(pidns_ids), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test pidns: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
	pr_info("test pidns: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int pidns_tests(void)
{
	image_run_in_thread("pidns-test", pidns_run);
	return 0;
}
late_initcall(pidns_tests);
