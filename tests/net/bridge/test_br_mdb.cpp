// Source-aware snooping on a running bridge: IGMPv3 records applied to a
// port's membership with the queries they cause, host tracking on
// fast-leave ports, and the database requests, dump and notifications that
// user space sees.
#include <map>
#include <set>

#include "br_frames.h"
#include "support/knetlink.h"
#include <zelvo/br_private_mcast_eht.h>
#include <zelvo/igmp.h>
#include <net/br_admin.h>
#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/netlink_numbers.h>

namespace {

// The static map lives for the whole test program, and the fixture clears it around each test.
// Without that, frames from an earlier test could turn up under a device that was allocated at the
// same address.
std::map<const struct net_device *, std::vector<std::vector<u8>>> &wire()
{
	static std::map<const struct net_device *, std::vector<std::vector<u8>>> m;
	return m;
}
// Copies skb->len bytes from skb->data, so the frame has to be linear. Returning NETDEV_TX_OK
// means the driver has taken the skb, which is why it is freed here once its bytes are copied.
netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *dev)
{
	wire()[dev].emplace_back(skb->data, skb->data + skb->len);
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops capture_ops = {
	.ndo_start_xmit = capture_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};

std::string raw(const void *p, size_t n) { return std::string((const char *)p, n); }
std::string be32s(u32 v)
{
	__be32 b = htonl(v);
	return raw(&b, 4);
}

// One's complement checksum over big-endian 16-bit words, as IP, IGMP and ICMPv6 use it. The
// checksum field must still be zero when this runs, and callers store the result high byte first.
u16 csum16(const std::vector<u8> &b, size_t off, size_t len)
{
	u32 sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (u32)b[off + i] << 8 | b[off + i + 1];
	// An odd last byte counts as the high half of a word padded with zero: a final 0xab adds
	// 0xab00.
	if (len & 1)
		sum += (u32)b[off + len - 1] << 8;
	// Folding can carry again, hence the loop: 0x1ffff becomes 0x10000, and a second pass gives
	// 0x0001.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

struct rec {
	u8 type;
	std::vector<u32> srcs;
};

const u32 G = 0xef010101, S1 = 0x0a000001, S2 = 0x0a000002, S3 = 0x0a000003;
const u32 HOST_A = 0x0a000064, HOST_B = 0x0a000065;

// An IGMPv3 report from saddr with one record, router alert, to 224.0.0.22.
std::vector<u8> igmp3_report(const std::vector<u8> &smac, u32 saddr, u32 group, const rec &r)
{
	// An 8-byte report header announcing one record, then the record's type, auxiliary length and
	// source count. The count's high byte is fixed at zero, so a record can hold at most 255
	// sources.
	std::vector<u8> igmp = {0x22, 0, 0, 0, 0, 0, 0, 1, r.type, 0, 0, (u8)r.srcs.size()};
	for (u32 v : {group})
		for (int i = 3; i >= 0; i--)
			igmp.push_back((u8)(v >> (8 * i)));
	for (u32 s : r.srcs)
		for (int i = 3; i >= 0; i--)
			igmp.push_back((u8)(s >> (8 * i)));
	// The checksum covers the finished message with its own field still zero, so it has to follow
	// the last source.
	u16 c = csum16(igmp, 0, igmp.size());
	igmp[2] = (u8)(c >> 8);
	igmp[3] = (u8)c;
	std::vector<u8> f = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x16};
	f.insert(f.end(), smac.begin(), smac.end());
	f.push_back(0x08);
	f.push_back(0x00);
	// 0x46 is version 4 with a header of six 32-bit words, 24 bytes, to make room for the router
	// alert option. The TTL is 1 and the protocol is 2, IGMP.
	std::vector<u8> ip = {0x46, 0xc0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0};
	// With one source the IGMP part is 8 + 8 + 4 = 20 bytes, so the total length is 44.
	u16 tot = (u16)(24 + igmp.size());
	ip[2] = (u8)(tot >> 8);
	ip[3] = (u8)tot;
	for (int i = 3; i >= 0; i--)
		ip.push_back((u8)(saddr >> (8 * i)));
	for (u8 b : {0xe0, 0x00, 0x00, 0x16, 0x94, 0x04, 0x00, 0x00})
		ip.push_back(b);
	u16 ic = csum16(ip, 0, 24);
	ip[10] = (u8)(ic >> 8);
	ip[11] = (u8)ic;
	f.insert(f.end(), ip.begin(), ip.end());
	f.insert(f.end(), igmp.begin(), igmp.end());
	return f;
}

// An MLDv2 report from link-local ll with one record, hop-by-hop router alert, to ff02::16.
std::vector<u8> mld2_report(const std::vector<u8> &smac, const struct in6_addr &ll, const struct in6_addr &group,
			    u8 type, const std::vector<struct in6_addr> &srcs)
{
	std::vector<u8> icmp = {143, 0, 0, 0, 0, 0, 0, 1, type, 0, 0, (u8)srcs.size()};
	icmp.insert(icmp.end(), group.s6_addr, group.s6_addr + 16);
	for (auto &a : srcs)
		icmp.insert(icmp.end(), a.s6_addr, a.s6_addr + 16);
	const u8 dst[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16};
	// The ICMPv6 checksum also covers a pseudo header of both addresses, the message length and
	// next header 58. This buffer exists just for that sum and is not sent.
	std::vector<u8> ph(ll.s6_addr, ll.s6_addr + 16);
	ph.insert(ph.end(), dst, dst + 16);
	for (u8 b : {0, 0, (int)(icmp.size() >> 8), (int)(icmp.size() & 0xff), 0, 0, 0, 58})
		ph.push_back(b);
	ph.insert(ph.end(), icmp.begin(), icmp.end());
	u16 c = csum16(ph, 0, ph.size());
	icmp[2] = (u8)(c >> 8);
	icmp[3] = (u8)c;
	std::vector<u8> f = {0x33, 0x33, 0, 0, 0, 0x16};
	f.insert(f.end(), smac.begin(), smac.end());
	f.push_back(0x86);
	f.push_back(0xdd);
	// The payload length includes the 8-byte hop-by-hop header: a record with one source makes 44
	// bytes of ICMPv6, so 52. Next header 0 announces the hop-by-hop header, and the hop limit is
	// 1.
	std::vector<u8> ip6 = {0x60, 0, 0, 0, (u8)((8 + icmp.size()) >> 8), (u8)(8 + icmp.size()), 0, 1};
	ip6.insert(ip6.end(), ll.s6_addr, ll.s6_addr + 16);
	ip6.insert(ip6.end(), dst, dst + 16);
	// Hop-by-hop header: ICMPv6 follows, length 0 meaning 8 bytes, then the router alert option
	// and two bytes of padding to fill it up.
	for (u8 b : {58, 0, 5, 2, 0, 0, 1, 0})
		ip6.push_back(b);
	f.insert(f.end(), ip6.begin(), ip6.end());
	f.insert(f.end(), icmp.begin(), icmp.end());
	return f;
}

// A query the bridge sent: group, suppress flag and listed sources.
struct query {
	u32 group;
	bool suppress;
	std::vector<u32> srcs;
};
std::vector<query> queries_in(const std::vector<std::vector<u8>> &frames)
{
	std::vector<query> out;
	for (auto &f : frames) {
		// The offsets assume 14 bytes of Ethernet and a 24-byte IP header with router alert, which
		// puts the IGMP type at 38. Frames too short for a 12-byte IGMPv3 query, or of another
		// type, are skipped.
		if (f.size() < 14 + 24 + 12 || f[12] != 0x08 || f[14 + 9] != 2 || f[38] != 0x11)
			continue;
		query q;
		q.group = (u32)f[42] << 24 | (u32)f[43] << 16 | (u32)f[44] << 8 | f[45];
		// Bit 3 of this byte is the suppress flag; the bits below it hold the robustness value and
		// are ignored.
		q.suppress = f[46] & 0x08;
		unsigned int n = (unsigned int)f[48] << 8 | f[49];
		// The second condition stops at the end of the frame even if the count claims more: two
		// sources need 58 bytes.
		for (unsigned int i = 0; i < n && 50 + 4 * i + 4 <= f.size(); i++) {
			const u8 *s = &f[50 + 4 * i];
			q.srcs.push_back((u32)s[0] << 24 | (u32)s[1] << 16 | (u32)s[2] << 8 | s[3]);
		}
		out.push_back(q);
	}
	return out;
}

class br_mdb_test : public br_frames {
protected:
	// Stays null until listen() is called, and TearDown() releases it if it was opened.
	struct socket *listener = nullptr;

	void SetUp() override { wire().clear(); }
	void TearDown() override
	{
		if (listener)
			sock_release(listener);
		wire().clear();
		br_frames::TearDown();
	}
	// Bridge "br0" over e0..e(n-1) capturing what they send, IGMPv3, optionally the querier.
	void make3(unsigned int n, bool querier)
	{
		make(n);
		// The capturing operations go in before the querier is enabled, so that its first queries
		// already end up in wire().
		for (auto *d : ports)
			d->device_ops = &capture_ops;
		ASSERT_EQ(br_multicast_set_igmp_version(b(), 3), 0);
		if (querier)
			ASSERT_EQ(br_multicast_set_querier(b(), 1), 0);
		// Lets anything due right after the setup go out, then drops it, so that a test starts
		// with an empty capture.
		tick(1);
		wire().clear();
	}
	void listen()
	{
		listener = nl_open(0);
		// The bind takes a bitmask in which group n is bit n - 1, so group 26 is bit 25.
		ASSERT_EQ(nl_bind(listener, 0, 1u << (RTNL_GROUP_MDB - 1)), 0);
	}
	// The messages group 26 got since the last call.
	std::vector<std::string> heard()
	{
		std::vector<std::string> out;
		// Reads until the socket has nothing more, and one read may hold several messages. Calling
		// this and ignoring the result discards notifications that a test does not care about.
		for (nl_received r = nl_recv(listener); r.ret > 0; r = nl_recv(listener))
			for (auto &m : nl_split(r.data))
				out.push_back(m);
		return out;
	}
	void send(unsigned int port, u32 host, const rec &r, u32 group = G)
	{
		// The source MAC follows the host's last address byte, 0x164 for HOST_A and 0x165 for
		// HOST_B, so the two hosts differ at layer 2 as well.
		auto f = igmp3_report(br_mac(0x100 + (host & 0xff)), host, group, r);
		struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_KERNEL);
		// 34 bytes of headroom plus the 14-byte Ethernet header put the IP header at offset 48,
		// which keeps it aligned.
		skb_reserve(skb, 34);
		memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
		// Also pulls the Ethernet header and sets the receiving device, so it must come after the
		// frame has been copied in.
		skb->protocol = eth_type_trans(skb, ports[port]);
		rx(skb);
	}
	void tick(unsigned long n)
	{
		// The order matters: expired timers may queue work, and work may leave objects to be freed
		// after a grace period. Time moves in these tests through this call, which is why they can
		// compare expiry times exactly.
		ktest_tick(n);
		ktest_run_work();
		rcu_test_end_grace_period();
	}
	static struct br_ip key(u32 g, u32 s = 0)
	{
		struct br_ip ip;
		// Zeroing the whole key clears the VLAN and the address bytes that IPv4 leaves unused,
		// which would otherwise make the lookup miss. A source of 0 gives the (*, G) key.
		memset(&ip, 0, sizeof(ip));
		ip.dst.ip4 = htonl(g);
		ip.src.ip4 = htonl(s);
		ip.proto = htons(ETHERTYPE_IPV4);
		return ip;
	}
	struct net_bridge_port_group *pg_of(unsigned int port, u32 g = G, u32 s = 0)
	{
		// The key has VLAN 0, so this does not find memberships held in a VLAN. Null means either
		// that the group is unknown or that this port is not a member.
		struct br_ip ip = key(g, s);
		struct net_bridge_mdb_entry *mp = br_mdb_ip_get(b(), &ip);
		for (auto *p = mp ? mp->ports : nullptr; p; p = p->next)
			if (p->key.port == port_of(ports[port]))
				return p;
		return nullptr;
	}
	// Sources of a port group: address -> timer running.
	static std::map<u32, bool> srcs_of(struct net_bridge_port_group *pg)
	{
		// pg must not be null. A source whose timer is not running maps to false, which on an
		// EXCLUDE membership means it is blocked.
		std::map<u32, bool> out;
		struct net_bridge_group_src *ent;
		hlist_for_each_entry(ent, &pg->src_list, node)
			out[ntohl(ent->addr.src.ip4)] = timer_pending(&ent->timer);
		return out;
	}
	static struct net_bridge_group_src *src_of(struct net_bridge_port_group *pg, u32 s)
	{
		struct net_bridge_group_src *ent;
		hlist_for_each_entry(ent, &pg->src_list, node)
			if (ntohl(ent->addr.src.ip4) == s)
				return ent;
		return nullptr;
	}
	std::vector<query> sent_queries(unsigned int port)
	{
		// Reading consumes the capture, other frames included, so each call reports just what was
		// sent on the port since the previous one.
		auto q = queries_in(wire()[ports[port]]);
		wire()[ports[port]].clear();
		return q;
	}
	// Both intervals are in jiffies and are added directly to a saved jiffies value. With a last
	// member count of 2, an LMQT of 200 puts the retransmission 100 ticks after the first query.
	static unsigned long gmi() { return 26000; }
	static unsigned long lmqt() { return 200; }
};

TEST_F(br_mdb_test, source_filter_rules)
{
	make3(2, true);
	listen();
	unsigned long now;

	{
		SCOPED_TRACE("INCLUDE {S1, S2} + TO_EX {S2, S3}");
		send(1, HOST_A, {IGMPV3_MODE_IS_INCLUDE, {S1, S2}});
		sent_queries(1);
		// Time stands still until the next tick(), so expiry times can be checked for equality
		// against this value.
		now = jiffies;
		send(1, HOST_A, {IGMPV3_CHANGE_TO_EXCLUDE, {S2, S3}});
		struct net_bridge_port_group *pg = pg_of(1);
		ASSERT_NE(pg, nullptr);
		EXPECT_EQ(pg->filter_mode, MCAST_EXCLUDE);
		EXPECT_EQ(pg->timer.expires, now + gmi());
		// With A = {S1, S2} held and B = {S2, S3} reported, A∩B = {S2} stays with its timer
		// running, B−A = {S3} is added without a timer, and A−B = {S1} is deleted.
		EXPECT_EQ(srcs_of(pg), (std::map<u32, bool>{{S2, true}, {S3, false}}));
		// S2 is the source being queried, so its timer drops to LMQT while the group timer above
		// is set to GMI.
		EXPECT_EQ(src_of(pg, S2)->timer.expires, now + lmqt());
		auto q = sent_queries(1);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].group, G);
		EXPECT_EQ(q[0].srcs, std::vector<u32>{S2});
		// (S, G) memberships: S2 forwards, S3 is blocked, S1 is gone.
		ASSERT_NE(pg_of(1, G, S2), nullptr);
		EXPECT_FALSE(pg_of(1, G, S2)->flags & MDB_PG_FLAGS_BLOCKED);
		ASSERT_NE(pg_of(1, G, S3), nullptr);
		EXPECT_TRUE(pg_of(1, G, S3)->flags & MDB_PG_FLAGS_BLOCKED);
		EXPECT_EQ(pg_of(1, G, S1), nullptr);
		// One retransmission after the last member interval (the timer wheel may round it up) lists S2 again.
		tick(110);
		q = sent_queries(1);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].srcs, std::vector<u32>{S2});
		// Two queries are all that a last member count of 2 allows, so 210 ticks after the report
		// there must be no third.
		tick(100);
		EXPECT_TRUE(sent_queries(1).empty());
	}
	{
		SCOPED_TRACE("IS_EX on INCLUDE always changes");
		// A fresh group on the other port keeps this block independent of the state left by the
		// one above.
		const u32 G2 = 0xef010102;
		send(0, HOST_A, {IGMPV3_MODE_IS_INCLUDE, {S1}}, G2);
		// Drains the notifications of the join, so that whatever is heard next comes from the mode
		// change.
		heard();
		send(0, HOST_A, {IGMPV3_MODE_IS_EXCLUDE, {S1}}, G2);
		auto msgs = heard();
		ASSERT_FALSE(msgs.empty());
		EXPECT_EQ(nl_hdr(msgs.back()).nlmsg_type, RTM_MDB_NEW);
		EXPECT_EQ(pg_of(0, G2)->filter_mode, MCAST_EXCLUDE);
		// The same record again on EXCLUDE changes nothing and says nothing.
		send(0, HOST_A, {IGMPV3_MODE_IS_EXCLUDE, {S1}}, G2);
		EXPECT_TRUE(heard().empty());
	}
	{
		SCOPED_TRACE("EXCLUDE + TO_IN {} with last member count 2: a group query now and one after LMI");
		const u32 G3 = 0xef010103;
		send(0, HOST_A, {IGMPV3_MODE_IS_EXCLUDE, {}}, G3);
		sent_queries(0);
		now = jiffies;
		send(0, HOST_A, {IGMPV3_CHANGE_TO_INCLUDE, {}}, G3);
		auto q = sent_queries(0);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].group, G3);
		EXPECT_TRUE(q[0].srcs.empty());
		// The first query leaves the suppress flag clear and the retransmission sets it, which
		// tells the two apart.
		EXPECT_FALSE(q[0].suppress);
		EXPECT_EQ(pg_of(0, G3)->timer.expires, now + lmqt());
		tick(110);
		q = sent_queries(0);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].group, G3);
		EXPECT_TRUE(q[0].suppress);
		// This is 150 ticks after the leave: past the second query but still short of LMQT at 200,
		// so the membership must exist.
		tick(40);
		EXPECT_TRUE(sent_queries(0).empty());
		ASSERT_NE(pg_of(0, G3), nullptr);
		// Nobody answered: the membership ends at LMQT.
		tick(70);
		// 110 + 40 + 70 = 220 ticks have passed, beyond the 200 at which the group timer runs out.
		EXPECT_EQ(pg_of(0, G3), nullptr);
	}
}

TEST_F(br_mdb_test, block_without_querier_sends_nothing_and_only_lowers)
{
	make3(2, false);
	send(1, HOST_A, {IGMPV3_MODE_IS_INCLUDE, {S1}});
	unsigned long now = jiffies;
	send(1, HOST_A, {IGMPV3_BLOCK_OLD_SOURCES, {S1}});
	EXPECT_TRUE(sent_queries(1).empty());
	struct net_bridge_port_group *pg = pg_of(1);
	ASSERT_NE(pg, nullptr);
	ASSERT_NE(src_of(pg, S1), nullptr);
	// The timer drops to LMQT although no query went out, because another querier on the link may
	// be asking.
	EXPECT_EQ(src_of(pg, S1)->timer.expires, now + lmqt());
	// A later block finds the timer already below LMQT and leaves it.
	tick(50);
	send(1, HOST_A, {IGMPV3_BLOCK_OLD_SOURCES, {S1}});
	// Sent at now + 50, this block would move the expiry to now + 250 if it simply set the timer
	// again. It has to stay at now + 200.
	EXPECT_EQ(src_of(pg, S1)->timer.expires, now + lmqt());
	// The source runs out, and with it the INCLUDE membership and its (S, G).
	tick(200);
	// 250 ticks after the first block. An INCLUDE membership without sources asks for nothing, so
	// it is removed as well.
	EXPECT_EQ(pg_of(1), nullptr);
	EXPECT_EQ(pg_of(1, G, S1), nullptr);
}

TEST_F(br_mdb_test, host_tracking)
{
	make3(3, false);
	// Counts the tracked hosts by walking the membership's tree. It also gives 0 when there is no
	// membership, so a check that hosts are untracked needs pg_of() tested first.
	auto hosts = [&](unsigned int port, u32 g = G) {
		struct net_bridge_port_group *pg = pg_of(port, g);
		unsigned int n = 0;
		for (struct rb_node *nd = pg ? rb_first(&pg->eht_host_tree) : nullptr; nd; nd = rb_next(nd))
			n++;
		return n;
	};
	{
		SCOPED_TRACE("no fast leave: no records");
		send(0, HOST_A, {IGMPV3_ALLOW_NEW_SOURCES, {S1}});
		ASSERT_NE(pg_of(0), nullptr);
		EXPECT_EQ(hosts(0), 0u);
		EXPECT_TRUE(RB_EMPTY_ROOT(&pg_of(0)->eht_set_tree));
	}
	// From here on port 1 tracks hosts individually, while port 0 keeps the behaviour checked
	// above.
	port_of(ports[1])->flags |= BR_MULTICAST_FAST_LEAVE;
	{
		SCOPED_TRACE("A and B allow S; A blocks keeps it, B blocks deletes it");
		send(1, HOST_A, {IGMPV3_ALLOW_NEW_SOURCES, {S1}});
		send(1, HOST_B, {IGMPV3_ALLOW_NEW_SOURCES, {S1}});
		EXPECT_EQ(hosts(1), 2u);
		EXPECT_EQ(port_of(ports[1])->multicast_eht_hosts_cnt, 2u);
		// S1 stays because B still wants it. A's record goes with its last source, which leaves
		// one host.
		send(1, HOST_A, {IGMPV3_BLOCK_OLD_SOURCES, {S1}});
		ASSERT_NE(pg_of(1), nullptr);
		EXPECT_EQ(srcs_of(pg_of(1)).count(S1), 1u);
		EXPECT_EQ(hosts(1), 1u);
		// No tick() comes between this and the checks, so the removal must happen while the report
		// is handled and not on a timer.
		send(1, HOST_B, {IGMPV3_BLOCK_OLD_SOURCES, {S1}});
		// The last source went at once, and the empty INCLUDE membership with it.
		EXPECT_EQ(pg_of(1), nullptr);
		EXPECT_EQ(pg_of(1, G, S1), nullptr);
		EXPECT_EQ(port_of(ports[1])->multicast_eht_hosts_cnt, 0u);
	}
	{
		SCOPED_TRACE("TO_EX: the all-sources entry is not counted");
		send(1, HOST_A, {IGMPV3_CHANGE_TO_EXCLUDE, {S1, S2}});
		struct net_bridge_port_group *pg = pg_of(1);
		ASSERT_NE(pg, nullptr);
		// Lookups use the whole union, so the bytes beyond the IPv4 address must be zero. The
		// all-zero address is the key of the all-sources entry.
		union net_bridge_eht_addr ha = {}, zero = {};
		ha.ip4 = htonl(HOST_A);
		struct net_bridge_group_eht_host *h = br_multicast_eht_host_lookup(pg, &ha);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->filter_mode, MCAST_EXCLUDE);
		// S1 and S2 count. The all-sources entry exists too, as the next lookup shows, but a count
		// of 3 would be wrong.
		EXPECT_EQ(h->num_entries, 2u);
		EXPECT_NE(br_multicast_eht_set_lookup(pg, &zero), nullptr);
		// Back to INCLUDE {} from the only host: the membership goes at once.
		send(1, HOST_A, {IGMPV3_CHANGE_TO_INCLUDE, {}});
		EXPECT_EQ(pg_of(1), nullptr);
		tick(1);
	}
	{
		SCOPED_TRACE("limit 1: the second host is served untracked; limit 0 refused");
		EXPECT_EQ(br_multicast_eht_set_hosts_limit(port_of(ports[1]), 0), -EINVAL);
		// The refused value must leave the previous limit in place.
		EXPECT_EQ(port_of(ports[1])->multicast_eht_hosts_limit, 512u);
		ASSERT_EQ(br_multicast_eht_set_hosts_limit(port_of(ports[1]), 1), 0);
		send(1, HOST_A, {IGMPV3_ALLOW_NEW_SOURCES, {S1}});
		send(1, HOST_B, {IGMPV3_ALLOW_NEW_SOURCES, {S2}});
		// B gets no host record once the limit is reached, yet its S2 is still added to the
		// membership, so traffic reaches it all the same.
		EXPECT_EQ(hosts(1), 1u);
		EXPECT_EQ(srcs_of(pg_of(1)), (std::map<u32, bool>{{S1, true}, {S2, true}}));
		EXPECT_EQ(port_of(ports[1])->multicast_eht_hosts_cnt, 1u);
	}
	{
		SCOPED_TRACE("records age out with their sets at GMI");
		// The timer wheel may fire up to an eighth of the interval late, so the wait is 26000 +
		// 3250 + 10 = 29260 ticks.
		tick(gmi() + gmi() / 8 + 10);
		EXPECT_EQ(pg_of(1), nullptr);
		EXPECT_EQ(port_of(ports[1])->multicast_eht_hosts_cnt, 0u);
	}
}

TEST_F(br_mdb_test, mldv2_records_and_host_tracking)
{
	make3(2, false);
	ASSERT_EQ(br_multicast_set_mld_version(b(), 2), 0);
	listen();
	port_of(ports[1])->flags |= BR_MULTICAST_FAST_LEAVE;
	// Builds 2001::last by default, or ff0e::last when first is 0xff, so the group below is
	// ff0e::34.
	auto a6 = [](u8 last, u8 first = 0x20) {
		struct in6_addr a = {};
		a.s6_addr[0] = first;
		a.s6_addr[1] = first == 0xff ? 0x0e : 0x01;
		a.s6_addr[15] = last;
		return a;
	};
	struct in6_addr grp = a6(0x34, 0xff), s1 = a6(1), s2 = a6(2), s3 = a6(3);
	struct in6_addr ha = {}, hb = {};
	// The hosts are fe80::9 and fe80::a, because MLD reports must come from a link-local address.
	ha.s6_addr[0] = hb.s6_addr[0] = 0xfe;
	ha.s6_addr[1] = hb.s6_addr[1] = 0x80;
	ha.s6_addr[15] = 9;
	hb.s6_addr[15] = 10;
	// MLDv2 numbers its record types as IGMPv3 does, so the same constants serve here.
	auto rx6 = [&](const struct in6_addr &h, u8 type, const std::vector<struct in6_addr> &srcs) {
		auto f = mld2_report(br_mac(0x200 + h.s6_addr[15]), h, grp, type, srcs);
		struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_KERNEL);
		skb_reserve(skb, 34);
		memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
		skb->protocol = eth_type_trans(skb, ports[1]);
		rx(skb);
	};
	// Takes the first port of the group, which is enough because reports arrive on port 1 alone.
	// It looks the group up anew each time, since a report may have removed the membership.
	auto pg = [&]() -> struct net_bridge_port_group * {
		struct br_ip ip;
		memset(&ip, 0, sizeof(ip));
		ip.dst.ip6 = grp;
		ip.proto = htons(ETHERTYPE_IPV6);
		struct net_bridge_mdb_entry *mp = br_mdb_ip_get(b(), &ip);
		return mp ? mp->ports : nullptr;
	};

	rx6(ha, IGMPV3_MODE_IS_INCLUDE, {s1, s2});
	rx6(hb, IGMPV3_ALLOW_NEW_SOURCES, {s2});
	rx6(ha, IGMPV3_CHANGE_TO_EXCLUDE, {s2, s3});
	ASSERT_NE(pg(), nullptr);
	EXPECT_EQ(pg()->filter_mode, MCAST_EXCLUDE);
	std::set<u8> have;
	struct net_bridge_group_src *ent;
	hlist_for_each_entry(ent, &pg()->src_list, node)
		have.insert(ent->addr.src.ip6.s6_addr[15]);
	// S1 was wanted by host A only, who now excludes it.
	EXPECT_EQ(have, (std::set<u8>{2, 3}));
	union net_bridge_eht_addr h = {};
	memcpy(&h, &hb, 16);
	ASSERT_NE(br_multicast_eht_host_lookup(pg(), &h), nullptr);
	// B allowed just s2, and A's change of mode must not touch B's record.
	EXPECT_EQ(br_multicast_eht_host_lookup(pg(), &h)->num_entries, 1u);

	// The reply carries 16-byte sources in the nested list.
	auto msgs = heard();
	ASSERT_FALSE(msgs.empty());
	const std::string &last = msgs.back();
	EXPECT_NE(last.find(std::string((const char *)s3.s6_addr, 16)), std::string::npos);

	// Both hosts leave: the membership goes at once.
	rx6(ha, IGMPV3_CHANGE_TO_INCLUDE, {});
	// A has left, but B still asks for s2, so the membership has to survive until B's block.
	ASSERT_NE(pg(), nullptr);
	rx6(hb, IGMPV3_BLOCK_OLD_SOURCES, {s2});
	EXPECT_EQ(pg(), nullptr);
	EXPECT_EQ(port_of(ports[1])->multicast_eht_hosts_cnt, 0u);
}

/* ---- Database requests ---- */

struct br_mdb_entry entry_of(int ifindex, u32 g, u8 state, u16 vid = 0)
{
	struct br_mdb_entry e;
	// The notification tests compare this struct byte for byte, so padding and unused group bytes
	// must be zero.
	memset(&e, 0, sizeof(e));
	e.ifindex = (u32)ifindex;
	// State 1 marks a permanent entry and 0 a temporary one, whose sources get timers.
	e.state = state;
	e.vid = vid;
	__be32 gb = htonl(g);
	memcpy(e.group, &gb, 4);
	e.proto = htons(ETHERTYPE_IPV4);
	return e;
}

std::string nest(u16 type, const std::string &inner) { return nl_attr(type | NLA_F_NESTED, inner); }
std::string src_list(const std::vector<u32> &srcs)
{
	// Each address sits in an item of its own, giving a list of items that each hold one address
	// attribute.
	std::string items;
	for (u32 s : srcs)
		items += nest(BR_MDBREQ_SRC_ITEM, nl_attr(BR_MDBREQ_SRC_ADDR, be32s(s)));
	return nest(BR_MDBREQ_SRC_LIST, items);
}
std::string u8a(u16 type, u8 v) { return nl_attr(type, raw(&v, 1)); }

class br_mdb_nl : public br_mdb_test {
protected:
	// The request as the routing-netlink core hands it over: the entry and the entry attributes.
	int request(bool add, const struct br_mdb_entry &e, const std::string &attrs = "", u16 flags = 0,
		    std::string *msg = nullptr)
	{
		std::string ent = nl_attr(MDBA_SET_ENTRY, raw(&e, sizeof(e)));
		std::string at = attrs.empty() ? std::string() : nest(MDBA_SET_ENTRY_ATTRS, attrs);
		// A null slot means the attribute was not sent. The slots point into the strings ent and
		// at, which therefore have to live until the call has returned.
		struct nlattr *tb[MDBA_SET_ENTRY_MAX + 1] = {};
		tb[MDBA_SET_ENTRY] = (struct nlattr *)ent.data();
		if (!at.empty())
			tb[MDBA_SET_ENTRY_ATTRS] = (struct nlattr *)at.data();
		// Tests that build the attribute without the nested flag pass it whole.
		if (!attrs.empty() && attrs[0] == '!') {
			at = nl_attr(MDBA_SET_ENTRY_ATTRS, attrs.substr(1));
			// Assigning a new value to at may move its buffer, so the slot is set again.
			tb[MDBA_SET_ENTRY_ATTRS] = (struct nlattr *)at.data();
		}
		struct netlink_ext_ack extack = {};
		// Taken here for both operations, so tests must not hold the RTNL lock when they call
		// request().
		rtnl_lock();
		int err = add ? br_mdb_add(br, tb, flags, &extack) : br_mdb_del(br, tb, &extack);
		rtnl_unlock();
		if (msg)
			*msg = extack._msg ? extack._msg : "";
		return err;
	}
	// One dump call into a buffer of size bytes.
	int dump(struct netlink_callback *cb, std::string *out, unsigned int size)
	{
		// The size limits how much one call can return. The position is kept in cb, so passing the
		// same cb again continues the dump.
		struct sk_buff *skb = alloc_skb(size, GFP_KERNEL);
		rtnl_lock();
		int err = br_mdb_dump(br, skb, cb);
		rtnl_unlock();
		*out = std::string((const char *)skb->data, skb->len);
		kfree_skb(skb);
		return err;
	}
};

TEST_F(br_mdb_nl, request_checks_and_their_texts)
{
	make3(2, false);
	int p0 = ports[0]->ifindex, p1 = ports[1]->ifindex, bri = br->ifindex;
	std::vector<u32> thirty_two;
	for (u32 i = 1; i <= 32; i++)
		thirty_two.push_back(0x0a000000 + i);
	std::vector<u32> thirty_one(thirty_two.begin(), thirty_two.end() - 1);
	// A device that exists but was never added to the bridge, for the case that tells this apart
	// from an unknown index.
	struct net_device *lone = eth("mdbl0", 9);
	// The cases run in order and share one bridge. A null text leaves the message unchecked, and
	// the last case succeeds and provides the membership examined after the loop.
	struct {
		const char *what;
		struct br_mdb_entry e;
		std::string attrs;
		int err;
		const char *text;
	} cases[] = {
		{"no port", entry_of(9999, G, 1), "", -ENODEV, "bridge: Port net device doesn't exist"},
		{"not a port", entry_of(lone->ifindex, G, 1), "", -EINVAL, "bridge: Net device is not a bridge port"},
		{"0.0.0.0", entry_of(p0, 0, 1), "", -EINVAL, "bridge: IPv4 entry group address 0.0.0.0 is not allowed"},
		{"not nested", entry_of(p0, G, 1), "!" + u8a(BR_MDBREQ_MODE, 0), -EINVAL, "NLA_F_NESTED is missing"},
		{"source length", entry_of(p0, G, 1), nl_attr(BR_MDBREQ_SOURCE, std::string(5, '\1')), -EINVAL,
		 "bridge: IPv4 invalid source address length"},
		{"multicast source", entry_of(p0, G, 1), nl_attr(BR_MDBREQ_SOURCE, be32s(0xe0000001)), -EINVAL,
		 "bridge: IPv4 multicast source address is not allowed"},
		{"mode on host", entry_of(bri, G, 0), u8a(BR_MDBREQ_MODE, 0), -EINVAL,
		 "bridge: Filter mode cannot be set for host groups"},
		{"mode on (S, G)", entry_of(p0, G, 1), nl_attr(BR_MDBREQ_SOURCE, be32s(S1)) + u8a(BR_MDBREQ_MODE, 0),
		 -EINVAL, "bridge: Filter mode can only be set for (*, G) entries"},
		{"list without mode", entry_of(p0, G, 1), src_list({S1}), -EINVAL,
		 "bridge: Source list cannot be set without filter mode"},
		{"INCLUDE without sources", entry_of(p0, G, 1), u8a(BR_MDBREQ_MODE, MCAST_INCLUDE), -EINVAL,
		 "bridge: Cannot add (*, G) INCLUDE with an empty source list"},
		{"32 sources", entry_of(p0, G, 1), u8a(BR_MDBREQ_MODE, MCAST_INCLUDE) + src_list(thirty_two), -EINVAL,
		 "bridge: Exceeded maximum number of source entries (31)"},
		{"protocol on host", entry_of(bri, G, 0), u8a(BR_MDBREQ_ORIGIN, 4), -EINVAL,
		 "bridge: Protocol cannot be set for host groups"},
		{"host flags", entry_of(bri, G, 1), "", -EINVAL, "bridge: Flags are not allowed for host groups"},
		{"host (S, G)", entry_of(bri, G, 0), nl_attr(BR_MDBREQ_SOURCE, be32s(S1)), -EINVAL,
		 "bridge: Groups with sources cannot be manually host joined"},
		{"unknown entry attribute", entry_of(p0, G, 1), u8a(5, 1), -EINVAL, nullptr},
		{"31 sources", entry_of(p0, G, 1), u8a(BR_MDBREQ_MODE, MCAST_INCLUDE) + src_list(thirty_one), 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string msg;
		// The final case adds G on port 0 and expects 0 rather than -EEXIST, so it also shows that
		// the refused requests for the same group left nothing behind.
		EXPECT_EQ(request(true, c.e, c.attrs, 0, &msg), c.err);
		if (c.text)
			EXPECT_EQ(msg, c.text);
	}
	ASSERT_NE(pg_of(0), nullptr);
	EXPECT_EQ(pg_of(0)->src_ents, 31u);
	EXPECT_EQ(pg_of(0)->filter_mode, MCAST_INCLUDE);
	// Each source installed a user-added (S, G) membership.
	EXPECT_NE(pg_of(0, G, 0x0a00001f), nullptr);
	EXPECT_EQ(src_of(pg_of(0), 0x0a00001f)->flags, BR_SGRP_F_INSTALLED | BR_SGRP_F_USER_ADDED);

	// Layer-2 groups only permanent.
	struct br_mdb_entry l2 = {};
	// The protocol stays 0, which is what marks the group field as a MAC address rather than an IP
	// address.
	l2.ifindex = (u32)p1;
	const u8 mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	memcpy(l2.group, mac, 6);
	std::string msg;
	EXPECT_EQ(request(true, l2, "", 0, &msg), -EINVAL);
	EXPECT_EQ(msg, "bridge: Only permanent L2 entries allowed");
	l2.state = 1;
	EXPECT_EQ(request(true, l2), 0);

	// Duplicate without replace; replace swaps the source list.
	auto e = entry_of(p1, G, 0);
	std::string with_s1 = u8a(BR_MDBREQ_MODE, MCAST_INCLUDE) + src_list({S1});
	ASSERT_EQ(request(true, e, with_s1), 0);
	EXPECT_EQ(request(true, e, with_s1, 0, &msg), -EEXIST);
	EXPECT_EQ(msg, "bridge: (*, G) group is already joined by port");
	// The replacement is complete and not a merge: S1 and its (S, G) membership go, S2 and S3 come
	// in.
	ASSERT_EQ(request(true, e, u8a(BR_MDBREQ_MODE, MCAST_INCLUDE) + src_list({S2, S3}), NLM_F_REPLACE), 0);
	EXPECT_EQ(srcs_of(pg_of(1)), (std::map<u32, bool>{{S2, true}, {S3, true}}));
	EXPECT_EQ(pg_of(1, G, S1), nullptr);
	EXPECT_NE(pg_of(1, G, S2), nullptr);

	// A disabled port takes only permanent entries; the bridge must run and snoop.
	port_of(ports[1])->state = BR_STATE_DISABLED;
	EXPECT_EQ(request(true, entry_of(p1, 0xef010109, 0), "", 0, &msg), -EINVAL);
	EXPECT_EQ(msg, "bridge: Port is in disabled state and entry is not permanent");
	// Restored first, so that the next refusal can come from nothing but the disabled snooping.
	// That request is also permanent, which rules out the port state check.
	port_of(ports[1])->state = BR_STATE_FORWARDING;
	rtnl_lock();
	br_opt_toggle(b(), BR_OPTION_MULTICAST_ENABLED, false);
	rtnl_unlock();
	EXPECT_EQ(request(true, entry_of(p1, 0xef010109, 1), "", 0, &msg), -EINVAL);
	EXPECT_EQ(msg, "bridge: Bridge's multicast processing is disabled");
	rtnl_lock();
	br_opt_toggle(b(), BR_OPTION_MULTICAST_ENABLED, true);
	rtnl_unlock();
}

TEST_F(br_mdb_nl, vlans_host_join_and_deletion)
{
	make3(2, false);
	int p0 = ports[0]->ifindex, bri = br->ifindex;
	bool changed = false;
	rtnl_lock();
	ASSERT_EQ(br_vlan_filtering_set(b(), 1, nullptr), 0);
	// Adds VLAN 10 next to VLAN 1, which the port already has, so that a request without a VLAN
	// has two to cover.
	ASSERT_EQ(br_vlan_port_add(port_of(ports[0]), 10, 0, &changed, nullptr), 0);
	rtnl_unlock();
	ASSERT_NE(port_of(ports[0])->vlgrp, nullptr);

	// vid 0 on a port with VLANs 1 and 10: one membership in each.
	ASSERT_EQ(request(true, entry_of(p0, G, 1)), 0);
	for (u16 vid : {1, 10}) {
		struct br_ip ip = key(G);
		ip.vid = vid;
		struct net_bridge_mdb_entry *mp = br_mdb_ip_get(b(), &ip);
		ASSERT_NE(mp, nullptr) << vid;
		ASSERT_NE(mp->ports, nullptr);
		EXPECT_EQ(mp->ports->key.port, port_of(ports[0]));
	}
	// Deleting with vid 0 removes both.
	ASSERT_EQ(request(false, entry_of(p0, G, 1)), 0);
	// The emptied group entries are removed by a timer, so the lookups would still find them
	// without this tick.
	tick(1);
	for (u16 vid : {1, 10}) {
		struct br_ip ip = key(G);
		ip.vid = vid;
		EXPECT_EQ(br_mdb_ip_get(b(), &ip), nullptr) << vid;
	}

	// Host join twice; deleting the host's membership of a group no port holds removes it on the next timer run.
	const u32 H = 0xef020202;
	std::string msg;
	ASSERT_EQ(request(true, entry_of(bri, H, 0, 1)), 0);
	EXPECT_EQ(request(true, entry_of(bri, H, 0, 1), "", 0, &msg), -EEXIST);
	EXPECT_EQ(msg, "bridge: Group is already joined by host");
	struct br_ip hk = key(H);
	hk.vid = 1;
	ASSERT_NE(br_mdb_ip_get(b(), &hk), nullptr);
	EXPECT_TRUE(br_mdb_ip_get(b(), &hk)->host_joined);
	ASSERT_EQ(request(false, entry_of(bri, H, 0, 1)), 0);
	tick(1);
	EXPECT_EQ(br_mdb_ip_get(b(), &hk), nullptr);
	// With the host's membership gone there is nothing left to delete, and that is reported as an
	// error rather than ignored.
	EXPECT_EQ(request(false, entry_of(bri, H, 0, 1)), -EINVAL);
}

TEST_F(br_mdb_nl, vlan_added_under_per_vlan_snooping_snoops_from_the_start)
{
	make3(2, false);
	bool changed = false;
	rtnl_lock();
	ASSERT_EQ(br_vlan_filtering_set(b(), 1, nullptr), 0);
	// Per-VLAN snooping is on before VLAN 20 exists, so the flags checked below must be set as the
	// VLAN is added and cannot come from the toggle.
	ASSERT_EQ(br_multicast_toggle_vlan_snooping(b(), true, nullptr), 0);
	ASSERT_EQ(br_vlan_bridge_add(b(), 20, VLINFO_BRENTRY, &changed, nullptr), 0);
	ASSERT_EQ(br_vlan_port_add(port_of(ports[0]), 20, 0, &changed, nullptr), 0);
	rtnl_unlock();
	struct net_bridge_vlan *bv = br_vlan_find(b()->vlgrp, 20);
	struct net_bridge_vlan *pv = br_vlan_find(port_of(ports[0])->vlgrp, 20);
	ASSERT_NE(bv, nullptr);
	ASSERT_NE(pv, nullptr);
	EXPECT_TRUE(bv->private_flags & VLPRIV_MCAST_ENABLED);
	EXPECT_TRUE(pv->private_flags & VLPRIV_MCAST_ENABLED);
	// Its memberships count in the VLAN's own port context.
	ASSERT_EQ(request(true, entry_of(ports[0]->ifindex, G, 1, 20)), 0);
	EXPECT_EQ(pv->port_mcast_ctx.mdb_n_entries, 1u);
}

TEST_F(br_mdb_nl, notifications_byte_exact)
{
	make3(2, false);
	listen();
	int p1 = ports[1]->ifindex;

	// Permanent (*, G) EXCLUDE on e1.
	ASSERT_EQ(request(true, entry_of(p1, G, 1)), 0);
	auto msgs = heard();
	ASSERT_EQ(msgs.size(), 1u);
	struct br_mdb_entry e = entry_of(p1, G, 1);
	// The request named no origin or mode, so 4 and EXCLUDE are the defaults. The timer is 0
	// because a permanent entry does not expire.
	std::string info = raw(&e, sizeof(e)) + nl_attr(BR_MDBINFO_TIMER, nl_u32(0)) + u8a(BR_MDBINFO_ORIGIN, 4) +
			   u8a(BR_MDBINFO_MODE, MCAST_EXCLUDE);
	struct br_port_msg bpm = {};
	bpm.family = RTNL_FAMILY_BRIDGE;
	bpm.ifindex = (u32)br->ifindex;
	// These three outer nests carry no nested flag, whereas the source list further down does. The
	// comparison is byte for byte, so mixing up nl_attr() and nest() would fail it.
	std::string body = raw(&bpm, sizeof(bpm)) + nl_attr(BR_MDB_NEST_DB, nl_attr(BR_MDB_NEST_ENTRY, nl_attr(BR_MDB_NEST_INFO, info)));
	EXPECT_EQ(msgs[0], nl_msg(RTM_MDB_NEW, 0, 0, body));

	// Deleting it: the same record in an RTM_DELMDB.
	ASSERT_EQ(request(false, entry_of(p1, G, 1)), 0);
	msgs = heard();
	ASSERT_EQ(msgs.size(), 1u);
	body = raw(&bpm, sizeof(bpm)) + nl_attr(BR_MDB_NEST_DB, nl_attr(BR_MDB_NEST_ENTRY, nl_attr(BR_MDB_NEST_INFO, info)));
	EXPECT_EQ(msgs[0], nl_msg(RTM_MDB_DEL, 0, 0, body));
	// Lets the deletion finish before the same group is created again on the other port.
	tick(1);

	// Temporary INCLUDE {S1}: the (S, G) first, then the (*, G) with its source list (nested flags).
	ASSERT_EQ(request(true, entry_of(ports[0]->ifindex, G, 0), u8a(BR_MDBREQ_MODE, MCAST_INCLUDE) + src_list({S1})), 0);
	msgs = heard();
	ASSERT_EQ(msgs.size(), 2u);
	e = entry_of(ports[0]->ifindex, G, 0);
	std::string sg = raw(&e, sizeof(e)) + nl_attr(BR_MDBINFO_TIMER, nl_u32(0)) +
			 nl_attr(BR_MDBINFO_SOURCE, be32s(S1)) + u8a(BR_MDBINFO_ORIGIN, 4) + u8a(BR_MDBINFO_MODE, MCAST_INCLUDE);
	body = raw(&bpm, sizeof(bpm)) + nl_attr(BR_MDB_NEST_DB, nl_attr(BR_MDB_NEST_ENTRY, nl_attr(BR_MDB_NEST_INFO, sg)));
	EXPECT_EQ(msgs[0], nl_msg(RTM_MDB_NEW, 0, 0, body));
	// The group timer is 0 because an INCLUDE membership lives by its sources. The source timer is
	// the full 26000, since no tick has passed since the request.
	std::string star = raw(&e, sizeof(e)) + nl_attr(BR_MDBINFO_TIMER, nl_u32(0)) + u8a(BR_MDBINFO_ORIGIN, 4) +
			   nest(BR_MDBINFO_SRC_LIST, nest(BR_MDBSRC_ITEM, nl_attr(BR_MDBSRC_ADDR, be32s(S1)) +
									       nl_attr(BR_MDBSRC_TIMER, nl_u32(26000)))) +
			   u8a(BR_MDBINFO_MODE, MCAST_INCLUDE);
	body = raw(&bpm, sizeof(bpm)) + nl_attr(BR_MDB_NEST_DB, nl_attr(BR_MDB_NEST_ENTRY, nl_attr(BR_MDB_NEST_INFO, star)));
	EXPECT_EQ(msgs[1], nl_msg(RTM_MDB_NEW, 0, 0, body));

	// A router port added by type 2: a router message with the port's index.
	rtnl_lock();
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[1]), 2), 0);
	rtnl_unlock();
	msgs = heard();
	// Other messages may come before the router message, so just the last one is compared.
	ASSERT_FALSE(msgs.empty());
	u32 idx = (u32)p1;
	body = raw(&bpm, sizeof(bpm)) + nl_attr(BR_MDB_NEST_ROUTER, nl_attr(BR_MDBRTR_PORT, raw(&idx, 4)));
	EXPECT_EQ(msgs.back(), nl_msg(RTM_MDB_NEW, 0, 0, body));
}

TEST_F(br_mdb_nl, dump_resumes_without_repeat_or_gap)
{
	make3(4, false);
	// Five groups with three members each and the bridge itself in two of them.
	std::set<std::pair<u32, u32>> want;
	// The expected set ends up with 5 × 3 port memberships and 2 host memberships, 17 pairs in
	// all.
	for (u32 g = 0; g < 5; g++) {
		for (unsigned int p = 0; p < 3; p++) {
			ASSERT_EQ(request(true, entry_of(ports[p]->ifindex, 0xef030000 + g, 1)), 0);
			want.insert({0xef030000 + g, (u32)ports[p]->ifindex});
		}
		if (g < 2) {
			ASSERT_EQ(request(true, entry_of(br->ifindex, 0xef030000 + g, 0)), 0);
			want.insert({0xef030000 + g, (u32)br->ifindex});
		}
	}
	rtnl_lock();
	// Port 3 joins no group, so it appears in the dump solely as a router port.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[3]), 2), 0);
	rtnl_unlock();

	struct sk_buff *req = alloc_skb(64, GFP_KERNEL);
	struct nlmsghdr reqh = {};
	reqh.nlmsg_seq = 7;
	// Starts zeroed, meaning from the beginning, and must be kept across the calls because it
	// carries the position to resume from.
	struct netlink_callback cb = {};
	cb.request = req;
	cb.request_hdr = &reqh;
	// A multiset keeps duplicates: an entry dumped twice makes it larger than the expected set,
	// while a skipped one is missing from the set built from it.
	std::multiset<std::pair<u32, u32>> got;
	bool router_seen = false;
	int calls = 0, err;
	do {
		std::string m;
		// 300 bytes are too few for the whole database, so the dump has to stop and resume.
		// -EMSGSIZE means more is to come, and 0 ends the loop.
		err = dump(&cb, &m, 300);
		ASSERT_TRUE(err == 0 || err == -EMSGSIZE) << err;
		// The attributes start at 24, after the 16-byte netlink header and the 8-byte port
		// message.
		ASSERT_GE(m.size(), 24u);
		EXPECT_EQ(nl_hdr(m).nlmsg_type, RTM_MDB_GET);
		EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG);
		EXPECT_EQ((u8)m[16], 0);
		for (auto &top : krtnl_attrs(m, 24)) {
			if (top.first == BR_MDB_NEST_ROUTER) {
				router_seen = true;
				continue;
			}
			for (auto &ent : krtnl_attrs(top.second, 0))
				for (auto &inf : krtnl_attrs(ent.second, 0)) {
					struct br_mdb_entry e;
					// The entry struct comes first in the info payload, ahead of the timer and
					// other attributes. It is copied out because the string data need not be
					// aligned for it.
					memcpy(&e, inf.second.data(), sizeof(e));
					__be32 g;
					memcpy(&g, e.group, 4);
					got.insert({ntohl(g), e.ifindex});
				}
		}
		// Puts an end to the loop if a dump never makes progress.
		ASSERT_LT(++calls, 40);
	} while (err);
	kfree_skb(req);
	// Guards the test itself: if everything fitted in one or two calls, resuming would hardly have
	// been exercised.
	EXPECT_GT(calls, 2);
	std::set<std::pair<u32, u32>> uniq(got.begin(), got.end());
	EXPECT_EQ(uniq, want);
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(router_seen);
}

} // namespace
