// Sysfs attribute groups: lists of attributes created, updated and removed
// together, optionally in a subdirectory of their own, each attribute
// shown or hidden per object by the group's visibility callbacks.
#include "sysfs-internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/stat.h>
#include <zelvo/fs.h>

// What a group file's mode may hold: read for all, write for owner and
// group, and the preallocation request.
#define SYSFS_GROUP_MODE_MASK (SYSFS_MODE_PREALLOC | 0664)

// Removes each name in both lists, whether or not it was created. Results are ignored, so hidden
// attributes, and those a failed creation never reached, do no harm.
static void sysfs_group_remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_named_ns(parent, (*attr)->name, nullptr);
	if (grp->bin_attrs)
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			kernfs_remove_named_ns(parent, (*bin_attr)->attr.name, nullptr);
}

// Adds the text attributes, then the binary ones. A failure in either list removes the files of
// both, so the group is not left half made.
static int sysfs_group_add_files(struct kernfs_node *parent, struct kobject *kobj, kuid_t uid, kgid_t gid,
				 const struct attribute_group *grp, bool update)
{
	int error = 0, i;

	if (grp->attrs) {
		struct attribute *const *attr = grp->attrs;

		for (i = 0; attr[i] && !error; i++) {
			umode_t mode = attr[i]->mode;

			// Removed first, so a changed mode or visibility takes effect.
			if (update)
				kernfs_remove_named_ns(parent, attr[i]->name, nullptr);
			// The callback's result replaces the attribute's own mode, and zero hides the file. On
			// an update the old file is already gone by then, so hiding needs no further step.
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, attr[i], i);
				if (!mode)
					continue;
			}
			WARN(mode & ~SYSFS_GROUP_MODE_MASK, "Attribute %s: Invalid permissions 0%o\n", attr[i]->name,
			     mode);
			// Bits outside the mask cause a warning but not a failure. A mode of 0755, for
			// example, is reported and becomes 0644.
			mode &= SYSFS_GROUP_MODE_MASK;
			error = sysfs_add_file_mode_ns(parent, attr[i], mode, uid, gid, nullptr);
			if (error)
				break;
		}
		if (error) {
			sysfs_group_remove_files(parent, grp);
			return error;
		}
	}

	if (grp->bin_attrs) {
		struct bin_attribute *const *bin_attr = grp->bin_attrs;

		// The index restarts at zero, so is_bin_visible receives a position within bin_attrs, not
		// one counted on from attrs.
		for (i = 0; bin_attr[i]; i++) {
			umode_t mode = bin_attr[i]->attr.mode;

			if (update)
				kernfs_remove_named_ns(parent, bin_attr[i]->attr.name, nullptr);
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, bin_attr[i], i);
				if (!mode)
					continue;
			}
			WARN(mode & ~SYSFS_GROUP_MODE_MASK, "Attribute %s: Invalid permissions 0%o\n",
			     bin_attr[i]->attr.name, mode);
			mode &= SYSFS_GROUP_MODE_MASK;
			error = sysfs_add_bin_file_mode_ns(parent, bin_attr[i], mode, uid, gid, nullptr);
			if (error)
				break;
		}
		if (error)
			sysfs_group_remove_files(parent, grp);
	}
	return error;
}

// Common path of creation and update. It finds or makes the directory, holds a reference to it
// while the files are added, and removes a named directory again if that fails.
static int sysfs_group_create_or_update(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
	struct kernfs_node *kn;
	kuid_t uid;
	kgid_t gid;
	int error;

	if (WARN_ON(!kobj || (!update && !kobj->sd)))
		return -EINVAL;
	// Updates may come before the object is in sysfs.
	if (update && !kobj->sd)
		return -EINVAL;
	// A group without either list succeeds before its name is looked at, so no empty directory is
	// made for it.
	if (!grp->attrs && !grp->bin_attrs)
		return 0;

	kobject_get_ownership(kobj, &uid, &gid);
	if (grp->name) {
		if (update) {
			// An update expects the named directory to exist and does not create it. The lookup
			// returns a reference, which is dropped at the end.
			kn = kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr);
			if (!kn) {
				pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
				return -EINVAL;
			}
		} else {
			// The object is passed as priv so that files inside the subdirectory find it through
			// their parent, just as files directly in the object's directory do.
			kn = kernfs_make_dir_ns(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, uid, gid, kobj,
						nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_duplicate(kobj->sd, grp->name);
				return (int)PTR_ERR(kn);
			}
		}
	} else {
		// An unnamed group puts its files straight into the object's directory, which this
		// function must not remove on failure.
		kn = kobj->sd;
	}
	// Keeps the node valid past the kernfs_remove below, until the matching put.
	kernfs_get(kn);

	error = sysfs_group_add_files(kn, kobj, uid, gid, grp, update);
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	// The lookup's reference of an updated named group.
	if (grp->name && update)
		kernfs_put(kn);
	return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	return sysfs_group_create_or_update(kobj, false, grp);
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	return sysfs_group_create_or_update(kobj, true, grp);
}

// Handles a null-terminated list of groups in order and stops at the first failure. A null list is
// a success with nothing to do.
static int sysfs_groups_create(struct kobject *kobj, bool update, const struct attribute_group **groups)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	int error = 0;
	int i;

	if (!groups)
		return 0;
	for (i = 0; groups[i]; i++) {
		error = sysfs_group_create_or_update(kobj, update, groups[i]);
		if (error) {
			// The failing group has cleaned up after itself, so removal starts with the one before
			// it. A failure at index 2 removes groups 1 and 0.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			break;
		}
	}
	return error;
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return sysfs_groups_create(kobj, false, groups);
}

int sysfs_update_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return sysfs_groups_create(kobj, true, groups);
}

// Undoes sysfs_create_group. A named group that is missing gives a warning, since its removal is
// expected to pair with a creation.
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;

	if (grp->name) {
		kn = kernfs_find_and_get_ns(parent, grp->name, nullptr);
		if (!kn) {
			WARN(!kn, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		kernfs_get(kn);
	}

	// An unnamed group shares the object's directory with other entries, so its files must be
	// removed by name. Just a named group has a directory that can go as well.
	sysfs_group_remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

// Adds the text attributes of grp to a named group that already exists. Visibility callbacks and
// bin_attrs are not consulted, and each attribute's own mode is used.
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	struct kernfs_node *parent;
	kuid_t uid;
	kgid_t gid;
	int error = 0;
	int i;

	parent = kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr);
	if (!parent)
		return -ENOENT;

	kobject_get_ownership(kobj, &uid, &gid);
	for (i = 0; grp->attrs && grp->attrs[i]; i++) {
		// The break leaves i at the failed entry, so the rollback starts below it: a failure at
		// index 2 removes entries 1 and 0.
		error = sysfs_add_file_mode_ns(parent, grp->attrs[i], grp->attrs[i]->mode, uid, gid, nullptr);
		if (error)
			break;
	}
	// Only what this call made goes again; the failed name may be someone else's.
	if (error)
		while (--i >= 0)
			kernfs_remove_named_ns(parent, grp->attrs[i]->name, nullptr);
	kernfs_put(parent);
	return error;
}

// Counterpart of sysfs_merge_group: the listed files go, but the directory and its other entries
// stay. A missing group is ignored.
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent;

	parent = kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr);
	if (!parent)
		return;
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
			kernfs_remove_named_ns(parent, (*attr)->name, nullptr);
	kernfs_put(parent);
}

// The group directory must exist already. The reference from the lookup keeps it valid while the
// link to target is made in it.
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	struct kernfs_node *parent;
	int error;

	parent = kernfs_find_and_get_ns(kobj->sd, group_name, nullptr);
	if (!parent)
		return -ENOENT;
	error = sysfs_create_link_in_node(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent;

	parent = kernfs_find_and_get_ns(kobj->sd, group_name, nullptr);
	if (parent) {
		kernfs_remove_named_ns(parent, link_name, nullptr);
		kernfs_put(parent);
	}
}

static int sysfs_chown_child(struct kernfs_node *grp_kn, const char *name, struct iattr *newattrs)
{
	struct kernfs_node *kn = kernfs_find_and_get_ns(grp_kn, name, nullptr);
	int error;

	if (!kn)
		return -ENOENT;
	error = kernfs_set_attributes(kn, newattrs);
	kernfs_put(kn);
	return error;
}

// Changes the files one by one and returns the first error, including -ENOENT for a listed name
// that has no file.
static int sysfs_group_attrs_change_owner(struct kernfs_node *grp_kn, const struct attribute_group *grp,
					  struct iattr *newattrs)
{
	int error;

	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			if ((error = sysfs_chown_child(grp_kn, (*attr)->name, newattrs)))
				return error;
	if (grp->bin_attrs)
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			if ((error = sysfs_chown_child(grp_kn, (*bin_attr)->attr.name, newattrs)))
				return error;
	return 0;
}

// Gives the group's directory and then its files a new owner. For an unnamed group, the directory
// is the object's own. After an error, nodes already changed keep the new owner.
int sysfs_group_change_owner(struct kobject *kobj, const struct attribute_group *grp, kuid_t kuid, kgid_t kgid)
{
	struct kernfs_node *grp_kn;
	struct iattr newattrs = {};
	int error;

	if (!kobj->state_in_sysfs)
		return -EINVAL;
	if (grp->name) {
		grp_kn = kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr);
	} else {
		kernfs_get(kobj->sd);
		grp_kn = kobj->sd;
	}
	if (!grp_kn)
		return -ENOENT;

	// Just the owner and group fields are marked valid, so modes are left alone. The same iattr is
	// then reused for each file.
	newattrs.ia_valid = ATTR_UID | ATTR_GID;
	newattrs.ia_vfsuid = kuid;
	newattrs.ia_vfsgid = kgid;
	error = kernfs_set_attributes(grp_kn, &newattrs);
	if (!error)
		error = sysfs_group_attrs_change_owner(grp_kn, grp, &newattrs);
	kernfs_put(grp_kn);
	return error;
}

// Applies the change group by group and stops at the first error, without restoring the groups
// already done.
int sysfs_groups_change_owner(struct kobject *kobj, const struct attribute_group **groups, kuid_t kuid,
			      kgid_t kgid)
{
	int error = 0;

	if (!kobj->state_in_sysfs)
		return -EINVAL;
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		error = sysfs_group_change_owner(kobj, groups[i], kuid, kgid);
		if (error)
			break;
	}
	return error;
}
