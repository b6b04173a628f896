// Segment routing core: which headers pass the checks in either mode, the
// lookup of a header inside a packet, the marking of ICMPv6 errors, and the
// "SEG6" family's tunnel source and refused keyed-hash commands.
#include "ktest.h"
#include "net/ipv6/seg6_env.h"
#include <net/icmpv6.h>

namespace {

TEST(seg6_validate, header_table)
{
	const std::string tlv6 = std::string("\x01\x06", 2) + std::string(6, '\0');
	const std::string tlv5 = std::string("\x01\x05", 2) + std::string(6, '\0');
	const std::string tlv7 = std::string("\x01\x07", 2) + std::string(6, '\0');
	struct row {
		const char *what;
		std::string srh;
		bool plain, reduced;
	} rows[] = {
		{"one segment, segments left 0", seg6_make_srh({"2001:db8::1"}, 0), true, true},
		{"one segment, segments left 1: reduced only", seg6_make_srh({"2001:db8::1"}, 1), false, true},
		{"one segment, segments left 2: never", seg6_make_srh({"2001:db8::1"}, 2), false, false},
		{"two segments, TLV of 6 fills the 8-byte area", seg6_make_srh({"2001:db8::1", "2001:db8::2"}, 1, 59, tlv6),
		 true, true},
		{"TLV of 5 leaves one byte", seg6_make_srh({"2001:db8::1", "2001:db8::2"}, 1, 59, tlv5), false, false},
		{"TLV of 7 overruns", seg6_make_srh({"2001:db8::1", "2001:db8::2"}, 1, 59, tlv7), false, false},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(seg6_validate_srh((struct seg6_srh *)r.srh.data(), (int)r.srh.size(), false), r.plain);
		EXPECT_EQ(seg6_validate_srh((struct seg6_srh *)r.srh.data(), (int)r.srh.size(), true), r.reduced);
	}
	// Consistent lengths do not save another routing type, a wrong length or a list beyond the header.
	std::string t3 = seg6_make_srh({"2001:db8::1"}, 0);
	t3[2] = 3;
	EXPECT_FALSE(seg6_validate_srh((struct seg6_srh *)t3.data(), (int)t3.size(), true));
	std::string ok = seg6_make_srh({"2001:db8::1"}, 0);
	EXPECT_FALSE(seg6_validate_srh((struct seg6_srh *)ok.data(), (int)ok.size() - 8, true));
	std::string far = seg6_make_srh({"2001:db8::1"}, 0);
	far[4] = 1; // last entry 1 in a header with room for one
	EXPECT_FALSE(seg6_validate_srh((struct seg6_srh *)far.data(), (int)far.size(), true));
}

struct seg6_core : seg6_env {};

TEST_F(seg6_core, find_srh_skips_spent_headers_and_icmp_errors_are_marked)
{
	// A hop-by-hop header, then a header with segments left 0.
	std::string hbh("\x2b\x00\x01\x04\x00\x00\x00\x00", 8);
	std::string srh = seg6_make_srh({"2001:db8::1", "2001:db8::2"}, 0);
	std::string pkt = seg6_ip6("2001:db8::a", "2001:db8::1", 0, hbh.size() + srh.size()) + hbh + srh;
	struct sk_buff *skb = seg6_packet(pkt, a);
	struct seg6_srh *found = seg6_find_srh(skb, 0);
	ASSERT_TRUE(found);
	EXPECT_EQ((u8 *)found - skb_network_header(skb), 48);
	EXPECT_EQ(seg6_find_srh(skb, IP6_FH_F_SKIP_RH), nullptr);
	// A header that fails the checks is not found.
	skb_network_header(skb)[48 + 4] = 5;
	EXPECT_EQ(seg6_find_srh(skb, 0), nullptr);
	kfree_skb(skb);

	// An ICMPv6 error: the invoking packet follows the ICMPv6 header.
	std::string inner = seg6_ip6("2001:db8::a", "2001:db8::2", 43, srh.size()) + srh;
	std::string err = seg6_ip6("2001:db8::9", "2001:db8::a", 58, 8 + inner.size()) +
			  std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + inner;
	skb = seg6_packet(err, a);
	u16 nh = skb->network_header;
	skb_pull(skb, 48);
	struct inet6_skb_parm opt = {};
	seg6_icmp_note_srh(skb, &opt);
	EXPECT_EQ(skb->network_header, nh);
	EXPECT_TRUE(opt.flags & IP6SKB_SEG6);
	EXPECT_EQ(opt.srhoff, 40);
	kfree_skb(skb);
}

TEST_F(seg6_core, tunnel_source_family)
{
	struct in6_addr zero = {};
	EXPECT_EQ(memcmp(seg6_pernet(net)->tun_src, &zero, 16), 0) << "a fresh namespace has no source";

	auto got = ask(seg6_genl_family, SEG6_C_GET_SOURCE, 0, "");
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(reply_attrs(got[0])[SEG6_A_ADDR], std::string(16, '\0'));

	EXPECT_EQ(error_of(ask(seg6_genl_family, SEG6_C_SET_SOURCE, NLM_F_WANT_ACK, "")), -EINVAL);
	struct in6_addr src = kfib6_addr("2001:db8::99");
	EXPECT_EQ(error_of(ask(seg6_genl_family, SEG6_C_SET_SOURCE, NLM_F_WANT_ACK,
			       nl_attr(SEG6_A_ADDR, seg6_bytes(&src, 16)))),
		  0);
	got = ask(seg6_genl_family, SEG6_C_GET_SOURCE, 0, "");
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(reply_attrs(got[0])[SEG6_A_ADDR], seg6_bytes(&src, 16));

	EXPECT_EQ(error_of(ask(seg6_genl_family, SEG6_C_SET_KEY, NLM_F_WANT_ACK, "")), -524);
	EXPECT_EQ(error_of(ask(seg6_genl_family, SEG6_C_DUMP_KEYS, NLM_F_DUMP_REQ, "")), -524);

	// Back to none for the other tests.
	EXPECT_EQ(error_of(ask(seg6_genl_family, SEG6_C_SET_SOURCE, NLM_F_WANT_ACK,
			       nl_attr(SEG6_A_ADDR, std::string(16, '\0')))),
		  0);
}

} // namespace
