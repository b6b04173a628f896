// Segmentation and receive aggregation of IPv4, UDP, TCP and GRE, driven through
// the device layer's engine: frames handed to napi_gro_receive on a fixture
// device and what reaches the IPv4 handler after the flush; UDP
// segmentation packets cut by __skb_gso_segment, every datagram checked by
// the test's own checksum code.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "support/ksockfamily.h"
#include "support/klog.h"
#include <net/gre.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/udp_tunnel.h>
#include <net/tcp.h>
#include <net/tcp_offload.h>
#include <net/sock.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/in.h>

int sysctl_ipv4_init(void);

namespace {

constexpr __be32 SRC = kfib_addr(10, 1, 0, 9);
constexpr __be32 DST = kfib_addr(10, 1, 0, 2);

// Ones'-complement sum written here, not the kernel's: the independent checker.
u32 sum16(const u8 *p, size_t n, u32 s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	// An odd last byte counts as the high half of a word padded with zero. When sums are chained
	// through s, only the last piece may therefore have an odd length.
	if (n & 1)
		s += (u32)p[n - 1] << 8;
	return s;
}
u16 fold(u32 s)
{
	// One round is not enough when the addition carries again: 0x1ffff becomes 0x10000 and only
	// then 1.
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
// The UDP checksum of the datagram at udp (length from its header) is right.
bool udp_ok(const u8 *ip, const u8 *udp)
{
	u16 ulen = rd16(udp + 4);
	// The pseudo-header is the eight address bytes, protocol 17 and the UDP length. With the
	// stored checksum included in the sum, a correct datagram folds to 0xffff.
	u32 s = sum16(ip + 12, 8) + 17 + ulen;
	return fold(sum16(udp, ulen, s)) == 0xffff;
}
// The header length comes from the low nibble, so options are covered too.
bool iph_ok(const u8 *ip) { return fold(sum16(ip, (ip[0] & 15) * 4u)) == 0xffff; }

struct ip_fields {
	// Version in the high nibble, header length in 32-bit words in the low one: 0x45 is a 20-byte
	// header, 0x46 one of 24 bytes.
	u8 first = 0x45;
	u8 ttl = 64;
	u8 tos = 0;
	u16 id = 1;
	// 0x4000 is the don't-fragment bit with offset zero. It makes the packet atomic, so its ID
	// does not matter for merging.
	u16 frag = 0x4000;
	int tot_len = -1; // -1: the true length
	u8 proto = IPPROTO_UDP;
	__be32 saddr = SRC, daddr = DST;
};

// An IPv4 header for len bytes of payload at p.
void put_ip(u8 *p, const ip_fields &s, unsigned int payload)
{
	unsigned int ihl = (s.first & 15) * 4u;
	// Clears the checksum field for the sum at the end. Option bytes also stay zero, which reads
	// as end of list.
	memset(p, 0, ihl);
	p[0] = s.first;
	p[1] = s.tos;
	// An override changes only the field; how many bytes follow the header is the caller's
	// business.
	wr16(p + 2, (u16)(s.tot_len >= 0 ? s.tot_len : (int)(ihl + payload)));
	wr16(p + 4, s.id);
	wr16(p + 6, s.frag);
	p[8] = s.ttl;
	p[9] = s.proto;
	memcpy(p + 12, &s.saddr, 4);
	memcpy(p + 16, &s.daddr, 4);
	// Has to stay the last step, because it sums the fields written above with the checksum field
	// still zero.
	wr16(p + 10, (u16)~fold(sum16(p, ihl)));
}

struct udp_fields {
	u16 sport = 6000, dport = 5000;
	unsigned int payload = 100;
	bool zero_csum = false;
	// Changes only the length field and the range the checksum covers; the full payload is written
	// either way.
	int len = -1; // -1: 8 + payload
	u8 fill = 0x11;
};

// A UDP datagram at p below the IPv4 header ip; the bytes past a short length field are padding.
unsigned int put_udp(u8 *p, const u8 *ip, const udp_fields &u)
{
	wr16(p, u.sport);
	wr16(p + 2, u.dport);
	unsigned int ulen = u.len >= 0 ? (unsigned int)u.len : 8 + u.payload;
	wr16(p + 4, (u16)ulen);
	wr16(p + 6, 0);
	memset(p + 8, u.fill, u.payload);
	if (!u.zero_csum) {
		// Covers ulen bytes, not the bytes written, so a datagram with a short length field still
		// carries a valid checksum and is not refused on that account.
		u16 c = (u16)~fold(sum16(p, ulen, sum16(ip + 12, 8) + 17 + ulen));
		// Zero in this field means that the sender computed no checksum, so a computed zero is
		// sent as 0xffff, which is the same value in ones' complement.
		wr16(p + 6, c ? c : 0xffff);
	}
	return 8 + u.payload;
}

// A copy of what reached the handler, taken because the buffer is freed before the test looks at
// it.
struct seen {
	std::vector<u8> bytes; // from the IPv4 header
	unsigned int gso_segs, gso_type;
};
// Filled by record, in the order of arrival. SetUp clears it, and so do tests that loop over
// cases.
std::vector<seen> delivered;

int record(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	seen s;
	s.bytes.resize(skb->len);
	// An aggregate may keep its later payloads in fragments or chained buffers, so the bytes are
	// gathered with skb_copy_bits rather than read from skb->data.
	EXPECT_EQ(skb_copy_bits(skb, 0, s.bytes.data(), skb->len), 0);
	s.gso_segs = skb_shinfo(skb)->gso_segs;
	s.gso_type = skb_shinfo(skb)->gso_type;
	delivered.push_back(std::move(s));
	// The handler owns the buffer it is given and must free it.
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

struct offload_env : kfib_env {
	struct napi_struct napi = {};
	struct packet_type pt = {};

	// Several suites share this fixture or derive from it, and the framework calls this once per
	// suite. The registrations are global to the process, so the static flag lets them run only
	// the first time.
	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		ksockfs_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
			ASSERT_EQ(sysctl_ipv4_init(), 0);
			// The image's start-up calls, at their levels.
			ASSERT_EQ(ipv4_offload_init(), 0);
			ASSERT_EQ(gre_offload_setup(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		// The base fixture's SetUp returns with the RTNL lock held. It is released for the test,
		// and TearDown takes it again before calling the base.
		rtnl_unlock();
		delivered.clear();
		// No test here opens a UDP socket with GRO enabled, so the forwarding feature is what
		// permits UDP datagrams to merge at all. The fragment-list feature is switched off below
		// because it selects another way of merging.
		a->features |= NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(RX_UDP_GRO_FORWARDING);
		a->features &= ~NETDEV_FEAT(RX_GRO_LIST);
		// The poll routine does nothing: the instance is here to hold the GRO state, and the tests
		// feed frames in directly.
		netif_napi_add_weight(a, &napi, [](struct napi_struct *, int) { return 0; }, 64);
		pt.type = cpu_to_be16(ETHERTYPE_IPV4);
		pt.handler = record;
		dev_add_pack(&pt);
		// The receive path expects to run with bottom halves off, as it would in softirq context;
		// TearDown turns them on again.
		local_bh_disable();
	}
	void TearDown() override
	{
		// Comes first, while the handler is still registered and the napi instance exists, so
		// packets a test left held are passed up and freed.
		flush();
		local_bh_enable();
		dev_remove_pack(&pt);
		netif_napi_del(&napi);
		// The packet type and the napi instance are fields of the fixture object, so a grace
		// period has to end before that object goes away.
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
	// Two stages: the first completes the packets still held and puts them on the batch, the
	// second passes the batch up to the handler. A test that calls only gro_batch_flush sees what
	// the engine completed by itself and leaves held packets where they are.
	void flush()
	{
		napi_gro_flush(&napi, false);
		gro_batch_flush(&napi);
	}

	// An Ethernet frame for device a with the given network bytes, through eth_type_trans.
	struct sk_buff *frame(const std::vector<u8> &net)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)net.size() + 64, GFP_KERNEL);
		// 18 reserved bytes and 14 of Ethernet header put the network header at 32, a multiple of
		// four.
		skb_reserve(skb, 18); // the network header word-aligned, as drivers leave it
		u8 *p = (u8 *)skb_put(skb, 14);
		// Device a's own address as destination, so that eth_type_trans classes the frame as meant
		// for this host.
		memcpy(p, a->dev_addr, 6);
		const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
		memcpy(p + 6, src, 6);
		wr16(p + 12, ETHERTYPE_IPV4);
		memcpy(skb_put(skb, (unsigned int)net.size()), net.data(), net.size());
		// Also pulls the Ethernet header, so skb->data points to the IPv4 header from here on.
		skb->protocol = eth_type_trans(skb, a);
		return skb;
	}
	// The pad bytes come after the UDP datagram. They count in the IPv4 total length unless
	// ip.tot_len says otherwise, which is how the "total length" case gets bytes behind the
	// datagram.
	static std::vector<u8> udp4(const ip_fields &ip = {}, const udp_fields &u = {}, unsigned int pad = 0)
	{
		unsigned int ihl = (ip.first & 15) * 4u;
		std::vector<u8> v(ihl + 8 + u.payload + pad, 0);
		// The IPv4 header has to be written first, because put_udp reads the addresses from it for
		// its checksum.
		put_ip(v.data(), ip, 8 + u.payload + pad);
		put_udp(v.data() + ihl, v.data(), u);
		return v;
	}
	enum gro_result rx(const std::vector<u8> &net) { return napi_gro_receive(&napi, frame(net)); }
};

using ipv4_gro = offload_env;

TEST_F(ipv4_gro, one_flow_merges_and_completes_with_true_lengths)
{
	for (u16 i = 0; i < 3; i++) {
		ip_fields ip;
		ip.id = (u16)(10 + i);
		rx(udp4(ip));
	}
	EXPECT_TRUE(delivered.empty()) << "held until the flush";
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	// One set of headers and three payloads of 100 bytes.
	EXPECT_EQ(s.bytes.size(), 20u + 8 + 300);
	EXPECT_EQ(rd16(&s.bytes[2]), 328) << "total length of the aggregate";
	EXPECT_TRUE(iph_ok(s.bytes.data())) << "header checksum adjusted with the length";
	EXPECT_EQ(rd16(&s.bytes[24]), 308) << "UDP length of the aggregate";
	EXPECT_EQ(s.gso_segs, 3u);
	EXPECT_TRUE(s.gso_type & SKB_GSO_UDP_L4);
}

// Each case: what the second packet changes; the first stays held alone (no merge).
TEST_F(ipv4_gro, header_differences_keep_packets_apart)
{
	struct variant {
		const char *name;
		ip_fields ip;
		unsigned int pad;
	};
	std::vector<variant> cases;
	{
		variant v{"options", {}, 0};
		// One more header word, which put_ip leaves as zero option bytes.
		v.ip.first = 0x46;
		cases.push_back(v);
	}
	{
		variant v{"ttl", {}, 0};
		v.ip.ttl = 63;
		cases.push_back(v);
	}
	{
		variant v{"tos", {}, 0};
		v.ip.tos = 0x10;
		cases.push_back(v);
	}
	{
		variant v{"df", {}, 0};
		v.ip.frag = 0;
		cases.push_back(v);
	}
	{
		// Four bytes behind the datagram: the header's length disagrees with what arrived.
		variant v{"total length", {}, 4};
		// The field says 128 while 132 bytes arrive.
		v.ip.tot_len = 20 + 8 + 100;
		cases.push_back(v);
	}
	{
		variant v{"identification jump", {}, 0};
		v.ip.id = 9;
		v.ip.frag = 0; // not atomic: the ID must follow
		cases.push_back(v);
	}
	for (const variant &c : cases) {
		delivered.clear();
		ip_fields first;
		// Don't-fragment is cleared on both packets here, so that the jump from ID 1 to 9 is the
		// only difference.
		if (!strcmp(c.name, "identification jump"))
			first.frag = 0;
		EXPECT_EQ(rx(udp4(first)), GRO_HELD) << c.name;
		ip_fields second = c.ip;
		// The other cases get ID 2, the natural successor of the first packet's 1, so the ID
		// cannot be what keeps them apart.
		second.id = c.ip.id == 9 ? 9 : 2;
		rx(udp4(second, {}, c.pad));
		flush();
		ASSERT_EQ(delivered.size(), 2u) << c.name;
		// A packet alone has 128 bytes, or 132 with the option word or the four extra bytes. A
		// merged one would carry 200 bytes of payload at least.
		for (const seen &d : delivered)
			EXPECT_LE(d.bytes.size(), 132u) << c.name << ": each passed up alone";
	}
}

TEST_F(ipv4_gro, atomic_packets_merge_whatever_their_ids)
{
	ip_fields ip;
	ip.id = 0;
	rx(udp4(ip));
	rx(udp4(ip)); // DF set on both, same ID: the atomic case
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].gso_segs, 2u);
}

TEST_F(ipv4_gro, fifteenth_nested_layer_flushes)
{
	// Below 12 layers the IPv4 and UDP layers still fit; below 14 the IPv4 layer is the 15th.
	for (unsigned int below : {12u, 14u}) {
		struct list_head head;
		INIT_LIST_HEAD(&head);
		struct sk_buff *skb = frame(udp4());
		// The receive routine is called directly, so the control block the engine would have
		// prepared is cleared by hand.
		memset(skb->cb, 0, sizeof(struct gro_cb));
		// The starting depth is stored straight into flags, which works only as long as the layer
		// count takes up its low bits.
		GRO_CB(skb)->flags = (u16)below;
		EXPECT_EQ(inet_gro_receive(&head, skb), nullptr);
		// The return value is null in both rounds, so the flag is what tells the refused depth
		// from the accepted one.
		EXPECT_EQ(GRO_CB(skb)->flush_now != 0, below == 14) << below;
		kfree_skb(skb);
	}
}

TEST_F(ipv4_gro, second_tunnel_level_goes_up_whole)
{
	std::vector<u8> v = udp4();
	for (int i = 0; i < 2; i++) {
		std::vector<u8> outer(20 + v.size());
		ip_fields ip;
		// Protocol 4 is IPv4 in IPv4. The loop wraps the 128-byte datagram twice, to 148 and then
		// 168 bytes.
		ip.proto = 4;
		put_ip(outer.data(), ip, (unsigned int)v.size());
		memcpy(outer.data() + 20, v.data(), v.size());
		v = outer;
	}
	// Neither packet is held; a single level of the same tunnel does merge, as the next test
	// shows.
	EXPECT_EQ(rx(v), GRO_NORMAL);
	rx(v);
	flush();
	EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(ipv4_gro, ipip_flow_merges_one_level)
{
	// The inner and outer headers carry the same ID, so both sequences advance together from one
	// packet to the next.
	auto tunnelled = [](u16 id) {
		ip_fields in;
		in.id = id;
		std::vector<u8> inner = udp4(in);
		std::vector<u8> outer(20 + inner.size());
		ip_fields ip;
		ip.proto = 4;
		ip.id = id;
		put_ip(outer.data(), ip, (unsigned int)inner.size());
		memcpy(outer.data() + 20, inner.data(), inner.size());
		return outer;
	};
	rx(tunnelled(1));
	rx(tunnelled(2));
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	// The outer length is 248 and the inner one 228: each header must be corrected for its own
	// layer.
	EXPECT_EQ(rd16(&s.bytes[2]), 20 + 20 + 8 + 200);
	EXPECT_EQ(rd16(&s.bytes[22]), 20 + 8 + 200) << "inner total length";
	EXPECT_TRUE(iph_ok(s.bytes.data()) && iph_ok(&s.bytes[20]));
	EXPECT_TRUE(s.gso_type & SKB_GSO_IPXIP4);
}

TEST_F(ipv4_gro, aggregate_above_65535_bytes_has_total_length_zero)
{
	// Only TCP aggregates grow past 65535 bytes in the engine; the completion is the IPv4 layer's alone.
	udp_fields u;
	u.payload = 70000 - 28;
	ip_fields ip;
	// The true length of 70000 does not fit the 16-bit field, so put_ip is given a value that
	// does.
	ip.tot_len = 0xffff;
	std::vector<u8> v = udp4(ip, u);
	struct sk_buff *skb = frame(v);
	memset(skb->cb, 0, sizeof(struct gro_cb));
	// Marks the buffer as an aggregate. The header offsets set next would otherwise come from the
	// engine's receive pass.
	GRO_CB(skb)->seg_count = 2;
	skb_set_network_header(skb, 0);
	skb_set_transport_header(skb, 20);
	EXPECT_EQ(inet_gro_complete(skb, 0), 0);
	// Zero tells the reader to take the length from the buffer, since the field cannot express it.
	EXPECT_EQ(rd16(skb->data + 2), 0);
	EXPECT_EQ(fold(sum16(skb->data, 20)), 0xffff) << "header checksum adjusted";
	kfree_skb(skb);
}

using udp_gro = offload_env;

TEST_F(udp_gro, zero_checksum_flows_are_never_aggregated)
{
	udp_fields u;
	// The two datagrams are identical and atomic, so nothing but the absent checksum can keep them
	// from merging.
	u.zero_csum = true;
	rx(udp4({}, u));
	rx(udp4({}, u));
	flush();
	EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(udp_gro, without_socket_gro_or_forwarding_every_datagram_goes_up_alone)
{
	// With both features off and no socket asking for GRO, nothing downstream is known to accept
	// an aggregate, so the datagrams are not even held.
	a->features &= ~(NETDEV_FEAT(RX_UDP_GRO_FORWARDING) | NETDEV_FEAT(RX_GRO_LIST));
	EXPECT_EQ(rx(udp4()), GRO_NORMAL);
	EXPECT_EQ(rx(udp4()), GRO_NORMAL);
	flush();
	EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(udp_gro, sixty_fourth_datagram_completes_the_aggregate)
{
	for (u16 i = 0; i < 65; i++) {
		ip_fields ip;
		ip.id = (u16)(i + 1);
		rx(udp4(ip));
	}
	// The 64th completed the first aggregate; the 65th is held alone.
	gro_batch_flush(&napi);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].gso_segs, 64u);
	flush();
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_EQ(delivered[1].bytes.size(), 128u);
}

TEST_F(udp_gro, shorter_datagram_ends_longer_one_starts_over)
{
	udp_fields shorter;
	shorter.payload = 40;
	// A payload of 100 and then one of 40 merge to 140. An aggregate is cut again at a fixed size,
	// so only its last datagram may be shorter, and nothing may be added after it.
	rx(udp4());
	ip_fields ip2;
	ip2.id = 2;
	rx(udp4(ip2, shorter));
	gro_batch_flush(&napi);
	ASSERT_EQ(delivered.size(), 1u) << "the short one merged and ended the aggregate";
	EXPECT_EQ(delivered[0].gso_segs, 2u);
	EXPECT_EQ(delivered[0].bytes.size(), 20u + 8 + 140);

	udp_fields longer;
	longer.payload = 200;
	ip_fields ip3, ip4;
	ip3.id = 3;
	ip4.id = 4;
	rx(udp4(ip3));
	// A 200-byte payload cannot follow one of 100 in the same aggregate. The held packet goes up
	// alone with 128 bytes, and the longer one is held in its place until the flush.
	rx(udp4(ip4, longer));
	gro_batch_flush(&napi);
	ASSERT_EQ(delivered.size(), 2u) << "a longer one passes the held packet on";
	EXPECT_EQ(delivered[1].bytes.size(), 128u);
	flush();
	ASSERT_EQ(delivered.size(), 3u);
	EXPECT_EQ(delivered[2].bytes.size(), 20u + 8 + 200);
}

TEST_F(udp_gro, udp_length_below_received_length_flushes)
{
	udp_fields u;
	u.payload = 100;
	u.len = 8 + 96; // four trailing bytes inside the IPv4 packet
	rx(udp4());
	ip_fields ip;
	ip.id = 2;
	std::vector<u8> v = udp4(ip, u);
	// The UDP header says 104 bytes where the IPv4 packet holds 108. Ports and IDs would allow a
	// merge, so the length alone keeps the two apart.
	rx(v);
	flush();
	EXPECT_EQ(delivered.size(), 2u);
}

// ---- GRE ----

std::vector<u8> gre_pkt(u16 flags, u32 key, u16 id, u16 inner_sport = 6000)
{
	ip_fields in;
	in.id = id;
	udp_fields u;
	u.sport = inner_sport;
	std::vector<u8> inner = offload_env::udp4(in, u);
	// Four bytes of base header and four more for each of checksum, key and sequence number that
	// is present; key with checksum gives 12.
	unsigned int glen = gre_hdr_len(flags & (GRE_CSUM | GRE_KEY | GRE_SEQ));
	if (flags & GRE_ROUTING)
		glen += 4;
	std::vector<u8> v(20 + glen + inner.size(), 0);
	ip_fields ip;
	ip.proto = 47;
	ip.id = id;
	put_ip(v.data(), ip, glen + (unsigned int)inner.size());
	u8 *g = &v[20];
	wr16(g, flags);
	wr16(g + 2, ETHERTYPE_IPV4);
	// The optional fields have a fixed order: checksum, key, sequence number. The last is never
	// written here and stays zero from the vector's initial fill.
	unsigned int off = 4;
	unsigned int csum_at = 0;
	if (flags & GRE_CSUM) {
		csum_at = off;
		off += 4;
	}
	if (flags & GRE_KEY) {
		u32 k = htonl(key);
		memcpy(g + off, &k, 4);
		off += 4;
	}
	// Copied before the checksum is taken, because a GRE checksum covers the header and the
	// payload behind it.
	memcpy(v.data() + 20 + glen, inner.data(), inner.size());
	if (flags & GRE_CSUM)
		wr16(g + csum_at, (u16)~fold(sum16(g, glen + inner.size())));
	return v;
}

using gre_gro = offload_env;

TEST_F(gre_gro, only_plain_key_and_checksum_headers_merge)
{
	struct {
		const char *name;
		u16 flags;
		// Packets delivered for two sent: 1 means that they merged, 2 that they stayed apart.
		size_t want;
	} cases[] = {
		{"key", GRE_KEY, 1},
		{"key and checksum", GRE_KEY | GRE_CSUM, 1},
		{"sequence", GRE_KEY | GRE_SEQ, 2},
		{"routing", GRE_ROUTING, 2},
		{"version 1", GRE_KEY | 1, 2},
	};
	for (const auto &c : cases) {
		delivered.clear();
		// Both packets have the same key and consecutive IDs, so the flag word alone decides. Its
		// low three bits are the version, which is how GRE_KEY | 1 makes a version 1 header.
		rx(gre_pkt(c.flags, 7, 1));
		rx(gre_pkt(c.flags, 7, 2));
		flush();
		EXPECT_EQ(delivered.size(), c.want) << c.name;
	}
}

TEST_F(gre_gro, merged_aggregate_and_another_key)
{
	rx(gre_pkt(GRE_KEY, 7, 1));
	rx(gre_pkt(GRE_KEY, 7, 2));
	rx(gre_pkt(GRE_KEY, 8, 3)); // another key: its own flow
	flush();
	ASSERT_EQ(delivered.size(), 2u);
	// The two flows may come up in either order, so the aggregate is found by its segment count.
	const seen *merged = delivered[0].gso_segs == 2 ? &delivered[0] : &delivered[1];
	EXPECT_EQ(merged->bytes.size(), 20u + 8 + 20 + 8 + 200);
	EXPECT_TRUE(merged->gso_type & SKB_GSO_GRE);
	// The outer IPv4 header takes 20 bytes and GRE with a key 8, so the inner header starts at 28.
	EXPECT_EQ(rd16(&merged->bytes[28 + 2]), 20 + 8 + 200) << "inner total length";
}

TEST_F(gre_gro, checksum_inside_fou_is_not_merged)
{
	// The FOU mark is what a FOU receive handler sets before handing over to GRE.
	const struct net_offload *gre = inet_offloads[47];
	ASSERT_TRUE(gre && gre->callbacks.gro_receive);
	struct list_head head;
	INIT_LIST_HEAD(&head);
	struct sk_buff *skb = frame(gre_pkt(GRE_KEY | GRE_CSUM, 7, 1));
	memset(skb->cb, 0, sizeof(struct gro_cb));
	// Skips the outer IPv4 header, which the IPv4 layer would have consumed before calling GRE.
	GRO_CB(skb)->gro_offset = 20;
	GRO_CB(skb)->flags = GRO_IS_FOU;
	EXPECT_EQ(gre->callbacks.gro_receive(&head, skb), nullptr);
	// The same flags do merge in the table above, so the FOU mark is what makes the difference.
	EXPECT_TRUE(GRO_CB(skb)->flush_now);
	kfree_skb(skb);
}

// ---- Segmentation ----

struct gso_env : offload_env {
	// A UDP segmentation packet of payload bytes with segment size mss, as the send path leaves it.
	struct sk_buff *gso_packet(unsigned int payload, unsigned int mss, unsigned int type = SKB_GSO_UDP_L4)
	{
		struct sk_buff *skb = alloc_skb(14 + 28 + payload + 64, GFP_KERNEL);
		skb_reserve(skb, 48); // room for the link header, the network header word-aligned
		skb_reset_network_header(skb);
		u8 *p = (u8 *)skb_put(skb, 28 + payload);
		ip_fields ip;
		ip.id = 100;
		// The fragmenting type needs don't-fragment cleared; the other type keeps the packet
		// atomic.
		ip.frag = type == SKB_GSO_UDP ? 0 : 0x4000;
		put_ip(p, ip, 8 + payload);
		for (unsigned int i = 0; i < payload; i++)
			p[28 + i] = (u8)(i * 7);
		wr16(p + 20, 6000);
		wr16(p + 22, 5000);
		wr16(p + 24, (u16)(8 + payload));
		skb_set_transport_header(skb, 20);
		// The pseudo-header's sum in the field; the device (or the segmenter) adds the rest.
		wr16(p + 26, fold(sum16(p + 12, 8) + 17 + 8 + payload));
		skb->ip_summed = CSUM_PARTIAL;
		// Both values are offsets from the buffer's head, and 6 is where the checksum sits in a
		// UDP header. Segmentation refuses a packet whose start does not match its transport
		// header.
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 6;
		// Pushing and pulling 14 bytes records where the link header begins and leaves skb->data
		// at the IPv4 header; the header's contents do not matter here.
		skb_push(skb, 14);
		skb_reset_mac_header(skb);
		skb_pull(skb, 14);
		skb->protocol = htons(ETHERTYPE_IPV4);
		skb->dev = a;
		skb_shinfo(skb)->gso_size = (u16)mss;
		skb_shinfo(skb)->gso_type = type;
		// Rounded up, so 3500 bytes at 1000 count as 4.
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(payload, mss);
		return skb;
	}
	// Copies the segments without freeing them. Each entry starts at its segment's IPv4 header,
	// which is what the callers' offsets count from.
	static std::vector<std::vector<u8>> bytes_of(struct sk_buff *segs)
	{
		std::vector<std::vector<u8>> out;
		for (struct sk_buff *s = segs; s; s = s->next) {
			std::vector<u8> b(s->len);
			EXPECT_EQ(skb_copy_bits(s, 0, b.data(), s->len), 0);
			out.push_back(b);
		}
		return out;
	}
	static void free_list(struct sk_buff *segs)
	{
		while (segs) {
			// The link has to be read before the buffer holding it is freed.
			struct sk_buff *n = segs->next;
			kfree_skb(segs);
			segs = n;
		}
	}
};

using udp_gso = gso_env;

TEST_F(udp_gso, four_datagrams_with_valid_checksums_last_508)
{
	struct sk_buff *skb = gso_packet(3500, 1000);
	// A feature set of 0 claims no help from the device, so both the cutting and the checksums are
	// done in software.
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	// Three outcomes are possible: a list of segments, null when the device can take the packet
	// whole, and an error pointer for a refused one.
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 4u);
	const u16 want_len[] = {1008, 1008, 1008, 508};
	for (size_t i = 0; i < 4; i++) {
		const u8 *ip = b[i].data();
		EXPECT_EQ(rd16(ip + 24), want_len[i]) << i;
		EXPECT_EQ(rd16(ip + 2), 20 + want_len[i]) << i;
		EXPECT_EQ(rd16(ip + 4), 100 + i) << "identification per segment";
		EXPECT_TRUE(iph_ok(ip)) << i;
		EXPECT_TRUE(udp_ok(ip, ip + 20)) << i;
		// The payload follows i * 7, so segment 1 must begin with 7000 modulo 256, which is 88.
		EXPECT_EQ(ip[28], (u8)(i * 1000 * 7)) << "payload in order";
	}
	// The segments and the packet they were cut from are separate buffers, and the caller frees
	// both.
	free_list(segs);
	kfree_skb(skb);
}

TEST_F(udp_gso, device_with_udp_segmentation_gets_it_whole_with_true_count)
{
	struct sk_buff *skb = gso_packet(3500, 1000);
	skb_shinfo(skb)->gso_segs = 1; // an untrusted count
	netdev_features_t f = NETDEV_FEAT(TX_GSO_UDP_L4) | NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_SG);
	struct sk_buff *segs = __skb_gso_segment(skb, f, true);
	EXPECT_EQ(segs, nullptr);
	// Worked out again from the payload and the segment size, 3500 over 1000 rounded up, whatever
	// the sender had written.
	EXPECT_EQ(skb_shinfo(skb)->gso_segs, 4u);
	kfree_skb(skb);
}

TEST_F(udp_gso, bad_packets_are_refused)
{
	struct sk_buff *skb = gso_packet(900, 1000); // no longer than one segment
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EINVAL));
	// A refused packet still belongs to the caller.
	kfree_skb(skb);
	skb = gso_packet(3500, 1000);
	skb->csum_start = (u16)(skb->csum_start + 2); // checksum not at the UDP header
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EINVAL));
	kfree_skb(skb);
}

TEST_F(udp_gso, ip_fragments_carry_offsets_and_more_fragments)
{
	// One datagram of 8 + 2992 bytes sent as fragments of 1000 bytes of IP payload.
	struct sk_buff *skb = gso_packet(2992, 1000, SKB_GSO_UDP);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 3u);
	u32 s = 0;
	for (size_t i = 0; i < b.size(); i++) {
		const u8 *ip = b[i].data();
		u16 frag = rd16(ip + 6);
		// Offsets are in units of 8 bytes, so 1000-byte fragments start at 0, 125 and 250.
		EXPECT_EQ(frag & 0x1fff, i * 1000 / 8) << i;
		EXPECT_EQ((frag & 0x2000) != 0, i + 1 < b.size()) << "more fragments on all but the last";
		EXPECT_EQ(rd16(ip + 2), b[i].size()) << i;
		EXPECT_TRUE(iph_ok(ip)) << i;
		// The sum runs on across the fragments, which works because those before the last have an
		// even length. Only the first carries the UDP header.
		s = sum16(ip + 20, b[i].size() - 20, s);
	}
	// The whole datagram's checksum was summed in software before cutting.
	EXPECT_EQ(fold(s + sum16(b[0].data() + 12, 8) + 17 + 3000), 0xffff);
	free_list(segs);
	kfree_skb(skb);
}

using gre_gso = gso_env;

TEST_F(gre_gso, checksum_without_device_offload_is_computed_in_software)
{
	// A UDP segmentation packet inside GRE with checksum inside IPv4.
	const unsigned int payload = 2500, mss = 1000;
	struct sk_buff *skb = alloc_skb(14 + 20 + 8 + 28 + payload + 64, GFP_KERNEL);
	skb_reserve(skb, 48); // room for the link header, the network header word-aligned
	u8 *p = (u8 *)skb_put(skb, 20 + 8 + 28 + payload);
	ip_fields outer;
	outer.proto = 47;
	put_ip(p, outer, 8 + 28 + payload);
	wr16(p + 20, GRE_CSUM);
	wr16(p + 22, ETHERTYPE_IPV4);
	// The outer IPv4 header takes 20 bytes and GRE with a checksum 8, so the inner IPv4 header is
	// at 28 and the inner UDP header at 48.
	u8 *in = p + 28;
	ip_fields inner;
	put_ip(in, inner, 8 + payload);
	wr16(in + 20, 6000);
	wr16(in + 22, 5000);
	wr16(in + 24, (u16)(8 + payload));
	memset(in + 28, 0x3c, payload);
	// Only the inner pseudo-header's sum; the segmenter has to finish it for each datagram it
	// cuts.
	wr16(in + 26, fold(sum16(in + 12, 8) + 17 + 8 + payload));
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	// There is no inner Ethernet header, so the inner link and network headers share one offset.
	skb_set_inner_mac_header(skb, 28);
	skb_set_inner_network_header(skb, 28);
	skb_set_inner_transport_header(skb, 48);
	skb->inner_protocol = htons(ETHERTYPE_IPV4);
	skb->encapsulation = 1;
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = skb->inner_transport_header;
	skb->csum_offset = 6;
	skb_push(skb, 14);
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb->protocol = htons(ETHERTYPE_IPV4);
	skb->dev = a;
	// Lets all features through for encapsulated packets, so this mask is not what limits the
	// segmentation.
	a->encap_features = ~(netdev_features_t)0;
	skb_shinfo(skb)->gso_size = (u16)mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4 | SKB_GSO_GRE_CSUM;
	skb_shinfo(skb)->gso_segs = 3;

	// Without these the device can finish no checksum, neither the inner UDP one nor the one in
	// the GRE header.
	a->features &= ~(NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(TX_CSUM_IPV4));
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 3u);
	for (size_t i = 0; i < b.size(); i++) {
		const u8 *ip = b[i].data();
		const u8 *g = ip + 20;
		EXPECT_EQ(rd16(ip + 2), b[i].size()) << i;
		EXPECT_TRUE(iph_ok(ip) && iph_ok(g + 8)) << i;
		// This sum runs over the inner UDP checksum as well, so the inner one must be final before
		// the GRE checksum is computed.
		EXPECT_EQ(fold(sum16(g, b[i].size() - 20)), 0xffff) << "GRE checksum over header and payload, " << i;
		EXPECT_TRUE(udp_ok(g + 8, g + 28)) << i;
	}
	for (struct sk_buff *s = segs; s; s = s->next)
		EXPECT_NE(s->ip_summed, CSUM_PARTIAL) << "nothing left for the device";
	free_list(segs);
	kfree_skb(skb);
}

TEST(gre_offload_registration, failing_ipv6_slot_leaves_no_ipv4_entry)
{
	// Start from empty slots, whatever ran before in this program.
	inet_del_offload(&gre_offload, 47);
	inet6_del_offload(&gre_offload, 47);
	// Static, because the offload table keeps a pointer to it while it is registered.
	static const struct net_offload squatter = {};
	ASSERT_EQ(inet6_add_offload(&squatter, 47), 0);
	// The IPv6 slot is taken, so the setup fails halfway and has to take back its IPv4 entry.
	EXPECT_LT(gre_offload_setup(), 0);
	EXPECT_EQ(inet_offloads[47], nullptr);
	EXPECT_EQ(inet6_offloads[47], &squatter);
	EXPECT_EQ(inet6_del_offload(&squatter, 47), 0);
	// The second attempt succeeds only if the first left nothing behind. It also leaves GRE
	// registered in both tables, which the GRE suites need, since their setup registers it only
	// once per process.
	EXPECT_EQ(gre_offload_setup(), 0);
	EXPECT_EQ(inet_offloads[47], &gre_offload);
	EXPECT_EQ(inet6_offloads[47], &gre_offload);
}

// ---- TCP ----

struct tcp_fields {
	u16 sport = 6000, dport = 5000;
	u32 seq = 1000, ack = 77;
	u8 flags = TCPHDR_ACK;
	u16 window = 500;
	unsigned int payload = 100;
	bool ts = false; // a 12-byte timestamp option block
	u32 tsval = 1;
	u8 fill = 0x22;
};

// A TCP segment with its checksum right below the IPv4 header ip.
unsigned int put_tcp(u8 *p, const u8 *ip, const tcp_fields &t)
{
	// Timestamps add 12 bytes: two of padding and a ten-byte option.
	unsigned int thlen = t.ts ? 32 : 20;
	memset(p, 0, thlen);
	wr16(p, t.sport);
	wr16(p + 2, t.dport);
	wr16(p + 4, (u16)(t.seq >> 16));
	wr16(p + 6, (u16)t.seq);
	wr16(p + 8, (u16)(t.ack >> 16));
	wr16(p + 10, (u16)t.ack);
	// The header length in 32-bit words goes into the high nibble: 0x50 for 20 bytes, 0x80 for 32.
	p[12] = (u8)((thlen / 4) << 4);
	p[13] = t.flags;
	wr16(p + 14, t.window);
	if (t.ts) {
		// Two no-operation bytes keep the option aligned, then come kind 8 and length 10. The
		// echoed timestamp stays zero from the memset.
		p[20] = p[21] = 1;
		p[22] = 8;
		p[23] = 10;
		wr16(p + 24, (u16)(t.tsval >> 16));
		wr16(p + 26, (u16)t.tsval);
	}
	for (unsigned int i = 0; i < t.payload; i++)
		p[thlen + i] = (u8)(t.fill + i);
	unsigned int len = thlen + t.payload;
	// The field is still zero from the memset, so the sum can run over the finished segment; 6 is
	// TCP's protocol number.
	wr16(p + 16, (u16)~fold(sum16(p, len, sum16(ip + 12, 8) + 6 + len)));
	return len;
}
// The TCP checksum of the segment at tcp, of len bytes, is right.
bool tcp_ok(const u8 *ip, const u8 *tcp, unsigned int len) { return fold(sum16(tcp, len, sum16(ip + 12, 8) + 6 + len)) == 0xffff; }

std::vector<u8> tcp4(const tcp_fields &t = {}, ip_fields ip = {})
{
	// The ip_fields default is UDP, so the protocol is always set here, on the function's own
	// copy.
	ip.proto = IPPROTO_TCP;
	unsigned int thlen = t.ts ? 32 : 20;
	std::vector<u8> v(20 + thlen + t.payload, 0);
	put_ip(v.data(), ip, thlen + t.payload);
	put_tcp(v.data() + 20, v.data(), t);
	return v;
}

using tcp_gro = offload_env;

TEST_F(tcp_gro, flow_merges_and_a_psh_segment_flushes_it)
{
	for (u32 i = 0; i < 3; i++) {
		tcp_fields t;
		// Each segment starts where the one before ended: 1000, 1100, 1200.
		t.seq = 1000 + 100 * i;
		t.flags = i == 2 ? (TCPHDR_ACK | TCPHDR_PSH) : TCPHDR_ACK;
		ip_fields ip;
		ip.id = (u16)(1 + i);
		rx(tcp4(t, ip));
		gro_batch_flush(&napi); // what was completed goes up; what is held stays
		EXPECT_EQ(delivered.size(), i == 2 ? 1u : 0u) << "held until the PSH segment";
	}
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	ASSERT_EQ(s.bytes.size(), 20u + 20 + 300);
	EXPECT_EQ(rd16(&s.bytes[2]), 340);
	EXPECT_TRUE(iph_ok(s.bytes.data()));
	EXPECT_EQ(s.gso_segs, 3u);
	EXPECT_TRUE(s.gso_type & SKB_GSO_TCPV4);
	// Byte 33 is the flags byte, 13 bytes into the TCP header behind a 20-byte IPv4 header.
	EXPECT_EQ(s.bytes[33], TCPHDR_ACK | TCPHDR_PSH) << "PSH taken over by the aggregate";
	// Left for the device or the stack to finish: the pseudo-header's sum over the new length.
	EXPECT_EQ(rd16(&s.bytes[36]), fold(sum16(&s.bytes[12], 8) + 6 + 320));
	for (unsigned int i = 0; i < 300; i++)
		ASSERT_EQ(s.bytes[40 + i], (u8)(0x22 + i % 100)) << i;
}

// Each case: what the second segment changes; both go up apart.
TEST_F(tcp_gro, header_differences_keep_segments_apart)
{
	struct variant {
		const char *name;
		tcp_fields t;
		bool ts_first;
	};
	std::vector<variant> cases;
	// The base segment starts at 1100, exactly behind the first one's 100 bytes, so it would merge
	// if change left it alone.
	auto add = [&](const char *name, auto change, bool ts_first = false) {
		variant v{name, {}, ts_first};
		v.t.seq = 1100;
		change(v.t);
		cases.push_back(v);
	};
	add("window", [](tcp_fields &t) { t.window = 501; });
	add("ack", [](tcp_fields &t) { t.ack = 78; });
	// The option is on both segments and only its value differs, which is why the first one needs
	// it too.
	add("timestamp option", [](tcp_fields &t) { t.ts = true, t.tsval = 2; }, true);
	add("sequence gap", [](tcp_fields &t) { t.seq = 1101; });
	add("cwr", [](tcp_fields &t) { t.flags = TCPHDR_ACK | TCPHDR_CWR; });
	add("longer than the first", [](tcp_fields &t) { t.payload = 101; });
	for (const auto &c : cases) {
		delivered.clear();
		tcp_fields first;
		first.ts = c.ts_first;
		rx(tcp4(first));
		ip_fields ip;
		ip.id = 2;
		rx(tcp4(c.t, ip));
		flush();
		EXPECT_EQ(delivered.size(), 2u) << c.name;
	}
	// The same timestamp option on both merges.
	delivered.clear();
	// The local a hides the fixture's device of that name for the rest of the test.
	tcp_fields a, b;
	a.ts = b.ts = true;
	b.seq = 1100;
	rx(tcp4(a));
	rx(tcp4(b));
	flush();
	EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(tcp_gro, bad_checksum_or_header_goes_up_alone)
{
	std::vector<u8> v = tcp4();
	// The payload starts at byte 40, so byte 60 lies inside it.
	v[60] ^= 1; // payload changed, checksum not
	rx(v);
	tcp_fields t;
	t.seq = 1100;
	std::vector<u8> w = tcp4(t);
	// Byte 32 holds the data offset. Four words are 16 bytes, less than the 20 of the smallest TCP
	// header.
	w[32] = 0x40; // data offset 4
	rx(w);
	gro_batch_flush(&napi);
	EXPECT_EQ(delivered.size(), 2u) << "neither is held";
	flush();
	EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(tcp_gro, fragment_list_flow_holds_at_most_64)
{
	// Selects merging by chaining whole packets; SetUp clears the bit before the next test.
	a->features |= NETDEV_FEAT(RX_GRO_LIST);
	for (u32 i = 0; i < 65; i++) {
		tcp_fields t;
		t.seq = 1000 + 100 * i;
		ip_fields ip;
		ip.id = (u16)(1 + i);
		rx(tcp4(t, ip));
	}
	flush();
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_EQ(delivered[0].gso_segs, 64u);
	EXPECT_TRUE(delivered[0].gso_type & SKB_GSO_FRAGLIST);
	// The first packet counts in full with 140 bytes, the 63 chained ones with 100 each, 6440
	// together.
	EXPECT_EQ(delivered[0].bytes.size(), 140u + 63 * 100) << "members counted by their payloads";
	EXPECT_EQ(delivered[1].bytes.size(), 140u);
}

struct tcp_gso_env : gso_env {
	// A TCP segmentation packet of payload bytes, flags on its header, as the send path leaves it.
	struct sk_buff *tcp_packet(unsigned int payload, unsigned int mss, u8 flags = TCPHDR_ACK)
	{
		struct sk_buff *skb = alloc_skb(14 + 40 + payload + 64, GFP_KERNEL);
		skb_reserve(skb, 48);
		skb_reset_network_header(skb);
		tcp_fields t;
		t.payload = payload;
		t.flags = flags;
		std::vector<u8> v = tcp4(t);
		memcpy(skb_put(skb, (unsigned int)v.size()), v.data(), v.size());
		u8 *p = skb->data;
		skb_set_transport_header(skb, 20);
		// Replaces the finished checksum that tcp4 wrote with the pseudo-header's sum alone, which
		// is what a partial checksum requires at byte 16 of the TCP header.
		wr16(p + 36, fold(sum16(p + 12, 8) + 6 + 20 + payload));
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 16;
		skb_push(skb, 14);
		skb_reset_mac_header(skb);
		skb_pull(skb, 14);
		skb->protocol = htons(ETHERTYPE_IPV4);
		skb->dev = a;
		skb_shinfo(skb)->gso_size = (u16)mss;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(payload, mss);
		return skb;
	}
};

TEST_F(tcp_gso_env, segments_carry_flags_sequence_and_right_checksums)
{
	struct sk_buff *skb = tcp_packet(3500, 1000, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 4u);
	const unsigned int payload[] = {1000, 1000, 1000, 500};
	for (size_t i = 0; i < 4; i++) {
		const u8 *ip = b[i].data();
		const u8 *th = ip + 20;
		ASSERT_EQ(b[i].size(), 40u + payload[i]) << i;
		EXPECT_EQ(rd16(ip + 2), 40 + payload[i]) << i;
		EXPECT_TRUE(iph_ok(ip)) << i;
		EXPECT_TRUE(tcp_ok(ip, th, 20 + payload[i])) << i;
		u32 seq = (u32)rd16(th + 4) << 16 | rd16(th + 6);
		EXPECT_EQ(seq, 1000 + 1000 * i) << i;
		// CWR announces one event and must not be repeated, so it stays on the first segment. PSH
		// and FIN apply to the end of the data and go on the last.
		u8 want = TCPHDR_ACK | (i == 0 ? TCPHDR_CWR : 0) | (i == 3 ? (TCPHDR_PSH | TCPHDR_FIN) : 0);
		EXPECT_EQ(th[13], want) << i;
		// Segment 1 starts at payload byte 1000, which is 232 modulo 256; adding 0x22 gives 266,
		// stored as 10.
		EXPECT_EQ(th[20], (u8)(0x22 + (1000 * i) % 256)) << "payload in order";
	}
	free_list(segs);
	kfree_skb(skb);
}

TEST_F(tcp_gso_env, refusals_and_devices_that_segment)
{
	struct sk_buff *skb = tcp_packet(1000, 1000); // exactly one MSS
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EINVAL));
	kfree_skb(skb);
	skb = tcp_packet(3000, 1000);
	skb->csum_start = (u16)(skb->csum_start + 4); // checksum not at the TCP header
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EINVAL));
	kfree_skb(skb);
	skb = tcp_packet(3000, 1000);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4; // not TCP over IPv4
	skb->protocol = htons(ETHERTYPE_IPV4);
	// Called directly, so the refusal is known to come from the TCP entry itself and not from the
	// layers above it.
	EXPECT_TRUE(IS_ERR(tcp4_gso_entry(skb, 0)));
	kfree_skb(skb);
	skb = tcp_packet(3500, 1000);
	skb_shinfo(skb)->gso_segs = 1; // an untrusted count
	netdev_features_t f = NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_SG);
	EXPECT_EQ(__skb_gso_segment(skb, f, true), nullptr);
	EXPECT_EQ(skb_shinfo(skb)->gso_segs, 4u);
	kfree_skb(skb);
}

TEST_F(tcp_gso_env, timestamp_request_goes_to_the_segment_holding_its_byte)
{
	struct sk_buff *skb = tcp_packet(3000, 1000);
	skb_shinfo(skb)->tx_flags |= SKB_TSTAMP_SW;
	// The key is a sequence number. The segments cover 1000 to 1999, 2000 to 2999 and 3000 to
	// 3999, so byte 3999 is in the third.
	skb_shinfo(skb)->tskey = 1000 + 2999; // the last byte
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	int i = 0;
	for (struct sk_buff *s = segs; s; s = s->next, i++) {
		EXPECT_EQ((skb_shinfo(s)->tx_flags & SKB_TSTAMP_SW) != 0, i == 2) << i;
		if (i == 2)
			EXPECT_EQ(skb_shinfo(s)->tskey, 3999u);
	}
	EXPECT_EQ(i, 3);
	free_list(segs);
	kfree_skb(skb);
}

TEST_F(tcp_gso_env, send_charge_moves_to_the_segments)
{
	struct socket *sock = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	struct sock *sk = sock->sk;
	// Read before the packet is charged, so the checks below see only what this test adds.
	unsigned int base = refcount_read(&sk->sk_wmem_alloc);
	struct sk_buff *skb = tcp_packet(3000, 1000);
	skb_set_owner_w(skb, sk);
	// Replaces the destructor that skb_set_owner_w installed, because the segmenter moves the
	// charge only for packets that carry TCP's own.
	skb->destructor = tcp_tsq_skb_free;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	unsigned int sum = 0;
	for (struct sk_buff *s = segs; s; s = s->next) {
		EXPECT_EQ(s->sk, sk);
		EXPECT_EQ(s->destructor, tcp_tsq_skb_free);
		sum += s->truesize;
	}
	// Without an owner, freeing the large packet takes nothing off the socket's account; the
	// segments alone carry the charge.
	EXPECT_EQ(skb->sk, nullptr) << "the large packet gave its owner to the last segment";
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), base + sum);
	kfree_skb(skb);
	free_list(segs);
	// Checked before the socket is released, while sk is still valid.
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), base);
	sock_release(sock);
}

TEST_F(tcp_gso_env, merged_flow_resegments_to_the_same_payloads)
{
	for (u32 i = 0; i < 4; i++) {
		tcp_fields t;
		t.seq = 1000 + 100 * i;
		// Different fill bytes, 0, 50, 100 and 150, make a swapped or repeated payload show up in
		// the comparison.
		t.fill = (u8)(i * 50);
		ip_fields ip;
		ip.id = (u16)(1 + i);
		rx(tcp4(t, ip));
	}
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	ASSERT_EQ(s.gso_segs, 4u);
	// The aggregate sent on again: one segmentation packet of MSS 100.
	struct sk_buff *skb = alloc_skb((unsigned int)s.bytes.size() + 64, GFP_KERNEL);
	skb_reserve(skb, 48);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, (unsigned int)s.bytes.size()), s.bytes.data(), s.bytes.size());
	skb_set_transport_header(skb, 20);
	// The aggregate already carries the pseudo-header's sum in its checksum field, so the bytes
	// can be sent on as a partial checksum without rewriting it.
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = skb->transport_header;
	skb->csum_offset = 16;
	// No link header this time, so it is recorded at the same place as the network header.
	skb_reset_mac_header(skb);
	skb->protocol = htons(ETHERTYPE_IPV4);
	skb->dev = a;
	skb_shinfo(skb)->gso_size = 100;
	skb_shinfo(skb)->gso_type = s.gso_type;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 4u);
	for (u32 i = 0; i < 4; i++) {
		tcp_fields t;
		t.seq = 1000 + 100 * i;
		t.fill = (u8)(i * 50);
		ip_fields ip;
		ip.id = (u16)(1 + i);
		std::vector<u8> want = tcp4(t, ip);
		ASSERT_EQ(b[i].size(), want.size());
		// The comparison starts behind the IPv4 header, for which only the checksum is verified.
		EXPECT_EQ(memcmp(b[i].data() + 20, want.data() + 20, want.size() - 20), 0) << "TCP header and payload " << i;
		EXPECT_TRUE(iph_ok(b[i].data()));
	}
	free_list(segs);
	kfree_skb(skb);
}

} // namespace
