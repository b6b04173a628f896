// The bridge device: its set-up and defaults, its operation tables, the
// transmit path for frames the host sends through it, feature folding
// over the ports, netpoll on the ports, and creation and deletion of
// bridges by name.
#include <zelvo/br_private.h>
#include <net/br_admin.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/ethertype.h>
#include <zelvo/irqflags.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/netpoll.h>
#include <net/net_namespace.h>

// Every feature the bridge offers; the changeable set lacks the last two of the common set's additions.
static constexpr netdev_features_t br_common_features =
	NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(HIGHDMA) | NETDEV_FEAT(TX_SG_FRAGLIST) |
	NETDEV_FEAT_GSO_MASK;
static constexpr netdev_features_t br_vlan_insert_features =
	NETDEV_FEAT(TX_VLAN_HW_INSERT) | NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT);

// Features every port must have for the bridge to keep them.
static constexpr netdev_features_t br_all_for_all =
	NETDEV_FEAT(TX_SG) | NETDEV_FEAT(HIGHDMA) | NETDEV_FEAT(TX_SG_FRAGLIST) | NETDEV_FEAT(VLAN_CHALLENGED) |
	NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_GSO_ROBUST) | NETDEV_FEAT(TX_TSO_ECN) | NETDEV_FEAT(TX_TSO_MANGLEID) |
	NETDEV_FEAT(TX_TSO6) | NETDEV_FEAT(TX_GSO_SCTP) | NETDEV_FEAT(TX_GSO_UDP_L4) | NETDEV_FEAT(TX_GSO_LIST);
static constexpr netdev_features_t br_tcp_seg_features =
	NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_TSO_ECN) | NETDEV_FEAT(TX_TSO_MANGLEID) | NETDEV_FEAT(TX_TSO6);

static const u8 br_stp_group_addr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

static const struct device_type br_device_type = {.name = "bridge"};

static struct net_bridge *br_of(const struct net_device *dev) { return (struct net_bridge *)netdev_priv(dev); }

/* ---- Transmit ---- */

netdev_tx_t br_device_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net_bridge *br = br_of(dev);
	struct br_skb_cb *cb = BR_INPUT_SKB_CB(skb);

	if (unlikely(skb->len < ETH_HDR_LEN)) {
		kfree_skb_reason(skb, DROP_REASON_PKT_TOO_SMALL);
		return NETDEV_TX_OK;
	}
	if (unlikely(!skb_may_pull(skb, ETH_HDR_LEN))) {
		kfree_skb_reason(skb, DROP_REASON_NOMEM);
		return NETDEV_TX_OK;
	}
	memset(cb, 0, sizeof(*cb));

	rcu_read_lock();
	// No bridge netfilter hook table is installed in this system: nothing can take the frame here.
	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	write_seqcount_begin(&stats->syncp);
	stats->tx_packets++;
	stats->tx_bytes += skb->len;
	write_seqcount_end(&stats->syncp);

	skb->offload_fwd_mark = 0;
	cb->bridge_dev = dev;
	cb->max_frag_size = 0;
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = eth_hdr(skb);
	skb_pull(skb, ETH_HDR_LEN);

	u16 vid = 0;
	u8 state = BR_STATE_FORWARDING;
	void *vlan = nullptr;
	if (!br_vlan_ingress_check(br, br->vlgrp, skb, &vid, &state, &vlan))
		goto out;

	if ((eth->h_proto == htons(ETHERTYPE_ARP) || eth->h_proto == htons(0x8035)) &&
	    br_opt_get(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED)) {
		br_arp_proxy_suppress(skb, br, vid, nullptr);
	} else if (skb->protocol == htons(ETHERTYPE_IPV6) && br_opt_get(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED) &&
		   skb_may_pull(skb, 64) && skb->data[6] == 58) {
		u8 buf[24];
		void *msg = br_nd_message(skb, buf);
		if (msg)
			br_nd_suppress(skb, br, vid, nullptr, msg);
	}

	{
		// Making the IPv6 header linear may have moved the head: read the header again.
		eth = eth_hdr(skb);
		const u8 *dest = eth->h_dest;
		if (is_broadcast_ether_addr(dest)) {
			br_flood_ports(br, skb, BR_PKT_BROADCAST, false, true, vid);
		} else if (is_multicast_ether_addr(dest)) {
			if (unlikely(irqs_disabled())) {
				br_flood_ports(br, skb, BR_PKT_MULTICAST, false, true, vid);
				goto out;
			}
			void *brmctx = nullptr, *pmctx = nullptr;
			if (br_multicast_rcv(&brmctx, &pmctx, vlan, skb, vid)) {
				kfree_skb(skb);
				goto out;
			}
			struct net_bridge_mdb_entry *mdst = br_mdb_entry_skb_get(brmctx, skb, vid);
			if ((mdst || cb->mrouters_only) && br_multicast_querier_exists(brmctx, eth, mdst))
				br_mdb_flood(mdst, skb, brmctx, false, true);
			else
				br_flood_ports(br, skb, BR_PKT_MULTICAST, false, true, vid);
		} else {
			struct net_bridge_fdb_entry *dst = br_fdb_lookup_rcu(br, dest, vid);
			if (dst) {
				struct net_bridge_port *to = READ_ONCE(dst->port);
				if (to)
					br_forward(to, skb, false, true);
				else
					kfree_skb(skb);
			} else {
				br_flood_ports(br, skb, BR_PKT_UNICAST, false, true, vid);
			}
		}
	}
out:
	rcu_read_unlock();
	return NETDEV_TX_OK;
}

/* ---- Device operations ---- */

static int br_device_init(struct net_device *dev)
{
	struct net_bridge *br = br_of(dev);
	int err;

	dev->pcpu_stats = alloc_percpu(struct sw_netstats);
	if (!dev->pcpu_stats)
		return -ENOMEM;
	err = br_fdb_table_init(br);
	if (err)
		goto free_stats;
	err = br_mdb_hash_init(br);
	if (err)
		goto fini_fdb;
	err = br_vlan_bridge_init(br);
	if (err)
		goto fini_mdb;
	err = br_multicast_init_stats(br);
	if (err)
		goto flush_vlan;
	return 0;

flush_vlan:
	br_vlan_bridge_flush(br);
fini_mdb:
	br_mdb_hash_fini(br);
fini_fdb:
	br_fdb_table_fini(br);
free_stats:
	free_percpu(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
	return err;
}

static void br_device_uninit(struct net_device *dev)
{
	struct net_bridge *br = br_of(dev);

	br_multicast_dev_del(br);
	br_multicast_uninit_stats(br);
	br_vlan_bridge_flush(br);
	br_mdb_hash_fini(br);
	br_fdb_table_fini(br);
	free_percpu(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
}

static int br_device_open(struct net_device *dev)
{
	struct net_bridge *br = br_of(dev);

	netdev_update_features(dev);
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &netdev_get_tx_queue(dev, 0)->state);
	br_stp_bridge_up(br);
	br_multicast_open(br);
	if (br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		br_multicast_join_snoopers(br);
	return 0;
}

static int br_device_stop(struct net_device *dev)
{
	struct net_bridge *br = br_of(dev);

	br_stp_bridge_down(br);
	br_multicast_stop(br);
	if (br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		br_multicast_leave_snoopers(br);
	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
	return 0;
}

static void br_device_change_rx_flags(struct net_device *dev, int change)
{
	if (change & IFFLAG_PROMISC)
		br_port_update_promisc(br_of(dev));
}

static void br_device_set_rx_mode(struct net_device *) {}

static int br_device_set_mac_address(struct net_device *dev, void *p)
{
	struct net_bridge *br = br_of(dev);
	const struct sockaddr *addr = (const struct sockaddr *)p;
	const u8 *mac = (const u8 *)addr->sa_data;

	if (!is_valid_ether_addr(mac))
		return -EADDRNOTAVAIL;
	// Until registration completes the notifiers that follow an address change cannot run.
	if (dev->reg_state != REG_REGISTERED)
		return -EBUSY;
	spin_lock_bh(&br->lock);
	if (!ether_addr_equal(dev->dev_addr, mac))
		br_stp_set_bridge_addr(br, mac);
	spin_unlock_bh(&br->lock);
	return 0;
}

static int br_device_change_mtu(struct net_device *dev, int new_mtu)
{
	struct net_bridge *br = br_of(dev);

	WRITE_ONCE(dev->mtu, (u32)new_mtu);
	br_opt_toggle(br, BR_OPTION_MTU_SET_BY_USER, true);
	br->netfilter_metrics[RTAX_MTU - 1] = (u32)new_mtu;
	return 0;
}

netdev_features_t br_recompute_features(struct net_bridge *br, netdev_features_t features)
{
	if (list_empty(&br->port_list))
		return features;
	netdev_features_t mask = features;
	features &= ~br_all_for_all;
	struct net_bridge_port *p;
	list_for_each_entry(p, &br->port_list, list)
		features = netdev_increment_features(features, p->dev->features, mask);
	return netdev_increment_features(features, br_tcp_seg_features, mask);
}

static netdev_features_t br_device_fix_features(struct net_device *dev, netdev_features_t features)
{
	return br_recompute_features(br_of(dev), features);
}

static void br_device_poll_controller(struct net_device *) {}

static int br_netpoll_attach(struct net_bridge_port *p)
{
	struct netpoll *np = (struct netpoll *)kzalloc(sizeof(*np), GFP_KERNEL);
	if (!np)
		return -ENOMEM;
	int err = __netpoll_setup(np, p->dev);
	if (err) {
		kfree(np);
		return err;
	}
	p->netpoll = np;
	return 0;
}

int br_port_netpoll_enable(struct net_bridge_port *p)
{
	if (!p->br->dev->netpoll_info)
		return 0;
	return br_netpoll_attach(p);
}

void br_port_netpoll_disable(struct net_bridge_port *p)
{
	struct netpoll *np = p->netpoll;
	if (!np)
		return;
	p->netpoll = nullptr;
	__netpoll_free(np);
}

static void br_device_netpoll_cleanup(struct net_device *dev)
{
	struct net_bridge_port *p;
	list_for_each_entry(p, &br_of(dev)->port_list, list)
		br_port_netpoll_disable(p);
}

static int br_device_netpoll_setup(struct net_device *dev, struct netpoll_info *)
{
	struct net_bridge_port *p;
	list_for_each_entry(p, &br_of(dev)->port_list, list) {
		if (!p->dev)
			continue;
		int err = br_netpoll_attach(p);
		if (err) {
			br_device_netpoll_cleanup(dev);
			return err;
		}
	}
	return 0;
}

static int br_device_add_slave(struct net_device *dev, struct net_device *slave_dev, struct netlink_ext_ack *extack)
{
	return br_port_add(br_of(dev), slave_dev, extack);
}

static int br_device_del_slave(struct net_device *dev, struct net_device *slave_dev)
{
	return br_port_del(br_of(dev), slave_dev);
}

static int br_device_fill_forward_path(struct net_device_path_ctx *ctx, struct net_device_path *path)
{
	if (netif_is_bridge_port(ctx->dev))
		return -1;
	struct net_bridge *br = br_of(ctx->dev);
	br_vlan_path_pvid(br, ctx, path);
	struct net_bridge_fdb_entry *dst = br_fdb_lookup_rcu(br, ctx->daddr, br_path(path)->vlan_id);
	if (!dst)
		return -1;
	struct net_bridge_port *port = READ_ONCE(dst->port);
	if (!port || br_vlan_path_mode(br, port, path))
		return -1;
	path->type = DEV_PATH_BRIDGE;
	path->dev = br->dev;
	ctx->dev = port->dev;

	struct br_path_data *bp = br_path(path);
	switch (bp->vlan_mode) {
	case BR_PATH_VLAN_TAG:
		if (ctx->num_vlans >= NET_DEVICE_PATH_VLANS_MAX)
			return -ENOSPC;
		ctx->vlan[ctx->num_vlans].id = bp->vlan_id;
		ctx->vlan[ctx->num_vlans].proto = bp->vlan_proto;
		ctx->num_vlans++;
		break;
	case BR_PATH_VLAN_UNTAG_HW:
	case BR_PATH_VLAN_UNTAG:
		// An empty stack has nothing to pop: the count must not wrap.
		if (ctx->num_vlans)
			ctx->num_vlans--;
		break;
	default:
		break;
	}
	return 0;
}

// Slots in table order; those the later bridge files fill stay empty until they exist.
const struct net_device_ops br_device_ops = {
	.ndo_init = br_device_init,
	.ndo_uninit = br_device_uninit,
	.ndo_open = br_device_open,
	.ndo_stop = br_device_stop,
	.ndo_start_xmit = br_device_xmit,
	.ndo_features_check = passthru_features_check,
	.ndo_change_rx_flags = br_device_change_rx_flags,
	.ndo_set_rx_mode = br_device_set_rx_mode,
	.ndo_set_mac_address = br_device_set_mac_address,
	.ndo_siocdevprivate = br_dev_private_ioctl,
	.ndo_change_mtu = br_device_change_mtu,
	.ndo_get_stats64 = dev_get_tstats64,
	.ndo_netpoll_poll = br_device_poll_controller,
	.ndo_netpoll_setup = br_device_netpoll_setup,
	.ndo_netpoll_cleanup = br_device_netpoll_cleanup,
	.ndo_add_slave = br_device_add_slave,
	.ndo_del_slave = br_device_del_slave,
	.ndo_fix_features = br_device_fix_features,
	.ndo_fdb_add = br_fdb_netlink_add,
	.ndo_fdb_del = br_fdb_netlink_delete,
	.ndo_fdb_del_bulk = br_fdb_bulk_delete,
	.ndo_fdb_dump = br_fdb_netlink_dump,
	.ndo_fdb_get = br_fdb_netlink_get,
	.ndo_mdb_add = br_mdb_add,
	.ndo_mdb_del = br_mdb_del,
	.ndo_mdb_dump = br_mdb_dump,
	.ndo_bridge_setlink = br_link_setlink,
	.ndo_bridge_getlink = br_link_getlink,
	.ndo_bridge_dellink = br_link_dellink,
	.ndo_fill_forward_path = br_device_fill_forward_path,
};

/* ---- Ethtool ---- */

static void br_ethtool_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	strscpy(info->driver, "bridge", sizeof(info->driver));
	strscpy(info->version, BR_VERSION, sizeof(info->version));
	strscpy(info->fw_version, "N/A", sizeof(info->fw_version));
	strscpy(info->bus_info, "N/A", sizeof(info->bus_info));
}

static int br_ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	struct net_bridge *br = br_of(dev);
	struct net_bridge_port *p;

	cmd->base.duplex = DUPLEX_UNKNOWN;
	cmd->base.port = PORT_OTHER;
	cmd->base.speed = SPEED_UNKNOWN;
	list_for_each_entry(p, &br->port_list, list) {
		struct ethtool_link_ksettings ecmd;
		struct net_device *pdev = p->dev;

		if (!netif_running(pdev) || !br_is_oper_up(pdev))
			continue;
		if (__ethtool_get_link_ksettings(pdev, &ecmd))
			continue;
		if (ecmd.base.speed == SPEED_UNKNOWN)
			continue;
		if (cmd->base.speed == SPEED_UNKNOWN || cmd->base.speed < ecmd.base.speed)
			cmd->base.speed = ecmd.base.speed;
	}
	return 0;
}

const struct ethtool_ops br_ethtool_ops = {
	.get_drvinfo = br_ethtool_get_drvinfo,
	.get_link = ethtool_op_get_link,
	.get_link_ksettings = br_ethtool_get_link_ksettings,
};

/* ---- Set-up ---- */

void br_device_setup(struct net_device *dev)
{
	struct net_bridge *br = br_of(dev);
	u8 addr[6];

	get_random_bytes(addr, sizeof(addr));
	addr[0] &= 0xfe;
	addr[0] |= 0x02;
	ether_setup(dev);
	dev_addr_mod(dev, 0, addr, 6);
	dev->addr_assign_type = ADDR_RANDOM;

	dev->device_ops = &br_device_ops;
	dev->needs_free = true;
	dev->ethtool_handlers = &br_ethtool_ops;
	dev->dev.type = &br_device_type;
	dev->priv_flags |= PRIV_BRIDGE_MASTER | PRIV_NO_QUEUE;

	dev->features = br_common_features | NETDEV_FEAT(TX_LOCKLESS) | NETDEV_FEAT(NETNS_LOCAL) |
			br_vlan_insert_features;
	dev->changeable_features = br_common_features | br_vlan_insert_features;
	dev->vlan_inherit_features = br_common_features;
	dev->mtu_max = 65535;

	br->dev = dev;
	spin_lock_init(&br->lock);
	INIT_LIST_HEAD(&br->port_list);
	INIT_HLIST_HEAD(&br->fdb_entries);
	INIT_HLIST_HEAD(&br->frame_handlers);
	spin_lock_init(&br->fdb_lock);

	br->bridge_id.prio[0] = 0x80;
	br->bridge_id.prio[1] = 0x00;
	memset(br->bridge_id.addr, 0, sizeof(br->bridge_id.addr));
	br->designated_root = br->bridge_id;
	br->root_path_cost = 0;
	br->root_port = 0;
	ether_addr_copy(br->group_addr, br_stp_group_addr);
	br->group_fwd_mask = 0;
	br->group_fwd_mask_required = 0;
	br->stp_state = BR_NO_STP;
	br->topology_change = 0;
	br->topology_change_detected = 0;
	br->max_age = br->cfg_max_age = BR_MAX_AGE_DEFAULT;
	br->hello_time = br->cfg_hello_time = BR_HELLO_TIME_DEFAULT;
	br->forward_delay = br->cfg_forward_delay = BR_FORWARD_DELAY_DEFAULT;
	br->ageing_time = br->cfg_ageing_time = BR_AGEING_TIME_DEFAULT;

	br_netfilter_route_init(br);
	br_stp_bridge_timers_init(br);
	br_multicast_init(br);
	INIT_DELAYED_WORK(&br->gc_work, br_fdb_ageing_work);
}

/* ---- Creation and deletion ---- */

int br_bridge_add(struct net_namespace *net, const char *name)
{
	struct net_device *dev = alloc_netdev(sizeof(struct net_bridge), name, NAME_USER, br_device_setup);
	if (!dev)
		return -ENOMEM;
	dev->nd_net = net;
	int err = register_netdevice(dev);
	if (err)
		free_netdev(dev);
	return err;
}

void br_bridge_delete(struct net_device *dev, struct list_head *kill_list)
{
	struct net_bridge *br = br_of(dev);
	struct net_bridge_port *p, *n;

	list_for_each_entry_safe(p, n, &br->port_list, list)
		br_port_detach(p);
	br_neigh_suppress_recompute(br);
	br_fdb_remove_port_entries(br, nullptr, 0, true);
	cancel_delayed_work_sync(&br->gc_work);
	br_sysfs_bridge_del(br->dev);
	unregister_netdevice_queue(br->dev, kill_list);
}

int br_bridge_del(struct net_namespace *net, const char *name)
{
	struct net_device *dev = __dev_get_by_name(net, name);

	if (!dev)
		return -ENXIO;
	if (!netif_is_bridge_master(dev))
		return -EPERM;
	if (dev->flags & IFFLAG_UP)
		return -EBUSY;
	br_bridge_delete(dev, nullptr);
	return 0;
}
