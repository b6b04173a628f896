// The netdevice notifier chains. Until namespaces carry chains of their
// own and late subscribers get replays, every event goes to the global
// chain alone.
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>

RAW_NOTIFIER_HEAD(netdev_global_chain);

static int netdev_notify_info(unsigned long val, struct dev_notifier_info *info)
{
	ASSERT_RTNL();
	return raw_notifier_call_chain(&netdev_global_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	struct dev_notifier_info info = {.dev = dev, .extack = nullptr};

	return netdev_notify_info(val, &info);
}
