// Path names: the kernel's copy of a name a caller passes, the name hash
// the dentry cache keys on, the references a path carries, the permission
// checks every name operation applies, the walk from a name to a path
// (lock-free first, then with references, then revalidating everything)
// and the one-name lookups and mount steps built from the walk's pieces.
#include <zelvo/namei.h>
#include <zelvo/posix_acl.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/lockref.h>
#include <zelvo/wait.h>
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/device_cgroup.h>
#include <zelvo/pagemap.h>
#include <zelvo/mm.h>
#include <zelvo/writeback.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <zelvo/kdev_t.h>
#include <zelvo/fsnotify.h>
#include <zelvo/filelock.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include "mount.h"
#include "internal.h"
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/mnt_idmapping.h>

// Turns names into paths, opened files, or a locked parent directory with a last component that
// the create, delete, link and rename calls act on. A name is copied into a counted filename
// record and a nameidata on the caller's stack walks it component by component, with walks inside
// walks chained through current->nameidata. While an attempt runs under RCU it borrows its
// pointers and sequence counts vouch for them; -ECHILD asks for an attempt that holds references
// and -ESTALE for one with WALK_REVAL. An attempt ends in walk_terminate, which drops what is
// still held in the nameidata, so a result is copied out and cleared there first. The calls that
// change a directory take write access to the mount, then the directory lock, then look the last
// component up again, and they consume the filename they are given.
struct kmem_cache *names_cachep;

/* ---- Names copied in ---- */

// The long form's header: only its fields are used, so one character of inline area is enough.
#define LONG_NAME_HEADER_SIZE offsetof(struct filename, inline_name[1])

// Copies a user's name, trying the inline area first so that a short name needs one allocation. Of
// the flags, WALK_EMPTY is the one looked at. empty receives 1 for an empty name and is otherwise
// left alone, so the caller initialises it. On success the caller owns one reference and ends it
// with putname; failures are error pointers.
struct filename *getname_with_flags(const char __user *filename, int flags, int *empty)
{
	struct filename *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);

	char *kname = (char *)result->inline_name;
	result->name = kname;
	long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (len < 0) {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(len);
	}

	// No terminator inside the inline area: the whole object becomes the
	// buffer and a small header of its own carries the fields.
	if (len == (long)EMBEDDED_NAME_MAX) {
		// The text now begins at the start of the object and not at inline_name, so the user
		// string is read again from its first character. From here on the record is in two pieces,
		// which putname recognises by name differing from inline_name.
		kname = (char *)result;
		result = (struct filename *)kzalloc(LONG_NAME_HEADER_SIZE, GFP_KERNEL);
		if (!result) {
			kmem_cache_free(names_cachep, kname);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		result->name = kname;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		// strncpy_from_user returns the length without the terminator, or the full count when it
		// found none. PATH_MAX therefore means that no NUL fitted, and the longest accepted name
		// has PATH_MAX - 1 characters.
		if (len < 0 || len == PATH_MAX) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
		}
	}

	// Set before the test for an empty name, because the refusal goes through putname, which warns
	// and frees nothing while the count is zero.
	atomic_set(&result->refcount, 1);
	if (!len) {
		// The caller learns the name was empty even when it is refused.
		if (empty)
			*empty = 1;
		if (!(flags & WALK_EMPTY)) {
			putname(result);
			return (struct filename *)ERR_PTR(-ENOENT);
		}
	}
	result->user_ptr = filename;
	result->audit_slot = nullptr;
	return result;
}

struct filename *getname(const char __user *filename) { return getname_with_flags(filename, 0, nullptr); }

// Translates AT_EMPTY_PATH into the walk's own flag. Other bits of uflags are ignored here and are
// left for the caller to check.
struct filename *getname_at_flags(const char __user *filename, int uflags)
{
	return getname_with_flags(filename, (uflags & AT_EMPTY_PATH) ? WALK_EMPTY : 0, nullptr);
}

// The counterpart of getname for a string already in the kernel. len includes the terminator, so
// EMBEDDED_NAME_MAX - 1 characters still fit inline and PATH_MAX - 1 is the limit. An empty string
// is accepted at this point; lookup_name refuses it later unless WALK_EMPTY is set.
struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);

	if (len <= EMBEDDED_NAME_MAX) {
		result->name = result->inline_name;
	} else if (len <= PATH_MAX) {
		// The object already allocated becomes the text buffer and this small header becomes the
		// record, the same two-piece layout a long user name gets.
		struct filename *tmp = (struct filename *)kmalloc(LONG_NAME_HEADER_SIZE, GFP_KERNEL);
		if (!tmp) {
			kmem_cache_free(names_cachep, result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = (const char *)result;
		result = tmp;
	} else {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	}
	memcpy((char *)result->name, filename, len);
	result->user_ptr = nullptr;
	result->audit_slot = nullptr;
	atomic_set(&result->refcount, 1);
	return result;
}

// Null and error pointers are ignored, which lets callers put a name without testing whether the
// copy succeeded. The last put frees one object for the inline form, two for the long one.
void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	// A put after the last one would free the record twice.
	if (WARN_ON_ONCE(!atomic_read(&name->refcount)))
		return;
	if (!atomic_dec_and_test(&name->refcount))
		return;
	if (name->name != name->inline_name) {
		// The buffer goes first, because its address is read from the header.
		kmem_cache_free(names_cachep, (void *)name->name);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

/* ---- The name hash ---- */

u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
	// The salt is the parent dentry for the callers here, so equal names in different directories
	// hash apart. Characters are added as unsigned values, so bytes above 127 do not depend on the
	// sign of char. hash_name has to arrive at the same value for the same component, or a child
	// hashed by one would not be found by the other.
	unsigned long hash = init_name_hash(salt);

	while (len--)
		hash = partial_name_hash((unsigned char)*name++, hash);
	return end_name_hash(hash);
}

// Hashes up to the terminator and packs hash and length into one 64-bit value, so one scan of the
// string yields both.
u64 hashlen_string(const void *salt, const char *name)
{
	unsigned long hash = init_name_hash(salt);
	u32 len = 0;

	for (unsigned char c; (c = (unsigned char)name[len]) != 0; len++)
		hash = partial_name_hash(c, hash);
	return hashlen_create(end_name_hash(hash), len);
}

/* ---- Paths ---- */

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

// The reverse order of path_get: the dentry is dropped while its mount is still held.
void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

/* ---- Permission checks ---- */

int sysctl_protected_symlinks;
// These four switches start at 0, which means no restriction. The two for links are on or off;
// those for fifos and regular files also take 2, which extends the rule from world-writable sticky
// directories to group-writable ones.
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

// The access ACL's say, where ACLs are on: -EAGAIN (no ACL) leaves the
// decision to the group and other bits. In RCU mode only a cached ACL may
// be used, and one not read yet makes the walk leave RCU mode.
static int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct posix_acl *acl;

	if (mask & PERM_NOT_BLOCK) {
		acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		if (is_uncached_acl(acl))
			return -ECHILD;
		// Nothing is released on this path: the RCU lookup gives out a borrowed ACL, while the one
		// from get_inode_acl below is counted and has to be given back.
		return posix_acl_permission(idmap, inode, acl, mask);
	}
	acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (!acl)
		return -EAGAIN;
	int error = posix_acl_permission(idmap, inode, acl, mask);
	posix_acl_release(acl);
	return error;
}

// The mode bits' (and ACL's) decision: the owner by the owner bits alone,
// the group bits only when they differ from the other bits where asked.
static int acl_permission_check(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	// The owner's case is settled here without a look at the other bits: with mode 0077 the owner
	// is refused what everybody else may do. The shift brings the owner bits down to where mask
	// has its own, so for mode 0640 the request is compared with 6.
	if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
		mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
		return (mask & ~(mode >> 6)) ? -EACCES : 0;
	}
	// With an ACL in place the group bits carry its mask, so when they are zero its named entries
	// could grant nothing and the lookup is skipped.
	if ((inode->i_super->s_flags & SB_POSIXACL) && (mode & S_IRWXG)) {
		int error = check_acl(idmap, inode, mask);
		if (error != -EAGAIN)
			return error;
	}
	mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
	// For mode 0640 the expression ends in octal 4, because group and others differ in the read
	// bit. A read therefore asks for the group membership, while a write is refused in either case
	// and does not ask.
	if (mask & (mode ^ (mode >> 3))) {
		if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode)))
			mode >>= 3;
	}
	return (mask & ~mode) ? -EACCES : 0;
}

// Capabilities are consulted only after -EACCES. Other results pass straight through, among them
// -ECHILD from an ACL lookup in RCU mode, which tells the walk to come back with references.
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int ret = acl_permission_check(idmap, inode, mask);

	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		// CAP_DAC_READ_SEARCH covers listing and searching a directory as long as no write is
		// asked. mask still has its extra flag bits at this point, so the test looks at PERM_WRITE
		// alone and does not compare the whole value.
		if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
			return 0;
		if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
	// mask was cut down to the three permission bits above, so a read that came with PERM_OPEN
	// added still compares equal to PERM_READ.
	if (mask == PERM_READ && capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
		return 0;
	// Overriding never makes a file without any execute bit executable.
	if ((mask & PERM_EXEC) && !(inode->i_mode & 0111))
		return -EACCES;
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
		return 0;
	return -EACCES;
}

// The file system's own permission operation, else the generic check; an
// inode without one is marked so later checks skip the table.
static int do_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (unlikely(!(inode->i_op_caps & IOPC_FASTPERM))) {
		if (inode->i_op && inode->i_op->permission)
			return inode->i_op->permission(idmap, inode, mask);
		inode->i_op_caps |= IOPC_FASTPERM;
	}
	return generic_permission(idmap, inode, mask);
}

// True when the inode's owner or group has no counterpart through this mount. Writing, deleting or
// linking such an inode is refused by the checks below, with -EACCES or -EOVERFLOW.
static bool inode_has_unmapped_id(struct mnt_idmap *idmap, const struct inode *inode)
{
	return !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode));
}

// The common entry for permission questions. Refusals that do not depend on who asks come first
// for writes (read-only instance, immutable inode, unmapped ids), then the file system's or the
// generic check, then the device cgroup for device nodes. With PERM_NOT_BLOCK in mask the answer
// may be -ECHILD, which means ask again outside RCU mode.
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int ret;

	if (unlikely(mask & PERM_WRITE)) {
		umode_t mode = inode->i_mode;

		// Device nodes, FIFOs and sockets stay writable on a read-only instance.
		if (sb_rdonly(inode->i_super) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (inode->i_attr_flags & IFL_IMMUTABLE)
			return -EPERM;
		if (inode_has_unmapped_id(idmap, inode))
			return -EACCES;
	}
	ret = do_inode_permission(idmap, inode, mask);
	if (ret)
		return ret;
	if ((S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) && inode->i_devno) {
		short access = 0;

		if (mask & PERM_WRITE)
			access |= DEVCG_ACC_WRITE;
		if (mask & PERM_READ)
			access |= DEVCG_ACC_READ;
		return devcgroup_check_permission(S_ISBLK(inode->i_mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR,
						  MAJOR(inode->i_devno), MINOR(inode->i_devno), access);
	}
	return 0;
}

// Non-zero forbids the removal: the caller owns neither the entry nor the directory and lacks
// CAP_FOWNER over the entry's inode. Whether dir is sticky at all is not tested here.
int __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();

	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), fsuid))
		return 0;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, dir), fsuid))
		return 0;
	return !capable_wrt_inode_uidgid(idmap, inode, CAP_FOWNER);
}

// Decides whether victim may be taken out of dir. isdir says what the operation expects: vfs_rmdir
// passes true and gets -ENOTDIR for a file, vfs_unlink passes false and gets -EISDIR for a
// directory. The callers hold dir's lock, without which the answer could be outdated before it is
// used.
int may_delete_entry(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = d_backing_inode(victim);
	int error;

	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(!inode);
	// Permission on dir says nothing about an entry of some other directory, so a mismatch is a
	// bug in the caller.
	BUG_ON(victim->d_parent->d_inode != dir);
	if (inode_has_unmapped_id(idmap, inode))
		return -EOVERFLOW;
	error = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
	if (error)
		return error;
	if (dir->i_attr_flags & IFL_APPEND)
		return -EPERM;
	if (check_sticky(idmap, dir, inode) || (inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE | IFL_SWAPFILE)) ||
	    inode_has_unmapped_id(idmap, inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	// IFL_DEAD is set by vfs_rmdir and vfs_rename on a directory they removed; a task may still
	// hold such a directory, but it has no entries left.
	if (dir->i_attr_flags & IFL_DEAD)
		return -ENOENT;
	if (victim->d_flags & DCACHE_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

// The order decides which error is seen: an existing name gives -EEXIST before permissions are
// looked at. The new inode would get the caller's ids mapped through the mount, so both need a
// place in the file system's user namespace; otherwise they could not be recorded and the result
// is -EOVERFLOW.
int may_create_entry(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child)
{
	struct user_namespace *fs_userns = dir->i_super->s_user_ns;

	if (child->d_inode)
		return -EEXIST;
	if (dir->i_attr_flags & IFL_DEAD)
		return -ENOENT;
	if (!kuid_has_mapping(fs_userns, mapped_fsuid(idmap, fs_userns)) ||
	    !kgid_has_mapping(fs_userns, mapped_fsgid(idmap, fs_userns)))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
}

// A link to it gives the linker nothing the file did not already allow.
static bool safe_hardlink_source(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!S_ISREG(mode))
		return false;
	// A further name would keep a privileged program reachable after its first name is removed, so
	// set-user-id files do not qualify. S_ISGID counts only together with S_IXGRP, since without
	// the execute bit the file does not run with its group's id.
	if (mode & S_ISUID)
		return false;
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		return false;
	return !inode_permission(idmap, inode, PERM_READ | PERM_WRITE);
}

// Passes when the switch is off, when the caller could read and write the file anyway, or when the
// caller owns it or has the capability over it. link_by_name applies this before vfs_link;
// vfs_link does not repeat it.
int may_link_source(struct mnt_idmap *idmap, const struct path *link)
{
	struct inode *inode = link->dentry->d_inode;

	if (inode_has_unmapped_id(idmap, inode))
		return -EOVERFLOW;
	if (!sysctl_protected_hardlinks)
		return 0;
	if (safe_hardlink_source(idmap, inode) || inode_owner_or_capable(idmap, inode))
		return 0;
	return -EPERM;
}

// The protected_symlinks rule for a link in last position. It is followed if the caller owns it,
// if its directory is not both sticky and world-writable, or if link and directory have the same
// owner. parent_mode and parent_owner were recorded by walk_components when it reached that last
// component.
int may_follow_trailing_link(struct nameidata *nd, const struct inode *inode)
{
	if (!sysctl_protected_symlinks)
		return 0;
	vfsuid_t vfsuid = i_uid_into_vfsuid(mnt_idmap(nd->path.mnt), inode);
	if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
		return 0;
	if ((nd->parent_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (vfsuid_valid(nd->parent_owner) && nd->parent_owner == vfsuid)
		return 0;
	// In RCU mode the refusal is not final: -ECHILD repeats the walk with references and the rule
	// is applied again there.
	return (nd->flags & WALK_RCU) ? -ECHILD : -EACCES;
}

// For an open with O_CREAT that may have found the file already present in a shared sticky
// directory. A FIFO that belongs neither to the caller nor to the directory's owner gives -EACCES
// in a directory of mode 1777 once protected_fifos is 1; in one of mode 1770 that takes the value
// 2.
int may_open_existing_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *inode)
{
	umode_t dir_mode = nd->parent_mode;
	vfsuid_t dir_vfsuid = nd->parent_owner;
	umode_t mode = inode->i_mode;

	if ((!sysctl_protected_fifos && S_ISFIFO(mode)) || (!sysctl_protected_regular && S_ISREG(mode)) ||
	    !(dir_mode & S_ISVTX))
		return 0;
	vfsuid_t i_vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_valid(i_vfsuid) && i_vfsuid == dir_vfsuid)
		return 0;
	if (vfsuid_eq_kuid(i_vfsuid, current_fsuid()))
		return 0;
	if (dir_mode & S_IWOTH)
		return -EACCES;
	if ((dir_mode & S_IWGRP) &&
	    ((sysctl_protected_fifos >= 2 && S_ISFIFO(mode)) || (sysctl_protected_regular >= 2 && S_ISREG(mode))))
		return -EACCES;
	return 0;
}

bool may_open_device(const struct path *path)
{
	return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

// The handler rejects values outside extra1 to extra2, so the checks above meet 0 or 1 for links
// and 0 to 2 for fifos and regular files.
static struct ctl_table namei_sysctls[] = {
	{
		.procname = "protected_symlinks",
		.data = &sysctl_protected_symlinks,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "protected_hardlinks",
		.data = &sysctl_protected_hardlinks,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "protected_fifos",
		.data = &sysctl_protected_fifos,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "protected_regular",
		.data = &sysctl_protected_regular,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
};

static int __init init_fs_namei_sysctls(void)
{
	register_sysctl_sz("fs", namei_sysctls, ARRAY_SIZE(namei_sysctls));
	return 0;
}
fs_initcall(init_fs_namei_sysctls);

// The ids user space is shown for ids without a mapping.
static struct ctl_table fs_shared_sysctls[] = {
	{
		.procname = "overflowuid",
		.data = &overflowuid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_MAXOLDUID,
	},
	{
		.procname = "overflowgid",
		.data = &overflowgid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_MAXOLDUID,
	},
};

static int __init init_fs_sysctls(void)
{
	register_sysctl_sz("fs", fs_shared_sysctls, ARRAY_SIZE(fs_shared_sysctls));
	return 0;
}
early_initcall(init_fs_sysctls);

/* ---- The walk ---- */

/* Step flags. */
#define STEP_TRAILING 0x1
// Says that more of the current name follows, so the innermost link's frame, if there is one, has
// to stay; without it the frame is released in this step. STEP_TRAILING makes following a link
// depend on WALK_FOLLOW, and STEP_NOFOLLOW stops on the object even if it is a link, as ".." and
// crossing mounts in place need.
#define STEP_MORE 0x2
#define STEP_NOFOLLOW 0x4

// Starts a walk and makes it current->nameidata; restore_nameidata has to undo that before nd goes
// out of scope. A root passed in is copied without a reference: the caller keeps it alive, and
// WALK_STATE_ROOT_PRESET keeps the walk from counting or dropping it.
static void set_nameidata(struct nameidata *nd, int dfd, struct filename *name, const struct path *root)
{
	struct nameidata *outer = current->nameidata;

	nd->link_stack = nd->link_frames_inline;
	nd->depth = 0;
	nd->name = name;
	nd->start_fd = dfd;
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	nd->flags = 0;
	nd->outer_walk = outer;
	// A walk inside a walk (an automount, a link provider) shares the budget.
	nd->link_count_total = outer ? outer->link_count_total : 0;
	current->nameidata = nd;
	nd->state = 0;
	if (root) {
		nd->state = WALK_STATE_ROOT_PRESET;
		nd->root = *root;
	}
}

// Gives the spent link budget back to the enclosing walk, so links followed inside an automount
// also count against the outer name. The frame array is freed here and not per attempt, so a later
// attempt of the same walk reuses it.
static void restore_nameidata(void)
{
	struct nameidata *now = current->nameidata, *outer = now->outer_walk;

	current->nameidata = outer;
	if (outer)
		outer->link_count_total = now->link_count_total;
	if (now->link_stack != now->link_frames_inline)
		kfree(now->link_stack);
}

// The frame array for the third nested link: the two inline frames move into it.
static bool walk_alloc_frames(struct nameidata *nd)
{
	// Room for MAXSYMLINKS frames is as much as the link budget allows, so the array does not have
	// to grow again. Under RCU the allocation must not sleep; walk_reserve_frame repeats a failed
	// one after leaving RCU mode.
	auto *p = (struct walk_link_frame *)kmalloc_array(MAXSYMLINKS, sizeof(struct walk_link_frame),
							   (nd->flags & WALK_RCU) ? GFP_ATOMIC : GFP_KERNEL);
	if (unlikely(!p))
		return false;
	memcpy(p, nd->link_frames_inline, sizeof(nd->link_frames_inline));
	nd->link_stack = p;
	return true;
}

// A bind mount's dentry may lie outside the part of the tree it shows.
static bool path_connected(struct vfsmount *mnt, struct dentry *dentry)
{
	// A mount of the whole file system has nothing outside it, so the search through the ancestors
	// is skipped.
	if (mnt->mnt_root == mnt->mnt_sb->s_root)
		return true;
	return is_subdir(dentry, mnt->mnt_root);
}

// Releases the link bodies, newest first. The calls are cleared as well because a failed exit from
// RCU mode runs this and walk_terminate then runs it again. The paths of the links are not put
// here, since whether they are counted depends on the mode.
static void drop_links(struct nameidata *nd)
{
	for (int i = (int)nd->depth - 1; i >= 0; i--) {
		struct walk_link_frame *last = nd->link_stack + i;
		do_delayed_call(&last->done);
		clear_delayed_call(&last->done);
	}
}

// Once the flag is clear, clean-up treats the pointers in nd as counted. Callers have therefore
// taken references on them or cleared them beforehand, or clear them right after, as
// walk_terminate does.
static void leave_rcu(struct nameidata *nd)
{
	nd->flags &= ~WALK_RCU;
	nd->seq = nd->child_seq = 0;
	rcu_read_unlock();
}

// Ends an attempt, successful or not, and leaves nd ready for the next one. Under RCU nothing was
// counted and dropping the read lock is enough; otherwise the path, the link paths and a grabbed
// root are put.
static void walk_terminate(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & WALK_RCU)) {
		path_put(&nd->path);
		for (u32 i = 0; i < nd->depth; i++)
			path_put(&nd->link_stack[i].link);
		if (nd->state & WALK_STATE_ROOT_GRABBED) {
			path_put(&nd->root);
			nd->state &= ~WALK_STATE_ROOT_GRABBED;
		}
	} else {
		leave_rcu(nd);
	}
	nd->depth = 0;
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
}

// Turns a borrowed path into a counted one if it is still what seq saw.
// On failure the fields not taken are cleared, so terminating drops only
// what is held.
static bool __legitimize_path(struct path *path, unsigned int seq, unsigned int mseq)
{
	int res = __legitimize_mnt(path->mnt, mseq);

	// A positive result means that no mount reference is held, so mnt is cleared too. With a
	// negative one mnt stays in place for the clean-up to put.
	if (unlikely(res)) {
		if (res > 0)
			path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = nullptr;
		return false;
	}
	// Compared after the reference was taken, because until then the dentry could still change. On
	// a mismatch both references stay in path and the caller's clean-up drops them.
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

static bool legitimize_path(struct nameidata *nd, struct path *path, unsigned int seq)
{
	return __legitimize_path(path, seq, nd->mount_seq);
}

static bool legitimize_links(struct nameidata *nd)
{
	// WALK_CACHED wants an answer that needs no exit from RCU mode during the walk, so the exit is
	// refused. No link was counted yet, and depth 0 tells walk_terminate so.
	if (unlikely(nd->flags & WALK_CACHED)) {
		drop_links(nd);
		nd->depth = 0;
		return false;
	}
	for (u32 i = 0; i < nd->depth; i++) {
		struct walk_link_frame *last = nd->link_stack + i;
		if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
			// Bodies are released while depth still covers all frames; then depth is cut to those
			// that may hold references. If the second of three links fails, i is 1 and depth
			// becomes 2.
			drop_links(nd);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

static bool legitimize_root(struct nameidata *nd)
{
	if (!nd->root.mnt || (nd->state & WALK_STATE_ROOT_PRESET))
		return true;
	// Marked before the attempt: if it succeeds halfway, the references it did take are put by
	// walk_terminate and the fields it did not get are null.
	nd->state |= WALK_STATE_ROOT_GRABBED;
	return legitimize_path(nd, &nd->root, nd->root_seq);
}

// Leaves RCU mode with references on everything the walk borrowed; false
// (the caller answers -ECHILD) when anything moved meanwhile.
static bool walk_leave_rcu(struct nameidata *nd)
{
	BUG_ON(!(nd->flags & WALK_RCU));
	if (unlikely(!legitimize_links(nd))) {
		// The links failed before the path was counted, so it is still borrowed. Clearing it keeps
		// walk_terminate from putting references that were not taken.
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
		leave_rcu(nd);
		return false;
	}
	// If either fails, what was counted so far stays in nd and walk_terminate, by then in
	// reference mode, puts it.
	if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)) || unlikely(!legitimize_root(nd))) {
		leave_rcu(nd);
		return false;
	}
	leave_rcu(nd);
	return true;
}

// The same, also taking a reference on the child the walk is about to step into.
static bool walk_leave_rcu_with(struct nameidata *nd, struct dentry *dentry, unsigned int seq)
{
	// On success the caller owns the new reference on dentry. On failure it holds none, and the
	// attempt has to end with -ECHILD.
	int res;

	BUG_ON(!(nd->flags & WALK_RCU));
	if (unlikely(!legitimize_links(nd)))
		goto out_nothing;
	res = __legitimize_mnt(nd->path.mnt, nd->mount_seq);
	if (unlikely(res)) {
		if (res > 0)
			goto out_nothing;
		goto out_mnt_only;
	}
	if (unlikely(!lockref_get_not_dead(&nd->path.dentry->d_lockref)))
		goto out_mnt_only;
	// The child's count vouches for the parent too: a move changes it.
	if (unlikely(!lockref_get_not_dead(&dentry->d_lockref)))
		goto out;
	if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)) || unlikely(!legitimize_root(nd))) {
		// dentry is put by hand because it is not part of nd; the references on the parent are,
		// and go with walk_terminate.
		leave_rcu(nd);
		dput(dentry);
		return false;
	}
	leave_rcu(nd);
	return true;

// The labels fall through. Entering at out_nothing clears mount and dentry, at out_mnt_only the
// dentry alone, and at out neither, because the parent is fully counted by then.
out_nothing:
	nd->path.mnt = nullptr;
out_mnt_only:
	nd->path.dentry = nullptr;
out:
	leave_rcu(nd);
	return false;
}

// Positive means still valid, 0 stale and to be invalidated, negative an error; -ECHILD is how a
// file system declines to answer in RCU mode. A dentry without the operation counts as valid.
static inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE))
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

static int walk_set_root(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;

	// A scoped walk has its root from the start; asking for the task's is a bug.
	if (WARN_ON(nd->flags & WALK_SCOPED))
		return -ENOTRECOVERABLE;
	if (nd->flags & WALK_RCU) {
		u32 seq;
		// The root and its sequence count are read as a pair under the fs_struct's own count, so a
		// chroot running at the same time yields the old pair or the new one, not a mixture.
		do {
			seq = fs_seq_begin(fs);
			nd->root = fs->root;
			nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
		} while (fs_seq_retry(fs, seq));
	} else {
		get_fs_root(fs, &nd->root);
		nd->state |= WALK_STATE_ROOT_GRABBED;
	}
	return 0;
}

// Puts the walk at its root, for a name or a link body that begins with a slash. WALK_BENEATH
// rules that out altogether. Under WALK_NO_XDEV the jump at the start of a walk is allowed, since
// nd->path.mnt is still null then; after that the current mount has to be the root's.
static int walk_jump_root(struct nameidata *nd)
{
	if (unlikely(nd->flags & WALK_BENEATH))
		return -EXDEV;
	if (unlikely(nd->flags & WALK_NO_XDEV)) {
		if (nd->path.mnt && nd->path.mnt != nd->root.mnt)
			return -EXDEV;
	}
	if (!nd->root.mnt) {
		int error = walk_set_root(nd);
		if (error)
			return error;
	}
	if (nd->flags & WALK_RCU) {
		nd->path = nd->root;
		nd->inode = nd->path.dentry->d_inode;
		nd->seq = nd->root_seq;
		// d_inode was read without a lock, so it counts only if the root's sequence has not moved
		// on.
		if (unlikely(read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq)))
			return -ECHILD;
	} else {
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->state |= WALK_STATE_JUMPED;
	return 0;
}

// Called by a link provider from within its get_link operation to move the walk straight to path.
// The references on path are consumed on success and on failure. The provider then returns null,
// which walk_pick_link takes to mean that the walk has already arrived. It puts nd->path, so it
// belongs to a walk in reference mode.
int nd_jump_link(const struct path *path)
{
	struct nameidata *nd = current->nameidata;
	int error = -ELOOP;

	if (unlikely(nd->flags & WALK_NO_MAGICLINKS))
		goto err;
	error = -EXDEV;
	if (unlikely(nd->flags & WALK_NO_XDEV) && nd->path.mnt != path->mnt)
		goto err;
	// A provider's jump may land anywhere: never inside a scoped walk.
	if (unlikely(nd->flags & WALK_SCOPED))
		goto err;
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->state |= WALK_STATE_JUMPED;
	return 0;
err:
	path_put(path);
	return error;
}

// Pops the innermost frame. The delayed call may free the link's body, so pointers into that body,
// nd->last among them, must not be used afterwards.
static void put_link(struct nameidata *nd)
{
	struct walk_link_frame *last = nd->link_stack + --nd->depth;

	do_delayed_call(&last->done);
	if (!(nd->flags & WALK_RCU))
		path_put(&last->link);
}

// Search permission on the directory the walk stands in; RCU mode asks
// without sleeping first.
static int may_lookup(struct mnt_idmap *idmap, struct nameidata *nd)
{
	if (nd->flags & WALK_RCU) {
		int err = inode_permission(idmap, nd->inode, PERM_EXEC | PERM_NOT_BLOCK);
		// A definite answer is final even in RCU mode; -ECHILD is the one that gets asked again.
		if (err != -ECHILD)
			return err;
		if (!walk_leave_rcu(nd))
			return -ECHILD;
	}
	return inode_permission(idmap, nd->inode, PERM_EXEC);
}

// The hash and length of the component at name (up to "/" or NUL), salted by its directory.
static u64 hash_name(const void *salt, const char *name)
{
	unsigned long hash = init_name_hash(salt);
	u32 len = 0;

	for (unsigned char c; (c = (unsigned char)name[len]) != 0 && c != '/'; len++)
		hash = partial_name_hash(c, hash);
	return hashlen_create(end_name_hash(hash), len);
}

// Looks nd->last up without the directory lock. Null means that the file system has to be asked,
// and by then the walk is in reference mode, since that may sleep. A dentry returned in RCU mode
// is borrowed and vouched for by child_seq, otherwise it is counted; walk_step_into copes with
// both.
static struct dentry *walk_lookup_cached(struct nameidata *nd)
{
	struct dentry *dentry, *parent = nd->path.dentry;
	int status;

	if (nd->flags & WALK_RCU) {
		dentry = d_lookup_rcu(parent, &nd->last, &nd->child_seq);
		if (unlikely(!dentry)) {
			if (!walk_leave_rcu(nd))
				return (struct dentry *)ERR_PTR(-ECHILD);
			return nullptr;
		}
		// Checked after the child was found: if the parent moved meanwhile, the child need not
		// belong to the name walked so far.
		if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
			return (struct dentry *)ERR_PTR(-ECHILD);
		status = d_revalidate(dentry, nd->flags);
		if (likely(status > 0))
			return dentry;
		// Not plainly valid, so it is settled with references held, because invalidating may
		// sleep. If the first answer was -ECHILD the file system is asked again, now allowed to
		// sleep; other answers stand.
		if (!walk_leave_rcu_with(nd, dentry, nd->child_seq))
			return (struct dentry *)ERR_PTR(-ECHILD);
		if (status == -ECHILD)
			status = d_revalidate(dentry, nd->flags);
	} else {
		dentry = d_lookup(parent, &nd->last);
		if (unlikely(!dentry))
			return nullptr;
		status = d_revalidate(dentry, nd->flags);
	}
	if (unlikely(status <= 0)) {
		if (!status)
			d_invalidate(dentry);
		dput(dentry);
		// 0: gone stale, as if it had never been cached.
		return (struct dentry *)ERR_PTR(status);
	}
	return dentry;
}

// Asks the file system for a name that was not cached. The caller holds dir's lock, and shared is
// enough, so several tasks may want the same name at once. d_alloc_parallel sorts them out: the
// task whose dentry is still in lookup runs the operation, and the others receive the finished
// dentry and revalidate it.
struct dentry *lookup_child_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	struct wait_queue_head wq;
	struct dentry *dentry, *old;

	// A directory without a lookup operation has nothing to find in it.
	if (unlikely(inode->i_attr_flags & IFL_DEAD) || unlikely(!inode->i_op->lookup))
		return (struct dentry *)ERR_PTR(-ENOENT);
	init_waitqueue_head(&wq);
again:
	dentry = d_alloc_parallel(dir, name, &wq);
	if (IS_ERR(dentry))
		return dentry;
	if (unlikely(!d_in_lookup(dentry))) {
		int error = d_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (!error) {
				// d_invalidate takes the stale dentry out of the hash, so the next round does not
				// find it again.
				d_invalidate(dentry);
				dput(dentry);
				goto again;
			}
			dput(dentry);
			dentry = (struct dentry *)ERR_PTR(error);
		}
	} else {
		// The lookup is marked done whatever the result, since other tasks may be waiting on this
		// dentry. A non-null result is an error or a different dentry to use in place of the new
		// one, which is then dropped.
		old = inode->i_op->lookup(inode, dentry, flags);
		d_lookup_done(dentry);
		if (unlikely(old)) {
			dput(dentry);
			dentry = old;
		}
	}
	return dentry;
}

static struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	struct dentry *res;

	inode_lock_shared(inode);
	res = lookup_child_slow(name, dir, flags);
	inode_unlock_shared(inode);
	return res;
}

// A trigger: the file system mounts something on path (or says why not).
static int follow_automount(struct path *path, int *count, unsigned int lookup_flags)
{
	struct dentry *dentry = path->dentry;

	// A plain stat of the point itself does not mount; anything that goes on through it does.
	if (!(lookup_flags & (WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT)) &&
	    dentry->d_inode)
		return -EISDIR;
	// Triggers share the budget of the symlinks, so a chain of them comes to an end. follow_down
	// passes no counter and has no such limit.
	if (count && (*count)++ >= MAXSYMLINKS)
		return -ELOOP;
	return finish_automount(dentry->d_op->d_automount(path), path);
}

// Reference-mode crossing of what is mounted on, managed at or automounted
// at path: path ends on the top, counted when it moved to another mount.
static int walk_cross_mounts(struct path *path, bool *jumped, int *count, unsigned int lookup_flags)
{
	struct vfsmount *mnt = path->mnt;
	unsigned int flags = READ_ONCE(path->dentry->d_flags);
	bool need_mntput = false;
	int ret = 0;

	// Repeats until nothing more is mounted on top: after a crossing the new root's flags decide,
	// because that root can be covered too. The mount the caller came with keeps its own
	// reference, and need_mntput says that path->mnt now has one in addition.
	while (flags & DCACHE_MANAGED_DENTRY) {
		if (flags & DCACHE_MANAGE_TRANSIT) {
			ret = path->dentry->d_op->d_manage(path, false);
			flags = READ_ONCE(path->dentry->d_flags);
			if (ret < 0)
				break;
		}
		if (flags & DCACHE_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);
			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				flags = READ_ONCE(path->dentry->d_flags);
				need_mntput = true;
				continue;
			}
		}
		if (!(flags & DCACHE_NEED_AUTOMOUNT))
			break;
		ret = follow_automount(path, count, lookup_flags);
		flags = READ_ONCE(path->dentry->d_flags);
		if (ret < 0)
			break;
	}
	// -EISDIR means stay on the point itself without mounting, which is a success for the walk.
	if (ret == -EISDIR)
		ret = 0;
	// Back where it started (a mount moved meanwhile): the extra reference goes.
	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	// A negative dentry ends the walk here, which is why walk_step_into does not test the inode
	// again in reference mode.
	if (!ret && unlikely((flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE))
		ret = -ENOENT;
	*jumped = need_mntput;
	return ret;
}

// RCU-mode crossing; false when it needs references (or something moved).
static bool walk_cross_mounts_rcu(struct nameidata *nd, struct path *path)
{
	struct dentry *dentry = path->dentry;
	unsigned int flags = READ_ONCE(dentry->d_flags);

	if (likely(!(flags & DCACHE_MANAGED_DENTRY)))
		return true;
	// Crossing might have to end in -EXDEV, and that verdict is left to the reference-mode code.
	if (unlikely(nd->flags & WALK_NO_XDEV))
		return false;
	for (;;) {
		if (unlikely(flags & DCACHE_MANAGE_TRANSIT)) {
			int res = dentry->d_op->d_manage(path, true);
			if (res)
				return res == -EISDIR;
			flags = READ_ONCE(dentry->d_flags);
		}
		if (flags & DCACHE_MOUNTED) {
			struct mount *mounted = __lookup_mnt(path->mnt, dentry);
			if (mounted) {
				path->mnt = &mounted->mnt;
				dentry = path->dentry = mounted->mnt.mnt_root;
				nd->state |= WALK_STATE_JUMPED;
				nd->child_seq = read_seqcount_begin(&dentry->d_seq);
				flags = READ_ONCE(dentry->d_flags);
				// A mount change since the walk began could make this crossing part of a tree that
				// did not exist at any one moment, so the attempt falls back.
				if (read_seqretry(&mount_lock, nd->mount_seq))
					return false;
				continue;
			}
			// Finding no mount proves nothing while mounts are changing: one may just have been
			// moved away or be arriving.
			if (read_seqretry(&mount_lock, nd->mount_seq))
				return false;
		}
		return !(flags & DCACHE_NEED_AUTOMOUNT);
	}
}

// Fills path with the place where a step onto dentry ends once mounts are crossed. In reference
// mode the reference on dentry is consumed, also on failure. On success path->mnt is either the
// walk's own mount, not counted again, or another one with a reference of its own.
static int walk_handle_mounts(struct nameidata *nd, struct dentry *dentry, struct path *path)
{
	bool jumped;
	int ret;

	path->mnt = nd->path.mnt;
	path->dentry = dentry;
	if (nd->flags & WALK_RCU) {
		// Kept because a crossing overwrites nd->child_seq with the count of a mounted root, while
		// the exit from RCU mode has to check the count read for dentry.
		unsigned int seq = nd->child_seq;
		if (likely(walk_cross_mounts_rcu(nd, path)))
			return 0;
		// Start again from the candidate, with references.
		path->mnt = nd->path.mnt;
		path->dentry = dentry;
		nd->child_seq = seq;
		if (!walk_leave_rcu_with(nd, dentry, seq))
			return -ECHILD;
	}
	ret = walk_cross_mounts(path, &jumped, &nd->link_count_total, nd->flags);
	if (jumped) {
		if (unlikely(nd->flags & WALK_NO_XDEV))
			ret = -EXDEV;
		else
			nd->state |= WALK_STATE_JUMPED;
	}
	if (unlikely(ret)) {
		dput(path->dentry);
		// The walk's own mount is not put, since nd->path still owns that reference.
		if (path->mnt != nd->path.mnt)
			mntput(path->mnt);
	}
	return ret;
}

// Reserves a link frame: the link budget first, then room.
static int walk_reserve_frame(struct nameidata *nd, struct path *link)
{
	// One budget covers nested links, trailing links and automounts, so links that point at each
	// other end in -ELOOP. The test uses the count before the increment: MAXSYMLINKS links pass
	// and the next one fails.
	if (unlikely(nd->link_count_total++ >= MAXSYMLINKS))
		return -ELOOP;
	if (likely(nd->depth != ARRAY_SIZE(nd->link_frames_inline)))
		return 0;
	if (likely(nd->link_stack != nd->link_frames_inline))
		return 0;
	if (likely(walk_alloc_frames(nd)))
		return 0;
	if (nd->flags & WALK_RCU) {
		// The link must be counted before leaving: clean-up drops what was taken.
		bool grabbed = legitimize_path(nd, link, nd->child_seq);
		// The exit comes first in the test even if the link was lost: walk_pick_link puts the link
		// exactly when the RCU flag is clear, so the mode has to match what was taken.
		if (!walk_leave_rcu(nd) || !grabbed)
			return -ECHILD;
		if (walk_alloc_frames(nd))
			return 0;
	}
	return -ENOMEM;
}

// Pushes link as a frame and returns its body for walk_components to walk, or null when nothing is
// left to walk. Once it is pushed, the link's reference belongs to the frame, so the error returns
// after that point release nothing themselves and leave it to walk_terminate.
static const char *walk_pick_link(struct nameidata *nd, struct path *link, struct inode *inode, int flags)
{
	struct walk_link_frame *last;
	const char *res;
	int error = walk_reserve_frame(nd, link);

	if (unlikely(error)) {
		if (!(nd->flags & WALK_RCU))
			path_put(link);
		return (const char *)ERR_PTR(error);
	}
	last = nd->link_stack + nd->depth++;
	last->link = *link;
	clear_delayed_call(&last->done);
	last->seq = nd->child_seq;

	if (flags & STEP_TRAILING) {
		error = may_follow_trailing_link(nd, inode);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
	}
	if (unlikely(nd->flags & WALK_NO_SYMLINKS) || unlikely(link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
		return (const char *)ERR_PTR(-ELOOP);

	if (!(nd->flags & WALK_RCU)) {
		touch_atime(&last->link);
		cond_resched();
	} else if (atime_update_needed(&last->link, inode)) {
		// Recording the access may sleep, so RCU mode is given up only when the time stamp is
		// really due.
		if (!walk_leave_rcu(nd))
			return (const char *)ERR_PTR(-ECHILD);
		touch_atime(&last->link);
	}

	// A body the inode keeps in memory is used directly. Otherwise the provider is asked; a null
	// dentry tells it that it must not sleep, and -ECHILD is its request to be called again with
	// references.
	res = READ_ONCE(inode->i_special.i_link);
	if (!res) {
		auto get = inode->i_op->get_link;
		if (nd->flags & WALK_RCU) {
			res = get(nullptr, inode, &last->done);
			if (res == (const char *)ERR_PTR(-ECHILD) && walk_leave_rcu(nd))
				res = get(link->dentry, inode, &last->done);
		} else {
			res = get(link->dentry, inode, &last->done);
		}
		// The provider moved the walk itself.
		if (!res)
			goto all_done;
		if (IS_ERR(res))
			return res;
	}
	if (*res == '/') {
		error = walk_jump_root(nd);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		// Skips further slashes, so "//a" goes on with "a", and "/" leaves nothing and ends at the
		// root.
		while (unlikely(*++res == '/'))
			;
	}
	if (*res)
		return res;
all_done:
	put_link(nd);
	return nullptr;
}

// Moves the walk onto dentry (across mounts) or, for a link to follow,
// returns the link's body; null when the walk simply moved.
static const char *walk_step_into(struct nameidata *nd, int flags, struct dentry *dentry)
{
	struct path path;
	struct inode *inode;
	int err = walk_handle_mounts(nd, dentry, &path);

	if (err < 0)
		return (const char *)ERR_PTR(err);
	inode = path.dentry->d_inode;
	if (likely(!d_is_symlink(path.dentry)) || ((flags & STEP_TRAILING) && !(nd->flags & WALK_FOLLOW)) ||
	    (flags & STEP_NOFOLLOW)) {
		if (nd->flags & WALK_RCU) {
			// inode was read before this check. A match proves that it belonged to the dentry at
			// child_seq, so a null there really means a negative dentry.
			if (read_seqcount_retry(&path.dentry->d_seq, nd->child_seq))
				return (const char *)ERR_PTR(-ECHILD);
			if (unlikely(!inode))
				return (const char *)ERR_PTR(-ENOENT);
		} else {
			dput(nd->path.dentry);
			// If the step stayed on the same mount, its reference simply carries over into the new
			// nd->path.
			if (nd->path.mnt != path.mnt)
				mntput(nd->path.mnt);
		}
		nd->path = path;
		nd->inode = inode;
		nd->seq = nd->child_seq;
		return nullptr;
	}
	if (nd->flags & WALK_RCU) {
		if (read_seqcount_retry(&path.dentry->d_seq, nd->child_seq))
			return (const char *)ERR_PTR(-ECHILD);
	} else if (path.mnt == nd->path.mnt) {
		// A frame puts a whole path later, so the link needs a mount reference of its own. After a
		// crossing path.mnt already has one.
		mntget(path.mnt);
	}
	return walk_pick_link(nd, &path, inode, flags);
}

// The mount point above m that ".." leads to (not past the walk's root).
static bool choose_mountpoint_rcu(struct mount *m, const struct path *root, struct path *path, unsigned int *seqp)
{
	// A mount can sit on the root of another mount, so the climb goes on until the mountpoint is
	// not itself a mount's root. Arriving at the walk's root, or at a mount without a parent,
	// means that nothing lies above, and the result is false.
	while (mnt_has_parent(m)) {
		struct dentry *mountpoint = m->mnt_mountpoint;

		m = m->mnt_parent;
		if (unlikely(root->dentry == mountpoint && root->mnt == &m->mnt))
			break;
		if (mountpoint != m->mnt.mnt_root) {
			path->mnt = &m->mnt;
			path->dentry = mountpoint;
			*seqp = read_seqcount_begin(&mountpoint->d_seq);
			return true;
		}
	}
	return false;
}

static bool choose_mountpoint(struct mount *m, const struct path *root, struct path *path)
{
	bool found;

	rcu_read_lock();
	for (;;) {
		unsigned int seq, mseq = read_seqbegin(&mount_lock);

		found = choose_mountpoint_rcu(m, root, path, &seq);
		if (unlikely(!found)) {
			// Having found nothing counts only if no mount changed during the climb.
			if (!read_seqretry(&mount_lock, mseq))
				break;
		} else {
			if (likely(__legitimize_path(path, seq, mseq)))
				break;
			// The path changed while it was being counted. What was taken is put outside the RCU
			// section, since that may sleep, and the climb starts again from m, which the caller's
			// reference keeps alive.
			rcu_read_unlock();
			path_put(path);
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
	return found;
}

// Finds the parent for "..", climbing out first if the walk stands on a mount's root. At the
// walk's root ".." stays where it is. Cases that need an exact error, such as WALK_BENEATH at the
// root, answer -ECHILD and are decided by walk_dotdot_ref.
static struct dentry *walk_dotdot_rcu(struct nameidata *nd)
{
	struct dentry *parent, *old;

	if (path_equal(&nd->path, &nd->root))
		goto in_root;
	if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
		struct path path;
		unsigned int seq;

		if (!choose_mountpoint_rcu(real_mount(nd->path.mnt), &nd->root, &path, &seq))
			goto in_root;
		if (unlikely(nd->flags & WALK_NO_XDEV))
			return (struct dentry *)ERR_PTR(-ECHILD);
		nd->path = path;
		nd->inode = path.dentry->d_inode;
		nd->seq = seq;
		if (read_seqretry(&mount_lock, nd->mount_seq))
			return (struct dentry *)ERR_PTR(-ECHILD);
	}
	old = nd->path.dentry;
	parent = READ_ONCE(old->d_parent);
	// The parent's count is read before the old dentry's is checked, so there is no gap in which
	// the two could come apart unnoticed.
	nd->child_seq = read_seqcount_begin(&parent->d_seq);
	if (read_seqcount_retry(&old->d_seq, nd->seq))
		return (struct dentry *)ERR_PTR(-ECHILD);
	if (unlikely(!path_connected(nd->path.mnt, parent)))
		return (struct dentry *)ERR_PTR(-ECHILD);
	return parent;
in_root:
	if (read_seqretry(&mount_lock, nd->mount_seq))
		return (struct dentry *)ERR_PTR(-ECHILD);
	if (unlikely(nd->flags & WALK_BENEATH))
		return (struct dentry *)ERR_PTR(-ECHILD);
	// The step leads back onto the same dentry, so the count it was reached with is the one to
	// check.
	nd->child_seq = nd->seq;
	return nd->path.dentry;
}

static struct dentry *walk_dotdot_ref(struct nameidata *nd)
{
	struct dentry *parent;

	if (path_equal(&nd->path, &nd->root))
		goto in_root;
	if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
		struct path path;

		if (!choose_mountpoint(real_mount(nd->path.mnt), &nd->root, &path))
			goto in_root;
		path_put(&nd->path);
		nd->path = path;
		nd->inode = path.dentry->d_inode;
		if (unlikely(nd->flags & WALK_NO_XDEV))
			return (struct dentry *)ERR_PTR(-EXDEV);
	}
	parent = dget_parent(nd->path.dentry);
	// In a bind mount of a subtree, a directory may have been moved out of that subtree while a
	// task stood in it. Its parent then lies outside the mount, and -ENOENT keeps ".." from
	// leading there.
	if (unlikely(!path_connected(nd->path.mnt, parent))) {
		dput(parent);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	return parent;
in_root:
	if (unlikely(nd->flags & WALK_BENEATH))
		return (struct dentry *)ERR_PTR(-EXDEV);
	return dget(nd->path.dentry);
}

// Kinds other than ".." leave the walk where it is. For ".." the root has to be known first, since
// that is where climbing stops.
static const char *walk_dots(struct nameidata *nd, int type)
{
	if (type != COMPONENT_DOTDOT)
		return nullptr;
	if (!nd->root.mnt) {
		int error = walk_set_root(nd);
		if (error)
			return (const char *)ERR_PTR(error);
	}
	struct dentry *parent = (nd->flags & WALK_RCU) ? walk_dotdot_rcu(nd) : walk_dotdot_ref(nd);
	if (IS_ERR(parent))
		return (const char *)ERR_CAST(parent);
	const char *error = walk_step_into(nd, STEP_NOFOLLOW, parent);
	if (unlikely(error))
		return error;
	// A rename or mount change may have let ".." escape: user space retries.
	if (unlikely(nd->flags & WALK_SCOPED)) {
		if (read_seqretry(&mount_lock, nd->mount_seq) || read_seqretry(&rename_lock, nd->rename_seq))
			return (const char *)ERR_PTR(-EAGAIN);
	}
	return nullptr;
}

// One step: the cache first, then the file system, then the move itself. A finished link's frame
// is popped after the lookup, because nd->last still points into the link's body; for dots there
// is no lookup and it goes at once.
static const char *walk_component_step(struct nameidata *nd, int flags)
{
	struct dentry *dentry;

	if (unlikely(nd->last_kind != COMPONENT_NORMAL)) {
		if (!(flags & STEP_MORE) && nd->depth)
			put_link(nd);
		return walk_dots(nd, nd->last_kind);
	}
	dentry = walk_lookup_cached(nd);
	if (IS_ERR(dentry))
		return (const char *)ERR_CAST(dentry);
	if (unlikely(!dentry)) {
		dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return (const char *)ERR_CAST(dentry);
	}
	if (!(flags & STEP_MORE) && nd->depth)
		put_link(nd);
	return walk_step_into(nd, flags, dentry);
}

// Walks every component but the last of name (and of the link bodies met
// on the way), leaving the last in nd->last for the caller.
static int walk_components(const char *name, struct nameidata *nd)
{
	// Counts the link bodies entered by this call and is not the same as nd->depth. While a
	// trailing link's body is walked, nd->depth starts at 1 and this at 0, and 0 is what makes the
	// end of the string the end of the walk.
	int depth = 0;

	nd->last_kind = COMPONENT_ROOT;
	nd->flags |= WALK_PARENT;
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	while (*name == '/')
		name++;
	if (!*name) {
		// There is no last component, so no directory is recorded for it. Mode 0 makes the rules
		// for sticky directories see one that is not sticky.
		nd->parent_mode = 0;
		return 0;
	}
	// For "a/../b" the first round steps into a, the second steps back through "..", and the third
	// leaves b in nd->last. A round begins with the search permission on the directory the walk
	// then stands in.
	for (;;) {
		struct mnt_idmap *idmap = mnt_idmap(nd->path.mnt);
		const char *link;
		u64 hash_len;
		int type;
		int err = may_lookup(idmap, nd);

		if (unlikely(err))
			return err;
		hash_len = hash_name(nd->path.dentry, name);
		type = COMPONENT_NORMAL;
		// The length decides together with the dots, so "..." and ".x" remain ordinary names.
		if (name[0] == '.') {
			if (hashlen_len(hash_len) == 2 && name[1] == '.') {
				type = COMPONENT_DOTDOT;
				nd->state |= WALK_STATE_JUMPED;
			} else if (hashlen_len(hash_len) == 1) {
				type = COMPONENT_DOT;
			}
		}
		if (likely(type == COMPONENT_NORMAL)) {
			struct dentry *parent = nd->path.dentry;

			// The flag says that the position was reached by other means than an ordinary name,
			// such as "..", a jump or a mount. walk_finish then asks for a weak revalidation; an
			// ordinary component makes that unnecessary.
			nd->state &= ~WALK_STATE_JUMPED;
			// A file system with its own idea of equal names replaces the generic hash before the
			// lookup uses it. lookup_one_prepare does the same for single names.
			if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
				struct qstr q = qstr_init(name, hashlen_len(hash_len));
				q.hash = hashlen_hash(hash_len);
				err = parent->d_op->d_hash(parent, &q);
				if (err < 0)
					return err;
				hash_len = hashlen_create(q.hash, q.len);
				name = (const char *)q.name;
			}
		}
		nd->last = qstr_init(name, hashlen_len(hash_len));
		nd->last.hash = hashlen_hash(hash_len);
		nd->last_kind = type;

		name += hashlen_len(hash_len);
		bool at_end = !*name;
		if (!at_end) {
			while (*name == '/')
				name++;
			at_end = !*name;
		}
		// Trailing slashes were skipped, so "a/b/" ends at b just as "a/b" does. The character
		// behind the component, nd->last.name[nd->last.len], is still a slash, and that is how the
		// callers notice.
		if (at_end) {
			if (!depth) {
				// Recorded for may_follow_trailing_link and may_open_existing_in_sticky, which
				// judge the directory that holds the last component. WALK_PARENT is cleared
				// because the next lookup is for the target itself.
				nd->parent_owner = i_uid_into_vfsuid(idmap, nd->inode);
				nd->parent_mode = nd->inode->i_mode;
				nd->flags &= ~WALK_PARENT;
				return 0;
			}
			// The last component of a link body: the enclosing name goes on after it.
			name = nd->link_stack[nd->depth - 1].resume_at;
			depth--;
			link = walk_component_step(nd, 0);
		} else {
			link = walk_component_step(nd, STEP_MORE);
		}
		if (unlikely(link)) {
			if (IS_ERR(link))
				return (int)PTR_ERR(link);
			// The rest of the current name waits in the new frame while the body is walked. For
			// "l/x", with l pointing to "d/e", resume_at is "x" and name becomes "d/e".
			nd->link_stack[nd->depth - 1].resume_at = name;
			depth++;
			name = link;
			continue;
		}
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			// The error is given only after a successful exit from RCU mode, which confirms that
			// what was seen was not a passing state.
			if (nd->flags & WALK_RCU) {
				if (!walk_leave_rcu(nd))
					return -ECHILD;
			}
			return -ENOTDIR;
		}
	}
}

// Sets up one attempt and returns the name to walk. An error pointer may be handed to
// walk_components as it is, so the callers need no test of their own. The walk starts at the
// preset root, at the root for an absolute name, in the working directory, or at the object behind
// start_fd.
static const char *walk_start(struct nameidata *nd, unsigned int flags)
{
	const char *s = nd->name->name;

	// Attempts share the state: what one grabbed or jumped is not the next's.
	nd->state &= WALK_STATE_ROOT_PRESET;
	if (!*s)
		flags &= ~WALK_RCU;
	// WALK_RCU stays out of nd->flags until the read lock is taken; otherwise the early return
	// below would make walk_terminate release a lock that is not held.
	nd->flags = flags & ~WALK_RCU;
	if ((flags & (WALK_RCU | WALK_CACHED)) == WALK_CACHED)
		return (const char *)ERR_PTR(-EAGAIN);
	if (flags & WALK_RCU)
		rcu_read_lock();
	nd->seq = nd->child_seq = 0;
	nd->flags = flags;
	nd->state |= WALK_STATE_JUMPED;
	// Both counts are sampled before the first lookup, so later comparisons with them cover the
	// whole attempt.
	nd->mount_seq = read_seqbegin(&mount_lock);
	nd->rename_seq = read_seqbegin(&rename_lock);

	if (nd->state & WALK_STATE_ROOT_PRESET) {
		struct dentry *root = nd->root.dentry;

		// With an empty name the start itself is the result, and that may be something other than
		// a directory.
		if (*s && unlikely(!d_can_lookup(root)))
			return (const char *)ERR_PTR(-ENOTDIR);
		nd->path = nd->root;
		nd->inode = root->d_inode;
		if (flags & WALK_RCU)
			nd->root_seq = nd->seq = read_seqcount_begin(&root->d_seq);
		else
			path_get(&nd->path);
		return s;
	}

	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	if (*s == '/' && !(flags & WALK_IN_ROOT)) {
		int error = walk_jump_root(nd);
		return error ? (const char *)ERR_PTR(error) : s;
	}

	if (nd->start_fd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;
		if (flags & WALK_RCU) {
			u32 seq;
			do {
				seq = fs_seq_begin(fs);
				nd->path = fs->pwd;
				nd->inode = nd->path.dentry->d_inode;
				nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (fs_seq_retry(fs, seq));
		} else {
			get_fs_pwd(fs, &nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
	} else {
		struct file *f = fget_raw((unsigned int)nd->start_fd);
		struct dentry *dentry;

		if (!f)
			return (const char *)ERR_PTR(-EBADF);
		dentry = f->f_path.dentry;
		if (*s && unlikely(!d_can_lookup(dentry))) {
			fput(f);
			return (const char *)ERR_PTR(-ENOTDIR);
		}
		nd->path = f->f_path;
		// In RCU mode the path stays borrowed although the file is put a few lines below: the read
		// lock keeps the dentry from being freed, and its count shows whether it changed.
		if (flags & WALK_RCU)
			nd->seq = read_seqcount_begin(&dentry->d_seq);
		else
			path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
		fput(f);
	}

	// A scoped walk's root is where it starts.
	if (flags & WALK_SCOPED) {
		nd->root = nd->path;
		if (flags & WALK_RCU) {
			nd->root_seq = nd->seq;
		} else {
			path_get(&nd->root);
			nd->state |= WALK_STATE_ROOT_GRABBED;
		}
	}
	return s;
}

// Makes the result final: out of RCU mode, within the scope, and weakly revalidated if the last
// move was a jump. Callers copy nd->path out after this, so what they copy is counted.
static int walk_finish(struct nameidata *nd)
{
	struct dentry *dentry;
	int status;

	if (nd->flags & WALK_RCU) {
		// A root only borrowed for the walk is not worth counting now.
		if (!(nd->state & WALK_STATE_ROOT_PRESET) && !(nd->flags & WALK_SCOPED)) {
			nd->root.mnt = nullptr;
			nd->root.dentry = nullptr;
		}
		// With WALK_CACHED still set legitimize_links would refuse the exit. The walk is complete
		// and the answer did come without blocking, so the exit is allowed now.
		nd->flags &= ~WALK_CACHED;
		if (!walk_leave_rcu(nd))
			return -ECHILD;
	}
	if (unlikely(nd->flags & WALK_SCOPED)) {
		// Checked with references held: whatever was moved during the walk, the result has to lie
		// below the starting point.
		if (!path_is_under(&nd->path, &nd->root))
			return -EXDEV;
	}
	if (likely(!(nd->state & WALK_STATE_JUMPED)))
		return 0;
	dentry = nd->path.dentry;
	if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
		return 0;
	status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	// 0 says that the object is gone. -ESTALE makes the caller try once more with WALK_REVAL.
	return status ? status : -ESTALE;
}

// Crosses what is mounted on the place the walk stands.
static int walk_cross_here(struct nameidata *nd)
{
	// walk_step_into consumes a dentry reference in reference mode, so the place itself is counted
	// once more.
	if (!(nd->flags & WALK_RCU))
		dget(nd->path.dentry);
	nd->child_seq = nd->seq;
	// STEP_NOFOLLOW excludes a link body as the result, so the pointer is null or an error, and
	// null becomes 0.
	return (int)PTR_ERR(walk_step_into(nd, STEP_NOFOLLOW, nd->path.dentry));
}

static const char *walk_last(struct nameidata *nd)
{
	// A trailing slash: the last component must be a directory, links followed.
	if (nd->last_kind == COMPONENT_NORMAL && nd->last.name[nd->last.len])
		nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
	return walk_component_step(nd, STEP_TRAILING);
}

static int walk_lookup_once(struct nameidata *nd, unsigned int flags, struct path *path)
{
	const char *s = walk_start(nd, flags);
	int err;

	if (unlikely(flags & WALK_DOWN) && !IS_ERR(s)) {
		err = walk_cross_here(nd);
		if (unlikely(err < 0))
			s = (const char *)ERR_PTR(err);
	}
	// A trailing link yields its body, which is walked like a name. For "a/l" with l pointing to
	// "b", the first pass gets "b" from walk_last, and the second walks it relative to a and gets
	// null.
	while (!(err = walk_components(s, nd)) && (s = walk_last(nd)) != nullptr)
		;
	if (!err && unlikely(nd->flags & WALK_MOUNTPOINT)) {
		err = walk_cross_here(nd);
		// Keeps walk_finish from running the weak revalidation on the root of the mount just
		// crossed into.
		nd->state &= ~WALK_STATE_JUMPED;
	}
	if (!err)
		err = walk_finish(nd);
	if (!err && (nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		// The references now belong to the caller; with the fields cleared walk_terminate does not
		// put them.
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	walk_terminate(nd);
	return err;
}

static int walk_parent_once(struct nameidata *nd, unsigned int flags, struct path *parent)
{
	const char *s = walk_start(nd, flags);
	int err = walk_components(s, nd);

	if (!err)
		err = walk_finish(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	walk_terminate(nd);
	return err;
}

// On success path is counted and the caller puts it; name remains the caller's. If flags has
// WALK_CACHED and the lock-free attempt gives -ECHILD, the second attempt ends in -EAGAIN at its
// start and does not walk.
int lookup_name(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root)
{
	struct nameidata nd;
	int ret;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	if (!*name->name && !(flags & WALK_EMPTY))
		return -ENOENT;
	set_nameidata(&nd, dfd, name, root);
	ret = walk_lookup_once(&nd, flags | WALK_RCU, path);
	if (unlikely(ret == -ECHILD))
		ret = walk_lookup_once(&nd, flags, path);
	if (unlikely(ret == -ESTALE))
		ret = walk_lookup_once(&nd, flags | WALK_REVAL, path);
	restore_nameidata();
	return ret;
}

// Stops before the last component, and on success parent is counted. last is not a copy but points
// into name's text, so the caller keeps name until it is done with last. type has to be examined
// first, since "/", "." and ".." leave no entry name to look up.
int lookup_parent_name(int dfd, struct filename *name, unsigned int flags, struct path *parent, struct qstr *last,
		       int *type, const struct path *root)
{
	struct nameidata nd;
	int ret;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	set_nameidata(&nd, dfd, name, root);
	ret = walk_parent_once(&nd, flags | WALK_RCU, parent);
	if (unlikely(ret == -ECHILD))
		ret = walk_parent_once(&nd, flags, parent);
	if (unlikely(ret == -ESTALE))
		ret = walk_parent_once(&nd, flags | WALK_REVAL, parent);
	if (likely(!ret)) {
		*last = nd.last;
		*type = nd.last_kind;
	}
	restore_nameidata();
	return ret;
}

int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty)
{
	struct filename *f = getname_with_flags(name, (int)flags, empty);
	int ret;

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	ret = lookup_name(dfd, f, flags, path, nullptr);
	putname(f);
	return ret;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
	struct filename *f = getname_kernel(name);
	int ret;

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	ret = lookup_name(AT_FDCWD, f, flags, path, nullptr);
	putname(f);
	return ret;
}

// The walk begins at dentry and takes it as the root as well, so absolute names and ".." stay
// below it. The root is not counted, so the caller's references have to last for the call.
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path)
{
	struct path root = {mnt, dentry};
	struct filename *f = getname_kernel(name);
	int ret;

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	ret = lookup_name(AT_FDCWD, f, flags, path, &root);
	putname(f);
	return ret;
}

int vfs_path_parent_lookup(struct filename *name, unsigned int flags, struct path *parent, struct qstr *last,
			   int *type, const struct path *root)
{
	return lookup_parent_name(AT_FDCWD, name, flags, parent, last, type, root);
}

/* ---- One-name lookups ---- */

// Fills q for name under base and checks it is one searchable component.
static int lookup_one_prepare(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len,
			      struct qstr *q)
{
	*q = qstr_init(name, (u32)len);
	q->hash = full_name_hash(base, name, (unsigned int)len);
	if (!len)
		return -EACCES;
	if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
		return -EACCES;
	// len comes from the caller, so a slash or a NUL may lie within it, and the name would not be
	// a single component then.
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || name[i] == '\0')
			return -EACCES;
	if (base->d_flags & DCACHE_OP_HASH) {
		int err = base->d_op->d_hash(base, q);
		if (err < 0)
			return err;
	}
	return inode_permission(idmap, base->d_inode, PERM_EXEC);
}

// The cached child, revalidated: null when missing or gone stale.
static struct dentry *lookup_cached_child(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);

	if (dentry) {
		int error = d_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (!error)
				d_invalidate(dentry);
			dput(dentry);
			return (struct dentry *)ERR_PTR(error);
		}
	}
	return dentry;
}

// Callers of the locked forms hold the directory's lock; say once when one does not.
static void lookup_check_locked(struct dentry *base)
{
	WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
}

// Looks no further than the cache: null means not cached, which is not the same as not existing.
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr q;
	int err;

	lookup_check_locked(base);
	err = lookup_one_prepare(&nop_mnt_idmap, name, base, len, &q);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_cached_child(&q, base, 0);
}

// For a caller that holds the directory lock; the unlocked form takes it itself, shared, and only
// after a miss in the cache. A name that does not exist normally comes back as a negative dentry
// and not as an error, so the caller has to test for it.
struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
	struct dentry *dentry;
	struct qstr q;
	int err;

	lookup_check_locked(base);
	err = lookup_one_prepare(idmap, name, base, len, &q);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	dentry = lookup_cached_child(&q, base, 0);
	return dentry ? dentry : lookup_child_slow(&q, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	return lookup_one(&nop_mnt_idmap, name, base, len);
}

struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
	struct dentry *dentry;
	struct qstr q;
	int err = lookup_one_prepare(idmap, name, base, len, &q);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	dentry = lookup_cached_child(&q, base, 0);
	return dentry ? dentry : lookup_slow(&q, base, 0);
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	return lookup_one_unlocked(&nop_mnt_idmap, name, base, len);
}

struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
	struct dentry *ret = lookup_one_unlocked(idmap, name, base, len);

	if (!IS_ERR(ret) && d_is_negative(ret)) {
		dput(ret);
		ret = (struct dentry *)ERR_PTR(-ENOENT);
	}
	return ret;
}

struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len)
{
	return lookup_one_positive_unlocked(&nop_mnt_idmap, name, base, len);
}

// For callers that hold the directory lock exclusively. No other task can be looking the name up
// meanwhile, so a plain d_alloc does instead of the protocol in lookup_child_slow. flags carries
// the intent to the file system, and what a negative result means is for the caller to decide.
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags)
{
	struct dentry *dentry = lookup_cached_child(name, base, flags);
	struct dentry *old;
	struct inode *dir = base->d_inode;

	if (dentry)
		return dentry;
	if (unlikely(dir->i_attr_flags & IFL_DEAD) || unlikely(!dir->i_op->lookup))
		return (struct dentry *)ERR_PTR(-ENOENT);
	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);
	old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

/* ---- Mount stepping ---- */

int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent;
	struct dentry *mountpoint;

	// The lock keeps parent and mountpoint a matching pair until both are counted. The old
	// references are dropped after it is released, as that may sleep. The result is 1 if path
	// moved and 0 if its mount has no parent.
	read_seqlock_excl(&mount_lock);
	parent = mnt->mnt_parent;
	if (parent == mnt) {
		read_sequnlock_excl(&mount_lock);
		return 0;
	}
	mntget(&parent->mnt);
	mountpoint = dget(mnt->mnt_mountpoint);
	read_sequnlock_excl(&mount_lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}

// Crosses a single mount, where follow_down goes on to the topmost. path takes over the reference
// that lookup_mnt returned.
int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);

	if (!mounted)
		return 0;
	dput(path->dentry);
	mntput(path->mnt);
	path->mnt = mounted;
	path->dentry = dget(mounted->mnt_root);
	return 1;
}

int follow_down(struct path *path, unsigned int flags)
{
	struct vfsmount *mnt = path->mnt;
	bool jumped;
	int ret = walk_cross_mounts(path, &jumped, nullptr, flags);

	// walk_cross_mounts leaves the reference on the original mount alone, so it is put here once
	// path has moved to another.
	if (path->mnt != mnt)
		mntput(mnt);
	return ret;
}

// Moves path from an entry to the one called "pts" beside it and onto what is mounted there. After
// a failure path is still counted and the caller still puts it, but it may point at the parent by
// then.
int path_pts(struct path *path)
{
	struct dentry *parent = dget_parent(path->dentry);
	struct dentry *child;
	struct qstr pts = qstr_init("pts", 3);

	if (unlikely(!path_connected(path->mnt, parent))) {
		dput(parent);
		return -ENOENT;
	}
	dput(path->dentry);
	path->dentry = parent;
	child = d_hash_and_lookup(parent, &pts);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;
	path->dentry = child;
	dput(parent);
	follow_down(path, 0);
	return 0;
}

/* ---- Directory operations ---- */

// Type and permission bits of a new object: the set-group-id rule, the
// umask unless ACLs decide the default, then only the bits the type allows.
static umode_t prepare_create_mode(struct mnt_idmap *idmap, struct inode *dir, umode_t mode, umode_t allowed,
				   umode_t type)
{
	mode = mode_strip_sgid(idmap, dir, mode);
	if (!(dir->i_super->s_flags & SB_POSIXACL))
		mode &= ~current_umask();
	// With a umask of 022 and no ACL support, 0666 for a regular file becomes 0644 plus S_IFREG.
	return (mode & allowed) | type;
}

// dir has to be locked by the caller and dentry be a negative child of it, as
// create_lookup_prepare leaves them. The same holds for the other creating functions below.
// Watchers are told after a success only.
int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create_entry(idmap, dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode = prepare_create_mode(idmap, dir, mode, S_IALLUGO, S_IFREG);
	error = dir->i_op->create(idmap, dir, dentry, mode, want_excl);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

// f makes the object in place of the directory's create operation. The umask is not applied, and
// ids are not mapped through a mount.
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg)
{
	struct inode *dir = dentry->d_parent->d_inode;
	int error = may_create_entry(&nop_mnt_idmap, dir, dentry);

	if (error)
		return error;
	mode = (mode & S_IALLUGO) | S_IFREG;
	error = f(dentry, mode, arg);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	// A whiteout is a character device node that stands for no device, so neither CAP_MKNOD nor
	// the device cgroup is asked about it.
	bool is_whiteout = S_ISCHR(mode) && dev == WHITEOUT_DEV;
	int error = may_create_entry(idmap, dir, dentry);

	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	mode = prepare_create_mode(idmap, dir, mode & S_IALLUGO, S_IALLUGO, mode & S_IFMT);
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout) {
		error = devcgroup_check_permission(S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR, MAJOR(dev),
						   MINOR(dev), DEVCG_ACC_MKNOD);
		if (error)
			return error;
	}
	error = dir->i_op->mknod(idmap, dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	unsigned int max_links = dir->i_super->s_max_links;
	int error = may_create_entry(idmap, dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode = prepare_create_mode(idmap, dir, mode, S_IRWXUGO | S_ISVTX, S_IFDIR);
	// The ".." of a subdirectory counts as a link to dir. A limit of 0 means that the file system
	// sets none.
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(idmap, dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}

int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create_entry(idmap, dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = dir->i_op->symlink(idmap, dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

// Gives old_dentry's inode the further name new_dentry; the caller holds dir's lock. If a
// delegation on the inode has to be broken first, the call fails with delegated_inode set, and the
// caller drops its locks, waits and tries again.
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned int max_links = dir->i_super->s_max_links;
	int error;

	if (!inode)
		return -ENOENT;
	error = may_create_entry(idmap, dir, new_dentry);
	if (error)
		return error;
	if (dir->i_super != inode->i_super)
		return -EXDEV;
	if (inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE))
		return -EPERM;
	// A link made through a mount must record ids the file system can hold.
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	// A second name would give a directory two parents.
	if (S_ISDIR(inode->i_mode))
		return -EPERM;

	// Locked so that the link count cannot change between the tests and the operation. A file
	// without a name left stays that way, except one that tmpfile_create marked IST_LINKABLE,
	// which may receive its first name here.
	inode_lock(inode);
	if (inode->i_nlink == 0 && !(inode->i_state_bits & IST_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && (inode->i_state_bits & IST_LINKABLE))
		inode->i_state_bits &= ~IST_LINKABLE;
	inode_unlock(inode);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete_entry(idmap, dir, dentry, false);

	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	// The caller already holds the directory's lock, so the order is parent before child, as in
	// vfs_rmdir and vfs_rename.
	inode_lock(target);
	if (target->i_attr_flags & IFL_SWAPFILE)
		error = -EPERM;
	else if (__is_local_mountpoint(dentry))
		error = -EBUSY;
	else {
		error = try_break_deleg(target, delegated_inode);
		if (!error) {
			error = dir->i_op->unlink(dir, dentry);
			if (!error) {
				// A mount on this name in the caller's namespace was refused above. Mounts in
				// other namespaces do not stop the removal: they are detached now, and dont_mount
				// comes first so that no new one arrives in between.
				dont_mount(dentry);
				__detach_mounts(dentry);
			}
		}
	}
	inode_unlock(target);

	if (!error) {
		// With this flag set the event is sent but the dentry stays in the cache; otherwise
		// d_delete_notify removes it as well.
		if (dentry->d_flags & DCACHE_NFSFS_RENAMED) {
			fsnotify_unlink(dir, dentry);
		} else {
			fsnotify_link_count(target);
			d_delete_notify(dir, dentry);
		}
	}
	return error;
}

int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry)
{
	int error = may_delete_entry(idmap, dir, dentry, true);

	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	dget(dentry);
	inode_lock(dentry->d_inode);
	error = -EBUSY;
	if (__is_local_mountpoint(dentry) || (dentry->d_inode->i_attr_flags & IFL_KERNEL_FILE))
		goto out;
	error = dir->i_op->rmdir(dir, dentry);
	if (error)
		goto out;
	// Cached children of the emptied directory go first. IFL_DEAD then makes lookups and creations
	// fail for tasks that still stand in the directory.
	shrink_dcache_parent(dentry);
	dentry->d_inode->i_attr_flags |= IFL_DEAD;
	dont_mount(dentry);
	__detach_mounts(dentry);
out:
	inode_unlock(dentry->d_inode);
	dput(dentry);
	if (!error)
		d_delete_notify(dir, dentry);
	return error;
}

// Deletes the dentry from the cache and tells the directory's watchers,
// holding the inode so that the event can still name it.
void d_delete_notify(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct name_snapshot name;

	ihold(inode);
	// Copied before d_delete, after which the dentry's name can no longer be relied on for the
	// event.
	take_dentry_name_snapshot(&name, dentry);
	d_delete(dentry);
	fsnotify_delete(dir, inode, &name.name, S_ISDIR(inode->i_mode));
	release_dentry_name_snapshot(&name);
	iput(inode);
}

// The caller holds both directories through lock_rename and looked both entries up under those
// locks. The checks run first, then the children are locked, then come the operation and the move
// in the dentry cache. dst_dentry may be negative, and target is null in that case.
int vfs_rename(struct rename_request *rd)
{
	struct inode *old_dir = rd->src_dir, *new_dir = rd->dst_dir;
	struct dentry *old_dentry = rd->src_dentry, *new_dentry = rd->dst_dentry;
	struct inode **delegated_inode = rd->delegated;
	unsigned int flags = rd->flags;
	bool is_dir = d_is_dir(old_dentry);
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = false;
	unsigned int max_links = new_dir->i_super->s_max_links;
	struct name_snapshot old_name;
	bool lock_old_subdir, lock_new_subdir;
	int error;

	// Two names of one file: moving one over the other changes nothing and counts as success.
	if (source == target)
		return 0;

	error = may_delete_entry(rd->src_idmap, old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = may_create_entry(rd->dst_idmap, new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		// A plain rename replaces the target, so it has to be of the source's kind. In an exchange
		// both survive, and the target is judged by its own kind.
		if (!(flags & RENAME_EXCHANGE))
			error = may_delete_entry(rd->dst_idmap, new_dir, new_dentry, is_dir);
		else
			error = may_delete_entry(rd->dst_idmap, new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;

	// A directory that changes parent rewrites its "..".
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(rd->src_idmap, source, PERM_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			error = inode_permission(rd->dst_idmap, target, PERM_WRITE);
			if (error)
				return error;
		}
	}

	// The move renames old_dentry, but the event at the end has to report the former name.
	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);
	// Files are locked in every case, a directory when its parent changes, and a target directory
	// also when it is replaced. Renaming directory a over directory b within one parent locks b
	// alone.
	lock_old_subdir = new_dir != old_dir || !is_dir;
	lock_new_subdir = target && (!new_is_dir || new_dir != old_dir || !(flags & RENAME_EXCHANGE));
	if (lock_old_subdir && lock_new_subdir) {
		if (is_dir && new_is_dir) {
			inode_lock(source);
			inode_lock(target);
		} else if (is_dir || new_is_dir) {
			// The directory is locked before the file, and two files go in the order
			// lock_two_nondirectories picks. A fixed order keeps two renames from waiting for each
			// other.
			inode_lock(is_dir ? source : target);
			inode_lock(is_dir ? target : source);
		} else {
			lock_two_nondirectories(source, target);
		}
	} else if (lock_old_subdir) {
		inode_lock(source);
	} else if (lock_new_subdir) {
		inode_lock(target);
	}

	error = -EPERM;
	if ((source->i_attr_flags & IFL_SWAPFILE) || (target && (target->i_attr_flags & IFL_SWAPFILE)))
		goto out;
	error = -EBUSY;
	if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry))
		goto out;
	// A directory arriving under a new parent adds a link to it through its "..". If it replaces a
	// directory there, one link goes as the other comes, so that case is not tested.
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
			goto out;
	}
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}
	error = old_dir->i_op->rename(rd->dst_idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		goto out;

	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->i_attr_flags |= IFL_DEAD;
		}
		dont_mount(new_dentry);
		__detach_mounts(new_dentry);
	}
	// File systems with this flag move the dentries inside their own rename operation.
	if (!(old_dir->i_super->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (lock_old_subdir)
		inode_unlock(source);
	if (lock_new_subdir)
		inode_unlock(target);
	dput(new_dentry);
	if (!error) {
		fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, !(flags & RENAME_EXCHANGE) ? target : nullptr,
			      old_dentry);
		// An exchange is reported as two moves. After it old_dentry carries the target's former
		// name, which is the old name the second event needs.
		if (flags & RENAME_EXCHANGE)
			fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
	}
	release_dentry_name_snapshot(&old_name);
	return error;
}

/* ---- Opening by name ---- */

// What a file's dentry holds while a file system's combined lookup and open
// runs: it tells "said nothing" apart from "found nothing".
#define OPEN_DENTRY_UNSET ((struct dentry *)-1L)

// Regular files may not be executed from here.
static bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

int open_may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag)
{
	struct inode *inode = path->dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	// The walk stops on a link only when it was told not to follow it, and a link itself cannot be
	// opened this way.
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & PERM_WRITE)
			return -EISDIR;
		if (acc_mode & PERM_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_device(path))
			return -EACCES;
		fallthrough;
	case S_IFIFO:
	case S_IFSOCK:
		if (acc_mode & PERM_EXEC)
			return -EACCES;
		// Nothing to truncate: the append-only rule below does not see it.
		flag &= ~O_TRUNC;
		break;
	case S_IFREG:
		if ((acc_mode & PERM_EXEC) && path_noexec(path))
			return -EACCES;
		break;
	}
	error = inode_permission(idmap, inode, acc_mode | PERM_OPEN);
	if (error)
		return error;
	// Append-only files may be opened for writing with O_APPEND only. The second test is needed
	// because O_TRUNC changes the file even when it is opened for reading.
	if (inode->i_attr_flags & IFL_APPEND) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !inode_owner_or_capable(idmap, inode))
		return -EPERM;
	return 0;
}

// The file system's combined lookup and open, the directory locked and
// dentry (referenced, possibly in lookup) the candidate. The dentry to go
// on with, or an error pointer.
static struct dentry *open_atomic(struct nameidata *nd, struct dentry *dentry, struct file *file, int open_flag,
				  umode_t mode)
{
	struct inode *dir = nd->path.dentry->d_inode;
	int error;

	if (nd->flags & WALK_DIRECTORY)
		open_flag |= O_DIRECTORY;
	// Access mode 3 (ioctl-only opens) means read and write to a file system.
	if ((open_flag & O_ACCMODE) == O_ACCMODE)
		open_flag = (open_flag & ~O_ACCMODE) | O_RDWR;
	file->f_path.mnt = nd->path.mnt;
	file->f_path.dentry = OPEN_DENTRY_UNSET;
	error = dir->i_op->atomic_open(dir, dentry, file, (unsigned int)open_flag, mode);
	d_lookup_done(dentry);
	// Without an error there are three outcomes: the file is open and f_path has the dentry used;
	// the file system only looked the name up and left a dentry or null there; or the marker is
	// untouched, which is reported as -EIO.
	if (!error) {
		if (file->f_mode & FMODE_OPENED) {
			if (unlikely(dentry != file->f_path.dentry)) {
				dput(dentry);
				dentry = dget(file->f_path.dentry);
			}
		} else if (WARN_ON(file->f_path.dentry == OPEN_DENTRY_UNSET)) {
			error = -EIO;
		} else {
			// finish_no_open handed over its reference with the dentry.
			if (file->f_path.dentry) {
				dput(dentry);
				dentry = file->f_path.dentry;
			}
			if (unlikely(d_is_negative(dentry)))
				error = -ENOENT;
		}
	}
	if (error) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(error);
	}
	return dentry;
}

// Finds, or with O_CREAT makes, the last component under the locked
// directory; a positive dentry is opened later by the caller.
static struct dentry *open_lookup_create(struct nameidata *nd, struct file *file, const struct open_flags *op,
					 bool got_write)
{
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	struct mnt_idmap *idmap = mnt_idmap(nd->path.mnt);
	int open_flag = op->open_flag;
	umode_t mode = op->mode;
	struct wait_queue_head wq;
	struct dentry *dentry;
	int error, create_error = 0;

	if (unlikely(dir_inode->i_attr_flags & IFL_DEAD))
		return (struct dentry *)ERR_PTR(-ENOENT);
	file->f_mode &= ~FMODE_CREATED;
	init_waitqueue_head(&wq);
	dentry = d_lookup(dir, &nd->last);
	// Ends with a dentry that is valid or with one still in lookup, which this task then has to
	// look up itself. A stale one is dropped and the name allocated anew.
	for (;;) {
		if (!dentry) {
			dentry = d_alloc_parallel(dir, &nd->last, &wq);
			if (IS_ERR(dentry))
				return dentry;
		}
		if (d_in_lookup(dentry))
			break;
		error = d_revalidate(dentry, nd->flags);
		if (likely(error > 0))
			break;
		if (error)
			goto out_dput;
		d_invalidate(dentry);
		dput(dentry);
		dentry = nullptr;
	}
	// The name exists, so the permission to create no longer matters. Whether O_EXCL forbids this
	// is decided in open_final.
	if (dentry->d_inode)
		return dentry;

	// Without write access the file system must not truncate on its own. For a regular file the
	// refusal surfaces in open_final, which asks for write access again.
	if (unlikely(!got_write))
		open_flag &= ~O_TRUNC;
	if (open_flag & O_CREAT) {
		// With O_EXCL the file is either new and empty or the open fails, so there is nothing to
		// truncate.
		if (open_flag & O_EXCL)
			open_flag &= ~O_TRUNC;
		mode = prepare_create_mode(idmap, dir_inode, mode, S_IALLUGO, mode & S_IFMT);
		create_error = likely(got_write) ? may_create_entry(idmap, dir_inode, dentry) : -EROFS;
	}
	// Reported only if the name turns out not to exist.
	if (create_error)
		open_flag &= ~O_CREAT;

	if (dir_inode->i_op->atomic_open) {
		dentry = open_atomic(nd, dentry, file, open_flag, mode);
		// The file was to be created, so the reason that prevented it is reported in place of not
		// found.
		if (unlikely(create_error) && dentry == (struct dentry *)ERR_PTR(-ENOENT))
			dentry = (struct dentry *)ERR_PTR(create_error);
		return dentry;
	}

	if (d_in_lookup(dentry)) {
		struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
		d_lookup_done(dentry);
		if (unlikely(res)) {
			if (IS_ERR(res)) {
				error = (int)PTR_ERR(res);
				goto out_dput;
			}
			dput(dentry);
			dentry = res;
		}
	}

	if (!dentry->d_inode && (open_flag & O_CREAT)) {
		// Set ahead of the calls that may fail. open_last_lookup looks at the mark only once it
		// has a good dentry, so a failure does not pass for a creation.
		file->f_mode |= FMODE_CREATED;
		if (!dir_inode->i_op->create) {
			error = -EACCES;
			goto out_dput;
		}
		error = dir_inode->i_op->create(idmap, dir_inode, dentry, mode, open_flag & O_EXCL);
		if (error)
			goto out_dput;
	}
	if (unlikely(create_error) && !dentry->d_inode) {
		error = create_error;
		goto out_dput;
	}
	return dentry;

out_dput:
	dput(dentry);
	return (struct dentry *)ERR_PTR(error);
}

// The last component of an open: null when the walk stands on what is to
// be opened (or the file was opened or created here), a link body to walk
// next, or an error pointer.
static const char *open_last_lookup(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
	struct dentry *dir = nd->path.dentry;
	int open_flag = op->open_flag;
	bool got_write = false;
	struct dentry *dentry;
	const char *res;

	// The intent is added for the last component alone; the directories on the way were looked up
	// without it.
	nd->flags |= (u32)op->intent;
	if (nd->last_kind != COMPONENT_NORMAL) {
		if (nd->depth)
			put_link(nd);
		return walk_dots(nd, nd->last_kind);
	}
	if (!(open_flag & O_CREAT)) {
		if (nd->last.name[nd->last.len])
			nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
		dentry = walk_lookup_cached(nd);
		if (IS_ERR(dentry))
			return (const char *)ERR_CAST(dentry);
		if (likely(dentry))
			goto finish_lookup;
		// A null result from the cached lookup comes in reference mode, as it must, since taking
		// the directory lock below may sleep.
		BUG_ON(nd->flags & WALK_RCU);
	} else {
		// With O_CREAT the cache is not tried ahead of the lock: the name is looked up under the
		// exclusive lock, so it cannot appear or vanish between lookup and creation.
		if ((nd->flags & WALK_RCU) && !walk_leave_rcu(nd))
			return (const char *)ERR_PTR(-ECHILD);
		if (unlikely(nd->last.name[nd->last.len]))
			return (const char *)ERR_PTR(-EISDIR);
	}

	// Taken before the directory lock; a refusal is only an error if something is to be written.
	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
		got_write = !mnt_want_write(nd->path.mnt);
	if (open_flag & O_CREAT)
		inode_lock(dir->d_inode);
	else
		inode_lock_shared(dir->d_inode);
	dentry = open_lookup_create(nd, file, op, got_write);
	if (!IS_ERR(dentry) && (file->f_mode & FMODE_CREATED))
		fsnotify_create(dir->d_inode, dentry);
	if (open_flag & O_CREAT)
		inode_unlock(dir->d_inode);
	else
		inode_unlock_shared(dir->d_inode);
	if (got_write)
		mnt_drop_write(nd->path.mnt);
	if (IS_ERR(dentry))
		return (const char *)ERR_CAST(dentry);
	// Such a file skips walk_step_into: nd->path takes the dentry over with its reference, on the
	// mount the directory was reached through.
	if (file->f_mode & (FMODE_OPENED | FMODE_CREATED)) {
		dput(nd->path.dentry);
		nd->path.dentry = dentry;
		return nullptr;
	}

finish_lookup:
	if (nd->depth)
		put_link(nd);
	res = walk_step_into(nd, STEP_TRAILING, dentry);
	// The link's own last component asks again for what the open intends.
	if (unlikely(res))
		nd->flags &= ~(u32)(WALK_OPEN | WALK_CREATE | WALK_EXCL);
	return res;
}

// Truncation of an opened regular file to nothing, as O_TRUNC asks.
static int open_truncate(struct mnt_idmap *idmap, struct file *filp)
{
	struct inode *inode = file_inode(filp);
	// Fails while the file is being run as a program, and keeps it from being started as one until
	// the truncation is over.
	int error = get_write_access(inode);

	if (error)
		return error;
	error = do_truncate(idmap, filp->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

// Judges what the walk stands on and opens it: exclusive creation, kind of object, sticky
// directories, permission, then the open itself. Truncation comes last, so an open that is refused
// leaves the contents alone.
static int open_final(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
	struct mnt_idmap *idmap;
	int open_flag = op->open_flag;
	int acc_mode = op->acc_mode;
	bool truncate = false;
	int error;

	// A file opened or created by open_last_lookup was handled in reference mode already, so there
	// is no walk left to finish.
	if (!(file->f_mode & (FMODE_OPENED | FMODE_CREATED))) {
		error = walk_finish(nd);
		if (unlikely(error))
			return error;
	}
	idmap = mnt_idmap(nd->path.mnt);
	if (open_flag & O_CREAT) {
		if ((open_flag & O_EXCL) && !(file->f_mode & FMODE_CREATED))
			return -EEXIST;
		if (d_is_dir(nd->path.dentry))
			return -EISDIR;
		error = may_open_existing_in_sticky(idmap, nd, nd->path.dentry->d_inode);
		if (unlikely(error))
			return error;
	}
	if ((nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;

	if (file->f_mode & FMODE_CREATED) {
		// Made just now for the caller: nothing to check or truncate.
		open_flag &= ~O_TRUNC;
		acc_mode = 0;
	} else if (d_is_reg(nd->path.dentry) && (open_flag & O_TRUNC)) {
		// Held over the check, the open and the truncation, because O_TRUNC writes even when the
		// file is opened for reading.
		error = mnt_want_write(nd->path.mnt);
		if (error)
			return error;
		truncate = true;
	}
	error = open_may_open(idmap, &nd->path, acc_mode, open_flag);
	if (!error && !(file->f_mode & FMODE_OPENED))
		error = vfs_open(&nd->path, file);
	if (!error && truncate)
		error = open_truncate(idmap, file);
	// Errors are negative; a positive value turned into a pointer by the caller would pass for a
	// file.
	if (WARN_ON(error > 0))
		error = -EINVAL;
	if (truncate)
		mnt_drop_write(nd->path.mnt);
	return error;
}

// Makes a file without a name in the directory, which still takes write and search permission on
// it. The check after the creation passes an access mode of 0: the inode is new, so what is left
// to judge are the open flags.
int tmpfile_create(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file, umode_t mode)
{
	struct inode *dir = parentpath->dentry->d_inode;
	// The open clears O_EXCL from the file: what the caller asked is kept here.
	unsigned int open_flag = file->f_flags;
	struct dentry *child;
	int error = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);

	if (error)
		return error;
	if (!dir->i_op->tmpfile)
		return -EOPNOTSUPP;
	child = d_alloc(parentpath->dentry, &slash_name);
	if (unlikely(!child))
		return -ENOMEM;
	file->f_path.mnt = parentpath->mnt;
	file->f_path.dentry = child;
	mode = prepare_create_mode(idmap, dir, mode, S_IALLUGO, mode & S_IFMT);
	error = dir->i_op->tmpfile(idmap, dir, file, mode);
	// An unopened file holds no reference: the dentry would go with ours.
	if (!error && WARN_ON(!(file->f_mode & FMODE_OPENED)))
		error = -EINVAL;
	dput(child);
	if (error)
		return error;
	error = open_may_open(idmap, &file->f_path, 0, (int)open_flag);
	if (error)
		return error;
	// Without O_EXCL a later link may give the file a name.
	if (!(open_flag & O_EXCL))
		file_inode(file)->i_state_bits |= IST_LINKABLE;
	return 0;
}

struct file *kernel_tmpfile_open(struct mnt_idmap *idmap, const struct path *parentpath, umode_t mode, int open_flag,
				 const struct cred *cred)
{
	struct file *file = alloc_empty_file_noaccount(open_flag, cred);
	int error;

	if (IS_ERR(file))
		return file;
	error = tmpfile_create(idmap, parentpath, file, mode);
	if (error) {
		fput(file);
		file = (struct file *)ERR_PTR(error);
	}
	return file;
}

static int open_tmpfile_walk(struct nameidata *nd, unsigned int flags, const struct open_flags *op,
			     struct file *file)
{
	struct path path;
	// The name given is that of the directory the file goes into, so the walk includes the last
	// component and demands a directory.
	int error = walk_lookup_once(nd, flags | WALK_DIRECTORY, &path);

	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = tmpfile_create(mnt_idmap(path.mnt), &path, file, op->mode);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

// An O_PATH open does not go through open_may_open: it needs the search permissions along the way,
// not permission on the object itself.
static int open_path_walk(struct nameidata *nd, unsigned int flags, struct file *file)
{
	struct path path;
	int error = walk_lookup_once(nd, flags, &path);

	if (!error) {
		error = vfs_open(&path, file);
		path_put(&path);
	}
	return error;
}

// One attempt of an open in the mode flags asks (RCU, references, revalidation).
static struct file *open_walk_once(struct nameidata *nd, const struct open_flags *op, unsigned int flags)
{
	// Allocated anew for an attempt, so that marks left by a failed one do not carry over.
	struct file *file = alloc_empty_file(op->open_flag, current_cred());
	int error;

	if (IS_ERR(file))
		return file;
	if (unlikely(file->f_flags & __O_TMPFILE)) {
		error = open_tmpfile_walk(nd, flags, op, file);
	} else if (unlikely(file->f_flags & O_PATH)) {
		error = open_path_walk(nd, flags, file);
	} else {
		const char *s = walk_start(nd, flags);
		while (!(error = walk_components(s, nd)) && (s = open_last_lookup(nd, file, op)) != nullptr)
			;
		if (!error)
			error = open_final(nd, file, op);
		walk_terminate(nd);
	}
	if (likely(!error)) {
		if (likely(file->f_mode & FMODE_OPENED))
			return file;
		WARN_ON(1);
		error = -EINVAL;
	}
	fput(file);
	// A file system's stale open is repeated by the next attempt.
	if (error == -EOPENSTALE)
		error = (flags & WALK_RCU) ? -ECHILD : -ESTALE;
	return (struct file *)ERR_PTR(error);
}

static struct file *open_attempts(struct nameidata *nd, const struct open_flags *op)
{
	unsigned int flags = (unsigned int)op->lookup_flags;
	struct file *filp = open_walk_once(nd, op, flags | WALK_RCU);

	if (unlikely(filp == (struct file *)ERR_PTR(-ECHILD)))
		filp = open_walk_once(nd, op, flags);
	if (unlikely(filp == (struct file *)ERR_PTR(-ESTALE)))
		filp = open_walk_once(nd, op, flags | WALK_REVAL);
	return filp;
}

// pathname has to be a filename that was copied successfully, not an error pointer, and it remains
// the caller's.
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;
	struct file *filp;

	if (!*pathname->name && !(op->lookup_flags & WALK_EMPTY))
		return (struct file *)ERR_PTR(-ENOENT);
	set_nameidata(&nd, dfd, pathname, nullptr);
	filp = open_attempts(&nd, op);
	restore_nameidata();
	return filp;
}

struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op)
{
	struct nameidata nd;
	struct filename *filename;
	struct file *file;

	if (d_is_symlink(root->dentry) && (op->intent & WALK_OPEN))
		return (struct file *)ERR_PTR(-ELOOP);
	filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	// The descriptor is not looked at, since a preset root is where the walk starts.
	set_nameidata(&nd, -1, filename, root);
	file = open_attempts(&nd, op);
	restore_nameidata();
	putname(filename);
	return file;
}

/* ---- Rename locks ---- */

static struct dentry *lock_two_directories(struct dentry *p1, struct dentry *p2)
{
	// The ancestor is locked before the directory below it. The result is the child of the
	// ancestor that leads to the other directory: for /a and /a/b/c it is b, and null if neither
	// lies above the other. The file system's rename mutex has to be held, so that the ancestry
	// stays as found.
	struct dentry *p = d_ancestor(p2, p1);

	if (p) {
		inode_lock(p2->d_inode);
		inode_lock(p1->d_inode);
		return p;
	}
	p = d_ancestor(p1, p2);
	inode_lock(p1->d_inode);
	inode_lock(p2->d_inode);
	return p;
}

// Within one directory nothing changes its parent, so one lock is enough and the rename mutex is
// not taken. Otherwise the result is the entry that must not be moved or replaced, or null.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	if (p1 == p2) {
		inode_lock(p1->d_inode);
		return nullptr;
	}
	mutex_lock(&p1->d_inode->i_super->s_vfs_rename_mutex);
	return lock_two_directories(p1, p2);
}

// For a caller that has the child but no hold on its parent. The parent is first read without a
// lock and compared again once p2 is locked, since entries cannot move into or out of a locked
// directory. unlock_rename with the child's parent and p2 releases either form.
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2)
{
	if (READ_ONCE(c1->d_parent) == p2) {
		inode_lock(p2->d_inode);
		if (likely(c1->d_parent == p2))
			return nullptr;
		inode_unlock(p2->d_inode);
	}
	// Moves between directories take this mutex, so c1 keeps its parent from here on.
	mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
	if (likely(c1->d_parent != p2))
		return lock_two_directories(c1->d_parent, p2);
	// The child moved under p2 meanwhile: one directory is enough.
	inode_lock(c1->d_parent->d_inode);
	mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
	return nullptr;
}

// Expects the pair that was locked: whether the mutex is held is read off p1 and p2 being
// different.
void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_inode->i_super->s_vfs_rename_mutex);
	}
}

/* ---- Changes by name ---- */

static struct dentry *create_lookup_prepare(int dfd, struct filename *name, struct path *path,
					    unsigned int lookup_flags)
{
	// On success the caller has a negative dentry, the directory locked, write access held and
	// path counted, and returns all of it through done_path_create. On an error nothing stays
	// held. name remains the caller's in both cases.
	bool want_dir = lookup_flags & WALK_DIRECTORY;
	unsigned int reval_flag = lookup_flags & WALK_REVAL;
	unsigned int create_flags = WALK_CREATE | WALK_EXCL;
	struct dentry *dentry;
	struct qstr last;
	int type, err2, error;

	error = lookup_parent_name(dfd, name, reval_flag, path, &last, &type, nullptr);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (unlikely(type != COMPONENT_NORMAL)) {
		// Names that end in "." or ".." or are just "/" denote something that is there already.
		error = -EEXIST;
		goto out_path;
	}
	// Refused write access only counts once the name turns out free.
	err2 = mnt_want_write(path->mnt);
	// A trailing slash names a directory: only mkdir may create it.
	if (unlikely(!want_dir && last.name[last.len]))
		create_flags = 0;
	inode_lock(path->dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path->dentry, reval_flag | create_flags);
	if (IS_ERR(dentry)) {
		error = (int)PTR_ERR(dentry);
		goto unlock;
	}
	// The tests run in the order of the errors wanted: making a directory that exists on a
	// read-only mount reports -EEXIST, not the refused write access.
	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;
	if (unlikely(!create_flags)) {
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	return dentry;
fail:
	dput(dentry);
unlock:
	inode_unlock(path->dentry->d_inode);
	if (!err2)
		mnt_drop_write(path->mnt);
out_path:
	path_put(path);
	return (struct dentry *)ERR_PTR(error);
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
	struct filename *name = getname_kernel(pathname);
	struct dentry *res;

	if (IS_ERR(name))
		return (struct dentry *)ERR_CAST(name);
	res = create_lookup_prepare(dfd, name, path, lookup_flags);
	putname(name);
	return res;
}

struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags)
{
	struct filename *name = getname(pathname);
	struct dentry *res;

	if (IS_ERR(name))
		return (struct dentry *)ERR_CAST(name);
	res = create_lookup_prepare(dfd, name, path, lookup_flags);
	putname(name);
	return res;
}

// The reverse of create_lookup_prepare. path is put last because its dentry and mount are used by
// the two steps before.
void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

// No type at all counts as a regular file. Directories are refused with -EPERM, since mkdir makes
// those, and links and unknown types with -EINVAL.
static int mknod_check_type(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

// The user's device-number encoding: 12 bits of major, 20 of minor split around it.
static inline dev_t user_dev_decode(unsigned int dev)
{
	// For major 8 and minor 300 the encoded value is 0x10082c. The major is 0x800 >> 8 = 8; the
	// minor is 0x2c from the low byte joined with 0x100 from the top, which makes 0x12c, or 300.
	unsigned int major = (dev & 0xfff00) >> 8;
	unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return (dev_t)((major << MINORBITS) | minor);
}

// Consumes name, also when it is an error pointer: the parent lookup passes the error on and
// putname ignores the pointer. Callers can therefore hand in getname's result untested, and the
// functions below work the same way.
int mknod_by_name(int dfd, struct filename *name, umode_t mode, unsigned int dev)
{
	struct mnt_idmap *idmap;
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = 0;
	int error = mknod_check_type(mode);

	if (error)
		goto out;
retry:
	dentry = create_lookup_prepare(dfd, name, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out_retry;
	idmap = mnt_idmap(path.mnt);
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(idmap, path.dentry->d_inode, dentry, mode, true);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(idmap, path.dentry->d_inode, dentry, mode, user_dev_decode(dev));
		break;
	default:
		// FIFOs and sockets have no device number, so the one passed in is dropped.
		error = vfs_mknod(idmap, path.dentry->d_inode, dentry, mode, 0);
		break;
	}
	done_path_create(&path, dentry);
out_retry:
	// By now everything except the name has been released, so the operation can start over.
	// WALK_REVAL set in lookup_flags is what keeps retry_estale from asking for a third round.
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
out:
	putname(name);
	return error;
}

int mkdir_by_name(int dfd, struct filename *name, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	// Lets create_lookup_prepare accept a new name with a trailing slash, as in "dir/".
	unsigned int lookup_flags = WALK_DIRECTORY;
	int error;

retry:
	dentry = create_lookup_prepare(dfd, name, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		error = vfs_mkdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, mode);
		done_path_create(&path, dentry);
	}
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	putname(name);
	return error;
}

int rmdir_by_name(int dfd, struct filename *name)
{
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type, error;
	unsigned int lookup_flags = 0;

retry:
	error = lookup_parent_name(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto out;
	// The last component has to be an entry of its parent that can be removed. "..", "." and "/"
	// are not, and each has its own error.
	switch (type) {
	case COMPONENT_DOTDOT:
		error = -ENOTEMPTY;
		goto exit_path;
	case COMPONENT_DOT:
		error = -EINVAL;
		goto exit_path;
	case COMPONENT_ROOT:
		error = -EBUSY;
		goto exit_path;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit_path;
	inode_lock(path.dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit_unlock;
	if (!dentry->d_inode)
		error = -ENOENT;
	else
		error = vfs_rmdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry);
	dput(dentry);
exit_unlock:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit_path:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
out:
	putname(name);
	return error;
}

int do_unlinkat(int dfd, struct filename *name)
{
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type, error;
	struct inode *inode;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0;

retry:
	error = lookup_parent_name(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto out;
	error = -EISDIR;
	if (type != COMPONENT_NORMAL)
		goto exit_path;
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit_path;
// After a broken delegation the name is looked up afresh, because the directory was unlocked
// during the wait and the entry may be another one now.
retry_deleg:
	inode = nullptr;
	inode_lock(path.dentry->d_inode);
	dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		// A trailing slash asks for a directory, which unlink does not remove: "x/" gives -ENOENT
		// if x is missing, -EISDIR for a directory and -ENOTDIR for anything else.
		if (last.name[last.len] || d_is_negative(dentry))
			error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
		else {
			inode = dentry->d_inode;
			ihold(inode);
			error = vfs_unlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, &delegated_inode);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	// The last reference of a removed file goes here, outside the directory lock.
	if (inode)
		iput(inode);
	if (delegated_inode) {
		// The wait happens without the directory lock, while write access and the parent path stay
		// held for the retry.
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path.mnt);
exit_path:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
out:
	putname(name);
	return error;
}

// from is the body of the new link and is passed on as text without being walked, so it need not
// name anything that exists. Both names are consumed.
int symlink_by_name(struct filename *from, int newdfd, struct filename *to)
{
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = 0;
	int error;

	if (IS_ERR(from)) {
		error = (int)PTR_ERR(from);
		goto out;
	}
retry:
	dentry = create_lookup_prepare(newdfd, to, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		error = vfs_symlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, from->name);
		done_path_create(&path, dentry);
	}
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
out:
	if (!IS_ERR(from))
		putname(from);
	putname(to);
	return error;
}

int link_by_name(int olddfd, struct filename *old, int newdfd, struct filename *newname, int flags)
{
	struct mnt_idmap *idmap;
	struct dentry *new_dentry;
	struct path old_path, new_path;
	struct inode *delegated_inode = nullptr;
	unsigned int how = 0;
	int error;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
		error = -EINVAL;
		goto out_putnames;
	}
	// Linking by descriptor would give a name to a file opened anywhere.
	if ((flags & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH)) {
		error = -ENOENT;
		goto out_putnames;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		how |= WALK_EMPTY;
retry:
	error = lookup_name(olddfd, old, how, &old_path, nullptr);
	if (error)
		goto out_putnames;
	new_dentry = create_lookup_prepare(newdfd, newname, &new_path, how & WALK_REVAL);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out_putpath;
	error = -EXDEV;
	// Mounts are compared, not file systems, so two mounts of the same file system are refused
	// too.
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	idmap = mnt_idmap(new_path.mnt);
	error = may_link_source(idmap, &old_path);
	if (unlikely(error))
		goto out_dput;
	error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
	done_path_create(&new_path, new_dentry);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error) {
			// Time passed without locks, so both names are looked up again, the old one included.
			path_put(&old_path);
			goto retry;
		}
	}
	if (retry_estale(error, how)) {
		path_put(&old_path);
		how |= WALK_REVAL;
		goto retry;
	}
out_putpath:
	path_put(&old_path);
out_putnames:
	putname(old);
	putname(newname);
	return error;
}

// Finds both parents first, then locks them together and looks up both last components under the
// locks, since what was seen earlier could have changed. The exit labels release what was taken in
// reverse order. Both names are consumed.
int rename_by_name(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags)
{
	struct rename_request rd = {};
	struct dentry *old_dentry, *new_dentry, *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0, target_flags = WALK_RENAME_TARGET;
	bool should_retry = false;
	int error = -EINVAL;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		goto put_names;
	// An exchange needs an existing target and fills the source's place with it, which leaves no
	// room for the other two flags.
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		goto put_names;
	if (flags & RENAME_EXCHANGE)
		target_flags = 0;
retry:
	error = lookup_parent_name(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
	if (error)
		goto put_names;
	error = lookup_parent_name(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
	if (error)
		goto exit1;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != COMPONENT_NORMAL)
		goto exit2;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != COMPONENT_NORMAL)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;
retry_deleg:
	// With the old parent /a and the new parent /a/b/c, trap is b: moving /a/b there is refused
	// below. It is null when neither parent lies above the other.
	trap = lock_rename(new_path.dentry, old_path.dentry);
	old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
	error = (int)PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (new_last.name[new_last.len])
				goto exit5;
		}
	}
	// A trailing slash demands a directory. Renaming a plain file to "g/" fails because g would
	// not be one; in an exchange the target's slash was judged above by the target's own kind.
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	// Moving a directory below itself would cut it off the tree.
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	// The target lies above the source, so it cannot be empty and cannot be replaced. Exchanging
	// the two would put a directory below itself, which is -EINVAL as in the case before.
	error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
	if (new_dentry == trap)
		goto exit5;

	rd.src_idmap = mnt_idmap(old_path.mnt);
	rd.src_dir = old_path.dentry->d_inode;
	rd.src_dentry = old_dentry;
	rd.dst_idmap = mnt_idmap(new_path.mnt);
	rd.dst_dir = new_path.dentry->d_inode;
	rd.dst_dentry = new_dentry;
	rd.delegated = &delegated_inode;
	rd.flags = flags;
	error = vfs_rename(&rd);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(old_path.mnt);
exit2:
	// Only noted here and acted on once both paths are put, because the retry starts again from
	// the names.
	if (retry_estale(error, lookup_flags))
		should_retry = true;
	path_put(&new_path);
exit1:
	path_put(&old_path);
	if (should_retry) {
		should_retry = false;
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
put_names:
	putname(from);
	putname(to);
	return error;
}

/* ---- Symlink bodies ---- */

int readlink_copy_out(char __user *buffer, int buflen, const char *link)
{
	int len;

	// Errors pass through, so page_readlink can hand over the result of page_get_link without a
	// test.
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	len = (int)strlen(link);
	// A negative length taken as unsigned is larger than any link.
	if ((unsigned int)len > (unsigned int)buflen)
		len = buflen;
	// No terminator: readlink reports a length, not a string.
	if (copy_to_user(buffer, link, (unsigned long)len))
		len = -EFAULT;
	return len;
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	DEFINE_DELAYED_CALL(done);
	struct inode *inode = d_backing_inode(dentry);
	const char *link;
	int res;

	// The flag remembers that the inode is a link and has no readlink operation of its own, so
	// later calls skip both tests.
	if (unlikely(!(inode->i_op_caps & IOPC_DEFAULT_READLINK))) {
		if (unlikely(inode->i_op->readlink))
			return inode->i_op->readlink(dentry, buffer, buflen);
		if (!d_is_symlink(dentry))
			return -EINVAL;
		inode->i_op_caps |= IOPC_DEFAULT_READLINK;
	}
	link = READ_ONCE(inode->i_special.i_link);
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
	}
	res = readlink_copy_out(buffer, buflen, link);
	// Runs after the copy, because link may point into the memory this call releases.
	do_delayed_call(&done);
	return res;
}

// The caller runs done once it is finished with the body. Anything other than a link gives -EINVAL
// and leaves done untouched.
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	struct inode *inode = d_backing_inode(dentry);
	const char *res = (const char *)ERR_PTR(-EINVAL);

	if (d_is_symlink(dentry)) {
		res = inode->i_special.i_link;
		if (!res)
			res = inode->i_op->get_link(dentry, inode, done);
	}
	return res;
}

static bool page_is_uptodate(const struct folio *folio) { return page_flag_test(&folio->page, PG_uptodate); }

// The body is text on the page itself, so the page's reference is held until the user of the body
// runs this.
void page_put_link(void *arg) { put_page((struct page *)arg); }

const char *page_get_link_raw(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	struct address_space *mapping = inode->i_map;
	struct folio *folio;

	if (!dentry) {
		// In a lock-free walk only a cached, read page will do.
		folio = filemap_get_folio(mapping, 0);
		if (IS_ERR_OR_NULL(folio))
			return (const char *)ERR_PTR(-ECHILD);
		if (!page_is_uptodate(folio)) {
			put_page(&folio->page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		folio = read_cache_folio(mapping, 0, nullptr, nullptr);
		if (IS_ERR(folio))
			return (const char *)ERR_CAST(folio);
	}
	// From here on the page's reference belongs to callback.
	set_delayed_call(callback, page_put_link, &folio->page);
	// The page's address is used without mapping it first, so the mapping must not hand out high
	// memory.
	BUG_ON(mapping_gfp_mask(mapping) & __GFP_HIGHMEM);
	return (const char *)folio_address(folio);
}

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	char *kaddr = (char *)page_get_link_raw(dentry, inode, callback);

	if (!IS_ERR(kaddr)) {
		// page_symlink stores no terminator, so one is written behind the text: a body of 5
		// characters gets it at index 5. The bound keeps it on the page when the size claims more.
		loff_t end = inode->i_size < PAGE_SIZE - 1 ? inode->i_size : PAGE_SIZE - 1;
		kaddr[end] = '\0';
	}
	return kaddr;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	DEFINE_DELAYED_CALL(done);
	int res = readlink_copy_out(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));

	do_delayed_call(&done);
	return res;
}

// len includes the terminator, which is not stored, so len - 1 bytes are written. A short write is
// repeated from the beginning, and an error ends the attempt.
int page_symlink(struct inode *inode, const char *symname, int len)
{
	struct address_space *mapping = inode->i_map;
	const struct address_space_operations *aops = mapping->a_ops;
	struct page *page;
	void *fsdata = nullptr;
	int err;

retry:
	err = aops->write_begin(nullptr, mapping, 0, (unsigned int)len - 1, &page, &fsdata);
	if (err)
		return err;
	memcpy(page_address(page), symname, (size_t)len - 1);
	err = aops->write_end(nullptr, mapping, 0, (unsigned int)len - 1, (unsigned int)len - 1, page, fsdata);
	if (err < 0)
		return err;
	if (err < len - 1)
		goto retry;
	mark_inode_dirty(inode);
	return 0;
}

const struct inode_operations page_symlink_inode_operations = {
	.get_link = page_get_link,
};

/* ---- Name system calls ---- */

#define SYS_ARG(n) (regs->gpr[3 + (n)])
// Argument n of a system call is in gpr[3 + n], so argument 0 is gpr[3]. The pointer is a user
// address and goes through getname before the text is used.
#define SYS_UPTR(n) ((const char __user *)SYS_ARG(n))

// From here on the functions narrow the register values to their C types and pass names in through
// getname, whose error pointers the functions by name accept. Calls without a descriptor argument
// use AT_FDCWD.
long sys_mknod(struct pt_regs *regs)
{
	return mknod_by_name(AT_FDCWD, getname(SYS_UPTR(0)), (umode_t)SYS_ARG(1), (unsigned int)SYS_ARG(2));
}
long sys_mknodat(struct pt_regs *regs)
{
	return mknod_by_name((int)SYS_ARG(0), getname(SYS_UPTR(1)), (umode_t)SYS_ARG(2), (unsigned int)SYS_ARG(3));
}
long sys_mkdir(struct pt_regs *regs) { return mkdir_by_name(AT_FDCWD, getname(SYS_UPTR(0)), (umode_t)SYS_ARG(1)); }
long sys_mkdirat(struct pt_regs *regs)
{
	return mkdir_by_name((int)SYS_ARG(0), getname(SYS_UPTR(1)), (umode_t)SYS_ARG(2));
}
long sys_rmdir(struct pt_regs *regs) { return rmdir_by_name(AT_FDCWD, getname(SYS_UPTR(0))); }
long sys_unlink(struct pt_regs *regs) { return do_unlinkat(AT_FDCWD, getname(SYS_UPTR(0))); }
long sys_unlinkat(struct pt_regs *regs)
{
	int dfd = (int)SYS_ARG(0);
	int flag = (int)SYS_ARG(2);

	// Unknown bits are refused before a name is copied, so there is nothing to put on this path.
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return rmdir_by_name(dfd, getname(SYS_UPTR(1)));
	return do_unlinkat(dfd, getname(SYS_UPTR(1)));
}
long sys_symlink(struct pt_regs *regs)
{
	return symlink_by_name(getname(SYS_UPTR(0)), AT_FDCWD, getname(SYS_UPTR(1)));
}
long sys_symlinkat(struct pt_regs *regs)
{
	return symlink_by_name(getname(SYS_UPTR(0)), (int)SYS_ARG(1), getname(SYS_UPTR(2)));
}
long sys_link(struct pt_regs *regs)
{
	return link_by_name(AT_FDCWD, getname(SYS_UPTR(0)), AT_FDCWD, getname(SYS_UPTR(1)), 0);
}
long sys_linkat(struct pt_regs *regs)
{
	// Used twice: getname_at_flags needs it to let an empty old name through, and link_by_name
	// checks its bits.
	int flags = (int)SYS_ARG(4);

	return link_by_name((int)SYS_ARG(0), getname_at_flags(SYS_UPTR(1), flags), (int)SYS_ARG(2),
			    getname(SYS_UPTR(3)), flags);
}
long sys_rename(struct pt_regs *regs)
{
	return rename_by_name(AT_FDCWD, getname(SYS_UPTR(0)), AT_FDCWD, getname(SYS_UPTR(1)), 0);
}
long sys_renameat(struct pt_regs *regs)
{
	return rename_by_name((int)SYS_ARG(0), getname(SYS_UPTR(1)), (int)SYS_ARG(2), getname(SYS_UPTR(3)), 0);
}
long sys_renameat2(struct pt_regs *regs)
{
	return rename_by_name((int)SYS_ARG(0), getname(SYS_UPTR(1)), (int)SYS_ARG(2), getname(SYS_UPTR(3)),
			      (unsigned int)SYS_ARG(4));
}
