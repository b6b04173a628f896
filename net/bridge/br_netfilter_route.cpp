// The route every bridge carries for netfilter code that runs on bridged
// frames and expects a route (for the MTU when refragmenting, say). It is
// never looked up, cached or freed: the bridge holds its only reference.
#include <zelvo/br_private.h>
#include <uapi/socket.h>
#include <net/dst.h>

static u32 br_netfilter_route_mtu(const struct dst_entry *dst) { return dst->dev->mtu; }

static u32 *br_netfilter_route_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }

static void br_netfilter_route_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32, bool) {}

static void br_netfilter_route_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

static struct neighbour *br_netfilter_route_neigh_lookup(const struct dst_entry *, struct sk_buff *, const void *)
{
	return nullptr;
}

struct dst_ops br_netfilter_route_ops = {
	.family = AF_INET,
	.mtu = br_netfilter_route_mtu,
	.cow_metrics = br_netfilter_route_cow_metrics,
	.update_pmtu = br_netfilter_route_update_pmtu,
	.redirect = br_netfilter_route_redirect,
	.neigh_lookup = br_netfilter_route_neigh_lookup,
};

void br_netfilter_route_init(struct net_bridge *br)
{
	struct dst_entry *dst = &br->netfilter_route.dst;

	rcuref_init(&dst->refcnt, 1);
	dst->dev = br->dev;
	dst_init_metrics(dst, br->netfilter_metrics, false);
	br->netfilter_metrics[RTAX_MTU - 1] = br->dev->mtu;
	dst->flags = DST_NOXFRM | DST_FAKE_RTABLE;
	// Last, so that nobody can ask for a copy of the metrics before they are written.
	dst->ops = &br_netfilter_route_ops;
}

// The operations keep no per-processor entry count here: nothing to release.
void br_netfilter_route_fini(void) {}
