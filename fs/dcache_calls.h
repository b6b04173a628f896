/*
 * The dentry-cache, path-name and path-walk calls that mounts, mount
 * contexts and pseudo files make (fs/), declared here until the headers of
 * those layers (<zelvo/dcache.h>, <zelvo/namei.h>, <zelvo/path.h>) carry
 * them. The smallest forms that serve these callers sit in one block at
 * the end of fs/dcache.cpp.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>

struct super_block;
struct inode;
struct audit_names;

/* Something is mounted on the dentry (set by d_set_mounted). */
#define DCACHE_MOUNTED 0x10000

/* Lookup flags the mount layer passes. */
#define WALK_FOLLOW 0x1
#define WALK_AUTOMOUNT 0x4
#define WALK_EMPTY 0x4000

/* A kernel copy of a path name. */
struct filename {
	const char *name;
	const char __user *user_ptr;
	atomic_t refcount;
	struct audit_names *audit_slot;
	const char inline_name[];
};

/* 0, -ENOENT below a removed directory, -EBUSY for an unlinked or already mounted dentry. */
int d_set_mounted(struct dentry *dentry);
/* Drops a reference; a dentry that becomes unused goes on the caller's list. */
void dput_to_list(struct dentry *dentry, struct list_head *list);
/* Disposes of a list that dput_to_list filled. */
void shrink_dentry_list(struct list_head *list);
/* Whether new_dentry is old_dentry or lies below it. */
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
/* An unhashed dentry of the name on the instance, or null. */
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
/* Makes the dentry positive with the inode (whose reference it takes). */
void d_instantiate(struct dentry *dentry, struct inode *inode);

/* References on both halves of a path. */
void path_get(const struct path *path);
void path_put(const struct path *path);

/* Copies of path names: a filename, or an error pointer. */
struct filename *getname_with_flags(const char __user *filename, int flags, int *empty);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);

/* The walk of a name relative to dfd (or root): 0 with a counted path, or an error. */
int lookup_name(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root);
/* Copies a user name, walks it and releases it. */
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty);
