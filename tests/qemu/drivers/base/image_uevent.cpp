// Test image: uevents reach a listener on the uevent netlink protocol. A
// kernel thread runs a usr/ program that listens on group 1, makes a
// bridge device appear and prints the "add@" event it receives for it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(uevent_listen);

static int uevent_run(void)
{
	static const char *const argv[] = {"/bin/uevent_listen", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"uevent-listen", IMAGE_USER_PROG_BYTES(uevent_listen), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test uevent: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
	pr_info("test uevent: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int uevent_tests(void)
{
	image_run_in_thread("uevent-test", uevent_run);
	return 0;
}
late_initcall(uevent_tests);
