// Route exceptions: what is learned per destination (path MTU, redirects)
// lives in cached clones filed in a hash table of the next hop they were
// made from. Lookups read the tables under RCU; every change is made under
// one global lock.
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/dst.h>
#include <uapi/ipv6.h>
#include <uapi/neighbour.h>
#include <zelvo/siphash.h>
#include <zelvo/random.h>
#include <zelvo/once.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>

// Learns per-destination path MTUs and redirects as cached route clones, serves them to later
// lookups, and ages, evicts or flushes them. An ICMPv6 message enters through the exported
// functions, is turned into a flow and routed, and ends either in a change to a clone in place or
// in a new clone passed to rt6_exc_insert. Insertion, lookup and removal must build the same key:
// the destination, plus the source only when the route has a source prefix. The table owns one
// reference on each clone it holds, and rt6_exc_remove is the one place that drops it. A
// successful insert also bumps the route's serial number, so that holders of older entries look up
// again and reach the clone.
DEFINE_SPINLOCK(rt6_exc_lock);

// Filled with random bytes on the first hash and constant afterwards. A second draw would leave
// the filed clones in buckets that lookups no longer compute.
static siphash_key_t rt6_exc_key;

static void rt6_exc_key_draw(void) { get_random_bytes(&rt6_exc_key, sizeof(rt6_exc_key)); }

// A null src is hashed as the zero address, because key starts zeroed. Filing a clone with a
// source and searching for it without one would therefore usually land in another bucket.
u32 rt6_exc_hash(const struct in6_addr *dst, const struct in6_addr *src)
{
	struct {
		struct in6_addr dst;
		struct in6_addr src;
	} key = {};
	u64 v;
	u32 h, l;

	DO_ONCE(rt6_exc_key_draw);
	key.dst = *dst;
	if (src)
		key.src = *src;
	v = __siphash_unaligned(&key, sizeof(key), &rt6_exc_key);
	// The 64-bit hash is folded to 32 bits, and the shift keeps the top RT6_EXC_BUCKETS_SHIFT
	// bits, so the result is a bucket index below 1 << RT6_EXC_BUCKETS_SHIFT.
	h = (u32)(v >> 32);
	l = (u32)v;
	return ((l ^ (h * 0x61C88647U)) * 0x61C88647U) >> (32 - RT6_EXC_BUCKETS_SHIFT);
}

// A null src accepts any source; callers pass null when the route has no source prefix.
static bool rt6_exc_matches(const struct rt6_exc *e, const struct in6_addr *dst, const struct in6_addr *src)
{
	const struct rt6_info *rt = e->cached_entry;

	return ipv6_addr_same(&rt->dst_key.addr, dst) && (!src || ipv6_addr_same(&rt->src_key.addr, src));
}

// Needs rt6_exc_lock or an RCU read section, and takes no reference on what it returns. Once table
// and dst are present, *bucketp is set even if nothing matches; otherwise it is left untouched.
// Expired clones are returned too, so lookups test expiry themselves.
static struct rt6_exc *rt6_exc_find(struct rt6_exc_bucket *table, const struct in6_addr *dst,
				    const struct in6_addr *src, struct rt6_exc_bucket **bucketp)
{
	struct rt6_exc_bucket *bucket;
	struct rt6_exc *e;

	if (!table || !dst)
		return nullptr;
	bucket = table + rt6_exc_hash(dst, src);
	if (bucketp)
		*bucketp = bucket;
	hlist_for_each_entry_rcu(e, &bucket->chain, hlist)
		if (rt6_exc_matches(e, dst, src))
			return e;
	return nullptr;
}

// The caller holds rt6_exc_lock.
static void rt6_exc_remove(struct rt6_exc_bucket *bucket, struct rt6_exc *e)
{
	struct rt6_info *rt = e->cached_entry;
	// Taken before dst_dev_put, which detaches the entry from its device.
	struct net_namespace *net = dev_net(rt->dst.dev);

	if (net->ipv6.rt6_stats)
		net->ipv6.rt6_stats->fib_rt_cache--;
	// The clone dies: its holders fail their next check and look up again.
	dst_dev_put(&rt->dst);
	// Readers may still be standing on this entry, so it is unlinked with its forward pointer
	// intact and freed only after a grace period. The release between the two gives up the table's
	// reference on the clone.
	hlist_del_rcu(&e->hlist);
	dst_release(&rt->dst);
	kfree_rcu(e, rcu);
	WARN_ON_ONCE(bucket->depth == 0);
	bucket->depth--;
}

static void rt6_exc_remove_oldest(struct rt6_exc_bucket *bucket)
{
	struct rt6_exc *e, *oldest = nullptr;

	// time_before compares by signed difference, so the order holds when jiffies wraps. Stamps
	// date from the insert or from the last MTU change made in place, not from the last use.
	hlist_for_each_entry(e, &bucket->chain, hlist)
		if (!oldest || time_before(e->stamp, oldest->stamp))
			oldest = e;
	if (oldest)
		rt6_exc_remove(bucket, oldest);
}

// 5 to 9, drawn afresh each time so an outside sender cannot aim at the eviction point.
static int rt6_exc_depth_draw(void)
{
	u32 v;

	// Rejecting a random byte of 0 leaves 255 values, 51 for each result. Bytes 1 to 51 give v up
	// to 255 and a depth of 5; byte 52 gives 260, so 6; byte 255 gives 1275, whose high part is 4,
	// so 9.
	do {
		v = 5U * get_random_u8();
	} while (!(v & 0xff));
	return 5 + (int)(v >> 8);
}

// The MTU the route would have with nothing learned: its own metric if set, otherwise the device's
// IPv6 MTU, capped and reduced for tunnel headroom. rt6_exc_insert measures a learned MTU against
// it.
u32 fib6_result_mtu(const struct fib6_lookup_result *res)
{
	const struct fib6_nh *nh = res->nh;
	// Metric numbers start at 1 and the array at 0, hence the - 1 here and wherever metrics are
	// indexed.
	u32 mtu = res->f6i->metrics->metrics[RTAX_MTU - 1];

	if (!mtu) {
		struct inet6_dev *idev;

		rcu_read_lock();
		idev = nh->common.nhc_dev ? __in6_dev_get(nh->common.nhc_dev) : nullptr;
		mtu = idev ? (u32)idev->cnf.mtu : 0;
		rcu_read_unlock();
	}
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;
	return rt6_tunnel_headroom_cut(nh->common.nhc_lwtstate, mtu);
}

// On success the table takes over the caller's reference on nrt. On an error it does not, and the
// caller must release the clone itself. A clone with the same key is replaced, so a key has at
// most one entry.
int rt6_exc_insert(struct rt6_info *nrt, const struct fib6_lookup_result *res)
{
	struct net_namespace *net = dev_net(nrt->dst.dev);
	struct fib6_info *f6i = res->f6i;
	struct fib6_nh *nh = res->nh;
	const struct in6_addr *src_key = nullptr;
	struct rt6_exc_bucket *table, *bucket;
	struct rt6_exc *e;
	unsigned long raw;
	int err = 0;

	spin_lock_bh(&rt6_exc_lock);
	// Read as a number because the low part of the pointer can carry RT6_EXC_FLUSHED. Once
	// fib6_nh_exc_flush has set that flag, inserts are refused for good.
	raw = (unsigned long)nh->exception_table;
	if (raw & RT6_EXC_FLUSHED) {
		err = -EINVAL;
		goto out;
	}
	table = (struct rt6_exc_bucket *)raw;
	if (!table) {
		// Made on the first exception for this next hop. The spinlock is held, so the allocation
		// may not sleep.
		table = (struct rt6_exc_bucket *)kcalloc(RT6_EXC_BUCKETS, sizeof(*table), GFP_ATOMIC);
		if (!table) {
			err = -ENOMEM;
			goto out;
		}
		// Publishes the zeroed table with a barrier, so an RCU reader that sees the pointer also
		// sees empty chains.
		rcu_assign_pointer(nh->exception_table, table);
	}
	if (f6i->src.plen)
		src_key = &nrt->src_key.addr;
	// A device MTU that dropped meanwhile can make the learned one useless.
	if (dst_metric_raw(&nrt->dst, RTAX_MTU) >= fib6_result_mtu(res)) {
		err = -EINVAL;
		goto out;
	}
	bucket = table + rt6_exc_hash(&nrt->dst_key.addr, src_key);
	e = rt6_exc_find(table, &nrt->dst_key.addr, src_key, nullptr);
	if (e)
		rt6_exc_remove(bucket, e);
	e = (struct rt6_exc *)kzalloc(sizeof(*e), GFP_ATOMIC);
	if (!e) {
		err = -ENOMEM;
		goto out;
	}
	// Both fields are set before the entry is linked, since readers can reach it as soon as it is
	// on the chain.
	e->cached_entry = nrt;
	e->stamp = jiffies;
	hlist_add_head_rcu(&e->hlist, &bucket->chain);
	bucket->depth++;
	net->ipv6.rt6_stats->fib_rt_cache++;
	// The limit is drawn once per insert. With a draw of 5 and six entries now in the bucket, one
	// goes; with a draw of 9 all six stay.
	for (int max_depth = rt6_exc_depth_draw(); bucket->depth > max_depth;)
		rt6_exc_remove_oldest(bucket);
out:
	spin_unlock_bh(&rt6_exc_lock);
	// Done after rt6_exc_lock is dropped, so the table lock is not nested inside it. The clone is
	// already filed by then, so a holder sent back to look up again can find it.
	if (!err) {
		// Entries held by sockets fail their next check and find the exception.
		if (f6i->table) {
			spin_lock_bh(&f6i->table->lock);
			fib6_update_sernum(net, f6i);
			spin_unlock_bh(&f6i->table->lock);
		}
		fib6_force_start_gc(net);
	}
	return err;
}

// Call it inside an RCU read section: the clone comes back without a reference and has to be held
// before the section ends if it is to be kept.
struct rt6_info *rt6_exception_lookup(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
				      const struct in6_addr *saddr)
{
	const struct in6_addr *src_key = nullptr;
	struct rt6_exc_bucket *table;
	struct fib6_info *f6i = res->f6i;

	if (!res->nh)
		return nullptr;
	// Without a source prefix src_key stays null, and the source plays no part in the hash or the
	// match.
	if (f6i->src.plen)
		src_key = saddr ? saddr : &f6i->src.addr;
	table = fib6_nh_exc_table(res->nh);
	// At most two passes: first the flow's source, then the route's source prefix. An expired
	// clone counts as a miss, so the second pass also runs after one. Once src_key points at the
	// prefix, the next miss ends the loop.
	for (;;) {
		struct rt6_exc *e = rt6_exc_find(table, daddr, src_key, nullptr);

		if (e && !rt6_entry_expired(e->cached_entry))
			return e->cached_entry;
		// Clones made without a flow source are filed under the route's source prefix.
		if (!src_key || src_key == &f6i->src.addr || ipv6_addr_same(src_key, &f6i->src.addr))
			return nullptr;
		src_key = &f6i->src.addr;
	}
}

// plen must be the source prefix length of the route the clone was filed for, as it decides
// whether the source belongs to the key. The match is on addresses, not on the clone's pointer.
// Returns 0 if an entry was removed and -ENOENT if none was found.
int fib6_nh_exc_remove(struct fib6_nh *nh, int plen, const struct rt6_info *clone)
{
	struct rt6_exc_bucket *bucket = nullptr;
	struct rt6_exc *e;
	int err = -ENOENT;

	// A cheap test that spares the lock for next hops without exceptions. The table is read again
	// once the lock is held.
	if (!fib6_nh_exc_table(nh))
		return -ENOENT;
	spin_lock_bh(&rt6_exc_lock);
	e = rt6_exc_find(fib6_nh_exc_table(nh), &clone->dst_key.addr, plen ? &clone->src_key.addr : nullptr, &bucket);
	if (e) {
		rt6_exc_remove(bucket, e);
		err = 0;
	}
	spin_unlock_bh(&rt6_exc_lock);
	return err;
}

struct rt6_clone_remove_arg {
	int plen;
	const struct rt6_info *clone;
};

static int rt6_member_clone_remove(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_clone_remove_arg *)p;

	// Non-zero stops the walk: one member held it.
	return fib6_nh_exc_remove(nh, arg->plen, arg->clone) == 0;
}

// Returns -EINVAL for an entry that is not a cached clone or has lost its origin. A clone does not
// record which member of a nexthop object it was filed under, so the members are tried in turn
// until one has it.
int rt6_clone_remove(struct rt6_info *clone)
{
	struct fib6_info *from;
	int err = -EINVAL;

	rcu_read_lock();
	from = rcu_dereference(clone->origin);
	if (!from || !(clone->route_flags & RTF_CACHE))
		goto out;
	if (from->nh) {
		struct rt6_clone_remove_arg arg = {from->src.plen, clone};

		err = nexthop_for_each_fib6_nh(from->nh, rt6_member_clone_remove, &arg) ? 0 : -ENOENT;
	} else {
		err = fib6_nh_exc_remove(from->fib6_nh, from->src.plen, clone);
	}
out:
	rcu_read_unlock();
	return err;
}

// With from set, only clones made from that route go, since routes sharing a nexthop object file
// their clones in the same tables. With from null every clone goes and the table is closed to
// later inserts.
void fib6_nh_exc_flush(struct fib6_nh *nh, const struct fib6_info *from)
{
	struct rt6_exc_bucket *table;

	spin_lock_bh(&rt6_exc_lock);
	table = fib6_nh_exc_table(nh);
	if (!table)
		goto out;
	if (!from)
		WRITE_ONCE(nh->exception_table,
			   (struct rt6_exc_bucket *)((unsigned long)table | RT6_EXC_FLUSHED));
	for (int i = 0; i < RT6_EXC_BUCKETS; i++) {
		struct rt6_exc_bucket *bucket = table + i;
		struct hlist_node *tmp;
		struct rt6_exc *e;

		// The safe walk fetches the next node first, because rt6_exc_remove unlinks the current
		// one.
		hlist_for_each_entry_safe(e, tmp, &bucket->chain, hlist)
			if (!from || rcu_access_pointer(e->cached_entry->origin) == from)
				rt6_exc_remove(bucket, e);
		WARN_ON_ONCE(!from && bucket->depth);
	}
out:
	spin_unlock_bh(&rt6_exc_lock);
}

// Returns 0 so that the walk goes on to the remaining members.
static int rt6_member_exc_flush(struct fib6_nh *nh, void *arg)
{
	fib6_nh_exc_flush(nh, (const struct fib6_info *)arg);
	return 0;
}

void rt6_flush_exceptions(struct fib6_info *f6i)
{
	if (f6i->nh)
		nexthop_for_each_fib6_nh(f6i->nh, rt6_member_exc_flush, f6i);
	else
		fib6_nh_exc_flush(f6i->fib6_nh, f6i);
}

// A gateway clone stays only while its neighbour entry still says router.
static bool rt6_gateway_still_router(const struct rt6_info *rt)
{
	struct neigh_table *tbl = rt6_nd_table();
	struct neighbour *n;
	bool router = false;

	if (!tbl)
		return false;
	// No neighbour entry counts as not a router, so the clone is dropped. The lookup takes a
	// reference, which is given back once the flag has been read.
	n = neigh_lookup(tbl, &rt->gateway_addr, rt->dst.dev);
	if (n) {
		router = n->flags & NTF_ROUTER;
		neigh_release(n);
	}
	return router;
}

struct rt6_exc_age_arg {
	struct fib6_gc_args *gc_args;
	unsigned long now;
};

// Clones without RTF_EXPIRES go when idle for the gc timeout, those with it when their time is up.
// Whatever survives must still pass the router test if it uses a gateway. The clones kept are
// added to gc_args->more.
static int fib6_nh_exc_age(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_exc_age_arg *)p;
	struct rt6_exc_bucket *table;

	if (!fib6_nh_exc_table(nh))
		return 0;
	spin_lock_bh(&rt6_exc_lock);
	table = fib6_nh_exc_table(nh);
	for (int i = 0; table && i < RT6_EXC_BUCKETS; i++) {
		struct rt6_exc_bucket *bucket = table + i;
		struct hlist_node *tmp;
		struct rt6_exc *e;

		hlist_for_each_entry_safe(e, tmp, &bucket->chain, hlist) {
			struct rt6_info *rt = e->cached_entry;

			if (!(rt->route_flags & RTF_EXPIRES)) {
				// With last_use 1000 and a timeout of 300, the clone goes once now reaches 1300;
				// any use in between moves that point on.
				if (time_after_eq(arg->now, rt->dst.last_use + (unsigned long)arg->gc_args->timeout)) {
					rt6_exc_remove(bucket, e);
					// The clone must not be touched after removal, as the table's reference may
					// have been the last; hence a continue after each one.
					continue;
				}
			} else if (time_after(jiffies, rt->dst.expires)) {
				// Learned MTUs expire on time, used or not.
				rt6_exc_remove(bucket, e);
				continue;
			}
			if ((rt->route_flags & RTF_GATEWAY) && !rt6_gateway_still_router(rt)) {
				rt6_exc_remove(bucket, e);
				continue;
			}
			arg->gc_args->more++;
		}
	}
	spin_unlock_bh(&rt6_exc_lock);
	return 0;
}

void rt6_age_exceptions(struct fib6_info *f6i, struct fib6_gc_args *gc_args, unsigned long now)
{
	struct rt6_exc_age_arg arg = {gc_args, now};

	rcu_read_lock();
	if (f6i->nh)
		nexthop_for_each_fib6_nh(f6i->nh, fib6_nh_exc_age, &arg);
	else
		fib6_nh_exc_age(f6i->fib6_nh, &arg);
	rcu_read_unlock();
}

struct rt6_member_search {
	const struct net_device *dev;
	const struct in6_addr *gw;
	struct fib6_nh *found;
};

static int rt6_member_dev_gw_test(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_member_search *)p;

	if (nh->common.nhc_dev != arg->dev || !ipv6_addr_same(&nh->common.nhc_gw.ipv6, arg->gw))
		return 0;
	arg->found = nh;
	return 1;
}

// Finds the member of a nexthop object that uses both this device and this gateway, or returns
// null if there is none. The walk stops at the first match.
struct fib6_nh *fib6_member_by_dev_gw(struct nexthop *nh, const struct net_device *dev, const struct in6_addr *gw)
{
	struct rt6_member_search arg = {dev, gw, nullptr};

	nexthop_for_each_fib6_nh(nh, rt6_member_dev_gw_test, &arg);
	return arg.found;
}

// The next hop of a FIB entry that made an entry with this device and gateway.
static struct fib6_nh *rt6_origin_nh(struct fib6_info *from, const struct rt6_info *rt)
{
	if (from->nh)
		return fib6_member_by_dev_gw(from->nh, rt->dst.dev, &rt->gateway_addr);
	return from->fib6_nh;
}

// Picks the MTU for a lookup result without building a route entry. A locked route MTU wins over
// anything learned; next comes the exception for this destination, then the device MTU, which is
// raised to IPV6_MIN_MTU if lower or unknown.
u32 ip6_fib_result_mtu(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
		       const struct in6_addr *saddr)
{
	const struct fib6_info *f6i = res->f6i;
	const struct fib6_nh *nh = res->nh;
	struct rt6_info *exc;
	u32 mtu;

	// RTAX_LOCK holds a bit mask in which bit n locks metric n.
	if ((f6i->metrics->metrics[RTAX_LOCK - 1] & (1U << RTAX_MTU)) && f6i->metrics->metrics[RTAX_MTU - 1])
		return f6i->metrics->metrics[RTAX_MTU - 1];
	rcu_read_lock();
	exc = rt6_exception_lookup(res, daddr, saddr);
	if (exc) {
		mtu = dst_metric_raw(&exc->dst, RTAX_MTU);
	} else {
		struct inet6_dev *idev = nh->common.nhc_dev ? __in6_dev_get(nh->common.nhc_dev) : nullptr;

		mtu = IPV6_MIN_MTU;
		if (idev && (u32)idev->cnf.mtu > mtu)
			mtu = (u32)idev->cnf.mtu;
	}
	rcu_read_unlock();
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;
	return rt6_tunnel_headroom_cut(nh->common.nhc_lwtstate, mtu);
}

/* ---- Path MTU ---- */

static void rt6_expiry_set(struct rt6_info *rt, int timeout)
{
	struct fib6_info *from = rcu_dereference_raw(rt->origin);
	unsigned long e;

	if (!(rt->route_flags & RTF_EXPIRES) && from)
		rt->dst.expires = from->expires;
	e = jiffies + (unsigned long)timeout;
	// An expiry of 0 means none is set, so a sum that wraps to exactly 0 is moved to 1.
	if (!e)
		e = 1;
	if (!rt->dst.expires || time_after(rt->dst.expires, e))
		rt->dst.expires = e;
	rt->route_flags |= RTF_EXPIRES;
}

// Writes mtu as given; rt6_pmtu_update does the range check before calling. The flags and the
// expiry are set even when the metrics have no writable copy.
void rt6_pmtu_apply(struct rt6_info *rt, u32 mtu)
{
	struct net_namespace *net = dev_net(rt->dst.dev);
	u32 *p = dst_metrics_write_ptr(&rt->dst);

	if (p)
		p[RTAX_MTU - 1] = mtu;
	rt->route_flags |= RTF_MODIFIED;
	rt6_expiry_set(rt, net->ipv6.ip6_rt_mtu_expires);
}

// A clone whose MTU changed in place counts as fresh for eviction.
static void rt6_exc_stamp_refresh(struct rt6_info *rt)
{
	struct fib6_info *from = rcu_dereference(rt->origin);
	struct fib6_nh *nh;
	struct rt6_exc *e;

	if (!from)
		return;
	nh = rt6_origin_nh(from, rt);
	if (!nh)
		return;
	spin_lock_bh(&rt6_exc_lock);
	e = rt6_exc_find(fib6_nh_exc_table(nh), &rt->dst_key.addr, from->src.plen ? &rt->src_key.addr : nullptr,
			 nullptr);
	if (e)
		e->stamp = jiffies;
	spin_unlock_bh(&rt6_exc_lock);
}

// Applies a reported path MTU, in place or through a new clone. Cached clones, and entries with no
// origin that are not per-CPU, are changed directly. An entry serving many destinations must not
// take one destination's MTU, so a clone for daddr is made and filed instead.
void rt6_pmtu_update(struct rt6_info *rt, const struct sock *sk, const struct ipv6_header *iph, u32 mtu,
		     bool confirm)
{
	const struct in6_addr *daddr = nullptr, *saddr = nullptr;
	struct fib6_info *from;

	if (iph) {
		daddr = &iph->daddr;
		saddr = &iph->saddr;
	} else if (sk) {
		// The socket's own source comes with IPv6 sockets; the destination is enough to key.
		daddr = &sk->skc_v6_daddr;
	}
	// Comes before the size test, so a report that changes no MTU still confirms the neighbour.
	if (confirm && daddr && rt->dst.ops->confirm_neigh)
		rt->dst.ops->confirm_neigh(&rt->dst, daddr);
	// A report may only lower the MTU, and not below the IPv6 minimum of 1280. With a current MTU
	// of 1500, a report of 1400 is taken, while 1500 and 1200 are ignored.
	if (mtu < IPV6_MIN_MTU || mtu >= rt->dst.ops->mtu(&rt->dst))
		return;
	rcu_read_lock();
	from = rcu_dereference(rt->origin);
	if ((rt->route_flags & RTF_CACHE) || (!(rt->route_flags & RTF_PCPU) && !from)) {
		rt6_pmtu_apply(rt, mtu);
		if (rt->route_flags & RTF_CACHE)
			rt6_exc_stamp_refresh(rt);
	} else if (daddr && from) {
		struct fib6_lookup_result res = {};
		struct rt6_info *nrt;

		res.f6i = from;
		res.nh = rt6_origin_nh(from, rt);
		res.result_flags = from->flags;
		res.result_type = from->type;
		if (res.nh) {
			nrt = rt6_clone_alloc(&res, daddr, saddr);
			if (nrt) {
				rt6_pmtu_apply(nrt, mtu);
				// When the insert is refused the table holds no reference, so the new clone is
				// released here.
				if (rt6_exc_insert(nrt, &res))
					dst_release_immediate(&nrt->dst);
			}
		}
	}
	rcu_read_unlock();
}

void rt6_entry_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm)
{
	rt6_pmtu_update((struct rt6_info *)dst, sk, skb ? (const struct ipv6_header *)skb_network_header(skb) : nullptr,
			mtu, confirm);
}

// skb->data must point at the IPv6 header of the packet that was too big, not at the ICMPv6
// message. That packet was outbound, so its addresses form the flow without swapping.
void ip6_update_pmtu(struct sk_buff *skb, struct net_namespace *net, u32 mtu, int oif, u32 mark, u32 uid)
{
	const struct ipv6_header *iph = (const struct ipv6_header *)skb->data;
	struct flowi6 fl6 = {};
	struct rt6_info *rt;

	fl6.common.oif = oif;
	// Reflecting the packet's mark comes with the namespace's IPv6 settings.
	fl6.common.mark = mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = iph->vtc_flow & cpu_to_be32(IPV6_FLOWINFO_MASK);
	fl6.common.uid = uid;
	rt = ip6_route_output_plain(net, nullptr, &fl6);
	// A lookup that failed still returns an entry, with error set. It is left unchanged, but its
	// reference is dropped like any other.
	if (!rt->dst.error)
		rt6_pmtu_update(rt, nullptr, iph, mtu, true);
	dst_release(&rt->dst);
}
EXPORT_SYMBOL(ip6_update_pmtu);

// The socket's bound device comes first, then the l3mdev master of the device the packet came in
// on, or 0 if there is neither. The caller must hold the RCU read lock for the master lookup.
static int rt6_sock_oif(const struct sk_buff *skb, const struct sock *sk)
{
	int oif = sk->skc_bound_dev_if;

	if (!oif && skb->dev)
		oif = l3mdev_master_ifindex_rcu(skb->dev);
	return oif;
}

void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	rcu_read_lock();
	int oif = rt6_sock_oif(skb, sk);
	rcu_read_unlock();
	// Repairing the socket's cached route comes with IPv6 datagram sockets.
	ip6_update_pmtu(skb, sock_net(sk), mtu, oif, sk->sk_mark, sk->sk_uid);
}
EXPORT_SYMBOL(ip6_sk_update_pmtu);

/* ---- Redirects ---- */

// A redirect message after its IPv6 header: ICMPv6 header, target, destination, options.
struct rt6_redirect_msg {
	u8 icmp6_hdr[8];
	struct in6_addr target;
	struct in6_addr dest;
	u8 opt[];
};
// 8 + 16 + 16 bytes. The struct is laid over packet data, so padding would shift the addresses and
// the start of the options.
static_assert(sizeof(struct rt6_redirect_msg) == 40);

// Checks a redirect, updates the neighbour entry of its target and files a clone that sends
// msg->dest there. dst must be the route found for the redirect's sender, as ip6_redirect_apply
// provides. The transport header must be at the ICMPv6 header.
void rt6_entry_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	auto *rt = (struct rt6_info *)dst;
	auto *msg = (struct rt6_redirect_msg *)skb_transport_header(skb);
	const struct ipv6_header *iph = (const struct ipv6_header *)skb_network_header(skb);
	// Whatever follows the 40 fixed bytes: a 48-byte message leaves 8 for options, and a shorter
	// one than 40 gives a negative value and is dropped.
	int optlen = (int)(skb_tail_pointer(skb) - (unsigned char *)msg) - (int)sizeof(*msg);
	struct ndisc_options ndopts;
	struct fib6_lookup_result res = {};
	struct netevent_redirect ne;
	struct neigh_table *tbl = rt6_nd_table();
	struct inet6_dev *in6_dev;
	const u8 *lladdr = nullptr;
	struct rt6_info *nrt;
	struct fib6_info *from;
	struct neighbour *neigh;
	bool on_link;

	if (optlen < 0)
		return;
	if (ipv6_addr_type(&msg->dest) & IPV6_ADDR_MULTICAST)
		return;
	// Target equal to destination means the destination is itself a neighbour. Otherwise the
	// target is a router and must be given by its link-local address.
	on_link = ipv6_addr_same(&msg->target, &msg->dest);
	if (!on_link && ipv6_addr_type(&msg->target) != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST))
		return;
	// A host-only feature: an interface that forwards ignores redirects, as does one with
	// accept_redirects off.
	in6_dev = __in6_dev_get(skb->dev);
	if (!in6_dev || in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
		return;
	if (!ndisc_parse_options(skb->dev, msg->opt, optlen, &ndopts))
		return;
	// The link-layer address is optional, and lladdr stays null without it. An option that is
	// present but malformed discards the whole message.
	if (ndopts.nd_opts_tgt_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, skb->dev);
		if (!lladdr)
			return;
	}
	// Also what a redirect from a router that is not our next hop was routed to.
	if (rt->route_flags & RTF_REJECT)
		return;
	if (dst->ops->confirm_neigh)
		dst->ops->confirm_neigh(dst, &iph->saddr);
	if (!tbl)
		return;
	neigh = neigh_lookup(tbl, &msg->target, skb->dev);
	if (!neigh) {
		neigh = neigh_create(tbl, &msg->target, skb->dev);
		if (IS_ERR_OR_NULL(neigh))
			return;
	}
	// The router flag set here for off-link targets is what rt6_gateway_still_router later looks
	// for; without it the next ageing run would drop the new clone.
	ndisc_update(skb->dev, neigh, lladdr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
			     (on_link ? 0 : NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER),
		     NDISC_REDIRECT, &ndopts);

	rcu_read_lock();
	from = rcu_dereference(rt->origin);
	if (!from)
		goto out;
	res.f6i = from;
	res.nh = rt6_origin_nh(from, rt);
	res.result_flags = from->flags;
	res.result_type = from->type;
	if (!res.nh)
		goto out;
	nrt = rt6_clone_alloc(&res, &msg->dest, nullptr);
	if (!nrt)
		goto out;
	// Replaces the flags rt6_clone_alloc set. There is no RTF_EXPIRES, so the clone ages by
	// idleness, and an on-link clone loses RTF_GATEWAY and so skips the router test.
	nrt->route_flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
	if (on_link)
		nrt->route_flags &= ~RTF_GATEWAY;
	nrt->gateway_addr = *(const struct in6_addr *)neigh->key;
	if (rt6_exc_insert(nrt, &res)) {
		dst_release_immediate(&nrt->dst);
		goto out;
	}
	ne.old = dst;
	ne.new_route = &nrt->dst;
	ne.neigh = neigh;
	ne.daddr = &msg->dest;
	call_netevent_notifiers(NETEVENT_REDIRECT, &ne);
out:
	rcu_read_unlock();
	neigh_release(neigh);
}

// The flow of a redirect with the router that sent it.
struct rt6_redirect_flow {
	struct flowi6 fl6;
	struct in6_addr gateway;
};

static bool fib6_entry_expired_now(const struct fib6_info *f6i)
{
	return (f6i->flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires);
}

// A redirect is taken only from the router we use now, or from one a redirect already made our router.
static bool fib6_nh_redirect_test(const struct fib6_lookup_result *res, struct fib6_nh *nh, const struct flowi6 *fl6,
				  const struct in6_addr *gw, struct rt6_info **exc)
{
	struct fib6_lookup_result r = *res;
	struct rt6_info *c;

	if ((nh->common.nhc_flags & RTNH_F_DEAD) || !nh->common.nhc_gw_family || !nh->common.nhc_dev ||
	    fl6->common.oif != nh->common.nhc_dev->ifindex)
		return false;
	if (ipv6_addr_same(gw, &nh->common.nhc_gw.ipv6))
		return true;
	// The test works on a copy, so the caller's result keeps its next hop until a member has
	// matched.
	r.nh = nh;
	c = rt6_exception_lookup(&r, &fl6->daddr, &fl6->saddr);
	if (c && ipv6_addr_same(&c->gateway_addr, gw)) {
		*exc = c;
		return true;
	}
	return false;
}

struct rt6_redirect_member_arg {
	struct fib6_lookup_result *res;
	const struct rt6_redirect_flow *rdfl;
	struct rt6_info **exc;
};

static int rt6_redirect_member_test(struct fib6_nh *nh, void *p)
{
	auto *arg = (struct rt6_redirect_member_arg *)p;

	if (!fib6_nh_redirect_test(arg->res, nh, &arg->rdfl->fl6, &arg->rdfl->gateway, arg->exc))
		return 0;
	arg->res->nh = nh;
	return 1;
}

// Searches one table for the route whose router sent the redirect, from the most specific node
// upwards. Returns a held entry: the matching exception clone, an entry for the matching route, or
// the no-route entry.
static struct rt6_info *ip6_table_redirect_sender(struct net_namespace *net, struct fib6_table *table,
						  struct flowi6 *fl6, const struct sk_buff *, int)
{
	auto *rdfl = container_of(fl6, struct rt6_redirect_flow, fl6);
	struct fib6_lookup_result res = {};
	struct rt6_info *ret = nullptr;
	struct fib6_info *rt;
	struct fib6_node *fn;

	rcu_read_lock();
	fn = fib6_node_lookup(&table->root, &fl6->daddr, &fl6->saddr);
	for (;;) {
		for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next)) {
			res.f6i = rt;
			res.nh = nullptr;
			if (fib6_entry_expired_now(rt))
				continue;
			// Leaves rt non-null, which the test after the inner loop reads as a reject route and
			// ends the search. When the list merely runs out, rt is null and the search steps back
			// to a less specific node.
			if (rt->flags & RTF_REJECT)
				break;
			if (rt->nh) {
				struct rt6_redirect_member_arg arg = {&res, rdfl, &ret};

				if (nexthop_is_blackhole(rt->nh))
					continue;
				if (nexthop_for_each_fib6_nh(rt->nh, rt6_redirect_member_test, &arg))
					goto found;
			} else if (fib6_nh_redirect_test(&res, rt->fib6_nh, fl6, &rdfl->gateway, &ret)) {
				res.nh = rt->fib6_nh;
				goto found;
			}
		}
		if (rt)
			break;
		fn = fib6_step_back(fn, &fl6->saddr);
		if (!fn)
			break;
	}
	// A reject route, or nothing at all: the redirect is refused.
	ret = net->ipv6.ip6_entry_noroute;
	rt6_hold_or_noroute(net, &ret);
	rcu_read_unlock();
	return ret;

found:
	// ret is set only when an exception clone matched; otherwise the router is the route's own and
	// an entry is built from the result.
	if (ret) {
		rt6_hold_or_noroute(net, &ret);
	} else {
		res.result_flags = res.f6i->flags;
		res.result_type = res.f6i->type;
		ret = rt6_entry_for_result(&res);
	}
	rcu_read_unlock();
	return ret;
}

static struct rt6_info *ip6_redirect_sender_lookup(struct net_namespace *net, const struct flowi6 *fl6,
						   const struct sk_buff *skb, const struct in6_addr *gateway)
{
	struct rt6_redirect_flow rdfl;

	rdfl.fl6 = *fl6;
	rdfl.gateway = *gateway;
	return ip6_rules_route_lookup(net, &rdfl.fl6, skb, RT6_LOOKUP_F_HAS_SADDR, ip6_table_redirect_sender);
}

// The flow describes the traffic being redirected, while the gateway to test is the source of the
// redirect itself, read from the network header.
static void ip6_redirect_apply(struct sk_buff *skb, struct net_namespace *net, const struct flowi6 *fl6)
{
	const struct ipv6_header *own = (const struct ipv6_header *)skb_network_header(skb);
	struct rt6_info *rt = ip6_redirect_sender_lookup(net, fl6, skb, &own->saddr);

	rt6_entry_redirect(&rt->dst, nullptr, skb);
	dst_release(&rt->dst);
}

// skb->data must point at the packet quoted inside the redirect, and the network header at the
// redirect's own IPv6 header. The two supply the flow and the sender.
void ip6_redirect(struct sk_buff *skb, struct net_namespace *net, int oif, u32 mark, u32 uid)
{
	const struct ipv6_header *iph = (const struct ipv6_header *)skb->data;
	struct flowi6 fl6 = {};

	fl6.common.iif = 1; // the loopback device
	fl6.common.oif = oif;
	fl6.common.mark = mark;
	fl6.common.uid = uid;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = iph->vtc_flow & cpu_to_be32(IPV6_FLOWINFO_MASK);
	ip6_redirect_apply(skb, net, &fl6);
}
EXPORT_SYMBOL(ip6_redirect);

// For a redirect that quotes no packet. The flow is rebuilt from the message: its destination
// field, and as source the local address the redirect was sent to.
void ip6_redirect_no_header(struct sk_buff *skb, struct net_namespace *net, int oif)
{
	const struct ipv6_header *iph = (const struct ipv6_header *)skb_network_header(skb);
	auto *msg = (const struct rt6_redirect_msg *)skb_transport_header(skb);
	struct flowi6 fl6 = {};

	fl6.common.iif = 1; // the loopback device
	fl6.common.oif = oif;
	fl6.daddr = msg->dest;
	fl6.saddr = iph->daddr;
	// User id 0 of the namespace's owner is user id 0 here.
	fl6.common.uid = 0;
	ip6_redirect_apply(skb, net, &fl6);
}

void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	ip6_redirect(skb, sock_net(sk), sk->skc_bound_dev_if, sk->sk_mark, sk->sk_uid);
}
EXPORT_SYMBOL(ip6_sk_redirect);

/* ---- What device changes do to exceptions ---- */

void rt6_exc_mtu_update(struct fib6_nh *nh, const struct inet6_dev *idev, unsigned int mtu)
{
	struct rt6_exc_bucket *table;

	spin_lock_bh(&rt6_exc_lock);
	table = fib6_nh_exc_table(nh);
	for (int i = 0; table && i < RT6_EXC_BUCKETS; i++) {
		struct rt6_exc *e;

		hlist_for_each_entry(e, &table[i].chain, hlist) {
			struct rt6_info *rt = e->cached_entry;
			u32 cur;

			// Redirect clones carry no MTU of their own.
			if (!dst_metric_raw(&rt->dst, RTAX_MTU))
				continue;
			cur = rt->dst.ops->mtu(&rt->dst);
			// Going from 1500 to 1400, a clone at 1450 drops to 1400 and one at 1300 stays. Going
			// from 1400 to 1500, a clone at 1400 rises to 1500, while one at 1300 keeps the limit
			// learned further along the path.
			if (cur >= mtu || cur == (u32)idev->cnf.mtu) {
				u32 *p = dst_metrics_write_ptr(&rt->dst);

				if (p)
					p[RTAX_MTU - 1] = mtu;
			}
		}
	}
	spin_unlock_bh(&rt6_exc_lock);
}

// Drops the clones that route through gateway. Both flags are required because an on-link redirect
// clone also has gateway_addr filled in, with the destination itself, and must stay.
void rt6_exc_clean_tohost(struct fib6_nh *nh, const struct in6_addr *gateway)
{
	struct rt6_exc_bucket *table;

	if (!fib6_nh_exc_table(nh))
		return;
	spin_lock_bh(&rt6_exc_lock);
	table = fib6_nh_exc_table(nh);
	for (int i = 0; table && i < RT6_EXC_BUCKETS; i++) {
		struct hlist_node *tmp;
		struct rt6_exc *e;

		hlist_for_each_entry_safe(e, tmp, &table[i].chain, hlist) {
			struct rt6_info *rt = e->cached_entry;

			if ((rt->route_flags & (RTF_CACHE | RTF_GATEWAY)) == (RTF_CACHE | RTF_GATEWAY) &&
			    ipv6_addr_same(gateway, &rt->gateway_addr))
				rt6_exc_remove(table + i, e);
		}
	}
	spin_unlock_bh(&rt6_exc_lock);
}
