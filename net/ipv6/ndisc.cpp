// Neighbour discovery: the parser of message options and the neighbour
// update that every address-teaching message ends in.
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>
#include <zelvo/module.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <net/if_inet6.h>
#include <uapi/rtnetlink.h>
#include <uapi/if.h>

// Reads the options carried by neighbour discovery messages and supplies the IPv6 side of the
// generic neighbour table. A received option block goes through ndisc_parse_options, which records
// pointers into it; a link address taken from such an option can then be handed to ndisc_update,
// which changes the neighbour and tells the device. The second half fills nd_tbl, whose callbacks
// hash, compare and construct entries, the constructor choosing between address resolution, a
// derived address and direct output. ndisc_table_start has to run before the table is reachable
// through neigh_tables.
int ndisc_opt_addr_space(const struct net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;

	// The sum is address, pad and two header bytes, rounded up to a multiple of 8: a 6-byte
	// address gives 15 & ~7 = 8, a 20-byte InfiniBand address with its pad gives 31 & ~7 = 24.
	return (dev->addr_len + pad + 2 + 7) & ~7;
}

// Points into the option itself, so the result lives only as long as the message buffer. A missing
// option or one of the wrong size gives null.
const u8 *ndisc_opt_addr_data(const struct nd_opt_hdr *p, const struct net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;

	// nd_opt_len counts units of 8 bytes. The size must match exactly, so a 6-byte address is
	// accepted only with a length of 1; a longer option is refused too.
	if (!p || p->nd_opt_len * 8 != ndisc_opt_addr_space(dev))
		return nullptr;
	return (const u8 *)(p + 1) + pad;
}

// The device's callback can add types to the fixed list but cannot remove one, since it is asked
// only after the list has failed to match.
static bool ndisc_is_useropt(const struct net_device *dev, u8 type)
{
	if (type == ND_OPT_PREFIX_INFO || type == ND_OPT_RDNSS || type == ND_OPT_DNSSL ||
	    type == ND_OPT_CAPTIVE_PORTAL || type == ND_OPT_PREF64)
		return true;
	return dev->nd_ops && dev->nd_ops->is_useropt && dev->nd_ops->is_useropt(dev, type);
}

// Fills ndopts with pointers into opt; nothing is copied, so the buffer must outlive ndopts. Null
// means a malformed block, and ndopts may then hold the options met before the fault. An empty
// block succeeds with every pointer null.
struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts)
{
	auto *nd_opt = (struct nd_opt_hdr *)opt;

	if (!nd_opt || opt_len < 0 || !ndopts)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	while (opt_len) {
		int l;

		// The length byte may be read only once a whole option header is known to be left.
		if (opt_len < (int)sizeof(struct nd_opt_hdr))
			return nullptr;
		l = nd_opt->nd_opt_len << 3;
		// A zero length would never advance the loop, and one beyond opt_len would step past the
		// block. With 24 bytes left, lengths 1 and 2 take 8 and then 16 and end exactly at 0.
		if (opt_len < l || l == 0)
			return nullptr;
		// An option the device claims skips both the array and the user option range below.
		if (dev->nd_ops && dev->nd_ops->parse_options && dev->nd_ops->parse_options(dev, nd_opt, ndopts))
			goto next;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_NONCE:
		case ND_OPT_REDIRECT_HDR:
			// A repeated option is ignored: the first one counts.
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			// The array keeps the first prefix option while this pointer moves on to the last, so
			// a reader can walk from one to the other. Options of other types may lie between
			// them.
			ndopts->nd_opts_pi_end = nd_opt;
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		default:
			break;
		}
		// Runs apart from the switch because a type can belong to both: a prefix option is stored
		// above and also counts here. The first and last matches bound the range.
		if (ndisc_is_useropt(dev, nd_opt->nd_opt_type)) {
			ndopts->nd_useropts_end = nd_opt;
			if (!ndopts->nd_useropts)
				ndopts->nd_useropts = nd_opt;
		}
	next:
		opt_len -= l;
		nd_opt = (struct nd_opt_hdr *)((u8 *)nd_opt + l);
	}
	return ndopts;
}
EXPORT_SYMBOL(ndisc_parse_options);

// The neighbour is updated first, so the device callback sees the entry with its new address and
// state already applied.
void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts)
{
	neigh_update(neigh, lladdr, new_state, flags, 0);
	if (dev->nd_ops && dev->nd_ops->update)
		dev->nd_ops->update(dev, neigh, flags, icmp6_type, ndopts);
}

/* ---- The neighbour-discovery table ---- */

static u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	const u32 *k = (const u32 *)pkey;
	// Starting from the device pointer lets the same address on two interfaces, common for
	// link-local ones, hash differently.
	u32 h = (u32)(unsigned long)dev;

	for (int i = 0; i < 4; i++)
		h = (h ^ k[i]) * hash_rnd[i];
	return h;
}

static bool ndisc_key_eq(const struct neighbour *n, const void *pkey) { return !memcmp(n->key, pkey, 16); }

// All of ff00::/8 is multicast; ndisc_constructor makes the same test on the first byte.
static int ndisc_is_multicast(const void *pkey) { return ((const u8 *)pkey)[0] == 0xff; }

// Solicitations are not sent yet: an unresolved neighbour waits with its
// queued packets until something teaches its address or it times out.
static void ndisc_solicit(struct neighbour *, struct sk_buff *) {}

static void ndisc_error_report(struct neighbour *, struct sk_buff *) {}

static const struct neigh_ops ndisc_generic_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

// Used when the device can cache link headers: even the connected path stays on
// neigh_resolve_output, unlike in the generic set.
static const struct neigh_ops ndisc_hh_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

static const struct neigh_ops ndisc_direct_ops = {
	.family = AF_INET6,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

// Derives the link address for a multicast group without asking anyone: on Ethernet
// ff02::1:ff12:3456 becomes 33:33:ff:12:34:56. Other device types fall back to their broadcast
// address, or get -EINVAL if they have none.
int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, const struct net_device *dev)
{
	switch (dev->type) {
	case 1: /* Ethernet */
	case 6: /* IEEE 802 */
	case 774: /* FDDI */
		buf[0] = 0x33;
		buf[1] = 0x33;
		memcpy(buf + 2, &addr->s6_addr[12], 4);
		return 0;
	default:
		if (dev->flags & IFFLAG_BROADCAST) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

// Prepares a new entry whose key and device are already set. It fails with -EINVAL when the device
// has no IPv6 state.
int ndisc_constructor(struct neighbour *neigh)
{
	auto *addr = (const struct in6_addr *)neigh->key;
	struct net_device *dev = neigh->dev;
	bool is_multicast = addr->s6_addr[0] == 0xff;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (idev->nd_parms && idev->nd_parms != neigh->parms) {
		struct neigh_parms *old = neigh->parms;

		// The new reference is taken before the old one is dropped, and inside the RCU section
		// that keeps idev, and so its nd_parms, reachable.
		refcount_inc(&idev->nd_parms->refcnt);
		neigh->parms = idev->nd_parms;
		neigh_parms_release(&nd_tbl, old);
	}
	rcu_read_unlock();

	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	// Without link headers there is no address to resolve, so packets go straight to the device.
	if (!dev->header_ops) {
		neigh->state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	// Tested before the device flags, so a group gets its mapped address even on a loopback or
	// point-to-point device.
	if (is_multicast) {
		neigh->state = NUD_NOARP;
		ndisc_mc_map(addr, neigh->ha, dev);
	} else if (dev->flags & (IFFLAG_NOARP | IFFLAG_LOOPBACK)) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFFLAG_LOOPBACK)
			neigh->type = RTN_LOCAL;
	} else if (dev->flags & IFFLAG_POINTOPOINT) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
	// Needs both state and ops settled. The NUD_NOARP entries above count as valid and start on
	// the connected path; a plain unicast entry starts on the resolving one.
	neigh->output = (neigh->state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.key_len = 16,
	.protocol = htons(0x86DD),
	.hash = ndisc_hash,
	.key_eq = ndisc_key_eq,
	.constructor = ndisc_constructor,
	.key_is_multicast = ndisc_is_multicast,
	.name = "ndisc_cache",
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

// Default parameters, by index: probes, times in ticks, queue lengths.
static const int nd_parms_defaults[NEIGH_VAR_DATA_MAX] = {
	3,	       /* multicast probes */
	3,	       /* unicast probes */
	0,	       /* application probes */
	0,	       /* multicast re-probes */
	1 * HZ,	       /* retransmission time */
	30 * HZ,       /* base reachable time */
	5 * HZ,	       /* delay before the first probe */
	5 * HZ,	       /* probe interval of managed entries */
	60 * HZ,       /* stale entry collection time */
	212992,	       /* queue bytes */
	64,	       /* proxy queue length */
	1 * HZ,	       /* anycast delay */
	(8 * HZ) / 10, /* proxy delay */
	0,	       /* lock time */
};

// A second call does nothing once the slot is filled. The defaults are copied before
// neigh_table_init gets the table.
void ndisc_table_start(void)
{
	if (neigh_tables[NEIGH_ND_TABLE])
		return;
	memcpy(nd_tbl.parms.values, nd_parms_defaults, sizeof(nd_parms_defaults));
	nd_tbl.parms.table = &nd_tbl;
	nd_tbl.parms.reachable_time = 30 * HZ;
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
}

/* ---- least form until IPv6 output lands ---- */

#include <net/icmpv6.h>
#include <net/drop_reasons.h>

// Nothing answers neighbour discovery yet: the message is dropped by the caller.
enum skb_drop_reason ndisc_rcv(struct sk_buff *) { return DROP_REASON_NOT_SPECIFIED; }
void ndisc_send_redirect(struct sk_buff *, const struct in6_addr *) {}
