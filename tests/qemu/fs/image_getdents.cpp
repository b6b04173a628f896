// Test image: directory reading from user mode. A kernel thread adds a few
// entries to "/" of the in-memory root the way a memory file system does,
// opens "/" on a descriptor and starts a usr/ program that lists it with
// getdents64 through a 64-byte buffer. The start-up's iomem pseudo inode is
// checked on the way.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fdtable.h>
#include <zelvo/dcache.h>
#include <zelvo/cred.h>
#include <zelvo/ioport.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/namei.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(getdents_list);

// Beside "dev" and "root", which the built-in archive puts in the root.
static const char *const getdents_names[] = {"bin", "etc", "a-name-long-enough-to-fill-a-record"};

// A new entry of dir, made by the root file system's own directory operations
// (tmpfs: the name is pinned and given a stable offset).
static bool getdents_add(struct dentry *dir, const char *name, umode_t mode)
{
	struct inode *dir_inode = dir->d_inode;
	struct dentry *d;
	int err;

	// The caller holds the directory's lock, as the VFS does around these calls.
	d = lookup_one_len(name, dir, (int)strlen(name));
	if (IS_ERR(d))
		return false;
	if (S_ISDIR(mode))
		err = dir_inode->i_op->mkdir(&nop_mnt_idmap, dir_inode, d, mode);
	else
		err = dir_inode->i_op->create(&nop_mnt_idmap, dir_inode, d, mode, true);
	dput(d);
	return err == 0;
}

// An opened file on "/" (what open with O_DIRECTORY makes of it) in a new descriptor.
static int getdents_open_root(void)
{
	struct path root = current->fs->root;
	struct inode *inode = root.dentry->d_inode;
	struct file *f = alloc_empty_file(O_RDONLY, current_cred());
	int fd;

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	path_get(&root);
	f->f_path = root;
	f->f_inode = inode;
	f->f_mapping = inode->i_map;
	f->f_op = inode->i_fops;
	f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_OPENED | FMODE_CAN_READ;
	atomic_inc(&inode->i_readers);
	if (f->f_op->open && f->f_op->open(inode, f)) {
		__fput_sync(f);
		return -ENOMEM;
	}
	fd = get_unused_fd_flags(0);
	if (fd < 0) {
		__fput_sync(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

static int getdents_run(void)
{
	static const char *const envp[] = {nullptr};
	static char fd_text[12];
	static const char *argv[] = {"/bin/getdents_list", fd_text, nullptr};
	static const struct image_user_prog prog = {"getdents-list", IMAGE_USER_PROG_BYTES(getdents_list), argv,
						     envp};
	struct address_space *iomem = iomem_mapping_get();
	bool ok = iomem && iomem->host && iomem->host->i_super->s_magic == 0x454d444d;
	struct dentry *root = current->fs->root.dentry;
	int status, fd, err;
	pid_t pid;

	pr_info("test getdents: iomem mapping %s\n", ok ? "is the iomem inode's" : "MISSING");
	// The unpacking job fills the same directory.
	wait_for_initramfs();
	inode_lock(root->d_inode);
	for (const char *name : getdents_names)
		ok = getdents_add(root, name, name[0] == 'a' ? (S_IFREG | 0644) : (S_IFDIR | 0755)) && ok;
	inode_unlock(root->d_inode);
	fd = getdents_open_root();
	pr_info("test getdents: \"/\" open on descriptor %d\n", fd);
	if (fd < 0)
		ok = false;
	snprintf(fd_text, sizeof(fd_text), "%d", fd);
	err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test getdents: %s reaped (%s), status %#06x\n", prog.name, err ? "FAILED" : "ok", status);
	ok = ok && !err && status == 0;
	if (fd >= 0)
		close_fd((unsigned int)fd);
	pr_info("test getdents: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int getdents_tests(void)
{
	image_run_in_thread("getdents-test", getdents_run);
	return 0;
}
late_initcall(getdents_tests);
