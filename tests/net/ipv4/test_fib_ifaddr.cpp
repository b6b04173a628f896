// The routes that follow interface addresses, and the FIB's reactions to
// address and device events, through the address code's own insertions
// and deletions and the real device notifiers.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kfib.h"
#include "support/klog.h"
#include <uapi/ifaddr.h>
#include <uapi/if.h>

namespace {

constexpr __be32 A5 = kfib_addr(192, 168, 1, 5);

struct fib_ifaddr : kfib_env {
	void SetUp() override
	{
		kfib_env::SetUp();
		// Routes of earlier tests' addresses are gone with their devices.
		blocks_before = fib_info_count();
	}
	void TearDown() override
	{
		struct in_device *in_dev;
		for (struct net_device *d : {a, b}) {
			in_dev = __in_dev_get_rtnl(d);
			while (in_dev && in_dev->ifa_list)
				__inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
		}
		kfib_env::TearDown();
	}

	struct in_ifaddr *add(struct net_device *dev, __be32 addr, u8 len, u32 flags = 0, __be32 brd = 0)
	{
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(dev));
		EXPECT_TRUE(ifa);
		ifa->ifa_local = ifa->ifa_address = addr;
		ifa->ifa_prefixlen = len;
		ifa->ifa_mask = inet_make_mask(len);
		ifa->ifa_broadcast = brd;
		ifa->ifa_flags = flags;
		strscpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		EXPECT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		return ifa;
	}
	void del(struct net_device *dev, __be32 addr)
	{
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		for (struct in_ifaddr **p = &in_dev->ifa_list; *p; p = &(*p)->ifa_next)
			if ((*p)->ifa_local == addr) {
				__inet_del_ifa(in_dev, p, 1, nullptr, 0);
				return;
			}
		ADD_FAILURE() << "no such address";
	}

	// The route of the table that probe's lookup finds, as "type scope" when it is dst/len,
	// else "". The main and local tables share one trie until rules are added.
	std::string route(struct fib_table *tb, __be32 probe, u8 len, __be32 *prefsrc = nullptr)
	{
		struct fib_result res;
		if (lookup(probe, &res, 0, 0, tb) || res.prefixlen != len || res.prefix != (probe & inet_make_mask(len)) ||
		    res.fi->fib_tb_id != tb->tb_id)
			return "";
		if (prefsrc)
			*prefsrc = res.fi->fib_prefsrc;
		return std::to_string(res.type) + " " + std::to_string(res.scope);
	}
};

const std::string LOCAL_HOST = std::to_string(RTN_LOCAL) + " " + std::to_string(RT_SCOPE_HOST);
const std::string BRD_LINK = std::to_string(RTN_BROADCAST) + " " + std::to_string(RT_SCOPE_LINK);
const std::string UNI_LINK = std::to_string(RTN_UNICAST) + " " + std::to_string(RT_SCOPE_LINK);

TEST_F(fib_ifaddr, address_makes_local_broadcast_and_prefix_routes)
{
	add(a, A5, 24);
	EXPECT_EQ(route(local_tb, A5, 32), LOCAL_HOST);
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 1, 255), 32), BRD_LINK);
	__be32 src = 0;
	EXPECT_EQ(route(main_tb, kfib_addr(192, 168, 1, 77), 24, &src), UNI_LINK);
	EXPECT_EQ(src, A5) << "the prefix route prefers the address";

	del(a, A5);
	EXPECT_EQ(route(local_tb, A5, 32), "");
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 1, 255), 32), "");
	EXPECT_EQ(route(main_tb, kfib_addr(192, 168, 1, 77), 24), "");
}

TEST_F(fib_ifaddr, prefix_lengths)
{
	// probe: another address of the prefix, which only the prefix route covers.
	struct len_case {
		__be32 addr, probe;
		u8 len;
		bool prefix_route, network_broadcast;
	};
	const len_case cases[] = {
		{kfib_addr(10, 1, 1, 1), kfib_addr(10, 1, 1, 2), 30, true, true},
		{kfib_addr(10, 2, 2, 0), kfib_addr(10, 2, 2, 1), 31, true, false},
		{kfib_addr(10, 3, 3, 3), kfib_addr(10, 3, 3, 3), 32, false, false},
	};
	for (const len_case &c : cases) {
		__be32 mask = inet_make_mask(c.len);
		add(a, c.addr, c.len);
		EXPECT_EQ(route(local_tb, c.addr, 32), LOCAL_HOST) << (int)c.len;
		EXPECT_EQ(route(main_tb, c.probe, c.len) != "", c.prefix_route) << (int)c.len;
		if (c.len < 32)
			EXPECT_EQ(route(local_tb, c.addr | ~mask, 32) == BRD_LINK, c.network_broadcast) << (int)c.len;
		del(a, c.addr);
	}
}

TEST_F(fib_ifaddr, flags_and_given_broadcast)
{
	// No prefix route when asked; a broadcast given with the address gets its route.
	add(a, A5, 24, IFADDR_NOPREFIXROUTE, kfib_addr(192, 168, 9, 9));
	EXPECT_EQ(route(main_tb, kfib_addr(192, 168, 1, 77), 24), "");
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 9, 9), 32), BRD_LINK);
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 1, 255), 32), BRD_LINK);
	del(a, A5);
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 9, 9), 32), "");
}

TEST_F(fib_ifaddr, secondary_keeps_shared_routes)
{
	__be32 a6 = kfib_addr(192, 168, 1, 6);
	add(a, A5, 24);
	struct in_ifaddr *sec = add(a, a6, 24);
	ASSERT_TRUE(sec->ifa_flags & IFADDR_SECONDARY);
	EXPECT_EQ(route(local_tb, a6, 32), LOCAL_HOST);

	// Gone: only its own local route; the subnet's routes stay with the primary.
	del(a, a6);
	EXPECT_EQ(route(local_tb, a6, 32), "");
	EXPECT_EQ(route(local_tb, A5, 32), LOCAL_HOST);
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 1, 255), 32), BRD_LINK);
	EXPECT_EQ(route(main_tb, kfib_addr(192, 168, 1, 77), 24), UNI_LINK);
}

TEST_F(fib_ifaddr, secondary_without_primary_warns)
{
	struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(a));
	ASSERT_TRUE(ifa);
	ifa->ifa_local = ifa->ifa_address = A5;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_flags = IFADDR_SECONDARY;
	KlogCapture log;
	fib_add_ifaddr(ifa);
	fib_del_ifaddr(ifa, nullptr);
	EXPECT_TRUE(log.contains("fib_add_ifaddr: bug: prim == NULL")) << log.joined();
	EXPECT_TRUE(log.contains("fib_del_ifaddr: bug: prim == NULL")) << log.joined();
	EXPECT_EQ(route(local_tb, A5, 32), "") << "nothing else is done";
	inet_free_ifa(ifa);
}

TEST_F(fib_ifaddr, last_address_gone_flushes_routes_through_the_device)
{
	add(a, A5, 24);
	struct fib_config gw = kfib_route(kfib_addr(10, 9, 0, 0), 16);
	gw.fc_oif = ifa();
	gw.fc_gw_family = 2;
	gw.fc_gw4 = kfib_addr(192, 168, 1, 1);
	ASSERT_EQ(insert(gw), 0) << msg();
	ASSERT_EQ(route(main_tb, kfib_addr(10, 9, 0, 1), 16), std::to_string(RTN_UNICAST) + " 0");

	del(a, A5);
	EXPECT_EQ(route(main_tb, kfib_addr(10, 9, 0, 1), 16), "") << "its next hop died with the device's last address";
}

TEST_F(fib_ifaddr, device_events)
{
	add(a, A5, 24);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 8, 0, 0), 16)), 0) << msg();

	// Down: next hops through it die and are flushed.
	dev_close(a);
	EXPECT_EQ(route(main_tb, kfib_addr(10, 8, 0, 1), 16), "");
	EXPECT_EQ(route(main_tb, kfib_addr(192, 168, 1, 77), 24), "");

	// Up: every address's routes come back.
	ASSERT_EQ(dev_open(a, nullptr), 0);
	EXPECT_EQ(route(main_tb, kfib_addr(192, 168, 1, 77), 24), UNI_LINK);
	EXPECT_EQ(route(local_tb, kfib_addr(192, 168, 1, 255), 32), BRD_LINK);

	// Carrier lost: the next hops are marked link-down, not removed; back on carrier they clear.
	struct fib_result res;
	netif_carrier_off(a);
	linkwatch_drain();
	ASSERT_EQ(lookup(kfib_addr(192, 168, 1, 7), &res), 0);
	EXPECT_TRUE(res.nhc->nhc_flags & RTNH_F_LINKDOWN);
	netif_carrier_on(a);
	linkwatch_drain();
	ASSERT_EQ(lookup(kfib_addr(192, 168, 1, 7), &res), 0);
	EXPECT_FALSE(res.nhc->nhc_flags & RTNH_F_LINKDOWN);
}

} // namespace
