/* Control-group namespaces (kernel/cgroup/namespace.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>

struct user_namespace;
struct ucounts;
struct css_set;

struct cgroup_namespace {
	struct namespace_common ns;
	struct user_namespace *user_ns;
	/* The count charged when it was made; none for the initial one. */
	struct ucounts *ucounts;
	/* The css set whose cgroups are this namespace's roots. */
	struct css_set *root_cset;
};

extern struct cgroup_namespace cgroup_ns_initial;
extern const struct namespace_ops cgroupns_operations;

/* The old namespace with a reference, or a new one with DUP_NEWCGROUP: or an error pointer. */
struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *user_ns, struct cgroup_namespace *old_ns);
void free_cgroup_ns(struct cgroup_namespace *ns);
void put_cgroup_ns(struct cgroup_namespace *ns);
static inline void get_cgroup_ns(struct cgroup_namespace *ns) { atomic_inc(&ns->ns.count); }
