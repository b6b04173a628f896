/*
 * A small in-memory file system for host tests of the VFS, beside ktask and
 * kmm: "ktestfs" (no device, get_tree_nodev, a parameter table and
 * reconfigure), "ktestbdevfs" (on a fake block device, get_tree_bdev) and
 * "ktestoldfs" (only the legacy mount entry, with remount_fs), each with a
 * root directory inode and super-block hooks that count their calls. Later
 * VFS tests grow it until ramfs exists. Include after the system headers.
 */
#pragma once

#include "ktest.h"
#include "support/ktask.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/completion.h>

/* ktest_workers_boot with the VFS hashes made early and the VFS caches after the slab, once per program. */
void ktest_vfs_boot();
/*
 * Runs what a return to user space, the delayed works and a grace period
 * would run, twice: the end of a file or a mount can end another mount.
 */
void ktest_vfs_settle();
/* The mount whose root name is (looked up with WALK_FOLLOW), or null. */
struct vfsmount *ktest_mount_root_at(const char *name);

/* What the test file systems' hooks saw, and what they are to do. */
struct ktest_fs_hooks {
	int alloc_inode;
	int destroy_inode;
	int free_inode;
	int evict_inode;
	int put_super;
	int sync_fs;
	int freeze_fs;
	int unfreeze_fs;
	int write_inode;
	int fill_super;
	/* Results the hooks give: 0, or an error to fail with. */
	int fill_error;
	int freeze_error;
	int unfreeze_error;
	/* Use a drop_inode that never caches. */
	bool delete_on_last_put;
	/* Leave the root unset after a successful get_tree. */
	bool get_tree_forgets_root;
	/* One instance for all mounts (get_tree_single). */
	bool single;
	/* Shutdown waits here between dying and dead when set. */
	struct completion *kill_gate;
	/* What ktestfs's parameters and reconfigure saw, of the last context. */
	unsigned int mode;
	unsigned int uid;
	bool acl;
	int acl_given;
	int cache;
	int reconfigure;
	int parse_error;
	/* What ktestoldfs's legacy entries saw (a copy of the data), and how often. */
	char legacy_data[4096];
	bool legacy_data_null;
	int legacy_mount;
	int remount_fs;
	unsigned int remount_flags;

	/* Dentries: the instance's default dentry operations (set before mounting). */
	bool dentry_ops;
	/* Names compare without case; lookup adds the stored spelling (d_add_ci). */
	bool case_insensitive;
	/* Results the dentry hooks give: d_revalidate 0 (stale) or 1; d_delete nonzero to kill. */
	bool revalidate_stale;
	bool delete_on_put;
	/* What the dentry and lookup hooks saw. */
	int lookup;
	int d_revalidate;
	int d_delete;
	int d_release;
	/* lookup waits here before it answers, when set. */
	struct completion *lookup_gate;
	/* lookup fails once with this error, when set. */
	int lookup_error;

	/* Walk hooks: d_revalidate's answer when set (else as above). */
	int (*revalidate)(struct dentry *dentry, unsigned int flags);
	/* The directories' permission operation's answer when set (else generic_permission). */
	int (*permission)(struct mnt_idmap *idmap, struct inode *inode, int mask);
	int permission_calls;
	/* What an automount point mounts (null: nothing), and how often it was asked. */
	struct vfsmount *(*automount)(struct path *path);
	int d_automount;
	/* Where a "jump" link's get_link moves the walk (nd_jump_link), and how often it ran. */
	struct path jump_to;
	int get_link;

	/* create, mkdir, mknod and symlink fail with this error when set. */
	int create_error;

	/* Directories made or looked up from now on have an atomic_open doing this. */
	bool atomic_open_dirs;
	enum { atomic_opens, atomic_finds_only, atomic_says_nothing } atomic_open_does;
	/* What atomic_open and tmpfile saw: calls, and atomic_open's last flags and mode. */
	int atomic_open;
	unsigned int atomic_open_flags;
	umode_t atomic_open_mode;
	int tmpfile;
	/* Opens of the entries (links aside): calls, what they answer, and how many answer -EOPENSTALE first. */
	int file_open;
	int file_open_result;
	int file_open_stale;
	/* Instances mounted from now on carry attributes ("user.", "trusted.", "security.", the ACL names) and SB_POSIXACL. */
	bool xattrs;
};
extern struct ktest_fs_hooks ktest_fs;
void ktest_fs_reset();

extern struct file_system_type ktest_fs_type;
extern struct file_system_type ktest_bdev_fs_type;
extern struct file_system_type ktest_legacy_fs_type;

/* ktestfs's result codes and the values of its "cache" enum. */
enum ktest_fs_param { ktest_opt_mode, ktest_opt_uid, ktest_opt_acl, ktest_opt_cache };
enum ktest_fs_cache { ktest_cache_none = 1, ktest_cache_loose = 2, ktest_cache_strict = 3 };
extern const struct fs_parameter_spec ktest_fs_parameters[];

/* A mount context for type as the mount API would make one (purpose mount), or null. */
struct fs_context *ktest_fs_context(struct file_system_type *type, unsigned int sb_flags, const char *source = nullptr);
/* vfs_get_tree on a new context; the super block (s_umount released) or an error pointer; the context is put. */
struct super_block *ktest_fs_mount(struct file_system_type *type, unsigned int sb_flags, const char *source = nullptr);
/* The same for a context the caller made (and gave its options): the context is put whatever happens. */
struct super_block *ktest_fs_mount_context(struct fs_context *fc);
/* Drops the mount's active reference, as an unmount would. */
void ktest_fs_umount(struct super_block *sb);

/* A mount record of the instance (root, flags, identity mapping) and its release. */
struct vfsmount *ktest_mount_new(struct super_block *sb, int mnt_flags);
void ktest_mount_free(struct vfsmount *mnt);
int ktest_mount_writers(struct vfsmount *mnt);

/*
 * The test file systems' "disk": directory entries that lookup finds. A
 * directory's inode number names it; the root is 1. Entries go with the
 * instance.
 */
void ktest_fs_add_entry(struct super_block *sb, unsigned long dir_ino, const char *name, unsigned long ino,
			umode_t mode);
void ktest_fs_remove_entry(struct super_block *sb, unsigned long dir_ino, const char *name);
/* A symlink entry: a target starting with "@" has no cached text, and "@jump" moves the walk to ktest_fs.jump_to. */
void ktest_fs_add_symlink(struct super_block *sb, unsigned long dir_ino, const char *name, unsigned long ino,
			  const char *target);
/* A directory entry that is an automount point (the instance needs dentry_ops). */
void ktest_fs_add_automount(struct super_block *sb, unsigned long dir_ino, const char *name, unsigned long ino);
/*
 * One step of a walk: the cached dentry of name under parent (revalidated
 * when the instance asks), or what the file system's lookup makes of it
 * through d_alloc_parallel. A referenced dentry or an error pointer.
 */
struct dentry *ktest_fs_lookup(struct dentry *parent, const char *name);
/* The steps of path ("a/b/c", "" for root itself) below root: a referenced dentry or an error pointer. */
struct dentry *ktest_fs_walk(struct dentry *root, const char *path);
/*
 * Gives the instance export operations (handles of inode number and
 * generation, parents from the "disk") and directories that can be read.
 */
void ktest_fs_make_exportable(struct super_block *sb);
/* The inode of a "disk" entry, as lookup gets it (referenced). */
struct inode *ktest_fs_iget(struct super_block *sb, unsigned long ino, umode_t mode);

/* What attaching does, for tests until the attach code exists: m on where in parent (where's mount point made). */
void ktest_mount_attach(struct vfsmount *m, struct vfsmount *parent, struct dentry *where);
/* Undoes ktest_mount_attach. */
void ktest_mount_detach(struct vfsmount *m);

/*
 * A ktestfs tree the walk tests stand in, with the current task's root and
 * working directory on its root mount (no access-time updates) and a second
 * mount on "/mnt". Inode numbers:
 *   /dir 2, /dir/file 3, /dir/sub 4, /dir/toabs 13 -> "/sub", /file 5,
 *   /mnt 6 (second mount: /inner 2), /tmp 30 (mode 01777), /tmp/lnk 31 -> "/dir",
 *   /abs 10 -> "/dir", /root 11 -> "/", /c1 .. /c41 (100 + i) -> c(i+1), c41 -> "file",
 *   /n1 -> "n2/.", /n2 -> "n3/.", /n3 -> "dir", /jump -> moves to /dir,
 *   /autod 20 (automount point), /dev 40 with /dev/pts 41 and /dev/ptmx 42.
 * The old root and working directory come back at the end.
 */
struct ktest_tree {
	struct vfsmount *a = nullptr, *b = nullptr;
	struct path mnt_point = {};
	struct path saved_root = {}, saved_pwd = {};
	bool b_attached = false;
	void setup();
	void teardown();
	/* A counted path of the name walked from the task's root, or fails the test. */
	struct path walk(const char *name, unsigned int flags = 0);
	void set_pwd(const char *name);
	void set_root(const char *name);
};

/* A test standing in a fresh ktest_tree, with the user range and the test file system's hooks reset. */
struct ktest_tree_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	ktest_tree tree;
	void SetUp() override;
	void TearDown() override;
};

/* A tree test acting with umask 022, for the tests that make names; inode_of gives a walked name's inode or null. */
struct ktest_names_test : ktest_tree_test {
	int saved_umask = 0;
	void SetUp() override;
	void TearDown() override;
	static struct inode *inode_of(const char *name, unsigned int flags = 0);
};
