// Bridges over routing netlink: the link kind "bridge" with the bridge's
// and its ports' attributes, family-7 link messages (port attributes and
// VLAN membership), the link notifications every port change sends, and
// the extended statistics of bridges and ports.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <net/br_admin.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <uapi/if_bridge.h>
#include <uapi/if_link.h>
#include <uapi/rtnetlink.h>

/* ---- Policies ---- */

struct br_policy_table {
	struct nla_policy p[BRA_MAX + 1];
};
static constexpr br_policy_table br_make_policy()
{
	br_policy_table t = {};
	for (int i = BRA_FORWARD_DELAY; i <= BRA_AGEING_TIME; i++)
		t.p[i] = nla_pol(NLA_U32);
	t.p[BRA_STP_STATE] = nla_pol(NLA_U32);
	t.p[BRA_PRIORITY] = nla_pol(NLA_U16);
	t.p[BRA_VLAN_FILTERING] = nla_pol(NLA_U8);
	t.p[BRA_VLAN_PROTOCOL] = nla_pol(NLA_U16);
	t.p[BRA_GROUP_FWD_MASK] = nla_pol(NLA_U16);
	t.p[BRA_GROUP_ADDR] = nla_pol(NLA_BINARY, ETH_ADDR_LEN);
	t.p[BRA_FDB_FLUSH] = nla_pol(NLA_FLAG);
	t.p[BRA_MCAST_ROUTER] = nla_pol(NLA_U8);
	t.p[BRA_MCAST_SNOOPING] = nla_pol(NLA_U8);
	t.p[BRA_MCAST_QUERY_USE_IFADDR] = nla_pol(NLA_U8);
	t.p[BRA_MCAST_QUERIER] = nla_pol(NLA_U8);
	for (int i = BRA_MCAST_HASH_ELASTICITY; i <= BRA_MCAST_STARTUP_QUERY_COUNT; i++)
		t.p[i] = nla_pol(NLA_U32);
	for (int i = BRA_MCAST_LAST_MEMBER_INTVL; i <= BRA_MCAST_STARTUP_QUERY_INTVL; i++)
		t.p[i] = nla_pol(NLA_U64);
	t.p[BRA_NF_CALL_IPTABLES] = nla_pol(NLA_U8);
	t.p[BRA_NF_CALL_IP6TABLES] = nla_pol(NLA_U8);
	t.p[BRA_NF_CALL_ARPTABLES] = nla_pol(NLA_U8);
	t.p[BRA_VLAN_DEFAULT_PVID] = nla_pol(NLA_U16);
	t.p[BRA_VLAN_STATS_ENABLED] = nla_pol(NLA_U8);
	t.p[BRA_MCAST_STATS_ENABLED] = nla_pol(NLA_U8);
	t.p[BRA_MCAST_IGMP_VERSION] = nla_pol(NLA_U8);
	t.p[BRA_MCAST_MLD_VERSION] = nla_pol(NLA_U8);
	t.p[BRA_VLAN_STATS_PER_PORT] = nla_pol(NLA_U8);
	t.p[BRA_MULTI_BOOLOPT] = nla_pol(NLA_BINARY, sizeof(struct br_boolopt_multi));
	// The exact length is checked by the handler: the policy's binary length is an upper bound.
	return t;
}
static constexpr br_policy_table br_policy_tbl = br_make_policy();

struct br_port_policy_table {
	struct nla_policy p[BRPA_MAX + 1];
};
static constexpr br_port_policy_table br_make_port_policy()
{
	br_port_policy_table t = {};
	t.p[0].strict_start_type = BRPA_MCAST_HOSTS_COUNT;
	t.p[BRPA_STATE] = nla_pol(NLA_U8);
	t.p[BRPA_PRIORITY] = nla_pol(NLA_U16);
	t.p[BRPA_COST] = nla_pol(NLA_U32);
	constexpr int flag_attrs[] = {BRPA_HAIRPIN, BRPA_BPDU_GUARD, BRPA_ROOT_BLOCK, BRPA_FAST_LEAVE, BRPA_LEARNING, BRPA_UNICAST_FLOOD,
		      BRPA_PROXYARP, BRPA_PROXYARP_WIFI, BRPA_MCAST_ROUTER, BRPA_MCAST_FLOOD, BRPA_MCAST_TO_UCAST,
		      BRPA_VLAN_TUNNEL, BRPA_BCAST_FLOOD, BRPA_NEIGH_SUPPRESS, BRPA_ISOLATED, BRPA_LOCKED, BRPA_MAB,
		      BRPA_BPDU_FILTER};
	for (int i : flag_attrs)
		t.p[i] = nla_pol(NLA_U8);
	t.p[BRPA_FLUSH] = nla_pol(NLA_FLAG);
	t.p[BRPA_GROUP_FWD_MASK] = nla_pol(NLA_U16);
	t.p[BRPA_BACKUP_PORT] = nla_pol(NLA_U32);
	t.p[BRPA_MCAST_HOSTS_LIMIT] = nla_pol(NLA_U32);
	t.p[BRPA_MCAST_HOSTS_COUNT] = nla_pol(NLA_REJECT);
	t.p[BRPA_MCAST_GROUPS] = nla_pol(NLA_REJECT);
	t.p[BRPA_MCAST_MAX_GROUPS] = nla_pol(NLA_U32);
	t.p[BRPA_NEIGH_VLAN_SUPPRESS] = nla_pol_max(NLA_U8, 1);
	t.p[BRPA_BACKUP_NHID] = nla_pol(NLA_U32);
	return t;
}
static constexpr br_port_policy_table br_port_policy_tbl = br_make_port_policy();
const struct nla_policy *const br_port_policy = br_port_policy_tbl.p;

// A 64-bit attribute with the padding attribute that may come before it.
static int br_nla_total_size_64bit(int payload) { return nla_total_size(payload) + nla_total_size(0); }

static u8 br_nla_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static u64 br_nla_u64(const struct nlattr *nla)
{
	u64 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

/* ---- Port attributes ---- */

int br_port_state_set(struct net_bridge_port *p, u8 state)
{
	if (state > BR_STATE_BLOCKING)
		return -EINVAL;
	// The kernel's own spanning tree owns the states.
	if (p->br->stp_state == BR_KERNEL_STP)
		return -EBUSY;
	if (!netif_running(p->dev) || (!br_is_oper_up(p->dev) && state != BR_STATE_DISABLED))
		return -ENETDOWN;
	br_port_set_stp_state(p, state);
	br_stp_select_states(p->br);
	return 0;
}

// Flag attributes in the order their changes are computed.
static const struct {
	u8 type;
	unsigned long flag;
} br_port_flag_attrs[] = {
	{BRPA_HAIRPIN, BR_HAIRPIN_MODE},
	{BRPA_BPDU_GUARD, BR_BPDU_GUARD},
	{BRPA_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE},
	{BRPA_ROOT_BLOCK, BR_ROOT_BLOCK},
	{BRPA_LEARNING, BR_LEARNING},
	{BRPA_UNICAST_FLOOD, BR_FLOOD},
	{BRPA_MCAST_FLOOD, BR_MCAST_FLOOD},
	{BRPA_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
	{BRPA_BCAST_FLOOD, BR_BCAST_FLOOD},
	{BRPA_PROXYARP, BR_PROXYARP},
	{BRPA_PROXYARP_WIFI, BR_PROXYARP_WIFI},
	{BRPA_VLAN_TUNNEL, BR_PORT_VLAN_TUNNEL},
	{BRPA_NEIGH_SUPPRESS, BR_NEIGH_SUPPRESS},
	{BRPA_ISOLATED, BR_ISOLATED},
	{BRPA_LOCKED, BR_PORT_LOCKED},
	{BRPA_MAB, BR_PORT_MAB},
	{BRPA_NEIGH_VLAN_SUPPRESS, BR_PORT_NEIGH_VLAN_SUPPRESS},
	{BRPA_BPDU_FILTER, BR_BPDU_FILTER},
};

int br_port_apply_attrs(struct net_bridge_port *p, struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	unsigned long old_flags = p->flags, changed_mask;
	int err;

	unsigned long flags = old_flags;
	for (const auto &fa : br_port_flag_attrs) {
		if (!tb[fa.type])
			continue;
		if (br_nla_u8(tb[fa.type]))
			flags |= fa.flag;
		else
			flags &= ~fa.flag;
	}
	p->flags = flags;
	changed_mask = old_flags ^ flags;

	if ((flags & BR_PORT_MAB) && (!(flags & BR_PORT_LOCKED) || !(flags & BR_LEARNING))) {
		p->flags = old_flags;
		nl_set_err_msg(extack, "Bridge port must be locked and have learning enabled when MAB is enabled");
		return -EINVAL;
	}
	if ((old_flags & BR_PORT_MAB) && !(flags & BR_PORT_MAB)) {
		struct br_fdb_flush_desc desc = {};
		desc.port_ifindex = p->dev->ifindex;
		desc.flags = 1UL << BR_FDB_FLAG_LOCKED;
		desc.flags_mask = 1UL << BR_FDB_FLAG_LOCKED;
		br_fdb_flush_matching(p->br, &desc);
	}

	err = br_switchdev_set_port_flag(p, flags, changed_mask, extack);
	if (err) {
		p->flags = old_flags;
		return err;
	}
	// A port that stops tunnelling forgets every VLAN-to-tunnel mapping.
	if ((changed_mask & BR_PORT_VLAN_TUNNEL) && !(flags & BR_PORT_VLAN_TUNNEL))
		br_vlan_tunnel_flush(p);
	br_port_flags_changed(p, changed_mask);

	if (tb[BRPA_COST] && (err = br_stp_set_port_cost(p, nla_get_u32(tb[BRPA_COST]))))
		return err;
	if (tb[BRPA_PRIORITY] && (err = br_stp_set_port_prio(p, nla_get_u16(tb[BRPA_PRIORITY]))))
		return err;
	if (tb[BRPA_STATE] && (err = br_port_state_set(p, br_nla_u8(tb[BRPA_STATE]))))
		return err;
	if (tb[BRPA_FLUSH])
		br_fdb_remove_port_entries(p->br, p, 0, false);
	if (tb[BRPA_MCAST_ROUTER] && (err = br_multicast_set_port_router(p, br_nla_u8(tb[BRPA_MCAST_ROUTER]))))
		return err;
	if (tb[BRPA_MCAST_HOSTS_LIMIT] &&
	    (err = br_multicast_eht_set_hosts_limit(p, nla_get_u32(tb[BRPA_MCAST_HOSTS_LIMIT]))))
		return err;
	if (tb[BRPA_MCAST_MAX_GROUPS])
		br_multicast_ngroups_set_max(&p->multicast_ctx, nla_get_u32(tb[BRPA_MCAST_MAX_GROUPS]));
	if (tb[BRPA_GROUP_FWD_MASK]) {
		u16 fwd_mask = nla_get_u16(tb[BRPA_GROUP_FWD_MASK]);
		// Pause frames are never forwarded.
		if (fwd_mask & (1u << 1))
			return -EINVAL;
		p->group_fwd_mask = fwd_mask;
	}
	if (tb[BRPA_BACKUP_PORT]) {
		struct net_device *backup_dev = nullptr;
		u32 ifindex = nla_get_u32(tb[BRPA_BACKUP_PORT]);
		if (ifindex) {
			backup_dev = __dev_get_by_index(dev_net(p->dev), (int)ifindex);
			if (!backup_dev)
				return -ENOENT;
		}
		if ((err = br_port_backup_change(p, backup_dev)))
			return err;
	}
	if (tb[BRPA_BACKUP_NHID])
		WRITE_ONCE(p->backup_nhid, nla_get_u32(tb[BRPA_BACKUP_NHID]));
	return 0;
}

static int br_put_timer(struct sk_buff *skb, int type, const struct timer_list *t, int pad)
{
	return nla_put_u64(skb, type, jiffies_to_clock_t(br_stp_timer_remaining(t)), pad);
}

int br_port_fill_attrs(struct sk_buff *skb, const struct net_bridge_port *p)
{
	u8 mode = !!(p->flags & BR_HAIRPIN_MODE);
	unsigned long f = p->flags;

	if (nla_put_u8(skb, BRPA_STATE, p->state) || nla_put_u16(skb, BRPA_PRIORITY, p->priority) ||
	    nla_put_u32(skb, BRPA_COST, p->path_cost) || nla_put_u8(skb, BRPA_HAIRPIN, mode) ||
	    nla_put_u8(skb, BRPA_BPDU_GUARD, !!(f & BR_BPDU_GUARD)) ||
	    nla_put_u8(skb, BRPA_ROOT_BLOCK, !!(f & BR_ROOT_BLOCK)) ||
	    nla_put_u8(skb, BRPA_FAST_LEAVE, !!(f & BR_MULTICAST_FAST_LEAVE)) ||
	    nla_put_u8(skb, BRPA_MCAST_TO_UCAST, !!(f & BR_MULTICAST_TO_UNICAST)) ||
	    nla_put_u8(skb, BRPA_LEARNING, !!(f & BR_LEARNING)) ||
	    nla_put_u8(skb, BRPA_UNICAST_FLOOD, !!(f & BR_FLOOD)) ||
	    nla_put_u8(skb, BRPA_MCAST_FLOOD, !!(f & BR_MCAST_FLOOD)) ||
	    nla_put_u8(skb, BRPA_BCAST_FLOOD, !!(f & BR_BCAST_FLOOD)) ||
	    nla_put_u8(skb, BRPA_PROXYARP, !!(f & BR_PROXYARP)) ||
	    nla_put_u8(skb, BRPA_PROXYARP_WIFI, !!(f & BR_PROXYARP_WIFI)) ||
	    nla_put(skb, BRPA_ROOT_ID, sizeof(struct bridge_id), &p->designated_root) ||
	    nla_put(skb, BRPA_BRIDGE_ID, sizeof(struct bridge_id), &p->designated_bridge) ||
	    nla_put_u16(skb, BRPA_DESIGNATED_PORT, p->designated_port) ||
	    nla_put_u16(skb, BRPA_DESIGNATED_COST, (u16)p->designated_cost) ||
	    nla_put_u16(skb, BRPA_ID, p->port_id) || nla_put_u16(skb, BRPA_NO, p->port_no) ||
	    nla_put_u8(skb, BRPA_TOPOLOGY_CHANGE_ACK, p->topology_change_ack) ||
	    nla_put_u8(skb, BRPA_CONFIG_PENDING, p->config_pending) ||
	    nla_put_u8(skb, BRPA_VLAN_TUNNEL, !!(f & BR_PORT_VLAN_TUNNEL)) ||
	    nla_put_u16(skb, BRPA_GROUP_FWD_MASK, p->group_fwd_mask) ||
	    nla_put_u8(skb, BRPA_NEIGH_SUPPRESS, !!(f & BR_NEIGH_SUPPRESS)) ||
	    // Ring and interconnect roles are not built: both always read 0.
	    nla_put_u8(skb, BRPA_RING_OPEN, 0) || nla_put_u8(skb, BRPA_IN_OPEN, 0) ||
	    nla_put_u8(skb, BRPA_ISOLATED, !!(f & BR_ISOLATED)) || nla_put_u8(skb, BRPA_LOCKED, !!(f & BR_PORT_LOCKED)) ||
	    nla_put_u8(skb, BRPA_MAB, !!(f & BR_PORT_MAB)) ||
	    nla_put_u8(skb, BRPA_NEIGH_VLAN_SUPPRESS, !!(f & BR_PORT_NEIGH_VLAN_SUPPRESS)) ||
	    nla_put_u8(skb, BRPA_BPDU_FILTER, !!(f & BR_BPDU_FILTER)))
		return -EMSGSIZE;

	if (br_put_timer(skb, BRPA_MESSAGE_AGE_TIMER, &p->message_age_timer, BRPA_PAD) ||
	    br_put_timer(skb, BRPA_FORWARD_DELAY_TIMER, &p->forward_delay_timer, BRPA_PAD) ||
	    br_put_timer(skb, BRPA_HOLD_TIMER, &p->hold_timer, BRPA_PAD))
		return -EMSGSIZE;
	// Multicast router mode, explicit-host tracking and the port's group count and limit.
	if (nla_put_u8(skb, BRPA_MCAST_ROUTER, br_multicast_port_router(p)) ||
	    nla_put_u32(skb, BRPA_MCAST_HOSTS_LIMIT, p->multicast_eht_hosts_limit) ||
	    nla_put_u32(skb, BRPA_MCAST_HOSTS_COUNT, p->multicast_eht_hosts_cnt) ||
	    nla_put_u32(skb, BRPA_MCAST_GROUPS, br_multicast_ngroups_get(&p->multicast_ctx)) ||
	    nla_put_u32(skb, BRPA_MCAST_MAX_GROUPS, br_multicast_ngroups_get_max(&p->multicast_ctx)))
		return -EMSGSIZE;

	struct net_bridge_port *backup = READ_ONCE(p->backup_port);
	if (backup && nla_put_u32(skb, BRPA_BACKUP_PORT, backup->dev->ifindex))
		return -EMSGSIZE;
	u32 nhid = READ_ONCE(p->backup_nhid);
	if (nhid && nla_put_u32(skb, BRPA_BACKUP_NHID, nhid))
		return -EMSGSIZE;
	return 0;
}

// What the port attributes of a notification may take.
#define BR_PORT_ATTRS_SIZE 348

/* ---- Bridge-family link messages ---- */

static struct net_bridge_vlan_group *br_link_vlgrp(const struct net_bridge_port *port, const struct net_device *dev)
{
	if (port)
		return rcu_dereference(port->vlgrp);
	return rcu_dereference(((struct net_bridge *)netdev_priv(dev))->vlgrp);
}

static u16 br_vlan_report_flags(const struct net_bridge_vlan_group *vg, const struct net_bridge_vlan *v)
{
	u16 flags = v->flags & VLINFO_UNTAGGED;
	if (v->vid == vg->pvid)
		flags |= VLINFO_PVID;
	return flags;
}

static int br_put_vlan_info(struct sk_buff *skb, u16 flags, u16 vid)
{
	struct bridge_vid_info vinfo = {flags, vid};
	return nla_put(skb, BRIDGE_SPEC_VLAN_INFO, sizeof(vinfo), &vinfo);
}

static int br_put_vlan_run(struct sk_buff *skb, u16 start, u16 end, u16 flags)
{
	if (start == end)
		return br_put_vlan_info(skb, flags, start);
	if (br_put_vlan_info(skb, flags | VLINFO_RANGE_BEGIN, start))
		return -EMSGSIZE;
	return br_put_vlan_info(skb, flags | VLINFO_RANGE_END, end);
}

// Walks the usable VLANs of a group as runs of consecutive ids with equal flags.
template <typename F> static int br_vlan_for_each_run(const struct net_bridge_vlan_group *vg, F emit)
{
	const struct net_bridge_vlan *v;
	u16 start = 0, last = 0, run_flags = 0;
	bool open = false;

	list_for_each_entry_rcu(v, &vg->sorted_list, list_node) {
		if (!br_vlan_should_use(v))
			continue;
		u16 flags = br_vlan_report_flags(vg, v);
		if (open && v->vid == last + 1 && flags == run_flags) {
			last = v->vid;
			continue;
		}
		if (open && emit(start, last, run_flags))
			return -EMSGSIZE;
		open = true;
		start = last = v->vid;
		run_flags = flags;
	}
	if (open && emit(start, last, run_flags))
		return -EMSGSIZE;
	return 0;
}

static int br_fill_vlan_list(struct sk_buff *skb, const struct net_bridge_vlan_group *vg, bool compressed)
{
	if (compressed)
		return br_vlan_for_each_run(vg, [skb](u16 s, u16 e, u16 f) { return br_put_vlan_run(skb, s, e, f); });

	const struct net_bridge_vlan *v;
	list_for_each_entry_rcu(v, &vg->sorted_list, list_node) {
		if (!br_vlan_should_use(v))
			continue;
		if (br_put_vlan_info(skb, br_vlan_report_flags(vg, v), v->vid))
			return -EMSGSIZE;
	}
	return 0;
}

#define BR_AF_FILTERS \
	(BR_FILTER_VLAN | BR_FILTER_VLAN_COMPRESSED | BR_FILTER_MRP | BR_FILTER_CFM_CONFIG | BR_FILTER_CFM_STATUS | \
	 BR_FILTER_MST)

int br_link_fill(struct sk_buff *skb, const struct net_bridge_port *port, u32 pid, u32 seq, int event,
		 unsigned int flags, u32 filter_mask, const struct net_device *dev)
{
	struct net_bridge *br = port ? port->br : (struct net_bridge *)netdev_priv(dev);
	u8 operstate = netif_running(dev) ? (u8)dev->operstate : (u8)OPER_DOWN;
	struct nlattr *af = nullptr;

	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ifinfomsg *hdr = (struct ifinfomsg *)nlmsg_data(nlh);
	hdr->ifi_family = RTNL_FAMILY_BRIDGE;
	hdr->ifi_pad = 0;
	hdr->ifi_type = dev->type;
	hdr->ifi_index = dev->ifindex;
	hdr->ifi_flags = dev_get_flags(dev);
	hdr->ifi_change = 0;

	if (nla_put_string(skb, LA_IFNAME, dev->name) || nla_put_u32(skb, LA_MASTER, br->dev->ifindex) ||
	    nla_put_u32(skb, LA_MTU, dev->mtu) || nla_put_u8(skb, LA_OPERSTATE, operstate) ||
	    (dev->addr_len && nla_put(skb, LA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, LA_LINK, (u32)dev_get_iflink(dev))))
		goto nla_put_failure;

	if (event == RTM_LINK_NEW && port) {
		struct nlattr *nest = nla_open_nest(skb, LA_PROTINFO);
		if (!nest || br_port_fill_attrs(skb, port) < 0)
			goto nla_put_failure;
		nla_close_nest(skb, nest);
	}

	if (filter_mask & BR_AF_FILTERS) {
		af = nla_open_plain_nest(skb, LA_AF_SPEC);
		if (!af)
			goto nla_put_failure;
	}
	if (filter_mask & (BR_FILTER_VLAN | BR_FILTER_VLAN_COMPRESSED)) {
		rcu_read_lock();
		struct net_bridge_vlan_group *vg = br_link_vlgrp(port, dev);
		int err = 0;
		if (vg && vg->usable_count) {
			err = br_fill_vlan_list(skb, vg, filter_mask & BR_FILTER_VLAN_COMPRESSED);
			if (!err && port && (port->flags & BR_PORT_VLAN_TUNNEL))
				err = br_vlan_tunnel_list_put(skb, vg);
		}
		rcu_read_unlock();
		if (err)
			goto nla_put_failure;
	}
	if ((filter_mask & BR_FILTER_MST) && br_opt_get(br, BR_OPTION_MST_ENABLED) && port) {
		rcu_read_lock();
		struct net_bridge_vlan_group *vg = rcu_dereference(port->vlgrp);
		int err = 0;
		if (vg && vg->usable_count) {
			struct nlattr *mst = nla_open_nest(skb, BRIDGE_SPEC_MST);
			if (!mst || br_mst_info_put(skb, vg))
				err = -EMSGSIZE;
			else
				nla_close_nest(skb, mst);
		}
		rcu_read_unlock();
		if (err)
			goto nla_put_failure;
	}
	if (af) {
		// Nothing inside: leave no empty nest behind.
		if (skb_tail_pointer(skb) - (unsigned char *)af > NLA_HDRLEN)
			nla_close_nest(skb, af);
		else
			nla_drop_nest(skb, af);
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

size_t br_link_af_size(const struct net_device *dev, u32 filter_mask)
{
	size_t n = 0;

	rcu_read_lock();
	struct net_bridge_vlan_group *vg = nullptr;
	if (netif_is_bridge_port(dev))
		vg = rcu_dereference(br_port_get_rcu(dev)->vlgrp);
	else if (netif_is_bridge_master(dev))
		vg = rcu_dereference(((struct net_bridge *)netdev_priv(dev))->vlgrp);
	if (vg) {
		if (filter_mask & BR_FILTER_VLAN_COMPRESSED)
			br_vlan_for_each_run(vg, [&n](u16 s, u16 e, u16) {
				n += s == e ? 1 : 2;
				return 0;
			});
		else if (filter_mask & BR_FILTER_VLAN)
			n = vg->usable_count;
	}
	size_t size = n * nla_total_size(sizeof(struct bridge_vid_info));
	if (vg && netif_is_bridge_port(dev)) {
		if (br_port_get_rcu(dev)->flags & BR_PORT_VLAN_TUNNEL)
			size += br_vlan_tunnel_list_size(vg);
		if (filter_mask & BR_FILTER_MST)
			size += br_mst_info_size(vg);
	}
	rcu_read_unlock();
	if ((filter_mask & BR_FILTER_CFM_STATUS) && netif_is_bridge_master(dev))
		size += 4;
	return size;
}

static size_t br_link_nlmsg_size(const struct net_device *dev, u32 filter_mask)
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(4) + nla_total_size(4) + nla_total_size(4) + nla_total_size(1) +
	       nla_total_size((int)br_link_af_size(dev, filter_mask)) + nla_total_size(BR_PORT_ATTRS_SIZE);
}

void br_link_notify_filtered(int event, struct net_bridge *br, struct net_bridge_port *port, u32 filter)
{
	if (WARN_ON(!port && !br))
		return;
	struct net_device *dev = port ? port->dev : br->dev;
	struct net_namespace *net = dev_net(dev);
	int err = -ENOBUFS;

	struct sk_buff *skb = nlmsg_new(br_link_nlmsg_size(dev, filter), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = br_link_fill(skb, port, 0, 0, event, 0, filter, dev);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_LINK, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_LINK, err);
}

void br_link_notify(int event, struct net_bridge *br, struct net_bridge_port *port)
{
	br_link_notify_filtered(event, br, port, BR_FILTER_VLAN_COMPRESSED);
}

int br_link_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask, int nlflags)
{
	struct net_bridge_port *port = br_port_get_rtnl(dev);

	if (!port &&
	    !(filter_mask & (BR_FILTER_VLAN | BR_FILTER_VLAN_COMPRESSED | BR_FILTER_MRP | BR_FILTER_CFM_CONFIG |
			     BR_FILTER_CFM_STATUS)))
		return 0;
	return br_link_fill(skb, port, pid, seq, RTM_LINK_NEW, (unsigned int)nlflags, filter_mask, dev);
}

static int br_link_afspec(struct net_bridge *br, struct net_bridge_port *p, struct nlattr *af_spec, int cmd,
			  bool *changed, struct netlink_ext_ack *extack)
{
	struct bridge_vid_info *range_start = nullptr;
	struct br_vlan_tunnel_req tunnel_last = {};
	struct nlattr *attr;
	int rem, err = 0;

	nla_for_each_nested(attr, af_spec, rem) {
		switch (nla_type(attr)) {
		case BRIDGE_SPEC_VLAN_INFO:
			if (nla_len(attr) != sizeof(struct bridge_vid_info))
				return -EINVAL;
			err = br_vlan_request_range(br, p, cmd, (struct bridge_vid_info *)nla_data(attr), &range_start,
						    changed, extack);
			break;
		case BRIDGE_SPEC_VLAN_TUNNEL_INFO: {
			// Only tunnel ports map VLANs to tunnel ids.
			if (!p || !(p->flags & BR_PORT_VLAN_TUNNEL))
				return -EINVAL;
			struct br_vlan_tunnel_req curr;
			err = br_vlan_tunnel_parse(attr, &curr);
			if (err)
				return err;
			err = br_vlan_tunnel_process(br, p, cmd, &curr, &tunnel_last, changed);
			break;
		}
		case BRIDGE_SPEC_MRP:
		case BRIDGE_SPEC_CFM:
			return -EOPNOTSUPP;
		case BRIDGE_SPEC_MST:
			if (cmd != RTM_SETLINK || !p) {
				nl_set_err_msg(extack, !p ? "MST states can only be set on bridge ports"
							  : "MST states can only be set through RTM_SETLINK");
				return -EINVAL;
			}
			err = br_mst_process(p, attr, extack);
			break;
		default:
			break;
		}
		if (err)
			return err;
	}
	return err;
}

static struct nlattr *br_link_find_attr(struct nlmsghdr *nlh, int type)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
		return nullptr;
	return nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)), nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)),
			type);
}

int br_link_setlink(struct net_device *dev, struct nlmsghdr *nlh, u16, struct netlink_ext_ack *extack)
{
	struct nlattr *protinfo = br_link_find_attr(nlh, LA_PROTINFO);
	struct nlattr *af_spec = br_link_find_attr(nlh, LA_AF_SPEC);
	struct net_bridge_port *p;
	struct net_bridge *br;
	bool changed = false;
	int err = 0;

	if (!protinfo && !af_spec)
		return 0;
	p = br_port_get_rtnl(dev);
	if (!p && !af_spec)
		return -EINVAL;
	if (!p && !netif_is_bridge_master(dev))
		return -EINVAL;
	br = p ? p->br : (struct net_bridge *)netdev_priv(dev);

	if (p && protinfo) {
		if (protinfo->nla_type & NLA_F_NESTED) {
			struct nlattr *tb[BRPA_MAX + 1];
			err = __nla_parse(tb, BRPA_MAX, (struct nlattr *)nla_data(protinfo), nla_len(protinfo),
					  br_port_policy, NL_VALIDATE_LIBERAL, extack);
			if (err)
				return err;
			spin_lock_bh(&br->lock);
			err = br_port_apply_attrs(p, tb, extack);
			spin_unlock_bh(&br->lock);
		} else {
			// The old form: one state byte.
			if (nla_len(protinfo) < 1)
				return -EINVAL;
			spin_lock_bh(&br->lock);
			err = br_port_state_set(p, br_nla_u8(protinfo));
			spin_unlock_bh(&br->lock);
		}
		if (err)
			return err;
		changed = true;
	}
	if (af_spec)
		err = br_link_afspec(br, p, af_spec, RTM_SETLINK, &changed, extack);
	if (changed)
		br_link_notify(RTM_LINK_NEW, br, p);
	return err;
}

int br_link_dellink(struct net_device *dev, struct nlmsghdr *nlh, u16)
{
	struct nlattr *af_spec = br_link_find_attr(nlh, LA_AF_SPEC);
	struct net_bridge_port *p;
	bool changed = false;

	if (!af_spec)
		return 0;
	p = br_port_get_rtnl(dev);
	if (!p && !netif_is_bridge_master(dev))
		return -EINVAL;
	struct net_bridge *br = p ? p->br : (struct net_bridge *)netdev_priv(dev);
	int err = br_link_afspec(br, p, af_spec, RTM_LINK_DEL, &changed, nullptr);
	// User space expects a new-link message for VLAN deletions too.
	if (changed)
		br_link_notify(RTM_LINK_NEW, br, p);
	return err;
}

/* ---- The link kind ---- */

static int br_link_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *)
{
	if (tb[LA_ADDRESS]) {
		if (nla_len(tb[LA_ADDRESS]) != ETH_ADDR_LEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[LA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	if (!data)
		return 0;
	if (data[BRA_VLAN_PROTOCOL]) {
		__be16 proto;
		memcpy(&proto, nla_data(data[BRA_VLAN_PROTOCOL]), sizeof(proto));
		if (proto != htons(ETHERTYPE_8021Q) && proto != htons(ETHERTYPE_8021AD))
			return -EPROTONOSUPPORT;
	}
	if (data[BRA_VLAN_DEFAULT_PVID] && nla_get_u16(data[BRA_VLAN_DEFAULT_PVID]) >= VLAN_VID_MASK)
		return -EINVAL;
	return 0;
}

static int br_set_group_addr(struct net_bridge *br, const struct nlattr *attr)
{
	static const u8 base[5] = {0x01, 0x80, 0xC2, 0x00, 0x00};
	const u8 *addr = (const u8 *)nla_data(attr);

	if (nla_len(attr) != ETH_ADDR_LEN || memcmp(addr, base, sizeof(base)) || addr[5] > 0x0f)
		return -EINVAL;
	// Pause frames, bonding and 802.1X stay link-local.
	if (addr[5] == 1 || addr[5] == 2 || addr[5] == 3)
		return -EINVAL;
	spin_lock_bh(&br->lock);
	memcpy(br->group_addr, addr, ETH_ADDR_LEN);
	spin_unlock_bh(&br->lock);
	br_opt_toggle(br, BR_OPTION_GROUP_ADDR_SET, true);
	br_vlan_update_fwd_mask(br);
	return 0;
}

static int br_mcast_store(struct net_bridge *br, struct nlattr *data[], int type, enum br_mcast_setting which,
			  bool interval)
{
	if (!data[type])
		return 0;
	unsigned long v = interval ? clock_t_to_jiffies((unsigned long)br_nla_u64(data[type])) : nla_get_u32(data[type]);
	return br_multicast_store_setting(br, which, v);
}

static int br_link_changelink(struct net_device *brdev, struct nlattr *[], struct nlattr *data[],
			      struct netlink_ext_ack *extack)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(brdev);
	int err;

	if (!data)
		return 0;
	if (data[BRA_FORWARD_DELAY] && (err = br_stp_set_fwd_delay(br, nla_get_u32(data[BRA_FORWARD_DELAY]))))
		return err;
	if (data[BRA_HELLO_TIME] && (err = br_stp_set_hello(br, nla_get_u32(data[BRA_HELLO_TIME]))))
		return err;
	if (data[BRA_MAX_AGE] && (err = br_stp_set_maxage(br, nla_get_u32(data[BRA_MAX_AGE]))))
		return err;
	if (data[BRA_AGEING_TIME] && (err = br_stp_set_ageing(br, nla_get_u32(data[BRA_AGEING_TIME]))))
		return err;
	if (data[BRA_STP_STATE] && (err = br_stp_set_mode(br, nla_get_u32(data[BRA_STP_STATE]), extack)))
		return err;
	if (data[BRA_PRIORITY])
		br_stp_set_bridge_prio(br, nla_get_u16(data[BRA_PRIORITY]));
	if (data[BRA_VLAN_FILTERING] &&
	    (err = br_vlan_filtering_set(br, br_nla_u8(data[BRA_VLAN_FILTERING]), extack)))
		return err;
	if (data[BRA_VLAN_PROTOCOL]) {
		__be16 proto;
		memcpy(&proto, nla_data(data[BRA_VLAN_PROTOCOL]), sizeof(proto));
		if ((err = br_vlan_proto_set(br, proto, extack)))
			return err;
	}
	if (data[BRA_VLAN_DEFAULT_PVID] &&
	    (err = br_vlan_default_pvid_apply(br, nla_get_u16(data[BRA_VLAN_DEFAULT_PVID]), extack)))
		return err;
	if (data[BRA_VLAN_STATS_ENABLED] &&
	    (err = br_vlan_stats_set(br, br_nla_u8(data[BRA_VLAN_STATS_ENABLED]), extack)))
		return err;
	if (data[BRA_VLAN_STATS_PER_PORT] &&
	    (err = br_vlan_stats_per_port_set(br, br_nla_u8(data[BRA_VLAN_STATS_PER_PORT]), extack)))
		return err;
	if (data[BRA_GROUP_FWD_MASK]) {
		u16 fwd_mask = nla_get_u16(data[BRA_GROUP_FWD_MASK]);
		// STP, pause frames and bonding are never forwarded.
		if (fwd_mask & 0x7)
			return -EINVAL;
		br->group_fwd_mask = fwd_mask;
	}
	if (data[BRA_GROUP_ADDR] && (err = br_set_group_addr(br, data[BRA_GROUP_ADDR])))
		return err;
	if (data[BRA_FDB_FLUSH]) {
		struct br_fdb_flush_desc desc = {};
		desc.flags_mask = 1UL << BR_FDB_FLAG_STATIC;
		br_fdb_flush_matching(br, &desc);
	}
	if (data[BRA_MCAST_ROUTER] && (err = br_multicast_set_router(br, br_nla_u8(data[BRA_MCAST_ROUTER]))))
		return err;
	if (data[BRA_MCAST_SNOOPING] &&
	    (err = br_multicast_toggle(br, br_nla_u8(data[BRA_MCAST_SNOOPING]), extack)))
		return err;
	if (data[BRA_MCAST_QUERY_USE_IFADDR])
		br_opt_toggle(br, BR_OPTION_MULTICAST_QUERY_USE_IFADDR, br_nla_u8(data[BRA_MCAST_QUERY_USE_IFADDR]));
	if (data[BRA_MCAST_QUERIER] && (err = br_multicast_set_querier(br, br_nla_u8(data[BRA_MCAST_QUERIER]))))
		return err;
	if (data[BRA_MCAST_HASH_ELASTICITY])
		pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", br->dev->name, 16u);
	if ((err = br_mcast_store(br, data, BRA_MCAST_HASH_MAX, BR_MCAST_HASH_MAX, false)) ||
	    (err = br_mcast_store(br, data, BRA_MCAST_LAST_MEMBER_COUNT, BR_MCAST_LAST_MEMBER_COUNT, false)) ||
	    (err = br_mcast_store(br, data, BRA_MCAST_STARTUP_QUERY_COUNT, BR_MCAST_STARTUP_QUERY_COUNT, false)) ||
	    (err = br_mcast_store(br, data, BRA_MCAST_LAST_MEMBER_INTVL, BR_MCAST_LAST_MEMBER_INTERVAL, true)) ||
	    (err = br_mcast_store(br, data, BRA_MCAST_MEMBERSHIP_INTVL, BR_MCAST_MEMBERSHIP_INTERVAL, true)) ||
	    (err = br_mcast_store(br, data, BRA_MCAST_QUERIER_INTVL, BR_MCAST_QUERIER_INTERVAL, true)))
		return err;
	if (data[BRA_MCAST_QUERY_INTVL] &&
	    (err = br_multicast_set_query_intvl(br, (unsigned long)br_nla_u64(data[BRA_MCAST_QUERY_INTVL]))))
		return err;
	if ((err = br_mcast_store(br, data, BRA_MCAST_QUERY_RESPONSE_INTVL, BR_MCAST_QUERY_RESPONSE_INTERVAL, true)))
		return err;
	if (data[BRA_MCAST_STARTUP_QUERY_INTVL] &&
	    (err = br_multicast_set_startup_query_intvl(
		     br, (unsigned long)br_nla_u64(data[BRA_MCAST_STARTUP_QUERY_INTVL]))))
		return err;
	if (data[BRA_MCAST_STATS_ENABLED])
		br_opt_toggle(br, BR_OPTION_MULTICAST_STATS_ENABLED, br_nla_u8(data[BRA_MCAST_STATS_ENABLED]));
	if (data[BRA_MCAST_IGMP_VERSION] &&
	    (err = br_multicast_set_igmp_version(br, br_nla_u8(data[BRA_MCAST_IGMP_VERSION]))))
		return err;
	if (data[BRA_MCAST_MLD_VERSION] &&
	    (err = br_multicast_set_mld_version(br, br_nla_u8(data[BRA_MCAST_MLD_VERSION]))))
		return err;
	if (data[BRA_NF_CALL_IPTABLES])
		br_opt_toggle(br, BR_OPTION_NF_CALL_IPTABLES, br_nla_u8(data[BRA_NF_CALL_IPTABLES]));
	if (data[BRA_NF_CALL_IP6TABLES])
		br_opt_toggle(br, BR_OPTION_NF_CALL_IP6TABLES, br_nla_u8(data[BRA_NF_CALL_IP6TABLES]));
	if (data[BRA_NF_CALL_ARPTABLES])
		br_opt_toggle(br, BR_OPTION_NF_CALL_ARPTABLES, br_nla_u8(data[BRA_NF_CALL_ARPTABLES]));
	if (data[BRA_MULTI_BOOLOPT]) {
		struct br_boolopt_multi bm;
		if (nla_len(data[BRA_MULTI_BOOLOPT]) != sizeof(bm))
			return -EINVAL;
		memcpy(&bm, nla_data(data[BRA_MULTI_BOOLOPT]), sizeof(bm));
		if ((err = br_boolopt_multi_set(br, &bm, extack)))
			return err;
	}
	return 0;
}

static int br_link_newlink(struct net_namespace *, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			   struct netlink_ext_ack *extack)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	int err = register_netdevice(dev);

	if (err)
		return err;
	if (tb[LA_ADDRESS]) {
		spin_lock_bh(&br->lock);
		br_stp_set_bridge_addr(br, (const u8 *)nla_data(tb[LA_ADDRESS]));
		spin_unlock_bh(&br->lock);
	}
	err = br_link_changelink(dev, tb, data, extack);
	if (err) {
		LIST_HEAD(kill);
		br_bridge_delete(dev, &kill);
		unregister_netdevice_many(&kill);
	}
	return err;
}

static void br_link_dellink_kind(struct net_device *dev, struct list_head *head) { br_bridge_delete(dev, head); }

static u16 br_id_prio(const struct bridge_id *id) { return (u16)(id->prio[0] << 8 | id->prio[1]); }

static size_t br_link_get_size(const struct net_device *)
{
	return nla_total_size(4) * 5 +	       /* forward delay, hello, max age, ageing, STP state */
	       nla_total_size(2) * 4 +	       /* priority, VLAN protocol, group mask, default pvid */
	       nla_total_size(1) * 12 +	       /* VLAN and multicast switches, netfilter switches, flags */
	       nla_total_size(sizeof(struct bridge_id)) * 2 + nla_total_size(2) + nla_total_size(4) +
	       nla_total_size(1) * 2 +	       /* topology change, detected */
	       br_nla_total_size_64bit(8) * 4 +   /* the four timers */
	       nla_total_size(ETH_ADDR_LEN) + nla_total_size(sizeof(struct br_boolopt_multi)) +
	       nla_total_size(4) * 4 +	       /* elasticity, hash max, the two counts */
	       nla_total_size(0) +	       /* querier state nest */
	       br_nla_total_size_64bit(8) * 6 +   /* the six intervals */
	       nla_total_size(1) * 2;	       /* IGMP and MLD versions */
}

static int br_link_fill_info(struct sk_buff *skb, const struct net_device *brdev)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(brdev);
	struct br_boolopt_multi bm;

	br_boolopt_multi_read(br, &bm);
	if (br_put_timer(skb, BRA_HELLO_TIMER, &br->hello_timer, BRA_PAD) ||
	    br_put_timer(skb, BRA_TCN_TIMER, &br->tcn_timer, BRA_PAD) ||
	    br_put_timer(skb, BRA_TOPOLOGY_CHANGE_TIMER, &br->topology_change_timer, BRA_PAD) ||
	    br_put_timer(skb, BRA_GC_TIMER, &br->gc_work.timer, BRA_PAD) ||
	    nla_put_u32(skb, BRA_FORWARD_DELAY, (u32)jiffies_to_clock_t(br->forward_delay)) ||
	    nla_put_u32(skb, BRA_HELLO_TIME, (u32)jiffies_to_clock_t(br->hello_time)) ||
	    nla_put_u32(skb, BRA_MAX_AGE, (u32)jiffies_to_clock_t(br->max_age)) ||
	    nla_put_u32(skb, BRA_AGEING_TIME, (u32)jiffies_to_clock_t(br->ageing_time)) ||
	    nla_put_u32(skb, BRA_STP_STATE, (u32)br->stp_state) ||
	    nla_put_u16(skb, BRA_PRIORITY, br_id_prio(&br->bridge_id)) ||
	    nla_put_u8(skb, BRA_VLAN_FILTERING, br_opt_get(br, BR_OPTION_VLAN_ENABLED)) ||
	    nla_put_u16(skb, BRA_GROUP_FWD_MASK, br->group_fwd_mask) ||
	    nla_put(skb, BRA_BRIDGE_ID, sizeof(struct bridge_id), &br->bridge_id) ||
	    nla_put(skb, BRA_ROOT_ID, sizeof(struct bridge_id), &br->designated_root) ||
	    nla_put_u16(skb, BRA_ROOT_PORT, br->root_port) || nla_put_u32(skb, BRA_ROOT_PATH_COST, br->root_path_cost) ||
	    nla_put_u8(skb, BRA_TOPOLOGY_CHANGE, br->topology_change) ||
	    nla_put_u8(skb, BRA_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
	    nla_put(skb, BRA_GROUP_ADDR, ETH_ADDR_LEN, br->group_addr) ||
	    nla_put(skb, BRA_MULTI_BOOLOPT, sizeof(bm), &bm) ||
	    nla_put(skb, BRA_VLAN_PROTOCOL, sizeof(br->vlan_proto), &br->vlan_proto) ||
	    nla_put_u16(skb, BRA_VLAN_DEFAULT_PVID, br->default_pvid) ||
	    nla_put_u8(skb, BRA_VLAN_STATS_ENABLED, br_opt_get(br, BR_OPTION_VLAN_STATS_ENABLED)) ||
	    nla_put_u8(skb, BRA_VLAN_STATS_PER_PORT, br_opt_get(br, BR_OPTION_VLAN_STATS_PER_PORT)))
		return -EMSGSIZE;

	if (nla_put_u8(skb, BRA_MCAST_ROUTER, (u8)br_multicast_setting(br, BR_MCAST_ROUTER)) ||
	    nla_put_u8(skb, BRA_MCAST_SNOOPING, br_opt_get(br, BR_OPTION_MULTICAST_ENABLED)) ||
	    nla_put_u8(skb, BRA_MCAST_QUERY_USE_IFADDR, br_opt_get(br, BR_OPTION_MULTICAST_QUERY_USE_IFADDR)) ||
	    nla_put_u8(skb, BRA_MCAST_QUERIER, (u8)br_multicast_setting(br, BR_MCAST_QUERIER)) ||
	    nla_put_u8(skb, BRA_MCAST_STATS_ENABLED, br_opt_get(br, BR_OPTION_MULTICAST_STATS_ENABLED)) ||
	    nla_put_u32(skb, BRA_MCAST_HASH_ELASTICITY, 16) ||
	    nla_put_u32(skb, BRA_MCAST_HASH_MAX, (u32)br_multicast_setting(br, BR_MCAST_HASH_MAX)) ||
	    nla_put_u32(skb, BRA_MCAST_LAST_MEMBER_COUNT, (u32)br_multicast_setting(br, BR_MCAST_LAST_MEMBER_COUNT)) ||
	    nla_put_u32(skb, BRA_MCAST_STARTUP_QUERY_COUNT,
			(u32)br_multicast_setting(br, BR_MCAST_STARTUP_QUERY_COUNT)) ||
	    nla_put_u8(skb, BRA_MCAST_IGMP_VERSION, (u8)br_multicast_setting(br, BR_MCAST_IGMP_VERSION)))
		return -EMSGSIZE;
	if (br_multicast_dump_querier_state(skb, &br->multicast_ctx, BRA_MCAST_QUERIER_STATE))
		return -EMSGSIZE;
	if (nla_put_u8(skb, BRA_MCAST_MLD_VERSION, (u8)br_multicast_setting(br, BR_MCAST_MLD_VERSION)))
		return -EMSGSIZE;

	static const struct {
		u8 type;
		enum br_mcast_setting which;
	} intervals[] = {
		{BRA_MCAST_LAST_MEMBER_INTVL, BR_MCAST_LAST_MEMBER_INTERVAL},
		{BRA_MCAST_MEMBERSHIP_INTVL, BR_MCAST_MEMBERSHIP_INTERVAL},
		{BRA_MCAST_QUERIER_INTVL, BR_MCAST_QUERIER_INTERVAL},
		{BRA_MCAST_QUERY_INTVL, BR_MCAST_QUERY_INTERVAL},
		{BRA_MCAST_QUERY_RESPONSE_INTVL, BR_MCAST_QUERY_RESPONSE_INTERVAL},
		{BRA_MCAST_STARTUP_QUERY_INTVL, BR_MCAST_STARTUP_QUERY_INTERVAL},
	};
	for (const auto &iv : intervals)
		if (nla_put_u64(skb, iv.type, jiffies_to_clock_t(br_multicast_setting(br, iv.which)), BRA_PAD))
			return -EMSGSIZE;
	if (nla_put_u8(skb, BRA_NF_CALL_IPTABLES, br_opt_get(br, BR_OPTION_NF_CALL_IPTABLES)) ||
	    nla_put_u8(skb, BRA_NF_CALL_IP6TABLES, br_opt_get(br, BR_OPTION_NF_CALL_IP6TABLES)) ||
	    nla_put_u8(skb, BRA_NF_CALL_ARPTABLES, br_opt_get(br, BR_OPTION_NF_CALL_ARPTABLES)))
		return -EMSGSIZE;
	return 0;
}

static int br_link_slave_changelink(struct net_device *brdev, struct net_device *dev, struct nlattr *[],
				    struct nlattr *data[], struct netlink_ext_ack *extack)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(brdev);
	struct net_bridge_port *p = br_port_get_rtnl(dev);

	if (!data || !p)
		return 0;
	spin_lock_bh(&br->lock);
	int err = br_port_apply_attrs(p, data, extack);
	spin_unlock_bh(&br->lock);
	return err;
}

static size_t br_link_slave_size(const struct net_device *, const struct net_device *) { return BR_PORT_ATTRS_SIZE; }

static int br_link_fill_slave_info(struct sk_buff *skb, const struct net_device *, const struct net_device *dev)
{
	return br_port_fill_attrs(skb, br_port_get_rtnl(dev));
}

/* ---- Extended statistics ---- */

static size_t br_link_xstats_size(const struct net_device *dev, int kind)
{
	struct net_bridge_vlan_group *vg = nullptr;
	size_t n = 0, base;
	struct net_bridge_vlan *v;

	if (kind == BRX_KIND_BRIDGE) {
		vg = ((struct net_bridge *)netdev_priv(dev))->vlgrp;
		base = 248;
	} else if (kind == BRX_KIND_PORT) {
		struct net_bridge_port *p = br_port_get_rtnl(dev);
		if (!p)
			return 0;
		vg = p->vlgrp;
		base = 300;
	} else {
		return 0;
	}
	if (vg)
		list_for_each_entry(v, &vg->sorted_list, list_node)
			n++;
	return base + 44 * n;
}

// The multicast snooping counters, summed over the processors.
#define BR_MCAST_XSTATS_SIZE 240

static int br_link_fill_xstats(struct sk_buff *skb, const struct net_device *dev, int *prividx, int kind)
{
	struct net_bridge_vlan_group *vg = nullptr;
	struct net_bridge_port *p = nullptr;
	struct net_bridge_vlan *v;
	int count = 0;

	if (kind == BRX_KIND_BRIDGE) {
		vg = ((struct net_bridge *)netdev_priv(dev))->vlgrp;
	} else if (kind == BRX_KIND_PORT) {
		p = br_port_get_rtnl(dev);
		if (!p)
			return 0;
		vg = p->vlgrp;
	} else {
		return -EINVAL;
	}

	struct nlattr *nest = nla_open_plain_nest(skb, BRX_STATS);
	if (!nest)
		return -EMSGSIZE;
	if (vg) {
		list_for_each_entry(v, &vg->sorted_list, list_node) {
			if (++count < *prividx)
				continue;
			struct br_vlan_stats sum = {};
			struct br_vlan_xstats vx = {};
			br_vlan_stats_sum(v, &sum);
			vx.rx_bytes = sum.rx_bytes;
			vx.rx_packets = sum.rx_packets;
			vx.tx_bytes = sum.tx_bytes;
			vx.tx_packets = sum.tx_packets;
			vx.vid = v->vid;
			vx.flags = v->flags;
			if (v->vid == vg->pvid)
				vx.flags |= VLINFO_PVID;
			if (nla_put_64bit(skb, BRX_VLAN, sizeof(vx), &vx, BRX_PAD))
				goto nla_put_failure;
		}
	}
	if (count + 1 >= *prividx) {
		struct nlattr *mc = nla_reserve_64bit(skb, BRX_MCAST, BR_MCAST_XSTATS_SIZE, BRX_PAD);
		if (!mc)
			goto nla_put_failure;
		static_assert(sizeof(struct br_mcast_stats) == BR_MCAST_XSTATS_SIZE);
		br_multicast_get_stats(p ? p->br : (struct net_bridge *)netdev_priv(dev), p, (struct br_mcast_stats *)nla_data(mc));
	}
	if (p) {
		struct br_stp_xstats stp;
		spin_lock_bh(&p->br->lock);
		stp = p->stp_xstats;
		spin_unlock_bh(&p->br->lock);
		if (nla_put_64bit(skb, BRX_STP, sizeof(stp), &stp, BRX_PAD))
			goto nla_put_failure;
	}
	nla_close_nest(skb, nest);
	*prividx = 0;
	return 0;

nla_put_failure:
	nla_close_nest(skb, nest);
	*prividx = count;
	return -EMSGSIZE;
}

static struct rtnl_link_ops br_link_ops = {
	.kind = "bridge",
	.priv_size = sizeof(struct net_bridge),
	.setup = br_device_setup,
	.maxtype = BRA_MAX,
	.policy = br_policy_tbl.p,
	.validate = br_link_validate,
	.newlink = br_link_newlink,
	.changelink = br_link_changelink,
	.dellink = br_link_dellink_kind,
	.get_size = br_link_get_size,
	.fill_info = br_link_fill_info,
	.slave_maxtype = BRPA_MAX,
	.slave_policy = br_port_policy_tbl.p,
	.slave_changelink = br_link_slave_changelink,
	.get_slave_size = br_link_slave_size,
	.fill_slave_info = br_link_fill_slave_info,
	.get_linkxstats_size = br_link_xstats_size,
	.fill_linkxstats = br_link_fill_xstats,
};

static struct rtnl_af_ops br_af_ops = {
	.family = RTNL_FAMILY_BRIDGE,
	.get_link_af_size = br_link_af_size,
};

int br_netlink_init(void)
{
	rtnl_af_register(&br_af_ops);
	int err = rtnl_link_register(&br_link_ops);
	if (err)
		rtnl_af_unregister(&br_af_ops);
	return err;
}

void br_netlink_fini(void)
{
	rtnl_af_unregister(&br_af_ops);
	rtnl_link_unregister(&br_link_ops);
}

/* ---- VLAN-range request helpers ---- */
// One VLAN of a set-link, delete-link or VLAN request, and the ranges of
// them with the announcements of the VLANs that changed.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/netlink.h>
#include <uapi/rtnetlink.h>

int br_vlan_request_apply(struct net_bridge *br, struct net_bridge_port *p, int cmd, struct bridge_vid_info *vinfo,
			  bool *changed, struct netlink_ext_ack *extack)
{
	// Range and options-only bits describe the request, never the entry.
	u16 flags = vinfo->flags & ~(VLINFO_RANGE_BEGIN | VLINFO_RANGE_END | VLINFO_ONLY_OPTS);
	bool curr_change = false;
	int err = 0;

	switch (cmd) {
	case RTM_SETLINK:
		if (p) {
			err = br_vlan_port_add(p, vinfo->vid, flags, &curr_change, extack);
		} else {
			vinfo->flags |= VLINFO_BRENTRY;
			err = br_vlan_bridge_add(br, vinfo->vid, flags | VLINFO_BRENTRY, &curr_change, extack);
		}
		if (curr_change)
			*changed = true;
		break;
	case RTM_LINK_DEL:
		if (p) {
			if (!br_vlan_port_del(p, vinfo->vid))
				*changed = true;
			if ((vinfo->flags & VLINFO_MASTER) && !br_vlan_bridge_del(p->br, vinfo->vid))
				*changed = true;
		} else if (!br_vlan_bridge_del(br, vinfo->vid)) {
			*changed = true;
		}
		break;
	}
	return err;
}

int br_vlan_request_range(struct net_bridge *br, struct net_bridge_port *p, int cmd, struct bridge_vid_info *vinfo,
			  struct bridge_vid_info **open_start, bool *changed, struct netlink_ext_ack *extack)
{
	int rtm_cmd = cmd == RTM_SETLINK ? RTM_NEWVLAN : cmd == RTM_LINK_DEL ? RTM_DELVLAN : 0;
	bool curr_change = false;
	int err;

	if (!br_vlan_valid_id(vinfo->vid)) {
		nl_set_err_msg(extack, "bridge: Vlan id is invalid");
		return -EINVAL;
	}
	if (vinfo->flags & VLINFO_RANGE_BEGIN) {
		if (vinfo->flags & VLINFO_PVID) {
			nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
			return -EINVAL;
		}
		if (*open_start) {
			nl_set_err_msg(extack, "bridge: Found a new vlan range start while processing one");
			return -EINVAL;
		}
		*open_start = vinfo;
		return 0;
	}
	if (*open_start) {
		struct bridge_vid_info tmp = **open_start;
		u16 run_start = 0;
		u32 v;

		if (vinfo->flags & VLINFO_PVID) {
			nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
			return -EINVAL;
		}
		if (!(vinfo->flags & VLINFO_RANGE_END)) {
			nl_set_err_msg(extack, "bridge: Vlan range end flag is missing");
			return -EINVAL;
		}
		if (vinfo->vid <= tmp.vid) {
			nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
			return -EINVAL;
		}
		err = 0;
		for (v = tmp.vid; v <= vinfo->vid; v++) {
			struct bridge_vid_info one = tmp;
			one.vid = (u16)v;
			curr_change = false;
			err = br_vlan_request_apply(br, p, cmd, &one, &curr_change, extack);
			if (err)
				break;
			if (curr_change) {
				*changed = true;
				if (!run_start)
					run_start = (u16)v;
			} else if (run_start) {
				if (rtm_cmd)
					br_vlan_notify_change(br, p, run_start, (u16)(v - 1), rtm_cmd);
				run_start = 0;
			}
			cond_resched();
		}
		if (run_start && rtm_cmd)
			br_vlan_notify_change(br, p, run_start, (u16)(v - 1), rtm_cmd);
		*open_start = nullptr;
		return err;
	}
	err = br_vlan_request_apply(br, p, cmd, vinfo, &curr_change, extack);
	if (curr_change) {
		*changed = true;
		if (rtm_cmd)
			br_vlan_notify_change(br, p, vinfo->vid, 0, rtm_cmd);
	}
	return err;
}
