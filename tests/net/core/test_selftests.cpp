// Generic self-tests over a device whose driver sends every frame straight
// back (the loopback a PHY would give), one that refuses to send, and one
// that answers the TCP test with a frame cut short; the test strings.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/fake_netdev.h"
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/phy.h>
#include <zelvo/rtnetlink.h>
#include <net/selftests.h>
#include <uapi/ip.h>
#include "support/krtnl.h"

namespace {

enum echo_mode { ECHO, REFUSE, CUT_TCP };

struct sent_frame {
	unsigned int len;
	unsigned int ip_len;
	unsigned int l4_len; // UDP length field, 0 for TCP
	u8 proto;
};

echo_mode mode;
std::vector<sent_frame> sent;

netdev_tx_t echo_xmit(struct sk_buff *skb, struct net_device *dev)
{
	const u8 *ip = skb->data + ETH_HDR_LEN;
	u8 proto = ip[9];
	sent.push_back({skb->len, (unsigned)(ip[2] << 8 | ip[3]),
			proto == 17 ? (unsigned)(ip[24] << 8 | ip[25]) : 0u, proto});
	if (mode == REFUSE) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	// The frame cut after its 20-byte TCP header: the test header still
	// lies, intact, in the bytes past its end.
	if (mode == CUT_TCP && proto == 6)
		skb_trim(skb, ETH_HDR_LEN + 40);
	skb->protocol = eth_type_trans(skb, dev);
	netif_receive_skb(skb);
	return NETDEV_TX_OK;
}

int echo_loopback(struct phy_device *, bool) { return 0; }
const struct phy_driver echo_phy_driver = {.set_loopback = echo_loopback};
const struct net_device_ops echo_ops = {.ndo_start_xmit = echo_xmit};

class selftest_test : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_process_boot();
		fake_netdev_boot();
	}
	void SetUp() override
	{
		dev = alloc_etherdev_mqs(0, 1, 1);
		ASSERT_NE(dev, nullptr);
		dev->device_ops = &echo_ops;
		const u8 addr[6] = {0x02, 0, 0, 0, 0x51, 0x7e};
		dev_addr_mod(dev, 0, addr, 6);
		ASSERT_EQ(register_netdev(dev), 0);
		rtnl_lock();
		ASSERT_EQ(dev_open(dev, nullptr), 0);
		rtnl_unlock();
		mutex_init(&phy.lock);
		sent.clear();
		mode = ECHO;
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		unregister_netdev(dev);
		free_netdev(dev);
	}
	// The self-test request run in a task, so its waits can pass.
	std::vector<s64> run(u32 flags, u32 *flags_out)
	{
		u64 buf[7];
		memset(buf, 0xaa, sizeof(buf));
		struct ethtool_test t = {ETHTOOL_TEST, flags, 0, 7};
		struct task_struct *task = ktest_task_create("selftest", [&] {
			rtnl_lock();
			net_selftest(dev, &t, buf);
			rtnl_unlock();
		});
		EXPECT_TRUE(ktest_run_until_done(task));
		ktest_task_put(task);
		*flags_out = t.flags;
		return std::vector<s64>((s64 *)buf, (s64 *)buf + 7);
	}
	struct net_device *dev;
	struct phy_device phy = {};
};

TEST_F(selftest_test, strings_are_numbered_and_cut_to_31_characters)
{
	u8 data[7 * ETH_GSTRING_LEN];
	memset(data, 0x55, sizeof(data));
	ASSERT_EQ(net_selftest_get_count(), 7);
	net_selftest_get_strings(data);
	EXPECT_STREQ((char *)data, " 1. Carrier                    ");
	EXPECT_STREQ((char *)data + 6 * ETH_GSTRING_LEN, " 7. PHY internal loopback, disa");
	EXPECT_EQ(strlen((char *)data + 6 * ETH_GSTRING_LEN), 31u);
}

TEST_F(selftest_test, only_an_offline_request_runs)
{
	KlogCapture log;
	u32 flags;
	auto r = run(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED, &flags);
	EXPECT_EQ(flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));
	EXPECT_EQ(r, std::vector<s64>(7, 0));
	EXPECT_TRUE(log.contains("Only offline tests are supported")) << log.joined();
	EXPECT_TRUE(sent.empty());
	r = run(0, &flags);
	EXPECT_EQ(flags, (u32)ETH_TEST_FL_FAILED);
}

TEST_F(selftest_test, without_a_phy_the_phy_tests_are_not_failures)
{
	u32 flags;
	auto r = run(ETH_TEST_FL_OFFLINE, &flags);
	// The loopback runs still send (here the driver echoes them).
	EXPECT_EQ(r, (std::vector<s64>{0, -EOPNOTSUPP, -EOPNOTSUPP, 0, 0, 0, -EOPNOTSUPP}));
	EXPECT_EQ(flags, (u32)ETH_TEST_FL_OFFLINE);

	// Without carrier the first one fails, and with it the request.
	netif_carrier_off(dev);
	r = run(ETH_TEST_FL_OFFLINE, &flags);
	EXPECT_EQ(r[0], -ENOLINK);
	EXPECT_EQ(flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));
}

TEST_F(selftest_test, loopback_packets_as_laid_out_and_recognised)
{
	dev->phydev = &phy;
	phy.drv = &echo_phy_driver;
	u32 flags;
	auto r = run(ETH_TEST_FL_OFFLINE, &flags);
	EXPECT_EQ(r, std::vector<s64>(7, 0));
	EXPECT_EQ(flags, (u32)ETH_TEST_FL_OFFLINE);
	EXPECT_FALSE(phy.loopback_enabled);
	ASSERT_EQ(sent.size(), 3u);
	// UDP: 14 + 20 + 8 + 13; the MTU test fills the whole 1500; TCP: 14 + 20 + 20 + 13.
	EXPECT_EQ(sent[0].len, 55u);
	EXPECT_EQ(sent[0].ip_len, 41u);
	EXPECT_EQ(sent[0].l4_len, 21u);
	EXPECT_EQ(sent[1].len, 1500u);
	EXPECT_EQ(sent[1].ip_len, 1486u);
	EXPECT_EQ(sent[1].l4_len, 1466u);
	EXPECT_EQ(sent[2].len, 67u);
	EXPECT_EQ(sent[2].proto, 6);
	EXPECT_EQ(sent[2].ip_len, 53u);

	// A PHY whose loopback is already on refuses to enable it again.
	phy.loopback_enabled = true;
	r = run(ETH_TEST_FL_OFFLINE, &flags);
	EXPECT_EQ(r[2], -EBUSY);
	EXPECT_EQ(flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));
	dev->phydev = nullptr;
}

TEST_F(selftest_test, refused_or_short_frames_fail_their_tests)
{
	u32 flags;
	mode = REFUSE;
	auto r = run(ETH_TEST_FL_OFFLINE, &flags);
	EXPECT_EQ(r[3], -ETIMEDOUT);
	EXPECT_EQ(r[5], -ETIMEDOUT);
	EXPECT_EQ(flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));

	// A 40-byte TCP packet is dropped, though its test header would match past its end.
	mode = CUT_TCP;
	r = run(ETH_TEST_FL_OFFLINE, &flags);
	EXPECT_EQ(r[3], 0);
	EXPECT_EQ(r[5], -ETIMEDOUT);

	// A device that is down takes nothing.
	mode = ECHO;
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	r = run(ETH_TEST_FL_OFFLINE, &flags);
	EXPECT_EQ(r[3], -ENETUNREACH);
}

} // namespace
