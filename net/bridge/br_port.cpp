// Bridge ports: attaching a device to a bridge with every check and side
// effect (undone in reverse on failure), detaching it, default path costs
// from the link speed, promiscuity and the automatic port count behind it,
// the automatic bridge MTU, segmentation limits and backup ports. All of
// it runs under RTNL.
#include <zelvo/br_private.h>
#include <net/br_admin.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

/* ---- Path cost ---- */

int br_port_cost(struct net_device *dev)
{
	struct ethtool_link_ksettings ecmd;

	if (!__ethtool_get_link_ksettings(dev, &ecmd)) {
		switch (ecmd.base.speed) {
		case 10000:
			return 2;
		case 5000:
			return 3;
		case 2500:
			return 4;
		case 1000:
			return 5;
		case 100:
			return 19;
		case 10:
		case SPEED_UNKNOWN:
			return 100;
		default:
			if (ecmd.base.speed > 10000)
				return 1;
		}
	}
	// Old link types that report no speed.
	if (!strncmp(dev->name, "lec", 3))
		return 7;
	if (!strncmp(dev->name, "plip", 4))
		return 2500;
	return 100;
}

/* ---- Port record ---- */

static void brport_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct net_bridge_port, brport_kobj));
}

static void brport_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	const struct net_bridge_port *p = container_of(kobj, struct net_bridge_port, brport_kobj);
	net_ns_get_ownership(dev_net(p->dev), uid, gid);
}

static const struct kobj_type brport_ktype = {
	.release = brport_release,
	.sysfs_ops = &brport_sysfs_ops,
	.get_ownership = brport_get_ownership,
};

// The lowest free number; bit 0 is never one.
static int br_port_find_number(struct net_bridge *br)
{
	unsigned long *inuse = bitmap_zalloc(BR_MAX_PORTS, GFP_KERNEL);
	if (!inuse)
		return -ENOMEM;
	__set_bit(0, inuse);
	struct net_bridge_port *p;
	list_for_each_entry(p, &br->port_list, list)
		__set_bit(p->port_no, inuse);
	unsigned long index = find_first_zero_bit(inuse, BR_MAX_PORTS);
	bitmap_free(inuse);
	return index >= BR_MAX_PORTS ? -EXFULL : (int)index;
}

static struct net_bridge_port *br_port_new(struct net_bridge *br, struct net_device *dev)
{
	int index = br_port_find_number(br);
	if (index < 0)
		return (struct net_bridge_port *)ERR_PTR(index);
	struct net_bridge_port *p = (struct net_bridge_port *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct net_bridge_port *)ERR_PTR(-ENOMEM);
	p->br = br;
	netdev_ref_hold(dev);
	p->dev = dev;
	p->path_cost = (u32)br_port_cost(dev);
	p->priority = 0x8000 >> BR_PORT_BITS;
	p->port_no = (u16)index;
	p->flags = BR_PORT_DEFAULT_FLAGS;
	br_stp_port_init(p);
	p->state = BR_STATE_DISABLED;
	br_stp_port_timers_init(p);
	int err = br_multicast_add_port(p);
	if (err) {
		netdev_ref_put(dev);
		kfree(p);
		return (struct net_bridge_port *)ERR_PTR(err);
	}
	return p;
}

/* ---- Promiscuity ---- */

static void br_port_set_promisc(struct net_bridge_port *p)
{
	if (br_promisc_port(p))
		return;
	if (dev_set_promiscuity(p->dev, 1))
		return;
	br_fdb_static_from_filter(p->br, p);
	p->flags |= BR_PORT_PROMISC;
}

static void br_port_clear_promisc(struct net_bridge_port *p)
{
	if (!br_promisc_port(p) || !(p->dev->priv_flags & PRIV_UNICAST_FLT))
		return;
	// The filter must hold the static addresses before the port stops seeing everything.
	if (br_fdb_static_to_filter(p->br, p))
		return;
	dev_set_promiscuity(p->dev, -1);
	p->flags &= ~BR_PORT_PROMISC;
}

void br_port_update_promisc(struct net_bridge *br)
{
	bool set_all = (br->dev->flags & IFFLAG_PROMISC) || !br_vlan_enabled(br->dev);
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list) {
		if (set_all) {
			br_port_set_promisc(p);
			continue;
		}
		bool uc = p->dev->priv_flags & PRIV_UNICAST_FLT;
		if (uc && (br->auto_port_count == 0 || (br->auto_port_count == 1 && (p->flags & BR_AUTO_MASK))))
			br_port_clear_promisc(p);
		else
			br_port_set_promisc(p);
	}
}

static void br_port_update_count(struct net_bridge *br)
{
	u32 count = 0;
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list)
		if (p->flags & BR_AUTO_MASK)
			count++;
	if (br->auto_port_count != count) {
		br->auto_port_count = count;
		br_port_update_promisc(br);
	}
}

void br_port_flags_changed(struct net_bridge_port *p, unsigned long mask)
{
	if (mask & BR_AUTO_MASK)
		br_port_update_count(p->br);
	if (mask & (BR_NEIGH_SUPPRESS | BR_PORT_NEIGH_VLAN_SUPPRESS))
		br_neigh_suppress_recompute(p->br);
}

/* ---- MTU, segmentation limits, headroom ---- */

void br_bridge_mtu_adjust(struct net_bridge *br)
{
	if (br_opt_get(br, BR_OPTION_MTU_SET_BY_USER))
		return;
	u32 mtu = 0;
	struct net_bridge_port *p;
	list_for_each_entry(p, &br->port_list, list)
		if (!mtu || p->dev->mtu < mtu)
			mtu = p->dev->mtu;
	dev_set_mtu(br->dev, mtu ? (int)mtu : 1500);
	// The device operation marks every MTU change as the user's.
	br_opt_toggle(br, BR_OPTION_MTU_SET_BY_USER, false);
}

void br_port_set_gso_limits(struct net_bridge *br)
{
	unsigned int tso_max_size = ~0u;
	unsigned int tso_max_segs = 65535;
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list) {
		if (p->dev->tso_max_size < tso_max_size)
			tso_max_size = p->dev->tso_max_size;
		if (p->dev->tso_max_segs < tso_max_segs)
			tso_max_segs = p->dev->tso_max_segs;
	}
	netif_set_tso_max_size(br->dev, tso_max_size);
	netif_set_tso_max_segs(br->dev, tso_max_segs);
}

static int br_port_fwd_headroom(const struct net_device *dev)
{
	return (dev->priv_flags & PRIV_NOMINAL_HEADROOM) ? 0 : dev->extra_headroom;
}

static void br_port_set_rx_headroom(struct net_device *dev, int headroom)
{
	if (dev->device_ops && dev->device_ops->ndo_set_rx_headroom)
		dev->device_ops->ndo_set_rx_headroom(dev, headroom);
}

static void br_set_headroom(struct net_bridge *br, int headroom)
{
	struct net_bridge_port *p;
	list_for_each_entry(p, &br->port_list, list)
		br_port_set_rx_headroom(p->dev, headroom);
	br->dev->extra_headroom = (u16)headroom;
}

static int br_max_headroom(struct net_bridge *br)
{
	int max = 0;
	struct net_bridge_port *p;
	list_for_each_entry(p, &br->port_list, list)
		if (br_port_fwd_headroom(p->dev) > max)
			max = br_port_fwd_headroom(p->dev);
	return max;
}

/* ---- Attach ---- */

int br_port_add(struct net_bridge *br, struct net_device *dev, struct netlink_ext_ack *extack)
{
	struct net_bridge_port *p;
	bool changed_addr;
	int err;

	if ((dev->flags & IFFLAG_LOOPBACK) || dev->type != 1 || dev->addr_len != ETH_ADDR_LEN ||
	    !is_valid_ether_addr(dev->dev_addr))
		return -EINVAL;
	if (netif_is_bridge_master(dev)) {
		nl_set_err_msg(extack, "bridge: Can not enslave a bridge to a bridge");
		return -ELOOP;
	}
	if (netdev_master_upper_dev_get(dev))
		return -EBUSY;
	if (dev->priv_flags & PRIV_NO_BRIDGING) {
		nl_set_err_msg(extack, "bridge: Device does not allow enslaving to a bridge");
		return -EOPNOTSUPP;
	}

	p = br_port_new(br, dev);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);

	call_netdevice_notifiers(NETDEV_JOIN, dev);

	err = dev_set_allmulti(dev, 1);
	if (err) {
		br_multicast_del_port(p);
		netdev_ref_put(dev);
		kfree(p);
		return err;
	}

	err = kobject_init_and_add(&p->brport_kobj, &brport_ktype, &dev->dev.kobj, "%s", "brport");
	if (err)
		goto err_put;
	err = br_sysfs_port_add(p);
	if (err)
		goto err_put;
	err = br_port_netpoll_enable(p);
	if (err)
		goto err_sysfs;
	err = netdev_rx_handler_register(dev, br_rx_handler_select(dev), p);
	if (err)
		goto err_netpoll;
	dev->priv_flags |= PRIV_BRIDGE_PORT;
	err = netdev_master_upper_dev_link(dev, br->dev, nullptr, nullptr, extack);
	if (err)
		goto err_handler;

	dev_disable_lro(dev);
	list_add_rcu(&p->list, &br->port_list);
	br_port_update_count(br);
	if (!br_promisc_port(p) && (dev->priv_flags & PRIV_UNICAST_FLT)) {
		if (br_fdb_static_to_filter(br, p))
			netdev_err(dev, "failed to sync bridge static fdb addresses to this port\n");
	}
	netdev_update_features(br->dev);

	{
		int headroom = br_port_fwd_headroom(dev);
		if (br->dev->extra_headroom < headroom)
			br_set_headroom(br, headroom);
		else
			br_port_set_rx_headroom(dev, br->dev->extra_headroom);
	}

	if (br_fdb_local_add(br, p, dev->dev_addr, 0))
		netdev_err(dev, "failed insert local address bridge forwarding table\n");

	if (br->dev->addr_assign_type != ADDR_SET) {
		err = dev_pre_changeaddr_notify(br->dev, (const char *)dev->dev_addr, extack);
		if (err)
			goto err_list;
	}
	err = br_vlan_port_init(p, extack);
	if (err) {
		netdev_err(dev, "failed to initialize vlan filtering on this port\n");
		goto err_list;
	}

	spin_lock_bh(&br->lock);
	changed_addr = br_stp_pick_bridge_addr(br);
	if (netif_running(dev) && br_is_oper_up(dev) && (br->dev->flags & IFFLAG_UP))
		br_stp_port_up(p);
	spin_unlock_bh(&br->lock);

	br_link_notify(RTM_LINK_NEW, br, p);
	if (changed_addr)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);

	br_bridge_mtu_adjust(br);
	br_port_set_gso_limits(br);
	kobject_uevent(&p->brport_kobj, KOBJ_ADD);
	return 0;

err_list:
	// The port count below re-decides only the ports that stay: this one gives up its promiscuity itself.
	if (br_promisc_port(p))
		dev_set_promiscuity(dev, -1);
	else if (dev->priv_flags & PRIV_UNICAST_FLT)
		br_fdb_static_from_filter(br, p);
	list_del_rcu(&p->list);
	br_fdb_remove_port_entries(br, p, 0, true);
	br_port_update_count(br);
	netdev_upper_dev_unlink(dev, br->dev);
err_handler:
	dev->priv_flags &= ~PRIV_BRIDGE_PORT;
	netdev_rx_handler_unregister(dev);
err_netpoll:
	br_port_netpoll_disable(p);
err_sysfs:
	if (br->brif_dir)
		sysfs_remove_link(br->brif_dir, p->brif_link_name);
err_put:
	br_multicast_del_port(p);
	// Frames seen before the undo may still hold the record.
	synchronize_net();
	netdev_ref_put(dev);
	kobject_put(&p->brport_kobj);
	dev_set_allmulti(dev, -1);
	return err;
}

/* ---- Detach ---- */

static void br_port_destroy_rcu(struct callback_head *head)
{
	struct net_bridge_port *p = container_of(head, struct net_bridge_port, rcu);
	struct net_device *dev = p->dev;

	p->br = nullptr;
	p->dev = nullptr;
	netdev_ref_put(dev);
	kobject_put(&p->brport_kobj);
}

static void br_port_clear_backups(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;
	struct net_bridge_port *q;

	br_port_backup_change(p, nullptr);
	if (!p->backup_users)
		return;
	list_for_each_entry(q, &br->port_list, list)
		if (q->backup_port == p)
			br_port_backup_change(q, nullptr);
}

void br_port_detach(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;
	struct net_device *dev = p->dev;

	if (br->brif_dir)
		sysfs_remove_link(br->brif_dir, p->brif_link_name);
	dev_set_allmulti(dev, -1);
	if (br_promisc_port(p))
		dev_set_promiscuity(dev, -1);
	else
		br_fdb_static_from_filter(br, p);

	spin_lock_bh(&br->lock);
	br_stp_port_down(p);
	spin_unlock_bh(&br->lock);

	br_link_notify(RTM_LINK_DEL, br, p);
	list_del_rcu(&p->list);
	if (br_port_fwd_headroom(dev) == br->dev->extra_headroom)
		br_set_headroom(br, br_max_headroom(br));
	br_port_set_rx_headroom(dev, -1);

	br_vlan_port_flush(p);
	br_fdb_remove_port_entries(br, p, 0, true);
	switchdev_deferred_process();
	br_port_clear_backups(p);
	br_port_update_count(br);

	netdev_upper_dev_unlink(dev, br->dev);
	dev->priv_flags &= ~PRIV_BRIDGE_PORT;
	netdev_rx_handler_unregister(dev);
	br_multicast_del_port(p);

	kobject_uevent(&p->brport_kobj, KOBJ_REMOVE);
	kobject_del(&p->brport_kobj);
	br_port_netpoll_disable(p);
	call_rcu(&p->rcu, br_port_destroy_rcu);
}

int br_port_del(struct net_bridge *br, struct net_device *dev)
{
	struct net_bridge_port *p = br_port_get_rtnl(dev);

	if (!p || p->br != br)
		return -EINVAL;
	br_port_detach(p);
	br_bridge_mtu_adjust(br);
	br_port_set_gso_limits(br);

	spin_lock_bh(&br->lock);
	bool changed_addr = br_stp_pick_bridge_addr(br);
	spin_unlock_bh(&br->lock);
	if (changed_addr)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
	netdev_update_features(br->dev);
	return 0;
}

/* ---- Carrier, backup ports, queries ---- */

void br_port_link_check(struct net_bridge_port *p, bool *notified)
{
	struct net_bridge *br = p->br;
	struct net_device *dev = p->dev;
	bool up = netif_running(dev) && br_is_oper_up(dev);

	if (!(p->flags & BR_PORT_ADMIN_COST) && up)
		p->path_cost = (u32)br_port_cost(dev);
	*notified = false;
	if (!netif_running(br->dev))
		return;
	spin_lock_bh(&br->lock);
	if (up && p->state == BR_STATE_DISABLED) {
		br_stp_port_up(p);
		*notified = true;
	} else if (!up && p->state != BR_STATE_DISABLED) {
		br_stp_port_down(p);
		*notified = true;
	}
	spin_unlock_bh(&br->lock);
}

int br_port_backup_change(struct net_bridge_port *p, struct net_device *backup_dev)
{
	struct net_bridge_port *old_backup = p->backup_port;
	struct net_bridge_port *backup_p = nullptr;

	ASSERT_RTNL();
	if (backup_dev) {
		if (!netif_is_bridge_port(backup_dev))
			return -ENOENT;
		backup_p = br_port_get_rtnl(backup_dev);
		if (backup_p->br != p->br || backup_p == p)
			return -EINVAL;
	}
	if (old_backup == backup_p)
		return 0;
	if (old_backup)
		old_backup->backup_users--;
	if (backup_p)
		backup_p->backup_users++;
	WRITE_ONCE(p->backup_port, backup_p);
	return 0;
}

bool br_port_flag_is_set(const struct net_device *dev, unsigned long flag)
{
	rcu_read_lock();
	struct net_bridge_port *p = netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
	bool set = p && (p->flags & flag);
	rcu_read_unlock();
	return set;
}
