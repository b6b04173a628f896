/*
 * Extended attributes, inodes, super blocks and mounts as the capability
 * rules meet them (fs/xattr.cpp, fs/mnt_idmapping.cpp). The VFS grows these
 * records; until then an inode has one directory entry, a super block its
 * attribute handlers and owning user namespace, and every mount maps ids
 * one to one.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/atomic.h>

struct dentry;
struct inode;
struct user_namespace;
struct xattr_handler;

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS XATTR_SECURITY_PREFIX XATTR_CAPS_SUFFIX

struct super_block {
	unsigned long s_flags;
	unsigned long s_iflags;
	/* The namespace whose ids the file system stores. */
	struct user_namespace *s_user_ns;
	/* Null-terminated; a file system without attributes has none. */
	const struct xattr_handler *const *s_xattr;
};

struct inode {
	umode_t i_mode;
	kuid_t i_uid;
	kgid_t i_gid;
	struct super_block *i_sb;
	/* The one directory entry naming it (hard links come with the VFS). */
	struct dentry *i_dentry;
	/* Names the inode for shared futexes: 0 until the futex code assigns one, never reset. */
	atomic64_t futex_sequence;
};

/* Reads or writes attributes under one name prefix; a null value removes. */
struct xattr_handler {
	const char *prefix;
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, const void *value, size_t size, int flags);
};

/* How a mount shows the file system's ids: only the identity mapping so far. */
struct mnt_idmap;
extern struct mnt_idmap nop_mnt_idmap;

typedef kuid_t vfsuid_t;
typedef kgid_t vfsgid_t;
#define INVALID_VFSUID INVALID_UID
vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid);
static inline bool vfsuid_valid(vfsuid_t uid) { return uid_valid(uid); }

/* Mount flags. */
#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
	struct mnt_idmap *mnt_idmap;
};

static inline struct mnt_idmap *mnt_idmap(const struct vfsmount *mnt) { return mnt->mnt_idmap; }
/* Whether set-id bits and file capabilities take effect on the mount. */
bool mnt_may_suid(const struct vfsmount *mnt);

struct dentry *d_find_any_alias(struct inode *inode);
void dput(struct dentry *dentry);

/* Without permission checks: size or -61 (none), -95 (no attributes here), -34 (too small). */
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
/* The value in a new buffer (kfree'd by the caller, reused when *xattr_value is set): size or error. */
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags);
