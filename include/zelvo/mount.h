/*
 * Mounts (fs/namespace.cpp): the public part of a mount record, its flags
 * and write access to it. The mount tree grows the rest of the record.
 */
#pragma once

#include <zelvo/types.h>

struct dentry;
struct super_block;
struct mnt_idmap;
struct file;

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
