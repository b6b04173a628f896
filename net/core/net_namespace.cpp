// The network namespace: only the boot one until the stack makes others.
#include <net/net_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>
#include <zelvo/mutex.h>

struct net init_net = {
	.ns = {.ops = nullptr, .inum = 0, .count = {1}},
	.user_ns = &init_user_ns,
	.proc_dir = nullptr,
	.proc_stat_dir = nullptr,
};

struct net *copy_net_ns(u64 flags, struct user_namespace *user_ns, struct net *old_ns)
{
	(void)user_ns;
	int err = ns_initial_share(&old_ns->ns, flags & DUP_NEWNET);
	return err ? (struct net *)ERR_PTR(err) : old_ns;
}

void put_net(struct net *ns) { ns_initial_put(&ns->ns); }

// Only init_net lives until the stack makes other namespaces, so set-up
// and tear-down run there alone.
static LIST_HEAD(pernet_ops_list);
static DEFINE_MUTEX(pernet_ops_mutex);

int register_pernet_subsys(struct pernet_operations *ops)
{
	int err = 0;

	mutex_lock(&pernet_ops_mutex);
	if (ops->init)
		err = ops->init(&init_net);
	if (!err)
		list_add_tail(&ops->ops_link, &pernet_ops_list);
	mutex_unlock(&pernet_ops_mutex);
	return err;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	mutex_lock(&pernet_ops_mutex);
	list_del(&ops->ops_link);
	if (ops->pre_exit)
		ops->pre_exit(&init_net);
	if (ops->exit)
		ops->exit(&init_net);
	mutex_unlock(&pernet_ops_mutex);
}
