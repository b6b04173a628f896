/*
 * A small in-memory file system for host tests of the VFS, beside ktask and
 * kmm: "ktestfs" (no device, get_tree_nodev) and "ktestbdevfs" (on a fake
 * block device, get_tree_bdev), with a root directory inode and super-block
 * hooks that count their calls. Later VFS tests grow it until ramfs exists.
 * Include after the system headers.
 */
#pragma once

#include "ktest.h"
#include "support/ktask.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/completion.h>

/* ktest_workers_boot with the VFS hashes made early and the VFS caches after the slab, once per program. */
void ktest_vfs_boot();

/* What the test file systems' hooks saw, and what they are to do. */
struct ktest_fs_hooks {
	int alloc_inode;
	int destroy_inode;
	int free_inode;
	int evict_inode;
	int put_super;
	int sync_fs;
	int freeze_fs;
	int unfreeze_fs;
	int write_inode;
	int fill_super;
	/* Results the hooks give: 0, or an error to fail with. */
	int fill_error;
	int freeze_error;
	int unfreeze_error;
	/* Use a drop_inode that never caches. */
	bool delete_on_last_put;
	/* Leave the root unset after a successful get_tree. */
	bool get_tree_forgets_root;
	/* One instance for all mounts (get_tree_single). */
	bool single;
	/* Shutdown waits here between dying and dead when set. */
	struct completion *kill_gate;
};
extern struct ktest_fs_hooks ktest_fs;
void ktest_fs_reset();

extern struct file_system_type ktest_fs_type;
extern struct file_system_type ktest_bdev_fs_type;

/* A mount context for type as the mount API would make one (purpose mount), or null. */
struct fs_context *ktest_fs_context(struct file_system_type *type, unsigned int sb_flags, const char *source = nullptr);
/* vfs_get_tree on a new context; the super block (s_umount released) or an error pointer; the context is put. */
struct super_block *ktest_fs_mount(struct file_system_type *type, unsigned int sb_flags, const char *source = nullptr);
/* Drops the mount's active reference, as an unmount would. */
void ktest_fs_umount(struct super_block *sb);

/* A mount record of the instance (root, flags, identity mapping) and its release. */
struct vfsmount *ktest_mount_new(struct super_block *sb, int mnt_flags);
void ktest_mount_free(struct vfsmount *mnt);
int ktest_mount_writers(struct vfsmount *mnt);
