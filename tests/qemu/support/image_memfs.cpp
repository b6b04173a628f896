// Test images: an in-memory file system ("imagememfs") with a root
// directory, regular files of one page each and a console file. Its
// directories make files, directories, links, nodes and unnamed files
// kept in the dentry cache as the simple helpers keep them.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/console.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "../../../fs/mount.h"
#include "image_memfs.h"

// Keeps a small file system wholly in memory: names live in the dentry cache and each regular file
// has one page for its bytes. The first request for the root builds a single mount, remembered in
// memfs_mnt, and later inodes are made on that mount's superblock. Named objects made through the
// directory operations are pinned by an extra dentry reference, because no other store could bring
// them back. Evicting an inode frees its page or link text.
static struct vfsmount *memfs_mnt;
static unsigned long memfs_next_ino = 2;

// A file's bytes: one page, allocated at creation, in the inode's private word.
static char *memfs_data(struct inode *inode) { return (char *)inode->i_map->private_data; }

static ssize_t memfs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	// A position at or past the end reads as end of file, which also keeps the subtraction below
	// positive. With size 10 and position 4, a request for 100 bytes is cut to 6.
	if (iocb->ki_pos >= inode->i_size)
		return 0;
	size_t n = iov_iter_count(to);
	if (n > (size_t)(inode->i_size - iocb->ki_pos))
		n = (size_t)(inode->i_size - iocb->ki_pos);
	size_t copied = _copy_to_iter(memfs_data(inode) + iocb->ki_pos, n, to);
	// A partial copy counts as success; only a copy that moved nothing reports the fault.
	if (!copied && n)
		return -EFAULT;
	iocb->ki_pos += (loff_t)copied;
	return (ssize_t)copied;
}

static ssize_t memfs_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		return ret;
	if (iocb->ki_pos >= (loff_t)PAGE_SIZE)
		return -ENOSPC;
	size_t n = iov_iter_count(from);
	// A write that crosses the page end is shortened: with 4096-byte pages, 200 bytes at position
	// 4000 store 96, and the next write gets -ENOSPC.
	if (n > PAGE_SIZE - (size_t)iocb->ki_pos)
		n = PAGE_SIZE - (size_t)iocb->ki_pos;
	size_t copied = _copy_from_iter(memfs_data(inode) + iocb->ki_pos, n, from);
	if (!copied && n)
		return -EFAULT;
	iocb->ki_pos += (loff_t)copied;
	// The size only grows, so rewriting earlier bytes keeps the tail. Bytes skipped by a seek read
	// as zero because the page was allocated zeroed.
	if (iocb->ki_pos > inode->i_size)
		inode->i_size = iocb->ki_pos;
	return (ssize_t)copied;
}

static const struct file_operations memfs_file_fops = {
	.llseek = generic_file_llseek,
	.read_iter = memfs_read_iter,
	.write_iter = memfs_write_iter,
	.open = generic_file_open,
};

// Bytes go out in pieces through a small bounce buffer; a fault stops the
// write after what was already written.
ssize_t image_console_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	char chunk[128];
	size_t done = 0;

	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		// copy_from_user returns the number of bytes it could not copy. For 300 bytes the pieces
		// are 128, 128 and 44; if the second stops with 28 left, 100 of it are printed and the
		// call returns 228.
		size_t left = copy_from_user(chunk, buf + done, n);
		if (n > left)
			console_write_text(chunk, (unsigned int)(n - left));
		done += n - left;
		if (left)
			return done ? (ssize_t)done : -EFAULT;
	}
	return (ssize_t)done;
}

static const struct file_operations console_file_fops = {
	.write = image_console_write,
};

static void memfs_evict_inode(struct inode *inode)
{
	// Inodes other than regular files hold null here, which kfree accepts.
	kfree(inode->i_map->private_data);
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_special.i_link);
	clear_inode(inode);
}

static struct inode *memfs_new_inode(umode_t mode, const struct file_operations *fops);
extern const struct inode_operations memfs_dir_iops;

// A new object for dentry under dir; the tree keeps a reference on it.
static int memfs_make(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev, const char *target)
{
	struct inode *inode = memfs_new_inode(mode, S_ISDIR(mode) ? &simple_dir_operations : &memfs_file_fops);
	if (!inode)
		return -ENOSPC;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	if (S_ISDIR(mode)) {
		inode->i_op = &memfs_dir_iops;
		// A directory starts with two links, its name and its own "."; its ".." adds one to the
		// parent.
		set_nlink(inode, 2);
		inc_nlink(dir);
	} else if (S_ISLNK(mode)) {
		inode->i_op = &simple_symlink_inode_operations;
		inode->i_special.i_link = kstrdup(target, GFP_KERNEL);
		if (!inode->i_special.i_link) {
			// The inode has no dentry yet, so this drops the only reference and eviction cleans
			// up.
			iput(inode);
			return -ENOMEM;
		}
		inode->i_size = (loff_t)strlen(target);
	} else if (!S_ISREG(mode)) {
		init_special_inode(inode, mode, dev);
	}
	d_instantiate(dentry, inode);
	// Without this extra reference the dentry could be reclaimed after the caller lets go, and the
	// object would be lost with it.
	dget(dentry);
	return 0;
}

static int memfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return memfs_make(dir, dentry, mode, 0, nullptr);
}
static int memfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	// The type bit is added here so that memfs_make takes its directory branch.
	return memfs_make(dir, dentry, mode | S_IFDIR, 0, nullptr);
}
static int memfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	return memfs_make(dir, dentry, mode, dev, nullptr);
}
static int memfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *target)
{
	return memfs_make(dir, dentry, S_IFLNK | 0777, 0, target);
}
static int memfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = memfs_new_inode(mode, &memfs_file_fops);
	if (!inode)
		return -ENOSPC;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	// Unlike memfs_make, no extra reference is taken: the file has no name to preserve.
	d_tmpfile(file, inode);
	return finish_open_simple(file, 0);
}

const struct inode_operations memfs_dir_iops = {
	.lookup = simple_lookup,
	.create = memfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = memfs_symlink,
	.mkdir = memfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = memfs_mknod,
	.tmpfile = memfs_tmpfile,
};

static const struct super_operations memfs_super_ops = {
	.evict_inode = memfs_evict_inode,
};

static int memfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	(void)fc;
	sb->s_op = &memfs_super_ops;
	// Matches the one-page limit that memfs_write_iter enforces.
	sb->s_maxbytes = PAGE_SIZE;
	// The root is built by hand because memfs_new_inode asks for the mounted root, and memfs_mnt
	// is still null at this point: using it would start another mount from inside this one. Number
	// 1 stays unique since memfs_next_ino starts at 2.
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_number = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &memfs_dir_iops;
	root->i_fops = &simple_dir_operations;
	set_nlink(root, 2);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

static int memfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, memfs_fill_super); }

static const struct fs_context_operations memfs_context_ops = {
	.get_tree = memfs_get_tree,
};

static int memfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &memfs_context_ops;
	return 0;
}

static struct file_system_type memfs_type = {
	.name = "imagememfs",
	.init_fs_context = memfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Mounted as the mount API would: a context, its tree, a mount record.
static struct vfsmount *memfs_mount(void)
{
	auto *fc = (struct fs_context *)kzalloc(sizeof(struct fs_context), GFP_KERNEL);
	if (!fc)
		return nullptr;
	__mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex", nullptr);
	fc->purpose = FS_CONTEXT_FOR_MOUNT;
	fc->fs_type = &memfs_type;
	get_filesystem(&memfs_type);
	fc->cred = get_cred(current_cred());
	fc->user_ns = get_user_ns(current_user_ns());
	fc->log.prefix = memfs_type.name;
	fc->need_free = true;
	memfs_type.init_fs_context(fc);
	if (vfs_get_tree(fc)) {
		put_fs_context(fc);
		return nullptr;
	}
	struct super_block *sb = fc->root->d_sb;
	auto *mnt = (struct mount *)kzalloc(sizeof(struct mount), GFP_KERNEL);
	if (!mnt) {
		put_fs_context(fc);
		return nullptr;
	}
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_list);
	// The mount needs its own reference on the root, as put_fs_context below drops the one held by
	// the context.
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	mnt->mnt_count = 1;
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	// Likewise an active reference for the mount, so the superblock outlives the context.
	atomic_inc(&sb->s_active);
	// vfs_get_tree returns with s_umount held for writing; it is released once the mount is on the
	// superblock's list and before the context is put.
	up_write(&sb->s_umount);
	put_fs_context(fc);
	return &mnt->mnt;
}

struct dentry *image_memfs_root(void)
{
	// A failed mount leaves memfs_mnt null, so the next call tries again.
	if (!memfs_mnt)
		memfs_mnt = memfs_mount();
	return memfs_mnt ? memfs_mnt->mnt_root : nullptr;
}

struct vfsmount *image_memfs_mount(void) { return image_memfs_root() ? memfs_mnt : nullptr; }

static struct inode *memfs_new_inode(umode_t mode, const struct file_operations *fops)
{
	// Asking for the root mounts the file system on demand, so a caller that gets an inode back
	// can rely on memfs_mnt being set.
	struct dentry *root = image_memfs_root();
	if (!root)
		return nullptr;
	struct inode *inode = new_inode(root->d_sb);
	if (!inode)
		return nullptr;
	inode->i_number = memfs_next_ino++;
	inode->i_mode = mode;
	inode->i_fops = fops;
	inode->i_map->private_data = S_ISREG(mode) ? kzalloc(PAGE_SIZE, GFP_KERNEL) : nullptr;
	return inode;
}

struct file *image_memfs_create(const char *name, umode_t mode, int flags)
{
	struct inode *inode = memfs_new_inode(S_IFREG | mode, &memfs_file_fops);
	if (!inode)
		return (struct file *)ERR_PTR(-ENOMEM);
	struct qstr q = {};
	q.name = (const unsigned char *)name;
	q.len = (u32)strlen(name);
	// The parent dentry is part of the hash, so it must be the same one given to d_alloc or
	// lookups would miss the name.
	q.hash = full_name_hash(memfs_mnt->mnt_root, name, q.len);
	struct dentry *dentry = d_alloc(memfs_mnt->mnt_root, &q);
	if (!dentry) {
		iput(inode);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	d_add(dentry, inode);
	struct path path = {memfs_mnt, dentry};
	struct file *f = dentry_open(&path, flags, current_cred());
	// The opened file holds its own reference, so the one from d_alloc is dropped whether or not
	// the open worked.
	dput(dentry);
	return f;
}

struct file *image_console_file(void)
{
	struct inode *inode = memfs_new_inode(S_IFCHR | 0600, &console_file_fops);
	if (!inode)
		return (struct file *)ERR_PTR(-ENOMEM);
	struct file *f = alloc_file_pseudo(inode, memfs_mnt, "console", O_WRONLY, &console_file_fops);
	// On failure the inode still belongs to this function; on success the file has taken it over.
	if (IS_ERR(f))
		iput(inode);
	return f;
}
