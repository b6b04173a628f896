// Test image: programs of usr/ in user mode. The first reports what its
// start-up code found (argc, argv, envp, the auxiliary vector), grows its
// break, prints its pid on descriptor 1 and a line on descriptor 2, and
// exits with 3; the second makes calls with bad pointers and unknown
// numbers and exits with 0 when each was refused as it should be. The
// parent reaps both and prints their pids and statuses. The archive the
// boot was given lies in memory where the board tree says.
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/stat.h>
#include <zelvo/fs.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(errors);
IMAGE_USER_PROG_EXTERN(hello);

static const char *const usr_envp[] = {"HOME=/", "TERM=linux", nullptr};

static bool usr_run(const char *name, const char *path, const u8 *elf, const u8 *elf_end, int want)
{
	const char *const argv[] = {path, nullptr};
	const struct image_user_prog prog = {name, elf, elf_end, argv, usr_envp};
	pid_t pid;
	int status;
	int err = image_user_prog_run(&prog, &pid, &status);

	pr_info("test usr: %s pid %d reaped (%s), status %#06x\n", name, pid, err ? "FAILED" : "ok", status);
	return !err && status == want;
}

static int usr_run_all(void)
{
	bool ok = usr_run("usr-hello", "/bin/hello", IMAGE_USER_PROG_BYTES(hello), 3 << 8);
	ok = usr_run("usr-errors", "/bin/errors", IMAGE_USER_PROG_BYTES(errors), 0) && ok;

	// The archive the board tree named was unpacked into the root.
	wait_for_initramfs();
	struct vfs_kstat st;
	bool unpacked = !init_stat("/bin", &st, 0) && st.mode == (S_IFDIR | 0755) && !init_stat("/tmp", &st, 0) &&
			st.mode == (S_IFDIR | 01777);
	pr_info("test usr: the archive's /bin and /tmp %s\n", unpacked ? "are in the root" : "are MISSING");
	pr_info("test usr: %s\n", ok && unpacked ? "PASSED" : "FAILED");
	return 0;
}

static int usr_tests(void)
{
	image_run_in_thread("usr-test", usr_run_all);
	return 0;
}
late_initcall(usr_tests);
