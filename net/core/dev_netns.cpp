// Moving a registered device to another network namespace, and the
// devices of a dying namespace: those that may go home return to the
// initial namespace, the rest are unregistered in one batch.
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/rcupdate.h>
#include <zelvo/kobject.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include <net/net_namespace.h>
#include <zelvo/rtnetlink.h>

static bool netns_local(const struct net_device *dev)
{
	return dev->features & NETDEV_FEAT(NETNS_LOCAL);
}

static bool any_altname_in_use(struct net_device *dev, struct net_namespace *net)
{
	struct dev_name_entry *entry;

	list_for_each_entry(entry, &dev->name_entry->alt_link, alt_link)
		if (netdev_name_in_use(net, entry->name))
			return true;
	return false;
}

// Listeners in the old namespace learn where the device went (its id for the new namespace) and its index there.
static void link_notify_moved(struct net_device *dev, struct net_namespace *net, int new_ifindex)
{
	int new_nsid = peernet2id_alloc(dev_net(dev), net, GFP_KERNEL);

	rtnl_link_notify_newnet(RTM_LINK_DEL, dev, ~0u, GFP_KERNEL, &new_nsid, new_ifindex);
}

int __dev_change_net_namespace(struct net_device *dev, struct net_namespace *net, const char *pat,
			       int new_ifindex)
{
	struct net_namespace *net_old = dev_net(dev);
	char new_name[IFNAMSIZ] = {};
	int err;

	ASSERT_RTNL();
	if (netns_local(dev) || dev->reg_state != REG_REGISTERED)
		return -EINVAL;
	if (net_eq(net_old, net))
		return 0;
	if (netdev_name_in_use(net, dev->name)) {
		if (!pat)
			return -EEXIST;
		err = name_prepare(net, pat, new_name);
		if (err < 0)
			return err;
	}
	if (any_altname_in_use(dev, net))
		return -EEXIST;
	if (new_ifindex) {
		err = ifindex_reserve(net, new_ifindex);
		if (err < 0)
			return err;
	} else {
		err = ifindex_reserve(net, dev->ifindex);
		if (err == -EBUSY)
			err = ifindex_reserve(net, 0);
		if (err < 0)
			return err;
		new_ifindex = err;
	}

	// Nothing below fails: the device leaves its namespace as if unregistered.
	if (dev->flags & IFFLAG_UP)
		dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	dev_shutdown(dev);
	// Still REG_REGISTERED: receivers tell a move from a removal by it.
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	rcu_barrier();
	link_notify_moved(dev, net, new_ifindex);
	dev_uc_flush(dev);
	dev_mc_flush(dev);
	kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
	adjacency_links_del(dev);
	move_netdevice_notifiers_dev_net(dev, net);

	dev->nd_net = net;
	dev->ifindex = new_ifindex;
	kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
	adjacency_links_add(dev);
	if (new_name[0])
		strscpy(dev->name, new_name, IFNAMSIZ);
	// The directory follows the name and the namespace tag.
	err = netdev_sysfs_rename(dev, dev->name);
	WARN_ON(err);
	err = netdev_sysfs_change_owner(dev, net_old, net);
	WARN_ON(err);

	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo_event(RTM_LINK_NEW, dev, ~0u, GFP_KERNEL, 0, nullptr);
	synchronize_net();
	return 0;
}

// Names the device keeps that the initial namespace already has go first.
static void drop_altnames_in_use(struct net_device *dev)
{
	struct dev_name_entry *entry, *tmp;

	list_for_each_entry_safe(entry, tmp, &dev->name_entry->alt_link, alt_link)
		if (netdev_name_in_use(&init_net, entry->name))
			netdev_name_node_alt_destroy(dev, entry->name);
}

void default_device_exit_net(struct net_namespace *net)
{
	struct net_device *dev, *aux;

	ASSERT_RTNL();
	list_for_each_entry_safe(dev, aux, &net->dev_list, ns_link) {
		char fb_name[IFNAMSIZ];
		int err;

		if (netns_local(dev))
			continue;
		if (dev->rtnl_link_ops && !dev->rtnl_link_ops->netns_refund)
			continue;
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		if (netdev_name_in_use(&init_net, fb_name))
			snprintf(fb_name, IFNAMSIZ, "dev%%d");
		drop_altnames_in_use(dev);
		err = __dev_change_net_namespace(dev, &init_net, fb_name, 0);
		// What cannot go home is unregistered with the namespace's other devices.
		if (err)
			pr_emerg("%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
	}
}

void default_device_exit_list(struct list_head *net_exit_list)
{
	struct net_namespace *net;
	struct net_device *dev, *tmp;
	LIST_HEAD(dev_kill_list);

	rtnl_lock();
	list_for_each_entry(net, net_exit_list, exit_link) {
		default_device_exit_net(net);
		cond_resched();
	}
	list_for_each_entry(net, net_exit_list, exit_link) {
		list_for_each_entry_safe_reverse(dev, tmp, &net->dev_list, ns_link) {
			if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
				dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
			else
				unregister_netdevice_queue(dev, &dev_kill_list);
		}
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}
