// Test image: waiting on descriptors from user mode. A usr/ program waits
// in epoll_wait for an eventfd its forked child writes after a sleep,
// times out of epoll_wait, poll and select no sooner than asked, and sees
// the child's pidfd turn readable at its exit. The thread checks that the
// program's descriptors were all released with it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(waitfds);

int task_unshare_files(void);

static int waitfds_run(void)
{
	static const char *const argv[] = {"/bin/waitfds", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"waitfds", IMAGE_USER_PROG_BYTES(waitfds), argv, envp};
	pid_t pid;
	int status = -1;

	bool ok = !task_unshare_files();
	if (ok) {
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test waitfds: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = !err && status == 0;
	}
	pr_info("test waitfds: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int waitfds_tests(void)
{
	image_run_in_thread("waitfds-test", waitfds_run);
	return 0;
}
late_initcall(waitfds_tests);
