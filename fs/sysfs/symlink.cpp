// Sysfs links: relations between objects, as kernfs links to the target
// object's directory; and owner changes of an object's entries.
#include "sysfs-internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/spinlock.h>
#include <zelvo/fs.h>

extern spinlock_t sysfs_symlink_target_lock;

int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
			    bool warn)
{
	struct kernfs_node *kn, *target = nullptr;

	if (WARN_ON(!name || !parent))
		return -EINVAL;

	spin_lock(&sysfs_symlink_target_lock);
	if (target_kobj->sd) {
		target = target_kobj->sd;
		kernfs_get(target);
	}
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;

	kn = kernfs_make_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_duplicate(parent, name);
	return (int)PTR_ERR(kn);
}

int sysfs_create_link_in_node(struct kernfs_node *parent, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(parent, target, name, true);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;

	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	if (!sysfs_root_node)
		return 0;	// sysfs not started: the object lives without entries
	return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;

	spin_lock(&sysfs_symlink_target_lock);
	if (targ->sd && kernfs_ns_enabled(kobj->sd))
		ns = targ->sd->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	kernfs_remove_named_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;

	kernfs_remove_named_ns(parent, name, nullptr);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
			 const void *new_ns)
{
	struct kernfs_node *parent, *kn = nullptr;
	const void *old_ns = nullptr;
	int result;

	parent = kobj ? kobj->sd : sysfs_root_node;
	if (targ->sd)
		old_ns = targ->sd->ns;

	result = -ENOENT;
	kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		goto out;
	result = -EINVAL;
	if (kernfs_type(kn) != KERNFS_NODE_LINK)
		goto out;
	if (kn->symlink.target->priv != targ)
		goto out;
	result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
	kernfs_put(kn);
	return result;
}

int compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					 const char *target_name, const char *symlink_name)
{
	struct kernfs_node *target;
	struct kernfs_node *entry;
	struct kernfs_node *link;

	spin_lock(&sysfs_symlink_target_lock);
	target = target_kobj->sd;
	if (target)
		kernfs_get(target);
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;

	entry = kernfs_find_and_get_ns(target, target_name, nullptr);
	if (!entry) {
		kernfs_put(target);
		return -ENOENT;
	}
	if (!symlink_name)
		symlink_name = target_name;

	link = kernfs_make_link(kobj->sd, symlink_name, entry);
	if (PTR_ERR(link) == -EEXIST)
		sysfs_warn_duplicate(kobj->sd, symlink_name);
	kernfs_put(entry);
	kernfs_put(target);
	return PTR_ERR_OR_ZERO(link);
}

// An owner and group change of kn.
static int sysfs_chown_node(struct kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
	struct iattr newattrs = {};

	newattrs.ia_valid = ATTR_UID | ATTR_GID;
	newattrs.ia_vfsuid = kuid;
	newattrs.ia_vfsgid = kgid;
	return kernfs_set_attributes(kn, &newattrs);
}

int sysfs_change_link_owner(struct kobject *kobj, struct kobject *targ, const char *name, kuid_t kuid,
			    kgid_t kgid)
{
	struct kernfs_node *kn = nullptr;
	int error;

	if (!name || !kobj->state_in_sysfs || !targ->state_in_sysfs)
		return -EINVAL;
	error = -ENOENT;
	kn = kernfs_find_and_get_ns(kobj->sd, name, targ->sd->ns);
	if (!kn)
		goto out;
	error = -EINVAL;
	if (kernfs_type(kn) != KERNFS_NODE_LINK)
		goto out;
	if (kn->symlink.target->priv != targ)
		goto out;
	error = sysfs_chown_node(kn, kuid, kgid);
out:
	kernfs_put(kn);
	return error;
}

int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
	struct kernfs_node *kn;
	int error;

	if (!name || !kobj->state_in_sysfs)
		return -EINVAL;
	kn = kernfs_find_and_get_ns(kobj->sd, name, nullptr);
	if (!kn)
		return -ENOENT;
	error = sysfs_chown_node(kn, kuid, kgid);
	kernfs_put(kn);
	return error;
}

int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid)
{
	int error;

	if (!kobj->state_in_sysfs)
		return -EINVAL;
	error = sysfs_chown_node(kobj->sd, kuid, kgid);
	if (error)
		return error;
	if (kobj->ktype)
		error = sysfs_groups_change_owner(kobj, kobj->ktype->default_groups, kuid, kgid);
	return error;
}
