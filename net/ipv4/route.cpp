// IPv4 routes: the route layer's start-up, the identification values of
// outgoing packets, the per-namespace peer bases, and least forms of the
// lookups that the forwarding information base will answer. Until then no
// device carries IPv4 configuration, so an input lookup fails as it does
// for such a device and a route's source address is not known.
#include <net/route.h>
#include <net/ip.h>
#include <net/inetpeer.h>
#include <net/in_device.h>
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
	return 0;
}

void ip_layer_setup(void)
{
	ip_route_setup();
	inet_peer_setup();
	devinet_init();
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
