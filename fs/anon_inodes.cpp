// Anonymous-inode files: "anon_inodefs" is mounted once, internally, and
// its one shared inode backs every file made here. Such a file is an
// ordinary pseudo file on an unnamed dentry carrying the caller's name.
#include <zelvo/anon_inodes.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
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

// Makes files that live outside any directory tree, each with the caller's operations and private
// pointer. The public calls funnel into __anon_inode_getfile, which pins the module behind the
// operations, takes the shared inode or allocates a separate one for the secure variant, and wraps
// it in a pseudo file. The descriptor variants reserve a number first and publish the file last.
// All of them depend on anon_inode_init having filled in the mount and shared inode at boot.
#define ANON_INODE_FS_MAGIC 0x09041934

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

// Paths of these files print as "anon_inode:<name>".
static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:%s", (const char *)dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->dops = &anon_inodefs_dentry_operations;
	return 0;
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_fs_context = anon_inodefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name, const struct inode *context_inode)
{
	(void)name;
	(void)context_inode;
	struct inode *inode = alloc_anon_inode(sb);
	if (IS_ERR(inode))
		return inode;
	// A file of its own is one a security check may look at.
	inode->i_attr_flags &= ~IFL_PRIVATE;
	return inode;
}

static struct file *__anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags,
					 const struct inode *context_inode, bool make_inode)
{
	struct inode *inode;
	struct file *file;

	// The pin comes before the file exists, so the code behind fops cannot be unloaded while the
	// file may call it. Success keeps the pin, and each failure path below gives it back.
	if (!try_module_get(fops->owner))
		return (struct file *)ERR_PTR(-ENOENT);
	if (make_inode) {
		inode = anon_inode_make_secure_inode(anon_inode_mnt->mnt_sb, name, context_inode);
		if (IS_ERR(inode)) {
			module_put(fops->owner);
			return (struct file *)inode;
		}
	} else {
		if (!anon_inode_inode) {
			module_put(fops->owner);
			return (struct file *)ERR_PTR(-ENODEV);
		}
		// The shared inode is never freed: its count never reaches zero.
		inode = anon_inode_inode;
		// The new file consumes one inode reference. A fresh inode arrives with its own, so taking
		// one here lets the single iput below undo either branch.
		ihold(inode);
	}
	// Descriptor flags stop here: O_RDWR | O_CLOEXEC reaches the file as O_RDWR, while
	// close-on-exec is handled by get_unused_fd_flags.
	file = alloc_file_pseudo(inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file)) {
		iput(inode);
		module_put(fops->owner);
		return file;
	}
	file->f_mapping = inode->i_map;
	file->private_data = priv;
	return file;
}

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

static int __anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags,
			      const struct inode *context_inode, bool make_inode)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	struct file *file;

	if (fd < 0)
		return fd;
	file = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	// Once installed, the descriptor is visible to other threads, which may use or close it at
	// once. So this step comes last, after everything that can fail, and file is not touched
	// again.
	fd_install((unsigned int)fd, file);
	return fd;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

int anon_inode_getfd_secure(const char *name, const struct file_operations *fops, void *priv, int flags,
			    const struct inode *context_inode)
{
	return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

int anon_inode_init(void)
{
	// The mount comes first because the shared inode is allocated on its super block.
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);
