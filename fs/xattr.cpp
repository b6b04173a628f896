// Extended attributes: a full name resolves to the handler of its prefix
// in the inode's super block; the VFS applies the per-name-space rules and
// the capability layer's checks before a handler is reached. The two ACL
// names go through the ACL code instead.
#include <zelvo/xattr.h>
#include <zelvo/posix_acl.h>
#include <zelvo/dcache.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/filelock.h>
#include <zelvo/fsnotify.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

static bool has_prefix(const char *name, const char *prefix, size_t len) { return !strncmp(name, prefix, len); }

static const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
	if (!(inode->i_op_caps & IOPC_XATTR))
		return (const struct xattr_handler *)ERR_PTR(is_bad_inode(inode) ? -EIO : -EOPNOTSUPP);
	if (!inode->i_super->s_xattr)
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	for (const struct xattr_handler *const *h = inode->i_super->s_xattr; *h; h++) {
		const char *prefix = xattr_prefix(*h);
		size_t len = strlen(prefix);
		const char *rest = *name + len;

		if (strncmp(*name, prefix, len))
			continue;
		if ((*h)->prefix) {
			// A name space's bare prefix names nothing.
			if (!*rest)
				return (const struct xattr_handler *)ERR_PTR(-EINVAL);
		} else if (*rest) {
			continue;
		}
		*name = rest;
		return *h;
	}
	return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

int xattr_supports_user_prefix(struct inode *inode)
{
	if (!(inode->i_op_caps & IOPC_XATTR))
		return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
	if (!inode->i_super->s_xattr)
		return -EOPNOTSUPP;
	for (const struct xattr_handler *const *h = inode->i_super->s_xattr; *h; h++)
		if (has_prefix(xattr_prefix(*h), XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN))
			return 0;
	return -EOPNOTSUPP;
}

int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode)
{
	if ((inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE)) ||
	    !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EPERM;
	return 0;
}

int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask)
{
	if (mask & PERM_WRITE) {
		int error = may_write_xattr(idmap, inode);
		if (error)
			return error;
	}
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		// Device and fifo owners need not be those who may write to them.
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & PERM_WRITE) &&
		    !inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
	return inode_permission(idmap, inode, mask);
}

/* ---- Reading ---- */

int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}

ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, PERM_READ);

	if (error)
		return error;
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		void *buffer = nullptr;
		int ret = cap_inode_getsecurity(idmap, inode, name + XATTR_SECURITY_PREFIX_LEN, &buffer, value && size);

		if (ret != -EOPNOTSUPP) {
			if (ret > 0 && value && size) {
				if ((size_t)ret > size)
					ret = -ERANGE;
				else
					memcpy(value, buffer, (size_t)ret);
			}
			kfree(buffer);
			return ret;
		}
	}
	return __vfs_getxattr(dentry, inode, name, value, size);
}

ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	char *value = *xattr_value;
	int error = xattr_permission(idmap, inode, name, PERM_READ);

	if (error)
		return error;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	error = handler->get(handler, dentry, inode, name, nullptr, 0);
	if (error < 0)
		return error;
	if (!value || (size_t)error > xattr_size) {
		value = (char *)krealloc(*xattr_value, (size_t)error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, (size_t)error + 1);
	}
	error = handler->get(handler, dentry, inode, name, value, (size_t)error);
	*xattr_value = value;
	return error;
}

/* ---- Writing and removing ---- */

int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *value, size_t size, int flags)
{
	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	// Size 0 makes an empty attribute: only a null value removes.
	if (size == 0)
		value = "";
	return handler->set(handler, idmap, dentry, inode, name, value, size, flags);
}

int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;

	// Later writes must check privileges again.
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		inode->i_attr_flags &= ~IFL_NOSEC;
	if (!(inode->i_op_caps & IOPC_XATTR))
		return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
	int error = __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
	if (error == -EAGAIN)
		return -EOPNOTSUPP;
	if (!error)
		fsnotify_xattr(dentry);
	return error;
}

int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, PERM_WRITE);

	if (error)
		return error;
	error = cap_inode_xattr_set_check(dentry, name, value, size, flags);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;
	return __vfs_setxattr_noperm(idmap, dentry, name, value, size, flags);
}

int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
		 size_t size, int flags)
{
	struct inode *inode = dentry->d_inode, *delegated_inode = nullptr;
	const void *orig = value;
	int error;

	if (size && !strcmp(name, XATTR_NAME_CAPS)) {
		error = cap_convert_nscap(idmap, dentry, &value, size);
		if (error < 0)
			return error;
		size = (size_t)error;
	}
	for (;;) {
		inode_lock(inode);
		error = __vfs_setxattr_locked(idmap, dentry, name, value, size, flags, &delegated_inode);
		inode_unlock(inode);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	if (value != orig)
		kfree(value);
	return error;
}

int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;

	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	return handler->set(handler, idmap, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, PERM_WRITE);

	if (error)
		return error;
	error = cap_inode_xattr_remove_check(idmap, dentry, name);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;
	error = __vfs_removexattr(idmap, dentry, name);
	if (!error)
		fsnotify_xattr(dentry);
	return error;
}

int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode, *delegated_inode = nullptr;
	int error;

	for (;;) {
		inode_lock(inode);
		error = __vfs_removexattr_locked(idmap, dentry, name, &delegated_inode);
		inode_unlock(inode);
		if (!delegated_inode)
			return error;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			return error;
	}
}

/* ---- Listing ---- */

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	return 0;
}

int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;

	if (*buffer) {
		if (*remaining_size < (ssize_t)len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= (ssize_t)len;
	return 0;
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler *const *h = dentry->d_sb->s_xattr;
	ssize_t remaining = (ssize_t)buffer_size;

	if (!h)
		return 0;
	for (; *h; h++) {
		if (!(*h)->name || ((*h)->list && !(*h)->list(dentry)))
			continue;
		int error = xattr_list_one(&buffer, &remaining, (*h)->name);
		if (error)
			return error;
	}
	return (ssize_t)buffer_size - remaining;
}

const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	return name - strlen(xattr_prefix(handler));
}

static bool posix_acl_names_listed(struct dentry *dentry) { return dentry->d_sb->s_flags & SB_POSIXACL; }

const struct xattr_handler nop_posix_acl_access = {
	.name = XATTR_NAME_POSIX_ACL_ACCESS,
	.list = posix_acl_names_listed,
};
const struct xattr_handler nop_posix_acl_default = {
	.name = XATTR_NAME_POSIX_ACL_DEFAULT,
	.list = posix_acl_names_listed,
};

/* ---- System calls ---- */

// A name from user space: empty or unterminated within the buffer is -ERANGE.
static int import_xattr_name(char *kname, const char __user *name)
{
	long len = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);

	if (len < 0)
		return (int)len;
	if (len == 0 || len > XATTR_NAME_MAX)
		return -ERANGE;
	return 0;
}

struct xattr_request {
	const void __user *uvalue;
	void *kvalue;
	size_t size;
	int flags;
	char name[XATTR_NAME_MAX + 1];
};

static int setxattr_copy(const char __user *name, struct xattr_request *req)
{
	if (req->flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	int error = import_xattr_name(req->name, name);
	if (error)
		return error;
	if (req->size > XATTR_SIZE_MAX)
		return -E2BIG;
	req->kvalue = nullptr;
	if (req->size) {
		void *v = vmemdup_user(req->uvalue, req->size);
		if (IS_ERR(v))
			return (int)PTR_ERR(v);
		req->kvalue = v;
	}
	return 0;
}

static int do_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct xattr_request *req)
{
	if (is_posix_acl_xattr(req->name))
		return do_set_acl(idmap, dentry, req->name, req->kvalue, req->size);
	return vfs_setxattr(idmap, dentry, req->name, req->kvalue, req->size, req->flags);
}

static long path_setxattr(const char __user *pathname, const char __user *name, const void __user *value,
			  size_t size, int flags, unsigned int walk_flags)
{
	struct xattr_request req = {.uvalue = value, .kvalue = nullptr, .size = size, .flags = flags, .name = {}};
	struct path path;
	int error = setxattr_copy(name, &req);

	if (error)
		return error;
retry:
	error = user_path_at(AT_FDCWD, pathname, walk_flags, &path);
	if (!error) {
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = do_setxattr(mnt_idmap(path.mnt), path.dentry, &req);
			mnt_drop_write(path.mnt);
		}
		path_put(&path);
		if (retry_estale(error, walk_flags)) {
			walk_flags |= WALK_REVAL;
			goto retry;
		}
	}
	kvfree(req.kvalue);
	return error;
}

static ssize_t do_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void __user *value,
			   size_t size)
{
	void *kvalue = nullptr;
	size_t asked = size;
	ssize_t error;

	if (size) {
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		kvalue = kvzalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
	}
	if (is_posix_acl_xattr(name))
		error = do_get_acl(idmap, dentry, name, kvalue, size);
	else
		error = vfs_getxattr(idmap, dentry, name, kvalue, size);
	if (error > 0 && size && copy_to_user(value, kvalue, (size_t)error))
		error = -EFAULT;
	else if (error == -ERANGE && asked >= XATTR_SIZE_MAX)
		error = -E2BIG;
	kvfree(kvalue);
	return error;
}

static long path_getxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size,
			  unsigned int walk_flags)
{
	char kname[XATTR_NAME_MAX + 1];
	struct path path;
	ssize_t error;
retry:
	error = user_path_at(AT_FDCWD, pathname, walk_flags, &path);
	if (error)
		return error;
	error = import_xattr_name(kname, name);
	if (!error)
		error = do_getxattr(mnt_idmap(path.mnt), path.dentry, kname, value, size);
	path_put(&path);
	if (retry_estale(error, walk_flags)) {
		walk_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

static ssize_t do_listxattr(struct dentry *dentry, char __user *list, size_t size)
{
	char *klist = nullptr;
	size_t asked = size;
	ssize_t error;

	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)kvmalloc(size, GFP_KERNEL);
		if (!klist)
			return -ENOMEM;
	}
	error = vfs_listxattr(dentry, klist, size);
	if (error > 0 && size && copy_to_user(list, klist, (size_t)error))
		error = -EFAULT;
	else if (error == -ERANGE && asked >= XATTR_LIST_MAX)
		error = -E2BIG;
	kvfree(klist);
	return error;
}

static long path_listxattr(const char __user *pathname, char __user *list, size_t size, unsigned int walk_flags)
{
	struct path path;
	ssize_t error;
retry:
	error = user_path_at(AT_FDCWD, pathname, walk_flags, &path);
	if (error)
		return error;
	error = do_listxattr(path.dentry, list, size);
	path_put(&path);
	if (retry_estale(error, walk_flags)) {
		walk_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

static int do_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (is_posix_acl_xattr(name))
		return vfs_remove_acl(idmap, dentry, name);
	return vfs_removexattr(idmap, dentry, name);
}

static long path_removexattr(const char __user *pathname, const char __user *name, unsigned int walk_flags)
{
	char kname[XATTR_NAME_MAX + 1];
	struct path path;
	int error = import_xattr_name(kname, name);

	if (error)
		return error;
retry:
	error = user_path_at(AT_FDCWD, pathname, walk_flags, &path);
	if (error)
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = do_removexattr(mnt_idmap(path.mnt), path.dentry, kname);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	if (retry_estale(error, walk_flags)) {
		walk_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

long sys_setxattr(struct pt_regs *regs)
{
	return path_setxattr((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4],
			     (const void __user *)regs->gpr[5], regs->gpr[6], (int)regs->gpr[7], WALK_FOLLOW);
}

long sys_lsetxattr(struct pt_regs *regs)
{
	return path_setxattr((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4],
			     (const void __user *)regs->gpr[5], regs->gpr[6], (int)regs->gpr[7], 0);
}

long sys_fsetxattr(struct pt_regs *regs)
{
	struct fd f = fdget((unsigned int)regs->gpr[3]);
	struct xattr_request req = {.uvalue = (const void __user *)regs->gpr[5],
				    .kvalue = nullptr,
				    .size = regs->gpr[6],
				    .flags = (int)regs->gpr[7],
				    .name = {}};
	int error;

	if (fd_empty(f))
		return -EBADF;
	error = setxattr_copy((const char __user *)regs->gpr[4], &req);
	if (!error) {
		struct file *file = fd_file(f);
		error = mnt_want_write_file(file);
		if (!error) {
			error = do_setxattr(file_mnt_idmap(file), file->f_path.dentry, &req);
			mnt_drop_write_file(file);
		}
	}
	kvfree(req.kvalue);
	fdput(f);
	return error;
}

long sys_getxattr(struct pt_regs *regs)
{
	return path_getxattr((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4],
			     (void __user *)regs->gpr[5], regs->gpr[6], WALK_FOLLOW);
}

long sys_lgetxattr(struct pt_regs *regs)
{
	return path_getxattr((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4],
			     (void __user *)regs->gpr[5], regs->gpr[6], 0);
}

long sys_fgetxattr(struct pt_regs *regs)
{
	struct fd f = fdget((unsigned int)regs->gpr[3]);
	char kname[XATTR_NAME_MAX + 1];
	ssize_t error;

	if (fd_empty(f))
		return -EBADF;
	error = import_xattr_name(kname, (const char __user *)regs->gpr[4]);
	if (!error)
		error = do_getxattr(file_mnt_idmap(fd_file(f)), fd_file(f)->f_path.dentry, kname,
				    (void __user *)regs->gpr[5], regs->gpr[6]);
	fdput(f);
	return error;
}

long sys_listxattr(struct pt_regs *regs)
{
	return path_listxattr((const char __user *)regs->gpr[3], (char __user *)regs->gpr[4], regs->gpr[5],
			      WALK_FOLLOW);
}

long sys_llistxattr(struct pt_regs *regs)
{
	return path_listxattr((const char __user *)regs->gpr[3], (char __user *)regs->gpr[4], regs->gpr[5], 0);
}

long sys_flistxattr(struct pt_regs *regs)
{
	struct fd f = fdget((unsigned int)regs->gpr[3]);
	ssize_t error;

	if (fd_empty(f))
		return -EBADF;
	error = do_listxattr(fd_file(f)->f_path.dentry, (char __user *)regs->gpr[4], regs->gpr[5]);
	fdput(f);
	return error;
}

long sys_removexattr(struct pt_regs *regs)
{
	return path_removexattr((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4], WALK_FOLLOW);
}

long sys_lremovexattr(struct pt_regs *regs)
{
	return path_removexattr((const char __user *)regs->gpr[3], (const char __user *)regs->gpr[4], 0);
}

long sys_fremovexattr(struct pt_regs *regs)
{
	struct fd f = fdget((unsigned int)regs->gpr[3]);
	char kname[XATTR_NAME_MAX + 1];
	int error;

	if (fd_empty(f))
		return -EBADF;
	error = import_xattr_name(kname, (const char __user *)regs->gpr[4]);
	if (!error) {
		struct file *file = fd_file(f);
		error = mnt_want_write_file(file);
		if (!error) {
			error = do_removexattr(file_mnt_idmap(file), file->f_path.dentry, kname);
			mnt_drop_write_file(file);
		}
	}
	fdput(f);
	return error;
}

/* ---- Attributes kept in memory ---- */

void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	xattrs->rb_root.node = nullptr;
	spin_lock_init(&xattrs->lock);
}

size_t simple_xattr_space(const char *name, size_t size)
{
	// A fixed record cost, so the charge is the same on every platform.
	return 40 + size + strlen(name);
}

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len;

	if (__builtin_add_overflow(sizeof(struct simple_xattr), size, &len))
		return nullptr;
	auto *x = (struct simple_xattr *)kvmalloc(len, GFP_KERNEL_ACCOUNT);
	if (!x)
		return nullptr;
	x->name = nullptr;
	x->size = size;
	memcpy(x->value, value, size);
	return x;
}

void simple_xattr_free(struct simple_xattr *xattr)
{
	if (!xattr)
		return;
	kfree(xattr->name);
	kvfree(xattr);
}

void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space)
{
	struct rb_node *node = rb_first(&xattrs->rb_root);

	while (node) {
		struct simple_xattr *x = rb_entry(node, struct simple_xattr, rb_node);
		node = rb_next(node);
		rb_erase(&x->rb_node, &xattrs->rb_root);
		if (freed_space)
			*freed_space += simple_xattr_space(x->name, x->size);
		simple_xattr_free(x);
	}
}

static struct simple_xattr *simple_xattr_find(struct simple_xattrs *xattrs, const char *name)
{
	struct rb_node *node = xattrs->rb_root.node;

	while (node) {
		struct simple_xattr *x = rb_entry(node, struct simple_xattr, rb_node);
		int c = strcmp(name, x->name);
		if (!c)
			return x;
		node = c < 0 ? node->left : node->right;
	}
	return nullptr;
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	struct simple_xattr *x;
	int ret = -ENODATA;

	spin_lock(&xattrs->lock);
	x = simple_xattr_find(xattrs, name);
	if (x) {
		ret = (int)x->size;
		if (buffer) {
			if (size < x->size)
				ret = -ERANGE;
			else
				memcpy(buffer, x->value, x->size);
		}
	}
	spin_unlock(&xattrs->lock);
	return ret;
}

struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
				      size_t size, int flags)
{
	struct simple_xattr *x = nullptr, *old = nullptr;
	struct rb_node **link, *parent = nullptr;
	int err = 0;

	// Allocate before searching: nothing sleeps between search and change.
	if (value) {
		x = simple_xattr_alloc(value, size);
		if (!x)
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		x->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
		if (!x->name) {
			simple_xattr_free(x);
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		}
	}
	spin_lock(&xattrs->lock);
	link = &xattrs->rb_root.node;
	while (*link) {
		struct simple_xattr *cur = rb_entry(*link, struct simple_xattr, rb_node);
		int c = strcmp(name, cur->name);
		if (!c) {
			old = cur;
			break;
		}
		parent = *link;
		link = c < 0 ? &(*link)->left : &(*link)->right;
	}
	if (old) {
		if (flags & XATTR_CREATE) {
			err = -EEXIST;
			old = nullptr;
		} else if (x) {
			rb_replace_node(&old->rb_node, &x->rb_node, &xattrs->rb_root);
		} else {
			rb_erase(&old->rb_node, &xattrs->rb_root);
		}
	} else if (flags & XATTR_REPLACE) {
		err = -ENODATA;
	} else if (x) {
		rb_link_node(&x->rb_node, parent, link);
		rb_insert_color(&x->rb_node, &xattrs->rb_root);
	}
	spin_unlock(&xattrs->lock);
	if (err) {
		simple_xattr_free(x);
		return (struct simple_xattr *)ERR_PTR(err);
	}
	return old;
}

ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	ssize_t remaining = (ssize_t)size;
	int err = posix_acl_listxattr(inode, &buffer, &remaining);

	if (err)
		return err;
	if (buffer && remaining < 0)
		return -ERANGE;
	spin_lock(&xattrs->lock);
	for (struct rb_node *node = rb_first(&xattrs->rb_root); node; node = rb_next(node)) {
		struct simple_xattr *x = rb_entry(node, struct simple_xattr, rb_node);

		if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		err = xattr_list_one(&buffer, &remaining, x->name);
		if (err)
			break;
	}
	spin_unlock(&xattrs->lock);
	return err ? err : (ssize_t)size - remaining;
}
