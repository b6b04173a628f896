// Test image: segment routing on the running system. Once the family is
// up, the test pair tp0/tp1 is made and a route to 2001:db8:5::/64 over tp0
// (a route over lo would be stored as a reject route) is added with an
// encapsulation of type 5, mode 1 and a two-segment list; its next hop's
// state is dumped back and must equal the attributes given. Then a local
// segment identifier 2001:db8::1 gets an End behaviour, and a packet for
// it whose list holds 2001:db8::2 next is routed in: the route's input runs
// the behaviour, which advances the list, and the destination it left in
// the packet is printed.
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/lwtunnel.h>
#include <net/seg6.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <uapi/rtnetlink.h>
#include "tp_pair.h"

static void seg6_image_addr(struct in6_addr *a, u8 last)
{
	memset(a, 0, sizeof(*a));
	a->s6_addr[0] = 0x20;
	a->s6_addr[1] = 0x01;
	a->s6_addr[2] = 0x0d;
	a->s6_addr[3] = 0xb8;
	a->s6_addr[15] = last;
}

// An attribute of type t around len bytes of p at buf: the bytes used.
static unsigned int seg6_image_attr(u8 *buf, u16 t, const void *p, unsigned int len)
{
	u16 l = (u16)(4 + len);
	memcpy(buf, &l, 2);
	memcpy(buf + 2, &t, 2);
	memcpy(buf + 4, p, len);
	return (4 + len + 3) & ~3u;
}

static void seg6_image_srh(u8 *srh, u8 left)
{
	memset(srh, 0, 40);
	srh[0] = 59;
	srh[1] = 4;
	srh[2] = 4;
	srh[3] = left;
	srh[4] = 1;
	seg6_image_addr((struct in6_addr *)(srh + 8), 2);
	seg6_image_addr((struct in6_addr *)(srh + 24), 3);
}

static struct fib6_info *seg6_image_route(struct net_namespace *net, u8 net_byte, int plen)
{
	struct in6_addr dst;
	seg6_image_addr(&dst, 0);
	dst.s6_addr[5] = net_byte;
	if (plen == 128)
		dst.s6_addr[15] = 1;
	struct fib6_node *fn = fib6_locate(&net->ipv6.fib6_main_table->root, &dst, plen, nullptr, 0, true);
	return fn ? fn->leaf : nullptr;
}

static int seg6_image_add(struct net_namespace *net, struct net_device *dev, const struct in6_addr *dst, int plen,
			  u16 type, u8 *nest, unsigned int nest_len)
{
	struct fib6_route_request cfg = {};
	struct netlink_ext_ack ack = {};

	cfg.table = RT_TABLE_MAIN;
	cfg.metric = 1024;
	cfg.dst = *dst;
	cfg.dst_len = plen;
	cfg.ifindex = dev->ifindex;
	cfg.flags = RTF_UP;
	cfg.encap = (struct nlattr *)nest;
	cfg.encap_type = type;
	cfg.request_info.nl_net = net;
	(void)nest_len;
	return ip6_route_add(&cfg, GFP_KERNEL, &ack);
}

static int seg6_image_test(void)
{
	struct net_namespace *net = &init_net;
	static u8 nest[128], info[64], dump[256];

	int err = tp_pair_create(1);
	struct net_device *tp0 = err ? nullptr : tp_device(0);
	rtnl_lock();
	if (!err)
		err = dev_open(net->loopback, nullptr);
	if (!err)
		err = dev_open(tp0, nullptr);
	if (err) {
		rtnl_unlock();
		pr_info("seg6: devices: %d\n", err);
		return 0;
	}

	// Mode 1 with the list 2001:db8::3, 2001:db8::2.
	int mode = SEG6_MODE_OUTER;
	memcpy(info, &mode, 4);
	seg6_image_srh(info + 4, 1);
	unsigned int inner = seg6_image_attr(nest + 4, SEG6_ENCAP_A_INFO, info, 44);
	u16 nl = (u16)(4 + inner), nt = RTA_ENCAP;
	memcpy(nest, &nl, 2);
	memcpy(nest + 2, &nt, 2);
	struct in6_addr dst;
	seg6_image_addr(&dst, 0);
	dst.s6_addr[5] = 5;
	err = seg6_image_add(net, tp0, &dst, 64, LWTUNNEL_ENCAP_SEG6, nest, nl);
	struct fib6_info *rt = err ? nullptr : seg6_image_route(net, 5, 64);
	struct lwtunnel_state *lws = rt ? rt->fib6_nh->common.nhc_lwtstate : nullptr;
	struct sk_buff *msg = alloc_skb(sizeof(dump), GFP_KERNEL);
	if (lws && msg && !lwtunnel_fill_encap(msg, lws, RTA_ENCAP, RTA_ENCAP_TYPE) && msg->len >= nl &&
	    !memcmp(msg->data + 4, nest + 4, nl - 4))
		pr_info("seg6: encap route ok\n");
	else
		pr_info("seg6: encap route: add %d, state %s\n", err, lws ? "dumped otherwise" : "missing");
	kfree_skb(msg);

	// End for 2001:db8::1.
	u32 action = SEG6L_END;
	unsigned int l = seg6_image_attr(nest + 4, SEG6L_A_ACTION, &action, 4);
	nl = (u16)(4 + l);
	memcpy(nest, &nl, 2);
	seg6_image_addr(&dst, 1);
	err = seg6_image_add(net, tp0, &dst, 128, LWTUNNEL_ENCAP_SEG6_LOCAL, nest, nl);
	rtnl_unlock();
	if (err) {
		pr_info("seg6: End route: %d\n", err);
		return 0;
	}

	// A packet for the segment, 2001:db8::2 next on its list.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return 0;
	skb_reserve(skb, 128);
	struct ipv6_header *ip6 = (struct ipv6_header *)skb_put(skb, 40);
	memset(ip6, 0, 40);
	ip6->vtc_flow = htonl(0x60000000);
	ip6->payload_len = htons(40);
	ip6->nexthdr = NEXTHDR_ROUTING;
	ip6->hop_limit = 64;
	seg6_image_addr(&ip6->saddr, 9);
	seg6_image_addr(&ip6->daddr, 1);
	u8 *srh = (u8 *)skb_put(skb, 40);
	seg6_image_srh(srh, 2);
	seg6_image_addr((struct in6_addr *)(srh + 8), 2);
	seg6_image_addr((struct in6_addr *)(srh + 24), 1);
	srh[3] = 1;
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 40);
	skb->protocol = htons(0x86DD);
	skb->dev = tp0;
	rcu_read_lock();
	ip6_route_input(skb);
	struct dst_entry *d = skb_dst(skb);
	if (!d || !d->lwt || d->lwt->type != LWTUNNEL_ENCAP_SEG6_LOCAL) {
		rcu_read_unlock();
		pr_info("seg6: no End route for the segment\n");
		kfree_skb(skb);
		return 0;
	}
	// The route's own input runs the behaviour; a reference kept here lets the result be read.
	skb_get(skb);
	d->input(skb);
	pr_info("seg6: next segment %pI6c\n", &ipv6_hdr(skb)->daddr);
	rcu_read_unlock();
	kfree_skb(skb);
	return 0;
}
late_initcall(seg6_image_test);
