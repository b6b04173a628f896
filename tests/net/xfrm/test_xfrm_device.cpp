// IPsec's network-device events: devices announcing hardware ESP are
// refused, and one that goes down or away loses its SAs, then its policies.
#include <string>
#include <vector>

#include "xfrm_fixture.h"
#include "support/krtnl.h"
#include <zelvo/netdev_features.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>

// Drives device registration, feature changes, open and close, and checks how the IPsec handler on
// the netdevice notifier chain reacts. The two flush functions are replaced at link time by
// wrappers that log their name and the device into one shared list and then call the real
// function, so the log shows which flushes ran and in what order. A second notifier placed behind
// the handler records the events that got past it. The fixture empties both logs before each test.
static std::vector<std::string> flushes;
extern "C" int __real__Z20xfrm_dev_state_flushP13net_namespaceP10net_deviceb(struct net_namespace *,
									       struct net_device *, bool);
extern "C" int __real__Z21xfrm_dev_policy_flushP13net_namespaceP10net_deviceb(struct net_namespace *,
										struct net_device *, bool);
// The mangled name spells out the parameter types, so a change to the flush function's signature
// needs new names for both the wrap and the real symbol. The entry is logged before the real call,
// which makes the list the order of calls.
extern "C" int __wrap__Z20xfrm_dev_state_flushP13net_namespaceP10net_deviceb(struct net_namespace *net,
									       struct net_device *dev, bool task_valid)
{
	flushes.push_back(std::string("sa ") + dev->name);
	return __real__Z20xfrm_dev_state_flushP13net_namespaceP10net_deviceb(net, dev, task_valid);
}
extern "C" int __wrap__Z21xfrm_dev_policy_flushP13net_namespaceP10net_deviceb(struct net_namespace *net,
										struct net_device *dev, bool task_valid)
{
	flushes.push_back(std::string("policy ") + dev->name);
	return __real__Z21xfrm_dev_policy_flushP13net_namespaceP10net_deviceb(net, dev, task_valid);
}

namespace {

// A listener behind the IPsec handler on the chain.
std::vector<unsigned long> later_events;
int later_event(struct notifier_block *, unsigned long event, void *)
{
	later_events.push_back(event);
	return NOTIFY_DONE;
}
// The priority of -1 puts this block behind those with the default 0, so an event missing from
// later_events was stopped earlier in the chain.
struct notifier_block later = {later_event, nullptr, -1};

constexpr netdev_features_t ESP = NETDEV_FEAT(ESP_HW_OFFLOAD);
constexpr netdev_features_t ESP_CSUM = NETDEV_FEAT(ESP_TX_CSUM_HW_OFFLOAD);

netdev_features_t boot_features;
// The setup callback receives only the device, so create passes the wanted features through
// boot_features, which must be set before the allocation.
void esp_setup(struct net_device *dev)
{
	krtnl_dev_setup(dev);
	dev->features = boot_features;
}

struct xfrm_device : xfrm_test {
	void SetUp() override
	{
		xfrm_test::SetUp();
		flushes.clear();
		later_events.clear();
		ASSERT_EQ(register_netdevice_notifier(&later), 0);
	}
	void TearDown() override
	{
		(void)unregister_netdevice_notifier(&later);
		xfrm_test::TearDown();
	}
	// On failure the device is freed here and the result is null; on success the caller has to
	// unregister the device and then free it.
	static struct net_device *create(const char *name, netdev_features_t features, int *err)
	{
		boot_features = features;
		struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, esp_setup, 1, 1);
		*err = register_netdev(dev);
		if (*err) {
			free_netdev(dev);
			return nullptr;
		}
		return dev;
	}
	// Bits are only ever added, so features from an earlier call stay on. A bit has to be both
	// changeable and requested before the update, done under the RTNL lock, can turn it on.
	static void set_features(struct net_device *dev, netdev_features_t on)
	{
		rtnl_lock();
		dev->changeable_features |= on;
		dev->requested_features |= on;
		netdev_update_features(dev);
		rtnl_unlock();
	}
};

} // namespace

TEST_F(xfrm_device, devices_with_hardware_esp_are_refused)
{
	int err;
	for (auto f : {ESP, ESP_CSUM}) {
		later_events.clear();
		EXPECT_EQ(create("espdev", f, &err), nullptr);
		EXPECT_EQ(err, -1);
		EXPECT_EQ(std::count(later_events.begin(), later_events.end(), NETDEV_REGISTER), 0)
			<< "the chain stopped at the IPsec handler";
		EXPECT_EQ(dev_get_by_name_rcu(&init_net, "espdev"), nullptr) << "unregistered again";
	}
	// The counter-check: an ordinary feature registers, so the refusals above come from the ESP
	// bits.
	struct net_device *dev = create("espdev", NETDEV_FEAT(TX_SG), &err);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(err, 0);
	unregister_netdev(dev);
	free_netdev(dev);
}

TEST_F(xfrm_device, turning_on_hardware_esp_stops_the_features_event_but_keeps_the_features)
{
	int err;
	struct net_device *dev = create("espdev", 0, &err);
	ASSERT_NE(dev, nullptr);
	set_features(dev, NETDEV_FEAT(TX_SG));
	EXPECT_EQ(std::count(later_events.begin(), later_events.end(), NETDEV_FEAT_CHANGE), 1);
	later_events.clear();
	// Unlike registration, the feature change is not undone: the event no longer reaches the later
	// listener, yet the bit stays set.
	set_features(dev, ESP);
	EXPECT_EQ(std::count(later_events.begin(), later_events.end(), NETDEV_FEAT_CHANGE), 0);
	EXPECT_TRUE(dev->features & ESP);
	unregister_netdev(dev);
	free_netdev(dev);
}

TEST_F(xfrm_device, a_hardware_esp_device_going_down_or_away_flushes_sas_before_policies)
{
	int err;
	struct net_device *plain = create("plain0", 0, &err);
	struct net_device *dev = create("espdev", 0, &err);
	ASSERT_TRUE(plain && dev);
	rtnl_lock();
	ASSERT_EQ(dev_open(plain, nullptr), 0);
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	set_features(dev, ESP_CSUM);
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	EXPECT_TRUE(flushes.empty()) << "checksum offload alone binds nothing";

	// The device now has both ESP bits, while plain has neither, so closing plain must leave the
	// log empty.
	set_features(dev, ESP);
	rtnl_lock();
	dev_close(plain);
	EXPECT_TRUE(flushes.empty());
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	dev_close(dev);
	rtnl_unlock();
	EXPECT_EQ(flushes, (std::vector<std::string>{"sa espdev", "policy espdev"}));

	flushes.clear();
	// The device is already down, so with the log cleared this second pair of flushes comes from
	// its removal.
	unregister_netdev(dev);
	free_netdev(dev);
	EXPECT_EQ(flushes, (std::vector<std::string>{"sa espdev", "policy espdev"}));
	unregister_netdev(plain);
	free_netdev(plain);
}
