// Kernfs symbolic links: link nodes and the relative target path that a
// link's body holds.
#include "kernfs-internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/delayed_call.h>

struct kernfs_node *kernfs_make_link(struct kernfs_node *parent, const char *name,
				     struct kernfs_node *target)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	struct kernfs_node *kn;
	int error;

	// The link shows the owner of what it points to.
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}
	kn = kernfs_new_child_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_NODE_LINK);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target = target;
	kernfs_get(target);

	error = kernfs_add_node(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}

// Whether base lies on the parent chain of kn (the hierarchy root excluded).
static bool kernfs_is_ancestor(struct kernfs_node *base, struct kernfs_node *kn)
{
	while (kn->parent && kn != base)
		kn = kn->parent;
	return kn == base;
}

// The path from directory parent to target, as "../" steps up to the first
// common ancestor and the names down from there; path is a zeroed buffer
// of KERNFS_LINK_MAX bytes.
static int kernfs_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	struct kernfs_node *base = parent, *kn;
	size_t used = 0, len = 0;

	while (base->parent) {
		if (kernfs_is_ancestor(base, target->parent))
			break;
		if (used + 3 >= KERNFS_LINK_MAX)
			return -ENAMETOOLONG;
		memcpy(path + used, "../", 3);
		used += 3;
		base = base->parent;
	}

	for (kn = target; kn->parent && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (len < 2)
		return -EINVAL;
	len--;
	if (used + len >= KERNFS_LINK_MAX)
		return -ENAMETOOLONG;

	// Fill from the end: the target's name last, its ancestors before it.
	for (kn = target; kn->parent && kn != base; kn = kn->parent) {
		size_t slen = strlen(kn->name);

		len -= slen;
		memcpy(path + used + len, kn->name, slen);
		if (len)
			path[used + --len] = '/';
	}
	return 0;
}

int kernfs_link_body(struct kernfs_node *kn, char *path)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	int error;

	down_read(&root->kernfs_rwsem);
	error = kernfs_target_path(kn->parent, kn->symlink.target, path);
	up_read(&root->kernfs_rwsem);
	return error;
}

const char *kernfs_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct kernfs_node *kn;
	char *body;
	int error;

	(void)inode;
	// The body is computed under a semaphore.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	kn = kernfs_dentry_kn(dentry);
	body = (char *)kzalloc(KERNFS_LINK_MAX, GFP_KERNEL);
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);
	error = kernfs_link_body(kn, body);
	if (error) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	set_delayed_call(done, kfree_link, body);
	return body;
}
