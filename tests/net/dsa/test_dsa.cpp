// Switch trees: registration from the device tree and from platform data,
// the tree set-up once every switch is there, the tagging protocol of a
// tree, teardown with its clean-up, and the numbering of bridges.
#include "drivers/of/of_test.h"
#include "../../drivers/net/phy/phy_test.h"
#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"

#include <net/dsa.h>
#include <net/qdisc.h>
#include <zelvo/err.h>
#include <net/switchdev.h>
#include <zelvo/mii_bus.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <net/net_namespace.h>

#include "../../../net/dsa/dsa_priv.h"

using namespace phytest;

namespace {

class dsa_tree_test : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	struct fake_netdev *conduit = nullptr;
	struct fake_netdev *conduit2 = nullptr;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		fake_netdev_boot();
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_DSA_TREES));
			ASSERT_EQ(dsa_init(), 0);
			ASSERT_EQ(qca_tag_driver_init(), 0);
		}
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		conduit = fake_netdev_create("dsacond");
		conduit->dev->dev.of_node = oftest::node_at("/conduit");
		conduit2 = fake_netdev_create("dsacond2");
		conduit2->dev->dev.of_node = oftest::node_at("/conduit2");
	}
	void TearDown() override
	{
		fake_netdev_destroy(conduit2);
		fake_netdev_destroy(conduit);
		// Every test leaves every tree it made.
		EXPECT_TRUE(list_empty(&dsa_tree_list));
	}
	static int reg(rec_switch &r)
	{
		int ret = 0;
		run_as_task([&] { ret = dsa_register_switch(&r.ds); });
		return ret;
	}
	static void unreg(rec_switch &r)
	{
		run_as_task([&] { dsa_unregister_switch(&r.ds); });
	}
	static struct dsa_switch_tree *tree(u32 index)
	{
		struct dsa_switch_tree *dst;
		list_for_each_entry (dst, &dsa_tree_list, list)
			if (dst->index == index)
				return dst;
		return nullptr;
	}
	static struct net_device *netdev(const char *name) { return __dev_get_by_name(&init_net, name); }
};

} // namespace

TEST_F(dsa_tree_test, two_linked_switches_set_up_with_the_second)
{
	rec_switch a(4, oftest::node_at("/sw0"), nullptr, REC_SETUP | REC_TEARDOWN | REC_PORT_ENABLE | REC_MASTER_STATE);
	rec_switch b(4, oftest::node_at("/sw1"));

	// The link target is not there yet: registered, nothing set up.
	ASSERT_EQ(reg(a), 0);
	struct dsa_switch_tree *dst = tree(0);
	ASSERT_NE(dst, nullptr);
	EXPECT_FALSE(dst->setup);
	EXPECT_EQ(a.calls_of("setup"), 0);
	EXPECT_FALSE(logged("DSA: tree 0 setup"));
	EXPECT_EQ(refcount_read(&dst->refcount), 1u);

	ASSERT_EQ(reg(b), 0);
	EXPECT_TRUE(logged("DSA: tree 0 setup")) << log.joined();
	EXPECT_TRUE(dst->setup);
	EXPECT_EQ(refcount_read(&dst->refcount), 2u);
	EXPECT_EQ(b.ds.index, 1u);
	EXPECT_EQ(dst->last_switch, 1u);
	EXPECT_TRUE(a.ds.setup && b.ds.setup);
	// One link each way, and every port of the tree served by the one CPU port.
	EXPECT_EQ(list_count_nodes(&dst->links), 2u);
	struct dsa_port *cpu = dsa_to_port(&a.ds, 0);
	EXPECT_EQ(dsa_to_port(&b.ds, 0)->cpu_dp, cpu);
	EXPECT_EQ(dsa_to_port(&b.ds, 3)->cpu_dp, cpu);
	EXPECT_EQ(dst->tag_ops, dsa_to_port(&a.ds, 0)->tag_ops);
	EXPECT_STREQ(dst->tag_ops->name, "qca");
	// The user devices, stacked on the conduit, which now hands frames to the tagger.
	for (const char *name : {"lan1", "lan2", "lan3"}) {
		struct net_device *dev = netdev(name);
		ASSERT_NE(dev, nullptr) << name;
		EXPECT_TRUE(dsa_slave_dev_check(dev));
		EXPECT_EQ(dsa_port_from_netdev(dev)->slave, dev);
	}
	EXPECT_EQ(PTR_ERR(dsa_port_from_netdev(conduit->dev)), -ENODEV);
	EXPECT_EQ(conduit->dev->dsa_port_data, cpu);
	EXPECT_TRUE(dev_is_switch_conduit(conduit->dev));
	EXPECT_EQ(conduit->dev->mtu, 1502u);
	EXPECT_EQ(dsa_switch_find(0, 1), &b.ds);
	EXPECT_EQ(dsa_switch_find(0, 2), nullptr);
	// CPU and link ports first, then the user ports; the conduit is down, so no state event.
	std::vector<std::string> want = {"get_tag_protocol 0 0", "setup", "port_enable 0", "port_enable 3"};
	EXPECT_EQ(a.calls, want);

	// The first unregistration tears the whole tree down.
	unreg(b);
	EXPECT_TRUE(logged("DSA: tree 0 torn down"));
	EXPECT_FALSE(dst->setup);
	EXPECT_EQ(netdev("lan1"), nullptr);
	EXPECT_EQ(netdev("lan3"), nullptr);
	EXPECT_EQ(conduit->dev->dsa_port_data, nullptr);
	EXPECT_EQ(dsa_to_port(&a.ds, 1)->cpu_dp, nullptr);
	EXPECT_EQ(a.calls_of("teardown"), 1);
	EXPECT_EQ(a.calls_of("port_disable"), 2);
	unreg(a);
}

TEST_F(dsa_tree_test, a_conduit_not_there_yet_defers_and_leaves_nothing)
{
	rec_switch r(2, oftest::node_at("/sw-noeth"));
	EXPECT_EQ(reg(r), -EPROBE_DEFER);
	EXPECT_EQ(tree(1), nullptr);
	EXPECT_EQ(r.ds.dst, nullptr);
	EXPECT_EQ(r.calls_of("setup"), 0);
}

TEST_F(dsa_tree_test, a_tree_has_one_tagging_protocol)
{
	rec_switch r(6, oftest::node_at("/sw-twocpu"));
	r.proto_by_port[5] = 99;
	EXPECT_EQ(reg(r), -EINVAL);
	EXPECT_TRUE(logged("A DSA switch tree can have only one tagging protocol")) << log.joined();
	EXPECT_EQ(tree(2), nullptr);

	// The same protocol on both CPU ports: the tree holds one tagger reference for both.
	rec_switch same(6, oftest::node_at("/sw-twocpu"));
	ASSERT_EQ(reg(same), 0);
	EXPECT_TRUE(logged("DSA: tree 2 setup"));
	EXPECT_EQ(dsa_to_port(&same.ds, 1)->cpu_dp, dsa_to_port(&same.ds, 0));
	EXPECT_EQ(conduit2->dev->dsa_port_data, dsa_to_port(&same.ds, 5));
	unreg(same);
}

TEST_F(dsa_tree_test, a_tagger_asked_for_by_name)
{
	// Without change_tag_protocol no name is taken.
	rec_switch fixed(2, oftest::node_at("/sw-tagname"));
	EXPECT_EQ(reg(fixed), -EINVAL);
	EXPECT_TRUE(logged("Tag protocol cannot be modified")) << log.joined();
	EXPECT_EQ(tree(3), nullptr);

	// With it, a name nobody provides falls back to the driver's default.
	log.clear();
	phy_module_requests.clear();
	rec_switch r(2, oftest::node_at("/sw-tagname"), nullptr, REC_CHANGE_TAG_PROTOCOL | REC_SETUP);
	ASSERT_EQ(reg(r), 0);
	EXPECT_TRUE(logged("Failed to find a tagging driver for protocol nosuch, using default")) << log.joined();
	EXPECT_EQ(rec_tagger_requests(phy_module_requests), (std::vector<std::string>{"dsa_tag:nosuch"}));
	EXPECT_STREQ(tree(3)->tag_ops->name, "qca");
	// The default is in use, so the driver is not asked to change.
	EXPECT_EQ(r.calls_of("change_tag_protocol"), 0);
	unreg(r);
}

TEST_F(dsa_tree_test, a_driver_protocol_without_tagger)
{
	rec_switch r(2, oftest::node_at("/sw-tagname"), nullptr, REC_CHANGE_TAG_PROTOCOL);
	r.proto = 77;
	phy_module_requests.clear();
	EXPECT_EQ(reg(r), -EPROBE_DEFER);
	EXPECT_EQ(rec_tagger_requests(phy_module_requests), (std::vector<std::string>{"dsa_tag:nosuch", "dsa_tag:id-77"}));
	EXPECT_EQ(tree(3), nullptr);
}

TEST_F(dsa_tree_test, a_failing_user_port_becomes_unused)
{
	// Port 1's label is the conduit's name: its device cannot register.
	rec_switch r(4, oftest::node_at("/sw-single"));
	ASSERT_EQ(reg(r), 0);
	EXPECT_TRUE(logged("DSA: tree 0 setup")) << log.joined();
	EXPECT_EQ(r.ds.index, 0u);
	EXPECT_EQ(dsa_to_port(&r.ds, 1)->type, DSA_PORT_TYPE_UNUSED);
	EXPECT_TRUE(dsa_to_port(&r.ds, 1)->setup);
	EXPECT_EQ(dsa_to_port(&r.ds, 3)->type, DSA_PORT_TYPE_USER);
	EXPECT_NE(netdev("lan9"), nullptr);
	// Port 2 is not in the tree: unused, and disabled at set-up.
	EXPECT_EQ(dsa_to_port(&r.ds, 2)->type, DSA_PORT_TYPE_UNUSED);
	EXPECT_EQ(r.calls_of("port_disable 2"), 1);
	EXPECT_EQ(dsa_user_ports(&r.ds), 0x8u);
	EXPECT_EQ(dsa_cpu_ports(&r.ds), 0x1u);
	// The switch was set up while port 1 was still a user port.
	EXPECT_EQ(r.ds.phys_mii_mask, 0xau);

	// A second switch claiming the same index of the same tree is refused.
	rec_switch dup(4, oftest::node_at("/sw-single"));
	EXPECT_EQ(reg(dup), -EEXIST);
	EXPECT_TRUE(logged("A DSA switch with index 0 already exists in tree 0")) << log.joined();
	EXPECT_EQ(refcount_read(&tree(0)->refcount), 1u);
	unreg(r);
}

TEST_F(dsa_tree_test, parse_refusals)
{
	struct {
		const char *node;
		unsigned int ports;
		int err;
		const char *msg;
	} cases[] = {
		{"/sw-nocpu", 2, -EINVAL, "DSA: tree 4 has no CPU port"},
		{"/sw-noports", 2, -EINVAL, "no ports child node found"},
		{"/sw-badmember", 2, -EOVERFLOW, nullptr},
		// "reg" 5 against 5 ports: the first refused value.
		{"/sw-twocpu", 5, -EINVAL, "index 5 exceeds num_ports (5)"},
		{"/sw-twocpu", 0, -EINVAL, nullptr},
	};
	for (auto &c : cases) {
		log.clear();
		rec_switch r(c.ports, oftest::node_at(c.node));
		EXPECT_EQ(reg(r), c.err) << c.node;
		if (c.msg)
			EXPECT_TRUE(logged(c.msg)) << c.node << ": " << log.joined();
		EXPECT_TRUE(list_empty(&dsa_tree_list)) << c.node;
	}
	// No node and no platform data.
	rec_switch none(2, nullptr);
	EXPECT_EQ(reg(none), -ENODEV);
}

TEST_F(dsa_tree_test, platform_data)
{
	struct dsa_chip_data cd = {};
	cd.netdev[0] = &conduit->dev->dev;
	cd.port_names[0] = (char *)"cpu";
	cd.port_names[2] = (char *)"plan2";
	cd.port_names[11] = (char *)"plan11";
	rec_switch r(12, nullptr, &cd);
	ASSERT_EQ(reg(r), 0);
	EXPECT_TRUE(logged("DSA: tree 0 setup"));
	EXPECT_TRUE(logged("skipping link registration for CPU port 0")) << log.joined();
	EXPECT_NE(netdev("plan2"), nullptr);
	EXPECT_NE(netdev("plan11"), nullptr);
	EXPECT_EQ(conduit->dev->dsa_port_data, dsa_to_port(&r.ds, 0));
	unreg(r);

	// A CPU slot without its device asks for a later retry; no names at all is refused.
	struct dsa_chip_data late = {};
	late.port_names[0] = (char *)"cpu";
	rec_switch l(4, nullptr, &late);
	EXPECT_EQ(reg(l), -EPROBE_DEFER);
	struct dsa_chip_data empty = {};
	rec_switch e(4, nullptr, &empty);
	EXPECT_EQ(reg(e), -EINVAL);
}

TEST_F(dsa_tree_test, a_failing_driver_set_up_undoes_the_tree)
{
	rec_switch r(4, oftest::node_at("/sw-single"));
	r.setup_result = -EIO;
	EXPECT_EQ(reg(r), -EIO);
	EXPECT_EQ(netdev("lan9"), nullptr);
	EXPECT_EQ(conduit->dev->dsa_port_data, nullptr);

	// The driver refusing the tagger: the message names it.
	rec_switch c(4, oftest::node_at("/sw-single"));
	c.connect_result = -EPROTO;
	EXPECT_EQ(reg(c), -EPROTO);
	EXPECT_TRUE(logged("Unable to connect to tag protocol \"qca\"")) << log.joined();
	EXPECT_EQ(c.calls_of("teardown"), 1);
}

TEST_F(dsa_tree_test, the_user_mdio_bus_and_its_failure)
{
	// With phy_read the switch gets a bus of its own, for the user ports' PHYs.
	rec_switch r(4, oftest::node_at("/sw-single"), nullptr, REC_SETUP | REC_TEARDOWN | REC_PHY_READ);
	ASSERT_EQ(reg(r), 0);
	ASSERT_NE(r.ds.user_mii_bus, nullptr);
	EXPECT_STREQ(r.ds.user_mii_bus->id, "dsa-0.0");
	EXPECT_EQ(r.ds.user_mii_bus->phy_mask, ~0xau);
	unreg(r);
	EXPECT_EQ(r.ds.user_mii_bus, nullptr);

	// A bus of that name exists already: the set-up fails and gives the tagger's data back.
	struct mii_bus *other = mdiobus_alloc();
	ASSERT_NE(other, nullptr);
	snprintf(other->id, MII_BUS_ID_SIZE, "dsa-0.0");
	other->name = "other";
	other->read = [](struct mii_bus *, int, int) { return 0xffff; };
	other->write = [](struct mii_bus *, int, int, u16) { return 0; };
	other->phy_mask = ~0u;
	run_as_task([&] { ASSERT_EQ(mdiobus_register(other), 0); });
	rec_switch f(4, oftest::node_at("/sw-single"), nullptr, REC_SETUP | REC_TEARDOWN | REC_PHY_READ);
	EXPECT_NE(reg(f), 0);
	EXPECT_EQ(f.ds.tagger_data, nullptr);
	EXPECT_EQ(f.ds.user_mii_bus, nullptr);
	EXPECT_EQ(f.calls_of("teardown"), 1);
	run_as_task([&] { mdiobus_unregister(other); });
	mdiobus_free(other);
}

TEST_F(dsa_tree_test, a_stacked_switch_is_told_the_upper_protocol)
{
	rec_switch upper(4, oftest::node_at("/sw-single"));
	ASSERT_EQ(reg(upper), 0);
	rec_switch lower(2, oftest::node_at("/sw-stacked"));
	ASSERT_EQ(reg(lower), 0);
	EXPECT_TRUE(logged("DSA: tree 8 setup")) << log.joined();
	// The upper switch answers for its user port's upstream port, the CPU port 0.
	EXPECT_EQ(upper.calls_of("get_tag_protocol 0 0"), 2);
	EXPECT_EQ(lower.calls_of("get_tag_protocol 0 10"), 1);
	EXPECT_EQ(netdev("lan9")->dsa_port_data, dsa_to_port(&lower.ds, 0));
	EXPECT_NE(netdev("lan10"), nullptr);
	unreg(lower);
	unreg(upper);
}

TEST_F(dsa_tree_test, lag_ids_from_the_largest_need_of_the_tree)
{
	rec_switch r(4, oftest::node_at("/sw-single"));
	r.ds.num_lag_ids = 2;
	ASSERT_EQ(reg(r), 0);
	struct dsa_switch_tree *dst = r.ds.dst;
	ASSERT_EQ(dst->lags_len, 2u);
	struct dsa_lag a = {}, b = {}, c = {};
	dsa_lag_map(dst, &a);
	dsa_lag_map(dst, &b);
	dsa_lag_map(dst, &c);
	EXPECT_EQ(a.id, 1u);
	EXPECT_EQ(b.id, 2u);
	// No id left: the LAG keeps 0.
	EXPECT_EQ(c.id, 0u);
	dsa_lag_unmap(dst, &a);
	EXPECT_EQ(a.id, 0u);
	EXPECT_EQ(dst->lags[0], nullptr);
	dsa_lag_map(dst, &c);
	EXPECT_EQ(c.id, 1u);
	dsa_lag_unmap(dst, &c);
	dsa_lag_unmap(dst, &b);
	unreg(r);
}

TEST_F(dsa_tree_test, shutdown_detaches_the_conduit)
{
	rec_switch r(4, oftest::node_at("/sw-single"));
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan9 = netdev("lan9");
	ASSERT_NE(lan9, nullptr);
	// Adjacency is read under RTNL.
	rtnl_lock();
	EXPECT_TRUE(netdev_has_upper_dev(conduit->dev, lan9));
	rtnl_unlock();
	run_as_task([&] { dsa_switch_shutdown(&r.ds); });
	EXPECT_EQ(conduit->dev->dsa_port_data, nullptr);
	rtnl_lock();
	EXPECT_FALSE(netdev_has_upper_dev(conduit->dev, lan9));
	rtnl_unlock();
	unreg(r);
	EXPECT_EQ(netdev("lan9"), nullptr);
}

TEST_F(dsa_tree_test, leftover_entries_are_cleaned_up_at_unregistration)
{
	rec_switch r(4, oftest::node_at("/sw-single"));
	ASSERT_EQ(reg(r), 0);
	struct dsa_port *cpu = dsa_to_port(&r.ds, 0);
	auto *uc = (struct dsa_mac_addr *)kzalloc(sizeof(struct dsa_mac_addr), GFP_KERNEL);
	const u8 a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(uc->addr, a, 6);
	uc->vid = 5;
	list_add_tail(&uc->list, &cpu->fdbs);
	auto *mc = (struct dsa_mac_addr *)kzalloc(sizeof(struct dsa_mac_addr), GFP_KERNEL);
	const u8 m[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	memcpy(mc->addr, m, 6);
	list_add_tail(&mc->list, &cpu->mdbs);
	auto *v = (struct dsa_vlan *)kzalloc(sizeof(struct dsa_vlan), GFP_KERNEL);
	v->vid = 7;
	list_add_tail(&v->list, &dsa_to_port(&r.ds, 3)->vlans);
	// The same address for another database is "present in another"; for its own, not.
	struct dsa_db own = {}, other = {};
	own.type = other.type = DSA_DB_PORT;
	own.dp = dsa_to_port(&r.ds, 3);
	other.dp = dsa_to_port(&r.ds, 1);
	uc->db = own;
	mc->db = own;
	EXPECT_FALSE(dsa_fdb_present_in_other_db(&r.ds, 0, a, 5, own));
	EXPECT_TRUE(dsa_fdb_present_in_other_db(&r.ds, 0, a, 5, other));
	EXPECT_FALSE(dsa_fdb_present_in_other_db(&r.ds, 0, a, 6, other));
	EXPECT_FALSE(dsa_fdb_present_in_other_db(&r.ds, 3, a, 5, other));
	struct switchdev_obj_port_mdb mdb = {};
	memcpy(mdb.addr, m, 6);
	EXPECT_TRUE(dsa_mdb_present_in_other_db(&r.ds, 0, &mdb, other));
	EXPECT_FALSE(dsa_mdb_present_in_other_db(&r.ds, 0, &mdb, own));
	// Bridge databases compare by number, LAG ones by device.
	struct dsa_db b1 = {}, b2 = {};
	b1.type = b2.type = DSA_DB_BRIDGE;
	b1.bridge.num = b2.bridge.num = 4;
	EXPECT_TRUE(dsa_db_equal(&b1, &b2));
	b2.bridge.num = 5;
	EXPECT_FALSE(dsa_db_equal(&b1, &b2));
	EXPECT_FALSE(dsa_db_equal(&b1, &own));
	unreg(r);
	EXPECT_TRUE(logged("Cleaning up unicast address 00:11:22:33:44:55 vid 5 from port 0")) << log.joined();
	EXPECT_TRUE(logged("Cleaning up multicast address 01:00:5e:00:00:01 vid 0 from port 0"));
	EXPECT_TRUE(logged("Cleaning up vid 7 from port 3"));
}

TEST_F(dsa_tree_test, conduit_state_reaches_the_driver_and_blocks_a_tagger_change)
{
	ASSERT_EQ(fake_netdev_open(conduit), 0);
	rec_switch r(4, oftest::node_at("/sw-single"), nullptr,
		     REC_SETUP | REC_TEARDOWN | REC_MASTER_STATE | REC_CONNECT_TAG_PROTOCOL);
	ASSERT_EQ(reg(r), 0);
	// An open conduit with a queue and carrier: operational from the start.
	EXPECT_EQ(r.calls_of("master_state dsacond 1"), 1) << testing::PrintToString(r.calls);
	struct dsa_switch_tree *dst = r.ds.dst;
	int err = 0;
	run_as_task([&] { err = dsa_tree_change_tag_proto(dst, dst->tag_ops, dst->tag_ops); });
	EXPECT_EQ(err, -EBUSY);
	// Queues left with the no-op discipline take the conduit down
	// administratively, carrier or not; a real discipline brings it back.
	struct net_device *cdev = conduit->dev;
	std::vector<struct Qdisc *> kept;
	for (unsigned int i = 0; i < cdev->num_tx_queues; i++) {
		kept.push_back(netdev_get_tx_queue(cdev, i)->qdisc);
		netdev_get_tx_queue(cdev, i)->qdisc = &noop_qdisc;
	}
	auto changed = [&] {
		run_as_task([&] {
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_CHANGE, cdev);
			rtnl_unlock();
		});
	};
	changed();
	EXPECT_EQ(r.calls_of("master_state dsacond 0"), 1) << testing::PrintToString(r.calls);
	for (unsigned int i = 0; i < cdev->num_tx_queues; i++)
		netdev_get_tx_queue(cdev, i)->qdisc = kept[i];
	changed();
	EXPECT_EQ(r.calls_of("master_state dsacond 1"), 2) << testing::PrintToString(r.calls);
	unreg(r);
	EXPECT_EQ(r.calls_of("master_state dsacond 0"), 2) << testing::PrintToString(r.calls);
	fake_netdev_close(conduit);
}

// A bonding member carries the bonding flag without the master flag: its
// state still counts. Only the aggregating device itself is passed over.
TEST_F(dsa_tree_test, a_bonding_member_conduit_reports_its_state_the_aggregate_does_not)
{
	struct net_device *cdev = conduit->dev;
	cdev->flags |= IFFLAG_SLAVE;
	cdev->priv_flags |= PRIV_BONDING;
	ASSERT_EQ(fake_netdev_open(conduit), 0);
	rec_switch r(4, oftest::node_at("/sw-single"), nullptr, REC_SETUP | REC_TEARDOWN | REC_MASTER_STATE);
	ASSERT_EQ(reg(r), 0);
	EXPECT_EQ(r.calls_of("master_state dsacond 1"), 1) << testing::PrintToString(r.calls);
	struct dsa_switch_tree *dst = r.ds.dst;
	struct {
		unsigned int flags;
		u64 priv;
	} aggregates[] = {{IFFLAG_MASTER, PRIV_BONDING}, {IFFLAG_MASTER, PRIV_TEAM}};
	for (auto &a : aggregates) {
		unsigned int flags = cdev->flags;
		u64 priv = cdev->priv_flags;
		cdev->flags = (cdev->flags & ~IFFLAG_SLAVE) | a.flags;
		cdev->priv_flags = (cdev->priv_flags & ~PRIV_BONDING) | a.priv;
		run_as_task([&] { dsa_tree_master_oper_state_change(dst, cdev, false); });
		EXPECT_EQ(r.calls_of("master_state dsacond 0"), 0) << testing::PrintToString(r.calls);
		cdev->flags = flags;
		cdev->priv_flags = priv;
	}
	run_as_task([&] { dsa_tree_master_oper_state_change(dst, cdev, false); });
	EXPECT_EQ(r.calls_of("master_state dsacond 0"), 1) << testing::PrintToString(r.calls);
	run_as_task([&] { dsa_tree_master_oper_state_change(dst, cdev, true); });
	EXPECT_EQ(r.calls_of("master_state dsacond 1"), 2) << testing::PrintToString(r.calls);
	unreg(r);
	fake_netdev_close(conduit);
	cdev->flags &= ~IFFLAG_SLAVE;
	cdev->priv_flags &= ~PRIV_BONDING;
}

TEST_F(dsa_tree_test, a_tagger_change_stays_unless_the_connection_fails)
{
	static const struct dsa_device_ops other = [] {
		struct dsa_device_ops o = {};
		o.name = "other";
		o.proto = 99;
		return o;
	}();
	rec_switch r(4, oftest::node_at("/sw-single"), nullptr,
		     REC_SETUP | REC_TEARDOWN | REC_CHANGE_TAG_PROTOCOL | REC_CONNECT_TAG_PROTOCOL);
	ASSERT_EQ(reg(r), 0);
	struct dsa_switch_tree *dst = r.ds.dst;
	const struct dsa_device_ops *qca = dst->tag_ops;
	auto change = [&](const struct dsa_device_ops *to, const struct dsa_device_ops *from) {
		int err = 0;
		run_as_task([&] { err = dsa_tree_change_tag_proto(dst, to, from); });
		return err;
	};
	// A driver that connects, and one that has nothing to connect: both keep the change.
	for (int connect : { 0, -EOPNOTSUPP }) {
		r.connect_result = connect;
		EXPECT_EQ(change(&other, qca), 0) << connect;
		EXPECT_EQ(dst->tag_ops, &other) << connect;
		r.connect_result = 0;
		ASSERT_EQ(change(qca, &other), 0);
	}
	// A failed connection takes the old tagger back, in the driver too.
	r.calls.clear();
	r.connect_result = -EIO;
	EXPECT_EQ(change(&other, qca), -EIO);
	EXPECT_EQ(dst->tag_ops, qca);
	EXPECT_EQ(r.calls_of("change_tag_protocol " + std::to_string(qca->proto)), 1) << testing::PrintToString(r.calls);
	r.connect_result = 0;
	unreg(r);
}

TEST(dsa_bridge_num, numbers_from_1_to_31_only_when_asked_for)
{
	// The numbering only compares bridge devices, never reads them.
	struct net_device *br[33];
	for (unsigned int i = 0; i < 33; i++)
		br[i] = (struct net_device *)(uintptr_t)(0x1000 + 64 * i);
	// A driver without bridge numbering gives every bridge 0.
	EXPECT_EQ(dsa_bridge_num_get(br[0], 0), 0u);
	EXPECT_EQ(dsa_bridge_num_map, 0u);
	// The limit is exclusive: with 3, numbers 1 and 2.
	EXPECT_EQ(dsa_bridge_num_get(br[0], 3), 1u);
	EXPECT_EQ(dsa_bridge_num_get(br[1], 3), 2u);
	EXPECT_EQ(dsa_bridge_num_get(br[2], 3), 0u);
	dsa_bridge_num_put(br[0], 1);
	EXPECT_EQ(dsa_bridge_num_get(br[2], 3), 1u);
	dsa_bridge_num_put(br[2], 1);
	dsa_bridge_num_put(br[1], 2);
	// Up to 31 bridges at once, never bit 0.
	for (unsigned int i = 0; i < 31; i++)
		EXPECT_EQ(dsa_bridge_num_get(br[i], 32), i + 1);
	EXPECT_EQ(dsa_bridge_num_get(br[31], 32), 0u);
	EXPECT_EQ(dsa_bridge_num_map, 0xfffffffeu);
	for (unsigned int i = 0; i < 31; i++)
		dsa_bridge_num_put(br[i], i + 1);
	EXPECT_EQ(dsa_bridge_num_map, 0u);
}

TEST(dsa_records, flag_words_read_most_significant_first)
{
	// The port's flag byte follows stp_state: vlan_filtering 0x80 down to setup 0x02.
	struct dsa_port dp = {};
	const u8 *flags = (const u8 *)&dp + offsetof(struct dsa_port, stp_state) + 1;
	dp.vlan_filtering = 1;
	EXPECT_EQ(*flags, 0x80);
	dp.vlan_filtering = 0;
	dp.master_oper_up = 1;
	EXPECT_EQ(*flags, 0x08);
	dp.master_oper_up = 0;
	dp.setup = 1;
	EXPECT_EQ(*flags, 0x02);
	// The switch's word follows its index, setup in the top bit.
	struct dsa_switch ds = {};
	u32 word;
	ds.setup = 1;
	memcpy(&word, (const u8 *)&ds + offsetof(struct dsa_switch, index) + 4, 4);
	EXPECT_EQ(word, 0x80000000u);
	ds.setup = 0;
	ds.fdb_isolation = 1;
	memcpy(&word, (const u8 *)&ds + offsetof(struct dsa_switch, index) + 4, 4);
	EXPECT_EQ(word, 0x00800000u);
	// master and slave are one field.
	EXPECT_EQ(offsetof(struct dsa_port, master), offsetof(struct dsa_port, slave));
}
