// VLAN filtering on a bridge: entries and groups of the bridge and its
// ports, the bridge-wide settings, and what frames of each VLAN may enter,
// leave (tagged or not) and teach the forwarding database.
#include "br_frames.h"
#include <net/br_admin.h>
#include <zelvo/if_vlan.h>
#include <net/if_vlan.h>
#include <functional>
#include <set>

namespace {

// What a fixture port was last given to send: its tag (out of band or in the data) and its data.
struct vlan_tx {
	// Counts transmissions since the entry was created or the map was cleared. The other fields
	// describe the latest frame only.
	unsigned int sent = 0;
	bool tagged = false;
	u16 proto = 0;
	// The whole tag control word in host order: priority in the top three bits and VLAN id in the
	// low twelve, so priority 5 in VLAN 10 reads 0xa00a.
	u16 tci = 0;
	std::vector<u8> data;
};
// Indexing creates missing entries, so a port that was never given a frame reads as sent 0. That
// lets tests check that a frame did not leave without looking the port up first.
std::map<const struct net_device *, vlan_tx> &vlan_txs()
{
	static std::map<const struct net_device *, vlan_tx> m;
	return m;
}
// Ports refuse this VLAN id in their receive filter.
u16 refused_vid;

// Stands in for the driver at the end of the bridge's send path. It records the frame under its
// device, overwriting the previous one, then consumes the buffer.
netdev_tx_t vlan_xmit(struct sk_buff *skb, struct net_device *dev)
{
	vlan_tx &t = vlan_txs()[dev];
	t.sent++;
	// The bytes are copied because the buffer is freed before the test looks at them.
	t.data.assign(skb->data, skb->data + skb->len);
	t.tagged = false;
	// The out-of-band tag wins. A frame that also has a 0x8100 tag in its data is recorded with
	// the out-of-band one, and the inner tag remains visible in data.
	if (skb_vlan_tag_present(skb)) {
		t.tagged = true;
		t.proto = ntohs(skb->vlan_proto);
		t.tci = skb->vlan_tci;
	} else if (skb->len >= 16 && ((skb->data[12] << 8) | skb->data[13]) == 0x8100) {
		// Two addresses take 12 bytes, the protocol 2 and the tag word 2, hence the minimum of 16.
		// Bytes 0x81 and 0x00 at offsets 12 and 13 combine to 0x8100. Only that protocol is
		// recognised inside the data.
		t.tagged = true;
		t.proto = 0x8100;
		t.tci = (u16)((skb->data[14] << 8) | skb->data[15]);
	}
	// A driver that answers NETDEV_TX_OK owns the buffer, so it has to be released here.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
// Refused only under this protocol when set (network order; 0: any).
u16 refused_proto;
// What each port's receive filter holds: (device, protocol in network order) -> vids.
std::map<std::pair<const struct net_device *, u16>, std::set<u16>> &filters()
{
	static std::map<std::pair<const struct net_device *, u16>, std::set<u16>> m;
	return m;
}
// Plays the receive filter of a port. A refusal leaves the recorded set untouched, so tests can
// compare filters() before and after a failed operation and see whether the bridge took back what
// it had already added.
int vlan_add_vid(struct net_device *dev, u16 proto, u16 vid)
{
	if (vid == refused_vid && (!refused_proto || proto == refused_proto))
		return -ENOSPC;
	filters()[{dev, proto}].insert(vid);
	return 0;
}
// Removing an id that was never recorded succeeds too. This matters because the ports get these
// operations only after make() has run, so VLAN 1 can be removed without ever having been added
// here.
int vlan_del_vid(struct net_device *dev, u16 proto, u16 vid)
{
	filters()[{dev, proto}].erase(vid);
	return 0;
}
const struct net_device_ops vlan_ops = {
	.ndo_start_xmit = vlan_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_vlan_add_vid = vlan_add_vid,
	.ndo_vlan_del_vid = vlan_del_vid,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};

// The bridge module's notifier gives a bridge its default VLAN on registration; here only that part runs.
int vlan_bridge_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	// Events of the ports and of other devices pass through untouched; br_vlan_on_bridge_event is
	// called for bridge devices only.
	if (!netif_is_bridge_master(dev))
		return NOTIFY_DONE;
	// The error is encoded as a notifier result, so that a failure to set up the default VLAN can
	// stop the chain and reach whoever registered the bridge.
	return notifier_from_errno(br_vlan_on_bridge_event(dev, event, ptr));
}
struct notifier_block vlan_bridge_nb = {.notifier_call = vlan_bridge_event};

// Fixture for bridges whose ports have a recording, refusable VLAN filter. Call make_vlan() first,
// because bvg(), pvg() and the other helpers need the bridge and its ports. padd(), pdel() and
// set() take the RTNL lock themselves, so they must not be called with it held.
class br_vlan : public br_frames {
protected:
	void SetUp() override
	{
		// The refusal and the filter contents live at file scope and would otherwise carry over
		// from the previous test.
		refused_vid = 0;
		refused_proto = 0;
		filters().clear();
		// This has to come before make_vlan(): the default VLAN is created in answer to the
		// bridge's registration event, and a bridge made earlier would be tested under different
		// conditions.
		ASSERT_EQ(register_netdevice_notifier(&vlan_bridge_nb), 0);
	}
	void TearDown() override
	{
		// The keys are device pointers, and a later test may get a device at the same address.
		// Stale entries would then count as its frames.
		vlan_txs().clear();
		br_frames::TearDown();
		// The notifier goes last so that bridge events raised during the base teardown still reach
		// the VLAN code.
		EXPECT_EQ(unregister_netdevice_notifier(&vlan_bridge_nb), 0);
	}
	// The ports are made and attached first and get the VLAN operations afterwards. Their
	// membership in VLAN 1 is therefore missing from filters(), and a test that compares complete
	// filters has to insert it.
	void make_vlan(unsigned int n)
	{
		make(n);
		for (auto *d : ports) {
			d->device_ops = &vlan_ops;
			// The VLAN core calls a device's filter operations for 0x8100 and for 0x88a8 only if
			// the matching feature bit is set. Without the second bit a protocol change would
			// never reach vlan_add_vid().
			d->features |= NETDEV_FEAT(RX_VLAN_FILTER) | NETDEV_FEAT(RX_VLAN_STAG_FILTER);
		}
	}
	struct net_bridge_vlan_group *bvg() { return b()->vlgrp; }
	static struct net_bridge_vlan_group *pvg(struct net_device *d) { return port_of(d)->vlgrp; }
	// Adds vid to a port, or gives an existing entry exactly these flags. Passing 0 for an entry
	// that was pvid and untagged therefore takes both away, which several tests use to leave a
	// port without a pvid.
	int padd(struct net_device *d, u16 vid, u16 flags, bool *changed = nullptr)
	{
		// Starts as false so that the caller's flag has a defined value even when the call fails
		// early.
		bool c = false;
		rtnl_lock();
		int err = br_vlan_port_add(port_of(d), vid, flags, &c, nullptr);
		rtnl_unlock();
		if (changed)
			*changed = c;
		return err;
	}
	int pdel(struct net_device *d, u16 vid)
	{
		rtnl_lock();
		int err = br_vlan_port_del(port_of(d), vid);
		rtnl_unlock();
		return err;
	}
	// Runs one of the bridge-wide setters on the fixture's bridge. Values are given in host order,
	// for instance 0x88a8, while b()->vlan_proto holds network order and is compared with htons().
	int set(int (*fn)(struct net_bridge *, unsigned long, struct netlink_ext_ack *), unsigned long val)
	{
		rtnl_lock();
		int err = fn(b(), val, nullptr);
		rtnl_unlock();
		return err;
	}
	// Returns the ids in list order without sorting them, so a comparison with an ascending vector
	// also proves the order in which the group keeps its entries.
	static std::vector<u16> vids(struct net_bridge_vlan_group *vg)
	{
		std::vector<u16> out;
		struct net_bridge_vlan *v;
		list_for_each_entry(v, &vg->sorted_list, list_node)
			out.push_back(v->vid);
		return out;
	}
	// A frame tagged with tci (proto 0: untagged) carrying an 0x88b5 payload.
	static struct sk_buff *tagged(struct net_device *dev, const std::vector<u8> &dst, const std::vector<u8> &src,
				      u16 proto, u16 tci)
	{
		if (!proto)
			return frame(dev, dst, src);
		// The frame is built with the tag protocol as its type, and data points behind the
		// Ethernet header. The first four payload bytes then become the tag word and the inner
		// type: tci 0xa00a is written as a0 0a 88 b5.
		struct sk_buff *skb = frame(dev, dst, src, proto);
		skb->data[0] = (u8)(tci >> 8);
		skb->data[1] = (u8)tci;
		skb->data[2] = 0x88;
		skb->data[3] = 0xb5;
		return skb;
	}
};

TEST_F(br_vlan, a_new_bridge_and_port_start_in_the_default_vlan)
{
	make_vlan(1);
	struct net_bridge_vlan *bv = br_vlan_find(bvg(), 1);
	ASSERT_NE(bv, nullptr);
	// The entry's flags do not include VLINFO_PVID although VLAN 1 is the pvid. The pvid is a
	// property of the group and is checked separately through bvg()->pvid.
	EXPECT_EQ(bv->flags, VLINFO_MASTER | VLINFO_BRENTRY | VLINFO_UNTAGGED);
	EXPECT_EQ(bvg()->pvid, 1);
	EXPECT_EQ(bvg()->usable_count, 1);
	struct net_bridge_vlan *pv = br_vlan_find(pvg(ports[0]), 1);
	ASSERT_NE(pv, nullptr);
	EXPECT_EQ(pv->flags, VLINFO_UNTAGGED);
	EXPECT_EQ(pv->master, bv);
	// With per-port counters off, the port entry points at the bridge entry's counters, so traffic
	// counted through either of them adds up in one place.
	EXPECT_EQ(pv->stats, bv->stats);
	// The bridge's membership and the port's each hold the bridge entry.
	EXPECT_EQ(refcount_read(&bv->refcount), 2u);
	EXPECT_EQ(pvg(ports[0])->pvid, 1);
	EXPECT_EQ(pvg(ports[0])->pvid_state, BR_STATE_FORWARDING);
	// Joining a VLAN also enters the port's own address in the forwarding database for that VLAN.
	EXPECT_NE(br_fdb_lookup(b(), ports[0]->dev_addr, 1), nullptr);
}

// Follows the life of bridge entries that exist because a port uses them, and sets them against
// entries of which the bridge itself is a member.
TEST_F(br_vlan, port_vlans_make_and_free_context_entries)
{
	make_vlan(2);
	bool changed;
	ASSERT_EQ(padd(ports[0], 100, 0, &changed), 0);
	EXPECT_TRUE(changed);
	struct net_bridge_vlan *bv = br_vlan_find(bvg(), 100);
	ASSERT_NE(bv, nullptr);
	// Context only: it exists for the port, the bridge does not filter on it.
	EXPECT_FALSE(br_vlan_should_use(bv));
	// Only VLAN 1 counts. Context entries are in the bridge's list but are left out of
	// usable_count.
	EXPECT_EQ(bvg()->usable_count, 1);
	EXPECT_NE(br_fdb_lookup(b(), ports[0]->dev_addr, 100), nullptr);

	// The same again changes nothing; untagged is a change.
	ASSERT_EQ(padd(ports[0], 100, 0, &changed), 0);
	EXPECT_FALSE(changed);
	ASSERT_EQ(padd(ports[0], 100, VLINFO_UNTAGGED, &changed), 0);
	EXPECT_TRUE(changed);

	// A second port shares the entry; the last one out frees it.
	ASSERT_EQ(padd(ports[1], 100, 0), 0);
	// One reference for each port and none for the bridge, which is not a member of 100.
	EXPECT_EQ(refcount_read(&bv->refcount), 2u);
	EXPECT_EQ(pdel(ports[0], 100), 0);
	EXPECT_EQ(br_fdb_lookup(b(), ports[0]->dev_addr, 100), nullptr);
	// Comparing the pointer shows that the entry survived, and was not freed and created anew.
	EXPECT_EQ(br_vlan_find(bvg(), 100), bv);
	EXPECT_EQ(pdel(ports[1], 100), 0);
	EXPECT_EQ(br_vlan_find(bvg(), 100), nullptr);
	EXPECT_EQ(pdel(ports[1], 100), -ENOENT);

	// With VLINFO_MASTER the bridge becomes a member and stays one after the port leaves.
	ASSERT_EQ(padd(ports[0], 200, VLINFO_MASTER), 0);
	bv = br_vlan_find(bvg(), 200);
	ASSERT_NE(bv, nullptr);
	EXPECT_TRUE(br_vlan_should_use(bv));
	EXPECT_EQ(bvg()->usable_count, 2);
	EXPECT_NE(br_fdb_lookup(b(), br->dev_addr, 200), nullptr);
	EXPECT_EQ(pdel(ports[0], 200), 0);
	// The bridge's own membership still holds the entry, so it goes only with br_vlan_bridge_del()
	// below.
	EXPECT_EQ(br_vlan_find(bvg(), 200), bv);
	EXPECT_NE(br_fdb_lookup(b(), br->dev_addr, 200), nullptr);
	rtnl_lock();
	EXPECT_EQ(br_vlan_bridge_del(b(), 200), 0);
	EXPECT_EQ(br_vlan_bridge_del(b(), 200), -ENOENT);
	rtnl_unlock();
	EXPECT_EQ(br_vlan_find(bvg(), 200), nullptr);
	EXPECT_EQ(bvg()->usable_count, 1);
}

TEST_F(br_vlan, context_entry_turns_member_only_when_asked)
{
	make_vlan(1);
	ASSERT_EQ(padd(ports[0], 7, 0), 0);
	bool changed;
	rtnl_lock();
	// Without VLINFO_BRENTRY the request does not say that the bridge should join. It is refused
	// and the context entry stays as it was.
	EXPECT_EQ(br_vlan_bridge_add(b(), 7, 0, &changed, nullptr), -EINVAL);
	EXPECT_EQ(br_vlan_bridge_add(b(), 7, VLINFO_BRENTRY | VLINFO_PVID, &changed, nullptr), 0);
	rtnl_unlock();
	EXPECT_TRUE(changed);
	struct net_bridge_vlan *bv = br_vlan_find(bvg(), 7);
	EXPECT_TRUE(br_vlan_should_use(bv));
	EXPECT_EQ(bvg()->pvid, 7);
	// One reference from the port's entry and one from the new membership. Deleting the membership
	// drops only the second.
	EXPECT_EQ(refcount_read(&bv->refcount), 2u);
	// Deleting the membership leaves the port's context.
	rtnl_lock();
	EXPECT_EQ(br_vlan_bridge_del(b(), 7), 0);
	rtnl_unlock();
	EXPECT_EQ(br_vlan_find(bvg(), 7), bv);
	EXPECT_FALSE(br_vlan_should_use(bv));
	// Losing the pvid entry leaves the bridge without a pvid; it does not fall back to VLAN 1.
	EXPECT_EQ(bvg()->pvid, 0);
}

TEST_F(br_vlan, vlans_are_kept_in_ascending_order_and_pvid_moves)
{
	make_vlan(1);
	// Added out of order on purpose, with values that belong at the front, in the middle and at
	// the end of the list. 4094 is the highest id a VLAN can have.
	for (u16 vid : {30, 10, 4094, 20, 2})
		ASSERT_EQ(padd(ports[0], vid, 0), 0);
	EXPECT_EQ(vids(pvg(ports[0])), (std::vector<u16>{1, 2, 10, 20, 30, 4094}));
	ASSERT_EQ(padd(ports[0], 20, VLINFO_PVID), 0);
	EXPECT_EQ(pvg(ports[0])->pvid, 20);
	// Dropping the flag from the pvid entry leaves the port without one.
	ASSERT_EQ(padd(ports[0], 20, 0), 0);
	EXPECT_EQ(pvg(ports[0])->pvid, 0);
	ASSERT_EQ(padd(ports[0], 30, VLINFO_PVID), 0);
	EXPECT_EQ(pdel(ports[0], 30), 0);
	EXPECT_EQ(pvg(ports[0])->pvid, 0);
}

TEST_F(br_vlan, a_leaving_port_takes_its_vlans_and_their_contexts)
{
	make_vlan(2);
	for (u16 vid : {10, 11, 12, 40})
		ASSERT_EQ(padd(ports[0], vid, 0), 0);
	// VLAN 40 is shared, so its context has to outlive port 0, while 10, 11 and 12 have no other
	// user.
	ASSERT_EQ(padd(ports[1], 40, 0), 0);
	ASSERT_EQ(detach(br, ports[0]), 0);
	for (u16 vid : {10, 11, 12})
		EXPECT_EQ(br_vlan_find(bvg(), vid), nullptr) << vid;
	struct net_bridge_vlan *bv = br_vlan_find(bvg(), 40);
	ASSERT_NE(bv, nullptr);
	EXPECT_EQ(refcount_read(&bv->refcount), 1u);
	// VLAN 1 remains through the bridge's own membership and through port 1, 40 through port 1
	// alone.
	EXPECT_EQ(vids(bvg()), (std::vector<u16>{1, 40}));
	EXPECT_EQ(br_fdb_lookup(b(), ports[0]->dev_addr, 10), nullptr);
}

TEST_F(br_vlan, queries_answer_for_ports_and_bridges_only)
{
	make_vlan(1);
	ASSERT_EQ(padd(ports[0], 10, 0), 0);
	struct eth_case {
		struct net_device *dev;
		u16 vid;
		int err;
		u16 flags;
	} cases[] = {
		{ports[0], 1, 0, VLINFO_PVID | VLINFO_UNTAGGED},
		{ports[0], 10, 0, 0},
		{ports[0], 11, -ENOENT, 0},
		{br, 1, 0, VLINFO_MASTER | VLINFO_BRENTRY | VLINFO_UNTAGGED | VLINFO_PVID},
		// A context entry answers with what it is.
		{br, 10, 0, VLINFO_MASTER},
	};
	struct net_device *lone = eth("lone", 0x70);
	rtnl_lock();
	for (const auto &c : cases) {
		// The id starts as 0xffff so that a query which reports success without filling in the
		// answer is noticed.
		struct bridge_vid_info vi = {0xffff, 0};
		EXPECT_EQ(br_vlan_get_info(c.dev, c.vid, &vi), c.err) << c.dev->name << " " << c.vid;
		if (!c.err) {
			EXPECT_EQ(vi.vid, c.vid);
			EXPECT_EQ(vi.flags, c.flags) << c.dev->name << " " << c.vid;
		}
	}
	struct bridge_vid_info vi;
	u16 pvid = 99;
	// A device that is neither a bridge nor a port of one has no VLAN group to ask, and gets
	// -EINVAL where a missing VLAN gives -ENOENT.
	EXPECT_EQ(br_vlan_get_info(lone, 1, &vi), -EINVAL);
	EXPECT_EQ(br_vlan_get_pvid(lone, &pvid), -EINVAL);
	EXPECT_EQ(br_vlan_get_pvid(ports[0], &pvid), 0);
	EXPECT_EQ(pvid, 1);
	rtnl_unlock();
	// The queries ran with the RTNL lock held, so none of them may have logged a complaint about
	// it.
	EXPECT_FALSE(log.contains("RTNL: assertion failed"));
}

// Works out a path in two steps sharing one path structure. The first chooses the VLAN from the
// tags collected so far, the second checks it against the egress port and settles what happens to
// the tag.
TEST_F(br_vlan, flow_offload_path_steps_follow_the_vlans)
{
	make_vlan(1);
	ASSERT_EQ(padd(ports[0], 10, 0), 0);
	ASSERT_EQ(set(br_vlan_filtering_set, 1), 0);
	struct pcase {
		const char *name;
		int inner;  // innermost VLAN of the path so far (0: none)
		u16 inner_proto;
		u8 mode;     // after both steps
		u16 id;
		int err;
	} cases[] = {
		{"no VLAN yet takes the pvid, untagged there", 0, 0x8100, BR_PATH_VLAN_KEEP, 1, 0},
		{"a tagged member VLAN is kept", 10, 0x8100, BR_PATH_VLAN_KEEP, 10, 0},
		{"the untagged pvid is untagged", 1, 0x8100, BR_PATH_VLAN_UNTAG, 1, 0},
		{"a VLAN the port lacks has no path", 11, 0x8100, BR_PATH_VLAN_KEEP, 11, -EINVAL},
		{"a foreign protocol is not this bridge's VLAN", 10, 0x88a8, BR_PATH_VLAN_KEEP, 1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct net_device_path_ctx ctx = {};
		struct net_device_path path = {};
		if (c.inner) {
			ctx.num_vlans = 1;
			ctx.vlan[0].id = (u16)c.inner;
			ctx.vlan[0].proto = htons(c.inner_proto);
		}
		rcu_read_lock();
		// The innermost tag decides if its protocol is the bridge's; otherwise the pvid does. A
		// path with 0x8100 and id 10 gets 10, while 0x88a8 with id 10 gets pvid 1. This step
		// succeeds in every row, and a VLAN missing on the port shows up in the next.
		EXPECT_EQ(br_vlan_path_pvid(b(), &ctx, &path), 0);
		EXPECT_EQ(br_vlan_path_mode(b(), port_of(ports[0]), &path), c.err);
		rcu_read_unlock();
		EXPECT_EQ(br_path(&path)->vlan_mode, c.mode);
		EXPECT_EQ(br_path(&path)->vlan_id, c.id);
		EXPECT_EQ(br_path(&path)->vlan_proto, htons(0x8100));
	}
}

TEST_F(br_vlan, filter_refusal_undoes_the_port_entry)
{
	make_vlan(1);
	refused_vid = 55;
	// VLINFO_MASTER makes the bridge join as well, so the refusal has to undo more than the port
	// entry: the membership and the forwarding entry must be gone too.
	EXPECT_EQ(padd(ports[0], 55, VLINFO_MASTER), -ENOSPC);
	EXPECT_EQ(br_vlan_find(pvg(ports[0]), 55), nullptr);
	EXPECT_EQ(br_vlan_find(bvg(), 55), nullptr);
	EXPECT_EQ(br_fdb_lookup(b(), ports[0]->dev_addr, 55), nullptr);
}

// Per-port counters are chosen while no port has VLANs; 1 is the largest value.
TEST_F(br_vlan, per_port_counters_are_chosen_before_any_port_has_vlans)
{
	make_vlan(0);
	EXPECT_EQ(set(br_vlan_stats_per_port_set, 2), -EINVAL);
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_VLAN_STATS_PER_PORT));
	EXPECT_EQ(set(br_vlan_stats_per_port_set, 1), 0);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_VLAN_STATS_PER_PORT));
}

TEST_F(br_vlan, bridge_settings_and_their_refusals)
{
	make_vlan(1);
	EXPECT_EQ(set(br_vlan_stats_set, 2), -EINVAL);
	EXPECT_EQ(set(br_vlan_stats_set, 1), 0);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_VLAN_STATS_ENABLED));
	// Ports already share the bridge's counters.
	EXPECT_EQ(set(br_vlan_stats_per_port_set, 1), -EBUSY);
	// Only 0x8100 and 0x88a8 are accepted as VLAN protocols, and the refused value must leave the
	// old one in force.
	EXPECT_EQ(set(br_vlan_proto_store, 0x9100), -EPROTONOSUPPORT);
	EXPECT_EQ(b()->vlan_proto, htons(0x8100));
	EXPECT_EQ(set(br_vlan_default_pvid_store, 4095), -EINVAL);

	ASSERT_EQ(set(br_vlan_filtering_set, 1), 0);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_VLAN_ENABLED));
	// While filtering is on the default pvid cannot be changed.
	EXPECT_EQ(set(br_vlan_default_pvid_store, 5), -EPERM);
	EXPECT_EQ(b()->default_pvid, 1);

	ASSERT_EQ(set(br_vlan_proto_store, 0x88a8), 0);
	EXPECT_EQ(b()->vlan_proto, htons(0x88a8));
	// With filtering on and 0x88a8 in force the bridge moves to the group address ending in 0x08.
	// Both conditions are needed: turning filtering off below brings back 0x00 although the
	// protocol stays.
	EXPECT_EQ(b()->group_addr[5], 0x08);
	EXPECT_EQ(b()->group_fwd_mask_required, 0xB801);
	ASSERT_EQ(set(br_vlan_filtering_set, 0), 0);
	EXPECT_EQ(b()->group_addr[5], 0x00);
	EXPECT_EQ(b()->group_fwd_mask_required, 0);

	// A group address the user set stays.
	br_opt_toggle(b(), BR_OPTION_GROUP_ADDR_SET, true);
	b()->group_addr[5] = 0x03;
	ASSERT_EQ(set(br_vlan_filtering_set, 1), 0);
	EXPECT_EQ(b()->group_addr[5], 0x03);
	// The bit for the last byte of the group address is taken out of the mask. For 0x03 that is
	// 0x0008, which 0xB801 does not contain, so the expected value is still 0xB801.
	EXPECT_EQ(b()->group_fwd_mask_required, 0xB801 & ~(1 << 3));
}

TEST_F(br_vlan, protocol_change_moves_the_port_filters_or_undoes_itself)
{
	make_vlan(2);
	for (auto *d : ports)
		ASSERT_EQ(padd(d, 10, 0), 0);
	const u16 q = htons(0x8100), ad = htons(0x88a8);
	// The ports joined VLAN 1 before their filters were counted here.
	for (auto *d : ports)
		filters()[{d, q}].insert(1);
	// Returns a copy of the set, and an empty one for a pair never seen, so each check looks at
	// the state of that moment.
	auto held = [&](struct net_device *d, u16 proto) { return filters()[{d, proto}]; };

	// The second port refuses 10 under the new protocol: both ports keep only the old one.
	refused_vid = 10;
	refused_proto = ad;
	EXPECT_EQ(set(br_vlan_proto_store, 0x88a8), -ENOSPC);
	EXPECT_EQ(b()->vlan_proto, q);
	for (auto *d : ports) {
		EXPECT_EQ(held(d, q), (std::set<u16>{1, 10}));
		// Id 1 is not refused under 0x88a8, so a port may have taken it before 10 failed. An empty
		// set proves that it was taken back.
		EXPECT_TRUE(held(d, ad).empty());
	}

	// The protocol restriction stays set, but no entry in this test has id 0, so nothing is
	// refused any more.
	refused_vid = 0;
	ASSERT_EQ(set(br_vlan_proto_store, 0x88a8), 0);
	EXPECT_EQ(b()->vlan_proto, ad);
	for (auto *d : ports) {
		EXPECT_TRUE(held(d, q).empty());
		EXPECT_EQ(held(d, ad), (std::set<u16>{1, 10}));
	}
	// New entries go into the filter of the protocol in force.
	ASSERT_EQ(padd(ports[0], 30, 0), 0);
	EXPECT_EQ(held(ports[0], ad).count(30), 1u);
}

TEST_F(br_vlan, default_pvid_change_spares_user_choices_and_rolls_back)
{
	make_vlan(3);
	// The user gave port 0 its own pvid.
	ASSERT_EQ(padd(ports[0], 5, VLINFO_PVID | VLINFO_UNTAGGED), 0);
	// The bridge and ports 1 and 2 still use the old default and move from 1 to 20. Port 0 has
	// pvid 5, which marks its configuration as the user's, and it keeps both of its entries.
	ASSERT_EQ(set(br_vlan_default_pvid_store, 20), 0);
	EXPECT_EQ(b()->default_pvid, 20);
	EXPECT_EQ(bvg()->pvid, 20);
	// Port 0 still holds VLAN 1, so the bridge keeps it as context only.
	EXPECT_FALSE(br_vlan_bridge_vid_usable(b(), 1));
	EXPECT_EQ(pvg(ports[0])->pvid, 5);
	EXPECT_EQ(vids(pvg(ports[0])), (std::vector<u16>{1, 5}));
	for (int i : {1, 2}) {
		EXPECT_EQ(pvg(ports[i])->pvid, 20);
		EXPECT_EQ(vids(pvg(ports[i])), (std::vector<u16>{20}));
	}

	// The third port refuses 30: the second port and the bridge go back to 20.
	ports[2]->device_ops = &vlan_ops;
	refused_vid = 30;
	EXPECT_EQ(set(br_vlan_default_pvid_store, 30), -ENOSPC);
	EXPECT_EQ(b()->default_pvid, 20);
	EXPECT_EQ(bvg()->pvid, 20);
	// The bridge entry for 30 must go as well, not just the pvid setting; a leftover would make
	// the bridge a member of a VLAN nobody configured.
	EXPECT_EQ(br_vlan_find(bvg(), 30), nullptr);
	for (int i : {1, 2}) {
		EXPECT_EQ(pvg(ports[i])->pvid, 20) << i;
		EXPECT_EQ(vids(pvg(ports[i])), (std::vector<u16>{20})) << i;
	}

	// Pvid 0 removes the default wherever it still is one.
	refused_vid = 0;
	ASSERT_EQ(set(br_vlan_default_pvid_store, 0), 0);
	EXPECT_EQ(bvg()->usable_count, 0);
	EXPECT_EQ(pvg(ports[1])->usable_count, 0);
	// The pvid of port 0 was never the default, so removing the default does not touch it.
	EXPECT_EQ(pvg(ports[0])->pvid, 5);
}

// Each row sends one broadcast into port 0 and checks where it came out, with which tag, and in
// which VLAN its source was learned. Broadcast is used so that the VLAN rules alone decide which
// ports are reached. All rows share one bridge, so the loop restores the starting state before
// each.
TEST_F(br_vlan, frames_enter_leave_and_are_learned_by_vlan)
{
	make_vlan(3);
	const std::vector<u8> src = br_mac(0x900);
	struct tcase {
		const char *name;
		std::function<void()> setup;
		u16 proto, tci;      // as received on port 0 (proto 0: untagged)
		bool out1, out2;     // reached ports 1 and 2
		bool tagged2;        // how it left port 2
		u16 tci2;
		u16 learned_vid;     // 0: not learned
	} cases[] = {
		{"untagged goes in the pvid and leaves untagged", [] {}, 0, 0, true, true, false, 0, 1},
		{"tagged with the pvid is the same VLAN", [] {}, 0x8100, 1, true, true, false, 0, 1},
		{"a VLAN the port lacks is dropped", [] {}, 0x8100, 10, false, false, false, 0, 0},
		{"a tagged member VLAN reaches tagged members only",
		 [&] {
			 // Port 1 is left out, so the flood has to skip it. Both members were added without
			 // VLINFO_UNTAGGED, which is why the frame leaves port 2 with its tag.
			 padd(ports[0], 10, 0);
			 padd(ports[2], 10, 0);
		 },
		 0x8100, 10, false, true, true, 10, 10},
		{"priority tag keeps its priority in the pvid",
		 [&] {
			 // The received tag word 5 << 13 is 0xa000: priority 5 and VLAN id 0. Id 0 puts the
			 // frame in the pvid, now 10, and the priority is kept, so port 2 sends 0xa00a.
			 padd(ports[0], 10, VLINFO_PVID);
			 padd(ports[2], 10, 0);
		 },
		 0x8100, 5 << 13, false, true, true, (5 << 13) | 10, 10},
		{"no pvid drops untagged", [&] { padd(ports[0], 1, 0); }, 0, 0, false, false, false, 0, 0},
		{"no pvid drops priority-tagged", [&] { padd(ports[0], 1, 0); }, 0x8100, 3 << 13, false, false, false, 0,
		 0},
		{"VLAN in learning state learns without forwarding",
		 [&] { br_vlan_set_state(br_vlan_find(pvg(ports[0]), 1), BR_STATE_LEARNING); }, 0x8100, 1, false, false,
		 false, 0, 1},
		{"port learning does not consult the VLAN",
		 [&] {
			 // The VLAN is blocking while the port is learning. The address is still learned in
			 // VLAN 1, which shows that a port in the learning state decides without the VLAN's
			 // own state.
			 br_vlan_set_state(br_vlan_find(pvg(ports[0]), 1), BR_STATE_BLOCKING);
			 port_of(ports[0])->state = BR_STATE_LEARNING;
		 },
		 0x8100, 1, false, false, false, 0, 1},
		{"a port leaving the VLAN tagged keeps the tag",
		 [&] {
			 padd(ports[2], 1, 0);
		 },
		 0, 0, true, true, true, 1, 1},
	};
	ASSERT_EQ(set(br_vlan_filtering_set, 1), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Back to the start: every port untagged in pvid 1 only, all forwarding.
		for (auto *d : ports) {
			// Fails with -ENOENT where the last row did not add 10, and the result is ignored for
			// that reason.
			pdel(d, 10);
			// Gives back the flags that some rows strip from VLAN 1, and the pvid that is lost
			// when a row had moved it to 10.
			padd(d, 1, VLINFO_PVID | VLINFO_UNTAGGED);
			br_vlan_set_state(br_vlan_find(pvg(d), 1), BR_STATE_FORWARDING);
		}
		port_of(ports[0])->state = BR_STATE_FORWARDING;
		vlan_txs().clear();
		rtnl_lock();
		// Every row uses the same source address. An entry left from the previous row would pass
		// for learning in this one.
		br_fdb_remove_port_entries(b(), port_of(ports[0]), 0, true);
		rtnl_unlock();
		c.setup();
		rx(tagged(ports[0], br_bcast, src, c.proto, c.tci));
		EXPECT_EQ(vlan_txs()[ports[1]].sent, c.out1 ? 1u : 0u);
		EXPECT_EQ(vlan_txs()[ports[2]].sent, c.out2 ? 1u : 0u);
		if (c.out2) {
			EXPECT_EQ(vlan_txs()[ports[2]].tagged, c.tagged2);
			if (c.tagged2)
				EXPECT_EQ(vlan_txs()[ports[2]].tci, c.tci2);
		}
		if (c.out1)
			EXPECT_FALSE(vlan_txs()[ports[1]].tagged);
		for (u16 vid : {0, 1, 10}) {
			struct net_bridge_fdb_entry *f = br_fdb_lookup(b(), src.data(), vid);
			// A learned_vid of 0 means that nothing is learned, but it would equal the looked-up
			// id 0. The second condition turns that match into an expected miss.
			EXPECT_EQ(f != nullptr, vid == c.learned_vid && vid) << "vid " << vid;
		}
	}
}

TEST_F(br_vlan, foreign_tag_under_8021ad_stays_in_the_data)
{
	make_vlan(2);
	ASSERT_EQ(set(br_vlan_filtering_set, 1), 0);
	ASSERT_EQ(set(br_vlan_proto_store, 0x88a8), 0);
	// Under 0x88a8 a 0x8100 tag is not a VLAN tag for this bridge, so 77 plays no part in choosing
	// the VLAN and the frame is treated as untagged.
	rx(tagged(ports[0], br_bcast, br_mac(0x901), 0x8100, 77));
	const vlan_tx &t = vlan_txs()[ports[1]];
	ASSERT_EQ(t.sent, 1u);
	// It took the pvid and left untagged there, with its customer tag as data.
	ASSERT_GE(t.data.size(), 18u);
	// The bytes are checked directly because vlan_xmit() also reports a 0x8100 tag in the data as
	// tagged. Offsets 12 to 17 hold the tag protocol, the tag word and the inner type, which gives
	// the 18 bytes asked for above.
	EXPECT_EQ(t.data[12], 0x81);
	EXPECT_EQ(t.data[13], 0x00);
	EXPECT_EQ(((t.data[14] << 8) | t.data[15]) & 0xfff, 77);
	EXPECT_EQ(t.data[16], 0x88);
	EXPECT_EQ(t.data[17], 0xb5);
	EXPECT_NE(br_fdb_lookup(b(), br_mac(0x901).data(), 1), nullptr);
}

TEST_F(br_vlan, promiscuous_bridge_gets_vlans_it_lacks_and_counters_add_up)
{
	make_vlan(2);
	ASSERT_EQ(set(br_vlan_filtering_set, 1), 0);
	ASSERT_EQ(set(br_vlan_stats_set, 1), 0);
	ASSERT_EQ(padd(ports[0], 10, 0), 0);
	rx(tagged(ports[0], br_bcast, br_mac(0x902), 0x8100, 10));
	rx(tagged(ports[0], br_bcast, br_mac(0x902), 0x8100, 10));
	rx(frame(ports[0], br_bcast, br_mac(0x903), 0x88b5, 100));

	// On its way up, a frame of a VLAN the bridge lacks passes only a promiscuous bridge.
	for (bool promisc : {false, true}) {
		SCOPED_TRACE(promisc);
		rtnl_lock();
		if (promisc)
			dev_set_promiscuity(br, 1);
		rtnl_unlock();
		struct sk_buff *skb = tagged(ports[0], br_bcast, br_mac(0x904), 0, 0);
		// This frame skips the receive path, so the tag, the mark that VLAN ingress was passed and
		// the bridge as its device are filled in by hand.
		skb->vlan_proto = htons(0x8100);
		skb->vlan_tci = 10;
		BR_INPUT_SKB_CB(skb)->vlan_checked = 1;
		skb->dev = br;
		rcu_read_lock();
		// A null port stands for the bridge device itself. A null result means that the frame was
		// dropped and already consumed, so only a returned buffer is freed below.
		struct sk_buff *out = br_vlan_egress_apply(b(), nullptr, bvg(), skb);
		rcu_read_unlock();
		EXPECT_EQ(out != nullptr, promisc);
		if (out) {
			EXPECT_EQ(skb_vlan_tag_get_id(out), 10);
			kfree_skb(out);
		}
	}
	rtnl_lock();
	// Promiscuity is a count, so this takes back the one added in the second round.
	dev_set_promiscuity(br, -1);
	rtnl_unlock();

	struct br_vlan_stats st;
	br_vlan_stats_sum(br_vlan_find(bvg(), 10), &st);
	EXPECT_EQ(st.rx_packets, 2u);
	br_vlan_stats_sum(br_vlan_find(bvg(), 1), &st);
	EXPECT_EQ(st.rx_packets, 1u);
	// The frame was 100 bytes long with its 14-byte Ethernet header. The header is already pulled
	// when the frame is counted, which leaves 86.
	EXPECT_EQ(st.rx_bytes, 100u - 14);
	// Port 1 and the bridge device each sent one copy out.
	EXPECT_EQ(st.tx_packets, 2u);
}

// An 802.1Q device over the bridge for vid; bound: it takes its carrier from the bridge's ports.
struct net_device *vlan_over(struct net_device *br, u16 vid, bool bound)
{
	// The VLAN protocol is set up once for the whole process, however many devices and tests use
	// it.
	static bool once;
	if (!once) {
		once = true;
		EXPECT_EQ(vlan_proto_init(), 0);
	}
	std::string name = std::string(br->name) + "." + std::to_string(vid);
	struct net_device *d = alloc_netdev(sizeof(struct vlan_dev_priv), name.c_str(), NAME_USER, vlan_setup);
	EXPECT_TRUE(d);
	d->mtu = br->mtu;
	struct vlan_dev_priv *v = vlan_dev_priv(d);
	v->vlan_proto = htons(0x8100);
	v->vlan_id = vid;
	v->real_dev = br;
	v->flags = VLAN_FLAG_REORDER_HDR | (bound ? VLAN_FLAG_BRIDGE_BINDING : 0);
	// The VLAN fields are filled in before this point because registration reads them and tells
	// the notifiers, which look at the binding flag.
	rtnl_lock();
	EXPECT_EQ(register_vlan_dev(d, nullptr), 0);
	rtnl_unlock();
	return d;
}
// Removes a VLAN device in two steps: it is unlinked and queued on a list, then everything on the
// list is unregistered. The pointer must not be used afterwards.
void vlan_gone(struct net_device *d)
{
	rtnl_lock();
	LIST_HEAD(kill);
	unregister_vlan_dev(d, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

TEST_F(br_vlan, bound_vlan_devices_have_carrier_while_a_member_port_is_up)
{
	make_vlan(2);
	// The fixture's own notifier handles only the default VLAN. Carrier tracking needs the
	// bridge's general event handler, so it is registered for this test and has to be removed
	// before this local variable goes away.
	struct notifier_block nb = {.notifier_call = br_netdev_event};
	ASSERT_EQ(register_netdevice_notifier(&nb), 0);
	ASSERT_TRUE(netif_carrier_ok(br));
	ASSERT_EQ(padd(ports[0], 10, 0), 0);

	// A VLAN device without the binding leaves the option alone.
	struct net_device *plain = vlan_over(br, 20, false);
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_VLAN_BRIDGE_BINDING));
	struct net_device *v10 = vlan_over(br, 10, true);
	struct net_device *v30 = vlan_over(br, 30, true);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_VLAN_BRIDGE_BINDING));
	EXPECT_TRUE(netif_carrier_ok(v10));
	// No port is a member of 30 yet, so the device starts without carrier even though the bridge
	// itself has it.
	EXPECT_FALSE(netif_carrier_ok(v30));

	// The steps build on each other: each starts from the ports and memberships the previous one
	// left, so they cannot be reordered or removed singly.
	struct {
		const char *step;
		std::function<void()> act;
		bool v10_carrier, v30_carrier;
	} steps[] = {
		{"e1 joins 30", [&] { EXPECT_EQ(padd(ports[1], 30, 0), 0); }, true, true},
		{"e0, the only member of 10, goes down", [&] { set_up(ports[0], false); }, false, true},
		{"e1 joins 10", [&] { EXPECT_EQ(padd(ports[1], 10, 0), 0); }, true, true},
		{"e1 leaves 10", [&] { EXPECT_EQ(pdel(ports[1], 10), 0); }, false, true},
		{"e0 comes back", [&] { set_up(ports[0], true); }, true, true},
		{"e1 loses its link",
		 [&] {
			 rtnl_lock();
			 // The state is set by hand, and the handler only learns of it through the change
			 // event that follows.
			 ports[1]->operstate = OPER_DOWN;
			 call_netdevice_notifiers(NETDEV_CHANGE, ports[1]);
			 rtnl_unlock();
		 },
		 true, false},
		{"e1's link returns",
		 [&] {
			 rtnl_lock();
			 ports[1]->operstate = OPER_UP;
			 call_netdevice_notifiers(NETDEV_CHANGE, ports[1]);
			 rtnl_unlock();
		 },
		 true, true},
		{"the bridge loses carrier",
		 [&] {
			 rtnl_lock();
			 netif_carrier_off(br);
			 call_netdevice_notifiers(NETDEV_CHANGE, br);
			 rtnl_unlock();
		 },
		 false, false},
		{"and gets it back",
		 [&] {
			 rtnl_lock();
			 netif_carrier_on(br);
			 call_netdevice_notifiers(NETDEV_CHANGE, br);
			 rtnl_unlock();
		 },
		 true, true},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(s.step);
		s.act();
		EXPECT_EQ(netif_carrier_ok(v10), s.v10_carrier);
		EXPECT_EQ(netif_carrier_ok(v30), s.v30_carrier);
	}

	// The option stays while any bound device is left.
	vlan_gone(v10);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_VLAN_BRIDGE_BINDING));
	vlan_gone(v30);
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_VLAN_BRIDGE_BINDING));
	vlan_gone(plain);
	EXPECT_EQ(unregister_netdevice_notifier(&nb), 0);
}

} // namespace
