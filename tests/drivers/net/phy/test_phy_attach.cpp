// Attaching PHYs to network devices: the refused second attachment, a
// PHY used without a device, polling forced by the attachment's flags,
// Wake-on-LAN keeping a PHY powered, shared package records, and the
// RGMII delay lookup.
#include "drivers/of/of_test.h"
#include "phy_test.h"

#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>

using namespace phytest;

namespace {

// A driver with interrupt operations, counting suspends, with Wake-on-LAN on demand.
struct attach_driver {
	// Static because the operations below are lambdas without captures. They outlive a fixture, so
	// the constructor clears them for the next test.
	static inline int suspends, wolopts;
	test_phy_driver t{"attach-phy", 0x00228890};

	attach_driver()
	{
		// phylib polls a PHY whose driver lacks interrupt support, so these stubs are what lets a
		// line given by the bus stay in use.
		t.drv.config_intr = [](struct phy_device *) { return 0; };
		t.drv.handle_interrupt = [](struct phy_device *) { return (irqreturn_t)IRQ_RET_HANDLED; };
		t.drv.suspend = [](struct phy_device *) {
			suspends++;
			return 0;
		};
		t.drv.get_wol = [](struct phy_device *, struct ethtool_wolinfo *wol) { wol->wolopts = (u32)wolopts; };
		suspends = wolopts = 0;
	}
};

class PhyAttach : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	attach_driver ad;
	struct net_device *dev = nullptr, *other = nullptr;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		if (!blob)
			blob = new oftest::Blob(oftest::load(DTB_ATTACH));
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		// Registered before a test starts its bus, so a PHY with the matching identifier is bound
		// as soon as it appears.
		ASSERT_EQ(phy_driver_register(&ad.t.drv, THIS_MODULE), 0);
		dev = alloc_etherdev(0);
		other = alloc_etherdev(0);
		ASSERT_TRUE(dev && other);
	}
	void TearDown() override
	{
		// The buses are locals of the tests and are gone by now, so no PHY still refers to these
		// devices or to the driver.
		free_netdev(other);
		free_netdev(dev);
		phy_driver_unregister(&ad.t.drv);
	}
	static unsigned int refs(struct phy_device *phydev) { return kref_read(&phydev->mdio.dev.kobj.kref); }
};

TEST_F(PhyAttach, a_second_attachment_is_refused_and_leaves_the_first_as_it_is)
{
	// No driver takes this identifier: the generic one serves the attachment.
	single_phy p("twice-0", 0x0badc0de);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	ASSERT_EQ(phydev->mdio.dev.driver, nullptr);
	// Raised beforehand so that the drop caused by attaching can be seen.
	netif_carrier_on(dev);
	ASSERT_EQ(phy_attach_direct(dev, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
	EXPECT_TRUE(phy_driver_is_genphy(phydev));
	EXPECT_FALSE(netif_carrier_ok(dev)) << "down until the PHY reads a link";
	// Counted while the first attachment holds its reference. The refused call must leave this
	// number as it was, and the detach at the end lowers it by one.
	unsigned int held = refs(phydev);

	EXPECT_EQ(phy_attach_direct(other, phydev, 0, PHY_INTERFACE_MODE_GMII), -EBUSY);
	EXPECT_TRUE(logged("PHY already attached\n")) << log.joined();
	EXPECT_EQ(refs(phydev), held) << "the refused call let go of what it took";
	EXPECT_EQ(phydev->attached_dev, dev);
	EXPECT_EQ(dev->phydev, phydev);
	EXPECT_EQ(other->phydev, nullptr);
	EXPECT_TRUE(phy_driver_is_genphy(phydev)) << "the first attachment keeps its driver";

	phy_detach(phydev);
	EXPECT_EQ(dev->phydev, nullptr);
	// The driver pointer was null before the attachment and has to be null again, so that a later
	// driver can still claim the PHY.
	EXPECT_EQ(phydev->mdio.dev.driver, nullptr) << "the generic driver served only the attachment";
	EXPECT_EQ(refs(phydev), held - 1);
}

TEST_F(PhyAttach, a_phy_without_a_device_is_standalone)
{
	single_phy p("alone-0", 0x00228890);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	const std::string file = "/bus/mdio_bus/devices/alone-0:01/phy_standalone";
	EXPECT_FALSE(sysfs_exists(file));
	// A null network device is allowed. The attribute file exists for the length of such an
	// attachment, as the checks before and after it show.
	ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
	EXPECT_EQ(sysfs(file), "1\n");
	EXPECT_EQ(phydev->state, PHY_READY);
	phy_detach(phydev);
	EXPECT_FALSE(sysfs_exists(file));
}

TEST_F(PhyAttach, the_no_interrupt_flag_polls_a_phy_the_bus_gives_a_line)
{
	for (bool no_irq : {false, true}) {
		SCOPED_TRACE(no_irq);
		single_phy p("irq-0", 0x00228890);
		// The line has to be in the bus table before the start, because the PHY takes its
		// interrupt from there when it is created.
		p.sim.bus->irq[1] = 42;
		struct phy_device *phydev = p.start();
		ASSERT_NE(phydev, nullptr);
		ASSERT_EQ(phydev->irq, 42);
		ASSERT_EQ(phy_attach_direct(dev, phydev, no_irq ? PHY_F_NO_IRQ : 0, PHY_INTERFACE_MODE_GMII), 0);
		// The flag overrides a line that was valid a moment ago. The pass without it proves that
		// attaching alone does not lead to polling.
		EXPECT_EQ(phydev->irq, no_irq ? PHY_POLL : 42);
		phy_detach(phydev);
	}
}

TEST_F(PhyAttach, wake_on_lan_keeps_the_phy_powered_unless_the_driver_says_otherwise)
{
	single_phy p("wol-0", 0x00228890);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	struct {
		int wolopts;
		u32 flags;
		int suspend_result, suspends;
	} cases[] = {
		{0, 0, 0, 1},
		{0x20 /* magic packet */, 0, -EBUSY, 0},
		{0x20 /* magic packet */, PHY_ALWAYS_CALL_SUSPEND, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.wolopts << " " << c.flags);
		attach_driver::wolopts = c.wolopts;
		ad.t.drv.flags = c.flags;
		ASSERT_EQ(phy_attach_direct(dev, phydev, 0, PHY_INTERFACE_MODE_GMII), 0);
		// Cleared after the attach, so the count covers the detach alone.
		attach_driver::suspends = 0;
		phy_detach(phydev);
		EXPECT_EQ(attach_driver::suspends, c.suspends) << "at detach";
		// Detach may have left the PHY marked as suspended. Clearing the mark makes the direct
		// call below depend on the wake option and not on what came before.
		phydev->suspended = 0;
		EXPECT_EQ(phy_suspend(phydev), c.suspend_result);
		phydev->suspended = 0;
	}
	ad.t.drv.flags = 0;
}

TEST_F(PhyAttach, package_members_share_one_record)
{
	mdio_sim_bus sim("pkg-0");
	for (int a : {4, 5, 6})
		sim.add(a, 0x00228890);
	// A set bit hides an address. 0x70 is bits 4, 5 and 6, so its complement leaves just the three
	// members to be probed.
	sim.bus->phy_mask = ~0x70u;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct phy_device *a = mdiobus_get_phy(sim.bus, 4), *b = mdiobus_get_phy(sim.bus, 5),
			  *c = mdiobus_get_phy(sim.bus, 6);
	ASSERT_TRUE(a && b && c);

	// The first join creates the record, with 16 private bytes, and files it on the bus under the
	// base address 4. Later joins find it there and must ask for the same size or for 0.
	EXPECT_EQ(phy_package_join(a, 4, 16), 0);
	EXPECT_EQ(phy_package_join(b, 4, 8), -EINVAL) << "another size";
	EXPECT_EQ(b->shared, nullptr);
	EXPECT_EQ(phy_package_join(b, 4, 0), 0) << "size 0 joins whatever is there";
	EXPECT_EQ(b->shared, a->shared);
	EXPECT_EQ(a->shared->priv_size, 16u);
	// A base address has to be one the bus can hold, and 32 is one past the last.
	EXPECT_EQ(phy_package_join(c, 32, 0), -EINVAL);

	// A device-managed join leaves when the driver lets go of the PHY.
	ASSERT_NE(c->mdio.dev.driver, nullptr);
	EXPECT_EQ(devm_phy_package_join(&c->mdio.dev, c, 4, 16), 0);
	// One count for each of a, b and c. Releasing the driver of c takes it to 2 without an
	// explicit leave.
	EXPECT_EQ(refcount_read(&a->shared->refcnt), 3u);
	device_release_driver(&c->mdio.dev);
	EXPECT_EQ(c->shared, nullptr);
	EXPECT_EQ(refcount_read(&a->shared->refcnt), 2u);

	phy_package_leave(a);
	// The record has to outlive the member that created it, because b still points to it.
	EXPECT_EQ(sim.bus->shared[4], b->shared) << "one member is left";
	phy_package_leave(b);
	EXPECT_EQ(sim.bus->shared[4], nullptr) << "the last leave freed the record";
	EXPECT_EQ(b->shared, nullptr);
}

TEST_F(PhyAttach, internal_delays_pick_the_nearest_entry)
{
	single_phy p("delay-0", 0x00228890);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	// Ascending, as the lookup needs. A case's size cuts the table short: with 4 the last entry is
	// 800 and a delay of 900 falls outside, with 5 it is found at index 4.
	static const int table[] = {200, 400, 600, 800, 900};
	// The result is an index into the table: 450 is 50 from 400 and 150 from 600, so it gives 1,
	// while 500 lies halfway and takes the higher entry, 2. With size 0 there is nothing to index
	// and the delay itself, 400, comes back. The rx flag picks the direction, and /delay-900
	// differs between the two.
	struct {
		const char *node;
		bool rx;
		int size;
		int result;
		const char *message;
	} cases[] = {
		{"/delay-100", true, 5, -EINVAL, "Delay 100 is out of range\n"},
		{"/delay-900", true, 4, -EINVAL, "Delay 900 is out of range\n"},
		{"/delay-900", true, 5, 4},
		{"/delay-900", false, 5, 3},
		{"/delay-400", true, 5, 1},
		{"/delay-450", true, 5, 1},
		{"/delay-500", true, 5, 2},
		{"/delay-400", true, 0, 400},
		{"/delay-none", true, 5, -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.node << " rx " << c.rx << " size " << c.size);
		// Otherwise the message of an earlier case could satisfy the check of a later one.
		log.clear();
		struct device d = {};
		device_initialize(&d);
		// The device is on the stack, so its release frees nothing. The driver core still expects
		// the callback when the last reference is dropped.
		d.release = [](struct device *) {};
		device_set_node(&d, of_fwnode_handle(oftest::node_at(c.node)));
		EXPECT_EQ(phy_get_internal_delay(phydev, &d, table, c.size, c.rx), c.result);
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << log.joined();
		put_device(&d);
	}

	// Without a property or a table the interface mode answers.
	struct device d = {};
	device_initialize(&d);
	d.release = [](struct device *) {};
	device_set_node(&d, of_fwnode_handle(oftest::node_at("/delay-none")));
	phydev->interface = PHY_INTERFACE_MODE_RGMII_RXID;
	// The answer is now a yes or no for one direction: RXID asks for the delay on receive, giving
	// 1 and 0, and ID asks for both, so transmit turns to 1.
	EXPECT_EQ(phy_get_internal_delay(phydev, &d, nullptr, 0, true), 1);
	EXPECT_EQ(phy_get_internal_delay(phydev, &d, nullptr, 0, false), 0);
	phydev->interface = PHY_INTERFACE_MODE_RGMII_ID;
	EXPECT_EQ(phy_get_internal_delay(phydev, &d, nullptr, 0, false), 1);
	put_device(&d);
}

} // namespace
