// Sysfs directories: one kernfs directory per kernel object in sysfs,
// named and placed as the object is, with the object as its priv.
#include "sysfs-internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/stat.h>
#include <zelvo/dump_stack.h>

// Link creation reads a target's directory under it, so no link is made to
// a directory being detached.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_duplicate(const struct kernfs_node *parent, const char *name)
{
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);

	if (buf)
		kernfs_path_from_node((struct kernfs_node *)parent, nullptr, buf, PAGE_SIZE);
	pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf, name);
	dump_stack();
	kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	struct kernfs_node *parent, *kn;
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj))
		return -EINVAL;
	parent = kobj->parent ? kobj->parent->sd : sysfs_root_node;
	if (!parent)
		return -ENOENT;

	kobject_get_ownership(kobj, &uid, &gid);
	kn = kernfs_make_dir_ns(parent, kobject_name(kobj), S_IRWXU | S_IRUGO | S_IXUGO, uid, gid, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_duplicate(parent, kobject_name(kobj));
		return (int)PTR_ERR(kn);
	}
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->sd;

	spin_lock(&sysfs_symlink_target_lock);
	kobj->sd = nullptr;
	spin_unlock(&sysfs_symlink_target_lock);

	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_NODE_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent;
	int ret;

	parent = kernfs_get_parent_ref(kobj->sd);
	ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	struct kernfs_node *new_parent;

	new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_node;
	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	struct kernfs_node *kn, *parent = parent_kobj->sd;

	kn = kernfs_make_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_duplicate(parent, name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	kernfs_remove_named_ns(parent_kobj->sd, name, nullptr);
}
