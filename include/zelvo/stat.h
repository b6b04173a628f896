/* File types and permission bits of a mode word. */
#pragma once

#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

#include <zelvo/types.h>
#include <zelvo/time.h>
#include <zelvo/uidgid.h>

/* A file's status as the stat calls report it; zeroed before filling. */
struct vfs_kstat {
	u32 valid_mask;
	umode_t mode;
	u32 nlink;
	u32 blksize;
	u64 attr_flags;
	u64 attr_supported;
	u64 ino;
	dev_t dev;
	dev_t rdev;
	kuid_t uid;
	kgid_t gid;
	s64 size;
	struct timespec64 atime;
	struct timespec64 mtime;
	struct timespec64 ctime;
	struct timespec64 btime;
	u64 blocks;
	u64 mount_id;
	u32 dio_mem_alignment;
	u32 dio_offset_alignment;
	u64 change_counter;
};

struct path;
struct inode;
struct mnt_idmap;
struct filename;

int vfs_getattr(const struct path *path, struct vfs_kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr_nosec(const struct path *path, struct vfs_kstat *stat, u32 request_mask, unsigned int query_flags);
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct vfs_kstat *stat);
void generic_fill_statx_attr(struct inode *inode, struct vfs_kstat *stat);
/* Status of a name relative to dfd; the name stays the caller's. */
int statx_by_name(int dfd, struct filename *name, unsigned int flags, struct vfs_kstat *stat, u32 request_mask);
int fstatat_by_name(int dfd, const char __user *filename, struct vfs_kstat *stat, int flags);
int vfs_fstat(int fd, struct vfs_kstat *stat);
int readlink_by_name(int dfd, const char __user *pathname, char __user *buf, int bufsiz);

/* The inode's usage in 512-byte blocks and bytes below a block; the __ forms expect i_lock held. */
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

/* The user formats of a status, big-endian; -EOVERFLOW when a field does not fit. */
struct old_stat_record;
struct stat_record;
struct stat64_record;
struct statx_record;
int stat_to_old(const struct vfs_kstat *stat, struct old_stat_record *out);
int stat_to_new(const struct vfs_kstat *stat, struct stat_record *out);
void stat_to_stat64(const struct vfs_kstat *stat, struct stat64_record *out);
void stat_to_statx(const struct vfs_kstat *stat, struct statx_record *out);
