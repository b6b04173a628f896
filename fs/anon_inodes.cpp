// Anonymous-inode files: "anon_inodefs" is mounted once, internally, and
// its one shared inode backs every file made here. Such a file is an
// ordinary pseudo file on an unnamed dentry carrying the caller's name.
#include <zelvo/anon_inodes.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/mount.h>
#include <zelvo/fdtable.h>
#include <zelvo/init.h>
#include <zelvo/module_ref.h>
#include <zelvo/panic.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

#define ANON_INODE_FS_MAGIC 0x09041934

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

static int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	return init_pseudo(fc, ANON_INODE_FS_MAGIC) ? 0 : -ENOMEM;
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_fs_context = anon_inodefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	struct file *file;

	if (!try_module_get(fops->owner))
		return (struct file *)ERR_PTR(-ENOENT);
	if (!anon_inode_inode) {
		module_put(fops->owner);
		return (struct file *)ERR_PTR(-ENODEV);
	}
	// The shared inode is never freed: its count never reaches zero.
	ihold(anon_inode_inode);
	file = alloc_file_pseudo(anon_inode_inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file)) {
		iput(anon_inode_inode);
		module_put(fops->owner);
		return file;
	}
	file->f_mapping = anon_inode_inode->i_map;
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	struct file *file;

	if (fd < 0)
		return fd;
	file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

int anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);
