// The always-present VLAN core: the per-device VLAN information, the VLAN
// id references behind a device's receive filter, the receive step that
// hands a tagged frame to its VLAN device, and the tagged-frame GRO handlers.
#include <net/if_vlan.h>
#include <net/gro.h>
#include <zelvo/etherdevice.h>
#include <zelvo/module.h>
#include <zelvo/init.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>

// Walks back from the entry before pos: the unwinding of a partial walk.
#define vid_list_for_each_back(pos, head) \
	for (pos = list_prev_entry(pos, list); !list_entry_is_head(pos, head, list); pos = list_prev_entry(pos, list))

// Keeps the VLAN ids a device filters on and steers tagged frames to their VLAN devices.
// vlan_do_receive takes a tag held beside the data, finds the VLAN device and retargets the
// buffer; the GRO handlers read tags still in the data and pass the frame on to the handler of the
// inner type. Ids are counted records under dev->vlan_data, created with the first id and freed
// through RCU after the last. Changes to them need RTNL, while receive lookups need only RCU.
// vlan_proto_idx turns a protocol into an array index, or -1 with a warning, so check it before
// indexing.
int vlan_proto_idx(__be16 proto)
{
	switch (be16_to_cpu(proto)) {
	case ETHERTYPE_8021Q:
		return VLAN_PROTO_8021Q;
	case ETHERTYPE_8021AD:
		return VLAN_PROTO_8021AD;
	default:
		WARN(1, "invalid VLAN protocol: 0x%04x\n", be16_to_cpu(proto));
		return -1;
	}
}

// True means *skbp now belongs to the VLAN device. False with *skbp still set means that no VLAN
// device matched and the buffer is untouched; false with *skbp null means that the buffer is gone.
// The caller must therefore reread *skbp after the call.
bool vlan_do_receive(struct sk_buff **skbp)
{
	struct sk_buff *skb = *skbp;
	__be16 vlan_proto = skb->vlan_proto;
	u16 vlan_id = skb_vlan_tag_get_id(skb);
	struct net_device *vlan_dev = vlan_find_dev(skb->dev, vlan_proto, vlan_id);
	struct vlan_pcpu_stats *stats;

	if (!vlan_dev)
		return false;

	// The steps below rewrite fields of the buffer, so a shared one is replaced by a clone.
	// kfree_skb drops only our reference, and the other holders keep the original.
	if (skb_shared(skb)) {
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

		kfree_skb(skb);
		*skbp = skb = clone;
		if (unlikely(!skb))
			return false;
	}

	if (unlikely(!(vlan_dev->flags & IFFLAG_UP))) {
		kfree_skb(skb);
		*skbp = nullptr;
		return false;
	}

	skb->dev = vlan_dev;
	if (unlikely(skb->pkt_type == PKT_TYPE_OTHERHOST)) {
		// The VLAN device may have an address of its own.
		if (ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
			skb->pkt_type = PKT_TYPE_HOST;
	}

	struct vlan_dev_priv *vlan = vlan_dev_priv(vlan_dev);
	if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
		// Put the tag back in the data, in front of the encapsulated type.
		unsigned int offset = (unsigned int)(skb->data - skb_mac_header(skb));

		// Data points past the MAC header here; step back to its start so that the move below
		// covers the addresses.
		skb_push(skb, offset);
		// The tag is written into headroom, which must be private and large enough before the
		// first byte changes.
		if (skb_own_head(skb, VLAN_HDR_LEN)) {
			kfree_skb(skb);
			*skbp = nullptr;
			return false;
		}
		skb_push(skb, VLAN_HDR_LEN);
		// The 12 address bytes slide forward by 4 and leave a gap: bytes 12-13 take the tag
		// protocol, 14-15 the TCI, and the old type now sits at 16. The areas overlap, hence
		// memmove.
		memmove(skb->data, skb->data + VLAN_HDR_LEN, 2 * ETH_ADDR_LEN);
		skb->mac_header -= VLAN_HDR_LEN;
		u8 *tag = skb->data + 2 * ETH_ADDR_LEN;
		memcpy(tag, &skb->vlan_proto, 2);
		put_unaligned_be16(skb->vlan_tci, tag + ETH_TYPE_LEN);
		// Takes back both pushes, so data points at the same payload byte as before: with an
		// offset of 14 this pulls 18. The MAC header has grown, so its length is refreshed too.
		skb_pull(skb, offset + VLAN_HDR_LEN);
		skb_update_mac_len(skb);
	}

	// The top three bits of the TCI pick the slot: 0x6064 is priority 3, id 100. This must come
	// before the tag is cleared.
	skb->priority = vlan->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 7];
	__vlan_hwaccel_clear_tag(skb);

	stats = this_cpu_ptr(vlan->vlan_pcpu_stats);
	// The sequence count lets vlan_dev_get_stats64 notice a concurrent update and read the
	// counters again.
	write_seqcount_begin(&stats->syncp);
	stats->rx_packets++;
	stats->rx_bytes += skb->len;
	if (skb->pkt_type == PKT_TYPE_MULTICAST)
		stats->rx_multicast++;
	write_seqcount_end(&stats->syncp);
	return true;
}

// The caller holds the RCU read lock. The first device with VLAN information gives the final
// answer, even if it has no match; a master is asked only when the device below it has none.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 proto, u16 vid)
{
	while (dev) {
		struct vlan_info *vi = rcu_dereference(dev->vlan_data);

		if (vi)
			return vlan_group_get_device(&vi->grp, proto, vid);
		// A VLAN configured on a master is found from its lower devices.
		dev = netdev_master_upper_dev_get_rcu(dev);
	}
	return nullptr;
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);

// VLAN devices can be stacked. For VLAN 20 on VLAN 10 on eth0 this returns eth0, while real_dev of
// the upper one is the VLAN 10 device.
struct net_device *vlan_dev_real_dev(const struct net_device *dev)
{
	struct net_device *ret = vlan_dev_priv(dev)->real_dev;

	while (is_vlan_dev(ret))
		ret = vlan_dev_priv(ret)->real_dev;
	return ret;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

u16 vlan_dev_vlan_id(const struct net_device *dev) { return vlan_dev_priv(dev)->vlan_id; }
EXPORT_SYMBOL(vlan_dev_vlan_id);

__be16 vlan_dev_vlan_proto(const struct net_device *dev) { return vlan_dev_priv(dev)->vlan_proto; }
EXPORT_SYMBOL(vlan_dev_vlan_proto);

/* ---- VLAN id references ---- */

static void vlan_group_free(struct vlan_group *grp)
{
	// Frees the arrays of pointers, not the devices they point to. Parts that were never allocated
	// are null, which kfree accepts.
	for (unsigned int i = 0; i < VLAN_PROTO_NUM; i++)
		for (unsigned int j = 0; j < VLAN_GROUP_ARRAY_SPLIT_PARTS; j++) {
			kfree(grp->vlan_devices_arrays[i][j]);
			grp->vlan_devices_arrays[i][j] = nullptr;
		}
}

// Runs after a grace period, when RCU readers that found vi through dev->vlan_data are done with
// it.
static void vlan_info_free_rcu(struct callback_head *rcu)
{
	struct vlan_info *vi = container_of(rcu, struct vlan_info, rcu);

	vlan_group_free(&vi->grp);
	kfree(vi);
}

static struct vlan_info *vlan_info_alloc(struct net_device *dev)
{
	struct vlan_info *vi = (struct vlan_info *)kzalloc(sizeof(*vi), GFP_KERNEL);

	if (!vi)
		return nullptr;
	vi->real_dev = dev;
	INIT_LIST_HEAD(&vi->vid_list);
	return vi;
}

static bool vlan_hw_filter_capable(const struct net_device *dev, __be16 proto)
{
	if (proto == cpu_to_be16(ETHERTYPE_8021Q) && (dev->features & NETDEV_FEAT(RX_VLAN_FILTER)))
		return true;
	if (proto == cpu_to_be16(ETHERTYPE_8021AD) && (dev->features & NETDEV_FEAT(RX_VLAN_STAG_FILTER)))
		return true;
	return false;
}

// Having nothing to program counts as success: 0 comes back without the feature bit or without the
// operation. A capable device that is not present gives -ENODEV, so vlan_vid_add does not record
// an id the hardware never received.
static int vlan_hw_filter(struct net_device *dev, __be16 proto, u16 vid, bool add)
{
	if (!vlan_hw_filter_capable(dev, proto))
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	int (*op)(struct net_device *, u16, u16) = add ? dev->device_ops->ndo_vlan_add_vid
						       : dev->device_ops->ndo_vlan_del_vid;
	return op ? op(dev, proto, vid) : 0;
}

// Protocol and id form the key together, so id 100 under 802.1Q and under 802.1ad are two records.
static struct vlan_vid_info *vlan_vid_info_get(struct vlan_info *vi, __be16 proto, u16 vid)
{
	struct vlan_vid_info *vid_info;

	list_for_each_entry(vid_info, &vi->vid_list, list) {
		if (vid_info->proto == proto && vid_info->vid == vid)
			return vid_info;
	}
	return nullptr;
}

// Takes one reference, to be given back by one vlan_vid_del. Only the first programs the hardware:
// adding id 100 twice calls the filter once and leaves a refcount of 2. On failure no record or
// reference remains.
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
	struct vlan_info *vi;
	struct vlan_vid_info *vid_info;
	bool vi_new = false;
	int err;

	ASSERT_RTNL();
	vi = rcu_dereference_raw(dev->vlan_data);
	if (!vi) {
		vi = vlan_info_alloc(dev);
		if (!vi)
			return -ENOMEM;
		vi_new = true;
	}
	vid_info = vlan_vid_info_get(vi, proto, vid);
	if (vid_info) {
		vid_info->refcount++;
		return 0;
	}
	vid_info = (struct vlan_vid_info *)kzalloc(sizeof(*vid_info), GFP_KERNEL);
	if (!vid_info) {
		err = -ENOMEM;
		goto out_free_vi;
	}
	vid_info->proto = proto;
	vid_info->vid = vid;
	// The hardware is asked before the record is linked, so a refusal only needs the record freed.
	err = vlan_hw_filter(dev, proto, vid, true);
	if (err) {
		kfree(vid_info);
		goto out_free_vi;
	}
	list_add(&vid_info->list, &vi->vid_list);
	vi->nr_vids++;
	vid_info->refcount = 1;
	// Readers see the record only once it is complete.
	if (vi_new)
		rcu_assign_pointer(dev->vlan_data, vi);
	return 0;

out_free_vi:
	// A vi made by this call was never published, so it can be freed without waiting for readers.
	if (vi_new)
		kfree(vi);
	return err;
}
EXPORT_SYMBOL(vlan_vid_add);

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
	struct vlan_info *vi;
	struct vlan_vid_info *vid_info;

	ASSERT_RTNL();
	vi = rcu_dereference_raw(dev->vlan_data);
	if (!vi)
		return;
	vid_info = vlan_vid_info_get(vi, proto, vid);
	if (!vid_info)
		return;
	// The hardware filter and the record stay while other references remain.
	if (--vid_info->refcount)
		return;
	int err = vlan_hw_filter(dev, proto, vid, false);
	if (err && dev->reg_state != REG_UNREGISTERING)
		netdev_warn(dev, "failed to kill vid %04x/%d\n", be16_to_cpu(proto), vid);
	list_del(&vid_info->list);
	kfree(vid_info);
	if (--vi->nr_vids == 0) {
		// Unpublish first, then queue the free: new readers find null, and earlier ones keep a
		// valid vi until the grace period ends.
		RCU_INIT_POINTER(dev->vlan_data, nullptr);
		call_rcu(&vi->rcu, vlan_info_free_rcu);
	}
}
EXPORT_SYMBOL(vlan_vid_del);

static bool vlan_vid_qualifies(const struct net_device *by_dev, const struct vlan_vid_info *v)
{
	return vlan_hw_filter_capable(by_dev, v->proto);
}

// Gives dev a reference on the ids that by_dev can filter in hardware. If one fails, those taken
// by this call are returned.
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vi;
	int err;

	ASSERT_RTNL();
	vi = rcu_dereference_raw(by_dev->vlan_data);
	if (!vi)
		return 0;
	list_for_each_entry(vid_info, &vi->vid_list, list) {
		if (!vlan_vid_qualifies(by_dev, vid_info))
			continue;
		err = vlan_vid_add(dev, vid_info->proto, vid_info->vid);
		if (err)
			goto unwind;
	}
	return 0;

unwind:
	// vid_info stands at the entry that failed, so the walk starts one before it. If 30 fails in a
	// list of 10, 20, 30, then 20 and 10 are removed, in that order.
	vid_list_for_each_back(vid_info, &vi->vid_list) {
		if (vlan_vid_qualifies(by_dev, vid_info))
			vlan_vid_del(dev, vid_info->proto, vid_info->vid);
	}
	return err;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

// The feature bits of by_dev are tested at the time of this call, so they must match those at the
// time of vlan_vids_add_by_dev, or the wrong set of references is returned.
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vi;

	ASSERT_RTNL();
	vi = rcu_dereference_raw(by_dev->vlan_data);
	if (!vi)
		return;
	list_for_each_entry(vid_info, &vi->vid_list, list) {
		if (vlan_vid_qualifies(by_dev, vid_info))
			vlan_vid_del(dev, vid_info->proto, vid_info->vid);
	}
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);

// Looks at VLAN devices, not ids: an id held only through vlan_vid_add does not make the device
// used.
bool vlan_uses_dev(const struct net_device *dev)
{
	ASSERT_RTNL();
	struct vlan_info *vi = rcu_dereference_raw(dev->vlan_data);

	return vi && vi->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

int vlan_for_each(struct net_device *dev, int (*action)(struct net_device *dev, int vid, void *arg), void *arg)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vi;
	int err;

	ASSERT_RTNL();
	vi = rcu_dereference_raw(dev->vlan_data);
	if (!vi)
		return 0;
	list_for_each_entry(vid_info, &vi->vid_list, list) {
		struct net_device *vdev = vlan_group_get_device(&vi->grp, vid_info->proto, vid_info->vid);

		// A non-zero result ends the walk and is returned. The action must not drop the last
		// reference on this id, because the walk reads the next entry from the record afterwards.
		err = action(vdev, vid_info->vid, arg);
		if (err)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(vlan_for_each);

// Programs ids that are already recorded and leaves their refcounts alone. The feature bit for
// proto must be set beforehand, otherwise vlan_hw_filter does nothing and reports success.
int vlan_filter_push_vids(struct vlan_info *vlan_info, __be16 proto)
{
	struct net_device *real_dev = vlan_info->real_dev;
	struct vlan_vid_info *vlan_vid_info;
	int err;

	list_for_each_entry(vlan_vid_info, &vlan_info->vid_list, list) {
		if (vlan_vid_info->proto == proto) {
			err = vlan_hw_filter(real_dev, proto, vlan_vid_info->vid, true);
			if (err)
				goto unwind;
		}
	}
	return 0;

unwind:
	vid_list_for_each_back(vlan_vid_info, &vlan_info->vid_list) {
		if (vlan_vid_info->proto == proto)
			vlan_hw_filter(real_dev, proto, vlan_vid_info->vid, false);
	}
	return err;
}
EXPORT_SYMBOL(vlan_filter_push_vids);

// Must run while the feature bit is still set, since vlan_hw_filter skips the driver without it.
// The records stay, ready for a later vlan_filter_push_vids.
void vlan_filter_drop_vids(struct vlan_info *vlan_info, __be16 proto)
{
	struct vlan_vid_info *vlan_vid_info;

	list_for_each_entry(vlan_vid_info, &vlan_info->vid_list, list) {
		if (vlan_vid_info->proto == proto)
			vlan_hw_filter(vlan_info->real_dev, proto, vlan_vid_info->vid, false);
	}
}
EXPORT_SYMBOL(vlan_filter_drop_vids);

/* ---- Receive aggregation of tagged frames ---- */

struct sk_buff *vlan_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + VLAN_HDR_LEN;
	const u8 *vhdr = (const u8 *)skb_gro_header(skb, hlen, off);
	struct sk_buff *p;

	if (unlikely(!vhdr)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	// The next header starts right after this tag. With stacked tags the nested call overwrites
	// the value, so the innermost tag decides.
	GRO_CB(skb)->net_offsets[skb->encapsulation ? 1 : 0] = (u16)hlen;

	__be16 type;
	memcpy(&type, vhdr + 2, 2);
	struct packet_offload *ptype = gro_find_receive_by_type(type);
	if (!ptype) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		// Compares all 4 bytes, so packets with a different id, priority or inner type are not
		// merged.
		if (memcmp(p->data + off, vhdr, VLAN_HDR_LEN))
			gro_set_flow_match(p, false);
	}
	skb_gro_pull(skb, VLAN_HDR_LEN);
	skb_gro_postpull_rcsum(skb, vhdr, VLAN_HDR_LEN);
	// Stacked tags make this handler call itself, so the depth is limited.
	if (gro_recursion_inc_test(skb)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	return ptype->callbacks.gro_receive(head, skb);
}

// nhoff is the offset of the tag. With two tags starting at 14, the nested call gets 18 and the
// handler of the payload 22.
int vlan_gro_complete(struct sk_buff *skb, int nhoff)
{
	__be16 type;

	memcpy(&type, skb->data + nhoff + 2, 2);
	struct packet_offload *ptype = gro_find_complete_by_type(type);
	if (!ptype)
		return -ENOENT;
	return ptype->callbacks.gro_complete(skb, nhoff + VLAN_HDR_LEN);
}

static struct packet_offload vlan_packet_offloads[] = {
	{
		.type = cpu_to_be16(ETHERTYPE_8021Q),
		.priority = 10,
		.callbacks = {.gso_segment = nullptr, .gro_receive = vlan_gro_receive, .gro_complete = vlan_gro_complete},
		.list = {},
	},
	{
		.type = cpu_to_be16(ETHERTYPE_8021AD),
		.priority = 10,
		.callbacks = {.gso_segment = nullptr, .gro_receive = vlan_gro_receive, .gro_complete = vlan_gro_complete},
		.list = {},
	},
};

static int __init vlan_offload_init(void)
{
	for (auto &po : vlan_packet_offloads)
		dev_add_offload(&po);
	return 0;
}
fs_initcall(vlan_offload_init);
