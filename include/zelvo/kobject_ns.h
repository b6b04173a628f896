/*
 * Namespace types of kernel objects (lib/kobject.cpp): a type's operations
 * tag the sysfs entries of objects that belong to a namespace, so that each
 * mount sees only its own. Only network namespaces are such a type.
 */
#pragma once

#include <zelvo/types.h>

struct sock;

enum kobj_ns_type {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET,
	KOBJ_NS_TYPES
};

struct kobj_ns_type_operations {
	enum kobj_ns_type type;
	bool (*current_may_mount)(void);
	void *(*grab_current_ns)(void);
	const void *(*netlink_ns)(struct sock *sk);
	const void *(*initial_ns)(void);
	void (*drop_ns)(void *tag);
};

/* 0; -22 unless ops are of the network type; -16 when that type is taken. */
int kobj_ns_register_type(const struct kobj_ns_type_operations *ops);
/* True for an invalid or empty type, else the type's answer. */
bool kobj_ns_may_mount(enum kobj_ns_type type);
/* The current task's tag of the type, or null. */
void *kobj_ns_grab_current(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);
