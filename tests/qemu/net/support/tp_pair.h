/*
 * The test-only network devices "tp": Ethernet devices linked back to back
 * in pairs (tp0/tp1, tp2/tp3, ...), built into test images only. A frame
 * sent on one device reaches its peer's receive path through the peer's
 * NAPI context. Each device has a control file,
 * /sys/kernel/debug/tp/<name>, that takes one command a write:
 *   drop N, duplicate N              the next N frames sent
 *   reorder N                        each of the next N frames goes after the one sent next
 *   delay N MS                       the next N frames arrive MS ms late
 *   mtu M, features HEX              the MTU; the offloads offered (and asked for)
 * Devices run native XDP programs on what they receive and take redirected frames.
 * and reads back the settings and counters.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;

/* Per-device counters, also reported as the ethtool statistics in this order. */
struct tp_counters {
	u64 tx_frames;
	u64 tx_bytes;
	u64 rx_frames;
	u64 rx_bytes;
	u64 tx_dropped;
	u64 tx_duplicated;
	u64 tx_reordered;
	u64 tx_delayed;
};

/* Registers pairs more pairs after those that exist, carrier on: 0 or an error (none stay). */
int tp_pair_create(unsigned int pairs);
/* Device tp<index>, or null. */
struct net_device *tp_device(unsigned int index);
/* A snapshot of the device's counters. */
void tp_counters_read(struct net_device *dev, struct tp_counters *c);
/* Frames other devices' XDP programs redirected to this one (native XDP, test images only). */
u64 tp_xdp_xmit_count(struct net_device *dev);
/* Applies one control command, as a write to the control file does: 0 or -22. */
int tp_control(struct net_device *dev, const char *cmd);
