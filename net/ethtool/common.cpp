// What the ethtool layer shares with the device core: the table of a
// device whose driver brought none, and the generic operations.
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <uapi/socket.h>

const struct ethtool_ops default_ethtool_ops = {};

// No driver here offers virtual hardware clocks yet.
int ethtool_get_phc_vclocks(struct net_device *, int **index)
{
	*index = nullptr;
	return 0;
}

int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}

u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// A device's link settings as its driver reports them, zeroed first (RTNL held).
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings)
{
	ASSERT_RTNL();
	if (!dev->ethtool_handlers || !dev->ethtool_handlers->get_link_ksettings)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	memset(link_ksettings, 0, sizeof(*link_ksettings));
	return dev->ethtool_handlers->get_link_ksettings(dev, link_ksettings);
}
