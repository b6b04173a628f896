// Test image: tmpfs from user mode. A kernel thread makes /tmp/data on the
// tmpfs root through the root's own directory operations, opens it as
// descriptor 3 and runs a usr/ program that writes, reads, punches and
// seeks it, maps a sealed memory file and shares anonymous memory with a
// child. The thread then checks what the file holds: three pages' size,
// the middle page a hole that holds no block.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/xarray.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(tmpfs_io);

int task_unshare_files(void);

// name in dir through the directory's own operations; the dentry (referenced) or an error pointer.
static struct dentry *tmpfs_make(struct dentry *dir, const char *name, umode_t mode)
{
	struct inode *dir_inode = dir->d_inode;
	struct dentry *d;
	int err;

	inode_lock(dir_inode);
	d = lookup_one_len(name, dir, (int)strlen(name));
	if (!IS_ERR(d)) {
		err = S_ISDIR(mode) ? dir_inode->i_op->mkdir(&nop_mnt_idmap, dir_inode, d, mode)
				    : dir_inode->i_op->create(&nop_mnt_idmap, dir_inode, d, mode, true);
		if (err) {
			dput(d);
			d = (struct dentry *)ERR_PTR(err);
		}
	}
	inode_unlock(dir_inode);
	return d;
}

static int tmpfs_run(void)
{
	static const char *const argv[] = {"/bin/tmpfs_io", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"tmpfs-io", IMAGE_USER_PROG_BYTES(tmpfs_io), argv, envp};
	struct path root = current->fs->root;
	struct dentry *tmp, *data = nullptr;
	struct file *f = nullptr;
	int status = -1;
	pid_t pid;

	bool ok = root.mnt->mnt_sb->s_magic == TMPFS_MAGIC;
	pr_info("test tmpfs: the root is %s\n", ok ? "tmpfs" : "NOT tmpfs");
	ok = !task_unshare_files() && ok;
	tmp = tmpfs_make(root.dentry, "tmp", S_IFDIR | 01777);
	if (!IS_ERR(tmp)) {
		data = tmpfs_make(tmp, "data", S_IFREG | 0644);
		dput(tmp);
	}
	if (IS_ERR_OR_NULL(data)) {
		ok = false;
	} else {
		struct path path = {root.mnt, data};
		f = dentry_open(&path, O_RDWR, current_cred());
		dput(data);
		ok = ok && !IS_ERR(f) && replace_fd(3, f, 0) == 3;
	}
	if (ok) {
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test tmpfs: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = !err && status == 0;
		struct inode *inode = file_inode(f);
		bool hole = !xa_load(&inode->i_map->i_pages, 1);
		pr_info("test tmpfs: /tmp/data is %lld bytes in %lu pages, page 1 %s\n", (long long)inode->i_size,
			inode->i_map->nrpages, hole ? "a hole" : "NOT a hole");
		ok = ok && inode->i_size == 3 * PAGE_SIZE && inode->i_map->nrpages == 2 && hole &&
		     SHMEM_I(inode)->pages_allocated == 2;
		ksys_close(3);
	}
	if (!IS_ERR_OR_NULL(f))
		fput(f);
	pr_info("test tmpfs: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int tmpfs_tests(void)
{
	image_run_in_thread("tmpfs-test", tmpfs_run);
	return 0;
}
late_initcall(tmpfs_tests);
