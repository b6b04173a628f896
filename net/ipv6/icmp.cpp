// ICMPv6 error sending. The message building, rate limits and control
// sockets arrive with ICMPv6; until then no message leaves and the
// offending packet stays with the caller, as it always does.
#include <net/ipv6.h>

void icmp6_send(struct sk_buff *, u8, u8, u32, const struct in6_addr *, const struct inet6_skb_parm *) {}

// Drivers answer with the packet's own addresses: with no address
// translation on this host there is no source to undo, so the error goes
// out as it is, with an empty option record.
void icmpv6_ndo_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	struct inet6_skb_parm parm = {};

	icmp6_send(skb, type, code, info, nullptr, &parm);
}

/* ---- least form until ICMPv6 lands ---- */

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	icmp6_send(skb, type, code, info, nullptr, IP6CB(skb));
}

void icmpv6_param_prob_reason(struct sk_buff *skb, u8 code, int pos, enum skb_drop_reason reason)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos, nullptr, IP6CB(skb));
	kfree_skb_reason(skb, reason);
}

/* ---- least form until IPv6 output lands ---- */
#include <net/flow.h>
#include <zelvo/string.h>

void icmpv6_flow_init(const struct sock *, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	fl6->saddr = *saddr;
	fl6->daddr = *daddr;
	fl6->common.proto = NEXTHDR_ICMP;
	fl6->common.oif = oif;
	// The ICMPv6 type travels in the source-port slot of the key.
	fl6->sport = htons(type);
}
