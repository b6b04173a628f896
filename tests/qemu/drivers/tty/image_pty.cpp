// Test image: pseudo-terminals from user mode. Devpts is mounted on
// /dev/pts of the in-memory root beside a /dev/ptmx node; a usr/ program
// opens a pair, types an edited line into the master and reads it from
// the slave, reads the echo back, and sees the slave hung up once the
// master is closed.
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/stat.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(pty_io);

static int pty_run(void)
{
	static const char *const argv[] = {"/bin/pty_io", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"pty-io", IMAGE_USER_PROG_BYTES(pty_io), argv, envp};
	int status = -1;
	pid_t pid;

	int err = init_mkdir("/dev", 0755);
	if (err == -EEXIST)
		err = 0;
	if (!err)
		err = init_mkdir("/dev/pts", 0755);
	if (!err)
		err = init_mount("devpts", "/dev/pts", "devpts", 0, nullptr);
	pr_info("test pty: devpts mounted on /dev/pts (%d)\n", err);
	bool ok = !err;
	err = init_mknod("/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
	if (err == -EEXIST)
		err = 0;
	pr_info("test pty: /dev/ptmx made (%d)\n", err);
	ok = ok && !err;

	err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test pty: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
	ok = ok && !err && status == 0;
	pr_info("test pty: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int pty_tests(void)
{
	image_run_in_thread("pty-test", pty_run);
	return 0;
}
late_initcall(pty_tests);
