// Ethtool operations of the QUICC Engine Ethernet ports: driver
// information, the register window, link settings through the PHY, ring
// lengths, pause and the three statistics groups of the channel.
#include "ucc_geth.h"

#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/phy.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <uapi/ethtool.h>

static const char hw_stat_gstrings[][ETH_GSTRING_LEN] = {
	"tx-64-frames",	       "tx-65-127-frames",   "tx-128-255-frames",   "rx-64-frames",
	"rx-65-127-frames",    "rx-128-255-frames",  "tx-bytes-ok",	    "tx-pause-frames",
	"tx-multicast-frames", "tx-broadcast-frames", "rx-frames",	    "rx-bytes-ok",
	"rx-bytes-all",	       "rx-multicast-frames", "rx-broadcast-frames", "stats-counter-carry",
	"stats-counter-mask",  "rx-dropped-frames",
};
static const char tx_fw_stat_gstrings[][ETH_GSTRING_LEN] = {
	"tx-single-collision",	  "tx-multiple-collision",      "tx-late-collision",  "tx-aborted-frames",
	"tx-lost-frames",	  "tx-carrier-sense-errors",    "tx-frames-ok",	      "tx-excessive-differ-frames",
	"tx-256-511-frames",	  "tx-512-1023-frames",	        "tx-1024-1518-frames", "tx-jumbo-frames",
};
static const char rx_fw_stat_gstrings[][ETH_GSTRING_LEN] = {
	"rx-crc-errors",	 "rx-alignment-errors", "rx-in-range-length-errors", "rx-out-of-range-length-errors",
	"rx-too-long-frames",	 "rx-runt",		"rx-very-long-event",	     "rx-symbol-errors",
	"rx-busy-drop-frames",	 "reserved",		"reserved",		     "rx-mismatch-drop-frames",
	"rx-small-than-64",	 "rx-256-511-frames",	"rx-512-1023-frames",	     "rx-1024-1518-frames",
	"rx-jumbo-frames",	 "rx-mac-error-loss",	"rx-pause-frames",	     "reserved",
	"rx-vlan-removed",	 "rx-vlan-replaced",	"rx-vlan-inserted",	     "rx-ip-checksum-errors",
};
static_assert(sizeof(hw_stat_gstrings) / ETH_GSTRING_LEN == UGETH_HW_COUNTER_COUNT);
static_assert(sizeof(tx_fw_stat_gstrings) / ETH_GSTRING_LEN == UCC_GETH_TX_FW_STATS_COUNT);
static_assert(sizeof(rx_fw_stat_gstrings) / ETH_GSTRING_LEN == UCC_GETH_RX_FW_STATS_COUNT);

static struct ucc_geth_private *ugeth_of(struct net_device *dev)
{
	return (struct ucc_geth_private *)netdev_priv(dev);
}

static int uec_get_ksettings(struct net_device *netdev, struct ethtool_link_ksettings *cmd)
{
	if (!netdev->phydev)
		return -ENODEV;
	phy_ethtool_ksettings_get(netdev->phydev, cmd);
	return 0;
}

static int uec_set_ksettings(struct net_device *netdev, const struct ethtool_link_ksettings *cmd)
{
	if (!netdev->phydev)
		return -ENODEV;
	return phy_ethtool_ksettings_set(netdev->phydev, cmd);
}

static void uec_get_pauseparam(struct net_device *netdev, struct ethtool_pauseparam *pause)
{
	struct ucc_geth_private *ugeth = ugeth_of(netdev);

	pause->autoneg = netdev->phydev ? netdev->phydev->autoneg : 0;
	pause->rx_pause = ugeth->ug_info->rx_flow_control;
	pause->tx_pause = ugeth->ug_info->tx_flow_control;
}

static int uec_set_pauseparam(struct net_device *netdev, struct ethtool_pauseparam *pause)
{
	struct ucc_geth_private *ugeth = ugeth_of(netdev);
	struct ucc_geth_info *ug = ugeth->ug_info;
	bool autoneg = netdev->phydev && netdev->phydev->autoneg;

	ug->rx_flow_control = pause->rx_pause;
	ug->tx_flow_control = pause->tx_pause;
	if (autoneg) {
		if (netif_running(netdev))
			netdev_info(netdev, "Please re-open the interface\n");
		return 0;
	}
	ugeth_write(ugeth, UGETH_UEMPR, (u32)ug->pause_period | (u32)ug->extension_field << UEMPR_EXTENSION_SHIFT);
	if (ug->auto_flow_control)
		ugeth_write(ugeth, UGETH_UPSMR, ugeth_read(ugeth, UGETH_UPSMR) | UPSMR_AUTOMATIC_FLOW_CONTROL);
	u32 cfg = ugeth_read(ugeth, UGETH_MACCFG1);
	if (ug->rx_flow_control)
		cfg |= MACCFG1_FLOW_RX;
	if (ug->tx_flow_control)
		cfg |= MACCFG1_FLOW_TX;
	ugeth_write(ugeth, UGETH_MACCFG1, cfg);
	return 0;
}

static u32 uec_get_msglevel(struct net_device *netdev) { return ugeth_of(netdev)->msg_enable; }

static void uec_set_msglevel(struct net_device *netdev, u32 data) { ugeth_of(netdev)->msg_enable = data; }

static int uec_get_regs_len(struct net_device *) { return UGETH_REGS_SIZE; }

static void uec_get_regs(struct net_device *netdev, struct ethtool_regs *regs, void *p)
{
	struct ucc_geth_private *ugeth = ugeth_of(netdev);
	u32 *buf = (u32 *)p;

	for (unsigned int i = 0; i < UGETH_REGS_SIZE / 4; i++)
		buf[i] = ugeth->ug_regs ? ugeth_read(ugeth, 4 * i) : 0;
}

static void uec_get_ringparam(struct net_device *netdev, struct ethtool_ringparam *ring,
			      struct kernel_ethtool_ringparam *, struct netlink_ext_ack *)
{
	struct ucc_geth_info *ug = ugeth_of(netdev)->ug_info;

	ring->rx_max_pending = UCC_GETH_BD_RING_SIZE_MAX;
	ring->rx_mini_max_pending = UCC_GETH_BD_RING_SIZE_MAX;
	ring->rx_jumbo_max_pending = UCC_GETH_BD_RING_SIZE_MAX;
	ring->tx_max_pending = UCC_GETH_BD_RING_SIZE_MAX;
	ring->rx_pending = ug->bd_ring_len_rx[0];
	ring->rx_mini_pending = ug->bd_ring_len_rx[0];
	ring->rx_jumbo_pending = ug->bd_ring_len_rx[0];
	ring->tx_pending = ug->bd_ring_len_tx[0];
}

static int uec_set_ringparam(struct net_device *netdev, struct ethtool_ringparam *ring,
			     struct kernel_ethtool_ringparam *, struct netlink_ext_ack *)
{
	struct ucc_geth_info *ug = ugeth_of(netdev)->ug_info;

	if (ring->rx_pending < UCC_GETH_RX_BD_RING_SIZE_MIN) {
		netdev_info(netdev, "RxBD ring size must be no smaller than %d\n", UCC_GETH_RX_BD_RING_SIZE_MIN);
		return -EINVAL;
	}
	if (ring->rx_pending % UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT) {
		netdev_info(netdev, "RxBD ring size must be multiple of %d\n", UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT);
		return -EINVAL;
	}
	if (ring->tx_pending < UCC_GETH_TX_BD_RING_SIZE_MIN) {
		netdev_info(netdev, "TxBD ring size must be no smaller than %d\n", UCC_GETH_TX_BD_RING_SIZE_MIN);
		return -EINVAL;
	}
	// Above the 16-bit descriptor count the stored length would wrap.
	if (ring->rx_pending > UCC_GETH_BD_RING_SIZE_MAX || ring->tx_pending > UCC_GETH_BD_RING_SIZE_MAX)
		return -EINVAL;
	if (netif_running(netdev))
		return -EBUSY;
	ug->bd_ring_len_rx[0] = (u16)ring->rx_pending;
	ug->bd_ring_len_tx[0] = (u16)ring->tx_pending;
	return 0;
}

static int uec_get_sset_count(struct net_device *netdev, int sset)
{
	u32 mode = ugeth_of(netdev)->ug_info->statistics_mode;
	int len = 0;

	if (sset != ETH_SS_STATS)
		return -EOPNOTSUPP;
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
		len += UGETH_HW_COUNTER_COUNT;
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX)
		len += UCC_GETH_TX_FW_STATS_COUNT;
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
		len += UCC_GETH_RX_FW_STATS_COUNT;
	return len;
}

static void uec_get_strings(struct net_device *netdev, u32 stringset, u8 *buf)
{
	u32 mode = ugeth_of(netdev)->ug_info->statistics_mode;

	if (stringset != ETH_SS_STATS)
		return;
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE) {
		memcpy(buf, hw_stat_gstrings, sizeof(hw_stat_gstrings));
		buf += sizeof(hw_stat_gstrings);
	}
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
		memcpy(buf, tx_fw_stat_gstrings, sizeof(tx_fw_stat_gstrings));
		buf += sizeof(tx_fw_stat_gstrings);
	}
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
		memcpy(buf, rx_fw_stat_gstrings, sizeof(rx_fw_stat_gstrings));
}

// Words of a block in multi-user RAM, or zeros while it is not allocated.
static u64 *uec_block_stats(const u8 *block, unsigned int count, u64 *data)
{
	for (unsigned int i = 0; i < count; i++)
		*data++ = block ? in_be32((const volatile u32 *)(block + 4 * i)) : 0;
	return data;
}

static void uec_get_ethtool_stats(struct net_device *netdev, struct ethtool_stats *, u64 *data)
{
	struct ucc_geth_private *ugeth = ugeth_of(netdev);
	u32 mode = ugeth->ug_info->statistics_mode;

	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
		data = uec_block_stats(ugeth->ug_regs ? ugeth->ug_regs + UGETH_HW_COUNTERS : nullptr,
				       UGETH_HW_COUNTER_COUNT, data);
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX)
		data = uec_block_stats(ugeth->tx_fw_statistics, UCC_GETH_TX_FW_STATS_COUNT, data);
	if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
		uec_block_stats(ugeth->rx_fw_statistics, UCC_GETH_RX_FW_STATS_COUNT, data);
}

static void uec_get_drvinfo(struct net_device *, struct ethtool_drvinfo *drvinfo)
{
	strscpy(drvinfo->driver, UCC_GETH_DRV_NAME, sizeof(drvinfo->driver));
	strscpy(drvinfo->bus_info, "QUICC ENGINE", sizeof(drvinfo->bus_info));
}

static const struct ethtool_ops uec_ethtool_ops = [] {
	struct ethtool_ops ops = {};
	ops.get_drvinfo = uec_get_drvinfo;
	ops.get_regs_len = uec_get_regs_len;
	ops.get_regs = uec_get_regs;
	ops.get_msglevel = uec_get_msglevel;
	ops.set_msglevel = uec_set_msglevel;
	ops.nway_reset = phy_ethtool_nway_reset;
	ops.get_link = ethtool_op_get_link;
	ops.get_ringparam = uec_get_ringparam;
	ops.set_ringparam = uec_set_ringparam;
	ops.get_pauseparam = uec_get_pauseparam;
	ops.set_pauseparam = uec_set_pauseparam;
	ops.get_strings = uec_get_strings;
	ops.get_ethtool_stats = uec_get_ethtool_stats;
	ops.get_sset_count = uec_get_sset_count;
	ops.get_ts_info = ethtool_op_get_ts_info;
	ops.get_link_ksettings = uec_get_ksettings;
	ops.set_link_ksettings = uec_set_ksettings;
	return ops;
}();

void uec_set_ethtool_ops(struct net_device *netdev) { netdev->ethtool_handlers = &uec_ethtool_ops; }
