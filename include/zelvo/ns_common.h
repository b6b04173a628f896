/* The part every kind of namespace shares, and the operations of each kind. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct namespace_ops;
struct task_struct;
struct nsproxy;
struct cred;
struct user_namespace;
struct fs_struct;
struct dentry;

/* Its count is the namespace's reference count. */
struct namespace_common {
	/* Its nsfs dentry, or null: set by compare-and-exchange, cleared when the dentry goes. */
	struct dentry *stashed;
	const struct namespace_ops *ops;
	unsigned int inum;
	atomic_t count;
};

/* What setns installs: the new proxy and, with a new user namespace, credentials. */
struct namespace_install_set {
	struct nsproxy *nsproxy;
	struct cred *cred;
	/* With a new mount namespace: the context whose root and pwd move. */
	struct fs_struct *fs;
	unsigned int flags;
};

struct namespace_ops {
	const char *name;
	/* The kind a second entry of the same namespace reports ("pid" for "pid_for_children"). */
	const char *real_ns_name;
	int type;
	struct namespace_common *(*get)(struct task_struct *task);
	void (*put)(struct namespace_common *ns);
	int (*install)(struct namespace_install_set *nsset, struct namespace_common *ns);
	struct user_namespace *(*owner)(struct namespace_common *ns);
	struct namespace_common *(*get_parent)(struct namespace_common *ns);
};

/* Inode numbers of namespaces without a fixed one (fs/proc/generic.cpp). */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
// A new namespace has no nsfs dentry yet.
static inline int ns_alloc_inum(struct namespace_common *ns)
{
	ns->stashed = nullptr;
	return proc_alloc_inum(&ns->inum);
}
static inline void ns_free_inum(struct namespace_common *ns) { proc_free_inum(ns->inum); }

/*
 * A kind of namespace that has only its initial instance so far: copies
 * share it with a reference, and asking for a new one is refused until
 * the kind's subsystem makes them. The initial instance is never freed.
 */
static inline int ns_initial_share(struct namespace_common *ns, bool want_new)
{
	if (want_new)
		return -22;
	atomic_inc(&ns->count);
	return 0;
}
static inline void ns_initial_put(struct namespace_common *ns) { atomic_dec(&ns->count); }
