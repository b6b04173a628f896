// Test image: a tracer counts a child's system-call stops. A kernel thread
// runs a usr/ program that forks a child which asks to be traced, and
// follows it with PTRACE_SYSCALL through entry and exit stops and a signal
// sent from an entry stop.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(syscall_stops);

static int syscall_stops_run(void)
{
	static const char *const argv[] = {"/bin/syscall_stops", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"syscall-stops", IMAGE_USER_PROG_BYTES(syscall_stops), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test syscall stops: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
	pr_info("test syscall stops: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int syscall_stops_tests(void)
{
	image_run_in_thread("syscall-stops-test", syscall_stops_run);
	return 0;
}
late_initcall(syscall_stops_tests);
