/*
 * Pid namespaces: each has its own id map of pid numbers and its reaper.
 * Only the initial namespace exists so far; the pid-namespace code creates
 * child namespaces one level deeper.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/idr.h>
#include <zelvo/ns_common.h>

struct kmem_cache;
struct task_struct;
struct user_namespace;

/* The allocated count's bit: the namespace still accepts new pids. */
#define PIDNS_ADDING 0x80000000U

struct pid_namespace {
	/* Pid numbers to pid records, handed out cyclically. */
	struct idr idr;
	unsigned int pid_allocated;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	struct namespace_common ns;
};

extern struct pid_namespace init_pid_ns;

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		atomic_inc(&ns->ns.count);
	return ns;
}
/* Drops a reference; the initial namespace is never freed. */
void put_pid_ns(struct pid_namespace *ns);

/* The namespace's reaper is going: no new pids, every other task killed. */
void pid_ns_kill_all(struct pid_namespace *ns);
