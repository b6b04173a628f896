// ICMP: errors and their limits, the receive table, echo, timestamp and
// extended echo answers, errors handed to protocols, and the extension
// structure of a queued error.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "icmp_env.h"
#include "support/klog.h"
#include <net/icmp.h>
#include <net/xfrm.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

namespace {

using icmp_ext = icmpt::icmp_road;

// An error as the error queue holds it: ICMP header, the quoted IPv4 and
// UDP headers already pulled, then the rest of the 128-byte quote and ext.
struct sk_buff *queued_error(const std::string &ext)
{
	// The packet is laid out as 8 bytes of ICMP header, a 128-byte quote and then ext, so ext
	// starts at byte 136. Everything not set below stays zero.
	std::string pkt(8 + 128, '\0');
	pkt[0] = 3, pkt[1] = 3;
	// 0x45 says IPv4 with a header of five words, which makes the quoted IP header 20 bytes. With
	// the 8 bytes of UDP header behind it, that is the 28 bytes pulled at the end.
	pkt[8] = 0x45;
	pkt += ext;
	struct sk_buff *skb = alloc_skb((unsigned int)pkt.size(), GFP_KERNEL);
	if (!skb)
		return nullptr;
	memcpy(skb_put(skb, (unsigned int)pkt.size()), pkt.data(), pkt.size());
	// The transport header has to be marked before the pull: it stays on the ICMP header while the
	// data pointer moves on. After the pull 100 bytes of the quote are left in front of ext, which
	// is why the cases expect a length of 100 (128 - 28).
	skb_reset_transport_header(skb);
	skb_pull(skb, 8 + 28);
	return skb;
}

// Extension header of the version, then objects of the given lengths; summed when asked.
std::string ext_struct(u8 version, std::vector<u16> objs, bool sum, bool spoil = false)
{
	// The version sits in the upper four bits of the first byte. Bytes 2 and 3 hold the checksum
	// and stay zero when no sum is asked for, which the cases below expect to be accepted as "no
	// checksum".
	std::string s(4, '\0');
	s[0] = (char)(version << 4);
	for (u16 len : objs) {
		// An object gets at least 4 bytes, so that its length field always fits. A length of 2
		// therefore gives 4 real bytes whose header claims 2, and that mismatch is what the
		// "shorter than its header" case needs.
		std::string o(len < 4 ? 4 : len, '\x11');
		put_unaligned_be16(len, o.data());
		s += o;
	}
	if (sum) {
		// The sum runs over the header and all objects while the checksum field is still zero, and
		// is stored as folded, without a byte swap. Spoiling flips one bit of the stored sum and
		// has no effect on a structure that is not summed.
		__sum16 c = csum_fold(__csum_partial(s.data(), (int)s.size(), 0));
		memcpy(s.data() + 2, &c, 2);
		if (spoil)
			s[3] ^= 1;
	}
	return s;
}

TEST_F(icmp_ext, rfc4884_locates_and_checks_the_structure)
{
	// The offset counts from the start of the quoted IP header, while the reported length counts
	// from the data pointer 28 bytes later. In the cut-off case the structure has 4 + 8 = 12 bytes
	// and keeps 10, so the object claims 8 bytes where 6 remain. Offset 240 would be 212 bytes
	// into data that is only 112 long.
	const struct {
		const char *what;
		std::string ext;
		int off;
		u16 len;
		u8 flags;
	} cases[] = {
		{"offset below 128 fills nothing", ext_struct(2, {8}, true), 127, 0, 0},
		{"summed version 2 with one object", ext_struct(2, {8}, true), 128, 100, 0},
		{"no checksum, two objects", ext_struct(2, {8, 12}, false), 128, 100, 0},
		{"version 1 is left unchecked", ext_struct(1, {2}, false), 128, 100, 0},
		{"bad checksum", ext_struct(2, {8}, true, true), 128, 100, ICMP_EXT_REPORT_INVALID},
		{"object shorter than its header", ext_struct(2, {2}, false), 128, 100, ICMP_EXT_REPORT_INVALID},
		{"object past the end", ext_struct(2, {8}, false).substr(0, 10), 128, 100, ICMP_EXT_REPORT_INVALID},
		{"header past the end fills nothing", "\x20\0", 128, 0, 0},
		{"offset beyond the quote fills nothing", ext_struct(2, {8}, true), 240, 0, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = queued_error(c.ext);
		ASSERT_TRUE(skb);
		struct icmp_ext_report r = {};
		ip_icmp_error_rfc4884(skb, &r, 8, c.off);
		// A refused offset leaves the zeroed report alone, whereas a bad structure still gets its
		// length along with the invalid flag. Both fields are checked because either one alone
		// could not tell these outcomes apart.
		EXPECT_EQ(r.len, c.len) << c.what;
		EXPECT_EQ(r.flags, c.flags) << c.what;
		kfree_skb(skb);
	}
}


/* ---- Errors ---- */

using namespace icmpt;

// Fixture for sending errors about a datagram. routed() builds the frame and attaches the input
// route, and send() wraps that and the call to __icmp_send in the locking both need. Tests that
// have to alter the packet or its route call routed() themselves and must then hold the same
// locks.
struct icmp_send_test : icmp_road {
	// The offending datagram routed as the input path routes it; null when no route.
	struct sk_buff *routed(const std::string &bytes, u8 pkt_type = 0, struct net_device *dev = nullptr)
	{
		struct sk_buff *skb =
			ipv4_fixture_raw_frame(dev ? dev : fx.a, (const u8 *)bytes.data(), bytes.size());
		if (!skb)
			return nullptr;
		skb->pkt_type = pkt_type;
		// The options later passed to __icmp_send live in the control block, so it is cleared to
		// mean "no IP options" rather than whatever the buffer held.
		memset(skb->cb, 0, sizeof(skb->cb));
		const struct ipv4_header *iph = ipv4_hdr(skb);
		// The route is attached without taking a reference, so the caller must be inside an RCU
		// read section for as long as it uses the packet. On failure the buffer is freed here; on
		// success the caller owns it and frees it.
		if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
			kfree_skb(skb);
			return nullptr;
		}
		return skb;
	}
	void send(const std::string &bytes, int type, int code, __be32 info = 0, u8 pkt_type = 0,
		  struct net_device *dev = nullptr)
	{
		// Bottom halves are off and RCU is held from the route lookup until the packet is freed,
		// because the unreferenced route is only valid that long. __icmp_send does not consume the
		// offending packet, hence the kfree_skb after it.
		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *skb = routed(bytes, pkt_type, dev);
		ASSERT_TRUE(skb);
		__icmp_send(skb, type, code, info, &ip_cb(skb)->opt);
		kfree_skb(skb);
		rcu_read_unlock();
		local_bh_enable();
	}
};

std::string udp_payload(size_t n)
{
	// The UDP length covers the 8 header bytes as well, so n = 10 gives 18. The checksum stays
	// zero, which in IPv4 UDP means none was computed. Each data byte holds the low byte of its
	// own index, so a quote taken from the wrong place would not compare equal.
	std::string p(8 + n, '\0');
	put_unaligned_be16(4000, p.data());
	put_unaligned_be16(5000, p.data() + 2);
	put_unaligned_be16((u16)p.size(), p.data() + 4);
	for (size_t i = 8; i < p.size(); i++)
		p[i] = (char)i;
	return p;
}

TEST_F(icmp_send_test, which_packets_draw_an_error)
{
	// A destination-unreachable message with room for a quoted header. The cases use it to show
	// that an ICMP error draws no further error, while an ICMP query such as an echo request does.
	const std::string quoted_error = icmp_msg(3, 1, 0, std::string(28, '\0'));
	const struct {
		const char *what;
		dgram d;
		u8 pkt_type;
		bool sent;
	} cases[] = {
		{"udp to us", {.payload = udp_payload(10)}, 0, true},
		{"second fragment", {.frag_off = 5, .payload = udp_payload(10)}, 0, false},
		{"link-level broadcast", {.payload = udp_payload(10)}, PKT_TYPE_BROADCAST, false},
		{"broadcast route", {.daddr = A_BCAST, .payload = udp_payload(10)}, 0, false},
		{"about an ICMP error", {.protocol = IPPROTO_ICMP, .payload = quoted_error}, 0, false},
		{"about ICMP type 18, the last known", {.protocol = IPPROTO_ICMP, .payload = icmp_msg(18, 0, 0, "x")}, 0,
		 true},
		{"about ICMP type 19", {.protocol = IPPROTO_ICMP, .payload = icmp_msg(19, 0, 0, "x")}, 0, false},
		{"about an echo request", {.protocol = IPPROTO_ICMP, .payload = icmp_msg(8, 0, 7, "ping")}, 0, true},
	};
	for (const auto &c : cases) {
		fx.sent.clear();
		send(build(c.d), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, c.pkt_type);
		EXPECT_EQ(fx.sent.size(), c.sent ? 1u : 0u) << c.what;
	}
	// Only the known types can be sent.
	for (int type : {NR_ICMP_TYPES, NR_ICMP_TYPES + 1}) {
		// NR_ICMP_TYPES is itself a valid type and not a count one past the end: the loop expects
		// it to be sent and the next number to be refused.
		fx.sent.clear();
		send(build({.payload = udp_payload(10)}), type, 0);
		EXPECT_EQ(fx.sent.size(), type == NR_ICMP_TYPES ? 1u : 0u) << type;
	}
}

TEST_F(icmp_send_test, error_carries_type_tos_source_and_quote)
{
	// The datagram is 20 + 8 + 30 = 58 bytes, short enough to be quoted whole, so the error is
	// expected to be 8 + 58 = 66 bytes long without its IP header.
	const std::string off = build({.tos = 0x17, .payload = udp_payload(30)});
	unsigned long out = icmp_c(icmp_mib::OutMsgs), out3 = out_type(3);
	send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	std::string m = only_icmp_sent();
	ASSERT_EQ(m.size(), 8 + off.size());
	const struct ipv4_header *iph = hdr_of(fx.sent[0].bytes);
	EXPECT_EQ(iph->daddr, A_PEER);
	EXPECT_EQ(iph->saddr, A_ADDR) << "a local route answers from the address it was sent to";
	// Bits 1 to 4 of the offending TOS are kept and the precedence is set to internetwork control:
	// 0x17 & 0x1e is 0x16, and with 0xc0 that gives 0xd6.
	EXPECT_EQ(iph->tos, (0x17 & 0x1e) | 0xc0);
	EXPECT_EQ(iph->protocol, IPPROTO_ICMP);
	EXPECT_EQ(ntohs(iph->frag_off) & IP_FRAG_DF, 0) << "errors never carry DF";
	EXPECT_EQ((u8)m[0], 3);
	EXPECT_EQ((u8)m[1], 3);
	EXPECT_TRUE(icmp_sum_ok(m));
	EXPECT_EQ(m.substr(8), off);
	EXPECT_EQ(icmp_c(icmp_mib::OutMsgs), out + 1);
	EXPECT_EQ(out_type(3), out3 + 1);
}

// A host route to the peer through a whose path MTU is mtu; 0 removes it.
int peer_route_mtu(unsigned int mtu)
{
	struct fib_config cfg = kfib_route(A_PEER, 32);
	// A removal names no device and leaves the metrics out, so it finds the route whatever MTU it
	// was inserted with.
	cfg.fc_oif = 0;
	struct netlink_ext_ack ack = {};
	u8 mx[8];
	u16 l = 8, t = RTAX_MTU;
	u32 v = mtu;
	// One netlink attribute built by hand in host byte order: a 16-bit length of 8, which counts
	// its own 4-byte header, the 16-bit type and the 32-bit MTU.
	memcpy(&mx[0], &l, 2), memcpy(&mx[2], &t, 2), memcpy(&mx[4], &v, 4);
	rtnl_lock();
	struct fib_table *tb = fib_table_get(&init_net, RT_TABLE_MAIN);
	int rc;
	if (mtu) {
		cfg.fc_oif = ipv4_fx->a->ifindex;
		cfg.fc_scope = RT_SCOPE_LINK;
		cfg.fc_mx = (struct nlattr *)mx;
		cfg.fc_mx_len = sizeof(mx);
		rc = fib_table_insert(&init_net, tb, &cfg, &ack);
	} else {
		cfg.fc_scope = RT_SCOPE_NOWHERE; // any scope
		rc = fib_table_delete(&init_net, tb, &cfg, &ack);
	}
	rtnl_unlock();
	// Routes cached before the change could still carry the former MTU. Flushing them makes the
	// next error look the route up again.
	rt_cache_flush(&init_net);
	return rc;
}

TEST_F(icmp_send_test, quote_cut_by_path_mtu)
{
	// The datagram has 20 + 8 + 1000 = 1028 bytes, more than any case can quote. The room is the
	// smaller of 576 and the path MTU, less 28 bytes for the IP and ICMP headers: 576 - 28 = 548
	// at MTU 1500 and 100 - 28 = 72 at MTU 100. MTU 49 leaves 21 bytes and 48 leaves 20, the two
	// sides of the limit.
	const std::string off = build({.payload = udp_payload(1000)});
	// Below 68 the IP layer refuses to build any datagram: there a 21-byte
	// room shows only as a failed append (OutErrors), a 20-byte one not at all.
	const struct {
		unsigned int mtu;
		size_t quoted; // 0: nothing sent
		int append_errors;
	} cases[] = {{1500, 548, 0}, {100, 72, 0}, {49, 0, 1}, {48, 0, 0}};
	for (const auto &c : cases) {
		fx.sent.clear();
		unsigned long errs = icmp_c(icmp_mib::OutErrors);
		ASSERT_EQ(peer_route_mtu(c.mtu), 0) << c.mtu;
		send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
		// The route goes away straight after the send and before the checks, so that a failed
		// assertion further down does not leave it behind, and the next case can insert its own.
		ASSERT_EQ(peer_route_mtu(0), 0);
		EXPECT_EQ(icmp_c(icmp_mib::OutErrors), errs + c.append_errors) << c.mtu;
		if (!c.quoted) {
			EXPECT_TRUE(fx.sent.empty()) << c.mtu;
			continue;
		}
		std::string m = only_icmp_sent();
		ASSERT_EQ(m.size(), 8 + c.quoted) << c.mtu;
		EXPECT_EQ(m.substr(8), off.substr(0, c.quoted)) << c.mtu;
		EXPECT_TRUE(icmp_sum_ok(m)) << c.mtu;
	}
}

TEST_F(icmp_send_test, a_route_without_device_names_no_namespace)
{
	const std::string off = build({.payload = udp_payload(10)});
	local_bh_disable();
	rcu_read_lock();
	struct sk_buff *skb = routed(off);
	ASSERT_TRUE(skb);
	// The device is remembered and put back before the packet is freed, since the route can
	// outlive this packet and be returned by the next lookup.
	struct net_device *dev = skb_dst(skb)->dev;
	skb_dst(skb)->dev = nullptr;
	skb->dev = nullptr;
	__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &ip_cb(skb)->opt);
	skb_dst(skb)->dev = dev;
	kfree_skb(skb);
	// Only the route's device gone: the packet's own device still names one.
	skb = routed(off);
	ASSERT_TRUE(skb);
	skb_dst(skb)->dev = nullptr;
	__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &ip_cb(skb)->opt);
	skb_dst(skb)->dev = dev;
	kfree_skb(skb);
	rcu_read_unlock();
	local_bh_enable();
	// The count covers both sends: the first, with neither a route device nor a packet device,
	// contributes nothing, and the second contributes the one.
	EXPECT_EQ(fx.sent.size(), 1u);
}

TEST_F(icmp_send_test, forwarded_packet_source_by_inbound_setting)
{
	// 10.3.0.0/24 lies behind b; a packet from there that arrives on a is forwarded to b's peer.
	constexpr __be32 FAR = ipv4_fx_addr(10, 3, 0, 9);
	struct fib_config cfg = kfib_route(ipv4_fx_addr(10, 3, 0, 0), 24);
	cfg.fc_oif = fx.b->ifindex;
	cfg.fc_scope = RT_SCOPE_LINK;
	struct netlink_ext_ack ack = {};
	rtnl_lock();
	ASSERT_EQ(fib_table_insert(&init_net, fib_table_get(&init_net, RT_TABLE_MAIN), &cfg, &ack), 0);
	rtnl_unlock();
	// A neighbour entry for the far host on b lets the error leave at once instead of waiting for
	// address resolution.
	ASSERT_EQ(ipv4_fixture_neigh(&fx, fx.b, FAR), 0);
	const std::string off = build({.saddr = FAR, .daddr = B_PEER, .payload = udp_payload(10)});
	for (int inbound : {0, 1}) {
		fx.sent.clear();
		init_net.ipv4.inet.sysctl_icmp_errors_use_inbound_ifaddr = inbound;
		send(off, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL);
		ASSERT_EQ(fx.sent.size(), 1u) << inbound;
		// The setting changes only the source address. The error goes out through b either way,
		// because the far sender is reached through b; with the setting on it carries the address
		// of a, where the packet arrived.
		EXPECT_EQ(fx.sent[0].ifindex, fx.b->ifindex);
		EXPECT_EQ(hdr_of(fx.sent[0].bytes)->saddr, inbound ? A_ADDR : B_ADDR) << inbound;
	}
}

// An outbound policy of the boot namespace for daddr/32, from saddr/32 when given, of one protocol.
void out_policy(__be32 saddr, __be32 daddr, u8 proto, u8 action, u8 flags)
{
	struct xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	p->family = AF_INET;
	p->selector.family = AF_INET;
	p->selector.daddr.a4 = daddr;
	p->selector.prefixlen_d = 32;
	// A zero source address comes with prefix length 0, so the policy matches every source; any
	// other address is matched exactly.
	p->selector.saddr.a4 = saddr;
	p->selector.prefixlen_s = saddr ? 32 : 0;
	p->selector.proto = proto;
	p->action = action;
	p->flags = flags;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
	// This drops the reference from the allocation. The inserted policy is kept alive by the
	// reference the insert took, until it is flushed or deleted.
	xfrm_pol_put(p);
}

TEST_F(icmp_send_test, policies_of_the_error_and_of_the_reversed_packet_choose_its_route)
{
	// As in the forwarded case: 10.3.0.0/24 behind b, a packet from there to b's peer.
	constexpr __be32 FAR = ipv4_fx_addr(10, 3, 0, 9);
	struct fib_config cfg = kfib_route(ipv4_fx_addr(10, 3, 0, 0), 24);
	cfg.fc_oif = fx.b->ifindex;
	cfg.fc_scope = RT_SCOPE_LINK;
	struct netlink_ext_ack ack = {};
	rtnl_lock();
	ASSERT_EQ(fib_table_insert(&init_net, fib_table_get(&init_net, RT_TABLE_MAIN), &cfg, &ack), 0);
	rtnl_unlock();
	ASSERT_EQ(ipv4_fixture_neigh(&fx, fx.b, FAR), 0);
	const std::string fwd = build({.saddr = FAR, .daddr = B_PEER, .payload = udp_payload(10)});
	const std::string local = build({.payload = udp_payload(10)});
	// The values are single bits so that a case can combine policies, as BLOCK_ERROR | REVERSE
	// does.
	enum { NONE, BLOCK_ERROR = 1, REVERSE = 2, REVERSE_NO_ICMP = 4, REVERSE_BLOCK = 8 };
	const struct {
		const char *what;
		int policies;
		bool forwarded;
		__be32 source; // 0: nothing sent
	} cases[] = {
		{"no policy: the plain route", NONE, true, B_ADDR},
		{"the error's flow blocked, nothing for the reverse", BLOCK_ERROR, true, 0},
		{"a reverse policy for ICMP: its route and flow", REVERSE, true, B_PEER},
		{"blocked, then allowed by the reverse policy", BLOCK_ERROR | REVERSE, true, B_PEER},
		{"a reverse policy not for ICMP: the first route stays", REVERSE_NO_ICMP, true, B_ADDR},
		{"a reverse policy blocking ICMP", REVERSE_BLOCK, true, 0},
		// The reversed packet comes from us: it is routed as output, where an
		// input route from our own address would fail and leave the first route.
		{"for us, the reverse policy blocking ICMP", REVERSE_BLOCK, false, 0},
		{"for us, the reverse policy allowing ICMP", REVERSE, false, A_ADDR},
	};
	for (const auto &c : cases) {
		// peer is the sender of the offending datagram and so the target of the error; us is the
		// address that datagram was sent to. The blocking policy matches ICMP to peer from any
		// source, while the reverse policies match UDP from us to peer, which is the quoted
		// datagram with its addresses swapped. That is why an allowed reverse flow makes B_PEER
		// the source in the forwarded cases.
		__be32 peer = c.forwarded ? FAR : A_PEER, us = c.forwarded ? B_PEER : A_ADDR;
		if (c.policies & BLOCK_ERROR)
			out_policy(0, peer, IPPROTO_ICMP, XFRM_POLICY_BLOCK, 0);
		if (c.policies & REVERSE)
			out_policy(us, peer, IPPROTO_UDP, XFRM_POLICY_ALLOW, XFRM_POLICY_ICMP);
		if (c.policies & REVERSE_NO_ICMP)
			out_policy(us, peer, IPPROTO_UDP, XFRM_POLICY_ALLOW, 0);
		if (c.policies & REVERSE_BLOCK)
			out_policy(us, peer, IPPROTO_UDP, XFRM_POLICY_BLOCK, XFRM_POLICY_ICMP);
		fx.sent.clear();
		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *skb = routed(c.forwarded ? fwd : local);
		ASSERT_TRUE(skb) << c.what;
		unsigned long own = skb->refdst;
		if (c.forwarded)
			__icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, &ip_cb(skb)->opt);
		else
			__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &ip_cb(skb)->opt);
		EXPECT_EQ(skb->refdst, own) << c.what << ": the packet keeps its own route";
		kfree_skb(skb);
		rcu_read_unlock();
		local_bh_enable();
		(void)xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
		// The policies have been flushed by now, ahead of the checks, so neither the early
		// continue nor a failed check carries them into another case.
		if (!c.source) {
			EXPECT_TRUE(fx.sent.empty()) << c.what;
			continue;
		}
		ASSERT_EQ(fx.sent.size(), 1u) << c.what;
		EXPECT_EQ(fx.sent[0].ifindex, c.forwarded ? fx.b->ifindex : fx.a->ifindex) << c.what;
		EXPECT_EQ(hdr_of(fx.sent[0].bytes)->saddr, c.source) << c.what;
		EXPECT_EQ(hdr_of(fx.sent[0].bytes)->daddr, peer) << c.what;
	}
	// Ending a grace period lets the deferred release of the flushed policies run before the test
	// returns.
	rcu_test_end_grace_period();
}

TEST_F(icmp_send_test, per_destination_limit_and_exempt_codes)
{
	// Each set bit limits the type of that number: 0x1818 has bits 3, 4, 11 and 12, so destination
	// unreachable, type 3, is limited. The value 0x1810 used at the end clears just bit 3.
	init_net.ipv4.inet.sysctl_icmp_ratemask = 0x1818;
	ktest_tick(200); // a full global bucket and a full peer bucket
	const std::string off = build({.saddr = A_PEER, .payload = udp_payload(10)});
	unsigned long host_limited = icmp_c(icmp_mib::OutRateLimitHost);
	for (int i = 0; i < 10; i++)
		send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	EXPECT_EQ(fx.sent.size(), 6u) << "a burst of six to one destination";
	// Ten sends less the burst of six leave four refusals, all charged to the per-host counter.
	EXPECT_EQ(icmp_c(icmp_mib::OutRateLimitHost), host_limited + 4);
	// Fragmentation needed keeps path-MTU discovery working.
	fx.sent.clear();
	// The loop before has just used up this peer's allowance, so ten errors out of ten show that
	// this code passes without it.
	for (int i = 0; i < 10; i++)
		send(off, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1400));
	EXPECT_EQ(fx.sent.size(), 10u);
	// A second later one more is allowed, then none.
	fx.sent.clear();
	ktest_tick(HZ);
	for (int i = 0; i < 3; i++)
		send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	EXPECT_EQ(fx.sent.size(), 1u);
	// Types whose bit is clear are not limited.
	fx.sent.clear();
	init_net.ipv4.inet.sysctl_icmp_ratemask = 0x1810;
	for (int i = 0; i < 3; i++)
		send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	EXPECT_EQ(fx.sent.size(), 3u);
}

TEST_F(icmp_send_test, global_bucket_burst_and_refill)
{
	ktest_tick(200);
	// Takes messages until the bucket refuses and returns how many it got. A message may cost
	// nothing, so the loop has an upper bound of its own and does not rely on the tokens running
	// out.
	auto drain = [] {
		int n = 0;
		while (icmp_global_allow() && n < 100000) {
			icmp_global_consume();
			n++;
		}
		return n;
	};
	int first = drain();
	// 50 tokens at 0 to 2 a message: at least 25 messages, and far fewer than ten seconds' worth.
	EXPECT_GE(first, 25);
	EXPECT_LT(first, 500);
	EXPECT_FALSE(icmp_global_allow());
	ktest_tick(1);
	EXPECT_FALSE(icmp_global_allow()) << "no refill within 20 ms";
	ktest_tick(1);
	EXPECT_TRUE(icmp_global_allow());
	// Emptied again, so that the long wait starts from nothing: if tokens piled up beyond the
	// burst over 1000 ticks, the next drain would count far more messages.
	drain();
	ktest_tick(1000);
	int later = drain();
	EXPECT_GE(later, 25);
	EXPECT_LT(later, 500) << "the bucket never holds more than the burst";
}

TEST_F(icmp_send_test, loopback_input_skips_the_global_limit)
{
	init_net.ipv4.inet.sysctl_icmp_ratemask = 0x1818;
	ktest_tick(200);
	// Only the global bucket is used up here. The per-host allowance is untouched, so the refusal
	// that follows must be counted as a global one.
	while (icmp_global_allow())
		icmp_global_consume();
	const std::string off = build({.saddr = A_PEER, .payload = udp_payload(10)});
	unsigned long global = icmp_c(icmp_mib::OutRateLimitGlobal), out3 = out_type(3);
	send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	EXPECT_TRUE(fx.sent.empty());
	EXPECT_EQ(icmp_c(icmp_mib::OutRateLimitGlobal), global + 1);

	// The same bucket, a packet that came in on lo: answered.
	struct net_device *lo = init_net.loopback;
	rtnl_lock();
	// The earlier state of lo is kept so that the test closes it only if it was the one to open
	// it. Opening and closing a device both need the rtnl lock.
	bool was_up = lo->flags & IFFLAG_UP;
	ASSERT_EQ(dev_open(lo, nullptr), 0);
	rtnl_unlock();
	send(off, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, 0, lo);
	EXPECT_EQ(fx.sent.size(), 1u);
	// One more than before both sends: the refused error was not counted as sent, and the one for
	// the packet from lo was.
	EXPECT_EQ(out_type(3), out3 + 1);
	EXPECT_EQ(icmp_c(icmp_mib::OutRateLimitGlobal), global + 1);
	if (!was_up) {
		rtnl_lock();
		dev_close(lo);
		rtnl_unlock();
	}
}

/* ---- Receive ---- */

struct icmp_rcv_test : icmp_road {
	// The second header word holds the identifier in its upper half and the sequence number in the
	// lower, so id 7 and sequence 1 give 0x00070001.
	std::string echo_req(u16 id, u16 seq, const std::string &data) { return icmp_msg(8, 0, (u32)id << 16 | seq, data); }
};

TEST_F(icmp_rcv_test, echo_and_timestamp_answers)
{
	rcv({.protocol = IPPROTO_ICMP, .payload = echo_req(7, 1, "hello")});
	std::string m = only_icmp_sent();
	ASSERT_EQ(m.size(), 8u + 5);
	EXPECT_EQ((u8)m[0], 0);
	EXPECT_EQ(get_unaligned_be32(m.data() + 4), 7u << 16 | 1);
	EXPECT_EQ(m.substr(8), "hello");
	EXPECT_TRUE(icmp_sum_ok(m));
	EXPECT_EQ(hdr_of(fx.sent[0].bytes)->saddr, A_ADDR);

	fx.sent.clear();
	// The request carries its originate stamp and two empty ones, 12 bytes in all. The reply must
	// return the first unchanged and fill the other two with the same time, which is checked below
	// by comparing bytes 12 to 15 with bytes 16 to 19.
	rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(13, 0, 9u << 16 | 2, std::string("\x01\x02\x03\x04", 4) + std::string(8, '\0'))});
	m = only_icmp_sent();
	ASSERT_EQ(m.size(), 20u) << "a timestamp reply is the 20-byte header part only";
	EXPECT_EQ((u8)m[0], 14);
	EXPECT_EQ(get_unaligned_be32(m.data() + 4), 9u << 16 | 2);
	EXPECT_EQ(get_unaligned_be32(m.data() + 8), 0x01020304u);
	EXPECT_EQ(m.substr(12, 4), m.substr(16, 4));
	EXPECT_TRUE(icmp_sum_ok(m));

	init_net.ipv4.inet.sysctl_icmp_echo_ignore_all = 1;
	fx.sent.clear();
	rcv({.protocol = IPPROTO_ICMP, .payload = echo_req(7, 2, "x")});
	EXPECT_TRUE(fx.sent.empty());
	init_net.ipv4.inet.sysctl_icmp_echo_ignore_all = 0;
}

TEST_F(icmp_rcv_test, an_sa_letting_icmp_in_leaves_the_check_to_the_quoted_packet)
{
	// An echo request whose data reads as a datagram we sent to FAR over UDP.
	constexpr __be32 FAR = ipv4_fx_addr(10, 9, 9, 9);
	// With no UDP data the quote is 20 + 8 = 28 bytes, so a case that keeps 28 has all of it, and
	// 19 and 20 lie on either side of a complete IP header.
	const std::string quoted = build({.saddr = A_ADDR, .daddr = FAR, .payload = udp_payload(0)});
	// ICMP itself is blocked on the way in: only an SA letting ICMP in may pass it.
	struct xfrm_policy *icmp_block = xfrm_policy_alloc(&init_net, GFP_KERNEL);
	ASSERT_NE(icmp_block, nullptr);
	icmp_block->family = icmp_block->selector.family = AF_INET;
	icmp_block->selector.proto = IPPROTO_ICMP;
	icmp_block->action = XFRM_POLICY_BLOCK;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, icmp_block, 0), 0);
	xfrm_pol_put(icmp_block);
	const struct {
		const char *what;
		bool sa;
		u8 flags;
		bool reverse_block;
		size_t data; // bytes of the quote kept
		bool answered;
	} cases[] = {
		{"no SA", false, 0, false, 28, false},
		{"an SA not for ICMP", true, 0, false, 28, false},
		{"an SA for ICMP", true, XFRM_STATE_ICMP, false, 28, true},
		{"the quoted flow's reverse blocked", true, XFRM_STATE_ICMP, true, 28, false},
		{"a quote one byte short of a header", true, XFRM_STATE_ICMP, false, 19, false},
		{"a quote of just a header", true, XFRM_STATE_ICMP, false, 20, true},
	};
	for (const auto &c : cases) {
		struct xfrm_policy *p = nullptr;
		if (c.reverse_block) {
			p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			p->family = p->selector.family = AF_INET;
			// The selector runs from FAR to our address, the opposite way to the quoted datagram,
			// because the check treats the ICMP message as an answer to that datagram.
			p->selector.saddr.a4 = FAR;
			p->selector.prefixlen_s = 32;
			p->selector.daddr.a4 = A_ADDR;
			p->selector.prefixlen_d = 32;
			p->selector.proto = IPPROTO_UDP;
			p->action = XFRM_POLICY_BLOCK;
			ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
			xfrm_pol_put(p);
		}
		const std::string pkt = build({.protocol = IPPROTO_ICMP, .payload = echo_req(3, 4, quoted.substr(0, c.data))});
		struct sk_buff *skb = ipv4_fixture_raw_frame(fx.a, (const u8 *)pkt.data(), pkt.size());
		ASSERT_TRUE(skb);
		memset(skb->cb, 0, sizeof(skb->cb));
		rcu_read_lock();
		ASSERT_EQ(ip_route_input_noref(skb, A_ADDR, A_PEER, 0, fx.a), 0);
		struct xfrm_state *x = nullptr;
		if (c.sa) {
			x = xfrm_state_alloc(&init_net);
			x->props.mode = XFRM_MODE_TRANSPORT;
			x->props.flags = c.flags;
			x->sel.family = AF_INET;
			auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
			sp->len = sp->olen = sp->verified_cnt = 0;
			// The security path gets a reference of its own, which goes when the packet is freed.
			// The one from the allocation stays with the test, so x can still be used after
			// icmp_rcv has consumed the packet.
			xfrm_state_ref_get(x);
			sp->xvec[sp->len++] = x;
		}
		// icmp_rcv expects the data to start at the ICMP header, so the 20-byte IP header is
		// pulled and the transport header set there, as local delivery would leave them.
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		fx.sent.clear();
		unsigned long in = icmp_c(icmp_mib::InMsgs);
		local_bh_disable();
		EXPECT_EQ(icmp_rcv(skb), 0);
		local_bh_enable();
		rcu_read_unlock();
		// A message is counted as received only once it has passed the policy check, so an
		// unchanged counter shows that it was dropped there and not merely left unanswered.
		EXPECT_EQ(icmp_c(icmp_mib::InMsgs), in + (c.answered ? 1 : 0)) << c.what;
		ASSERT_EQ(fx.sent.size(), c.answered ? 1u : 0u) << c.what;
		if (c.answered)
			EXPECT_EQ(hdr_of(fx.sent[0].bytes)->daddr, A_PEER) << c.what << ": the packet's own header is back";
		if (x) {
			// The state was never put into the state tables, so no deletion marks it dead. It is
			// marked by hand before the last reference is dropped.
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_ref_put(x);
		}
		if (p)
			EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_IN), 0);
	}
	(void)xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
	rcu_test_end_grace_period();
}

TEST_F(icmp_rcv_test, receive_table_drops_and_counts)
{
	const struct {
		const char *what;
		__be32 daddr;
		std::string msg;
		int ignore_bcast;
		bool reply;
		int in_errors; // added to InErrors
	} cases[] = {
		{"broadcast echo, default", A_BCAST, echo_req(1, 1, "b"), 1, false, 1},
		{"broadcast echo answered", A_BCAST, echo_req(1, 1, "b"), 0, true, 0},
		{"broadcast timestamp, default", A_BCAST, icmp_msg(13, 0, 0, std::string(12, '\0')), 1, false, 1},
		{"broadcast address-mask request consumed", A_BCAST, icmp_msg(17, 0, 0, std::string(4, '\0')), 1, false, 0},
		{"broadcast unreachable", A_BCAST, icmp_msg(3, 1, 0, std::string(28, '\0')), 0, false, 1},
		{"type 18, the last known", A_ADDR, icmp_msg(18, 0, 0, std::string(4, '\0')), 1, false, 0},
		{"type 19", A_ADDR, icmp_msg(19, 0, 0, ""), 1, false, 1},
		{"type 41", A_ADDR, icmp_msg(41, 0, 0, ""), 1, false, 1},
		{"type 44", A_ADDR, icmp_msg(44, 0, 0, ""), 1, false, 1},
		{"type 255", A_ADDR, icmp_msg(255, 0, 0, ""), 1, false, 1},
		{"timestamp without data", A_ADDR, icmp_msg(13, 0, 0, ""), 1, false, 1},
		{"timestamp of one stamp answered", A_ADDR, icmp_msg(13, 0, 0, std::string(4, '\0')), 1, true, 0},
		{"redirect too short", A_ADDR, icmp_msg(5, 1, 0, std::string(10, '\0')), 1, false, 1},
		{"extended echo reply, no socket", A_ADDR, icmp_msg(43, 0, 0, ""), 1, false, 0},
	};
	for (const auto &c : cases) {
		fx.sent.clear();
		init_net.ipv4.inet.sysctl_icmp_echo_ignore_broadcasts = c.ignore_bcast;
		unsigned long errs = icmp_c(icmp_mib::InErrors), msgs = icmp_c(icmp_mib::InMsgs);
		// The type is read from the message itself, so the per-type counter can be checked for
		// every case. It must rise by one even for types that end as errors, such as 255.
		u8 type = (u8)c.msg[0];
		unsigned long typed = in_type(type);
		rcv({.daddr = c.daddr, .protocol = IPPROTO_ICMP, .payload = c.msg});
		EXPECT_EQ(fx.sent.size(), c.reply ? 1u : 0u) << c.what;
		EXPECT_EQ(icmp_c(icmp_mib::InErrors), errs + c.in_errors) << c.what;
		EXPECT_EQ(icmp_c(icmp_mib::InMsgs), msgs + 1) << c.what;
		EXPECT_EQ(in_type(type), typed + 1) << c.what;
	}
	unsigned long csum = icmp_c(icmp_mib::InCsumErrors), errs = icmp_c(icmp_mib::InErrors);
	fx.sent.clear();
	rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(8, 0, 0, "bad", false)});
	EXPECT_TRUE(fx.sent.empty());
	// A bad checksum counts twice, once in its own counter and once as a general input error.
	EXPECT_EQ(icmp_c(icmp_mib::InCsumErrors), csum + 1);
	EXPECT_EQ(icmp_c(icmp_mib::InErrors), errs + 1);
}

// Errors handed to the quoted protocol: what info it gets, if anything.
std::vector<u32> err_infos;
int err_handler(struct sk_buff *skb, u32 info)
{
	// Just the info is recorded, and success is returned. The list is shared by all cases, so each
	// one clears it before delivering a message.
	err_infos.push_back(info);
	return 0;
}
int no_rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
// The two protocols differ only in NET_PROTO_STRICT_ICMP, so the pair of cases with pmtu 3 shows
// the effect of that flag alone: 1400 reaches protocol 201 and nothing reaches 200.
struct net_protocol loose_proto = {.handler = no_rcv, .err_handler = err_handler, .flags = NET_PROTO_NO_POLICY};
struct net_protocol strict_proto = {
	.handler = no_rcv, .err_handler = err_handler, .flags = NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};

TEST_F(icmp_rcv_test, errors_reach_the_quoted_protocol)
{
	ASSERT_EQ(inet_add_protocol(&loose_proto, 200), 0);
	ASSERT_EQ(inet_add_protocol(&strict_proto, 201), 0);
	// The quote is a packet we sent, so it goes from our address to the peer, with 8 bytes of
	// payload behind its header.
	auto quote = [](u8 proto) { return build({.saddr = A_ADDR, .daddr = A_PEER, .protocol = proto, .payload = std::string(8, 'q')}); };
	// For "fragmentation needed" the pmtu setting decides: 0 passes the MTU on, 1 passes 0, 2
	// drops the error, and 3 delivers it to strict protocols only. Code 20 is 16 + 4, so its low
	// four bits select the same handling as code 4 before the range check rejects it. A parameter
	// problem keeps its pointer in the top byte, so 0x09000000 gives 9.
	const struct {
		const char *what;
		int no_pmtu;
		u8 proto;
		u8 type, code;
		u32 rest;
		int info; // -1: not delivered
	} cases[] = {
		{"frag needed, pmtu 0", 0, 200, 3, 4, 1400, 1400},
		{"frag needed, pmtu 1", 1, 200, 3, 4, 1400, 0},
		{"frag needed, pmtu 2", 2, 200, 3, 4, 1400, -1},
		{"frag needed, pmtu 3 loose", 3, 200, 3, 4, 1400, -1},
		{"frag needed, pmtu 3 strict", 3, 201, 3, 4, 1400, 1400},
		{"code 20 acts as 4, then is too high", 0, 200, 3, 20, 1400, -1},
		{"port unreachable", 0, 200, 3, 3, 1400, 0},
		{"code 15, the last known", 0, 200, 3, 15, 0, 0},
		{"code 16 ignored", 0, 200, 3, 16, 0, -1},
		{"parameter problem pointer", 0, 200, 12, 0, 0x09000000, 9},
		{"ttl exceeded", 0, 200, 11, 0, 0, 0},
		{"reassembly time exceeded ignored", 0, 200, 11, 1, 0, -1},
		{"source quench", 0, 200, 4, 0, 0, 0},
		{"redirect: the gateway", 0, 200, 5, 1, 0x0a010005, 0x0a010005},
	};
	for (const auto &c : cases) {
		err_infos.clear();
		init_net.ipv4.inet.sysctl_ip_no_pmtu_disc = c.no_pmtu;
		unsigned long excd = in_type(11);
		rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(c.type, c.code, c.rest, quote(c.proto))});
		if (c.info < 0) {
			EXPECT_TRUE(err_infos.empty()) << c.what;
		} else {
			ASSERT_EQ(err_infos.size(), 1u) << c.what;
			EXPECT_EQ(err_infos[0], (u32)c.info) << c.what;
		}
		if (c.type == 11)
			EXPECT_EQ(in_type(11), excd + 1) << c.what;
	}
	// A quoted header length below 5 is a header error.
	std::string bad = quote(200);
	// 0x44 claims a header of four words, 16 bytes, which is less than the 20 an IPv4 header
	// needs. The message is counted as an error and reaches no protocol.
	bad[0] = 0x44;
	unsigned long errs = icmp_c(icmp_mib::InErrors);
	err_infos.clear();
	rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(3, 3, 0, bad)});
	EXPECT_TRUE(err_infos.empty());
	EXPECT_EQ(icmp_c(icmp_mib::InErrors), errs + 1);
	// Errors that quote a broadcast: ignored only when bogus responses are not ignored anyway.
	std::string to_bcast = build({.saddr = A_ADDR, .daddr = A_BCAST, .protocol = 200, .payload = std::string(8, 'q')});
	for (int ignore_bogus : {1, 0}) {
		err_infos.clear();
		init_net.ipv4.inet.sysctl_icmp_ignore_bogus_error_responses = ignore_bogus;
		// The capture lives for one round, so a line logged in one round cannot satisfy the check
		// of the other. With the setting on, the error is delivered and nothing is logged; with it
		// off, the opposite holds.
		KlogCapture log;
		rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(3, 3, 0, to_bcast)});
		EXPECT_EQ(err_infos.size(), ignore_bogus ? 1u : 0u);
		EXPECT_EQ(log.contains("icmp: 10.1.0.9 sent an invalid ICMP type 3, code 3 error to a broadcast: "
				       "10.1.0.255 on ipva"),
			  !ignore_bogus);
	}
	inet_del_protocol(&loose_proto, 200);
	inet_del_protocol(&strict_proto, 201);
	rcu_test_end_grace_period();
}

/* ---- Extended echo ---- */

std::string probe(u8 ctype, const std::string &ident, int objlen = -1)
{
	std::string s(4, '\0');
	// The extension header is version 2 with a zero checksum. The object after it has a 16-bit
	// length, class 3 and the given class type: 1 for a name, 2 for an index, 3 for an address.
	// The length is normally 4 plus the identifier; objlen overrides it, so "ipva" with 12 claims
	// 12 bytes where 8 are present.
	s[0] = 0x20;
	std::string o(4, '\0');
	put_unaligned_be16((u16)(objlen >= 0 ? objlen : 4 + (int)ident.size()), o.data());
	o[2] = 3;
	o[3] = (char)ctype;
	return s + o + ident;
}

std::string addr_ident(u16 afi, const std::string &addr)
{
	std::string h(4, '\0');
	// The address form puts 4 bytes before the address: the family in two, the address length in
	// one and a zero byte.
	put_unaligned_be16(afi, h.data());
	h[2] = (char)addr.size();
	return h + addr;
}

TEST_F(icmp_rcv_test, extended_echo_answers)
{
	// Fifteen characters are the longest name a device can have, since the 16-byte name field also
	// holds the terminator. The device is created but never brought up, so the probe finds it and
	// reports status 0.
	struct net_device *longname = krtnl_dev_create("abcdefghijklmno");
	ASSERT_TRUE(longname);
	// The length is given explicitly because the address contains a zero byte, at which a plain
	// string literal would end.
	const std::string a_addr("\x0a\x01\x00\x01", 4);
	auto index = [](int i) {
		std::string s(4, '\0');
		put_unaligned_be32((u32)i, s.data());
		return s;
	};
	// The sequence word holds the number 5 in its upper byte and the L bit as the lowest bit of
	// the lower byte, so 0x0501 asks for a local probe and 0x0500 does not. Status 6 is the active
	// bit, 4, plus the IPv4 bit, 2. Code 1 answers a malformed query and code 2 an interface that
	// was not found.
	const struct {
		const char *what;
		int enable;
		u16 seq;
		std::string data;
		int code; // -1: no reply
		u8 status;
	} cases[] = {
		{"probing off", 0, 0x0501, probe(1, "ipva"), -1, 0},
		{"L bit clear", 1, 0x0500, probe(1, "ipva"), -1, 0},
		{"by name, up with an IPv4 address", 1, 0x0501, probe(1, "ipva"), 0, 6},
		{"15-byte name of a down device", 1, 0x0501, probe(1, "abcdefghijklmno"), 0, 0},
		{"16-byte name", 1, 0x0501, probe(1, "abcdefghijklmnop"), 1, 0},
		{"absent name", 1, 0x0501, probe(1, "nosuch"), 2, 0},
		{"object length 4", 1, 0x0501, probe(1, "ipva", 4), 1, 0},
		{"object length 25", 1, 0x0501, probe(1, std::string(21, 'x'), 25), 1, 0},
		{"object past the data", 1, 0x0501, probe(1, "ipva", 12), 1, 0},
		{"by index", 1, 0x0501, probe(2, index(fx.a->ifindex)), 0, 6},
		{"index of 3 bytes", 1, 0x0501, probe(2, "\0\0\x01"), 1, 0},
		{"by IPv4 address", 1, 0x0501, probe(3, addr_ident(1, a_addr)), 0, 6},
		{"IPv4 address of 16 bytes", 1, 0x0501, probe(3, addr_ident(1, std::string(16, '\1'))), 1, 0},
		{"IPv6 address, no lookup", 1, 0x0501, probe(3, addr_ident(2, std::string(16, '\1'))), 2, 0},
		{"unknown family", 1, 0x0501, probe(3, addr_ident(9, a_addr)), 1, 0},
		{"unknown class type", 1, 0x0501, probe(4, "ipva"), 1, 0},
	};
	for (const auto &c : cases) {
		fx.sent.clear();
		init_net.ipv4.inet.sysctl_icmp_echo_enable_probe = c.enable;
		rcv({.protocol = IPPROTO_ICMP, .payload = icmp_msg(42, 0, 0x1234u << 16 | c.seq, c.data)});
		if (c.code < 0) {
			EXPECT_TRUE(fx.sent.empty()) << c.what;
			continue;
		}
		std::string m = only_icmp_sent();
		ASSERT_EQ(m.size(), 8 + c.data.size()) << c.what;
		EXPECT_EQ((u8)m[0], 43) << c.what;
		EXPECT_EQ((u8)m[1], c.code) << c.what;
		EXPECT_EQ(get_unaligned_be16(m.data() + 4), 0x1234) << c.what;
		// The reply keeps the sequence byte, but the byte that held the L bit in the request now
		// carries the status. The probe data behind the header comes back unchanged, even when the
		// query was malformed.
		EXPECT_EQ((u8)m[6], 0x05) << c.what;
		EXPECT_EQ((u8)m[7], c.status) << c.what;
		EXPECT_EQ(m.substr(8), c.data) << c.what;
		EXPECT_TRUE(icmp_sum_ok(m)) << c.what;
	}
	krtnl_dev_destroy(longname);
}

} // namespace
