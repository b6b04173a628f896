// Network devices: the namespace's device list and the lookups over it.
// Until the device core registers devices, the list is walked in order
// rather than through name and index hashes, and nothing is unregistered.
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <net/net_namespace.h>

// Set by "thread_backlog_napi": the backlog is processed by threads.
bool use_backlog_threads;

static int backlog_napi_setup(char *arg)
{
	use_backlog_threads = true;
	return 0;
}
boot_switch(thread_backlog_napi, backlog_napi_setup);

struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name)
{
	struct net_device *dev;

	list_for_each_entry_rcu(dev, &net->dev_list, ns_link)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}

struct net_device *dev_get_by_name(struct net_namespace *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	if (dev)
		netdev_ref_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex)
{
	struct net_device *dev;

	list_for_each_entry_rcu(dev, &net->dev_list, ns_link)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	struct list_head *first = READ_ONCE(dev->upper_adjacent.next);

	if (first == &dev->upper_adjacent)
		return nullptr;
	struct adjacency *upper = list_entry(first, struct adjacency, adj_link);
	return upper->is_master ? upper->adj_dev : nullptr;
}

// The change sequence is never 0, so that 0 can mean "not read yet".
static void dev_list_seq_advance(struct net_namespace *net)
{
	if (++net->dev_list_seq == 0)
		net->dev_list_seq = 1;
}

void list_netdevice(struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);

	ASSERT_RTNL();
	list_add_tail_rcu(&dev->ns_link, &net->dev_list);
	dev_list_seq_advance(net);
}

void unlist_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	list_del_rcu(&dev->ns_link);
	dev_list_seq_advance(dev_net(dev));
}

void unregister_netdevice_many(struct list_head *head)
{
	ASSERT_RTNL();
	// No device is registered yet, so no one can queue one here.
	WARN_ON(!list_empty(head));
}

void netdev_run_todo(void)
{
	// Nothing waits for unregistration until devices are registered.
	__rtnl_unlock();
}
