// Attribute groups: constant attribute lists, optionally in a named
// subdirectory, whose visibility and modes the owner decides per object.
#include <zelvo/sysfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
			   kgid_t gid, const void *ns);

// Group files may be read by all and written by owner and group only.
#define SYSFS_GROUP_MODE_MASK (SYSFS_MODE_PREALLOC | 0664)

static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_named_ns(parent, (*attr)->name, nullptr);
	if (grp->bin_attrs)
		for (const struct bin_attribute *const *bin = grp->bin_attrs; *bin; bin++)
			kernfs_remove_named_ns(parent, (*bin)->attr.name, nullptr);
}

static int add_files(struct kobject *kobj, struct kernfs_node *parent, const struct attribute_group *grp,
		     kuid_t uid, kgid_t gid)
{
	int err = 0;

	if (grp->attrs) {
		for (int i = 0; grp->attrs[i] && !err; i++) {
			struct attribute *attr = grp->attrs[i];
			umode_t mode = attr->mode;

			if (grp->is_visible) {
				mode = grp->is_visible(kobj, attr, i);
				if (!mode)
					continue;
			}
			WARN((mode & ~SYSFS_GROUP_MODE_MASK), "Attribute %s: Invalid permissions 0%o\n", attr->name,
			     mode);
			err = sysfs_add_file_mode_ns(parent, attr, mode & SYSFS_GROUP_MODE_MASK, uid, gid, nullptr);
		}
	}
	if (grp->bin_attrs) {
		for (int i = 0; grp->bin_attrs[i] && !err; i++) {
			const struct bin_attribute *bin = grp->bin_attrs[i];
			umode_t mode = bin->attr.mode;

			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, bin, i);
				if (!mode)
					continue;
			}
			err = sysfs_add_file_mode_ns(parent, &bin->attr, mode & SYSFS_GROUP_MODE_MASK, uid, gid,
						     nullptr);
		}
	}
	if (err)
		remove_files(parent, grp);
	return err;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *kn;
	kuid_t uid;
	kgid_t gid;
	int err;

	if (!sysfs_root_node && kobj && !kobj->sd)
		return 0; // no hierarchy yet, as for directories
	if (WARN_ON(!kobj || !kobj->sd))
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs)
		return 0;
	kobject_get_ownership(kobj, &uid, &gid);
	if (grp->name) {
		kn = kernfs_make_dir_ns(kobj->sd, grp->name, 0755, uid, gid, kobj, nullptr);
		if (IS_ERR(kn))
			return (int)PTR_ERR(kn);
	} else {
		kn = kobj->sd;
	}
	err = add_files(kobj, kn, grp, uid, gid);
	if (err && grp->name)
		kernfs_remove(kn);
	return err;
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	int err = 0;
	int i;

	if (!groups)
		return 0;
	for (i = 0; groups[i] && !err; i++)
		err = sysfs_create_group(kobj, groups[i]);
	if (err)
		for (i -= 2; i >= 0; i--)
			sysfs_remove_group(kobj, groups[i]);
	return err;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd, *kn;

	if (!parent)
		return;
	if (grp->name) {
		kn = kernfs_find_and_get_ns(parent, grp->name, nullptr);
		if (!kn) {
			WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
			return;
		}
		remove_files(kn, grp);
		kernfs_remove(kn);
		kernfs_put(kn);
	} else {
		remove_files(parent, grp);
	}
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}
