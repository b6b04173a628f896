// Multiple spanning trees: every bridge VLAN belongs to one tree instance
// and each port keeps one forwarding state per instance in its VLAN
// entries. User space runs the protocol and sets the states; instance 0
// follows the port's own STP state.
#include <zelvo/br_private.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <net/netlink.h>
#include <net/switchdev.h>
#include <uapi/if_bridge.h>

// Whether any bridge of the system runs per-VLAN trees.
bool br_mst_used;
// The number of bridges with MST on; br_mst_set_enabled moves it when a bridge really changes
// mode. br_mst_used is derived from it: turning MST off on one of two bridges leaves 1 here and
// the flag true.
static unsigned int br_mst_users;

// The instance of an entry: a bridge entry's own, a port entry's through its bridge entry.
static u16 br_mst_of(const struct net_bridge_vlan *v) { return br_vlan_is_master(v) ? v->msti : v->master->msti; }

bool br_mst_enabled(const struct net_device *dev)
{
	if (!netif_is_bridge_master(dev))
		return false;
	return br_opt_get((const struct net_bridge *)netdev_priv(dev), BR_OPTION_MST_ENABLED);
}
EXPORT_SYMBOL_GPL(br_mst_enabled);

// Sets a bit in vids for each bridge VLAN mapped to msti and clears none, so a caller that wants
// the exact set passes a zeroed bitmap covering the VLAN id range. An instance without VLANs still
// returns 0, with nothing added.
int br_mst_get_info(const struct net_device *dev, u16 msti, unsigned long *vids)
{
	const struct net_bridge_vlan *v;

	ASSERT_RTNL();
	if (!netif_is_bridge_master(dev))
		return -EINVAL;
	const struct net_bridge *br = (const struct net_bridge *)netdev_priv(dev);
	if (!br_opt_get(br, BR_OPTION_MST_ENABLED) || !br->vlgrp)
		return -EINVAL;
	list_for_each_entry(v, &br->vlgrp->sorted_list, list_node)
		if (v->msti == msti)
			__set_bit(v->vid, vids);
	return 0;
}
EXPORT_SYMBOL_GPL(br_mst_get_info);

// Takes the state of the first VLAN of the port found in the instance. One is enough, as
// br_mst_set_state writes one state to all of them and a VLAN that moves in adopts the state of
// its new neighbours. -EINVAL means no bridge port or MST off, -ENOENT no VLAN in this instance.
int br_mst_get_state(const struct net_device *dev, u16 msti, u8 *state)
{
	const struct net_bridge_vlan *v;

	ASSERT_RTNL();
	const struct net_bridge_port *p = br_port_get_rtnl(dev);
	if (!p || !br_opt_get(p->br, BR_OPTION_MST_ENABLED))
		return -EINVAL;
	if (!p->vlgrp)
		return -ENOENT;
	list_for_each_entry(v, &p->vlgrp->sorted_list, list_node) {
		if (br_mst_of(v) == msti) {
			*state = v->state;
			return 0;
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(br_mst_get_state);

static void br_mst_vlan_set_state(struct net_bridge_vlan_group *vg, struct net_bridge_vlan *v, u8 state)
{
	if (v->state == state)
		return;
	if (vg->pvid == v->vid)
		WRITE_ONCE(vg->pvid_state, state);
	br_vlan_set_state(v, state);
}

int br_mst_set_state(struct net_bridge_port *p, u16 msti, u8 state, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan *v;
	int err = 0;

	rcu_read_lock();
	struct net_bridge_vlan_group *vg = rcu_dereference(p->vlgrp);
	if (!vg)
		goto out;
	// Instance 0 is the port's own state, which the STP code offers to drivers itself.
	if (msti) {
		struct switchdev_attr attr = {};
		attr.orig_dev = p->dev;
		attr.id = SWITCHDEV_ATTR_PORT_MST_STATE;
		attr.u.mst_state.msti = msti;
		attr.u.mst_state.state = state;
		err = switchdev_port_attr_set(p->dev, &attr, extack);
		// The driver is asked before any entry changes, so a refusal leaves the VLAN states as
		// they were. -EOPNOTSUPP just means that nobody handles the attribute, and the change goes
		// on in software.
		if (err && err != -EOPNOTSUPP)
			goto out;
		err = 0;
	}
	list_for_each_entry_rcu(v, &vg->sorted_list, list_node)
		if (br_mst_of(v) == msti)
			br_mst_vlan_set_state(vg, v, state);
out:
	rcu_read_unlock();
	return err;
}

// The state a port VLAN takes in an instance: that of the port's other VLANs there, else disabled.
static u8 br_mst_port_state_in(struct net_bridge_vlan_group *vg, const struct net_bridge_vlan *except, u16 msti)
{
	const struct net_bridge_vlan *v;
	list_for_each_entry(v, &vg->sorted_list, list_node)
		if (v != except && br_mst_of(v) == msti)
			return v->state;
	return BR_STATE_DISABLED;
}

int br_mst_set_vlan_instance(struct net_bridge_vlan *mv, u16 msti)
{
	struct net_bridge *br = mv->owner.br;
	struct net_bridge_port *p;

	ASSERT_RTNL();
	if (mv->msti == msti)
		return 0;
	struct switchdev_attr attr = {};
	attr.orig_dev = br->dev;
	attr.id = SWITCHDEV_ATTR_VLAN_MSTI;
	attr.u.vlan_msti.msti = msti;
	attr.u.vlan_msti.vid = mv->vid;
	int err = switchdev_port_attr_set(br->dev, &attr, nullptr);
	if (err && err != -EOPNOTSUPP)
		return err;
	// br_mst_of reads a port entry's instance through its bridge entry, so this one store moves
	// the VLAN on all ports at once. What is left is the state of the port entries, fixed port by
	// port in the loop.
	mv->msti = msti;
	list_for_each_entry(p, &br->port_list, list) {
		struct net_bridge_vlan_group *vg = p->vlgrp;
		struct net_bridge_vlan *pv = br_vlan_find(vg, mv->vid);
		if (!pv)
			continue;
		// pv has to be excepted: it already counts as a member of the new instance, and its old
		// state could be found instead. A VLAN forwarding in instance 0 that moves to an instance
		// where the port has no other VLAN becomes disabled.
		br_mst_vlan_set_state(vg, pv, br_mst_port_state_in(vg, pv, msti));
	}
	return 0;
}

void br_mst_init_vlan_state(struct net_bridge_vlan *v)
{
	v->msti = 0;
	v->state = br_vlan_is_master(v) ? (u8)BR_STATE_FORWARDING : v->owner.port->state;
}

int br_mst_set_enabled(struct net_bridge *br, bool on, struct netlink_ext_ack *extack)
{
	struct switchdev_attr attr = {};

	if (br_vlan_any_port_has_vlans(br)) {
		nl_set_err_msg(extack, "MST mode can't be changed while VLANs exist");
		return -EBUSY;
	}
	// A request for the mode already in force must end here, or br_mst_users would count one
	// bridge twice.
	if (br_opt_get(br, BR_OPTION_MST_ENABLED) == on)
		return 0;
	attr.orig_dev = br->dev;
	attr.id = SWITCHDEV_ATTR_BRIDGE_MST_ENABLED;
	attr.u.mst_enabled = on;
	int err = switchdev_port_attr_set(br->dev, &attr, extack);
	if (err && err != -EOPNOTSUPP)
		return err;
	if (on)
		br_mst_users++;
	else
		br_mst_users--;
	WRITE_ONCE(br_mst_used, br_mst_users != 0);
	br_opt_toggle(br, BR_OPTION_MST_ENABLED, on);
	return 0;
}

/* ---- Link messages ---- */

static constexpr auto br_mst_entry_policy = [] {
	// A lambda can't return an array, so the table is wrapped in a struct and used through its
	// member p.
	struct {
		struct nla_policy p[BR_LINK_MST_ENTRY_MAX + 1];
	} t = {};
	t.p[BR_LINK_MST_ENTRY_MSTI] = nla_pol(NLA_U16);
	t.p[BR_LINK_MST_ENTRY_MSTI].validation_type = NLA_VALIDATE_RANGE;
	// Instance 0 is out of range here, so a link message can't set the state that belongs to the
	// port's STP code.
	t.p[BR_LINK_MST_ENTRY_MSTI].min = 1;
	t.p[BR_LINK_MST_ENTRY_MSTI].max = 4095;
	t.p[BR_LINK_MST_ENTRY_STATE] = nla_pol(NLA_U8);
	t.p[BR_LINK_MST_ENTRY_STATE].validation_type = NLA_VALIDATE_RANGE;
	t.p[BR_LINK_MST_ENTRY_STATE].min = BR_STATE_DISABLED;
	t.p[BR_LINK_MST_ENTRY_STATE].max = BR_STATE_BLOCKING;
	return t;
}();

static int br_mst_process_one(struct net_bridge_port *p, const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[BR_LINK_MST_ENTRY_MAX + 1];
	int err = __nla_parse(tb, BR_LINK_MST_ENTRY_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			      br_mst_entry_policy.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	if (!tb[BR_LINK_MST_ENTRY_MSTI]) {
		nl_set_err_msg(extack, "bridge: MSTI not specified");
		return -EINVAL;
	}
	if (!tb[BR_LINK_MST_ENTRY_STATE]) {
		nl_set_err_msg(extack, "bridge: State not specified");
		return -EINVAL;
	}
	return br_mst_set_state(p, nla_get_u16(tb[BR_LINK_MST_ENTRY_MSTI]),
				*(const u8 *)nla_data(tb[BR_LINK_MST_ENTRY_STATE]), extack);
}

int br_mst_process(struct net_bridge_port *p, const struct nlattr *mst_attr, struct netlink_ext_ack *extack)
{
	const struct nlattr *attr;
	int rem, msts = 0;

	if (!br_opt_get(p->br, BR_OPTION_MST_ENABLED)) {
		nl_set_err_msg(extack, "bridge: Can't modify MST state when MST is disabled");
		return -EBUSY;
	}
	// Entries are applied as they are met, so an error at the third leaves the first two in force.
	// Attributes of other types are skipped and don't count as entries.
	nla_for_each_nested(attr, mst_attr, rem) {
		if (nla_type(attr) != BR_LINK_MST_ENTRY)
			continue;
		msts++;
		if (!(attr->nla_type & NLA_F_NESTED)) {
			nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		int err = br_mst_process_one(p, attr, extack);
		if (err)
			return err;
	}
	if (!msts) {
		nl_set_err_msg(extack, "bridge: Found no MST entries to process");
		return -EINVAL;
	}
	return 0;
}

size_t br_mst_info_size(const struct net_bridge_vlan_group *vg)
{
	// One bit per instance makes the size grow with instances, not VLANs, in step with what
	// br_mst_info_put writes. With 4-byte attribute headers and padding an entry takes 4 + 8 + 8 =
	// 20 bytes, so two instances need 4 + 2 * 20 = 44.
	DECLARE_BITMAP(seen, 4096) = {};
	const struct net_bridge_vlan *v;
	size_t sz = nla_total_size(0);

	if (!vg)
		return 0;
	list_for_each_entry_rcu(v, &vg->sorted_list, list_node) {
		u16 msti = br_mst_of(v);
		if (test_bit(msti, seen))
			continue;
		__set_bit(msti, seen);
		sz += nla_total_size(0) + nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u8));
	}
	return sz;
}

int br_mst_info_put(struct sk_buff *skb, const struct net_bridge_vlan_group *vg)
{
	DECLARE_BITMAP(seen, 4096) = {};
	const struct net_bridge_vlan *v;

	list_for_each_entry_rcu(v, &vg->sorted_list, list_node) {
		u16 msti = br_mst_of(v);
		if (test_bit(msti, seen))
			continue;
		struct nlattr *nest = nla_open_plain_nest(skb, BR_LINK_MST_ENTRY);
		if (!nest || nla_put_u16(skb, BR_LINK_MST_ENTRY_MSTI, msti) ||
		    nla_put_u8(skb, BR_LINK_MST_ENTRY_STATE, v->state)) {
			if (nest)
				nla_drop_nest(skb, nest);
			return -EMSGSIZE;
		}
		nla_close_nest(skb, nest);
		__set_bit(msti, seen);
	}
	return 0;
}
