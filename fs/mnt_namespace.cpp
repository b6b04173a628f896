// Mount namespaces: the boot namespace, private copies for clone and
// unshare with the new-mount-namespace flag, anonymous namespaces that hold
// detached trees, setns, and the queries other subsystems ask of the
// caller's namespace.
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/ns_common.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/atomic.h>
#include <zelvo/wait.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/irqflags.h>
#include "mount.h"

extern const struct namespace_ops mntns_operations;

struct mnt_namespace init_mnt_ns = {
	.ns = {.ops = &mntns_operations, .inum = 0, .count = {1}},
	.root = nullptr,
	.list = LIST_HEAD_INIT(init_mnt_ns.list),
	.ns_lock = {},
	.user_ns = &init_user_ns,
};

// The next non-anonymous namespace's number; the boot namespace takes 2.
static atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);

static struct mnt_namespace *to_mnt_ns(struct namespace_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

void mnt_ns_boot_setup(struct mnt_namespace *ns)
{
	ns->seq = (u64)atomic64_inc_return(&mnt_ns_seq);
	init_waitqueue_head(&ns->poll);
	if (ns_alloc_inum(&ns->ns))
		pr_warn("mount namespace: no inode number for the boot namespace\n");
}

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	struct ucounts *ucounts = ucounts_inc_limited(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
	if (!ucounts)
		return (struct mnt_namespace *)ERR_PTR(-ENOSPC);
	auto *ns = (struct mnt_namespace *)kzalloc(sizeof(struct mnt_namespace), GFP_KERNEL_ACCOUNT);
	if (!ns) {
		ucounts_dec(ucounts, UCOUNT_MNT_NAMESPACES);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	if (!anon) {
		int err = ns_alloc_inum(&ns->ns);
		if (err) {
			kfree(ns);
			ucounts_dec(ucounts, UCOUNT_MNT_NAMESPACES);
			return (struct mnt_namespace *)ERR_PTR(err);
		}
	}
	ns->ns.ops = &mntns_operations;
	if (!anon)
		ns->seq = (u64)atomic64_inc_return(&mnt_ns_seq);
	atomic_set(&ns->ns.count, 1);
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	return ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	if (!is_anon_ns(ns))
		ns_free_inum(&ns->ns);
	ucounts_dec(ns->ucounts, UCOUNT_MNT_NAMESPACES);
	put_user_ns(ns->user_ns);
	kfree(ns);
}

void drop_collected_mounts(struct vfsmount *mnt)
{
	namespace_lock();
	lock_mount_hash();
	umount_tree(real_mount(mnt), 0);
	unlock_mount_hash();
	namespace_unlock();
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->ns.count))
		return;
	// The boot namespace is referenced by its static record and never gets here.
	if (ns->root)
		drop_collected_mounts(&ns->root->mnt);
	free_mnt_ns(ns);
}

void lock_mnt_tree(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		int flags = p->mnt.mnt_flags | MNT_LOCK_ATIME;
		if (flags & MNT_READONLY)
			flags |= MNT_LOCK_READONLY;
		if (flags & MNT_NODEV)
			flags |= MNT_LOCK_NODEV;
		if (flags & MNT_NOSUID)
			flags |= MNT_LOCK_NOSUID;
		if (flags & MNT_NOEXEC)
			flags |= MNT_LOCK_NOEXEC;
		// Expiring mounts must stay removable by their file system.
		if (list_empty(&p->mnt_expire))
			flags |= MNT_LOCKED;
		p->mnt.mnt_flags = flags;
	}
}

// The last mount of p's subtree in pre-order, so that next_mnt steps past it.
static struct mount *last_in_subtree(struct mount *p)
{
	while (!list_empty(&p->mnt_mounts))
		p = list_last_entry(&p->mnt_mounts, struct mount, mnt_child);
	return p;
}

struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs)
{
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	int copy_flags;

	BUG_ON(!ns);
	if (!(flags & DUP_NEWNS)) {
		get_mnt_ns(ns);
		return ns;
	}
	struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;

	namespace_lock();
	copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE;
	struct mount *old = ns->root;
	struct mount *new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(new_root)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return (struct mnt_namespace *)new_root;
	}
	if (user_ns != ns->user_ns) {
		lock_mount_hash();
		lock_mnt_tree(new_root);
		unlock_mount_hash();
	}
	new_ns->root = new_root;

	// Both trees in pre-order side by side: the copy is the namespace, and
	// a root or working directory on an old mount moves to its copy.
	struct mount *p = old, *q = new_root;
	while (p) {
		q->mnt_ns = new_ns;
		list_add_tail(&q->mnt_list, &new_ns->list);
		new_ns->mounts++;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, new_root);
		if (!q)
			break;
		// A mount the copy left out is stepped over with what hangs below it.
		while (p && p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(last_in_subtree(p), old);
	}
	namespace_unlock();
	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

struct namespace_common *from_mnt_ns(struct mnt_namespace *ns) { return &ns->ns; }

static struct namespace_common *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;
	unsigned long flags;

	// The task lock of this one-processor build: interrupts off.
	local_irq_save(flags);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->mnt_ns;
		get_mnt_ns(ns);
	}
	local_irq_restore(flags);
	return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct namespace_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static int mntns_install(struct namespace_install_set *nsset, struct namespace_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct fs_struct *fs = nsset->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns), *old_mnt_ns;
	struct user_namespace *user_ns = nsset->cred->user_ns;
	struct path root;
	int err;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(user_ns, CAP_SYS_CHROOT) ||
	    !ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (is_anon_ns(mnt_ns) || !fs || fs->users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	old_mnt_ns = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;
	// The top of whatever is mounted on the namespace's root.
	err = vfs_path_lookup(mnt_ns->root->mnt.mnt_root, &mnt_ns->root->mnt, "/", WALK_DOWN, &root);
	if (err) {
		nsproxy->mnt_ns = old_mnt_ns;
		put_mnt_ns(mnt_ns);
		return err;
	}
	put_mnt_ns(old_mnt_ns);
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

static struct user_namespace *mntns_owner(struct namespace_common *ns) { return to_mnt_ns(ns)->user_ns; }

const struct namespace_ops mntns_operations = {
	"mnt", nullptr, (int)DUP_NEWNS, mntns_get, mntns_put, mntns_install, mntns_owner, nullptr,
};

struct dentry *mount_subtree(struct vfsmount *m, const char *name)
{
	struct mount *mnt = real_mount(m);
	struct mnt_namespace *ns = alloc_mnt_ns(&init_user_ns, true);
	struct path path;
	int err;

	if (IS_ERR(ns)) {
		mntput(m);
		return (struct dentry *)ns;
	}
	mnt->mnt_ns = ns;
	ns->root = mnt;
	ns->mounts++;
	list_add(&mnt->mnt_list, &ns->list);

	err = vfs_path_lookup(m->mnt_root, m, name, WALK_FOLLOW | WALK_AUTOMOUNT, &path);
	// Unmounts m and whatever the walk mounted, lazily.
	put_mnt_ns(ns);
	if (err)
		return (struct dentry *)ERR_PTR(err);

	struct super_block *s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}

bool current_chrooted(void)
{
	struct path ns_root, fs_root;
	struct mount *root = current->nsproxy->mnt_ns->root;

	// Before the boot tree exists there is nothing to be chrooted into.
	if (!root || !current->fs)
		return false;
	ns_root.mnt = &root->mnt;
	ns_root.dentry = ns_root.mnt->mnt_root;
	path_get(&ns_root);
	// Down through everything mounted on the namespace's root.
	while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
		;
	get_fs_root(current->fs, &fs_root);
	bool chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}
