// Extended attributes without permission checks: the handler of the
// name's prefix in the inode's super block does the work. The callers (the
// capability rules) make the checks themselves.
#include <zelvo/xattr.h>
#include <zelvo/dcache.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/capability.h>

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

const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	return name - strlen(handler->prefix);
}

/* ---- Attributes kept in memory ---- */

void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	spin_lock_init(&xattrs->lock);
}

size_t simple_xattr_charge_size(const char *name, size_t size)
{
	size_t len = strlen(name) + 1, total = sizeof(struct simple_xattr);

	// What one allocation of record and value, and one of the name, take.
	if (__builtin_add_overflow(total, size, &total) || __builtin_add_overflow(total, len, &total))
		return 0;
	return total;
}

void simple_xattr_free(struct simple_xattr *xattr)
{
	if (!xattr)
		return;
	kfree(xattr->name);
	kfree(xattr);
}

void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space)
{
	struct simple_xattr *x, *next;

	list_for_each_entry_safe(x, next, &xattrs->head, link) {
		list_del(&x->link);
		if (freed_space)
			*freed_space += simple_xattr_charge_size(x->name, x->size);
		simple_xattr_free(x);
	}
}

static struct simple_xattr *simple_xattr_find(struct simple_xattrs *xattrs, const char *name)
{
	struct simple_xattr *x;

	list_for_each_entry(x, &xattrs->head, link)
		if (!strcmp(x->name, name))
			return x;
	return nullptr;
}

int simple_xattr_get_value(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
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

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags,
		     struct simple_xattr **old)
{
	struct simple_xattr *x = nullptr, *cur, *pos;
	int ret = 0;

	*old = nullptr;
	if (value) {
		x = (struct simple_xattr *)kmalloc(sizeof(*x) + size, GFP_KERNEL);
		if (!x)
			return -ENOMEM;
		x->name = kstrdup(name, GFP_KERNEL);
		if (!x->name) {
			kfree(x);
			return -ENOMEM;
		}
		x->size = size;
		memcpy(x->value, value, size);
	}
	spin_lock(&xattrs->lock);
	cur = simple_xattr_find(xattrs, name);
	if (cur && (flags & XATTR_CREATE)) {
		ret = -EEXIST;
	} else if (!cur && ((flags & XATTR_REPLACE) || !value)) {
		ret = -ENODATA;
	} else if (cur && x) {
		list_replace(&cur->link, &x->link);
		*old = cur;
	} else if (cur) {
		list_del(&cur->link);
		*old = cur;
	} else {
		// Keep the list in name order: listing follows it.
		list_for_each_entry(pos, &xattrs->head, link)
			if (strcmp(pos->name, name) > 0)
				break;
		list_add_tail(&x->link, &pos->link);
	}
	spin_unlock(&xattrs->lock);
	if (ret)
		simple_xattr_free(x);
	return ret;
}

ssize_t simple_xattr_list_names(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	struct simple_xattr *x;
	ssize_t total = 0;
	size_t room = size;

	(void)inode;
	spin_lock(&xattrs->lock);
	list_for_each_entry(x, &xattrs->head, link) {
		size_t len;

		if (!trusted && !strncmp(x->name, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1))
			continue;
		len = strlen(x->name) + 1;
		total += (ssize_t)len;
		if (buffer) {
			if (room < len) {
				total = -ERANGE;
				break;
			}
			memcpy(buffer, x->name, len);
			buffer += len;
			room -= len;
		}
	}
	spin_unlock(&xattrs->lock);
	return total;
}
