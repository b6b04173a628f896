// Test image: sync, file times and asynchronous I/O from user mode. A
// kernel thread runs a usr/ program on the in-memory root that writes,
// syncs and stamps a file, then reads it and polls a pipe through io_submit
// while a forked child writes the pipe. Its exit status is its verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/aio.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(aio_sync);

static int aio_run(void)
{
	static const char *const argv[] = {"/bin/aio_sync", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"aio_sync", IMAGE_USER_PROG_BYTES(aio_sync), argv,
						    envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	// The program's context went with its address space: nothing stays charged.
	pr_info("test aio: status %d, aio-nr %lu\n", status, aio_nr);
	pr_info("test aio: %s\n", !err && status == 0 && aio_nr == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int aio_tests(void)
{
	image_run_in_thread("aio-test", aio_run);
	return 0;
}
late_initcall(aio_tests);
