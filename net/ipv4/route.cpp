// IPv4 routes: the route layer's start-up, the identification values of
// outgoing packets, the per-namespace peer bases, and least forms of the
// lookups that the forwarding information base will answer. Until then no
// device carries IPv4 configuration, so an input lookup fails as it does
// for such a device and a route's source address is not known.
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

/* ---- Identification values ---- */

// Per bucket a counter and the jiffies of its last use; the stamps follow the counters.
static atomic_t *ip_idents;
static u32 *ip_tstamps;
static unsigned int ip_idents_mask;

// The bucket's next segs values. After an idle period the counter first
// jumps ahead by a random amount below the idle ticks, drawn by only one
// packet per tick: the stamp changes by compare-and-exchange.
static u32 ip_idents_reserve(u32 hash, int segs)
{
	u32 bucket = hash & ip_idents_mask;
	u32 *p_tstamp = ip_tstamps + bucket;
	atomic_t *p_id = ip_idents + bucket;
	u32 now = (u32)jiffies;
	u32 old = READ_ONCE(*p_tstamp);
	u32 delta = 0;

	if (old != now && cmpxchg(p_tstamp, old, now) == old)
		delta = get_random_u32_below(now - old);
	return (u32)atomic_add_return((int)((u32)segs + delta), p_id) - (u32)segs;
}

static bool siphash_key_is_zero(const siphash_key_t *key) { return !(key->key[0] | key->key[1]); }

void __ip_select_ident(struct net_namespace *net, struct ipv4_header *iph, int segs)
{
	// Two first users may both draw a key; either one serves.
	if (unlikely(siphash_key_is_zero(&net->ipv4.ip_id_key)))
		get_random_bytes(&net->ipv4.ip_id_key, sizeof(net->ipv4.ip_id_key));

	u32 hash = (u32)siphash_3u32(iph->daddr, iph->saddr, iph->protocol, &net->ipv4.ip_id_key);
	u32 id = ip_idents_reserve(hash, segs);
	iph->id = htons((u16)id);
}
EXPORT_SYMBOL(__ip_select_ident);

/* ---- Lookups ---- */

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	// No device has IPv4 configuration yet.
	return -EINVAL;
}

void ip_rt_get_source(u8 *src, struct sk_buff *skb, struct ipv4_route *rt)
{
	__be32 addr = 0;

	// An input route's answer comes from the FIB and the device's addresses: none yet.
	if (!rt->rt_is_input)
		addr = ipv4_hdr(skb)->saddr;
	memcpy(src, &addr, 4);
}

/* ---- Cache invalidation ---- */

// Cached routes compare their generation with the namespace's: a new one
// makes them all stale at their next check, and nothing walks the caches.
void rt_cache_flush(struct net_namespace *net)
{
	atomic_add(get_random_u32_below(255) + 1, &net->ipv4.rt_genid);
}
EXPORT_SYMBOL(rt_cache_flush);

#define IP_RT_ACCT_RECORDS 256
#define AF_INET_FAMILY 2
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
	spinlock_t lock;
	struct list_head head;
	// Entries moved to the blackhole device.
	struct list_head quarantine;
};
static struct rt_uncached_list *rt_uncached_lists;

static bool rt_is_expired(const struct ipv4_route *rt)
{
	return rt->rt_genid != rt_genid_ipv4(dev_net(rt->dst.dev));
}

static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	struct ipv4_route *rt = (struct ipv4_route *)dst;

	if (dst->obsolete != DST_OBSOLETE_MUST_CHECK || rt_is_expired(rt))
		return nullptr;
	return dst;
}

u32 ipv4_mtu(const struct dst_entry *dst)
{
	const struct ipv4_route *rt = (const struct ipv4_route *)dst;
	u32 mtu = rt->rt_pmtu;

	if (!mtu || time_after_eq(jiffies, rt->dst.expires))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = READ_ONCE(dst->dev->mtu);
		// A locked MTU through a gateway assumes the smallest path every host must take.
		if (rt->rt_mtu_locked && rt->rt_uses_gateway && mtu > 576)
			mtu = 576;
	}
	return min_t(u32, mtu, IPV4_MAX_PMTU);
}

u32 ipv4_default_advmss(const struct dst_entry *dst)
{
	struct net_namespace *net = dev_net(dst->dev);
	u32 mtu = ipv4_mtu(dst);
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

void rt_add_uncached_list(struct ipv4_route *rt)
{
	struct rt_uncached_list *ul = this_cpu_ptr(rt_uncached_lists);

	rt->dst.uncached_list = &ul->head;
	spin_lock_bh(&ul->lock);
	list_add_tail(&rt->dst.uncached_link, &ul->head);
	spin_unlock_bh(&ul->lock);
}

void rt_del_uncached_list(struct ipv4_route *rt)
{
	if (list_empty(&rt->dst.uncached_link) || !rt->dst.uncached_list)
		return;
	struct rt_uncached_list *ul = container_of(rt->dst.uncached_list, struct rt_uncached_list, head);

	spin_lock_bh(&ul->lock);
	list_del_init(&rt->dst.uncached_link);
	spin_unlock_bh(&ul->lock);
}

static void ipv4_dst_destroy(struct dst_entry *dst)
{
	if (dst->metrics & DST_METRICS_REFCOUNTED) {
		auto *p = container_of(dst_metrics_ptr(dst), struct dst_metric_block, metrics[0]);
		if (p != &dst_default_metrics && refcount_dec_and_test(&p->refcnt))
			kfree(p);
	}
	rt_del_uncached_list((struct ipv4_route *)dst);
}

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
			list_move(&rt->dst.uncached_link, &ul->quarantine);
		}
		spin_unlock_bh(&ul->lock);
	}
}


// The operations of IPv4 entries; output and neighbour slots join with IPv4 output and ARP.
static struct dst_ops ipv4_dst_ops = {
	.family = AF_INET_FAMILY,
	.check = ipv4_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_mtu,
	.cow_metrics = ipv4_cow_metrics,
	.destroy = ipv4_dst_destroy,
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
	.neigh_lookup = dst_void_neigh_lookup,
};

struct ipv4_route *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool noxfrm)
{
	auto *rt = (struct ipv4_route *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_MUST_CHECK,
						  noxfrm ? DST_NOXFRM : 0);
	if (!rt)
		return nullptr;
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = flags;
	rt->rt_type = type;
	rt->rt_is_input = 0;
	rt->rt_iif = 0;
	rt->rt_pmtu = 0;
	rt->rt_mtu_locked = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_gw_family = 0;
	rt->rt_gw4 = 0;
	INIT_LIST_HEAD(&rt->dst.uncached_link);
	rt->dst.uncached_list = nullptr;
	// IPv4 output and local delivery take these over when they are built.
	rt->dst.output = dst_discard_out;
	rt->dst.input = dst_discard_input;
	return rt;
}
EXPORT_SYMBOL(rt_dst_alloc);

/* ---- Route files and settings ---- */


struct rt_cache_stat *rt_cache_stat;
struct ip_rt_acct *ip_rt_acct;


int ip_rt_gc_thresh;
int ip_rt_max_size;
static int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
static int ip_rt_gc_interval = 60 * HZ;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
static int ip_rt_gc_elasticity = 8;
static int ip_min_valid_pmtu = 68;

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

	if (!write)
		return -EINVAL;
	rt_cache_flush(net);
	atomic_inc(&net->ipv4_exception_genid);
	return 0;
}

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
	struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.route_hdr);
	net->ipv4.route_hdr = nullptr;
	kfree(tbl);
}

static int rt_cache_seq_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "%-127s\n",
		   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
		   "HHUptod\tSpecDst");
	return 0;
}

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

static int route_net_init(struct net_namespace *net)
{
	net->ipv4.ip_rt_min_pmtu = 512 + 20 + 20;
	net->ipv4.ip_rt_mtu_expires = 10 * 60 * HZ;
	net->ipv4.ip_rt_min_advmss = 256;
	int err = sysctl_route_net_init(net);
	if (err)
		return err;
	err = ip_rt_do_proc_init(net);
	if (err)
		sysctl_route_net_exit(net);
	return err;
}

static void route_net_exit(struct net_namespace *net)
{
	ip_rt_do_proc_exit(net);
	sysctl_route_net_exit(net);
}

static struct pernet_operations route_files_ops = {
	.ops_link = LIST_HEAD_INIT(route_files_ops.ops_link),
	.init = route_net_init,
	.exit = route_net_exit,
};

int ip_route_files_init(void)
{
	if (!register_net_sysctl_sz(&init_net, "net/ipv4/route", ipv4_route_table, ARRAY_SIZE(ipv4_route_table)))
		return -ENOMEM;
	return register_pernet_subsys(&route_files_ops);
}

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

	net->ipv4.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

static struct pernet_operations ipv4_peers_ops = {
	.ops_link = LIST_HEAD_INIT(ipv4_peers_ops.ops_link),
	.init = ipv4_peers_init,
	.exit = ipv4_peers_exit,
};

/* ---- Start-up ---- */

int ip_route_setup(void)
{
	// One bucket per 64 KiB of memory, 2048 to 256 Ki of them.
	ip_idents = (atomic_t *)alloc_system_hash_table("IP idents", sizeof(*ip_idents) + sizeof(*ip_tstamps), 0, 16,
							HASH_ZERO, nullptr, &ip_idents_mask, 2048, 256 * 1024);
	get_random_bytes(ip_idents, (ip_idents_mask + 1) * sizeof(*ip_idents));
	ip_tstamps = (u32 *)(ip_idents + ip_idents_mask + 1);

	if (register_pernet_subsys(&ipv4_peers_ops))
		panic("IPv4: cannot set up the peer bases\n");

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
	ipv4_dst_ops.kmem_cachep = ip_dst_cache;
	ipv4_dst_blackhole_ops.kmem_cachep = ip_dst_cache;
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
	// No collection runs: the thresholds only say so.
	ipv4_dst_ops.gc_thresh = ~0u;
	ip_rt_gc_thresh = -1;
	ip_rt_max_size = INT_MAX;
	return 0;
}

void ip_layer_setup(void)
{
	ip_route_setup();
	inet_peer_setup();
}

/* ---- Multipath hashing ---- */

// Least form until the route cache's hash policies are built: every flow
// is hashed by its addresses (the layer-3 policy), unless it already
// carries a hash of its own.
int fib_multipath_hash(const struct net_namespace *, const struct flowi4 *fl4, const struct sk_buff *,
		       struct flow_keys *)
{
	u32 mhash;

	if (fl4->flowi4_multipath_hash)
		mhash = fl4->flowi4_multipath_hash;
	else
		mhash = jhash_2words((u32)fl4->saddr, (u32)fl4->daddr, 0);
	return (int)(mhash >> 1);
}
