// Device statistics: one merged set of 64-bit counters from the driver,
// the per-processor software counters and the core's own drop counters;
// and the offload counters of devices whose forwarding hardware does.
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/percpu.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct legacy_device_stats *legacy)
{
	const unsigned long *src = (const unsigned long *)legacy;
	u64 *dst = (u64 *)stats64;
	size_t n = sizeof(*legacy) / sizeof(*src);

	for (size_t i = 0; i < n; i++)
		dst[i] = src[i];
	stats64->rx_nohandler = 0;
	stats64->rx_otherhost_drops = 0;
}

void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct sw_netstats *netstats)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		const struct sw_netstats *st = per_cpu_ptr(netstats, cpu);
		u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
		unsigned int start;

		do {
			start = read_seqcount_begin(&st->syncp);
			rx_packets = st->rx_packets;
			rx_bytes = st->rx_bytes;
			tx_packets = st->tx_packets;
			tx_bytes = st->tx_bytes;
		} while (read_seqcount_retry(&st->syncp, start));
		s->rx_packets += rx_packets;
		s->rx_bytes += rx_bytes;
		s->tx_packets += tx_packets;
		s->tx_bytes += tx_bytes;
	}
}

void dev_get_tstats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	netdev_stats_to_stats64(s, &dev->legacy_stats);
	dev_fetch_sw_netstats(s, (const struct sw_netstats *)dev->pcpu_stats);
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->device_ops;
	const struct core_stats *core;

	if (ops && ops->ndo_get_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->ndo_get_stats64(dev, storage);
	} else if (ops && ops->ndo_get_stats) {
		netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
	} else if (dev->pcpu_stat_type == STAT_TSTATS) {
		dev_get_tstats64(dev, storage);
	} else {
		netdev_stats_to_stats64(storage, &dev->legacy_stats);
	}

	core = READ_ONCE(dev->core_drop_counters);
	if (core) {
		int cpu;

		for_each_possible_cpu(cpu) {
			const struct core_stats *c = per_cpu_ptr(core, cpu);

			storage->rx_dropped += READ_ONCE(c->rx_dropped);
			storage->tx_dropped += READ_ONCE(c->tx_dropped);
			storage->rx_nohandler += READ_ONCE(c->rx_nohandler);
			storage->rx_otherhost_drops += READ_ONCE(c->rx_otherhost_drops);
		}
	}
	return storage;
}

// Two first drops racing must not both install a record.
struct core_stats *netdev_core_stats_alloc(struct net_device *dev)
{
	struct core_stats *p = (struct core_stats *)__alloc_percpu_gfp(sizeof(struct core_stats),
								       alignof(struct core_stats),
								       GFP_ATOMIC | __GFP_NOWARN);

	if (p && cmpxchg(&dev->core_drop_counters, (struct core_stats *)nullptr, p))
		free_percpu(p);
	return READ_ONCE(dev->core_drop_counters);
}

static void core_count(struct net_device *dev, size_t field)
{
	struct core_stats *p = READ_ONCE(dev->core_drop_counters);
	unsigned long flags;

	if (!p) {
		p = netdev_core_stats_alloc(dev);
		if (!p)
			return;
	}
	local_irq_save(flags);
	(*(u32 *)((char *)this_cpu_ptr(p) + field))++;
	local_irq_restore(flags);
}

void dev_core_stats_rx_dropped_inc(struct net_device *dev) { core_count(dev, offsetof(struct core_stats, rx_dropped)); }
void dev_core_stats_tx_dropped_inc(struct net_device *dev) { core_count(dev, offsetof(struct core_stats, tx_dropped)); }
void dev_core_stats_rx_nohandler_inc(struct net_device *dev)
{
	core_count(dev, offsetof(struct core_stats, rx_nohandler));
}
void dev_core_stats_rx_otherhost_dropped_inc(struct net_device *dev)
{
	core_count(dev, offsetof(struct core_stats, rx_otherhost_drops));
}

bool netdev_offload_xstats_enabled(const struct net_device *dev, int type)
{
	ASSERT_RTNL();
	if (type == OFFLOAD_XSTATS_L3)
		return dev->offload_l3_stats != nullptr;
	WARN_ON(1);
	return false;
}

static int offload_notify(unsigned long event, struct offload_xstats_info *info)
{
	return notifier_to_errno(netdev_notify_info(event, &info->info));
}

int netdev_offload_xstats_enable(struct net_device *dev, int type, struct netlink_ext_ack *extack)
{
	struct offload_xstats_info info = {.info = {.dev = dev, .extack = extack}, .type = type};
	int rc;

	ASSERT_RTNL();
	if (type == OFFLOAD_XSTATS_L3 && dev->offload_l3_stats)
		return -EALREADY;
	if (type != OFFLOAD_XSTATS_L3) {
		WARN_ON(1);
		return -EINVAL;
	}
	dev->offload_l3_stats = (struct hw_stats64 *)kzalloc(sizeof(struct hw_stats64), GFP_KERNEL);
	if (!dev->offload_l3_stats)
		return -ENOMEM;
	// Those already told of the enable hear the disable when a later one refuses.
	rc = notifier_to_errno(netdev_notify_info_robust(NETDEV_OFFLOAD_XSTATS_ENABLE, NETDEV_OFFLOAD_XSTATS_DISABLE,
							 &info.info));
	if (rc) {
		kfree(dev->offload_l3_stats);
		dev->offload_l3_stats = nullptr;
		return rc;
	}
	return 0;
}

int netdev_offload_xstats_disable(struct net_device *dev, int type)
{
	struct offload_xstats_info info = {.info = {.dev = dev}, .type = type};

	ASSERT_RTNL();
	if (type == OFFLOAD_XSTATS_L3 && !dev->offload_l3_stats)
		return -EALREADY;
	if (type != OFFLOAD_XSTATS_L3) {
		WARN_ON(1);
		return -EINVAL;
	}
	offload_notify(NETDEV_OFFLOAD_XSTATS_DISABLE, &info);
	kfree(dev->offload_l3_stats);
	dev->offload_l3_stats = nullptr;
	return 0;
}

static void hw_stats64_add(struct hw_stats64 *dst, const struct hw_stats64 *src)
{
	u64 *d = (u64 *)dst;
	const u64 *s = (const u64 *)src;

	for (size_t i = 0; i < sizeof(*dst) / sizeof(u64); i++)
		d[i] += s[i];
}

int netdev_offload_xstats_get(struct net_device *dev, int type, struct hw_stats64 *stats, bool *used,
			      struct netlink_ext_ack *extack)
{
	struct offload_xstats_info info = {.info = {.dev = dev, .extack = extack}, .type = type};

	ASSERT_RTNL();
	if (stats) {
		struct offload_xstats_report_delta delta = {};
		int rc;

		info.report_delta = &delta;
		if (type != OFFLOAD_XSTATS_L3 || !dev->offload_l3_stats) {
			WARN_ON(1);
			return -EINVAL;
		}
		rc = offload_notify(NETDEV_OFFLOAD_XSTATS_REPORT_DELTA, &info);
		hw_stats64_add(dev->offload_l3_stats, &delta.stats);
		*stats = *dev->offload_l3_stats;
		*used = delta.used;
		return rc;
	}

	struct offload_xstats_report_used report = {};
	int rc;

	info.report_used = &report;
	WARN_ON(type != OFFLOAD_XSTATS_L3 || !dev->offload_l3_stats);
	rc = offload_notify(NETDEV_OFFLOAD_XSTATS_REPORT_USED, &info);
	*used = report.used;
	return rc;
}

void netdev_offload_xstats_report_delta(struct offload_xstats_report_delta *report, const struct hw_stats64 *stats)
{
	report->used = true;
	hw_stats64_add(&report->stats, stats);
}

void netdev_offload_xstats_report_used(struct offload_xstats_report_used *report) { report->used = true; }

void netdev_offload_xstats_push_delta(struct net_device *dev, int type, const struct hw_stats64 *stats)
{
	ASSERT_RTNL();
	if (WARN_ON(type != OFFLOAD_XSTATS_L3) || WARN_ON(!dev->offload_l3_stats))
		return;
	hw_stats64_add(dev->offload_l3_stats, stats);
}
