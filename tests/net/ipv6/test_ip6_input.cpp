// IPv6 reception: the fixed-header checks with their counters and drop
// reasons, trimming, and local delivery through the protocol table with
// extension headers, final protocols, unknown next headers and multicast
// membership; the protocol table's slot rules.
#include <string>
#include <vector>

#include "support/kroute6.h"
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/snmp.h>
#include <net/ipv6_stats.h>
#include <net/drop_reasons.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>

namespace {

// Builds raw IPv6 packets byte by byte, passes them through the reception code and checks the
// outcome from two sides: the change in the namespace's IPv6 counters and the reasons given when
// buffers are freed. Link-time wrappers around four kernel functions record into file-level
// variables, which must be cleared before the step being measured. A packet goes either through
// ipv6_rcv whole, or through ip6_rcv_core and then straight to ip6_input_finish, which skips
// routing so that delivery needs no route. The delivery tests register two small protocols and
// describe a packet as a chain of header numbers.
struct icmp6_asked {
	u8 type, code;
	u32 info;
};
std::vector<icmp6_asked> icmp6_calls;
std::vector<enum skb_drop_reason> drops;
bool raw_takes;

} // namespace

// The linker's wrap option sends outside references to a symbol to its __wrap_ twin and keeps the
// real one reachable as __real_. The rest of each name is the mangled C++ name, so extern "C"
// stops a second mangling, and a changed parameter list in a wrapped function needs a new name
// here.
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	// A consumed buffer is a normal end and a null one ends nothing, so neither is recorded; the
	// tests rely on one entry for each dropped packet.
	if (skb && r != DROP_REASON_CONSUMED)
		drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}
// Replaces the sender completely: there is no __real_ call, the three recorded values are all that
// is kept, and the packet is not freed here.
extern "C" void __wrap__Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm(struct sk_buff *, u8 type, u8 code,
									       u32 info, const struct in6_addr *,
									       const struct inet6_skb_parm *)
{
	icmp6_calls.push_back({type, code, info});
}
// Answers for the raw sockets: with raw_takes set, delivery sees the packet as taken, without any
// socket having to exist.
extern "C" bool __wrap__Z18raw6_local_deliverP7sk_buffi(struct sk_buff *, int) { return raw_takes; }
static int route_lookups;
extern "C" void __real__Z15ip6_route_inputP7sk_buff(struct sk_buff *);
extern "C" void __wrap__Z15ip6_route_inputP7sk_buff(struct sk_buff *skb)
{
	// Counts and then passes on, so the real lookup still gives the packet its route.
	route_lookups++;
	__real__Z15ip6_route_inputP7sk_buff(skb);
}

namespace {

// By default a valid packet of 40 header bytes and 8 zero payload bytes. The declared length is
// independent of the bytes present: trailer adds bytes and cut removes them without changing it,
// which is how a packet too long or too short for its own header is made.
struct pkt6 {
	u8 version = 6;
	u8 tclass = 0;
	int plen = -1; /* -1: the payload's own length */
	u8 nexthdr = 59;
	const char *src = "2001:db8::1";
	const char *dst = "2001:db8::2";
	std::vector<u8> payload = std::vector<u8>(8, 0);
	unsigned int trailer = 0; /* bytes after the payload */
	unsigned int cut = 0;     /* bytes missing at the end */
	int pkt_type = PKT_TYPE_HOST;
};

/* Counter snapshot of the namespace's IPv6 statistics. */
struct counters {
	// Indexed by the ipv6_mib value itself. Count is the array's size and no valid index, so diff
	// must not be called with it.
	u64 v[(int)ipv6_mib::Count];
};

struct ip6_input_test : kroute6_env {
	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		icmp6_calls.clear();
		drops.clear();
		raw_takes = false;
	}
	void TearDown() override
	{
		// Tests switch these settings on per device; clearing both here also covers a test that
		// left early through a failed assertion.
		for (struct inet6_dev *idev : idevs)
			idev->cnf.drop_unicast_in_l2_multicast = idev->cnf.disable_ipv6 = 0;
		kroute6_env::TearDown();
	}

	struct sk_buff *frame(const pkt6 &p, struct net_device *dev)
	{
		std::vector<u8> b(40);
		// Version sits in the top four bits and the traffic class in the next eight; the flow
		// label stays 0, so only two bytes need writing. Version 6 with class 0xfe gives
		// 0x6fe00000, that is bytes 0x6f and 0xe0.
		u32 w0 = (u32)p.version << 28 | (u32)p.tclass << 20;
		b[0] = (u8)(w0 >> 24);
		b[1] = (u8)(w0 >> 16);
		unsigned int plen = p.plen < 0 ? (unsigned int)p.payload.size() : (unsigned int)p.plen;
		b[4] = (u8)(plen >> 8);
		b[5] = (u8)plen;
		b[6] = p.nexthdr;
		b[7] = 64;
		struct in6_addr s = kfib6_addr(p.src), d = kfib6_addr(p.dst);
		memcpy(&b[8], &s, 16);
		memcpy(&b[24], &d, 16);
		b.insert(b.end(), p.payload.begin(), p.payload.end());
		b.resize(b.size() + p.trailer, 0xee);
		// Cutting comes after the trailer is added and works from the very end. cut must not
		// exceed the bytes built so far, or the unsigned subtraction wraps to a huge size.
		b.resize(b.size() - p.cut);
		struct sk_buff *skb = alloc_skb((unsigned int)b.size() + 64, GFP_KERNEL);
		EXPECT_TRUE(skb);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
		skb_reset_network_header(skb);
		skb->dev = dev;
		skb->pkt_type = (u8)p.pkt_type;
		skb->protocol = htons(0x86DD);
		return skb;
	}
	counters snap()
	{
		counters c;
		for (int i = 0; i < (int)ipv6_mib::Count; i++)
			c.v[i] = snmp6_ip6_read(net, (ipv6_mib)i);
		return c;
	}
	// Counters only grow over a test run, so results are compared as differences from a snapshot,
	// not as absolute values.
	u64 diff(const counters &before, ipv6_mib f) { return snmp6_ip6_read(net, f) - before.v[(int)f]; }
	int rcv(const pkt6 &p, struct net_device *dev)
	{
		struct sk_buff *skb = frame(p, dev);
		rcu_read_lock();
		// The buffer belongs to the reception code from here on; only the return value may be used
		// afterwards.
		int ret = ipv6_rcv(skb, dev, nullptr, dev);
		rcu_read_unlock();
		return ret;
	}
	/* A packet through the reception checks and then local delivery; false when the checks dropped it. */
	bool deliver(const pkt6 &p, struct net_device *dev)
	{
		struct sk_buff *skb = frame(p, dev);
		rcu_read_lock();
		// A null result means the checks have already freed the packet. A returned pointer
		// replaces the old one and is still owned by the caller until ip6_input_finish takes it.
		skb = ip6_rcv_core(skb, dev, net);
		rcu_read_unlock();
		if (!skb)
			return false;
		ip6_input_finish(net, nullptr, skb);
		return true;
	}
};

TEST_F(ip6_input_test, header_checks_count_and_name_their_drop)
{
	// Packets that pass the checks meet the empty routing table: no route.
	const enum skb_drop_reason pass = DROP_REASON_IP_INNOROUTES;
	// One changed packet and its expected fate. Count as the counter marks a packet that must not
	// even be counted as received.
	struct row {
		const char *what;
		pkt6 p;
		bool on_lo;
		ipv6_mib counter;
		enum skb_drop_reason reason;
		unsigned int len_after; /* bytes left once trimmed, 0 when not checked */
	};
	// Turns a small edit of the default packet into an expression, so that each row names only
	// what differs from a valid packet.
	auto mk = [](auto f) {
		pkt6 p;
		f(p);
		return p;
	};
	// Sizes behind the length rows: an empty payload cut by 1 leaves 39 bytes, one less than the
	// fixed header. Eight declared bytes cut by 1 leave 47 where 48 are needed. With a trailer 56
	// bytes arrive and are trimmed to 48, and a declared length of 0 trims the same default packet
	// to 40.
	const row rows[] = {
		{"39 bytes", mk([](pkt6 &p) { p.payload.clear(); p.plen = 0; p.cut = 1; }), false, ipv6_mib::InHdrErrors,
		 DROP_REASON_IP_INHDR, 0},
		{"version 4", mk([](pkt6 &p) { p.version = 4; }), false, ipv6_mib::InHdrErrors,
		 DROP_REASON_UNHANDLED_PROTO, 0},
		{"::1 source on ethernet", mk([](pkt6 &p) { p.src = "::1"; }), false, ipv6_mib::InHdrErrors,
		 DROP_REASON_IP_INHDR, 0},
		{"::1 destination on ethernet", mk([](pkt6 &p) { p.dst = "::1"; }), false, ipv6_mib::InHdrErrors,
		 DROP_REASON_IP_INHDR, 0},
		{"::1 source on loopback", mk([](pkt6 &p) { p.src = "::1"; }), true, ipv6_mib::InNoRoutes, pass, 0},
		{"ff01::1 on ethernet", mk([](pkt6 &p) { p.dst = "ff01::1"; }), false, ipv6_mib::InHdrErrors,
		 DROP_REASON_IP_INHDR, 0},
		{"ff01::1 looped back", mk([](pkt6 &p) { p.dst = "ff01::1"; p.pkt_type = PKT_TYPE_LOOPBACK; }), false,
		 ipv6_mib::InNoRoutes, pass, 0},
		{"ff00::1 on loopback", mk([](pkt6 &p) { p.dst = "ff00::1"; }), true, ipv6_mib::InHdrErrors,
		 DROP_REASON_IP_INHDR, 0},
		{"multicast source", mk([](pkt6 &p) { p.src = "ff02::1"; }), false, ipv6_mib::InHdrErrors,
		 DROP_REASON_IP_INHDR, 0},
		{"unicast in l2 broadcast", mk([](pkt6 &p) { p.pkt_type = PKT_TYPE_BROADCAST; }), false,
		 ipv6_mib::InNoRoutes, pass, 0},
		{"one byte short", mk([](pkt6 &p) { p.cut = 1; }), false, ipv6_mib::InTruncatedPkts,
		 DROP_REASON_PKT_TOO_SMALL, 0},
		{"8-byte trailer", mk([](pkt6 &p) { p.trailer = 8; }), false, ipv6_mib::InNoRoutes, pass, 48},
		{"length 0, no hop-by-hop", mk([](pkt6 &p) { p.plen = 0; }), false, ipv6_mib::InNoRoutes, pass, 40},
		{"other host", mk([](pkt6 &p) { p.pkt_type = PKT_TYPE_OTHERHOST; }), false, ipv6_mib::Count,
		 DROP_REASON_OTHERHOST, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		drops.clear();
		counters before = snap();
		struct net_device *dev = r.on_lo ? lo : a;
		struct sk_buff *skb = frame(r.p, dev);
		// Taken before the checks, because they may trim or free the buffer; InOctets is expected
		// to hold the length as it arrived.
		unsigned int len = skb->len;
		rcu_read_lock();
		struct sk_buff *kept = ip6_rcv_core(skb, dev, net);
		rcu_read_unlock();
		// A kept packet is carried on into routing, where it is dropped for want of a route. Every
		// row therefore ends in exactly one recorded drop, whether it passed the checks or not.
		if (kept) {
			if (r.len_after)
				EXPECT_EQ(kept->len, r.len_after);
			// Offset 6 is the fixed header's own next-header byte, where delivery starts reading
			// the chain.
			EXPECT_EQ(IP6CB(kept)->nhoff, 6);
			EXPECT_EQ(IP6CB(kept)->iif, dev->ifindex);
			rcu_read_lock();
			ip6_rcv_finish(net, nullptr, kept);
			rcu_read_unlock();
		}
		ASSERT_EQ(drops.size(), 1u);
		EXPECT_EQ(drops[0], r.reason);
		if (r.counter == ipv6_mib::Count) {
			EXPECT_EQ(diff(before, ipv6_mib::InReceives), 0u);
			continue;
		}
		EXPECT_EQ(diff(before, ipv6_mib::InReceives), 1u);
		EXPECT_EQ(diff(before, ipv6_mib::InOctets), len);
		EXPECT_EQ(diff(before, r.counter), 1u);
		if (r.counter != ipv6_mib::InHdrErrors)
			EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 0u);
		// The ECN counters follow the length and version checks.
		bool before_version = r.p.payload.empty() || r.reason == DROP_REASON_UNHANDLED_PROTO;
		// Only the 39-byte row has an empty payload, and only the version 4 row has that reason;
		// these two stop before ECN is counted. The truncated packet is refused later, so it still
		// counts once.
		EXPECT_EQ(diff(before, ipv6_mib::InNoECTPkts), before_version ? 0u : 1u);
	}
}

TEST_F(ip6_input_test, device_settings_and_ecn)
{
	counters before = snap();
	// The destination is a unicast address while the frame is marked as link-layer multicast;
	// without this setting such a packet would not be refused for it.
	__in6_dev_get(a)->cnf.drop_unicast_in_l2_multicast = 1;
	pkt6 p;
	p.pkt_type = PKT_TYPE_MULTICAST;
	EXPECT_EQ(rcv(p, a), NET_RX_DROP);
	EXPECT_EQ(drops.back(), DROP_REASON_UNICAST_IN_L2_MULTICAST);
	EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);

	__in6_dev_get(a)->cnf.disable_ipv6 = 1;
	rcv(pkt6{}, a);
	EXPECT_EQ(drops.back(), DROP_REASON_IPV6DISABLED);
	EXPECT_EQ(diff(before, ipv6_mib::InDiscards), 1u);
	__in6_dev_get(a)->cnf.disable_ipv6 = 0;

	// The ECN field is the traffic class's low two bits.
	for (u8 tc : {0x01, 0x02, 0x03, 0xfe}) {
		// These go through device b, since a still has its multicast setting on.
		pkt6 q;
		q.tclass = tc;
		rcv(q, b);
	}
	// Low two bits of the four classes: 01, 10, 11, and 10 again for 0xfe (1111 1110). That makes
	// one ECT1, two ECT0 and one CE.
	EXPECT_EQ(diff(before, ipv6_mib::InECT1Pkts), 1u);
	EXPECT_EQ(diff(before, ipv6_mib::InECT0Pkts), 2u);
	EXPECT_EQ(diff(before, ipv6_mib::InCEPkts), 1u);
}

/* Test protocols in numbers no real protocol uses. */
constexpr u8 P_FINAL = 253, P_EXT = 254, P_UNKNOWN = 252;
// final_ret is what the next call of the handler returns, and it holds for that one call only.
int final_calls, final_ret;
int final_handler(struct sk_buff *skb)
{
	// The result is reset before returning, so a positive value that leads back to this handler is
	// followed by a 0 and the loop ends. Zero and negative results end the buffer here; a positive
	// one leaves it with the caller, which still has to deliver it.
	final_calls++;
	int r = final_ret;
	final_ret = 0;
	if (r < 0)
		kfree_skb(skb);
	else if (r == 0)
		consume_skb(skb);
	return r;
}
// An 8-byte extension header: its first byte names what follows.
int ext_handler(struct sk_buff *skb)
{
	// nhoff must point at this header before the transport offset moves on, because the next
	// protocol number is read from there. For the first header after the fixed one, nhoff becomes
	// 40 and the transport offset 48.
	IP6CB(skb)->nhoff = (u16)(skb->transport_header - skb->network_header);
	skb->transport_header = (u16)(skb->transport_header + 8);
	// Without the FINAL flag a positive result only means "go on with the byte at nhoff"; from a
	// final protocol it is itself the next protocol number.
	return 1;
}
const struct inet6_protocol final_proto = {final_handler, nullptr, INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY};
const struct inet6_protocol ext_proto = {ext_handler, nullptr, INET6_PROTO_NOPOLICY};

// Registers both test protocols for each test and requires their slots to be empty beforehand, so
// a test that leaves one occupied breaks the next set-up.
struct ip6_deliver_test : ip6_input_test {
	void SetUp() override
	{
		ip6_input_test::SetUp();
		final_calls = final_ret = 0;
		ASSERT_EQ(inet6_add_protocol(&final_proto, P_FINAL), 0);
		ASSERT_EQ(inet6_add_protocol(&ext_proto, P_EXT), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(inet6_del_protocol(&final_proto, P_FINAL), 0);
		EXPECT_EQ(inet6_del_protocol(&ext_proto, P_EXT), 0);
		ip6_input_test::TearDown();
	}
	// The first number goes into the fixed header and each later one opens an 8-byte header, with
	// 8 zero bytes at the end for the upper layer. {P_EXT, P_EXT, P_FINAL} gives next header 254
	// and payload bytes 254, 253 and 0 at offsets 0, 8 and 16. The chain must not be empty.
	static pkt6 through(std::vector<u8> chain)
	{
		pkt6 p;
		p.nexthdr = chain[0];
		p.payload.clear();
		for (size_t i = 1; i < chain.size(); i++) {
			std::vector<u8> h(8, 0);
			h[0] = chain[i];
			p.payload.insert(p.payload.end(), h.begin(), h.end());
		}
		p.payload.resize(p.payload.size() + 8, 0);
		return p;
	}
};

TEST_F(ip6_deliver_test, slots_take_one_record_and_release_only_their_own)
{
	EXPECT_EQ(inet6_add_protocol(&ext_proto, P_FINAL), -1);
	EXPECT_EQ(inet6_protos[P_FINAL], &final_proto);
	// Removal compares the record, not just the number, so one protocol cannot throw out another's
	// registration.
	EXPECT_EQ(inet6_del_protocol(&ext_proto, P_FINAL), -1);
	EXPECT_EQ(inet6_protos[P_FINAL], &final_proto);
}

TEST_F(ip6_deliver_test, extension_headers_lead_to_the_final_protocol)
{
	counters before = snap();
	ASSERT_TRUE(deliver(through({P_EXT, P_EXT, P_FINAL}), a));
	EXPECT_EQ(final_calls, 1);
	EXPECT_EQ(diff(before, ipv6_mib::InDelivers), 1u);
	EXPECT_TRUE(icmp6_calls.empty());

	// A final protocol's positive result is the next protocol, delivered as final again.
	final_ret = P_FINAL;
	ASSERT_TRUE(deliver(through({P_FINAL}), a));
	// One call from the first packet and two from this one; InDelivers rises by only 1, since it
	// counts packets and not handler calls.
	EXPECT_EQ(final_calls, 3);
	EXPECT_EQ(diff(before, ipv6_mib::InDelivers), 2u);

	// A final protocol may not hand on to an extension header.
	final_ret = P_EXT;
	drops.clear();
	ASSERT_TRUE(deliver(through({P_FINAL}), a));
	EXPECT_EQ(diff(before, ipv6_mib::InDiscards), 1u);
	ASSERT_EQ(drops.size(), 1u);
	EXPECT_EQ(drops[0], DROP_REASON_NOT_SPECIFIED);

	// A handler that consumed the packet is not counted.
	final_ret = -1;
	ASSERT_TRUE(deliver(through({P_FINAL}), a));
	EXPECT_EQ(diff(before, ipv6_mib::InDelivers), 2u);
}

TEST_F(ip6_deliver_test, unknown_next_header_points_at_the_byte_that_named_it)
{
	// The pointer is an offset from the start of the IPv6 header: 6 in the fixed header itself, 40
	// for the first extension header, 48 for the second, as ext_handler leaves them in nhoff.
	struct row {
		std::vector<u8> chain;
		u32 pointer;
	} rows[] = {{{P_UNKNOWN}, 6}, {{P_EXT, P_UNKNOWN}, 40}, {{P_EXT, P_EXT, P_UNKNOWN}, 48}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.pointer);
		icmp6_calls.clear();
		drops.clear();
		counters before = snap();
		ASSERT_TRUE(deliver(through(r.chain), a));
		ASSERT_EQ(icmp6_calls.size(), 1u);
		EXPECT_EQ(icmp6_calls[0].type, 4);
		EXPECT_EQ(icmp6_calls[0].code, 1);
		EXPECT_EQ(icmp6_calls[0].info, r.pointer);
		EXPECT_EQ(diff(before, ipv6_mib::InUnknownProtos), 1u);
		ASSERT_EQ(drops.size(), 1u);
		EXPECT_EQ(drops[0], DROP_REASON_IP_NOPROTO);
	}

	// A raw socket that took the packet makes it delivered, with no error.
	raw_takes = true;
	icmp6_calls.clear();
	counters before = snap();
	ASSERT_TRUE(deliver(through({P_UNKNOWN}), a));
	EXPECT_TRUE(icmp6_calls.empty());
	EXPECT_EQ(diff(before, ipv6_mib::InDelivers), 1u);
	EXPECT_EQ(diff(before, ipv6_mib::InUnknownProtos), 0u);
}

TEST_F(ip6_deliver_test, multicast_needs_membership_except_for_mld)
{
	// Static, because a lambda used as a plain function pointer cannot capture a local variable.
	// It is reset by hand, since it outlives one run of the test.
	static int mld_calls;
	mld_calls = 0;
	static const struct inet6_protocol mld_proto = {
		[](struct sk_buff *skb) {
			mld_calls++;
			consume_skb(skb);
			return 0;
		},
		nullptr, INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY};
	ASSERT_EQ(inet6_add_protocol(&mld_proto, 58), 0);
	// The record built by hand joins the all-nodes group as device set-up would.
	struct inet6_dev *aidev = __in6_dev_get(a);
	// The group list has to be set up before the join below can add to it; that join takes a
	// reference which the last line of the test gives back.
	ipv6_mc_init_dev(aidev);
	ASSERT_EQ(ipv6_dev_mc_inc(a, &in6addr_linklocal_allnodes), 0);

	counters before = snap();
	pkt6 joined = through({P_FINAL});
	joined.dst = "ff02::1";
	ASSERT_TRUE(deliver(joined, a));
	EXPECT_EQ(final_calls, 1);

	drops.clear();
	pkt6 other = joined;
	other.dst = "ff02::2";
	ASSERT_TRUE(deliver(other, a));
	EXPECT_EQ(final_calls, 1);
	EXPECT_EQ(diff(before, ipv6_mib::InDiscards), 1u);
	ASSERT_EQ(drops.size(), 1u);
	EXPECT_EQ(drops[0], DROP_REASON_IP_INADDRERRORS);

	// None of these packets is for a joined group. The first four types reach the handler all the
	// same, while 128 is held to membership, hence 4 calls out of 5.
	for (u8 type : {130, 131, 132, 143, 128}) {
		pkt6 mld = through({58});
		mld.dst = "ff02::16";
		mld.payload[0] = type;
		ASSERT_TRUE(deliver(mld, a));
	}
	EXPECT_EQ(mld_calls, 4);
	// Left registered, slot 58 would refuse the next add.
	EXPECT_EQ(inet6_del_protocol(&mld_proto, 58), 0);
	EXPECT_EQ(ipv6_dev_mc_dec(a, &in6addr_linklocal_allnodes), 0);
}

TEST_F(ip6_input_test, hop_by_hop_header_is_stepped_over_or_a_header_error)
{
	counters before = snap();
	pkt6 p;
	p.nexthdr = 0;
	p.payload = std::vector<u8>(16, 0);
	p.payload[0] = 59;
	// The length byte counts 8-byte units after the first 8 bytes, so 0 means 8. The upper layer
	// then starts at 40 + 8 = 48, and nhoff points at this header.
	p.payload[1] = 0; /* 8 bytes */
	struct sk_buff *skb = frame(p, a);
	rcu_read_lock();
	skb = ip6_rcv_core(skb, a, net);
	rcu_read_unlock();
	ASSERT_TRUE(skb);
	EXPECT_EQ(IP6CB(skb)->nhoff, 40);
	EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_HOPBYHOP);
	EXPECT_EQ(skb_transport_offset(skb), 48);
	kfree_skb(skb);

	// A length that runs past the packet.
	p.payload[1] = 4;
	// Clears whatever freeing the first buffer recorded. A length byte of 4 claims (4 + 1) * 8 =
	// 40 bytes, but only 16 follow the fixed header.
	drops.clear();
	EXPECT_EQ(rcv(p, a), NET_RX_DROP);
	EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);
	ASSERT_EQ(drops.size(), 1u);
	EXPECT_EQ(drops[0], DROP_REASON_IP_INHDR);
}

} // namespace

namespace {

// Random header chains and lengths: every packet is counted as received and
// ends exactly once, delivered or dropped, whatever its shape.
TEST_F(ip6_deliver_test, random_chains_end_exactly_once)
{
	// A fixed seed gives the same 2000 packets in every run, so the index in a failure message is
	// enough to find the packet. The xorshift state must not start at 0, or it would stay there.
	u32 seed = 0x6d2b79f5;
	auto next = [&seed](u32 n) {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		return seed % n;
	};
	const u8 kinds[] = {P_EXT, P_FINAL, P_UNKNOWN, NEXTHDR_HOP, NEXTHDR_NONE, 0x7f};
	for (int i = 0; i < 2000; i++) {
		std::vector<u8> chain;
		unsigned int n = 1 + next(5);
		for (unsigned int k = 0; k < n; k++)
			chain.push_back(kinds[next(sizeof(kinds))]);
		pkt6 p = through(chain);
		// About one byte in eight is overwritten, which changes next-header numbers and length
		// bytes as well as plain data.
		for (u8 &byte : p.payload)
			if (next(8) == 0)
				byte = (u8)next(256);
		if (next(4) == 0)
			p.plen = (int)next((u32)p.payload.size() + 16);
		// At most payload + 39 bytes go, so at least one byte of the packet is left.
		if (next(4) == 0)
			p.cut = next((u32)p.payload.size() + 40);
		if (next(8) == 0)
			p.dst = "ff02::1";
		SCOPED_TRACE(i);
		drops.clear();
		counters before = snap();
		struct sk_buff *skb = frame(p, a);
		rcu_read_lock();
		skb = ip6_rcv_core(skb, a, net);
		rcu_read_unlock();
		if (skb)
			ip6_input_finish(net, nullptr, skb);
		ASSERT_EQ(diff(before, ipv6_mib::InReceives), 1u);
		// A sum of 0 would be a packet that vanished without account, and 2 one that was both
		// delivered and dropped or ended twice.
		ASSERT_EQ(drops.size() + diff(before, ipv6_mib::InDelivers), 1u);
	}
}

} // namespace

namespace {

// A list of packets to one destination shares the first one's route, unless
// the route could depend on more than the destination.
TEST_F(ip6_input_test, list_reception_shares_a_route_through_the_hint)
{
	// lookups is the number expected for three packets, sent in the order first, second, first.
	// With the other destination in the middle it is 2: the third packet still shares the first
	// one's route.
	struct row {
		const char *what;
		int require_src;
		bool custom_rules;
		const char *second_dst;
		int lookups;
	} rows[] = {
		{"same destination", 0, false, "2001:db8::2", 1},
		{"other destination", 0, false, "2001:db8::3", 2},
		{"source routes", 1, false, "2001:db8::2", 3},
		{"custom rules", 0, true, "2001:db8::2", 3},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		net->ipv6.fib6_routes_require_src = r.require_src;
		net->ipv6.ip6_custom_rules_present = r.custom_rules;
		pkt6 first, second;
		second.dst = r.second_dst;
		LIST_HEAD(head);
		for (const pkt6 *p : {&first, &second, &first}) {
			struct sk_buff *skb = frame(*p, a);
			list_add_tail(&skb->list, &head);
		}
		// Three packets: the first, one to the second destination, the first's again.
		route_lookups = 0;
		drops.clear();
		counters before = snap();
		rcu_read_lock();
		ipv6_list_rcv(&head, nullptr, a);
		rcu_read_unlock();
		EXPECT_EQ(route_lookups, r.lookups);
		// Sharing a route must not hide packets from the statistics: each of the three is still
		// counted and dropped by itself.
		EXPECT_EQ(diff(before, ipv6_mib::InNoRoutes), 3u);
		EXPECT_EQ(drops.size(), 3u);
	}
	net->ipv6.fib6_routes_require_src = 0;
	net->ipv6.ip6_custom_rules_present = false;
}

} // namespace
