// Route attribute blocks and their next hops: building them from a route
// configuration with every attribute checked, sharing equal ones, the
// three hash tables that find them, route messages, and path selection
// with the next-hop state kept in step with devices and addresses.
#include <net/ip_fib.h>
#include <net/nexthop.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/in_device.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/l3mdev.h>
#include <net/lwtunnel.h>
#include <net/tcp_cong.h>
#include <net/ipv6_service.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rculist.h>
#include <zelvo/spinlock.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/hash.h>
#include <zelvo/log2.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <uapi/socket_numbers.h>
#include <uapi/if.h>

// Keeps route attribute blocks that several routes can share, under two counts: fib_treeref for
// the routes using a block and fib_clntref for its memory. fib_create_info builds and validates a
// block from a configuration, then drops it for an equal existing one or links it into the hashes.
// When the last tree reference goes, fib_info_release unlinks the block, and the memory follows
// after an RCU grace period. Lookups end in fib_select_path, which settles next hop and source
// address. Device and address events find their blocks through the hashes and update the flags
// that path selection relies on. Hash links change under fib_info_lock.
static DEFINE_SPINLOCK(fib_info_lock);
// Found by attributes and by preferred source. Both tables have fib_info_hash_size buckets and are
// replaced together; until the first block is created they are null and the size is 0.
static struct hlist_head *fib_info_hash;
static struct hlist_head *fib_info_laddrhash;
static unsigned int fib_info_hash_size;
static unsigned int fib_info_hash_bits;
static unsigned int fib_info_cnt;

#define DEVINDEX_HASHBITS 8
#define DEVINDEX_HASHSIZE (1U << DEVINDEX_HASHBITS)
// Links next hops, not blocks: a block appears here once for each of its next hops that has a
// device. Walkers that work on whole blocks must therefore skip repeats.
static struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

unsigned int fib_info_count(void) { return fib_info_cnt; }

static inline struct netns_fib *fib_ns(struct net_namespace *net) { return &net->ipv4.fib; }

/* What the FIB reads of a device's IPv4 state. */
static bool fib_dev_has_ipv4(const struct net_device *dev) { return __in_dev_get_rtnl(dev) != nullptr; }

// False without a device or without IPv4 state on it. The state is fetched with the RCU accessor,
// so the caller must keep it from going away.
bool fib_dev_ignores_linkdown(const struct net_device *dev)
{
	const struct in_device *in_dev;

	if (!dev)
		return false;
	in_dev = __in_dev_get_rcu(dev);
	return in_dev && IN_DEV_OR_ALL(in_dev, IN4CONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

/*
 * The state of the neighbour entry of a next hop's gateway, or -1 when
 * there is none: IPv4 gateways in the ARP table once it is set up; IPv6
 * gateways have no table before the IPv6 module.
 */
static int fib_gw_neigh_state(const struct fib_nh_common *nhc)
{
	struct neighbour *n;
	int state;

	// The hash table pointer is null until the ARP table is set up, and a lookup before that would
	// have nothing to search.
	if (nhc->nhc_gw_family != AF_INET || !READ_ONCE(arp_tbl.hashtab))
		return -1;
	n = neigh_lookup(&arp_tbl, &nhc->nhc_gw.ipv4, nhc->nhc_dev);
	if (!n)
		return -1;
	// The state is copied before the reference from the lookup is dropped, since the entry may go
	// once it is released.
	state = READ_ONCE(n->state);
	neigh_release(n);
	return state;
}

// The route cache's per-next-hop routes: released with the next hop.
static void fib_nhc_free_cached_routes(struct fib_nh_common *nhc)
{
	if (nhc->nhc_pcpu_rth_output) {
		struct ipv4_route *rt = *nhc->nhc_pcpu_rth_output;

		if (rt)
			dst_release(&rt->dst);
		free_percpu(nhc->nhc_pcpu_rth_output);
		nhc->nhc_pcpu_rth_output = nullptr;
	}
	if (nhc->nhc_rth_input) {
		dst_release(&nhc->nhc_rth_input->dst);
		nhc->nhc_rth_input = nullptr;
	}
}

// Runs after the grace period, when lookups that still held the block under RCU are done. A block
// uses either a shared next-hop object, of which it drops one reference, or its own next-hop
// array, which it tears down entry by entry.
static void free_fib_info_rcu(struct callback_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);

	if (fi->nh) {
		nexthop_put(fi->nh);
	} else {
		for (int i = 0; i < fi->fib_nhs; i++)
			fib_nh_teardown(fi->fib_net, &fi->fib_nh[i]);
	}
	ip_fib_metrics_put(fi->fib_metrics);
	kfree(fi);
}

void free_fib_info(struct fib_info *fi)
{
	// A block whose fib_dead is still 0 may be linked in the hashes, and freeing it would leave
	// them pointing at released memory. It is kept and a warning is logged.
	if (fi->fib_dead == 0) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	call_rcu(&fi->rcu, free_fib_info_rcu);
}

void fib_nh_common_release(struct fib_nh_common *nhc)
{
	if (nhc->nhc_dev)
		netdev_ref_put(nhc->nhc_dev);
	nhc->nhc_dev = nullptr;
	// Route entries made through the next hop hold their own references.
	lwtstate_put(nhc->nhc_lwtstate);
	nhc->nhc_lwtstate = nullptr;
	fib_nhc_free_cached_routes(nhc);
	fnhe_free_table(nhc);
}

// Counterpart of fib_nh_setup: a nonzero class was counted there and is uncounted here, and the
// device, encapsulation and cached routes are given up.
void fib_nh_teardown(struct net_namespace *net, struct fib_nh *fib_nh)
{
	if (fib_nh->nh_tclassid)
		fib_ns(net)->fib_num_tclassid_users--;
	fib_nh_common_release(&fib_nh->nh_common);
}

// Drops one tree reference; a null block is accepted. The last one undoes fib_info_link step by
// step: the same conditions on preferred source, next-hop object and device decide which lists the
// block is on, so a change in one function needs the same change in the other.
void fib_info_release(struct fib_info *fi)
{
	spin_lock_bh(&fib_info_lock);
	if (fi && refcount_dec_and_test(&fi->fib_treeref)) {
		hlist_del(&fi->fib_hash);
		fib_info_cnt--;
		if (fi->fib_prefsrc)
			hlist_del(&fi->fib_lhash);
		if (fi->nh) {
			list_del(&fi->nh_list);
		} else {
			for (int i = 0; i < fi->fib_nhs; i++) {
				struct fib_nh *nh = &fi->fib_nh[i];

				// Routes of error types such as blackhole have a next hop without a device, which
				// was not put in the device hash.
				if (!nh->fib_nh_dev)
					continue;
				hlist_del(&nh->nh_hash);
			}
		}
		// Must come before the final put, because free_fib_info refuses a block that is not marked
		// dead.
		WRITE_ONCE(fi->fib_dead, 1);
		fib_info_put(fi);
	}
	spin_unlock_bh(&fib_info_lock);
}

static inline unsigned int fib_devindex_hashfn(unsigned int val) { return hash_32(val, DEVINDEX_HASHBITS); }

static struct hlist_head *fib_info_devhash_bucket(const struct net_device *dev)
{
	// Interface numbers repeat between namespaces, so the namespace's salt is mixed in. Different
	// devices can still share a bucket, which is why walkers compare the device pointer as well.
	u32 val = (u32)dev->ifindex ^ dev_net(dev)->hash_salt;

	return &fib_info_devhash[fib_devindex_hashfn(val)];
}

// Folds higher bits into the low ones the mask keeps; the size must be a power of two. With 16
// buckets, 0x80 becomes 0x80 ^ 0x01 = 0x81 and lands in bucket 1, where the mask alone would give
// 0.
static unsigned int fib_info_hashfn_result(unsigned int val)
{
	unsigned int mask = fib_info_hash_size - 1;

	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

// Mixes the attributes that a block and a configuration have in common, so both lookups start from
// the same value. One next hop, protocol 2, scope 253, no source and priority 0 give 1 ^ 0x2FD =
// 0x2FC.
static unsigned int fib_info_hashfn_1(int nhs, u8 protocol, u8 scope, u32 prefsrc, u32 priority)
{
	return (unsigned int)nhs ^ (((u32)protocol << 8) | scope) ^ prefsrc ^ priority;
}

// Must stay in step with fib_find_info_nh, which computes the same value from a configuration.
// Fields that differ between equal blocks, such as link state flags, must stay out, or duplicates
// would go unnoticed.
static unsigned int fib_info_hashfn(struct fib_info *fi)
{
	unsigned int val = fib_info_hashfn_1(fi->fib_nhs, fi->fib_protocol, fi->fib_scope, (u32)fi->fib_prefsrc,
					     fi->fib_priority);

	if (fi->nh) {
		val ^= fib_devindex_hashfn(fi->nh->id);
	} else {
		// XOR makes the hash independent of next-hop order, though nh_comp still compares position
		// by position.
		for (int i = 0; i < fi->fib_nhs; i++)
			val ^= fib_devindex_hashfn(fi->fib_nh[i].fib_nh_oif);
	}
	return fib_info_hashfn_result(val);
}

static struct hlist_head *fib_info_laddrhash_bucket(const struct net_namespace *net, __be32 val)
{
	u32 slot = hash_32((u32)val ^ net->hash_salt, fib_info_hash_bits);

	return &fib_info_laddrhash[slot];
}

// Returns 0 when the next hops are equal. The arrays are walked by the first block's count, so the
// caller must have checked that both counts agree, as fib_find_info does.
static int nh_comp(struct fib_info *fi, struct fib_info *ofi)
{
	// Next-hop objects are compared by identity; a block using an object never equals one with its
	// own next hops.
	if (fi->nh || ofi->nh)
		return fi->nh == ofi->nh ? 0 : -1;

	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh *nh = &fi->fib_nh[i];
		const struct fib_nh *onh = &ofi->fib_nh[i];

		// Flags within RTNH_COMPARE_MASK are left out of the comparison, so a difference in those
		// alone does not split otherwise equal blocks.
		if (nh->fib_nh_oif != onh->fib_nh_oif || nh->fib_nh_gw_family != onh->fib_nh_gw_family ||
		    nh->fib_nh_scope != onh->fib_nh_scope || nh->fib_nh_weight != onh->fib_nh_weight ||
		    nh->nh_tclassid != onh->nh_tclassid || lwtunnel_cmp_encap(nh->fib_nh_lws, onh->fib_nh_lws) ||
		    ((nh->fib_nh_flags ^ onh->fib_nh_flags) & ~RTNH_COMPARE_MASK))
			return -1;
		if (nh->fib_nh_gw_family == AF_INET && nh->fib_nh_gw4 != onh->fib_nh_gw4)
			return -1;
		if (nh->fib_nh_gw_family == AF_INET6 && memcmp(&nh->fib_nh_gw6, &onh->fib_nh_gw6, 16))
			return -1;
	}
	return 0;
}

// Looks for a block by configuration and next-hop id, which saves building one just to compare it.
// The caller holds fib_info_lock and takes its tree reference before letting go.
static struct fib_info *fib_find_info_nh(struct net_namespace *net, const struct fib_config *cfg)
{
	unsigned int hash;
	struct fib_info *fi;

	if (!fib_info_hash_size)
		return nullptr;
	// The next-hop count is 0 here because fib_create_info gives blocks with a next-hop object an
	// empty array.
	hash = fib_info_hashfn_1(0, cfg->fc_protocol, cfg->fc_scope, (u32)cfg->fc_prefsrc, cfg->fc_priority);
	hash ^= fib_devindex_hashfn(cfg->fc_nh_id);
	hash = fib_info_hashfn_result(hash);

	hlist_for_each_entry(fi, &fib_info_hash[hash], fib_hash) {
		if (fi->fib_net != net)
			continue;
		if (!fi->nh || fi->nh->id != cfg->fc_nh_id)
			continue;
		if (cfg->fc_protocol == fi->fib_protocol && cfg->fc_scope == fi->fib_scope &&
		    cfg->fc_prefsrc == fi->fib_prefsrc && cfg->fc_priority == fi->fib_priority &&
		    cfg->fc_type == fi->fib_type && cfg->fc_table == fi->fib_tb_id &&
		    !((cfg->fc_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK))
			return fi;
	}
	return nullptr;
}

// Finds a linked block equal to a fully built one. Hash, namespace and count are checked first,
// then the attributes and metrics, and nh_comp last, as it has to walk the arrays.
static struct fib_info *fib_find_info(struct fib_info *nfi)
{
	struct hlist_head *head;
	struct fib_info *fi;

	if (!fib_info_hash_size)
		return nullptr;
	head = &fib_info_hash[fib_info_hashfn(nfi)];
	hlist_for_each_entry(fi, head, fib_hash) {
		if (fi->fib_net != nfi->fib_net)
			continue;
		if (fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
		    nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
		    nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
		    memcmp(nfi->fib_metrics->metrics, fi->fib_metrics->metrics, sizeof(u32) * RTAX_MAX) == 0 &&
		    !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) && nh_comp(fi, nfi) == 0)
			return fi;
	}
	return nullptr;
}

static struct hlist_head *fib_info_hash_alloc(unsigned int bytes)
{
	// Zeroed memory is a table of empty lists, so the buckets need no further set-up.
	return (struct hlist_head *)kvzalloc(bytes, GFP_KERNEL);
}

// Moves the blocks to larger tables and frees the old ones. The whole move runs under
// fib_info_lock, so no block is linked or released halfway through.
static void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash,
			       unsigned int new_size)
{
	struct hlist_head *old_info_hash, *old_laddrhash;
	unsigned int old_size = fib_info_hash_size;
	unsigned int i;

	spin_lock_bh(&fib_info_lock);
	old_info_hash = fib_info_hash;
	old_laddrhash = fib_info_laddrhash;
	// Size and bits change first because the hash functions read them: the loops below must
	// compute buckets for the new tables while walking old_size buckets of the old ones.
	fib_info_hash_size = new_size;
	fib_info_hash_bits = ilog2(new_size);

	for (i = 0; i < old_size; i++) {
		struct hlist_head *head = &fib_info_hash[i];
		struct hlist_node *n;
		struct fib_info *fi;

		hlist_for_each_entry_safe(fi, n, head, fib_hash) {
			// The node is relinked without being unlinked, which works because the safe iterator
			// has already read its successor and the old table is thrown away.
			hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
		}
	}
	// The pointers switch before the second loop, since fib_info_laddrhash_bucket picks its bucket
	// from the global table. The first loop still needed the old fib_info_hash and indexes the new
	// one directly.
	fib_info_hash = new_info_hash;
	fib_info_laddrhash = new_laddrhash;

	for (i = 0; i < old_size; i++) {
		struct hlist_head *lhead = &old_laddrhash[i];
		struct hlist_node *n;
		struct fib_info *fi;

		hlist_for_each_entry_safe(fi, n, lhead, fib_lhash) {
			hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(fi->fib_net, fi->fib_prefsrc));
		}
	}
	spin_unlock_bh(&fib_info_lock);

	kvfree(old_info_hash);
	kvfree(old_laddrhash);
}

// Doubles the two block hashes when the blocks reach the bucket count; a failed growth keeps the old ones.
static void fib_info_hash_grow(void)
{
	unsigned int new_size;
	struct hlist_head *new_info_hash, *new_laddrhash;

	// At the start both numbers are 0, so the first block triggers the first allocation of 16
	// buckets; the 17th block then grows them to 32.
	if (fib_info_cnt < fib_info_hash_size)
		return;
	new_size = fib_info_hash_size ? fib_info_hash_size << 1 : 16;
	new_info_hash = fib_info_hash_alloc(new_size * sizeof(struct hlist_head));
	new_laddrhash = fib_info_hash_alloc(new_size * sizeof(struct hlist_head));
	if (!new_info_hash || !new_laddrhash) {
		// One of the two may have been allocated; kvfree accepts null for the other. The old
		// tables stay in use with longer chains.
		kvfree(new_info_hash);
		kvfree(new_laddrhash);
		return;
	}
	fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
}

// Sets up what IPv4 and other families' next hops share: the per-CPU slot for cached output routes
// and an optional encapsulation. On failure the slot is freed and cleared again, so the caller has
// nothing to release from this step.
int fib_nh_common_init(struct net_namespace *net, struct fib_nh_common *nhc, struct nlattr *encap, u16 encap_type,
		       void *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	nhc->nhc_pcpu_rth_output = (struct ipv4_route **)__alloc_percpu_gfp(sizeof(struct ipv4_route *),
									 alignof(struct ipv4_route *), gfp_flags);
	if (!nhc->nhc_pcpu_rth_output)
		return -ENOMEM;

	if (encap) {
		struct lwtunnel_state *lwtstate = nullptr;
		int err;

		if (encap_type == LWTUNNEL_ENCAP_NONE) {
			nl_set_err_msg(extack, "LWT encap type not specified");
			err = -EINVAL;
			goto lwt_failure;
		}
		err = lwtunnel_build_state(net, encap_type, encap, nhc->nhc_family, cfg, &lwtstate, extack);
		if (err)
			goto lwt_failure;
		nhc->nhc_lwtstate = lwtstate;
		return 0;
lwt_failure:
		free_percpu(nhc->nhc_pcpu_rth_output);
		nhc->nhc_pcpu_rth_output = nullptr;
		return err;
	}
	return 0;
}

// Copies one next hop's settings from a configuration without judging them; device and scope are
// settled later by fib_nh_validate or, for host scope, in fib_create_info. fib_nh_teardown
// releases what is acquired here.
int fib_nh_setup(struct net_namespace *net, struct fib_nh *nh, struct fib_config *cfg, int nh_weight,
		 struct netlink_ext_ack *extack)
{
	int err;

	nh->nh_common.nhc_family = AF_INET;
	err = fib_nh_common_init(net, &nh->nh_common, cfg->fc_encap, cfg->fc_encap_type, cfg, GFP_KERNEL, extack);
	if (err)
		return err;

	nh->fib_nh_oif = cfg->fc_oif;
	nh->fib_nh_gw_family = cfg->fc_gw_family;
	if (cfg->fc_gw_family == AF_INET)
		nh->fib_nh_gw4 = cfg->fc_gw4;
	else if (cfg->fc_gw_family == AF_INET6)
		nh->fib_nh_gw6 = cfg->fc_gw6;

	nh->fib_nh_flags = cfg->fc_flags;
	nh->nh_tclassid = cfg->fc_flow;
	if (nh->nh_tclassid)
		fib_ns(net)->fib_num_tclassid_users++;
	nh->fib_nh_weight = nh_weight;
	return 0;
}

// The gateway of a multipath record: RTA_GATEWAY or RTA_VIA, never both.
static int fib_gw_from_attrs(struct nlattr *nla, struct nlattr *nlav, u8 *family, __be32 *gw4, struct in6_addr *gw6,
			     struct netlink_ext_ack *extack)
{
	if (nla && nlav) {
		nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
		return -EINVAL;
	}
	if (nla) {
		if (nla_len(nla) < 4) {
			nl_set_err_msg(extack, "Invalid IPv4 address in RTA_GATEWAY");
			return -EINVAL;
		}
		*gw4 = nla_get_in_addr(nla);
		*family = *gw4 ? AF_INET : 0;
		return 0;
	}
	if (nlav) {
		const struct rtvia *via = (const struct rtvia *)nla_data(nlav);
		int alen = nla_len(nlav);

		if (alen < (int)offsetof(struct rtvia, rtvia_addr)) {
			nl_set_err_msg(extack, "Invalid attribute in RTA_VIA");
			return -EINVAL;
		}
		// What remains after the family field must be exactly one address: an 18-byte attribute
		// leaves 16 for IPv6, a 6-byte one leaves 4 for IPv4.
		alen -= offsetof(struct rtvia, rtvia_addr);
		switch (via->rtvia_family) {
		case AF_INET:
			if (alen != 4) {
				nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
				return -EINVAL;
			}
			memcpy(gw4, via->rtvia_addr, 4);
			*family = AF_INET;
			return 0;
		case AF_INET6:
			if (alen != 16) {
				nl_set_err_msg(extack, "Invalid IPv6 address in RTA_VIA");
				return -EINVAL;
			}
			memcpy(gw6, via->rtvia_addr, 16);
			*family = AF_INET6;
			return 0;
		default:
			nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
			return -EINVAL;
		}
	}
	// With neither attribute the outputs are untouched, so callers must have zeroed them.
	return 0;
}

// Counts the records in a multipath attribute. 0 stands for failure, either because there was no
// usable record or because bytes were left over, and the caller rejects both.
static int fib_count_nexthops(struct rtnexthop *rtnh, int remaining, struct netlink_ext_ack *extack)
{
	int nhs = 0;

	while (rtnh_ok(rtnh, remaining)) {
		nhs++;
		rtnh = rtnh_next(rtnh, &remaining);
	}
	// Leftover bytes are a malformed request.
	if (remaining > 0) {
		nl_set_err_msg(extack, "Invalid nexthop configuration - extra data after nexthops");
		nhs = 0;
	}
	return nhs;
}

// Fills the next-hop array from the multipath records, one private configuration per record. On an
// error part way through, the entries already set up are left to the caller, whose free path tears
// down the whole array.
static int fib_get_nhs(struct fib_info *fi, struct rtnexthop *rtnh, int remaining, struct fib_config *cfg,
		       struct netlink_ext_ack *extack)
{
	struct net_namespace *net = fi->fib_net;
	struct fib_config fib_cfg;
	struct fib_nh *nh;
	int ret;

	for (int i = 0; i < fi->fib_nhs; i++) {
		int attrlen;

		nh = &fi->fib_nh[i];
		// Cleared for each record, so a gateway, class or encapsulation of one next hop does not
		// carry over to the next.
		memset(&fib_cfg, 0, sizeof(fib_cfg));

		if (!rtnh_ok(rtnh, remaining)) {
			nl_set_err_msg(extack, "Invalid nexthop configuration - extra data after nexthop");
			return -EINVAL;
		}
		if (rtnh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
			nl_set_err_msg(extack, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN");
			return -EINVAL;
		}

		// The low eight flag bits belong to the next hop and come from its record; the higher ones
		// are taken from the route.
		fib_cfg.fc_flags = (cfg->fc_flags & ~0xFF) | rtnh->rtnh_flags;
		fib_cfg.fc_oif = rtnh->rtnh_ifindex;

		attrlen = rtnh_attrlen(rtnh);
		if (attrlen > 0) {
			struct nlattr *attrs = RTNH_DATA(rtnh);
			struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
			struct nlattr *nlav = nla_find(attrs, attrlen, RTA_VIA);

			ret = fib_gw_from_attrs(nla, nlav, &fib_cfg.fc_gw_family, &fib_cfg.fc_gw4, &fib_cfg.fc_gw6,
						extack);
			if (ret)
				return ret;

			nla = nla_find(attrs, attrlen, RTA_FLOW);
			if (nla) {
				if (nla_len(nla) < 4) {
					nl_set_err_msg(extack, "Invalid RTA_FLOW");
					return -EINVAL;
				}
				fib_cfg.fc_flow = nla_get_u32(nla);
			}

			fib_cfg.fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
			nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
			if (nla && nla_len(nla) >= 2)
				fib_cfg.fc_encap_type = nla_get_u16(nla);
		}

		// The record stores the weight minus one: a value of 0 means weight 1, and 255 means 256.
		ret = fib_nh_setup(net, nh, &fib_cfg, rtnh->rtnh_hops + 1, extack);
		if (ret)
			return ret;
		rtnh = rtnh_next(rtnh, &remaining);
	}

	// A request may give device, gateway or class beside the multipath list. They are taken to
	// describe the first next hop, and a contradiction is refused rather than resolved in favour
	// of one side.
	nh = &fi->fib_nh[0];
	if (cfg->fc_oif && nh->fib_nh_oif != cfg->fc_oif) {
		nl_set_err_msg(extack, "Nexthop device index does not match RTA_OIF");
		return -EINVAL;
	}
	if (cfg->fc_gw_family) {
		if (cfg->fc_gw_family != nh->fib_nh_gw_family ||
		    (cfg->fc_gw_family == AF_INET && nh->fib_nh_gw4 != cfg->fc_gw4) ||
		    (cfg->fc_gw_family == AF_INET6 && memcmp(&nh->fib_nh_gw6, &cfg->fc_gw6, 16))) {
			nl_set_err_msg(extack, "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA");
			return -EINVAL;
		}
	}
	if (cfg->fc_flow && nh->nh_tclassid != cfg->fc_flow) {
		nl_set_err_msg(extack, "Nexthop class id does not match RTA_FLOW");
		return -EINVAL;
	}
	return 0;
}

// IPv6 judges an IPv6 gateway: its next-hop set-up finds the device the gateway lies on.
static int fib_nh_validate_v6_gw(struct net_namespace *net, u32 table, struct fib_nh *nh,
				 struct netlink_ext_ack *extack)
{
	struct fib6_route_request cfg = {};
	struct fib6_nh fib6_nh = {};
	int err;

	// A temporary IPv6 next hop is set up just to learn the device, then released again.
	cfg.table = table;
	cfg.flags = nh->fib_nh_flags | RTF_GATEWAY;
	cfg.ifindex = nh->fib_nh_oif;
	cfg.gateway = nh->fib_nh_gw6;
	err = ipv6_stub->fib6_nh_init(net, &fib6_nh, &cfg, GFP_KERNEL, extack);
	if (!err) {
		nh->fib_nh_dev = fib6_nh.common.nhc_dev;
		// The IPv4 next hop takes its own device reference before the temporary one is released,
		// so the device stays held throughout.
		netdev_ref_hold(nh->fib_nh_dev);
		nh->fib_nh_oif = nh->fib_nh_dev->ifindex;
		nh->fib_nh_scope = RT_SCOPE_LINK;
		ipv6_stub->fib6_nh_release(&fib6_nh);
	}
	return err;
}

// Checks an IPv4 gateway and finds its device. On-link gateways are accepted on the named device
// without a route to them; others must be reachable through an existing route, which supplies
// device and scope. Once a device is stored it is held, even when the result is an error, and the
// teardown drops that reference.
static int fib_nh_validate_v4_gw(struct net_namespace *net, struct fib_nh *nh, u32 table, u8 scope,
				 struct netlink_ext_ack *extack)
{
	struct net_device *dev;
	struct fib_result res;
	int err = 0;

	if (nh->fib_nh_flags & RTNH_F_ONLINK) {
		unsigned int addr_type;

		// A next hop must have a narrower scope than its route. On-link next hops get link scope,
		// so a route of link scope or narrower cannot use them.
		if (scope >= RT_SCOPE_LINK) {
			nl_set_err_msg(extack, "Nexthop has invalid scope");
			return -EINVAL;
		}
		dev = __dev_get_by_index(net, nh->fib_nh_oif);
		if (!dev) {
			nl_set_err_msg(extack, "Nexthop device required for onlink");
			return -ENODEV;
		}
		if (!(dev->flags & IFFLAG_UP)) {
			nl_set_err_msg(extack, "Nexthop device is not up");
			return -ENETDOWN;
		}
		// The gateway must be a plain unicast address as seen from this device; one of our own or
		// a broadcast address is refused.
		addr_type = inet_addr_type_dev_table(net, dev, nh->fib_nh_gw4);
		if (addr_type != RTN_UNICAST) {
			nl_set_err_msg(extack, "Nexthop has invalid gateway");
			return -EINVAL;
		}
		if (!netif_carrier_ok(dev))
			nh->fib_nh_flags |= RTNH_F_LINKDOWN;
		nh->fib_nh_dev = dev;
		netdev_ref_hold(dev);
		nh->fib_nh_scope = RT_SCOPE_LINK;
		return 0;
	}

	rcu_read_lock();
	{
		struct flowi4 fl4 = {};

		fl4.daddr = nh->fib_nh_gw4;
		// The gateway is looked up one scope narrower than the route, and at least at link scope.
		// A universe route (0) gives 1, raised to 253, so the gateway must be directly connected;
		// a link route (253) gives 254, allowing just local addresses. This keeps gateways from
		// resolving through other gateways.
		fl4.flowi4_scope = (u8)(scope + 1) > RT_SCOPE_LINK ? (u8)(scope + 1) : RT_SCOPE_LINK;
		fl4.flowi4_oif = nh->fib_nh_oif;
		// Interface 1 is the loopback device, which marks the lookup as one for locally generated
		// traffic.
		fl4.flowi4_iif = 1;

		// A table of its own is searched first, accepting link-down next hops.
		if (table && table != RT_TABLE_MAIN) {
			struct fib_table *tbl = fib_table_get(net, table);

			if (tbl)
				err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
			// A missing table or a miss in it is not final: the ordinary lookup gets its turn and
			// its result decides.
			if (!tbl || err)
				err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
		} else {
			err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
		}
		if (err) {
			nl_set_err_msg(extack, "Nexthop has invalid gateway");
			goto out;
		}
	}

	err = -EINVAL;
	if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
		nl_set_err_msg(extack, "Nexthop has invalid gateway");
		goto out;
	}
	// Scope and interface come from the route that was found, so a next hop configured without an
	// interface ends up bound to a concrete one.
	nh->fib_nh_scope = res.scope;
	nh->fib_nh_oif = res.nhc->nhc_oif;
	nh->fib_nh_dev = dev = res.nhc->nhc_dev;
	if (!dev) {
		nl_set_err_msg(extack, "No egress device for nexthop gateway");
		goto out;
	}
	netdev_ref_hold(dev);
	if (!netif_carrier_ok(dev))
		nh->fib_nh_flags |= RTNH_F_LINKDOWN;
	// A down device fails the route, whereas a missing carrier just marks the next hop, so a route
	// can be added before the cable is plugged in.
	err = (dev->flags & IFFLAG_UP) ? 0 : -ENETDOWN;
out:
	rcu_read_unlock();
	return err;
}

// A next hop without a gateway reaches its destinations directly, so the configured interface is
// needed and must be up and have IPv4 state.
static int fib_nh_validate_nogw(struct net_namespace *net, struct fib_nh *nh, struct netlink_ext_ack *extack)
{
	struct net_device *dev;

	if (nh->fib_nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
		nl_set_err_msg(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
		return -EINVAL;
	}
	dev = __dev_get_by_index(net, nh->fib_nh_oif);
	if (!dev || !fib_dev_has_ipv4(dev))
		return -ENODEV;
	if (!(dev->flags & IFFLAG_UP)) {
		nl_set_err_msg(extack, "Device for nexthop is not up");
		return -ENETDOWN;
	}
	nh->fib_nh_dev = dev;
	netdev_ref_hold(dev);
	// Host scope marks the absence of a further hop; fib_select_default later insists on link
	// scope when it looks for gateways.
	nh->fib_nh_scope = RT_SCOPE_HOST;
	if (!netif_carrier_ok(dev))
		nh->fib_nh_flags |= RTNH_F_LINKDOWN;
	return 0;
}

// Resolves the next hop's device according to its gateway family; family 0 means directly
// connected. On success the next hop holds a device reference and has its scope set.
int fib_nh_validate(struct net_namespace *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack)
{
	if (nh->fib_nh_gw_family == AF_INET)
		return fib_nh_validate_v4_gw(net, nh, table, scope, extack);
	if (nh->fib_nh_gw_family == AF_INET6)
		return fib_nh_validate_v6_gw(net, table, nh, extack);
	return fib_nh_validate_nogw(net, nh, extack);
}

// A preferred source must be one of ours in the route's table (or the local table), unless the route is that address.
static bool fib_valid_prefsrc(struct fib_config *cfg, __be32 fib_prefsrc)
{
	u32 tb_id = cfg->fc_table;
	bool rc = true;

	// A local route whose destination equals the preferred source is let through unchecked,
	// because the address may become local through this very route and a lookup would not find it
	// yet.
	if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fib_prefsrc != cfg->fc_dst) {
		// Our own addresses live in the local table, so a route in the main table is checked
		// there. A route in table 100 is checked in table 100 first and in the local table after
		// that.
		if (tb_id == RT_TABLE_MAIN)
			tb_id = RT_TABLE_LOCAL;
		rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, tb_id) == RTN_LOCAL;
		if (!rc && tb_id != RT_TABLE_LOCAL)
			rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, RT_TABLE_LOCAL) == RTN_LOCAL;
	}
	return rc;
}

// Makes a finished block visible in the hashes, with one tree reference for the route being
// created and one reference for the block's memory. Preferred source and devices must be final by
// now, since they choose the buckets that fib_info_release unlinks from.
static void fib_info_link(struct fib_info *fi)
{
	spin_lock_bh(&fib_info_lock);
	refcount_set(&fi->fib_treeref, 1);
	refcount_set(&fi->fib_clntref, 1);
	fib_info_cnt++;
	hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
	if (fi->fib_prefsrc)
		hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(fi->fib_net, fi->fib_prefsrc));
	if (fi->nh) {
		list_add(&fi->nh_list, &fi->nh->fi_list);
	} else {
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nh = &fi->fib_nh[i];

			if (!nh->fib_nh_dev)
				continue;
			hlist_add_head(&nh->nh_hash, fib_info_devhash_bucket(nh->fib_nh_dev));
		}
	}
	spin_unlock_bh(&fib_info_lock);
}

// Returns a block with a tree reference for the caller, new or shared, or an ERR_PTR. The checks
// run from cheap ones on the bare configuration to those that need the next hops set up; past the
// allocation, errors leave through the failure labels so that what was acquired is released.
struct fib_info *fib_create_info(struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	int err;
	struct fib_info *fi = nullptr;
	struct nexthop *nh = nullptr;
	struct fib_info *ofi;
	int nhs = 1;
	struct net_namespace *net = cfg->fc_nlinfo.nl_net;

	if (cfg->fc_type > RTN_MAX)
		goto err_inval;

	// Larger scope values are narrower. The route type sets the widest scope it may have, and a
	// configuration asking for a wider one is refused.
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
		nl_set_err_msg(extack, "Invalid scope");
		goto err_inval;
	}

	if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
		nl_set_err_msg(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
		goto err_inval;
	}

	// With a next-hop id and no metrics given, an existing block can be reused before anything is
	// allocated. The reference is taken under the lock, so the block cannot be released between
	// finding it and using it.
	if (cfg->fc_nh_id) {
		if (!cfg->fc_mx) {
			spin_lock_bh(&fib_info_lock);
			fi = fib_find_info_nh(net, cfg);
			if (fi)
				refcount_inc(&fi->fib_treeref);
			spin_unlock_bh(&fib_info_lock);
			if (fi)
				return fi;
		}
		nh = nexthop_find_by_id(net, cfg->fc_nh_id);
		if (!nh) {
			nl_set_err_msg(extack, "Nexthop id does not exist");
			goto err_inval;
		}
		nhs = 0;
	} else if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len, extack);
		if (nhs == 0)
			goto err_inval;
	}

	// Growth comes before the block is built, and a failed one is tolerated as long as a table
	// exists. Without a first table there is nowhere to link the block, so creation fails.
	fib_info_hash_grow();
	if (!fib_info_hash_size)
		return (struct fib_info *)ERR_PTR(-ENOBUFS);

	// The next hops follow the block in the same allocation. The zeroing matters too: the failure
	// path tears down entries that may not have been set up yet.
	fi = (struct fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
	if (!fi)
		return (struct fib_info *)ERR_PTR(-ENOBUFS);

	fi->fib_metrics = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
	if (IS_ERR(fi->fib_metrics)) {
		err = (int)PTR_ERR(fi->fib_metrics);
		// Freed directly, as the metrics pointer holds an error code here that the regular free
		// path would try to release.
		kfree(fi);
		return (struct fib_info *)ERR_PTR(err);
	}

	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_type = cfg->fc_type;
	fi->fib_tb_id = cfg->fc_table;
	fi->fib_nhs = nhs;
	INIT_LIST_HEAD(&fi->nh_list);

	if (nh) {
		// The object can be on its way out although it was found by id. The pointer is stored
		// after the reference is gained, so the failure path does not drop one that was never
		// taken.
		if (!nexthop_get(nh)) {
			nl_set_err_msg(extack, "Nexthop has been deleted");
			err = -EINVAL;
		} else {
			err = 0;
			fi->nh = nh;
		}
	} else {
		for (int i = 0; i < fi->fib_nhs; i++)
			fi->fib_nh[i].nh_parent = fi;
		if (cfg->fc_mp)
			err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg, extack);
		else
			err = fib_nh_setup(net, fi->fib_nh, cfg, 1, extack);
	}
	if (err != 0)
		goto failure;

	// Types that answer with an error, such as unreachable or prohibit, forward nothing, so
	// next-hop details are refused and validation is skipped.
	if (fib_props[cfg->fc_type].error) {
		if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
			nl_set_err_msg(extack, "Gateway, device and multipath can not be specified for this route type");
			goto err_inval_fi;
		}
		goto link_it;
	}
	switch (cfg->fc_type) {
	case RTN_UNICAST:
	case RTN_LOCAL:
	case RTN_BROADCAST:
	case RTN_ANYCAST:
	case RTN_MULTICAST:
		break;
	default:
		nl_set_err_msg(extack, "Invalid route type");
		goto err_inval_fi;
	}

	// Only host scope (254) and wider make sense for a route; 255 means nowhere.
	if (cfg->fc_scope > RT_SCOPE_HOST) {
		nl_set_err_msg(extack, "Invalid scope");
		goto err_inval_fi;
	}

	if (fi->nh) {
		err = nexthop_check_ipv4_route(fi->nh, cfg->fc_scope, extack);
		if (err)
			goto failure;
	} else if (cfg->fc_scope == RT_SCOPE_HOST) {
		struct fib_nh *nh0 = fi->fib_nh;

		// A local address: one next hop on the configured device, no gateway.
		if (nhs != 1) {
			nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
			goto err_inval_fi;
		}
		if (nh0->fib_nh_gw_family) {
			nl_set_err_msg(extack, "Route with host scope can not have a gateway");
			goto err_inval_fi;
		}
		// Nowhere is narrower than host, which keeps the next hop below its route.
		// fib_nh_sync_down_dev also uses this scope to spare local addresses unless forced.
		nh0->fib_nh_scope = RT_SCOPE_NOWHERE;
		nh0->fib_nh_dev = __dev_get_by_index(net, nh0->fib_nh_oif);
		err = -ENODEV;
		if (!nh0->fib_nh_dev)
			goto failure;
		netdev_ref_hold(nh0->fib_nh_dev);
	} else {
		int linkdown = 0;

		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			err = fib_nh_validate(net, nexthop_nh, cfg->fc_table, cfg->fc_scope, extack);
			if (err != 0)
				goto failure;
			if (nexthop_nh->fib_nh_flags & RTNH_F_LINKDOWN)
				linkdown++;
		}
		// The route as a whole counts as link-down just when none of its next hops has a carrier;
		// one of two being down leaves it usable.
		if (linkdown == fi->fib_nhs)
			fi->fib_flags |= RTNH_F_LINKDOWN;
	}

	if (fi->fib_prefsrc && !fib_valid_prefsrc(cfg, fi->fib_prefsrc)) {
		nl_set_err_msg(extack, "Invalid prefsrc address");
		goto err_inval_fi;
	}

	if (!fi->nh) {
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			// Caches the source address now, so that lookups need not search the device's address
			// list.
			fib_nhc_refresh_saddr(net, &nexthop_nh->nh_common, fi->fib_scope);
			if (nexthop_nh->fib_nh_gw_family == AF_INET6)
				fi->fib_nh_is_v6 = true;
		}
		// Needs the flags from validation, because dead and ignored link-down next hops get no
		// share of the hash range.
		fib_info_rebalance(fi);
	}

link_it:
	// Equality can be judged just now, after validation has filled in interfaces and scopes that
	// take part in the comparison.
	ofi = fib_find_info(fi);
	if (ofi) {
		// An equal block exists: this one was never visible, and goes.
		fi->fib_metrics = fi->fib_metrics;
		WRITE_ONCE(fi->fib_dead, 1);
		free_fib_info(fi);
		refcount_inc(&ofi->fib_treeref);
		return ofi;
	}

	fib_info_link(fi);
	return fi;

err_inval_fi:
	err = -EINVAL;
failure:
	// Set so that free_fib_info accepts the block; it was not linked, so there is nothing to
	// remove from the hashes.
	WRITE_ONCE(fi->fib_dead, 1);
	free_fib_info(fi);
	return (struct fib_info *)ERR_PTR(err);
err_inval:
	return (struct fib_info *)ERR_PTR(-EINVAL);
}

// Tells whether a block fits a delete or change request: 0 for a fit, 1 for a mismatch, a negative
// error for a malformed request. Attributes the request leaves out are not compared, so an empty
// request fits every block with its own next hops.
int fib_nh_match(struct net_namespace *, struct fib_config *cfg, struct fib_info *fi, struct netlink_ext_ack *extack)
{
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;

	if (cfg->fc_nh_id) {
		if (fi->nh && cfg->fc_nh_id == fi->nh->id)
			return 0;
		return 1;
	}
	if (fi->nh) {
		// A block using a next-hop object is not matched by device, gateway or multipath details;
		// the request must give the id or leave the next hop out.
		if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp)
			return 1;
		return 0;
	}

	if (cfg->fc_oif || cfg->fc_gw_family) {
		struct fib_nh *nh = fi->fib_nh;

		// A given encapsulation is not compared: the gateway and device name the path.
		if (cfg->fc_flow && cfg->fc_flow != nh->nh_tclassid)
			return 1;
		if ((cfg->fc_oif && cfg->fc_oif != nh->fib_nh_oif) ||
		    (cfg->fc_gw_family && cfg->fc_gw_family != nh->fib_nh_gw_family))
			return 1;
		if (cfg->fc_gw_family == AF_INET && cfg->fc_gw4 != nh->fib_nh_gw4)
			return 1;
		if (cfg->fc_gw_family == AF_INET6 && memcmp(&cfg->fc_gw6, &nh->fib_nh_gw6, 16))
			return 1;
		return 0;
	}

	if (!cfg->fc_mp)
		return 0;

	{
		struct rtnexthop *rtnh = cfg->fc_mp;
		int remaining = cfg->fc_mp_len;

		// Records and next hops are compared in order, so the same paths listed in another order
		// do not fit. Too few records count as a malformed request.
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nh = &fi->fib_nh[i];
			int attrlen;

			if (!rtnh_ok(rtnh, remaining))
				return -EINVAL;
			if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->fib_nh_oif)
				return 1;

			attrlen = rtnh_attrlen(rtnh);
			if (attrlen > 0) {
				struct nlattr *attrs = RTNH_DATA(rtnh);
				struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
				struct nlattr *nlav = nla_find(attrs, attrlen, RTA_VIA);
				u8 family = 0;
				__be32 gw4 = 0;
				struct in6_addr gw6 = {};
				int err;

				err = fib_gw_from_attrs(nla, nlav, &family, &gw4, &gw6, extack);
				if (err)
					return err;
				if (nla) {
					if (nh->fib_nh_gw_family != AF_INET || gw4 != nh->fib_nh_gw4)
						return 1;
				} else if (nlav) {
					if (family != nh->fib_nh_gw_family)
						return 1;
					if (family == AF_INET && gw4 != nh->fib_nh_gw4)
						return 1;
					if (family == AF_INET6 && memcmp(&gw6, &nh->fib_nh_gw6, 16))
						return 1;
				}

				nla = nla_find(attrs, attrlen, RTA_FLOW);
				if (nla) {
					if (nla_len(nla) < 4) {
						nl_set_err_msg(extack, "Invalid RTA_FLOW");
						return -EINVAL;
					}
					if (nla_get_u32(nla) != nh->nh_tclassid)
						return 1;
				}
			}
			rtnh = rtnh_next(rtnh, &remaining);
		}
	}
	return 0;
}

// True when each metric named in the request has the same value in the block; metrics the block
// has beyond those do not matter.
bool fib_metrics_match(struct fib_config *cfg, struct fib_info *fi)
{
	struct nlattr *nla;
	int remaining;

	if (!cfg->fc_mx)
		return true;

	nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 fi_val, val;

		if (!type)
			continue;
		if (type > RTAX_MAX)
			return false;

		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];
			bool ecn_ca = false;

			nla_strscpy(tmp, nla, sizeof(tmp));
			// The congestion control name is turned into its key, since the block stores the key
			// in place of the name.
			val = tcp_ca_get_key_by_name(tmp, &ecn_ca);
		} else {
			if (nla_len(nla) != sizeof(u32))
				return false;
			val = nla_get_u32(nla);
		}

		// Types start at 1 and the array at 0, hence the shift by one. Type 0 was skipped above,
		// so the index cannot go below 0.
		fi_val = fi->fib_metrics->metrics[type - 1];
		// This feature bit is internal bookkeeping for the congestion control and not something a
		// request sets, so it is masked out before comparing.
		if (type == RTAX_FEATURES)
			fi_val &= ~DST_FEATURE_ECN_CA;
		if (fi_val != val)
			return false;
	}
	return true;
}

// Whether a device's routes with a link-down next hop are to be ignored.
static bool fib_nhc_dev_ignores_linkdown(const struct fib_nh_common *nhc)
{
	if (nhc->nhc_family == AF_INET6)
		return true;	// No IPv6 record exists in this system: always.
	return fib_dev_ignores_linkdown(nhc->nhc_dev);
}

// Writes a next hop's gateway, device and encapsulation and gathers its flags for the caller to
// store. skip_oif is for multipath records, which carry the interface in their header.
int fib_nexthop_info(struct sk_buff *skb, const struct fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
		     bool skip_oif)
{
	if (nhc->nhc_flags & RTNH_F_DEAD)
		*flags |= RTNH_F_DEAD;

	if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
		*flags |= RTNH_F_LINKDOWN;
		// A link-down next hop on a device told to ignore such routes is not used for traffic, so
		// it is reported as dead too, although its own flags do not say so.
		if (fib_nhc_dev_ignores_linkdown(nhc))
			*flags |= RTNH_F_DEAD;
	}

	switch (nhc->nhc_gw_family) {
	case AF_INET:
		if (nla_put_in_addr(skb, RTA_GATEWAY, nhc->nhc_gw.ipv4))
			goto nla_put_failure;
		break;
	case AF_INET6:
		// An IPv4 route cannot put an IPv6 address into RTA_GATEWAY, so it goes into RTA_VIA with
		// its family: 16 address bytes plus 2 for the family.
		if (rt_family != AF_INET6) {
			int alen = sizeof(struct in6_addr);
			struct nlattr *nla;
			struct rtvia *via;

			nla = nla_reserve(skb, RTA_VIA, alen + 2);
			if (!nla)
				goto nla_put_failure;
			via = (struct rtvia *)nla_data(nla);
			via->rtvia_family = AF_INET6;
			memcpy(via->rtvia_addr, &nhc->nhc_gw.ipv6, alen);
		} else if (nla_put(skb, RTA_GATEWAY, 16, &nhc->nhc_gw.ipv6) < 0) {
			goto nla_put_failure;
		}
		break;
	}

	*flags |= (nhc->nhc_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD | RTNH_F_TRAP));

	if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, nhc->nhc_dev->ifindex))
		goto nla_put_failure;
	if (nhc->nhc_lwtstate && lwtunnel_fill_encap(skb, nhc->nhc_lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
		goto nla_put_failure;
	return 0;

nla_put_failure:
	return -EMSGSIZE;
}

// Writes one multipath record: a fixed header followed by its attributes. Flags and length are
// filled in afterwards, because they depend on what was written.
int fib_add_nexthop(struct sk_buff *skb, const struct fib_nh_common *nhc, int nh_weight, u8 rt_family, u32 nh_tclassid)
{
	const struct net_device *dev = nhc->nhc_dev;
	struct rtnexthop *rtnh;
	unsigned char flags = 0;

	rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(*rtnh));
	if (!rtnh)
		goto nla_put_failure;

	// Stored as weight minus one, the reverse of what fib_get_nhs does.
	rtnh->rtnh_hops = nh_weight - 1;
	rtnh->rtnh_ifindex = dev ? dev->ifindex : 0;

	if (fib_nexthop_info(skb, nhc, rt_family, &flags, true) < 0)
		goto nla_put_failure;

	rtnh->rtnh_flags = flags;

	if (nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh_tclassid))
		goto nla_put_failure;

	// Measured from the header to the current end of the message, so a reader can step over the
	// attributes to the next record.
	rtnh->rtnh_len = (u16)(skb_tail_pointer(skb) - (u8 *)rtnh);
	return 0;

nla_put_failure:
	return -EMSGSIZE;
}

static int fib_add_multipath(struct sk_buff *skb, struct fib_info *fi)
{
	struct nlattr *mp;

	mp = nla_open_plain_nest(skb, RTA_MULTIPATH);
	if (!mp)
		goto nla_put_failure;

	// A group's members stand in for the block's own array, which is empty in this case. They
	// carry no class, hence the 0.
	if (fi->nh) {
		struct nexthop_group *grp = fi->nh->nh_grp;

		for (int i = 0; i < grp->num_nh; i++) {
			struct nexthop_group_entry *nhge = &grp->nh_entries[i];

			if (fib_add_nexthop(skb, &nhge->nh->nh_info->fib_nhc, nhge->weight, AF_INET, 0) < 0)
				goto nla_put_failure;
		}
		goto mp_end;
	}

	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];

		if (fib_add_nexthop(skb, &nh->nh_common, nh->fib_nh_weight, AF_INET, nh->nh_tclassid) < 0)
			goto nla_put_failure;
	}
mp_end:
	nla_close_nest(skb, mp);
	return 0;

nla_put_failure:
	return -EMSGSIZE;
}

// Writes one route message. When the buffer is too small the partial message is cancelled and
// -EMSGSIZE returned, so a dump can continue in a fresh buffer.
int fib_route_fill(struct sk_buff *skb, u32 portid, u32 seq, int event, const struct fib_rt_info *fri, unsigned int flags)
{
	unsigned int nhs = fri->fi->nh ? nexthop_num_path(fri->fi->nh) : (unsigned int)fri->fi->fib_nhs;
	struct fib_info *fi = fri->fi;
	u32 tb_id = fri->tb_id;
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = fri->dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = fri->dscp;
	// The header field has eight bits. Larger table ids show RT_TABLE_COMPAT there, and the full
	// number is in RTA_TABLE.
	rtm->rtm_table = tb_id < 256 ? tb_id : RT_TABLE_COMPAT;
	if (nla_put_u32(skb, RTA_TABLE, tb_id))
		goto nla_put_failure;
	rtm->rtm_type = fri->type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = fi->fib_scope;
	rtm->rtm_protocol = fi->fib_protocol;

	if (rtm->rtm_dst_len && nla_put_in_addr(skb, RTA_DST, fri->dst))
		goto nla_put_failure;
	if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
		goto nla_put_failure;
	if (rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0)
		goto nla_put_failure;
	if (fi->fib_prefsrc && nla_put_in_addr(skb, RTA_PREFSRC, fi->fib_prefsrc))
		goto nla_put_failure;

	if (fi->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, fi->nh->id))
			goto nla_put_failure;
		if (nexthop_is_blackhole(fi->nh))
			rtm->rtm_type = RTN_BLACKHOLE;
		// Without compatibility mode the id is enough and readers fetch the object themselves;
		// with it the paths are written out as well, for readers that do not know next-hop ids.
		if (!READ_ONCE(fib_ns(fi->fib_net)->sysctl_nexthop_compat_mode))
			goto offload;
	}

	if (nhs == 1) {
		const struct fib_nh_common *nhc = fi->nh ? nexthop_fib_nhc(fi->nh, 0) : &fi->fib_nh[0].nh_common;
		unsigned char nh_flags = 0;

		if (fib_nexthop_info(skb, nhc, AF_INET, &nh_flags, false) < 0)
			goto nla_put_failure;
		// Replaces the block's flags set earlier: with a single path the route's state is that of
		// its next hop.
		rtm->rtm_flags = nh_flags;
		if (nhc->nhc_family == AF_INET && !fi->nh) {
			const struct fib_nh *nh = container_of(nhc, struct fib_nh, nh_common);

			if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
				goto nla_put_failure;
		}
	} else {
		if (fib_add_multipath(skb, fi) < 0)
			goto nla_put_failure;
	}

offload:
	// Added after the assignment above, which would otherwise wipe these bits out.
	if (fri->offload)
		rtm->rtm_flags |= RTM_F_OFFLOAD;
	if (fri->trap)
		rtm->rtm_flags |= RTM_F_TRAP;
	if (fri->offload_failed)
		rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Estimates the buffer for fib_route_fill, counting optional attributes whether or not they will
// be present. An attribute added there needs its size here, or fib_route_notify may run out of
// room and warn.
size_t fib_route_msg_size(const struct fib_info *fi)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */
			 + nla_total_size(4)					/* RTA_DST */
			 + nla_total_size(4)					/* RTA_PRIORITY */
			 + nla_total_size(4)					/* RTA_PREFSRC */
			 + nla_total_size(TCP_CA_NAME_MAX);			/* RTAX_CC_ALGO */
	unsigned int nhs = fi->nh ? nexthop_num_path(fi->nh) : (unsigned int)fi->fib_nhs;

	// The metrics nest: every metric as a 32-bit value.
	payload += nla_total_size(RTAX_MAX * nla_total_size(4));

	if (fi->nh)
		payload += nla_total_size(4); /* RTA_NH_ID */

	if (nhs) {
		// The multipath nest, and per path its record with gateway and flow (or gateway and interface).
		size_t nh_size = nla_total_size(sizeof(struct rtnexthop)) + nla_total_size(4) + nla_total_size(4);

		// A path takes 12 bytes for its record and 8 for each of two attributes, 28 in total;
		// three paths with the 4-byte nest header need 4 + 84 = 88.
		payload += NLA_HDRLEN + nhs * nh_size;
		// Each path's encapsulation: its nest, its type and its own attributes.
		if (!fi->nh) {
			for (int i = 0; i < fi->fib_nhs; i++) {
				struct lwtunnel_state *lws = fi->fib_nh[i].fib_nh_lws;
				if (lws)
					payload += (size_t)nla_total_size(lwtunnel_get_encap_size(lws)) +
						   (size_t)nla_total_size(2);
			}
		}
		payload = (payload + 3) & ~(size_t)3;
	}
	return payload;
}

// Builds a route message and sends it to the IPv4 route group. If it cannot be built, the group's
// listeners get the error on their sockets, so they know an event was missed and can read the
// table again.
void fib_route_notify(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, const struct nl_info *info,
		      unsigned int nlm_flags)
{
	struct fib_rt_info fri;
	struct sk_buff *skb;
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;

	skb = nlmsg_new(fib_route_msg_size(fa->fa_info), GFP_KERNEL);
	if (!skb)
		goto errout;

	fri.fi = fa->fa_info;
	fri.tb_id = tb_id;
	fri.dst = key;
	fri.dst_len = dst_len;
	fri.dscp = fa->fa_dscp;
	fri.type = fa->fa_type;
	// These marks can change while the message is being built, so each is read once into a
	// snapshot.
	fri.offload = READ_ONCE(fa->offload);
	fri.trap = READ_ONCE(fa->trap);
	fri.offload_failed = READ_ONCE(fa->offload_failed);
	err = fib_route_fill(skb, info->portid, seq, event, &fri, nlm_flags);
	if (err < 0) {
		// The size above must cover every attribute written.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
	return;
errout:
	if (err < 0)
		rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

// Path selection and next-hop state.

void fib_info_rebalance(struct fib_info *fi)
{
	int total, w;

	if (fi->nh || fi->fib_nhs < 2)
		return;

	// The total counts the same next hops as the second loop. If the two conditions differed, the
	// last bound would miss the top of the range and some hashes would find no path.
	total = 0;
	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;

		if (nhc->nhc_flags & RTNH_F_DEAD)
			continue;
		if (nhc->nhc_dev && fib_dev_ignores_linkdown(nhc->nhc_dev) && nhc->nhc_flags & RTNH_F_LINKDOWN)
			continue;
		total += nhc->nhc_weight;
	}

	w = 0;
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
		int upper_bound;

		if (nhc->nhc_flags & RTNH_F_DEAD) {
			upper_bound = -1;
		} else if (nhc->nhc_dev && fib_dev_ignores_linkdown(nhc->nhc_dev) && nhc->nhc_flags & RTNH_F_LINKDOWN) {
			upper_bound = -1;
		} else {
			// The running sum makes bounds cumulative. Weights 1 and 3 give 2^31 * 1 / 4 - 1 =
			// 536870911 and 2^31 * 4 / 4 - 1 = 2147483647, so the first takes a quarter of the
			// hashes and the last bound fits an int exactly.
			w += nhc->nhc_weight;
			// Rounded to the nearest on 64 bits; no usable path means no bound.
			upper_bound = total ? (int)((s64)(((((u64)w) << 31) + (u64)total / 2) / (u64)total) - 1) : -1;
		}
		atomic_set(&nhc->nhc_upper_bound, upper_bound);
	}
}

// Valid: reachable, stale, delay, probe, permanent or no-ARP.
#define FIB_NUD_VALID 0xde
#define FIB_NUD_REACHABLE 0x02
#define FIB_NUD_INCOMPLETE 0x01

// Judges a next hop by its gateway's neighbour state. Next hops that are not link scope or have no
// gateway count as good, there being no single neighbour to ask about.
static bool fib_good_nh(const struct fib_nh *nh)
{
	int state = FIB_NUD_REACHABLE;

	if (nh->fib_nh_scope == RT_SCOPE_LINK && nh->fib_nh_gw_family) {
		rcu_read_lock();
		state = fib_gw_neigh_state(&nh->nh_common);
		rcu_read_unlock();
		// No entry counts as valid.
		if (state < 0)
			state = FIB_NUD_REACHABLE;
	}
	return !!(state & FIB_NUD_VALID);
}

// Chooses the first next hop whose upper bound is not below the hash. With bounds 536870911 and
// 2147483647, hash 536870911 takes the first and 536870912 the second. Unusable next hops have
// bound -1, which a hash of 0 or more exceeds, so they are passed over.
void fib_select_multipath(struct fib_result *res, int hash)
{
	struct fib_info *fi = res->fi;
	struct net_namespace *net = fi->fib_net;
	bool first = false;

	if (fi->nh) {
		struct nexthop *nh = nexthop_select_path(fi->nh, hash);
		int i;

		if (!nh)
			return;
		res->nhc = &nh->nh_info->fib_nhc;
		for (i = 0; i < fi->nh->nh_grp->num_nh; i++)
			if (fi->nh->nh_grp->nh_entries[i].nh == nh)
				res->nh_sel = i;
		return;
	}

	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nexthop_nh = &fi->fib_nh[i];
		int nh_upper_bound = atomic_read(&nexthop_nh->fib_nh_upper_bound);

		if (READ_ONCE(fib_ns(net)->sysctl_fib_multipath_use_neigh)) {
			if (!fib_good_nh(nexthop_nh))
				continue;
			// Remembers the first next hop with a good neighbour. If the hash belongs to one that
			// was skipped as bad and no later bound covers it, this choice stands.
			if (!first) {
				res->nh_sel = i;
				res->nhc = &nexthop_nh->nh_common;
				first = true;
			}
		}
		if (hash > nh_upper_bound)
			continue;
		res->nh_sel = i;
		res->nhc = &nexthop_nh->nh_common;
		return;
	}
}

// Decides whether a default route should be passed over: 0 means use it, 1 means look further. A
// reachable gateway or one without a neighbour entry is used. One that is valid but unconfirmed is
// used unless it was the previous choice (order equal to dflt); then others get a try and it is
// kept as last resort. A failed one is kept just when nothing better is and it lies beyond the
// previous choice.
static int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt)
{
	const struct fib_nh_common *nhc = fi->nh ? nexthop_fib_nhc(fi->nh, 0) : &fi->fib_nh[0].nh_common;
	int state = fib_gw_neigh_state(nhc);

	if (state < 0)
		return 0;
	if (state == FIB_NUD_REACHABLE)
		return 0;
	if ((state & FIB_NUD_VALID) && order != dflt)
		return 0;
	if ((state & FIB_NUD_VALID) || (*last_idx < 0 && order > dflt && state != FIB_NUD_INCOMPLETE)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

// A chosen default route becomes the result with its first next hop.
static void fib_result_take(struct fib_result *res, struct fib_info *fi)
{
	res->fi = fi;
	res->nh_sel = 0;
	res->nhc = fi->nh ? nexthop_fib_nhc(fi->nh, 0) : &fi->fib_nh[0].nh_common;
}

// Picks among several default routes of equal standing by their gateways' neighbour state.
// fa_default on the first candidate's alias remembers the index chosen last, which lets
// fib_detect_death move away from a gateway that stopped answering. If nothing better turns up,
// the result of the lookup stays as it is.
static void fib_select_default(const struct flowi4 *flp, struct fib_result *res)
{
	struct fib_info *fi = nullptr, *last_resort = nullptr;
	struct hlist_head *fa_head = res->fa_head;
	struct fib_table *tb = res->table;
	u8 slen = 32 - res->prefixlen;
	int order = -1, last_idx = -1;
	struct fib_alias *fa, *fa1 = nullptr;
	u32 last_prio = res->fi->fib_priority;
	u8 last_dscp = 0;

	hlist_for_each_entry_rcu(fa, fa_head, fa_list) {
		struct fib_info *next_fi = fa->fa_info;
		struct fib_nh_common *nhc;

		if (fa->fa_slen != slen)
			continue;
		if (fa->fa_dscp && fa->fa_dscp != (flp->flowi4_tos & 0xfc))
			continue;
		if (fa->tb_id != tb->tb_id)
			continue;
		// Once a less preferred priority appears for the same TOS, the rest cannot compete. With a
		// nonzero TOS the walk still goes on, because entries without a TOS may follow.
		if (next_fi->fib_priority > last_prio && fa->fa_dscp == last_dscp) {
			if (last_dscp)
				continue;
			break;
		}
		if (next_fi->fib_flags & RTNH_F_DEAD)
			continue;
		last_dscp = fa->fa_dscp;
		last_prio = next_fi->fib_priority;

		if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
			continue;

		nhc = next_fi->nh ? nexthop_fib_nhc(next_fi->nh, 0) : &next_fi->fib_nh[0].nh_common;
		if (!nhc->nhc_gw_family || nhc->nhc_scope != RT_SCOPE_LINK)
			continue;

		if (!(fa->fa_state & FA_S_ACCESSED))
			fa->fa_state |= FA_S_ACCESSED;

		// The first candidate must be the route the lookup returned, otherwise the result is left
		// alone. Each later one first triggers the test of its predecessor, so fi is always the
		// candidate not yet tested and order its index.
		if (!fi) {
			if (next_fi != res->fi)
				break;
			fa1 = fa;
		} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
			fib_result_take(res, fi);
			fa1->fa_default = order;
			goto out;
		}
		fi = next_fi;
		order++;
	}

	// Order 0 means a single candidate, so there is nothing to choose from; the remembered index
	// is reset.
	if (order <= 0 || !fi) {
		if (fa1)
			fa1->fa_default = -1;
		goto out;
	}

	// The loop tests a candidate when the next one shows up, so the last is still untested here.
	if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
		fib_result_take(res, fi);
		fa1->fa_default = order;
		goto out;
	}

	// None was convincing. The last resort is used if there is one; otherwise the index becomes -1
	// and the original result remains.
	if (last_idx >= 0)
		fib_result_take(res, last_resort);
	fa1->fa_default = last_idx;
out:
	return;
}

// Picks a source address for the next hop. For IPv4 it is cached with the current address
// generation, so a later address change makes the copy outdated without having to visit each next
// hop.
__be32 fib_nhc_refresh_saddr(struct net_namespace *net, struct fib_nh_common *nhc, unsigned char scope)
{
	struct fib_nh *nh;

	if (nhc->nhc_family != AF_INET)
		return inet_select_addr(nhc->nhc_dev, 0, scope);

	nh = container_of(nhc, struct fib_nh, nh_common);
	nh->nh_saddr = inet_select_addr(nhc->nhc_dev, nh->fib_nh_gw4, scope);
	nh->nh_saddr_genid = atomic_read(&net->ipv4.dev_addr_genid);
	return nh->nh_saddr;
}

// The route's preferred source wins, then the cached address while its generation is current.
// Otherwise a new one is selected, and stored again for IPv4.
__be32 fib_result_src(struct net_namespace *net, struct fib_result *res)
{
	struct fib_nh_common *nhc = res->nhc;

	if (res->fi->fib_prefsrc)
		return res->fi->fib_prefsrc;

	if (nhc->nhc_family == AF_INET) {
		struct fib_nh *nh = container_of(nhc, struct fib_nh, nh_common);

		if (nh->nh_saddr_genid == atomic_read(&net->ipv4.dev_addr_genid))
			return nh->nh_saddr;
	}
	return fib_nhc_refresh_saddr(net, nhc, res->fi->fib_scope);
}

// Completes a lookup by choosing a next hop and then a source address. The order matters, as the
// source depends on the device that was chosen.
void fib_select_path(struct net_namespace *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *skb)
{
	// With an output interface given, the next hop the lookup found is kept; balancing could move
	// the flow to another interface.
	if (fl4->flowi4_oif)
		goto check_saddr;

	if (res->fi && ((res->fi->nh && nexthop_is_multipath(res->fi->nh)) || res->fi->fib_nhs > 1)) {
		int h = fib_multipath_hash(net, fl4, skb, nullptr);

		fib_select_multipath(res, h);
	} else if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST) {
		fib_select_default(fl4, res);
	}

check_saddr:
	if (!fl4->saddr && res->fi) {
		struct net_device *l3mdev = fl4->flowi4_l3mdev ? dev_get_by_index_rcu(net, fl4->flowi4_l3mdev) : nullptr;

		// When the flow belongs to an L3 domain but leaves through a device outside it, the source
		// comes from the domain's own device, so that replies return to the right domain.
		if (l3mdev && res->nhc->nhc_dev && l3mdev_master_ifindex_rcu(res->nhc->nhc_dev) != l3mdev->ifindex)
			fl4->saddr = inet_select_addr(l3mdev, 0, RT_SCOPE_LINK);
		else
			fl4->saddr = fib_result_src(net, res);
	}
}

// Marks next hops on a device that went down, is unregistered or lost its carrier, and returns how
// many blocks lost their last usable path. The caller can flush routes when the count is above 0.
int fib_nh_sync_down_dev(struct net_device *dev, unsigned long event, bool force)
{
	int scope = RT_SCOPE_NOWHERE;
	struct fib_info *prev_fi = nullptr;
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_nh *nh;
	int ret = 0;

	// Next hops of local addresses have scope nowhere and are spared by default. No scope equals
	// -1, so force includes them.
	if (force)
		scope = -1;

	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int dead;

		BUG_ON(!fi->fib_nhs);
		// A block has one entry per next hop in this bucket, added back to back by fib_info_link,
		// so comparing with the previous block is enough to handle it once.
		if (nh->fib_nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		dead = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			if (nexthop_nh->fib_nh_flags & RTNH_F_DEAD) {
				dead++;
			} else if (nexthop_nh->fib_nh_dev == dev && nexthop_nh->fib_nh_scope != scope) {
				switch (event) {
				case NETDEV_DOWN:
				case NETDEV_UNREGISTER:
					// Going down implies that the link is lost too, hence the fall through: down
					// sets both flags, a carrier change just the second.
					nexthop_nh->fib_nh_flags |= RTNH_F_DEAD;
					fallthrough;
				case NETDEV_CHANGE:
					nexthop_nh->fib_nh_flags |= RTNH_F_LINKDOWN;
					break;
				}
				if (nexthop_nh->fib_nh_flags & RTNH_F_DEAD ||
				    (fib_dev_ignores_linkdown(dev) && nexthop_nh->fib_nh_flags & RTNH_F_LINKDOWN)) {
					struct fib_nh_notifier_info info = { .info = {}, .fib_nh = nexthop_nh };

					call_fib4_notifiers(dev_net(dev), FIB_EVENT_NH_DEL, &info.info);
				}
				dead++;
			}
			// The device is about to vanish, so a block that refers to it must go as a whole, even
			// if its other paths would still work.
			if (event == NETDEV_UNREGISTER && nexthop_nh->fib_nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		}
		if (dead == fi->fib_nhs) {
			switch (event) {
			case NETDEV_DOWN:
			case NETDEV_UNREGISTER:
				fi->fib_flags |= RTNH_F_DEAD;
				fallthrough;
			case NETDEV_CHANGE:
				fi->fib_flags |= RTNH_F_LINKDOWN;
				break;
			}
			ret++;
		}
		// The remaining next hops take over the hash range of those just marked.
		fib_info_rebalance(fi);
	}
	return ret;
}

// Clears nh_flags on the next hops of a device that came up or regained its carrier, and returns
// the number of blocks with at least one usable path.
int fib_nh_sync_up(struct net_device *dev, unsigned char nh_flags)
{
	struct fib_info *prev_fi;
	struct hlist_head *head;
	struct fib_nh *nh;
	int ret;

	if (!(dev->flags & IFFLAG_UP))
		return 0;

	// When the device comes up with its carrier present, the link-down mark goes at the same time;
	// without a carrier it stays until a later carrier event.
	if (nh_flags & RTNH_F_DEAD) {
		unsigned int flags = dev_get_flags(dev);

		if (flags & (IFFLAG_RUNNING | IFFLAG_LOWER_UP))
			nh_flags |= RTNH_F_LINKDOWN;
	}

	prev_fi = nullptr;
	head = fib_info_devhash_bucket(dev);
	ret = 0;

	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int alive;

		BUG_ON(!fi->fib_nhs);
		if (nh->fib_nh_dev != dev || fi == prev_fi)
			continue;

		prev_fi = fi;
		alive = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			// Not affected by these flags, on whatever device, so this next hop already keeps the
			// block alive.
			if (!(nexthop_nh->fib_nh_flags & nh_flags)) {
				alive++;
				continue;
			}
			if (!nexthop_nh->fib_nh_dev || !(nexthop_nh->fib_nh_dev->flags & IFFLAG_UP))
				continue;
			if (nexthop_nh->fib_nh_dev != dev || !fib_dev_has_ipv4(dev))
				continue;
			alive++;
			nexthop_nh->fib_nh_flags &= ~nh_flags;
			// Listeners hear of a next hop when it can carry traffic again. One that is still
			// link-down on a device ignoring such routes stays unannounced.
			if (!(nexthop_nh->fib_nh_flags & RTNH_F_DEAD) &&
			    !(fib_dev_ignores_linkdown(dev) && nexthop_nh->fib_nh_flags & RTNH_F_LINKDOWN)) {
				struct fib_nh_notifier_info info = { .info = {}, .fib_nh = nexthop_nh };

				call_fib4_notifiers(dev_net(dev), FIB_EVENT_NH_ADD, &info.info);
			}
		}

		if (alive > 0) {
			fi->fib_flags &= ~nh_flags;
			ret++;
		}
		fib_info_rebalance(fi);
	}
	return ret;
}

// Marks blocks whose preferred source is the address being removed, and returns their number. Just
// the table of the device's L3 domain is considered, or main without one, since the same address
// may still exist in another domain.
int fib_info_sync_down_addr(struct net_device *dev, __be32 local)
{
	u32 tb_id = l3mdev_fib_table_rcu(dev);
	struct net_namespace *net = dev_net(dev);
	struct hlist_head *head;
	struct fib_info *fi;
	int ret = 0;

	if (!fib_info_laddrhash || local == 0)
		return 0;
	if (!tb_id)
		tb_id = RT_TABLE_MAIN;

	head = fib_info_laddrhash_bucket(net, local);
	hlist_for_each_entry(fi, head, fib_lhash) {
		if (fi->fib_net != net || fi->fib_tb_id != tb_id)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			// Records that the block died for want of its source address, which the dead flag
			// alone does not tell.
			fi->pfsrc_removed = true;
			ret++;
		}
	}
	return ret;
}

// Passes a device's new MTU to the path exceptions of its next hops. The old value goes along so
// that exceptions which followed the device can be told from those with a smaller path MTU.
void fib_nh_sync_mtu(struct net_device *dev, u32 orig_mtu)
{
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_nh *nh;

	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->fib_nh_dev == dev)
			fib_nhc_exceptions_update_mtu(&nh->nh_common, dev->mtu, orig_mtu);
	}
}

// Returns 0 when a live next hop on the device uses this gateway, otherwise -1. The lock keeps the
// bucket stable during the walk.
int fib_gw_is_known(__be32 gw, struct net_device *dev)
{
	struct hlist_head *head;
	struct fib_nh *nh;
	int ret = -1;

	spin_lock_bh(&fib_info_lock);
	head = fib_info_devhash_bucket(dev);
	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->fib_nh_dev == dev && nh->fib_nh_gw4 == gw && !(nh->fib_nh_flags & RTNH_F_DEAD)) {
			ret = 0;
			break;
		}
	}
	spin_unlock_bh(&fib_info_lock);
	return ret;
}

// Returns 0 when the main table has a live default route through this gateway and device,
// otherwise -1. Blocks using a next-hop object are not examined.
int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct fib_table *tb = fib_table_get(net, RT_TABLE_MAIN);
	struct flowi4 fl4 = {};
	struct fib_result res;
	int ret = -1;

	if (!tb)
		return -1;
	rcu_read_lock();
	// 0.0.0.0 falls under the default prefix unless a longer one holds it.
	if (fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF) == 0 && res.prefixlen == 0 && res.fa_head) {
		struct fib_alias *fa;

		hlist_for_each_entry_rcu(fa, res.fa_head, fa_list) {
			struct fib_info *fi = fa->fa_info;

			for (int i = 0; fi && !fi->nh && i < fi->fib_nhs; i++) {
				const struct fib_nh *nh = &fi->fib_nh[i];

				if (nh->fib_nh_dev == dev && nh->fib_nh_gw_family == 2 && nh->fib_nh_gw4 == gw &&
				    !(nh->fib_nh_flags & RTNH_F_DEAD)) {
					ret = 0;
					break;
				}
			}
			if (!ret)
				break;
		}
	}
	rcu_read_unlock();
	return ret;
}
