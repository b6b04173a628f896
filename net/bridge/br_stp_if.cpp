// Spanning-tree control as far as a bridge without the protocol needs it:
// ports forward as soon as they are enabled, the bridge id follows the
// smallest port address, and the ageing time reaches switch drivers.
#include <zelvo/br_private.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

// Ageing time in force, in centiseconds, for drivers that offload it.
static int br_set_ageing_offload(struct net_device *dev, unsigned long ticks)
{
	struct switchdev_attr attr = {};

	attr.orig_dev = dev;
	attr.id = SWITCHDEV_ATTR_BRIDGE_AGEING_TIME;
	attr.flags = SWITCHDEV_F_DEFERRED;
	attr.u.ageing_time = (u32)jiffies_to_clock_t(ticks);
	int err = switchdev_port_attr_set(dev, &attr, nullptr);
	return err == -EOPNOTSUPP ? 0 : err;
}

void br_stp_port_init(struct net_bridge_port *p)
{
	p->port_id = (u16)(((u16)p->priority << BR_PORT_BITS) | (p->port_no & ((1 << BR_PORT_BITS) - 1)));
	p->designated_root = p->br->designated_root;
	p->designated_bridge = p->br->bridge_id;
	p->designated_cost = p->br->root_path_cost;
	p->designated_port = p->port_id;
	p->state = BR_STATE_BLOCKING;
	p->topology_change_ack = 0;
	p->config_pending = 0;
	if (br_set_ageing_offload(p->dev, p->br->ageing_time))
		netdev_err(p->dev, "failed to offload ageing time\n");
}

// Without the protocol a port that is enabled forwards at once.
void br_stp_port_up(struct net_bridge_port *p)
{
	br_stp_port_init(p);
	p->state = BR_STATE_FORWARDING;
	br_link_notify(RTM_LINK_NEW, p->br, p);
}

void br_stp_port_down(struct net_bridge_port *p)
{
	p->designated_port = p->port_id;
	p->state = BR_STATE_DISABLED;
	p->topology_change_ack = 0;
	p->config_pending = 0;
	br_link_notify(RTM_LINK_NEW, p->br, p);
	timer_delete(&p->message_age_timer);
	timer_delete(&p->forward_delay_timer);
	timer_delete(&p->hold_timer);
	if (!READ_ONCE(p->backup_port))
		br_fdb_remove_port_entries(p->br, p, 0, false);
	br_multicast_disable_port(p);
}

void br_stp_bridge_up(struct net_bridge *br)
{
	struct net_bridge_port *p;

	spin_lock_bh(&br->lock);
	mod_delayed_work(system_long_wq, &br->gc_work, 10);
	list_for_each_entry(p, &br->port_list, list)
		if (netif_running(p->dev) && br_is_oper_up(p->dev))
			br_stp_port_up(p);
	spin_unlock_bh(&br->lock);
}

void br_stp_bridge_down(struct net_bridge *br)
{
	struct net_bridge_port *p;

	spin_lock_bh(&br->lock);
	list_for_each_entry(p, &br->port_list, list)
		if (p->state != BR_STATE_DISABLED)
			br_stp_port_down(p);
	br->topology_change = 0;
	br->topology_change_detected = 0;
	spin_unlock_bh(&br->lock);
	timer_delete_sync(&br->hello_timer);
	timer_delete_sync(&br->topology_change_timer);
	timer_delete_sync(&br->tcn_timer);
	cancel_delayed_work_sync(&br->gc_work);
}

void br_stp_set_bridge_addr(struct net_bridge *br, const u8 *addr)
{
	u8 oldaddr[6];
	struct net_bridge_port *p;

	memcpy(oldaddr, br->bridge_id.addr, ETH_ADDR_LEN);
	br_fdb_bridge_addr_changed(br, addr);
	memcpy(br->bridge_id.addr, addr, ETH_ADDR_LEN);
	dev_addr_set(br->dev, addr);
	list_for_each_entry(p, &br->port_list, list) {
		if (ether_addr_equal(p->designated_bridge.addr, oldaddr))
			memcpy(p->designated_bridge.addr, addr, ETH_ADDR_LEN);
		if (ether_addr_equal(p->designated_root.addr, oldaddr))
			memcpy(p->designated_root.addr, addr, ETH_ADDR_LEN);
	}
	if (ether_addr_equal(br->designated_root.addr, oldaddr))
		memcpy(br->designated_root.addr, addr, ETH_ADDR_LEN);
}

static const u8 br_zero_addr[ETH_ADDR_LEN] = {};

bool br_stp_pick_bridge_addr(struct net_bridge *br)
{
	const u8 *addr = br_zero_addr;
	struct net_bridge_port *p;

	// An address the user set stays.
	if (br->dev->addr_assign_type == ADDR_SET)
		return false;
	list_for_each_entry(p, &br->port_list, list)
		if (addr == br_zero_addr || memcmp(p->dev->dev_addr, addr, ETH_ADDR_LEN) < 0)
			addr = p->dev->dev_addr;
	if (ether_addr_equal(br->bridge_id.addr, addr))
		return false;
	br_stp_set_bridge_addr(br, addr);
	return true;
}

unsigned long br_get_ageing_time(const struct net_device *br_dev)
{
	if (!netif_is_bridge_master(br_dev))
		return 0;
	const struct net_bridge *br = (const struct net_bridge *)netdev_priv(br_dev);
	return jiffies_to_clock_t(br->ageing_time);
}
