/*
 * User namespaces (kernel/user_namespace.cpp) and the per-(namespace, uid)
 * counters charged in them (kernel/ucount.cpp). Namespaces form a tree
 * below `init_user_ns`; every count is checked at each level of the chain
 * against that level's maxima, so a child never exceeds its creator.
 */
#pragma once

#include <zelvo/rwsem.h>

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/uidgid.h>
#include <zelvo/ns_common.h>
#include <zelvo/list.h>
#include <zelvo/sysctl.h>
#include <zelvo/workqueue.h>

struct cred;
struct key;

/* One mapping range: count ids from first inside, from lower_first in the parent. */
struct id_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

#define ID_MAP_INLINE_EXTENTS 5
#define ID_MAP_MAX_EXTENTS 340

struct id_map {
	u32 nr_extents;
	union {
		struct id_extent extent[ID_MAP_INLINE_EXTENTS];
		struct {
			struct id_extent *forward;
			struct id_extent *reverse;
		};
	};
};

/* Object counts charged per user and namespace; index of `ucount_max`. */
enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_TIME_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_FANOTIFY_GROUPS,
	UCOUNT_FANOTIFY_MARKS,
	UCOUNT_COUNTS,
};

/* Rlimit-governed counts; index of `rlimit_max`. */
enum rlimit_type {
	UCOUNT_RLIMIT_NPROC,
	UCOUNT_RLIMIT_MSGQUEUE,
	UCOUNT_RLIMIT_SIGPENDING,
	UCOUNT_RLIMIT_MEMLOCK,
	UCOUNT_RLIMIT_COUNTS,
};

/* Flag bit 0: setgroups is allowed in the namespace. */
#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED
/* The deepest a namespace may lie below the initial one. */
#define USERNS_MAX_LEVEL 33

struct user_namespace {
	struct id_map uid_map;
	struct id_map gid_map;
	struct id_map projid_map;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct namespace_common ns;
	unsigned long flags;
	/* The creator's effective set held CAP_SETFCAP. */
	bool parent_could_setfcap;
	struct list_head keyring_name_list;
	struct key *user_keyring_register;
	/* Serialises making the register and the user keyrings in it. */
	struct rw_semaphore keyring_sem;
	struct work_struct work;
	struct ctl_table_set set;
	struct ctl_table_header *sysctls;
	/* The user-namespace count charged to the creator in the parent. */
	struct ucounts *ucounts;
	long ucount_max[UCOUNT_COUNTS];
	long rlimit_max[UCOUNT_RLIMIT_COUNTS];
};

extern struct user_namespace init_user_ns;

/* The counters of one (user namespace, uid) pair. */
struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	/* A negative value after an increment means overflow. */
	atomic_t count;
	atomic_long_t ucount[UCOUNT_COUNTS];
	atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

/* The record of uid 0 in the initial namespace. */
extern struct ucounts boot_ucounts;

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	atomic_inc(&ns->ns.count);
	return ns;
}

/* Releases a namespace whose count reached 0 (after the free work has run). */
void __put_user_ns(struct user_namespace *ns);
static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->ns.count))
		__put_user_ns(ns);
}

/* Whether the current task's user namespace is ns or lies below it. */
bool current_in_userns(const struct user_namespace *ns);
bool user_ns_is_ancestor(const struct user_namespace *ancestor, const struct user_namespace *child);

/* Creates a child of the credentials' namespace, owned by them, and moves them into it. */
int user_ns_create(struct cred *new_cred);
/* Without the new-user flag 0; else credentials in a new namespace through *new_cred. */
int user_ns_unshare(u64 unshare_flags, struct cred **new_cred);
/* Full capabilities in ns: what a task gets on entering a namespace. */
void user_ns_set_cred(struct cred *cred, struct user_namespace *ns);
bool user_ns_may_setgroups(struct user_namespace *ns);
void user_ns_free_work(struct work_struct *work);
/* Start-up: the "user_namespace" cache. */
int user_ns_cache_init(void);

/* The extent's translation of id (down) or of a kernel id (up): 4294967295 when unmapped. */
u32 idmap_map_range_down(const struct id_map *map, u32 id, u32 count);
u32 idmap_map_up(const struct id_map *map, u32 id);

/*
 * The /proc map and setgroups files: the file's private_data is its
 * sequence record, whose private_ is the namespace. Writes return the
 * count or an error.
 */
struct file;
struct seq_file;
struct seq_operations;
struct namespace_common;
struct namespace_install_set;
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t idmap_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos, int cap_setid,
		    struct id_map *map, struct id_map *parent_map);
ssize_t uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
int setgroups_show(struct seq_file *seq, void *v);
ssize_t setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);

extern const struct namespace_ops user_ns_ops;
int user_ns_install(struct namespace_install_set *nsset, struct namespace_common *ns);
/* The owner of ns, referenced, when the caller's namespace is it or below it; else -1 as error pointer. */
struct namespace_common *ns_get_owner_op(struct namespace_common *ns);

/* Counters (kernel/ucount.cpp). */
struct ucounts *ucounts_alloc(struct user_namespace *ns, kuid_t uid);
struct ucounts *ucounts_get(struct ucounts *ucounts);
void ucounts_put(struct ucounts *ucounts);
struct ucounts *ucounts_inc_limited(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void ucounts_dec(struct ucounts *ucounts, enum ucount_type type);
long ucounts_inc_rlimit(struct ucounts *ucounts, enum rlimit_type type, long v);
bool ucounts_dec_rlimit(struct ucounts *ucounts, enum rlimit_type type, long v);
long ucounts_inc_rlimit_get(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit);
void ucounts_dec_rlimit_put(struct ucounts *ucounts, enum rlimit_type type);
bool ucounts_over_rlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit);
static inline long ucounts_rlimit_value(struct ucounts *ucounts, enum rlimit_type type)
{
	return atomic_long_read(&ucounts->rlimit[type]);
}
bool user_ns_sysctls_setup(struct user_namespace *ns);
void user_ns_sysctls_retire(struct user_namespace *ns);
/* Start-up: the initial namespace's "user" set and the hashed boot record. */
int user_ns_sysctl_init(void);
