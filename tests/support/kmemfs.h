/*
 * A memory file system for host tests of the simple helpers and of
 * directory reading: "kmemfs", whose tree lives in the dentry cache as the
 * helpers keep it. Directories are read through a cursor, or by stable
 * offsets when kmemfs_offset_dirs is set before mounting. Include after
 * the system headers.
 */
#pragma once

#include "support/kfs.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>

extern struct file_system_type kmemfs_type;
/* Directories of the next mounts use offsets. */
extern bool kmemfs_offset_dirs;

/* A new kernel-internal kmemfs mount (put with mntput). */
struct vfsmount *kmemfs_mount();
/*
 * A new entry of parent (no reference for the caller: the tree holds it),
 * with inode number ino (0: the next free one); directories get the
 * instance's directory operations.
 */
struct dentry *kmemfs_create(struct dentry *parent, const char *name, umode_t mode, u64 ino = 0);
/* Removes an entry as unlink or rmdir would. */
void kmemfs_remove(struct dentry *dentry);
/* An opened file on the dentry of mnt, as open would make it; closed with kmemfs_close. */
struct file *kmemfs_open(struct vfsmount *mnt, struct dentry *dentry, int flags = 0);
void kmemfs_close(struct file *file);
/* The offset map of an offset directory. */
struct offset_ctx *kmemfs_offset_ctx(struct inode *dir);
