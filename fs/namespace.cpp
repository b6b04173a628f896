// Mount records: their object cache and the two hashes that find a mount
// by (parent, mount point) and a mount point by dentry; references and the
// tear-down of a mount whose last one goes; write access; the mounts the
// kernel makes for itself; and the first mount tree, on rootfs.
#include <zelvo/init.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/sysctl.h>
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
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/fsnotify.h>
#include <zelvo/fs_pin.h>
#include <zelvo/proc_ns.h>
#include <zelvo/file.h>
#include <zelvo/mutex.h>
#include <zelvo/bitops.h>
#include <zelvo/cred.h>
#include <uapi/stat.h>
#include <arch/ptrace.h>
#include <uapi/fcntl.h>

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
// Bumped by every change of a tree; a namespace remembers the last it saw.
static u64 mount_event;

static inline void mnt_add_count(struct mount *mnt, int n) { mnt->mnt_count += n; }

// Tells a namespace's pollers that its tree changed since they last looked.
static void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++mount_event;
		wake_up_interruptible(&ns->poll);
	}
}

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

// Puts what an automount point produced on the path; the file system
// keeps one reference for its expiry list, the walk hands over the other.
int finish_automount(struct vfsmount *m, const struct path *path)
{
	if (!m)
		return 0;
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	struct mount *mnt = real_mount(m);
	BUG_ON(mnt_get_count(mnt) < 2);
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
		mntput(m);
		mntput(m);
		return -ELOOP;
	}
	// Not lock_mount: what is already mounted here wins over this one.
	struct dentry *dentry = path->dentry;
	struct mountpoint *mp;
	int err = 0;
	inode_lock(d_inode(dentry));
	namespace_lock();
	if (dentry->d_flags & DCACHE_CANT_MOUNT) {
		err = -ENOENT;
		goto discard_locked;
	}
	if (__lookup_mnt(path->mnt, dentry))
		goto discard_locked; // someone else mounted here first: theirs stays
	mp = get_mountpoint(dentry);
	if (IS_ERR(mp)) {
		err = (int)PTR_ERR(mp);
		goto discard_locked;
	}
	err = do_add_mount(mnt, mp, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	unlock_mount(mp);
	if (!err) {
		mntput(m);
		return 0;
	}
	namespace_lock();
	list_del_init(&mnt->mnt_expire);
	namespace_unlock();
	goto drop;

discard_locked:
	// Off the expiry list, both references dropped.
	list_del_init(&mnt->mnt_expire);
	namespace_unlock();
	inode_unlock(d_inode(dentry));
drop:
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
	if (unlikely(!hlist_empty(&mnt->mnt_pins)))
		mnt_pin_kill(&mnt->mnt);
	if (unlikely(mnt->mnt_fsnotify_marks))
		__fsnotify_vfsmount_delete(&mnt->mnt);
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
struct mount *next_mnt(struct mount *p, struct mount *root)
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


/* ---- Start-up ---- */

/* ---- Attaching, copying and moving ---- */

// Whether the caller may change the mount tree of its namespace.
static bool may_mount(void) { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

void mnt_set_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *child)
{
	mp->m_count++;
	mntget(&parent->mnt);
	child->mnt_mountpoint = mp->m_dentry;
	child->mnt_parent = parent;
	child->mnt_mp = mp;
	hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

// Makes a placed mount visible under its parent.
static void hash_under_parent(struct mount *mnt)
{
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&mnt->mnt_parent->mnt, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &mnt->mnt_parent->mnt_mounts);
}

// Hangs mnt on mp of parent, under mount_lock; the namespace is the caller's business.
static void mnt_set_place(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	mnt_set_mountpoint(parent, mp, mnt);
	hash_under_parent(mnt);
}

void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
{
	struct mountpoint *old_mp = mnt->mnt_mp;
	struct mount *old_parent = mnt->mnt_parent;

	list_del_init(&mnt->mnt_child);
	hlist_del_init(&mnt->mnt_mp_list);
	hlist_del_init_rcu(&mnt->mnt_hash);
	mnt_set_place(mnt, parent, mp);
	put_mountpoint(old_mp);
	mnt_add_count(old_parent, -1);
}

// Enters a placed tree in its parent's namespace (from a detached one,
// too) and hashes it; what was counted as pending is now there. Under
// mount_lock.
static void commit_tree(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mnt_namespace *ns = parent->mnt_ns;

	BUG_ON(parent == mnt);
	for (struct mount *m = mnt; m; m = next_mnt(m, mnt)) {
		if (m->mnt_ns == ns)
			continue;
		m->mnt_ns = ns;
		list_move_tail(&m->mnt_list, &ns->list);
		ns->mounts++;
	}
	ns->pending_mounts = 0;
	hash_under_parent(mnt);
	touch_mnt_namespace(ns);
}

// Hangs mnt on mp of parent and enters it (and what hangs below it) in the
// parent's namespace. The caller holds namespace_sem.
static void mount_attach_at(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	lock_mount_hash();
	mnt_set_mountpoint(parent, mp, mnt);
	commit_tree(mnt);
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

/* ---- Locking the place of a mount ---- */

// Locks the place a mount goes: the directory inode, then namespace_sem.
// The path moves to the root of the topmost mount stacked there, so that
// a new mount always goes on top. Beneath, the place is where that top
// mount itself is mounted. The caller owns the path's references; on an
// error neither lock is held.
struct mountpoint *do_lock_mount(struct path *path, bool beneath)
{
	struct path under = {};
	struct mountpoint *mp;
	struct dentry *dentry;

	for (;;) {
		struct mount *m = real_mount(path->mnt);
		if (beneath) {
			read_seqlock_excl(&mount_lock);
			under.mnt = mntget(&m->mnt_parent->mnt);
			under.dentry = dget(m->mnt_mountpoint);
			read_sequnlock_excl(&mount_lock);
			dentry = under.dentry;
		} else {
			dentry = path->dentry;
		}
		inode_lock(d_inode(dentry));
		namespace_lock();
		if ((dentry->d_flags & DCACHE_CANT_MOUNT) || !is_mounted(path->mnt)) {
			mp = (struct mountpoint *)ERR_PTR(-ENOENT);
			goto fail;
		}
		// The top mount moved meanwhile: look again.
		if (beneath && (&m->mnt_parent->mnt != under.mnt || m->mnt_mountpoint != under.dentry)) {
			namespace_unlock();
			inode_unlock(d_inode(dentry));
			path_put(&under);
			continue;
		}
		struct vfsmount *top = lookup_mnt(path);
		if (!top)
			break;
		namespace_unlock();
		inode_unlock(d_inode(dentry));
		if (beneath)
			path_put(&under);
		path_put(path);
		path->mnt = top;
		path->dentry = dget(top->mnt_root);
	}
	mp = get_mountpoint(dentry);
	if (!IS_ERR(mp)) {
		if (beneath)
			path_put(&under);
		return mp;
	}
fail:
	namespace_unlock();
	inode_unlock(d_inode(dentry));
	if (beneath)
		path_put(&under);
	return mp;
}

struct mountpoint *lock_mount(struct path *path) { return do_lock_mount(path, false); }

void unlock_mount(struct mountpoint *mp)
{
	struct dentry *dentry = mp->m_dentry;

	inode_unlock(d_inode(dentry));
	read_seqlock_excl(&mount_lock);
	put_mountpoint(mp);
	read_sequnlock_excl(&mount_lock);
	namespace_unlock();
}

unsigned int sysctl_mount_max = 100000;

static struct ctl_table fs_namespace_sysctls[] = {
	{
		.procname = "mount-max",
		.data = &sysctl_mount_max,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ONE,
	},
};

static int __init mount_max_sysctl_init(void)
{
	register_sysctl_sz("fs", fs_namespace_sysctls, ARRAY_SIZE(fs_namespace_sysctls));
	return 0;
}
fs_initcall(mount_max_sysctl_init);

// The mounts of a namespace may grow by count: -ENOSPC past "mount-max".
int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
	unsigned int pending = 0;

	for (struct mount *m = mnt; m; m = next_mnt(m, mnt))
		pending++;
	unsigned int old = ns->mounts + ns->pending_mounts;
	if (old > sysctl_mount_max || pending > sysctl_mount_max - old)
		return -ENOSPC;
	ns->pending_mounts += pending;
	return 0;
}

// How attach_recursive_mnt places its source.
#define MNT_TREE_MOVE 0x1    // an attached mount being moved
#define MNT_TREE_BENEATH 0x2 // under the top mount of the place, not on it

// Puts new_parent where top is and top onto new_parent's root (new_mp).
static void mnt_set_mountpoint_beneath(struct mount *new_parent, struct mount *top, struct mountpoint *new_mp)
{
	mnt_set_mountpoint(top->mnt_parent, top->mnt_mp, new_parent);
	mnt_change_mountpoint(new_parent, new_mp, top);
}

// Puts source (a tree of its own, or an attached mount being moved) on
// (dest, dest_mp), with a copy under every mount dest propagates to. All
// or nothing: on failure no copy stays and no invented id is kept.
static int attach_recursive_mnt(struct mount *source, struct mount *top, struct mountpoint *dest_mp, int flags)
{
	HLIST_HEAD(tree_list);
	struct mnt_namespace *ns = top->mnt_ns;
	bool moving = flags & MNT_TREE_MOVE, beneath = flags & MNT_TREE_BENEATH;
	struct mount *dest = beneath ? top->mnt_parent : top;
	struct mount *child, *p;
	struct hlist_node *n;
	int err = 0;

	// Where a mount already on a copy's place goes: onto the copy's root.
	struct mountpoint *smp = get_mountpoint(source->mnt.mnt_root);
	if (IS_ERR(smp))
		return (int)PTR_ERR(smp);
	if (!moving) {
		err = count_mounts(ns, source);
		if (err)
			goto out;
	}
	if (IS_MNT_SHARED(dest)) {
		err = invent_group_ids(source, 1);
		if (err)
			goto out;
		err = propagate_mnt(dest, dest_mp, source, &tree_list);
		lock_mount_hash();
		if (err) {
			hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
				child->mnt_parent->mnt_ns->pending_mounts = 0;
				hlist_del_init(&child->mnt_hash);
				umount_tree(child, UMOUNT_SYNC);
			}
			unlock_mount_hash();
			cleanup_group_ids(source, nullptr);
			goto out;
		}
		for (p = source; p; p = next_mnt(p, source))
			change_mnt_propagation(p, MS_SHARED);
	} else {
		lock_mount_hash();
	}
	if (moving) {
		// The caller gives back the old place and the old parent's reference.
		unhash_mnt(source);
		if (beneath) {
			mnt_set_mountpoint_beneath(source, top, smp);
			hash_under_parent(source);
		} else {
			mnt_set_place(source, dest, dest_mp);
		}
		touch_mnt_namespace(ns);
	} else {
		if (beneath)
			mnt_set_mountpoint_beneath(source, top, smp);
		else
			mnt_set_mountpoint(dest, dest_mp, source);
		commit_tree(source);
	}
	hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
		hlist_del_init(&child->mnt_hash);
		if (child->mnt_parent->mnt_ns->user_ns != current->nsproxy->mnt_ns->user_ns)
			lock_mnt_tree(child);
		child->mnt.mnt_flags &= ~MNT_LOCKED;
		struct mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
		if (q)
			mnt_change_mountpoint(child, smp, q);
		commit_tree(child);
	}
	unlock_mount_hash();
	put_mountpoint(smp);
	return 0;
out:
	ns->pending_mounts = 0;
	put_mountpoint(smp);
	return err;
}

// Attaches mnt (a tree of its own) at the locked place mp under parent.
static int graft_tree(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
		return -EINVAL;
	// A directory goes only on a directory, anything else only on a non-directory.
	if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, parent, mp, 0);
}

int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path, int mnt_flags)
{
	struct mount *parent = real_mount(path->mnt);

	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	// Only an automount may go outside the caller's namespace, on a parent still mounted.
	if (!check_mnt(parent) && (!(mnt_flags & MNT_SHRINKABLE) || !is_mounted(path->mnt)))
		return -EINVAL;
	if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		return -EBUSY; // the same instance twice on one place
	if (d_is_symlink(newmnt->mnt.mnt_root))
		return -EINVAL;
	newmnt->mnt.mnt_flags = mnt_flags;
	return graft_tree(newmnt, parent, mp);
}

// A new mount record of old's instance, rooted at root, alone; the flags
// say whether it joins old's peer group, becomes its slave or is private.
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);

	if (!mnt)
		return (struct mount *)ERR_PTR(-ENOMEM);
	if (!(flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE)))
		mnt->mnt_group_id = old->mnt_group_id;
	// A copy stays locked where its source is; a bind unlocks its top.
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL | MNT_DOOMED |
						      MNT_UMOUNT | MNT_SYNC_UMOUNT);
	atomic_inc(&old->mnt.mnt_sb->s_active);
	mnt->mnt.mnt_idmap = mnt_idmap_get(old->mnt.mnt_idmap);
	mnt->mnt.mnt_sb = old->mnt.mnt_sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	unlock_mount_hash();
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		int err = mnt_alloc_group_id(mnt);
		if (err) {
			mntput(&mnt->mnt);
			return (struct mount *)ERR_PTR(err);
		}
	}

	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (old->mnt_master)
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	} else {
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
	if (flag & CL_MAKE_SHARED)
		mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags | MNT_SHARED) & ~MNT_UNBINDABLE;
	if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);
	return mnt;
}

// Drops a copy that never joined a namespace, children first.
void drop_copy(struct mount *copy)
{
	while (!list_empty(&copy->mnt_mounts)) {
		struct mount *child = list_first_entry(&copy->mnt_mounts, struct mount, mnt_child);
		struct mount *parent = mount_detach(child);
		drop_copy(child);
		mntput(&parent->mnt);
	}
	// A copy may have joined its source's expiry list and its peers.
	list_del_init(&copy->mnt_expire);
	lock_mount_hash();
	change_mnt_propagation(copy, MS_PRIVATE);
	unlock_mount_hash();
	mntput(&copy->mnt);
}

// Whether the dentry is the file of a mount namespace: such mounts are
// copied only on request, or a namespace could hold itself.
static bool is_mnt_ns_file(struct dentry *dentry)
{
	return dentry->d_sb->s_magic == NSFS_MAGIC && d_inode(dentry) &&
	       get_proc_ns(d_inode(dentry))->ops == &mntns_operations;
}

// The last mount of p's subtree in pre-order, so that next_mnt steps past it.
static struct mount *skip_mnt_tree(struct mount *p)
{
	while (!list_empty(&p->mnt_mounts))
		p = list_last_entry(&p->mnt_mounts, struct mount, mnt_child);
	return p;
}

// A copy of the tree of mounts below mnt, from dentry: an unbindable
// mount is left out with what hangs below it (-EPERM when locked there).
struct mount *copy_tree(struct mount *src_root, struct dentry *dentry, int flag)
{
	struct mount *res, *p, *q;
	int err;

	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(src_root))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return (struct mount *)ERR_PTR(-EINVAL);
	res = q = clone_mnt(src_root, dentry, flag);
	if (IS_ERR(q))
		return q;
	q->mnt_mountpoint = src_root->mnt_mountpoint;
	p = src_root;
	struct mount *r;
	list_for_each_entry(r, &src_root->mnt_mounts, mnt_child) {
		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;
		for (struct mount *s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
				if (s->mnt.mnt_flags & MNT_LOCKED) {
					err = -EPERM;
					goto out;
				}
				s = skip_mnt_tree(s);
				continue;
			}
			if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
				s = skip_mnt_tree(s);
				continue;
			}
			// p and q climb together: q is always p's copy.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			struct mount *parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q)) {
				err = (int)PTR_ERR(q);
				goto out;
			}
			lock_mount_hash();
			mnt_set_place(q, parent, p->mnt_mp);
			unlock_mount_hash();
		}
	}
	return res;
out:
	drop_copy(res);
	return (struct mount *)ERR_PTR(err);
}

// Whether a namespace owned by another user namespace would see more of
// the instance (proc, sysfs) than a mount it already has shows: a new
// mount needs a visible one at least as permissive, whose locked children
// cover only empty directories, and inherits its locks.
bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags)
{
	const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct mount *mnt;
	bool visible = false;

	if (ns->user_ns == &init_user_ns)
		return false;
	if (!(sb->s_iflags & SB_I_USERNS_VISIBLE))
		return false;
	if ((sb->s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}
	down_read(&namespace_sem);
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		if (mnt->mnt.mnt_flags & MNT_CURSOR)
			continue;
		if (mnt->mnt.mnt_sb->s_type != sb->s_type || mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
			continue;
		int mnt_flags = mnt->mnt.mnt_flags;
		if (sb_rdonly(mnt->mnt.mnt_sb))
			mnt_flags |= MNT_LOCK_READONLY;
		if ((mnt_flags & MNT_LOCK_READONLY) && !(*new_mnt_flags & MNT_READONLY))
			continue;
		if ((mnt_flags & MNT_LOCK_ATIME) && ((mnt_flags & MNT_ATIME_MASK) != (*new_mnt_flags & MNT_ATIME_MASK)))
			continue;
		bool covers = false;
		struct mount *child;
		list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
			if (!(child->mnt.mnt_flags & MNT_LOCKED))
				continue;
			if (!is_empty_dir_inode(d_inode(child->mnt_mountpoint))) {
				covers = true;
				break;
			}
		}
		if (covers)
			continue;
		*new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
		visible = true;
		break;
	}
	up_read(&namespace_sem);
	return !visible;
}

// Writable instances whose time stamps end within 30 years say so once.
void mnt_warn_timestamp_expiry(struct path *mountpoint, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;

	if (__mnt_is_readonly(mnt) || (sb->s_iflags & SB_I_TS_EXPIRY_WARNED) ||
	    ktime_get_real_seconds() + 946080000 <= sb->s_time_max)
		return;
	char *buf = (char *)kmalloc(4096, GFP_KERNEL);
	const char *name = "(unknown)";
	if (buf) {
		char *p = d_path(mountpoint, buf, 4096);
		if (!IS_ERR(p))
			name = p;
	}
	struct tm tm;
	time64_to_tm(sb->s_time_max, 0, &tm);
	pr_warn("%s filesystem being %s at %s supports timestamps until %04ld-%02d-%02d (0x%llx)\n",
		sb->s_type->name, is_mounted(mnt) ? "remounted" : "mounted", name, tm.tm_year + 1900, tm.tm_mon + 1,
		tm.tm_mday, (unsigned long long)sb->s_time_max);
	kfree(buf);
	sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
}

static int mount_new(struct path *path, const char *fstype, unsigned int sb_flags, int mnt_flags, const char *name,
		     void *data)
{
	struct file_system_type *type;
	struct fs_context *fc;
	struct vfsmount *mnt;
	const char *subtype = nullptr;
	int err;

	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	if (type->fs_flags & FS_HAS_SUBTYPE) {
		subtype = strchr(fstype, '.');
		if (subtype && !*++subtype) {
			put_filesystem(type);
			return -EINVAL;
		}
	}
	fc = fs_context_for_mount(type, sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	fc->oldapi = true;
	err = 0;
	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err && !mount_capable(fc))
		err = -EPERM;
	if (!err)
		err = vfs_get_tree(fc);
	if (!err && mount_too_revealing(fc->root->d_sb, &mnt_flags)) {
		fc_drop_locked(fc);
		err = -EPERM;
	}
	if (!err) {
		up_write(&fc->root->d_sb->s_umount);
		mnt = vfs_create_mount(fc);
		err = (int)PTR_ERR_OR_ZERO(mnt);
	}
	put_fs_context(fc);
	if (err)
		return err;
	if (sb_flags & SB_RDONLY)
		mnt_flags |= MNT_READONLY;
	mnt_warn_timestamp_expiry(path, mnt);
	struct path where = {mntget(path->mnt), dget(path->dentry)};
	struct mountpoint *mp = lock_mount(&where);
	if (IS_ERR(mp)) {
		err = (int)PTR_ERR(mp);
	} else {
		err = do_add_mount(real_mount(mnt), mp, &where, mnt_flags);
		unlock_mount(mp);
	}
	path_put(&where);
	if (err)
		mntput(mnt);
	return err;
}

// Whether a locked child of mnt covers something under dentry.
static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;

	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

// The bind copy of a path (with what is mounted below it when recursive).
// Under namespace_sem.
static struct mount *__do_loopback(struct path *old_path, int recurse)
{
	struct mount *old = real_mount(old_path->mnt), *mnt;

	if (IS_MNT_UNBINDABLE(old))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!check_mnt(old) && old_path->dentry->d_sb->s_magic != NSFS_MAGIC)
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!recurse && has_locked_children(old, old_path->dentry))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (recurse)
		mnt = copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE);
	else
		mnt = clone_mnt(old, old_path->dentry, 0);
	if (!IS_ERR(mnt))
		mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	return mnt;
}

static int mount_bind(struct path *path, const char *old_name, int recurse)
{
	struct path old;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old);
	if (err)
		return err;
	struct path where = {mntget(path->mnt), dget(path->dentry)};
	struct mountpoint *mp = lock_mount(&where);
	err = (int)PTR_ERR_OR_ZERO(mp);
	if (!err) {
		struct mount *parent = real_mount(where.mnt);
		struct mount *copy;
		if (!check_mnt(parent))
			copy = (struct mount *)ERR_PTR(-EINVAL);
		else
			copy = __do_loopback(&old, recurse);
		err = (int)PTR_ERR_OR_ZERO(copy);
		if (!err) {
			err = graft_tree(copy, parent, mp);
			if (err)
				drop_copy(copy);
		}
		unlock_mount(mp);
	}
	path_put(&where);
	path_put(&old);
	return err;
}

// Whether a mount of the tree is unbindable.
static bool tree_contains_unbindable(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

// Whether a tree holds the file of a namespace not newer than the
// caller's: attaching it could make a namespace hold itself.
static bool tree_holds_older_mnt_ns(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		struct dentry *d = p->mnt.mnt_root;
		if (!is_mnt_ns_file(d))
			continue;
		struct mnt_namespace *ns = container_of(get_proc_ns(d_inode(d)), struct mnt_namespace, ns);
		if (ns->seq <= current->nsproxy->mnt_ns->seq)
			return true;
	}
	return false;
}

// Whether the mount at from may go beneath top, the top mount of a place.
static int can_move_mount_beneath(const struct path *from, struct mount *top, const struct mountpoint *mp)
{
	struct mount *mnt_from = real_mount(from->mnt), *parent = top->mnt_parent;

	if (!mnt_has_parent(top))
		return -EINVAL;
	if (top->mnt.mnt_flags & MNT_LOCKED)
		return -EINVAL;
	// The source itself must be the top of its place.
	if (__lookup_mnt(from->mnt, from->dentry))
		return -EINVAL;
	if (&top->mnt == current->fs->root.mnt || parent == current->nsproxy->mnt_ns->root)
		return -EINVAL;
	for (struct mount *p = mnt_from;; p = p->mnt_parent) {
		if (p == top)
			return -EINVAL;
		if (!mnt_has_parent(p))
			break;
	}
	// A copy propagated back onto top would cover it again.
	if (propagation_would_overmount(parent, top, mp) || propagation_would_overmount(parent, mnt_from, mp))
		return -EINVAL;
	return 0;
}

// Moves the mount at old (attached in the caller's namespace, or the root
// of a detached tree) onto path, or beneath the top mount there.
int do_move_mount(struct path *old, struct path *path, bool beneath)
{
	struct mount *mnt = real_mount(old->mnt), *old_parent;
	struct mountpoint *old_mp;
	struct mnt_namespace *ns;
	bool attached;
	int err;

	struct path where = {mntget(path->mnt), dget(path->dentry)};
	// Beneath: the mount takes the top mount's place, which mp is.
	struct mountpoint *mp = do_lock_mount(&where, beneath);
	if (IS_ERR(mp)) {
		path_put(&where);
		return (int)PTR_ERR(mp);
	}
	struct mount *top = real_mount(where.mnt), *p = top;
	ns = mnt->mnt_ns;
	attached = mnt_has_parent(mnt);
	old_parent = mnt->mnt_parent;
	old_mp = mnt->mnt_mp;
	err = -EINVAL;
	if (!check_mnt(p) || !is_mounted(&mnt->mnt))
		goto out;
	if (attached ? !check_mnt(mnt) : !is_anon_ns(ns))
		goto out;
	if ((mnt->mnt.mnt_flags & MNT_LOCKED) || old->dentry != old->mnt->mnt_root)
		goto out;
	if (d_is_dir(where.dentry) != d_is_dir(old->dentry)) {
		err = -ENOTDIR;
		goto out;
	}
	// Leaving a shared parent would have to happen in all its peers.
	if (attached && IS_MNT_SHARED(old_parent))
		goto out;
	err = 0;
	if (beneath) {
		err = can_move_mount_beneath(old, top, mp);
		p = top->mnt_parent;
	}
	if (!err && IS_MNT_SHARED(p) && tree_contains_unbindable(mnt))
		err = -EINVAL;
	if (!err && tree_holds_older_mnt_ns(mnt))
		err = -ELOOP;
	for (struct mount *q = p; !err; q = q->mnt_parent) {
		if (q == mnt)
			err = -ELOOP;
		if (!mnt_has_parent(q))
			break;
	}
	if (err)
		goto out;
	err = attach_recursive_mnt(mnt, top, mp, (attached ? MNT_TREE_MOVE : 0) | (beneath ? MNT_TREE_BENEATH : 0));
	if (!err) {
		lock_mount_hash();
		list_del_init(&mnt->mnt_expire);
		unlock_mount_hash();
		if (attached)
			put_mountpoint(old_mp);
	}
out:
	unlock_mount(mp);
	if (!err) {
		if (attached) {
			mntput(&old_parent->mnt);
		} else {
			ns->root = nullptr;
			free_mnt_ns(ns);
		}
	}
	path_put(&where);
	return err;
}

static int mount_move(struct path *path, const char *old_name)
{
	struct path old;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, WALK_FOLLOW, &old);
	if (err)
		return err;
	err = do_move_mount(&old, path, false);
	path_put(&old);
	return err;
}

/* ---- Changing a mount ---- */

// Whether the flags locked on a mount (by a less privileged namespace's copy) stay.
static bool can_change_locked_flags(struct mount *mnt, int mnt_flags)
{
	int fl = mnt->mnt.mnt_flags;

	if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return false;
	if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return false;
	if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return false;
	if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return false;
	if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return false;
	return true;
}

static void set_mount_attributes(struct mount *mnt, int mnt_flags)
{
	mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK) | (mnt_flags & MNT_USER_SETTABLE_MASK);
	touch_mnt_namespace(mnt->mnt_ns);
}

// Read-only or writable as mnt_flags says: -EBUSY with writers present.
static int change_mount_ro_state(struct mount *mnt, int mnt_flags)
{
	bool readonly_request = mnt_flags & MNT_READONLY;

	if (readonly_request == __mnt_is_readonly(&mnt->mnt))
		return 0;
	if (!readonly_request) {
		mnt->mnt.mnt_flags &= ~MNT_READONLY;
		return 0;
	}
	int err = mnt_hold_writers(mnt);
	if (!err)
		mnt->mnt.mnt_flags |= MNT_READONLY;
	mnt_unhold_writers(mnt);
	return err;
}

static int mount_reconfigure_flags(struct path *path, int mnt_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	struct super_block *sb = path->mnt->mnt_sb;
	int err;

	if (!check_mnt(mnt) || path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	down_read(&sb->s_umount);
	lock_mount_hash();
	err = change_mount_ro_state(mnt, mnt_flags);
	if (!err)
		set_mount_attributes(mnt, mnt_flags);
	unlock_mount_hash();
	up_read(&sb->s_umount);
	return err;
}

static int mount_remount(struct path *path, int ms_flags, unsigned int sb_flags, int mnt_flags, void *data)
{
	struct mount *mnt = real_mount(path->mnt);
	struct super_block *sb = path->mnt->mnt_sb;
	int err;

	(void)ms_flags;
	if (!check_mnt(mnt) || path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	struct fs_context *fc = fs_context_for_reconfigure(path->dentry, sb_flags, SB_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	fc->oldapi = true;
	err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		err = -EPERM;
		if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
			err = reconfigure_super(fc);
			if (!err) {
				lock_mount_hash();
				set_mount_attributes(mnt, mnt_flags);
				unlock_mount_hash();
			}
		}
		up_write(&sb->s_umount);
	}
	put_fs_context(fc);
	return err;
}

// The propagation type a flag word asks for: exactly one of the four.
static int flags_to_propagation_type(unsigned long ms_flags)
{
	unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);

	if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
		return 0;
	return (int)type;
}

static int mount_change_type(struct path *path, unsigned long ms_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int recurse = ms_flags & MS_REC;
	int type, err = 0;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	type = flags_to_propagation_type(ms_flags);
	if (!type)
		return -EINVAL;
	namespace_lock();
	if (!mnt->mnt_ns || IS_ERR(mnt->mnt_ns))
		err = -EINVAL;
	else if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN))
		err = -EPERM;
	else if (type == MS_SHARED)
		err = invent_group_ids(mnt, recurse);
	if (!err) {
		lock_mount_hash();
		for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
			if ((err = change_mnt_propagation(m, type)) != 0)
				break;
		unlock_mount_hash();
	}
	namespace_unlock();
	return err;
}

/* ---- The mount system call ---- */

#define SYS_ARG(n) (regs->gpr[3 + (n)])
#define SYS_UPTR(n) ((const void __user *)SYS_ARG(n))

int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags, void *data_page)
{
	unsigned int sb_flags;
	int mnt_flags = 0;

	// The old magic number in the top half is dropped.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	// A data page is a page of text: its last byte always ends it.
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	if (flags & MS_NOUSER)
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (flags & SB_MANDLOCK)
		pr_warn_once("=======================================================\n"
			     "WARNING: The mand mount option has been deprecated and\n"
			     "         and is ignored by this kernel. Remove the mand\n"
			     "         option from the mount to silence this warning.\n"
			     "=======================================================\n");

	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;
	// A remount that names no access-time rule keeps the mount's own.
	if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path->mnt->mnt_flags & MNT_ATIME_MASK;
	}
	sb_flags = (unsigned int)(flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_DIRSYNC | SB_SILENT |
					   SB_POSIXACL | SB_LAZYTIME | SB_I_VERSION));

	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return mount_reconfigure_flags(path, mnt_flags);
	if (flags & MS_REMOUNT)
		return mount_remount(path, (int)flags, sb_flags, mnt_flags, data_page);
	if (flags & MS_BIND)
		return mount_bind(path, dev_name, (int)(flags & MS_REC));
	if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return mount_change_type(path, flags);
	if (flags & MS_MOVE)
		return mount_move(path, dev_name);
	return mount_new(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

// Up to a page of mount options from user memory, as far as it reads.
static void *copy_mount_options(const void __user *data)
{
	if (!data)
		return nullptr;
	char *copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!copy)
		return ERR_PTR(-ENOMEM);
	unsigned long left = copy_from_user(copy, data, PAGE_SIZE);
	// A fault part-way: byte by byte up to it.
	if (left) {
		size_t done = PAGE_SIZE - left;
		while (done < PAGE_SIZE && !copy_from_user(copy + done, (const char __user *)data + done, 1))
			done++;
		if (!done) {
			kfree(copy);
			return ERR_PTR(-EFAULT);
		}
		memset(copy + done, 0, PAGE_SIZE - done);
	}
	return copy;
}

// A user string of at most a page, or null for a null pointer.
static char *copy_mount_string(const void __user *data)
{
	return data ? strndup_user((const char __user *)data, PATH_MAX) : nullptr;
}

long sys_mount(struct pt_regs *regs)
{
	struct path path;
	char *kernel_type, *kernel_dev;
	void *options;
	int ret;

	kernel_type = copy_mount_string(SYS_UPTR(2));
	ret = (int)PTR_ERR_OR_ZERO(kernel_type);
	if (ret < 0)
		return ret;
	kernel_dev = copy_mount_string(SYS_UPTR(0));
	ret = (int)PTR_ERR_OR_ZERO(kernel_dev);
	if (ret < 0)
		goto out_type;
	options = copy_mount_options(SYS_UPTR(4));
	ret = (int)PTR_ERR_OR_ZERO(options);
	if (ret < 0)
		goto out_dev;
	ret = user_path_at(AT_FDCWD, (const char __user *)SYS_UPTR(1), WALK_FOLLOW, &path);
	if (!ret) {
		ret = path_mount(kernel_dev, &path, kernel_type, SYS_ARG(3), options);
		path_put(&path);
	}
	kfree(options);
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}

/* ---- Detached trees and the descriptor-based calls ---- */

void dissolve_on_fput(struct vfsmount *mnt)
{
	struct mnt_namespace *ns;

	namespace_lock();
	lock_mount_hash();
	ns = real_mount(mnt)->mnt_ns;
	if (!IS_ERR_OR_NULL(ns) && is_anon_ns(ns))
		umount_tree(real_mount(mnt), UMOUNT_CONNECTED);
	else
		ns = nullptr; // attached meanwhile, or gone already
	unlock_mount_hash();
	namespace_unlock();
	if (ns) {
		ns->root = nullptr;
		free_mnt_ns(ns);
	}
}

// Makes tree the whole of a new detached namespace; the tree's root gets a
// reference for the file that will own it. Under namespace_sem.
static void enter_detached_ns(struct mount *tree, struct mnt_namespace *ns)
{
	lock_mount_hash();
	for (struct mount *p = tree; p; p = next_mnt(p, tree)) {
		p->mnt_ns = ns;
		list_add_tail(&p->mnt_list, &ns->list);
		ns->mounts++;
	}
	ns->root = tree;
	mntget(&tree->mnt);
	unlock_mount_hash();
}

// An O_PATH file of path's mount that dissolves it at its last close.
static struct file *open_detached_file(struct path *path, const struct cred *cred)
{
	struct file *file = dentry_open(path, O_PATH, cred);

	if (IS_ERR(file))
		dissolve_on_fput(path->mnt);
	else
		file->f_mode |= FMODE_NEED_UNMOUNT;
	return file;
}

static struct file *open_detached_copy(struct path *path, bool recursive)
{
	struct mnt_namespace *ns = alloc_mnt_ns(current->nsproxy->mnt_ns->user_ns, true);

	if (IS_ERR(ns))
		return (struct file *)ns;
	namespace_lock();
	struct mount *mnt = __do_loopback(path, recursive);
	if (IS_ERR(mnt)) {
		namespace_unlock();
		free_mnt_ns(ns);
		return (struct file *)mnt;
	}
	enter_detached_ns(mnt, ns);
	namespace_unlock();
	mntput(path->mnt);
	path->mnt = &mnt->mnt;
	return open_detached_file(path, current_cred());
}

struct vfsmount *clone_private_mount(const struct path *path)
{
	struct mount *old = real_mount(path->mnt), *mnt;
	int err = -EINVAL;

	down_read(&namespace_sem);
	if (IS_MNT_UNBINDABLE(old) || !check_mnt(old))
		goto out;
	err = -EPERM;
	if (!ns_capable(old->mnt_ns->user_ns, CAP_SYS_ADMIN))
		goto out;
	err = -EINVAL;
	// What a locked child hides stays hidden.
	if (has_locked_children(old, path->dentry))
		goto out;
	mnt = clone_mnt(old, path->dentry, CL_PRIVATE);
	up_read(&namespace_sem);
	if (IS_ERR(mnt))
		return (struct vfsmount *)mnt;
	// Long-term and internal: only kern_unmount lets it go.
	mnt->mnt_ns = MNT_NS_INTERNAL;
	return &mnt->mnt;
out:
	up_read(&namespace_sem);
	return (struct vfsmount *)ERR_PTR(err);
}

long ksys_open_tree(int dfd, const char __user *filename, unsigned int flags)
{
	unsigned int lookup_flags = WALK_AUTOMOUNT | WALK_FOLLOW;
	bool detached = flags & OPEN_TREE_CLONE;
	struct path path;
	struct file *file;

	if (flags & ~(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLONE |
		      OPEN_TREE_CLOEXEC))
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	if (flags & AT_NO_AUTOMOUNT)
		lookup_flags &= ~WALK_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
	if (detached && !may_mount())
		return -EPERM;
	int fd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	int err = user_path_at(dfd, filename, lookup_flags, &path);
	if (err) {
		put_unused_fd((unsigned int)fd);
		return err;
	}
	if (detached)
		file = open_detached_copy(&path, flags & AT_RECURSIVE);
	else
		file = dentry_open(&path, O_PATH, current_cred());
	path_put(&path);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

// The mount flags of the single-bit attributes; the access-time field is
// each caller's.
static int attr_flags_to_mnt_flags(u64 attr_flags)
{
	int mnt_flags = 0;

	if (attr_flags & MOUNT_ATTR_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (attr_flags & MOUNT_ATTR_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (attr_flags & MOUNT_ATTR_NODEV)
		mnt_flags |= MNT_NODEV;
	if (attr_flags & MOUNT_ATTR_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (attr_flags & MOUNT_ATTR_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (attr_flags & MOUNT_ATTR_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;
	return mnt_flags;
}

#define FSMOUNT_VALID_FLAGS (0xFFULL | MOUNT_ATTR_NOSYMFOLLOW)
#define MOUNT_SETATTR_VALID_FLAGS (FSMOUNT_VALID_FLAGS | MOUNT_ATTR_IDMAP)
#define MOUNT_SETATTR_PROPAGATION_FLAGS (MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED)

static void warn_mandlock(void)
{
	pr_warn_once("=======================================================\n"
		     "WARNING: The mand mount option has been deprecated and\n"
		     "         and is ignored by this kernel. Remove the mand\n"
		     "         option from the mount to silence this warning.\n"
		     "=======================================================\n");
}

long ksys_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags)
{
	struct path newmount = {};
	struct mnt_namespace *ns;
	struct fs_context *fc;
	struct file *file;
	int mnt_flags;
	long ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~FSMOUNT_CLOEXEC)
		return -EINVAL;
	if (attr_flags & ~(FSMOUNT_VALID_FLAGS))
		return -EINVAL;
	mnt_flags = attr_flags_to_mnt_flags(attr_flags);
	switch (attr_flags & MOUNT_ATTR__ATIME) {
	case MOUNT_ATTR_STRICTATIME:
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MNT_NOATIME;
		break;
	case MOUNT_ATTR_RELATIME:
		mnt_flags |= MNT_RELATIME;
		break;
	default:
		return -EINVAL;
	}
	struct file *f = fget((unsigned int)fs_fd);
	if (!f)
		return -EBADF;
	ret = -EINVAL;
	if (!is_fscontext_file(f))
		goto err_fsfd;
	fc = (struct fs_context *)f->private_data;
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret)
		goto err_fsfd;
	ret = -EINVAL;
	if (!fc->root)
		goto err_unlock;
	ret = -EPERM;
	if (mount_too_revealing(fc->root->d_sb, &mnt_flags)) {
		pr_warn("VFS: Mount too revealing\n");
		goto err_unlock;
	}
	ret = -EBUSY;
	if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
		goto err_unlock;
	if (fc->sb_flags & SB_MANDLOCK)
		warn_mandlock();
	newmount.mnt = vfs_create_mount(fc);
	if (IS_ERR(newmount.mnt)) {
		ret = PTR_ERR(newmount.mnt);
		goto err_unlock;
	}
	newmount.dentry = dget(fc->root);
	newmount.mnt->mnt_flags = mnt_flags;
	vfs_clean_context(fc);

	ns = alloc_mnt_ns(current->nsproxy->mnt_ns->user_ns, true);
	if (IS_ERR(ns)) {
		ret = PTR_ERR(ns);
		goto err_path;
	}
	namespace_lock();
	enter_detached_ns(real_mount(newmount.mnt), ns);
	namespace_unlock();
	file = open_detached_file(&newmount, fc->cred);
	if (IS_ERR(file)) {
		ret = PTR_ERR(file);
		goto err_path;
	}
	ret = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
	if (ret < 0)
		fput(file);
	else
		fd_install((unsigned int)ret, file);
err_path:
	path_put(&newmount);
err_unlock:
	mutex_unlock(&fc->uapi_mutex);
err_fsfd:
	fput(f);
	return ret;
}

// Makes to a member of from's peer group, or a slave of from's master.
static int do_set_group(struct path *from_path, struct path *to_path)
{
	struct mount *from = real_mount(from_path->mnt), *to = real_mount(to_path->mnt);
	int err;

	namespace_lock();
	err = -EINVAL;
	if (!is_mounted(&from->mnt))
		goto out;
	if (!is_mounted(&to->mnt))
		goto out;
	err = -EPERM;
	if (!ns_capable(from->mnt_ns->user_ns, CAP_SYS_ADMIN))
		goto out;
	if (!ns_capable(to->mnt_ns->user_ns, CAP_SYS_ADMIN))
		goto out;
	err = -EINVAL;
	if (from_path->dentry != from->mnt.mnt_root || to_path->dentry != to->mnt.mnt_root)
		goto out;
	if (from->mnt.mnt_sb != to->mnt.mnt_sb)
		goto out;
	if (!is_subdir(to->mnt.mnt_root, from->mnt.mnt_root))
		goto out;
	if (has_locked_children(from, to->mnt.mnt_root))
		goto out;
	if (IS_MNT_SHARED(to) || to->mnt_master)
		goto out;
	if (!IS_MNT_SHARED(from) && !from->mnt_master)
		goto out;
	if (from->mnt_master) {
		list_add(&to->mnt_slave, &from->mnt_slave);
		to->mnt_master = from->mnt_master;
	}
	if (IS_MNT_SHARED(from)) {
		to->mnt_group_id = from->mnt_group_id;
		list_add(&to->mnt_share, &from->mnt_share);
		lock_mount_hash();
		change_mnt_propagation(to, MS_SHARED);
		unlock_mount_hash();
	}
	err = 0;
out:
	namespace_unlock();
	return err;
}

long ksys_move_mount(int from_dfd, const char __user *from_pathname, int to_dfd, const char __user *to_pathname,
		     unsigned int flags)
{
	struct path from_path, to_path;
	unsigned int lflags;
	int ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~MOVE_MOUNT__MASK)
		return -EINVAL;
	if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) == (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
		return -EINVAL;
	lflags = 0;
	if (flags & MOVE_MOUNT_F_SYMLINKS)
		lflags |= WALK_FOLLOW;
	if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
		lflags |= WALK_AUTOMOUNT;
	if (flags & MOVE_MOUNT_F_EMPTY_PATH)
		lflags |= WALK_EMPTY;
	ret = user_path_at(from_dfd, from_pathname, lflags, &from_path);
	if (ret)
		return ret;
	lflags = 0;
	if (flags & MOVE_MOUNT_T_SYMLINKS)
		lflags |= WALK_FOLLOW;
	if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
		lflags |= WALK_AUTOMOUNT;
	if (flags & MOVE_MOUNT_T_EMPTY_PATH)
		lflags |= WALK_EMPTY;
	ret = user_path_at(to_dfd, to_pathname, lflags, &to_path);
	if (ret) {
		path_put(&from_path);
		return ret;
	}
	if (flags & MOVE_MOUNT_SET_GROUP)
		ret = do_set_group(&from_path, &to_path);
	else
		ret = do_move_mount(&from_path, &to_path, flags & MOVE_MOUNT_BENEATH);
	path_put(&to_path);
	path_put(&from_path);
	return ret;
}

// A mount_setattr request, checked and converted.
struct mount_kattr {
	int attr_set;
	int attr_clr;
	int propagation;
	unsigned int lookup_flags;
	bool recurse;
	struct user_namespace *mnt_userns;
	struct mnt_idmap *mnt_idmap;
};

static int build_mount_idmapped(const struct mount_attr *attr, struct mount_kattr *kattr)
{
	if (!((attr->attr_set | attr->attr_clr) & MOUNT_ATTR_IDMAP))
		return 0;
	// An id mapping is only ever added.
	if (attr->attr_clr & MOUNT_ATTR_IDMAP)
		return -EINVAL;
	if (attr->userns_fd > 0x7FFFFFFF)
		return -EINVAL;
	struct file *file = fget((unsigned int)attr->userns_fd);
	if (!file)
		return -EBADF;
	int err = 0;
	if (!proc_ns_file(file)) {
		err = -EINVAL;
	} else {
		struct namespace_common *ns = get_proc_ns(file_inode(file));
		if ((u64)ns->ops->type != DUP_NEWUSER) {
			err = -EINVAL;
		} else {
			struct user_namespace *mnt_userns = container_of(ns, struct user_namespace, ns);
			if (mnt_userns == &init_user_ns || !ns_capable(mnt_userns, CAP_SYS_ADMIN))
				err = -EPERM;
			else
				kattr->mnt_userns = get_user_ns(mnt_userns);
		}
	}
	fput(file);
	return err;
}

static int build_mount_kattr(const struct mount_attr *attr, unsigned int flags, struct mount_kattr *kattr)
{
	kattr->lookup_flags = WALK_FOLLOW | WALK_AUTOMOUNT;
	if (flags & AT_NO_AUTOMOUNT)
		kattr->lookup_flags &= ~WALK_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		kattr->lookup_flags &= ~WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		kattr->lookup_flags |= WALK_EMPTY;
	kattr->recurse = flags & AT_RECURSIVE;
	if (attr->propagation & ~(u64)MOUNT_SETATTR_PROPAGATION_FLAGS)
		return -EINVAL;
	if (attr->propagation & (attr->propagation - 1))
		return -EINVAL;
	kattr->propagation = (int)attr->propagation;
	if ((attr->attr_set | attr->attr_clr) & ~(u64)(MOUNT_SETATTR_VALID_FLAGS))
		return -EINVAL;
	kattr->attr_set = attr_flags_to_mnt_flags(attr->attr_set);
	kattr->attr_clr = attr_flags_to_mnt_flags(attr->attr_clr);

	// The access-time field changes as a whole.
	if (attr->attr_clr & MOUNT_ATTR__ATIME) {
		if ((attr->attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
			return -EINVAL;
		kattr->attr_clr |= MNT_RELATIME | MNT_NOATIME;
		switch (attr->attr_set & MOUNT_ATTR__ATIME) {
		case MOUNT_ATTR_RELATIME:
			kattr->attr_set |= MNT_RELATIME;
			break;
		case MOUNT_ATTR_NOATIME:
			kattr->attr_set |= MNT_NOATIME;
			break;
		case MOUNT_ATTR_STRICTATIME:
			break;
		default:
			return -EINVAL;
		}
	} else if (attr->attr_set & MOUNT_ATTR__ATIME) {
		return -EINVAL;
	}
	return build_mount_idmapped(attr, kattr);
}

// Checks one mount of the request and holds its writers where it turns
// read-only or id-mapped.
static int mount_setattr_prepare_one(struct mount *m, const struct mount_kattr *kattr)
{
	int flags = (m->mnt.mnt_flags & ~kattr->attr_clr) | kattr->attr_set;

	if (!can_change_locked_flags(m, flags))
		return -EPERM;
	if (kattr->mnt_idmap) {
		// The instance's own owner needs no mapping.
		if (!check_fsmapping(kattr->mnt_idmap, m->mnt.mnt_sb))
			return -EINVAL;
		if (mnt_idmap(&m->mnt) != &nop_mnt_idmap)
			return -EPERM;
		if (!(m->mnt.mnt_sb->s_type->fs_flags & FS_ALLOW_IDMAP))
			return -EINVAL;
		if (!ns_capable(m->mnt.mnt_sb->s_user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		// Only a detached mount can be id-mapped: nobody uses it yet.
		if (!is_anon_ns(m->mnt_ns))
			return -EINVAL;
	}
	bool to_ro = !(m->mnt.mnt_flags & MNT_READONLY) && (flags & MNT_READONLY);
	if (to_ro || kattr->mnt_idmap)
		return mnt_hold_writers(m);
	return 0;
}

static int do_mount_setattr(struct path *path, struct mount_kattr *kattr)
{
	struct mount *mnt = real_mount(path->mnt), *m, *last = nullptr;
	int err = 0;

	if (kattr->propagation) {
		namespace_lock();
		if (kattr->propagation == MS_SHARED) {
			err = invent_group_ids(mnt, kattr->recurse);
			if (err) {
				namespace_unlock();
				return err;
			}
		}
	}
	lock_mount_hash();
	err = -EINVAL;
	if (!is_mounted(&mnt->mnt))
		goto out;
	if ((mnt_has_parent(mnt) || !is_anon_ns(mnt->mnt_ns)) && !check_mnt(mnt))
		goto out;
	err = 0;
	for (m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
		err = mount_setattr_prepare_one(m, kattr);
		if (err) {
			last = m;
			break;
		}
	}
	if (err) {
		// Give back the holds taken before the failing mount.
		for (m = mnt; m && m != last; m = next_mnt(m, mnt))
			if (m->mnt.mnt_flags & MNT_WRITE_HOLD)
				mnt_unhold_writers(m);
		if (last && (last->mnt.mnt_flags & MNT_WRITE_HOLD))
			mnt_unhold_writers(last);
		goto out;
	}
	for (m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
		if (kattr->mnt_idmap) {
			struct mnt_idmap *old = mnt_idmap(&m->mnt);
			m->mnt.mnt_idmap = mnt_idmap_get(kattr->mnt_idmap);
			mnt_idmap_put(old);
		}
		int held = m->mnt.mnt_flags & MNT_WRITE_HOLD;
		m->mnt.mnt_flags = (m->mnt.mnt_flags & ~kattr->attr_clr) | kattr->attr_set;
		if (held)
			mnt_unhold_writers(m);
		if (kattr->propagation)
			change_mnt_propagation(m, kattr->propagation);
	}
	touch_mnt_namespace(mnt->mnt_ns);
out:
	unlock_mount_hash();
	if (kattr->propagation) {
		if (err)
			cleanup_group_ids(mnt, nullptr);
		namespace_unlock();
	}
	return err;
}

long ksys_mount_setattr(int dfd, const char __user *path, unsigned int flags, struct mount_attr __user *uattr,
			size_t usize)
{
	struct mount_attr attr;
	struct mount_kattr kattr = {};
	struct path target;
	int err;

	if (flags & ~(AT_EMPTY_PATH | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
		return -EINVAL;
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < MOUNT_ATTR_SIZE_VER0)
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (copy_from_user(&attr, uattr, sizeof(attr)))
		return -EFAULT;
	if (usize > sizeof(attr)) {
		int zero = check_zeroed_user((const char __user *)uattr + sizeof(attr), usize - sizeof(attr));
		if (zero < 0)
			return zero;
		if (!zero)
			return -E2BIG;
	}
	// Nothing asked: the path is not even looked at.
	if (!attr.attr_set && !attr.attr_clr && !attr.propagation)
		return 0;
	err = build_mount_kattr(&attr, flags, &kattr);
	if (err)
		goto out_userns;
	err = user_path_at(dfd, path, kattr.lookup_flags, &target);
	if (err)
		goto out_userns;
	if (target.dentry != target.mnt->mnt_root) {
		err = -EINVAL;
	} else if (kattr.mnt_userns) {
		kattr.mnt_idmap = alloc_mnt_idmap(kattr.mnt_userns);
		if (IS_ERR(kattr.mnt_idmap)) {
			err = (int)PTR_ERR(kattr.mnt_idmap);
			kattr.mnt_idmap = nullptr;
		}
	}
	if (!err)
		err = do_mount_setattr(&target, &kattr);
	path_put(&target);
	if (kattr.mnt_idmap)
		mnt_idmap_put(kattr.mnt_idmap);
out_userns:
	if (kattr.mnt_userns)
		put_user_ns(kattr.mnt_userns);
	return err;
}

long sys_open_tree(struct pt_regs *regs)
{
	return ksys_open_tree((int)SYS_ARG(0), (const char __user *)SYS_UPTR(1), (unsigned int)SYS_ARG(2));
}

long sys_move_mount(struct pt_regs *regs)
{
	return ksys_move_mount((int)SYS_ARG(0), (const char __user *)SYS_UPTR(1), (int)SYS_ARG(2),
			       (const char __user *)SYS_UPTR(3), (unsigned int)SYS_ARG(4));
}

long sys_fsmount(struct pt_regs *regs)
{
	return ksys_fsmount((int)SYS_ARG(0), (unsigned int)SYS_ARG(1), (unsigned int)SYS_ARG(2));
}

long sys_mount_setattr(struct pt_regs *regs)
{
	return ksys_mount_setattr((int)SYS_ARG(0), (const char __user *)SYS_UPTR(1), (unsigned int)SYS_ARG(2),
				  (struct mount_attr __user *)SYS_UPTR(3), (size_t)SYS_ARG(4));
}

/* ---- Unmounting ---- */

void umount_mnt(struct mount *mnt)
{
	struct mountpoint *mp = unhash_mnt(mnt);
	if (mp)
		put_mountpoint(mp);
}

// Whether p keeps its place under its (also unmounted) parent.
static bool umount_keeps_connected(struct mount *p, int how)
{
	if (how & UMOUNT_SYNC)
		return false;
	if (!mnt_has_parent(p))
		return false;
	if (!(p->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
		return false;
	return (how & UMOUNT_CONNECTED) || (p->mnt.mnt_flags & MNT_LOCKED);
}

// Takes mnt and every mount below it out of the tree and the namespace at
// once; each goes when its last user leaves. The caller holds
// namespace_sem and mount_lock.
void umount_tree(struct mount *mnt, int how)
{
	LIST_HEAD(tmp_list);
	struct mount *p;

	if (how & UMOUNT_PROPAGATE)
		propagate_mount_unlock(mnt);
	// Reverse pre-order, mnt last: children leave before their parents.
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		p->mnt.mnt_flags |= MNT_UMOUNT;
		list_move(&p->mnt_list, &tmp_list);
	}
	// Nobody walking children may reach the tree any more.
	list_for_each_entry(p, &tmp_list, mnt_list)
		list_del_init(&p->mnt_child);
	if (how & UMOUNT_PROPAGATE)
		propagate_umount(&tmp_list);

	while (!list_empty(&tmp_list)) {
		p = list_first_entry(&tmp_list, struct mount, mnt_list);
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		struct mnt_namespace *ns = p->mnt_ns;
		if (ns) {
			ns->mounts--;
			touch_mnt_namespace(ns);
		}
		// The namespace's reference goes once namespace_sem is released.
		p->mnt_ns = nullptr;
		if (how & UMOUNT_SYNC)
			p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
		bool connected = umount_keeps_connected(p, how);
		if (mnt_has_parent(p)) {
			mnt_add_count(p->mnt_parent, -1);
			if (connected)
				list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
			else
				umount_mnt(p);
		}
		change_mnt_propagation(p, MS_PRIVATE);
		if (!connected)
			hlist_add_head(&p->mnt_umount, &unmounted);
	}
}

// Unmounts the shrinkable submounts of mnt that nobody uses, leaves first.
static void shrink_submounts(struct mount *mnt)
{
	LIST_HEAD(graveyard);
	struct mount *m;

	// A pass can empty a parent, which the next pass then takes.
	do {
		struct mount *this_parent = mnt;
		struct list_head *next;
	repeat:
		next = this_parent->mnt_mounts.next;
	resume:
		while (next != &this_parent->mnt_mounts) {
			struct list_head *tmp = next;
			struct mount *child = list_entry(tmp, struct mount, mnt_child);
			next = tmp->next;
			if (!(child->mnt.mnt_flags & MNT_SHRINKABLE))
				continue;
			if (!list_empty(&child->mnt_mounts)) {
				this_parent = child;
				goto repeat;
			}
			if (!propagate_mount_busy(child, 1))
				list_move_tail(&child->mnt_expire, &graveyard);
		}
		if (this_parent != mnt) {
			next = this_parent->mnt_child.next;
			this_parent = this_parent->mnt_parent;
			goto resume;
		}
		if (list_empty(&graveyard))
			break;
		while (!list_empty(&graveyard)) {
			m = list_first_entry(&graveyard, struct mount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	} while (true);
}

// A dentry that may be a mount point goes away: whatever is mounted on it
// leaves with it, children staying on their unmounted parents.
void __detach_mounts(struct dentry *dentry)
{
	namespace_lock();
	lock_mount_hash();
	struct mountpoint *mp = lookup_mountpoint(dentry);
	if (!mp) {
		unlock_mount_hash();
		namespace_unlock();
		return;
	}
	mount_event++;
	while (!hlist_empty(&mp->m_list)) {
		struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
		if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
			// Lazily unmounted, still hanging on its unmounted parent.
			umount_mnt(mnt);
			hlist_add_head(&mnt->mnt_umount, &unmounted);
		} else {
			umount_tree(mnt, UMOUNT_CONNECTED);
		}
	}
	put_mountpoint(mp);
	unlock_mount_hash();
	namespace_unlock();
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

// One expiry pass: a mount goes on the second pass that finds it unused,
// since every mntput clears its mark.
void mark_mounts_for_expiry(struct list_head *mounts)
{
	LIST_HEAD(graveyard);
	struct mount *mnt, *next;

	if (list_empty(mounts))
		return;
	namespace_lock();
	lock_mount_hash();
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	unlock_mount_hash();
	namespace_unlock();
}

static int do_umount(struct mount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	int retval;

	if (flags & MNT_EXPIRE) {
		// Never the caller's root; an expiring mount is one nobody used
		// since the last request.
		if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		lock_mount_hash();
		if (mnt_get_count(mnt) != 2) {
			unlock_mount_hash();
			return -EBUSY;
		}
		unlock_mount_hash();
		if (!xchg(&mnt->mnt_expiry_mark, 1))
			return -EAGAIN;
	}
	if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	// The caller's root stays; without MNT_DETACH it turns read-only.
	if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
		if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		retval = 0;
		if (!sb_rdonly(sb)) {
			struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
			retval = (int)PTR_ERR_OR_ZERO(fc);
			if (!retval) {
				retval = reconfigure_super(fc);
				put_fs_context(fc);
			}
		}
		up_write(&sb->s_umount);
		return retval;
	}

	namespace_lock();
	lock_mount_hash();
	retval = -EINVAL;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	// A namespace's root has no place to leave.
	if (!mnt_has_parent(mnt))
		goto out;
	mount_event++;
	if (flags & MNT_DETACH) {
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		shrink_submounts(mnt);
		// Busy: submounts, or users beyond the namespace's and the caller's.
		retval = -EBUSY;
		if (!propagate_mount_busy(mnt, 2)) {
			if (!list_empty(&mnt->mnt_list))
				umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
out:
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

int path_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int err = 0;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		err = -EINVAL;
	else if (!may_mount())
		err = -EPERM;
	else if (path->dentry != path->mnt->mnt_root || !check_mnt(mnt) || (mnt->mnt.mnt_flags & MNT_LOCKED))
		err = -EINVAL;
	else if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
		err = -EPERM;
	if (!err) {
		// The walk's reference goes first: the busy count is the namespace's
		// and one for the caller, the one this record keeps.
		dput(path->dentry);
		err = do_umount(mnt, flags);
		mntput_no_expire(mnt);
		return err;
	}
	path_put(path);
	return err;
}

static int ksys_umount(const char __user *name, int flags)
{
	struct path path;
	int lookup_flags = WALK_MOUNTPOINT;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW;
	int ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

long sys_umount(struct pt_regs *regs) { return ksys_umount((const char __user *)SYS_UPTR(0), (int)SYS_ARG(1)); }
long sys_oldumount(struct pt_regs *regs) { return ksys_umount((const char __user *)SYS_UPTR(0), 0); }

/* ---- Changing the root mount ---- */

// Swaps the root mount of the caller's namespace for the mount at new_root;
// the old root goes to put_old, below the new one.
int path_pivot_root(struct path *new_path, struct path *old_path)
{
	struct path root, old = {old_path->mnt, dget(old_path->dentry)};
	int err;

	if (!may_mount())
		return -EPERM;
	mntget(old.mnt);
	get_fs_root(current->fs, &root);
	struct mountpoint *old_mp = lock_mount(&old);
	if (IS_ERR(old_mp)) {
		path_put(&root);
		path_put(&old);
		return (int)PTR_ERR(old_mp);
	}
	struct mount *new_mnt = real_mount(new_path->mnt);
	struct mount *root_mnt = real_mount(root.mnt);
	struct mount *old_mnt = real_mount(old.mnt);
	struct mount *ex_parent = new_mnt->mnt_parent;
	struct mount *root_parent = root_mnt->mnt_parent;
	struct mountpoint *root_mp = nullptr, *mp;

	err = -EINVAL;
	// A swap among shared mounts would have to propagate; it is refused instead.
	if ((old_mnt->mnt.mnt_flags | ex_parent->mnt.mnt_flags | root_parent->mnt.mnt_flags) & MNT_SHARED)
		goto out;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	err = -ENOENT;
	if (d_unlinked(new_path->dentry))
		goto out;
	err = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out;
	err = -EINVAL;
	if (root.mnt->mnt_root != root.dentry || !mnt_has_parent(root_mnt))
		goto out;
	if (new_path->mnt->mnt_root != new_path->dentry || !mnt_has_parent(new_mnt))
		goto out;
	if (!is_path_reachable(old_mnt, old.dentry, new_path))
		goto out;
	if (!is_path_reachable(new_mnt, new_path->dentry, &root))
		goto out;
	lock_mount_hash();
	// Detach the new root; detach the old root, keeping its place.
	mp = unhash_mnt(new_mnt);
	if (mp)
		__put_mountpoint(mp, &ex_mountpoints);
	root_mp = unhash_mnt(root_mnt);
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		new_mnt->mnt.mnt_flags |= MNT_LOCKED;
		root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	}
	unlock_mount_hash();
	// The old root hangs on put_old; the new one where the old one was.
	// Each attach takes a reference on its new parent; the old root
	// already held one on root_parent, which the new root's attach replaces.
	mount_attach_at(root_mnt, old_mnt, old_mp);
	mount_attach_at(new_mnt, root_parent, root_mp);
	mntput_no_expire(root_parent);
	// The place was kept across the swap; the attach counted it again.
	put_mountpoint(root_mp);
	lock_mount_hash();
	list_del_init(&new_mnt->mnt_expire);
	unlock_mount_hash();
	chroot_fs_refs(&root, new_path);
	err = 0;
out:
	unlock_mount(old_mp);
	if (!err)
		mntput(&ex_parent->mnt);
	path_put(&root);
	path_put(&old);
	return err;
}

long sys_pivot_root(struct pt_regs *regs)
{
	struct path new_path, old_path;
	int err = user_path_at(AT_FDCWD, (const char __user *)SYS_UPTR(0), WALK_FOLLOW | WALK_DIRECTORY, &new_path);

	if (err)
		return err;
	err = user_path_at(AT_FDCWD, (const char __user *)SYS_UPTR(1), WALK_FOLLOW | WALK_DIRECTORY, &old_path);
	if (!err) {
		err = path_pivot_root(&new_path, &old_path);
		path_put(&old_path);
	}
	path_put(&new_path);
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
	mnt_ns_boot_setup(ns);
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
