// Spanning-tree control: switching the protocol off, into the kernel or to
// a user-space daemon, following the bridge and its ports up and down, the
// bridge id, and the settings with their limits.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/umh.h>
#include <net/net_namespace.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

#define BR_MIN_HELLO_TIME 100
#define BR_MAX_HELLO_TIME 1000
#define BR_MIN_MAX_AGE 600
#define BR_MAX_MAX_AGE 4000
#define BR_MIN_FORWARD_DELAY 200
#define BR_MAX_FORWARD_DELAY 3000
#define BR_MAX_PORT_PRIORITY 63
#define BR_MAX_PATH_COST 65535

static const char br_stp_helper[] = "/sbin/bridge-stp";

// Ageing time in force, in centiseconds, for drivers that offload it.
int br_set_ageing_offload(struct net_device *dev, unsigned long ticks)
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
	br_stp_make_designated(p);
	br_port_set_stp_state(p, BR_STATE_BLOCKING);
	p->topology_change_ack = 0;
	p->config_pending = 0;
	if (br_set_ageing_offload(p->dev, p->br->ageing_time))
		netdev_err(p->dev, "failed to offload ageing time\n");
}

void br_stp_port_up(struct net_bridge_port *p)
{
	br_stp_port_init(p);
	br_stp_select_states(p->br);
	br_link_notify(RTM_LINK_NEW, p->br, p);
}

void br_stp_port_down(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;
	bool was_root = br_stp_is_root(br);

	br_stp_make_designated(p);
	br_port_set_stp_state(p, BR_STATE_DISABLED);
	p->topology_change_ack = 0;
	p->config_pending = 0;
	br_link_notify(RTM_LINK_NEW, br, p);
	timer_delete(&p->message_age_timer);
	timer_delete(&p->forward_delay_timer);
	timer_delete(&p->hold_timer);
	if (!READ_ONCE(p->backup_port))
		br_fdb_remove_port_entries(br, p, 0, false);
	br_multicast_disable_port(p);
	br_stp_update_config(br);
	br_stp_select_states(br);
	if (br_stp_is_root(br) && !was_root)
		br_stp_become_root(br);
}

void br_stp_bridge_up(struct net_bridge *br)
{
	struct net_bridge_port *p;

	spin_lock_bh(&br->lock);
	if (br->stp_state == BR_KERNEL_STP)
		mod_timer(&br->hello_timer, jiffies + br->hello_time);
	mod_delayed_work(system_long_wq, &br->gc_work, 10);
	br_stp_generate_config(br);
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
	br_stp_set_tc(br, 0);
	br->topology_change_detected = 0;
	spin_unlock_bh(&br->lock);
	timer_delete_sync(&br->hello_timer);
	timer_delete_sync(&br->topology_change_timer);
	timer_delete_sync(&br->tcn_timer);
	cancel_delayed_work_sync(&br->gc_work);
}

static int br_stp_call_user(struct net_bridge *br, const char *arg)
{
	char *argv[] = {(char *)br_stp_helper, br->dev->name, (char *)arg, nullptr};
	char *envp[] = {nullptr};

	struct usermode_request *req =
		call_usermodehelper_setup(br_stp_helper, argv, envp, GFP_KERNEL, nullptr, nullptr, nullptr);

	if (!req)
		return -ENOMEM;
	return call_usermodehelper_exec(req, UMH_WAIT_PROC);
}

static void br_stp_clamp_forward_delay(struct net_bridge *br)
{
	if (br->cfg_forward_delay < BR_MIN_FORWARD_DELAY)
		br_stp_store_forward_delay(br, BR_MIN_FORWARD_DELAY);
	else if (br->cfg_forward_delay > BR_MAX_FORWARD_DELAY)
		br_stp_store_forward_delay(br, BR_MAX_FORWARD_DELAY);
}

static void br_stp_start(struct net_bridge *br)
{
	int err = -ENOENT;

	// Helpers run in the initial namespace only: elsewhere the kernel runs the protocol.
	if (net_eq(dev_net(br->dev), &init_net))
		err = br_stp_call_user(br, "start");
	if (err && err != -ENOENT)
		pr_err("%s: failed to start userspace STP (%d)\n", br->dev->name, err);

	spin_lock_bh(&br->lock);
	br_stp_clamp_forward_delay(br);
	if (!err) {
		br->stp_state = BR_USER_STP;
	} else {
		br->stp_state = BR_KERNEL_STP;
		if (br->dev->flags & IFFLAG_UP)
			mod_timer(&br->hello_timer, jiffies + br->hello_time);
		br_stp_select_states(br);
	}
	spin_unlock_bh(&br->lock);
}

static void br_stp_stop(struct net_bridge *br)
{
	if (br->stp_state == BR_USER_STP) {
		int err = br_stp_call_user(br, "stop");
		if (err)
			pr_err("%s: failed to stop userspace STP (%d)\n", br->dev->name, err);
		// With user STP still recorded the ports keep their states.
		spin_lock_bh(&br->lock);
		br_stp_select_states(br);
		spin_unlock_bh(&br->lock);
	}
	br->stp_state = BR_NO_STP;
}

int br_stp_set_mode(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	ASSERT_RTNL();
	if (val) {
		if (br->stp_state == BR_NO_STP)
			br_stp_start(br);
	} else if (br->stp_state != BR_NO_STP) {
		br_stp_stop(br);
	}
	return 0;
}

void br_stp_set_bridge_addr(struct net_bridge *br, const u8 *addr)
{
	u8 oldaddr[ETH_ADDR_LEN];
	struct net_bridge_port *p;
	bool was_root = br_stp_is_root(br);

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
	br_stp_update_config(br);
	br_stp_select_states(br);
	if (br_stp_is_root(br) && !was_root)
		br_stp_become_root(br);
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

void br_stp_set_bridge_prio(struct net_bridge *br, u16 prio)
{
	struct net_bridge_port *p;

	spin_lock_bh(&br->lock);
	bool was_root = br_stp_is_root(br);
	list_for_each_entry(p, &br->port_list, list) {
		if (p->state != BR_STATE_DISABLED && br_stp_is_designated(p)) {
			p->designated_bridge.prio[0] = (u8)(prio >> 8);
			p->designated_bridge.prio[1] = (u8)prio;
		}
	}
	br->bridge_id.prio[0] = (u8)(prio >> 8);
	br->bridge_id.prio[1] = (u8)prio;
	br_stp_update_config(br);
	br_stp_select_states(br);
	if (br_stp_is_root(br) && !was_root)
		br_stp_become_root(br);
	spin_unlock_bh(&br->lock);
}

int br_stp_set_port_prio(struct net_bridge_port *p, unsigned long prio)
{
	if (prio > BR_MAX_PORT_PRIORITY)
		return -ERANGE;
	u16 new_id = (u16)((prio << BR_PORT_BITS) | p->port_no);
	if (br_stp_is_designated(p))
		p->designated_port = new_id;
	p->port_id = new_id;
	p->priority = (u8)prio;
	if (!memcmp(&p->br->bridge_id, &p->designated_bridge, 8) && p->port_id < p->designated_port) {
		br_stp_make_designated(p);
		br_stp_select_states(p->br);
	}
	return 0;
}

int br_stp_set_port_cost(struct net_bridge_port *p, unsigned long cost)
{
	if (cost < 1 || cost > BR_MAX_PATH_COST)
		return -ERANGE;
	p->flags |= BR_PORT_ADMIN_COST;
	p->path_cost = (u32)cost;
	br_stp_update_config(p->br);
	br_stp_select_states(p->br);
	return 0;
}

int br_stp_set_hello(struct net_bridge *br, unsigned long val)
{
	unsigned long t = clock_t_to_jiffies(val);

	if (t < BR_MIN_HELLO_TIME || t > BR_MAX_HELLO_TIME)
		return -ERANGE;
	spin_lock_bh(&br->lock);
	br->cfg_hello_time = t;
	if (br_stp_is_root(br))
		br->hello_time = t;
	spin_unlock_bh(&br->lock);
	return 0;
}

int br_stp_set_maxage(struct net_bridge *br, unsigned long val)
{
	unsigned long t = clock_t_to_jiffies(val);

	if (t < BR_MIN_MAX_AGE || t > BR_MAX_MAX_AGE)
		return -ERANGE;
	spin_lock_bh(&br->lock);
	br->cfg_max_age = t;
	if (br_stp_is_root(br))
		br->max_age = t;
	spin_unlock_bh(&br->lock);
	return 0;
}

void br_stp_store_forward_delay(struct net_bridge *br, unsigned long ticks)
{
	br->cfg_forward_delay = ticks;
	if (br_stp_is_root(br))
		br->forward_delay = ticks;
}

int br_stp_set_fwd_delay(struct net_bridge *br, unsigned long val)
{
	unsigned long t = clock_t_to_jiffies(val);
	int err = -ERANGE;

	spin_lock_bh(&br->lock);
	if (br->stp_state != BR_NO_STP && (t < BR_MIN_FORWARD_DELAY || t > BR_MAX_FORWARD_DELAY))
		goto out;
	br_stp_store_forward_delay(br, t);
	err = 0;
out:
	spin_unlock_bh(&br->lock);
	return err;
}

int br_stp_set_ageing(struct net_bridge *br, unsigned long centisecs)
{
	unsigned long t = clock_t_to_jiffies(centisecs);
	int err = br_set_ageing_offload(br->dev, t);

	if (err)
		return err;
	spin_lock_bh(&br->lock);
	br->cfg_ageing_time = t;
	br->ageing_time = t;
	spin_unlock_bh(&br->lock);
	mod_delayed_work(system_long_wq, &br->gc_work, 0);
	return 0;
}

ssize_t br_format_bridge_id(char *buf, const struct bridge_id *id)
{
	const u8 *a = id->addr;

	return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], a[0], a[1], a[2], a[3],
		       a[4], a[5]);
}
EXPORT_SYMBOL_GPL(br_format_bridge_id);

u8 br_port_get_stp_state(const struct net_device *dev)
{
	ASSERT_RTNL();
	const struct net_bridge_port *p = br_port_get_rtnl(dev);
	return p ? p->state : (u8)BR_STATE_DISABLED;
}
EXPORT_SYMBOL_GPL(br_port_get_stp_state);

unsigned long br_get_ageing_time(const struct net_device *br_dev)
{
	if (!netif_is_bridge_master(br_dev))
		return 0;
	const struct net_bridge *br = (const struct net_bridge *)netdev_priv(br_dev);
	return jiffies_to_clock_t(br->ageing_time);
}
EXPORT_SYMBOL_GPL(br_get_ageing_time);
