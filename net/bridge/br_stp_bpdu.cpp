// Spanning-tree BPDUs received through LLC. The protocol does not read
// them yet: a bridge without it keeps its ports forwarding.
#include <zelvo/br_private.h>
#include <net/llc.h>

void br_bpdu_rcv(const struct stp_proto *, struct sk_buff *skb, struct net_device *) { kfree_skb(skb); }
