// MDIO buses from the device tree: the children registered at their
// addresses (PHY packages too), PHYs named by identifier or by a legacy
// compatible, plain MDIO devices, the scan of children without a usable
// address, and the errors that stop a bus.
#include "drivers/of/of_test.h"
#include "phy_test.h"

#include <zelvo/of_mdio.h>

using namespace phytest;

namespace {

// The count is static because the probe lambda captures nothing and so has no instance to write
// to.
struct chip_driver {
	static inline int probes;
	struct mdio_driver drv = {};
	chip_driver()
	{
		// The driver keeps a pointer to this table after the constructor returns, so it has to be
		// static. The empty entry ends the list for the matching code.
		static const struct of_device_id chips[] = {{.compatible = "zelvo,test-mdio-chip"}, {}};
		drv.mdiodrv.driver.name = "test-mdio-chip";
		drv.mdiodrv.driver.of_match_table = chips;
		drv.probe = [](struct mdio_device *) {
			probes++;
			return 0;
		};
	}
};

class OfMdio : public PhyTest {
protected:
	// Loaded from disk once for the suite. SetUp builds a live tree from it before a test resolves
	// any path.
	static inline oftest::Blob *blob;
	chip_driver chip;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		if (!blob)
			blob = new oftest::Blob(oftest::load(DTB_OF_MDIO));
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		// The static count outlives a fixture, so it starts at zero again before the driver is
		// registered and can be probed.
		chip_driver::probes = 0;
		ASSERT_EQ(mdio_driver_register(&chip.drv), 0);
	}
	void TearDown() override { mdio_driver_unregister(&chip.drv); }

	// A register-model PHY with a plain identity.
	static void add(mdio_sim_bus &sim, int addr)
	{
		// The address goes into the low bits of the identifier, so a test can tell which model
		// answered: address 1 gives 0x00221601.
		mdio_phy_model &m = sim.add(addr, 0x00221600 | (u32)addr);
		m.regs[MII_BMSR] = 0x7949;
	}
	static std::string name(const char *path) { return of_node_full_name(oftest::node_at(path)); }
};

TEST_F(OfMdio, listed_children_register_at_their_addresses_and_nothing_is_scanned)
{
	mdio_sim_bus sim("listed-0");
	// Addresses 2, 3 and 5 are listed in the tree but get no model here. What registers at 3 and 5
	// therefore rests on the tree alone, and 2 has nobody to answer.
	for (int a : {1, 4, 8, 10, 11})
		add(sim, a);
	struct device_node *np = oftest::node_at("/mdio-listed");
	ASSERT_EQ(of_mdiobus_register(sim.bus, np), 0);
	// A set mask bit keeps the bus registration from probing that address itself. With all 32 set,
	// the children in the tree decide what is looked at.
	EXPECT_EQ(sim.bus->phy_mask, 0xffffffffu);
	EXPECT_EQ(sim.bus->reset_delay_us, 10);
	EXPECT_EQ(sim.bus->reset_post_delay_us, 0);
	EXPECT_FALSE(logged("scan phy")) << log.joined();

	struct phy_device *p1 = mdiobus_get_phy(sim.bus, 1);
	ASSERT_NE(p1, nullptr);
	EXPECT_EQ(p1->phy_id, 0x00221601u);
	// Matching the node, not just the identifier, shows that the device was made for this child.
	EXPECT_EQ(p1->mdio.dev.fwnode, of_fwnode_handle(oftest::node_at("/mdio-listed/ethernet-phy@1")));
	// One bit per address: the child at address 1 sets 1 << 1, which is 2, and no other child sets
	// a bit.
	EXPECT_EQ(sim.bus->phy_ignore_ta_mask, 1u << 1);
	EXPECT_EQ(p1->mdio.reset_assert_delay, 20u);
	EXPECT_EQ(p1->mdio.reset_deassert_delay, 30u);
	EXPECT_EQ(p1->irq, PHY_POLL);

	// Absent, logged, and the walk went on.
	EXPECT_FALSE(mdiobus_is_registered_device(sim.bus, 2));
	EXPECT_TRUE(logged("MDIO device at address 2 is missing.\n")) << log.joined();

	// The identifier from the compatible: the PHY exists without any read there.
	struct phy_device *p3 = mdiobus_get_phy(sim.bus, 3);
	ASSERT_NE(p3, nullptr);
	EXPECT_EQ(p3->phy_id, 0x01410cc2u);
	EXPECT_EQ(sim.calls_at[3], 0u);

	ASSERT_NE(mdiobus_get_phy(sim.bus, 4), nullptr);
	EXPECT_TRUE(logged("[Firmware Warn]: /mdio-listed/ethernet-phy@4: Whitelisted compatible string. Please remove\n"))
		<< log.joined();

	// Another compatible: a plain device, bound by its MDIO driver.
	ASSERT_TRUE(mdiobus_is_registered_device(sim.bus, 5));
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 5), nullptr);
	// mdio_map holds devices of either kind, while mdiobus_get_phy answers null for one that is
	// not a PHY. The map is therefore the way to reach the plain device.
	EXPECT_EQ(sim.bus->mdio_map[5]->dev.driver, &chip.drv.mdiodrv.driver);
	EXPECT_EQ(chip_driver::probes, 1);

	EXPECT_FALSE(mdiobus_is_registered_device(sim.bus, 6)) << "disabled";
	EXPECT_FALSE(mdiobus_is_registered_device(sim.bus, 8)) << "its package has no address";
	// A model does sit at address 8, so the zero count shows that the child was passed over, not
	// that its read went unanswered.
	EXPECT_EQ(sim.calls_at[8], 0u);
	EXPECT_NE(mdiobus_get_phy(sim.bus, 10), nullptr);
	EXPECT_NE(mdiobus_get_phy(sim.bus, 11), nullptr);
	for (int a : {0, 7, 9, 12, 31})
		EXPECT_EQ(sim.calls_at[a], 0u) << a;
}

TEST_F(OfMdio, a_child_without_a_usable_address_is_looked_for)
{
	mdio_sim_bus sim("scan-0");
	// The model at 1 serves the child that gives its address. The one at 6 is left for the child
	// that has none.
	add(sim, 1);
	add(sim, 6);
	ASSERT_EQ(of_mdiobus_register(sim.bus, oftest::node_at("/mdio-scan")), 0);
	EXPECT_EQ(sim.bus->reset_delay_us, 50);
	EXPECT_EQ(sim.bus->reset_post_delay_us, 7);
	EXPECT_TRUE(logged(name("/mdio-scan/ethernet-phy") + " has invalid PHY address\n")) << log.joined();
	EXPECT_TRUE(logged(name("/mdio-scan/far-phy@40") + " PHY address 40 is too large\n")) << log.joined();

	// The first free address that answers takes it; address 1 was never tried.
	for (int a : {0, 2, 5})
		EXPECT_TRUE(logged("scan phy ethernet-phy at address " + std::to_string(a) + "\n")) << a;
	// Address 1 already holds a registered PHY, so the search steps over it. It ends at 6, the
	// first free address with an answer, and 7 is not reached.
	EXPECT_FALSE(logged("scan phy ethernet-phy at address 1\n"));
	EXPECT_FALSE(logged("scan phy ethernet-phy at address 7\n"));
	struct phy_device *found = mdiobus_get_phy(sim.bus, 6);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->mdio.dev.fwnode, of_fwnode_handle(oftest::node_at("/mdio-scan/ethernet-phy")));
	EXPECT_NE(mdiobus_get_phy(sim.bus, 1), nullptr);
	// The plain child without an address is never placed.
	EXPECT_EQ(chip_driver::probes, 0);
	// The search is for a child that gives no address. One that gives 40 gets its message and is
	// then left out, though its address is just as unusable.
	EXPECT_FALSE(logged("scan phy far-phy"));
}

TEST_F(OfMdio, an_address_must_be_below_32)
{
	mdio_sim_bus sim("edge-0");
	// The parser runs on its own here, with no bus registered. It returns the address itself or a
	// negative error: 31 is the last one accepted, 32 the first refused.
	EXPECT_EQ(of_mdio_parse_addr(&sim.bus->dev, oftest::node_at("/mdio-edge/ethernet-phy@31")), 31);
	EXPECT_EQ(of_mdio_parse_addr(&sim.bus->dev, oftest::node_at("/mdio-edge/ethernet-phy@32")), -EINVAL);
	EXPECT_TRUE(logged(name("/mdio-edge/ethernet-phy@32") + " PHY address 32 is too large\n")) << log.joined();

	// The first address is registered where it is listed, not looked for.
	mdio_sim_bus zero("zero-0");
	// Zero is a valid address and must not be taken for a missing one. The node match and the
	// absent scan message below tell the two apart.
	add(zero, 0);
	ASSERT_EQ(of_mdiobus_register(zero.bus, oftest::node_at("/mdio-zero")), 0);
	struct phy_device *p0 = mdiobus_get_phy(zero.bus, 0);
	ASSERT_NE(p0, nullptr);
	EXPECT_EQ(p0->mdio.dev.fwnode, of_fwnode_handle(oftest::node_at("/mdio-zero/ethernet-phy@0")));
	EXPECT_FALSE(logged("scan phy")) << log.joined();
}

TEST_F(OfMdio, a_disabled_bus_and_a_failing_child_leave_no_bus)
{
	mdio_sim_bus off("off-0");
	// This model would answer if asked, so the zero callbacks below show that the disabled bus was
	// refused before any traffic.
	add(off, 1);
	EXPECT_EQ(of_mdiobus_register(off.bus, oftest::node_at("/mdio-off")), -ENODEV);
	// No registration was begun, so the state need only differ from registered. The broken bus
	// below got further and has to end as unregistered.
	EXPECT_NE(off.bus->state, MDIOBUS_REGISTERED);
	EXPECT_EQ(off.callbacks, 0u);

	mdio_sim_bus broken("broken-0");
	add(broken, 1);
	add(broken, 2);
	// The fault hits every access at address 2. A child that is merely absent is logged and
	// skipped, but a bus error while reading its identity ends the registration, and the caller
	// sees -EIO, not the -EBUSY given here.
	broken.at(2)->fault = [](bool, int, u32) { return -EBUSY; };
	EXPECT_EQ(of_mdiobus_register(broken.bus, oftest::node_at("/mdio-broken")), -EIO);
	EXPECT_EQ(broken.bus->state, MDIOBUS_UNREGISTERED);
	EXPECT_FALSE(sysfs_exists("/class/mdio_bus/broken-0"));
	// Address 1 had a working model, so the failure at 2 has to undo a device already added.
	EXPECT_FALSE(sysfs_exists("/bus/mdio_bus/devices/broken-0:01")) << "the first PHY went with the bus";
}

TEST_F(OfMdio, identifiers_and_phy_nodes_as_the_tree_gives_them)
{
	u32 id = 0;
	EXPECT_EQ(fwnode_get_phy_id(of_fwnode_handle(oftest::node_at("/mdio-listed/ethernet-phy@3")), &id), 0);
	EXPECT_EQ(id, 0x01410cc2u);
	// This child is a PHY by its legacy compatible, which holds no identifier to parse. Being a
	// PHY and naming an identifier are separate questions, as the table below shows for the same
	// node.
	EXPECT_EQ(fwnode_get_phy_id(of_fwnode_handle(oftest::node_at("/mdio-listed/ethernet-phy@4")), &id), -EINVAL);
	struct {
		const char *path;
		bool phy;
	} cases[] = {
		{"/mdio-listed/ethernet-phy@1", true},
		{"/mdio-listed/ethernet-phy@3", true},
		{"/mdio-listed/ethernet-phy@4", true},
		{"/mdio-listed/switch@5", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(of_mdiobus_child_is_phy(oftest::node_at(c.path)), c.phy) << c.path;
}

} // namespace
