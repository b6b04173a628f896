// Test image: a user program sends, receives and hands over messages
// between two processes, then looks at its queue through /proc and from a
// new IPC namespace.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(msg_queue);

static int msg_run(void)
{
	static const char *const argv[] = {"/bin/msg_queue", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"msg-queue", IMAGE_USER_PROG_BYTES(msg_queue), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test msg: msg-queue status %d\n", status);
	pr_info("test msg: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int msg_tests(void)
{
	image_run_in_thread("msg-test", msg_run);
	return 0;
}
late_initcall(msg_tests);
