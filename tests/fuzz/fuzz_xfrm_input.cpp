// ESP, AH and IPComp bytes behind an IPv4 or IPv6 header into the IPsec
// receive loop, with fixture SAs of every mode and a null transform type
// (plain headers and trailers, no cryptography) for each protocol.
//
// Input: a settings byte (bit 0: IPv6; bits 1-2: the protocol, ESP, AH or
// IPComp; bits 3-4: the caller's encapsulation type; bit 5: the packet came
// through a tunnel device; bit 6: the SPI is handed in), then the bytes
// behind the outer header.
// Invariants: the receive path consumes every packet exactly once, at once
// (no type here completes later), answers 0 or a transport finish's result,
// and nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

static struct net_device *fuzz_dev;
static int fuzz_freed;
static struct xfrm_input_afinfo fuzz_in[2];
static struct xfrm_state_afinfo fuzz_st[2];
static struct ip_tunnel fuzz_tunnel;
static struct dst_ops fuzz_route_ops;
static struct dst_entry *fuzz_route;

static int fuzz_set_transport(struct xfrm_state *x, struct sk_buff *skb, int ihl, u8 nexthdr)
{
	if (x->props.mode == XFRM_MODE_TUNNEL)
		skb_reset_transport_header(skb);
	else
		skb_set_transport_header(skb, -ihl);
	return nexthdr;
}

// Null ESP: SPI and sequence number, payload, pad bytes, pad length, next header.
static int fuzz_esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_network_header(skb));
	if (skb_linearise(skb) || skb->len < 10)
		return -EINVAL;
	u8 padlen = skb->data[skb->len - 2], nexthdr = skb->data[skb->len - 1];
	if (padlen + 10u > skb->len)
		return -EINVAL;
	skb_trim(skb, skb->len - padlen - 2);
	skb_pull(skb, 8);
	return fuzz_set_transport(x, skb, ihl, nexthdr);
}

// AH without an ICV check: its length field says how much to strip.
static int fuzz_ah_input(struct xfrm_state *x, struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_network_header(skb));
	if (!skb_may_pull(skb, 12))
		return -EINVAL;
	unsigned int hlen = (skb->data[1] + 2u) * 4u;
	u8 nexthdr = skb->data[0];
	if (!skb_may_pull(skb, hlen))
		return -EINVAL;
	skb_pull(skb, hlen);
	return fuzz_set_transport(x, skb, ihl, nexthdr);
}

// IPComp that never compresses.
static int fuzz_comp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_network_header(skb));
	if (!skb_may_pull(skb, 4))
		return -EINVAL;
	u8 nexthdr = skb->data[0];
	skb_pull(skb, 4);
	return fuzz_set_transport(x, skb, ihl, nexthdr);
}

static void fuzz_destructor(struct xfrm_state *) {}
static const struct xfrm_type fuzz_types[3] = {
	{nullptr, 50, XFRM_TYPE_REPLAY_PROT, nullptr, fuzz_destructor, fuzz_esp_input, nullptr, nullptr},
	{nullptr, 51, XFRM_TYPE_REPLAY_PROT, nullptr, fuzz_destructor, fuzz_ah_input, nullptr, nullptr},
	{nullptr, 108, 0, nullptr, fuzz_destructor, fuzz_comp_input, nullptr, nullptr},
};
static const u8 fuzz_protos[4] = {50, 51, 108, 50};

static int fuzz_notify(struct sk_buff *, u8, int) { return 0; }
static int fuzz_finish(struct sk_buff *skb, int)
{
	kfree_skb(skb);
	return 0;
}
static void fuzz_count_free(struct sk_buff *) { fuzz_freed++; }

static union xfrm_address fuzz_daddr(u16 family)
{
	union xfrm_address a = {};
	if (family == 2)
		a.a4 = htonl(0x0a000001);
	else {
		a.in6.s6_addr[0] = 0x20;
		a.in6.s6_addr[1] = 0x01;
		a.in6.s6_addr[15] = 1;
	}
	return a;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_netdev_boot();
	ktest_skb_boot();
	(void)net_sysctl_init();
	xfrm_init();
	fuzz_dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
	fuzz_dev->nd_net = &init_net;
	refcount_set(&fuzz_dev->refcnt, 1);
	fuzz_tunnel.parms.i_key = 0;
	// The route every packet arrives with; the receive loop needs one.
	fuzz_route_ops.family = 2;
	fuzz_route_ops.kmem_cachep = kmem_cache_create("fuzz_xfrm_route", sizeof(struct dst_entry), 0, 0, nullptr);
	fuzz_route = (struct dst_entry *)dst_alloc(&fuzz_route_ops, nullptr, 1, 0, 0);
	for (int i = 0; i < 2; i++) {
		fuzz_in[i].family = i ? 10 : 2;
		fuzz_in[i].callback = fuzz_notify;
		if (xfrm_input_register_afinfo(&fuzz_in[i]))
			abort();
		fuzz_st[i].family = i ? 10 : 2;
		fuzz_st[i].transport_finish = fuzz_finish;
		if (xfrm_state_register_afinfo(&fuzz_st[i]))
			abort();
	}
	// Per family and protocol: SPI 1 transport, 2 tunnel, 3 BEET; SPI 4 transport over UDP encapsulation.
	static struct xfrm_encap_tmpl encap = {2, 0, 0, {}};
	for (u16 family : {2, 10}) {
		for (int t = 0; t < 3; t++) {
			for (u32 spi = 1; spi <= 4; spi++) {
				struct xfrm_state *x = xfrm_state_alloc(&init_net);
				u8 mode = spi == 2 ? XFRM_MODE_TUNNEL : spi == 3 ? XFRM_MODE_BEET : XFRM_MODE_TRANSPORT;
				x->id.proto = fuzz_types[t].proto;
				x->id.spi = htonl(spi);
				x->id.daddr = fuzz_daddr(family);
				x->props.family = family;
				x->props.mode = mode;
				x->props.replay_window = 32;
				x->sel.family = family;
				x->sel.daddr = fuzz_daddr(family);
				x->type = &fuzz_types[t];
				x->outer_mode = {mode, (u8)family, (u8)(mode == XFRM_MODE_TRANSPORT ? 0 : XFRM_MODE_FLAG_TUNNEL)};
				if (spi == 4)
					x->encap = (struct xfrm_encap_tmpl *)kmemdup(&encap, sizeof(encap), GFP_KERNEL);
				x->km.state = XFRM_STATE_VALID;
				xfrm_state_insert(x);
			}
		}
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1500)
		return 0;
	u8 settings = data[0];
	u16 family = (settings & 1) ? 10 : 2;
	u8 proto = fuzz_protos[(settings >> 1) & 3];
	int encap = (settings >> 3) & 3;
	data++;
	size--;
	fuzz::NoLeaks no_leaks;

	unsigned int hlen = family == 2 ? 20 : 40;
	struct sk_buff *skb = alloc_skb(hlen + (unsigned int)size + 64, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *h = (u8 *)skb_put(skb, hlen);
	memset(h, 0, hlen);
	union xfrm_address d = fuzz_daddr(family);
	if (family == 2) {
		h[0] = 0x45;
		h[2] = (u8)((hlen + size) >> 8), h[3] = (u8)(hlen + size);
		h[8] = 64;
		h[9] = proto;
		memcpy(h + 16, &d.a4, 4);
	} else {
		h[0] = 0x60;
		h[4] = (u8)(size >> 8), h[5] = (u8)size;
		h[6] = proto;
		h[7] = 64;
		memcpy(h + 24, &d.in6, 16);
	}
	memcpy(skb_put(skb, (unsigned int)size), data, size);
	skb_reset_network_header(skb);
	skb_pull(skb, hlen);
	skb_reset_transport_header(skb);
	skb->dev = fuzz_dev;
	skb->protocol = htons(family == 2 ? 0x0800 : 0x86dd);
	memset(skb->cb, 0, sizeof(skb->cb));
	XFRM_SPI_SKB_CB(skb)->family = family;
	XFRM_SPI_SKB_CB(skb)->daddroff = family == 2 ? 16 : 24;
	if (settings & 0x20)
		XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = &fuzz_tunnel;
	__be32 spi = 0;
	if ((settings & 0x40) && size >= 4)
		memcpy(&spi, data, 4);
	skb_dst_set_noref(skb, fuzz_route);
	skb->destructor = fuzz_count_free;
	fuzz_freed = 0;

	int r = xfrm_input(skb, proto, spi, encap);
	fuzz_check(r == 0, "result %d", r);
	fuzz_check(fuzz_freed == 1, "the packet was released %d times", fuzz_freed);
	fuzz_check(refcount_read(&fuzz_dev->refcnt) == 1, "the device reference is back");
	return 0;
}
