// The QCA8K switch driver against its register model (tests/sim/qca8k.h):
// register access over MDIO pages and management frames, probe and
// set-up, the MAC and PCS operations, and the port counters.
#include <deque>
#include <map>

#include "drivers/of/of_test.h"
#include "../phy/phy_test.h"
#include "sim/qca8k.h"
#include "support/fake_netdev.h"

#include <net/dsa.h>
#include <zelvo/fault_inject.h>
#include <zelvo/of_mdio.h>
#include <zelvo/regmap.h>
#include <zelvo/unaligned.h>
#include <zelvo/br_private.h>
#include <zelvo/ethtool.h>
#include <uapi/if_bridge.h>
#include <zelvo/netlink.h>

#include "../../../../drivers/net/dsa/qca/qca8k.h"
#include "../../../../net/dsa/dsa_priv.h"

using namespace phytest;

namespace {

int bus_serial;

// A host MDIO bus with the switch model and, once started, the bound driver.
struct rig {
	mdio_sim_bus sim;
	qca8k_model model;
	struct mdio_device *mdiodev = nullptr;
	struct qca8k_priv *priv = nullptr;
	std::unique_ptr<qca8k_mgmt_responder> resp;
	// The device bound to the tree's "conduit" node, so the CPU ports find one.
	struct fake_netdev *tree_conduit = nullptr;
	struct net_device *saved_master = nullptr;

	rig(u8 id, u8 rev = 1) : sim(("qhost" + std::to_string(bus_serial++)).c_str()), model(sim, id, rev)
	{
		sim.bus->phy_mask = ~0u;
	}
	~rig()
	{
		if (resp && priv)
			conduit_down();
		resp.reset();
		PhyTest_run([&] { mdiobus_unregister(sim.bus); });
		if (tree_conduit)
			fake_netdev_destroy(tree_conduit);
	}
	static void PhyTest_run(const std::function<void()> &body)
	{
		struct task_struct *t = ktest_task_create("qca8k", body);
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	// Registers the bus from the tree node: the switch binds at 0x10.
	bool start(const char *path)
	{
		tree_conduit = fake_netdev_create("qcatree%d");
		tree_conduit->dev->dev.of_node = oftest::node_at("/conduit");
		PhyTest_run([&] { EXPECT_EQ(of_mdiobus_register(sim.bus, oftest::node_at(path)), 0); });
		mdiodev = sim.bus->mdio_map[0x10];
		if (mdiodev)
			priv = (struct qca8k_priv *)dev_get_drvdata(&mdiodev->dev);
		return priv != nullptr;
	}
	struct dsa_switch *ds() { return priv->ds; }
	// The conduit of CPU port 0 comes up: management frames from now on.
	void conduit_up()
	{
		resp = std::make_unique<qca8k_mgmt_responder>(model);
		resp->ds = ds();
		resp->mib_count = priv->info->mib_count;
		saved_master = dsa_to_port(ds(), 0)->master;
		dsa_to_port(ds(), 0)->master = resp->dev();
		ds()->ops->master_state_change(ds(), resp->dev(), true);
	}
	// The responder goes first: the tree's own conduit is put back.
	void conduit_down()
	{
		ds()->ops->master_state_change(ds(), resp->dev(), false);
		dsa_to_port(ds(), 0)->master = saved_master;
	}
	// The register writes after the first one equal to from, up to and including to.
	std::vector<std::string> writes_between(const std::string &from, const std::string &to) const
	{
		std::vector<std::string> out;
		bool in = false;
		for (const auto &w : model.log) {
			if (w == from)
				in = true;
			if (in)
				out.push_back(w);
			if (in && w == to)
				break;
		}
		return out;
	}
};

class Qca8k : public PhyTest {
protected:
	static inline oftest::Blob *blob;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		fake_netdev_boot();
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_QCA8K));
			ASSERT_EQ(dsa_init(), 0);
			ASSERT_EQ(qca_tag_driver_init(), 0);
			ASSERT_EQ(qca8k_sw_driver_init(), 0);
		}
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	}
	static int run_int(const std::function<int()> &op)
	{
		int ret = 0;
		run_as_task([&] { ret = op(); });
		return ret;
	}
};

} // namespace

TEST_F(Qca8k, length_codes_and_the_frame_layout)
{
	struct {
		unsigned int bytes, code;
	} cases[] = {{4, 2}, {6, 4}, {8, 4}, {12, 6}, {16, 8}, {28, 14}, {32, 15}};
	for (auto c : cases) {
		EXPECT_EQ(qca8k_len_code(c.bytes), c.code) << c.bytes;
		EXPECT_GE(qca8k_len_bytes(c.code), c.bytes) << c.bytes;
	}
	EXPECT_EQ(qca8k_len_bytes(15), 32u);

	u32 vals[3] = {0x11223344, 0x55667788, 0x99aabbcc};
	struct sk_buff *skb = qca8k_alloc_mdio_header(QCA_HDR_MGMT_CMD_WRITE, 0x1234, vals, QCA8K_PRIO_REG, 12);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(skb->len, 60u);
	const u8 *f = skb->data;
	EXPECT_EQ(get_unaligned_le32(f), 0x1234u | 6u << 20 | 0u << 28 | 5u << 29);
	EXPECT_EQ(get_unaligned_le32(f + 8), 0x11223344u);
	EXPECT_EQ(get_unaligned_be16(f + 12), 0xb981);
	EXPECT_EQ(get_unaligned_le32(f + 14), 0x55667788u);
	EXPECT_EQ(get_unaligned_le32(f + 18), 0x99aabbccu);
	for (int i = 22; i < 60; i++)
		EXPECT_EQ(f[i], 0) << i;
	kfree_skb(skb);

	skb = qca8k_alloc_mdio_header(QCA_HDR_MGMT_CMD_READ, 0x3c, nullptr, QCA8K_PRIO_PHY, 32);
	EXPECT_EQ(get_unaligned_le32(skb->data), 0x3cu | 15u << 20 | 1u << 28 | 5u << 29);
	EXPECT_EQ(get_unaligned_be16(skb->data + 12), 0xb181);
	EXPECT_EQ(get_unaligned_le32(skb->data + 8), 0u);
	kfree_skb(skb);
}

TEST_F(Qca8k, mdio_pages_are_cached_and_every_access_is_mdio_without_a_conduit)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	r.model.reg(0x0a00) = 0xdeadbeef;
	r.model.reg(0x0a04) = 0x01020304;
	r.model.reg(0x0100) = 0x0000abcd;

	// 0x0a00 is on page 5: one page write and its 1-2 ms sleep.
	unsigned int pages = r.model.page_writes;
	u32 v = 0;
	long long us = elapsed_us([&] { EXPECT_EQ(qca8k_read(r.priv, 0x0a00, &v), 0); });
	EXPECT_EQ(v, 0xdeadbeefu);
	EXPECT_EQ(r.model.page_writes, pages + 1);
	EXPECT_GE(us, 1000);
	// Same page: no page write, no sleep.
	us = elapsed_us([&] { EXPECT_EQ(qca8k_read(r.priv, 0x0a04, &v), 0); });
	EXPECT_EQ(v, 0x01020304u);
	EXPECT_EQ(r.model.page_writes, pages + 1);
	EXPECT_LT(us, 1000);

	// A bulk read goes register by register.
	u32 two[2] = {};
	run_as_task([&] { EXPECT_EQ(regmap_bulk_read(r.priv->regmap, 0x0a00, two, 2), 0); });
	EXPECT_EQ(two[0], 0xdeadbeefu);
	EXPECT_EQ(two[1], 0x01020304u);

	// A write lands low half first; a failing page write is reported.
	run_as_task([&] { EXPECT_EQ(qca8k_write(r.priv, 0x0100, 0x12345678), 0); });
	EXPECT_EQ(r.model.reg(0x0100), 0x12345678u);
	r.model.fault = [](bool write, int addr, int) { return write && addr == 0x18 ? -EIO : 0; };
	run_as_task([&] { EXPECT_EQ(qca8k_read(r.priv, 0x0c00, &v), -EIO); });
	EXPECT_TRUE(logged("failed to set qca8k page")) << log.joined();
	r.model.fault = nullptr;
	// The map refuses registers outside its readable ranges.
	run_as_task([&] { EXPECT_NE(qca8k_read(r.priv, 0x0300, &v), 0); });
}

TEST_F(Qca8k, management_frames_serve_accesses_and_failures_fall_back_to_mdio)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	r.conduit_up();
	r.model.reg(0x0600) = 0xcafef00d;
	for (u32 i = 0; i < 8; i++)
		r.model.reg(0x0800 + 4 * i) = 0x100 + i;

	unsigned int mdio = r.model.mdio_accesses;
	u32 v = 0;
	run_as_task([&] { EXPECT_EQ(qca8k_read(r.priv, 0x0600, &v), 0); });
	EXPECT_EQ(v, 0xcafef00du);
	// A 32-byte bulk read is one frame.
	u32 eight[8] = {};
	unsigned int frames = r.resp->frames;
	run_as_task([&] { EXPECT_EQ(regmap_bulk_read(r.priv->regmap, 0x0800, eight, 8), 0); });
	EXPECT_EQ(r.resp->frames, frames + 1);
	EXPECT_EQ((r.resp->commands.back() >> 20) & 0xf, 15u);
	for (u32 i = 0; i < 8; i++)
		EXPECT_EQ(eight[i], 0x100 + i);
	run_as_task([&] { EXPECT_EQ(qca8k_write(r.priv, 0x0604, 0x0badf00d), 0); });
	EXPECT_EQ(r.model.reg(0x0604), 0x0badf00du);
	EXPECT_EQ(r.model.mdio_accesses, mdio);

	// A stale sequence ends the wait at once and fails; the map then uses MDIO.
	r.resp->script = {QCA8K_REPLY_STALE};
	EXPECT_EQ(run_int([&] { return qca8k_read_eth(r.priv, 0x0600, &v, 4); }), -EINVAL);
	r.resp->script = {QCA8K_REPLY_STALE};
	v = 0;
	run_as_task([&] { EXPECT_EQ(qca8k_read(r.priv, 0x0600, &v), 0); });
	EXPECT_EQ(v, 0xcafef00du);
	EXPECT_GT(r.model.mdio_accesses, mdio);

	// A lost reply times out after a tick.
	r.resp->script = {QCA8K_REPLY_LOST};
	EXPECT_EQ(run_int([&] { return qca8k_read_eth(r.priv, 0x0600, &v, 4); }), -ETIMEDOUT);

	// Mend: a reply shorter than its length code is no acknowledgement and copies nothing.
	r.resp->script = {QCA8K_REPLY_SHORT};
	r.resp->short_len = 14 + 3;
	u32 two[2] = {1, 2};
	EXPECT_EQ(run_int([&] { return qca8k_read_eth(r.priv, 0x0800, two, 8); }), -EINVAL);
	EXPECT_EQ(two[0], 1u);
	EXPECT_EQ(two[1], 2u);
	// The last byte it needs makes it whole.
	r.resp->script = {QCA8K_REPLY_SHORT};
	r.resp->short_len = 14 + 4;
	EXPECT_EQ(run_int([&] { return qca8k_read_eth(r.priv, 0x0800, two, 8); }), 0);
	EXPECT_EQ(two[1], 0x101u);
	// Not even a header.
	r.resp->script = {QCA8K_REPLY_SHORT};
	r.resp->short_len = 13;
	EXPECT_EQ(run_int([&] { return qca8k_read_eth(r.priv, 0x0600, &v, 4); }), -EINVAL);

	// No memory for the frame: the access fails before anything goes out,
	// and the map reads over MDIO instead.
	frames = r.resp->frames;
	EXPECT_EQ(run_int([&] {
			  alloc_fault_inject_nth(1);
			  return qca8k_read_eth(r.priv, 0x0600, &v, 4);
		  }),
		  -ENOMEM);
	EXPECT_EQ(r.resp->frames, frames);
	v = 0;
	mdio = r.model.mdio_accesses;
	run_as_task([&] {
		alloc_fault_inject_nth(1);
		EXPECT_EQ(qca8k_read(r.priv, 0x0600, &v), 0);
	});
	alloc_fault_inject_reset();
	EXPECT_EQ(v, 0xcafef00du);
	EXPECT_GT(r.model.mdio_accesses, mdio);

	// With the conduit down nothing goes out as a frame.
	r.conduit_down();
	frames = r.resp->frames;
	EXPECT_EQ(run_int([&] { return qca8k_read_eth(r.priv, 0x0600, &v, 4); }), -EINVAL);
	run_as_task([&] { EXPECT_EQ(qca8k_read(r.priv, 0x0600, &v), 0); });
	EXPECT_EQ(r.resp->frames, frames);
}

TEST_F(Qca8k, internal_phys_through_the_mdio_master)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	mdio_phy_model &phy = r.model.phys.add(1, 0x004dd036);
	struct mii_bus *ub = r.ds()->user_mii_bus;
	ASSERT_NE(ub, nullptr);
	EXPECT_STREQ(ub->name, "qca8k-legacy slave mii");
	EXPECT_STREQ(ub->id, "qca8k-0.0");

	// Over MDIO.
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_read(ub, 1, 2); }), 0x004d);
	EXPECT_EQ(run_int([&] { return qca8k_legacy_mdio_read(ub, 2, 3); }), 0xd036);
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_write(ub, 1, 4, 0x01e1); }), 0);
	EXPECT_EQ(phy.regs[4], 0x01e1);
	// The master is left disabled.
	EXPECT_EQ(r.model.reg(0x3c) & QCA8K_MDIO_MASTER_EN, 0u);

	// Register 32 does not exist: no bus traffic at all.
	unsigned int mdio = r.model.mdio_accesses;
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_read(ub, 1, 32); }), 0xffff);
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_write(ub, 1, 32, 0); }), -EINVAL);
	EXPECT_EQ(r.model.mdio_accesses, mdio);

	// Over Ethernet: command, busy polls, the read, the clear; no MDIO.
	r.conduit_up();
	r.model.mdio_busy_reads = 2;
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_read(ub, 1, 3); }), 0xd036);
	EXPECT_EQ(r.model.mdio_accesses, mdio);
	ASSERT_EQ(r.resp->commands.size(), 6u);
	EXPECT_EQ(r.resp->commands.front() >> 28 & 1, 0u);
	EXPECT_EQ(r.resp->commands.back() >> 28 & 1, 0u);
	EXPECT_EQ(r.model.reg(0x3c), 0u);
	r.model.mdio_busy_reads = 0;
	// A lost command reply falls back to MDIO.
	r.resp->script = {QCA8K_REPLY_LOST};
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_write(ub, 1, 4, 0x0de1); }), 0);
	EXPECT_EQ(phy.regs[4], 0x0de1);
	EXPECT_GT(r.model.mdio_accesses, mdio);
	r.conduit_down();

	// BUSY that never clears: -ETIMEDOUT once 2 s of test clock passed.
	r.model.mdio_busy_reads = ~0u;
	r.model.access_ns = 1000000;
	ktime_t t0 = 0, t1 = 0;
	int ret = 0;
	run_as_task([&] {
		t0 = ktime_get();
		ret = qca8k_internal_mdio_write(ub, 1, 4, 0);
		t1 = ktime_get();
	});
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_GE(t1 - t0, 2000000000LL);
	EXPECT_LT(t1 - t0, 2100000000LL);
	EXPECT_EQ(run_int([&] { return qca8k_internal_mdio_read(ub, 1, 2); }), 0xffff);
	r.model.mdio_busy_reads = 0;
	r.model.access_ns = 0;
}

TEST_F(Qca8k, probe_refuses_a_chip_of_the_wrong_id)
{
	rig r(QCA8K_ID_QCA8337);
	EXPECT_FALSE(r.start("/mdio-8327"));
	EXPECT_TRUE(logged("Switch id detected 13 but expected 12")) << log.joined();
	ASSERT_NE(r.mdiodev, nullptr);
	struct device_driver *drv = driver_find("qca8k", &mdio_bus_type);
	ASSERT_NE(drv, nullptr);
	EXPECT_EQ(run_int([&] { return to_mdio_driver(drv)->probe(r.mdiodev); }), -ENODEV);
}

TEST_F(Qca8k, set_up_of_a_qca8337_with_cpu_ports_0_and_6)
{
	rig r(QCA8K_ID_QCA8337, 2);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	EXPECT_EQ(r.priv->switch_revision, 2);
	EXPECT_EQ(ds->ops->get_phy_flags(ds, 1), 2u);
	EXPECT_EQ(ds->ops->get_phy_flags(ds, 6), 0u);
	// 2500 ps is 2 ns; 4000 is clamped to 3; rgmii-id's receive delay defaults to 2.
	EXPECT_EQ(r.priv->ports_config.rgmii_tx_delay[0], 2);
	EXPECT_EQ(r.priv->ports_config.rgmii_rx_delay[0], 2);
	EXPECT_EQ(r.priv->ports_config.rgmii_tx_delay[1], 3);
	EXPECT_TRUE(logged("rgmii tx delay is limited to a max value of 3ns, setting to the max value"));
	EXPECT_TRUE(r.priv->ports_config.sgmii_rx_clk_falling_edge);
	EXPECT_FALSE(r.priv->ports_config.sgmii_tx_clk_falling_edge);

	// Port 0 is the CPU port: its members are the user ports, theirs port 0 only.
	std::vector<std::string> want = {
		"w 004 00000000", "w 620 00000400",
		"w 034 01020000", "w 034 01100000", "w 030 00000001",
		"w 660 00000000", "w 66c 00000000", "w 080 00000000", "w 678 00000000", "w 084 00000000",
		"w 684 00000000", "w 690 00000000", "w 69c 00000000", "w 6a8 00000000",
		"w 09c 0000000a", "w 660 00000000", "w 0b4 0000000a", "w 6a8 00000000",
		"w 624 41414141",
		"w 660 00000006", "w 66c 00000001", "w c70 00010000", "w 428 00010001",
		"w 678 00000001", "w c74 00000001", "w 430 00010001",
		"w 970 1e864443", "w 974 000001c6", "w 978 19008643", "w 97c 000001c6",
		"w 980 19008643", "w 984 000001c6", "w 9a0 1e864443", "w 9a4 000001c6",
		"w 078 000005ee",
	};
	EXPECT_EQ(r.writes_between("w 004 00000000", "w 078 000005ee"), want);
	EXPECT_EQ(ds->ageing_time_min, 7000u);
	EXPECT_EQ(ds->ageing_time_max, 458745000u);
	EXPECT_EQ(ds->num_lag_ids, 4u);
	EXPECT_TRUE(ds->assisted_learning_on_cpu_port);
	EXPECT_EQ(ds->ops->get_tag_protocol(ds, 0, 0), DSA_TAG_PROTO_QCA);
	EXPECT_EQ(ds->ops->connect_tag_protocol(ds, 3), -EOPNOTSUPP);
}

TEST_F(Qca8k, set_up_of_a_qca8327)
{
	rig r(QCA8K_ID_QCA8327);
	ASSERT_TRUE(r.start("/mdio-8327"));
	// The reduced package is strapped before the power-on selection.
	std::vector<std::string> pws = r.writes_between("w 010 40000000", "w 010 40000000");
	EXPECT_EQ(pws.size(), 1u);
	std::vector<std::string> want = {
		"w 004 00000000", "w 620 00000400",
		"w 034 01020000", "w 034 01100000", "w 030 00000001",
		"w 660 00000000", "w 66c 00000000", "w 080 00000000", "w 678 00000000", "w 084 00000000",
		"w 684 00000000", "w 690 00000000", "w 69c 00000000", "w 6a8 00000000",
		"w 09c 0000000a", "w 660 00000000",
		"w 624 01010101",
		"w 660 00000006", "w 66c 00000001", "w c70 00010000", "w 428 00010001",
		"w 678 00000001", "w c74 00000001", "w 430 00010001",
		"w 800 012001f0",
		"w 078 000005ee",
	};
	EXPECT_EQ(r.writes_between("w 004 00000000", "w 078 000005ee"), want);
	EXPECT_EQ(r.ds()->ops->get_sset_count(r.ds(), 1, ETH_SS_STATS), 39);
	EXPECT_EQ(r.ds()->ops->get_sset_count(r.ds(), 1, 0), 0);
	std::vector<u8> names(39 * ETH_GSTRING_LEN, 0xff);
	r.ds()->ops->get_strings(r.ds(), 1, ETH_SS_STATS, names.data());
	EXPECT_STREQ((const char *)&names[38 * ETH_GSTRING_LEN], "TxLateCol");
	EXPECT_EQ(names[38 * ETH_GSTRING_LEN + 31], 0);
	EXPECT_STREQ((const char *)&names[0], "RxBroad");
}

TEST_F(Qca8k, set_up_refusals)
{
	{
		rig r(QCA8K_ID_QCA8337);
		// The tree refuses a switch without CPU port before the driver's set-up runs.
		EXPECT_FALSE(r.start("/mdio-nocpu") && r.priv->ds->setup);
		EXPECT_TRUE(logged("DSA: tree 0 has no CPU port")) << log.joined();
	}
	{
		rig r(QCA8K_ID_QCA8337);
		EXPECT_FALSE(r.start("/mdio-mixed") && r.priv->ds->setup);
		EXPECT_TRUE(logged("either internal or external mdio bus configuration is supported.")) << log.joined();
	}
}

TEST_F(Qca8k, mac_and_pcs_operations)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	const struct dsa_switch_ops *ops = ds->ops;

	EXPECT_EQ(ops->phylink_mac_select_pcs(ds, 6, PHY_INTERFACE_MODE_1000BASEX), &r.priv->pcs_port_6.pcs);
	EXPECT_EQ(ops->phylink_mac_select_pcs(ds, 0, PHY_INTERFACE_MODE_SGMII), &r.priv->pcs_port_0.pcs);
	EXPECT_EQ(ops->phylink_mac_select_pcs(ds, 0, PHY_INTERFACE_MODE_1000BASEX), nullptr);
	EXPECT_EQ(ops->phylink_mac_select_pcs(ds, 3, PHY_INTERFACE_MODE_SGMII), nullptr);
	EXPECT_EQ(r.priv->pcs_port_6.pcs.ops, &qca8k_pcs_table);
	EXPECT_TRUE(r.priv->pcs_port_6.pcs.needs_poll);

	DECLARE_PHY_INTERFACE_MASK(ifaces) = {};
	unsigned long caps = 0;
	ops->phylink_get_caps(ds, 6, ifaces, &caps);
	EXPECT_EQ(caps, 0xbful);
	EXPECT_TRUE(test_bit(PHY_INTERFACE_MODE_1000BASEX, ifaces));
	EXPECT_TRUE(test_bit(PHY_INTERFACE_MODE_RGMII_TXID, ifaces));
	DECLARE_PHY_INTERFACE_MASK(ifaces0) = {};
	ops->phylink_get_caps(ds, 0, ifaces0, &caps);
	EXPECT_FALSE(test_bit(PHY_INTERFACE_MODE_1000BASEX, ifaces0));

	struct phylink_state st = {};
	size_t n = r.model.log.size();
	run_as_task([&] {
		st.interface = PHY_INTERFACE_MODE_1000BASEX;
		ops->phylink_mac_config(ds, 0, PHYLINK_MODE_FIXED, &st);
		st.interface = PHY_INTERFACE_MODE_SGMII;
		ops->phylink_mac_config(ds, 3, PHYLINK_MODE_FIXED, &st);
		ops->phylink_mac_config(ds, 6, PHYLINK_MODE_INBAND, &st);
	});
	EXPECT_EQ(r.model.log.size(), n);
	EXPECT_TRUE(logged("qca8k_phylink_mac_config: in-band negotiation unsupported")) << log.joined();
	run_as_task([&] { ops->phylink_mac_config(ds, 7, PHYLINK_MODE_FIXED, &st); });
	EXPECT_TRUE(logged("qca8k_phylink_mac_config: unsupported port: 7"));

	// RGMII on port 0: enable, then its delays (2 ns both ways), then port 5's receive delay.
	n = r.model.log.size();
	st.interface = PHY_INTERFACE_MODE_RGMII_ID;
	run_as_task([&] { ops->phylink_mac_config(ds, 0, PHYLINK_MODE_FIXED, &st); });
	std::vector<std::string> got(r.model.log.begin() + (long)n, r.model.log.end());
	EXPECT_EQ(got, (std::vector<std::string>{"w 004 04000000", "w 004 07a00000", "w 008 01000000"}));

	// Link up at 100/full with pause on a user port; a CPU port always pauses.
	run_as_task([&] {
		ops->phylink_mac_link_up(ds, 1, PHYLINK_MODE_PHY, PHY_INTERFACE_MODE_INTERNAL, nullptr, 100, DUPLEX_FULL,
					 true, true);
	});
	EXPECT_EQ(r.model.reg(0x080), 0x7du);
	run_as_task([&] {
		ops->phylink_mac_link_up(ds, 2, PHYLINK_MODE_PHY, PHY_INTERFACE_MODE_INTERNAL, nullptr, 10, DUPLEX_HALF,
					 false, false);
		ops->phylink_mac_link_up(ds, 0, PHYLINK_MODE_FIXED, PHY_INTERFACE_MODE_RGMII, nullptr, 1000, DUPLEX_FULL,
					 false, false);
		ops->phylink_mac_link_up(ds, 6, PHYLINK_MODE_INBAND, PHY_INTERFACE_MODE_SGMII, nullptr, 1000, DUPLEX_FULL,
					 false, false);
	});
	EXPECT_EQ(r.model.reg(0x084), 0x0cu);
	EXPECT_EQ(r.model.reg(0x07c), 0x7eu);
	EXPECT_EQ(r.model.reg(0x094), 0x20cu);
	run_as_task([&] { ops->phylink_mac_link_down(ds, 1, PHYLINK_MODE_PHY, PHY_INTERFACE_MODE_INTERNAL); });
	EXPECT_EQ(r.model.reg(0x080), 0x71u);

	// The PCS state from the port status word.
	r.model.reg(0x094) = 0x171;
	struct phylink_state ps = {};
	run_as_task([&] { qca8k_pcs_table.pcs_read_state(&r.priv->pcs_port_6.pcs, &ps); });
	EXPECT_EQ(ps.link, 1u);
	EXPECT_EQ(ps.speed, 100);
	EXPECT_EQ(ps.duplex, DUPLEX_FULL);
	EXPECT_EQ(ps.pause, PAUSE_RX | PAUSE_TX);

	// PCS configuration of port 6 in SGMII: PHY mode (a CPU port), signal detect, the edge in port 0's pad.
	r.model.reg(0x0e0) = 0x00c00000;
	run_as_task([&] {
		EXPECT_EQ(qca8k_pcs_table.pcs_config(&r.priv->pcs_port_6.pcs, NEG_INBAND_AN_ON, PHY_INTERFACE_MODE_SGMII,
						     nullptr, false),
			  0);
	});
	EXPECT_EQ(r.model.reg(0x010) & QCA8K_PWS_SERDES_AEN_DIS, 0u);
	EXPECT_EQ(r.model.reg(0x0e0), 0x00400010u);
	EXPECT_EQ(r.model.reg(0x004) & 0x000c0000, QCA8K_PORT_PAD_SGMII_RXCLK_FALLING_EDGE);
	run_as_task([&] {
		qca8k_pcs_table.pcs_config(&r.priv->pcs_port_6.pcs, NEG_OUT_OF_BAND, PHY_INTERFACE_MODE_SGMII, nullptr,
					   false);
	});
	EXPECT_EQ(r.model.reg(0x010) & QCA8K_PWS_SERDES_AEN_DIS, QCA8K_PWS_SERDES_AEN_DIS);
}

TEST_F(Qca8k, mtu_changes_only_on_cpu_ports_with_their_macs_off)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	EXPECT_EQ(ds->ops->port_max_mtu(ds, 1), 9000);
	run_as_task([&] {
		ds->ops->port_enable(ds, 0, nullptr);
		ds->ops->port_enable(ds, 1, nullptr);
	});
	// CPU port 6 was enabled by the tree's set-up.
	EXPECT_EQ(r.priv->port_enabled_map, 0x43);
	size_t n = r.model.log.size();
	EXPECT_EQ(run_int([&] { return ds->ops->port_change_mtu(ds, 1, 2000); }), 0);
	EXPECT_EQ(r.model.log.size(), n);
	EXPECT_EQ(run_int([&] { return ds->ops->port_change_mtu(ds, 0, 2000); }), 0);
	std::vector<std::string> got(r.model.log.begin() + (long)n, r.model.log.end());
	// The CPU ports' fixed links are up (1000 full, 0x72): only the MACs' enables go off and back on.
	EXPECT_EQ(got, (std::vector<std::string>{"w 07c 00000072", "w 094 00000072", "w 078 000007e2",
						 "w 07c 0000007e", "w 094 0000007e"}));
	run_as_task([&] { ds->ops->port_disable(ds, 1); });
	EXPECT_EQ(r.priv->port_enabled_map, 0x41);
	EXPECT_EQ(r.model.reg(0x080) & 0x20c, 0u);
}

TEST_F(Qca8k, counters_over_registers_and_over_ethernet)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	for (unsigned int c = 0; c < 41; c++)
		r.model.set_counter(0, c, 1000 + c);
	r.model.set_counter(0, 15, 0x0000000500000007ull);

	// Without a conduit: register by register; RxGoodByte is 0x1040 (high) and 0x103c (low).
	EXPECT_EQ(r.model.reg(0x103c), 7u);
	EXPECT_EQ(r.model.reg(0x1040), 5u);
	std::vector<u64> data(41, 0);
	run_as_task([&] { ds->ops->get_ethtool_stats(ds, 0, data.data()); });
	EXPECT_EQ(data[15], 0x0000000500000007ull);
	EXPECT_EQ(data[0], 1000u);
	EXPECT_EQ(data[40], 1040u);

	// Over Ethernet: one counter request, seven frames, every counter of the asked port.
	for (unsigned int c = 0; c < 41; c++)
		r.model.set_counter(3, c, 0x100000000ull * c + 3000 + c);
	r.model.set_counter(2, 0, 77);
	r.conduit_up();
	unsigned int mdio = r.model.mdio_accesses;
	std::vector<u64> got(41, 0);
	EXPECT_GT(run_int([&] { return qca8k_get_ethtool_stats_eth(ds, 3, got.data()); }), 0);
	for (unsigned int c = 0; c < 41; c++)
		EXPECT_EQ(got[c], (qca8k_mib_table[c].size == 2 ? 0x100000000ull * c : 0) + 3000 + c) << c;
	EXPECT_EQ(r.model.mdio_accesses, mdio);

	// Lost frames: the collection times out (0) and the registers serve.
	r.resp->mib_lost = true;
	std::fill(got.begin(), got.end(), 0);
	EXPECT_EQ(run_int([&] { return qca8k_get_ethtool_stats_eth(ds, 3, got.data()); }), 0);
	run_as_task([&] { ds->ops->get_ethtool_stats(ds, 3, got.data()); });
	EXPECT_EQ(got[40], 3040u);
	r.resp->mib_lost = false;

	// Mend: frames arriving after the timeout write nothing into the old array.
	r.resp->mib_late = true;
	std::vector<u64> old(41, 0xaa);
	EXPECT_EQ(run_int([&] { return qca8k_get_ethtool_stats_eth(ds, 3, old.data()); }), 0);
	std::fill(old.begin(), old.end(), 0xaa);
	r.resp->deliver_late();
	EXPECT_EQ(old, std::vector<u64>(41, 0xaa));
	r.resp->mib_late = false;

	// Mend: a frame too short for the chip's counters stores nothing but counts.
	r.resp->mib_short_len = (unsigned)qca8k_mib_frame_len(41) - 1;
	std::vector<u64> cut(41, 0x55);
	EXPECT_GT(run_int([&] { return qca8k_get_ethtool_stats_eth(ds, 3, cut.data()); }), 0);
	EXPECT_EQ(cut, std::vector<u64>(41, 0x55));
	r.resp->mib_short_len = 0;
	std::fill(cut.begin(), cut.end(), 0);
	EXPECT_GT(run_int([&] { return qca8k_get_ethtool_stats_eth(ds, 2, cut.data()); }), 0);
	EXPECT_EQ(cut[0], 77u);
}

namespace {

// The 2-bit pattern field of an LED: 0 off, 1 blink, 2 on, 3 the hardware rule.
u32 led_field(rig &r, u32 reg, unsigned int shift) { return (r.model.reg(reg) >> shift) & 3; }

} // namespace

TEST_F(Qca8k, port_leds_come_from_the_tree_with_their_initial_states)
{
	rig r(QCA8K_ID_QCA8337);
	// Before set-up: port 1's LED 1 is on, port 2's LED 1 blinks.
	r.model.reg(0x54) = 2u << 14;
	r.model.reg(0x5c) = 1u << 10;
	ASSERT_TRUE(r.start("/mdio-leds")) << log.joined();
	struct qca8k_led *leds = r.priv->ports_led;
	struct {
		int index;
		bool registered;
		u32 brightness;
		u32 reg, shift, field;
	} cases[] = {
		{0, true, 1, 0x50, 14, 2},  // "on"
		{1, true, 1, 0x54, 14, 2},  // "keep", the field read on
		{2, false, 0, 0x58, 14, 0}, // no such LED
		{3, true, 0, 0x5c, 8, 0},   // no default: off
		{4, true, 0, 0x5c, 10, 1},  // "keep", the field read blinking
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.index);
		EXPECT_EQ(leds[c.index].cdev.dev != nullptr, c.registered);
		EXPECT_EQ(leds[c.index].cdev.brightness, c.brightness);
		EXPECT_EQ(led_field(r, c.reg, c.shift), c.field);
	}
	// Named by the bus and port, and by the label or the default one.
	EXPECT_STREQ(dev_name(leds[3].cdev.dev), "qca8k-0.0:01::port");
	EXPECT_STREQ(dev_name(leds[1].cdev.dev), "qca8k-0.0:00:amber");
	EXPECT_EQ(leds[0].cdev.max_brightness, 1u);
	EXPECT_TRUE(logged("Invalid LED reg 3 defined for port 0")) << log.joined();
	// Port 0 has no PHY: nothing registered past the fifteen records.
	for (int i = 6; i < QCA8K_LED_COUNT; i++)
		EXPECT_EQ(leds[i].cdev.dev, nullptr) << i;

	// A tree without "ports": nothing.
	struct device_node *saved = r.priv->dev->of_node;
	r.priv->dev->of_node = oftest::node_at("/phys");
	EXPECT_EQ(run_int([&] { return qca8k_setup_led_ctrl(r.priv); }), 0);
	r.priv->dev->of_node = saved;
	EXPECT_TRUE(logged("No ports node specified in device tree!"));

	// Mend: a port number past the PHY ports has no records; nothing is written.
	// Port 6, the CPU side, has none either.
	size_t writes = r.model.log.size();
	for (const char *path : {"/led-port7", "/led-port6"}) {
		r.priv->dev->of_node = oftest::node_at(path);
		EXPECT_EQ(run_int([&] { return qca8k_setup_led_ctrl(r.priv); }), 0);
		r.priv->dev->of_node = saved;
		EXPECT_EQ(r.model.log.size(), writes) << path;
	}
	// Mend: without the switch's own PHY bus (outside PHYs) no LED is named or set.
	struct mii_bus *user_bus = r.ds()->user_mii_bus;
	r.ds()->user_mii_bus = nullptr;
	EXPECT_EQ(run_int([&] { return qca8k_setup_led_ctrl(r.priv); }), 0);
	r.ds()->user_mii_bus = user_bus;
	EXPECT_EQ(r.model.log.size(), writes);
}

TEST_F(Qca8k, leds_blink_at_one_rate_and_offload_the_netdev_modes)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-leds")) << log.joined();
	struct led_classdev *cdev = &r.priv->ports_led[3].cdev; // port 2, LED 0

	unsigned long on = 0, off = 0;
	EXPECT_EQ(run_int([&] { return cdev->set_blink(cdev, &on, &off); }), 0);
	EXPECT_EQ(on, 125u);
	EXPECT_EQ(off, 125u);
	EXPECT_EQ(led_field(r, 0x5c, 8), 1u);
	on = off = 100;
	EXPECT_EQ(run_int([&] { return cdev->set_blink(cdev, &on, &off); }), -EINVAL);
	EXPECT_EQ(run_int([&] { return cdev->set_brightness_sleeping(cdev, 1); }), 0);
	EXPECT_EQ(led_field(r, 0x5c, 8), 2u);

	// Modes to rule words.
	auto bit = [](unsigned int m) { return 1ul << m; };
	struct {
		unsigned long modes;
		int rule;
	} rules[] = {
		{bit(LED_NETDEV_LINK_1000) | bit(LED_NETDEV_TX) | bit(LED_NETDEV_RX), 0x431},
		{bit(LED_NETDEV_HALF_DUPLEX) | bit(LED_NETDEV_FULL_DUPLEX), 0x3001},
		{bit(LED_NETDEV_HALF_DUPLEX), 0x1001},
		{bit(LED_NETDEV_LINK_10) | bit(LED_NETDEV_LINK_100), 0x301},
		{bit(LED_NETDEV_LINK), -EOPNOTSUPP},
		{0, 0x1},
	};
	for (const auto &c : rules)
		EXPECT_EQ(qca8k_parse_netdev(c.modes), c.rule) << c.modes;
	EXPECT_EQ(cdev->hw_mode_supported(cdev, bit(LED_NETDEV_LINK)), -EOPNOTSUPP);
	EXPECT_STREQ(cdev->hw_trigger_name, "netdev");

	// Not under the rule yet.
	unsigned long modes = 0;
	EXPECT_EQ(run_int([&] { return cdev->hw_mode_get(cdev, &modes); }), -EINVAL);
	const unsigned long want = bit(LED_NETDEV_LINK_1000) | bit(LED_NETDEV_TX) | bit(LED_NETDEV_RX);
	EXPECT_EQ(run_int([&] { return cdev->hw_mode_set(cdev, want); }), 0);
	EXPECT_EQ(led_field(r, 0x5c, 8), 3u);
	EXPECT_EQ(r.model.reg(0x50) & 0x3fff, 0x431u);
	// Port 3's LED 0 shares the rule word: it reads the same modes once under the rule.
	struct qca8k_led other = {};
	other.port_num = 2;
	other.led_num = 0;
	other.priv = r.priv;
	other.cdev = *cdev;
	EXPECT_EQ(run_int([&] { return other.cdev.hw_mode_set(&other.cdev, bit(LED_NETDEV_TX)); }), 0);
	EXPECT_EQ(run_int([&] { return cdev->hw_mode_get(cdev, &modes); }), 0);
	EXPECT_EQ(modes, bit(LED_NETDEV_TX));
	// Port 5 (port_num 4) has its own half.
	other.port_num = 4;
	EXPECT_EQ(run_int([&] { return other.cdev.hw_mode_set(&other.cdev, want); }), 0);
	EXPECT_EQ((r.model.reg(0x50) >> 16) & 0x3fff, 0x431u);
	EXPECT_EQ(led_field(r, 0x50, 30), 3u);
	// The hardware shows the port's own device.
	EXPECT_EQ(cdev->hw_mode_device(cdev), &dsa_to_port(r.ds(), 2)->slave->dev);
}

namespace {

const u8 mac_a[6] = {0x02, 0, 0, 0, 0, 0xa1};
const u8 mac_b[6] = {0x02, 0, 0, 0, 0, 0xb2};
const u8 group[6] = {0x01, 0, 0x5e, 0, 0, 0x01};

const qca8k_model::atu_entry *atu_find(const rig &r, const u8 *mac, u16 vid)
{
	for (const auto &e : r.model.atu)
		if (!memcmp(e.mac, mac, 6) && e.vid == vid)
			return &e;
	return nullptr;
}

std::vector<std::string> dumped;
int dump_cb(const unsigned char *addr, u16 vid, bool is_static, void *)
{
	dumped.push_back(std::to_string(addr[5]) + " " + std::to_string(vid) + (is_static ? " static" : ""));
	return 0;
}

// The VTU field of port p in a membership word.
u32 vtu_field(u32 word, int p) { return (word >> (4 + 2 * p)) & 3; }

} // namespace

TEST_F(Qca8k, address_table_entries_for_ports_and_groups)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	const struct dsa_switch_ops *ops = ds->ops;
	struct dsa_db db = {};
	r.model.atu.clear();

	// VLAN 0 is VLAN 1 to the table; a port's address is static.
	EXPECT_EQ(run_int([&] { return ops->port_fdb_add(ds, 1, mac_a, 0, db); }), 0);
	const qca8k_model::atu_entry *e = atu_find(r, mac_a, 1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->status, 15);
	EXPECT_EQ(e->mask, 1u << 1);
	EXPECT_EQ(run_int([&] { return ops->port_fdb_del(ds, 1, mac_a, 0, db); }), 0);
	EXPECT_EQ(atu_find(r, mac_a, 1), nullptr);

	// A group learned on port 1 gains port 2 and keeps its status.
	r.model.atu.push_back({{0x01, 0, 0x5e, 0, 0, 0x01}, 5, 1u << 1, 7});
	struct switchdev_obj_port_mdb mdb = {};
	memcpy(mdb.addr, group, 6);
	mdb.vid = 5;
	EXPECT_EQ(run_int([&] { return ops->port_mdb_add(ds, 2, &mdb, db); }), 0);
	ASSERT_EQ(r.model.atu.size(), 1u);
	EXPECT_EQ(r.model.atu[0].mask, (1u << 1) | (1u << 2));
	EXPECT_EQ(r.model.atu[0].status, 7);
	// Port 1 leaves it: port 2 keeps it.
	EXPECT_EQ(run_int([&] { return ops->port_mdb_del(ds, 1, &mdb, db); }), 0);
	ASSERT_EQ(r.model.atu.size(), 1u);
	EXPECT_EQ(r.model.atu[0].mask, 1u << 2);
	EXPECT_EQ(run_int([&] { return ops->port_mdb_del(ds, 2, &mdb, db); }), 0);
	EXPECT_TRUE(r.model.atu.empty());
	EXPECT_EQ(run_int([&] { return ops->port_mdb_del(ds, 2, &mdb, db); }), -EINVAL);

	// The dump: every entry of the port, then it stops; always 0.
	r.model.atu = {{{0x02, 0, 0, 0, 0, 1}, 1, 1u << 1, 15},
		       {{0x02, 0, 0, 0, 0, 2}, 1, 1u << 1, 7},
		       {{0x02, 0, 0, 0, 0, 3}, 2, 1u << 1, 3},
		       {{0x02, 0, 0, 0, 0, 4}, 2, 1u << 2, 15}};
	dumped.clear();
	EXPECT_EQ(run_int([&] { return ops->port_fdb_dump(ds, 1, dump_cb, nullptr); }), 0);
	EXPECT_EQ(dumped, (std::vector<std::string>{"1 1 static", "2 1", "3 2"}));

	// A full table refuses a load.
	r.model.atu_size = r.model.atu.size();
	EXPECT_EQ(run_int([&] { return ops->port_fdb_add(ds, 1, mac_b, 3, db); }), -1);
	EXPECT_EQ(atu_find(r, mac_b, 3), nullptr);
}

TEST_F(Qca8k, vlan_membership_and_the_port_vlan)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	const struct dsa_switch_ops *ops = ds->ops;
	struct switchdev_obj_port_vlan v = {};
	v.vid = 10;
	v.flags = VLINFO_UNTAGGED | VLINFO_PVID;
	EXPECT_EQ(run_int([&] { return ops->port_vlan_add(ds, 1, &v, nullptr); }), 0);
	v.flags = 0;
	EXPECT_EQ(run_int([&] { return ops->port_vlan_add(ds, 2, &v, nullptr); }), 0);
	ASSERT_EQ(r.model.vtu.count(10), 1u);
	u32 word = r.model.vtu[10];
	EXPECT_EQ(word & ((1u << 19) | (1u << 20)), (1u << 19) | (1u << 20));
	EXPECT_EQ(vtu_field(word, 1), 1u);
	EXPECT_EQ(vtu_field(word, 2), 2u);
	EXPECT_EQ(vtu_field(word, 3), 3u);
	EXPECT_EQ(r.model.reg(0x420 + 8), 10u * 0x10001u);
	EXPECT_EQ((r.model.reg(0xc70) >> 16) & 0xfff, 10u);

	// One of two members leaves: the membership is rewritten; the last: the VLAN goes.
	EXPECT_EQ(run_int([&] { return ops->port_vlan_del(ds, 1, &v); }), 0);
	ASSERT_EQ(r.model.vtu.count(10), 1u);
	EXPECT_EQ(vtu_field(r.model.vtu[10], 1), 3u);
	EXPECT_EQ(vtu_field(r.model.vtu[10], 2), 2u);
	EXPECT_EQ(run_int([&] { return ops->port_vlan_del(ds, 2, &v); }), 0);
	EXPECT_EQ(r.model.vtu.count(10), 0u);

	// A full table.
	r.model.vtu[20] = 0;
	r.model.vtu_size = 1;
	v.vid = 30;
	EXPECT_EQ(run_int([&] { return ops->port_vlan_add(ds, 1, &v, nullptr); }), -ENOMEM);
	EXPECT_TRUE(logged("Failed to add VLAN to port 1 (-12)")) << log.joined();
}

TEST_F(Qca8k, port_states_ageing_and_isolated_bridge_ports)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	const struct dsa_switch_ops *ops = ds->ops;

	for (auto [ms, val] : {std::pair{3000u, 1u}, std::pair{70000u, 10u}, std::pair{100u, 1u}}) {
		EXPECT_EQ(run_int([&] { return ops->set_ageing_time(ds, ms); }), 0);
		EXPECT_EQ(r.model.reg(0x618) & 0xffff, val) << ms;
	}

	// STP states into bits 16-18; learning only where the port learns.
	struct dsa_port *dp1 = dsa_to_port(ds, 1);
	struct {
		u8 state;
		bool learning;
		u32 field;
		bool learn_bit;
	} states[] = {
		{0, true, 0, false}, {4, true, 1, false}, {1, true, 2, false}, {2, true, 3, true},
		{3, true, 4, true},  {2, false, 3, false}, {3, false, 4, false}, {9, true, 4, false},
	};
	for (const auto &c : states) {
		dp1->learning = c.learning;
		run_int([&] {
			ops->port_stp_state_set(ds, 1, c.state);
			return 0;
		});
		u32 reg = r.model.reg(0x660 + 12);
		EXPECT_EQ((reg >> 16) & 7, c.field) << (int)c.state;
		EXPECT_EQ(bool(reg & (1u << 20)), c.learn_bit) << (int)c.state << " " << c.learning;
	}
	dp1->learning = false;

	struct switchdev_brport_flags flags = {0, BR_FLOOD};
	EXPECT_EQ(ops->port_pre_bridge_flags(ds, 1, flags, nullptr), -EINVAL);
	flags.mask = BR_LEARNING | BR_ISOLATED;
	EXPECT_EQ(ops->port_pre_bridge_flags(ds, 1, flags, nullptr), 0);

	// Ports 1 and 2 in one bridge; isolating both keeps them apart.
	struct dsa_bridge br = {};
	br.dev = r.tree_conduit->dev;
	struct dsa_port *dp2 = dsa_to_port(ds, 2);
	dp1->bridge = dp2->bridge = &br;
	auto members = [&](int p) { return r.model.reg(0x660 + 12 * p) & 0x7f; };
	EXPECT_EQ(run_int([&] { return ops->port_bridge_join(ds, 1, br, nullptr, nullptr); }), 0);
	EXPECT_EQ(run_int([&] { return ops->port_bridge_join(ds, 2, br, nullptr, nullptr); }), 0);
	EXPECT_EQ(members(1), 0x1u | 0x4u);
	EXPECT_EQ(members(2), 0x1u | 0x2u);
	flags = {BR_ISOLATED, BR_ISOLATED};
	EXPECT_EQ(run_int([&] { return ops->port_bridge_flags(ds, 1, flags, nullptr); }), 0);
	// One isolated port still reaches the other.
	EXPECT_EQ(members(1), 0x1u | 0x4u);
	EXPECT_EQ(run_int([&] { return ops->port_bridge_flags(ds, 2, flags, nullptr); }), 0);
	EXPECT_EQ(members(1), 0x1u);
	EXPECT_EQ(members(2), 0x1u);
	// A leave the bus refuses is logged.
	r.model.fault = [](bool write, int addr, int) { return write && addr != 0x18 ? -EIO : 0; };
	run_int([&] {
		ops->port_bridge_leave(ds, 2, br);
		return 0;
	});
	r.model.fault = nullptr;
	EXPECT_TRUE(logged("Failed to update switch config for bridge leave: -5")) << log.joined();
	dp1->bridge = dp2->bridge = nullptr;
	r.priv->port_isolated_map = 0;

	// Mend: standalone ports, isolated or not, never become each other's members.
	for (int p : {1, 2})
		EXPECT_EQ(run_int([&] { return qca8k_write(r.priv, 0x660 + 12 * (u32)p, 0x1); }), 0);
	for (u32 val : {(u32)BR_ISOLATED, 0u}) {
		flags = {val, BR_ISOLATED};
		EXPECT_EQ(run_int([&] { return ops->port_bridge_flags(ds, 1, flags, nullptr); }), 0);
		EXPECT_EQ(members(1), 0x1u) << val;
		EXPECT_EQ(members(2), 0x1u) << val;
	}
	EXPECT_EQ(r.priv->port_isolated_map, 0);
}

TEST_F(Qca8k, one_mirror_destination_and_aggregation_groups)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	const struct dsa_switch_ops *ops = ds->ops;
	r.model.reg(0x620) |= 0xf0;

	struct dsa_mall_mirror_tc_entry m1 = {2, true}, m2 = {1, false};
	EXPECT_EQ(run_int([&] { return ops->port_mirror_add(ds, 1, &m1, true, nullptr); }), 0);
	EXPECT_EQ((r.model.reg(0x620) >> 4) & 0xf, 2u);
	EXPECT_TRUE(r.model.reg(0x660 + 12) & (1u << 25));
	EXPECT_EQ(run_int([&] { return ops->port_mirror_add(ds, 1, &m1, true, nullptr); }), -EEXIST);
	EXPECT_EQ(run_int([&] { return ops->port_mirror_add(ds, 2, &m2, false, nullptr); }), -EEXIST);
	run_int([&] {
		ops->port_mirror_del(ds, 1, &m1);
		return 0;
	});
	EXPECT_EQ((r.model.reg(0x620) >> 4) & 0xf, 15u);
	EXPECT_FALSE(r.model.reg(0x660 + 12) & (1u << 25));

	// Aggregation: at most four ports, hash only, layer 2 or 2+3.
	struct dsa_lag lag = {};
	lag.dev = r.tree_conduit->dev;
	lag.id = 1;
	struct netdev_lag_upper_info info = {NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2};
	struct netlink_ext_ack extack = {};
	struct dsa_port *dps[5];
	for (int i = 0; i < 5; i++) {
		dps[i] = dsa_to_port(ds, i);
		dps[i]->lag = &lag;
	}
	EXPECT_EQ(run_int([&] { return ops->port_lag_join(ds, 1, lag, &info, &extack); }), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "qca8k: Cannot offload more than 4 LAG ports");
	for (int i = 0; i < 5; i++)
		dps[i]->lag = nullptr;
	dps[1]->lag = &lag;
	struct {
		struct netdev_lag_upper_info info;
		const char *msg;
	} refused[] = {
		{{NETDEV_LAG_TX_TYPE_ACTIVEBACKUP, NETDEV_LAG_HASH_L2}, "qca8k: Can only offload LAG using hash TX type"},
		{{NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L34}, "qca8k: Can only offload L2 or L2+L3 TX hash"},
	};
	for (auto &c : refused) {
		extack = {};
		EXPECT_EQ(run_int([&] { return ops->port_lag_join(ds, 1, lag, &c.info, &extack); }), -EOPNOTSUPP);
		EXPECT_STREQ(extack._msg, c.msg);
	}
	EXPECT_EQ(run_int([&] { return ops->port_lag_join(ds, 1, lag, &info, &extack); }), 0);
	EXPECT_EQ(r.model.reg(0x270) & 0xf, 3u);
	EXPECT_EQ(r.model.reg(0x700) & 0xff, 0x80u | 0x2u);
	EXPECT_EQ(r.model.reg(0x704) & 0xf, 0x8u | 1u);

	// Another group must hash the same way.
	struct fake_netdev *other = fake_netdev_create("qcalag%d");
	struct dsa_lag lag2 = {};
	lag2.dev = other->dev;
	lag2.id = 2;
	dps[2]->lag = &lag2;
	struct netdev_lag_upper_info l23 = {NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L23};
	EXPECT_EQ(run_int([&] { return ops->port_lag_join(ds, 2, lag2, &l23, &extack); }), -EOPNOTSUPP);
	EXPECT_TRUE(logged("Error: Mismatched Hash Mode across different lag is not supported")) << log.joined();
	dps[2]->lag = nullptr;
	fake_netdev_destroy(other);

	// Leaving frees the slot and empties the group.
	EXPECT_EQ(run_int([&] { return ops->port_lag_leave(ds, 1, lag); }), 0);
	EXPECT_EQ(r.model.reg(0x700) & 0xff, 0u);
	EXPECT_EQ(r.model.reg(0x704) & 0xf, 1u);
	dps[1]->lag = nullptr;

	// Mend: a group the switch cannot hold (id 0, or past its four) is refused, and its leave
	// writes nothing.
	size_t writes = r.model.log.size();
	for (u32 id : {0u, 5u}) {
		lag.id = id;
		dps[1]->lag = &lag;
		EXPECT_EQ(run_int([&] { return ops->port_lag_join(ds, 1, lag, &info, &extack); }), -EOPNOTSUPP) << id;
		EXPECT_EQ(run_int([&] { return ops->port_lag_leave(ds, 1, lag); }), 0) << id;
	}
	EXPECT_EQ(r.model.log.size(), writes);
	lag.id = 1;
	dps[1]->lag = nullptr;

	// Both CPU ports aggregated as one conduit: a join moves the user ports behind it to both.
	struct fake_netdev *bond = fake_netdev_create("qcabond%d");
	bond->dev->flags |= IFFLAG_MASTER;
	bond->dev->priv_flags |= PRIV_BONDING;
	struct dsa_lag conduit_lag = {};
	conduit_lag.dev = bond->dev;
	conduit_lag.id = 3;
	struct dsa_port *cpu6 = dsa_to_port(ds, 6);
	for (struct dsa_port *cpu : {dps[0], cpu6})
		cpu->lag = &conduit_lag;
	// The user ports were given the aggregation as their conduit.
	dps[1]->cpu_port_in_lag = dps[2]->cpu_port_in_lag = true;
	auto lookup = [&](int p) { return r.model.reg(0x660 + 12 * (u32)p) & 0x7f; };
	EXPECT_EQ(lookup(1) & 0x41, 0x01u);
	EXPECT_EQ(run_int([&] { return ops->port_lag_join(ds, 6, conduit_lag, &info, &extack); }), 0);
	EXPECT_EQ(lookup(1) & 0x41, 0x41u);
	EXPECT_EQ(lookup(2) & 0x41, 0x41u);
	EXPECT_EQ(lookup(6) & 0x06, 0x06u);
	for (struct dsa_port *cpu : {dps[0], cpu6})
		cpu->lag = nullptr;
	dps[1]->cpu_port_in_lag = dps[2]->cpu_port_in_lag = false;
	bond->dev->flags &= ~IFFLAG_MASTER;
	bond->dev->priv_flags &= ~PRIV_BONDING;
	fake_netdev_destroy(bond);

	// EEE: 2 * (port + 1) in 0x100.
	struct ethtool_eee eee = {};
	eee.eee_enabled = 1;
	EXPECT_EQ(run_int([&] { return ops->set_mac_eee(ds, 1, &eee); }), 0);
	EXPECT_EQ(r.model.reg(0x100) & 0x4, 0x4u);
	eee.eee_enabled = 0;
	EXPECT_EQ(run_int([&] { return ops->set_mac_eee(ds, 1, &eee); }), 0);
	EXPECT_EQ(r.model.reg(0x100) & 0x4, 0u);
}

// The user ports behind an aggregated conduit use every CPU port in the
// group, following each join and leave; a port on a CPU port's own conduit
// keeps its lookup setting.
TEST_F(Qca8k, ports_behind_an_aggregated_conduit_follow_its_cpu_ports)
{
	rig r(QCA8K_ID_QCA8337);
	ASSERT_TRUE(r.start("/mdio-8337"));
	struct dsa_switch *ds = r.ds();
	const struct dsa_switch_ops *ops = ds->ops;
	struct fake_netdev *bond = fake_netdev_create("qcabond%d");
	ASSERT_NE(bond, nullptr);
	bond->dev->flags |= IFFLAG_MASTER;
	bond->dev->priv_flags |= PRIV_BONDING;
	struct dsa_lag lag = {};
	lag.dev = bond->dev;
	lag.id = 1;
	struct netdev_lag_upper_info info = {NETDEV_LAG_TX_TYPE_HASH, NETDEV_LAG_HASH_L2};
	struct dsa_port *cpu0 = dsa_to_port(ds, 0), *cpu6 = dsa_to_port(ds, 6), *dp1 = dsa_to_port(ds, 1);
	ASSERT_EQ(dp1->cpu_dp, cpu0);
	ASSERT_EQ(dsa_to_port(ds, 2)->cpu_dp, cpu0);
	auto lookup = [&](int port) -> u32 & { return r.model.reg(QCA8K_PORT_LOOKUP_CTRL(port)); };
	// Port 1 was given the aggregation; port 2 sends through CPU port 0's conduit.
	dp1->cpu_port_in_lag = 1;
	lookup(1) &= ~0x41u;
	const u32 port2 = lookup(2);
	// Before CPU port 0 leaves, the core hands port 1 to CPU port 6.
	struct step {
		struct dsa_port *cpu;
		bool join;
		struct dsa_port *port1_cpu;
		u32 cpu_bits;
	} steps[] = {
		{cpu0, true, cpu0, 0x01},
		{cpu6, true, cpu0, 0x41},
		{cpu0, false, cpu6, 0x40},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(std::to_string(s.cpu->index) + (s.join ? " joins" : " leaves"));
		s.cpu->lag = s.join ? &lag : nullptr;
		dp1->cpu_dp = s.port1_cpu;
		int port = (int)s.cpu->index;
		EXPECT_EQ(run_int([&] {
				  return s.join ? ops->port_lag_join(ds, port, lag, &info, nullptr)
						: ops->port_lag_leave(ds, port, lag);
			  }),
			  0);
		EXPECT_EQ(lookup(1) & 0x41u, s.cpu_bits);
		EXPECT_EQ((lookup(0) >> 1) & 1, s.cpu_bits & 0x01);
		EXPECT_EQ((lookup(6) >> 1) & 1, (s.cpu_bits >> 6) & 1);
		EXPECT_EQ(lookup(2), port2);
	}
	cpu6->lag = nullptr;
	dp1->cpu_dp = cpu0;
	dp1->cpu_port_in_lag = 0;

	// A conduit that is only a member of a bond stands for its own CPU
	// ports: here both, since they share it.
	struct net_device *member = cpu6->master;
	ASSERT_NE(member, nullptr);
	member->flags |= IFFLAG_SLAVE;
	member->priv_flags |= PRIV_BONDING;
	EXPECT_EQ(run_int([&] { return ops->port_change_master(ds, 1, member, nullptr); }), 0);
	EXPECT_EQ(lookup(1) & 0x41u, 0x41u);
	member->flags &= ~IFFLAG_SLAVE;
	member->priv_flags &= ~PRIV_BONDING;
	bond->dev->flags &= ~IFFLAG_MASTER;
	bond->dev->priv_flags &= ~PRIV_BONDING;
	fake_netdev_destroy(bond);
}
