// The IPC namespace: only the initial one until IPC namespaces are made.
#include <zelvo/ipc_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>

struct ipc_namespace init_ipc_ns = {
	.ns = {.ops = nullptr, .inum = 0xEFFFFFFFu, .count = {1}},
	.user_ns = &init_user_ns,
};

struct ipc_namespace *copy_ipcs(u64 flags, struct user_namespace *user_ns, struct ipc_namespace *old_ns)
{
	(void)user_ns;
	int err = ns_initial_share(&old_ns->ns, flags & DUP_NEWIPC);
	return err ? (struct ipc_namespace *)ERR_PTR(err) : old_ns;
}

void put_ipc_ns(struct ipc_namespace *ns) { ns_initial_put(&ns->ns); }
