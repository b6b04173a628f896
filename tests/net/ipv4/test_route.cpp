// IPv4 route entries: what a new entry holds, its validity across a
// flush, the MTU and advertised MSS it reports, and an uncached entry
// whose device goes away.
#include "ktest.h"
#include <net/arp.h>
#include "support/kboot.h"
#include "support/krtnl.h"
#include <net/dst.h>
#include <net/in_device.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>

int blackhole_netdev_init(void);

namespace {

class route_entries : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		krtnl_boot();
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(blackhole_netdev_init(), 0);
			arp_init();
			ASSERT_EQ(ip_route_setup(), 0);
			ip_route_sysctl_setup();
		}
	}
	void SetUp() override
	{
		dev = krtnl_dev_create("eth0");
		ASSERT_TRUE(dev);
	}
	void TearDown() override
	{
		if (dev)
			krtnl_dev_destroy(dev);
		rcu_test_end_grace_period();
	}
	struct net_device *dev = nullptr;
};

TEST_F(route_entries, new_entries_are_checked_by_generation)
{
	struct ipv4_route *rt = rt_dst_alloc(dev, IPV4_RT_LOCAL, RTN_LOCAL, true);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->dst.obsolete, -1);
	EXPECT_EQ(rt->rt_type, RTN_LOCAL);
	EXPECT_EQ(rt->rt_flags, IPV4_RT_LOCAL);
	EXPECT_EQ(rt->dst.ops->family, 2);
	EXPECT_EQ(rt->dst.ops->check(&rt->dst, 0), &rt->dst);
	rt_cache_flush(&init_net);
	EXPECT_EQ(rt->dst.ops->check(&rt->dst, 0), nullptr) << "a flush makes every entry stale";
	struct ipv4_route *fresh = rt_dst_alloc(dev, 0, RTN_UNICAST, false);
	ASSERT_TRUE(fresh);
	EXPECT_EQ(fresh->dst.ops->check(&fresh->dst, 0), &fresh->dst);
	dst_release(&rt->dst);
	dst_release(&fresh->dst);
}

TEST_F(route_entries, mtu_and_advertised_mss)
{
	struct ipv4_route *rt = rt_dst_alloc(dev, 0, RTN_UNICAST, false);
	ASSERT_TRUE(rt);
	struct { u32 dev_mtu; bool locked, gateway; u32 mtu, advmss; } cases[] = {
		{1500, false, false, 1500, 1460},
		{200, false, false, 200, 256},
		{1500, true, true, 576, 536},
		{1500, true, false, 1500, 1460},
		{65536, false, false, 65535, 65495},
	};
	for (auto &c : cases) {
		dev->mtu = c.dev_mtu;
		rt->rt_mtu_locked = c.locked;
		rt->rt_uses_gateway = c.gateway;
		EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), c.mtu) << c.dev_mtu << " " << c.locked << c.gateway;
		EXPECT_EQ(rt->dst.ops->default_advmss(&rt->dst), c.advmss) << c.dev_mtu << " " << c.locked << c.gateway;
	}
	dev->mtu = 1500;
	// A learned path MTU holds until the entry expires.
	rt->rt_pmtu = 1400;
	rt->dst.expires = jiffies + 10 * HZ;
	EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1400u);
	rt->dst.expires = jiffies - 1;
	EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1500u);
	dst_release(&rt->dst);
}

TEST_F(route_entries, an_uncached_entry_outlives_its_device_on_the_blackhole)
{
	int refs = netdev_refcnt_read(dev);
	struct ipv4_route *rt = rt_dst_alloc(dev, 0, RTN_UNICAST, false);
	ASSERT_TRUE(rt);
	rt_add_uncached_list(rt);
	rtnl_lock();
	rt_flush_dev(dev);
	rtnl_unlock();
	EXPECT_EQ(rt->dst.dev, blackhole_netdev);
	if (netdev_refcnt_read(dev) != refs) {
		// Still held: unregistering now would wait for ever.
		ADD_FAILURE() << "the entry still holds its old device";
		dst_release(&rt->dst);
		return;
	}
	// The device's unregistration no longer waits for the entry.
	krtnl_dev_destroy(dev);
	dev = nullptr;
	EXPECT_EQ(rt->dst.output, dst_discard_out);
	dst_release(&rt->dst);
	rcu_test_end_grace_period();
}

} // namespace
