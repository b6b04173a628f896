/* Pseudo file systems (fs/libfs.cpp): internal instances with an unreachable root. */
#pragma once

#include <zelvo/types.h>

struct fs_context;
struct super_operations;
struct xattr_handler;
struct dentry_operations;

/* The mount-context part of a pseudo file system. */
struct pseudo_fs_context {
	/* Null: the simple super operations. */
	const struct super_operations *ops;
	const struct xattr_handler *const *xattr;
	/* Default dentry operations of the instance. */
	const struct dentry_operations *dops;
	unsigned long magic;
};

/* Makes fc a context of one shared pseudo instance with the magic number: its part, or null. */
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
