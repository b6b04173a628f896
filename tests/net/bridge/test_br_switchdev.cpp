// Switch offload of a bridge, with the fixture switch driver: which port
// flags reach drivers and how their refusals read, which FDB entries are
// sent, hardware domains of offloaded ports, the replay a joining driver
// gets, and the frame-path marks that keep frames out of the domain that
// forwarded them.
#include <algorithm>

#include "br_env.h"
#include "support/kswitchdev.h"
#include <net/br_admin.h>
#include <uapi/if_bridge.h>
#include "support/krtnl.h"

namespace {

class br_switchdev : public br_test {
protected:
	kswitch sw;
	struct net_device *brdev = nullptr;
	std::vector<struct net_device *> swports;

	void SetUp() override
	{
		kswitch_register(&sw);
		brdev = bridge("swbr0");
		sw.uppers.insert(brdev);
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		rtnl_lock();
		for (auto *d : swports)
			if (port_of(d) && port_of(d)->offload_count)
				while (port_of(d)->offload_count)
					br_switchdev_port_unoffload(port_of(d), &sw, &sw.atomic_nb, &sw.blocking_nb);
		rtnl_unlock();
		for (auto *d : swports)
			if (port_of(d))
				detach(brdev, d);
		br_test::TearDown();
		for (auto *d : swports)
			kswitch_port_destroy(&sw, d);
		kswitch_unregister(&sw);
		atomic_set(&br_switchdev_tx_fwd_offload_count, 0);
	}
	struct net_device *swport(u8 switch_id, u8 n)
	{
		char name[IFNAMSIZ];
		snprintf(name, sizeof(name), "sw%up%u", switch_id, n);
		struct net_device *d = kswitch_port_create(&sw, name, switch_id, n);
		EXPECT_NE(d, nullptr);
		swports.push_back(d);
		EXPECT_EQ(attach(brdev, d), 0);
		// What attaching queued (the ageing time) is not what a test looks at.
		rtnl_lock();
		switchdev_deferred_process();
		rtnl_unlock();
		sw.take();
		return d;
	}
	int offload(struct net_device *d, bool tx_fwd = false, struct netlink_ext_ack *extack = nullptr)
	{
		rtnl_lock();
		int err = br_switchdev_port_offload(port_of(d), d, &sw, &sw.atomic_nb, &sw.blocking_nb, tx_fwd, extack);
		rtnl_unlock();
		return err;
	}
	void unoffload(struct net_device *d)
	{
		rtnl_lock();
		br_switchdev_port_unoffload(port_of(d), &sw, &sw.atomic_nb, &sw.blocking_nb);
		rtnl_unlock();
	}
	int set_flags(struct net_device *d, unsigned long flags, unsigned long mask, struct netlink_ext_ack *extack)
	{
		rtnl_lock();
		spin_lock_bh(&port_of(d)->br->lock);
		int err = br_switchdev_set_port_flag(port_of(d), flags, mask, extack);
		spin_unlock_bh(&port_of(d)->br->lock);
		switchdev_deferred_process();
		rtnl_unlock();
		return err;
	}
};

TEST_F(br_switchdev, port_flags_check_then_deferred_set)
{
	struct net_device *d = swport(1, 1);
	struct netlink_ext_ack extack = {};
	sw.take();

	// Proxy ARP is the bridge's alone: nothing reaches the driver.
	EXPECT_EQ(set_flags(d, BR_PROXYARP, BR_PROXYARP, &extack), 0);
	EXPECT_TRUE(sw.take().empty());

	EXPECT_EQ(set_flags(d, BR_LEARNING | BR_PROXYARP, BR_LEARNING | BR_PROXYARP, &extack), 0);
	EXPECT_EQ(sw.take(), (std::vector<std::string>{"check 0x120/0x20 sw1p1", "flags 0x120/0x20 sw1p1"}));

	sw.answers["check"] = -EINVAL;
	EXPECT_EQ(set_flags(d, BR_ISOLATED, BR_ISOLATED, &extack), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "bridge: bridge flag offload is not supported");
	EXPECT_EQ(sw.take(), (std::vector<std::string>{"check 0x10000/0x10000 sw1p1"}));
	// A driver that does not offload flags at all leaves them to software.
	sw.answers["check"] = -EOPNOTSUPP;
	EXPECT_EQ(set_flags(d, BR_ISOLATED, BR_ISOLATED, nullptr), 0);
	EXPECT_EQ(sw.take().size(), 1u);

	// Through netlink a refusal restores every flag of the request.
	sw.answers["check"] = -EIO;
	unsigned long before = port_of(d)->flags;
	struct nlattr *tb[BRPA_MAX + 1] = {};
	std::string a = std::string("\x05\x00\x04\x00\x01\x00\x00\x00", 8);
	tb[BRPA_HAIRPIN] = (struct nlattr *)a.data();
	extack = {};
	rtnl_lock();
	spin_lock_bh(&br_of(brdev)->lock);
	EXPECT_EQ(br_port_apply_attrs(port_of(d), tb, &extack), -EOPNOTSUPP);
	spin_unlock_bh(&br_of(brdev)->lock);
	rtnl_unlock();
	EXPECT_EQ(port_of(d)->flags, before);
	EXPECT_STREQ(extack._msg, "bridge: bridge flag offload is not supported");
}

TEST_F(br_switchdev, fdb_entries_sent_to_drivers)
{
	struct net_device *d = swport(1, 1);
	struct net_bridge *br = br_of(brdev);
	const u8 a1[6] = {0x02, 0, 0, 0, 0xaa, 1}, a2[6] = {0x02, 0, 0, 0, 0xaa, 2};
	sw.take();

	rcu_read_lock();
	br_fdb_learn(br, port_of(d), a1, 0, 0);
	// Added by the user as dynamic: ages in software only.
	br_fdb_learn(br, port_of(d), a2, 0, 1UL << BR_FDB_FLAG_USER);
	rcu_read_unlock();
	EXPECT_EQ(sw.take(), (std::vector<std::string>{"fdb_add sw1p1 02:00:00:00:aa:01 vid=0"}));

	// A locked entry is never sent.
	struct net_bridge_fdb_entry *f = br_fdb_lookup(br, a1, 0);
	ASSERT_NE(f, nullptr);
	set_bit(BR_FDB_FLAG_LOCKED, &f->flags);
	br_switchdev_fdb_notify(br, f, RTM_DELNEIGH);
	clear_bit(BR_FDB_FLAG_LOCKED, &f->flags);
	EXPECT_TRUE(sw.take().empty());
	br_switchdev_fdb_notify(br, f, RTM_DELNEIGH);
	br_switchdev_fdb_notify(br, f, RTM_NEWROUTE);
	EXPECT_EQ(sw.take(), (std::vector<std::string>{"fdb_del sw1p1 02:00:00:00:aa:01 vid=0"}));
}

TEST_F(br_switchdev, hardware_domains_by_switch)
{
	struct net_device *a1 = swport(1, 1), *a2 = swport(1, 2), *b1 = swport(2, 1);

	EXPECT_EQ(offload(a1), 0);
	EXPECT_EQ(offload(a2), 0);
	EXPECT_EQ(offload(b1), 0);
	EXPECT_EQ(port_of(a1)->hwdom, 1);
	EXPECT_EQ(port_of(a2)->hwdom, 1);
	EXPECT_EQ(port_of(b1)->hwdom, 2);
	EXPECT_EQ(br_of(brdev)->busy_hwdoms, 0x6ul);

	// Domain 1 stays while a port of switch 1 still uses it.
	unoffload(a1);
	EXPECT_EQ(port_of(a1)->hwdom, 0);
	EXPECT_EQ(br_of(brdev)->busy_hwdoms, 0x6ul);
	unoffload(a2);
	EXPECT_EQ(br_of(brdev)->busy_hwdoms, 0x4ul);
	EXPECT_EQ(offload(a1), 0);
	EXPECT_EQ(port_of(a1)->hwdom, 1);
}

TEST_F(br_switchdev, the_32nd_switch_finds_no_domain)
{
	std::vector<struct net_device *> ds;
	for (u8 id = 1; id <= 31; id++) {
		ds.push_back(swport(id, 1));
		ASSERT_EQ(offload(ds.back()), 0);
		EXPECT_EQ(port_of(ds.back())->hwdom, id);
	}
	struct net_device *last = swport(32, 1);
	EXPECT_EQ(offload(last), -EBUSY);
	EXPECT_EQ(port_of(last)->offload_count, 0);
	EXPECT_EQ(port_of(last)->hwdom, 0);
}

TEST_F(br_switchdev, double_offload_counts_and_another_switch_is_refused)
{
	struct net_device *d = swport(1, 1), *other = kswitch_port_create(&sw, "sw9p1", 9, 1);
	struct netlink_ext_ack extack = {};

	EXPECT_EQ(offload(d, true), 0);
	EXPECT_EQ(offload(d, true), 0);
	EXPECT_EQ(port_of(d)->offload_count, 2);
	EXPECT_EQ(atomic_read(&br_switchdev_tx_fwd_offload_count), 1);

	rtnl_lock();
	EXPECT_EQ(br_switchdev_port_offload(port_of(d), other, &sw, &sw.atomic_nb, &sw.blocking_nb, false, &extack),
		  -EBUSY);
	rtnl_unlock();
	EXPECT_STREQ(extack._msg, "bridge: Same bridge port cannot be offloaded by two physical switches");
	EXPECT_EQ(port_of(d)->offload_count, 2);

	unoffload(d);
	EXPECT_EQ(port_of(d)->hwdom, 1);
	EXPECT_TRUE(port_of(d)->flags & BR_PORT_TX_FWD_OFFLOAD);
	unoffload(d);
	EXPECT_EQ(port_of(d)->hwdom, 0);
	EXPECT_FALSE(port_of(d)->flags & BR_PORT_TX_FWD_OFFLOAD);
	EXPECT_EQ(atomic_read(&br_switchdev_tx_fwd_offload_count), 0);
	kswitch_port_destroy(&sw, other);
}

TEST_F(br_switchdev, replay_on_join_and_leave)
{
	struct net_device *d = swport(1, 1);
	struct net_bridge *br = br_of(brdev);
	const u8 a[6] = {0x02, 0, 0, 0, 0xbb, 1};
	bool changed = false;
	rtnl_lock();
	ASSERT_EQ(br_vlan_bridge_add(br, 1, VLINFO_PVID | VLINFO_UNTAGGED | VLINFO_BRENTRY, &changed, nullptr), 0);
	rtnl_unlock();
	rcu_read_lock();
	br_fdb_learn(br, port_of(d), a, 1, 0);
	rcu_read_unlock();
	sw.take();

	EXPECT_EQ(offload(d), 0);
	auto ev = sw.take();
	// The bridge's VLAN 1 and the port's, then the FDB (the bridge's own address among it).
	ASSERT_GE(ev.size(), 3u);
	EXPECT_EQ(ev[0], "vlan_add swbr0 vid=1 flags=0x27");
	EXPECT_EQ(ev[1], "vlan_add sw1p1 vid=1 flags=0x6");
	EXPECT_NE(std::find(ev.begin(), ev.end(), "fdb_add sw1p1 02:00:00:00:bb:01 vid=1"), ev.end());

	// A refused replay undoes the offload.
	struct net_device *e = swport(2, 1);
	sw.answers["fdb_add"] = -EIO;
	EXPECT_EQ(offload(e), -EIO);
	EXPECT_EQ(port_of(e)->offload_count, 0);
	EXPECT_EQ(port_of(e)->hwdom, 0);
	sw.answers.erase("fdb_add");
	sw.take();

	unoffload(d);
	ev = sw.take();
	ASSERT_FALSE(ev.empty());
	// FDB first, VLANs last.
	EXPECT_EQ(ev.front().rfind("fdb_del", 0), 0u);
	auto del = std::find(ev.begin(), ev.end(), "vlan_del sw1p1 vid=1 flags=0x6");
	EXPECT_NE(del, ev.end());
	EXPECT_TRUE(std::none_of(del, ev.end(), [](const std::string &e) { return e.rfind("fdb", 0) == 0; }));
}

// A database request as the routing-netlink core hands it over.
int mdb_add(struct net_device *brdev, int ifindex, u32 group, u8 state)
{
	struct br_mdb_entry e = {};
	e.ifindex = (u32)ifindex;
	e.state = state;
	__be32 g = htonl(group);
	memcpy(e.group, &g, 4);
	e.proto = htons(0x0800);
	alignas(4) u8 buf[NLA_HDRLEN + sizeof(e)];
	auto *attr = (struct nlattr *)buf;
	attr->nla_len = sizeof(buf);
	attr->nla_type = MDBA_SET_ENTRY;
	memcpy(buf + NLA_HDRLEN, &e, sizeof(e));
	struct nlattr *tb[MDBA_SET_ENTRY_MAX + 1] = {};
	tb[MDBA_SET_ENTRY] = attr;
	rtnl_lock();
	int err = br_mdb_add(brdev, tb, 0, nullptr);
	rtnl_unlock();
	return err;
}

TEST_F(br_switchdev, mdb_replay_skips_queued_adds_and_marks_offloaded)
{
	set_up(brdev, true);
	struct net_device *d = swport(1, 1);
	struct net_bridge *br = br_of(brdev);
	ASSERT_EQ(mdb_add(brdev, d->ifindex, 0xef010101, 1), 0);
	ASSERT_EQ(mdb_add(brdev, brdev->ifindex, 0xef010102, 0), 0);
	// The port membership's add still waits in the deferred queue: the replay leaves it out.
	EXPECT_EQ(offload(d), 0);
	rtnl_lock();
	switchdev_deferred_process();
	rtnl_unlock();
	auto ev = sw.take();
	EXPECT_EQ(std::count(ev.begin(), ev.end(), "obj2_add sw1p1"), 1);
	EXPECT_EQ(std::count(ev.begin(), ev.end(), "obj3_add sw1p1"), 1);
	struct br_ip ip = {};
	ip.dst.ip4 = htonl(0xef010101);
	ip.proto = htons(0x0800);
	struct net_bridge_mdb_entry *mp = br_mdb_ip_get(br, &ip);
	ASSERT_NE(mp, nullptr);
	ASSERT_NE(mp->ports, nullptr);
	EXPECT_TRUE(mp->ports->flags & MDB_PG_FLAGS_OFFLOAD);

	// A refused add leaves the membership unmarked (the fixture answers every object add alike).
	sw.answers["vlan_add"] = -EIO;
	ASSERT_EQ(mdb_add(brdev, d->ifindex, 0xef010103, 1), 0);
	rtnl_lock();
	switchdev_deferred_process();
	rtnl_unlock();
	sw.answers.erase("vlan_add");
	ip.dst.ip4 = htonl(0xef010103);
	ASSERT_NE(br_mdb_ip_get(br, &ip), nullptr);
	EXPECT_FALSE(br_mdb_ip_get(br, &ip)->ports->flags & MDB_PG_FLAGS_OFFLOAD);
	sw.take();

	// Leaving, the driver hears every membership deleted.
	unoffload(d);
	ev = sw.take();
	EXPECT_EQ(std::count(ev.begin(), ev.end(), "obj2_del sw1p1"), 2);
	EXPECT_EQ(std::count(ev.begin(), ev.end(), "obj3_del sw1p1"), 1);
}

// A frame as the bridge's input leaves it: its source port and whether the switch forwarded it.
struct sk_buff *frame(const struct net_bridge_port *in, bool hw_forwarded)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_put(skb, 60);
	memset(skb->cb, 0, sizeof(skb->cb));
	skb->offload_fwd_mark = hw_forwarded;
	br_switchdev_frame_mark_source(in, skb);
	return skb;
}

TEST_F(br_switchdev, frames_stay_out_of_the_domain_that_forwarded_them)
{
	struct net_device *a1 = swport(1, 1), *a2 = swport(1, 2), *b1 = swport(2, 1);
	struct net_device *soft = eth("soft0", 9);
	ASSERT_EQ(attach(brdev, soft), 0);
	ASSERT_EQ(offload(a1), 0);
	ASSERT_EQ(offload(a2), 0);
	ASSERT_EQ(offload(b1), 0);

	struct sk_buff *skb = frame(port_of(a1), true);
	EXPECT_FALSE(br_switchdev_allowed_egress(port_of(a2), skb));
	EXPECT_TRUE(br_switchdev_allowed_egress(port_of(b1), skb));
	EXPECT_TRUE(br_switchdev_allowed_egress(port_of(soft), skb));
	kfree_skb(skb);
	// Without the switch's mark the frame goes everywhere.
	skb = frame(port_of(a1), false);
	EXPECT_TRUE(br_switchdev_allowed_egress(port_of(a2), skb));
	kfree_skb(skb);
}

TEST_F(br_switchdev, transmit_forwarding_offload_sends_one_copy_per_domain)
{
	struct net_device *a1 = swport(1, 1), *a2 = swport(1, 2), *b1 = swport(2, 1);
	struct net_device *soft = eth("soft0", 9);
	ASSERT_EQ(attach(brdev, soft), 0);
	ASSERT_EQ(offload(a1, true), 0);
	ASSERT_EQ(offload(a2, true), 0);
	ASSERT_EQ(offload(b1, true), 0);
	EXPECT_EQ(atomic_read(&br_switchdev_tx_fwd_offload_count), 3);

	// A frame from the software port flooded to every other port, as the flood walk marks it.
	auto flood = [&](u8 igmp_type) {
		struct sk_buff *skb = frame(port_of(soft), false);
		BR_INPUT_SKB_CB(skb)->igmp_type = igmp_type;
		std::vector<std::string> got;
		for (struct net_device *d : {a1, a2, b1}) {
			if (!br_switchdev_allowed_egress(port_of(d), skb))
				continue;
			br_switchdev_mark_tx_fwd_to_hwdom(port_of(d), skb);
			got.push_back(d->name);
		}
		kfree_skb(skb);
		return got;
	};
	EXPECT_EQ(flood(0), (std::vector<std::string>{"sw1p1", "sw2p1"}));
	// IGMP and MLD go to each port.
	EXPECT_EQ(flood(0x16), (std::vector<std::string>{"sw1p1", "sw1p2", "sw2p1"}));

	// The copy to a domain carries the mark that asks the switch to forward it.
	struct sk_buff *skb = frame(port_of(soft), false);
	br_switchdev_mark_tx_fwd_offload(port_of(a1), skb);
	EXPECT_TRUE(br_switchdev_uses_tx_fwd_offload(skb));
	br_switchdev_set_fwd_mark(skb);
	EXPECT_TRUE(skb->offload_fwd_mark);
	kfree_skb(skb);
	// A frame from a domain is not offloaded back into it.
	skb = frame(port_of(a1), false);
	br_switchdev_mark_tx_fwd_offload(port_of(a2), skb);
	EXPECT_FALSE(br_switchdev_uses_tx_fwd_offload(skb));
	br_switchdev_set_fwd_mark(skb);
	EXPECT_FALSE(skb->offload_fwd_mark);
	kfree_skb(skb);
}

} // namespace
