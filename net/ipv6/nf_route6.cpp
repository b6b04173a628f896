// IPv6's route lookup for netfilter: the flow's output route through the
// IPv6 tables, with no socket. Strict keeps the lookup on the flow's
// output device, as a socket bound to it would.
#include <zelvo/errno.h>
#include <net/nf_route.h>
#include <net/flow.h>
#include <net/ip6_route.h>
#include <net/dst.h>

int __nf_ip6_route(struct net_namespace *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	struct flowi6 *fl6 = &fl->u.ip6;
	struct rt6_info *rt = ip6_route_output_flags(net, nullptr, fl6, strict && fl6->common.oif ? RT6_LOOKUP_F_IFACE : 0);
	int err = rt->dst.error;

	if (err) {
		dst_release(&rt->dst);
		return err;
	}
	*dst = &rt->dst;
	return 0;
}
