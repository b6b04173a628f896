// IGMP and device multicast groups on an Ethernet device: the version in
// force after queries, the report delays that queries ask for, report
// suppression and the report rule, the device's source filter state and
// its hash, and the validation of IGMP packets for others.
#include <vector>
#include <string>
#include <algorithm>

#include "two_eth_env.h"
#include <zelvo/igmp.h>
#include <net/ip.h>
#include <net/dst.h>
#include <zelvo/checksum.h>
#include <zelvo/jiffies.h>
#include <zelvo/rtnetlink.h>

namespace {

constexpr __be32 G1 = kfib_addr(239, 1, 2, 3);
constexpr __be32 G2 = kfib_addr(239, 1, 2, 4);
constexpr __be32 S1 = kfib_addr(10, 0, 0, 50);
constexpr __be32 S2 = kfib_addr(10, 0, 0, 51);

struct igmp_test : two_eth_env {
	struct in_device *idev = nullptr;

	void SetUp() override
	{
		two_eth_env::SetUp();
		idev = __in_dev_get_rtnl(e0->dev);
		// The multicast routes out of the device.
		rtnl_lock();
		struct fib_config mc = kfib_route(kfib_addr(224, 0, 0, 0), 4);
		mc.fc_oif = e0->dev->ifindex;
		mc.fc_scope = RT_SCOPE_LINK;
		ASSERT_EQ(insert(mc), 0);
		rtnl_unlock();
		settle();
	}

	void TearDown() override
	{
		rtnl_lock();
		conf(e0->dev, IN4CONF_FORCE_IGMP_VERSION, 0);
		rtnl_unlock();
		two_eth_env::TearDown();
	}

	// Lets the all-hosts join and earlier reports finish, then forgets the frames.
	void settle()
	{
		ktest_tick(2 * HZ);
		e0->frames.clear();
	}

	void force(int v)
	{
		rtnl_lock();
		conf(e0->dev, IN4CONF_FORCE_IGMP_VERSION, v);
		rtnl_unlock();
	}

	void join(__be32 g)
	{
		rtnl_lock();
		ip_mc_inc_group(idev, g);
		rtnl_unlock();
	}
	void leave(__be32 g)
	{
		rtnl_lock();
		ip_mc_dec_group(idev, g);
		rtnl_unlock();
	}

	struct ip_mc_list *group(__be32 g)
	{
		for (struct ip_mc_list *im = idev->mc_list; im; im = im->next)
			if (im->group == g)
				return im;
		return nullptr;
	}

	// A received IGMP message of len bytes (at least 8) from src to dst.
	void rx(const std::vector<u8> &msg, __be32 dst, u8 pkt_type = PKT_TYPE_MULTICAST)
	{
		struct sk_buff *skb = alloc_skb(256 + (unsigned)msg.size(), GFP_KERNEL);
		ASSERT_TRUE(skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *iph = (struct ipv4_header *)skb_put(skb, 20);
		memset(iph, 0, 20);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons((u16)(20 + msg.size()));
		iph->ttl = 1;
		iph->protocol = 2;
		iph->saddr = kfib_addr(10, 0, 0, 254);
		iph->daddr = dst;
		ip_send_check(iph);
		u8 *p = (u8 *)skb_put(skb, (unsigned)msg.size());
		memcpy(p, msg.data(), msg.size());
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		skb->dev = e0->dev;
		skb->pkt_type = pkt_type;
		skb->protocol = htons(0x0800);
		rcu_read_lock();
		igmp_receive(skb);
		rcu_read_unlock();
	}
};

// An IGMP message with its checksum; extra bytes follow the 8-byte header.
std::vector<u8> igmp_msg(u8 type, u8 code, __be32 group, std::vector<u8> extra = {})
{
	std::vector<u8> m(8);
	m[0] = type;
	m[1] = code;
	memcpy(&m[4], &group, 4);
	m.insert(m.end(), extra.begin(), extra.end());
	__sum16 c = csum_fold(__csum_partial(m.data(), (int)m.size(), 0));
	memcpy(&m[2], &c, 2);
	return m;
}

std::vector<u8> v3_query(u8 code, __be32 group, u8 qrv, u8 qqic, std::vector<__be32> srcs = {})
{
	std::vector<u8> extra = {qrv, qqic, (u8)(srcs.size() >> 8), (u8)srcs.size()};
	for (__be32 s : srcs) {
		u8 b[4];
		memcpy(b, &s, 4);
		extra.insert(extra.end(), b, b + 4);
	}
	return igmp_msg(0x11, code, group, extra);
}

long timer_left(struct ip_mc_list *im) { return (long)(im->timer.expires - jiffies); }

TEST_F(igmp_test, version_1_query_answered_within_10s_and_kept_260s)
{
	join(G1);
	settle();
	rx(igmp_msg(0x11, 0, 0), IGMP_ALL_HOSTS);
	struct ip_mc_list *im = group(G1);
	ASSERT_TRUE(im && im->timer_running);
	EXPECT_LE(timer_left(im), 1001);
	EXPECT_EQ((long)(idev->v1_seen_until - jiffies), 26000) << "2 x 125 s + 10 s";
	ktest_tick(1002);
	EXPECT_FALSE(im->timer_running);
	EXPECT_EQ(im->reporter, 1) << "this host answered";
	leave(G1);
}

TEST_F(igmp_test, query_codes_give_the_maximum_delay)
{
	join(G1);
	settle();
	struct {
		std::vector<u8> msg;
		long max_left;
		const char *what;
	} cases[] = {
		{igmp_msg(0x11, 100, G1), 1001, "v2 code 100: 10 s"},
		{igmp_msg(0x11, 1, G1), 11, "v2 code 1: 0.1 s"},
	};
	for (auto &c : cases) {
		rtnl_lock();
		igmp_group_timer_stop(group(G1));
		rtnl_unlock();
		rx(c.msg, G1);
		EXPECT_TRUE(group(G1)->timer_running) << c.what;
		EXPECT_LE(timer_left(group(G1)), c.max_left) << c.what;
		EXPECT_GE(timer_left(group(G1)), 2) << c.what;
	}
	EXPECT_NE(idev->v2_seen_until, 0u);

	// Version 3: code 0 is one tick, so the report is due in exactly 2.
	idev->v2_seen_until = 0;
	rtnl_lock();
	igmp_group_timer_stop(group(G1));
	rtnl_unlock();
	rx(v3_query(0, G1, 2, 0), G1);
	EXPECT_EQ(timer_left(group(G1)), 2);
	EXPECT_EQ(idev->query_interval, 12500u) << "QQIC 0 is 125 s";
	// Query interval 5 s with a response interval of 10 s makes the latter 4 s.
	rx(v3_query(0, G1, 3, 5), G1);
	EXPECT_EQ(idev->query_interval, 500u);
	EXPECT_EQ(idev->query_response_interval, 400u);
	EXPECT_EQ(idev->robustness, 3);
}

TEST_F(igmp_test, general_query_with_sources_is_ignored)
{
	rx(v3_query(10, 0, 2, 0, {S1}), IGMP_ALL_HOSTS);
	EXPECT_FALSE(idev->gq_running);
	rx(v3_query(10, 0, 2, 0), IGMP_ALL_HOSTS);
	EXPECT_TRUE(idev->gq_running);
	ktest_tick(102);
	EXPECT_FALSE(idev->gq_running) << "answered";
}

TEST_F(igmp_test, reports_suppress_only_reported_groups)
{
	force(2);
	join(G1);
	rx(igmp_msg(0x11, 100, 0), IGMP_ALL_HOSTS);
	ASSERT_TRUE(group(G1)->timer_running);
	EXPECT_FALSE(group(IGMP_ALL_HOSTS)->timer_running) << "the all-hosts group is never reported";
	rx(igmp_msg(0x16, 0, IGMP_ALL_HOSTS), IGMP_ALL_HOSTS);
	EXPECT_TRUE(group(G1)->timer_running);
	rx(igmp_msg(0x16, 0, G1), G1, PKT_TYPE_HOST);
	EXPECT_TRUE(group(G1)->timer_running) << "a report not sent to the group's address";
	rx(igmp_msg(0x16, 0, G1), G1);
	EXPECT_FALSE(group(G1)->timer_running);
	EXPECT_EQ(group(G1)->reporter, 0);
	leave(G1);
}

TEST_F(igmp_test, hash_is_made_at_the_fourth_group)
{
	ASSERT_EQ(idev->mc_count, 1) << "the all-hosts group";
	join(G1);
	join(G2);
	EXPECT_EQ(idev->mc_hash, nullptr);
	const __be32 g3 = kfib_addr(239, 9, 9, 9);
	join(g3);
	ASSERT_NE(idev->mc_hash, nullptr);
	EXPECT_EQ(idev->mc_hash[ip_mc_hash(G1)] != nullptr, true);
	rcu_read_lock();
	for (__be32 g : {G1, G2, g3, IGMP_ALL_HOSTS})
		EXPECT_EQ(ip_check_mc_rcu(idev, g, 0, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, kfib_addr(239, 9, 9, 8), 0, 17), 0);
	rcu_read_unlock();
	leave(g3);
	leave(G2);
	leave(G1);
	EXPECT_NE(idev->mc_hash, nullptr) << "kept until the device goes";
}

TEST_F(igmp_test, device_filter_modes)
{
	__be32 g1 = G1, g2 = G2, s1 = S1;
	join(G1);
	rtnl_lock();
	// A second, include-mode user naming S1.
	idev->mc_list->users++;
	ASSERT_EQ(ip_mc_add_sources(idev, &g1, MCAST_INCLUDE, 1, &s1, 0), 0);
	rtnl_unlock();
	struct ip_mc_list *im = group(G1);
	EXPECT_EQ(im->filter_mode, MCAST_EXCLUDE);
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S1, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 17), 1);
	rcu_read_unlock();
	// The exclude user goes: include mode, only S1.
	rtnl_lock();
	ASSERT_EQ(ip_mc_del_sources(idev, &g1, MCAST_EXCLUDE, 0, nullptr, 0), 0);
	rtnl_unlock();
	EXPECT_EQ(im->filter_mode, MCAST_INCLUDE);
	rcu_read_lock();
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S1, 17), 1);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 17), 0);
	EXPECT_EQ(ip_check_mc_rcu(idev, G1, S2, 2), 1) << "IGMP itself is always accepted";
	rcu_read_unlock();
	rtnl_lock();
	EXPECT_EQ(ip_mc_del_sources(idev, &g2, MCAST_INCLUDE, 0, nullptr, 0), -ESRCH);
	ip_mc_del_sources(idev, &g1, MCAST_INCLUDE, 1, &s1, 0);
	rtnl_unlock();
	leave(G1);
	leave(G1);
	EXPECT_EQ(group(G1), nullptr);
}

/* ---- Validation for others ---- */

struct sk_buff *ip_igmp_packet(const std::vector<u8> &msg, __be32 dst, u8 proto = 2)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = (struct ipv4_header *)skb_put(skb, 20);
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)(20 + msg.size()));
	iph->ttl = 1;
	iph->protocol = proto;
	iph->daddr = dst;
	ip_send_check(iph);
	memcpy(skb_put(skb, (unsigned)msg.size()), msg.data(), msg.size());
	return skb;
}

TEST_F(igmp_test, packets_checked_for_other_parts)
{
	struct {
		std::vector<u8> msg;
		__be32 dst;
		u8 proto;
		int want;
	} cases[] = {
		{igmp_msg(0x11, 100, 0), IGMP_ALL_HOSTS, 2, 0},
		{igmp_msg(0x11, 100, 0), kfib_addr(10, 0, 0, 1), 2, -EINVAL},
		{igmp_msg(0x11, 100, G1), G1, 2, 0},
		{igmp_msg(0x11, 0, 0, {0, 0}), IGMP_ALL_HOSTS, 2, -EINVAL},
		{igmp_msg(0x16, 0, G1), G1, 2, 0},
		{igmp_msg(0x22, 0, 0), IGMPV3_ALL_MCR, 2, 0},
		{igmp_msg(0x30, 0, 0), IGMPV3_ALL_MCR, 2, -ENOMSG},
		{igmp_msg(0x16, 0, G1), G1, 17, -ENOMSG},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = ip_igmp_packet(c.msg, c.dst, c.proto);
		EXPECT_EQ(ip_mc_check_igmp(skb), c.want) << (int)c.msg[0];
		kfree_skb(skb);
	}
	// A bad checksum.
	std::vector<u8> bad = igmp_msg(0x16, 0, G1);
	bad[2] ^= 1;
	struct sk_buff *skb = ip_igmp_packet(bad, G1);
	EXPECT_EQ(ip_mc_check_igmp(skb), -EINVAL);
	kfree_skb(skb);
}

} // namespace
