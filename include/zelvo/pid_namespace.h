/*
 * Pid namespaces (kernel/pid_namespace.cpp): each has its own id map of pid
 * numbers and its reaper, at most 32 levels below the initial one. A new
 * namespace becomes the one the creator's children are made in.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/idr.h>
#include <zelvo/ns_common.h>
#include <zelvo/rcupdate.h>

struct kmem_cache;
struct task_struct;
struct user_namespace;
struct ucounts;
struct ctl_table;

/* The allocated count's bit: the namespace still accepts new pids. */
#define PIDNS_ADDING 0x80000000U

struct pid_namespace {
	/* Pid numbers to pid records, handed out cyclically. */
	struct idr idr;
	struct callback_head rcu;
	unsigned int pid_allocated;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	/* Exit code imposed on the reaper by a reboot request: 0, SIGHUP or SIGINT. */
	int reboot;
	struct namespace_common ns;
	/* 0 to 2; the effective scope is the largest on the path to the top. */
	int memfd_noexec_scope;
};

/* The deepest a pid namespace may lie below the initial one. */
#define MAX_PID_NS_LEVEL 32

extern struct pid_namespace init_pid_ns;

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns && ns != &init_pid_ns)
		atomic_inc(&ns->ns.count);
	return ns;
}
/* Drops a reference; the initial namespace is never freed. */
void put_pid_ns(struct pid_namespace *ns);

/* The namespace's reaper is going: no new pids, every other task killed and reaped. */
void pid_ns_kill_all(struct pid_namespace *ns);

/* The old namespace without the new-pid flag (referenced), else a child of it: or an error pointer. */
struct pid_namespace *pid_ns_copy(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old_ns);
/* 0, or -22 for an unknown command; an accepted one inside a child namespace does not return. */
int pid_ns_reboot(struct pid_namespace *ns, int cmd);
/* The scope memfd creation obeys: the largest on the path to the initial namespace. */
int pid_ns_memfd_noexec_scope(struct pid_namespace *ns);
int pid_ns_memfd_noexec_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table pid_ns_vm_table[1];
/* The cache of pid records with level + 1 numbers, made once per level: or null. */
struct kmem_cache *pid_ns_cache_for_level(unsigned int level);
/* Start-up: the "pid_namespace" cache and the "vm" entry "memfd_noexec". */
int pid_ns_cache_init(void);

extern const struct namespace_ops pid_ns_ops;
extern const struct namespace_ops pid_ns_for_children_ops;
