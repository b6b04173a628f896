// ARP. Least forms until its packets are built: a request has nobody to
// answer it yet, so none is sent.
// The table itself is in place, so that the IPv4 routes can ask for the
// state of their gateways' entries.
#include <net/arp.h>
#include <net/neighbour.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/byteorder.h>
#include <zelvo/jiffies.h>
#include <uapi/socket_numbers.h>

void arp_send(int, int, __be32, struct net_device *, __be32, const unsigned char *, const unsigned char *,
	      const unsigned char *)
{
}

// A device going down takes its entries with it.
int arp_ifdown(struct net_device *dev) { return neigh_ifdown(&arp_tbl, dev); }

// No entry is learned before ARP's packets are built, so none is found.
int arp_invalidate(struct net_device *, __be32, bool) { return -ENXIO; }

/* ---- The ARP table ---- */

// Entries are keyed by the IPv4 address; on loopback and point-to-point
// devices there is one entry per device, keyed 0.
static u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key;

	memcpy(&key, pkey, 4);
	return neigh_ipv4_hash(key, dev, hash_rnd[0]);
}

static bool arp_key_eq(const struct neighbour *neigh, const void *pkey) { return !memcmp(neigh->key, pkey, 4); }

// Until ARP's packets are built no request leaves, and a packet that found
// no answer is dropped.
static void arp_solicit(struct neighbour *, struct sk_buff *) {}
static void arp_error_report(struct neighbour *, struct sk_buff *skb) { kfree_skb(skb); }

static const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static int arp_constructor(struct neighbour *neigh)
{
	neigh->ops = &arp_generic_ops;
	neigh->output = neigh->ops->output;
	return 0;
}

static void parp_redo(struct sk_buff *skb) { kfree_skb(skb); }

static int arp_is_multicast(const void *pkey)
{
	u32 key;

	memcpy(&key, pkey, 4);
	return (ntohl(key) & 0xf0000000u) == 0xe0000000u;
}

struct neigh_table arp_tbl = {
	.family = AF_INET,
	.key_len = 4,
	.hash = arp_hash,
	.key_eq = arp_key_eq,
	.constructor = arp_constructor,
	.proxy_redo = parp_redo,
	.key_is_multicast = arp_is_multicast,
	.name = "arp_cache",
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

// The default parameter set, by index: probes, times in ticks, queue lengths.
static const int arp_parms_defaults[NEIGH_VAR_DATA_MAX] = {
	3,	 /* multicast probes */
	3,	 /* unicast probes */
	0,	 /* application probes */
	0,	 /* multicast re-probes */
	1 * HZ,	 /* retransmission time */
	30 * HZ, /* base reachable time */
	5 * HZ,	 /* delay before the first probe */
	5 * HZ,	 /* probe interval of managed entries */
	60 * HZ, /* stale entry collection time */
	180224,	 /* queue bytes */
	64,	 /* proxy queue length */
	1 * HZ,	 /* anycast delay */
	(8 * HZ) / 10, /* proxy delay */
	1 * HZ,	 /* lock time */
};

void arp_init(void)
{
	memcpy(arp_tbl.parms.values, arp_parms_defaults, sizeof(arp_parms_defaults));
	arp_tbl.parms.table = &arp_tbl;
	arp_tbl.parms.reachable_time = 30 * HZ;
	// Entries resolve next hops of IPv4 packets.
	arp_tbl.protocol = htons(0x0800);
	neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
}
