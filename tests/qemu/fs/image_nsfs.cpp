// Test image: a user program reads /proc/self/ns/mnt and compares it with
// the boot mount namespace's name, which this side formats from the
// namespace itself, then asks the namespace file it opens for its kind.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/sprintf.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(ns_link);

static int nsfs_run(void)
{
	static char boot_ns[32];
	snprintf(boot_ns, sizeof(boot_ns), "mnt:[%u]", current->nsproxy->mnt_ns->ns.inum);
	pr_info("test nsfs: boot mount namespace %s\n", boot_ns);

	static const char *const argv[] = {"/bin/ns_link", boot_ns, nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"ns-link", IMAGE_USER_PROG_BYTES(ns_link), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test nsfs: ns-link status %d\n", status);
	pr_info("test nsfs: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int nsfs_tests(void)
{
	image_run_in_thread("nsfs-test", nsfs_run);
	return 0;
}
late_initcall(nsfs_tests);
