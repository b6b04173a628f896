// Test image: descriptors from user mode. A kernel thread takes a private
// descriptor table, creates a file in the image's in-memory root and
// installs it as descriptor 3; a program of usr/ writes it, duplicates it,
// seeks, reads at a position and forks, and prints its verdict. The thread
// then checks what the file holds and that closing left no reference.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include "image_thread.h"
#include "image_user_prog.h"
#include "image_memfs.h"

IMAGE_USER_PROG_EXTERN(files);

int task_unshare_files(void);

static int files_run(void)
{
	static const char *const argv[] = {"/bin/files", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"files", IMAGE_USER_PROG_BYTES(files), argv, envp};
	pid_t pid;
	int status = -1;
	char back[16] = {};

	bool ok = !task_unshare_files();
	struct file *f = image_memfs_create("data", 0644, O_RDWR);
	ok = ok && !IS_ERR(f);
	if (ok) {
		ok = replace_fd(3, f, 0) == 3;
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test files: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = ok && !err && status == 0;
		loff_t pos = 0;
		ssize_t n = kernel_read(f, back, sizeof(back) - 1, &pos);
		pr_info("test files: the file holds \"%s\" (%ld bytes)\n", back, (long)n);
		ok = ok && n == 13 && !memcmp(back, "hello, files!", 13);
		ok = ok && ksys_close(3) == 0 && atomic_long_read(&f->f_count) == 1;
		fput(f);
	}
	pr_info("test files: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int files_tests(void)
{
	image_run_in_thread("files-test", files_run);
	return 0;
}
late_initcall(files_tests);
