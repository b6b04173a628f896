// Segmentation and receive aggregation of IPv6, TCP and UDP over IPv6 and the
// IP-in-IP tunnels, driven through the device layer's engine: frames handed
// to napi_gro_receive on a fixture device and what reaches the IPv6 handler
// after the flush; segmentation packets cut by __skb_gso_segment, every
// segment's checksum checked by the test's own summing code.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "support/ksockfamily.h"
#include "support/klog.h"
#include <net/gro.h>
#include <net/gso.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/ipv6_offload.h>
#include <net/ipv6_startup.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/net.h>
#include <uapi/in.h>

// Builds IPv6, IPv4, TCP and UDP packets byte by byte and checks how the kernel merges them on
// receipt and cuts them for sending. Aggregation tests push frames in with rx, call flush, and
// then inspect the copies that record took at the protocol handler. Segmentation tests prepare one
// large buffer, pass it to __skb_gso_segment and examine the resulting list through bytes_of.
// Checksums are made and verified by the helpers below, which need the IP addresses written before
// the transport header. The protocol registrations last for the whole process and are made once,
// while the device's receive context is set up for each test.
int sysctl_ipv4_init(void);

namespace {

// Ones'-complement sum written here, not the kernel's: the independent checker.
u32 sum16(const u8 *p, size_t n, u32 s = 0)
{
	// Words are read in network order, and s carries in an earlier sum such as a pseudo-header's.
	// Carries pile up in the upper half: 32 bits hold 65537 words of 0xffff, enough for the
	// 100000-byte packet used below.
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	// An odd last byte counts as the high half of a word padded with zero, so 0xab adds 0xab00.
	if (n & 1)
		s += (u32)p[n - 1] << 8;
	return s;
}
u16 fold(u32 s)
{
	// One pass may leave a new carry, hence the loop: 0x1ffff becomes 0x10000 and only then 1.
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}
u16 rd16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 rd32(const u8 *p) { return (u32)rd16(p) << 16 | rd16(p + 2); }
void wr16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}
void wr32(u8 *p, u32 v)
{
	wr16(p, (u16)(v >> 16));
	wr16(p + 2, (u16)v);
}
// The IPv6 pseudo-header's sum for the addresses of the header at ip.
u32 pseudo6(const u8 *ip, u32 len, u8 proto) { return sum16(ip + 8, 32) + (len >> 16) + (len & 0xffff) + proto; }
// The sum includes the stored checksum, which is the complement of all the rest, so an intact
// segment folds to 0xffff.
bool l4_ok(const u8 *ip, const u8 *l4, u32 len, u8 proto) { return fold(sum16(l4, len, pseudo6(ip, len, proto))) == 0xffff; }

// Defaults describe one TCP flow; packets made from them differ only in the fields a test changes.
struct ip6_fields {
	u8 tclass = 0;
	u32 flowlabel = 0x12345;
	u8 hop = 64;
	u8 nexthdr = IPPROTO_TCP;
	u8 src_last = 9;
	int payload_len = -1; // -1: the true length
	std::vector<u8> ext; // extension headers, in wire form, between the fixed header and the transport
};

// An IPv6 header (and its extension headers) for payload bytes of upper layer at p; the size written.
unsigned int put_ip6(u8 *p, const ip6_fields &f, unsigned int payload)
{
	// The flow label must stay within 20 bits, or it would run into the traffic class. The
	// defaults give 0x60012345.
	wr32(p, 6u << 28 | (u32)f.tclass << 20 | f.flowlabel);
	unsigned int plen = (unsigned int)f.ext.size() + payload;
	// A length above 65535 keeps only its low 16 bits here: the 99960 bytes behind merged_tcp6's
	// header are written as 34424. The Jumbo test depends on completion replacing that value.
	wr16(p + 4, (u16)(f.payload_len >= 0 ? f.payload_len : (int)plen));
	p[6] = f.nexthdr;
	p[7] = f.hop;
	memset(p + 8, 0, 32);
	// Source bytes are 8 to 23 and destination bytes 24 to 39, which makes the addresses 2001::9
	// and 2001::2 by default.
	p[8] = p[24] = 0x20;
	p[9] = p[25] = 0x01;
	p[23] = f.src_last;
	p[39] = 2;
	memcpy(p + 40, f.ext.data(), f.ext.size());
	return 40 + (unsigned int)f.ext.size();
}

struct tcp_fields {
	u16 sport = 6000, dport = 5000;
	u32 seq = 1000, ack = 77;
	u8 flags = TCPHDR_ACK;
	unsigned int payload = 100;
	u8 fill = 0x22;
};

// A TCP segment with its checksum right, below the IPv6 header ip.
unsigned int put_tcp(u8 *p, const u8 *ip, const tcp_fields &t)
{
	// The checksum field must be zero while the segment is summed, and this clears it along with
	// the rest of the header.
	memset(p, 0, 20);
	wr16(p, t.sport);
	wr16(p + 2, t.dport);
	wr32(p + 4, t.seq);
	wr32(p + 8, t.ack);
	p[12] = 5 << 4;
	p[13] = t.flags;
	wr16(p + 14, 500);
	// The pattern restarts with every segment and wraps at 256, so a merged payload shows where
	// each segment began.
	for (unsigned int i = 0; i < t.payload; i++)
		p[20 + i] = (u8)(t.fill + i);
	unsigned int len = 20 + t.payload;
	// Reads the addresses from ip, so put_ip6 must have run first. The length summed is the
	// segment's own and takes no account of padding behind it.
	wr16(p + 16, (u16)~fold(sum16(p, len, pseudo6(ip, len, IPPROTO_TCP))));
	return len;
}

std::vector<u8> tcp6(const tcp_fields &t = {}, ip6_fields ip = {}, unsigned int pad = 0)
{
	// Extension headers used here are destination options naming TCP.
	std::vector<u8> ext = ip.ext;
	// The caller's first extension byte is a placeholder; it is replaced so that the chain leads
	// to TCP.
	if (!ext.empty())
		ext[0] = IPPROTO_TCP;
	ip.ext = ext;
	ip.nexthdr = ext.empty() ? (u8)IPPROTO_TCP : (u8)NEXTHDR_DEST;
	std::vector<u8> v(40 + ext.size() + 20 + t.payload + pad, 0);
	// Padding is included in the declared length unless payload_len overrides it, which is how a
	// mismatch is made.
	unsigned int h = put_ip6(v.data(), ip, 20 + t.payload + pad);
	put_tcp(v.data() + h, v.data(), t);
	return v;
}

struct seen {
	std::vector<u8> bytes; // from the IPv6 header
	unsigned int gso_segs, gso_type;
};
std::vector<seen> delivered;
// When set, the delivered buffers are kept here instead of freed.
bool keep_buffers;
// Buffers in this list have not been freed; the test that asked for them must do so.
std::vector<struct sk_buff *> kept;

int record(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	seen s;
	s.bytes.resize(skb->len);
	// A merged packet may be spread over page fragments or a list of buffers, so it is copied out
	// and not read through skb->data. The copy must be taken before the buffer is freed below.
	EXPECT_EQ(skb_copy_bits(skb, 0, s.bytes.data(), skb->len), 0);
	s.gso_segs = skb_shinfo(skb)->gso_segs;
	s.gso_type = skb_shinfo(skb)->gso_type;
	delivered.push_back(std::move(s));
	if (keep_buffers)
		kept.push_back(skb);
	else
		kfree_skb(skb);
	return NET_RX_SUCCESS;
}

struct offload6_env : kfib_env {
	struct napi_struct napi = {};
	struct packet_type pt = {}, pt4 = {};

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		ksockfs_boot();
		// Both suite names built on this fixture run this function, and the last test calls it by
		// hand, but a second registration would fail. The flag is set before the steps, so a
		// failed step is not tried again.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
			ASSERT_EQ(sysctl_ipv4_init(), 0);
			// The image's start-up calls, at their levels, and the IPv6 family's UDP step.
			ASSERT_EQ(ipv4_offload_init(), 0);
			ASSERT_EQ(ipv6_offload_init(), 0);
			ASSERT_EQ(udp6_offload_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		// The base fixture's set-up leaves the rtnl lock held; TearDown takes it again before
		// handing back to the base.
		rtnl_unlock();
		delivered.clear();
		a->features |= NETDEV_FEAT(RX_GRO);
		// Fragment-list mode is a different way of merging, so it is off unless a test asks for
		// it.
		a->features &= ~NETDEV_FEAT(RX_GRO_LIST);
		netif_napi_add_weight(a, &napi, [](struct napi_struct *, int) { return 0; }, 64);
		pt.type = cpu_to_be16(ETHERTYPE_IPV6);
		pt.handler = record;
		dev_add_pack(&pt);
		pt4.type = cpu_to_be16(ETHERTYPE_IPV4);
		pt4.handler = record;
		dev_add_pack(&pt4);
		// Packets are normally handed to napi_gro_receive in softirq context; disabling bottom
		// halves gives the test's own thread the same conditions.
		local_bh_disable();
	}
	void TearDown() override
	{
		// Comes first, while the handlers are still registered, so that packets held by a test
		// reach record and are freed.
		flush();
		local_bh_enable();
		dev_remove_pack(&pt4);
		dev_remove_pack(&pt);
		netif_napi_del(&napi);
		// The packet types and the napi structure are members of the fixture, so readers that may
		// still see them have to be finished before the object goes away.
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
	void flush()
	{
		// The first call completes the held flows and puts them in the batch, the second sends the
		// batch up. In the other order the flows just completed would stay in the batch.
		napi_gro_flush(&napi, false);
		gro_batch_flush(&napi);
	}

	// An Ethernet frame for device a with the given network bytes, through eth_type_trans.
	struct sk_buff *frame(const std::vector<u8> &net, u16 type = ETHERTYPE_IPV6)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)net.size() + 96, GFP_KERNEL);
		skb_reserve(skb, 34); // the network header word-aligned, and room for a Jumbo header
		u8 *p = (u8 *)skb_put(skb, 14);
		// Addressed to the device itself, so that eth_type_trans does not mark the frame as meant
		// for another host.
		memcpy(p, a->dev_addr, 6);
		const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
		memcpy(p + 6, src, 6);
		wr16(p + 12, type);
		memcpy(skb_put(skb, (unsigned int)net.size()), net.data(), net.size());
		// Also records the link-layer header and pulls its 14 bytes, leaving skb->data at the
		// network header.
		skb->protocol = eth_type_trans(skb, a);
		return skb;
	}
	enum gro_result rx(const std::vector<u8> &net, u16 type = ETHERTYPE_IPV6)
	{
		return napi_gro_receive(&napi, frame(net, type));
	}

	// Copies only: the caller still owns the segment list and frees it with kfree_skb_list.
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
	// A buffer holding net (from its IPv6 header) as the send path leaves a segmentation packet.
	struct sk_buff *gso_packet(const std::vector<u8> &net, unsigned int thoff, unsigned int mss, unsigned int type)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)net.size() + 128, GFP_KERNEL);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		memcpy(skb_put(skb, (unsigned int)net.size()), net.data(), net.size());
		skb_set_transport_header(skb, (int)thoff);
		// Pushing and pulling 14 bytes leaves skb->data where it was but places a link-layer
		// header in front of it, which segmentation carries over to each segment. Its contents are
		// never filled in.
		skb_push(skb, 14);
		skb_reset_mac_header(skb);
		skb_pull(skb, 14);
		skb->protocol = htons(ETHERTYPE_IPV6);
		skb->dev = a;
		skb_shinfo(skb)->gso_size = (u16)mss;
		skb_shinfo(skb)->gso_type = type;
		return skb;
	}
};

using ipv6_gro = offload6_env;

TEST_F(ipv6_gro, tcp_flow_merges_with_true_lengths_and_pseudo_sum)
{
	for (u32 i = 0; i < 3; i++) {
		tcp_fields t;
		// Each segment starts where the one before ended, 1000, 1100, 1200; a gap would keep them
		// from merging.
		t.seq = 1000 + 100 * i;
		rx(tcp6(t));
	}
	EXPECT_TRUE(delivered.empty()) << "held until the flush";
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	ASSERT_EQ(s.bytes.size(), 40u + 20 + 300);
	EXPECT_EQ(rd16(&s.bytes[4]), 320) << "payload length of the aggregate";
	EXPECT_EQ(s.gso_segs, 3u);
	EXPECT_TRUE(s.gso_type & SKB_GSO_TCPV6);
	// Offset 56 is the TCP checksum, 16 bytes into a header at 40. After merging it holds the
	// plain pseudo-header sum, not its complement, for the final checksum to be built on.
	EXPECT_EQ(rd16(&s.bytes[56]), fold(pseudo6(s.bytes.data(), 320, IPPROTO_TCP))) << "left for the device to finish";
	for (unsigned int i = 0; i < 300; i++)
		ASSERT_EQ(s.bytes[60 + i], (u8)(0x22 + i % 100)) << i;
}

// What the second packet changes, and what goes up at once when it arrives
// (the held packet flushed) and after the poll's flush.
TEST_F(ipv6_gro, header_differences_flush_or_start_a_flow)
{
	// at_once counts what goes up when only the batch is sent, after_flush the total once the held
	// flows are closed too. Another flow gives 0 and 2, since both stay held; a flushed
	// predecessor gives 1 and 2.
	struct variant {
		const char *name;
		ip6_fields ip;
		unsigned int pad;
		size_t at_once, after_flush;
	};
	std::vector<variant> cases;
	{
		variant v{"hop limit only: same flow, the held packet flushed", {}, 0, 1, 2};
		v.ip.hop = 63;
		cases.push_back(v);
	}
	{
		variant v{"traffic class: same flow, flushed", {}, 0, 1, 2};
		v.ip.tclass = 0x20;
		cases.push_back(v);
	}
	{
		variant v{"flow label: another flow", {}, 0, 0, 2};
		v.ip.flowlabel = 0x12346;
		cases.push_back(v);
	}
	{
		variant v{"source address: another flow", {}, 0, 0, 2};
		v.ip.src_last = 10;
		cases.push_back(v);
	}
	{
		// Four bytes behind the segment: the header's length disagrees with what arrived.
		variant v{"payload length mismatch: both flushed", {}, 4, 2, 2};
		// Declares 120 bytes where 20 + 100 + 4 = 124 arrived.
		v.ip.payload_len = 120;
		cases.push_back(v);
	}
	for (const variant &c : cases) {
		delivered.clear();
		EXPECT_EQ(rx(tcp6()), GRO_HELD) << c.name;
		tcp_fields t;
		// The sequence number continues the first packet's, so nothing but the changed header
		// field can prevent a merge.
		t.seq = 1100;
		rx(tcp6(t, c.ip, c.pad));
		EXPECT_EQ(delivered.size(), 0u) << c.name << ": nothing completes before the batch goes up";
		gro_batch_flush(&napi);
		EXPECT_EQ(delivered.size(), c.at_once) << c.name;
		flush();
		ASSERT_EQ(delivered.size(), c.after_flush) << c.name;
		// The longest single packet is 40 + 20 + 100 + 4 = 164 bytes, while two merged ones would
		// have 260.
		for (const seen &d : delivered)
			EXPECT_LE(d.bytes.size(), 164u) << c.name << ": each passed up alone";
	}
}

std::vector<u8> udp6(unsigned int payload, bool zero_csum = false)
{
	std::vector<u8> v(48 + payload);
	ip6_fields ip;
	ip.nexthdr = IPPROTO_UDP;
	put_ip6(v.data(), ip, 8 + payload);
	u8 *uh = v.data() + 40;
	wr16(uh, 6000);
	wr16(uh + 2, 5000);
	wr16(uh + 4, (u16)(8 + payload));
	memset(uh + 8, 0x11, payload);
	if (!zero_csum) {
		u16 c = (u16)~fold(sum16(uh, 8 + payload, pseudo6(v.data(), 8 + payload, IPPROTO_UDP)));
		// In UDP a checksum field of 0 means that none was computed, so a result of 0 is sent as
		// 0xffff. With zero_csum the field keeps the 0 the vector was created with.
		wr16(uh + 6, c ? c : 0xffff);
	}
	return v;
}

TEST_F(ipv6_gro, forwarded_udp_flow_merges_zero_checksums_never)
{
	// No socket receives these datagrams, so plain UDP merging has to be allowed by the device's
	// forwarding feature.
	a->features |= NETDEV_FEAT(RX_UDP_GRO_FORWARDING);
	for (int i = 0; i < 3; i++)
		rx(udp6(100));
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	ASSERT_EQ(s.bytes.size(), 48u + 300);
	EXPECT_EQ(rd16(&s.bytes[4]), 308) << "payload length";
	// Both lengths cover a single UDP header and all three payloads: 8 + 3 * 100 = 308.
	EXPECT_EQ(rd16(&s.bytes[44]), 308) << "UDP length";
	EXPECT_EQ(rd16(&s.bytes[46]), fold(pseudo6(s.bytes.data(), 308, IPPROTO_UDP))) << "left for one checksum";
	EXPECT_EQ(s.gso_segs, 3u);
	EXPECT_TRUE(s.gso_type & SKB_GSO_UDP_L4);

	delivered.clear();
	rx(udp6(100, true));
	rx(udp6(100, true));
	flush();
	EXPECT_EQ(delivered.size(), 2u) << "datagrams without checksums go up alone";
}

// Fragment-list aggregation keeps whole packets; when the head's addresses
// were rewritten since (address translation), splitting the list again
// rewrites every later packet to match, checksums updated incrementally.
TEST_F(ipv6_gro, fragment_list_split_rewrites_later_packets_to_the_head)
{
	a->features |= NETDEV_FEAT(RX_GRO_LIST);
	for (u32 i = 0; i < 3; i++) {
		tcp_fields t;
		t.seq = 1000 + 100 * i;
		rx(tcp6(t));
	}
	// Set only around the flush: the merged buffer itself is needed afterwards, not just the copy
	// that record makes.
	keep_buffers = true;
	flush();
	keep_buffers = false;
	ASSERT_EQ(kept.size(), 1u);
	struct sk_buff *skb = kept[0];
	kept.clear();
	EXPECT_TRUE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST);
	EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3u);

	// The head's destination and port translated, its checksum kept right.
	u8 *ip = skb->data;
	u8 *th = ip + 40;
	ip[39] = 0x77;
	wr16(th + 2, 5555);
	wr16(th + 16, 0);
	// Only the head's own 20 + 100 bytes are summed, because the later packets still hang behind
	// it as separate buffers with their own headers.
	wr16(th + 16, (u16)~fold(sum16(th, 120, pseudo6(ip, 120, IPPROTO_TCP))));

	skb->dev = a;
	// Passing no device features leaves all the work to software, so the segments come out with
	// finished checksums that l4_ok can verify.
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		const u8 *sip = b[i].data();
		ASSERT_EQ(b[i].size(), 160u) << i;
		EXPECT_EQ(sip[39], 0x77) << "destination of packet " << i;
		EXPECT_EQ(rd16(sip + 42), 5555) << "port of packet " << i;
		EXPECT_EQ(rd32(sip + 44), 1000 + 100 * i) << i;
		// The later packets were never touched by the test, so a right sum here proves that their
		// checksums followed the rewritten address and port.
		EXPECT_TRUE(l4_ok(sip, sip + 40, 120, IPPROTO_TCP)) << "checksum of packet " << i;
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(ipv6_gro, destination_options_are_stepped_over_and_compared)
{
	// The second byte is the header's length in 8-byte units beyond the first 8, so 0 makes it
	// exactly 8 bytes long.
	const std::vector<u8> opts = {0, 0, 1, 4, 0, 0, 0, 0}; // next header filled in, PadN
	std::vector<u8> other = opts;
	// Changes one byte inside the padding: the header keeps its length and the meaning of its
	// options, yet the two packets must not merge.
	other[4] = 0x55;
	for (const std::vector<u8> &second : {opts, other}) {
		delivered.clear();
		ip6_fields ip;
		ip.ext = opts;
		rx(tcp6({}, ip));
		tcp_fields t;
		t.seq = 1100;
		ip.ext = second;
		rx(tcp6(t, ip));
		flush();
		if (second == opts) {
			ASSERT_EQ(delivered.size(), 1u) << "one flow through the same options";
			EXPECT_EQ(delivered[0].gso_segs, 2u);
			EXPECT_EQ(rd16(&delivered[0].bytes[4]), 8 + 20 + 200);
			EXPECT_EQ(delivered[0].bytes[6], NEXTHDR_DEST);
		} else {
			EXPECT_EQ(delivered.size(), 2u) << "other option bytes: another flow";
		}
	}
}

TEST_F(ipv6_gro, fifteenth_nested_layer_flushes)
{
	for (unsigned int below : {12u, 14u}) {
		struct list_head head;
		INIT_LIST_HEAD(&head);
		struct sk_buff *skb = frame(tcp6());
		// The handler is called directly and not through napi_gro_receive, so the control block
		// has to be cleared by hand.
		memset(skb->cb, 0, sizeof(struct gro_cb));
		// Presets the count of layers already parsed. With 14 the IPv6 header is the fifteenth and
		// must set flush_now; with 12 there is still room.
		GRO_CB(skb)->flags = (u16)below;
		EXPECT_EQ(ipv6_packet_gro_receive(&head, skb), nullptr);
		EXPECT_EQ(GRO_CB(skb)->flush_now != 0, below == 14) << below;
		kfree_skb(skb);
	}
}

// IPv6 packets inside levels IPv6 headers of next header 41.
std::vector<u8> in_ip6ip6(std::vector<u8> v, int levels)
{
	// Wraps from the inside out, so the header added last is the outermost one.
	for (int i = 0; i < levels; i++) {
		std::vector<u8> outer(40 + v.size());
		ip6_fields ip;
		ip.nexthdr = NEXTHDR_IPV6;
		ip.flowlabel = 0x777;
		put_ip6(outer.data(), ip, (unsigned int)v.size());
		memcpy(outer.data() + 40, v.data(), v.size());
		v = outer;
	}
	return v;
}

TEST_F(ipv6_gro, one_tunnel_level_merges_a_nested_one_goes_up_whole)
{
	for (u32 i = 0; i < 2; i++) {
		tcp_fields t;
		t.seq = 1000 + 100 * i;
		rx(in_ip6ip6(tcp6(t), 1));
	}
	flush();
	ASSERT_EQ(delivered.size(), 1u);
	const seen &s = delivered[0];
	EXPECT_EQ(s.gso_segs, 2u);
	EXPECT_TRUE(s.gso_type & SKB_GSO_IPXIP6);
	// The outer length covers the inner IPv6 header, one TCP header and both payloads, 260 in all;
	// the inner length, at 40 + 4, leaves out its own header and is 220.
	EXPECT_EQ(rd16(&s.bytes[4]), 40 + 20 + 200) << "outer payload length";
	EXPECT_EQ(rd16(&s.bytes[44]), 20 + 200) << "inner payload length";

	delivered.clear();
	EXPECT_EQ(rx(in_ip6ip6(tcp6(), 2)), GRO_NORMAL) << "already marked encapsulated: not merged";
	tcp_fields t;
	t.seq = 1100;
	EXPECT_EQ(rx(in_ip6ip6(tcp6(t), 2)), GRO_NORMAL);
	flush();
	EXPECT_EQ(delivered.size(), 2u);
}

// An option-less IPv4 header with DF for payload bytes of proto at p.
void put_ip4(u8 *p, u8 proto, unsigned int payload, u16 id)
{
	memset(p, 0, 20);
	p[0] = 0x45;
	wr16(p + 2, (u16)(20 + payload));
	wr16(p + 4, id);
	wr16(p + 6, 0x4000);
	p[8] = 64;
	p[9] = proto;
	p[12] = 10, p[15] = 9;
	p[16] = 10, p[19] = 2;
	// Must be the last write: it covers the whole header, with the checksum field still zero from
	// the memset.
	wr16(p + 10, (u16)~fold(sum16(p, 20)));
}
bool ip4_ok(const u8 *p) { return fold(sum16(p, 20)) == 0xffff; }

// TCP over IPv4 (its own pseudo-header) for the inner packet of a tunnel.
std::vector<u8> tcp4(u32 seq, u16 id)
{
	tcp_fields t;
	t.seq = seq;
	std::vector<u8> v(40 + t.payload);
	put_ip4(v.data(), IPPROTO_TCP, 20 + t.payload, id);
	u8 *th = v.data() + 20;
	// put_tcp wants an IPv6 header for its pseudo-header sum, so it gets 40 zero bytes. The
	// checksum it writes is then cleared and computed again over the IPv4 addresses, protocol and
	// length.
	std::vector<u8> scratch(40);
	put_tcp(th, scratch.data(), t);
	wr16(th + 16, 0);
	unsigned int len = 20 + t.payload;
	wr16(th + 16, (u16)~fold(sum16(th, len, sum16(v.data() + 12, 8) + IPPROTO_TCP + len)));
	return v;
}

TEST_F(ipv6_gro, each_tunnel_kind_merges_one_level_and_marks_its_type)
{
	struct kind {
		const char *name;
		u16 ethertype;
		unsigned int gso_bit;
		unsigned int outer_len; // the outer header's length
	} kinds[] = {
		{"IPv6 in IPv6", ETHERTYPE_IPV6, SKB_GSO_IPXIP6, 40},
		{"IPv4 in IPv6", ETHERTYPE_IPV6, SKB_GSO_IPXIP6, 40},
		{"IPv6 in IPv4", ETHERTYPE_IPV4, SKB_GSO_IPXIP4, 20},
	};
	for (const kind &k : kinds) {
		delivered.clear();
		// The inner packet's kind is chosen by the row's name, so renaming that row would change
		// what is tested.
		bool inner4 = !strcmp(k.name, "IPv4 in IPv6");
		for (u32 i = 0; i < 2; i++) {
			tcp_fields t;
			t.seq = 1000 + 100 * i;
			std::vector<u8> inner = inner4 ? tcp4(t.seq, (u16)(1 + i)) : tcp6(t);
			std::vector<u8> v(k.outer_len + inner.size());
			if (k.ethertype == ETHERTYPE_IPV4) {
				put_ip4(v.data(), NEXTHDR_IPV6, (unsigned int)inner.size(), (u16)(7 + i));
			} else {
				ip6_fields ip;
				ip.nexthdr = inner4 ? (u8)NEXTHDR_IPV4 : (u8)NEXTHDR_IPV6;
				put_ip6(v.data(), ip, (unsigned int)inner.size());
			}
			memcpy(v.data() + k.outer_len, inner.data(), inner.size());
			rx(v, k.ethertype);
		}
		flush();
		ASSERT_EQ(delivered.size(), 1u) << k.name;
		const seen &s = delivered[0];
		const u8 *in = &s.bytes[k.outer_len];
		// The inner packet's full size: 40 + 20 + 200 = 260 for IPv6 and 240 for IPv4. IPv4 stores
		// a length that includes its own header and IPv6 one that does not, hence the differing
		// comparisons below.
		unsigned int inner_len = (inner4 ? 20u : 40u) + 20 + 200;
		EXPECT_EQ(s.gso_segs, 2u) << k.name;
		EXPECT_TRUE(s.gso_type & k.gso_bit) << k.name;
		if (k.ethertype == ETHERTYPE_IPV4) {
			EXPECT_EQ(rd16(&s.bytes[2]), 20 + inner_len) << k.name;
			EXPECT_TRUE(ip4_ok(s.bytes.data())) << k.name;
		} else {
			EXPECT_EQ(rd16(&s.bytes[4]), inner_len) << k.name;
		}
		if (inner4) {
			EXPECT_EQ(rd16(in + 2), inner_len) << k.name << ": inner total length";
			EXPECT_TRUE(ip4_ok(in)) << k.name;
		} else {
			EXPECT_EQ(rd16(in + 4), inner_len - 40) << k.name << ": inner payload length";
		}
	}
}

TEST_F(ipv6_gro, bad_tcp_checksum_goes_up_alone)
{
	std::vector<u8> v = tcp6();
	// Byte 60 is the first payload byte, after 40 and 20 bytes of headers; flipping one bit leaves
	// the stored checksum wrong.
	v[60] ^= 1;
	EXPECT_EQ(rx(v), GRO_NORMAL);
	flush();
	EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(ipv6_gro, completion_without_an_upper_handler_warns)
{
	ip6_fields ip;
	ip.nexthdr = NEXTHDR_NONE;
	std::vector<u8> v(48, 0);
	put_ip6(v.data(), ip, 8);
	struct sk_buff *skb = frame(v);
	// Completion is called without the receive step before it, so the test sets the network header
	// that it works from.
	skb_set_network_header(skb, 0);
	KlogCapture log;
	EXPECT_EQ(ipv6_packet_gro_complete(skb, 0), -ENOSYS);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	kfree_skb(skb);
}

using ipv6_gso = offload6_env;

// A merged TCP-over-IPv6 packet of total bytes from its IPv6 header, completed by the engine's last step.
struct sk_buff *merged_tcp6(offload6_env &env, unsigned int total)
{
	tcp_fields t;
	t.payload = total - 60;
	std::vector<u8> v = tcp6(t);
	struct sk_buff *skb = env.frame(v);
	memset(skb->cb, 0, sizeof(struct gro_cb));
	// Stands in for merging: one linear buffer is labelled with the count that 1440-byte segments
	// would have produced. For 100000 bytes the payload is 99940, which gives 70.
	GRO_CB(skb)->seg_count = (u16)DIV_ROUND_UP(t.payload, 1440u);
	skb_shinfo(skb)->gso_size = 1440;
	skb_set_network_header(skb, 0);
	return skb;
}

TEST_F(ipv6_gso, jumbo_header_added_past_65535_and_removed_before_segmenting)
{
	struct sk_buff *skb = merged_tcp6(*this, 100000);
	ASSERT_EQ(ipv6_packet_gro_complete(skb, 0), 0);
	// The 8 extra bytes are a Hop-by-Hop header with the Jumbo option, needed because 99960 does
	// not fit the 16-bit length field.
	ASSERT_EQ(skb->len, 100008u);
	const u8 *ip = skb->data;
	EXPECT_EQ(rd16(ip + 4), 0) << "payload length 0";
	EXPECT_EQ(ip[6], NEXTHDR_HOP);
	const u8 want_hbh[] = {IPPROTO_TCP, 0, 0xc2, 4};
	EXPECT_EQ(memcmp(ip + 40, want_hbh, 4), 0);
	EXPECT_EQ(rd32(ip + 44), 99968u) << "jumbo length: payload + 8";
	// The new header is made room for in front of the packet, so the link-layer header has to move
	// down by 8 bytes to stay adjacent.
	EXPECT_EQ(skb_mac_header(skb) + 14, skb->data) << "link-layer header moved along";
	EXPECT_EQ(rd16(skb_mac_header(skb) + 12), ETHERTYPE_IPV6);
	EXPECT_TRUE(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6);
	EXPECT_EQ(skb->csum_start, skb->transport_header);
	EXPECT_EQ(skb_transport_header(skb), skb->data + 48);

	// Sent on: every segment a plain IPv6 header over TCP with a right checksum.
	skb->dev = a;
	skb->protocol = htons(ETHERTYPE_IPV6);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	unsigned int total = 0;
	for (size_t i = 0; i < b.size(); i++) {
		const u8 *sip = b[i].data();
		// All but the last segment carry 1440 + 20 bytes; the last has 99940 - 69 * 1440 = 580
		// bytes of data and so a length of 600.
		unsigned int plen = i + 1 < b.size() ? 1460 : 99940 - 1440 * (unsigned int)i + 20;
		ASSERT_EQ(b[i].size(), 40u + plen) << i;
		EXPECT_EQ(sip[6], IPPROTO_TCP) << "no Jumbo header on segment " << i;
		EXPECT_EQ(rd16(sip + 4), plen) << i;
		EXPECT_TRUE(l4_ok(sip, sip + 40, plen, IPPROTO_TCP)) << i;
		EXPECT_EQ(rd32(sip + 44), 1000 + 1440 * i) << i;
		total += plen - 20;
	}
	EXPECT_EQ(b.size(), DIV_ROUND_UP(99940u, 1440u));
	EXPECT_EQ(total, 99940u);
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(ipv6_gso, tcp_send_of_64k_segments_with_right_checksums)
{
	tcp_fields t;
	t.payload = 65536;
	t.flags = TCPHDR_ACK | TCPHDR_PSH;
	std::vector<u8> v(40 + 20 + t.payload);
	ip6_fields ip;
	// With the TCP header the payload is 65556 bytes, more than the field can hold, so it is set
	// to 0; each segment must get its true length back.
	ip.payload_len = 0;
	put_ip6(v.data(), ip, 0);
	put_tcp(v.data() + 40, v.data(), t);
	struct sk_buff *skb = gso_packet(v, 40, 1400, SKB_GSO_TCPV6);
	// A verified received packet sent on: the segmenter seeds the checksum itself.
	skb->ip_summed = CSUM_UNNECESSARY;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), DIV_ROUND_UP(65536u, 1400u));
	for (size_t i = 0; i < b.size(); i++) {
		const u8 *sip = b[i].data();
		// 46 full segments take 64400 bytes and leave 1136 for the forty-seventh.
		unsigned int data = i + 1 < b.size() ? 1400 : 65536 - 1400 * (unsigned int)i;
		ASSERT_EQ(b[i].size(), 60u + data) << i;
		EXPECT_EQ(rd16(sip + 4), 20 + data) << i;
		EXPECT_TRUE(l4_ok(sip, sip + 40, 20 + data, IPPROTO_TCP)) << i;
		// Byte 53 holds the TCP flags. PSH marks the end of the data sent, so it may appear on the
		// last segment only.
		EXPECT_EQ(sip[53], i + 1 < b.size() ? TCPHDR_ACK : (TCPHDR_ACK | TCPHDR_PSH)) << i;
		EXPECT_EQ(sip[60], (u8)(0x22 + 1400 * i)) << "payload in order";
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
}

// One datagram of 8 + 2992 bytes, cut at 1400 bytes of fragmentable data;
// with a Hop-by-Hop header in front, which every fragment repeats and no
// offset counts.
TEST_F(ipv6_gso, udp_fragments_share_one_identification_with_running_offsets)
{
	for (unsigned int hbh : {0u, 8u}) {
		SCOPED_TRACE(hbh ? "behind a Hop-by-Hop header" : "plain");
		std::vector<u8> v(40 + hbh + 3000);
		ip6_fields ip;
		ip.nexthdr = IPPROTO_UDP;
		if (hbh) {
			ip.nexthdr = NEXTHDR_HOP;
			ip.ext = {IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0};
		}
		unsigned int h = put_ip6(v.data(), ip, 3000);
		u8 *uh = v.data() + h;
		wr16(uh, 6000);
		wr16(uh + 2, 5000);
		wr16(uh + 4, 3000);
		for (unsigned int i = 8; i < 3000; i++)
			uh[i] = (u8)(i * 7);
		struct sk_buff *skb = gso_packet(v, h, 1400, SKB_GSO_UDP);
		// Asks for the checksum to be completed from the transport header on, with the result
		// stored 6 bytes in. It has to be done before cutting, because a fragment cannot carry a
		// checksum of its own.
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 6;
		struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(segs));
		auto b = bytes_of(segs);
		ASSERT_EQ(b.size(), 3u);
		// The UDP header belongs to the fragmentable data, so 3000 bytes are divided, not 2992.
		const unsigned int frag_data[] = {1400, 1400, 200};
		const unsigned int fh = h; // where the Fragment header sits
		u32 ident = rd32(&b[0][fh + 4]);
		EXPECT_NE(ident, 0u);
		std::vector<u8> datagram;
		for (size_t i = 0; i < 3; i++) {
			const u8 *sip = b[i].data();
			ASSERT_EQ(b[i].size(), fh + 8 + frag_data[i]) << i;
			// The byte naming the Fragment header is in whichever header stands directly before
			// it: the Hop-by-Hop header if present, otherwise the fixed one.
			EXPECT_EQ(hbh ? sip[40] : sip[6], NEXTHDR_FRAGMENT) << i;
			EXPECT_EQ(rd16(sip + 4), hbh + 8 + frag_data[i]) << i;
			EXPECT_EQ(sip[fh], IPPROTO_UDP) << i;
			u16 off = rd16(sip + fh + 2);
			// The offset is stored in units of 8 bytes above three low bits, so masking those bits
			// gives the byte offset directly: 0, 1400, 2800.
			EXPECT_EQ(off & 0xfff8, 1400 * i) << i;
			EXPECT_EQ((off & 1) != 0, i < 2) << "M on all but the last";
			EXPECT_EQ(rd32(sip + fh + 4), ident) << "one identification";
			datagram.insert(datagram.end(), sip + fh + 8, sip + fh + 8 + frag_data[i]);
		}
		ASSERT_EQ(datagram.size(), 3000u);
		EXPECT_TRUE(l4_ok(b[0].data(), datagram.data(), 3000, IPPROTO_UDP)) << "summed whole before cutting";
		// The first 8 bytes are left out because the UDP checksum among them was filled in during
		// segmentation.
		EXPECT_EQ(memcmp(datagram.data() + 8, v.data() + h + 8, 2992), 0);
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

TEST_F(ipv6_gso, tunnelled_tcp_send_rewrites_outer_and_inner_lengths)
{
	tcp_fields t;
	t.payload = 3000;
	std::vector<u8> inner = tcp6(t);
	std::vector<u8> v(40 + inner.size());
	ip6_fields ip;
	ip.nexthdr = NEXTHDR_IPV6;
	ip.flowlabel = 0x777;
	put_ip6(v.data(), ip, (unsigned int)inner.size());
	memcpy(v.data() + 40, inner.data(), inner.size());
	// The transport offset is 80, past both IPv6 headers, and the type must name the tunnel as
	// well as TCP. 3000 bytes at 1000 each make three full segments.
	struct sk_buff *skb = gso_packet(v, 80, 1000, SKB_GSO_TCPV6 | SKB_GSO_IPXIP6);
	skb->encapsulation = 1;
	skb->ip_summed = CSUM_UNNECESSARY;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	auto b = bytes_of(segs);
	ASSERT_EQ(b.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		const u8 *sip = b[i].data();
		ASSERT_EQ(b[i].size(), 80u + 20 + 1000) << i;
		EXPECT_EQ(rd16(sip + 4), 40 + 20 + 1000) << "outer payload length " << i;
		EXPECT_EQ(rd16(sip + 44), 20 + 1000) << "inner payload length " << i;
		EXPECT_TRUE(l4_ok(sip + 40, sip + 80, 1020, IPPROTO_TCP)) << i;
		EXPECT_EQ(rd32(sip + 84), 1000 + 1000 * i) << i;
	}
	kfree_skb_list(segs);
	kfree_skb(skb);

	// Without its tunnel type the outer layer refuses the packet.
	skb = gso_packet(v, 80, 1000, SKB_GSO_TCPV6);
	skb->encapsulation = 1;
	skb->ip_summed = CSUM_UNNECESSARY;
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EINVAL));
	// A refused packet is not freed by the segmenter, so the test still has to do it.
	kfree_skb(skb);
}

TEST_F(ipv6_gso, refusals)
{
	std::vector<u8> v = tcp6();
	// The packet itself is well formed; only its type claims TCP over IPv4, which the IPv6
	// segmenter must not accept.
	struct sk_buff *skb = gso_packet(v, 40, 50, SKB_GSO_TCPV4);
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EINVAL)) << "not TCP over IPv6";
	kfree_skb(skb);

	ip6_fields ip;
	ip.nexthdr = NEXTHDR_NONE;
	std::vector<u8> none(140, 0);
	put_ip6(none.data(), ip, 100);
	skb = gso_packet(none, 40, 50, SKB_GSO_TCPV6);
	EXPECT_EQ(__skb_gso_segment(skb, 0, true), ERR_PTR(-EPROTONOSUPPORT)) << "no segmenter for the upper layer";
	kfree_skb(skb);
}

TEST(ipv6_offload, registration_slots)
{
	// A plain TEST runs no fixture code, so the registrations are requested here; the call does
	// not repeat them if another suite has already made them.
	offload6_env::SetUpTestSuite();
	EXPECT_EQ(udp6_offload_init(), -1) << "adding never overwrites a slot";
	EXPECT_EQ(tcp6_offload_setup(), -1);
	EXPECT_EQ(ipv6_exthdrs_offload_setup(), -1);
	for (int proto : {NEXTHDR_ROUTING, NEXTHDR_DEST}) {
		ASSERT_TRUE(inet6_offloads[proto]) << proto;
		EXPECT_EQ(inet6_offloads[proto]->flags, (u32)INET6_PROTO_GSO_EXTHDR);
		// These records exist so that segmentation can step over the header; they offer no receive
		// handler of their own.
		EXPECT_FALSE(inet6_offloads[proto]->callbacks.gro_receive);
	}
	for (int proto : {IPPROTO_TCP, IPPROTO_UDP, NEXTHDR_IPV6, NEXTHDR_IPV4})
		EXPECT_TRUE(inet6_offloads[proto] && inet6_offloads[proto]->callbacks.gso_segment) << proto;
	EXPECT_TRUE(inet_offloads[NEXTHDR_IPV6]) << "IPv6 in IPv4";

	// Removal empties the slot; adding then succeeds again.
	const struct net_offload *udp = inet6_offloads[IPPROTO_UDP];
	udp6_offload_exit();
	EXPECT_EQ(inet6_offloads[IPPROTO_UDP], nullptr);
	// Registers again at once, which also restores the slot for tests that run later in the same
	// process.
	EXPECT_EQ(udp6_offload_init(), 0);
	EXPECT_EQ(inet6_offloads[IPPROTO_UDP], udp);
}

} // namespace
