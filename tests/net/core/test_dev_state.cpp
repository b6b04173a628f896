// Device state changes: opening and closing with their announcements, the
// promiscuity and all-multicast counts, the reported flags, MTU with its
// limits and undo, the hardware address, queue length and alias.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/netdevice.h>
#include <zelvo/bitops.h>
#include <zelvo/netlink.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <uapi/socket.h>

namespace {

std::vector<std::string> seen;
unsigned long refuse_event;
int refuse_count;

int drv_open(struct net_device *) { seen.push_back("open"); return 0; }
int drv_stop(struct net_device *) { seen.push_back("stop"); return 0; }
void drv_rx_flags(struct net_device *, int flags) { seen.push_back("rx_flags " + std::to_string(flags)); }
int drv_set_mac(struct net_device *dev, void *p)
{
	seen.push_back("set_mac");
	dev_addr_set(dev, (const u8 *)((struct sockaddr *)p)->sa_data);
	return 0;
}

const struct net_device_ops drv_ops = {
	.ndo_open = drv_open,
	.ndo_stop = drv_stop,
	.ndo_change_rx_flags = drv_rx_flags,
	.ndo_set_mac_address = drv_set_mac,
};

void drv_setup(struct net_device *dev)
{
	dev->device_ops = &drv_ops;
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->mtu_min = 68;
	dev->mtu_max = 9000;
	dev->tx_queue_len = 1000;
}

int watch(struct notifier_block *, unsigned long event, void *ptr)
{
	std::string e = netdev_cmd_to_name(event);
	if (event == NETDEV_CHANGEMTU)
		e += " " + std::to_string(((struct dev_notifier_mtu_info *)ptr)->other_mtu);
	seen.push_back(e);
	if (event == refuse_event && refuse_count) {
		refuse_count--;
		return notifier_from_errno(-EBUSY);
	}
	return NOTIFY_DONE;
}
struct notifier_block watcher = {.notifier_call = watch};

class state_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_netdev_boot(); }
	void SetUp() override
	{
		dev = alloc_netdev(0, "eth%d", NAME_ENUM, drv_setup);
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(register_netdev(dev), 0);
		ASSERT_EQ(register_netdevice_notifier(&watcher), 0);
		seen.clear();
		refuse_event = 0;
		refuse_count = 0;
		rtnl_lock();
	}
	void TearDown() override
	{
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&watcher), 0);
		unregister_netdev(dev);
		free_netdev(dev);
	}
	struct net_device *dev;
};

} // namespace

TEST_F(state_test, opening_and_closing_announce_once)
{
	EXPECT_EQ(dev_open(dev, nullptr), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_PRE_UP", "open", "NETDEV_UP"}));
	EXPECT_TRUE(test_bit(STATE_RUNNING, &dev->state_bits));
	EXPECT_EQ(dev_get_flags(dev) & (IFFLAG_UP | IFFLAG_RUNNING | IFFLAG_LOWER_UP),
		  (unsigned)(IFFLAG_UP | IFFLAG_RUNNING | IFFLAG_LOWER_UP));
	seen.clear();
	EXPECT_EQ(dev_open(dev, nullptr), 0);
	EXPECT_TRUE(seen.empty()) << "already up: silent";

	EXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFFLAG_UP, nullptr), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_GOING_DOWN", "stop", "NETDEV_DOWN"}));
	EXPECT_EQ(dev_get_flags(dev) & (IFFLAG_UP | IFFLAG_RUNNING), 0u);

	// A PRE_UP refusal keeps the driver out of it.
	seen.clear();
	refuse_event = NETDEV_PRE_UP;
	refuse_count = 1;
	EXPECT_EQ(dev_open(dev, nullptr), -EBUSY);
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_PRE_UP"}));
	EXPECT_FALSE(dev->flags & IFFLAG_UP);
	EXPECT_FALSE(test_bit(STATE_RUNNING, &dev->state_bits));
}

TEST_F(state_test, promiscuity_counts_and_logs_each_change_once)
{
	KlogCapture log;
	for (int inc : {1, 1, -1, -1})
		EXPECT_EQ(dev_set_promiscuity(dev, inc), 0);
	int entered = 0, left = 0;
	for (auto &t : log.texts()) {
		entered += t == "eth0: entered promiscuous mode";
		left += t == "eth0: left promiscuous mode";
	}
	EXPECT_EQ(entered, 1);
	EXPECT_EQ(left, 1);
	EXPECT_EQ(std::count(seen.begin(), seen.end(), "rx_flags 256"), 2);
	EXPECT_FALSE(dev->flags & IFFLAG_PROMISC);

	dev->promiscuity = 0xffffffff;
	dev->flags |= IFFLAG_PROMISC;
	log.clear();
	EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
	EXPECT_EQ(dev->promiscuity, 0xffffffffu);
	EXPECT_TRUE(log.contains("promiscuity touches roof"));
	dev->promiscuity = 0;
	dev->flags &= ~IFFLAG_PROMISC;

	// User space's request shows in the reported flags; the count behind it too.
	EXPECT_EQ(dev_change_flags(dev, dev->flags | IFFLAG_PROMISC | IFFLAG_ALLMULTI, nullptr), 0);
	EXPECT_EQ(dev->promiscuity, 1u);
	EXPECT_EQ(dev->allmulti, 1u);
	EXPECT_TRUE(dev_get_flags(dev) & IFFLAG_PROMISC);
	EXPECT_EQ(dev_change_flags(dev, dev->flags & ~(IFFLAG_PROMISC | IFFLAG_ALLMULTI), nullptr), 0);
	EXPECT_EQ(dev->promiscuity, 0u);
	EXPECT_EQ(dev->allmulti, 0u);
}

TEST_F(state_test, mtu_limits_and_a_refusal_undone)
{
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(dev_set_mtu_ext(dev, 67, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "mtu less than device minimum");
	EXPECT_EQ(dev_set_mtu_ext(dev, 9001, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "mtu greater than device maximum");
	EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
	EXPECT_TRUE(seen.empty()) << "the same MTU changes nothing";
	// The limits themselves are MTUs the device takes.
	for (int mtu : {68, 9000, 1500})
		EXPECT_EQ(dev_set_mtu(dev, mtu), 0) << mtu;
	EXPECT_EQ(dev->mtu, 1500u);
	seen.clear();
	dev->mtu_max = 0;
	EXPECT_EQ(dev_set_mtu(dev, 65000), 0) << "no maximum";
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_PRECHANGEMTU", "NETDEV_CHANGEMTU 1500"}));

	seen.clear();
	refuse_event = NETDEV_CHANGEMTU;
	refuse_count = 1;
	EXPECT_EQ(dev_set_mtu(dev, 1400), -EBUSY);
	EXPECT_EQ(dev->mtu, 65000u);
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_PRECHANGEMTU", "NETDEV_CHANGEMTU 65000",
						 "NETDEV_CHANGEMTU 1400"}));
}

TEST_F(state_test, the_hardware_address_queue_length_and_alias)
{
	struct sockaddr sa = {.sa_family = 1, .sa_data = {0x02, 9, 9, 9, 9, 9}};
	EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_PRE_CHANGEADDR", "set_mac", "NETDEV_CHANGEADDR"}));
	seen.clear();
	dev->addr_assign_type = ADDR_PERM;
	EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"NETDEV_PRE_CHANGEADDR", "NETDEV_CHANGEADDR"})) << "no driver call";
	EXPECT_EQ(dev->addr_assign_type, ADDR_SET);
	sa.sa_family = 2;
	EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), -EINVAL);

	seen.clear();
	refuse_event = NETDEV_CHANGE_TX_QUEUE_LEN;
	refuse_count = 1;
	KlogCapture log;
	EXPECT_EQ(dev_change_tx_queue_len(dev, 50), -EBUSY);
	EXPECT_EQ(dev->tx_queue_len, 1000u);
	EXPECT_TRUE(log.contains("eth0: refused to change device tx_queue_len"));
	EXPECT_EQ(dev_change_tx_queue_len(dev, 50), 0);
	EXPECT_EQ(dev->tx_queue_len, 50u);

	std::string text(255, 'a');
	char buf[300];
	EXPECT_EQ(dev_set_alias(dev, text.c_str(), 255), 255);
	EXPECT_EQ(dev_alias_read(dev, buf, sizeof(buf)), 255);
	EXPECT_EQ(std::string(buf), text);
	EXPECT_EQ(dev_set_alias(dev, text.c_str(), 256), -EINVAL);
	EXPECT_EQ(dev_set_alias(dev, "", 0), 0);
	EXPECT_EQ(dev_alias_read(dev, buf, sizeof(buf)), 0);
	rcu_test_end_grace_period();
}

namespace {
int refuse_err = -EBUSY;
int watch_rename(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != NETDEV_CHANGENAME)
		return NOTIFY_DONE;
	seen.push_back(std::string("CHANGENAME ") + ((struct dev_notifier_info *)ptr)->dev->name);
	if (refuse_count) {
		refuse_count--;
		return notifier_from_errno(refuse_err);
	}
	return NOTIFY_DONE;
}
struct notifier_block rename_watcher = {.notifier_call = watch_rename, .priority = 1};
} // namespace

TEST_F(state_test, a_rename_and_its_rollback)
{
	ASSERT_EQ(raw_notifier_chain_register(&netdev_global_chain, &rename_watcher), 0);
	KlogCapture log;
	EXPECT_EQ(dev_change_name(dev, "wan0"), 0);
	EXPECT_STREQ(dev->name, "wan0");
	EXPECT_EQ(dev->name_assign_type, NAME_RENAMED);
	EXPECT_EQ(__dev_get_by_name(&init_net, "wan0"), dev);
	EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr);
	EXPECT_TRUE(log.contains("wan0: renamed from eth0"));
	EXPECT_EQ(dev_change_name(dev, "wan0"), 0) << "the same name";
	EXPECT_EQ(dev_change_name(dev, "a b"), -EINVAL);

	// Refused once: every part sees the old name again.
	seen.clear();
	refuse_count = 1;
	refuse_err = -EBUSY;
	EXPECT_EQ(dev_change_name(dev, "lan%d"), -EBUSY);
	EXPECT_STREQ(dev->name, "wan0");
	EXPECT_EQ(dev->name_assign_type, NAME_RENAMED);
	EXPECT_EQ(__dev_get_by_name(&init_net, "wan0"), dev);
	EXPECT_EQ(__dev_get_by_name(&init_net, "lan0"), nullptr);
	EXPECT_EQ(std::count(seen.begin(), seen.end(), "CHANGENAME lan0"), 1);
	EXPECT_EQ(std::count(seen.begin(), seen.end(), "CHANGENAME wan0"), 1);

	// Refused again while undoing: said so, the old name stays.
	refuse_count = 2;
	refuse_err = -EPERM;
	log.clear();
	EXPECT_EQ(dev_change_name(dev, "eth0"), -EPERM);
	EXPECT_TRUE(log.contains("wan0: name change rollback failed: -1")) << log.joined();
	EXPECT_STREQ(dev->name, "wan0");
	ASSERT_EQ(raw_notifier_chain_unregister(&netdev_global_chain, &rename_watcher), 0);
	// The teardown's device is named back for its own checks.
	EXPECT_EQ(dev_change_name(dev, "eth0"), 0);
}

TEST_F(state_test, unfiltered_unicast_addresses_take_promiscuity)
{
	const u8 mac[6] = {0x02, 7, 7, 7, 7, 7};
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	ASSERT_EQ(dev_uc_add(dev, mac), 0);
	EXPECT_TRUE(dev->uc_promisc);
	EXPECT_EQ(dev->promiscuity, 1u);
	EXPECT_TRUE(dev->flags & IFFLAG_PROMISC);
	EXPECT_FALSE(dev_get_flags(dev) & IFFLAG_PROMISC) << "not a user request";
	ASSERT_EQ(dev_uc_del(dev, mac), 0);
	EXPECT_FALSE(dev->uc_promisc);
	EXPECT_EQ(dev->promiscuity, 0u);

	// A driver that filters them itself keeps the device out of it.
	dev->priv_flags |= PRIV_UNICAST_FLT;
	ASSERT_EQ(dev_uc_add(dev, mac), 0);
	EXPECT_EQ(dev->promiscuity, 0u);
	ASSERT_EQ(dev_uc_del(dev, mac), 0);
	dev->priv_flags &= ~PRIV_UNICAST_FLT;
}

TEST_F(state_test, protocol_down_and_its_reasons)
{
	EXPECT_EQ(dev_proto_down_set(dev, true), -EOPNOTSUPP);
	dev->priv_flags |= PRIV_CHANGE_PROTO_DOWN;
	EXPECT_EQ(dev_proto_down_set(dev, true), 0);
	EXPECT_TRUE(dev->proto_down);
	EXPECT_FALSE(netif_carrier_ok(dev));
	EXPECT_EQ(atomic_read(&dev->carrier_down_count), 1);
	EXPECT_TRUE(test_bit(STATE_LINKWATCH_PENDING, &dev->state_bits)) << "the link watch has the change";
	EXPECT_EQ(dev_proto_down_set(dev, false), 0);
	EXPECT_TRUE(netif_carrier_ok(dev));
	EXPECT_EQ(atomic_read(&dev->carrier_up_count), 1);
	EXPECT_EQ(dev_carrier_force(dev, false), -EOPNOTSUPP);

	struct {
		u32 before, mask, value, after;
	} cases[] = {{0x1, 0x5, 0x4, 0x4}, {0xff, 0, 0x3, 0x3}, {0x0, 0x80000000, 0xffffffff, 0x80000000}};
	for (auto &c : cases) {
		dev->proto_down_reason = c.before;
		dev_proto_down_reason_set(dev, c.mask, c.value);
		EXPECT_EQ(dev->proto_down_reason, c.after) << c.mask;
	}
}
