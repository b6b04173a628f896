/*
 * Extended attributes (fs/xattr.cpp): the handlers a super block lists,
 * name resolution, the per-name-space access rules, the kernel entry points
 * and the in-memory store of memory-backed file systems.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/atomic.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/dcache.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/spinlock.h>

struct dentry;
struct inode;
struct user_namespace;
struct xattr_handler;

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS XATTR_SECURITY_PREFIX XATTR_CAPS_SUFFIX
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

/*
 * One name (name set, prefix null) or one name space (prefix set) of a
 * file system. get with no buffer or size 0 gives the length; set with a
 * null value removes.
 */
struct xattr_handler {
	const char *name;
	const char *prefix;
	int flags;
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
		   struct inode *inode, const char *name, const void *value, size_t size, int flags);
};

/* The handler's prefix string: its prefix, or its exact name. */
static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
	return handler->prefix ? handler->prefix : handler->name;
}

/* List-only handlers for file systems that keep ACLs through the ACL operations. */
extern const struct xattr_handler nop_posix_acl_access;
extern const struct xattr_handler nop_posix_acl_default;

static inline bool is_posix_acl_xattr(const char *name);

ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size);
/* Without permission checks: size or -61 (none), -95 (no attributes here), -34 (too small). */
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
/* The value in a new buffer (kfree'd by the caller, reused when *xattr_value is set): size or error. */
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags);
int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
		 size_t size, int flags);
/* For callers holding i_rwsem: a delegation to wait for comes back in *delegated_inode. */
int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags, struct inode **delegated_inode);
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags);
int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *value, size_t size, int flags);
int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
/* A listxattr operation listing the super block's exact-name handlers. */
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
/* Appends name and its NUL (or only counts without a buffer); -ERANGE when it does not fit. */
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name);
/* Append-only, immutable or unmapped owner: -EPERM. */
int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode);
int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask);
/* 0 when some handler serves "user.", else -EOPNOTSUPP (-EIO for a bad inode). */
int xattr_supports_user_prefix(struct inode *inode);

/* The name with its handler's prefix: the suffix a handler is given points into it. */
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);

static inline bool is_posix_acl_xattr(const char *name)
{
	return !__builtin_strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) ||
	       !__builtin_strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

/* Attributes kept in memory by file systems without a store, in a tree by full name. */
struct simple_xattr {
	struct rb_node rb_node;
	char *name;
	size_t size;
	char value[];
};
struct simple_xattrs {
	struct rb_root rb_root;
	spinlock_t lock;
};
void simple_xattrs_init(struct simple_xattrs *xattrs);
/* Frees every attribute; adds their charge to *freed_space when given. */
void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space);
/* What an attribute of that name and value size is charged. */
size_t simple_xattr_space(const char *name, size_t size);
/* A record holding a copy of value (no name yet), or null. */
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
void simple_xattr_free(struct simple_xattr *xattr);
/* The value's size (copied when buffer is given), -ENODATA, or -ERANGE when buffer is too small. */
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
/*
 * Sets (a null value removes) an attribute; XATTR_CREATE fails with
 * -EEXIST on a present one, XATTR_REPLACE with -ENODATA on a missing one.
 * The replaced or removed record (the caller frees it), null, or an error
 * pointer.
 */
struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
				      size_t size, int flags);
/* The inode's ACL names, then the store's names; "trusted." ones only for the privileged. */
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size);
