/*
 * File-change notification hooks, called after an operation succeeded.
 * Each returns at once while nothing watches (no notification connector
 * on the super block, or a file opened with FMODE_NONOTIFY); until
 * notification groups exist nothing ever does.
 */
#pragma once

#include <zelvo/fs.h>
#include <zelvo/dcache.h>

static inline void fsnotify_access(struct file *file) { (void)file; }
static inline void fsnotify_rmdir(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	(void)dentry;
}
static inline void fsnotify_unlink(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	(void)dentry;
}
