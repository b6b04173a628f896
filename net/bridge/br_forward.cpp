// Forwarding and flooding. Until frames leave through ports, a frame
// handed here is consumed: the callers never keep one (local_rcv false).
#include <zelvo/br_private.h>

void br_forward(const struct net_bridge_port *, struct sk_buff *skb, bool local_rcv, bool)
{
	if (!local_rcv)
		kfree_skb(skb);
}

void br_flood_ports(struct net_bridge *, struct sk_buff *skb, enum br_pkt_type, bool local_rcv, bool, u16)
{
	if (!local_rcv)
		kfree_skb(skb);
}

void br_mdb_flood(struct net_bridge_mdb_entry *, struct sk_buff *skb, void *, bool local_rcv, bool)
{
	if (!local_rcv)
		kfree_skb(skb);
}
