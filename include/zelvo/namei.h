/*
 * Path names copied in from callers (fs/namei.cpp): one filename record per
 * name, made once by a system call and borrowed by the walks it runs. The
 * walk itself and its flags grow here.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/delayed_call.h>
#include <zelvo/mnt_idmapping.h>

/* Lookup flags: what the caller asks of a walk, also passed to revalidation and lookup. */
#define WALK_FOLLOW 0x1
#define WALK_DIRECTORY 0x2
#define WALK_AUTOMOUNT 0x4
#define WALK_PARENT 0x10
#define WALK_REVAL 0x20
#define WALK_RCU 0x40
#define WALK_MOUNTPOINT 0x80
#define WALK_OPEN 0x100
#define WALK_CREATE 0x200
#define WALK_EXCL 0x400
#define WALK_RENAME_TARGET 0x800
/* An empty path name is accepted (AT_EMPTY_PATH). */
#define WALK_EMPTY 0x4000
#define WALK_DOWN 0x8000
#define WALK_NO_SYMLINKS 0x10000
#define WALK_NO_MAGICLINKS 0x20000
#define WALK_NO_XDEV 0x40000
#define WALK_BENEATH 0x80000
#define WALK_IN_ROOT 0x100000
#define WALK_CACHED 0x200000
#define WALK_SCOPED (WALK_BENEATH | WALK_IN_ROOT)

/* Walk state bits. */
#define WALK_STATE_ROOT_PRESET 0x1
#define WALK_STATE_ROOT_GRABBED 0x2
#define WALK_STATE_JUMPED 0x4

/* What the last component was. */
enum { COMPONENT_NORMAL, COMPONENT_ROOT, COMPONENT_DOT, COMPONENT_DOTDOT };

/* Access masks of the permission checks; only the low three bits meet mode bits. */
#define PERM_EXEC 0x01
#define PERM_WRITE 0x02
#define PERM_READ 0x04
#define PERM_APPEND 0x08
#define PERM_ACCESS 0x10
#define PERM_OPEN 0x20
#define PERM_CHDIR 0x40
#define PERM_NOT_BLOCK 0x80

/* Symlinks and automount triggers one walk may meet. */
#define MAXSYMLINKS 40

struct filename {
	/* The NUL-terminated copy: inline_name, or a whole "names_cache" object for a long name. */
	const char *name;
	/* Where the name came from; null for a kernel string. */
	const char __user *user_ptr;
	atomic_t refcount;
	/* For an auditing record; always null here. */
	void *audit_slot;
	const char inline_name[];
};
static_assert(offsetof(struct filename, inline_name) == 16);

/* Names whose copy, NUL included, fits the "names_cache" object beside the header. */
#define EMBEDDED_NAME_MAX (PATH_MAX - offsetof(struct filename, inline_name))
static_assert(EMBEDDED_NAME_MAX == 4080);

/* Path buffers and short names; created at start-up with the dentry cache. */
extern struct kmem_cache *names_cachep;

/* A copy of a user name: a filename or an error pointer; *empty (if given) learns that it was empty. */
struct filename *getname_with_flags(const char __user *filename, int flags, int *empty);
struct filename *getname(const char __user *filename);
/* For the *at calls: an empty name is accepted with AT_EMPTY_PATH. */
struct filename *getname_at_flags(const char __user *filename, int uflags);
struct filename *getname_kernel(const char *filename);
/* Drops a reference; an error pointer is ignored. */
void putname(struct filename *name);

/* One symlink being expanded. */
struct walk_link_frame {
	struct path link;
	struct delayed_call done;
	const char *resume_at;
	u32 seq;
};

/* The state of one walk, on the walker's stack. */
struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode;
	u32 flags;
	u32 state;
	u32 seq;
	u32 child_seq;
	u32 mount_seq;
	u32 rename_seq;
	int last_kind;
	u32 depth;
	int link_count_total;
	struct walk_link_frame *link_stack;
	struct walk_link_frame link_frames_inline[2];
	struct filename *name;
	struct nameidata *outer_walk;
	u32 root_seq;
	int start_fd;
	vfsuid_t parent_owner;
	u16 parent_mode;
};

struct open_flags;
/* Opens the file name names relative to dfd: a file or an error pointer. */
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
/* Opens the kernel name relative to root (a directory, not a link). */
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op);
/* An unnamed file in the parent directory, made and opened on file (allocated, not opened). */
int tmpfile_create(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file, umode_t mode);
/* The checks an open makes on an existing object: by type, permission, append-only, O_NOATIME. */
int open_may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag);
static inline bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & WALK_REVAL); }

/* The walk of a name relative to dfd (or root): 0 with a counted path, or an error; the name stays the caller's. */
int lookup_name(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root);
/* The walk to the parent of the last component: the parent counted, the last name and its kind. */
int lookup_parent_name(int dfd, struct filename *name, unsigned int flags, struct path *parent, struct qstr *last,
		       int *type, const struct path *root);
/* Copies a user name, walks it and releases it: 0 with a counted path, or an error. */
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty);
/* A kernel name from the working directory (or the root when absolute). */
int kern_path(const char *name, unsigned int flags, struct path *path);
/* A kernel name with dentry and mnt as the root of the walk. */
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path);
/* All but the last component of name, from root; the name is not released. */
int vfs_path_parent_lookup(struct filename *name, unsigned int flags, struct path *parent, struct qstr *last,
			   int *type, const struct path *root);
/* From a link provider's get_link: the walk it runs in moves to path (the reference is consumed). */
int nd_jump_link(const struct path *path);

/* ---- Permission checks ---- */
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
/* Nonzero when the sticky rule of dir forbids changing inode's entry. */
int __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode);
static inline int check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return 0;
	return __check_sticky(idmap, dir, inode);
}
int may_delete_entry(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir);
int may_create_entry(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child);
int may_link_source(struct mnt_idmap *idmap, const struct path *link);
int may_follow_trailing_link(struct nameidata *nd, const struct inode *inode);
int may_open_existing_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *inode);
bool may_open_device(const struct path *path);
/* The hardening switches ("protected_*" under "fs"). */
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

/* ---- One-name lookups and mount stepping ---- */
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags);
/* The slow step shared with the walk: asks the file system under the directory's shared lock held by the caller. */
struct dentry *lookup_child_slow(const struct qstr *name, struct dentry *dir, unsigned int flags);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path, unsigned int flags);
int path_pts(struct path *path);
/* Finds what the user's name names: 0 with a counted path, or an error. */
static inline int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}

/* ---- Directory operations ---- */

/* Rename flags. */
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 0x1
#define RENAME_EXCHANGE 0x2
#define RENAME_WHITEOUT 0x4
#endif
/* The device number of a whiteout (a character device). */
#define WHITEOUT_DEV 0

/* What vfs_rename moves where; the caller holds both directories locked. */
struct rename_request {
	struct mnt_idmap *src_idmap;
	struct inode *src_dir;
	struct dentry *src_dentry;
	struct mnt_idmap *dst_idmap;
	struct inode *dst_dir;
	struct dentry *dst_dentry;
	/* Out: an inode whose delegation must be broken before a retry; null when the caller cannot wait. */
	struct inode **delegated;
	u32 flags;
};

int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry);
int vfs_rename(struct rename_request *rd);
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg);
/* Deletes a removed name from the cache and sends its delete event. */
void d_delete_notify(struct inode *dir, struct dentry *dentry);

/* Both directories locked for a rename; the trap (a child of one leading to the other) or null. */
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

/* A negative dentry for a new name with its parent locked and write access held, or an error pointer. */
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
int do_unlinkat(int dfd, struct filename *name);
/* The bodies of the name system calls; each releases the names it is given. */
int rmdir_by_name(int dfd, struct filename *name);
int mknod_by_name(int dfd, struct filename *name, umode_t mode, unsigned int dev);
int mkdir_by_name(int dfd, struct filename *name, umode_t mode);
int symlink_by_name(struct filename *from, int newdfd, struct filename *to);
int link_by_name(int olddfd, struct filename *old, int newdfd, struct filename *newname, int flags);
int rename_by_name(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags);

/* Symlink bodies. */
int readlink_copy_out(char __user *buffer, int buflen, const char *link);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
int page_symlink(struct inode *inode, const char *symname, int len);
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
const char *page_get_link_raw(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
void page_put_link(void *arg);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
extern const struct inode_operations page_symlink_inode_operations;
