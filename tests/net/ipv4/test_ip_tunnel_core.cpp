// Tunnel helpers: "too big" replies built in place by the path-MTU check,
// the "IP" and "IPv6" route encapsulations (attributes in, state, attributes
// and their size out), tunnel link attributes and the metadata users' key.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/ip.h>
#include <net/netlink.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/ethertype.h>
#include <zelvo/jump_label.h>
#include <uapi/in.h>

namespace {

// Adds p as big-endian 16-bit words to s and leaves the carries in the upper half, so sums over
// separate pieces can be chained through s, as the IPv6 test does with its pseudo header. At most
// 700 words of 0xffff from a 1400-byte packet fit in 32 bits easily.
u32 sum16(const u8 *p, size_t n, u32 s = 0)
{
	// Written as i + 1 < n because n is unsigned: with n - 1 an empty buffer would wrap to a huge
	// bound.
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	// An odd last byte counts as the high half of a word whose low half is zero.
	if (n & 1)
		s += (u32)p[n - 1] << 8;
	return s;
}
// Folds without complementing. A range that already holds its correct checksum therefore gives
// 0xffff, the value the tests compare with.
u16 fold(u32 s)
{
	// One round may leave a new carry: 0x2fffe becomes 0xfffe + 2 = 0x10000, and the second round
	// makes it 1.
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}
u16 rd16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
void wr16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

// ---- Path MTU check ----

u32 encap_mtu;
// The MTU last handed to update_pmtu. 0 stands for "not called", so it has to be reset before a
// packet is checked.
u32 pmtu_seen;
// Both routes answer with encap_mtu, so whatever check() stored last is the MTU in force.
u32 test_mtu(const struct dst_entry *) { return encap_mtu; }
void test_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32 mtu, bool) { pmtu_seen = mtu; }
// Has no update_pmtu, unlike own_ops: a value in pmtu_seen thus proves that the packet's own route
// was told, not the encapsulating one.
struct dst_ops encap_ops = [] {
	struct dst_ops o = {};
	o.mtu = test_mtu;
	return o;
}();
struct dst_ops own_ops = [] {
	struct dst_ops o = {};
	o.mtu = test_mtu;
	o.update_pmtu = test_update_pmtu;
	return o;
}();

// The two addresses differ in the last byte, which is enough to see the swap in a reply.
const u8 MAC_A[6] = {0x02, 0, 0, 0, 0, 0x0a}, MAC_B[6] = {0x02, 0, 0, 0, 0, 0x0b};

// Holds the two routes a check involves: encap_dst, whose MTU limits the packet, and own_dst,
// attached to the frame and told about the MTU. Both live in the fixture, so frames must be
// dropped before a test ends.
struct tunnel_core : ::testing::Test {
	struct dst_entry encap_dst = {}, own_dst = {};

	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
		// The lwt fixture inherits this function, so it runs for both suites; the flag keeps the
		// encapsulation kinds from being registered twice.
		static bool once;
		if (!once) {
			once = true;
			iptun_lwt_register();
		}
	}
	void SetUp() override
	{
		encap_dst.ops = &encap_ops;
		own_dst.ops = &own_ops;
		pmtu_seen = 0;
	}
	// An Ethernet frame from MAC_A to MAC_B carrying net (an IPv4 or IPv6 packet), with a route of its own.
	struct sk_buff *frame(const std::vector<u8> &net, u16 type)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)net.size() + 14 + 128, GFP_KERNEL);
		// 66 + 14 puts the network header at offset 80. Of the 128 spare bytes 62 then remain
		// behind the packet.
		skb_reserve(skb, 66); // the network header word-aligned, as drivers leave it
		u8 *p = (u8 *)skb_put(skb, 14 + (unsigned int)net.size());
		memcpy(p, MAC_B, 6);
		memcpy(p + 6, MAC_A, 6);
		wr16(p + 12, type);
		memcpy(p + 14, net.data(), net.size());
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb->protocol = htons(type);
		// The frame borrows own_dst without taking a reference, because the route is a fixture
		// member and not a counted allocation.
		skb_dst_set_noref(skb, &own_dst);
		return skb;
	}
	// Builds an IPv4 packet of len bytes, header included, with a correct header checksum. len
	// must be at least 21, since byte 20 is written. The default frag 0x4000 is Don't Fragment
	// with offset 0, and l4_first serves as the ICMP type when proto is ICMP.
	static std::vector<u8> ipv4(unsigned int len, u16 frag = 0x4000, u8 proto = IPPROTO_UDP, u8 l4_first = 0,
				    __be32 saddr = htonl(0x0a000001))
	{
		std::vector<u8> v(len, 0x77);
		v[0] = 0x45;
		v[1] = 0;
		wr16(&v[2], (u16)len);
		wr16(&v[4], 1);
		wr16(&v[6], frag);
		v[8] = 33;
		v[9] = proto;
		// The checksum field must be zero while the header is summed, or the filler bytes 0x77
		// would enter the result.
		wr16(&v[10], 0);
		memcpy(&v[12], &saddr, 4);
		__be32 d = htonl(0x0a000002);
		memcpy(&v[16], &d, 4);
		// The complement is taken on a promoted int, so the cast is needed to drop the upper bits.
		wr16(&v[10], (u16)~fold(sum16(v.data(), 20)));
		v[20] = l4_first;
		return v;
	}
	// The IPv6 counterpart; len must be at least 41. The addresses are 2000::1 and 2000::2, and a
	// src_first of 0xff turns the source into the multicast address ff00::1.
	static std::vector<u8> ipv6(unsigned int len, u8 src_first = 0x20, u8 nexthdr = IPPROTO_UDP, u8 l4_first = 0)
	{
		std::vector<u8> v(len, 0x66);
		memset(v.data(), 0, 40);
		v[0] = 0x60;
		// The IPv6 length leaves out the fixed header: a packet of 1400 bytes states 1360.
		wr16(&v[4], (u16)(len - 40));
		v[6] = nexthdr;
		v[7] = 17;
		v[8] = src_first;
		v[8 + 15] = 1;
		v[24] = 0x20;
		v[24 + 15] = 2;
		v[40] = l4_first;
		return v;
	}
	// Sets the MTU both routes report and runs the check. The result is 0 when no reply was built,
	// otherwise the length of the reply that has replaced the packet in skb.
	int check(struct sk_buff *skb, u32 mtu, bool reply = true)
	{
		encap_mtu = mtu;
		return skb_tunnel_check_pmtu(skb, &encap_dst, 0, reply);
	}
	// Copies through skb_copy_bits, which also gathers data outside the linear area, so the layout
	// of a rebuilt packet doesn't matter.
	static std::vector<u8> bytes(struct sk_buff *skb)
	{
		std::vector<u8> b(skb->len);
		EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), skb->len), 0);
		return b;
	}
	static void drop(struct sk_buff *skb)
	{
		skb_dst_drop(skb);
		kfree_skb(skb);
	}
};

TEST_F(tunnel_core, ipv4_too_big_gets_an_icmp_reply_built_in_place)
{
	// 1400 bytes against an MTU of 1350, with Don't Fragment set by the builder's default.
	struct sk_buff *skb = frame(ipv4(1400), ETHERTYPE_IPV4);
	int n = check(skb, 1350);
	EXPECT_EQ(pmtu_seen, 1350u);
	ASSERT_GT(n, 0);
	auto b = bytes(skb);
	ASSERT_EQ((size_t)n, b.size());
	EXPECT_LE(b.size() - 14, 576u);
	EXPECT_EQ(b.size() - 14, 576u) << "the quoted packet trimmed to fill the minimum";
	EXPECT_EQ(memcmp(&b[0], MAC_A, 6), 0) << "back to the sender";
	EXPECT_EQ(memcmp(&b[6], MAC_B, 6), 0);
	EXPECT_EQ(rd16(&b[12]), ETHERTYPE_IPV4);
	const u8 *ip = &b[14];
	EXPECT_EQ(ip[0], 0x45);
	// The total length must have been rewritten for the reply: 576, no longer 1400.
	EXPECT_EQ(rd16(ip + 2), b.size() - 14);
	EXPECT_EQ(rd16(ip + 6), 0x4000);
	EXPECT_EQ(ip[8], 33) << "the packet's own TTL";
	EXPECT_EQ(ip[9], IPPROTO_ICMP);
	EXPECT_EQ(memcmp(ip + 12, "\x0a\x00\x00\x02", 4), 0);
	EXPECT_EQ(memcmp(ip + 16, "\x0a\x00\x00\x01", 4), 0);
	EXPECT_EQ(fold(sum16(ip, 20)), 0xffff);
	const u8 *icmp = ip + 20;
	// Type 3 with code 4 is "destination unreachable, fragmentation needed".
	EXPECT_EQ(icmp[0], 3);
	EXPECT_EQ(icmp[1], 4);
	// The next-hop MTU sits in bytes 6 and 7 of this ICMP message.
	EXPECT_EQ(rd16(icmp + 6), 1350);
	// The ICMP checksum covers what follows 14 bytes of Ethernet and 20 of IPv4 header: 590 - 34 =
	// 556 bytes.
	EXPECT_EQ(fold(sum16(icmp, b.size() - 34)), 0xffff);
	EXPECT_EQ(icmp[8], 0x45) << "the offending header quoted";
	drop(skb);
}

TEST_F(tunnel_core, ipv4_cases_that_build_nothing)
{
	// In each row check() must return 0. The pmtu column tells whether the route still has to
	// learn the MTU, which holds for all rows but the packet that fits exactly. 0x4001 carries
	// Don't Fragment plus an offset, and 575 lies one below the smallest MTU that gets a reply.
	struct {
		const char *name;
		std::vector<u8> pkt;
		u32 mtu;
		bool pmtu;
	} cases[] = {
		{"DF with an offset", ipv4(1400, 0x4001), 1350, true},
		{"no DF", ipv4(1400, 0), 1350, true},
		{"MTU 575", ipv4(1400), 575, true},
		{"ICMP error", ipv4(1400, 0x4000, IPPROTO_ICMP, 3), 1350, true},
		{"ICMP time exceeded", ipv4(1400, 0x4000, IPPROTO_ICMP, 11), 1350, true},
		{"loopback source", ipv4(1400, 0x4000, IPPROTO_UDP, 0, htonl(0x7f000001)), 1350, true},
		{"multicast source", ipv4(1400, 0x4000, IPPROTO_UDP, 0, htonl(0xe0000001)), 1350, true},
		{"fits", ipv4(1350), 1350, false},
	};
	for (auto &c : cases) {
		// SetUp clears this once per test, but here several packets share one test.
		pmtu_seen = 0;
		struct sk_buff *skb = frame(c.pkt, ETHERTYPE_IPV4);
		unsigned int len = skb->len;
		EXPECT_EQ(check(skb, c.mtu), 0) << c.name;
		EXPECT_EQ(skb->len, len) << c.name << ": untouched";
		EXPECT_EQ(pmtu_seen, c.pmtu ? c.mtu : 0u) << c.name;
		drop(skb);
	}
	// An echo request is answered.
	struct sk_buff *skb = frame(ipv4(1400, 0x4000, IPPROTO_ICMP, 8), ETHERTYPE_IPV4);
	EXPECT_GT(check(skb, 1350), 0);
	drop(skb);
	// Without the reply flag only the route learns.
	skb = frame(ipv4(1400), ETHERTYPE_IPV4);
	EXPECT_EQ(check(skb, 1350, false), 0);
	EXPECT_EQ(pmtu_seen, 1350u);
	drop(skb);
}

TEST_F(tunnel_core, ipv6_too_big_reply_and_refusals)
{
	struct sk_buff *skb = frame(ipv6(1400), ETHERTYPE_IPV6);
	int n = check(skb, 1300);
	ASSERT_GT(n, 0);
	auto b = bytes(skb);
	// 1280 bytes are 40 of IPv6 header, 8 of ICMPv6 header and 1232 of quoted packet.
	EXPECT_EQ(b.size() - 14, 1280u);
	const u8 *ip6 = &b[14];
	EXPECT_EQ(ip6[0] >> 4, 6);
	EXPECT_EQ(rd16(ip6 + 4), 1280 - 40);
	EXPECT_EQ(ip6[6], 58);
	EXPECT_EQ(ip6[7], 17) << "the packet's hop limit";
	EXPECT_EQ(ip6[8], 0x20);
	EXPECT_EQ(ip6[23], 2) << "source = the packet's destination";
	const u8 *icmp = ip6 + 40;
	EXPECT_EQ(icmp[0], 2);
	EXPECT_EQ(icmp[1], 0);
	// In ICMPv6 "packet too big" the MTU takes 32 bits, read here as two halves.
	EXPECT_EQ((u32)rd16(icmp + 4) << 16 | rd16(icmp + 6), 1300u);
	// The IPv6 pseudo header: both addresses, the upper-layer length and next header 58. The
	// length 1240 fits in 16 bits, so it can be added as a single word.
	u32 pseudo = sum16(ip6 + 8, 32) + (1280 - 40) + 58;
	EXPECT_EQ(fold(sum16(icmp, 1280 - 40, pseudo)), 0xffff);
	drop(skb);

	// Refusals at the edges: 1279 is one below the IPv6 minimum MTU, and redirect (137) is refused
	// although its type lies above 127, where echo request (128) is answered.
	struct {
		const char *name;
		std::vector<u8> pkt;
		u32 mtu;
	} none[] = {
		{"MTU 1279", ipv6(1400), 1279},
		{"multicast source", ipv6(1400, 0xff), 1300},
		{"ICMPv6 error", ipv6(1400, 0x20, 58, 1), 1300},
		{"redirect", ipv6(1400, 0x20, 58, 137), 1300},
	};
	for (auto &c : none) {
		skb = frame(c.pkt, ETHERTYPE_IPV6);
		EXPECT_EQ(check(skb, c.mtu), 0) << c.name;
		drop(skb);
	}
	skb = frame(ipv6(1400, 0x20, 58, 128), ETHERTYPE_IPV6);
	EXPECT_GT(check(skb, 1300), 0) << "an echo request is answered";
	drop(skb);
}

// ---- Route encapsulation ----

// Attributes written by the test: nests close over what was added inside them.
struct attrs {
	std::vector<u8> b;
	// Start offsets of the nests not yet closed, innermost last. Offsets stay valid when b grows
	// and moves, which pointers would not.
	std::vector<size_t> open;
	// Appends one attribute in host byte order. The length field counts header and payload but not
	// the padding: 5 bytes of data give a length of 9 and take up 12 bytes.
	attrs &put(u16 type, const void *p, size_t n)
	{
		size_t at = b.size();
		b.resize(at + ((4 + n + 3) & ~3u), 0);
		u16 len = (u16)(4 + n);
		memcpy(&b[at], &len, 2);
		memcpy(&b[at + 2], &type, 2);
		memcpy(&b[at + 4], p, n);
		return *this;
	}
	// The payload size comes from the type of v, so the casts at the callers decide how wide an
	// attribute is.
	template <typename T> attrs &val(u16 type, T v) { return put(type, &v, sizeof(v)); }
	// Writes a bare header of length 4 that end() corrects later. With flag false the nested bit
	// is left out, which a strict parse must refuse.
	attrs &nest(u16 type, bool flag = true)
	{
		open.push_back(b.size());
		return put((u16)(type | (flag ? NLA_F_NESTED : 0)), nullptr, 0);
	}
	// Closes the innermost open nest by patching its length. There must be one: calling it more
	// often than nest() would read an empty stack.
	attrs &end()
	{
		size_t at = open.back();
		open.pop_back();
		u16 len = (u16)(b.size() - at);
		memcpy(&b[at], &len, 2);
		return *this;
	}
	attrs &geneve(u16 cls, u8 type, size_t data_len)
	{
		std::vector<u8> d(data_len, 0xab);
		return nest(LWTUNNEL_IP_OPTS_GENEVE)
			.val(LWTUNNEL_IP_OPT_GENEVE_CLASS, htons(cls))
			.val(LWTUNNEL_IP_OPT_GENEVE_TYPE, type)
			.put(LWTUNNEL_IP_OPT_GENEVE_DATA, d.data(), d.size())
			.end();
	}
	// The whole set wrapped in the route's encapsulation attribute.
	std::vector<u8> wrapped() const
	{
		// Builds into a fresh object and leaves this one unchanged, so the same set can be built
		// from more than once.
		attrs w;
		w.nest(1, true);
		w.b.insert(w.b.end(), b.begin(), b.end());
		w.end();
		return w.b;
	}
};

// Adds to the base fixture the building of encapsulation states and their cleanup.
struct lwt : tunnel_core {
	struct netlink_ext_ack ack = {};
	// States from successful builds. TearDown frees them, so tests must not free the one they get
	// through out.
	std::vector<struct lwtunnel_state *> states;

	void TearDown() override
	{
		for (auto *s : states)
			lwtstate_free(s);
		rcu_test_end_grace_period();
	}
	// Builds a state from a while holding the rtnl lock. On failure it returns the negative error,
	// leaves *out alone and keeps the refusal text in ack.
	int build(const attrs &a, bool v6 = false, struct lwtunnel_state **out = nullptr)
	{
		std::vector<u8> w = a.wrapped();
		struct lwtunnel_state *st = nullptr;
		// Clears the text of an earlier refusal, which could otherwise pass for the one of this
		// call.
		ack = {};
		rtnl_lock();
		int err = lwtunnel_build_state(&init_net, v6 ? LWTUNNEL_ENCAP_IP6 : LWTUNNEL_ENCAP_IP,
					       (struct nlattr *)w.data(), v6 ? AF_INET6 : AF_INET, nullptr, &st, &ack);
		rtnl_unlock();
		if (!err) {
			states.push_back(st);
			if (out)
				*out = st;
		}
		return err;
	}
	// What fill writes for st, and the size the kind says it needs.
	static std::pair<std::vector<u8>, int> filled(struct lwtunnel_state *st)
	{
		const struct lwtunnel_encap_ops *ops = st->type == LWTUNNEL_ENCAP_IP ? &iptun_lwt_ops : &iptun6_lwt_ops;
		struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
		EXPECT_EQ(ops->fill_encap(skb, st), 0);
		std::vector<u8> out(skb->data, skb->data + skb->len);
		kfree_skb(skb);
		return {out, ops->get_encap_size(st)};
	}
	// The tunnel info is the state's private data, and the options lie directly behind it, at
	// info(st) + 1.
	static const struct ip_tunnel_info *info(struct lwtunnel_state *st)
	{
		return (const struct ip_tunnel_info *)st->data;
	}
};

TEST_F(lwt, ipv4_state_round_trips_with_its_size)
{
	attrs a;
	u64 id = cpu_to_be64(5);
	a.val(LWTUNNEL_IP_ID, id).val(LWTUNNEL_IP_DST, htonl(0xc0000201)).val(LWTUNNEL_IP_TTL, (u8)9);
	a.val(LWTUNNEL_IP_FLAGS, (u16)(0x0001 | 0x0800)); // checksum, and an option bit that must not stick
	struct lwtunnel_state *st;
	ASSERT_EQ(build(a, false, &st), 0);
	EXPECT_EQ(st->type, LWTUNNEL_ENCAP_IP);
	EXPECT_EQ(atomic_read(&st->refcnt), 1) << "the next hop that asked holds the first reference";
	EXPECT_EQ(info(st)->mode, IP_TUNNEL_INFO_TX);
	EXPECT_EQ(info(st)->key.tun_id, id);
	EXPECT_EQ(info(st)->key.u.ipv4.dst, htonl(0xc0000201));
	// Of 0x0801 just the checksum bit remains.
	EXPECT_EQ(info(st)->key.tun_flags, 0x0001);
	auto [bytes, size] = filled(st);
	EXPECT_EQ(size, 52);
	EXPECT_EQ((int)bytes.size(), size) << "the size covers what fill writes";

	struct lwtunnel_state *st6;
	attrs a6;
	u8 dst6[16] = {0x20, 1, 0xd, 0xb8};
	a6.val(LWTUNNEL_IP_ID, id).put(LWTUNNEL_IP_DST, dst6, 16);
	ASSERT_EQ(build(a6, true, &st6), 0);
	EXPECT_EQ(info(st6)->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
	auto [b6, s6] = filled(st6);
	// 24 bytes more than for IPv4: two addresses of 16 bytes in place of 4.
	EXPECT_EQ(s6, 76);
	EXPECT_EQ((int)b6.size(), s6);
	EXPECT_EQ(iptun6_lwt_ops.destroy_state, nullptr) << "no route cache to destroy";
	EXPECT_NE(lwtunnel_cmp_encap(st, st6), 0);
}

TEST_F(lwt, options_are_stored_and_sized_as_filled)
{
	attrs g;
	g.nest(LWTUNNEL_IP_OPTS).geneve(0x0102, 3, 8).geneve(0x0103, 4, 4).end();
	struct lwtunnel_state *st;
	ASSERT_EQ(build(g, false, &st), 0);
	// A stored option is a 4-byte header plus its data, so the two take 12 and 8 bytes.
	EXPECT_EQ(info(st)->options_len, 4 + 8 + 4 + 4);
	EXPECT_TRUE(info(st)->key.tun_flags & TUNNEL_GENEVE_OPT);
	// An option needs 4 bytes for its nest, 8 for the class, 8 for the type and 4 for the data
	// header, 24 in all, plus its data. With the outer nest that makes 52 + 4 + 32 + 28 = 116.
	auto [gb, gs] = filled(st);
	// Each option is a nest of its own in what fill writes: 4 bytes more per option after the first.
	EXPECT_EQ(gs, 52 + 4 + (24 + 8) + (24 + 4));
	EXPECT_EQ((int)gb.size(), gs);

	attrs v;
	v.nest(LWTUNNEL_IP_OPTS).nest(LWTUNNEL_IP_OPTS_VXLAN).val(LWTUNNEL_IP_OPT_VXLAN_GBP, 0xffffffffu).end().end();
	ASSERT_EQ(build(v, false, &st), 0);
	u32 gbp;
	memcpy(&gbp, info(st) + 1, 4);
	EXPECT_EQ(gbp, 0x48FFFFu) << "only the kept policy bits";
	auto [vb, vs] = filled(st);
	// The 16 bytes are the outer nest, the inner nest and one 32-bit attribute: 4 + 4 + 8.
	EXPECT_EQ(vs, 52 + 16);
	EXPECT_EQ((int)vb.size(), vs);

	// Version 1 carries an index, version 2 a direction and a hardware id. These are one 8-byte
	// attribute against two, hence 24 and 32 bytes below.
	for (u8 ver : {1, 2}) {
		attrs e;
		e.nest(LWTUNNEL_IP_OPTS).nest(LWTUNNEL_IP_OPTS_ERSPAN).val(LWTUNNEL_IP_OPT_ERSPAN_VER, ver);
		if (ver == 1)
			e.val(LWTUNNEL_IP_OPT_ERSPAN_INDEX, htonl(77));
		else
			e.val(LWTUNNEL_IP_OPT_ERSPAN_DIR, (u8)1).val(LWTUNNEL_IP_OPT_ERSPAN_HWID, (u8)0x2b);
		e.end().end();
		ASSERT_EQ(build(e, false, &st), 0) << (int)ver;
		auto *md = (const struct erspan_metadata *)(info(st) + 1);
		EXPECT_EQ(md->version, ver);
		if (ver == 2) {
			EXPECT_EQ(erspan_md2_hwid(&md->u.md2), 0x2b);
			EXPECT_EQ(erspan_md2_dir(&md->u.md2), 1);
			EXPECT_EQ(be16_to_cpu(md->u.md2.hwid_dir), (0x2b << 4) | (1 << 3)) << "hardware id in bits 9..4";
		}
		auto [eb, es] = filled(st);
		EXPECT_EQ(es, 52 + (ver == 1 ? 24 : 32));
		EXPECT_EQ((int)eb.size(), es);
	}
}

TEST_F(lwt, bad_options_are_refused)
{
	// Wraps what add writes in a well-formed options nest, so that a case is refused for its
	// content and not for the wrapping.
	auto opts = [](auto add) {
		attrs a;
		a.nest(LWTUNNEL_IP_OPTS);
		add(a);
		a.end();
		return a;
	};
	// In the second case both lengths are valid alone, but 2 * (4 + 124) = 256 bytes exceed the
	// limit by one. Keep the order: cases[5] is used by index below.
	struct {
		const char *name;
		attrs a;
	} cases[] = {
		{"geneve data of 5 bytes", opts([](attrs &a) { a.geneve(1, 1, 5); })},
		{"geneve above 255 bytes", opts([](attrs &a) { a.geneve(1, 1, 124).geneve(1, 2, 124); })},
		{"vxlan after geneve",
		 opts([](attrs &a) {
			 a.geneve(1, 1, 4).nest(LWTUNNEL_IP_OPTS_VXLAN).val(LWTUNNEL_IP_OPT_VXLAN_GBP, 1u).end();
		 })},
		{"erspan version 3",
		 opts([](attrs &a) {
			 a.nest(LWTUNNEL_IP_OPTS_ERSPAN).val(LWTUNNEL_IP_OPT_ERSPAN_VER, (u8)3).end();
		 })},
		{"erspan version 1 without index",
		 opts([](attrs &a) {
			 a.nest(LWTUNNEL_IP_OPTS_ERSPAN).val(LWTUNNEL_IP_OPT_ERSPAN_VER, (u8)1).end();
		 })},
		{"geneve without nested flag",
		 opts([](attrs &a) {
			 a.nest(LWTUNNEL_IP_OPTS_GENEVE, false).val(LWTUNNEL_IP_OPT_GENEVE_CLASS, (u16)1).end();
		 })},
		{"unknown option kind", opts([](attrs &a) { a.nest(4).end(); })},
	};
	// From the options attribute on, parsing is strict: the nest must say so.
	attrs plain;
	plain.nest(LWTUNNEL_IP_OPTS, false).geneve(1, 1, 4).end();
	EXPECT_EQ(build(plain), -EINVAL);
	EXPECT_EQ(std::string(ack._msg ? ack._msg : ""), "NLA_F_NESTED is missing");
	for (auto &c : cases)
		EXPECT_EQ(build(c.a), -EINVAL) << c.name;
	// Built once more because ack now belongs to the loop's last case.
	EXPECT_EQ(build(cases[5].a), -EINVAL);
	EXPECT_EQ(std::string(ack._msg ? ack._msg : ""), "NLA_F_NESTED is missing");
}

TEST_F(lwt, link_attributes)
{
	struct ip_tunnel_encap e;
	// Filled with a pattern so that the comparison below proves the structure is cleared even when
	// the call returns false.
	memset(&e, 0x5a, sizeof(e));
	EXPECT_FALSE(ip_tunnel_netlink_encap_parms(nullptr, &e));
	const struct ip_tunnel_encap zero = {};
	EXPECT_EQ(memcmp(&e, &zero, sizeof(e)), 0);

	attrs t;
	// The placeholder takes 8 bytes, 4 of header and a padded byte, so the first real attribute
	// starts at offset 8.
	t.val(0, (u8)0).val(IFLA_IPTUN_ENCAP_TYPE, (u16)2).val(IFLA_IPTUN_ENCAP_DPORT, htons(6081));
	struct nlattr *tb[IFLA_IPTUN_MAX + 1] = {};
	std::vector<u8> buf = t.b;
	// Index the attributes by type as a parse would (the first one is a placeholder).
	for (size_t off = 8; off < buf.size();) {
		auto *na = (struct nlattr *)&buf[off];
		tb[na->nla_type] = na;
		// Lengths exclude padding: a 16-bit attribute states 6 but the next one starts 8 bytes on.
		off += (na->nla_len + 3) & ~3u;
	}
	EXPECT_TRUE(ip_tunnel_netlink_encap_parms(tb, &e));
	EXPECT_EQ(e.type, 2);
	EXPECT_EQ(e.dport, htons(6081));
	// No source port was given, so it must read as zero and not as the old pattern.
	EXPECT_EQ(e.sport, 0);

	struct ip_tunnel_parm p = {};
	struct nlattr *none[IFLA_IPTUN_MAX + 1] = {};
	ip_tunnel_netlink_parms(none, &p);
	EXPECT_EQ(p.iph.frag_off, htons(0x4000)) << "path MTU discovery unless switched off";
	attrs off;
	off.val(IFLA_IPTUN_PMTUDISC, (u8)0);
	struct nlattr *tb2[IFLA_IPTUN_MAX + 1] = {};
	tb2[IFLA_IPTUN_PMTUDISC] = (struct nlattr *)off.b.data();
	// Reset, so that a Don't Fragment bit left by the previous call can't be mistaken for the
	// result of this one.
	p = {};
	ip_tunnel_netlink_parms(tb2, &p);
	EXPECT_EQ(p.iph.frag_off, 0);
}

TEST_F(lwt, metadata_key_counts_and_warns_before_jump_labels)
{
	// The flag is global to the test program. It is put back straight after the one call that must
	// see it false, so later users of static keys aren't affected.
	bool was = static_key_initialized;
	static_key_initialized = false;
	KlogCapture log;
	ip_tunnel_need_metadata();
	static_key_initialized = was;
	EXPECT_TRUE(log.contains("static_key_fast_inc_not_disabled(): static key '")) << log.joined();
	EXPECT_TRUE(log.contains("used before call to jump_label_init()"));
	EXPECT_TRUE(ip_tunnel_metadata_needed());
	// Undoes the count taken above, which both proves that the key is counted down and leaves it
	// off for other tests.
	ip_tunnel_unneed_metadata();
	EXPECT_FALSE(ip_tunnel_metadata_needed());
}

} // namespace
