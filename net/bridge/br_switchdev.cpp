// Switch offload of bridge state: what the bridge tells switch drivers
// (port flags, FDB entries, VLANs), the bookkeeping of ports a switch
// offloads (parent id, hardware domain, offload count), the replay of the
// bridge's state to a driver that joins or leaves, and the frame-path
// marks that keep the bridge from sending a frame again into the hardware
// domain that already forwarded it.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <net/br_admin.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

// Keeps switch hardware in step with the software bridge. A joining driver passes through
// br_switchdev_port_offload, which records the parent id, assigns a hardware domain and then
// replays VLANs, multicast groups and FDB entries to that driver's own notifier blocks; leaving
// replays the deletions in reverse order before the offload reference is dropped. In between,
// single changes go out through the notify and VLAN functions. The frame path compares the domain
// stored at ingress with that of the egress port to decide whether software still has to send a
// copy. This counter gates the transmit-offload tests.
atomic_t br_switchdev_tx_fwd_offload_count;

static bool br_switchdev_tx_fwd_in_use(void) { return atomic_read(&br_switchdev_tx_fwd_offload_count) > 0; }

/* ---- Frame path ---- */

void br_switchdev_frame_mark_source(const struct net_bridge_port *p, struct sk_buff *skb)
{
	// Stored in the frame's control block, so that egress checks need no access to the ingress
	// port. A port that is not offloaded stores 0.
	BR_INPUT_SKB_CB(skb)->in_hw_domain = p->hwdom;
}

void br_switchdev_frame_unmark(struct sk_buff *skb) { skb->offload_fwd_mark = 0; }

// IGMP and MLD messages go to each port by software: snooping switches must see them.
static bool br_switchdev_can_offload(const struct net_bridge_port *p, const struct sk_buff *skb)
{
	// The domain comparison leaves out ports behind the switch the frame came from. A frame from
	// domain 1 may be offloaded towards domain 2, but not back towards domain 1.
	return br_switchdev_tx_fwd_in_use() && !BR_INPUT_SKB_CB(skb)->igmp_type &&
	       (p->flags & BR_PORT_TX_FWD_OFFLOAD) && p->hwdom != BR_INPUT_SKB_CB(skb)->in_hw_domain;
}

void br_switchdev_mark_tx_fwd_offload(const struct net_bridge_port *p, struct sk_buff *skb)
{
	if (br_switchdev_can_offload(p, skb))
		BR_INPUT_SKB_CB(skb)->tx_fwd_offload = 1;
}

// Records that one copy is enough for a whole domain. If two ports share domain 2, the copy for
// the first sets bit 2, br_switchdev_allowed_egress then refuses the second, and the switch itself
// has to replicate the frame there.
void br_switchdev_mark_tx_fwd_to_hwdom(const struct net_bridge_port *p, struct sk_buff *skb)
{
	if (br_switchdev_can_offload(p, skb))
		set_bit(p->hwdom, &BR_INPUT_SKB_CB(skb)->done_hw_domains);
}

bool br_switchdev_allowed_egress(const struct net_bridge_port *p, const struct sk_buff *skb)
{
	const struct br_skb_cb *cb = BR_INPUT_SKB_CB(skb);

	if (test_bit(p->hwdom, &cb->done_hw_domains))
		return false;
	// A frame marked as already forwarded by hardware in domain 1 is refused on ports of domain 1,
	// but still goes out on ports of domain 2 and on ports that have no domain.
	return !skb->offload_fwd_mark || !p->hwdom || p->hwdom != cb->in_hw_domain;
}

bool br_switchdev_uses_tx_fwd_offload(const struct sk_buff *skb)
{
	return br_switchdev_tx_fwd_in_use() && BR_INPUT_SKB_CB(skb)->tx_fwd_offload;
}

void br_switchdev_set_fwd_mark(struct sk_buff *skb)
{
	// Assigns the mark in both directions, so a mark left from reception is cleared when this
	// transmission is not offloaded.
	skb->offload_fwd_mark = br_switchdev_tx_fwd_in_use() && BR_INPUT_SKB_CB(skb)->tx_fwd_offload;
}

/* ---- Port flags ---- */

// The flags a switch may take over: hairpin, learning, the three floods, multicast-to-unicast,
// isolation, locking and MAB.
#define BR_PORT_FLAGS_HW_OFFLOAD 0x615861UL
// Ties the literal to the flag definitions: moving a flag to another bit, or changing the set on
// one side only, breaks the build.
static_assert(BR_PORT_FLAGS_HW_OFFLOAD == (BR_HAIRPIN_MODE | BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD |
					   BR_MULTICAST_TO_UNICAST | BR_BCAST_FLOOD | BR_ISOLATED | BR_PORT_LOCKED |
					   BR_PORT_MAB));

static void br_switchdev_weak_msg(struct netlink_ext_ack *extack, const char *msg)
{
	// Keeps a message the driver has already set, since that one is likely to be more specific.
	if (extack && !extack->_msg)
		nl_set_err_msg(extack, msg);
}

// Works in two phases. The check asks the driver at once whether it accepts the change, and only
// then is the change itself queued. A refusal therefore reaches the caller as an error, while
// flags that do not concern hardware succeed without any driver being asked.
int br_switchdev_set_port_flag(struct net_bridge_port *p, unsigned long flags, unsigned long mask,
			       struct netlink_ext_ack *extack)
{
	struct switchdev_attr attr = {};
	struct switchdev_notifier_port_attr_info info = {};
	int err;

	mask &= BR_PORT_FLAGS_HW_OFFLOAD;
	if (!mask)
		return 0;

	attr.orig_dev = p->dev;
	attr.id = SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS_CHECK;
	// The value is passed unfiltered; only the bits that are also in the mask are meant to change.
	attr.u.brport_flags.val = (u32)flags;
	attr.u.brport_flags.mask = (u32)mask;
	info.attr = &attr;
	info.info.dev = p->dev;
	// Callers hold the bridge lock: the check goes on the atomic chain.
	err = notifier_to_errno(call_switchdev_notifiers(SWITCHDEV_PORT_ATTR_SET, p->dev, &info.info, extack));
	// Nobody handles the attribute, so the flag is a software matter and the change succeeds
	// without being queued.
	if (err == -EOPNOTSUPP)
		return 0;
	if (err) {
		br_switchdev_weak_msg(extack, "bridge: bridge flag offload is not supported");
		return -EOPNOTSUPP;
	}

	attr.id = SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS;
	// The caller's spinlock forbids sleeping, so the driver applies the change later from the
	// deferred queue. A failure at that time no longer shows up in err.
	attr.flags = SWITCHDEV_F_DEFERRED;
	err = switchdev_port_attr_set(p->dev, &attr, extack);
	if (err) {
		br_switchdev_weak_msg(extack, "bridge: error setting offload flag on port");
		return err;
	}
	return 0;
}

/* ---- FDB ---- */

static void br_switchdev_fdb_fill(struct net_bridge *br, const struct net_bridge_fdb_entry *fdb,
				  struct switchdev_notifier_fdb_info *item)
{
	// Read once, because the entry can move to another port or lose its port meanwhile. The null
	// test and the dereference below must see the same value.
	const struct net_bridge_port *dst = READ_ONCE(fdb->port);

	memset(item, 0, sizeof(*item));
	item->addr = fdb->key.addr;
	item->vid = fdb->key.vlan_id;
	item->added_by_user = test_bit(BR_FDB_FLAG_USER, &fdb->flags);
	item->offloaded = test_bit(BR_FDB_FLAG_OFFLOADED, &fdb->flags);
	item->is_local = test_bit(BR_FDB_FLAG_LOCAL, &fdb->flags);
	item->locked = 0;
	// Local entries and entries without a port are reported against the bridge device, so they are
	// not taken for stations behind a port.
	item->info.dev = (!dst || item->is_local) ? br->dev : dst->dev;
}

void br_switchdev_fdb_notify(struct net_bridge *br, const struct net_bridge_fdb_entry *fdb, int type)
{
	struct switchdev_notifier_fdb_info item;

	// Locked entries stay in software; hardware hears of neither their addition nor their removal.
	if (test_bit(BR_FDB_FLAG_LOCKED, &fdb->flags))
		return;
	// A dynamic entry the user added ages in software only.
	if (test_bit(BR_FDB_FLAG_USER, &fdb->flags) && !test_bit(BR_FDB_FLAG_STATIC, &fdb->flags) &&
	    !test_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags))
		return;
	br_switchdev_fdb_fill(br, fdb, &item);
	switch (type) {
	case RTM_NEWNEIGH:
		call_switchdev_notifiers(SWITCHDEV_FDB_ADD_TO_DEVICE, item.info.dev, &item.info, nullptr);
		break;
	case RTM_DELNEIGH:
		call_switchdev_notifiers(SWITCHDEV_FDB_DEL_TO_DEVICE, item.info.dev, &item.info, nullptr);
		break;
	}
}

/* ---- VLAN objects ---- */

int br_switchdev_port_vlan_add(struct net_device *dev, u16 vid, u16 flags, bool changed,
			       struct netlink_ext_ack *extack)
{
	struct switchdev_obj_port_vlan v = {};

	v.obj.orig_dev = dev;
	v.obj.id = SWITCHDEV_OBJ_PORT_VLAN;
	v.flags = flags;
	v.vid = vid;
	v.changed = changed;
	return switchdev_port_obj_add(dev, &v.obj, extack);
}

int br_switchdev_port_vlan_del(struct net_device *dev, u16 vid)
{
	struct switchdev_obj_port_vlan v = {};

	v.obj.orig_dev = dev;
	v.obj.id = SWITCHDEV_OBJ_PORT_VLAN;
	v.vid = vid;
	return switchdev_port_obj_del(dev, &v.obj);
}

/* ---- Replay ---- */

static int br_switchdev_call(struct notifier_block *nb, unsigned long action, void *info)
{
	// Calls one notifier block directly instead of the whole chain, so a replay reaches only the
	// driver that is joining or leaving.
	return notifier_to_errno(nb->notifier_call(nb, action, info));
}

static int br_vlan_group_replay(struct notifier_block *nb, struct net_device *dev, struct net_bridge_vlan_group *vg,
				const void *ctx, unsigned long action, struct netlink_ext_ack *extack)
{
	struct net_bridge_vlan *v;

	if (!vg)
		return 0;
	list_for_each_entry(v, &vg->sorted_list, list_node) {
		struct switchdev_obj_port_vlan vlan = {};
		struct switchdev_notifier_port_obj_info info = {};

		if (!br_vlan_should_use(v))
			continue;
		vlan.obj.orig_dev = dev;
		vlan.obj.id = SWITCHDEV_OBJ_PORT_VLAN;
		vlan.flags = v->flags;
		// The group stores the port VLAN id separately from the entries, so the flag has to be
		// merged in here. With pvid 1, only VLAN 1 is sent with it.
		if (v->vid == vg->pvid)
			vlan.flags |= VLINFO_PVID;
		vlan.vid = v->vid;
		info.info.dev = dev;
		info.info.extack = extack;
		info.info.ctx = ctx;
		info.obj = &vlan.obj;
		int err = br_switchdev_call(nb, action, &info);
		if (err)
			return err;
	}
	return 0;
}

static int br_switchdev_vlan_replay(struct net_device *br_dev, const void *ctx, bool adding,
				    struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	unsigned long action = adding ? SWITCHDEV_PORT_OBJ_ADD : SWITCHDEV_PORT_OBJ_DEL;
	struct net_bridge_port *p;
	int err;

	ASSERT_RTNL();
	// A driver may come without this notifier block; there is then nothing to replay, which counts
	// as success.
	if (!nb)
		return 0;
	if (!netif_is_bridge_master(br_dev))
		return -EINVAL;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(br_dev);

	err = br_vlan_group_replay(nb, br_dev, br->vlgrp, ctx, action, extack);
	if (err)
		return err;
	// Covers every port of the bridge, not just the one that joins, so the driver must pick out
	// the devices that concern it.
	list_for_each_entry(p, &br->port_list, list) {
		err = br_vlan_group_replay(nb, p->dev, p->vlgrp, ctx, action, extack);
		if (err)
			return err;
	}
	if (!adding || !br->vlgrp)
		return 0;

	// Each VLAN's spanning-tree instance follows its VLAN.
	struct net_bridge_vlan *v;
	list_for_each_entry(v, &br->vlgrp->sorted_list, list_node) {
		struct switchdev_attr attr = {};
		struct switchdev_notifier_port_attr_info info = {};

		// Instance 0 is the default, so there is no mapping to announce.
		if (!v->msti)
			continue;
		attr.orig_dev = br_dev;
		attr.id = SWITCHDEV_ATTR_VLAN_MSTI;
		attr.u.vlan_msti.vid = v->vid;
		attr.u.vlan_msti.msti = v->msti;
		info.info.dev = br_dev;
		info.info.extack = extack;
		info.info.ctx = ctx;
		info.attr = &attr;
		err = br_switchdev_call(nb, SWITCHDEV_PORT_ATTR_SET, &info);
		if (err)
			return err;
	}
	return 0;
}

// The group MAC address a switch filters on for an entry.
static void br_switchdev_mdb_populate(struct switchdev_obj_port_mdb *mdb, const struct net_bridge_mdb_entry *mp)
{
	if (mp->addr.proto == htons(ETHERTYPE_IPV4)) {
		u32 g = ntohl(mp->addr.dst.ip4);
		// Only the low 23 bits of the group survive the mapping. Group 0xEF810203 gives the last
		// three bytes 01, 02, 03, and so does 0xE0010203, so distinct groups can share one filter
		// address.
		const unsigned char m[6] = {0x01, 0x00, 0x5e, (unsigned char)((g >> 16) & 0x7f), (unsigned char)(g >> 8),
					    (unsigned char)g};
		memcpy(mdb->addr, m, 6);
	} else if (mp->addr.proto == htons(ETHERTYPE_IPV6)) {
		// IPv6 groups map to 33:33 followed by the last four bytes of the group address.
		mdb->addr[0] = 0x33;
		mdb->addr[1] = 0x33;
		memcpy(mdb->addr + 2, &mp->addr.dst.ip6.s6_addr[12], 4);
	} else {
		memcpy(mdb->addr, mp->addr.dst.mac_addr, 6);
	}
	mdb->vid = mp->addr.vid;
}

static int br_switchdev_mdb_queue_one(struct list_head *mdb_list, struct net_device *dev, unsigned long action,
				      enum switchdev_obj_id id, const struct net_bridge_mdb_entry *mp,
				      struct net_device *orig_dev)
{
	struct switchdev_obj_port_mdb mdb = {};

	mdb.obj.orig_dev = orig_dev;
	mdb.obj.id = id;
	br_switchdev_mdb_populate(&mdb, mp);
	// An add still waiting in the deferred queue reaches the driver anyway: once is enough.
	if (action == SWITCHDEV_PORT_OBJ_ADD &&
	    switchdev_port_obj_act_is_deferred(dev, SWITCHDEV_PORT_OBJ_ADD, &mdb.obj))
		return 0;
	// The object built on the stack must outlive this call, so the list gets a heap copy. The
	// caller holds multicast_lock, hence the atomic allocation.
	auto *pmdb = (struct switchdev_obj_port_mdb *)kmemdup(&mdb, sizeof(mdb), GFP_ATOMIC);
	if (!pmdb)
		return -ENOMEM;
	list_add_tail(&pmdb->obj.list, mdb_list);
	return 0;
}

// Runs in two passes: it collects copies of the matching memberships under multicast_lock, then
// calls the driver with the lock released, because the blocking notifier may sleep. The RTNL lock
// is held throughout.
static int br_switchdev_mdb_replay(struct net_device *br_dev, struct net_device *dev, const void *ctx, bool adding,
				   struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	unsigned long action = adding ? SWITCHDEV_PORT_OBJ_ADD : SWITCHDEV_PORT_OBJ_DEL;
	struct switchdev_obj *obj, *tmp;
	struct net_bridge_mdb_entry *mp;
	LIST_HEAD(mdb_list);
	int err = 0;

	ASSERT_RTNL();
	if (!nb)
		return 0;
	if (!netif_is_bridge_master(br_dev) || !netif_is_bridge_port(dev))
		return -EINVAL;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(br_dev);
	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED))
		return 0;

	// Copies under the lock; the driver hears them after it is dropped.
	spin_lock_bh(&br->multicast_lock);
	hlist_for_each_entry(mp, &br->mdb_list, mdb_node) {
		// An entry can yield two objects: one for the host, with the bridge as origin, and one for
		// the port's own membership.
		if (mp->host_joined) {
			err = br_switchdev_mdb_queue_one(&mdb_list, dev, action, SWITCHDEV_OBJ_HOST_MDB, mp, br_dev);
			if (err)
				break;
		}
		for (struct net_bridge_port_group *pg = mp->ports; pg; pg = pg->next) {
			if (pg->key.port->dev != dev)
				continue;
			err = br_switchdev_mdb_queue_one(&mdb_list, dev, action, SWITCHDEV_OBJ_PORT_MDB, mp, dev);
			if (err)
				break;
		}
		// The break in the loop above leaves only that loop; this one ends the walk over the
		// entries.
		if (err)
			break;
	}
	spin_unlock_bh(&br->multicast_lock);
	if (err)
		goto out_free;

	list_for_each_entry(obj, &mdb_list, list) {
		struct switchdev_notifier_port_obj_info obj_info = {};
		obj_info.info.dev = dev;
		obj_info.info.extack = extack;
		obj_info.info.ctx = ctx;
		obj_info.obj = obj;
		err = br_switchdev_call(nb, action, &obj_info);
		// An object the driver does not support is skipped and the remaining ones are still
		// delivered.
		if (err == -EOPNOTSUPP)
			err = 0;
		if (err)
			break;
	}

out_free:
	// Reached on success and on failure alike, as this function owns the copies. The safe iterator
	// is needed because each node is freed during the walk.
	list_for_each_entry_safe(obj, tmp, &mdb_list, list) {
		list_del(&obj->list);
		kfree(container_of(obj, struct switchdev_obj_port_mdb, obj));
	}
	return err;
}

static int br_switchdev_fdb_replay(struct net_device *br_dev, const void *ctx, bool adding, struct notifier_block *nb)
{
	unsigned long action = adding ? SWITCHDEV_FDB_ADD_TO_DEVICE : SWITCHDEV_FDB_DEL_TO_DEVICE;
	struct net_bridge_fdb_entry *fdb;
	int err = 0;

	if (!nb)
		return 0;
	if (!netif_is_bridge_master(br_dev))
		return -EINVAL;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(br_dev);

	// The notifier runs inside the RCU read section and must not sleep, which is why this replay
	// takes the driver's atomic block.
	rcu_read_lock();
	hlist_for_each_entry_rcu(fdb, &br->fdb_entries, list_node) {
		struct switchdev_notifier_fdb_info item;
		br_switchdev_fdb_fill(br, fdb, &item);
		item.info.ctx = ctx;
		err = br_switchdev_call(nb, action, &item);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

// The order matters: VLANs go first, because multicast and FDB entries refer to them by id.
// Missing support for VLANs or FDB entries is tolerated here; the multicast replay already turns
// it into success.
static int br_switchdev_sync(struct net_bridge_port *p, const void *ctx, struct notifier_block *atomic_nb,
			     struct notifier_block *blocking_nb, struct netlink_ext_ack *extack)
{
	struct net_device *br_dev = p->br->dev;
	int err;

	err = br_switchdev_vlan_replay(br_dev, ctx, true, blocking_nb, extack);
	if (err && err != -EOPNOTSUPP)
		return err;
	err = br_switchdev_mdb_replay(br_dev, p->dev, ctx, true, blocking_nb, extack);
	if (err)
		return err;
	err = br_switchdev_fdb_replay(br_dev, ctx, true, atomic_nb);
	if (err && err != -EOPNOTSUPP)
		return err;
	return 0;
}

// Mirrors br_switchdev_sync backwards, so entries go before the VLANs they refer to. Errors are
// ignored, since leaving cannot be refused.
static void br_switchdev_unsync(struct net_bridge_port *p, const void *ctx, struct notifier_block *atomic_nb,
				struct notifier_block *blocking_nb)
{
	struct net_device *br_dev = p->br->dev;

	br_switchdev_fdb_replay(br_dev, ctx, false, atomic_nb);
	br_switchdev_mdb_replay(br_dev, p->dev, ctx, false, blocking_nb, nullptr);
	br_switchdev_vlan_replay(br_dev, ctx, false, blocking_nb, nullptr);
	// The leaving driver sees every event queued for it before it goes.
	switchdev_deferred_process();
}

/* ---- Offload bookkeeping ---- */

static bool br_ppid_equal(const struct netdev_phys_item_id *a, const struct netdev_phys_item_id *b)
{
	// Compares only the bytes in use, so leftovers beyond id_len do not matter.
	return a->id_len == b->id_len && !memcmp(a->id, b->id, a->id_len);
}

// Ports of one switch share one domain number.
static int br_switchdev_hwdom_set(struct net_bridge_port *joining)
{
	struct net_bridge *br = joining->br;
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list) {
		// The count test skips ports that are not offloaded, whose domain and parent id carry no
		// meaning.
		if (p != joining && p->offload_count && br_ppid_equal(&p->ppid, &joining->ppid)) {
			joining->hwdom = p->hwdom;
			return 0;
		}
	}
	// Domain 0 means not offloaded; 31 is the last number a frame's domain set can hold.
	for (int hwdom = 1; hwdom < 32; hwdom++) {
		// Claims the lowest free number in one step. If 1 and 2 are busy, a port of a third switch
		// gets 3; once all 31 are taken the port cannot be offloaded.
		if (!test_and_set_bit(hwdom, &br->busy_hwdoms)) {
			joining->hwdom = hwdom;
			return 0;
		}
	}
	return -EBUSY;
}

static void br_switchdev_hwdom_put(struct net_bridge_port *leaving)
{
	struct net_bridge_port *p;

	if (!leaving->hwdom)
		return;
	// The number returns to the pool only with its last user. The leaving port loses its domain in
	// either case.
	list_for_each_entry(p, &leaving->br->port_list, list)
		if (p != leaving && p->hwdom == leaving->hwdom)
			goto out;
	clear_bit(leaving->hwdom, &leaving->br->busy_hwdoms);
out:
	leaving->hwdom = 0;
}

static void br_switchdev_offload_put(struct net_bridge_port *p)
{
	if (WARN_ON(!p->offload_count))
		return;
	// Offloads nest: going from 2 to 1 keeps domain, parent id and flags, and only the step to 0
	// releases them.
	if (--p->offload_count)
		return;
	br_switchdev_hwdom_put(p);
	memset(&p->ppid, 0, sizeof(p->ppid));
	if (p->flags & BR_PORT_TX_FWD_OFFLOAD) {
		p->flags &= ~BR_PORT_TX_FWD_OFFLOAD;
		atomic_dec(&br_switchdev_tx_fwd_offload_count);
	}
}

// Takes one offload reference on the port and brings the driver up to date. The first reference
// fixes the parent id, domain and transmit-offload flag; later ones must name the same switch, and
// their tx_fwd_offload argument has no effect. Each successful call needs a matching
// br_switchdev_port_unoffload.
int br_switchdev_port_offload(struct net_bridge_port *p, struct net_device *dev, const void *ctx,
			      struct notifier_block *atomic_nb, struct notifier_block *blocking_nb, bool tx_fwd_offload,
			      struct netlink_ext_ack *extack)
{
	struct netdev_phys_item_id ppid;
	int err;

	// A report without the switch's device names no switch: nothing can offload the port.
	if (!dev)
		return -EOPNOTSUPP;
	err = dev_get_port_parent_id(dev, &ppid, false);
	if (err)
		return err;
	if (p->offload_count) {
		// A LAG port may be offloaded more than once, but only by one switch.
		if (!br_ppid_equal(&p->ppid, &ppid)) {
			nl_set_err_msg(extack, "bridge: Same bridge port cannot be offloaded by two physical switches");
			return -EBUSY;
		}
		p->offload_count++;
	} else {
		p->ppid = ppid;
		p->offload_count = 1;
		err = br_switchdev_hwdom_set(p);
		if (err) {
			// Undoes the two assignments above, so the port looks as if it had never been
			// offloaded.
			p->offload_count = 0;
			memset(&p->ppid, 0, sizeof(p->ppid));
			return err;
		}
		if (tx_fwd_offload) {
			p->flags |= BR_PORT_TX_FWD_OFFLOAD;
			// A count that went negative is a fault elsewhere: never raise it.
			if (atomic_read(&br_switchdev_tx_fwd_offload_count) >= 0)
				atomic_inc(&br_switchdev_tx_fwd_offload_count);
		}
	}
	// Runs for repeated offloads too, since each one brings its own ctx and notifier blocks.
	err = br_switchdev_sync(p, ctx, atomic_nb, blocking_nb, extack);
	if (err) {
		// Drops just the reference taken above. If it was the only one, the domain is released as
		// well.
		br_switchdev_offload_put(p);
		return err;
	}
	return 0;
}

void br_switchdev_port_unoffload(struct net_bridge_port *p, const void *ctx, struct notifier_block *atomic_nb,
				 struct notifier_block *blocking_nb)
{
	// The deletions are replayed while the port still has its domain and parent id, which dropping
	// the last reference clears.
	br_switchdev_unsync(p, ctx, atomic_nb, blocking_nb);
	br_switchdev_offload_put(p);
}

// Repeats the additions for a driver without touching the offload count, so no matching unoffload
// is due.
int br_switchdev_port_replay(struct net_bridge_port *p, struct net_device *, const void *ctx,
			     struct notifier_block *atomic_nb, struct notifier_block *blocking_nb,
			     struct netlink_ext_ack *extack)
{
	return br_switchdev_sync(p, ctx, atomic_nb, blocking_nb, extack);
}

/* ---- Memberships ---- */

// What the completion of a deferred port add needs to find its port groups again.
struct br_switchdev_mdb_complete_info {
	struct net_bridge_port *port;
	// Held by value: the group entry may be gone by the time the driver answers, so the callback
	// looks it up again by address.
	struct br_ip ip;
};

static void br_switchdev_mdb_complete(struct net_device *, int err, void *priv)
{
	auto *data = (struct br_switchdev_mdb_complete_info *)priv;
	struct net_bridge_port *port = data->port;
	struct net_bridge *br = port->br;

	if (!err) {
		spin_lock_bh(&br->multicast_lock);
		struct net_bridge_mdb_entry *mp = br_mdb_ip_get(br, &data->ip);
		// The lookup finds nothing if the group was removed in the meantime, and then no flag is
		// set.
		for (struct net_bridge_port_group *pg = mp ? mp->ports : nullptr; pg; pg = pg->next)
			if (pg->key.port == port)
				pg->flags |= MDB_PG_FLAGS_OFFLOAD;
		spin_unlock_bh(&br->multicast_lock);
	}
	// The callback owns this memory and frees it whether or not the driver accepted the group.
	kfree(priv);
}

void br_switchdev_mdb_notify(struct net_device *dev, struct net_bridge_mdb_entry *mp, struct net_bridge_port_group *pg,
			     int type)
{
	struct switchdev_obj_port_mdb mdb = {};

	if (type != RTM_MDB_NEW && type != RTM_MDB_DEL)
		return;
	// The notification is queued, so the driver's work does not run in the caller's context.
	mdb.obj.flags = SWITCHDEV_F_DEFERRED;
	br_switchdev_mdb_populate(&mdb, mp);
	if (!pg) {
		// The bridge itself joined: every offloading port carries it for the host.
		struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
		struct net_bridge_port *p;
		mdb.obj.id = SWITCHDEV_OBJ_HOST_MDB;
		mdb.obj.orig_dev = dev;
		list_for_each_entry(p, &br->port_list, list) {
			// Ports without an offload have no switch that would need to carry the group to the
			// host.
			if (p->offload_count <= 0)
				continue;
			if (type == RTM_MDB_NEW)
				switchdev_port_obj_add(p->dev, &mdb.obj, nullptr);
			else
				switchdev_port_obj_del(p->dev, &mdb.obj);
		}
		return;
	}
	mdb.obj.id = SWITCHDEV_OBJ_PORT_MDB;
	mdb.obj.orig_dev = pg->key.port->dev;
	if (type == RTM_MDB_DEL) {
		switchdev_port_obj_del(pg->key.port->dev, &mdb.obj);
		return;
	}
	auto *complete_info =
		(struct br_switchdev_mdb_complete_info *)kmalloc(sizeof(struct br_switchdev_mdb_complete_info), GFP_ATOMIC);
	if (!complete_info)
		return;
	complete_info->port = pg->key.port;
	complete_info->ip = mp->addr;
	mdb.obj.complete_priv = complete_info;
	mdb.obj.complete = br_switchdev_mdb_complete;
	// Once the add is accepted, the completion callback owns complete_info. If it is refused, the
	// callback will not run and the memory is freed here.
	if (switchdev_port_obj_add(pg->key.port->dev, &mdb.obj, nullptr))
		kfree(complete_info);
}
