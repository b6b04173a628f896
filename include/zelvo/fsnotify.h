/*
 * File-change notification hooks, called by the VFS after an operation
 * succeeded. Each returns at once while the super block has no
 * notification connector, and files opened with FMODE_NONOTIFY report
 * nothing.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/dnotify.h>

struct qstr;

static inline bool fsnotify_sb_has_watchers(struct super_block *sb)
{
	return atomic_long_read(&sb->s_fsnotify_connectors) != 0;
}

/* An event about the object of dentry, with the parent and name when a watcher wants them. */
static inline int fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type)
{
	struct inode *inode = d_inode(dentry);

	if (!fsnotify_sb_has_watchers(inode->i_super))
		return 0;
	if (S_ISDIR(inode->i_mode)) {
		mask |= FS_ISDIR;
		if (!(dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
			return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
	}
	if (IS_ROOT(dentry))
		return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
	return __fsnotify_parent(dentry, mask, data, data_type);
}

/* An event about a directory entry, reported to dir with the name. */
static inline void fsnotify_name(u32 mask, const void *data, int data_type, struct inode *dir,
				 const struct qstr *name, u32 cookie)
{
	if (!fsnotify_sb_has_watchers(dir->i_super))
		return;
	fsnotify(mask, data, data_type, dir, name, nullptr, cookie);
}

/* An event about the inode itself. */
static inline void fsnotify_inode(struct inode *inode, u32 mask)
{
	if (!fsnotify_sb_has_watchers(inode->i_super))
		return;
	if (S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
}

static inline void fsnotify_dentry(struct dentry *dentry, u32 mask)
{
	fsnotify_parent(dentry, mask, dentry, FSNOTIFY_EVENT_DENTRY);
}

static inline int fsnotify_file(struct file *file, u32 mask)
{
	if (file->f_mode & FMODE_NONOTIFY)
		return 0;
	const struct path *path = file_user_path_or_real(file);
	return fsnotify_parent(path->dentry, mask, path, FSNOTIFY_EVENT_PATH);
}

/* No permission events without a content-watching consumer: nothing refuses an open. */
static inline int fsnotify_open_perm(struct file *file)
{
	(void)file;
	return 0;
}
static inline void fsnotify_open(struct file *file) { fsnotify_file(file, FS_OPEN); }
static inline void fsnotify_close(struct file *file)
{
	fsnotify_file(file, (file->f_mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}
static inline void fsnotify_access(struct file *file) { fsnotify_file(file, FS_ACCESS); }
static inline void fsnotify_modify(struct file *file) { fsnotify_file(file, FS_MODIFY); }

static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;

	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FS_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= FS_MODIFY;
	if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		mask |= FS_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= FS_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= FS_MODIFY;
	if (mask)
		fsnotify_dentry(dentry, mask);
}

static inline void fsnotify_xattr(struct dentry *dentry) { fsnotify_dentry(dentry, FS_ATTRIB); }

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	fsnotify_name(FS_CREATE, dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, 0);
}
static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	fsnotify_name(FS_CREATE | FS_ISDIR, dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, 0);
}
/* The link count changed. */
static inline void fsnotify_link_count(struct inode *inode) { fsnotify_inode(inode, FS_ATTRIB); }
static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	fsnotify_link_count(inode);
	fsnotify_name(FS_CREATE, inode, FSNOTIFY_EVENT_INODE, dir, &new_dentry->d_name, 0);
}
/* name left dir; inode is the object it named (held by the caller). */
static inline void fsnotify_delete(struct inode *dir, struct inode *inode, const struct qstr *name, bool isdir)
{
	fsnotify_name(FS_DELETE | (isdir ? FS_ISDIR : 0), inode, FSNOTIFY_EVENT_INODE, dir, name, 0);
}
static inline void fsnotify_unlink(struct inode *dir, struct dentry *dentry)
{
	if (!dentry->d_inode)
		return;
	fsnotify_delete(dir, dentry->d_inode, &dentry->d_name, false);
}
static inline void fsnotify_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!dentry->d_inode)
		return;
	fsnotify_delete(dir, dentry->d_inode, &dentry->d_name, true);
}

/* The last link of inode went with its dentry: tell its watchers, then drop the marks. */
static inline void fsnotify_inoderemove(struct inode *inode)
{
	fsnotify_inode(inode, FS_DELETE_SELF);
	if (inode->i_fsnotify_marks)
		__fsnotify_inode_delete(inode);
}
static inline void fsnotify_inode_delete(struct inode *inode)
{
	if (inode->i_fsnotify_marks)
		__fsnotify_inode_delete(inode);
}

/* moved went from old_name in old_dir to its present name in new_dir; target was replaced. */
static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name,
				 bool isdir, struct inode *target, struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 dir_flag = isdir ? FS_ISDIR : 0;

	if (!fsnotify_sb_has_watchers(old_dir->i_super))
		return;
	u32 cookie = fsnotify_get_cookie();
	fsnotify_name(FS_RENAME | dir_flag, moved, FSNOTIFY_EVENT_DENTRY, old_dir, old_name, 0);
	fsnotify_name(FS_MOVED_FROM | dir_flag, source, FSNOTIFY_EVENT_INODE, old_dir, old_name, cookie);
	fsnotify_name(FS_MOVED_TO | dir_flag, source, FSNOTIFY_EVENT_INODE, new_dir, &moved->d_name, cookie);
	if (target)
		fsnotify_link_count(target);
	fsnotify_inode(source, FS_MOVE_SELF);
}

/* A file system found an error (inode may be null): watchers of the super block learn it. */
static inline int fsnotify_sb_error(struct super_block *sb, struct inode *inode, int error)
{
	struct fs_error_report report = {error, inode, sb};

	if (!fsnotify_sb_has_watchers(sb))
		return 0;
	return fsnotify(FS_ERROR, &report, FSNOTIFY_EVENT_ERROR, nullptr, nullptr, nullptr, 0);
}
