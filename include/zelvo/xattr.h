/*
 * Extended attributes (fs/xattr.cpp) as the capability rules meet them:
 * the handlers a super block lists and the unchecked get and remove.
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
#include <zelvo/spinlock.h>

struct dentry;
struct inode;
struct user_namespace;
struct xattr_handler;

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS XATTR_SECURITY_PREFIX XATTR_CAPS_SUFFIX

/* Reads or writes attributes under one name prefix; a null value removes. */
struct xattr_handler {
	const char *prefix;
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, const void *value, size_t size, int flags);
};

/* Without permission checks: size or -61 (none), -95 (no attributes here), -34 (too small). */
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
/* The value in a new buffer (kfree'd by the caller, reused when *xattr_value is set): size or error. */
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags);

/* The name with its handler's prefix: the suffix a handler is given points into it. */
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."

/* Attributes kept in memory by file systems without a store, ordered by full name. */
struct simple_xattr {
	struct list_head link;
	char *name;
	size_t size;
	char value[];
};
struct simple_xattrs {
	struct list_head head;
	spinlock_t lock;
};
void simple_xattrs_init(struct simple_xattrs *xattrs);
/* Frees every attribute; adds their charge to *freed_space when given. */
void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space);
/* What an attribute of that name and value size costs, or 0 when it cannot be kept. */
size_t simple_xattr_charge_size(const char *name, size_t size);
void simple_xattr_free(struct simple_xattr *xattr);
/* The value's size (copied when buffer is given), -ENODATA, or -ERANGE when buffer is too small. */
int simple_xattr_get_value(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
/*
 * Sets (a null value removes) an attribute; XATTR_CREATE fails with
 * -EEXIST on a present one, XATTR_REPLACE and removal with -ENODATA on a
 * missing one. 0 with the replaced or removed attribute in *old (the
 * caller frees it), or -ENOMEM.
 */
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags,
		     struct simple_xattr **old);
/* The NUL-terminated names one after another; "trusted." names only for the privileged. */
ssize_t simple_xattr_list_names(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size);
