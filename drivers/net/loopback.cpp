// The loopback device and the blackhole device. Every network namespace
// owns one "lo", which hands whatever it transmits straight back to the
// receive path on the same device. One "blackhole_dev" serves the whole
// system: routes and neighbours whose device went away point at it, and
// it drops everything. Neither has hardware or a queue of its own.
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/inet.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>

// The hardware type both devices report.
#define LOOPBACK_DEV_TYPE 772
#define LOOPBACK_MTU 65536
#define BLACKHOLE_MTU 68
// The largest buffer the device takes whole: what software segmentation allows.
#define LOOPBACK_TSO_MAX_SIZE 524280

// What software segmentation can do, offered as changeable.
static constexpr netdev_features_t loopback_hw_features = NETDEV_FEAT_GSO_SOFTWARE;
static_assert(loopback_hw_features == 0x00000006401d0000ULL);
static_assert(loopback_hw_features ==
	      (NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_TSO_ECN) | NETDEV_FEAT(TX_TSO_MANGLEID) | NETDEV_FEAT(TX_TSO6) |
	       NETDEV_FEAT(TX_GSO_SCTP) | NETDEV_FEAT(TX_GSO_UDP_L4) | NETDEV_FEAT(TX_GSO_LIST)));

// Nothing leaves the machine: the offloads cost nothing, and the device
// never moves to another namespace. Fragment-list segmentation is offered
// but not on.
static constexpr netdev_features_t loopback_features =
	NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(HIGHDMA) | NETDEV_FEAT(TX_SG_FRAGLIST) |
	NETDEV_FEAT(VLAN_CHALLENGED) | NETDEV_FEAT(TX_LOCKLESS) | NETDEV_FEAT(NETNS_LOCAL) | NETDEV_FEAT(TX_TSO) |
	NETDEV_FEAT(TX_TSO_ECN) | NETDEV_FEAT(TX_TSO_MANGLEID) | NETDEV_FEAT(TX_TSO6) | NETDEV_FEAT(TX_GSO_SCTP) |
	NETDEV_FEAT(TX_GSO_UDP_L4) | NETDEV_FEAT(TX_CSUM_SCTP) | NETDEV_FEAT(RX_CSUM) | NETDEV_FEAT(LOOPBACK);
static_assert(loopback_features == 0x00000512401d3469ULL);
static_assert(NETDEV_FEAT_TX_SG_BIT == 0 && NETDEV_FEAT_TX_CSUM_GENERIC_BIT == 3 && NETDEV_FEAT_HIGHDMA_BIT == 5 &&
	      NETDEV_FEAT_TX_SG_FRAGLIST_BIT == 6 && NETDEV_FEAT_VLAN_CHALLENGED_BIT == 10 &&
	      NETDEV_FEAT_TX_LOCKLESS_BIT == 12 && NETDEV_FEAT_NETNS_LOCAL_BIT == 13 && NETDEV_FEAT_TX_TSO_BIT == 16 &&
	      NETDEV_FEAT_TX_TSO_ECN_BIT == 18 && NETDEV_FEAT_TX_TSO_MANGLEID_BIT == 19 &&
	      NETDEV_FEAT_TX_TSO6_BIT == 20 && NETDEV_FEAT_TX_GSO_SCTP_BIT == 30 &&
	      NETDEV_FEAT_TX_GSO_UDP_L4_BIT == 33 && NETDEV_FEAT_TX_GSO_LIST_BIT == 34 &&
	      NETDEV_FEAT_TX_CSUM_SCTP_BIT == 36 && NETDEV_FEAT_RX_CSUM_BIT == 40 && NETDEV_FEAT_LOOPBACK_BIT == 42);
static_assert(netdev_feature_named(NETDEV_FEAT_TX_CSUM_SCTP_BIT, "tx-checksum-sctp") &&
	      netdev_feature_named(NETDEV_FEAT_RX_CSUM_BIT, "rx-checksum") &&
	      netdev_feature_named(NETDEV_FEAT_LOOPBACK_BIT, "loopback") &&
	      netdev_feature_named(NETDEV_FEAT_NETNS_LOCAL_BIT, "netns-local") &&
	      netdev_feature_named(NETDEV_FEAT_TX_LOCKLESS_BIT, "tx-lockless") &&
	      netdev_feature_named(NETDEV_FEAT_VLAN_CHALLENGED_BIT, "vlan-challenged") &&
	      netdev_feature_named(NETDEV_FEAT_HIGHDMA_BIT, "highdma") &&
	      netdev_feature_named(NETDEV_FEAT_TX_CSUM_GENERIC_BIT, "tx-checksum-ip-generic") &&
	      netdev_feature_named(NETDEV_FEAT_TX_TSO_ECN_BIT, "tx-tcp-ecn-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_TSO_MANGLEID_BIT, "tx-tcp-mangleid-segmentation"));

static netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (skb_shinfo(skb)->tx_flags & SKB_TSTAMP_SW)
		skb_tstamp_tx(skb, nullptr);
	// An arrival time is set again on receive; only a departure time travels on.
	if (!skb->mono_delivery_time)
		skb->tstamp = 0;
	skb_orphan(skb);
	// The buffer leaves the sender's context: a borrowed route would outlive its section.
	skb_dst_force(skb);

	skb->protocol = eth_type_trans(skb, dev);
	unsigned int len = skb->len;
	if (likely(__netif_rx(skb) == NET_RX_SUCCESS))
		dev_lstats_add(dev, len);
	return NETDEV_TX_OK;
}

void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes)
{
	int cpu;

	*packets = 0;
	*bytes = 0;
	for_each_possible_cpu(cpu) {
		const struct pcpu_lstats *lstats = per_cpu_ptr((struct pcpu_lstats *)dev->pcpu_stats, cpu);
		u64 tpackets, tbytes;
		unsigned int start;

		do {
			start = read_seqcount_begin(&lstats->syncp);
			tpackets = lstats->packets;
			tbytes = lstats->bytes;
		} while (read_seqcount_retry(&lstats->syncp, start));
		*packets += tpackets;
		*bytes += tbytes;
	}
}
EXPORT_SYMBOL(dev_lstats_read);

// What the device sent it also received.
static void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 packets, bytes;

	dev_lstats_read(dev, &packets, &bytes);
	stats->rx_packets = packets;
	stats->tx_packets = packets;
	stats->rx_bytes = bytes;
	stats->tx_bytes = bytes;
}

static u32 always_on(struct net_device *dev)
{
	(void)dev;
	return 1;
}

static const struct ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
	.get_ts_info = ethtool_op_get_ts_info,
};

static int loopback_dev_init(struct net_device *dev)
{
	dev->pcpu_stats = alloc_percpu(struct pcpu_lstats);
	if (!dev->pcpu_stats)
		return -ENOMEM;
	return 0;
}

static void loopback_dev_free(struct net_device *dev)
{
	dev_net(dev)->loopback = nullptr;
	free_percpu(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
}

static const struct net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = loopback_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = loopback_get_stats64,
};

// What both devices share; the rest is each one's own.
static void gen_lo_setup(struct net_device *dev, unsigned int mtu, const struct ethtool_ops *eth_ops,
			 const struct header_ops *hdr_ops, const struct net_device_ops *dev_ops,
			 void (*dev_destructor)(struct net_device *dev))
{
	dev->mtu = mtu;
	dev->link_header_len = ETH_HDR_LEN;
	dev->link_header_min = ETH_HDR_LEN;
	dev->addr_len = ETH_ADDR_LEN;
	dev->type = LOOPBACK_DEV_TYPE;
	dev->flags = IFFLAG_LOOPBACK;
	dev->priv_flags |= PRIV_LIVE_ADDR_CHANGE | PRIV_NO_QUEUE;
	// Transmitted buffers keep their routes: the receive side uses them.
	dev->priv_flags &= ~(PRIV_XMIT_DST_RELEASE | PRIV_XMIT_DST_RELEASE_PERM);
	netif_set_tso_max_size(dev, LOOPBACK_TSO_MAX_SIZE);
	dev->changeable_features = loopback_hw_features;
	dev->features = loopback_features;
	dev->ethtool_handlers = eth_ops;
	dev->header_ops = hdr_ops;
	dev->device_ops = dev_ops;
	dev->needs_free = true;
	dev->priv_destructor = dev_destructor;
}

static void loopback_setup(struct net_device *dev)
{
	gen_lo_setup(dev, LOOPBACK_MTU, &loopback_ethtool_ops, &ethernet_header_ops, &loopback_ops, loopback_dev_free);
}

static int loopback_net_init(struct net_namespace *net)
{
	int err = -ENOMEM;
	struct net_device *dev = alloc_netdev(0, "lo", NAME_PREDICTABLE, loopback_setup);

	if (!dev)
		goto out;
	dev->nd_net = net;
	err = register_netdev(dev);
	if (err)
		goto out_free_netdev;
	// A new namespace numbers its devices from 1, and lo comes first.
	BUG_ON(dev->ifindex != 1);
	net->loopback = dev;
	return 0;

out_free_netdev:
	free_netdev(dev);
out:
	if (net_eq(net, &init_net))
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

struct pernet_operations loopback_namespace_ops = {
	.ops_link = LIST_HEAD_INIT(loopback_namespace_ops.ops_link),
	.init = loopback_net_init,
};

// The blackhole device: anything sent to it goes nowhere.

struct net_device *blackhole_netdev;
EXPORT_SYMBOL(blackhole_netdev);

static netdev_tx_t blackhole_netdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	(void)dev;
	kfree_skb(skb);
	if (net_ratelimit())
		pr_warn("%s(): Dropping skb.\n", __func__);
	return NETDEV_TX_OK;
}

static int blackhole_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	(void)n;
	kfree_skb(skb);
	return 0;
}

static int blackhole_neigh_construct(struct net_device *dev, struct neighbour *n)
{
	(void)dev;
	n->output = blackhole_neigh_output;
	return 0;
}

static const struct net_device_ops blackhole_netdev_ops = {
	.ndo_start_xmit = blackhole_netdev_xmit,
	.ndo_neigh_construct = blackhole_neigh_construct,
};

static void blackhole_netdev_setup(struct net_device *dev)
{
	gen_lo_setup(dev, BLACKHOLE_MTU, nullptr, nullptr, &blackhole_netdev_ops, nullptr);
}

// Never registered: it is in no namespace's lists and no one can look it up.
int blackhole_netdev_init(void)
{
	blackhole_netdev = alloc_netdev(0, "blackhole_dev", NAME_UNKNOWN, blackhole_netdev_setup);
	if (!blackhole_netdev)
		return -ENOMEM;

	rtnl_lock();
	dev_init_scheduler(blackhole_netdev);
	dev_activate(blackhole_netdev);
	rtnl_unlock();

	blackhole_netdev->flags |= IFFLAG_UP | IFFLAG_RUNNING;
	blackhole_netdev->nd_net = &init_net;
	return 0;
}
device_initcall(blackhole_netdev_init);
