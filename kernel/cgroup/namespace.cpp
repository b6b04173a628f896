// The control-group namespace: only the initial one until cgroup namespaces are made.
#include <zelvo/cgroup_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>
#include <zelvo/cgroup.h>

struct cgroup_namespace cgroup_ns_initial = {
	.ns = {.ops = nullptr, .inum = 0xEFFFFFFBu, .count = {2}},
	.user_ns = &init_user_ns,
	.root_cset = &cgroup_boot_cset,
};

struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *user_ns, struct cgroup_namespace *old_ns)
{
	(void)user_ns;
	int err = ns_initial_share(&old_ns->ns, flags & DUP_NEWCGROUP);
	return err ? (struct cgroup_namespace *)ERR_PTR(err) : old_ns;
}

void put_cgroup_ns(struct cgroup_namespace *ns) { ns_initial_put(&ns->ns); }
