/* Ramfs (fs/ramfs/): the memory file system whose tree lives in the dentry cache. */
#pragma once

#include <zelvo/types.h>

struct fs_context;
struct super_block;
struct inode;
struct dentry;
struct iattr;
struct mnt_idmap;

/* A ramfs context: its parameters ("mode") and a new instance per mount. 0 or -ENOMEM. */
int ramfs_init_fs_context(struct fs_context *fc);
/*
 * A new inode of the instance for mode (of dir, or the root when null):
 * owner from the task and dir, pages in the page cache only, never
 * evicted. Null when none can be had.
 */
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);

/* Regular files (fs/ramfs/file-mmu.cpp). */
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;

/* The "ramfs" type, registered at the file-system start-up level. */
extern struct file_system_type ramfs_fs_type;
