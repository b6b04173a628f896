// Device state changes: the receive mode and the question whether an
// address may change. Promiscuity for unfiltered unicast addresses arrives
// with the promiscuity counts.
#include <zelvo/netdevice.h>
#include <zelvo/bitops.h>
#include <zelvo/bottom_half.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/spinlock.h>

// The address lists' lock is held with bottom halves disabled.
void __dev_rx_mode_update(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!(dev->flags & IFFLAG_UP) || !test_bit(STATE_PRESENT, &dev->state_bits))
		return;
	if (ops && ops->ndo_set_rx_mode)
		ops->ndo_set_rx_mode(dev);
}

void dev_rx_mode_update(struct net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__dev_rx_mode_update(dev);
	spin_unlock_bh(&dev->addr_list_lock);
}

int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack)
{
	struct dev_notifier_addr_info info = {
		.info = {.dev = dev, .extack = extack},
		.dev_addr = (const unsigned char *)addr,
	};

	return notifier_to_errno(netdev_notify_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

// RTNL held. Netpoll servicing is paused around the close once netpoll exists.
static void __dev_close_many(struct list_head *head)
{
	struct net_device *dev;

	ASSERT_RTNL();
	list_for_each_entry(dev, head, close_link) {
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		clear_bit(STATE_RUNNING, &dev->state_bits);
	}
	dev_deactivate_many(head);
	list_for_each_entry(dev, head, close_link) {
		const struct net_device_ops *ops = dev->device_ops;

		if (ops && ops->ndo_stop)
			ops->ndo_stop(dev);
		dev->flags &= ~IFFLAG_UP;
	}
}

void dev_close_many(struct list_head *head, bool unlink)
{
	struct net_device *dev, *tmp;

	// Devices that are down stay as they are.
	list_for_each_entry_safe(dev, tmp, head, close_link)
		if (!(dev->flags & IFFLAG_UP))
			list_del_init(&dev->close_link);
	__dev_close_many(head);
	list_for_each_entry_safe(dev, tmp, head, close_link) {
		rtmsg_ifinfo_event(RTM_LINK_NEW, dev, IFFLAG_UP | IFFLAG_RUNNING, GFP_KERNEL, 0, nullptr);
		call_netdevice_notifiers(NETDEV_DOWN, dev);
		if (unlink)
			list_del_init(&dev->close_link);
	}
}
