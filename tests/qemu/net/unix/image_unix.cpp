// Test image: AF_UNIX on the running system. /bin/unix_names binds a
// path, an abstract and an automatic name on the tmpfs root, connects,
// accepts and prints what it saw and its /proc/net/unix lines.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(unix_names);

static int unix_run(void)
{
	static const char *const argv[] = {"/bin/unix_names", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"unix_names", IMAGE_USER_PROG_BYTES(unix_names), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test unix: program %d, status %d\n", err, status);
	pr_info("test unix: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int unix_tests(void)
{
	image_run_in_thread("unix-test", unix_run);
	return 0;
}
late_initcall(unix_tests);
