// Sysfs links: kernfs link nodes from one object's directory to another's.
#include <zelvo/sysfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
	struct kernfs_node *kn;

	if (!sysfs_root_node)
		return 0; // no hierarchy yet, as for directories
	if (!parent)
		return -EFAULT;
	if (!target->sd)
		return -ENOENT;
	kn = kernfs_make_link(parent, name, target->sd);
	return IS_ERR(kn) ? (int)PTR_ERR(kn) : 0;
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;

	if (parent)
		kernfs_remove_named_ns(parent, name, nullptr);
}
