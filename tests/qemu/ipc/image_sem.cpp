// Test image: a user program sleeps on, undoes and times out semaphore
// operations across processes and lists its set through /proc.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(sem_set);

static int sem_run(void)
{
	static const char *const argv[] = {"/bin/sem_set", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"sem-set", IMAGE_USER_PROG_BYTES(sem_set), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test sem: sem-set status %d\n", status);
	pr_info("test sem: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int sem_tests(void)
{
	image_run_in_thread("sem-test", sem_run);
	return 0;
}
late_initcall(sem_tests);
