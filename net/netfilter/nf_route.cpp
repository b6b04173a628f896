// Re-routing after queueing: a packet given back at local-out whose
// routing inputs changed while it was queued needs a new route.
#include <zelvo/netfilter.h>
#include <zelvo/string.h>
#include <net/ip.h>
#include <net/nf_queue.h>
#include <net/nf_route.h>

// Decides whether a packet coming back from a queue needs a new route, and sends route lookups to
// the right family. IPv4 is compared here, while IPv6 goes through this RCU-protected table of
// operations.
const struct nf_ipv6_ops *nf_ipv6_ops;

int nf_reroute(struct sk_buff *skb, struct nf_queue_entry *entry)
{
	switch (entry->state.pf) {
	case NFPROTO_IPV4: {
		if (entry->state.hook != NF_INET_LOCAL_OUT)
			return 0;
		const struct ipv4_header *iph = ipv4_hdr(skb);
		const auto *rt_info = (const struct nf_queue_route_key4 *)nf_queue_entry_route_key(entry);
		// One difference is enough: a mark saved as 1 and now 2 triggers a new lookup.
		if (iph->tos != rt_info->tos || iph->daddr != rt_info->daddr || iph->saddr != rt_info->saddr ||
		    skb->mark != rt_info->mark)
			return ip_route_me_harder(entry->state.net, entry->state.sk, skb, 0);
		return 0;
	}
	case NFPROTO_IPV6: {
		const struct nf_ipv6_ops *v6ops = rcu_dereference(nf_ipv6_ops);
		// Without a reroute operation the packet keeps its old route.
		return v6ops && v6ops->reroute ? v6ops->reroute(skb, entry) : 0;
	}
	}
	return 0;
}

// An unknown family returns 0 and leaves *dst untouched.
int nf_route(struct net_namespace *net, struct dst_entry **dst, struct flowi *fl, bool strict, unsigned short family)
{
	switch (family) {
	case NFPROTO_IPV4:
		return nf_ip_route(net, dst, fl, strict);
	case NFPROTO_IPV6:
		return __nf_ip6_route(net, dst, fl, strict);
	}
	return 0;
}
