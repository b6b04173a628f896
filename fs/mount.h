/*
 * The whole mount record (fs/): the public vfsmount sits inside it. The
 * mount tree, name spaces and propagation use the rest as they come.
 */
#pragma once

#include <zelvo/mount.h>
#include <zelvo/list.h>
#include <zelvo/kernel.h>
#include <zelvo/llist.h>
#include <zelvo/seqlock.h>

struct mnt_namespace;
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

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }

/* The mount tree's lock: lock-free readers retry on a change of its count. */
extern seqlock_t mount_lock;
/* The first mount on dentry whose parent is mnt, or null (under mount_lock or with a checked sample). */
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
/* Detaches every mount on the dentry (its directory is going away). */
void __detach_mounts(struct dentry *dentry);
