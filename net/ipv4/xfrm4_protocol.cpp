// The ESP, AH and IPComp receivers of IPv4: loadable transform modules hook
// into one chain per protocol, tried by descending priority until one
// takes the packet. The protocol's slot in the IPv4 table is filled only
// while its chain has a handler, so IPv4 answers unknown IPsec protocols
// itself when nothing is loaded.
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/protocol.h>
#include <net/route.h>
#include <uapi/icmp.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>

// Keeps one handler list per protocol; the receive, completion and error paths walk the lists
// under RCU while registration and removal edit them under a mutex. Packets arrive through the
// IPv4 protocol table or through xfrm4_rcv_encap, and the first handler that answers anything but
// -EINVAL ends the walk. The table entry goes in after the first handler is linked and comes out
// once the list is empty. Removal then waits for readers that may still stand on the removed
// handler.
static struct xfrm4_protocol *esp4_handlers;
static struct xfrm4_protocol *ah4_handlers;
static struct xfrm4_protocol *ipcomp4_handlers;
static DEFINE_MUTEX(xfrm4_protocol_mutex);

// Gives the address of the list head, not the head itself, so registration can relink through it
// and readers can load it under RCU. Null marks a protocol without a list, and the callers test
// for it before dereferencing.
static struct xfrm4_protocol **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp4_handlers;
	case IPPROTO_AH:
		return &ah4_handlers;
	case IPPROTO_COMP:
		return &ipcomp4_handlers;
	}
	return nullptr;
}

#define for_each_protocol_rcu(head, handler) \
	for (handler = rcu_dereference(head); handler; handler = rcu_dereference(handler->next))

// Consumes the packet: after this call the receive paths return 0 and must not touch skb again.
static void xfrm4_unreachable(struct sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
}

int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	struct xfrm4_protocol **head = proto_handlers(protocol);
	struct xfrm4_protocol *handler;
	int ret;

	if (!head)
		return 0;
	// A positive result passes the completion on to the next handler; zero or a negative error
	// ends the walk and goes back to the caller.
	for_each_protocol_rcu(*head, handler) {
		ret = handler->cb_handler(skb, err);
		if (ret <= 0)
			return ret;
	}
	return 0;
}

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct xfrm4_protocol **head = proto_handlers((u8)nexthdr);
	struct xfrm4_protocol *handler;
	int ret;

	// The control block may hold bytes another layer left there, so the tunnel pointer is cleared
	// before a handler can mistake them for a tunnel.
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv4_header, daddr);

	// The list was chosen from the low 8 bits alone. A nexthdr of 306 truncates to 50, which is
	// ESP, and without the second test would reach the ESP handlers.
	if (!head || nexthdr != (u8)nexthdr) {
		xfrm4_unreachable(skb);
		return 0;
	}
	// A packet may come here before it was routed. One that cannot be routed is dropped without an
	// ICMP answer, unlike one no handler wants.
	if (!skb_dst(skb)) {
		const struct ipv4_header *iph = ipv4_hdr(skb);

		if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
			kfree_skb(skb);
			return 0;
		}
	}
	for_each_protocol_rcu(*head, handler) {
		ret = handler->input_handler(skb, nexthdr, spi, encap_type);
		if (ret != -EINVAL)
			return ret;
	}
	xfrm4_unreachable(skb);
	return 0;
}

static int xfrm4_chain_rcv(struct xfrm4_protocol *head, struct sk_buff *skb)
{
	struct xfrm4_protocol *handler;
	int ret;

	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
	for_each_protocol_rcu(head, handler) {
		ret = handler->handler(skb);
		if (ret != -EINVAL)
			return ret;
	}
	xfrm4_unreachable(skb);
	return 0;
}

static int xfrm4_chain_err(struct xfrm4_protocol *head, struct sk_buff *skb, u32 info)
{
	struct xfrm4_protocol *handler;

	// The first handler that returns 0 has dealt with the ICMP error; -ENOENT says none did.
	for_each_protocol_rcu(head, handler)
		if (!handler->err_handler(skb, info))
			return 0;
	return -ENOENT;
}

int xfrm4_esp_rcv(struct sk_buff *skb) { return xfrm4_chain_rcv(esp4_handlers, skb); }
int xfrm4_ah_rcv(struct sk_buff *skb) { return xfrm4_chain_rcv(ah4_handlers, skb); }
int xfrm4_ipcomp_rcv(struct sk_buff *skb) { return xfrm4_chain_rcv(ipcomp4_handlers, skb); }
int xfrm4_esp_err(struct sk_buff *skb, u32 info) { return xfrm4_chain_err(esp4_handlers, skb, info); }
int xfrm4_ah_err(struct sk_buff *skb, u32 info) { return xfrm4_chain_err(ah4_handlers, skb, info); }
int xfrm4_ipcomp_err(struct sk_buff *skb, u32 info) { return xfrm4_chain_err(ipcomp4_handlers, skb, info); }

// IPv4 input runs no policy check for these: the packet is still encrypted.
static const struct net_protocol esp4_protocol = {xfrm4_esp_rcv, xfrm4_esp_err, NET_PROTO_NO_POLICY};
static const struct net_protocol ah4_protocol = {xfrm4_ah_rcv, xfrm4_ah_err, NET_PROTO_NO_POLICY};
static const struct net_protocol ipcomp4_protocol = {xfrm4_ipcomp_rcv, xfrm4_ipcomp_err, NET_PROTO_NO_POLICY};

static const struct net_protocol *netproto(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp4_protocol;
	case IPPROTO_AH:
		return &ah4_protocol;
	case IPPROTO_COMP:
		return &ipcomp4_protocol;
	}
	return nullptr;
}

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol **pprev, *t;
	struct xfrm4_protocol **head = proto_handlers(protocol);
	bool add_netproto = false;

	if (!head)
		return -EINVAL;

	mutex_lock(&xfrm4_protocol_mutex);
	if (!*head)
		add_netproto = true;
	// Stops at the first lower priority, so with 30 and 10 listed a new 20 goes between them. An
	// equal priority fails with nothing changed, which keeps the order unambiguous.
	for (pprev = head; (t = *pprev) != nullptr; pprev = &t->next) {
		if (t->priority < handler->priority)
			break;
		if (t->priority == handler->priority) {
			mutex_unlock(&xfrm4_protocol_mutex);
			return -EEXIST;
		}
	}
	// The new handler's next pointer must be set before the publishing store, or a reader could
	// reach the handler and lose the rest of the list.
	handler->next = *pprev;
	rcu_assign_pointer(*pprev, handler);
	mutex_unlock(&xfrm4_protocol_mutex);

	if (add_netproto && inet_add_protocol(netproto(protocol), protocol)) {
		pr_err("%s: can't add protocol\n", __func__);
		return -EAGAIN;
	}
	return 0;
}

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol **pprev, *t;
	struct xfrm4_protocol **head = proto_handlers(protocol);
	int ret = -ENOENT;

	if (!head)
		return -EINVAL;

	mutex_lock(&xfrm4_protocol_mutex);
	// The removed handler keeps its own next pointer, so a reader standing on it still reaches the
	// end of the list.
	for (pprev = head; (t = *pprev) != nullptr; pprev = &t->next) {
		if (t == handler) {
			*pprev = handler->next;
			ret = 0;
			break;
		}
	}
	if (!ret && !*head && inet_del_protocol(netproto(protocol), protocol)) {
		pr_err("%s: can't remove protocol\n", __func__);
		ret = -EAGAIN;
	}
	mutex_unlock(&xfrm4_protocol_mutex);
	// Waits for receive paths that may still be inside the handler; the caller's module can go
	// away after this returns.
	synchronize_net();
	return ret;
}

static const struct xfrm_input_afinfo xfrm4_input_afinfo = {
	.family = AF_INET,
	.is_ipip = false,
	.callback = xfrm4_rcv_cb,
};

void xfrm4_protocol_init(void)
{
	// Start-up goes on without it, as with the other IPv4 IPsec tables.
	(void)xfrm_input_register_afinfo(&xfrm4_input_afinfo);
}
