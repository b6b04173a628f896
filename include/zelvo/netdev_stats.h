/*
 * Device counters (net/core/dev_stats.cpp): the merged 64-bit record,
 * the per-processor software and core drop counters, and the offload
 * counters that drivers report through the device notifier chain.
 */
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/seqlock.h>
#include <zelvo/percpu.h>
#include <uapi/if_link.h>

/* One processor's software counters; written between odd and even sequence values. */
struct alignas(8) sw_netstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
};

/* The drops the core decides itself, per processor. */
struct alignas(16) core_stats {
	u32 rx_dropped;
	u32 tx_dropped;
	u32 rx_nohandler;
	u32 rx_otherhost_drops;
};
static_assert(sizeof(struct core_stats) == 16 && alignof(struct core_stats) == 16);

/* The offloaded traffic's counters: the first nine of the link record. */
struct alignas(8) hw_stats64 {
	u64 rx_packets;
	u64 tx_packets;
	u64 rx_bytes;
	u64 tx_bytes;
	u64 rx_errors;
	u64 tx_errors;
	u64 rx_dropped;
	u64 tx_dropped;
	u64 multicast;
};
static_assert(sizeof(struct hw_stats64) == 72);

/* The layer-3 offload counters: the only type. */
#define OFFLOAD_XSTATS_L3 1

struct offload_xstats_report_delta {
	struct hw_stats64 stats;
	bool used;
};
struct offload_xstats_report_used {
	bool used;
};
/* The payload of the offload events. */
struct offload_xstats_info {
	struct dev_notifier_info info;
	int type;
	union {
		struct offload_xstats_report_delta *report_delta;
		struct offload_xstats_report_used *report_used;
	};
};

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct legacy_device_stats *legacy);
void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct sw_netstats *netstats);
void dev_get_tstats64(struct net_device *dev, struct rtnl_link_stats64 *s);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
/* The device's core counters after trying to install them; null when memory is short. */
struct core_stats *netdev_core_stats_alloc(struct net_device *dev);
/* Counting a core drop; the count is lost when the counters cannot be made. */
void dev_core_stats_rx_dropped_inc(struct net_device *dev);
void dev_core_stats_tx_dropped_inc(struct net_device *dev);
void dev_core_stats_rx_nohandler_inc(struct net_device *dev);
void dev_core_stats_rx_otherhost_dropped_inc(struct net_device *dev);

bool netdev_offload_xstats_enabled(const struct net_device *dev, int type);
int netdev_offload_xstats_enable(struct net_device *dev, int type, struct netlink_ext_ack *extack);
int netdev_offload_xstats_get(struct net_device *dev, int type, struct hw_stats64 *stats, bool *used,
			      struct netlink_ext_ack *extack);
void netdev_offload_xstats_report_delta(struct offload_xstats_report_delta *report, const struct hw_stats64 *stats);
void netdev_offload_xstats_report_used(struct offload_xstats_report_used *report);
void netdev_offload_xstats_push_delta(struct net_device *dev, int type, const struct hw_stats64 *stats);

/*
 * One processor's counters of a device that counts its own traffic (the
 * loopback device): written only by their processor, between odd and
 * even sequence values, so that a 32-bit reader sees a consistent pair.
 */
struct alignas(16) pcpu_lstats {
	u64 packets;
	u64 bytes;
	seqcount_t syncp;
};
static_assert(sizeof(struct pcpu_lstats) == 32 && alignof(struct pcpu_lstats) == 16);

static inline void dev_lstats_add(struct net_device *dev, unsigned int len)
{
	struct pcpu_lstats *lstats = this_cpu_ptr((struct pcpu_lstats *)dev->pcpu_stats);

	write_seqcount_begin(&lstats->syncp);
	lstats->packets++;
	lstats->bytes += len;
	write_seqcount_end(&lstats->syncp);
}
/* Every processor's counters of the device summed (drivers/net/loopback.cpp). */
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
