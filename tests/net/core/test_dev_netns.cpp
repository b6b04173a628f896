// Moving devices between network namespaces: refusals before anything
// changes, names and indexes in the target, the events an up device sees,
// and what a dying namespace hands back to the initial one.
#include <string>
#include <vector>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/notifier.h>
#include <zelvo/user_namespace.h>
#include <net/net_namespace.h>

namespace {

// Devices are properly registered here, in the initial namespace or in a second one that SetUp
// creates, and then moved with __dev_change_net_namespace under rtnl_lock. A notifier block writes
// down the events of the single device that watched points to, so a test can tell a refusal that
// touched nothing from a real move. A test sets watched after registering the block and clears it
// before removing the block, which keeps replayed and unwound events out of the record. TearDown
// releases the second namespace unless the test has already done so.
void plain_setup(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->type = 1;
}

std::vector<std::string> seen;
struct net_device *watched;

int record(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	// Other devices, such as the loopback of each namespace, send events too; only the watched one
	// is recorded.
	if (dev == watched)
		seen.push_back(netdev_cmd_to_name(event));
	return NOTIFY_DONE;
}

struct notifier_block watcher = { .notifier_call = record };

class dev_netns : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_netdev_boot();
	}
	void SetUp() override
	{
		// Creating a namespace is charged against this limit, so it is raised before copy_net_ns
		// is called.
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(other));
	}
	void TearDown() override
	{
		// A test that releases the namespace itself sets other to null, so the reference is not
		// dropped twice.
		if (other)
			net_release(other);
		ktest_vfs_settle();
	}
	static struct net_device *registered(struct net_namespace *net, const char *name, int ifindex = 0)
	{
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, plain_setup);
		EXPECT_NE(dev, nullptr);
		// The namespace is set before registration because the name and the index are claimed in
		// it. Index 0 leaves the choice to the registration.
		dev->nd_net = net;
		dev->ifindex = ifindex;
		EXPECT_EQ(register_netdev(dev), 0);
		return dev;
	}
	static void gone(struct net_device *dev)
	{
		// This works for a device in either namespace, since unregistration goes by the namespace
		// the device is in now.
		unregister_netdev(dev);
		free_netdev(dev);
	}
	// Without a pattern the device must keep its name or the move fails. Index 0 requests no
	// particular number.
	static int move(struct net_device *dev, struct net_namespace *net, const char *pat = nullptr, int index = 0)
	{
		rtnl_lock();
		int err = __dev_change_net_namespace(dev, net, pat, index);
		rtnl_unlock();
		return err;
	}
	struct net_namespace *other = nullptr;
};

} // namespace

TEST_F(dev_netns, refusals_leave_the_device_where_it_was)
{
	// Both namespaces have an "eth0", so a move without a pattern meets a name clash.
	struct net_device *dev = registered(&init_net, "eth0");
	struct net_device *there = registered(other, "eth0");
	int index = dev->ifindex;

	ASSERT_EQ(register_netdevice_notifier(&watcher), 0);
	watched = dev;
	seen.clear();
	EXPECT_EQ(move(dev, &init_net), 0);
	EXPECT_TRUE(seen.empty()) << "its own namespace: nothing happens";
	EXPECT_EQ(move(dev, other), -EEXIST);
	EXPECT_EQ(move(dev, other, nullptr, -3), -EEXIST) << "the name is checked first";
	// This feature binds a device to its namespace; even a pattern that would solve the name clash
	// does not help.
	dev->features |= NETDEV_FEAT(NETNS_LOCAL);
	EXPECT_EQ(move(dev, other, "eth%d"), -EINVAL);
	dev->features = 0;
	// With the pattern the name is no obstacle any more, so the index decides: a negative one is
	// invalid, one in use over there is busy.
	EXPECT_EQ(move(dev, other, "eth%d", -1), -EINVAL);
	EXPECT_EQ(move(dev, other, "eth%d", there->ifindex), -EBUSY);
	// Every check comes before the first notification, so listeners never hear of a move that is
	// then refused.
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(dev_net(dev), &init_net);
	EXPECT_EQ(dev->ifindex, index);
	EXPECT_STREQ(dev->name, "eth0");

	// With a pattern the device takes the lowest free name there.
	EXPECT_EQ(move(dev, other, "eth%d"), 0);
	EXPECT_EQ(dev_net(dev), other);
	EXPECT_STREQ(dev->name, "eth1");
	EXPECT_FALSE(netdev_name_in_use(&init_net, "eth0"));
	// Removing the block sends it going-away events for the devices still present, and these must
	// not be recorded as part of the move.
	watched = nullptr;
	ASSERT_EQ(unregister_netdevice_notifier(&watcher), 0);
	gone(dev);
	gone(there);
}

TEST_F(dev_netns, an_up_device_goes_down_and_arrives_down)
{
	struct net_device *dev = registered(&init_net, "eth0");
	rtnl_lock();
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	ASSERT_EQ(register_netdevice_notifier(&watcher), 0);
	watched = dev;
	seen.clear();
	EXPECT_EQ(move(dev, other), 0);
	// The move closes the device first, then announces its leaving and its arrival. No NETDEV_UP
	// follows, so whoever moved it has to open it again.
	EXPECT_EQ(seen, (std::vector<std::string>{ "NETDEV_GOING_DOWN", "NETDEV_DOWN", "NETDEV_UNREGISTER",
						    "NETDEV_REGISTER" }));
	EXPECT_FALSE(dev->flags & IFFLAG_UP);
	EXPECT_EQ(dev->reg_state, REG_REGISTERED);
	watched = nullptr;
	ASSERT_EQ(unregister_netdevice_notifier(&watcher), 0);
	gone(dev);
}

TEST_F(dev_netns, the_index_is_the_requested_one_the_old_one_or_the_next_free)
{
	// Each device covers one rule: the first asks for 77, the second finds its 41 free over there,
	// and the third finds its 42 held by the blocker.
	struct net_device *a = registered(&init_net, "eth0", 40);
	struct net_device *b = registered(&init_net, "eth1", 41);
	struct net_device *c = registered(&init_net, "eth2", 42);
	struct net_device *blocker = registered(other, "wan0", 42);

	EXPECT_EQ(move(a, other, nullptr, 77), 0);
	EXPECT_EQ(a->ifindex, 77) << "a free requested index is kept exactly";
	EXPECT_EQ(move(b, other), 0);
	EXPECT_EQ(b->ifindex, 41) << "the old index when it is free there";
	EXPECT_EQ(move(c, other), 0);
	EXPECT_NE(c->ifindex, 42) << "taken there: the next free one";
	EXPECT_GT(c->ifindex, 0);
	for (auto *d : { a, b, c, blocker })
		gone(d);
}

TEST_F(dev_netns, a_dying_namespace_sends_its_devices_home_under_a_free_name)
{
	struct net_device *home_eth1 = registered(&init_net, "eth1");
	struct net_device *home_dev5 = registered(&init_net, "dev5");
	// Index 5 matters: the first fallback name is built from the index, giving "dev5", which is
	// also taken at home. Only then is the lowest free number searched, which is 0.
	struct net_device *eth1 = registered(other, "eth1", 5);
	// An index no device at home has: a free index is kept.
	struct net_device *eth2 = registered(other, "eth2", home_dev5->ifindex + 10);
	// A device bound to its namespace cannot be sent home, so it shares the end of the namespace.
	struct net_device *pinned = registered(other, "pin0");
	pinned->features |= NETDEV_FEAT(NETNS_LOCAL);
	int eth2_index = eth2->ifindex;

	// This drops the test's reference and starts the teardown. The pointer is cleared so that
	// TearDown leaves the namespace alone.
	net_release(other);
	other = nullptr;
	// The teardown worker waits for grace periods on the way.
	for (int i = 0; i < 20 && pinned->reg_state != REG_UNREGISTERED; i++)
		ktest_vfs_settle();
	ASSERT_EQ(pinned->reg_state, REG_UNREGISTERED) << "a device that may not move is unregistered";
	EXPECT_EQ(dev_net(eth1), &init_net);
	EXPECT_EQ(dev_net(eth2), &init_net);
	EXPECT_STREQ(eth2->name, "eth2") << "a free name is kept";
	EXPECT_EQ(eth2->ifindex, eth2_index);
	EXPECT_STREQ(eth1->name, "dev0") << "eth1 and dev5 are taken: the lowest free devN";
	// The teardown has already unregistered this device, so only its memory is left to free; the
	// others are still registered and need both steps.
	free_netdev(pinned);
	for (auto *d : { home_eth1, home_dev5, eth1, eth2 })
		gone(d);
}
