// The network namespace: only the boot one until the stack makes others.
#include <net/net_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>

struct net init_net = {
	.ns = {.ops = nullptr, .inum = 0, .count = {1}},
	.user_ns = &init_user_ns,
};

struct net *copy_net_ns(u64 flags, struct user_namespace *user_ns, struct net *old_ns)
{
	(void)user_ns;
	int err = ns_initial_share(&old_ns->ns, flags & DUP_NEWNET);
	return err ? (struct net *)ERR_PTR(err) : old_ns;
}

void put_net(struct net *ns) { ns_initial_put(&ns->ns); }
