// FIB notifiers of IPv4: route and rule changes go to a namespace's
// listeners as AF_INET events; a listener registering late gets the
// rules and then the routes replayed, and the change sequence (route
// changes plus rule changes) tells whether anything moved meanwhile.
#include <net/ip_fib.h>
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/err.h>
#include <uapi/socket_numbers.h>

int call_fib4_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_event_info *info)
{
	info->family = AF_INET;
	return call_fib_notifier(nb, event_type, info);
}

int call_fib4_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib_event_info *info)
{
	ASSERT_RTNL();
	info->family = AF_INET;
	net->ipv4.fib.fib_seq++;
	// Before the namespace's FIB is set up nobody can listen.
	if (!net->ipv4.fib.notifier_ops)
		return 0;
	return call_fib_notifiers(net, event_type, info);
}

static unsigned int fib4_notifier_seq_read(struct net_namespace *net)
{
	ASSERT_RTNL();
	return net->ipv4.fib.fib_seq + fib4_rules_seq_read(net);
}

static int fib4_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	int err = fib4_rules_dump(net, nb, extack);

	if (err)
		return err;
	return fib_notify_replay(net, nb, extack);
}

static const struct fib_notifier_ops fib4_notifier_ops_template = [] {
	struct fib_notifier_ops o = {};
	o.family = AF_INET;
	o.read_change_seq = fib4_notifier_seq_read;
	o.replay_state = fib4_notifier_dump;
	return o;
}();

int fib4_notifier_init(struct net_namespace *net)
{
	struct fib_notifier_ops *ops;

	net->ipv4.fib.fib_seq = 0;
	ops = fib_notifier_ops_register(&fib4_notifier_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	net->ipv4.fib.notifier_ops = ops;
	return 0;
}

void fib4_notifier_exit(struct net_namespace *net)
{
	if (!net->ipv4.fib.notifier_ops)
		return;
	fib_notifier_ops_unregister(net->ipv4.fib.notifier_ops);
	net->ipv4.fib.notifier_ops = nullptr;
}
