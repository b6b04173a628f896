/*
 * Packet-path fixture for the IPsec receive and transmit tests: a device
 * in a fresh namespace, SAs linked into the database, small transform
 * types that add or strip plain headers (ESP-, AH- and IPComp-shaped, no
 * cryptography) and record what they saw, and family records that catch
 * what leaves the receive loop.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "xfrm_fixture.h"
#include "support/klog.h"
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <uapi/ipv6.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <net/sock.h>
#include <net/xfrm_dst.h>
#include <uapi/rtnetlink.h>
#include <zelvo/netfilter.h>

namespace xpath {

constexpr u8 ESP = 50, AH = 51, COMP = 108;

inline std::vector<u8> be32v(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

// What the mock types do; reset per test.
struct mock_state {
	int input_result = 0;		  // non-zero: returned instead of stripping
	int output_result = 0;		  // non-zero: returned instead of adding
	int fail_output_at = 0;		  // the output call (from 1) that fails with -EINVAL
	struct sk_buff *held = nullptr;	  // a packet the type kept (-115)
	bool clear_outer_daddr = false;	  // AH input zeroes the outer IPv4 destination
	int inputs = 0, outputs = 0;
	std::vector<u32> output_seqs;
};
inline mock_state mock;

// Transport header after the type's input: the inner header in tunnel mode, the outer one otherwise.
inline void mock_set_transport(struct xfrm_state *x, struct sk_buff *skb, int ihl)
{
	if (x->props.mode == XFRM_MODE_TUNNEL)
		skb_reset_transport_header(skb);
	else
		skb_set_transport_header(skb, -ihl);
}

inline int mock_result(struct sk_buff *skb, int r)
{
	if (r == -EINPROGRESS)
		mock.held = skb;
	return r;
}

// ESP shape: SPI, sequence number, payload, trailer {pad length 0, next header}.
inline int mock_esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	mock.inputs++;
	if (mock.input_result)
		return mock_result(skb, mock.input_result);
	int ihl = (int)(skb->data - skb_network_header(skb));
	if (skb->len < 10)
		return -EINVAL;
	u8 nexthdr = skb->data[skb->len - 1];
	skb_trim(skb, skb->len - 2);
	skb_pull(skb, 8);
	mock_set_transport(x, skb, ihl);
	return nexthdr;
}

inline int mock_esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	mock.outputs++;
	mock.output_seqs.push_back(XFRM_SKB_CB(skb)->seq.output.low);
	if (mock.output_result)
		return mock_result(skb, mock.output_result);
	if (mock.outputs == mock.fail_output_at)
		return -EINVAL;
	u8 *esph = skb_transport_header(skb);
	memcpy(esph, &x->id.spi, 4);
	__be32 seq = htonl(XFRM_SKB_CB(skb)->seq.output.low);
	memcpy(esph + 4, &seq, 4);
	u8 *tr = (u8 *)skb_put(skb, 2);
	tr[0] = 0;
	tr[1] = *skb_mac_header(skb);
	*skb_mac_header(skb) = ESP;
	skb_push(skb, (unsigned int)-skb_network_offset(skb));
	return 0;
}

// AH shape: next header, length, 2 reserved, SPI, sequence number.
inline int mock_ah_input(struct xfrm_state *x, struct sk_buff *skb)
{
	mock.inputs++;
	if (mock.input_result)
		return mock_result(skb, mock.input_result);
	int ihl = (int)(skb->data - skb_network_header(skb));
	u8 nexthdr = skb->data[0];
	if (mock.clear_outer_daddr && x->props.family == 2)
		ipv4_hdr(skb)->daddr = 0;
	skb_pull(skb, 12);
	mock_set_transport(x, skb, ihl);
	return nexthdr;
}

// IPComp shape: next header, flags, 16-bit CPI; nothing compressed.
inline int mock_comp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	mock.inputs++;
	int ihl = (int)(skb->data - skb_network_header(skb));
	u8 nexthdr = skb->data[0];
	skb_pull(skb, 4);
	mock_set_transport(x, skb, ihl);
	return nexthdr;
}

inline void mock_destructor(struct xfrm_state *) {}
inline const struct xfrm_type esp_type = {nullptr, ESP, XFRM_TYPE_REPLAY_PROT, nullptr, mock_destructor,
					  mock_esp_input, mock_esp_output, nullptr};
inline const struct xfrm_type ah_type = {nullptr, AH, XFRM_TYPE_REPLAY_PROT, nullptr, mock_destructor,
					 mock_ah_input, nullptr, nullptr};
inline const struct xfrm_type comp_type = {nullptr, COMP, 0, nullptr, mock_destructor, mock_comp_input, nullptr,
					   nullptr};

// What left the receive loop: notifications and transport finishes, with the packet's bytes then.
struct seen_packet {
	int err;
	u8 protocol;
	unsigned int family;
	std::vector<u8> bytes; // from the network header
	int async = -1;
	u32 csum = 0;
	u8 ip_summed = 0;
};
inline std::vector<seen_packet> notified, finished;

inline std::vector<u8> from_network(const struct sk_buff *skb)
{
	const u8 *p = skb_network_header(skb);
	return std::vector<u8>(p, (const u8 *)skb->data + skb->len);
}

template <unsigned int F> int notify_cb(struct sk_buff *skb, u8 protocol, int err)
{
	seen_packet s{err, protocol, F, {}};
	if (!err)
		s.bytes = from_network(skb);
	s.csum = skb->csum;
	s.ip_summed = skb->ip_summed;
	notified.push_back(s);
	return 0;
}
template <unsigned int F> int finish_cb(struct sk_buff *skb, int async)
{
	seen_packet s{0, 0, F, from_network(skb), async, skb->csum, skb->ip_summed};
	finished.push_back(s);
	// A receive-offload packet stays for the GRO cells, as the family glue leaves it.
	struct xfrm_offload *xo = xfrm_offload(skb);
	if (xo && (xo->flags & XFRM_GRO))
		return 7;
	kfree_skb(skb);
	return 7;
}
inline std::vector<std::pair<unsigned int, u32>> local_errors; // (protocol, mtu)
inline void local_error_cb(struct sk_buff *skb, u32 mtu) { local_errors.push_back({ntohs(skb->protocol), mtu}); }

inline u16 csum16(const u8 *p, size_t n)
{
	u32 s = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)~s;
}

inline std::vector<u8> ipv4(u8 proto, __be32 src, __be32 dst, size_t payload, u8 tos = 0, u16 frag = 0x4000,
			    u8 ttl = 64, u16 id = 0x1234)
{
	std::vector<u8> p(20, 0);
	u16 tot = (u16)(20 + payload);
	p[0] = 0x45;
	p[1] = tos;
	p[2] = (u8)(tot >> 8), p[3] = (u8)tot;
	p[4] = (u8)(id >> 8), p[5] = (u8)id;
	p[6] = (u8)(frag >> 8), p[7] = (u8)frag;
	p[8] = ttl;
	p[9] = proto;
	memcpy(&p[12], &src, 4);
	memcpy(&p[16], &dst, 4);
	u16 c = csum16(p.data(), 20);
	p[10] = (u8)(c >> 8), p[11] = (u8)c;
	return p;
}

inline std::vector<u8> ipv6(u8 nexthdr, const struct in6_addr &src, const struct in6_addr &dst, size_t payload,
			    u8 tclass = 0, u32 flow = 0, u8 hlim = 64)
{
	std::vector<u8> p(40, 0);
	u32 w = 6u << 28 | (u32)tclass << 20 | (flow & 0xfffff);
	auto b = be32v(w);
	std::copy(b.begin(), b.end(), p.begin());
	p[4] = (u8)(payload >> 8), p[5] = (u8)payload;
	p[6] = nexthdr;
	p[7] = hlim;
	memcpy(&p[8], &src, 16);
	memcpy(&p[24], &dst, 16);
	return p;
}

inline struct in6_addr a6(u8 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[15] = last;
	return a;
}

inline void append(std::vector<u8> &v, const std::vector<u8> &w) { v.insert(v.end(), w.begin(), w.end()); }

class path_test : public xfrm_test {
protected:
	void SetUp() override
	{
		xfrm_test::SetUp();
		mock = mock_state();
		notified.clear();
		finished.clear();
		local_errors.clear();
		dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
		dev->nd_net = net;
		dev->ifindex = 7;
		dev->mtu = 1500;
		refcount_set(&dev->refcnt, 1);
		for (int i = 0; i < 2; i++) {
			in[i] = {};
			in[i].family = i ? 10 : 2;
			in[i].callback = i ? notify_cb<10> : notify_cb<2>;
			ASSERT_EQ(xfrm_input_register_afinfo(&in[i]), 0);
			st[i] = {};
			st[i].family = i ? 10 : 2;
			st[i].transport_finish = i ? finish_cb<10> : finish_cb<2>;
			st[i].local_error = local_error_cb;
			ASSERT_EQ(xfrm_state_register_afinfo(&st[i]), 0);
		}
		ops = {};
		ops.family = 2;
		ops.kmem_cachep = kmem_cache_create("xfrm_path_route", sizeof(struct dst_entry), 0, 0, nullptr);
		route = (struct dst_entry *)dst_alloc(&ops, dev, 1, 0, 0);
		ASSERT_NE(route, nullptr);
	}
	void TearDown() override
	{
		for (auto *x : sas)
			xfrm_state_delete(x);
		sas.clear();
		dst_release(route);
		ktest_run_work();
		rcu_test_end_grace_period();
		ktest_run_work();
		kmem_cache_destroy(ops.kmem_cachep);
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(xfrm_input_unregister_afinfo(&in[i]), 0);
			EXPECT_EQ(xfrm_state_unregister_afinfo(&st[i]), 0);
		}
		EXPECT_EQ(refcount_read(&dev->refcnt), 1u) << "device references balance";
		kfree(dev);
		xfrm_test::TearDown();
	}
	// A valid SA linked into the database; the database holds its reference.
	struct xfrm_state *sa(u8 proto, __be32 spi, u8 mode, u16 family, const void *daddr)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		x->id.proto = proto;
		x->id.spi = spi;
		memcpy(&x->id.daddr, daddr, family == 2 ? 4 : 16);
		x->props.family = family;
		x->props.mode = mode;
		x->sel.family = family;
		x->type = proto == ESP ? &esp_type : proto == AH ? &ah_type : &comp_type;
		x->outer_mode = {mode, (u8)family, (u8)(mode == XFRM_MODE_TUNNEL || mode == XFRM_MODE_BEET ? 1 : 0)};
		x->km.state = XFRM_STATE_VALID;
		xfrm_state_insert(x);
		sas.push_back(x);
		return x;
	}
	struct net_device *dev = nullptr;
	struct xfrm_input_afinfo in[2];
	struct xfrm_state_afinfo st[2];
	struct dst_ops ops;
	struct dst_entry *route = nullptr;
	std::vector<struct xfrm_state *> sas;
};

// Hand-built bundles: entries per SA down to a plain route whose output records what leaves.
struct bundle_log {
	int local_outs = 0, outputs = 0, hooks = 0;
	std::vector<std::vector<u8>> sent;
	std::vector<bool> local_out_route_has_sa;
	std::vector<u16> cb_flags; // the family control block's flags at local output
	std::vector<u32> marks;
	std::vector<bool> had_sp;
	u32 mtu = 1500;
	int destroyed = 0;
};
inline bundle_log blog;

inline int fake_local_out(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	blog.local_outs++;
	blog.local_out_route_has_sa.push_back(skb_dst(skb)->xfrm_state != nullptr);
	blog.cb_flags.push_back(skb->protocol == htons(0x0800) ? ip_cb(skb)->flags : IP6CB(skb)->flags);
	return 1;
}
inline int fake_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	blog.outputs++;
	blog.sent.push_back(from_network(skb));
	blog.marks.push_back(skb->mark);
	blog.had_sp.push_back(skb_sec_path(skb) != nullptr);
	kfree_skb(skb);
	return 0;
}
inline u32 fake_mtu(const struct dst_entry *) { return blog.mtu; }
inline void fake_destroy(struct dst_entry *dst)
{
	auto *xdst = (struct xfrm_dst *)dst;
	blog.destroyed++;
	if (xdst->child)
		dst_release_immediate(xdst->child);
	if (dst->xfrm_state)
		xfrm_state_ref_put(dst->xfrm_state);
}
inline unsigned int count_hook(void *, struct sk_buff *, const struct nf_hook_state *)
{
	blog.hooks++;
	return NF_VERDICT_ACCEPT;
}

class bundle_test : public path_test {
protected:
	const __be32 S = xt_ip4(10, 0, 0, 2), D = xt_ip4(10, 0, 0, 1);
	const __be32 IS = xt_ip4(192, 168, 0, 1), ID = xt_ip4(192, 168, 0, 2);
	const __be32 SPI = htonl(0x1001), SPI2 = htonl(0x2002);
	void SetUp() override
	{
		path_test::SetUp();
		blog = bundle_log();
		for (int i = 0; i < 2; i++) {
			bops[i] = {};
			bops[i].family = i ? 10 : 2;
			bops[i].mtu = fake_mtu;
			bops[i].local_out = fake_local_out;
			bops[i].destroy = fake_destroy;
			bops[i].cow_metrics = dst_cow_metrics_generic;
			bops[i].kmem_cachep = kmem_cache_create("xfrm_test_bundle", sizeof(struct xfrm_dst), 0, 0, nullptr);
		}
		hook_ops = {};
		hook_ops.hook = count_hook;
		hook_ops.pf = 2;
		hook_ops.hooknum = NF_INET_POST_ROUTING;
		ASSERT_EQ(nf_register_net_hook(net, &hook_ops), 0);
		sk4 = (struct sock *)calloc(1, sizeof(struct sock));
		sk4->skc_family = 2;
	}
	void TearDown() override
	{
		nf_unregister_net_hook(net, &hook_ops);
		rcu_test_end_grace_period();
		ktest_run_work();
		for (auto &o : bops)
			kmem_cache_destroy(o.kmem_cachep);
		free(sk4);
		path_test::TearDown();
	}
	// An SA for output; tunnel modes get room for their outer header in header_len.
	struct xfrm_state *osa(u8 mode, u16 family = 2, __be32 spi = htonl(0x1001))
	{
		union xfrm_address d = {};
		d.a4 = D;
		if (family == 10)
			d.in6 = a6(1);
		struct xfrm_state *x = sa(ESP, spi, mode, family, &d);
		if (family == 2)
			x->props.saddr.a4 = S;
		else
			x->props.saddr.in6 = a6(2);
		x->props.header_len = 8;
		if (mode == XFRM_MODE_TUNNEL)
			x->props.header_len += family == 2 ? 20 : 40;
		if (mode == XFRM_MODE_BEET && x->sel.family != 10)
			x->props.header_len += 8;
		EXPECT_EQ(xfrm_init_replay(x, nullptr), 0);
		return x;
	}
	// A bundle: one entry per SA (family of the flow), down to a plain route; the packet gets the head.
	struct dst_entry *bundle(std::vector<struct xfrm_state *> xs, unsigned int family = 2, u32 hoplimit = 0)
	{
		struct dst_entry *child = (struct dst_entry *)dst_alloc(&bops[family == 10], dev, 1, 0, 0);
		memset((char *)child + sizeof(struct dst_entry), 0, sizeof(struct xfrm_dst) - sizeof(struct dst_entry));
		child->output = fake_output;
		if (hoplimit)
			dst_metrics_write_ptr(child)[RTAX_HOPLIMIT - 1] = hoplimit;
		for (size_t i = xs.size(); i-- > 0;) {
			auto *e = (struct xfrm_dst *)dst_alloc(&bops[family == 10], dev, 1, 0, 0);
			memset((char *)e + sizeof(struct dst_entry), 0, sizeof(*e) - sizeof(struct dst_entry));
			e->u.dst.xfrm_state = xs[i];
			xfrm_state_ref_get(xs[i]);
			e->u.dst.header_len = 64;
			e->u.dst.output = fake_output;
			e->child = child;
			child = &e->u.dst;
		}
		return child;
	}
	struct sk_buff *packet(const std::vector<u8> &bytes, struct dst_entry *dst, unsigned int family = 2,
			       unsigned int headroom = 16)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + headroom + 32, GFP_KERNEL);
		skb_reserve(skb, (int)headroom);
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, family == 2 ? 20 : 40);
		skb->protocol = htons(family == 2 ? 0x0800 : 0x86dd);
		skb->dev = dev;
		skb_dst_set(skb, dst);
		return skb;
	}
	std::vector<u8> udp4(size_t payload = 12, u8 tos = 0, u16 frag = 0x4000)
	{
		auto p = ipv4(17, IS, ID, payload, tos, frag);
		p.resize(20 + payload, 'u');
		return p;
	}
	struct dst_ops bops[2];
	struct nf_hook_ops hook_ops;
	struct sock *sk4 = nullptr;
};


} // namespace xpath
