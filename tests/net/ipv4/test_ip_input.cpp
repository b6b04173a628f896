// IPv4 receive over the fixture's two devices: header checks and their
// counters, padding, local delivery to handlers, raw listeners and
// protocol unreachables, redelivery, source routes, received lists
// sharing a route, link-layer group frames and the reverse-path filter.
#include <string>

#include "ktest.h"
#include "support/ipv4_fixture.h"
#include <net/ip.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/in_device.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/list.h>
#include "ip_road_wraps.h"

// Calls seen by the wrapper below. SetUp clears it for each test, and the list test clears it
// again for each of its two rounds.
static int route_lookups;

extern "C" int __real__Z20ip_route_input_norefP7sk_buffjjhP10net_device(struct sk_buff *, __be32, __be32, u8,
									 struct net_device *);
// The name pair follows the linker's --wrap convention: calls to the mangled symbol land here, and
// the __real_ name still reaches the routine itself. The mangled part spells out the parameter
// types, so a changed signature needs both names changed, or the count stays at zero.
extern "C" int __wrap__Z20ip_route_input_norefP7sk_buffjjhP10net_device(struct sk_buff *skb, __be32 d, __be32 s,
									 u8 tos, struct net_device *dev)
{
	route_lookups++;
	return __real__Z20ip_route_input_norefP7sk_buffjjhP10net_device(skb, d, s, tos, dev);
}

namespace {

constexpr __be32 LOCAL_A = ipv4_fx_addr(10, 1, 0, 1);

struct ip_input : ::testing::Test {
	ipv4_fixture fx;

	void SetUp() override
	{
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		// Runs once the fixture is up, so that nothing recorded while it was being set up counts
		// against the test.
		ip_road_watch_reset();
		route_lookups = 0;
	}
	void TearDown() override
	{
		// The settings and the rules flag outlive a test, so they go back to zero here. This has
		// to come before the fixture's teardown, because set_conf still reaches through fx.a.
		set_conf(IN4CONF_ACCEPT_SOURCE_ROUTE, 0, 0);
		set_conf(IN4CONF_RP_FILTER, 0, 0);
		set_conf(IN4CONF_DROP_UNICAST_IN_L2_MULTICAST, 0, 0);
		set_conf(IN4CONF_LOG_MARTIANS, 0, 0);
		init_net.ipv4.fib.fib_has_custom_rules = false;
		ipv4_fixture_teardown(&fx);
	}

	static u64 c(ip_mib f) { return ip_stats_read(&init_net, f); }
	// Sets device a's own value and the namespace-wide one together, because what a setting does
	// depends on the pair: some need both, for others one is enough.
	void set_conf(int n, int dev_value, int all_value)
	{
		ipv4_devconf_set(&__in_dev_get_rtnl(fx.a)->cnf, n, dev_value);
		ipv4_devconf_set(init_net.ipv4.devconf_all, n, all_value);
	}
	// Hands the buffer over for good: no caller touches or frees it afterwards. The read-side
	// section covers the whole receive path, including the handlers called from it.
	int rcv(struct sk_buff *skb)
	{
		rcu_read_lock();
		int ret = ip_rcv(skb, skb->dev, nullptr, skb->dev);
		rcu_read_unlock();
		return ret;
	}
	// Builds a fresh buffer from the description on each call, so the same f can be sent twice. A
	// failed allocation gives -1, which is neither 0 nor NET_RX_DROP.
	int rcv(const ipv4_fx_frame &f)
	{
		struct sk_buff *skb = ipv4_fixture_frame(fx.a, f);
		EXPECT_TRUE(skb);
		return skb ? rcv(skb) : -1;
	}
	static ipv4_fx_frame to_local(u8 protocol = 253)
	{
		ipv4_fx_frame f;
		f.daddr = LOCAL_A;
		f.protocol = protocol;
		return f;
	}
};

TEST_F(ip_input, header_checks_count_and_drop)
{
	// Each row spoils one field of a datagram that would otherwise be delivered. That datagram has
	// 20 bytes of header and 8 of payload, so a total length of 40 claims 12 bytes that never
	// arrived and counts as truncated, while 16 is less than the header itself and counts as a
	// header error. A bad checksum raises two counters.
	struct {
		const char *what;
		ipv4_fx_frame f;
		u64 receives, hdr_errors, csum_errors, truncated;
		enum skb_drop_reason reason;
	} cases[] = {
		{"ihl 4", [] { ipv4_fx_frame f = to_local(); f.ihl = 4; return f; }(), 1, 1, 0, 0, DROP_REASON_IP_INHDR},
		{"version 6", [] { ipv4_fx_frame f = to_local(); f.version = 6; return f; }(), 1, 1, 0, 0,
		 DROP_REASON_IP_INHDR},
		{"tot_len past the bytes", [] { ipv4_fx_frame f = to_local(); f.tot_len = 40; return f; }(), 1, 0, 0, 1,
		 DROP_REASON_PKT_TOO_SMALL},
		{"tot_len below the header", [] { ipv4_fx_frame f = to_local(); f.tot_len = 16; return f; }(), 1, 1, 0,
		 0, DROP_REASON_IP_INHDR},
		{"bad checksum", [] { ipv4_fx_frame f = to_local(); f.check = 0x1234; return f; }(), 1, 1, 1, 0,
		 DROP_REASON_IP_CSUM},
		{"promiscuous, for another host",
		 [] { ipv4_fx_frame f = to_local(); f.pkt_type = PKT_TYPE_OTHERHOST; return f; }(), 0, 0, 0, 0,
		 DROP_REASON_OTHERHOST},
	};
	for (auto &k : cases) {
		// Cleared per row, so the checks below can ask for exact values instead of differences.
		init_net.ipv4.mib = {};
		drops.clear();
		EXPECT_EQ(rcv(k.f), NET_RX_DROP) << k.what;
		EXPECT_EQ(c(ip_mib::InReceives), k.receives) << k.what;
		EXPECT_EQ(c(ip_mib::InHdrErrors), k.hdr_errors) << k.what;
		EXPECT_EQ(c(ip_mib::InCsumErrors), k.csum_errors) << k.what;
		EXPECT_EQ(c(ip_mib::InTruncatedPkts), k.truncated) << k.what;
		EXPECT_EQ(c(ip_mib::InDelivers), 0u) << k.what;
		ASSERT_EQ(drops.size(), 1u) << k.what;
		EXPECT_EQ(drops[0], k.reason) << k.what;
	}
	EXPECT_TRUE(fx.delivered.empty());
	EXPECT_TRUE(icmp_calls.empty());
}

TEST_F(ip_input, a_datagram_of_just_its_header_is_delivered)
{
	ipv4_fx_frame f = to_local();
	// The total length is then 20, equal to the header length and the smallest value the lower
	// bound lets through.
	f.payload = 0;
	EXPECT_EQ(rcv(f), 0);
	ASSERT_EQ(fx.delivered.size(), 1u);
	EXPECT_EQ(fx.delivered[0].len, 0u);
	EXPECT_EQ(c(ip_mib::InHdrErrors), 0u);
}

TEST_F(ip_input, link_padding_is_trimmed_before_delivery)
{
	// A 28-byte datagram in a minimum Ethernet frame: 18 bytes of filler follow it.
	ipv4_fx_frame f = to_local();
	f.pad = 18;
	// The low two bits of this byte are the ECN field, and 2 is ECT(0), so the packet belongs in
	// that counter and not in the one for packets without ECN.
	f.tos = 2;
	EXPECT_EQ(rcv(f), 0);
	ASSERT_EQ(fx.delivered.size(), 1u);
	EXPECT_EQ(fx.delivered[0].len, 8u) << "the handler sees the payload only";
	EXPECT_EQ(c(ip_mib::InReceives), 1u);
	// 20 bytes of header, 8 of payload and 18 of filler make 46; the count is taken before the
	// filler is cut off.
	EXPECT_EQ(c(ip_mib::InOctets), 46u) << "octets count the frame as it came";
	EXPECT_EQ(c(ip_mib::InECT0Pkts), 1u);
	EXPECT_EQ(c(ip_mib::InNoECTPkts), 0u);
	EXPECT_EQ(c(ip_mib::InDelivers), 1u);
}

TEST_F(ip_input, local_delivery)
{
	struct {
		const char *what;
		u8 protocol;
		u16 frag_off;
		bool raw;
		size_t delivered;
		u64 delivers, unknown, reasm_fails;
		int icmp_code; // -1: none
	} cases[] = {
		{"registered handler", 253, 0, false, 1, 1, 0, 0, -1},
		{"no handler, no raw socket", 200, 0, false, 0, 0, 1, 0, 2},
		{"no handler, a raw socket took it", 200, 0, true, 0, 1, 0, 0, -1},
		{"a fragment waits for reassembly", 253, IP_FRAG_MF, false, 0, 0, 0, 1, -1},
	};
	for (auto &k : cases) {
		init_net.ipv4.mib = {};
		ip_road_watch_reset();
		fx.delivered.clear();
		// Set in each round, since the value would otherwise carry over from the row before. With
		// a raw listener the datagram counts as delivered although no handler ran, and no
		// unreachable is sent.
		raw_listener = k.raw;
		ipv4_fx_frame f = to_local(k.protocol);
		f.frag_off = k.frag_off;
		rcv(f);
		EXPECT_EQ(fx.delivered.size(), k.delivered) << k.what;
		EXPECT_EQ(c(ip_mib::InDelivers), k.delivers) << k.what;
		EXPECT_EQ(c(ip_mib::InUnknownProtos), k.unknown) << k.what;
		EXPECT_EQ(c(ip_mib::ReasmFails), k.reasm_fails) << k.what;
		if (k.icmp_code < 0) {
			EXPECT_TRUE(icmp_calls.empty()) << k.what;
		} else {
			ASSERT_EQ(icmp_calls.size(), 1u) << k.what;
			EXPECT_EQ(icmp_calls[0].type, 3) << k.what;
			EXPECT_EQ(icmp_calls[0].code, k.icmp_code) << k.what;
			ASSERT_EQ(drops.size(), 1u) << k.what;
			EXPECT_EQ(drops[0], DROP_REASON_IP_NOPROTO) << k.what;
		}
	}
}

TEST_F(ip_input, handler_result_redelivers)
{
	// A negative handler result is the negated number of the protocol to try next: -4 from the
	// handler of 253 passes the same datagram on to the handler of protocol 4.
	fx.handler_result = -4;
	EXPECT_EQ(rcv(to_local()), 0);
	ASSERT_EQ(fx.delivered.size(), 2u);
	EXPECT_EQ(fx.delivered[0].protocol, 253);
	EXPECT_EQ(fx.delivered[1].protocol, 4);
	EXPECT_EQ(c(ip_mib::InDelivers), 1u) << "one datagram, delivered once in the end";
}

TEST_F(ip_input, source_route_needs_device_and_all)
{
	// Loose source route through 10.2.0.9, then the end of the list.
	static const u8 lsrr[8] = {0x83, 7, 4, 10, 2, 0, 9, 0x00};
	struct {
		int dev, all;
		bool passes;
	} cases[] = {{1, 0, false}, {0, 1, false}, {1, 1, true}};
	for (auto &k : cases) {
		fx.sent.clear();
		fx.delivered.clear();
		set_conf(IN4CONF_ACCEPT_SOURCE_ROUTE, k.dev, k.all);
		ipv4_fx_frame f = to_local();
		// The option itself is 7 bytes long; the end-of-list byte makes it 8, so the header stays
		// a whole number of 32-bit words, 28 bytes here. The pointer value 4 marks the first
		// listed address as the next hop.
		f.opts = lsrr;
		f.optlen = sizeof(lsrr);
		rcv(f);
		EXPECT_TRUE(fx.delivered.empty());
		// Accepted, the packet goes on to the route's next address, out of device b.
		EXPECT_EQ(fx.sent.size(), k.passes ? 1u : 0u) << "device " << k.dev << " all " << k.all;
		if (k.passes && !fx.sent.empty())
			EXPECT_EQ(fx.sent[0].ifindex, fx.b->ifindex);
	}
}

TEST_F(ip_input, list_shares_one_route_lookup)
{
	for (bool custom_rules : {false, true}) {
		init_net.ipv4.fib.fib_has_custom_rules = custom_rules;
		route_lookups = 0;
		fx.delivered.clear();
		struct list_head head;
		INIT_LIST_HEAD(&head);
		for (int i = 0; i < 8; i++) {
			struct sk_buff *skb = ipv4_fixture_frame(fx.a, to_local());
			ASSERT_TRUE(skb);
			list_add_tail(&skb->list, &head);
		}
		rcu_read_lock();
		ip_list_rcv(&head, nullptr, fx.a);
		rcu_read_unlock();
		EXPECT_EQ(fx.delivered.size(), 8u);
		// The eight frames share addresses and TOS, so the first one's route serves the other
		// seven. With policy rules present a route may depend on more than that, and each packet
		// is looked up by itself.
		EXPECT_EQ(route_lookups, custom_rules ? 8 : 1) << "policy rules " << custom_rules;
	}
	init_net.ipv4.fib.fib_has_custom_rules = false;
}

TEST_F(ip_input, unicast_in_link_layer_broadcast)
{
	ipv4_fx_frame f = to_local();
	f.pkt_type = PKT_TYPE_BROADCAST;
	EXPECT_EQ(rcv(f), 0);
	EXPECT_EQ(fx.delivered.size(), 1u);

	// Device 1 with all 0 is already enough to drop, unlike the source route setting, which needs
	// both.
	set_conf(IN4CONF_DROP_UNICAST_IN_L2_MULTICAST, 1, 0);
	drops.clear();
	EXPECT_EQ(rcv(f), NET_RX_DROP);
	// Still the one delivery from the first frame.
	EXPECT_EQ(fx.delivered.size(), 1u);
	ASSERT_EQ(drops.size(), 1u);
	EXPECT_EQ(drops[0], DROP_REASON_UNICAST_IN_L2_MULTICAST);
}

TEST_F(ip_input, reverse_path_filter_refusal_is_counted)
{
	set_conf(IN4CONF_RP_FILTER, 1, 1);
	ipv4_fx_frame f = to_local();
	f.saddr = ipv4_fx_addr(10, 2, 0, 9); // belongs behind device b
	EXPECT_EQ(rcv(f), NET_RX_DROP);
	EXPECT_TRUE(fx.delivered.empty());
	EXPECT_EQ(ext_stats_read(&init_net, ext_mib::IPReversePathFilter), 1u);
	ASSERT_FALSE(drops.empty());
	EXPECT_EQ(drops.back(), DROP_REASON_IP_RPFILTER);
}

} // namespace
