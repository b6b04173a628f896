// The test file systems: "ktestfs" without a device, "ktestbdevfs" on a
// fake block device. Each instance gets a root directory; the super-block
// hooks count their calls and can be told to fail.
#include <string>
#include <vector>
#include <strings.h>

#include "support/kfs.h"
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/filelock.h>
#include <zelvo/task_work.h>
#include "support/kboot.h"
#include <zelvo/wait.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/pagemap.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/rwsem.h>
#include <zelvo/uaccess.h>
#include <zelvo/backing-dev.h>
#include <zelvo/exportfs.h>
#include <zelvo/fs_types.h>
#include <zelvo/xattr.h>
#include <zelvo/posix_acl.h>
#include <zelvo/proc_ns.h>
#include "../../fs/mount.h"

// Provides small in-memory file systems that run on the real VFS code, with helpers to mount, walk
// and take them down. kfs_disk plays the disk: lookups turn its entries into inodes through
// kfs_iget_entry, and directory operations change it in step with the dentries. ktest_fs is shared
// by the instances; it counts hook calls and holds the switches that make hooks fail, wait or act
// differently. Boot with ktest_vfs_boot first, then reset ktest_fs and set its switches before
// mounting, since kfs_fill_super reads several of them once. ktest_tree builds a ready tree of two
// mounts on top.
struct ktest_fs_hooks ktest_fs;

// Clears counters and switches together. kfs_disk is not touched; kfs_kill_sb drops the entries of
// an instance.
void ktest_fs_reset() { ktest_fs = {}; }

// Runs its steps once per process; later calls return at once, so each test suite may call it.
void ktest_vfs_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	// The hashes come from boot memory, before the page allocator takes it over.
	if (!ktest_booted())
		ktest_set_boot_hooks(vfs_caches_early_init, nullptr);
	ktest_workers_boot();
	// The caches and the mount tree on rootfs, then what the fs initcalls add.
	vfs_caches_setup();
	// The backing-device class and the flushers' workqueues, as the
	// postcore and subsys initcalls make them.
	EXPECT_EQ(bdi_class_init(), 0);
	EXPECT_EQ(cgwb_init(), 0);
	EXPECT_EQ(default_bdi_init(), 0);
	anon_inode_init();
	// The file-lock caches, as the core initcall makes them.
	EXPECT_EQ(filelock_init(), 0);
	// These two types can then be found by name. ktest_bdev_fs_type is not registered here;
	// ktest_fs_context takes a type by pointer.
	EXPECT_EQ(register_filesystem(&ktest_fs_type), 0);
	EXPECT_EQ(register_filesystem(&ktest_legacy_fs_type), 0);
	// Namespace files are mounted as start-up mounts them, so every path
	// that opens one (/proc/PID/ns, setns, SIOCGSKNS) finds its mount.
	nsfs_init_boot();
}

// Returns the mount whose root the path reaches, or null if the path fails or ends inside a mount.
// The path walk crosses mounts, so a dentry equal to its mount's root means that the name is a
// mount's root.
struct vfsmount *ktest_mount_root_at(const char *name)
{
	struct path p;
	if (kern_path(name, WALK_FOLLOW, &p))
		return nullptr;
	struct vfsmount *m = p.dentry == p.mnt->mnt_root ? p.mnt : nullptr;
	// The reference from kern_path goes away here, so the caller borrows the mount and may use it
	// only while something else keeps it.
	path_put(&p);
	return m;
}

// Runs deferred work until things are quiet. Two rounds are made because a late stage can feed an
// earlier one: a callback run at the end of the grace period may queue work that the second round
// then runs.
void ktest_vfs_settle()
{
	for (int round = 0; round < 2; round++) {
		task_work_run_pending();
		ktest_tick(2);
		ktest_run_tasks();
		ktest_run_work();
		rcu_test_end_grace_period();
	}
}

namespace {

// The inode the core sees is embedded here, and container_of leads back to the rest. That is valid
// only for inodes that came from kfs_alloc_inode.
struct ktest_inode {
	struct inode vfs;
	int private_data;
	struct simple_xattrs xattrs;
};

struct inode *kfs_alloc_inode(struct super_block *sb)
{
	auto *ki = (struct ktest_inode *)kmalloc(sizeof(struct ktest_inode), GFP_KERNEL);
	if (!ki)
		return nullptr;
	// The memory comes from plain kmalloc and not from a cache with a constructor, so the one-time
	// inode set-up has to run on each allocation.
	inode_init_once(&ki->vfs);
	ki->private_data = 0;
	simple_xattrs_init(&ki->xattrs);
	ktest_fs.alloc_inode++;
	return &ki->vfs;
}

// Counts only; the memory is released later by kfs_free_inode.
void kfs_destroy_inode(struct inode *inode) { ktest_fs.destroy_inode++; }

void kfs_free_inode(struct inode *inode)
{
	ktest_fs.free_inode++;
	// A link's text sits in one of these two fields, depending on whether it began with "@"; the
	// other is null, which kfree accepts. Other inode types must not have the fields freed.
	if (S_ISLNK(inode->i_mode)) {
		kfree(inode->i_special.i_link);
		kfree(inode->i_fs_private);
	}
	simple_xattrs_free(&container_of(inode, struct ktest_inode, vfs)->xattrs, nullptr);
	kfree(container_of(inode, struct ktest_inode, vfs));
}

// Attributes, when the instance has them: every name space in the inode's
// in-memory store, ACLs in the inode's cache.
struct simple_xattrs *kfs_xattrs(struct inode *inode) { return &container_of(inode, struct ktest_inode, vfs)->xattrs; }

// The core strips the prefix before calling a handler. The full name is put together again as the
// key, so "user.x" and "trusted.x" stay apart in the one store.
int kfs_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
		  void *buffer, size_t size)
{
	return simple_xattr_get(kfs_xattrs(inode), xattr_full_name(handler, name), buffer, size);
}

int kfs_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
		  struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	// On success this hands back the attribute that was replaced, which is then ours to free.
	struct simple_xattr *old = simple_xattr_set(kfs_xattrs(inode), xattr_full_name(handler, name), value, size, flags);
	if (IS_ERR(old))
		return (int)PTR_ERR(old);
	simple_xattr_free(old);
	return 0;
}

ssize_t kfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(dentry->d_inode, kfs_xattrs(dentry->d_inode), buffer, size);
}

const struct xattr_handler kfs_user_xattrs = {.prefix = XATTR_USER_PREFIX, .get = kfs_xattr_get, .set = kfs_xattr_set};
const struct xattr_handler kfs_trusted_xattrs = {
	.prefix = XATTR_TRUSTED_PREFIX, .get = kfs_xattr_get, .set = kfs_xattr_set};
const struct xattr_handler kfs_security_xattrs = {
	.prefix = XATTR_SECURITY_PREFIX, .get = kfs_xattr_get, .set = kfs_xattr_set};
// kfs_fill_super installs this table if ktest_fs.xattrs is set at mount time; changing the switch
// later does not affect a mounted instance. The closing null ends the core's scan.
const struct xattr_handler *const kfs_xattr_handlers[] = {
	&nop_posix_acl_access, &nop_posix_acl_default, &kfs_user_xattrs, &kfs_trusted_xattrs, &kfs_security_xattrs,
	nullptr,
};

int kfs_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	ktest_fs.write_inode++;
	return 0;
}

// A nonzero answer evicts the inode at its last put. Normally that happens to unlinked or unhashed
// inodes; with delete_on_last_put it happens to each one, so the next lookup builds the inode anew
// from kfs_disk.
int kfs_drop_inode(struct inode *inode)
{
	if (ktest_fs.delete_on_last_put)
		return generic_delete_inode(inode);
	return !inode->i_nlink || inode_unhashed(inode);
}

void kfs_evict_inode(struct inode *inode)
{
	ktest_fs.evict_inode++;
	// The page cache must be emptied before clear_inode, which expects a mapping without pages.
	truncate_inode_pages_final(&inode->i_own_map);
	clear_inode(inode);
}

void kfs_put_super(struct super_block *sb) { ktest_fs.put_super++; }

int kfs_sync_fs(struct super_block *sb, int wait)
{
	ktest_fs.sync_fs++;
	return 0;
}

// The call is counted even when it is told to fail, and freeze_error stays in force until the test
// changes it.
int kfs_freeze_fs(struct super_block *sb)
{
	ktest_fs.freeze_fs++;
	return ktest_fs.freeze_error;
}

int kfs_unfreeze_fs(struct super_block *sb)
{
	ktest_fs.unfreeze_fs++;
	return ktest_fs.unfreeze_error;
}

const struct super_operations kfs_super_ops = {
	.alloc_inode = kfs_alloc_inode,
	.destroy_inode = kfs_destroy_inode,
	.free_inode = kfs_free_inode,
	.write_inode = kfs_write_inode,
	.drop_inode = kfs_drop_inode,
	.evict_inode = kfs_evict_inode,
	.put_super = kfs_put_super,
	.sync_fs = kfs_sync_fs,
	.freeze_fs = kfs_freeze_fs,
	.unfreeze_fs = kfs_unfreeze_fs,
};

// One name in one directory. Hard links are several entries with the same ino, and the root, inode
// 1, has no entry of its own.
struct kfs_entry {
	struct super_block *sb;
	unsigned long dir_ino;
	std::string name;
	unsigned long ino;
	umode_t mode;
	std::string target;
	bool automount;
};
std::vector<kfs_entry> kfs_disk;

bool kfs_names_match(const std::string &a, const char *b, size_t len)
{
	// Comparing lengths first keeps "dir" from matching "direct", and b need not end in a null
	// byte.
	if (a.size() != len)
		return false;
	return ktest_fs.case_insensitive ? !strncasecmp(a.c_str(), b, len) : !a.compare(0, len, b, len);
}

// The result points into the kfs_disk vector, so adding or removing an entry may leave it
// dangling.
const kfs_entry *kfs_find(struct super_block *sb, unsigned long dir_ino, const char *name, size_t len)
{
	for (auto &e : kfs_disk)
		if (e.sb == sb && e.dir_ino == dir_ino && kfs_names_match(e.name, name, len))
			return &e;
	return nullptr;
}

struct inode *kfs_iget_entry(struct super_block *sb, unsigned long ino, umode_t mode, const kfs_entry *e);

struct dentry *kfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	ktest_fs.lookup++;
	// The wait comes before kfs_disk is read, so a test can hold a lookup in flight, change the
	// entries and then let it go on.
	if (ktest_fs.lookup_gate)
		wait_for_completion(ktest_fs.lookup_gate);
	if (int err = ktest_fs.lookup_error) {
		// The error is used up by one lookup; the next one proceeds normally.
		ktest_fs.lookup_error = 0;
		return (struct dentry *)ERR_PTR(err);
	}
	const kfs_entry *e = kfs_find(dir->i_super, dir->i_number, (const char *)dentry->d_name.name,
				      dentry->d_name.len);
	// A missing name is not an error: the dentry is added as a negative one.
	if (!e)
		return d_splice_alias(nullptr, dentry);
	struct inode *inode = kfs_iget_entry(dir->i_super, e->ino, e->mode, e);
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	// A name found under another spelling is cached under the stored one.
	if (e->name.compare(0, std::string::npos, (const char *)dentry->d_name.name, dentry->d_name.len)) {
		struct qstr q = qstr_init(e->name.c_str(), (u32)e->name.size());
		return d_add_ci(dentry, inode, &q);
	}
	return d_splice_alias(inode, dentry);
}

int kfs_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	// Counted before the choice, so calls are seen whether the test's own check or the generic one
	// answers.
	ktest_fs.permission_calls++;
	if (ktest_fs.permission)
		return ktest_fs.permission(idmap, inode, mask);
	return generic_permission(idmap, inode, mask);
}
// Directory changes keep the "disk" in step with the dentry cache, so a
// name dropped from the cache is found again as it now is.
unsigned long kfs_next_ino = 1000;

// Dropping const is allowed because the entries of kfs_disk are not const themselves. The warning
// of kfs_find about dangling pointers holds here too.
kfs_entry *kfs_find_mut(struct super_block *sb, unsigned long dir_ino, const struct qstr *q)
{
	return const_cast<kfs_entry *>(kfs_find(sb, dir_ino, (const char *)q->name, q->len));
}

bool kfs_dir_empty(struct super_block *sb, unsigned long ino)
{
	for (auto &e : kfs_disk)
		if (e.sb == sb && e.dir_ino == ino)
			return false;
	return true;
}

// The common path of create, mkdir, mknod, symlink and the creating open. The inode is made first
// and the entry is added to kfs_disk after the steps that can fail, so a failed creation leaves no
// name behind.
int kfs_make(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev, const char *target)
{
	if (ktest_fs.create_error)
		return ktest_fs.create_error;
	// New numbers count up from 1000, so tests that number their own entries should stay below
	// that within an instance.
	kfs_entry e{dir->i_super, dir->i_number, std::string((const char *)dentry->d_name.name, dentry->d_name.len),
		    kfs_next_ino++, mode, target ? target : "", false};
	struct inode *inode = kfs_iget_entry(dir->i_super, e.ino, mode, &e);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	inode->i_devno = dev;
	// Applies the directory's default ACL, which may change the inode's mode. On failure the inode
	// reference is still ours and is put.
	if (int err = simple_acl_create(dir, inode)) {
		iput(inode);
		return err;
	}
	// The entry takes the mode as the ACL left it; otherwise an inode rebuilt from kfs_disk would
	// differ from the first one.
	e.mode = inode->i_mode;
	kfs_disk.push_back(e);
	// The ".." of a new directory is a link to its parent.
	if (S_ISDIR(mode))
		inc_nlink(dir);
	d_instantiate(dentry, inode);
	return 0;
}

int kfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return kfs_make(dir, dentry, mode, 0, nullptr);
}
int kfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return kfs_make(dir, dentry, mode, 0, nullptr);
}
int kfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	return kfs_make(dir, dentry, mode, dev, nullptr);
}
int kfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *target)
{
	return kfs_make(dir, dentry, S_IFLNK | 0777, 0, target);
}

int kfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	kfs_disk.push_back({dir->i_super, dir->i_number,
			    std::string((const char *)dentry->d_name.name, dentry->d_name.len), inode->i_number,
			    inode->i_mode, "", false});
	inc_nlink(inode);
	// d_instantiate takes over one inode reference, so the new name needs its own beside that of
	// the old dentry.
	ihold(inode);
	d_instantiate(dentry, inode);
	return 0;
}

// The dentry's name is copied into a string first, because ktest_fs_remove_entry expects text
// ending in a null byte.
void kfs_forget_name(struct inode *dir, struct dentry *dentry)
{
	std::string name((const char *)dentry->d_name.name, dentry->d_name.len);
	ktest_fs_remove_entry(dir->i_super, dir->i_number, name.c_str());
}

int kfs_unlink(struct inode *dir, struct dentry *dentry)
{
	kfs_forget_name(dir, dentry);
	drop_nlink(dentry->d_inode);
	return 0;
}

int kfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!kfs_dir_empty(dir->i_super, dentry->d_inode->i_number))
		return -ENOTEMPTY;
	kfs_forget_name(dir, dentry);
	// The directory loses its name and its own "." together, so its count goes straight to zero.
	// The parent loses the link from "..": with one subdirectory it goes from 3 to 2.
	clear_nlink(dentry->d_inode);
	drop_nlink(dir);
	return 0;
}

// Changes the entries and link counts; the dentries are not moved here. Without RENAME_EXCHANGE an
// existing target is removed first, and then the source entry gets the new directory and name.
int kfs_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, unsigned int flags)
{
	struct super_block *sb = old_dir->i_super;
	kfs_entry *src = kfs_find_mut(sb, old_dir->i_number, &old_dentry->d_name);
	kfs_entry *dst = kfs_find_mut(sb, new_dir->i_number, &new_dentry->d_name);
	struct inode *target = new_dentry->d_inode;

	if (!src)
		return -ENOENT;
	if (flags & RENAME_EXCHANGE) {
		// Both names stay where they are and what they refer to is swapped, so directory and name
		// are left out of the swap.
		std::swap(src->ino, dst->ino);
		std::swap(src->mode, dst->mode);
		std::swap(src->target, dst->target);
		// Counts change only when a directory trades places with a non-directory. The modes are
		// already swapped: if src is now a directory, old_dir has gained one and new_dir has lost
		// one. Within a single directory the two steps cancel out.
		if (S_ISDIR(src->mode) != S_ISDIR(dst->mode)) {
			struct inode *to_dir = S_ISDIR(src->mode) ? old_dir : new_dir;
			struct inode *from_dir = S_ISDIR(src->mode) ? new_dir : old_dir;
			inc_nlink(to_dir);
			drop_nlink(from_dir);
		}
		return 0;
	}
	if (target) {
		if (S_ISDIR(target->i_mode) && !kfs_dir_empty(sb, target->i_number))
			return -ENOTEMPTY;
		// The target's entry must go before the source takes over its name, or two entries would
		// carry the same name.
		kfs_forget_name(new_dir, new_dentry);
		// Erasing the target's entry may have shifted the vector, so the earlier src pointer can
		// no longer be used.
		src = kfs_find_mut(sb, old_dir->i_number, &old_dentry->d_name);
		if (S_ISDIR(target->i_mode)) {
			clear_nlink(target);
			drop_nlink(new_dir);
		} else {
			drop_nlink(target);
		}
	}
	src->dir_ino = new_dir->i_number;
	src->name.assign((const char *)new_dentry->d_name.name, new_dentry->d_name.len);
	// A directory that changes parents takes its ".." link along. Within the same parent the
	// counts stay as they are.
	if (S_ISDIR(src->mode) && old_dir != new_dir) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	return 0;
}

// The combined lookup and open: looks the name up if the core has not,
// then opens (creating with O_CREAT), or only reports what it found, or
// (a broken file system) neither.
int kfs_atomic_open(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int flags, umode_t mode)
{
	struct dentry *found = nullptr;
	int err;

	ktest_fs.atomic_open++;
	ktest_fs.atomic_open_flags = flags;
	ktest_fs.atomic_open_mode = mode;
	if (ktest_fs.atomic_open_does == ktest_fs_hooks::atomic_says_nothing)
		return 0;
	if (d_in_lookup(dentry)) {
		// The lookup may return another dentry that already stands for the inode; that one is used
		// from here on, and its reference is held in found.
		found = kfs_lookup(dir, dentry, 0);
		if (IS_ERR(found))
			return (int)PTR_ERR(found);
		if (found)
			dentry = found;
	}
	// finish_no_open takes over the reference in found; null tells the core to go on with the
	// dentry it passed in.
	if (ktest_fs.atomic_open_does == ktest_fs_hooks::atomic_finds_only || (!dentry->d_inode && !(flags & O_CREAT)))
		return finish_no_open(file, found);
	if (!dentry->d_inode) {
		// Tells the core that the file was made by this very open and did not exist before.
		file->f_mode |= FMODE_CREATED;
		err = kfs_make(dir, dentry, mode, 0, nullptr);
		if (err)
			return err;
	}
	err = finish_open(file, dentry, nullptr);
	// The opened file holds its own reference to the dentry, so the one from the lookup is
	// returned. dput accepts null.
	dput(found);
	return err;
}

int kfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	ktest_fs.tmpfile++;
	if (ktest_fs.create_error)
		return ktest_fs.create_error;
	// No entry goes into kfs_disk, so a lookup cannot find the file by name. d_tmpfile then takes
	// the link count of 1 down to 0.
	struct inode *inode = kfs_iget_entry(dir->i_super, kfs_next_ino++, mode, nullptr);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	d_tmpfile(file, inode);
	return finish_open_simple(file, 0);
}

const struct inode_operations kfs_dir_iops = {
	.lookup = kfs_lookup,
	.permission = kfs_permission,
	.create = kfs_create,
	.link = kfs_link,
	.unlink = kfs_unlink,
	.symlink = kfs_symlink,
	.mkdir = kfs_mkdir,
	.rmdir = kfs_rmdir,
	.mknod = kfs_mknod,
	.rename = kfs_rename,
	.listxattr = kfs_listxattr,
	.tmpfile = kfs_tmpfile,
	.set_acl = simple_set_acl,
};
// The same directories with the combined lookup and open.
const struct inode_operations kfs_atomic_dir_iops = [] {
	// kfs_dir_iops stands earlier in this file, so it is ready when this copy is made, and the two
	// tables differ in atomic_open alone.
	struct inode_operations ops = kfs_dir_iops;
	ops.atomic_open = kfs_atomic_open;
	return ops;
}();
void kfs_put_text(void *arg) { kfree(arg); }
// Links without cached text: the body comes from here, a fresh copy each
// time (released by the walk), or a jump to ktest_fs.jump_to.
const char *kfs_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	// Skips the leading "@" that marks these links: the stored text "@jump" is read as "jump".
	const char *target = ((const char *)inode->i_fs_private) + 1;
	// A null dentry means a walk under RCU, which must not sleep, while the allocation below may.
	// -ECHILD makes the core repeat the walk with references, and get_link counts only that second
	// call.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	ktest_fs.get_link++;
	if (!strcmp(target, "jump")) {
		// nd_jump_link consumes a reference to the path. Taking one here keeps jump_to valid for
		// further jumps.
		path_get(&ktest_fs.jump_to);
		int err = nd_jump_link(&ktest_fs.jump_to);
		return err ? (const char *)ERR_PTR(err) : nullptr;
	}
	char *copy = kstrdup(target, GFP_KERNEL);
	if (!copy)
		return (const char *)ERR_PTR(-ENOMEM);
	set_delayed_call(done, kfs_put_text, copy);
	return copy;
}
const struct inode_operations kfs_link_iops = {
	.get_link = kfs_get_link,
	.listxattr = kfs_listxattr,
};
const struct inode_operations kfs_file_iops = {
	.listxattr = kfs_listxattr,
	.set_acl = simple_set_acl,
};
int kfs_open(struct inode *inode, struct file *file)
{
	ktest_fs.file_open++;
	// Counts down: with 2 set, the first two opens fail with -EOPENSTALE and the third returns
	// file_open_result.
	if (ktest_fs.file_open_stale > 0) {
		ktest_fs.file_open_stale--;
		return -EOPENSTALE;
	}
	return ktest_fs.file_open_result;
}
const struct file_operations kfs_fops = {
	.open = kfs_open,
};

// Handles: instances made exportable answer handles of the generic layout
// from the "disk", whose entries name each inode's parent, and their
// directories can be read so that a name can be found by inode number.
const kfs_entry *kfs_find_ino(struct super_block *sb, unsigned long ino)
{
	for (auto &e : kfs_disk)
		if (e.sb == sb && e.ino == ino)
			return &e;
	return nullptr;
}
// The root has no entry, so its number is answered from s_root. Other numbers need an entry;
// without one the handle is stale.
struct dentry *kfs_dentry_of_ino(struct super_block *sb, unsigned long ino)
{
	if (ino == 1)
		return dget(sb->s_root);
	const kfs_entry *e = kfs_find_ino(sb, ino);
	if (!e)
		return (struct dentry *)ERR_PTR(-ESTALE);
	// d_obtain_alias takes over the inode reference and passes an error pointer through, so no
	// check is needed between the calls.
	return d_obtain_alias(kfs_iget_entry(sb, e->ino, e->mode, e));
}
struct dentry *kfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	// The length counts 32-bit words: two hold the inode number and generation, and two more hold
	// the same for the parent. The generation is not compared.
	if (fh_len < 2 || (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT))
		return nullptr;
	return kfs_dentry_of_ino(sb, fid->raw[0]);
}
struct dentry *kfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	if (fh_len < 4 || fh_type != FILEID_INO32_GEN_PARENT)
		return nullptr;
	// Word 2 holds the parent's inode number, which is why at least four words are required above.
	return kfs_dentry_of_ino(sb, fid->raw[2]);
}
// The parent comes from the child's entry. For a child of the root, dir_ino is 1 and
// kfs_dentry_of_ino returns s_root.
struct dentry *kfs_get_parent(struct dentry *child)
{
	const kfs_entry *e = kfs_find_ino(child->d_sb, child->d_inode->i_number);
	if (!e)
		return (struct dentry *)ERR_PTR(-ESTALE);
	return kfs_dentry_of_ino(child->d_sb, e->dir_ino);
}
const struct export_operations kfs_export_ops = {
	.fh_to_dentry = kfs_fh_to_dentry,
	.fh_to_parent = kfs_fh_to_parent,
	.get_parent = kfs_get_parent,
};
int kfs_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *dir = file_inode(file);
	if (!dir_emit_dots(file, ctx))
		return 0;
	// Positions 0 and 1 belong to "." and "..", so the directory's entries count from 2. With
	// ctx->pos at 3 the first entry is skipped, the second is emitted, and pos becomes 4.
	loff_t i = 2;
	for (auto &e : kfs_disk) {
		if (e.sb != dir->i_super || e.dir_ino != dir->i_number)
			continue;
		if (i++ < ctx->pos)
			continue;
		// A refused entry does not advance pos, so the next call offers the same entry again.
		if (!dir_emit(ctx, e.name.c_str(), (int)e.name.size(), e.ino, fs_umode_to_dtype(e.mode)))
			return 0;
		ctx->pos++;
	}
	return 0;
}
const struct file_operations kfs_export_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kfs_readdir,
	.open = kfs_open,
};

// A positive answer keeps the cached dentry and 0 drops it. A test's own callback takes precedence
// over revalidate_stale.
int kfs_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	ktest_fs.d_revalidate++;
	if (ktest_fs.revalidate)
		return ktest_fs.revalidate(dentry, flags);
	return ktest_fs.revalidate_stale ? 0 : 1;
}

struct vfsmount *kfs_d_automount(struct path *path)
{
	ktest_fs.d_automount++;
	return ktest_fs.automount ? ktest_fs.automount(path) : nullptr;
}
// A nonzero answer makes the core drop the dentry at its last put and not keep it cached.
int kfs_d_delete(const struct dentry *dentry)
{
	ktest_fs.d_delete++;
	return ktest_fs.delete_on_put;
}

void kfs_d_release(struct dentry *dentry) { ktest_fs.d_release++; }

// Folds A to Z before hashing, so "DIR" and "dir" get the same hash. It must agree with
// kfs_d_compare: names that compare equal but hash differently would never meet in the cache.
int kfs_d_hash(const struct dentry *dentry, struct qstr *q)
{
	unsigned long hash = init_name_hash(dentry);
	for (u32 i = 0; i < q->len; i++) {
		unsigned char c = q->name[i];
		hash = partial_name_hash(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c, hash);
	}
	q->hash = end_name_hash(hash);
	return 0;
}

int kfs_d_compare(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name)
{
	// Zero means equal, as in strcmp. Lengths are compared first so that a mere prefix does not
	// match.
	return len != name->len || strncasecmp(str, (const char *)name->name, len);
}

const struct dentry_operations kfs_dops = {
	.d_revalidate = kfs_d_revalidate,
	.d_delete = kfs_d_delete,
	.d_release = kfs_d_release,
	.d_automount = kfs_d_automount,
};

const struct dentry_operations kfs_ci_dops = {
	.d_revalidate = kfs_d_revalidate,
	.d_hash = kfs_d_hash,
	.d_compare = kfs_d_compare,
	.d_delete = kfs_d_delete,
	.d_release = kfs_d_release,
};

// Serves both the context-based and the legacy mounts. The context is not read, which lets
// kfs_legacy_fill_super pass an empty one.
int kfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	ktest_fs.fill_super++;
	if (ktest_fs.fill_error)
		return ktest_fs.fill_error;
	sb->s_magic = 0x6b746673;
	// Must be set before new_inode, which allocates the root through kfs_alloc_inode.
	sb->s_op = &kfs_super_ops;
	if (ktest_fs.xattrs) {
		sb->s_xattr = kfs_xattr_handlers;
		sb->s_flags |= SB_POSIXACL;
	}
	// The dentry operations must be in place before d_make_root, because a dentry takes them from
	// the super block when it is allocated. The case-insensitive table wins if both switches are
	// set.
	if (ktest_fs.case_insensitive)
		sb->s_d_op = &kfs_ci_dops;
	else if (ktest_fs.dentry_ops)
		sb->s_d_op = &kfs_dops;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_number = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &kfs_dir_iops;
	root->i_fops = &kfs_fops;
	root->i_atime_ts = root->i_mtime_ts = root->i_ctime_ts = current_time(root);
	set_nlink(root, 2);
	// kfs_drop_inode treats an unhashed inode as one to evict, so the root is hashed by hand;
	// new_inode does not do that.
	insert_inode_hash(root);
	// Takes over the inode reference, also on failure, so there is no iput here.
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int kfs_get_tree(struct fs_context *fc)
{
	// Reports success without setting fc->root, to test how the caller handles such a file system.
	if (ktest_fs.get_tree_forgets_root)
		return 0;
	// With single set, mounts share one super block; otherwise each mount gets its own.
	if (ktest_fs.single)
		return get_tree_single(fc, kfs_fill_super);
	return get_tree_nodev(fc, kfs_fill_super);
}

void kfs_forget_disk(struct super_block *sb)
{
	std::erase_if(kfs_disk, [sb](const kfs_entry &e) { return e.sb == sb; });
}

void kfs_kill_sb(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	// Entries are matched by super-block address, so they must be gone before that address can be
	// used again.
	kfs_forget_disk(sb);
	if (ktest_fs.kill_gate)
		wait_for_completion(ktest_fs.kill_gate);
	// The device number is freed last, so it cannot be given to another instance while this one
	// still waits at the gate.
	free_anon_bdev(dev);
}

int kfs_bdev_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, kfs_fill_super); }

// ktestfs's working state of one context, copied by dup.
struct kfs_context {
	unsigned int mode;
	unsigned int uid;
	bool acl;
	// Counts how often the option was given, which tells "noacl" from no option at all: acl is
	// false in both cases.
	int acl_given;
	int cache;
};

int kfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct kfs_context *)fc->fs_private;
	struct fs_parse_result result;
	int opt = __fs_parse(&fc->log, ktest_fs_parameters, param, &result);

	if (opt < 0) {
		// -ENOPARAM means the name is not one of ours. It is returned for the core to handle, as
		// with "source", and is not counted as an error.
		if (opt != -ENOPARAM)
			ktest_fs.parse_error++;
		return opt;
	}
	switch (opt) {
	case ktest_opt_mode:
		ctx->mode = result.uint_32;
		break;
	case ktest_opt_uid:
		ctx->uid = result.uint_32;
		break;
	case ktest_opt_acl:
		// "acl" gives true and "noacl" gives false; both arrive under the same option number.
		ctx->acl = result.boolean;
		ctx->acl_given++;
		break;
	case ktest_opt_cache:
		ctx->cache = (int)result.uint_32;
		break;
	}
	return 0;
}

// Copies the parsed options to ktest_fs, where a test can still read them after the context has
// been freed.
void kfs_note(struct fs_context *fc)
{
	auto *ctx = (struct kfs_context *)fc->fs_private;
	ktest_fs.mode = ctx->mode;
	ktest_fs.uid = ctx->uid;
	ktest_fs.acl = ctx->acl;
	ktest_fs.acl_given = ctx->acl_given;
	ktest_fs.cache = ctx->cache;
}

int kfs_get_tree_noted(struct fs_context *fc)
{
	// Noted before the tree is made, so the options are visible even if that fails.
	kfs_note(fc);
	return kfs_get_tree(fc);
}

int kfs_reconfigure(struct fs_context *fc)
{
	ktest_fs.reconfigure++;
	kfs_note(fc);
	return 0;
}

int kfs_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	// Each context needs its own copy, since kfs_free frees fs_private once per context.
	auto *ctx = (struct kfs_context *)kmemdup(src_fc->fs_private, sizeof(struct kfs_context), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	fc->fs_private = ctx;
	return 0;
}

void kfs_free(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_operations kfs_context_ops = {
	.free = kfs_free,
	.dup = kfs_dup,
	.parse_param = kfs_parse_param,
	.get_tree = kfs_get_tree_noted,
	.reconfigure = kfs_reconfigure,
};

const struct fs_context_operations kfs_bdev_context_ops = {
	.get_tree = kfs_bdev_get_tree,
};

int kfs_init_fs_context(struct fs_context *fc)
{
	auto *ctx = (struct kfs_context *)kzalloc(sizeof(struct kfs_context), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	// The default when no "mode" option is given; the other fields start at zero.
	ctx->mode = 0755;
	fc->fs_private = ctx;
	fc->ops = &kfs_context_ops;
	return 0;
}

// The legacy type: a mount entry with a fill_super of the old kind and a
// remount_fs, both recording the option string they were handed.
void kfs_note_legacy(void *data)
{
	// Null and empty option strings leave the same legacy_data, so this flag tells them apart.
	ktest_fs.legacy_data_null = !data;
	strscpy(ktest_fs.legacy_data, data ? (const char *)data : "", sizeof(ktest_fs.legacy_data));
}

int kfs_legacy_remount(struct super_block *sb, int *flags, char *data)
{
	ktest_fs.remount_fs++;
	ktest_fs.remount_flags = (unsigned int)*flags;
	kfs_note_legacy(data);
	return 0;
}

struct super_operations kfs_legacy_super_ops;

int kfs_legacy_fill_super(struct super_block *sb, void *data, int silent)
{
	struct fs_context dummy = {};
	int ret = kfs_fill_super(sb, &dummy);
	if (ret)
		return ret;
	// The table is copied from kfs_super_ops on the first legacy mount; a set remount_fs shows
	// that this has been done.
	if (!kfs_legacy_super_ops.remount_fs) {
		kfs_legacy_super_ops = kfs_super_ops;
		kfs_legacy_super_ops.remount_fs = kfs_legacy_remount;
	}
	sb->s_op = &kfs_legacy_super_ops;
	return 0;
}

struct dentry *kfs_legacy_mount(struct file_system_type *type, int flags, const char *dev_name, void *data)
{
	ktest_fs.legacy_mount++;
	kfs_note_legacy(data);
	return mount_nodev(type, flags, data, kfs_legacy_fill_super);
}

int kfs_bdev_init_fs_context(struct fs_context *fc)
{
	fc->ops = &kfs_bdev_context_ops;
	return 0;
}

} // namespace

struct file_system_type ktest_fs_type = {
	.name = "ktestfs",
	.fs_flags = 0,
	.init_fs_context = kfs_init_fs_context,
	.parameters = ktest_fs_parameters,
	.kill_sb = kfs_kill_sb,
};

const struct constant_table ktest_fs_cache_names[] = {
	{"none", ktest_cache_none},
	{"loose", ktest_cache_loose},
	{"strict", ktest_cache_strict},
	{},
};

// "mode" (octal), "uid" (any base), a flag "acl" that "noacl" negates and
// an enum "cache".
const struct fs_parameter_spec ktest_fs_parameters[] = {
	{"mode", fs_param_is_u32, ktest_opt_mode, 0, fs_param_base(8)},
	{"uid", fs_param_is_u32, ktest_opt_uid, 0, fs_param_base(0)},
	{"acl", nullptr, ktest_opt_acl, fs_param_neg_with_no, nullptr},
	{"cache", fs_param_is_enum, ktest_opt_cache, 0, ktest_fs_cache_names},
	{},
};

// With no init_fs_context, the core goes through .mount and hands over the options as one string.
struct file_system_type ktest_legacy_fs_type = {
	.name = "ktestoldfs",
	.fs_flags = 0,
	.init_fs_context = nullptr,
	.parameters = nullptr,
	.mount = kfs_legacy_mount,
	.kill_sb = kfs_kill_sb,
};

struct file_system_type ktest_bdev_fs_type = {
	.name = "ktestbdevfs",
	.fs_flags = FS_REQUIRES_DEV,
	.init_fs_context = kfs_bdev_init_fs_context,
	.kill_sb = kill_block_super,
};

// Returns null on failure, with the context already released. Otherwise the caller owns it and
// ends it with put_fs_context or ktest_fs_mount_context.
struct fs_context *ktest_fs_context(struct file_system_type *type, unsigned int sb_flags, const char *source)
{
	struct fs_context *fc = fs_context_for_mount(type, sb_flags);
	if (IS_ERR(fc))
		return nullptr;
	if (source && vfs_parse_fs_string(fc, "source", source, strlen(source))) {
		put_fs_context(fc);
		return nullptr;
	}
	return fc;
}

struct super_block *ktest_fs_mount(struct file_system_type *type, unsigned int sb_flags, const char *source)
{
	struct fs_context *fc = ktest_fs_context(type, sb_flags, source);
	if (!fc)
		return (struct super_block *)ERR_PTR(-ENOMEM);
	return ktest_fs_mount_context(fc);
}

// Consumes the context whether or not the mount succeeds. The caller gets a super block to be
// released with ktest_fs_umount.
struct super_block *ktest_fs_mount_context(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);
	if (err) {
		put_fs_context(fc);
		return (struct super_block *)ERR_PTR(err);
	}
	struct super_block *sb = fc->root->d_sb;
	// What a mount keeps: the root and an active reference.
	dget(fc->root);
	// The context's own root and active reference go with put_fs_context below; without these
	// extra ones the instance would be shut down there.
	atomic_inc(&sb->s_active);
	// vfs_get_tree returns with s_umount held for writing.
	up_write(&sb->s_umount);
	put_fs_context(fc);
	return sb;
}

void ktest_fs_umount(struct super_block *sb)
{
	// The root reference goes first, because shutting down the super block expects no dentry to be
	// in use.
	dput(sb->s_root);
	deactivate_super(sb);
}

// Makes a mount by hand that is attached nowhere. It holds the root dentry but no active reference
// to the super block, so ktest_mount_free must come before ktest_fs_umount.
struct vfsmount *ktest_mount_new(struct super_block *sb, int mnt_flags)
{
	auto *mnt = new struct mount();
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_list);
	mnt->mnt.mnt_root = dget(sb->s_root);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_flags = mnt_flags;
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	mnt->mnt_count = 1;
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	return &mnt->mnt;
}

void ktest_mount_free(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	list_del(&mnt->mnt_instance);
	dput(m->mnt_root);
	// Matches the new in ktest_mount_new; mounts made by the core must not come here.
	delete mnt;
}

int ktest_mount_writers(struct vfsmount *m) { return real_mount(m)->mnt_writers; }

// Adds the name to kfs_disk alone. A negative dentry already cached for it still hides the entry,
// and the directory's link count does not change.
void ktest_fs_add_entry(struct super_block *sb, unsigned long dir_ino, const char *name, unsigned long ino,
			umode_t mode)
{
	kfs_disk.push_back({sb, dir_ino, name, ino, mode});
}

// Matches the exact spelling even on case-insensitive instances, and leaves a cached dentry in
// place.
void ktest_fs_remove_entry(struct super_block *sb, unsigned long dir_ino, const char *name)
{
	std::erase_if(kfs_disk, [&](const kfs_entry &e) {
		return e.sb == sb && e.dir_ino == dir_ino && e.name == name;
	});
}

void ktest_fs_make_exportable(struct super_block *sb)
{
	sb->s_export_op = &kfs_export_ops;
	// The root inode exists already and is switched here. Later directories get the table from
	// kfs_iget_entry, so call this before looking any up.
	sb->s_root->d_inode->i_fops = &kfs_export_dir_fops;
}

struct inode *ktest_fs_iget(struct super_block *sb, unsigned long ino, umode_t mode)
{
	// Without an entry, a new symlink inode gets no text and no inode is marked as an automount
	// point.
	return kfs_iget_entry(sb, ino, mode, nullptr);
}

void ktest_fs_add_symlink(struct super_block *sb, unsigned long dir_ino, const char *name, unsigned long ino,
			  const char *target)
{
	kfs_disk.push_back({sb, dir_ino, name, ino, S_IFLNK | 0777, target, false});
}

void ktest_fs_add_automount(struct super_block *sb, unsigned long dir_ino, const char *name, unsigned long ino)
{
	kfs_disk.push_back({sb, dir_ino, name, ino, S_IFDIR | 0755, "", true});
}

namespace {
struct inode *kfs_iget_entry(struct super_block *sb, unsigned long ino, umode_t mode, const kfs_entry *e)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// The inode was cached already and is returned as it stands: mode and e matter only the first
	// time a number is read.
	if (!(inode->i_state_bits & IST_NEW))
		return inode;
	inode->i_mode = mode;
	inode->i_op = S_ISDIR(mode) ? (ktest_fs.atomic_open_dirs ? &kfs_atomic_dir_iops : &kfs_dir_iops)
		      : S_ISLNK(mode) ? &kfs_link_iops
				      : &kfs_file_iops;
	if (!S_ISLNK(mode))
		inode->i_fops = S_ISDIR(mode) && sb->s_export_op == &kfs_export_ops ? &kfs_export_dir_fops : &kfs_fops;
	if (S_ISLNK(mode) && e) {
		char *text = kstrdup(e->target.c_str(), GFP_KERNEL);
		// Text starting with "@" goes to i_fs_private, so the core finds no cached link and calls
		// kfs_get_link. Other text is used directly from i_link.
		if (text[0] == '@')
			inode->i_fs_private = text;
		else
			inode->i_special.i_link = text;
		inode->i_size = (loff_t)strlen(text);
	}
	if (e && e->automount)
		inode->i_attr_flags |= IFL_AUTOMOUNT;
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	set_nlink(inode, S_ISDIR(mode) ? 2 : 1);
	// Others asking for the same number wait until this call, so the fields must be filled in
	// before it.
	unlock_new_inode(inode);
	return inode;
}
} // namespace

// Walks by dentries alone, without following symlinks or crossing mounts. For "dir/sub" it looks
// up "dir", drops the root reference, then looks up "sub" in it. The caller gets a reference or an
// error pointer.
struct dentry *ktest_fs_walk(struct dentry *root, const char *path)
{
	struct dentry *d = dget(root);
	char name[256];

	// A missing name on the way ends the walk at its negative dentry.
	while (*path && d->d_inode) {
		size_t len = 0;
		while (path[len] && path[len] != '/')
			len++;
		// The buffer keeps one byte for the closing null, so names of up to 255 bytes fit.
		if (len >= sizeof(name)) {
			dput(d);
			return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
		}
		memcpy(name, path, len);
		name[len] = 0;
		struct dentry *next = ktest_fs_lookup(d, name);
		dput(d);
		if (IS_ERR(next))
			return next;
		d = next;
		path += len;
		if (*path == '/')
			path++;
	}
	return d;
}

// Looks in the dentry cache first and asks the file system on a miss, as a path walk does. The
// result is a referenced dentry, possibly negative, or an error pointer.
struct dentry *ktest_fs_lookup(struct dentry *parent, const char *name)
{
	struct qstr q = qstr_init(name, (u32)strlen(name));
	q.hash = full_name_hash(parent, name, q.len);
	if (parent->d_flags & DCACHE_OP_HASH)
		parent->d_op->d_hash(parent, &q);

	struct dentry *dentry = d_lookup(parent, &q);
	if (dentry) {
		if (!(dentry->d_flags & DCACHE_OP_REVALIDATE))
			return dentry;
		int valid = dentry->d_op->d_revalidate(dentry, 0);
		if (valid > 0)
			return dentry;
		if (valid < 0) {
			dput(dentry);
			return (struct dentry *)ERR_PTR(valid);
		}
		// An answer of 0 means stale: the dentry is unhashed so that the fresh lookup below does
		// not find it again.
		d_invalidate(dentry);
		dput(dentry);
	}

	struct inode *dir = parent->d_inode;
	// Parallel lookups of the same name wait on this queue. It lives on the stack, so
	// d_lookup_done has to run before the function returns.
	struct wait_queue_head wq;
	init_waitqueue_head(&wq);
	inode_lock_shared(dir);
	dentry = d_alloc_parallel(parent, &q, &wq);
	// If another task has finished the same lookup meanwhile, the dentry is no longer in lookup
	// and is used as it is.
	if (!IS_ERR(dentry) && d_in_lookup(dentry)) {
		struct dentry *old = dir->i_op->lookup(dir, dentry, 0);
		d_lookup_done(dentry);
		// The file system may return a different dentry or an error pointer; either replaces the
		// one allocated here.
		if (old) {
			dput(dentry);
			dentry = old;
		}
	}
	inode_unlock_shared(dir);
	return dentry;
}

// Links the mount in under the mount hash lock; the hash entry for parent and dentry is what lets
// a path walk cross into it. No reference is taken on where, so the caller must hold it until
// ktest_mount_detach.
void ktest_mount_attach(struct vfsmount *m, struct vfsmount *parent, struct dentry *where)
{
	struct mountpoint *mp = get_mountpoint(where);
	ASSERT_FALSE(IS_ERR(mp));
	struct mount *mnt = real_mount(m), *p = real_mount(parent);
	lock_mount_hash();
	mnt->mnt_parent = p;
	mnt->mnt_mountpoint = where;
	mnt->mnt_mp = mp;
	hlist_add_head(&mnt->mnt_mp_list, &mp->m_list);
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(parent, where));
	list_add_tail(&mnt->mnt_child, &p->mnt_mounts);
	unlock_mount_hash();
}

void ktest_mount_detach(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	// Saved before the field is cleared, because put_mountpoint needs it after the lock is
	// released.
	struct mountpoint *mp = mnt->mnt_mp;
	lock_mount_hash();
	hlist_del_init(&mnt->mnt_mp_list);
	hlist_del_init_rcu(&mnt->mnt_hash);
	list_del_init(&mnt->mnt_child);
	// A mount that is its own parent, placed at its own root, counts as unattached.
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = m->mnt_root;
	mnt->mnt_mp = nullptr;
	unlock_mount_hash();
	put_mountpoint(mp);
}

namespace {
struct vfsmount *tree_mount()
{
	struct fs_context *fc = ktest_fs_context(&ktest_fs_type, 0);
	EXPECT_NE(fc, nullptr);
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	EXPECT_FALSE(IS_ERR(mnt));
	return mnt;
}
} // namespace

void ktest_tree::setup()
{
	// Set after the reset and before the mounts, since kfs_fill_super chooses the dentry
	// operations.
	ktest_fs.dentry_ops = true;
	a = tree_mount();
	b = tree_mount();
	// Keeps walks and reads in the tests from updating access times.
	a->mnt_flags |= MNT_NOATIME;
	b->mnt_flags |= MNT_NOATIME;
	struct super_block *sa = a->mnt_sb, *sbb = b->mnt_sb;
	ktest_fs_add_entry(sa, 1, "dir", 2, S_IFDIR | 0755);
	ktest_fs_add_entry(sa, 2, "file", 3, S_IFREG | 0644);
	ktest_fs_add_entry(sa, 2, "sub", 4, S_IFDIR | 0755);
	ktest_fs_add_symlink(sa, 2, "toabs", 13, "/sub");
	ktest_fs_add_entry(sa, 1, "file", 5, S_IFREG | 0644);
	ktest_fs_add_entry(sa, 1, "mnt", 6, S_IFDIR | 0755);
	// Inode numbers are per super block, so 2 here does not clash with "dir" in the first mount.
	ktest_fs_add_entry(sbb, 1, "inner", 2, S_IFDIR | 0755);
	ktest_fs_add_entry(sa, 1, "tmp", 30, S_IFDIR | 01777);
	ktest_fs_add_symlink(sa, 30, "lnk", 31, "/dir");
	ktest_fs_add_symlink(sa, 1, "abs", 10, "/dir");
	ktest_fs_add_symlink(sa, 1, "root", 11, "/");
	// A chain of links: c1 leads to c2 and so on up to c41, which leads to "file". Starting at c1
	// follows 41 links, at c2 40, so a test picks the length by the name it starts from.
	for (int i = 1; i <= 41; i++) {
		std::string name = "c" + std::to_string(i);
		std::string target = i == 41 ? "file" : "c" + std::to_string(i + 1);
		ktest_fs_add_symlink(sa, 1, name.c_str(), 100 + (unsigned long)i, target.c_str());
	}
	// The "/." left over after each link makes the walk return to the outer text, so these links
	// nest, unlike the chain above.
	ktest_fs_add_symlink(sa, 1, "n1", 51, "n2/.");
	ktest_fs_add_symlink(sa, 1, "n2", 52, "n3/.");
	ktest_fs_add_symlink(sa, 1, "n3", 53, "dir");
	ktest_fs_add_symlink(sa, 1, "jump", 54, "@jump");
	ktest_fs_add_automount(sa, 1, "autod", 20);
	ktest_fs_add_entry(sa, 1, "dev", 40, S_IFDIR | 0755);
	ktest_fs_add_entry(sa, 40, "pts", 41, S_IFDIR | 0755);
	ktest_fs_add_entry(sa, 40, "ptmx", 42, S_IFCHR | 0666);

	// Takes references to the old root and working directory, which teardown puts back and then
	// drops.
	get_fs_root(current->fs, &saved_root);
	get_fs_pwd(current->fs, &saved_pwd);
	struct path r = {a, a->mnt_root};
	set_fs_root(current->fs, &r);
	set_fs_pwd(current->fs, &r);
	// Resolved after the root was switched, so "/mnt" is the one in this tree. The reference is
	// kept until teardown because ktest_mount_attach only borrows the dentry.
	mnt_point = walk("/mnt");
	ktest_mount_attach(b, a, mnt_point.dentry);
	b_attached = true;
}

// Undoes setup in an order that matters: the task leaves the tree first, b is detached while
// mnt_point still holds its dentry, and then the references go. The final settle runs what the
// last puts deferred.
void ktest_tree::teardown()
{
	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	if (b_attached)
		ktest_mount_detach(b);
	path_put(&mnt_point);
	mntput(b);
	mntput(a);
	ktest_vfs_settle();
}

// The returned path holds references that the caller drops with path_put.
struct path ktest_tree::walk(const char *name, unsigned int flags)
{
	struct path p = {};
	int err = kern_path(name, flags, &p);
	EXPECT_EQ(err, 0) << name;
	return p;
}

void ktest_tree::set_pwd(const char *name)
{
	struct path p = walk(name);
	set_fs_pwd(current->fs, &p);
	// set_fs_pwd has taken its own reference, so the one from walk is dropped.
	path_put(&p);
}

void ktest_tree_test::SetUp()
{
	host_user_reset();
	// Must come before tree.setup, which turns on a switch that a reset would clear again.
	ktest_fs_reset();
	tree.setup();
}

void ktest_tree_test::TearDown()
{
	tree.teardown();
	host_user_reset();
}

void ktest_names_test::SetUp()
{
	ktest_tree_test::SetUp();
	saved_umask = current->fs->umask;
	// A fixed umask makes created modes predictable: 0666 becomes 0644. The old value is put back
	// in TearDown.
	current->fs->umask = 022;
}

void ktest_names_test::TearDown()
{
	current->fs->umask = saved_umask;
	ktest_tree_test::TearDown();
}

// Returns null if the name cannot be resolved. The path reference is dropped before returning, so
// the inode is borrowed and valid only while something else keeps it.
struct inode *ktest_names_test::inode_of(const char *name, unsigned int flags)
{
	struct path p;
	if (kern_path(name, flags, &p))
		return nullptr;
	struct inode *i = p.dentry->d_inode;
	path_put(&p);
	return i;
}

// The name is resolved against the current root, so a second call starts from the root set by the
// first. Teardown restores the original.
void ktest_tree::set_root(const char *name)
{
	struct path p = walk(name);
	set_fs_root(current->fs, &p);
	path_put(&p);
}
