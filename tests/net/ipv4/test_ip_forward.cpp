// IPv4 forwarding between the fixture's devices: TTL end, the TTL and
// checksum patch, the MTU rule with DF, ignore-DF and reassembled sizes,
// the redirect rate limit per sender, and the priority map.
#include <string>

#include "ktest.h"
#include "support/ipv4_fixture.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <net/ip.h>
#include <net/xfrm.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/in_device.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include "ip_road_wraps.h"

namespace {

struct ip_forward_test : ::testing::Test {
	ipv4_fixture fx;

	void SetUp() override
	{
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		ip_road_watch_reset();
	}
	void TearDown() override
	{
		fx.b->mtu = 1500;
		ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_LOG_MARTIANS, 0);
		init_net.ipv4.inet.sysctl_ip_fwd_update_priority = 0;
		ipv4_fixture_teardown(&fx);
	}

	static u64 c(ip_mib f) { return ip_stats_read(&init_net, f); }
	int rcv(const ipv4_fx_frame &f, struct net_device *dev = nullptr)
	{
		struct sk_buff *skb = ipv4_fixture_frame(dev ? dev : fx.a, f);
		EXPECT_TRUE(skb);
		rcu_read_lock();
		int ret = skb ? ip_rcv(skb, skb->dev, nullptr, skb->dev) : -1;
		rcu_read_unlock();
		return ret;
	}
	// A received frame with its input route attached, for calling ip_forward itself.
	struct sk_buff *routed(const ipv4_fx_frame &f)
	{
		struct sk_buff *skb = ipv4_fixture_frame(fx.a, f);
		EXPECT_TRUE(skb);
		memset(skb->cb, 0, sizeof(skb->cb));
		const struct ipv4_header *iph = ipv4_hdr(skb);
		EXPECT_EQ(ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, fx.a), 0);
		return skb;
	}
	static const struct ipv4_header *hdr(const ipv4_fx_sent &s) { return (const struct ipv4_header *)s.bytes.data(); }
};

TEST_F(ip_forward_test, ttl_end_and_decrement)
{
	ipv4_fx_frame f;
	f.ttl = 1;
	EXPECT_EQ(rcv(f), NET_RX_DROP);
	EXPECT_TRUE(fx.sent.empty());
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, 11);
	EXPECT_EQ(icmp_calls[0].code, 0);
	EXPECT_EQ(c(ip_mib::InHdrErrors), 1u);
	EXPECT_EQ(drops.back(), DROP_REASON_IP_INHDR);

	f.ttl = 2;
	EXPECT_EQ(rcv(f), 0);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(fx.sent[0].ifindex, fx.b->ifindex);
	EXPECT_EQ(hdr(fx.sent[0])->ttl, 1);
	EXPECT_EQ(ip_fast_csum(hdr(fx.sent[0]), 5), 0) << "the patched checksum is right";
	EXPECT_EQ(c(ip_mib::ForwDatagrams), 1u);
	EXPECT_EQ(c(ip_mib::OutTransmits), 1u);
	EXPECT_EQ(c(ip_mib::OutRequests), 0u) << "forwarded packets are not local requests";
	EXPECT_EQ(icmp_calls.size(), 1u);
}

TEST_F(ip_forward_test, checksum_carry_wraps_round)
{
	// Find the identification that makes the header's checksum 0xFEFF.
	ipv4_fx_frame f;
	for (u32 id = 0; id < 0x10000; id++) {
		f.id = (u16)id;
		struct sk_buff *skb = ipv4_fixture_frame(fx.a, f);
		ASSERT_TRUE(skb);
		bool hit = ntohs(ipv4_hdr(skb)->check) == 0xFEFF;
		kfree_skb(skb);
		if (hit)
			break;
	}
	EXPECT_EQ(rcv(f), 0);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(hdr(fx.sent[0])->check, 0x0000) << "0xFEFF + 0x0100 carries round to 0, not 0xFFFF";
	EXPECT_EQ(ip_fast_csum(hdr(fx.sent[0]), 5), 0);
}

TEST_F(ip_forward_test, mtu_with_and_without_df)
{
	fx.b->mtu = 1400;
	ipv4_fx_frame f;
	f.payload = 1480; // 1500 bytes
	f.frag_off = IP_FRAG_DF;
	EXPECT_EQ(rcv(f), NET_RX_DROP);
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, 3);
	EXPECT_EQ(icmp_calls[0].code, 4);
	EXPECT_EQ(icmp_calls[0].info, 1400u);
	EXPECT_EQ(c(ip_mib::FragFails), 1u);
	EXPECT_EQ(c(ip_mib::ForwDatagrams), 0u);
	EXPECT_EQ(drops.back(), DROP_REASON_PKT_TOO_BIG);

	// Without DF it passes forwarding and is left to output's fragmentation.
	icmp_calls.clear();
	f.frag_off = 0;
	rcv(f);
	EXPECT_TRUE(icmp_calls.empty());
	EXPECT_EQ(c(ip_mib::ForwDatagrams), 1u);
}

TEST_F(ip_forward_test, reassembled_size_beats_ignore_df)
{
	fx.b->mtu = 1400;
	ipv4_fx_frame f;
	f.payload = 1480;
	f.frag_off = IP_FRAG_DF;
	for (u16 largest : {0, 1450}) {
		icmp_calls.clear();
		struct sk_buff *skb = routed(f);
		skb->ignore_df = 1;
		ip_cb(skb)->frag_max_size = largest;
		rcu_read_lock();
		ip_forward(skb);
		rcu_read_unlock();
		// Fragments of 1450 bytes did not fit 1400: the datagram may not go on whole.
		EXPECT_EQ(icmp_calls.size(), largest ? 1u : 0u) << "largest fragment " << largest;
	}
}

TEST_F(ip_forward_test, redirect_rate_limit)
{
	// Within device a's own subnet: the sender could have sent straight to 10.1.0.20.
	ASSERT_EQ(ipv4_fixture_neigh(&fx, fx.a, ipv4_fx_addr(10, 1, 0, 20)), 0);
	ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_LOG_MARTIANS, 1);
	ipv4_fx_frame f;
	f.daddr = ipv4_fx_addr(10, 1, 0, 20);
	KlogCapture log;
	auto redirects = [&] {
		size_t n = 0;
		for (auto &i : icmp_calls)
			n += i.type == 5 && i.code == 1 && i.info == ntohl(f.daddr);
		return n;
	};
	// A redirect is due once more than 2 << n ticks (40 ms << n) have passed since the last.
	rcv(f);
	EXPECT_EQ(redirects(), 1u) << "the first at once";
	for (unsigned int n = 1; n < 9; n++) {
		ktest_tick(2u << n);
		rcv(f);
		EXPECT_EQ(redirects(), n) << "not yet after exactly " << (2u << n) << " ticks";
		ktest_tick(1);
		rcv(f);
		EXPECT_EQ(redirects(), n + 1) << "after " << (2u << n) + 1 << " ticks";
	}
	EXPECT_TRUE(log.contains("IPv4: host 10.1.0.9/if" + std::to_string(fx.a->ifindex) +
				 " ignores redirects for 10.1.0.20 to 10.1.0.20"))
		<< log.joined();
	// The ninth was the last: a sender that keeps on hears nothing more.
	ktest_tick(2048);
	rcv(f);
	EXPECT_EQ(redirects(), 9u);
	// More than 2048 ticks (20.48 s) of quiet start it over.
	ktest_tick(2049);
	rcv(f);
	EXPECT_EQ(redirects(), 10u);
	EXPECT_EQ(fx.sent.size(), 19u) << "every packet was forwarded all the same";
}

TEST_F(ip_forward_test, source_routed_packet_draws_no_redirect)
{
	ASSERT_EQ(ipv4_fixture_neigh(&fx, fx.a, ipv4_fx_addr(10, 1, 0, 20)), 0);
	ipv4_fx_frame f;
	f.daddr = ipv4_fx_addr(10, 1, 0, 20);
	struct sk_buff *skb = routed(f);
	ASSERT_TRUE(ip_cb(skb)->flags & IP_CB_DOREDIRECT);
	ip_cb(skb)->opt.srr = 20;
	rcu_read_lock();
	ip_forward(skb);
	rcu_read_unlock();
	EXPECT_TRUE(icmp_calls.empty());
	EXPECT_EQ(fx.sent.size(), 1u);
	// The same packet without the route option draws one at once: the sender's rate allowed it.
	skb = routed(f);
	rcu_read_lock();
	ip_forward(skb);
	rcu_read_unlock();
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, 5);
	EXPECT_EQ(fx.sent.size(), 2u);
}

TEST_F(ip_forward_test, priority_from_tos)
{
	static const u8 expect[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(ip_tos2prio[i], expect[i]) << i;
	init_net.ipv4.inet.sysctl_ip_fwd_update_priority = 1;
	ipv4_fx_frame f;
	f.tos = 0x10; // low delay: interactive
	struct sk_buff *skb = routed(f);
	rcu_read_lock();
	ip_forward(skb);
	rcu_read_unlock();
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(fx.sent[0].priority, 6u);
}

} // namespace

namespace {

// The outbound IPsec lookup runs on forwarded packets: a blocking default drops them.
TEST_F(ip_forward_test, outbound_block_default_drops_forwarded_packets)
{
	ipv4_fx_frame f;
	f.ttl = 5;
	init_net.xfrm.policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_BLOCK;
	EXPECT_EQ(rcv(f), NET_RX_DROP);
	init_net.xfrm.policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_ACCEPT;
	EXPECT_TRUE(fx.sent.empty());
	EXPECT_EQ(drops.back(), DROP_REASON_XFRM_POLICY);
	EXPECT_EQ(rcv(f), 0);
	EXPECT_EQ(fx.sent.size(), 1u);
}

} // namespace
