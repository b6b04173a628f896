// Fixed links: the emulated register file, the fixed bus "fixed-0" and its
// pseudo PHYs (address allocation, the carrier forced down, the link
// taken from a GPIO), and fixed links parsed from device-tree nodes.
#include "drivers/of/of_test.h"
#include "phy_test.h"
#include "support/kwarn.h"

#include <zelvo/etherdevice.h>
#include <zelvo/of_mdio.h>
#include <zelvo/phy_fixed.h>

using namespace phytest;

// Declared by hand because the suite runs the initializer itself, after one registration has been
// tried without the bus.
int fixed_mdio_bus_init(void);

namespace {

// The bus, the GPIO core and the device tree are set up once and shared by the tests, while each
// test gets its own GPIO chip. PHY addresses on the shared bus are handed out lowest first, so a
// test that expects address 0 relies on the tests before it having dropped their PHYs.
class FixedPhy : public PhyTest {
protected:
	// Also the marker that the one-time setup has run: while it is null, SetUpTestSuite does the
	// whole sequence, and afterwards it returns early.
	static inline oftest::Blob *blob;
	// What a registration got before the bus existed.
	static inline long before_bus;
	std::unique_ptr<fake_gpio> chip;

	// The order matters. The early registration has to come before fixed_mdio_bus_init(), or there
	// would be no refusal to record, and the blob is loaded last because a non-null blob ends any
	// later call at the guard.
	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		if (blob)
			return;
		ASSERT_EQ(gpio_core_start(), 0);
		// The fields are link, speed, duplex, pause and asymmetric pause, in that order, so this
		// is a 1000 Mbit/s full-duplex link that is up and has no pause.
		struct fixed_phy_status up = {1, 1000, 1, 0, 0};
		// Only the error code is kept, since the attempt yields no PHY to drop. The test of the
		// empty bus compares it with -EPROBE_DEFER.
		before_bus = PTR_ERR(fixed_phy_register(PHY_POLL, &up, nullptr));
		ASSERT_EQ(fixed_mdio_bus_init(), 0);
		blob = new oftest::Blob(oftest::load(DTB_FIXED_PHY));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		chip = std::make_unique<fake_gpio>("fixed-link", 8);
		chip->gc.base = -1;
		chip->gc.fwnode = of_fwnode_handle(oftest::node_at("/gpio@1000"));
		ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
	}
	void TearDown() override { gpiochip_remove(&chip->gc); }

	// Returns a borrowed pointer: the reference taken by the lookup is dropped at once. The
	// pointer stays usable because no test here unregisters the fixed bus.
	static struct mii_bus *fixed_bus()
	{
		struct mii_bus *bus = mdio_find_bus("fixed-0");
		if (bus)
			put_device(&bus->dev);
		return bus;
	}
	// Undoes fixed_phy_register(). Unregistering comes first because it still works on the device
	// that the second call gives up, so the pointer is dead afterwards.
	static void drop(struct phy_device *phydev)
	{
		fixed_phy_unregister(phydev);
		phy_device_free(phydev);
	}
	// Asks the emulated status register over the bus instead of looking at phydev->link, so each
	// call sees the current line, carrier and callback state. Use it only while the PHY is
	// registered: an address without a record reads 0xffff, which has the link bit set and would
	// count as up.
	static bool link_up(struct phy_device *phydev)
	{
		return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, MII_BMSR) & BMSR_LINK;
	}
};

TEST_F(FixedPhy, the_register_file_answers_the_worked_examples)
{
	const struct fixed_phy_status g_full = {1, 1000, 1, 0, 0}, f_full = {1, 100, 1, 0, 0},
				      t_half_down = {0, 10, 0, 0, 0}, t_half_pause = {1, 10, 0, 1, 1},
				      t_half_pause_down = {0, 10, 0, 1, 1};
	// The status value 0x012c is 0x0100 for extended status, 0x0020 for negotiation complete,
	// 0x0008 for able to negotiate and 0x0004 for link. At 100 full, 0x4000 replaces 0x0100 and
	// gives 0x402c. With the link down only 0x0008 is left and the partner register reads 0, even
	// if pause was asked for. Register 29 is the last one answered, 30 gives -1, and so do the two
	// MMD access registers below it.
	struct {
		const struct fixed_phy_status *st;
		int reg, value;
	} cases[] = {
		{&g_full, MII_BMSR, 0x012c},
		{&g_full, MII_LPA, 0},
		{&g_full, MII_STAT1000, 0x0800},
		{&g_full, MII_ESTATUS, 0x2000},
		{&f_full, MII_BMSR, 0x402c},
		{&f_full, MII_LPA, 0x0100},
		{&f_full, MII_STAT1000, 0},
		{&t_half_down, MII_BMSR, 0x0008},
		{&t_half_down, MII_LPA, 0},
		{&t_half_pause, MII_BMSR, 0x002c},
		{&t_half_pause, MII_LPA, 0x0020 | 0x0400 | 0x0800},
		{&t_half_pause_down, MII_LPA, 0},
		{&g_full, MII_BMCR, 0x1000},
		{&g_full, MII_PHYSID1, 0},
		{&g_full, MII_PHYSID2, 0},
		{&g_full, MII_ADVERTISE, 0xffff},
		{&g_full, MII_MMD_CTRL, -1},
		{&g_full, MII_MMD_DATA, -1},
		{&g_full, 29, 0xffff},
		{&g_full, 30, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.st->speed << (c.st->duplex ? "/full" : "/half") << " link "
						<< c.st->link << " register " << c.reg);
		EXPECT_EQ(swphy_read_reg(c.reg, c.st), c.value);
	}
}

TEST_F(FixedPhy, an_unknown_speed_is_refused_with_link_and_reads_0_without)
{
	// The speed 2500 is outside the emulated set. With the link up this is an error, both for the
	// validation alone and for a registration.
	struct fixed_phy_status fast = {1, 2500, 1, 0, 0};
	EXPECT_EQ(swphy_validate_state(&fast), -EINVAL);
	EXPECT_TRUE(logged("swphy: unknown speed\n"));
	struct phy_device *refused = fixed_phy_register(PHY_POLL, &fast, nullptr);
	EXPECT_EQ(PTR_ERR(refused), -EINVAL);

	// Emptied so that the check for a missing message below cannot be misled by the one logged
	// above.
	log.clear();
	fast.link = 0;
	EXPECT_EQ(swphy_validate_state(&fast), 0);
	EXPECT_FALSE(logged("swphy: unknown speed"));
	// Register 29 reads 0xffff at a known speed but 0 here, so the unknown speed decides before
	// the register number does. Clearing the log in each round shows that every one of the reads
	// warns, not just the first.
	for (int reg : {0, 1, 29}) {
		log.clear();
		EXPECT_EQ(swphy_read_reg(reg, &fast), 0) << reg;
		EXPECT_TRUE(logged("WARNING")) << reg;
	}
	// The refused registration gave its address back.
	struct phy_device *phydev = fixed_phy_register(PHY_POLL, &fast, nullptr);
	ASSERT_FALSE(IS_ERR(phydev));
	EXPECT_EQ(phydev->mdio.addr, 0);
	drop(phydev);
}

TEST_F(FixedPhy, the_bus_starts_empty_and_registrations_before_it_wait)
{
	EXPECT_EQ(before_bus, -EPROBE_DEFER);
	// This holds only if the other tests have removed their PHYs, since the bus is shared by the
	// whole suite.
	struct mii_bus *bus = fixed_bus();
	ASSERT_NE(bus, nullptr);
	EXPECT_STREQ(bus->name, "Fixed MDIO Bus");
	// With all mask bits set, registering the bus probes no address, so its PHYs come only from
	// explicit registrations.
	EXPECT_EQ(bus->phy_mask, 0xffffffffu);
	EXPECT_TRUE(sysfs_exists("/class/mdio_bus/fixed-0"));
	EXPECT_TRUE(sysfs_exists("/devices/platform/Fixed MDIO bus.0/mdio_bus/fixed-0"));
	for (int a = 0; a < PHY_MAX_ADDR; a++)
		EXPECT_EQ(mdiobus_get_phy(bus, a), nullptr) << a;
}

TEST_F(FixedPhy, a_registered_phy_reads_its_status_and_ignores_writes)
{
	struct fixed_phy_status st = {1, 1000, 1, 1, 0};
	struct phy_device *phydev = fixed_phy_register(PHY_POLL, &st, nullptr);
	ASSERT_FALSE(IS_ERR(phydev));
	EXPECT_EQ(phydev->mdio.bus, fixed_bus());
	EXPECT_EQ(phydev->mdio.addr, 0) << "the lowest free address";
	// The identifier is 0 because both emulated identifier registers read 0, as the register table
	// test shows.
	EXPECT_EQ(phydev->phy_id, 0u);
	EXPECT_TRUE(phydev->is_pseudo_fixed_link);
	EXPECT_EQ(phydev->speed, 1000);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(phydev->pause, 1);
	EXPECT_EQ(sysfs("/class/mdio_bus/fixed-0/fixed-0:00/phy_id"), "0x00000000\n");
	// A 1000 Mbit/s link also supports the slower modes, in both duplexes, which is why 10 half is
	// advertised although the link runs at 1000 full.
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->supported));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_10baseT_Half, phydev->advertising));

	// Saved now because the last check reads the bus after the PHY that points to it has been
	// freed.
	struct mii_bus *bus = phydev->mdio.bus;
	EXPECT_EQ(mdiobus_read(bus, 0, MII_BMSR), 0x012c);
	// At 1000 Mbit/s the partner register carries only the pause bit, 0x0400. The speed itself is
	// reported in the 1000BASE-T status register.
	EXPECT_EQ(mdiobus_read(bus, 0, MII_LPA), 0x0400);
	EXPECT_EQ(mdiobus_read(bus, 0, MII_ADVERTISE), 0xffff);
	EXPECT_EQ(mdiobus_write(bus, 0, MII_ADVERTISE, 0x01e1), 0);
	EXPECT_EQ(mdiobus_read(bus, 0, MII_ADVERTISE), 0xffff) << "writes are ignored";
	EXPECT_EQ(mdiobus_read(bus, 7, MII_BMSR), 0xffff) << "no record there";

	// A slower link supports no more than its speed.
	struct fixed_phy_status slow = {1, 100, 0, 0, 0};
	struct phy_device *second = fixed_phy_register(PHY_POLL, &slow, nullptr);
	ASSERT_FALSE(IS_ERR(second));
	EXPECT_EQ(second->mdio.addr, 1);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Half, second->supported));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Half, second->supported));
	drop(phydev);
	drop(second);
	EXPECT_EQ(mdiobus_read(bus, 0, MII_BMSR), 0xffff) << "the record went with the PHY";
}

TEST_F(FixedPhy, the_33rd_phy_finds_no_address)
{
	struct fixed_phy_status st = {1, 100, 1, 0, 0};
	std::vector<struct phy_device *> phys;
	// Takes each address in turn, which works only if the bus is empty at the start. The checks on
	// the address prove that the lowest free one is picked each time.
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		struct phy_device *phydev = fixed_phy_register(PHY_POLL, &st, nullptr);
		ASSERT_FALSE(IS_ERR(phydev)) << i;
		EXPECT_EQ(phydev->mdio.addr, i);
		phys.push_back(phydev);
	}
	EXPECT_TRUE(IS_ERR(fixed_phy_register(PHY_POLL, &st, nullptr)));
	// A freed address in the middle is the next one handed out.
	drop(phys[5]);
	struct phy_device *again = fixed_phy_register(PHY_POLL, &st, nullptr);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(again->mdio.addr, 5);
	// Put back in the slot of the PHY that was dropped, so the final loop drops each live PHY once
	// and never the freed one.
	phys[5] = again;
	for (auto *p : phys)
		drop(p);
}

TEST_F(FixedPhy, a_forced_down_carrier_wins_over_the_link_line)
{
	chip->pad = 1u << 3;
	struct gpio_desc *line = fwnode_gpiod_get_index(of_fwnode_handle(oftest::node_at("/mac-gpio/fixed-link")), "link",
						       0, GPIOD_INPUT, "fixed");
	ASSERT_FALSE(IS_ERR(line));
	struct fixed_phy_status st = {1, 1000, 1, 0, 0};
	// The registration takes over the line. The test never releases it itself, and the flag check
	// at the end proves that unregistering did.
	struct phy_device *phydev = fixed_phy_register_with_gpiod(PHY_POLL, &st, line);
	ASSERT_FALSE(IS_ERR(phydev));
	// The network device is needed only as the handle through which fixed_phy_change_carrier()
	// reaches its PHY, so phydev is simply assigned.
	struct net_device *dev = alloc_etherdev(0);
	ASSERT_NE(dev, nullptr);
	dev->phydev = phydev;

	EXPECT_TRUE(link_up(phydev));
	chip->pad = 0;
	EXPECT_FALSE(link_up(phydev)) << "the line went down";
	chip->pad = 1u << 3;
	EXPECT_TRUE(link_up(phydev));
	// Forcing the carrier down masks the line, which is still high. Setting the carrier to true
	// does not force the link up but lets the line decide again.
	EXPECT_EQ(fixed_phy_change_carrier(dev, false), 0);
	EXPECT_FALSE(link_up(phydev)) << "the line still says up";
	EXPECT_EQ(fixed_phy_change_carrier(dev, true), 0);
	EXPECT_TRUE(link_up(phydev));

	dev->phydev = nullptr;
	EXPECT_EQ(fixed_phy_change_carrier(dev, false), -EINVAL);
	// An ordinary PHY on another bus, to show that having a PHY is not enough: the carrier call
	// also refuses one that is not on a fixed link.
	single_phy other("notfixed-0", 0x01410cc2);
	dev->phydev = other.start();
	ASSERT_NE(dev->phydev, nullptr);
	EXPECT_EQ(fixed_phy_change_carrier(dev, false), -EINVAL) << "not a fixed PHY";
	dev->phydev = nullptr;
	free_netdev(dev);
	// The record owned the line: unregistering released it.
	drop(phydev);
	EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &gpiochip_get_desc(&chip->gc, 3)->flags));
}

TEST_F(FixedPhy, a_link_update_callback_sets_the_status_before_each_read)
{
	struct fixed_phy_status st = {1, 1000, 1, 0, 0};
	struct phy_device *phydev = fixed_phy_register(PHY_POLL, &st, nullptr);
	ASSERT_FALSE(IS_ERR(phydev));
	// Static because the callback is a lambda without captures, converted to a plain function
	// pointer. The reset on the next line keeps a repeated run from starting with an old count.
	static int calls;
	calls = 0;
	EXPECT_EQ(fixed_phy_set_link_update(nullptr, nullptr), -EINVAL);
	EXPECT_EQ(fixed_phy_set_link_update(phydev, [](struct net_device *, struct fixed_phy_status *s) {
			  calls++;
			  s->speed = 100;
			  return 0;
		  }),
		  0);
	// The callback has lowered the speed from 1000 to 100 before the register is computed, so the
	// value is 0x402c where the registered status would give 0x012c. One register read makes
	// exactly one callback.
	EXPECT_EQ(mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, MII_BMSR), 0x402c);
	EXPECT_EQ(calls, 1);
	drop(phydev);
}

TEST_F(FixedPhy, device_tree_nodes_describe_fixed_links)
{
	// Reading registers for a link that is down at an unknown speed warns, and the /mac-inband row
	// is such a link with speed 0.
	ktest_expect_warning("drivers/net/phy/swphy.cpp:");
	// Rows that expect an error leave the remaining fields zero, and the loop skips those checks.
	// Being recognised and being usable are separate: /mac-nospeed counts as a fixed link yet
	// fails with -EINVAL, while /mac-short is not recognised at all.
	struct {
		const char *path;
		bool fixed;
		int err, speed, duplex, pause, asym_pause, link;
	} cases[] = {
		{"/mac-child", true, 0, 100, 1, 1, 0, 1},
		{"/mac-old", true, 0, 1000, 1, 0, 1, 1},
		{"/mac-inband", true, 0, 0, 0, 0, 0, 0},
		{"/mac-nospeed", true, -EINVAL},
		{"/mac-short", false, -ENODEV},
		{"/mac-none", false, -ENODEV},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		struct device_node *np = oftest::node_at(c.path);
		ASSERT_NE(np, nullptr);
		EXPECT_EQ(of_phy_is_fixed_link(np), c.fixed);
		ASSERT_EQ(of_phy_register_fixed_link(np), c.err);
		// Looked up even after a failed registration, to show that no PHY is left attached to the
		// node.
		struct phy_device *phydev = of_phy_find_device(np);
		if (c.err) {
			EXPECT_EQ(phydev, nullptr);
			continue;
		}
		ASSERT_NE(phydev, nullptr);
		// Drops the reference from the lookup. The registration keeps the PHY alive until the node
		// is deregistered below, after which the pointer is not used again.
		put_device(&phydev->mdio.dev);
		// A link that is down reports an unknown speed whatever the node says, so duplex and pause
		// are compared only for links that are up.
		EXPECT_EQ(phydev->speed, c.link ? c.speed : SPEED_UNKNOWN);
		EXPECT_EQ(phydev->link, c.link);
		if (c.link) {
			EXPECT_EQ(phydev->duplex, c.duplex);
			EXPECT_EQ(phydev->pause, c.pause);
			EXPECT_EQ(phydev->asym_pause, c.asym_pause);
		}
		EXPECT_EQ(link_up(phydev), (bool)c.link);
		of_phy_deregister_fixed_link(np);
		EXPECT_EQ(of_phy_find_device(np), nullptr);
	}
}

TEST_F(FixedPhy, a_fixed_link_child_with_a_link_line_follows_it)
{
	struct device_node *np = oftest::node_at("/mac-gpio");
	// Low before the registration, so the PHY starts with its link down and the later rise must
	// come from the line.
	chip->pad = 0;
	ASSERT_EQ(of_phy_register_fixed_link(np), 0);
	struct phy_device *phydev = of_phy_find_device(np);
	ASSERT_NE(phydev, nullptr);
	put_device(&phydev->mdio.dev);
	EXPECT_TRUE(test_bit(GPIOD_FL_REQUESTED, &gpiochip_get_desc(&chip->gc, 3)->flags));
	EXPECT_FALSE(link_up(phydev));
	chip->pad = 1u << 3;
	EXPECT_TRUE(link_up(phydev));
	EXPECT_EQ(mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, MII_STAT1000), 0x0800);
	// Deregistering by node must also free the GPIO line that the registration requested, or the
	// flag checked next would stay set.
	of_phy_deregister_fixed_link(np);
	EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &gpiochip_get_desc(&chip->gc, 3)->flags));
}

} // namespace
