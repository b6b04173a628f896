// Test image: a user program reads its own state through /proc (stat,
// status, statm, maps, fd, fdinfo and the root's listing) and exits with
// 0 when every field it checked held.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(proc_self);

static int procpid_run(void)
{
	static const char *const argv[] = {"/bin/proc_self", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"proc-self", IMAGE_USER_PROG_BYTES(proc_self), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test procpid: proc-self pid %d, status %d\n", pid, status);
	pr_info("test procpid: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int procpid_tests(void)
{
	image_run_in_thread("procpid-test", procpid_run);
	return 0;
}
late_initcall(procpid_tests);
