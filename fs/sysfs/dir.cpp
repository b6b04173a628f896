// Sysfs directories: one kernfs directory per kernel object in sysfs, whose
// private pointer is the object.
#include <zelvo/sysfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

struct kernfs_node *sysfs_root_node;

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	struct kernfs_node *parent, *kn;
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj))
		return -EINVAL;
	// Before the hierarchy exists (sysfs starts with the mount tree) an
	// object gets no directory; host tests of other subsystems rely on it.
	if (!sysfs_root_node)
		return 0;
	parent = kobj->parent ? kobj->parent->sd : sysfs_root_node;
	if (!parent)
		return -ENOENT;
	kobject_get_ownership(kobj, &uid, &gid);
	kn = kernfs_make_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->sd;

	kobj->sd = nullptr;
	if (kn)
		kernfs_remove(kn);
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent;
	int ret;

	if (!kobj->sd)
		return -ENOENT;
	parent = kernfs_get_parent_ref(kobj->sd);
	ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_node;

	if (!kobj->sd)
		return -ENOENT;
	return kernfs_rename_ns(kobj->sd, new_parent, kobj->sd->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj ? parent_kobj->sd : sysfs_root_node;
	struct kernfs_node *kn;

	if (!parent)
		return -ENOENT;
	kn = kernfs_make_empty_dir(parent, name);
	return IS_ERR(kn) ? (int)PTR_ERR(kn) : 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj ? parent_kobj->sd : sysfs_root_node;

	if (parent)
		kernfs_remove_named_ns(parent, name, nullptr);
}
