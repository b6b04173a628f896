// Namespace files: every namespace can be opened as a file of the internal
// "nsfs", as /proc/PID/ns and setns do. One dentry per namespace is made
// when first asked for and kept in the namespace until its last user goes.
#include <zelvo/proc_ns.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/fs_context.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/seq_file.h>
#include <zelvo/lockref.h>
#include <zelvo/atomic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/uaccess.h>
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>
#include <zelvo/panic.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

// Turns a namespace into a path on one internal mount and opens such paths as files. __ns_get_path
// reuses the dentry stashed in the namespace or builds an inode and dentry and installs them with
// cmpxchg; its callers get a fresh reference and repeat when they lose that race. The inode owns
// one namespace reference, returned on eviction, while pruning the dentry empties the stash. The
// ioctls on an open file lead from its namespace to related ones through the same path.
// nsfs_init_boot must run first, since the lookups use nsfs_mnt.
static struct vfsmount *nsfs_mnt;

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

static const struct file_operations ns_file_operations = {
	.unlocked_ioctl = ns_ioctl,
};

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	// __ns_get_path stored the namespace's operations here; they supply the name, as in
	// "mnt:[123]" for inode number 123.
	auto *ops = (const struct namespace_ops *)dentry->d_fsdata;
	return dynamic_dname(buffer, buflen, "%s:[%lu]", ops->name, d_inode(dentry)->i_number);
}

// The stash forgets the dentry that goes; a loser of the install race was
// never stashed, so it leaves the winner's in place.
static void ns_prune_dentry(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (inode) {
		struct namespace_common *ns = get_proc_ns(inode);
		cmpxchg(&ns->stashed, dentry, (struct dentry *)nullptr);
	}
}

// always_delete_dentry drops a dentry at its last put instead of caching it, so an unused one does
// not keep its namespace alive.
static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = ns_prune_dentry,
	.d_dname = ns_dname,
};

static void nsfs_evict(struct inode *inode)
{
	// Fetched before the put, which may free the namespace; the inode must not use it after that.
	struct namespace_common *ns = get_proc_ns(inode);
	clear_inode(inode);
	ns->ops->put(ns);
}

static int nsfs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	const struct namespace_ops *ns_ops = (const struct namespace_ops *)dentry->d_fsdata;

	seq_printf(seq, "%s:[%lu]", ns_ops->name, inode->i_number);
	return 0;
}

static const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
	.show_path = nsfs_show_path,
};

// Takes over the caller's reference on ns: the dentry (through its inode)
// keeps it, or it is dropped. -EAGAIN: another caller installed a dentry
// first; get the namespace again and repeat.
static int __ns_get_path(struct path *path, struct namespace_common *ns)
{
	struct vfsmount *mnt = nsfs_mnt;
	struct dentry *dentry;
	struct inode *inode;

	rcu_read_lock();
	dentry = READ_ONCE(ns->stashed);
	// The stash holds no reference, so the dentry may be dying: RCU keeps its memory readable and
	// lockref_get_not_dead refuses a dead one.
	if (dentry && lockref_get_not_dead(&dentry->d_lockref)) {
		rcu_read_unlock();
		// The stashed dentry's inode already has a reference, so the caller's is surplus.
		ns->ops->put(ns);
		goto got_it;
	}
	rcu_read_unlock();

	inode = new_inode_pseudo(mnt->mnt_sb);
	if (!inode) {
		ns->ops->put(ns);
		return -ENOMEM;
	}
	inode->i_number = ns->inum;
	inode->i_mtime_ts = inode->i_atime_ts = inode->i_ctime_ts = current_time(inode);
	inode->i_attr_flags |= IFL_IMMUTABLE;
	inode->i_mode = S_IFREG | S_IRUGO;
	inode->i_fops = &ns_file_operations;
	// From here the inode owns the caller's reference. Later failures release the inode or its
	// dentry, and eviction puts the namespace; an explicit put as well would drop it twice.
	inode->i_fs_private = ns;

	dentry = d_alloc_anon(mnt->mnt_sb);
	if (!dentry) {
		iput(inode);
		return -ENOMEM;
	}
	d_instantiate(dentry, inode);
	dentry->d_fsdata = (void *)ns->ops;
	if (cmpxchg(&ns->stashed, (struct dentry *)nullptr, dentry)) {
		// Ours is the only reference, so d_delete makes the dentry negative and releases the
		// inode, and with it the namespace reference. ns must not be used after this.
		d_delete(dentry);
		dput(dentry);
		return -EAGAIN;
	}
got_it:
	path->mnt = mntget(mnt);
	path->dentry = dentry;
	return 0;
}

int ns_get_path_cb(struct path *path, ns_get_path_helper_t *cb, void *data)
{
	int ret;

	do {
		// Called again on each round, because __ns_get_path has consumed the previous reference.
		// cb reports failure by returning null.
		struct namespace_common *ns = cb(data);
		if (!ns)
			return -ENOENT;
		ret = __ns_get_path(path, ns);
	} while (ret == -EAGAIN);
	return ret;
}

struct ns_get_path_task_args {
	const struct namespace_ops *ns_ops;
	struct task_struct *task;
};

static struct namespace_common *ns_get_path_task(void *private_data)
{
	auto *args = (struct ns_get_path_task_args *)private_data;
	return args->ns_ops->get(args->task);
}

int ns_get_path(struct path *path, struct task_struct *task, const struct namespace_ops *ns_ops)
{
	struct ns_get_path_task_args args = {ns_ops, task};
	return ns_get_path_cb(path, ns_get_path_task, &args);
}

int open_related_ns(struct namespace_common *ns, struct namespace_common *(*get)(struct namespace_common *ns))
{
	struct path path = {};
	struct file *f;
	int err;
	// Reserved first, so the failure paths below only have to give the number back; the file
	// becomes visible to the process at fd_install.
	int fd = get_unused_fd_flags(O_CLOEXEC);

	if (fd < 0)
		return fd;
	do {
		struct namespace_common *relative = get(ns);
		if (IS_ERR(relative)) {
			put_unused_fd((unsigned int)fd);
			return (int)PTR_ERR(relative);
		}
		err = __ns_get_path(&path, relative);
	} while (err == -EAGAIN);
	if (err) {
		put_unused_fd((unsigned int)fd);
		return err;
	}
	f = dentry_open(&path, O_RDONLY, current_cred());
	// The open file holds its own reference to the path, so ours goes whether or not the open
	// succeeded.
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	struct namespace_common *ns = get_proc_ns(file_inode(filp));

	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner_op);
	case NS_GET_PARENT:
		// Kinds of namespace without a parent leave this operation null.
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID: {
		// Must precede container_of, which is valid only if ns is embedded in a user_namespace.
		if (ns->ops->type != (int)DUP_NEWUSER)
			return -EINVAL;
		struct user_namespace *user_ns = container_of(ns, struct user_namespace, ns);
		// The owner as seen from the caller's user namespace; an owner with no mapping there comes
		// out as the overflow uid, not as an error.
		u32 uid = from_kuid_munged(current_user_ns(), user_ns->owner);
		if (copy_to_user((void __user *)arg, &uid, sizeof(uid)))
			return -EFAULT;
		return 0;
	}
	default:
		return -ENOTTY;
	}
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct namespace_ops *ns_ops)
{
	struct namespace_common *ns = ns_ops->get(task);
	if (!ns)
		return -ENOENT;
	const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
	// Returns the full length even when the text is cut. "mnt:[4026531840]" gives 16; with size 8
	// the buffer holds "mnt:[40" and a terminator, so callers must compare the result with size.
	int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
	ns_ops->put(ns);
	return res;
}

// The operations table is private to nsfs, so its address identifies a namespace file.
bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

static int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

void nsfs_init_boot(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	// With SB_NOUSER set the files could not be mounted into user-visible trees; clearing it
	// allows bind mounts of them, which keep a namespace alive without a process.
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
