// The name spaces JFFS2 serves through the VFS: "user.", "security." and
// "trusted.", each stored under its own index with the prefix cut off.
// ACLs go through the ACL operations instead (acl.cpp).
#include <zelvo/capability.h>
#include <zelvo/xattr.h>

#include "vfs.h"
#include "xattr.h"

// Each name space's get and set: its index, the name after the prefix. The
// VFS asks for the length with size 0, whatever the buffer.
template <int XPREFIX>
static int jffs2_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			   const char *name, void *buffer, size_t size)
{
	(void)handler;
	(void)dentry;
	return do_jffs2_getxattr(inode, XPREFIX, name, size ? (char *)buffer : nullptr, size);
}

template <int XPREFIX>
static int jffs2_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			   struct inode *inode, const char *name, const void *buffer, size_t size, int flags)
{
	(void)handler;
	(void)idmap;
	(void)dentry;
	return do_jffs2_setxattr(inode, XPREFIX, name, (const char *)buffer, size, flags);
}

// Trusted names are shown to administrators only.
static bool jffs2_trusted_listxattr(struct dentry *dentry)
{
	(void)dentry;
	return capable(CAP_SYS_ADMIN);
}

const struct xattr_handler jffs2_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = jffs2_xattr_get<JFFS2_XPREFIX_USER>,
	.set = jffs2_xattr_set<JFFS2_XPREFIX_USER>,
};

const struct xattr_handler jffs2_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = jffs2_xattr_get<JFFS2_XPREFIX_SECURITY>,
	.set = jffs2_xattr_set<JFFS2_XPREFIX_SECURITY>,
};

const struct xattr_handler jffs2_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.list = jffs2_trusted_listxattr,
	.get = jffs2_xattr_get<JFFS2_XPREFIX_TRUSTED>,
	.set = jffs2_xattr_set<JFFS2_XPREFIX_TRUSTED>,
};

const struct xattr_handler *const jffs2_xattr_handlers[] = {
	&jffs2_user_xattr_handler,
	&jffs2_security_xattr_handler,
	&jffs2_trusted_xattr_handler,
	nullptr,
};

// No security module labels new inodes here: nothing to write.
int jffs2_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr)
{
	(void)inode;
	(void)dir;
	(void)qstr;
	return 0;
}
