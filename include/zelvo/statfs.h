/* The usage figures a file system's statfs operation fills in (zeroed first). */
#pragma once

#include <zelvo/types.h>

struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};

struct path;
struct dentry;
struct statfs_user;
struct statfs64_user;

/* The figures of path's file system, f_flags from the mount and the super block. */
int vfs_statfs(const struct path *path, struct kstatfs *buf);
/* The figures alone (-ENOSYS without a statfs operation); f_frsize defaults to f_bsize. */
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
/* The file-system id of dentry's file system. */
int vfs_get_fsid(struct dentry *dentry, int fsid[2]);
/* The figures of the mounted file system on dev: -EINVAL when none is. */
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);
/* The user records: the 32-bit one refuses figures that do not fit (-EOVERFLOW). */
int statfs_to_user32(const struct kstatfs *st, struct statfs_user *buf);
void statfs_to_user64(const struct kstatfs *st, struct statfs64_user *buf);
