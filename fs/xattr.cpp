// Extended attributes without permission checks: the handler of the
// name's prefix in the inode's super block does the work. The callers (the
// capability rules) make the checks themselves.
#include <zelvo/xattr.h>
#include <zelvo/dcache.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

static const struct xattr_handler *xattr_resolve_name(const struct inode *inode, const char **name)
{
	if (!inode->i_super || !inode->i_super->s_xattr)
		return nullptr;
	for (const struct xattr_handler *const *h = inode->i_super->s_xattr; *h; h++) {
		size_t len = strlen((*h)->prefix);
		if (!strncmp(*name, (*h)->prefix, len)) {
			*name += len;
			return *h;
		}
	}
	return nullptr;
}

int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (!handler || !handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}

int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	(void)idmap;
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (!handler || !handler->set)
		return -EOPNOTSUPP;
	return handler->set(handler, dentry, inode, name, nullptr, 0, 0);
}

ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags)
{
	(void)idmap;
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	char *value = *xattr_value;

	if (!handler || !handler->get)
		return -EOPNOTSUPP;
	int error = handler->get(handler, dentry, inode, name, nullptr, 0);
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
