// Device registration and unregistration: the name and index a device
// gets, the refusals of a driver's checks and their undo, a refused
// REGISTER, batches finishing as their devices become free, and the
// reports while a leaked reference keeps a device.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/netdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/bitops.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

namespace {

// Here devices go through complete registration and unregistration. The driver callbacks write to
// calls and the notifier writes to events, and the tests compare both logs with the exact order
// expected. Unregistration sleeps until the last foreign reference is gone, so the tests that keep
// one run it in a separate task and advance the test clock by hand. The fixture empties both logs
// for each test and checks that no slab object is left over.
std::vector<std::string> calls;

// A positive result is no errno, so registration reports it as -EIO.
int drv_init_fails(struct net_device *) { return 1; }
void drv_uninit(struct net_device *dev) { calls.push_back(std::string("uninit ") + dev->name); }
int drv_add_vid(struct net_device *, u16, u16) { return 0; }
struct net_device *drv_peer(struct net_device *dev) { return dev; }
void drv_destructor(struct net_device *dev) { calls.push_back(std::string("destructor ") + dev->name); }

const struct net_device_ops plain_ops = {.ndo_uninit = drv_uninit};
const struct net_device_ops init_fails_ops = {.ndo_init = drv_init_fails, .ndo_uninit = drv_uninit};
// A driver that can add VLAN ids but not remove them; it is refused only when it also offers VLAN
// filtering.
const struct net_device_ops half_vlan_ops = {.ndo_uninit = drv_uninit, .ndo_vlan_add_vid = drv_add_vid};
const struct net_device_ops peer_ops = {.ndo_uninit = drv_uninit, .ndo_get_peer_dev = drv_peer};

// This runs inside alloc_netdev, so make can replace the operations afterwards.
void ether_setup_plain(struct net_device *dev)
{
	dev->device_ops = &plain_ops;
	dev->addr_len = 6;
	dev->type = 1;
	dev->tx_queue_len = 1000;
	dev->priv_destructor = drv_destructor;
}

struct event_log {
	struct notifier_block nb;
	std::vector<std::string> seen;
	// While this is not 0, every REGISTER other than a loopback device's is refused with it.
	int refuse_register;
};
event_log events;

int log_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	auto *dev = ((struct dev_notifier_info *)ptr)->dev;
	// The namespace's loopback device is there before the test's own.
	if (dev == dev_net(dev)->loopback)
		return NOTIFY_DONE;
	events.seen.push_back(std::string(netdev_cmd_to_name(event)) + "(" + dev->name + ")");
	if (event == NETDEV_REGISTER && events.refuse_register)
		return notifier_from_errno(events.refuse_register);
	return NOTIFY_DONE;
}

class register_test : public ktest_task_fixture {
protected:
	static void SetUpTestSuite() { ktest_netdev_boot(); }
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		calls.clear();
		// This also wipes the links of the embedded block, so the block must be off the chain by
		// now; TearDown sees to that.
		events = {};
		events.nb.notifier_call = log_event;
		ASSERT_EQ(register_netdevice_notifier(&events.nb), 0);
		objects = live();
	}
	void TearDown() override
	{
		ASSERT_EQ(unregister_netdevice_notifier(&events.nb), 0);
		EXPECT_EQ(live(), objects) << "slab objects leaked";
		ktest_task_fixture::TearDown();
	}
	static unsigned long live()
	{
		rcu_test_end_grace_period();
		return ktest_slab_live_objects();
	}
	static struct net_device *make(const char *name, const struct net_device_ops *ops = &plain_ops)
	{
		struct net_device *dev = alloc_netdev(0, name, NAME_ENUM, ether_setup_plain);
		EXPECT_NE(dev, nullptr);
		dev->device_ops = ops;
		return dev;
	}
	unsigned long objects;
};

} // namespace

TEST_F(register_test, a_registered_device_is_named_indexed_listed_and_announced)
{
	const u8 mac[6] = {0x02, 1, 2, 3, 4, 5};
	struct net_device *dev = make("eth%d");
	// The address has to be set before registration, which copies it as the permanent one.
	dev_addr_set(dev, mac);
	ASSERT_EQ(register_netdev(dev), 0);
	EXPECT_STREQ(dev->name, "eth0");
	EXPECT_GT(dev->ifindex, 0);
	EXPECT_EQ(dev->reg_state, REG_REGISTERED);
	EXPECT_TRUE(test_bit(STATE_PRESENT, &dev->state_bits));
	EXPECT_EQ(dev->operstate, OPER_UNKNOWN) << "carrier from the start: the link watch has said nothing yet";
	EXPECT_EQ(memcmp(dev->perm_addr, mac, 6), 0);
	// Nobody asked for these features: registration turns on bits 14 and 57 by itself and leaves
	// bit 11 off.
	EXPECT_EQ(dev->features & ((1ULL << 11) | (1ULL << 14) | (1ULL << 57)), (1ULL << 14) | (1ULL << 57))
		<< "generic segmentation needs scatter-gather";
	EXPECT_TRUE(dev->changeable_features & (1ULL << 41)) << "tx-nocache-copy off loopback";
	// The allocation holds the other reference.
	EXPECT_EQ(netdev_refcnt_read(dev), 2) << "the registration's reference";
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), dev);
	EXPECT_EQ(__dev_get_by_index(&init_net, dev->ifindex), dev);
	rtnl_unlock();

	// The name exists now: a second device with it fails and stays reusable.
	struct net_device *twin = make("eth0");
	EXPECT_EQ(register_netdev(twin), -EEXIST);
	// The name is refused before anything is set up, so the same structure can be registered again
	// under another name.
	EXPECT_EQ(twin->reg_state, REG_UNINITIALIZED);
	EXPECT_EQ(twin->name_entry, nullptr);
	// Six bytes include the terminator of the five-character pattern.
	memcpy(twin->name, "eth%d", 6);
	ASSERT_EQ(register_netdev(twin), 0);
	EXPECT_STREQ(twin->name, "eth1");

	int index = dev->ifindex;
	unregister_netdev(twin);
	unregister_netdev(dev);
	EXPECT_EQ(dev->reg_state, REG_UNREGISTERED);
	// The failed attempt to register the twin left no trace here, as its name was refused before
	// the first event.
	EXPECT_EQ(events.seen, (std::vector<std::string>{"NETDEV_POST_INIT(eth0)", "NETDEV_REGISTER(eth0)",
							 "NETDEV_POST_INIT(eth1)", "NETDEV_REGISTER(eth1)",
							 "NETDEV_UNREGISTER(eth1)", "NETDEV_PRE_UNINIT(eth1)",
							 "NETDEV_UNREGISTER(eth0)", "NETDEV_PRE_UNINIT(eth0)"}));
	// The destructor runs once no reference is left, still before the caller frees the memory.
	EXPECT_EQ(calls, (std::vector<std::string>{"uninit eth1", "destructor eth1", "uninit eth0", "destructor eth0"}));
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_index(&init_net, index), nullptr);
	rtnl_unlock();
	free_netdev(twin);
	free_netdev(dev);
}

TEST_F(register_test, a_drivers_refusals_are_undone)
{
	// One of the refusals below raises a warning in the ethtool code, which is announced here as
	// expected.
	ktest_expect_warning("net/ethtool/common.cpp:");
	// A failing ndo_init leaves nothing to undo, so no callback runs. The other rows fail after
	// the init stage and get both ndo_uninit and the destructor.
	struct {
		const struct net_device_ops *ops;
		bool vlan_filter;
		u8 stat_type;
		int err;
		std::vector<std::string> calls;
	} cases[] = {
		{&init_fails_ops, false, STAT_NONE, -EIO, {}},
		{&half_vlan_ops, true, STAT_NONE, -EINVAL, {"uninit eth0", "destructor eth0"}},
		{&peer_ops, false, STAT_LSTATS, -EOPNOTSUPP, {"uninit eth0", "destructor eth0"}},
		{&plain_ops, false, 4, -EINVAL, {"uninit eth0", "destructor eth0"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.err);
		calls.clear();
		struct net_device *dev = make("eth%d", c.ops);
		if (c.vlan_filter)
			dev->changeable_features |= 1ULL << 9;
		// The peer operation is refused with STAT_LSTATS, and 4 is not a valid type at all.
		dev->pcpu_stat_type = c.stat_type;
		KlogCapture log;
		EXPECT_EQ(register_netdev(dev), c.err);
		EXPECT_EQ(calls, c.calls);
		// The state is back at its starting value, so free_netdev can release the device directly.
		EXPECT_EQ(dev->reg_state, REG_UNINITIALIZED);
		EXPECT_EQ(log.contains("netdevice: eth0 (uninitialized): Buggy VLAN acceleration in driver!"),
			  c.vlan_filter);
		free_netdev(dev);
	}
	EXPECT_TRUE(events.seen.empty()) << "nothing got as far as the announcements";

	// A coalescing setter without its parameters is refused before anything else.
	static const struct ethtool_ops bad_ethtool = {
		.set_coalesce = [](struct net_device *, struct ethtool_coalesce *, struct kernel_ethtool_coalesce *,
				   struct netlink_ext_ack *) { return 0; }};
	struct net_device *dev = make("eth%d");
	dev->ethtool_handlers = &bad_ethtool;
	EXPECT_EQ(register_netdev(dev), -EINVAL);
	// The name is still the pattern because this check comes before a name is chosen.
	EXPECT_STREQ(dev->name, "eth%d");
	free_netdev(dev);
}

TEST_F(register_test, a_refused_register_unregisters_and_the_caller_frees_once)
{
	struct net_device *dev = make("eth%d");
	events.refuse_register = -EBUSY;
	EXPECT_EQ(register_netdev(dev), -EBUSY);
	events.refuse_register = 0;
	// The device was already listed when the refusal came, so it goes through a full
	// unregistration instead of returning to the uninitialized state. Freeing it remains the
	// caller's job.
	EXPECT_EQ(dev->reg_state, REG_UNREGISTERED);
	EXPECT_EQ(events.seen, (std::vector<std::string>{"NETDEV_POST_INIT(eth0)", "NETDEV_REGISTER(eth0)",
							 "NETDEV_UNREGISTER(eth0)", "NETDEV_PRE_UNINIT(eth0)"}));
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr);
	rtnl_unlock();
	free_netdev(dev);

	// An empty batch is nothing.
	LIST_HEAD(none);
	rtnl_lock();
	unregister_netdevice_many(&none);
	rtnl_unlock();
}

TEST_F(register_test, a_batch_finishes_each_device_as_it_becomes_free)
{
	struct net_device *a = make("a%d"), *b = make("b%d");
	ASSERT_EQ(register_netdev(a), 0);
	ASSERT_EQ(register_netdev(b), 0);
	netdev_ref_hold(a);
	netdev_ref_hold(b);
	calls.clear();
	// Waiting for the references would block the test itself, so the batch gets a task of its own.
	struct task_struct *t = ktest_task_create("unregister", [&] {
		LIST_HEAD(batch);
		rtnl_lock();
		unregister_netdevice_queue(a, &batch);
		unregister_netdevice_queue(b, &batch);
		unregister_netdevice_many(&batch);
		rtnl_unlock();
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	// The device queued second is released first, which shows that the wait does not follow the
	// order of the batch.
	netdev_ref_put(b);
	for (int i = 0; i < 50 && calls.size() < 3; i++) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	// Both devices were shut down at once, but only the free one is finished. The bounded loop
	// above turns a hang into a failed comparison.
	EXPECT_EQ(calls, (std::vector<std::string>{"uninit a0", "uninit b0", "destructor b0"}));
	netdev_ref_put(a);
	for (int i = 0; i < 30 && !ktest_task_done(t); i++) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(calls.back(), "destructor a0");
	ktest_task_put(t);
	free_netdev(a);
	free_netdev(b);
}

TEST_F(register_test, a_leaked_reference_is_reported_while_the_wait_goes_on)
{
	struct net_device *dev = make("eth%d");
	ASSERT_EQ(register_netdev(dev), 0);
	// The allocation's reference and this one remain once registration has dropped its own, hence
	// the count of 2 in the report.
	netdev_ref_hold(dev);
	events.seen.clear();
	KlogCapture log;
	struct task_struct *t = ktest_task_create("unregister", [&] { unregister_netdev(dev); });
	ktest_run_tasks();
	// 21 seconds of the test clock.
	for (int i = 0; i < 210; i++) {
		// Ten ticks are a tenth of a second, so 210 rounds make up the 21 seconds.
		ktest_tick(10);
		ktest_run_tasks();
	}
	EXPECT_FALSE(ktest_task_done(t));
	int unregisters = 0;
	for (auto &e : events.seen)
		unregisters += e == "NETDEV_UNREGISTER(eth0)";
	// Once from the batch, then at the first look after each second (sleeps reach 250 ms).
	EXPECT_GE(unregisters, 16);
	// A gap between two announcements lasts from 1 to 1.25 seconds. At most 21 / 1 = 21 repeats
	// and the first one give 22; at least 21 / 1.25 gives 16 full gaps.
	EXPECT_LE(unregisters, 22);
	int reports = 0;
	for (auto &l : log.lines())
		if (l.text == "unregister_netdevice: waiting for eth0 to become free. Usage count = 2") {
			reports++;
			// Level 0 is the most urgent one.
			EXPECT_EQ(l.level, 0);
		}
	EXPECT_EQ(reports, 2) << "every 10 seconds";
	// The wait ends at the task's next look at the count; 30 rounds of 10 ticks leave it 3 seconds
	// for that.
	netdev_ref_put(dev);
	for (int i = 0; i < 30 && !ktest_task_done(t); i++) {
		ktest_tick(10);
		ktest_run_tasks();
	}
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	free_netdev(dev);
}
