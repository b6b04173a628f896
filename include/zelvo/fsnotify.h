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

/* Directory changes: sent once they succeeded. */
#define FS_MOVED_FROM 0x00000040
#define FS_MOVED_TO 0x00000080
#define FS_CREATE 0x00000100
#define FS_DELETE 0x00000200
#define FS_MOVE_SELF 0x00000800
#define FS_RENAME 0x10000000
#define FS_ISDIR 0x40000000

struct qstr;

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	(void)dentry;
}
static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry) { fsnotify_create(dir, dentry); }
static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	(void)dir;
	(void)inode;
	(void)new_dentry;
}
static inline void fsnotify_link_count(struct inode *inode) { (void)inode; }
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
static inline void fsnotify_delete(struct inode *dir, struct inode *inode, const struct qstr *name, bool isdir)
{
	(void)dir;
	(void)inode;
	(void)name;
	(void)isdir;
}
static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name,
				 bool isdir, struct inode *target, struct dentry *moved)
{
	(void)old_dir;
	(void)new_dir;
	(void)old_name;
	(void)isdir;
	(void)target;
	(void)moved;
}

/* Events of nodes whose contents change without a write through the file. */
#define FS_EVENT_ON_CHILD 0x08000000
#define FSNOTIFY_EVENT_INODE 2

/* Delivers mask to the watchers of inode, or of dir about its child name. */
static inline int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
			   struct inode *inode, u32 cookie)
{
	(void)mask;
	(void)data;
	(void)data_type;
	(void)dir;
	(void)name;
	(void)inode;
	(void)cookie;
	return 0;
}
