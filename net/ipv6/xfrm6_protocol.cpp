// The ESP, AH and IPComp receivers of IPv6: one chain of loadable handlers
// per protocol, tried by descending priority; the protocol's IPv6 slot is
// filled only while its chain has a handler.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

static struct xfrm6_protocol *esp6_handlers;
static struct xfrm6_protocol *ah6_handlers;
static struct xfrm6_protocol *ipcomp6_handlers;
static DEFINE_MUTEX(xfrm6_protocol_mutex);

static struct xfrm6_protocol **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp6_handlers;
	case IPPROTO_AH:
		return &ah6_handlers;
	case IPPROTO_COMP:
		return &ipcomp6_handlers;
	}
	return nullptr;
}

#define for_each_protocol_rcu(head, handler) \
	for (handler = rcu_dereference(head); handler; handler = rcu_dereference(handler->next))

static void xfrm6_unreachable(struct sk_buff *skb)
{
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	kfree_skb(skb);
}

int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	struct xfrm6_protocol **head = proto_handlers(protocol);
	struct xfrm6_protocol *handler;
	int ret;

	if (!head)
		return 0;
	for_each_protocol_rcu(*head, handler) {
		ret = handler->cb_handler(skb, err);
		if (ret <= 0)
			return ret;
	}
	return 0;
}

int xfrm6_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct xfrm6_protocol **head = proto_handlers((u8)nexthdr);
	struct xfrm6_protocol *handler;
	int ret;

	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = nullptr;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv6_header, daddr);

	if (!head || nexthdr != (u8)nexthdr) {
		xfrm6_unreachable(skb);
		return 0;
	}
	if (!skb_dst(skb)) {
		const struct ipv6_header *ip6h = ipv6_hdr(skb);
		struct net_namespace *net = dev_net(skb->dev);
		struct flowi6 fl6;
		struct rt6_info *rt;

		memset(&fl6, 0, sizeof(fl6));
		fl6.common.iif = skb->dev->ifindex;
		fl6.daddr = ip6h->daddr;
		fl6.saddr = ip6h->saddr;
		fl6.flowlabel = ip6h->vtc_flow & htonl(IPV6_FLOWINFO_MASK);
		fl6.common.mark = skb->mark;
		fl6.common.proto = ip6h->nexthdr;

		rt = ip6_route_input_lookup(net, skb->dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR);
		if (rt->dst.error) {
			dst_release(&rt->dst);
			kfree_skb(skb);
			return 0;
		}
		skb_dst_set(skb, &rt->dst);
	}
	for_each_protocol_rcu(*head, handler) {
		ret = handler->input_handler(skb, nexthdr, spi, encap_type);
		if (ret != -EINVAL)
			return ret;
	}
	xfrm6_unreachable(skb);
	return 0;
}

static int xfrm6_chain_rcv(struct xfrm6_protocol *head, struct sk_buff *skb)
{
	struct xfrm6_protocol *handler;
	int ret;

	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = nullptr;
	for_each_protocol_rcu(head, handler) {
		ret = handler->handler(skb);
		if (ret != -EINVAL)
			return ret;
	}
	xfrm6_unreachable(skb);
	return 0;
}

static int xfrm6_chain_err(struct xfrm6_protocol *head, struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type,
			   u8 code, int offset, __be32 info)
{
	struct xfrm6_protocol *handler;

	for_each_protocol_rcu(head, handler)
		if (!handler->err_handler(skb, opt, type, code, offset, info))
			return 0;
	return -ENOENT;
}

int xfrm6_esp_rcv(struct sk_buff *skb) { return xfrm6_chain_rcv(esp6_handlers, skb); }
int xfrm6_ah_rcv(struct sk_buff *skb) { return xfrm6_chain_rcv(ah6_handlers, skb); }
int xfrm6_ipcomp_rcv(struct sk_buff *skb) { return xfrm6_chain_rcv(ipcomp6_handlers, skb); }
int xfrm6_esp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return xfrm6_chain_err(esp6_handlers, skb, opt, type, code, offset, info);
}
int xfrm6_ah_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return xfrm6_chain_err(ah6_handlers, skb, opt, type, code, offset, info);
}
int xfrm6_ipcomp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return xfrm6_chain_err(ipcomp6_handlers, skb, opt, type, code, offset, info);
}

// IPv6 delivery runs no policy check for these: the packet is still encrypted.
static const struct inet6_protocol esp6_protocol = {xfrm6_esp_rcv, xfrm6_esp_err, INET6_PROTO_NOPOLICY};
static const struct inet6_protocol ah6_protocol = {xfrm6_ah_rcv, xfrm6_ah_err, INET6_PROTO_NOPOLICY};
static const struct inet6_protocol ipcomp6_protocol = {xfrm6_ipcomp_rcv, xfrm6_ipcomp_err, INET6_PROTO_NOPOLICY};

static const struct inet6_protocol *netproto(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp6_protocol;
	case IPPROTO_AH:
		return &ah6_protocol;
	case IPPROTO_COMP:
		return &ipcomp6_protocol;
	}
	return nullptr;
}

int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol)
{
	struct xfrm6_protocol **pprev, *t;
	struct xfrm6_protocol **head = proto_handlers(protocol);
	bool add_netproto = false;

	if (!head)
		return -EINVAL;

	mutex_lock(&xfrm6_protocol_mutex);
	if (!*head)
		add_netproto = true;
	for (pprev = head; (t = *pprev) != nullptr; pprev = &t->next) {
		if (t->priority < handler->priority)
			break;
		if (t->priority == handler->priority) {
			mutex_unlock(&xfrm6_protocol_mutex);
			return -EEXIST;
		}
	}
	handler->next = *pprev;
	rcu_assign_pointer(*pprev, handler);
	mutex_unlock(&xfrm6_protocol_mutex);

	if (add_netproto && inet6_add_protocol(netproto(protocol), protocol)) {
		pr_err("%s: can't add protocol\n", __func__);
		return -EAGAIN;
	}
	return 0;
}

int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol)
{
	struct xfrm6_protocol **pprev, *t;
	struct xfrm6_protocol **head = proto_handlers(protocol);
	int ret = -ENOENT;

	if (!head)
		return -EINVAL;

	mutex_lock(&xfrm6_protocol_mutex);
	for (pprev = head; (t = *pprev) != nullptr; pprev = &t->next) {
		if (t == handler) {
			*pprev = handler->next;
			ret = 0;
			break;
		}
	}
	if (!ret && !*head && inet6_del_protocol(netproto(protocol), protocol)) {
		pr_err("%s: can't remove protocol\n", __func__);
		ret = -EAGAIN;
	}
	mutex_unlock(&xfrm6_protocol_mutex);
	synchronize_net();
	return ret;
}

static const struct xfrm_input_afinfo xfrm6_input_afinfo = {
	.family = AF_INET6,
	.is_ipip = false,
	.callback = xfrm6_rcv_cb,
};

int xfrm6_protocol_init(void) { return xfrm_input_register_afinfo(&xfrm6_input_afinfo); }

void xfrm6_protocol_fini(void) { (void)xfrm_input_unregister_afinfo(&xfrm6_input_afinfo); }
