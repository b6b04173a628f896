// The IPsec receive path: SPI parsing, the SA loop and its limits, the
// checks around the type's input (encapsulation, tunnel devices,
// asynchronous completion, integrity failures), transport, tunnel and
// BEET decapsulation, the notification table and the transport-finish
// queue.
#include "xfrm_path_fixture.h"
#include "support/kwarn.h"
#include <net/ip_tunnels.h>
#include <net/ip6_tunnel.h>
#include <zelvo/workqueue.h>

using namespace xpath;

namespace {

// Feeds hand-built packets to xfrm_input and checks what comes out. The helpers put an ESP or AH
// header in front of a payload, add the outer IP header and set up the buffer as the receive path
// expects it, with data at the IPsec header. Results are read from the fixture's records: finished
// for transport packets handed to the family, notified for the callbacks with their error, and the
// counters in the SA. Those records grow until a test clears them, so tests that loop over cases
// clear what they are about to count.
const __be32 S = xt_ip4(10, 0, 0, 2), D = xt_ip4(10, 0, 0, 1), D2 = xt_ip4(10, 9, 9, 9);
const __be32 SPI = htonl(0x1001), SPI2 = htonl(0x2002);

class input_test : public path_test {
protected:
	// A packet with its network header at bytes[0] and data at the IPsec header (offset hlen).
	struct sk_buff *pkt(const std::vector<u8> &bytes, unsigned int hlen, unsigned int family = 2,
			    unsigned int headroom = 64)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + headroom + 16, GFP_KERNEL);
		skb_reserve(skb, (int)headroom);
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
		skb_reset_network_header(skb);
		// The network header stays at the start of the bytes while data moves to the IPsec header,
		// so later code can still reach the outer addresses.
		skb_pull(skb, hlen);
		skb_reset_transport_header(skb);
		skb->dev = dev;
		skb->protocol = htons(family == 2 ? 0x0800 : 0x86dd);
		skb_dst_set_noref(skb, route);
		// The control block must be cleared before the family and offset are written, and a test
		// that sets more of it, such as a tunnel, has to do so after this function returns.
		memset(skb->cb, 0, sizeof(skb->cb));
		XFRM_SPI_SKB_CB(skb)->family = family;
		// The destination address starts at byte 16 of an IPv4 header and at byte 24 of an IPv6
		// header.
		XFRM_SPI_SKB_CB(skb)->daddroff = family == 2 ? 16 : 24;
		return skb;
	}
	// Builds 8 bytes of SPI and sequence number, the payload, a pad length of 0 and the next
	// header. There is no padding or integrity value, so the overhead is 10 bytes, which is the 10
	// added to payload sizes in the outer headers below.
	static std::vector<u8> esp(__be32 spi, u32 seq, u8 nexthdr, const std::vector<u8> &payload)
	{
		std::vector<u8> v(8);
		memcpy(&v[0], &spi, 4);
		auto s = be32v(seq);
		std::copy(s.begin(), s.end(), v.begin() + 4);
		append(v, payload);
		v.push_back(0);
		v.push_back(nexthdr);
		return v;
	}
	// Builds the 12 fixed bytes with no integrity value. The length byte counts 32-bit words minus
	// 2, so 12 bytes give 12 / 4 - 2 = 1.
	static std::vector<u8> ah(__be32 spi, u32 seq, u8 nexthdr)
	{
		std::vector<u8> v(12, 0);
		v[0] = nexthdr;
		v[1] = 1;
		memcpy(&v[4], &spi, 4);
		auto s = be32v(seq);
		std::copy(s.begin(), s.end(), v.begin() + 8);
		return v;
	}
	// IPv4 outer header + IPsec bytes, as received.
	struct sk_buff *v4(u8 proto, const std::vector<u8> &ipsec, __be32 dst = D)
	{
		auto p = ipv4(proto, S, dst, ipsec.size());
		append(p, ipsec);
		return pkt(p, 20);
	}
	// With the default spi of 0 the SPI is read from the packet itself. The result is the finish's
	// 7 for a delivered transport packet and 0 for a dropped one.
	int rx(struct sk_buff *skb, u8 proto, int encap = 0, __be32 spi = 0) { return xfrm_input(skb, proto, spi, encap); }
	// A UDP header from port 1000 to port 53 with length 12 and no checksum, followed by four
	// payload bytes.
	const std::vector<u8> udp = {0x03, 0xe8, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00, 'a', 'b', 'c', 'd'};
};

} // namespace

TEST_F(input_test, spi_parsing_by_protocol)
{
	struct {
		u8 proto;
		std::vector<u8> hdr;
		int ret;
		__be32 spi, seq;
	} cases[] = {
		{ESP, {0, 0, 0x10, 0x01, 0, 0, 0, 9}, 0, SPI, htonl(9)},
		{AH, {4, 1, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 7}, 0, SPI, htonl(7)},
		{COMP, {4, 0, 0x12, 0x34}, 0, htonl(0x1234), 0},
		{ESP, {0, 0, 0x10, 0x01, 0, 0, 0}, -EINVAL, 0xaaaaaaaa, 0xaaaaaaaa},
		{AH, {4, 1, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0}, -EINVAL, 0xaaaaaaaa, 0xaaaaaaaa},
		{COMP, {4, 0, 0x12}, -EINVAL, 0xaaaaaaaa, 0xaaaaaaaa},
		{17, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 0xaaaaaaaa, 0xaaaaaaaa},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = pkt(c.hdr, 0);
		// The filler values show that the outputs are left alone when the header is one byte short
		// (-EINVAL) and when the protocol carries no SPI (1).
		__be32 spi = 0xaaaaaaaa, seq = 0xaaaaaaaa;
		EXPECT_EQ(xfrm_parse_spi(skb, c.proto, &spi, &seq), c.ret) << (int)c.proto << " " << c.hdr.size();
		EXPECT_EQ(spi, c.spi);
		EXPECT_EQ(seq, c.seq);
		kfree_skb(skb);
	}
}

TEST_F(input_test, transport_esp_is_delivered_through_the_family_finish)
{
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	x->props.replay_window = 32;
	// The replay state is set up from the window, so the window has to be assigned first.
	ASSERT_EQ(xfrm_init_replay(x, nullptr), 0);
	EXPECT_EQ(rx(v4(ESP, esp(SPI, 5, 17, udp)), ESP), 7) << "the finish's result";
	ASSERT_EQ(finished.size(), 1u);
	EXPECT_EQ(finished[0].async, 0);
	auto want = ipv4(ESP, S, D, 0);
	std::vector<u8> got = finished[0].bytes;
	ASSERT_EQ(got.size(), 20 + udp.size());
	// The packet arrives with 20 + 10 + 12 = 42 bytes and leaves with 32, so the length field in
	// the IPv4 header has to be rewritten.
	EXPECT_EQ(got[2] << 8 | got[3], (int)(20 + udp.size())) << "total length of the stripped packet";
	EXPECT_EQ(std::vector<u8>(got.begin() + 12, got.begin() + 20), std::vector<u8>(want.begin() + 12, want.end()));
	EXPECT_EQ(std::vector<u8>(got.begin() + 20, got.end()), udp);
	ASSERT_EQ(notified.size(), 1u);
	EXPECT_EQ(notified[0].err, 0);
	EXPECT_EQ(notified[0].protocol, ESP);
	EXPECT_EQ(x->curlft.packets, 1u);
	EXPECT_EQ(x->curlft.bytes, udp.size()) << "what the type left";
	EXPECT_EQ(x->replay.seq, 5u);
	// The same number again is a replay: dropped, told with -1, nothing finished.
	EXPECT_EQ(rx(v4(ESP, esp(SPI, 5, 17, udp)), ESP), 0);
	EXPECT_EQ(finished.size(), 1u);
	ASSERT_EQ(notified.size(), 2u);
	EXPECT_EQ(notified[1].err, -1);
	EXPECT_EQ(x->stats.replay, 1u);
	// An unknown SPI or destination drops before any type runs.
	int inputs = mock.inputs;
	// Sequence number 6 is new to the window, so these two drops can't be taken for replays.
	EXPECT_EQ(rx(v4(ESP, esp(SPI2, 6, 17, udp)), ESP), 0);
	EXPECT_EQ(rx(v4(ESP, esp(SPI, 6, 17, udp), D2), ESP), 0);
	EXPECT_EQ(mock.inputs, inputs);
	EXPECT_EQ(notified.back().protocol, ESP) << "no SA: the header's protocol is told";
}

TEST_F(input_test, six_sas_at_most)
{
	struct xfrm_state *x = sa(AH, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	for (int depth : {6, 7}) {
		std::vector<u8> ipsec;
		// Each AH header names the next one as AH and the last one names UDP. All carry the same
		// SPI, so one SA handles every layer and its packet count equals the number of layers
		// processed.
		for (int i = 0; i < depth; i++)
			append(ipsec, ah(SPI, (u32)(i + 1), i + 1 < depth ? AH : 17));
		append(ipsec, udp);
		finished.clear();
		// Only the count is reset between the rounds. The SA keeps no replay window, so the second
		// round may use sequence numbers from 1 again.
		x->curlft.packets = 0;
		rx(v4(AH, ipsec), AH);
		// With seven layers, six are still processed and counted; the packet is dropped when the
		// seventh is reached.
		EXPECT_EQ(x->curlft.packets, 6u) << depth;
		EXPECT_EQ(finished.size(), depth == 6 ? 1u : 0u) << depth;
		EXPECT_EQ(notified.back().err, depth == 6 ? 0 : -1);
	}
}

TEST_F(input_test, a_non_ipsec_header_with_spi_0_is_dropped)
{
	// The parser answers 1, not an error code, for a protocol without an SPI, and with no SPI from
	// the caller either that still has to end in a drop.
	rx(v4(17, udp), 17);
	ASSERT_EQ(notified.size(), 1u);
	EXPECT_EQ(notified[0].err, -1);
	EXPECT_EQ(notified[0].protocol, 17);
	EXPECT_EQ(mock.inputs, 0);
}

TEST_F(input_test, ipcomp_looks_up_its_cpi_widened)
{
	// The IPComp header holds a 16-bit CPI, while SAs are keyed by a 32-bit SPI, so the bytes 0x12
	// 0x34 must find the SA stored under htonl(0x1234).
	sa(COMP, htonl(0x1234), XFRM_MODE_TRANSPORT, 2, &D);
	std::vector<u8> c = {17, 0, 0x12, 0x34};
	append(c, udp);
	EXPECT_EQ(rx(v4(COMP, c), COMP), 7);
	ASSERT_EQ(finished.size(), 1u);
	EXPECT_EQ(std::vector<u8>(finished[0].bytes.begin() + 20, finished[0].bytes.end()), udp);
}

TEST_F(input_test, esp_inside_ah_looks_up_with_the_first_sas_destination)
{
	sa(AH, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	struct xfrm_state *e = sa(ESP, SPI2, XFRM_MODE_TRANSPORT, 2, &D);
	// The header no longer names D once AH is done: the SA's destination must be used.
	mock.clear_outer_daddr = true;
	auto ipsec = ah(SPI, 1, ESP);
	append(ipsec, esp(SPI2, 1, 17, udp));
	// Had the second lookup read the cleared header address, no ESP SA would match and its packet
	// count would stay 0.
	EXPECT_EQ(rx(v4(AH, ipsec), AH), 7);
	EXPECT_EQ(e->curlft.packets, 1u);
	ASSERT_EQ(finished.size(), 1u);
	EXPECT_EQ(std::vector<u8>(finished[0].bytes.begin() + 20, finished[0].bytes.end()), udp);
	EXPECT_EQ(notified.back().protocol, ESP) << "the last SA's protocol";
}

TEST_F(input_test, encapsulation_type_must_match_on_the_first_sa_only)
{
	static struct xfrm_encap_tmpl espinudp = {2, 0, 0, {}};
	struct xfrm_state *plain = sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	struct xfrm_state *udp_sa = sa(ESP, SPI2, XFRM_MODE_TRANSPORT, 2, &D);
	udp_sa->encap = (struct xfrm_encap_tmpl *)kmemdup(&espinudp, sizeof(espinudp), GFP_KERNEL);
	struct {
		__be32 spi;
		int encap;
		bool ok;
	} cases[] = {{SPI, 0, true}, {SPI, 2, false}, {SPI2, 0, false}, {SPI2, 2, true}, {SPI2, 1, false}};
	u32 seq = 1;
	// The last case passes an encapsulation that is neither absent nor the SA's own: the types
	// have to be equal, not merely both present.
	for (auto &c : cases) {
		finished.clear();
		rx(v4(ESP, esp(c.spi, seq++, 17, udp)), ESP, c.encap);
		EXPECT_EQ(finished.size(), c.ok ? 1u : 0u) << ntohl(c.spi) << " " << c.encap;
	}
	// Behind an encapsulated first SA, a plain one is compared with 0.
	struct xfrm_state *a = sa(AH, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	a->encap = (struct xfrm_encap_tmpl *)kmemdup(&espinudp, sizeof(espinudp), GFP_KERNEL);
	auto ipsec = ah(SPI, 1, ESP);
	append(ipsec, esp(SPI, seq++, 17, udp));
	finished.clear();
	// The packet comes in with type 2, which matches the AH SA. The inner ESP SA has no template
	// and would be refused if the 2 were carried on to it. AH and ESP share the SPI here, so the
	// protocol is what tells the two SAs apart.
	rx(v4(AH, ipsec), AH, 2);
	EXPECT_EQ(finished.size(), 1u);
	// One packet from the first case of the table and one from behind the AH header.
	EXPECT_EQ(plain->curlft.packets, 2u);
}

TEST_F(input_test, tunnel_device_packets_need_a_tunnel_sa_and_use_its_key_as_mark)
{
	struct ip_tunnel tun = {};
	tun.parms.i_key = htonl(5);
	struct xfrm_state *t = sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	// The tunnel key is in network byte order and the mark in host order, so the key must be
	// converted before it can match 5 under the full mask.
	t->mark = {5, 0xffffffff};
	auto send = [&](u32 seq) {
		struct sk_buff *skb = v4(ESP, esp(SPI, seq, 17, udp));
		// Set after the packet is built, because building it clears the control block.
		XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = &tun;
		rx(skb, ESP);
	};
	send(1);
	EXPECT_EQ(t->curlft.packets, 0u) << "found by the key, refused as transport";
	// The mode is checked before the type's input runs, so a refused packet is never processed by
	// it.
	EXPECT_EQ(mock.inputs, 0);
	EXPECT_TRUE(finished.empty());
	// Without the device the mark stays the packet's (0): no SA with mark 5 matches.
	rx(v4(ESP, esp(SPI, 2, 17, udp)), ESP);
	EXPECT_EQ(notified.back().err, -1);
	EXPECT_EQ(mock.inputs, 0);
}

TEST_F(input_test, asynchronous_types_resume_later)
{
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	struct {
		int result;
		bool delivered;
		u32 integrity;
	} cases[] = {{-ENOMEM, false, 0}, {-EBADMSG, false, 1}, {17, true, 1}};
	u32 seq = 1;
	// Each round must return to this count, whether its packet is delivered or dropped; otherwise
	// the device could not be freed later.
	unsigned int base = refcount_read(&dev->refcnt);
	for (auto &c : cases) {
		// The mock keeps the packet and reports that it is still in progress, so the input call
		// returns 0 with nothing delivered or notified yet.
		mock.input_result = -EINPROGRESS;
		finished.clear();
		notified.clear();
		struct sk_buff *skb = v4(ESP, esp(SPI, seq++, 17, udp));
		EXPECT_EQ(rx(skb, ESP), 0);
		ASSERT_EQ(mock.held, skb);
		EXPECT_EQ(refcount_read(&skb->users), 1u) << "not freed";
		EXPECT_EQ(refcount_read(&dev->refcnt), base + 1) << "the device is held meanwhile";
		EXPECT_TRUE(notified.empty());
		// The type did its work: strip what the mock would have.
		skb_trim(skb, skb->len - 2);
		skb_pull(skb, 8);
		// Data is now 28 bytes past the network header, so -20 puts the transport header at offset
		// 8. That is where the 20-byte IPv4 header must move to sit directly in front of the
		// payload.
		skb_set_transport_header(skb, -20);
		// A positive result is the next header, as 17 for UDP, and a negative one is the type's
		// error.
		int r = xfrm_input_resume(skb, c.result);
		EXPECT_EQ(refcount_read(&dev->refcnt), base);
		EXPECT_EQ(finished.size(), c.delivered ? 1u : 0u);
		if (c.delivered) {
			EXPECT_EQ(r, 7);
			EXPECT_EQ(finished[0].async, 1) << "the finish is told it runs late";
		} else {
			ASSERT_EQ(notified.size(), 1u);
			EXPECT_EQ(notified[0].err, -1);
		}
		// The counter adds up over the rounds: -ENOMEM leaves it at 0, -EBADMSG raises it to 1 and
		// the good packet leaves it there.
		EXPECT_EQ(x->stats.integrity_failed, c.integrity);
	}
	// An SA that died meanwhile drops the packet and releases the device.
	mock.input_result = -EINPROGRESS;
	finished.clear();
	struct sk_buff *skb = v4(ESP, esp(SPI, seq++, 17, udp));
	rx(skb, ESP);
	// The state is changed while the packet is held, so resuming has to check the SA again even
	// though the type reports success.
	x->km.state = XFRM_STATE_EXPIRED;
	size_t told = notified.size();
	xfrm_input_resume(skb, 17);
	EXPECT_EQ(refcount_read(&dev->refcnt), base);
	EXPECT_EQ(notified.size(), told) << "dropped with no family to tell";
	EXPECT_TRUE(finished.empty());
	x->km.state = XFRM_STATE_VALID;
}

TEST_F(input_test, integrity_failures_are_counted_other_errors_not)
{
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	mock.input_result = -EBADMSG;
	rx(v4(ESP, esp(SPI, 1, 17, udp)), ESP);
	mock.input_result = -EINVAL;
	rx(v4(ESP, esp(SPI, 2, 17, udp)), ESP);
	// Two packets failed and one is counted: -EBADMSG is the type's report of a bad integrity
	// check, -EINVAL is not. Neither counts as received.
	EXPECT_EQ(x->stats.integrity_failed, 1u);
	EXPECT_EQ(x->curlft.packets, 0u);
	EXPECT_TRUE(finished.empty());
}

TEST_F(input_test, an_sa_in_a_mode_without_a_receive_side_drops_with_a_warning)
{
	ktest_expect_warning("net/xfrm/xfrm_input.cpp:");
	sa(ESP, SPI, XFRM_MODE_ROUTEOPTIMIZATION, 2, &D);
	EXPECT_EQ(rx(v4(ESP, esp(SPI, 1, 17, udp)), ESP), 0);
	EXPECT_TRUE(finished.empty());
	ASSERT_EQ(notified.size(), 1u);
	EXPECT_EQ(notified[0].err, -1);
}

TEST_F(input_test, tunnel_mode_decapsulation_with_dscp_and_ecn)
{
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_TUNNEL, 2, &D);
	struct {
		u8 flags;
		u8 outer_tos, inner_tos, want;
	} cases[] = {
		{0, 0x03, 0x02, 0x03},			  // CE over ECT(0)
		{0, 0x03, 0x01, 0x03},			  // CE over ECT(1)
		{0, 0x03, 0x00, 0x00},			  // not ECN-capable inside: unchanged
		{0, 0x02, 0x01, 0x01},			  // outer ECT only: unchanged
		{XFRM_STATE_NOECN, 0x03, 0x02, 0x02},	  // no ECN propagation
		{XFRM_STATE_DECAP_DSCP, 0xb8, 0x01, 0xb9}, // outer DSCP, inner ECN
		{XFRM_STATE_DECAP_DSCP, 0xbb, 0x02, 0xbb}, // both
		{0, 0xb8, 0x28, 0x28},			  // DSCP stays inner without the flag
	};
	u32 seq = 1;
	// In the row with both effects, the outer 0xbb gives its DSCP bits 0xb8, the inner 0x02 makes
	// that 0xba, and the outer CE mark then raises it to 0xbb.
	for (auto &c : cases) {
		x->props.flags = c.flags;
		auto inner = ipv4(17, xt_ip4(192, 168, 0, 1), xt_ip4(192, 168, 0, 2), udp.size(), c.inner_tos);
		append(inner, udp);
		auto outer = ipv4(ESP, S, D, 10 + inner.size(), c.outer_tos);
		// Next header 4 announces an IPv4 packet inside.
		append(outer, esp(SPI, seq++, 4, inner));
		notified.clear();
		rx(pkt(outer, 20), ESP);
		ASSERT_EQ(notified.size(), 1u);
		ASSERT_EQ(notified[0].err, 0);
		auto &got = notified[0].bytes;
		ASSERT_EQ(got.size(), inner.size());
		EXPECT_EQ(got[1], c.want) << std::hex << (int)c.outer_tos << " " << (int)c.inner_tos;
		EXPECT_EQ(csum16(got.data(), 20), 0) << "checksum still valid";
		// Byte 1 may change and bytes 10 and 11 hold the checksum that follows it; the rest of the
		// inner packet must arrive as it was sent.
		EXPECT_EQ(std::vector<u8>(got.begin() + 2, got.begin() + 10), std::vector<u8>(inner.begin() + 2, inner.begin() + 10));
		EXPECT_EQ(std::vector<u8>(got.begin() + 12, got.end()), std::vector<u8>(inner.begin() + 12, inner.end()));
	}
	EXPECT_TRUE(finished.empty()) << "tunnel packets go to the GRO cells";
	// A protocol that is neither IPv4 nor IPv6 inside fails.
	auto outer = ipv4(ESP, S, D, 10 + udp.size());
	append(outer, esp(SPI, seq++, 17, udp));
	notified.clear();
	rx(pkt(outer, 20), ESP);
	EXPECT_EQ(notified.back().err, -1);
}

TEST_F(input_test, ipv6_tunnel_sets_ce_and_adjusts_a_complete_checksum)
{
	struct in6_addr d6 = a6(1), s6 = a6(2);
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_TUNNEL, 10, &d6);
	struct {
		u8 flags, outer, inner, want;
		u8 summed;
	} cases[] = {{0, 0x03, 0x01, 0x03, CSUM_COMPLETE}, {0, 0x03, 0x01, 0x03, CSUM_NONE},
		     {0, 0x03, 0x00, 0x00, CSUM_COMPLETE}, {XFRM_STATE_NOECN, 0x03, 0x02, 0x02, CSUM_COMPLETE},
		     {XFRM_STATE_DECAP_DSCP, 0xa3, 0x01, 0xa3, CSUM_COMPLETE}};
	u32 seq = 1;
	for (auto &c : cases) {
		x->props.flags = c.flags;
		auto inner = ipv6(17, a6(3), a6(4), udp.size(), c.inner, 0xabcde);
		append(inner, udp);
		auto outer = ipv6(ESP, s6, d6, 10 + inner.size(), c.outer);
		append(outer, esp(SPI, seq++, 41, inner));
		struct sk_buff *skb = pkt(outer, 40, 10);
		skb->ip_summed = c.summed;
		skb->csum = 0x1000;
		notified.clear();
		rx(skb, ESP);
		ASSERT_EQ(notified.size(), 1u);
		ASSERT_EQ(notified[0].err, 0);
		auto &got = notified[0].bytes;
		// The first IPv6 word holds 4 bits of version, 8 of traffic class and 20 of flow label, so
		// the class is found by shifting 20 bits.
		u32 w = (u32)got[0] << 24 | got[1] << 16 | got[2] << 8 | got[3];
		EXPECT_EQ((w >> 20) & 0xff, c.want);
		EXPECT_EQ(w & 0xfffff, 0xabcdeu) << "flow label kept";
		// A complete checksum follows the one word that took the CE mark, as stored in memory
		// (the DSCP copied before it is not part of that change).
		u32 want = 0x1000;
		if (c.summed == CSUM_COMPLETE && (c.want & 3) != (c.inner & 3)) {
			u32 from, to;
			std::vector<u8> before(got.begin(), got.begin() + 4);
			// The traffic class spans bytes 0 and 1, and its two ECN bits are bits 4 and 5 of byte
			// 1. Putting the inner ECN back recreates the word as it was just before the mark:
			// with a class of 0xa3 and an inner ECN of 1, the word before had 0xa1.
			before[1] = (u8)((before[1] & ~0x30) | (c.inner & 3) << 4);
			memcpy(&from, before.data(), 4);
			memcpy(&to, &got[0], 4);
			// Replaces one word in a ones' complement sum by adding the complement of the old word
			// and then the new word, folding the carry out of 32 bits back in after each step.
			u64 sum = (u64)want + (u32)~from;
			sum = (sum & 0xffffffff) + (sum >> 32);
			sum += to;
			want = (u32)((sum & 0xffffffff) + (sum >> 32));
		}
		EXPECT_EQ(notified[0].csum, want) << std::hex << (int)c.inner << " summed " << (int)c.summed;
	}
}

TEST_F(input_test, beet_pseudo_header_lengths)
{
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_BEET, 2, &D);
	x->sel.daddr.a4 = xt_ip4(172, 16, 0, 1);
	x->sel.saddr.a4 = xt_ip4(172, 16, 0, 2);
	struct {
		u8 hdrlen, padlen;
		bool ok;
		u8 ihl;
		bool truncated = false;
	} cases[] = {
		{0, 4, true, 5},   // optlen 0
		{1, 0, true, 8},   // 12 bytes of options
		{5, 4, true, 15},  // 40: all an IPv4 header holds
		{5, 0, false, 0},  // 44 would overflow the header length
		{31, 4, false, 0}, // 248
		{32, 4, false, 0}, // 256 > 250
		{0, 255, false, 0}, // the pad outruns the options
		{1, 2, false, 0},  // 10: not whole words
		{0, 4, false, 0, true}, // the padding is missing
	};
	u32 seq = 1;
	for (auto &c : cases) {
		// The pseudo header's length is in 8-byte units beyond the first 8, and 4 bytes of it are
		// its own fields. For 1 and 0 that leaves 16 - 4 = 12 bytes of options and a header of 5 +
		// 3 = 8 words; for 5 and 4 it leaves 48 - 8 = 40 and 15 words. A pad of 255 makes the
		// unsigned result wrap, but it is used only for the good cases.
		unsigned int optlen = c.hdrlen * 8u + 8u - (4u + c.padlen);
		std::vector<u8> inner = {17, c.hdrlen, c.padlen, 0};
		if (!c.truncated) {
			// The padding comes right after the four fixed bytes and before the options. Filling
			// with 1 makes each byte a no-operation option.
			inner.resize(4 + c.padlen, 1);
			if (c.ok)
				inner.resize(inner.size() + optlen, 1);
			append(inner, udp);
		}
		// The outer TOS, TTL and identification have values of their own, so the checks below can
		// tell that they are carried over into the new header. Next header 94 announces the pseudo
		// header.
		auto outer = ipv4(ESP, S, D, 10 + inner.size(), 0x10, 0, 33, 0x4242);
		append(outer, esp(SPI, seq++, 94, inner));
		notified.clear();
		rx(pkt(outer, 20), ESP);
		ASSERT_EQ(notified.size(), 1u);
		ASSERT_EQ(notified[0].err, c.ok ? 0 : -1) << (int)c.hdrlen << "/" << (int)c.padlen;
		if (!c.ok)
			continue;
		auto &got = notified[0].bytes;
		EXPECT_EQ(got[0], 0x40 | c.ihl);
		EXPECT_EQ(got[1], 0x10);
		EXPECT_EQ(got[2] << 8 | got[3], (int)got.size());
		EXPECT_EQ(got[4] << 8 | got[5], 0x4242);
		EXPECT_EQ(got[8], 33);
		EXPECT_EQ(got[9], 17);
		// A sum of 0 over the full header length shows that the checksum covers the options too.
		EXPECT_EQ(csum16(got.data(), c.ihl * 4u), 0);
		EXPECT_EQ(std::vector<u8>(got.begin() + 12, got.begin() + 16), be32v(0xac100002));
		EXPECT_EQ(std::vector<u8>(got.begin() + 16, got.begin() + 20), be32v(0xac100001));
		EXPECT_EQ(std::vector<u8>(got.end() - (long)udp.size(), got.end()), udp);
		EXPECT_EQ(got.size(), c.ihl * 4u + udp.size());
	}
	// Without a pseudo header the inner header has no options.
	auto outer = ipv4(ESP, S, D, 10 + udp.size());
	append(outer, esp(SPI, seq++, 17, udp));
	notified.clear();
	rx(pkt(outer, 20), ESP);
	ASSERT_EQ(notified.back().err, 0);
	EXPECT_EQ(notified.back().bytes[0], 0x45);
	EXPECT_EQ(notified.back().bytes.size(), 20 + udp.size());
}

TEST_F(input_test, ipv6_beet_on_a_cloned_packet_gets_its_own_head)
{
	struct in6_addr d6 = a6(1), s6 = a6(2);
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_BEET, 10, &d6);
	x->sel.daddr.in6 = a6(9);
	x->sel.saddr.in6 = a6(8);
	auto outer = ipv6(ESP, s6, d6, 10 + udp.size(), 0x28, 0x12345, 17);
	append(outer, esp(SPI, 1, 17, udp));
	// No headroom is left in front of the packet, and the clone made next shares its data, so
	// writing the new header in place would show up in the clone.
	struct sk_buff *skb = pkt(outer, 40, 10, 0);
	struct sk_buff *twin = skb_clone(skb, GFP_KERNEL);
	ASSERT_NE(twin, nullptr);
	std::vector<u8> before(skb_network_header(twin), twin->data + twin->len);
	rx(skb, ESP);
	ASSERT_EQ(notified.size(), 1u);
	ASSERT_EQ(notified[0].err, 0);
	auto &got = notified[0].bytes;
	ASSERT_EQ(got.size(), 40 + udp.size());
	// The addresses come from the selector, while traffic class, flow label and hop limit come
	// from the outer header.
	auto want = ipv6(17, a6(8), a6(9), udp.size(), 0x28, 0x12345, 17);
	EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 40), want);
	EXPECT_EQ(std::vector<u8>(twin->head + twin->network_header, twin->data + twin->len), before)
		<< "the clone's bytes are untouched";
	kfree_skb(twin);
}

TEST_F(input_test, an_ipv6_tunnel_packet_that_cannot_get_its_own_head_is_dropped)
{
	struct in6_addr d6 = a6(1), s6 = a6(2);
	(void)sa(ESP, SPI, XFRM_MODE_TUNNEL, 10, &d6);
	auto inner = ipv6(17, a6(3), a6(4), udp.size());
	append(inner, udp);
	auto outer = ipv6(ESP, s6, d6, 10 + inner.size());
	append(outer, esp(SPI, 1, 41, inner));
	struct sk_buff *skb = pkt(outer, 40, 10);
	// Sharing the data forces the decapsulation to take a private copy before it may write the
	// inner header.
	struct sk_buff *twin = skb_clone(skb, GFP_KERNEL);
	ASSERT_NE(twin, nullptr);
	std::vector<u8> before(skb_network_header(twin), twin->data + twin->len);
	// The security path is the packet's own already: the only allocation left is its own head.
	auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
	ASSERT_NE(sp, nullptr);
	// The path has to start out empty, since a length above 0 would say that SAs were already
	// applied to the packet.
	sp->len = sp->olen = sp->verified_cnt = 0;
	notified.clear();
	{
		ScopedAllocFailure fail = ScopedAllocFailure::nth(1);
		rx(skb, ESP);
		// Makes sure that the injected failure was really hit, so the drop is not due to something
		// else.
		EXPECT_EQ(fail.failures(), 1u);
	}
	ASSERT_EQ(notified.size(), 1u);
	EXPECT_EQ(notified[0].err, -1) << "dropped";
	EXPECT_EQ(std::vector<u8>(twin->head + twin->network_header, twin->data + twin->len), before)
		<< "the clone's bytes are untouched";
	kfree_skb(twin);
}

TEST_F(input_test, the_notification_table)
{
	ktest_expect_warning("net/xfrm/xfrm_input.cpp:");
	struct xfrm_input_afinfo other = {2, false, notify_cb<2>};
	// The fixture already fills the plain row of family 2, so a second record is turned away.
	// Removing needs the very record that was registered; another with the same family is refused.
	EXPECT_EQ(xfrm_input_register_afinfo(&other), -EEXIST);
	EXPECT_EQ(xfrm_input_unregister_afinfo(&other), -EINVAL);
	// The slot still holds the fixture's record.
	sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	rx(v4(ESP, esp(SPI, 1, 17, udp)), ESP);
	EXPECT_EQ(notified.size(), 1u);
	// The IP-in-IP row is separate and empty at first.
	struct xfrm_input_afinfo ipip = {2, true, notify_cb<2>};
	EXPECT_EQ(xfrm_input_register_afinfo(&ipip), 0);
	EXPECT_EQ(xfrm_input_unregister_afinfo(&ipip), 0);
	EXPECT_EQ(xfrm_input_unregister_afinfo(&ipip), 0) << "an empty slot";
	KlogCapture log;
	// Family 11 is just past the end of the table and 10, registered below, is the last valid one,
	// so the two pin down the bound.
	struct xfrm_input_afinfo far = {11, false, notify_cb<2>};
	EXPECT_EQ(xfrm_input_register_afinfo(&far), -EAFNOSUPPORT);
	EXPECT_FALSE(log.lines().empty()) << "a warning";
	struct xfrm_input_afinfo last = {10, true, notify_cb<10>};
	EXPECT_EQ(xfrm_input_register_afinfo(&last), 0);
	EXPECT_EQ(xfrm_input_unregister_afinfo(&last), 0);
}

namespace {
std::vector<std::pair<struct net_namespace *, struct sk_buff *>> reinjected;
// Takes over the packet and frees it, so the recorded pointers serve only for comparing and must
// not be followed.
int record_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	EXPECT_EQ(sk, nullptr);
	reinjected.push_back({net, skb});
	kfree_skb(skb);
	return 0;
}
} // namespace

TEST_F(input_test, the_transport_finish_queue_is_bounded)
{
	int saved = netdev_max_backlog;
	netdev_max_backlog = 2;
	reinjected.clear();
	struct sk_buff *a = alloc_skb(16, GFP_KERNEL), *b = alloc_skb(16, GFP_KERNEL), *c = alloc_skb(16, GFP_KERNEL);
	// The variant without a namespace argument takes it from the packet's device, so only this
	// packet needs one.
	b->dev = dev;
	EXPECT_EQ(xfrm_trans_queue_net(net, a, record_finish), 0);
	EXPECT_EQ(xfrm_trans_queue(b, record_finish), 0);
	// The limit of 2 is reached, and a refused packet stays with the caller, which is why c can be
	// queued again once the work has run.
	EXPECT_EQ(xfrm_trans_queue_net(net, c, record_finish), -ENOBUFS);
	EXPECT_TRUE(reinjected.empty()) << "only from process context";
	ktest_run_work();
	ASSERT_EQ(reinjected.size(), 2u);
	EXPECT_EQ(reinjected[0], std::make_pair(net, a));
	EXPECT_EQ(reinjected[1], std::make_pair(net, b));
	EXPECT_EQ(xfrm_trans_queue_net(net, c, record_finish), 0) << "drained";
	ktest_run_work();
	EXPECT_EQ(reinjected.size(), 3u);
	// The limit is global, so it is put back for the tests that follow.
	netdev_max_backlog = saved;
}

TEST_F(input_test, ipv6_transport_sets_the_payload_length)
{
	struct in6_addr d6 = a6(1), s6 = a6(2);
	sa(ESP, SPI, XFRM_MODE_TRANSPORT, 10, &d6);
	auto p = ipv6(ESP, s6, d6, 10 + udp.size());
	append(p, esp(SPI, 1, 17, udp));
	EXPECT_EQ(rx(pkt(p, 40, 10), ESP), 7);
	ASSERT_EQ(finished.size(), 1u);
	EXPECT_EQ(finished[0].family, 10u);
	auto &got = finished[0].bytes;
	ASSERT_EQ(got.size(), 40 + udp.size());
	// The IPv6 payload length leaves out the 40-byte header, so it falls from 22 to 12 once the 10
	// bytes of ESP are gone.
	EXPECT_EQ(got[4] << 8 | got[5], (int)udp.size());
	EXPECT_EQ(std::vector<u8>(got.begin() + 8, got.begin() + 40), std::vector<u8>(p.begin() + 8, p.begin() + 40));
	EXPECT_EQ(std::vector<u8>(got.begin() + 40, got.end()), udp);
}

TEST_F(input_test, ip_in_ip_protocols_notify_their_own_row)
{
	struct xfrm_input_afinfo ipip = {2, true, notify_cb<10>}; // tells family 10 to tell them apart
	ASSERT_EQ(xfrm_input_register_afinfo(&ipip), 0);
	// None of these packets carries an SPI, so each is dropped, and the callback that hears of it
	// shows the row chosen: 4 and 41 go to the IP-in-IP row, 17 to the plain one.
	for (u8 proto : {4, 41, 17}) {
		notified.clear();
		rx(v4(proto, udp), proto);
		ASSERT_EQ(notified.size(), 1u);
		EXPECT_EQ(notified[0].family, proto == 17 ? 2u : 10u) << (int)proto;
	}
	// The record lives on the stack, so it must leave the table before the test returns.
	EXPECT_EQ(xfrm_input_unregister_afinfo(&ipip), 0);
}

TEST_F(input_test, ipv6_tunnel_devices_key_and_check)
{
	struct in6_addr d6 = a6(1), s6 = a6(2);
	struct ip6_tnl tun = {};
	tun.parms.i_key = htonl(9);
	struct xfrm_state *t = sa(ESP, SPI, XFRM_MODE_TUNNEL, 10, &d6);
	t->mark = {9, 0xffffffff};
	struct xfrm_state *p = sa(ESP, SPI2, XFRM_MODE_TRANSPORT, 10, &d6);
	// The transport SA has the same mark, so the device's key finds it as well and only its mode
	// can be the reason for the drop.
	p->mark = {9, 0xffffffff};
	auto send = [&](__be32 spi, u8 nh, const std::vector<u8> &payload, u32 seq) {
		auto o = ipv6(ESP, s6, d6, 10 + payload.size());
		append(o, esp(spi, seq, nh, payload));
		struct sk_buff *skb = pkt(o, 40, 10);
		XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = &tun;
		notified.clear();
		rx(skb, ESP);
		// The 1 stands for no notification at all, so it can't be mistaken for success (0) or a
		// drop (-1).
		return notified.empty() ? 1 : notified.back().err;
	};
	auto inner = ipv6(17, a6(3), a6(4), udp.size());
	append(inner, udp);
	EXPECT_EQ(send(SPI, 41, inner, 1), 0) << "found by the device's key";
	EXPECT_EQ(t->curlft.packets, 1u);
	EXPECT_EQ(send(SPI2, 17, udp, 2), -1) << "a transport SA under a tunnel device";
	EXPECT_EQ(p->curlft.packets, 0u);
	EXPECT_TRUE(finished.empty());
}

namespace {
int tails;
// Counts its calls and leaves the stripping to the mock, so a test can tell whether the offload's
// tail or the type's own input was entered.
int offload_tail(struct xfrm_state *x, struct sk_buff *skb)
{
	tails++;
	return mock_esp_input(x, skb);
}
const struct xfrm_type_offload esp_offload = {nullptr, ESP, nullptr, offload_tail};
} // namespace

TEST_F(input_test, receive_offload_continues_with_the_paths_last_sa)
{
	struct xfrm_state *x = sa(ESP, SPI, XFRM_MODE_TRANSPORT, 2, &D);
	x->type_offload = &esp_offload;
	// skb: a received packet whose security path already names x, as an offload path leaves it.
	auto offloaded = [&](u32 seq, u32 flags, u32 status) {
		struct sk_buff *skb = v4(ESP, esp(SPI, seq, 17, udp));
		struct sec_path *sp = secpath_set(skb);
		// The security path owns a reference to each SA it lists, so one is taken before x is
		// stored in it.
		xfrm_state_ref_get(x);
		sp->xvec[sp->len++] = x;
		if (flags) {
			sp->olen = 1;
			sp->ovec[0].flags = flags;
			sp->ovec[0].status = status;
		}
		// A call with -2 goes on with the path's last SA and doesn't parse the header again, so
		// the sequence number has to be supplied in the control block.
		XFRM_SPI_SKB_CB(skb)->seq = htonl(seq);
		return skb;
	};
	tails = 0;
	// No offload record: the type's own input runs, with the sequence number the caller gave.
	EXPECT_EQ(xfrm_input(offloaded(1, 0, 0), ESP, SPI, -2), 7);
	EXPECT_EQ(mock.inputs, 1);
	EXPECT_EQ(x->replay.seq, 0u) << "a window of 0";
	// Done by the device and good: the offload type's tail runs; GRO packets say so to the finish.
	EXPECT_EQ(xfrm_input(offloaded(2, CRYPTO_DONE | XFRM_GRO, CRYPTO_SUCCESS), ESP, SPI, -2), 7);
	EXPECT_EQ(tails, 1);
	ASSERT_EQ(finished.size(), 2u);
	// The GRO flag alone makes the finish see an asynchronous packet, though this one never left
	// the synchronous path.
	EXPECT_EQ(finished[1].async, 1);
	// Failed authentication counts; other failures only drop.
	EXPECT_EQ(xfrm_input(offloaded(3, CRYPTO_DONE, CRYPTO_TRANSPORT_ESP_AUTH_FAILED), ESP, SPI, -2), 0);
	EXPECT_EQ(xfrm_input(offloaded(4, CRYPTO_DONE, CRYPTO_GENERIC_ERROR), ESP, SPI, -2), 0);
	EXPECT_EQ(x->stats.integrity_failed, 1u);
	// Both failed packets were dropped on the device's status, before the tail could run.
	EXPECT_EQ(tails, 1);
	EXPECT_EQ(finished.size(), 2u);
}
