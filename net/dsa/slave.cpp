// User devices: each user port of a switch is an Ethernet device stacked
// on its CPU port's conduit. Frames sent through it get the tree's tag and
// leave through the conduit; frames the tagger hands up arrive through its
// GRO cells. A least form: no offloads, events or ethtool operations yet.
#include "dsa_priv.h"

#include <net/gro_cells.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netdevice.h>
#include <zelvo/percpu.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>

struct dsa_slave_priv {
	struct dsa_port *dp;
	struct gro_cells gcells;
};

static struct dsa_slave_priv *dsa_slave_priv_of(const struct net_device *dev)
{
	return (struct dsa_slave_priv *)netdev_priv(dev);
}

struct dsa_port *dsa_slave_to_port(const struct net_device *dev) { return dsa_slave_priv_of(dev)->dp; }

struct gro_cells *dsa_slave_gro_cells(struct net_device *dev) { return &dsa_slave_priv_of(dev)->gcells; }

static struct net_device *dsa_slave_to_master(const struct net_device *dev)
{
	return dsa_slave_to_port(dev)->cpu_dp->master;
}

void dsa_slave_count_rx(struct net_device *dev, unsigned int len)
{
	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	write_seqcount_begin(&stats->syncp);
	stats->rx_packets++;
	stats->rx_bytes += len;
	write_seqcount_end(&stats->syncp);
}

static int dsa_slave_init(struct net_device *dev)
{
	dev->pcpu_stats = alloc_percpu(struct sw_netstats);
	return dev->pcpu_stats ? 0 : -ENOMEM;
}

static void dsa_slave_uninit(struct net_device *dev)
{
	free_percpu(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
}

// The conduit carries every frame of the port: it is opened with it.
static int dsa_slave_open(struct net_device *dev)
{
	struct net_device *master = dsa_slave_to_master(dev);

	if (!(master->flags & IFFLAG_UP))
		return dev_open(master, nullptr);
	return 0;
}

static int dsa_slave_close(struct net_device *) { return 0; }

static netdev_tx_t dsa_slave_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);
	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	unsigned int len = skb->len;
	struct sk_buff *nskb;

	if (skb_own_head(skb, dp->cpu_dp->tag_ops->needed_headroom)) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	nskb = dp->cpu_dp->tag_ops->xmit(skb, dev);
	if (!nskb)
		return NETDEV_TX_OK;
	write_seqcount_begin(&stats->syncp);
	stats->tx_packets++;
	stats->tx_bytes += len;
	write_seqcount_end(&stats->syncp);
	nskb->dev = dp->cpu_dp->master;
	dev_queue_xmit(nskb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops dsa_slave_netdev_ops = {
	.ndo_init = dsa_slave_init,
	.ndo_uninit = dsa_slave_uninit,
	.ndo_open = dsa_slave_open,
	.ndo_stop = dsa_slave_close,
	.ndo_start_xmit = dsa_slave_xmit,
	.ndo_get_stats64 = dev_get_tstats64,
};

bool dsa_slave_dev_check(const struct net_device *dev) { return dev && dev->device_ops == &dsa_slave_netdev_ops; }

int dsa_slave_create(struct dsa_port *port)
{
	struct net_device *master = port->cpu_dp ? port->cpu_dp->master : nullptr;
	const char *name = port->name;
	unsigned char assign_type = NAME_USER;
	struct net_device *slave_dev;
	int err;

	if (!master)
		return -ENODEV;
	if (!name) {
		name = "eth%d";
		assign_type = NAME_ENUM;
	}
	slave_dev = alloc_netdev(sizeof(struct dsa_slave_priv), name, assign_type, ether_setup);
	if (!slave_dev)
		return -ENOMEM;
	slave_dev->device_ops = &dsa_slave_netdev_ops;
	slave_dev->pcpu_stat_type = STAT_TSTATS;
	slave_dev->dev.parent = port->ds->dev;
	slave_dev->dev.of_node = port->dn;
	slave_dev->extra_headroom = (u16)(master->extra_headroom + dsa_tag_protocol_overhead(port->cpu_dp->tag_ops));
	if (is_valid_ether_addr(port->mac))
		dev_addr_set(slave_dev, port->mac);
	else
		dev_addr_set(slave_dev, master->dev_addr);

	struct dsa_slave_priv *p = dsa_slave_priv_of(slave_dev);
	p->dp = port;
	err = gro_cells_init(&p->gcells, slave_dev);
	if (err)
		goto out_free;

	port->slave = slave_dev;
	rtnl_lock();
	err = register_netdevice(slave_dev);
	if (err) {
		rtnl_unlock();
		goto out_gcells;
	}
	err = netdev_upper_dev_link(master, slave_dev, nullptr);
	if (err) {
		unregister_netdevice(slave_dev);
		rtnl_unlock();
		goto out_gcells;
	}
	rtnl_unlock();
	return 0;

out_gcells:
	gro_cells_destroy(&p->gcells);
out_free:
	port->slave = nullptr;
	free_netdev(slave_dev);
	return err;
}

void dsa_slave_destroy(struct net_device *slave_dev)
{
	struct net_device *master = dsa_slave_to_master(slave_dev);
	struct dsa_slave_priv *p = dsa_slave_priv_of(slave_dev);

	rtnl_lock();
	// A shutdown may have unlinked it already.
	if (netdev_has_upper_dev(master, slave_dev))
		netdev_upper_dev_unlink(master, slave_dev);
	unregister_netdevice(slave_dev);
	rtnl_unlock();
	gro_cells_destroy(&p->gcells);
	free_netdev(slave_dev);
}

// The user ports' device and switchdev events come with their offloads;
// until then there is nothing to listen to.
int dsa_slave_register_notifier(void) { return 0; }

void dsa_slave_unregister_notifier(void) {}
