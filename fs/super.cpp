// Super blocks: one mounted instance of a file system. Instances are found
// or created for a mount context (sget_fc) or the older mount entry (sget),
// filled through the get-tree strategies (no device, one instance, keyed,
// block device), made born, frozen and thawed, reconfigured, and shut down
// in a fixed order when the last active reference goes.
//
// One processor without forced preemption: the lists and s_count change
// without a lock, never with a sleep between test and change; walks hold a
// passive reference on the instance they stand on.
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/blkdev.h>
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/workqueue.h>
#include <zelvo/wait_bit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/fsnotify.h>
#include <stdarg.h>
#include <zelvo/fs_pin.h>
#include "internal.h"
#include "mount.h"

// Governs the life of an instance with two counts. Active references keep it working; when the
// last goes, deactivate_locked_super calls the type's kill_sb, and the kill functions here pass
// through generic_shutdown_super. The passive count s_count only keeps the record's memory, so
// walkers and waiters may stand on an instance that is already shut down. SB_BORN, SB_DYING and
// SB_DEAD in s_flags mark the stages, and those who need a stage sleep on that word. s_umount
// guards the state, and sget_fc and sget return with it held exclusively.
LIST_HEAD(super_blocks);

// One name for each freeze level, in the order of rw_sem: level 1 is entry 0.
static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {
	"sb_writers",
	"sb_pagefaults",
	"sb_internal",
};

// Gives a new record an s_op that can be followed at once, so that code need only test the single
// operations.
static const struct super_operations default_op = {};

static int thaw_super_locked(struct super_block *sb, enum freeze_holder who);

/* ---- The per-instance shrinker and the unused-object LRUs ---- */

static long super_shrink_count(struct shrinker *shrink, struct shrink_control *sc);
static long super_shrink_scan(struct shrinker *shrink, struct shrink_control *sc);

// Prepared with the record, visible to reclaim once the instance is published.
static int super_shrinker_prepare(struct super_block *s, struct file_system_type *type)
{
	s->s_shrink.count_objects = super_shrink_count;
	s->s_shrink.scan_objects = super_shrink_scan;
	s->s_shrink.batch = 1024;
	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.flags = SHRINKER_PER_NODE | SHRINKER_PER_CGROUP;
	return shrinker_prepare(&s->s_shrink, "sb-%s", type->name);
}

static void super_shrinker_free_prepared(struct super_block *s) { shrinker_free_prepared(&s->s_shrink); }
static void super_shrinker_register(struct super_block *s) { shrinker_add_prepared(&s->s_shrink); }
static void super_shrinker_unregister(struct super_block *s) { unregister_shrinker(&s->s_shrink); }

// The LRUs are tied to the shrinker, which therefore has to be prepared first. On failure neither
// list is left behind.
static int super_lrus_init(struct super_block *s)
{
	if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
		return -ENOMEM;
	if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink)) {
		list_lru_destroy(&s->s_dentry_lru);
		return -ENOMEM;
	}
	return 0;
}

static void super_lrus_destroy(struct super_block *s)
{
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
}

static bool super_lrus_busy(struct super_block *s) { return s->s_dentry_lru.nodes || s->s_inode_lru.nodes; }

// (a / d) * n + ((a % d) * n) / d: no overflow of a * n.
static unsigned long mult_frac_split(unsigned long a, unsigned long n, unsigned long d)
{
	// 1250 * 50 / 100 becomes 12 * 50 + (50 * 50) / 100 = 625.
	return (a / d) * n + ((a % d) * n) / d;
}

// Adds up the unused dentries and inodes of one node and cgroup and the file system's own objects,
// then scales by the cache pressure: 100 reports the sum as it is, 50 half of it. Without s_umount
// the figure is only an estimate.
static long super_shrink_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	unsigned long total = 0;

	// Partly built instances are not touched; no lock is taken.
	if (!(__atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE) & SB_BORN))
		return 0;
	if (sb->s_op->nr_cached_objects)
		total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	total += list_lru_count_one(&sb->s_dentry_lru, sc->node_id, sc->cgroup);
	total += list_lru_count_one(&sb->s_inode_lru, sc->node_id, sc->cgroup);
	// Keeps a truly empty cache apart from a small count that scales down to 0.
	if (!total)
		return SHRINK_RESULT_EMPTY;
	return (long)mult_frac_split(total, (unsigned long)sysctl_vfs_cache_pressure, 100);
}

static long super_shrink_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	long fs_objects = 0, freed;

	// Reclaim from inside a file system must not recurse into one.
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_RESULT_STOP;
	// Only a try, as the task that needs memory may hold s_umount itself and would wait for ever.
	// The shared hold also keeps shutdown out during the scan.
	if (!super_trylock_shared(sb))
		return SHRINK_RESULT_STOP;
	if (sb->s_op->nr_cached_objects)
		fs_objects = sb->s_op->nr_cached_objects(sb, sc);
	unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->node_id, sc->cgroup);
	unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->node_id, sc->cgroup);
	// The added 1 keeps the divisor above 0. With 300 dentries, 99 inodes, no other objects and
	// 100 to scan, total is 400 and the shares are 75 and 24.
	unsigned long total = dentries + inodes + (unsigned long)fs_objects + 1;
	unsigned long to_scan = sc->to_scan;

	unsigned long dentry_share = mult_frac_split(to_scan, dentries, total);
	unsigned long inode_share = mult_frac_split(to_scan, inodes, total);
	unsigned long fs_share = mult_frac_split(to_scan, (unsigned long)fs_objects, total);

	// Dentries first: they pin the inodes.
	sc->to_scan = dentry_share + 1;
	freed = dentry_shrink_sb(sb, sc);
	// The extra 1 lets a small cache shrink even when its share rounds down to 0.
	sc->to_scan = inode_share + 1;
	freed += inode_shrink_sb(sb, sc);
	// The share is nonzero only when nr_cached_objects exists, so a type with that operation must
	// supply free_cached_objects too.
	if (fs_share) {
		sc->to_scan = fs_share + 1;
		freed += sb->s_op->free_cached_objects(sb, sc);
	}
	up_read(&sb->s_umount);
	return freed;
}

/* ---- Locking and waiting on flags ---- */

void super_unlock(struct super_block *sb, bool excl)
{
	if (excl)
		up_write(&sb->s_umount);
	else
		up_read(&sb->s_umount);
}

// Takes s_umount in either mode, despite the name, and does not look at the instance's state as
// super_lock_born does.
static void super_lock_excl_raw(struct super_block *sb, bool excl)
{
	if (excl)
		down_write(&sb->s_umount);
	else
		down_read(&sb->s_umount);
}

// Sets one flag bit that others wait on, then wakes them.
static void super_set_flag_wake(struct super_block *sb, unsigned long flag)
{
	WARN_ON_ONCE(flag & (flag - 1));
	// The release pairs with the acquire in super_flags_test: a woken waiter also sees what was
	// written before the flag.
	__atomic_fetch_or(&sb->s_flags, flag, __ATOMIC_RELEASE);
	wake_up_var(&sb->s_flags);
}

static bool super_flags_test(const struct super_block *sb, unsigned long flags)
{
	return __atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE) & flags;
}

// Waits until the instance is born or dying and returns with s_umount held in both cases, so
// callers must unlock after false as well. The lock is let go before sleeping, because the mount
// that will set SB_BORN needs it. The caller's reference has to keep the record meanwhile.
bool super_lock_born(struct super_block *sb, bool excl)
{
	for (;;) {
		super_lock_excl_raw(sb, excl);
		if (sb->s_flags & SB_DYING)
			return false;
		if (sb->s_flags & SB_BORN)
			return true;
		super_unlock(sb, excl);
		wait_var_event(&sb->s_flags, super_flags_test(sb, SB_BORN | SB_DYING));
	}
}

/* ---- Allocation and passive references ---- */

static void destroy_super_work(struct work_struct *work)
{
	// Runs from a workqueue because freeing the semaphores may sleep, which the RCU callback that
	// queued it must not do.
	struct super_block *s = container_of(work, struct super_block, destroy_work);

	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	kfree(s);
}

static void destroy_super_rcu(struct callback_head *head)
{
	struct super_block *s = container_of(head, struct super_block, rcu);
	INIT_WORK(&s->destroy_work, destroy_super_work);
	schedule_work(&s->destroy_work);
}

// A record that never got published: it goes at once.
static void free_unused_super(struct super_block *s)
{
	if (!s)
		return;
	// No list has named this record, so nobody else can hold it and no grace period is needed.
	up_write(&s->s_umount);
	super_lrus_destroy(s);
	put_user_ns(s->s_user_ns);
	kfree(s->s_subtype);
	super_shrinker_free_prepared(s);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	kfree(s);
}

// Returns a record with one active and one passive reference. It is zeroed, and the null s_root
// later tells the mount functions that it still has to be filled.
static struct super_block *alloc_super(struct file_system_type *type, int flags, struct user_namespace *user_ns)
{
	auto *s = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
	if (!s)
		return nullptr;

	INIT_LIST_HEAD(&s->s_mounts);
	s->s_user_ns = get_user_ns(user_ns);
	__init_rwsem(&s->s_umount, "&s->s_umount", nullptr);
	// A new instance is returned locked.
	down_write(&s->s_umount);

	int levels;
	// levels ends as the number of semaphores that are ready, so that the fail path frees exactly
	// those.
	for (levels = 0; levels < SB_FREEZE_LEVELS; levels++)
		if (__percpu_init_rwsem(&s->s_writers.rw_sem[levels], sb_writers_name[levels], nullptr))
			goto fail;
	s->s_flags = (unsigned long)(unsigned int)flags;
	// A shared placeholder, recognised later by its address: an instance that still points to it
	// has no backing device to give back.
	s->s_bdi = &noop_backing_dev_info;
	if (s->s_user_ns != &init_user_ns)
		s->s_iflags |= SB_I_NODEV;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_HEAD(&s->s_roots);
	__mutex_init(&s->s_sync_lock, "&s->s_sync_lock", nullptr);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_inodes_wb);
	INIT_LIST_HEAD(&s->s_list);
	INIT_HLIST_HEAD(&s->s_pins);
	// This one passive reference stands for all active ones together; deactivate_locked_super
	// drops it at the very end.
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	__mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
	__init_rwsem(&s->s_dquot.dqio_sem, "&s->s_dquot.dqio_sem", nullptr);
	s->s_maxbytes = 0x7fffffff;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->s_time_min = (time64_t)0x8000000000000000ULL;
	s->s_time_max = 0x7fffffffffffffffLL;
	if (super_shrinker_prepare(s, type))
		goto fail;
	if (super_lrus_init(s)) {
		super_shrinker_free_prepared(s);
		goto fail;
	}
	return s;

fail:
	while (levels--)
		percpu_free_rwsem(&s->s_writers.rw_sem[levels]);
	up_write(&s->s_umount);
	put_user_ns(s->s_user_ns);
	kfree(s);
	return nullptr;
}

// Drops a passive reference; the last one frees the record after a grace period.
static void __put_super(struct super_block *s)
{
	if (--s->s_count)
		return;
	// The record stays on super_blocks until here, so a walk holding a passive reference can step
	// on even from a dead instance.
	list_del_init(&s->s_list);
	WARN_ON(super_lrus_busy(s));
	WARN_ON(!list_empty(&s->s_mounts));
	put_user_ns(s->s_user_ns);
	kfree(s->s_subtype);
	call_rcu(&s->rcu, destroy_super_rcu);
}

static void put_super(struct super_block *sb) { __put_super(sb); }

/* ---- Active references ---- */

// kill_sb has finished: the instance leaves its type's list and the waiters go on.
static void super_mark_dead(struct super_block *s)
{
	// kill_anon_super marks the instance itself, and deactivate_locked_super comes by again
	// afterwards; the second call must do nothing.
	if (s->s_flags & SB_DEAD)
		return;
	hlist_del_init(&s->s_instances);
	super_set_flag_wake(s, SB_DEAD);
}

// The caller comes in with s_umount held exclusively and no longer has it afterwards: it is
// released here or, for the last reference, by generic_shutdown_super under kill_sb.
void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;

	if (!atomic_dec_and_test(&s->s_active)) {
		up_write(&s->s_umount);
		return;
	}
	// The shrinker goes first, so that reclaim stays out of the shutdown; the LRUs go only after
	// kill_sb has emptied them.
	super_shrinker_unregister(s);
	fs->kill_sb(s);
	super_mark_dead(s);
	super_lrus_destroy(s);
	put_filesystem(fs);
	put_super(s);
}

void deactivate_super(struct super_block *s)
{
	// Not the last: no lock needed.
	int v = atomic_read(&s->s_active);
	// A failed exchange reloads v, so the loop ends with the count lowered or with v at 1. The
	// last reference needs s_umount and is left to the code below.
	while (v > 1) {
		if (atomic_try_cmpxchg(&s->s_active, &v, v - 1))
			return;
	}
	down_write(&s->s_umount);
	deactivate_locked_super(s);
}

// A new active reference with s_umount held exclusively, or false when the instance is dying.
static bool super_grab_active(struct super_block *sb)
{
	bool born;

	// Keeps the record while super_lock_born may sleep; once an active reference is held, this one
	// can go.
	sb->s_count++;
	born = super_lock_born(sb, true);
	if (born) {
		int v = atomic_read(&sb->s_active);
		// The count is never raised from 0: at 0 the shutdown is already decided, even if SB_DYING
		// is not set yet.
		while (v) {
			if (atomic_try_cmpxchg(&sb->s_active, &v, v + 1)) {
				put_super(sb);
				return true;
			}
		}
	}
	super_unlock(sb, true);
	put_super(sb);
	return false;
}

// As super_grab_active; a dying instance is waited for until it is dead.
static bool super_grab_or_wait_dead(struct super_block *sb)
{
	// super_grab_active gives up its own passive reference, so another is needed to look at
	// s_flags afterwards.
	sb->s_count++;
	if (super_grab_active(sb)) {
		put_super(sb);
		return true;
	}
	// Waits for SB_DEAD and not just SB_DYING: only then has kill_sb finished and the instance
	// left its type's list, so that the caller's next search cannot find it again.
	wait_var_event(&sb->s_flags, super_flags_test(sb, SB_DEAD));
	put_super(sb);
	return false;
}

// Never sleeps. On false nothing is held; on true the instance is born, has a root and is not
// dying.
bool super_trylock_shared(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		if (!(sb->s_flags & SB_DYING) && sb->s_root && (sb->s_flags & SB_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	return false;
}

// Gives back a shared result of get_super_by_dev; drop_super_exclusive does so for an exclusive
// one. The lock goes first, as put_super may drop the last hold on the record.
void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

void drop_super_exclusive(struct super_block *sb)
{
	up_write(&sb->s_umount);
	put_super(sb);
}

/* ---- Shutdown ---- */

// Poison for the pointers of inodes still busy at unmount: any later use faults.
#define BUSY_INODE_POISON ((void *)0xf5f5f5f5UL)

// Called with s_umount held exclusively, which it releases. An instance that never got a root
// skips to the dying mark.
void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;

	if (sb->s_root) {
		// Dentries go before inodes because they pin them, and the sync runs while the instance
		// still counts as active.
		shrink_dcache_for_umount(sb);
		(void)sync_filesystem(sb);
		sb->s_flags &= ~SB_ACTIVE;
		cgwb_umount_drain();
		// Marks pin inodes: they go first, so that eviction finds them unused.
		fsnotify_sb_delete(sb);
		evict_inodes(sb);
		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = nullptr;
		}
		// Comes after the eviction, which may still need the file system's own data.
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes)) {
			struct inode *inode;
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
			list_for_each_entry(inode, &sb->s_inodes, i_sb_link) {
				inode->i_op = (const struct inode_operations *)BUSY_INODE_POISON;
				inode->i_super = (struct super_block *)BUSY_INODE_POISON;
				inode->i_map = (struct address_space *)BUSY_INODE_POISON;
			}
		}
	}
	// Set under s_umount, so whoever gets the lock next sees it. It wakes the sleepers in
	// super_lock_born; those waiting for SB_DEAD go on sleeping.
	super_set_flag_wake(sb, SB_DYING);
	up_write(&sb->s_umount);
	if (sb->s_bdi != &noop_backing_dev_info) {
		// Only a private backing device was registered for this instance; the disk's own merely
		// loses a reference.
		if (sb->s_iflags & SB_I_PERSB_BDI)
			bdi_unregister(sb->s_bdi);
		bdi_put(sb->s_bdi);
		sb->s_bdi = &noop_backing_dev_info;
	}
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	// The number is freed only after this: a new instance may get it at once, and the old one must
	// be off the list by then.
	super_mark_dead(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	// Drops the references that keep such a file system's dentries in memory, so that the shutdown
	// can free them.
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;

	generic_shutdown_super(sb);
	// bdev is null when setup_bdev_super failed, and then there is no handle to release. Otherwise
	// the device is synced after the shutdown, which may itself have written to it.
	if (bdev) {
		(void)sync_blockdev(bdev);
		bdev_release(sb->s_bdev_handle);
	}
}

// Makes the device tests pass this instance over, so that the next mount of the same device number
// gets a new one while this one lives on.
void retire_super(struct super_block *sb)
{
	WARN_ON(!sb->s_bdev);
	down_write(&sb->s_umount);
	if (sb->s_iflags & SB_I_PERSB_BDI) {
		bdi_unregister(sb->s_bdi);
		// Keeps generic_shutdown_super from unregistering the device a second time.
		sb->s_iflags &= ~SB_I_PERSB_BDI;
	}
	sb->s_iflags |= SB_I_RETIRED;
	up_write(&sb->s_umount);
}

/* ---- Finding and creating ---- */

// Publishes a new record: the type's list, the global list, the shrinker.
static void super_publish(struct super_block *s, struct file_system_type *type)
{
	s->s_type = type;
	strscpy(s->s_id, type->name, sizeof(s->s_id));
	// From here on others can find the instance, but it is not born yet: they wait in
	// super_lock_born, and the shrinker reports 0.
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	get_filesystem(type);
	super_shrinker_register(s);
}

// Returns an existing instance that test accepts or a new one, with an active reference and
// s_umount held exclusively. A new one has no s_root, which is how callers tell the two apart. A
// null test asks for a new one.
struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *))
{
	struct super_block *s = nullptr;
	struct super_block *old;
	struct user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
	int err;

	if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
		errorf(fc, "VFS: Mounting from non-initial user namespace is not allowed");
		return (struct super_block *)ERR_PTR(-EPERM);
	}

retry:
	if (test) {
		hlist_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
			if (test(old, fc))
				goto share_extant_sb;
		}
	}
	if (!s) {
		s = alloc_super(fc->fs_type, (int)(fc->sb_flags & ~SB_SUBMOUNT), user_ns);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		// The allocation may sleep, and a match may have appeared meanwhile, so the search runs
		// again with s in hand. From then until publishing nothing may sleep, set included.
		goto retry;
	}

	// set may need s_fs_info, so it is lent to s first. A failure takes it back and leaves it with
	// fc; success clears fc's pointer, so that there is one owner.
	s->s_fs_info = fc->s_fs_info;
	err = set(s, fc);
	if (err) {
		s->s_fs_info = nullptr;
		free_unused_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	fc->s_fs_info = nullptr;
	s->s_iflags |= fc->s_iflags;
	super_publish(s, fc->fs_type);
	return s;

share_extant_sb:
	if (user_ns != old->s_user_ns || fc->exclusive) {
		// s is null if the match turned up in the first search; free_unused_super accepts that.
		free_unused_super(s);
		if (fc->exclusive)
			warnf(fc, "reusing existing filesystem not allowed");
		else
			warnf(fc, "reusing existing filesystem in another namespace not allowed");
		return (struct super_block *)ERR_PTR(-EBUSY);
	}
	// The match has died and left the list, so a new search finds another or goes on to create
	// one.
	if (!super_grab_or_wait_dead(old))
		goto retry;
	free_unused_super(s);
	return old;
}

// Works like sget_fc, second search included, but hands data to the callbacks instead of a context
// and leaves s_fs_info to them.
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct user_namespace *user_ns = current_user_ns();
	struct super_block *s = nullptr;
	struct super_block *old;
	int err;

	// An automount belongs to the initial namespace.
	if (flags & SB_SUBMOUNT)
		user_ns = &init_user_ns;

retry:
	if (test) {
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			if (user_ns != old->s_user_ns) {
				free_unused_super(s);
				return (struct super_block *)ERR_PTR(-EBUSY);
			}
			if (!super_grab_or_wait_dead(old))
				goto retry;
			free_unused_super(s);
			return old;
		}
	}
	if (!s) {
		s = alloc_super(type, flags & ~SB_SUBMOUNT, user_ns);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		goto retry;
	}
	err = set(s, data);
	if (err) {
		free_unused_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	super_publish(s, type);
	return s;
}

static int super_s_dev_set(struct super_block *s, struct fs_context *fc)
{
	s->s_dev = *(dev_t *)fc->sget_key;
	return 0;
}

static int super_s_dev_test(struct super_block *s, struct fs_context *fc)
{
	return !(s->s_iflags & SB_I_RETIRED) && s->s_dev == *(dev_t *)fc->sget_key;
}

struct super_block *sget_dev(struct fs_context *fc, dev_t dev)
{
	// The key points to this call's own parameter, so it is good only while sget_fc runs.
	fc->sget_key = &dev;
	return sget_fc(fc, super_s_dev_test, super_s_dev_set);
}

/* ---- Anonymous device numbers ---- */

static DEFINE_IDA(unnamed_dev_ida);

int get_anon_bdev(dev_t *p)
{
	// Never 0: a device number of 0 means none.
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
	// A full number range is reported as -EMFILE, since -ENOSPC would look like a full disk.
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, (unsigned int)dev);
	return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super(struct super_block *s, void *data)
{
	(void)data;
	return get_anon_bdev(&s->s_dev);
}

int set_anon_super_fc(struct super_block *sb, struct fs_context *fc)
{
	(void)fc;
	return set_anon_super(sb, nullptr);
}

/* ---- Walks ---- */

static void __iterate_supers(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *p = nullptr;

	list_for_each_entry(sb, &super_blocks, s_list) {
		if (type && sb->s_type != type)
			continue;
		sb->s_count++;
		bool born = super_lock_born(sb, false);
		if (born && sb->s_root)
			f(sb, arg);
		super_unlock(sb, false);
		// The step to the next entry reads sb's links, so sb stays referenced into the next round
		// and only its predecessor is dropped.
		if (p)
			put_super(p);
		p = sb;
	}
	if (p)
		put_super(p);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg) { __iterate_supers(nullptr, f, arg); }

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg)
{
	__iterate_supers(type, f, arg);
}

// Returns the instance with a passive reference and s_umount held in the chosen mode. The first
// match decides: if it is dying or has no root, the answer is null.
struct super_block *get_super_by_dev(dev_t dev, bool excl)
{
	struct super_block *sb;

	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev != dev)
			continue;
		sb->s_count++;
		bool born = super_lock_born(sb, excl);
		if (born && sb->s_root)
			return sb;
		super_unlock(sb, excl);
		put_super(sb);
		return nullptr;
	}
	return nullptr;
}

// Returns with an active reference and s_umount released, so the caller has to finish with
// deactivate_super.
struct super_block *get_active_super(struct block_device *bdev)
{
	struct super_block *sb;

	if (!bdev)
		return nullptr;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_bdev != bdev)
			continue;
		if (!super_grab_active(sb))
			return nullptr;
		super_unlock(sb, true);
		return sb;
	}
	return nullptr;
}

/* ---- Getting a tree ---- */

int vfs_get_tree(struct fs_context *fc)
{
	if (fc->root)
		return -EBUSY;
	int error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
		BUG();
	}
	struct super_block *sb = fc->root->d_sb;
	WARN_ON(!sb->s_bdi);
	// Lets the others in: sleepers in super_lock_born wake and the shrinker begins to count.
	// Before this the instance must be completely filled.
	super_set_flag_wake(sb, SB_BORN);
	WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
	     sb->s_maxbytes);
	return 0;
}

static int test_single_super(struct super_block *s, struct fs_context *fc)
{
	(void)s;
	(void)fc;
	return 1;
}

static int test_keyed_super(struct super_block *sb, struct fs_context *fc)
{
	// Compares the pointers and not what they point to, so equal keys at two addresses give two
	// instances.
	return sb->s_fs_info == fc->s_fs_info;
}

static int vfs_get_super(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			 int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			// Drops the only active reference, which shuts the partly filled instance down and
			// releases s_umount.
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	return vfs_get_super(fc, test_single_super, fill_super);
}

int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc),
		   void *key)
{
	fc->s_fs_info = key;
	return vfs_get_super(fc, test_keyed_super, fill_super);
}

// The block layer's holder is the instance: lock it shared once it is live.
static struct super_block *bdev_super_lock_shared(struct block_device *bdev)
{
	// Called with bd_holder_lock held. The lock is given up before waiting for s_umount, and the
	// passive reference taken first bridges the gap. After a null result the lock is held;
	// otherwise the caller takes it again when done.
	struct super_block *sb = (struct super_block *)bdev->holder;

	if (!sb)
		return nullptr;
	sb->s_count++;
	mutex_unlock(&bdev->bd_holder_lock);
	bool born = super_lock_born(sb, false);
	if (!born || !sb->s_root || !(sb->s_flags & SB_ACTIVE)) {
		super_unlock(sb, false);
		put_super(sb);
		mutex_lock(&bdev->bd_holder_lock);
		return nullptr;
	}
	// Shutdown needs s_umount exclusively, so the shared hold now protects the instance by itself.
	put_super(sb);
	return sb;
}

static void fs_bdev_mark_dead(struct block_device *bdev, bool surprise)
{
	struct super_block *sb = bdev_super_lock_shared(bdev);
	if (!sb)
		return;
	// After a surprise removal there is no device left to write to.
	if (!surprise)
		(void)sync_filesystem(sb);
	shrink_dcache_sb(sb);
	inodes_invalidate_unused(sb);
	if (sb->s_op->shutdown)
		sb->s_op->shutdown(sb);
	super_unlock(sb, false);
	mutex_lock(&bdev->bd_holder_lock);
}

static void fs_bdev_sync(struct block_device *bdev)
{
	struct super_block *sb = bdev_super_lock_shared(bdev);
	if (!sb)
		return;
	(void)sync_filesystem(sb);
	super_unlock(sb, false);
	mutex_lock(&bdev->bd_holder_lock);
}

const struct bdev_holder_ops fs_holder_ops = {
	.mark_dead = fs_bdev_mark_dead,
	.sync = fs_bdev_sync,
};

// Opens the device with sb as its holder, which is how fs_holder_ops finds the instance again.
// Error paths leave s_bdev null, so that a following kill_block_super releases nothing.
int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc)
{
	unsigned int mode = BLK_OPEN_READ | ((sb_flags & SB_RDONLY) ? 0 : BLK_OPEN_WRITE);
	struct bdev_handle *bdev_handle = bdev_open_by_dev(sb->s_dev, mode, sb, &fs_holder_ops);
	struct block_device *bdev;

	if (IS_ERR(bdev_handle)) {
		if (fc)
			errorf(fc, "%s: Can't open blockdev", fc->source);
		return (int)PTR_ERR(bdev_handle);
	}
	bdev = bdev_handle->bdev;

	if ((mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
		bdev_release(bdev_handle);
		return -EACCES;
	}

	// Testing and setting s_bdev under one mutex means that a device freeze is either seen here or
	// comes later and finds the instance.
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->freeze_count > 0) {
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		if (fc)
			warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
		bdev_release(bdev_handle);
		return -EBUSY;
	}
	sb->s_bdev_handle = bdev_handle;
	sb->s_bdev = bdev;
	if (bdev->disk && bdev->disk->bdi)
		sb->s_bdi = bdi_get(bdev->disk->bdi);
	if (bdev_stable_writes(bdev))
		sb->s_iflags |= SB_I_STABLE_WRITES;
	mutex_unlock(&bdev->bd_fsfreeze_mutex);

	snprintf(sb->s_id, sizeof(sb->s_id), "%pg", bdev);
	(void)sb_set_blocksize(sb, (int)block_size(bdev));
	return 0;
}

int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	struct super_block *s;
	dev_t dev;
	int error;

	if (!fc->source)
		return invalf(fc, "No source specified");
	error = lookup_bdev(fc->source, &dev);
	if (error) {
		errorf(fc, "%s: Can't lookup blockdev", fc->source);
		return error;
	}

	fc->sb_flags |= SB_NOSEC;
	s = sget_dev(fc, dev);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);

	if (s->s_root) {
		// The XOR leaves SB_RDONLY set when just one side is read-only; a shared instance cannot
		// be both.
		if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
			warnf(fc, "%pg: Can't mount, would change RO state", s->s_bdev);
			deactivate_locked_super(s);
			return -EBUSY;
		}
	} else {
		// The device's open mutex ranks above s_umount.
		super_unlock(s, true);
		error = setup_bdev_super(s, (int)fc->sb_flags, fc);
		// fill_super and the error path both expect the lock. Mounts that found the instance in
		// the gap are still waiting, as SB_BORN is not set.
		super_lock_excl_raw(s, true);
		if (!error)
			error = fill_super(s, fc);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
		s->s_flags |= SB_ACTIVE;
	}
	BUG_ON(fc->root);
	fc->root = dget(s->s_root);
	return 0;
}

static int set_bdev_super(struct super_block *s, void *data)
{
	s->s_dev = *(dev_t *)data;
	return 0;
}

static int test_bdev_super(struct super_block *s, void *data)
{
	return !(s->s_iflags & SB_I_RETIRED) && s->s_dev == *(dev_t *)data;
}

// Follows the same steps as get_tree_bdev, including the unlock around the device setup, but
// returns the root and has no context to report messages to.
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			  int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s;
	dev_t dev;
	int error = lookup_bdev(dev_name, &dev);

	if (error)
		return (struct dentry *)ERR_PTR(error);
	flags |= SB_NOSEC;
	s = sget(fs_type, test_bdev_super, set_bdev_super, flags, &dev);
	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	if (s->s_root) {
		if ((flags ^ (int)s->s_flags) & SB_RDONLY) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(-EBUSY);
		}
	} else {
		super_unlock(s, true);
		error = setup_bdev_super(s, flags, nullptr);
		super_lock_excl_raw(s, true);
		if (!error)
			error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(error);
		}
		s->s_flags |= SB_ACTIVE;
	}
	return dget(s->s_root);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			  int (*fill_super)(struct super_block *, void *, int))
{
	// Without a test function sget makes a new instance each time, so there is no root to check
	// for before filling.
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	s->s_flags |= SB_ACTIVE;
	return dget(s->s_root);
}

static int reconfigure_single(struct super_block *s, int flags, void *data)
{
	struct fs_context *fc = fs_context_for_reconfigure(s->s_root, (unsigned int)flags, SB_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	int ret = parse_monolithic_mount_data(fc, data);
	if (ret >= 0)
		ret = reconfigure_super(fc);
	put_fs_context(fc);
	return ret;
}

static int compare_single(struct super_block *s, void *p)
{
	(void)s;
	(void)p;
	return 1;
}

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
	int error;

	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	if (!s->s_root) {
		error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (!error)
			s->s_flags |= SB_ACTIVE;
	} else {
		error = reconfigure_single(s, flags, data);
	}
	if (unlikely(error)) {
		// For a shared instance whose reconfiguration failed this drops just the reference sget
		// added, and its other users keep it.
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	return dget(s->s_root);
}

// Types open to user namespaces need the capability only in the context's namespace, the others in
// the initial one.
bool mount_capable(struct fs_context *fc)
{
	if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
		return capable(CAP_SYS_ADMIN);
	return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

/* ---- Reconfiguration ---- */

int reconfigure_super(struct fs_context *fc)
{
	// Called with s_umount held exclusively, though it may be let go for a while on the way to
	// read-only.
	struct super_block *sb = fc->root->d_sb;
	int retval;
	bool remount_ro = false;
	bool remount_rw = false;
	bool force = fc->sb_flags & SB_FORCE;

	if (fc->sb_flags_mask & ~SB_RMT_MASK)
		return -EINVAL;
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;

	if (fc->sb_flags_mask & SB_RDONLY) {
		if (!(fc->sb_flags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
			return -EACCES;
		// Both mean a real change: asking for the state already in force sets neither.
		remount_rw = !(fc->sb_flags & SB_RDONLY) && sb_rdonly(sb);
		remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
	}

	if (remount_ro) {
		if (!hlist_empty(&sb->s_pins)) {
			// Pins are killed with s_umount released.
			up_write(&sb->s_umount);
			group_pin_kill(&sb->s_pins);
			down_write(&sb->s_umount);
			// Without the lock the instance may have been shut down, frozen or made read-only, so
			// all three are looked at again.
			if (!sb->s_root)
				return 0;
			if (sb->s_writers.frozen != SB_UNFROZEN)
				return -EBUSY;
			remount_ro = !sb_rdonly(sb);
		}
	}
	shrink_dcache_sb(sb);

	if (remount_ro) {
		if (force) {
			// s_readonly_remount marks a change under way. A forced one does not ask
			// sb_prepare_remount_readonly, which could refuse.
			sb->s_readonly_remount = 1;
		} else {
			retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	} else if (remount_rw) {
		sb->s_readonly_remount = 1;
	}

	if (fc->ops && fc->ops->reconfigure) {
		retval = fc->ops->reconfigure(fc);
		if (retval) {
			// A forced change carries on after the error, and the flags below are updated all the
			// same.
			if (!force)
				goto cancel_readonly;
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}

	// Bits in the mask come from the context, the rest stay. The emergency remount passes
	// SB_RDONLY | SB_FORCE with only SB_RDONLY in the mask, so SB_FORCE is not stored.
	sb->s_flags = (sb->s_flags & ~(unsigned long)fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
	sb->s_readonly_remount = 0;

	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;

cancel_readonly:
	sb->s_readonly_remount = 0;
	return retval;
}

/* ---- Emergency jobs ---- */

static void do_emergency_remount_callback(struct super_block *sb)
{
	if (sb->s_root && sb->s_bdev && !sb_rdonly(sb)) {
		struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
		if (!IS_ERR(fc)) {
			if (parse_monolithic_mount_data(fc, nullptr) == 0)
				(void)reconfigure_super(fc);
			put_fs_context(fc);
		}
	}
}

static void do_thaw_all_callback(struct super_block *sb)
{
	if (sb->s_root) {
		// Thawing the device thaws its instance, which takes s_umount: the
		// lock is let go meanwhile (the walk's passive reference keeps the
		// record) instead of deadlocking on it.
		up_write(&sb->s_umount);
		// Freezes of a device can nest, so it is thawed until thaw_bdev reports an error.
		while (sb->s_bdev && !thaw_bdev(sb->s_bdev))
			pr_warn("Emergency Thaw on %pg\n", sb->s_bdev);
		down_write(&sb->s_umount);
		(void)thaw_super_locked(sb, FREEZE_HOLDER_USERSPACE);
		return;
	}
	up_write(&sb->s_umount);
}

// Each instance not already dying, locked exclusively once born; the callback unlocks.
static void __iterate_supers_emergency(void (*f)(struct super_block *), bool unlocks)
{
	struct super_block *sb, *p = nullptr;

	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_flags & SB_DYING)
			continue;
		sb->s_count++;
		bool born = super_lock_born(sb, true);
		if (born) {
			f(sb);
			// The thaw callback has already given the lock up, through thaw_super_locked or by
			// itself; the remount callback leaves it held.
			if (!unlocks)
				up_write(&sb->s_umount);
		} else {
			up_write(&sb->s_umount);
		}
		if (p)
			put_super(p);
		p = sb;
	}
	if (p)
		put_super(p);
}

static void do_emergency_remount(struct work_struct *work)
{
	__iterate_supers_emergency(do_emergency_remount_callback, false);
	kfree(work);
	pr_emerg("Emergency Remount complete\n");
}

void emergency_remount(void)
{
	// The request may come where sleeping is not allowed, while the walk does sleep: hence
	// GFP_ATOMIC and a work item, which the job frees itself. Without memory nothing is done.
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

static void do_thaw_all(struct work_struct *work)
{
	__iterate_supers_emergency(do_thaw_all_callback, true);
	kfree(work);
	pr_warn("Emergency Thaw complete\n");
}

void emergency_thaw_all(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}

/* ---- Freezing ---- */

static void sb_wait_write(struct super_block *sb, int level)
{
	// Waits for the present holders of this level to leave and keeps new ones out. Levels count
	// from 1, the array from 0.
	percpu_down_write(&sb->s_writers.rw_sem[level - 1]);
}

static void sb_freeze_unlock(struct super_block *sb, int level)
{
	// Opens the given level and those below it: level 2 releases entries 1 and 0.
	for (level--; level >= 0; level--)
		percpu_up_write(&sb->s_writers.rw_sem[level]);
}

// The values in between belong to a freeze still under way, whose outcome is open.
static bool frozen_settled(struct super_block *sb)
{
	u16 f = READ_ONCE(sb->s_writers.frozen);
	return f == SB_UNFROZEN || f == SB_FREEZE_COMPLETE;
}

static int wait_for_partially_frozen(struct super_block *sb)
{
	// The other freezer needs s_umount to finish, so it is let go during the wait. Its freeze may
	// have failed or succeeded by then, which is why freeze_super starts over.
	up_write(&sb->s_umount);
	int ret = wait_var_event_killable(&sb->s_writers.frozen, frozen_settled(sb));
	down_write(&sb->s_umount);
	return ret;
}

static void frozen_set_wake(struct super_block *sb, u16 level)
{
	WRITE_ONCE(sb->s_writers.frozen, level);
	wake_up_var(&sb->s_writers.frozen);
}

// Returns with the lock held even on false. The active reference of the freeze should rule
// SB_DYING out, hence the warning.
static bool freeze_super_relock(struct super_block *sb)
{
	down_write(&sb->s_umount);
	if (sb->s_flags & SB_DYING) {
		WARN(1, "Dying superblock while freezing!");
		return false;
	}
	return true;
}

// Shuts out ordinary writers, then page faults, syncs, and only then shuts out the file system's
// internal writers. Holders are bits in freeze_holders, and each has an active reference of its
// own that its thaw drops.
int freeze_super(struct super_block *sb, enum freeze_holder who)
{
	int ret;

	// The freeze owns this reference until the thaw.
	atomic_inc(&sb->s_active);
	(void)freeze_super_relock(sb);

retry:
	if (sb->s_writers.frozen == SB_FREEZE_COMPLETE) {
		// A holder can freeze only once, so the reference just taken is given back. A different
		// holder adds its bit and keeps its reference.
		if (sb->s_writers.freeze_holders & who) {
			deactivate_locked_super(sb);
			return -EBUSY;
		}
		WARN_ON(sb->s_writers.freeze_holders == 0);
		sb->s_writers.freeze_holders |= (u16)who;
		up_write(&sb->s_umount);
		return 0;
	}

	if (sb->s_writers.frozen != SB_UNFROZEN) {
		ret = wait_for_partially_frozen(sb);
		if (ret) {
			deactivate_locked_super(sb);
			return ret;
		}
		goto retry;
	}

	if (sb_rdonly(sb)) {
		// Nothing writes to a read-only instance.
		sb->s_writers.freeze_holders |= (u16)who;
		// No semaphore is taken here, and the read-only branch of the thaw releases none. The two
		// match because reconfigure_super refuses changes while the instance is frozen.
		frozen_set_wake(sb, SB_FREEZE_COMPLETE);
		up_write(&sb->s_umount);
		return 0;
	}

	// Set before the lock is let go, so that in the gap a second freezer waits and a remount gets
	// -EBUSY.
	sb->s_writers.frozen = SB_FREEZE_WRITE;
	// Writers take level 1 before s_umount.
	up_write(&sb->s_umount);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	(void)freeze_super_relock(sb);

	sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

	// Runs with writers and page faults shut out, but with the internal level still open, as
	// writing back may need it.
	ret = sync_filesystem(sb);
	if (ret) {
		sb->s_writers.frozen = SB_UNFROZEN;
		sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
		wake_up_var(&sb->s_writers.frozen);
		deactivate_locked_super(sb);
		return ret;
	}

	sb->s_writers.frozen = SB_FREEZE_FS;
	sb_wait_write(sb, SB_FREEZE_FS);

	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			pr_err("VFS:Filesystem freeze failed\n");
			sb->s_writers.frozen = SB_UNFROZEN;
			// All three levels are held by now, against two at the sync failure above.
			sb_freeze_unlock(sb, SB_FREEZE_FS);
			wake_up_var(&sb->s_writers.frozen);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	// Recorded only after every step worked, so a failed freeze leaves no holder behind.
	sb->s_writers.freeze_holders |= (u16)who;
	frozen_set_wake(sb, SB_FREEZE_COMPLETE);
	up_write(&sb->s_umount);
	return 0;
}

static int thaw_super_locked(struct super_block *sb, enum freeze_holder who)
{
	int error;

	// Only a completed freeze in which this holder takes part can be thawed. s_umount is given up
	// on this and every other path.
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE || !(sb->s_writers.freeze_holders & who)) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	// Another holder remains: this one's bit and reference go, and the instance stays frozen.
	if (sb->s_writers.freeze_holders & ~who) {
		sb->s_writers.freeze_holders &= (u16)~who;
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb_rdonly(sb)) {
		sb->s_writers.freeze_holders &= (u16)~who;
		frozen_set_wake(sb, SB_UNFROZEN);
		goto out;
	}
	if (sb->s_op->unfreeze_fs) {
		error = sb->s_op->unfreeze_fs(sb);
		// The instance stays frozen with holder, semaphores and reference unchanged, so the thaw
		// can be tried again.
		if (error) {
			pr_err("VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb->s_writers.freeze_holders &= (u16)~who;
	frozen_set_wake(sb, SB_UNFROZEN);
	sb_freeze_unlock(sb, SB_FREEZE_FS);
out:
	// Drops the reference that freeze_super took. If the instance was unmounted while frozen this
	// is the last one, and the shutdown happens here.
	deactivate_locked_super(sb);
	return 0;
}

int thaw_super(struct super_block *sb, enum freeze_holder who)
{
	down_write(&sb->s_umount);
	if (sb->s_flags & SB_DYING)
		WARN(1, "Dying superblock while thawing!");
	return thaw_super_locked(sb, who);
}

/* ---- Private backing devices and the direct-I/O workqueue ---- */

int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...)
{
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
	va_list args;
	int err;

	if (!bdi)
		return -ENOMEM;
	va_start(args, fmt);
	err = bdi_register_formatted(bdi, fmt, args);
	va_end(args);
	if (err) {
		bdi_put(bdi);
		return err;
	}
	WARN_ON(sb->s_bdi != &noop_backing_dev_info);
	sb->s_bdi = bdi;
	// Tells generic_shutdown_super to unregister the device as well as put it.
	sb->s_iflags |= SB_I_PERSB_BDI;
	return 0;
}

int super_setup_bdi(struct super_block *sb)
{
	static long bdi_seq;
	// The counter keeps names apart when a type has several instances: type foo gets foo-1 if it
	// is first. The type's name is cut at 28 characters.
	return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, ++bdi_seq);
}

int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *old = nullptr;
	// Allocation may sleep, so two callers can get this far. The one that loses the exchange
	// destroys its own queue and still reports success, since a queue is in place;
	// generic_shutdown_super destroys that one.
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
	if (!wq)
		return -ENOMEM;
	// Another caller may have installed one meanwhile.
	if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		destroy_workqueue(wq);
	return 0;
}
