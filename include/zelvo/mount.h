/*
 * Mounts (fs/namespace.cpp): the public part of a mount record, its flags,
 * references, write access and the mounts the kernel makes for itself.
 * The whole record is struct mount (fs/mount.h).
 */
#pragma once

#include <zelvo/types.h>

struct dentry;
struct super_block;
struct mnt_idmap;
struct file;
struct path;
struct fs_context;
struct file_system_type;
struct kobject;

/* Mount flags. */
#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_NOSYMFOLLOW 0x80
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x40000
#define MNT_LOCK_NOEXEC 0x80000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000
#define MNT_CURSOR 0x10000000

/* The access-time bits. */
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
/* Bits a new mount never takes from the flags its caller passes. */
#define MNT_INTERNAL_FLAGS \
	(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED | MNT_CURSOR)
/* The bits a mount or remount request sets. */
#define MNT_USER_SETTABLE_MASK \
	(MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME | MNT_READONLY | MNT_NOSYMFOLLOW)

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
	struct mnt_idmap *mnt_idmap;
};

/* Counted references on a mount. */
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);

static inline struct mnt_idmap *mnt_idmap(const struct vfsmount *mnt) { return mnt->mnt_idmap; }

/* Whether set-id bits and file capabilities take effect on the mount. */
bool mnt_may_suid(const struct vfsmount *mnt);

/* Read-only mount or read-only instance. */
bool __mnt_is_readonly(const struct vfsmount *mnt);
/* Write access to the mount alone: 0 or -EROFS. */
[[nodiscard]] int mnt_get_write_access(struct vfsmount *mnt);
void mnt_put_write_access(struct vfsmount *mnt);
/* Write access with level 1 of the instance's freeze protection: 0 or -EROFS. */
[[nodiscard]] int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
/* The same through an open file: a file opened for writing holds the count already. */
[[nodiscard]] int mnt_get_write_access_file(struct file *file);
void mnt_put_write_access_file(struct file *file);
[[nodiscard]] int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
/* Before an instance turns read-only: 0, or -EBUSY while files await removal or a mount has writers. */
int sb_prepare_remount_readonly(struct super_block *sb);

/* References: both take and give null, and a pointer handed out counts one. */
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);

/* A mount of the context's root (SB_KERNMOUNT makes it internal): or an error pointer. */
struct vfsmount *vfs_create_mount(struct fs_context *fc);
/* vfs_get_tree, then vfs_create_mount: or an error pointer. */
struct vfsmount *fc_mount(struct fs_context *fc);
/* A mount of type with super-block flags, source name and legacy data: or an error pointer. */
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
/* An automount below mountpoint (only in the initial user namespace): or an error pointer. */
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type, const char *name,
			      void *data);
/* A long-term internal mount of the type, kept until kern_unmount: or an error pointer. */
struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
void kern_unmount_array(struct vfsmount *mnt[], unsigned int num);
/* Turns a long-term internal mount into one whose last mntput frees it. */
void mnt_make_shortterm(struct vfsmount *mnt);

/* Unmounts a detached tree at the last close of the file that owns it, unless it was attached meanwhile. */
void dissolve_on_fput(struct vfsmount *mnt);
/* Whether something is mounted on top of the path. */
bool path_is_mountpoint(const struct path *path);
/* Whether path1 lies under path2, across mounts. */
bool path_is_under(const struct path *path1, const struct path *path2);
/* 1 when nothing but the tree itself holds the mount and its descendants, else 0. */
int may_umount_tree(struct vfsmount *mnt);
/* 1 when the mount and the mounts it propagates to are not busy, else 0. */
int may_umount(struct vfsmount *mnt);
struct list_head;
/* Puts mnt on a file system's expiry list. */
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
/* One expiry pass: unmounts what two passes found unused. */
void mark_mounts_for_expiry(struct list_head *mounts);

/* The "fs" object at the top of sysfs. */
extern struct kobject *fs_kobj;
