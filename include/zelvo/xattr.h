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
