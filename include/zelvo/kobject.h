/*
 * Kernel objects (lib/kobject.cpp): a name, a parent and a reference count
 * whose last put calls the object type's release. This is the least form the
 * interrupt descriptors need; sysfs directories, ksets and uevents join it
 * with the device model.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/kref.h>
#include <zelvo/uidgid.h>
#include <zelvo/list.h>
#include <stdarg.h>

struct kobject;
struct kernfs_node;
struct sysfs_ops;
struct attribute_group;
struct kobj_ns_type_operations;

struct kobj_type {
	void (*release)(struct kobject *kobj);
	/* Sysfs: how attribute files are read and written, and what every instance gets. */
	const struct sysfs_ops *sysfs_ops;
	const struct attribute_group **default_groups;
	const struct kobj_ns_type_operations *(*child_ns_type)(const struct kobject *kobj);
	const void *(*namespace_)(const struct kobject *kobj);
	void (*get_ownership)(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	const struct kobj_type *ktype;
	/* The sysfs directory while the object is in sysfs. */
	struct kernfs_node *sd;
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
/* Names the object (replacing an earlier name): 0 or -ENOMEM. */
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);
/* Names the object ("%d" and the like) under parent; 0 or a negative error. */
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
void kobject_del(struct kobject *kobj);
/* A new object named name under parent (null: the top), freed by its last put; or null. */
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);

/* The owner of the object's sysfs entries: root unless the type says otherwise. */
static inline void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (kobj->ktype && kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}
