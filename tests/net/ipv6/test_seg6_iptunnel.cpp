// Encapsulating routes: which configurations are refused, the state's
// flags, headroom and dump, and the bytes each mode writes in front of a
// packet (outer header, inserted header, reduced header), the outer flow
// label and source, and the route cache that never keeps a route leading
// back into the same state.
#include "ktest.h"
#include <net/ip6_route.h>
#include "net/ipv6/seg6_env.h"
#include <net/dst_cache.h>
#include <net/addrconf.h>
#include <zelvo/slab.h>

namespace {

struct in6_addr selected_src;
int route_input_calls;
struct dst_entry *route_input_gives;

} // namespace

extern "C" int __wrap__Z18ipv6_dev_get_saddrP13net_namespacePK10net_devicePK8in6_addrjPS4_(
	struct net_namespace *, const struct net_device *, const struct in6_addr *, unsigned int prefs,
	struct in6_addr *saddr)
{
	EXPECT_EQ(prefs, (unsigned int)IPV6_PREFER_SRC_PUBLIC);
	*saddr = selected_src;
	return 0;
}
extern "C" void __wrap__Z15ip6_route_inputP7sk_buff(struct sk_buff *skb)
{
	route_input_calls++;
	skb_dst_set_noref(skb, route_input_gives);
}

namespace {

std::vector<std::string> delivered;
int deliver(struct sk_buff *skb)
{
	delivered.push_back(seg6_net_bytes(skb));
	kfree_skb(skb);
	return 0;
}

const char *S1 = "2001:db8::1", *S2 = "2001:db8::2", *S3 = "2001:db8::3";

struct seg6_tunnel : seg6_env {
	struct dst_ops ops = {};
	struct dst_entry route = {};
	u32 metrics[RTAX_MAX] = {};
	std::vector<struct lwtunnel_state *> states;

	void SetUp() override
	{
		seg6_env::SetUp();
		selected_src = kfib6_addr("2001:db8::5");
		route_input_calls = 0;
		delivered.clear();
		route.dev = a;
		route.ops = &ops;
		route.input = deliver;
		dst_init_metrics(&route, metrics, true);
		net->ipv6.sysctl.seg6_flowlabel = 0;
	}
	void TearDown() override
	{
		for (auto *s : states) {
			seg6_tunnel_destroy_state(s);
			kfree(s);
		}
		net->ipv6.sysctl.seg6_flowlabel = 0;
		seg6_env::TearDown();
	}
	int build(unsigned int family, const std::string &attrs, struct lwtunnel_state **out = nullptr)
	{
		std::string nest = seg6_encap_nest(attrs);
		struct lwtunnel_state *ts = nullptr;
		int err = seg6_tunnel_build_state(net, (struct nlattr *)nest.data(), family, nullptr, &ts, &ack);
		if (!err)
			states.push_back(ts);
		if (out)
			*out = ts;
		return err;
	}
	// A packet on a route of the given mode and header; the result of the mode's builder.
	int encap(int mode, const std::string &srh, struct sk_buff *skb)
	{
		struct lwtunnel_state *ts = nullptr;
		EXPECT_EQ(build(10, seg6_encap_info(mode, srh), &ts), 0);
		route.lwt = ts;
		skb_dst_set_noref(skb, &route);
		return seg6_encap_by_mode(skb, nullptr);
	}
	static std::string inner6(u8 tclass = 0x12, u32 label = 0xabcde, u8 hop = 33)
	{
		return seg6_ip6("2001:db8::a", "2001:db8::b", 59, 4, hop, tclass, label) + "PAYL";
	}
};

TEST_F(seg6_tunnel, build_refusals_and_state)
{
	std::string one = seg6_make_srh({S1}, 0);
	struct row {
		const char *what;
		unsigned int family;
		std::string attrs;
		int err;
	} rows[] = {
		{"IPv4 route, inline", 2, seg6_encap_info(SEG6_MODE_INLINE, one), -EINVAL},
		{"IPv4 route, encapsulation", 2, seg6_encap_info(SEG6_MODE_OUTER, one), 0},
		{"another family", 7, seg6_encap_info(SEG6_MODE_OUTER, one), -EINVAL},
		{"no information", 10, "", -EINVAL},
		{"27 bytes", 10, nl_attr(SEG6_ENCAP_A_INFO, std::string("\x01\0\0\0", 4) + one.substr(0, 23)), -EINVAL},
		{"28 bytes", 10, seg6_encap_info(SEG6_MODE_OUTER, one), 0},
		{"mode 5", 10, seg6_encap_info(5, one), -EINVAL},
		{"segments left above last entry, even reduced", 10,
		 seg6_encap_info(SEG6_MODE_OUTER_REDUCED, seg6_make_srh({S1}, 1)), -EINVAL},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(build(r.family, r.attrs), r.err);
	}

	std::string two = seg6_make_srh({S1, S2}, 1);
	struct {
		int mode;
		u16 flags;
		u16 headroom;
	} kinds[] = {
		{SEG6_MODE_INLINE, LWTUNNEL_STATE_INPUT_REDIRECT | LWTUNNEL_STATE_OUTPUT_REDIRECT, 40},
		{SEG6_MODE_OUTER, LWTUNNEL_STATE_INPUT_REDIRECT | LWTUNNEL_STATE_OUTPUT_REDIRECT, 80},
		{SEG6_MODE_L2_OUTER, LWTUNNEL_STATE_INPUT_REDIRECT, 0},
		{SEG6_MODE_OUTER_REDUCED, LWTUNNEL_STATE_INPUT_REDIRECT | LWTUNNEL_STATE_OUTPUT_REDIRECT, 80},
		{SEG6_MODE_L2_OUTER_REDUCED, LWTUNNEL_STATE_INPUT_REDIRECT | LWTUNNEL_STATE_OUTPUT_REDIRECT, 0},
	};
	for (auto &k : kinds) {
		SCOPED_TRACE(k.mode);
		struct lwtunnel_state *ts = nullptr;
		std::string attrs = seg6_encap_info(k.mode, two);
		ASSERT_EQ(build(10, attrs, &ts), 0);
		EXPECT_EQ(ts->type, LWTUNNEL_ENCAP_SEG6);
		EXPECT_EQ(ts->flags, k.flags);
		EXPECT_EQ(ts->headroom, k.headroom);
		// The dump gives back the attribute as configured, at the size announced.
		struct sk_buff *msg = alloc_skb(512, GFP_KERNEL);
		ASSERT_EQ(seg6_tunnel_fill_encap(msg, ts), 0);
		EXPECT_EQ(seg6_bytes(msg->data, msg->len), attrs);
		EXPECT_EQ((unsigned int)seg6_tunnel_encap_size(ts), msg->len);
		EXPECT_EQ(seg6_tunnel_encap_size(ts), 40 + 8);
		kfree_skb(msg);
		struct lwtunnel_state *same = nullptr, *other = nullptr;
		ASSERT_EQ(build(10, attrs, &same), 0);
		ASSERT_EQ(build(10, seg6_encap_info(k.mode, seg6_make_srh({S1, S3}, 1)), &other), 0);
		EXPECT_EQ(seg6_tunnel_cmp_encap(ts, same), 0);
		EXPECT_NE(seg6_tunnel_cmp_encap(ts, other), 0);
	}
}

TEST_F(seg6_tunnel, outer_header_bytes)
{
	std::string srh = seg6_make_srh({S1, S2}, 1);
	std::string in = inner6();
	struct sk_buff *skb = seg6_packet(in, a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER, srh, skb), 0);

	std::string want_srh = srh;
	want_srh[0] = 41;
	std::string want = seg6_ip6("2001:db8::5", S2, 43, srh.size() + in.size(), 33, 0x12, 0xabcde) + want_srh + in;
	EXPECT_EQ(seg6_net_bytes(skb), want);
	EXPECT_EQ(skb->protocol, htons(ETHERTYPE_IPV6));
	EXPECT_EQ(skb->transport_header - skb->network_header, 40);
	EXPECT_EQ(skb->inner_protocol, htons(ETHERTYPE_IPV6));
	EXPECT_EQ(skb->inner_transport_header - skb->network_header, (int)(40 + srh.size() + 40));
	// The link-layer header moved along to sit before the new network header.
	EXPECT_EQ(skb->mac_header + 14, skb->network_header);
	kfree_skb(skb);
}

TEST_F(seg6_tunnel, inline_insertion_keeps_the_old_destination_in_entry_0)
{
	std::string srh = seg6_make_srh({"::", S1, S2}, 2);
	std::string in = inner6();
	struct sk_buff *skb = seg6_packet(in, a);
	ASSERT_EQ(encap(SEG6_MODE_INLINE, srh, skb), 0);

	std::string want_srh = srh;
	want_srh[0] = 59;
	struct in6_addr old = kfib6_addr("2001:db8::b");
	memcpy(&want_srh[8], &old, 16);
	std::string want = seg6_ip6("2001:db8::a", S2, 43, srh.size() + 4, 33, 0x12, 0xabcde) + want_srh + "PAYL";
	EXPECT_EQ(seg6_net_bytes(skb), want);
	kfree_skb(skb);

	// Only IPv6 packets can take an inserted header.
	std::string v4(24, '\0');
	v4[0] = 0x45;
	skb = seg6_packet(v4, a, ETHERTYPE_IPV4);
	EXPECT_EQ(encap(SEG6_MODE_INLINE, srh, skb), -EINVAL);
	kfree_skb(skb);
}

TEST_F(seg6_tunnel, reduced_headers)
{
	std::string in = inner6();
	// One segment, no keyed-hash flag: a plain IPv6-in-IPv6 packet to it.
	struct sk_buff *skb = seg6_packet(in, a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER_REDUCED, seg6_make_srh({S1}, 0), skb), 0);
	EXPECT_EQ(seg6_net_bytes(skb), seg6_ip6("2001:db8::5", S1, 41, in.size(), 33, 0x12, 0xabcde) + in);
	kfree_skb(skb);

	// With the flag the header travels whole.
	std::string keyed = seg6_make_srh({S1}, 0, 59, "", SEG6_FLAG_KEYED);
	skb = seg6_packet(in, a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER_REDUCED, keyed, skb), 0);
	std::string k = keyed;
	k[0] = 41;
	EXPECT_EQ(seg6_net_bytes(skb), seg6_ip6("2001:db8::5", S1, 43, keyed.size() + in.size(), 33, 0x12, 0xabcde) +
					       k + in);
	kfree_skb(skb);

	// Three segments: two entries travel, the first segment is the destination.
	std::string tlv("\x05\x02\x00\x00", 4);
	tlv += std::string("\x01\x02\x00\x00", 4);
	std::string three = seg6_make_srh({S1, S2, S3}, 2, 59, tlv);
	skb = seg6_packet(in, a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER_REDUCED, three, skb), 0);
	std::string carried = seg6_make_srh({S1, S2}, 2, 41, tlv);
	EXPECT_EQ(carried[4], 1);
	EXPECT_EQ(seg6_net_bytes(skb),
		  seg6_ip6("2001:db8::5", S3, 43, carried.size() + in.size(), 33, 0x12, 0xabcde) + carried + in);
	EXPECT_TRUE(seg6_validate_srh((struct seg6_srh *)(skb_network_header(skb) + 40), (int)carried.size(), true));
	kfree_skb(skb);
}

TEST_F(seg6_tunnel, flow_label_hop_limit_and_source)
{
	std::string srh = seg6_make_srh({S1}, 0);
	auto label_of = [](struct sk_buff *skb) { return ntohl(ipv6_hdr(skb)->vtc_flow) & 0xfffff; };

	net->ipv6.sysctl.seg6_flowlabel = -1;
	struct sk_buff *skb = seg6_packet(inner6(), a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER, srh, skb), 0);
	EXPECT_EQ(label_of(skb), 0u);
	kfree_skb(skb);

	net->ipv6.sysctl.seg6_flowlabel = 1;
	skb = seg6_packet(inner6(), a);
	skb->hash = 0x12345678;
	skb->l4_hash = 1;
	ASSERT_EQ(encap(SEG6_MODE_OUTER, srh, skb), 0);
	EXPECT_EQ(label_of(skb), 0x81234u) << "the hash rotated by 16, masked to 20 bits";
	kfree_skb(skb);

	// An IPv4 payload under the copying setting: no label, traffic class 0, the route's hop limit.
	net->ipv6.sysctl.seg6_flowlabel = 0;
	__in6_dev_get(a)->cnf.hop_limit = 17;
	std::string v4(24, '\0');
	v4[0] = 0x45;
	v4[1] = (char)0xb8;
	skb = seg6_packet(v4, a, ETHERTYPE_IPV4);
	ASSERT_EQ(encap(SEG6_MODE_OUTER, srh, skb), 0);
	EXPECT_EQ(ntohl(ipv6_hdr(skb)->vtc_flow), 0x60000000u);
	EXPECT_EQ(ipv6_hdr(skb)->hop_limit, 17);
	EXPECT_EQ(skb_network_header(skb)[40], 4) << "the header names IPv4 next";
	kfree_skb(skb);

	// A configured tunnel source wins over selection.
	struct in6_addr cfg = kfib6_addr("2001:db8::77");
	ASSERT_EQ(error_of(ask(seg6_genl_family, SEG6_C_SET_SOURCE, NLM_F_WANT_ACK,
			       nl_attr(SEG6_A_ADDR, seg6_bytes(&cfg, 16)))),
		  0);
	skb = seg6_packet(inner6(), a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER, srh, skb), 0);
	EXPECT_TRUE(ipv6_addr_same(&ipv6_hdr(skb)->saddr, &cfg));
	kfree_skb(skb);
	ASSERT_EQ(error_of(ask(seg6_genl_family, SEG6_C_SET_SOURCE, NLM_F_WANT_ACK,
			       nl_attr(SEG6_A_ADDR, std::string(16, '\0')))),
		  0);
	skb = seg6_packet(inner6(), a);
	ASSERT_EQ(encap(SEG6_MODE_OUTER, srh, skb), 0);
	EXPECT_TRUE(ipv6_addr_same(&ipv6_hdr(skb)->saddr, &selected_src));
	kfree_skb(skb);
}

TEST_F(seg6_tunnel, layer2_modes)
{
	std::string srh = seg6_make_srh({S1}, 0);
	std::string in = inner6();
	struct sk_buff *skb = seg6_packet(in, a, ETHERTYPE_IPV6, false);
	EXPECT_EQ(encap(SEG6_MODE_L2_OUTER, srh, skb), -EINVAL) << "no link-layer header";
	kfree_skb(skb);

	skb = seg6_packet(in, a);
	std::string frame = seg6_bytes(skb_mac_header(skb), 14) + in;
	ASSERT_EQ(encap(SEG6_MODE_L2_OUTER, srh, skb), 0);
	std::string s = srh;
	s[0] = (char)143;
	// An Ethernet payload gives no traffic class, label or hop limit to copy.
	EXPECT_EQ(seg6_net_bytes(skb), seg6_ip6("2001:db8::5", S1, 43, srh.size() + frame.size(),
						(u8)ip6_dst_hoplimit(&route), 0, 0) +
					       s + frame);
	kfree_skb(skb);
}

TEST_F(seg6_tunnel, input_caches_the_next_route_unless_it_loops)
{
	struct lwtunnel_state *ts = nullptr;
	ASSERT_EQ(build(10, seg6_encap_info(SEG6_MODE_OUTER, seg6_make_srh({S1}, 0)), &ts), 0);
	route.lwt = ts;
	struct dst_cache *cache = (struct dst_cache *)ts->data;
	// The state was made a tick before the packets come: slots stamped now are fresh.
	cache->reset_at -= 1;

	// The route after encapsulation leads back into the same state: nothing is cached.
	struct dst_entry loop = route;
	route_input_gives = &loop;
	struct sk_buff *skb = seg6_packet(inner6(), a);
	skb_dst_set_noref(skb, &route);
	EXPECT_EQ(seg6_tunnel_input(skb), 0);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(route_input_calls, 1);
	EXPECT_EQ(dst_cache_get(cache), nullptr);

	// Another route is kept and used for the next packet without a lookup
	// (an IPv6 route record: the cache keeps its serial number as cookie).
	struct rt6_info next6 = {};
	next6.dst = route;
	next6.dst.lwt = nullptr;
	route_input_gives = &next6.dst;
	for (int i = 0; i < 2; i++) {
		skb = seg6_packet(inner6(), a);
		skb_dst_set_noref(skb, &route);
		EXPECT_EQ(seg6_tunnel_input(skb), 0);
	}
	EXPECT_EQ(route_input_calls, 2);
	EXPECT_EQ(delivered.size(), 3u);
	dst_cache_reset_now(cache);
}

} // namespace
