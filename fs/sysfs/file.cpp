// The text side of sysfs attribute files: a show method gets a page-sized,
// page-aligned buffer and builds its text in it piece by piece. Anything
// else handed in as a buffer is a caller's mistake and writes nothing.
#include <zelvo/sysfs.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/pfn.h>
#include <stdarg.h>

int sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || ((unsigned long)buf & ~PAGE_MASK), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_start(args, fmt);
	len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || ((unsigned long)buf & ~PAGE_MASK) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_start(args, fmt);
	len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}

// Attribute files: kernfs file nodes whose private pointer is the attribute;
// reads and writes reach the object type's sysfs_ops.
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/stat.h>
#include <zelvo/errno.h>

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
			   kgid_t gid, const void *ns)
{
	struct kernfs_node *kn;
	int ret;

	kn = kernfs_new_child_node(parent, attr->name, (mode & 0777) | S_IFREG, uid, gid, KERNFS_NODE_FILE);
	if (!kn)
		return -ENOMEM;
	kn->attr.size = PAGE_SIZE;
	kn->priv = (void *)attr;
	kn->ns = ns;
	ret = kernfs_add_node(kn);
	if (ret)
		kernfs_put(kn);
	return ret;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kuid_t uid;
	kgid_t gid;

	if (!sysfs_root_node && kobj && !kobj->sd)
		return 0; // no hierarchy yet, as for directories
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	int err = 0;
	int i;

	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (kobj->sd)
		kernfs_remove_named_ns(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	kuid_t uid;
	kgid_t gid;
	int error;

	if (!sysfs_root_node && kobj && !kobj->sd)
		return 0; // no hierarchy yet, as for directories
	if (!kobj || !kobj->sd)
		return -ENOENT;
	if (group) {
		parent = kernfs_find_and_get_ns(kobj->sd, group, nullptr);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;
	kobject_get_ownership(kobj, &uid, &gid);
	error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}
