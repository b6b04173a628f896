/*
 * The set of namespaces a task uses (kernel/nsproxy.cpp), shared by the
 * tasks that did not ask for namespaces of their own.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net_namespace;
struct time_namespace;
struct cgroup_namespace;
struct user_namespace;
struct cred;
struct fs_struct;

struct nsproxy {
	refcount_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	/* The pid namespace the task's children are made in. */
	struct pid_namespace *pid_ns_for_children;
	struct net_namespace *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};

extern struct nsproxy init_nsproxy;

/* The child's set at duplication: 0 or a negative error. */
int nsproxy_copy_for_fork(u64 flags, struct task_struct *tsk);
/* A set for tsk with new namespaces of the kinds in flags, owned by user_ns: or an error pointer. */
struct nsproxy *nsproxy_create(u64 flags, struct task_struct *tsk, struct user_namespace *user_ns,
			       struct fs_struct *new_fs);
/* Without namespace flags 0; else a new set for the current task through *new_nsp. */
int nsproxy_unshare(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred, struct fs_struct *new_fs);
/* Exec: a set whose active time namespace is the one asked for children; 0 or an error. */
int nsproxy_exec_refresh(void);
/* Installs the set (none at exit) and drops the old one. */
void task_switch_nsproxy(struct task_struct *p, struct nsproxy *new_nsp);
void nsproxy_free(struct nsproxy *ns);
/* The exiting task leaves its set; the last user frees it. */
void task_exit_nsproxy(struct task_struct *p);
void nsproxy_put(struct nsproxy *ns);
/* Start-up: the "nsproxy" cache. */
void nsproxy_cache_init(void);

/*
 * setns once the descriptor is resolved: a namespace file's namespace, or
 * a pidfd's pid whose task's namespaces of the kinds in flags are joined.
 * 0 or an error; on error nothing changed.
 */
struct namespace_common;
struct pid;
int setns_run(struct namespace_common *ns, struct pid *pid, unsigned int flags);
