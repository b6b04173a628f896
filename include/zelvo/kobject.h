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
#include <zelvo/list.h>

struct kobject;

struct kobj_type {
	void (*release)(struct kobject *kobj);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	const struct kobj_type *ktype;
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
/* Names the object ("%d" and the like) under parent; 0 or a negative error. */
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
void kobject_del(struct kobject *kobj);
/* A new object named name under parent (null: the top), freed by its last put; or null. */
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
