// The live tree in sysfs: /sys/firmware/devicetree/base holds a directory
// per node and a read-only file per property; /sys/firmware/fdt offers the
// boot blob while it is unchanged since start-up (in fdt.cpp).
#define pr_fmt(fmt) "OF: " fmt
#include <zelvo/of.h>
#include <zelvo/bug.h>
#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#include "of_private.h"

struct kset *of_kset;

// Nodes are never freed: the kobject's last put has nothing to release.
static void of_node_release(struct kobject *kobj) {}

static const struct kobj_type of_node_ktype = {
	.release = of_node_release,
};

static bool of_node_is_attached(const struct device_node *node)
{
	return node && node->kobj.state_in_sysfs;
}

static ssize_t of_node_property_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				     char *buf, loff_t offset, size_t count)
{
	struct property *pp = container_of(bin_attr, struct property, attr);

	// Security properties are listed but their values never leave the kernel.
	if (!bin_attr->size)
		return 0;
	if (offset < 0 || offset >= pp->length)
		return 0;
	if (count > (size_t)(pp->length - offset))
		count = (size_t)(pp->length - offset);
	memcpy(buf, (const char *)pp->value + offset, count);
	return (ssize_t)count;
}

static bool of_dir_has_entry(struct kobject *kobj, const char *name)
{
	struct kernfs_node *kn;

	if (!kobj->sd)
		return false;
	kn = kernfs_find_and_get_ns(kobj->sd, name, nullptr);
	if (!kn)
		return false;
	kernfs_put(kn);
	return true;
}

// A name not yet taken in the directory: the name, else NAME#1, NAME#2, ...
static const char *safe_name(struct kobject *kobj, const char *orig_name)
{
	const char *name = orig_name;
	int i = 0;

	while (i < 16 && name && of_dir_has_entry(kobj, name)) {
		if (name != orig_name)
			kfree((void *)name);
		name = kasprintf(GFP_KERNEL, "%s#%i", orig_name, ++i);
	}
	if (name == orig_name) {
		name = kstrdup(orig_name, GFP_KERNEL);
	} else if (name) {
		pr_warn("Duplicate name in %s, renamed to \"%s\"\n", kobject_name(kobj), name);
	}
	return name;
}

int __of_add_property_sysfs(struct device_node *np, struct property *pp)
{
	int rc;
	bool secure = strncmp(pp->name, "security-", 9) == 0;

	if (!of_kset)
		return 0;
	if (!of_node_is_attached(np))
		return 0;

	memset(&pp->attr, 0, sizeof(pp->attr));
	pp->attr.attr.name = safe_name(&np->kobj, pp->name);
	pp->attr.attr.mode = secure ? 0400 : 0444;
	pp->attr.size = secure ? 0 : (u32)pp->length;
	pp->attr.read = of_node_property_read;

	rc = pp->attr.attr.name ? sysfs_create_bin_file(&np->kobj, &pp->attr) : -ENOMEM;
	WARN(rc, "error adding attribute %s to node %pOF\n", pp->name, np);
	return rc;
}

static void __of_sysfs_remove_bin_file(struct device_node *np, struct property *prop)
{
	if (!prop->attr.attr.name)
		return;
	sysfs_remove_bin_file(&np->kobj, &prop->attr);
	kfree((void *)prop->attr.attr.name);
	prop->attr.attr.name = nullptr;
}

void __of_remove_property_sysfs(struct device_node *np, struct property *prop)
{
	if (of_kset && of_node_is_attached(np))
		__of_sysfs_remove_bin_file(np, prop);
}

void __of_update_property_sysfs(struct device_node *np, struct property *newprop, struct property *oldprop)
{
	if (!of_kset)
		return;
	if (oldprop)
		__of_remove_property_sysfs(np, oldprop);
	__of_add_property_sysfs(np, newprop);
}

int __of_attach_node_sysfs(struct device_node *np)
{
	const char *name;
	struct kobject *parent;
	struct property *pp;
	int rc;

	if (!of_kset)
		return 0;
	np->kobj.kset = of_kset;
	if (!np->parent) {
		// The root is "base" in the devicetree directory.
		name = safe_name(&of_kset->kobj, "base");
		parent = nullptr;
	} else {
		name = safe_name(&np->parent->kobj, of_basename(np->full_name));
		parent = &np->parent->kobj;
	}
	if (!name)
		return -ENOMEM;
	rc = kobject_add(&np->kobj, parent, "%s", name);
	kfree((void *)name);
	if (rc)
		return rc;
	for_each_property_of_node(np, pp)
		__of_add_property_sysfs(np, pp);
	return 0;
}

void __of_detach_node_sysfs(struct device_node *np)
{
	struct property *pp;

	BUG_ON(!np->kobj.state_initialized);
	if (!of_kset)
		return;
	if (of_node_is_attached(np)) {
		for_each_property_of_node(np, pp)
			__of_sysfs_remove_bin_file(np, pp);
		kobject_del(&np->kobj);
	}
}

void of_core_init(void)
{
	struct device_node *np;

	mutex_lock(&of_tree_mutex);
	of_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
	if (!of_kset) {
		mutex_unlock(&of_tree_mutex);
		pr_err("failed to register existing nodes\n");
		return;
	}
	for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
		kobject_init(&np->kobj, &of_node_ktype);
		__of_attach_node_sysfs(np);
		if (np->phandle && !of_phandle_cache[of_phandle_cache_slot(np->phandle)])
			of_phandle_cache[of_phandle_cache_slot(np->phandle)] = np;
	}
	mutex_unlock(&of_tree_mutex);
	if (of_root)
		proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
}
