// User devices: each user port of a switch is an Ethernet device stacked
// on its CPU port's conduit. Frames sent through it get the tree's tag and
// leave through the conduit; frames the tagger hands up arrive through its
// GRO cells. The MTU rules keep every user port, the CPU port and the
// conduit able to carry the largest frame of the tree with its tag.
#include "dsa_priv.h"

#include <net/flow_offload.h>
#include <net/gro_cells.h>
#include <net/pkt_cls.h>
#include <net/qdisc.h>
#include <net/selftests.h>
#include <uapi/ethtool.h>
#include <uapi/if_bridge.h>
#include <zelvo/br_private.h>
#include <zelvo/ethtool.h>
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

// Private area of a user device, allocated with it in dsa_slave_create and reached through
// dsa_slave_priv_of. The transmit path, the GRO cells, netpoll and the matchall offload keep their
// per-port state here, so it lives exactly as long as the device.
struct dsa_slave_priv {
	// The tagger's transmit, taken when the tagger is set up.
	struct sk_buff *(*xmit)(struct sk_buff *skb, struct net_device *dev);
	// Set up in dsa_slave_create before the port shows the device as its slave, and destroyed
	// before the device is freed, because the cells are bound to that device.
	struct gro_cells gcells;
	// The switch port behind the device. It must be set before dsa_slave_setup_tagger runs, since
	// finding the conduit goes through it.
	struct dsa_port *dp;
	// Null unless netpoll was set up on the device. dsa_enqueue_skb reads it when interrupts are
	// off and drops the frame if it is null.
	struct netpoll *netpoll;
	// Owns the matchall rules the switch has accepted. An entry joins after the driver took the
	// rule, and is unlinked and freed when tc destroys the rule.
	struct list_head mall_tc_list;
};

// A user device and the MTU it had before a bridge-wide change.
struct dsa_hw_port {
	// Links the record into the list that is local to one run of dsa_bridge_mtu_normalization.
	struct list_head list;
	struct net_device *dev;
	// Read before that run changes anything, so it is both the value to roll back to and a
	// candidate for the smallest MTU.
	int old_mtu;
};

// Works only on devices made by dsa_slave_create; for a device of unknown kind ask
// dsa_slave_dev_check first. The result is writable even when the device is const, which lets
// const lookups share it.
static struct dsa_slave_priv *dsa_slave_priv_of(const struct net_device *dev)
{
	return (struct dsa_slave_priv *)netdev_priv(dev);
}

struct dsa_port *dsa_slave_to_port(const struct net_device *dev) { return dsa_slave_priv_of(dev)->dp; }

struct gro_cells *dsa_slave_gro_cells(struct net_device *dev) { return &dsa_slave_priv_of(dev)->gcells; }

// The CPU port's conduit, or the LAG device that stands for it.
static struct net_device *dsa_slave_to_master(const struct net_device *dev)
{
	return dsa_port_to_master(dsa_slave_to_port(dev));
}

// Adds one received frame to this CPU's counters. The caller must stay on its CPU for the whole
// update, as the pointer belongs to the CPU that looked it up.
void dsa_slave_count_rx(struct net_device *dev, unsigned int len)
{
	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	// The sequence count brackets both counters, so dsa_slave_get_ethtool_stats retries instead of
	// pairing a new packet count with an old byte count.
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

// Both operations are required, because an address installed at open has to be taken out again at
// close. Open, close and the address change each ask anew, so the answer must stay the same while
// an address is installed.
static bool dsa_switch_supports_uc_filtering(const struct dsa_switch *ds)
{
	return ds->ops->port_fdb_add && ds->ops->port_fdb_del && dsa_switch_supports_filtering(ds);
}

static bool dsa_switch_supports_mc_filtering(const struct dsa_switch *ds)
{
	return ds->ops->port_mdb_add && ds->ops->port_mdb_del && dsa_switch_supports_filtering(ds);
}

// Address kind and direction folded into one value. dsa_slave_addr_event picks it and the worker
// turns it into one port call, for example a unicast address going away becomes DSA_UC_DEL.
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
	// A copy, since the list entry the address came from may be gone when the work runs.
	unsigned char addr[ETH_ADDR_LEN];
	u16 vid;
};

// Runs in process context, where the switch may be reached over a bus that sleeps. Nobody waits
// for its result, so a failure is logged and the address lists stay as they are.
static void dsa_slave_standalone_event_work(struct work_struct *work)
{
	auto *w = container_of(work, struct dsa_standalone_event_work, work);
	struct dsa_port *dp = dsa_slave_to_port(w->dev);
	struct dsa_switch *ds = dp->ds;
	struct switchdev_obj_port_mdb mdb = {};
	int err;

	// The multicast object is filled for all four events, though just the two multicast cases pass
	// it on; the unicast cases use the address and VLAN directly.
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
	// The worker owns the item from the moment it was queued, so this is where it is released,
	// after success and failure alike.
	kfree(w);
}

// Queues one address change for one VLAN. The callers hold the device's address lock, hence the
// atomic allocation, and the only failure is -ENOMEM, in which case nothing was queued.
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
	// From here on the item belongs to the worker. The queue is ordered, so an add followed by a
	// delete of the same address reaches the switch in that order.
	dsa_schedule_work(&w->work);
	return 0;
}

// One event for VLAN 0 and one for each VLAN the 8021q layer gave the port.
static int dsa_slave_host_addr_event(struct net_device *dev, enum dsa_standalone_event event,
				     const unsigned char *addr)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_vlan *v;
	// VLAN 0 stands for untagged traffic and goes first. With VLANs 10 and 20 in dp->vlans one
	// address gives three work items: 0, 10 and 20. If an allocation fails the walk stops, and the
	// items queued before it still run.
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
	// The conduit's list is changed whether or not the switch filters, since the conduit has its
	// own receive filter in front of the host.
	struct net_device *master = dsa_slave_to_master(dev);
	const struct dsa_switch *ds = dsa_slave_to_port(dev)->ds;

	if (uc)
		add ? dev_uc_add(master, addr) : dev_uc_del(master, addr);
	else
		add ? dev_mc_add(master, addr) : dev_mc_del(master, addr);
	// A switch that does not filter this kind needs no entry, so changing the conduit was enough
	// and the call succeeds.
	if (!(uc ? dsa_switch_supports_uc_filtering(ds) : dsa_switch_supports_mc_filtering(ds)))
		return 0;
	return dsa_slave_host_addr_event(dev, uc ? (add ? DSA_UC_ADD : DSA_UC_DEL) : (add ? DSA_MC_ADD : DSA_MC_DEL),
					 addr);
}

// This and the next three wrappers fix the kind and the direction, giving dsa_slave_addr_event the
// two-argument form that __hw_addr_sync_dev and dsa_slave_walk_ha expect of a callback.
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

	// The lock keeps both lists still during the walk. The callbacks run under it, so they must
	// not sleep; they allocate atomically and leave the switch access to the queue.
	spin_lock_bh(&dev->addr_list_lock);
	netdev_hw_addr_list_for_each(ha, &dev->multicast_addrs)
		mc(dev, ha->addr);
	netdev_hw_addr_list_for_each(ha, &dev->unicast_addrs)
		uc(dev, ha->addr);
	spin_unlock_bh(&dev->addr_list_lock);
	// Waiting can sleep, so it comes after the lock is dropped. When it returns the queued changes
	// have been carried out, and the caller can go on with the bridge change.
	dsa_flush_workqueue();
}

// Besides queuing the switch entries, this adds the addresses to the conduit's lists once more;
// dsa_slave_unsync_ha takes both back, so the two calls have to be paired.
void dsa_slave_sync_ha(struct net_device *dev) { dsa_slave_walk_ha(dev, dsa_slave_sync_mc, dsa_slave_sync_uc); }

void dsa_slave_unsync_ha(struct net_device *dev) { dsa_slave_walk_ha(dev, dsa_slave_unsync_mc, dsa_slave_unsync_uc); }

// Brings up what the port depends on before the port itself: conduit, switch address entry,
// conduit address, then the port. A failing step undoes the later ones through the labels, in
// reverse order.
static int dsa_slave_open(struct net_device *dev)
{
	struct net_device *master = dsa_slave_to_master(dev);
	struct dsa_port *dp = dsa_slave_to_port(dev);
	int err;

	// Frames leave and arrive through the conduit, so it has to run first. One that is already up
	// is left alone, and closing the user device does not bring it down.
	if (!(master->flags & IFFLAG_UP)) {
		err = dev_open(master, nullptr);
		if (err) {
			netdev_err(dev, "failed to open master %s\n", master->name);
			return err;
		}
	}
	// The port's own address on VLAN 0, so that a filtering switch sends frames for it to the
	// host.
	if (dsa_switch_supports_uc_filtering(dp->ds)) {
		err = dsa_port_standalone_host_fdb_add(dp, dev->dev_addr, 0);
		if (err)
			return err;
	}
	// The conduit already accepts its own address. A port without an address of its own copies the
	// conduit's, so the two are often equal and there is nothing to add.
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr)) {
		err = dev_uc_add(master, dev->dev_addr);
		if (err)
			goto out_fdb;
	}
	// Enabled last, when the filters on both sides already accept the port's address.
	err = dsa_port_enable_rt(dp, dev->phydev);
	if (err)
		goto out_uc;
	return 0;

// The tests at these labels repeat the ones made on the way in, so that what was skipped there is
// not removed here.
out_uc:
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
		dev_uc_del(master, dev->dev_addr);
out_fdb:
	if (dsa_switch_supports_uc_filtering(dp->ds))
		dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
	return err;
}

// Undoes dsa_slave_open step by step in reverse: traffic stops first, then the address leaves the
// conduit and the switch. The tests must match those in open, or a conduit address would be
// released that was not taken.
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

// The mask tells which flags changed, while dev->flags already holds the new values. The conduit
// keeps counts, so a port adds 1 or takes 1 away: with two promiscuous ports the count is 2, and
// after one turns it off it is 1 and the conduit stays promiscuous.
static void dsa_slave_change_rx_flags(struct net_device *dev, int change)
{
	struct net_device *master = dsa_slave_to_master(dev);

	if (change & IFFLAG_ALLMULTI)
		dev_set_allmulti(master, dev->flags & IFFLAG_ALLMULTI ? 1 : -1);
	if (change & IFFLAG_PROMISC)
		dev_set_promiscuity(master, dev->flags & IFFLAG_PROMISC ? 1 : -1);

	struct dsa_port *dp = dsa_slave_to_port(dev);
	// A filtering switch would drop unknown addresses before they reach the conduit, so it is told
	// to flood them to the host. The first flood argument follows promiscuous mode alone, the
	// second follows either flag.
	if (dsa_switch_supports_uc_filtering(dp->ds) && dsa_switch_supports_mc_filtering(dp->ds))
		dsa_port_set_host_flood(dp, dev->flags & IFFLAG_PROMISC,
					dev->flags & (IFFLAG_PROMISC | IFFLAG_ALLMULTI));
}

// The conduit must accept what the user device accepts, and a filtering
// switch must send it to the host.
static void dsa_slave_set_rx_mode(struct net_device *dev)
{
	// The helper calls the sync callback for addresses new to the list and the unsync callback for
	// those that went away, so repeated calls do not install an address twice.
	__hw_addr_sync_dev(&dev->multicast_addrs, dev, dsa_slave_sync_mc, dsa_slave_unsync_mc);
	__hw_addr_sync_dev(&dev->unicast_addrs, dev, dsa_slave_sync_uc, dsa_slave_unsync_uc);
}

// Changes the address of a running port by installing the new one completely before removing the
// old one. A failure on the way leaves the old address working. Multicast and all-zero addresses
// are refused.
static int dsa_slave_set_mac_address(struct net_device *dev, void *a)
{
	struct net_device *master = dsa_slave_to_master(dev);
	auto *addr = (struct sockaddr *)a;
	const u8 *mac = (const u8 *)addr->sa_data;
	int err;

	if (!is_valid_ether_addr(mac))
		return -EADDRNOTAVAIL;
	// A device that is down has nothing installed in the switch or the conduit; recording the
	// address is enough, and dsa_slave_open installs it.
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
		// The new switch entry is taken back, so a refused change leaves no trace and the device
		// keeps its old address.
		if (err < 0) {
			if (uc_filtering)
				dsa_port_standalone_host_fdb_del(dp, mac, 0);
			return err;
		}
	}
	// From here the old address is retired. The test is against the old address this time, since
	// that is the one open or an earlier change may have added.
	if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
		dev_uc_del(master, dev->dev_addr);
	if (uc_filtering)
		dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
	// Set last, because the two removals above read the old address from the device.
	dev_addr_set(dev, mac);
	return 0;
}

// Hands a tagged frame to the conduit; netpoll sends it with interrupts off.
int dsa_enqueue_skb(struct sk_buff *skb, struct net_device *dev)
{
	// dev_queue_xmit must not be called with interrupts off, so that state marks the netpoll path.
	// Without a netpoll instance the frame is freed, and either way the caller no longer owns it.
	if (irqs_disabled()) {
		struct netpoll *np = dsa_slave_priv_of(dev)->netpoll;
		if (np)
			netpoll_send_skb(np, skb);
		else
			kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	// Pointing the frame at the conduit is what makes dev_queue_xmit use the conduit's queues
	// instead of entering this device again.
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

	// Counted before padding and tagging, so the byte count shows what the stack sent: a 42-byte
	// frame adds 42, even if it leaves padded to 60 with a tag on top.
	write_seqcount_begin(&stats->syncp);
	stats->tx_packets++;
	stats->tx_bytes += skb->len;
	write_seqcount_end(&stats->syncp);

	// The control block still holds what the layers above left in it. Clearing it keeps the time
	// stamping hook and the tagger from reading that as their own data.
	memset(skb->cb, 0, sizeof(skb->cb));
	if ((skb_shinfo(skb)->tx_flags & SKB_TSTAMP_HW) && ds->ops->port_txtstamp)
		ds->ops->port_txtstamp(ds, (int)dp->index, skb);

	// A tail tag must stay last after the conduit pads: pad to the minimum here.
	if (needed_tailroom && skb->len < DSA_MIN_FRAME_LEN)
		needed_tailroom += DSA_MIN_FRAME_LEN - skb->len;
	// How much room is missing on each side. Take a tail tag of 4 bytes and a 42-byte frame: the
	// step above raised the need to 4 + 18 = 22, so with 10 bytes of tailroom 12 are missing.
	int head_short = needed_headroom - (int)skb_headroom(skb);
	int tail_short = (int)needed_tailroom - skb_tailroom(skb);
	// Surplus room gives a negative number, which would ask pskb_expand_head to shrink the buffer,
	// so it becomes 0.
	head_short = head_short > 0 ? head_short : 0;
	tail_short = tail_short > 0 ? tail_short : 0;
	// A cloned frame shares its data with another holder, and the tag is written into that data.
	// It is therefore reallocated even when both shortages are 0, which yields a private copy.
	if ((head_short || tail_short || skb_cloned(skb)) &&
	    pskb_expand_head(skb, head_short, tail_short, GFP_ATOMIC)) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	// Uses the device's own tailroom value, as the local one has grown by now. The room for these
	// zero bytes was secured above. Frames without a tail tag are left for the conduit to pad,
	// which cannot misplace their tag.
	if (dev->extra_tailroom && skb->len < DSA_MIN_FRAME_LEN)
		skb_put_zero(skb, DSA_MIN_FRAME_LEN - skb->len);

	// The tagger returns the frame to send, which need not be the one it got. On null the original
	// is freed here, so a tagger that returns null must not have freed it.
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
	// Works out the conduit MTU for the whole tree, changes conduit and CPU port if it differs,
	// then the port itself, and publishes the value last. With an overhead of 4 and ports at 1500,
	// raising one to 9000 puts the conduit at 9004 and the CPU port at 9000.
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

	// The port being changed counts with its requested MTU, the others with their present one.
	// Lowering the one large port therefore lets the conduit shrink, while lowering a smaller port
	// changes nothing there.
	dsa_tree_for_each_port (other_dp, ds->dst) {
		if (!dsa_port_is_user(other_dp) || !other_dp->slave)
			continue;
		int mtu = other_dp == dp ? new_mtu : (int)other_dp->slave->mtu;
		if (mtu > largest_mtu)
			largest_mtu = mtu;
	}

	// The smaller of what the conduit can carry and what the port can carry with its tag. With
	// both maxima at 9000 and an overhead of 8 the limit is min(9000, 9008) = 9000, so 8992 is the
	// largest user MTU accepted and 9000 gives -ERANGE.
	overhead = (int)dsa_tag_protocol_overhead(cpu_dp->tag_ops);
	mtu_limit = (int)master->mtu_max < (int)dev->mtu_max + overhead ? (int)master->mtu_max
								       : (int)dev->mtu_max + overhead;
	old_master_mtu = (int)master->mtu;
	new_master_mtu = largest_mtu + overhead;
	if (new_master_mtu > mtu_limit)
		return -ERANGE;

	// Skipped when another port already sets the maximum: with ports at 9000 and 1500, taking the
	// second to 2000 leaves the conduit and the CPU port as they are.
	if (new_master_mtu != old_master_mtu) {
		err = dev_set_mtu(master, new_master_mtu);
		if (err < 0)
			return err;
		master_changed = true;
		// The cross-chip MTU event serves the other switches once it
		// exists; until then the CPU port of this switch is told.
		err = ds->ops->port_change_mtu(ds, (int)cpu_dp->index, largest_mtu);
		// The conduit goes back to its old value, so a refusal by the CPU port leaves the tree
		// unchanged.
		if (err) {
			dev_set_mtu(master, old_master_mtu);
			return err;
		}
	}

	err = ds->ops->port_change_mtu(ds, (int)dp->index, new_mtu);
	if (err) {
		// Undone in the reverse order. The CPU port's MTU excludes the tag, so its old value is
		// the old conduit MTU less the overhead, for example 1504 - 4 = 1500.
		if (master_changed) {
			ds->ops->port_change_mtu(ds, (int)cpu_dp->index, old_master_mtu - overhead);
			dev_set_mtu(master, old_master_mtu);
		}
		return err;
	}

	// Written after the hardware agreed, so a failed change leaves the old value visible. The
	// marked write suits readers that look at the MTU without taking RTNL.
	WRITE_ONCE(dev->mtu, (u32)new_mtu);
	// The partners' own changes come from the normalisation under way.
	if (ds->mtu_enforcement_ingress && dp->bridge && !dsa_mtu_normalising) {
		// Normalisation calls dev_set_mtu on the bridge partners, which comes back into this
		// function for them. The flag keeps those nested calls from starting a normalisation of
		// their own; RTNL makes a plain variable enough.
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
	// Works in two stages: collect the ports concerned with their present MTUs, then bring them to
	// one value. Since memory is allocated in the first stage alone, running out of it leaves the
	// MTUs untouched.
	struct dsa_hw_port *hw_port, *tmp;
	struct dsa_switch_tree *dst;
	struct dsa_port *other_dp;
	// The start value is the largest 16-bit number, so the first collected port replaces it. The
	// target begins as the MTU of the port that triggered the run.
	int min_mtu = 65535, mtu = (int)dp->slave->mtu;
	LIST_HEAD(hw_port_list);

	// All trees are walked, as one bridge may span several of them. The triggering port is
	// collected too if its switch enforces the MTU, so its own MTU takes part in the minimum.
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

	// At most two passes. Say A was just set to 9000, B and C are at 1500, and C refuses 9000. B
	// has taken it, C fails, B goes back to 1500, and the target becomes the minimum, 1500. The
	// second pass then lowers A, and all three agree.
	for (;;) {
		bool failed = false;
		list_for_each_entry (hw_port, &hw_port_list, list) {
			if ((int)hw_port->dev->mtu == mtu)
				continue;
			if (dev_set_mtu(hw_port->dev, mtu)) {
				// Walks back from the entry before the one that refused, which are the ports this
				// pass may have changed. Ports already at their old MTU are passed over, and a
				// failed restore is logged without stopping the others.
				for (struct list_head *pos = hw_port->list.prev; pos != &hw_port_list; pos = pos->prev) {
					tmp = list_entry(pos, struct dsa_hw_port, list);
					if ((int)tmp->dev->mtu != tmp->old_mtu && dev_set_mtu(tmp->dev, tmp->old_mtu))
						netdev_err(tmp->dev, "Failed to restore MTU\n");
				}
				failed = true;
				break;
			}
		}
		// Ends when the pass went through, or when even the smallest MTU was refused and there is
		// no lower one to try.
		if (!failed || mtu == min_mtu)
			break;
		mtu = min_mtu;
	}
out:
	// The list owns the records on the error path as well. The iterator that looks ahead is needed
	// because the current entry is freed.
	list_for_each_entry_safe (hw_port, tmp, &hw_port_list, list) {
		list_del(&hw_port->list);
		kfree(hw_port);
	}
}

// Nothing to poll on this device: its netpoll instance is attached to the conduit, whose own
// driver does the polling.
static void dsa_slave_netpoll_poll(struct net_device *) {}

// Attaches a netpoll instance to the conduit on behalf of this device, as that is where its frames
// leave.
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
	// Stored after the set-up succeeded, so dsa_enqueue_skb does not meet an instance that is only
	// half ready.
	p->netpoll = np;
	return 0;
}

static void dsa_slave_netpoll_cleanup(struct net_device *dev)
{
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	struct netpoll *np = p->netpoll;

	if (!np)
		return;
	// Cleared before the instance is released, so a frame sent with interrupts off afterwards is
	// dropped instead of being passed to it.
	p->netpoll = nullptr;
	__netpoll_free(np);
}

// Reports the conduit's index as the device this one is stacked on, which is what user space shows
// as the part after the @ in a name such as lan0@eth0.
static int dsa_slave_get_iflink(const struct net_device *dev) { return dsa_slave_to_master(dev)->ifindex; }

// The synced addresses of each kind the switch filters, for one VLAN id;
// called with the address lock held.
static void dsa_slave_vid_addr_events(struct net_device *dev, u16 vid, bool mc, bool uc, bool add)
{
	// The counterpart of dsa_slave_host_addr_event: there one address goes to many VLANs, here one
	// VLAN gets the many addresses already in the lists.
	struct netdev_hw_addr *ha;

	if (mc)
		netdev_hw_addr_list_for_each(ha, &dev->multicast_addrs)
			dsa_slave_schedule_standalone_work(dev, add ? DSA_MC_ADD : DSA_MC_DEL, ha->addr, vid);
	if (uc)
		netdev_hw_addr_list_for_each(ha, &dev->unicast_addrs)
			dsa_slave_schedule_standalone_work(dev, add ? DSA_UC_ADD : DSA_UC_DEL, ha->addr, vid);
}

// Installs a VLAN of the 8021q layer on the port, then on the CPU port, and then repeats the known
// host addresses for it. If a step fails, the ones before it are undone.
static int dsa_slave_vlan_rx_add_vid(struct net_device *dev, u16 proto, u16 vid)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	// Zeroed, so no VLAN flags are set: neither untagged egress nor default VLAN.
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
	// Without the VLAN on the CPU port its frames would enter the switch but not reach the host.
	ret = dsa_port_host_vlan_add(dp, &vlan, &extack);
	if (ret) {
		if (extack._msg)
			netdev_err(dev, "CPU port %d: %s\n", (int)dp->cpu_dp->index, extack._msg);
		dsa_port_vlan_del(dp, &vlan);
		return ret;
	}
	// dp->vlans serves to repeat addresses per VLAN. A switch that filters neither kind needs no
	// such entries, so the VLAN is not recorded and no memory is taken.
	bool uc = dsa_switch_supports_uc_filtering(ds), mc = dsa_switch_supports_mc_filtering(ds);
	if (!uc && !mc)
		return 0;

	// May sleep, so it is done before the address lock is taken.
	v = (struct dsa_vlan *)kzalloc(sizeof(*v), GFP_KERNEL);
	if (!v) {
		dsa_port_host_vlan_del(dp, &vlan);
		dsa_port_vlan_del(dp, &vlan);
		return -ENOMEM;
	}
	v->vid = vid;
	// Recording the VLAN and walking the addresses under one lock closes the gap against a
	// concurrent address sync. An address added earlier is found by this walk, and one added later
	// finds the VLAN in the list.
	spin_lock_bh(&dev->addr_list_lock);
	list_add_tail(&v->list, &dp->vlans);
	dsa_slave_vid_addr_events(dev, vid, mc, uc, true);
	spin_unlock_bh(&dev->addr_list_lock);
	// Waits with the lock dropped, so that the address entries for the VLAN have been handled
	// before the 8021q layer is told of success.
	dsa_flush_workqueue();
	return 0;
}

// Takes a VLAN out of the port, then out of the CPU port, and then withdraws the host addresses
// that were repeated for it. An error from either of the first two ends the call with the VLAN
// still recorded.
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
	// The same test as on adding: where no VLAN was recorded there is none to look for.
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
	// The lock has to be dropped on this path too. The error tells the caller that the VLAN was
	// not recorded for this port.
	if (!found) {
		spin_unlock_bh(&dev->addr_list_lock);
		return -ENOENT;
	}
	list_del(&found->list);
	kfree(found);
	// Uses the id passed in, because the record has just been freed. The lock is still held, so no
	// address can change between removing the VLAN and queuing the deletions.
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

// Callback for vlan_for_each, which passes the VLAN device and id it found; the argument is the
// user device itself. The 8021q layer may report an id without a device, which is why the protocol
// lookup accepts null.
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
		// The feature bit tells the 8021q layer to report later VLANs to this device. VLANs
		// created before it was set were not reported, so they are replayed here.
		slave->features |= NETDEV_FEAT(RX_VLAN_FILTER);
		err = vlan_for_each(slave, dsa_slave_restore_vlan, slave);
		if (err) {
			// Takes out the VLANs replayed before the failure, then drops the bit, so the port
			// ends up not filtering as it was.
			vlan_for_each(slave, dsa_slave_clear_vlan, slave);
			slave->features &= ~NETDEV_FEAT(RX_VLAN_FILTER);
			return err;
		}
	} else {
		// Here the VLANs go first and the bit afterwards. If a removal fails the bit stays set,
		// matching the VLANs the switch may still hold.
		err = vlan_for_each(slave, dsa_slave_clear_vlan, slave);
		if (err)
			return err;
		slave->features &= ~NETDEV_FEAT(RX_VLAN_FILTER);
	}
	return 0;
}

// State handed through the switch's dump to the callback, so that the callback can fill the
// netlink message and keep count across calls.
struct dsa_slave_dump_ctx {
	struct net_device *dev;
	struct sk_buff *skb;
	struct netlink_callback *cb;
	// Number of the next entry. It also advances over entries that are not written, and so gives
	// the place where the next message has to go on.
	int idx;
};

static int dsa_slave_port_fdb_do_dump(const unsigned char *addr, u16 vid, bool is_static, void *data)
{
	auto *dump = (struct dsa_slave_dump_ctx *)data;
	int err = 0;

	// A dump may need several messages, and the walk restarts for each. Entries numbered below the
	// saved position were sent before and are just counted: with 40 saved, entries 0 to 39 pass by
	// and 40 is the first to be filled in.
	if (dump->idx >= (int)dump->cb->words[2])
		err = rtnl_fdb_fill(dump->skb, dump->dev, addr, vid, NL_CB(dump->cb->request).portid,
				    dump->cb->request_hdr->nlmsg_seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI_MSG,
				    is_static ? NUD_NOARP : NUD_REACHABLE);
	// An entry that did not fit is not counted, so the next message begins with it.
	if (!err)
		dump->idx++;
	return err;
}

// Lets the port walk the switch's table and call dsa_slave_port_fdb_do_dump per entry. The count
// goes back to the caller even after an error, as a full message is the normal reason to stop
// early.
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

// The time stamping requests go to the switch when its driver implements them. Other requests, and
// these two without a driver operation, end up at phylink, which answers for the PHY.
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
	// Replacing the context's device makes the walk go on at the conduit. It comes after the
	// port's details were stored, since those describe the user device.
	ctx->dev = master;
	return 0;
}

// The address of this table doubles as the mark of a user device: dsa_slave_dev_check compares
// against it, so no other kind of device may use the table.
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
	.ndo_setup_tc = dsa_slave_setup_tc,
	.ndo_fdb_dump = dsa_slave_fdb_dump,
	.ndo_get_iflink = dsa_slave_get_iflink,
	.ndo_fill_forward_path = dsa_slave_fill_forward_path,
};

// Declared ahead because dsa_slave_create needs the table, while its handlers are defined further
// down.
const struct ethtool_ops *dsa_slave_ethtool_table(void);

static const struct device_type dsa_type = {.name = "dsa"};

// Accepts null and answers false for it. The notifier code calls this before touching the private
// area, which has this layout on user devices alone.
bool dsa_slave_dev_check(const struct net_device *dev) { return dev && dev->device_ops == &dsa_slave_netdev_ops; }

// The tagger's room and transmit; a tail tag needs linear frames.
void dsa_slave_setup_tagger(struct net_device *slave)
{
	struct dsa_port *dp = dsa_slave_to_port(slave);
	struct net_device *master = dsa_slave_to_master(slave);
	struct dsa_slave_priv *p = dsa_slave_priv_of(slave);
	const struct dsa_port *cpu_dp = dp->cpu_dp;
	const struct dsa_switch *ds = dp->ds;

	// The frame passes the tagger and then the conduit, so the room both need is added up: 8 bytes
	// for the tag and 16 for the conduit make 24. dsa_slave_xmit then reallocates at most once.
	slave->extra_headroom = (u16)(cpu_dp->tag_ops->needed_headroom + master->extra_headroom);
	slave->extra_tailroom = (u16)(cpu_dp->tag_ops->needed_tailroom + master->extra_tailroom);
	p->xmit = cpu_dp->tag_ops->xmit;

	// Replaces the whole feature set. The offloads come from what the conduit can do for stacked
	// devices. Transmit needs no queue lock, as the device has no queue and its counters are per
	// CPU.
	slave->features = master->vlan_inherit_features | NETDEV_FEAT(HW_TC_OFFLOAD) | NETDEV_FEAT(TX_LOCKLESS);
	slave->changeable_features |= NETDEV_FEAT(HW_TC_OFFLOAD);
	// A tail tag goes behind the last byte, which is simple to reach only in a linear buffer, so
	// the stack is kept from passing fragments.
	if (slave->extra_tailroom)
		slave->features &= ~(NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_SG_FRAGLIST));
	// Such a switch filters VLANs even while the port stands alone, so the 8021q layer has to
	// report its VLANs from the start.
	if (ds->needs_standalone_vlan_filtering)
		slave->features |= NETDEV_FEAT(RX_VLAN_FILTER);
}

static void dsa_slave_phylink_fixed_state(struct phylink_mac_desc *config, struct phylink_state *state)
{
	// phylink knows just the config embedded in the port, and the port around it is recovered from
	// that address. This holds because dsa_slave_phy_setup hands over dp->pl_config itself and not
	// a copy.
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

	// The port index serves as the bus address here, so port 3 looks for its PHY at address 3.
	slave_dev->phydev = mdiobus_get_phy(ds->user_mii_bus, addr);
	if (!slave_dev->phydev) {
		netdev_err(slave_dev, "no phy at %d\n", addr);
		return -ENODEV;
	}
	// Added to the flags the PHY already has, and before the connect, so that the PHY driver sees
	// them when it is attached.
	slave_dev->phydev->dev_flags |= flags;
	return phylink_connect_phy(dp->pl, slave_dev->phydev);
}

// Creates the port's phylink and connects a PHY to it. On success the port keeps the phylink until
// dsa_slave_destroy; on failure it is destroyed here and the caller has nothing to undo.
static int dsa_slave_phy_setup(struct net_device *slave_dev)
{
	struct dsa_port *dp = dsa_slave_to_port(slave_dev);
	struct dsa_switch *ds = dp->ds;
	u32 phy_flags = 0;
	int ret;

	dp->pl_config.dev = &slave_dev->dev;
	dp->pl_config.type = PHYLINK_NETDEV;
	// Must be filled in before the phylink is created, since that reads the config. Polling is
	// requested because the driver's registers are asked for the state instead of announcing a
	// change.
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
	// The fallback is for the one case of no PHY being described. Another error means there was a
	// description that could not be used, and it is passed on.
	if (ret == -ENODEV && ds->user_mii_bus)
		ret = dsa_slave_phy_connect(slave_dev, (int)dp->index, phy_flags);
	if (ret) {
		netdev_err(slave_dev, "failed to connect to PHY: %pe\n", ERR_PTR(ret));
		dsa_port_phylink_destroy(dp);
	}
	return ret;
}

// Builds the user device of a port and registers it under the conduit. The order matters: private
// data, tagger, PHY, MTU, registration and finally the link to the conduit, because a registered
// device can be opened at once. On failure the labels unwind this and the port ends without a
// device.
int dsa_slave_create(struct dsa_port *port)
{
	struct net_device *master = port->cpu_dp ? port->cpu_dp->master : nullptr;
	struct dsa_switch *ds = port->ds;
	const char *name = port->name;
	unsigned char assign_type = NAME_PREDICTABLE;
	struct net_device *slave_dev;
	struct dsa_slave_priv *p;
	int err;

	// Without a CPU port or its conduit there is no way for frames to leave, and the address and
	// features below could not be derived.
	if (!master)
		return -ENODEV;
	// A driver that names no queue count gets one queue. The value is stored in the switch, so
	// later users of the field see 1 as well.
	if (!ds->num_tx_queues)
		ds->num_tx_queues = 1;
	// With the pattern the kernel picks the first free number, and the assign type tells user
	// space that the name was enumerated and is not fixed.
	if (!name) {
		name = "eth%d";
		assign_type = NAME_ENUM;
	}
	slave_dev = alloc_netdev_mqs(sizeof(struct dsa_slave_priv), name, assign_type, ether_setup,
				     ds->num_tx_queues, 1);
	if (!slave_dev)
		return -ENOMEM;

	slave_dev->rtnl_link_ops = &dsa_link_ops;
	// A port with an address of its own uses it. Otherwise it shares the conduit's, and the assign
	// type is copied along so that user space sees where the address came from.
	if (!is_zero_ether_addr(port->mac)) {
		dev_addr_set(slave_dev, port->mac);
	} else {
		slave_dev->addr_assign_type = master->addr_assign_type;
		dev_addr_set(slave_dev, master->dev_addr);
	}
	// Frames go straight to the conduit, whose queue does the waiting; a queue here would delay
	// them twice.
	slave_dev->priv_flags |= PRIV_NO_QUEUE;
	// Without this flag the network core makes a device promiscuous as soon as it has secondary
	// unicast addresses. With a filtering switch the addresses are installed instead.
	if (dsa_switch_supports_uc_filtering(ds))
		slave_dev->priv_flags |= PRIV_UNICAST_FLT;
	slave_dev->device_ops = &dsa_slave_netdev_ops;
	slave_dev->ethtool_handlers = dsa_slave_ethtool_table();
	// dsa_slave_change_mtu uses this maximum, with the tag added, as one side of its limit.
	if (ds->ops->port_max_mtu)
		slave_dev->mtu_max = (u32)ds->ops->port_max_mtu(ds, (int)port->index);
	slave_dev->dev.type = &dsa_type;
	slave_dev->dev.parent = ds->dev;
	slave_dev->devlink_port = &port->devlink_port;
	slave_dev->dev.of_node = port->dn;
	slave_dev->vlan_inherit_features = master->vlan_inherit_features;

	p = dsa_slave_priv_of(slave_dev);
	slave_dev->pcpu_stats = alloc_percpu(struct sw_netstats);
	// Nothing but the device exists yet, and the port does not refer to it, so it is freed
	// directly instead of through the labels.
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
	// Must precede the MTU change below. Its walk over the tree skips ports without a device, so
	// the new port would not count towards the largest MTU.
	port->slave = slave_dev;

	dsa_slave_setup_tagger(slave_dev);
	// The link counts as down until phylink reports it up, so the stack does not send into a port
	// that is not connected.
	netif_carrier_off(slave_dev);

	// Done before registration, as the device may be opened the moment it is registered and then
	// needs its PHY and phylink.
	err = dsa_slave_phy_setup(slave_dev);
	if (err) {
		netdev_err(slave_dev, "error %d setting up PHY for tree %d, switch %d, port %d\n", err,
			   (int)ds->dst->index, (int)ds->index, (int)port->index);
		goto out_gcells;
	}

	// RTNL covers the MTU change, the registration and the link to the conduit, so others see the
	// device with its place in the stack complete.
	rtnl_lock();
	// Gives conduit and CPU port room for the tag. A driver without the operation is passed over
	// in silence, and another error is just a warning, as the port still works with its present
	// MTU.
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
	// Records that the device is stacked on the conduit. The notifier checks and the choice of a
	// new conduit read these links.
	err = netdev_upper_dev_link(master, slave_dev, nullptr);
	if (err) {
		unregister_netdevice(slave_dev);
		rtnl_unlock();
		goto out_phy;
	}
	rtnl_unlock();
	return 0;

// RTNL was released before the jump here and is taken again for the disconnect alone; the phylink
// is destroyed without it, as in dsa_slave_destroy.
out_phy:
	rtnl_lock();
	phylink_disconnect_phy(port->pl);
	rtnl_unlock();
	dsa_port_phylink_destroy(port);
out_gcells:
	// The cells go before the counters and the device, because received frames could still be
	// waiting in them.
	gro_cells_destroy(&p->gcells);
out_free:
	free_percpu(slave_dev->pcpu_stats);
	slave_dev->pcpu_stats = nullptr;
	free_netdev(slave_dev);
	port->slave = nullptr;
	return err;
}

// Takes the device down in the reverse order of dsa_slave_create. It must be called without RTNL,
// which it takes itself.
void dsa_slave_destroy(struct net_device *slave_dev)
{
	struct net_device *master = dsa_slave_to_master(slave_dev);
	struct dsa_slave_priv *p = dsa_slave_priv_of(slave_dev);

	netif_carrier_off(slave_dev);
	rtnl_lock();
	// A shutdown may have unlinked it already.
	if (master && netdev_has_upper_dev(master, slave_dev))
		netdev_upper_dev_unlink(master, slave_dev);
	// Unregistering closes a device that is still up, which runs dsa_slave_close. The PHY and the
	// phylink are therefore given up after this and not before.
	unregister_netdevice(slave_dev);
	phylink_disconnect_phy(p->dp->pl);
	// Dropping RTNL completes the unregistration and waits for the remaining users of the device.
	// The memory below may be freed only after that.
	rtnl_unlock();
	dsa_port_phylink_destroy(p->dp);
	gro_cells_destroy(&p->gcells);
	free_percpu(slave_dev->pcpu_stats);
	slave_dev->pcpu_stats = nullptr;
	free_netdev(slave_dev);
}

// Master change: the port moves to another conduit of its tree.
int dsa_slave_change_master(struct net_device *dev, struct net_device *master, struct netlink_ext_ack *extack)
{
	// Moves the device's place in the stack first and the switch port second, then adapts MTU and
	// address. Up to and including the switch's answer a failure restores the old link; after it,
	// problems are reported but the move stands.
	struct net_device *old_master = dsa_slave_to_master(dev);
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	struct adjacency *adj;
	int err, tmp;

	// Already there, so asking again costs nothing and succeeds even if the driver cannot change
	// conduits.
	if (master == old_master)
		return 0;
	if (!ds->ops->port_change_master) {
		nl_set_err_msg(extack, "dsa_core: Driver does not support changing DSA master");
		return -EOPNOTSUPP;
	}
	if (!dev_is_switch_conduit(master)) {
		nl_set_err_msg(extack, "dsa_core: Interface not eligible as DSA master");
		return -EOPNOTSUPP;
	}
	// The new conduit may carry user devices and bridges. Another upper, such as an unrelated
	// stacked device, would compete for the tagged frames, and the move is refused.
	list_for_each_entry (adj, &master->upper_adjacent, adj_link) {
		struct net_device *upper = adj->adj_dev;
		// A port going back from a LAG to a conduit in it (a LAG join
		// undone) meets the LAG as that conduit's upper.
		if (dsa_slave_dev_check(upper) || netif_is_bridge_master(upper) || upper == old_master)
			continue;
		nl_set_err_msg(extack, "dsa_core: Cannot join master with unknown uppers");
		return -EOPNOTSUPP;
	}
	// The new conduit must be up before the port's traffic moves to it.
	if (dev->flags & IFFLAG_UP) {
		err = dev_open(master, extack);
		if (err)
			return err;
	}
	// The old link is removed before the new one is made, so the device does not appear below two
	// conduits at once. RTNL keeps others from acting on the time in between.
	netdev_upper_dev_unlink(old_master, dev);
	err = netdev_upper_dev_link(master, dev, extack);
	if (err)
		goto out_revert_old_master_unlink;
	err = dsa_port_change_master(dp, master, extack);
	if (err)
		goto out_revert_master_link;
	// The new conduit may have another MTU than the old one. Setting the port's own MTU again runs
	// the calculation for the tree against the new conduit.
	err = dsa_slave_change_mtu(dev, (int)dev->mtu);
	if (err && err != -EOPNOTSUPP)
		netdev_warn(dev, "nonfatal error updating MTU with new master: %pe\n", ERR_PTR(err));
	// A port without an address of its own shows its conduit's.
	if (is_zero_ether_addr(dp->mac)) {
		dev->addr_assign_type = master->addr_assign_type;
		dev_addr_set(dev, master->dev_addr);
	}
	return 0;

out_revert_master_link:
	netdev_upper_dev_unlink(master, dev);
out_revert_old_master_unlink:
	// Puts the device back under the old conduit. If that fails as well it is just logged, because
	// the caller needs the error that caused the return.
	tmp = netdev_upper_dev_link(old_master, dev, nullptr);
	if (tmp)
		netdev_err(dev, "failed to relink to the old master: %pe\n", ERR_PTR(tmp));
	return err;
}

// ethtool.

static void dsa_slave_get_drvinfo(struct net_device *, struct ethtool_drvinfo *drvinfo)
{
	strscpy(drvinfo->driver, "dsa", sizeof(drvinfo->driver));
	strscpy(drvinfo->fw_version, "N/A", sizeof(drvinfo->fw_version));
	strscpy(drvinfo->bus_info, "platform", sizeof(drvinfo->bus_info));
}

// The length tells ethtool how large a buffer to allocate for dsa_slave_get_regs, which relies on
// it and does no check of its own.
static int dsa_slave_get_regs_len(struct net_device *dev)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->get_regs_len)
		return -EOPNOTSUPP;
	return ds->ops->get_regs_len(ds, (int)dp->index);
}

static void dsa_slave_get_regs(struct net_device *dev, struct ethtool_regs *regs, void *data)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_regs)
		ds->ops->get_regs(ds, (int)dp->index, regs, data);
}

// Autonegotiation, pause and link settings belong to the port's phylink, which knows both the MAC
// and the PHY. This handler and the next four just find the instance and pass the request on.
static int dsa_slave_nway_reset(struct net_device *dev) { return phylink_ethtool_nway_reset(dsa_slave_to_port(dev)->pl); }

static void dsa_slave_get_pauseparam(struct net_device *dev, struct ethtool_pauseparam *pause)
{
	phylink_ethtool_get_pauseparam(dsa_slave_to_port(dev)->pl, pause);
}

static int dsa_slave_set_pauseparam(struct net_device *dev, struct ethtool_pauseparam *pause)
{
	return phylink_ethtool_set_pauseparam(dsa_slave_to_port(dev)->pl, pause);
}

static int dsa_slave_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	return phylink_ethtool_ksettings_get(dsa_slave_to_port(dev)->pl, cmd);
}

static int dsa_slave_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *cmd)
{
	return phylink_ethtool_ksettings_set(dsa_slave_to_port(dev)->pl, cmd);
}

// The device's own counters lead the statistics; the switch's follow.
static const char dsa_slave_stat_names[][ETH_GSTRING_LEN] = {"tx_packets", "tx_bytes", "rx_packets", "rx_bytes"};
// Ties three things together: the names above, the totals in dsa_slave_get_ethtool_stats and the
// offset at which the switch's counters begin. A new counter has to be added in the same position
// in each; the assertion below checks the names alone.
#define DSA_SLAVE_NSTATS 4
static_assert(sizeof(dsa_slave_stat_names) / ETH_GSTRING_LEN == DSA_SLAVE_NSTATS);

// The buffers for names and values are sized by this count, so it must agree with both. A driver
// that reports 30 counters gives 4 + 30 = 34, and a negative answer from it is returned as the
// error.
static int dsa_slave_get_sset_count(struct net_device *dev, int sset)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (sset == ETH_SS_STATS) {
		int count = DSA_SLAVE_NSTATS;
		if (ds->ops->get_sset_count) {
			int err = ds->ops->get_sset_count(ds, (int)dp->index, sset);
			if (err < 0)
				return err;
			count += err;
		}
		return count;
	}
	if (sset == ETH_SS_TEST)
		return net_selftest_get_count();
	return -EOPNOTSUPP;
}

static void dsa_slave_get_strings(struct net_device *dev, u32 stringset, u8 *data)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (stringset == ETH_SS_STATS) {
		// The copy covers four fixed-length names, unused bytes included. The switch's names start
		// right behind them, so name and value number 4 are both the driver's first.
		memcpy(data, dsa_slave_stat_names, sizeof(dsa_slave_stat_names));
		if (ds->ops->get_strings)
			ds->ops->get_strings(ds, (int)dp->index, stringset, data + sizeof(dsa_slave_stat_names));
	} else if (stringset == ETH_SS_TEST) {
		net_selftest_get_strings(data);
	}
}

static void dsa_slave_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *, u64 *data)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	u64 totals[DSA_SLAVE_NSTATS] = {};
	int cpu;

	// Goes over the possible CPUs and not just those online, as a CPU that was taken offline keeps
	// the frames it counted.
	for_each_possible_cpu (cpu) {
		auto *s = per_cpu_ptr((struct sw_netstats *)dev->pcpu_stats, cpu);
		u64 tx_packets, tx_bytes, rx_packets, rx_bytes;
		unsigned int start;
		// Reads the four counters again if the CPU updated them meanwhile. They go to locals
		// first, so a discarded attempt adds nothing to the totals.
		do {
			start = read_seqcount_begin(&s->syncp);
			tx_packets = s->tx_packets;
			tx_bytes = s->tx_bytes;
			rx_packets = s->rx_packets;
			rx_bytes = s->rx_bytes;
		} while (read_seqcount_retry(&s->syncp, start));
		// The order must be that of the names: sent packets and bytes, then received packets and
		// bytes.
		totals[0] += tx_packets;
		totals[1] += tx_bytes;
		totals[2] += rx_packets;
		totals[3] += rx_bytes;
	}
	memcpy(data, totals, sizeof(totals));
	// The driver writes behind the four totals and needs no knowledge of them.
	if (ds->ops->get_ethtool_stats)
		ds->ops->get_ethtool_stats(ds, (int)dp->index, data + DSA_SLAVE_NSTATS);
}

static void dsa_slave_net_selftest(struct net_device *dev, struct ethtool_test *etest, u64 *buf)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->self_test) {
		ds->ops->self_test(ds, (int)dp->index, etest, buf);
		return;
	}
	net_selftest(dev, etest, buf);
}

// The PHY is told first, through phylink, and then the switch. The value returned is the switch's,
// with -EOPNOTSUPP when its driver has no such operation.
static int dsa_slave_set_wol(struct net_device *dev, struct ethtool_wolinfo *w)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	phylink_ethtool_set_wol(dp->pl, w);
	if (!ds->ops->set_wol)
		return -EOPNOTSUPP;
	return ds->ops->set_wol(ds, (int)dp->index, w);
}

// Both fill the same structure, phylink first, so the driver sees what the PHY reported and can
// add to it.
static void dsa_slave_get_wol_both(struct net_device *dev, struct ethtool_wolinfo *w)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	phylink_ethtool_get_wol(dp->pl, w);
	if (ds->ops->get_wol)
		ds->ops->get_wol(ds, (int)dp->index, w);
}

// A length given with the chip's data wins over the driver's. Zero means there is no EEPROM to
// read.
static int dsa_slave_get_eeprom_len(struct net_device *dev)
{
	struct dsa_switch *ds = dsa_slave_to_port(dev)->ds;

	if (ds->chip_data && ds->chip_data->eeprom_len)
		return ds->chip_data->eeprom_len;
	return ds->ops->get_eeprom_len ? ds->ops->get_eeprom_len(ds) : 0;
}

static int dsa_slave_get_eeprom(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data)
{
	struct dsa_switch *ds = dsa_slave_to_port(dev)->ds;

	return ds->ops->get_eeprom ? ds->ops->get_eeprom(ds, eeprom, data) : -EOPNOTSUPP;
}

static int dsa_slave_set_eeprom(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data)
{
	struct dsa_switch *ds = dsa_slave_to_port(dev)->ds;

	return ds->ops->set_eeprom ? ds->ops->set_eeprom(ds, eeprom, data) : -EOPNOTSUPP;
}

// In this and the other statistics handlers that return nothing, a missing driver operation leaves
// the caller's structure untouched. Handlers that return a value answer -EOPNOTSUPP instead.
static void dsa_slave_get_pause_stats(struct net_device *dev, struct ethtool_pause_stats *stats)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_pause_stats)
		ds->ops->get_pause_stats(ds, (int)dp->index, stats);
}

static int dsa_slave_get_rxnfc(struct net_device *dev, struct ethtool_rxnfc *nfc, u32 *rule_locs)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	return ds->ops->get_rxnfc ? ds->ops->get_rxnfc(ds, (int)dp->index, nfc, rule_locs) : -EOPNOTSUPP;
}

static int dsa_slave_set_rxnfc(struct net_device *dev, struct ethtool_rxnfc *nfc)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	return ds->ops->set_rxnfc ? ds->ops->set_rxnfc(ds, (int)dp->index, nfc) : -EOPNOTSUPP;
}

static int dsa_slave_get_ts_info(struct net_device *dev, struct ethtool_ts_info *ts)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	return ds->ops->get_ts_info ? ds->ops->get_ts_info(ds, (int)dp->index, ts) : -EOPNOTSUPP;
}

// EEE needs a PHY and phylink; the MAC side is the switch's.
static int dsa_slave_get_eee(struct net_device *dev, struct ethtool_eee *e)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (!dev->phydev || !dp->pl)
		return -ENODEV;
	if (!ds->ops->get_mac_eee)
		return -EOPNOTSUPP;
	// The switch's side goes first and its error ends the call; phylink then completes the same
	// structure from the PHY.
	int err = ds->ops->get_mac_eee(ds, (int)dp->index, e);
	return err ? err : phylink_ethtool_get_eee(dp->pl, e);
}

static int dsa_slave_set_eee(struct net_device *dev, struct ethtool_eee *e)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (!dev->phydev || !dp->pl)
		return -ENODEV;
	if (!ds->ops->set_mac_eee)
		return -EOPNOTSUPP;
	// The PHY is configured after the MAC side accepted the settings, so a refusal by the switch
	// leaves the PHY as it was.
	int err = ds->ops->set_mac_eee(ds, (int)dp->index, e);
	return err ? err : phylink_ethtool_set_eee(dp->pl, e);
}

static void dsa_slave_get_eth_phy_stats(struct net_device *dev, struct ethtool_eth_phy_stats *stats)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_eth_phy_stats)
		ds->ops->get_eth_phy_stats(ds, (int)dp->index, stats);
}

static void dsa_slave_get_eth_mac_stats(struct net_device *dev, struct ethtool_eth_mac_stats *stats)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_eth_mac_stats)
		ds->ops->get_eth_mac_stats(ds, (int)dp->index, stats);
}

static void dsa_slave_get_eth_ctrl_stats(struct net_device *dev, struct ethtool_eth_ctrl_stats *stats)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_eth_ctrl_stats)
		ds->ops->get_eth_ctrl_stats(ds, (int)dp->index, stats);
}

static void dsa_slave_get_rmon_stats(struct net_device *dev, struct ethtool_rmon_stats *stats,
				     const struct ethtool_rmon_hist_range **ranges)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_rmon_stats)
		ds->ops->get_rmon_stats(ds, (int)dp->index, stats, ranges);
}

static int dsa_slave_get_mm(struct net_device *dev, struct ethtool_mm_state *state)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	return ds->ops->get_mm ? ds->ops->get_mm(ds, (int)dp->index, state) : -EOPNOTSUPP;
}

static int dsa_slave_set_mm(struct net_device *dev, struct ethtool_mm_cfg *cfg, struct netlink_ext_ack *extack)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	return ds->ops->set_mm ? ds->ops->set_mm(ds, (int)dp->index, cfg, extack) : -EOPNOTSUPP;
}

static void dsa_slave_get_mm_stats(struct net_device *dev, struct ethtool_mm_stats *stats)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->get_mm_stats)
		ds->ops->get_mm_stats(ds, (int)dp->index, stats);
}

static const struct ethtool_ops dsa_slave_ethtool_ops = {
	.get_drvinfo = dsa_slave_get_drvinfo,
	.get_regs_len = dsa_slave_get_regs_len,
	.get_regs = dsa_slave_get_regs,
	.get_wol = dsa_slave_get_wol_both,
	.set_wol = dsa_slave_set_wol,
	.nway_reset = dsa_slave_nway_reset,
	.get_link = ethtool_op_get_link,
	.get_eeprom_len = dsa_slave_get_eeprom_len,
	.get_eeprom = dsa_slave_get_eeprom,
	.set_eeprom = dsa_slave_set_eeprom,
	.get_pause_stats = dsa_slave_get_pause_stats,
	.get_pauseparam = dsa_slave_get_pauseparam,
	.set_pauseparam = dsa_slave_set_pauseparam,
	.self_test = dsa_slave_net_selftest,
	.get_strings = dsa_slave_get_strings,
	.get_ethtool_stats = dsa_slave_get_ethtool_stats,
	.get_sset_count = dsa_slave_get_sset_count,
	.get_rxnfc = dsa_slave_get_rxnfc,
	.set_rxnfc = dsa_slave_set_rxnfc,
	.get_ts_info = dsa_slave_get_ts_info,
	.get_eee = dsa_slave_get_eee,
	.set_eee = dsa_slave_set_eee,
	.get_link_ksettings = dsa_slave_get_link_ksettings,
	.set_link_ksettings = dsa_slave_set_link_ksettings,
	.get_eth_phy_stats = dsa_slave_get_eth_phy_stats,
	.get_eth_mac_stats = dsa_slave_get_eth_mac_stats,
	.get_eth_ctrl_stats = dsa_slave_get_eth_ctrl_stats,
	.get_rmon_stats = dsa_slave_get_rmon_stats,
	.get_mm = dsa_slave_get_mm,
	.set_mm = dsa_slave_set_mm,
	.get_mm_stats = dsa_slave_get_mm_stats,
};

const struct ethtool_ops *dsa_slave_ethtool_table(void) { return &dsa_slave_ethtool_ops; }

// Traffic control: matchall mirrors and policers, flower rules.

// The protocol of a rule that matches every frame.
#define DSA_MALL_ALL_PROTOCOLS 0x0003

struct dsa_mall_tc_entry {
	struct list_head list;
	// The identity tc gives the rule. The request to destroy it brings the same value, by which
	// dsa_slave_mall_tc_entry_find gets back to the entry.
	unsigned long cookie;
	// Tells which member of the union is valid, so it must be set along with that member and
	// tested before reading it.
	enum { DSA_PORT_MALL_MIRROR = 0, DSA_PORT_MALL_POLICER = 1 } type;
	union {
		struct dsa_mall_mirror_tc_entry mirror;
		struct dsa_mall_policer_tc_entry policer;
	};
};

// Returns null for a rule that was not offloaded here, which the destroy path treats as nothing to
// do.
static struct dsa_mall_tc_entry *dsa_slave_mall_tc_entry_find(struct net_device *dev, unsigned long cookie)
{
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	struct dsa_mall_tc_entry *e;

	list_for_each_entry (e, &p->mall_tc_list, list)
		if (e->cookie == cookie)
			return e;
	return nullptr;
}

// Tests that the whole mask is present, not just one bit of it. A rule that insists on one
// particular kind of statistics is refused, since the switch could not promise it.
static bool dsa_slave_hw_stats_ok(struct flow_action_entry *act, struct netlink_ext_ack *extack)
{
	if ((act->hw_stats & FLOW_ACTION_HW_STATS_ANY) == FLOW_ACTION_HW_STATS_ANY)
		return true;
	nl_set_err_msg(extack, "dsa_core: Driver supports only default HW stats type \"any\"");
	return false;
}

// Offloads a mirror to another user port. The entry is allocated and filled first, then offered to
// the driver, and joins the list when the driver has accepted it.
static int dsa_slave_add_cls_matchall_mirred(struct net_device *dev, struct tc_cls_matchall_offload *cls,
					     bool ingress)
{
	struct netlink_ext_ack *extack = cls->common.extack;
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	struct dsa_switch *ds = dp->ds;
	struct flow_action_entry *act = &cls->rule->action.entries[0];
	struct dsa_mall_tc_entry *e;
	int err;

	if (!ds->ops->port_mirror_add)
		return -EOPNOTSUPP;
	if (!dsa_slave_hw_stats_ok(act, extack))
		return -EOPNOTSUPP;
	// The destination has to be a user device, because the switch is given a port number and can
	// copy frames to its own ports only.
	struct net_device *to = flow_action_entry_mirred(act)->dev;
	if (!to)
		return -EINVAL;
	if (!dsa_slave_dev_check(to))
		return -EOPNOTSUPP;
	e = (struct dsa_mall_tc_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->cookie = cls->cookie;
	e->type = dsa_mall_tc_entry::DSA_PORT_MALL_MIRROR;
	e->mirror.to_local_port = (u8)dsa_slave_to_port(to)->index;
	e->mirror.ingress = ingress;
	err = ds->ops->port_mirror_add(ds, (int)dp->index, &e->mirror, ingress, extack);
	if (err) {
		kfree(e);
		return err;
	}
	list_add_tail(&e->list, &p->mall_tc_list);
	return 0;
}

// Offloads a rate limit for the whole port. Because the driver's delete operation names just the
// port, there can be one policer per port, received traffic only.
static int dsa_slave_add_cls_matchall_police(struct net_device *dev, struct tc_cls_matchall_offload *cls,
					     bool ingress)
{
	struct netlink_ext_ack *extack = cls->common.extack;
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_slave_priv *p = dsa_slave_priv_of(dev);
	struct dsa_switch *ds = dp->ds;
	struct flow_action_entry *act = &cls->rule->action.entries[0];
	struct dsa_mall_tc_entry *e;
	int err;

	if (!ds->ops->port_policer_add) {
		nl_set_err_msg(extack, "dsa_core: Policing offload not implemented");
		return -EOPNOTSUPP;
	}
	if (!ingress) {
		nl_set_err_msg(extack, "dsa_core: Only supported on ingress qdisc");
		return -EOPNOTSUPP;
	}
	if (!dsa_slave_hw_stats_ok(act, extack))
		return -EOPNOTSUPP;
	// Looks at the type alone, whatever the cookie, so a policer has to be destroyed before
	// another is added.
	list_for_each_entry (e, &p->mall_tc_list, list) {
		if (e->type == dsa_mall_tc_entry::DSA_PORT_MALL_POLICER) {
			nl_set_err_msg(extack, "dsa_core: Only one port policer allowed");
			return -EEXIST;
		}
	}
	e = (struct dsa_mall_tc_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->cookie = cls->cookie;
	e->type = dsa_mall_tc_entry::DSA_PORT_MALL_POLICER;
	// The two numbers are copied, as the rule belongs to tc and the entry outlives this call.
	e->policer.burst = flow_action_entry_police(act)->burst;
	e->policer.rate_bytes_per_sec = flow_action_entry_police(act)->rate_bytes_ps;
	err = ds->ops->port_policer_add(ds, (int)dp->index, &e->policer);
	if (err) {
		kfree(e);
		return err;
	}
	list_add_tail(&e->list, &p->mall_tc_list);
	return 0;
}

static int dsa_slave_add_cls_matchall(struct net_device *dev, struct tc_cls_matchall_offload *cls, bool ingress)
{
	struct flow_rule *rule = cls->rule;

	// Exactly one action can be mapped to a mirror or a policer; a rule with two would be carried
	// out in part, so it is left to software.
	if (!rule || rule->action.num_entries != 1)
		return -EOPNOTSUPP;
	u32 id = rule->action.entries[0].id;
	// Only a mirror of every protocol, or a policer of any.
	if (id == FLOW_ACTION_MIRRED && cls->common.protocol == cpu_to_be16(DSA_MALL_ALL_PROTOCOLS))
		return dsa_slave_add_cls_matchall_mirred(dev, cls, ingress);
	if (id == FLOW_ACTION_POLICE)
		return dsa_slave_add_cls_matchall_police(dev, cls, ingress);
	return -EOPNOTSUPP;
}

// Takes the entry off the list, tells the switch and frees the entry. It returns nothing, so the
// rule is forgotten here even if the driver has no delete operation.
static void dsa_slave_del_cls_matchall(struct net_device *dev, struct tc_cls_matchall_offload *cls)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	struct dsa_mall_tc_entry *e = dsa_slave_mall_tc_entry_find(dev, cls->cookie);

	if (!e)
		return;
	list_del(&e->list);
	if (e->type == dsa_mall_tc_entry::DSA_PORT_MALL_MIRROR) {
		if (ds->ops->port_mirror_del)
			ds->ops->port_mirror_del(ds, (int)dp->index, &e->mirror);
	} else if (ds->ops->port_policer_del) {
		ds->ops->port_policer_del(ds, (int)dp->index);
	}
	kfree(e);
}

static int dsa_slave_setup_tc_cls_matchall(struct net_device *dev, struct tc_cls_matchall_offload *cls, bool ingress)
{
	// The switch has no notion of chains, so a rule outside chain 0 stays in software.
	if (cls->common.chain_index)
		return -EOPNOTSUPP;
	switch (cls->command) {
	case TC_CLSMATCHALL_REPLACE:
		return dsa_slave_add_cls_matchall(dev, cls, ingress);
	case TC_CLSMATCHALL_DESTROY:
		dsa_slave_del_cls_matchall(dev, cls);
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

// Flower rules are passed to the driver as they are. Nothing is recorded here, unlike for matchall
// rules, so the driver has to find a rule again on delete and statistics.
static int dsa_slave_setup_tc_cls_flower(struct net_device *dev, struct flow_cls_offload *cls, bool ingress)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	int port = (int)dp->index;

	switch (cls->command) {
	case FLOW_CLS_REPLACE:
		return ds->ops->cls_flower_add ? ds->ops->cls_flower_add(ds, port, cls, ingress) : -EOPNOTSUPP;
	case FLOW_CLS_DESTROY:
		return ds->ops->cls_flower_del ? ds->ops->cls_flower_del(ds, port, cls, ingress) : -EOPNOTSUPP;
	case FLOW_CLS_STATS:
		return ds->ops->cls_flower_stats ? ds->ops->cls_flower_stats(ds, port, cls, ingress) : -EOPNOTSUPP;
	default:
		return -EOPNOTSUPP;
	}
}

static int dsa_slave_setup_tc_block_cb(enum tc_setup_type type, void *type_data, void *cb_priv, bool ingress)
{
	struct net_device *dev = (struct net_device *)cb_priv;

	// The user can switch this feature off, as dsa_slave_setup_tagger lists it as changeable. New
	// rules are then refused for the hardware.
	if (!(dev->features & NETDEV_FEAT(HW_TC_OFFLOAD)))
		return -EOPNOTSUPP;
	switch ((int)type) {
	case TC_SETUP_CLSMATCHALL:
		return dsa_slave_setup_tc_cls_matchall(dev, (struct tc_cls_matchall_offload *)type_data, ingress);
	case TC_SETUP_CLSFLOWER:
		return dsa_slave_setup_tc_cls_flower(dev, (struct flow_cls_offload *)type_data, ingress);
	default:
		return -EOPNOTSUPP;
	}
}

// The block callback has no argument for the direction, so there is one function per direction and
// the choice is made when the block is bound.
static int dsa_slave_setup_tc_block_cb_ig(enum tc_setup_type type, void *type_data, void *cb_priv)
{
	return dsa_slave_setup_tc_block_cb(type, type_data, cb_priv, true);
}

static int dsa_slave_setup_tc_block_cb_eg(enum tc_setup_type type, void *type_data, void *cb_priv)
{
	return dsa_slave_setup_tc_block_cb(type, type_data, cb_priv, false);
}

// Every user port's block bindings, on one list.
static LIST_HEAD(dsa_slave_block_cb_list);

static int dsa_slave_setup_tc_block(struct net_device *dev, struct flow_block_offload *f)
{
	flow_setup_cb_t *cb;

	if (f->binder_type == FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
		cb = dsa_slave_setup_tc_block_cb_ig;
	else if (f->binder_type == FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS)
		cb = dsa_slave_setup_tc_block_cb_eg;
	else
		return -EOPNOTSUPP;
	// The device is passed twice: once as the identity that finds the binding again on unbind,
	// once as the private pointer the callbacks get. The last argument is false because egress
	// blocks are allowed too.
	return flow_block_cb_setup_simple(f, &dsa_slave_block_cb_list, cb, dev, dev, false);
}

// Splits the requests three ways: filter blocks are handled here, flow table offload is done by
// the conduit, and the rest, such as queueing disciplines, goes to the switch driver.
int dsa_slave_setup_tc(struct net_device *dev, int type, void *type_data)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	if (type == TC_SETUP_BLOCK)
		return dsa_slave_setup_tc_block(dev, (struct flow_block_offload *)type_data);
	if (type == TC_SETUP_FT) {
		// Frames of a flow table enter and leave the host through the conduit, so its driver is
		// the one that can forward them. A conduit without tc support cannot.
		struct net_device *master = dsa_slave_to_master(dev);
		if (!master->device_ops->ndo_setup_tc)
			return -EOPNOTSUPP;
		return master->device_ops->ndo_setup_tc(master, type, type_data);
	}
	if (!ds->ops->port_setup_tc)
		return -EOPNOTSUPP;
	return ds->ops->port_setup_tc(ds, (int)dp->index, type, type_data);
}

// The user ports' events.

static bool dsa_slave_dev_is_vlan_aware_bridge_member(const struct net_device *dev)
{
	// False both for a port without a bridge and for one whose bridge ignores VLANs.
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct net_device *br = dsa_port_bridge_dev_get(dp);
	return br && br_vlan_enabled(br);
}

static int dsa_slave_prechangeupper_sanity_check(struct net_device *dev, struct dev_notifier_upper_info *info)
{
	struct netlink_ext_ack *extack = info->info.extack;
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;

	// The driver is asked first and can veto the change before the general checks run.
	if (ds->ops->port_prechangeupper) {
		int err = ds->ops->port_prechangeupper(ds, (int)dp->index, info);
		if (err)
			return err;
	}
	// A VLAN cannot belong to the bridge and to a device on top of the port at once. If the bridge
	// has VLAN 100, adding lan0.100 on a member port gives -EBUSY. dsa_slave_vlan_add guards the
	// opposite order.
	if (is_vlan_dev(info->upper_dev) && info->linking && dsa_slave_dev_is_vlan_aware_bridge_member(dev)) {
		struct bridge_vid_info br_info;
		if (!br_vlan_get_info(dsa_port_bridge_dev_get(dp), vlan_dev_vlan_id(info->upper_dev), &br_info)) {
			nl_set_err_msg(extack, "dsa_core: This VLAN is already configured by the bridge");
			return -EBUSY;
		}
	}
	return 0;
}

// Here the device is a VLAN upper, say lan0.10, about to join a bridge. If lan0 is itself in a
// VLAN-aware bridge the switch would have to place the same frames in two bridges, so this is
// refused.
static int dsa_slave_check_8021q_upper(struct net_device *dev, struct dev_notifier_upper_info *info)
{
	struct net_device *real = vlan_dev_real_dev(dev);

	if (!info->linking || !netif_is_bridge_master(info->upper_dev) || !dsa_slave_dev_check(real))
		return 0;
	if (!dsa_slave_dev_is_vlan_aware_bridge_member(real))
		return 0;
	nl_set_err_msg(info->info.extack, "dsa_core: Cannot enslave VLAN device into VLAN aware bridge");
	return -EINVAL;
}

// Checks a LAG a conduit is about to join: the members already in it must be conduits, and of one
// tree. A LAG without members passes.
static int dsa_lag_conduit_check(struct net_device *lag, struct netlink_ext_ack *extack)
{
	struct dsa_switch_tree *dst = nullptr;
	struct adjacency *adj;

	list_for_each_entry (adj, &lag->lower_adjacent, adj_link) {
		struct net_device *lower = adj->adj_dev;
		if (!dsa_master_in_use(lower)) {
			nl_set_err_msg(extack, "dsa_core: All LAG ports must be eligible as DSA masters");
			return -EINVAL;
		}
		// Valid to follow, since the test above made sure the member is a conduit and so has a CPU
		// port. The first member sets the tree the later ones are compared with.
		struct dsa_switch_tree *lower_dst = ((struct dsa_port *)lower->dsa_port_data)->ds->dst;
		if (dst && dst != lower_dst) {
			nl_set_err_msg(extack, "dsa_core: LAG contains DSA masters of disjoint switch trees");
			return -EINVAL;
		}
		dst = lower_dst;
	}
	return 0;
}

static int dsa_master_prechangeupper_sanity_check(struct net_device *master, struct dev_notifier_upper_info *info)
{
	struct net_device *upper = info->upper_dev;

	// Leaving is not restricted. User devices and bridges above a conduit are accepted here; the
	// bridge case has a check of its own that looks at the other members.
	if (!info->linking || dsa_slave_dev_check(upper) || netif_is_bridge_master(upper))
		return 0;
	if (netif_is_lag_master(upper))
		return dsa_lag_conduit_check(upper, info->info.extack);
	nl_set_err_msg(info->info.extack, "dsa_core: DSA master cannot join unknown upper interfaces");
	return -EBUSY;
}

static int dsa_lag_master_prechangelower_sanity_check(struct net_device *dev, struct dev_notifier_upper_info *info)
{
	struct netlink_ext_ack *extack = info->info.extack;
	struct net_device *lag = info->upper_dev;

	// Concerns only a LAG that already serves as a conduit. Members joining it would receive
	// tagged frames, so they have to be conduits themselves.
	if (!info->linking || !netif_is_lag_master(lag) || !dsa_master_in_use(lag))
		return 0;
	if (!dsa_master_in_use(dev)) {
		nl_set_err_msg(extack, "Only DSA masters can join a LAG DSA master");
		return -EINVAL;
	}
	// Comparing with the first member is enough, because the later ones had to pass the same
	// comparison when they joined.
	struct adjacency *first = list_first_entry_or_null(&lag->lower_adjacent, struct adjacency, adj_link);
	if (first && dsa_master_in_use(first->adj_dev) &&
	    ((struct dsa_port *)first->adj_dev->dsa_port_data)->ds->dst != ((struct dsa_port *)dev->dsa_port_data)->ds->dst) {
		nl_set_err_msg(extack, "Interface is DSA master for a different switch tree than this LAG");
		return -EINVAL;
	}
	return 0;
}

// Frames between a conduit and a foreign device would be bridged in
// software past the switch's own forwarding: refused.
static int dsa_bridge_prechangelower_sanity_check(struct net_device *new_lower, struct dev_notifier_upper_info *info)
{
	struct net_device *br = info->upper_dev;
	struct adjacency *adj;

	if (!info->linking || !netif_is_bridge_master(br))
		return 0;
	// Compares the newcomer with each port already in the bridge. A pair without a conduit in it
	// is no concern of this check.
	list_for_each_entry (adj, &br->lower_adjacent, adj_link) {
		struct net_device *lower = adj->adj_dev;
		if (!dsa_master_in_use(new_lower) && !dsa_master_in_use(lower))
			continue;
		struct netdev_phys_item_id a = {}, b = {};
		// A pair with a conduit is allowed when both sides report the same parent id, that is,
		// when one piece of hardware forwards between them. Both lookups must succeed and the
		// lengths agree before the bytes are compared.
		bool same = !dev_get_port_parent_id(new_lower, &a, true) && !dev_get_port_parent_id(lower, &b, true) &&
			    a.id_len == b.id_len && !memcmp(a.id, b.id, a.id_len);
		if (!same) {
			nl_set_err_msg(info->info.extack, "Cannot do software bridging with a DSA master");
			return -EINVAL;
		}
	}
	return 0;
}

// Withdraws the bridge-port offload of a port about to leave a bridge (or a bridged LAG).
static void dsa_slave_prechangeupper(struct net_device *dev, struct dev_notifier_upper_info *info)
{
	// Runs before the link is broken, while the bridge or LAG can still be reached from the port.
	// Joining needs no preparation.
	struct dsa_port *dp = dsa_slave_to_port(dev);

	if (info->linking)
		return;
	if (netif_is_bridge_master(info->upper_dev))
		dsa_port_pre_bridge_leave(dp, info->upper_dev);
	else if (netif_is_lag_master(info->upper_dev) && dp->bridge)
		dsa_port_pre_lag_leave(dp, info->upper_dev);
}

// Carries out the change that the earlier event announced. The result is in notifier form, and it
// stays NOTIFY_DONE for an upper that is neither a bridge nor a LAG.
static int dsa_slave_changeupper(struct net_device *dev, struct dev_notifier_upper_info *info)
{
	struct netlink_ext_ack *extack = info->info.extack;
	struct dsa_port *dp = dsa_slave_to_port(dev);
	int err = NOTIFY_DONE;

	if (netif_is_bridge_master(info->upper_dev)) {
		if (info->linking) {
			err = dsa_port_bridge_join(dp, info->upper_dev, extack);
			// Comes after the join, because normalisation finds the partners by comparing the
			// port's bridge pointer with theirs.
			if (!err && dp->ds->mtu_enforcement_ingress)
				dsa_bridge_mtu_normalization(dp);
			// A switch that cannot offload the bridge does not prevent the membership: the error
			// is cleared, a note is left for the user and the bridge forwards for this port in
			// software.
			if (err == -EOPNOTSUPP) {
				dsa_set_err_msg_weak(extack, "dsa_core: Offloading not supported");
				err = 0;
			}
			err = notifier_from_errno(err);
		} else {
			dsa_port_bridge_leave(dp, info->upper_dev);
			err = NOTIFY_OK;
		}
	} else if (netif_is_lag_master(info->upper_dev)) {
		if (info->linking) {
			err = dsa_port_lag_join(dp, info->upper_dev, (struct netdev_lag_upper_info *)info->upper_info,
						extack);
			if (err == -EOPNOTSUPP) {
				dsa_set_err_msg_weak(extack, "dsa_core: Offloading not supported");
				err = 0;
			}
			err = notifier_from_errno(err);
		} else {
			dsa_port_lag_leave(dp, info->upper_dev);
			err = NOTIFY_OK;
		}
	}
	return err;
}

// When a LAG of user ports changes its upper the event names the LAG, so it is repeated for the
// user ports below. Ports whose LAG is not offloaded are skipped. After the change the first error
// ends the walk.
static int dsa_slave_lag_for_each_lower(struct net_device *lag_dev, struct dev_notifier_upper_info *info, bool pre)
{
	struct adjacency *adj;

	list_for_each_entry (adj, &lag_dev->lower_adjacent, adj_link) {
		struct net_device *lower = adj->adj_dev;
		if (!dsa_slave_dev_check(lower) || !dsa_slave_to_port(lower)->lag)
			continue;
		if (pre) {
			dsa_slave_prechangeupper(lower, info);
			continue;
		}
		int err = dsa_slave_changeupper(lower, info);
		if (notifier_to_errno(err))
			return err;
	}
	return NOTIFY_DONE;
}

// The tree's user ports whose frames leave through master.
static unsigned int dsa_master_user_ports(struct dsa_switch_tree *dst, const struct net_device *master,
					  struct dsa_port **out)
{
	// Meant to be called twice: with a null array it just counts, then it fills an array of that
	// size. RTNL must be held across both calls so that the set stays the same.
	unsigned int n = 0;
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst) {
		if (!dsa_port_is_user(dp) || !dp->slave || dsa_port_to_master(dp) != master)
			continue;
		if (out)
			out[n] = dp;
		n++;
	}
	return n;
}

// Used while undoing or leaving, where there is no user request to answer, hence no extended
// error. A failure is logged and the caller goes on with the next port.
static void dsa_master_restore_port(struct dsa_port *dp, struct net_device *master)
{
	int err = dsa_slave_change_master(dp->slave, master, nullptr);

	if (err)
		netdev_err(dp->slave, "failed to restore master to %s: %pe\n", master->name, ERR_PTR(err));
}

// A conduit joining a LAG hands its user ports to the LAG, all or none.
static int dsa_master_lag_join(struct net_device *master, struct net_device *lag_dev,
			       struct dev_notifier_upper_info *info)
{
	struct netlink_ext_ack *extack = info->info.extack;
	struct dsa_port *cpu_dp = master->dsa_port_data;
	struct dsa_switch_tree *dst = cpu_dp->ds->dst;
	struct dsa_port **ports;
	unsigned int n, i;
	int err;

	// Comes first because dsa_slave_change_master accepts conduits only, so the LAG has to be one
	// before ports can move to it.
	err = dsa_master_lag_setup(lag_dev, cpu_dp, (struct netdev_lag_upper_info *)info->upper_info, extack);
	if (err)
		return err;
	// The set is taken first: once moved, a port no longer tells where it came from.
	n = dsa_master_user_ports(dst, master, nullptr);
	// At least one element is requested, so a null result can mean nothing but lack of memory.
	ports = (struct dsa_port **)kcalloc(n ? n : 1, sizeof(*ports), GFP_KERNEL);
	if (!ports) {
		err = -ENOMEM;
		goto out_teardown;
	}
	dsa_master_user_ports(dst, master, ports);
	for (i = 0; i < n; i++) {
		err = dsa_slave_change_master(ports[i]->slave, lag_dev, extack);
		if (err)
			break;
	}
	// Also taken when there were no ports to move: the loop did not run and the error is still 0
	// from the set-up.
	if (!err) {
		kfree(ports);
		return 0;
	}
	// Goes back over the ports that were moved. If the port at index 2 failed, ports 1 and 0 are
	// restored; the failed one was put back by dsa_slave_change_master itself.
	while (i--)
		dsa_master_restore_port(ports[i], master);
	kfree(ports);
out_teardown:
	dsa_master_lag_teardown(lag_dev, cpu_dp);
	return err;
}

// A conduit leaving a LAG: the LAG's ports go to another conduit still in
// it, or back to the tree's first conduit when none is left.
static void dsa_master_lag_leave(struct net_device *master, struct net_device *lag_dev)
{
	struct dsa_port *cpu_dp = master->dsa_port_data;
	struct dsa_switch_tree *dst = cpu_dp->ds->dst;
	struct net_device *other = nullptr;
	struct adjacency *adj;
	struct dsa_port *dp;

	// Joined before its tree came up, the LAG never became a conduit:
	// nothing to hand over and no set-up to undo.
	if (!lag_dev->dsa_port_data)
		return;
	// Looks for a remaining conduit. The one leaving is passed over explicitly, so the result does
	// not depend on whether its link is already gone.
	list_for_each_entry (adj, &lag_dev->lower_adjacent, adj_link) {
		if (adj->adj_dev != master && dsa_master_in_use(adj->adj_dev)) {
			other = adj->adj_dev;
			break;
		}
	}
	if (other) {
		// The ports keep the LAG as their conduit and change just the CPU port behind it, so the
		// links between the devices stay as they are.
		struct dsa_port *new_cpu_dp = other->dsa_port_data;
		dsa_tree_for_each_port (dp, dst)
			if (dsa_port_is_user(dp) && dp->slave && dsa_port_to_master(dp) == lag_dev)
				dp->cpu_dp = new_cpu_dp;
		// The receive path reads the LAG's pointer without locks.
		smp_wmb();
		WRITE_ONCE(lag_dev->dsa_port_data, new_cpu_dp);
	} else {
		// The lookup returns the conduit with a reference held, which is dropped once the ports
		// have moved. Without a conduit left in the tree the ports stay where they are.
		struct net_device *first = dsa_tree_find_first_master(dst);
		if (first) {
			dsa_tree_for_each_port (dp, dst)
				if (dsa_port_is_user(dp) && dp->slave && dsa_port_to_master(dp) == lag_dev)
					dsa_master_restore_port(dp, first);
			netdev_ref_put(first);
		}
	}
	// Last in both cases, as the ports had to be handed over while the LAG was still set up.
	dsa_master_lag_teardown(lag_dev, cpu_dp);
}

static int dsa_master_changeupper(struct net_device *master, struct dev_notifier_upper_info *info)
{
	struct net_device *lag_dev = info->upper_dev;

	// A change of bridge or user device above a conduit needs no action here; the checks before it
	// were enough.
	if (!netif_is_lag_master(lag_dev))
		return NOTIFY_DONE;
	if (info->linking)
		return notifier_from_errno(dsa_master_lag_join(master, lag_dev, info));
	dsa_master_lag_leave(master, lag_dev);
	return NOTIFY_OK;
}

// Receives the events of all network devices and sorts them by what the device is to this code:
// user port, VLAN above one, LAG, or conduit. The membership events come in pairs, one that may
// still refuse and one that carries out.
static int dsa_slave_netdevice_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct dev_notifier_info *ninfo = (struct dev_notifier_info *)ptr;
	struct net_device *dev = ninfo->dev;
	int err;

	switch (event) {
	// The checks run one after another until one fails, and nothing is changed before they have
	// passed. A device can be a conduit and something else at once, so the later checks are not
	// alternatives to the first.
	case NETDEV_PRECHANGEUPPER: {
		auto *info = (struct dev_notifier_upper_info *)ptr;
		if (dsa_slave_dev_check(dev))
			err = dsa_slave_prechangeupper_sanity_check(dev, info);
		else if (is_vlan_dev(dev))
			err = dsa_slave_check_8021q_upper(dev, info);
		else
			err = 0;
		if (!err && dsa_master_in_use(dev))
			err = dsa_master_prechangeupper_sanity_check(dev, info);
		if (!err)
			err = dsa_lag_master_prechangelower_sanity_check(dev, info);
		if (!err)
			err = dsa_bridge_prechangelower_sanity_check(dev, info);
		if (err)
			return notifier_from_errno(err);
		// No objection was raised, so the offload is withdrawn while the old upper is still
		// linked.
		if (dsa_slave_dev_check(dev))
			dsa_slave_prechangeupper(dev, info);
		else if (netif_is_lag_master(dev))
			dsa_slave_lag_for_each_lower(dev, info, true);
		return NOTIFY_DONE;
	}
	case NETDEV_CHANGEUPPER: {
		auto *info = (struct dev_notifier_upper_info *)ptr;
		if (dsa_slave_dev_check(dev))
			return dsa_slave_changeupper(dev, info);
		if (netif_is_lag_master(dev))
			return dsa_slave_lag_for_each_lower(dev, info, false);
		if (dsa_master_in_use(dev))
			return dsa_master_changeupper(dev, info);
		return NOTIFY_DONE;
	}
	// A member of a LAG changed its link or transmit state. Both user ports and conduits can be
	// members, and the switch has to spread its traffic accordingly.
	case NETDEV_CHANGELOWERSTATE: {
		auto *info = (struct dev_notifier_lower_state_info *)ptr;
		auto *linfo = (struct netdev_lag_lower_state_info *)info->lower_state_info;
		err = 0;
		if (dsa_slave_dev_check(dev))
			err = dsa_port_lag_change(dsa_slave_to_port(dev), linfo);
		if (dsa_master_in_use(dev))
			err = dsa_port_lag_change((struct dsa_port *)dev->dsa_port_data, linfo);
		return notifier_from_errno(err);
	}
	case NETDEV_CHANGE:
	case NETDEV_UP: {
		if (!dsa_master_in_use(dev))
			return NOTIFY_DONE;
		struct dsa_port *cpu_dp = (struct dsa_port *)dev->dsa_port_data;
		// A driver that does not maintain the operational state leaves it unknown, which is
		// therefore taken as up.
		bool oper_up = dev->operstate == OPER_UP || dev->operstate == OPER_UNKNOWN;
		bool admin_up = false;
		// A queue has a real queueing discipline once the device is activated; before that it is
		// the no-op one. One active queue is enough to count the conduit as administratively up.
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			if (netdev_get_tx_queue(dev, i)->qdisc && netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc)
				admin_up = true;
		dsa_tree_master_oper_state_change(cpu_dp->ds->dst, dev, oper_up);
		dsa_tree_master_admin_state_change(cpu_dp->ds->dst, dev, admin_up);
		return NOTIFY_OK;
	}
	case NETDEV_GOING_DOWN: {
		if (!dsa_master_in_use(dev))
			return NOTIFY_DONE;
		struct dsa_port *cpu_dp = (struct dsa_port *)dev->dsa_port_data;
		struct dsa_port *dp;
		LIST_HEAD(close_list);
		// Reported before the ports are closed, so that the switch stops relying on this conduit
		// while it still works.
		dsa_tree_master_admin_state_change(cpu_dp->ds->dst, dev, false);
		dsa_tree_for_each_port (dp, cpu_dp->ds->dst) {
			// Picks the user ports served by this very CPU port; ports behind another conduit of
			// the tree stay up.
			if (!dsa_port_is_user(dp) || !dp->slave || dp->cpu_dp != cpu_dp)
				continue;
			list_add(&dp->slave->close_link, &close_list);
		}
		// Closes them in one batch, which saves repeating the waits per device. The second
		// argument has the entries unlinked, needed because the list head lives on this stack
		// frame.
		dev_close_many(&close_list, true);
		return NOTIFY_OK;
	}
	default:
		return NOTIFY_DONE;
	}
}

// Forwarding entries the bridge wants in hardware, deferred to the ordered queue.
struct dsa_switchdev_event_work {
	struct net_device *dev;
	// The device the bridge named in the event. It can differ from the user port, for instance
	// when that port sits below a LAG, and the offload answer has to carry this one.
	struct net_device *orig_dev;
	struct work_struct work;
	unsigned long event;
	unsigned char addr[ETH_ADDR_LEN];
	u16 vid;
	// The address is reached through the host, so the entry must point to the CPU port and not to
	// the user port.
	bool host_addr;
};

// Tells the bridge that the switch has the entry, so it is shown as offloaded. The address is
// passed by pointer into the work item, which must therefore still exist.
static void dsa_fdb_offload_notify(struct dsa_switchdev_event_work *w)
{
	struct switchdev_notifier_fdb_info info = {};

	info.addr = w->addr;
	info.vid = w->vid;
	info.offloaded = 1;
	call_switchdev_notifiers(SWITCHDEV_FDB_OFFLOADED, w->orig_dev, &info.info, nullptr);
}

// Picks one of three targets: the CPU port for host addresses, the whole LAG for a bonded port,
// else the port itself. The delete branch chooses the same way, so an entry is removed from where
// it was put.
static void dsa_slave_switchdev_event_work(struct work_struct *work)
{
	auto *w = container_of(work, struct dsa_switchdev_event_work, work);
	struct dsa_port *dp = dsa_slave_to_port(w->dev);
	struct dsa_switch *ds = dp->ds;
	int err;

	if (w->event == SWITCHDEV_FDB_ADD_TO_DEVICE) {
		if (w->host_addr)
			err = dsa_port_bridge_host_fdb_add(dp, w->addr, w->vid);
		else if (dp->lag)
			err = dsa_port_lag_fdb_add(dp, w->addr, w->vid);
		else
			err = dsa_port_fdb_add(dp, w->addr, w->vid);
		if (err)
			dev_err(ds->dev, "port %d failed to add %pM vid %d to fdb: %d\n", (int)dp->index, w->addr,
				(int)w->vid, err);
		else
			dsa_fdb_offload_notify(w);
	} else {
		if (w->host_addr)
			err = dsa_port_bridge_host_fdb_del(dp, w->addr, w->vid);
		else if (dp->lag)
			err = dsa_port_lag_fdb_del(dp, w->addr, w->vid);
		else
			err = dsa_port_fdb_del(dp, w->addr, w->vid);
		if (err)
			dev_err(ds->dev, "port %d failed to delete %pM vid %d from fdb: %d\n", (int)dp->index,
				w->addr, (int)w->vid, err);
	}
	kfree(w);
}

// A device is foreign when no port of the tree offloads it. Frames for it then have to pass
// through the host. One offloading port anywhere in the tree is enough to make it not foreign, as
// the switches forward among themselves.
static bool dsa_foreign_dev_check(const struct net_device *dev, const struct net_device *foreign_dev)
{
	const struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_port *other;

	if (netif_is_bridge_master(foreign_dev)) {
		dsa_tree_for_each_port (other, dp->ds->dst)
			if (dsa_port_offloads_bridge_dev(other, foreign_dev))
				return false;
		return true;
	}
	if (netif_is_bridge_port(foreign_dev)) {
		dsa_tree_for_each_port (other, dp->ds->dst)
			if (dsa_port_offloads_bridge_port(other, foreign_dev))
				return false;
		return true;
	}
	return true;
}

static int dsa_slave_fdb_event(struct net_device *dev, struct net_device *orig_dev, unsigned long event,
			       const void *ctx, const struct switchdev_notifier_fdb_info *fdb_info)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct dsa_switch *ds = dp->ds;
	bool host_addr = fdb_info->is_local;

	// A replay meant for one port carries that port as its context; the others ignore it. Ordinary
	// events carry none.
	if (ctx && ctx != dp)
		return 0;
	if (!dp->bridge)
		return 0;
	if (!fdb_info->added_by_user && !fdb_info->is_local) {
		// Learned by the bridge in software: the switch learns such
		// entries itself, unless it asks to be told of foreign ones.
		if (dsa_port_offloads_bridge_port(dp, orig_dev) || !ds->assisted_learning_on_cpu_port)
			return 0;
	}
	// An address behind a foreign bridge port, such as a wireless card in the same bridge, is
	// reached through the host, so the CPU port gets the entry.
	if (dsa_foreign_dev_check(dev, orig_dev))
		host_addr = true;
	// Checked now, while an error can still be returned; the worker could only log it. Both
	// operations are required, so that an entry added can be deleted later.
	if (dp->lag && !host_addr) {
		if (!ds->ops->lag_fdb_add || !ds->ops->lag_fdb_del)
			return -EOPNOTSUPP;
	} else if (!ds->ops->port_fdb_add || !ds->ops->port_fdb_del) {
		return -EOPNOTSUPP;
	}
	// The event arrives in a context that must not sleep, hence the atomic allocation and the
	// hand-over to the queue.
	auto *w = (struct dsa_switchdev_event_work *)kzalloc(sizeof(struct dsa_switchdev_event_work), GFP_ATOMIC);
	if (!w)
		return -ENOMEM;
	INIT_WORK(&w->work, dsa_slave_switchdev_event_work);
	w->dev = dev;
	w->orig_dev = orig_dev;
	w->event = event;
	// Copied, because the event's data is valid for the duration of this call only.
	ether_addr_copy(w->addr, fdb_info->addr);
	w->vid = fdb_info->vid;
	w->host_addr = host_addr;
	dsa_schedule_work(&w->work);
	return 0;
}

// Applies one bridge setting to one port. Settings of a bridge port are taken when this port
// offloads that bridge port, settings of the bridge when it offloads the bridge. -EOPNOTSUPP means
// that the setting does not concern the port.
static int dsa_slave_port_attr_set(struct net_device *dev, const void *ctx, const struct switchdev_attr *attr,
				   struct netlink_ext_ack *extack)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);

	if (ctx && ctx != dp)
		return 0;
	switch (attr->id) {
	case SWITCHDEV_ATTR_PORT_STP_STATE:
		if (!dsa_port_offloads_bridge_port(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_set_state(dp, attr->u.stp_state, true);
	case SWITCHDEV_ATTR_PORT_MST_STATE:
		if (!dsa_port_offloads_bridge_port(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_set_mst_state(dp, &attr->u.mst_state, extack);
	case SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS:
		if (!dsa_port_offloads_bridge_port(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_bridge_flags(dp, attr->u.brport_flags, extack);
	// Only asks whether the flags could be set. The bridge sends this before the flags themselves,
	// while it can still refuse the user's request.
	case SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS_CHECK:
		if (!dsa_port_offloads_bridge_port(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_pre_bridge_flags(dp, attr->u.brport_flags, extack);
	case SWITCHDEV_ATTR_BRIDGE_AGEING_TIME:
		if (!dsa_port_offloads_bridge_dev(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_ageing_time(dp, attr->u.ageing_time);
	case SWITCHDEV_ATTR_BRIDGE_VLAN_AWARE:
		if (!dsa_port_offloads_bridge_dev(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_vlan_filtering(dp, attr->u.vlan_aware, extack);
	case SWITCHDEV_ATTR_BRIDGE_MST_ENABLED:
		if (!dsa_port_offloads_bridge_dev(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_mst_enable(dp, attr->u.mst_enabled, extack);
	case SWITCHDEV_ATTR_VLAN_MSTI:
		if (!dsa_port_offloads_bridge_dev(dp, attr->orig_dev))
			return -EOPNOTSUPP;
		return dsa_port_vlan_msti(dp, &attr->u.vlan_msti);
	default:
		return -EOPNOTSUPP;
	}
}

// A VLAN upper of the user device with this VID.
static bool dsa_slave_vlan_upper_has_vid(struct net_device *dev, u16 vid)
{
	struct adjacency *adj;

	list_for_each_entry (adj, &dev->upper_adjacent, adj_link)
		if (is_vlan_dev(adj->adj_dev) && vlan_dev_vlan_id(adj->adj_dev) == vid)
			return true;
	return false;
}

static int dsa_slave_vlan_add(struct net_device *dev, const struct switchdev_obj *obj, struct netlink_ext_ack *extack)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	auto *vlan = (const struct switchdev_obj_port_vlan *)obj;

	// Reported as success with a note, so that the bridge keeps the VLAN in its own table though
	// the switch was not given it.
	if (dsa_port_skip_vlan_configuration(dp)) {
		nl_set_err_msg(extack, "dsa_core: skipping configuration of VLAN");
		return 0;
	}
	// The other half of the check in dsa_slave_prechangeupper_sanity_check: there the bridge had
	// the VLAN first, here the VLAN device did.
	if (dsa_slave_dev_is_vlan_aware_bridge_member(dev) && dsa_slave_vlan_upper_has_vid(dev, vlan->vid)) {
		nl_set_err_msg(extack, "dsa_core: Port already has a VLAN upper with this VID");
		return -EBUSY;
	}
	return dsa_port_vlan_add(dp, vlan, extack);
}

// A VLAN of a foreign bridge port: the CPU port must carry it to the host.
static int dsa_slave_host_vlan_add(struct net_device *dev, const struct switchdev_obj *obj,
				   struct netlink_ext_ack *extack)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct switchdev_obj_port_vlan vlan;

	if (!dp->bridge)
		return -EOPNOTSUPP;
	if (dsa_port_skip_vlan_configuration(dp)) {
		nl_set_err_msg(extack, "dsa_core: skipping configuration of VLAN");
		return 0;
	}
	// Works on a copy, as the object is shared with other receivers of the event. The default-VLAN
	// flag describes the foreign port, and the CPU port must not take that VLAN as its own
	// default.
	vlan = *(const struct switchdev_obj_port_vlan *)obj;
	vlan.flags &= (u16)~VLINFO_PVID;
	return dsa_port_host_vlan_add(dp, &vlan, extack);
}

static bool dsa_slave_vlan_is_own(const struct dsa_port *dp, const struct switchdev_obj *obj)
{
	return dsa_port_offloads_bridge_port(dp, obj->orig_dev) || (!dp->bridge && !obj->orig_dev);
}

// Adds (deletes) a bridge object; a VLAN whose configuration is skipped is a
// silent success on delete.
static int dsa_slave_port_obj_do(struct net_device *dev, const void *ctx, const struct switchdev_obj *obj,
				 struct netlink_ext_ack *extack, bool add)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	// Both views are formed before the kind is known. Only the one that fits obj->id may be read,
	// which the cases below see to.
	auto *vlan = (const struct switchdev_obj_port_vlan *)obj;
	auto *mdb = (const struct switchdev_obj_port_mdb *)obj;

	if (ctx && ctx != dp)
		return 0;
	switch (obj->id) {
	case SWITCHDEV_OBJ_PORT_VLAN:
		if (add)
			return dsa_slave_vlan_is_own(dp, obj) ? dsa_slave_vlan_add(dev, obj, extack)
							      : dsa_slave_host_vlan_add(dev, obj, extack);
		if (dsa_port_skip_vlan_configuration(dp))
			return 0;
		if (dsa_slave_vlan_is_own(dp, obj))
			return dsa_port_vlan_del(dp, vlan);
		// A VLAN that is not the port's own was installed for the host, so it is removed from the
		// CPU port. Without a bridge there was no such request.
		return dp->bridge ? dsa_port_host_vlan_del(dp, vlan) : -EOPNOTSUPP;
	case SWITCHDEV_OBJ_PORT_MDB:
		if (!dsa_port_offloads_bridge_port(dp, obj->orig_dev))
			return -EOPNOTSUPP;
		return add ? dsa_port_mdb_add(dp, mdb) : dsa_port_mdb_del(dp, mdb);
	case SWITCHDEV_OBJ_HOST_MDB:
		if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
			return -EOPNOTSUPP;
		return add ? dsa_port_bridge_host_mdb_add(dp, mdb) : dsa_port_bridge_host_mdb_del(dp, mdb);
	case SWITCHDEV_OBJ_MRP_INSTANCE:
		if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
			return -EOPNOTSUPP;
		return add ? dsa_port_mrp_add(dp, obj) : dsa_port_mrp_del(dp, obj);
	case SWITCHDEV_OBJ_MRP_RING_ROLE:
		if (!dsa_port_offloads_bridge_dev(dp, obj->orig_dev))
			return -EOPNOTSUPP;
		return add ? dsa_port_mrp_add_ring_role(dp, obj) : dsa_port_mrp_del_ring_role(dp, obj);
	default:
		return -EOPNOTSUPP;
	}
}

static int dsa_slave_port_obj_add(struct net_device *dev, const void *ctx, const struct switchdev_obj *obj,
				  struct netlink_ext_ack *extack)
{
	return dsa_slave_port_obj_do(dev, ctx, obj, extack, true);
}

static int dsa_slave_port_obj_del(struct net_device *dev, const void *ctx, const struct switchdev_obj *obj,
				  struct netlink_ext_ack *extack)
{
	return dsa_slave_port_obj_do(dev, ctx, obj, extack, false);
}

// Takes the events that arrive in a context that must not sleep. The helpers find the user ports
// concerned, also below a LAG or bridge, and call the handlers above for them.
static int dsa_slave_switchdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct switchdev_notifier_info *)ptr;
	struct net_device *dev = switchdev_notifier_info_to_dev(info);
	int err;

	switch (event) {
	case SWITCHDEV_PORT_ATTR_SET:
		err = switchdev_handle_port_attr_set(dev, (struct switchdev_notifier_port_attr_info *)ptr,
						     dsa_slave_dev_check, dsa_slave_port_attr_set);
		return notifier_from_errno(err);
	case SWITCHDEV_FDB_ADD_TO_DEVICE:
	case SWITCHDEV_FDB_DEL_TO_DEVICE:
		err = switchdev_handle_fdb_event_to_device(dev, event, (const struct switchdev_notifier_fdb_info *)ptr,
							   dsa_slave_dev_check, dsa_foreign_dev_check,
							   dsa_slave_fdb_event);
		return notifier_from_errno(err);
	default:
		return NOTIFY_DONE;
	}
}

// Takes the events whose sender may sleep, so objects such as VLANs and groups are applied
// directly and their result goes back to the sender. Settings can come on either chain and use the
// same handler.
static int dsa_slave_switchdev_blocking_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct switchdev_notifier_info *)ptr;
	struct net_device *dev = switchdev_notifier_info_to_dev(info);
	auto *obj_info = (struct switchdev_notifier_port_obj_info *)ptr;
	int err;

	switch (event) {
	case SWITCHDEV_PORT_OBJ_ADD:
		err = switchdev_handle_port_obj_add_foreign(dev, obj_info, dsa_slave_dev_check, dsa_foreign_dev_check,
							    dsa_slave_port_obj_add);
		return notifier_from_errno(err);
	case SWITCHDEV_PORT_OBJ_DEL:
		err = switchdev_handle_port_obj_del_foreign(dev, obj_info, dsa_slave_dev_check, dsa_foreign_dev_check,
							    dsa_slave_port_obj_del);
		return notifier_from_errno(err);
	case SWITCHDEV_PORT_ATTR_SET:
		err = switchdev_handle_port_attr_set(dev, (struct switchdev_notifier_port_attr_info *)ptr,
						     dsa_slave_dev_check, dsa_slave_port_attr_set);
		return notifier_from_errno(err);
	default:
		return NOTIFY_DONE;
	}
}

static struct notifier_block dsa_slave_nb = {.notifier_call = dsa_slave_netdevice_event};
struct notifier_block dsa_slave_switchdev_notifier = {.notifier_call = dsa_slave_switchdev_event};
struct notifier_block dsa_slave_switchdev_blocking_notifier = {.notifier_call = dsa_slave_switchdev_blocking_event};

// Registers for device events first and for the two switchdev chains after it. If one fails the
// earlier ones are removed, so the caller finds either all three registered or none.
int dsa_slave_register_notifier(void)
{
	int err = register_netdevice_notifier(&dsa_slave_nb);

	if (err)
		return err;
	err = register_switchdev_notifier(&dsa_slave_switchdev_notifier);
	if (err)
		goto err_switchdev_nb;
	err = register_switchdev_blocking_notifier(&dsa_slave_switchdev_blocking_notifier);
	if (err)
		goto err_switchdev_blocking_nb;
	return 0;

err_switchdev_blocking_nb:
	unregister_switchdev_notifier(&dsa_slave_switchdev_notifier);
err_switchdev_nb:
	unregister_netdevice_notifier(&dsa_slave_nb);
	return err;
}

// The reverse order of registration. A failure is logged and the next chain is still tried, as
// there is no caller to hand an error to.
void dsa_slave_unregister_notifier(void)
{
	int err = unregister_switchdev_blocking_notifier(&dsa_slave_switchdev_blocking_notifier);
	if (err)
		pr_err("DSA: failed to unregister switchdev blocking notifier (%d)\n", err);
	err = unregister_switchdev_notifier(&dsa_slave_switchdev_notifier);
	if (err)
		pr_err("DSA: failed to unregister switchdev notifier (%d)\n", err);
	err = unregister_netdevice_notifier(&dsa_slave_nb);
	if (err)
		pr_err("DSA: failed to unregister slave notifier (%d)\n", err);
}
