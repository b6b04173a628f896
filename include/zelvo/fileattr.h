/*
 * File attributes (fs/ioctl.cpp): the flags view of GETFLAGS/SETFLAGS and
 * the extended view of FSGETXATTR/FSSETXATTR, which file systems serve
 * through the fileattr_get and fileattr_set inode operations.
 */
#pragma once

#include <zelvo/types.h>

struct dentry;
struct mnt_idmap;

#define FS_COMPR_FL 0x4
#define FS_SYNC_FL 0x8
#define FS_IMMUTABLE_FL 0x10
#define FS_APPEND_FL 0x20
#define FS_NODUMP_FL 0x40
#define FS_NOATIME_FL 0x80
#define FS_ENCRYPT_FL 0x800
#define FS_DIRSYNC_FL 0x10000
#define FS_DAX_FL 0x2000000
#define FS_PROJINHERIT_FL 0x20000000
/* The flags both views share. */
#define FS_COMMON_FL 0x220000f8

#define FS_XFLAG_IMMUTABLE 0x8
#define FS_XFLAG_APPEND 0x10
#define FS_XFLAG_SYNC 0x20
#define FS_XFLAG_NOATIME 0x40
#define FS_XFLAG_NODUMP 0x80
#define FS_XFLAG_PROJINHERIT 0x200
#define FS_XFLAG_EXTSIZE 0x800
#define FS_XFLAG_EXTSZINHERIT 0x1000
#define FS_XFLAG_DAX 0x8000
#define FS_XFLAG_COWEXTSIZE 0x10000
#define FS_XFLAG_COMMON 0x82f8

struct fileattr {
	u32 flags;
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	bool flags_valid : 1;
	bool fsx_valid : 1;
};

/* The user record of the extended view. */
struct fsxattr {
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	u8 fsx_pad[8];
};
static_assert(sizeof(struct fsxattr) == 28 && offsetof(struct fsxattr, fsx_cowextsize) == 16);

void fileattr_fill_flags(struct fileattr *fa, u32 flags);
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags);
/* The inode's attributes, or -ENOIOCTLCMD when its file system has none. */
int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr __user *ufa);
