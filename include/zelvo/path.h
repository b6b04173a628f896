/* A place in the name space: a mount and a dentry in it. */
#pragma once

struct vfsmount;
struct dentry;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};
