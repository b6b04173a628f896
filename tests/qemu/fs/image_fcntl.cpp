// Test image: fcntl and ioctl on a character device from user mode. A
// kernel thread makes sure /dev/console is the terminal core's console
// (5:1, whose line is ttyS0), and runs a usr/ program that opens it by
// name, sets close-on-exec and non-blocking mode through ioctl and reads
// both back with fcntl.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kdev_t.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(fcntl_console);

// A new entry of dir by the root file system's own operations.
static int fcntl_image_node(struct dentry *dir, const char *name, umode_t mode, dev_t dev, struct dentry **out)
{
	inode_lock(dir->d_inode);
	struct dentry *d = lookup_one_len(name, dir, (int)strlen(name));
	int err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
	// A node of another number gives way.
	if (!err && d->d_inode && !S_ISDIR(mode) && d->d_inode->i_devno != dev)
		err = vfs_unlink(&nop_mnt_idmap, dir->d_inode, d, nullptr);
	if (!err && !d->d_inode)
		err = S_ISDIR(mode) ? vfs_mkdir(&nop_mnt_idmap, dir->d_inode, d, mode)
				    : vfs_mknod(&nop_mnt_idmap, dir->d_inode, d, mode, dev);
	inode_unlock(dir->d_inode);
	if (err && !IS_ERR(d))
		dput(d);
	if (!err)
		*out = d;
	return err;
}

static int fcntl_run(void)
{
	static const char *const argv[] = {"/bin/fcntl_console", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"fcntl-console", IMAGE_USER_PROG_BYTES(fcntl_console), argv,
						    envp};
	struct dentry *dev = nullptr, *console = nullptr;
	pid_t pid;
	int status = -1;

	bool ok = !fcntl_image_node(current->fs->root.dentry, "dev", S_IFDIR | 0755, 0, &dev);
	ok = ok && !fcntl_image_node(dev, "console", S_IFCHR | 0600, MKDEV(5, 1), &console);
	pr_info("test fcntl: /dev/console is %s\n", ok ? "5:1" : "NOT made");
	if (ok) {
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test fcntl: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = !err && status == 0;
	}
	dput(console);
	dput(dev);
	pr_info("test fcntl: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int fcntl_tests(void)
{
	image_run_in_thread("fcntl-test", fcntl_run);
	return 0;
}
late_initcall(fcntl_tests);
