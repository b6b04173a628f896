// VLAN-to-tunnel-id mapping on ports whose device is a collect-metadata
// tunnel: untagged frames that arrive with a mapped tunnel id enter the
// bridge in its VLAN, frames of a mapped VLAN leave untagged with tunnel
// metadata carrying the id, and link messages set and report the mappings.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <net/dst_metadata.h>
#include <net/ip_tunnels.h>
#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/rtnetlink.h>

static int br_vlan_tunnel_cmp(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct net_bridge_vlan *v = (const struct net_bridge_vlan *)ptr;
	__be64 key;
	memcpy(&key, arg->key, sizeof(key));
	return v->tunnel_id != key;
}

static const struct rhashtable_params br_vlan_tunnel_rht_params = {
	.nelem_hint = 3,
	.key_len = sizeof(__be64),
	.key_offset = offsetof(struct net_bridge_vlan, tunnel_id),
	.head_offset = offsetof(struct net_bridge_vlan, tunnel_node),
	.automatic_shrinking = true,
	.obj_cmpfn = br_vlan_tunnel_cmp,
};

int br_vlan_tunnel_table_init(struct net_bridge_vlan_group *vg)
{
	return rhashtable_init(&vg->tunnel_table, &br_vlan_tunnel_rht_params);
}

void br_vlan_tunnel_table_destroy(struct net_bridge_vlan_group *vg) { rhashtable_destroy(&vg->tunnel_table); }

// Metadata that makes the tunnel device encapsulate with this key; with a
// next-hop id for frames that leave through a backup port.
static struct metadata_dst *br_vlan_tunnel_md(__be64 tun_id, u32 nhid)
{
	struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
	if (!md)
		return nullptr;
	struct ip_tunnel_info *info = &md->u.tun_info;
	info->key.tun_id = tun_id;
	info->key.tun_flags = TUNNEL_KEY;
	info->key.nhid = nhid;
	info->mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE;
	info->options_len = 0;
	return md;
}

static struct metadata_dst *br_vlan_tunnel_dst(const struct net_bridge_vlan *v)
{
	return (struct metadata_dst *)rcu_dereference_raw(v->tunnel_dst);
}

int br_vlan_tunnel_add(struct net_bridge_port *p, u16 vid, u32 tun_id)
{
	ASSERT_RTNL();
	struct net_bridge_vlan_group *vg = p->vlgrp;
	struct net_bridge_vlan *v = br_vlan_find(vg, vid);
	if (!v)
		return -EINVAL;
	if (br_vlan_tunnel_dst(v))
		return -EEXIST;
	// Id 0 means "no mapping" in the entry: it cannot be a mapping itself.
	if (!tun_id)
		return -EINVAL;
	__be64 key = cpu_to_be64((u64)tun_id);
	struct metadata_dst *md = br_vlan_tunnel_md(key, 0);
	if (!md)
		return -EINVAL;
	rcu_assign_pointer(v->tunnel_dst, (void *)md);
	v->tunnel_id = key;
	int err = rhashtable_lookup_insert_fast(&vg->tunnel_table, &v->tunnel_node, br_vlan_tunnel_rht_params);
	if (err) {
		v->tunnel_id = 0;
		RCU_INIT_POINTER(v->tunnel_dst, nullptr);
		dst_release(&md->dst);
		return err;
	}
	return 0;
}

void br_vlan_tunnel_unmap(struct net_bridge_vlan_group *vg, struct net_bridge_vlan *v)
{
	struct metadata_dst *md = br_vlan_tunnel_dst(v);
	if (!md)
		return;
	rhashtable_remove_fast(&vg->tunnel_table, &v->tunnel_node, br_vlan_tunnel_rht_params);
	v->tunnel_id = 0;
	RCU_INIT_POINTER(v->tunnel_dst, nullptr);
	// Frames that still hold the metadata keep it until they are gone.
	dst_release(&md->dst);
}

int br_vlan_tunnel_del(struct net_bridge_port *p, u16 vid)
{
	ASSERT_RTNL();
	struct net_bridge_vlan *v = br_vlan_find(p->vlgrp, vid);
	if (!v)
		return -ENOENT;
	br_vlan_tunnel_unmap(p->vlgrp, v);
	return 0;
}

void br_vlan_tunnel_flush(struct net_bridge_port *p)
{
	ASSERT_RTNL();
	struct net_bridge_vlan_group *vg = p->vlgrp;
	struct net_bridge_vlan *v;
	if (!vg)
		return;
	list_for_each_entry(v, &vg->sorted_list, list_node)
		br_vlan_tunnel_unmap(vg, v);
}

/* ---- Frame path ---- */

void br_vlan_tunnel_ingress(const struct net_bridge_port *p, struct sk_buff *skb)
{
	struct net_bridge_vlan_group *vg = rcu_dereference(p->vlgrp);
	if (!vg)
		return;
	const struct ip_tunnel_info *tinfo = skb_tunnel_info(skb);
	if (!tinfo)
		return;
	// A frame that already carries a tag keeps it.
	if (skb_vlan_tag_present(skb) || skb->protocol == htons(ETHERTYPE_8021Q) ||
	    skb->protocol == htons(ETHERTYPE_8021AD))
		return;
	struct net_bridge_vlan *v = (struct net_bridge_vlan *)rhashtable_lookup_fast(
		&vg->tunnel_table, &tinfo->key.tun_id, br_vlan_tunnel_rht_params);
	if (!v)
		return;
	skb_dst_drop(skb);
	skb->vlan_proto = p->br->vlan_proto;
	skb->vlan_tci = v->vid;
}

int br_vlan_tunnel_egress(struct sk_buff *skb, struct net_bridge_vlan *v)
{
	if (!v || !READ_ONCE(v->tunnel_id) || !skb_vlan_tag_present(skb))
		return 0;
	skb_dst_drop(skb);
	__vlan_hwaccel_clear_tag(skb);

	u32 nhid = BR_INPUT_SKB_CB(skb)->backup_nhid;
	if (nhid) {
		struct metadata_dst *md = br_vlan_tunnel_md(READ_ONCE(v->tunnel_id), nhid);
		if (!md)
			return -ENOMEM;
		skb_dst_set(skb, &md->dst);
		return 0;
	}
	struct metadata_dst *md = (struct metadata_dst *)rcu_dereference(v->tunnel_dst);
	if (md && dst_hold_live(&md->dst))
		skb_dst_set(skb, &md->dst);
	return 0;
}

/* ---- Link messages ---- */

int br_vlan_tunnel_request(struct net_bridge_port *p, int cmd, u16 vid, u32 tun_id, bool *changed)
{
	if (!p)
		return -EINVAL;
	switch (cmd) {
	case RTM_SETLINK: {
		int err = br_vlan_tunnel_add(p, vid, tun_id);
		if (!err)
			*changed = true;
		return err;
	}
	case RTM_LINK_DEL:
		if (!br_vlan_tunnel_del(p, vid))
			*changed = true;
		return 0;
	}
	return 0;
}

static constexpr auto br_vlan_tunnel_link_policy = [] {
	struct {
		struct nla_policy p[BR_LINK_TUNNEL_MAX + 1];
	} t = {};
	t.p[0].strict_start_type = BR_LINK_TUNNEL_MAX + 1;
	t.p[BR_LINK_TUNNEL_ID] = nla_pol(NLA_U32);
	t.p[BR_LINK_TUNNEL_VID] = nla_pol(NLA_U16);
	t.p[BR_LINK_TUNNEL_FLAGS] = nla_pol(NLA_U16);
	return t;
}();

int br_vlan_tunnel_parse(const struct nlattr *attr, struct br_vlan_tunnel_req *req)
{
	struct nlattr *tb[BR_LINK_TUNNEL_MAX + 1];
	memset(req, 0, sizeof(*req));
	int err = __nla_parse(tb, BR_LINK_TUNNEL_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			      br_vlan_tunnel_link_policy.p, NL_VALIDATE_LIBERAL, nullptr);
	if (err < 0)
		return err;
	if (!tb[BR_LINK_TUNNEL_ID] || !tb[BR_LINK_TUNNEL_VID])
		return -EINVAL;
	u16 vid = nla_get_u16(tb[BR_LINK_TUNNEL_VID]);
	if (vid >= 4095)
		return -ERANGE;
	req->tunid = nla_get_u32(tb[BR_LINK_TUNNEL_ID]);
	req->vid = vid;
	if (tb[BR_LINK_TUNNEL_FLAGS])
		req->flags = nla_get_u16(tb[BR_LINK_TUNNEL_FLAGS]);
	return 0;
}

int br_vlan_tunnel_process(struct net_bridge *br, struct net_bridge_port *p, int cmd,
			   struct br_vlan_tunnel_req *curr, struct br_vlan_tunnel_req *last, bool *changed)
{
	int err = 0;

	if (curr->flags & VLINFO_RANGE_BEGIN) {
		if (last->flags & VLINFO_RANGE_BEGIN)
			return -EINVAL;
		*last = *curr;
		return 0;
	}
	if (curr->flags & VLINFO_RANGE_END) {
		struct net_bridge_vlan *run_start = nullptr, *run_end = nullptr;
		if (!(last->flags & VLINFO_RANGE_BEGIN))
			return -EINVAL;
		// Both ranges run forward and are equally long, VLAN by VLAN onto id by id.
		if (curr->vid < last->vid || (u32)(curr->vid - last->vid) != curr->tunid - last->tunid)
			return -EINVAL;
		u32 tun_id = last->tunid;
		for (u32 vid = last->vid; vid <= curr->vid; vid++, tun_id++) {
			bool curr_change = false;
			err = br_vlan_tunnel_request(p, cmd, (u16)vid, tun_id, &curr_change);
			if (err)
				break;
			if (curr_change)
				*changed = true;
			struct net_bridge_vlan *v = br_vlan_find(p->vlgrp, (u16)vid);
			if (curr_change && run_start && v && br_vlan_range_joinable(v, run_end)) {
				run_end = v;
				continue;
			}
			if (run_start)
				br_vlan_notify_change(br, p, run_start->vid, run_end->vid, RTM_NEWVLAN);
			run_start = run_end = curr_change ? v : nullptr;
		}
		if (run_start)
			br_vlan_notify_change(br, p, run_start->vid, run_end->vid, RTM_NEWVLAN);
	} else {
		if (last->flags)
			return -EINVAL;
		err = br_vlan_tunnel_request(p, cmd, curr->vid, curr->tunid, changed);
		if (err)
			return err;
		br_vlan_notify_change(br, p, curr->vid, 0, RTM_NEWVLAN);
	}
	memset(last, 0, sizeof(*last));
	memset(curr, 0, sizeof(*curr));
	return err;
}

bool br_vlan_tunnel_consecutive(const struct net_bridge_vlan *v, const struct net_bridge_vlan *prev)
{
	return (u32)be64_to_cpu(v->tunnel_id) == (u32)be64_to_cpu(prev->tunnel_id) + 1;
}

// Walks the mapped VLANs in runs of consecutive vids onto consecutive ids.
template <typename F> static int br_vlan_tunnel_runs(const struct net_bridge_vlan_group *vg, F &&emit)
{
	const struct net_bridge_vlan *v, *begin = nullptr, *end = nullptr;
	list_for_each_entry_rcu(v, &vg->sorted_list, list_node) {
		if (!br_vlan_should_use(v) || !READ_ONCE(v->tunnel_id))
			continue;
		if (begin && v->vid == end->vid + 1 && br_vlan_tunnel_consecutive(v, end)) {
			end = v;
			continue;
		}
		if (begin) {
			int err = emit(begin, end);
			if (err)
				return err;
		}
		begin = end = v;
	}
	return begin ? emit(begin, end) : 0;
}

size_t br_vlan_tunnel_list_size(const struct net_bridge_vlan_group *vg)
{
	const size_t one = nla_total_size(0) + nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u16));
	size_t total = 0;
	if (!vg)
		return 0;
	br_vlan_tunnel_runs(vg, [&](const struct net_bridge_vlan *b, const struct net_bridge_vlan *e) {
		total += b == e ? one : 2 * one;
		return 0;
	});
	return total;
}

static int br_vlan_tunnel_put_one(struct sk_buff *skb, u32 tun_id, u16 vid, u16 flags)
{
	struct nlattr *nest = nla_open_plain_nest(skb, 3);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u32(skb, BR_LINK_TUNNEL_ID, tun_id) || nla_put_u16(skb, BR_LINK_TUNNEL_VID, vid) ||
	    nla_put_u16(skb, BR_LINK_TUNNEL_FLAGS, flags)) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

int br_vlan_tunnel_list_put(struct sk_buff *skb, const struct net_bridge_vlan_group *vg)
{
	if (!vg)
		return 0;
	return br_vlan_tunnel_runs(vg, [&](const struct net_bridge_vlan *b, const struct net_bridge_vlan *e) {
		u32 bid = (u32)be64_to_cpu(b->tunnel_id), eid = (u32)be64_to_cpu(e->tunnel_id);
		if (b == e)
			return br_vlan_tunnel_put_one(skb, bid, b->vid, 0);
		int err = br_vlan_tunnel_put_one(skb, bid, b->vid, VLINFO_RANGE_BEGIN);
		return err ? err : br_vlan_tunnel_put_one(skb, eid, e->vid, VLINFO_RANGE_END);
	});
}
