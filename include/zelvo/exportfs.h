/*
 * File handles: how a file system turns an inode into a handle of 32-bit
 * words and back again. Handle types say how the words read.
 */
#pragma once

#include <zelvo/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

enum fid_type {
	FILEID_ROOT = 0,
	/* Inode number and generation. */
	FILEID_INO32_GEN = 1,
	/* The same, then the parent's. */
	FILEID_INO32_GEN_PARENT = 2,
	/* A kernfs node id, high word first. */
	FILEID_KERNFS = 0xfe,
	FILEID_INVALID = 0xff,
};

/* The words of a handle. */
struct fid {
	u32 raw[6];
};

struct export_operations {
	/* Fills fh, sets *max_len to the words used (or needed): the handle type, or FILEID_INVALID. */
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	/* The child's name in parent, NUL-ended, into a buffer of 256 bytes. */
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
};

/* The largest handle user space may ask for, in bytes. */
#define MAX_HANDLE_SZ 128

/* Encode flags: the parent too for non-directories; an identifier that need not decode. */
#define EXPORT_FH_CONNECTABLE 0x1
#define EXPORT_FH_FID 0x2

/* The user-space header before the handle bytes. */
struct file_handle {
	u32 handle_bytes;
	int handle_type;
	unsigned char f_handle[];
};
static_assert(sizeof(struct file_handle) == 8);

/* The handle type, or -EOPNOTSUPP; *max_len in words in, words used or needed out. */
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent, int flags);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int flags);
/* A dentry, null or an error pointer; acceptable null takes any dentry, even a disconnected one. */
struct dentry *exportfs_decode_fh_raw(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				      int (*acceptable)(void *, struct dentry *), void *context);
/* The same, with every failure but -ENOMEM turned into -ESTALE. */
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *, struct dentry *), void *context);
/* The child's name in dir: the file system's get_name, or a search of the directory. */
int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child);

/*
 * Decoding of the 32-bit inode-number-and-generation handles (fs/libfs.cpp):
 * get_inode gives the inode of a number and generation, or an error pointer.
 */
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
