// IPsec over IPv4: ESP in UDP on an encapsulating socket, the handler
// chains and their protocol records, reception of a known IPsec protocol,
// the transport-mode finish that reinjects into IPv4 input, and output.
#include "udp_env.h"
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <uapi/icmp.h>
#include <zelvo/netfilter.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include "support/kboot.h"
#include "support/ktask.h"

struct icmp_sent {
	int type, code;
};
static std::vector<icmp_sent> icmp_log;
extern "C" void __wrap__Z11__icmp_sendP7sk_buffiijPK10ip_options(struct sk_buff *, int type, int code, __be32,
								   const struct ip_options *)
{
	icmp_log.push_back({type, code});
}

// The queue keeps what it is given; a test runs the finish itself.
static struct sk_buff *queued;
static int (*queued_finish)(struct net_namespace *, struct sock *, struct sk_buff *);
static int queue_result;
extern "C" int __wrap__Z16xfrm_trans_queueP7sk_buffPFiP13net_namespaceP4sockS0_E(
	struct sk_buff *skb, int (*finish)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	if (queue_result)
		return queue_result;
	queued = skb;
	queued_finish = finish;
	return 0;
}

static int output_calls;
extern "C" int __wrap__Z11xfrm_outputP4sockP7sk_buff(struct sock *, struct sk_buff *skb)
{
	output_calls++;
	kfree_skb(skb);
	return 0;
}

namespace {

// What a handler saw of the packet it took.
struct seen {
	int priority;
	int nexthdr;
	__be32 spi;
	int encap_type;
	unsigned int len;
	u8 first;
	u16 tot_len;
	bool at_transport;
	bool routed;
	unsigned int family, daddroff;
};
std::vector<seen> taken;
std::vector<int> called;
// Per priority: what its handlers answer (-EINVAL passes the packet on).
int answer[3] = {0, 0, 0};
int err_answer[3] = {0, 0, 0};
int cb_answer[3] = {0, 0, 0};
std::vector<std::pair<int, int>> cb_calls;

int slot(int p) { return p == 10 ? 0 : p == 20 ? 1 : 2; }

template <int P> int h_rcv(struct sk_buff *skb)
{
	called.push_back(P);
	int r = answer[slot(P)];
	if (r != -EINVAL)
		kfree_skb(skb);
	return r;
}
template <int P> int h_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	called.push_back(P);
	int r = answer[slot(P)];
	if (r == -EINVAL)
		return r;
	taken.push_back({P, nexthdr, spi, encap_type, skb->len, skb->len ? skb->data[0] : (u8)0,
			 ntohs(ipv4_hdr(skb)->tot_len), skb_transport_header(skb) == skb->data, skb_dst(skb) != nullptr,
			 XFRM_SPI_SKB_CB(skb)->family, XFRM_SPI_SKB_CB(skb)->daddroff});
	kfree_skb(skb);
	return r;
}
template <int P> int h_cb(struct sk_buff *, int err)
{
	cb_calls.push_back({P, err});
	return cb_answer[slot(P)];
}
template <int P> int h_err(struct sk_buff *, u32)
{
	called.push_back(P);
	return err_answer[slot(P)];
}
template <int P> struct xfrm4_protocol handler_of()
{
	return {h_rcv<P>, h_input<P>, h_cb<P>, h_err<P>, nullptr, P};
}

struct xfrm4_test : udp_receive {
	struct xfrm4_protocol h10 = handler_of<10>(), h20 = handler_of<20>(), h20b = handler_of<20>(),
			      h30 = handler_of<30>(), h10b_for_slot = handler_of<10>();
	std::vector<std::pair<struct xfrm4_protocol *, int>> registered;

	void SetUp() override
	{
		udp_receive::SetUp();
		host_user_reset();
		icmp_log.clear();
		taken.clear();
		called.clear();
		cb_calls.clear();
		for (int i = 0; i < 3; i++)
			answer[i] = err_answer[i] = cb_answer[i] = 0;
		queued = nullptr;
		queued_finish = nullptr;
		queue_result = 0;
		output_calls = 0;
	}
	void TearDown() override
	{
		for (auto &[h, p] : registered)
			(void)xfrm4_protocol_deregister(h, (u8)p);
		kfree_skb(queued);
		udp_receive::TearDown();
	}
	int reg(struct xfrm4_protocol *h, int proto = IPPROTO_ESP)
	{
		int r = xfrm4_protocol_register(h, (u8)proto);
		if (!r)
			registered.push_back({h, proto});
		return r;
	}
	int dereg(struct xfrm4_protocol *h, int proto = IPPROTO_ESP)
	{
		std::erase(registered, std::make_pair(h, proto));
		return xfrm4_protocol_deregister(h, (u8)proto);
	}
	// A datagram to the encapsulating port with exactly these payload bytes.
	struct sk_buff *encap_dgram(const std::string &payload)
	{
		pkt p;
		p.dport = 4500;
		p.payload = (unsigned int)payload.size();
		p.sum = csum::zero;
		struct sk_buff *skb = build(p);
		memcpy(skb->data + 8, payload.data(), payload.size());
		return skb;
	}
	int setopt(struct socket *s, int level, int name, int val)
	{
		allow_user_access();
		memcpy((void *)HOST_USER_START, &val, sizeof(val));
		prevent_user_access();
		return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, sizeof(int));
	}
	// An IPv4 packet of the given protocol to a's address, as the device hands it to IPv4.
	struct sk_buff *ip_packet(u8 proto, __be32 saddr = PEER, unsigned int payload = 16)
	{
		unsigned int total = 20 + payload;
		struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *d = (u8 *)skb_put(skb, total);
		memset(d, 0, total);
		auto *iph = (struct ipv4_header *)d;
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = proto;
		iph->tot_len = htons((u16)total);
		iph->saddr = saddr;
		iph->daddr = A_ADDR;
		iph->check = ip_fast_csum(iph, 5);
		d[20] = 0x11;
		skb->dev = a;
		skb->pkt_type = PKT_TYPE_HOST;
		skb->protocol = htons(0x0800);
		skb_reset_network_header(skb);
		return skb;
	}
	// The same with data at the IPsec header, as a UDP encapsulation hands it on.
	struct sk_buff *at_transport(u8 proto, __be32 saddr = PEER)
	{
		struct sk_buff *skb = ip_packet(proto, saddr);
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		return skb;
	}
};

std::string bytes(std::initializer_list<int> v)
{
	std::string s;
	for (int b : v)
		s += (char)b;
	return s;
}

} // namespace

TEST_F(xfrm4_test, esp_in_udp_tells_keepalives_ike_and_esp_apart)
{
	ASSERT_EQ(reg(&h10), 0);
	struct {
		const char *what;
		int type;
		std::string payload;
		int strip; // 0: delivered to the socket as UDP; -1: a keep-alive, freed
	} cases[] = {
		{"keep-alive", 2, bytes({0xff}), -1},
		{"keep-alive behind the non-IKE marker type", 1, bytes({0xff}), -1},
		{"one other byte", 2, bytes({0xfe}), 0},
		{"two bytes starting 0xff", 2, bytes({0xff, 0xff}), 0},
		{"9 bytes, zero first word: IKE", 2, std::string(4, '\0') + "ESP01", 0},
		{"9 bytes, non-zero first word: ESP", 2, bytes({0, 0, 0, 1}) + "ESP01", 8},
		{"8 bytes: no room for ESP", 2, bytes({0, 0, 0, 1}) + "ESP0", 0},
		{"type 1, 17 bytes behind eight zeros: ESP", 1, std::string(8, '\0') + "ESPESP001", 16},
		{"type 1, 16 bytes behind eight zeros", 1, std::string(8, '\0') + "ESPESP00", 0},
		{"type 1, non-zero first word", 1, bytes({0, 0, 0, 1}) + std::string(4, '\0') + "ESPESP001", 0},
		{"type 1, non-zero second word", 1, std::string(4, '\0') + bytes({0, 0, 0, 1}) + "ESPESP001", 0},
	};
	for (auto &c : cases) {
		struct socket *s = make(IPPROTO_UDP, 4500);
		ASSERT_TRUE(s);
		ASSERT_EQ(setopt(s, SOL_UDP, UDP_ENCAP, c.type), 0) << c.what;
		taken.clear();
		unsigned int size = (unsigned int)c.payload.size();
		deliver(pkt{}, encap_dgram(c.payload));
		std::string got;
		int rc = recv(s, 100, 0, &got);
		if (c.strip == 0) {
			EXPECT_EQ(rc, (int)size) << c.what;
			EXPECT_EQ(got, c.payload) << c.what;
			EXPECT_TRUE(taken.empty()) << c.what;
		} else {
			EXPECT_EQ(rc, -EAGAIN) << c.what;
			if (c.strip < 0) {
				EXPECT_TRUE(taken.empty()) << c.what;
			} else {
				ASSERT_EQ(taken.size(), 1u) << c.what;
				const seen &t = taken[0];
				EXPECT_EQ(t.nexthdr, IPPROTO_ESP) << c.what;
				EXPECT_EQ(t.spi, 0u) << c.what;
				EXPECT_EQ(t.encap_type, c.type) << c.what;
				EXPECT_EQ(t.len, size + 8 - c.strip) << c.what;
				EXPECT_EQ(t.first, (u8)c.payload[c.strip - 8]) << c.what;
				EXPECT_EQ(t.tot_len, 20 + 8 + size - c.strip) << c.what;
				EXPECT_TRUE(t.at_transport) << c.what;
			}
		}
		close(s);
	}
}

TEST_F(xfrm4_test, encapsulation_type_zero_delivers_everything)
{
	struct socket *s = make(IPPROTO_UDP, 4500);
	ASSERT_TRUE(s);
	struct sk_buff *skb = encap_dgram(bytes({0xff}));
	EXPECT_EQ(xfrm4_udp_encap_rcv(s->sk, skb), 1);
	kfree_skb(skb);
}

TEST_F(xfrm4_test, handlers_chain_by_descending_priority_and_refuse_equal_ones)
{
	ASSERT_EQ(reg(&h10), 0);
	ASSERT_EQ(reg(&h20), 0);
	EXPECT_EQ(reg(&h20b), -EEXIST);
	ASSERT_EQ(reg(&h30, IPPROTO_AH), 0) << "each protocol has its own chain";
	EXPECT_EQ(xfrm4_protocol_register(&h30, IPPROTO_UDP), -EINVAL);
	EXPECT_EQ(xfrm4_protocol_deregister(&h30, IPPROTO_UDP), -EINVAL);
	EXPECT_EQ(xfrm4_protocol_deregister(&h20b, IPPROTO_ESP), -ENOENT);

	// Everyone passes: both are asked, higher first, then ICMP port unreachable.
	answer[0] = answer[1] = -EINVAL;
	rcu_read_lock();
	EXPECT_EQ(xfrm4_esp_rcv(ip_packet(IPPROTO_ESP)), 0);
	rcu_read_unlock();
	EXPECT_EQ(called, (std::vector<int>{20, 10}));
	ASSERT_EQ(icmp_log.size(), 1u);
	EXPECT_EQ(icmp_log[0].type, ICMP_DEST_UNREACH);
	EXPECT_EQ(icmp_log[0].code, ICMP_PORT_UNREACH);

	// The first answer other than -EINVAL is the result.
	called.clear();
	icmp_log.clear();
	answer[1] = -EINVAL;
	answer[0] = 7;
	rcu_read_lock();
	EXPECT_EQ(xfrm4_esp_rcv(ip_packet(IPPROTO_ESP)), 7);
	rcu_read_unlock();
	EXPECT_EQ(called, (std::vector<int>{20, 10}));
	EXPECT_TRUE(icmp_log.empty());

	// Errors: the first handler answering 0 ends the walk.
	called.clear();
	err_answer[1] = 1;
	err_answer[0] = 0;
	struct sk_buff *skb = ip_packet(IPPROTO_ESP);
	EXPECT_EQ(xfrm4_esp_err(skb, 0), 0);
	EXPECT_EQ(called, (std::vector<int>{20, 10}));
	err_answer[0] = -1;
	EXPECT_EQ(xfrm4_esp_err(skb, 0), -ENOENT);
	called.clear();
	err_answer[1] = 0;
	EXPECT_EQ(xfrm4_esp_err(skb, 0), 0);
	EXPECT_EQ(called, (std::vector<int>{20}));

	// Notifications: a positive answer passes on, the first other one is returned.
	cb_answer[1] = 1;
	cb_answer[0] = -3;
	EXPECT_EQ(xfrm4_rcv_cb(skb, IPPROTO_ESP, -1), -3);
	EXPECT_EQ(cb_calls, (std::vector<std::pair<int, int>>{{20, -1}, {10, -1}}));
	cb_calls.clear();
	cb_answer[0] = 1;
	EXPECT_EQ(xfrm4_rcv_cb(skb, IPPROTO_ESP, 0), 0) << "every handler passed";
	cb_calls.clear();
	cb_answer[1] = 0;
	EXPECT_EQ(xfrm4_rcv_cb(skb, IPPROTO_ESP, 0), 0);
	EXPECT_EQ(cb_calls.size(), 1u) << "0 ends the walk";
	cb_calls.clear();
	EXPECT_EQ(xfrm4_rcv_cb(skb, IPPROTO_UDP, 0), 0);
	EXPECT_TRUE(cb_calls.empty());
	kfree_skb(skb);
}

TEST_F(xfrm4_test, the_protocol_record_exists_exactly_while_the_chain_has_a_handler)
{
	auto deliver_esp = [&] {
		rcu_read_lock();
		(void)ip_rcv(ip_packet(IPPROTO_ESP), a, nullptr, a);
		rcu_read_unlock();
	};
	EXPECT_EQ(inet_protos[IPPROTO_ESP], nullptr);
	ASSERT_EQ(reg(&h10), 0);
	ASSERT_EQ(reg(&h20), 0);
	const struct net_protocol *rec = inet_protos[IPPROTO_ESP];
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->handler, xfrm4_esp_rcv);
	EXPECT_EQ(rec->err_handler, xfrm4_esp_err);
	EXPECT_TRUE(rec->flags & NET_PROTO_NO_POLICY);
	deliver_esp();
	EXPECT_EQ(called, (std::vector<int>{20}));

	EXPECT_EQ(dereg(&h20), 0);
	EXPECT_EQ(inet_protos[IPPROTO_ESP], rec) << "one handler is left";
	EXPECT_EQ(dereg(&h10), 0);
	EXPECT_EQ(inet_protos[IPPROTO_ESP], nullptr);
	called.clear();
	deliver_esp();
	EXPECT_TRUE(called.empty());
	ASSERT_EQ(icmp_log.size(), 1u);
	EXPECT_EQ(icmp_log[0].code, ICMP_PROT_UNREACH) << "IPv4 itself answers now";

	ASSERT_EQ(reg(&h10), 0);
	EXPECT_EQ(inet_protos[IPPROTO_ESP], rec);
	deliver_esp();
	EXPECT_EQ(called, (std::vector<int>{10}));
	EXPECT_EQ(inet_protos[IPPROTO_AH], nullptr) << "the other protocols stay unclaimed";
	EXPECT_EQ(inet_protos[IPPROTO_COMP], nullptr);
}

TEST_F(xfrm4_test, a_known_protocol_is_routed_then_handed_to_its_chain)
{
	ASSERT_EQ(reg(&h10), 0);
	rcu_read_lock();
	EXPECT_EQ(xfrm4_rcv_encap(at_transport(IPPROTO_ESP), IPPROTO_ESP, htonl(0x1234), 2), 0);
	rcu_read_unlock();
	ASSERT_EQ(taken.size(), 1u);
	EXPECT_TRUE(taken[0].routed) << "the input route is looked up first";
	EXPECT_EQ(taken[0].spi, htonl(0x1234u));
	EXPECT_EQ(taken[0].family, (unsigned)AF_INET);
	EXPECT_EQ(taken[0].daddroff, 16u);

	// No handler for the protocol, or no IPsec protocol at all: port unreachable.
	for (int proto : {IPPROTO_AH, IPPROTO_UDP}) {
		icmp_log.clear();
		rcu_read_lock();
		EXPECT_EQ(xfrm4_rcv_encap(at_transport((u8)proto), proto, 0, 2), 0) << proto;
		rcu_read_unlock();
		ASSERT_EQ(icmp_log.size(), 1u) << proto;
		EXPECT_EQ(icmp_log[0].type, ICMP_DEST_UNREACH);
		EXPECT_EQ(icmp_log[0].code, ICMP_PORT_UNREACH);
	}
	// Every handler passing is answered the same way.
	icmp_log.clear();
	answer[0] = -EINVAL;
	rcu_read_lock();
	EXPECT_EQ(xfrm4_rcv_encap(at_transport(IPPROTO_ESP), IPPROTO_ESP, 0, 2), 0);
	rcu_read_unlock();
	EXPECT_EQ(icmp_log.size(), 1u);

	// A source no route accepts: dropped quietly before any handler.
	answer[0] = 0;
	icmp_log.clear();
	taken.clear();
	called.clear();
	rcu_read_lock();
	EXPECT_EQ(xfrm4_rcv_encap(at_transport(IPPROTO_ESP, kfib_addr(127, 0, 0, 1)), IPPROTO_ESP, 0, 2), 0);
	rcu_read_unlock();
	EXPECT_TRUE(called.empty());
	EXPECT_TRUE(icmp_log.empty());
}

TEST_F(xfrm4_test, transport_finish_restores_the_header_routes_and_reinjects)
{
	struct socket *s = make(IPPROTO_UDP, 5000);
	ASSERT_TRUE(s);
	// A decrypted datagram: data behind the IPv4 header, no route, the old protocol and length.
	pkt p;
	p.payload = 12;
	struct sk_buff *skb = build(p);
	skb_dst_drop(skb);
	ipv4_hdr(skb)->protocol = IPPROTO_ESP;
	ipv4_hdr(skb)->tot_len = htons(200);
	XFRM_MODE_SKB_CB(skb)->protocol = IPPROTO_UDP;
	unsigned int udp_len = skb->len;

	rcu_read_lock();
	EXPECT_EQ(xfrm4_transport_finish(skb, 0), 0);
	rcu_read_unlock();
	ASSERT_EQ(queued, skb);
	EXPECT_NE(skb_dst(skb), nullptr) << "routed before it is queued";
	EXPECT_EQ(skb->data, skb_network_header(skb));
	EXPECT_EQ(skb->len, udp_len + 20);
	EXPECT_EQ(ipv4_hdr(skb)->protocol, IPPROTO_UDP);
	EXPECT_EQ(ntohs(ipv4_hdr(skb)->tot_len), udp_len + 20);
	EXPECT_EQ(ip_fast_csum(ipv4_hdr(skb), 5), 0) << "header checksum recomputed";

	// The queued finish hands it to IPv4 input again, which delivers it.
	// The fixture hands datagrams to UDP itself; IPv4 input needs UDP's record for this one.
	static const struct net_protocol udp_record = {udp_rcv, nullptr, 0};
	bool own_record = !inet_protos[IPPROTO_UDP] && !inet_add_protocol(&udp_record, IPPROTO_UDP);
	queued = nullptr;
	rcu_read_lock();
	(void)queued_finish(&init_net, nullptr, skb);
	rcu_read_unlock();
	EXPECT_EQ(recv(s, 100), 12);
	if (own_record)
		(void)inet_del_protocol(&udp_record, IPPROTO_UDP);

	// A queue that refuses: the packet is freed and nothing arrives.
	queue_result = -ENOBUFS;
	skb = build(p);
	XFRM_MODE_SKB_CB(skb)->protocol = IPPROTO_UDP;
	rcu_read_lock();
	EXPECT_EQ(xfrm4_transport_finish(skb, 0), 0);
	rcu_read_unlock();
	EXPECT_EQ(queued, nullptr);
	EXPECT_EQ(recv(s, 100), -EAGAIN);
}

static int plain_outputs;
static u16 plain_flags;
static int plain_out(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	plain_outputs++;
	plain_flags = ip_cb(skb)->flags;
	kfree_skb(skb);
	return 0;
}

TEST_F(xfrm4_test, output_sends_plain_routes_directly_and_sa_routes_into_the_sa_chain)
{
	struct ipv4_route rt = {};
	rt.dst.output = plain_out;
	rt.dst.dev = a;
	struct sk_buff *skb = ip_packet(IPPROTO_UDP);
	skb_dst_set_noref(skb, &rt.dst);
	plain_outputs = 0;
	EXPECT_EQ(xfrm4_output(&init_net, nullptr, skb), 0);
	EXPECT_EQ(plain_outputs, 1);
	EXPECT_TRUE(plain_flags & IP_CB_REROUTED);
	EXPECT_EQ(output_calls, 0);

	struct xfrm_state *x = xfrm_state_alloc(&init_net);
	ASSERT_TRUE(x);
	rt.dst.xfrm_state = x;
	skb = ip_packet(IPPROTO_UDP);
	skb_dst_set_noref(skb, &rt.dst);
	EXPECT_EQ(xfrm4_output(&init_net, nullptr, skb), 0);
	EXPECT_EQ(output_calls, 1);
	EXPECT_EQ(plain_outputs, 1);
	rt.dst.xfrm_state = nullptr;
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(x);
}

TEST_F(xfrm4_test, a_taken_protocol_slot_is_reported_and_the_handler_kept)
{
	static const struct net_protocol squatter = {h_rcv<30>, nullptr, 0};
	ASSERT_EQ(inet_add_protocol(&squatter, IPPROTO_COMP), 0);
	EXPECT_EQ(reg(&h10, IPPROTO_COMP), -EAGAIN);
	registered.push_back({&h10, IPPROTO_COMP});
	EXPECT_EQ(reg(&h10b_for_slot, IPPROTO_COMP), -EEXIST) << "the handler stayed in the chain";
	EXPECT_EQ(inet_protos[IPPROTO_COMP], &squatter);
	EXPECT_EQ(dereg(&h10, IPPROTO_COMP), -EAGAIN) << "the slot is not ours to empty";
	EXPECT_EQ(inet_protos[IPPROTO_COMP], &squatter);
	EXPECT_EQ(inet_del_protocol(&squatter, IPPROTO_COMP), 0);
}

TEST_F(xfrm4_test, source_address_and_bundle_entry_fields_come_from_the_route)
{
	rcu_read_lock();
	const struct xfrm_policy_afinfo *af = xfrm_policy_get_afinfo(AF_INET);
	rcu_read_unlock();
	ASSERT_NE(af, nullptr);
	union xfrm_address d = {}, got = {};
	struct xfrm_dst_lookup_params p = {};
	p.net = &init_net;
	p.daddr = &d;
	d.a4 = PEER;
	EXPECT_EQ(af->get_saddr(&got, &p), 0);
	EXPECT_EQ(got.a4, A_ADDR);
	d.a4 = kfib_addr(192, 0, 2, 1);
	EXPECT_EQ(af->get_saddr(&got, &p), -EHOSTUNREACH);

	// The gateway is copied by its family; flags keep only broadcast, multicast and local.
	struct {
		u8 gw_family;
		bool v4, v6;
	} cases[] = {{AF_INET, true, false}, {AF_INET6, false, true}, {0, false, false}};
	for (auto &c : cases) {
		struct xfrm_dst *x = xfrm_dst_alloc(&init_net, AF_INET);
		ASSERT_FALSE(IS_ERR(x));
		struct ipv4_route under = {};
		under.rt_flags = IPV4_RT_LOCAL | IPV4_RT_BROADCAST | 0x1;
		under.rt_type = 2;
		under.rt_uses_gateway = 1;
		under.rt_gw_family = c.gw_family;
		memset(&under.rt_gw6, 0x5a, sizeof(under.rt_gw6));
		under.rt_pmtu = 1300;
		under.rt_mtu_locked = 1;
		x->route = &under.dst;
		struct flowi fl = {};
		fl.u.ip4.flowi4_iif = 7;
		ASSERT_EQ(af->fill_dst(x, a, &fl), 0);
		struct ipv4_route *r = &x->u.rt;
		EXPECT_EQ(r->rt_iif, 7);
		EXPECT_EQ(r->dst.dev, a);
		EXPECT_EQ(r->rt_flags, IPV4_RT_LOCAL | IPV4_RT_BROADCAST);
		EXPECT_EQ(r->rt_type, 2);
		EXPECT_EQ(r->rt_gw_family, c.gw_family);
		EXPECT_EQ(r->rt_gw4 == 0x5a5a5a5a, c.v4 || c.v6) << (int)c.gw_family;
		EXPECT_EQ(r->rt_gw6.s6_addr[15] == 0x5a, c.v6) << (int)c.gw_family;
		EXPECT_EQ(r->rt_pmtu, 1300u);
		EXPECT_EQ(r->rt_mtu_locked, 1u);
		x->route = nullptr;
		dst_release(&x->u.dst);
		rcu_test_end_grace_period();
	}
}

TEST_F(xfrm4_test, a_namespace_takes_its_setting_table_with_it)
{
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	auto settle = [] {
		for (int i = 0; i < 3; i++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
		ktest_run_tasks();
	};
	// One namespace's life first: what it makes once for all later ones is made then.
	net_release(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net));
	settle();
	unsigned long before = ktest_slab_held_objects();
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_NE(xfrm4_net_dst_ops(other), nullptr);
	net_release(other);
	settle();
	EXPECT_EQ(ktest_slab_held_objects(), before) << "the copy of the setting table is freed with it";
}
