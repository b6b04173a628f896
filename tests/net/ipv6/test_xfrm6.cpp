// IPsec over IPv6: ESP in UDP on IPv6 and dual-stack sockets, reception of
// a known IPsec protocol, address-identified SAs, the transport finish and
// the tunnel output's rules for packets that no longer fit.
#include "udp6_env.h"
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/lwtunnel.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <net/ip.h>
#include <zelvo/netfilter.h>

using namespace udp6t;

// Runs the IPv6 IPsec code against stubs at its edges and records what crosses them. Wrapped
// functions log ICMPv6 errors, packets handed to the SA chain, packets queued for receive and MTU
// notices, while stub protocol handlers and an SA type log what input delivers. The fixture
// registers the ESP handlers for both families, resets the logs before each test and undoes the
// registrations afterwards. Tests feed packets in through a socket or a direct call and then
// compare the logs, so a stub that takes a packet must also free it or keep it for later.
struct icmp6_sent {
	u8 type, code;
	u32 info;
};
static std::vector<icmp6_sent> icmp6_log;
// Leaves the packet alone: reporting an error does not consume it, and the caller still has to
// free it.
extern "C" void __wrap__Z11icmpv6_sendP7sk_buffhhj(struct sk_buff *, u8 type, u8 code, u32 info)
{
	icmp6_log.push_back({type, code, info});
}

// What reached the SA chain: length and whether fragmenting was waived.
struct out_seen {
	unsigned int len;
	bool ignore_df;
};
static std::vector<out_seen> outputs;
// Ends the output path here. Length and ignore_df are read before the free, since the packet
// belongs to this function once it is called.
extern "C" int __wrap__Z11xfrm_outputP4sockP7sk_buff(struct sock *, struct sk_buff *skb)
{
	outputs.push_back({skb->len, skb->ignore_df != 0});
	kfree_skb(skb);
	return 0;
}

// Holds the queued packet unfreed so a test can inspect it; TearDown frees it. The finish function
// is kept next to it to show which receive step would have run.
static struct sk_buff *queued;
static int (*queued_finish)(struct net_namespace *, struct sock *, struct sk_buff *);
extern "C" int __wrap__Z16xfrm_trans_queueP7sk_buffPFiP13net_namespaceP4sockS0_E(
	struct sk_buff *skb, int (*finish)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	queued = skb;
	queued_finish = finish;
	return 0;
}

// Two separate lists, because the choice between the two kinds of notice is itself what the tunnel
// output tests check.
static std::vector<u32> rxpmtu_notices, local_errors;
extern "C" void __wrap__Z17ipv6_local_rxpmtuP4sockP6flowi6j(struct sock *, struct flowi6 *, u32 mtu)
{
	rxpmtu_notices.push_back(mtu);
}
extern "C" void __wrap__Z16xfrm_local_errorP7sk_buffj(struct sk_buff *, u32 mtu) { local_errors.push_back(mtu); }

namespace {

// A packet as an ESP handler saw it. payload_len is the IPv6 payload length when t_input6 fills it
// and the IPv4 total length, header included, when t_input4 does.
struct taken6 {
	int nexthdr, encap_type;
	unsigned int len;
	u8 first;
	u16 payload_len;
	bool routed;
};
std::vector<taken6> taken;
// What t_input6 returns. -EINVAL means the handler declines the packet.
int answer;

int t_rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int t_input6(struct sk_buff *skb, int nexthdr, __be32, int encap_type)
{
	// A declining handler must neither free nor log the packet, since the chain walk still owns it
	// and may offer it to another handler.
	if (answer == -EINVAL)
		return answer;
	taken.push_back({nexthdr, encap_type, skb->len, skb->len ? skb->data[0] : (u8)0,
			 ntohs(ipv6_hdr(skb)->payload_len), skb_dst(skb) != nullptr});
	kfree_skb(skb);
	return answer;
}
int t_input4(struct sk_buff *skb, int nexthdr, __be32, int encap_type)
{
	taken.push_back({nexthdr, encap_type, skb->len, skb->len ? skb->data[0] : (u8)0,
			 ntohs(ipv4_hdr(skb)->tot_len), skb_dst(skb) != nullptr});
	kfree_skb(skb);
	return 0;
}
int t_cb(struct sk_buff *, int) { return 0; }
int t_err6(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32) { return 0; }
int t_err4(struct sk_buff *, u32) { return 0; }

// Address-identified SAs: which one the type saw, and what it answered.
std::vector<struct xfrm_state *> typed;
int type_answer = 1;
// Logs each SA asked, in order, including those asked in vain. An answer of 1 accepts the packet
// and 0 makes the lookup move on. The packet is not freed in either case.
int t_type_input(struct xfrm_state *x, struct sk_buff *)
{
	typed.push_back(x);
	return type_answer;
}
// The 43 must agree with id.proto in addr_sa and with the protocol the tests pass to
// xfrm6_input_addr.
const struct xfrm_type addr_type = {nullptr, 43, 0, nullptr, nullptr, t_type_input, nullptr, nullptr};

// Builds the string byte by byte, so zero bytes count; a string made from a C literal would end at
// the first one.
std::string bytes(std::initializer_list<int> v)
{
	std::string s;
	for (int b : v)
		s += (char)b;
	return s;
}

u32 mtu_1280(const struct dst_entry *) { return 1280; }
struct dst_ops tunnel_ops = {};
int plain_outputs;
int plain_out(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	plain_outputs++;
	kfree_skb(skb);
	return 0;
}

// The protocol records are members, so each test registers fresh ones with priority 0 and no next
// handler. The chains point into this object, which is why TearDown has to deregister them before
// it goes.
struct xfrm6_test : udp6_env {
	struct xfrm6_protocol esp6 = {t_rcv, t_input6, t_cb, t_err6, nullptr, 0};
	struct xfrm4_protocol esp4 = {t_rcv, t_input4, t_cb, t_err4, nullptr, 0};

	static void SetUpTestSuite()
	{
		udp6_env::SetUpTestSuite();
		// The tables and the glue are set up once per process, even if the suite's set-up is
		// called again.
		static bool once;
		if (!once) {
			once = true;
			// The SA tables of the namespaces. In the image IPv4's start-up
			// brings them before IPv6's glue registers, which then finds
			// the bundle entries' cache: here the glue comes again after.
			xfrm_init();
			xfrm6_fini();
			ASSERT_EQ(xfrm6_setup(), 0);
		}
	}
	void SetUp() override
	{
		udp6_env::SetUp();
		host_user_reset();
		icmp6_log.clear();
		outputs.clear();
		taken.clear();
		typed.clear();
		rxpmtu_notices.clear();
		local_errors.clear();
		// Cleared so that TearDown does not free a packet left over from an earlier test.
		queued = nullptr;
		answer = 0;
		type_answer = 1;
		plain_outputs = 0;
		ASSERT_EQ(xfrm6_protocol_register(&esp6, IPPROTO_ESP), 0);
		ASSERT_EQ(xfrm4_protocol_register(&esp4, IPPROTO_ESP), 0);
	}
	void TearDown() override
	{
		(void)xfrm6_protocol_deregister(&esp6, IPPROTO_ESP);
		(void)xfrm4_protocol_deregister(&esp4, IPPROTO_ESP);
		(void)xfrm_state_flush(net, IPSEC_PROTO_ANY, true, true);
		// Null in tests that queue nothing, which kfree_skb accepts. It goes before the base
		// fixture takes down what the packet may refer to.
		kfree_skb(queued);
		udp6_env::TearDown();
	}
	int setopt(struct socket *s, int level, int name, int val)
	{
		// The option value has to lie in the user address window, because the socket call is given
		// a user pointer. Access is opened just for the copy and closed before the call.
		allow_user_access();
		memcpy((void *)HOST_USER_START, &val, sizeof(val));
		prevent_user_access();
		return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, sizeof(int));
	}
	// An IPv4 UDP datagram as a dual-stack socket gets it: data at the UDP header, routed.
	struct sk_buff *ipv4_dgram(const std::string &payload)
	{
		// Static and attached without a reference, so it outlives the packets that point to it.
		static struct ipv4_route rt;
		// 20 bytes of IPv4 header and 8 of UDP header come before the payload.
		unsigned int total = 28 + (unsigned int)payload.size();
		struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *d = (u8 *)skb_put(skb, total);
		memset(d, 0, total);
		auto *iph = (struct ipv4_header *)d;
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = IPPROTO_UDP;
		iph->tot_len = htons((u16)total);
		// Offset 24 is the UDP length field, 4 bytes into the UDP header that starts at 20.
		put_unaligned_be16((u16)(8 + payload.size()), d + 24);
		memcpy(d + 28, payload.data(), payload.size());
		skb->dev = a;
		skb->protocol = htons(0x0800);
		skb_reset_network_header(skb);
		// Moves data past the IPv4 header only after the network header was recorded, so the code
		// can still find and shorten the IPv4 total length.
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		skb_dst_set_noref(skb, &rt.dst);
		return skb;
	}
	// An IPv6 packet as the UDP encapsulation hands it to IPsec: data at the ESP header, no route.
	struct sk_buff *esp6_packet(const char *dst)
	{
		struct sk_buff *skb = rx(packet("2001:db8:1::9", dst, IPPROTO_ESP, data_of(24)), a);
		return skb;
	}
	// Inserts a valid SA that is found by its two addresses. Its state, type and flags are set
	// before the insert, because lookups can find it from then on. Tests do not release the
	// returned pointer; the SA goes in TearDown's flush.
	struct xfrm_state *addr_sa(const char *d, const char *s, u8 flags = 0)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		EXPECT_NE(x, nullptr);
		x->id.daddr.in6 = kfib6_addr(d);
		x->props.saddr.in6 = kfib6_addr(s);
		x->id.proto = 43;
		x->props.family = AF_INET6;
		x->props.flags = flags;
		x->km.state = XFRM_STATE_VALID;
		x->type = &addr_type;
		xfrm_state_insert(x);
		return x;
	}
	// A tunnel-mode bundle entry of MTU 1280 carrying a packet of len bytes.
	struct sk_buff *tunnel_packet(struct rt6_info *rt, struct xfrm_state *x, unsigned int len, u8 nexthdr = 17,
				      u8 inner = 0)
	{
		tunnel_ops.mtu = mtu_1280;
		tunnel_ops.family = AF_INET6;
		rt->dst.ops = &tunnel_ops;
		rt->dst.dev = a;
		// Points at the shared default metrics, marked read-only in the pointer's low bits. They
		// set no MTU, so the size comes from tunnel_ops.mtu.
		rt->dst.metrics = (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY;
		rt->dst.xfrm_state = x;
		// Reached only when the entry has no SA; with one, output goes through the wrapped
		// xfrm_output.
		rt->dst.output = plain_out;
		// len is the whole packet, so the payload is 40 bytes less. A non-zero inner replaces the
		// first payload byte, which for a fragment header is its own next header field.
		std::string pl = data_of(len - 40);
		if (inner)
			pl[0] = (char)inner;
		// The final 0 leaves data at the IPv6 header, as output expects, so skb->len is the full
		// packet length that gets compared with the MTU.
		struct sk_buff *skb = rx(packet("2001:db8:1::1", "2001:db8:9::9", nexthdr, pl), a, 0);
		skb_dst_set_noref(skb, &rt->dst);
		return skb;
	}
};

} // namespace

TEST_F(xfrm6_test, esp_in_udp_on_an_ipv6_socket_strips_and_hands_to_ipv6_esp)
{
	struct socket *s = make("::", 4500);
	ASSERT_TRUE(s);
	ASSERT_EQ(setopt(s, SOL_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), 0);
	// A non-zero first word is an SPI and marks ESP, here 4 + 20 = 24 bytes. The handler must see
	// those 24, with the payload length cut from 32 to 24.
	std::string esp = bytes({0, 0, 0, 7}) + data_of(20);
	deliver("2001:db8:1::9", "2001:db8:1::1", udp_dgram("2001:db8:1::9", "2001:db8:1::1", 4500, 4500, esp));
	ASSERT_EQ(taken.size(), 1u);
	EXPECT_EQ(taken[0].nexthdr, IPPROTO_ESP);
	EXPECT_EQ(taken[0].encap_type, UDP_ENCAP_ESPINUDP);
	EXPECT_EQ(taken[0].len, esp.size());
	EXPECT_EQ(taken[0].payload_len, esp.size()) << "the UDP header no longer counts";
	EXPECT_EQ(recv(s, 100), -EAGAIN);

	// A keep-alive is freed unseen; an IKE datagram is the socket's.
	deliver("2001:db8:1::9", "2001:db8:1::1", udp_dgram("2001:db8:1::9", "2001:db8:1::1", 4500, 4500, bytes({0xff})));
	EXPECT_EQ(recv(s, 100), -EAGAIN);
	// Four zero bytes stand where ESP would have its SPI, so the datagram is IKE. The socket gets
	// it whole, marker included.
	std::string ike = std::string(4, '\0') + "IKE00";
	deliver("2001:db8:1::9", "2001:db8:1::1", udp_dgram("2001:db8:1::9", "2001:db8:1::1", 4500, 4500, ike));
	std::string got;
	EXPECT_EQ(recv(s, 100, 0, &got), (int)ike.size());
	EXPECT_EQ(got, ike);
	EXPECT_EQ(taken.size(), 1u);
}

TEST_F(xfrm6_test, esp_in_udp_on_ipv6_tells_ike_and_esp_apart_by_length_and_marker)
{
	// Payload lengths sit on both sides of each limit. A positive strip counts from the start of
	// the UDP header: 8 for that header alone, 16 with the eight-byte non-IKE marker.
	const struct {
		const char *what;
		int type;
		std::string payload;
		int strip; // 0: delivered to the socket as UDP; -1: a keep-alive, freed
	} cases[] = {
		{"keep-alive", UDP_ENCAP_ESPINUDP, bytes({0xff}), -1},
		{"keep-alive behind the non-IKE marker type", UDP_ENCAP_ESPINUDP_NON_IKE, bytes({0xff}), -1},
		{"one other byte", UDP_ENCAP_ESPINUDP, bytes({0xfe}), 0},
		{"two bytes starting 0xff", UDP_ENCAP_ESPINUDP, bytes({0xff, 0xff}), 0},
		{"non-IKE marker type, second word not zero", UDP_ENCAP_ESPINUDP_NON_IKE,
		 bytes({0, 0, 0, 0, 0, 0, 0, 1}) + data_of(20), 0},
		{"non-IKE marker type, first word not zero", UDP_ENCAP_ESPINUDP_NON_IKE,
		 bytes({0, 0, 0, 1, 0, 0, 0, 0}) + data_of(20), 0},
		{"eight zeros and 9 bytes: ESP", UDP_ENCAP_ESPINUDP_NON_IKE, std::string(8, '\0') + data_of(9), 16},
		{"eight zeros and 8 bytes", UDP_ENCAP_ESPINUDP_NON_IKE, std::string(8, '\0') + data_of(8), 0},
		{"9 bytes, non-zero first word: ESP", UDP_ENCAP_ESPINUDP, bytes({0, 0, 0, 1}) + data_of(5), 8},
		{"8 bytes: no room for ESP", UDP_ENCAP_ESPINUDP, bytes({0, 0, 0, 1}) + data_of(4), 0},
	};
	for (const auto &c : cases) {
		struct socket *s = make("::", 4500);
		ASSERT_TRUE(s);
		ASSERT_EQ(setopt(s, SOL_UDP, UDP_ENCAP, c.type), 0) << c.what;
		taken.clear();
		deliver("2001:db8:1::9", "2001:db8:1::1",
			udp_dgram("2001:db8:1::9", "2001:db8:1::1", 4500, 4500, c.payload));
		std::string got;
		int rc = recv(s, 100, 0, &got);
		// Both groups stay away from ESP; they differ in whether the socket can read the datagram
		// or it has vanished.
		if (c.strip <= 0) {
			EXPECT_EQ(rc, c.strip ? -EAGAIN : (int)c.payload.size()) << c.what;
			if (!c.strip)
				EXPECT_EQ(got, c.payload) << c.what;
			EXPECT_TRUE(taken.empty()) << c.what;
		} else {
			EXPECT_EQ(rc, -EAGAIN) << c.what;
			ASSERT_EQ(taken.size(), 1u) << c.what;
			// For the marker followed by 9 bytes, 17 + 8 - 16 = 9 remain, and the first byte seen
			// is payload[16 - 8], the one right after the marker.
			EXPECT_EQ(taken[0].len, c.payload.size() + 8 - (size_t)c.strip) << c.what;
			EXPECT_EQ(taken[0].first, (u8)c.payload[(size_t)c.strip - 8]) << c.what;
			EXPECT_EQ(taken[0].payload_len, c.payload.size() + 8 - (size_t)c.strip) << c.what;
		}
		// The next case binds port 4500 again, so this socket must be gone first. It also leaves
		// the fixture's list, as it is already released.
		sock_release(s);
		socks.pop_back();
	}
}

TEST_F(xfrm6_test, an_ipv4_datagram_on_a_dual_stack_socket_takes_the_ipv4_road)
{
	struct socket *s = make("::", 4500);
	ASSERT_TRUE(s);
	ASSERT_EQ(setopt(s, SOL_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP_NON_IKE), 0);
	// A return of 0 means the packet was consumed. 1 leaves it with the caller as ordinary UDP,
	// which is why only the IKE packet is freed here.
	EXPECT_EQ(xfrm6_udp_encap_rcv(s->sk, ipv4_dgram(bytes({0xff}))), 0) << "keep-alive";
	struct sk_buff *ike = ipv4_dgram(bytes({0, 0, 0, 1}) + data_of(20));
	EXPECT_EQ(xfrm6_udp_encap_rcv(s->sk, ike), 1) << "no marker: IKE";
	kfree_skb(ike);
	std::string esp = std::string(8, '\0') + data_of(20);
	EXPECT_EQ(xfrm6_udp_encap_rcv(s->sk, ipv4_dgram(esp)), 0);
	ASSERT_EQ(taken.size(), 1u);
	EXPECT_EQ(taken[0].len, 20u) << "marker and UDP header stripped";
	// The total length was 20 + 8 + 28 = 56; taking off the UDP header and the marker, 16 bytes,
	// leaves 40.
	EXPECT_EQ(taken[0].payload_len, 20 + 20u) << "the IPv4 total length shrank, not an IPv6 one";
	EXPECT_EQ(taken[0].first, (u8)data_of(20)[0]);
}

TEST_F(xfrm6_test, a_known_protocol_is_routed_or_dropped_before_its_chain)
{
	rcu_read_lock();
	// The packet arrives without a route, so the true routed flag in the handler's record shows
	// that the lookup came first. The calls run under the RCU read lock, as the receive path
	// would.
	EXPECT_EQ(xfrm6_rcv_encap(esp6_packet("2001:db8:1::1"), IPPROTO_ESP, 0, 2), 0);
	rcu_read_unlock();
	ASSERT_EQ(taken.size(), 1u);
	EXPECT_TRUE(taken[0].routed);
	EXPECT_TRUE(icmp6_log.empty());

	// No route to the destination: the lookup's error route is released and the packet freed.
	taken.clear();
	rcu_read_lock();
	EXPECT_EQ(xfrm6_rcv_encap(esp6_packet("2001:db8:77::1"), IPPROTO_ESP, 0, 2), 0);
	rcu_read_unlock();
	EXPECT_TRUE(taken.empty());
	EXPECT_TRUE(icmp6_log.empty());

	// Nobody for the protocol: port unreachable.
	for (int proto : {IPPROTO_AH, IPPROTO_UDP}) {
		icmp6_log.clear();
		rcu_read_lock();
		EXPECT_EQ(xfrm6_rcv_encap(esp6_packet("2001:db8:1::1"), proto, 0, 2), 0);
		rcu_read_unlock();
		ASSERT_EQ(icmp6_log.size(), 1u) << proto;
		EXPECT_EQ(icmp6_log[0].type, ICMPV6_DEST_UNREACH);
		EXPECT_EQ(icmp6_log[0].code, ICMPV6_PORT_UNREACH);
	}
	icmp6_log.clear();
	// The only ESP handler now declines and leaves the packet alone, so the walk reaches the end
	// of the chain, reports the error and frees the packet itself.
	answer = -EINVAL;
	rcu_read_lock();
	EXPECT_EQ(xfrm6_rcv_encap(esp6_packet("2001:db8:1::1"), IPPROTO_ESP, 0, 2), 0);
	rcu_read_unlock();
	EXPECT_EQ(icmp6_log.size(), 1u) << "every handler passed";
}

TEST_F(xfrm6_test, address_lookups_try_the_pair_then_any_source_then_any_pair)
{
	union xfrm_address d, s;
	d.in6 = kfib6_addr("2001:db8:1::1");
	s.in6 = kfib6_addr("2001:db8:1::9");
	// Matches the destination with a wildcard source but lacks the flag that permits wildcard
	// receiving. The second SA has the flag and a wildcard on both sides.
	struct xfrm_state *wild_src = addr_sa("2001:db8:1::1", "::");
	struct xfrm_state *any = addr_sa("::", "::", XFRM_STATE_WILDRECV);

	struct sk_buff *skb = esp6_packet("2001:db8:1::1");
	EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 43), 1);
	EXPECT_EQ(typed, (std::vector<struct xfrm_state *>{any})) << "any source without the flag is skipped";
	struct sec_path *sp = skb_sec_path(skb);
	ASSERT_TRUE(sp);
	// The accepting SA must be recorded in the packet's security path and charged for one packet
	// of its full length, while the skipped one stays at zero.
	EXPECT_EQ(sp->len, 1);
	EXPECT_EQ(sp->xvec[0], any);
	EXPECT_EQ(any->curlft.packets, 1u);
	EXPECT_EQ(any->curlft.bytes, skb->len);
	EXPECT_EQ(wild_src->curlft.packets, 0u);
	kfree_skb(skb);

	// With the flag the second lookup is enough; the exact pair needs none.
	typed.clear();
	wild_src->props.flags = XFRM_STATE_WILDRECV;
	skb = esp6_packet("2001:db8:1::1");
	EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 43), 1);
	EXPECT_EQ(typed, (std::vector<struct xfrm_state *>{wild_src}));
	kfree_skb(skb);
	typed.clear();
	// Added last yet asked first: the order of the lookups decides, not the order of insertion.
	struct xfrm_state *pair = addr_sa("2001:db8:1::1", "2001:db8:1::9");
	skb = esp6_packet("2001:db8:1::1");
	EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 43), 1);
	EXPECT_EQ(typed, (std::vector<struct xfrm_state *>{pair}));
	kfree_skb(skb);

	// SAs that are not valid, or whose type refuses, are passed over to the end.
	typed.clear();
	pair->km.state = XFRM_STATE_EXPIRED;
	// The expired pair is not even asked. The two wildcard SAs are asked and refuse, so nothing
	// remains and the result is -1.
	type_answer = 0;
	skb = esp6_packet("2001:db8:1::1");
	EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 43), -1);
	EXPECT_EQ(typed, (std::vector<struct xfrm_state *>{wild_src, any}));
	kfree_skb(skb);
	pair->km.state = XFRM_STATE_VALID;
}

TEST_F(xfrm6_test, address_lookups_stop_before_a_sixth_sa)
{
	union xfrm_address d, s;
	d.in6 = kfib6_addr("2001:db8:1::1");
	s.in6 = kfib6_addr("2001:db8:1::9");
	struct xfrm_state *pair = addr_sa("2001:db8:1::1", "2001:db8:1::9");
	// With 4 SAs in the path the lookup may add a fifth. With 5 already there, one more would
	// reach six, so the packet is refused before any SA is asked and the path stays at 5.
	for (int held : {4, 5}) {
		typed.clear();
		struct sk_buff *skb = esp6_packet("2001:db8:1::1");
		struct sec_path *sp = secpath_set(skb);
		ASSERT_TRUE(sp);
		for (int i = 0; i < held; i++) {
			// Each path entry owns a reference, which is dropped when the packet is freed; without
			// this the shared SA would lose references it never had.
			xfrm_state_ref_get(pair);
			sp->xvec[sp->len++] = pair;
		}
		EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 43), held == 4 ? 1 : -1) << held;
		EXPECT_EQ(typed.size(), held == 4 ? 1u : 0u) << held << ": no lookup at 5";
		EXPECT_EQ(sp->len, held == 4 ? 5 : 5) << held;
		kfree_skb(skb);
	}
}

TEST_F(xfrm6_test, transport_finish_restores_the_next_header_and_queues_for_ipv6_receive)
{
	struct sk_buff *skb = rx(packet("2001:db8:1::9", "2001:db8:1::1", IPPROTO_ESP, data_of(30)), a);
	// 6 is the offset of the next header field in the IPv6 header. The finish step writes the
	// protocol from the mode's control block there, replacing ESP with UDP.
	IP6CB(skb)->nhoff = 6;
	XFRM_MODE_SKB_CB(skb)->protocol = IPPROTO_UDP;
	rcu_read_lock();
	EXPECT_EQ(xfrm6_transport_finish(skb, 0), 0);
	rcu_read_unlock();
	ASSERT_EQ(queued, skb);
	EXPECT_EQ(queued_finish, ip6_rcv_finish);
	// Data must point at the IPv6 header again, because the queued finish function starts from the
	// beginning of the packet.
	EXPECT_EQ(skb->data, skb_network_header(skb));
	EXPECT_EQ(ipv6_hdr(skb)->nexthdr, IPPROTO_UDP);
	EXPECT_EQ(ntohs(ipv6_hdr(skb)->payload_len), 30);
	EXPECT_EQ(skb_dst(skb), nullptr) << "the receive finish routes it";
}

TEST_F(xfrm6_test, tunnel_output_of_a_packet_that_no_longer_fits)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	ASSERT_TRUE(x);
	x->props.mode = XFRM_MODE_TUNNEL;
	// Lives on the stack and is attached without a reference. That works because each packet is
	// freed before the test returns.
	struct rt6_info rt = {};
	struct socket *s = make("::", 0);
	ASSERT_TRUE(s);

	// A UDP or raw sender that asked not to be fragmented learns the MTU; another gets the local error.
	inet6_sk(s->sk)->no_frag = 1;
	struct sk_buff *skb;
	// TCP is the contrast: with the same option and the same oversized packet, only UDP and raw
	// senders get the path MTU notice.
	for (u8 proto : {IPPROTO_UDP, IPPROTO_RAW, IPPROTO_TCP}) {
		rxpmtu_notices.clear();
		local_errors.clear();
		s->sk->sk_protocol = proto;
		skb = tunnel_packet(&rt, x, 1400);
		// An owning socket selects the sender notices; without one, an oversized packet goes to
		// fragmentation, as checked further down.
		skb->sk = s->sk;
		EXPECT_EQ(xfrm6_output(net, s->sk, skb), -EMSGSIZE) << (int)proto;
		EXPECT_EQ(rxpmtu_notices.size(), proto == IPPROTO_TCP ? 0u : 1u) << (int)proto;
		EXPECT_EQ(local_errors.size(), proto == IPPROTO_TCP ? 1u : 0u) << (int)proto;
		EXPECT_TRUE(outputs.empty());
	}
	// Same send as the first round, now checking the reported value: the MTU of 1280 and not the
	// packet's 1400 bytes.
	s->sk->sk_protocol = IPPROTO_UDP;
	rxpmtu_notices.clear();
	local_errors.clear();
	skb = tunnel_packet(&rt, x, 1400);
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), -EMSGSIZE);
	EXPECT_EQ(rxpmtu_notices, (std::vector<u32>{1280}));
	EXPECT_TRUE(outputs.empty());

	// Exactly the MTU still fits.
	skb = tunnel_packet(&rt, x, 1280);
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), 0);
	ASSERT_EQ(outputs.size(), 1u);
	EXPECT_EQ(outputs[0].len, 1280u);

	// Without the option the sender gets the local error instead.
	outputs.clear();
	inet6_sk(s->sk)->no_frag = 0;
	skb = tunnel_packet(&rt, x, 1400);
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), -EMSGSIZE);
	EXPECT_EQ(local_errors, (std::vector<u32>{1280}));
	EXPECT_TRUE(outputs.empty());

	// An ESP or AH fragment goes out whole, allowed past the MTU.
	for (u8 inner : {IPPROTO_ESP, IPPROTO_AH}) {
		outputs.clear();
		// The fragment header names ESP or AH as what it carries. Such a packet is let through at
		// 1400 bytes with ignore_df set, so later steps do not refuse it for its size.
		skb = tunnel_packet(&rt, x, 1400, NEXTHDR_FRAGMENT, inner);
		skb->sk = s->sk;
		EXPECT_EQ(xfrm6_output(net, s->sk, skb), 0);
		ASSERT_EQ(outputs.size(), 1u);
		EXPECT_EQ(outputs[0].len, 1400u);
		EXPECT_TRUE(outputs[0].ignore_df);
	}

	// A fragment header whose next byte is not in the linear part reads as no fragment of ESP.
	outputs.clear();
	local_errors.clear();
	skb = tunnel_packet(&rt, x, 1400, NEXTHDR_FRAGMENT, IPPROTO_ESP);
	{
		struct page *pg = alloc_page(GFP_KERNEL);
		ASSERT_TRUE(pg);
		// The payload is copied to the page before the trim, as it is the linear data beyond the
		// IPv6 header that gets cut off.
		memcpy(page_address(pg), skb->data + 40, 1400 - 40);
		skb_trim(skb, 40);
		*skb_tail_pointer(skb) = IPPROTO_ESP; // what lies past the linear part must not be read
		// Attaching the page does not change the packet's counters, so they are raised by hand: 40
		// linear bytes plus 1360 in the page restore the length of 1400.
		skb_fill_page_desc(skb, 0, pg, 0, 1400 - 40);
		skb->len += 1400 - 40;
		skb->data_len += 1400 - 40;
		skb->truesize += PAGE_SIZE;
	}
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), -EMSGSIZE);
	EXPECT_TRUE(outputs.empty());
	EXPECT_EQ(local_errors, (std::vector<u32>{1280}));

	// Without a socket the packet goes to IPv6 fragmentation, which sends
	// packet-too-big itself unless fragmenting was allowed.
	outputs.clear();
	skb = tunnel_packet(&rt, x, 1400);
	EXPECT_EQ(xfrm6_output(net, nullptr, skb), -EMSGSIZE);
	EXPECT_TRUE(outputs.empty());
	skb = tunnel_packet(&rt, x, 1400);
	skb->ignore_df = 1;
	EXPECT_EQ(xfrm6_output(net, nullptr, skb), 0);
	// Each fragment repeats the 40-byte header and adds an 8-byte fragment header, so at most 1232
	// data bytes fit in 1280 and 1360 bytes need at least two fragments. Adding up the data parts
	// shows that nothing was lost or sent twice.
	ASSERT_GE(outputs.size(), 2u);
	unsigned int total = 0;
	for (auto &o : outputs) {
		EXPECT_LE(o.len, 1280u);
		total += o.len - 40 - 8;
	}
	EXPECT_EQ(total, 1400u - 40);

	// Transport mode never checks the size here.
	outputs.clear();
	x->props.mode = XFRM_MODE_TRANSPORT;
	skb = tunnel_packet(&rt, x, 1400);
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), 0);
	EXPECT_EQ(outputs.size(), 1u);

	// A route without an SA is the plain way out.
	outputs.clear();
	// A null SA makes the entry's own output function run, counted by plain_out, and the SA chain
	// sees nothing.
	skb = tunnel_packet(&rt, nullptr, 200);
	EXPECT_EQ(xfrm6_output(net, nullptr, skb), 0);
	EXPECT_EQ(plain_outputs, 1);
	EXPECT_TRUE(outputs.empty());

	// This SA was never inserted, so no deletion marks it dead; that is done by hand before the
	// last reference is dropped.
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(x);
}

namespace {

std::vector<int> v6_calls;
// Indexed by priority divided by 20: handler 10 answers from slot 0 and handler 20 from slot 1.
int v6_cb_answer[2];
// The priority is a template parameter so that each handler gets a function of its own, which logs
// who was called without any context argument.
template <int P> int c_rcv(struct sk_buff *skb)
{
	v6_calls.push_back(P);
	kfree_skb(skb);
	return 0;
}
template <int P> int c_cb(struct sk_buff *, int) { return v6_cb_answer[P / 20]; }
template <int P> struct xfrm6_protocol chain_of()
{
	return {c_rcv<P>, t_input6, c_cb<P>, t_err6, nullptr, P};
}

} // namespace

TEST_F(xfrm6_test, ipv6_chains_order_refuse_equal_priorities_and_tell_a_taken_slot)
{
	// Registered in ascending order below, yet 20 is called first, so the chain is sorted by
	// descending priority. h20b exists to collide with h20.
	struct xfrm6_protocol h10 = chain_of<10>(), h20 = chain_of<20>(), h20b = chain_of<20>();
	ASSERT_EQ(xfrm6_protocol_register(&h10, IPPROTO_COMP), 0);
	ASSERT_EQ(xfrm6_protocol_register(&h20, IPPROTO_COMP), 0);
	EXPECT_EQ(xfrm6_protocol_register(&h20b, IPPROTO_COMP), -EEXIST);
	EXPECT_EQ(xfrm6_protocol_register(&h20b, IPPROTO_UDP), -EINVAL);
	EXPECT_EQ(xfrm6_protocol_deregister(&h20b, IPPROTO_UDP), -EINVAL);
	// The first registration for a protocol also fills its slot in the IPv6 protocol table;
	// removing the last handler empties it again.
	const struct inet6_protocol *rec = inet6_protos[IPPROTO_COMP];
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->handler, xfrm6_ipcomp_rcv);
	EXPECT_EQ(rec->flags, (unsigned)INET6_PROTO_NOPOLICY);

	rcu_read_lock();
	EXPECT_EQ(xfrm6_ipcomp_rcv(esp6_packet("2001:db8:1::1")), 0);
	rcu_read_unlock();
	EXPECT_EQ(v6_calls, (std::vector<int>{20}));
	struct sk_buff *skb = esp6_packet("2001:db8:1::1");
	v6_cb_answer[1] = 0;
	v6_cb_answer[0] = -5;
	EXPECT_EQ(xfrm6_rcv_cb(skb, IPPROTO_COMP, 0), 0) << "0 ends the walk before the second";
	// A positive answer passes the callback on to the next handler, and the walk returns the first
	// answer that is 0 or negative, here -5 from handler 10.
	v6_cb_answer[1] = 1;
	EXPECT_EQ(xfrm6_rcv_cb(skb, IPPROTO_COMP, 0), -5);
	// An error report is taken by the first handler that answers 0; with none left, -ENOENT.
	rcu_read_lock();
	EXPECT_EQ(xfrm6_ipcomp_err(skb, nullptr, ICMPV6_PKT_TOOBIG, 0, 0, 0), 0);
	rcu_read_unlock();
	EXPECT_EQ(xfrm6_protocol_deregister(&h20, IPPROTO_COMP), 0);
	EXPECT_EQ(xfrm6_protocol_deregister(&h10, IPPROTO_COMP), 0);
	EXPECT_EQ(inet6_protos[IPPROTO_COMP], nullptr);
	rcu_read_lock();
	EXPECT_EQ(xfrm6_ipcomp_err(skb, nullptr, ICMPV6_PKT_TOOBIG, 0, 0, 0), -ENOENT);
	rcu_read_unlock();
	kfree_skb(skb);

	// Someone else holds AH's slot: the handler stays, the call says -EAGAIN.
	static const struct inet6_protocol squatter = {t_rcv, nullptr, 0};
	ASSERT_EQ(inet6_add_protocol(&squatter, IPPROTO_AH), 0);
	// h10 stays in the chain in spite of the error, so it has to be deregistered before this
	// test's locals go. h20 joins a chain that is no longer empty, so the slot is not tried and it
	// succeeds.
	EXPECT_EQ(xfrm6_protocol_register(&h10, IPPROTO_AH), -EAGAIN);
	EXPECT_EQ(xfrm6_protocol_register(&h20, IPPROTO_AH), 0) << "no second attempt at the slot";
	EXPECT_EQ(xfrm6_protocol_deregister(&h20, IPPROTO_AH), 0);
	EXPECT_EQ(xfrm6_protocol_deregister(&h10, IPPROTO_AH), -EAGAIN) << "the slot is not ours to empty";
	EXPECT_EQ(inet6_protos[IPPROTO_AH], &squatter);
	EXPECT_EQ(inet6_del_protocol(&squatter, IPPROTO_AH), 0);
}

TEST_F(xfrm6_test, source_address_and_bundle_entry_fields_come_from_the_route)
{
	rcu_read_lock();
	const struct xfrm_policy_afinfo *af = xfrm_policy_get_afinfo(AF_INET6);
	rcu_read_unlock();
	ASSERT_NE(af, nullptr);
	union xfrm_address d = {}, got = {};
	struct xfrm_dst_lookup_params p = {};
	p.net = net;
	// The parameters point at d, so writing a new address into d is enough to change the next
	// lookup.
	p.daddr = &d;
	d.in6 = kfib6_addr("2001:db8:1::9");
	EXPECT_EQ(af->get_saddr(&got, &p), 0);
	struct in6_addr mine = kfib6_addr("2001:db8:1::1");
	EXPECT_EQ(memcmp(&got.in6, &mine, 16), 0);
	d.in6 = kfib6_addr("2001:db8:77::1");
	EXPECT_EQ(af->get_saddr(&got, &p), -EHOSTUNREACH);
	// A route whose device has no IPv6 record gives no source either.
	ASSERT_EQ(add_route_to("2001:db8:55::", 64), 0);
	d.in6 = kfib6_addr("2001:db8:55::1");
	got = {};
	struct inet6_dev *had = a->ipv6_data;
	// Mimics a device without IPv6; the saved pointer goes back right after the call, as the rest
	// of the test and the teardown need the record.
	a->ipv6_data = nullptr;
	EXPECT_EQ(af->get_saddr(&got, &p), -EHOSTUNREACH);
	a->ipv6_data = had;

	// A device without IPv6 gives no entry; one with IPv6 gets the route's fields.
	struct xfrm_dst *x = xfrm_dst_alloc(net, AF_INET6);
	ASSERT_FALSE(IS_ERR(x));
	struct rt6_info under = {};
	// The extra 0x1 must not reach the bundle entry: only the local and anycast flags are copied.
	under.route_flags = RTF_LOCAL | RTF_ANYCAST | 0x1;
	under.gateway_addr = kfib6_addr("fe80::1");
	under.dst_key.plen = 64;
	x->route = &under.dst;
	struct flowi fl = {};
	struct inet6_dev *saved = a->ipv6_data;
	a->ipv6_data = nullptr;
	EXPECT_EQ(af->fill_dst(x, a, &fl), -ENODEV);
	a->ipv6_data = saved;
	EXPECT_EQ(x->u.rt6.rt6i_idev, nullptr);
	ASSERT_EQ(af->fill_dst(x, a, &fl), 0);
	EXPECT_EQ(x->u.rt6.rt6i_idev, __in6_dev_get(a));
	EXPECT_EQ(x->u.rt6.route_flags, RTF_LOCAL | RTF_ANYCAST);
	EXPECT_EQ(memcmp(&x->u.rt6.gateway_addr, &under.gateway_addr, 16), 0);
	EXPECT_EQ(x->u.rt6.dst_key.plen, 64);

	// Going down: the entries of the chain that hold a's record move to the loopback's.
	struct xfrm_dst *y = xfrm_dst_alloc(net, AF_INET6);
	ASSERT_FALSE(IS_ERR(y));
	struct xfrm_state *sa = xfrm_state_alloc(net);
	// Both entries borrow the SA without taking references, so the pointers are cleared before the
	// entries are released and the one real reference is put at the end.
	x->u.dst.xfrm_state = y->u.dst.xfrm_state = sa;
	x->child = &y->u.dst;
	y->u.rt6.rt6i_idev = __in6_dev_get(a);
	// fill_dst never ran on y, so its reference to the device record is taken by hand; the move to
	// the loopback's record gives it back.
	in6_dev_hold(y->u.rt6.rt6i_idev);
	x->u.dst.ops->ifdown(&x->u.dst, b);
	EXPECT_EQ(x->u.rt6.rt6i_idev, __in6_dev_get(a)) << "another device changes nothing";
	x->u.dst.ops->ifdown(&x->u.dst, a);
	struct inet6_dev *lo = __in6_dev_get(net->loopback);
	ASSERT_NE(lo, nullptr);
	EXPECT_EQ(x->u.rt6.rt6i_idev, lo);
	EXPECT_EQ(y->u.rt6.rt6i_idev, lo);

	// child and route are borrowed too, and the route lives on the stack. Cutting them loose keeps
	// the release of x from also releasing y or a stack object.
	x->child = nullptr;
	x->route = nullptr;
	x->u.dst.xfrm_state = y->u.dst.xfrm_state = nullptr;
	// The device reference held for x is returned by hand, and dev is cleared so that the release
	// does not return it a second time.
	netdev_ref_put(a);
	x->u.dst.dev = nullptr;
	dst_release(&x->u.dst);
	dst_release(&y->u.dst);
	sa->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(sa);
	rcu_test_end_grace_period();
}

TEST_F(xfrm6_test, a_probing_sender_is_measured_against_the_device)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	ASSERT_TRUE(x);
	x->props.mode = XFRM_MODE_TUNNEL;
	struct rt6_info rt = {};
	struct socket *s = make("::", 0);
	ASSERT_TRUE(s);
	inet6_sk(s->sk)->no_frag = 1;
	// Mode 3 is probing: the sender wants to try sizes above the path MTU the route knows.
	inet6_sk(s->sk)->pmtu_mode = 3;
	// Device MTU 1500 against the route's 1280: 1400 bytes still fit.
	struct sk_buff *skb = tunnel_packet(&rt, x, 1400);
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), 0);
	EXPECT_EQ(outputs.size(), 1u);
	EXPECT_TRUE(rxpmtu_notices.empty());
	// Below probing the route's MTU counts.
	inet6_sk(s->sk)->pmtu_mode = 2;
	skb = tunnel_packet(&rt, x, 1400);
	skb->sk = s->sk;
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), -EMSGSIZE);
	// A redirecting light-weight tunnel's headroom comes off the device's MTU, but never all of it.
	static struct lwtunnel_state lwt = {};
	lwt.flags = LWTUNNEL_STATE_OUTPUT_REDIRECT;
	rt.dst.lwt = &lwt;
	inet6_sk(s->sk)->pmtu_mode = 3;
	// 1500 - 101 = 1399 is too small for 1400 bytes, and 1500 - 100 = 1400 just fits. A headroom
	// of 1500 would leave nothing, so it is not subtracted and the packet passes.
	for (u16 headroom : {101, 100, 1500}) {
		lwt.headroom = headroom;
		outputs.clear();
		skb = tunnel_packet(&rt, x, 1400);
		skb->sk = s->sk;
		EXPECT_EQ(xfrm6_output(net, s->sk, skb), headroom == 101 ? -EMSGSIZE : 0) << headroom;
		EXPECT_EQ(outputs.size(), headroom == 101 ? 0u : 1u) << headroom;
	}
	// The route is used again below, and the tunnel must not influence that measurement.
	rt.dst.lwt = nullptr;
	// A packet of another protocol is measured by the route alone.
	inet6_sk(s->sk)->pmtu_mode = 3;
	skb = tunnel_packet(&rt, x, 1400);
	skb->sk = s->sk;
	skb->protocol = htons(0x0800);
	EXPECT_EQ(xfrm6_output(net, s->sk, skb), -EMSGSIZE);
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(x);
}

namespace {

// An outbound IPv6 policy of the namespace for daddr/128, from saddr/128 when given, of one protocol.
struct xfrm_policy *out_policy6(struct net_namespace *net, const char *saddr, const char *daddr, u8 proto, u8 action,
				u8 flags, u8 templates = 0)
{
	struct xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	p->family = AF_INET6;
	p->selector.family = AF_INET6;
	p->selector.daddr.in6 = kfib6_addr(daddr);
	p->selector.prefixlen_d = 128;
	// Without a source the prefix length stays 0 and the policy matches senders of any address.
	if (saddr) {
		p->selector.saddr.in6 = kfib6_addr(saddr);
		p->selector.prefixlen_s = 128;
	}
	p->selector.proto = proto;
	p->action = action;
	p->flags = flags;
	p->xfrm_nr = templates;
	// Each template asks for an ESP transport SA that no test here creates, so a flow matching the
	// policy is left waiting for one.
	for (u8 i = 0; i < templates; i++) {
		p->xfrm_vec[i].id.proto = IPPROTO_ESP;
		p->xfrm_vec[i].mode = XFRM_MODE_TRANSPORT;
		p->xfrm_vec[i].reqid = 1;
		p->xfrm_vec[i].encap_family = AF_INET6;
		p->xfrm_vec[i].allalgs = 1;
	}
	EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
	// Gives up the allocation's reference. The policy table holds its own, so the returned pointer
	// is good until the policy is deleted or flushed.
	xfrm_pol_put(p);
	return p;
}

} // namespace

TEST_F(xfrm6_test, a_sender_lookup_missing_its_sas_gets_a_blackhole_while_acquires_drop)
{
	(void)out_policy6(net, nullptr, "2001:db8:1::2", 0, XFRM_POLICY_ALLOW, 0, 1);
	u32 saved = net->xfrm.settings.larval_drop;
	// With this setting a lookup that lacks its SA gets an entry that discards packets, where it
	// would otherwise have to wait or fail. The old value is restored below.
	net->xfrm.settings.larval_drop = 1;
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr("2001:db8:1::2");
	fl6.common.proto = IPPROTO_UDP;
	struct dst_entry *dst = ip6_dst_lookup_flow(net, nullptr, &fl6, nullptr);
	ASSERT_FALSE(IS_ERR(dst)) << PTR_ERR(dst);
	EXPECT_EQ(dst->ops->family, AF_INET6);
	EXPECT_EQ(dst->output, dst_discard_out) << "packets wait for no SA: they are dropped";
	dst_release(dst);
	net->xfrm.settings.larval_drop = saved;
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	rcu_test_end_grace_period();
}

TEST_F(xfrm6_test, an_error_route_follows_the_policies_of_the_error_and_of_the_reversed_packet)
{
	const char *LOCAL = "2001:db8:1::1", *PEER = "2001:db8:1::2";
	struct socket *ctl = make("::", 0, IPPROTO_UDP);
	ASSERT_TRUE(ctl);
	// The plain route the error takes, held here to watch its count.
	struct flowi6 plain = {};
	plain.daddr = kfib6_addr(PEER);
	// The lookup's reference is kept for the whole test, so that the count read before and after
	// each case always belongs to a live route.
	struct dst_entry *route = &ip6_route_output_plain(net, nullptr, &plain)->dst;
	ASSERT_EQ(route->error, 0);
	// Single bits, so a case can combine a blocked error flow with a policy for the reversed
	// packet.
	enum { NONE, BLOCK_ERROR = 1, REVERSE = 2, REVERSE_NO_ICMP = 4, REVERSE_BLOCK = 8 };
	const struct {
		const char *what;
		int policies;
		int err; // 0: a route
	} cases[] = {
		{"no policy: the plain route", NONE, 0},
		{"the error's flow blocked, nothing for the reverse", BLOCK_ERROR, -ENOENT},
		{"a reverse policy for ICMP", REVERSE, 0},
		{"blocked, then allowed by the reverse policy", BLOCK_ERROR | REVERSE, 0},
		{"a reverse policy not for ICMP: the first route stays", REVERSE_NO_ICMP, 0},
		{"a reverse policy blocking ICMP", REVERSE_BLOCK, -EPERM},
	};
	for (const auto &c : cases) {
		if (c.policies & BLOCK_ERROR)
			(void)out_policy6(net, nullptr, PEER, IPPROTO_ICMPV6, XFRM_POLICY_BLOCK, 0);
		if (c.policies & REVERSE)
			(void)out_policy6(net, LOCAL, PEER, IPPROTO_UDP, XFRM_POLICY_ALLOW, XFRM_POLICY_ICMP);
		if (c.policies & REVERSE_NO_ICMP)
			(void)out_policy6(net, LOCAL, PEER, IPPROTO_UDP, XFRM_POLICY_ALLOW, 0);
		if (c.policies & REVERSE_BLOCK)
			(void)out_policy6(net, LOCAL, PEER, IPPROTO_UDP, XFRM_POLICY_BLOCK, XFRM_POLICY_ICMP);
		// The offending datagram PEER -> LOCAL, and the error's flow back.
		struct sk_buff *skb = rx(packet(PEER, LOCAL, IPPROTO_UDP, udp_dgram(PEER, LOCAL, 4000, 5000, "x")), a);
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(PEER);
		fl6.saddr = kfib6_addr(LOCAL);
		fl6.common.proto = IPPROTO_ICMPV6;
		unsigned int refs = rcuref_read(&route->refcnt);
		rcu_read_lock();
		struct dst_entry *dst = icmpv6_route_lookup(net, skb, ctl->sk, &fl6);
		rcu_read_unlock();
		if (c.err) {
			EXPECT_EQ(PTR_ERR(dst), c.err) << c.what;
		} else {
			ASSERT_FALSE(IS_ERR(dst)) << c.what << ": " << PTR_ERR(dst);
			EXPECT_EQ(dst->dev, a) << c.what;
			dst_release(dst);
		}
		// Checked after the caller's own release, so it also covers a first route that was
		// replaced by the second lookup or dropped on an error.
		EXPECT_EQ(rcuref_read(&route->refcnt), refs) << c.what << ": every route taken was given back";
		kfree_skb(skb);
		(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	}
	dst_release(route);
	rcu_test_end_grace_period();
}

namespace {
// Copy callback for ip6_append_data with an ordinary kernel buffer as its source; it leaves
// checksums alone.
int copy_plain(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	memcpy(to, (const char *)from + offset, (size_t)len);
	return 0;
}
} // namespace

TEST_F(xfrm6_test, a_datagram_through_a_bundle_is_sized_for_the_path_unless_it_tunnels)
{
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr("2001:db8:1::2");
	fl6.saddr = kfib6_addr("2001:db8:1::1");
	fl6.common.proto = IPPROTO_UDP;
	struct rt6_info *path = ip6_route_output_plain(net, nullptr, &fl6);
	ASSERT_EQ(path->dst.error, 0);
	// The path has to be larger than the entry's 1400 set below, or the two cases could not be
	// told apart.
	ASSERT_EQ(path->dst.ops->mtu(&path->dst), 1500u);
	// A bundle entry whose own MTU leaves room for its transforms.
	rcu_read_lock();
	const struct xfrm_policy_afinfo *af = xfrm_policy_get_afinfo(AF_INET6);
	rcu_read_unlock();
	struct xfrm_dst *x = xfrm_dst_alloc(net, AF_INET6);
	ASSERT_FALSE(IS_ERR(x));
	struct rt6_info under = {};
	// fill_dst reads the route's fields through this pointer, so it is set first, even though the
	// route is empty.
	x->route = &under.dst;
	struct flowi fl = {};
	ASSERT_EQ(af->fill_dst(x, a, &fl), 0);
	struct xfrm_state *sa = xfrm_state_alloc(net);
	x->u.dst.xfrm_state = sa;
	x->path = &path->dst;
	// Metric numbers start at 1 and the array at 0, hence the minus one.
	dst_metrics_write_ptr(&x->u.dst)[RTAX_MTU - 1] = 1400;
	struct socket *s = make("::", 0);
	ASSERT_TRUE(s);
	struct ipcm6_cookie c;
	ipcm6_init(&c);
	c.hlimit = 64;
	char data[10] = {};
	for (bool tunnel : {false, true}) {
		// Without the tunnel flag the datagram is sized by the path's 1500; with it, by the
		// entry's own 1400.
		x->u.dst.flags = tunnel ? DST_XFRM_TUNNEL : 0;
		// MSG_MORE keeps the datagram corked so its fragment size can be read. The flush then
		// discards it, and the next round sets up a new cork with the other flag.
		ASSERT_EQ(ip6_append_data(s->sk, copy_plain, data, sizeof(data), 0, &c, &fl6, &x->u.rt6, MSG_MORE), 0);
		EXPECT_EQ(inet_sk(s->sk)->cork.base.fragsize, tunnel ? 1400u : 1500u) << tunnel;
		ip6_flush_pending_frames(s->sk);
	}
	// The route is on the stack and the path and SA are released separately below, so x must not
	// release them too.
	x->route = nullptr;
	x->path = nullptr;
	x->u.dst.xfrm_state = nullptr;
	dst_release(&x->u.dst);
	sa->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(sa);
	dst_release(&path->dst);
	rcu_test_end_grace_period();
}

TEST_F(xfrm6_test, forwarding_meets_the_forward_policies_with_plain_packets_too)
{
	ASSERT_TRUE(net->ipv6.devconf_all);
	net->ipv6.devconf_all->forwarding = 1;
	// A hop limit of 1: a packet past the policy check is answered with time exceeded.
	auto forward = [&] {
		icmp6_log.clear();
		struct sk_buff *skb = rx(packet("2001:db8:1::2", "2001:db8:2::9", IPPROTO_UDP,
						udp_dgram("2001:db8:1::2", "2001:db8:2::9", 4000, 5000, "x"), 1),
					 a, 0);
		rcu_read_lock();
		ip6_route_input(skb);
		// ip6_forward consumes the packet; without a route nobody else would free it.
		if (skb_dst(skb))
			(void)ip6_forward(skb);
		else
			kfree_skb(skb);
		rcu_read_unlock();
		return !icmp6_log.empty();
	};
	u64 discards = ip6c(ipv6_mib::InDiscards);
	EXPECT_TRUE(forward()) << "no policy, default accept";
	EXPECT_EQ(ip6c(ipv6_mib::InDiscards), discards);
	struct xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// No addresses or protocol are set, so the policy applies to every IPv6 packet.
	p->family = p->selector.family = AF_INET6;
	p->action = XFRM_POLICY_BLOCK;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_FWD, p, 0), 0);
	xfrm_pol_put(p);
	EXPECT_FALSE(forward()) << "a blocking forward policy";
	EXPECT_EQ(ip6c(ipv6_mib::InDiscards), discards + 1);
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	// With no policy left, the namespace default decides, and a drop by it counts as a discard in
	// the same way.
	net->xfrm.policy_default[XFRM_POLICY_FWD] = XFRM_USERPOLICY_BLOCK;
	EXPECT_FALSE(forward()) << "a blocking default";
	EXPECT_EQ(ip6c(ipv6_mib::InDiscards), discards + 2);
	net->xfrm.policy_default[XFRM_POLICY_FWD] = XFRM_USERPOLICY_ACCEPT;
	EXPECT_TRUE(forward());
	net->ipv6.devconf_all->forwarding = 0;
	rcu_test_end_grace_period();
}

TEST_F(xfrm6_test, an_sa_letting_icmp_in_leaves_the_check_to_the_quoted_packet)
{
	const char *LOCAL = "2001:db8:1::1", *PEER = "2001:db8:1::2", *FAR = "2001:db8:9::9";
	// A port unreachable from PEER about a datagram we sent to FAR.
	const std::string quoted = packet(LOCAL, FAR, IPPROTO_UDP, udp_dgram(LOCAL, FAR, 5000, 4000, ""));
	// ICMPv6 itself is blocked on the way in: only an SA letting ICMP in may pass it.
	struct xfrm_policy *icmp_block = xfrm_policy_alloc(net, GFP_KERNEL);
	ASSERT_NE(icmp_block, nullptr);
	icmp_block->family = icmp_block->selector.family = AF_INET6;
	icmp_block->selector.proto = IPPROTO_ICMPV6;
	icmp_block->action = XFRM_POLICY_BLOCK;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, icmp_block, 0), 0);
	xfrm_pol_put(icmp_block);
	// The quoted datagram is 48 bytes, a 40-byte IPv6 header and an 8-byte UDP header without
	// data. Keeping 39 or 40 bytes tests the point from which the inner flow can be read at all.
	const struct {
		const char *what;
		bool sa;
		u8 flags;
		bool reverse_block;
		size_t quote; // bytes of the quoted datagram kept
		bool taken;
	} cases[] = {
		{"no SA", false, 0, false, 48, false},
		{"an SA not for ICMP", true, 0, false, 48, false},
		{"an SA for ICMP", true, XFRM_STATE_ICMP, false, 48, true},
		{"the quoted flow's reverse blocked", true, XFRM_STATE_ICMP, true, 48, false},
		{"a quote one byte short of a header", true, XFRM_STATE_ICMP, false, 39, false},
		{"a quote of just a header", true, XFRM_STATE_ICMP, false, 40, true},
	};
	for (const auto &c : cases) {
		struct xfrm_policy *p = nullptr;
		if (c.reverse_block) {
			p = xfrm_policy_alloc(net, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			p->family = p->selector.family = AF_INET6;
			// The quoted packet went from LOCAL to FAR, so its reverse is FAR to LOCAL, although
			// the error itself came from PEER.
			p->selector.saddr.in6 = kfib6_addr(FAR);
			p->selector.prefixlen_s = 128;
			p->selector.daddr.in6 = kfib6_addr(LOCAL);
			p->selector.prefixlen_d = 128;
			p->selector.proto = IPPROTO_UDP;
			p->action = XFRM_POLICY_BLOCK;
			ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
			xfrm_pol_put(p);
		}
		std::string msg = icmp6(PEER, LOCAL, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, quoted.substr(0, c.quote));
		struct sk_buff *skb = rx(packet(PEER, LOCAL, IPPROTO_ICMPV6, msg), a);
		struct xfrm_state *x = nullptr;
		if (c.sa) {
			x = xfrm_state_alloc(net);
			x->props.mode = XFRM_MODE_TRANSPORT;
			x->props.flags = c.flags;
			x->sel.family = AF_INET6;
			// Puts the SA into the packet as if IPsec input had already accepted it. The counts
			// are set to zero before the first entry, and the path gets its own reference besides
			// the one dropped after the case.
			auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
			sp->len = sp->olen = sp->verified_cnt = 0;
			xfrm_state_ref_get(x);
			sp->xvec[sp->len++] = x;
		}
		// Type 1 is destination unreachable. Starting values are taken for each case because the
		// counters run on.
		unsigned long in = icmp6c(icmpv6_mib::InMsgs), bad = icmp6c(icmpv6_mib::InCsumErrors), unreach = in_type(1);
		rcu_read_lock();
		EXPECT_EQ(icmpv6_rcv(skb), 0);
		rcu_read_unlock();
		// A message refused by policy must not count as received, so this counter separates a
		// refusal from any later failure.
		EXPECT_EQ(icmp6c(icmpv6_mib::InMsgs), in + (c.taken ? 1 : 0)) << c.what;
		// The checksum is summed over the packet's own header, put back after the check.
		EXPECT_EQ(icmp6c(icmpv6_mib::InCsumErrors), bad) << c.what;
		EXPECT_EQ(in_type(1), unreach + (c.taken ? 1 : 0)) << c.what;
		if (x) {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_ref_put(x);
		}
		if (p)
			EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_IN), 0);
	}
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	rcu_test_end_grace_period();
}

TEST_F(xfrm6_test, local_delivery_skips_the_inbound_policies_only_for_a_route_that_asks)
{
	struct xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	p->family = p->selector.family = AF_INET6;
	p->action = XFRM_POLICY_BLOCK;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
	xfrm_pol_put(p);
	static struct rt6_info rt = {};
	const struct {
		bool routed;
		unsigned short flags;
		bool pass;
	} cases[] = {{false, 0, false}, {true, 0, false}, {true, DST_SKIP_POLICY, true}};
	for (const auto &c : cases) {
		struct sk_buff *skb = rx(packet("2001:db8:1::9", "2001:db8:1::1", IPPROTO_UDP, udp_dgram("2001:db8:1::9", "2001:db8:1::1", 1, 2, "x")), a);
		rt.dst.flags = c.flags;
		if (c.routed)
			skb_dst_set_noref(skb, &rt.dst);
		EXPECT_EQ(xfrm6_policy_check(skb), c.pass) << c.routed << " " << c.flags;
		// Detaches the static route, which was attached without a reference, before the packet is
		// freed.
		skb->refdst = 0;
		kfree_skb(skb);
	}
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	rcu_test_end_grace_period();
}
