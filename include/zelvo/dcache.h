/*
 * Directory-entry cache records (fs/dcache.cpp, fs/d_path.cpp). A dentry
 * names an inode inside its parent directory; a dentry that is its own
 * parent is the root of its tree. The dentry cache grows the functions;
 * until it does, only roots are made and counted.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/lockref.h>

struct inode;
struct path;
struct super_block;
struct dentry_operations;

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

#define DNAME_INLINE_LEN 40

struct dentry {
	unsigned int d_flags;
	u32 d_seq;
	struct hlist_node d_hash_link;
	struct dentry *d_parent;
	struct qstr d_name;
	struct inode *d_inode;
	unsigned char d_iname[DNAME_INLINE_LEN];
	struct lockref d_lockref;
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	struct list_head d_lru_link;
	struct list_head d_child_link;
	struct list_head d_children;
	union {
		struct hlist_node d_alias_link;
		struct callback_head d_rcu_head;
	};
};

static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }

/*
 * Writes the path of a (mount, dentry) pair at the end of buf and returns
 * where it starts, or ERR_PTR(-ENAMETOOLONG) when it does not fit.
 */
char *d_path(const struct path *path, char *buf, int buflen);

/* A reference on a dentry (null allowed). */
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
/* A root dentry for the inode, or null (the inode's reference is then dropped). */
struct dentry *d_make_root(struct inode *root_inode);
/* A dentry of the inode with a reference, or null. */
struct dentry *d_find_any_alias(struct inode *inode);
/* Unmount: drops the instance's root and what hangs on it. */
void shrink_dcache_for_umount(struct super_block *sb);
/* The super-block shrinker's scan of unused dentries: how many were freed. */
struct shrink_control;
long dentry_shrink_sb(struct super_block *sb, struct shrink_control *sc);
/* Drops the instance's unused dentries. */
void shrink_dcache_sb(struct super_block *sb);
/* Kills every dentry of the instance's tree that only the tree pins. */
void d_genocide(struct dentry *root);

/* Start-up of the dentry hash (before the page allocator) and cache. */
void dcache_hash_init_early(void);
void dcache_cache_init(void);
