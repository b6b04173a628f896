// The IPsec transmit path over hand-built bundles: the SA chain and where
// its passes end, outer headers of every mode, the size checks with their
// reports, asynchronous types, and the failures that free the packet.
#include "xfrm_path_fixture.h"
#include "support/kwarn.h"
#include <net/sock.h>
#include <net/xfrm_dst.h>
#include <uapi/rtnetlink.h>
#include <zelvo/netfilter.h>
#include <net/protocol.h>
#include <net/gro.h>

using namespace xpath;


// Both SAs are transport mode, so one call applies them back to back and the packet meets local
// output only once, already carrying both ESP headers. Each SA adds 10 bytes, an 8-byte ESP header
// and a 2-byte trailer, so the 32-byte input leaves as 52 bytes.
TEST_F(bundle_test, transport_sas_are_applied_in_one_pass)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT), *b = osa(XFRM_MODE_TRANSPORT, 2, SPI2);
	auto inner = udp4();
	ASSERT_EQ(xfrm_output(nullptr, packet(inner, bundle({a, b}))), 0);
	EXPECT_EQ(blog.local_outs, 1) << "no tunnel SA: one local output for the plain route";
	EXPECT_EQ(blog.local_out_route_has_sa, std::vector<bool>{false});
	EXPECT_EQ(blog.hooks, 0);
	ASSERT_EQ(blog.sent.size(), 1u);
	auto &got = blog.sent[0];
	// IPv4 header, ESP b, ESP a, payload, a's trailer, b's trailer.
	ASSERT_EQ(got.size(), inner.size() + 2 * 10);
	EXPECT_EQ(got[9], ESP);
	// The SA applied last sits outermost: b's SPI and sequence number fill bytes 20 to 27, a's
	// fill 28 to 35, and the untouched UDP bytes start at 36.
	EXPECT_EQ(std::vector<u8>(got.begin() + 20, got.begin() + 24), be32v(0x2002));
	EXPECT_EQ(std::vector<u8>(got.begin() + 24, got.begin() + 28), be32v(1));
	EXPECT_EQ(std::vector<u8>(got.begin() + 28, got.begin() + 32), be32v(0x1001));
	EXPECT_EQ(std::vector<u8>(got.begin() + 36, got.begin() + 48), std::vector<u8>(inner.begin() + 20, inner.end()));
	// Each trailer is a pad length and a next header. a wrapped UDP, hence 17; b wrapped a's
	// result, hence ESP.
	EXPECT_EQ(std::vector<u8>(got.end() - 4, got.end()), (std::vector<u8>{0, 17, 0, ESP}));
	EXPECT_EQ(std::vector<u8>(got.begin() + 12, got.begin() + 20), std::vector<u8>(inner.begin() + 12, inner.begin() + 20));
	EXPECT_EQ(a->curlft.packets, 1u);
	EXPECT_EQ(b->curlft.packets, 1u);
	EXPECT_EQ(a->replay.oseq, 1u);
	// A second packet through the same SAs shows that each one counts for itself: both send 1 for
	// the first packet and 2 for this one.
	ASSERT_EQ(xfrm_output(nullptr, packet(inner, bundle({a, b}))), 0);
	EXPECT_EQ(mock.output_seqs, (std::vector<u32>{1, 1, 2, 2}));
}

// What ends a pass is the mode of the SA that comes next, not of the one just applied. Here b
// follows t and is transport mode, so both fit in one pass; further down a tunnel SA comes second
// and forces another pass.
TEST_F(bundle_test, a_tunnel_sa_starts_a_new_pass)
{
	struct xfrm_state *t = osa(XFRM_MODE_TUNNEL), *b = osa(XFRM_MODE_TRANSPORT, 2, SPI2);
	// A transport SA behind a tunnel one protects the new outer header in the same pass.
	ASSERT_EQ(xfrm_output(nullptr, packet(udp4(), bundle({t, b}))), 0);
	EXPECT_EQ(blog.local_outs, 1);
	EXPECT_EQ(blog.hooks, 0);
	ASSERT_EQ(blog.sent.size(), 1u);
	auto &got = blog.sent[0];
	// Outer IPv4 | ESP b | ESP t | inner packet | trailers.
	ASSERT_EQ(got.size(), 20 + 8 + 8 + 32 + 4u);
	EXPECT_EQ(got[9], ESP);
	EXPECT_EQ(got[36], 0x45) << "the inner header follows both ESP headers";
	// t's trailer names 4, IPv4 in its payload, and b's trailer names ESP, because b protects what
	// t built.
	EXPECT_EQ(std::vector<u8>(got.end() - 4, got.end()), (std::vector<u8>{0, 4, 0, ESP}));
	// A tunnel SA next in line ends the pass: local output and post-routing see the packet first.
	struct xfrm_state *t2 = osa(XFRM_MODE_TUNNEL, 2, htonl(0x3003));
	// The result is the same whether the SA before t2 is transport or tunnel mode. The log is
	// cleared each round because the counts below are for one packet.
	for (auto *first : {b, t}) {
		blog = bundle_log();
		ASSERT_EQ(xfrm_output(nullptr, packet(udp4(), bundle({first, t2}))), 0);
		EXPECT_EQ(blog.local_outs, 2);
		// The first local output sees a route that still has t2 to apply, the second sees the
		// plain route left after it.
		EXPECT_EQ(blog.local_out_route_has_sa, (std::vector<bool>{true, false}));
		EXPECT_EQ(blog.hooks, 1) << "post-routing once, before the tunnel SA";
		ASSERT_EQ(blog.sent.size(), 1u);
		EXPECT_EQ(blog.sent[0][9], ESP);
		EXPECT_EQ(blog.sent[0].back(), 4) << "the last SA is the tunnel";
	}
}

// Every row sends one packet through a fresh tunnel SA. The inner TOS byte splits into DSCP, the
// upper six bits, and ECN, the lower two: 0xbb is DSCP 0xb8 with CE (3), and since CE must leave
// as ECT(0) (2), the outer byte is 0xba.
TEST_F(bundle_test, ipv4_tunnel_outer_header)
{
	struct {
		u8 flags;
		u32 xflags;
		u8 inner_tos;
		u16 inner_frag;
		// Zero means that the route gives no hop limit, so the outer TTL comes from the sysctl.
		u32 hoplimit;
		u8 tos, ttl;
		u16 frag;
	} cases[] = {
		// Outer headers without DF take an identification from the IPv4 route
		// layer's generator, which these tests do not start: all keep DF.
		{0, 0, 0xb9, 0x4000, 0, 0xb9, 64, 0x4000},				 // DSCP and ECT(1) copied, default TTL
		{0, 0, 0xbb, 0x4000, 17, 0xba, 17, 0x4000},				 // CE goes out as ECT(0); metric TTL
		{XFRM_STATE_NOECN, 0, 0xbb, 0x6000, 0, 0xb8, 64, 0x4000},	 // no ECN; only DF is copied
		{0, XFRM_SA_XFLAG_DONT_ENCAP_DSCP, 0xb9, 0x4000, 0, 0x01, 64, 0x4000}, // DSCP hidden
	};
	// Rows with a zero hoplimit expect a TTL of 64, so the default is pinned here rather than left
	// to what the fixture sets up.
	net->ipv4.inet.sysctl_ip_default_ttl = 64;
	for (auto &c : cases) {
		blog = bundle_log();
		struct xfrm_state *t = osa(XFRM_MODE_TUNNEL);
		t->props.flags = c.flags;
		t->props.extra_flags = c.xflags;
		ASSERT_EQ(xfrm_output(nullptr, packet(udp4(12, c.inner_tos, c.inner_frag), bundle({t}, 2, c.hoplimit))), 0);
		ASSERT_EQ(blog.sent.size(), 1u);
		auto &o = blog.sent[0];
		EXPECT_EQ(o[0], 0x45);
		EXPECT_EQ(o[1], c.tos) << std::hex << (int)c.inner_tos;
		EXPECT_EQ(o[6] << 8 | o[7], c.frag);
		EXPECT_EQ(o[8], c.ttl);
		EXPECT_EQ(o[9], ESP);
		EXPECT_EQ(std::vector<u8>(o.begin() + 12, o.begin() + 16), be32v(0x0a000002));
		EXPECT_EQ(std::vector<u8>(o.begin() + 16, o.begin() + 20), be32v(0x0a000001));
		EXPECT_EQ(o[4] << 8 | o[5], 0) << "no identification under DF";
		EXPECT_EQ(std::vector<u8>(o.end() - 2, o.end()), (std::vector<u8>{0, 4})) << "IPv4 inside";
		// Every round creates its SA with the same arguments, so the old one is deleted and
		// dropped from the list before the next is made.
		xfrm_state_delete(t);
		sas.pop_back();
	}
}

// The inner packet has traffic class 0xa3, flow label 0x54321 and hop limit 9. Class and label are
// carried outwards, with CE rewritten, while the hop limit must come from the route, which is why
// the two limits differ (9 and 33).
TEST_F(bundle_test, ipv6_tunnel_outer_header)
{
	struct xfrm_state *t = osa(XFRM_MODE_TUNNEL, 10);
	auto inner = ipv6(17, a6(3), a6(4), 12, 0xa3, 0x54321, 9);
	inner.resize(52, 'u');
	ASSERT_EQ(xfrm_output(nullptr, packet(inner, bundle({t}, 10, 33), 10)), 0);
	ASSERT_EQ(blog.sent.size(), 1u);
	auto &o = blog.sent[0];
	// The first word holds 4 bits of version, 8 of traffic class and 20 of flow label; the
	// expected fields together make 0x6a254321.
	u32 w = (u32)o[0] << 24 | o[1] << 16 | o[2] << 8 | o[3];
	EXPECT_EQ(w >> 28, 6u);
	EXPECT_EQ((w >> 20) & 0xff, 0xa2u) << "CE out as ECT(0)";
	EXPECT_EQ(w & 0xfffff, 0x54321u) << "the inner flow label";
	EXPECT_EQ(o[6], ESP);
	EXPECT_EQ(o[7], 33) << "the child route's hop limit";
	// Next header 41 says that IPv6 is inside, where the IPv4 tunnel has 4.
	EXPECT_EQ(std::vector<u8>(o.end() - 2, o.end()), (std::vector<u8>{0, 41}));
	struct in6_addr s6 = a6(2), d6 = a6(1);
	EXPECT_EQ(memcmp(&o[8], &s6, 16), 0);
	EXPECT_EQ(memcmp(&o[24], &d6, 16), 0);
}

// The check compares the packet before encapsulation with the route's MTU. Only a packet that is
// too long, has DF set and does not allow local fragmentation is refused, so each passing row
// lifts just one of these conditions.
TEST_F(bundle_test, ipv4_size_check_reports_to_the_sender)
{
	blog.mtu = 100;
	// BEET keeps the inner identification, so no generator is needed here.
	struct xfrm_state *t = osa(XFRM_MODE_BEET);
	struct {
		size_t len;
		u16 frag;
		bool sock, ignore_df;
		int ret;
	} cases[] = {
		{100, 0x4000, true, false, 0},		// exactly the MTU
		{101, 0x4000, true, false, -EMSGSIZE},	// one above, with a socket: local error
		{101, 0x4000, false, false, -EMSGSIZE}, // without: ICMP
		{101, 0x0000, true, false, 0},		// fragments may be made
		{101, 0x4000, true, true, 0},		// local fragmentation allowed
	};
	for (auto &c : cases) {
		local_errors.clear();
		blog.sent.clear();
		// udp4 takes the payload length, so the 20 header bytes come off first: 101 becomes 81
		// bytes of payload and a packet one byte over the limit.
		struct sk_buff *skb = packet(udp4(c.len - 20, 0, c.frag), bundle({t}));
		skb->ignore_df = c.ignore_df;
		if (c.sock)
			skb->sk = sk4;
		// A refusal on a packet with a socket must reach the local error operation with the IPv4
		// Ethertype and the MTU of 100. Without a socket that operation must stay silent, and the
		// return value is the same.
		EXPECT_EQ(xfrm_output(c.sock ? sk4 : nullptr, skb), c.ret) << c.len;
		EXPECT_EQ(blog.sent.size(), c.ret ? 0u : 1u);
		if (c.ret && c.sock)
			EXPECT_EQ(local_errors, (std::vector<std::pair<unsigned int, u32>>{{0x0800, 100}}));
		else
			EXPECT_TRUE(local_errors.empty());
	}
	// Transport mode has no such check.
	struct xfrm_state *p = osa(XFRM_MODE_TRANSPORT, 2, SPI2);
	// The MTU is still 100 and this packet has 220 bytes, yet it goes through.
	EXPECT_EQ(xfrm_output(nullptr, packet(udp4(200), bundle({p}))), 0);
}

// 1280 bytes is the smallest MTU that IPv6 permits on a link. With the route at 1200, a 1280-byte
// packet must still pass, and 1281 is the first length refused.
TEST_F(bundle_test, ipv6_route_mtu_below_1280_counts_as_1280)
{
	blog.mtu = 1200;
	struct xfrm_state *t = osa(XFRM_MODE_TUNNEL, 10);
	for (size_t len : {1280u, 1281u}) {
		auto inner = ipv6(17, a6(3), a6(4), len - 40);
		inner.resize(len, 'u');
		local_errors.clear();
		struct sk_buff *skb = packet(inner, bundle({t}, 10), 10);
		skb->sk = sk4; // a socket of another family hears nothing
		EXPECT_EQ(xfrm_output(sk4, skb), len == 1280 ? 0 : -EMSGSIZE) << len;
		EXPECT_TRUE(local_errors.empty());
	}
}

TEST_F(bundle_test, beet_refuses_inner_ipv4_fragments)
{
	struct xfrm_state *b = osa(XFRM_MODE_BEET);
	// 0x2000 is "more fragments" at offset zero, a first fragment; 0x0001 is a nonzero offset
	// without that flag, a last one. Testing only one of the two fields would let the other kind
	// through.
	for (u16 frag : {0x2000, 0x0001}) {
		KlogCapture log;
		EXPECT_EQ(xfrm_output(nullptr, packet(udp4(12, 0, frag), bundle({b}))), -EAFNOSUPPORT);
		if (frag == 0x2000)
			EXPECT_TRUE(log.contains("BEET mode doesn't support inner IPv4 fragments"));
	}
	EXPECT_TRUE(blog.sent.empty());
	// The refusal comes before the SA accounts for the packet, so its lifetime counters stay at
	// zero.
	EXPECT_EQ(b->curlft.packets, 0u);
}

// BEET sends no second IP header: the inner addresses are replaced by the SA's, and the other
// header fields live on. IPv4 options cannot stay in the outer header, so they travel behind ESP
// after a 4-byte pseudo header.
TEST_F(bundle_test, beet_outer_header_and_pseudo_header)
{
	struct xfrm_state *b = osa(XFRM_MODE_BEET);
	// Without options the inner header becomes the outer one.
	ASSERT_EQ(xfrm_output(nullptr, packet(udp4(12, 0x20, 0x4000), bundle({b}))), 0);
	ASSERT_EQ(blog.sent.size(), 1u);
	auto &o = blog.sent[0];
	ASSERT_EQ(o.size(), 20 + 8 + 12 + 2u);
	EXPECT_EQ(o[0], 0x45);
	EXPECT_EQ(o[1], 0x20);
	EXPECT_EQ(o[9], ESP);
	EXPECT_EQ(std::vector<u8>(o.begin() + 12, o.begin() + 16), be32v(0x0a000002));
	EXPECT_EQ(std::vector<u8>(o.end() - 2, o.end()), (std::vector<u8>{0, 17}));
	// With options: a pseudo header, padding to a whole 8 bytes, then the options.
	struct {
		// The pseudo header holds the real protocol, its length in 8-byte units minus one, the
		// padding length and a zero. Four option bytes give 4 + 4 = 8, so length 0 and no padding.
		// Eight give 4 + 8 = 12, padded with four NOPs to 16, so length 1 and padding 4.
		std::vector<u8> opts, pseudo;
	} cases[] = {
		{{0x94, 0x04, 0, 0}, {17, 0, 0, 0}},
		{{0x94, 0x04, 0, 0, 1, 1, 1, 0}, {17, 1, 4, 0, 1, 1, 1, 1}},
	};
	for (auto &c : cases) {
		auto opt = ipv4(17, IS, ID, c.opts.size() + 12, 0, 0x4000);
		// The low nibble counts 32-bit words, so 4 option bytes make 0x46 and 8 make 0x47. On
		// output the byte must be 0x45 again, as the options have moved.
		opt[0] = (u8)(0x45 + c.opts.size() / 4);
		opt.insert(opt.begin() + 20, c.opts.begin(), c.opts.end());
		opt.resize(20 + c.opts.size() + 12, 'u');
		blog.sent.clear();
		ASSERT_EQ(xfrm_output(nullptr, packet(opt, bundle({b}))), 0);
		ASSERT_EQ(blog.sent.size(), 1u);
		auto &p = blog.sent[0];
		std::vector<u8> want = c.pseudo;
		append(want, c.opts);
		want.resize(want.size() + 12, 'u');
		want.push_back(0);
		// The trailer names 94, the BEET pseudo header; UDP's 17 now stands in the first byte of
		// that header.
		want.push_back(94);
		ASSERT_EQ(p.size(), 28 + want.size());
		EXPECT_EQ(p[0], 0x45);
		EXPECT_EQ(p[9], ESP);
		EXPECT_EQ(std::vector<u8>(p.begin() + 28, p.end()), want);
	}
}

// For IPv4 inside, header_len reserves 8 bytes for ESP, 8 for a pseudo header and 20 for the step
// from a 20-byte to a 40-byte header. These packets have no options, so the pseudo header's 8
// bytes go unused and must not open a gap between the outer header and ESP.
TEST_F(bundle_test, ipv6_beet_outer_header_sits_right_before_the_transform)
{
	struct {
		const char *what;
		u16 sel_family;
		int header_len; // the transform's 8 bytes, and for IPv4 inside what the larger outer header takes
	} cases[] = {
		{"IPv6 inside", 10, 8},
		{"IPv4 inside", 2, 8 + 8 + 20},
	};
	for (auto &c : cases) {
		struct xfrm_state *b = osa(XFRM_MODE_BEET, 10);
		// The selector's family tells what is inside, while the SA's own family, IPv6, decides the
		// outer header.
		b->sel.family = c.sel_family;
		b->props.header_len = c.header_len;
		std::vector<u8> inner, payload(12, 'u');
		if (c.sel_family == 10)
			inner = ipv6(17, a6(3), a6(4), payload.size(), 0, 0x12345, 9);
		else
			inner = ipv4(17, IS, ID, payload.size(), 0, 0x4000, 9);
		append(inner, payload);
		blog.sent.clear();
		ASSERT_EQ(xfrm_output(nullptr, packet(inner, bundle({b}, 10), c.sel_family)), 0) << c.what;
		ASSERT_EQ(blog.sent.size(), 1u) << c.what;
		auto &o = blog.sent[0];
		// Both rows must come out at 40 + 8 + 12 + 2 = 62 bytes, although they reserve different
		// amounts of room.
		ASSERT_EQ(o.size(), 40 + 8 + payload.size() + 2) << c.what;
		EXPECT_EQ(o[0] >> 4, 6) << c.what;
		EXPECT_EQ(o[6], ESP) << c.what;
		EXPECT_EQ(o[7], 9) << c.what << ": the inner hop limit";
		EXPECT_EQ(std::vector<u8>(o.begin() + 40, o.begin() + 44), be32v(0x1001)) << c.what << ": ESP follows";
		EXPECT_EQ(std::vector<u8>(o.begin() + 48, o.begin() + 48 + payload.size()), payload) << c.what;
		EXPECT_EQ(std::vector<u8>(o.end() - 2, o.end()), (std::vector<u8>{0, 17})) << c.what;
		struct in6_addr s6 = a6(2), d6 = a6(1);
		EXPECT_EQ(memcmp(&o[8], &s6, 16), 0) << c.what;
		EXPECT_EQ(memcmp(&o[24], &d6, 16), 0) << c.what;
		xfrm_state_delete(b);
		sas.pop_back();
	}
}

// When a type answers -EINPROGRESS, xfrm_output returns 0 and the packet waits with the type.
// Whoever finishes the work calls xfrm_output_resume with the result: zero carries on to sending,
// an error stops there and is returned.
TEST_F(bundle_test, asynchronous_types_and_resumption)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT);
	mock.output_result = -EINPROGRESS;
	struct sk_buff *skb = packet(udp4(), bundle({a}));
	EXPECT_EQ(xfrm_output(nullptr, skb), 0);
	ASSERT_EQ(mock.held, skb);
	// The packet must still be alive with a single reference, because the resume call below takes
	// it over.
	EXPECT_EQ(refcount_read(&skb->users), 1u);
	EXPECT_TRUE(blog.sent.empty());
	EXPECT_EQ(xfrm_output_resume(nullptr, skb, -ENOMEM), -ENOMEM);
	EXPECT_TRUE(blog.sent.empty());
	// A finished type: the output goes on behind its SA.
	skb = packet(udp4(), bundle({a}));
	EXPECT_EQ(xfrm_output(nullptr, skb), 0);
	EXPECT_EQ(xfrm_output_resume(nullptr, skb, 0), 0);
	EXPECT_EQ(blog.sent.size(), 1u);
	// Other errors of the type are returned.
	mock.output_result = -EINVAL;
	EXPECT_EQ(xfrm_output(nullptr, packet(udp4(), bundle({a}))), -EINVAL);
}

TEST_F(bundle_test, failures_free_the_packet)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT);
	// The sequence counter is at its 32-bit maximum, so the next number would wrap. The packet is
	// refused with -EOVERFLOW before the SA counts it.
	a->replay.oseq = 0xffffffff;
	EXPECT_EQ(xfrm_output(nullptr, packet(udp4(), bundle({a}))), -EOVERFLOW);
	EXPECT_EQ(a->curlft.packets, 0u);
	a->replay.oseq = 0;
	a->km.state = XFRM_STATE_EXPIRED;
	EXPECT_EQ(xfrm_output(nullptr, packet(udp4(), bundle({a}))), -EINVAL);
	a->km.state = XFRM_STATE_VALID;
	struct xfrm_state *off = osa(XFRM_MODE_TRANSPORT, 2, SPI2);
	// The offload type is kept above the low four bits, hence the shift.
	off->offload.bits = XFRM_DEV_OFFLOAD_PACKET << 4;
	EXPECT_EQ(xfrm_output(nullptr, packet(udp4(), bundle({off}))), -EHOSTUNREACH);
	// Checked before the childless route below, so it speaks for the three failures above: none of
	// them got as far as the type's output.
	EXPECT_EQ(mock.outputs, 0);
	EXPECT_TRUE(blog.sent.empty());
	// A route without a child ends the bundle early.
	struct dst_entry *lone = bundle({a});
	auto *xd = (struct xfrm_dst *)lone;
	// The route holds a reference on its child, so that is released before the pointer is cleared;
	// otherwise the child would leak.
	dst_release_immediate(xd->child);
	xd->child = nullptr;
	EXPECT_EQ(xfrm_output(nullptr, packet(udp4(), lone)), -EHOSTUNREACH);
}

TEST_F(bundle_test, marks_and_security_paths)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT);
	// The first value is the mark, the second its mask. Only bits 0xf0 of the packet's mark are
	// replaced: 0x1234 without them is 0x1204, and adding 0x50 gives 0x1254.
	a->props.smark = {0x50, 0xf0};
	struct sk_buff *skb = packet(udp4(), bundle({a}));
	skb->mark = 0x1234;
	ASSERT_NE(secpath_set(skb), nullptr);
	ASSERT_EQ(xfrm_output(nullptr, skb), 0);
	ASSERT_EQ(blog.sent.size(), 1u);
	EXPECT_EQ(blog.marks[0], 0x1254u) << "the SA's bits under its mask";
	EXPECT_FALSE(blog.had_sp[0]) << "a received packet's path does not leave with it";
}

TEST_F(bundle_test, the_family_control_block_is_reset_and_marked)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT), *b = osa(XFRM_MODE_TRANSPORT, 10, SPI2);
	struct sk_buff *skb = packet(udp4(), bundle({a}));
	// Filling the control block with ones makes leftovers visible: the flags are compared for
	// equality below, so a single stale bit fails the test.
	memset(skb->cb, 0xff, sizeof(skb->cb));
	ASSERT_EQ(xfrm_output(nullptr, skb), 0);
	auto in6 = ipv6(17, a6(3), a6(4), 12);
	in6.resize(52, 'u');
	skb = packet(in6, bundle({b}, 10), 10);
	memset(skb->cb, 0xff, sizeof(skb->cb));
	ASSERT_EQ(xfrm_output(nullptr, skb), 0);
	EXPECT_EQ(blog.cb_flags, (std::vector<u16>{IP_CB_XFRM_TRANSFORMED, IP6SKB_XFRM_TRANSFORMED}));
	ASSERT_EQ(blog.sent.size(), 2u);
	EXPECT_EQ(blog.sent[1][6], ESP) << "IPv6 transport: the next header names ESP";
	EXPECT_EQ(std::vector<u8>(blog.sent[1].begin() + 40, blog.sent[1].begin() + 44), be32v(0x2002));
}

TEST_F(bundle_test, ipv6_too_big_reports_to_ipv6_sockets)
{
	blog.mtu = 1300;
	struct xfrm_state *t = osa(XFRM_MODE_TUNNEL, 10);
	auto *sk6 = (struct sock *)calloc(1, sizeof(struct sock));
	sk6->skc_family = 10;
	sk6->sk_protocol = 6;
	// 40 header bytes and 1261 of payload make 1301, one over the MTU. As 1300 is above the 1280
	// minimum, the report carries the route's own value.
	auto inner = ipv6(6, a6(3), a6(4), 1261);
	inner.resize(1301, 'u');
	struct sk_buff *skb = packet(inner, bundle({t}, 10), 10);
	skb->sk = sk6;
	EXPECT_EQ(xfrm_output(sk6, skb), -EMSGSIZE);
	EXPECT_EQ(local_errors, (std::vector<std::pair<unsigned int, u32>>{{0x86dd, 1300}}));
	// The socket is a bare zeroed allocation that the packet only points to, so it is freed after
	// xfrm_output is done with the packet.
	free(sk6);
}

TEST_F(bundle_test, unsupported_modes_and_protocols)
{
	struct xfrm_state *t = osa(XFRM_MODE_TUNNEL);
	struct sk_buff *skb = packet(udp4(), bundle({t}));
	skb->protocol = htons(0x0806);
	EXPECT_EQ(xfrm_output(nullptr, skb), -EAFNOSUPPORT) << "neither IPv4 nor IPv6 inside";
	// An outer family without modes: nothing is built.
	struct xfrm_state *odd = osa(XFRM_MODE_TRANSPORT, 2, SPI2);
	for (u8 mode : {XFRM_MODE_TRANSPORT, XFRM_MODE_TUNNEL}) {
		// The outer mode is overwritten after the SA is built, so only the step that builds the
		// header sees family 3.
		odd->outer_mode = {mode, 3, 0};
		skb = packet(udp4(), bundle({odd}));
		EXPECT_EQ(pktgen_xfrm_outer_mode_output(odd, skb), -EOPNOTSUPP) << (int)mode;
		// The mode step on its own leaves the packet with the caller even on failure, unlike
		// xfrm_output, so the test frees it.
		kfree_skb(skb);
	}
	EXPECT_EQ(mock.outputs, 0);
}

namespace {
// A TCP segmentation packet of 3 segments of 1000 bytes, as the send path leaves it.
struct sk_buff *tcp_gso(struct dst_entry *dst, struct net_device *dev)
{
	// The IPv4 offloads are registered once per process, however many tests ask for such a packet.
	static bool offloads;
	if (!offloads) {
		offloads = true;
		EXPECT_EQ(ipv4_offload_init(), 0);
	}
	auto p = ipv4(6, xt_ip4(192, 168, 0, 1), xt_ip4(192, 168, 0, 2), 20 + 3000);
	p.resize(40 + 3000, 't');
	p[32] = 0x50; // data offset 5
	p[33] = 0x10; // ACK
	// Window, checksum and urgent pointer are cleared because the resize above filled them with
	// 't'.
	memset(&p[34], 0, 6);
	struct sk_buff *skb = alloc_skb((unsigned int)p.size() + 128, GFP_KERNEL);
	skb_reserve(skb, 64);
	memcpy(skb_put(skb, (unsigned int)p.size()), p.data(), p.size());
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	skb_reset_mac_header(skb);
	skb->ip_summed = CSUM_PARTIAL;
	// Both fields count from the start of the buffer, so the value carries over. The checksum
	// field is 16 bytes into the TCP header.
	skb->csum_start = skb->transport_header;
	skb->csum_offset = 16;
	skb->protocol = htons(0x0800);
	skb->dev = dev;
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb_shinfo(skb)->gso_segs = 3;
	skb_dst_set(skb, dst);
	return skb;
}
} // namespace

TEST_F(bundle_test, segmentation_packets_are_split_first)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT);
	ASSERT_EQ(xfrm_output(nullptr, tcp_gso(bundle({a}), dev)), 0);
	ASSERT_EQ(blog.sent.size(), 3u);
	for (auto &seg : blog.sent) {
		// Every segment gets its own IP, ESP and TCP headers around 1000 bytes of data and a
		// 2-byte trailer, 1050 bytes in all.
		EXPECT_EQ(seg.size(), 20 + 8 + 20 + 1000 + 2u);
		EXPECT_EQ(seg[9], ESP);
	}
	EXPECT_EQ(mock.output_seqs, (std::vector<u32>{1, 2, 3})) << "one sequence number per segment";
	// The second segment fails: the error comes back and the third is never sent.
	blog.sent.clear();
	// The count restarts so that fail_output_at means the second segment of the next packet, not
	// one of the three already sent.
	mock.outputs = 0;
	mock.fail_output_at = 2;
	// Frees still pending from the first packet are run now. Otherwise they would lower the count
	// later and could hide a leak of the unsent segments.
	rcu_test_end_grace_period();
	ktest_run_work();
	unsigned long held = ktest_slab_held_objects();
	EXPECT_EQ(xfrm_output(nullptr, tcp_gso(bundle({a}), dev)), -EINVAL);
	EXPECT_EQ(blog.sent.size(), 1u);
	EXPECT_EQ(mock.outputs, 2);
	rcu_test_end_grace_period();
	ktest_run_work();
	EXPECT_EQ(ktest_slab_held_objects(), held) << "the rest are freed";
}

namespace {
struct sk_buff *no_segments(struct sk_buff *, netdev_features_t) { return nullptr; }
} // namespace

TEST_F(bundle_test, a_segmentation_packet_that_gives_no_segments_is_refused)
{
	// A protocol whose segmentation hands back nothing.
	static struct packet_offload po = {};
	po.type = htons(0x88b5);
	po.callbacks.gso_segment = no_segments;
	// The entry is static because it stays registered by address. Only EXPECT checks stand between
	// here and its removal, so a failing one cannot leave it behind for later tests.
	dev_add_offload(&po);
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT);
	struct sk_buff *skb = tcp_gso(bundle({a}), dev);
	// The segmentation handler is looked up by protocol, so this change leads to the one
	// registered above and not to IPv4's.
	skb->protocol = htons(0x88b5);
	EXPECT_EQ(xfrm_output(nullptr, skb), -EINVAL);
	EXPECT_TRUE(blog.sent.empty());
	EXPECT_EQ(mock.outputs, 0);
	dev_remove_offload(&po);
}

// The first allocation inside the scope is made to fail, so success proves that none was needed.
// With 80 bytes of headroom the packet fits as it is; with 79 it must be grown, and the failure
// comes back as -ENOMEM. The packet is built outside the scope so that its own allocations
// succeed.
TEST_F(bundle_test, a_packet_with_just_the_room_it_needs_is_not_grown)
{
	struct xfrm_state *a = osa(XFRM_MODE_TRANSPORT);
	// The entry's 64 header bytes and the device's 16 reserved link-layer bytes.
	for (unsigned int headroom : {80u, 79u}) {
		blog.sent.clear();
		struct sk_buff *skb = packet(udp4(), bundle({a}), 2, headroom);
		int ret;
		{
			ScopedAllocFailure fail = ScopedAllocFailure::nth(1);
			ret = xfrm_output(nullptr, skb);
		}
		EXPECT_EQ(ret, headroom == 80 ? 0 : -ENOMEM) << headroom;
		EXPECT_EQ(blog.sent.size(), headroom == 80 ? 1u : 0u) << headroom;
	}
}

TEST_F(bundle_test, route_optimisation_moves_only_ipv6_headers)
{
	// The warning has to be announced before the calls below that may raise it.
	ktest_expect_warning("net/xfrm/xfrm_output.cpp:");
	struct xfrm_state *r = osa(XFRM_MODE_TRANSPORT, 10);
	auto in6 = ipv6(17, a6(3), a6(4), 12);
	in6.resize(52, 'u');
	struct sk_buff *skb = packet(in6, bundle({r}, 10), 10);
	r->outer_mode = {XFRM_MODE_ROUTEOPTIMIZATION, 10, 0};
	u16 inner_before = skb->inner_transport_header;
	EXPECT_EQ(pktgen_xfrm_outer_mode_output(r, skb), 0);
	EXPECT_EQ(skb->inner_transport_header, inner_before) << "no inner transport header remembered";
	// The 40-byte IPv6 header has moved forward unchanged, and the transport header now marks the
	// spot right behind it.
	EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 40);
	EXPECT_EQ(memcmp(skb_network_header(skb), in6.data(), 40), 0);
	kfree_skb(skb);
	r->outer_mode = {XFRM_MODE_ROUTEOPTIMIZATION, 2, 0};
	skb = packet(udp4(), bundle({r}));
	EXPECT_EQ(pktgen_xfrm_outer_mode_output(r, skb), -EOPNOTSUPP);
	kfree_skb(skb);
}

// The missing operation silences only the report: the 220-byte packet is still refused against the
// MTU of 100, with the same error as before.
TEST_F(bundle_test, a_family_without_a_local_error_operation_reports_nothing)
{
	blog.mtu = 100;
	st[0].local_error = nullptr;
	struct xfrm_state *b = osa(XFRM_MODE_BEET);
	struct sk_buff *skb = packet(udp4(200), bundle({b}));
	skb->sk = sk4;
	EXPECT_EQ(xfrm_output(sk4, skb), -EMSGSIZE);
	EXPECT_TRUE(local_errors.empty());
}
