// Test image: a user program sends and receives prioritised messages on a
// POSIX queue, hands one to a sleeping child and reads the queue file.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(mq_q);

static int mq_run(void)
{
	static const char *const argv[] = {"/bin/mq_q", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"mq-q", IMAGE_USER_PROG_BYTES(mq_q), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test mq: mq-q status %d\n", status);
	pr_info("test mq: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int mq_tests(void)
{
	image_run_in_thread("mq-test", mq_run);
	return 0;
}
late_initcall(mq_tests);
