/*
 * The records of the ethtool ioctl (SIOCETHTOOL; ifr_data points at one):
 * each starts with its command word. The command numbers and link-setting
 * values are the kernel's own uapi/ethtool.h.
 */
#pragma once

#include <ulib/types.h>

/* A get or set of one word. */
struct ethtool_value {
	uint32_t cmd;
	uint32_t data;
};
_Static_assert(sizeof(struct ethtool_value) == 8, "ethtool_value layout");

/* Driver information: names of 32 bytes, then the counts. */
struct ethtool_drvinfo {
	uint32_t cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	uint32_t n_priv_flags;
	uint32_t n_stats;
	uint32_t testinfo_len;
	uint32_t eedump_len;
	uint32_t regdump_len;
};
_Static_assert(sizeof(struct ethtool_drvinfo) == 196, "ethtool_drvinfo layout");
_Static_assert(offsetof(struct ethtool_drvinfo, bus_info) == 100, "ethtool_drvinfo layout");
_Static_assert(offsetof(struct ethtool_drvinfo, n_priv_flags) == 176, "ethtool_drvinfo layout");

/* Time-stamping capabilities; phc_index -1: no hardware clock. */
struct ethtool_ts_info {
	uint32_t cmd;
	uint32_t so_timestamping;
	int32_t phc_index;
	uint32_t tx_types;
	uint32_t tx_reserved[3];
	uint32_t rx_filters;
	uint32_t rx_reserved[3];
};
_Static_assert(sizeof(struct ethtool_ts_info) == 44, "ethtool_ts_info layout");

/* The old fixed link-settings record: 32-bit mode masks, the speed in two halves. */
struct ethtool_legacy_settings {
	uint32_t cmd;
	uint32_t supported;
	uint32_t advertising;
	uint16_t speed;
	uint8_t duplex;
	uint8_t port;
	uint8_t phy_address;
	uint8_t transceiver;
	uint8_t autoneg;
	uint8_t mdio_support;
	uint32_t maxtxpkt;
	uint32_t maxrxpkt;
	uint16_t speed_hi;
	uint8_t eth_tp_mdix;
	uint8_t eth_tp_mdix_ctrl;
	uint32_t lp_advertising;
	uint32_t reserved[2];
};
_Static_assert(sizeof(struct ethtool_legacy_settings) == 44, "ethtool_legacy_settings layout");
_Static_assert(offsetof(struct ethtool_legacy_settings, speed_hi) == 28, "ethtool_legacy_settings layout");
_Static_assert(offsetof(struct ethtool_legacy_settings, lp_advertising) == 32, "ethtool_legacy_settings layout");

/* Ring sizes: maxima, then the sizes in use. */
struct ethtool_ringparam {
	uint32_t cmd;
	uint32_t rx_max_pending;
	uint32_t rx_mini_max_pending;
	uint32_t rx_jumbo_max_pending;
	uint32_t tx_max_pending;
	uint32_t rx_pending;
	uint32_t rx_mini_pending;
	uint32_t rx_jumbo_pending;
	uint32_t tx_pending;
};
_Static_assert(sizeof(struct ethtool_ringparam) == 36, "ethtool_ringparam layout");

/* Queue counts: maxima, then the counts in use. */
struct ethtool_channels {
	uint32_t cmd;
	uint32_t max_rx, max_tx, max_other, max_combined;
	uint32_t rx_count, tx_count, other_count, combined_count;
};
_Static_assert(sizeof(struct ethtool_channels) == 36, "ethtool_channels layout");

/* Interrupt coalescing: the command word and 22 parameters, receive delay first. */
struct ethtool_coalesce {
	uint32_t cmd;
	uint32_t rx_coalesce_usecs;
	uint32_t params[21];
};
_Static_assert(sizeof(struct ethtool_coalesce) == 92, "ethtool_coalesce layout");

/* Flow control. */
struct ethtool_pauseparam {
	uint32_t cmd;
	uint32_t autoneg;
	uint32_t rx_pause;
	uint32_t tx_pause;
};
_Static_assert(sizeof(struct ethtool_pauseparam) == 16, "ethtool_pauseparam layout");
