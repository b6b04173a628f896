// Devices of a dying network namespace. Devices cannot move between
// namespaces yet, so none is handed back to the initial namespace: every
// device still in a dying namespace is unregistered, the newest first, and
// all of them go in one batch.
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <net/net_namespace.h>

void default_device_exit_list(struct list_head *net_exit_list)
{
	struct net_namespace *net;
	struct net_device *dev, *tmp;
	LIST_HEAD(dev_kill_list);

	rtnl_lock();
	list_for_each_entry(net, net_exit_list, exit_link) {
		list_for_each_entry_safe_reverse(dev, tmp, &net->dev_list, ns_link)
			unregister_netdevice_queue(dev, &dev_kill_list);
		cond_resched();
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}
