// IPv6 route entries: the cache entries a lookup hands to packets, made
// from a FIB entry and one of its next hops; the special entries of every
// namespace with their packet handlers; the release of a route's own next
// hop; the route message a dump or a change notification writes; and the
// start-up that brings the tables up.
#include <zelvo/mroute6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_stats.h>
#include <net/if_inet6.h>
#include <net/ipv6_service.h>
#include <net/neighbour.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/snmp.h>
#include <net/drop_reasons.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/dst.h>
#include <net/nexthop.h>
#include <net/inetpeer.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/flow_dissector.h>
#include <zelvo/jhash.h>
#include <zelvo/capability.h>
#include <zelvo/printk.h>
#include <uapi/netlink_numbers.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/jiffies.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/spinlock.h>
#include <zelvo/module.h>
#include <uapi/rtnetlink.h>
#include <uapi/if.h>
#include <net/ip_fib.h>
#include <zelvo/preempt.h>
#include <zelvo/cred.h>
#include <zelvo/kernel.h>
#include <zelvo/user_namespace.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sysctl.h>

// Finds the route an IPv6 packet takes and maintains the routes it is found among. A lookup walks
// a FIB table to a node, picks a route and next hop into a fib6_lookup_result, spreads multipath
// flows by hash, and turns the result into an rt6_info: an exception, a per-processor copy, a new
// clone or the no-route entry. Netlink and ioctl requests become a fib6_route_request, are built
// into a fib6_info and go into or out of the tree under the table's lock. Lookups read under RCU,
// and an entry holds a reference to its FIB entry, so a route can leave the tree while packets
// still use it.
const struct fib6_info fib6_null_entry_template = {
	.refcnt = REFCOUNT_INIT(1),
	.metrics = (struct dst_metric_block *)&dst_default_metrics,
	.flags = RTF_REJECT | RTF_NONEXTHOP,
	.metric = 0xffffffff,
	.protocol = RTPROT_KERNEL,
	.type = RTN_UNREACHABLE,
};


/* ---- Route entries ---- */

static struct kmem_cache *ip6_dst_cachep;
// Entries that no table or per-processor slot owns are listed here, so that a device going away
// can find them. One lock covers both lists: head for entries in use, and quarantine for those
// rt6_uncached_flush_dev has moved to the blackhole device.
struct rt6_uncached_list ip6_uncached_routes;

// Seventeen zero metrics the special entries share, never written.
static const struct dst_metric_block ip6_special_metrics = {};

static inline struct net_namespace *rt6_net(const struct rt6_info *rt) { return dev_net(rt->dst.dev); }

// The packet's destination, from its IPv6 header.
static const struct in6_addr *rt6_packet_daddr(const struct sk_buff *skb)
{
	// The destination follows 8 bytes of fixed fields and the 16-byte source address.
	return (const struct in6_addr *)(skb_network_header(skb) + 24);
}

static bool rt6_addr_unspecified(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

// Allocates an entry with one reference, owned by the caller, and with the forced-check state that
// makes holders revalidate it through rt6_entry_check. Everything past the embedded dst starts as
// zero, so origin, rt6i_idev and sernum read as unset until rt6_entry_fill or the caller sets
// them. Returns null when dst_alloc does.
struct rt6_info *ip6_dst_alloc(struct net_namespace *net, struct net_device *dev, int flags)
{
	auto *rt = (struct rt6_info *)dst_alloc(net->ipv6.ip6_route_entry_ops, dev, 1, DST_OBSOLETE_FORCE_CHK,
						(u16)flags);
	if (!rt)
		return nullptr;
	// dst_alloc has already set up the dst at the start of the object. Clearing from offset 0
	// would wipe its operations, device and reference count.
	memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
	atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
	return rt;
}
EXPORT_SYMBOL(ip6_dst_alloc);

// The list takes no reference of its own; rt6_entry_destroy unlinks the entry before its memory
// goes. A set uncached_list also makes rt6_entry_check apply the tests for unowned entries, and a
// non-empty link tells ip6_route_output_flags that the caller already has a reference.
void rt6_uncached_link(struct rt6_info *rt)
{
	struct rt6_uncached_list *ul = &ip6_uncached_routes;

	rt->dst.uncached_list = &ul->head;
	spin_lock_bh(&ul->lock);
	list_add_tail(&rt->dst.uncached_link, &ul->head);
	spin_unlock_bh(&ul->lock);
}

void rt6_uncached_unlink(struct rt6_info *rt)
{
	// Entries that were never linked skip the lock, which relies on the link being an initialised,
	// empty list from the start. list_del_init leaves it empty again, so a second call does
	// nothing.
	if (!list_empty(&rt->dst.uncached_link)) {
		spin_lock_bh(&ip6_uncached_routes.lock);
		list_del_init(&rt->dst.uncached_link);
		spin_unlock_bh(&ip6_uncached_routes.lock);
	}
}

// Detaches an entry from its FIB entry; the exchange makes the drop happen once.
void rt6_origin_drop(struct rt6_info *rt)
{
	struct fib6_info *from = xchg(&rt->origin, (struct fib6_info *)nullptr);

	fib6_info_release(from);
}

// Maps a reject type to the error kept in dst.error. rt6_lookup treats a non-zero value as no
// route, and ip6_route_msg_get returns it to the requester. Types that do not reject give 0.
static int rt6_reject_error(u8 type)
{
	switch (type) {
	case RTN_BLACKHOLE:
	case RTN_NAT:
	case RTN_XRESOLVE:
		return -EINVAL;
	case RTN_UNREACHABLE:
		return -EHOSTUNREACH;
	case RTN_PROHIBIT:
	case RTN_POLICY_FAILED:
		return -EACCES;
	case RTN_THROW:
		return -EAGAIN;
	default:
		return 0;
	}
}

// Chooses what happens to packets that carry the entry: reject results get handlers that drop, the
// rest get local delivery, multicast input or forwarding on input and ip6_output on output. The
// result's flags and type decide, not the route's own, because a blackhole next-hop object turns
// an ordinary route into a reject. A result that does not reject must have a next hop, since its
// tunnel state is read.
static void rt6_set_handlers(struct rt6_info *rt, const struct fib6_lookup_result *res)
{
	struct fib6_info *f6i = res->f6i;

	if (res->result_flags & RTF_REJECT) {
		rt->dst.error = (s16)rt6_reject_error(res->result_type);
		switch (res->result_type) {
		case RTN_BLACKHOLE:
			rt->dst.input = ip6_blackhole_input;
			rt->dst.output = dst_discard_out;
			break;
		case RTN_PROHIBIT:
			rt->dst.input = ip6_prohibit_input;
			rt->dst.output = ip6_prohibit_output;
			break;
		case RTN_POLICY_FAILED:
			rt->dst.input = ip6_policy_failed_input;
			rt->dst.output = ip6_policy_failed_output;
			break;
		default:
			rt->dst.input = ip6_noroute_input;
			rt->dst.output = ip6_noroute_output;
			break;
		}
		return;
	}
	rt->dst.error = 0;
	rt->dst.output = ip6_output;
	if (res->result_type == RTN_LOCAL || res->result_type == RTN_ANYCAST)
		rt->dst.input = ip6_input;
	else if (ipv6_addr_type(&f6i->dst.addr) & IPV6_ADDR_MULTICAST)
		rt->dst.input = ip6_mc_input;
	else
		rt->dst.input = ip6_forward;
	if (res->nh->common.nhc_lwtstate) {
		struct lwtunnel_state *lws = res->nh->common.nhc_lwtstate;

		rt->dst.lwt = lws;
		// The entry holds its own reference to the tunnel state. Where the tunnel redirects a
		// direction, the handler chosen above is saved in the state and the tunnel's handler takes
		// its place, so this must come after the ordinary handlers are set.
		atomic_inc(&lws->refcnt);
		if (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
			lws->saved_output = rt->dst.output;
			rt->dst.output = lwtunnel_output;
		}
		if (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
			lws->saved_input = rt->dst.input;
			rt->dst.input = lwtunnel_input;
		}
	}
	rt->dst.last_use = jiffies;
}

// Shares the FIB entry's metrics read-only; a block of its own is counted.
static void rt6_share_metrics(struct rt6_info *rt, struct fib6_info *from)
{
	// The metrics word carries flag bits next to the pointer. The default block is static and is
	// shared without counting; rt6_entry_destroy relies on the REFCOUNTED bit to know whether it
	// has a reference to give back.
	unsigned long m = (unsigned long)from->metrics->metrics | DST_METRICS_READ_ONLY;

	if (from->metrics != &dst_default_metrics) {
		refcount_inc(&from->metrics->refcnt);
		m |= DST_METRICS_REFCOUNTED;
	}
	rt->dst.metrics = m;
}

// Copies a lookup result into a new entry: handlers, keys, gateway, flags and metrics. It takes
// over, as origin, the reference on the FIB entry that the caller obtained, so callers must hold
// one before the call and must not release it afterwards. The device's IPv6 record gets a
// reference of its own and stays null if the device has none.
void rt6_entry_fill(struct rt6_info *rt, const struct fib6_lookup_result *res)
{
	struct fib6_info *f6i = res->f6i;
	struct net_device *dev = res->nh ? res->nh->common.nhc_dev : nullptr;

	rt6_set_handlers(rt, res);
	rt->dst_key = f6i->dst;
	if (dev) {
		rt->rt6i_idev = __in6_dev_get(dev);
		if (rt->rt6i_idev)
			in6_dev_hold(rt->rt6i_idev);
	}
	rt->route_flags = res->result_flags;
	if (res->nh && res->nh->common.nhc_gw_family) {
		rt->gateway_addr = res->nh->common.nhc_gw.ipv6;
		rt->route_flags |= RTF_GATEWAY;
	}
	// The entry starts without an expiry of its own. The route's lifetime is read through origin
	// instead, so a later extension of the route also reaches entries made before it.
	rt->route_flags &= ~RTF_EXPIRES;
	rt->origin = f6i;
	rt6_share_metrics(rt, f6i);
	rt->src_key = f6i->src;
}

static int rt6_entry_dst_flags(const struct fib6_info *f6i)
{
	return (f6i->dst_nocount ? DST_UNCOUNTED : 0) | (f6i->dst_nopolicy ? DST_SKIP_POLICY : 0);
}

// Local and anycast routes deliver through the layer-3 master or loopback.
static struct net_device *rt6_entry_device(const struct fib6_lookup_result *res)
{
	struct net_device *dev = res->nh->common.nhc_dev;

	if (res->result_flags & (RTF_LOCAL | RTF_ANYCAST)) {
		int t = ipv6_addr_type(&res->f6i->dst.addr);

		// An address on a layer-3 slave is delivered through its master. Multicast, link-local and
		// loopback addresses fall to the second branch and use the namespace's loopback. If the
		// master cannot be found, the device itself is returned.
		if (netif_is_l3_slave(dev) && !(t & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK))) {
			int master = l3mdev_master_ifindex_rcu(dev);
			struct net_device *m = master ? dev_get_by_index_rcu(dev_net(dev), master) : nullptr;

			if (m) {
				// dev_get_by_index_rcu takes no reference; the entry takes its own.
				return m;
			}
		} else if (!netif_is_l3_master(dev)) {
			dev = dev_net(dev)->loopback;
		}
	}
	return dev;
}

// The namespace keeps its own reference on the no-route entry, so taking another one is expected
// to succeed. A failure points to a counting error and only warns.
static struct rt6_info *rt6_noroute_ref(struct net_namespace *net)
{
	struct rt6_info *nr = net->ipv6.ip6_entry_noroute;

	WARN_ON(!dst_hold_live(&nr->dst));
	return nr;
}

// Makes an entry for a finished lookup and always gives the caller something to use: when the FIB
// entry is already being freed or memory is short, that is the no-route entry, also with a
// reference. res->nh must be set.
struct rt6_info *rt6_entry_for_result(const struct fib6_lookup_result *res)
{
	struct fib6_info *f6i = res->f6i;
	struct net_device *dev = res->nh->common.nhc_dev;
	struct rt6_info *rt;

	// Under RCU the FIB entry's memory is still there, but its count may have reached zero, and
	// such a count must not be raised again. The reference taken here passes to the new entry, or
	// is given back if the allocation fails.
	if (!refcount_inc_not_zero(&f6i->refcnt))
		goto fallback;
	rt = ip6_dst_alloc(dev_net(dev), dev, 0);
	if (!rt) {
		fib6_info_release(f6i);
		goto fallback;
	}
	rt6_entry_fill(rt, res);
	return rt;

fallback:
	return rt6_noroute_ref(dev_net(dev));
}

// Makes an entry for one destination out of a route for a prefix, with the key narrowed to 128
// bits. RTF_CACHE marks it: rt6_nexthop_addr then uses the key as the neighbour address when there
// is no gateway, and a link failure removes the clone. Null means the FIB entry is going away or
// memory is short, and no reference is left behind.
struct rt6_info *rt6_clone_alloc(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
				 const struct in6_addr *saddr)
{
	struct fib6_info *f6i = res->f6i;
	struct net_device *dev;
	struct rt6_info *rt;

	if (!refcount_inc_not_zero(&f6i->refcnt))
		return nullptr;
	dev = rt6_entry_device(res);
	rt = ip6_dst_alloc(dev_net(dev), dev, 0);
	if (!rt) {
		fib6_info_release(f6i);
		return nullptr;
	}
	rt6_entry_fill(rt, res);
	rt->route_flags |= RTF_CACHE;
	rt->dst_key.addr = *daddr;
	rt->dst_key.plen = 128;
	if (!(res->nh->common.nhc_gw_family) && !(res->result_flags & RTF_NONEXTHOP)) {
		// On a directly connected prefix, the address equal to the prefix itself is the subnet's
		// router anycast address. For a /64 route that is the destination whose lower 64 bits are
		// zero. A /128 route is excluded because there any match is equal to the prefix.
		if (f6i->dst.plen != 128 && ipv6_addr_same(&f6i->dst.addr, daddr))
			rt->route_flags |= RTF_ANYCAST;
		// The source narrows the key only on routes that select by source. Otherwise the key keeps
		// the route's own source prefix from rt6_entry_fill.
		if (f6i->src.plen && saddr) {
			rt->src_key.addr = *saddr;
			rt->src_key.plen = 128;
		}
	}
	return rt;
}

// Makes the copy that one processor shares among all destinations of the route, so the key stays
// the route's prefix. The route generation is recorded only for next-hop objects, which can change
// without the route's tree node changing, so that the node's serial number alone would not show
// it. A sernum of 0 means that this test is not used.
struct rt6_info *rt6_cpu_copy_alloc(const struct fib6_lookup_result *res)
{
	struct fib6_info *f6i = res->f6i;
	struct net_device *dev;
	struct rt6_info *rt;

	if (!refcount_inc_not_zero(&f6i->refcnt))
		return nullptr;
	dev = rt6_entry_device(res);
	rt = ip6_dst_alloc(dev_net(dev), dev, rt6_entry_dst_flags(f6i) | DST_UNCOUNTED);
	if (!rt) {
		fib6_info_release(f6i);
		return nullptr;
	}
	rt6_entry_fill(rt, res);
	rt->route_flags |= RTF_PCPU;
	if (f6i->nh)
		rt->sernum = atomic_read(&dev_net(dev)->ipv6.route_generation);
	return rt;
}

// Turns a pointer found under RCU into a counted one. If the entry is already dying, *prt becomes
// the no-route entry with a reference, or null without a namespace, and the result is false.
// Callers that pass a namespace may therefore ignore the result and still have a usable entry.
bool rt6_hold_or_noroute(struct net_namespace *net, struct rt6_info **prt)
{
	struct rt6_info *rt = *prt;

	if (dst_hold_live(&rt->dst))
		return true;
	*prt = net ? rt6_noroute_ref(net) : nullptr;
	return false;
}

static bool fib6_entry_expired(const struct fib6_info *f6i)
{
	return (f6i->flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires);
}

// An expiry on the entry itself decides alone. Without one the entry follows its FIB entry, and
// also counts as expired once its obsolete state has left the forced-check value. With neither it
// does not expire.
bool rt6_entry_expired(const struct rt6_info *rt)
{
	struct fib6_info *from = rcu_dereference_raw(rt->origin);

	if (rt->route_flags & RTF_EXPIRES)
		return time_after(jiffies, rt->dst.expires);
	if (from)
		return rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK || fib6_entry_expired(from);
	return false;
}

// The FIB entry still stands where the cookie saw it.
static bool fib6_entry_current(const struct fib6_info *f6i, u32 cookie)
{
	// A null node means that the route has left the tree. The cookie is the node's serial number
	// from rt6_get_cookie, so any change that renews the number makes holders look up again, even
	// when their own route is still there.
	struct fib6_node *fn = rcu_dereference_raw(f6i->node);

	return fn && (u32)fn->sernum == cookie;
}

// Tells a holder, such as a socket, whether its entry may still be used: dst comes back if so,
// null if a new lookup is needed. References are not touched. An entry with a generation number is
// judged by that alone; any other fails as soon as it has no FIB entry.
struct dst_entry *rt6_entry_check(struct dst_entry *dst, u32 cookie)
{
	auto *rt = (struct rt6_info *)dst;
	struct dst_entry *ret = nullptr;
	struct fib6_info *from;

	if (rt->sernum)
		return rt->sernum == atomic_read(&rt6_net(rt)->ipv6.route_generation) ? dst : nullptr;
	rcu_read_lock();
	from = rcu_dereference(rt->origin);
	if (!from)
		goto out;
	// Per-processor copies and unowned entries are tested for both lifetimes and for a changed
	// obsolete state. Cached clones go through rt6_entry_expired, where an expiry of their own
	// takes the place of the route's.
	if ((rt->route_flags & RTF_PCPU) || dst->uncached_list) {
		if ((rt->route_flags & RTF_EXPIRES) && time_after(jiffies, dst->expires))
			goto out;
		if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || !fib6_entry_current(from, cookie) ||
		    fib6_entry_expired(from))
			goto out;
	} else if (!fib6_entry_current(from, cookie) || rt6_entry_expired(rt)) {
		goto out;
	}
	ret = dst;
out:
	rcu_read_unlock();
	return ret;
}

// Gives the value to pass to rt6_entry_check later. It has to be read when the entry is obtained,
// because a cookie read after a change already contains that change and would hide it. A route
// that has left the tree gives 0.
u32 rt6_get_cookie(const struct rt6_info *rt)
{
	struct fib6_info *from;
	u32 cookie = 0;

	if (rt->sernum)
		return (u32)rt->sernum;
	rcu_read_lock();
	from = rcu_dereference(rt->origin);
	if (from && from->node)
		cookie = (u32)rcu_dereference(from->node)->sernum;
	rcu_read_unlock();
	return cookie;
}

// The TCP segment size to announce: the MTU less 60 bytes for the 40-byte IPv6 and 20-byte TCP
// headers. An MTU of 1500 gives 1440. An MTU of 1260 gives 1200, which the default minimum raises
// to 1220. An MTU of 60 or less counts as 0 instead of wrapping around.
u32 rt6_entry_advmss(const struct dst_entry *dst)
{
	struct net_namespace *net = dev_net(dst->dev);
	unsigned int mtu = dst->ops->mtu(dst);

	mtu = mtu > 60 ? mtu - 60 : 0;
	if (mtu < (unsigned int)net->ipv6.ip6_rt_min_advmss)
		mtu = (unsigned int)net->ipv6.ip6_rt_min_advmss;
	// Above the largest non-jumbo segment the peer is told "any".
	if (mtu > 65535 - 20)
		mtu = 65535;
	return mtu;
}

// The tunnel's head room comes off an MTU it does not swallow.
u32 rt6_tunnel_headroom_cut(const struct lwtunnel_state *lws, u32 mtu)
{
	if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
	    mtu > lws->headroom)
		mtu -= lws->headroom;
	return mtu;
}

// An MTU metric on the entry wins. Without one the device's IPv6 setting is used, or 1280, the
// smallest MTU IPv6 allows on a link, when the device has no IPv6 record. The tunnel's head room
// comes off whichever value was found.
u32 rt6_entry_mtu(const struct dst_entry *dst)
{
	u32 mtu = dst_metric_raw(dst, RTAX_MTU);

	if (!mtu) {
		struct inet6_dev *idev;

		rcu_read_lock();
		idev = __in6_dev_get(dst->dev);
		mtu = idev ? (u32)idev->cnf.mtu : 1280;
		rcu_read_unlock();
	}
	return rt6_tunnel_headroom_cut(dst->lwt, mtu);
}

// Runs when the entry is about to be freed and returns what it holds: metrics, its place on the
// uncached list, the device record and the FIB entry.
void rt6_entry_destroy(struct dst_entry *dst)
{
	auto *rt = (struct rt6_info *)dst;
	struct inet6_dev *idev = rt->rt6i_idev;

	// There are three cases. A counted block is freed by its last user. A block without the
	// read-only bit is a private copy from rt6_entry_cow_metrics and is freed outright. A
	// read-only block without a count is static and left alone. container_of leads from the first
	// metric back to the block that was allocated.
	if (dst->metrics & DST_METRICS_REFCOUNTED) {
		auto *p = container_of(dst_metrics_ptr(dst), struct dst_metric_block, metrics[0]);

		if (p != &dst_default_metrics && refcount_dec_and_test(&p->refcnt))
			kfree(p);
	} else if (!(dst->metrics & DST_METRICS_READ_ONLY)) {
		// A copy written by this entry alone.
		kfree(container_of(dst_metrics_ptr(dst), struct dst_metric_block, metrics[0]));
	}
	// With the static defaults back in place, the pointer no longer leads to a block that may just
	// have been freed.
	dst->metrics = (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY;
	rt6_uncached_unlink(rt);
	if (idev) {
		rt->rt6i_idev = nullptr;
		in6_dev_put(idev);
	}
	rt6_origin_drop(rt);
}

// Runs while the entry can still be in use. Its IPv6 record moves to the blackhole device, so the
// departing device's record can be freed, and dropping the origin lets the FIB entry go as well,
// without waiting for the last holder of the entry.
void rt6_entry_ifdown(struct dst_entry *dst, struct net_device *)
{
	auto *rt = (struct rt6_info *)dst;
	struct inet6_dev *idev = rt->rt6i_idev;

	if (idev && idev->dev != blackhole_netdev) {
		struct inet6_dev *bh = blackhole_netdev ? __in6_dev_get(blackhole_netdev) : nullptr;

		// The new record is held and stored before the old one is released, so the field does not
		// point to a record whose reference is already gone.
		if (bh)
			in6_dev_hold(bh);
		rt->rt6i_idev = bh;
		in6_dev_put(idev);
	}
	rt6_origin_drop(rt);
}

// Written copies of metrics are private to the entry, never shared.
static u32 *rt6_entry_cow_metrics(struct dst_entry *dst, unsigned long old)
{
	return dst_cow_metrics_generic(dst, old);
}

// The next-hop address of an entry for a destination.
static const struct in6_addr *rt6_nexthop_addr(const struct rt6_info *rt, struct sk_buff *skb,
					       const void *daddr)
{
	const struct in6_addr *p = nullptr;

	// A gateway is resolved in place of the destination, and a cached clone stands for one
	// address, its key. Other entries cover many destinations, so the address has to come from the
	// caller, or from the packet when the address chosen here is unset.
	if (rt->route_flags & RTF_GATEWAY)
		p = &rt->gateway_addr;
	else if (rt->route_flags & RTF_CACHE)
		p = &rt->dst_key.addr;
	else
		p = (const struct in6_addr *)daddr;
	if (p && !rt6_addr_unspecified(p))
		return p;
	if (skb)
		return rt6_packet_daddr(skb);
	return (const struct in6_addr *)daddr;
}

// The neighbour table of IPv6, once neighbour discovery provides it.
struct neigh_table *rt6_nd_table(void) { return ipv6_stub->nd_tbl; }

// Returns the neighbour with a reference for the caller and creates it when it is missing.
// Creation errors become null, and null is also the answer while neighbour discovery has not
// provided its table.
static struct neighbour *rt6_entry_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	auto *rt = (const struct rt6_info *)dst;
	const struct in6_addr *key = rt6_nexthop_addr(rt, skb, daddr);
	struct neigh_table *tbl = rt6_nd_table();
	struct neighbour *n;

	if (!tbl || !key)
		return nullptr;
	n = neigh_lookup(tbl, key, dst->dev);
	if (n)
		return n;
	n = __neigh_create(tbl, key, dst->dev, true);
	return IS_ERR(n) ? nullptr : n;
}

// Notes that the next hop has just been shown to work. Only a neighbour that already exists is
// touched; none is created. Devices without address resolution and multicast addresses have
// nothing to confirm.
static void rt6_entry_confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	auto *rt = (const struct rt6_info *)dst;
	const struct in6_addr *key = rt6_nexthop_addr(rt, nullptr, daddr);
	struct neigh_table *tbl = rt6_nd_table();
	struct neighbour *n;

	if (!key || !tbl || (dst->dev->flags & (IFFLAG_NOARP | IFFLAG_LOOPBACK)) ||
	    (ipv6_addr_type(key) & IPV6_ADDR_MULTICAST))
		return;
	n = neigh_lookup(tbl, key, dst->dev);
	if (n) {
		WRITE_ONCE(n->confirmed_at, jiffies);
		neigh_release(n);
	}
}

static void rt6_entry_link_failure(struct sk_buff *skb)
{
	auto *rt = (struct rt6_info *)skb_dst(skb);

	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
	if (!rt)
		return;
	rcu_read_lock();
	// A clone is removed; the temporary reference keeps it alive while rt6_clone_remove takes it
	// out. For a default route nothing is deleted: the node's serial number becomes -1, which no
	// longer matches the cookies handed out, so holders look up again and may get another router.
	if (rt->route_flags & RTF_CACHE) {
		if (dst_hold_live(&rt->dst)) {
			rt6_clone_remove(rt);
			dst_release(&rt->dst);
		}
	} else {
		struct fib6_info *from = rcu_dereference(rt->origin);
		struct fib6_node *fn = from ? rcu_dereference(from->node) : nullptr;

		if (fn && (rt->route_flags & RTF_DEFAULT))
			fn->sernum = -1;
	}
	rcu_read_unlock();
}

// The caller's reference comes back only with a non-null result. Otherwise it is released here,
// and the caller has to look up again.
static struct dst_entry *rt6_entry_negative_advice(struct dst_entry *dst)
{
	auto *rt = (struct rt6_info *)dst;

	// A live cached clone stays; everything else is given up by the socket.
	if (rt->route_flags & RTF_CACHE) {
		if (!rt6_entry_expired(rt))
			return dst;
		rt6_clone_remove(rt);
	}
	dst_release(dst);
	return nullptr;
}

static void rt6_entry_gc(struct dst_ops *ops);

// A model: rt6_net_setup copies it for each namespace, so each has its own entry count and
// gc_thresh. ipv6_route_setup fills in kmem_cachep, which has to happen before the first copy is
// made.
struct dst_ops ip6_route_entry_ops_model = {
	.family = AF_INET6,
	.gc_thresh = 1024,
	.gc = rt6_entry_gc,
	.check = rt6_entry_check,
	.default_advmss = rt6_entry_advmss,
	.mtu = rt6_entry_mtu,
	.cow_metrics = rt6_entry_cow_metrics,
	.destroy = rt6_entry_destroy,
	.ifdown = rt6_entry_ifdown,
	.negative_advice = rt6_entry_negative_advice,
	.link_failure = rt6_entry_link_failure,
	.update_pmtu = rt6_entry_update_pmtu,
	.redirect = rt6_entry_redirect,
	// IPsec output sends through it once the last SA of a bundle is applied.
	.local_out = __ip6_local_out,
	.neigh_lookup = rt6_entry_neigh_lookup,
	.confirm_neigh = rt6_entry_confirm_neigh,
};

// The operations of entries made by ip6_blackhole_copy. Path MTU and redirect updates go to the
// generic blackhole functions, so nothing learned from the network changes such an entry.
struct dst_ops ip6_blackhole_entry_ops = {
	.family = AF_INET6,
	.check = rt6_entry_check,
	.default_advmss = rt6_entry_advmss,
	.mtu = dst_blackhole_mtu,
	.cow_metrics = rt6_entry_cow_metrics,
	.destroy = rt6_entry_destroy,
	.update_pmtu = dst_blackhole_update_pmtu,
	.redirect = dst_blackhole_redirect,
	.neigh_lookup = rt6_entry_neigh_lookup,
};

/* ---- The special entries' packet handlers ---- */

static void rt6_count(struct net_namespace *net, ipv6_mib field)
{
	ip6_stats_inc(net, nullptr, field);
}

// The common end of the reject handlers: it counts the drop, answers with an ICMPv6 Destination
// Unreachable of the given code and frees the packet. skb->dev must be set, which is why the
// output handlers first copy it from the route. The 0 returned means that the packet has been
// consumed.
static int ip6_noroute_drop(struct sk_buff *skb, u8 code, bool input)
{
	struct dst_entry *dst = skb_dst(skb);
	// Read before the packet's route may be dropped further down, since the route's device is
	// where the namespace comes from.
	struct net_namespace *net = dev_net(dst->dev);
	enum skb_drop_reason reason;

	// The per-device counters arrive with the IPv6 device statistics; the namespace counts now.
	if (input) {
		if (rt6_addr_unspecified(rt6_packet_daddr(skb))) {
			rt6_count(net, ipv6_mib::InAddrErrors);
			reason = DROP_REASON_IP_INADDRERRORS;
		} else {
			rt6_count(net, ipv6_mib::InNoRoutes);
			reason = DROP_REASON_IP_INNOROUTES;
		}
	} else {
		rt6_count(net, ipv6_mib::OutNoRoutes);
		reason = DROP_REASON_IP_OUTNOROUTES;
	}
	if (netif_is_l3_master(skb->dev))
		skb_dst_drop(skb);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb_reason(skb, reason);
	return 0;
}

int ip6_noroute_input(struct sk_buff *skb) { return ip6_noroute_drop(skb, ICMPV6_NOROUTE, true); }
int ip6_prohibit_input(struct sk_buff *skb) { return ip6_noroute_drop(skb, ICMPV6_ADM_PROHIBITED, true); }
int ip6_policy_failed_input(struct sk_buff *skb) { return ip6_noroute_drop(skb, ICMPV6_POLICY_FAIL, true); }

int ip6_noroute_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_noroute_drop(skb, ICMPV6_NOROUTE, false);
}

int ip6_prohibit_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_noroute_drop(skb, ICMPV6_ADM_PROHIBITED, false);
}

int ip6_policy_failed_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_noroute_drop(skb, ICMPV6_POLICY_FAIL, false);
}

int ip6_blackhole_input(struct sk_buff *skb) { return dst_discard_out(&init_net, skb->sk, skb); }

// Gives a holder an entry with the keys, gateway and metrics of a real route whose handlers
// discard everything. The reference on dst_orig is consumed whether the copy succeeds or not, so
// the caller must go on with the result or its error pointer. The copy has no origin and so fails
// rt6_entry_check.
struct dst_entry *ip6_blackhole_copy(struct net_namespace *net, struct dst_entry *dst_orig)
{
	auto *ort = (struct rt6_info *)dst_orig;
	struct net_device *lo = net->loopback;
	struct rt6_info *rt;
	u32 *m;

	rt = (struct rt6_info *)dst_alloc(&ip6_blackhole_entry_ops, lo, 1, DST_OBSOLETE_DEAD, 0);
	if (!rt) {
		dst_release(dst_orig);
		return (struct dst_entry *)ERR_PTR(-ENOMEM);
	}
	memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
	atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
	rt->dst.use = 1;
	rt->dst.input = ip6_blackhole_input;
	rt->dst.output = dst_discard_out;
	// Writing goes through the copy-on-write path, so the values land in a block private to this
	// entry and the original's shared metrics stay as they are. Without memory for a block the
	// entry keeps the metrics it was allocated with.
	m = dst_metrics_write_ptr(&rt->dst);
	if (m)
		memcpy(m, dst_metrics_ptr(dst_orig), RTAX_MAX * sizeof(u32));
	rt->rt6i_idev = lo ? __in6_dev_get(lo) : nullptr;
	if (rt->rt6i_idev)
		in6_dev_hold(rt->rt6i_idev);
	rt->gateway_addr = ort->gateway_addr;
	// A per-processor mark would claim a slot in a next hop, and this copy has none.
	rt->route_flags = ort->route_flags & ~RTF_PCPU;
	rt->dst_key = ort->dst_key;
	rt->src_key = ort->src_key;
	dst_release(dst_orig);
	return &rt->dst;
}

// Makes a one-off route for an ICMPv6 message that must leave through dev, without asking the
// tables: the destination is its own gateway. No table owns the entry, so it goes on the uncached
// list. xfrm_lookup has the last word and may answer with another dst or an error pointer.
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
	struct net_namespace *net = dev_net(dev);
	struct inet6_dev *idev;
	struct rt6_info *rt;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev)
		in6_dev_hold(idev);
	rcu_read_unlock();
	if (unlikely(!idev))
		return (struct dst_entry *)ERR_PTR(-ENODEV);
	rt = ip6_dst_alloc(net, dev, 0);
	if (unlikely(!rt)) {
		in6_dev_put(idev);
		return (struct dst_entry *)ERR_PTR(-ENOMEM);
	}
	rt->dst.input = ip6_input;
	rt->dst.output = ip6_output;
	rt->gateway_addr = fl6->daddr;
	rt->dst_key.addr = fl6->daddr;
	rt->dst_key.plen = 128;
	// The reference taken above passes to the entry here, and rt6_entry_destroy gives it back.
	// That is why only the failed allocation releases it in this function.
	rt->rt6i_idev = idev;
	// Hop limit 0: the device's setting decides when the message is built.
	u32 *m = dst_metrics_write_ptr(&rt->dst);
	if (m)
		m[RTAX_HOPLIMIT - 1] = 0;
	rt6_uncached_link(rt);
	return xfrm_lookup(net, &rt->dst, (const struct flowi *)fl6, nullptr, 0);
}

/* ---- Lookups ---- */

// The member record of a nexthop object as an IPv6 next hop.
static struct fib6_nh *rt6_object_nh(struct nexthop *nh, int i)
{
	// A nexthop object can also have members of another family. They give null, which callers have
	// to test for.
	struct fib_nh_common *nhc = nexthop_fib_nhc(nh, i);

	return nhc->nhc_family == AF_INET6 ? container_of(nhc, struct fib6_nh, common) : nullptr;
}

static bool rt6_dev_ignores_linkdown(const struct net_device *dev)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	return !idev || idev->cnf.ignore_routes_with_linkdown;
}

// 2 for the wanted (or any) interface, 0 for another, -1 when the interface is required.
static int rt6_nh_score(const struct fib6_nh *nh, int oif, int strict)
{
	if (!oif || nh->common.nhc_dev->ifindex == oif)
		return 2;
	return (strict & RT6_LOOKUP_F_IFACE) ? -1 : 0;
}

// What a walk over the routes of a node carries from one candidate to the next. res holds the best
// candidate so far.
struct rt6_select_state {
	int oif;
	int strict;
	// Score of the present match. It starts at -1, so a candidate with score 0 is taken when
	// nothing better has come, and an equal score leaves the earlier one in place.
	int best;
	// Set when the match won without a known neighbour. rt6_node_select then moves the round-robin
	// cursor, so that a later lookup starts with another router.
	bool want_rr;
	struct fib6_lookup_result *res;
};

// Judges one next hop of a route; true when it became the match.
static bool rt6_nh_judge(struct fib6_info *f6i, struct fib6_nh *nh, struct rt6_select_state *st)
{
	u8 flags = nh->common.nhc_flags;
	bool rr = false;
	int score;

	if (flags & RTNH_F_DEAD)
		return false;
	if ((flags & RTNH_F_LINKDOWN) && !(st->strict & RT6_LOOKUP_F_IGNORE_LINKSTATE) &&
	    rt6_dev_ignores_linkdown(nh->common.nhc_dev))
		return false;
	score = rt6_nh_score(nh, st->oif, st->strict);
	if (score < 0)
		return false;
	// Only gateways are tested, and only when reachability was asked for. A neighbour known to be
	// invalid rules the next hop out. An unknown one scores 0 and asks for round robin, so a
	// router with a valid neighbour on the wanted interface, scoring 2, beats it.
	if ((st->strict & RT6_LOOKUP_F_REACHABLE) && !(f6i->flags & RTF_NONEXTHOP) && nh->common.nhc_gw_family) {
		struct neigh_table *tbl = rt6_nd_table();
		struct neighbour *n = tbl ? neigh_lookup(tbl, &nh->common.nhc_gw.ipv6, nh->common.nhc_dev) : nullptr;

		if (n) {
			bool valid = READ_ONCE(n->state) & NUD_VALID;

			neigh_release(n);
			if (!valid)
				return false;
		} else {
			score = 0;
			rr = true;
		}
	}
	if (score <= st->best)
		return false;
	st->best = score;
	st->want_rr = rr;
	st->res->f6i = f6i;
	st->res->nh = nh;
	st->res->result_flags = f6i->flags;
	st->res->result_type = f6i->type;
	return true;
}

// Judges a route; true when the walk must end (a blackhole object).
static bool rt6_route_judge(struct fib6_info *f6i, struct rt6_select_state *st)
{
	if ((f6i->flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires))
		return false;
	if (f6i->nh) {
		struct nexthop *nh = f6i->nh;

		// A blackhole object has no path to judge. It wins at once, even over a candidate found
		// before it.
		if (nexthop_is_blackhole(nh)) {
			st->res->f6i = f6i;
			st->res->nh = rt6_object_nh(nh, 0);
			st->res->result_flags = RTF_REJECT;
			st->res->result_type = RTN_BLACKHOLE;
			return true;
		}
		for (unsigned int i = 0; i < nexthop_num_path(nh); i++) {
			// The first member that becomes the match ends the loop. Which path of a multipath
			// object a flow really uses is settled later, in fib6_path_choose.
			struct fib6_nh *m = rt6_object_nh(nh, (int)i);

			if (m && rt6_nh_judge(f6i, m, st))
				break;
		}
		return false;
	}
	rt6_nh_judge(f6i, f6i->fib6_nh, st);
	return false;
}

// Visits routes from f6i up to stop (exclusive); with resume, ends at the first other metric.
static bool rt6_rr_walk(struct fib6_info *f6i, struct fib6_info *stop, u32 metric, struct fib6_info **resume,
			struct rt6_select_state *st)
{
	for (; f6i && f6i != stop; f6i = rcu_dereference(f6i->next)) {
		if (resume && f6i->metric != metric) {
			*resume = f6i;
			return false;
		}
		if (rt6_route_judge(f6i, st))
			return true;
	}
	return false;
}

static void rt6_result_null(struct net_namespace *net, struct fib6_lookup_result *res)
{
	struct fib6_info *null = net->ipv6.fib6_null_entry;

	res->f6i = null;
	res->nh = null->fib6_nh;
	res->result_flags = null->flags;
	res->result_type = null->type;
}

// Picks the best route of one node, or the null entry if the node has none to offer, so res->f6i
// is set on return. The search begins at the node's round-robin cursor, which lets routers of
// equal metric take turns while it is not known which of them answers. The RCU read lock must be
// held.
static void rt6_node_select(struct net_namespace *net, struct fib6_node *fn, int oif,
			    struct fib6_lookup_result *res, int strict)
{
	struct fib6_info *leaf = rcu_dereference(fn->leaf), *start, *resume = nullptr;
	struct rt6_select_state st = {oif, strict, -1, false, res};
	int key_plen;

	res->f6i = nullptr;
	if (!leaf || leaf == net->ipv6.fib6_null_entry)
		goto none;
	start = rcu_dereference(fn->rr_next);
	if (!start)
		start = leaf;
	// A leaf whose prefix length is not the node's bit position is not a route for this node's
	// prefix, so the node gives no answer and the caller steps back. For routes that select by
	// source, the source length is the one compared.
	key_plen = start->src.plen ? start->src.plen : start->dst.plen;
	if (fn->bit != key_plen)
		goto none;
	// Take A, B and C with metric 1024, D with 2048 and the cursor at B. The first walk judges B
	// and C and notes D, the second judges A, and only if none of the three qualified does the
	// third go on with D. A lower metric thus beats a better score at a higher one. A walk that
	// returns true has met a blackhole, and the search ends.
	if (!rt6_rr_walk(start, nullptr, start->metric, &resume, &st) &&
	    !rt6_rr_walk(leaf, start, start->metric, &resume, &st) && !res->f6i && resume)
		rt6_rr_walk(resume, nullptr, start->metric, nullptr, &st);
	if (st.want_rr) {
		struct fib6_info *next = rcu_dereference(start->next);

		if (!next || next->metric != start->metric)
			next = leaf;
		if (next != start) {
			// The cursor is tree state: only the table lock writes it.
			spin_lock_bh(&leaf->table->lock);
			// A route deleted since the walk has no node any more. Pointing the cursor at it would
			// leave the tree with a pointer to a route that is about to be freed.
			if (next->node)
				rcu_assign_pointer(fn->rr_next, next);
			spin_unlock_bh(&leaf->table->lock);
		}
	}
	if (res->f6i)
		return;
none:
	rt6_result_null(net, res);
}

// Finds the next less specific node that carries routes. At each step up, the parent's source
// subtree is searched first, unless the climb has just come from there, and then the parent itself
// is tried. Null means that the top of the table was reached. The caller must hold the RCU read
// lock.
struct fib6_node *fib6_step_back(struct fib6_node *fn, const struct in6_addr *saddr)
{
	for (;;) {
		struct fib6_node *pn, *sn;

		if (fn->flags & FIB6_NODE_TOP)
			return nullptr;
		pn = rcu_dereference(fn->parent);
		sn = rcu_dereference(pn->subtree);
		fn = (sn && sn != fn) ? fib6_node_lookup(sn, nullptr, saddr) : pn;
		if (fn->flags & FIB6_NODE_ROUTES)
			return fn;
	}
}

// Fills res with the best match of one table, going from the longest prefix to shorter ones. The
// result is 0 in any case; no match shows as the null entry in res->f6i. If only reachable routers
// were wanted and the whole climb failed, it starts again at the first node without that demand,
// so there are at most two climbs.
int fib6_table_select(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
		      struct fib6_lookup_result *res, int strict)
{
	struct fib6_node *fn, *saved;

	fn = saved = fib6_node_lookup(&table->root, &fl6->daddr, &fl6->saddr);
	for (;;) {
		rt6_node_select(net, fn, oif, res, strict);
		if (res->f6i != net->ipv6.fib6_null_entry)
			break;
		fn = fib6_step_back(fn, &fl6->saddr);
		if (fn)
			continue;
		if (!(strict & RT6_LOOKUP_F_REACHABLE))
			break;
		// Nothing reachable: any router will do.
		strict &= ~RT6_LOOKUP_F_REACHABLE;
		fn = saved;
	}
	return 0;
}

// The first route of the node's multipath route that match belongs to.
static struct fib6_info *rt6_multipath_first_sibling(const struct fib6_info *match)
{
	struct fib6_node *fn = rcu_dereference_raw(match->node);

	if (!fn)
		return nullptr;
	for (struct fib6_info *f = rcu_dereference_raw(fn->leaf); f; f = rcu_dereference_raw(f->next))
		if (f->metric == match->metric && fib6_ecmp_capable(f))
			return f;
	return nullptr;
}

// Settles which next hop of a multipath route a flow uses, after the lookup has chosen the route.
// The flow's hash decides, so the packets of one flow keep to one path. For a next-hop object
// res->nh can come back null, and callers must test it. For a route with siblings the whole result
// is rewritten from the member chosen.
void fib6_path_choose(const struct net_namespace *cnet, struct fib6_lookup_result *res, struct flowi6 *fl6, int oif,
		      bool have_oif_match, const struct sk_buff *skb, int strict)
{
	auto *net = (struct net_namespace *)cnet;
	struct fib6_info *match = res->f6i, *first;
	int hash;

	// Without siblings there is nothing to choose, and a route that already matches the outgoing
	// interface must not be traded for a sibling on another one.
	if (!match->nh && (!match->nsiblings || have_oif_match))
		goto own;
	if (match->nh && have_oif_match && res->nh)
		return;
	// 0 stands for not computed yet. A hash set earlier, as ip6_route_input does for ICMPv6, is
	// kept.
	if (!fl6->path_hash && (!match->nh || nexthop_is_multipath(match->nh)))
		fl6->path_hash = rt6_multipath_hash(net, fl6, skb);
	if (match->nh) {
		struct nexthop *m = nexthop_select_path(match->nh, (int)fl6->path_hash);
		struct fib6_nh *nh = m ? rt6_object_nh(m, 0) : nullptr;

		if (m && m->nh_info->reject_nh) {
			res->result_type = RTN_BLACKHOLE;
			res->result_flags |= RTF_REJECT;
		}
		res->nh = nh;
		return;
	}
	first = rt6_multipath_first_sibling(match);
	if (!first)
		goto own;
	hash = (int)fl6->path_hash;
	// The upper bounds rise from the first member through the ring, so the first bound that is not
	// below the hash names the member. Dead members have -1, which is below any hash. If the
	// member chosen fails the interface test, the route found by the lookup stays.
	if (hash <= atomic_read(&first->fib6_nh->common.nhc_upper_bound)) {
		if (rt6_nh_score(first->fib6_nh, oif, strict) >= 0)
			match = first;
	} else {
		struct fib6_info *sibling;

		list_for_each_entry(sibling, &first->siblings, siblings) {
			if (hash > atomic_read(&sibling->fib6_nh->common.nhc_upper_bound))
				continue;
			if (rt6_nh_score(sibling->fib6_nh, oif, strict) >= 0)
				match = sibling;
			break;
		}
	}
own:
	res->f6i = match;
	res->nh = match->fib6_nh;
	res->result_flags = match->flags;
	res->result_type = match->type;
}

static bool rt6_member_dead(const struct fib6_info *f)
{
	u8 flags = f->fib6_nh->common.nhc_flags;

	return (flags & RTNH_F_DEAD) ||
	       ((flags & RTNH_F_LINKDOWN) && rt6_dev_ignores_linkdown(f->fib6_nh->common.nhc_dev));
}

static void rt6_member_bound_set(struct fib6_info *f, u64 *sum, u64 total)
{
	// A dead member adds nothing to the running sum, so the members after it take over its part of
	// the range.
	int bound = -1;

	if (!rt6_member_dead(f)) {
		*sum += (u64)f->fib6_nh->common.nhc_weight;
		// The end of the member's share of the 31-bit hash range, rounded to the nearest value.
		// Weights 1 and 3 give the bounds 536870911 and 2147483647, so a quarter of all hashes go
		// to the first member and the rest to the second.
		bound = (int)((((*sum << 31) + total / 2) / total) - 1);
	}
	atomic_set(&f->fib6_nh->common.nhc_upper_bound, bound);
}

// Computes the hash shares of a multipath group anew after the state of a member has changed. rt
// may be any member: the work starts at the group's first route in the node, the same starting
// point that fib6_path_choose uses, so both see the bounds in the same order. A group about to be
// flushed is left alone.
void rt6_multipath_rebalance(struct fib6_info *rt)
{
	struct fib6_info *first, *sibling;
	u64 total = 0, sum = 0;

	if (!rt->nsiblings || rt->should_flush)
		return;
	first = rt6_multipath_first_sibling(rt);
	if (WARN_ON_ONCE(!first))
		return;
	if (!rt6_member_dead(first))
		total += (u64)first->fib6_nh->common.nhc_weight;
	list_for_each_entry(sibling, &first->siblings, siblings)
		if (!rt6_member_dead(sibling))
			total += (u64)sibling->fib6_nh->common.nhc_weight;
	if (!total) {
		// Every member is dead: none is chosen by the hash.
		atomic_set(&first->fib6_nh->common.nhc_upper_bound, -1);
		list_for_each_entry(sibling, &first->siblings, siblings)
			atomic_set(&sibling->fib6_nh->common.nhc_upper_bound, -1);
		return;
	}
	rt6_member_bound_set(first, &sum, total);
	list_for_each_entry(sibling, &first->siblings, siblings)
		rt6_member_bound_set(sibling, &sum, total);
}

// Source, destination, flow label and next header of the IPv6 header at off (the quoted one for errors).
static bool rt6_mp_header_keys(const struct sk_buff *skb, unsigned int off, struct flow_keys *keys)
{
	u8 h[40];

	// Copying works for headers in paged data and at any alignment. A packet that is too short
	// gives false and leaves the keys as they were.
	if (skb_copy_bits(skb, (int)off, h, sizeof(h)) < 0)
		return false;
	memcpy(&keys->addrs.v6addrs.src, h + 8, 16);
	memcpy(&keys->addrs.v6addrs.dst, h + 24, 16);
	// The 20-bit label lies in the low half of byte 1 and in bytes 2 and 3: a header starting with
	// 60 0a bc de gives 0xabcde.
	keys->tags.flow_label = ((u32)(h[1] & 0x0f) << 16) | ((u32)h[2] << 8) | h[3];
	keys->basic.ip_proto = h[6];
	return true;
}

static void ip6_mp_l3_keys(const struct sk_buff *skb, struct flow_keys *keys)
{
	unsigned int nh = skb_network_offset(skb);
	u8 icmp[8];
	u8 next;

	// An ICMPv6 error, type 1 to 4, is keyed by the packet it quotes, whose header starts 48 bytes
	// in, after 40 bytes of IPv6 and 8 of ICMPv6. That ties the error to the flow it reports on.
	// It is recognised only when ICMPv6 directly follows the fixed header.
	if (skb_copy_bits(skb, (int)nh + 6, &next, 1) == 0 && next == 58 &&
	    skb_copy_bits(skb, (int)nh + 40, icmp, sizeof(icmp)) == 0 && icmp[0] >= 1 && icmp[0] <= 4 &&
	    rt6_mp_header_keys(skb, nh + 48, keys))
		return;
	// An error whose quote cannot be read hashes as its own header.
	rt6_mp_header_keys(skb, nh, keys);
}

static void rt6_flow_keys_init(struct flow_keys *keys)
{
	// Fields that are not filled in have to be zero, or packets of the same flow could hash
	// differently. addr_type tells the hash function to read the IPv6 addresses.
	memset(keys, 0, sizeof(*keys));
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
}

// The hash of the outer fields the bits select, from the flow key.
static u32 rt6_hash_selected(const struct flowi6 *fl6, u32 fields)
{
	struct flow_keys keys;

	if (!(fields & 0x3f))
		return 0;
	rt6_flow_keys_init(&keys);
	if (fields & 0x1)
		keys.addrs.v6addrs.src = fl6->saddr;
	if (fields & 0x2)
		keys.addrs.v6addrs.dst = fl6->daddr;
	if (fields & 0x4)
		keys.basic.ip_proto = fl6->common.proto;
	if (fields & 0x8)
		keys.tags.flow_label = ntohl(fl6->flowlabel) & IPV6_FLOWLABEL_MASK;
	if (fields & 0x10)
		keys.ports.src = fl6->sport;
	if (fields & 0x20)
		keys.ports.dst = fl6->dport;
	return flow_hash_from_keys(&keys);
}

// Hashes a flow by the namespace's policy. Policy 0 uses addresses, flow label and protocol, 1
// uses addresses, ports and protocol, and 3 uses the fields named in a bit mask. Policies 1 and 3
// read the flow key even when there is a packet, so the key must be filled in. An unknown policy
// gives 0 for all flows.
u32 rt6_multipath_hash(const struct net_namespace *net, const struct flowi6 *fl6, const struct sk_buff *skb)
{
	struct flow_keys keys;
	u32 hash;

	rt6_flow_keys_init(&keys);
	switch (net->ipv6.fib_multipath_hash_policy) {
	case 0:
	case 2:
		// Policy 2 reads inner headers, which needs the flow dissector's encapsulation keys; it
		// hashes the outer header as policy 0 does.
		if (skb) {
			ip6_mp_l3_keys(skb, &keys);
		} else {
			keys.addrs.v6addrs.src = fl6->saddr;
			keys.addrs.v6addrs.dst = fl6->daddr;
			keys.tags.flow_label = ntohl(fl6->flowlabel) & IPV6_FLOWLABEL_MASK;
			keys.basic.ip_proto = fl6->common.proto;
		}
		hash = flow_hash_from_keys(&keys);
		break;
	case 1:
		keys.addrs.v6addrs.src = fl6->saddr;
		keys.addrs.v6addrs.dst = fl6->daddr;
		keys.ports.src = fl6->sport;
		keys.ports.dst = fl6->dport;
		keys.basic.ip_proto = fl6->common.proto;
		hash = flow_hash_from_keys(&keys);
		break;
	case 3:
		hash = skb ? jhash_2words(rt6_hash_selected(fl6, net->ipv6.fib_multipath_hash_fields), 0, 0)
			   : rt6_hash_selected(fl6, net->ipv6.fib_multipath_hash_fields);
		break;
	default:
		hash = 0;
		break;
	}
	// Halving keeps the value within 31 bits. It is compared as a signed int with bounds of at
	// most 2147483647, and the -1 of a dead member must be below it.
	return hash >> 1;
}

static bool rt6_forwarding(const struct net_namespace *net)
{
	return net->ipv6.devconf_all && net->ipv6.devconf_all->forwarding;
}

// The next hop's per-processor copy, made on first use and replaced when stale.
static struct rt6_info *rt6_cpu_copy_get(struct net_namespace *net, const struct fib6_lookup_result *res)
{
	struct rt6_info **slot, *rt;

	if (!res->nh->cpu_routes)
		return nullptr;
	// With bottom halves off the task stays on this processor and no softirq can come in between,
	// so the slot is filled by one writer at a time.
	local_bh_disable();
	slot = per_cpu_ptr(res->nh->cpu_routes, smp_processor_id());
	rt = READ_ONCE(*slot);
	if (rt && rt->sernum && rt->sernum != atomic_read(&net->ipv6.route_generation)) {
		// The exchange matches the one in fib6_nh_drop_cpu_routes: if the next hop is torn down at
		// the same moment, only one side gets the pointer and drops the slot's reference.
		struct rt6_info *stale = xchg(slot, (struct rt6_info *)nullptr);

		if (stale) {
			dst_dev_put(&stale->dst);
			dst_release(&stale->dst);
		}
		rt = nullptr;
	}
	if (!rt) {
		rt = rt6_cpu_copy_alloc(res);
		if (rt) {
			WRITE_ONCE(*slot, rt);
			// A FIB entry being destroyed meanwhile leaves the copy failing its next check.
			if (res->f6i->destroying)
				rt6_origin_drop(rt);
		}
	}
	local_bh_enable();
	// The slot keeps the reference from the allocation, and the pointer returned carries none. It
	// is good only within the caller's RCU section unless a reference is taken, as ip6_pol_route
	// does.
	return rt;
}

// The lookup in one table behind both packet input and output. Exceptions of the chosen next hop
// come first, as they hold what was learned for this very destination, then the per-processor
// copy. When a step fails, the no-route entry is the answer. The result carries a reference unless
// RT6_LOOKUP_F_DST_NOREF is set, and then the caller must stay within its own RCU section.
struct rt6_info *ip6_pol_route(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
			       const struct sk_buff *skb, int flags)
{
	struct fib6_lookup_result res = {};
	struct rt6_info *rt = nullptr;
	int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);

	// A host that does not forward prefers routers that are known to answer. fib6_table_select
	// drops this demand again if no such router is found.
	if (!rt6_forwarding(net))
		strict |= RT6_LOOKUP_F_REACHABLE;
	rcu_read_lock();
	fib6_table_select(net, table, oif, fl6, &res, strict);
	if (res.f6i == net->ipv6.fib6_null_entry)
		goto answer;
	fib6_path_choose(net, &res, fl6, oif, false, skb, strict);
	if (!res.nh)
		goto answer;
	rt = rt6_exception_lookup(&res, &fl6->daddr, &fl6->saddr);
	if (rt)
		goto answer;
	// The flow asks for the destination itself as next hop. A copy shared by many destinations
	// cannot carry that address, so the flow gets a clone, tracked on the uncached list.
	if ((fl6->common.flags & FLOW_FLAG_OWN_NEXTHOP) && !res.nh->common.nhc_gw_family) {
		rt = rt6_clone_alloc(&res, &fl6->daddr, nullptr);
		if (rt) {
			rt6_uncached_link(rt);
			rcu_read_unlock();
			// The clone is the caller's own, whatever the flags say.
			return rt;
		}
		goto answer;
	}
	rt = rt6_cpu_copy_get(net, &res);
answer:
	if (!rt)
		rt = net->ipv6.ip6_entry_noroute;
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		rt6_hold_or_noroute(net, &rt);
	rcu_read_unlock();
	return rt;
}
EXPORT_SYMBOL(ip6_pol_route);

struct rt6_info *ip6_table_route_input(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
				       const struct sk_buff *skb, int flags)
{
	return ip6_pol_route(net, table, fl6->common.iif, fl6, skb, flags);
}

struct rt6_info *ip6_table_route_output(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
					const struct sk_buff *skb, int flags)
{
	return ip6_pol_route(net, table, fl6->common.oif, fl6, skb, flags);
}

// Tells whether a next hop suits a caller that named an interface or, failing that, a source
// address, which must then be usable on the next hop's device. Only the dead mark rules a next hop
// out here, not a missing carrier.
static bool rt6_nh_device_test(const struct fib6_nh *nh, struct net_namespace *net, const struct in6_addr *saddr,
			       int oif, int flags)
{
	const struct net_device *dev = nh->common.nhc_dev;

	if (nh->common.nhc_flags & RTNH_F_DEAD)
		return false;
	if (oif)
		return dev->ifindex == oif;
	return ipv6_chk_addr(net, saddr, dev, flags & RT6_LOOKUP_F_IFACE);
}

// The leaf's route itself: a blackhole object rejects, a dead next hop (when told) yields nothing.
static void rt6_leaf_take(struct net_namespace *net, struct fib6_info *f6i, struct fib6_lookup_result *res,
			  bool dead_fails)
{
	res->f6i = f6i;
	res->result_flags = f6i->flags;
	res->result_type = f6i->type;
	if (f6i->nh) {
		res->nh = rt6_object_nh(f6i->nh, 0);
		if (nexthop_is_blackhole(f6i->nh)) {
			res->result_flags |= RTF_REJECT;
			res->result_type = RTN_BLACKHOLE;
		}
		return;
	}
	res->nh = f6i->fib6_nh;
	if (dead_fails && (res->nh->common.nhc_flags & RTNH_F_DEAD))
		rt6_result_null(net, res);
}

// Replaces the leaf in res by the first route of the node whose next hop fits the interface or the
// source address. With neither given, the leaf itself is the answer if its next hop is alive. When
// nothing fits, a strictly required interface gives the null entry; otherwise the leaf is used
// after all.
static void rt6_node_device_pick(struct net_namespace *net, struct fib6_lookup_result *res,
				 const struct in6_addr *saddr, int oif, int flags)
{
	struct fib6_info *leaf = res->f6i;

	if (!oif && rt6_addr_unspecified(saddr)) {
		if (leaf->nh || !(leaf->fib6_nh->common.nhc_flags & RTNH_F_DEAD))
			rt6_leaf_take(net, leaf, res, false);
		else
			rt6_result_null(net, res);
		return;
	}
	for (struct fib6_info *f = leaf; f; f = rcu_dereference(f->next)) {
		if (f->nh) {
			if (nexthop_is_blackhole(f->nh))
				continue;
			for (unsigned int i = 0; i < nexthop_num_path(f->nh); i++) {
				struct fib6_nh *m = rt6_object_nh(f->nh, (int)i);

				if (m && rt6_nh_device_test(m, net, saddr, oif, flags)) {
					res->f6i = f;
					res->nh = m;
					res->result_flags = f->flags;
					res->result_type = f->type;
					return;
				}
			}
			continue;
		}
		if (rt6_nh_device_test(f->fib6_nh, net, saddr, oif, flags)) {
			res->f6i = f;
			res->nh = f->fib6_nh;
			res->result_flags = f->flags;
			res->result_type = f->type;
			return;
		}
	}
	if (oif && (flags & RT6_LOOKUP_F_IFACE)) {
		rt6_result_null(net, res);
		return;
	}
	rt6_leaf_take(net, leaf, res, true);
}

// A lookup without reachability test, round robin or per-processor copies. It climbs until a node
// gives something other than the null entry, and returns an entry with a reference on each path.
struct rt6_info *ip6_table_route_simple(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
					const struct sk_buff *skb, int flags)
{
	struct fib6_lookup_result res = {};
	struct fib6_node *fn;
	struct rt6_info *rt;

	rcu_read_lock();
	fn = fib6_node_lookup(&table->root, &fl6->daddr, &fl6->saddr);
	for (;;) {
		struct fib6_info *leaf = rcu_dereference(fn->leaf);

		if (!leaf) {
			rt6_result_null(net, &res);
		} else {
			res.f6i = leaf;
			rt6_node_device_pick(net, &res, &fl6->saddr, fl6->common.oif, flags);
		}
		if (res.f6i != net->ipv6.fib6_null_entry)
			break;
		fn = fib6_step_back(fn, &fl6->saddr);
		if (!fn) {
			rt = net->ipv6.ip6_entry_noroute;
			rt6_hold_or_noroute(net, &rt);
			rcu_read_unlock();
			return rt;
		}
	}
	// A reject result needs neither a path nor an exception. It goes straight to
	// rt6_entry_for_result, which gives it the dropping handlers.
	if (!(res.result_flags & RTF_REJECT)) {
		fib6_path_choose(net, &res, fl6, fl6->common.oif, fl6->common.oif != 0, skb, flags);
		rt = res.nh ? rt6_exception_lookup(&res, &fl6->daddr, &fl6->saddr) : nullptr;
		if (rt) {
			// The use is noted at most once per tick, so a busy entry is not written to on each
			// lookup.
			if (rt6_hold_or_noroute(net, &rt) && rt->dst.last_use != jiffies) {
				rt->dst.last_use = jiffies;
				rt->dst.use++;
			}
			rcu_read_unlock();
			return rt;
		}
	}
	rt = res.nh ? rt6_entry_for_result(&res) : rt6_noroute_ref(net);
	rcu_read_unlock();
	return rt;
}

static bool rt6_link_scope_dst(const struct in6_addr *a)
{
	return ipv6_addr_type(a) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// A link-scoped destination has a meaning only on its own link, so the arrival interface becomes a
// requirement there and not just a preference.
struct rt6_info *ip6_route_input_lookup(struct net_namespace *net, struct net_device *dev, struct flowi6 *fl6,
					const struct sk_buff *skb, int flags)
{
	// A PIM register device (type 779) takes traffic for every scope.
	if (rt6_link_scope_dst(&fl6->daddr) && dev->type != 779)
		flags |= RT6_LOOKUP_F_IFACE;
	return ip6_rules_route_lookup(net, fl6, skb, flags, ip6_table_route_input);
}
EXPORT_SYMBOL(ip6_route_input_lookup);

// Finds the route for a packet that this host sends and returns it with a reference. The lookup
// through the rules runs without counting, and one reference is taken at the end on the entry that
// is really returned.
struct rt6_info *ip6_route_output_flags(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
					int flags)
{
	struct rt6_info *rt;
	bool any_src = rt6_addr_unspecified(&fl6->saddr);

	rcu_read_lock();
	if (ipv6_addr_type(&fl6->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) {
		struct dst_entry *dst = l3mdev_link_scope_lookup(net, fl6);

		if (dst) {
			rt = (struct rt6_info *)dst;
			goto hold;
		}
	}
	fl6->common.iif = 1;
	flags |= RT6_LOOKUP_F_DST_NOREF;
	// The interface is binding when the socket is bound to a device, when the destination is
	// link-scoped, or when an interface was named and there is no source address to guide the
	// choice.
	if ((sk && sk->skc_bound_dev_if) || rt6_link_scope_dst(&fl6->daddr) || (fl6->common.oif && any_src))
		flags |= RT6_LOOKUP_F_IFACE;
	if (!any_src)
		flags |= RT6_LOOKUP_F_HAS_SADDR;
	// Source preferences of sockets arrive with the IPv6 socket state.
	rt = ip6_rules_route_lookup(net, fl6, nullptr, flags, ip6_table_route_output);
	// A clone made for this flow is on the uncached list and already carries the caller's
	// reference. Taking another one would leak it.
	if (!list_empty(&rt->dst.uncached_link)) {
		rcu_read_unlock();
		return rt;
	}
hold:
	rt6_hold_or_noroute(net, &rt);
	rcu_read_unlock();
	return rt;
}
EXPORT_SYMBOL(ip6_route_output_flags);

struct rt6_info *ip6_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
				  int flags)
{
	return ip6_rules_route_lookup(net, fl6, skb, flags, ip6_table_route_simple);
}
EXPORT_SYMBOL(ip6_route_lookup);

// Gives null where the other lookups give a reject entry, so callers need only a null test. They
// must release a non-null result. strict makes oif a requirement.
struct rt6_info *rt6_lookup(struct net_namespace *net, const struct in6_addr *daddr, const struct in6_addr *saddr,
			    int oif, const struct sk_buff *skb, int strict)
{
	struct flowi6 fl6 = {};
	struct rt6_info *rt;
	int flags = strict ? RT6_LOOKUP_F_IFACE : 0;

	fl6.common.oif = oif;
	fl6.daddr = *daddr;
	if (saddr) {
		fl6.saddr = *saddr;
		flags |= RT6_LOOKUP_F_HAS_SADDR;
	}
	rt = ip6_rules_route_lookup(net, &fl6, skb, flags, ip6_table_route_simple);
	if (rt->dst.error) {
		dst_release(&rt->dst);
		return nullptr;
	}
	return rt;
}
EXPORT_SYMBOL(rt6_lookup);

// Attaches a route to a received packet, using its IPv6 header, which must lie in the linear data.
// The route is attached without a reference, so this must run in the RCU section in which the
// packet is handled. The packet gets a route in any case, one that drops if none was found.
void ip6_route_input(struct sk_buff *skb)
{
	const u8 *h = skb_network_header(skb);
	struct net_namespace *net = dev_net(skb->dev);
	struct flowi6 fl6 = {};
	struct rt6_info *rt;
	u32 word0;

	fl6.common.iif = skb->dev->ifindex;
	memcpy(&fl6.saddr, h + 8, 16);
	memcpy(&fl6.daddr, h + 24, 16);
	// Copied out because the header need not be aligned for a 32-bit load. The mask then keeps
	// traffic class and flow label and clears the version.
	memcpy(&word0, h, 4);
	fl6.flowlabel = htonl(ntohl(word0) & IPV6_FLOWINFO_MASK);
	fl6.common.mark = skb->mark;
	fl6.common.proto = h[6];
	// Tunnel keys and the dissection for port rules come with tunnels and policy rules.
	if (fl6.common.proto == 58)
		fl6.path_hash = rt6_multipath_hash(net, &fl6, skb);
	skb_dst_drop(skb);
	// fl6 has no flow flags, so ip6_pol_route makes no clone here. Such a clone would carry a
	// reference that the uncounted attachment below would never give back.
	rt = ip6_route_input_lookup(net, skb->dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR | RT6_LOOKUP_F_DST_NOREF);
	skb_dst_set_noref(skb, &rt->dst);
}

/* ---- Route creation ---- */

// Routes through loopback to other destinations would loop: they are stored as reject routes.
static bool fib6_reject_wanted(u32 flags, const struct net_device *dev, int addr_type)
{
	if (flags & RTF_REJECT)
		return true;
	return dev && (dev->flags & IFFLAG_LOOPBACK) && !(addr_type & IPV6_ADDR_LOOPBACK) &&
	       !(flags & (RTF_ANYCAST | RTF_LOCAL));
}

// Looks up a gateway in one table on behalf of a route being configured. Only a missing table is
// an error: a gateway without a route still returns 0, and callers have to judge res. Link state
// is ignored, so a route can be configured while the carrier is down.
int ip6_gateway_table_lookup(struct net_namespace *net, struct fib6_route_request *cfg,
			     const struct in6_addr *gw_addr, u32 tbid, int flags, struct fib6_lookup_result *res)
{
	struct flowi6 fl6 = {};
	struct fib6_table *table;

	fl6.common.oif = cfg->ifindex;
	fl6.daddr = *gw_addr;
	fl6.saddr = cfg->prefsrc;
	table = fib6_get_table(net, tbid);
	if (!table)
		return -EINVAL;
	if (!rt6_addr_unspecified(&cfg->prefsrc))
		flags |= RT6_LOOKUP_F_HAS_SADDR;
	flags |= RT6_LOOKUP_F_IGNORE_LINKSTATE;
	fib6_table_select(net, table, cfg->ifindex, &fl6, res, flags);
	if (res->f6i != net->ipv6.fib6_null_entry)
		fib6_path_choose(net, res, &fl6, cfg->ifindex, cfg->ifindex != 0, nullptr, flags);
	return 0;
}

// For a gateway declared on-link. No route to it is needed, but a specific one that leads
// elsewhere refuses it. The lookup uses the table of the device's layer-3 domain, or the main
// table if it has none.
static int ip6_gateway_onlink_check(struct net_namespace *net, struct fib6_route_request *cfg,
				    const struct net_device *dev, struct netlink_ext_ack *extack)
{
	u32 tbid = l3mdev_fib_table_rcu(dev);
	struct fib6_lookup_result res = {};
	int err;

	if (!tbid)
		tbid = RT_TABLE_MAIN;
	err = ip6_gateway_table_lookup(net, cfg, &cfg->gateway, tbid, 0, &res);
	if (err)
		return err;
	// A default route says nothing about the link; a more specific one elsewhere does.
	if (!(res.result_flags & RTF_REJECT) && !rt6_addr_unspecified(&res.f6i->dst.addr) &&
	    (res.result_type != RTN_UNICAST || !res.nh || dev != res.nh->common.nhc_dev)) {
		nl_set_err_msg(extack, "Nexthop has invalid gateway or device mismatch");
		return -EINVAL;
	}
	return 0;
}

// A gateway must be reachable by a route that has no gateway itself, since it is resolved directly
// as a neighbour. The new route's own table is asked first, then the policy rules. If no device
// was given, the one found is returned with references on it and on its IPv6 record, which
// fib6_nh_setup then looks after.
static int ip6_gateway_reach_check(struct net_namespace *net, struct fib6_route_request *cfg,
				   struct net_device **_dev, struct inet6_dev **idev)
{
	const struct in6_addr *gw = &cfg->gateway;
	struct net_device *dev = *_dev;
	struct fib6_lookup_result res = {};
	int flags = RT6_LOOKUP_F_IFACE;
	struct flowi6 fl6 = {};

	if (cfg->table) {
		int err = ip6_gateway_table_lookup(net, cfg, gw, cfg->table, flags, &res);

		if (!err && res.f6i != net->ipv6.fib6_null_entry && !(res.result_flags & RTF_REJECT) && res.nh &&
		    !res.nh->common.nhc_gw_family && (!dev || dev == res.nh->common.nhc_dev))
			goto found;
		// The first lookup may have left a route that was not acceptable in res, and the second
		// one must not build on it.
		res = {};
	}
	fl6.common.oif = cfg->ifindex;
	fl6.daddr = *gw;
	if (ip6_rules_fib_lookup(net, &fl6, &res, flags) || res.f6i == net->ipv6.fib6_null_entry ||
	    (res.result_flags & RTF_REJECT) || !res.nh || res.nh->common.nhc_gw_family)
		return -EHOSTUNREACH;
	fib6_path_choose(net, &res, &fl6, cfg->ifindex, cfg->ifindex != 0, nullptr, flags);
found:
	if (dev) {
		if (dev != res.nh->common.nhc_dev)
			return -EHOSTUNREACH;
		return 0;
	}
	dev = res.nh->common.nhc_dev;
	netdev_ref_hold(dev);
	*_dev = dev;
	*idev = __in6_dev_get(dev);
	if (*idev)
		in6_dev_hold(*idev);
	return 0;
}

static int ip6_gateway_validate(struct net_namespace *net, struct fib6_route_request *cfg,
				struct net_device **_dev, struct inet6_dev **idev, struct netlink_ext_ack *extack)
{
	const struct in6_addr *gw = &cfg->gateway;
	int gwa_type = ipv6_addr_type(gw);
	// A link-local address means something only on its own link, so it is compared with the
	// addresses of the given device alone. Any other gateway address must not belong to this host
	// on any device.
	bool skip_dev = !(gwa_type & IPV6_ADDR_LINKLOCAL);
	const struct net_device *given = *_dev;
	struct net_device *dev;
	int err;

	if (given && ipv6_chk_addr_and_flags(net, gw, given, skip_dev, 0, 0)) {
		nl_set_err_msg(extack, "Gateway can not be a local address");
		return -EINVAL;
	}
	if (gwa_type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) {
		// Link-local gateways need no route; others must be reachable unicast addresses.
		if (!(gwa_type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
			nl_set_err_msg(extack, "Invalid gateway address");
			return -EINVAL;
		}
		rcu_read_lock();
		if (cfg->flags & RTNH_F_ONLINK)
			err = *_dev ? ip6_gateway_onlink_check(net, cfg, *_dev, extack) : 0;
		else
			err = ip6_gateway_reach_check(net, cfg, _dev, idev);
		rcu_read_unlock();
		if (err)
			return err;
	}
	dev = *_dev;
	if (!dev) {
		nl_set_err_msg(extack, "Egress device not specified");
		return -EINVAL;
	}
	if (dev->flags & IFFLAG_LOOPBACK) {
		nl_set_err_msg(extack, "Egress device can not be loopback device for this route");
		return -EINVAL;
	}
	// Without a device at the start, the test for a local address could not be made above. It is
	// made now, with the device that the route to the gateway led to.
	if (!given && ipv6_chk_addr_and_flags(net, gw, dev, skip_dev, 0, 0)) {
		nl_set_err_msg(extack, "Gateway can not be a local address");
		return -EINVAL;
	}
	return 0;
}

// Turns a request into a next hop. The device reference passes to the next hop on success and is
// dropped on failure. The IPv6 record is needed only for the checks, so its reference is dropped
// either way. err is set ahead of each group of tests, so a plain jump to out reports that group's
// error.
int fib6_nh_setup(struct net_namespace *net, struct fib6_nh *fib6_nh, struct fib6_route_request *cfg,
		  gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;
	int addr_type;
	int err;

	fib6_nh->common.nhc_family = AF_INET6;
	// This kind of next hop is only an address. It gets no device and no per-processor slots,
	// which is one reason why the functions that drop them test cpu_routes first.
	if (cfg->fdb_nexthop) {
		fib6_nh->common.nhc_gw.ipv6 = cfg->gateway;
		fib6_nh->common.nhc_gw_family = AF_INET6;
		return 0;
	}
	err = -ENODEV;
	if (cfg->ifindex) {
		dev = netdev_get_by_index(net, cfg->ifindex, nullptr, gfp_flags);
		if (!dev)
			goto out;
		idev = __in6_dev_get(dev);
		if (!idev)
			goto out;
		in6_dev_hold(idev);
	}
	if (cfg->flags & RTNH_F_ONLINK) {
		if (!dev) {
			nl_set_err_msg(extack, "Nexthop device required for onlink");
			goto out;
		}
		if (!(dev->flags & IFFLAG_UP)) {
			nl_set_err_msg(extack, "Nexthop device is not up");
			err = -ENETDOWN;
			goto out;
		}
		fib6_nh->common.nhc_flags |= RTNH_F_ONLINK;
	}
	fib6_nh->common.nhc_weight = 1;
	addr_type = ipv6_addr_type(&cfg->dst);
	if (fib6_reject_wanted(cfg->flags, dev, addr_type)) {
		// Reject routes live on loopback, whatever device was asked for.
		if (dev) {
			netdev_ref_put(dev);
			in6_dev_put(idev);
		}
		dev = net->loopback;
		netdev_ref_hold(dev);
		idev = __in6_dev_get(dev);
		if (!idev) {
			err = -ENODEV;
			goto out;
		}
		in6_dev_hold(idev);
		// Gateway, link state and encapsulation do not matter for a route that drops, so those
		// steps are passed over.
		goto set_dev;
	}
	if (cfg->flags & RTF_GATEWAY) {
		err = ip6_gateway_validate(net, cfg, &dev, &idev, extack);
		if (err)
			goto out;
		fib6_nh->common.nhc_gw.ipv6 = cfg->gateway;
		fib6_nh->common.nhc_gw_family = AF_INET6;
	}
	err = -ENODEV;
	if (!dev || !idev)
		goto out;
	if (idev->cnf.disable_ipv6) {
		nl_set_err_msg(extack, "IPv6 is disabled on nexthop device");
		err = -EACCES;
		goto out;
	}
	if (!(dev->flags & IFFLAG_UP) && !cfg->allow_dev_down) {
		nl_set_err_msg(extack, "Nexthop device is not up");
		err = -ENETDOWN;
		goto out;
	}
	// A missing carrier is noted, not refused. Local and anycast routes are exempt, because
	// delivery on this host needs no link.
	if (!(cfg->flags & (RTF_LOCAL | RTF_ANYCAST)) && !netif_carrier_ok(dev))
		fib6_nh->common.nhc_flags |= RTNH_F_LINKDOWN;
	err = fib_nh_common_init(net, &fib6_nh->common, cfg->encap, cfg->encap_type, cfg, gfp_flags, extack);
	if (err)
		goto out;
set_dev:
	fib6_nh->cpu_routes =
		(struct rt6_info **)__alloc_percpu_gfp(sizeof(struct rt6_info *), alignof(struct rt6_info *), gfp_flags);
	if (!fib6_nh->cpu_routes) {
		err = -ENOMEM;
		goto out;
	}
	fib6_nh->common.nhc_dev = dev;
	fib6_nh->common.nhc_oif = dev->ifindex;
	err = 0;
out:
	if (idev)
		in6_dev_put(idev);
	if (err) {
		// The fields are cleared after the release because fib6_entry_build then releases the
		// route around this next hop, and that runs fib_nh_common_release on it once more.
		fib_nh_common_release(&fib6_nh->common);
		fib6_nh->common.nhc_lwtstate = nullptr;
		fib6_nh->common.nhc_pcpu_rth_output = nullptr;
		fib6_nh->common.nhc_dev = nullptr;
		if (dev)
			netdev_ref_put(dev);
	}
	return err;
}

static void rt6_prefix_masked(struct rt6key *key, const struct in6_addr *addr, int plen)
{
	key->addr = *addr;
	key->plen = plen;
	for (int i = 0; i < 16; i++) {
		// The number of prefix bits left from this byte on: 8 or more keep the byte, 0 or fewer
		// clear it. For a /61, byte 7 has 5 left and is masked with 0xf8, and bytes 8 to 15 become
		// 0. Equal prefixes thus get equal keys, whatever host bits the request carried.
		int keep = plen - i * 8;

		if (keep >= 8)
			continue;
		key->addr.s6_addr[i] &= keep <= 0 ? 0 : (u8)(0xff << (8 - keep));
	}
}

// Checks a request and builds the route, not yet in a tree, with one reference for the caller.
// Failure gives an error pointer, not null. cfg may be changed on the way: an unset protocol
// becomes RTPROT_BOOT. There are two cleanup exits, out_free before the next hop has been set up
// and out_release from then on.
struct fib6_info *fib6_entry_build(struct fib6_route_request *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = cfg->request_info.nl_net;
	struct nexthop *nh = nullptr;
	struct fib6_table *table;
	struct fib6_info *rt;
	struct fib6_nh *fib6_nh;
	int err = -EINVAL;

	if (cfg->flags & RTF_PCPU) {
		nl_set_err_msg(extack, "Userspace can not set RTF_PCPU");
		goto out;
	}
	if (cfg->flags & RTF_CACHE) {
		nl_set_err_msg(extack, "Userspace can not set RTF_CACHE");
		goto out;
	}
	if (cfg->type > RTN_MAX) {
		nl_set_err_msg(extack, "Invalid route type");
		goto out;
	}
	if (cfg->dst_len > 128) {
		nl_set_err_msg(extack, "Invalid prefix length");
		goto out;
	}
	if (cfg->src_len > 128) {
		nl_set_err_msg(extack, "Invalid source address length");
		goto out;
	}
	if (cfg->nexthop_id) {
		nh = nexthop_find_by_id(net, cfg->nexthop_id);
		if (!nh) {
			nl_set_err_msg(extack, "Nexthop id does not exist");
			goto out;
		}
		err = fib6_check_nexthop(nh, &cfg->src, extack);
		if (err)
			goto out;
	}
	err = -ENOBUFS;
	// A table that is missing although NLM_F_CREATE was not given is still made, with a warning,
	// instead of failing the request.
	if (cfg->request_info.nlh && !(cfg->request_info.nlh->nlmsg_flags & NLM_F_CREATE)) {
		table = fib6_get_table(net, cfg->table);
		if (!table) {
			pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
			table = fib6_new_table(net, cfg->table);
		}
	} else {
		table = fib6_new_table(net, cfg->table);
	}
	if (!table)
		goto out;
	err = -ENOMEM;
	rt = fib6_info_alloc(gfp_flags, !nh);
	if (!rt)
		goto out;
	rt->metrics = ip_fib_metrics_init(cfg->metrics, cfg->metrics_len, extack);
	if (IS_ERR(rt->metrics)) {
		err = (int)PTR_ERR(rt->metrics);
		// The error pointer has to give way to a real block, because out_free looks into metrics
		// to decide what to release.
		rt->metrics = (struct dst_metric_block *)&dst_default_metrics;
		goto out_free;
	}
	if (cfg->flags & RTF_ADDRCONF)
		rt->dst_nocount = 1;
	if (cfg->flags & RTF_EXPIRES) {
		rt->expires = jiffies + clock_t_to_jiffies(cfg->expires);
	} else {
		rt->expires = 0;
		cfg->flags &= ~RTF_EXPIRES;
	}
	if (cfg->protocol == RTPROT_UNSPEC)
		cfg->protocol = RTPROT_BOOT;
	rt->protocol = (u8)cfg->protocol;
	rt->table = table;
	rt->metric = cfg->metric;
	rt->type = cfg->type ? (u8)cfg->type : (u8)RTN_UNICAST;
	// The gateway bit is not kept on the route. The address family in the next hop says whether
	// there is a gateway, and rt6_entry_fill sets the bit again on the entries.
	rt->flags = cfg->flags & ~RTF_GATEWAY;
	rt6_prefix_masked(&rt->dst, &cfg->dst, cfg->dst_len);
	rt6_prefix_masked(&rt->src, &cfg->src, cfg->src_len);
	if (nh) {
		if (rt->src.plen) {
			nl_set_err_msg(extack, "Nexthops can not be used with source routing");
			err = -EINVAL;
			goto out_free;
		}
		// The route takes its own reference on the object here. That fails if the object is being
		// deleted, even though it was found by its id.
		if (!nexthop_get(nh)) {
			nl_set_err_msg(extack, "Nexthop has been deleted");
			err = -ENOENT;
			goto out_free;
		}
		rt->nh = nh;
		fib6_nh = rt6_object_nh(nh, 0);
	} else {
		err = fib6_nh_setup(net, rt->fib6_nh, cfg, gfp_flags, extack);
		if (err)
			goto out_release;
		fib6_nh = rt->fib6_nh;
		// The same test moved the next hop to loopback in fib6_nh_setup. The reject flags replace
		// the requested ones, so a lifetime or a default-router mark is gone as well.
		if (fib6_reject_wanted(cfg->flags, fib6_nh->common.nhc_dev, ipv6_addr_type(&cfg->dst)))
			rt->flags = RTF_REJECT | RTF_NONEXTHOP;
	}
	if (!rt6_addr_unspecified(&cfg->prefsrc)) {
		struct net_device *dev = fib6_nh ? fib6_nh->common.nhc_dev : nullptr;

		// A preferred source has to be an address of this host, checked against the next hop's
		// device where there is one.
		if (!ipv6_chk_addr(net, &cfg->prefsrc, dev, 0)) {
			nl_set_err_msg(extack, "Invalid source address");
			err = -EINVAL;
			goto out_release;
		}
		rt->prefsrc.addr = cfg->prefsrc;
		rt->prefsrc.plen = 128;
	} else {
		rt->prefsrc.plen = 0;
	}
	return rt;

out_release:
	// The destruction path releases next hop, object and metrics.
	fib6_info_release(rt);
	return (struct fib6_info *)ERR_PTR(err);
out_free:
	if (rt->metrics != &dst_default_metrics && refcount_dec_and_test(&rt->metrics->refcnt))
		kfree(rt->metrics);
	kfree(rt);
out:
	return (struct fib6_info *)ERR_PTR(err);
}

// The route is built before the table lock is taken, because building may sleep with GFP_KERNEL,
// and only the insertion is locked. After success the tree has its own reference, so releasing the
// builder's leaves the route in place; after a failure it frees the route.
int ip6_route_add(struct fib6_route_request *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct fib6_info *rt = fib6_entry_build(cfg, gfp_flags, extack);
	struct fib6_table *table;
	int err;

	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	table = rt->table;
	spin_lock_bh(&table->lock);
	err = fib6_add(&table->root, rt, &cfg->request_info, extack);
	spin_unlock_bh(&table->lock);
	fib6_info_release(rt);
	return err;
}

// Inserts a route that was built elsewhere. Unlike ip6_route_add it leaves the caller's reference
// alone, whether the insertion works or not.
int ip6_ins_rt(struct net_namespace *net, struct fib6_info *rt)
{
	struct nl_info info = {};
	struct fib6_table *table = rt->table;
	int err;

	info.nl_net = net;
	spin_lock_bh(&table->lock);
	err = fib6_add(&table->root, rt, &info, nullptr);
	spin_unlock_bh(&table->lock);
	return err;
}

// Consumes the caller's reference on each path, also for the null entry, which cannot be deleted.
int ip6_del_rt(struct net_namespace *net, struct fib6_info *rt, bool skip_notify)
{
	struct nl_info info = {};
	struct fib6_table *table;
	int err;

	info.nl_net = net;
	info.skip_notify = skip_notify;
	if (rt == net->ipv6.fib6_null_entry) {
		err = -ENOENT;
		goto out;
	}
	table = rt->table;
	spin_lock_bh(&table->lock);
	err = fib6_del(rt, &info);
	spin_unlock_bh(&table->lock);
out:
	fib6_info_release(rt);
	return err;
}

// Sleeping allocation only where the context allows it.
static gfp_t rt6_gfp_here(void) { return (in_interrupt() || in_softirq()) ? GFP_ATOMIC : GFP_KERNEL; }

/* ---- Deletion by request ---- */

static int fib6_entry_delete(struct fib6_info *rt, struct nl_info *info)
{
	struct net_namespace *net = info->nl_net;
	struct fib6_table *table;
	int err;

	if (rt == net->ipv6.fib6_null_entry) {
		err = -ENOENT;
		goto out;
	}
	table = rt->table;
	spin_lock_bh(&table->lock);
	err = fib6_del(rt, info);
	spin_unlock_bh(&table->lock);
out:
	fib6_info_release(rt);
	return err;
}

// A multipath route deleted whole: one message lists every next hop instead of one per member.
static int fib6_group_delete(struct fib6_info *rt, struct fib6_route_request *cfg)
{
	struct nl_info *info = &cfg->request_info;
	struct net_namespace *net = info->nl_net;
	struct sk_buff *skb = nullptr;
	struct fib6_table *table;
	int err = -ENOENT;

	if (rt == net->ipv6.fib6_null_entry)
		goto out_put;
	table = rt->table;
	spin_lock_bh(&table->lock);
	if (rt->nsiblings && cfg->delete_whole_object) {
		struct fib6_info *sibling, *next_sibling;
		struct fib6_node *fn;
		u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;

		// Built before any member is unlinked, because the message lists them all. The table lock
		// has turned bottom halves off, so in_softirq is true and the allocation does not sleep.
		// If no message can be made, skip_notify is not set here and the members are reported one
		// by one.
		skb = nlmsg_new(rt6_message_size(rt), rt6_gfp_here());
		if (skb) {
			if (rt6_route_message_fill(net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_DELROUTE, info->portid,
						   seq, 0) < 0) {
				kfree_skb(skb);
				skb = nullptr;
			} else {
				info->skip_notify = 1;
			}
		}
		info->skip_notify_kernel = 1;
		// Kernel listeners get one event for the group, and only if it heads its node: a
		// replacement by the route that follows the group, or a deletion when none follows.
		fn = rt->node;
		if (fn && rcu_access_pointer(fn->leaf) == rt) {
			struct fib6_info *last = list_last_entry(&rt->siblings, struct fib6_info, siblings);
			struct fib6_info *after = last->next;

			if (after)
				call_fib6_entry_notifiers_replace(net, after);
			else
				call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, rt->nsiblings, nullptr);
		}
		// rt goes last, since the loop runs over the ring of siblings that hangs on it. The safe
		// form of the loop is needed because each deletion unlinks the sibling just visited.
		list_for_each_entry_safe(sibling, next_sibling, &rt->siblings, siblings) {
			err = fib6_del(sibling, info);
			if (err)
				goto out_unlock;
		}
	}
	err = fib6_del(rt, info);
out_unlock:
	spin_unlock_bh(&table->lock);
out_put:
	fib6_info_release(rt);
	if (skb)
		rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, rt6_gfp_here());
	return err;
}

// Deletes the exception of one next hop that matches the request: 0 also when there is none.
static int rt6_nh_clone_delete(struct fib6_info *rt, struct fib6_nh *nh, struct fib6_route_request *cfg)
{
	struct fib6_lookup_result res = {};
	struct rt6_info *clone;

	res.f6i = rt;
	res.nh = nh;
	clone = rt6_exception_lookup(&res, &cfg->dst, &cfg->src);
	if (!clone)
		return 0;
	// There is a clone for the destination, but not the one asked for. -ESRCH lets the callers go
	// on to other next hops or routes.
	if (cfg->ifindex && (!clone->dst.dev || clone->dst.dev->ifindex != cfg->ifindex))
		return -ESRCH;
	if ((cfg->flags & RTF_GATEWAY) && !ipv6_addr_same(&cfg->gateway, &clone->gateway_addr))
		return -ESRCH;
	return rt6_clone_remove(clone);
}

struct rt6_member_clone_delete_arg {
	struct fib6_info *rt;
	struct fib6_route_request *cfg;
	int err;
};

// A non-zero result stops the walk over the members. A member whose clone does not fit says
// nothing about the others, so -ESRCH goes on.
static int rt6_member_clone_delete(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_member_clone_delete_arg *)p;
	int err = rt6_nh_clone_delete(arg->rt, nh, arg->cfg);

	if (err && err != -ESRCH) {
		arg->err = err;
		return 1;
	}
	return 0;
}

// Finds the first route that fits the request and deletes it. Metric, protocol, interface and
// next-hop id match anything when they are 0. With RTF_CACHE only cached clones are deleted and
// the routes stay. -ESRCH means that nothing fitted or that the table does not exist.
int ip6_route_delete(struct fib6_route_request *cfg, struct netlink_ext_ack *extack)
{
	struct fib6_table *table;
	struct fib6_info *rt;
	struct fib6_node *fn;
	int err = -ESRCH;

	table = fib6_get_table(cfg->request_info.nl_net, cfg->table);
	if (!table) {
		nl_set_err_msg(extack, "FIB table does not exist");
		return -ESRCH;
	}
	rcu_read_lock();
	// A clone's destination is a full address, while its route sits at a shorter prefix. The
	// search for clones therefore accepts a covering node, and the search for a route insists on
	// the exact prefix.
	fn = fib6_locate(&table->root, &cfg->dst, cfg->dst_len, &cfg->src, cfg->src_len, !(cfg->flags & RTF_CACHE));
	if (!fn)
		goto out;
	for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next)) {
		struct fib6_nh *nh;

		if (rt->nh && cfg->nexthop_id && rt->nh->id != cfg->nexthop_id)
			continue;
		if (cfg->flags & RTF_CACHE) {
			if (rt->nh) {
				struct rt6_member_clone_delete_arg arg = {rt, cfg, 0};

				nexthop_for_each_fib6_nh(rt->nh, rt6_member_clone_delete, &arg);
				err = arg.err;
				goto out;
			}
			if (cfg->nexthop_id)
				continue;
			err = rt6_nh_clone_delete(rt, rt->fib6_nh, cfg);
			if (err == -ESRCH)
				continue;
			goto out;
		}
		if (cfg->metric && cfg->metric != rt->metric)
			continue;
		if (cfg->protocol && cfg->protocol != rt->protocol)
			continue;
		if (rt->nh) {
			if (!refcount_inc_not_zero(&rt->refcnt))
				continue;
			rcu_read_unlock();
			return fib6_entry_delete(rt, &cfg->request_info);
		}
		if (cfg->nexthop_id)
			continue;
		nh = rt->fib6_nh;
		if (cfg->ifindex && (!nh->common.nhc_dev || nh->common.nhc_dev->ifindex != cfg->ifindex))
			continue;
		if ((cfg->flags & RTF_GATEWAY) && !ipv6_addr_same(&cfg->gateway, &nh->common.nhc_gw.ipv6))
			continue;
		// The reference keeps the route alive once the RCU section ends. It is passed on to the
		// delete functions, which take the table lock and release it.
		if (!refcount_inc_not_zero(&rt->refcnt))
			continue;
		rcu_read_unlock();
		// A gateway names one member; otherwise the route goes with its siblings.
		if (cfg->flags & RTF_GATEWAY)
			return fib6_entry_delete(rt, &cfg->request_info);
		return fib6_group_delete(rt, cfg);
	}
out:
	rcu_read_unlock();
	return err;
}

/* ---- Device events ---- */

struct rt6_dev_event_arg {
	struct net_device *dev;
	unsigned long event;
};

static int fib6_nh_revive_clean(struct fib6_info *rt, void *p)
{
	auto *arg = (struct rt6_dev_event_arg *)p;
	struct net_device *dev = arg->dev;
	struct net_namespace *net = dev_net(dev);

	if (rt != net->ipv6.fib6_null_entry && !rt->nh && rt->fib6_nh->common.nhc_dev == dev) {
		// Here event carries next-hop flags, not a device event, and those bits are cleared. The
		// new serial number makes holders of entries look up again, so that they can find the
		// revived path, and the rebalance gives that path its share of the hashes.
		rt->fib6_nh->common.nhc_flags &= ~(unsigned char)arg->event;
		fib6_update_sernum_upto_root(net, rt);
		rt6_multipath_rebalance(rt);
	}
	return 0;
}

void rt6_nh_revive(struct net_device *dev, unsigned char nh_flags)
{
	struct rt6_dev_event_arg arg = {dev, nh_flags};

	// A device that comes up with a carrier loses both marks. Without a carrier only the dead mark
	// goes.
	if ((nh_flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
		arg.event |= RTNH_F_LINKDOWN;
	fib6_clean_all(dev_net(dev), fib6_nh_revive_clean, &arg);
}

static bool rt6_member_on_dev(const struct fib6_info *rt, const struct net_device *dev)
{
	return rt->fib6_nh->common.nhc_dev == dev;
}

static bool rt6_multipath_uses_dev(const struct fib6_info *rt, const struct net_device *dev)
{
	struct fib6_info *iter;

	if (rt6_member_on_dev(rt, dev))
		return true;
	list_for_each_entry(iter, &rt->siblings, siblings)
		if (rt6_member_on_dev(iter, dev))
			return true;
	return false;
}

// Counts the members that are on this device or already dead, which are those that cannot be used
// once the device is down. In a group of three with one dead member and one on dev the count is 2,
// less than nsiblings + 1, so the group survives.
static unsigned int rt6_multipath_gone_count(const struct fib6_info *rt, const struct net_device *dev)
{
	struct fib6_info *iter;
	unsigned int n = 0;

	if (rt6_member_on_dev(rt, dev) || (rt->fib6_nh->common.nhc_flags & RTNH_F_DEAD))
		n++;
	list_for_each_entry(iter, &rt->siblings, siblings)
		if (rt6_member_on_dev(iter, dev) || (iter->fib6_nh->common.nhc_flags & RTNH_F_DEAD))
			n++;
	return n;
}

static void rt6_multipath_mark_flush(struct fib6_info *rt)
{
	struct fib6_info *iter;

	// The walk visits each member separately. The mark makes the later visits remove their member
	// without counting again, and keeps rt6_multipath_rebalance away from the group.
	rt->should_flush = 1;
	list_for_each_entry(iter, &rt->siblings, siblings)
		iter->should_flush = 1;
}

static void rt6_multipath_nh_flags_add(struct fib6_info *rt, const struct net_device *dev, unsigned char flags)
{
	struct fib6_info *iter;

	if (rt6_member_on_dev(rt, dev))
		rt->fib6_nh->common.nhc_flags |= flags;
	list_for_each_entry(iter, &rt->siblings, siblings)
		if (rt6_member_on_dev(iter, dev))
			iter->fib6_nh->common.nhc_flags |= flags;
}

// Decides what a device event means for one route: -1 for removal, 0 to keep it, and -2 when its
// multipath group was dealt with as a whole. Routes that use a next-hop object are left alone
// here, and so is the null entry.
static int fib6_dev_event_clean(struct fib6_info *rt, void *p)
{
	auto *arg = (struct rt6_dev_event_arg *)p;
	const struct net_device *dev = arg->dev;
	struct net_namespace *net = dev_net(dev);

	if (rt == net->ipv6.fib6_null_entry || rt->nh)
		return 0;
	switch (arg->event) {
	case NETDEV_UNREGISTER:
		return rt6_member_on_dev(rt, dev) ? -1 : 0;
	case NETDEV_DOWN:
		if (rt->should_flush)
			return -1;
		if (!rt->nsiblings)
			return rt6_member_on_dev(rt, dev) ? -1 : 0;
		if (rt6_multipath_uses_dev(rt, dev)) {
			if (rt6_multipath_gone_count(rt, dev) == rt->nsiblings + 1) {
				rt6_multipath_mark_flush(rt);
				return -1;
			}
			// The group loses a path but stays. The members on this device are marked, the new
			// serial number makes holders look up again, and the hashes are spread over the
			// members that are left.
			rt6_multipath_nh_flags_add(rt, dev, RTNH_F_DEAD | RTNH_F_LINKDOWN);
			fib6_update_sernum(net, rt);
			rt6_multipath_rebalance(rt);
		}
		return -2;
	case NETDEV_CHANGE:
		// Local and anycast routes do not depend on a carrier, which matches the exemption in
		// fib6_nh_setup.
		if (!rt6_member_on_dev(rt, dev) || (rt->flags & (RTF_LOCAL | RTF_ANYCAST)))
			break;
		rt->fib6_nh->common.nhc_flags |= RTNH_F_LINKDOWN;
		rt6_multipath_rebalance(rt);
		break;
	default:
		break;
	}
	return 0;
}

void rt6_dev_down_sync(struct net_device *dev, unsigned long event)
{
	struct rt6_dev_event_arg arg = {dev, event};
	struct net_namespace *net = dev_net(dev);

	if (net->ipv6.skip_notify_on_dev_down)
		fib6_clean_all_skip_notify(net, fib6_dev_event_clean, &arg);
	else
		fib6_clean_all(net, fib6_dev_event_clean, &arg);
}

// Entries nobody owns that still point at the device move to the blackhole device.
static void rt6_uncached_flush_dev(struct net_device *dev)
{
	struct rt6_info *rt, *tmp;

	if (!blackhole_netdev)
		return;
	spin_lock_bh(&ip6_uncached_routes.lock);
	list_for_each_entry_safe(rt, tmp, &ip6_uncached_routes.head, dst.uncached_link) {
		struct inet6_dev *idev = rt->rt6i_idev;
		bool moved = false;

		if (idev && idev->dev == dev) {
			struct inet6_dev *bh = __in6_dev_get(blackhole_netdev);

			if (bh)
				in6_dev_hold(bh);
			rt->rt6i_idev = bh;
			in6_dev_put(idev);
			moved = true;
		}
		if (rt->dst.dev == dev) {
			rt->dst.dev = blackhole_netdev;
			netdev_ref_hold(blackhole_netdev);
			netdev_ref_put(dev);
			moved = true;
		}
		if (moved) {
			// In quarantine the entry is out of the way of later flushes. Its link stays
			// non-empty, so rt6_uncached_unlink still takes it off, under the same lock, when the
			// entry is freed.
			list_move(&rt->dst.uncached_link, &ip6_uncached_routes.quarantine);
			rt->dst.uncached_list = &ip6_uncached_routes.quarantine;
		}
	}
	spin_unlock_bh(&ip6_uncached_routes.lock);
}

// Takes IPv6 routing off a device: first the routes and next hops, then the entries outside any
// table, and last the neighbours, when the routes no longer lead to the device.
void rt6_disable_ip(struct net_device *dev, unsigned long event)
{
	struct neigh_table *tbl = rt6_nd_table();

	rt6_dev_down_sync(dev, event);
	rt6_uncached_flush_dev(dev);
	if (tbl)
		neigh_ifdown(tbl, dev);
}

struct rt6_mtu_change_arg {
	struct net_device *dev;
	unsigned int mtu;
	struct fib6_info *f6i;
};

// Adjusts a route to a new device MTU. From 1500 to 1400, a route at 1500 is cut to 1400. From
// 1500 to 9000, a route at 1500 follows but one at 1400 stays. The second case compares with the
// device record's MTU, so this must run before that record is updated. A route without an MTU
// metric reads as 0 and is left alone.
static int fib6_nh_mtu_update(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_mtu_change_arg *)p;
	struct inet6_dev *idev = __in6_dev_get(arg->dev);
	u32 old = arg->f6i->metrics->metrics[RTAX_MTU - 1];

	if (nh->common.nhc_dev != arg->dev || !idev)
		return 0;
	// A route whose MTU followed the device follows it up as well as down.
	if (old >= arg->mtu || old == (u32)idev->cnf.mtu)
		fib6_metric_set(arg->f6i, RTAX_MTU, arg->mtu);
	rt6_exc_mtu_update(nh, idev, arg->mtu);
	return 0;
}

static int rt6_route_mtu_update(struct fib6_info *f6i, void *p)
{
	auto *arg = (struct rt6_mtu_change_arg *)p;

	if (!__in6_dev_get(arg->dev))
		return 0;
	// The lock metric has one bit for each metric number, and a locked MTU does not follow the
	// device.
	if (f6i->metrics->metrics[RTAX_LOCK - 1] & (1U << RTAX_MTU))
		return 0;
	arg->f6i = f6i;
	if (f6i->nh)
		return nexthop_for_each_fib6_nh(f6i->nh, fib6_nh_mtu_update, arg), 0;
	return fib6_nh_mtu_update(f6i->fib6_nh, arg);
}

void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
	struct rt6_mtu_change_arg arg = {dev, mtu, nullptr};

	fib6_clean_all(dev_net(dev), rt6_route_mtu_update, &arg);
}

struct rt6_prefsrc_arg {
	struct net_namespace *net;
	const struct in6_addr *addr;
};

static int fib6_prefsrc_clean(struct fib6_info *rt, void *p)
{
	auto *arg = (struct rt6_prefsrc_arg *)p;
	struct net_device *dev = rt->nh ? nullptr : rt->fib6_nh->common.nhc_dev;

	// An address can be configured more than once, so the preference is forgotten only when the
	// check no longer finds it. The route itself stays.
	if (rt != arg->net->ipv6.fib6_null_entry && !rt->nh && rt->prefsrc.plen &&
	    ipv6_addr_same(arg->addr, &rt->prefsrc.addr) && !ipv6_chk_addr(arg->net, arg->addr, dev, 0)) {
		spin_lock_bh(&rt6_exc_lock);
		rt->prefsrc.plen = 0;
		spin_unlock_bh(&rt6_exc_lock);
	}
	return 0;
}

void rt6_prefsrc_forget(struct inet6_ifaddr *ifp)
{
	struct net_namespace *net = dev_net(ifp->idev->dev);
	struct rt6_prefsrc_arg arg = {net, &ifp->addr};

	fib6_clean_all(net, fib6_prefsrc_clean, &arg);
}

static int fib6_tohost_clean(struct fib6_info *rt, void *p)
{
	auto *gateway = (const struct in6_addr *)p;
	struct fib6_nh *nh;

	if (rt->nh)
		return 0;
	nh = rt->fib6_nh;
	// The default route learned from this router is removed. Any other route stays, and only the
	// clones that go through the router are cleared from its exceptions.
	if ((rt->flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) && nh->common.nhc_gw_family &&
	    ipv6_addr_same(gateway, &nh->common.nhc_gw.ipv6))
		return -1;
	rt6_exc_clean_tohost(nh, gateway);
	return 0;
}

void rt6_clean_tohost(struct net_namespace *net, struct in6_addr *gateway)
{
	fib6_clean_all(net, fib6_tohost_clean, gateway);
}

/* ---- Default routers learned from advertisements ---- */

static u32 rt6_dev_table(const struct net_device *dev)
{
	u32 tb = l3mdev_fib_table_rcu(dev);

	return tb ? tb : RT_TABLE_MAIN;
}

// Finds the advertised default route through one router on one device. Default routes have prefix
// length 0, so they hang at the root of the table. The result carries a reference for the caller;
// null means there is no such route, or it is being freed.
struct fib6_info *rt6_get_dflt_router(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev)
{
	struct fib6_table *table = fib6_get_table(net, rt6_dev_table(dev));
	struct fib6_info *rt;

	if (!table)
		return nullptr;
	rcu_read_lock();
	for (rt = rcu_dereference(table->root.leaf); rt; rt = rcu_dereference(rt->next)) {
		struct fib6_nh *nh;

		if (rt->nh)
			continue;
		nh = rt->fib6_nh;
		if (nh->common.nhc_dev == dev && (rt->flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
		    nh->common.nhc_gw_family && ipv6_addr_same(&nh->common.nhc_gw.ipv6, addr))
			break;
	}
	if (rt && !refcount_inc_not_zero(&rt->refcnt))
		rt = nullptr;
	rcu_read_unlock();
	return rt;
}

// Adds the route and then looks it up, because ip6_route_add leaves the caller no reference. If
// the addition fails, the lookup still returns a route that was there before, or null.
struct fib6_info *rt6_add_dflt_router(struct net_namespace *net, const struct in6_addr *gwaddr, struct net_device *dev,
				      unsigned int pref, u32 defrtr_usr_metric)
{
	struct fib6_route_request cfg = {};

	cfg.table = rt6_dev_table(dev);
	cfg.metric = defrtr_usr_metric;
	cfg.ifindex = dev->ifindex;
	// The router preference takes bits 27 and 28 of the flags, where rt6_route_message_fill reads
	// it for RTA_PREF. cfg.expires stays 0, so the expiry is set to the current tick.
	cfg.flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | ((pref & 3) << 27);
	cfg.protocol = RTPROT_RA;
	cfg.type = RTN_UNICAST;
	cfg.gateway = *gwaddr;
	cfg.request_info.nl_net = net;
	if (!ip6_route_add(&cfg, GFP_ATOMIC, nullptr)) {
		struct fib6_table *table = fib6_get_table(net, cfg.table);

		// The mark lets rt6_purge_dflt_routers pass over tables that have had no advertised
		// router.
		if (table)
			table->flags |= FIB6_TABLE_DEFAULT_ROUTER;
	}
	return rt6_get_dflt_router(net, gwaddr, dev);
}

static void rt6_table_purge_dflt_routers(struct net_namespace *net, struct fib6_table *table)
{
	struct fib6_info *rt;

restart:
	rcu_read_lock();
	for (rt = rcu_dereference(table->root.leaf); rt; rt = rcu_dereference(rt->next)) {
		struct net_device *dev = rt->nh ? nullptr : rt->fib6_nh->common.nhc_dev;
		struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;

		// accept_ra 2 accepts advertisements even while forwarding, so the routes of such a device
		// are kept. The reference is for ip6_del_rt, which consumes it.
		if ((rt->flags & (RTF_DEFAULT | RTF_ADDRCONF)) && (!idev || idev->cnf.accept_ra != 2) &&
		    refcount_inc_not_zero(&rt->refcnt)) {
			rcu_read_unlock();
			ip6_del_rt(net, rt, false);
			// The list may have changed during the deletion, and the route just deleted no longer
			// leads to the next one, so the walk begins again.
			goto restart;
		}
	}
	rcu_read_unlock();
	table->flags &= ~FIB6_TABLE_DEFAULT_ROUTER;
}

void rt6_purge_dflt_routers(struct net_namespace *net)
{
	struct fib6_table *table;

	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		hlist_for_each_entry_rcu(table, &net->ipv6.fib6_table_hash[h], hlist)
			if (table->flags & FIB6_TABLE_DEFAULT_ROUTER)
				rt6_table_purge_dflt_routers(net, table);
	}
	rcu_read_unlock();
}


// Adds or deletes a route from the older ioctl request. Metric 0 becomes the default for user
// routes when adding, but stays 0 when deleting, where it matches any metric. An interface that
// belongs to a layer-3 domain selects that domain's table; otherwise the main table is used.
int ipv6_route_ioctl(struct net_namespace *net, unsigned int cmd, struct in6_rtmsg *rtmsg)
{
	struct fib6_route_request cfg = {};
	int err;

	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	// The right is checked in the user namespace that owns this network namespace, so an
	// administrator of a container can change its routes without rights on the host.
	if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	cfg.table = rtmsg->rtmsg_ifindex ? l3mdev_fib_table_by_index(net, rtmsg->rtmsg_ifindex) : 0;
	if (!cfg.table)
		cfg.table = RT_TABLE_MAIN;
	cfg.ifindex = rtmsg->rtmsg_ifindex;
	cfg.metric = rtmsg->rtmsg_metric;
	cfg.expires = rtmsg->rtmsg_info;
	cfg.dst_len = rtmsg->rtmsg_dst_len;
	cfg.src_len = rtmsg->rtmsg_src_len;
	cfg.flags = rtmsg->rtmsg_flags;
	cfg.type = (u16)rtmsg->rtmsg_type;
	cfg.request_info.nl_net = net;
	cfg.dst = rtmsg->rtmsg_dst;
	cfg.src = rtmsg->rtmsg_src;
	cfg.gateway = rtmsg->rtmsg_gateway;
	rtnl_lock();
	if (cmd == SIOCADDRT) {
		if (!cfg.metric)
			cfg.metric = IP6_RT_PRIO_USER;
		err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
	} else {
		err = ip6_route_delete(&cfg, nullptr);
	}
	rtnl_unlock();
	return err;
}

// Builds, without inserting it, the /128 route that delivers packets for a local or anycast
// address. It goes into the table of the device's layer-3 domain, or else the local table, and
// allow_dev_down lets it be built while the device is down. Failure gives an error pointer.
struct fib6_info *addrconf_f6i_alloc(struct net_namespace *net, struct inet6_dev *idev, const struct in6_addr *addr,
				     bool anycast, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct fib6_route_request cfg = {};
	struct fib6_info *f6i;
	u32 tbid = l3mdev_fib_table_rcu(idev->dev);

	cfg.table = tbid ? tbid : RT_TABLE_LOCAL;
	cfg.ifindex = idev->dev->ifindex;
	cfg.flags = RTF_UP | RTF_NONEXTHOP;
	cfg.dst = *addr;
	cfg.dst_len = 128;
	cfg.protocol = RTPROT_KERNEL;
	cfg.allow_dev_down = 1;
	cfg.request_info.nl_net = net;
	if (anycast) {
		cfg.type = RTN_ANYCAST;
		cfg.flags |= RTF_ANYCAST;
	} else {
		cfg.type = RTN_LOCAL;
		cfg.flags |= RTF_LOCAL;
	}
	f6i = fib6_entry_build(&cfg, gfp_flags, extack);
	if (!IS_ERR(f6i)) {
		// These marks reach the entries through rt6_entry_dst_flags. Policy checks are turned off
		// only for unicast addresses, by the setting for all devices or by the device's own.
		f6i->dst_nocount = 1;
		if (!anycast && ((net->ipv6.devconf_all && net->ipv6.devconf_all->disable_policy) ||
				 idev->cnf.disable_policy))
			f6i->dst_nopolicy = 1;
	}
	return f6i;
}

/* ---- Next hops ---- */

void fib6_nh_drop_cpu_routes(struct fib6_nh *nh)
{
	int cpu;

	if (!nh->cpu_routes)
		return;
	for_each_possible_cpu(cpu) {
		struct rt6_info **slot = per_cpu_ptr(nh->cpu_routes, cpu);
		// Whoever gets the pointer from the exchange drops the slot's reference, so it is dropped
		// once even against rt6_cpu_copy_get. dst_dev_put comes first, because others may hold the
		// entry for much longer and must not keep the device.
		struct rt6_info *rt = xchg(slot, (struct rt6_info *)nullptr);

		if (rt) {
			dst_dev_put(&rt->dst);
			dst_release(&rt->dst);
		}
	}
}

// Cuts the copies of one route off from it, so they no longer keep it in memory. A next hop inside
// an object can serve several routes, hence the comparison with origin. The copies themselves stay
// in their slots.
void fib6_nh_drop_cached_routes(struct fib6_nh *nh, const struct fib6_info *rt)
{
	int cpu;

	if (!nh->cpu_routes)
		return;
	for_each_possible_cpu(cpu) {
		struct rt6_info *copy = READ_ONCE(*per_cpu_ptr(nh->cpu_routes, cpu));

		if (copy && READ_ONCE(copy->origin) == rt)
			rt6_origin_drop(copy);
	}
}

// The exceptions go before the table that holds them, and the per-processor copies before the
// array of their slots. The pointers are cleared so that nothing freed can be reached through
// them. A next hop whose setup failed early may have neither, and those parts are then skipped.
void fib6_nh_release(struct fib6_nh *fib6_nh)
{
	struct rt6_exc_bucket *table;

	fib6_nh_exc_flush(fib6_nh, nullptr);
	table = fib6_nh_exc_table(fib6_nh);
	if (table) {
		fib6_nh->exception_table = nullptr;
		kfree(table);
	}
	if (fib6_nh->cpu_routes) {
		fib6_nh_drop_cpu_routes(fib6_nh);
		free_percpu(fib6_nh->cpu_routes);
		fib6_nh->cpu_routes = nullptr;
	}
	fib_nh_common_release(&fib6_nh->common);
}


/* ---- Route messages ---- */

static constexpr auto ip6_route_attr_policy_table = [] {
	// Built at compile time, with the attribute numbers as indices. Attributes that get no line
	// below keep an all-zero policy.
	struct {
		struct nla_policy p[RTA_NH_ID + 1];
	} t = {};
	t.p[RTA_UNSPEC].strict_start_type = RTA_NH_ID;
	// Typed as bytes of any length (the handlers check it against the
	// prefix length) so that strict parsing of queries accepts them.
	t.p[RTA_DST] = nla_pol(NLA_BINARY);
	t.p[RTA_SRC] = nla_pol(NLA_BINARY);
	t.p[RTA_GATEWAY] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr));
	t.p[RTA_PREFSRC] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr));
	const int u32s[] = {RTA_IIF, RTA_OIF, RTA_PRIORITY, RTA_TABLE, RTA_MARK, RTA_EXPIRES, RTA_UID, RTA_NH_ID};
	for (int a : u32s)
		t.p[a] = nla_pol(NLA_U32);
	t.p[RTA_METRICS] = nla_pol(NLA_NESTED);
	// The minimum length guarantees one whole next-hop header. The walk over the rest is checked
	// by rtnh_ok.
	t.p[RTA_MULTIPATH] = nla_pol(NLA_UNSPEC, sizeof(struct rtnexthop));
	t.p[RTA_PREF] = nla_pol(NLA_U8);
	t.p[RTA_ENCAP_TYPE] = nla_pol(NLA_U16);
	t.p[RTA_ENCAP] = nla_pol(NLA_NESTED);
	t.p[RTA_IP_PROTO] = nla_pol(NLA_U8);
	t.p[RTA_SPORT] = nla_pol(NLA_U16);
	t.p[RTA_DPORT] = nla_pol(NLA_U16);
	return t;
}();
const struct nla_policy *const ip6_route_attr_policy = ip6_route_attr_policy_table.p;
// Both structures are laid directly over message bytes exchanged with userspace, so their sizes
// must not change.
static_assert(sizeof(struct rtnexthop) == 8 && sizeof(struct rtmsg) == 12);

// Writes one route message in one of two forms. With dst it describes that cache entry, with its
// keys, gateway, device and metrics. Without dst it describes the FIB route with all its next
// hops. The result is 0, a negative error, or 1 when multicast routing will answer later. In the
// last two cases nothing of the message is left in skb.
int rt6_route_message_fill(struct net_namespace *net, struct sk_buff *skb, struct fib6_info *rt, struct dst_entry *dst,
			   const struct in6_addr *dest, const struct in6_addr *src, int iif, int type, u32 portid,
			   u32 seq, unsigned int flags)
{
	auto *rt6 = (struct rt6_info *)dst;
	const struct rt6key *rt6_dst, *rt6_src;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), (int)flags);
	u32 table = rt->table ? rt->table->id : 0;
	unsigned char nh_flags = 0;
	u32 rt6_flags, *pmetrics;
	struct rtmsg *rtm;
	long expires = 0;

	if (!nlh)
		return -EMSGSIZE;
	if (rt6) {
		rt6_dst = &rt6->dst_key;
		rt6_src = &rt6->src_key;
		rt6_flags = rt6->route_flags;
	} else {
		rt6_dst = &rt->dst;
		rt6_src = &rt->src;
		rt6_flags = rt->flags;
	}
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	memset(rtm, 0, sizeof(*rtm));
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (u8)rt6_dst->plen;
	rtm->rtm_src_len = (u8)rt6_src->plen;
	// The header field has 8 bits. Table 1000 appears there as RT_TABLE_COMPAT, and its real
	// number is in RTA_TABLE, which is written in either case.
	rtm->rtm_table = table < 256 ? (u8)table : RT_TABLE_COMPAT;
	rtm->rtm_type = rt->type;
	rtm->rtm_protocol = rt->protocol;
	if (rt6_flags & RTF_CACHE)
		rtm->rtm_flags |= RTM_F_CLONED;
	if (nla_put_u32(skb, RTA_TABLE, table))
		goto fail;
	// A query is about one full address, so that address and a length of 128 replace the route's
	// prefix.
	if (dest) {
		if (nla_put(skb, RTA_DST, 16, dest))
			goto fail;
		rtm->rtm_dst_len = 128;
	} else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, &rt6_dst->addr)) {
		goto fail;
	}
	if (src) {
		if (nla_put(skb, RTA_SRC, 16, src))
			goto fail;
		rtm->rtm_src_len = 128;
	} else if (rtm->rtm_src_len && nla_put(skb, RTA_SRC, 16, &rt6_src->addr)) {
		goto fail;
	}
	if (iif) {
		if (ipv6_addr_is_multicast(&rt6_dst->addr)) {
			// Multicast routing answers for a multicast destination.
			int err = ip6mr_get_route(net, skb, rtm, portid);

			if (err == 0) {
				// Kept until the flow resolves: nothing of this message goes now.
				nlmsg_cancel(skb, nlh);
				return 1;
			}
			if (err < 0) {
				nlmsg_cancel(skb, nlh);
				return err;
			}
		} else if (nla_put_u32(skb, RTA_IIF, (u32)iif)) {
			goto fail;
		}
	} else if (dest && rt->prefsrc.plen) {
		if (nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr))
			goto fail;
	}
	if (rt->prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr))
		goto fail;
	pmetrics = dst ? dst_metrics_ptr(dst) : rt->metrics->metrics;
	if (rtnetlink_put_metrics(skb, pmetrics) < 0)
		goto fail;
	if (nla_put_u32(skb, RTA_PRIORITY, rt->metric))
		goto fail;
	if (dst) {
		if ((rt6_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt6->gateway_addr))
			goto fail;
		if (dst->dev && nla_put_u32(skb, RTA_OIF, (u32)dst->dev->ifindex))
			goto fail;
		if (dst->lwt && lwtunnel_fill_encap(skb, dst->lwt, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
			goto fail;
	} else if (rt->nsiblings) {
		// The ring of siblings does not list rt itself, so rt is written as the first next hop.
		// The nest is closed at the end because only then is its length known.
		struct nlattr *mp = nla_open_plain_nest(skb, RTA_MULTIPATH);
		struct fib6_info *sibling;

		if (!mp)
			goto fail;
		if (fib_add_nexthop(skb, &rt->fib6_nh->common, rt->fib6_nh->common.nhc_weight, AF_INET6, 0) < 0)
			goto fail;
		list_for_each_entry(sibling, &rt->siblings, siblings)
			if (fib_add_nexthop(skb, &sibling->fib6_nh->common, sibling->fib6_nh->common.nhc_weight,
					    AF_INET6, 0) < 0)
				goto fail;
		nla_close_nest(skb, mp);
	} else if (rt->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, rt->nh->id))
			goto fail;
		if (nexthop_is_blackhole(rt->nh))
			rtm->rtm_type = RTN_BLACKHOLE;
		// In compatibility mode the members of the object are written out as well, for readers
		// that know next hops but not next-hop ids.
		if (READ_ONCE(net->ipv4.fib.sysctl_nexthop_compat_mode)) {
			unsigned int n = nexthop_num_path(rt->nh);
			struct nlattr *mp = nullptr;

			if (nexthop_is_multipath(rt->nh)) {
				mp = nla_open_plain_nest(skb, RTA_MULTIPATH);
				if (!mp)
					goto fail;
			}
			for (unsigned int i = 0; i < n; i++) {
				struct fib_nh_common *nhc = nexthop_fib_nhc(rt->nh, (int)i);
				unsigned char f = 0;

				if (mp) {
					if (fib_add_nexthop(skb, nhc, nhc->nhc_weight, AF_INET6, 0) < 0)
						goto fail;
				} else if (fib_nexthop_info(skb, nhc, AF_INET6, &f, false) < 0) {
					goto fail;
				}
				rtm->rtm_flags |= nhc->nhc_flags;
			}
			if (mp)
				nla_close_nest(skb, mp);
		}
	} else {
		if (fib_nexthop_info(skb, &rt->fib6_nh->common, AF_INET6, &nh_flags, false) < 0)
			goto fail;
		rtm->rtm_flags |= nh_flags;
	}
	if (rt6_flags & RTF_EXPIRES) {
		// The ticks that are left, not a point in time. The value is negative when the lifetime
		// has already passed.
		expires = (long)((dst ? dst->expires : rt->expires) - jiffies);
	}
	if (!dst) {
		if (rt->offload)
			rtm->rtm_flags |= RTM_F_OFFLOAD;
		if (rt->trap)
			rtm->rtm_flags |= RTM_F_TRAP;
		if (rt->offload_failed)
			rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
	}
	if (rtnl_put_cacheinfo(skb, dst, 0, expires, dst ? (u32)dst->error : 0) < 0)
		goto fail;
	if (nla_put_u8(skb, RTA_PREF, (u8)((rt6_flags & RTF_PREF_MASK) >> 27)))
		goto fail;
	nlmsg_end(skb, nlh);
	return 0;

fail:
	// Takes the half-written message out again, so the buffer keeps only complete ones. A dump can
	// send those and repeat this route in the next buffer.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static size_t rt6_nh_message_size(const struct fib_nh_common *nhc)
{
	return 32 + (nhc->nhc_lwtstate ? 8 + (size_t)lwtunnel_get_encap_size(nhc->nhc_lwtstate) : 0);
}

// The room to allocate for a message from rt6_route_message_fill: a fixed part and 32 bytes for
// each next hop of a group or object, more with a tunnel. A group of three plain next hops gives
// 324 + 3 * 32 = 420. An attribute added there has to be counted here, or rt6_notify_send warns
// and the notification is lost.
size_t rt6_message_size(const struct fib6_info *f6i)
{
	size_t nh_size = 0;

	if (f6i->nh) {
		unsigned int n = nexthop_num_path(f6i->nh);

		nh_size = 8;
		for (unsigned int i = 0; i < n; i++)
			nh_size += rt6_nh_message_size(nexthop_fib_nhc(f6i->nh, (int)i));
	} else {
		unsigned int nsiblings = READ_ONCE(f6i->nsiblings);

	again:
		nh_size = 0;
		if (nsiblings) {
			const struct fib6_info *sibling;

			nh_size = rt6_nh_message_size(&f6i->fib6_nh->common);
			rcu_read_lock();
			list_for_each_entry_rcu(sibling, &f6i->siblings, siblings) {
				nh_size += rt6_nh_message_size(&sibling->fib6_nh->common);
				// A route that leaves its group during the walk keeps its pointers into the ring
				// but is no longer part of it, so the walk would go round without meeting its end.
				// A count of 0 reveals this, and the size is worked out again as for a single
				// route.
				if (!READ_ONCE(f6i->nsiblings)) {
					rcu_read_unlock();
					nsiblings = 0;
					goto again;
				}
			}
			rcu_read_unlock();
		}
		if (f6i->fib6_nh->common.nhc_lwtstate)
			nh_size += (size_t)lwtunnel_get_encap_size(f6i->fib6_nh->common.nhc_lwtstate);
	}
	return 324 + nh_size;
}

static void rt6_notify_send(struct net_namespace *net, struct fib6_info *rt, int event, struct nl_info *info,
			    u32 portid, unsigned int nlm_flags, gfp_t gfp)
{
	u32 seq = info && info->nlh ? info->nlh->nlmsg_seq : 0;
	struct sk_buff *skb = nlmsg_new(rt6_message_size(rt), gfp);
	int err;

	if (!skb) {
		// Listeners get the error on their sockets, so they learn that they missed a change and
		// can read the table again.
		rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, -ENOBUFS);
		return;
	}
	err = rt6_route_message_fill(net, skb, rt, nullptr, nullptr, nullptr, 0, event, portid, seq, nlm_flags);
	if (err < 0) {
		// The size bound is wrong if the message did not fit.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
		return;
	}
	rtnl_notify(skb, net, portid, RTNLGRP_IPV6_ROUTE, info ? info->nlh : nullptr, gfp);
}

void inet6_rt_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags)
{
	rt6_notify_send(info->nl_net, rt, event, info, info->portid, nlm_flags, GFP_ATOMIC);
}

void fib6_replace_notify(struct net_namespace *net, struct fib6_info *rt, struct nl_info *info)
{
	rt6_notify_send(net, rt, RTM_NEWROUTE, info, info->portid, NLM_F_REPLACE, rt6_gfp_here());
}

// Records what became of the route in hardware and tells listeners as the namespace's setting
// asks: 0 tells nothing, 2 only a change of the failure mark, other values any change. A route
// outside the tree changes without a message. The message is allocated with GFP_KERNEL, so the
// caller must be able to sleep.
void fib6_info_hw_flags_set(struct net_namespace *net, struct fib6_info *f6i, bool offload, bool trap,
			    bool offload_failed)
{
	if (f6i->offload == offload && f6i->trap == trap && f6i->offload_failed == offload_failed)
		return;
	f6i->offload = offload;
	f6i->trap = trap;
	// Mode 2 announces only changes of the failure flag.
	if (net->ipv6.fib_notify_on_flag_change == 2 && f6i->offload_failed == offload_failed)
		return;
	f6i->offload_failed = offload_failed;
	if (!rcu_access_pointer(f6i->node) || !net->ipv6.fib_notify_on_flag_change)
		return;
	rt6_notify_send(net, f6i, RTM_NEWROUTE, nullptr, 0, 0, GFP_KERNEL);
}
EXPORT_SYMBOL(fib6_info_hw_flags_set);

/* ---- Route requests ---- */

int ip6_route_msg_to_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_route_request *cfg,
			     struct netlink_ext_ack *extack)
{
	struct nlattr *tb[RTA_NH_ID + 1];
	struct rtmsg *rtm;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, RTA_NH_ID, nlmsg_attrdata(nlh, sizeof(struct rtmsg)),
			  nlmsg_attrlen(nlh, sizeof(struct rtmsg)), ip6_route_attr_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	if (rtm->rtm_tos) {
		nl_set_err_msg(extack, "Invalid dsfield (tos): option not available for IPv6");
		return -EINVAL;
	}
	// The request starts from zero, so an absent attribute reads as not asked for. Metrics, next
	// hops and encapsulation are not copied: cfg points into the message, which must outlive it.
	memset(cfg, 0, sizeof(*cfg));
	cfg->table = rtm->rtm_table;
	cfg->dst_len = rtm->rtm_dst_len;
	cfg->src_len = rtm->rtm_src_len;
	cfg->flags = RTF_UP;
	cfg->protocol = rtm->rtm_protocol;
	cfg->type = rtm->rtm_type;
	cfg->request_info.portid = NL_CB(skb).portid;
	cfg->request_info.nlh = nlh;
	cfg->request_info.nl_net = sock_net(skb->sk);
	// RTF_REJECT makes fib6_nh_setup place the route on loopback and rt6_set_handlers choose a
	// handler that drops.
	if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
	    rtm->rtm_type == RTN_THROW || rtm->rtm_type == RTN_POLICY_FAILED)
		cfg->flags |= RTF_REJECT;
	if (rtm->rtm_type == RTN_LOCAL)
		cfg->flags |= RTF_LOCAL;
	if (rtm->rtm_flags & RTM_F_CLONED)
		cfg->flags |= RTF_CACHE;
	cfg->flags |= rtm->rtm_flags & RTNH_F_ONLINK;
	if (tb[RTA_NH_ID]) {
		if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
			nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
			return -EINVAL;
		}
		cfg->nexthop_id = nla_get_u32(tb[RTA_NH_ID]);
	}
	if (tb[RTA_GATEWAY]) {
		nla_memcpy(&cfg->gateway, tb[RTA_GATEWAY], 16);
		cfg->flags |= RTF_GATEWAY;
	}
	if (tb[RTA_VIA]) {
		nl_set_err_msg(extack, "IPv6 does not support RTA_VIA attribute");
		return -EINVAL;
	}
	// Lengths beyond 128 bits would copy past the 16-byte addresses.
	if (cfg->dst_len > 128) {
		nl_set_err_msg(extack, "Invalid prefix length");
		return -EINVAL;
	}
	if (cfg->src_len > 128) {
		nl_set_err_msg(extack, "Invalid source address length");
		return -EINVAL;
	}
	if (tb[RTA_DST]) {
		// Only the bytes that the prefix needs have to be present: a /61 needs (61 + 7) >> 3 = 8.
		// The rest of the address stays zero.
		int plen = (rtm->rtm_dst_len + 7) >> 3;

		if (nla_len(tb[RTA_DST]) < plen)
			return -EINVAL;
		nla_memcpy(&cfg->dst, tb[RTA_DST], plen);
	}
	if (tb[RTA_SRC]) {
		int plen = (rtm->rtm_src_len + 7) >> 3;

		if (nla_len(tb[RTA_SRC]) < plen)
			return -EINVAL;
		nla_memcpy(&cfg->src, tb[RTA_SRC], plen);
	}
	if (tb[RTA_PREFSRC])
		nla_memcpy(&cfg->prefsrc, tb[RTA_PREFSRC], 16);
	if (tb[RTA_OIF])
		cfg->ifindex = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_PRIORITY])
		cfg->metric = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_METRICS]) {
		cfg->metrics = (struct nlattr *)nla_data(tb[RTA_METRICS]);
		cfg->metrics_len = nla_len(tb[RTA_METRICS]);
	}
	// The attribute overrides the header field, whose 8 bits cannot hold a table number above 255.
	if (tb[RTA_TABLE])
		cfg->table = nla_get_u32(tb[RTA_TABLE]);
	if (tb[RTA_MULTIPATH]) {
		cfg->multipath = (struct nlattr *)nla_data(tb[RTA_MULTIPATH]);
		cfg->multipath_len = nla_len(tb[RTA_MULTIPATH]);
		err = lwtunnel_valid_encap_type_attr(cfg->multipath, cfg->multipath_len, extack);
		if (err < 0)
			return err;
	}
	if (tb[RTA_PREF]) {
		// Any value other than low or high counts as medium, so a reserved value does not reach
		// the flags.
		u8 pref = *(const u8 *)nla_data(tb[RTA_PREF]);

		if (pref != RT6_ROUTER_PREF_LOW && pref != RT6_ROUTER_PREF_HIGH)
			pref = RT6_ROUTER_PREF_MEDIUM;
		cfg->flags |= (u32)pref << 27;
	}
	if (tb[RTA_ENCAP])
		cfg->encap = tb[RTA_ENCAP];
	if (tb[RTA_ENCAP_TYPE]) {
		cfg->encap_type = *(const u16 *)nla_data(tb[RTA_ENCAP_TYPE]);
		err = lwtunnel_valid_encap_type(cfg->encap_type, extack);
		if (err < 0)
			return err;
	}
	if (tb[RTA_EXPIRES]) {
		// All ones means no expiry. Large values are cut to 21474836 seconds, which gives
		// 2147483600 ticks, just below 2^31.
		u32 secs = nla_get_u32(tb[RTA_EXPIRES]);

		if (secs != 0xffffffffU) {
			// Clock ticks of 1/100 s; the cap keeps the product in 31 bits.
			cfg->expires = (unsigned long)(secs < 21474836U ? secs : 21474836U) * 100;
			cfg->flags |= RTF_EXPIRES;
		}
	}
	return 0;
}

// One inserted member of a multipath addition, with the request that made it.
struct rt6_group_member {
	struct list_head link;
	// Carries the builder's reference until the cleanup. The tree has its own once the route is
	// inserted.
	struct fib6_info *f6i;
	// Kept so that ip6_route_delete can take exactly this member out again if a later one fails.
	struct fib6_route_request cfg;
};

static bool rt6_group_member_dup(struct list_head *list, const struct fib6_info *f6i)
{
	struct rt6_group_member *m;

	list_for_each_entry(m, list, link) {
		const struct fib6_nh *a = m->f6i->fib6_nh, *b = f6i->fib6_nh;

		// Members with a next-hop object are compared by the object itself. One with an object and
		// one without never count as equal.
		if (m->f6i->nh || f6i->nh) {
			if (m->f6i->nh == f6i->nh)
				return true;
			continue;
		}
		if (a->common.nhc_dev == b->common.nhc_dev &&
		    ipv6_addr_same(&a->common.nhc_gw.ipv6, &b->common.nhc_gw.ipv6) &&
		    !lwtunnel_cmp_encap(a->common.nhc_lwtstate, b->common.nhc_lwtstate))
			return true;
	}
	return false;
}

static void ip6_route_group_notify(struct fib6_info *first, struct fib6_info *last, struct nl_info *info,
				   unsigned int nlflags)
{
	struct fib6_info *rt = first;

	// Appended members go to the end of the ring: the report starts at its beginning.
	if ((nlflags & NLM_F_APPEND) && last && last->nsiblings)
		rt = list_first_entry(&last->siblings, struct fib6_info, siblings);
	if (rt)
		inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
}

// Adds the next hops of one message as a multipath route. All members are built and checked first,
// so a bad one leaves the table as it was. Then they are inserted one by one, and one notification
// covers them all. If an insertion fails, the members already in are deleted again. The table lock
// is taken for each member separately, so a lookup can meet a group that is only partly there.
static int ip6_route_group_add(struct fib6_route_request *cfg, struct netlink_ext_ack *extack)
{
	struct fib6_info *rt_notif = nullptr, *rt_last = nullptr;
	struct nl_info *info = &cfg->request_info;
	struct rt6_group_member *m, *tmp;
	struct rtnexthop *rtnh;
	unsigned int nhn = 0;
	bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
	u16 nlflags = replace ? NLM_F_REPLACE : NLM_F_CREATE;
	struct rt6_group_member *err_nh = nullptr;
	int remaining, err = 1;
	struct list_head list;

	INIT_LIST_HEAD(&list);
	if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_APPEND))
		nlflags |= NLM_F_APPEND;
	remaining = cfg->multipath_len;
	rtnh = (struct rtnexthop *)cfg->multipath;
	while (rtnh_ok(rtnh, remaining)) {
		struct fib6_route_request r_cfg = *cfg;
		struct fib6_info *rt;
		int attrlen = rtnh_attrlen(rtnh);

		if (rtnh->rtnh_ifindex)
			r_cfg.ifindex = rtnh->rtnh_ifindex;
		if (attrlen > 0) {
			struct nlattr *attrs = RTNH_DATA(rtnh);
			struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);

			if (nla) {
				if (nla_len(nla) < 16) {
					nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
					err = -EINVAL;
					goto cleanup;
				}
				nla_memcpy(&r_cfg.gateway, nla, 16);
				r_cfg.flags |= RTF_GATEWAY;
			}
			r_cfg.encap = nla_find(attrs, attrlen, RTA_ENCAP);
			nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
			if (nla)
				r_cfg.encap_type = nla_get_u16(nla);
		}
		r_cfg.flags |= rtnh->rtnh_flags & RTNH_F_ONLINK;
		rt = fib6_entry_build(&r_cfg, GFP_KERNEL, extack);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			goto cleanup;
		}
		// Members that cannot share traffic would be stored as separate routes and not join the
		// group.
		if (!fib6_ecmp_capable(rt)) {
			nl_set_err_msg(extack, "Device only routes can not be added for IPv6 using the multipath API.");
			fib6_info_release(rt);
			err = -EINVAL;
			goto cleanup;
		}
		// The message counts from 0, so 0 hops means weight 1. A weight of 0 would leave the
		// member without a share of the hashes.
		rt->fib6_nh->common.nhc_weight = rtnh->rtnh_hops + 1;
		if (rt6_group_member_dup(&list, rt)) {
			fib6_info_release(rt);
			err = -EEXIST;
			goto cleanup;
		}
		m = (struct rt6_group_member *)kzalloc(sizeof(*m), GFP_KERNEL);
		if (!m) {
			fib6_info_release(rt);
			err = -ENOMEM;
			goto cleanup;
		}
		m->f6i = rt;
		m->cfg = r_cfg;
		list_add_tail(&m->link, &list);
		rtnh = rtnh_next(rtnh, &remaining);
	}
	if (list_empty(&list)) {
		nl_set_err_msg(extack, "Invalid nexthop configuration - no valid nexthops");
		err = -EINVAL;
		goto cleanup;
	}
	// One combined notification at the end instead of one per member.
	info->skip_notify = 1;
	info->skip_notify_kernel = 1;
	err_nh = nullptr;
	list_for_each_entry(m, &list, link) {
		struct fib6_table *table = m->f6i->table;

		spin_lock_bh(&table->lock);
		err = fib6_add(&table->root, m->f6i, info, extack);
		spin_unlock_bh(&table->lock);
		if (err) {
			if (replace && nhn)
				nl_set_err_msg(extack,
					       "ipv6: multipath route replace failed (check consistency of installed routes)");
			err_nh = m;
			goto add_errout;
		}
		rt_last = m->f6i;
		if (!rt_notif)
			rt_notif = m->f6i;
		// Later members join the first one.
		if (info->nlh) {
			// The first insertion has already honoured these flags. Left on, EXCL would refuse the
			// second member because the route now exists, and REPLACE would push out the first.
			// The caller's message is changed in place.
			info->nlh->nlmsg_flags &= ~(NLM_F_EXCL | NLM_F_REPLACE);
			info->nlh->nlmsg_flags |= NLM_F_CREATE;
		}
		nhn++;
	}
	// Kernel listeners are told only when the group is at the head of its node, either as the leaf
	// itself or as part of the leaf's group.
	if (rt_notif->node && (rt_notif->node->leaf == rt_notif ||
			       (rt_notif->node->leaf && rt_notif->node->leaf->metric == rt_notif->metric &&
				fib6_ecmp_capable(rt_notif->node->leaf)))) {
		// Two next hops that form a new route have one sibling each, equal to nhn - 1, and count
		// as a replacement. Two that joined a route with one next hop have two, so the event is an
		// append.
		enum fib_event_type ev =
			rt_notif->nsiblings != nhn - 1 ? FIB_EVENT_ENTRY_APPEND : FIB_EVENT_ENTRY_REPLACE;

		err = call_fib6_multipath_entry_notifiers(info->nl_net, ev, rt_notif, nhn - 1, extack);
		if (err) {
			// Null matches no member of the list, so the undo below covers all of them.
			err_nh = nullptr;
			goto add_errout;
		}
	}
	ip6_route_group_notify(rt_notif, rt_last, info, nlflags);
	goto cleanup;

add_errout:
	// The deletions below pair with a notification of what was inserted.
	if (rt_notif)
		ip6_route_group_notify(rt_notif, rt_last, info, nlflags);
	// The member that failed and those after it were never inserted, so the loop stops there. err
	// keeps the first failure, whatever the deletions return.
	list_for_each_entry(m, &list, link) {
		if (m == err_nh)
			break;
		ip6_route_delete(&m->cfg, extack);
	}
cleanup:
	// Gives up the builder's references. Members in the tree live on by the tree's reference; the
	// others are freed here.
	list_for_each_entry_safe(m, tmp, &list, link) {
		fib6_info_release(m->f6i);
		list_del(&m->link);
		kfree(m);
	}
	return err;
}

// Deletes the listed next hops one by one and goes on after a failure, so that as many as possible
// are removed; the last error is returned. delete_whole_object stays 0, so each round removes a
// single member even when it names no gateway.
static int ip6_route_group_delete(struct fib6_route_request *cfg, struct netlink_ext_ack *extack)
{
	int remaining = cfg->multipath_len, last_err = 0;
	auto *rtnh = (struct rtnexthop *)cfg->multipath;

	while (rtnh_ok(rtnh, remaining)) {
		struct fib6_route_request r_cfg = *cfg;
		int attrlen = rtnh_attrlen(rtnh), err;

		if (attrlen > 0) {
			struct nlattr *nla = nla_find(RTNH_DATA(rtnh), attrlen, RTA_GATEWAY);

			if (nla) {
				if (nla_len(nla) < 16) {
					nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
					last_err = -EINVAL;
					goto next;
				}
				nla_memcpy(&r_cfg.gateway, nla, 16);
				r_cfg.flags |= RTF_GATEWAY;
			}
		}
		r_cfg.ifindex = rtnh->rtnh_ifindex;
		err = ip6_route_delete(&r_cfg, extack);
		if (err)
			last_err = err;
	next:
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return last_err;
}

int ip6_route_msg_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct fib6_route_request cfg;
	int err = ip6_route_msg_to_request(skb, nlh, &cfg, extack);

	if (err < 0)
		return err;
	if (!cfg.metric)
		cfg.metric = IP6_RT_PRIO_USER;
	if (cfg.multipath)
		return ip6_route_group_add(&cfg, extack);
	return ip6_route_add(&cfg, GFP_KERNEL, extack);
}

int ip6_route_msg_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct fib6_route_request cfg;
	int err = ip6_route_msg_to_request(skb, nlh, &cfg, extack);

	if (err < 0)
		return err;
	if (cfg.nexthop_id && !nexthop_find_by_id(cfg.request_info.nl_net, cfg.nexthop_id)) {
		nl_set_err_msg(extack, "Nexthop id does not exist");
		return -EINVAL;
	}
	if (cfg.multipath)
		return ip6_route_group_delete(&cfg, extack);
	// A request without a list of next hops means the whole route. If it names no gateway either,
	// fib6_group_delete removes all members of the group.
	cfg.delete_whole_object = 1;
	return ip6_route_delete(&cfg, extack);
}

// Sorts the attributes of a query into tb. For a socket that asked for strict checks, header
// fields and attributes that the lookup would ignore are errors; for any other socket they pass
// unnoticed.
static int ip6_route_get_request_check(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				       struct netlink_ext_ack *extack)
{
	const struct rtmsg *rtm;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg))) {
		nl_set_err_msg(extack, "ipv6: Invalid header for get route request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return __nla_parse(tb, RTA_NH_ID, nlmsg_attrdata(nlh, sizeof(struct rtmsg)),
				   nlmsg_attrlen(nlh, sizeof(struct rtmsg)), ip6_route_attr_policy, NL_VALIDATE_LIBERAL,
				   extack);
	rtm = (const struct rtmsg *)nlmsg_data(nlh);
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 128) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 128) ||
	    rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
		nl_set_err_msg(extack, "ipv6: Invalid values in header for get route request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~RTM_F_FIB_MATCH) {
		nl_set_err_msg(extack, "ipv6: Invalid flags for get route request");
		return -EINVAL;
	}
	err = __nla_parse(tb, RTA_NH_ID, nlmsg_attrdata(nlh, sizeof(struct rtmsg)),
			  nlmsg_attrlen(nlh, sizeof(struct rtmsg)), ip6_route_attr_policy, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		nl_set_err_msg(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
		return -EINVAL;
	}
	for (int i = 0; i <= RTA_NH_ID; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_SRC:
		case RTA_DST:
		case RTA_IIF:
		case RTA_OIF:
		case RTA_MARK:
		case RTA_UID:
		case RTA_SPORT:
		case RTA_DPORT:
		case RTA_IP_PROTO:
			break;
		default:
			nl_set_err_msg(extack, "ipv6: Unsupported attribute in get route request");
			return -EINVAL;
		}
	}
	return 0;
}

// Answers which route a packet with the given properties would take. With an input interface the
// receive path is asked, otherwise the send path. The reply describes the cache entry found or,
// with RTM_F_FIB_MATCH, the FIB route behind it. It is registered to run without the rtnl lock and
// relies on references and RCU alone.
int ip6_route_msg_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_NH_ID + 1];
	struct flowi6 fl6 = {};
	struct rt6_info *rt;
	struct sk_buff *skb;
	struct rtmsg *rtm;
	struct fib6_info *from;
	int err, iif = 0, oif = 0;
	bool fibmatch;

	err = ip6_route_get_request_check(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	// The traffic class sits above the 20-bit flow label: 0x10 becomes 0x01000000.
	fl6.flowlabel = cpu_to_be32((u32)rtm->rtm_tos << 20);
	fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;
	if (tb[RTA_SRC]) {
		if (nla_len(tb[RTA_SRC]) < 16)
			return -EINVAL;
		nla_memcpy(&fl6.saddr, tb[RTA_SRC], 16);
	}
	if (tb[RTA_DST]) {
		if (nla_len(tb[RTA_DST]) < 16)
			return -EINVAL;
		nla_memcpy(&fl6.daddr, tb[RTA_DST], 16);
	}
	if (tb[RTA_IIF])
		iif = (int)nla_get_u32(tb[RTA_IIF]);
	if (tb[RTA_OIF])
		oif = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_MARK])
		fl6.common.mark = nla_get_u32(tb[RTA_MARK]);
	if (tb[RTA_UID])
		fl6.common.uid = nla_get_u32(tb[RTA_UID]);
	else
		fl6.common.uid = iif ? (u32)-1 : current_uid();
	if (tb[RTA_SPORT])
		fl6.sport = *(const __be16 *)nla_data(tb[RTA_SPORT]);
	if (tb[RTA_DPORT])
		fl6.dport = *(const __be16 *)nla_data(tb[RTA_DPORT]);
	if (tb[RTA_IP_PROTO]) {
		err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.common.proto, AF_INET6, extack);
		if (err)
			return err;
	}
	if (iif) {
		struct net_device *dev;
		int flags = 0;

		rcu_read_lock();
		dev = dev_get_by_index_rcu(net, iif);
		if (!dev) {
			rcu_read_unlock();
			return -ENODEV;
		}
		fl6.common.iif = iif;
		if (!rt6_addr_unspecified(&fl6.saddr))
			flags |= RT6_LOOKUP_F_HAS_SADDR;
		rt = ip6_route_input_lookup(net, dev, &fl6, nullptr, flags);
		rcu_read_unlock();
	} else {
		fl6.common.oif = oif;
		rt = ip6_route_output_plain(net, nullptr, &fl6);
	}
	// A lookup that finds nothing still returns an entry, one with an error set. Until the reply
	// buffer takes the route over, each way out has to release it.
	err = rt->dst.error;
	if (err) {
		dst_release(&rt->dst);
		return err;
	}
	skb = alloc_skb(3840, GFP_KERNEL);
	if (!skb) {
		dst_release(&rt->dst);
		return -ENOBUFS;
	}
	// From here the reply buffer owns the route's reference, and kfree_skb gives it back.
	skb_dst_set(skb, &rt->dst);
	rcu_read_lock();
	// Multicast routing's answer needs the arrival device.
	if (iif)
		skb->dev = dev_get_by_index_rcu(net, iif);
	from = rcu_dereference(rt->origin);
	if (!from)
		err = -ENETUNREACH;
	else if (fibmatch)
		err = rt6_route_message_fill(net, skb, from, nullptr, nullptr, nullptr, iif, RTM_NEWROUTE,
					     NL_CB(in_skb).portid, nlh->nlmsg_seq, 0);
	else
		err = rt6_route_message_fill(net, skb, from, &rt->dst, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE,
					     NL_CB(in_skb).portid, nlh->nlmsg_seq, 0);
	// The device was found under RCU without a reference, so the pointer must not leave this
	// section.
	skb->dev = nullptr;
	rcu_read_unlock();
	if (err) {
		kfree_skb(skb);
		// Positive: multicast routing answers once the flow resolves.
		return err < 0 ? err : 0;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

/* ---- Dumps ---- */

static bool fib6_member_on_device(struct fib6_nh *nh, void *dev)
{
	return nh->common.nhc_dev == dev;
}

struct rt6_member_dev_arg {
	const struct net_device *dev;
};

static int rt6_member_dev_test(struct fib6_nh *nh, void *p)
{
	return fib6_member_on_device(nh, (void *)((struct rt6_member_dev_arg *)p)->dev);
}

static bool rt6_route_uses_dev(struct fib6_info *rt, const struct net_device *dev)
{
	struct fib6_info *sibling, *next;

	if (rt->nh) {
		struct rt6_member_dev_arg arg = {dev};

		return nexthop_for_each_fib6_nh(rt->nh, rt6_member_dev_test, &arg);
	}
	if (rt->fib6_nh->common.nhc_dev == dev)
		return true;
	if (rt->nsiblings)
		list_for_each_entry_safe(sibling, next, &rt->siblings, siblings)
			if (sibling->fib6_nh->common.nhc_dev == dev)
				return true;
	return false;
}

struct rt6_exc_dump_state {
	struct fib6_info *rt;
	struct fib6_route_dump_state *arg;
	unsigned int flags;
	// Clones still to be passed over because an earlier buffer has them already.
	unsigned int skip;
	// Clones dealt with in this call, whether shown or expired. Those passed over by skip are not
	// included.
	unsigned int count;
};

// Writes the clones of one next hop. skip and count live in st, so for an object they run on
// through all its next hops. Positions follow the order of buckets and chains, so clones that come
// or go between two buffers can shift the point of resumption.
static int rt6_nh_exc_dump(struct fib6_nh *nh, void *p)
{
	auto *st = (struct rt6_exc_dump_state *)p;
	struct rt6_exc_bucket *table = fib6_nh_exc_table(nh);

	for (int i = 0; table && i < RT6_EXC_BUCKETS; i++) {
		struct rt6_exc *e;

		hlist_for_each_entry_rcu(e, &table[i].chain, hlist) {
			struct rt6_info *rt6 = e->cached_entry;
			int err;

			if (st->skip) {
				st->skip--;
				continue;
			}
			// Expired clones count for the resume point but are not shown.
			if (rt6_entry_expired(rt6)) {
				st->count++;
				continue;
			}
			err = rt6_route_message_fill(st->arg->net, st->arg->skb, st->rt, &rt6->dst, nullptr, nullptr, 0,
						     RTM_NEWROUTE, NL_CB(st->arg->cb->request).portid,
						     st->arg->cb->request_hdr->nlmsg_seq, st->flags);
			if (err)
				return err;
			st->count++;
		}
	}
	return 0;
}

struct rt6_exc_dump_member_arg {
	struct rt6_exc_dump_state *st;
	int err;
};

static int rt6_member_exc_dump(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_exc_dump_member_arg *)p;

	// The walk knows only stop and go on, so the error itself travels in arg.
	arg->err = rt6_nh_exc_dump(nh, arg->st);
	return arg->err != 0;
}

// Writes a route and its clones into a dump. -1 means that the route is finished, also when the
// filter excludes it. Any other result means that the buffer is full and says how many items this
// call dealt with. If the route and two clones fitted, the result is 3, and a repeat with skip 3
// goes on at the third clone.
int rt6_dump_route(struct fib6_info *rt, void *p_arg, unsigned int skip)
{
	struct fib6_route_dump_state *arg = (struct fib6_route_dump_state *)p_arg;
	const struct fib_dump_filter *filter = &arg->filter;
	unsigned int flags = NLM_F_MULTI_MSG;
	struct rt6_exc_dump_state st = {};
	int count = 0, err;

	if (rt == arg->net->ipv6.fib6_null_entry)
		return -1;
	if ((filter->flags & RTM_F_PREFIX) && !(rt->flags & RTF_PREFIX_RT))
		return -1;
	if (filter->filter_set) {
		if ((filter->rt_type && rt->type != filter->rt_type) ||
		    (filter->dev && !rt6_route_uses_dev(rt, filter->dev)) ||
		    (filter->protocol && rt->protocol != filter->protocol))
			return -1;
	}
	// Set whenever something could be left out, so that the reader does not take the dump for the
	// whole table.
	if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
		flags |= NLM_F_DUMP_FILTERED;
	if (filter->dump_routes) {
		if (skip) {
			skip--;
		} else {
			if (rt6_route_message_fill(arg->net, arg->skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
						   NL_CB(arg->cb->request).portid, arg->cb->request_hdr->nlmsg_seq,
						   flags) < 0)
				return 0;
			count++;
		}
	}
	if (!filter->dump_exceptions)
		return -1;
	st.rt = rt;
	st.arg = arg;
	st.flags = flags;
	st.skip = skip;
	rcu_read_lock();
	if (rt->nh) {
		struct rt6_exc_dump_member_arg m = {&st, 0};

		nexthop_for_each_fib6_nh(rt->nh, rt6_member_exc_dump, &m);
		err = m.err;
	} else {
		err = rt6_nh_exc_dump(rt->fib6_nh, &st);
	}
	rcu_read_unlock();
	// A full buffer: resume after what this entry already gave.
	if (err)
		return count + (int)st.count;
	return -1;
}

/* ---- Route settings, allocation-triggered gc and the /proc files ---- */

// The namespace's copy of the entry operations knows its namespace, for gc.
struct rt6_ns_entry_ops {
	// Has to stay the first member: rt6_net_setup stores only its address, and rt6_net_teardown
	// frees the whole object through that address.
	struct dst_ops ops;
	struct net_namespace *net;
};

// Collects at most once per min_interval; calls in between only lower the pace. The pace is the
// value handed to fib6_run_gc. It grows by 1 with each collection and then shrinks by the fraction
// that elasticity sets. A last_gc of 0 means that there was no collection yet, and the interval is
// not waited for.
static void rt6_entry_gc(struct dst_ops *ops)
{
	struct net_namespace *net = container_of(ops, struct rt6_ns_entry_ops, ops)->net;
	int min_interval = net->ipv6.ip6_rt_gc_min_interval;
	int elasticity = net->ipv6.ip6_rt_gc_elasticity;
	int pace;

	if (!time_after(jiffies, net->ipv6.last_gc + (unsigned long)min_interval) && net->ipv6.last_gc)
		goto decay;
	pace = atomic_inc_return(&net->ipv6.ip6_rt_gc_pace);
	fib6_run_gc((unsigned long)pace, net, true);
	// Enough has been freed, so the pace starts again from half of gc_timeout.
	if ((u32)dst_entries_get_slow(ops) < ops->gc_thresh)
		atomic_set(&net->ipv6.ip6_rt_gc_pace, net->ipv6.ip6_rt_gc_timeout >> 1);
decay:
	pace = atomic_read(&net->ipv6.ip6_rt_gc_pace);
	// With an elasticity of 9, a pace of 3000 loses 3000 >> 9 = 5. Below 512 the shift gives 0 and
	// the pace stays as it is.
	atomic_set(&net->ipv6.ip6_rt_gc_pace, pace - (pace >> elasticity));
}

// Writing a number starts a collection at once, and reading is refused. proc_dointvec stores the
// number in ip6_rt_flush_value, where the row's data points, and extra1 brings the namespace
// along.
int ip6_route_flush_handler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct net_namespace *net = (struct net_namespace *)ctl->extra1;
	int delay, ret;

	if (!write)
		return -EINVAL;
	ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	delay = net->ipv6.ip6_rt_flush_value;
	fib6_run_gc(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
	return 0;
}

// ip6_route_settings_table fills in the data pointers by position, so a row can be added or moved
// only together with the indices there. gc_min_interval and gc_min_interval_ms show the same
// variable in two units.
static struct ctl_table ip6_route_settings_template[] = {
	{.procname = "max_size", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "gc_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "flush", .maxlen = sizeof(int), .mode = 0200, .proc_handler = ip6_route_flush_handler},
	{.procname = "gc_min_interval", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_timeout", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_interval", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_elasticity", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "mtu_expires", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "min_adv_mss", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "gc_min_interval_ms", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies},
	{.procname = "skip_notify_on_dev_down", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax,
	 .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{},
};

// Has to agree with ip6_route_settings_table, which ends the table after its first row in the same
// case.
int ip6_route_settings_count(const struct net_namespace *net)
{
	return net->owner_user_ns == &init_user_ns ? (int)ARRAY_SIZE(ip6_route_settings_template) : 1;
}

// Makes a copy of the template that points to the variables of this namespace, or null without
// memory. The entry operations must exist already, because gc_thresh lives in them.
struct ctl_table *ip6_route_settings_table(struct net_namespace *net)
{
	auto *t = (struct ctl_table *)kmemdup(ip6_route_settings_template, sizeof(ip6_route_settings_template),
					       GFP_KERNEL);

	if (!t)
		return nullptr;
	t[0].data = &net->ipv6.ip6_rt_max_size;
	t[1].data = &net->ipv6.ip6_route_entry_ops->gc_thresh;
	t[2].data = &net->ipv6.ip6_rt_flush_value;
	t[2].extra1 = net;
	t[3].data = &net->ipv6.ip6_rt_gc_min_interval;
	t[4].data = &net->ipv6.ip6_rt_gc_timeout;
	t[5].data = &net->ipv6.gc_interval;
	t[6].data = &net->ipv6.ip6_rt_gc_elasticity;
	t[7].data = &net->ipv6.ip6_rt_mtu_expires;
	t[8].data = &net->ipv6.ip6_rt_min_advmss;
	t[9].data = &net->ipv6.ip6_rt_gc_min_interval;
	t[10].data = &net->ipv6.skip_notify_on_dev_down;
	// Other user namespaces see only the first setting.
	if (net->owner_user_ns != &init_user_ns)
		t[1].procname = nullptr;
	return t;
}

static int rt6_stats_show(struct seq_file *seq, void *)
{
	auto *net = (struct net_namespace *)seq->private_;
	const struct rt6_statistics *st = net->ipv6.rt6_stats;

	// Seven hexadecimal numbers without names, so readers depend on their order. The third counts
	// entry allocations and the sixth is the present number of entries.
	seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", st->fib_nodes, st->fib_route_nodes,
		   (unsigned int)atomic_read(&st->fib_rt_alloc), st->fib_rt_entries, st->fib_rt_cache,
		   (unsigned int)dst_entries_get_slow(net->ipv6.ip6_route_entry_ops), st->fib_discarded_routes);
	return 0;
}

int rt6_net_files_setup(struct net_namespace *net)
{
	if (!proc_create_net_data("ipv6_route", 0, net->proc_dir, &ipv6_route_seq_ops, ipv6_route_reader_size(),
				  nullptr))
		return -ENOMEM;
	if (!proc_create_net_single("rt6_stats", 0444, net->proc_dir, rt6_stats_show, nullptr)) {
		remove_proc_entry("ipv6_route", net->proc_dir);
		return -ENOMEM;
	}
	return 0;
}

void rt6_net_files_teardown(struct net_namespace *net)
{
	remove_proc_entry("ipv6_route", net->proc_dir);
	remove_proc_entry("rt6_stats", net->proc_dir);
}

static struct pernet_operations rt6_net_files_ops = {
	.init = rt6_net_files_setup,
	.exit = rt6_net_files_teardown,
};

/* ---- The namespace's route state and the start-up ---- */

// The special entries every namespace copies; device and IPv6 record come with loopback.
static struct rt6_info rt6_special_template(int error, int (*input)(struct sk_buff *),
					    int (*output)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	// Device, metrics and IPv6 record are left empty, since they depend on the namespace and its
	// loopback. Without an origin such an entry fails rt6_entry_check, so a socket that was told
	// there is no route looks again the next time.
	struct rt6_info t = {};

	t.dst.obsolete = DST_OBSOLETE_FORCE_CHK;
	t.dst.error = (s16)error;
	t.dst.input = input;
	t.dst.output = output;
	t.dst.use = 1;
	t.route_flags = RTF_REJECT | RTF_NONEXTHOP;
	return t;
}

// The memory comes from kmemdup and not from ip6_dst_cachep, so these entries are freed with
// kfree. The list head is set after the copy because an empty one points to itself, which copied
// bytes cannot do.
static struct rt6_info *rt6_special_dup(struct net_namespace *net, const struct rt6_info &tmpl)
{
	auto *rt = (struct rt6_info *)kmemdup(&tmpl, sizeof(tmpl), GFP_KERNEL);

	if (!rt)
		return nullptr;
	rt->dst.ops = net->ipv6.ip6_route_entry_ops;
	rcuref_init(&rt->dst.refcnt, 1);
	dst_init_metrics(&rt->dst, ip6_special_metrics.metrics, true);
	INIT_LIST_HEAD(&rt->dst.uncached_link);
	return rt;
}

// Prepares what a namespace needs before its first lookup: its copy of the entry operations, the
// null FIB entry, the four special entries and the default settings. The operations come first
// because rt6_special_dup stores a pointer to them. A failure frees what was allocated and leaves
// no pointer behind.
static int rt6_net_setup(struct net_namespace *net)
{
	struct fib6_info *null;

	auto *own_ops = (struct rt6_ns_entry_ops *)kzalloc(sizeof(struct rt6_ns_entry_ops), GFP_KERNEL);

	if (!own_ops)
		return -ENOMEM;
	own_ops->ops = ip6_route_entry_ops_model;
	own_ops->net = net;
	net->ipv6.ip6_route_entry_ops = &own_ops->ops;
	net->ipv6.ip6_route_entry_ops->entries = 0;
	null = fib6_info_alloc(GFP_KERNEL, true);
	if (!null) {
		kfree(net->ipv6.ip6_route_entry_ops);
		net->ipv6.ip6_route_entry_ops = nullptr;
		return -ENOMEM;
	}
	memcpy(null, &fib6_null_entry_template, sizeof(*null));
	// The copy has overwritten the list head with the template's zeros, so the ring has to be made
	// empty again.
	INIT_LIST_HEAD(&null->siblings);
	net->ipv6.fib6_null_entry = null;
	net->ipv6.ip6_entry_noroute =
		rt6_special_dup(net, rt6_special_template(-ENETUNREACH, ip6_noroute_input, ip6_noroute_output));
	net->ipv6.ip6_custom_rules_present = false;
	net->ipv6.ip6_entry_prohibit =
		rt6_special_dup(net, rt6_special_template(-EACCES, ip6_prohibit_input, ip6_prohibit_output));
	net->ipv6.ip6_entry_policy_failed = rt6_special_dup(
		net, rt6_special_template(-EACCES, ip6_policy_failed_input, ip6_policy_failed_output));
	net->ipv6.ip6_entry_blackhole =
		rt6_special_dup(net, rt6_special_template(-EINVAL, ip6_blackhole_input, dst_discard_out));
	if (!net->ipv6.ip6_entry_noroute || !net->ipv6.ip6_entry_prohibit || !net->ipv6.ip6_entry_policy_failed ||
	    !net->ipv6.ip6_entry_blackhole) {
		// kfree accepts null, so the same lines serve whichever of the four allocations failed.
		kfree(net->ipv6.ip6_entry_blackhole);
		kfree(net->ipv6.ip6_entry_policy_failed);
		kfree(net->ipv6.ip6_entry_prohibit);
		kfree(net->ipv6.ip6_entry_noroute);
		net->ipv6.ip6_entry_noroute = net->ipv6.ip6_entry_prohibit = nullptr;
		net->ipv6.ip6_entry_policy_failed = net->ipv6.ip6_entry_blackhole = nullptr;
		kfree(null);
		net->ipv6.fib6_null_entry = nullptr;
		kfree(net->ipv6.ip6_route_entry_ops);
		net->ipv6.ip6_route_entry_ops = nullptr;
		return -ENOMEM;
	}
	atomic_set(&net->ipv6.fib6_sernum, 1);
	atomic_set(&net->ipv6.route_generation, 0);
	net->ipv6.fib6_routes_require_src = 0;
	net->ipv6.gc_interval = 30 * HZ;
	// Gives 1220, the smallest IPv6 MTU less the TCP and IPv6 headers.
	net->ipv6.ip6_rt_min_advmss = 1280 - 20 - 40;
	net->ipv6.ip6_rt_max_size = INT_MAX;
	net->ipv6.ip6_rt_flush_value = 0;
	net->ipv6.ip6_rt_gc_min_interval = HZ / 2;
	net->ipv6.ip6_rt_gc_timeout = 60 * HZ;
	net->ipv6.ip6_rt_gc_elasticity = 9;
	net->ipv6.ip6_rt_mtu_expires = 10 * 60 * HZ;
	net->ipv6.skip_notify_on_dev_down = 0;
	atomic_set(&net->ipv6.ip6_rt_gc_pace, 30 * HZ);
	return 0;
}

static void rt6_net_teardown(struct net_namespace *net)
{
	kfree(net->ipv6.fib6_null_entry);
	net->ipv6.fib6_null_entry = nullptr;
	kfree(net->ipv6.ip6_entry_noroute);
	kfree(net->ipv6.ip6_entry_prohibit);
	kfree(net->ipv6.ip6_entry_policy_failed);
	kfree(net->ipv6.ip6_entry_blackhole);
	net->ipv6.ip6_entry_noroute = net->ipv6.ip6_entry_prohibit = nullptr;
	net->ipv6.ip6_entry_policy_failed = net->ipv6.ip6_entry_blackhole = nullptr;
	kfree(net->ipv6.ip6_route_entry_ops);
	net->ipv6.ip6_route_entry_ops = nullptr;
}

static struct pernet_operations rt6_net_ops = {
	.init = rt6_net_setup,
	.exit = rt6_net_teardown,
};

static int rt6_peers_setup(struct net_namespace *net)
{
	auto *bp = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv6.peers = bp;
	return 0;
}

static void rt6_peers_teardown(struct net_namespace *net)
{
	// The pointer is taken out before the tree is emptied, so the namespace no longer leads to a
	// base that is being freed.
	struct inet_peer_base *bp = net->ipv6.peers;

	net->ipv6.peers = nullptr;
	if (!bp)
		return;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

static struct pernet_operations rt6_peers_ops = {
	.init = rt6_peers_setup,
	.exit = rt6_peers_teardown,
};

// Takes an index from 0 to 3. rt6_special_attach and rt6_loopback_event loop over the same four,
// so a further special entry has to be added in all three places.
static struct rt6_info **rt6_special_entries(struct net_namespace *net, int i)
{
	struct rt6_info **all[] = {&net->ipv6.ip6_entry_noroute, &net->ipv6.ip6_entry_prohibit,
				   &net->ipv6.ip6_entry_policy_failed, &net->ipv6.ip6_entry_blackhole};
	return all[i];
}

// Completes the special entries once loopback exists, since their handlers read the namespace from
// dst.dev. The device is stored without a reference.
static void rt6_special_attach(struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);

	net->ipv6.fib6_null_entry->fib6_nh->common.nhc_dev = dev;
	for (int i = 0; i < 4; i++) {
		struct rt6_info *rt = *rt6_special_entries(net, i);

		rt->dst.dev = dev;
		// Registration is replayed to a late notifier: one record reference each.
		if (!rt->rt6i_idev) {
			rt->rt6i_idev = __in6_dev_get(dev);
			if (rt->rt6i_idev)
				in6_dev_hold(rt->rt6i_idev);
		}
	}
}

// Registration of loopback attaches the special entries to it, and unregistration gives their IPv6
// records back, so that those can be freed. Without ip6_entry_noroute the namespace has no route
// state, and there is nothing to do.
int rt6_loopback_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct net_namespace *net = dev_net(dev);

	if (!(dev->flags & IFFLAG_LOOPBACK) || !net->ipv6.ip6_entry_noroute)
		return NOTIFY_OK;
	if (event == NETDEV_REGISTER) {
		rt6_special_attach(dev);
	} else if (event == NETDEV_UNREGISTER && dev->reg_state != REG_UNREGISTERED) {
		// A device can be reported unregistering more than once: drop the records once.
		for (int i = 0; i < 4; i++) {
			struct rt6_info *rt = *rt6_special_entries(net, i);
			struct inet6_dev *idev = rt->rt6i_idev;

			rt->rt6i_idev = nullptr;
			if (idev)
				in6_dev_put(idev);
		}
	}
	return NOTIFY_OK;
}

// Notifiers run from high to low priority. This one comes after those with the default of 0, so an
// IPv6 record that they attach to loopback is there when it is looked for.
static struct notifier_block rt6_loopback_notifier = {
	.notifier_call = rt6_loopback_event,
	.priority = -10,
};

void ipv6_special_routes_setup(void)
{
	// The initial namespace's loopback registered before the notifier did.
	if (init_net.loopback)
		rt6_special_attach(init_net.loopback);
}

// Brings the parts up in the order in which they need each other. On failure the labels at the end
// take down, in reverse, what was already started, so a new step needs its undo at the matching
// place.
int ipv6_route_setup(void)
{
	int ret;

	ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	if (!ip6_dst_cachep)
		return -ENOMEM;
	// Has to come before rt6_net_ops is registered, because that runs rt6_net_setup for the
	// namespaces that exist, and they copy the model with this pointer in it.
	ip6_route_entry_ops_model.kmem_cachep = ip6_dst_cachep;
	ret = register_pernet_subsys(&rt6_peers_ops);
	if (ret)
		goto out_cache;
	ret = register_pernet_subsys(&rt6_net_ops);
	if (ret)
		goto out_peers;
	ip6_blackhole_entry_ops.kmem_cachep = ip6_dst_cachep;
	ret = fib6_setup();
	if (ret)
		goto out_net;
	ret = xfrm6_setup();
	if (ret)
		goto out_fib;
	ret = fib6_rules_setup();
	if (ret)
		goto out_xfrm6;
	ret = register_pernet_subsys(&rt6_net_files_ops);
	if (ret)
		goto out_rules;
	ret = rtnl_register_module(nullptr, AF_INET6, RTM_NEWROUTE, ip6_route_msg_new, nullptr, 0);
	if (!ret)
		ret = rtnl_register_module(nullptr, AF_INET6, RTM_DELROUTE, ip6_route_msg_del, nullptr, 0);
	if (!ret)
		ret = rtnl_register_module(nullptr, AF_INET6, RTM_GETROUTE, ip6_route_msg_get, nullptr,
					   RTNL_DOIT_UNLOCKED);
	if (ret)
		goto out_rtnl;
	ret = register_netdevice_notifier(&rt6_loopback_notifier);
	if (ret)
		goto out_rtnl;
	ret = ipv6_route_bpf_iter_register();
	if (ret)
		goto out_notifier;
	spin_lock_init(&ip6_uncached_routes.lock);
	INIT_LIST_HEAD(&ip6_uncached_routes.head);
	INIT_LIST_HEAD(&ip6_uncached_routes.quarantine);
	return 0;

out_notifier:
	unregister_netdevice_notifier(&rt6_loopback_notifier);
out_rtnl:
	rtnl_unregister_all(AF_INET6);
	unregister_pernet_subsys(&rt6_net_files_ops);
out_rules:
	fib6_rules_teardown();
out_xfrm6:
	xfrm6_fini();
out_fib:
	fib6_cleanup();
out_net:
	unregister_pernet_subsys(&rt6_net_ops);
out_peers:
	unregister_pernet_subsys(&rt6_peers_ops);
out_cache:
	kmem_cache_destroy(ip6_dst_cachep);
	ip6_dst_cachep = nullptr;
	return ret;
}

void rt6_shutdown(void)
{
	ipv6_route_bpf_iter_remove();
	unregister_netdevice_notifier(&rt6_loopback_notifier);
	rtnl_unregister(AF_INET6, RTM_NEWROUTE);
	rtnl_unregister(AF_INET6, RTM_DELROUTE);
	rtnl_unregister(AF_INET6, RTM_GETROUTE);
	unregister_pernet_subsys(&rt6_net_files_ops);
	fib6_rules_teardown();
	xfrm6_fini();
	fib6_cleanup();
	unregister_pernet_subsys(&rt6_peers_ops);
	unregister_pernet_subsys(&rt6_net_ops);
	// A cache can be destroyed only when all its objects have come back, so this follows the parts
	// that hold entries.
	kmem_cache_destroy(ip6_dst_cachep);
	ip6_dst_cachep = nullptr;
}

