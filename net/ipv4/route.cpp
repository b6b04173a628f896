// IPv4 routes: the route layer's start-up, the identification values of
// outgoing packets, the per-namespace peer bases, and the input and output
// lookups over the forwarding information base.
#include <net/mroute.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <zelvo/netdevice.h>
#include <net/ip.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/jhash.h>
#include <net/flow.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/random.h>
#include <zelvo/siphash.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/percpu.h>
#include <zelvo/sysctl.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <net/net_sysctl.h>
#include <net/in_device.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/lwtunnel.h>
#include <zelvo/err.h>
#include <net/flow_dissector.h>
#include <zelvo/inet.h>
#include <zelvo/hexdump.h>
#include <zelvo/printk.h>
#include <net/icmp.h>
#include <net/drop_reasons.h>
#include <uapi/ip.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <zelvo/uidgid.h>
#include <zelvo/cred.h>
#include <zelvo/checksum.h>
#include <zelvo/igmp.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netlink.h>
#include <net/netlink.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/ipv6_service.h>
#include <net/nexthop.h>
#include <net/dst_metadata.h>
#include <net/xfrm.h>

/* ---- Identification values ---- */

// Per bucket a counter and the jiffies of its last use; the stamps follow the counters.
static atomic_t *ip_idents;
static u32 *ip_tstamps;
// One less than the bucket count, which must be a power of two for the mask in ip_idents_reserve()
// to select buckets evenly. With 2048 buckets the mask is 2047, and hash 5000 falls into bucket
// 5000 & 2047 = 904.
static unsigned int ip_idents_mask;

// The bucket's next segs values. After an idle period the counter first
// jumps ahead by a random amount below the idle ticks, drawn by only one
// packet per tick: the stamp changes by compare-and-exchange.
static u32 ip_idents_reserve(u32 hash, int segs)
{
	u32 bucket = hash & ip_idents_mask;
	u32 *p_tstamp = ip_tstamps + bucket;
	atomic_t *p_id = ip_idents + bucket;
	// Stamps hold the low 32 bits of jiffies, and now - old is taken modulo 2^32, so a wrap
	// between two uses still gives the right idle time: old 0xFFFFFFF0 and now 0x10 are 32 ticks
	// apart.
	u32 now = (u32)jiffies;
	u32 old = READ_ONCE(*p_tstamp);
	u32 delta = 0;

	if (old != now && cmpxchg(p_tstamp, old, now) == old)
		delta = get_random_u32_below(now - old);
	// The atomic add gives concurrent callers disjoint ranges; subtracting segs turns the new
	// counter into the first value of the range. With counter 100, segs 3 and delta 7 the counter
	// becomes 110 and 107 is returned: the caller owns 107 to 109, and 100 to 106 are skipped.
	return (u32)atomic_add_return((int)((u32)segs + delta), p_id) - (u32)segs;
}

static bool siphash_key_is_zero(const siphash_key_t *key) { return !(key->key[0] | key->key[1]); }

// Packets with the same destination, source and protocol hash to the same bucket and so draw from
// one counter. The key is per namespace, so the same addresses generally use different buckets in
// different namespaces. segs is the number of consecutive identifications the caller will use; the
// header receives the first.
void __ip_select_ident(struct net_namespace *net, struct ipv4_header *iph, int segs)
{
	// Two first users may both draw a key; either one serves.
	if (unlikely(siphash_key_is_zero(&net->ipv4.ip_id_key)))
		get_random_bytes(&net->ipv4.ip_id_key, sizeof(net->ipv4.ip_id_key));

	u32 hash = (u32)siphash_3u32(iph->daddr, iph->saddr, iph->protocol, &net->ipv4.ip_id_key);
	u32 id = ip_idents_reserve(hash, segs);
	// The header field has 16 bits, so the 32-bit counter is cut to its low half: 0x12345 is sent
	// as 0x2345, and a range that crosses 0xFFFF continues at 0.
	iph->id = htons((u16)id);
}
EXPORT_SYMBOL(__ip_select_ident);

/* ---- Lookups ---- */

void ip_rt_get_source(u8 *src, struct sk_buff *skb, struct ipv4_route *rt)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	__be32 addr;

	// On an output route the packet already carries the source address the route was built for, so
	// no lookup is needed.
	if (!rt->rt_is_input) {
		addr = iph->saddr;
	} else if (!rt->dst.dev) {
		// An input route that names no device has no address of ours to offer.
		addr = 0;
	} else {
		// A forwarded or answered packet names the address this host
		// would send from towards the packet's source.
		struct net_device *dev = rt->dst.dev;
		struct net_namespace *net = dev_net(dev);
		struct flowi4 fl4 = {};
		struct fib_result res;

		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & 0x1C;
		fl4.flowi4_oif = dev->ifindex;
		fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
		fl4.flowi4_mark = skb->mark;
		// The lookup result points into the FIB without a reference, so both the lookup and the
		// reading of its source address have to stay inside one RCU section.
		rcu_read_lock();
		if (fib_lookup(net, &fl4, &res, 0) == 0)
			addr = fib_result_src(net, &res);
		else
			addr = inet_select_addr(dev, rt->rt_gw_family == AF_INET ? rt->rt_gw4 : iph->daddr,
						RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	// src is a plain byte pointer with no alignment promise, so the address is copied as bytes and
	// not stored as a 32-bit word.
	memcpy(src, &addr, 4);
}

/* ---- Cache invalidation ---- */

// Cached routes compare their generation with the namespace's: a new one
// makes them all stale at their next check, and nothing walks the caches.
void rt_cache_flush(struct net_namespace *net)
{
	// The step is 1 to 255 and so never 0: get_random_u32_below(255) yields 0 to 254. A step of 0
	// would leave the generation as it was, and rt_is_expired() would go on accepting the old
	// routes.
	atomic_add(get_random_u32_below(255) + 1, &net->ipv4.rt_genid);
}
EXPORT_SYMBOL(rt_cache_flush);

#define IP_RT_ACCT_RECORDS 256
#define AF_INET_FAMILY 2
#define AF_INET6_FAMILY 10
#ifndef DST_NOXFRM
#define DST_NOXFRM 0x0002
#endif

/* ---- Route entries ---- */

// Every IPv4 entry is made "must check": its validity is the generation test below.
#define DST_OBSOLETE_MUST_CHECK (-1)
#define IPV4_MAX_PMTU 65535u
#define IPV4_TCPIP_HEADERS 40u

static struct kmem_cache *ip_dst_cache;

// Entries not held in a next-hop slot, per processor, so that a vanishing device finds them.
struct rt_uncached_list {
	// Guards both lists of this processor. An entry is removed by whichever processor drops it
	// last, so the lock is needed although additions go to the local list.
	spinlock_t lock;
	struct list_head head;
	// Entries moved to the blackhole device.
	struct list_head quarantine;
};
static struct rt_uncached_list *rt_uncached_lists;

// The entry's own generation was copied when it was made. The namespace is reached through the
// device, so an entry moved to another device by dst_dev_put() is judged by that device's
// namespace.
static bool rt_is_expired(const struct ipv4_route *rt)
{
	return rt->rt_genid != rt_genid_ipv4(dev_net(rt->dst.dev));
}

// The second argument, a cookie in the dst interface, is unused: the generation is stored in the
// entry itself. A null result tells the holder to look the route up again. Any other obsolete
// value, such as DST_OBSOLETE_KILL set by a new exception, fails here even while the generation is
// current.
static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	struct ipv4_route *rt = (struct ipv4_route *)dst;

	if (dst->obsolete != DST_OBSOLETE_MUST_CHECK || rt_is_expired(rt))
		return nullptr;
	return dst;
}

// The sources are tried in order: a learned path MTU that has not expired, the route's MTU metric,
// then the device's MTU. The result is capped at 65535 and then reduced by a redirecting tunnel's
// headroom, so a 1500-byte device behind a tunnel with 20 bytes of headroom gives 1480.
u32 ipv4_mtu(const struct dst_entry *dst)
{
	const struct ipv4_route *rt = (const struct ipv4_route *)dst;
	u32 mtu = rt->rt_pmtu;

	// An expired path MTU stays in the entry and is merely passed over here. At the exact tick of
	// expiry it already counts as expired.
	if (!mtu || time_after_eq(jiffies, rt->dst.expires))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = READ_ONCE(dst->dev->mtu);
		// A locked MTU through a gateway assumes the smallest path every host must take.
		if (rt->rt_mtu_locked && rt->rt_uses_gateway && mtu > 576)
			mtu = 576;
	}
	mtu = min_t(u32, mtu, IPV4_MAX_PMTU);
	// A tunnel that sends the packet on adds its own headers in front.
	const struct lwtunnel_state *lwt = dst->lwt;
	// The comparison with mtu keeps the unsigned subtraction from wrapping to a huge value when
	// the headroom is as large as the MTU or larger.
	if (lwt && (lwt->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
	    lwt->headroom < mtu)
		mtu -= lwt->headroom;
	return mtu;
}

// The segment size to advertise: the route's MTU less 40 bytes of IPv4 and TCP headers, so 1500
// gives 1460. The result is raised to the namespace's minimum and capped at 65535 - 40 = 65495.
u32 ipv4_default_advmss(const struct dst_entry *dst)
{
	struct net_namespace *net = dev_net(dst->dev);
	u32 mtu = ipv4_mtu(dst);
	// Tested before subtracting, since an MTU of 40 or less would otherwise wrap around; it
	// becomes 0 and the minimum below applies.
	u32 advmss = mtu > IPV4_TCPIP_HEADERS ? mtu - IPV4_TCPIP_HEADERS : 0;

	advmss = max_t(u32, advmss, (u32)READ_ONCE(net->ipv4.ip_rt_min_advmss));
	return min_t(u32, advmss, IPV4_MAX_PMTU - IPV4_TCPIP_HEADERS);
}

// IPv4 entries share their FIB entry's metrics and never get private ones.
static u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
	WARN_ON(1);
	return nullptr;
}

// Enters a route that no next-hop or exception slot holds into this processor's list, where
// rt_flush_dev() can find it. An entry may be on one such list at a time, as it has a single link.
void rt_add_uncached_list(struct ipv4_route *rt)
{
	struct rt_uncached_list *ul = this_cpu_ptr(rt_uncached_lists);

	// The list head is remembered in the entry because the removal may run on another processor
	// and must take the lock of the list the entry is really on.
	rt->dst.uncached_list = &ul->head;
	spin_lock_bh(&ul->lock);
	list_add_tail(&rt->dst.uncached_link, &ul->head);
	spin_unlock_bh(&ul->lock);
}

// Safe to call for entries that were never listed: rt_dst_alloc() leaves the link empty and the
// list pointer null, and both are tested first. The entry may meanwhile sit on the quarantine
// list, which the same lock covers, so the removal works there too.
void rt_del_uncached_list(struct ipv4_route *rt)
{
	if (list_empty(&rt->dst.uncached_link) || !rt->dst.uncached_list)
		return;
	struct rt_uncached_list *ul = container_of(rt->dst.uncached_list, struct rt_uncached_list, head);

	spin_lock_bh(&ul->lock);
	list_del_init(&rt->dst.uncached_link);
	spin_unlock_bh(&ul->lock);
}

// Runs when the entry is being destroyed. It returns what rt_set_nexthop() took, the reference on
// the FIB entry's metric block, and takes the entry off its uncached list so that rt_flush_dev()
// cannot meet freed memory.
static void ipv4_dst_destroy(struct dst_entry *dst)
{
	if (dst->metrics & DST_METRICS_REFCOUNTED) {
		auto *p = container_of(dst_metrics_ptr(dst), struct dst_metric_block, metrics[0]);
		// The default metrics are a shared static block and must not be freed, whatever their
		// count.
		if (p != &dst_default_metrics && refcount_dec_and_test(&p->refcnt))
			kfree(p);
	}
	rt_del_uncached_list((struct ipv4_route *)dst);
}

// Visits the lists of every possible processor, not just those online, because entries stay where
// they were added. Routes held in next-hop or exception slots are not on these lists and are not
// handled here.
void rt_flush_dev(struct net_device *dev)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rt_uncached_list *ul = per_cpu_ptr(rt_uncached_lists, cpu);
		struct ipv4_route *rt, *safe;

		if (list_empty(&ul->head))
			continue;
		spin_lock_bh(&ul->lock);
		list_for_each_entry_safe(rt, safe, &ul->head, dst.uncached_link) {
			if (rt->dst.dev != dev)
				continue;
			// Its holders keep a route that drops everything; the device can go.
			dst_dev_put(&rt->dst);
			// Moving the entry off the main list keeps later flushes from examining it again,
			// while its link stays valid for rt_del_uncached_list() when the last holder lets go.
			list_move(&rt->dst.uncached_link, &ul->quarantine);
		}
		spin_unlock_bh(&ul->lock);
	}
}


static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst);
static void ipv4_link_failure(struct sk_buff *skb);
static struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
static void ipv4_confirm_neigh(const struct dst_entry *dst, const void *daddr);

// The operations of IPv4 entries; the local output slot joins with IPv4 output.
static struct dst_ops ipv4_dst_ops = {
	.family = AF_INET_FAMILY,
	.check = ipv4_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_mtu,
	.cow_metrics = ipv4_cow_metrics,
	.destroy = ipv4_dst_destroy,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.redirect = ip_do_redirect,
	// IPsec output sends through it once the last SA of a bundle is applied.
	.local_out = ip_local_out_hook,
	.neigh_lookup = ipv4_neigh_lookup,
	.confirm_neigh = ipv4_confirm_neigh,
};

// Entries that drop everything yet answer like IPv4 routes (same cache).
static struct dst_ops ipv4_dst_blackhole_ops = {
	.family = AF_INET_FAMILY,
	.check = dst_void_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = dst_blackhole_mtu,
	.cow_metrics = dst_void_cow_metrics,
	.update_pmtu = dst_blackhole_update_pmtu,
	.redirect = dst_blackhole_redirect,
	.neigh_lookup = ipv4_neigh_lookup,
};

// Makes an entry with the current generation and neutral defaults; the caller owns its one
// reference. The gateway, metrics and tunnel are filled in later by rt_set_nexthop(), and callers
// replace the input or output function where the defaults do not suit. Returns null when no memory
// is available.
struct ipv4_route *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool noxfrm)
{
	auto *rt = (struct ipv4_route *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_MUST_CHECK,
						  noxfrm ? DST_NOXFRM : 0);
	if (!rt)
		return nullptr;
	// Reading the generation at creation ties the entry to the routing state of this moment; a
	// later rt_cache_flush() makes the two differ.
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = flags;
	rt->rt_type = type;
	rt->rt_is_input = 0;
	rt->rt_iif = 0;
	rt->rt_pmtu = 0;
	rt->rt_mtu_locked = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_gw_family = 0;
	rt->rt_gw6 = {};
	INIT_LIST_HEAD(&rt->dst.uncached_link);
	rt->dst.uncached_list = nullptr;
	rt->dst.output = ip_output;
	// Without the local flag the input side discards. Forwarding, multicast and error routes
	// install their own input function after this call.
	rt->dst.input = (flags & IPV4_RT_LOCAL) ? ip_local_deliver : dst_discard_input;
	return rt;
}
EXPORT_SYMBOL(rt_dst_alloc);

// What a copy of an entry keeps: generation (current), flags, type, input
// side, path MTU and its lock, gateway. Its list link starts empty.
static void rt_copy_route_keys(struct ipv4_route *n, const struct ipv4_route *rt)
{
	n->rt_genid = rt_genid_ipv4(dev_net(n->dst.dev));
	n->rt_flags = rt->rt_flags;
	n->rt_type = rt->rt_type;
	n->rt_is_input = rt->rt_is_input;
	n->rt_iif = rt->rt_iif;
	n->rt_pmtu = rt->rt_pmtu;
	n->rt_mtu_locked = rt->rt_mtu_locked;
	n->rt_uses_gateway = rt->rt_uses_gateway;
	n->rt_gw_family = rt->rt_gw_family;
	n->rt_gw6 = {};
	if (rt->rt_gw_family == AF_INET_FAMILY)
		n->rt_gw4 = rt->rt_gw4;
	else if (rt->rt_gw_family == AF_INET6_FAMILY)
		n->rt_gw6 = rt->rt_gw6;
	INIT_LIST_HEAD(&n->dst.uncached_link);
	n->dst.uncached_list = nullptr;
}

// Copies a route onto another device. The copy has its own reference count, belongs to no slot or
// uncached list, and takes the current generation, so it is valid even if the original has gone
// stale. The metrics are not carried over.
struct ipv4_route *rt_dst_clone(struct net_device *dev, struct ipv4_route *rt)
{
	auto *n = (struct ipv4_route *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_MUST_CHECK,
						 rt->dst.flags);
	if (!n)
		return nullptr;
	rt_copy_route_keys(n, rt);
	n->dst.input = rt->dst.input;
	n->dst.output = rt->dst.output;
	n->dst.error = rt->dst.error;
	n->dst.last_use = jiffies;
	n->dst.lwt = rt->dst.lwt;
	// Two entries now point at the tunnel state, so the copy needs its own reference on it.
	if (n->dst.lwt)
		atomic_inc(&n->dst.lwt->refcnt);
	return n;
}
EXPORT_SYMBOL(rt_dst_clone);

/* ---- Next-hop caching ---- */

bool rt_cache_route(struct fib_nh_common *nhc, struct ipv4_route *rt)
{
	// Input routes share one slot per next hop, while output routes have one per processor, which
	// keeps processors from contending for the same slot.
	struct ipv4_route **slot = rt->rt_is_input ? &nhc->nhc_rth_input : this_cpu_ptr(nhc->nhc_pcpu_rth_output);
	struct ipv4_route *orig = READ_ONCE(*slot);

	// The slot's reference is the entry's own; the old occupant may still
	// be read by lock-free lookups, so it is released, never freed here.
	if (!dst_hold_live(&rt->dst))
		return false;
	// The exchange succeeds only if the slot still holds what was read above. On a lost race the
	// reference taken for the slot is returned and false tells the caller that the entry is
	// uncached and must be listed elsewhere.
	struct ipv4_route *prev = cmpxchg(slot, orig, rt);
	if (prev != orig) {
		dst_release(&rt->dst);
		return false;
	}
	if (orig) {
		// The displaced entry may still be in use by packets or sockets. With no slot pointing to
		// it, the uncached list becomes the place where a vanishing device finds it. It must be
		// listed before the slot's reference goes, since that may be the last one.
		rt_add_uncached_list(orig);
		dst_release(&orig->dst);
	}
	return true;
}

/* ---- Next-hop exceptions ---- */

// Every change to any exception table or exception slot is made under this lock.
static DEFINE_SPINLOCK(fnhe_lock);
// Keys the chain index; drawn with the first table, before any reader can hash.
static siphash_key_t fnhe_hash_key;
#define FNHE_RECLAIM_DEPTH 5
// A new exception kills the next hop's own routes.
#define DST_OBSOLETE_KILL (-2)
#define GOLDEN_RATIO_32 0x61C88647u

static int fnhe_genid(const struct net_namespace *net) { return atomic_read(&net->ipv4_exception_genid); }

// Maps a destination to its chain in a next hop's exception table. Both halves of the 64-bit hash
// are mixed into 32 bits, and the shift keeps the top FNHE_HASH_SHIFT bits, so the index stays
// below 2 to that power.
u32 fnhe_hashfun(__be32 daddr)
{
	u64 hval = siphash_1u32((u32)daddr, &fnhe_hash_key);
	u32 folded = (u32)hval ^ ((u32)(hval >> 32) * GOLDEN_RATIO_32);

	return (folded * GOLDEN_RATIO_32) >> (32 - FNHE_HASH_SHIFT);
}

// What an exception teaches a route made through it.
static void fnhe_fill_route(struct ipv4_route *rt, const struct fib_nh_exception *fnhe)
{
	rt->rt_pmtu = fnhe->fnhe_pmtu;
	rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
	rt->dst.expires = fnhe->fnhe_expires;
	// A zero gateway means that only a path MTU was learned; the route then keeps the gateway of
	// its next hop.
	if (fnhe->fnhe_gw) {
		rt->rt_flags |= IPV4_RT_REDIRECTED;
		rt->rt_uses_gateway = 1;
		rt->rt_gw_family = AF_INET_FAMILY;
		rt->rt_gw4 = fnhe->fnhe_gw;
	}
}

// Lock-free readers may still hold them: they go to the blackhole device and are released.
static void fnhe_put_route(struct ipv4_route **slot)
{
	struct ipv4_route *rt = *slot;

	if (!rt)
		return;
	// The slot is emptied before the reference is dropped, so new readers cannot pick up an entry
	// whose last reference may just have gone.
	WRITE_ONCE(*slot, nullptr);
	dst_dev_put(&rt->dst);
	dst_release(&rt->dst);
}

static void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
	fnhe_put_route(&fnhe->fnhe_rth_input);
	fnhe_put_route(&fnhe->fnhe_rth_output);
}

// Frees the exception with the oldest stamp in one chain. The caller holds fnhe_lock. Remembering
// the address of the pointer that leads to the oldest entry allows it to be unlinked without a
// second walk.
static void fnhe_remove_oldest(struct fnhe_hash_bucket *hash)
{
	struct fib_nh_exception **oldest_p = nullptr, *oldest = nullptr;

	for (struct fib_nh_exception **p = &hash->chain; *p; p = &(*p)->fnhe_next) {
		if (!oldest || time_before((*p)->fnhe_stamp, oldest->fnhe_stamp)) {
			oldest = *p;
			oldest_p = p;
		}
	}
	if (!oldest)
		return;
	fnhe_flush_routes(oldest);
	// Readers may be standing on the entry while it is unlinked. Its own next pointer is left
	// intact so they can walk on, and the memory is freed only after a grace period.
	rcu_assign_pointer(*oldest_p, oldest->fnhe_next);
	kfree_rcu(oldest, rcu);
}

// Makes the next hop's own routes fail their check, so their users look again and find the exception.
static void fnhe_kill_nexthop_routes(struct fib_nh_common *nhc)
{
	struct ipv4_route *rt = READ_ONCE(nhc->nhc_rth_input);
	int cpu;

	if (rt)
		WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
	if (!nhc->nhc_pcpu_rth_output)
		return;
	for_each_possible_cpu(cpu) {
		rt = READ_ONCE(*per_cpu_ptr(nhc->nhc_pcpu_rth_output, cpu));
		if (rt)
			WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
	}
}

// Records what was learned about one destination behind a next hop. A zero gw or pmtu means
// nothing new on that point, and an existing exception keeps its old value. For a known
// destination the routes cached in the exception are updated in place; for a new one the next
// hop's shared routes are invalidated so that their users find the exception. An allocation
// failure drops the news silently.
void update_or_create_fnhe(struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
			   unsigned long expires)
{
	int genid = fnhe_genid(dev_net(nhc->nhc_dev));
	struct fib_nh_exception *fnhe;
	int depth = 0;

	// An expiry of 0 stands for no expiry in find_exception(), so a computed time that happens to
	// be 0 is moved to 1.
	if (!expires)
		expires = 1;
	spin_lock_bh(&fnhe_lock);
	struct fnhe_hash_bucket *hash = nhc->nhc_exceptions;
	if (!hash) {
		if (siphash_key_is_zero(&fnhe_hash_key))
			get_random_bytes(&fnhe_hash_key, sizeof(fnhe_hash_key));
		hash = (struct fnhe_hash_bucket *)kcalloc(FNHE_HASH_SIZE, sizeof(*hash), GFP_ATOMIC);
		if (!hash)
			goto out;
		// The table is published only after kcalloc() has zeroed it and the hash key exists,
		// because readers go straight from this pointer to hashing and walking a chain.
		rcu_assign_pointer(nhc->nhc_exceptions, hash);
	}
	hash += fnhe_hashfun(daddr);
	for (fnhe = hash->chain; fnhe; fnhe = fnhe->fnhe_next) {
		if (fnhe->fnhe_daddr == daddr)
			break;
		depth++;
	}
	if (fnhe) {
		fnhe->fnhe_genid = genid;
		if (gw)
			fnhe->fnhe_gw = gw;
		if (pmtu) {
			fnhe->fnhe_pmtu = pmtu;
			fnhe->fnhe_mtu_locked = lock;
		}
		fnhe->fnhe_expires = expires;
		if (fnhe->fnhe_rth_input)
			fnhe_fill_route(fnhe->fnhe_rth_input, fnhe);
		if (fnhe->fnhe_rth_output)
			fnhe_fill_route(fnhe->fnhe_rth_output, fnhe);
	} else {
		// The bound varies between 5 and 9, so the chain length at which old entries are dropped
		// cannot be predicted. With a bound of 7 and a chain of 8, one entry is removed and the
		// new one brings the chain back to 8.
		int max_depth = FNHE_RECLAIM_DEPTH + (int)get_random_u32_below(FNHE_RECLAIM_DEPTH);

		for (; depth > max_depth; depth--)
			fnhe_remove_oldest(hash);
		fnhe = (struct fib_nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
		if (!fnhe)
			goto out;
		fnhe->fnhe_next = hash->chain;
		fnhe->fnhe_genid = genid;
		fnhe->fnhe_daddr = daddr;
		fnhe->fnhe_gw = gw;
		fnhe->fnhe_pmtu = pmtu;
		fnhe->fnhe_mtu_locked = lock;
		fnhe->fnhe_expires = expires;
		// Every field a reader uses is filled in before this store makes the exception reachable.
		rcu_assign_pointer(hash->chain, fnhe);
		fnhe_kill_nexthop_routes(nhc);
	}
	// The stamp marks the last change and decides which entry fnhe_remove_oldest() drops. It can
	// be set after the entry is linked, as that function runs under the same lock.
	fnhe->fnhe_stamp = jiffies;
out:
	spin_unlock_bh(&fnhe_lock);
}

// Unlinks an expired exception; its zero destination keeps late binders off it.
static void ip_del_fnhe(struct fib_nh_common *nhc, __be32 daddr)
{
	spin_lock_bh(&fnhe_lock);
	struct fnhe_hash_bucket *hash = nhc->nhc_exceptions;
	// The search starts again from the table because the caller found the exception without the
	// lock; someone else may have unlinked it in between, in which case nothing is done.
	if (hash) {
		struct fib_nh_exception **p = &hash[fnhe_hashfun(daddr)].chain;

		for (; *p; p = &(*p)->fnhe_next) {
			struct fib_nh_exception *fnhe = *p;

			if (fnhe->fnhe_daddr != daddr)
				continue;
			rcu_assign_pointer(*p, fnhe->fnhe_next);
			fnhe->fnhe_daddr = 0;
			fnhe_flush_routes(fnhe);
			kfree_rcu(fnhe, rcu);
			break;
		}
	}
	spin_unlock_bh(&fnhe_lock);
}

// Returns the live exception for a destination, or null. The caller must be in an RCU read section
// and stay in it while using the result, since no reference is taken. An expired exception is
// removed on sight, so expiry needs no timer.
struct fib_nh_exception *find_exception(struct fib_nh_common *nhc, __be32 daddr)
{
	struct fnhe_hash_bucket *hash = rcu_dereference(nhc->nhc_exceptions);

	if (!hash)
		return nullptr;
	for (struct fib_nh_exception *fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe;
	     fnhe = rcu_dereference(fnhe->fnhe_next)) {
		if (fnhe->fnhe_daddr != daddr)
			continue;
		if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
			// Unlinking needs fnhe_lock, which this lock-free walk does not hold. ip_del_fnhe()
			// therefore takes the lock itself and looks the destination up again.
			ip_del_fnhe(nhc, daddr);
			return nullptr;
		}
		return fnhe;
	}
	return nullptr;
}

// Applies an exception to a freshly built route and, if do_cache allows, stores the route in the
// exception's input or output slot. Returns true when the slot holds it; otherwise the caller has
// to put it on an uncached list. The destination is compared again under the lock because the
// exception may have been unlinked since it was found.
bool rt_bind_exception(struct ipv4_route *rt, struct fib_nh_exception *fnhe, __be32 daddr, bool do_cache)
{
	int genid = fnhe_genid(dev_net(rt->dst.dev));
	bool stored = false;

	spin_lock_bh(&fnhe_lock);
	if (daddr == fnhe->fnhe_daddr) {
		struct ipv4_route **slot = rt->rt_is_input ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;

		if (fnhe->fnhe_genid != genid) {
			// A flush came since it was learned: it starts empty.
			fnhe->fnhe_genid = genid;
			fnhe->fnhe_gw = 0;
			fnhe->fnhe_pmtu = 0;
			fnhe->fnhe_expires = 0;
			fnhe->fnhe_mtu_locked = false;
			fnhe_flush_routes(fnhe);
		}
		fnhe_fill_route(rt, fnhe);
		if (rt->rt_gw_family != AF_INET_FAMILY) {
			rt->rt_gw_family = AF_INET_FAMILY;
			rt->rt_gw4 = daddr;
		}
		// The slot gets its own reference, separate from the caller's. If it cannot be taken, the
		// route still serves this caller but is not stored.
		if (do_cache && dst_hold_live(&rt->dst)) {
			struct ipv4_route *orig = *slot;

			// The new route goes into the slot before the old one is released, so lock-free
			// readers see one or the other and no gap.
			rcu_assign_pointer(*slot, rt);
			if (orig) {
				dst_dev_put(&orig->dst);
				dst_release(&orig->dst);
			}
			stored = true;
		}
		fnhe->fnhe_stamp = jiffies;
	}
	spin_unlock_bh(&fnhe_lock);
	return stored;
}

// A device's MTU changed under a next hop: its learned path MTUs follow. It stands here
// because every change to an exception is made under this file's lock.
void fib_nhc_exceptions_update_mtu(struct fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu)
{
	spin_lock_bh(&fnhe_lock);
	struct fnhe_hash_bucket *hash = nhc->nhc_exceptions;
	if (hash) {
		for (u32 i = 0; i < FNHE_HASH_SIZE; i++) {
			for (struct fib_nh_exception *fnhe = hash[i].chain; fnhe; fnhe = fnhe->fnhe_next) {
				// With a device going from 1500 to 1400, an unlocked exception at 1450 follows to
				// 1400 and one at 1300 stays, as a later hop set it. Going from 1500 to 9000, one
				// at exactly 1500 follows to 9000, because the device itself was the limit, and
				// one at 1400 stays. A locked value changes only when the new MTU is no larger,
				// and then loses its lock.
				if (fnhe->fnhe_mtu_locked) {
					if (new_mtu <= fnhe->fnhe_pmtu) {
						fnhe->fnhe_pmtu = new_mtu;
						fnhe->fnhe_mtu_locked = false;
					}
				} else if (new_mtu < fnhe->fnhe_pmtu || orig_mtu == fnhe->fnhe_pmtu) {
					fnhe->fnhe_pmtu = new_mtu;
				}
			}
		}
	}
	spin_unlock_bh(&fnhe_lock);
}

// Runs once no reader can reach the next hop any more (its FIB entry is freed after a grace period).
void fnhe_free_table(struct fib_nh_common *nhc)
{
	spin_lock_bh(&fnhe_lock);
	struct fnhe_hash_bucket *hash = nhc->nhc_exceptions;
	if (hash) {
		// The table is detached first, and the zeroed destinations below make rt_bind_exception()
		// refuse a route for an exception that is about to go. The entries can be freed at once
		// because no reader is left.
		WRITE_ONCE(nhc->nhc_exceptions, nullptr);
		for (u32 i = 0; i < FNHE_HASH_SIZE; i++) {
			struct fib_nh_exception *fnhe = hash[i].chain;

			while (fnhe) {
				struct fib_nh_exception *next = fnhe->fnhe_next;

				fnhe->fnhe_daddr = 0;
				fnhe_flush_routes(fnhe);
				kfree(fnhe);
				fnhe = next;
			}
		}
		kfree(hash);
	}
	spin_unlock_bh(&fnhe_lock);
}

/* ---- Path MTU and redirects ---- */

#define ICMP_REDIRECT_HOST_TOS 3
#define FLOW_TOS_MASK 0x1C
#define IPV4_RAW_PROTO 255
// flowi4_flags: the source need not be local.
#define FLOWI_FLAG_ANYSRC 0x01

// A socket that builds its own headers routes as the raw protocol.
static u8 sk_flow_proto(const struct sock *sk)
{
	return inet_test_bit(INET_FLAGS_HDRINCL, sk) ? IPV4_RAW_PROTO : (u8)sk->sk_protocol;
}

static u8 sk_flow_scope(const struct sock *sk)
{
	return sock_flag(sk, SK_FLAG_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
}

// The flow a quoted header stands for; a socket's binding, mark, TOS and
// protocol take precedence. Ports stay 0: the exception is per destination.
static void __build_flow_key(const struct net_namespace *, struct flowi4 *fl4, const struct sock *sk,
			     const struct ipv4_header *iph, int oif, u8 tos, u8 prot, u32 mark)
{
	*fl4 = {};
	fl4->flowi4_oif = oif;
	fl4->flowi4_mark = mark;
	fl4->flowi4_proto = prot;
	fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
	if (sk) {
		// From here the socket's settings replace the arguments, which is why
		// build_sk_quoted_flow_key() can pass zeros for them. A socket bound to no device leaves
		// the interface open.
		fl4->flowi4_oif = sk->skc_bound_dev_if;
		fl4->flowi4_mark = sk->sk_mark;
		tos = inet_sk(sk)->tos;
		fl4->flowi4_proto = sk_flow_proto(sk);
		fl4->flowi4_scope = sk_flow_scope(sk);
		fl4->flowi4_uid = sk->sk_uid;
	} else {
		fl4->flowi4_uid = GLOBAL_ROOT_UID;
	}
	fl4->flowi4_tos = tos & FLOW_TOS_MASK;
	fl4->flowi4_iif = 1;
	fl4->daddr = iph->daddr;
	fl4->saddr = iph->saddr;
}

// The flow of a socket's own cached route: to its peer, or to the first hop
// of the source route it set.
static void build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = sk->skc_daddr;

	rcu_read_lock();
	// The options may be replaced while they are read, so the first hop is copied out inside the
	// RCU section.
	const struct ip_options_record *opt = rcu_dereference(inet->inet_opt);
	if (opt && opt->opt.srr)
		daddr = opt->opt.first_hop;
	rcu_read_unlock();
	*fl4 = {};
	fl4->flowi4_oif = sk->skc_bound_dev_if;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = inet->tos & FLOW_TOS_MASK;
	fl4->flowi4_scope = sk_flow_scope(sk);
	fl4->flowi4_proto = sk_flow_proto(sk);
	if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
		fl4->flowi4_flags = FLOWI_FLAG_ANYSRC;
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = daddr;
	fl4->saddr = inet->inet_saddr;
}

// Replies carry the mark of what they answer only where the namespace asks.
static u32 ip4_reply_mark(const struct net_namespace *net, u32 mark)
{
	return READ_ONCE(net->ipv4.inet.sysctl_fwmark_reflect) ? mark : 0;
}

static void build_skb_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, const struct sock *sk)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	__build_flow_key(dev_net(skb->dev), fl4, sk, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark);
}

// Turns a reported MTU into exceptions for the flow's destination. The route passed in is not
// changed directly: later lookups pick the exception up. Reports larger than the current MTU are
// ignored, so a path MTU only shrinks here and grows back by expiry.
static void __ip_rt_update_pmtu(struct ipv4_route *rt, struct flowi4 *fl4, u32 mtu)
{
	struct net_device *dev = rt->dst.dev;
	struct net_namespace *net = dev_net(dev);
	u32 old_mtu = ipv4_mtu(&rt->dst);
	bool lock = false;

	// A locked MTU, whether learned or set as a metric, is not open to change by reports.
	if (rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU)))
		return;
	if (old_mtu < mtu)
		return;
	if (mtu < (u32)READ_ONCE(net->ipv4.ip_rt_min_pmtu)) {
		// Reports below the namespace minimum are not believed in full. With the default minimum
		// of 552 and a current MTU of 1500, a report of 300 stores 552 and locks it; with a
		// current MTU of 500, the value stays 500.
		lock = true;
		mtu = min(old_mtu, (u32)READ_ONCE(net->ipv4.ip_rt_min_pmtu));
	}
	// An unchanged value is not refreshed while more than half its life is left.
	if (rt->rt_pmtu == mtu && !lock &&
	    time_before(jiffies, rt->dst.expires - (unsigned long)READ_ONCE(net->ipv4.ip_rt_mtu_expires) / 2))
		return;

	struct fib_result res;
	rcu_read_lock();
	if (fib_lookup(net, fl4, &res, 0) == 0) {
		unsigned long expires = jiffies + (unsigned long)READ_ONCE(net->ipv4.ip_rt_mtu_expires);
		// A route may take its paths from a shared nexthop object or hold them itself; the count
		// and the loop below must use the same source.
		int paths = res.fi ? (res.fi->nh ? (int)nexthop_num_path(res.fi->nh) : res.fi->fib_nhs) : 0;

		if (paths > 1) {
			// Which path a later packet takes is not known: every path learns it.
			for (int i = 0; i < paths; i++) {
				struct fib_nh_common *nhc =
					res.fi->nh ? nexthop_fib_nhc(res.fi->nh, i) : &res.fi->fib_nh[i].nh_common;

				update_or_create_fnhe(nhc, fl4->daddr, 0, mtu, lock, expires);
			}
		} else if (res.fi) {
			// With a single path the selection fixes res.nhc, which is the next hop that receives
			// the exception.
			fib_select_path(net, &res, fl4, nullptr);
			update_or_create_fnhe(res.nhc, fl4->daddr, 0, mtu, lock, expires);
		}
	}
	rcu_read_unlock();
}

// The flow comes from the packet when there is one, and from the socket when the caller has only
// that. With neither, there is no destination to learn for and the call does nothing.
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool)
{
	struct ipv4_route *rt = (struct ipv4_route *)dst;
	struct flowi4 fl4;

	if (skb) {
		build_skb_flow_key(&fl4, skb, sk);
		// A bridge or switch port's own index names no IPv4 output.
		if (skb->dev->priv_flags & PRIV_BRIDGE_PORT)
			fl4.flowi4_oif = 0;
	} else {
		if (!sk)
			return;
		build_sk_flow_key(&fl4, sk);
	}
	__ip_rt_update_pmtu(rt, &fl4, mtu);
}

// For an ICMP error with no socket at hand. skb->data must point at the quoted IPv4 header, whose
// addresses are those of the packet this host once sent; the route is looked up for that flow and
// its reference dropped after the update.
void ipv4_update_pmtu(struct sk_buff *skb, struct net_namespace *net, u32 mtu, int oif, u8 protocol)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	struct flowi4 fl4;

	__build_flow_key(net, &fl4, nullptr, iph, oif, iph->tos, protocol, ip4_reply_mark(net, skb->mark));
	struct ipv4_route *rt = ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu(rt, &fl4, mtu);
		dst_release(&rt->dst);
	}
}
EXPORT_SYMBOL(ipv4_update_pmtu);

// The socket's flow for the quoted header; a socket without a mark takes
// the packet's where marks are reflected.
static void build_sk_quoted_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, const struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);

	// The zeros for interface, TOS, protocol and mark are overwritten with the socket's own
	// values, since sk is given.
	__build_flow_key(net, fl4, sk, (const struct ipv4_header *)skb->data, 0, 0, 0, 0);
	if (!fl4->flowi4_mark)
		fl4->flowi4_mark = ip4_reply_mark(net, skb->mark);
}

static void __ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	struct flowi4 fl4;

	build_sk_quoted_flow_key(&fl4, skb, sk);
	struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl4, nullptr);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu(rt, &fl4, mtu);
		dst_release(&rt->dst);
	}
}

// Teaches a socket's destination the new MTU and renews the socket's cached route if the old one
// was invalidated. odst holds a reference to the old route for the whole function, released at the
// end; new_route tells whether rt carries a second reference of its own, which is either released
// or handed to the socket.
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	struct net_namespace *net = sock_net(sk);
	struct flowi4 fl4;
	bool new_route = false;
	struct dst_entry *odst = nullptr;

	// The owner test below is meaningful only while this lock is held; a socket in use by a system
	// call must not have its route replaced from here.
	bh_lock_sock(sk);
	// A socket that sizes by the interface or omits the check learns nothing.
	if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_INTERFACE || inet_sk(sk)->pmtudisc == IP_PMTUDISC_OMIT)
		goto out;

	rcu_read_lock();
	odst = rcu_dereference(sk->sk_dst_cache);
	// The cached route may be on its way out. Taking a reference only if it is still live turns a
	// dying one into the no-route case.
	if (odst && !dst_hold_live(odst))
		odst = nullptr;
	rcu_read_unlock();

	// A socket busy in a system call or without a route of its own: only the
	// shared exception learns the value.
	if (sock_owned_by_user(sk) || !odst) {
		__ipv4_sk_update_pmtu(skb, sk, mtu);
		goto out;
	}

	build_sk_quoted_flow_key(&fl4, skb, sk);
	{
		struct ipv4_route *rt = (struct ipv4_route *)odst;
		// A stale route is replaced before the update, so that the MTU comparison and the device
		// are those of the route in force now.
		if (odst->obsolete && !odst->ops->check(odst, 0)) {
			rt = ip_route_output_flow(net, &fl4, sk);
			if (IS_ERR(rt))
				goto out;
			new_route = true;
		}
		__ip_rt_update_pmtu(rt, &fl4, mtu);

		// The update killed the route it cached: the socket gets the one that
		// now binds to the exception.
		if (!rt->dst.ops->check(&rt->dst, 0)) {
			if (new_route)
				dst_release(&rt->dst);
			rt = ip_route_output_flow(net, &fl4, sk);
			if (IS_ERR(rt))
				goto out;
			new_route = true;
		}
		// Only a route found here needs storing, and its reference passes to the socket. If the
		// old route survived the update, the socket's cache is left alone.
		if (new_route)
			sk_dst_set(sk, &rt->dst);
	}
out:
	bh_unlock_sock(sk);
	if (odst)
		dst_release(odst);
}
EXPORT_SYMBOL(ipv4_sk_update_pmtu);

static void ip_redirect_ignored(struct in_device *in_dev, __be32 old_gw, __be32 new_gw, const struct ipv4_header *iph)
{
	if (IN_DEV_OR_ALL(in_dev, IN4CONF_LOG_MARTIANS) && net_ratelimit())
		pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n", &old_gw,
			in_dev->dev->name, &new_gw, &iph->saddr, &iph->daddr);
}

// The ICMP message's code and advised gateway sit in its header, before the quoted one.
// Whether new_gw, advised by old_gw, may replace the route's gateway on in_dev.
static bool ip_redirect_acceptable(const struct ipv4_route *rt, struct in_device *in_dev, __be32 old_gw,
				   __be32 new_gw)
{
	struct net_device *dev = in_dev->dev;

	// Only the router the route goes through may advise another.
	if (rt->rt_gw_family != AF_INET_FAMILY || rt->rt_gw4 != old_gw)
		return false;
	// A host accepts redirects if either the device or the overall setting allows them, while a
	// forwarding device needs both.
	bool accept = IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING) ? IN_DEV_AND_ALL(in_dev, IN4CONF_ACCEPT_REDIRECTS)
								   : IN_DEV_OR_ALL(in_dev, IN4CONF_ACCEPT_REDIRECTS);
	if (new_gw == old_gw || !accept || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
	    ipv4_is_zeronet(new_gw))
		return false;
	// On shared media the new gateway need not be in the same subnet as the old one; it only has
	// to be an ordinary unicast address. Otherwise it must be on-link together with the old
	// gateway.
	if (IN_DEV_OR_ALL(in_dev, IN4CONF_SHARED_MEDIA))
		return inet_addr_type(dev_net(dev), new_gw) == RTN_UNICAST;
	if (!inet_addr_onlink(in_dev, new_gw, old_gw))
		return false;
	return !(IN_DEV_OR_ALL(in_dev, IN4CONF_SECURE_REDIRECTS) && ip_fib_check_default(new_gw, dev) == 0);
}

// The ICMP message's code and advised gateway sit in its header, before the quoted one.
static void __ip_do_redirect(struct ipv4_route *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
	const u8 *icmph = skb_transport_header(skb);
	u8 code = icmph[1];
	__be32 new_gw;
	memcpy(&new_gw, icmph + 4, 4);
	__be32 old_gw = ipv4_hdr(skb)->saddr;
	struct net_namespace *net = dev_net(skb->dev);

	// Only the low three bits of the code are examined, and values 0 to 3 are the four redirect
	// codes. Anything above is ignored without a log line.
	if ((code & 7) > ICMP_REDIRECT_HOST_TOS)
		return;
	struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
	if (!in_dev)
		return;
	if (!ip_redirect_acceptable(rt, in_dev, old_gw, new_gw)) {
		ip_redirect_ignored(in_dev, old_gw, new_gw, (const struct ipv4_header *)skb->data);
		return;
	}

	struct net_device *rt_dev = rt->dst.dev;
	__be32 key = new_gw;
	struct neighbour *n = neigh_lookup(&arp_tbl, &key, rt_dev);
	if (!n)
		n = neigh_create(&arp_tbl, &key, rt_dev);
	if (IS_ERR_OR_NULL(n))
		return;
	// A gateway is adopted only once its link-layer address is known. Otherwise resolution is
	// started and this redirect has no further effect; if the router repeats it after the
	// neighbour answered, it is then accepted.
	if (!(n->state & NUD_VALID)) {
		neigh_event_send(n, nullptr);
	} else {
		struct fib_result res;

		if (fib_lookup(net, fl4, &res, 0) == 0) {
			fib_select_path(net, &res, fl4, skb);
			update_or_create_fnhe(res.nhc, fl4->daddr, new_gw, 0, false,
					      jiffies + (unsigned long)READ_ONCE(ip_rt_gc_timeout));
		}
		// Set when the route belongs to a holder that will check it again: the failed check leads
		// to a new lookup, which finds the exception. Routes that were looked up merely for this
		// message are left valid.
		if (kill_route)
			WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
		call_netevent_notifiers(NETEVENT_REDIRECT, n);
	}
	neigh_release(n);
}

void ip_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	struct flowi4 fl4;

	__build_flow_key(dev_net(skb->dev), &fl4, nullptr, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark);
	__ip_do_redirect((struct ipv4_route *)dst, skb, &fl4, true);
}

// The counterpart of ipv4_update_pmtu() for redirects: skb->data is the quoted header, and the
// route looked up for it serves to verify that the advising router is really its gateway.
void ipv4_redirect(struct sk_buff *skb, struct net_namespace *net, int oif, u8 protocol)
{
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	struct flowi4 fl4;

	__build_flow_key(net, &fl4, nullptr, iph, oif, iph->tos, protocol, 0);
	struct ipv4_route *rt = ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		__ip_do_redirect(rt, skb, &fl4, false);
		dst_release(&rt->dst);
	}
}
EXPORT_SYMBOL(ipv4_redirect);

// As ipv4_redirect(), but the flow is the socket's, so its bound device, mark and TOS select the
// route that is compared with the redirect.
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	struct flowi4 fl4;

	build_sk_quoted_flow_key(&fl4, skb, sk);
	struct ipv4_route *rt = ip_route_output_key(sock_net(sk), &fl4);
	if (!IS_ERR(rt)) {
		__ip_do_redirect(rt, skb, &fl4, false);
		dst_release(&rt->dst);
	}
}
EXPORT_SYMBOL(ipv4_sk_redirect);

// Finds the MTU towards daddr from a lookup result alone, without building a route. The order is a
// locked metric, then a live exception's path MTU, then the device's MTU capped at 65535.
u32 ip_mtu_from_fib_result(struct fib_result *res, __be32 daddr)
{
	struct fib_nh_common *nhc = res->nhc;
	struct net_device *dev = nhc->nhc_dev;
	struct fib_info *fi = res->fi;
	u32 mtu = 0;

	// The namespace switch to prefer the metric comes with IPv4 sockets: only a locked metric wins here.
	if (fi && fi->fib_metrics && (fi->fib_metrics->metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU)))
		mtu = fi->fib_mtu;
	if (!mtu) {
		rcu_read_lock();
		struct fib_nh_exception *fnhe = find_exception(nhc, daddr);
		// An exception made by a redirect may carry a path MTU of 0, in which case the device's
		// MTU is used below.
		if (fnhe && !time_after_eq(jiffies, fnhe->fnhe_expires))
			mtu = fnhe->fnhe_pmtu;
		rcu_read_unlock();
	}
	if (!mtu)
		mtu = min(READ_ONCE(dev->mtu), IPV4_MAX_PMTU);
	return mtu;
}

/* ---- The other route operations ---- */

// A socket's route that was learned, redirected or may expire is dropped at the first sign of trouble.
static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
	struct ipv4_route *rt = (struct ipv4_route *)dst;

	// The socket's reference is given up together with the route, so the caller must store the
	// returned null and look up again. A route with none of these marks is returned untouched,
	// still referenced.
	if (dst->obsolete > 0 || (rt->rt_flags & IPV4_RT_REDIRECTED) || dst->expires) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

// Called when a packet's next hop cannot be resolved. It answers the sender with a host
// unreachable message and marks the route as expired now, after which ipv4_negative_advice() gives
// it up.
static void ipv4_link_failure(struct sk_buff *skb)
{
	struct ipv4_header iph;

	// The header is read into a local copy first, because its length field decides how many bytes
	// must be made contiguous. Options are then parsed from the packet itself.
	if (!skb_copy_bits(skb, skb_network_offset(skb), &iph, sizeof(iph)) && iph.version == 4 && iph.ihl >= 5 &&
	    skb_network_offset(skb) >= 0 &&
	    skb_may_pull(skb, (unsigned int)skb_network_offset(skb) + iph.ihl * 4u)) {
		struct ip_options_buf opt = {};
		struct net_device *dev = skb->dev ? skb->dev : skb_dst(skb) ? skb_dst(skb)->dev : nullptr;

		// The header length counts 32-bit words: a value of 6 means 24 bytes, of which 4 are
		// options. The ICMP code needs them parsed, since the packet may not have passed through
		// IPv4 input.
		opt.opt.optlen = (u8)(iph.ihl * 4 - sizeof(iph));
		if (dev) {
			rcu_read_lock();
			int res = __ip_options_compile(dev_net(dev), &opt.opt, skb, nullptr);
			rcu_read_unlock();
			if (!res)
				__icmp_send(skb, ICMP_TYPE_DEST_UNREACH, 1, 0, &opt.opt);
		}
	}
	struct ipv4_route *rt = skb_ipv4_route(skb);
	if (rt) {
		// An expiry of 0 means none, so tick 0 is replaced by 1. A time that already lies in the
		// past is not moved forward.
		unsigned long now = jiffies ? jiffies : 1;

		if (!rt->dst.expires || time_after(rt->dst.expires, now))
			rt->dst.expires = now;
	}
}

// The IPv6 neighbour of a route's IPv6 gateway, referenced; made when asked and missing.
static struct neighbour *ipv4_gw6_neigh(const struct ipv4_route *rt, struct net_device *dev, bool create)
{
	struct neigh_table *tbl = ipv6_stub->nd_tbl;

	// The table pointer is null while IPv6 provides no neighbour table, and then an IPv6 gateway
	// cannot be resolved.
	if (!tbl)
		return nullptr;
	rcu_read_lock();
	struct neighbour *n = neigh_lookup(tbl, &rt->rt_gw6, dev);
	if (!n && create) {
		n = __neigh_create(tbl, &rt->rt_gw6, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	rcu_read_unlock();
	return n;
}

// Returns the referenced neighbour a packet on this route is sent to, making it if needed, or null
// on failure. The key is the gateway if the route has one, else the packet's destination, else
// daddr; daddr must be valid when there is neither a gateway nor a packet.
static struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct ipv4_route *rt = (const struct ipv4_route *)dst;
	struct net_device *dev = dst->dev;
	__be32 key;

	// An IPv6 gateway is resolved by IPv6's neighbour discovery.
	if (rt->rt_gw_family == AF_INET6_FAMILY)
		return ipv4_gw6_neigh(rt, dev, true);
	if (rt->rt_gw_family == AF_INET_FAMILY)
		key = rt->rt_gw4;
	else if (skb)
		key = ipv4_hdr(skb)->daddr;
	else
		memcpy(&key, daddr, 4);
	// Such devices have no per-address resolution, so address 0 serves as a common key and one
	// neighbour entry covers every destination on the device. ipv4_confirm_neigh() must use the
	// same rule to find it.
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		key = 0;
	rcu_read_lock();
	struct neighbour *n = neigh_lookup(&arp_tbl, &key, dev);
	if (!n) {
		n = __neigh_create(&arp_tbl, &key, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	rcu_read_unlock();
	return n;
}

// Notes that the next hop was heard from just now. Unlike the lookup above it does not create a
// neighbour, since there is nothing to confirm on one that does not exist.
static void ipv4_confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	const struct ipv4_route *rt = (const struct ipv4_route *)dst;
	struct net_device *dev = dst->dev;
	__be32 key;

	if (rt->rt_gw_family == AF_INET6_FAMILY) {
		struct neighbour *n = ipv4_gw6_neigh(rt, dev, false);

		if (n) {
			unsigned long now = jiffies;

			// The store is skipped within the same tick, which spares a frequently confirmed
			// neighbour needless writes to a shared cache line.
			if (READ_ONCE(n->confirmed_at) != now)
				WRITE_ONCE(n->confirmed_at, now);
			neigh_release(n);
		}
		return;
	}
	if (rt->rt_gw_family == AF_INET_FAMILY) {
		key = rt->rt_gw4;
	} else {
		// Multicast, broadcast and local destinations have no single neighbour that could be
		// confirmed.
		if (!daddr || (rt->rt_flags & (IPV4_RT_MULTICAST | IPV4_RT_BROADCAST | IPV4_RT_LOCAL)))
			return;
		memcpy(&key, daddr, 4);
	}
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		key = 0;
	rcu_read_lock();
	struct neighbour *n = neigh_lookup(&arp_tbl, &key, dev);
	if (n) {
		unsigned long now = jiffies;

		if (READ_ONCE(n->confirmed_at) != now)
			WRITE_ONCE(n->confirmed_at, now);
		neigh_release(n);
	}
	rcu_read_unlock();
}

// The class id consists of two independent 16-bit halves, and a half that is already set wins over
// the tag. With class 0x00050000 and tag 0x00070003 the result is 0x00050003. The order of calls
// in rt_set_nexthop() therefore sets the priority: next hop, then result, then input tag.
static void rt_set_class_tag(struct ipv4_route *rt, u32 tag)
{
	u32 cls = rt->dst.class_id;

	if (!(cls & 0xFFFF))
		cls |= tag & 0xFFFF;
	if (!(cls & 0xFFFF0000))
		cls |= tag & 0xFFFF0000;
	rt->dst.class_id = cls;
}

// A tunnel state that asks for it takes over the route's input or output;
// the functions it replaces stay in the state for the tunnel to go on with.
static void rt_lwt_redirect(struct ipv4_route *rt, bool output)
{
	struct lwtunnel_state *lwt = rt->dst.lwt;

	if (!lwt)
		return;
	if (output && (lwt->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT)) {
		lwt->saved_output = rt->dst.output;
		rt->dst.output = lwtunnel_output;
	}
	if (lwt->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
		lwt->saved_input = rt->dst.input;
		rt->dst.input = lwtunnel_input;
	}
}

// Completes a new route from the lookup result: gateway, metrics, class and tunnel state, then its
// place in a cache. Afterwards the route is either in a slot or on an uncached list, so a
// vanishing device can be dealt with in both cases. A null fi, as for broadcasts, gives a route
// without next-hop data that is not cached.
void rt_set_nexthop(struct ipv4_route *rt, __be32 daddr, const struct fib_result *res,
		    struct fib_nh_exception *fnhe, struct fib_info *fi, u16 type, u32 itag, bool do_cache)
{
	bool cached = false;

	(void)type;
	if (fi) {
		struct fib_nh_common *nhc = res->nhc;

		// Link scope means that the gateway is directly reachable. A next hop of another scope is
		// treated as on-link and its gateway is not used.
		if (nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
			rt->rt_uses_gateway = 1;
			rt->rt_gw_family = nhc->nhc_gw_family;
			if (nhc->nhc_gw_family == AF_INET_FAMILY)
				rt->rt_gw4 = nhc->nhc_gw.ipv4;
			else
				rt->rt_gw6 = nhc->nhc_gw.ipv6;
		}
		// The route points at the FIB entry's metric block and counts a reference on it, so the
		// block outlives the FIB entry if need be; the flag tells ipv4_dst_destroy() to return
		// that reference. The default metrics are not counted.
		if (fi->fib_metrics && fi->fib_metrics != &dst_default_metrics) {
			dst_init_metrics(&rt->dst, fi->fib_metrics->metrics, false);
			rt->dst.metrics |= DST_METRICS_REFCOUNTED;
			refcount_inc(&fi->fib_metrics->refcnt);
		}
		// The class belongs to the IPv4-specific next hop that wraps the common part, so the
		// container may be taken only if the family says that it is one.
		if (nhc->nhc_family == AF_INET_FAMILY)
			rt->dst.class_id = container_of(nhc, struct fib_nh, nh_common)->nh_tclassid;
		rt->dst.lwt = nhc->nhc_lwtstate;
		if (rt->dst.lwt)
			atomic_inc(&rt->dst.lwt->refcnt);
		if (fnhe)
			cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
		else if (do_cache)
			cached = rt_cache_route(nhc, rt);
		if (!cached) {
			// An entry no slot holds keeps its own next hop: the destination itself when on-link.
			if (!rt->rt_gw_family || rt->rt_gw_family != AF_INET_FAMILY) {
				if (!rt->rt_gw_family) {
					rt->rt_gw_family = AF_INET_FAMILY;
					rt->rt_gw4 = daddr;
				}
			}
			rt_add_uncached_list(rt);
		}
	} else {
		rt_add_uncached_list(rt);
	}
	rt_set_class_tag(rt, res->tclassid);
	rt_set_class_tag(rt, itag);
}

// Accepts null, so a slot's content can be passed unchecked. It takes no reference: the caller
// must hold one or stay in the RCU section it read the slot in.
static bool rt_cache_valid(const struct ipv4_route *rt)
{
	return rt && rt->dst.obsolete == DST_OBSOLETE_MUST_CHECK && !rt_is_expired(rt);
}

/* ---- Output lookup ---- */

#define IPTOS_RT_MASK 0x1C
#define RTO_ONLINK 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02
#define IPV4_PROTO_IGMP 2
#define IPV4_ADDR_LOOPBACK 0x7f000001u

static bool ipv4_is_local_multicast(__be32 addr) { return (addr & htonl(0xffffff00)) == htonl(0xe0000000); }

static bool dev_route_localnet(struct in_device *in_dev)
{
	return IN_DEV_OR_ALL(in_dev, IN4CONF_ROUTE_LOCALNET);
}

// Builds the output route for a decided device, or returns a cached one with a new reference.
// Errors come back as encoded pointers, not null. The caller holds the RCU read lock, on which the
// result, the exception and the slots depend.
static struct ipv4_route *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4, int orig_oif,
					   struct net_device *dev_out, unsigned int flags)
{
	struct fib_info *fi = res->fi;
	struct in_device *in_dev = __in_dev_get_rcu(dev_out);
	u16 type = res->type;
	bool do_cache = true;
	struct ipv4_route **slot = nullptr;
	struct ipv4_route *rth;

	if (!in_dev)
		return (struct ipv4_route *)ERR_PTR(-EINVAL);
	// A loopback source must not leave the host. It passes on the loopback device, on a layer-3
	// master, or where the device is set to route such addresses.
	if (likely(!dev_route_localnet(in_dev)) && ipv4_is_loopback(fl4->saddr) &&
	    !(dev_out->flags & IFFLAG_LOOPBACK) && !netif_is_l3_master(dev_out))
		return (struct ipv4_route *)ERR_PTR(-EINVAL);

	if (ipv4_is_lbcast(fl4->daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl4->daddr))
		type = RTN_MULTICAST;
	else if (!fl4->daddr)
		return (struct ipv4_route *)ERR_PTR(-EINVAL);

	if (dev_out->flags & IFFLAG_LOOPBACK)
		flags |= IPV4_RT_LOCAL;

	if (type == RTN_BROADCAST) {
		flags |= IPV4_RT_BROADCAST | IPV4_RT_LOCAL;
		// Without the FIB entry, rt_set_nexthop() installs no gateway: a broadcast goes straight
		// out on the device.
		fi = nullptr;
	} else if (type == RTN_MULTICAST) {
		flags |= IPV4_RT_MULTICAST | IPV4_RT_LOCAL;
		// Our own packets loop back only to a group the device has joined;
		// such a route depends on the membership and is not cached.
		if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
			flags &= ~IPV4_RT_LOCAL;
		else
			do_cache = false;
		if (fi && res->prefixlen < 4)
			fi = nullptr;
	} else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
		do_cache = false;
	}

	struct fib_nh_exception *fnhe = nullptr;
	if (fi) {
		struct fib_nh_common *nhc = res->nhc;

		// An exception has slots of its own, since its gateway and MTU hold for one destination,
		// while the next hop's slot is shared by the destinations behind it.
		fnhe = find_exception(nhc, fl4->daddr);
		if (fnhe) {
			slot = &fnhe->fnhe_rth_output;
		} else {
			// The caller has said that it knows the next hop. Without a directly reachable gateway
			// such a route is specific to this flow and may not be shared through the slot.
			if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
			    !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK))
				do_cache = false;
			else if (nhc->nhc_pcpu_rth_output)
				slot = this_cpu_ptr(nhc->nhc_pcpu_rth_output);
			if (!nhc->nhc_pcpu_rth_output)
				do_cache = false;
		}
		if (do_cache && slot) {
			rth = READ_ONCE(*slot);
			// The slot may be replaced at the same moment and the entry's last reference dropped.
			// If no reference can be obtained, a new route is built as if the slot were empty.
			if (rt_cache_valid(rth) && dst_hold_live(&rth->dst))
				return rth;
		}
	} else {
		do_cache = false;
	}

	rth = rt_dst_alloc(dev_out, flags, type, IN_DEV_OR_ALL(in_dev, IN4CONF_NOXFRM));
	if (!rth)
		return (struct ipv4_route *)ERR_PTR(-ENOBUFS);
	rth->rt_iif = orig_oif;
	RT_CACHE_STAT_INC(out_slow_tot);
	if (flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)) {
		// Broadcast and multicast that local listeners also get leave by multicast output.
		if ((flags & IPV4_RT_LOCAL) && !(dev_out->flags & IFFLAG_LOOPBACK)) {
			rth->dst.output = ip_mc_output;
			RT_CACHE_STAT_INC(out_slow_mc);
		}
		// Own multicast that loops back on a forwarding device is multicast routing's too.
		if (type == RTN_MULTICAST && IN_DEV_AND_ALL(in_dev, IN4CONF_MC_FORWARDING) &&
		    !ipv4_is_local_multicast(fl4->daddr)) {
			rth->dst.input = ipmr_input;
			rth->dst.output = ip_mc_output;
		}
	}
	// Called once the input and output functions are final apart from tunnels, because this step
	// may make the route visible to other processors. The tunnel redirect has to follow it, as the
	// tunnel state is set here.
	rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
	rt_lwt_redirect(rth, true);
	return rth;
}

// Decides source, destination and device for an outgoing flow and completes fl4 on the way, so
// callers read the chosen addresses and interface from it afterwards. Special destinations are
// settled before the FIB is consulted; the rest is decided by the lookup. The caller holds the RCU
// read lock and has to release the returned route.
struct ipv4_route *ip_route_output_key_hash_rcu(struct net_namespace *net, struct flowi4 *fl4,
						struct fib_result *res, const struct sk_buff *skb)
{
	struct net_device *dev_out = nullptr;
	int orig_oif = fl4->flowi4_oif;
	unsigned int flags = 0;
	int err;

	if (fl4->saddr) {
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
			return (struct ipv4_route *)ERR_PTR(-EINVAL);
		if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			// A group or broadcast sent from a given source leaves by the source's device.
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
			fl4->flowi4_oif = dev_out->ifindex;
			goto make_route;
		}
		// A source that no local device owns is refused, unless the flow declares that it may use
		// a foreign address.
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
			return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
	}

	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		if (!dev_out)
			return (struct ipv4_route *)ERR_PTR(-ENODEV);
		if (!(dev_out->flags & IFFLAG_UP) || !__in_dev_get_rcu(dev_out))
			return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
		// Link-local groups, the limited broadcast and IGMP depend on the device alone, so no
		// route has to exist for them. A source still open is chosen from that device.
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) ||
		    fl4->flowi4_proto == IPV4_PROTO_IGMP) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}

	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = htonl(IPV4_ADDR_LOOPBACK);
		dev_out = net->loopback;
		if (!dev_out)
			return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
		fl4->flowi4_oif = dev_out->ifindex;
		res->type = RTN_LOCAL;
		flags |= IPV4_RT_LOCAL;
		goto make_route;
	}

	err = fib_lookup(net, fl4, res, 0);
	if (err) {
		// A failed lookup may leave parts of a result behind. They are cleared so that neither the
		// route nor a query reports an entry that did not match.
		res->fi = nullptr;
		res->table = nullptr;
		if (fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || !fl4->flowi4_l3mdev)) {
			// No route, but the caller named the interface: the destination is taken as on-link.
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res->type = RTN_UNICAST;
			goto make_route;
		}
		return (struct ipv4_route *)ERR_PTR(err);
	}

	if (res->type == RTN_LOCAL) {
		if (!fl4->saddr) {
			if (res->fi && res->fi->fib_prefsrc)
				fl4->saddr = res->fi->fib_prefsrc;
			else
				fl4->saddr = fl4->daddr;
		}
		// Traffic to an own address is looped back through the layer-3 master of the address's
		// device when it has one, and through the namespace's loopback device otherwise.
		struct net_device *nh_dev = res->nhc ? res->nhc->nhc_dev : nullptr;
		int master = nh_dev ? l3mdev_master_ifindex_rcu(nh_dev) : 0;
		dev_out = master ? dev_get_by_index_rcu(net, master) : nullptr;
		if (!dev_out)
			dev_out = net->loopback;
		if (!dev_out)
			return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
		// The interface that owns the address is kept for rt_iif, while fl4 now names the looping
		// device. When the two differ, __mkroute_output() does not cache the route.
		orig_oif = res->nhc ? res->nhc->nhc_oif : 0;
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= IPV4_RT_LOCAL;
		goto make_route;
	}

	fib_select_path(net, res, fl4, skb);
	dev_out = res->nhc->nhc_dev;

make_route:
	return __mkroute_output(res, fl4, orig_oif, dev_out, flags);
}

struct ipv4_route *ip_route_output_key_hash(struct net_namespace *net, struct flowi4 *fl4,
					    const struct sk_buff *skb)
{
	struct fib_result res = {};

	res.type = RTN_UNSPEC;
	fl4->flowi4_iif = 1;
	// Bit 0 of the TOS asks for a directly attached destination. It has to be read before the next
	// line masks it away: TOS 0x11 gives link scope and a routing TOS of 0x10.
	fl4->flowi4_scope = (fl4->flowi4_tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_tos &= IPTOS_RT_MASK;

	rcu_read_lock();
	struct ipv4_route *rth = ip_route_output_key_hash_rcu(net, fl4, &res, skb);
	rcu_read_unlock();
	return rth;
}
EXPORT_SYMBOL(ip_route_output_key_hash);

// The usual way to an output route: the FIB lookup first, then IPsec policy, which may replace the
// route by a bundle that transforms the packet. A flow without a protocol skips the policy step.
struct ipv4_route *ip_route_output_flow(struct net_namespace *net, struct flowi4 *fl4, const struct sock *sk)
{
	struct ipv4_route *rt = ip_route_output_key_hash(net, fl4, nullptr);

	if (IS_ERR(rt) || !fl4->flowi4_proto)
		return rt;
	// Policies may select by interface, so the flow is given the device the lookup settled on.
	fl4->flowi4_oif = rt->dst.dev->ifindex;
	struct dst_entry *dst = xfrm_lookup(net, &rt->dst, (const struct flowi *)fl4, sk,
					    XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
	if (!IS_ERR(dst))
		return (struct ipv4_route *)dst;
	// Keys still being negotiated: the flow's packets are dropped until they are.
	if (PTR_ERR(dst) == -EREMOTE)
		return ipv4_blackhole_route(net, rt);
	// The keep flag leaves the reference with this function when the policy lookup fails, so it is
	// returned here. In the blackhole case above, ipv4_blackhole_route() does that.
	dst_release(&rt->dst);
	return (struct ipv4_route *)dst;
}
EXPORT_SYMBOL(ip_route_output_flow);

// Finds the outer route of a tunnel packet and reports the chosen source in saddr. On a cache hit
// both come from the cache without a lookup. A lookup failure is reported as network unreachable
// whatever its cause, and a route that leads back to dev as a loop.
struct ipv4_route *ip_route_output_tunnel(struct sk_buff *skb, struct net_device *dev, struct net_namespace *net,
					  __be32 *saddr, const struct ip_tunnel_info *info, u8 protocol,
					  bool use_cache)
{
	const struct ip_tunnel_key *key = &info->key;
	// The cache belongs to the tunnel; reading or refilling it does not change the key.
	struct dst_cache *cache = (struct dst_cache *)&info->dst_cache;
	struct ipv4_route *rt;

	if (use_cache) {
		rt = (struct ipv4_route *)dst_cache_get_ip4(cache, saddr);
		if (rt)
			return rt;
	}

	struct flowi4 fl4 = {};
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_proto = protocol;
	fl4.daddr = key->u.ipv4.dst;
	fl4.saddr = key->u.ipv4.src;
	fl4.flowi4_tos = key->tos & 0x1E;

	rt = ip_route_output_flow(net, &fl4, nullptr);
	if (IS_ERR(rt))
		return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
	// A route back into the tunnel would encapsulate the packet forever.
	if (rt->dst.dev == dev) {
		dst_release(&rt->dst);
		return (struct ipv4_route *)ERR_PTR(-ELOOP);
	}
	// Stored only after the loop test, which is why a cached route is returned above without
	// repeating it.
	if (use_cache)
		dst_cache_set_ip4(cache, &rt->dst, fl4.saddr);
	*saddr = fl4.saddr;
	return rt;
}
EXPORT_SYMBOL(ip_route_output_tunnel);

// Gives a route that discards its packets but answers MTU and neighbour questions like the one it
// replaces. It consumes the caller's reference on orig in both outcomes and returns an encoded
// error when memory is short. Being marked dead from the start, it is not kept for later packets
// once checked.
struct ipv4_route *ipv4_blackhole_route(struct net_namespace *net, struct ipv4_route *orig)
{
	struct net_device *lo = net->loopback;
	auto *rt = (struct ipv4_route *)dst_alloc(&ipv4_dst_blackhole_ops, lo, 1, DST_OBSOLETE_DEAD, 0);

	if (rt) {
		rt->dst.input = dst_discard_input;
		rt->dst.output = dst_discard_out;
		rt_copy_route_keys(rt, orig);
	}
	dst_release(&orig->dst);
	return rt ? rt : (struct ipv4_route *)ERR_PTR(-ENOMEM);
}

/* ---- Input lookup ---- */

#define IPV4_ETHERTYPE 0x0800

static bool rt_in_localnet(struct in_device *in_dev) { return IN_DEV_OR_ALL(in_dev, IN4CONF_ROUTE_LOCALNET); }

// Input routes are never sent on: a packet given one for output is a bug of its sender.
int ip_rt_bug(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	WARN_ON(1);
	kfree_skb(skb);
	return 0;
}

// The input function of unreachable routes. It consumes the packet and, on a forwarding device,
// may first tell the sender why, depending on the error that ip_local_input_route() stored. Once
// past the early exits, forwarding decides between silent counting and an ICMP reply.
int ip_error(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_device *dev = skb->dev;
	int code;

	// On a layer-3 master the packet's device is no longer the one it came in on. The settings
	// that count are those of the original device, remembered in the control block.
	if (netif_is_l3_master(dev)) {
		dev = dev_get_by_index_rcu(dev_net(dev), ip_cb(skb)->iif);
		if (!dev)
			goto out;
	}
	{
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		struct net_namespace *net = dev_net(rt->dst.dev);

		if (!in_dev)
			goto out;
		if (!IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING)) {
			if (rt->dst.error == EHOSTUNREACH) {
				ip_stats_inc(net, ip_mib::InAddrErrors);
				kfree_skb_reason(skb, DROP_REASON_IP_INADDRERRORS);
			} else {
				ip_stats_inc(net, ip_mib::InNoRoutes);
				kfree_skb_reason(skb, DROP_REASON_IP_INNOROUTES);
			}
			return 0;
		}
		// The stored error selects the ICMP code: 1 for host unreachable, 0 for network
		// unreachable, 13 for administratively prohibited. Other errors drop the packet without a
		// reply.
		switch (rt->dst.error) {
		case EHOSTUNREACH:
			code = 1;
			break;
		case ENETUNREACH:
			ip_stats_inc(net, ip_mib::InNoRoutes);
			code = 0;
			break;
		case EACCES:
			code = 13;
			break;
		default:
			goto out;
		}

		// One source gets a burst of unreachables, then one per error_cost.
		bool send = true;
		int vif = l3mdev_master_ifindex_rcu(skb->dev);
		struct inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, ipv4_hdr(skb)->saddr, vif)
							 : nullptr;
		if (peer) {
			unsigned long now = jiffies;
			// A token bucket measured in ticks. With the default cost of one second and burst of
			// five seconds, a full bucket lets five errors out at once; half a second later only
			// half a cost has gathered and nothing is sent, and after a full second one more goes
			// out.
			unsigned long tokens = peer->rate_tokens + (now - peer->rate_last);

			if (tokens > (unsigned long)ip_rt_error_burst)
				tokens = (unsigned long)ip_rt_error_burst;
			peer->rate_last = now;
			send = tokens >= (unsigned long)ip_rt_error_cost;
			if (send)
				tokens -= (unsigned long)ip_rt_error_cost;
			peer->rate_tokens = tokens;
		}
		if (send)
			icmp_send(skb, ICMP_TYPE_DEST_UNREACH, code, 0);
	}
out:
	kfree_skb(skb);
	return 0;
}

// Tells a sender that a better first hop exists, with growing pauses so that one that does not
// listen is not flooded. The history lives in the sender's inet_peer, which ip_error() also uses
// for its rate. Without a peer entry the redirect is sent unlimited.
void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_namespace *net = dev_net(rt->dst.dev);
	const struct ipv4_header *iph = ipv4_hdr(skb);
	__be32 gw = rt->rt_gw_family == AF_INET_FAMILY ? rt->rt_gw4 : iph->daddr;

	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!in_dev || !IN_DEV_OR_ALL(in_dev, IN4CONF_SEND_REDIRECTS)) {
		rcu_read_unlock();
		return;
	}
	bool log_martians = IN_DEV_OR_ALL(in_dev, IN4CONF_LOG_MARTIANS);
	int vif = l3mdev_master_ifindex_rcu(rt->dst.dev);

	// The peer is used without a reference of its own, so the RCU section stays open until its
	// last use.
	struct inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, iph->saddr, vif) : nullptr;
	if (!peer) {
		rcu_read_unlock();
		icmp_send(skb, ICMP_TYPE_REDIRECT, 1 /* for the host */, gw);
		return;
	}
	unsigned long now = jiffies;

	// A sender that went quiet long enough starts over with a fresh allowance.
	if (time_after(now, peer->rate_last + (unsigned long)ip_rt_redirect_silence)) {
		peer->rate_tokens = 0;
		peer->n_redirects = 0;
	}
	// The last one is sent: the sender ignores them; only its quiet resets the count.
	if (peer->n_redirects >= (unsigned long)ip_rt_redirect_number) {
		peer->rate_last = now;
		rcu_read_unlock();
		return;
	}
	// Each further redirect waits twice as long as the one before.
	if (peer->n_redirects == 0 ||
	    time_after(now, peer->rate_last + ((unsigned long)ip_rt_redirect_load << peer->n_redirects))) {
		// The pause before this message is load << n_redirects: with a load of 20 ticks the second
		// redirect waits more than 40 ticks, the third more than 80 and the ninth more than 5120.
		// The first goes out at once.
		icmp_send(skb, ICMP_TYPE_REDIRECT, 1 /* for the host */, gw);
		peer->rate_last = now;
		++peer->n_redirects;
		if (log_martians && peer->n_redirects == (unsigned long)ip_rt_redirect_number && net_ratelimit())
			pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &iph->saddr,
				ip_cb(skb)->iif, &iph->daddr, &gw);
	}
	rcu_read_unlock();
}

static void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev, struct sk_buff *skb,
				     __be32 daddr, __be32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_src);
	if (IN_DEV_OR_ALL(in_dev, IN4CONF_LOG_MARTIANS) && net_ratelimit()) {
		// The line names the destination first and the doubtful source after "from". The
		// link-layer header printed below shows which station on the wire really sent the packet.
		pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
		if (dev->link_header_len && skb_has_mac_header(skb))
			print_hex_dump(KERN_WARNING, "ll header: ", HEXDUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
				       dev->link_header_len, false);
	}
}

static int ip_martian_destination(struct net_device *dev, struct in_device *in_dev, __be32 daddr, __be32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_dst);
	if (IN_DEV_OR_ALL(in_dev, IN4CONF_LOG_MARTIANS) && net_ratelimit())
		pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
	return -EINVAL;
}

static int ip_martian_source(struct net_device *dev, struct in_device *in_dev, struct sk_buff *skb,
			     __be32 daddr, __be32 saddr, int err)
{
	ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
	return err;
}

// Attaches a forwarding route to the packet, cached or new. The source is validated before the
// cache is looked at, because a cached route says nothing about the sender of this packet.
static int __mkroute_input(struct sk_buff *skb, const struct fib_result *res, struct in_device *in_dev,
			   __be32 daddr, __be32 saddr, u8 tos)
{
	struct fib_nh_common *nhc = res->nhc;
	struct net_device *dev_out = nhc->nhc_dev;
	struct in_device *out_dev = __in_dev_get_rcu(dev_out);
	u32 itag = 0;

	if (!out_dev) {
		if (net_ratelimit())
			pr_crit("Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}
	int err = fib_validate_source(skb, saddr, daddr, tos, nhc->nhc_oif, in_dev->dev, in_dev, &itag);
	if (err < 0)
		return ip_martian_source(in_dev->dev, in_dev, skb, daddr, saddr, err);
	// The tag from source validation depends on the sender. A route that carries one cannot be
	// shared with other senders through a slot.
	bool do_cache = res->fi && !itag;

	// A packet leaving by the device it arrived on could have gone directly to the next hop. The
	// flag is only a mark in the control block; the redirect itself is sent later.
	if (out_dev == in_dev && err && IN_DEV_OR_ALL(out_dev, IN4CONF_SEND_REDIRECTS) &&
	    skb->protocol == htons(IPV4_ETHERTYPE)) {
		__be32 gw = nhc->nhc_gw_family == AF_INET_FAMILY ? nhc->nhc_gw.ipv4 : 0;

		if (IN_DEV_OR_ALL(out_dev, IN4CONF_SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, gw))
			ip_cb(skb)->flags |= IP_CB_DOREDIRECT;
	}
	// A request that is not IPv4, such as an ARP query asking whether to answer by proxy, gets no
	// route back out of its own device unless the private VLAN setting permits it.
	if (skb->protocol != htons(IPV4_ETHERTYPE) && out_dev == in_dev &&
	    !IN_DEV_CONF_GET(in_dev, IN4CONF_PROXY_ARP_PVLAN))
		return -EINVAL;
	if (IN_DEV_OR_ALL(in_dev, IN4CONF_NOPOLICY))
		ip_cb(skb)->flags |= IP_CB_NOPOLICY;

	struct fib_nh_exception *fnhe = find_exception(nhc, daddr);
	if (do_cache) {
		struct ipv4_route *rth = fnhe ? rcu_dereference(fnhe->fnhe_rth_input) : rcu_dereference(nhc->nhc_rth_input);

		if (rt_cache_valid(rth)) {
			// The packet borrows the cached route without a reference, so it may use it only
			// within the current RCU section.
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}
	struct ipv4_route *rth = rt_dst_alloc(dev_out, 0, res->type, IN_DEV_OR_ALL(out_dev, IN4CONF_NOXFRM));
	if (!rth)
		return -ENOBUFS;
	rth->rt_is_input = 1;
	rth->rt_iif = in_dev->dev->ifindex;
	rth->dst.input = ip_forward;
	RT_CACHE_STAT_INC(in_slow_tot);
	// The references work out for both outcomes: a slot that stores the route takes its own, and
	// the one from the allocation goes to the packet below.
	rt_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
	rt_lwt_redirect(rth, true);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

// Chooses one path before the route is built. The hash comes from the packet, so packets of one
// flow keep to one path; the flag records that a choice was made.
static int ip_mkroute_input(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev, __be32 daddr,
			    __be32 saddr, u8 tos, struct flowi4 *fl4)
{
	if (res->fi && res->fi->fib_nhs > 1) {
		int h = fib_multipath_hash(dev_net(in_dev->dev), fl4, skb, nullptr);

		fib_select_multipath(res, h);
		ip_cb(skb)->flags |= IP_CB_MULTIPATH;
	}
	return __mkroute_input(skb, res, in_dev, daddr, saddr, tos);
}

// Builds or reuses the route of a packet for this host (or an error route, type unreachable).
static int ip_local_input_route(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev,
				struct net_device *dev, unsigned int flags, u32 itag, int err)
{
	struct net_namespace *net = dev_net(dev);
	// Routes without a FIB entry, among them the unreachable ones, have no next-hop slot to live
	// in. A tagged route depends on its sender and is not shared either.
	bool do_cache = res->fi && !itag;
	struct ipv4_route *rth;

	if (IN_DEV_OR_ALL(in_dev, IN4CONF_NOPOLICY))
		ip_cb(skb)->flags |= IP_CB_NOPOLICY;
	if (do_cache) {
		rth = rcu_dereference(res->nhc->nhc_rth_input);
		if (rt_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}
	struct net_device *rt_dev = nullptr;
	// Local delivery is accounted to the layer-3 master of the address's device if it has one, and
	// otherwise to the loopback device, whose absence makes the lookup fail.
	if (res->fi && res->nhc && res->nhc->nhc_dev) {
		int master = l3mdev_master_ifindex_rcu(res->nhc->nhc_dev);
		rt_dev = master ? dev_get_by_index_rcu(net, master) : nullptr;
	}
	if (!rt_dev)
		rt_dev = net->loopback;
	if (!rt_dev)
		return -EINVAL;
	rth = rt_dst_alloc(rt_dev, flags | IPV4_RT_LOCAL, res->type, IN_DEV_OR_ALL(in_dev, IN4CONF_NOXFRM));
	if (!rth)
		return -ENOBUFS;
	rth->dst.output = ip_rt_bug;
	rth->dst.class_id = itag;
	rth->rt_is_input = 1;
	rth->rt_iif = dev->ifindex;
	RT_CACHE_STAT_INC(in_slow_tot);
	if (res->type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		// err is a negative errno and the route stores it positive, the form ip_error() switches
		// on: -EHOSTUNREACH is kept as EHOSTUNREACH.
		rth->dst.error = (s16)-err;
		rth->rt_flags &= ~IPV4_RT_LOCAL;
	}
	if (do_cache) {
		struct fib_nh_common *nhc = res->nhc;

		rth->dst.lwt = nhc->nhc_lwtstate;
		if (rth->dst.lwt)
			atomic_inc(&rth->dst.lwt->refcnt);
		// Done before the route enters the slot, so that another processor cannot pick it up with
		// the plain input function.
		rt_lwt_redirect(rth, false);
		if (rt_cache_route(nhc, rth)) {
			// The slot holds it now: the packet borrows it for this RCU section.
			skb_dst_set_noref(skb, &rth->dst);
			dst_release(&rth->dst);
			return 0;
		}
	}
	// An entry no slot holds is the packet's own: it keeps the reference.
	rt_add_uncached_list(rth);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

// Sorts an incoming unicast or broadcast packet into local delivery, forwarding, an error route or
// rejection. Impossible addresses are filtered first, since the FIB would not know them as such. A
// negative return means no route was attached. Zero may also mean an error route, whose input
// function then deals with the packet.
int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			struct fib_result *res)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net_namespace *net = dev_net(dev);
	unsigned int flags = 0;
	struct flowi4 fl4 = {};
	u32 itag = 0;
	int err = -EINVAL;

	if (!in_dev)
		return -EINVAL;
	res->fi = nullptr;
	res->table = nullptr;
	// The packet may already carry a route from an earlier lookup; it is released before a new one
	// is attached.
	skb_dst_drop(skb);

	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
		return ip_martian_source(dev, in_dev, skb, daddr, saddr, -EINVAL);
	// Source and destination both 0 is accepted as a broadcast, as used by hosts that have no
	// address yet. A zero on one side alone is rejected just below.
	if (ipv4_is_lbcast(daddr) || (!saddr && !daddr))
		goto brd_input;
	if (!saddr)
		return ip_martian_source(dev, in_dev, skb, daddr, saddr, -EINVAL);
	if (!daddr)
		return ip_martian_destination(dev, in_dev, daddr, saddr);
	// Loopback addresses have no business on a device, in either field, unless the device is set
	// to route them.
	if (ipv4_is_loopback(daddr)) {
		if (!rt_in_localnet(in_dev))
			return ip_martian_destination(dev, in_dev, daddr, saddr);
	} else if (ipv4_is_loopback(saddr)) {
		if (!rt_in_localnet(in_dev))
			return ip_martian_source(dev, in_dev, skb, daddr, saddr, -EINVAL);
	}

	fl4.flowi4_iif = dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	err = fib_lookup(net, &fl4, res, 0);
	if (err) {
		// A host that does not forward reports host unreachable whatever the lookup said;
		// ip_error() then counts it as an address error and not as a lack of routes.
		if (!IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING))
			err = -EHOSTUNREACH;
		goto no_route;
	}

	if (res->type == RTN_BROADCAST) {
		if (IN_DEV_AND_ALL(in_dev, IN4CONF_BC_FORWARDING))
			return ip_mkroute_input(skb, res, in_dev, daddr, saddr, tos, &fl4);
		goto brd_input;
	}
	// Local delivery is decided ahead of the forwarding test, so it works on hosts that do not
	// forward.
	if (res->type == RTN_LOCAL) {
		err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			return ip_martian_source(dev, in_dev, skb, daddr, saddr, err);
		return ip_local_input_route(skb, res, in_dev, dev, flags, itag, 0);
	}
	if (!IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res->type != RTN_UNICAST)
		return ip_martian_destination(dev, in_dev, daddr, saddr);
	return ip_mkroute_input(skb, res, in_dev, daddr, saddr, tos, &fl4);

brd_input:
	if (skb->protocol != htons(IPV4_ETHERTYPE))
		return -EINVAL;
	// A zero source cannot be validated against the FIB. It gets this far only with a zero or
	// broadcast destination.
	if (saddr) {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			return ip_martian_source(dev, in_dev, skb, daddr, saddr, err);
	}
	flags |= IPV4_RT_BROADCAST;
	res->type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);
	return ip_local_input_route(skb, res, in_dev, dev, flags, itag, 0);

no_route:
	RT_CACHE_STAT_INC(in_no_route);
	res->type = RTN_UNREACHABLE;
	// Clearing the entry keeps the error route out of the next-hop caches, since
	// ip_local_input_route() caches only when there is one.
	res->fi = nullptr;
	res->table = nullptr;
	return ip_local_input_route(skb, res, in_dev, dev, flags, 0, err);
}

// Checks the sender of a multicast packet and gives back its routing tag. Returns 0 if acceptable,
// and positive results of the source validation are folded into 0 as well. The tag is cleared
// first, so it is defined on every return.
int ip_mc_validate_source(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			  struct in_device *in_dev, u32 *itag)
{
	*itag = 0;
	if (!in_dev || ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != htons(IPV4_ETHERTYPE))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !rt_in_localnet(in_dev))
		return -EINVAL;
	// A host without an address may still speak to link-local groups and send IGMP; for other
	// groups a zero source is refused.
	if (!saddr) {
		if (!ipv4_is_local_multicast(daddr) && ipv4_hdr(skb)->protocol != IPV4_PROTO_IGMP)
			return -EINVAL;
		return 0;
	}
	int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, itag);
	return err < 0 ? err : 0;
}

// Makes a fresh route for a multicast packet; it is private to the packet and only listed as
// uncached. With ours set, rt_dst_alloc() installs local delivery. Otherwise the default is to
// discard, unless multicast routing takes the packet below.
static int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			     bool ours)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net_namespace *net = dev_net(dev);
	u32 itag = 0;

	int err = ip_mc_validate_source(skb, daddr, saddr, tos, dev, in_dev, &itag);
	if (err)
		return err;
	if (IN_DEV_OR_ALL(in_dev, IN4CONF_NOPOLICY))
		ip_cb(skb)->flags |= IP_CB_NOPOLICY;
	if (!net->loopback)
		return -EINVAL;
	struct ipv4_route *rth = rt_dst_alloc(net->loopback, IPV4_RT_MULTICAST | (ours ? IPV4_RT_LOCAL : 0),
					      RTN_MULTICAST, false);
	if (!rth)
		return -ENOBUFS;
	rth->dst.class_id = itag;
	rth->dst.output = ip_rt_bug;
	rth->rt_is_input = 1;
	rth->rt_iif = dev->ifindex;
	// Replaces local delivery too, so on such a device multicast routing sees the packets first,
	// those for joined groups included. Link-local groups are not forwarded and keep the default.
	if (!ipv4_is_local_multicast(daddr) && IN_DEV_AND_ALL(in_dev, IN4CONF_MC_FORWARDING))
		rth->dst.input = ipmr_input;
	rt_add_uncached_list(rth);
	RT_CACHE_STAT_INC(in_slow_mc);
	skb_dst_drop(skb);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

// The input lookup proper, under RCU; res tells what the FIB found (its entry stays null for multicast).
static int ip_route_input_rcu(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			      struct fib_result *res)
{
	int err;

	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		err = -EINVAL;
		if (in_dev) {
			// Membership may depend on the protocol, which can be read from the header only if the
			// packet is IPv4.
			u8 proto = skb->protocol == htons(IPV4_ETHERTYPE) ? ipv4_hdr(skb)->protocol : 0;
			bool ours = ip_check_mc_rcu(in_dev, daddr, saddr, proto);

			// A layer-3 slave's membership may be kept on the device the packet is on now.
			if (!ours && netif_is_l3_slave(dev)) {
				struct in_device *l3_in_dev = __in_dev_get_rcu(skb->dev);

				if (l3_in_dev)
					ours = ip_check_mc_rcu(l3_in_dev, daddr, saddr, proto);
			}

			// A group nobody here joined is still let in when the device forwards multicast,
			// except for link-local groups. In the remaining cases the packet gets no route.
			if (ours || (!ipv4_is_local_multicast(daddr) && IN_DEV_CONF_GET(in_dev, IN4CONF_MC_FORWARDING)))
				err = ip_route_input_mc(skb, daddr, saddr, tos, dev, ours);
		}
	} else {
		err = ip_route_input_slow(skb, daddr, saddr, tos, dev, res);
	}
	return err;
}

// Finds the route of an incoming packet and attaches it. As the name says, the route may be
// attached without a reference. The inner RCU section does not protect it beyond the return, so
// the caller must be in a read section of its own for as long as the packet uses it.
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct fib_result res;
	int err;

	// A packet that arrived on no device has no input route.
	if (!dev)
		return -EINVAL;
	tos &= IPTOS_RT_MASK;
	rcu_read_lock();
	err = ip_route_input_rcu(skb, daddr, saddr, tos, dev, &res);
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ip_route_input_noref);

/* ---- Route queries ---- */

int rt_fill_info(struct net_namespace *net, __be32 dst, __be32 src, struct ipv4_route *rt, u32 table_id, u8 dscp,
		 const struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq, unsigned int flags)
{
	u32 metrics[RTAX_MAX];
	struct nlmsghdr *nlh;
	unsigned long expires = 0;
	struct rtmsg *r;
	u32 error;

	// Writes one route as a netlink message. Returns 0 when it is complete, 1 when multicast
	// routing will answer later, and -EMSGSIZE when the buffer is full, in which case the partial
	// message is taken back. Without fl4, as in the exception dump, the mark, user and input
	// interface are left out.
	nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(*r), (int)flags);
	if (!nlh)
		return -EMSGSIZE;

	r = (struct rtmsg *)nlmsg_data(nlh);
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = dscp;
	// The header field has 8 bits. A larger table number is replaced by a placeholder there, and
	// the full number travels in the attribute that follows.
	r->rtm_table = table_id < 256 ? (u8)table_id : RT_TABLE_COMPAT;
	if (nla_put_u32(skb, RTA_TABLE, table_id))
		goto nla_put_failure;
	r->rtm_type = (u8)rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
	if (rt->rt_flags & IPV4_RT_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	if (ip_cb(skb)->flags & IP_CB_DOREDIRECT)
		r->rtm_flags |= IPV4_RT_DOREDIRECT;

	if (nla_put_in_addr(skb, RTA_DST, dst))
		goto nla_put_failure;
	if (src) {
		r->rtm_src_len = 32;
		if (nla_put_in_addr(skb, RTA_SRC, src))
			goto nla_put_failure;
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (rt->dst.lwt && lwtunnel_fill_encap(skb, rt->dst.lwt, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
		goto nla_put_failure;
	if (rt->dst.class_id && nla_put_u32(skb, RTA_FLOW, rt->dst.class_id))
		goto nla_put_failure;
	// The source is reported only if the lookup chose it, that is, if it differs from the one the
	// query gave.
	if (!rt->rt_is_input && fl4 && fl4->saddr != src && nla_put_in_addr(skb, RTA_PREFSRC, fl4->saddr))
		goto nla_put_failure;
	if (rt->rt_uses_gateway) {
		if (rt->rt_gw_family == AF_INET && nla_put_in_addr(skb, RTA_GATEWAY, rt->rt_gw4)) {
			goto nla_put_failure;
		} else if (rt->rt_gw_family == AF_INET6) {
			// The gateway is of another family than the route, so it needs the attribute that
			// names its family: 2 bytes for that and 16 for the address.
			struct nlattr *nla = nla_reserve(skb, RTA_VIA, (int)(2 + sizeof(struct in6_addr)));
			struct rtvia *via;

			if (!nla)
				goto nla_put_failure;
			via = (struct rtvia *)nla_data(nla);
			via->rtvia_family = AF_INET6;
			memcpy(via->rtvia_addr, &rt->rt_gw6, sizeof(struct in6_addr));
		}
	}

	if (rt->dst.expires && time_after(rt->dst.expires, jiffies))
		expires = rt->dst.expires - jiffies;
	// The route's metrics are shared with the FIB entry, so the learned values are put into a
	// copy. Metric n sits at index n - 1. Expired values are not reported, as expires is 0 then.
	memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
	if (rt->rt_pmtu && expires)
		metrics[RTAX_MTU - 1] = rt->rt_pmtu;
	if (rt->rt_mtu_locked && expires)
		metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
	if (rtnetlink_put_metrics(skb, metrics) < 0)
		goto nla_put_failure;

	if (fl4) {
		if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
			goto nla_put_failure;
		if (uid_valid(fl4->flowi4_uid) &&
		    nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl4->flowi4_uid)))
			goto nla_put_failure;
		if (rt->rt_is_input && ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
		    ipv4_devconf_all_get(net, IN4CONF_MC_FORWARDING)) {
			// Multicast routing answers for its groups, now or once the flow resolves.
			int err = ipmr_fill_route_request(net, skb, fl4->saddr, fl4->daddr, r, portid);

			if (err < 0)
				goto nla_put_failure;
			if (err == 0) {
				// Kept for later: nothing of this message is sent now.
				nlmsg_cancel(skb, nlh);
				return 1;
			}
		} else if (rt->rt_is_input && nla_put_u32(skb, RTA_IIF, (u32)fl4->flowi4_iif)) {
			goto nla_put_failure;
		}
	}

	error = (u32)(int)rt->dst.error;
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, (long)expires, error) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The live exceptions of one next hop's table, counted from *fa_index; those before fa_start are skipped.
static int fnhe_dump_bucket(struct net_namespace *net, struct sk_buff *skb, struct netlink_callback *cb, u32 table_id,
			    struct fnhe_hash_bucket *bucket, int genid, int *fa_index, int fa_start, unsigned int flags)
{
	for (u32 i = 0; i < FNHE_HASH_SIZE; i++) {
		struct fib_nh_exception *fnhe;

		for (fnhe = rcu_dereference(bucket[i].chain); fnhe; fnhe = rcu_dereference(fnhe->fnhe_next)) {
			struct ipv4_route *rt;
			int err;

			// The index advances for skipped exceptions too, so it names a position in the table.
			// If the buffer fills at index 7, the next call with fa_start 7 passes over 0 to 6 and
			// resumes with the one that did not fit.
			if (*fa_index < fa_start)
				goto next;
			// An exception from before the last flush is stale, although it stays in the table
			// until it is bound again or removed.
			if (fnhe->fnhe_genid != genid)
				goto next;
			if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires))
				goto next;
			rt = rcu_dereference(fnhe->fnhe_rth_input);
			if (!rt)
				rt = rcu_dereference(fnhe->fnhe_rth_output);
			// An exception has no message form of its own; it is shown through a route bound to
			// it, and with neither slot filled there is nothing to show.
			if (!rt)
				goto next;
			err = rt_fill_info(net, fnhe->fnhe_daddr, 0, rt, table_id, 0, nullptr, skb,
					   NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, flags);
			if (err)
				return err;
		next:
			(*fa_index)++;
		}
	}
	return 0;
}

// Dumps the exceptions of a route's next hops, continuing one count across them so that an
// interrupted dump can resume. A nonzero return stops the dump with *fa_index at the entry that
// was not written.
int fib_dump_info_fnhe(struct sk_buff *skb, struct netlink_callback *cb, u32 table_id, struct fib_info *fi,
		       int *fa_index, int fa_start, unsigned int flags)
{
	struct net_namespace *net = fi->fib_net;
	int genid = fnhe_genid(net);
	int paths = fi->nh ? (int)nexthop_num_path(fi->nh) : fi->fib_nhs;

	for (int nhsel = 0; nhsel < paths; nhsel++) {
		struct fib_nh_common *nhc = fi->nh ? nexthop_fib_nhc(fi->nh, nhsel) : &fi->fib_nh[nhsel].nh_common;
		struct fnhe_hash_bucket *bucket;
		int err = 0;

		if (nhc->nhc_flags & RTNH_F_DEAD)
			continue;
		rcu_read_lock();
		bucket = rcu_dereference(nhc->nhc_exceptions);
		if (bucket)
			err = fnhe_dump_bucket(net, skb, cb, table_id, bucket, genid, fa_index, fa_start, flags);
		rcu_read_unlock();
		if (err)
			return err;
	}
	return 0;
}

// Checks a route query and splits it into tb. Sockets that did not ask for strict checking get the
// liberal parse alone; for strict ones, header fields without meaning in a query must be 0,
// addresses must be whole (/32), and unlisted attributes are refused.
static int inet_rtm_valid_getroute_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				       struct netlink_ext_ack *extack)
{
	struct rtmsg *rtm;
	int i, err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		nl_set_err_msg(extack, "ipv4: Invalid header for route get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
				   rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
	    rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
		nl_set_err_msg(extack, "ipv4: Invalid values in header for route get request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
		nl_set_err_msg(extack, "ipv4: Unsupported rtm_flags for route get request");
		return -EINVAL;
	}
	err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
			  rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
		return -EINVAL;
	}
	for (i = 0; i <= RTA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_IIF:
		case RTA_OIF:
		case RTA_SRC:
		case RTA_DST:
		case RTA_IP_PROTO:
		case RTA_SPORT:
		case RTA_DPORT:
		case RTA_MARK:
		case RTA_UID:
			break;
		default:
			nl_set_err_msg(extack, "ipv4: Unsupported attribute in route get request");
			return -EINVAL;
		}
	}
	return 0;
}

// The packet a query stands for: an IPv4 header, then the transport header its protocol has.
#define RT_PROBE_SIZE 3840
#define RT_PROBE_ICMP 1
#define RT_PROBE_TCP 6
#define RT_PROBE_UDP 17
static struct sk_buff *inet_rtm_getroute_build_skb(__be32 src, __be32 dst, u8 ip_proto, __be16 sport,
						   __be16 dport)
{
	// The buffer is much larger than the headers need, because inet_rtm_getroute() empties it
	// afterwards and writes the reply into it.
	struct sk_buff *skb = alloc_skb(RT_PROBE_SIZE, GFP_KERNEL);
	struct ipv4_header *iph;

	if (!skb)
		return nullptr;
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	skb->protocol = htons(IPV4_ETHERTYPE);
	iph = (struct ipv4_header *)skb_put_zero(skb, sizeof(*iph));
	iph->protocol = ip_proto;
	iph->saddr = src;
	iph->daddr = dst;
	iph->version = 4;
	iph->frag_off = 0;
	iph->ihl = 5;
	// The transport header begins where the IPv4 header just ended, so the ports written below are
	// found by whatever reads the probe.
	skb_set_transport_header(skb, (int)skb->len);

	switch (ip_proto) {
	case RT_PROBE_UDP: {
		u8 *udph = (u8 *)skb_put_zero(skb, 8);
		__be16 len = htons(8);

		memcpy(udph, &sport, 2);
		memcpy(udph + 2, &dport, 2);
		memcpy(udph + 4, &len, 2);
		break;
	}
	case RT_PROBE_TCP: {
		u8 *tcph = (u8 *)skb_put_zero(skb, 20);
		__sum16 check = (__sum16)~csum_ipv4_pseudo_header(src, dst, 20, RT_PROBE_TCP, 0);

		memcpy(tcph, &sport, 2);
		memcpy(tcph + 2, &dport, 2);
		tcph[12] = 5 << 4; // data offset: 5 words
		tcph[13] = 0x04;   // RST
		memcpy(tcph + 16, &check, 2);
		break;
	}
	case RT_PROBE_ICMP: {
		u8 *icmph = (u8 *)skb_put_zero(skb, 8);

		icmph[0] = 8; // echo request
		icmph[1] = 0;
		break;
	}
	}
	return skb;
}

// The alias of the FIB entry a lookup matched, for its offload flags.
static void fib_match_flags(const struct fib_result *res, struct fib_rt_info *fri)
{
	struct fib_alias *fa;

	if (!res->fa_head)
		return;
	hlist_for_each_entry_rcu(fa, res->fa_head, fa_list) {
		// Aliases store the number of host bits, not the prefix length: a /24 route has the value
		// 8.
		u8 slen = (u8)(32 - fri->dst_len);

		// Several aliases can share a prefix. Table, DSCP, entry and type together single out the
		// one that matched; if none does, the flags stay 0.
		if (fa->fa_slen == slen && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp &&
		    fa->fa_info == res->fi && fa->fa_type == fri->type) {
			fri->offload = READ_ONCE(fa->offload);
			fri->trap = READ_ONCE(fa->trap);
			fri->offload_failed = READ_ONCE(fa->offload_failed);
			break;
		}
	}
}

// Answers a route query by running the same lookup a real packet would get, on a probe packet
// built from the attributes. With an input interface the input path is used, otherwise the output
// path. The reply describes either the resulting route or, on request, the FIB entry it came from.
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	u32 table_id = RT_TABLE_MAIN;
	__be16 sport = 0, dport = 0;
	struct fib_result res = {};
	u8 ip_proto = RT_PROBE_UDP;
	struct ipv4_route *rt = nullptr;
	struct sk_buff *skb;
	struct rtmsg *rtm;
	struct flowi4 fl4 = {};
	__be32 dst = 0, src = 0;
	kuid_t uid;
	u32 iif;
	int err, mark;

	err = inet_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	src = tb[RTA_SRC] ? nla_get_in_addr(tb[RTA_SRC]) : 0;
	dst = tb[RTA_DST] ? nla_get_in_addr(tb[RTA_DST]) : 0;
	iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
	mark = tb[RTA_MARK] ? (int)nla_get_u32(tb[RTA_MARK]) : 0;
	if (tb[RTA_UID])
		uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
	else
		uid = iif ? INVALID_UID : current_uid();
	if (tb[RTA_IP_PROTO]) {
		err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, AF_INET, extack);
		if (err)
			return err;
	}
	if (tb[RTA_SPORT])
		sport = (__be16)nla_get_u16(tb[RTA_SPORT]);
	if (tb[RTA_DPORT])
		dport = (__be16)nla_get_u16(tb[RTA_DPORT]);

	skb = inet_rtm_getroute_build_skb(src, dst, ip_proto, sport, dport);
	if (!skb)
		return -ENOBUFS;

	fl4.daddr = dst;
	fl4.saddr = src;
	fl4.flowi4_tos = rtm->rtm_tos & IPTOS_RT_MASK;
	fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
	fl4.flowi4_mark = (u32)mark;
	fl4.flowi4_uid = uid;
	if (sport)
		fl4.fl4_sport = sport;
	if (dport)
		fl4.fl4_dport = dport;
	fl4.flowi4_proto = ip_proto;

	// Held until the reply is written: an input route may be attached to the probe without a
	// reference, and the lookup result points into the FIB.
	rcu_read_lock();
	if (iif) {
		struct net_device *dev = dev_get_by_index_rcu(net, (int)iif);

		if (!dev) {
			err = -ENODEV;
			goto errout_rcu;
		}
		fl4.flowi4_iif = (int)iif;
		skb->dev = dev;
		skb->mark = (u32)mark;
		err = ip_route_input_rcu(skb, dst, src, rtm->rtm_tos & IPTOS_RT_MASK, dev, &res);
		rt = skb_ipv4_route(skb);
		// An error route counts as a successful lookup, so its stored positive error is turned
		// into the negative result of the query.
		if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		fl4.flowi4_iif = 1; // the loopback device
		skb->dev = net->loopback;
		rt = ip_route_output_key_hash_rcu(net, &fl4, &res, skb);
		err = 0;
		if (IS_ERR(rt))
			err = (int)PTR_ERR(rt);
		else
			skb_dst_set(skb, &rt->dst);
	}
	if (err)
		goto errout_rcu;

	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= IPV4_RT_NOTIFY;
	// Unless asked for the table that matched, the reply names the main table.
	if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE)
		table_id = res.table ? res.table->tb_id : 0;

	// The probe's buffer carries the answer; its control block keeps the input lookup's marks.
	skb_trim(skb, 0);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_header(skb);

	if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
		struct fib_rt_info fri = {};

		if (!res.fi) {
			// Without a FIB entry there is nothing to match. The error that belongs to the
			// result's type is returned, or host unreachable if that type has none.
			err = fib_props[res.type].error;
			if (!err)
				err = -EHOSTUNREACH;
			goto errout_rcu;
		}
		fri.fi = res.fi;
		fri.tb_id = table_id;
		fri.dst = res.prefix;
		fri.dst_len = res.prefixlen;
		fri.dscp = res.dscp;
		fri.type = rt->rt_type;
		fib_match_flags(&res, &fri);
		err = fib_route_fill(skb, NL_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, &fri, 0);
	} else {
		err = rt_fill_info(net, dst, src, rt, table_id, res.dscp, &fl4, skb, NL_CB(in_skb).portid,
				   nlh->nlmsg_seq, 0);
	}
	if (err < 0)
		goto errout_rcu;
	rcu_read_unlock();
	// Multicast routing kept a copy and answers when the flow resolves or expires.
	if (err > 0) {
		kfree_skb(skb);
		return 0;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);

errout_rcu:
	rcu_read_unlock();
	kfree_skb(skb);
	return err;
}

// Gives a packet the route of an earlier one without a FIB lookup. The destination is not compared
// here, so the caller has to choose a hint whose route fits this packet. The source does differ
// from packet to packet and is checked again.
int ip_route_use_hint(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
		      const struct sk_buff *hint)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct ipv4_route *rt = skb_ipv4_route(hint);
	u32 tag = 0;

	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || !saddr ||
	    (ipv4_is_loopback(saddr) && !rt_in_localnet(in_dev)))
		return ip_martian_source(dev, in_dev, skb, daddr, saddr, -EINVAL);
	// For local delivery the source must pass the validation a full lookup would apply. The tag it
	// yields is not used.
	if (rt->rt_type == RTN_LOCAL) {
		int err = fib_validate_source(skb, saddr, daddr, tos & IPTOS_RT_MASK, 0, dev, in_dev, &tag);
		if (err < 0)
			return ip_martian_source(dev, in_dev, skb, daddr, saddr, err);
	}
	// The hint's way of holding its route is the packet's too.
	if (hint->refdst & SKB_DST_NOREF)
		skb_dst_set_noref(skb, &rt->dst);
	else if (dst_hold_live(&rt->dst))
		skb_dst_set(skb, &rt->dst);
	else
		return -EINVAL;
	return 0;
}

/* ---- Route files and settings ---- */


struct rt_cache_stat *rt_cache_stat;
struct ip_rt_acct *ip_rt_acct;


int ip_rt_gc_thresh;
int ip_rt_max_size;
static int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
static int ip_rt_gc_interval = 60 * HZ;
// In ticks: the base of the pauses between redirects, 20 ms by default, doubled with each redirect
// sent.
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_number = 9;
// 1024 times the default load, about 20 seconds, and so longer than the longest pause between two
// redirects with the defaults (256 times the load). It is computed once; changing the load does
// not adjust it.
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
static int ip_rt_gc_elasticity = 8;
// The lower bound for writes to min_pmtu: 68 bytes is the smallest MTU IPv4 permits on a link.
static int ip_min_valid_pmtu = 68;

// These settings are global variables shared by all namespaces. The units differ by handler: the
// interval and timeout entries convert seconds or milliseconds, while the redirect and error
// entries show raw ticks or counts. Both gc_min_interval names reach the same variable in
// different units.
static struct ctl_table ipv4_route_table[] = {
	{.procname = "gc_thresh", .data = &ip_rt_gc_thresh, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "max_size", .data = &ip_rt_max_size, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "gc_min_interval", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_min_interval_ms", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_ms_jiffies},
	{.procname = "gc_timeout", .data = &ip_rt_gc_timeout, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_interval", .data = &ip_rt_gc_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "redirect_load", .data = &ip_rt_redirect_load, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "redirect_number", .data = &ip_rt_redirect_number, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "redirect_silence", .data = &ip_rt_redirect_silence, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "error_cost", .data = &ip_rt_error_cost, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "error_burst", .data = &ip_rt_error_burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "gc_elasticity", .data = &ip_rt_gc_elasticity, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};

// Any write makes every cached route and exception of the namespace stale.
static int ipv4_sysctl_rtcache_flush(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	auto *net = (struct net_namespace *)ctl->extra1;

	// The value written does not matter, as the buffer is not read; the write itself is the
	// trigger.
	if (!write)
		return -EINVAL;
	rt_cache_flush(net);
	atomic_inc(&net->ipv4_exception_genid);
	return 0;
}

// Copied for each namespace. The flush entry has to stay first: sysctl_route_net_init() puts the
// namespace into entry 0 and shifts the data pointers of the entries from 1 on.
static const struct ctl_table ipv4_route_netns_template[] = {
	{.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200,
	 .proc_handler = ipv4_sysctl_rtcache_flush},
	{.procname = "min_pmtu", .data = &init_net.ipv4.ip_rt_min_pmtu, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &ip_min_valid_pmtu},
	{.procname = "mtu_expires", .data = &init_net.ipv4.ip_rt_mtu_expires, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "min_adv_mss", .data = &init_net.ipv4.ip_rt_min_advmss, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};
#define ROUTE_NETNS_ENTRIES (sizeof(ipv4_route_netns_template) / sizeof(ipv4_route_netns_template[0]))

static int sysctl_route_net_init(struct net_namespace *net)
{
	auto *tbl = (struct ctl_table *)kmemdup(ipv4_route_netns_template, sizeof(ipv4_route_netns_template),
					       GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	// The template points at init_net's values: move them to this namespace's.
	for (size_t i = 1; i < ROUTE_NETNS_ENTRIES; i++)
		tbl[i].data = (char *)tbl[i].data - (char *)&init_net + (char *)net;
	// The flush handler has no data pointer and learns through this field which namespace to
	// flush.
	tbl[0].extra1 = net;
	net->ipv4.route_hdr = register_net_sysctl_sz(net, "net/ipv4/route", tbl, ROUTE_NETNS_ENTRIES);
	if (!net->ipv4.route_hdr) {
		kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

static void sysctl_route_net_exit(struct net_namespace *net)
{
	// The table is fetched before unregistering, since the header it is read from is no longer
	// usable afterwards, and freed last, when no handler can be using it.
	struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.route_hdr);
	net->ipv4.route_hdr = nullptr;
	kfree(tbl);
}

// Prints the column titles and no rows, for programs that still open the file. There is no central
// cache to list: routes live in next hops and exceptions.
static int rt_cache_seq_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "%-127s\n",
		   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
		   "HHUptod\tSpecDst");
	return 0;
}

// One row of hexadecimal counters per possible processor. The entry count is a total and so
// repeats in each row, and columns with nothing behind them print as 0 to keep the 17 positions
// that readers expect.
static int rt_cpu_seq_show(struct seq_file *seq, void *)
{
	int cpu;

	seq_puts(seq, "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst in_martian_src "
		      "out_hit  out_slow_tot out_slow_mc gc_total gc_ignored gc_goal_miss gc_dst_overflow "
		      "in_hlist_search out_hlist_search\n");
	for_each_possible_cpu(cpu) {
		const struct rt_cache_stat *st = per_cpu_ptr(rt_cache_stat, cpu);

		seq_printf(seq,
			   "%08x %08x %08x    %08x   %08x    %08x %08x       %08x       %08x %08x     %08x    %08x %08x   "
			   "%08x     %08x        %08x        %08x\n",
			   (u32)dst_entries_get_slow(&ipv4_dst_ops), 0u, st->in_slow_tot, st->in_slow_mc, st->in_no_route,
			   st->in_brd, st->in_martian_dst, st->in_martian_src, 0u, st->out_slow_tot, st->out_slow_mc, 0u,
			   0u, 0u, 0u, 0u, 0u);
	}
	return 0;
}


// Sums the per-processor records into a temporary array and writes it as raw binary, 256 records
// in order, not as text. The counters are read while others may update them, so the sums are a
// close picture and not an exact moment.
static int rt_acct_proc_show(struct seq_file *m, void *)
{
	auto *dst = (struct ip_rt_acct *)kcalloc(IP_RT_ACCT_RECORDS, sizeof(struct ip_rt_acct), GFP_KERNEL);
	int cpu;

	if (!dst)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		const struct ip_rt_acct *src = per_cpu_ptr(ip_rt_acct, cpu);
		for (int i = 0; i < IP_RT_ACCT_RECORDS; i++) {
			dst[i].o_bytes += src[i].o_bytes;
			dst[i].o_packets += src[i].o_packets;
			dst[i].i_bytes += src[i].i_bytes;
			dst[i].i_packets += src[i].i_packets;
		}
	}
	seq_write(m, dst, IP_RT_ACCT_RECORDS * sizeof(struct ip_rt_acct));
	kfree(dst);
	return 0;
}

static int ip_rt_do_proc_init(struct net_namespace *net)
{
	if (!proc_create_net_single("rt_cache", 0444, net->proc_dir, rt_cache_seq_show, nullptr))
		goto err1;
	if (!proc_create_net_single("rt_cache", 0444, net->proc_stat_dir, rt_cpu_seq_show, nullptr))
		goto err2;
	if (!proc_create_net_single("rt_acct", 0, net->proc_dir, rt_acct_proc_show, nullptr))
		goto err3;
	return 0;
// The labels undo in reverse order what had succeeded: a failure at the third file removes the
// second and then the first.
err3:
	remove_proc_entry("rt_cache", net->proc_stat_dir);
err2:
	remove_proc_entry("rt_cache", net->proc_dir);
err1:
	return -ENOMEM;
}

static void ip_rt_do_proc_exit(struct net_namespace *net)
{
	remove_proc_entry("rt_cache", net->proc_stat_dir);
	remove_proc_entry("rt_cache", net->proc_dir);
	remove_proc_entry("rt_acct", net->proc_dir);
}

static struct pernet_operations ip_rt_proc_ops = {
	.ops_link = LIST_HEAD_INIT(ip_rt_proc_ops.ops_link),
	.init = ip_rt_do_proc_init,
	.exit = ip_rt_do_proc_exit,
};

static struct pernet_operations sysctl_route_ops = {
	.ops_link = LIST_HEAD_INIT(sysctl_route_ops.ops_link),
	.init = sysctl_route_net_init,
	.exit = sysctl_route_net_exit,
};

static int netns_ip_rt_init(struct net_namespace *net)
{
	// The default minimum path MTU is 552: 512 bytes of data plus two 20-byte headers. Learned
	// values live for ten minutes, and the advertised segment size does not go below 256.
	net->ipv4.ip_rt_min_pmtu = 512 + 20 + 20;
	net->ipv4.ip_rt_mtu_expires = 10 * 60 * HZ;
	net->ipv4.ip_rt_min_advmss = 256;
	return 0;
}

static struct pernet_operations ip_rt_ops = {
	.ops_link = LIST_HEAD_INIT(ip_rt_ops.ops_link),
	.init = netns_ip_rt_init,
};

// Cached routes and exceptions start current; the address generation starts
// anywhere, so that a source chosen in another namespace never matches by chance.
static int rt_genid_init(struct net_namespace *net)
{
	atomic_set(&net->ipv4.rt_genid, 0);
	atomic_set(&net->ipv4_exception_genid, 0);
	atomic_set(&net->ipv4.dev_addr_genid, (int)get_random_u32());
	return 0;
}

static struct pernet_operations rt_genid_ops = {
	.ops_link = LIST_HEAD_INIT(rt_genid_ops.ops_link),
	.init = rt_genid_init,
};

/* ---- Per-namespace state ---- */

static int ipv4_peers_init(struct net_namespace *net)
{
	auto *bp = (struct inet_peer_base *)kzalloc(sizeof(struct inet_peer_base), GFP_KERNEL);

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv4.peers = bp;
	return 0;
}

static void ipv4_peers_exit(struct net_namespace *net)
{
	struct inet_peer_base *bp = net->ipv4.peers;

	// Cleared before the tree is torn down, so code that tests the pointer, as ip_error() does,
	// goes on without a peer.
	net->ipv4.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

static struct pernet_operations ipv4_inetpeer_ops = {
	.ops_link = LIST_HEAD_INIT(ipv4_inetpeer_ops.ops_link),
	.init = ipv4_peers_init,
	.exit = ipv4_peers_exit,
};

/* ---- Start-up ---- */

// The static settings exist once, in the initial namespace.
void ip_route_sysctl_setup(void)
{
	register_net_sysctl_sz(&init_net, "net/ipv4/route", ipv4_route_table, ARRAY_SIZE(ipv4_route_table));
}

int ip_route_setup(void)
{
	// One bucket per 64 KiB of memory, 2048 to 256 Ki of them.
	ip_idents = (atomic_t *)alloc_system_hash_table("IP idents", sizeof(*ip_idents) + sizeof(*ip_tstamps), 0, 16,
							HASH_ZERO, nullptr, &ip_idents_mask, 2048, 256 * 1024);
	// Only the counters get random start values. The stamps behind them stay zero from the
	// allocation. With 2048 buckets that is 2048 * 4 = 8192 bytes of counters, and the stamps
	// begin right after them.
	get_random_bytes(ip_idents, (ip_idents_mask + 1) * sizeof(*ip_idents));
	ip_tstamps = (u32 *)(ip_idents + ip_idents_mask + 1);

	// Without these lists, the accounting records, the statistics or the entry cache no route can
	// be made, so a failed allocation stops the start-up instead of returning an error.
	rt_uncached_lists = alloc_percpu(struct rt_uncached_list);
	if (!rt_uncached_lists)
		panic("IP: failed to allocate the uncached route lists\n");
	{
		int cpu;
		for_each_possible_cpu(cpu) {
			struct rt_uncached_list *ul = per_cpu_ptr(rt_uncached_lists, cpu);
			spin_lock_init(&ul->lock);
			INIT_LIST_HEAD(&ul->head);
			INIT_LIST_HEAD(&ul->quarantine);
		}
	}

	ip_rt_acct = (struct ip_rt_acct *)__alloc_percpu(IP_RT_ACCT_RECORDS * sizeof(struct ip_rt_acct),
							 alignof(struct ip_rt_acct));
	if (!ip_rt_acct)
		panic("IP: failed to allocate ip_rt_acct\n");
	rt_cache_stat = alloc_percpu(struct rt_cache_stat);
	if (!rt_cache_stat)
		panic("IP: failed to allocate the route statistics\n");

	ip_dst_cache = kmem_cache_create("ip_dst_cache", sizeof(struct ipv4_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip_dst_cache)
		panic("IP: failed to allocate ip_dst_cache\n");
	// Both kinds of entries come from one cache, since a blackhole entry has the same layout as
	// the route it stands in for. The caches must be set before the first dst_alloc() with these
	// operations.
	ipv4_dst_ops.kmem_cachep = ip_dst_cache;
	ipv4_dst_blackhole_ops.kmem_cachep = ip_dst_cache;
	ipv4_dst_ops.entries = 0;
	ipv4_dst_blackhole_ops.entries = 0;
	// No collection runs: the thresholds only say so.
	ipv4_dst_ops.gc_thresh = ~0u;
	ip_rt_gc_thresh = -1;
	ip_rt_max_size = INT_MAX;

	devinet_init();
	ip_fib_init();

	// Routing works without the proc files, so a failure here is logged and the start-up
	// continues.
	if (register_pernet_subsys(&ip_rt_proc_ops))
		pr_err("IPv4: Unable to create route proc files\n");
	// IPsec policies consult routes; the policy database comes up before route queries.
	xfrm_init();
	xfrm4_init();

	// Route queries, unlocked; the FIB's start-up gave the same type its dump.
	rtnl_register(AF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, RTNL_DOIT_UNLOCKED);

	(void)register_pernet_subsys(&sysctl_route_ops);
	(void)register_pernet_subsys(&ip_rt_ops);
	(void)register_pernet_subsys(&rt_genid_ops);
	(void)register_pernet_subsys(&ipv4_inetpeer_ops);
	return 0;
}

// Starts the route layer first, then the peer storage and IGMP. The two IGMP registrations stand
// or fall together: if the device notifier cannot be registered, the namespace operations are
// withdrawn.
void ip_layer_setup(void)
{
	ip_route_setup();
	inet_peer_setup();
	if (!register_pernet_subsys(&igmp_net_ops) && register_netdevice_notifier(&igmp_notifier))
		unregister_pernet_subsys(&igmp_net_ops);
}

/* ---- Multipath hashing ---- */

// Custom field bits of fib_multipath_hash_fields.
#define MP_F_SRC_IP 0x01
#define MP_F_DST_IP 0x02
#define MP_F_IP_PROTO 0x04
#define MP_F_SRC_PORT 0x10
#define MP_F_DST_PORT 0x20
#define MP_F_INNER_SRC_IP 0x40
#define MP_F_INNER_DST_IP 0x80
#define MP_F_INNER_IP_PROTO 0x100
#define MP_F_INNER_FLOWLABEL 0x200
#define MP_F_INNER_SRC_PORT 0x400
#define MP_F_INNER_DST_PORT 0x800
#define MP_F_OUTER_MASK (MP_F_SRC_IP | MP_F_DST_IP | MP_F_IP_PROTO | MP_F_SRC_PORT | MP_F_DST_PORT)
// The six inner bits together, 0x40 through 0x800. Bit 0x08 is in neither mask, so setting it
// alone selects nothing for IPv4.
#define MP_F_INNER_MASK 0xFC0
#define IPV4_PROTO_ICMP 1
// The more-fragments flag and the 13-bit offset: nonzero means the packet is a fragment, whose
// payload may not begin with or fully hold an ICMP message.
#define IPV4_FRAG_MASK 0x3FFF

static void mp_keys_v4(struct flow_keys *k, __be32 src, __be32 dst)
{
	k->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	k->addrs.v4addrs.src = src;
	k->addrs.v4addrs.dst = dst;
}

// Layer 3 of a packet: its addresses, or for an ICMP error those of the header it quotes.
static void ip_multipath_l3_keys(const struct sk_buff *skb, struct flow_keys *k)
{
	const struct ipv4_header *outer = ipv4_hdr(skb);
	__be32 src = outer->saddr, dst = outer->daddr;

	if (outer->protocol == IPV4_PROTO_ICMP && !(ntohs(outer->frag_off) & IPV4_FRAG_MASK)) {
		unsigned int off = skb_network_offset(skb) + outer->ihl * 4u;
		u8 type;
		struct ipv4_header inner;

		// These are the ICMP error types. They quote the packet that caused them 8 bytes into the
		// message, and using its addresses gives the error the hash of the flow it reports on. If
		// the copy fails, the outer addresses are kept.
		if (!skb_copy_bits(skb, (int)off, &type, 1) &&
		    (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) &&
		    !skb_copy_bits(skb, (int)off + 8, &inner, (int)sizeof(inner))) {
			src = inner.saddr;
			dst = inner.daddr;
		}
	}
	mp_keys_v4(k, src, dst);
}

// Clears the keys first, because fields the dissector does not find are left as they were, and
// callers pass uninitialised storage.
static bool mp_dissect(const struct sk_buff *skb, struct flow_keys *k, unsigned int flags)
{
	memset(k, 0, sizeof(*k));
	return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, k, nullptr, 0, 0, 0, flags);
}

// The selected fields of one dissected header, as a flow-key hash; 0 when none is selected.
static u32 mp_hash_fields(const struct flow_keys *k, u32 fields, bool inner)
{
	u32 src_ip = inner ? MP_F_INNER_SRC_IP : MP_F_SRC_IP, dst_ip = inner ? MP_F_INNER_DST_IP : MP_F_DST_IP;
	u32 proto = inner ? MP_F_INNER_IP_PROTO : MP_F_IP_PROTO;
	u32 sport = inner ? MP_F_INNER_SRC_PORT : MP_F_SRC_PORT, dport = inner ? MP_F_INNER_DST_PORT : MP_F_DST_PORT;
	// Fields that are not selected stay zero, so two flows that differ only in those get the same
	// hash.
	struct flow_keys h = {};

	if (!(fields & (inner ? MP_F_INNER_MASK : MP_F_OUTER_MASK)))
		return 0;
	h.control.addr_type = k->control.addr_type;
	if (k->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
		if (fields & src_ip)
			h.addrs.v4addrs.src = k->addrs.v4addrs.src;
		if (fields & dst_ip)
			h.addrs.v4addrs.dst = k->addrs.v4addrs.dst;
	} else if (k->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
		if (fields & src_ip)
			h.addrs.v6addrs.src = k->addrs.v6addrs.src;
		if (fields & dst_ip)
			h.addrs.v6addrs.dst = k->addrs.v6addrs.dst;
		if (inner && (fields & MP_F_INNER_FLOWLABEL))
			h.tags.flow_label = k->tags.flow_label;
	}
	if (fields & proto)
		h.basic.ip_proto = k->basic.ip_proto;
	if (fields & sport)
		h.ports.src = k->ports.src;
	if (fields & dport)
		h.ports.dst = k->ports.dst;
	return flow_hash_from_keys(&h);
}

// Maps a flow to a number for choosing among paths, following the namespace's policy: 0 uses
// addresses, 1 adds ports and protocol, 2 uses the innermost addresses, 3 the configured fields.
// Unknown policies behave like 0. With a packet the keys come from its headers, else from fl4. fl4
// must be valid in both cases, since its own hash is mixed in at the end.
int fib_multipath_hash(const struct net_namespace *net, const struct flowi4 *fl4, const struct sk_buff *skb,
		       struct flow_keys *flkeys)
{
	u32 fields = READ_ONCE(net->ipv4.fib.sysctl_fib_multipath_hash_fields);
	struct flow_keys hash_keys = {}, keys;
	u32 mhash = 0;

	switch (READ_ONCE(net->ipv4.fib.sysctl_fib_multipath_hash_policy)) {
	case 0:
	default:
		if (skb)
			ip_multipath_l3_keys(skb, &hash_keys);
		else
			mp_keys_v4(&hash_keys, fl4->saddr, fl4->daddr);
		mhash = flow_hash_from_keys(&hash_keys);
		break;
	case 1:
		if (skb) {
			// A hash over the transport header that the packet already carries saves the
			// dissection. This return skips the mixing with the flow's own hash at the end.
			if (skb->l4_hash)
				return (int)(skb->hash >> 1);
			if (!flkeys) {
				// Stopping at an encapsulation keeps the outer addresses and ports, as this policy
				// balances on the outer flow.
				mp_dissect(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
				flkeys = &keys;
			}
			mp_keys_v4(&hash_keys, flkeys->addrs.v4addrs.src, flkeys->addrs.v4addrs.dst);
			hash_keys.ports.src = flkeys->ports.src;
			hash_keys.ports.dst = flkeys->ports.dst;
			hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
		} else {
			mp_keys_v4(&hash_keys, fl4->saddr, fl4->daddr);
			hash_keys.ports.src = fl4->fl4_sport;
			hash_keys.ports.dst = fl4->fl4_dport;
			hash_keys.basic.ip_proto = fl4->flowi4_proto;
		}
		mhash = flow_hash_from_keys(&hash_keys);
		break;
	case 2:
		if (skb) {
			// Without the stop flag the dissector goes on into tunnels, so the addresses found may
			// be IPv6 inside an IPv4 packet. If neither family is found, the outer addresses serve
			// as under policy 0.
			mp_dissect(skb, &keys, 0);
			if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
				mp_keys_v4(&hash_keys, keys.addrs.v4addrs.src, keys.addrs.v4addrs.dst);
			} else if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
				hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
				hash_keys.addrs.v6addrs = keys.addrs.v6addrs;
				hash_keys.tags.flow_label = keys.tags.flow_label;
				hash_keys.basic.ip_proto = keys.basic.ip_proto;
			} else {
				ip_multipath_l3_keys(skb, &hash_keys);
			}
		} else {
			mp_keys_v4(&hash_keys, fl4->saddr, fl4->daddr);
		}
		mhash = flow_hash_from_keys(&hash_keys);
		break;
	case 3:
		if (skb) {
			u32 outer = 0, inner = 0;

			if (fields & MP_F_OUTER_MASK) {
				mp_dissect(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
				outer = mp_hash_fields(&keys, fields, false);
			}
			if (fields & MP_F_INNER_MASK) {
				mp_dissect(skb, &keys, 0);
				// Without an encapsulation the second pass has just seen the outer header again.
				// The inner part then stays 0, so outer fields are not taken for inner ones.
				if (keys.control.flags & FLOW_DIS_ENCAPSULATION)
					inner = mp_hash_fields(&keys, fields, true);
			}
			mhash = jhash_2words(outer, inner, 0);
		} else {
			keys = {};
			mp_keys_v4(&keys, fl4->saddr, fl4->daddr);
			keys.basic.ip_proto = fl4->flowi4_proto;
			keys.ports.src = fl4->fl4_sport;
			keys.ports.dst = fl4->fl4_dport;
			mhash = mp_hash_fields(&keys, fields, false);
		}
		break;
	}
	if (fl4->flowi4_multipath_hash)
		mhash = jhash_2words(mhash, fl4->flowi4_multipath_hash, 0);
	// Dropping the lowest bit leaves 31 bits, so the result is never negative as an int:
	// 0xFFFFFFFE becomes 0x7FFFFFFF.
	return (int)(mhash >> 1);
}
