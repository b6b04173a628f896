// Registered test devices for the stacking, feature, queue, link-watch and
// statistics tests, and a notifier that records the events it hears.
#pragma once
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include "support/krtnl.h"

struct stack_events {
	std::vector<std::string> seen;
	unsigned long refuse_event = 0;
	int refuse_err = 0;
	struct net_device *only = nullptr;
};
inline stack_events stack_ev;

inline int stack_watch(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	if (stack_ev.only && dev != stack_ev.only)
		return NOTIFY_DONE;
	stack_ev.seen.push_back(std::string(netdev_cmd_to_name(event)) + " " + dev->name);
	if (event == stack_ev.refuse_event)
		return notifier_from_errno(stack_ev.refuse_err);
	return NOTIFY_DONE;
}
inline struct notifier_block stack_watcher = {.notifier_call = stack_watch};

inline void stack_setup(struct net_device *dev)
{
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->tx_queue_len = 1000;
}

class stack_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_netdev_boot(); }
	void SetUp() override
	{
		stack_ev = stack_events{};
		ASSERT_EQ(register_netdevice_notifier(&stack_watcher), 0);
		stack_ev.seen.clear();
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		ASSERT_EQ(unregister_netdevice_notifier(&stack_watcher), 0);
		// A test that failed half way leaves links, whose device references would keep the
		// unregistration waiting for ever: undo them first.
		bool locked = rtnl_is_locked();
		if (!locked)
			rtnl_lock();
		for (auto *lower : devs)
			for (auto *upper : devs)
				if (lower != upper && netdev_has_upper_dev(lower, upper))
					netdev_upper_dev_unlink(lower, upper);
		if (!locked)
			rtnl_unlock();
		for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
			unregister_netdev(*it);
			free_netdev(*it);
		}
	}
	// A registered device with the given name, operations and queue counts.
	struct net_device *add(const char *name, const struct net_device_ops *ops = nullptr, unsigned int txqs = 1,
			       unsigned int rxqs = 1)
	{
		struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, stack_setup, txqs, rxqs);
		EXPECT_NE(dev, nullptr);
		dev->device_ops = ops;
		// Registration takes RTNL itself: a test holding it lets go meanwhile.
		bool locked = rtnl_is_locked();
		if (locked)
			rtnl_unlock();
		EXPECT_EQ(register_netdev(dev), 0);
		if (locked)
			rtnl_lock();
		devs.push_back(dev);
		return dev;
	}
	std::vector<struct net_device *> devs;
};
