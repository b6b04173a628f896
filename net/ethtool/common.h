/*
 * The built-in name tables of the ethtool string sets
 * (net/ethtool/common.cpp), each an array of fixed 32-byte names indexed
 * by bit or value; the feature names are the device core's own
 * (netdev_feature_names) and the link-mode names are in zelvo/ethtool.h.
 * Beside them, the link-settings conversion the ioctl and the netlink
 * messages share.
 */
#pragma once

#include <zelvo/ethtool.h>

extern const char rss_hash_func_names[3][ETH_GSTRING_LEN];
extern const char tunable_names[5][ETH_GSTRING_LEN];
extern const char phy_tunable_names[4][ETH_GSTRING_LEN];
extern const char msg_class_names[15][ETH_GSTRING_LEN];
extern const char wol_mode_names[8][ETH_GSTRING_LEN];
extern const char sof_timestamping_names[17][ETH_GSTRING_LEN];
extern const char ts_tx_type_names[4][ETH_GSTRING_LEN];
extern const char ts_rx_filter_names[16][ETH_GSTRING_LEN];
extern const char udp_tunnel_type_names[3][ETH_GSTRING_LEN];
extern const char stats_std_names[4][ETH_GSTRING_LEN];
extern const char stats_eth_phy_names[1][ETH_GSTRING_LEN];
extern const char stats_eth_mac_names[22][ETH_GSTRING_LEN];
extern const char stats_eth_ctrl_names[3][ETH_GSTRING_LEN];
extern const char stats_rmon_names[4][ETH_GSTRING_LEN];

/* The old fixed record into the kernel's (zeroed first): false when its obsolete packet counts are set. */
bool convert_legacy_settings_to_link_ksettings(struct ethtool_link_ksettings *link_ksettings,
					       const struct ethtool_legacy_settings *legacy_settings);

/*
 * The highest queue the classification rules steer to and, while the user
 * set the default indirection table, the highest queue that table uses;
 * 0 where the device cannot say.
 */
void ethtool_queues_in_use(struct net_device *dev, u64 *rule_max, u32 *rxfh_max);
