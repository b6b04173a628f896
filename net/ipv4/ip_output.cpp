// IPv4 output. So far the header checksum that every writer of a header
// recomputes after changing it.
#include <net/ip.h>
#include <net/dst.h>
#include <zelvo/checksum.h>
#include <zelvo/byteorder.h>

void ip_send_check(struct ipv4_header *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

// Sending a locally built packet whose route is attached: the total length
// and checksum completed, then the route's output. A least form until the
// output road (netfilter's local-out hook, fragmentation) is built here.
int ip_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct ipv4_header *iph = ipv4_hdr(skb);
	struct dst_entry *dst = skb_dst(skb);

	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);
	skb->protocol = htons(0x0800);
	if (!dst) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dst->output(net, sk, skb);
}
