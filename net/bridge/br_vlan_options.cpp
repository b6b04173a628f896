// Bridge VLANs over messages of their own: adding, deleting and listing
// the VLANs of a bridge or port in ranges with their per-VLAN options, the
// global per-VLAN options of a bridge's VLANs, and the announcements of
// every change on the bridge VLAN group, compressed into ranges where
// neighbouring VLANs look alike.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <net/br_admin.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/if_bridge.h>
#include <uapi/rtnetlink.h>

// Requests enter through br_vlan_rtm_request, which hands entries to br_vlan_entry_request or
// br_vlan_global_options. Those change VLANs one at a time under RTNL and gather changed
// neighbours into runs for br_vlan_notify_change or br_vlan_global_notify. Dumps enter through
// br_vlan_rtm_dump_all, walk devices and their VLAN lists under RCU, and keep their place in the
// callback context. Both paths share the joining tests and the entry writers, so a dump and an
// announcement describe a range alike. An entry is written from the first VLAN of its range alone,
// so the joining tests decide what that VLAN may speak for.
static constexpr auto br_vlan_msg_policy = [] {
	struct {
		struct nla_policy p[BR_VLMSG_MAX + 1];
	} t = {};
	t.p[BR_VLMSG_ENTRY] = nla_pol(NLA_NESTED);
	t.p[BR_VLMSG_GLOBAL] = nla_pol(NLA_NESTED);
	return t;
}();

static constexpr auto br_vlan_entry_policy = [] {
	struct {
		struct nla_policy p[BR_VLENT_MAX + 1];
	} t = {};
	// Exactly one bridge_vid_info.
	t.p[BR_VLENT_INFO] = nla_pol(NLA_BINARY);
	t.p[BR_VLENT_INFO].validation_type = NLA_VALIDATE_RANGE;
	t.p[BR_VLENT_INFO].min = sizeof(struct bridge_vid_info);
	t.p[BR_VLENT_INFO].max = sizeof(struct bridge_vid_info);
	t.p[BR_VLENT_RANGE] = nla_pol(NLA_U16);
	t.p[BR_VLENT_STATE] = nla_pol(NLA_U8);
	t.p[BR_VLENT_TUNNEL] = nla_pol(NLA_NESTED);
	t.p[BR_VLENT_MCAST_ROUTER] = nla_pol(NLA_U8);
	// The group count is output only: br_vlan_options_put writes it, and a request that carries it
	// is refused during parsing.
	t.p[BR_VLENT_MCAST_N_GROUPS] = nla_pol(NLA_REJECT);
	t.p[BR_VLENT_MCAST_MAX_GROUPS] = nla_pol(NLA_U32);
	// Limited to 0 or 1, which br_vlan_option_one reads straight into a bool.
	t.p[BR_VLENT_NEIGH_SUPPRESS] = nla_pol_max(NLA_U8, 1);
	return t;
}();

static constexpr auto br_vlan_tunnel_opt_policy = [] {
	struct {
		struct nla_policy p[BR_VLTUN_MAX + 1];
	} t = {};
	t.p[BR_VLTUN_ID] = nla_pol(NLA_U32);
	t.p[BR_VLTUN_CMD] = nla_pol(NLA_U32);
	return t;
}();

// The widths given here matter beyond validation. br_vlan_global_one picks its conversion by
// payload length, so a one or four byte attribute is taken as a plain number and an eight byte one
// as a time in clock ticks.
static constexpr auto br_vlan_global_policy = [] {
	struct {
		struct nla_policy p[BR_VLGLOB_MAX + 1];
	} t = {};
	t.p[BR_VLGLOB_ID] = nla_pol(NLA_U16);
	t.p[BR_VLGLOB_RANGE] = nla_pol(NLA_U16);
	t.p[BR_VLGLOB_MCAST_SNOOPING] = nla_pol(NLA_U8);
	t.p[BR_VLGLOB_MCAST_IGMP_VERSION] = nla_pol(NLA_U8);
	t.p[BR_VLGLOB_MCAST_MLD_VERSION] = nla_pol(NLA_U8);
	t.p[BR_VLGLOB_MCAST_LAST_MEMBER_CNT] = nla_pol(NLA_U32);
	t.p[BR_VLGLOB_MCAST_STARTUP_QUERY_CNT] = nla_pol(NLA_U32);
	t.p[BR_VLGLOB_MCAST_LAST_MEMBER_INTVL] = nla_pol(NLA_U64);
	t.p[BR_VLGLOB_MCAST_MEMBERSHIP_INTVL] = nla_pol(NLA_U64);
	t.p[BR_VLGLOB_MCAST_QUERIER_INTVL] = nla_pol(NLA_U64);
	t.p[BR_VLGLOB_MCAST_QUERY_INTVL] = nla_pol(NLA_U64);
	t.p[BR_VLGLOB_MCAST_QUERY_RESPONSE_INTVL] = nla_pol(NLA_U64);
	t.p[BR_VLGLOB_MCAST_STARTUP_QUERY_INTVL] = nla_pol(NLA_U64);
	t.p[BR_VLGLOB_MCAST_QUERIER] = nla_pol(NLA_U8);
	t.p[BR_VLGLOB_MSTI] = nla_pol_max(NLA_U16, 4095);
	return t;
}();

// The table ends at the flags attribute, and br_vlan_rtm_dump_all sizes its parse array by the
// same constant. Raise both together when a dump attribute is added.
static constexpr auto br_vlan_dump_policy = [] {
	struct {
		struct nla_policy p[BR_VLDUMP_FLAGS + 1];
	} t = {};
	t.p[BR_VLDUMP_FLAGS] = nla_pol(NLA_U32);
	return t;
}();

// Netlink aligns payloads to four bytes, so a 64-bit value may sit on an address unfit for a
// direct load; memcpy avoids that.
static u64 nla_get_u64_(const struct nlattr *nla)
{
	u64 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

// Picks the port's group when a port is given and the bridge's own otherwise. The plain pointer
// read relies on the caller holding RTNL; the dump path uses rcu_dereference instead.
static struct net_bridge_vlan_group *br_vlan_group_rtnl(const struct net_bridge *br, const struct net_bridge_port *p)
{
	return p ? p->vlgrp : br->vlgrp;
}

/* ---- Joining rules ---- */

bool br_vlan_options_equal(const struct net_bridge_vlan *v, const struct net_bridge_vlan *range_end)
{
	// Candidates are compared with the current end of the range, not its start. Equality carries
	// along the chain, and the tunnel test needs the direct neighbour. State is read with
	// READ_ONCE because dumps get here holding just the RCU read lock.
	if (READ_ONCE(v->state) != READ_ONCE(range_end->state))
		return false;
	if (br_multicast_vlan_router(v) != br_multicast_vlan_router(range_end))
		return false;
	// A range reports one suppression flag and one group limit for all of its VLANs.
	if ((v->private_flags ^ range_end->private_flags) & VLPRIV_NEIGH_SUPPRESS)
		return false;
	if (!br_vlan_is_master(v) && br_multicast_vlan_max_groups(v) != br_multicast_vlan_max_groups(range_end))
		return false;
	bool v_tun = READ_ONCE(v->tunnel_dst) != nullptr, end_tun = READ_ONCE(range_end->tunnel_dst) != nullptr;
	if (!v_tun && !end_tun)
		return true;
	// A mapped VLAN never joins an unmapped one: the range reports one first id.
	return v_tun && end_tun && br_vlan_tunnel_consecutive(v, range_end);
}

// The candidate must follow the range end directly. With a range ending at 11, VLAN 12 may join,
// while 13 starts a new range even if its options are equal, since otherwise the range would claim
// the absent 12.
bool br_vlan_range_joinable(const struct net_bridge_vlan *v, const struct net_bridge_vlan *range_end)
{
	return v->vid == range_end->vid + 1 && v->flags == range_end->flags && br_vlan_options_equal(v, range_end);
}

// The counterpart of br_vlan_range_joinable for global entries. Any value that br_vlan_global_put
// writes from the first VLAN should be compared here, or a range would report it for VLANs that
// differ.
bool br_vlan_global_joinable(const struct net_bridge_vlan *v, const struct net_bridge_vlan *range_end)
{
	// When a multicast setting is added to br_vlan_global_put and br_vlan_global_one, add it here
	// as well.
	static const enum br_mcast_setting compared[] = {
		BR_MCAST_IGMP_VERSION,	      BR_MCAST_LAST_MEMBER_COUNT,    BR_MCAST_STARTUP_QUERY_COUNT,
		BR_MCAST_LAST_MEMBER_INTERVAL, BR_MCAST_MEMBERSHIP_INTERVAL,  BR_MCAST_QUERIER_INTERVAL,
		BR_MCAST_QUERY_INTERVAL,       BR_MCAST_QUERY_RESPONSE_INTERVAL, BR_MCAST_STARTUP_QUERY_INTERVAL,
		BR_MCAST_QUERIER,	      BR_MCAST_ROUTER,		     BR_MCAST_MLD_VERSION,
	};
	if (v->vid != range_end->vid + 1 || v->msti != range_end->msti)
		return false;
	if ((v->private_flags ^ range_end->private_flags) & VLPRIV_GLOBAL_MCAST_ENABLED)
		return false;
	for (enum br_mcast_setting s : compared)
		if (br_multicast_vlan_setting(v, s) != br_multicast_vlan_setting(range_end, s))
			return false;
	// Router ports are written as a list belonging to one VLAN, so a VLAN that has any stands
	// alone, even next to one with the same ports.
	return !br_multicast_vlan_has_rports(v) && !br_multicast_vlan_has_rports(range_end);
}

/* ---- Putting entries ---- */

size_t br_vlan_options_size(void)
{
	// An upper bound: the tunnel nest and the group counters are counted although
	// br_vlan_options_put leaves them out for some VLANs. Each attribute added there needs its
	// room here, or notifications can run out of space. Statistics are not included.
	return nla_total_size(sizeof(u8)) +				/* state */
	       nla_total_size(0) + nla_total_size(sizeof(u32)) +	/* tunnel nest and id */
	       nla_total_size(sizeof(u8)) +				/* neighbour suppression */
	       nla_total_size(sizeof(u8)) +				/* multicast router */
	       nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u32)); /* groups and their limit */
}

static bool br_vlan_options_put(struct sk_buff *skb, const struct net_bridge_vlan *v)
{
	// Loaded once, so the decision to write a tunnel nest rests on a single view of the pointer.
	const void *tdst = READ_ONCE(v->tunnel_dst);

	if (nla_put_u8(skb, BR_VLENT_STATE, READ_ONCE(v->state)))
		return false;
	// An unmapped VLAN gets no tunnel nest at all, which is how a reader tells it from one mapped
	// to id 0.
	if (tdst) {
		struct nlattr *nest = nla_open_nest(skb, BR_VLENT_TUNNEL);
		if (!nest)
			return false;
		if (nla_put_u32(skb, BR_VLTUN_ID, (u32)be64_to_cpu(READ_ONCE(v->tunnel_id)))) {
			nla_drop_nest(skb, nest);
			return false;
		}
		nla_close_nest(skb, nest);
	}
	if (nla_put_u8(skb, BR_VLENT_NEIGH_SUPPRESS, !!(v->private_flags & VLPRIV_NEIGH_SUPPRESS)))
		return false;
	if (nla_put_u8(skb, BR_VLENT_MCAST_ROUTER, br_multicast_vlan_router(v)))
		return false;
	// The counters are written just for port VLANs with multicast enabled on them; for other VLANs
	// the attributes are absent rather than zero.
	if (!br_vlan_is_master(v) && (v->private_flags & VLPRIV_MCAST_ENABLED) &&
	    (nla_put_u32(skb, BR_VLENT_MCAST_N_GROUPS, br_multicast_vlan_ngroups(v)) ||
	     nla_put_u32(skb, BR_VLENT_MCAST_MAX_GROUPS, br_multicast_vlan_max_groups(v))))
		return false;
	return true;
}

// Sums the counters into a local copy and writes them as one nest. A failed put drops the whole
// nest, so a partial set of counters is not left behind.
static bool br_vlan_stats_put(struct sk_buff *skb, const struct net_bridge_vlan *v)
{
	struct br_vlan_stats st;
	struct nlattr *nest = nla_open_nest(skb, BR_VLENT_STATS);
	if (!nest)
		return false;
	br_vlan_stats_sum(v, &st);
	if (nla_put_u64(skb, BR_VLSTAT_RX_BYTES, st.rx_bytes, BR_VLSTAT_PAD) ||
	    nla_put_u64(skb, BR_VLSTAT_RX_PACKETS, st.rx_packets, BR_VLSTAT_PAD) ||
	    nla_put_u64(skb, BR_VLSTAT_TX_BYTES, st.tx_bytes, BR_VLSTAT_PAD) ||
	    nla_put_u64(skb, BR_VLSTAT_TX_PACKETS, st.tx_packets, BR_VLSTAT_PAD)) {
		nla_drop_nest(skb, nest);
		return false;
	}
	nla_close_nest(skb, nest);
	return true;
}

// Writes one entry for vid up to vid_range, taking all options from v. A null v, as in a delete
// announcement, gives an entry with ids and flags only. On failure the nest is dropped and false
// returned, leaving the message as it was before the call.
bool br_vlan_entry_put(struct sk_buff *skb, u16 vid, u16 vid_range, const struct net_bridge_vlan *v,
		       const struct net_bridge_port *, u16 flags, bool dump_stats)
{
	struct bridge_vid_info info;
	struct nlattr *nest = nla_open_nest(skb, BR_VLMSG_ENTRY);
	if (!nest)
		return false;
	// Only these two flags go out; range markers and request-only bits such as VLINFO_ONLY_OPTS
	// are masked off.
	info.flags = flags & (VLINFO_UNTAGGED | VLINFO_PVID);
	info.vid = vid;
	if (nla_put(skb, BR_VLENT_INFO, sizeof(info), &info))
		goto cancel;
	// The range end is written only when it lies beyond vid, so callers may pass 0 or vid itself
	// for a single VLAN. With the pvid flag set it is left out too, which is why callers must keep
	// the pvid out of longer ranges.
	if (vid_range && vid < vid_range && !(flags & VLINFO_PVID) && nla_put_u16(skb, BR_VLENT_RANGE, vid_range))
		goto cancel;
	if (v && (!br_vlan_options_put(skb, v) || (dump_stats && !br_vlan_stats_put(skb, v))))
		goto cancel;
	nla_close_nest(skb, nest);
	return true;
cancel:
	nla_drop_nest(skb, nest);
	return false;
}

// Intervals are held in jiffies but reported in clock ticks, so the values do not depend on the
// kernel's tick rate. With 1000 jiffies and 100 clock ticks a second, one second is stored as 1000
// and written as 100.
static bool br_vlan_put_clock(struct sk_buff *skb, int type, const struct net_bridge_vlan *v, enum br_mcast_setting s)
{
	return !nla_put_u64(skb, type, jiffies_to_clock_t(br_multicast_vlan_setting(v, s)), BR_VLGLOB_PAD);
}

// Works like br_vlan_entry_put, but v must not be null, because the settings are read from it
// without a check. Its space needs are mirrored in br_vlan_global_size.
bool br_vlan_global_put(struct sk_buff *skb, u16 vid, u16 vid_range, const struct net_bridge_vlan *v)
{
	struct nlattr *nest = nla_open_nest(skb, BR_VLMSG_GLOBAL);
	if (!nest)
		return false;
	if (nla_put_u16(skb, BR_VLGLOB_ID, vid))
		goto cancel;
	if (vid_range && vid < vid_range && nla_put_u16(skb, BR_VLGLOB_RANGE, vid_range))
		goto cancel;
	if (nla_put_u8(skb, BR_VLGLOB_MCAST_SNOOPING, !!(v->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED)) ||
	    nla_put_u8(skb, BR_VLGLOB_MCAST_IGMP_VERSION, (u8)br_multicast_vlan_setting(v, BR_MCAST_IGMP_VERSION)) ||
	    nla_put_u32(skb, BR_VLGLOB_MCAST_LAST_MEMBER_CNT,
			(u32)br_multicast_vlan_setting(v, BR_MCAST_LAST_MEMBER_COUNT)) ||
	    nla_put_u32(skb, BR_VLGLOB_MCAST_STARTUP_QUERY_CNT,
			(u32)br_multicast_vlan_setting(v, BR_MCAST_STARTUP_QUERY_COUNT)) ||
	    nla_put_u8(skb, BR_VLGLOB_MCAST_QUERIER, (u8)br_multicast_vlan_setting(v, BR_MCAST_QUERIER)) ||
	    br_multicast_dump_querier_state(skb, &v->br_mcast_ctx, BR_VLGLOB_MCAST_QUERIER_STATE) < 0)
		goto cancel;
	if (!br_vlan_put_clock(skb, BR_VLGLOB_MCAST_LAST_MEMBER_INTVL, v, BR_MCAST_LAST_MEMBER_INTERVAL) ||
	    !br_vlan_put_clock(skb, BR_VLGLOB_MCAST_MEMBERSHIP_INTVL, v, BR_MCAST_MEMBERSHIP_INTERVAL) ||
	    !br_vlan_put_clock(skb, BR_VLGLOB_MCAST_QUERIER_INTVL, v, BR_MCAST_QUERIER_INTERVAL) ||
	    !br_vlan_put_clock(skb, BR_VLGLOB_MCAST_QUERY_INTVL, v, BR_MCAST_QUERY_INTERVAL) ||
	    !br_vlan_put_clock(skb, BR_VLGLOB_MCAST_QUERY_RESPONSE_INTVL, v, BR_MCAST_QUERY_RESPONSE_INTERVAL) ||
	    !br_vlan_put_clock(skb, BR_VLGLOB_MCAST_STARTUP_QUERY_INTVL, v, BR_MCAST_STARTUP_QUERY_INTERVAL))
		goto cancel;
	if (br_multicast_vlan_has_rports(v)) {
		struct nlattr *rports = nla_open_nest(skb, BR_VLGLOB_MCAST_ROUTER_PORTS);
		// If filling the list fails, the inner nest needs no cleanup of its own: dropping the
		// outer nest trims everything written after its start.
		if (!rports || br_rports_fill_info(skb, &v->br_mcast_ctx) < 0)
			goto cancel;
		nla_close_nest(skb, rports);
	}
	if (nla_put_u8(skb, BR_VLGLOB_MCAST_MLD_VERSION, (u8)br_multicast_vlan_setting(v, BR_MCAST_MLD_VERSION)) ||
	    nla_put_u16(skb, BR_VLGLOB_MSTI, v->msti))
		goto cancel;
	nla_close_nest(skb, nest);
	return true;
cancel:
	nla_drop_nest(skb, nest);
	return false;
}

/* ---- Notifications ---- */

static size_t br_vlan_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct br_vlan_msghdr)) + nla_total_size(0) +
	       nla_total_size(sizeof(struct bridge_vid_info)) + nla_total_size(sizeof(u16)) + br_vlan_options_size();
}

// Follows br_vlan_global_put attribute by attribute. It needs the VLAN itself because the space
// for router ports depends on its multicast context.
static size_t br_vlan_global_size(const struct net_bridge_vlan *v)
{
	// A 64-bit attribute may be preceded by an empty padding attribute for alignment, so each one
	// is counted with room for that.
	size_t u64_attr = nla_total_size(sizeof(u64)) + nla_total_size(0);
	return NLMSG_ALIGN(sizeof(struct br_vlan_msghdr)) + nla_total_size(0) + 2 * nla_total_size(sizeof(u16)) +
	       3 * nla_total_size(sizeof(u8)) + 2 * nla_total_size(sizeof(u32)) + br_multicast_querier_state_size() +
	       6 * u64_attr + nla_total_size(0) + br_rports_size(&v->br_mcast_ctx) + nla_total_size(sizeof(u8)) +
	       nla_total_size(sizeof(u16));
}

static void br_vlan_msghdr_fill(struct nlmsghdr *nlh, const struct net_device *dev)
{
	struct br_vlan_msghdr *bvm = (struct br_vlan_msghdr *)nlmsg_data(nlh);
	// The header is cleared first so that no stale buffer bytes reach user space through fields
	// not set below.
	memset(bvm, 0, sizeof(*bvm));
	bvm->family = RTNL_FAMILY_BRIDGE;
	bvm->ifindex = (u32)dev->ifindex;
}

// Builds and sends one message for one entry. It does not split around the pvid, so callers go
// through br_vlan_notify_change.
static void br_vlan_notify_one(const struct net_bridge *br, const struct net_bridge_port *p, u16 vid, u16 vid_range,
			       int cmd)
{
	struct net_device *dev = p ? p->dev : br->dev;
	struct net_bridge_vlan_group *vg = br_vlan_group_rtnl(br, p);
	struct net_namespace *net = dev_net(dev);
	const struct net_bridge_vlan *v = nullptr;
	struct nlmsghdr *nlh;
	int err = -ENOBUFS;
	u16 flags = 0;

	struct sk_buff *skb = nlmsg_new(br_vlan_nlmsg_size(), GFP_KERNEL);
	if (!skb)
		goto out_err;
	err = -EMSGSIZE;
	nlh = nlmsg_put(skb, 0, 0, cmd, sizeof(struct br_vlan_msghdr), 0);
	if (!nlh)
		goto out_err;
	br_vlan_msghdr_fill(nlh, dev);
	// A new or changed VLAN is looked up again so the message shows its present state. For a
	// delete, v stays null and flags stay 0, since the VLAN may already be gone.
	if (cmd == RTM_NEWVLAN) {
		v = br_vlan_find(vg, vid);
		// A VLAN that is missing or not in use has nothing to announce. This is not a failure, so
		// the buffer is freed without signalling an error to listeners.
		if (!v || !br_vlan_should_use(v))
			goto out_free;
		flags = v->flags;
		// The pvid is kept in the group rather than in the VLAN's own flags, so the flag has to be
		// added for the message.
		if (vg->pvid == vid)
			flags |= VLINFO_PVID;
	} else if (cmd != RTM_DELVLAN) {
		goto out_free;
	}
	if (!br_vlan_entry_put(skb, vid, vid_range, v, p, flags, false))
		goto out_err;
	nlmsg_end(skb, nlh);
	// rtnl_notify takes over the buffer, hence the return before the labels that free it.
	rtnl_notify(skb, net, 0, RTNLGRP_BRVLAN, nullptr, GFP_KERNEL);
	return;
out_err:
	// Listeners on the group are told that an announcement was lost, so they can resynchronise
	// with a dump. The buffer may still be null here, which kfree_skb accepts.
	rtnl_set_sk_err(net, RTNLGRP_BRVLAN, err);
out_free:
	kfree_skb(skb);
}

void br_vlan_notify_change(const struct net_bridge *br, const struct net_bridge_port *p, u16 vid, u16 vid_range,
			   int cmd)
{
	ASSERT_RTNL();
	struct net_bridge_vlan_group *vg = br_vlan_group_rtnl(br, p);
	if (!vg)
		return;
	// A range entry carrying the pvid flag loses its range end: the pvid is announced on its own.
	u16 pvid = vg->pvid;
	// For VLANs 10 to 20 with pvid 15 this sends 10-14, 15 and 16-20. With pvid 10 the first part
	// is skipped and 10 and 11-20 go out. A pvid of 0 lies below every valid id and never splits.
	// Deletes are not split, because their entries carry no flags.
	if (cmd == RTM_NEWVLAN && vid_range > vid && pvid >= vid && pvid <= vid_range) {
		if (pvid > vid)
			br_vlan_notify_one(br, p, vid, pvid - 1, cmd);
		br_vlan_notify_one(br, p, pvid, 0, cmd);
		if (pvid < vid_range)
			br_vlan_notify_one(br, p, pvid + 1, vid_range, cmd);
		return;
	}
	br_vlan_notify_one(br, p, vid, vid_range, cmd);
}

// Announces global options for a range already checked with br_vlan_global_joinable, since only
// the VLAN at vid is read. If that VLAN does not exist, nothing is sent.
void br_vlan_global_notify(const struct net_bridge *br, u16 vid, u16 vid_range)
{
	ASSERT_RTNL();
	struct net_namespace *net = dev_net(br->dev);
	const struct net_bridge_vlan *v = br_vlan_find(br->vlgrp, vid);
	struct nlmsghdr *nlh;
	int err = -ENOBUFS;
	if (!v)
		return;
	struct sk_buff *skb = nlmsg_new(br_vlan_global_size(v), GFP_KERNEL);
	if (!skb)
		goto out_err;
	err = -EMSGSIZE;
	nlh = nlmsg_put(skb, 0, 0, RTM_NEWVLAN, sizeof(struct br_vlan_msghdr), 0);
	if (!nlh || !br_vlan_global_put(skb, vid, vid_range, v))
		goto out_err;
	// nlmsg_put reserved the header space before the entry was added, so filling it in afterwards
	// does not disturb the attributes.
	br_vlan_msghdr_fill(nlh, br->dev);
	nlmsg_end(skb, nlh);
	rtnl_notify(skb, net, 0, RTNLGRP_BRVLAN, nullptr, GFP_KERNEL);
	return;
out_err:
	rtnl_set_sk_err(net, RTNLGRP_BRVLAN, err);
	kfree_skb(skb);
}

/* ---- Per-VLAN options ---- */

static int br_vlan_opt_state(struct net_bridge *br, struct net_bridge_vlan_group *vg, struct net_bridge_vlan *v,
			     u8 state, bool *changed, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	// Rejects values above the blocking state before anything is changed; the policy only checks
	// that the attribute is a u8.
	if (state > BR_STATE_BLOCKING) {
		nl_set_err_msg(extack, "bridge: Invalid vlan state");
		return -EINVAL;
	}
	// While the kernel's spanning tree or MST is in charge, VLAN states are not set from here, as
	// two writers would overwrite each other's result.
	if (br->stp_state == BR_KERNEL_STP) {
		nl_set_err_msg(extack, "bridge: Can't modify vlan state when using kernel STP");
		return -EBUSY;
	}
	if (br_opt_get(br, BR_OPTION_MST_ENABLED)) {
		nl_set_err_msg(extack, "bridge: Can't modify vlan state directly when MST is enabled");
		return -EBUSY;
	}
	// Setting the present state again succeeds without marking a change, so no announcement
	// follows.
	if (v->state == state)
		return 0;
	// The group keeps its own copy of the pvid's state. It must be updated together with the VLAN,
	// or the two would disagree about the same VLAN.
	if (vg->pvid == v->vid)
		WRITE_ONCE(vg->pvid_state, state);
	br_vlan_set_state(v, state);
	*changed = true;
	return 0;
}

// Maps or unmaps the tunnel of one VLAN on a port. The same attribute is parsed again for each
// VLAN of a range, with range_start_vid giving the offset into the ids: a range starting at VLAN
// 10 with id 1000 gives VLAN 12 the id 1002.
static int br_vlan_opt_tunnel(struct net_bridge_port *p, struct net_bridge_vlan *v, u16 range_start_vid,
			      const struct nlattr *attr, bool *changed, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[BR_VLTUN_MAX + 1];
	u32 tun_id = 0;

	if (!p) {
		nl_set_err_msg(extack, "bridge: Can't modify tunnel mapping of non-port vlans");
		return -EINVAL;
	}
	if (!(p->flags & BR_PORT_VLAN_TUNNEL)) {
		nl_set_err_msg(extack, "bridge: Port doesn't have tunnel flag set");
		return -EINVAL;
	}
	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	int err = __nla_parse(tb, BR_VLTUN_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			      br_vlan_tunnel_opt_policy.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if (!tb[BR_VLTUN_CMD]) {
		nl_set_err_msg(extack, "bridge: Missing tunnel command attribute");
		return -ENOENT;
	}
	u32 cmd = nla_get_u32(tb[BR_VLTUN_CMD]);
	switch (cmd) {
	case RTM_SETLINK:
		if (!tb[BR_VLTUN_ID]) {
			nl_set_err_msg(extack, "bridge: Missing tunnel id attribute");
			return -ENOENT;
		}
		// A range maps to consecutive ids from the one given for its first VLAN.
		tun_id = nla_get_u32(tb[BR_VLTUN_ID]) + (u32)(v->vid - range_start_vid);
		break;
	// Removing a mapping needs no id, so tun_id stays 0 and an id sent along is ignored.
	case RTM_LINK_DEL:
		break;
	default:
		nl_set_err_msg(extack, "bridge: Unsupported tunnel command");
		return -EINVAL;
	}
	return br_vlan_tunnel_request(p, (int)cmd, v->vid, tun_id, changed);
}

// Applies the options present in tb to one VLAN in a fixed order and stops at the first error.
// Options set before the error stay set, as nothing is rolled back. Absent attributes leave their
// option alone.
static int br_vlan_option_one(struct net_bridge *br, struct net_bridge_port *p, struct net_bridge_vlan_group *vg,
			      struct net_bridge_vlan *v, u16 range_start_vid, struct nlattr **tb, bool *changed,
			      struct netlink_ext_ack *extack)
{
	int err;

	*changed = false;
	if (tb[BR_VLENT_STATE]) {
		err = br_vlan_opt_state(br, vg, v, nla_get_u8(tb[BR_VLENT_STATE]), changed, extack);
		if (err)
			return err;
	}
	if (tb[BR_VLENT_TUNNEL]) {
		err = br_vlan_opt_tunnel(p, v, range_start_vid, tb[BR_VLENT_TUNNEL], changed, extack);
		if (err)
			return err;
	}
	// Unlike state and neighbour suppression, the router setting and the group limit count as
	// changed whenever they are given, even with the value already in force.
	if (tb[BR_VLENT_MCAST_ROUTER]) {
		err = br_multicast_set_vlan_router(v, nla_get_u8(tb[BR_VLENT_MCAST_ROUTER]));
		if (err)
			return err;
		*changed = true;
	}
	if (tb[BR_VLENT_MCAST_MAX_GROUPS]) {
		if (!p) {
			nl_set_err_msg(extack, "bridge: Can't set mcast_max_groups for non-port vlans");
			return -EINVAL;
		}
		// The limit belongs to the VLAN's multicast context, so it is accepted only while
		// multicast is enabled on that VLAN. br_vlan_options_put reports it under the same
		// condition.
		if (!(v->private_flags & VLPRIV_MCAST_ENABLED)) {
			nl_set_err_msg(extack, "bridge: Multicast snooping disabled on this VLAN");
			return -EINVAL;
		}
		br_multicast_vlan_set_max_groups(v, nla_get_u32(tb[BR_VLENT_MCAST_MAX_GROUPS]));
		*changed = true;
	}
	if (tb[BR_VLENT_NEIGH_SUPPRESS]) {
		if (!p) {
			nl_set_err_msg(extack, "bridge: Can't set neigh_suppress for non-port vlans");
			return -EINVAL;
		}
		bool on = nla_get_u8(tb[BR_VLENT_NEIGH_SUPPRESS]);
		// The toggle below is right only because the old and new values are known to differ at
		// that point.
		if (on != !!(v->private_flags & VLPRIV_NEIGH_SUPPRESS)) {
			v->private_flags ^= VLPRIV_NEIGH_SUPPRESS;
			*changed = true;
		}
	}
	return 0;
}

// Applies tb to the VLANs from range_start to range_end and announces the changed ones in runs.
// Both ends must exist and be in use; a null from a failed lookup is answered with -ENOENT. Needs
// RTNL.
int br_vlan_options_apply(struct net_bridge *br, struct net_bridge_port *p, struct net_bridge_vlan *range_start,
			  struct net_bridge_vlan *range_end, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan_group *vg = br_vlan_group_rtnl(br, p);
	struct net_bridge_vlan *curr_start = nullptr, *curr_end = nullptr;
	int err = 0;

	if (!range_start || !br_vlan_should_use(range_start)) {
		nl_set_err_msg(extack, "bridge: Vlan range start doesn't exist, can't process options");
		return -ENOENT;
	}
	if (!range_end || !br_vlan_should_use(range_end)) {
		nl_set_err_msg(extack, "bridge: Vlan range end doesn't exist, can't process options");
		return -ENOENT;
	}
	// A gap inside the range stops the walk with -ENOENT. VLANs before the gap keep their new
	// options.
	for (u32 vid = range_start->vid; vid <= range_end->vid; vid++) {
		struct net_bridge_vlan *v = br_vlan_find(vg, (u16)vid);
		bool changed = false;
		if (!v || !br_vlan_should_use(v)) {
			nl_set_err_msg(extack, "bridge: Vlan in range doesn't exist, can't process options");
			err = -ENOENT;
			break;
		}
		err = br_vlan_option_one(br, p, vg, v, range_start->vid, tb, &changed, extack);
		if (err)
			break;
		// curr_start and curr_end are both null or both set, and they span the run not yet
		// announced. If 10, 11 and 13 change but 12 does not, reaching 12 sends 10-11 and the end
		// of the loop sends 13. Joining is tested after the options are applied, so it compares
		// new values.
		if (changed) {
			if (!curr_start) {
				curr_start = v;
			} else if (v->vid == vg->pvid || !br_vlan_range_joinable(v, curr_end)) {
				br_vlan_notify_change(br, p, curr_start->vid, curr_end->vid, RTM_NEWVLAN);
				curr_start = v;
			}
			curr_end = v;
		} else if (curr_start) {
			br_vlan_notify_change(br, p, curr_start->vid, curr_end->vid, RTM_NEWVLAN);
			curr_start = curr_end = nullptr;
		}
	}
	// Also reached after a break, so VLANs changed before an error are still announced.
	if (curr_start)
		br_vlan_notify_change(br, p, curr_start->vid, curr_end->vid, RTM_NEWVLAN);
	return err;
}

/* ---- Global options of bridge VLANs ---- */

static int br_vlan_global_one(struct net_bridge_vlan *v, struct nlattr **tb, bool *changed)
{
	// Ties each attribute to its multicast setting. The router setting has no attribute here,
	// although br_vlan_global_joinable compares it.
	static const struct {
		int attr;
		enum br_mcast_setting setting;
	} values[] = {
		{BR_VLGLOB_MCAST_IGMP_VERSION, BR_MCAST_IGMP_VERSION},
		{BR_VLGLOB_MCAST_LAST_MEMBER_CNT, BR_MCAST_LAST_MEMBER_COUNT},
		{BR_VLGLOB_MCAST_STARTUP_QUERY_CNT, BR_MCAST_STARTUP_QUERY_COUNT},
		{BR_VLGLOB_MCAST_LAST_MEMBER_INTVL, BR_MCAST_LAST_MEMBER_INTERVAL},
		{BR_VLGLOB_MCAST_MEMBERSHIP_INTVL, BR_MCAST_MEMBERSHIP_INTERVAL},
		{BR_VLGLOB_MCAST_QUERIER_INTVL, BR_MCAST_QUERIER_INTERVAL},
		{BR_VLGLOB_MCAST_QUERY_INTVL, BR_MCAST_QUERY_INTERVAL},
		{BR_VLGLOB_MCAST_QUERY_RESPONSE_INTVL, BR_MCAST_QUERY_RESPONSE_INTERVAL},
		{BR_VLGLOB_MCAST_STARTUP_QUERY_INTVL, BR_MCAST_STARTUP_QUERY_INTERVAL},
		{BR_VLGLOB_MCAST_QUERIER, BR_MCAST_QUERIER},
		{BR_VLGLOB_MCAST_MLD_VERSION, BR_MCAST_MLD_VERSION},
	};
	int err;

	*changed = false;
	// Snooping counts as changed only if the toggle reports it, while the settings below count
	// whenever they are stored.
	if (tb[BR_VLGLOB_MCAST_SNOOPING] &&
	    br_multicast_toggle_global_vlan(v, !!nla_get_u8(tb[BR_VLGLOB_MCAST_SNOOPING])))
		*changed = true;
	for (const auto &o : values) {
		const struct nlattr *a = tb[o.attr];
		if (!a)
			continue;
		unsigned long val;
		// The policy has fixed the lengths, so the default case is an eight byte interval in clock
		// ticks, the inverse of br_vlan_put_clock.
		switch (nla_len(a)) {
		case 1:
			val = nla_get_u8(a);
			break;
		case 4:
			val = nla_get_u32(a);
			break;
		default:
			val = clock_t_to_jiffies((unsigned long)nla_get_u64_(a));
			break;
		}
		err = br_multicast_vlan_store_setting(v, o.setting, val);
		if (err)
			return err;
		*changed = true;
	}
	if (tb[BR_VLGLOB_MSTI]) {
		err = br_mst_set_vlan_instance(v, nla_get_u16(tb[BR_VLGLOB_MSTI]));
		if (err)
			return err;
		*changed = true;
	}
	return 0;
}

// Checks the whole request before touching a VLAN, then sets and announces in runs as
// br_vlan_options_apply does. Errors found during the walk leave earlier VLANs changed.
int br_vlan_global_options(struct net_device *dev, const struct nlattr *attr, int cmd, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan *curr_start = nullptr, *curr_end = nullptr;
	struct nlattr *tb[BR_VLGLOB_MAX + 1];
	u16 vid, vid_range;
	int err;

	if (cmd != RTM_NEWVLAN) {
		nl_set_err_msg(extack, "bridge: Global vlan options support only set operation");
		return -EINVAL;
	}
	if (!netif_is_bridge_master(dev)) {
		nl_set_err_msg(extack, "bridge: Global vlan options can only be set on bridge device");
		return -EINVAL;
	}
	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(tb, BR_VLGLOB_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			  br_vlan_global_policy.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if (!tb[BR_VLGLOB_ID]) {
		nl_set_err_msg(extack, "bridge: Missing vlan entry id");
		return -EINVAL;
	}
	vid = nla_get_u16(tb[BR_VLGLOB_ID]);
	if (!br_vlan_valid_id(vid)) {
		nl_set_err_msg(extack, "bridge: Vlan id is invalid");
		return -EINVAL;
	}
	vid_range = vid;
	// Without a range attribute vid_range equals vid and the loop runs once. If the attribute is
	// given, its end must lie strictly above the start; 10 to 10 is refused.
	if (tb[BR_VLGLOB_RANGE]) {
		vid_range = nla_get_u16(tb[BR_VLGLOB_RANGE]);
		if (!br_vlan_valid_id(vid_range)) {
			nl_set_err_msg(extack, "bridge: Vlan id is invalid");
			return -EINVAL;
		}
		if (vid >= vid_range) {
			nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
			return -EINVAL;
		}
	}

	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	struct net_bridge_vlan_group *vg = br->vlgrp;
	err = 0;
	for (u32 id = vid; id <= vid_range; id++) {
		struct net_bridge_vlan *v = br_vlan_find(vg, (u16)id);
		bool changed = false;
		// Unlike br_vlan_options_apply, this does not ask for br_vlan_should_use: a VLAN merely
		// has to exist in the bridge's group to carry global options.
		if (!v) {
			nl_set_err_msg(extack, "bridge: Vlan in range doesn't exist, can't process global options");
			err = -ENOENT;
			break;
		}
		err = br_vlan_global_one(v, tb, &changed);
		if (err)
			break;
		if (changed) {
			if (!curr_start) {
				curr_start = v;
			} else if (!br_vlan_global_joinable(v, curr_end)) {
				// The pvid needs no separate treatment here, as global entries carry no VLAN
				// flags.
				br_vlan_global_notify(br, curr_start->vid, curr_end->vid);
				curr_start = v;
			}
			curr_end = v;
		} else if (curr_start) {
			br_vlan_global_notify(br, curr_start->vid, curr_end->vid);
			curr_start = curr_end = nullptr;
		}
	}
	if (curr_start)
		br_vlan_global_notify(br, curr_start->vid, curr_end->vid);
	return err;
}

/* ---- Requests ---- */

static int br_vlan_entry_request(struct net_device *dev, const struct nlattr *attr, int msgtype,
				 struct netlink_ext_ack *extack)
{
	// Handles one entry in two stages: first membership, by adding or deleting the VLANs, then the
	// per-VLAN options. The options come second because they need the VLANs to exist.
	struct bridge_vid_info vstart, vend, *open_start = nullptr;
	struct nlattr *tb[BR_VLENT_MAX + 1];
	struct net_bridge_port *p = nullptr;
	struct net_bridge_vlan_group *vg;
	struct net_bridge *br;
	bool is_range = false;
	int err, cmd;

	if (netif_is_bridge_master(dev)) {
		br = (struct net_bridge *)netdev_priv(dev);
		vg = br->vlgrp;
	} else {
		p = br_port_get_rtnl(dev);
		if (WARN_ON(!p))
			return -ENODEV;
		br = p->br;
		vg = p->vlgrp;
	}
	if (WARN_ON(!vg))
		return -ENODEV;

	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(tb, BR_VLENT_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			  br_vlan_entry_policy.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if (!tb[BR_VLENT_INFO]) {
		nl_set_err_msg(extack, "bridge: Missing vlan entry info");
		return -EINVAL;
	}
	memcpy(&vstart, nla_data(tb[BR_VLENT_INFO]), sizeof(vstart));
	// Ranges come in through the range attribute alone. The marker bits are set further down for
	// br_vlan_request_range, so a caller must not supply them.
	if (vstart.flags & (VLINFO_RANGE_BEGIN | VLINFO_RANGE_END)) {
		nl_set_err_msg(extack, "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls");
		return -EINVAL;
	}
	if (!br_vlan_valid_id(vstart.vid)) {
		nl_set_err_msg(extack, "bridge: Vlan id is invalid");
		return -EINVAL;
	}
	// Without a range both ends stay the same VLAN, and the options stage below treats it as a
	// range of one.
	vend = vstart;
	if (tb[BR_VLENT_RANGE]) {
		is_range = true;
		vend.vid = nla_get_u16(tb[BR_VLENT_RANGE]);
		vend.flags = vstart.flags | VLINFO_RANGE_END;
		vstart.flags |= VLINFO_RANGE_BEGIN;
		if (!br_vlan_valid_id(vend.vid)) {
			nl_set_err_msg(extack, "bridge: Vlan id is invalid");
			return -EINVAL;
		}
		if (vstart.flags & VLINFO_PVID) {
			nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
			return -EINVAL;
		}
		if (vend.vid <= vstart.vid) {
			nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
			return -EINVAL;
		}
	}

	bool skip_membership = false;
	if (msgtype == RTM_NEWVLAN) {
		cmd = RTM_SETLINK;
		// With this flag the VLANs are left as they are and only options are applied; a VLAN that
		// does not exist then fails in br_vlan_options_apply.
		skip_membership = vstart.flags & VLINFO_ONLY_OPTS;
	} else {
		cmd = RTM_LINK_DEL;
	}
	if (!skip_membership) {
		bool changed = false;
		// A range is passed as two calls, begin and then end, linked by open_start. The end is
		// skipped if the begin fails, and both report into the same changed flag.
		err = br_vlan_request_range(br, p, cmd, &vstart, &open_start, &changed, extack);
		if (!err && is_range)
			err = br_vlan_request_range(br, p, cmd, &vend, &open_start, &changed, extack);
		// Sent before the error check, because part of the range may have changed before the
		// failure.
		if (changed)
			br_link_notify(cmd, br, p);
		if (err)
			return err;
	}
	// A delete ends here; option attributes sent with it pass validation but are not applied.
	if (msgtype != RTM_NEWVLAN)
		return 0;
	vg = br_vlan_group_rtnl(br, p);
	return br_vlan_options_apply(br, p, br_vlan_find(vg, vstart.vid), br_vlan_find(vg, vend.vid), tb, extack);
}

// Serves both adding and deleting, told apart by the message type. Entries are handled in order,
// and the first failure ends the loop without undoing the earlier ones.
int br_vlan_rtm_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	const int hdrlen = sizeof(struct br_vlan_msghdr);
	const struct nlattr *attr;
	int err, rem, vlans = 0;

	// The length must be checked before the header is read below; a shorter message would make
	// that read run past its end.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), BR_VLMSG_MAX,
			     br_vlan_msg_policy.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	const struct br_vlan_msghdr *bvm = (const struct br_vlan_msghdr *)nlmsg_data(nlh);
	struct net_device *dev = __dev_get_by_index(net, (int)bvm->ifindex);
	if (!dev)
		return -ENODEV;
	if (!netif_is_bridge_master(dev) && !netif_is_bridge_port(dev)) {
		nl_set_err_msg(extack, "bridge: The device is not a valid bridge or bridge port");
		return -EINVAL;
	}
	nla_for_each_attr(attr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rem) {
		switch (nla_type(attr)) {
		case BR_VLMSG_ENTRY:
			err = br_vlan_entry_request(dev, attr, nlh->nlmsg_type, extack);
			break;
		case BR_VLMSG_GLOBAL:
			err = br_vlan_global_options(dev, attr, nlh->nlmsg_type, extack);
			break;
		default:
			continue;
		}
		vlans++;
		if (err)
			break;
	}
	// With no entry in the message, err is still 0 from the validation, so the count is what turns
	// an empty request into an error.
	if (!vlans) {
		nl_set_err_msg(extack, "bridge: No vlans found to process");
		err = -EINVAL;
	}
	return err;
}

/* ---- Dumps ---- */

// Where a dump resumes: the device's position in the namespace and the VLAN reached in it.
struct br_vlan_dump_pos {
	// Both indexes are counts of items already finished, not ids, so the lists are walked again
	// from the start on each resume.
	long dev_idx;
	long vlan_idx;
};
// The position is laid directly over the callback's context bytes, so it has to fit in them.
static_assert(sizeof(struct br_vlan_dump_pos) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

// Puts one device's VLANs into a message of its own, starting at the saved position. Returns 0
// when the device is finished and -EMSGSIZE when the buffer filled up first. The caller must hold
// the RCU read lock.
static int br_vlan_dump_dev(const struct net_device *dev, struct sk_buff *skb, struct netlink_callback *cb,
			    u32 dump_flags)
{
	struct br_vlan_dump_pos *pos = (struct br_vlan_dump_pos *)cb->ctx;
	struct net_bridge_vlan *v, *range_start = nullptr, *range_end = nullptr;
	bool dump_global = dump_flags & BR_VLDUMP_F_GLOBAL;
	bool dump_stats = dump_flags & BR_VLDUMP_F_STATS;
	const struct net_bridge_port *p = nullptr;
	struct net_bridge_vlan_group *vg;
	long idx = 0, s_idx = pos->vlan_idx;
	int err = 0;

	if (netif_is_bridge_master(dev)) {
		vg = rcu_dereference(((const struct net_bridge *)netdev_priv(dev))->vlgrp);
	} else if (netif_is_bridge_port(dev)) {
		p = br_port_get_rcu(dev);
		if (!p)
			return -EINVAL;
		// Global options exist only for the bridge's own VLANs.
		if (dump_global)
			return 0;
		vg = rcu_dereference(p->vlgrp);
	} else {
		return -EINVAL;
	}
	if (!vg)
		return 0;

	struct nlmsghdr *nlh = nlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, RTM_NEWVLAN,
					 sizeof(struct br_vlan_msghdr), NLM_F_MULTI_MSG);
	if (!nlh)
		return -EMSGSIZE;
	br_vlan_msghdr_fill(nlh, dev);
	// Read once so that the splitting and the flags in this pass agree, even if the pvid changes
	// meanwhile.
	u16 pvid = READ_ONCE(vg->pvid);

	// Writes the pending range and moves idx on only if that worked. Joined VLANs have consecutive
	// ids, so the id difference plus one is the number of list entries covered: range 10-12 adds
	// 3.
	auto put_range = [&]() -> bool {
		bool ok;
		if (dump_global) {
			ok = br_vlan_global_put(skb, range_start->vid, range_end->vid, range_start);
		} else {
			u16 flags = range_start->flags;
			if (range_start->vid == pvid)
				flags |= VLINFO_PVID;
			ok = br_vlan_entry_put(skb, range_start->vid, range_end->vid, range_start, p, flags, dump_stats);
		}
		if (ok)
			idx += range_end->vid - range_start->vid + 1;
		return ok;
	};

	list_for_each_entry_rcu(v, &vg->sorted_list, list_node) {
		// VLANs left out here must not be counted in idx, or the skip below would drift from what
		// was really written.
		if (!dump_global && !br_vlan_should_use(v))
			continue;
		// Once the saved count is reached, idx moves only through put_range. If 10-12 fit and
		// 20-21 did not, 3 is saved and the next call skips exactly the first three VLANs.
		if (idx < s_idx) {
			idx++;
			continue;
		}
		if (!range_start) {
			range_start = range_end = v;
			continue;
		}
		bool extend;
		if (dump_global)
			extend = br_vlan_global_joinable(v, range_end);
		else
			// The pvid stands alone: an entry carrying the pvid flag has no range end.
			extend = !dump_stats && v->vid != pvid && range_start->vid != pvid &&
				 br_vlan_range_joinable(v, range_end);
		// Statistics belong to a single VLAN, so with dump_stats set extend is false and each VLAN
		// gets its own entry.
		if (!extend) {
			if (!put_range()) {
				err = -EMSGSIZE;
				break;
			}
			range_start = v;
		}
		range_end = v;
	}
	// The loop writes a range only on meeting a VLAN that cannot join it, so the last one is still
	// pending. After an error it must not be tried again here.
	if (!err && range_start && !put_range())
		err = -EMSGSIZE;
	// Reset to 0 on completion, so that the next device starts from its first VLAN.
	pos->vlan_idx = err ? idx : 0;
	// The message is closed even when space ran out, keeping the entries that did fit; the saved
	// index makes the next call continue after them.
	nlmsg_end(skb, nlh);
	return err;
}

// Dumps one device if the header names an ifindex, and otherwise every bridge and bridge port in
// the namespace. It is called repeatedly: a positive length asks for another round, and 0 or an
// error ends the dump.
int br_vlan_rtm_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct br_vlan_dump_pos *pos = (struct br_vlan_dump_pos *)cb->ctx;
	struct net_namespace *net = sock_net(skb->sk);
	const struct nlmsghdr *nlh = cb->request_hdr;
	const int hdrlen = sizeof(struct br_vlan_msghdr);
	struct nlattr *dtb[BR_VLDUMP_FLAGS + 1];
	u32 dump_flags = 0;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
		nl_set_err_msg(cb->extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(dtb, BR_VLDUMP_FLAGS, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
			  br_vlan_dump_policy.p, NL_VALIDATE_STRICT, cb->extack);
	if (err < 0)
		return err;
	if (dtb[BR_VLDUMP_FLAGS])
		dump_flags = nla_get_u32(dtb[BR_VLDUMP_FLAGS]);
	const struct br_vlan_msghdr *bvm = (const struct br_vlan_msghdr *)nlmsg_data(nlh);

	// Held over the whole walk, since the devices, VLAN groups and VLANs are used without taking
	// references.
	rcu_read_lock();
	if (bvm->ifindex) {
		struct net_device *dev = dev_get_by_index_rcu(net, (int)bvm->ifindex);
		if (!dev) {
			err = -ENODEV;
		} else {
			// A finished device returns 0, which ends the dump.
			err = br_vlan_dump_dev(dev, skb, cb, dump_flags);
			// A full buffer is sent and the dump goes on where it stopped.
			if (err == -EMSGSIZE)
				err = (int)skb->len;
		}
	} else {
		struct net_device *dev;
		long idx = 0;
		list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
			if (idx < pos->dev_idx) {
				idx++;
				continue;
			}
			// Only a full buffer stops the walk. The break skips the increment, so this device is
			// visited again and resumes at its saved VLAN; other errors just move on to the next
			// device.
			if ((netif_is_bridge_master(dev) || netif_is_bridge_port(dev)) &&
			    br_vlan_dump_dev(dev, skb, cb, dump_flags) == -EMSGSIZE)
				break;
			idx++;
		}
		pos->dev_idx = idx;
		// Once all devices are passed, a further call adds nothing, and the resulting length of 0
		// ends the dump.
		err = (int)skb->len;
	}
	rcu_read_unlock();
	return err;
}

/* ---- Registration ---- */

int br_vlan_rtnl_init(void)
{
	// New and delete share one request handler, while the get message has only a dump handler.
	// Each step runs only if the one before succeeded, and a failure removes whatever was
	// registered.
	int err = rtnl_register_module(nullptr, RTNL_FAMILY_BRIDGE, RTM_NEWVLAN, br_vlan_rtm_request, nullptr, 0);
	if (!err)
		err = rtnl_register_module(nullptr, RTNL_FAMILY_BRIDGE, RTM_DELVLAN, br_vlan_rtm_request, nullptr, 0);
	if (!err)
		err = rtnl_register_module(nullptr, RTNL_FAMILY_BRIDGE, RTM_GETVLAN, nullptr, br_vlan_rtm_dump_all, 0);
	if (err)
		br_vlan_rtnl_uninit();
	return err;
}

// Undoes br_vlan_rtnl_init in reverse order. It also runs after a partial registration, so it may
// be asked to remove handlers that were not set up.
void br_vlan_rtnl_uninit(void)
{
	rtnl_unregister(RTNL_FAMILY_BRIDGE, RTM_GETVLAN);
	rtnl_unregister(RTNL_FAMILY_BRIDGE, RTM_DELVLAN);
	rtnl_unregister(RTNL_FAMILY_BRIDGE, RTM_NEWVLAN);
}
