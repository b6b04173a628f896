// The IPv6 family of the FIB notifiers: events carry family 10, and a late
// listener gets the policy rules replayed first, then the routes of every
// table.
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/socket.h>

int fib6_notify_one(struct notifier_block *nb, enum fib_event_type event_type, struct fib_event_info *info)
{
	info->family = AF_INET6;
	return call_fib_notifier(nb, event_type, info);
}

int fib6_notify_all(struct net_namespace *net, enum fib_event_type event_type, struct fib_event_info *info)
{
	info->family = AF_INET6;
	return call_fib_notifiers(net, event_type, info);
}

// A listener's dump is consistent when neither the tables nor the rules changed meanwhile.
static unsigned int fib6_notify_seq(struct net_namespace *net)
{
	return fib6_tables_seq_read(net) + fib6_rules_change_count(net);
}

static int fib6_notify_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	int err = fib6_rules_replay(net, nb, extack);

	if (err)
		return err;
	return fib6_tables_dump(net, nb, extack);
}

static const struct fib_notifier_ops fib6_notify_ops_model = {
	.family = AF_INET6,
	.read_change_seq = fib6_notify_seq,
	.replay_state = fib6_notify_replay,
};

int fib6_notifier_setup(struct net_namespace *net)
{
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&fib6_notify_ops_model, net);

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	net->ipv6.fib6_notify_ops = ops;
	return 0;
}

void fib6_notifier_teardown(struct net_namespace *net)
{
	fib_notifier_ops_unregister(net->ipv6.fib6_notify_ops);
	net->ipv6.fib6_notify_ops = nullptr;
}
