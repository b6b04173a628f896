// Feature negotiation: the dependency rules, the driver's say, what an
// upper device forces on its ports, and merging features for a master.
#include <algorithm>

#include "stack_env.h"

#define F(bit) NETDEV_FEAT(bit)

namespace {

int set_calls;
int set_result;

// Plays the three answers a driver can give: 0 accepts and leaves the caller to store the
// features, a positive value means the driver has written dev->features itself, and a negative one
// is an error with the features untouched.
int drv_set_features(struct net_device *dev, netdev_features_t features)
{
	set_calls++;
	if (set_result > 0) {
		dev->features = F(TX_SG);
		return set_result;
	}
	if (set_result < 0)
		return set_result;
	(void)features;
	return 0;
}
const struct net_device_ops drv_ops = {
	.ndo_set_features = drv_set_features,
};

// A driver that cannot switch LRO off.
int keep_lro(struct net_device *dev, netdev_features_t features)
{
	// Putting the bit back and returning 1 makes the driver's own set stand, so LRO stays on
	// whatever was asked.
	dev->features = features | F(RX_LRO);
	return 1;
}
const struct net_device_ops lro_stuck_ops = {
	.ndo_set_features = keep_lro,
};

class features_test : public stack_test {
protected:
	void SetUp() override
	{
		stack_test::SetUp();
		set_calls = 0;
		set_result = 0;
		dev = add("eth0", &drv_ops);
		// Test bodies run with RTNL held; it is dropped again before the base class tears down.
		rtnl_lock();
	}
	void TearDown() override
	{
		rtnl_unlock();
		stack_test::TearDown();
	}
	// The device can change every feature; wanted is what the user asks.
	netdev_features_t negotiate(struct net_device *d, netdev_features_t wanted)
	{
		// With every bit changeable and a driver that accepts, the result is the wanted set cut
		// down by the dependency rules alone.
		d->changeable_features = ~(netdev_features_t)0;
		d->requested_features = wanted;
		__netdev_update_features(d);
		return d->features;
	}
	struct net_device *dev;
};

} // namespace

TEST_F(features_test, dependency_rules)
{
	struct {
		const char *what;
		netdev_features_t wanted, dropped;
	} cases[] = {
		{"TSO without IPv4 or generic checksum", F(TX_SG) | F(TX_TSO) | F(TX_TSO_ECN) | F(TX_CSUM_IPV6),
		 F(TX_TSO) | F(TX_TSO_ECN)},
		{"ECN segmentation alone", F(TX_SG) | F(TX_TSO_ECN) | F(TX_CSUM_GENERIC), F(TX_TSO_ECN)},
		{"no scatter-gather: no segmentation", F(TX_TSO) | F(TX_GSO) | F(TX_CSUM_GENERIC), F(TX_TSO) | F(TX_GSO)},
		{"rx-fcs with rx-lro", F(RX_FCS) | F(RX_LRO), F(RX_LRO)},
		{"rx-gro-hw needs rx-checksum", F(RX_GRO_HW), F(RX_GRO_HW)},
		{"rx-gro-hw beats rx-lro", F(RX_GRO_HW) | F(RX_CSUM) | F(RX_LRO), F(RX_LRO)},
		{"mangle-id without TSO", F(TX_SG) | F(TX_TSO_MANGLEID) | F(TX_TSO6) | F(TX_CSUM_IPV6), F(TX_TSO_MANGLEID)},
		{"UDP segmentation with IPv4 checksum only", F(TX_SG) | F(TX_GSO_UDP_L4) | F(TX_CSUM_IPV4), F(TX_GSO_UDP_L4)},
	};
	// Each result must be exactly the wanted set less the dropped bits. For rx-gro-hw against
	// rx-lro, three bits are wanted, RX_LRO goes, and RX_GRO_HW and RX_CSUM remain.
	for (auto &c : cases)
		EXPECT_EQ(negotiate(dev, c.wanted), c.wanted & ~c.dropped) << c.what;

	KlogCapture log;
	// When both kinds of checksum are asked for, the generic one wins and the IPv4 one is dropped
	// with a message.
	EXPECT_EQ(negotiate(dev, F(TX_CSUM_GENERIC) | F(TX_CSUM_IPV4)), F(TX_CSUM_GENERIC));
	EXPECT_TRUE(log.contains("mixed HW and IP checksum settings."));
	EXPECT_FALSE(log.contains("rx-lro")) << "nothing said about LRO";
}

TEST_F(features_test, the_drivers_answer_decides_the_result)
{
	// The first update settles the features and may call the driver, so the counter is cleared
	// after it. The second then finds nothing to change and must not reach the driver.
	dev->changeable_features = ~(netdev_features_t)0;
	dev->requested_features = dev->features;
	__netdev_update_features(dev);
	set_calls = 0;
	EXPECT_EQ(__netdev_update_features(dev), 0) << "no change";
	EXPECT_EQ(set_calls, 0);

	set_result = 1;
	// Both bits are asked for, but the driver stores TX_SG alone and returns 1. The caller must
	// not overwrite that with the wanted set.
	dev->requested_features = F(TX_SG) | F(RX_GRO);
	EXPECT_EQ(__netdev_update_features(dev), 1);
	EXPECT_EQ(dev->features, F(TX_SG)) << "the driver's own set stays";

	KlogCapture log;
	set_result = -5;
	dev->requested_features = F(RX_GRO);
	// A failing driver still gives 1, not the error code; the error shows only in the log, and the
	// features stay at TX_SG.
	EXPECT_EQ(__netdev_update_features(dev), 1);
	EXPECT_TRUE(log.contains("set_features() failed (-5); wanted "));
	EXPECT_EQ(dev->features, F(TX_SG));

	set_result = 0;
	stack_ev.seen.clear();
	dev->requested_features = F(RX_GRO) | F(RX_VLAN_FILTER);
	// Unlike the underscored function, this one also sends the feature-change event. The VLAN
	// filter event has to come before it.
	netdev_update_features(dev);
	EXPECT_EQ(dev->features, F(RX_GRO) | F(RX_VLAN_FILTER));
	EXPECT_EQ(stack_ev.seen,
		  (std::vector<std::string>{"NETDEV_CVLAN_FILTER_PUSH_INFO eth0", "NETDEV_FEAT_CHANGE eth0"}));
}

TEST_F(features_test, a_master_without_lro_turns_it_off_on_its_ports)
{
	struct net_device *eth1 = add("eth1", &drv_ops);
	struct net_device *br0 = add("br0");

	ASSERT_EQ(negotiate(dev, F(RX_LRO) | F(RX_GRO)), F(RX_LRO) | F(RX_GRO));
	ASSERT_EQ(negotiate(eth1, F(RX_LRO)), F(RX_LRO));
	ASSERT_EQ(netdev_master_upper_dev_link(dev, br0, nullptr, nullptr, nullptr), 0);
	ASSERT_EQ(netdev_master_upper_dev_link(eth1, br0, nullptr, nullptr, nullptr), 0);

	KlogCapture log;
	stack_ev.seen.clear();
	// Swapped in only after LRO was switched on, so that eth1 refuses the change its new master is
	// about to force on it.
	eth1->device_ops = &lro_stuck_ops;
	br0->changeable_features = ~(netdev_features_t)0;
	br0->requested_features = F(RX_GRO);
	__netdev_update_features(br0);
	EXPECT_EQ(dev->features, F(RX_GRO));
	EXPECT_TRUE(eth1->features & F(RX_LRO));
	EXPECT_NE(std::find(stack_ev.seen.begin(), stack_ev.seen.end(), "NETDEV_FEAT_CHANGE eth0"), stack_ev.seen.end());
	EXPECT_TRUE(log.contains("netdevice: br0: failed to disable 0x0000000000008000 on eth1!"));

	// A port asking for LRO again does not get it under this master.
	dev->requested_features |= F(RX_LRO);
	__netdev_update_features(dev);
	EXPECT_FALSE(dev->features & F(RX_LRO));

	netdev_upper_dev_unlink(dev, br0);
	netdev_upper_dev_unlink(eth1, br0);
	eth1->device_ops = &drv_ops;
}

TEST_F(features_test, disabling_lro_reaches_every_lower_device)
{
	struct net_device *br0 = add("br0");

	ASSERT_EQ(negotiate(dev, F(RX_LRO)), F(RX_LRO));
	ASSERT_EQ(netdev_upper_dev_link(dev, br0, nullptr), 0);
	br0->requested_features = F(RX_LRO);
	dev_disable_lro(br0);
	EXPECT_FALSE(dev->features & F(RX_LRO));
	// The request is cleared too; if it stayed, the next update would ask for LRO again.
	EXPECT_FALSE(dev->requested_features & F(RX_LRO));
	netdev_upper_dev_unlink(dev, br0);
}

// Works on bare masks, so it needs no device or fixture. The arguments are the set merged so far,
// one lower device's features and the master's mask.
TEST(features_merge, merging_lower_features_into_a_master)
{
	netdev_features_t all = F(TX_NOCACHE_COPY) | F(TX_SG);
	EXPECT_EQ(netdev_increment_features(all, F(TX_SG), ~(netdev_features_t)0), F(TX_SG))
		<< "tx-nocache-copy needs every lower device";
	EXPECT_EQ(netdev_increment_features(F(TX_CSUM_IPV4), F(TX_CSUM_GENERIC), F(TX_CSUM_GENERIC)),
		  F(TX_CSUM_GENERIC));
	EXPECT_EQ(netdev_increment_features(0, F(TX_SG) | F(RX_GRO), F(TX_SG)), F(TX_SG))
		<< "only one-for-all bits in the mask are gained";
	// Gained even with an empty mask, unlike the bits in the case before.
	EXPECT_EQ(netdev_increment_features(0, F(VLAN_CHALLENGED), 0), F(VLAN_CHALLENGED));
}
