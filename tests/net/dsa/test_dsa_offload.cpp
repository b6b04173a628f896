// Switch port offload: user ports in bridges and LAGs, the cross-chip
// events with their counted entries on shared ports, the user ports'
// device and switchdev events, traffic-control and ethtool offload, the
// conduit change, and VLAN-based tagging. One tree of two switches: switch
// 0 has CPU ports 0 (ocond0) and 4 (ocond1), user ports 1 and 2 and a link
// on port 3 to switch 1, whose user ports 0 and 1 reach the host through it.
#include "drivers/of/of_test.h"
#include "../../drivers/net/phy/phy_test.h"
#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"
#include "support/krtnl.h"

#include <net/dsa.h>
#include <net/br_admin.h>
#include <net/dsa_8021q.h>
#include <net/flow_offload.h>
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <net/switchdev.h>
#include <uapi/ethtool.h>
#include <uapi/if_bridge.h>
#include <zelvo/br_private.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/ethtool.h>
#include <zelvo/if_vlan.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/unaligned.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "../../../net/dsa/dsa_priv.h"

using namespace phytest;

namespace {

std::string mac_str(const unsigned char *a)
{
	char buf[20];
	snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
	return buf;
}

// Every driver call as a line, and the error a test wants one of them to
// give: the first call whose line starts with a key of fail takes its
// value, once.
struct offload_rec {
	std::map<std::string, int> fail;
};
std::map<struct dsa_switch *, offload_rec> recs;

int rec_call(struct dsa_switch *ds, const std::string &line)
{
	rec_switch::of(ds)->calls.push_back(line);
	auto &fail = recs[ds].fail;
	for (auto it = fail.begin(); it != fail.end(); ++it) {
		if (line.rfind(it->first, 0) == 0) {
			int err = it->second;
			fail.erase(it);
			return err;
		}
	}
	return 0;
}
std::string p(int port) { return " " + std::to_string(port); }

int r_bridge_join(struct dsa_switch *ds, int port, struct dsa_bridge br, bool *, struct netlink_ext_ack *)
{
	return rec_call(ds, "bridge_join" + p(port) + " num " + std::to_string(br.num));
}
void r_bridge_leave(struct dsa_switch *ds, int port, struct dsa_bridge br)
{
	rec_call(ds, "bridge_leave" + p(port) + " num " + std::to_string(br.num));
}
int r_xbridge_join(struct dsa_switch *ds, int, int sw, int port, struct dsa_bridge, struct netlink_ext_ack *)
{
	return rec_call(ds, "crosschip_bridge_join" + p(sw) + p(port));
}
void r_stp(struct dsa_switch *ds, int port, u8 state) { rec_call(ds, "stp" + p(port) + p(state)); }
void r_fast_age(struct dsa_switch *ds, int port) { rec_call(ds, "fast_age" + p(port)); }
int r_pre_flags(struct dsa_switch *, int, struct switchdev_brport_flags, struct netlink_ext_ack *) { return 0; }
int r_flags(struct dsa_switch *ds, int port, struct switchdev_brport_flags f, struct netlink_ext_ack *)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "flags %d 0x%x/0x%x", port, f.val, f.mask);
	return rec_call(ds, buf);
}
int r_vlan_filtering(struct dsa_switch *ds, int port, bool on, struct netlink_ext_ack *)
{
	return rec_call(ds, "vlan_filtering" + p(port) + p(on));
}
int r_ageing(struct dsa_switch *ds, unsigned int ms) { return rec_call(ds, "ageing " + std::to_string(ms)); }
std::string db_str(const struct dsa_db &db)
{
	return " db " + std::to_string((int)db.type) +
	       (db.type == DSA_DB_BRIDGE ? " num " + std::to_string(db.bridge.num) : std::string());
}
int r_fdb_add(struct dsa_switch *ds, int port, const unsigned char *a, u16 vid, struct dsa_db db)
{
	return rec_call(ds, "fdb_add" + p(port) + " " + mac_str(a) + " vid " + std::to_string(vid) + db_str(db));
}
int r_fdb_del(struct dsa_switch *ds, int port, const unsigned char *a, u16 vid, struct dsa_db db)
{
	return rec_call(ds, "fdb_del" + p(port) + " " + mac_str(a) + " vid " + std::to_string(vid) + db_str(db));
}
int r_vlan_add(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *v, struct netlink_ext_ack *)
{
	return rec_call(ds, "vlan_add" + p(port) + " vid " + std::to_string(v->vid));
}
int r_vlan_del(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *v)
{
	return rec_call(ds, "vlan_del" + p(port) + " vid " + std::to_string(v->vid));
}
int r_lag_join(struct dsa_switch *ds, int port, struct dsa_lag, struct netdev_lag_upper_info *, struct netlink_ext_ack *)
{
	return rec_call(ds, "lag_join" + p(port));
}
int r_lag_leave(struct dsa_switch *ds, int port, struct dsa_lag) { return rec_call(ds, "lag_leave" + p(port)); }
int r_xlag_join(struct dsa_switch *ds, int sw, int port, struct dsa_lag, struct netdev_lag_upper_info *,
		struct netlink_ext_ack *)
{
	return rec_call(ds, "crosschip_lag_join" + p(sw) + p(port));
}
int r_xlag_leave(struct dsa_switch *ds, int sw, int port, struct dsa_lag)
{
	return rec_call(ds, "crosschip_lag_leave" + p(sw) + p(port));
}
int r_lag_change(struct dsa_switch *ds, int port) { return rec_call(ds, "lag_change" + p(port)); }
int r_change_master(struct dsa_switch *ds, int port, struct net_device *master, struct netlink_ext_ack *)
{
	return rec_call(ds, "change_master" + p(port) + " " + master->name);
}
int r_policer_add(struct dsa_switch *ds, int port, struct dsa_mall_policer_tc_entry *pol)
{
	return rec_call(ds, "policer_add" + p(port) + " " + std::to_string(pol->rate_bytes_per_sec));
}
void r_policer_del(struct dsa_switch *ds, int port) { rec_call(ds, "policer_del" + p(port)); }
int r_mirror_add(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *m, bool ingress,
		 struct netlink_ext_ack *)
{
	return rec_call(ds, "mirror_add" + p(port) + " to" + p(m->to_local_port) + p(ingress));
}
int r_tag8021q_add(struct dsa_switch *ds, int port, u16 vid, u16 flags)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "tag8021q_add %d 0x%x %u", port, vid, flags);
	return rec_call(ds, buf);
}
int r_tag8021q_del(struct dsa_switch *ds, int port, u16 vid)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "tag8021q_del %d 0x%x", port, vid);
	return rec_call(ds, buf);
}

void install_offload_ops(rec_switch &r)
{
	auto &o = r.ops;
	o.port_bridge_join = r_bridge_join;
	o.port_bridge_leave = r_bridge_leave;
	o.crosschip_bridge_join = r_xbridge_join;
	o.port_stp_state_set = r_stp;
	o.port_fast_age = r_fast_age;
	o.port_pre_bridge_flags = r_pre_flags;
	o.port_bridge_flags = r_flags;
	o.port_vlan_filtering = r_vlan_filtering;
	o.set_ageing_time = r_ageing;
	o.port_fdb_add = r_fdb_add;
	o.port_fdb_del = r_fdb_del;
	o.port_vlan_add = r_vlan_add;
	o.port_vlan_del = r_vlan_del;
	o.port_lag_join = r_lag_join;
	o.port_lag_leave = r_lag_leave;
	o.port_lag_change = r_lag_change;
	o.crosschip_lag_join = r_xlag_join;
	o.crosschip_lag_leave = r_xlag_leave;
	o.port_change_master = r_change_master;
	o.port_policer_add = r_policer_add;
	o.port_policer_del = r_policer_del;
	o.port_mirror_add = r_mirror_add;
	o.tag_8021q_vlan_add = r_tag8021q_add;
	o.tag_8021q_vlan_del = r_tag8021q_del;
}

// The calls recorded since the last take, those starting with prefix.
std::vector<std::string> take(rec_switch &r, const std::string &prefix = "")
{
	std::vector<std::string> out;
	for (auto &c : r.calls)
		if (c.rfind(prefix, 0) == 0 && c.rfind("phy_", 0) != 0 && c.rfind("port_enable", 0) != 0 &&
		    c.rfind("port_disable", 0) != 0)
			out.push_back(c);
	r.calls.clear();
	return out;
}
using calls = std::vector<std::string>;

class dsa_offload_test : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	struct fake_netdev *cond0 = nullptr, *cond1 = nullptr;
	rec_switch *sw0 = nullptr, *sw1 = nullptr;
	std::vector<struct net_device *> bridges;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		fake_netdev_boot();
		krtnl_boot();
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_DSA_OFFLOAD));
			ASSERT_EQ(br_fdb_cache_init(), 0);
			ASSERT_EQ(dsa_init(), 0);
			ASSERT_EQ(qca_tag_driver_init(), 0);
		}
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		recs.clear();
		cond0 = fake_netdev_create("ocond0");
		cond1 = fake_netdev_create("ocond1");
		const u8 a0[6] = {0x02, 0, 0, 0, 0xc0, 0}, a1[6] = {0x02, 0, 0, 0, 0xc1, 0};
		dev_addr_set(cond0->dev, a0);
		dev_addr_set(cond1->dev, a1);
		cond0->dev->dev.of_node = oftest::node_at("/ocond0");
		cond1->dev->dev.of_node = oftest::node_at("/ocond1");
		sw0 = new rec_switch(5, oftest::node_at("/osw0"));
		sw1 = new rec_switch(4, oftest::node_at("/osw1"));
		install_offload_ops(*sw0);
		install_offload_ops(*sw1);
	}
	void TearDown() override
	{
		run_as_task([&] {
			rtnl_lock();
			LIST_HEAD(kill);
			for (auto *b : bridges)
				br_bridge_delete(b, &kill);
			unregister_netdevice_many(&kill);
			rtnl_unlock();
			if (sw1->ds.setup || sw1->ds.dst)
				dsa_unregister_switch(&sw1->ds);
			if (sw0->ds.dst)
				dsa_unregister_switch(&sw0->ds);
		});
		delete sw1;
		delete sw0;
		fake_netdev_destroy(cond1);
		fake_netdev_destroy(cond0);
		EXPECT_TRUE(list_empty(&dsa_tree_list));
		dsa_bridge_num_map = 0;
	}
	// Both switches registered: the tree is set up.
	void up()
	{
		int e0 = 0, e1 = 0;
		run_as_task([&] {
			e0 = dsa_register_switch(&sw0->ds);
			e1 = dsa_register_switch(&sw1->ds);
		});
		ASSERT_EQ(e0, 0) << log.joined();
		ASSERT_EQ(e1, 0) << log.joined();
		ASSERT_TRUE(sw0->ds.dst->setup) << log.joined();
		take(*sw0);
		take(*sw1);
	}
	static struct net_device *netdev(const char *name) { return __dev_get_by_name(&init_net, name); }
	// A device of no switch, with an address a bridge accepts.
	static struct fake_netdev *foreign()
	{
		struct fake_netdev *f = fake_netdev_create("oeth9");
		const u8 a[6] = {0x02, 0, 0, 0, 0xee, 0};
		if (f)
			dev_addr_set(f->dev, a);
		return f;
	}
	static struct dsa_port *port_of(const char *name) { return dsa_slave_to_port(netdev(name)); }
	int rtnl(const std::function<int()> &f)
	{
		int ret = 0;
		run_as_task([&] {
			rtnl_lock();
			ret = f();
			rtnl_unlock();
			dsa_flush_workqueue();
		});
		return ret;
	}
	struct net_device *bridge(const char *name, bool vlan_aware = false)
	{
		struct net_device *br = nullptr;
		rtnl([&] {
			EXPECT_EQ(br_bridge_add(&init_net, name), 0);
			br = __dev_get_by_name(&init_net, name);
			if (br && vlan_aware)
				EXPECT_EQ(br_vlan_filtering_set((struct net_bridge *)netdev_priv(br), 1, nullptr), 0);
			return 0;
		});
		bridges.push_back(br);
		return br;
	}
	int attach(struct net_device *br, struct net_device *dev, struct netlink_ext_ack *extack = nullptr)
	{
		return rtnl([&] { return br_port_add((struct net_bridge *)netdev_priv(br), dev, extack); });
	}
	int detach(struct net_device *br, struct net_device *dev)
	{
		return rtnl([&] { return br_port_del((struct net_bridge *)netdev_priv(br), dev); });
	}
	// A bonding device for the conduits to join, hashing on layer 2.
	static struct fake_netdev *bond_create()
	{
		struct fake_netdev *b = fake_netdev_create("obond0");
		if (b) {
			b->dev->flags |= IFFLAG_MASTER;
			b->dev->priv_flags |= PRIV_BONDING;
		}
		return b;
	}
	static void bond_destroy(struct fake_netdev *b)
	{
		b->dev->flags &= ~IFFLAG_MASTER;
		b->dev->priv_flags &= ~PRIV_BONDING;
		fake_netdev_destroy(b);
	}
	int enslave(struct net_device *dev, struct net_device *lag, struct netlink_ext_ack *extack = nullptr)
	{
		struct netdev_lag_upper_info uinfo = {NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2};
		return rtnl([&] { return netdev_master_upper_dev_link(dev, lag, nullptr, &uinfo, extack); });
	}
	void release(struct net_device *dev, struct net_device *lag)
	{
		rtnl([&] {
			netdev_upper_dev_unlink(dev, lag);
			return 0;
		});
	}
	// Every user port of the tree sends through master by way of cpu.
	void users_on(struct net_device *master, struct dsa_port *cpu)
	{
		rtnl([&] {
			for (const char *u : {"olan1", "olan2", "olan3", "olan4"}) {
				struct dsa_port *dp = port_of(u);
				EXPECT_EQ(dsa_port_to_master(dp), master) << u;
				EXPECT_EQ(dp->cpu_dp, cpu) << u;
				EXPECT_TRUE(netdev_has_upper_dev(master, dp->slave)) << u;
			}
			return 0;
		});
	}
};

calls only(const calls &c, const std::string &prefix)
{
	calls out;
	std::copy_if(c.begin(), c.end(), std::back_inserter(out),
		     [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
	return out;
}

} // namespace

TEST_F(dsa_offload_test, a_switch_without_ageing_control_still_joins_a_bridge)
{
	sw0->ds.max_num_bridges = 8;
	// A driver whose ageing setting answers that it has none.
	auto no_ageing = [](struct dsa_switch *, unsigned int) { return -EOPNOTSUPP; };
	sw0->ops.set_ageing_time = no_ageing;
	sw1->ops.set_ageing_time = no_ageing;
	up();
	struct net_device *br = bridge("obr0");
	EXPECT_EQ(attach(br, netdev("olan1")), 0) << log.joined();
	EXPECT_NE(port_of("olan1")->bridge, nullptr);
}

// Joining copies the bridge port's flags (in bit order), state, awareness
// and ageing into the switch; leaving gives the port back its standalone
// flags and forwarding with fast ageing.
TEST_F(dsa_offload_test, a_bridged_port_follows_the_bridge_and_leaves_it_standalone)
{
	sw0->ds.max_num_bridges = 8;
	up();
	struct net_device *br = bridge("obr0");
	struct net_device *lan1 = netdev("olan1"), *lan2 = netdev("olan2");
	struct dsa_port *dp1 = port_of("olan1"), *dp2 = port_of("olan2");

	ASSERT_EQ(attach(br, lan1), 0) << log.joined();
	ASSERT_NE(dp1->bridge, nullptr);
	EXPECT_EQ(dp1->bridge->num, 1u);
	// The join and the settings come first; the bridge's own VLANs and addresses follow.
	auto c = take(*sw0);
	c.resize(std::min<size_t>(c.size(), 8));
	EXPECT_EQ(c, (calls{"bridge_join 1 num 1", "flags 1 0x20/0x20", "flags 1 0x40/0x40", "flags 1 0x800/0x800",
			    "flags 1 0x4000/0x4000", "flags 1 0x0/0x200000", "stp 1 0", "ageing 300000"}));
	// Switch 1 hears of it through its cross-chip operation.
	EXPECT_EQ(take(*sw1, "crosschip"), (calls{"crosschip_bridge_join 0 1"}));
	EXPECT_TRUE(dp1->learning);

	// A second port shares the record and its number.
	ASSERT_EQ(attach(br, lan2), 0);
	EXPECT_EQ(dp2->bridge, dp1->bridge);
	EXPECT_EQ(dsa_bridge_num_map, 1u << 1);

	// The port learns, then leaves: forwarding, fast aged, flooding, not learning.
	rtnl([&] { return dsa_port_set_state(dp1, BR_STATE_LEARNING, false); });
	take(*sw0);
	ASSERT_EQ(detach(br, lan1), 0);
	c = take(*sw0);
	EXPECT_EQ(std::count(c.begin(), c.end(), "fast_age 1"), 1);
	auto leave = std::find(c.begin(), c.end(), "bridge_leave 1 num 1");
	ASSERT_NE(leave, c.end());
	EXPECT_EQ(calls(leave, std::min(leave + 7, c.end())),
		  (calls{"bridge_leave 1 num 1", "flags 1 0x0/0x20", "flags 1 0x40/0x40", "flags 1 0x800/0x800",
			 "flags 1 0x4000/0x4000", "flags 1 0x0/0x200000", "stp 1 3"}));
	EXPECT_EQ(dp1->stp_state, BR_STATE_FORWARDING);
	EXPECT_FALSE(dp1->learning);
	EXPECT_EQ(dp1->bridge, nullptr);
	// The number stays with the last port.
	EXPECT_EQ(dsa_bridge_num_map, 1u << 1);
	ASSERT_EQ(detach(br, lan2), 0);
	EXPECT_EQ(dsa_bridge_num_map, 0u);
}

TEST_F(dsa_offload_test, refused_joins_keep_nothing_and_name_the_reason)
{
	// Every number below the limit of 4 is taken.
	sw0->ds.max_num_bridges = 4;
	up();
	dsa_bridge_num_map = 0xe;
	struct net_device *br = bridge("obr0");
	struct dsa_port *dp1 = port_of("olan1");
	struct netlink_ext_ack extack = {};
	int ret = rtnl([&] { return dsa_port_bridge_join(dp1, br, &extack); });
	EXPECT_EQ(ret, -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "dsa_core: Range of offloadable bridges exceeded");
	EXPECT_EQ(dp1->bridge, nullptr);
	EXPECT_EQ(sw0->calls_of("bridge_join"), 0);
	// Through the device events the bridge carries the port in software, and the weak message does not replace it.
	extack = {};
	EXPECT_EQ(attach(br, netdev("olan1"), &extack), 0);
	EXPECT_STREQ(extack._msg, "dsa_core: Range of offloadable bridges exceeded");
	EXPECT_EQ(dp1->bridge, nullptr);
	// A switch that refuses in its driver: the weak message.
	dsa_bridge_num_map = 0;
	recs[&sw0->ds].fail["bridge_join 2"] = -EOPNOTSUPP;
	extack = {};
	EXPECT_EQ(attach(br, netdev("olan2"), &extack), 0);
	EXPECT_STREQ(extack._msg, "dsa_core: Offloading not supported");
	EXPECT_EQ(port_of("olan2")->bridge, nullptr);
	EXPECT_EQ(dsa_bridge_num_map, 0u);
}

TEST_F(dsa_offload_test, global_vlan_awareness_refuses_a_bridge_of_the_other_kind)
{
	sw0->ds.vlan_filtering_is_global = true;
	up();
	struct net_device *aware = bridge("obr0", true), *plain = bridge("obr1");
	ASSERT_EQ(attach(aware, netdev("olan1")), 0) << log.joined();
	EXPECT_TRUE(sw0->ds.vlan_filtering);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(attach(plain, netdev("olan2"), &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "dsa_core: VLAN filtering is a global setting");
	EXPECT_EQ(port_of("olan2")->bridge, nullptr);
	EXPECT_TRUE(sw0->ds.vlan_filtering);
	// The failed join was undone in the switch.
	auto c = take(*sw0, "bridge_");
	EXPECT_EQ(c.back(), "bridge_leave 2 num 0");
}

// A port linked under an aggregation joins it in the switch; its lower
// state reaches the switch only when the transmit state changes.
TEST_F(dsa_offload_test, a_lag_member_is_joined_and_its_state_notified_once)
{
	up();
	struct net_device *lan1 = netdev("olan1");
	struct dsa_port *dp1 = port_of("olan1");
	struct fake_netdev *bond = foreign();
	ASSERT_NE(bond, nullptr);
	bond->dev->flags |= IFFLAG_MASTER;
	bond->dev->priv_flags |= PRIV_BONDING;
	struct netdev_lag_upper_info uinfo = {NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2};
	EXPECT_EQ(rtnl([&] { return netdev_master_upper_dev_link(lan1, bond->dev, nullptr, &uinfo, nullptr); }), 0);
	EXPECT_EQ(dp1->lag ? dp1->lag->dev : nullptr, bond->dev);
	EXPECT_EQ(take(*sw0, "lag_"), (calls{"lag_join 1"}));
	// Without its cross-chip operation switch 1 would refuse the join for the tree.
	EXPECT_EQ(take(*sw1, "crosschip_lag"), (calls{"crosschip_lag_join 0 1"}));

	struct netdev_lag_lower_state_info st = {};
	st.link_up = 1;
	st.tx_enabled = 1;
	rtnl([&] {
		netdev_lower_state_changed(lan1, &st);
		return 0;
	});
	EXPECT_TRUE(dp1->lag_tx_enabled);
	// Link up but not transmitting: off, once.
	st.tx_enabled = 0;
	for (int i = 0; i < 2; i++)
		rtnl([&] {
			netdev_lower_state_changed(lan1, &st);
			return 0;
		});
	EXPECT_FALSE(dp1->lag_tx_enabled);
	EXPECT_EQ(take(*sw0, "lag_"), (calls{"lag_change 1", "lag_change 1"}));

	rtnl([&] {
		netdev_upper_dev_unlink(lan1, bond->dev);
		return 0;
	});
	EXPECT_EQ(dp1->lag, nullptr);
	EXPECT_EQ(take(*sw0, "lag_"), (calls{"lag_leave 1"}));
	bond->dev->flags &= ~IFFLAG_MASTER;
	bond->dev->priv_flags &= ~PRIV_BONDING;
	fake_netdev_destroy(bond);
}

// Bridge addresses carry the bridge's number only where the switch keeps the bridges apart.
TEST_F(dsa_offload_test, bridge_addresses_carry_the_number_only_with_isolation)
{
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0x01};
	for (bool isolation : {false, true}) {
		SCOPED_TRACE(isolation);
		if (isolation) {
			TearDown();
			SetUp();
		}
		sw0->ds.fdb_isolation = isolation;
		sw0->ds.max_num_bridges = 8;
		up();
		struct net_device *br = bridge("obr0");
		ASSERT_EQ(attach(br, netdev("olan1")), 0);
		take(*sw0);
		EXPECT_EQ(rtnl([&] { return dsa_port_fdb_add(port_of("olan1"), a, 0); }), 0);
		EXPECT_EQ(take(*sw0, "fdb"), (calls{std::string("fdb_add 1 02:00:00:00:00:01 vid 0 db 2 num ") +
						      (isolation ? "1" : "0")}));
	}
	// A switch that cannot hold an address says so.
	sw0->ops.port_fdb_add = nullptr;
	EXPECT_EQ(rtnl([&] { return dsa_port_fdb_add(port_of("olan1"), a, 0); }), -EOPNOTSUPP);
	sw0->ops.port_fdb_add = r_fdb_add;
}

TEST_F(dsa_offload_test, host_addresses_and_vlans_follow_the_path_to_the_cpu)
{
	up();
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0x09};
	struct dsa_port *dp3 = port_of("olan3");
	// A host address of switch 1's port: its link, then the CPU port of switch 0.
	EXPECT_EQ(rtnl([&] { return dsa_port_standalone_host_fdb_add(dp3, a, 0); }), 0);
	EXPECT_EQ(take(*sw1, "fdb"), (calls{"fdb_add 3 02:00:00:00:00:09 vid 0 db 0"}));
	EXPECT_EQ(take(*sw0, "fdb"), (calls{"fdb_add 0 02:00:00:00:00:09 vid 0 db 0"}));
	EXPECT_EQ(rtnl([&] { return dsa_port_standalone_host_fdb_del(dp3, a, 0); }), 0);
	EXPECT_EQ(take(*sw0, "fdb").size(), 1u);
	take(*sw1);

	// A VLAN of that port: the port itself and every link.
	struct switchdev_obj_port_vlan v = {};
	v.vid = 10;
	EXPECT_EQ(rtnl([&] { return dsa_port_vlan_add(dp3, &v, nullptr); }), 0);
	EXPECT_EQ(take(*sw1, "vlan"), (calls{"vlan_add 0 vid 10", "vlan_add 3 vid 10"}));
	EXPECT_EQ(take(*sw0, "vlan"), (calls{"vlan_add 3 vid 10"}));
	// A flags-only change does not reach the shared link ports.
	v.changed = true;
	EXPECT_EQ(rtnl([&] { return dsa_port_vlan_add(dp3, &v, nullptr); }), 0);
	EXPECT_EQ(take(*sw1, "vlan"), (calls{"vlan_add 0 vid 10"}));
	EXPECT_EQ(take(*sw0, "vlan"), calls{});
	// A host VLAN: the links and the CPU port, not the user port.
	v.changed = false;
	v.vid = 20;
	EXPECT_EQ(rtnl([&] { return dsa_port_host_vlan_add(dp3, &v, nullptr); }), 0);
	EXPECT_EQ(take(*sw1, "vlan"), (calls{"vlan_add 3 vid 20"}));
	EXPECT_EQ(take(*sw0, "vlan"), (calls{"vlan_add 0 vid 20", "vlan_add 3 vid 20"}));
}

TEST_F(dsa_offload_test, shared_ports_count_their_users)
{
	sw0->ds.fdb_isolation = true;
	sw0->ds.max_num_bridges = 8;
	up();
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0x07};
	struct net_device *br = bridge("obr0");
	ASSERT_EQ(attach(br, netdev("olan1")), 0);
	ASSERT_EQ(attach(br, netdev("olan2")), 0);
	struct dsa_port *dp1 = port_of("olan1"), *dp2 = port_of("olan2");
	struct dsa_port *cpu = dsa_to_port(&sw0->ds, 0);
	take(*sw0);

	// Two users in one bridge database: the hardware hears once.
	EXPECT_EQ(rtnl([&] { return dsa_port_bridge_host_fdb_add(dp1, a, 0); }), 0);
	EXPECT_EQ(rtnl([&] { return dsa_port_bridge_host_fdb_add(dp2, a, 0); }), 0);
	EXPECT_EQ(take(*sw0, "fdb"), (calls{"fdb_add 0 02:00:00:00:00:07 vid 0 db 2 num 1"}));
	auto held = [&] {
		std::vector<struct dsa_mac_addr *> out;
		struct dsa_mac_addr *m;
		list_for_each_entry (m, &cpu->fdbs, list)
			if (ether_addr_equal(m->addr, a))
				out.push_back(m);
		return out;
	};
	ASSERT_EQ(held().size(), 1u);
	struct dsa_mac_addr *entry = held()[0];
	EXPECT_EQ(refcount_read(&entry->refcount), 2u);
	// The same address standalone on one port is another entry.
	EXPECT_EQ(rtnl([&] { return dsa_port_standalone_host_fdb_add(dp1, a, 0); }), 0);
	EXPECT_EQ(held().size(), 2u);
	take(*sw0);
	EXPECT_EQ(rtnl([&] { return dsa_port_bridge_host_fdb_del(dp1, a, 0); }), 0);
	EXPECT_EQ(take(*sw0, "fdb"), calls{});
	// A failing last delete keeps the entry with one user; the retry removes it.
	recs[&sw0->ds].fail["fdb_del 0"] = -EIO;
	EXPECT_EQ(rtnl([&] { return dsa_port_bridge_host_fdb_del(dp2, a, 0); }), -EIO);
	EXPECT_EQ(refcount_read(&entry->refcount), 1u);
	EXPECT_EQ(rtnl([&] { return dsa_port_bridge_host_fdb_del(dp2, a, 0); }), 0);
	EXPECT_EQ(take(*sw0, "fdb"), (calls{"fdb_del 0 02:00:00:00:00:07 vid 0 db 2 num 1",
					    "fdb_del 0 02:00:00:00:00:07 vid 0 db 2 num 1"}));
	// Nothing held: -ENOENT, and no driver call.
	EXPECT_EQ(rtnl([&] { return dsa_port_bridge_host_fdb_del(dp2, a, 0); }), -ENOENT);
	EXPECT_EQ(take(*sw0, "fdb"), calls{});
	EXPECT_EQ(rtnl([&] { return dsa_port_standalone_host_fdb_del(dp1, a, 0); }), 0);
	EXPECT_TRUE(held().empty());

	// A host VLAN of both users: the CPU and link ports hear the first add and the last delete.
	struct switchdev_obj_port_vlan v = {};
	v.vid = 30;
	take(*sw0);
	EXPECT_EQ(rtnl([&] { return dsa_port_host_vlan_add(dp1, &v, nullptr); }), 0);
	calls first = take(*sw0, "vlan");
	EXPECT_NE(std::find(first.begin(), first.end(), "vlan_add 0 vid 30"), first.end());
	EXPECT_EQ(rtnl([&] { return dsa_port_host_vlan_add(dp2, &v, nullptr); }), 0);
	EXPECT_EQ(take(*sw0, "vlan"), calls{});
	EXPECT_EQ(rtnl([&] { return dsa_port_host_vlan_del(dp1, &v); }), 0);
	EXPECT_EQ(take(*sw0, "vlan"), calls{});
	EXPECT_EQ(rtnl([&] { return dsa_port_host_vlan_del(dp2, &v); }), 0);
	calls last = take(*sw0, "vlan");
	EXPECT_EQ(last.size(), first.size());
	EXPECT_NE(std::find(last.begin(), last.end(), "vlan_del 0 vid 30"), last.end());
}

TEST_F(dsa_offload_test, event_results_and_limits)
{
	sw0->ds.ageing_time_min = 1000;
	up();
	struct dsa_port *dp1 = port_of("olan1");
	// 1 tick is 10 ms: below the minimum, and the chain stops at switch 0.
	EXPECT_EQ(rtnl([&] { return dsa_port_ageing_time(dp1, 1); }), -ERANGE);
	EXPECT_EQ(take(*sw1, "ageing"), calls{});
	EXPECT_EQ(rtnl([&] { return dsa_port_ageing_time(dp1, 100); }), 0);
	EXPECT_EQ(take(*sw0, "ageing"), (calls{"ageing 1000"}));
	EXPECT_EQ(dp1->ageing_time, 1000u);
	// The event itself at the minimum and one below it.
	struct dsa_port *dp;
	dsa_switch_for_each_port(dp, &sw0->ds)
		dp->ageing_time = 0;
	struct dsa_notifier_ageing_time_info at = {};
	at.ageing_time = 999;
	EXPECT_EQ(notifier_to_errno(dsa_switch_event(&sw0->ds.event_nb, DSA_NOTIFIER_AGEING_TIME, &at)), -ERANGE);
	EXPECT_EQ(take(*sw0, "ageing"), calls{});
	at.ageing_time = 1000;
	EXPECT_EQ(dsa_switch_event(&sw0->ds.event_nb, DSA_NOTIFIER_AGEING_TIME, &at), NOTIFY_OK);
	EXPECT_EQ(take(*sw0, "ageing"), (calls{"ageing 1000"}));
	// Ports holding different times: the smallest non-zero one wins over the request.
	dp1->ageing_time = 2000;
	at.ageing_time = 3000;
	EXPECT_EQ(dsa_switch_event(&sw0->ds.event_nb, DSA_NOTIFIER_AGEING_TIME, &at), NOTIFY_OK);
	EXPECT_EQ(take(*sw0, "ageing"), (calls{"ageing 2000"}));
	// A driver without the flag check refuses every flag change as invalid.
	struct switchdev_brport_flags fl = {};
	fl.mask = fl.val = 0x4000;
	EXPECT_EQ(dsa_port_pre_bridge_flags(dp1, fl, nullptr), 0);
	sw0->ops.port_pre_bridge_flags = nullptr;
	EXPECT_EQ(dsa_port_pre_bridge_flags(dp1, fl, nullptr), -EINVAL);
	sw0->ops.port_pre_bridge_flags = r_pre_flags;
	// Past the last event.
	int x = 0;
	EXPECT_EQ(rtnl([&] { return dsa_tree_notify(sw0->ds.dst, 27, &x); }), -EOPNOTSUPP);
	// A driver error as a notifier result.
	struct dsa_notifier_bridge_info info = {};
	info.dp = dp1;
	for (auto [err, result] : {std::pair{-EBUSY, 0x8011}, std::pair{-EINVAL, 0x8017}, std::pair{0, 1}}) {
		if (err)
			recs[&sw0->ds].fail["bridge_join"] = err;
		EXPECT_EQ(dsa_switch_event(&sw0->ds.event_nb, DSA_NOTIFIER_BRIDGE_JOIN, &info), result);
	}
}

TEST_F(dsa_offload_test, topology_checks_before_linking)
{
	up();
	// A conduit and an unrelated device in one bridge.
	struct net_device *br = bridge("obr0");
	struct fake_netdev *other = foreign();
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(attach(br, other->dev), 0);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(attach(br, cond0->dev, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Cannot do software bridging with a DSA master");
	ASSERT_EQ(detach(br, other->dev), 0);
	fake_netdev_destroy(other);

	// A VLAN upper whose VID a VLAN-aware bridge of the port already has.
	struct net_device *abr = bridge("obr1", true);
	ASSERT_EQ(attach(abr, netdev("olan1")), 0);
	bool changed = false;
	ASSERT_EQ(rtnl([&] { return br_vlan_bridge_add((struct net_bridge *)netdev_priv(abr), 10, VLINFO_BRENTRY,
							&changed, nullptr); }), 0);
	struct net_device *vdev = alloc_netdev(sizeof(struct vlan_dev_priv), "olan1.10", NAME_USER, ether_setup);
	vdev->priv_flags |= PRIV_802_1Q_VLAN;
	vlan_dev_priv(vdev)->vlan_id = 10;
	vlan_dev_priv(vdev)->real_dev = netdev("olan1");
	struct dev_notifier_upper_info up_info = {};
	extack = {};
	up_info.info.dev = netdev("olan1");
	up_info.info.extack = &extack;
	up_info.upper_dev = vdev;
	up_info.linking = true;
	int ret = rtnl([&] { return notifier_to_errno(netdev_notify_info(NETDEV_PRECHANGEUPPER, &up_info.info)); });
	EXPECT_EQ(ret, -EBUSY);
	EXPECT_STREQ(extack._msg, "dsa_core: This VLAN is already configured by the bridge");
	// That VLAN device cannot join a VLAN-aware bridge either.
	up_info.info.dev = vdev;
	up_info.upper_dev = abr;
	extack = {};
	ret = rtnl([&] { return notifier_to_errno(netdev_notify_info(NETDEV_PRECHANGEUPPER, &up_info.info)); });
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_STREQ(extack._msg, "dsa_core: Cannot enslave VLAN device into VLAN aware bridge");
	// Letting go of an upper that is neither a bridge nor a LAG keeps the
	// bridge port offloaded.
	up_info.info.dev = netdev("olan1");
	up_info.upper_dev = vdev;
	up_info.linking = false;
	static int unoffloads;
	unoffloads = 0;
	struct notifier_block watch = {};
	watch.notifier_call = [](struct notifier_block *, unsigned long event, void *) {
		if (event == SWITCHDEV_BRPORT_UNOFFLOADED)
			unoffloads++;
		return NOTIFY_DONE;
	};
	ASSERT_EQ(register_switchdev_blocking_notifier(&watch), 0);
	EXPECT_EQ(rtnl([&] { return notifier_to_errno(netdev_notify_info(NETDEV_PRECHANGEUPPER, &up_info.info)); }),
		  0);
	unregister_switchdev_blocking_notifier(&watch);
	EXPECT_EQ(unoffloads, 0);
	free_netdev(vdev);
}

// Entries the bridge learned on a foreign port reach the switch only when it asks for them.
TEST_F(dsa_offload_test, learned_entries_of_foreign_ports_need_assisted_learning)
{
	up();
	struct net_device *br = bridge("obr0");
	struct fake_netdev *other = foreign();
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(attach(br, netdev("olan1")), 0);
	ASSERT_EQ(attach(br, other->dev), 0);
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0x42};
	for (bool assisted : {false, true}) {
		SCOPED_TRACE(assisted);
		sw0->ds.assisted_learning_on_cpu_port = assisted;
		take(*sw0);
		struct switchdev_notifier_fdb_info info = {};
		info.addr = a;
		info.vid = 0;
		rtnl([&] {
			return notifier_to_errno(
				call_switchdev_notifiers(SWITCHDEV_FDB_ADD_TO_DEVICE, other->dev, &info.info, nullptr));
		});
		if (assisted)
			EXPECT_EQ(take(*sw0, "fdb"), (calls{"fdb_add 0 02:00:00:00:00:42 vid 0 db 2 num 0"}));
		else
			EXPECT_EQ(take(*sw0, "fdb"), calls{});
	}
	ASSERT_EQ(detach(br, other->dev), 0);
	fake_netdev_destroy(other);
}

// An address event reaches only the port it was meant for, and one a user
// added goes to the switch; one the bridge learned on the port does not.
TEST_F(dsa_offload_test, bridge_address_events_reach_only_the_port_they_name)
{
	up();
	struct net_device *br = bridge("obr0");
	struct net_device *lan1 = netdev("olan1");
	ASSERT_EQ(attach(br, lan1), 0);
	struct dsa_port *dp1 = port_of("olan1"), *dp2 = port_of("olan2");
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0x43};
	const std::string add = "fdb_add 1 02:00:00:00:00:43 vid 0 db 2 num 0";
	const std::string del = "fdb_del 1 02:00:00:00:00:43 vid 0 db 2 num 0";
	struct row {
		const void *ctx;
		bool by_user;
		bool reaches;
	} rows[] = {
		{nullptr, true, true},
		{dp1, true, true},
		{dp2, true, false},
		{nullptr, false, false},
	};
	take(*sw0);
	for (auto &r : rows) {
		SCOPED_TRACE(std::string(r.ctx == dp1 ? "own" : r.ctx ? "other" : "no") + " context, by user " +
			     std::to_string(r.by_user));
		struct switchdev_notifier_fdb_info info = {};
		info.info.ctx = r.ctx;
		info.addr = a;
		info.added_by_user = r.by_user;
		for (unsigned long ev : {SWITCHDEV_FDB_ADD_TO_DEVICE, SWITCHDEV_FDB_DEL_TO_DEVICE})
			EXPECT_EQ(rtnl([&] {
					  return notifier_to_errno(call_switchdev_notifiers(ev, lan1, &info.info, nullptr));
				  }),
				  0);
		EXPECT_EQ(take(*sw0, "fdb"), r.reaches ? (calls{add, del}) : calls{});
	}
	ASSERT_EQ(detach(br, lan1), 0);
}

// Requests for what a standalone port does not offload, and kinds it does
// not know, are left unclaimed: the caller sees "not supported".
TEST_F(dsa_offload_test, switchdev_requests_a_port_does_not_offload_stay_unclaimed)
{
	up();
	struct net_device *lan1 = netdev("olan1");
	for (enum switchdev_attr_id id : {SWITCHDEV_ATTR_PORT_MST_STATE, SWITCHDEV_ATTR_PORT_MCAST_ROUTER}) {
		struct switchdev_attr attr = {};
		attr.orig_dev = lan1;
		attr.id = id;
		EXPECT_EQ(rtnl([&] { return switchdev_port_attr_set(lan1, &attr, nullptr); }), -EOPNOTSUPP) << id;
	}
	for (enum switchdev_obj_id id : {SWITCHDEV_OBJ_MRP_INSTANCE, SWITCHDEV_OBJ_MRP_RING_ROLE}) {
		struct switchdev_obj obj = {};
		obj.orig_dev = lan1;
		obj.id = id;
		EXPECT_EQ(rtnl([&] { return switchdev_port_obj_add(lan1, &obj, nullptr); }), -EOPNOTSUPP) << id;
	}
	EXPECT_EQ(take(*sw0), calls{});
}

TEST_F(dsa_offload_test, tc_block_callback_offloads_mirrors_and_one_policer)
{
	up();
	struct net_device *lan1 = netdev("olan1"), *lan2 = netdev("olan2");
	struct flow_block block = {};
	INIT_LIST_HEAD(&block.cb_list);
	struct flow_block_offload bo = {};
	INIT_LIST_HEAD(&bo.cb_list);
	bo.command = FLOW_BLOCK_BIND;
	bo.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
	bo.block = &block;
	// Only the ingress and egress hooks take a block.
	bo.binder_type = FLOW_BLOCK_BINDER_TYPE_UNSPEC;
	EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_BLOCK, &bo), -EOPNOTSUPP);
	EXPECT_TRUE(list_empty(&bo.cb_list));
	bo.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
	ASSERT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_BLOCK, &bo), 0);
	EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_BLOCK, &bo), -EBUSY);
	ASSERT_FALSE(list_empty(&bo.cb_list));
	struct flow_block_cb *cb = list_first_entry(&bo.cb_list, struct flow_block_cb, list);

	struct flow_rule *rule = flow_rule_alloc(1);
	struct netlink_ext_ack extack = {};
	struct tc_cls_matchall_offload cls = {};
	cls.common.extack = &extack;
	cls.command = TC_CLSMATCHALL_REPLACE;
	cls.rule = rule;
	auto call = [&] { return cb->cb((enum tc_setup_type)TC_SETUP_CLSMATCHALL, &cls, cb->cb_priv); };

	// One action only, even a policer.
	struct flow_rule *two = flow_rule_alloc(2);
	two->action.entries[0].id = two->action.entries[1].id = FLOW_ACTION_POLICE;
	cls.rule = two;
	EXPECT_EQ(call(), -EOPNOTSUPP);
	kfree(two);
	cls.rule = rule;

	// Police: one per port.
	rule->action.entries[0].id = FLOW_ACTION_POLICE;
	flow_action_entry_police(&rule->action.entries[0])->rate_bytes_ps = 1000;
	cls.cookie = 1;
	EXPECT_EQ(call(), 0);
	cls.cookie = 2;
	EXPECT_EQ(call(), -EEXIST);
	EXPECT_STREQ(extack._msg, "dsa_core: Only one port policer allowed");
	// A statistics kind the switch cannot give.
	rule->action.entries[0].hw_stats = FLOW_ACTION_HW_STATS_IMMEDIATE;
	EXPECT_EQ(call(), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "dsa_core: Driver supports only default HW stats type \"any\"");
	rule->action.entries[0].hw_stats = FLOW_ACTION_HW_STATS_DONT_CARE;
	// Mirror to another user port, of every protocol only.
	rule->action.entries[0].id = FLOW_ACTION_MIRRED;
	flow_action_entry_mirred(&rule->action.entries[0])->dev = lan2;
	cls.cookie = 3;
	EXPECT_EQ(call(), -EOPNOTSUPP);
	cls.common.protocol = cpu_to_be16(0x0003);
	EXPECT_EQ(call(), 0);
	flow_action_entry_mirred(&rule->action.entries[0])->dev = cond0->dev;
	cls.cookie = 4;
	EXPECT_EQ(call(), -EOPNOTSUPP);
	// Not on chain 0.
	cls.common.chain_index = 1;
	EXPECT_EQ(call(), -EOPNOTSUPP);
	cls.common.chain_index = 0;
	EXPECT_EQ(take(*sw0), (calls{"policer_add 1 1000", "mirror_add 1 to 2 1"}));

	// Destroy: an unknown cookie is nothing; the policer's goes to the driver.
	cls.command = TC_CLSMATCHALL_DESTROY;
	cls.cookie = 77;
	EXPECT_EQ(call(), 0);
	cls.cookie = 1;
	EXPECT_EQ(call(), 0);
	EXPECT_EQ(take(*sw0), (calls{"policer_del 1"}));
	cls.cookie = 3;
	EXPECT_EQ(call(), 0);
	kfree(rule);

	bo.command = FLOW_BLOCK_UNBIND;
	INIT_LIST_HEAD(&bo.cb_list);
	list_add_tail(&cb->list, &block.cb_list);
	EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_BLOCK, &bo), 0);
	flow_block_cb_free(cb);
	EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_BLOCK, &bo), -ENOENT);
}

TEST_F(dsa_offload_test, ethtool_names_the_driver_and_leads_with_the_software_counters)
{
	up();
	struct net_device *lan1 = netdev("olan1");
	const struct ethtool_ops *ops = lan1->ethtool_handlers;
	struct ethtool_drvinfo info = {};
	ops->get_drvinfo(lan1, &info);
	EXPECT_STREQ(info.driver, "dsa");
	EXPECT_STREQ(info.fw_version, "N/A");
	EXPECT_STREQ(info.bus_info, "platform");
	ASSERT_EQ(ops->get_sset_count(lan1, ETH_SS_STATS), 4);
	EXPECT_EQ(ops->get_sset_count(lan1, 5), -EOPNOTSUPP);
	char names[4][ETH_GSTRING_LEN] = {};
	ops->get_strings(lan1, ETH_SS_STATS, (u8 *)names);
	EXPECT_STREQ(names[0], "tx_packets");
	EXPECT_STREQ(names[1], "tx_bytes");
	EXPECT_STREQ(names[2], "rx_packets");
	EXPECT_STREQ(names[3], "rx_bytes");
	dsa_slave_count_rx(lan1, 60);
	u64 v[4] = {};
	struct ethtool_stats st = {};
	ops->get_ethtool_stats(lan1, &st, v);
	EXPECT_EQ(v[2], 1u);
	EXPECT_EQ(v[3], 60u);

	// What the driver lacks is "not supported", or nothing to report.
	struct ethtool_eee eee = {};
	struct ethtool_ts_info ts = {};
	struct ethtool_eeprom ee = {};
	struct ethtool_wolinfo wol = {};
	EXPECT_EQ(ops->get_eee(lan1, &eee), -EOPNOTSUPP);
	EXPECT_EQ(ops->set_eee(lan1, &eee), -EOPNOTSUPP);
	EXPECT_EQ(ops->get_ts_info(lan1, &ts), -EOPNOTSUPP);
	EXPECT_EQ(ops->get_eeprom(lan1, &ee, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(ops->get_eeprom_len(lan1), 0);
	EXPECT_EQ(rtnl([&] { return ops->set_wol(lan1, &wol); }), -EOPNOTSUPP);
	EXPECT_EQ(ops->get_regs_len(lan1), -EOPNOTSUPP);
}

TEST_F(dsa_offload_test, changing_the_conduit)
{
	sw0->ds.max_num_bridges = 8;
	up();
	struct net_device *lan1 = netdev("olan1"), *lan2 = netdev("olan2");
	struct dsa_port *dp1 = port_of("olan1"), *dp2 = port_of("olan2");
	struct netlink_ext_ack extack = {};

	// The current one: nothing to do.
	EXPECT_EQ(rtnl([&] { return dsa_slave_change_master(lan2, cond0->dev, &extack); }), 0);
	EXPECT_EQ(take(*sw0, "change_master"), calls{});
	// Not a conduit.
	struct fake_netdev *other = foreign();
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(rtnl([&] { return dsa_slave_change_master(lan2, other->dev, &extack); }), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "dsa_core: Interface not eligible as DSA master");
	fake_netdev_destroy(other);

	// Through the link's change request: lan2 has no address of its own and takes the new conduit's.
	struct nlattr *data[2] = {};
	alignas(4) u8 attr[8] = {};
	u16 hdr[2] = {8, 1};
	u32 ifindex = (u32)cond1->dev->ifindex;
	memcpy(attr, hdr, 4);
	memcpy(attr + 4, &ifindex, 4);
	data[1] = (struct nlattr *)attr;
	extack = {};
	EXPECT_EQ(rtnl([&] { return dsa_link_ops.changelink(lan2, nullptr, data, &extack); }), 0) << extack._msg;
	EXPECT_EQ(take(*sw0, "change_master"), (calls{"change_master 2 ocond1"}));
	EXPECT_EQ(dp2->cpu_dp, dsa_to_port(&sw0->ds, 4));
	EXPECT_EQ(memcmp(lan2->dev_addr, cond1->dev->dev_addr, 6), 0);
	EXPECT_TRUE(rtnl([&] { return (int)netdev_has_upper_dev(cond1->dev, lan2); }));
	EXPECT_FALSE(rtnl([&] { return (int)netdev_has_upper_dev(cond0->dev, lan2); }));

	// A bridged port whose re-join fails after the move goes back, still bridged.
	struct net_device *br = bridge("obr0");
	ASSERT_EQ(attach(br, lan1), 0);
	take(*sw0);
	recs[&sw0->ds].fail["bridge_join 1"] = -ENOMEM;
	extack = {};
	EXPECT_EQ(rtnl([&] { return dsa_slave_change_master(lan1, cond1->dev, &extack); }), -ENOMEM);
	EXPECT_EQ(dp1->cpu_dp, dsa_to_port(&sw0->ds, 0));
	EXPECT_TRUE(rtnl([&] { return (int)netdev_has_upper_dev(cond0->dev, lan1); }));
	ASSERT_NE(dp1->bridge, nullptr);
	EXPECT_EQ(take(*sw0, "change_master"), (calls{"change_master 1 ocond1", "change_master 1 ocond0"}));
	// Its own address stays.
	const u8 own[6] = {0x02, 0, 0, 0, 0, 0x21};
	EXPECT_EQ(memcmp(lan1->dev_addr, own, 6), 0);

	// A driver that cannot move ports.
	sw0->ops.port_change_master = nullptr;
	extack = {};
	EXPECT_EQ(rtnl([&] { return dsa_slave_change_master(lan1, cond1->dev, &extack); }), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "dsa_core: Driver does not support changing DSA master");
}

// The first conduit to join a LAG makes it the conduit of its ports; a
// second only adds its CPU port. When the first leaves, the ports stay on
// the LAG through the second's CPU port without a driver call; when the
// last leaves, they go back to the tree's first conduit and the LAG is a
// plain device again.
TEST_F(dsa_offload_test, conduits_in_a_lag_carry_the_user_ports)
{
	up();
	struct fake_netdev *bond = bond_create();
	ASSERT_NE(bond, nullptr);
	struct net_device *lag = bond->dev;
	struct dsa_port *cpu0 = dsa_to_port(&sw0->ds, 0), *cpu4 = dsa_to_port(&sw0->ds, 4);
	const unsigned int plain_mtu = lag->mtu;

	ASSERT_EQ(enslave(cond0->dev, lag), 0) << log.joined();
	EXPECT_EQ(lag->dsa_port_data, cpu0);
	EXPECT_GT(lag->mtu, plain_mtu);
	EXPECT_EQ(cpu0->lag ? cpu0->lag->dev : nullptr, lag);
	calls c0 = take(*sw0), c1 = take(*sw1);
	EXPECT_EQ(only(c0, "lag_join"), calls{"lag_join 0"});
	EXPECT_EQ(only(c0, "change_master"), (calls{"change_master 1 obond0", "change_master 2 obond0"}));
	EXPECT_EQ(only(c1, "change_master"), (calls{"change_master 0 obond0", "change_master 1 obond0"}));
	users_on(lag, cpu0);

	ASSERT_EQ(enslave(cond1->dev, lag), 0) << log.joined();
	c0 = take(*sw0);
	EXPECT_EQ(only(c0, "lag_join"), calls{"lag_join 4"});
	EXPECT_EQ(only(c0, "change_master"), calls{});
	EXPECT_EQ(lag->dsa_port_data, cpu0);

	release(cond0->dev, lag);
	c0 = take(*sw0);
	EXPECT_EQ(only(c0, "lag_leave"), calls{"lag_leave 0"});
	EXPECT_EQ(only(c0, "change_master"), calls{});
	EXPECT_EQ(cpu0->lag, nullptr);
	EXPECT_EQ(lag->dsa_port_data, cpu4);
	users_on(lag, cpu4);

	release(cond1->dev, lag);
	c0 = take(*sw0);
	c1 = take(*sw1);
	EXPECT_EQ(only(c0, "lag_leave"), calls{"lag_leave 4"});
	EXPECT_EQ(only(c0, "change_master"), (calls{"change_master 1 ocond0", "change_master 2 ocond0"}));
	EXPECT_EQ(only(c1, "change_master"), (calls{"change_master 0 ocond0", "change_master 1 ocond0"}));
	users_on(cond0->dev, cpu0);
	EXPECT_FALSE(port_of("olan1")->cpu_port_in_lag);
	EXPECT_EQ(cpu4->lag, nullptr);
	EXPECT_EQ(lag->dsa_port_data, nullptr);
	EXPECT_EQ(lag->mtu, plain_mtu);
	EXPECT_EQ(dsa_tree_lag_find(sw0->ds.dst, lag), nullptr);
	bond_destroy(bond);
}

// Only the aggregating device is spared the conduit's ethtool hooks: a
// bonding member is a conduit like any other, and a team is a LAG too.
TEST_F(dsa_offload_test, a_bonding_member_conduit_is_hooked_a_team_is_not)
{
	const struct ethtool_ops *plain = cond0->dev->ethtool_handlers;
	cond0->dev->flags |= IFFLAG_SLAVE;
	cond0->dev->priv_flags |= PRIV_BONDING;
	up();
	EXPECT_NE(cond0->dev->ethtool_handlers, plain);
	EXPECT_EQ(dsa_to_port(&sw0->ds, 0)->orig_ethtool_ops, plain);

	struct fake_netdev *team = fake_netdev_create("oteam0");
	ASSERT_NE(team, nullptr);
	team->dev->flags |= IFFLAG_MASTER;
	team->dev->priv_flags |= PRIV_TEAM;
	const struct ethtool_ops *team_ops = team->dev->ethtool_handlers;
	ASSERT_EQ(enslave(cond1->dev, team->dev), 0) << log.joined();
	ASSERT_NE(team->dev->dsa_port_data, nullptr);
	EXPECT_EQ(team->dev->ethtool_handlers, team_ops);
	release(cond1->dev, team->dev);
	team->dev->flags &= ~IFFLAG_MASTER;
	team->dev->priv_flags &= ~PRIV_TEAM;
	fake_netdev_destroy(team);
	cond0->dev->flags &= ~IFFLAG_SLAVE;
	cond0->dev->priv_flags &= ~PRIV_BONDING;
}

// A device joining a LAG that already holds conduits is refused unless they
// all are conduits of one tree. Tree 7 brings a third conduit.
TEST_F(dsa_offload_test, a_lag_of_conduits_must_hold_conduits_of_one_tree)
{
	// Conduits by number: 0 and 1 of tree 6, 2 of tree 7, 3 no conduit.
	struct row {
		std::vector<int> lowers;
		int joiner;
		const char *msg;
	} rows[] = {
		{{0, 2}, 1, "dsa_core: LAG contains DSA masters of disjoint switch trees"},
		{{0, 1, 3}, 2, "dsa_core: All LAG ports must be eligible as DSA masters"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.msg);
		if (&r != rows) {
			TearDown();
			SetUp();
		}
		struct fake_netdev *cond2 = fake_netdev_create("ocond2");
		ASSERT_NE(cond2, nullptr);
		const u8 a2[6] = {0x02, 0, 0, 0, 0xc2, 0};
		dev_addr_set(cond2->dev, a2);
		cond2->dev->dev.of_node = oftest::node_at("/ocond2");
		struct fake_netdev *plain = foreign();
		ASSERT_NE(plain, nullptr);
		struct net_device *devs[] = {cond0->dev, cond1->dev, cond2->dev, plain->dev};
		rec_switch sw2(2, oftest::node_at("/osw2"));
		install_offload_ops(sw2);
		struct fake_netdev *bond = bond_create();
		ASSERT_NE(bond, nullptr);
		// Joined while still plain devices, so no check stood in the way.
		for (int i : r.lowers)
			ASSERT_EQ(enslave(devs[i], bond->dev), 0) << i;
		up();
		int err = 0;
		run_as_task([&] { err = dsa_register_switch(&sw2.ds); });
		ASSERT_EQ(err, 0) << log.joined();
		struct netlink_ext_ack extack = {};
		EXPECT_EQ(enslave(devs[r.joiner], bond->dev, &extack), -EINVAL);
		EXPECT_STREQ(extack._msg, r.msg);
		if (rtnl([&] { return netdev_has_upper_dev(devs[r.joiner], bond->dev); })) {
			ADD_FAILURE() << "joined";
			release(devs[r.joiner], bond->dev);
		}
		// The trees go first, so the conduits leave the LAG as plain devices.
		run_as_task([&] {
			dsa_unregister_switch(&sw2.ds);
			dsa_unregister_switch(&sw1->ds);
			dsa_unregister_switch(&sw0->ds);
		});
		for (int i : r.lowers)
			release(devs[i], bond->dev);
		bond_destroy(bond);
		fake_netdev_destroy(plain);
		fake_netdev_destroy(cond2);
	}
}

// Conduits that joined a LAG before their tree came up made no conduit of
// the LAG; one leaving it while the tree runs, beside another still in it,
// has nothing of the LAG's to hand over or undo.
TEST_F(dsa_offload_test, a_conduit_leaving_a_lag_it_joined_before_its_tree_undoes_nothing)
{
	struct fake_netdev *bond = bond_create();
	ASSERT_NE(bond, nullptr);
	ASSERT_EQ(enslave(cond0->dev, bond->dev), 0);
	ASSERT_EQ(enslave(cond1->dev, bond->dev), 0);
	up();
	bond->dev->mtu = 1400;
	const u32 promisc = bond->dev->promiscuity;
	const size_t logged = log.joined().size();
	release(cond0->dev, bond->dev);
	EXPECT_EQ(bond->dev->mtu, 1400u);
	EXPECT_EQ(bond->dev->promiscuity, promisc);
	EXPECT_EQ(bond->dev->dsa_port_data, nullptr);
	EXPECT_EQ(log.joined().substr(logged).find("not found"), std::string::npos) << log.joined().substr(logged);
	EXPECT_EQ(dsa_to_port(&sw0->ds, 0)->lag, nullptr);
	release(cond1->dev, bond->dev);
	EXPECT_EQ(bond->dev->dsa_port_data, nullptr);
	bond_destroy(bond);
}

// A CPU port the driver keeps out of the LAG, or a port that cannot move,
// fails the join: the ports moved so far go back and the LAG is no conduit.
TEST_F(dsa_offload_test, a_failed_lag_join_gives_the_ports_back)
{
	up();
	struct fake_netdev *bond = bond_create();
	ASSERT_NE(bond, nullptr);
	struct net_device *lag = bond->dev;
	struct dsa_port *cpu0 = dsa_to_port(&sw0->ds, 0);
	const unsigned int plain_mtu = lag->mtu;
	struct {
		const char *fail;
		int err;
		calls moves;
		const char *msg;
	} cases[] = {
		{"lag_join 0", -EOPNOTSUPP, {}, "dsa_core: CPU port failed to join LAG"},
		// The second port fails; the first comes back.
		{"change_master 2 obond0",
		 -ENOMEM,
		 {"change_master 1 obond0", "change_master 2 obond0", "change_master 1 ocond0"},
		 nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.fail);
		recs[&sw0->ds].fail[c.fail] = c.err;
		struct netlink_ext_ack extack = {};
		EXPECT_EQ(enslave(cond0->dev, lag, &extack), c.err);
		EXPECT_STREQ(extack._msg, c.msg);
		calls c0 = take(*sw0), c1 = take(*sw1);
		EXPECT_EQ(only(c0, "change_master"), c.moves);
		EXPECT_EQ(only(c1, "change_master"), calls{});
		users_on(cond0->dev, cpu0);
		EXPECT_EQ(rtnl([&] { return (int)netdev_has_upper_dev(cond0->dev, lag); }), 0);
		EXPECT_EQ(cpu0->lag, nullptr);
		EXPECT_EQ(lag->dsa_port_data, nullptr);
		EXPECT_EQ(lag->mtu, plain_mtu);
	}
	bond_destroy(bond);
}

TEST_F(dsa_offload_test, vlan_tagging_installs_counted_vids)
{
	up();
	struct dsa_switch *ds = &sw0->ds;
	EXPECT_EQ(rtnl([&] { return dsa_tag_8021q_register(ds, cpu_to_be16(ETHERTYPE_8021Q)); }), 0);
	// Each user port's standalone VID on the port (untagged, default), the CPU ports and the link.
	auto c = take(*sw0, "tag8021q");
	EXPECT_EQ(c, (calls{"tag8021q_add 0 0xc01 0", "tag8021q_add 1 0xc01 6", "tag8021q_add 3 0xc01 0",
			    "tag8021q_add 4 0xc01 0", "tag8021q_add 0 0xc02 0", "tag8021q_add 2 0xc02 6",
			    "tag8021q_add 3 0xc02 0", "tag8021q_add 4 0xc02 0"}));
	// Switch 1 does not use the scheme: nothing there.
	EXPECT_EQ(take(*sw1, "tag8021q"), calls{});

	// Two ports in bridge 5: the CPU port holds the bridge VID for both.
	struct dsa_bridge bridge = {};
	bridge.num = 5;
	rtnl([&] { return dsa_tag_8021q_bridge_join(ds, 1, bridge) || dsa_tag_8021q_bridge_join(ds, 2, bridge); });
	take(*sw0);
	rtnl([&] {
		dsa_tag_8021q_bridge_leave(ds, 1, bridge);
		return 0;
	});
	EXPECT_EQ(take(*sw0, "tag8021q_del 0 0xe10"), calls{});
	rtnl([&] {
		dsa_tag_8021q_bridge_leave(ds, 2, bridge);
		return 0;
	});
	EXPECT_EQ(take(*sw0, "tag8021q_del 0 0xe10"), (calls{"tag8021q_del 0 0xe10"}));
	rtnl([&] {
		dsa_tag_8021q_unregister(ds);
		return 0;
	});
	EXPECT_EQ(ds->tag_8021q_ctx, nullptr);
}

// Socket buffers come from the kernel's allocator: the test boots it.
struct dsa_8021q : PhyTest {
	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		krtnl_boot();
	}
};

// The tag in the frame and the tag beside it give the same answers.
TEST_F(dsa_8021q, receive_reads_the_tag_wherever_it_is)
{
	const u16 tci = (5 << 13) | dsa_8021q_standalone_vid(1, 2) | (1 << 9) | (2 << 4);
	struct sk_buff *in_band = alloc_skb(128, GFP_KERNEL), *meta = alloc_skb(128, GFP_KERNEL);
	for (struct sk_buff *skb : {in_band, meta}) {
		skb_reserve(skb, 32);
		u8 *d = (u8 *)skb_put_zero(skb, skb == in_band ? 64 : 60);
		d[0] = 0x02;
		if (skb == in_band) {
			put_unaligned_be16(ETHERTYPE_8021Q, d + 12);
			put_unaligned_be16(tci, d + 14);
			put_unaligned_be16(0x0800, d + 16);
		} else {
			put_unaligned_be16(0x0800, d + 12);
			skb->vlan_proto = cpu_to_be16(ETHERTYPE_8021Q);
			skb->vlan_tci = tci;
		}
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HDR_LEN);
	}
	int port[2], sw[2], vbid[2];
	dsa_8021q_rcv(in_band, &port[0], &sw[0], &vbid[0]);
	dsa_8021q_rcv(meta, &port[1], &sw[1], &vbid[1]);
	for (int i : {0, 1}) {
		EXPECT_EQ(port[i], 2);
		EXPECT_EQ(sw[i], 1);
		EXPECT_EQ(vbid[i], 6);
	}
	EXPECT_EQ(in_band->priority, 5u);
	EXPECT_EQ(meta->priority, 5u);
	EXPECT_FALSE(skb_vlan_tag_present(meta));
	EXPECT_EQ(in_band->len, meta->len);
	kfree_skb(in_band);
	kfree_skb(meta);
}
