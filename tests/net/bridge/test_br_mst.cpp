// Multiple spanning trees: switching them on, per-instance port states set
// through link-message nests and followed by the port's VLANs, moving
// VLANs between instances, the queries drivers make and what link
// information reports.
#include "test_br_vlan_options_env.h"
#include <net/netlink.h>
#include <net/switchdev.h>
#include <zelvo/bitmap.h>

namespace {

// What the fixture driver was asked: attribute ids in order; it refuses one id when told.
struct mst_driver {
	std::vector<int> ids;
	int refuse_id = 0;
};
mst_driver drv;

int mst_driver_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != SWITCHDEV_PORT_ATTR_SET)
		return NOTIFY_DONE;
	auto *info = (struct switchdev_notifier_port_attr_info *)ptr;
	drv.ids.push_back(info->attr->id);
	if (info->attr->id == drv.refuse_id) {
		// A driver refuses what it claims.
		info->handled = true;
		return notifier_from_errno(-EIO);
	}
	return NOTIFY_DONE;
}
struct notifier_block mst_driver_nb = {.notifier_call = mst_driver_event};

class br_mst : public br_vlmsg {
protected:
	struct net_bridge_port *p = nullptr;
	void SetUp() override
	{
		br_vlmsg::SetUp();
		drv = {};
		ASSERT_EQ(register_switchdev_blocking_notifier(&mst_driver_nb), 0);
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		EXPECT_EQ(unregister_switchdev_blocking_notifier(&mst_driver_nb), 0);
		br_vlmsg::TearDown();
	}
	// A bridge whose one port has no VLANs yet, so that trees can be switched on.
	void make_bare()
	{
		br = bridge("br0");
		rtnl_lock();
		ASSERT_EQ(br_vlan_default_pvid_apply(b(), 0, nullptr), 0);
		rtnl_unlock();
		struct net_device *d = eth("e0", 1);
		ASSERT_EQ(attach(br, d), 0);
		ports.push_back(d);
		set_up(br, true);
		p = port_of(d);
		drv.ids.clear();
	}
	int enable(bool on, struct netlink_ext_ack *extack = nullptr)
	{
		rtnl_lock();
		int err = br_mst_set_enabled(b(), on, extack);
		rtnl_unlock();
		return err;
	}
	int move(u16 vid, u16 msti)
	{
		rtnl_lock();
		int err = br_mst_set_vlan_instance(br_vlan_find(b()->vlgrp, vid), msti);
		rtnl_unlock();
		return err;
	}
	static std::string mst_entry(int msti, int state, bool nested = true)
	{
		std::string c;
		if (msti >= 0)
			c += nl_attr(BR_LINK_MST_ENTRY_MSTI, u16s((u16)msti));
		if (state >= 0)
			c += nl_attr(BR_LINK_MST_ENTRY_STATE, u8s((u8)state));
		return nested ? nest(BR_LINK_MST_ENTRY, c) : nl_attr(BR_LINK_MST_ENTRY, c);
	}
	int process(const std::string &entries, struct netlink_ext_ack *extack)
	{
		std::string a = nest(6, entries);
		rtnl_lock();
		int err = br_mst_process(p, (const struct nlattr *)a.data(), extack);
		rtnl_unlock();
		return err;
	}
	u8 state(u16 vid) { return br_vlan_find(p->vlgrp, vid)->state; }
};

TEST_F(br_mst, switching_on_needs_a_port_without_vlans_and_tells_the_driver_once)
{
	make_ports(1);
	drv.ids.clear();
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(enable(true, &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "MST mode can't be changed while VLANs exist");
	EXPECT_FALSE(br_mst_enabled(br));
	EXPECT_TRUE(drv.ids.empty());
}

TEST_F(br_mst, switching_on_twice_reaches_the_driver_once)
{
	make_bare();
	ASSERT_EQ(enable(true), 0);
	ASSERT_EQ(enable(true), 0);
	EXPECT_EQ(drv.ids, std::vector<int>{SWITCHDEV_ATTR_BRIDGE_MST_ENABLED});
	EXPECT_TRUE(br_mst_enabled(br));
	EXPECT_FALSE(br_mst_enabled(ports[0]));
	EXPECT_TRUE(br_mst_is_enabled(b()));
	ASSERT_EQ(enable(false), 0);
	EXPECT_FALSE(br_mst_is_enabled(b()));
}

TEST_F(br_mst, link_nests_are_validated_entry_by_entry)
{
	make_bare();
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(process(mst_entry(1, 4), &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "bridge: Can't modify MST state when MST is disabled");
	ASSERT_EQ(enable(true), 0);
	const struct {
		std::string entries;
		int err;
		const char *text;
	} cases[] = {
		{mst_entry(0, 4), -ERANGE, "integer out of range"},
		{mst_entry(4096, 4), -ERANGE, "integer out of range"},
		{mst_entry(1, 5), -ERANGE, "integer out of range"},
		{mst_entry(1, 4, false), -EINVAL, "NLA_F_NESTED is missing"},
		{mst_entry(-1, 4), -EINVAL, "bridge: MSTI not specified"},
		{mst_entry(1, -1), -EINVAL, "bridge: State not specified"},
		{nl_attr(2, u8s(1)), -EINVAL, "bridge: Found no MST entries to process"},
		{"", -EINVAL, "bridge: Found no MST entries to process"},
	};
	for (auto &c : cases) {
		extack = {};
		EXPECT_EQ(process(c.entries, &extack), c.err) << c.text;
		EXPECT_STREQ(extack._msg, c.text);
	}
}

TEST_F(br_mst, instance_states_follow_their_vlans_and_moves_rederive_them)
{
	make_bare();
	ASSERT_EQ(enable(true), 0);
	padd(ports[0], 10, 10, 0);
	padd(ports[0], 20, 20, 0);
	padd(ports[0], 30, 30, VLINFO_PVID | VLINFO_UNTAGGED);
	// A new VLAN starts in instance 0 with the port's own state.
	EXPECT_EQ(state(30), p->state);
	EXPECT_EQ(br_vlan_find(b()->vlgrp, 30)->msti, 0);
	// Into an empty instance a VLAN is disabled; the next one takes the state it finds there.
	ASSERT_EQ(move(10, 1), 0);
	EXPECT_EQ(state(10), BR_STATE_DISABLED);
	ASSERT_EQ(process(mst_entry(1, BR_STATE_FORWARDING), nullptr), 0);
	ASSERT_EQ(move(20, 1), 0);
	EXPECT_EQ(state(20), BR_STATE_FORWARDING);
	drv.ids.clear();

	// A driver that refuses leaves every state as it was.
	drv.refuse_id = SWITCHDEV_ATTR_PORT_MST_STATE;
	EXPECT_EQ(process(mst_entry(1, BR_STATE_BLOCKING), nullptr), -EIO);
	EXPECT_EQ(state(10), BR_STATE_FORWARDING);
	drv.refuse_id = 0;

	ASSERT_EQ(process(mst_entry(1, BR_STATE_BLOCKING), nullptr), 0);
	EXPECT_EQ(state(10), BR_STATE_BLOCKING);
	EXPECT_EQ(state(20), BR_STATE_BLOCKING);
	EXPECT_EQ(state(30), BR_STATE_FORWARDING);
	u8 st = 0;
	rtnl_lock();
	EXPECT_EQ(br_mst_get_state(ports[0], 1, &st), 0);
	EXPECT_EQ(st, BR_STATE_BLOCKING);
	EXPECT_EQ(br_mst_get_state(ports[0], 5, &st), -ENOENT);
	EXPECT_EQ(br_mst_get_state(br, 1, &st), -EINVAL);
	DECLARE_BITMAP(vids, 4096) = {};
	EXPECT_EQ(br_mst_get_info(br, 1, vids), 0);
	EXPECT_TRUE(test_bit(10, vids) && test_bit(20, vids) && !test_bit(30, vids));
	EXPECT_EQ(br_mst_get_info(ports[0], 1, vids), -EINVAL);
	rtnl_unlock();

	// The pvid moves into instance 1 and takes its state; into an empty instance 2 it is disabled.
	ASSERT_EQ(move(30, 1), 0);
	EXPECT_EQ(state(30), BR_STATE_BLOCKING);
	EXPECT_EQ(p->vlgrp->pvid_state, BR_STATE_BLOCKING);
	ASSERT_EQ(move(30, 2), 0);
	EXPECT_EQ(state(30), BR_STATE_DISABLED);
	EXPECT_EQ(p->vlgrp->pvid_state, BR_STATE_DISABLED);
	EXPECT_EQ(drv.ids, (std::vector<int>{SWITCHDEV_ATTR_PORT_MST_STATE, SWITCHDEV_ATTR_PORT_MST_STATE,
					     SWITCHDEV_ATTR_VLAN_MSTI, SWITCHDEV_ATTR_VLAN_MSTI}));

	// Link information: one entry per instance, in VLAN order.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	rcu_read_lock();
	EXPECT_EQ(br_mst_info_size(p->vlgrp), 4u + 20u * 2);
	ASSERT_EQ(br_mst_info_put(skb, p->vlgrp), 0);
	rcu_read_unlock();
	EXPECT_EQ(std::string((const char *)skb->data, skb->len),
		  mst_entry(1, BR_STATE_BLOCKING, false) + mst_entry(2, BR_STATE_DISABLED, false));
	kfree_skb(skb);
}

TEST_F(br_mst, instance_0_follows_the_port_stp_state)
{
	make_bare();
	ASSERT_EQ(enable(true), 0);
	padd(ports[0], 10, 11, 0);
	ASSERT_EQ(move(11, 3), 0);
	spin_lock_bh(&b()->lock);
	br_port_set_stp_state(p, BR_STATE_LEARNING);
	spin_unlock_bh(&b()->lock);
	ktest_run_work();
	EXPECT_EQ(state(10), BR_STATE_LEARNING);
	EXPECT_EQ(state(11), BR_STATE_DISABLED);
}

} // namespace
