// Local segment behaviours: which configurations each behaviour refuses,
// dumps that rebuild equal states, and crafted packets through End, End.X,
// End.T, End.DX6, End.DX4, End.DT6, End.B6 and End.B6.Encaps, the PSP and
// compressed-segment flavours and the counters. Route lookups are scripted:
// each answers with a record route whose input keeps the packet.
#include "ktest.h"
#include "net/ipv6/seg6_env.h"
#include <net/ip6_fib.h>
#include <net/l3mdev.h>
#include <zelvo/slab.h>

namespace {

// One entry per scripted lookup, in call order. A hook stores zero in the fields it has no value
// for, so a test can compare flags and table without asking which hook ran.
struct lookup_seen {
	int kind; // 0 input lookup, 1 table lookup, 4 IPv4 input
	struct in6_addr daddr;
	u8 flags;
	// 100 only when the lookup was handed table100 itself; any other table, and every lookup that
	// names no table, leaves 0.
	u32 table;
	__be32 daddr4;
};
// The hooks only append. SetUp empties the list, and a test that runs several packets must empty
// it again before it counts entries or reads them by index.
std::vector<lookup_seen> lookups;
struct rt6_info fwd_rt, lo_rt;
struct dst_entry v4_dst;
struct fib6_table table100;
// Picks the route both IPv6 hooks answer with: false gives fwd_rt on device b, true gives lo_rt on
// the loopback device, which stands for local delivery.
bool answer_loopback;

struct finished {
	std::string bytes;
	struct dst_entry *dst;
};
std::vector<finished> finishes;
// End of the road for a packet: it is the input handler of all three scripted routes. The packet
// belongs to the handler, so it is freed here once its bytes and route are noted.
int record_input(struct sk_buff *skb)
{
	// Both values are read out of the packet, so this has to come before the free.
	finishes.push_back({seg6_net_bytes(skb), skb_dst(skb)});
	kfree_skb(skb);
	return 0;
}

// Hands out a static route with a reference taken on it, as a real lookup does, so that the code
// under test can release its route in the normal way.
struct rt6_info *answer()
{
	struct rt6_info *rt = answer_loopback ? &lo_rt : &fwd_rt;
	(void)dst_hold_live(&rt->dst);
	return rt;
}

} // namespace

// The linker's wrap option sends calls of the mangled name here. The symbol spells out the
// parameter types, so a change to the real function's signature must be repeated in this name or
// the hook no longer takes effect.
extern "C" struct rt6_info *__wrap__Z22ip6_route_input_lookupP13net_namespaceP10net_deviceP6flowi6PK7sk_buffi(
	struct net_namespace *, struct net_device *, struct flowi6 *fl6, const struct sk_buff *, int)
{
	lookups.push_back({0, fl6->daddr, fl6->common.flags, 0, 0});
	return answer();
}
extern "C" struct rt6_info *__wrap__Z13ip6_pol_routeP13net_namespaceP10fib6_tableiP6flowi6PK7sk_buffi(
	struct net_namespace *, struct fib6_table *t, int, struct flowi6 *fl6, const struct sk_buff *, int)
{
	// The table pointer is turned back into a number here, because table100 is a blank object
	// whose own fields say nothing.
	lookups.push_back({1, fl6->daddr, fl6->common.flags, t == &table100 ? 100u : 0u, 0});
	return answer();
}
extern "C" struct fib6_table *__real__Z14fib6_get_tableP13net_namespacej(struct net_namespace *, u32);
extern "C" struct fib6_table *__wrap__Z14fib6_get_tableP13net_namespacej(struct net_namespace *net, u32 id)
{
	// Only id 100 is scripted. Other ids go to the real function, so tables that the environment
	// itself uses keep working.
	return id == 100 ? &table100 : __real__Z14fib6_get_tableP13net_namespacej(net, id);
}
// Stands in for IPv4 input routing: it notes the address it was asked to route to and attaches
// v4_dst, whose input handler then records the packet. The noted address is what separates a
// configured next hop from the inner destination.
extern "C" int __wrap__Z20ip_route_input_norefP7sk_buffjjhP10net_device(struct sk_buff *skb, __be32 daddr, __be32,
									  u8, struct net_device *)
{
	lookups.push_back({4, {}, 0, 0, daddr});
	skb_dst_set_noref(skb, &v4_dst);
	return 0;
}

namespace {

// Segment lists in these tests are written in header order, entry 0 being the last one visited:
// {S0, S1, S2} with 2 segments left is at S2 and goes to S1 next.
const char *S0 = "2001:db8::10", *S1 = "2001:db8::11", *S2 = "2001:db8::12";

// The a_ helpers return encoded attributes as strings, so a configuration is the plain
// concatenation of its parts and a nest is an attribute around such a string.
std::string a_u32(int type, u32 v) { return nl_attr((u16)type, nl_u32(v)); }
std::string a_addr6(int type, const char *s)
{
	struct in6_addr a = kfib6_addr(s);
	return nl_attr((u16)type, seg6_bytes(&a, 16));
}
// With errors false the third counter is left out, which gives the incomplete nest that
// build_refusals expects to be refused.
std::string a_counters(bool errors = true)
{
	u64 z = 0;
	std::string in = nl_attr(SEG6L_CNT_A_PACKETS, seg6_bytes(&z, 8)) + nl_attr(SEG6L_CNT_A_BYTES, seg6_bytes(&z, 8));
	if (errors)
		in += nl_attr(SEG6L_CNT_A_ERRORS, seg6_bytes(&z, 8));
	return nl_attr(SEG6L_A_COUNTERS, in);
}
// A negative length means the attribute is not sent at all, which differs from sending 0: the
// behaviour then falls back on its own default lengths.
std::string a_flavours(u32 ops, int block = -1, int func = -1)
{
	std::string in = nl_attr(SEG6L_FLV_A_OPS, nl_u32(ops));
	if (block >= 0)
		in += nl_attr(SEG6L_FLV_A_BLOCK_BITS, std::string(1, (char)block));
	if (func >= 0)
		in += nl_attr(SEG6L_FLV_A_FUNC_BITS, std::string(1, (char)func));
	return nl_attr(SEG6L_A_FLAVOURS, in);
}

// Turns attribute strings into behaviour states, hangs a state on the route sid and feeds packets
// through the input function. What became of a packet is read from the return value, lookups and
// finishes.
struct seg6_local : seg6_env {
	struct dst_ops ops = {};
	struct dst_entry sid = {};
	// Owns each state that build() made; TearDown destroys and frees them, so a test must not do
	// so itself.
	std::vector<struct lwtunnel_state *> states;

	void SetUp() override
	{
		seg6_env::SetUp();
		lookups.clear();
		finishes.clear();
		answer_loopback = false;
		// The routes are file-level objects but point at ops, a member of the fixture, so they
		// have to be filled in anew for every test.
		for (struct rt6_info *rt : {&fwd_rt, &lo_rt}) {
			*rt = {};
			rt->dst.ops = &ops;
			rt->dst.input = record_input;
		}
		fwd_rt.dst.dev = b;
		lo_rt.dst.dev = lo;
		v4_dst = {};
		v4_dst.ops = &ops;
		v4_dst.dev = b;
		v4_dst.input = record_input;
		sid.dev = lo;
		sid.ops = &ops;
	}
	void TearDown() override
	{
		for (auto *s : states) {
			// Destroying releases what the state holds and still needs its memory; the free then
			// gives back the state itself.
			seg6_local_destroy_state(s);
			kfree(s);
		}
		states.clear();
		seg6_env::TearDown();
	}
	// Wraps attrs in the encapsulation nest and builds a state from it. On failure *out is null,
	// since ts starts out null, and nothing is kept for TearDown. Family 10 is AF_INET6.
	int build(const std::string &attrs, struct lwtunnel_state **out = nullptr, unsigned int family = 10)
	{
		std::string nest = seg6_encap_nest(attrs);
		struct lwtunnel_state *ts = nullptr;
		// Cleared for each build, so that msg() can't return the text of an earlier refusal.
		ack = {};
		int err = seg6_local_build_state(net, (struct nlattr *)nest.data(), family, nullptr, &ts, &ack);
		if (!err)
			states.push_back(ts);
		if (out)
			*out = ts;
		return err;
	}
	// No message reads as the empty string, so a row of build_refusals with an empty message
	// asserts that none was given.
	std::string msg() const { return ack._msg ? ack._msg : ""; }
	// A packet to a local segment served by the behaviour of attrs: its result.
	int run(const std::string &attrs, const std::string &bytes)
	{
		struct lwtunnel_state *ts = nullptr;
		EXPECT_EQ(build(attrs, &ts), 0) << msg();
		// The tests compare results with 0 or a negative error, so 1 makes the caller's own check
		// fail as well.
		if (!ts)
			return 1;
		return run_on(ts, bytes);
	}
	int run_on(struct lwtunnel_state *ts, const std::string &bytes)
	{
		// The input function finds its state through the packet's route, so the one shared sid is
		// pointed at ts before the packet is handed in.
		sid.lwt = ts;
		struct sk_buff *skb = seg6_packet(bytes, a);
		// Attached without a reference, because sid is a member of the fixture and is not meant to
		// be released by the packet.
		skb_dst_set_noref(skb, &sid);
		return seg6_local_input(skb);
	}
	static struct in6_addr daddr_of(const std::string &bytes)
	{
		// The destination follows 8 fixed bytes and the 16 of the source address.
		struct in6_addr d;
		memcpy(&d, bytes.data() + 24, 16);
		return d;
	}
	// A packet to dst with a header listing segs, then an upper-layer payload.
	static std::string with_srh(const char *dst, const std::vector<const char *> &segs, u8 left, u8 next = 59,
				    const std::string &payload = "PAYL")
	{
		// Nothing here ties dst to the list. For a packet that is really at its active segment the
		// caller passes dst equal to segs[left].
		std::string srh = seg6_make_srh(segs, left, next);
		return seg6_ip6("2001:db8::a", dst, 43, srh.size() + payload.size()) + srh + payload;
	}
};

bool same6(const struct in6_addr &x, const char *text)
{
	struct in6_addr y = kfib6_addr(text);
	return ipv6_addr_same(&x, &y);
}
#define EXPECT_ADDR(addr, text) EXPECT_TRUE(same6((addr), text)) << text

// Each row is one configuration with the error and message it must give. The length rows fail for
// different reasons: 64 + 72 = 136 bits is more than the 128 of an address, and 12 bits is no
// whole number of bytes.
TEST_F(seg6_local, build_refusals)
{
	std::string end = a_u32(SEG6L_A_ACTION, SEG6L_END);
	struct row {
		const char *what;
		std::string attrs;
		int err;
		const char *message;
	} rows[] = {
		{"no action", "", -EINVAL, ""},
		{"action 11", a_u32(SEG6L_A_ACTION, 11), -EINVAL, ""},
		{"action 0", a_u32(SEG6L_A_ACTION, 0), -EINVAL, ""},
		{"End.X without next hop", a_u32(SEG6L_A_ACTION, SEG6L_END_X), -EINVAL, ""},
		{"End.DT6 with both tables",
		 a_u32(SEG6L_A_ACTION, SEG6L_END_DT6) + a_u32(SEG6L_A_TABLE, 100) + a_u32(SEG6L_A_VRF_TABLE, 10), -EINVAL,
		 "table or vrftable must be specified"},
		{"End.DT6 with neither", a_u32(SEG6L_A_ACTION, SEG6L_END_DT6), -EINVAL, "table or vrftable must be specified"},
		{"flavours on End.T", a_u32(SEG6L_A_ACTION, SEG6L_END_T) + a_u32(SEG6L_A_TABLE, 100) + a_flavours(SEG6L_FLV_PSP),
		 -EOPNOTSUPP, "Unsupported Flavor operation(s)"},
		{"End.X with PSP", a_u32(SEG6L_A_ACTION, SEG6L_END_X) + a_addr6(SEG6L_A_NEXTHOP6, S1) + a_flavours(SEG6L_FLV_PSP),
		 -EOPNOTSUPP, "Unsupported Flavor operation(s)"},
		{"block 64 + function 72", end + a_flavours(SEG6L_FLV_CSID, 64, 72), -EINVAL,
		 "Invalid Locator Block/Node Function lengths"},
		{"block 12", end + a_flavours(SEG6L_FLV_CSID, 12), -EINVAL, "Invalid Locator Block/Node Function lengths"},
		{"flavours without operations", end + nl_attr(SEG6L_A_FLAVOURS, ""), -EINVAL, ""},
		{"counters without errors", end + a_counters(false), -EINVAL, ""},
		{"IPv4 next hop of 3 bytes", a_u32(SEG6L_A_ACTION, SEG6L_END_DX4) + nl_attr(SEG6L_A_NEXTHOP4, "abc"), -EINVAL, ""},
		{"header too short", a_u32(SEG6L_A_ACTION, SEG6L_END_B6) + nl_attr(SEG6L_A_SRH, std::string(16, '\0')), -EINVAL,
		 ""},
		{"BPF program: no descriptors yet",
		 a_u32(SEG6L_A_ACTION, SEG6L_END_BPF) +
			 nl_attr(SEG6L_A_BPF, nl_attr(SEG6L_BPF_A_FD, nl_u32(3)) + nl_attr(SEG6L_BPF_A_NAME, nl_str("p"))),
		 -EBADF, ""},
		{"End.DT4 without a VRF lookup", a_u32(SEG6L_A_ACTION, SEG6L_END_DT4) + a_u32(SEG6L_A_VRF_TABLE, 10), -EINVAL,
		 ""},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(build(r.attrs), r.err);
		EXPECT_EQ(msg(), r.message);
	}
	EXPECT_EQ(build(end, nullptr, 2), -EINVAL) << "IPv4 routes have no local segments";
}

// A dump is fed back in as a configuration and must compare equal to its source. Each state must
// also differ from all built before it, so a comparison that always answered "equal" would fail
// too.
TEST_F(seg6_local, dumps_rebuild_equal_states)
{
	std::string srh = seg6_make_srh({S0, S1}, 1);
	std::string cases[] = {
		a_u32(SEG6L_A_ACTION, SEG6L_END),
		a_u32(SEG6L_A_ACTION, SEG6L_END) + a_counters() + a_flavours(SEG6L_FLV_CSID, 48, 16),
		a_u32(SEG6L_A_ACTION, SEG6L_END) + a_flavours(SEG6L_FLV_PSP),
		a_u32(SEG6L_A_ACTION, SEG6L_END_X) + a_addr6(SEG6L_A_NEXTHOP6, S1),
		a_u32(SEG6L_A_ACTION, SEG6L_END_T) + a_u32(SEG6L_A_TABLE, 100) + a_counters(),
		a_u32(SEG6L_A_ACTION, SEG6L_END_DX2) + a_u32(SEG6L_A_OUT_IF, 7),
		a_u32(SEG6L_A_ACTION, SEG6L_END_DX4) + nl_attr(SEG6L_A_NEXTHOP4, nl_u32(htonl(0x0a000001))),
		a_u32(SEG6L_A_ACTION, SEG6L_END_DT6) + a_u32(SEG6L_A_TABLE, 100),
		a_u32(SEG6L_A_ACTION, SEG6L_END_B6) + nl_attr(SEG6L_A_SRH, srh),
		a_u32(SEG6L_A_ACTION, SEG6L_END_B6_ENCAPS) + nl_attr(SEG6L_A_SRH, srh),
	};
	std::vector<struct lwtunnel_state *> built;
	for (auto &attrs : cases) {
		struct lwtunnel_state *ts = nullptr, *again = nullptr;
		ASSERT_EQ(build(attrs, &ts), 0) << msg();
		EXPECT_EQ(ts->type, LWTUNNEL_ENCAP_SEG6_LOCAL);
		EXPECT_EQ(ts->flags, LWTUNNEL_STATE_INPUT_REDIRECT);
		struct sk_buff *m = alloc_skb(2048, GFP_KERNEL);
		ASSERT_EQ(seg6_local_fill_encap(m, ts), 0);
		std::string dumped = seg6_bytes(m->data, m->len);
		// The announced size is used to reserve room before dumping, so it may be too large but
		// never smaller than what is written.
		EXPECT_GE(seg6_local_encap_size(ts), (int)m->len);
		kfree_skb(m);
		// The dump holds the bare attributes without the outer nest, which is the form build()
		// takes.
		ASSERT_EQ(build(dumped, &again), 0);
		EXPECT_EQ(seg6_local_cmp_encap(ts, again), 0);
		for (auto *other : built)
			EXPECT_NE(seg6_local_cmp_encap(ts, other), 0);
		built.push_back(ts);
	}
	// The announced sizes: action 8, header 12 + 8 x extension length, addresses 8 or 20, counters 40, flavours 12 (+16).
	EXPECT_EQ(seg6_local_encap_size(built[0]), 8);
	// Counters: a 4-byte nest header and three 12-byte attributes make 40. Flavours: a 4-byte nest
	// header, 8 for the operations and 8 for each of the two lengths make 28.
	EXPECT_EQ(seg6_local_encap_size(built[1]), 8 + 40 + 28);
	EXPECT_EQ(seg6_local_encap_size(built[3]), 8 + 20);
	// Two 16-byte segments give an extension length of 4, so 32 bytes; the 12 are the 4-byte
	// attribute header and the 8 fixed bytes of the segment header.
	EXPECT_EQ(seg6_local_encap_size(built[8]), 8 + 4 * 8 + 12);
	EXPECT_EQ(built[0]->headroom, 0);
	// Inserting a policy pushes its 40 bytes, 8 + 2 x 16. Encapsulating pushes an outer IPv6
	// header of another 40 as well.
	EXPECT_EQ(built[8]->headroom, 40);
	EXPECT_EQ(built[9]->headroom, 40 + 40);
}

// The three behaviours share one step, from 2 segments left to 1 with S1 as the new destination,
// and differ only in how the route is then found: by destination, by configured next hop or in a
// given table.
TEST_F(seg6_local, end_x_t_advance_and_route)
{
	std::string pkt = with_srh(S2, {S0, S1, S2}, 2);
	struct row {
		const char *what;
		std::string attrs;
		int kind;
		const char *flow_daddr;
		u8 flags;
		u32 table;
	} rows[] = {
		{"End", a_u32(SEG6L_A_ACTION, SEG6L_END), 0, S1, 0, 0},
		{"End.X", a_u32(SEG6L_A_ACTION, SEG6L_END_X) + a_addr6(SEG6L_A_NEXTHOP6, "fe80::1"), 0, "fe80::1",
		 FLOW_FLAG_OWN_NEXTHOP, 0},
		{"End.T", a_u32(SEG6L_A_ACTION, SEG6L_END_T) + a_u32(SEG6L_A_TABLE, 100), 1, S1, 0, 100},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.what);
		lookups.clear();
		finishes.clear();
		EXPECT_EQ(run(r.attrs, pkt), 0);
		ASSERT_EQ(lookups.size(), 1u);
		EXPECT_EQ(lookups[0].kind, r.kind);
		EXPECT_ADDR(lookups[0].daddr, r.flow_daddr);
		EXPECT_EQ(lookups[0].flags, r.flags);
		EXPECT_EQ(lookups[0].table, r.table);
		ASSERT_EQ(finishes.size(), 1u);
		EXPECT_EQ(finishes[0].dst, &fwd_rt.dst);
		// What was looked up and what the packet says can differ: for End.X the lookup asks for
		// fe80::1 while the header still names S1.
		EXPECT_ADDR(daddr_of(finishes[0].bytes), S1);
		EXPECT_EQ(finishes[0].bytes[40 + 3], 1) << "segments left";
	}
	// Without an active header the packet goes.
	lookups.clear();
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END), with_srh(S0, {S0, S1, S2}, 0)), -EINVAL);
	EXPECT_TRUE(lookups.empty());
	// A route that would deliver here is swapped for the blackhole one.
	answer_loopback = true;
	finishes.clear();
	run(a_u32(SEG6L_A_ACTION, SEG6L_END), pkt);
	// lo_rt records its packets just as fwd_rt does, so an empty list shows that the packet
	// reached neither.
	EXPECT_EQ(finishes.size(), 0u);
}

TEST_F(seg6_local, decapsulating_behaviours)
{
	std::string inner = seg6_ip6("2001:db8::c", "2001:db8::d", 59, 4) + "PAYL";
	// One segment and none left: this is the end of the path, where taking off the outer headers
	// is allowed. Next header 41 announces an IPv6 packet inside.
	std::string srh = seg6_make_srh({S0}, 0, 41);
	std::string outer = seg6_ip6("2001:db8::a", S0, 43, srh.size() + inner.size()) + srh + inner;

	// End.DX6 with an all-zero next hop routes on the inner destination.
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_DX6) + a_addr6(SEG6L_A_NEXTHOP6, "::"), outer), 0);
	ASSERT_EQ(finishes.size(), 1u);
	// The outer header and the segment header are both gone, and the inner packet is untouched,
	// its hop limit included.
	EXPECT_EQ(finishes[0].bytes, inner);
	ASSERT_EQ(lookups.size(), 1u);
	EXPECT_ADDR(lookups[0].daddr, "2001:db8::d");
	EXPECT_EQ(lookups[0].flags, 0);

	// A header that still has segments to visit is not decapsulated.
	lookups.clear();
	std::string live = seg6_make_srh({S0, S1}, 1, 41);
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_DX6) + a_addr6(SEG6L_A_NEXTHOP6, S1),
		      seg6_ip6("2001:db8::a", S0, 43, live.size() + inner.size()) + live + inner),
		  -EINVAL);
	EXPECT_TRUE(lookups.empty());

	// End.DT6 in legacy mode looks up its table and may deliver locally.
	lookups.clear();
	finishes.clear();
	answer_loopback = true;
	// The same loopback answer makes End drop its packet, but a decapsulated packet may be meant
	// for this host.
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_DT6) + a_u32(SEG6L_A_TABLE, 100), outer), 0);
	ASSERT_EQ(finishes.size(), 1u);
	EXPECT_EQ(finishes[0].dst, &lo_rt.dst);
	EXPECT_EQ(lookups[0].table, 100u);
	answer_loopback = false;

	// End.DX4: the configured next hop, else the inner destination.
	std::string v4(24, '\0');
	// Version 4 with a header of 5 words. Apart from the destination at byte 16 the packet stays
	// zero.
	v4[0] = 0x45;
	u32 dst4 = htonl(0xc0000205);
	memcpy(&v4[16], &dst4, 4);
	std::string srh4 = seg6_make_srh({S0}, 0, 4);
	std::string outer4 = seg6_ip6("2001:db8::a", S0, 43, srh4.size() + v4.size()) + srh4 + v4;
	lookups.clear();
	finishes.clear();
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_DX4) + nl_attr(SEG6L_A_NEXTHOP4, nl_u32(htonl(0x0a000001))), outer4),
		  0);
	// A next hop of 0 means none is configured, so the second lookup has to ask for the inner
	// destination.
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_DX4) + nl_attr(SEG6L_A_NEXTHOP4, nl_u32(0)), outer4), 0);
	ASSERT_EQ(lookups.size(), 2u);
	EXPECT_EQ(lookups[0].daddr4, htonl(0x0a000001));
	EXPECT_EQ(lookups[1].daddr4, dst4);
	ASSERT_EQ(finishes.size(), 2u);
	EXPECT_EQ(finishes[0].bytes, v4);
}

// One obstacle at a time: each setting is put back before the next is tried, so a refusal can only
// come from the one under test, and the last run shows that the same packet passes when none is
// left.
TEST_F(seg6_local, end_dx2_refuses_unusable_devices)
{
	// A 14-byte Ethernet header and 46 bytes of payload, 60 in all. Next header 143 below
	// announces an Ethernet frame.
	std::string frame(14, '\x11');
	frame[12] = 0x08; // type 0x0800
	frame[13] = 0x00;
	frame += std::string(46, '\0');
	std::string srh = seg6_make_srh({S0}, 0, 143);
	std::string pkt = seg6_ip6("2001:db8::a", S0, 43, srh.size() + frame.size()) + srh + frame;
	std::string attrs = a_u32(SEG6L_A_ACTION, SEG6L_END_DX2) + a_u32(SEG6L_A_OUT_IF, (u32)b->ifindex);

	EXPECT_EQ(run(attrs, pkt), -EINVAL) << "device down";
	open_devices();
	u16 type = b->type;
	b->type = 768;
	EXPECT_EQ(run(attrs, pkt), -EINVAL) << "not Ethernet";
	b->type = type;
	u32 mtu = b->mtu;
	b->mtu = 40;
	EXPECT_EQ(run(attrs, pkt), -EINVAL) << "inner frame above the MTU";
	b->mtu = mtu;
	std::string short_type = pkt;
	// The field becomes 0x0500, which is below 0x0600, where type values begin.
	short_type[40 + srh.size() + 12] = 0x05; // a length field, not a type
	EXPECT_EQ(run(attrs, short_type), -EINVAL);
	EXPECT_TRUE(finishes.empty() && lookups.empty());
	// Up, Ethernet, room enough: the frame leaves through the device.
	EXPECT_EQ(run(attrs, pkt), 0);
}

// A VRF of table 10 on device b: it takes every decapsulated packet as its own.
struct net_device *vrf_dev;
// The table-to-device resolver the test registers. It answers only for table 10 and only while
// vrf_dev is set, so table 11 gives the -ENODEV that the first build expects.
int vrf_of_table(struct net_namespace *, u32 table) { return table == 10 && vrf_dev ? vrf_dev->ifindex : -ENODEV; }
u16 vrf_family_seen;
// Moves the packet onto the master device, in both places that name the input device, and gives it
// back so that processing continues there.
struct sk_buff *vrf_receive(struct net_device *dev, struct sk_buff *skb, u16 family)
{
	vrf_family_seen = family;
	skb->dev = dev;
	IP6CB(skb)->iif = dev->ifindex;
	return skb;
}
const struct l3mdev_master_ops vrf_ops = {nullptr, vrf_receive, nullptr, nullptr};

// Device b plays the master. The resolver serves at build time, the receive operation at packet
// time, so each can be made to fail separately.
TEST_F(seg6_local, vrf_modes_deliver_through_the_master)
{
	ASSERT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_ROUTE_DOMAIN, vrf_of_table), 0);
	vrf_dev = b;
	u64 flags = b->priv_flags;
	b->priv_flags |= PRIV_L3MDEV_MASTER;
	b->l3_master_ops = &vrf_ops;

	EXPECT_EQ(build(a_u32(SEG6L_A_ACTION, SEG6L_END_DT6) + a_u32(SEG6L_A_VRF_TABLE, 11)), -ENODEV);
	EXPECT_EQ(msg(), "Table has no associated VRF device");

	std::string inner = seg6_ip6("2001:db8::c", "2001:db8::d", 59, 4) + "PAYL";
	std::string srh = seg6_make_srh({S0}, 0, 41);
	std::string outer = seg6_ip6("2001:db8::a", S0, 43, srh.size() + inner.size()) + srh + inner;
	for (int action : {SEG6L_END_DT6, SEG6L_END_DT46}) {
		SCOPED_TRACE(action);
		finishes.clear();
		lookups.clear();
		vrf_family_seen = 0;
		EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, (u32)action) + a_u32(SEG6L_A_VRF_TABLE, 10), outer), 0) << msg();
		EXPECT_EQ(vrf_family_seen, 10);
		ASSERT_EQ(finishes.size(), 1u);
		EXPECT_EQ(finishes[0].bytes, inner);
		ASSERT_EQ(lookups.size(), 1u);
		EXPECT_EQ(lookups[0].kind, 0) << "the input lookup, now on the VRF device";
	}
	// Without the master's receive operation the packet goes.
	b->l3_master_ops = nullptr;
	finishes.clear();
	// The state still builds, since table 10 still resolves to b; the refusal comes only when a
	// packet arrives.
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_DT6) + a_u32(SEG6L_A_VRF_TABLE, 10), outer), -EINVAL);
	EXPECT_TRUE(finishes.empty());

	b->priv_flags = flags;
	vrf_dev = nullptr;
	// The registration lives outside the fixture, so nothing else would withdraw it.
	l3mdev_table_lookup_unregister(L3MDEV_TYPE_ROUTE_DOMAIN, vrf_of_table);
}

TEST_F(seg6_local, binding_behaviours_push_a_policy)
{
	std::string pkt = with_srh(S1, {S0, S1}, 1);
	// Entry 0 is a placeholder that End.B6 overwrites with the packet's own destination, so the
	// packet returns to S1 after the policy. With 2 left, the first stop is the address ending in
	// 22.
	std::string policy = seg6_make_srh({"::", "2001:db8::21", "2001:db8::22"}, 2);

	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_B6) + nl_attr(SEG6L_A_SRH, policy), pkt), 0);
	ASSERT_EQ(finishes.size(), 1u);
	const std::string &b6 = finishes[0].bytes;
	EXPECT_ADDR(daddr_of(b6), "2001:db8::22");
	EXPECT_EQ((u8)b6[6], 43);
	EXPECT_EQ((u8)b6[40], 43) << "the pushed header leads to the packet's own";
	// Entry 0 of the pushed list, after the 40-byte IPv6 header and the 8 fixed bytes of the
	// segment header.
	struct in6_addr e0;
	memcpy(&e0, b6.data() + 48, 16);
	EXPECT_ADDR(e0, S1);
	EXPECT_EQ(b6.substr(40 + policy.size()), pkt.substr(40)) << "the old header is not advanced";

	finishes.clear();
	// No placeholder is needed here: the original destination survives in the inner packet.
	std::string policy2 = seg6_make_srh({"2001:db8::21", "2001:db8::22"}, 1);
	EXPECT_EQ(run(a_u32(SEG6L_A_ACTION, SEG6L_END_B6_ENCAPS) + nl_attr(SEG6L_A_SRH, policy2), pkt), 0);
	ASSERT_EQ(finishes.size(), 1u);
	const std::string &enc = finishes[0].bytes;
	EXPECT_ADDR(daddr_of(enc), "2001:db8::22");
	EXPECT_EQ((u8)enc[40], 41);
	std::string in = enc.substr(40 + policy2.size());
	EXPECT_ADDR(daddr_of(in), S0) << "the inner packet advanced first";
	EXPECT_EQ(in[40 + 3], 0);
}

TEST_F(seg6_local, flavours)
{
	std::string psp = a_u32(SEG6L_A_ACTION, SEG6L_END) + a_flavours(SEG6L_FLV_PSP);
	// Segments left 2: plain advance.
	EXPECT_EQ(run(psp, with_srh(S2, {S0, S1, S2}, 2)), 0);
	ASSERT_EQ(finishes.size(), 1u);
	EXPECT_EQ(finishes[0].bytes[40 + 3], 1);
	// Segments left 1 behind a destination options header: advance, then the header goes.
	finishes.clear();
	std::string srh = seg6_make_srh({S0, S1}, 1, 17);
	// Next header 43, extension length 0 (8 bytes in all), then padding. The length is passed
	// explicitly because the bytes contain zeros.
	std::string dopt("\x2b\x00\x01\x04\x00\x00\x00\x00", 8);
	std::string pkt = seg6_ip6("2001:db8::a", S1, 60, 8 + srh.size() + 4) + dopt + srh + "PAYL";
	EXPECT_EQ(run(psp, pkt), 0);
	ASSERT_EQ(finishes.size(), 1u);
	// Taking out the segment header also rewrites its neighbours: the options header now names 17,
	// the payload length drops to 8 + 4, and the destination is the last segment.
	std::string want = seg6_ip6("2001:db8::a", S0, 60, 8 + 4) + std::string("\x11\x00\x01\x04\x00\x00\x00\x00", 8) +
			   "PAYL";
	EXPECT_EQ(finishes[0].bytes, want);
	// Segments left 0 or no header at all: dropped.
	finishes.clear();
	EXPECT_EQ(run(psp, with_srh(S0, {S0, S1}, 0)), -EINVAL);
	EXPECT_EQ(run(psp, seg6_ip6("2001:db8::a", S0, 59, 0)), -EINVAL);
	EXPECT_TRUE(finishes.empty());

	// Compressed segments, block 32 and function 16: the argument moves up, no header needed.
	std::string csid = a_u32(SEG6L_A_ACTION, SEG6L_END) + a_flavours(SEG6L_FLV_CSID);
	EXPECT_EQ(run(csid, seg6_ip6("2001:db8::a", "2001:db8:1:2:3::", 59, 0)), 0);
	ASSERT_EQ(finishes.size(), 1u);
	// The 16 bits after the 32-bit block, here 1, are used up; 2 and 3 shift left by one group and
	// zeros fill the end.
	EXPECT_ADDR(daddr_of(finishes[0].bytes), "2001:db8:2:3::");
	// An empty argument falls back to plain End, which needs a header.
	finishes.clear();
	EXPECT_EQ(run(csid, seg6_ip6("2001:db8::a", "2001:db8:1::", 59, 0)), -EINVAL);
	EXPECT_EQ(run(csid, with_srh("2001:db8:1::", {S0, "2001:db8:1::"}, 1)), 0);
	ASSERT_EQ(finishes.size(), 1u);
	EXPECT_ADDR(daddr_of(finishes[0].bytes), S0);
}

TEST_F(seg6_local, counters_count_packets_bytes_and_errors)
{
	struct lwtunnel_state *ts = nullptr;
	ASSERT_EQ(build(a_u32(SEG6L_A_ACTION, SEG6L_END) + a_counters(), &ts), 0);
	std::string good = with_srh(S1, {S0, S1}, 1);
	EXPECT_EQ(run_on(ts, good), 0);
	EXPECT_EQ(run_on(ts, good), 0);
	// A dropped packet adds to the error counter alone: packets and bytes below still reflect the
	// two good runs.
	EXPECT_EQ(run_on(ts, with_srh(S0, {S0, S1}, 0)), -EINVAL);

	struct sk_buff *m = alloc_skb(512, GFP_KERNEL);
	ASSERT_EQ(seg6_local_fill_encap(m, ts), 0);
	auto top = nl_attr_map(seg6_bytes(m->data, m->len));
	ASSERT_TRUE(top.count(SEG6L_A_COUNTERS));
	auto c = nl_attr_map(top[SEG6L_A_COUNTERS]);
	EXPECT_EQ(nl_get_u64(c[SEG6L_CNT_A_PACKETS]), 2u);
	// Bytes include the IPv6 header: 40 + 40 + 4 = 84 for each packet, 168 in total.
	EXPECT_EQ(nl_get_u64(c[SEG6L_CNT_A_BYTES]), 2 * good.size());
	EXPECT_EQ(nl_get_u64(c[SEG6L_CNT_A_ERRORS]), 1u);
	kfree_skb(m);
}

} // namespace
