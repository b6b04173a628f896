/*
 * Path operations for the start-up code: what the name system calls do,
 * on kernel strings, relative to the start-up task's working directory.
 * Each returns 0 or a negative error number. They are start-up code and go
 * away with it.
 */
#pragma once

#include <zelvo/types.h>

struct file;
struct path;
struct vfs_kstat;
struct timespec64;

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	       void *data_page);
int init_umount(const char *name, int flags);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
int init_chown(const char *filename, uid_t user, gid_t group, int flags);
int init_chmod(const char *filename, umode_t mode);
int init_eaccess(const char *filename);
int init_stat(const char *filename, struct vfs_kstat *stat, int flags);
int init_mknod(const char *filename, umode_t mode, unsigned int dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
int init_utimes(const char *filename, struct timespec64 *ts);
int init_dup(struct file *file);

/* Permission check of the path's inode through its mount's id mapping. */
int path_permission(const struct path *path, int mask);
