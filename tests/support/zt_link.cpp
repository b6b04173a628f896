// The test-only link kind "zt" (zt_link.h). Kernel code only, so that the
// network test images build it as well as the host tests.
#include "zt_link.h"

#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <net/netlink.h>
#include <uapi/if_bridge.h>

// Implements a link kind whose devices swallow their traffic and keep a few settable numbers, so
// that routing netlink requests can be tested against known answers. The operations table at the
// end ties it together: setup prepares a new device, the change handlers store attributes in the
// private area, and the size and fill handlers report them back. A size handler must allow for
// what its fill handler writes. The table is declared ahead because its address also identifies
// the kind.
extern struct rtnl_link_ops zt_link_ops;

struct zt_priv *zt_priv_of(struct net_device *dev)
{
	// Private areas differ between kinds, so the cast is made only after the operations pointer
	// matches; null is accepted and gives null.
	return dev && dev->rtnl_link_ops == &zt_link_ops ? (struct zt_priv *)netdev_priv(dev) : nullptr;
}

static netdev_tx_t zt_xmit(struct sk_buff *skb, struct net_device *dev)
{
	(void)dev;
	// Returning NETDEV_TX_OK means the driver has taken the buffer, so it must free it here;
	// consume_skb counts it as used rather than dropped.
	consume_skb(skb);
	return NETDEV_TX_OK;
}

static int zt_add_port(struct net_device *dev, struct net_device *port, struct netlink_ext_ack *extack)
{
	// No null test is needed, since this runs through the zt device's own operations. The port
	// itself may be of another kind.
	if (!zt_priv_of(dev)->master)
		return -EOPNOTSUPP;
	return netdev_master_upper_dev_link(port, dev, nullptr, nullptr, extack);
}

static int zt_del_port(struct net_device *dev, struct net_device *port)
{
	netdev_upper_dev_unlink(port, dev);
	return 0;
}

// The device's bridge view through the default writer: its port flags, every
// flag the writer knows selected, and no bridge mode.
static int zt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
			     int nlflags)
{
	struct zt_priv *zt = (struct zt_priv *)netdev_priv(dev);

	return ndo_dflt_bridge_getlink(skb, pid, seq, dev, BRIDGE_MODE_UNDEF, zt->port_flags, ZT_PORT_FLAGS_ALL,
				       nlflags, filter_mask, nullptr);
}

static const struct net_device_ops zt_dev_ops = {
	.ndo_start_xmit = zt_xmit,
	.ndo_add_slave = zt_add_port,
	.ndo_del_slave = zt_del_port,
	.ndo_bridge_getlink = zt_bridge_getlink,
};

static void zt_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &zt_dev_ops;
	dev->needs_free = true;
	// Large enough for the segmentation limits above the legacy one.
	dev->tso_max_size = 262144;
	dev->priv_flags |= PRIV_CHANGE_PROTO_DOWN;
	// A locally administered unicast address, the same for each new device; tests needing distinct
	// addresses must set them.
	static const u8 addr[6] = {0x02, 0x7a, 0x74, 0, 0, 1};
	dev_addr_set(dev, addr);
	((struct zt_priv *)netdev_priv(dev))->port_flags = ZT_PORT_FLAGS_DEFAULT;
}

static const struct nla_policy zt_policy[ZT_A_MAX + 1] = {
	{},
	{.type = NLA_U32},
};

static const struct nla_policy zt_port_policy[ZT_P_MAX + 1] = {
	{},
	{.type = NLA_U32},
};

static int zt_changelink(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			 struct netlink_ext_ack *extack)
{
	struct zt_priv *zt = zt_priv_of(dev);

	(void)tb, (void)extack;
	// Counts calls, not changes: a request without a value still adds one.
	zt->changelinks++;
	if (data && data[ZT_A_VALUE])
		zt->value = nla_get_u32(data[ZT_A_VALUE]);
	return 0;
}

static size_t zt_get_size(const struct net_device *dev)
{
	(void)dev;
	// A 4-byte header and a 4-byte number, 8 bytes in all, matching the one attribute zt_fill_info
	// writes.
	return nla_total_size(4);
}

static int zt_fill_info(struct sk_buff *skb, const struct net_device *dev)
{
	return nla_put_u32(skb, ZT_A_VALUE, zt_priv_of((struct net_device *)dev)->value);
}

static int zt_port_changelink(struct net_device *dev, struct net_device *port, struct nlattr *tb[],
			      struct nlattr *data[], struct netlink_ext_ack *extack)
{
	struct zt_priv *zt = zt_priv_of(port);

	(void)dev, (void)tb, (void)extack;
	// The master takes ports of other kinds, which have no zt private area to hold a weight.
	if (!zt)
		return -EOPNOTSUPP;
	if (data && data[ZT_P_WEIGHT])
		zt->port_weight = nla_get_u32(data[ZT_P_WEIGHT]);
	return 0;
}

static size_t zt_get_port_size(const struct net_device *dev, const struct net_device *port)
{
	(void)dev, (void)port;
	return nla_total_size(4);
}

static int zt_fill_port_info(struct sk_buff *skb, const struct net_device *dev, const struct net_device *port)
{
	struct zt_priv *zt = zt_priv_of((struct net_device *)port);

	(void)dev;
	// A port of another kind reports weight 0 instead of failing the whole message.
	return nla_put_u32(skb, ZT_P_WEIGHT, zt ? zt->port_weight : 0);
}

static size_t zt_linkxstats_size(const struct net_device *dev, int attr)
{
	struct zt_priv *zt = zt_priv_of((struct net_device *)dev);

	(void)attr;
	// Each statistic takes 8 bytes, so 3 of them need 24.
	return zt ? zt->xstats * nla_total_size(4) : 0;
}

// Statistics n, from *prividx on; *prividx is the next one when the buffer fills.
static int zt_fill_linkxstats(struct sk_buff *skb, const struct net_device *dev, int *prividx, int attr)
{
	struct zt_priv *zt = zt_priv_of((struct net_device *)dev);

	(void)attr;
	if (!zt)
		return 0;
	// The position moves on only after a successful write. With 5 statistics and room for 2, the
	// first call writes 0 and 1, leaves *prividx at 2 and returns -EMSGSIZE; the next call goes on
	// with 2, 3 and 4.
	for (unsigned int n = (unsigned int)*prividx; n < zt->xstats; n++) {
		if (nla_put_u32(skb, ZT_XSTAT, n))
			return -EMSGSIZE;
		*prividx = (int)n + 1;
	}
	return 0;
}

struct rtnl_link_ops zt_link_ops = {
	.kind = ZT_KIND,
	.priv_size = sizeof(struct zt_priv),
	.setup = zt_setup,
	.maxtype = ZT_A_MAX,
	.policy = zt_policy,
	.changelink = zt_changelink,
	.get_size = zt_get_size,
	.fill_info = zt_fill_info,
	.slave_maxtype = ZT_P_MAX,
	.slave_policy = zt_port_policy,
	.slave_changelink = zt_port_changelink,
	.get_slave_size = zt_get_port_size,
	.fill_slave_info = zt_fill_port_info,
	.get_linkxstats_size = zt_linkxstats_size,
	.fill_linkxstats = zt_fill_linkxstats,
};

int zt_link_register(void) { return rtnl_link_register(&zt_link_ops); }

void zt_link_unregister(void) { rtnl_link_unregister(&zt_link_ops); }
