/*
 * Directory-entry cache records (fs/dcache.cpp, fs/d_path.cpp). A dentry
 * names an inode inside its parent directory; a dentry that is its own
 * parent is the root of its tree.
 */
#pragma once

#include <zelvo/types.h>

struct inode;
struct path;

/* A name with its hash and length. */
struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

struct dentry {
	unsigned int d_flags;
	struct dentry *d_parent;
	struct qstr d_name;
	struct inode *d_inode;
};

static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }

/*
 * Writes the path of a (mount, dentry) pair at the end of buf and returns
 * where it starts, or ERR_PTR(-ENAMETOOLONG) when it does not fit.
 */
char *d_path(const struct path *path, char *buf, int buflen);
