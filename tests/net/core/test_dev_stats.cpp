// Device statistics: the merged record from each source with the core
// drops on top, and the offload counters' enable, disable and reads.
#include <cstring>

#include "stack_env.h"
#include "support/kwarn.h"
#include <zelvo/netdev_stats.h>

namespace {

void partial_stats64(struct net_device *, struct rtnl_link_stats64 *s)
{
	s->rx_packets = 7;
	s->tx_bytes = 900;
}
const struct net_device_ops stats64_ops = {.ndo_get_stats64 = partial_stats64};

class stats_test : public stack_test {
protected:
	void SetUp() override
	{
		stack_test::SetUp();
		rtnl_lock();
	}
	void TearDown() override
	{
		rtnl_unlock();
		stack_test::TearDown();
	}
	struct rtnl_link_stats64 read(struct net_device *dev)
	{
		struct rtnl_link_stats64 s;
		memset(&s, 0xa5, sizeof(s));
		EXPECT_EQ(dev_get_stats(dev, &s), &s);
		return s;
	}
};

} // namespace

TEST_F(stats_test, the_driver_fills_what_it_has_and_core_drops_are_added)
{
	struct net_device *dev = add("eth0", &stats64_ops);
	dev->legacy_stats.rx_packets = 1000; // not read when the driver has its own

	dev_core_stats_rx_dropped_inc(dev);
	dev_core_stats_rx_dropped_inc(dev);
	dev_core_stats_tx_dropped_inc(dev);
	struct rtnl_link_stats64 s = read(dev);
	EXPECT_EQ(s.rx_packets, 7u);
	EXPECT_EQ(s.tx_bytes, 900u);
	EXPECT_EQ(s.rx_dropped, 2u);
	EXPECT_EQ(s.tx_dropped, 1u);
	EXPECT_EQ(s.multicast, 0u);
	EXPECT_EQ(s.rx_otherhost_drops, 0u);
}

TEST_F(stats_test, the_legacy_record_gets_only_the_core_nohandler_count)
{
	struct net_device *dev = add("eth0");

	// Nothing dropped yet: no core record, nothing added.
	dev->legacy_stats.rx_packets = 5;
	dev->legacy_stats.tx_compressed = 3;
	struct rtnl_link_stats64 s = read(dev);
	EXPECT_EQ(dev->core_drop_counters, nullptr);
	EXPECT_EQ(s.rx_packets, 5u);
	EXPECT_EQ(s.tx_compressed, 3u);
	EXPECT_EQ(s.rx_nohandler, 0u);

	dev_core_stats_rx_nohandler_inc(dev);
	s = read(dev);
	EXPECT_EQ(s.rx_nohandler, 1u);
	EXPECT_EQ(s.rx_dropped, 0u);
	EXPECT_EQ(s.rx_packets, 5u);
}

TEST_F(stats_test, a_failed_core_allocation_loses_the_count)
{
	struct net_device *dev = add("eth0");
	{
		auto fail = ScopedAllocFailure::nth(1);
		dev_core_stats_rx_dropped_inc(dev);
	}
	EXPECT_EQ(dev->core_drop_counters, nullptr);
	dev_core_stats_rx_dropped_inc(dev);
	EXPECT_EQ(read(dev).rx_dropped, 1u);
}

namespace {
int l3_listener(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct offload_xstats_info *)ptr;
	if (event == NETDEV_OFFLOAD_XSTATS_REPORT_DELTA) {
		struct hw_stats64 add = {};
		add.rx_packets = 4;
		netdev_offload_xstats_report_delta(info->report_delta, &add);
	}
	return NOTIFY_DONE;
}
struct notifier_block l3_block = {.notifier_call = l3_listener};
} // namespace

TEST_F(stats_test, offload_counters_enable_disable_and_reads)
{
	ktest_expect_warning("net/core/dev_stats.cpp:");
	struct net_device *dev = add("eth0");
	struct hw_stats64 hw;
	bool used = true;

	EXPECT_EQ(netdev_offload_xstats_enable(dev, OFFLOAD_XSTATS_L3, nullptr), 0);
	EXPECT_EQ(netdev_offload_xstats_enable(dev, OFFLOAD_XSTATS_L3, nullptr), -EALREADY);
	EXPECT_TRUE(netdev_offload_xstats_enabled(dev, OFFLOAD_XSTATS_L3));

	// Nobody reports: the cumulative record, unchanged, not used.
	EXPECT_EQ(netdev_offload_xstats_get(dev, OFFLOAD_XSTATS_L3, &hw, &used, nullptr), 0);
	EXPECT_EQ(hw.rx_packets, 0u);
	EXPECT_FALSE(used);

	rtnl_unlock(); // the chains take it themselves
	ASSERT_EQ(register_netdevice_notifier(&l3_block), 0);
	rtnl_lock();
	for (u64 want : {4u, 8u}) {
		EXPECT_EQ(netdev_offload_xstats_get(dev, OFFLOAD_XSTATS_L3, &hw, &used, nullptr), 0);
		EXPECT_EQ(hw.rx_packets, want);
		EXPECT_TRUE(used);
	}
	rtnl_unlock();
	ASSERT_EQ(unregister_netdevice_notifier(&l3_block), 0);
	rtnl_lock();

	EXPECT_EQ(netdev_offload_xstats_disable(dev, OFFLOAD_XSTATS_L3), 0);
	EXPECT_EQ(netdev_offload_xstats_disable(dev, OFFLOAD_XSTATS_L3), -EALREADY);
	EXPECT_EQ(dev->offload_l3_stats, nullptr);

	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(netdev_offload_xstats_enable(dev, 2, nullptr), -EINVAL);
	EXPECT_FALSE(netdev_offload_xstats_enabled(dev, 2));
	EXPECT_EQ(netdev_offload_xstats_get(dev, OFFLOAD_XSTATS_L3, &hw, &used, nullptr), -EINVAL) << "not enabled";
	EXPECT_EQ(ktest_warning_count(), warnings + 3);
}

namespace {
std::vector<unsigned long> ns_heard;
int ns_listener(struct notifier_block *, unsigned long event, void *)
{
	if (event == NETDEV_OFFLOAD_XSTATS_ENABLE || event == NETDEV_OFFLOAD_XSTATS_DISABLE)
		ns_heard.push_back(event);
	return NOTIFY_DONE;
}
struct notifier_block ns_block = {.notifier_call = ns_listener};
} // namespace

TEST_F(stats_test, a_refused_enable_leaves_the_type_off_and_undoes_it_for_those_called)
{
	struct net_device *dev = add("eth0");

	rtnl_unlock();
	ASSERT_EQ(register_netdevice_notifier_net(dev_net(dev), &ns_block), 0);
	rtnl_lock();
	ns_heard.clear();
	stack_ev.refuse_event = NETDEV_OFFLOAD_XSTATS_ENABLE;
	stack_ev.refuse_err = -EOPNOTSUPP;
	EXPECT_EQ(netdev_offload_xstats_enable(dev, OFFLOAD_XSTATS_L3, nullptr), -EOPNOTSUPP);
	EXPECT_FALSE(netdev_offload_xstats_enabled(dev, OFFLOAD_XSTATS_L3));
	EXPECT_EQ(dev->offload_l3_stats, nullptr);
	EXPECT_EQ(ns_heard, (std::vector<unsigned long>{NETDEV_OFFLOAD_XSTATS_ENABLE, NETDEV_OFFLOAD_XSTATS_DISABLE}));
	rtnl_unlock();
	EXPECT_EQ(unregister_netdevice_notifier_net(dev_net(dev), &ns_block), 0);
	rtnl_lock();
}
