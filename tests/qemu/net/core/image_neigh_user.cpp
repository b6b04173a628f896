// Test image: neighbour messages and sysctls from user mode on the IPv4
// table the image starts with its "default" sysctl directory; a usr/
// program creates zt0 (the test-only link kind), adds, gets, dumps and
// deletes an entry on it, tunes the table's default queue length and adds
// a forwarding-database entry to zt0.
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(neigh_probe);

static int neigh_user_run(void)
{
	static const char *const argv[] = {"/bin/neigh_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"neigh_probe", IMAGE_USER_PROG_BYTES(neigh_probe), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test neigh: program %d, status %d\n", err, status);
	return 0;
}

static int neigh_user_tests(void)
{
	image_run_in_thread("neigh-test", neigh_user_run);
	return 0;
}
// Runs once every late call has run: the test-only link kind registers in one.
late_initcall_sync(neigh_user_tests);
