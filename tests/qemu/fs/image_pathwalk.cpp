// Test image: names on the running system. A kernel thread walks "/" and
// "/.." (".." at the root stays there) to the root mount, names the result
// with d_path, and runs a user program that prints getcwd's answer from
// the root and checks that a buffer one byte short gets ERANGE. The root
// file system has no entries of its own yet, so the root is the one place.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(getcwd);

static char text[64];

static int pathwalk_run(void)
{
	static const char *const argv[] = {"/bin/getcwd", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"getcwd", IMAGE_USER_PROG_BYTES(getcwd), argv, envp};
	struct path root, top, up;
	bool ok = false;

	get_fs_root(current->fs, &root);
	int err = kern_path("/", 0, &top);
	// Set before the program runs: err is reused for its result.
	bool top_held = !err;
	int err_up = kern_path("/..", WALK_FOLLOW, &up);
	pr_info("test pathwalk: \"/\" -> %d, \"/..\" -> %d\n", err, err_up);
	if (!err && !err_up) {
		bool same = path_equal(&top, &root) && path_equal(&up, &root);
		char *name = d_path(&up, text, sizeof(text));
		pr_info("test pathwalk: %s the root, d_path \"%s\"\n", same ? "both are" : "NOT", IS_ERR(name) ? "(error)" : name);
		pid_t pid;
		int status = -1;
		err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test pathwalk: getcwd program status %d\n", status);
		ok = same && !err && status == 0 && !IS_ERR(name) && !strcmp(name, "/");
	}
	if (!err_up)
		path_put(&up);
	if (top_held)
		path_put(&top);
	path_put(&root);
	pr_info("test pathwalk: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int pathwalk_tests(void)
{
	image_run_in_thread("pathwalk-test", pathwalk_run);
	return 0;
}
late_initcall(pathwalk_tests);
