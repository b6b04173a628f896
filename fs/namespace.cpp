// Mount records: their object cache and the two hashes that find a mount
// by (parent, mount point) and a mount point by dentry; references and the
// tear-down of a mount whose last one goes; write access; the mounts the
// kernel makes for itself; and the first mount tree, on rootfs.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/task_work.h>
#include <zelvo/slab.h>
#include <zelvo/idr.h>
#include <zelvo/mm.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>
#include "mount.h"
#include <uapi/mount.h>
#include <zelvo/capability.h>
#include "internal.h"
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

// The hashes spread by the target's cache line: neighbouring records share one.
#define MNT_HASH_LINE 32UL

unsigned int m_hash_shift, m_hash_mask, mp_hash_shift, mp_hash_mask;
static struct hlist_head *mount_hashtable;
static struct hlist_head *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);

DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);
HLIST_HEAD(unmounted);
static LIST_HEAD(ex_mountpoints);
static LLIST_HEAD(delayed_mntput_list);

struct kobject *fs_kobj;

/* ---- Start-up switches ---- */

// The mount hash size of "mhash_entries=".
unsigned long mhash_entries;

static int set_mhash_entries(char *str)
{
	if (!str || !*str)
		return 0;
	mhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
boot_switch(mhash_entries, set_mhash_entries);

// The mount-point hash size of "mphash_entries=".
unsigned long mphash_entries;

static int set_mphash_entries(char *str)
{
	if (!str || !*str)
		return 0;
	mphash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
boot_switch(mphash_entries, set_mphash_entries);

/* ---- The hashes ---- */

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)mnt / MNT_HASH_LINE;

	tmp += (unsigned long)dentry / MNT_HASH_LINE;
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

static inline struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)dentry / MNT_HASH_LINE;

	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

/* ---- Locks ---- */

void namespace_lock(void) { down_write(&namespace_sem); }

void namespace_unlock(void)
{
	struct hlist_head head;
	struct hlist_node *p;
	struct mount *m;
	LIST_HEAD(list);

	hlist_move_list(&unmounted, &head);
	list_splice_init(&ex_mountpoints, &list);
	up_write(&namespace_sem);

	shrink_dentry_list(&list);
	if (likely(hlist_empty(&head)))
		return;
	// Lock-free walkers may still be looking at what was detached.
	synchronize_rcu_expedited();
	hlist_for_each_entry_safe(m, p, &head, mnt_umount) {
		hlist_del(&m->mnt_umount);
		mntput(&m->mnt);
	}
}

bool check_mnt(const struct mount *mnt) { return mnt->mnt_ns == current->nsproxy->mnt_ns; }

/* ---- Records ---- */

int mnt_get_count(struct mount *mnt) { return mnt->mnt_count; }

struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
	int err;

	if (!mnt)
		return nullptr;
	err = ida_alloc(&mnt_id_ida, GFP_KERNEL);
	if (err < 0)
		goto out_free_cache;
	mnt->mnt_id = err;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL_ACCOUNT);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	mnt->mnt_count = 1;
	mnt->mnt_writers = 0;
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	INIT_LIST_HEAD(&mnt->mnt_umounting);
	INIT_HLIST_HEAD(&mnt->mnt_pins);
	INIT_HLIST_HEAD(&mnt->mnt_stuck_children);
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	return mnt;

out_free_id:
	ida_free(&mnt_id_ida, (unsigned int)mnt->mnt_id);
out_free_cache:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

static void delayed_free_vfsmnt(struct callback_head *head)
{
	struct mount *mnt = container_of(head, struct mount, mnt_rcu);

	mnt_idmap_put(mnt_idmap(&mnt->mnt));
	kfree_const(mnt->mnt_devname);
	kmem_cache_free(mnt_cache, mnt);
}

/* ---- Lookups ---- */

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct hlist_head *head = m_hash(mnt, dentry);
	struct mount *p;

	hlist_for_each_entry_rcu(p, head, mnt_hash)
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	return nullptr;
}

int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	struct mount *mnt;

	if (read_seqretry(&mount_lock, seq))
		return 1;
	if (!bastard)
		return 0;
	mnt = real_mount(bastard);
	mnt->mnt_count++;
	barrier();
	if (likely(!read_seqretry(&mount_lock, seq)))
		return 0;
	lock_mount_hash();
	if (bastard->mnt_flags & (MNT_SYNC_UMOUNT | MNT_DOOMED)) {
		mnt->mnt_count--;
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	int res = __legitimize_mnt(bastard, seq);

	if (likely(!res))
		return true;
	if (unlikely(res < 0)) {
		rcu_read_unlock();
		mntput(bastard);
		rcu_read_lock();
	}
	return false;
}

struct vfsmount *lookup_mnt(const struct path *path)
{
	struct mount *child_mnt;
	struct vfsmount *m;
	unsigned int seq;

	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_lock);
		child_mnt = __lookup_mnt(path->mnt, path->dentry);
		m = child_mnt ? &child_mnt->mnt : nullptr;
	} while (!legitimize_mnt(m, seq));
	rcu_read_unlock();
	return m;
}

bool path_is_mountpoint(const struct path *path)
{
	unsigned int seq;
	bool res;

	if (!d_mountpoint(path->dentry))
		return false;
	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_lock);
		struct mount *m = __lookup_mnt(path->mnt, path->dentry);
		res = m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT);
	} while (read_seqretry(&mount_lock, seq));
	rcu_read_unlock();
	return res;
}

/* ---- What the walk's automount points produce ---- */

// Attaching a new mount below another comes with the mount-attach code:
// until then a mount an automount produced is discarded and the walk stops
// on the automount point itself (-EISDIR tells the walk to stay).
int finish_automount(struct vfsmount *m, const struct path *path)
{
	if (!m)
		return 0;
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	// The file system keeps one reference for its expiry list, the walk hands over the other.
	BUG_ON(mnt_get_count(real_mount(m)) < 2);
	int err = 0;
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry)
		err = -ELOOP;
	else if (!path_is_mountpoint(path))
		err = -EISDIR;
	mntput(m);
	mntput(m);
	return err;
}

/* ---- Mount points ---- */

struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
	struct mountpoint *mp;

	hlist_for_each_entry(mp, mp_hash(dentry), m_hash) {
		if (mp->m_dentry == dentry) {
			mp->m_count++;
			return mp;
		}
	}
	return nullptr;
}

struct mountpoint *get_mountpoint(struct dentry *dentry)
{
	struct mountpoint *mp, *new_mp = nullptr;
	int ret;

	for (;;) {
		if (d_mountpoint(dentry)) {
			if (d_unlinked(dentry)) {
				mp = (struct mountpoint *)ERR_PTR(-ENOENT);
				break;
			}
			read_seqlock_excl(&mount_lock);
			mp = lookup_mountpoint(dentry);
			read_sequnlock_excl(&mount_lock);
			if (mp)
				break;
		}
		if (!new_mp)
			new_mp = (struct mountpoint *)kmalloc(sizeof(struct mountpoint), GFP_KERNEL);
		if (!new_mp)
			return (struct mountpoint *)ERR_PTR(-ENOMEM);
		ret = d_set_mounted(dentry);
		if (ret == -EBUSY) {
			// Busy without the mark means the dentry was unlinked:
			// trying again would find the same refusal for ever.
			if (!d_mountpoint(dentry)) {
				mp = (struct mountpoint *)ERR_PTR(-ENOENT);
				break;
			}
			// Another task marked it first: its record is in the hash.
			continue;
		}
		if (ret) {
			mp = (struct mountpoint *)ERR_PTR(ret);
			break;
		}
		read_seqlock_excl(&mount_lock);
		new_mp->m_dentry = dget(dentry);
		new_mp->m_count = 1;
		hlist_add_head(&new_mp->m_hash, mp_hash(dentry));
		INIT_HLIST_HEAD(&new_mp->m_list);
		read_sequnlock_excl(&mount_lock);
		mp = new_mp;
		new_mp = nullptr;
		break;
	}
	kfree(new_mp);
	return mp;
}

void __put_mountpoint(struct mountpoint *mp, struct list_head *list)
{
	if (--mp->m_count)
		return;
	struct dentry *dentry = mp->m_dentry;

	BUG_ON(!hlist_empty(&mp->m_list));
	dentry->d_flags &= ~DCACHE_MOUNTED;
	dput_to_list(dentry, list);
	hlist_del(&mp->m_hash);
	kfree(mp);
}

void put_mountpoint(struct mountpoint *mp) { __put_mountpoint(mp, &ex_mountpoints); }

bool __is_local_mountpoint(struct dentry *dentry)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct mount *mnt;
	bool is_covered = false;

	down_read(&namespace_sem);
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		if (mnt->mnt.mnt_flags & MNT_CURSOR)
			continue;
		is_covered = mnt->mnt_mountpoint == dentry;
		if (is_covered)
			break;
	}
	up_read(&namespace_sem);
	return is_covered;
}

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	bool res;

	read_seqlock_excl(&mount_lock);
	res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	read_sequnlock_excl(&mount_lock);
	return res;
}

/* ---- References and the end of a mount ---- */

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		real_mount(mnt)->mnt_count++;
	return mnt;
}

static void cleanup_mnt(struct mount *mnt)
{
	struct hlist_node *p;
	struct mount *m;

	WARN_ON(mnt->mnt_writers);
	// Pins (name-space files) and notification marks cannot be attached
	// to a mount yet; mnt_pins and mnt_fsnotify_marks stay empty.
	hlist_for_each_entry_safe(m, p, &mnt->mnt_stuck_children, mnt_umount) {
		hlist_del(&m->mnt_umount);
		mntput(&m->mnt);
	}
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	ida_free(&mnt_id_ida, (unsigned int)mnt->mnt_id);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(struct callback_head *head) { cleanup_mnt(container_of(head, struct mount, mnt_rcu)); }

static void delayed_mntput(struct work_struct *unused)
{
	(void)unused;
	struct llist_node *node = llist_del_all(&delayed_mntput_list);
	struct mount *m, *t;

	llist_for_each_entry_safe(m, t, node, mnt_llist)
		cleanup_mnt(m);
}
struct delayed_work delayed_mntput_work;

// Detaches a child from its (dying) parent: its mount point comes back.
static struct mountpoint *unhash_mnt(struct mount *mnt)
{
	struct mountpoint *mp;

	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	hlist_del_init_rcu(&mnt->mnt_hash);
	hlist_del_init(&mnt->mnt_mp_list);
	mp = mnt->mnt_mp;
	mnt->mnt_mp = nullptr;
	return mp;
}

static void mntput_no_expire(struct mount *mnt)
{
	LIST_HEAD(list);
	int count;

	rcu_read_lock();
	// The namespace's own reference goes only after mnt_ns is cleared.
	if (likely(READ_ONCE(mnt->mnt_ns))) {
		mnt->mnt_count--;
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	mnt->mnt_count--;
	count = mnt_get_count(mnt);
	if (count != 0) {
		WARN_ON(count < 0);
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	mnt->mnt.mnt_flags |= MNT_DOOMED;
	rcu_read_unlock();

	list_del(&mnt->mnt_instance);
	if (unlikely(!list_empty(&mnt->mnt_mounts))) {
		struct mount *p, *tmp;
		list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
			__put_mountpoint(unhash_mnt(p), &list);
			hlist_add_head(&p->mnt_umount, &mnt->mnt_stuck_children);
		}
	}
	unlock_mount_hash();
	shrink_dentry_list(&list);

	if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
		struct task_struct *task = current;
		if (likely(!(task->flags & TASKF_KTHREAD))) {
			init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
			if (!task_work_queue(task, &mnt->mnt_rcu, TASK_WORK_NOTIFY_RESUME))
				return;
		}
		// Kernel threads (and exiting tasks) hand the rest to a worker;
		// the first of a batch schedules it.
		if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
			schedule_delayed_work(&delayed_mntput_work, 1);
		return;
	}
	cleanup_mnt(mnt);
}

void mntput(struct vfsmount *mnt)
{
	if (!mnt)
		return;
	struct mount *m = real_mount(mnt);
	if (unlikely(m->mnt_expiry_mark))
		WRITE_ONCE(m->mnt_expiry_mark, 0);
	mntput_no_expire(m);
}

// The mounts below root in tree order, then null.
static struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;

	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

int may_umount_tree(struct vfsmount *m)
{
	int actual_refs = 0;
	int minimum_refs = 0;

	BUG_ON(!m);
	struct mount *mnt = real_mount(m);
	lock_mount_hash();
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_get_count(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();
	return actual_refs > minimum_refs ? 0 : 1;
}

int may_umount(struct vfsmount *mnt)
{
	int ret = 1;

	down_read(&namespace_sem);
	lock_mount_hash();
	if (propagate_mount_busy(real_mount(mnt), 2))
		ret = 0;
	unlock_mount_hash();
	up_read(&namespace_sem);
	return ret;
}

/* ---- Write access ---- */

bool mnt_may_suid(const struct vfsmount *mnt)
{
	// A mount outside the caller's namespace, or an instance owned by a
	// namespace the caller is not in, must not grant privilege.
	return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(const_cast<struct vfsmount *>(mnt))) &&
	       current_in_userns(mnt->mnt_sb->s_user_ns);
}

bool __mnt_is_readonly(const struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb);
}

int mnt_get_write_access(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);

	mnt->mnt_writers++;
	// The writer counts itself before it looks at the hold; a change to
	// read-only sets the hold before it counts writers. With one processor
	// the hold is only ever seen across a sleep of the changer.
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	if (m->mnt_sb->s_readonly_remount || __mnt_is_readonly(m)) {
		mnt->mnt_writers--;
		return -EROFS;
	}
	return 0;
}

void mnt_put_write_access(struct vfsmount *mnt) { real_mount(mnt)->mnt_writers--; }

int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = mnt_get_write_access(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

void mnt_drop_write(struct vfsmount *mnt)
{
	mnt_put_write_access(mnt);
	sb_end_write(mnt->mnt_sb);
}

int mnt_get_write_access_file(struct file *file)
{
	if (file->f_mode & FMODE_WRITER)
		return __mnt_is_readonly(file->f_path.mnt) ? -EROFS : 0;
	return mnt_get_write_access(file->f_path.mnt);
}

void mnt_put_write_access_file(struct file *file)
{
	if (!(file->f_mode & FMODE_WRITER))
		mnt_put_write_access(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
	struct super_block *sb = file_inode(file)->i_super;

	sb_start_write(sb);
	int ret = mnt_get_write_access_file(file);
	if (ret)
		sb_end_write(sb);
	return ret;
}

void mnt_drop_write_file(struct file *file)
{
	mnt_put_write_access_file(file);
	sb_end_write(file_inode(file)->i_super);
}

int mnt_hold_writers(struct mount *mnt)
{
	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	barrier();
	return mnt->mnt_writers > 0 ? -EBUSY : 0;
}

void mnt_unhold_writers(struct mount *mnt)
{
	barrier();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
}

int sb_prepare_remount_readonly(struct super_block *sb)
{
	struct mount *mnt;
	int err = 0;

	// Files whose last link is gone still write when they are closed.
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;
	lock_mount_hash();
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_READONLY)
			continue;
		err = mnt_hold_writers(mnt);
		if (err)
			break;
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err)
		sb->s_readonly_remount = 1;
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
		if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt_unhold_writers(mnt);
	unlock_mount_hash();
	return err;
}

/* ---- Mounts for the kernel ---- */

struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	struct mount *mnt;

	if (!fc->root)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	atomic_inc(&fc->root->d_sb->s_active);
	mnt->mnt.mnt_sb = fc->root->d_sb;
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;

	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	unlock_mount_hash();
	return &mnt->mnt;
}

struct vfsmount *fc_mount(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);

	if (err)
		return (struct vfsmount *)ERR_PTR(err);
	up_write(&fc->root->d_sb->s_umount);
	return vfs_create_mount(fc);
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	struct fs_context *fc;
	struct vfsmount *mnt;
	int ret = 0;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	fc = fs_context_for_mount(type, (unsigned int)flags);
	if (IS_ERR(fc))
		return (struct vfsmount *)ERR_CAST(fc);
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_mount_data(fc, data);
	if (!ret)
		mnt = fc_mount(fc);
	else
		mnt = (struct vfsmount *)ERR_PTR(ret);
	put_fs_context(fc);
	return mnt;
}

struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type, const char *name,
			      void *data)
{
	// Automounts are only for the initial user namespace's instances.
	if (mountpoint->d_sb->s_user_ns != &init_user_ns)
		return (struct vfsmount *)ERR_PTR(-EPERM);
	return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
	// Long-term: mntput takes the full path and the mount stays until kern_unmount.
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	return mnt;
}

void mnt_make_shortterm(struct vfsmount *mnt)
{
	if (mnt)
		real_mount(mnt)->mnt_ns = nullptr;
}

void kern_unmount(struct vfsmount *mnt)
{
	if (IS_ERR(mnt))
		return;
	mnt_make_shortterm(mnt);
	synchronize_rcu();
	mntput(mnt);
}

void kern_unmount_array(struct vfsmount *mnt[], unsigned int num)
{
	for (unsigned int i = 0; i < num; i++)
		mnt_make_shortterm(mnt[i]);
	synchronize_rcu_expedited();
	for (unsigned int i = 0; i < num; i++)
		mntput(mnt[i]);
}

/*
 * Unmounting comes with the mount tree's attach and detach: nothing is
 * attached to a dentry yet, so a dentry going away has nothing to detach
 * and only its mark is cleared.
 */
void __detach_mounts(struct dentry *dentry) { dentry->d_flags &= ~DCACHE_MOUNTED; }

/* ---- Start-up ---- */

/* ---- Mounting by path (the start-up code's least form) ---- */

// Hangs mnt on mp of parent and enters it in the parent's namespace. The
// caller holds namespace_sem.
static void mount_attach_at(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	lock_mount_hash();
	mp->m_count++;
	mnt->mnt_parent = parent;
	mnt->mnt_mountpoint = mp->m_dentry;
	mnt->mnt_mp = mp;
	mntget(&parent->mnt);
	hlist_add_head(&mnt->mnt_mp_list, &mp->m_list);
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	if (!mnt->mnt_ns) {
		mnt->mnt_ns = parent->mnt_ns;
		list_add_tail(&mnt->mnt_list, &parent->mnt_ns->list);
		parent->mnt_ns->mounts++;
	}
	unlock_mount_hash();
}

// Takes mnt off its parent; returns the parent, whose reference the caller
// drops once namespace_sem is released.
static struct mount *mount_detach(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;

	lock_mount_hash();
	struct mountpoint *mp = unhash_mnt(mnt);
	unlock_mount_hash();
	if (mp)
		put_mountpoint(mp);
	return parent;
}

// The topmost mount on path: a new mount goes on top of what is there.
static void path_to_top(struct path *path)
{
	struct vfsmount *m;

	while ((m = lookup_mnt(path)) != nullptr) {
		path_put(path);
		path->mnt = m;
		path->dentry = dget(m->mnt_root);
	}
}

static int mount_add(struct mount *mnt, struct path *path)
{
	struct path where = {path->mnt, dget(path->dentry)};
	int err;

	mntget(where.mnt);
	namespace_lock();
	path_to_top(&where);
	struct mount *parent = real_mount(where.mnt);
	if (!check_mnt(parent))
		err = -EINVAL;
	else if (where.mnt->mnt_sb == mnt->mnt.mnt_sb && where.mnt->mnt_root == where.dentry)
		err = -EBUSY; // the same instance twice on one place
	else if (d_is_symlink(mnt->mnt.mnt_root))
		err = -EINVAL;
	else {
		struct mountpoint *mp = get_mountpoint(where.dentry);
		err = (int)PTR_ERR_OR_ZERO(mp);
		if (!err) {
			mount_attach_at(mnt, parent, mp);
			put_mountpoint(mp);
		}
	}
	namespace_unlock();
	path_put(&where);
	return err;
}

static int mount_new(struct path *path, const char *fstype, unsigned int sb_flags, const char *name, void *data)
{
	struct file_system_type *type;
	struct fs_context *fc;
	struct vfsmount *mnt;
	int err;

	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	fc = fs_context_for_mount(type, sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	err = 0;
	if (name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		mnt = fc_mount(fc);
		err = (int)PTR_ERR_OR_ZERO(mnt);
	}
	put_fs_context(fc);
	if (err)
		return err;
	if (sb_flags & SB_RDONLY)
		mnt->mnt_flags |= MNT_READONLY;
	err = mount_add(real_mount(mnt), path);
	if (err)
		mntput(mnt);
	return err;
}

static int mount_move(struct path *path, const char *old_name)
{
	struct path old;
	int err = kern_path(old_name, WALK_FOLLOW, &old);

	if (err)
		return err;
	struct mount *mnt = real_mount(old.mnt);
	// Only a whole attached mount moves, and never onto itself.
	if (old.dentry != old.mnt->mnt_root || !mnt_has_parent(mnt) || !check_mnt(mnt) ||
	    (mnt->mnt.mnt_flags & MNT_LOCKED))
		err = -EINVAL;
	else if (path->mnt == old.mnt || path_is_under(path, &old))
		err = -ELOOP;
	if (!err) {
		struct path where = {path->mnt, dget(path->dentry)};
		mntget(where.mnt);
		namespace_lock();
		path_to_top(&where);
		struct mountpoint *mp = get_mountpoint(where.dentry);
		err = (int)PTR_ERR_OR_ZERO(mp);
		struct mount *old_parent = nullptr;
		if (!err) {
			old_parent = mount_detach(mnt);
			mount_attach_at(mnt, real_mount(where.mnt), mp);
			put_mountpoint(mp);
		}
		namespace_unlock();
		if (old_parent)
			mntput(&old_parent->mnt);
		path_put(&where);
	}
	path_put(&old);
	return err;
}

int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags, void *data_page)
{
	// A data page is a page of text: its last byte always ends it.
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	if (flags & MS_MOVE)
		return mount_move(path, dev_name);
	return mount_new(path, type_page, (unsigned int)(flags & (SB_RDONLY | SB_SILENT)), dev_name, data_page);
}

int path_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int err = 0;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		err = -EINVAL;
	else if (path->dentry != path->mnt->mnt_root || !check_mnt(mnt) || (mnt->mnt.mnt_flags & MNT_LOCKED) ||
		 !mnt_has_parent(mnt))
		err = -EINVAL;
	else if (!capable(CAP_SYS_ADMIN))
		err = -EPERM;
	if (!err) {
		struct mount *parent = nullptr;
		namespace_lock();
		// Busy: submounts, or users beyond the namespace's and the caller's.
		if (!(flags & MNT_DETACH) && (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > 2))
			err = -EBUSY;
		else {
			parent = mount_detach(mnt);
			lock_mount_hash();
			list_del_init(&mnt->mnt_list);
			mnt->mnt_ns->mounts--;
			mnt->mnt_ns = nullptr;
			unlock_mount_hash();
			// The namespace's reference.
			hlist_add_head(&mnt->mnt_umount, &unmounted);
		}
		namespace_unlock();
		if (parent)
			mntput(&parent->mnt);
	}
	path_put(path);
	return err;
}

void mnt_hash_tables_init(void)
{
	mount_hashtable = (struct hlist_head *)alloc_system_hash_table(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0);
	mountpoint_hashtable = (struct hlist_head *)alloc_system_hash_table("Mountpoint-cache", sizeof(struct hlist_head),
									    mphash_entries, 19, HASH_ZERO, &mp_hash_shift,
									    &mp_hash_mask, 0, 0);
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
}

static void init_mount_tree(void)
{
	struct mnt_namespace *ns = &init_mnt_ns;
	struct vfsmount *mnt;
	struct mount *m;
	struct path root;

	mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");

	// The boot namespace is the static record every task starts in; it
	// takes the first number of the namespace sequence.
	ns->seq = 2;
	init_waitqueue_head(&ns->poll);
	m = real_mount(mnt);
	m->mnt_ns = ns;
	ns->root = m;
	ns->mounts = 1;
	list_add(&m->mnt_list, &ns->list);
	init_task.nsproxy->mnt_ns = ns;
	atomic_inc(&ns->ns.count);

	m->mnt.mnt_flags |= MNT_LOCKED;

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

void mnt_init(void)
{
	int err;

	INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mnt_hash_tables_init();

	kernfs_start();
	err = sysfs_start();
	if (err)
		pr_warn("%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		pr_warn("%s: kobj create error\n", __func__);
	shmem_init_at_boot();
	rootfs_type_choice();
	init_mount_tree();
}
