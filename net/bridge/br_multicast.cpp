// Multicast snooping: the group database with its port groups and sources,
// the bridge and port contexts with their settings and counters, and the
// protocol side (reports, leaves, queries, the querier and router ports).
// Everything that changes snooping state holds multicast_lock; forwarding
// reads the database and the router lists under RCU.
#include <zelvo/br_private.h>
#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/igmp.h>
#include <zelvo/jiffies.h>
#include <zelvo/netfilter.h>
#include <zelvo/netlink.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sprintf.h>
#include <zelvo/rculist.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <net/addrconf.h>
#include <net/br_admin.h>
#include <net/in_device.h>
#include <net/ip.h>
#include <net/netlink.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

// Learns from IGMP and MLD messages which bridge ports want which multicast groups, and tells
// forwarding where a frame goes. br_multicast_rcv picks the contexts; reports, leaves and queries
// then change group entries, whose port groups hold sources with timers. The sources of a (*, G)
// port group are mirrored as (S, G) entries. Timers end memberships, send queries and age router
// ports. Removed objects are unlinked under multicast_lock and freed later, outside it, because
// their timer callbacks take the same lock. Forwarding walks the members merged with the router
// ports, both sorted by port address.
static void br_multicast_group_expired(struct timer_list *t);
static void br_multicast_port_group_expired(struct timer_list *t);
static void br_multicast_port_group_rexmit(struct timer_list *t);
static void br_multicast_group_src_expired(struct timer_list *t);
static void br_multicast_add_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				    struct hlist_node *rlist, struct hlist_head *mc_router_list);
static void br_ip4_multicast_mark_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx);
static void br_ip6_multicast_mark_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx);

/* ---- Small tests on keys and contexts ---- */

bool br_multicast_is_star_g(const struct br_ip *ip)
{
	// Other protocols give false, among them the 0 that br_multicast_host_join tests for. Such
	// keys therefore take the same path as (S, G) keys, including the insert into sg_port_tbl.
	switch (ntohs(ip->proto)) {
	case ETHERTYPE_IPV4:
		return ip->src.ip4 == 0;
	case ETHERTYPE_IPV6: {
		static const struct in6_addr any = {};
		return ipv6_addr_same(&ip->src.ip6, &any);
	}
	default:
		return false;
	}
}

static bool br_in6_zero(const struct in6_addr *a) { return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]); }

static bool br_multicast_ctx_is_vlan(const struct net_bridge_mcast *brmctx) { return brmctx->vlan; }
static bool br_multicast_port_ctx_is_vlan(const struct net_bridge_mcast_port *pmctx) { return pmctx->vlan; }

static bool br_multicast_ctx_vlan_disabled(const struct net_bridge_mcast *brmctx)
{
	return br_multicast_ctx_is_vlan(brmctx) && !(brmctx->vlan->private_flags & VLPRIV_MCAST_ENABLED);
}

// True for a VLAN context that is switched off from above, either by the bridge-wide VLAN snooping
// option or by the VLAN's global flag. The bridge's own context has no vlan and gives false.
static bool br_multicast_ctx_vlan_global_disabled(const struct net_bridge_mcast *brmctx)
{
	const struct net_bridge_vlan *v = brmctx->vlan;
	return v && (!br_opt_get(brmctx->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) ||
		     !(v->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED));
}

// A VLAN context is in use exactly when per-VLAN snooping is on.
static bool br_multicast_ctx_matches_vlan_snooping(const struct net_bridge_mcast *brmctx)
{
	bool vlan_snooping = br_opt_get(brmctx->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED);
	return br_multicast_ctx_is_vlan(brmctx) == vlan_snooping;
}

static bool br_multicast_port_ctx_vlan_disabled(const struct net_bridge_mcast_port *pmctx)
{
	return br_multicast_port_ctx_is_vlan(pmctx) && !(pmctx->vlan->private_flags & VLPRIV_MCAST_ENABLED);
}

// A VLAN context depends on the port's state, on the VLAN entry's state and on the VLAN's snooping
// flag. Disabled means that no membership is taken in; br_multicast_port_ctx_state_stopped adds
// the blocking states and gates the port's queries.
static bool br_multicast_port_ctx_state_disabled(const struct net_bridge_mcast_port *pmctx)
{
	return pmctx->port->state == BR_STATE_DISABLED ||
	       (br_multicast_port_ctx_is_vlan(pmctx) &&
		(br_multicast_port_ctx_vlan_disabled(pmctx) || pmctx->vlan->state == BR_STATE_DISABLED));
}

static bool br_multicast_port_ctx_state_stopped(const struct net_bridge_mcast_port *pmctx)
{
	return br_multicast_port_ctx_state_disabled(pmctx) || pmctx->port->state == BR_STATE_BLOCKING ||
	       (br_multicast_port_ctx_is_vlan(pmctx) && pmctx->vlan->state == BR_STATE_BLOCKING);
}

// A null pmctx means that the bridge itself is the member or the sender, and the bridge context's
// VLAN flag decides. With a port context the port side is tested instead. Either way the bridge
// device has to be up.
bool br_multicast_ctx_should_use(const struct net_bridge_mcast *brmctx, const struct net_bridge_mcast_port *pmctx)
{
	if (!netif_running(brmctx->br->dev))
		return false;
	if (pmctx)
		return !br_multicast_port_ctx_state_disabled(pmctx);
	return !br_multicast_ctx_vlan_disabled(brmctx);
}

static bool br_multicast_querier_on(const struct net_bridge_mcast *brmctx) { return brmctx->multicast_querier; }

// The bridge context a port context answers to.
static struct net_bridge_mcast *br_multicast_port_ctx_get_global(const struct net_bridge_mcast_port *pmctx)
{
	// A port VLAN without a master entry falls back to the bridge's own context, so callers get a
	// usable pointer without a null test.
	struct net_bridge_vlan *v = pmctx->vlan;
	if (!v)
		return &pmctx->port->br->multicast_ctx;
	return v->master ? &v->master->br_mcast_ctx : &pmctx->port->br->multicast_ctx;
}

// The port context to count a key against: the port's, or its VLAN's with per-VLAN snooping.
static struct net_bridge_mcast_port *br_multicast_pg_to_port_ctx(const struct net_bridge_port_group *pg)
{
	struct net_bridge_port *p = pg->key.port;
	struct net_bridge_mcast_port *pmctx = &p->multicast_ctx;
	// Null means that per-VLAN snooping is on but the key's VLAN is gone from the port or has
	// snooping off; callers then leave their work undone. A key with vid 0 uses the port's own
	// context.
	if (br_opt_get(p->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) && pg->key.addr.vid) {
		struct net_bridge_vlan *v = p->vlgrp ? br_vlan_find(p->vlgrp, pg->key.addr.vid) : nullptr;
		if (!v || !(v->private_flags & VLPRIV_MCAST_ENABLED))
			return nullptr;
		pmctx = &v->port_mcast_ctx;
	}
	return pmctx;
}

static void br_mcast_switchdev_attr(struct net_device *dev, enum switchdev_attr_id id, bool val)
{
	struct switchdev_attr attr = {};
	attr.orig_dev = dev;
	attr.id = id;
	// Deferred, because the callers hold multicast_lock, a spinlock, and can't wait for a driver
	// that sleeps. The outcome isn't looked at.
	attr.flags = SWITCHDEV_F_DEFERRED;
	if (id == SWITCHDEV_ATTR_BRIDGE_MCAST_DISABLED)
		attr.u.mcast_disabled = val;
	else
		attr.u.mcast_router = val;
	switchdev_port_attr_set(dev, &attr, nullptr);
}

/* ---- Garbage collection ---- */

static void br_multicast_destroy_mdb_entry(struct net_bridge_mcast_gc *gc)
{
	// Runs from the gc list without multicast_lock. timer_shutdown_sync waits for a running
	// br_multicast_group_expired, which takes that lock, so a call with the lock held could
	// deadlock. It also bars the timer from being armed again, and kfree_rcu gives forwarding time
	// to let go of the entry.
	struct net_bridge_mdb_entry *mp = container_of(gc, struct net_bridge_mdb_entry, mcast_gc);
	WARN_ON(!hlist_unhashed(&mp->mdb_node));
	WARN_ON(mp->ports);
	timer_shutdown_sync(&mp->timer);
	kfree_rcu(mp, rcu);
}

static void br_multicast_destroy_port_group(struct net_bridge_mcast_gc *gc)
{
	struct net_bridge_port_group *pg = container_of(gc, struct net_bridge_port_group, mcast_gc);
	// By now br_multicast_del_pg has unlinked the port group and dropped its sources. Both timers
	// are shut down before the memory goes, since each callback starts from a pointer into pg.
	WARN_ON(!hlist_unhashed(&pg->mglist));
	WARN_ON(!hlist_empty(&pg->src_list));
	timer_shutdown_sync(&pg->rexmit_timer);
	timer_shutdown_sync(&pg->timer);
	kfree_rcu(pg, rcu);
}

static void br_multicast_destroy_group_src(struct net_bridge_mcast_gc *gc)
{
	struct net_bridge_group_src *src = container_of(gc, struct net_bridge_group_src, mcast_gc);
	WARN_ON(!hlist_unhashed(&src->node));
	timer_shutdown_sync(&src->timer);
	kfree_rcu(src, rcu);
}

static void br_multicast_gc(struct hlist_head *head)
{
	struct net_bridge_mcast_gc *gcent;
	struct hlist_node *tmp;

	// Works on a private list that was moved off br->mcast_gc_list under the lock. The walk must
	// be the safe variant, as the destroy hook gives the memory back that holds the link to the
	// next item.
	hlist_for_each_entry_safe(gcent, tmp, head, gc_node) {
		hlist_del_init(&gcent->gc_node);
		gcent->destroy(gcent);
	}
}

void br_multicast_gc_work(struct work_struct *work)
{
	struct net_bridge *br = container_of(work, struct net_bridge, mcast_gc_work);
	HLIST_HEAD(deleted_head);

	// The list is taken whole under the lock and worked off after its release, because the destroy
	// hooks wait for timers whose callbacks want this lock. An item added meanwhile lands on the
	// bridge's list and queues the work again.
	spin_lock_bh(&br->multicast_lock);
	hlist_move_list(&br->mcast_gc_list, &deleted_head);
	spin_unlock_bh(&br->multicast_lock);
	br_multicast_gc(&deleted_head);
}

void br_multicast_queue_gc(struct net_bridge *br, struct net_bridge_mcast_gc *gc)
{
	// The caller holds multicast_lock, which guards this list, and has unlinked the object
	// already. It may go on reading the object until it drops the lock, since the work needs that
	// lock to collect it; several callers depend on this.
	hlist_add_head(&gc->gc_node, &br->mcast_gc_list);
	queue_work(system_long_wq, &br->mcast_gc_work);
}

/* ---- (*, G) and (S, G) coupling ---- */

static void br_multicast_star_g_host_state(struct net_bridge_mdb_entry *star_mp)
{
	// Copies the host's membership of (*, G) to the (S, G) entries that the sources of its ports
	// have installed. A frame that matches the more specific entry would otherwise miss the
	// bridge's own interest. Runs on joins and on leaves, so it both sets and clears.
	struct net_bridge *br = star_mp->br;

	if (WARN_ON(!br_multicast_is_star_g(&star_mp->addr)))
		return;
	for (struct net_bridge_port_group *pg = star_mp->ports; pg; pg = pg->next) {
		struct net_bridge_group_src *src;
		hlist_for_each_entry(src, &pg->src_list, node) {
			if (!(src->flags & BR_SGRP_F_INSTALLED))
				continue;
			struct br_ip sg_ip = star_mp->addr;
			sg_ip.src = src->addr.src;
			struct net_bridge_mdb_entry *sg_mp = br_mdb_ip_get(br, &sg_ip);
			if (sg_mp)
				sg_mp->host_joined = star_mp->host_joined;
		}
	}
}

static void br_multicast_sg_del_exclude_ports(struct net_bridge_mdb_entry *sgmp)
{
	struct net_bridge_port_group **pp, *p;

	// Only (*, G) exclusions (or permanent entries) left: the (S, G) entry has no own listener.
	for (p = sgmp->ports; p; p = p->next)
		if (!(p->flags & (MDB_PG_FLAGS_STAR_EXCL | MDB_PG_FLAGS_PERMANENT)))
			return;
	// No real listener is left, so the host flag goes and the members that aren't permanent are
	// removed. br_multicast_del_pg calls back into this method for (S, G) entries and may empty
	// the list further, which is why each turn reads *pp afresh instead of keeping a next pointer.
	sgmp->host_joined = false;
	for (pp = &sgmp->ports; (p = *pp) != nullptr;) {
		if (!(p->flags & MDB_PG_FLAGS_PERMANENT))
			br_multicast_del_pg(sgmp, p, pp);
		else
			pp = &p->next;
	}
}

// Gives a new (S, G) membership on one port its counterpart on the others. Ports in EXCLUDE mode
// for (*, G) want this source too, but a frame that matches the (S, G) entry reaches the members
// of that entry. Example: port 1 asks for source S by name and port 2 excludes nothing; without a
// derived entry port 2 would lose S. The flag MDB_PG_FLAGS_STAR_EXCL marks such entries as
// derived.
void br_multicast_sg_add_exclude_ports(struct net_bridge_mdb_entry *star_mp, struct net_bridge_port_group *sg)
{
	struct net_bridge *br = star_mp->br;
	struct net_bridge_port_group_sg_key sg_key;
	struct net_bridge_mcast_port *pmctx;
	struct net_bridge_mdb_entry *sg_mp;

	if (WARN_ON(br_multicast_is_star_g(&sg->key.addr)))
		return;
	if (WARN_ON(!br_multicast_is_star_g(&star_mp->addr)))
		return;
	sg_mp = br_mdb_ip_get(br, &sg->key.addr);
	if (sg_mp && star_mp->host_joined)
		sg_mp->host_joined = true;

	memset(&sg_key, 0, sizeof(sg_key));
	sg_key.addr = sg->key.addr;
	for (struct net_bridge_port_group *pg = star_mp->ports; pg; pg = pg->next) {
		// A port in INCLUDE mode wants its listed sources and nothing else, so it gets no derived
		// entry. sg itself is the membership that caused the call.
		if (pg == sg || pg->filter_mode == MCAST_INCLUDE)
			continue;
		sg_key.port = pg->key.port;
		if (br_sg_port_find(br, &sg_key))
			continue;
		pmctx = br_multicast_pg_to_port_ctx(pg);
		if (!pmctx)
			continue;
		struct net_bridge_port_group *src_pg = br_multicast_add_group(
			br_multicast_port_ctx_get_global(pmctx), pmctx, &sg->key.addr, sg->eth_addr, MCAST_INCLUDE,
			false, false);
		// An entry that the kernel didn't make belongs to the user and isn't marked, since marked
		// entries are removed as soon as the modes or listeners behind them change.
		if (IS_ERR_OR_NULL(src_pg) || src_pg->rt_protocol != RTPROT_KERNEL)
			continue;
		src_pg->flags |= MDB_PG_FLAGS_STAR_EXCL;
	}
}

static void br_multicast_fwd_src_add(struct net_bridge_group_src *src)
{
	struct net_bridge_mdb_entry *star_mp;
	struct net_bridge_mcast_port *pmctx;
	struct net_bridge_port_group *sg;
	struct br_ip sg_ip;

	if (src->flags & BR_SGRP_F_INSTALLED)
		return;
	memset(&sg_ip, 0, sizeof(sg_ip));
	pmctx = br_multicast_pg_to_port_ctx(src->pg);
	if (!pmctx)
		return;
	sg_ip = src->pg->key.addr;
	sg_ip.src = src->addr.src;
	// No membership timer is asked for. The entry starts out blocked when the source's own timer
	// isn't running, because that is how a source refused by an EXCLUDE member looks.
	sg = br_multicast_add_group(br_multicast_port_ctx_get_global(pmctx), pmctx, &sg_ip, src->pg->eth_addr,
				    MCAST_INCLUDE, false, !timer_pending(&src->timer));
	if (IS_ERR_OR_NULL(sg))
		return;
	src->flags |= BR_SGRP_F_INSTALLED;
	// If the port had a derived entry, a source now claims it as its own. Were the mark kept,
	// br_multicast_sg_del_exclude_ports could take the entry for a leftover and delete it.
	sg->flags &= ~MDB_PG_FLAGS_STAR_EXCL;
	// A user's permanent (S, G) entry keeps its own life.
	if (sg->rt_protocol != RTPROT_KERNEL && (sg->flags & MDB_PG_FLAGS_PERMANENT))
		return;
	// The source owns the membership's life now.
	timer_delete(&sg->timer);
	star_mp = br_mdb_ip_get(src->br, &src->pg->key.addr);
	if (!star_mp)
		return;
	br_multicast_sg_add_exclude_ports(star_mp, sg);
}

static void br_multicast_fwd_src_remove(struct net_bridge_group_src *src, bool fastleave)
{
	// Undoes br_multicast_fwd_src_add: it finds the (S, G) entry of the source and removes this
	// port's membership from it. With multicast-to-unicast a port has one membership per host
	// address, so the address has to match as well as the port.
	struct net_bridge_port_group *p, *pg = src->pg;
	struct net_bridge_port_group **pp;
	struct net_bridge_mdb_entry *mp;
	struct br_ip sg_ip;

	memset(&sg_ip, 0, sizeof(sg_ip));
	sg_ip = pg->key.addr;
	sg_ip.src = src->addr.src;
	mp = br_mdb_ip_get(src->br, &sg_ip);
	if (!mp)
		return;
	for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
		if (p->key.port != pg->key.port)
			continue;
		if ((p->key.port->flags & BR_MULTICAST_TO_UNICAST) && memcmp(p->eth_addr, pg->eth_addr, ETH_ADDR_LEN))
			continue;
		// A user's permanent (S, G) entry outlives a learned source.
		if (!(src->flags & BR_SGRP_F_USER_ADDED) && (p->flags & MDB_PG_FLAGS_PERMANENT) &&
		    p->rt_protocol != RTPROT_KERNEL)
			break;
		// Set before the deletion, as br_multicast_del_pg hands p with its flags to the
		// RTM_MDB_DEL notice.
		if (fastleave)
			p->flags |= MDB_PG_FLAGS_FAST_LEAVE;
		br_multicast_del_pg(mp, p, pp);
		break;
	}
	src->flags &= ~BR_SGRP_F_INSTALLED;
}

void br_multicast_fwd_src_handle(struct net_bridge_group_src *src)
{
	struct net_bridge_port_group_sg_key sg_key;
	struct net_bridge_port_group *sgp;
	struct net_bridge_port_group *pg = src->pg;

	// An installed source returns from this call at once, so the method can follow any change of
	// the source's timer. After that the BLOCKED flag is made to mirror the timer: running means
	// forward, stopped means drop.
	br_multicast_fwd_src_add(src);
	memset(&sg_key, 0, sizeof(sg_key));
	sg_key.addr = pg->key.addr;
	sg_key.addr.src = src->addr.src;
	sg_key.port = pg->key.port;
	sgp = br_sg_port_find(src->br, &sg_key);
	if (!sgp || (sgp->flags & MDB_PG_FLAGS_PERMANENT))
		return;
	u8 old_flags = sgp->flags;
	if (timer_pending(&src->timer))
		sgp->flags &= ~MDB_PG_FLAGS_BLOCKED;
	else
		sgp->flags |= MDB_PG_FLAGS_BLOCKED;
	// Calls that leave the flags as they were stay silent, so refreshing a source with every
	// report doesn't flood user space with notices.
	if (old_flags != sgp->flags) {
		struct net_bridge_mdb_entry *sg_mp = br_mdb_ip_get(src->br, &sg_key.addr);
		if (sg_mp)
			br_mdb_notify(src->br->dev, sg_mp, sgp, RTM_MDB_NEW);
	}
}

void br_multicast_star_g_handle_mode(struct net_bridge_port_group *pg, u8 filter_mode)
{
	// Adjusts the derived (S, G) entries of pg's port when its mode changes, going through the
	// installed sources of the group's other ports. A change to EXCLUDE adds the port to those (S,
	// G) entries that lack it; a change to INCLUDE removes the derived ones and keeps those made
	// by a source or a user. The new mode is the argument: pg->filter_mode isn't read, and some
	// callers store it afterwards.
	struct net_bridge *br = pg->key.port->br;
	struct net_bridge_port_group *pg_lst;
	struct net_bridge_mcast_port *pmctx;
	struct net_bridge_mdb_entry *mp;
	struct br_ip sg_ip;

	if (WARN_ON(!br_multicast_is_star_g(&pg->key.addr)))
		return;
	mp = br_mdb_ip_get(br, &pg->key.addr);
	if (!mp)
		return;
	pmctx = br_multicast_pg_to_port_ctx(pg);
	if (!pmctx)
		return;
	memset(&sg_ip, 0, sizeof(sg_ip));
	sg_ip = pg->key.addr;
	for (pg_lst = mp->ports; pg_lst; pg_lst = pg_lst->next) {
		struct net_bridge_group_src *src_ent;
		if (pg_lst == pg)
			continue;
		hlist_for_each_entry(src_ent, &pg_lst->src_list, node) {
			if (!(src_ent->flags & BR_SGRP_F_INSTALLED))
				continue;
			sg_ip.src = src_ent->addr.src;
			struct net_bridge_port_group_sg_key sg_key;
			memset(&sg_key, 0, sizeof(sg_key));
			sg_key.port = pg->key.port;
			sg_key.addr = sg_ip;
			struct net_bridge_port_group *sg = br_sg_port_find(br, &sg_key);
			if (filter_mode == MCAST_INCLUDE) {
				if (sg && (sg->flags & MDB_PG_FLAGS_STAR_EXCL) && sg->rt_protocol == RTPROT_KERNEL)
					br_multicast_find_del_pg(br, sg);
			} else if (!sg) {
				sg = br_multicast_add_group(br_multicast_port_ctx_get_global(pmctx), pmctx, &sg_ip,
							    pg->eth_addr, MCAST_INCLUDE, false, false);
				if (!IS_ERR_OR_NULL(sg) && sg->rt_protocol == RTPROT_KERNEL)
					sg->flags |= MDB_PG_FLAGS_STAR_EXCL;
			}
		}
	}
}

/* ---- Sources ---- */

struct net_bridge_group_src *br_multicast_find_group_src(struct net_bridge_port_group *pg, struct br_ip *ip)
{
	struct net_bridge_group_src *ent;

	switch (ntohs(ip->proto)) {
	case ETHERTYPE_IPV4:
		hlist_for_each_entry(ent, &pg->src_list, node)
			if (ip->src.ip4 == ent->addr.src.ip4)
				return ent;
		break;
	case ETHERTYPE_IPV6:
		hlist_for_each_entry(ent, &pg->src_list, node)
			if (ipv6_addr_same(&ent->addr.src.ip6, &ip->src.ip6))
				return ent;
		break;
	}
	return nullptr;
}

struct net_bridge_group_src *br_multicast_new_group_src(struct net_bridge_port_group *pg, struct br_ip *src_ip)
{
	struct net_bridge_group_src *grp_src;

	// Null covers three cases: the limit of sources per port group, an address that can't be a
	// sender, and no memory. The record handlers then carry on without this source.
	if (pg->src_ents >= PG_SRC_ENT_LIMIT)
		return nullptr;
	switch (ntohs(src_ip->proto)) {
	case ETHERTYPE_IPV4:
		// Addresses whose top four bits are 1110 are multicast and can't be a source: 0xe0000001
		// masked with 0xf0000000 leaves 0xe0000000 and is refused.
		if (src_ip->src.ip4 == 0 || (ntohl(src_ip->src.ip4) & 0xf0000000u) == 0xe0000000u)
			return nullptr;
		break;
	case ETHERTYPE_IPV6:
		if (br_in6_zero(&src_ip->src.ip6) || ipv6_addr_is_multicast(&src_ip->src.ip6))
			return nullptr;
		break;
	}
	grp_src = (struct net_bridge_group_src *)kzalloc(sizeof(*grp_src), GFP_ATOMIC);
	if (!grp_src)
		return nullptr;
	grp_src->pg = pg;
	grp_src->br = pg->key.port->br;
	grp_src->addr = *src_ip;
	grp_src->mcast_gc.destroy = br_multicast_destroy_group_src;
	// The timer is set up but not started. Until a caller arms it the source counts as blocked,
	// which the EXCLUDE handlers use for sources that a host refuses.
	timer_setup(&grp_src->timer, br_multicast_group_src_expired, 0);
	hlist_add_head_rcu(&grp_src->node, &pg->src_list);
	pg->src_ents++;
	return grp_src;
}

void br_multicast_del_group_src(struct net_bridge_group_src *src, bool fastleave)
{
	struct net_bridge *br = src->pg->key.port->br;

	// The (S, G) membership goes before the source is unlinked. src stays readable until the
	// caller drops multicast_lock, as the gc work frees it later.
	br_multicast_fwd_src_remove(src, fastleave);
	hlist_del_init_rcu(&src->node);
	src->pg->src_ents--;
	br_multicast_queue_gc(br, &src->mcast_gc);
}

/* ---- Group limits ---- */

static int br_multicast_port_ngroups_inc_one(struct net_bridge_mcast_port *pmctx, struct netlink_ext_ack *extack,
					     const char *what)
{
	u32 max = READ_ONCE(pmctx->mdb_max_entries);
	u32 n = READ_ONCE(pmctx->mdb_n_entries);

	// A limit of 0 means no limit. The test comes before the increment: with max 3 the third group
	// is accepted at n = 2 and the fourth is refused at n = 3.
	if (max && n >= max) {
		char buf[NETLINK_MAX_FMTMSG_LEN];
		int len = snprintf(buf, sizeof(buf), "bridge: %s is already in %u groups, and mcast_max_groups=%u",
				   what, n, max);
		// snprintf returns the length it would have needed, so a result equal to the buffer size
		// or more shows that the text was cut. The whole text then goes to the log instead.
		if (len >= (int)sizeof(buf))
			printk_ratelimited(KERN_WARNING "truncated extack: bridge: %s is already in %u groups, and mcast_max_groups=%u\n",
					     what, n, max);
		if (extack) {
			memcpy(extack->_msg_buf, buf, sizeof(buf));
			extack->_msg = extack->_msg_buf;
		}
		return -E2BIG;
	}
	WRITE_ONCE(pmctx->mdb_n_entries, n + 1);
	return 0;
}

static void br_multicast_port_ngroups_dec_one(struct net_bridge_mcast_port *pmctx)
{
	u32 n = READ_ONCE(pmctx->mdb_n_entries);
	// Without this test a count of 0 would wrap to the largest u32, and the port would look full
	// under any limit.
	if (WARN_ON_ONCE(n == 0))
		return;
	WRITE_ONCE(pmctx->mdb_n_entries, n - 1);
}

static struct net_bridge_mcast_port *br_multicast_port_vid_to_port_ctx(struct net_bridge_port *port, u16 vid)
{
	// Null isn't an error here: it says that there is no per-VLAN count to keep, and the count of
	// the port stands alone.
	if (!br_opt_get(port->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) || !vid || !port->vlgrp)
		return nullptr;
	struct net_bridge_vlan *v = br_vlan_find(port->vlgrp, vid);
	if (!v || !(v->private_flags & VLPRIV_MCAST_ENABLED))
		return nullptr;
	return &v->port_mcast_ctx;
}

static int br_multicast_port_ngroups_inc(struct net_bridge_port *port, const struct br_ip *group,
					 struct netlink_ext_ack *extack)
{
	// The port's count goes up first, then that of its VLAN. If the VLAN is at its limit, the
	// port's increment is taken back, so a refused group leaves both counts as they were.
	int err = br_multicast_port_ngroups_inc_one(&port->multicast_ctx, extack, "Port");
	if (err)
		return err;
	struct net_bridge_mcast_port *pmctx = br_multicast_port_vid_to_port_ctx(port, group->vid);
	if (pmctx) {
		err = br_multicast_port_ngroups_inc_one(pmctx, extack, "Port-VLAN");
		if (err) {
			br_multicast_port_ngroups_dec_one(&port->multicast_ctx);
			return err;
		}
	}
	return 0;
}

void br_multicast_port_ngroups_dec(struct net_bridge_port *port, u16 vid)
{
	// The counterpart of one successful br_multicast_port_ngroups_inc, to be called with the vid
	// of the same key. A VLAN whose snooping has been switched off since isn't counted down;
	// __br_multicast_enable_port_ctx counts it afresh later.
	br_multicast_port_ngroups_dec_one(&port->multicast_ctx);
	if (vid) {
		struct net_bridge_mcast_port *pmctx = br_multicast_port_vid_to_port_ctx(port, vid);
		if (pmctx)
			br_multicast_port_ngroups_dec_one(pmctx);
	}
}

u32 br_multicast_ngroups_get(const struct net_bridge_mcast_port *pmctx) { return READ_ONCE(pmctx->mdb_n_entries); }
// Lowering the limit under the present count removes no group. New ones are refused until the
// count has fallen below the limit.
void br_multicast_ngroups_set_max(struct net_bridge_mcast_port *pmctx, u32 max) { WRITE_ONCE(pmctx->mdb_max_entries, max); }
u32 br_multicast_ngroups_get_max(const struct net_bridge_mcast_port *pmctx) { return READ_ONCE(pmctx->mdb_max_entries); }

/* ---- Entries and port groups ---- */

void br_multicast_del_mdb_entry(struct net_bridge_mdb_entry *mp)
{
	struct net_bridge *br = mp->br;

	// Out of the hash table the entry can't be looked up any more. The del_init variant matters
	// for mdb_list: hlist_unhashed then tells a late br_multicast_group_expired that the entry has
	// gone. mp->ports has to be empty, which the destroy hook checks.
	rhashtable_remove_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params);
	hlist_del_init_rcu(&mp->mdb_node);
	br_multicast_queue_gc(br, &mp->mcast_gc);
}

// pp must be the link that points at pg, either mp->ports or the next field of the member before
// it. pg leaves the list first, so the follow-up work on the entry no longer finds it among the
// members. pg and mp remain readable until multicast_lock is dropped.
void br_multicast_del_pg(struct net_bridge_mdb_entry *mp, struct net_bridge_port_group *pg,
			 struct net_bridge_port_group **pp)
{
	struct net_bridge *br = pg->key.port->br;
	struct net_bridge_group_src *ent;
	struct hlist_node *tmp;

	rcu_assign_pointer(*pp, pg->next);
	hlist_del_init(&pg->mglist);
	br_multicast_eht_clean_sets(pg);
	hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node)
		br_multicast_del_group_src(ent, false);
	br_mdb_notify(br->dev, mp, pg, RTM_MDB_DEL);
	// Removing an (S, G) member may leave derived members without a real listener, and those go
	// too. Removing a (*, G) member works like a change to INCLUDE: the port no longer wants the
	// sources of other ports, so its derived entries are dropped.
	if (!br_multicast_is_star_g(&mp->addr)) {
		rhashtable_remove_fast(&br->sg_port_tbl, &pg->rhnode, br_sg_port_rht_params);
		br_multicast_sg_del_exclude_ports(mp);
	} else {
		br_multicast_star_g_handle_mode(pg, MCAST_INCLUDE);
	}
	br_multicast_port_ngroups_dec(pg->key.port, pg->key.addr.vid);
	br_multicast_queue_gc(br, &pg->mcast_gc);
	// With the last member gone and the host not joined, the entry's timer is made to fire now,
	// and br_multicast_group_expired deletes the entry. Unlinking mp right here would pull it from
	// under callers that go on walking its members.
	if (!mp->ports && !mp->host_joined && netif_running(br->dev))
		mod_timer(&mp->timer, jiffies);
}

void br_multicast_find_del_pg(struct net_bridge *br, struct net_bridge_port_group *pg)
{
	struct net_bridge_port_group **pp, *p;
	struct net_bridge_mdb_entry *mp = br_mdb_ip_get(br, &pg->key.addr);

	if (WARN_ON(!mp))
		return;
	// br_multicast_del_pg needs the link that points at pg, and pg doesn't know it, so the member
	// list is searched. Reaching the end would mean that pg and its entry disagree, hence the
	// warning.
	for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
		if (p != pg)
			continue;
		br_multicast_del_pg(mp, pg, pp);
		return;
	}
	WARN_ON(1);
}

void br_multicast_del_port_group(struct net_bridge_port_group *p)
{
	struct net_bridge_port *port = p->key.port;

	// Frees p at once, with no grace period and no stopping of timers. So p must not hang in the
	// member list of an entry, where readers could find it, and must not have a timer armed.
	hlist_del_init(&p->mglist);
	if (!br_multicast_is_star_g(&p->key.addr))
		rhashtable_remove_fast(&port->br->sg_port_tbl, &p->rhnode, br_sg_port_rht_params);
	br_multicast_port_ngroups_dec(port, p->key.addr.vid);
	kfree(p);
}

struct net_bridge_mdb_entry *br_multicast_new_group(struct net_bridge *br, const struct br_ip *group)
{
	struct net_bridge_mdb_entry *mp;
	int err;

	// Finds or creates. Failures come back as ERR_PTR values, so callers test with IS_ERR and not
	// for null.
	mp = br_mdb_ip_get(br, group);
	if (mp)
		return mp;
	// nelems counts the entries of all VLANs and protocols together. With the default hash_max of
	// 4096 the entry after the 4096th is refused; an entry that exists already is found above and
	// isn't affected.
	if ((u32)atomic_read(&br->mdb_hash_tbl.nelems) >= br->hash_max) {
		// A full database switches snooping off: flooding is safer than a partial view.
		br_mcast_switchdev_attr(br->dev, SWITCHDEV_ATTR_BRIDGE_MCAST_DISABLED, true);
		br_opt_toggle(br, BR_OPTION_MULTICAST_ENABLED, false);
		return (struct net_bridge_mdb_entry *)ERR_PTR(-E2BIG);
	}
	mp = (struct net_bridge_mdb_entry *)kzalloc(sizeof(*mp), GFP_ATOMIC);
	if (!mp)
		return (struct net_bridge_mdb_entry *)ERR_PTR(-ENOMEM);
	mp->br = br;
	mp->addr = *group;
	mp->mcast_gc.destroy = br_multicast_destroy_mdb_entry;
	timer_setup(&mp->timer, br_multicast_group_expired, 0);
	// The entry isn't on mdb_list yet and its timer isn't armed, so a plain kfree is enough when
	// the insert fails.
	err = rhashtable_lookup_insert_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params);
	if (err) {
		kfree(mp);
		return (struct net_bridge_mdb_entry *)ERR_PTR(err);
	}
	hlist_add_head_rcu(&mp->mdb_node, &br->mdb_list);
	return mp;
}

struct net_bridge_port_group *br_multicast_new_port_group(struct net_bridge_port *port, const struct br_ip *group,
							  struct net_bridge_port_group *next, unsigned char flags,
							  const unsigned char *src, u8 filter_mode, u8 rt_protocol,
							  struct netlink_ext_ack *extack)
{
	struct net_bridge_port_group *p;

	// The group is counted before anything is allocated. From here on a failure has to leave
	// through dec_out, or the port would be charged for a group it doesn't have.
	if (br_multicast_port_ngroups_inc(port, group, extack))
		return nullptr;
	p = (struct net_bridge_port_group *)kzalloc(sizeof(*p), GFP_ATOMIC);
	if (!p) {
		if (extack && !extack->_msg)
			extack->_msg = "bridge: Couldn't allocate new port group";
		goto dec_out;
	}
	p->key.port = port;
	p->key.addr = *group;
	p->flags = flags;
	p->filter_mode = filter_mode;
	p->rt_protocol = rt_protocol;
	p->eht_host_tree = RB_ROOT;
	p->eht_set_tree = RB_ROOT;
	p->mcast_gc.destroy = br_multicast_destroy_port_group;
	INIT_HLIST_HEAD(&p->src_list);
	// Keys other than (*, G) also enter sg_port_tbl, where br_sg_port_find looks them up by port
	// and address. This comes before p is linked anywhere else, so after a failed insert it can be
	// freed directly.
	if (!br_multicast_is_star_g(group) &&
	    rhashtable_lookup_insert_fast(&port->br->sg_port_tbl, &p->rhnode, br_sg_port_rht_params)) {
		if (extack && !extack->_msg)
			extack->_msg = "bridge: Couldn't insert new port group";
		kfree(p);
		goto dec_out;
	}
	// p->next is filled in before the caller publishes p with rcu_assign_pointer, so a reader that
	// finds p can walk on from it. This method links p to the port's list; linking it into the
	// entry is the caller's part.
	rcu_assign_pointer(p->next, next);
	timer_setup(&p->timer, br_multicast_port_group_expired, 0);
	timer_setup(&p->rexmit_timer, br_multicast_port_group_rexmit, 0);
	hlist_add_head(&p->mglist, &port->mglist);
	if (src)
		memcpy(p->eth_addr, src, ETH_ADDR_LEN);
	else
		memset(p->eth_addr, 0xff, ETH_ADDR_LEN);
	return p;

dec_out:
	br_multicast_port_ngroups_dec(port, group->vid);
	return nullptr;
}

void br_multicast_host_join(const struct net_bridge_mcast *brmctx, struct net_bridge_mdb_entry *mp, bool notify)
{
	// A repeated join just extends the timer. The flag, the copy to the (S, G) entries and the
	// notice belong to the first one.
	if (!mp->host_joined) {
		mp->host_joined = true;
		if (br_multicast_is_star_g(&mp->addr))
			br_multicast_star_g_host_state(mp);
		if (notify)
			br_mdb_notify(mp->br->dev, mp, nullptr, RTM_MDB_NEW);
	}
	// A key without a protocol has no queries and reports to refresh it, so its host membership
	// gets no timer and lasts until it is taken away.
	if (mp->addr.proto == 0)
		return;
	mod_timer(&mp->timer, jiffies + brmctx->multicast_membership_interval);
}

void br_multicast_host_leave(struct net_bridge_mdb_entry *mp, bool notify)
{
	// Returning early lets br_multicast_group_expired call this for an entry the host hasn't
	// joined, without a false delete notice.
	if (!mp->host_joined)
		return;
	mp->host_joined = false;
	if (br_multicast_is_star_g(&mp->addr))
		br_multicast_star_g_host_state(mp);
	if (notify)
		br_mdb_notify(mp->br->dev, mp, nullptr, RTM_MDB_DEL);
}

static bool br_port_group_equal(struct net_bridge_port_group *p, struct net_bridge_port *port, const unsigned char *src)
{
	if (p->key.port != port)
		return false;
	// Normally a port counts as one member, whichever host reported. With multicast-to-unicast
	// each reporting host is a member of its own, and the source address has to match too.
	if (!(port->flags & BR_MULTICAST_TO_UNICAST))
		return true;
	return ether_addr_equal(src, p->eth_addr);
}

static struct net_bridge_port_group *__br_multicast_add_group(struct net_bridge_mcast *brmctx,
							      struct net_bridge_mcast_port *pmctx,
							      const struct br_ip *group, const unsigned char *src,
							      u8 filter_mode, bool igmpv2_mldv1, bool blocked)
{
	struct net_bridge_port_group **pp, *p = nullptr;
	struct net_bridge_mdb_entry *mp;
	unsigned long now = jiffies;

	if (!br_multicast_ctx_should_use(brmctx, pmctx))
		return nullptr;
	mp = br_multicast_new_group(brmctx->br, group);
	if (IS_ERR(mp))
		return (struct net_bridge_port_group *)mp;
	// Without a port the bridge itself joins. Null is the normal result then and not a failure;
	// br_multicast_join turns it into 0, while ERR_PTR values become error numbers.
	if (!pmctx) {
		br_multicast_host_join(brmctx, mp, true);
		return nullptr;
	}
	for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
		if (br_port_group_equal(p, pmctx->port, src))
			goto found;
		// Members are sorted by falling port address, the order br_mdb_walk_next merges in. The
		// first smaller port ends the search, and the new member goes in front of it. With ports
		// at 0x300 and 0x100, a new one at 0x200 gives 0x300, 0x200, 0x100.
		if ((unsigned long)p->key.port < (unsigned long)pmctx->port)
			break;
	}
	p = br_multicast_new_port_group(pmctx->port, group, *pp, 0, src, filter_mode, RTPROT_KERNEL, nullptr);
	if (!p)
		return (struct net_bridge_port_group *)ERR_PTR(-ENOMEM);
	rcu_assign_pointer(*pp, p);
	if (blocked)
		p->flags |= MDB_PG_FLAGS_BLOCKED;
	br_mdb_notify(brmctx->br->dev, mp, p, RTM_MDB_NEW);
found:
	// Reports of the old versions keep the membership alive through its own timer, for new and
	// known members alike. With IGMPv3 or MLDv2 the record handlers set the timers instead.
	if (igmpv2_mldv1)
		mod_timer(&p->timer, now + brmctx->multicast_membership_interval);
	return p;
}

struct net_bridge_port_group *br_multicast_add_group(struct net_bridge_mcast *brmctx,
						     struct net_bridge_mcast_port *pmctx, const struct br_ip *group,
						     const unsigned char *src, u8 filter_mode, bool igmpv2_mldv1,
						     bool blocked)
{
	// For callers that hold multicast_lock already, such as the source handling. br_multicast_join
	// is the variant that takes the lock itself.
	return __br_multicast_add_group(brmctx, pmctx, group, src, filter_mode, igmpv2_mldv1, blocked);
}

// The receive path's join: the lock around the common step, the result as an error number.
static int br_multicast_join(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			     struct br_ip *group, const unsigned char *src, u8 filter_mode, bool igmpv2_mldv1)
{
	struct net_bridge *br = brmctx->br;
	spin_lock(&br->multicast_lock);
	struct net_bridge_port_group *pg =
		__br_multicast_add_group(brmctx, pmctx, group, src, filter_mode, igmpv2_mldv1, false);
	spin_unlock(&br->multicast_lock);
	return PTR_ERR_OR_ZERO(pg);
}

static int br_ip4_multicast_add_group(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				      __be32 group, u16 vid, const unsigned char *src, bool igmpv2)
{
	struct br_ip br_group;

	// Link-local groups aren't tracked. The 0 makes this a success, so a report with several
	// records goes on to the next one.
	if ((group & IGMP_LOCAL_GROUP_MASK) == IGMP_LOCAL_GROUP)
		return 0;
	memset(&br_group, 0, sizeof(br_group));
	br_group.dst.ip4 = group;
	br_group.proto = htons(ETHERTYPE_IPV4);
	br_group.vid = vid;
	// An old report names no sources and asks for all of them, which is EXCLUDE with an empty
	// list. In the newer version the port group starts as INCLUDE without sources, and the record
	// that is applied next sets the real mode.
	return br_multicast_join(brmctx, pmctx, &br_group, src, igmpv2 ? MCAST_EXCLUDE : MCAST_INCLUDE, igmpv2);
}

static bool br_ip6_is_all_nodes(const struct in6_addr *a)
{
	return a->s6_addr32[0] == htonl(0xff020000) && !a->s6_addr32[1] && !a->s6_addr32[2] &&
	       a->s6_addr32[3] == htonl(1);
}

static int br_ip6_multicast_add_group(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				      const struct in6_addr *group, u16 vid, const unsigned char *src, bool mldv1)
{
	struct br_ip br_group;

	if (br_ip6_is_all_nodes(group))
		return 0;
	memset(&br_group, 0, sizeof(br_group));
	br_group.dst.ip6 = *group;
	br_group.proto = htons(ETHERTYPE_IPV6);
	br_group.vid = vid;
	return br_multicast_join(brmctx, pmctx, &br_group, src, mldv1 ? MCAST_EXCLUDE : MCAST_INCLUDE, mldv1);
}

/* ---- Database timers ---- */

static void br_multicast_group_expired(struct timer_list *t)
{
	struct net_bridge_mdb_entry *mp = from_timer(mp, t, timer);
	struct net_bridge *br = mp->br;

	spin_lock(&br->multicast_lock);
	// The callback may have waited for the lock while the entry was unlinked or its timer armed
	// again. Both are checked under the lock before anything is touched.
	if (hlist_unhashed(&mp->mdb_node) || !netif_running(br->dev) || timer_pending(&mp->timer))
		goto out;
	// This timer stands for the host's own membership. Port members have timers of their own, so
	// an entry with members stays, and removing the last of them makes this timer fire again.
	br_multicast_host_leave(mp, true);
	if (mp->ports)
		goto out;
	br_multicast_del_mdb_entry(mp);
out:
	spin_unlock(&br->multicast_lock);
}

static void br_multicast_port_group_expired(struct timer_list *t)
{
	struct net_bridge_port_group *pg = from_timer(pg, t, timer);
	struct net_bridge_group_src *src_ent;
	struct net_bridge *br = pg->key.port->br;
	struct hlist_node *tmp;
	bool changed;

	spin_lock(&br->multicast_lock);
	if (!netif_running(br->dev) || timer_pending(&pg->timer) || hlist_unhashed(&pg->mglist) ||
	    (pg->flags & MDB_PG_FLAGS_PERMANENT))
		goto out;
	// When the group timer ends, nobody has renewed EXCLUDE mode, so the port group falls back to
	// INCLUDE with those sources whose timers still run. EXCLUDE with S1 running and S2 stopped
	// becomes INCLUDE with S1; S2 was there to be blocked and is dropped.
	changed = !!(pg->filter_mode == MCAST_EXCLUDE);
	pg->filter_mode = MCAST_INCLUDE;
	hlist_for_each_entry_safe(src_ent, tmp, &pg->src_list, node) {
		if (!timer_pending(&src_ent->timer)) {
			br_multicast_del_group_src(src_ent, false);
			changed = true;
		}
	}
	// INCLUDE without sources asks for nothing, so the membership ends. The deletion sends its own
	// notice, which is why the notice below belongs to the other branch.
	if (hlist_empty(&pg->src_list)) {
		br_multicast_find_del_pg(br, pg);
	} else if (changed) {
		struct net_bridge_mdb_entry *mp = br_mdb_ip_get(br, &pg->key.addr);
		if (br_multicast_is_star_g(&pg->key.addr))
			br_multicast_star_g_handle_mode(pg, MCAST_INCLUDE);
		if (WARN_ON(!mp))
			goto out;
		br_mdb_notify(br->dev, mp, pg, RTM_MDB_NEW);
	}
out:
	spin_unlock(&br->multicast_lock);
}

static void br_multicast_group_src_expired(struct timer_list *t)
{
	struct net_bridge_group_src *src = from_timer(src, t, timer);
	struct net_bridge_port_group *pg;
	struct net_bridge *br = src->br;

	spin_lock(&br->multicast_lock);
	if (hlist_unhashed(&src->node) || !netif_running(br->dev) || timer_pending(&src->timer))
		goto out;
	pg = src->pg;
	// In INCLUDE mode a source that ran out is no longer wanted and is deleted, and the port group
	// follows with its last source. In EXCLUDE mode the source stays on the list and becomes
	// blocked, which br_multicast_fwd_src_handle derives from the stopped timer.
	if (pg->filter_mode == MCAST_INCLUDE) {
		br_multicast_del_group_src(src, false);
		if (!hlist_empty(&pg->src_list))
			goto out;
		br_multicast_find_del_pg(br, pg);
	} else {
		br_multicast_fwd_src_handle(src);
	}
out:
	spin_unlock(&br->multicast_lock);
}

/* ---- Source filtering (IGMPv3 / MLDv2 records) ---- */

static struct bridge_mcast_other_query *br_multicast_pg_other_query(struct net_bridge_mcast *brmctx,
								     const struct net_bridge_port_group *pg)
{
	if (pg->key.addr.proto == htons(ETHERTYPE_IPV4))
		return &brmctx->ip4_other_query;
	if (pg->key.addr.proto == htons(ETHERTYPE_IPV6))
		return &brmctx->ip6_other_query;
	return nullptr;
}

// The bridge asks the questions only while it is querier and hears no other querier.
static bool br_multicast_pg_may_query(struct net_bridge_mcast *brmctx, const struct net_bridge_port_group *pg)
{
	struct bridge_mcast_other_query *other_query = br_multicast_pg_other_query(brmctx, pg);
	return br_multicast_querier_on(brmctx) && other_query && !timer_pending(&other_query->timer);
}

static void __grp_src_mod_timer(struct net_bridge_group_src *src, unsigned long expires)
{
	// The timer comes first: br_multicast_fwd_src_handle looks at whether it is pending to choose
	// between forwarding and blocking.
	mod_timer(&src->timer, expires);
	br_multicast_fwd_src_handle(src);
}

static void __grp_src_query_marked_and_rexmit(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					      struct net_bridge_port_group *pg)
{
	struct net_bridge *br = brmctx->br;
	u32 lmqc = brmctx->multicast_last_member_count;
	unsigned long lmqt, lmi, now = jiffies;
	struct net_bridge_group_src *ent;

	if (!netif_running(br->dev) || !br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		return;
	bool may_query = br_multicast_pg_may_query(brmctx, pg);
	// The time listeners have to object. With an interval of 1 s and a count of 2 it ends 2 s from
	// now.
	lmqt = now + brmctx->multicast_last_member_interval * lmqc;
	hlist_for_each_entry(ent, &pg->src_list, node) {
		if (!(ent->flags & BR_SGRP_F_SEND))
			continue;
		// SEND is a mark that a record handler sets for this one call, so it is used up here.
		ent->flags &= ~BR_SGRP_F_SEND;
		// Sources that end sooner keep their time; the others are cut to lmqt, and a host that
		// still wants one answers the query and raises its timer again. The timers are lowered
		// even if the bridge may not query, since the active querier asks then.
		if (ent->timer.expires > lmqt) {
			if (may_query)
				ent->src_query_rexmit_cnt = (u8)lmqc;
			__grp_src_mod_timer(ent, lmqt);
		}
	}
	if (!may_query)
		return;
	// With sflag 1 the sources go out in up to two frames, first those beyond the last-member time
	// and then the rest. The sources just cut to lmqt belong to the second kind.
	__br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, true, 1, nullptr);
	lmi = now + brmctx->multicast_last_member_interval;
	// A retransmission that is due sooner is kept, and a later one is pulled forward to one
	// interval from now.
	if (!timer_pending(&pg->rexmit_timer) || time_after(pg->rexmit_timer.expires, lmi))
		mod_timer(&pg->rexmit_timer, lmi);
}

static void __grp_send_query_and_rexmit(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					struct net_bridge_port_group *pg)
{
	struct net_bridge *br = brmctx->br;
	unsigned long now = jiffies, lmi, lmqt;

	if (!netif_running(br->dev) || !br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		return;
	lmqt = now + brmctx->multicast_last_member_interval * brmctx->multicast_last_member_count;
	if (br_multicast_pg_may_query(brmctx, pg)) {
		lmi = now + brmctx->multicast_last_member_interval;
		// One query leaves right here, so count - 1 remain for the timer: with the default count
		// of 2 it sends one more.
		pg->grp_query_rexmit_cnt = (u8)(brmctx->multicast_last_member_count - 1);
		__br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, false, 0, nullptr);
		if (!timer_pending(&pg->rexmit_timer) || time_after(pg->rexmit_timer.expires, lmi))
			mod_timer(&pg->rexmit_timer, lmi);
	}
	// An INCLUDE port group lives by its source timers, so the group timer is cut in EXCLUDE mode
	// alone. If no report raises it again, br_multicast_port_group_expired takes the port group
	// back to INCLUDE or removes it.
	if (pg->filter_mode == MCAST_EXCLUDE && (!timer_pending(&pg->timer) || time_after(pg->timer.expires, lmqt)))
		mod_timer(&pg->timer, lmqt);
}

static void br_multicast_port_group_rexmit(struct timer_list *t)
{
	struct net_bridge_port_group *pg = from_timer(pg, t, rexmit_timer);
	struct net_bridge *br = pg->key.port->br;
	struct net_bridge_mcast_port *pmctx;
	struct net_bridge_mcast *brmctx;
	bool need_rexmit = false;

	spin_lock(&br->multicast_lock);
	if (!netif_running(br->dev) || hlist_unhashed(&pg->mglist) || !br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		goto out;
	// The contexts are looked up anew each time, as the VLAN may have left the port or lost its
	// snooping since the timer was armed. The round then ends without arming the timer again.
	pmctx = br_multicast_pg_to_port_ctx(pg);
	if (!pmctx)
		goto out;
	brmctx = br_multicast_port_ctx_get_global(pmctx);
	if (!br_multicast_pg_may_query(brmctx, pg))
		goto out;
	// Group queries and source queries have separate counts. With sflag 0 the source query takes
	// sources that end at or before the last-member time, where __grp_src_query_marked_and_rexmit
	// put them. need_rexmit comes back true while one of them has queries left, which keeps the
	// timer going.
	if (pg->grp_query_rexmit_cnt) {
		pg->grp_query_rexmit_cnt--;
		__br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, false, 1, nullptr);
	}
	__br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, true, 0, &need_rexmit);
	if (pg->grp_query_rexmit_cnt || need_rexmit)
		mod_timer(&pg->rexmit_timer, jiffies + brmctx->multicast_last_member_interval);
out:
	spin_unlock(&br->multicast_lock);
}

static void br_multicast_src_key(struct br_ip *src_ip, const struct net_bridge_port_group *pg, const void *srcs,
				 u32 i, size_t addr_size)
{
	// Cleared first, since an IPv4 source fills 4 bytes of the address and the rest would hold
	// whatever the stack had there.
	memset(src_ip, 0, sizeof(*src_ip));
	src_ip->proto = pg->key.addr.proto;
	memcpy(&src_ip->src, (const u8 *)srcs + i * addr_size, addr_size);
}

static bool __grp_src_delete_marked(struct net_bridge_port_group *pg)
{
	struct net_bridge_group_src *ent;
	struct hlist_node *tmp;
	bool deleted = false;

	// The sweep after the mark: a handler sets DELETE on the known sources and clears it on those
	// the record names, and what is still marked goes here.
	hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node)
		if (ent->flags & BR_SGRP_F_DELETE) {
			br_multicast_del_group_src(ent, false);
			deleted = true;
		}
	return deleted;
}

// Fast leave without any tracked host left: the membership goes at once.
static bool br_multicast_eht_fast_leave(struct net_bridge_port_group *pg)
{
	if (!(pg->key.port->flags & BR_MULTICAST_FAST_LEAVE) || !RB_EMPTY_ROOT(&pg->eht_host_tree))
		return false;
	// After a true result pg is out of its entry and off the port's list. Its memory lasts while
	// multicast_lock is held, but a caller must not delete it a second time.
	pg->flags |= MDB_PG_FLAGS_FAST_LEAVE;
	br_multicast_find_del_pg(pg->key.port->br, pg);
	return true;
}

// IS_IN and ALLOW: A + B, the listed sources at GMI.
static bool br_multicast_isinc_allow(const struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *,
				     struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs,
				     size_t addr_size, int grec_type)
{
	struct net_bridge_group_src *ent;
	unsigned long now = jiffies;
	bool changed = false;
	struct br_ip src_ip;

	for (u32 i = 0; i < nsrcs; i++) {
		br_multicast_src_key(&src_ip, pg, srcs, i, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		// changed reports a different membership, not a refreshed one: a known source that has its
		// timer renewed doesn't set it, and no notice goes out.
		if (!ent) {
			ent = br_multicast_new_group_src(pg, &src_ip);
			if (ent)
				changed = true;
		}
		// ent is null when the source limit is reached or the address is refused. The other
		// sources of the record still count.
		if (ent)
			__grp_src_mod_timer(ent, now + brmctx->multicast_membership_interval);
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	return changed;
}

// INCLUDE (A) + IS_EX (B): EXCLUDE (A * B, B - A), delete A - B.
static void __grp_src_isexc_incl(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
				 void *h_addr, void *srcs, u32 nsrcs, size_t addr_size, int grec_type)
{
	struct net_bridge_group_src *ent;
	struct br_ip src_ip;

	// With A = {1, 2} and B = {2, 3}, 1 and 2 are marked, 2 is unmarked again, 3 is created and 1
	// is deleted. 2 keeps its running timer and goes on being forwarded. 3 gets no timer, so
	// br_multicast_fwd_src_handle installs it as blocked.
	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags |= BR_SGRP_F_DELETE;
	for (u32 i = 0; i < nsrcs; i++) {
		br_multicast_src_key(&src_ip, pg, srcs, i, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		if (ent)
			ent->flags &= ~BR_SGRP_F_DELETE;
		else
			ent = br_multicast_new_group_src(pg, &src_ip);
		if (ent)
			br_multicast_fwd_src_handle(ent);
	}
	br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	__grp_src_delete_marked(pg);
}

// EXCLUDE (X, Y) + IS_EX (A): EXCLUDE (A - Y, Y * A), new ones at GMI, delete X - A and Y - A.
static bool __grp_src_isexc_excl(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
				 void *h_addr, void *srcs, u32 nsrcs, size_t addr_size, int grec_type)
{
	struct net_bridge_group_src *ent;
	unsigned long now = jiffies;
	bool changed = false;
	struct br_ip src_ip;

	// X are the sources with a running timer, Y the blocked ones. With X = {1}, Y = {2} and A =
	// {2, 3}, 1 is deleted, 2 stays blocked because its timer isn't touched, and 3 is added with a
	// running timer, so it is forwarded until that ends.
	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags |= BR_SGRP_F_DELETE;
	for (u32 i = 0; i < nsrcs; i++) {
		br_multicast_src_key(&src_ip, pg, srcs, i, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		if (ent) {
			ent->flags &= ~BR_SGRP_F_DELETE;
		} else {
			ent = br_multicast_new_group_src(pg, &src_ip);
			if (ent) {
				__grp_src_mod_timer(ent, now + brmctx->multicast_membership_interval);
				changed = true;
			}
		}
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	if (__grp_src_delete_marked(pg))
		changed = true;
	return changed;
}

static bool br_multicast_isexc(const struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *,
			       struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			       int grec_type)
{
	bool changed = false;

	switch (pg->filter_mode) {
	case MCAST_INCLUDE:
		__grp_src_isexc_incl(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		// pg still says INCLUDE at this point; the new mode is passed as an argument and stored
		// after the switch. The port now also wants the sources that other ports asked for, and
		// gets derived entries for them.
		br_multicast_star_g_handle_mode(pg, MCAST_EXCLUDE);
		changed = true;
		break;
	case MCAST_EXCLUDE:
		changed = __grp_src_isexc_excl(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		break;
	}
	pg->filter_mode = MCAST_EXCLUDE;
	// The group timer keeps EXCLUDE mode alive. Without another report to restart it,
	// br_multicast_port_group_expired goes back to INCLUDE.
	mod_timer(&pg->timer, jiffies + brmctx->multicast_membership_interval);
	return changed;
}

// INCLUDE (A) + TO_IN (B): INCLUDE (A + B), B at GMI, query A - B.
static bool __grp_src_toin_incl(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
				int grec_type)
{
	u32 src_idx, to_send = pg->src_ents;
	struct net_bridge_group_src *ent;
	unsigned long now = jiffies;
	bool changed = false;
	struct br_ip src_ip;

	// to_send starts at the number of sources known before the record and falls by one for each
	// that the record names. With A = {1, 2} and B = {2, 3} it goes from 2 to 1: source 1 keeps
	// its mark and is queried, since another host may want it. 3 is new and was not counted.
	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags |= BR_SGRP_F_SEND;
	for (src_idx = 0; src_idx < nsrcs; src_idx++) {
		br_multicast_src_key(&src_ip, pg, srcs, src_idx, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		if (ent) {
			ent->flags &= ~BR_SGRP_F_SEND;
			to_send--;
		} else {
			ent = br_multicast_new_group_src(pg, &src_ip);
			if (ent)
				changed = true;
		}
		if (ent)
			__grp_src_mod_timer(ent, now + brmctx->multicast_membership_interval);
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	if (to_send)
		__grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
	return changed;
}

// EXCLUDE (X, Y) + TO_IN (A): EXCLUDE (X + A, Y - A), A at GMI, query X - A, then the group.
static bool __grp_src_toin_excl(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
				int grec_type)
{
	u32 src_idx, to_send = pg->src_ents;
	struct net_bridge_group_src *ent;
	unsigned long now = jiffies;
	bool changed = false;
	struct br_ip src_ip;

	// The blocked sources stay unmarked. They aren't being forwarded, so there is no listener to
	// ask about them.
	hlist_for_each_entry(ent, &pg->src_list, node)
		if (timer_pending(&ent->timer))
			ent->flags |= BR_SGRP_F_SEND;
	for (src_idx = 0; src_idx < nsrcs; src_idx++) {
		br_multicast_src_key(&src_ip, pg, srcs, src_idx, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		if (ent) {
			if (timer_pending(&ent->timer)) {
				ent->flags &= ~BR_SGRP_F_SEND;
				to_send--;
			}
		} else {
			ent = br_multicast_new_group_src(pg, &src_ip);
			if (ent)
				changed = true;
		}
		if (ent)
			__grp_src_mod_timer(ent, now + brmctx->multicast_membership_interval);
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	if (to_send)
		__grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
	// The reporting host has left EXCLUDE mode, but others on the port may still be in it. So the
	// group as a whole is queried too, and its timer is cut to the last-member time.
	__grp_send_query_and_rexmit(brmctx, pmctx, pg);
	return changed;
}

static bool br_multicast_toin(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			      struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			      int grec_type)
{
	bool changed = false;

	switch (pg->filter_mode) {
	case MCAST_INCLUDE:
		changed = __grp_src_toin_incl(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		break;
	case MCAST_EXCLUDE:
		changed = __grp_src_toin_excl(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		break;
	}
	// The deletion has announced itself.
	if (br_multicast_eht_fast_leave(pg))
		changed = false;
	return changed;
}

// INCLUDE (A) + TO_EX (B): EXCLUDE (A * B, B - A), delete A - B, query A * B.
static void __grp_src_toex_incl(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
				int grec_type)
{
	struct net_bridge_group_src *ent;
	u32 src_idx, to_send = 0;
	struct br_ip src_ip;

	// A SEND mark left from before would cause a needless query, so it is cleared while DELETE is
	// set. With A = {1, 2} and B = {2, 3}, 1 is deleted, 2 is kept and queried, and 3 is created
	// without a timer and so blocked.
	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags = (ent->flags & ~BR_SGRP_F_SEND) | BR_SGRP_F_DELETE;
	for (src_idx = 0; src_idx < nsrcs; src_idx++) {
		br_multicast_src_key(&src_ip, pg, srcs, src_idx, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		if (ent) {
			// The host refuses this source from now on, yet another host may have asked for it. It
			// therefore stays forwarded until the query has gone unanswered.
			ent->flags = (ent->flags & ~BR_SGRP_F_DELETE) | BR_SGRP_F_SEND;
			to_send++;
		} else {
			ent = br_multicast_new_group_src(pg, &src_ip);
		}
		if (ent)
			br_multicast_fwd_src_handle(ent);
	}
	br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	__grp_src_delete_marked(pg);
	if (to_send)
		__grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
}

// EXCLUDE (X, Y) + TO_EX (A): EXCLUDE (A - Y, Y * A), new ones at the group timer, query A - Y.
static bool __grp_src_toex_excl(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
				int grec_type)
{
	struct net_bridge_group_src *ent;
	u32 src_idx, to_send = 0;
	bool changed = false;
	struct br_ip src_ip;

	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags = (ent->flags & ~BR_SGRP_F_SEND) | BR_SGRP_F_DELETE;
	for (src_idx = 0; src_idx < nsrcs; src_idx++) {
		br_multicast_src_key(&src_ip, pg, srcs, src_idx, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		if (ent) {
			ent->flags &= ~BR_SGRP_F_DELETE;
		} else {
			ent = br_multicast_new_group_src(pg, &src_ip);
			if (ent) {
				// A new source takes over what is left of the group timer, the time for which
				// EXCLUDE mode was still granted. The caller restarts the group timer afterwards,
				// so the old value has to be read here.
				__grp_src_mod_timer(ent, pg->timer.expires);
				changed = true;
			}
		}
		// A source with a stopped timer is blocked already, so nobody needs to be asked about it.
		if (ent && timer_pending(&ent->timer)) {
			ent->flags |= BR_SGRP_F_SEND;
			to_send++;
		}
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	if (__grp_src_delete_marked(pg))
		changed = true;
	if (to_send)
		__grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
	return changed;
}

static bool br_multicast_toex(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			      struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			      int grec_type)
{
	bool changed = false;

	switch (pg->filter_mode) {
	case MCAST_INCLUDE:
		__grp_src_toex_incl(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		br_multicast_star_g_handle_mode(pg, MCAST_EXCLUDE);
		changed = true;
		break;
	case MCAST_EXCLUDE:
		changed = __grp_src_toex_excl(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		break;
	}
	pg->filter_mode = MCAST_EXCLUDE;
	mod_timer(&pg->timer, jiffies + brmctx->multicast_membership_interval);
	return changed;
}

// INCLUDE (A) + BLOCK (B): query A * B.
static bool __grp_src_block_incl(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				 struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs,
				 size_t addr_size, int grec_type)
{
	struct net_bridge_group_src *ent;
	u32 src_idx, to_send = 0;
	bool changed = false;
	struct br_ip src_ip;

	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags &= ~BR_SGRP_F_SEND;
	for (src_idx = 0; src_idx < nsrcs; src_idx++) {
		br_multicast_src_key(&src_ip, pg, srcs, src_idx, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		// BLOCK removes nothing by itself in INCLUDE mode. A known source gets its timer cut and
		// is queried, so another host on the port can keep it. An unknown source needs no entry,
		// as INCLUDE doesn't let it through anyway.
		if (ent) {
			ent->flags |= BR_SGRP_F_SEND;
			to_send++;
		}
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	if (to_send)
		__grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
	return changed;
}

// EXCLUDE (X, Y) + BLOCK (A): EXCLUDE (X + (A - Y), Y), new ones at the group timer, query A - Y.
static bool __grp_src_block_excl(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				 struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs,
				 size_t addr_size, int grec_type)
{
	struct net_bridge_group_src *ent;
	u32 src_idx, to_send = 0;
	bool changed = false;
	struct br_ip src_ip;

	hlist_for_each_entry(ent, &pg->src_list, node)
		ent->flags &= ~BR_SGRP_F_SEND;
	for (src_idx = 0; src_idx < nsrcs; src_idx++) {
		br_multicast_src_key(&src_ip, pg, srcs, src_idx, addr_size);
		ent = br_multicast_find_group_src(pg, &src_ip);
		// In EXCLUDE mode a source that isn't listed is being forwarded. To be blocked it must
		// first be listed with a running timer, which the query step cuts to the last-member time.
		// If that ends unanswered, br_multicast_group_src_expired turns the source to blocked.
		if (!ent) {
			ent = br_multicast_new_group_src(pg, &src_ip);
			if (ent) {
				__grp_src_mod_timer(ent, pg->timer.expires);
				changed = true;
			}
		}
		if (ent && timer_pending(&ent->timer)) {
			ent->flags |= BR_SGRP_F_SEND;
			to_send++;
		}
	}
	if (br_multicast_eht_handle(brmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type))
		changed = true;
	if (to_send)
		__grp_src_query_marked_and_rexmit(brmctx, pmctx, pg);
	return changed;
}

static bool br_multicast_block(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			       struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			       int grec_type)
{
	bool changed = false;

	switch (pg->filter_mode) {
	case MCAST_INCLUDE:
		changed = __grp_src_block_incl(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		break;
	case MCAST_EXCLUDE:
		changed = __grp_src_block_excl(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
		break;
	}
	// The fast-leave call within this test may already have removed pg, and the mglist check keeps
	// it from being deleted twice. changed is cleared because the deletion has sent its own
	// notice.
	if ((pg->filter_mode == MCAST_INCLUDE && hlist_empty(&pg->src_list)) || br_multicast_eht_fast_leave(pg)) {
		if (!hlist_unhashed(&pg->mglist))
			br_multicast_find_del_pg(pg->key.port->br, pg);
		changed = false;
	}
	return changed;
}

bool br_multicast_apply_record(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			       struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			       int grec_type)
{
	// Runs under multicast_lock. True asks the caller to send a notice for pg. A handler that
	// deletes pg on the way returns false, so the caller doesn't announce a member that is gone.
	// MLDv2 records come through here as well, since their type numbers mean the same.
	switch (grec_type) {
	case IGMPV3_ALLOW_NEW_SOURCES:
	case IGMPV3_MODE_IS_INCLUDE:
		return br_multicast_isinc_allow(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	case IGMPV3_MODE_IS_EXCLUDE:
		return br_multicast_isexc(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	case IGMPV3_CHANGE_TO_INCLUDE:
		return br_multicast_toin(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	case IGMPV3_CHANGE_TO_EXCLUDE:
		return br_multicast_toex(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	case IGMPV3_BLOCK_OLD_SOURCES:
		return br_multicast_block(brmctx, pmctx, pg, h_addr, srcs, nsrcs, addr_size, grec_type);
	}
	return false;
}

/* ---- Statistics ---- */

void br_multicast_count(struct net_bridge *br, const struct net_bridge_port *p, const struct sk_buff *skb, u8 type,
			bool tx)
{
	// A type of 0 is what br_multicast_rcv leaves for a frame that is no IGMP or MLD message, and
	// nothing is counted for it.
	if (!type || !br_opt_get(br, BR_OPTION_MULTICAST_STATS_ENABLED))
		return;
	struct bridge_mcast_stats *stats = p ? p->mcast_stats : br->mcast_stats;
	if (WARN_ON(!stats))
		return;
	// Each CPU writes its own set, so no lock is needed. The sequence count lets
	// br_multicast_get_stats notice a copy taken in the middle of an update.
	struct bridge_mcast_stats *pstats = this_cpu_ptr(stats);
	struct br_mcast_stats *m = &pstats->mstats;
	unsigned int dir = tx ? 1 : 0;

	write_seqcount_begin(&pstats->syncp);
	switch (ntohs(skb->protocol)) {
	case ETHERTYPE_IPV4: {
		const struct ipv4_header *iph = ipv4_hdr(skb);
		// The length of the IGMP message alone, as ihl counts the IP header in 32-bit words: a
		// tot_len of 32 with ihl 6 leaves 32 - 24 = 8 bytes.
		unsigned int t_len = ntohs(iph->tot_len) - iph->ihl * 4u;
		switch (type) {
		case IGMP_HOST_MEMBERSHIP_REPORT:
			m->igmp_v1reports[dir]++;
			break;
		case IGMPV2_HOST_MEMBERSHIP_REPORT:
			m->igmp_v2reports[dir]++;
			break;
		case IGMPV3_HOST_MEMBERSHIP_REPORT:
			m->igmp_v3reports[dir]++;
			break;
		case IGMP_HOST_MEMBERSHIP_QUERY:
			// A version 3 query is longer than the 8-byte header which versions 1 and 2 share.
			// Those two differ in the code field, which is 0 in version 1.
			if (t_len != sizeof(struct igmphdr)) {
				m->igmp_v3queries[dir]++;
			} else {
				struct igmphdr ih;
				if (skb_copy_bits(skb, skb_transport_offset(skb), &ih, sizeof(ih)))
					break;
				if (!ih.code)
					m->igmp_v1queries[dir]++;
				else
					m->igmp_v2queries[dir]++;
			}
			break;
		case IGMP_HOST_LEAVE_MESSAGE:
			m->igmp_leaves[dir]++;
			break;
		}
		break;
	}
	case ETHERTYPE_IPV6: {
		const struct ipv6_header *ip6h = ipv6_hdr(skb);
		// The payload plus the fixed header, less all that stands before the transport header. An
		// MLDv1 query behind 8 bytes of hop-by-hop options has a payload_len of 32, which gives 32
		// + 40 - 48 = 24, the length tested for below.
		unsigned int t_len = ntohs(ip6h->payload_len) + IPV6_HDR_LEN -
				     (unsigned int)(skb_transport_offset(skb) - skb_network_offset(skb));
		switch (type) {
		case 131:
			m->mld_v1reports[dir]++;
			break;
		case 143:
			m->mld_v2reports[dir]++;
			break;
		case 130:
			if (t_len != 24)
				m->mld_v2queries[dir]++;
			else
				m->mld_v1queries[dir]++;
			break;
		case 132:
			m->mld_leaves[dir]++;
			break;
		}
		break;
	}
	}
	write_seqcount_end(&pstats->syncp);
}

void br_multicast_err_count(const struct net_bridge *br, const struct net_bridge_port *p, __be16 proto)
{
	if (!br_opt_get(br, BR_OPTION_MULTICAST_STATS_ENABLED))
		return;
	struct bridge_mcast_stats *stats = p ? p->mcast_stats : br->mcast_stats;
	if (WARN_ON(!stats))
		return;
	struct bridge_mcast_stats *pstats = this_cpu_ptr(stats);
	write_seqcount_begin(&pstats->syncp);
	if (proto == htons(ETHERTYPE_IPV4))
		pstats->mstats.igmp_parse_errors++;
	else if (proto == htons(ETHERTYPE_IPV6))
		pstats->mstats.mld_parse_errors++;
	write_seqcount_end(&pstats->syncp);
}

void br_multicast_get_stats(const struct net_bridge *br, const struct net_bridge_port *p, struct br_mcast_stats *dest)
{
	struct bridge_mcast_stats *stats = p ? p->mcast_stats : br->mcast_stats;
	struct br_mcast_stats tdst;
	int i;

	memset(dest, 0, sizeof(*dest));
	if (WARN_ON(!stats))
		return;
	memset(&tdst, 0, sizeof(tdst));
	for_each_possible_cpu(i) {
		struct bridge_mcast_stats *cpu_stats = per_cpu_ptr(stats, i);
		struct br_mcast_stats temp;
		unsigned int start;

		// A CPU's set is copied again if a writer was active meanwhile. Adding to the total stays
		// outside this loop, or a retry would count the set twice.
		do {
			start = read_seqcount_begin(&cpu_stats->syncp);
			temp = cpu_stats->mstats;
		} while (read_seqcount_retry(&cpu_stats->syncp, start));
		// Every pair and both parse-error counters; bytes and packets are not kept here.
		const u64 *src = (const u64 *)&temp;
		// The counters before mcast_bytes are added up as one plain array of u64. A new u64
		// counter placed in front of that member is summed without a change here, while one placed
		// behind it is left out.
		u64 *dst = (u64 *)&tdst;
		for (unsigned int k = 0; k < offsetof(struct br_mcast_stats, mcast_bytes) / sizeof(u64); k++)
			dst[k] += src[k];
	}
	memcpy(dest, &tdst, sizeof(*dest));
}

int br_multicast_init_stats(struct net_bridge *br)
{
	br->mcast_stats = alloc_percpu(struct bridge_mcast_stats);
	return br->mcast_stats ? 0 : -ENOMEM;
}

void br_multicast_uninit_stats(struct net_bridge *br)
{
	free_percpu(br->mcast_stats);
	br->mcast_stats = nullptr;
}

/* ---- Query frames ---- */

// A frame buffer whose IP header lands aligned after the 14-byte Ethernet header.
static struct sk_buff *br_multicast_alloc_skb(struct net_bridge *br, unsigned int size)
{
	// Two spare bytes are asked for and reserved in front, so the 14-byte Ethernet header ends at
	// offset 16, a multiple of 4.
	struct sk_buff *skb = alloc_skb(size + 2, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 2);
	skb->dev = br->dev;
	return skb;
}

static bool br_multicast_lmqt_over(const struct net_bridge_group_src *src, unsigned long lmqt, bool over_lmqt)
{
	// Divides the sources in two: with over_lmqt true those whose timer ends after lmqt, with
	// false the rest, including one that ends exactly then. No source falls in both halves or in
	// neither.
	return time_after(src->timer.expires, lmqt) == over_lmqt;
}

static struct sk_buff *br_ip4_multicast_alloc_query(struct net_bridge_mcast *brmctx,
						    struct net_bridge_mcast_port *pmctx,
						    struct net_bridge_port_group *pg, __be32 ip_dst, __be32 group,
						    bool with_srcs, bool over_lmqt, u8 sflag, u8 *igmp_type,
						    bool *need_rexmit)
{
	struct net_bridge_port *p = pg ? pg->key.port : nullptr;
	struct net_bridge *br = brmctx->br;
	struct net_bridge_group_src *ent;
	unsigned long lmqt = 0;
	unsigned int igmp_hdr_size, pkt_size;
	u16 lmqt_srcs = 0;
	struct sk_buff *skb;
	u8 *d;

	igmp_hdr_size = sizeof(struct igmphdr);
	if (brmctx->multicast_igmp_version == 3) {
		igmp_hdr_size = sizeof(struct igmpv3_query);
		if (pg && with_srcs) {
			lmqt = jiffies + brmctx->multicast_last_member_interval * brmctx->multicast_last_member_count;
			// The sources are counted first, because their number fixes the size of the frame, and
			// a second walk with the same test fills them in. multicast_lock is held across both,
			// so the list stays the same. If none matches there is no frame, and null tells the
			// caller so.
			hlist_for_each_entry(ent, &pg->src_list, node) {
				if (br_multicast_lmqt_over(ent, lmqt, over_lmqt) && ent->src_query_rexmit_cnt > 0)
					lmqt_srcs++;
			}
			if (!lmqt_srcs)
				return nullptr;
			igmp_hdr_size += lmqt_srcs * 4u;
		}
	}
	// The IP header takes 24 bytes, 20 plus the router alert option. A version 2 query comes to 14
	// + 24 + 8 = 46 bytes. Version 3 with two sources has 12 + 2 * 4 = 20 bytes of IGMP, so 58.
	pkt_size = ETH_HDR_LEN + 24 + igmp_hdr_size;
	if ((p && pkt_size > p->dev->mtu + ETH_HDR_LEN) || pkt_size > br->dev->mtu + ETH_HDR_LEN)
		return nullptr;
	skb = br_multicast_alloc_skb(br, pkt_size);
	if (!skb)
		return nullptr;
	skb->protocol = htons(ETHERTYPE_IPV4);
	d = (u8 *)skb_put(skb, pkt_size);
	// Fields that aren't written later rely on this, above all the checksum fields, which have to
	// be 0 while the sums are computed.
	memset(d, 0, pkt_size);
	skb_reset_mac_header(skb);

	__be32 saddr = 0;
	if (br_opt_get(br, BR_OPTION_MULTICAST_QUERY_USE_IFADDR))
		saddr = inet_select_addr(br->dev, 0, RT_SCOPE_LINK);
	__be32 daddr = ip_dst ? ip_dst : IGMP_ALL_HOSTS;
	u32 hd = ntohl(daddr);
	d[0] = 0x01;
	d[1] = 0x00;
	d[2] = 0x5e;
	// An IPv4 group maps to the fixed prefix 01:00:5e and its own low 23 bits, so the mask drops
	// the highest bit of this byte.
	d[3] = (u8)((hd >> 16) & 0x7f);
	d[4] = (u8)(hd >> 8);
	d[5] = (u8)hd;
	memcpy(d + 6, br->dev->dev_addr, ETH_ADDR_LEN);
	put_unaligned_be16(ETHERTYPE_IPV4, d + 12);

	u8 *iph = d + 14;
	skb_set_network_header(skb, 14);
	// Version 4 with a header of six 32-bit words, because the router alert option at offset 20
	// needs a word of its own. The TTL of 1 set below keeps the query on the link.
	iph[0] = 0x46;
	iph[1] = 0xc0;
	put_unaligned_be16((u16)(pkt_size - ETH_HDR_LEN), iph + 2);
	put_unaligned_be16(0x4000, iph + 6);
	iph[8] = 1;
	iph[9] = 2;
	memcpy(iph + 12, &saddr, 4);
	memcpy(iph + 16, &daddr, 4);
	iph[20] = 0x94;
	iph[21] = 0x04;
	__sum16 ipsum = ip_fast_csum(iph, 6);
	memcpy(iph + 10, &ipsum, 2);

	u8 *ih = iph + 24;
	skb_set_transport_header(skb, 14 + 24);
	// A query about one group follows a leave and wants quick answers, so it carries the
	// last-member interval. A general one spreads the answers over the longer response interval.
	unsigned long mrt = group ? brmctx->multicast_last_member_interval : brmctx->multicast_query_response_interval;
	ih[0] = IGMP_HOST_MEMBERSHIP_QUERY;
	*igmp_type = IGMP_HOST_MEMBERSHIP_QUERY;
	// IGMP counts this delay in tenths of a second. With 100 clock ticks a second, the default of
	// 10 s is 1000 ticks and gives 100.
	ih[1] = (u8)(jiffies_to_clock_t(mrt) / 10);
	memcpy(ih + 4, &group, 4);
	if (brmctx->multicast_igmp_version == 3) {
		// The low three bits hold the robustness value 2, and bit 3 is the suppress flag, so sflag
		// 1 gives 0x0a. br_ip4_multicast_query tests the same bit with 0x08.
		ih[8] = (u8)((sflag << 3) | 2);
		ih[9] = (u8)(jiffies_to_clock_t(brmctx->multicast_query_interval) / 100);
		put_unaligned_be16(lmqt_srcs, ih + 10);
		if (pg && with_srcs) {
			unsigned int i = 0;
			hlist_for_each_entry(ent, &pg->src_list, node) {
				if (br_multicast_lmqt_over(ent, lmqt, over_lmqt) && ent->src_query_rexmit_cnt > 0) {
					memcpy(ih + 12 + 4 * i++, &ent->addr.src.ip4, 4);
					// A query is used up for the source as soon as its address is in the frame.
					// need_rexmit tells the timer callback that some source has queries left; it
					// is set here and not cleared, so the caller starts it as false.
					ent->src_query_rexmit_cnt--;
					if (need_rexmit && ent->src_query_rexmit_cnt)
						*need_rexmit = true;
				}
			}
		}
	}
	__sum16 isum = csum_fold(__csum_partial(ih, (int)igmp_hdr_size, 0));
	memcpy(ih + 2, &isum, 2);
	// The data now starts at the IP header, with the Ethernet header still in place before it.
	// __br_multicast_send_query pushes it back where it needs the header.
	skb_pull(skb, ETH_HDR_LEN);
	return skb;
}

static struct sk_buff *br_ip6_multicast_alloc_query(struct net_bridge_mcast *brmctx,
						    struct net_bridge_mcast_port *pmctx,
						    struct net_bridge_port_group *pg, const struct in6_addr *ip6_dst,
						    const struct in6_addr *group, bool with_srcs, bool over_lmqt,
						    u8 sflag, u8 *igmp_type, bool *need_rexmit)
{
	struct net_bridge_port *p = pg ? pg->key.port : nullptr;
	struct net_bridge *br = brmctx->br;
	struct net_bridge_group_src *ent;
	unsigned int mld_hdr_size, pkt_size;
	unsigned long lmqt = 0;
	u16 llqt_srcs = 0;
	struct sk_buff *skb;
	u8 *d;

	// An MLDv1 query has 24 bytes. MLDv2 adds 4 for the flags, the query interval and the source
	// count, and 16 for each source: two sources make 28 + 32 = 60.
	mld_hdr_size = 24;
	if (brmctx->multicast_mld_version == 2) {
		mld_hdr_size = 28;
		if (pg && with_srcs) {
			lmqt = jiffies + brmctx->multicast_last_member_interval * brmctx->multicast_last_member_count;
			hlist_for_each_entry(ent, &pg->src_list, node) {
				if (br_multicast_lmqt_over(ent, lmqt, over_lmqt) && ent->src_query_rexmit_cnt > 0)
					llqt_srcs++;
			}
			if (!llqt_srcs)
				return nullptr;
			mld_hdr_size += llqt_srcs * 16u;
		}
	}
	// The extra 8 bytes are the hop-by-hop header, which carries the router alert option that
	// routers look for in MLD messages.
	pkt_size = ETH_HDR_LEN + IPV6_HDR_LEN + 8 + mld_hdr_size;
	if ((p && pkt_size > p->dev->mtu + ETH_HDR_LEN) || pkt_size > br->dev->mtu + ETH_HDR_LEN)
		return nullptr;

	struct in6_addr daddr, saddr;
	static const struct in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	daddr = ip6_dst ? *ip6_dst : all_nodes;
	// The outcome is remembered in BR_OPTION_HAS_IPV6_ADDR. br_multicast_querier_exists reads it,
	// so a bridge that can't send MLD queries doesn't count as an IPv6 querier of its own.
	if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &daddr, 0, &saddr)) {
		// Without a source address no valid query can be sent.
		br_opt_toggle(br, BR_OPTION_HAS_IPV6_ADDR, false);
		return nullptr;
	}
	br_opt_toggle(br, BR_OPTION_HAS_IPV6_ADDR, true);

	skb = br_multicast_alloc_skb(br, pkt_size);
	if (!skb)
		return nullptr;
	skb->protocol = htons(ETHERTYPE_IPV6);
	d = (u8 *)skb_put(skb, pkt_size);
	memset(d, 0, pkt_size);
	skb_reset_mac_header(skb);
	// An IPv6 group maps to the prefix 33:33 followed by the last four bytes of its address.
	d[0] = 0x33;
	d[1] = 0x33;
	memcpy(d + 2, &daddr.s6_addr[12], 4);
	memcpy(d + 6, br->dev->dev_addr, ETH_ADDR_LEN);
	put_unaligned_be16(ETHERTYPE_IPV6, d + 12);

	u8 *ip6h = d + 14;
	skb_set_network_header(skb, 14);
	put_unaligned_be32(0x60000000u, ip6h);
	// The payload length leaves out the fixed 40-byte header and covers the hop-by-hop header and
	// the MLD message: 8 + 24 = 32 for an MLDv1 query.
	put_unaligned_be16((u16)(8 + mld_hdr_size), ip6h + 4);
	ip6h[6] = NEXTHDR_HOP;
	ip6h[7] = 1;
	memcpy(ip6h + 8, &saddr, 16);
	memcpy(ip6h + 24, &daddr, 16);
	u8 *hop = ip6h + 40;
	hop[0] = NEXTHDR_ICMP;
	// The router alert option, type 5 with a length of 2. Its value 0 and two single bytes of
	// padding come from the zeroed buffer and fill the header to 8 bytes.
	hop[2] = 0x05;
	hop[3] = 0x02;

	u8 *mld = hop + 8;
	skb_set_transport_header(skb, 14 + IPV6_HDR_LEN + 8);
	unsigned long interval = br_in6_zero(group) ? brmctx->multicast_query_response_interval
						    : brmctx->multicast_last_member_interval;
	mld[0] = 130;
	*igmp_type = 130;
	// MLD takes the delay in milliseconds, where IGMP has tenths of a second: the default of 10 s
	// is written as 10000.
	put_unaligned_be16((u16)jiffies_to_msecs(interval), mld + 4);
	memcpy(mld + 8, group, 16);
	if (brmctx->multicast_mld_version == 2) {
		mld[24] = (u8)((sflag << 3) | 2);
		mld[25] = (u8)(jiffies_to_clock_t(brmctx->multicast_query_interval) / 100);
		put_unaligned_be16(llqt_srcs, mld + 26);
		if (pg && with_srcs) {
			unsigned int i = 0;
			hlist_for_each_entry(ent, &pg->src_list, node) {
				if (br_multicast_lmqt_over(ent, lmqt, over_lmqt) && ent->src_query_rexmit_cnt > 0) {
					memcpy(mld + 28 + 16 * i++, &ent->addr.src.ip6, 16);
					ent->src_query_rexmit_cnt--;
					if (need_rexmit && ent->src_query_rexmit_cnt > 0)
						*need_rexmit = true;
				}
			}
		}
	}
	// Other than in IGMP, the ICMPv6 checksum also covers a pseudo header with both addresses, so
	// it must be computed after these are settled.
	__sum16 sum = csum_ipv6_magic(&saddr, &daddr, mld_hdr_size, NEXTHDR_ICMP,
				      __csum_partial(mld, (int)mld_hdr_size, 0));
	memcpy(mld + 2, &sum, 2);
	skb_pull(skb, ETH_HDR_LEN);
	return skb;
}

static struct sk_buff *br_multicast_alloc_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
						struct net_bridge_port_group *pg, struct br_ip *ip_dst,
						struct br_ip *group, bool with_srcs, bool over_lmqt, u8 sflag,
						u8 *igmp_type, bool *need_rexmit)
{
	switch (ntohs(group->proto)) {
	case ETHERTYPE_IPV4:
		// A missing ip_dst becomes 0 here and stays null for IPv6. The builders take either to
		// mean the group of all hosts on the link.
		return br_ip4_multicast_alloc_query(brmctx, pmctx, pg, ip_dst ? ip_dst->dst.ip4 : 0, group->dst.ip4,
						    with_srcs, over_lmqt, sflag, igmp_type, need_rexmit);
	case ETHERTYPE_IPV6:
		return br_ip6_multicast_alloc_query(brmctx, pmctx, pg, ip_dst ? &ip_dst->dst.ip6 : nullptr,
						    &group->dst.ip6, with_srcs, over_lmqt, sflag, igmp_type,
						    need_rexmit);
	}
	return nullptr;
}

static void br_multicast_update_querier(struct bridge_mcast_querier *querier, int ifindex, const struct br_ip *saddr)
{
	// Port and address change within one write section. Readers work without multicast_lock, and
	// br_multicast_querier_copy repeats its copy until both belong to the same querier.
	write_seqcount_begin(&querier->seq);
	querier->port_ifidx = ifindex;
	memcpy(&querier->addr, saddr, sizeof(*saddr));
	write_seqcount_end(&querier->seq);
}

void __br_multicast_send_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			       struct net_bridge_port_group *pg, struct br_ip *ip_dst, struct br_ip *group,
			       bool with_srcs, u8 sflag, bool *need_rexmit)
{
	bool over_lmqt = !!sflag;
	struct sk_buff *skb;
	u8 igmp_type = 0;

	// A context that is out of use sends nothing: with per-VLAN snooping on the VLAN contexts
	// send, with it off the bridge's own.
	if (!br_multicast_ctx_should_use(brmctx, pmctx) || !br_multicast_ctx_matches_vlan_snooping(brmctx))
		return;
again_under_lmqt:
	skb = br_multicast_alloc_query(brmctx, pmctx, pg, ip_dst, group, with_srcs, over_lmqt, sflag, &igmp_type,
				       need_rexmit);
	if (!skb) {
		// Nothing over the last-member time: the sources under it still get their frame.
		if (pmctx && over_lmqt && with_srcs && sflag) {
			over_lmqt = false;
			goto again_under_lmqt;
		}
		return;
	}
	// The VLAN entry of the port decides on the tag, or that of the bridge if no port VLAN is
	// given. If the VLAN isn't untagged there, its id goes into the tag fields of the skb and not
	// into the frame bytes.
	struct net_bridge_vlan *v = pmctx && pmctx->vlan ? pmctx->vlan : brmctx->vlan;
	if (v && !(v->flags & VLINFO_UNTAGGED)) {
		u16 proto;
		if (!br_vlan_get_proto(brmctx->br->dev, &proto))
		{
			skb->vlan_proto = htons(proto);
			skb->vlan_tci = v->vid;
		}
	}
	if (pmctx) {
		skb->dev = pmctx->port->dev;
		br_multicast_count(brmctx->br, pmctx->port, skb, igmp_type, true);
		br_nf_run(NF_BR_LOCAL_OUT, dev_net(pmctx->port->dev), nullptr, skb, nullptr, skb->dev,
			  br_dev_queue_push_xmit);
		// The sources beyond the last-member time have had their frame. The second round clears
		// over_lmqt and builds one for the remaining sources, and with the flag cleared it can't
		// come back here again.
		if (over_lmqt && with_srcs && sflag) {
			over_lmqt = false;
			goto again_under_lmqt;
		}
	} else {
		// Without a port the bridge asks its own host. It records itself as querier with port
		// index 0 and feeds the frame into its own receive path, so the host's IP stack sees the
		// query as it would see one from outside.
		struct br_ip src;
		memset(&src, 0, sizeof(src));
		if (group->proto == htons(ETHERTYPE_IPV4)) {
			src.src.ip4 = ipv4_hdr(skb)->saddr;
			br_multicast_update_querier(&brmctx->ip4_querier, 0, &src);
		} else {
			src.src.ip6 = ipv6_hdr(skb)->saddr;
			br_multicast_update_querier(&brmctx->ip6_querier, 0, &src);
		}
		br_multicast_count(brmctx->br, nullptr, skb, igmp_type, false);
		// eth_type_trans expects the data to begin with the Ethernet header, which the builders
		// have pulled off, so it is put back first.
		skb_push(skb, ETH_HDR_LEN);
		skb->protocol = eth_type_trans(skb, brmctx->br->dev);
		netif_rx(skb);
	}
}

void br_multicast_send_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			     struct bridge_mcast_own_query *own_query)
{
	struct bridge_mcast_other_query *other_query = nullptr;
	struct bridge_mcast_querier *querier;
	struct br_ip br_group;
	unsigned long time;

	if (!br_multicast_ctx_should_use(brmctx, pmctx) || !br_opt_get(brmctx->br, BR_OPTION_MULTICAST_ENABLED) ||
	    !br_multicast_querier_on(brmctx))
		return;
	memset(&br_group.dst, 0, sizeof(br_group.dst));
	memset(&br_group, 0, sizeof(br_group));
	// The address of own_query tells the protocols apart. It must therefore be a member of pmctx
	// if that is given and of brmctx otherwise; a pointer to anything else would be taken for
	// IPv6.
	if (pmctx ? (own_query == &pmctx->ip4_own_query) : (own_query == &brmctx->ip4_own_query)) {
		querier = &brmctx->ip4_querier;
		other_query = &brmctx->ip4_other_query;
		br_group.proto = htons(ETHERTYPE_IPV4);
	} else {
		querier = &brmctx->ip6_querier;
		other_query = &brmctx->ip6_other_query;
		br_group.proto = htons(ETHERTYPE_IPV6);
	}
	// Another querier is active, so the bridge keeps quiet. Its own timer isn't armed again
	// either; when the other one falls silent, br_multicast_querier_expired starts the queries
	// anew.
	if (timer_pending(&other_query->timer))
		return;
	// The recorded querier sat behind a port and its timer has run out, so its record is wiped
	// before the bridge takes over.
	if (!pmctx && querier->port_ifidx) {
		struct br_ip zero;
		memset(&zero, 0, sizeof(zero));
		br_multicast_update_querier(querier, 0, &zero);
	}
	__br_multicast_send_query(brmctx, pmctx, nullptr, nullptr, &br_group, false, 0, nullptr);
	time = jiffies;
	// With a startup count of 2, the first expiry raises startup_sent to 1, and 1 < 2 picks the
	// startup interval, 31.25 s by default. The second expiry makes it 2, and from then on the
	// normal 125 s apply.
	time += own_query->startup_sent < brmctx->multicast_startup_query_count
			? brmctx->multicast_startup_query_interval
			: brmctx->multicast_query_interval;
	mod_timer(&own_query->timer, time);
}

static void br_multicast_port_query_expired(struct net_bridge_mcast_port *pmctx, struct bridge_mcast_own_query *query)
{
	struct net_bridge *br = pmctx->port->br;
	struct net_bridge_mcast *brmctx;

	spin_lock(&br->multicast_lock);
	// Leaving here also ends the cycle of the timer, as br_multicast_send_query is what arms it
	// again. br_multicast_restart_port_query sets it going once the port takes part again.
	if (br_multicast_port_ctx_state_stopped(pmctx))
		goto out;
	brmctx = br_multicast_port_ctx_get_global(pmctx);
	if (query->startup_sent < brmctx->multicast_startup_query_count)
		query->startup_sent++;
	br_multicast_send_query(brmctx, pmctx, query);
out:
	spin_unlock(&br->multicast_lock);
}

static void br_ip4_multicast_port_query_expired(struct timer_list *t)
{
	struct net_bridge_mcast_port *pmctx = from_timer(pmctx, t, ip4_own_query.timer);
	br_multicast_port_query_expired(pmctx, &pmctx->ip4_own_query);
}

static void br_ip6_multicast_port_query_expired(struct timer_list *t)
{
	struct net_bridge_mcast_port *pmctx = from_timer(pmctx, t, ip6_own_query.timer);
	br_multicast_port_query_expired(pmctx, &pmctx->ip6_own_query);
}

static void br_multicast_query_expired(struct net_bridge_mcast *brmctx, struct bridge_mcast_own_query *query)
{
	struct net_bridge *br = brmctx->br;

	spin_lock(&br->multicast_lock);
	if (br_multicast_ctx_vlan_disabled(brmctx))
		goto out;
	// Raised before the query is sent, because br_multicast_send_query chooses the next interval
	// by it. It stops at the startup count, so it can't overflow however long the bridge runs.
	if (query->startup_sent < brmctx->multicast_startup_query_count)
		query->startup_sent++;
	br_multicast_send_query(brmctx, nullptr, query);
out:
	spin_unlock(&br->multicast_lock);
}

static void br_ip4_multicast_query_expired(struct timer_list *t)
{
	struct net_bridge_mcast *brmctx = from_timer(brmctx, t, ip4_own_query.timer);
	br_multicast_query_expired(brmctx, &brmctx->ip4_own_query);
}

static void br_ip6_multicast_query_expired(struct timer_list *t)
{
	struct net_bridge_mcast *brmctx = from_timer(brmctx, t, ip6_own_query.timer);
	br_multicast_query_expired(brmctx, &brmctx->ip6_own_query);
}

static void br_multicast_open_query(struct net_bridge_mcast *brmctx, struct bridge_mcast_own_query *query)
{
	query->startup_sent = 0;
	if (!br_opt_get(brmctx->br, BR_OPTION_MULTICAST_ENABLED))
		return;
	// The first query is left to the timer, which fires at once. Callers may hold multicast_lock,
	// and the callback takes it by itself.
	mod_timer(&query->timer, jiffies);
}

// Restarts a port's own query from its first startup query.
static void br_multicast_restart_port_query(struct bridge_mcast_own_query *query)
{
	query->startup_sent = 0;
	// try_to_del_timer_sync gives -1 while the callback is running. Waiting for it is out of the
	// question, as it may want the lock that the caller holds. timer_delete then catches the case
	// that the callback has armed the timer again.
	if (try_to_del_timer_sync(&query->timer) >= 0 || timer_delete(&query->timer))
		mod_timer(&query->timer, jiffies);
}

void br_multicast_start_querier(struct net_bridge_mcast *brmctx, struct bridge_mcast_own_query *query)
{
	struct net_bridge *br = brmctx->br;
	struct net_bridge_port *port;

	if (!br_multicast_ctx_matches_vlan_snooping(brmctx))
		return;
	br_multicast_open_query(brmctx, query);
	rcu_read_lock();
	list_for_each_entry_rcu(port, &br->port_list, list) {
		struct net_bridge_mcast_port *pmctx = &port->multicast_ctx;
		// A VLAN context needs its counterpart on each port, which is the port's entry with the
		// same VLAN id. Ports that aren't in the VLAN are passed over.
		if (br_multicast_ctx_is_vlan(brmctx)) {
			struct net_bridge_vlan *vlan = port->vlgrp ? br_vlan_find(port->vlgrp, brmctx->vlan->vid) : nullptr;
			if (!vlan)
				continue;
			pmctx = &vlan->port_mcast_ctx;
		}
		if (br_multicast_port_ctx_state_stopped(pmctx))
			continue;
		// As in br_multicast_send_query, the address of query tells IPv4 from IPv6.
		if (query == &brmctx->ip4_own_query)
			br_multicast_restart_port_query(&pmctx->ip4_own_query);
		else
			br_multicast_restart_port_query(&pmctx->ip6_own_query);
	}
	rcu_read_unlock();
}

static void br_multicast_querier_expired(struct net_bridge_mcast *brmctx, struct bridge_mcast_own_query *query)
{
	spin_lock(&brmctx->br->multicast_lock);
	if (!netif_running(brmctx->br->dev) || br_multicast_ctx_vlan_global_disabled(brmctx) ||
	    !br_opt_get(brmctx->br, BR_OPTION_MULTICAST_ENABLED))
		goto out;
	// The other querier has been silent for the whole querier interval, so the bridge begins again
	// with its startup queries. Whether it is allowed to query at all is tested in
	// br_multicast_send_query.
	br_multicast_start_querier(brmctx, query);
out:
	spin_unlock(&brmctx->br->multicast_lock);
}

static void br_ip4_multicast_querier_expired(struct timer_list *t)
{
	struct net_bridge_mcast *brmctx = from_timer(brmctx, t, ip4_other_query.timer);
	br_multicast_querier_expired(brmctx, &brmctx->ip4_own_query);
}

static void br_ip6_multicast_querier_expired(struct timer_list *t)
{
	struct net_bridge_mcast *brmctx = from_timer(brmctx, t, ip6_other_query.timer);
	br_multicast_querier_expired(brmctx, &brmctx->ip6_own_query);
}

// The delay timer matters while it is pending, which others ask with timer_pending. Its end needs
// no action, but a timer has to have a callback.
static void br_multicast_query_delay_expired(struct timer_list *) {}

/* ---- Router ports ---- */

static bool br_multicast_no_router_otherpf(const struct net_bridge_mcast_port *pmctx, const struct hlist_node *rnode)
{
	// A port is announced as a router port once and not per protocol. This tells whether the other
	// protocol's list is free of it.
	if (rnode == &pmctx->ip4_rlist)
		return hlist_unhashed(&pmctx->ip6_rlist);
	return hlist_unhashed(&pmctx->ip4_rlist);
}

static void br_multicast_rport_del_notify(struct net_bridge_mcast_port *pmctx, bool deleted)
{
	if (!deleted)
		return;
	// Still a router port for the other protocol: nothing to announce.
	if (!hlist_unhashed(&pmctx->ip4_rlist) || !hlist_unhashed(&pmctx->ip6_rlist))
		return;
	br_rtr_notify(pmctx->port->br->dev, pmctx, RTM_MDB_DEL);
	br_mcast_switchdev_attr(pmctx->port->dev, SWITCHDEV_ATTR_PORT_MCAST_ROUTER, false);
	// A temporary router port does not survive its timer.
	if (pmctx->multicast_router == MDB_RTR_TYPE_TEMP)
		pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
}

static bool br_multicast_rport_del(struct hlist_node *rlist)
{
	if (hlist_unhashed(rlist))
		return false;
	hlist_del_init_rcu(rlist);
	return true;
}

static void br_multicast_router_expired(struct net_bridge_mcast_port *pmctx, struct timer_list *t,
					struct hlist_node *rlist)
{
	struct net_bridge *br = pmctx->port->br;
	bool del;

	spin_lock(&br->multicast_lock);
	// DISABLED and PERM are fixed by the user and don't follow the timer. A timer that was armed
	// again while the callback waited for the lock means that the port has just been marked anew.
	if (pmctx->multicast_router == MDB_RTR_TYPE_DISABLED || pmctx->multicast_router == MDB_RTR_TYPE_PERM ||
	    timer_pending(t))
		goto out;
	del = br_multicast_rport_del(rlist);
	br_multicast_rport_del_notify(pmctx, del);
out:
	spin_unlock(&br->multicast_lock);
}

static void br_ip4_multicast_router_expired(struct timer_list *t)
{
	struct net_bridge_mcast_port *pmctx = from_timer(pmctx, t, ip4_mc_router_timer);
	br_multicast_router_expired(pmctx, t, &pmctx->ip4_rlist);
}

static void br_ip6_multicast_router_expired(struct timer_list *t)
{
	struct net_bridge_mcast_port *pmctx = from_timer(pmctx, t, ip6_mc_router_timer);
	br_multicast_router_expired(pmctx, t, &pmctx->ip6_rlist);
}

static void br_mc_router_state_change(struct net_bridge *p, bool is_mc_router)
{
	br_mcast_switchdev_attr(p->dev, SWITCHDEV_ATTR_BRIDGE_MCAST_ROUTER, is_mc_router);
}

static void br_multicast_local_router_expired(struct net_bridge_mcast *brmctx, struct timer_list *)
{
	spin_lock(&brmctx->br->multicast_lock);
	// The driver knows one router state for both protocols, so it is withdrawn when neither timer
	// runs any more.
	if (brmctx->multicast_router == MDB_RTR_TYPE_DISABLED || brmctx->multicast_router == MDB_RTR_TYPE_PERM ||
	    timer_pending(&brmctx->ip4_mc_router_timer) || timer_pending(&brmctx->ip6_mc_router_timer))
		goto out;
	br_mc_router_state_change(brmctx->br, false);
out:
	spin_unlock(&brmctx->br->multicast_lock);
}

static void br_ip4_multicast_local_router_expired(struct timer_list *t)
{
	struct net_bridge_mcast *brmctx = from_timer(brmctx, t, ip4_mc_router_timer);
	br_multicast_local_router_expired(brmctx, t);
}

static void br_ip6_multicast_local_router_expired(struct timer_list *t)
{
	struct net_bridge_mcast *brmctx = from_timer(brmctx, t, ip6_mc_router_timer);
	br_multicast_local_router_expired(brmctx, t);
}

static void br_multicast_add_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				    struct hlist_node *rlist, struct hlist_head *mc_router_list)
{
	struct hlist_node *slot = nullptr;
	struct hlist_node *n;

	// A port that is listed already keeps its place, and the caller just extends its timer. Adding
	// the node twice would break the list.
	if (!hlist_unhashed(rlist))
		return;
	// Decreasing port-record order, the order forwarding merges in.
	for (n = mc_router_list->first; n; n = n->next) {
		// The address of rlist tells which of the two links in pmctx is meant, and the nodes of
		// the list are turned back into port contexts through the same link.
		struct net_bridge_mcast_port *p = rlist == &pmctx->ip4_rlist
							  ? hlist_entry(n, struct net_bridge_mcast_port, ip4_rlist)
							  : hlist_entry(n, struct net_bridge_mcast_port, ip6_rlist);
		if ((unsigned long)pmctx->port >= (unsigned long)p->port)
			break;
		// slot ends up as the last node with a larger port address, and the new one goes behind
		// it. If it stays null the new port has the largest address, or the list is empty, and it
		// becomes the head.
		slot = n;
	}
	if (slot)
		hlist_add_behind_rcu(rlist, slot);
	else
		hlist_add_head_rcu(rlist, mc_router_list);
	// The notice and the driver call are left out if the port is a router port for the other
	// protocol already, as both treat the port as a whole.
	if (br_multicast_no_router_otherpf(pmctx, rlist)) {
		br_rtr_notify(pmctx->port->br->dev, pmctx, RTM_MDB_NEW);
		br_mcast_switchdev_attr(pmctx->port->dev, SWITCHDEV_ATTR_PORT_MCAST_ROUTER, true);
	}
	(void)brmctx;
}

static void br_multicast_mark_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				     struct timer_list *timer, struct hlist_node *rlist, struct hlist_head *mc_router_list)
{
	unsigned long now = jiffies;

	if (!br_multicast_ctx_should_use(brmctx, pmctx))
		return;
	// Without a port the message came from the bridge device itself, so the router is this host.
	// The driver is told if neither protocol's timer was running, and after that the timer is
	// extended.
	if (!pmctx) {
		if (brmctx->multicast_router == MDB_RTR_TYPE_TEMP_QUERY) {
			if (!timer_pending(&brmctx->ip4_mc_router_timer) && !timer_pending(&brmctx->ip6_mc_router_timer))
				br_mc_router_state_change(brmctx->br, true);
			mod_timer(timer, now + brmctx->multicast_querier_interval);
		}
		return;
	}
	// DISABLED and PERM are the user's decision, so a router heard on the port changes neither the
	// list nor the timer.
	if (pmctx->multicast_router == MDB_RTR_TYPE_DISABLED || pmctx->multicast_router == MDB_RTR_TYPE_PERM)
		return;
	br_multicast_add_router(brmctx, pmctx, rlist, mc_router_list);
	// Without a new sign of a router the port leaves the list after the querier interval, 255 s by
	// default.
	mod_timer(timer, now + brmctx->multicast_querier_interval);
}

static void br_ip4_multicast_mark_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx)
{
	struct timer_list *timer = pmctx ? &pmctx->ip4_mc_router_timer : &brmctx->ip4_mc_router_timer;
	struct hlist_node *rlist = pmctx ? &pmctx->ip4_rlist : nullptr;
	br_multicast_mark_router(brmctx, pmctx, timer, rlist, &brmctx->ip4_mc_router_list);
}

static void br_ip6_multicast_mark_router(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx)
{
	struct timer_list *timer = pmctx ? &pmctx->ip6_mc_router_timer : &brmctx->ip6_mc_router_timer;
	struct hlist_node *rlist = pmctx ? &pmctx->ip6_rlist : nullptr;
	br_multicast_mark_router(brmctx, pmctx, timer, rlist, &brmctx->ip6_mc_router_list);
}

/* ---- Queries received ---- */

static bool br_ip4_multicast_select_querier(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					    __be32 saddr)
{
	struct net_bridge_port *port = pmctx ? pmctx->port : nullptr;

	// A received query wins if no querier is active, if none is recorded, or if its address isn't
	// higher than the recorded one. Equality has to win as well, or the present querier couldn't
	// renew its own timer. ntohl makes the comparison numeric on any byte order.
	if (!timer_pending(&brmctx->ip4_own_query.timer) && !timer_pending(&brmctx->ip4_other_query.timer))
		goto update;
	if (!brmctx->ip4_querier.addr.src.ip4)
		goto update;
	if (ntohl(saddr) <= ntohl(brmctx->ip4_querier.addr.src.ip4))
		goto update;
	return false;
update: {
	struct br_ip src;
	memset(&src, 0, sizeof(src));
	src.src.ip4 = saddr;
	br_multicast_update_querier(&brmctx->ip4_querier, port ? port->dev->ifindex : 0, &src);
	return true;
}
}

static bool br_ip6_multicast_select_querier(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					    const struct in6_addr *saddr)
{
	struct net_bridge_port *port = pmctx ? pmctx->port : nullptr;

	if (!timer_pending(&brmctx->ip6_own_query.timer) && !timer_pending(&brmctx->ip6_other_query.timer))
		goto update;
	// The addresses are in network byte order, so comparing the bytes from the front orders them
	// by number.
	if (memcmp(saddr, &brmctx->ip6_querier.addr.src.ip6, 16) <= 0)
		goto update;
	return false;
update: {
	struct br_ip src;
	memset(&src, 0, sizeof(src));
	src.src.ip6 = *saddr;
	br_multicast_update_querier(&brmctx->ip6_querier, port ? port->dev->ifindex : 0, &src);
	return true;
}
}

static void br_multicast_query_received(struct net_bridge_mcast *brmctx, struct bridge_mcast_other_query *query,
					unsigned long max_delay)
{
	// The first query of a new querier also starts the delay timer. While that runs the hosts
	// still have time to report, and br_multicast_querier_exists answers no, so forwarding doesn't
	// rely on a group database that is still filling.
	if (!timer_pending(&query->timer))
		mod_timer(&query->delay_timer, jiffies + max_delay);
	mod_timer(&query->timer, jiffies + brmctx->multicast_querier_interval);
}

// Lowers a membership timer to at most expires, arming a stopped one.
static void br_multicast_lower_timer(struct timer_list *t, unsigned long expires, bool arm_stopped)
{
	// A running timer is moved if it would end after expires, and a stopped one is started if
	// arm_stopped says so. One that ends sooner is left alone, so a query can't lengthen a
	// membership.
	if (timer_pending(t) ? time_after(t->expires, expires) : arm_stopped) {
		if (!timer_pending(t) || try_to_del_timer_sync(t) >= 0)
			mod_timer(t, expires);
	}
}

static void br_multicast_group_query_lower(struct net_bridge_mcast *brmctx, struct net_bridge_mdb_entry *mp,
					   unsigned long max_delay, bool v2_mode)
{
	unsigned long now = jiffies;
	// Leaves room for the querier's repeats: a delay of 1 s and a count of 2 give the members 2 s
	// to answer.
	max_delay *= brmctx->multicast_last_member_count;
	if (mp->host_joined)
		br_multicast_lower_timer(&mp->timer, now + max_delay, true);
	// A stopped timer is normal for an INCLUDE member of the newer versions, whose sources carry
	// the lifetime, so it isn't started there. In EXCLUDE mode or with the old version the group
	// timer is what ends the membership.
	for (struct net_bridge_port_group *p = mp->ports; p; p = p->next)
		br_multicast_lower_timer(&p->timer, now + max_delay, v2_mode || p->filter_mode == MCAST_EXCLUDE);
}

static void br_ip4_multicast_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				   struct sk_buff *skb, u16 vid)
{
	unsigned int transport_len = ntohs(ipv4_hdr(skb)->tot_len) - ipv4_hdr(skb)->ihl * 4u;
	const struct ipv4_header *iph = ipv4_hdr(skb);
	const u8 *ih = skb_transport_header(skb);
	struct net_bridge_mdb_entry *mp;
	unsigned long max_delay;
	__be32 group;

	spin_lock(&brmctx->br->multicast_lock);
	if (!br_multicast_ctx_should_use(brmctx, pmctx))
		goto out;
	memcpy(&group, ih + 4, 4);
	// The length tells the versions apart: 8 bytes for versions 1 and 2, at least 12 for version
	// 3. Lengths in between are ignored.
	if (transport_len == sizeof(struct igmphdr)) {
		// The code counts tenths of a second, so 100 gives 10 s. A code of 0 marks a version 1
		// query, which has no such field: it is taken as a general query with a delay of 10 s.
		max_delay = ih[1] * (HZ / 10);
		if (!max_delay) {
			max_delay = 10 * HZ;
			group = 0;
		}
	} else if (transport_len >= sizeof(struct igmpv3_query)) {
		const struct igmpv3_query *ih3 = (const struct igmpv3_query *)ih;
		// A query about single sources leaves the timers of the group alone. So does a version 3
		// query about a group with the suppress bit set, by which the querier asks others not to
		// touch their timers.
		if (ih3->nsrcs || (brmctx->multicast_igmp_version == 3 && group && (ih3->qrv_s & 0x08)))
			goto out;
		max_delay = ih3->code ? igmpv3_exp_decode(ih3->code) * (HZ / 10) : 1;
	} else {
		goto out;
	}
	// A general query also decides who is querier. If the sender wins, its timer is refreshed and
	// the port it came in on becomes a router port; a losing query changes neither.
	if (!group) {
		if (br_ip4_multicast_select_querier(brmctx, pmctx, iph->saddr)) {
			br_multicast_query_received(brmctx, &brmctx->ip4_other_query, max_delay);
			br_ip4_multicast_mark_router(brmctx, pmctx);
		}
		goto out;
	}
	{
		struct br_ip key;
		memset(&key, 0, sizeof(key));
		key.dst.ip4 = group;
		key.proto = htons(ETHERTYPE_IPV4);
		key.vid = vid;
		mp = br_mdb_ip_get(brmctx->br, &key);
	}
	if (!mp)
		goto out;
	br_multicast_group_query_lower(brmctx, mp, max_delay, brmctx->multicast_igmp_version == 2);
out:
	spin_unlock(&brmctx->br->multicast_lock);
}

static int br_ip6_multicast_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				  struct sk_buff *skb, u16 vid)
{
	unsigned int transport_len = ntohs(ipv6_hdr(skb)->payload_len) + IPV6_HDR_LEN -
				     (unsigned int)(skb_transport_offset(skb) - skb_network_offset(skb));
	unsigned int offset = (unsigned int)skb_transport_offset(skb);
	struct net_bridge_mdb_entry *mp;
	struct in6_addr group;
	unsigned long max_delay;
	bool is_general_query;
	int err = 0;

	spin_lock(&brmctx->br->multicast_lock);
	if (!br_multicast_ctx_should_use(brmctx, pmctx))
		goto out;
	// 24 bytes are an MLDv1 query. Any other length is read as MLDv2, which needs at least 28
	// bytes to be there.
	if (transport_len == 24) {
		if (!skb_may_pull(skb, offset + 24)) {
			err = -EINVAL;
			goto out;
		}
		const u8 *mld = skb_transport_header(skb);
		max_delay = msecs_to_jiffies(get_unaligned_be16(mld + 4));
		if (!max_delay)
			goto out;
		memcpy(&group, mld + 8, 16);
	} else {
		if (!skb_may_pull(skb, offset + 28)) {
			err = -EINVAL;
			goto out;
		}
		const u8 *mld2q = skb_transport_header(skb);
		memcpy(&group, mld2q + 8, 16);
		if (get_unaligned_be16(mld2q + 26))
			goto out;
		if (brmctx->multicast_mld_version == 2 && !br_in6_zero(&group) && (mld2q[24] & 0x08))
			goto out;
		unsigned int code = get_unaligned_be16(mld2q + 4);
		// Below 0x8000 the code is the delay in ms. From there on it has 3 bits of exponent and 12
		// of mantissa: 0x8000 gives 0x1000 << 3 = 32768 ms, and 0x9001 gives 0x1001 << 4 = 65552
		// ms.
		unsigned long ms = code < 0x8000 ? code
						: (unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
		max_delay = max(msecs_to_jiffies(ms), 1UL);
	}
	is_general_query = br_in6_zero(&group);
	if (is_general_query) {
		if (br_ip6_multicast_select_querier(brmctx, pmctx, &ipv6_hdr(skb)->saddr)) {
			br_multicast_query_received(brmctx, &brmctx->ip6_other_query, max_delay);
			br_ip6_multicast_mark_router(brmctx, pmctx);
		}
		goto out;
	}
	{
		struct br_ip key;
		memset(&key, 0, sizeof(key));
		key.dst.ip6 = group;
		key.proto = htons(ETHERTYPE_IPV6);
		key.vid = vid;
		mp = br_mdb_ip_get(brmctx->br, &key);
	}
	if (!mp)
		goto out;
	br_multicast_group_query_lower(brmctx, mp, max_delay, brmctx->multicast_mld_version == 1);
out:
	spin_unlock(&brmctx->br->multicast_lock);
	return err;
}

/* ---- Leaves ---- */

void br_multicast_leave_group(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			      struct br_ip *group, struct bridge_mcast_other_query *other_query,
			      struct bridge_mcast_own_query *own_query, const unsigned char *src)
{
	struct net_bridge_mdb_entry *mp;
	struct net_bridge_port_group *p;
	unsigned long now, time;

	// The lock is taken here, so the report and receive paths call this without holding it.
	spin_lock(&brmctx->br->multicast_lock);
	if (!br_multicast_ctx_should_use(brmctx, pmctx))
		goto out;
	mp = br_mdb_ip_get(brmctx->br, group);
	if (!mp)
		goto out;
	// With fast leave the port drops the group at once, without asking whether another host behind
	// it still listens. With multicast-to-unicast just the membership of the leaving host is
	// meant.
	if (pmctx && (pmctx->port->flags & BR_MULTICAST_FAST_LEAVE)) {
		struct net_bridge_port_group **pp;
		for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
			if (!br_port_group_equal(p, pmctx->port, src))
				continue;
			if (p->flags & MDB_PG_FLAGS_PERMANENT)
				break;
			p->flags |= MDB_PG_FLAGS_FAST_LEAVE;
			br_multicast_del_pg(mp, p, pp);
		}
		goto out;
	}
	// Another querier is in charge and asks the remaining listeners itself. Its query passes
	// through this bridge, and br_multicast_group_query_lower shortens the timers then.
	if (timer_pending(&other_query->timer))
		goto out;
	if (br_multicast_querier_on(brmctx)) {
		__br_multicast_send_query(brmctx, pmctx, nullptr, nullptr, &mp->addr, false, 0, nullptr);
		// With the defaults of 2 queries 1 s apart, a membership that nobody renews ends 2 s from
		// now. The own query timer is moved to the same moment.
		time = jiffies + brmctx->multicast_last_member_count * brmctx->multicast_last_member_interval;
		mod_timer(&own_query->timer, time);
		for (p = mp->ports; pmctx && p; p = p->next) {
			if (!br_port_group_equal(p, pmctx->port, src))
				continue;
			// An unhashed mglist node means that the port group has been removed, and its timer
			// must not be armed any more.
			if (!hlist_unhashed(&p->mglist))
				br_multicast_lower_timer(&p->timer, time, true);
			break;
		}
	}
	// This part is reached without the querier role as well: the leave alone is reason enough to
	// shorten the membership of the host or the port. Reports that follow raise the timer again.
	now = jiffies;
	time = now + brmctx->multicast_last_member_count * brmctx->multicast_last_member_interval;
	if (!pmctx) {
		if (mp->host_joined)
			br_multicast_lower_timer(&mp->timer, time, true);
		goto out;
	}
	for (p = mp->ports; p; p = p->next) {
		if (p->key.port != pmctx->port)
			continue;
		if (!hlist_unhashed(&p->mglist))
			br_multicast_lower_timer(&p->timer, time, true);
		break;
	}
out:
	spin_unlock(&brmctx->br->multicast_lock);
}

static void br_ip4_multicast_leave_group(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					 __be32 group, u16 vid, const unsigned char *src)
{
	struct br_ip br_group;
	if ((group & IGMP_LOCAL_GROUP_MASK) == IGMP_LOCAL_GROUP)
		return;
	memset(&br_group, 0, sizeof(br_group));
	br_group.dst.ip4 = group;
	br_group.proto = htons(ETHERTYPE_IPV4);
	br_group.vid = vid;
	struct bridge_mcast_own_query *own_query = pmctx ? &pmctx->ip4_own_query : &brmctx->ip4_own_query;
	br_multicast_leave_group(brmctx, pmctx, &br_group, &brmctx->ip4_other_query, own_query, src);
}

void br_ip6_multicast_leave_group(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				  const struct in6_addr *group, u16 vid, const unsigned char *src)
{
	struct br_ip br_group;
	if (br_ip6_is_all_nodes(group))
		return;
	memset(&br_group, 0, sizeof(br_group));
	br_group.dst.ip6 = *group;
	br_group.proto = htons(ETHERTYPE_IPV6);
	br_group.vid = vid;
	struct bridge_mcast_own_query *own_query = pmctx ? &pmctx->ip6_own_query : &brmctx->ip6_own_query;
	br_multicast_leave_group(brmctx, pmctx, &br_group, &brmctx->ip6_other_query, own_query, src);
}

/* ---- Reports ---- */

// Whether len bytes from the start lie inside the IPv4 datagram and can be made linear.
static bool ip_mc_may_pull(struct sk_buff *skb, unsigned int len)
{
	// The bound is the datagram's own length, since a short frame can carry padding behind it that
	// the skb counts as data.
	unsigned int end = (unsigned int)skb_network_offset(skb) + ntohs(ipv4_hdr(skb)->tot_len);
	return len <= end && skb_may_pull(skb, len);
}

static int br_ip4_multicast_igmp3_report(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					 struct sk_buff *skb, u16 vid)
{
	// With the bridge set to version 2, version 3 reports are still read, but as plain joins and
	// leaves; their source lists are checked for length and passed over.
	bool igmpv2 = brmctx->multicast_igmp_version == 2;
	const unsigned char *src = eth_hdr(skb)->h_source;
	unsigned int offset = (unsigned int)skb_transport_offset(skb);
	unsigned int num;
	int err = 0;

	num = get_unaligned_be16(skb_transport_header(skb) + 6);
	unsigned int len = offset + sizeof(struct igmpv3_report);
	for (unsigned int i = 0; i < num; i++) {
		// A record is checked in two steps: first its fixed part, which holds the source count,
		// then the sources. len is the end of what has been checked so far, so the record begins
		// at len less its own size.
		len += sizeof(struct igmpv3_grec);
		if (!ip_mc_may_pull(skb, len))
			return -EINVAL;
		const u8 *grec = skb->data + len - sizeof(struct igmpv3_grec);
		__be32 group;
		memcpy(&group, grec + 4, 4);
		u8 type = grec[0];
		unsigned int nsrcs = get_unaligned_be16(grec + 2);
		len += nsrcs * 4;
		if (!ip_mc_may_pull(skb, len))
			return -EINVAL;
		if (type < IGMPV3_MODE_IS_INCLUDE || type > IGMPV3_BLOCK_OLD_SOURCES)
			continue;
		// INCLUDE without sources says that the host wants nothing, which is a leave. It is
		// handled as one in version 2 mode and for the bridge itself. For a version 3 port it goes
		// on to the record handlers, which ask the other hosts first.
		if ((type == IGMPV3_CHANGE_TO_INCLUDE || type == IGMPV3_MODE_IS_INCLUDE) && nsrcs == 0) {
			if (!pmctx || igmpv2) {
				br_ip4_multicast_leave_group(brmctx, pmctx, group, vid, src);
				continue;
			}
		} else {
			// Makes sure that the port group exists before the record is applied to it. The join
			// takes the lock and drops it again, so the entry has to be looked up afresh below.
			err = br_ip4_multicast_add_group(brmctx, pmctx, group, vid, src, igmpv2);
			if (err)
				break;
		}
		if (!pmctx || igmpv2)
			continue;
		spin_lock(&brmctx->br->multicast_lock);
		if (br_multicast_ctx_should_use(brmctx, pmctx)) {
			struct br_ip key;
			memset(&key, 0, sizeof(key));
			key.dst.ip4 = group;
			key.proto = htons(ETHERTYPE_IPV4);
			key.vid = vid;
			struct net_bridge_mdb_entry *mdst = br_mdb_ip_get(brmctx->br, &key);
			struct net_bridge_port_group *pg = nullptr;
			for (struct net_bridge_port_group *p = mdst ? mdst->ports : nullptr; p; p = p->next)
				if (br_port_group_equal(p, pmctx->port, src)) {
					pg = p;
					break;
				}
			if (pg && !(pg->flags & MDB_PG_FLAGS_PERMANENT)) {
				__be32 h_addr = ipv4_hdr(skb)->saddr;
				// grec is computed anew from skb->data, because the second pull may have moved the
				// data to another place. With two sources the record begins 2 * 4 + 8 = 16 bytes
				// before len.
				grec = skb->data + len - nsrcs * 4 - sizeof(struct igmpv3_grec);
				if (br_multicast_apply_record(brmctx, pmctx, pg, &h_addr, (void *)(grec + 8), nsrcs, 4, type))
					br_mdb_notify(brmctx->br->dev, mdst, pg, RTM_MDB_NEW);
			}
		}
		spin_unlock(&brmctx->br->multicast_lock);
	}
	return err;
}

static int br_ip6_multicast_mld2_report(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
					struct sk_buff *skb, u16 vid)
{
	bool mldv1 = brmctx->multicast_mld_version == 1;
	const unsigned char *src = eth_hdr(skb)->h_source;
	unsigned int offset = (unsigned int)skb_transport_offset(skb);
	unsigned int num, len;
	int err = 0;

	if (!ipv6_mc_may_pull(skb, offset + 8))
		return -EINVAL;
	num = get_unaligned_be16(skb_transport_header(skb) + 6);
	len = offset + 8;
	for (unsigned int i = 0; i < num; i++) {
		u8 nsrcs_buf[2];
		unsigned int nsrcs_offset = len + 2;
		// The source count is copied out ahead of the pull, as it decides how much has to be
		// pulled: 20 bytes of fixed part and 16 per source, so 52 for two sources.
		if (skb_transport_offset(skb) + ipv6_transport_len(skb) < nsrcs_offset + 2 ||
		    skb_copy_bits(skb, (int)nsrcs_offset, nsrcs_buf, 2))
			return -EINVAL;
		unsigned int nsrcs = get_unaligned_be16(nsrcs_buf);
		unsigned int grec_len = 20 + 16 * nsrcs;
		if (!ipv6_mc_may_pull(skb, len + grec_len))
			return -EINVAL;
		const u8 *grec = skb->data + len;
		len += grec_len;
		u8 type = grec[0];
		struct in6_addr group;
		memcpy(&group, grec + 4, 16);
		// The types 1 to 6 mean the same as in IGMPv3, so br_multicast_apply_record takes them as
		// they are. 1 and 3 are the two INCLUDE forms, which without sources amount to a leave.
		if (type < 1 || type > 6)
			continue;
		if ((type == 3 || type == 1) && nsrcs == 0) {
			if (!pmctx || mldv1) {
				br_ip6_multicast_leave_group(brmctx, pmctx, &group, vid, src);
				continue;
			}
		} else {
			err = br_ip6_multicast_add_group(brmctx, pmctx, &group, vid, src, mldv1);
			if (err)
				break;
		}
		if (!pmctx || mldv1)
			continue;
		spin_lock(&brmctx->br->multicast_lock);
		if (br_multicast_ctx_should_use(brmctx, pmctx)) {
			struct br_ip key;
			memset(&key, 0, sizeof(key));
			key.dst.ip6 = group;
			key.proto = htons(ETHERTYPE_IPV6);
			key.vid = vid;
			struct net_bridge_mdb_entry *mdst = br_mdb_ip_get(brmctx->br, &key);
			struct net_bridge_port_group *pg = nullptr;
			for (struct net_bridge_port_group *p = mdst ? mdst->ports : nullptr; p; p = p->next)
				if (br_port_group_equal(p, pmctx->port, src)) {
					pg = p;
					break;
				}
			if (pg && !(pg->flags & MDB_PG_FLAGS_PERMANENT)) {
				struct in6_addr h_addr = ipv6_hdr(skb)->saddr;
				grec = skb->data + len - grec_len;
				if (br_multicast_apply_record(brmctx, pmctx, pg, &h_addr, (void *)(grec + 20), nsrcs, 16, type))
					br_mdb_notify(brmctx->br->dev, mdst, pg, RTM_MDB_NEW);
			}
		}
		spin_unlock(&brmctx->br->multicast_lock);
	}
	return err;
}

/* ---- Receive ---- */

static bool br_ipv4_is_link_local_mc(__be32 a) { return (a & IGMP_LOCAL_GROUP_MASK) == IGMP_LOCAL_GROUP; }

static void br_multicast_pim(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			     const struct sk_buff *skb)
{
	// PIM routers announce themselves with hellos, and one heard on a port makes it a router port
	// even if no query comes from there. The caller holds multicast_lock, which guards the router
	// lists.
	u8 pim[4];
	if (ipv4_hdr(skb)->protocol != 103 || skb_copy_bits(skb, skb_transport_offset(skb), pim, 4))
		return;
	// Version 2, type 0: a hello.
	if ((pim[0] >> 4) == 2 && (pim[0] & 0x0f) == 0)
		br_ip4_multicast_mark_router(brmctx, pmctx);
}

static int br_ip4_multicast_mrd_rcv(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				    struct sk_buff *skb)
{
	u8 type;
	// -ENOMSG says that the frame is no router advertisement, type 0x30. Other than for
	// br_multicast_pim, the lock is taken in here and once the type is known.
	if (ipv4_hdr(skb)->protocol != 2 || skb_copy_bits(skb, skb_transport_offset(skb), &type, 1) || type != 0x30)
		return -ENOMSG;
	spin_lock(&brmctx->br->multicast_lock);
	br_ip4_multicast_mark_router(brmctx, pmctx);
	spin_unlock(&brmctx->br->multicast_lock);
	return 0;
}

static int br_multicast_ipv4_rcv(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				 struct sk_buff *skb, u16 vid)
{
	struct net_bridge_port *p = pmctx ? pmctx->port : nullptr;
	const unsigned char *src;
	int err;

	err = ip_mc_check_igmp(skb);
	// -ENOMSG isn't a fault but says that the frame is no IGMP message. Outside the link-local
	// range it is marked mrouters_only. Inside it, two groups are of interest because routers show
	// themselves there.
	if (err == -ENOMSG) {
		__be32 daddr = ipv4_hdr(skb)->daddr;
		if (!br_ipv4_is_link_local_mc(daddr)) {
			BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
		} else if (daddr == htonl(0xe000000du)) {
			spin_lock(&brmctx->br->multicast_lock);
			br_multicast_pim(brmctx, pmctx, skb);
			spin_unlock(&brmctx->br->multicast_lock);
		} else if (daddr == htonl(0xe000006au)) {
			br_ip4_multicast_mrd_rcv(brmctx, pmctx, skb);
		}
		return 0;
	} else if (err < 0) {
		// A malformed message is counted and reported to the caller before any of its fields is
		// used.
		br_multicast_err_count(brmctx->br, p, skb->protocol);
		return err;
	}
	const u8 *ih = skb_transport_header(skb);
	__be32 group;
	memcpy(&group, ih + 4, 4);
	src = eth_hdr(skb)->h_source;
	BR_INPUT_SKB_CB(skb)->igmp_type = ih[0];
	switch (ih[0]) {
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT:
		// Reports of the old versions are marked for router ports alone. A host that hears
		// another's report for its group keeps its own back, and the bridge would then miss that
		// member.
		BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
		err = br_ip4_multicast_add_group(brmctx, pmctx, group, vid, src, true);
		break;
	case IGMPV3_HOST_MEMBERSHIP_REPORT:
		err = br_ip4_multicast_igmp3_report(brmctx, pmctx, skb, vid);
		break;
	case IGMP_HOST_MEMBERSHIP_QUERY:
		br_ip4_multicast_query(brmctx, pmctx, skb, vid);
		break;
	case IGMP_HOST_LEAVE_MESSAGE:
		br_ip4_multicast_leave_group(brmctx, pmctx, group, vid, src);
		break;
	}
	br_multicast_count(brmctx->br, p, skb, BR_INPUT_SKB_CB(skb)->igmp_type, false);
	return err;
}

static int br_multicast_ipv6_rcv(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
				 struct sk_buff *skb, u16 vid)
{
	struct net_bridge_port *p = pmctx ? pmctx->port : nullptr;
	const unsigned char *src;
	int err;

	err = ipv6_mc_check_mld(skb);
	// Both codes mean that the frame is no MLD message. With -ENODATA it may still be a router
	// advertisement, type 151, sent to the group of all snoopers.
	if (err == -ENOMSG || err == -ENODATA) {
		static const struct in6_addr snoopers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a}}};
		if (!br_ip6_is_all_nodes(&ipv6_hdr(skb)->daddr))
			BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
		if (err == -ENODATA && ipv6_addr_same(&ipv6_hdr(skb)->daddr, &snoopers)) {
			u8 type;
			if (!skb_copy_bits(skb, skb_transport_offset(skb), &type, 1) && type == 151) {
				spin_lock(&brmctx->br->multicast_lock);
				br_ip6_multicast_mark_router(brmctx, pmctx);
				spin_unlock(&brmctx->br->multicast_lock);
			}
		}
		return 0;
	} else if (err < 0) {
		br_multicast_err_count(brmctx->br, p, skb->protocol);
		return err;
	}
	const u8 *mld = skb_transport_header(skb);
	struct in6_addr group;
	memcpy(&group, mld + 8, 16);
	BR_INPUT_SKB_CB(skb)->igmp_type = mld[0];
	src = eth_hdr(skb)->h_source;
	switch (mld[0]) {
	case 131:
		BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
		err = br_ip6_multicast_add_group(brmctx, pmctx, &group, vid, src, true);
		break;
	case 143:
		err = br_ip6_multicast_mld2_report(brmctx, pmctx, skb, vid);
		break;
	case 130:
		err = br_ip6_multicast_query(brmctx, pmctx, skb, vid);
		break;
	case 132:
		br_ip6_multicast_leave_group(brmctx, pmctx, &group, vid, src);
		break;
	}
	br_multicast_count(brmctx->br, p, skb, BR_INPUT_SKB_CB(skb)->igmp_type, false);
	return err;
}

int br_multicast_rcv(void **pbrmctx, void **ppmctx, void *vlanp, struct sk_buff *skb, u16 vid)
{
	struct net_bridge *br;
	struct net_bridge_mcast *brmctx;
	struct net_bridge_mcast_port *pmctx;
	struct net_bridge_vlan *vlan = (struct net_bridge_vlan *)vlanp;
	struct net_bridge_port *p = netif_is_bridge_port(skb->dev) ? br_port_get_rcu(skb->dev) : nullptr;

	// The frame comes from a port, or from the bridge device's own transmit path.
	if (p) {
		br = p->br;
		pmctx = &p->multicast_ctx;
	} else {
		br = (struct net_bridge *)netdev_priv(skb->dev);
		pmctx = nullptr;
	}
	brmctx = &br->multicast_ctx;
	*pbrmctx = brmctx;
	*ppmctx = pmctx;

	// Cleared before the first return, so a frame that isn't snooped carries no leftover values in
	// its control block.
	BR_INPUT_SKB_CB(skb)->igmp_type = 0;
	BR_INPUT_SKB_CB(skb)->mrouters_only = 0;
	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		return 0;
	if (br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) && vlan) {
		const struct net_bridge_vlan *masterv;
		// A bridge entry means that the frame comes from the bridge itself, so there is no port
		// context. A port entry brings its own port context and the bridge context of its master.
		if (br_vlan_is_master(vlan)) {
			masterv = vlan;
			brmctx = &vlan->br_mcast_ctx;
			pmctx = nullptr;
		} else {
			masterv = vlan->master;
			brmctx = &vlan->master->br_mcast_ctx;
			pmctx = &vlan->port_mcast_ctx;
		}
		*pbrmctx = brmctx;
		*ppmctx = pmctx;
		// The contexts have been handed out by now, so the caller has those of the VLAN even if
		// snooping is switched off for it.
		if (!(masterv->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED))
			return 0;
	}
	skb_reset_network_header(skb);
	switch (ntohs(skb->protocol)) {
	case ETHERTYPE_IPV4:
		return br_multicast_ipv4_rcv(brmctx, pmctx, skb, vid);
	case ETHERTYPE_IPV6:
		return br_multicast_ipv6_rcv(brmctx, pmctx, skb, vid);
	}
	return 0;
}

/* ---- Contexts ---- */

void br_multicast_ctx_init(struct net_bridge *br, struct net_bridge_vlan *vlan, struct net_bridge_mcast *brmctx)
{
	brmctx->br = br;
	brmctx->vlan = vlan;
	brmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
	// HZ is one second. The defaults are 2 last-member queries 1 s apart, 10 s to respond, a query
	// each 125 s and startup queries each 125 / 4 = 31.25 s. A membership lasts 260 = 2 * 125 + 10
	// s and a foreign querier 255 = 2 * 125 + 10 / 2 s, so both outlive one lost query.
	brmctx->multicast_last_member_count = 2;
	brmctx->multicast_startup_query_count = 2;
	brmctx->multicast_querier = 0;
	brmctx->multicast_last_member_interval = HZ;
	brmctx->multicast_query_response_interval = 10 * HZ;
	brmctx->multicast_startup_query_interval = 125 * HZ / 4;
	brmctx->multicast_query_interval = 125 * HZ;
	brmctx->multicast_querier_interval = 255 * HZ;
	brmctx->multicast_membership_interval = 260 * HZ;
	brmctx->ip4_querier.port_ifidx = 0;
	seqcount_init(&brmctx->ip4_querier.seq);
	brmctx->multicast_igmp_version = 2;
	brmctx->multicast_mld_version = 1;
	brmctx->ip6_querier.port_ifidx = 0;
	seqcount_init(&brmctx->ip6_querier.seq);
	INIT_HLIST_HEAD(&brmctx->ip4_mc_router_list);
	INIT_HLIST_HEAD(&brmctx->ip6_mc_router_list);
	// The timers are prepared here but not started; br_multicast_ctx_open sets the query timers
	// going. Stopping them needs this set-up, even if they have not run.
	timer_setup(&brmctx->ip4_mc_router_timer, br_ip4_multicast_local_router_expired, 0);
	timer_setup(&brmctx->ip4_other_query.timer, br_ip4_multicast_querier_expired, 0);
	timer_setup(&brmctx->ip4_other_query.delay_timer, br_multicast_query_delay_expired, 0);
	timer_setup(&brmctx->ip4_own_query.timer, br_ip4_multicast_query_expired, 0);
	timer_setup(&brmctx->ip6_mc_router_timer, br_ip6_multicast_local_router_expired, 0);
	timer_setup(&brmctx->ip6_other_query.timer, br_ip6_multicast_querier_expired, 0);
	timer_setup(&brmctx->ip6_other_query.delay_timer, br_multicast_query_delay_expired, 0);
	timer_setup(&brmctx->ip6_own_query.timer, br_ip6_multicast_query_expired, 0);
}

static void br_multicast_ctx_stop_timers(struct net_bridge_mcast *brmctx)
{
	// These calls wait for callbacks that are running, and the callbacks take multicast_lock, so
	// the lock must not be held here.
	timer_delete_sync(&brmctx->ip4_mc_router_timer);
	timer_delete_sync(&brmctx->ip4_other_query.timer);
	timer_delete_sync(&brmctx->ip4_other_query.delay_timer);
	timer_delete_sync(&brmctx->ip4_own_query.timer);
	timer_delete_sync(&brmctx->ip6_mc_router_timer);
	timer_delete_sync(&brmctx->ip6_other_query.timer);
	timer_delete_sync(&brmctx->ip6_other_query.delay_timer);
	timer_delete_sync(&brmctx->ip6_own_query.timer);
}

void br_multicast_ctx_deinit(struct net_bridge_mcast *brmctx) { br_multicast_ctx_stop_timers(brmctx); }

void br_multicast_port_ctx_init(struct net_bridge_port *port, struct net_bridge_vlan *vlan,
				struct net_bridge_mcast_port *pmctx)
{
	pmctx->port = port;
	pmctx->vlan = vlan;
	pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
	INIT_HLIST_NODE(&pmctx->ip4_rlist);
	INIT_HLIST_NODE(&pmctx->ip6_rlist);
	timer_setup(&pmctx->ip4_mc_router_timer, br_ip4_multicast_router_expired, 0);
	timer_setup(&pmctx->ip4_own_query.timer, br_ip4_multicast_port_query_expired, 0);
	timer_setup(&pmctx->ip6_mc_router_timer, br_ip6_multicast_router_expired, 0);
	timer_setup(&pmctx->ip6_own_query.timer, br_ip6_multicast_port_query_expired, 0);
}

void br_multicast_port_ctx_deinit(struct net_bridge_mcast_port *pmctx)
{
	// Waits for the callbacks as well, which is why br_multicast_del_port releases multicast_lock
	// before it gets here.
	timer_delete_sync(&pmctx->ip6_mc_router_timer);
	timer_delete_sync(&pmctx->ip4_mc_router_timer);
}

void br_multicast_init(struct net_bridge *br)
{
	br->hash_max = 4096;
	br_multicast_ctx_init(br, nullptr, &br->multicast_ctx);
	br_opt_toggle(br, BR_OPTION_MULTICAST_ENABLED, true);
	br_opt_toggle(br, BR_OPTION_HAS_IPV6_ADDR, true);
	spin_lock_init(&br->multicast_lock);
	INIT_HLIST_HEAD(&br->mdb_list);
	INIT_HLIST_HEAD(&br->mcast_gc_list);
	INIT_WORK(&br->mcast_gc_work, br_multicast_gc_work);
}

static void br_multicast_ctx_open(struct net_bridge_mcast *brmctx)
{
	br_multicast_open_query(brmctx, &brmctx->ip4_own_query);
	br_multicast_open_query(brmctx, &brmctx->ip6_own_query);
}

static void __br_multicast_open(struct net_bridge *br)
{
	if (br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) && br->vlgrp) {
		struct net_bridge_vlan *vlan;
		// With per-VLAN snooping the VLANs that exist on the bridge itself and have snooping on
		// are opened, and the bridge's own context stays idle.
		list_for_each_entry(vlan, &br->vlgrp->sorted_list, list_node) {
			if (!br_vlan_is_brentry(vlan) || br_multicast_ctx_vlan_disabled(&vlan->br_mcast_ctx))
				continue;
			br_multicast_ctx_open(&vlan->br_mcast_ctx);
		}
	} else {
		br_multicast_ctx_open(&br->multicast_ctx);
	}
}

void br_multicast_open(struct net_bridge *br)
{
	ASSERT_RTNL();
	__br_multicast_open(br);
}

void br_multicast_stop(struct net_bridge *br)
{
	ASSERT_RTNL();
	// The contexts have to be chosen by the same test as in __br_multicast_open, or timers that
	// were started there would go on running.
	if (br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) && br->vlgrp) {
		struct net_bridge_vlan *vlan;
		list_for_each_entry(vlan, &br->vlgrp->sorted_list, list_node) {
			if (!br_vlan_is_brentry(vlan) || br_multicast_ctx_vlan_disabled(&vlan->br_mcast_ctx))
				continue;
			br_multicast_ctx_stop_timers(&vlan->br_mcast_ctx);
		}
	} else {
		br_multicast_ctx_stop_timers(&br->multicast_ctx);
	}
}

static const struct in6_addr br_ip6_snoopers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a}}};

void br_multicast_join_snoopers(struct net_bridge *br)
{
	// The reference taken by in_dev_get is given back by in_dev_put. Without an in_device the
	// bridge has no IPv4, and the IPv4 group is left out.
	struct in_device *in_dev = in_dev_get(br->dev);
	if (in_dev) {
		__ip_mc_inc_group(in_dev, htonl(0xe000006au), GFP_ATOMIC);
		in_dev_put(in_dev);
	}
	ipv6_dev_mc_inc(br->dev, &br_ip6_snoopers);
}

void br_multicast_leave_snoopers(struct net_bridge *br)
{
	// A bridge without IPv4 joined no IPv4 group (see above): nothing to leave.
	struct in_device *in_dev = in_dev_get(br->dev);
	if (in_dev) {
		__ip_mc_dec_group(in_dev, htonl(0xe000006au), GFP_ATOMIC);
		in_dev_put(in_dev);
	}
	ipv6_dev_mc_dec(br->dev, &br_ip6_snoopers);
}

void br_multicast_dev_del(struct net_bridge *br)
{
	struct net_bridge_mdb_entry *mp;
	struct hlist_node *tmp;
	HLIST_HEAD(deleted_head);

	spin_lock_bh(&br->multicast_lock);
	hlist_for_each_entry_safe(mp, tmp, &br->mdb_list, mdb_node) {
		// The bridge is going: every membership goes with it.
		struct net_bridge_port_group *pg;
		// pg is the first member on each turn, so the head itself is the link to pass. Permanent
		// members go as well, as no flag is looked at.
		while ((pg = mp->ports) != nullptr)
			br_multicast_del_pg(mp, pg, &mp->ports);
		if (!hlist_unhashed(&mp->mdb_node))
			br_multicast_del_mdb_entry(mp);
	}
	// The list is taken over after the deletions have filled it and is worked off once the lock is
	// free. cancel_work_sync then waits for a work item that is already running, and rcu_barrier
	// for the callbacks still queued.
	hlist_move_list(&br->mcast_gc_list, &deleted_head);
	spin_unlock_bh(&br->multicast_lock);
	br_multicast_ctx_deinit(&br->multicast_ctx);
	br_multicast_gc(&deleted_head);
	cancel_work_sync(&br->mcast_gc_work);
	rcu_barrier();
}

int br_multicast_add_port(struct net_bridge_port *port)
{
	int err;

	port->multicast_eht_hosts_limit = 512;
	INIT_HLIST_HEAD(&port->mglist);
	br_multicast_port_ctx_init(port, nullptr, &port->multicast_ctx);
	struct switchdev_attr attr = {};
	attr.orig_dev = port->dev;
	attr.id = SWITCHDEV_ATTR_BRIDGE_MCAST_DISABLED;
	attr.flags = SWITCHDEV_F_DEFERRED;
	// Tells the driver of the new port the present snooping state of the bridge. A refusal other
	// than -EOPNOTSUPP ends the set-up here, before the counters are allocated.
	attr.u.mcast_disabled = !br_opt_get(port->br, BR_OPTION_MULTICAST_ENABLED);
	err = switchdev_port_attr_set(port->dev, &attr, nullptr);
	if (err && err != -EOPNOTSUPP)
		return err;
	port->mcast_stats = alloc_percpu(struct bridge_mcast_stats);
	if (!port->mcast_stats)
		return -ENOMEM;
	return 0;
}

void br_multicast_del_port(struct net_bridge_port *port)
{
	struct net_bridge *br = port->br;
	struct net_bridge_port_group *pg;
	struct hlist_node *n;

	// A port with no counters, no groups and no context was not set up, so there is nothing to
	// undo.
	if (!port->mcast_stats && !port->mglist.first && !port->multicast_ctx.port)
		return;
	spin_lock_bh(&br->multicast_lock);
	hlist_for_each_entry_safe(pg, n, &port->mglist, mglist)
		br_multicast_find_del_pg(br, pg);
	spin_unlock_bh(&br->multicast_lock);
	// The queued port groups point to the port, so their destruction has to finish before the port
	// goes. flush_work waits for it, and the work takes multicast_lock, hence the unlock before.
	flush_work(&br->mcast_gc_work);
	if (port->multicast_ctx.port)
		br_multicast_port_ctx_deinit(&port->multicast_ctx);
	free_percpu(port->mcast_stats);
	port->mcast_stats = nullptr;
}

static void __br_multicast_enable_port_ctx(struct net_bridge_mcast_port *pmctx)
{
	struct net_bridge *br = pmctx->port->br;
	struct net_bridge_mcast *brmctx = br_multicast_port_ctx_get_global(pmctx);

	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED) || !netif_running(br->dev))
		return;
	br_multicast_restart_port_query(&pmctx->ip4_own_query);
	br_multicast_restart_port_query(&pmctx->ip6_own_query);
	// A permanent router port was taken off the lists when its context was disabled. Heard queries
	// are ignored for such a port, so nothing else would put it back.
	if (pmctx->multicast_router == MDB_RTR_TYPE_PERM) {
		br_multicast_add_router(brmctx, pmctx, &pmctx->ip4_rlist, &brmctx->ip4_mc_router_list);
		br_multicast_add_router(brmctx, pmctx, &pmctx->ip6_rlist, &brmctx->ip6_mc_router_list);
	}
	if (br_multicast_port_ctx_is_vlan(pmctx)) {
		struct net_bridge_port_group *pg;
		// While the VLAN's context was off, br_multicast_port_vid_to_port_ctx gave null and groups
		// came and went uncounted. The number is therefore taken afresh from the port's list.
		u32 n = 0;
		hlist_for_each_entry(pg, &pmctx->port->mglist, mglist)
			if (pg->key.addr.vid == pmctx->vlan->vid)
				n++;
		WRITE_ONCE(pmctx->mdb_n_entries, n);
	}
}

static void br_multicast_enable_port_ctx(struct net_bridge_mcast_port *pmctx)
{
	struct net_bridge *br = pmctx->port->br;
	spin_lock_bh(&br->multicast_lock);
	if (!br_multicast_port_ctx_is_vlan(pmctx) || (pmctx->vlan->private_flags & VLPRIV_MCAST_ENABLED))
		__br_multicast_enable_port_ctx(pmctx);
	spin_unlock_bh(&br->multicast_lock);
}

static void __br_multicast_disable_port_ctx(struct net_bridge_mcast_port *pmctx)
{
	struct net_bridge_port_group *pg;
	struct hlist_node *n;
	bool del = false;

	// Permanent entries outlast a disabled port. A VLAN context removes the groups of its own VLAN
	// id, the port's own context those of any VLAN.
	hlist_for_each_entry_safe(pg, n, &pmctx->port->mglist, mglist)
		if (!(pg->flags & MDB_PG_FLAGS_PERMANENT) &&
		    (!br_multicast_port_ctx_is_vlan(pmctx) || pg->key.addr.vid == pmctx->vlan->vid))
			br_multicast_find_del_pg(pmctx->port->br, pg);
	// The results for both protocols are collected in del, so a port that leaves one list or both
	// is announced once, at the end.
	del |= br_multicast_rport_del(&pmctx->ip4_rlist);
	// timer_delete doesn't wait, because multicast_lock is held and the callbacks want it. A
	// callback that is waiting already checks the state again when it gets the lock.
	timer_delete(&pmctx->ip4_mc_router_timer);
	del |= br_multicast_rport_del(&pmctx->ip6_rlist);
	timer_delete(&pmctx->ip6_mc_router_timer);
	timer_delete(&pmctx->ip4_own_query.timer);
	timer_delete(&pmctx->ip6_own_query.timer);
	br_multicast_rport_del_notify(pmctx, del);
}

static void br_multicast_disable_port_ctx(struct net_bridge_mcast_port *pmctx)
{
	struct net_bridge *br = pmctx->port->br;
	spin_lock_bh(&br->multicast_lock);
	if (!br_multicast_port_ctx_is_vlan(pmctx) || (pmctx->vlan->private_flags & VLPRIV_MCAST_ENABLED))
		__br_multicast_disable_port_ctx(pmctx);
	spin_unlock_bh(&br->multicast_lock);
}

static void br_multicast_toggle_port(struct net_bridge_port *port, bool on)
{
	if (br_opt_get(port->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED)) {
		struct net_bridge_vlan *vlan;
		if (!port->vlgrp)
			return;
		rcu_read_lock();
		list_for_each_entry_rcu(vlan, &port->vlgrp->sorted_list, list_node) {
			// Only VLANs that learn or forward take part.
			if (on && br_vlan_state_allowed(vlan->state, true))
				br_multicast_enable_port_ctx(&vlan->port_mcast_ctx);
			else
				br_multicast_disable_port_ctx(&vlan->port_mcast_ctx);
		}
		rcu_read_unlock();
		return;
	}
	if (on)
		br_multicast_enable_port_ctx(&port->multicast_ctx);
	else
		br_multicast_disable_port_ctx(&port->multicast_ctx);
}

void br_multicast_enable_port(struct net_bridge_port *port) { br_multicast_toggle_port(port, true); }
void br_multicast_disable_port(struct net_bridge_port *port) { br_multicast_toggle_port(port, false); }

void br_multicast_update_vlan_mcast_ctx(struct net_bridge_vlan *v, u8 state)
{
	// Entries still being set up have no context yet.
	if (!br_vlan_should_use(v) || br_vlan_is_master(v) || !v->port_mcast_ctx.port)
		return;
	struct net_bridge *br = v->owner.port->br;
	if (!br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED))
		return;
	if (br_vlan_state_allowed(state, true))
		br_multicast_enable_port_ctx(&v->port_mcast_ctx);
	else
		br_multicast_disable_port_ctx(&v->port_mcast_ctx);
}

void br_multicast_vlan_ctx_fini(struct net_bridge_vlan *v)
{
	if (br_vlan_is_master(v)) {
		if (v->br_mcast_ctx.br)
			br_multicast_ctx_deinit(&v->br_mcast_ctx);
		return;
	}
	struct net_bridge_mcast_port *pmctx = &v->port_mcast_ctx;
	if (!pmctx->port)
		return;
	// Disabling takes the memberships and the router links away under the lock. The waiting calls
	// come after it with the lock free, and they catch the callbacks that were running at that
	// time.
	if (v->private_flags & VLPRIV_MCAST_ENABLED)
		br_multicast_disable_port_ctx(pmctx);
	br_multicast_port_ctx_deinit(pmctx);
	timer_delete_sync(&pmctx->ip4_own_query.timer);
	timer_delete_sync(&pmctx->ip6_own_query.timer);
}

/* ---- Settings ---- */

int br_multicast_toggle(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	struct net_bridge_port *port;
	bool change_snoopers = false;
	int err = 0;

	spin_lock_bh(&br->multicast_lock);
	if (!!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED) == !!val)
		goto unlock;
	{
		struct switchdev_attr attr = {};
		attr.orig_dev = br->dev;
		attr.id = SWITCHDEV_ATTR_BRIDGE_MCAST_DISABLED;
		attr.flags = SWITCHDEV_F_DEFERRED;
		attr.u.mcast_disabled = !val;
		// The driver is asked before the option changes, so a refusal leaves snooping as it was.
		// The request is deferred, as the lock is held.
		err = switchdev_port_attr_set(br->dev, &attr, extack);
		if (err && err != -EOPNOTSUPP)
			goto unlock;
		err = 0;
	}
	br_opt_toggle(br, BR_OPTION_MULTICAST_ENABLED, !!val);
	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED)) {
		change_snoopers = true;
		goto unlock;
	}
	// While the bridge is down the option alone changes. Queries and port contexts have nothing to
	// do until the device runs.
	if (!netif_running(br->dev))
		goto unlock;
	// The option has to be set by now, as br_multicast_open_query and
	// __br_multicast_enable_port_ctx both test it and would do nothing otherwise.
	__br_multicast_open(br);
	list_for_each_entry(port, &br->port_list, list)
		__br_multicast_enable_port_ctx(&port->multicast_ctx);
	change_snoopers = true;
unlock:
	spin_unlock_bh(&br->multicast_lock);
	// Joining can loop a report back into the receive path, which takes the lock.
	if (change_snoopers) {
		if (br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
			br_multicast_join_snoopers(br);
		else
			br_multicast_leave_snoopers(br);
	}
	return err;
}

void br_multicast_toggle_one_vlan(struct net_bridge_vlan *vlan, bool on)
{
	struct net_bridge *br;

	// The flag is flipped with XOR further down, so a request for the state that it has already
	// must end here, or it would do the opposite.
	if (!!(vlan->private_flags & VLPRIV_MCAST_ENABLED) == on)
		return;
	if (br_vlan_is_master(vlan)) {
		br = vlan->owner.br;
		if (!br_vlan_is_brentry(vlan) || (on && br_multicast_ctx_vlan_global_disabled(&vlan->br_mcast_ctx)))
			return;
		spin_lock_bh(&br->multicast_lock);
		vlan->private_flags ^= VLPRIV_MCAST_ENABLED;
		spin_unlock_bh(&br->multicast_lock);
		// Stopping the timers waits for callbacks that take multicast_lock, so the lock is
		// released before. The flag is changed by then, and a callback in between sees it and does
		// nothing.
		if (on)
			br_multicast_ctx_open(&vlan->br_mcast_ctx);
		else
			br_multicast_ctx_stop_timers(&vlan->br_mcast_ctx);
	} else {
		br = vlan->owner.port->br;
		if (on && vlan->master && br_multicast_ctx_vlan_global_disabled(&vlan->master->br_mcast_ctx))
			return;
		spin_lock_bh(&br->multicast_lock);
		// When snooping goes off the flag is clear before the groups are deleted, so their removal
		// doesn't count down mdb_n_entries. Switching it on again counts the groups afresh.
		vlan->private_flags ^= VLPRIV_MCAST_ENABLED;
		if (on)
			__br_multicast_enable_port_ctx(&vlan->port_mcast_ctx);
		else
			__br_multicast_disable_port_ctx(&vlan->port_mcast_ctx);
		spin_unlock_bh(&br->multicast_lock);
	}
}

static void br_multicast_toggle_vlan(struct net_bridge_vlan *vlan, bool on)
{
	struct net_bridge_port *p;

	if (WARN_ON_ONCE(!br_vlan_is_master(vlan)))
		return;
	list_for_each_entry(p, &vlan->owner.br->port_list, list) {
		struct net_bridge_vlan *vport = p->vlgrp ? br_vlan_find(p->vlgrp, vlan->vid) : nullptr;
		if (!vport)
			continue;
		br_multicast_toggle_one_vlan(vport, on);
	}
	if (br_vlan_is_brentry(vlan))
		br_multicast_toggle_one_vlan(vlan, on);
}

int br_multicast_toggle_vlan_snooping(struct net_bridge *br, bool on, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan *vlan;
	struct net_bridge_port *p;

	if (br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) == on)
		return 0;
	if (on && !br_opt_get(br, BR_OPTION_VLAN_ENABLED)) {
		if (extack)
			extack->_msg = "bridge: Cannot enable multicast vlan snooping with vlan filtering disabled";
		return -EINVAL;
	}
	if (!br->vlgrp)
		return 0;
	// Set before the contexts are changed, since br_multicast_ctx_vlan_global_disabled reads the
	// option and would otherwise refuse to switch the VLANs on.
	br_opt_toggle(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED, on);
	// Two kinds of contexts take turns. Switching on stops the bridge's own context and those of
	// its ports before the VLANs start; switching off brings them back before the VLANs stop.
	if (on) {
		br_multicast_ctx_stop_timers(&br->multicast_ctx);
		list_for_each_entry(p, &br->port_list, list)
			br_multicast_disable_port_ctx(&p->multicast_ctx);
	} else {
		spin_lock_bh(&br->multicast_lock);
		br_multicast_ctx_open(&br->multicast_ctx);
		list_for_each_entry(p, &br->port_list, list)
			__br_multicast_enable_port_ctx(&p->multicast_ctx);
		spin_unlock_bh(&br->multicast_lock);
	}
	list_for_each_entry(vlan, &br->vlgrp->sorted_list, list_node)
		br_multicast_toggle_vlan(vlan, on);
	return 0;
}

bool br_multicast_toggle_global_vlan(struct net_bridge_vlan *vlan, bool on)
{
	ASSERT_RTNL();
	if (!!(vlan->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED) == on)
		return false;
	// Flipped first, because br_multicast_toggle_one_vlan refuses to switch a VLAN on while this
	// flag is clear. The result tells the caller whether anything changed.
	vlan->private_flags ^= VLPRIV_GLOBAL_MCAST_ENABLED;
	br_multicast_toggle_vlan(vlan, on);
	return true;
}

int br_multicast_set_ctx_router(struct net_bridge_mcast *brmctx, unsigned long val)
{
	int err = -EINVAL;

	spin_lock_bh(&brmctx->br->multicast_lock);
	switch (val) {
	case MDB_RTR_TYPE_DISABLED:
	case MDB_RTR_TYPE_PERM:
		// Both modes are fixed and don't depend on routers that are heard, so the timers aren't
		// needed any more. They are deleted without waiting, since the lock is held.
		br_mc_router_state_change(brmctx->br, val == MDB_RTR_TYPE_PERM);
		timer_delete(&brmctx->ip4_mc_router_timer);
		timer_delete(&brmctx->ip6_mc_router_timer);
		brmctx->multicast_router = (u8)val;
		err = 0;
		break;
	case MDB_RTR_TYPE_TEMP_QUERY:
		// Coming from another mode the bridge starts as no router, and becomes one when
		// br_multicast_mark_router is next called for it. A value without a case here, such as
		// MDB_RTR_TYPE_TEMP, leaves err at -EINVAL.
		if (brmctx->multicast_router != MDB_RTR_TYPE_TEMP_QUERY)
			br_mc_router_state_change(brmctx->br, false);
		brmctx->multicast_router = (u8)val;
		err = 0;
		break;
	}
	spin_unlock_bh(&brmctx->br->multicast_lock);
	return err;
}

int br_multicast_set_port_ctx_router(struct net_bridge_mcast_port *pmctx, unsigned long val)
{
	struct net_bridge_mcast *brmctx = br_multicast_port_ctx_get_global(pmctx);
	struct net_bridge *br = pmctx->port->br;
	unsigned long now = jiffies;
	int err = -EINVAL;
	bool del = false;

	spin_lock_bh(&br->multicast_lock);
	if (pmctx->multicast_router == val) {
		// A temporary router port only has its timers refreshed.
		if (pmctx->multicast_router == MDB_RTR_TYPE_TEMP) {
			mod_timer(&pmctx->ip4_mc_router_timer, now + brmctx->multicast_querier_interval);
			mod_timer(&pmctx->ip6_mc_router_timer, now + brmctx->multicast_querier_interval);
		}
		err = 0;
		goto unlock;
	}
	switch (val) {
	case MDB_RTR_TYPE_DISABLED:
		pmctx->multicast_router = MDB_RTR_TYPE_DISABLED;
		del |= br_multicast_rport_del(&pmctx->ip4_rlist);
		timer_delete(&pmctx->ip4_mc_router_timer);
		del |= br_multicast_rport_del(&pmctx->ip6_rlist);
		timer_delete(&pmctx->ip6_mc_router_timer);
		br_multicast_rport_del_notify(pmctx, del);
		break;
	case MDB_RTR_TYPE_TEMP_QUERY:
		// The port leaves both lists even if a router was heard a moment ago, and returns with the
		// next query or router message that marks it.
		pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
		del |= br_multicast_rport_del(&pmctx->ip4_rlist);
		del |= br_multicast_rport_del(&pmctx->ip6_rlist);
		br_multicast_rport_del_notify(pmctx, del);
		break;
	case MDB_RTR_TYPE_PERM:
		pmctx->multicast_router = MDB_RTR_TYPE_PERM;
		// A permanent router port has no time limit, so the timers go. br_multicast_add_router
		// leaves a port alone that is listed already.
		timer_delete(&pmctx->ip4_mc_router_timer);
		br_multicast_add_router(brmctx, pmctx, &pmctx->ip4_rlist, &brmctx->ip4_mc_router_list);
		timer_delete(&pmctx->ip6_mc_router_timer);
		br_multicast_add_router(brmctx, pmctx, &pmctx->ip6_rlist, &brmctx->ip6_mc_router_list);
		break;
	case MDB_RTR_TYPE_TEMP:
		// Stored before the calls, because br_multicast_mark_router passes over a port that is
		// still DISABLED or PERM.
		pmctx->multicast_router = MDB_RTR_TYPE_TEMP;
		br_ip4_multicast_mark_router(brmctx, pmctx);
		br_ip6_multicast_mark_router(brmctx, pmctx);
		break;
	default:
		goto unlock;
	}
	err = 0;
unlock:
	spin_unlock_bh(&br->multicast_lock);
	return err;
}

int br_multicast_set_vlan_router(struct net_bridge_vlan *v, u8 mcast_router)
{
	if (br_vlan_is_master(v))
		return br_multicast_set_ctx_router(&v->br_mcast_ctx, mcast_router);
	return br_multicast_set_port_ctx_router(&v->port_mcast_ctx, mcast_router);
}

int br_multicast_set_router(struct net_bridge *br, unsigned long val)
{
	return br_multicast_set_ctx_router(&br->multicast_ctx, val);
}

int br_multicast_set_port_router(struct net_bridge_port *p, unsigned long val)
{
	return br_multicast_set_port_ctx_router(&p->multicast_ctx, val);
}

u8 br_multicast_port_router(const struct net_bridge_port *p) { return p->multicast_ctx.multicast_router; }

int br_multicast_set_ctx_querier(struct net_bridge_mcast *brmctx, unsigned long val)
{
	unsigned long max_delay;

	// Reduced to 0 or 1, so that any other non-zero value compares equal to a flag that is already
	// on.
	val = !!val;
	spin_lock_bh(&brmctx->br->multicast_lock);
	if (brmctx->multicast_querier == val)
		goto unlock;
	WRITE_ONCE(brmctx->multicast_querier, (u8)val);
	// Switching off clears the flag and no more. The query timers run out by themselves, as
	// br_multicast_send_query tests the flag and returns without arming them again.
	if (!val)
		goto unlock;
	max_delay = brmctx->multicast_query_response_interval;
	// A bridge that has just become querier doesn't know the members yet. The delay timer gives
	// them the response interval, 10 s by default, to report before br_multicast_querier_exists
	// says yes. With another querier active the members are known already.
	if (!timer_pending(&brmctx->ip4_other_query.timer))
		mod_timer(&brmctx->ip4_other_query.delay_timer, jiffies + max_delay);
	br_multicast_start_querier(brmctx, &brmctx->ip4_own_query);
	if (!timer_pending(&brmctx->ip6_other_query.timer))
		mod_timer(&brmctx->ip6_other_query.delay_timer, jiffies + max_delay);
	br_multicast_start_querier(brmctx, &brmctx->ip6_own_query);
unlock:
	spin_unlock_bh(&brmctx->br->multicast_lock);
	return 0;
}

int br_multicast_set_querier(struct net_bridge *br, unsigned long val)
{
	return br_multicast_set_ctx_querier(&br->multicast_ctx, val);
}

int br_multicast_set_igmp_version(struct net_bridge *br, unsigned long val)
{
	if (val != 2 && val != 3)
		return -EINVAL;
	spin_lock_bh(&br->multicast_lock);
	br->multicast_ctx.multicast_igmp_version = (u8)val;
	spin_unlock_bh(&br->multicast_lock);
	return 0;
}

int br_multicast_set_mld_version(struct net_bridge *br, unsigned long val)
{
	if (val != 1 && val != 2)
		return -EINVAL;
	spin_lock_bh(&br->multicast_lock);
	br->multicast_ctx.multicast_mld_version = (u8)val;
	spin_unlock_bh(&br->multicast_lock);
	return 0;
}

#define BR_MULTICAST_QUERY_INTVL_MIN msecs_to_jiffies(1000)
#define BR_MULTICAST_QUERY_INTVL_MAX msecs_to_jiffies(86400000)

// Query intervals stay between one second and one day; out-of-range values are clamped.
static unsigned long br_multicast_clamp_intvl(struct net_bridge *br, unsigned long val, const char *what)
{
	// val is in user clock ticks and the limits are in jiffies, so it is converted before the
	// comparison. With 100 ticks a second, 50 is half a second and is raised to one second.
	unsigned long intvl_jiffies = clock_t_to_jiffies(val);

	if (intvl_jiffies < BR_MULTICAST_QUERY_INTVL_MIN) {
		pr_info("%s: trying to set multicast %squery interval below minimum, setting to %lu (%ums)\n",
			br->dev->name, what, jiffies_to_clock_t(BR_MULTICAST_QUERY_INTVL_MIN),
			jiffies_to_msecs(BR_MULTICAST_QUERY_INTVL_MIN));
		intvl_jiffies = BR_MULTICAST_QUERY_INTVL_MIN;
	}
	if (intvl_jiffies > BR_MULTICAST_QUERY_INTVL_MAX) {
		pr_info("%s: trying to set multicast %squery interval above maximum, setting to %lu (%ums)\n",
			br->dev->name, what, jiffies_to_clock_t(BR_MULTICAST_QUERY_INTVL_MAX),
			jiffies_to_msecs(BR_MULTICAST_QUERY_INTVL_MAX));
		intvl_jiffies = BR_MULTICAST_QUERY_INTVL_MAX;
	}
	return intvl_jiffies;
}

int br_multicast_set_query_intvl(struct net_bridge *br, unsigned long val)
{
	br->multicast_ctx.multicast_query_interval = br_multicast_clamp_intvl(br, val, "");
	return 0;
}

int br_multicast_set_startup_query_intvl(struct net_bridge *br, unsigned long val)
{
	br->multicast_ctx.multicast_startup_query_interval = br_multicast_clamp_intvl(br, val, "startup ");
	return 0;
}

// What a snooping context holds for one setting; the hash limit belongs to the bridge.
static unsigned long br_multicast_ctx_setting(const struct net_bridge_mcast *c, enum br_mcast_setting which)
{
	switch (which) {
	case BR_MCAST_HASH_MAX:
		return c->br->hash_max;
	case BR_MCAST_LAST_MEMBER_COUNT:
		return c->multicast_last_member_count;
	case BR_MCAST_STARTUP_QUERY_COUNT:
		return c->multicast_startup_query_count;
	case BR_MCAST_IGMP_VERSION:
		return c->multicast_igmp_version;
	case BR_MCAST_LAST_MEMBER_INTERVAL:
		return c->multicast_last_member_interval;
	case BR_MCAST_MEMBERSHIP_INTERVAL:
		return c->multicast_membership_interval;
	case BR_MCAST_QUERIER_INTERVAL:
		return c->multicast_querier_interval;
	case BR_MCAST_QUERY_INTERVAL:
		return c->multicast_query_interval;
	case BR_MCAST_QUERY_RESPONSE_INTERVAL:
		return c->multicast_query_response_interval;
	case BR_MCAST_STARTUP_QUERY_INTERVAL:
		return c->multicast_startup_query_interval;
	case BR_MCAST_ROUTER:
		return c->multicast_router;
	case BR_MCAST_MLD_VERSION:
		return c->multicast_mld_version;
	case BR_MCAST_QUERIER:
		return c->multicast_querier;
	}
	return 0;
}

unsigned long br_multicast_setting(const struct net_bridge *br, enum br_mcast_setting which)
{
	return br_multicast_ctx_setting(&br->multicast_ctx, which);
}

int br_multicast_store_setting(struct net_bridge *br, enum br_mcast_setting which, unsigned long val)
{
	struct net_bridge_mcast *c = &br->multicast_ctx;
	// Values are stored as they come, the intervals in jiffies, so conversion and limits are up to
	// the caller. The versions, the querier flag, the router mode and the two clamped query
	// intervals end in -EINVAL here, as they have setters of their own.
	switch (which) {
	case BR_MCAST_HASH_MAX:
		br->hash_max = (u32)val;
		return 0;
	case BR_MCAST_LAST_MEMBER_COUNT:
		c->multicast_last_member_count = (u32)val;
		return 0;
	case BR_MCAST_STARTUP_QUERY_COUNT:
		c->multicast_startup_query_count = (u32)val;
		return 0;
	case BR_MCAST_LAST_MEMBER_INTERVAL:
		c->multicast_last_member_interval = val;
		return 0;
	case BR_MCAST_MEMBERSHIP_INTERVAL:
		c->multicast_membership_interval = val;
		return 0;
	case BR_MCAST_QUERIER_INTERVAL:
		c->multicast_querier_interval = val;
		return 0;
	case BR_MCAST_QUERY_RESPONSE_INTERVAL:
		c->multicast_query_response_interval = val;
		return 0;
	default:
		return -EINVAL;
	}
}

/* ---- Querier state and exported queries ---- */

size_t br_multicast_querier_state_size(void) { return 72; }

static void br_multicast_querier_copy(const struct bridge_mcast_querier *q, struct bridge_mcast_querier *dst)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&q->seq);
		dst->addr = q->addr;
		dst->port_ifidx = q->port_ifidx;
	} while (read_seqcount_retry(&q->seq, seq));
}

// The querier's port only while it still belongs to this bridge.
static bool br_multicast_querier_port_here(const struct net_bridge *br, int ifindex)
{
	if (!ifindex)
		return false;
	// The port is kept as an index and not as a pointer, so the device may have gone or left the
	// bridge since. Needs the RCU read lock, which br_multicast_dump_querier_state holds.
	struct net_device *dev = dev_get_by_index_rcu(dev_net(br->dev), ifindex);
	struct net_bridge_port *p = dev ? br_port_get_rcu(dev) : nullptr;
	return p && p->br == br;
}

int br_multicast_dump_querier_state(struct sk_buff *skb, const struct net_bridge_mcast *brmctx, int nest_attr)
{
	const struct net_bridge *br = brmctx->br;
	struct bridge_mcast_querier q;
	struct nlattr *nest;

	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED) || br_multicast_ctx_vlan_global_disabled(brmctx))
		return 0;
	nest = nla_open_nest(skb, nest_attr);
	if (!nest)
		return -EMSGSIZE;
	rcu_read_lock();
	bool other4 = timer_pending(&brmctx->ip4_other_query.timer);
	// The address is given if the bridge itself may query or another querier is active. The
	// remaining time and the port make sense for another querier alone.
	if (brmctx->multicast_querier || other4) {
		br_multicast_querier_copy(&brmctx->ip4_querier, &q);
		if (nla_put_in_addr(skb, 1, q.addr.src.ip4))
			goto out_err;
		if (other4 && (nla_put_u64(skb, 3, jiffies_to_clock_t(br_stp_timer_remaining(&brmctx->ip4_other_query.timer)), 4) ||
			       (br_multicast_querier_port_here(br, q.port_ifidx) && nla_put_u32(skb, 2, (u32)q.port_ifidx))))
			goto out_err;
	}
	{
		bool other6 = timer_pending(&brmctx->ip6_other_query.timer);
		if (brmctx->multicast_querier || other6) {
			br_multicast_querier_copy(&brmctx->ip6_querier, &q);
			if (nla_put(skb, 5, 16, &q.addr.src.ip6))
				goto out_err;
			if (other6 &&
			    (nla_put_u64(skb, 7, jiffies_to_clock_t(br_stp_timer_remaining(&brmctx->ip6_other_query.timer)), 4) ||
			     (br_multicast_querier_port_here(br, q.port_ifidx) && nla_put_u32(skb, 6, (u32)q.port_ifidx))))
				goto out_err;
		}
	}
	rcu_read_unlock();
	// Nothing to tell: no nest at all.
	if ((unsigned char *)skb_tail_pointer(skb) == (unsigned char *)nest + NLA_HDRLEN)
		nla_drop_nest(skb, nest);
	else
		nla_close_nest(skb, nest);
	return 0;

// A failure arrives here with the RCU read lock held and the nest open, so both have to be undone.
out_err:
	rcu_read_unlock();
	nla_drop_nest(skb, nest);
	return -EMSGSIZE;
}

bool br_multicast_enabled(const struct net_device *dev)
{
	return br_opt_get((const struct net_bridge *)netdev_priv(dev), BR_OPTION_MULTICAST_ENABLED);
}

bool br_multicast_router(const struct net_device *dev)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	bool is_router;

	spin_lock_bh(&br->multicast_lock);
	const struct net_bridge_mcast *c = &br->multicast_ctx;
	// In TEMP_QUERY mode the bridge counts as a router while the timer of either protocol runs; in
	// PERM mode it is one in any case.
	is_router = c->multicast_router == MDB_RTR_TYPE_PERM ||
		    (c->multicast_router == MDB_RTR_TYPE_TEMP_QUERY &&
		     (timer_pending(&c->ip4_mc_router_timer) || timer_pending(&c->ip6_mc_router_timer)));
	spin_unlock_bh(&br->multicast_lock);
	return is_router;
}

bool br_multicast_has_querier_anywhere(struct net_device *dev, int proto)
{
	struct net_bridge_port *port = netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
	if (!port)
		return false;
	const struct net_bridge_mcast *c = &port->br->multicast_ctx;
	switch (proto) {
	case ETHERTYPE_IPV4:
		// While the delay timer runs the querier is new and reports may still be missing, so the
		// answer is no even though a querier exists.
		return !timer_pending(&c->ip4_other_query.delay_timer) &&
		       (c->multicast_querier || timer_pending(&c->ip4_other_query.timer));
	case ETHERTYPE_IPV6:
		return !timer_pending(&c->ip6_other_query.delay_timer) &&
		       ((c->multicast_querier && br_opt_get(port->br, BR_OPTION_HAS_IPV6_ADDR)) ||
			timer_pending(&c->ip6_other_query.timer));
	}
	return false;
}

bool br_multicast_has_querier_adjacent(struct net_device *dev, int proto)
{
	struct net_bridge_port *port = netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
	if (!port)
		return false;
	const struct net_bridge_mcast *c = &port->br->multicast_ctx;
	switch (proto) {
	case ETHERTYPE_IPV4:
		// The querier must have been seen elsewhere than behind dev itself. The bridge's own
		// querier role isn't asked for here, just the timer of a foreign one.
		return timer_pending(&c->ip4_other_query.timer) && READ_ONCE(c->ip4_querier.port_ifidx) != port->dev->ifindex;
	case ETHERTYPE_IPV6:
		return timer_pending(&c->ip6_other_query.timer) && READ_ONCE(c->ip6_querier.port_ifidx) != port->dev->ifindex;
	}
	return false;
}

bool br_multicast_has_router_adjacent(struct net_device *dev, int proto)
{
	struct net_bridge_port *port = netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
	if (!port)
		return false;
	const struct net_bridge_mcast *c = &port->br->multicast_ctx;
	struct hlist_node *n;
	switch (proto) {
	case ETHERTYPE_IPV4:
		// The port of dev itself doesn't count, as the question is whether a router sits behind
		// one of the others.
		for (n = c->ip4_mc_router_list.first; n; n = n->next)
			if (hlist_entry(n, struct net_bridge_mcast_port, ip4_rlist)->port != port)
				return true;
		return false;
	case ETHERTYPE_IPV6:
		for (n = c->ip6_mc_router_list.first; n; n = n->next)
			if (hlist_entry(n, struct net_bridge_mcast_port, ip6_rlist)->port != port)
				return true;
		return false;
	}
	// Other protocols cannot be told apart: assume a router.
	return true;
}

int br_multicast_list_adjacent(struct net_device *dev, struct list_head *br_ip_list)
{
	struct net_bridge_port *port = netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
	struct net_bridge_port *p;
	int count = 0;

	if (!br_ip_list || !port)
		return 0;
	rcu_read_lock();
	list_for_each_entry_rcu(p, &port->br->port_list, list) {
		struct net_bridge_port_group *pg;
		if (p == port || !p->dev)
			continue;
		// The new entries belong to the caller, who has to free them. A group with members on two
		// other ports is listed twice. If memory runs out, the entries made so far stay on the
		// list and count gives their number.
		hlist_for_each_entry(pg, &p->mglist, mglist) {
			struct br_ip_list *entry = (struct br_ip_list *)kmalloc(sizeof(*entry), GFP_ATOMIC);
			if (!entry)
				goto unlock;
			entry->addr = pg->key.addr;
			list_add(&entry->list, br_ip_list);
			count++;
		}
	}
unlock:
	rcu_read_unlock();
	return count;
}

/* ---- What forwarding asks ---- */

bool br_multicast_querier_exists(void *ctx, const struct ethhdr *eth, const struct net_bridge_mdb_entry *mdb)
{
	struct net_bridge_mcast *brmctx = (struct net_bridge_mcast *)ctx;
	if (!brmctx)
		return false;
	switch (ntohs(eth->h_proto)) {
	case ETHERTYPE_IPV4:
	{
		bool own = brmctx->multicast_querier, other = timer_pending(&brmctx->ip4_other_query.timer);
		return !timer_pending(&brmctx->ip4_other_query.delay_timer) && (own || other);
	}
	case ETHERTYPE_IPV6: {
		// The bridge's own queries count for IPv6 just while it has an address to send them from,
		// which br_ip6_multicast_alloc_query finds out.
		bool own = brmctx->multicast_querier && br_opt_get(brmctx->br, BR_OPTION_HAS_IPV6_ADDR);
		bool other = timer_pending(&brmctx->ip6_other_query.timer);
		return !timer_pending(&brmctx->ip6_other_query.delay_timer) && (own || other);
	}
	}
	return false;
}

bool br_multicast_is_router(void *ctx, const struct sk_buff *skb)
{
	struct net_bridge_mcast *brmctx = (struct net_bridge_mcast *)ctx;
	if (!brmctx)
		return false;
	switch (brmctx->multicast_router) {
	case MDB_RTR_TYPE_PERM:
		return true;
	case MDB_RTR_TYPE_TEMP_QUERY:
		// With a frame at hand its protocol picks the timer. Without one, or with another
		// protocol, either timer will do.
		if (skb) {
			if (skb->protocol == htons(ETHERTYPE_IPV4))
				return timer_pending(&brmctx->ip4_mc_router_timer);
			if (skb->protocol == htons(ETHERTYPE_IPV6))
				return timer_pending(&brmctx->ip6_mc_router_timer);
		}
		return timer_pending(&brmctx->ip4_mc_router_timer) || timer_pending(&brmctx->ip6_mc_router_timer);
	default:
		return false;
	}
}

bool br_mdb_host_joined(const struct net_bridge_mdb_entry *mdst) { return mdst->host_joined; }

// Members in descending port-record order merged with the router ports of the frame's protocol.
void br_mdb_walk_start(struct br_mdb_walk *w, struct net_bridge_mdb_entry *mdst, void *ctx, const struct sk_buff *skb)
{
	struct net_bridge_mcast *brmctx = (struct net_bridge_mcast *)ctx;
	bool v6 = skb->protocol == htons(ETHERTYPE_IPV6);

	// Both positions are kept in w between the calls, so the RCU read lock has to be held from
	// here to the last br_mdb_walk_next. Without an entry just the router ports are walked, and
	// without a context just the members.
	w->pg = mdst ? rcu_dereference(mdst->ports) : nullptr;
	w->rp = nullptr;
	w->filter_include = false;
	if (!brmctx)
		return;
	// With source-specific versions an INCLUDE member of a (*, G) entry only wants its sources.
	if (mdst && br_multicast_is_star_g(&mdst->addr))
		w->filter_include = v6 ? brmctx->multicast_mld_version == 2 : brmctx->multicast_igmp_version == 3;
	// Bit 0 of a node pointer is free because of its alignment, and here it marks the IPv6 list.
	// For an empty list rp is then 1 and not null, which br_walk_rport covers by masking the bit
	// before its second null test.
	if (v6)
		w->rp = (void *)((unsigned long)rcu_dereference(brmctx->ip6_mc_router_list.first) | 1);
	else
		w->rp = rcu_dereference(brmctx->ip4_mc_router_list.first);
}

static struct net_bridge_port *br_walk_rport(void *rp)
{
	if (!rp)
		return nullptr;
	unsigned long v = (unsigned long)rp;
	struct hlist_node *n = (struct hlist_node *)(v & ~1UL);
	if (!n)
		return nullptr;
	// The bit picks the link in the port context that this node is. With the wrong one hlist_entry
	// would subtract the wrong offset and give a false address.
	if (v & 1)
		return hlist_entry(n, struct net_bridge_mcast_port, ip6_rlist)->port;
	return hlist_entry(n, struct net_bridge_mcast_port, ip4_rlist)->port;
}

static void *br_walk_rnext(void *rp)
{
	unsigned long v = (unsigned long)rp;
	struct hlist_node *n = (struct hlist_node *)(v & ~1UL);
	// rp must hold a node here. br_mdb_walk_next sees to that, as it gets this far when
	// br_walk_rport has found a port.
	struct hlist_node *next = rcu_dereference(n->next);
	if (!next)
		return nullptr;
	return (void *)((unsigned long)next | (v & 1));
}

bool br_mdb_walk_next(struct br_mdb_walk *w, struct br_mdb_walk_step *step)
{
	for (;;) {
		struct net_bridge_port_group *pg = (struct net_bridge_port_group *)w->pg;
		struct net_bridge_port *lport = pg ? pg->key.port : nullptr;
		struct net_bridge_port *rport = br_walk_rport(w->rp);

		if (!lport && !rport)
			return false;
		step->unicast_member = nullptr;
		// Both lists fall by port address, so taking the larger head merges them, and a list that
		// has ended gives null and compares as the smallest. Members 0x300 and 0x100 with routers
		// 0x200 and 0x100 give 0x300, 0x200 and a single 0x100.
		if ((unsigned long)lport > (unsigned long)rport) {
			// Moved on before anything returns or continues, so a member that is skipped isn't met
			// again.
			w->pg = rcu_dereference(pg->next);
			step->port = lport;
			if (lport->flags & BR_MULTICAST_TO_UNICAST) {
				// This points into the port group and isn't a copy, so it holds as long as the RCU
				// read lock is kept.
				step->unicast_member = pg->eth_addr;
				return true;
			}
			// Passed over are members that want named sources alone, when the entry found is the
			// (*, G) one, and members for which this source is blocked. A router port on the same
			// port is handed out without these tests.
			if ((w->filter_include && pg->filter_mode == MCAST_INCLUDE) || (pg->flags & MDB_PG_FLAGS_BLOCKED))
				continue;
			return true;
		}
		// The router port is chosen; a member on the same port is covered by it.
		if (lport == rport)
			w->pg = rcu_dereference(pg->next);
		w->rp = br_walk_rnext(w->rp);
		step->port = rport;
		return true;
	}
}

/* ---- Per-VLAN views for the VLAN messages ---- */

static const struct net_bridge_mcast *br_multicast_vlan_ctx(const struct net_bridge_vlan *v)
{
	// A port entry holds no bridge-side settings, so those of the bridge's own context are shown
	// for it.
	return br_vlan_is_master(v) ? &v->br_mcast_ctx : &v->owner.port->br->multicast_ctx;
}

u8 br_multicast_vlan_router(const struct net_bridge_vlan *v)
{
	return br_vlan_is_master(v) ? READ_ONCE(v->br_mcast_ctx.multicast_router)
				    : READ_ONCE(v->port_mcast_ctx.multicast_router);
}

unsigned long br_multicast_vlan_setting(const struct net_bridge_vlan *v, enum br_mcast_setting which)
{
	return br_multicast_ctx_setting(br_multicast_vlan_ctx(v), which);
}

// Query intervals in jiffies, kept between one second and one day like the bridge's own.
static unsigned long br_multicast_clamp_intvl_jiffies(unsigned long j)
{
	if (j < BR_MULTICAST_QUERY_INTVL_MIN)
		return BR_MULTICAST_QUERY_INTVL_MIN;
	return j > BR_MULTICAST_QUERY_INTVL_MAX ? BR_MULTICAST_QUERY_INTVL_MAX : j;
}

// Global options of a bridge VLAN: only bridge entries own a bridge-side context.
int br_multicast_vlan_store_setting(struct net_bridge_vlan *v, enum br_mcast_setting which, unsigned long val)
{
	if (!br_vlan_is_master(v))
		return -EINVAL;
	struct net_bridge_mcast *c = &v->br_mcast_ctx;
	int err = 0;

	// Handled before the lock is taken, since br_multicast_set_ctx_querier takes it itself.
	if (which == BR_MCAST_QUERIER)
		return br_multicast_set_ctx_querier(c, val);
	spin_lock_bh(&c->br->multicast_lock);
	// The versions and the query intervals keep to the same limits as those of the bridge; a
	// refused version leaves the old one in place. The hash limit and the router mode have no case
	// and are refused, as the first belongs to the whole bridge and the second has its own setter.
	switch (which) {
	case BR_MCAST_IGMP_VERSION:
		if (val != 2 && val != 3)
			err = -EINVAL;
		else
			c->multicast_igmp_version = (u8)val;
		break;
	case BR_MCAST_MLD_VERSION:
		if (val != 1 && val != 2)
			err = -EINVAL;
		else
			c->multicast_mld_version = (u8)val;
		break;
	case BR_MCAST_LAST_MEMBER_COUNT:
		c->multicast_last_member_count = (u32)val;
		break;
	case BR_MCAST_STARTUP_QUERY_COUNT:
		c->multicast_startup_query_count = (u32)val;
		break;
	case BR_MCAST_LAST_MEMBER_INTERVAL:
		c->multicast_last_member_interval = val;
		break;
	case BR_MCAST_MEMBERSHIP_INTERVAL:
		c->multicast_membership_interval = val;
		break;
	case BR_MCAST_QUERIER_INTERVAL:
		c->multicast_querier_interval = val;
		break;
	case BR_MCAST_QUERY_INTERVAL:
		// val is in jiffies here and is brought into range without a message, unlike in
		// br_multicast_clamp_intvl.
		c->multicast_query_interval = br_multicast_clamp_intvl_jiffies(val);
		break;
	case BR_MCAST_QUERY_RESPONSE_INTERVAL:
		c->multicast_query_response_interval = val;
		break;
	case BR_MCAST_STARTUP_QUERY_INTERVAL:
		c->multicast_startup_query_interval = br_multicast_clamp_intvl_jiffies(val);
		break;
	default:
		err = -EINVAL;
		break;
	}
	spin_unlock_bh(&c->br->multicast_lock);
	return err;
}

bool br_multicast_vlan_has_rports(const struct net_bridge_vlan *v)
{
	if (!br_vlan_is_master(v))
		return false;
	return !hlist_empty(&v->br_mcast_ctx.ip4_mc_router_list) || !hlist_empty(&v->br_mcast_ctx.ip6_mc_router_list);
}

u32 br_multicast_vlan_ngroups(const struct net_bridge_vlan *v)
{
	// Groups are counted on ports, so the 0 for a bridge entry says that there is no such count.
	return br_vlan_is_master(v) ? 0 : br_multicast_ngroups_get(&v->port_mcast_ctx);
}

u32 br_multicast_vlan_max_groups(const struct net_bridge_vlan *v)
{
	return br_vlan_is_master(v) ? 0 : br_multicast_ngroups_get_max(&v->port_mcast_ctx);
}

void br_multicast_vlan_set_max_groups(struct net_bridge_vlan *v, u32 max)
{
	// A limit for a bridge entry is dropped without an error, in line with the 0 that
	// br_multicast_vlan_max_groups reports for it.
	if (!br_vlan_is_master(v))
		br_multicast_ngroups_set_max(&v->port_mcast_ctx, max);
}
