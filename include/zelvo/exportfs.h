/*
 * File handles: how a file system turns an inode into a handle of 32-bit
 * words and back again. Handle types say how the words read.
 */
#pragma once

#include <zelvo/types.h>

struct dentry;
struct inode;
struct super_block;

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
	struct dentry *(*get_parent)(struct dentry *child);
};
