// PHY devices on the register model: identities of both clauses, the
// driver-module request, driver registration and binding, fix-ups,
// probing with its defaults and device-tree limits, LEDs from the device
// tree, removal, the sysfs files and the library's start-up.
#include "drivers/of/of_test.h"
#include "phy_test.h"
#include "support/kwarn.h"

#include <zelvo/of.h>
#include <zelvo/phylib_stubs.h>

using namespace phytest;

namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own, apart from
// the device-tree tests below.
class PhyDevice : public PhyTest {};

// Joins the names of the set link modes with single spaces, walking the bits upwards. The order
// therefore follows the mode numbers and not the order in which modes were set, and expected
// strings must be written that way. An empty mask gives an empty string.
std::string bits(const unsigned long *modes)
{
	std::string s;
	for (unsigned int i = 0; i < LINK_MODE_NBITS; i++)
		if (linkmode_test_bit(i, modes))
			s += std::string(s.empty() ? "" : " ") + link_mode_names[i];
	return s;
}

TEST_F(PhyDevice, identities_of_both_clauses)
{
	// Fields a row leaves out are zero or empty, so the error rows stop at the error. The two
	// all-ones rows mark the edge of the "nothing there" check: 0x1fffffff has its low 29 bits all
	// set and counts as absent, while 0x1ffffffe misses bit 0 and is a valid identifier.
	struct {
		const char *what;
		// The first flag is handed to the simulated bus, the second to get_phy_device(). They
		// differ in the rows where a clause-22 lookup on a clause-45 bus finds identifier 0 and
		// has to try the other clause.
		bool c45_bus, ask_c45;
		std::function<void(mdio_phy_model &)> setup;
		int err;
		bool is_c45;
		u32 phy_id;
		// Expected identity by MMD number. Only the MMDs listed are compared, and 0xffffffff
		// stands for an MMD without an identity.
		std::map<int, u32> ids;
	} cases[] = {
		{"nothing answers", false, false, [](mdio_phy_model &m) { m.set_id(0xffffffff); }, -ENODEV},
		{"low 29 bits all ones", false, false, [](mdio_phy_model &m) { m.set_id(0x1fffffff); }, -ENODEV},
		{"one bit short of all ones", false, false, [](mdio_phy_model &m) { m.set_id(0x1ffffffe); }, 0, false,
		 0x1ffffffe},
		{"read error -5 is nothing there", false, false,
		 [](mdio_phy_model &m) { m.fault = [](bool, int, u32) { return -EIO; }; }, -ENODEV},
		{"another read error is -5", false, false,
		 [](mdio_phy_model &m) { m.fault = [](bool, int, u32) { return -EBUSY; }; }, -EIO},
		{"identifier 0 with a clause-45 identity", true, false,
		 [](mdio_phy_model &m) { m.c45_package(0x0000008b, {{1, 0x01410cc2}, {7, 0x01410cc3}}); }, 0, true, 0,
		 {{1, 0x01410cc2}, {7, 0x01410cc3}, {3, 0xffffffff}}},
		{"identifier 0 without one", true, false, [](mdio_phy_model &) {}, 0, false, 0},
		{"identifier 0 on a clause-22 bus", false, false,
		 [](mdio_phy_model &m) { m.c45_package(0x0000008b, {{1, 0x01410cc2}}); }, 0, false, 0},
		{"vendor MMD that does not say present", true, true,
		 [](mdio_phy_model &m) {
			 // 0x40000002 has bits 1 and 30 set, so the package announces MMD 1 and the vendor MMD
			 // 30.
			 m.c45_package(0x40000002, {{1, 0x002b0980}, {30, 0x12345678}});
			 // Must follow c45_package(), as it replaces the status of MMD 30. The top two bits
			 // have to read 10 for a device that is present; 0x4000 gives 01, so the identity
			 // 0x12345678 is not taken although the package lists the MMD.
			 m.mmd_reg(30, MDIO_STAT2) = 0x4000;
		 },
		 0, true, 0, {{1, 0x002b0980}, {30, 0xffffffff}}},
		{"vendor MMD that does", true, true,
		 [](mdio_phy_model &m) { m.c45_package(0x40000002, {{1, 0x002b0980}, {30, 0x12345678}}); }, 0, true, 0,
		 {{1, 0x002b0980}, {30, 0x12345678}}},
		{"package only at MMD 0", true, true,
		 [](mdio_phy_model &m) {
			 m.c45 = true;
			 // Registers that are not set explicitly read as all ones, so MMD 1 and the others
			 // offer no usable package and the search has to go on to MMD 0.
			 m.mmd_default = 0xffff;
			 // Bit 1 alone: MMD 1 is the one device in the package. Its two identifier halves
			 // below, 0x0022 and 0x1620, combine to 0x00221620.
			 m.mmd_reg(0, MDIO_DEVS1) = 0x0002;
			 m.mmd_reg(0, MDIO_DEVS2) = 0;
			 m.mmd_reg(1, MDIO_DEVID1) = 0x0022;
			 m.mmd_reg(1, MDIO_DEVID2) = 0x1620;
		 },
		 0, true, 0, {{1, 0x00221620}}},
		{"no clause-45 package anywhere", true, true, [](mdio_phy_model &m) { m.c45 = true, m.mmd_default = 0xffff; },
		 -ENODEV},
		{"a failed package read is -5", true, true,
		 [](mdio_phy_model &m) {
			 m.c45_package(0x0000008b, {{1, 0x01410cc2}});
			 // Fails a single read, the second package register of MMD 1, and leaves the rest
			 // working. The model answers -EBUSY but the caller must see -EIO, which shows that
			 // the lookup replaces the bus error by its own.
			 m.fault = [](bool write, int devad, u32 reg) {
				 return !write && devad == 1 && reg == MDIO_DEVS2 ? -EBUSY : 0;
			 };
		 },
		 -EIO},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A bus per row keeps the registers and the injected fault of one case out of the next.
		mdio_sim_bus sim("ident-0", true, c.c45_bus);
		c.setup(sim.add(4));
		// With every address masked, registration does not scan, so the call to get_phy_device()
		// below is what looks up the identity and its result can be checked directly.
		sim.bus->phy_mask = 0xffffffff;
		ASSERT_EQ(mdiobus_register(sim.bus), 0);
		struct phy_device *phydev = get_phy_device(sim.bus, 4, c.ask_c45);
		// On failure the pointer carries an error code and there is no device to free, so the row
		// ends here.
		if (c.err) {
			EXPECT_EQ(PTR_ERR(phydev), c.err);
			continue;
		}
		ASSERT_FALSE(IS_ERR(phydev)) << PTR_ERR(phydev);
		EXPECT_EQ((bool)phydev->is_c45, c.is_c45);
		EXPECT_EQ(phydev->phy_id, c.phy_id);
		for (auto [mmd, id] : c.ids)
			EXPECT_EQ(phydev->c45_ids.device_ids[mmd], id) << mmd;
		// The device was created but never registered, so freeing it is enough and no removal
		// comes first.
		phy_device_free(phydev);
	}
}

TEST_F(PhyDevice, creation_asks_for_a_module_per_identity)
{
	mdio_sim_bus sim("alias-0", true, true);
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);

	// The identifier is given directly, so no PHY model is needed at address 3.
	struct phy_device *phydev = phy_device_create(sim.bus, 3, 0x001cc916, false, nullptr);
	ASSERT_FALSE(IS_ERR(phydev));
	// The module alias spells the identifier as 32 binary digits, highest bit first: 0x001cc916
	// ends in ...1001 0001 0110, its last three hex digits.
	EXPECT_EQ(phy_module_requests, (std::vector<std::string>{"mdio:00000000000111001100100100010110"}));
	EXPECT_STREQ(phydev_name(phydev), "alias-0:03");
	EXPECT_EQ(phydev->speed, PHY_SPEED_UNKNOWN);
	EXPECT_EQ(phydev->duplex, DUPLEX_UNKNOWN);
	EXPECT_EQ(phydev->interface, PHY_INTERFACE_MODE_GMII);
	// A negative value cannot be mistaken for register contents, so "not read yet" stays distinct
	// from a register that reads 0.
	EXPECT_EQ(phydev->pma_extable, -ENODATA);
	EXPECT_EQ(phydev->state, PHY_DOWN);
	EXPECT_TRUE(phydev->autoneg);
	phy_device_free(phydev);

	// A clause-45 device asks once per known MMD identity, in MMD order.
	struct phy_c45_device_ids ids;
	// All ones marks an MMD as having no identity. Without this fill the uninitialised entries
	// could cause requests of their own.
	for (u32 &id : ids.device_ids)
		id = 0xffffffff;
	// MMD 7 is filled before MMD 1, yet the request for MMD 1 must come first, so the order
	// expected below can only come from walking the table.
	ids.device_ids[7] = 0x00000002;
	ids.device_ids[1] = 0x80000001;
	// The list is shared by all creations and still holds the clause-22 request from above.
	phy_module_requests.clear();
	phydev = phy_device_create(sim.bus, 3, 0, true, &ids);
	ASSERT_FALSE(IS_ERR(phydev));
	EXPECT_EQ(phy_module_requests, (std::vector<std::string>{"mdio:10000000000000000000000000000001",
								  "mdio:00000000000000000000000000000010"}));
	phy_device_free(phydev);

	// A module that does not exist is no error; another failure is.
	phy_module_request_result = -ENOENT;
	phydev = phy_device_create(sim.bus, 3, 0x001cc916, false, nullptr);
	ASSERT_FALSE(IS_ERR(phydev));
	phy_device_free(phydev);
	phy_module_requests.clear();
	phy_module_request_result = -EIO;
	// The same two identities as before, but now the request for MMD 1 fails. The creation gives
	// back an error pointer, so there is nothing to free.
	EXPECT_EQ(PTR_ERR(phy_device_create(sim.bus, 3, 0, true, &ids)), -EIO);
	EXPECT_EQ(phy_module_requests.size(), 1u) << "the first failure stops the requests";
	EXPECT_TRUE(logged("error -5 loading PHY driver module for ID 0x80000001"));
}

TEST_F(PhyDevice, the_first_registered_driver_of_an_identifier_binds)
{
	// Both drivers match 0x002b0980: under the mask 0xffff0000 it becomes 0x002b0000, the
	// identifier of the first, and the second names it in full. The closer match gains nothing;
	// the order of registration decides.
	test_phy_driver first("first", 0x002b0000, 0xffff0000), second("second", 0x002b0980);
	ASSERT_EQ(phy_driver_register(&first.drv, THIS_MODULE), 0);
	ASSERT_EQ(phy_driver_register(&second.drv, THIS_MODULE), 0);

	single_phy p("bind-0", 0x002b0980);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	EXPECT_EQ(phydev->drv, &first.drv);
	EXPECT_EQ(first.probes, 1);
	EXPECT_EQ(second.probes, 0);
	EXPECT_FALSE(phy_driver_is_genphy(phydev));
	EXPECT_FALSE(phy_driver_is_genphy_10g(phydev));

	// Unregistering unbinds the PHY, which runs the driver's remove and clears drv. The PHY itself
	// stays registered and without a driver, so the attach below has to be asked for.
	phy_driver_unregister(&first.drv);
	EXPECT_EQ(first.removes, 1);
	EXPECT_EQ(phydev->drv, nullptr);
	EXPECT_EQ(phydev->state, PHY_DOWN);
	// device_attach() returns 1 when a driver was bound, 0 when none matched.
	EXPECT_EQ(device_attach(&phydev->mdio.dev), 1);
	EXPECT_EQ(phydev->drv, &second.drv) << "then the next one";
	// The driver objects live on this stack frame, so they must be off the bus before the test
	// returns.
	phy_driver_unregister(&second.drv);
}

TEST_F(PhyDevice, a_clause_45_phy_binds_by_the_identity_of_its_first_mmd)
{
	test_phy_driver pma("pma", 0x03a29410);
	ASSERT_EQ(phy_driver_register(&pma.drv, THIS_MODULE), 0);
	mdio_sim_bus sim("c45bind-0", true, true);
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);

	struct phy_c45_device_ids ids;
	for (u32 &id : ids.device_ids)
		id = 0xffffffff;
	// The clause-22 identifier passed below is 0, so this entry is the only thing the driver can
	// match.
	ids.device_ids[1] = 0x03a29410;
	struct phy_device *phydev = phy_device_create(sim.bus, 3, 0, true, &ids);
	ASSERT_FALSE(IS_ERR(phydev));
	// Registering the device also binds a matching driver, so the checks can follow directly.
	ASSERT_EQ(phy_device_register(phydev), 0);
	EXPECT_EQ(phydev->drv, &pma.drv);
	EXPECT_EQ(pma.probes, 1);
	// Removal comes before freeing: it unbinds the driver and takes the device off the bus while
	// the structure still exists.
	phy_device_remove(phydev);
	phy_device_free(phydev);
	phy_driver_unregister(&pma.drv);
}

TEST_F(PhyDevice, drivers_must_not_carry_both_feature_forms_nor_a_device_tree_table)
{
	// Both refusals below warn from this source file, so the warning is announced before the first
	// registration.
	ktest_expect_warning("drivers/net/phy/phy_device.cpp:");
	// The empty entry ends the table. Its contents do not matter here, since having a table at all
	// is what gets the driver refused.
	static const struct of_device_id table[] = {{.compatible = "test,phy"}, {}};
	test_phy_driver both("both", 0x11110000), dt("dt", 0x11110001);
	both.drv.features = phy_basic_features;
	both.drv.get_features = genphy_read_abilities;
	EXPECT_EQ(phy_driver_register(&both.drv, THIS_MODULE), -EINVAL);
	EXPECT_TRUE(logged("libphy: both: features and get_features must not both be set"));
	dt.drv.mdiodrv.driver.of_match_table = table;
	EXPECT_EQ(phy_driver_register(&dt.drv, THIS_MODULE), -EINVAL);
	EXPECT_TRUE(logged("dt: driver must not provide a DT match table"));
	// A refused driver must leave nothing behind: its name cannot be found on the bus.
	EXPECT_EQ(driver_find("both", &mdio_bus_type), nullptr);
	EXPECT_EQ(driver_find("dt", &mdio_bus_type), nullptr);
}

TEST_F(PhyDevice, a_failing_driver_in_an_array_unregisters_the_earlier_ones_in_reverse)
{
	ktest_expect_warning("drivers/net/phy/phy_device.cpp:");
	mdio_sim_bus sim("array-0");
	// Both PHYs exist before the drivers do, so registering the array binds them at once and the
	// rollback has bound devices to release.
	sim.add(1, 0x22220001);
	sim.add(2, 0x22220002);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);

	std::vector<std::string> order;
	test_phy_driver a("array-a", 0x22220001), b("array-b", 0x22220002), bad("array-bad", 0x22220003);
	a.order = b.order = &order;
	a.tag = "a";
	b.tag = "b";
	// Setting both feature forms makes the third entry the one that is refused, after the first
	// two have been registered.
	bad.drv.features = phy_basic_features;
	bad.drv.get_features = genphy_read_abilities;
	struct phy_driver drivers[3] = {a.drv, b.drv, bad.drv};
	// The copies in the array are the registered drivers; their callbacks
	// find the counters through the originals.
	drivers[0].remove = drivers[1].remove = [](struct phy_device *phydev) {
		// A lambda used as a plain function pointer captures nothing, so the list travels in priv.
		// The driver pointer is still set while remove runs, which is what makes the name
		// available here.
		static_cast<std::vector<std::string> *>(phydev->priv)->push_back(phydev->drv->name);
	};
	// The copied entries are not part of a test_phy_driver object, so they get a probe that needs
	// nothing around them.
	drivers[0].probe = drivers[1].probe = [](struct phy_device *) { return 0; };
	// Has to be in place before the array is registered, because probing and removal both happen
	// inside that one call.
	mdiobus_get_phy(sim.bus, 1)->priv = &order;
	mdiobus_get_phy(sim.bus, 2)->priv = &order;

	// The error of the failing entry is returned. The entries before it are undone from the last
	// to the first, hence array-b ahead of array-a in the list.
	EXPECT_EQ(phy_drivers_register(drivers, 3, THIS_MODULE), -EINVAL);
	EXPECT_EQ(order, (std::vector<std::string>{"array-b", "array-a"}));
	EXPECT_EQ(driver_find("array-a", &mdio_bus_type), nullptr);
	EXPECT_EQ(driver_find("array-b", &mdio_bus_type), nullptr);
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 1)->drv, nullptr);
}

int fixup_runs;
// The comma expression counts the run and still returns 0; returning the count would make the
// fix-up look failed.
int count_fixup(struct phy_device *) { return ++fixup_runs, 0; }
int failing_fixup(struct phy_device *) { return -EIO; }

TEST_F(PhyDevice, fixups_run_for_the_phys_they_name)
{
	fixup_runs = 0;
	// Fix-ups run while a PHY is being registered, so all three are put in place before the bus.
	ASSERT_EQ(phy_register_fixup_for_uid(PHY_ANY_UID, 0xffffffff, count_fixup), 0);
	ASSERT_EQ(phy_register_fixup_for_uid(0x33330010, 0xfffffff0, count_fixup), 0);
	ASSERT_EQ(phy_register_fixup_for_id("fixup-0:02", count_fixup), 0);
	mdio_sim_bus sim("fixup-0");
	// 0x3333001f under the mask 0xfffffff0 is 0x33330010, so this PHY gets the masked fix-up as
	// well as the general one. 0x33330020 keeps its 2 under the mask and gets only the general
	// one.
	sim.add(1, 0x3333001f);
	sim.add(2, 0x44440000);
	sim.add(3, 0x33330020);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	EXPECT_EQ(fixup_runs, 3 + 1 + 1) << "any PHY; the identifier under its mask; the named device";
	EXPECT_EQ(sysfs("/class/mdio_bus/fixup-0/fixup-0:01/phy_has_fixups"), "1\n");

	// The fix-ups are not tied to the bus or the PHYs and would also run for those of later tests,
	// so each is taken out again.
	EXPECT_EQ(phy_unregister_fixup_for_uid(PHY_ANY_UID, 0xffffffff), 0);
	EXPECT_EQ(phy_unregister_fixup_for_uid(0x33330017, 0xfffffff0), 0) << "equal under the mask";
	EXPECT_EQ(phy_unregister_fixup_for_id("fixup-0:02"), 0);
	// The entry went with the call before, so a second removal finds nothing to match.
	EXPECT_EQ(phy_unregister_fixup_for_id("fixup-0:02"), -ENODEV);
}

TEST_F(PhyDevice, a_failing_fixup_keeps_the_phy_out_and_in_reset)
{
	ResetLines lines({{"fixfail-0:01", 3}});
	ASSERT_EQ(phy_register_fixup_for_uid(0x55550000, 0xffff0000, failing_fixup), 0);
	single_phy p("fixfail-0", 0x55550001);
	EXPECT_EQ(p.start(), nullptr);
	EXPECT_TRUE(logged("failed to initialize"));
	EXPECT_TRUE(lines.driven_high(3)) << "held in reset again";
	// The whole history is compared and not just the final level, because "3=1" at the end would
	// look the same if the line had never been released.
	ASSERT_EQ(ResetLines::sets.size(), 3u);
	EXPECT_EQ(ResetLines::sets[0].first, "3=1") << "asserted when the PHY takes its slot";
	EXPECT_EQ(ResetLines::sets[1].first, "3=0") << "released for the fix-ups";
	EXPECT_EQ(ResetLines::sets[2].first, "3=1");
	EXPECT_EQ(phy_unregister_fixup_for_uid(0x55550000, 0xffff0000), 0);
}

TEST_F(PhyDevice, probe_reads_abilities_and_sets_the_defaults)
{
	test_phy_driver drv("probe", 0x66660001);
	ASSERT_EQ(phy_driver_register(&drv.drv, THIS_MODULE), 0);
	single_phy p("probe-0", 0x66660001);
	// Status bits for 10 and 100 Mbit/s in both duplexes, auto-negotiation, and the one that says
	// an extended status register exists. Without that last bit the gigabit modes of the next line
	// would not be looked at.
	p.model.regs[MII_BMSR] = 0x7949;
	p.model.regs[MII_ESTATUS] = 0x3000;
	// The PHY is able to do EEE at 100 and 1000 but advertises it at 100 and 10G. The only mode in
	// both sets is 100baseT/Full, which is what the advertised EEE modes are checked for below.
	p.model.mmd_reg(MDIO_MMD_PCS, PCS_EEE_ABLE) = EEE_100TX | EEE_1000T;
	p.model.mmd_reg(MDIO_MMD_AN, AN_EEE_ADV) = EEE_100TX | EEE_10GT;
	// An interrupt number is given on purpose: probing must turn it into polling because the
	// driver cannot handle interrupts.
	p.sim.bus->irq[1] = 42;
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	ASSERT_EQ(phydev->drv, &drv.drv);
	EXPECT_EQ(phydev->state, PHY_READY);
	EXPECT_EQ(phydev->irq, PHY_POLL) << "the driver has no interrupt operations";
	EXPECT_TRUE(phydev->autoneg);
	EXPECT_TRUE(phydev->is_gigabit_capable);
	EXPECT_EQ(bits(phydev->supported), "10baseT/Half 10baseT/Full 100baseT/Half 100baseT/Full 1000baseT/Half "
					   "1000baseT/Full Autoneg TP MII Pause Asym_Pause");
	// Advertised before pause joined the abilities.
	EXPECT_EQ(bits(phydev->advertising), "10baseT/Half 10baseT/Full 100baseT/Half 100baseT/Full 1000baseT/Half "
					     "1000baseT/Full Autoneg TP MII");
	EXPECT_EQ(bits(phydev->supported_eee), "100baseT/Full 1000baseT/Full");
	EXPECT_TRUE(phydev->eee_enabled);
	EXPECT_EQ(bits(phydev->advertising_eee), "100baseT/Full") << "only the supported EEE modes stay";

	EXPECT_EQ(sysfs("/class/mdio_bus/probe-0/probe-0:01/phy_id"), "0x66660001\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/probe-0/probe-0:01/phy_interface"), "gmii\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/probe-0/probe-0:01/phy_has_fixups"), "0\n");
	// The top bit is set to show that the flags are printed as an unsigned hex number.
	phydev->dev_flags = 0x80000001;
	EXPECT_EQ(sysfs("/class/mdio_bus/probe-0/probe-0:01/phy_dev_flags"), "0x80000001\n");
	// A value with no interface name, to reach the fallback of the sysfs file.
	phydev->interface = (phy_interface_t)40;
	EXPECT_EQ(sysfs("/class/mdio_bus/probe-0/probe-0:01/phy_interface"), "unknown\n");
	// The interface still holds the nameless value, so "internal" shows that this flag is looked
	// at before the interface.
	phydev->is_internal = 1;
	EXPECT_EQ(sysfs("/class/mdio_bus/probe-0/probe-0:01/phy_interface"), "internal\n");
	phy_driver_unregister(&drv.drv);
}

TEST_F(PhyDevice, without_auto_negotiation_ability_autoneg_is_off)
{
	test_phy_driver drv("noaneg", 0x66660002);
	// Given on the driver, the flag has to turn up as is_internal on the PHY it binds, and from
	// there in the sysfs file.
	drv.drv.flags = PHY_IS_INTERNAL;
	ASSERT_EQ(phy_driver_register(&drv.drv, THIS_MODULE), 0);
	single_phy p("noaneg-0", 0x66660002);
	// Only the two 100 Mbit/s bits are set. Neither the auto-negotiation bit nor the
	// extended-status bit is there, so autoneg goes off and the PHY does not count as gigabit
	// capable.
	p.model.regs[MII_BMSR] = 0x6000;
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	EXPECT_FALSE(phydev->autoneg);
	EXPECT_FALSE(phydev->is_gigabit_capable);
	EXPECT_TRUE(phydev->is_internal);
	EXPECT_EQ(sysfs("/class/mdio_bus/noaneg-0/noaneg-0:01/phy_interface"), "internal\n");
	phy_driver_unregister(&drv.drv);
}

TEST_F(PhyDevice, a_failed_probe_and_a_removal_hold_the_phy_in_reset)
{
	ResetLines lines({{"reset-0:01", 4}});
	test_phy_driver drv("reset", 0x66660003);
	ASSERT_EQ(phy_driver_register(&drv.drv, THIS_MODULE), 0);
	// Set before the PHY is started, since the driver is probed while the PHY is being registered.
	drv.probe_result = -EIO;
	single_phy p("reset-0", 0x66660003);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr) << "registered, just not bound";
	EXPECT_EQ(phydev->mdio.dev.driver, nullptr);
	EXPECT_EQ(phydev->drv, nullptr);
	EXPECT_TRUE(lines.driven_high(4));

	drv.probe_result = 0;
	// Binds by hand: the failed probe left the device registered with no driver, and changing
	// probe_result does not cause another attempt.
	EXPECT_EQ(device_attach(&phydev->mdio.dev), 1);
	EXPECT_FALSE(lines.driven_high(4)) << "released for the probe";
	device_release_driver(&phydev->mdio.dev);
	EXPECT_EQ(drv.removes, 1);
	EXPECT_TRUE(lines.driven_high(4));
	EXPECT_EQ(phydev->state, PHY_DOWN);
	phy_driver_unregister(&drv.drv);
}

/* The device tree: limits and LEDs. */

struct led_call {
	// One brightness request as the driver received it.
	u8 index;
	u32 value;
};
// The driver operations are lambdas without captures, so they record into these globals. The
// fixture empties both before each test.
std::vector<led_call> led_calls;
std::vector<std::pair<int, unsigned long>> polarity_calls;

class PhyDeviceTree : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	// The mask compares the upper 16 bits only, which lets this one driver serve every PHY the
	// fixture creates.
	test_phy_driver drv{"leds", 0x77770000, 0xffff0000};

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// The blob is loaded once and kept for the whole run; the tree itself is unflattened from
		// it anew for each test in SetUp().
		if (!blob)
			blob = new oftest::Blob(oftest::load(DTB_PHY));
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		led_calls.clear();
		polarity_calls.clear();
		drv.drv.led_brightness_set = [](struct phy_device *phydev, u8 index, u32 value) {
			// Checks on each call that the library holds the PHY lock around the driver's LED
			// operation.
			EXPECT_TRUE(mutex_is_locked(&phydev->lock));
			led_calls.push_back({index, value});
			return 0;
		};
		drv.drv.led_polarity_set = [](struct phy_device *, int index, unsigned long modes) {
			polarity_calls.push_back({index, modes});
			return 0;
		};
		// Registered ahead of any bus, so the PHYs are probed and their LEDs created inside the
		// bus registration.
		ASSERT_EQ(phy_driver_register(&drv.drv, THIS_MODULE), 0);
	}
	// Runs after the test body, whose local bus is gone by then, so no PHY is bound to the driver
	// any more.
	void TearDown() override { phy_driver_unregister(&drv.drv); }
	// A bus on the tree's MDIO node with PHYs at the addresses given.
	std::unique_ptr<mdio_sim_bus> bus(const char *id, std::initializer_list<int> addrs)
	{
		auto sim = std::make_unique<mdio_sim_bus>(id);
		for (int a : addrs) {
			// The address goes into the low bits of the identifier: address 5 gives 0x77770005,
			// which the driver's mask brings back to 0x77770000.
			mdio_phy_model &m = sim->add(a, 0x77770000 | (u32)a);
			m.regs[MII_BMSR] = 0x7949;
			m.regs[MII_ESTATUS] = 0x3000;
		}
		// The node must be set before the bus is registered, because the PHYs are matched to its
		// child nodes during the scan.
		device_set_node(&sim->bus->dev, of_fwnode_handle(of_find_node_by_path("/mdio")));
		EXPECT_EQ(mdiobus_register(sim->bus), 0);
		return sim;
	}
};

TEST_F(PhyDeviceTree, leds_register_under_the_phy_and_reach_its_driver)
{
	auto sim = bus("leds-0", {1});
	struct phy_device *phydev = mdiobus_get_phy(sim->bus, 1);
	ASSERT_NE(phydev, nullptr);
	ASSERT_EQ(phydev->drv, &drv.drv);
	EXPECT_TRUE(sysfs_exists("/class/leds/leds-0:01:green:lan"));
	EXPECT_TRUE(sysfs_exists("/class/leds/leds-0:01:activity"));
	// Of the LEDs in the tree only the one with index 1 asks for a polarity, so the operation is
	// called once.
	EXPECT_EQ(polarity_calls.size(), 1u);
	EXPECT_EQ(polarity_calls[0].first, 1);
	EXPECT_EQ(polarity_calls[0].second, BIT(PHY_LED_ACTIVE_LOW));

	int seen = 0;
	struct phy_led *led;
	list_for_each_entry(led, &phydev->leds, list) {
		seen++;
		EXPECT_EQ(led->led_cdev.max_brightness, 1u);
		EXPECT_EQ(led->led_cdev.set_blink, nullptr) << "no blink operation in the driver";
		ASSERT_NE(led->led_cdev.set_brightness_sleeping, nullptr);
		// Goes through the LED class operation. The index the driver received last must be that of
		// this LED, which shows that each class device leads back to its own phy_led.
		EXPECT_EQ(led->led_cdev.set_brightness_sleeping(&led->led_cdev, 1), 0);
		EXPECT_EQ(led_calls.back().index, led->index);
	}
	EXPECT_EQ(seen, 2) << "the disabled node makes none";

	// Unbinding the driver has to take the LEDs along, since their operations call into it.
	device_release_driver(&phydev->mdio.dev);
	EXPECT_FALSE(sysfs_exists("/class/leds/leds-0:01:green:lan"));
	EXPECT_FALSE(sysfs_exists("/class/leds/leds-0:01:activity"));
	EXPECT_TRUE(list_empty(&phydev->leds));
	EXPECT_EQ(device_attach(&phydev->mdio.dev), 1) << "bound again, the LEDs come back";
	EXPECT_TRUE(sysfs_exists("/class/leds/leds-0:01:activity"));
}

TEST_F(PhyDeviceTree, a_bad_led_fails_the_probe_and_takes_the_others_along)
{
	ktest_expect_warning("drivers/net/phy/phy_device.cpp:");
	auto sim = bus("badled-0", {2, 3, 5});
	// Both of these PHYs stay registered but unbound, with no LED left on their lists, whichever
	// of their LEDs was refused.
	for (int a : {2, 3}) {
		SCOPED_TRACE(a);
		struct phy_device *phydev = mdiobus_get_phy(sim->bus, a);
		ASSERT_NE(phydev, nullptr);
		EXPECT_EQ(phydev->mdio.dev.driver, nullptr);
		EXPECT_TRUE(list_empty(&phydev->leds));
	}
	EXPECT_FALSE(sysfs_exists("/class/leds/badled-0:02:good")) << "unregistered with the failed probe";
	EXPECT_FALSE(sysfs_exists("/class/leds/badled-0:03:too-far"));
	// Both polarities are refused before the driver is asked; a single one is set.
	ASSERT_EQ(polarity_calls.size(), 1u);
	EXPECT_EQ(polarity_calls[0].second, BIT(PHY_LED_INACTIVE_HIGH_IMPEDANCE));
	EXPECT_NE(mdiobus_get_phy(sim->bus, 5)->mdio.dev.driver, nullptr);
}

TEST_F(PhyDeviceTree, max_speed_and_the_eee_exclusions_limit_the_phy)
{
	// Taken away before the bus is registered, so that the first probe already runs without the
	// operation.
	drv.drv.led_polarity_set = nullptr;
	auto sim = bus("limits-0", {1, 4});
	struct phy_device *slow = mdiobus_get_phy(sim->bus, 1), *all = mdiobus_get_phy(sim->bus, 4);
	ASSERT_NE(slow, nullptr);
	ASSERT_NE(all, nullptr);
	EXPECT_EQ(slow->mdio.dev.driver, nullptr) << "its LED asks for a polarity the driver cannot set";

	// Probed again with the polarity operation.
	drv.drv.led_polarity_set = [](struct phy_device *, int, unsigned long) { return 0; };
	// The registered driver structure was changed in place, so probing again is enough and the
	// driver need not be registered anew.
	ASSERT_EQ(device_attach(&slow->mdio.dev), 1);
	// The status registers offer 1000baseT, so its absence here comes from the limit in the device
	// tree. Pause is added separately and is not affected.
	EXPECT_EQ(bits(slow->supported), "10baseT/Half 10baseT/Full 100baseT/Half 100baseT/Full Autoneg TP MII Pause "
					 "Asym_Pause");
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, slow->advertising));
	EXPECT_TRUE(slow->is_gigabit_capable) << "decided before the limit";
	EXPECT_EQ(slow->eee_broken_modes, (u32)(EEE_1000T | EEE_10GKR));
	EXPECT_EQ(all->eee_broken_modes, (u32)EEE_CAP1_MASK);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, all->supported)) << "1000 is not above 1000";
}

TEST_F(PhyDeviceTree, phys_are_found_by_their_firmware_node)
{
	drv.drv.led_polarity_set = nullptr;
	auto sim = bus("lookup-0", {4});
	struct phy_device *phydev = mdiobus_get_phy(sim->bus, 4);
	struct fwnode_handle *node = of_fwnode_handle(of_find_node_by_path("/mdio/ethernet-phy@4"));
	ASSERT_NE(phydev, nullptr);
	EXPECT_EQ(fwnode_phy_find_device(node), phydev);
	// A successful lookup takes a reference on the device, which the caller has to give back. The
	// same holds for the lookups below.
	put_device(&phydev->mdio.dev);
	struct mdio_device *mdiodev = fwnode_mdio_find_device(node);
	EXPECT_EQ(mdiodev, &phydev->mdio);
	put_device(&mdiodev->dev);
	// The node exists in the tree, but this bus has a PHY at address 4 only, so there is no device
	// to find.
	EXPECT_EQ(fwnode_phy_find_device(of_fwnode_handle(of_find_node_by_path("/mdio/ethernet-phy@1"))), nullptr);
	EXPECT_EQ(fwnode_mdio_find_device(nullptr), nullptr);

	struct device consumer = {};
	device_initialize(&consumer);
	// The device lives on the stack, so its release must free nothing when the last reference is
	// dropped.
	consumer.release = [](struct device *) {};
	// The consumer gets the PHY's own node, so looking up by device must lead to the same PHY as
	// looking up by node.
	device_set_node(&consumer, node);
	EXPECT_EQ(device_phy_find_device(&consumer), phydev);
	put_device(&phydev->mdio.dev);
	put_device(&consumer);
}

TEST_F(PhyDevice, start_up_installed_the_generic_drivers_and_both_hook_tables)
{
	EXPECT_NE(driver_find("Generic PHY", &mdio_bus_type), nullptr);
	EXPECT_NE(driver_find("Generic Clause 45 PHY", &mdio_bus_type), nullptr);
	// Compared by address: the pointers must refer to the library's own tables, not merely be set.
	EXPECT_EQ(ethtool_phylib_ops, &phy_ethtool_phy_ops);
	EXPECT_EQ(phylib_stubs, &phy_timestamp_stubs);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phy_gbit_features));

	// Their identifier never comes from a PHY: they bind only when attached.
	single_phy p("generic-0", 0x00008888);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	EXPECT_EQ(phydev->mdio.dev.driver, nullptr);
}

} // namespace
