/*
 * Kernel objects (lib/kobject.cpp): the reference-counted, named nodes of
 * the object tree sysfs shows. Every object in sysfs owns one directory in
 * its parent's; sets (ksets) keep member lists and decide how the uevents
 * of their members are filtered, named and enriched (lib/kobject_uevent.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/uidgid.h>
#include <zelvo/sysfs.h>
#include <zelvo/kobject_ns.h>
#include <stdarg.h>

struct kobject;
struct kset;
struct kernfs_node;
struct attribute_group;

/* Uevent actions; kobject_actions[] holds their texts. */
enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
};

#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048
#define UEVENT_HELPER_PATH_LEN 256

/* A uevent being built: at most 64 variables, back to back in buf. */
struct kobj_uevent_env {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};
static_assert(sizeof(struct kobj_uevent_env) == 4 * 3 + 4 * 64 + 4 + 2048 + 4);

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	const struct attribute_group **default_groups;
	const struct kobj_ns_type_operations *(*child_ns_type)(const struct kobject *kobj);
	/* The object's namespace tag ("namespace" is a reserved word here). */
	const void *(*namespace_of)(const struct kobject *kobj);
	void (*get_ownership)(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *sd;
	struct kref kref;
	unsigned char state_initialized : 1;
	unsigned char state_in_sysfs : 1;
	unsigned char state_add_uevent_sent : 1;
	unsigned char state_remove_uevent_sent : 1;
	unsigned char uevent_suppress : 1;
};

struct kset_uevent_ops {
	int (*filter)(const struct kobject *kobj);
	const char *(*name)(const struct kobject *kobj);
	int (*uevent)(const struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kset {
	struct list_head list;
	spinlock_t list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

/* The attribute record of kobj_sysfs_ops: an attribute and its own show and store. */
struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

#define __ATTR(_name, _mode, _show, _store) {{#_name, _mode}, _show, _store}
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_WO(_name) __ATTR(_name, 0200, nullptr, _name##_store)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)

extern const struct sysfs_ops kobj_sysfs_ops;
extern const char *const kobject_actions[8];

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}
static inline const struct kobj_type *get_ktype(const struct kobject *kobj) { return kobj->ktype; }

/* Lifecycle; the misuse the code survives is warned about and execution goes on. */
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
/* Names the object (a '/' becomes '!'); 0 or -12. A null format keeps an existing name. */
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);
/* Names the object and adds it (and its directory) under parent; 0 or a negative error. */
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...) __printf(4, 5);
void kobject_del(struct kobject *kobj);
/* A new object named name under parent (null: the top), freed by its last put; or null. */
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
struct kobject *kobject_get(struct kobject *kobj);
struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
/* Both send "move" with DEVPATH_OLD; 0 or a negative error. */
int kobject_rename(struct kobject *kobj, const char *new_name);
int kobject_move(struct kobject *kobj, struct kobject *new_parent);
/* "/a/b/c" from the top of the tree, allocated (the caller frees it), or null. */
char *kobject_get_path(const struct kobject *kobj, gfp_t gfp);
void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
const struct kobj_ns_type_operations *kobject_ns_ops(const struct kobject *kobj);
const void *kobject_ns_tag(const struct kobject *kobj);

/* Sets. */
void kset_prepare(struct kset *k);
int kset_register(struct kset *k);
void kset_unregister(struct kset *k);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u, struct kobject *parent_kobj);
/* The member named name with a new reference, or null (also for one on its way out). */
struct kobject *kset_find_obj(struct kset *kset, const char *name);
static inline struct kset *kset_get(struct kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }

/* Uevents. */
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
u64 uevent_next_seqnum(void);
struct sk_buff;
/* Sends a message through every uevent socket: 0 or the first error. */
int broadcast_uevent(struct sk_buff *skb, u32 portid, u32 group, gfp_t gfp);
/* Start-up: every network namespace gets its uevent socket (protocol 15, group 1). */
int uevent_sockets_init(void);
/* A write to a "uevent" file: "action [UUID [KEY=value ...]]"; 0 or a negative error. */
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);
/* The helper program's path (empty: none), written through /sys/kernel/uevent_helper. */
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
/* The last sequence number given out. */
extern u64 uevent_seqnum;

/* /sys/kernel (kernel/ksysfs.cpp), null until the core start-up level. */
extern struct kobject *kernel_kobj;
int kernel_sysfs_init(void);
/* /sys/firmware (drivers/base/init.cpp), null until the device model starts. */
extern struct kobject *firmware_kobj;
/* Makes it: 0 or -ENOMEM. */
int firmware_kobj_init(void);
