// VLAN-based tagging: each user port of a switch that uses it gets its own
// VID on the way to the host, each offloaded bridge one more; the CPU ports
// and DSA links carry every such VID, counted so that the hardware loses one
// only with its last user. The frames' tags are ordinary 802.1Q tags.
#include "dsa_priv.h"

#include <net/dsa_8021q.h>
#include <net/if_vlan.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/module.h>
#include <zelvo/if_vlan.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

#include <uapi/if_bridge.h>
#include <zelvo/br_private.h>

// Manages the VLANs that stand in for a switch tag, and writes and reads them in frames.
// Registration attaches a context to the switch and requests a standalone VID for its user ports;
// joining a bridge adds the bridge VID and then removes the standalone one, and leaving goes the
// other way. dsa_switch_tag_8021q_vlan_add and its delete twin apply one change to the ports of
// one switch, and the context's list counts the users of a VID on CPU and DSA ports. Without a
// context these handlers do nothing. dsa_8021q_xmit and dsa_8021q_rcv work on the frames
// themselves.
u16 dsa_tag_8021q_standalone_vid(const struct dsa_port *dp) { return dsa_8021q_standalone_vid(dp->ds->index, dp->index); }
EXPORT_SYMBOL_GPL(dsa_tag_8021q_standalone_vid);

static struct dsa_tag_8021q_vlan *dsa_tag_8021q_vlan_find(struct dsa_8021q_context *ctx, int port, u16 vid)
{
	struct dsa_tag_8021q_vlan *v;

	list_for_each_entry (v, &ctx->vlans, list)
		if (v->vid == vid && v->port == port)
			return v;
	return nullptr;
}

// User ports go straight to the driver, uncounted. On CPU and DSA ports the first add programs the
// hardware and later ones raise the count: three adds of one VID make one driver call and a count
// of 3.
static int dsa_port_do_tag_8021q_vlan_add(struct dsa_port *dp, u16 vid, u16 flags)
{
	struct dsa_8021q_context *ctx = dp->ds->tag_8021q_ctx;
	struct dsa_switch *ds = dp->ds;
	int port = (int)dp->index;
	struct dsa_tag_8021q_vlan *v;
	int err;

	if (dsa_port_is_user(dp))
		return ds->ops->tag_8021q_vlan_add(ds, port, vid, flags);
	v = dsa_tag_8021q_vlan_find(ctx, port, vid);
	if (v) {
		refcount_inc(&v->refcount);
		return 0;
	}
	// Allocated before the hardware is touched, so running out of memory leaves nothing to undo.
	// The entry joins the list after the driver has accepted the VLAN.
	v = (struct dsa_tag_8021q_vlan *)kzalloc(sizeof(*v), GFP_KERNEL);
	if (!v)
		return -ENOMEM;
	err = ds->ops->tag_8021q_vlan_add(ds, port, vid, flags);
	if (err) {
		kfree(v);
		return err;
	}
	v->port = port;
	v->vid = vid;
	refcount_set(&v->refcount, 1);
	list_add_tail(&v->list, &ctx->vlans);
	return 0;
}

static int dsa_port_do_tag_8021q_vlan_del(struct dsa_port *dp, u16 vid)
{
	struct dsa_8021q_context *ctx = dp->ds->tag_8021q_ctx;
	struct dsa_switch *ds = dp->ds;
	int port = (int)dp->index;
	struct dsa_tag_8021q_vlan *v;
	int err;

	if (dsa_port_is_user(dp))
		return ds->ops->tag_8021q_vlan_del(ds, port, vid);
	v = dsa_tag_8021q_vlan_find(ctx, port, vid);
	if (!v)
		return -ENOENT;
	// While other users remain, the hardware is left alone.
	if (!refcount_dec_and_test(&v->refcount))
		return 0;
	err = ds->ops->tag_8021q_vlan_del(ds, port, vid);
	if (err) {
		// The VLAN is still in the hardware and the entry still listed, so the count goes back
		// from 0 to 1; a refcount can't be raised from zero, and a later delete can try again.
		refcount_set(&v->refcount, 1);
		return err;
	}
	list_del(&v->list);
	kfree(v);
	return 0;
}

// info_dp may sit on another switch. Then no user port here matches, and the VID goes on this
// switch's CPU and DSA ports alone.
static bool dsa_tag_8021q_port_concerned(const struct dsa_port *dp, const struct dsa_port *info_dp)
{
	return dsa_port_is_dsa(dp) || dsa_port_is_cpu(dp) || dp == info_dp;
}

// Events 24 and 25 on one switch: the event's port, its CPU ports and links.
static int dsa_switch_tag_8021q_vlan_do(struct dsa_switch *ds, struct dsa_notifier_tag_8021q_vlan_info *info,
					bool add)
{
	struct dsa_port *dp;

	// Trees and switches that do not use the scheme are not concerned.
	if ((add ? !ds->ops->tag_8021q_vlan_add : !ds->ops->tag_8021q_vlan_del) || !ds->tag_8021q_ctx)
		return 0;
	dsa_switch_for_each_port(dp, ds) {
		if (!dsa_tag_8021q_port_concerned(dp, info->dp))
			continue;
		// As PVID, the VLAN is given to untagged frames entering the user port, and frames leave
		// there without it. CPU and DSA ports get no flags and keep the tag, which carries the
		// source information.
		u16 flags = dsa_port_is_user(dp) ? (u16)(VLINFO_UNTAGGED | VLINFO_PVID) : 0;
		int err = add ? dsa_port_do_tag_8021q_vlan_add(dp, info->vid, flags)
			      : dsa_port_do_tag_8021q_vlan_del(dp, info->vid);
		// The walk ends at the first failure; ports handled before it keep their change.
		if (err)
			return err;
	}
	return 0;
}

int dsa_switch_tag_8021q_vlan_add(struct dsa_switch *ds, struct dsa_notifier_tag_8021q_vlan_info *info)
{
	return dsa_switch_tag_8021q_vlan_do(ds, info, true);
}

int dsa_switch_tag_8021q_vlan_del(struct dsa_switch *ds, struct dsa_notifier_tag_8021q_vlan_info *info)
{
	return dsa_switch_tag_8021q_vlan_do(ds, info, false);
}

int dsa_tag_8021q_bridge_join(struct dsa_switch *ds, int port, struct dsa_bridge bridge)
{
	struct dsa_port *dp = dsa_to_port(ds, port);
	int err;

	// The new VID goes in before the old one comes out, so a failure here leaves the port with its
	// standalone VID.
	err = dsa_port_tag_8021q_vlan_add(dp, dsa_tag_8021q_bridge_vid(bridge.num), true);
	if (err)
		return err;
	dsa_port_tag_8021q_vlan_del(dp, dsa_tag_8021q_standalone_vid(dp), false);
	return 0;
}
EXPORT_SYMBOL_GPL(dsa_tag_8021q_bridge_join);

void dsa_tag_8021q_bridge_leave(struct dsa_switch *ds, int port, struct dsa_bridge bridge)
{
	struct dsa_port *dp = dsa_to_port(ds, port);
	u16 standalone_vid = dsa_tag_8021q_standalone_vid(dp);
	int err = dsa_port_tag_8021q_vlan_add(dp, standalone_vid, false);

	// Leaving can't be refused: the error is logged and the bridge VID is removed all the same.
	if (err)
		dev_err(ds->dev, "Failed to restore standalone VID %d to port %d: %pe\n", (int)standalone_vid, port,
			ERR_PTR(err));
	dsa_port_tag_8021q_vlan_del(dp, dsa_tag_8021q_bridge_vid(bridge.num), true);
}
EXPORT_SYMBOL_GPL(dsa_tag_8021q_bridge_leave);

int dsa_tag_8021q_register(struct dsa_switch *ds, __be16 proto)
{
	struct dsa_8021q_context *ctx;
	struct dsa_port *dp;

	ASSERT_RTNL();
	ctx = (struct dsa_8021q_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	// Kept in host byte order; dsa_tag_8021q_unregister converts it back.
	ctx->proto = be16_to_cpu(proto);
	ctx->ds = ds;
	INIT_LIST_HEAD(&ctx->vlans);
	// Must be attached before the loop, because the per-switch handler skips a switch without a
	// context and counted entries go on its list.
	ds->tag_8021q_ctx = ctx;

	dsa_switch_for_each_port(dp, ds) {
		if (!dsa_port_is_user(dp))
			continue;
		u16 vid = dsa_tag_8021q_standalone_vid(dp);
		int err = dsa_port_tag_8021q_vlan_add(dp, vid, false);
		if (err) {
			dev_err(ds->dev, "Failed to apply standalone VID %d to port %d: %pe\n", (int)vid, (int)dp->index,
				ERR_PTR(err));
			dev_err(ds->dev, "Failed to setup VLAN tagging for port %d: %pe\n", (int)dp->index, ERR_PTR(err));
			kfree(ctx);
			ds->tag_8021q_ctx = nullptr;
			return err;
		}
		// The conduit must let the port's frames through its own VLAN filter.
		if (vlan_vid_add(dp->cpu_dp->master, proto, vid))
			dev_warn(ds->dev, "conduit refused VID %d\n", (int)vid);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(dsa_tag_8021q_register);

void dsa_tag_8021q_unregister(struct dsa_switch *ds)
{
	struct dsa_8021q_context *ctx = ds->tag_8021q_ctx;
	struct dsa_tag_8021q_vlan *v, *n;
	struct dsa_port *dp;

	ASSERT_RTNL();
	if (!ctx)
		return;
	// The context stays attached during these deletes, since they find their counted entries
	// through it.
	dsa_switch_for_each_port(dp, ds) {
		if (!dsa_port_is_user(dp))
			continue;
		u16 vid = dsa_tag_8021q_standalone_vid(dp);
		dsa_port_tag_8021q_vlan_del(dp, vid, false);
		vlan_vid_del(dp->cpu_dp->master, cpu_to_be16(ctx->proto), vid);
	}
	// Entries that still have users are freed here without a driver call. The safe iterator is
	// needed because the current entry is freed.
	list_for_each_entry_safe (v, n, &ctx->vlans, list) {
		list_del(&v->list);
		kfree(v);
	}
	ds->tag_8021q_ctx = nullptr;
	kfree(ctx);
}
EXPORT_SYMBOL_GPL(dsa_tag_8021q_unregister);

// A VBID names a bridge, not a port, so the exact source is unknown. The first user port behind
// this CPU port that is in that bridge and learning or forwarding stands in for it.
struct net_device *dsa_tag_8021q_find_port_by_vbid(struct net_device *master, int vbid)
{
	struct dsa_port *cpu_dp = master->dsa_port_data;
	struct dsa_port *dp;

	if (WARN_ON(!vbid) || !cpu_dp)
		return nullptr;
	dsa_tree_for_each_port (dp, cpu_dp->ds->dst) {
		if (!dsa_port_is_user(dp) || !dp->bridge || dp->cpu_dp != cpu_dp)
			continue;
		if (dp->stp_state != BR_STATE_LEARNING && dp->stp_state != BR_STATE_FORWARDING)
			continue;
		if ((int)dsa_port_bridge_num_get(dp) == vbid)
			return dp->slave;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(dsa_tag_8021q_find_port_by_vbid);

struct sk_buff *dsa_8021q_xmit(struct sk_buff *skb, struct net_device *, u16 tpid, u16 tci)
{
	// Room for the tag, in a header that is the frame's own.
	if (skb_headroom(skb) < VLAN_HDR_LEN || skb_header_cloned(skb)) {
		// A shared header with enough room needs no growth; pskb_expand_head with 0 just makes it
		// private.
		int grow = skb_headroom(skb) < VLAN_HDR_LEN ? 64 : 0;
		if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
			// The frame is consumed on failure, so a caller that gets null must not free it.
			kfree_skb(skb);
			return nullptr;
		}
	}
	skb_push(skb, VLAN_HDR_LEN);
	// Moving the two addresses forward opens four bytes at offset 12: TPID at 12, TCI at 14, and
	// the original EtherType follows at 16.
	memmove(skb->data, skb->data + VLAN_HDR_LEN, 2 * ETH_ADDR_LEN);
	if (skb_has_mac_header(skb))
		skb->mac_header -= VLAN_HDR_LEN;
	put_unaligned_be16(tpid, skb->data + 2 * ETH_ADDR_LEN);
	put_unaligned_be16(tci, skb->data + 2 * ETH_ADDR_LEN + 2);
	return skb;
}
EXPORT_SYMBOL_GPL(dsa_8021q_xmit);

void dsa_8021q_rcv(struct sk_buff *skb, int *source_port, int *switch_id, int *vbid)
{
	u16 tci = 0;

	if (skb_vlan_tag_present(skb)) {
		tci = skb->vlan_tci;
		__vlan_hwaccel_clear_tag(skb);
	} else {
		// __skb_vlan_pop works from the Ethernet header, so the data pointer steps back 14 bytes
		// and forward again; the rcsum variants keep the receive checksum in step. If the pop
		// fails, a TCI of 0 is decoded.
		skb_push_rcsum(skb, ETH_HDR_LEN);
		if (__skb_vlan_pop(skb, &tci))
			tci = 0;
		skb_pull_rcsum(skb, ETH_HDR_LEN);
	}
	u16 vid = tci & VLAN_VID_MASK;
	*source_port = dsa_8021q_rx_source_port(vid);
	*switch_id = dsa_8021q_rx_switch_id(vid);
	if (vbid)
		*vbid = dsa_tag_8021q_rx_vbid(vid);
	// The top three bits are the priority: TCI 0x6005 gives priority 3 and VID 5.
	skb->priority = tci >> 13;
}
EXPORT_SYMBOL_GPL(dsa_8021q_rcv);
