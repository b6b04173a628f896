// User devices: each user port of a switch is an Ethernet device stacked
// on its CPU port's conduit. Frames sent through it get the tree's tag and
// leave through the conduit; frames the tagger hands up arrive through its
// GRO cells. The MTU rules keep every user port, the CPU port and the
// conduit able to carry the largest frame of the tree with its tag.
#include "dsa_priv.h"

#include <net/gro_cells.h>
#include <net/if_vlan.h>
#include <net/netpoll.h>
#include <net/switchdev.h>
#include <uapi/neighbour.h>
#include <uapi/netlink_numbers.h>
#include <uapi/rtnetlink.h>
#include <zelvo/netlink.h>
#include <zelvo/workqueue.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/irqflags.h>
#include <zelvo/list.h>
#include <zelvo/mii_bus.h>
#include <zelvo/phy.h>
#include <zelvo/phylink.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netdevice.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// The shortest Ethernet frame without its check sequence.
#define DSA_MIN_FRAME_LEN 60

struct dsa_slave_priv {
	// The tagger's transmit, taken when the tagger is set up.
	struct sk_buff *(*xmit)(struct sk_buff *skb, struct net_device *dev);
	struct gro_cells gcells;
	struct dsa_port *dp;
	struct netpoll *netpoll;
	struct list_head mall_tc_list;
};

// A user device and the MTU it had before a bridge-wide change.
struct dsa_hw_port {
	struct list_head list;
	struct net_device *dev;
	int old_mtu;
};

static struct dsa_slave_priv *dsa_slave_priv_of(const struct net_device *dev)
{
	return (struct dsa_slave_priv *)netdev_priv(dev);
}

struct dsa_port *dsa_slave_to_port(const struct net_device *dev) { return dsa_slave_priv_of(dev)->dp; }

struct gro_cells *dsa_slave_gro_cells(struct net_device *dev) { return &dsa_slave_priv_of(dev)->gcells; }

// The CPU port's conduit, or the LAG device that stands for it.
static struct net_device *dsa_slave_to_master(const struct net_device *dev)
{
	struct dsa_port *cpu_dp = dsa_slave_to_port(dev)->cpu_dp;

	if (cpu_dp->cpu_port_in_lag)
		return cpu_dp->lag ? cpu_dp->lag->dev : nullptr;
	return cpu_dp->master;
}

void dsa_slave_count_rx(struct net_device *dev, unsigned int len)
{
	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	write_seqcount_begin(&stats->syncp);
	stats->rx_packets++;
	stats->rx_bytes += len;
	write_seqcount_end(&stats->syncp);
}

// A switch filters the user ports' own addresses only when each port
// has a database of its own and VLANs do not mix the ports' traffic.
static bool dsa_switch_supports_filtering(const struct dsa_switch *ds)
{
	return ds->fdb_isolation && !ds->vlan_filtering_is_global && !ds->needs_standalone_vlan_filtering;
}

static bool dsa_switch_supports_uc_filtering(const struct dsa_switch *ds)
{
	return ds->ops->port_fdb_add && ds->ops->port_fdb_del && dsa_switch_supports_filtering(ds);
}

static bool dsa_switch_supports_mc_filtering(const struct dsa_switch *ds)
{
	return ds->ops->port_mdb_add && ds->ops->port_mdb_del && dsa_switch_supports_filtering(ds);
}

enum dsa_standalone_event {
	DSA_UC_ADD = 0,
	DSA_UC_DEL = 1,
	DSA_MC_ADD = 2,
	DSA_MC_DEL = 3,
};

// An address the switch must start or stop sending to the host; the
// address lists are walked with a spin lock held, so the switch is told
// later from the ordered queue.
struct dsa_standalone_event_work {
	struct work_struct work;
	struct net_device *dev;
	enum dsa_standalone_event event;
	unsigned char addr[ETH_ADDR_LEN];
	u16 vid;
};

static void dsa_slave_standalone_event_work(struct work_struct *work)
{
	auto *w = container_of(work, struct dsa_standalone_event_work, work);
	struct dsa_port *dp = dsa_slave_to_port(w->dev);
	struct dsa_switch *ds = dp->ds;
	struct switchdev_obj_port_mdb mdb = {};
	int err;

	memcpy(mdb.addr, w->addr, ETH_ADDR_LEN);
	mdb.vid = w->vid;
	mdb.obj.orig_dev = w->dev;
	mdb.obj.id = SWITCHDEV_OBJ_HOST_MDB;
	switch (w->event) {
	case DSA_UC_ADD:
		err = dsa_port_standalone_host_fdb_add(dp, w->addr, w->vid);
		if (err)
			dev_err(ds->dev, "port %d failed to add %pM vid %d to fdb: %d\n", (int)dp->index, w->addr,
				(int)w->vid, err);
		break;
	case DSA_UC_DEL:
		err = dsa_port_standalone_host_fdb_del(dp, w->addr, w->vid);
		if (err)
			dev_err(ds->dev, "port %d failed to delete %pM vid %d from fdb: %d\n", (int)dp->index,
				w->addr, (int)w->vid, err);
		break;
	case DSA_MC_ADD:
		err = dsa_port_standalone_host_mdb_add(dp, &mdb);
		if (err)
			dev_err(ds->dev, "port %d failed to add %pM vid %d to mdb: %d\n", (int)dp->index, w->addr,
				(int)w->vid, err);
		break;
	case DSA_MC_DEL:
		err = dsa_port_standalone_host_mdb_del(dp, &mdb);
		if (err)
			dev_err(ds->dev, "port %d failed to delete %pM vid %d from mdb: %d\n", (int)dp->index,
				w->addr, (int)w->vid, err);
		break;
	}
	kfree(w);
}

static int dsa_slave_schedule_standalone_work(struct net_device *dev, enum dsa_standalone_event event,
					      const unsigned char *addr, u16 vid)
{
	auto *w = (struct dsa_standalone_event_work *)kzalloc(sizeof(struct dsa_standalone_event_work), GFP_ATOMIC);

	if (!w)
		return -ENOMEM;
	INIT_WORK(&w->work, dsa_slave_standalone_event_work);
	w->dev = dev;
	w->event = event;
	memcpy(w->addr, addr, ETH_ADDR_LEN);
	w->vid = vid;
	dsa_schedule_work(&w->work);
	return 0;
}

// One event for VLAN 0 and one for each VLAN the 8021q layer gave the port.
static int dsa_slave_host_addr_event(struct net_device *dev, enum dsa_standalone_event event,
				     const unsigned char *addr)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_vlan *v;
	int err = dsa_slave_schedule_standalone_work(dev, event, addr, 0);

	if (err)
		return err;
	list_for_each_entry (v, &dp->vlans, list) {
		err = dsa_slave_schedule_standalone_work(dev, event, addr, v->vid);
		if (err)
			return err;
	}
	return 0;
}

// One address of the device's lists added to (removed from) the
// conduit's list of its kind and, where the switch filters that kind,
// sent to the switch.
static int dsa_slave_addr_event(struct net_device *dev, const unsigned char *addr, bool uc, bool add)
{
	struct net_device *master = dsa_slave_to_master(dev);
	const struct dsa_switch *ds = dsa_slave_to_port(dev)->ds;

	if (uc)
		add ? dev_uc_add(master, addr) : dev_uc_del(master, addr);
	else
		add ? dev_mc_add(master, addr) : dev_mc_del(master, addr);
	if (!(uc ? dsa_switch_supports_uc_filtering(ds) : dsa_switch_supports_mc_filtering(ds)))
		return 0;
	return dsa_slave_host_addr_event(dev, uc ? (add ? DSA_UC_ADD : DSA_UC_DEL) : (add ? DSA_MC_ADD : DSA_MC_DEL),
					 addr);
}

static int dsa_slave_sync_uc(struct net_device *dev, const unsigned char *addr)
{
	return dsa_slave_addr_event(dev, addr, true, true);
}

static int dsa_slave_unsync_uc(struct net_device *dev, const unsigned char *addr)
{
	return dsa_slave_addr_event(dev, addr, true, false);
}

static int dsa_slave_sync_mc(struct net_device *dev, const unsigned char *addr)
{
	return dsa_slave_addr_event(dev, addr, false, true);
}

static int dsa_slave_unsync_mc(struct net_device *dev, const unsigned char *addr)
{
	return dsa_slave_addr_event(dev, addr, false, false);
}

// Every current address of the device installed on (removed from) the
// switch, multicast first, when the port leaves (joins) a bridge.
static void dsa_slave_walk_ha(struct net_device *dev, int (*mc)(struct net_device *, const unsigned char *),
			      int (*uc)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha;

	spin_lock_bh(&dev->addr_list_lock);
	netdev_hw_addr_list_for_each(ha, &dev->multicast_addrs)
		mc(dev, ha->addr);
	netdev_hw_addr_list_for_each(ha, &dev->unicast_addrs)
		uc(dev, ha->addr);
	spin_unlock_bh(&dev->addr_list_lock);
	dsa_flush_workqueue();
}

void dsa_slave_sync_ha(struct net_device *dev) { dsa_slave_walk_ha(dev, dsa_slave_sync_mc, dsa_slave_sync_uc); }

void dsa_slave_unsync_ha(struct net_device *dev) { dsa_slave_walk_ha(dev, dsa_slave_unsync_mc, dsa_slave_unsync_uc); }

static int dsa_slave_open(struct net_device *dev)
{
	struct net_device *master = dsa_slave_to_master(dev);
	struct dsa_port *dp = dsa_slave_to_port(dev);
	int err;

	if (!(master->flags & IFFLAG_UP)) {
		err = dev_open(master, nullptr);
		if (err) {
			netdev_err(dev, "failed to open master %s\n", master->name);
			return err;
		}
	}
	if (dsa_switch_supports_uc_filtering(dp->ds)) {
		err = dsa_port_standalone_host_fdb_add(dp, dev->dev_addr, 0);
		if (err)
			return err;
	}
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr)) {
		err = dev_uc_add(master, dev->dev_addr);
		if (err)
			goto out_fdb;
	}
	err = dsa_port_enable_rt(dp, dev->phydev);
	if (err)
		goto out_uc;
	return 0;

out_uc:
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
		dev_uc_del(master, dev->dev_addr);
out_fdb:
	if (dsa_switch_supports_uc_filtering(dp->ds))
		dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
	return err;
}

static int dsa_slave_close(struct net_device *dev)
{
	struct net_device *master = dsa_slave_to_master(dev);

	struct dsa_port *dp = dsa_slave_to_port(dev);

	dsa_port_disable_rt(dp);
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
		dev_uc_del(master, dev->dev_addr);
	if (dsa_switch_supports_uc_filtering(dp->ds))
		dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
	return 0;
}

static void dsa_slave_change_rx_flags(struct net_device *dev, int change)
{
	struct net_device *master = dsa_slave_to_master(dev);

	if (change & IFFLAG_ALLMULTI)
		dev_set_allmulti(master, dev->flags & IFFLAG_ALLMULTI ? 1 : -1);
	if (change & IFFLAG_PROMISC)
		dev_set_promiscuity(master, dev->flags & IFFLAG_PROMISC ? 1 : -1);

	struct dsa_port *dp = dsa_slave_to_port(dev);
	if (dsa_switch_supports_uc_filtering(dp->ds) && dsa_switch_supports_mc_filtering(dp->ds))
		dsa_port_set_host_flood(dp, dev->flags & IFFLAG_PROMISC,
					dev->flags & (IFFLAG_PROMISC | IFFLAG_ALLMULTI));
}

// The conduit must accept what the user device accepts, and a filtering
// switch must send it to the host.
static void dsa_slave_set_rx_mode(struct net_device *dev)
{
	__hw_addr_sync_dev(&dev->multicast_addrs, dev, dsa_slave_sync_mc, dsa_slave_unsync_mc);
	__hw_addr_sync_dev(&dev->unicast_addrs, dev, dsa_slave_sync_uc, dsa_slave_unsync_uc);
}

static int dsa_slave_set_mac_address(struct net_device *dev, void *a)
{
	struct net_device *master = dsa_slave_to_master(dev);
	auto *addr = (struct sockaddr *)a;
	const u8 *mac = (const u8 *)addr->sa_data;
	int err;

	if (!is_valid_ether_addr(mac))
		return -EADDRNOTAVAIL;
	if (!(dev->flags & IFFLAG_UP)) {
		dev_addr_set(dev, mac);
		return 0;
	}
	struct dsa_port *dp = dsa_slave_to_port(dev);
	bool uc_filtering = dsa_switch_supports_uc_filtering(dp->ds);
	if (uc_filtering) {
		err = dsa_port_standalone_host_fdb_add(dp, mac, 0);
		if (err)
			return err;
	}
	if (!ether_addr_equal(mac, master->dev_addr)) {
		err = dev_uc_add(master, mac);
		if (err < 0) {
			if (uc_filtering)
				dsa_port_standalone_host_fdb_del(dp, mac, 0);
			return err;
		}
	}
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
		dev_uc_del(master, dev->dev_addr);
	if (uc_filtering)
		dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
	dev_addr_set(dev, mac);
	return 0;
}

// Hands a tagged frame to the conduit; netpoll sends it with interrupts off.
int dsa_enqueue_skb(struct sk_buff *skb, struct net_device *dev)
{
	if (irqs_disabled()) {
		struct netpoll *np = dsa_slave_priv_of(dev)->netpoll;
		if (np)
			netpoll_send_skb(np, skb);
		else
			kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	skb->dev = dsa_slave_to_master(dev);
	dev_queue_xmit(skb);
	return NETDEV_TX_OK;
}

// A frame that cannot be prepared or tagged is dropped, and still counts
// as sent: the conduit has no queue of ours to stop.
static netdev_tx_t dsa_slave_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	struct dsa_port *dp = p->dp;
	struct dsa_switch *ds = dp->ds;
	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	unsigned int needed_tailroom = dev->extra_tailroom;
	int needed_headroom = dev->extra_headroom;
	struct sk_buff *nskb;

	write_seqcount_begin(&stats->syncp);
	stats->tx_packets++;
	stats->tx_bytes += skb->len;
	write_seqcount_end(&stats->syncp);

	memset(skb->cb, 0, sizeof(skb->cb));
	if ((skb_shinfo(skb)->tx_flags & SKB_TSTAMP_HW) && ds->ops->port_txtstamp)
		ds->ops->port_txtstamp(ds, (int)dp->index, skb);

	// A tail tag must stay last after the conduit pads: pad to the minimum here.
	if (needed_tailroom && skb->len < DSA_MIN_FRAME_LEN)
		needed_tailroom += DSA_MIN_FRAME_LEN - skb->len;
	int head_short = needed_headroom - (int)skb_headroom(skb);
	int tail_short = (int)needed_tailroom - skb_tailroom(skb);
	head_short = head_short > 0 ? head_short : 0;
	tail_short = tail_short > 0 ? tail_short : 0;
	if ((head_short || tail_short || skb_cloned(skb)) &&
	    pskb_expand_head(skb, head_short, tail_short, GFP_ATOMIC)) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	if (dev->extra_tailroom && skb->len < DSA_MIN_FRAME_LEN)
		skb_put_zero(skb, DSA_MIN_FRAME_LEN - skb->len);

	nskb = p->xmit(skb, dev);
	if (!nskb) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	dsa_enqueue_skb(nskb, dev);
	return NETDEV_TX_OK;
}

// Set while one bridge's ports are brought to one MTU (under RTNL).
static bool dsa_mtu_normalising;

// Every user port of the tree, the CPU port and the conduit carry the
// largest user MTU with the tag around it; the conduit changes first.
int dsa_slave_change_mtu(struct net_device *dev, int new_mtu)
{
	struct net_device *master = dsa_slave_to_master(dev);
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_port *cpu_dp = dp->cpu_dp;
	struct dsa_switch *ds = dp->ds;
	int largest_mtu = 0, old_master_mtu, new_master_mtu, mtu_limit, overhead;
	bool master_changed = false;
	struct dsa_port *other_dp;
	int err;

	if (!ds->ops->port_change_mtu)
		return -EOPNOTSUPP;

	dsa_tree_for_each_port (other_dp, ds->dst) {
		if (!dsa_port_is_user(other_dp) || !other_dp->slave)
			continue;
		int mtu = other_dp == dp ? new_mtu : (int)other_dp->slave->mtu;
		if (mtu > largest_mtu)
			largest_mtu = mtu;
	}

	overhead = (int)dsa_tag_protocol_overhead(cpu_dp->tag_ops);
	mtu_limit = (int)master->mtu_max < (int)dev->mtu_max + overhead ? (int)master->mtu_max
								       : (int)dev->mtu_max + overhead;
	old_master_mtu = (int)master->mtu;
	new_master_mtu = largest_mtu + overhead;
	if (new_master_mtu > mtu_limit)
		return -ERANGE;

	if (new_master_mtu != old_master_mtu) {
		err = dev_set_mtu(master, new_master_mtu);
		if (err < 0)
			return err;
		master_changed = true;
		// The cross-chip MTU event serves the other switches once it
		// exists; until then the CPU port of this switch is told.
		err = ds->ops->port_change_mtu(ds, (int)cpu_dp->index, largest_mtu);
		if (err) {
			dev_set_mtu(master, old_master_mtu);
			return err;
		}
	}

	err = ds->ops->port_change_mtu(ds, (int)dp->index, new_mtu);
	if (err) {
		if (master_changed) {
			ds->ops->port_change_mtu(ds, (int)cpu_dp->index, old_master_mtu - overhead);
			dev_set_mtu(master, old_master_mtu);
		}
		return err;
	}

	WRITE_ONCE(dev->mtu, (u32)new_mtu);
	// The partners' own changes come from the normalisation under way.
	if (ds->mtu_enforcement_ingress && dp->bridge && !dsa_mtu_normalising) {
		dsa_mtu_normalising = true;
		dsa_bridge_mtu_normalization(dp);
		dsa_mtu_normalising = false;
	}
	return 0;
}

// Switches that check the MTU on ingress drop what a bridge partner of a
// larger MTU forwards: every such port of the bridge takes the new MTU,
// or, when one refuses, all go back and then take the smallest one.
void dsa_bridge_mtu_normalization(struct dsa_port *dp)
{
	struct dsa_hw_port *hw_port, *tmp;
	struct dsa_switch_tree *dst;
	struct dsa_port *other_dp;
	int min_mtu = 65535, mtu = (int)dp->slave->mtu;
	LIST_HEAD(hw_port_list);

	list_for_each_entry (dst, &dsa_tree_list, list) {
		list_for_each_entry (other_dp, &dst->ports, list) {
			if (!dsa_port_is_user(other_dp) || !other_dp->slave || !other_dp->ds->mtu_enforcement_ingress)
				continue;
			if (!other_dp->bridge || other_dp->bridge != dp->bridge)
				continue;
			hw_port = (struct dsa_hw_port *)kzalloc(sizeof(*hw_port), GFP_KERNEL);
			if (!hw_port)
				goto out;
			hw_port->dev = other_dp->slave;
			hw_port->old_mtu = (int)other_dp->slave->mtu;
			if (hw_port->old_mtu < min_mtu)
				min_mtu = hw_port->old_mtu;
			list_add_tail(&hw_port->list, &hw_port_list);
		}
	}

	for (;;) {
		bool failed = false;
		list_for_each_entry (hw_port, &hw_port_list, list) {
			if ((int)hw_port->dev->mtu == mtu)
				continue;
			if (dev_set_mtu(hw_port->dev, mtu)) {
				for (struct list_head *pos = hw_port->list.prev; pos != &hw_port_list; pos = pos->prev) {
					tmp = list_entry(pos, struct dsa_hw_port, list);
					if ((int)tmp->dev->mtu != tmp->old_mtu && dev_set_mtu(tmp->dev, tmp->old_mtu))
						netdev_err(tmp->dev, "Failed to restore MTU\n");
				}
				failed = true;
				break;
			}
		}
		if (!failed || mtu == min_mtu)
			break;
		mtu = min_mtu;
	}
out:
	list_for_each_entry_safe (hw_port, tmp, &hw_port_list, list) {
		list_del(&hw_port->list);
		kfree(hw_port);
	}
}

static void dsa_slave_netpoll_poll(struct net_device *) {}

static int dsa_slave_netpoll_setup(struct net_device *dev, struct netpoll_info *)
{
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	auto *np = (struct netpoll *)kzalloc(sizeof(struct netpoll), GFP_KERNEL);
	int err;

	if (!np)
		return -ENOMEM;
	err = __netpoll_setup(np, dsa_slave_to_master(dev));
	if (err) {
		kfree(np);
		return err;
	}
	p->netpoll = np;
	return 0;
}

static void dsa_slave_netpoll_cleanup(struct net_device *dev)
{
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	struct netpoll *np = p->netpoll;

	if (!np)
		return;
	p->netpoll = nullptr;
	__netpoll_free(np);
}

static int dsa_slave_get_iflink(const struct net_device *dev) { return dsa_slave_to_master(dev)->ifindex; }

// The synced addresses of each kind the switch filters, for one VLAN id;
// called with the address lock held.
static void dsa_slave_vid_addr_events(struct net_device *dev, u16 vid, bool mc, bool uc, bool add)
{
	struct netdev_hw_addr *ha;

	if (mc)
		netdev_hw_addr_list_for_each(ha, &dev->multicast_addrs)
			dsa_slave_schedule_standalone_work(dev, add ? DSA_MC_ADD : DSA_MC_DEL, ha->addr, vid);
	if (uc)
		netdev_hw_addr_list_for_each(ha, &dev->unicast_addrs)
			dsa_slave_schedule_standalone_work(dev, add ? DSA_UC_ADD : DSA_UC_DEL, ha->addr, vid);
}

static int dsa_slave_vlan_rx_add_vid(struct net_device *dev, u16 proto, u16 vid)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	struct switchdev_obj_port_vlan vlan = {};
	struct netlink_ext_ack extack = {};
	struct dsa_vlan *v;
	int ret;

	(void)proto;
	// Tagged and not the port's default: the 8021q device carries the tag.
	vlan.obj.id = SWITCHDEV_OBJ_PORT_VLAN;
	vlan.obj.orig_dev = dev;
	vlan.vid = vid;
	ret = dsa_port_vlan_add(dp, &vlan, &extack);
	if (ret) {
		if (extack._msg)
			netdev_err(dev, "%s\n", extack._msg);
		return ret;
	}
	ret = dsa_port_host_vlan_add(dp, &vlan, &extack);
	if (ret) {
		if (extack._msg)
			netdev_err(dev, "CPU port %d: %s\n", (int)dp->cpu_dp->index, extack._msg);
		dsa_port_vlan_del(dp, &vlan);
		return ret;
	}
	bool uc = dsa_switch_supports_uc_filtering(ds), mc = dsa_switch_supports_mc_filtering(ds);
	if (!uc && !mc)
		return 0;

	v = (struct dsa_vlan *)kzalloc(sizeof(*v), GFP_KERNEL);
	if (!v) {
		dsa_port_host_vlan_del(dp, &vlan);
		dsa_port_vlan_del(dp, &vlan);
		return -ENOMEM;
	}
	v->vid = vid;
	spin_lock_bh(&dev->addr_list_lock);
	list_add_tail(&v->list, &dp->vlans);
	dsa_slave_vid_addr_events(dev, vid, mc, uc, true);
	spin_unlock_bh(&dev->addr_list_lock);
	dsa_flush_workqueue();
	return 0;
}

static int dsa_slave_vlan_rx_kill_vid(struct net_device *dev, u16 proto, u16 vid)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	struct switchdev_obj_port_vlan vlan = {};
	struct dsa_vlan *v, *found = nullptr;
	int err;

	(void)proto;
	vlan.obj.id = SWITCHDEV_OBJ_PORT_VLAN;
	vlan.obj.orig_dev = dev;
	vlan.vid = vid;
	err = dsa_port_vlan_del(dp, &vlan);
	if (err)
		return err;
	err = dsa_port_host_vlan_del(dp, &vlan);
	if (err)
		return err;
	bool uc = dsa_switch_supports_uc_filtering(ds), mc = dsa_switch_supports_mc_filtering(ds);
	if (!uc && !mc)
		return 0;

	spin_lock_bh(&dev->addr_list_lock);
	list_for_each_entry (v, &dp->vlans, list) {
		if (v->vid == vid) {
			found = v;
			break;
		}
	}
	if (!found) {
		spin_unlock_bh(&dev->addr_list_lock);
		return -ENOENT;
	}
	list_del(&found->list);
	kfree(found);
	dsa_slave_vid_addr_events(dev, vid, mc, uc, false);
	spin_unlock_bh(&dev->addr_list_lock);
	dsa_flush_workqueue();
	return 0;
}

// One VLAN upper of the device, replayed into or taken out of the switch;
// an id without a device of its own is a plain 802.1Q one.
static __be16 dsa_slave_upper_proto(const struct net_device *vdev)
{
	return vdev ? vlan_dev_vlan_proto(vdev) : cpu_to_be16(ETHERTYPE_8021Q);
}

static int dsa_slave_restore_vlan(struct net_device *vdev, int vid, void *arg)
{
	return dsa_slave_vlan_rx_add_vid((struct net_device *)arg, dsa_slave_upper_proto(vdev), (u16)vid);
}

static int dsa_slave_clear_vlan(struct net_device *vdev, int vid, void *arg)
{
	return dsa_slave_vlan_rx_kill_vid((struct net_device *)arg, dsa_slave_upper_proto(vdev), (u16)vid);
}

// The port's VLAN awareness changed: the switch now filters VLANs on this
// port (the uppers it already has must be installed) or stops doing so.
int dsa_slave_manage_vlan_filtering(struct net_device *slave, bool vlan_filtering)
{
	int err;

	if (vlan_filtering) {
		slave->features |= NETDEV_FEAT(RX_VLAN_FILTER);
		err = vlan_for_each(slave, dsa_slave_restore_vlan, slave);
		if (err) {
			vlan_for_each(slave, dsa_slave_clear_vlan, slave);
			slave->features &= ~NETDEV_FEAT(RX_VLAN_FILTER);
			return err;
		}
	} else {
		err = vlan_for_each(slave, dsa_slave_clear_vlan, slave);
		if (err)
			return err;
		slave->features &= ~NETDEV_FEAT(RX_VLAN_FILTER);
	}
	return 0;
}

struct dsa_slave_dump_ctx {
	struct net_device *dev;
	struct sk_buff *skb;
	struct netlink_callback *cb;
	int idx;
};

static int dsa_slave_port_fdb_do_dump(const unsigned char *addr, u16 vid, bool is_static, void *data)
{
	auto *dump = (struct dsa_slave_dump_ctx *)data;
	int err = 0;

	if (dump->idx >= (int)dump->cb->words[2])
		err = rtnl_fdb_fill(dump->skb, dump->dev, addr, vid, NL_CB(dump->cb->request).portid,
				    dump->cb->request_hdr->nlmsg_seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI_MSG,
				    is_static ? NUD_NOARP : NUD_REACHABLE);
	if (!err)
		dump->idx++;
	return err;
}

static int dsa_slave_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			      struct net_device *, int *idx)
{
	struct dsa_slave_dump_ctx dump = {.dev = dev, .skb = skb, .cb = cb, .idx = *idx};
	int err = dsa_port_fdb_dump(dsa_slave_to_port(dev), dsa_slave_port_fdb_do_dump, &dump);

	*idx = dump.idx;
	return err;
}

#define DSA_SIOCGHWTSTAMP 0x89b1
#define DSA_SIOCSHWTSTAMP 0x89b0

static int dsa_slave_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (cmd == DSA_SIOCGHWTSTAMP && ds->ops->port_hwtstamp_get)
		return ds->ops->port_hwtstamp_get(ds, (int)dp->index, ifr);
	if (cmd == DSA_SIOCSHWTSTAMP && ds->ops->port_hwtstamp_set)
		return ds->ops->port_hwtstamp_set(ds, (int)dp->index, ifr);
	return phylink_mii_ioctl(dp->pl, ifr, cmd);
}

// Flow offload walks through the switch: note the tag this port's frames
// carry, then go on at the conduit.
static int dsa_slave_fill_forward_path(struct net_device_path_ctx *ctx, struct net_device_path *path)
{
	struct dsa_port *dp = dsa_slave_to_port(ctx->dev);
	struct net_device *master = dsa_slave_to_master(ctx->dev);
	struct dsa_path_data *data = dsa_path(path);

	path->type = DEV_PATH_DSA;
	path->dev = ctx->dev;
	data->proto = (int)dp->cpu_dp->tag_ops->proto;
	data->port = (int)dp->index;
	ctx->dev = master;
	return 0;
}

static const struct net_device_ops dsa_slave_netdev_ops = {
	.ndo_open = dsa_slave_open,
	.ndo_stop = dsa_slave_close,
	.ndo_start_xmit = dsa_slave_xmit,
	.ndo_change_rx_flags = dsa_slave_change_rx_flags,
	.ndo_set_rx_mode = dsa_slave_set_rx_mode,
	.ndo_set_mac_address = dsa_slave_set_mac_address,
	.ndo_eth_ioctl = dsa_slave_ioctl,
	.ndo_change_mtu = dsa_slave_change_mtu,
	.ndo_get_stats64 = dev_get_tstats64,
	.ndo_vlan_add_vid = dsa_slave_vlan_rx_add_vid,
	.ndo_vlan_del_vid = dsa_slave_vlan_rx_kill_vid,
	.ndo_netpoll_poll = dsa_slave_netpoll_poll,
	.ndo_netpoll_setup = dsa_slave_netpoll_setup,
	.ndo_netpoll_cleanup = dsa_slave_netpoll_cleanup,
	.ndo_fdb_dump = dsa_slave_fdb_dump,
	.ndo_get_iflink = dsa_slave_get_iflink,
	.ndo_fill_forward_path = dsa_slave_fill_forward_path,
};

static const struct device_type dsa_type = {.name = "dsa"};

bool dsa_slave_dev_check(const struct net_device *dev) { return dev && dev->device_ops == &dsa_slave_netdev_ops; }

// The tagger's room and transmit; a tail tag needs linear frames.
void dsa_slave_setup_tagger(struct net_device *slave)
{
	struct dsa_port *dp = dsa_slave_to_port(slave);
	struct net_device *master = dsa_slave_to_master(slave);
	struct dsa_slave_priv *p = dsa_slave_priv_of(slave);
	const struct dsa_port *cpu_dp = dp->cpu_dp;
	const struct dsa_switch *ds = dp->ds;

	slave->extra_headroom = (u16)(cpu_dp->tag_ops->needed_headroom + master->extra_headroom);
	slave->extra_tailroom = (u16)(cpu_dp->tag_ops->needed_tailroom + master->extra_tailroom);
	p->xmit = cpu_dp->tag_ops->xmit;

	slave->features = master->vlan_inherit_features | NETDEV_FEAT(HW_TC_OFFLOAD) | NETDEV_FEAT(TX_LOCKLESS);
	slave->changeable_features |= NETDEV_FEAT(HW_TC_OFFLOAD);
	if (slave->extra_tailroom)
		slave->features &= ~(NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_SG_FRAGLIST));
	if (ds->needs_standalone_vlan_filtering)
		slave->features |= NETDEV_FEAT(RX_VLAN_FILTER);
}

static void dsa_slave_phylink_fixed_state(struct phylink_mac_desc *config, struct phylink_state *state)
{
	struct dsa_port *dp = container_of(config, struct dsa_port, pl_config);
	struct dsa_switch *ds = dp->ds;

	// The driver reads its own link state registers for a fixed link.
	ds->ops->phylink_fixed_state(ds, (int)dp->index, state);
}

// A port the tree describes no PHY for uses the one at its own address on
// the switch's user MDIO bus.
static int dsa_slave_phy_connect(struct net_device *slave_dev, int addr, u32 flags)
{
	struct dsa_port *dp = dsa_slave_to_port(slave_dev);
	struct dsa_switch *ds = dp->ds;

	slave_dev->phydev = mdiobus_get_phy(ds->user_mii_bus, addr);
	if (!slave_dev->phydev) {
		netdev_err(slave_dev, "no phy at %d\n", addr);
		return -ENODEV;
	}
	slave_dev->phydev->dev_flags |= flags;
	return phylink_connect_phy(dp->pl, slave_dev->phydev);
}

static int dsa_slave_phy_setup(struct net_device *slave_dev)
{
	struct dsa_port *dp = dsa_slave_to_port(slave_dev);
	struct dsa_switch *ds = dp->ds;
	u32 phy_flags = 0;
	int ret;

	dp->pl_config.dev = &slave_dev->dev;
	dp->pl_config.type = PHYLINK_NETDEV;
	if (ds->ops->phylink_fixed_state) {
		dp->pl_config.fixed_state_cb = dsa_slave_phylink_fixed_state;
		dp->pl_config.poll_fixed = true;
	}
	ret = dsa_port_phylink_create(dp);
	if (ret)
		return ret;
	if (ds->ops->get_phy_flags)
		phy_flags = ds->ops->get_phy_flags(ds, (int)dp->index);

	// Without a node the tree names no PHY.
	ret = dp->dn ? phylink_of_phy_connect(dp->pl, dp->dn, phy_flags) : -ENODEV;
	if (ret == -ENODEV && ds->user_mii_bus)
		ret = dsa_slave_phy_connect(slave_dev, (int)dp->index, phy_flags);
	if (ret) {
		netdev_err(slave_dev, "failed to connect to PHY: %pe\n", ERR_PTR(ret));
		dsa_port_phylink_destroy(dp);
	}
	return ret;
}

int dsa_slave_create(struct dsa_port *port)
{
	struct net_device *master = port->cpu_dp ? port->cpu_dp->master : nullptr;
	struct dsa_switch *ds = port->ds;
	const char *name = port->name;
	unsigned char assign_type = NAME_PREDICTABLE;
	struct net_device *slave_dev;
	struct dsa_slave_priv *p;
	int err;

	if (!master)
		return -ENODEV;
	if (!ds->num_tx_queues)
		ds->num_tx_queues = 1;
	if (!name) {
		name = "eth%d";
		assign_type = NAME_ENUM;
	}
	slave_dev = alloc_netdev_mqs(sizeof(struct dsa_slave_priv), name, assign_type, ether_setup,
				     ds->num_tx_queues, 1);
	if (!slave_dev)
		return -ENOMEM;

	slave_dev->rtnl_link_ops = &dsa_link_ops;
	if (!is_zero_ether_addr(port->mac)) {
		dev_addr_set(slave_dev, port->mac);
	} else {
		slave_dev->addr_assign_type = master->addr_assign_type;
		dev_addr_set(slave_dev, master->dev_addr);
	}
	slave_dev->priv_flags |= PRIV_NO_QUEUE;
	if (dsa_switch_supports_uc_filtering(ds))
		slave_dev->priv_flags |= PRIV_UNICAST_FLT;
	slave_dev->device_ops = &dsa_slave_netdev_ops;
	if (ds->ops->port_max_mtu)
		slave_dev->mtu_max = (u32)ds->ops->port_max_mtu(ds, (int)port->index);
	slave_dev->dev.type = &dsa_type;
	slave_dev->dev.parent = ds->dev;
	slave_dev->devlink_port = &port->devlink_port;
	slave_dev->dev.of_node = port->dn;
	slave_dev->vlan_inherit_features = master->vlan_inherit_features;

	p = dsa_slave_priv_of(slave_dev);
	slave_dev->pcpu_stats = alloc_percpu(struct sw_netstats);
	if (!slave_dev->pcpu_stats) {
		free_netdev(slave_dev);
		return -ENOMEM;
	}
	slave_dev->pcpu_stat_type = STAT_TSTATS;
	err = gro_cells_init(&p->gcells, slave_dev);
	if (err)
		goto out_free;
	p->dp = port;
	INIT_LIST_HEAD(&p->mall_tc_list);
	port->slave = slave_dev;

	dsa_slave_setup_tagger(slave_dev);
	netif_carrier_off(slave_dev);

	err = dsa_slave_phy_setup(slave_dev);
	if (err) {
		netdev_err(slave_dev, "error %d setting up PHY for tree %d, switch %d, port %d\n", err,
			   (int)ds->dst->index, (int)ds->index, (int)port->index);
		goto out_gcells;
	}

	rtnl_lock();
	err = dsa_slave_change_mtu(slave_dev, DSA_CONDUIT_BASE_MTU);
	if (err && err != -EOPNOTSUPP)
		dev_warn(ds->dev, "nonfatal error %d setting MTU to %d on port %d\n", err, DSA_CONDUIT_BASE_MTU,
			 (int)port->index);
	err = register_netdevice(slave_dev);
	if (err) {
		netdev_err(master, "error %d registering interface %s\n", err, slave_dev->name);
		rtnl_unlock();
		goto out_phy;
	}
	err = netdev_upper_dev_link(master, slave_dev, nullptr);
	if (err) {
		unregister_netdevice(slave_dev);
		rtnl_unlock();
		goto out_phy;
	}
	rtnl_unlock();
	return 0;

out_phy:
	rtnl_lock();
	phylink_disconnect_phy(port->pl);
	rtnl_unlock();
	dsa_port_phylink_destroy(port);
out_gcells:
	gro_cells_destroy(&p->gcells);
out_free:
	free_percpu(slave_dev->pcpu_stats);
	slave_dev->pcpu_stats = nullptr;
	free_netdev(slave_dev);
	port->slave = nullptr;
	return err;
}

void dsa_slave_destroy(struct net_device *slave_dev)
{
	struct net_device *master = dsa_slave_to_master(slave_dev);
	struct dsa_slave_priv *p = dsa_slave_priv_of(slave_dev);

	netif_carrier_off(slave_dev);
	rtnl_lock();
	// A shutdown may have unlinked it already.
	if (master && netdev_has_upper_dev(master, slave_dev))
		netdev_upper_dev_unlink(master, slave_dev);
	unregister_netdevice(slave_dev);
	phylink_disconnect_phy(p->dp->pl);
	rtnl_unlock();
	dsa_port_phylink_destroy(p->dp);
	gro_cells_destroy(&p->gcells);
	free_percpu(slave_dev->pcpu_stats);
	slave_dev->pcpu_stats = nullptr;
	free_netdev(slave_dev);
}

// The user ports' device and switchdev events come with their offloads;
// until then there is nothing to listen to.
int dsa_slave_register_notifier(void) { return 0; }

void dsa_slave_unregister_notifier(void) {}
