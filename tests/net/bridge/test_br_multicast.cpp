// Multicast snooping on a running bridge over fixture ports: reports and
// leaves building the group database, ageing on the test clock, the
// querier election, the bridge's own queries on the wire, router ports,
// the settings with their bounds, and a full database switching snooping
// off.
#include "br_frames.h"
#include <zelvo/igmp.h>
#include <zelvo/netlink.h>
#include <net/addrconf.h>
#include <net/br_admin.h>
#include <net/ip.h>

namespace {

// What each fixture port was given to send, whole frames from the Ethernet header.
std::map<const struct net_device *, std::vector<std::vector<u8>>> &wire()
{
	// Keys are device addresses, which a later test's device could get again, so SetUp and
	// TearDown both empty the map.
	static std::map<const struct net_device *, std::vector<std::vector<u8>>> m;
	return m;
}
netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// The bytes are copied out before the buffer is freed. At this point data starts at the
	// Ethernet header, so offset 14 of a recorded frame is the first byte of the IP header.
	wire()[dev].emplace_back(skb->data, skb->data + skb->len);
	// Returning NETDEV_TX_OK means the driver has taken the buffer, so it must be freed here or
	// each sent frame would leak.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
// Only transmission differs from the fixture's own devices: receive mode and headroom requests
// still go to the br_eth functions, so attaching and flag changes behave as usual.
const struct net_device_ops capture_ops = {
	.ndo_start_xmit = capture_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};

// The IPv6 source the bridge device has, when a test gives it one.
bool have_ip6 = false;
// fe80::1, a link-local address, which MLD messages need as their source.
const struct in6_addr br_ll6 = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// Internet checksum over len bytes from off, read as big-endian words, returned as a host number
// for put16 to store. Bytes 45 00 01 give 0x4500 + 0x0100 = 0x4600, whose complement is 0xb9ff.
// The checksum field itself must be zero while summing.
u16 csum16(const std::vector<u8> &b, size_t off, size_t len, u32 sum = 0)
{
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (u32)b[off + i] << 8 | b[off + i + 1];
	// An odd last byte counts as the high half of a word padded with zero; the loop above stops
	// before it.
	if (len & 1)
		sum += (u32)b[off + len - 1] << 8;
	// One fold can carry again, hence a loop: 0x1ffff becomes 0x10000 and then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}
// Stores v high byte first, as the wire has it. The vector must already reach off + 1, since
// nothing grows here.
void put16(std::vector<u8> &b, size_t off, u16 v)
{
	b[off] = (u8)(v >> 8);
	b[off + 1] = (u8)v;
}

// Addresses are host-order numbers throughout these tests: 0x0a000001 becomes the bytes 10, 0, 0,
// 1.
std::vector<u8> ip4(u32 a) { return {(u8)(a >> 24), (u8)(a >> 16), (u8)(a >> 8), (u8)a}; }

// An IPv4 frame with router alert (header of 24 bytes) and the given payload.
std::vector<u8> ipv4_frame(const std::vector<u8> &smac, u32 saddr, u32 daddr, u8 proto, std::vector<u8> payload,
			   bool fix_igmp_csum = true)
{
	// The vector starts zeroed, so fields not set below, among them the IP checksum, are zero when
	// the header is summed.
	std::vector<u8> f(14 + 24);
	f[0] = 0x01;
	f[1] = 0x00;
	f[2] = 0x5e;
	f[3] = (u8)((daddr >> 16) & 0x7f);
	f[4] = (u8)(daddr >> 8);
	f[5] = (u8)daddr;
	memcpy(&f[6], smac.data(), 6);
	f[12] = 0x08;
	// Version 4 with a header length of 6 words: 20 fixed bytes and the 4-byte router alert option
	// at offset 34.
	f[14] = 0x46;
	f[15] = 0xc0;
	// The total length leaves out the Ethernet header. An 8-byte IGMP message gives 24 + 8 = 32.
	put16(f, 16, (u16)(24 + payload.size()));
	f[22] = 1;
	f[23] = proto;
	auto s = ip4(saddr), d = ip4(daddr);
	memcpy(&f[26], s.data(), 4);
	memcpy(&f[30], d.data(), 4);
	f[34] = 0x94;
	f[35] = 0x04;
	// This must follow the last change to the header, options included, or the stored sum would
	// not match it.
	put16(f, 24, csum16(f, 14, 24));
	// Bytes 2 and 3 are where IGMP keeps its checksum. With the default argument they are
	// overwritten in any payload of 4 bytes or more, UDP ones too. Callers that need their payload
	// unchanged pass false.
	if (fix_igmp_csum && payload.size() >= 4) {
		payload[2] = payload[3] = 0;
		std::vector<u8> tmp = payload;
		put16(payload, 2, csum16(tmp, 0, tmp.size()));
	}
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

// Builds the 8-byte message with a zero checksum for ipv4_frame to fill in. For a version 3 report
// (0x22) the group word carries the record count, so group 2 means two records, which follow in
// more. For a version 3 query, more holds robustness, interval code and source count, then the
// sources.
std::vector<u8> igmp(u8 type, u8 code, u32 group, std::vector<u8> more = {})
{
	std::vector<u8> p = {type, code, 0, 0};
	auto g = ip4(group);
	p.insert(p.end(), g.begin(), g.end());
	p.insert(p.end(), more.begin(), more.end());
	return p;
}

// Takes at most 16 bytes, as nothing checks the index. A shorter list leaves the rest of the
// address zero.
struct in6_addr a6(std::initializer_list<u8> b)
{
	struct in6_addr a = {};
	unsigned int i = 0;
	for (u8 x : b)
		a.s6_addr[i++] = x;
	return a;
}
const struct in6_addr ff02_1 = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// An IPv6 frame with a hop-by-hop header (router alert) and an ICMPv6 message.
std::vector<u8> mld_frame(const std::vector<u8> &smac, const struct in6_addr &s, const struct in6_addr &d,
			  std::vector<u8> icmp)
{
	std::vector<u8> f(14 + 40 + 8);
	f[0] = 0x33;
	f[1] = 0x33;
	// An IPv6 group maps to 33:33 plus the last four bytes of the address, so ff02::1 gives
	// 33:33:00:00:00:01.
	memcpy(&f[2], &d.s6_addr[12], 4);
	memcpy(&f[6], smac.data(), 6);
	f[12] = 0x86;
	f[13] = 0xdd;
	f[14] = 0x60;
	// The IPv6 payload length counts the 8-byte hop-by-hop header as well: a 24-byte MLD message
	// gives 32.
	put16(f, 18, (u16)(8 + icmp.size()));
	f[20] = 0;
	f[21] = 1;
	memcpy(&f[22], &s, 16);
	memcpy(&f[38], &d, 16);
	// Next header 58 is ICMPv6, and length 0 means 8 bytes in all. Option 5 is router alert with
	// value 0 for MLD, and the last two bytes are padding up to 8.
	u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
	memcpy(&f[54], hbh, 8);
	// The message must hold at least 4 bytes. It was passed by value, so the caller's copy keeps
	// its own checksum bytes and can be reused.
	icmp[2] = icmp[3] = 0;
	// ICMPv6 sums a pseudo-header first: both addresses (frame bytes 22 to 53), the message
	// length, and the next header 58. The length here is that of the ICMPv6 message alone, without
	// the hop-by-hop header.
	std::vector<u8> ph(f.begin() + 22, f.begin() + 54);
	ph.push_back(0);
	ph.push_back(0);
	ph.push_back((u8)(icmp.size() >> 8));
	ph.push_back((u8)icmp.size());
	ph.push_back(0);
	ph.push_back(0);
	ph.push_back(0);
	ph.push_back(58);
	ph.insert(ph.end(), icmp.begin(), icmp.end());
	put16(icmp, 2, csum16(ph, 0, ph.size()));
	f.insert(f.end(), icmp.begin(), icmp.end());
	return f;
}

class br_mcast : public br_frames {
protected:
	void SetUp() override
	{
		// A test that sets this never resets it, so without the reset later tests would send MLD
		// queries too and their frame counts would be off.
		have_ip6 = false;
		wire().clear();
	}
	void TearDown() override
	{
		wire().clear();
		br_frames::TearDown();
	}
	// The operations are swapped after make has built and attached the ports, so frames sent
	// during the set-up are not recorded.
	void make_capture(unsigned int n)
	{
		make(n);
		for (auto *d : ports)
			d->device_ops = &capture_ops;
	}
	struct net_bridge_mcast *ctx() { return &b()->multicast_ctx; }
	// Feeds one whole frame to the bridge as if dev had received it. eth_type_trans sets the
	// device and protocol and pulls the Ethernet header, so it has to run after the bytes are in
	// place and before rx.
	int rx_bytes(struct net_device *dev, const std::vector<u8> &f)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_KERNEL);
		// 34 bytes of headroom plus the 14-byte Ethernet header put the IP header at offset 48, a
		// multiple of 16.
		skb_reserve(skb, 34);
		memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
		skb->protocol = eth_type_trans(skb, dev);
		return rx(skb);
	}
	// Looks up the any-source entry of a group: the source stays zero. The memset also clears the
	// address bytes IPv4 does not use, so no stack garbage gets into the key.
	struct net_bridge_mdb_entry *group4(u32 g, u16 vid = 0)
	{
		struct br_ip ip;
		memset(&ip, 0, sizeof(ip));
		ip.dst.ip4 = htonl(g);
		ip.proto = htons(ETHERTYPE_IPV4);
		ip.vid = vid;
		return br_mdb_ip_get(b(), &ip);
	}
	// A null entry counts as zero members, so tests can pass a lookup result straight in. Zero
	// therefore does not tell a missing entry from one without ports.
	static unsigned int members(const struct net_bridge_mdb_entry *mp)
	{
		unsigned int n = 0;
		for (auto *pg = mp ? mp->ports : nullptr; pg; pg = pg->next)
			n++;
		return n;
	}
	void report(unsigned int port, u32 g, unsigned int host = 0x100)
	{
		rx_bytes(ports[port], ipv4_frame(br_mac(host), 0x0a000064 + port, g, 2, igmp(0x16, 0, g)));
	}
	// The order matters: timers that come due can queue work, and that work can leave objects
	// waiting for a grace period. The clock runs at 100 ticks a second, so n = 100 is one second.
	void tick(unsigned long n)
	{
		ktest_tick(n);
		ktest_run_work();
		rcu_test_end_grace_period();
	}
	// A failing ASSERT leaves only this helper; the calling test would carry on.
	void querier_on()
	{
		ASSERT_EQ(br_multicast_set_querier(b(), 1), 0);
	}
	// Indexing creates an empty list for a port that was sent nothing, so such a port reads as 0.
	unsigned int sent_to(unsigned int port) { return (unsigned int)wire()[ports[port]].size(); }
};

} // namespace

// With the linker's wrap option, calls to ipv6_dev_get_saddr arrive here. The name holds the C++
// mangled signature, so it must change whenever that function's parameters do. The definition sits
// outside the unnamed namespace because it needs external linkage.
extern "C" int __wrap__Z18ipv6_dev_get_saddrP13net_namespacePK10net_devicePK8in6_addrjPS4_(
	struct net_namespace *, const struct net_device *, const struct in6_addr *, unsigned int, struct in6_addr *saddr)
{
	// On failure saddr is left untouched. The bridge then sends no MLD query and drops its
	// HAS_IPV6_ADDR option.
	if (!have_ip6)
		return -EADDRNOTAVAIL;
	*saddr = br_ll6;
	return 0;
}

namespace {

TEST_F(br_mcast, defaults_and_settings_with_their_bounds)
{
	// The intervals are in ticks and several depend on each other: the membership interval is 2 x
	// 12500 + 1000 = 26000, the querier interval 2 x 12500 + 500 = 25500, and the startup query
	// interval 12500 / 4 = 3125.
	make(1);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_MULTICAST_ENABLED));
	struct {
		enum br_mcast_setting s;
		unsigned long v;
	} defaults[] = {
		{BR_MCAST_HASH_MAX, 4096},
		{BR_MCAST_LAST_MEMBER_COUNT, 2},
		{BR_MCAST_STARTUP_QUERY_COUNT, 2},
		{BR_MCAST_IGMP_VERSION, 2},
		{BR_MCAST_MLD_VERSION, 1},
		{BR_MCAST_ROUTER, 1},
		{BR_MCAST_QUERIER, 0},
		{BR_MCAST_LAST_MEMBER_INTERVAL, 100},
		{BR_MCAST_MEMBERSHIP_INTERVAL, 26000},
		{BR_MCAST_QUERIER_INTERVAL, 25500},
		{BR_MCAST_QUERY_INTERVAL, 12500},
		{BR_MCAST_QUERY_RESPONSE_INTERVAL, 1000},
		{BR_MCAST_STARTUP_QUERY_INTERVAL, 3125},
	};
	for (auto &d : defaults)
		EXPECT_EQ(br_multicast_setting(b(), d.s), d.v) << d.s;

	// Versions outside their ranges change nothing.
	EXPECT_EQ(br_multicast_set_igmp_version(b(), 1), -EINVAL);
	// MLD takes versions 1 and 2, IGMP takes 2 and 3. Both ends of each range are tried here.
	EXPECT_EQ(br_multicast_set_mld_version(b(), 3), -EINVAL);
	EXPECT_EQ(br_multicast_set_igmp_version(b(), 3), 0);
	EXPECT_EQ(br_multicast_set_mld_version(b(), 2), 0);
	EXPECT_EQ(ctx()->multicast_igmp_version, 3);
	EXPECT_EQ(ctx()->multicast_mld_version, 2);
	// Type 3, a temporary router, is refused for the bridge itself but accepted for a port, so the
	// port's first refused value is 4.
	EXPECT_EQ(br_multicast_set_router(b(), 3), -EINVAL);
	EXPECT_EQ(br_multicast_set_port_router(port_of(ports[0]), 4), -EINVAL);

	// Intervals are clamped to one second .. one day with a message.
	log.clear();
	// Unlike the versions above, an interval out of range is no error: the call returns 0 and the
	// nearest bound is stored.
	EXPECT_EQ(br_multicast_set_query_intvl(b(), 0), 0);
	EXPECT_EQ(ctx()->multicast_query_interval, 100u);
	EXPECT_TRUE(log.contains("br0: trying to set multicast query interval below minimum, setting to 100 (1000ms)"))
		<< log.joined();
	// Ten days are cut to one: 86400 seconds at 100 ticks are 8640000.
	EXPECT_EQ(br_multicast_set_query_intvl(b(), 10 * 8640000UL), 0);
	EXPECT_EQ(ctx()->multicast_query_interval, 8640000u);
	EXPECT_TRUE(log.contains("trying to set multicast query interval above maximum, setting to 8640000 (86400000ms)"));
	EXPECT_EQ(br_multicast_set_startup_query_intvl(b(), 5), 0);
	EXPECT_EQ(ctx()->multicast_startup_query_interval, 100u);
	EXPECT_TRUE(log.contains("trying to set multicast startup query interval below minimum"));
}

TEST_F(br_mcast, report_joins_and_membership_ages_out)
{
	make(3);
	// 0xef010101 is 239.1.1.1.
	report(1, 0xef010101);
	struct net_bridge_mdb_entry *mp = group4(0xef010101);
	ASSERT_NE(mp, nullptr);
	ASSERT_EQ(members(mp), 1u);
	EXPECT_EQ(mp->ports->key.port, port_of(ports[1]));
	EXPECT_EQ(mp->ports->rt_protocol, RTPROT_KERNEL);
	// A version 2 report names no sources, which is the same as excluding none: traffic from any
	// source is wanted.
	EXPECT_EQ(mp->ports->filter_mode, MCAST_EXCLUDE);
	EXPECT_EQ(memcmp(mp->ports->eth_addr, br_mac(0x100).data(), 6), 0);
	EXPECT_EQ(port_of(ports[1])->multicast_ctx.mdb_n_entries, 1u);

	// Link-local groups never get an entry.
	report(1, 0xe0000005);
	EXPECT_EQ(group4(0xe0000005), nullptr);

	// Refreshed before the membership interval ends, it stays.
	tick(25000);
	// The first report would run out at tick 26000. This one, at 25000, moves the end to 51000, so
	// the entry must still be there at 50000.
	report(1, 0xef010101);
	tick(25000);
	ASSERT_NE(group4(0xef010101), nullptr);
	// Silence for the membership interval ends it and, with no port left, the entry
	// (the timer wheel may round a long expiry up by an eighth).
	tick(4000);
	EXPECT_EQ(group4(0xef010101), nullptr);
	EXPECT_EQ(port_of(ports[1])->multicast_ctx.mdb_n_entries, 0u);
}

TEST_F(br_mcast, port_groups_per_host_only_with_multicast_to_unicast)
{
	make(2);
	report(1, 0xef010101, 0x100);
	report(1, 0xef010101, 0x101);
	// Without the flag the second host only refreshes the port's one group. With it the host's MAC
	// is part of what identifies a group, so two hosts give two groups and the repeated report
	// from 0x101 adds none.
	EXPECT_EQ(members(group4(0xef010101)), 1u);
	port_of(ports[0])->flags |= BR_MULTICAST_TO_UNICAST;
	report(0, 0xef010102, 0x100);
	report(0, 0xef010102, 0x101);
	report(0, 0xef010102, 0x101);
	EXPECT_EQ(members(group4(0xef010102)), 2u);
}

TEST_F(br_mcast, port_group_order_follows_port_records)
{
	make(4);
	// The joins come in a mixed order, so a list that merely kept arrival order would not pass.
	// The strict comparison below also rules out the same port twice. Router ports are kept in the
	// same descending order.
	for (unsigned int i : {2u, 0u, 3u, 1u})
		report(i, 0xef010101);
	struct net_bridge_mdb_entry *mp = group4(0xef010101);
	ASSERT_EQ(members(mp), 4u);
	for (auto *pg = mp->ports; pg->next; pg = pg->next)
		EXPECT_GT((unsigned long)pg->key.port, (unsigned long)pg->next->key.port);
}

TEST_F(br_mcast, full_database_turns_snooping_off_and_keeps_entries)
{
	make(2);
	rtnl_lock();
	// Two groups fill the database exactly, which is still allowed: snooping is checked to be on
	// before the third is tried.
	br_multicast_store_setting(b(), BR_MCAST_HASH_MAX, 2);
	rtnl_unlock();
	report(1, 0xef010101);
	report(1, 0xef010102);
	ASSERT_TRUE(br_opt_get(b(), BR_OPTION_MULTICAST_ENABLED));
	struct br_ip ip;
	memset(&ip, 0, sizeof(ip));
	ip.dst.ip4 = htonl(0xef010103);
	ip.proto = htons(ETHERTYPE_IPV4);
	// The group is created directly, not by a report, so that the error can be seen. The call
	// needs multicast_lock held.
	spin_lock_bh(&b()->multicast_lock);
	struct net_bridge_mdb_entry *mp = br_multicast_new_group(b(), &ip);
	spin_unlock_bh(&b()->multicast_lock);
	// The result is an error pointer, not null, so it must not be followed. Snooping goes off as a
	// side effect of the same call, while the two older entries can still be looked up.
	EXPECT_EQ(PTR_ERR(mp), -E2BIG);
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_MULTICAST_ENABLED));
	EXPECT_NE(group4(0xef010101), nullptr);
	EXPECT_NE(group4(0xef010102), nullptr);
	EXPECT_EQ(group4(0xef010103), nullptr);
}

TEST_F(br_mcast, group_limit_per_port_names_port_count_and_limit)
{
	make(2);
	struct net_bridge_port *p = port_of(ports[1]);
	br_multicast_ngroups_set_max(&p->multicast_ctx, 1);
	report(1, 0xef010101);
	report(1, 0xef010102);
	EXPECT_NE(group4(0xef010101), nullptr);
	// Holds whether the refused group has no entry at all or an entry without ports.
	EXPECT_EQ(members(group4(0xef010102)), 0u);
	EXPECT_EQ(br_multicast_ngroups_get(&p->multicast_ctx), 1u);

	struct netlink_ext_ack ext = {};
	struct br_ip ip;
	memset(&ip, 0, sizeof(ip));
	ip.dst.ip4 = htonl(0xef010103);
	ip.proto = htons(ETHERTYPE_IPV4);
	spin_lock_bh(&b()->multicast_lock);
	// Created directly because a report has no way to return the message. The text gives the
	// current count and the limit, both 1 here.
	EXPECT_EQ(br_multicast_new_port_group(p, &ip, nullptr, 0, nullptr, MCAST_EXCLUDE, RTPROT_STATIC, &ext), nullptr);
	spin_unlock_bh(&b()->multicast_lock);
	ASSERT_NE(ext._msg, nullptr);
	EXPECT_STREQ(ext._msg, "bridge: Port is already in 1 groups, and mcast_max_groups=1");
}

TEST_F(br_mcast, sources_capped_and_invalid_ones_refused)
{
	make(2);
	report(1, 0xef010101);
	struct net_bridge_port_group *pg = group4(0xef010101)->ports;
	struct br_ip src;
	memset(&src, 0, sizeof(src));
	src.proto = htons(ETHERTYPE_IPV4);
	spin_lock_bh(&b()->multicast_lock);
	for (u32 i = 1; i <= 33; i++) {
		src.src.ip4 = htonl(0x0a000000 + i);
		struct net_bridge_group_src *s = br_multicast_new_group_src(pg, &src);
		EXPECT_EQ(s != nullptr, i <= 32) << i;
	}
	EXPECT_EQ(pg->src_ents, 32u);
	// A bare group on the stack with room for sources, so a refusal below cannot come from the
	// cap. It must stay empty: an accepted source would be linked to memory that ends with this
	// function.
	struct net_bridge_port_group fresh = {};
	fresh.key.port = pg->key.port;
	INIT_HLIST_HEAD(&fresh.src_list);
	for (u32 bad : {0u, 0xef010101u, 0xe0000001u}) {
		src.src.ip4 = htonl(bad);
		EXPECT_EQ(br_multicast_new_group_src(&fresh, &src), nullptr) << std::hex << bad;
	}
	struct br_ip s6;
	memset(&s6, 0, sizeof(s6));
	s6.proto = htons(ETHERTYPE_IPV6);
	EXPECT_EQ(br_multicast_new_group_src(&fresh, &s6), nullptr);
	s6.src.ip6 = ff02_1;
	EXPECT_EQ(br_multicast_new_group_src(&fresh, &s6), nullptr);
	EXPECT_EQ(fresh.src_ents, 0u);
	spin_unlock_bh(&b()->multicast_lock);
}

TEST_F(br_mcast, permanent_survives_and_exclude_expiry_keeps_running_sources)
{
	make(3);
	report(1, 0xef010101);
	report(2, 0xef010101);
	struct net_bridge_mdb_entry *mp = group4(0xef010101);
	ASSERT_EQ(members(mp), 2u);
	struct net_bridge_port_group *perm = nullptr, *kern = nullptr;
	// The conditional picks which of the two pointers is assigned: the group of port 1 goes to
	// perm, the other to kern.
	for (auto *pg = mp->ports; pg; pg = pg->next)
		(pg->key.port == port_of(ports[1]) ? perm : kern) = pg;
	perm->flags |= MDB_PG_FLAGS_PERMANENT;
	struct br_ip src;
	memset(&src, 0, sizeof(src));
	src.proto = htons(ETHERTYPE_IPV4);
	spin_lock_bh(&b()->multicast_lock);
	src.src.ip4 = htonl(0x0a000001);
	struct net_bridge_group_src *running = br_multicast_new_group_src(kern, &src);
	src.src.ip4 = htonl(0x0a000002);
	ASSERT_NE(br_multicast_new_group_src(kern, &src), nullptr);
	// Only the first source gets a running timer, well past the group's own 26000 ticks. The
	// second has none, and that difference decides which one survives.
	mod_timer(&running->timer, jiffies + 50000);
	spin_unlock_bh(&b()->multicast_lock);

	// At tick 29500 both group timers have run out. The permanent group ignores that. The other
	// turns from EXCLUDE to INCLUDE, dropping the source without a timer and keeping the one that
	// runs until 50000.
	tick(26000 + 3500);
	mp = group4(0xef010101);
	ASSERT_NE(mp, nullptr);
	ASSERT_EQ(members(mp), 2u);
	EXPECT_EQ(kern->filter_mode, MCAST_INCLUDE);
	ASSERT_EQ(kern->src_ents, 1u);
	EXPECT_EQ(hlist_entry(kern->src_list.first, struct net_bridge_group_src, node), running);
	// The running source's end removes the INCLUDE group; the permanent one stays.
	tick(24000 + 5000);
	// The clock is now at 58500, past the source's 50000. An INCLUDE group without sources wants
	// nothing, so it goes.
	mp = group4(0xef010101);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(members(mp), 1u);
	EXPECT_EQ(mp->ports, perm);
	perm->flags &= ~MDB_PG_FLAGS_PERMANENT;
}

TEST_F(br_mcast, last_port_group_gone_removes_entry_on_next_run)
{
	make(2);
	report(1, 0xef010101);
	struct net_bridge_mdb_entry *mp = group4(0xef010101);
	spin_lock_bh(&b()->multicast_lock);
	// The third argument is the link that points at the group, here the head of the list, so that
	// it can be unlinked.
	br_multicast_del_pg(mp, mp->ports, &mp->ports);
	// The entry is not freed inside the call. Its timer is set to expire at once and removes it on
	// the next run, so mp stays usable while the lock is held.
	EXPECT_TRUE(timer_pending(&mp->timer));
	EXPECT_TRUE(time_before_eq(mp->timer.expires, jiffies));
	spin_unlock_bh(&b()->multicast_lock);
	tick(1);
	EXPECT_EQ(group4(0xef010101), nullptr);
}

TEST_F(br_mcast, source_group_lookup_only_with_igmp_version_3)
{
	make(2);
	struct br_ip sg;
	memset(&sg, 0, sizeof(sg));
	sg.dst.ip4 = htonl(0xef010101);
	sg.src.ip4 = htonl(0x0a000001);
	sg.proto = htons(ETHERTYPE_IPV4);
	struct br_ip star = sg;
	// Same group with the source cleared: sg is the entry for one source, star the one for any
	// source.
	star.src.ip4 = 0;
	spin_lock_bh(&b()->multicast_lock);
	struct net_bridge_mdb_entry *sgmp = br_multicast_new_group(b(), &sg);
	struct net_bridge_mdb_entry *starmp = br_multicast_new_group(b(), &star);
	spin_unlock_bh(&b()->multicast_lock);
	std::vector<u8> f = ipv4_frame(br_mac(0x100), 0x0a000001, 0xef010101, 17, std::vector<u8>(12, 0));
	struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	skb_reserve(skb, 2);
	memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
	// This pulls the Ethernet header, so the network header reset on the next line points at the
	// IP header the lookup reads.
	skb->protocol = eth_type_trans(skb, ports[0]);
	skb_reset_network_header(skb);
	// The control block must be zero: a leftover igmp_type would make the lookup return null, as
	// the last check shows.
	memset(skb->cb, 0, sizeof(skb->cb));
	rcu_read_lock();
	EXPECT_EQ(br_mdb_entry_skb_get(ctx(), skb, 0), starmp);
	ctx()->multicast_igmp_version = 3;
	EXPECT_EQ(br_mdb_entry_skb_get(ctx(), skb, 0), sgmp);
	// IGMP itself is never looked up.
	BR_INPUT_SKB_CB(skb)->igmp_type = 0x16;
	EXPECT_EQ(br_mdb_entry_skb_get(ctx(), skb, 0), nullptr);
	rcu_read_unlock();
	kfree_skb(skb);
}

TEST_F(br_mcast, mrouters_only_marks_by_group)
{
	make(2);
	struct {
		u32 daddr;
		u8 proto;
		std::vector<u8> payload;
		bool mrouters_only;
		u8 igmp_type;
	} cases[] = {
		{0xe0000005, 2, igmp(0x16, 0, 0xe0000005), true, 0x16},
		{0xef010101, 17, std::vector<u8>(12, 1), true, 0},
		{0xe00000fb, 17, std::vector<u8>(12, 1), false, 0},
	};
	for (auto &c : cases) {
		// The checksum is filled in only for IGMP, so the UDP payloads stay as listed.
		std::vector<u8> f = ipv4_frame(br_mac(0x100), 0x0a000001, c.daddr, c.proto, c.payload, c.proto == 2);
		struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	skb_reserve(skb, 2);
		memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
		skb->protocol = eth_type_trans(skb, ports[0]);
		void *bm = nullptr, *pm = nullptr;
		rcu_read_lock();
		EXPECT_EQ(br_multicast_rcv(&bm, &pm, nullptr, skb, 0), 0);
		rcu_read_unlock();
		EXPECT_EQ(BR_INPUT_SKB_CB(skb)->mrouters_only, c.mrouters_only) << std::hex << c.daddr;
		EXPECT_EQ(BR_INPUT_SKB_CB(skb)->igmp_type, c.igmp_type);
		kfree_skb(skb);
	}
	EXPECT_EQ(group4(0xe0000005), nullptr);
}

TEST_F(br_mcast, igmpv3_records_in_version_2_mode)
{
	make(2);
	// Record type 2 for 239.1.1.1 (one source) and type 1 with no sources for 239.1.1.2.
	std::vector<u8> recs = {2, 0, 0, 1, 0xef, 1, 1, 1, 10, 0, 0, 9, 1, 0, 0, 0, 0xef, 1, 1, 2};
	report(1, 0xef010102);
	ASSERT_NE(group4(0xef010102), nullptr);
	rx_bytes(ports[1], ipv4_frame(br_mac(0x100), 0x0a000001, 0xe0000016, 2, igmp(0x22, 0, 2, recs)));
	struct net_bridge_mdb_entry *mp = group4(0xef010101);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(members(mp), 1u);
	// Only joined: no sources, and the version-2 timer.
	EXPECT_EQ(mp->ports->src_ents, 0u);
	EXPECT_TRUE(timer_pending(&mp->ports->timer));
	// The empty INCLUDE record left 239.1.1.2: its timer was lowered to the last-member time.
	struct net_bridge_port_group *left = group4(0xef010102)->ports;
	// 200 ticks are the last-member count 2 times the last-member interval 100.
	EXPECT_TRUE(time_before_eq(left->timer.expires, jiffies + 200));

	// A record cut short is refused, records before it stay applied.
	std::vector<u8> cut = {2, 0, 0, 0, 0xef, 1, 1, 3, 2, 0, 0, 5, 0xef, 1, 1, 4};
	rx_bytes(ports[1], ipv4_frame(br_mac(0x100), 0x0a000001, 0xe0000016, 2, igmp(0x22, 0, 2, cut)));
	EXPECT_NE(group4(0xef010103), nullptr);
	EXPECT_EQ(group4(0xef010104), nullptr);
}

TEST_F(br_mcast, query_election_lower_address_wins)
{
	make(3);
	u32 g = 0;
	rx_bytes(ports[1], ipv4_frame(br_mac(0x200), 0x0a000002, 0xe0000001, 2, igmp(0x11, 100, g)));
	EXPECT_EQ(ntohl(ctx()->ip4_querier.addr.src.ip4), 0x0a000002u);
	EXPECT_EQ(ctx()->ip4_querier.port_ifidx, ports[1]->ifindex);
	EXPECT_TRUE(timer_pending(&ctx()->ip4_other_query.timer));
	// The querier's port became a router port.
	EXPECT_FALSE(hlist_unhashed(&port_of(ports[1])->multicast_ctx.ip4_rlist));

	rx_bytes(ports[2], ipv4_frame(br_mac(0x201), 0x0a000003, 0xe0000001, 2, igmp(0x11, 100, g)));
	EXPECT_EQ(ntohl(ctx()->ip4_querier.addr.src.ip4), 0x0a000002u);
	rx_bytes(ports[2], ipv4_frame(br_mac(0x202), 0x0a000001, 0xe0000001, 2, igmp(0x11, 100, g)));
	EXPECT_EQ(ntohl(ctx()->ip4_querier.addr.src.ip4), 0x0a000001u);
	EXPECT_EQ(ctx()->ip4_querier.port_ifidx, ports[2]->ifindex);
}

TEST_F(br_mcast, query_delays_by_version)
{
	make(2);
	// Version 2 code 0: general with 10 s even though a group is named.
	report(1, 0xef010101);
	rx_bytes(ports[0], ipv4_frame(br_mac(0x200), 0x0a000001, 0xe0000001, 2, igmp(0x11, 0, 0xef010101)));
	EXPECT_TRUE(timer_pending(&ctx()->ip4_other_query.delay_timer));
	// Code 0 is how a version 1 query looks, and it gets a fixed response time: 10 seconds are
	// 1000 ticks.
	EXPECT_EQ(ctx()->ip4_other_query.delay_timer.expires, jiffies + 1000);
	// Its membership timer was not lowered: it was general.
	EXPECT_EQ(group4(0xef010101)->ports->timer.expires, jiffies + 26000);

	// A version 3 query listing a source changes nothing.
	timer_delete(&ctx()->ip4_other_query.timer);
	timer_delete(&ctx()->ip4_other_query.delay_timer);
	ctx()->ip4_querier.addr.src.ip4 = 0;
	rx_bytes(ports[0], ipv4_frame(br_mac(0x200), 0x0a000009, 0xe0000001, 2,
				      igmp(0x11, 100, 0, {2, 125, 0, 1, 10, 0, 0, 1})));
	EXPECT_FALSE(timer_pending(&ctx()->ip4_other_query.timer));
	EXPECT_EQ(ctx()->ip4_querier.addr.src.ip4, 0u);

	// A version 3 group query (no sources) lowers the member's timer to code x count.
	rx_bytes(ports[0], ipv4_frame(br_mac(0x200), 0x0a000009, 0xef010101, 2,
				      igmp(0x11, 10, 0xef010101, {2, 125, 0, 0})));
	// The code counts tenths of a second, 10 ticks each: 10 x 10 is one second, times the
	// last-member count 2 gives 200 ticks.
	EXPECT_EQ(group4(0xef010101)->ports->timer.expires, jiffies + 10 * 10 * 2);
}

TEST_F(br_mcast, leave_lowers_timer_and_fast_leave_removes_at_once)
{
	make_capture(3);
	report(1, 0xef010101);
	report(2, 0xef010101);
	// The bridge has to be querier itself, or it would not ask about the group when a host leaves.
	querier_on();
	// Lets the first general queries go out, so that after the clear only frames caused by the
	// leave are counted.
	tick(1);
	wire().clear();
	rx_bytes(ports[1], ipv4_frame(br_mac(0x100), 0x0a000001, 0xe0000002, 2, igmp(0x17, 0, 0xef010101)));
	// The querier asks the leaving port about the group.
	ASSERT_EQ(sent_to(1), 1u);
	// The IGMP message starts at 14 + 24 = 38: type 0x11 is a query, and code 10 in tenths is the
	// last-member interval of one second.
	EXPECT_EQ(wire()[ports[1]][0][38], 0x11);
	EXPECT_EQ(wire()[ports[1]][0][39], 10);
	struct net_bridge_mdb_entry *mp = group4(0xef010101);
	ASSERT_EQ(members(mp), 2u);
	for (auto *pg = mp->ports; pg; pg = pg->next)
		if (pg->key.port == port_of(ports[1]))
			EXPECT_EQ(pg->timer.expires, jiffies + 200);

	port_of(ports[2])->flags |= BR_MULTICAST_FAST_LEAVE;
	wire().clear();
	rx_bytes(ports[2], ipv4_frame(br_mac(0x100), 0x0a000001, 0xe0000002, 2, igmp(0x17, 0, 0xef010101)));
	// With fast leave the port is dropped without a query, so nothing was sent to it. Port 1 is
	// still waiting out its 200 ticks, which the 260 below cover.
	EXPECT_EQ(members(group4(0xef010101)), 1u);
	EXPECT_EQ(sent_to(2), 0u);
	tick(260);
	EXPECT_EQ(group4(0xef010101), nullptr);
}

// The general query the bridge sends on a port, built by hand.
std::vector<u8> expected_igmp_query(const std::vector<u8> &brmac, bool v3, u8 robustness = 2)
{
	std::vector<u8> f = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	f.insert(f.end(), brmac.begin(), brmac.end());
	std::vector<u8> rest = {0x08, 0x00, 0x46, 0xc0, 0x00, (u8)(v3 ? 0x24 : 0x20), 0x00, 0x00, 0x40, 0x00, 0x01,
				0x02, 0x00, 0x00, 0, 0, 0, 0, 0xe0, 0, 0, 1, 0x94, 0x04, 0x00, 0x00, 0x11, 100,
				0x00, 0x00, 0, 0, 0, 0};
	f.insert(f.end(), rest.begin(), rest.end());
	if (v3) {
		std::vector<u8> v3b = {robustness, 125, 0, 0};
		f.insert(f.end(), v3b.begin(), v3b.end());
	}
	// Both sums are taken last, over fields still zero: the IP one at 14 + 10 = 24, the IGMP one
	// at 38 + 2 = 40.
	put16(f, 24, csum16(f, 14, 24));
	put16(f, 40, csum16(f, 38, f.size() - 38));
	return f;
}

TEST_F(br_mcast, own_general_queries_byte_exact_on_every_port)
{
	make_capture(3);
	std::vector<u8> brmac(br->dev_addr, br->dev_addr + 6);
	querier_on();
	tick(1);
	for (unsigned int i = 0; i < 3; i++) {
		ASSERT_EQ(sent_to(i), 1u) << i;
		EXPECT_EQ(wire()[ports[i]][0], expected_igmp_query(brmac, false)) << i;
	}
	// No IPv6 address: no MLD query, and the bridge no longer claims an IPv6 querier.
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_HAS_IPV6_ADDR));
	// Until the first response interval has passed no querier counts.
	EXPECT_FALSE(br_multicast_has_querier_anywhere(ports[0], ETHERTYPE_IPV4));

	// Two startup queries (the first at once) a startup interval apart, then the query interval.
	wire().clear();
	// The second startup query is due at 3125. The third query follows 12500 later, at 15625, so
	// none is seen at 12300 and one at 16800.
	tick(3300);
	EXPECT_EQ(sent_to(0), 1u);
	tick(9000);
	EXPECT_EQ(sent_to(0), 1u);
	tick(4500);
	EXPECT_EQ(sent_to(0), 2u);
	EXPECT_TRUE(br_multicast_has_querier_anywhere(ports[0], ETHERTYPE_IPV4));
	EXPECT_FALSE(br_multicast_has_querier_anywhere(ports[0], ETHERTYPE_IPV6));

	// Version 3: response code 100, interval code 125, robustness 2, or 0x0a with suppress.
	ASSERT_EQ(br_multicast_set_igmp_version(b(), 3), 0);
	wire().clear();
	struct br_ip grp;
	// A zero group makes this a general query. It is sent straight away, without a tick.
	memset(&grp, 0, sizeof(grp));
	grp.proto = htons(ETHERTYPE_IPV4);
	spin_lock_bh(&b()->multicast_lock);
	__br_multicast_send_query(ctx(), &port_of(ports[0])->multicast_ctx, nullptr, nullptr, &grp, false, 0, nullptr);
	__br_multicast_send_query(ctx(), &port_of(ports[0])->multicast_ctx, nullptr, nullptr, &grp, false, 1, nullptr);
	spin_unlock_bh(&b()->multicast_lock);
	ASSERT_EQ(sent_to(0), 2u);
	EXPECT_EQ(wire()[ports[0]][0], expected_igmp_query(brmac, true, 0x02));
	// 0x0a is the robustness 2 with the suppress bit 0x08 set by the argument 1.
	EXPECT_EQ(wire()[ports[0]][1], expected_igmp_query(brmac, true, 0x0a));
}

TEST_F(br_mcast, own_mld_query_byte_exact)
{
	// Set before the querier is switched on, because the bridge asks for its source address when
	// it builds the query.
	have_ip6 = true;
	make_capture(1);
	std::vector<u8> brmac(br->dev_addr, br->dev_addr + 6);
	querier_on();
	tick(1);
	ASSERT_EQ(sent_to(0), 2u);
	// One IGMP and one MLD query arrive. The first MAC byte tells them apart, so the test does not
	// depend on which is sent first.
	const std::vector<u8> &f = wire()[ports[0]][0][0] == 0x33 ? wire()[ports[0]][0] : wire()[ports[0]][1];
	std::vector<u8> e = {0x33, 0x33, 0, 0, 0, 1};
	e.insert(e.end(), brmac.begin(), brmac.end());
	std::vector<u8> ip6 = {0x86, 0xdd, 0x60, 0, 0, 0, 0, 32, 0, 1};
	e.insert(e.end(), ip6.begin(), ip6.end());
	e.insert(e.end(), br_ll6.s6_addr, br_ll6.s6_addr + 16);
	e.insert(e.end(), ff02_1.s6_addr, ff02_1.s6_addr + 16);
	// Hop-by-hop header, then the MLD query of type 130. 0x2710 is 10000 milliseconds, the same 10
	// seconds as in IGMP. The header is padded with two single zero bytes, unlike the one
	// mld_frame builds.
	std::vector<u8> tail = {0x3a, 0, 5, 2, 0, 0, 0, 0, 130, 0, 0, 0, 0x27, 0x10, 0, 0};
	e.insert(e.end(), tail.begin(), tail.end());
	// Sixteen zero bytes are the group address of a general query.
	e.resize(e.size() + 16);
	// ICMPv6 checksum over the pseudo-header and the 24-byte message.
	std::vector<u8> ph(e.begin() + 22, e.begin() + 54);
	std::vector<u8> more = {0, 0, 0, 24, 0, 0, 0, 58};
	ph.insert(ph.end(), more.begin(), more.end());
	ph.insert(ph.end(), e.begin() + 62, e.end());
	// The message starts at 14 + 40 + 8 = 62, so its checksum field is at 64.
	put16(e, 64, csum16(ph, 0, ph.size()));
	EXPECT_EQ(f, e);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_HAS_IPV6_ADDR));
}

TEST_F(br_mcast, mld_report_joins_and_done_leaves)
{
	make(2);
	struct in6_addr grp = a6({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
	struct in6_addr ll = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
	std::vector<u8> m = {131, 0, 0, 0, 0, 0, 0, 0};
	m.insert(m.end(), grp.s6_addr, grp.s6_addr + 16);
	rx_bytes(ports[1], mld_frame(br_mac(0x100), ll, grp, m));
	struct br_ip ip;
	memset(&ip, 0, sizeof(ip));
	ip.dst.ip6 = grp;
	ip.proto = htons(ETHERTYPE_IPV6);
	struct net_bridge_mdb_entry *mp = br_mdb_ip_get(b(), &ip);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(members(mp), 1u);
	// With fast leave the Done message removes the port at once, so no clock step is needed.
	port_of(ports[1])->flags |= BR_MULTICAST_FAST_LEAVE;
	// Type 131 is the report and 132 the Done message; the rest of the message is the same. Done
	// goes to ff02::2, all routers.
	m[0] = 132;
	rx_bytes(ports[1], mld_frame(br_mac(0x100), ll, a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), m));
	EXPECT_EQ(members(br_mdb_ip_get(b(), &ip)), 0u);
}

// MLDv2 record types 1 to 6 are read, the lowest as the IPv4 ones: an empty INCLUDE record leaves.
TEST_F(br_mcast, mldv2_records_from_type_1_in_version_1_mode)
{
	make(2);
	struct in6_addr g1 = a6({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
	struct in6_addr g2 = a6({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x35});
	struct in6_addr ll = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
	struct in6_addr all_mld_routers = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16});
	auto group6 = [&](const struct in6_addr &g) {
		struct br_ip ip;
		memset(&ip, 0, sizeof(ip));
		ip.dst.ip6 = g;
		ip.proto = htons(ETHERTYPE_IPV6);
		return br_mdb_ip_get(b(), &ip);
	};
	std::vector<u8> v1 = {131, 0, 0, 0, 0, 0, 0, 0};
	v1.insert(v1.end(), g1.s6_addr, g1.s6_addr + 16);
	rx_bytes(ports[1], mld_frame(br_mac(0x100), ll, g1, v1));
	ASSERT_NE(group6(g1), nullptr);
	// Two records: type 1 with no sources for g1, type 2 with no sources for g2.
	std::vector<u8> v2 = {143, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0};
	v2.insert(v2.end(), g1.s6_addr, g1.s6_addr + 16);
	v2.insert(v2.end(), {2, 0, 0, 0});
	v2.insert(v2.end(), g2.s6_addr, g2.s6_addr + 16);
	rx_bytes(ports[1], mld_frame(br_mac(0x100), ll, all_mld_routers, v2));
	ASSERT_NE(group6(g2), nullptr);
	// Excluding no sources is a plain join, as in IGMP.
	EXPECT_EQ(members(group6(g2)), 1u);
	struct net_bridge_port_group *left = group6(g1)->ports;
	ASSERT_NE(left, nullptr);
	EXPECT_TRUE(time_before_eq(left->timer.expires, jiffies + 200)) << "lowered to the last-member time";
}

TEST_F(br_mcast, data_reaches_members_and_routers_only_once_a_querier_exists)
{
	make_capture(3);
	querier_on();
	// Forwarding waits a response interval for listeners to report.
	tick(1100);
	report(2, 0xef010101);
	wire().clear();
	// UDP data from port 0 goes to port 2, the only member. Port 1 has neither joined nor become a
	// router.
	rx_bytes(ports[0], ipv4_frame(br_mac(0x300), 0x0a000001, 0xef010101, 17, std::vector<u8>(12, 7)));
	EXPECT_EQ(sent_to(1), 0u);
	EXPECT_EQ(sent_to(2), 1u);
	// A router port hears every group.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[1]), 2), 0);
	wire().clear();
	// Port 1 now gets a copy as router and port 2 as member, one each.
	rx_bytes(ports[0], ipv4_frame(br_mac(0x300), 0x0a000001, 0xef010101, 17, std::vector<u8>(12, 7)));
	EXPECT_EQ(sent_to(1), 1u);
	EXPECT_EQ(sent_to(2), 1u);
	rx_bytes(ports[0], ipv4_frame(br_mac(0x300), 0x0a000001, 0xef010105, 17, std::vector<u8>(12, 7)));
	EXPECT_EQ(sent_to(1), 2u);
	EXPECT_EQ(sent_to(2), 1u);
}

TEST_F(br_mcast, router_ports_by_type)
{
	make(3);
	struct net_bridge_mcast_port *pm = &port_of(ports[1])->multicast_ctx;
	// Type 3 is a temporary router: the port joins the IPv4 and IPv6 router lists together, each
	// with its own timer.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[1]), 3), 0);
	EXPECT_FALSE(hlist_unhashed(&pm->ip4_rlist));
	EXPECT_FALSE(hlist_unhashed(&pm->ip6_rlist));
	unsigned long first = pm->ip4_mc_router_timer.expires;
	tick(100);
	// The same type again refreshes the timers.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[1]), 3), 0);
	EXPECT_EQ(pm->ip4_mc_router_timer.expires, first + 100);
	// The question is about routers on other ports. Port 1 is the only router, so the answer is
	// yes from port 0 and no from port 1 itself. For a protocol other than IP the answer is yes.
	EXPECT_TRUE(br_multicast_has_router_adjacent(ports[0], ETHERTYPE_IPV4));
	EXPECT_FALSE(br_multicast_has_router_adjacent(ports[1], ETHERTYPE_IPV4));
	EXPECT_TRUE(br_multicast_has_router_adjacent(ports[1], ETHERTYPE_ARP));
	// The timer's end removes it and the type reverts to learning.
	tick(25500 + 4000);
	EXPECT_TRUE(hlist_unhashed(&pm->ip4_rlist));
	EXPECT_TRUE(hlist_unhashed(&pm->ip6_rlist));
	EXPECT_EQ(br_multicast_port_router(port_of(ports[1])), MDB_RTR_TYPE_TEMP_QUERY);

	// Permanent ports stay, in decreasing port-record order.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[0]), 2), 0);
	// Set in the order 0, 2, 1, so insertion order cannot pass for the sorted one.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[2]), 2), 0);
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[1]), 2), 0);
	// Longer than the 25500-tick querier interval, after which a temporary router port would have
	// been removed.
	tick(30000);
	std::vector<struct net_bridge_port *> order;
	for (struct hlist_node *n = ctx()->ip4_mc_router_list.first; n; n = n->next)
		order.push_back(hlist_entry(n, struct net_bridge_mcast_port, ip4_rlist)->port);
	ASSERT_EQ(order.size(), 3u);
	EXPECT_GT((unsigned long)order[0], (unsigned long)order[1]);
	EXPECT_GT((unsigned long)order[1], (unsigned long)order[2]);
	// Type 0 takes the port off the list immediately, without waiting for a timer.
	ASSERT_EQ(br_multicast_set_port_router(port_of(ports[0]), 0), 0);
	EXPECT_TRUE(hlist_unhashed(&port_of(ports[0])->multicast_ctx.ip4_rlist));
}

TEST_F(br_mcast, snooping_off_keeps_database_and_floods)
{
	make_capture(3);
	querier_on();
	tick(1);
	report(2, 0xef010101);
	rtnl_lock();
	EXPECT_EQ(br_multicast_toggle(b(), 0, nullptr), 0);
	rtnl_unlock();
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_MULTICAST_ENABLED));
	EXPECT_NE(group4(0xef010101), nullptr);
	wire().clear();
	// Port 1 never joined, yet it gets the frame: with snooping off the kept entry no longer
	// limits where data goes.
	rx_bytes(ports[0], ipv4_frame(br_mac(0x300), 0x0a000001, 0xef010101, 17, std::vector<u8>(12, 7)));
	EXPECT_EQ(sent_to(1), 1u);
	EXPECT_EQ(sent_to(2), 1u);
}

TEST_F(br_mcast, vlan_snooping_needs_vlan_filtering)
{
	make(1);
	struct netlink_ext_ack ext = {};
	rtnl_lock();
	EXPECT_EQ(br_multicast_toggle_vlan_snooping(b(), true, &ext), -EINVAL);
	rtnl_unlock();
	ASSERT_NE(ext._msg, nullptr);
	EXPECT_STREQ(ext._msg, "bridge: Cannot enable multicast vlan snooping with vlan filtering disabled");
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED));
}

TEST_F(br_mcast, vlan_snooping_moves_queries_to_vlan_contexts_and_recounts)
{
	make(2);
	rtnl_lock();
	// With filtering on, untagged frames are sorted into VLAN 1, so the report below makes an
	// entry for VLAN 1 and not for VLAN 0.
	ASSERT_EQ(br_vlan_filtering_set(b(), 1, nullptr), 0);
	// The bridge itself becomes a member of VLAN 1: the VLAN's own queries start with snooping in it.
	bool changed = false;
	ASSERT_EQ(br_vlan_bridge_add(b(), 1, VLINFO_BRENTRY, &changed, nullptr), 0);
	rtnl_unlock();
	querier_on();
	tick(1);
	ASSERT_TRUE(timer_pending(&ctx()->ip4_own_query.timer));
	// A permanent membership in VLAN 1 survives the port context going off.
	report(1, 0xef010101);
	struct net_bridge_mdb_entry *mp = group4(0xef010101, 1);
	ASSERT_NE(mp, nullptr);
	mp->ports->flags |= MDB_PG_FLAGS_PERMANENT;

	rtnl_lock();
	ASSERT_EQ(br_multicast_toggle_vlan_snooping(b(), true, nullptr), 0);
	rtnl_unlock();
	// Queries come from one level at a time: the bridge-wide timer stops, and the one in the
	// VLAN's context takes over.
	EXPECT_FALSE(timer_pending(&ctx()->ip4_own_query.timer));
	struct net_bridge_vlan *master = br_vlan_find(b()->vlgrp, 1);
	ASSERT_NE(master, nullptr);
	EXPECT_TRUE(master->private_flags & VLPRIV_MCAST_ENABLED);
	EXPECT_TRUE(timer_pending(&master->br_mcast_ctx.ip4_own_query.timer));
	struct net_bridge_vlan *pv = br_vlan_find(port_of(ports[1])->vlgrp, 1);
	ASSERT_NE(pv, nullptr);
	EXPECT_TRUE(pv->private_flags & VLPRIV_MCAST_ENABLED);
	// The membership was made before the VLAN's port context was in use, so the count of 1 shows
	// that existing entries are counted when it is switched on.
	EXPECT_EQ(pv->port_mcast_ctx.mdb_n_entries, 1u);

	rtnl_lock();
	ASSERT_EQ(br_multicast_toggle_vlan_snooping(b(), false, nullptr), 0);
	rtnl_unlock();
	EXPECT_FALSE(master->private_flags & VLPRIV_MCAST_ENABLED);
	EXPECT_TRUE(timer_pending(&ctx()->ip4_own_query.timer));
	mp->ports->flags &= ~MDB_PG_FLAGS_PERMANENT;
}

TEST_F(br_mcast, statistics_count_by_version)
{
	make(2);
	b()->options |= 1UL << BR_OPTION_MULTICAST_STATS_ENABLED;
	report(1, 0xef010101);
	// The three queries differ by code and length: code 0 counts as version 1, code 100 in 8 bytes
	// as version 2, and 12 bytes as version 3.
	rx_bytes(ports[0], ipv4_frame(br_mac(0x200), 0x0a000001, 0xe0000001, 2, igmp(0x11, 0, 0)));
	rx_bytes(ports[0], ipv4_frame(br_mac(0x200), 0x0a000001, 0xe0000001, 2, igmp(0x11, 100, 0)));
	rx_bytes(ports[0], ipv4_frame(br_mac(0x200), 0x0a000001, 0xe0000001, 2, igmp(0x11, 100, 0, {2, 125, 0, 0})));
	// A bad IGMP checksum is a parse error.
	std::vector<u8> bad = ipv4_frame(br_mac(0x200), 0x0a000001, 0xef010101, 2, igmp(0x16, 0, 0xef010101));
	// One bit of the group address is flipped after the checksum was computed, so the stored sum
	// no longer fits.
	bad.back() ^= 1;
	rx_bytes(ports[0], bad);
	struct br_mcast_stats s0, s1;
	br_multicast_get_stats(b(), port_of(ports[0]), &s0);
	br_multicast_get_stats(b(), port_of(ports[1]), &s1);
	EXPECT_EQ(s1.igmp_v2reports[0], 1u);
	EXPECT_EQ(s0.igmp_v1queries[0], 1u);
	EXPECT_EQ(s0.igmp_v2queries[0], 1u);
	EXPECT_EQ(s0.igmp_v3queries[0], 1u);
	EXPECT_EQ(s0.igmp_parse_errors, 1u);
	// Only IGMP was received, and it is counted by type, not as multicast data.
	EXPECT_EQ(s0.mcast_packets[0], 0u);
}

} // namespace
