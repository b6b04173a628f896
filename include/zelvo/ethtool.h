/*
 * The ethtool operation table a driver supplies for its device, in slot
 * order (unset slots are null), and the shared empty table devices get when
 * their driver has none (net/ethtool/common.cpp). The ethtool interfaces
 * that call the slots come later; until then the slots are typed loosely.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;

typedef int (*ethtool_op_t)(struct net_device *dev, void *arg);

struct ethtool_ops {
	u32 cap_link_lanes_supported;
	u32 supported_coalesce_params;
	u32 supported_ring_params;
	ethtool_op_t get_drvinfo, get_regs_len, get_regs, get_wol, set_wol, get_msglevel, set_msglevel, nway_reset,
		get_link, get_link_ext_state, get_link_ext_stats, get_eeprom_len, get_eeprom, set_eeprom, get_coalesce,
		set_coalesce, get_ringparam, set_ringparam, get_pause_stats, get_pauseparam, set_pauseparam, self_test,
		get_strings, set_phys_id, get_ethtool_stats, begin, complete, get_priv_flags, set_priv_flags,
		get_sset_count, get_rxnfc, set_rxnfc, flash_device, reset, get_rxfh_key_size, get_rxfh_indir_size,
		get_rxfh, set_rxfh, get_rxfh_context, set_rxfh_context, get_channels, set_channels, get_dump_flag,
		get_dump_data, set_dump, get_ts_info, get_module_info, get_module_eeprom, get_eee, set_eee, get_tunable,
		set_tunable, get_per_queue_coalesce, set_per_queue_coalesce, get_link_ksettings, set_link_ksettings,
		get_fec_stats, get_fecparam, set_fecparam, get_ethtool_phy_stats, get_phy_tunable, set_phy_tunable,
		get_module_eeprom_by_page, get_eth_phy_stats, get_eth_mac_stats, get_eth_ctrl_stats, get_rmon_stats,
		get_module_power_mode, set_module_power_mode, get_mm, set_mm, get_mm_stats;
};
static_assert(sizeof(struct ethtool_ops) == 75 * 4);
static_assert(offsetof(struct ethtool_ops, get_link_ksettings) == 57 * 4);

/* Every entry null: what a device without a driver table points at. */
extern const struct ethtool_ops default_ethtool_ops;

struct net_device;
/* The indexes of the device's virtual hardware clocks in *index (freed by the caller): their count. */
int ethtool_get_phc_vclocks(struct net_device *dev, int **index);
