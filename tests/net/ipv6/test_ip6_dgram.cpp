// IPv6 datagram building and what leaves: fragmentation (both ways, the
// sizes and fields of every fragment, the too-big cases), corked building
// on fragment boundaries with its errors, and forwarding with its checks
// in their order.
#include <map>

#include "ip6_dgram_env.h"
#include <net/ip6_route.h>
#include <net/nf_route.h>
#include <zelvo/netfilter.h>
#include <net/ipv6_frag.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/inet_sock.h>
#include <net/drop_reasons.h>
#include <net/netlink.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

using namespace ip6t;

namespace {
// One requested ICMPv6 error. Both senders replaced below add to the same list, so a test sees an
// error whichever of the two the code under test calls.
struct icmp_call {
	u8 type, code;
	u32 info;
};
std::vector<icmp_call> icmp_calls;
std::vector<frame> forwarded;
int redirects;
std::vector<int> local_hops;
// Pairs of a positive errno and the MTU reported with it, in the order of the calls.
std::vector<std::pair<int, u32>> local_errors;
std::vector<u32> rxpmtus;
} // namespace

extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	// take() has to come before kfree_skb, as the bytes live in the buffer. The replacement owns
	// skb as the real function would, and its 0 lets the sender go on as after a successful send.
	sent.push_back(take(skb));
	kfree_skb(skb);
	return 0;
}
extern "C" void __wrap__Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm(struct sk_buff *, u8 type, u8 code,
									       u32 info, const struct in6_addr *,
									       const struct inet6_skb_parm *)
{
	// The packet is neither kept nor freed here: it stays with the caller, which still has to drop
	// it.
	icmp_calls.push_back({type, code, info});
}
extern "C" void __wrap__Z11icmpv6_sendP7sk_buffhhj(struct sk_buff *, u8 type, u8 code, u32 info)
{
	icmp_calls.push_back({type, code, info});
}
extern "C" int __wrap__Z10ip6_outputP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
								    struct sk_buff *skb)
{
	// Forwarded packets end here, so the recorded bytes show the header after the hop limit was
	// lowered.
	forwarded.push_back(take(skb));
	kfree_skb(skb);
	return 0;
}
extern "C" void __wrap__Z19ndisc_send_redirectP7sk_buffPK8in6_addr(struct sk_buff *, const struct in6_addr *)
{
	redirects++;
}
extern "C" int __wrap__Z9ip6_inputP7sk_buff(struct sk_buff *skb)
{
	// The hop limit is read before the buffer goes, since the header lies inside it.
	local_hops.push_back(ipv6_hdr(skb)->hop_limit);
	kfree_skb(skb);
	return 0;
}
extern "C" void __wrap__Z16ipv6_local_errorP4sockiP6flowi6j(struct sock *, int err, struct flowi6 *, u32 info)
{
	local_errors.push_back({err, info});
}
extern "C" void __wrap__Z17ipv6_local_rxpmtuP4sockP6flowi6j(struct sock *, struct flowi6 *, u32 mtu)
{
	rxpmtus.push_back(mtu);
}

namespace {

const char *const SRC_B = "2001:db8:2::1", *const FAR_B = "2001:db8:2::9";

// Fragments as an output routine receives them.
std::vector<frame> pieces;
// Addresses of buffers that capture_piece has already freed. They serve to compare identity and
// must not be followed.
std::vector<struct sk_buff *> piece_skbs;
// The output routine handed to ip6_fragment. It owns the piece it gets, so it records the bytes
// and the address and then frees it; returning 0 lets the fragmenter go on to the next piece.
int capture_piece(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	pieces.push_back(take(skb));
	piece_skbs.push_back(skb);
	kfree_skb(skb);
	return 0;
}

// The fields of a Fragment header in host byte order. The offset is in bytes: the wire field
// counts units of 8 but sits three bits up, so masking off the low bits gives bytes directly, as
// 181 units read as 1448.
struct frag_view {
	unsigned int data_len, offset;
	bool more;
	u32 id;
	u8 next;
};

// The Fragment header of one piece, found after hlen bytes of unfragmentable part.
frag_view view(const frame &f, unsigned int hlen = 40)
{
	frag_view v;
	const auto *fh = (const struct frag6_hdr *)(f.bytes.data() + hlen);
	// The data is what remains after the unfragmentable part and the 8-byte Fragment header: a
	// piece of 1496 bytes with hlen 40 carries 1448.
	v.data_len = (unsigned int)f.bytes.size() - hlen - 8;
	v.offset = ntohs(fh->frag_off) & IP6_FRAG_OFFSET_MASK;
	v.more = ntohs(fh->frag_off) & IP6_FRAG_MORE;
	v.id = ntohl(fh->identification);
	v.next = fh->nexthdr;
	// The payload length leaves out just the fixed 40-byte header, so extension headers count in
	// it even when hlen is larger. The check runs on each piece that a test views.
	EXPECT_EQ(get_unaligned_be16(f.bytes.data() + 4), f.bytes.size() - 40) << "payload length";
	return v;
}

struct dgram_test : dgram_env {
	std::vector<struct socket *> socks;

	void SetUp() override
	{
		// The recorders are globals that outlive one test, so they are emptied before the test
		// body can send anything.
		dgram_env::SetUp();
		icmp_calls.clear();
		forwarded.clear();
		pieces.clear();
		piece_skbs.clear();
		local_hops.clear();
		local_errors.clear();
		rxpmtus.clear();
		redirects = 0;
	}
	void TearDown() override
	{
		// The sockets were created in net, so they are released before the environment is torn
		// down.
		for (struct socket *s : socks)
			sock_release(s);
		socks.clear();
		// Forwarding tests switch these on in the namespace; they go back to 0 so that a later
		// test does not inherit them.
		if (net->ipv6.devconf_all) {
			net->ipv6.devconf_all->forwarding = 0;
			net->ipv6.devconf_all->proxy_ndp = 0;
		}
		dgram_env::TearDown();
	}

	// Returns the route with a reference that the caller must drop or hand on: append releases it,
	// local gives it to the packet. An error route is reported as a failure but still returned.
	struct rt6_info *route_to(const char *dst, const char *src = SRC_B, struct sock *sk = nullptr)
	{
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(dst);
		fl6.saddr = kfib6_addr(src);
		struct rt6_info *rt = ip6_route_output_flags(net, sk, &fl6, 0);
		EXPECT_EQ(rt->dst.error, 0) << dst;
		return rt;
	}
	/* A locally built packet with its route attached. */
	struct sk_buff *local(const std::string &pkt, bool ignore_df = true)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)pkt.size() + 128, GFP_KERNEL);
		// 96 of the 128 spare bytes go in front as headroom for headers put before the packet; the
		// other 32 stay behind the data.
		skb_reserve(skb, 96);
		memcpy(skb_put(skb, (unsigned int)pkt.size()), pkt.data(), pkt.size());
		skb_reset_network_header(skb);
		skb->protocol = htons(0x86DD);
		// With ignore_df set the packet may be cut here although it is larger than the MTU;
		// cleared, it takes the Packet Too Big way instead.
		skb->ignore_df = ignore_df;
		// The packet takes over the reference from route_to. The route is the one to FAR_B
		// whatever destination the packet's header names.
		skb_dst_set(skb, &route_to(FAR_B)->dst);
		skb->dev = b;
		return skb;
	}
	int fragment(struct sk_buff *skb)
	{
		// The route is used under the RCU read lock, as on the real output path. The buffer is
		// given away for good: callers neither touch nor free it afterwards, not even after an
		// error.
		rcu_read_lock();
		int r = ip6_fragment(net, nullptr, skb, capture_piece);
		rcu_read_unlock();
		return r;
	}
	/* The fragmentable parts of the pieces joined in offset order. */
	static std::string joined(unsigned int hlen = 40)
	{
		// The map sorts the pieces by offset, so the order in which they left does not matter.
		std::map<unsigned int, std::string> parts;
		for (const frame &f : pieces)
			parts[view(f, hlen).offset] = f.bytes.substr(hlen + 8);
		std::string out;
		for (auto &p : parts) {
			// Each part must start where the bytes joined so far end: offsets 0, 1448 and 2896 fit
			// two parts of 1448 bytes before the last one.
			EXPECT_EQ(p.first, out.size()) << "no gap or overlap";
			out += p.second;
		}
		return out;
	}

	struct sock *udp_sock()
	{
		struct socket *s = nullptr;
		// A raw socket with protocol UDP gives the corking code a socket without a UDP layer that
		// would write headers or push the queue itself. TearDown releases it through socks.
		EXPECT_EQ(sock_create_kern(net, AF_INET6, SOCK_RAW, IPPROTO_UDP, &s), 0);
		socks.push_back(s);
		return s->sk;
	}
	// The callback that fills packet buffers. from is the start of the payload and offset the
	// position in it, so one call of append can be copied in several parts.
	static int copy_in(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
	{
		memcpy(to, (const char *)from + offset, (size_t)len);
		// Unless the checksum is left to the device, the sum of this part is added to the running
		// one. odd is the part's position in the packet: a part starting at an odd byte has its
		// sum byte-swapped before it is added.
		if (skb->ip_summed != CSUM_PARTIAL)
			skb->csum = csum_block_add(skb->csum, __csum_partial(to, len, 0), (unsigned int)odd);
		return 0;
	}
	// Queues data behind transhdrlen bytes of room for a transport header. The first call for a
	// packet passes 8 and later ones 0, so the room is reserved once; the length given to the code
	// under test is data plus room.
	int append(struct sock *sk, const std::string &data, int transhdrlen, struct ipcm6_cookie *ipc6,
		   unsigned int flags = 0, const char *dst = FAR_B)
	{
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(dst);
		fl6.saddr = kfib6_addr(SRC_B);
		fl6.common.proto = IPPROTO_UDP;
		struct rt6_info *rt = route_to(dst, SRC_B, sk);
		// The transport header's room comes first; the caller writes it later.
		int r = ip6_append_data(sk, copy_in, (void *)data.data(), data.size() + (size_t)transhdrlen, transhdrlen,
					ipc6, &fl6, rt, flags);
		// The reference from route_to goes whatever the result was, so a corked packet has to hold
		// its route by itself.
		dst_release(&rt->dst);
		return r;
	}
	// Fixed hop limit and traffic class, so that header bytes can be compared; dontfrag 1 forbids
	// cutting a packet beyond the MTU.
	static struct ipcm6_cookie params(s8 dontfrag = 0)
	{
		struct ipcm6_cookie c;
		ipcm6_init(&c);
		c.hlimit = 64;
		c.tclass = 0;
		c.dontfrag = dontfrag;
		return c;
	}
};

/* ---- Fragmentation ---- */

TEST_F(dgram_test, netfilter_routes_an_ipv6_flow_through_the_tables)
{
	struct rt6_info *want = route_to(FAR_B);
	union {
		struct flowi fl;
		struct flowi6 fl6;
	} u = {};
	// Only the destination is set: the zeroed rest of the union leaves source, interface and mark
	// open to the lookup.
	u.fl.u.ip6.daddr = kfib6_addr(FAR_B);
	struct dst_entry *dst = nullptr;
	ASSERT_EQ(nf_route(net, &dst, &u.fl, false, NFPROTO_IPV6), 0);
	ASSERT_NE(dst, nullptr);
	EXPECT_EQ(dst->dev, want->dst.dev) << "the same way out as a socket's lookup";
	dst_release(dst);
	dst_release(&want->dst);

	// Both the flow and dst are cleared, so nothing from the first lookup can make the failed one
	// look like a success.
	memset(&u, 0, sizeof(u));
	u.fl.u.ip6.daddr = kfib6_addr("2001:db8:77::1");
	dst = nullptr;
	EXPECT_EQ(nf_route(net, &dst, &u.fl, true, NFPROTO_IPV6), -ENETUNREACH) << "no route for it";
	EXPECT_EQ(dst, nullptr);
}

TEST_F(dgram_test, fragments_carry_multiples_of_eight_with_one_identification)
{
	// 40 bytes of IPv6 header, 8 of UDP and 2952 of data make 3000. A fragment has room for 1500 -
	// 40 - 8 = 1452 bytes, rounded down to 1448, so the 2960 fragmentable bytes become 1448 + 1448
	// + 64.
	std::string pkt = packet(SRC_B, FAR_B, 17, udp(2952));
	ASSERT_EQ(pkt.size(), 3000u);
	u64 oks = ip6c(ipv6_mib::FragOKs), creates = ip6c(ipv6_mib::FragCreates);
	ASSERT_EQ(fragment(local(pkt)), 0);
	ASSERT_EQ(pieces.size(), 3u);
	const unsigned int lens[] = {1448, 1448, 64}, offs[] = {0, 1448, 2896};
	u32 id = view(pieces[0]).id;
	EXPECT_NE(id, 0u);
	for (int i = 0; i < 3; i++) {
		frag_view v = view(pieces[i]);
		EXPECT_EQ(v.data_len, lens[i]) << i;
		EXPECT_EQ(v.offset, offs[i]) << i;
		EXPECT_EQ(v.more, i < 2) << i;
		EXPECT_EQ(v.id, id) << i;
		EXPECT_EQ(v.next, 17) << i;
		// Byte 6 is the IPv6 next header, now 44 for the Fragment header; the former value 17
		// moved into that header. The 32 bytes from 8 on are both addresses.
		EXPECT_EQ((u8)pieces[i].bytes[6], 44) << i;
		EXPECT_EQ(pieces[i].bytes.substr(8, 32), pkt.substr(8, 32)) << i;
	}
	EXPECT_EQ(joined(), pkt.substr(40));
	EXPECT_EQ(ip6c(ipv6_mib::FragOKs), oks + 1);
	EXPECT_EQ(ip6c(ipv6_mib::FragCreates), creates + 3);

	// A second packet gets its own identification.
	pieces.clear();
	ASSERT_EQ(fragment(local(pkt)), 0);
	EXPECT_NE(view(pieces[0]).id, id);
}

TEST_F(dgram_test, routing_header_stays_in_every_fragment)
{
	// A routing header of 24 bytes: next header 17 (UDP), and length 2, which counts units of 8
	// beyond the first, so (2 + 1) * 8. With the fixed header the unfragmentable part is 64 bytes.
	std::string rh(24, '\0');
	rh[0] = 17;
	rh[1] = 2;
	rh[2] = 0;
	std::string pkt = packet(SRC_B, FAR_B, 43, rh + udp(2952));
	ASSERT_EQ(fragment(local(pkt)), 0);
	ASSERT_GE(pieces.size(), 3u);
	EXPECT_EQ(view(pieces[0], 64).data_len, 1424u) << "(1500 - 64 - 8) & ~7";
	for (const frame &f : pieces) {
		EXPECT_EQ((u8)f.bytes[6], 43);
		EXPECT_EQ((u8)f.bytes[40], 44) << "the routing header names the Fragment header";
		// Just the first byte of the routing header changes, from 17 to 44; the other 23 are
		// copied as they were.
		EXPECT_EQ(f.bytes.substr(41, 23), rh.substr(1));
	}
	EXPECT_EQ(joined(64), pkt.substr(64));
}

TEST_F(dgram_test, reassembled_size_limits_refragmenting)
{
	std::string pkt = packet(SRC_B, FAR_B, 17, udp(2952));
	struct sk_buff *skb = local(pkt);
	// 1000 lies below the IPv6 minimum, so 1280 is used: 1280 - 40 - 8 = 1232, already a multiple
	// of 8, and 2960 bytes make 1232 + 1232 + 496.
	IP6CB(skb)->frag_max_size = 1000;
	ASSERT_EQ(fragment(skb), 0);
	ASSERT_EQ(pieces.size(), 3u);
	for (const frame &f : pieces)
		EXPECT_LE(f.bytes.size(), 1280u);
	EXPECT_EQ(view(pieces[0]).data_len, 1232u);
	EXPECT_EQ(joined(), pkt.substr(40));

	// Pieces received larger than this route takes cannot be cut smaller.
	pieces.clear();
	skb = local(pkt);
	// One byte above the 1500 of the route is enough to refuse, although ignore_df is set.
	IP6CB(skb)->frag_max_size = 1501;
	EXPECT_EQ(fragment(skb), -EMSGSIZE);
	EXPECT_TRUE(pieces.empty());
}

TEST_F(dgram_test, too_big_cases_send_packet_too_big)
{
	u64 fails = ip6c(ipv6_mib::FragFails);
	std::string pkt = packet(SRC_B, FAR_B, 17, udp(2952));
	EXPECT_EQ(fragment(local(pkt, false)), -EMSGSIZE);
	EXPECT_TRUE(pieces.empty());
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, ICMPV6_PKT_TOOBIG);
	EXPECT_EQ(icmp_calls[0].info, 1500u);

	// An unfragmentable part that leaves no room for 8 bytes of data: too big even when the network may cut.
	icmp_calls.clear();
	// The fixed header and these options take 1488 bytes; with 8 for the Fragment header, 1500
	// leaves 4, less than the smallest unit of 8. The length byte is 1448 / 8 - 1 = 180.
	std::string hbh(1448, '\0'); // Pad1 options throughout
	hbh[0] = 17;
	hbh[1] = (char)(1448 / 8 - 1);
	EXPECT_EQ(fragment(local(packet(SRC_B, FAR_B, 0, hbh + udp(100)))), -EMSGSIZE);
	EXPECT_TRUE(pieces.empty());
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, ICMPV6_PKT_TOOBIG);
	EXPECT_EQ(ip6c(ipv6_mib::FragFails), fails + 2);
}

/* ---- Corked building ---- */

TEST_F(dgram_test, one_packet_up_to_the_mtu_and_dont_fragment_beyond)
{
	struct sock *sk = udp_sock();
	struct ipcm6_cookie c = params(1);
	// 1452 bytes of data, 8 of transport header and 40 of IPv6 header fill exactly 1500.
	ASSERT_EQ(append(sk, std::string(1452, 'd'), 8, &c), 0);
	EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 1u);
	ASSERT_EQ(ip6_push_pending_frames(sk), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].bytes.size(), 1500u);

	// One byte more is refused with nothing queued, and the socket hears of the MTU in both ways:
	// as a received path MTU and as a local error.
	EXPECT_EQ(append(sk, std::string(1453, 'd'), 8, &c), -EMSGSIZE);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	ASSERT_EQ(rxpmtus.size(), 1u);
	EXPECT_EQ(rxpmtus[0], 1500u);
	ASSERT_EQ(local_errors.size(), 1u);
	EXPECT_EQ(local_errors[0].first, EMSGSIZE);
	EXPECT_EQ(local_errors[0].second, 1500u);
	ip6_flush_pending_frames(sk);
}

TEST_F(dgram_test, corked_data_is_cut_on_fragment_boundaries_and_leaves_by_the_fast_way)
{
	struct sock *sk = udp_sock();
	struct ipcm6_cookie c = params();
	// udp() puts 8 bytes of header before its data, so cutting them off leaves 2992 patterned
	// bytes. With the reserved 8 that makes 3000 bytes behind the IPv6 header.
	std::string payload = udp(2992).substr(8);
	ASSERT_EQ(append(sk, payload.substr(0, 1000), 8, &c, MSG_MORE), 0);
	// The first call leaves 1008 bytes in the queue; this one fills that buffer up to 1448 before
	// it opens others, giving 1448, 1448 and 104.
	ASSERT_EQ(append(sk, payload.substr(1000), 0, &c, MSG_MORE), 0);
	ASSERT_EQ(skb_queue_len(&sk->sk_write_queue), 3u);
	int i = 0;
	struct sk_buff *q;
	// The queue is a ring whose head, cast to a buffer, marks the end.
	for (q = skb_peek(&sk->sk_write_queue); q != (struct sk_buff *)&sk->sk_write_queue; q = q->next, i++) {
		// Length counted from the network header: each buffer keeps 40 bytes for an IPv6 header in
		// front of its share, so that it can later become a fragment without copying.
		unsigned int net_len = q->len - (unsigned int)(skb_network_header(q) - q->data);
		if (i < 2)
			EXPECT_EQ(net_len, 1448u + 40u) << i;
		else
			EXPECT_EQ(net_len, 3000u - 2 * 1448u + 40u);
	}
	ASSERT_EQ(ip6_push_pending_frames(sk), 0);
	ASSERT_EQ(sent.size(), 1u);
	const std::string &whole = sent[0].bytes;
	ASSERT_EQ(whole.size(), 3040u);
	// The comparison starts at 48, behind the IPv6 header and the transport header's room, which
	// nobody has written.
	EXPECT_EQ(whole.substr(48), payload);
	EXPECT_EQ(whole.substr(8, 16), addr_bytes(SRC_B));
	EXPECT_EQ((u8)whole[7], 64);
	EXPECT_EQ((u8)whole[6], 17);
}

TEST_F(dgram_test, fast_and_slow_ways_give_the_same_fragments)
{
	struct sock *sk = udp_sock();
	struct ipcm6_cookie c = params();
	std::string payload = udp(2992).substr(8);
	struct rt6_info *rt = route_to(FAR_B, SRC_B, sk);
	struct inet_cork_full cork = {};
	cork.fl.u.ip6.daddr = kfib6_addr(FAR_B);
	cork.fl.u.ip6.saddr = kfib6_addr(SRC_B);
	cork.fl.u.ip6.common.proto = IPPROTO_UDP;
	struct sk_buff *skb = ip6_make_skb(sk, copy_in, (void *)payload.data(), payload.size() + 8, 8, &c, rt, 0,
					   &cork);
	ASSERT_FALSE(IS_ERR_OR_NULL(skb));
	ASSERT_TRUE(skb_has_frag_list(skb));
	// Saved now, because fragmenting gives skb away. A copy made by skb_copy is linear, which
	// forces the slow way for the same bytes.
	struct sk_buff *chained = skb_shinfo(skb)->frag_list;
	struct sk_buff *flat = skb_copy(skb, GFP_KERNEL);
	ASSERT_TRUE(flat);
	ASSERT_FALSE(skb_has_frag_list(flat));

	ASSERT_EQ(fragment(skb), 0);
	std::vector<frame> fast = pieces;
	ASSERT_EQ(fast.size(), 3u);
	EXPECT_EQ(piece_skbs[1], chained) << "the chained buffer itself became the second fragment";
	pieces.clear();
	ASSERT_EQ(fragment(flat), 0);
	ASSERT_EQ(pieces.size(), fast.size());
	for (size_t i = 0; i < fast.size(); i++) {
		std::string x = fast[i].bytes, y = pieces[i].bytes;
		// The Identification lies at bytes 44 to 47, so both strings are cleared there before
		// comparing; the length check keeps memset inside the string.
		ASSERT_GE(x.size(), 48u);
		// Each packet has its own identification.
		memset(x.data() + 44, 0, 4);
		memset(y.data() + 44, 0, 4);
		EXPECT_EQ(x, y) << i;
	}
}

TEST_F(dgram_test, probe_queues_nothing_and_extension_length_counts_once)
{
	struct sock *sk = udp_sock();
	struct ipcm6_cookie c = params();
	EXPECT_EQ(append(sk, std::string(100, 'd'), 8, &c, MSG_PROBE), 0);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));

	// Trailing destination options (8 bytes) go into every fragment.
	struct {
		struct ipv6_txoptions opt;
		u8 dst1[8];
	} o = {};
	// A complete options header of 8 bytes: next header 17, length 0 for no further units, then a
	// PadN option with 4 bytes of padding.
	o.dst1[0] = 17;
	o.dst1[2] = 1;
	o.dst1[3] = 4;
	o.opt.dst1opt = (struct ipv6_opt_hdr *)o.dst1;
	o.opt.opt_flen = 8;
	c.opt = &o.opt;
	ASSERT_EQ(append(sk, std::string(100, 'd'), 8, &c, MSG_MORE), 0);
	EXPECT_EQ(inet_sk(sk)->cork.base.length, 108 + 8);
	ASSERT_EQ(append(sk, std::string(50, 'z'), 0, &c, MSG_MORE), 0);
	EXPECT_EQ(inet_sk(sk)->cork.base.length, 108 + 8 + 50) << "the headers' length is added once";
	ASSERT_EQ(ip6_push_pending_frames(sk), 0);
	ASSERT_EQ(sent.size(), 1u);
	ASSERT_EQ(sent[0].bytes.size(), 40u + 8u + 108u + 50u);
	// Next header 60 is Destination Options, which stands between the IPv6 header and the
	// transport header.
	EXPECT_EQ((u8)sent[0].bytes[6], 60);
	EXPECT_EQ(sent[0].bytes.substr(40, 8), std::string((const char *)o.dst1, 8));
}

TEST_F(dgram_test, gso_sends_build_up_to_the_largest_packet)
{
	struct sock *sk = udp_sock();
	inet6_sk(sk)->pmtu_mode = 2; // do: no local fragmentation
	struct ipcm6_cookie c = params();
	EXPECT_EQ(append(sk, std::string(3000, 'g'), 8, &c), -EMSGSIZE);
	ip6_flush_pending_frames(sk);
	// With a segment size set, the limit is no longer one MTU but the largest IPv6 packet, while
	// fragsize stays at the route's 1500.
	c.gso_size = 1400;
	EXPECT_EQ(append(sk, std::string(60000, 'g'), 8, &c, MSG_MORE), 0);
	EXPECT_EQ(inet_sk(sk)->cork.base.fragsize, 1500u);
	// Up to 65575 bytes with the 40-byte header, not one more.
	EXPECT_EQ(append(sk, std::string(65535 - 60008, 'o'), 0, &c, MSG_MORE), 0);
	EXPECT_EQ(append(sk, std::string(1, 'o'), 0, &c), -EMSGSIZE);
	ip6_flush_pending_frames(sk);
}

TEST_F(dgram_test, zero_copy_without_scatter_gather_copies_and_says_so)
{
	struct sock *sk = udp_sock();
	// Without scatter-gather the device cannot send user pages, so the data must be copied into
	// the buffer; the sender still gets a completion record that tells it so.
	ASSERT_FALSE(b->features & NETDEV_FEAT_TX_SG);
	sock_set_flag(sk, SK_FLAG_ZEROCOPY);
	struct ipcm6_cookie c = params();
	std::string data(300, 'z');
	ASSERT_EQ(append(sk, data, 8, &c, MSG_ZEROCOPY | MSG_MORE), 0);
	struct sk_buff *q = skb_peek(&sk->sk_write_queue);
	ASSERT_TRUE(q);
	struct ubuf_info *uarg = skb_zcopy(q);
	ASSERT_TRUE(uarg) << "the completion record is attached";
	EXPECT_EQ(uarg_to_msgzc(uarg)->zerocopy, 0) << "and marked as copied";
	EXPECT_EQ(skb_shinfo(q)->nr_frags, 0) << "no user pages";
	ASSERT_EQ(ip6_push_pending_frames(sk), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].bytes.substr(48), data);
}

/* ---- Forwarding ---- */

struct forward_test : dgram_test {
	void SetUp() override
	{
		dgram_test::SetUp();
		ASSERT_TRUE(net->ipv6.devconf_all);
		net->ipv6.devconf_all->forwarding = 1;
	}
	// Sends a packet received on in, by default a, through input routing and forwarding, and
	// returns the latter's result. Without a route the packet is freed here and -1 returned.
	int forward(const std::string &pkt, struct net_device *in = nullptr)
	{
		in = in ? in : a;
		struct sk_buff *skb = rx(pkt, in, 0);
		skb_push(skb, 0);
		skb_reset_network_header(skb);
		// One read-side section covers both calls, so the route attached by the first is still
		// valid in the second.
		rcu_read_lock();
		ip6_route_input(skb);
		int r = skb_dst(skb) ? ip6_forward(skb) : (kfree_skb(skb), -1);
		rcu_read_unlock();
		return r;
	}
	// Reads a counter of one interface, where ip6c reads the namespace's, so a test can tell the
	// incoming side from the outgoing one.
	u64 dev_c(struct net_device *dev, ipv6_mib f)
	{
		return snmp_read(&ip6_dev_stats(__in6_dev_get(dev))->mibs[(int)f]);
	}
};

TEST_F(forward_test, disabled_forwarding_counts_an_address_error_only)
{
	net->ipv6.devconf_all->forwarding = 0;
	u64 addr_errs = ip6c(ipv6_mib::InAddrErrors);
	EXPECT_EQ(forward(packet("2001:db8:1::2", FAR_B, 17, udp(10))), -EINVAL);
	EXPECT_EQ(ip6c(ipv6_mib::InAddrErrors), addr_errs + 1);
	EXPECT_TRUE(forwarded.empty());
	EXPECT_TRUE(icmp_calls.empty());
}

TEST_F(forward_test, hop_limit_is_checked_then_lowered)
{
	u64 hdr_errs = ip6c(ipv6_mib::InHdrErrors), forw = ip6c(ipv6_mib::OutForwDatagrams);
	// A hop limit of 1 would become 0, so the packet is dropped with Time Exceeded, code 0. A
	// limit of 2 passes and leaves as 1.
	EXPECT_EQ(forward(packet("2001:db8:1::2", FAR_B, 17, udp(10), 1)), -ETIMEDOUT);
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, ICMPV6_TIME_EXCEED);
	EXPECT_EQ(icmp_calls[0].code, 0);
	EXPECT_EQ(ip6c(ipv6_mib::InHdrErrors), hdr_errs + 1);
	EXPECT_TRUE(forwarded.empty());

	EXPECT_EQ(forward(packet("2001:db8:1::2", FAR_B, 17, udp(10), 2)), 0);
	ASSERT_EQ(forwarded.size(), 1u);
	EXPECT_EQ((u8)forwarded[0].bytes[7], 1);
	EXPECT_EQ(forwarded[0].ifindex, b->ifindex);
	EXPECT_EQ(ip6c(ipv6_mib::OutForwDatagrams), forw + 1);
}

TEST_F(forward_test, redirects_are_rate_limited_and_the_packet_still_goes)
{
	// The destination lies in the sender's own /64, so the packet would go back out where it came
	// in, which is what calls for a redirect. The first six packets use up the burst, the other
	// four get none.
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(forward(packet("2001:db8:1::2", "2001:db8:1::44", 17, udp(10))), 0);
	EXPECT_EQ(forwarded.size(), 10u);
	EXPECT_EQ(redirects, 6);
	ktest_tick(HZ);
	for (int i = 0; i < 3; i++)
		forward(packet("2001:db8:1::2", "2001:db8:1::44", 17, udp(10)));
	EXPECT_EQ(redirects, 7) << "one per second after the burst";
}

TEST_F(forward_test, unusable_sources_are_refused)
{
	u64 addr_errs = ip6c(ipv6_mib::InAddrErrors);
	// A link-local source must not leave its link, so its sender gets an error. The unspecified
	// source below has nobody to answer, so that packet is dropped silently; both count as address
	// errors.
	EXPECT_EQ(forward(packet("fe80::2", FAR_B, 17, udp(10))), -EINVAL);
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, ICMPV6_DEST_UNREACH);
	EXPECT_EQ(icmp_calls[0].code, ICMPV6_NOT_NEIGHBOUR);
	icmp_calls.clear();
	EXPECT_EQ(forward(packet("::", FAR_B, 17, udp(10))), -EINVAL);
	EXPECT_TRUE(icmp_calls.empty());
	EXPECT_TRUE(forwarded.empty());
	EXPECT_EQ(ip6c(ipv6_mib::InAddrErrors), addr_errs + 2);
}

TEST_F(forward_test, too_big_counts_on_both_sides)
{
	struct inet6_dev *bidev = __in6_dev_get(b);
	// Lowers the IPv6 MTU of the outgoing interface alone. 40 + 8 + 1232 bytes just fit 1280; the
	// failure is then counted as too big on a and as a failed fragmentation on b.
	bidev->cnf.mtu = 1280;
	u64 in_big = dev_c(a, ipv6_mib::InTooBigErrors), fails = dev_c(b, ipv6_mib::FragFails);
	EXPECT_EQ(forward(packet("2001:db8:1::2", FAR_B, 17, udp(1280 - 48))), 0) << "1280 fits";
	EXPECT_EQ(forward(packet("2001:db8:1::2", FAR_B, 17, udp(1281 - 48))), -EMSGSIZE);
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, ICMPV6_PKT_TOOBIG);
	EXPECT_EQ(icmp_calls[0].info, 1280u);
	EXPECT_EQ(dev_c(a, ipv6_mib::InTooBigErrors), in_big + 1);
	EXPECT_EQ(dev_c(b, ipv6_mib::FragFails), fails + 1);
	EXPECT_EQ(forwarded.size(), 1u);
	// The device keeps its setting, so it is put back for whatever runs next.
	bidev->cnf.mtu = 1500;
}

TEST_F(forward_test, a_locked_mtu_below_the_minimum_is_raised_to_it)
{
	// Two netlink attributes laid out by hand, each a 4-byte header and a 4-byte value, hence
	// length 8. The first locks the MTU metric by its bit, the second sets it to 1000.
	struct metric {
		struct nlattr h;
		u32 v;
	} mx[2] = {{{8, RTAX_LOCK}, 1u << RTAX_MTU}, {{8, RTAX_MTU}, 1000}};
	struct fib6_route_request cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = 1024;
	cfg.dst = kfib6_addr("2001:db8:3::");
	cfg.dst_len = 64;
	cfg.ifindex = b->ifindex;
	cfg.flags = RTF_UP;
	cfg.metrics = (struct nlattr *)mx;
	cfg.metrics_len = sizeof(mx);
	cfg.request_info.nl_net = net;
	ASSERT_EQ(ip6_route_add(&cfg, GFP_KERNEL, &ack), 0);
	EXPECT_EQ(forward(packet("2001:db8:1::2", "2001:db8:3::9", 17, udp(1280 - 48))), 0);
	EXPECT_EQ(forwarded.size(), 1u);
	EXPECT_EQ(forward(packet("2001:db8:1::2", "2001:db8:3::9", 17, udp(1281 - 48))), -EMSGSIZE);
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].info, 1280u);
}

TEST_F(forward_test, proxied_neighbour_solicitation_is_delivered_locally)
{
	struct in6_addr target = kfib6_addr("2001:db8:2::77");
	net->ipv6.devconf_all->proxy_ndp = 1;
	// The last argument asks for the entry to be created; it is tied to interface a, on which the
	// solicitation arrives.
	ASSERT_TRUE(pneigh_lookup(&nd_tbl, net, &target, a, 1));
	std::string ns = icmp6("2001:db8:1::2", "2001:db8:2::77", 135, 0, 0, addr_bytes("2001:db8:2::77"));
	// Neighbour discovery requires a hop limit of 255, so the solicitation must reach local input
	// without having been lowered.
	EXPECT_EQ(forward(packet("2001:db8:1::2", "2001:db8:2::77", 58, ns, 255)), 0);
	ASSERT_EQ(local_hops.size(), 1u);
	EXPECT_EQ(local_hops[0], 255);
	EXPECT_TRUE(forwarded.empty());
	// Other traffic to the proxied address is forwarded as usual.
	EXPECT_EQ(forward(packet("2001:db8:1::2", "2001:db8:2::77", 17, udp(8))), 0);
	EXPECT_EQ(forwarded.size(), 1u);
	EXPECT_EQ(pneigh_delete(&nd_tbl, net, &target, a), 0);
}

} // namespace
