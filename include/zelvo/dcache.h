/*
 * The directory-entry cache (fs/dcache.cpp): every name the kernel looked
 * up, created or is looking up is one dentry, the pair (parent, name) with
 * the inode it names or with none (a negative dentry). Dentries form a tree
 * through their parents and are found through one hash of (parent, name),
 * which lock-free readers walk under RCU and check with the dentry's
 * sequence count. A dentry that is its own parent is the root of its tree.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/lockref.h>
#include <zelvo/seqlock.h>
#include <zelvo/compiler.h>

struct inode;
struct path;
struct file;
struct vfsmount;
struct super_block;
struct shrink_control;
struct wait_queue_head;

/*
 * One name component: length, hash and characters (not necessarily
 * NUL-terminated at len). hash_len handles both as one value with the
 * length in its upper half, so on a big-endian machine len comes first.
 */
struct qstr {
	union {
		struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
			u32 len;
			u32 hash;
#else
			u32 hash;
			u32 len;
#endif
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static_assert(offsetof(struct qstr, len) == 0, "the length is the first word");
#else
static_assert(offsetof(struct qstr, len) == 4);
#endif

static inline u32 hashlen_hash(u64 hashlen) { return (u32)hashlen; }
static inline u32 hashlen_len(u64 hashlen) { return (u32)(hashlen >> 32); }
static inline u64 hashlen_create(u32 hash, u32 len) { return (u64)len << 32 | hash; }

static inline struct qstr qstr_init(const char *name, u32 len)
{
	struct qstr q;
	q.hash_len = hashlen_create(0, len);
	q.name = (const unsigned char *)name;
	return q;
}

/*
 * The name hash, byte by byte (no word-at-a-time form here): the path walk
 * computes it inline with these steps and must agree bit for bit with
 * full_name_hash and hashlen_string. The salt is the parent dentry, so equal
 * names under different parents hash apart.
 */
static inline unsigned long init_name_hash(const void *salt) { return (u32)(unsigned long)salt; }
static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash)
{
	return (u32)((prevhash + (c << 4) + (c >> 4)) * 11);
}
static inline u32 end_name_hash(unsigned long hash) { return (u32)hash * 0x61C88647U; }
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
/* The hash and length of a NUL-terminated name (length in the upper half). */
u64 hashlen_string(const void *salt, const char *name);

/* The name of unnamed dentries (roots, temporary files before they are named). */
extern const struct qstr slash_name;

#define DNAME_INLINE_LEN 40

/* Flag bits and the type field of d_flags. */
#define DCACHE_OP_HASH 0x1
#define DCACHE_OP_COMPARE 0x2
#define DCACHE_OP_REVALIDATE 0x4
#define DCACHE_OP_DELETE 0x8
#define DCACHE_OP_PRUNE 0x10
#define DCACHE_DISCONNECTED 0x20
#define DCACHE_REFERENCED 0x40
#define DCACHE_DONTCACHE 0x80
#define DCACHE_CANT_MOUNT 0x100
#define DCACHE_GENOCIDE 0x200
#define DCACHE_SHRINK_LIST 0x400
#define DCACHE_OP_WEAK_REVALIDATE 0x800
/* 0x1000 belongs to network file systems: a renamed-aside entry that may not be deleted. */
#define DCACHE_NFSFS_RENAMED 0x1000
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x4000
#define DCACHE_DENTRY_KILLED 0x8000
#define DCACHE_MOUNTED 0x10000
#define DCACHE_NEED_AUTOMOUNT 0x20000
#define DCACHE_MANAGE_TRANSIT 0x40000
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_LRU_LIST 0x80000
#define DCACHE_ENTRY_TYPE 0x700000
#define DCACHE_MISS_TYPE 0x000000
#define DCACHE_WHITEOUT_TYPE 0x100000
#define DCACHE_DIRECTORY_TYPE 0x200000
#define DCACHE_AUTODIR_TYPE 0x300000
#define DCACHE_REGULAR_TYPE 0x400000
#define DCACHE_SPECIAL_TYPE 0x500000
#define DCACHE_SYMLINK_TYPE 0x600000
#define DCACHE_MAY_FREE 0x800000
#define DCACHE_FALLTHRU 0x1000000
#define DCACHE_OP_REAL 0x4000000
#define DCACHE_PAR_LOOKUP 0x10000000
#define DCACHE_DENTRY_CURSOR 0x20000000
#define DCACHE_NORCU 0x40000000

struct dentry {
	unsigned int d_flags;
	/* Odd while name, parent or inode change; raised by 2 at unhashing. */
	seqcount_t d_seq;
	/* In a "Dentry cache" bucket, or on s_roots for a hashed root; a null back pointer means unhashed. */
	struct hlist_node d_hash_link;
	struct dentry *d_parent;
	/* name points into d_iname or an external_name and is always NUL-terminated. */
	struct qstr d_name;
	struct inode *d_inode;
	unsigned char d_iname[DNAME_INLINE_LEN];
	/* A negative count marks a dead dentry. */
	struct lockref d_lockref;
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	union {
		/* On s_dentry_lru or a private shrink list. */
		struct list_head d_lru_link;
		/* While DCACHE_PAR_LOOKUP: who waits for the lookup. */
		struct wait_queue_head *d_wait;
	};
	struct list_head d_child_link;
	struct list_head d_children;
	union {
		/* In the inode's i_aliases. */
		struct hlist_node d_alias_link;
		/* In the in-lookup hash while DCACHE_PAR_LOOKUP. */
		struct hlist_node d_in_lookup_link;
		struct callback_head d_rcu_head;
	};
};
static_assert(sizeof(seqcount_t) == 4, "d_seq is one 32-bit count");
static_assert(offsetof(struct dentry, d_seq) == 4);
static_assert(offsetof(struct dentry, d_hash_link) == 8);
static_assert(offsetof(struct dentry, d_parent) == 16);
static_assert(offsetof(struct dentry, d_name) > offsetof(struct dentry, d_parent));
static_assert(offsetof(struct dentry, d_iname) % 4 == 0, "inline names are swapped word by word");

/* What a file system can do for its dentries; each slot present sets its DCACHE_OP_ flag. */
struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_hash)(const struct dentry *dentry, struct qstr *name);
	int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name);
	int (*d_delete)(const struct dentry *dentry);
	int (*d_init)(struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_prune)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
	struct vfsmount *(*d_automount)(struct path *path);
	int (*d_manage)(const struct path *path, bool rcu);
	struct dentry *(*d_real)(struct dentry *dentry, const struct inode *inode);
};

/* A name of 40 bytes or more, shared by count between dentries and snapshots. */
struct external_name {
	union {
		atomic_t count;
		struct callback_head head;
	} u;
	unsigned char name[];
};
static_assert(offsetof(struct external_name, name) == 8, "allocated as the name's length plus 9");

/* A stable copy of a dentry's name, while the dentry may be renamed. */
struct name_snapshot {
	struct qstr name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

/* The six longs of "dentry-state". */
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long nr_negative;
	long dummy;
};

/* Writers: moves, exchanges, alias splices and d_set_mounted. */
extern seqlock_t rename_lock;
/* The percentage by which the super-block shrinkers scale cached dentries and inodes. */
extern int sysctl_vfs_cache_pressure;

/* ---- Small tests ---- */

static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *dentry) { return READ_ONCE(dentry->d_inode); }
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline bool d_unhashed(const struct dentry *dentry) { return !dentry->d_hash_link.pprev; }
static inline bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && !IS_ROOT(dentry); }
static inline int d_count(const struct dentry *dentry) { return dentry->d_lockref.count; }
static inline bool d_in_lookup(const struct dentry *dentry) { return dentry->d_flags & DCACHE_PAR_LOOKUP; }
static inline bool d_mountpoint(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MOUNTED; }
/* A removed name: nothing may be mounted on it any more. */
static inline void dont_mount(struct dentry *dentry) { dentry->d_flags |= DCACHE_CANT_MOUNT; }
static inline bool d_managed(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MANAGED_DENTRY; }
static inline unsigned int __d_entry_type(const struct dentry *dentry)
{
	return READ_ONCE(dentry->d_flags) & DCACHE_ENTRY_TYPE;
}
static inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_whiteout(const struct dentry *d) { return __d_entry_type(d) == DCACHE_WHITEOUT_TYPE; }
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_is_special(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_really_is_negative(const struct dentry *d) { return !d->d_inode; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode; }
/* Whether the dentry's name lives in an external_name. */
static inline bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

/* ---- Allocation (count 1, or null when memory is short) ---- */

struct dentry *dentry_alloc_for_sb(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_cursor(struct dentry *parent);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_set_fallthru(struct dentry *dentry);

/* ---- Attaching inodes (each takes over one inode reference) ---- */

void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
/* A root dentry for the inode, or null (the inode's reference is then dropped). */
struct dentry *d_make_root(struct inode *root_inode);
void d_tmpfile(struct file *file, struct inode *inode);
struct dentry *d_instantiate_anon(struct dentry *dentry, struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);

/* ---- Lookup ---- */

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup_locked(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
/* Inside an RCU read section, no reference: check *seqp against d_seq before trusting the result. */
struct dentry *d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp);
bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name);
/* The cached dentry of the name, or a new one in lookup for the caller to fill; an error pointer. */
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, struct wait_queue_head *wq);
void __d_lookup_unhash_wake(struct dentry *dentry);
static inline void d_lookup_done(struct dentry *dentry)
{
	if (d_in_lookup(dentry))
		__d_lookup_unhash_wake(dentry);
}
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode);

/* ---- Aliases ---- */

struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
void d_mark_dontcache(struct inode *inode);

/* ---- Hashing ---- */

void d_rehash(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);

/* ---- References ---- */

static inline struct dentry *dget_dlock(struct dentry *dentry)
{
	dentry->d_lockref.count++;
	return dentry;
}
/* A reference on a dentry (null allowed). */
static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
void dput_to_list(struct dentry *dentry, struct list_head *list);

/* ---- Name snapshots ---- */

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);

/* ---- Tree changes, walks, shrinking and invalidation ---- */

void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
/* Null (dentry used), an existing alias moved into place (referenced), or an error pointer. */
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
/* The child of p1 on the way up from p2, or null when p1 is no proper ancestor of p2. */
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);

/* What a subtree-walk callback answers. */
enum d_walk_ret {
	D_WALK_CONTINUE = 0,
	D_WALK_QUIT = 1,
	D_WALK_NORETRY = 2,
	D_WALK_SKIP = 3,
};
/* Calls enter on parent and every dentry below it, parents before children. */
void dentry_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *data, struct dentry *dentry));
int path_has_submounts(const struct path *parent);
int d_set_mounted(struct dentry *dentry);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
/* The super-block shrinker's scan of unused dentries: how many were taken off the LRU. */
long dentry_shrink_sb(struct super_block *sb, struct shrink_control *sc);
void shrink_dentry_list(struct list_head *list);
void d_prune_aliases(struct inode *inode);
/* Unmount: tears down the instance's trees (s_umount held for writing). */
void shrink_dcache_for_umount(struct super_block *sb);
void d_invalidate(struct dentry *dentry);
/* Drops the extra reference an in-memory file system holds on each positive hashed dentry. */
void d_genocide(struct dentry *root);

/*
 * Path text (fs/d_path.cpp), written at the end of buf: where it starts,
 * or ERR_PTR(-ENAMETOOLONG) when it does not fit.
 */
/* The path as the task sees it from its root; an unlinked one ends in " (deleted)". */
char *d_path(const struct path *path, char *buf, int buflen);
/* Relative to root: null when the path is not below it. */
char *d_path_under_root(const struct path *path, const struct path *root, char *buf, int buflen);
/* From the root of the dentry's own file system; the marked form ends an unlinked one in "//deleted". */
char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen);
char *dentry_path_marked(const struct dentry *dentry, char *buf, int buflen);
/* A pseudo file's formatted name (at most 63 characters). */
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...) __printf(3, 4);
/* "/" + the name + " (deleted)", for dentries never renamed. */
char *deleted_dname(struct dentry *dentry, char *buffer, int buflen);
/* getcwd's body: the length copied out (NUL included), or an error. */
long do_getcwd(char __user *buf, unsigned long size);

/* ---- Start-up ---- */

/* The dentry hash (before the page allocator) and the object caches. */
void dcache_hash_init_early(void);
void dcache_cache_init(void);
/* Registers "dentry-state" under "fs". */
int dcache_sysctls_init(void);
