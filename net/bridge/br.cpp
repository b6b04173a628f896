// The bridge's start-up and the glue to the rest of the system: device
// events on ports, switch drivers reporting addresses and offloaded ports,
// dying namespaces, and the boolean options netlink and sysfs change.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net.h>
#include <zelvo/netlink.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sprintf.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

/* ---- Boolean options ---- */

enum {
	BR_BOOLOPT_NO_LL_LEARN = 0,
	BR_BOOLOPT_MCAST_VLAN_SNOOPING = 1,
	BR_BOOLOPT_MST_ENABLE = 2,
	BR_BOOLOPT_MAX = 3,
};
#define BR_BOOLOPT_KNOWN_MASK ((1u << BR_BOOLOPT_MAX) - 1)

void br_option_change(struct net_bridge *br, enum net_bridge_opts bit, bool on)
{
	if (br_opt_get(br, bit) == on)
		return;
	br_opt_toggle(br, bit, on);
}

bool br_boolopt_read(const struct net_bridge *br, unsigned int opt)
{
	switch (opt) {
	case BR_BOOLOPT_NO_LL_LEARN:
		return br_opt_get(br, BR_OPTION_NO_LL_LEARN);
	case BR_BOOLOPT_MCAST_VLAN_SNOOPING:
		return br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED);
	case BR_BOOLOPT_MST_ENABLE:
		return br_opt_get(br, BR_OPTION_MST_ENABLED);
	default:
		WARN_ON(1);
		return false;
	}
}

int br_boolopt_set(struct net_bridge *br, unsigned int opt, bool on, struct netlink_ext_ack *extack)
{
	switch (opt) {
	case BR_BOOLOPT_NO_LL_LEARN:
		br_option_change(br, BR_OPTION_NO_LL_LEARN, on);
		return 0;
	case BR_BOOLOPT_MCAST_VLAN_SNOOPING:
		return br_multicast_toggle_vlan_snooping(br, on, extack);
	case BR_BOOLOPT_MST_ENABLE:
		return br_mst_set_enabled(br, on, extack);
	default:
		WARN_ON(1);
		return 0;
	}
}

int br_boolopt_multi_set(struct net_bridge *br, const struct br_boolopt_multi *bm, struct netlink_ext_ack *extack)
{
	u32 unknown = bm->optmask & ~BR_BOOLOPT_KNOWN_MASK;

	if (unknown) {
		if (extack) {
			snprintf(extack->_msg_buf, sizeof(extack->_msg_buf), "bridge: Unknown boolean option %d",
				 __builtin_ctz(unknown));
			nl_set_err_msg(extack, extack->_msg_buf);
		}
		return -EINVAL;
	}
	for (unsigned int opt = 0; opt < BR_BOOLOPT_MAX; opt++) {
		if (!(bm->optmask & (1u << opt)))
			continue;
		int err = br_boolopt_set(br, opt, bm->optval & (1u << opt), extack);
		if (err)
			return err;
	}
	return 0;
}

void br_boolopt_multi_read(const struct net_bridge *br, struct br_boolopt_multi *bm)
{
	bm->optval = 0;
	for (unsigned int opt = 0; opt < BR_BOOLOPT_MAX; opt++)
		if (br_boolopt_read(br, opt))
			bm->optval |= 1u << opt;
	bm->optmask = BR_BOOLOPT_KNOWN_MASK;
}

/* ---- Device events ---- */

int br_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct netlink_ext_ack *extack = ((struct dev_notifier_info *)ptr)->extack;
	struct net_bridge_port *p;
	struct net_bridge *br;
	bool notified = false;
	bool changed_addr;
	int err;

	if (netif_is_bridge_master(dev)) {
		err = br_vlan_on_bridge_event(dev, event, ptr);
		if (err)
			return notifier_from_errno(err);
		if (event == NETDEV_REGISTER) {
			err = br_sysfs_addbr(dev);
			if (err)
				return notifier_from_errno(err);
			return NOTIFY_DONE;
		}
	}

	p = br_port_get_rtnl(dev);
	if (!p)
		return NOTIFY_DONE;
	br = p->br;

	switch (event) {
	case NETDEV_CHANGEMTU:
		br_bridge_mtu_adjust(br);
		break;
	case NETDEV_PRE_CHANGEADDR:
		if (br->dev->addr_assign_type == ADDR_SET)
			break;
		err = dev_pre_changeaddr_notify(br->dev, (const char *)((struct dev_notifier_addr_info *)ptr)->dev_addr,
						extack);
		if (err)
			return notifier_from_errno(err);
		break;
	case NETDEV_CHANGEADDR:
		spin_lock_bh(&br->lock);
		br_fdb_port_addr_changed(p, dev->dev_addr);
		changed_addr = br_stp_pick_bridge_addr(br);
		spin_unlock_bh(&br->lock);
		if (changed_addr)
			call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
		break;
	case NETDEV_CHANGE:
		br_port_link_check(p, &notified);
		break;
	case NETDEV_FEAT_CHANGE:
		netdev_update_features(br->dev);
		break;
	case NETDEV_DOWN:
		spin_lock_bh(&br->lock);
		if (br->dev->flags & IFFLAG_UP) {
			br_stp_port_down(p);
			notified = true;
		}
		spin_unlock_bh(&br->lock);
		break;
	case NETDEV_UP:
		if (netif_running(br->dev) && br_is_oper_up(dev)) {
			spin_lock_bh(&br->lock);
			br_stp_port_up(p);
			notified = true;
			spin_unlock_bh(&br->lock);
		}
		break;
	case NETDEV_UNREGISTER:
		br_port_del(br, dev);
		return NOTIFY_DONE;
	case NETDEV_CHANGENAME:
		err = br_sysfs_port_rename(p);
		if (err)
			return notifier_from_errno(err);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		// A bridge port must stay an Ethernet device.
		return NOTIFY_BAD;
	case NETDEV_RESEND_IGMP:
		call_netdevice_notifiers(event, br->dev);
		break;
	}

	br_vlan_on_port_event(p, event);
	if (!notified &&
	    (event == NETDEV_CHANGEADDR || event == NETDEV_UP || event == NETDEV_CHANGE || event == NETDEV_DOWN))
		br_link_notify(RTM_LINK_NEW, br, p);
	return NOTIFY_DONE;
}

static struct notifier_block br_device_notifier = {.notifier_call = br_netdev_event};

int br_switchdev_fdb_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = switchdev_notifier_info_to_dev((struct switchdev_notifier_info *)ptr);
	struct switchdev_notifier_fdb_info *fdb_info = (struct switchdev_notifier_fdb_info *)ptr;
	struct net_bridge_port *p = br_port_get_rtnl(dev);
	int err = 0;

	if (!p)
		return NOTIFY_DONE;
	struct net_bridge *br = p->br;

	switch (event) {
	case SWITCHDEV_FDB_ADD_TO_BRIDGE:
		err = br_fdb_hw_learn_add(br, p, fdb_info->addr, fdb_info->vid, fdb_info->locked, false);
		if (err)
			return notifier_from_errno(err);
		br_fdb_set_offloaded(br, p, fdb_info->addr, fdb_info->vid, fdb_info->offloaded);
		break;
	case SWITCHDEV_FDB_DEL_TO_BRIDGE:
		err = br_fdb_hw_learn_del(br, p, fdb_info->addr, fdb_info->vid, false);
		if (err)
			return notifier_from_errno(err);
		break;
	case SWITCHDEV_FDB_OFFLOADED:
		br_fdb_set_offloaded(br, p, fdb_info->addr, fdb_info->vid, fdb_info->offloaded);
		break;
	case SWITCHDEV_FDB_FLUSH_TO_BRIDGE:
		br_fdb_remove_port_entries(br, p, fdb_info->vid, false);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block br_switchdev_notifier = {.notifier_call = br_switchdev_fdb_event};

int br_switchdev_port_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = switchdev_notifier_info_to_dev((struct switchdev_notifier_info *)ptr);
	struct switchdev_notifier_brport_info *info = (struct switchdev_notifier_brport_info *)ptr;
	struct switchdev_brport *b = &info->brport;
	struct net_bridge_port *p = br_port_get_rtnl(dev);
	int err = 0;

	if (!p)
		return NOTIFY_DONE;
	switch (event) {
	case SWITCHDEV_BRPORT_OFFLOADED:
		err = br_switchdev_port_offload(p, b->dev, b->ctx, b->atomic_nb, b->blocking_nb, b->tx_fwd_offload,
						info->info.extack);
		break;
	case SWITCHDEV_BRPORT_UNOFFLOADED:
		br_switchdev_port_unoffload(p, b->ctx, b->atomic_nb, b->blocking_nb);
		break;
	case SWITCHDEV_BRPORT_REPLAY:
		err = br_switchdev_port_replay(p, b->dev, b->ctx, b->atomic_nb, b->blocking_nb, info->info.extack);
		break;
	default:
		return NOTIFY_DONE;
	}
	return notifier_from_errno(err);
}

static struct notifier_block br_switchdev_blocking_notifier = {.notifier_call = br_switchdev_port_event};

/* ---- Namespaces ---- */

void br_netns_exit(struct list_head *net_list)
{
	struct net_namespace *net;
	LIST_HEAD(kill);

	rtnl_lock();
	list_for_each_entry(net, net_list, exit_link) {
		struct net_device *dev;

		list_for_each_entry(dev, &net->dev_list, ns_link)
			if (netif_is_bridge_master(dev))
				br_bridge_delete(dev, &kill);
	}
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

static struct pernet_operations br_net_ops = {.exit_batch = br_netns_exit};

/* ---- Start-up ---- */

static const struct stp_proto br_stp_proto = {.rcv = br_bpdu_rcv};

// A test may make the call at one failure point (1 to 8) fail instead of running it.
int br_module_init_fail_at;
#define BR_INIT_STEP(n, call) (br_module_init_fail_at == (n) ? -ENOMEM : (call))

int br_module_init(void)
{
	int err;

	err = BR_INIT_STEP(1, stp_proto_register(&br_stp_proto));
	if (err) {
		pr_err("bridge: can't register sap for STP\n");
		return err;
	}
	err = BR_INIT_STEP(2, br_fdb_cache_init());
	if (err)
		goto err_stp;
	err = BR_INIT_STEP(3, register_pernet_subsys(&br_net_ops));
	if (err)
		goto err_fdb;
	// The fake route's operations count no entries: nothing to reset or fail here.
	err = BR_INIT_STEP(4, register_netdevice_notifier(&br_device_notifier));
	if (err)
		goto err_nf;
	err = BR_INIT_STEP(5, register_switchdev_notifier(&br_switchdev_notifier));
	if (err)
		goto err_netdev;
	err = BR_INIT_STEP(6, register_switchdev_blocking_notifier(&br_switchdev_blocking_notifier));
	if (err)
		goto err_switchdev;
	// The VLAN messages come before the link kind, which user space takes as the sign that bridges work.
	err = BR_INIT_STEP(7, br_vlan_rtnl_init());
	if (err)
		goto err_blocking;
	err = br_netlink_init();
	if (err)
		goto err_vlan_rtnl;
	brioctl_set(br_ioctl_stub);
	pr_info("bridge: filtering via arp/ip/ip6tables is no longer available by default. Update your scripts to load br_netfilter if you need this.\n");
	return 0;

err_vlan_rtnl:
	br_vlan_rtnl_uninit();
err_blocking:
	unregister_switchdev_blocking_notifier(&br_switchdev_blocking_notifier);
err_switchdev:
	unregister_switchdev_notifier(&br_switchdev_notifier);
err_netdev:
	unregister_netdevice_notifier(&br_device_notifier);
err_nf:
	br_netfilter_route_fini();
	unregister_pernet_subsys(&br_net_ops);
err_fdb:
	br_fdb_cache_fini();
err_stp:
	stp_proto_unregister(&br_stp_proto);
	return err;
}
device_initcall(br_module_init);
