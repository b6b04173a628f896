// Path names: the kernel's copy of a name a caller passes, the name hash
// the dentry cache keys on, and the references a path carries. The walk
// that consumes these records grows here.
#include <zelvo/namei.h>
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
#include <uapi/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/mnt_idmapping.h>

struct kmem_cache *names_cachep;

/* ---- Names copied in ---- */

// The long form's header: only its fields are used, so one character of inline area is enough.
#define LONG_NAME_HEADER_SIZE offsetof(struct filename, inline_name[1])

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
		kname = (char *)result;
		result = (struct filename *)kzalloc(LONG_NAME_HEADER_SIZE, GFP_KERNEL);
		if (!result) {
			kmem_cache_free(names_cachep, kname);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		result->name = kname;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (len < 0 || len == PATH_MAX) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
		}
	}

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

struct filename *getname_at_flags(const char __user *filename, int uflags)
{
	return getname_with_flags(filename, (uflags & AT_EMPTY_PATH) ? WALK_EMPTY : 0, nullptr);
}

struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);

	if (len <= EMBEDDED_NAME_MAX) {
		result->name = result->inline_name;
	} else if (len <= PATH_MAX) {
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
		kmem_cache_free(names_cachep, (void *)name->name);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

/* ---- The name hash ---- */

u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
	unsigned long hash = init_name_hash(salt);

	while (len--)
		hash = partial_name_hash((unsigned char)*name++, hash);
	return end_name_hash(hash);
}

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

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

/*
 * ---- The walk, until it exists ----
 * Names made only of "/", "." and empty components stay where they start
 * (the root, the working directory, or a descriptor's file); any other
 * component needs the walk's lookups and gives -ENOENT.
 */
int lookup_name(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root)
{
	const char *s = name->name;
	struct file *file = nullptr;
	struct path start;
	int ret = -ENOENT;

	if (!*s && !(flags & WALK_EMPTY))
		return -ENOENT;
	if (*s == '/') {
		start = root ? *root : current->fs->root;
	} else if (dfd == AT_FDCWD) {
		start = current->fs->pwd;
	} else {
		file = fget_raw((unsigned int)dfd);
		if (!file)
			return -EBADF;
		start = file->f_path;
	}
	for (; *s; s++) {
		if (*s == '/' || (s[0] == '.' && (s[1] == '/' || !s[1])))
			continue;
		start.mnt = nullptr;
		break;
	}
	if (start.mnt) {
		*path = start;
		path_get(path);
		ret = 0;
	}
	if (file)
		fput(file);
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

/* ---- Name resolution ---- */

// Until the walk exists: what the least walk finds is opened as it is;
// nothing is created or truncated.
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct path path;
	int err = lookup_name(dfd, pathname, (unsigned int)op->lookup_flags, &path, nullptr);
	if (err)
		return (struct file *)ERR_PTR(err);
	struct inode *inode = path.dentry->d_inode;
	struct file *file = nullptr;
	if ((op->intent & WALK_EXCL))
		err = -EEXIST;
	else if ((op->lookup_flags & WALK_DIRECTORY) && !S_ISDIR(inode->i_mode))
		err = -ENOTDIR;
	else if (S_ISDIR(inode->i_mode) && (op->acc_mode & PERM_WRITE))
		err = -EISDIR;
	else if (op->acc_mode)
		err = inode_permission(path.mnt->mnt_idmap, inode, op->acc_mode & (PERM_READ | PERM_WRITE | PERM_EXEC));
	if (!err) {
		file = dentry_open(&path, op->open_flag, current_cred());
		err = PTR_ERR_OR_ZERO(file);
	}
	path_put(&path);
	return err ? (struct file *)ERR_PTR(err) : file;
}

// The file system's own check when it has one, else the mode bits: the
// owner's, the group's or the others', with the override capabilities.
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & PERM_WRITE) {
		umode_t mode = inode->i_mode;
		if (sb_rdonly(inode->i_super) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (inode->i_attr_flags & IFL_IMMUTABLE)
			return -EPERM;
	}
	if (inode->i_op && inode->i_op->permission)
		return inode->i_op->permission(idmap, inode, mask);

	unsigned int mode = inode->i_mode;
	int want = mask & (PERM_READ | PERM_WRITE | PERM_EXEC);
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
		mode >>= 6;
	else if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode)))
		mode >>= 3;
	if ((want & ~(int)mode & 7) == 0)
		return 0;
	// Execution needs one execute bit somewhere, even for the capable.
	if (!(want & PERM_EXEC) || S_ISDIR(inode->i_mode) || (inode->i_mode & 0111)) {
		if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
			return 0;
	}
	if (want == PERM_READ || (S_ISDIR(inode->i_mode) && !(want & PERM_WRITE)))
		if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}
