// Stacked devices: links in both directions with their limits, the master
// at the head, depths, replacement of a lower device, walkers, and the
// complaint about a missing link.
#include "stack_env.h"
#include "support/kwarn.h"
#include <zelvo/list.h>

namespace {

// Three devices with no links between them, and RTNL held for the whole test body. The tests link
// the devices freely and leave links behind; TearDown takes those apart from the lower side, which
// is enough because each link has a record in both directions.
class adjacency_test : public stack_test {
protected:
	void SetUp() override
	{
		stack_test::SetUp();
		eth0 = add("eth0");
		eth1 = add("eth1");
		br0 = add("br0");
		rtnl_lock();
	}
	void TearDown() override
	{
		// Every link a test left is undone before the devices go.
		for (auto *d : devs)
			while (!list_empty(&d->upper_adjacent)) {
				auto *adj = list_first_entry(&d->upper_adjacent, struct adjacency, adj_link);
				// Unlinks until one use is left, and does the last unlink outside the loop: that
				// one removes the record, so use_count could not be read after it.
				while (adj->use_count > 1)
					netdev_upper_dev_unlink(d, adj->adj_dev);
				netdev_upper_dev_unlink(d, adj->adj_dev);
			}
		// The base class set the devices up without the lock, and its clean-up runs without it
		// too.
		rtnl_unlock();
		stack_test::TearDown();
	}
	// Device names in list order, with a star after a neighbour whose record is marked ignored.
	static std::vector<std::string> names(struct list_head *head)
	{
		std::vector<std::string> out;
		struct adjacency *adj;
		list_for_each_entry(adj, head, adj_link)
			out.push_back(adj->adj_dev->name + std::string(adj->ignored ? "*" : ""));
		return out;
	}
	struct net_device *eth0, *eth1, *br0;
};

} // namespace

TEST_F(adjacency_test, a_repeated_plain_link_is_refused_and_leaves_one_record_each_way)
{
	EXPECT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), 0);
	EXPECT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), -EEXIST);
	EXPECT_EQ(names(&eth0->upper_adjacent), (std::vector<std::string>{"br0"}));
	EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth0"}));
	EXPECT_EQ(list_first_entry(&eth0->upper_adjacent, struct adjacency, adj_link)->use_count, 1);
	EXPECT_TRUE(netdev_has_upper_dev(eth0, br0));
	EXPECT_EQ(netdev_master_upper_dev_get(eth0), nullptr);
	// A depth counts the device itself, so 1 means no neighbours on that side and a single link
	// makes it 2.
	EXPECT_EQ(eth0->upper_depth, 2);
	EXPECT_EQ(br0->lower_depth, 2);
	netdev_upper_dev_unlink(eth0, br0);
	EXPECT_FALSE(netdev_has_any_upper_dev(eth0));
	EXPECT_EQ(eth0->upper_depth, 1);
	EXPECT_EQ(br0->lower_depth, 1);
}

TEST_F(adjacency_test, a_master_heads_the_upper_list_and_only_one_is_allowed)
{
	struct net_device *vlan = add("vlan0");

	EXPECT_EQ(netdev_upper_dev_link(eth0, eth1, nullptr), 0);
	EXPECT_EQ(netdev_upper_dev_link(eth0, vlan, nullptr), 0);
	stack_ev.seen.clear();
	// Only its address matters: it must come back unchanged from the private-pointer lookup.
	int priv;
	EXPECT_EQ(netdev_master_upper_dev_link(eth0, br0, &priv, nullptr, nullptr), 0);
	EXPECT_EQ(stack_ev.seen, (std::vector<std::string>{"NETDEV_PRECHANGEUPPER eth0", "NETDEV_CHANGEUPPER eth0"}));
	// br0 was linked last but stands first, ahead of the plain uppers, which keep their order.
	EXPECT_EQ(names(&eth0->upper_adjacent), (std::vector<std::string>{"br0", "eth1", "vlan0"}));
	EXPECT_EQ(netdev_master_upper_dev_get(eth0), br0);
	EXPECT_EQ(netdev_lower_dev_get_private(br0, eth0), &priv);
	EXPECT_EQ(netdev_lower_dev_get_private(br0, nullptr), nullptr);
	EXPECT_EQ(netdev_master_upper_dev_link(eth0, br0, nullptr, nullptr, nullptr), -EEXIST);
	// With a master in place, asking for the same one gives -EEXIST and asking for another gives
	// -EBUSY, even though vlan0 is already a plain upper of eth0.
	EXPECT_EQ(netdev_master_upper_dev_link(eth0, vlan, nullptr, nullptr, nullptr), -EBUSY);
}

TEST_F(adjacency_test, link_limits_loops_depth_and_refusals)
{
	EXPECT_EQ(netdev_upper_dev_link(eth0, eth0, nullptr), -EBUSY);
	EXPECT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), 0);
	EXPECT_EQ(netdev_upper_dev_link(br0, eth0, nullptr), -EBUSY) << "would close a loop";

	// Depths are what the stacks say; the sum of the two sides counts.
	eth1->lower_depth = 4;
	struct net_device *top = add("top0");
	top->upper_depth = 4;
	EXPECT_EQ(netdev_upper_dev_link(eth1, top, nullptr), 0) << "4 + 4 levels is the limit";
	netdev_upper_dev_unlink(eth1, top);
	// Both depths are written again because linking and unlinking update them. 5 + 4 is 9, one
	// above the limit of 8.
	eth1->lower_depth = 5;
	top->upper_depth = 4;
	EXPECT_EQ(netdev_upper_dev_link(eth1, top, nullptr), -EMLINK);
	EXPECT_TRUE(list_empty(&eth1->upper_adjacent));
	// Back to the value of a device without links, so the refusals below come from the notifier
	// and not from the depth.
	eth1->lower_depth = 1;
	top->upper_depth = 1;

	// A refused announcement leaves nothing behind.
	for (unsigned long ev : {NETDEV_PRECHANGEUPPER, NETDEV_CHANGEUPPER}) {
		stack_ev.refuse_event = ev;
		stack_ev.refuse_err = -EPERM;
		EXPECT_EQ(netdev_upper_dev_link(eth1, br0, nullptr), -EPERM) << netdev_cmd_to_name(ev);
		EXPECT_TRUE(list_empty(&eth1->upper_adjacent));
		EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth0"}));
	}
}

TEST_F(adjacency_test, depths_follow_a_three_level_stack)
{
	struct net_device *vlan = add("vlan0");

	ASSERT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), 0);
	ASSERT_EQ(netdev_upper_dev_link(br0, vlan, nullptr), 0);
	// eth0, br0 and vlan0 make three levels. The link above br0 has to reach eth0's depth as well,
	// and the unlink below takes it back in the same way.
	EXPECT_EQ(eth0->upper_depth, 3);
	EXPECT_EQ(vlan->lower_depth, 3);
	EXPECT_TRUE(netdev_has_upper_dev(eth0, vlan));
	netdev_upper_dev_unlink(br0, vlan);
	EXPECT_EQ(eth0->upper_depth, 2);
	EXPECT_EQ(vlan->lower_depth, 1);
}

TEST_F(adjacency_test, replacing_a_lower_device_in_steps)
{
	ASSERT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), 0);

	// Prepare links the new lower device and marks the old one ignored, so both are listed for a
	// while. Commit then unlinks the old one.
	ASSERT_EQ(netdev_adjacent_change_prepare(eth0, eth1, br0, nullptr), 0);
	EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth0*", "eth1"}));
	netdev_adjacent_change_commit(eth0, eth1, br0);
	EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth1"}));
	EXPECT_TRUE(list_empty(&eth0->upper_adjacent));

	ASSERT_EQ(netdev_adjacent_change_prepare(eth1, eth0, br0, nullptr), 0);
	// Abort drops the new link and clears the mark on the old one, hence eth1 without a star.
	netdev_adjacent_change_abort(eth1, eth0, br0);
	EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth1"}));
	EXPECT_EQ(names(&eth1->upper_adjacent), (std::vector<std::string>{"br0"}));

	// Replacing a device by itself fails because that link already exists, and no ignored mark
	// stays behind. With no new device, the last call succeeds without doing anything.
	EXPECT_EQ(netdev_adjacent_change_prepare(eth1, eth1, br0, nullptr), -EEXIST);
	EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth1"}));
	EXPECT_EQ(netdev_adjacent_change_prepare(eth1, nullptr, br0, nullptr), 0);
}

namespace {
std::vector<std::string> visited;
// Returns an arbitrary non-zero value at the second device; the walker must stop there and hand
// that same value back.
int stop_at_second(struct net_device *dev, void *)
{
	visited.push_back(dev->name);
	return visited.size() == 2 ? 5 : 0;
}
int visit_all(struct net_device *dev, void *)
{
	visited.push_back(dev->name);
	return 0;
}
} // namespace

TEST_F(adjacency_test, walkers_go_depth_first_and_stop_on_a_result)
{
	struct net_device *vlan = add("vlan0");

	// eth0 and eth1 under br0, vlan0 under eth0.
	ASSERT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), 0);
	ASSERT_EQ(netdev_upper_dev_link(eth1, br0, nullptr), 0);
	ASSERT_EQ(netdev_upper_dev_link(vlan, eth0, nullptr), 0);

	visited.clear();
	EXPECT_EQ(netdev_walk_all_lower_dev(br0, visit_all, nullptr), 0);
	// vlan0 comes before eth1 because everything under eth0 is visited before its sibling.
	EXPECT_EQ(visited, (std::vector<std::string>{"eth0", "vlan0", "eth1"}));
	visited.clear();
	EXPECT_EQ(netdev_walk_all_lower_dev(br0, stop_at_second, nullptr), 5);
	EXPECT_EQ(visited, (std::vector<std::string>{"eth0", "vlan0"}));
	visited.clear();
	EXPECT_EQ(netdev_walk_all_upper_dev_rcu(vlan, visit_all, nullptr), 0);
	EXPECT_EQ(visited, (std::vector<std::string>{"eth0", "br0"}));

	// The two iterator styles see the same lowers.
	std::vector<std::string> a, b;
	// The starting points differ: this iterator begins at the list head and moves before it reads,
	// while the other begins at the first entry and reads before it moves.
	struct list_head *iter = &br0->lower_adjacent;
	while (struct net_device *d = netdev_next_lower_dev_rcu(br0, &iter))
		a.push_back(d->name);
	iter = br0->lower_adjacent.next;
	while (struct net_device *d = netdev_lower_get_next(br0, &iter))
		b.push_back(d->name);
	EXPECT_EQ(a, (std::vector<std::string>{"eth0", "eth1"}));
	EXPECT_EQ(b, a);
}

TEST_F(adjacency_test, removing_a_missing_link_complains_and_changes_nothing)
{
	ktest_expect_warning("net/core/dev_adjacency.cpp:");
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();

	// Gives br0 another lower device, so the failed removal has a record it could wrongly take.
	ASSERT_EQ(netdev_upper_dev_link(eth1, br0, nullptr), 0);
	netdev_upper_dev_unlink(eth0, br0);
	EXPECT_TRUE(log.contains("Adjacency does not exist for device eth0 from br0"));
	EXPECT_GT(ktest_warning_count(), warnings);
	EXPECT_EQ(names(&br0->lower_adjacent), (std::vector<std::string>{"eth1"}));
}
