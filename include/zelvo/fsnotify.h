/*
 * File-change notification hooks. The notification core is not built yet:
 * each hook has its final name and signature and returns at once.
 */
#pragma once

#include <zelvo/types.h>

struct file;
struct path;
struct dentry;
struct inode;

#define FS_ACCESS 0x00000001
#define FS_MODIFY 0x00000002
#define FS_ATTRIB 0x00000004
#define FS_CLOSE_WRITE 0x00000008
#define FS_CLOSE_NOWRITE 0x00000010
#define FS_OPEN 0x00000020
#define FS_OPEN_EXEC 0x00001000

static inline int fsnotify_file(struct file *file, u32 mask)
{
	(void)file;
	(void)mask;
	return 0;
}
static inline int fsnotify_open_perm(struct file *file) { return fsnotify_file(file, 0); }
static inline void fsnotify_open(struct file *file) { fsnotify_file(file, FS_OPEN); }
static inline void fsnotify_close(struct file *file) { fsnotify_file(file, FS_CLOSE_NOWRITE); }
static inline void fsnotify_access(struct file *file) { fsnotify_file(file, FS_ACCESS); }
static inline void fsnotify_modify(struct file *file) { fsnotify_file(file, FS_MODIFY); }
static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	(void)dentry;
	(void)ia_valid;
}

/* Directory notification: drops the owner's entries on the file. */
static inline void dnotify_flush(struct file *filp, void *id)
{
	(void)filp;
	(void)id;
}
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
