// VLAN filtering: the VLAN entries and groups of a bridge and its ports,
// membership changes, the bridge-wide VLAN settings and the per-frame
// ingress, egress and learning decisions.
#include <zelvo/br_private.h>
#include <zelvo/bitmap.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <net/br_admin.h>
#include <net/if_vlan.h>
#include <net/switchdev.h>

// Walks back from the entry before pos to the head.
#define br_for_each_before(pos, head, member) \
	for (pos = list_prev_entry(pos, member); &pos->member != (head); pos = list_prev_entry(pos, member))


// rhashtable expects 0 for a match, so the result means "differs". A group keeps its entries
// twice, in this table for lookup by vid and in sorted_list for walks in ascending order, and an
// entry has to join and leave both.
static int br_vlan_cmp(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct net_bridge_vlan *v = (const struct net_bridge_vlan *)ptr;
	return v->vid != *(const u16 *)arg->key;
}

static const struct rhashtable_params br_vlan_rht_params = {
	.nelem_hint = 3,
	.key_len = sizeof(u16),
	.key_offset = offsetof(struct net_bridge_vlan, vid),
	.head_offset = offsetof(struct net_bridge_vlan, hash_node),
	.max_size = VLAN_N_VID,
	.automatic_shrinking = true,
	.obj_cmpfn = br_vlan_cmp,
};

// The entry found stays valid inside the caller's RCU read section or while the routing-netlink
// lock keeps writers out, since removed entries are freed after a grace period.
struct net_bridge_vlan *br_vlan_lookup_vid(struct rhashtable *tbl, u16 vid)
{
	return (struct net_bridge_vlan *)rhashtable_lookup_fast(tbl, &vid, br_vlan_rht_params);
}

// A null group is an ordinary case: the flush functions clear vlgrp while readers may still be
// running.
struct net_bridge_vlan *br_vlan_find(struct net_bridge_vlan_group *vg, u16 vid)
{
	if (!vg)
		return nullptr;
	return br_vlan_lookup_vid(&vg->vid_table, vid);
}

static struct net_bridge_vlan_group *br_vlan_group_of(const struct net_bridge_vlan *v)
{
	return br_vlan_is_master(v) ? v->owner.br->vlgrp : v->owner.port->vlgrp;
}

static bool br_vlan_is_pvid(const struct net_bridge_vlan_group *vg, u16 vid) { return vg->pvid == vid; }

/* ---- VLAN devices bound to the bridge's VLANs ---- */

// An 802.1Q device that takes its carrier from the bridge's ports in its VLAN.
static bool br_vlan_is_bound_dev(const struct net_device *dev)
{
	return is_vlan_dev(dev) && (vlan_dev_priv(dev)->flags & VLAN_FLAG_BRIDGE_BINDING);
}

static bool br_vlan_port_dev_up(const struct net_device *dev)
{
	return (dev->flags & IFFLAG_UP) && br_is_oper_up(dev);
}

struct br_vlan_bound_walk {
	u16 vid;
	struct net_device *found;
};

static int br_vlan_bound_match(struct net_device *dev, void *data)
{
	auto *w = (struct br_vlan_bound_walk *)data;
	if (br_vlan_is_bound_dev(dev) && (!w->vid || vlan_dev_vlan_id(dev) == w->vid)) {
		w->found = dev;
		return 1;
	}
	return 0;
}

// The bound VLAN device of vid among the bridge's upper devices (any one for vid 0).
static struct net_device *br_vlan_bound_dev_find(struct net_device *br_dev, u16 vid)
{
	struct br_vlan_bound_walk w = {vid, nullptr};
	rcu_read_lock();
	netdev_walk_all_upper_dev_rcu(br_dev, br_vlan_bound_match, &w);
	rcu_read_unlock();
	return w.found;
}

// Carrier while the bridge has carrier and some port of the VLAN is up.
static void br_vlan_bound_dev_update(const struct net_bridge *br, struct net_device *vlan_dev)
{
	u16 vid = vlan_dev_vlan_id(vlan_dev);
	struct net_bridge_port *p;

	if (netif_carrier_ok(br->dev)) {
		list_for_each_entry(p, &br->port_list, list) {
			if (br_vlan_find(p->vlgrp, vid) && br_vlan_port_dev_up(p->dev)) {
				netif_carrier_on(vlan_dev);
				return;
			}
		}
	}
	netif_carrier_off(vlan_dev);
}

// A port joined or left vid.
static void br_vlan_bound_dev_sync(const struct net_bridge *br, u16 vid)
{
	// The option is on while a bound VLAN device sits on the bridge, so bridges without one are
	// spared the walk over upper devices.
	if (!br_opt_get(br, BR_OPTION_VLAN_BRIDGE_BINDING))
		return;
	struct net_device *vlan_dev = br_vlan_bound_dev_find(br->dev, vid);
	if (vlan_dev)
		br_vlan_bound_dev_update(br, vlan_dev);
}

static int br_vlan_bound_update_one(struct net_device *dev, void *data)
{
	if (br_vlan_is_bound_dev(dev))
		br_vlan_bound_dev_update((const struct net_bridge *)data, dev);
	return 0;
}

// WRITE_ONCE goes with the READ_ONCE in the frame path, which reads the state without a lock.
// vg->pvid_state, the copy used for untagged frames, is not written in this function.
void br_vlan_set_state(struct net_bridge_vlan *v, u8 state)
{
	WRITE_ONCE(v->state, state);
	br_multicast_update_vlan_mcast_ctx(v, state);
}

// With commit false it just tells whether flags differ from the entry, so a caller can ask the
// hardware first; with commit true it writes them as well. The pvid is kept in the group, not in
// v->flags, as a group has one at most. If entry 10 is the pvid and untagged, flags with
// VLINFO_UNTAGGED alone give true, and a commit clears vg->pvid.
bool br_vlan_apply_flags(struct net_bridge_vlan *v, u16 flags, bool commit)
{
	struct net_bridge_vlan_group *vg = br_vlan_group_of(v);
	bool is_pvid = br_vlan_is_pvid(vg, v->vid);
	bool change = !!(flags & VLINFO_PVID) != is_pvid ||
		      !!(flags & VLINFO_UNTAGGED) != !!(v->flags & VLINFO_UNTAGGED);
	if (!commit)
		return change;
	if (flags & VLINFO_PVID) {
		if (!is_pvid) {
			// The state first: a reader that sees the new pvid must see its state.
			WRITE_ONCE(vg->pvid_state, v->state);
			smp_wmb();
			WRITE_ONCE(vg->pvid, v->vid);
		}
	} else if (is_pvid) {
		WRITE_ONCE(vg->pvid, 0);
	}
	if (flags & VLINFO_UNTAGGED)
		v->flags |= VLINFO_UNTAGGED;
	else
		v->flags &= ~VLINFO_UNTAGGED;
	return change;
}

// Counters are freed by their owner: a bridge entry, or a port entry marked VLPRIV_PER_PORT_STATS.
// Other port entries borrow the bridge entry's pointer, and freeing that would take the counters
// away from the bridge and its other ports.
static void br_vlan_free_entry(struct net_bridge_vlan *v)
{
	if (br_vlan_is_master(v) || (v->private_flags & VLPRIV_PER_PORT_STATS))
		free_percpu(v->stats);
	kfree(v);
}

static void br_vlan_free_rcu(struct callback_head *head)
{
	br_vlan_free_entry(container_of(head, struct net_bridge_vlan, rcu));
}

// Takes the bridge entry for a port entry, making a context-only one when needed.
static struct net_bridge_vlan *br_vlan_get_master(struct net_bridge *br, u16 vid, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan *masterv = br_vlan_find(br->vlgrp, vid);
	if (!masterv) {
		bool changed;
		// Flags of 0 leave out VLINFO_BRENTRY, so the new entry is shared context for ports and
		// not a VLAN of the bridge itself.
		if (br_vlan_bridge_add(br, vid, 0, &changed, extack))
			return nullptr;
		masterv = br_vlan_find(br->vlgrp, vid);
		if (WARN_ON(!masterv))
			return nullptr;
		// br_vlan_bridge_add left the count at 0 for such an entry. It is set and not incremented,
		// because refcount_inc warns when it starts from 0.
		refcount_set(&masterv->refcount, 1);
		return masterv;
	}
	refcount_inc(&masterv->refcount);
	return masterv;
}

static void br_vlan_master_free_rcu(struct callback_head *head)
{
	struct net_bridge_vlan *v = container_of(head, struct net_bridge_vlan, rcu);
	free_percpu(v->stats);
	kfree(v);
}

// Drops one reference. A usable bridge entry holds one for the bridge and one for each port entry:
// with the bridge and two ports in the VLAN the count is 3, and deleting the bridge's own VLAN
// leaves 2, so the entry stays for the ports.
static void br_vlan_put_master(struct net_bridge_vlan *masterv)
{
	if (!br_vlan_is_master(masterv))
		return;
	struct net_bridge_vlan_group *vg = masterv->owner.br->vlgrp;
	if (refcount_dec_and_test(&masterv->refcount)) {
		rhashtable_remove_fast(&vg->vid_table, &masterv->hash_node, br_vlan_rht_params);
		list_del_rcu(&masterv->list_node);
		br_multicast_vlan_ctx_fini(masterv);
		call_rcu(&masterv->rcu, br_vlan_master_free_rcu);
	}
}

// The switch driver is asked first; -EOPNOTSUPP means that none handles the VLAN, and the device's
// ordinary VLAN filter is told instead. The mark set otherwise lets br_vlan_filter_del and
// br_vlan_proto_set know that the filter holds nothing for this entry.
static int br_vlan_filter_add(struct net_device *dev, struct net_bridge *br, struct net_bridge_vlan *v, u16 flags,
			      struct netlink_ext_ack *extack)
{
	int err = br_switchdev_port_vlan_add(dev, v->vid, flags, false, extack);
	if (err == -EOPNOTSUPP)
		return vlan_vid_add(dev, br->vlan_proto, v->vid);
	v->private_flags |= VLPRIV_ADDED_BY_SWITCHDEV;
	return err;
}

// The driver is told in both cases, but the VLAN filter is touched just for entries added through
// it, because its add and delete calls must balance.
static int br_vlan_filter_del(struct net_device *dev, const struct net_bridge *br, const struct net_bridge_vlan *v)
{
	int err = br_switchdev_port_vlan_del(dev, v->vid);
	if (!(v->private_flags & VLPRIV_ADDED_BY_SWITCHDEV))
		vlan_vid_del(dev, br->vlan_proto, v->vid);
	return err == -EOPNOTSUPP ? 0 : err;
}

// Completes a zeroed entry and publishes it, for the bridge (p null) or a port. The caller sets
// vid and owner, plus flags and counters for a bridge entry, and frees v if this fails. Steps that
// can fail come before or at the table insert, and the labels at the end take back the hardware
// entry, the local address, the count and the bridge entry's reference.
static int br_vlan_entry_add(struct net_bridge_vlan *v, u16 flags, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan *masterv = nullptr;
	struct net_bridge_port *p = nullptr;
	struct net_bridge_vlan_group *vg;
	struct net_device *dev;
	struct net_bridge *br;
	int err;

	if (br_vlan_is_master(v)) {
		br = v->owner.br;
		dev = br->dev;
		vg = br->vlgrp;
	} else {
		p = v->owner.port;
		br = p->br;
		dev = p->dev;
		vg = p->vlgrp;
	}

	if (p) {
		err = br_vlan_filter_add(dev, br, v, flags, extack);
		if (err)
			goto out;
		if (flags & VLINFO_MASTER) {
			bool changed;
			err = br_vlan_bridge_add(br, v->vid, flags | VLINFO_BRENTRY, &changed, extack);
			if (err)
				goto out_filt;
			if (changed)
				br_vlan_notify_change(br, nullptr, v->vid, 0, RTM_NEWVLAN);
		}
		// Needed even if the block above has just made the bridge entry: the reference set there
		// belongs to the bridge, this one to the port.
		masterv = br_vlan_get_master(br, v->vid, extack);
		if (!masterv) {
			err = -ENOMEM;
			goto out_filt;
		}
		v->master = masterv;
		// The option is read once, here. The mark in private_flags then decides who frees the
		// counters, so changing the option later cannot confuse the two kinds.
		if (br_opt_get(br, BR_OPTION_VLAN_STATS_PER_PORT)) {
			v->stats = alloc_percpu_gfp(struct br_vlan_stats, GFP_KERNEL);
			if (!v->stats) {
				err = -ENOMEM;
				goto out_filt;
			}
			v->private_flags |= VLPRIV_PER_PORT_STATS;
		} else {
			v->stats = masterv->stats;
		}
	} else if (br_vlan_should_use(v)) {
		err = br_switchdev_port_vlan_add(dev, v->vid, flags, false, extack);
		if (err && err != -EOPNOTSUPP)
			goto out;
		v->private_flags |= VLPRIV_GLOBAL_MCAST_ENABLED;
	} else {
		v->private_flags |= VLPRIV_GLOBAL_MCAST_ENABLED;
	}

	// The device's own address has to be known in the VLAN for frames to it to be delivered
	// locally. usable_count leaves out context-only entries, and br_vlan_learn_allowed refuses to
	// learn while it is 0.
	if (br_vlan_should_use(v)) {
		err = br_fdb_local_add(br, p, dev->dev_addr, v->vid);
		if (err) {
			pr_err("%s: failed insert local address into bridge forwarding table\n", br->dev->name);
			goto out_filt;
		}
		vg->usable_count++;
	}

	// State and snooping context are filled in before the insert below, because readers may use
	// the entry as soon as it is in the table.
	if (br_opt_get(br, BR_OPTION_MST_ENABLED)) {
		br_mst_init_vlan_state(v);
	} else {
		v->state = BR_STATE_FORWARDING;
		v->msti = 0;
	}
	// The VLAN's own snooping context, used while per-VLAN snooping is on.
	if (p)
		br_multicast_port_ctx_init(p, v, &v->port_mcast_ctx);
	else
		br_multicast_ctx_init(br, v, &v->br_mcast_ctx);

	err = rhashtable_lookup_insert_fast(&vg->vid_table, &v->hash_node, br_vlan_rht_params);
	if (err)
		goto out_fdb;

	{
		// Ascending order: after the last entry whose vid is not greater.
		struct list_head *hpos = &vg->sorted_list;
		struct net_bridge_vlan *vent;
		// Searching from the back ends at once when VLANs are added in rising order. With 10, 20
		// and 40 in the list, 30 stops at 20 and goes in after it; 5 finds no smaller entry, so
		// hpos stays the head and it becomes the first.
		list_for_each_entry_reverse(vent, &vg->sorted_list, list_node) {
			if (vent->vid <= v->vid) {
				hpos = &vent->list_node;
				break;
			}
		}
		list_add_rcu(&v->list_node, hpos);
	}
	// Comes after the insert, because a frame that picks up the new pvid may look the entry up
	// straight away.
	br_vlan_apply_flags(v, flags, true);
	// A VLAN born while per-VLAN snooping runs snoops from the start.
	br_multicast_toggle_one_vlan(v, true);
	if (p)
		br_vlan_bound_dev_sync(br, v->vid);
	return 0;

out_fdb:
	if (br_vlan_should_use(v)) {
		br_fdb_local_remove(br, p, dev->dev_addr, v->vid);
		vg->usable_count--;
	}
out_filt:
	if (p) {
		br_vlan_filter_del(dev, br, v);
		if (masterv) {
			// A pointer equal to the bridge entry's is borrowed and must not be freed. The
			// comparison comes before br_vlan_put_master, which may drop the last reference to
			// masterv.
			if (v->stats && masterv->stats != v->stats)
				free_percpu(v->stats);
			v->stats = nullptr;
			v->private_flags &= ~VLPRIV_PER_PORT_STATS;
			br_vlan_put_master(masterv);
			v->master = nullptr;
		}
	} else {
		br_switchdev_port_vlan_del(dev, v->vid);
	}
out:
	return err;
}

// Adds vid to the port, or updates the flags if it is already a member. *changed tells the caller
// whether there is something to notify and stays false on errors. The routing-netlink lock is
// required, as it keeps other writers of the table, list and flags out.
int br_vlan_port_add(struct net_bridge_port *p, u16 vid, u16 flags, bool *changed, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	*changed = false;
	struct net_bridge_vlan *v = br_vlan_find(p->vlgrp, vid);
	if (v) {
		// Asked without committing, so the entry keeps its old flags if the driver refuses the new
		// ones.
		bool would_change = br_vlan_apply_flags(v, flags, false);
		if (would_change) {
			int err = br_switchdev_port_vlan_add(p->dev, vid, flags, true, extack);
			if (err && err != -EOPNOTSUPP)
				return err;
		}
		br_vlan_apply_flags(v, flags, true);
		*changed = would_change;
		return 0;
	}
	v = (struct net_bridge_vlan *)kzalloc(sizeof(*v), GFP_KERNEL);
	if (!v)
		return -ENOMEM;
	v->vid = vid;
	v->owner.port = p;
	int err = br_vlan_entry_add(v, flags, extack);
	if (err) {
		// Freed without a grace period, since br_vlan_entry_add does not fail once the entry is in
		// the table, so no reader has seen it.
		kfree(v);
		return err;
	}
	*changed = true;
	return 0;
}

// Handles three cases: a usable entry gets new flags, a context-only entry held for ports becomes
// a real VLAN of the bridge, and a missing vid gets a new entry.
int br_vlan_bridge_add(struct net_bridge *br, u16 vid, u16 flags, bool *changed, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	*changed = false;
	struct net_bridge_vlan_group *vg = br->vlgrp;
	struct net_bridge_vlan *v = br_vlan_find(vg, vid);
	int err;

	if (v) {
		if (br_vlan_should_use(v)) {
			bool would_change = br_vlan_apply_flags(v, flags, false);
			if (would_change) {
				err = br_switchdev_port_vlan_add(br->dev, vid, flags, true, extack);
				if (err && err != -EOPNOTSUPP)
					return err;
			}
			br_vlan_apply_flags(v, flags, true);
			*changed = would_change;
			return 0;
		}
		if (!(flags & VLINFO_BRENTRY))
			return -EINVAL;
		err = br_switchdev_port_vlan_add(br->dev, vid, flags, false, extack);
		if (err && err != -EOPNOTSUPP)
			return err;
		err = br_fdb_local_add(br, nullptr, br->dev->dev_addr, vid);
		if (err) {
			pr_err("%s: failed to insert local address into bridge forwarding table\n", br->dev->name);
			// Just the driver has to be undone: the reference, the flag and the count change
			// below, after the last step that can fail.
			br_switchdev_port_vlan_del(br->dev, vid);
			return err;
		}
		refcount_inc(&v->refcount);
		v->flags |= VLINFO_BRENTRY;
		vg->usable_count++;
		*changed = true;
		br_multicast_toggle_one_vlan(v, true);
		br_vlan_apply_flags(v, flags, true);
		return 0;
	}

	v = (struct net_bridge_vlan *)kzalloc(sizeof(*v), GFP_KERNEL);
	if (!v)
		return -ENOMEM;
	v->stats = alloc_percpu_gfp(struct br_vlan_stats, GFP_KERNEL);
	if (!v->stats) {
		kfree(v);
		return -ENOMEM;
	}
	v->vid = vid;
	v->owner.br = br;
	// VLINFO_PVID is kept out of the stored flags because the group records the pvid. The full
	// flags still go to br_vlan_entry_add, which sets it there.
	v->flags = (u16)((flags & ~VLINFO_PVID) | VLINFO_MASTER);
	if (flags & VLINFO_BRENTRY)
		refcount_set(&v->refcount, 1);
	err = br_vlan_entry_add(v, flags, extack);
	if (err) {
		free_percpu(v->stats);
		kfree(v);
		return err;
	}
	*changed = true;
	return 0;
}

// Ends a membership. A port entry is unlinked here and freed after a grace period. A bridge entry
// loses its usable mark and the bridge's reference, and disappears once no port entry holds it.
// br_vlan_bridge_del and br_vlan_port_del clear the forwarding entries before they call this.
static int br_vlan_entry_del(struct net_bridge_vlan *v)
{
	struct net_bridge_vlan *masterv = v;
	struct net_bridge_vlan_group *vg;
	struct net_bridge_port *p = nullptr;
	struct net_bridge *br;
	int err;

	if (br_vlan_is_master(v)) {
		br = v->owner.br;
		vg = br->vlgrp;
		if (br_vlan_is_pvid(vg, v->vid))
			WRITE_ONCE(vg->pvid, 0);
		err = br_switchdev_port_vlan_del(br->dev, v->vid);
		if (err && err != -EOPNOTSUPP)
			return err;
	} else {
		p = v->owner.port;
		br = p->br;
		vg = p->vlgrp;
		masterv = v->master;
		if (br_vlan_is_pvid(vg, v->vid))
			WRITE_ONCE(vg->pvid, 0);
		err = br_vlan_filter_del(p->dev, br, v);
		if (err)
			return err;
	}

	if (br_vlan_should_use(v)) {
		v->flags &= ~VLINFO_BRENTRY;
		vg->usable_count--;
	}

	if (p) {
		br_vlan_tunnel_unmap(vg, v);
		rhashtable_remove_fast(&vg->vid_table, &v->hash_node, br_vlan_rht_params);
		list_del_rcu(&v->list_node);
		// Runs after the unlinking, so this port no longer counts when the bound device's carrier
		// is worked out.
		br_vlan_bound_dev_sync(br, v->vid);
		br_multicast_vlan_ctx_fini(v);
		call_rcu(&v->rcu, br_vlan_free_rcu);
	}
	br_vlan_put_master(masterv);
	return 0;
}

// A context-only entry also gives -ENOENT: ports use it, but the bridge itself is not a member.
int br_vlan_bridge_del(struct net_bridge *br, u16 vid)
{
	ASSERT_RTNL();
	struct net_bridge_vlan *v = br_vlan_find(br->vlgrp, vid);
	if (!v || !br_vlan_should_use(v))
		return -ENOENT;
	br_fdb_local_remove(br, nullptr, br->dev->dev_addr, vid);
	br_fdb_remove_port_entries(br, nullptr, vid, false);
	br_vlan_tunnel_unmap(br->vlgrp, v);
	return br_vlan_entry_del(v);
}

int br_vlan_port_del(struct net_bridge_port *p, u16 vid)
{
	ASSERT_RTNL();
	struct net_bridge_vlan *v = br_vlan_find(p->vlgrp, vid);
	if (!v)
		return -ENOENT;
	br_fdb_local_remove(p->br, p, p->dev->dev_addr, vid);
	br_fdb_remove_port_entries(p->br, p, vid, false);
	return br_vlan_entry_del(v);
}

static int br_vlan_group_init(struct net_bridge_vlan_group *vg)
{
	int err = rhashtable_init(&vg->vid_table, &br_vlan_rht_params);
	if (err)
		return err;
	err = br_vlan_tunnel_table_init(vg);
	if (err) {
		rhashtable_destroy(&vg->vid_table);
		return err;
	}
	INIT_LIST_HEAD(&vg->sorted_list);
	return 0;
}

static void br_vlan_group_free(struct net_bridge_vlan_group *vg)
{
	WARN_ON(!list_empty(&vg->sorted_list));
	rhashtable_destroy(&vg->vid_table);
	br_vlan_tunnel_table_destroy(vg);
	kfree(vg);
}

// Deletes the entries and reports them as ranges of consecutive ids, which relies on the list
// being sorted: 10, 11, 12 and 20 send one notice for 10 to 12 and one for 20. first is 0 while no
// range is open.
static void br_vlan_group_flush(struct net_bridge *br, struct net_bridge_port *p, struct net_bridge_vlan_group *vg)
{
	struct net_bridge_vlan *v, *tmp;
	u16 first = 0, last = 0;

	WRITE_ONCE(vg->pvid, 0);
	list_for_each_entry_safe(v, tmp, &vg->sorted_list, list_node) {
		u16 vid = v->vid;
		// The bridge's context-only entries go with their last port, not here.
		if (!p && !br_vlan_should_use(v))
			continue;
		// An entry that failed or was skipped leaves a gap as well. If 11 fails, 12 is not 10 + 1,
		// so the range holding just 10 is sent and 12 opens a new one.
		if (first && vid != last + 1) {
			br_vlan_notify_change(br, p, first, last, RTM_DELVLAN);
			first = 0;
		}
		int err = br_vlan_entry_del(v);
		if (err) {
			if (p)
				pr_err("%s: port %u(%s) failed to delete vlan %d: %pe\n", br->dev->name, p->port_no,
				       p->dev->name, vid, ERR_PTR(err));
			else
				pr_err("%s: failed to delete vlan %d: %pe\n", br->dev->name, vid, ERR_PTR(err));
			continue;
		}
		if (!first)
			first = vid;
		last = vid;
	}
	if (first)
		br_vlan_notify_change(br, p, first, last, RTM_DELVLAN);
}

int br_vlan_bridge_init(struct net_bridge *br)
{
	struct net_bridge_vlan_group *vg = (struct net_bridge_vlan_group *)kzalloc(sizeof(*vg), GFP_KERNEL);
	if (!vg)
		return -ENOMEM;
	int err = br_vlan_group_init(vg);
	if (err) {
		kfree(vg);
		return err;
	}
	br->vlan_proto = htons(ETHERTYPE_8021Q);
	// Sets the number alone. The entry for VLAN 1 on the bridge is made by br_vlan_on_bridge_event
	// when the device registers.
	br->default_pvid = 1;
	rcu_assign_pointer(br->vlgrp, vg);
	return 0;
}

void br_vlan_bridge_flush(struct net_bridge *br)
{
	ASSERT_RTNL();
	struct net_bridge_vlan_group *vg = br->vlgrp;
	if (!vg)
		return;
	br_vlan_group_flush(br, nullptr, vg);
	// Unpublish, wait, then free: readers that fetched the group earlier finish during
	// synchronize_rcu, and later ones get null, which br_vlan_find accepts.
	RCU_INIT_POINTER(br->vlgrp, nullptr);
	synchronize_rcu();
	br_vlan_group_free(vg);
}

static int br_vlan_send_aware(struct net_device *dev, bool on, struct netlink_ext_ack *extack)
{
	struct switchdev_attr attr = {};
	attr.orig_dev = dev;
	attr.id = SWITCHDEV_ATTR_BRIDGE_VLAN_AWARE;
	attr.u.vlan_aware = on;
	int err = switchdev_port_attr_set(dev, &attr, extack);
	return err == -EOPNOTSUPP ? 0 : err;
}

int br_vlan_port_init(struct net_bridge_port *p, struct netlink_ext_ack *extack)
{
	struct net_bridge *br = p->br;
	struct net_bridge_vlan_group *vg = (struct net_bridge_vlan_group *)kzalloc(sizeof(*vg), GFP_KERNEL);
	if (!vg)
		return -ENOMEM;
	// Done before the group is set up, so a driver that refuses the bridge's filtering mode fails
	// the call with just vg to free.
	int err = br_vlan_send_aware(p->dev, br_opt_get(br, BR_OPTION_VLAN_ENABLED), extack);
	if (err) {
		kfree(vg);
		return err;
	}
	err = br_vlan_group_init(vg);
	if (err) {
		kfree(vg);
		return err;
	}
	rcu_assign_pointer(p->vlgrp, vg);
	if (br->default_pvid) {
		bool changed;
		err = br_vlan_port_add(p, br->default_pvid, VLINFO_PVID | VLINFO_UNTAGGED, &changed, extack);
		if (err) {
			RCU_INIT_POINTER(p->vlgrp, nullptr);
			synchronize_rcu();
			br_vlan_group_free(vg);
			return err;
		}
		br_vlan_notify_change(br, p, br->default_pvid, 0, RTM_NEWVLAN);
	}
	return 0;
}

void br_vlan_port_flush(struct net_bridge_port *p)
{
	ASSERT_RTNL();
	struct net_bridge_vlan_group *vg = p->vlgrp;
	if (!vg)
		return;
	br_vlan_group_flush(p->br, p, vg);
	RCU_INIT_POINTER(p->vlgrp, nullptr);
	synchronize_rcu();
	br_vlan_group_free(vg);
}

bool br_vlan_port_has_vid(const struct net_bridge_port *p, u16 vid)
{
	return br_vlan_find(rcu_dereference(p->vlgrp), vid) != nullptr;
}

bool br_vlan_bridge_vid_usable(const struct net_bridge *br, u16 vid)
{
	struct net_bridge_vlan *v = br_vlan_find(rcu_dereference(br->vlgrp), vid);
	return v && br_vlan_should_use(v);
}

bool br_vlan_any_port_has_vlans(const struct net_bridge *br)
{
	struct net_bridge_port *p;
	list_for_each_entry(p, &br->port_list, list) {
		struct net_bridge_vlan_group *vg = rcu_dereference(p->vlgrp);
		if (vg && vg->usable_count)
			return true;
	}
	return false;
}

// The group a query about dev reads: a port's own, else a bridge's; null with -EINVAL otherwise.
static struct net_bridge_vlan_group *br_vlan_query_group(const struct net_device *dev, int *err)
{
	*err = 0;
	if (netif_is_bridge_port(dev))
		return rcu_dereference(br_port_get_rcu(dev)->vlgrp);
	if (netif_is_bridge_master(dev))
		return rcu_dereference(((struct net_bridge *)netdev_priv(dev))->vlgrp);
	*err = -EINVAL;
	return nullptr;
}

// A port or bridge without a group succeeds with 0, meaning no pvid; a device that is neither gets
// -EINVAL.
int br_vlan_get_pvid_rcu(const struct net_device *dev, u16 *p_pvid)
{
	int err;
	struct net_bridge_vlan_group *vg = br_vlan_query_group(dev, &err);
	if (err)
		return err;
	*p_pvid = vg ? READ_ONCE(vg->pvid) : 0;
	return 0;
}

int br_vlan_get_pvid(const struct net_device *dev, u16 *p_pvid)
{
	ASSERT_RTNL();
	return br_vlan_get_pvid_rcu(dev, p_pvid);
}

int br_vlan_get_info_rcu(const struct net_device *dev, u16 vid, struct bridge_vid_info *p_vinfo)
{
	int err;
	struct net_bridge_vlan_group *vg = br_vlan_query_group(dev, &err);
	if (err)
		return err;
	struct net_bridge_vlan *v = br_vlan_find(vg, vid);
	if (!v)
		return -ENOENT;
	p_vinfo->vid = vid;
	p_vinfo->flags = v->flags;
	// v->flags does not carry the pvid, so it is added to the answer from the group. vg cannot be
	// null here, as the lookup would then have found nothing.
	if (vid == vg->pvid)
		p_vinfo->flags |= VLINFO_PVID;
	return 0;
}

int br_vlan_get_info(const struct net_device *dev, u16 vid, struct bridge_vid_info *p_vinfo)
{
	ASSERT_RTNL();
	return br_vlan_get_info_rcu(dev, vid, p_vinfo);
}

int br_vlan_get_proto(const struct net_device *dev, u16 *p_proto)
{
	*p_proto = ntohs(((const struct net_bridge *)netdev_priv(dev))->vlan_proto);
	return 0;
}

/* ---- Frame path ---- */

bool br_vlan_state_allowed(u8 state, bool learn_allow)
{
	// The ingress and learning checks pass learn_allow as true, since a frame in a learning VLAN
	// may still teach its source address. Egress does not use this function and asks for
	// forwarding outright.
	switch (state) {
	case BR_STATE_FORWARDING:
		return true;
	case BR_STATE_LEARNING:
		return learn_allow;
	}
	return false;
}

// Counts on the current CPU's copy, so CPUs do not contend for one counter; the caller must not
// move to another CPU meanwhile. The sequence count lets br_vlan_stats_sum notice that it read in
// the middle of an update.
static void br_vlan_count(struct br_vlan_stats *st, unsigned int len, bool rx)
{
	struct br_vlan_stats *s = this_cpu_ptr(st);
	write_seqcount_begin(&s->syncp);
	if (rx) {
		s->rx_packets++;
		s->rx_bytes += len;
	} else {
		s->tx_packets++;
		s->tx_bytes += len;
	}
	write_seqcount_end(&s->syncp);
}

void br_vlan_stats_sum(const struct net_bridge_vlan *v, struct br_vlan_stats *out)
{
	int cpu;
	out->rx_packets = out->rx_bytes = out->tx_packets = out->tx_bytes = 0;
	for_each_possible_cpu(cpu) {
		const struct br_vlan_stats *s = per_cpu_ptr(v->stats, cpu);
		u64 rxp, rxb, txp, txb;
		unsigned int start;
		// Read into locals and added after the loop, because adding inside it would count a
		// repeated round twice. Possible CPUs are walked, not just online ones, so the counts of
		// an offline CPU stay in the sum.
		do {
			start = read_seqcount_begin(&s->syncp);
			rxp = s->rx_packets;
			rxb = s->rx_bytes;
			txp = s->tx_packets;
			txb = s->tx_bytes;
		} while (read_seqcount_retry(&s->syncp, start));
		out->rx_packets += rxp;
		out->rx_bytes += rxb;
		out->tx_packets += txp;
		out->tx_bytes += txb;
	}
}

// Assigns a received frame to a VLAN and decides whether it may go on. After false the frame is
// gone and the caller must not touch it. After true *vid is the VLAN, or 0 with filtering off,
// *state may have been narrowed to the VLAN's state, and *vlan is the entry if one was looked up.
bool br_vlan_ingress_check(const struct net_bridge *br, struct net_bridge_vlan_group *vg, struct sk_buff *skb,
			   u16 *vid, u8 *state, void **vlan)
{
	bool tagged;
	*vlan = nullptr;
	*vid = 0;
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED)) {
		// The egress functions go by this mark and not by the option, so a frame already inside
		// the bridge is treated consistently when filtering is switched.
		BR_INPUT_SKB_CB(skb)->vlan_checked = 0;
		return true;
	}
	BR_INPUT_SKB_CB(skb)->vlan_checked = 1;
	if (!skb_vlan_tag_present(skb) && skb->protocol == br->vlan_proto) {
		// Untagging a shared frame would hand back a copy the caller never sees; callers unshare first.
		if (WARN_ON_ONCE(skb_shared(skb)))
			goto drop;
		struct sk_buff *same = skb_vlan_untag(skb);
		if (!same)
			return false;
		WARN_ON_ONCE(same != skb);
	}
	if (skb_vlan_tag_present(skb)) {
		if (skb->vlan_proto != br->vlan_proto) {
			// A foreign tag is payload here: it goes back into the data and the frame counts as untagged.
			skb_push(skb, ETH_HDR_LEN);
			skb = vlan_push_into_packet(skb);
			if (!skb)
				return false;
			skb_pull(skb, ETH_HDR_LEN);

			*vid = 0;
			tagged = false;
		} else {
			*vid = skb_vlan_tag_get_id(skb);
			tagged = true;
		}
	} else {
		tagged = false;
	}

	// vid is 0 for an untagged frame, for a foreign tag and for a priority tag. Such frames take
	// the group's pvid, or are dropped if there is none.
	if (!*vid) {
		u16 pvid = vg ? READ_ONCE(vg->pvid) : 0;
		if (!pvid)
			goto drop;
		*vid = pvid;
		// With pvid 10, an untagged frame gets the tag value 10. A priority tag of 0xA000
		// (priority 5, vid 0) becomes 0xA00A; the OR is enough because the vid bits are known to
		// be 0.
		if (!tagged) {
			skb->vlan_proto = br->vlan_proto;
			skb->vlan_tci = pvid;
		} else {
			// Priority-tagged: only the VLAN id changes, the priority stays.
			skb->vlan_tci |= pvid;
		}
		// Shortcut for frames on the pvid: if neither per-VLAN snooping nor counters need the
		// entry, the lookup is saved and *vlan stays null. The state then comes from the copy in
		// vg->pvid_state.
		if (!br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) &&
		    !br_opt_get(br, BR_OPTION_VLAN_STATS_ENABLED)) {
			if (*state == BR_STATE_FORWARDING) {
				// Pairs with the smp_wmb in br_vlan_apply_flags: the pvid was read first, so the
				// state read next is at least as new as that pvid.
				smp_rmb();
				*state = READ_ONCE(vg->pvid_state);
				if (!br_vlan_state_allowed(*state, true))
					goto drop;
			}
			return true;
		}
	}
	{
		struct net_bridge_vlan *v = br_vlan_find(vg, *vid);
		if (!v || !br_vlan_should_use(v))
			goto drop;
		// The VLAN's state matters just while the port itself is forwarding; otherwise the port's
		// state stands. A learning VLAN lets the frame pass, and the caller sees that in *state.
		if (*state == BR_STATE_FORWARDING) {
			*state = READ_ONCE(v->state);
			if (!br_vlan_state_allowed(*state, true))
				goto drop;
		}
		if (br_opt_get(br, BR_OPTION_VLAN_STATS_ENABLED))
			br_vlan_count(v->stats, skb->len, true);
		*vlan = v;
	}
	return true;

drop:
	kfree_skb(skb);
	return false;
}

bool br_vlan_egress_allowed(const struct net_bridge_vlan_group *vg, const struct sk_buff *skb)
{
	if (!BR_INPUT_SKB_CB(skb)->vlan_checked)
		return true;
	struct net_bridge_vlan *v = br_vlan_find((struct net_bridge_vlan_group *)vg, skb_vlan_tag_get_id(skb));
	return v && br_vlan_should_use(v) && READ_ONCE(v->state) == BR_STATE_FORWARDING;
}

// Last VLAN step on the way out. Returns the frame to send, or null after freeing it, so the
// caller must go on with the result and not with its old pointer. p may be null, in which case the
// tunnel step is left out.
struct sk_buff *br_vlan_egress_apply(const struct net_bridge *br, const struct net_bridge_port *p,
				     struct net_bridge_vlan_group *vg, struct sk_buff *skb)
{
	if (!BR_INPUT_SKB_CB(skb)->vlan_checked)
		return skb;
	struct net_bridge_vlan *v = br_vlan_find(vg, skb_vlan_tag_get_id(skb));
	if (!v || !br_vlan_should_use(v)) {
		if ((br->dev->flags & IFFLAG_PROMISC) && skb->dev == br->dev)
			return skb;
		kfree_skb(skb);
		return nullptr;
	}
	if (br_opt_get(br, BR_OPTION_VLAN_STATS_ENABLED))
		br_vlan_count(v->stats, skb->len, false);
	// With forwarding offload the tag stays on the frame for the driver, even where the VLAN is
	// untagged.
	if ((v->flags & VLINFO_UNTAGGED) && !BR_INPUT_SKB_CB(skb)->tx_fwd_offload)
		__vlan_hwaccel_clear_tag(skb);
	if (p && (p->flags & BR_PORT_VLAN_TUNNEL) && br_vlan_tunnel_egress(skb, v)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// Picks the VLAN by the same rules as br_vlan_ingress_check, but neither changes nor frees the
// frame. *vid is the VLAN to learn the source address in, and 0 with filtering off, when learning
// is allowed without further tests.
bool br_vlan_learn_allowed(const struct net_bridge *br, struct net_bridge_vlan_group *vg, const struct sk_buff *skb,
			   u16 *vid)
{
	*vid = 0;
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED))
		return true;
	if (!vg || !vg->usable_count)
		return false;
	if (skb_vlan_tag_present(skb) && skb->vlan_proto == br->vlan_proto)
		*vid = skb_vlan_tag_get_id(skb);
	if (!*vid) {
		*vid = READ_ONCE(vg->pvid);
		if (!*vid)
			return false;
		smp_rmb();
		return br_vlan_state_allowed(READ_ONCE(vg->pvid_state), true);
	}
	struct net_bridge_vlan *v = br_vlan_find(vg, *vid);
	return v && br_vlan_state_allowed(READ_ONCE(v->state), true);
}

// Starts the VLAN part of a forwarding path. If the last tag in ctx->vlan has the bridge's
// protocol, it names the VLAN and is kept. Otherwise the frame counts as untagged here, and the
// path adds a tag with the bridge's pvid.
int br_vlan_path_pvid(const struct net_bridge *br, struct net_device_path_ctx *ctx, struct net_device_path *path)
{
	struct br_path_data *bp = br_path(path);
	bp->vlan_mode = BR_PATH_VLAN_KEEP;
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED))
		return 0;
	if (ctx->num_vlans && ctx->vlan[ctx->num_vlans - 1].proto == br->vlan_proto) {
		bp->vlan_id = ctx->vlan[ctx->num_vlans - 1].id;
	} else {
		struct net_bridge_vlan_group *vg = rcu_dereference(br->vlgrp);
		bp->vlan_mode = BR_PATH_VLAN_TAG;
		bp->vlan_id = vg ? vg->pvid : 0;
	}
	bp->vlan_proto = br->vlan_proto;
	return 0;
}

// Completes the path for the port it leaves by. It reads vlan_id and vlan_mode, so
// br_vlan_path_pvid has to run first.
int br_vlan_path_mode(const struct net_bridge *br, const struct net_bridge_port *dst, struct net_device_path *path)
{
	struct br_path_data *bp = br_path(path);
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED))
		return 0;
	struct net_bridge_vlan *v = br_vlan_find(rcu_dereference(dst->vlgrp), bp->vlan_id);
	if (!v || !br_vlan_should_use(v))
		return -EINVAL;
	if (!(v->flags & VLINFO_UNTAGGED))
		return 0;
	// A tag that the bridge would add on entry and strip on exit cancels out, so the frame is kept
	// as it is. Otherwise the existing tag has to come off, in hardware if the switch driver holds
	// the VLAN.
	if (bp->vlan_mode == BR_PATH_VLAN_TAG)
		bp->vlan_mode = BR_PATH_VLAN_KEEP;
	else if (v->private_flags & VLPRIV_ADDED_BY_SWITCHDEV)
		bp->vlan_mode = BR_PATH_VLAN_UNTAG_HW;
	else
		bp->vlan_mode = BR_PATH_VLAN_UNTAG;
	return 0;
}

/* ---- Bridge-wide settings ---- */

void br_vlan_update_group_addr(struct net_bridge *br)
{
	if (br_opt_get(br, BR_OPTION_GROUP_ADDR_SET))
		return;
	spin_lock_bh(&br->lock);
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED) || br->vlan_proto == htons(ETHERTYPE_8021Q))
		br->group_addr[5] = 0x00;
	else
		br->group_addr[5] = 0x08;
	spin_unlock_bh(&br->lock);
}

// A provider bridge (filtering with a protocol other than 802.1Q) always
// forwards the customer link-local groups except its own group address.
void br_vlan_update_fwd_mask(struct net_bridge *br)
{
	// Callers that change group_addr do so first, since its last byte picks the bit to clear: 0x0b
	// clears bit 11 and gives 0xB001, while for 0x08 bit 8 is not in 0xB801 and nothing changes.
	// The remainder by 32 keeps the shift within the type's width.
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED) || br->vlan_proto == htons(ETHERTYPE_8021Q))
		br->group_fwd_mask_required = 0;
	else
		br->group_fwd_mask_required = (u16)(0xB801u & ~(1u << (br->group_addr[5] % 32)));
}

int br_vlan_filtering_set(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	bool on = !!val;
	if (br_opt_get(br, BR_OPTION_VLAN_ENABLED) == on)
		return 0;
	// Put back if the driver refuses. The address, the mask and the promiscuity update below
	// depend on the option, so they wait until the driver has agreed.
	br_opt_toggle(br, BR_OPTION_VLAN_ENABLED, on);
	int err = br_vlan_send_aware(br->dev, on, extack);
	if (err) {
		br_opt_toggle(br, BR_OPTION_VLAN_ENABLED, !on);
		return err;
	}
	br_port_update_promisc(br);
	br_vlan_update_group_addr(br);
	br_vlan_update_fwd_mask(br);
	if (!on && br_opt_get(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED)) {
		pr_info("%s: vlan filtering disabled, automatically disabling multicast vlan snooping\n",
			br->dev->name);
		br_multicast_toggle_vlan_snooping(br, false, nullptr);
	}
	return 0;
}

static int br_vlan_send_proto(struct net_bridge *br, __be16 proto, struct netlink_ext_ack *extack)
{
	struct switchdev_attr attr = {};
	attr.orig_dev = br->dev;
	attr.id = SWITCHDEV_ATTR_BRIDGE_VLAN_PROTO;
	attr.u.vlan_proto = ntohs(proto);
	int err = switchdev_port_attr_set(br->dev, &attr, extack);
	return err == -EOPNOTSUPP ? 0 : err;
}

// Adds the new protocol's entries to the ports' VLAN filters, switches the bridge over, and only
// then removes the old ones, so the filters cover the VLANs throughout. Entries held by a switch
// driver are skipped, as they have nothing in the device filter. A failed addition takes back the
// earlier ones and tells the driver the old protocol.
int br_vlan_proto_set(struct net_bridge *br, __be16 proto, struct netlink_ext_ack *extack)
{
	struct net_bridge_port *p;
	struct net_bridge_vlan *v;
	__be16 oldproto = br->vlan_proto;
	int err;

	if (proto == oldproto)
		return 0;
	err = br_vlan_send_proto(br, proto, extack);
	if (err)
		return err;
	list_for_each_entry(p, &br->port_list, list) {
		list_for_each_entry(v, &p->vlgrp->sorted_list, list_node) {
			if (v->private_flags & VLPRIV_ADDED_BY_SWITCHDEV)
				continue;
			err = vlan_vid_add(p->dev, proto, v->vid);
			if (err)
				goto undo;
		}
	}
	br->vlan_proto = proto;
	br_vlan_update_group_addr(br);
	br_vlan_update_fwd_mask(br);
	list_for_each_entry(p, &br->port_list, list)
		list_for_each_entry(v, &p->vlgrp->sorted_list, list_node)
			if (!(v->private_flags & VLPRIV_ADDED_BY_SWITCHDEV))
				vlan_vid_del(p->dev, oldproto, v->vid);
	return 0;

// p and v still point at the entry that failed, so both walks begin just before it. If the third
// port fails at its second VLAN, the first VLAN of that port is undone, and then the first and
// second ports in full.
undo:
	br_vlan_send_proto(br, oldproto, nullptr);
	br_for_each_before(v, &p->vlgrp->sorted_list, list_node)
		if (!(v->private_flags & VLPRIV_ADDED_BY_SWITCHDEV))
			vlan_vid_del(p->dev, proto, v->vid);
	br_for_each_before(p, &br->port_list, list)
		list_for_each_entry_reverse(v, &p->vlgrp->sorted_list, list_node)
			if (!(v->private_flags & VLPRIV_ADDED_BY_SWITCHDEV))
				vlan_vid_del(p->dev, proto, v->vid);
	return err;
}

int br_vlan_proto_store(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	// Compared at full width before the cast, so 0x18100 is refused and not cut down to 0x8100.
	if (val != ETHERTYPE_8021Q && val != ETHERTYPE_8021AD)
		return -EPROTONOSUPPORT;
	return br_vlan_proto_set(br, htons((u16)val), extack);
}

int br_vlan_stats_set(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	if (val > 1)
		return -EINVAL;
	br_opt_toggle(br, BR_OPTION_VLAN_STATS_ENABLED, val);
	return 0;
}

int br_vlan_stats_per_port_set(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *)
{
	// Entries already made share the bridge's counters; they cannot be split afterwards.
	if (br_vlan_any_port_has_vlans(br))
		return -EBUSY;
	if (val > 1)
		return -EINVAL;
	br_opt_toggle(br, BR_OPTION_VLAN_STATS_PER_PORT, val);
	return 0;
}

// Still the default: the group's pvid, present, usable and untagged.
static bool br_vlan_vid_is_default(struct net_bridge_vlan_group *vg, u16 vid)
{
	struct net_bridge_vlan *v = vid == vg->pvid ? br_vlan_find(vg, vid) : nullptr;
	return v && br_vlan_should_use(v) && (v->flags & VLINFO_UNTAGGED);
}

// Deletes the default VLAN just where it is still the untagged pvid; a group that the user has
// changed keeps its entry. A notice goes out for a deletion that succeeded.
static void br_vlan_disable_default_pvid(struct net_bridge *br)
{
	struct net_bridge_port *p;
	u16 pvid = br->default_pvid;

	if (br_vlan_vid_is_default(br->vlgrp, pvid) && !br_vlan_bridge_del(br, pvid))
		br_vlan_notify_change(br, nullptr, pvid, 0, RTM_DELVLAN);
	list_for_each_entry(p, &br->port_list, list)
		if (br_vlan_vid_is_default(p->vlgrp, pvid) && !br_vlan_port_del(p, pvid))
			br_vlan_notify_change(br, p, pvid, 0, RTM_DELVLAN);
	br->default_pvid = 0;
}

// Moves the bridge and its ports from the old default VLAN to pvid. What has been moved is
// recorded in changed, so a failure at one port can move back exactly those before it.
int br_vlan_default_pvid_apply(struct net_bridge *br, u16 pvid, struct netlink_ext_ack *extack)
{
	u16 old_pvid = br->default_pvid;
	struct net_bridge_port *p;
	unsigned long *changed;
	bool vchanged;
	int err;

	if (!pvid) {
		br_vlan_disable_default_pvid(br);
		return 0;
	}
	// Bit 0 stands for the bridge and the other bits for port numbers, which therefore must not be
	// 0 and must be below 1024.
	changed = bitmap_zalloc(1024, GFP_KERNEL);
	if (!changed)
		return -ENOMEM;

	// The bridge moves if it had no default or still has it untouched, and if pvid is not yet one
	// of its usable VLANs. A context-only entry is no obstacle, as br_vlan_bridge_add makes it
	// usable.
	if ((!old_pvid || br_vlan_vid_is_default(br->vlgrp, old_pvid)) && !br_vlan_bridge_vid_usable(br, pvid)) {
		// The new VLAN is added before the old one is deleted. Adding it moves vg->pvid over, so
		// the deletion finds a different pvid and leaves it alone, and untagged frames have a VLAN
		// the whole time.
		err = br_vlan_bridge_add(br, pvid, VLINFO_PVID | VLINFO_UNTAGGED | VLINFO_BRENTRY, &vchanged, extack);
		if (err)
			goto out;
		if (old_pvid && !br_vlan_bridge_del(br, old_pvid))
			br_vlan_notify_change(br, nullptr, old_pvid, 0, RTM_DELVLAN);
		br_vlan_notify_change(br, nullptr, pvid, 0, RTM_NEWVLAN);
		__set_bit(0, changed);
	}

	list_for_each_entry(p, &br->port_list, list) {
		struct net_bridge_vlan_group *vg = p->vlgrp;
		// A port whose pvid the user chose keeps it.
		if ((old_pvid && !br_vlan_vid_is_default(vg, old_pvid)) || br_vlan_find(vg, pvid))
			continue;
		err = br_vlan_port_add(p, pvid, VLINFO_PVID | VLINFO_UNTAGGED, &vchanged, extack);
		if (err)
			goto err_port;
		if (old_pvid && !br_vlan_port_del(p, old_pvid))
			br_vlan_notify_change(br, p, old_pvid, 0, RTM_DELVLAN);
		br_vlan_notify_change(br, p, pvid, 0, RTM_NEWVLAN);
		__set_bit(p->port_no, changed);
	}
	br->default_pvid = pvid;
	err = 0;
out:
	bitmap_free(changed);
	return err;

err_port:
	// Starts before the port that failed, since that one gained nothing. Again the VLAN to keep is
	// added before the other is deleted. Results are not checked, and the caller gets the error
	// that led here.
	br_for_each_before(p, &br->port_list, list) {
		if (!test_bit(p->port_no, changed))
			continue;
		if (old_pvid) {
			br_vlan_port_add(p, old_pvid, VLINFO_PVID | VLINFO_UNTAGGED, &vchanged, nullptr);
			br_vlan_notify_change(br, p, old_pvid, 0, RTM_NEWVLAN);
		}
		br_vlan_port_del(p, pvid);
		br_vlan_notify_change(br, p, pvid, 0, RTM_DELVLAN);
	}
	if (test_bit(0, changed)) {
		if (old_pvid) {
			br_vlan_bridge_add(br, old_pvid, VLINFO_PVID | VLINFO_UNTAGGED | VLINFO_BRENTRY, &vchanged,
					   nullptr);
			br_vlan_notify_change(br, nullptr, old_pvid, 0, RTM_NEWVLAN);
		}
		br_vlan_bridge_del(br, pvid);
		br_vlan_notify_change(br, nullptr, pvid, 0, RTM_DELVLAN);
	}
	goto out;
}

int br_vlan_default_pvid_store(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack)
{
	// Accepts 0, which turns the default off, up to 4094; VLAN_VID_MASK is 4095, a reserved id.
	if (val >= VLAN_VID_MASK)
		return -EINVAL;
	if (val == br->default_pvid)
		return 0;
	if (br_opt_get(br, BR_OPTION_VLAN_ENABLED)) {
		pr_info_once("Please disable vlan filtering to change default_pvid\n");
		return -EPERM;
	}
	return br_vlan_default_pvid_apply(br, (u16)val, extack);
}

/* ---- Device events ---- */

int br_vlan_on_bridge_event(struct net_device *dev, unsigned long event, void *ptr)
{
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	bool changed;
	int err;

	switch (event) {
	case NETDEV_REGISTER:
		if (!br->default_pvid)
			break;
		err = br_vlan_bridge_add(br, br->default_pvid, VLINFO_PVID | VLINFO_UNTAGGED | VLINFO_BRENTRY,
					 &changed, nullptr);
		if (err)
			return err;
		if (changed)
			br_vlan_notify_change(br, nullptr, br->default_pvid, 0, RTM_NEWVLAN);
		break;
	case NETDEV_UNREGISTER:
		if (br->default_pvid && !br_vlan_bridge_del(br, br->default_pvid))
			br_vlan_notify_change(br, nullptr, br->default_pvid, 0, RTM_DELVLAN);
		break;
	case NETDEV_CHANGEUPPER: {
		auto *info = (struct dev_notifier_upper_info *)ptr;
		if (!br_vlan_is_bound_dev(info->upper_dev))
			break;
		// A newly linked device gets its carrier at once, and the option then lets later port
		// changes reach it. On unlinking, vid 0 asks for any bound device still there, so the
		// option goes off with the last one.
		if (info->linking) {
			br_vlan_bound_dev_update(br, info->upper_dev);
			br_opt_toggle(br, BR_OPTION_VLAN_BRIDGE_BINDING, true);
		} else {
			// The unlinked device is no longer among the uppers.
			br_opt_toggle(br, BR_OPTION_VLAN_BRIDGE_BINDING, br_vlan_bound_dev_find(dev, 0));
		}
		break;
	}
	case NETDEV_UP:
	case NETDEV_CHANGE:
		if (!br_opt_get(br, BR_OPTION_VLAN_BRIDGE_BINDING))
			break;
		rcu_read_lock();
		netdev_walk_all_upper_dev_rcu(dev, br_vlan_bound_update_one, br);
		rcu_read_unlock();
		break;
	}
	return 0;
}

// Goes through the VLANs of this one port, as the carrier of devices bound to other VLANs does not
// depend on it.
void br_vlan_on_port_event(struct net_bridge_port *p, unsigned long event)
{
	struct net_bridge *br = p->br;
	struct net_bridge_vlan *v;

	if (!br_opt_get(br, BR_OPTION_VLAN_BRIDGE_BINDING))
		return;
	if (event != NETDEV_UP && event != NETDEV_DOWN && event != NETDEV_CHANGE)
		return;
	if (!p->vlgrp)
		return;
	list_for_each_entry(v, &p->vlgrp->sorted_list, list_node) {
		struct net_device *vlan_dev = br_vlan_bound_dev_find(br->dev, v->vid);
		if (!vlan_dev)
			continue;
		// A port coming up is enough on its own; one going down needs the others asked.
		if (br_vlan_port_dev_up(p->dev)) {
			if (netif_carrier_ok(br->dev))
				netif_carrier_on(vlan_dev);
		} else {
			br_vlan_bound_dev_update(br, vlan_dev);
		}
	}
}
