/*
 * Link attributes shared with user space: the 64-bit interface counters,
 * copied unchanged into link messages, so their layout is fixed.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

struct alignas(8) rtnl_link_stats64 {
	u64 rx_packets;
	u64 tx_packets;
	u64 rx_bytes;
	u64 tx_bytes;
	u64 rx_errors;
	u64 tx_errors;
	u64 rx_dropped;
	u64 tx_dropped;
	u64 multicast;
	u64 collisions;
	u64 rx_length_errors;
	u64 rx_over_errors;
	u64 rx_crc_errors;
	u64 rx_frame_errors;
	u64 rx_fifo_errors;
	u64 rx_missed_errors;
	u64 tx_aborted_errors;
	u64 tx_carrier_errors;
	u64 tx_fifo_errors;
	u64 tx_heartbeat_errors;
	u64 tx_window_errors;
	u64 rx_compressed;
	u64 tx_compressed;
	u64 rx_nohandler;
	u64 rx_otherhost_drops;
};
static_assert(sizeof(struct rtnl_link_stats64) == 200);
static_assert(offsetof(struct rtnl_link_stats64, multicast) == 64);
static_assert(offsetof(struct rtnl_link_stats64, tx_compressed) == 176);
static_assert(offsetof(struct rtnl_link_stats64, rx_nohandler) == 184);
static_assert(offsetof(struct rtnl_link_stats64, rx_otherhost_drops) == 192);
