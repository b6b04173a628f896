// Queue counts in use, traffic classes with their remapping on shrink,
// subordinate channels, segmentation limits and device presence.
#include "stack_env.h"
#include <zelvo/bitops.h>

// Each test works on a device with 8 transmit and 4 receive queues and holds rtnl_lock from the
// end of SetUp to the start of TearDown, so the setters can be called directly. The tests change
// counts, classes, channels or limits and read the result from the device's own fields. This
// variable injects an error into the update of the transmit queues' kobjects, to reach an undo
// path that otherwise needs a real failure; it is global and must return to 0 after use.
int tx_update_err;
extern "C" int __real__Z31netdev_tx_queue_kobjects_updateP10net_devicejj(struct net_device *, unsigned int, unsigned int);
// The linker's wrap option sends calls of the function here and keeps the original under the
// __real_ name. Both names contain the mangled signature, so a change of the parameters has to be
// repeated in them and in the linker option.
extern "C" int __wrap__Z31netdev_tx_queue_kobjects_updateP10net_devicejj(struct net_device *dev, unsigned int o,
									    unsigned int n)
{
	// With an error set, the original is not called at all, so no kobject changes.
	if (tx_update_err)
		return tx_update_err;
	return __real__Z31netdev_tx_queue_kobjects_updateP10net_devicejj(dev, o, n);
}

namespace {

class queues_test : public stack_test {
protected:
	void SetUp() override
	{
		stack_test::SetUp();
		dev = add("eth0", nullptr, 8, 4);
		rtnl_lock();
	}
	void TearDown() override
	{
		// The lock is released before the base class cleans up, the reverse of the order in SetUp.
		rtnl_unlock();
		stack_test::TearDown();
	}
	struct net_device *dev;
};

} // namespace

TEST_F(queues_test, counts_are_checked_against_the_allocated_queues)
{
	// The valid range runs from 1 to the number of allocated queues, 8 for transmit and 4 for
	// receive.
	EXPECT_EQ(netif_set_real_num_tx_queues(dev, 9), -EINVAL);
	EXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
	EXPECT_EQ(netif_set_real_num_rx_queues(dev, 5), -EINVAL);
	EXPECT_EQ(dev->real_num_tx_queues, 8u);
	EXPECT_EQ(dev->real_num_rx_queues, 4u);
	// One bad count refuses the pair, and neither count changes.
	EXPECT_EQ(netif_set_real_num_queues(dev, 8, 5), -EINVAL);
	EXPECT_EQ(dev->real_num_tx_queues, 8u);

	EXPECT_EQ(netif_set_real_num_queues(dev, 2, 1), 0);
	EXPECT_EQ(dev->real_num_tx_queues, 2u);
	EXPECT_EQ(dev->real_num_rx_queues, 1u);
	EXPECT_EQ(netif_set_real_num_queues(dev, 8, 4), 0);
	EXPECT_EQ(dev->real_num_tx_queues, 8u);
	EXPECT_EQ(dev->real_num_rx_queues, 4u);

	// A failing transmit update puts the grown receive count back.
	ASSERT_EQ(netif_set_real_num_queues(dev, 2, 1), 0);
	tx_update_err = -ENOMEM;
	// Both counts grow. Receive goes from 1 to 3 first, then the transmit step fails and receive
	// returns to 1.
	EXPECT_EQ(netif_set_real_num_queues(dev, 4, 3), -ENOMEM);
	tx_update_err = 0;
	EXPECT_EQ(dev->real_num_tx_queues, 2u);
	EXPECT_EQ(dev->real_num_rx_queues, 1u);
}

TEST_F(queues_test, shrinking_below_a_class_remaps_or_drops_classification)
{
	EXPECT_EQ(netdev_set_num_tc(dev, 16), 0) << "the most classes";
	// Classes 0..2 on queues 0-1, 2-3 and 4-7; priorities 3 and 9 use class 2.
	ASSERT_EQ(netdev_set_num_tc(dev, 3), 0);
	// The arguments after the device are the class, its number of queues and its first queue.
	ASSERT_EQ(netdev_set_tc_queue(dev, 0, 2, 0), 0);
	ASSERT_EQ(netdev_set_tc_queue(dev, 1, 2, 2), 0);
	ASSERT_EQ(netdev_set_tc_queue(dev, 2, 4, 4), 0);
	EXPECT_EQ(netdev_set_tc_queue(dev, 3, 1, 0), -EINVAL) << "class = num_tc";
	EXPECT_EQ(netdev_set_num_tc(dev, 17), -EINVAL);
	dev->prio_tc_map[1] = 1;
	dev->prio_tc_map[3] = 2;
	dev->prio_tc_map[9] = 2;

	KlogCapture log;
	// With 4 queues left, class 1 ends at 2 + 2 = 4 and still fits, while class 2 ends at 4 + 4 =
	// 8 and does not. Only the priorities of class 2 fall back to class 0, and the number of
	// classes stays.
	ASSERT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
	std::vector<std::string> warned;
	for (auto &t : log.texts())
		if (t.find("no longer valid") != std::string::npos)
			warned.push_back(t);
	EXPECT_EQ(warned, (std::vector<std::string>{
			      "eth0: Number of in use tx queues changed. Priority 3 to tc mapping 2 is no longer valid. Setting map to 0",
			      "eth0: Number of in use tx queues changed. Priority 9 to tc mapping 2 is no longer valid. Setting map to 0"}));
	EXPECT_EQ(dev->prio_tc_map[1], 1);
	EXPECT_EQ(dev->prio_tc_map[3], 0);
	EXPECT_EQ(dev->prio_tc_map[9], 0);
	EXPECT_EQ(dev->num_tc, 3);

	log.clear();
	// Class 0 needs queues 0 and 1, so with one queue there is no class left to fall back to and
	// classification is switched off.
	ASSERT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
	EXPECT_TRUE(log.contains("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!"));
	EXPECT_EQ(dev->num_tc, 0);
}

TEST_F(queues_test, subordinate_channels_bind_and_unbind)
{
	struct net_device *two = add("eth1", nullptr, 2, 1);
	struct net_device *sb = add("sb0");

	// A device with several transmit queues cannot serve as a subordinate.
	EXPECT_EQ(netdev_set_sb_channel(two, 1), -ENODEV);
	EXPECT_EQ(netdev_set_sb_channel(sb, 32768), -EINVAL);
	EXPECT_EQ(netdev_set_sb_channel(sb, 32767), 0) << "the highest channel";
	ASSERT_EQ(netdev_set_sb_channel(sb, 3), 0);
	// The channel is kept as a negative class count, which sets a subordinate device apart from
	// one with ordinary classes.
	EXPECT_EQ(sb->num_tc, -3);

	ASSERT_EQ(netdev_set_num_tc(dev, 2), 0);
	// The last two arguments are the count and the first queue: 4 queues from 5 end at 9, beyond
	// the 8 in use, while 4 from 4 end exactly at 8.
	EXPECT_EQ(netdev_bind_sb_channel_queue(dev, sb, 1, 4, 5), -EINVAL) << "past the queues in use";
	ASSERT_EQ(netdev_bind_sb_channel_queue(dev, sb, 1, 4, 4), 0) << "up to the last queue in use";
	EXPECT_EQ(dev->tx_queues[7].sb_dev, sb);
	netdev_unbind_sb_channel(dev, sb);
	ASSERT_EQ(netdev_bind_sb_channel_queue(dev, sb, 1, 2, 4), 0);
	EXPECT_EQ(dev->tx_queues[4].sb_dev, sb);
	EXPECT_EQ(dev->tx_queues[5].sb_dev, sb);
	// Queue 6 belonged to the first binding, so finding it empty shows that the unbinding cleared
	// it.
	EXPECT_EQ(dev->tx_queues[6].sb_dev, nullptr);
	// Resetting the classes of the upper device also unbinds its subordinates, on its queues and
	// in their own class tables.
	netdev_reset_tc(dev);
	EXPECT_EQ(dev->tx_queues[4].sb_dev, nullptr);
	EXPECT_EQ(sb->tc_to_txq[1].count, 0);
	EXPECT_EQ(dev->num_tc, 0);
}

TEST_F(queues_test, segmentation_limits)
{
	// The first row shows the upper cap: 1000000 is cut to 524280, which is 8 times 65535. The
	// second lowers all three limits together.
	struct {
		unsigned int gso_before, gso_ipv4_before, size, tso, gso, gso_ipv4;
	} cases[] = {
		{65536, 65536, 1000000, 524280, 65536, 65536},
		{65536, 65536, 16384, 16384, 16384, 16384},
		// Below a larger IPv6 limit: up to 65536 the IPv4 limit follows, even upwards.
		{100000, 30000, 65536, 65536, 65536, 65536},
		{100000, 30000, 65537, 65537, 65537, 30000},
	};
	for (auto &c : cases) {
		// All three limits are set afresh for each row, so no row depends on the one before.
		dev->gso_max_size = c.gso_before;
		dev->gso_ipv4_max_size = c.gso_ipv4_before;
		dev->tso_max_size = 65536;
		netif_set_tso_max_size(dev, c.size);
		EXPECT_EQ(dev->tso_max_size, c.tso) << c.size;
		EXPECT_EQ(dev->gso_max_size, c.gso) << c.size;
		EXPECT_EQ(dev->gso_ipv4_max_size, c.gso_ipv4) << c.size;
	}
	dev->gso_max_segs = 100;
	// Lowering the hardware limit to 40 pulls the generic limit of 100 down with it.
	netif_set_tso_max_segs(dev, 40);
	EXPECT_EQ(dev->gso_max_segs, 40);
	EXPECT_EQ(dev->tso_max_segs, 40);
}

TEST_F(queues_test, presence_stops_and_restarts_a_running_devices_queues)
{
	// Detaching and attaching touch the queues only while the device is running, so it is opened
	// first.
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	unsigned long before = dev->tx_queues[0].state;
	netif_device_attach(dev);
	EXPECT_EQ(dev->tx_queues[0].state, before) << "already present: nothing";

	netif_device_detach(dev);
	EXPECT_FALSE(test_bit(STATE_PRESENT, &dev->state_bits));
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		EXPECT_TRUE(test_bit(QUEUE_STOPPED_BY_DRIVER, &dev->tx_queues[i].state));
	netif_device_attach(dev);
	EXPECT_TRUE(test_bit(STATE_PRESENT, &dev->state_bits));
	EXPECT_FALSE(test_bit(QUEUE_STOPPED_BY_DRIVER, &dev->tx_queues[7].state));
	dev_close(dev);

	struct netdev_queue *q = ingress_queue_create(dev);
	ASSERT_NE(q, nullptr);
	// A second call returns the existing queue instead of replacing it.
	EXPECT_EQ(ingress_queue_create(dev), q);
	EXPECT_EQ(q->dev, dev);
	EXPECT_EQ(q->xmit_lock_owner, -1);
}
