// Test image: AF_UNIX on the running system. /bin/unix_names binds a
// path, an abstract and an automatic name on the tmpfs root, connects,
// accepts and prints what it saw and its /proc/net/unix lines; then
// /bin/unix_data moves an out-of-band byte, datagrams up to the queue
// limit, a descriptor and credentials, and watches the collector free a
// pair that holds each other's descriptors.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(unix_names);
IMAGE_USER_PROG_EXTERN(unix_data);

static int unix_run(void)
{
	static const char *const names_argv[] = {"/bin/unix_names", nullptr};
	static const char *const data_argv[] = {"/bin/unix_data", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog progs[] = {
		{"unix_names", IMAGE_USER_PROG_BYTES(unix_names), names_argv, envp},
		{"unix_data", IMAGE_USER_PROG_BYTES(unix_data), data_argv, envp},
	};
	bool ok = true;

	for (const auto &prog : progs) {
		pid_t pid;
		int status = -1;
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test unix: %s %d, status %d\n", prog.name, err, status);
		ok = ok && !err && status == 0;
	}
	pr_info("test unix: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int unix_tests(void)
{
	image_run_in_thread("unix-test", unix_run);
	return 0;
}
late_initcall(unix_tests);
