// Received extension headers: option lists with their padding, counts and
// known options, routing headers of types 0, 3 and 4, no next header. Each
// packet goes through reception and local delivery; verdicts are read from
// the drop reasons, the ICMPv6 errors asked for and the counters.
#include <string>
#include <vector>

#include "support/kroute6.h"
#include <net/ipv6.h>
#include <net/rpl.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/drop_reasons.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <zelvo/netdevice.h>

namespace {

// One ICMPv6 error the code under test asked for. For a Parameter Problem (type 4) info is the
// pointer, counted in bytes from the start of the IPv6 header, so 42 is the third byte behind the
// 40-byte fixed header.
struct icmp6_asked {
	u8 type, code;
	u32 info;
	bool operator==(const icmp6_asked &) const = default;
};
std::vector<icmp6_asked> icmp6_calls;
std::vector<enum skb_drop_reason> drops;

/* Scripted input routes: addresses of this host loop back, others are forwarded through a. */
std::vector<struct in6_addr> local_addrs;
// The wrapped ip6_route_input picks one of these three for each lookup: err_dst while route_error
// is set, local_dst for an address in local_addrs, fwd_dst for the rest. SetUp fills them anew for
// each test.
struct dst_entry local_dst, fwd_dst, err_dst;
struct forwarded {
	struct in6_addr daddr;
	u8 hop_limit;
	std::vector<u8> bytes; /* from the network header */
	std::vector<u8> link; /* the link-layer header, when one is set and lies in the buffer */
	bool link_outside = false; /* set, but starting before the buffer's head */
};
std::vector<forwarded> forwards;
std::vector<std::vector<u8>> rereceived;
std::vector<u16> rereceived_proto;
bool route_error;

bool is_local(const struct in6_addr *a)
{
	for (const auto &l : local_addrs)
		if (ipv6_addr_same(&l, a))
			return true;
	return false;
}

// Input function of fwd_dst. It owns the packet, so it copies the address, hop limit and bytes out
// before freeing it; the tests then look at the copies.
int record_forward(struct sk_buff *skb)
{
	const struct ipv6_header *ip6 = ipv6_hdr(skb);
	forwarded f{ip6->daddr, ip6->hop_limit, {}, {}, false};
	f.bytes.assign(skb_network_header(skb), skb_tail_pointer(skb));
	if (skb_has_mac_header(skb)) {
		// A link header that starts before head cannot be copied without reading outside the
		// buffer, so that case is just flagged and link stays empty.
		f.link_outside = skb_mac_header(skb) < skb->head;
		if (!f.link_outside)
			f.link.assign(skb_mac_header(skb), skb_network_header(skb));
	}
	forwards.push_back(f);
	kfree_skb(skb);
	return 0;
}

} // namespace

// These names follow the linker's --wrap option: calls from other object files land in __wrap_,
// and __real_ reaches the function itself. The mangled name encodes the parameter types, so a
// changed signature needs a changed name here too.
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	// Consuming is the normal end of a packet and a null pointer frees nothing, so neither counts
	// as a drop.
	if (skb && r != DROP_REASON_CONSUMED)
		drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}
// Stands in for the real sender, so no error packet is built. The packet is neither freed nor
// changed here and stays with the caller.
extern "C" void __wrap__Z11icmpv6_sendP7sk_buffhhj(struct sk_buff *, u8 type, u8 code, u32 info)
{
	icmp6_calls.push_back({type, code, info});
}
extern "C" void __real__Z24icmpv6_param_prob_reasonP7sk_buffhi15skb_drop_reason(struct sk_buff *, u8, int,
										enum skb_drop_reason);
extern "C" void __wrap__Z24icmpv6_param_prob_reasonP7sk_buffhi15skb_drop_reason(struct sk_buff *skb, u8 code,
										int pos, enum skb_drop_reason r)
{
	// Type 4 is Parameter Problem. The request is noted first and the real function then runs with
	// the drop reason, so one bad packet can show up both in icmp6_calls and in drops.
	icmp6_calls.push_back({4, code, (u32)pos});
	__real__Z24icmpv6_param_prob_reasonP7sk_buffhi15skb_drop_reason(skb, code, pos, r);
}
extern "C" void __wrap__Z15ip6_route_inputP7sk_buff(struct sk_buff *skb)
{
	// The error route is tested first, so it wins over a local address too. The entries are static
	// objects that outlive the packets, which is why they are attached without taking a reference.
	if (route_error)
		skb_dst_set_noref(skb, &err_dst);
	else if (is_local(&ipv6_hdr(skb)->daddr))
		skb_dst_set_noref(skb, &local_dst);
	else
		skb_dst_set_noref(skb, &fwd_dst);
}
extern "C" int __wrap__Z8netif_rxP7sk_buff(struct sk_buff *skb)
{
	// The copy starts at skb->data, so its size shows whether the outer headers were pulled off:
	// 20 payload bytes behind a spent routing header must arrive as exactly 20.
	rereceived.emplace_back(skb->data, skb->data + skb->len);
	rereceived_proto.push_back(ntohs(skb->protocol));
	consume_skb(skb);
	return 0;
}
extern "C" int __wrap__Z21ipv6_chk_rpl_srh_loopP13net_namespacePK8in6_addrh(struct net_namespace *,
									    const struct in6_addr *segs,
									    unsigned char n)
{
	// Answers from local_addrs instead of real interface addresses, so a test makes a looping
	// route by listing 2001:db8::2, which SetUp declares local.
	for (unsigned int i = 0; i < n; i++)
		if (is_local(&segs[i]))
			return 1;
	return 0;
}

namespace {

constexpr u8 P_FINAL = 253;
// The control block is copied by value because the packet is consumed as soon as the handler has
// noted it. len is what remains once the extension headers have been pulled.
struct final_seen {
	struct inet6_skb_parm cb;
	unsigned int len;
};
std::vector<final_seen> finals;
int final_handler(struct sk_buff *skb)
{
	finals.push_back({*IP6CB(skb), skb->len});
	consume_skb(skb);
	return 0;
}
const struct inet6_protocol final_proto = {final_handler, nullptr, INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY};

// A copy of the IPv6 counters taken before a step. Tests compare differences, so counts left by
// earlier packets do not matter.
struct counters {
	u64 v[(int)ipv6_mib::Count];
};

/* A packet: fixed header naming first, the extension bytes given, then payload bytes. */
struct pkt {
	u8 first = P_FINAL;
	std::vector<u8> ext;
	unsigned int payload = 8;
	int plen = -1; /* -1: what follows the fixed header */
	const char *src = "2001:db8::1";
	const char *dst = "2001:db8::2";
	u8 hop_limit = 64;
	// Bytes appended behind the payload that the default payload length does not count, as
	// link-layer padding would be; reception has to trim them.
	unsigned int trailer = 0;
};

/* An options header of type-length-value bytes, chained to next; its size must come out a multiple of 8. */
std::vector<u8> opts(u8 next, std::vector<u8> tlvs)
{
	std::vector<u8> h = {next, 0};
	h.insert(h.end(), tlvs.begin(), tlvs.end());
	EXPECT_EQ(h.size() % 8, 0u) << "options header of " << h.size() << " bytes";
	// The length byte counts 8-byte units beyond the first: 6 option bytes make an 8-byte header
	// with length 0, and 14 make 16 bytes with length 1. A size that is no multiple of 8 fails the
	// check above, but a header is still returned with its length rounded down.
	h[1] = (u8)(h.size() / 8 - 1);
	return h;
}
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
/* Routing header of a type with 4 reserved bytes and 16-byte addresses (types 0 to 2). */
std::vector<u8> rt0(u8 next, u8 type, u8 segs_left, std::vector<const char *> addrs)
{
	// Each address takes two 8-byte units, so one address gives length 2 and a header of 24 bytes.
	std::vector<u8> h = {next, (u8)(2 * addrs.size()), type, segs_left, 0, 0, 0, 0};
	for (const char *a : addrs) {
		struct in6_addr x = kfib6_addr(a);
		h.insert(h.end(), x.s6_addr, x.s6_addr + 16);
	}
	return h;
}
/* Segment routing header: segments listed from index 0. */
std::vector<u8> srh(u8 next, u8 segs_left, std::vector<const char *> segs)
{
	// The fifth byte is the index of the last entry, so the list must hold at least one segment,
	// or it would wrap to 255. The list runs backwards: the segment to visit last stands at index
	// 0, and segs_left is the index of the active one.
	std::vector<u8> h = {next, (u8)(2 * segs.size()), 4, segs_left, (u8)(segs.size() - 1), 0, 0, 0};
	for (const char *a : segs) {
		struct in6_addr x = kfib6_addr(a);
		h.insert(h.end(), x.s6_addr, x.s6_addr + 16);
	}
	return h;
}

struct exthdr_test : kroute6_env {
	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		icmp6_calls.clear();
		drops.clear();
		finals.clear();
		forwards.clear();
		rereceived.clear();
		rereceived_proto.clear();
		local_addrs = {kfib6_addr("2001:db8::2")};
		route_error = false;
		local_dst = {};
		// Being on the loopback device is what tells this route from the forwarding one. It has no
		// input function, so the header code must carry on with the packet itself.
		local_dst.dev = lo;
		fwd_dst = {};
		fwd_dst.dev = a;
		fwd_dst.input = record_forward;
		err_dst = {};
		err_dst.dev = lo;
		err_dst.error = -101;
		// A packet handed to the error route is thrown away by this function, which makes the
		// refusal visible in drops.
		err_dst.input = dst_discard_input;
		ASSERT_EQ(ipv6_exthdr_handlers_init(), 0);
		ASSERT_EQ(inet6_add_protocol(&final_proto, P_FINAL), 0);
		set_limits(8, 8);
	}
	void TearDown() override
	{
		EXPECT_EQ(inet6_del_protocol(&final_proto, P_FINAL), 0);
		ipv6_exthdr_handlers_exit();
		// These switches are turned on by single tests. They are cleared while the devices still
		// exist, so the next test starts with segment routing, RPL and in-situ OAM disabled.
		for (struct inet6_dev *idev : idevs)
			idev->cnf.seg6_enabled = idev->cnf.rpl_seg_enabled = 0, idev->cnf.ioam6_enabled = 0;
		kroute6_env::TearDown();
	}
	// The byte limits are set to the largest int so that the option counts alone decide. A
	// negative count is a mode of its own: the table expects -8 to refuse unknown options that 8
	// would skip.
	void set_limits(int hbh, int dst)
	{
		net->ipv6.sysctl.max_hbh_opts_cnt = hbh;
		net->ipv6.sysctl.max_dst_opts_cnt = dst;
		net->ipv6.sysctl.max_hbh_opts_len = net->ipv6.sysctl.max_dst_opts_len = 2147483647;
	}
	// Builds a received packet whose data starts at the fixed header. The caller takes ownership,
	// and the tests pass it on to reception.
	struct sk_buff *frame(const pkt &p, struct net_device *dev)
	{
		std::vector<u8> b(40, 0);
		b[0] = 0x60;
		// With plen -1 the length is that of the extension bytes and the payload, so a 24-byte
		// header before 8 bytes gives 32. An explicit value, 0 included, goes in unchanged, which
		// the jumbo tests rely on.
		unsigned int plen = p.plen < 0 ? (unsigned int)(p.ext.size() + p.payload) : (unsigned int)p.plen;
		b[4] = (u8)(plen >> 8);
		b[5] = (u8)plen;
		b[6] = p.first;
		b[7] = p.hop_limit;
		struct in6_addr s = kfib6_addr(p.src), d = kfib6_addr(p.dst);
		memcpy(&b[8], &s, 16);
		memcpy(&b[24], &d, 16);
		b.insert(b.end(), p.ext.begin(), p.ext.end());
		b.resize(b.size() + p.payload + p.trailer, 0x11);
		struct sk_buff *skb = alloc_skb((unsigned int)b.size() + 128, GFP_KERNEL);
		EXPECT_TRUE(skb);
		// Of the 128 spare bytes 96 lie in front, so a header that grows finds room here without a
		// new buffer. The test of a growing RPL header builds a tighter one of its own.
		skb_reserve(skb, 96);
		memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
		skb_reset_network_header(skb);
		skb->dev = dev;
		skb->pkt_type = PKT_TYPE_HOST;
		skb->protocol = htons(0x86DD);
		return skb;
	}
	counters snap()
	{
		counters c;
		memcpy(c.v, net->ipv6.mib6.ip6.mibs, sizeof(c.v));
		return c;
	}
	u64 diff(const counters &before, ipv6_mib f) { return net->ipv6.mib6.ip6.mibs[(int)f] - before.v[(int)f]; }
	/* Reception, then local delivery when the checks pass. */
	void deliver(const pkt &p, struct net_device *dev = nullptr)
	{
		struct sk_buff *skb = frame(p, dev ? dev : a);
		// One read section spans both steps, because the route is attached without a reference and
		// the handlers are looked up in between.
		rcu_read_lock();
		skb = ip6_rcv_core(skb, skb->dev, net);
		// A null result means reception has already disposed of the packet, so there is nothing to
		// deliver.
		if (skb)
			ip6_input_finish(net, nullptr, skb);
		rcu_read_unlock();
	}
};

constexpr u8 HOP = 0, DST = 60;
// PadN options: type 1, then the number of bytes that follow. PAD4 fills 4 bytes in all and PAD6
// fills 6, which with the two leading bytes makes a complete 8-byte header.
const std::vector<u8> PAD4 = {1, 2, 0, 0};
const std::vector<u8> PAD6 = {1, 4, 0, 0, 0, 0};

TEST_F(exthdr_test, option_lists_table)
{
	enum { none = -1 };
	struct row {
		const char *what;
		u8 hdr; /* HOP or DST */
		std::vector<u8> tlvs;
		const char *dst;
		bool delivered;
		int reason; /* none when delivered */
		icmp6_asked icmp; /* type 0: none */
		int hbh_limit = 8;
	};
	// An option with 4 zero bytes, 6 in all, so it fills one 8-byte header. The top two bits of
	// the type choose the treatment of an unknown option: 0x1e is class 00 (skip), 0x5e 01 (drop),
	// 0x9e 10 (drop and answer) and 0xde 11 (drop and answer unless the destination is multicast).
	auto unk = [](u8 type) { return std::vector<u8>{type, 4, 0, 0, 0, 0}; };
	std::vector<u8> nine, eight;
	// Nine 2-byte options and PAD4 give 22 bytes, and eight with PAD6 give 22 as well, so both
	// headers are 24 bytes long. The eight still pass under limit 8, which shows that padding is
	// not counted as an option.
	for (int i = 0; i < 9; i++)
		nine.insert(nine.end(), {0x1e, 0});
	eight.assign(nine.begin(), nine.begin() + 16);
	nine.insert(nine.end(), PAD4.begin(), PAD4.end());
	eight.insert(eight.end(), PAD6.begin(), PAD6.end());
	// The first option starts at byte 42, behind the fixed header and the two leading bytes, so an
	// answer there points to 42; three Pad1 bytes in front move it to 45. The CALIPSO compartment
	// length is in 4-byte words: 1 needs 8 + 4 = 12 bytes where the option has 8. The in-situ OAM
	// option is misaligned at 42, and a 2-byte PadN brings it to 44.
	const row rows[] = {
		{"7 padding bytes, Pad1 and PadN", HOP, {0, 0, 0, 1, 2, 0, 0, 0x1e, 5, 0, 0, 0, 0, 0}, "2001:db8::2", true,
		 none, {}},
		{"8 padding bytes", HOP, {1, 6, 0, 0, 0, 0, 0, 0, 0x1e, 4, 0, 0, 0, 0}, "2001:db8::2", false,
		 DROP_REASON_IP_INHDR, {}},
		{"8 Pad1 bytes", HOP, {0, 0, 0, 0, 0, 0, 0, 0, 0x1e, 4, 0, 0, 0, 0}, "2001:db8::2", false,
		 DROP_REASON_IP_INHDR, {}},
		{"8 padding bytes in destination options", DST, {0, 0, 1, 4, 0, 0, 0, 0, 0x1e, 4, 0, 0, 0, 0},
		 "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"padding run reset by an option", HOP, {1, 4, 0, 0, 0, 0, 0x1e, 0, 1, 4, 0, 0, 0, 0}, "2001:db8::2", true,
		 none, {}},
		{"PadN with a non-zero byte", HOP, {1, 4, 0, 0, 1, 0}, "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"option past the header", HOP, {0x1e, 5, 0, 0, 0, 0}, "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"8 options under limit 8", HOP, eight, "2001:db8::2", true, none, {}},
		{"9 options over limit 8", HOP, nine, "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"limit -8: unknown class 00 dropped silently", HOP, unk(0x1e), "2001:db8::2", false,
		 DROP_REASON_UNHANDLED_PROTO, {}, -8},
		{"limit -8: a known option passes", HOP, {5, 2, 0, 0, 1, 0}, "2001:db8::2", true, none, {}, -8},
		{"class 00 to unicast skipped", HOP, unk(0x1e), "2001:db8::2", true, none, {}},
		{"class 01 to unicast dropped", HOP, unk(0x5e), "2001:db8::2", false, DROP_REASON_UNHANDLED_PROTO, {}},
		{"class 10 to unicast answered", HOP, unk(0x9e), "2001:db8::2", false, DROP_REASON_UNHANDLED_PROTO,
		 {4, 2, 42}},
		{"class 11 to unicast answered", HOP, unk(0xde), "2001:db8::2", false, DROP_REASON_UNHANDLED_PROTO,
		 {4, 2, 42}},
		{"class 01 to ff02::1 dropped", HOP, unk(0x5e), "ff02::1", false, DROP_REASON_UNHANDLED_PROTO, {}},
		{"class 10 to ff02::1 answered", HOP, unk(0x9e), "ff02::1", false, DROP_REASON_UNHANDLED_PROTO,
		 {4, 2, 42}},
		{"class 11 to ff02::1 silent", HOP, unk(0xde), "ff02::1", false, DROP_REASON_UNHANDLED_PROTO, {}},
		{"destination options class 10 answered", DST, {0, 0, 0, 0x9e, 1, 0}, "2001:db8::2", false,
		 DROP_REASON_UNHANDLED_PROTO, {4, 2, 45}},
		{"destination options: router alert is unknown there", DST, {5, 2, 0, 0, 1, 0}, "2001:db8::2", true,
		 none, {}},
		{"router alert length 3", HOP, {5, 3, 0, 0, 0, 0}, "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"CALIPSO length 8, no compartments", HOP,
		 {7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0}, "2001:db8::2", true, none, {}},
		{"CALIPSO compartments beyond its length", HOP,
		 {7, 8, 0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"in-situ OAM misaligned", HOP, {49, 4, 0, 0, 0, 0}, "2001:db8::2", false, DROP_REASON_IP_INHDR, {}},
		{"in-situ OAM on a device without it", HOP, {1, 0, 49, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8::2",
		 true, none, {}},
		{"CALIPSO length 6", HOP, {7, 6, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0}, "2001:db8::2", false,
		 DROP_REASON_IP_INHDR, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		set_limits(r.hbh_limit, 8);
		drops.clear();
		icmp6_calls.clear();
		finals.clear();
		counters before = snap();
		pkt p;
		p.first = r.hdr;
		p.ext = opts(P_FINAL, r.tlvs);
		p.dst = r.dst;
		deliver(p);
		EXPECT_EQ(finals.size(), r.delivered ? 1u : 0u);
		if (r.reason == none) {
			EXPECT_TRUE(drops.empty()) << (drops.empty() ? 0 : (int)drops[0]);
		} else {
			// A refused packet must be freed once with one reason and counted once; a second entry
			// would mean that two places dealt with the same failure.
			ASSERT_EQ(drops.size(), 1u);
			EXPECT_EQ((int)drops[0], r.reason);
			EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);
		}
		if (r.icmp.type) {
			ASSERT_EQ(icmp6_calls.size(), 1u);
			EXPECT_EQ(icmp6_calls[0], r.icmp);
		} else {
			EXPECT_TRUE(icmp6_calls.empty());
		}
	}
}

TEST_F(exthdr_test, router_alert_and_offsets_recorded)
{
	pkt p;
	p.first = HOP;
	// The hop-by-hop header lies at 40 to 47 and the destination options at 48 to 55. dst1 and
	// lastopt therefore become 48, and nhoff is 48 too because the next-header byte there names
	// the final protocol.
	p.ext = cat({opts(DST, {5, 2, 0x12, 0x34, 1, 0}), opts(P_FINAL, {0x1e, 4, 0, 0, 0, 0})});
	deliver(p);
	ASSERT_EQ(finals.size(), 1u);
	const struct inet6_skb_parm &cb = finals[0].cb;
	EXPECT_TRUE(cb.flags & IP6SKB_ROUTERALERT);
	EXPECT_TRUE(cb.flags & IP6SKB_HOPBYHOP);
	EXPECT_EQ(ntohs(cb.ra), 0x1234);
	EXPECT_EQ(cb.dst1, 48);
	EXPECT_EQ(cb.lastopt, 48);
	EXPECT_EQ(cb.nhoff, 48);
	EXPECT_EQ(finals[0].len, 8u);
}

TEST_F(exthdr_test, in_situ_oam_checked_where_enabled)
{
	__in6_dev_get(a)->cnf.ioam6_enabled = 1;
	struct row {
		const char *what;
		u8 type, remlen;
		bool delivered;
	} rows[] = {
		{"room for what it announces", 0, 0, true},
		{"free space beyond its length", 0, 1, false},
		{"another trace type is not looked at", 1, 1, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		drops.clear();
		finals.clear();
		pkt p;
		p.first = HOP;
		// The 2-byte PadN puts the option at byte 44, a multiple of 4. Its length 10 covers 2
		// bytes of option fields and the 8-byte trace header, leaving no data space; a remaining
		// length of 1 claims 4 bytes more and is refused.
		p.ext = opts(P_FINAL, {1, 0, 49, 10, 0, r.type, 0, 0, 0, r.remlen, 0, 0, 0, 0});
		deliver(p);
		EXPECT_EQ(finals.size(), r.delivered ? 1u : 0u);
		if (!r.delivered) {
			ASSERT_EQ(drops.size(), 1u);
			EXPECT_EQ(drops[0], DROP_REASON_IP_INHDR);
		}
	}
}

TEST_F(exthdr_test, jumbo_payload_checks_in_order)
{
	auto jumbo = [](u32 v) {
		// The value is written in network byte order: 70000 is 0x00011170. At byte 42 the option
		// keeps its required 4n + 2 alignment; the misaligned row puts a Pad1 in front and moves
		// it to 43.
		return opts(P_FINAL, {0xc2, 4, (u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v});
	};
	struct row {
		const char *what;
		std::vector<u8> ext;
		int plen;
		unsigned int payload, trailer;
		int reason;
		icmp6_asked icmp;
		unsigned int final_len;
	} rows[] = {
		{"length byte 3", opts(P_FINAL, {0xc2, 3, 0, 1, 0, 0}), 0, 8, 0, DROP_REASON_IP_INHDR, {}, 0},
		{"misaligned", opts(P_FINAL, {0, 0xc2, 4, 0, 1, 0x11, 0x70, 1, 5, 0, 0, 0, 0, 0}), 0, 8, 0,
		 DROP_REASON_IP_INHDR, {}, 0},
		{"jumbo 65535", jumbo(65535), 0, 8, 0, DROP_REASON_IP_INHDR, {4, 0, 44}, 0},
		{"payload length not 0", jumbo(70000), 16, 8, 0, DROP_REASON_IP_INHDR, {4, 0, 42}, 0},
		{"jumbo beyond the data", jumbo(70000), 0, 8, 0, DROP_REASON_PKT_TOO_SMALL, {}, 0},
		{"trimmed to the jumbo length", jumbo(70000), 0, 70000 - 8, 100, -1, {}, 70000 - 8},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		drops.clear();
		icmp6_calls.clear();
		finals.clear();
		pkt p;
		p.first = HOP;
		p.ext = r.ext;
		p.plen = r.plen;
		p.payload = r.payload;
		p.trailer = r.trailer;
		deliver(p);
		// Reason -1 marks the row that must be delivered; the others must not reach the final
		// handler.
		if (r.reason < 0) {
			EXPECT_TRUE(drops.empty());
			ASSERT_EQ(finals.size(), 1u);
			EXPECT_EQ(finals[0].len, r.final_len);
			EXPECT_TRUE(finals[0].cb.flags & IP6SKB_JUMBOGRAM);
		} else {
			ASSERT_EQ(drops.size(), 1u);
			EXPECT_EQ((int)drops[0], r.reason);
			EXPECT_TRUE(finals.empty());
		}
		if (r.icmp.type) {
			ASSERT_EQ(icmp6_calls.size(), 1u);
			EXPECT_EQ(icmp6_calls[0], r.icmp);
		} else {
			EXPECT_TRUE(icmp6_calls.empty());
		}
	}
}

TEST_F(exthdr_test, routing_type0_and_addresses)
{
	counters before = snap();
	// Segments left 1: not carried out, answered at the routing-type byte.
	pkt p;
	p.first = 43;
	// The pointer 42 is the header's third byte, 40 + 2, where the routing type stands.
	p.ext = rt0(P_FINAL, 0, 1, {"2001:db8::7"});
	deliver(p);
	EXPECT_TRUE(finals.empty());
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0], (icmp6_asked{4, 0, 42}));
	EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);

	// Segments left 0 behind destination options, with more after: stepped over, every place recorded.
	icmp6_calls.clear();
	p.first = DST;
	// The options take bytes 40 to 47, the 24-byte routing header 48 to 71 and the second options
	// 72 to 79. Destination options before the routing header are recorded in dst0 and those
	// behind it in dst1.
	p.ext = cat({opts(43, PAD6), rt0(DST, 0, 0, {"2001:db8::7"}), opts(P_FINAL, PAD6)});
	deliver(p);
	ASSERT_EQ(finals.size(), 1u);
	EXPECT_TRUE(icmp6_calls.empty());
	EXPECT_EQ(finals[0].cb.dst0, 40);
	EXPECT_EQ(finals[0].cb.srcrt, 48);
	EXPECT_EQ(finals[0].cb.dst1, 72);
	EXPECT_EQ(finals[0].cb.lastopt, 72);

	// Type 2 likewise.
	finals.clear();
	p.first = 43;
	p.ext = rt0(P_FINAL, 2, 0, {"2001:db8::7"});
	deliver(p);
	ASSERT_EQ(finals.size(), 1u);
	EXPECT_EQ(finals[0].cb.srcrt, 40);
	// No destination options came before this header, so dst0 keeps its zero.
	EXPECT_EQ(finals[0].cb.dst0, 0);

	// A routing header to a group is an address error.
	before = snap();
	finals.clear();
	p.ext = rt0(P_FINAL, 0, 0, {"2001:db8::7"});
	p.dst = "ff02::1";
	deliver(p);
	EXPECT_TRUE(finals.empty());
	EXPECT_EQ(diff(before, ipv6_mib::InAddrErrors), 1u);
	EXPECT_TRUE(icmp6_calls.empty());
}

TEST_F(exthdr_test, segment_routing)
{
	pkt p;
	p.first = 43;
	// Disabled on the device: dropped without an answer.
	p.ext = srh(P_FINAL, 1, {"2001:db8::f", "2001:db8::2"});
	deliver(p);
	EXPECT_TRUE(forwards.empty());
	EXPECT_TRUE(finals.empty());
	EXPECT_TRUE(icmp6_calls.empty());
	EXPECT_EQ(drops.size(), 1u);

	__in6_dev_get(a)->cnf.seg6_enabled = 1;
	counters before = snap();
	// Segments left beyond the list: answered at byte 3.
	p.ext = srh(P_FINAL, 2, {"2001:db8::f", "2001:db8::2"});
	deliver(p);
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0], (icmp6_asked{4, 0, 43}));
	EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);

	// Spent, upper layer behind: delivered with the header recorded.
	icmp6_calls.clear();
	p.ext = srh(P_FINAL, 0, {"2001:db8::2"});
	deliver(p);
	ASSERT_EQ(finals.size(), 1u);
	EXPECT_EQ(finals[0].cb.srcrt, 40);

	// Spent with IPv4 inside: decapsulated and received again as IPv4.
	finals.clear();
	// Next header 4 means IPv4 inside. The 20 payload bytes are filler rather than a real IPv4
	// header, which is enough here because the wrapped netif_rx just records what arrives.
	p.ext = srh(4, 0, {"2001:db8::2"});
	p.payload = 20;
	deliver(p);
	ASSERT_EQ(rereceived.size(), 1u);
	EXPECT_EQ(rereceived_proto[0], 0x0800);
	EXPECT_EQ(rereceived[0].size(), 20u);
	EXPECT_TRUE(finals.empty());

	// Two local segments are processed here before the remote one; each pass costs a hop.
	p.payload = 8;
	// The packet arrives for index 2. Index 1, 2001:db8::5, is local, so the header is processed
	// again here and the hop limit falls from 64 to 63; index 0, 2001:db8::f, is remote and the
	// packet goes to fwd_dst with 0 segments left. The forwarding route costs no further hop in
	// this set-up.
	p.ext = srh(P_FINAL, 2, {"2001:db8::f", "2001:db8::5", "2001:db8::2"});
	local_addrs.push_back(kfib6_addr("2001:db8::5"));
	deliver(p);
	ASSERT_EQ(forwards.size(), 1u);
	struct in6_addr want = kfib6_addr("2001:db8::f");
	EXPECT_TRUE(ipv6_addr_same(&forwards[0].daddr, &want));
	EXPECT_EQ(forwards[0].hop_limit, 63);
	EXPECT_EQ(forwards[0].bytes[40 + 3], 0); // segments left

	// Hop limit 1 with a local next segment: Time Exceeded.
	forwards.clear();
	before = snap();
	// The same two-pass route, but the second local pass would use up the last hop, so the packet
	// is refused before it can reach the remote segment.
	p.hop_limit = 1;
	deliver(p);
	EXPECT_TRUE(forwards.empty());
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0], (icmp6_asked{3, 0, 0}));
	EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);

	// An error route takes the packet.
	icmp6_calls.clear();
	drops.clear();
	route_error = true;
	p.hop_limit = 64;
	deliver(p);
	EXPECT_TRUE(forwards.empty());
	EXPECT_EQ(drops.size(), 1u);
}

/* An RPL header listing addrs, compressed against daddr. */
std::vector<u8> rpl(u8 next, u8 segs_left, const char *daddr, std::vector<const char *> addrs)
{
	// Both buffers start zeroed. The output has 8 bytes more than the uncompressed header, and the
	// vector is cut afterwards to the length the compressed header states.
	std::vector<u8> full(8 + 16 * addrs.size(), 0), out(full.size() + 8, 0);
	auto *e = (struct ipv6_rpl_sr_hdr *)full.data();
	e->nexthdr = next;
	e->type = 3;
	// The value is stored unchecked, so a test can build a header that claims more segments than
	// it lists.
	e->segments_left = segs_left;
	for (size_t i = 0; i < addrs.size(); i++) {
		struct in6_addr x = kfib6_addr(addrs[i]);
		memcpy(e->addrs + 16 * i, &x, 16);
	}
	struct in6_addr d = kfib6_addr(daddr);
	auto *c = (struct ipv6_rpl_sr_hdr *)out.data();
	// The count passed is the index of the last address, because that one has a prefix length of
	// its own (CmprE) apart from the others (CmprI). The list must therefore not be empty.
	rpl_srh_compress(c, e, &d, (unsigned char)(addrs.size() - 1));
	out.resize(ipv6_optlen(c));
	return out;
}

TEST_F(exthdr_test, rpl_source_routes)
{
	pkt p;
	p.first = 43;
	// Both addresses share 15 bytes with the destination, so each shrinks to one byte: 8 + 2
	// bytes, padded to 16.
	p.ext = rpl(P_FINAL, 2, "2001:db8::2", {"2001:db8::3", "2001:db8::9"});
	deliver(p);
	EXPECT_TRUE(forwards.empty()); // disabled
	EXPECT_EQ(drops.size(), 1u);

	__in6_dev_get(a)->cnf.rpl_seg_enabled = 1;
	// The next address swaps into the destination and the list is compressed against it.
	deliver(p);
	ASSERT_EQ(forwards.size(), 1u);
	const forwarded &f = forwards[0];
	struct in6_addr want = kfib6_addr("2001:db8::3");
	EXPECT_TRUE(ipv6_addr_same(&f.daddr, &want));
	ASSERT_EQ(f.bytes.size(), 40u + 16 + 8);
	std::vector<u8> hdr(f.bytes.begin() + 40, f.bytes.begin() + 48);
	// Length 1 means 16 bytes, type 3, one segment left. 0xff says that 15 leading bytes are left
	// out of every address, and 0x60 that 6 padding bytes follow the two that remain.
	EXPECT_EQ(hdr, (std::vector<u8>{P_FINAL, 1, 3, 1, 0xff, 0x60, 0, 0}));
	EXPECT_EQ(f.bytes[48], 0x02); // the old destination, compressed
	EXPECT_EQ(f.bytes[49], 0x09);
	// The 16-byte header and 8 payload bytes; the field has to be written again after
	// recompression because the header's size may change.
	EXPECT_EQ(f.bytes[5], 24); // payload length
	EXPECT_EQ(f.hop_limit, 64);

	// A size that does not divide into addresses: dropped without an answer.
	forwards.clear();
	drops.clear();
	std::vector<u8> bad = p.ext;
	bad[4] = 0xe0; // CmprI 14, CmprE 0: 8 - 6 - 16 < 0
	p.ext = bad;
	deliver(p);
	EXPECT_TRUE(forwards.empty());
	EXPECT_TRUE(icmp6_calls.empty());
	EXPECT_EQ(drops.size(), 1u);

	// An address of this host in the list: a loop, answered with pointer 0.
	p.ext = rpl(P_FINAL, 2, "2001:db8::2", {"2001:db8::3", "2001:db8::2"});
	deliver(p);
	EXPECT_TRUE(forwards.empty());
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0], (icmp6_asked{4, 0, 0}));

	// Segments left beyond the list.
	icmp6_calls.clear();
	p.ext = rpl(P_FINAL, 3, "2001:db8::2", {"2001:db8::3", "2001:db8::9"});
	deliver(p);
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0], (icmp6_asked{4, 0, 43}));

	// A multicast next hop is dropped.
	icmp6_calls.clear();
	forwards.clear();
	p.ext = rpl(P_FINAL, 2, "2001:db8::2", {"ff02::1", "2001:db8::9"});
	deliver(p);
	EXPECT_TRUE(forwards.empty());
	EXPECT_TRUE(icmp6_calls.empty());

	// Spent: stepped over.
	p.ext = rpl(P_FINAL, 0, "2001:db8::2", {"2001:db8::3"});
	deliver(p);
	ASSERT_EQ(finals.size(), 1u);
	EXPECT_EQ(finals[0].cb.srcrt, 40);

	// Spent with IPv6 inside: decapsulated and received again as IPv6.
	p.ext = rpl(41, 0, "2001:db8::2", {"2001:db8::3"});
	// 40 bytes is the size of an IPv6 fixed header. The filler in it is not parsed here, since the
	// wrapped netif_rx records the packet instead of receiving it.
	p.payload = 40;
	deliver(p);
	ASSERT_EQ(rereceived.size(), 1u);
	EXPECT_EQ(rereceived_proto[0], 0x86DD);
	EXPECT_EQ(rereceived[0].size(), 40u);
	// Still the one delivery from the spent header above: the inner packet went to netif_rx and
	// not to the final handler.
	EXPECT_EQ(finals.size(), 1u);
}

TEST_F(exthdr_test, rpl_header_that_grows_keeps_room_for_the_link_header)
{
	__in6_dev_get(a)->cnf.rpl_seg_enabled = 1;
	pkt p;
	p.first = 43;
	// The next hop shares one byte with the destination, the last address 15:
	// compressed against the next hop the header grows from 24 to 40 bytes.
	p.ext = rpl(P_FINAL, 2, "2001:db8::2", {"20ff::3", "2001:db8::9"});
	ASSERT_EQ(p.ext.size(), 24u);
	struct sk_buff *plain = frame(p, a);
	// The packet behind a 14-byte link header and the 2 bytes a driver leaves
	// before it: the grown headers fit the room, the link header no longer.
	const std::vector<u8> link = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x86, 0xdd};
	// The front room is exactly 2 + 14 bytes, equal to the 16 by which the header grows. The
	// larger buffer made by frame would leave enough space and miss the case.
	struct sk_buff *skb = alloc_skb(2 + 14 + plain->len, GFP_KERNEL);
	ASSERT_TRUE(skb);
	skb_reserve(skb, 2);
	memcpy(skb_put(skb, 14), link.data(), 14);
	// The link header's place has to be noted before skb_pull moves data past it.
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	memcpy(skb_put(skb, plain->len), plain->data, plain->len);
	skb_reset_network_header(skb);
	// Set by hand because the packet enters at ip6_rcv_core, past the device code that would
	// normally fill it in; it tells how many link-layer bytes must be kept.
	skb->mac_len = 14;
	skb->dev = a;
	skb->pkt_type = PKT_TYPE_HOST;
	skb->protocol = htons(0x86DD);
	consume_skb(plain);
	ASSERT_EQ(skb_headroom(skb), 2u + 14);
	rcu_read_lock();
	skb = ip6_rcv_core(skb, skb->dev, net);
	if (skb)
		ip6_input_finish(net, nullptr, skb);
	rcu_read_unlock();
	ASSERT_EQ(forwards.size(), 1u);
	EXPECT_EQ(forwards[0].bytes.size(), 40u + 40 + 8);
	EXPECT_FALSE(forwards[0].link_outside) << "the link header was moved before the buffer's head";
	// The bytes themselves must survive as well, since a header that lies inside the buffer could
	// still have been overwritten by the grown one.
	EXPECT_EQ(forwards[0].link, link);
}

TEST_F(exthdr_test, no_next_header_consumes)
{
	counters before = snap();
	pkt p;
	p.first = DST;
	// Next header 59 says that nothing follows. The 8 payload bytes behind it are ignored, and the
	// packet is consumed as delivered rather than dropped.
	p.ext = opts(59, PAD6);
	deliver(p);
	EXPECT_TRUE(drops.empty());
	EXPECT_TRUE(finals.empty());
	EXPECT_TRUE(icmp6_calls.empty());
	EXPECT_EQ(diff(before, ipv6_mib::InDelivers), 1u);
}

TEST_F(exthdr_test, handlers_install_in_order_and_leave)
{
	EXPECT_EQ(inet6_protos[43]->handler, ipv6_rthdr_receive);
	EXPECT_EQ(inet6_protos[60]->handler, ipv6_destopt_receive);
	EXPECT_EQ(inet6_protos[59]->handler, ipv6_nodata_receive);
	for (int n : {43, 60, 59}) {
		EXPECT_TRUE(inet6_protos[n]->flags & INET6_PROTO_NOPOLICY);
		EXPECT_FALSE(inet6_protos[n]->err_handler);
	}
	// A second set-up finds the slots taken and leaves the first in place.
	EXPECT_EQ(ipv6_exthdr_handlers_init(), -1);
	EXPECT_EQ(inet6_protos[43]->handler, ipv6_rthdr_receive);
}

} // namespace
