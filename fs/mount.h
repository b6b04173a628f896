/*
 * The whole mount record (fs/): the public vfsmount sits inside it. This
 * header also holds the mount-point record, the mount-tree locks and the
 * calls the mount layer's files (namespace, propagation, listings) share.
 */
#pragma once

#include <zelvo/mount.h>
#include <zelvo/list.h>
#include <zelvo/kernel.h>
#include <zelvo/llist.h>
#include <zelvo/err.h>
#include <zelvo/rwsem.h>
#include <zelvo/seqlock.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/workqueue.h>

struct mountpoint;
struct fsnotify_mark_connector;

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	union {
		struct callback_head mnt_rcu;
		struct llist_node mnt_llist;
	};
	int mnt_count;
	int mnt_writers;
	struct list_head mnt_mounts;
	struct list_head mnt_child;
	/* On the super block's s_mounts. */
	struct list_head mnt_instance;
	const char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	struct mnt_namespace *mnt_ns;
	struct mountpoint *mnt_mp;
	union {
		struct hlist_node mnt_mp_list;
		struct hlist_node mnt_umount;
	};
	struct list_head mnt_umounting;
	struct fsnotify_mark_connector *mnt_fsnotify_marks;
	u32 mnt_fsnotify_mask;
	int mnt_id;
	int mnt_group_id;
	int mnt_expiry_mark;
	struct hlist_head mnt_pins;
	struct hlist_head mnt_stuck_children;
};

/* One per dentry something is mounted on. */
struct mountpoint {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	/* The mounts attached here (their mnt_mp_list). */
	struct hlist_head m_list;
	int m_count;
};

/* A long-term kernel-internal mount's namespace. */
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
/* In a namespace or a long-term internal mount. */
static inline bool is_mounted(struct vfsmount *mnt) { return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns); }
/* The mount is in the caller's mount namespace. */
bool check_mnt(const struct mount *mnt);

/*
 * The mount-tree lock: writers change its count on the way in and out,
 * lock-free readers retry on a change; on one processor without
 * preemption only the count has code.
 */
extern seqlock_t mount_lock;
static inline void lock_mount_hash(void) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash(void) { write_sequnlock(&mount_lock); }

/* Serialises changes of the mount tree and of namespace mount lists. */
extern struct rw_semaphore namespace_sem;
void namespace_lock(void);
/* Releases namespace_sem, then drops what detaching collected. */
void namespace_unlock(void);

/* Mounts detached under namespace_sem, dropped by namespace_unlock. */
extern struct hlist_head unmounted;

/* The mount hash's chain of (parent, dentry): new mounts go at its head. */
struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry);
/* The first mount on (parent, dentry), or null (under mount_lock or with a checked sample). */
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
/* Detaches every mount on the dentry (its directory is going away). */
void __detach_mounts(struct dentry *dentry);
/* The mount on top of the path with a reference, or null. */
struct vfsmount *lookup_mnt(const struct path *path);
/* 0 with a reference taken, 1 to retry, -1 to drop the reference and retry. */
int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq);
bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq);

/* The dentry's mount point with a further user, or null. */
struct mountpoint *lookup_mountpoint(struct dentry *dentry);
/* The dentry's mount point (made when missing): or an error pointer. */
struct mountpoint *get_mountpoint(struct dentry *dentry);
/* Drops a user; the last one unhashes the record, its dentry going on list (or ex_mountpoints). */
void __put_mountpoint(struct mountpoint *mp, struct list_head *list);
void put_mountpoint(struct mountpoint *mp);
/*
 * The place of a new mount, locked: the directory inode and namespace_sem
 * held, the path moved to the topmost mount stacked there (beneath: the
 * place of that top mount). An error pointer holds neither lock.
 */
struct mountpoint *do_lock_mount(struct path *path, bool beneath);
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *mp);
/*
 * Adds a new mount at the locked place mp of path, with mnt_flags (less
 * the internal ones): -EINVAL outside the caller's namespace (unless an
 * automount on a mounted parent) or for a symbolic-link root, -EBUSY for
 * the path's own instance on its root.
 */
int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path, int mnt_flags);
/* Whether a mount of the caller's namespace sits on the dentry. */
bool __is_local_mountpoint(struct dentry *dentry);
/* Whether mnt, then its parents, reach root's mount with dentry below root's dentry. */
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);

int mnt_get_count(struct mount *mnt);
/* A fresh unattached mount record named name (none when null), or null. */
struct mount *alloc_vfsmnt(const char *name);
/* Holds new writers off: -EBUSY when the mount has writers. */
int mnt_hold_writers(struct mount *mnt);
void mnt_unhold_writers(struct mount *mnt);

/* fs/pnode.cpp: whether the mount, or a copy of it where its parent propagates to, is held beyond refcnt. */
int propagate_mount_busy(struct mount *mnt, int refcnt);
/*
 * fs/pnode.cpp: copies of source_mnt for every mount dest_mnt propagates
 * to, placed but not hashed, collected on tree_list through mnt_hash:
 * 0 or the first error (the copies made so far stay on the list).
 */
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list);
/* fs/pnode.cpp: unlocks the copies of mnt at its place under what its parent propagates to. */
void propagate_mount_unlock(struct mount *mnt);
/* fs/pnode.cpp: adds to list (mounts being unmounted, by mnt_list) the copies that go with them. */
int propagate_umount(struct list_head *list);
/* fs/pnode.cpp: sets the propagation type (MS_SHARED, MS_SLAVE, MS_PRIVATE, MS_UNBINDABLE) of one mount. */
int change_mnt_propagation(struct mount *mnt, int type);
/* fs/pnode.cpp: peer-group ids (lowest free from 1) for a mount or tree about to become shared. */
int invent_group_ids(struct mount *mnt, int recurse);
/* fs/pnode.cpp: gives back the ids of non-shared mounts of mnt's tree before end (null: all). */
void cleanup_group_ids(struct mount *mnt, struct mount *end);
int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
/* fs/pnode.cpp: the same peer group. */
bool mnt_peers(const struct mount *m1, const struct mount *m2);
/* fs/pnode.cpp: the next mount of origin's propagation tree after m, or null. */
struct mount *propagation_next(struct mount *m, struct mount *origin);
/* fs/pnode.cpp: mounting beneath to would put a copy on top of to again. */
bool propagation_would_overmount(const struct mount *from, const struct mount *to, const struct mountpoint *mp);
/* fs/pnode.cpp: the group a slave receives from as seen from root (its nearest reachable master's), or 0. */
int get_dominating_id(struct mount *mnt, const struct path *root);

/* Places child on (parent, mp) without hashing it (under mount_lock). */
void mnt_set_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *child);
/* Moves an attached mount onto (parent, mp) (under mount_lock). */
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);

#define IS_MNT_SHARED(m) ((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_UNBINDABLE(m) ((m)->mnt.mnt_flags & MNT_UNBINDABLE)

/* How clone_mnt and copy_tree make a copy. */
#define CL_EXPIRE 0x01		/* on the source's expiry list too */
#define CL_SLAVE 0x02		/* a slave of the source */
#define CL_COPY_UNBINDABLE 0x04 /* unbindable mounts too */
#define CL_MAKE_SHARED 0x08	/* shared */
#define CL_PRIVATE 0x10		/* private */
#define CL_SHARED_TO_SLAVE 0x20 /* a copy of a shared mount is its slave */
#define CL_COPY_MNT_NS_FILE 0x40 /* mounts of mount-namespace files too */

/* The most mounts one namespace may hold ("mount-max"). */
extern unsigned int sysctl_mount_max;
/* -ENOSPC when the mounts of mnt's tree would take ns past mount-max; else charged as pending. */
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
/* A new mount of old's instance rooted at root, alone: or an error pointer. */
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
/* A copy of src_root from dentry with every mount below it: or an error pointer. */
struct mount *copy_tree(struct mount *src_root, struct dentry *dentry, int flag);
/* How umount_tree takes a tree down. */
#define UMOUNT_SYNC 0x1	     /* disconnect every mount at once */
#define UMOUNT_PROPAGATE 0x2 /* the propagated copies go too */
#define UMOUNT_CONNECTED 0x4 /* children stay on their unmounted parents */
/* Takes mnt and its tree out of the namespace; caller holds namespace_sem and mount_lock. */
void umount_tree(struct mount *mnt, int how);
/* Off the hash and the mount point. */
void umount_mnt(struct mount *mnt);
/* The next mount of root's tree after p in pre-order, or null. */
struct mount *next_mnt(struct mount *p, struct mount *root);
/* Locks the flags and places of mnt's tree against a less privileged namespace. */
void lock_mnt_tree(struct mount *mnt);
/* A new mount of sb would show a less privileged namespace more than it sees (may add lock flags). */
bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags);
/* Warns once when a writable instance's time stamps end within 30 years. */
void mnt_warn_timestamp_expiry(struct path *mountpoint, struct vfsmount *mnt);
/* Unmounts a copy that never joined a namespace, children first. */
void drop_copy(struct mount *copy);
/* Makes the mount at new_path the caller's root mount, the old one going to old_path. */
int path_pivot_root(struct path *new_path, struct path *old_path);
/*
 * A private, unattached, long-term copy of the mount at path, for stacking
 * file systems; released with kern_unmount. Or an error pointer.
 */
struct vfsmount *clone_private_mount(const struct path *path);
/* Moves the mount at the root of old onto path, or beneath the top mount there. */
int do_move_mount(struct path *old, struct path *path, bool beneath);

/* The work that finishes mounts whose last reference a kernel thread dropped. */
extern struct delayed_work delayed_mntput_work;

/* The two hashes' shifts and masks, as start-up sized them. */
extern unsigned int m_hash_shift, m_hash_mask, mp_hash_shift, mp_hash_mask;
extern unsigned long mhash_entries, mphash_entries;
/* Allocates both hashes from mhash_entries and mphash_entries (start-up). */
void mnt_hash_tables_init(void);
/* The mount tree with rootfs, once the VFS caches exist. */
void mnt_init(void);
