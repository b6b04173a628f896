// The IPv6 family of the FIB notifiers: events carry family 10, and a late
// listener gets the routes of every table replayed.
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/socket.h>

int call_fib6_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_event_info *info)
{
	info->family = AF_INET6;
	return call_fib_notifier(nb, event_type, info);
}

int call_fib6_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib_event_info *info)
{
	info->family = AF_INET6;
	return call_fib_notifiers(net, event_type, info);
}

// Policy rules of the family add their own sequence and replay to these.
static unsigned int fib6_notify_seq(struct net_namespace *net) { return fib6_tables_seq_read(net); }

static int fib6_notify_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return fib6_tables_dump(net, nb, extack);
}

static const struct fib_notifier_ops fib6_notify_ops_model = {
	.family = AF_INET6,
	.read_change_seq = fib6_notify_seq,
	.replay_state = fib6_notify_replay,
};

int fib6_notifier_init(struct net_namespace *net)
{
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&fib6_notify_ops_model, net);

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	net->ipv6.fib6_notify_ops = ops;
	return 0;
}

void fib6_notifier_exit(struct net_namespace *net)
{
	fib_notifier_ops_unregister(net->ipv6.fib6_notify_ops);
	net->ipv6.fib6_notify_ops = nullptr;
}
