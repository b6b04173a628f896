// The multicast database tables of a bridge: groups keyed by the whole
// group key, and the port groups of (S, G) memberships keyed by port and
// key. Forwarding reads both under RCU.
#include <zelvo/br_private.h>
#include <zelvo/string.h>
#include <zelvo/ethertype.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <zelvo/igmp.h>
#include <zelvo/jiffies.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <uapi/if_bridge.h>
#include <uapi/rtnetlink.h>

// Keeps the multicast groups of a bridge, finds them for forwarding, reports them over netlink and
// applies requests to add or delete them. br_mdb_config_init parses a request into a
// br_mdb_config, and br_mdb_add and br_mdb_del then apply it once, or once per vlan, under
// multicast_lock. Additions split into a (*, G) and an (S, G) path, and each source listed with a
// (*, G) goes through the (S, G) path again. Notifications and dumps share br_mdb_fill_info. The
// tables compare keys byte for byte, so keys built here are zeroed before they are filled.
const struct rhashtable_params br_mdb_rht_params = {
	.key_len = sizeof(struct br_ip),
	.key_offset = offsetof(struct net_bridge_mdb_entry, addr),
	.head_offset = offsetof(struct net_bridge_mdb_entry, rhnode),
	.automatic_shrinking = true,
};

// Key and hash link both lie inside the port group, so the table allocates no elements and a port
// group must leave it before its memory is freed.
const struct rhashtable_params br_sg_port_rht_params = {
	.key_len = sizeof(struct net_bridge_port_group_sg_key),
	.key_offset = offsetof(struct net_bridge_port_group, key),
	.head_offset = offsetof(struct net_bridge_port_group, rhnode),
	.automatic_shrinking = true,
};

int br_mdb_hash_init(struct net_bridge *br)
{
	int err = rhashtable_init(&br->sg_port_tbl, &br_sg_port_rht_params);
	if (err)
		return err;
	err = rhashtable_init(&br->mdb_hash_tbl, &br_mdb_rht_params);
	if (err) {
		// Undoes the first table, so a failed init leaves nothing for br_mdb_hash_fini to destroy.
		rhashtable_destroy(&br->sg_port_tbl);
		return err;
	}
	return 0;
}

// rhashtable_destroy releases the tables but not the entries linked into them, so groups and port
// groups have to be removed beforehand.
void br_mdb_hash_fini(struct net_bridge *br)
{
	rhashtable_destroy(&br->sg_port_tbl);
	rhashtable_destroy(&br->mdb_hash_tbl);
}

// Takes no reference on the result. It stays usable only as long as the caller's RCU read section
// or its hold of multicast_lock.
struct net_bridge_mdb_entry *br_mdb_ip_get(struct net_bridge *br, const struct br_ip *dst)
{
	return (struct net_bridge_mdb_entry *)rhashtable_lookup(&br->mdb_hash_tbl, dst, br_mdb_rht_params);
}

struct net_bridge_port_group *br_sg_port_find(struct net_bridge *br, const struct net_bridge_port_group_sg_key *sg_p)
{
	return (struct net_bridge_port_group *)rhashtable_lookup(&br->sg_port_tbl, sg_p, br_sg_port_rht_params);
}

// A context without a vlan is the bridge-wide one and gives false. A vlan context counts as
// disabled unless vlan snooping is on for the bridge and the vlan's own flag is set too.
static bool br_mcast_vlan_global_disabled(const struct net_bridge_mcast *brmctx)
{
	const struct net_bridge_vlan *v = brmctx->vlan;
	return v && (!br_opt_get(brmctx->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) ||
		     !(v->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED));
}

struct net_bridge_mdb_entry *br_mdb_entry_skb_get(void *ctx, struct sk_buff *skb, u16 vid)
{
	struct net_bridge_mcast *brmctx = (struct net_bridge_mcast *)ctx;
	if (!brmctx)
		return nullptr;
	struct net_bridge *br = brmctx->br;
	struct net_bridge_mdb_entry *mdb;
	struct br_ip ip;

	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED) || br_mcast_vlan_global_disabled(brmctx))
		return nullptr;
	if (BR_INPUT_SKB_CB(skb)->igmp_type)
		return nullptr;

	// The hash and the comparison cover the whole struct, so stray bytes in padding or in an
	// unused part of the address unions would make lookups miss.
	memset(&ip, 0, sizeof(ip));
	ip.proto = skb->protocol;
	ip.vid = vid;
	switch (ntohs(skb->protocol)) {
	case ETHERTYPE_IPV4:
		ip.dst.ip4 = ipv4_hdr(skb)->daddr;
		if (brmctx->multicast_igmp_version == 3) {
			ip.src.ip4 = ipv4_hdr(skb)->saddr;
			mdb = br_mdb_ip_get(br, &ip);
			if (mdb)
				return mdb;
			// Without this the last lookup would repeat the (S, G) key and a (*, G) entry would
			// not be found.
			ip.src.ip4 = 0;
		}
		break;
	case ETHERTYPE_IPV6:
		ip.dst.ip6 = ipv6_hdr(skb)->daddr;
		if (brmctx->multicast_mld_version == 2) {
			ip.src.ip6 = ipv6_hdr(skb)->saddr;
			mdb = br_mdb_ip_get(br, &ip);
			if (mdb)
				return mdb;
			memset(&ip.src.ip6, 0, sizeof(ip.src.ip6));
		}
		break;
	default:
		// Layer 2 groups are keyed by MAC address with protocol zero, so the frame's own ethertype
		// must not stay in the key.
		ip.proto = 0;
		memcpy(ip.dst.mac_addr, eth_hdr(skb)->h_dest, ETH_ADDR_LEN);
		break;
	}
	return br_mdb_ip_get(br, &ip);
}

/* ---- Replies: entries, members and router ports ---- */

static u32 br_mdb_timer_left(const struct timer_list *t)
{
	if (!timer_pending(t))
		return 0;
	// The signed difference stays right when jiffies wraps: an expiry of 5 against a jiffies value
	// 3 below the wrap gives 8. An expiry already passed gives a negative value, reported as 0.
	long left = (long)(t->expires - jiffies);
	return left > 0 ? (u32)jiffies_to_clock_t((unsigned long)left) : 0;
}

// Translates the internal flag bits to those of the reply one by one. The permanent flag is not
// among them, because br_mdb_fill_info reports it through the state field.
static u8 br_mdb_reply_flags(u8 pg_flags)
{
	u8 f = 0;
	if (pg_flags & MDB_PG_FLAGS_OFFLOAD)
		f |= BR_MDB_FLAG_OFFLOADED;
	if (pg_flags & MDB_PG_FLAGS_FAST_LEAVE)
		f |= BR_MDB_FLAG_FAST_LEAVE;
	if (pg_flags & MDB_PG_FLAGS_STAR_EXCL)
		f |= BR_MDB_FLAG_STAR_EXCL;
	if (pg_flags & MDB_PG_FLAGS_BLOCKED)
		f |= BR_MDB_FLAG_BLOCKED;
	return f;
}

// Source lists and filter modes mean something only to the source-aware protocol versions.
static bool br_mdb_shows_sources(const struct net_bridge *br, const struct br_ip *group)
{
	if (group->proto == htons(ETHERTYPE_IPV4))
		return br->multicast_ctx.multicast_igmp_version == 3;
	if (group->proto == htons(ETHERTYPE_IPV6))
		return br->multicast_ctx.multicast_mld_version == 2;
	return false;
}

// Everything but IPv6 gets the IPv4 size. That does no harm for layer 2 groups, since
// br_mdb_has_source and br_mdb_shows_sources are both false for them.
static size_t br_mdb_addr_size(const struct br_ip *group)
{
	return group->proto == htons(ETHERTYPE_IPV6) ? sizeof(struct in6_addr) : sizeof(__be32);
}

// An all-zero source address is how a key says (*, G), so it counts as having no source.
static bool br_mdb_has_source(const struct br_ip *group)
{
	if (group->proto == htons(ETHERTYPE_IPV4))
		return group->src.ip4 != 0;
	if (group->proto == htons(ETHERTYPE_IPV6)) {
		static const struct in6_addr any = {};
		return memcmp(&group->src.ip6, &any, sizeof(any)) != 0;
	}
	return false;
}

// Writes one nested item per source, all or nothing: if the skb fills up, the whole list is
// dropped and -EMSGSIZE returned, so a reader does not see a shortened list. An empty list writes
// no attribute at all.
static int br_mdb_fill_srcs(struct sk_buff *skb, const struct net_bridge_port_group *p)
{
	struct net_bridge_group_src *ent;
	struct nlattr *nest, *nest_ent;
	int len = (int)br_mdb_addr_size(&p->key.addr);

	if (hlist_empty(&p->src_list))
		return 0;
	nest = nla_open_nest(skb, BR_MDBINFO_SRC_LIST);
	if (!nest)
		return -EMSGSIZE;
	hlist_for_each_entry_rcu(ent, &p->src_list, node) {
		nest_ent = nla_open_nest(skb, BR_MDBSRC_ITEM);
		if (!nest_ent)
			goto out_cancel;
		if (nla_put(skb, BR_MDBSRC_ADDR, len, &ent->addr.src) ||
		    nla_put_u32(skb, BR_MDBSRC_TIMER, br_mdb_timer_left(&ent->timer))) {
			nla_drop_nest(skb, nest_ent);
			goto out_cancel;
		}
		nla_close_nest(skb, nest_ent);
	}
	nla_close_nest(skb, nest);
	return 0;

out_cancel:
	nla_drop_nest(skb, nest);
	return -EMSGSIZE;
}

// One member: the port group p, or the bridge itself when p is null.
static int br_mdb_fill_info(struct sk_buff *skb, const struct net_bridge_mdb_entry *mp,
			    const struct net_bridge_port_group *p)
{
	const struct net_bridge *br = mp->br;
	const struct timer_list *mtimer;
	struct br_mdb_entry e;
	struct nlattr *nest;

	// The struct is copied to the message as raw bytes, so its padding has to be zero too.
	memset(&e, 0, sizeof(e));
	if (p) {
		e.ifindex = (u32)p->key.port->dev->ifindex;
		e.state = (p->flags & MDB_PG_FLAGS_PERMANENT) ? BR_MDB_STATE_PERMANENT : BR_MDB_STATE_TEMPORARY;
		e.flags = br_mdb_reply_flags(p->flags);
		mtimer = &p->timer;
	} else {
		e.ifindex = (u32)br->dev->ifindex;
		// A host membership has no permanent flag of its own, so the state follows from the
		// protocol: layer 2 groups, with protocol zero, are permanent and IP groups temporary.
		e.state = mp->addr.proto ? BR_MDB_STATE_TEMPORARY : BR_MDB_STATE_PERMANENT;
		mtimer = &mp->timer;
	}
	e.vid = mp->addr.vid;
	if (mp->addr.proto == htons(ETHERTYPE_IPV4))
		memcpy(e.group, &mp->addr.dst.ip4, 4);
	else if (mp->addr.proto == htons(ETHERTYPE_IPV6))
		memcpy(e.group, &mp->addr.dst.ip6, 16);
	else
		memcpy(e.group, mp->addr.dst.mac_addr, ETH_ADDR_LEN);
	e.proto = mp->addr.proto;

	nest = nla_open_plain_nest(skb, BR_MDB_NEST_INFO);
	if (!nest)
		return -EMSGSIZE;
	// The entry goes first in the nest without an attribute header of its own, and the attributes
	// follow it. Readers have to step over the fixed struct before they parse the rest.
	if (nla_put_nohdr(skb, sizeof(e), &e) || nla_put_u32(skb, BR_MDBINFO_TIMER, br_mdb_timer_left(mtimer)))
		goto fail;
	if (br_mdb_has_source(&mp->addr) &&
	    nla_put(skb, BR_MDBINFO_SOURCE, (int)br_mdb_addr_size(&mp->addr), &mp->addr.src))
		goto fail;
	if (p) {
		if (nla_put_u8(skb, BR_MDBINFO_ORIGIN, p->rt_protocol))
			goto fail;
		// Sources and filter mode are written together or not at all; br_mdb_nlmsg_size makes the
		// same test and has to be kept in step.
		if (br_mdb_shows_sources(br, &mp->addr) &&
		    (br_mdb_fill_srcs(skb, p) || nla_put_u8(skb, BR_MDBINFO_MODE, p->filter_mode)))
			goto fail;
	}
	nla_close_nest(skb, nest);
	return 0;

fail:
	// Removes the half-written member, so the skb again ends where it did before this call. The
	// dump relies on this to send the members that did fit.
	nla_drop_nest(skb, nest);
	return -EMSGSIZE;
}

// Has to mirror br_mdb_fill_info attribute by attribute, because br_mdb_notify allocates exactly
// this much and an estimate that is too small turns the notification into an error. The two empty
// nests are the outer table and the entry; the member nest's header is counted with the struct it
// carries.
static size_t br_mdb_nlmsg_size(const struct net_bridge_mdb_entry *mp, const struct net_bridge_port_group *pg)
{
	size_t nlmsg_size = (size_t)nlmsg_total_size(sizeof(struct br_port_msg)) + (size_t)nla_total_size(0) * 2 +
			    (size_t)nla_total_size(sizeof(struct br_mdb_entry)) + (size_t)nla_total_size(sizeof(u32));
	size_t addr_size = br_mdb_addr_size(&mp->addr);

	if (br_mdb_has_source(&mp->addr))
		nlmsg_size += (size_t)nla_total_size((int)addr_size);
	if (!pg)
		return nlmsg_size;
	nlmsg_size += (size_t)nla_total_size(sizeof(u8));
	if (!br_mdb_shows_sources(mp->br, &mp->addr))
		return nlmsg_size;
	nlmsg_size += (size_t)nla_total_size(sizeof(u8)) + (size_t)nla_total_size(0);
	const struct net_bridge_group_src *ent;
	// Each source costs a nest header, an address and a timer: 4 + 8 + 8 = 20 bytes for IPv4 and 4
	// + 20 + 8 = 32 for IPv6.
	hlist_for_each_entry(ent, &pg->src_list, node)
		nlmsg_size += (size_t)nla_total_size(0) + (size_t)nla_total_size((int)addr_size) +
			      (size_t)nla_total_size(sizeof(u32));
	return nlmsg_size;
}

static int br_mdb_fill_msg(struct sk_buff *skb, struct net_device *dev, const struct net_bridge_mdb_entry *mp,
			   const struct net_bridge_port_group *pg, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, type, sizeof(struct br_port_msg), 0);
	struct nlattr *nest, *nest2;

	if (!nlh)
		return -EMSGSIZE;
	auto *bpm = (struct br_port_msg *)nlmsg_data(nlh);
	memset(bpm, 0, sizeof(*bpm));
	bpm->family = RTNL_FAMILY_BRIDGE;
	bpm->ifindex = (u32)dev->ifindex;
	nest = nla_open_plain_nest(skb, BR_MDB_NEST_DB);
	if (!nest)
		goto cancel;
	nest2 = nla_open_plain_nest(skb, BR_MDB_NEST_ENTRY);
	if (!nest2)
		goto cancel;
	if (br_mdb_fill_info(skb, mp, pg))
		goto cancel;
	nla_close_nest(skb, nest2);
	nla_close_nest(skb, nest);
	nlmsg_end(skb, nlh);
	return 0;

cancel:
	// Cuts the skb back to where this message began, so nests still open need no separate cleanup.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Tells the switch drivers first, then the RTNL_GROUP_MDB listeners. The deletion and addition
// paths call this with multicast_lock held, hence the atomic allocations. Nothing is returned: a
// failure only leaves an error on the listeners' sockets, so they can learn that they missed an
// event.
void br_mdb_notify(struct net_device *dev, struct net_bridge_mdb_entry *mp, struct net_bridge_port_group *pg, int type)
{
	struct net_namespace *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	br_switchdev_mdb_notify(dev, mp, pg, type);
	skb = nlmsg_new(br_mdb_nlmsg_size(mp, pg), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = br_mdb_fill_msg(skb, dev, mp, pg, type);
	if (err < 0) {
		// The skb belongs to this function until rtnl_notify takes it over, so it is freed only on
		// this path.
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_MDB, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_MDB, err);
}

// Builds a message about one router port. The port nest starts with the bare interface index, and
// the vlan attribute is written only for a nonzero vid.
static int br_rtr_fill_msg(struct sk_buff *skb, struct net_device *dev, int ifindex, u16 vid, u32 pid, u32 seq,
			   int type, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct br_port_msg), (int)flags);
	struct nlattr *nest, *port_nest;

	if (!nlh)
		return -EMSGSIZE;
	auto *bpm = (struct br_port_msg *)nlmsg_data(nlh);
	memset(bpm, 0, sizeof(*bpm));
	bpm->family = RTNL_FAMILY_BRIDGE;
	bpm->ifindex = (u32)dev->ifindex;
	nest = nla_open_plain_nest(skb, BR_MDB_NEST_ROUTER);
	if (!nest)
		goto cancel;
	port_nest = nla_open_plain_nest(skb, BR_MDBRTR_PORT);
	if (!port_nest || nla_put_nohdr(skb, sizeof(u32), &ifindex))
		goto cancel;
	if (vid && nla_put_u16(skb, BR_MDBRTR_VID, vid))
		goto cancel;
	nla_close_nest(skb, port_nest);
	nla_close_nest(skb, nest);
	nlmsg_end(skb, nlh);
	return 0;

cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void br_rtr_notify(struct net_device *dev, struct net_bridge_mcast_port *pmctx, int type)
{
	struct net_namespace *net = dev_net(dev);
	// A null pmctx stands for the bridge itself and is sent as index 0; without a vlan context the
	// vid is 0 and is left out.
	int ifindex = pmctx ? pmctx->port->dev->ifindex : 0;
	u16 vid = pmctx && pmctx->vlan ? pmctx->vlan->vid : 0;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	// The router nest's own header counts too.
	skb = nlmsg_new((size_t)nlmsg_total_size(sizeof(struct br_port_msg)) + (size_t)nla_total_size(0) +
				(size_t)nla_total_size(sizeof(u32)) + (size_t)nla_total_size(sizeof(u16)),
			GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = br_rtr_fill_msg(skb, dev, ifindex, vid, 0, 0, type, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_MDB, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_MDB, err);
}

// Gives an upper bound for br_rports_fill_info. A port on both the IPv4 and the IPv6 list is
// counted twice here but written once.
size_t br_rports_size(const struct net_bridge_mcast *brmctx)
{
	const struct net_bridge_mcast_port *pmctx;
	size_t size = (size_t)nla_total_size(0);

	rcu_read_lock();
	// 48 bytes hold the fullest port nest that br_rports_fill_info writes: 4 for its header, 4 for
	// the index and 8 for each of five attributes, namely timer, type, two address family timers
	// and vid.
	hlist_for_each_entry_rcu(pmctx, &brmctx->ip4_mc_router_list, ip4_rlist)
		size += 48;
	hlist_for_each_entry_rcu(pmctx, &brmctx->ip6_mc_router_list, ip6_rlist)
		size += 48;
	rcu_read_unlock();
	return size;
}

// Writes the router ports under one nest, or nothing when the context has no router role or both
// lists are empty. It walks the bridge's ports and not the two router lists, so a port on both
// lists yields a single nest. The port list is walked under RCU, which the caller has to hold.
int br_rports_fill_info(struct sk_buff *skb, const struct net_bridge_mcast *brmctx)
{
	struct net_bridge *br = brmctx->br;
	struct net_bridge_port *p;
	struct nlattr *nest, *port_nest;

	if (!brmctx->multicast_router ||
	    (hlist_empty(&brmctx->ip4_mc_router_list) && hlist_empty(&brmctx->ip6_mc_router_list)))
		return 0;
	nest = nla_open_plain_nest(skb, BR_MDB_NEST_ROUTER);
	if (!nest)
		return -EMSGSIZE;
	list_for_each_entry_rcu(p, &br->port_list, list) {
		struct net_bridge_mcast_port *pmctx = &p->multicast_ctx;
		// In a vlan context the router state lives in the port's vlan entry, so ports outside that
		// vlan are skipped.
		if (brmctx->vlan) {
			struct net_bridge_vlan *v = p->vlgrp ? br_vlan_find(p->vlgrp, brmctx->vlan->vid) : nullptr;
			if (!v)
				continue;
			pmctx = &v->port_mcast_ctx;
		}
		// Being linked into a router list is what makes a port a router port for that address
		// family.
		bool have_ip4 = !hlist_unhashed(&pmctx->ip4_rlist);
		bool have_ip6 = !hlist_unhashed(&pmctx->ip6_rlist);
		if (!have_ip4 && !have_ip6)
			continue;
		u32 ip4_timer = br_mdb_timer_left(&pmctx->ip4_mc_router_timer);
		u32 ip6_timer = br_mdb_timer_left(&pmctx->ip6_mc_router_timer);
		u32 ifindex = (u32)p->dev->ifindex;
		port_nest = nla_open_plain_nest(skb, BR_MDBRTR_PORT);
		// The general timer is the longer of the two. With 300 left for IPv4 and 120 for IPv6 it
		// reads 300, and the family timers below keep both values.
		if (!port_nest || nla_put_nohdr(skb, sizeof(u32), &ifindex) ||
		    nla_put_u32(skb, BR_MDBRTR_TIMER, ip4_timer > ip6_timer ? ip4_timer : ip6_timer) ||
		    nla_put_u8(skb, BR_MDBRTR_TYPE, pmctx->multicast_router) ||
		    (have_ip4 && nla_put_u32(skb, BR_MDBRTR_IP4_TIMER, ip4_timer)) ||
		    (have_ip6 && nla_put_u32(skb, BR_MDBRTR_IP6_TIMER, ip6_timer)) ||
		    (pmctx->vlan && nla_put_u16(skb, BR_MDBRTR_VID, pmctx->vlan->vid))) {
			// Dropping the outer nest also takes away the ports already written, so the section is
			// either complete or absent.
			nla_drop_nest(skb, nest);
			return -EMSGSIZE;
		}
		nla_close_nest(skb, port_nest);
	}
	nla_close_nest(skb, nest);
	return 0;
}

/* ---- Dump ---- */

// Resumes at (entry, member) from cb->words[1], cb->words[2]; the host member counts as member 0.
static int br_mdb_dump_entries(struct sk_buff *skb, struct netlink_callback *cb, struct net_bridge *br)
{
	// The s_ values say where the last pass stopped. With entry 2 and member 3 saved, entries 0
	// and 1 are skipped, entry 2 goes on at member 3 and later entries start at member 0.
	long idx = 0, s_idx = cb->words[1], pidx = 0, s_pidx = cb->words[2];
	struct net_bridge_mdb_entry *mp;
	struct nlattr *nest, *nest2;
	int err = 0;

	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		return 0;
	nest = nla_open_plain_nest(skb, BR_MDB_NEST_DB);
	if (!nest)
		return -EMSGSIZE;
	hlist_for_each_entry_rcu(mp, &br->mdb_list, mdb_node) {
		if (idx < s_idx)
			goto skip;
		nest2 = nla_open_plain_nest(skb, BR_MDB_NEST_ENTRY);
		if (!nest2) {
			err = -EMSGSIZE;
			break;
		}
		{
			bool wrote = false;
			pidx = 0;
			if (mp->host_joined) {
				if (pidx >= s_pidx) {
					if (br_mdb_fill_info(skb, mp, nullptr)) {
						err = -EMSGSIZE;
						nla_drop_nest(skb, nest2);
						goto out;
					}
					wrote = true;
				}
				pidx++;
			}
			for (struct net_bridge_port_group *p = rcu_dereference(mp->ports); p;
			     p = rcu_dereference(p->next)) {
				// Port groups without a port are passed over without being counted, so they do not
				// shift the member index.
				if (!p->key.port)
					continue;
				if (pidx >= s_pidx) {
					if (br_mdb_fill_info(skb, mp, p)) {
						err = -EMSGSIZE;
						// Members already written stay in this message and the next pass begins at
						// the one that failed. If none were written, the empty entry is removed
						// instead.
						if (wrote)
							nla_close_nest(skb, nest2);
						else
							nla_drop_nest(skb, nest2);
						goto out;
					}
					wrote = true;
				}
				pidx++;
			}
		}
		pidx = 0;
		// The saved member index applies only to the first entry resumed; left in place it would
		// hide the first members of every later entry.
		s_pidx = 0;
		nla_close_nest(skb, nest2);
skip:
		idx++;
	}
out:
	// After a complete walk idx equals the number of entries, so a further pass skips them all.
	// After a full skb it names the unfinished entry, and pidx the member to go on with.
	cb->words[1] = idx;
	cb->words[2] = pidx;
	nla_close_nest(skb, nest);
	return err;
}

// Puts one bridge into the dump as a single message, entries first and then router ports. Router
// ports are tried only once all entries fitted. If they do not fit, the saved position already
// lies past the last entry, so the next pass skips the entries and tries the router ports again.
int br_mdb_dump(struct net_device *dev, struct sk_buff *skb, struct netlink_callback *cb)
{
	auto *br = (struct net_bridge *)netdev_priv(dev);
	struct nlmsghdr *nlh;
	int err;

	nlh = nlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, RTM_MDB_GET,
			sizeof(struct br_port_msg), NLM_F_MULTI_MSG);
	if (!nlh)
		return -EMSGSIZE;
	auto *bpm = (struct br_port_msg *)nlmsg_data(nlh);
	memset(bpm, 0, sizeof(*bpm));
	bpm->ifindex = (u32)dev->ifindex;
	rcu_read_lock();
	err = br_mdb_dump_entries(skb, cb, br);
	if (!err)
		err = br_rports_fill_info(skb, &br->multicast_ctx);
	rcu_read_unlock();
	// The message is finished even after an error, so whatever fitted can still be delivered; the
	// error tells the caller that more is to come.
	nlmsg_end(skb, nlh);
	return err;
}

/* ---- Requests: configuration ---- */

// One add or delete request as the bridge reads it.
struct br_mdb_config {
	struct net_bridge *br;
	// Null when the request names the bridge itself, which makes it a host membership.
	struct net_bridge_port *p;
	struct br_mdb_entry entry;
	struct br_ip group;
	// Set only for an (S, G) derived from a (*, G) source list. The timer of the source entry
	// governs such a membership, so its port group gets none.
	bool src_entry;
	u8 filter_mode;
	u16 nlflags;
	// Owned by the config and released by br_mdb_config_fini; stays null when the request has no
	// source list.
	struct br_ip *src_entries;
	int num_src_entries;
	u8 rt_protocol;
};

// Checks only a lower bound. The validation type makes the policy look at min alone, so the zero
// in max does not act as a limit.
static constexpr struct nla_policy br_mdb_pol_min(u8 type, s16 min)
{
	struct nla_policy p = nla_pol(type);
	p.validation_type = NLA_VALIDATE_MIN;
	p.min = min;
	p.max = 0;
	return p;
}

static constexpr auto br_mdbe_attrs_pol = [] {
	struct {
		struct nla_policy p[BR_MDBREQ_MAX + 1];
	} t = {};
	// The policy can only bound the length between 4 and 16, as it does not know the protocol;
	// br_mdb_valid_source then insists on exactly 4 or exactly 16.
	t.p[BR_MDBREQ_SOURCE] = nla_pol_range(NLA_BINARY, 4, 16);
	t.p[BR_MDBREQ_SRC_LIST] = nla_pol(NLA_NESTED);
	t.p[BR_MDBREQ_MODE] = nla_pol_range(NLA_U8, MCAST_EXCLUDE, MCAST_INCLUDE);
	t.p[BR_MDBREQ_ORIGIN] = br_mdb_pol_min(NLA_U8, RTPROT_STATIC);
	return t;
}();

static constexpr auto br_mdbe_src_item_pol = [] {
	struct {
		struct nla_policy p[BR_MDBREQ_SRC_ADDR + 1];
	} t = {};
	t.p[BR_MDBREQ_SRC_ADDR] = nla_pol_range(NLA_BINARY, 4, 16);
	return t;
}();

// Checks length and kind of a source address against the group's protocol. The copies made later
// rely on the length check, so it has to run before br_mdb_entry_to_key or any copy into a source
// entry.
static bool br_mdb_valid_source(const struct nlattr *attr, __be16 proto, struct netlink_ext_ack *extack)
{
	switch (ntohs(proto)) {
	case ETHERTYPE_IPV4: {
		if (nla_len(attr) != 4) {
			nl_set_err_msg(extack, "bridge: IPv4 invalid source address length");
			return false;
		}
		u8 first = *(const u8 *)nla_data(attr);
		if ((first & 0xf0) == 0xe0) {
			nl_set_err_msg(extack, "bridge: IPv4 multicast source address is not allowed");
			return false;
		}
		return true;
	}
	case ETHERTYPE_IPV6:
		if (nla_len(attr) != 16) {
			nl_set_err_msg(extack, "bridge: IPv6 invalid source address length");
			return false;
		}
		if (*(const u8 *)nla_data(attr) == 0xff) {
			nl_set_err_msg(extack, "bridge: IPv6 multicast source address is not allowed");
			return false;
		}
		return true;
	default:
		nl_set_err_msg(extack, "bridge: Invalid protocol used with source address");
		return false;
	}
}

// Turns the request's entry into a table key. A null mdb_attrs, or one without a source, leaves
// the source zero, which means (*, G) for an IP group.
static void br_mdb_entry_to_key(const struct br_mdb_entry *entry, struct br_ip *ip, struct nlattr **mdb_attrs)
{
	memset(ip, 0, sizeof(*ip));
	ip->vid = entry->vid;
	ip->proto = entry->proto;
	switch (ntohs(entry->proto)) {
	case ETHERTYPE_IPV4:
		memcpy(&ip->dst.ip4, entry->group, 4);
		if (mdb_attrs && mdb_attrs[BR_MDBREQ_SOURCE])
			memcpy(&ip->src.ip4, nla_data(mdb_attrs[BR_MDBREQ_SOURCE]), 4);
		break;
	case ETHERTYPE_IPV6:
		memcpy(&ip->dst.ip6, entry->group, 16);
		if (mdb_attrs && mdb_attrs[BR_MDBREQ_SOURCE])
			memcpy(&ip->src.ip6, nla_data(mdb_attrs[BR_MDBREQ_SOURCE]), 16);
		break;
	default:
		memcpy(ip->dst.mac_addr, entry->group, ETH_ADDR_LEN);
		break;
	}
}

static int br_mdb_config_src_entry_init(struct nlattr *src_entry, struct br_ip *src, __be16 proto,
					struct netlink_ext_ack *extack)
{
	struct nlattr *tb[BR_MDBREQ_SRC_ADDR + 1];
	int err;

	if (!(src_entry->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, src_entry, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(tb, BR_MDBREQ_SRC_ADDR, (const struct nlattr *)nla_data(src_entry), nla_len(src_entry),
			  br_mdbe_src_item_pol.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if (!tb[BR_MDBREQ_SRC_ADDR]) {
		if (extack) {
			// Names the absent attribute and the nest it belongs in, so that user space can tell
			// which list item was incomplete.
			extack->miss_type = BR_MDBREQ_SRC_ADDR;
			extack->miss_nest = src_entry;
		}
		return -EINVAL;
	}
	if (!br_mdb_valid_source(tb[BR_MDBREQ_SRC_ADDR], proto, extack))
		return -EINVAL;
	memset(src, 0, sizeof(*src));
	src->proto = proto;
	// The length is 4 or 16, as checked just above. Copying to the start of the union suits both
	// address families.
	memcpy(&src->src, nla_data(tb[BR_MDBREQ_SRC_ADDR]), (size_t)nla_len(tb[BR_MDBREQ_SRC_ADDR]));
	return 0;
}

// Walks the list twice: once to count, so that the limit is applied and the array sized before
// anything is allocated, and once to parse. On failure it frees the array itself.
static int br_mdb_config_src_list_init(struct nlattr *src_list, struct br_mdb_config *cfg,
				       struct netlink_ext_ack *extack)
{
	struct nlattr *src_entry;
	int rem, i = 0, err;

	nla_for_each_nested(src_entry, src_list, rem)
		cfg->num_src_entries++;
	// Reaching the limit is already too many, so the largest list accepted has PG_SRC_ENT_LIMIT -
	// 1 items, the number given in the message.
	if (cfg->num_src_entries >= PG_SRC_ENT_LIMIT) {
		if (extack) {
			snprintf(extack->_msg_buf, sizeof(extack->_msg_buf),
				 "bridge: Exceeded maximum number of source entries (%u)", PG_SRC_ENT_LIMIT - 1);
			extack->_msg = extack->_msg_buf;
		}
		return -EINVAL;
	}
	if (!cfg->num_src_entries)
		return 0;
	cfg->src_entries = (struct br_ip *)kcalloc((size_t)cfg->num_src_entries, sizeof(struct br_ip), GFP_KERNEL);
	if (!cfg->src_entries)
		return -ENOMEM;
	nla_for_each_nested(src_entry, src_list, rem) {
		err = br_mdb_config_src_entry_init(src_entry, &cfg->src_entries[i], cfg->entry.proto, extack);
		if (err)
			goto err_src_entry_init;
		i++;
	}
	return 0;

err_src_entry_init:
	kfree(cfg->src_entries);
	cfg->src_entries = nullptr;
	return err;
}

static void br_mdb_config_fini(struct br_mdb_config *cfg)
{
	kfree(cfg->src_entries);
	cfg->src_entries = nullptr;
}

// Applies the optional attributes. The order matters: the source is validated before the key is
// built, and the key is needed for the (*, G) tests on mode and source list. A failure leaves no
// source array behind, since br_mdb_add and br_mdb_del return without cleanup when the init fails.
static int br_mdb_config_attrs_init(struct nlattr *set_attrs, struct br_mdb_config *cfg,
				    struct netlink_ext_ack *extack)
{
	struct nlattr *mdb_attrs[BR_MDBREQ_MAX + 1];
	int err;

	if (!(set_attrs->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, set_attrs, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(mdb_attrs, BR_MDBREQ_MAX, (const struct nlattr *)nla_data(set_attrs), nla_len(set_attrs),
			  br_mdbe_attrs_pol.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if (mdb_attrs[BR_MDBREQ_SOURCE] && !br_mdb_valid_source(mdb_attrs[BR_MDBREQ_SOURCE], cfg->entry.proto, extack))
		return -EINVAL;
	br_mdb_entry_to_key(&cfg->entry, &cfg->group, mdb_attrs);

	if (mdb_attrs[BR_MDBREQ_MODE]) {
		if (!cfg->p) {
			nl_set_err_msg(extack, "bridge: Filter mode cannot be set for host groups");
			return -EINVAL;
		}
		if (!br_multicast_is_star_g(&cfg->group)) {
			nl_set_err_msg(extack, "bridge: Filter mode can only be set for (*, G) entries");
			return -EINVAL;
		}
		cfg->filter_mode = *(const u8 *)nla_data(mdb_attrs[BR_MDBREQ_MODE]);
	}
	if (mdb_attrs[BR_MDBREQ_SRC_LIST]) {
		if (!cfg->p) {
			nl_set_err_msg(extack, "bridge: Source list cannot be set for host groups");
			return -EINVAL;
		}
		if (!br_multicast_is_star_g(&cfg->group)) {
			nl_set_err_msg(extack, "bridge: Source list can only be set for (*, G) entries");
			return -EINVAL;
		}
		if (!mdb_attrs[BR_MDBREQ_MODE]) {
			nl_set_err_msg(extack, "bridge: Source list cannot be set without filter mode");
			return -EINVAL;
		}
		err = br_mdb_config_src_list_init(mdb_attrs[BR_MDBREQ_SRC_LIST], cfg, extack);
		if (err)
			return err;
	}
	// The mode defaults to EXCLUDE, so this catches only an explicit INCLUDE without sources, a
	// membership that would accept no traffic at all.
	if (!cfg->num_src_entries && cfg->filter_mode == MCAST_INCLUDE) {
		nl_set_err_msg(extack, "bridge: Cannot add (*, G) INCLUDE with an empty source list");
		return -EINVAL;
	}
	if (mdb_attrs[BR_MDBREQ_ORIGIN]) {
		if (!cfg->p) {
			nl_set_err_msg(extack, "bridge: Protocol cannot be set for host groups");
			br_mdb_config_fini(cfg);
			return -EINVAL;
		}
		cfg->rt_protocol = *(const u8 *)nla_data(mdb_attrs[BR_MDBREQ_ORIGIN]);
	}
	return 0;
}

// Fills cfg from the request, starting from EXCLUDE mode and a static origin. tb[MDBA_SET_ENTRY]
// has to be present, as it is read without a test. The device and port lookups take no references,
// so RTNL must stay held for as long as cfg is in use.
static int br_mdb_config_init(struct br_mdb_config *cfg, struct net_device *dev, struct nlattr *tb[], u16 nlmsg_flags,
			      struct netlink_ext_ack *extack)
{
	struct net_namespace *net = dev_net(dev);

	memset(cfg, 0, sizeof(*cfg));
	cfg->filter_mode = MCAST_EXCLUDE;
	cfg->rt_protocol = RTPROT_STATIC;
	cfg->nlflags = nlmsg_flags;
	cfg->br = (struct net_bridge *)netdev_priv(dev);

	if (!netif_running(cfg->br->dev)) {
		nl_set_err_msg(extack, "bridge: Bridge device is not running");
		return -EINVAL;
	}
	if (!br_opt_get(cfg->br, BR_OPTION_MULTICAST_ENABLED)) {
		nl_set_err_msg(extack, "bridge: Bridge's multicast processing is disabled");
		return -EINVAL;
	}
	memcpy(&cfg->entry, nla_data(tb[MDBA_SET_ENTRY]), sizeof(cfg->entry));
	// The bridge's own index leaves cfg->p null and so selects the host; any other index has to be
	// a port of this very bridge.
	if (cfg->entry.ifindex != (u32)cfg->br->dev->ifindex) {
		struct net_device *pdev = __dev_get_by_index(net, (int)cfg->entry.ifindex);
		if (!pdev) {
			nl_set_err_msg(extack, "bridge: Port net device doesn't exist");
			return -ENODEV;
		}
		cfg->p = br_port_get_rtnl(pdev);
		if (!cfg->p) {
			nl_set_err_msg(extack, "bridge: Net device is not a bridge port");
			return -EINVAL;
		}
		if (cfg->p->br != cfg->br) {
			nl_set_err_msg(extack, "bridge: Port belongs to a different bridge device");
			return -EINVAL;
		}
	}
	if (cfg->entry.proto == htons(ETHERTYPE_IPV4) && !memcmp(cfg->entry.group, "\0\0\0\0", 4)) {
		nl_set_err_msg(extack, "bridge: IPv4 entry group address 0.0.0.0 is not allowed");
		return -EINVAL;
	}
	if (tb[MDBA_SET_ENTRY_ATTRS])
		return br_mdb_config_attrs_init(tb[MDBA_SET_ENTRY_ATTRS], cfg, extack);
	br_mdb_entry_to_key(&cfg->entry, &cfg->group, nullptr);
	return 0;
}

/* ---- Requests: additions ---- */

static bool br_mdb_ctx_handles_mode(const struct net_bridge_mcast *brmctx, __be16 proto)
{
	// Looks at the context the request applies to, which may belong to a vlan, and tells whether
	// (*, G) and (S, G) memberships have to be kept in step there.
	if (proto == htons(ETHERTYPE_IPV4))
		return brmctx->multicast_igmp_version == 3;
	if (proto == htons(ETHERTYPE_IPV6))
		return brmctx->multicast_mld_version == 2;
	return false;
}

// Adds cfg->p to an (S, G) entry, or updates the existing membership when NLM_F_REPLACE is given.
// Needs multicast_lock, because the port list is changed in place.
static int br_mdb_add_group_sg(const struct br_mdb_config *cfg, struct net_bridge_mdb_entry *mp,
			       struct net_bridge_mcast *brmctx, unsigned char flags, struct netlink_ext_ack *extack)
{
	struct net_bridge_port_group **pp;
	struct net_bridge_port_group *p;
	unsigned long now = jiffies;

	// The list is ordered by falling port address. With ports at 0x300 and 0x100, adding 0x200
	// stops at 0x100 and pp then points at the link to insert before; stopping there also proves
	// that the port is not further on.
	for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
		if (p->key.port == cfg->p) {
			if (!(cfg->nlflags & NLM_F_REPLACE)) {
				nl_set_err_msg(extack, "bridge: (S, G) group is already joined by port");
				return -EEXIST;
			}
			p->flags = flags;
			p->rt_protocol = cfg->rt_protocol;
			// Only a temporary membership requested directly runs on its own timer. Otherwise an
			// old timer is stopped, or it would still expire a membership that has just become
			// permanent.
			if (!(flags & MDB_PG_FLAGS_PERMANENT) && !cfg->src_entry)
				mod_timer(&p->timer, now + brmctx->multicast_membership_interval);
			else
				timer_delete(&p->timer);
			br_mdb_notify(cfg->br->dev, mp, p, RTM_MDB_NEW);
			return 0;
		}
		if ((unsigned long)p->key.port < (unsigned long)cfg->p)
			break;
	}
	p = br_multicast_new_port_group(cfg->p, &cfg->group, *pp, flags, nullptr, MCAST_INCLUDE, cfg->rt_protocol,
					extack);
	if (!p)
		return -ENOMEM;
	// Published only once the port group is filled in and its next pointer set, so forwarding
	// under RCU sees either the old list or the complete new one.
	rcu_assign_pointer(*pp, p);
	if (!(flags & MDB_PG_FLAGS_PERMANENT) && !cfg->src_entry)
		mod_timer(&p->timer, now + brmctx->multicast_membership_interval);
	br_mdb_notify(cfg->br->dev, mp, p, RTM_MDB_NEW);

	// A (*, G) EXCLUDE membership of another port also wants this source.
	if (br_mdb_ctx_handles_mode(brmctx, cfg->group.proto)) {
		struct br_ip star_group = cfg->group;
		// With the source zeroed the same key names the (*, G) entry of this group and vlan.
		memset(&star_group.src, 0, sizeof(star_group.src));
		struct net_bridge_mdb_entry *star_mp = br_mdb_ip_get(cfg->br, &star_group);
		if (star_mp)
			br_multicast_sg_add_exclude_ports(star_mp, p);
	}
	return 0;
}

// Installs the (S, G) that puts one source of a (*, G) into effect. It builds a second config with
// the same port, vlan, origin and flags but with the source filled in, and sends it through
// br_mdb_add_group_sg.
static int br_mdb_add_group_src_fwd(const struct br_mdb_config *cfg, const struct br_ip *src_ip,
				    struct net_bridge_mcast *brmctx, struct netlink_ext_ack *extack)
{
	struct br_mdb_config sg_cfg;
	unsigned char flags = 0;

	memset(&sg_cfg, 0, sizeof(sg_cfg));
	sg_cfg.br = cfg->br;
	sg_cfg.p = cfg->p;
	sg_cfg.entry = cfg->entry;
	sg_cfg.group = cfg->group;
	sg_cfg.group.src = src_ip->src;
	sg_cfg.src_entry = true;
	sg_cfg.filter_mode = MCAST_INCLUDE;
	sg_cfg.rt_protocol = cfg->rt_protocol;
	sg_cfg.nlflags = cfg->nlflags;
	if (cfg->entry.state == BR_MDB_STATE_PERMANENT)
		flags |= MDB_PG_FLAGS_PERMANENT;
	// In EXCLUDE mode the listed sources are the unwanted ones, so their (S, G) is installed as
	// blocked; in INCLUDE mode it forwards.
	if (cfg->filter_mode == MCAST_EXCLUDE)
		flags |= MDB_PG_FLAGS_BLOCKED;
	// The result may be an entry that already exists, for instance because another port has joined
	// the same (S, G).
	struct net_bridge_mdb_entry *sgmp = br_multicast_new_group(cfg->br, &sg_cfg.group);
	if (IS_ERR(sgmp))
		return (int)PTR_ERR(sgmp);
	return br_mdb_add_group_sg(&sg_cfg, sgmp, brmctx, flags, extack);
}

// Adds one source to the port group together with its (S, G). Without NLM_F_REPLACE a source
// already present is an error, which also catches the same address listed twice in one request.
static int br_mdb_add_group_src(const struct br_mdb_config *cfg, struct net_bridge_port_group *pg,
				struct net_bridge_mcast *brmctx, struct br_ip *src, struct netlink_ext_ack *extack)
{
	struct net_bridge_group_src *ent;
	unsigned long now = jiffies;
	int err;

	ent = br_multicast_find_group_src(pg, src);
	if (!ent) {
		ent = br_multicast_new_group_src(pg, src);
		if (!ent) {
			nl_set_err_msg(extack, "bridge: Failed to add new source entry");
			return -ENOSPC;
		}
	} else if (!(cfg->nlflags & NLM_F_REPLACE)) {
		nl_set_err_msg(extack, "bridge: Source entry already exists");
		return -EEXIST;
	}
	// Only sources of a temporary INCLUDE membership age by themselves. In EXCLUDE mode the timer
	// of the port group governs, and permanent entries do not age.
	if (cfg->filter_mode == MCAST_INCLUDE && cfg->entry.state == BR_MDB_STATE_TEMPORARY)
		mod_timer(&ent->timer, now + brmctx->multicast_membership_interval);
	else
		timer_delete(&ent->timer);
	err = br_mdb_add_group_src_fwd(cfg, &ent->addr, brmctx, extack);
	if (err) {
		br_multicast_del_group_src(ent, false);
		return err;
	}
	// A plain assignment, so it also clears the BR_SGRP_F_DELETE mark that a replace has put on
	// sources it found.
	ent->flags = BR_SGRP_F_INSTALLED | BR_SGRP_F_USER_ADDED;
	return 0;
}

static void br_mdb_del_group_src(struct net_bridge_port_group *pg, struct br_ip *src)
{
	struct net_bridge_group_src *ent = br_multicast_find_group_src(pg, src);
	if (WARN_ON_ONCE(!ent))
		return;
	br_multicast_del_group_src(ent, false);
}

static int br_mdb_add_group_srcs(const struct br_mdb_config *cfg, struct net_bridge_port_group *pg,
				 struct net_bridge_mcast *brmctx, struct netlink_ext_ack *extack)
{
	int i, err;

	for (i = 0; i < cfg->num_src_entries; i++) {
		err = br_mdb_add_group_src(cfg, pg, brmctx, &cfg->src_entries[i], extack);
		if (err)
			goto err_del_group_srcs;
	}
	return 0;

err_del_group_srcs:
	// Entry i failed and has cleaned up after itself, so the way back starts at i - 1.
	for (i--; i >= 0; i--)
		br_mdb_del_group_src(pg, &cfg->src_entries[i]);
	return err;
}

// Mark and sweep: every present source is marked, adding the new list unmarks those still wanted,
// and what keeps its mark is deleted. Replacing sources A, B with B, C marks A and B, unmarks B,
// adds C and then removes A.
static int br_mdb_replace_group_srcs(const struct br_mdb_config *cfg, struct net_bridge_port_group *pg,
				     struct net_bridge_mcast *brmctx, struct netlink_ext_ack *extack)
{
	struct net_bridge_group_src *ent;
	struct hlist_node *tmp;
	int err;

	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags |= BR_SGRP_F_DELETE;
	err = br_mdb_add_group_srcs(cfg, pg, brmctx, extack);
	if (err)
		goto err_clear_delete;
	// Needs the safe walk, since br_multicast_del_group_src takes the current entry off the list.
	hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node)
		if (ent->flags & BR_SGRP_F_DELETE)
			br_multicast_del_group_src(ent, false);
	return 0;

err_clear_delete:
	// Takes the marks off again, so sources still on the list do not look condemned to a later
	// replace.
	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags &= ~BR_SGRP_F_DELETE;
	return err;
}

static int br_mdb_replace_group_star_g(const struct br_mdb_config *cfg, struct net_bridge_mdb_entry *mp,
				       struct net_bridge_port_group *pg, struct net_bridge_mcast *brmctx,
				       unsigned char flags, struct netlink_ext_ack *extack)
{
	unsigned long now = jiffies;
	// Sources go first because this step can fail; flags, mode and origin of the port group change
	// only after it succeeds.
	int err = br_mdb_replace_group_srcs(cfg, pg, brmctx, extack);

	if (err)
		return err;
	pg->flags = flags;
	pg->filter_mode = cfg->filter_mode;
	pg->rt_protocol = cfg->rt_protocol;
	// A temporary EXCLUDE membership runs on the group timer. For INCLUDE the source timers take
	// over, so a group timer left from an earlier EXCLUDE has to be stopped.
	if (!(flags & MDB_PG_FLAGS_PERMANENT) && cfg->filter_mode == MCAST_EXCLUDE)
		mod_timer(&pg->timer, now + brmctx->multicast_membership_interval);
	else
		timer_delete(&pg->timer);
	br_mdb_notify(cfg->br->dev, mp, pg, RTM_MDB_NEW);
	if (br_mdb_ctx_handles_mode(brmctx, cfg->group.proto))
		br_multicast_star_g_handle_mode(pg, cfg->filter_mode);
	return 0;
}

// The (*, G) counterpart of br_mdb_add_group_sg, with the same list order and the same rule for
// NLM_F_REPLACE. It needs multicast_lock as well.
static int br_mdb_add_group_star_g(const struct br_mdb_config *cfg, struct net_bridge_mdb_entry *mp,
				   struct net_bridge_mcast *brmctx, unsigned char flags,
				   struct netlink_ext_ack *extack)
{
	struct net_bridge_port_group **pp;
	struct net_bridge_port_group *p;
	unsigned long now = jiffies;
	int err;

	for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
		if (p->key.port == cfg->p) {
			if (!(cfg->nlflags & NLM_F_REPLACE)) {
				nl_set_err_msg(extack, "bridge: (*, G) group is already joined by port");
				return -EEXIST;
			}
			return br_mdb_replace_group_star_g(cfg, mp, p, brmctx, flags, extack);
		}
		if ((unsigned long)p->key.port < (unsigned long)cfg->p)
			break;
	}
	p = br_multicast_new_port_group(cfg->p, &cfg->group, *pp, flags, nullptr, cfg->filter_mode, cfg->rt_protocol,
					extack);
	if (!p)
		return -ENOMEM;
	err = br_mdb_add_group_srcs(cfg, p, brmctx, extack);
	if (err) {
		// The port group is not linked into mp->ports yet, so on failure it is disposed of
		// directly and the list stays as it was.
		br_multicast_del_port_group(p);
		return err;
	}
	// Linked only after every source is in place, so readers do not meet a membership with half of
	// its source list.
	rcu_assign_pointer(*pp, p);
	if (!(flags & MDB_PG_FLAGS_PERMANENT) && cfg->filter_mode == MCAST_EXCLUDE)
		mod_timer(&p->timer, now + brmctx->multicast_membership_interval);
	br_mdb_notify(cfg->br->dev, mp, p, RTM_MDB_NEW);
	// Every (S, G) of the group now also forwards to this port, unless it excludes the source.
	if (br_mdb_ctx_handles_mode(brmctx, cfg->group.proto) && cfg->filter_mode == MCAST_EXCLUDE)
		br_multicast_star_g_handle_mode(p, MCAST_EXCLUDE);
	return 0;
}

// Chooses the multicast context, finds or makes the group entry and hands on to the host, (*, G)
// or (S, G) case. Runs under multicast_lock, taken by br_mdb_add_one.
static int __br_mdb_add(const struct br_mdb_config *cfg, struct netlink_ext_ack *extack)
{
	struct net_bridge *br = cfg->br;
	struct net_bridge_mcast *brmctx = &br->multicast_ctx;
	struct net_bridge_mdb_entry *mp;

	// With vlan snooping each vlan has its own context, whose protocol versions and intervals
	// apply. The request therefore has to name a vlan that exists on the bridge and has multicast
	// enabled.
	if (br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED)) {
		if (!cfg->entry.vid) {
			nl_set_err_msg(extack, "bridge: Cannot add an entry without a vlan when vlan snooping is enabled");
			return -EINVAL;
		}
		struct net_bridge_vlan *v = br->vlgrp ? br_vlan_find(br->vlgrp, cfg->entry.vid) : nullptr;
		if (!v) {
			nl_set_err_msg(extack, "bridge: Vlan is not configured");
			return -EINVAL;
		}
		if (!(v->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED)) {
			nl_set_err_msg(extack, "bridge: Vlan's multicast processing is disabled");
			return -EINVAL;
		}
		brmctx = &v->br_mcast_ctx;
	}
	mp = br_multicast_new_group(br, &cfg->group);
	if (IS_ERR(mp))
		return (int)PTR_ERR(mp);
	if (!cfg->p) {
		if (mp->host_joined && !(cfg->nlflags & NLM_F_REPLACE)) {
			nl_set_err_msg(extack, "bridge: Group is already joined by host");
			return -EEXIST;
		}
		// A host join has no port group; it is recorded in the group entry itself, and the null
		// port in the notification says so.
		br_multicast_host_join(brmctx, mp, false);
		br_mdb_notify(br->dev, mp, nullptr, RTM_MDB_NEW);
		return 0;
	}
	unsigned char flags = cfg->entry.state == BR_MDB_STATE_PERMANENT ? MDB_PG_FLAGS_PERMANENT : 0;
	if (br_multicast_is_star_g(&cfg->group))
		return br_mdb_add_group_star_g(cfg, mp, brmctx, flags, extack);
	return br_mdb_add_group_sg(cfg, mp, brmctx, flags, extack);
}

static int br_mdb_add_one(const struct br_mdb_config *cfg, struct netlink_ext_ack *extack)
{
	spin_lock_bh(&cfg->br->multicast_lock);
	int err = __br_mdb_add(cfg, extack);
	spin_unlock_bh(&cfg->br->multicast_lock);
	return err;
}

// A port request is spread over the port's vlans and a host request over those of the bridge. May
// be null, which the callers test.
static struct net_bridge_vlan_group *br_mdb_vlan_group(const struct br_mdb_config *cfg)
{
	return cfg->p ? cfg->p->vlgrp : cfg->br->vlgrp;
}

// Applies an add request after the checks that only additions need. Every way out after a
// successful init passes the cleanup at the end, which frees the source list.
int br_mdb_add(struct net_device *dev, struct nlattr *tb[], u16 nlmsg_flags, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan_group *vg;
	struct br_mdb_config cfg;
	int err;

	err = br_mdb_config_init(&cfg, dev, tb, nlmsg_flags, extack);
	if (err)
		return err;
	err = -EINVAL;
	// Rules for joining the host to an IP group: no state may be set and no source given. Layer 2
	// groups have protocol zero and are covered by the next check.
	if (!cfg.p && cfg.group.proto) {
		if (cfg.entry.state) {
			nl_set_err_msg(extack, "bridge: Flags are not allowed for host groups");
			goto out;
		}
		if (!br_multicast_is_star_g(&cfg.group)) {
			nl_set_err_msg(extack, "bridge: Groups with sources cannot be manually host joined");
			goto out;
		}
	}
	if (!cfg.group.proto && cfg.entry.state != BR_MDB_STATE_PERMANENT) {
		nl_set_err_msg(extack, "bridge: Only permanent L2 entries allowed");
		goto out;
	}
	if (cfg.p && cfg.p->state == BR_STATE_DISABLED && cfg.entry.state != BR_MDB_STATE_PERMANENT) {
		nl_set_err_msg(extack, "bridge: Port is in disabled state and entry is not permanent");
		goto out;
	}
	vg = br_mdb_vlan_group(&cfg);
	if (br_vlan_enabled(cfg.br->dev) && vg && cfg.entry.vid == 0) {
		struct net_bridge_vlan *v;
		// Replaces the -EINVAL set for the checks above, so a vlan group without vlans ends in
		// success with nothing added.
		err = 0;
		list_for_each_entry(v, &vg->sorted_list, list_node) {
			// Both copies of the vid have to change: the entry's is used to find the vlan and the
			// group's is part of the table key.
			cfg.entry.vid = v->vid;
			cfg.group.vid = v->vid;
			err = br_mdb_add_one(&cfg, extack);
			// Stops at the first vlan that fails; memberships already added to earlier vlans stay.
			if (err)
				break;
		}
	} else {
		err = br_mdb_add_one(&cfg, extack);
	}
out:
	br_mdb_config_fini(&cfg);
	return err;
}

/* ---- Requests: deletions ---- */

static int __br_mdb_del(const struct br_mdb_config *cfg)
{
	struct net_bridge *br = cfg->br;
	struct net_bridge_port_group **pp;
	struct net_bridge_mdb_entry *mp;
	struct net_bridge_port_group *p;
	// Remains the answer when the group is unknown or the named port or host has not joined it.
	int err = -EINVAL;

	spin_lock_bh(&br->multicast_lock);
	mp = br_mdb_ip_get(br, &cfg->group);
	if (!mp)
		goto unlock;
	if (cfg->entry.ifindex == (u32)br->dev->ifindex && mp->host_joined) {
		br_multicast_host_leave(mp, false);
		err = 0;
		br_mdb_notify(br->dev, mp, nullptr, RTM_MDB_DEL);
		// With the host gone and no ports left, the entry's timer is set to run out at once, so
		// removal of the empty group is left to the timer. Not done while the bridge is down.
		if (!mp->ports && netif_running(br->dev))
			mod_timer(&mp->timer, jiffies);
		goto unlock;
	}
	for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
		if (!p->key.port || (u32)p->key.port->dev->ifindex != cfg->entry.ifindex)
			continue;
		// Takes pp, the link that points at p, so the port group can be unlinked without another
		// walk. The loop must end here, because p is no longer on the list.
		br_multicast_del_pg(mp, p, pp);
		err = 0;
		break;
	}
unlock:
	spin_unlock_bh(&br->multicast_lock);
	return err;
}

int br_mdb_del(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan_group *vg;
	struct br_mdb_config cfg;
	int err;

	// Deletion passes the same parsing and checks as addition, except that no netlink flags are
	// handed on.
	err = br_mdb_config_init(&cfg, dev, tb, 0, extack);
	if (err)
		return err;
	vg = br_mdb_vlan_group(&cfg);
	if (br_vlan_enabled(cfg.br->dev) && vg && cfg.entry.vid == 0) {
		struct net_bridge_vlan *v;
		// Unlike addition, this goes through all vlans even when one of them has no such
		// membership.
		list_for_each_entry(v, &vg->sorted_list, list_node) {
			cfg.entry.vid = v->vid;
			cfg.group.vid = v->vid;
			err = __br_mdb_del(&cfg);
		}
	} else {
		err = __br_mdb_del(&cfg);
	}
	br_mdb_config_fini(&cfg);
	return err;
}
