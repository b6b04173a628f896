/*
 * A place in the name space: a mount and a dentry in it. A path held by a
 * caller owns a reference on each unless the owner says it is borrowed.
 */
#pragma once

struct vfsmount;
struct dentry;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

/* References on the mount, then on the dentry. */
void path_get(const struct path *path);
/* Drops the dentry's reference, then the mount's. */
void path_put(const struct path *path);

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
