// IPsec's receive side for IPv4. ESP in UDP arrives here from sockets
// that asked for it; until the transforms are built it is dropped.
#include <net/udp.h>
#include <zelvo/skbuff.h>

int xfrm4_udp_encap_rcv(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
