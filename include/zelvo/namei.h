/*
 * Path names copied in from callers (fs/namei.cpp): one filename record per
 * name, made once by a system call and borrowed by the walks it runs. The
 * walk itself and its flags grow here.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/fs.h>

/* Follow a symbolic link that is the last component. */
#define WALK_FOLLOW 0x1
/* Trigger an automount at the last component. */
#define WALK_AUTOMOUNT 0x4
/* An empty path name is accepted (AT_EMPTY_PATH). */
#define WALK_EMPTY 0x4000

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

/* Walk flags. */
#define WALK_DIRECTORY 0x0002
#define WALK_REVAL 0x0020
#define WALK_OPEN 0x0100
#define WALK_CREATE 0x0200
#define WALK_EXCL 0x0400
#define WALK_NO_SYMLINKS 0x010000
#define WALK_NO_MAGICLINKS 0x020000
#define WALK_NO_XDEV 0x040000
#define WALK_BENEATH 0x080000
#define WALK_IN_ROOT 0x100000
#define WALK_CACHED 0x200000

/* Access-check bits. */
#define PERM_EXEC 0x00000001
#define PERM_WRITE 0x00000002
#define PERM_READ 0x00000004
#define PERM_APPEND 0x00000008
#define PERM_ACCESS 0x00000010
#define PERM_OPEN 0x00000020
#define PERM_CHDIR 0x00000040

struct open_flags;
struct mnt_idmap;
/* Opens the file name names relative to dfd: a file or an error pointer. */
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
/* Whether the caller may access the inode as mask asks: 0 or an error. */
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
static inline bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & WALK_REVAL); }

struct path;
/* The walk of a name relative to dfd (or root): 0 with a counted path, or an error; the name stays the caller's. */
int lookup_name(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root);
/* Copies a user name, walks it and releases it: 0 with a counted path, or an error. */
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty);
/* Finds what the user's name names: 0 with a counted path, or an error. */
static inline int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}
