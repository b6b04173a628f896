// Device state changes: opening and closing, the flags with the
// promiscuity and all-multicast counts, the receive mode, MTU, hardware
// address, queue length, alias and group.
#include <net/netpoll.h>
#include <zelvo/netdevice.h>
#include <net/qdisc.h>
#include <net/devlink.h>
#include <zelvo/bitops.h>
#include <zelvo/bottom_half.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/spinlock.h>
#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <net/net_namespace.h>
#include <zelvo/inet.h>
#include <zelvo/mutex.h>
#include <zelvo/netlink.h>
#include <zelvo/random.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <uapi/socket.h>

// Held for writing by user address changes (net/core/dev_names.cpp).
extern struct rw_semaphore addr_change_sem;

static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify);

// The address lists' lock is held with bottom halves disabled. A device
// that cannot filter secondary unicast addresses takes them promiscuously.
void __dev_rx_mode_update(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!(dev->flags & IFFLAG_UP) || !test_bit(STATE_PRESENT, &dev->state_bits))
		return;
	if (!(dev->priv_flags & PRIV_UNICAST_FLT)) {
		if (!netdev_hw_addr_list_empty(&dev->unicast_addrs) && !dev->uc_promisc) {
			__dev_set_promiscuity(dev, 1, false);
			dev->uc_promisc = true;
		} else if (netdev_hw_addr_list_empty(&dev->unicast_addrs) && dev->uc_promisc) {
			__dev_set_promiscuity(dev, -1, false);
			dev->uc_promisc = false;
		}
	}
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

// RTNL held. Netpoll servicing is paused around the close.
static void __dev_close_many(struct list_head *head)
{
	struct net_device *dev;

	ASSERT_RTNL();
	list_for_each_entry(dev, head, close_link) {
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		netpoll_poll_disable(dev);
		clear_bit(STATE_RUNNING, &dev->state_bits);
	}
	dev_deactivate_many(head);
	list_for_each_entry(dev, head, close_link) {
		const struct net_device_ops *ops = dev->device_ops;

		if (ops && ops->ndo_stop)
			ops->ndo_stop(dev);
		dev->flags &= ~IFFLAG_UP;
		netpoll_poll_enable(dev);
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

// Opening, with RTNL held: 0 or the refusal's or the driver's error.
static int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->device_ops;

	ASSERT_RTNL();
	dev_addr_verify(dev);
	if (!test_bit(STATE_PRESENT, &dev->state_bits))
		return -ENODEV;
	int ret = notifier_to_errno(netdev_notify_extack(NETDEV_PRE_UP, dev, extack));
	if (ret)
		return ret;
	// Netpoll keeps away from the driver while it opens.
	netpoll_poll_disable(dev);
	set_bit(STATE_RUNNING, &dev->state_bits);
	if (ops && ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops && ops->ndo_open)
		ret = ops->ndo_open(dev);
	netpoll_poll_enable(dev);
	if (ret) {
		clear_bit(STATE_RUNNING, &dev->state_bits);
		return ret;
	}
	dev->flags |= IFFLAG_UP;
	dev_rx_mode_update(dev);
	dev_activate(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	if (dev->flags & IFFLAG_UP)
		return 0;
	int ret = __dev_open(dev, extack);
	if (ret)
		return ret;
	rtmsg_ifinfo_event(RTM_LINK_NEW, dev, IFFLAG_UP | IFFLAG_RUNNING, GFP_KERNEL, 0, nullptr);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return 0;
}

void dev_close(struct net_device *dev)
{
	if (!(dev->flags & IFFLAG_UP))
		return;
	LIST_HEAD(single);
	list_add(&dev->close_link, &single);
	dev_close_many(&single, true);
}

unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags = (dev->flags & ~(IFFLAG_PROMISC | IFFLAG_ALLMULTI | IFFLAG_RUNNING | IFFLAG_LOWER_UP |
					     IFFLAG_DORMANT)) |
			     (dev->user_flags & (IFFLAG_PROMISC | IFFLAG_ALLMULTI));

	if (test_bit(STATE_RUNNING, &dev->state_bits)) {
		if (dev->operstate == OPER_UP || dev->operstate == OPER_UNKNOWN)
			flags |= IFFLAG_RUNNING;
		if (!test_bit(STATE_NOCARRIER, &dev->state_bits))
			flags |= IFFLAG_LOWER_UP;
		if (test_bit(STATE_DORMANT, &dev->state_bits))
			flags |= IFFLAG_DORMANT;
	}
	return flags;
}

// The announcements of a flag change: a link message for what user space
// changed, UP or DOWN, and CHANGE for a change outside the volatile flags.
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int user_changes, u32 portid,
			const struct nlmsghdr *nlh)
{
	unsigned int changes = dev->flags ^ old_flags;

	if (user_changes)
		rtmsg_ifinfo_event(RTM_LINK_NEW, dev, user_changes, GFP_ATOMIC, portid, nlh);
	if (changes & IFFLAG_UP)
		call_netdevice_notifiers(dev->flags & IFFLAG_UP ? NETDEV_UP : NETDEV_DOWN, dev);
	if ((dev->flags & IFFLAG_UP) && (changes & ~0x70F5Bu)) {
		struct dev_notifier_change_info info = {.info = {.dev = dev, .extack = nullptr}, .flags_changed = changes};

		netdev_notify_info(NETDEV_CHANGE, &info.info);
	}
}

static void dev_flags_notify(struct net_device *dev, unsigned int old_flags, unsigned int user_changes)
{
	__dev_notify_flags(dev, old_flags, user_changes, 0, nullptr);
}

// One reference count behind a flag: promiscuity or all-multicast.
struct flag_count {
	unsigned int flag;
	const char *roof, *mode;
};
static const struct flag_count promisc_count = {
	IFFLAG_PROMISC, "promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
	"promiscuous"};
static const struct flag_count allmulti_count = {
	IFFLAG_ALLMULTI, "allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
	"allmulticast"};

static int __dev_flag_count(struct net_device *dev, const struct flag_count *fc, u32 *count, int inc)
{
	unsigned int old_flags = dev->flags;

	ASSERT_RTNL();
	dev->flags |= fc->flag;
	*count += inc;
	if (*count == 0) {
		if (inc < 0) {
			dev->flags &= ~fc->flag;
		} else {
			*count -= inc;
			dev->flags = old_flags;
			netdev_warn(dev, "%s", fc->roof);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		netdev_info(dev, "%s %s mode\n", dev->flags & fc->flag ? "entered" : "left", fc->mode);
		if (dev->device_ops && dev->device_ops->ndo_change_rx_flags)
			dev->device_ops->ndo_change_rx_flags(dev, (int)fc->flag);
	}
	return 0;
}

static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags;
	int err = __dev_flag_count(dev, &promisc_count, &dev->promiscuity, inc);

	if (!err && notify)
		dev_flags_notify(dev, old_flags, IFFLAG_PROMISC);
	return err;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = __dev_set_promiscuity(dev, inc, true);

	if (!err && dev->flags != old_flags)
		dev_rx_mode_update(dev);
	return err;
}

static int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags, old_user = dev->user_flags;
	int err = __dev_flag_count(dev, &allmulti_count, &dev->allmulti, inc);

	if (!err && dev->flags != old_flags) {
		dev_rx_mode_update(dev);
		if (notify)
			dev_flags_notify(dev, old_flags, old_user ^ dev->user_flags);
	}
	return err;
}

int dev_set_allmulti(struct net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags;
	int ret = 0;

	ASSERT_RTNL();
	dev->flags = (flags & 0xF0A4u) | (dev->flags & 0x70F5Bu);
	if (((old_flags ^ flags) & IFFLAG_MULTICAST) && dev->device_ops && dev->device_ops->ndo_change_rx_flags)
		dev->device_ops->ndo_change_rx_flags(dev, IFFLAG_MULTICAST);
	dev_rx_mode_update(dev);
	if ((old_flags ^ flags) & IFFLAG_UP) {
		if (old_flags & IFFLAG_UP) {
			// DOWN comes from the flag notification.
			LIST_HEAD(single);
			list_add(&dev->close_link, &single);
			__dev_close_many(&single);
			list_del_init(&dev->close_link);
		} else
			ret = __dev_open(dev, extack);
	}
	// Promiscuity is settled before all-multicast.
	if ((flags ^ dev->user_flags) & IFFLAG_PROMISC) {
		unsigned int before = dev->flags;

		dev->user_flags ^= IFFLAG_PROMISC;
		if (!__dev_set_promiscuity(dev, flags & IFFLAG_PROMISC ? 1 : -1, false) && dev->flags != before)
			dev_rx_mode_update(dev);
	}
	if ((flags ^ dev->user_flags) & IFFLAG_ALLMULTI) {
		dev->user_flags ^= IFFLAG_ALLMULTI;
		__dev_set_allmulti(dev, flags & IFFLAG_ALLMULTI ? 1 : -1, false);
	}
	return ret;
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags, old_user = dev->user_flags;

	int ret = __dev_change_flags(dev, flags, extack);
	if (ret)
		return ret;
	dev_flags_notify(dev, old_flags, (old_flags ^ dev->flags) | (old_user ^ dev->user_flags));
	return 0;
}

int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (ops && ops->ndo_change_mtu)
		return ops->ndo_change_mtu(dev, new_mtu);
	WRITE_ONCE(dev->mtu, (u32)new_mtu);
	return 0;
}

static int dev_mtu_notify(struct net_device *dev, u32 other_mtu)
{
	struct dev_notifier_mtu_info info = {.info = {.dev = dev, .extack = nullptr}, .other_mtu = other_mtu};

	return notifier_to_errno(netdev_notify_info(NETDEV_CHANGEMTU, &info.info));
}

int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if (new_mtu < 0 || (u32)new_mtu < dev->mtu_min) {
		nl_set_err_msg(extack, "mtu less than device minimum");
		return -EINVAL;
	}
	if (dev->mtu_max && (u32)new_mtu > dev->mtu_max) {
		nl_set_err_msg(extack, "mtu greater than device maximum");
		return -EINVAL;
	}
	return 0;
}

int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if ((u32)new_mtu == dev->mtu)
		return 0;
	int verr = dev_validate_mtu(dev, new_mtu, extack);
	if (verr)
		return verr;
	if (!test_bit(STATE_PRESENT, &dev->state_bits))
		return -ENODEV;
	int err = notifier_to_errno(netdev_notify_extack(NETDEV_PRECHANGEMTU, dev, extack));
	if (err)
		return err;
	u32 old_mtu = dev->mtu;
	err = __dev_set_mtu(dev, new_mtu);
	if (err)
		return err;
	err = dev_mtu_notify(dev, old_mtu);
	if (err) {
		// Everyone hears of the old MTU again.
		__dev_set_mtu(dev, (int)old_mtu);
		dev_mtu_notify(dev, (u32)new_mtu);
	}
	return err;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	struct netlink_ext_ack extack = {};

	int err = dev_set_mtu_ext(dev, new_mtu, &extack);
	if (err && extack._msg && net_ratelimit())
		pr_err("%s: %s\n", dev->name, extack._msg);
	return err;
}

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!ops || !ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!test_bit(STATE_PRESENT, &dev->state_bits))
		return -ENODEV;
	int err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
	if (err)
		return err;
	if (memcmp(dev->dev_addr, sa->sa_data, dev->addr_len)) {
		err = ops->ndo_set_mac_address(dev, sa);
		if (err)
			return err;
	}
	dev->addr_assign_type = ADDR_SET;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	down_write(&addr_change_sem);
	int err = dev_set_mac_address(dev, sa, extack);
	up_write(&addr_change_sem);
	return err;
}

int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	unsigned int old_len = dev->tx_queue_len;

	if (new_len == old_len)
		return 0;
	dev->tx_queue_len = (u32)new_len;
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
	if (!err)
		err = dev_qdisc_apply_tx_queue_len(dev);
	if (err) {
		netdev_err(dev, "refused to change device tx_queue_len\n");
		dev->tx_queue_len = old_len;
	}
	return err;
}

// A device's alias: its length, then the text.
struct dev_ifalias {
	struct callback_head rcuhead;
	char ifalias[];
};

static DEFINE_MUTEX(alias_mutex);

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	struct dev_ifalias *new_alias = nullptr;

	if (len >= 256)
		return -EINVAL;
	if (len) {
		new_alias = (struct dev_ifalias *)kmalloc(sizeof(*new_alias) + len + 1, GFP_KERNEL);
		if (!new_alias)
			return -ENOMEM;
		memcpy(new_alias->ifalias, alias, len);
		new_alias->ifalias[len] = 0;
	}
	mutex_lock(&alias_mutex);
	struct dev_ifalias *old = dev->ifalias;
	rcu_assign_pointer(dev->ifalias, new_alias);
	mutex_unlock(&alias_mutex);
	if (old)
		kfree_rcu(old, rcuhead);
	return (int)len;
}

int dev_alias_read(const struct net_device *dev, char *name, size_t len)
{
	int ret = 0;

	rcu_read_lock();
	struct dev_ifalias *alias = rcu_dereference(dev->ifalias);
	if (alias)
		ret = snprintf(name, len, "%s", alias->ifalias);
	rcu_read_unlock();
	return ret;
}

void dev_set_group(struct net_device *dev, int new_group) { dev->group = new_group; }

// Held for writing while a name changes (net/core/dev_names.cpp).
extern struct rw_semaphore name_change_sem;

int dev_change_name(struct net_device *dev, const char *newname)
{
	unsigned char old_assign_type;
	char oldname[IFNAMSIZ];
	int err = 0, ret;
	struct net_namespace *net = dev_net(dev);

	ASSERT_RTNL();
	BUG_ON(!net);
	down_write(&name_change_sem);
	if (!strncmp(newname, dev->name, IFNAMSIZ)) {
		up_write(&name_change_sem);
		return 0;
	}
	memcpy(oldname, dev->name, IFNAMSIZ);
	err = name_assign(net, dev, newname);
	if (err < 0) {
		up_write(&name_change_sem);
		return err;
	}
	if (oldname[0] && !strchr(oldname, '%'))
		netdev_info(dev, "renamed from %s%s\n", oldname, dev->flags & IFFLAG_UP ? " (while UP)" : "");
	old_assign_type = dev->name_assign_type;
	dev->name_assign_type = NAME_RENAMED;

rollback:
	ret = netdev_sysfs_rename(dev, dev->name);
	if (ret) {
		memcpy(dev->name, oldname, IFNAMSIZ);
		dev->name_assign_type = old_assign_type;
		up_write(&name_change_sem);
		return ret;
	}
	up_write(&name_change_sem);
	adjacency_rename_links(dev, oldname);
	hlist_del_init_rcu(&dev->name_entry->hash_link);
	synchronize_net();
	netdev_name_entry_rehash(dev);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (ret) {
		if (err >= 0) {
			// The first refusal: everyone sees the old name again.
			err = ret;
			down_write(&name_change_sem);
			char refused[IFNAMSIZ];
			memcpy(refused, dev->name, IFNAMSIZ);
			memcpy(dev->name, oldname, IFNAMSIZ);
			memcpy(oldname, refused, IFNAMSIZ);
			unsigned char kept = old_assign_type;
			old_assign_type = NAME_RENAMED;
			dev->name_assign_type = kept;
			goto rollback;
		}
		netdev_err(dev, "name change rollback failed: %d\n", ret);
	}
	return err;
}

int dev_carrier_force(struct net_device *dev, bool new_carrier)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!ops || !ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!test_bit(STATE_PRESENT, &dev->state_bits))
		return -ENODEV;
	return ops->ndo_change_carrier(dev, new_carrier);
}

int dev_proto_down_set(struct net_device *dev, bool proto_down)
{
	if (!(dev->priv_flags & PRIV_CHANGE_PROTO_DOWN))
		return -EOPNOTSUPP;
	if (!test_bit(STATE_PRESENT, &dev->state_bits))
		return -ENODEV;
	if (proto_down)
		netif_carrier_off(dev);
	else
		netif_carrier_on(dev);
	dev->proto_down = proto_down;
	return 0;
}

void dev_proto_down_reason_set(struct net_device *dev, u32 mask, u32 value)
{
	if (!mask) {
		dev->proto_down_reason = value;
		return;
	}
	for (int b = 0; b < 32; b++) {
		if (!(mask & (1u << b)))
			continue;
		if (value & (1u << b))
			dev->proto_down_reason |= 1u << b;
		else
			dev->proto_down_reason &= ~(1u << b);
	}
}

int dev_phys_port_id_read(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!ops || !ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (ops && ops->ndo_get_phys_port_name) {
		int err = ops->ndo_get_phys_port_name(dev, name, len);
		if (err != -EOPNOTSUPP)
			return err;
	}
	if (dev->devlink_port)
		return devlink_netdev_phys_port_name_get(dev, name, len);
	return -EOPNOTSUPP;
}

int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse)
{
	const struct net_device_ops *ops = dev->device_ops;
	struct netdev_phys_item_id first = {};
	int err = -EOPNOTSUPP;

	if (ops && ops->ndo_get_port_parent_id) {
		err = ops->ndo_get_port_parent_id(dev, ppid);
		if (err != -EOPNOTSUPP)
			return err;
	}
	if (dev->devlink_port) {
		struct devlink_switch_id id;

		static_assert(sizeof(id) == sizeof(*ppid));
		err = devlink_netdev_switch_id_get(dev, &id);
		if (!err) {
			memcpy(ppid, &id, sizeof(*ppid));
			return 0;
		}
	}
	if (!recurse)
		return err;
	struct adjacency *lower;
	bool found = false;
	list_for_each_entry(lower, &dev->lower_adjacent, adj_link) {
		err = dev_get_port_parent_id(lower->adj_dev, ppid, true);
		if (err)
			return err;
		if (!found) {
			first = *ppid;
			found = true;
		} else if (memcmp(&first, ppid, sizeof(first))) {
			return -EOPNOTSUPP;
		}
	}
	return found ? 0 : -EOPNOTSUPP;
}

bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b)
{
	struct netdev_phys_item_id a_id = {}, b_id = {};

	if (dev_get_port_parent_id(a, &a_id, true) || dev_get_port_parent_id(b, &b_id, true))
		return false;
	return a_id.id_len == b_id.id_len && !memcmp(a_id.id, b_id.id, a_id.id_len);
}

void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
	bool changed;

	if (rootdev->operstate == OPER_DORMANT)
		changed = !test_and_set_bit(STATE_DORMANT, &dev->state_bits);
	else
		changed = test_and_clear_bit(STATE_DORMANT, &dev->state_bits);
	if (changed)
		linkwatch_fire_event(dev);
	if (rootdev->operstate == OPER_TESTING)
		changed = !test_and_set_bit(STATE_TESTING, &dev->state_bits);
	else
		changed = test_and_clear_bit(STATE_TESTING, &dev->state_bits);
	if (changed)
		linkwatch_fire_event(dev);
	if (netif_carrier_ok(rootdev))
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
}
