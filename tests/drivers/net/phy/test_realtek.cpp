// The Realtek driver on the register model (pages on register 0x1f with
// the RTL8211E's extension pages, vendor MMDs 30 and 31 directly or
// through 13/14): binding by identifier and by match operation, the
// RTL8211F's set-up, LED rules and wake-on-LAN, the interrupt registers,
// the RTL9000's master/slave setting and the 2.5G SerDes set-up.
#include "phy_test.h"

#include <zelvo/etherdevice.h>
#include <zelvo/leds.h>
#include <zelvo/netdevice.h>

// Declared by hand here; the suite set-up calls it once to register the Realtek driver records.
int realtek_drivers_init(void);

using namespace phytest;

namespace {

// Shorthand for the model's key of a register on a page. The same key also indexes ext_regs, where
// the first argument is an extension page.
constexpr u32 k22(u16 page, u32 reg) { return mdio_phy_model::key22(page, reg); }

// Fixture that registers the drivers once and builds simulated PHYs. The flow in most tests is to
// preset the model's registers, let start() probe and bind, then call a driver operation and look
// at the registers and the model's log.
class Realtek : public PhyTest {
protected:
	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// Rtl8221b inherits this function, so googletest runs it once for each of the two suites.
		// The flag outlives the first run and keeps the records from being registered twice. It is
		// set before the call, so a failed registration is not tried again.
		static bool registered;
		if (!registered) {
			registered = true;
			ASSERT_EQ(realtek_drivers_init(), 0);
		}
	}
	static std::string bus_name()
	{
		// A test can hold several PHYs at once and loops create many, so each bus gets its own
		// number.
		static int n;
		return "rtl-" + std::to_string(n++);
	}
	// A paged gigabit PHY on a clause-22 bus, registered (and bound when a record takes it).
	// An integrated PHY sits at address 0 of a controller's bus that also
	// answers clause-45 frames (its vendor MMD 2).
	std::unique_ptr<single_phy> phy(u32 id, const std::function<void(mdio_phy_model &)> &setup = nullptr,
					bool integrated = false)
	{
		auto p = std::make_unique<single_phy>(bus_name().c_str(), id, integrated ? 0 : 1, integrated);
		p->model.c45 = integrated;
		p->model.paged = true;
		// Abilities for 10 and 100 in both duplexes, autonegotiation and the extended status bit
		// 0x0100, with link and negotiation-done clear. The extended status bit is what makes the
		// gigabit abilities in MII_ESTATUS count.
		p->model.regs[MII_BMSR] = 0x7949;
		p->model.regs[MII_ESTATUS] = ESTATUS_1000T_FULL | ESTATUS_1000T_HALF;
		// Must run before start(): matching and probing read the registers, so values set later
		// could not change which record binds.
		if (setup)
			setup(p->model);
		// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
		// returning void.
		EXPECT_NE(p->start(), nullptr);
		return p;
	}
	// Answers the clause-22 MMD indirection (a PCS EEE ability) and says it is 2.5G capable.
	static void mmd_and_2500(mdio_phy_model &m, bool mmd, bool g25)
	{
		// Bits 1 and 2 of the PCS EEE ability are 100BASE-TX and 1000BASE-T. What matters for
		// matching is that a non-zero value comes back through the indirection.
		m.mmd_reg(MDIO_MMD_PCS, 0x14) = mmd ? 0x0006 : 0;
		// Bit 13 of register 0x13 on page 0xa61 is the 2.5G capability the match operations look
		// at.
		m.paged_regs[k22(0xa61, 0x13)] = g25 ? 0x2000 : 0;
	}
	// Looks for a write of this page number to register 31 (0x1f) in the model's log. The
	// comparison is on the whole line, so page 0xd08 has to appear as "w22 31 0x0d08"; a change in
	// the log's format would make the negative checks pass without testing anything.
	static bool selected_page(const mdio_phy_model &m, u16 page)
	{
		char line[32];
		snprintf(line, sizeof(line), "w22 31 0x%04x", page);
		for (auto &l : m.log)
			if (l == line)
				return true;
		return false;
	}
};

TEST_F(Realtek, phys_bind_by_identifier_or_by_what_they_answer)
{
	// Identifier 0x001cc800 appears four times with three different results, since the answer
	// through the indirection and the 2.5G bit decide between the records. A null name means that
	// no record may take the PHY.
	static const struct {
		u32 id;
		bool mmd, g25;
		const char *name;
		bool integrated = false;
	} cases[] = {
		{0x001cc800, true, true, "RTL8226 2.5Gbps PHY"},
		{0x001cc800, true, false, "Generic FE-GE Realtek PHY"},
		// Integrated PHYs read 0 through the indirection.
		{0x001cc800, false, true, "Realtek Internal NBASE-T PHY", true},
		{0x001cc800, false, false, "Generic FE-GE Realtek PHY", true},
		{0x001cc840, true, false, "RTL8226B_RTL8221B 2.5Gbps PHY"},
		{0x001cc890, false, true, "Realtek Internal NBASE-T PHY", true},
		{0x001cc849, false, false, "RTL8221B-VB-CG 2.5Gbps PHY (C22)"},
		{0x001cc84a, false, false, "RTL8221B-VM-CG 2.5Gbps PHY (C22)"},
		{0x001cc916, false, false, "RTL8211F Gigabit Ethernet"},
		{0x001cc878, false, false, "RTL8211F-VD Gigabit Ethernet"},
		{0x001cc88f, false, false, "RTL8208 Fast Ethernet"},
		{0x001cc838, false, false, "RTL8226-CG 2.5Gbps PHY"},
		{0x001ccb00, false, false, "RTL9000AA_RTL9000AN Ethernet"},
		{0x001cc917, false, false, nullptr},
	};
	for (const auto &c : cases) {
		// The PHY is created afresh for each row, because binding happens once, during
		// registration.
		auto p = phy(c.id, [&](mdio_phy_model &m) { mmd_and_2500(m, c.mmd, c.g25); }, c.integrated);
		std::string what = std::to_string(c.id) + (c.mmd ? " mmd" : "") + (c.g25 ? " 2.5G" : "");
		if (!c.name) {
			EXPECT_EQ(p->phydev->drv, nullptr) << what;
			continue;
		}
		ASSERT_NE(p->phydev->drv, nullptr) << what;
		EXPECT_STREQ(p->phydev->drv->name, c.name) << what;
		// Matching reads a register on page 0xa61. If that page stayed selected, later plain
		// accesses to the paged registers would land on it instead of page 0.
		EXPECT_EQ(p->model.page, 0) << what << ": the page is put back";
	}
}

TEST_F(Realtek, a_clause_45_rtl8221b_is_matched_by_its_package_identifier)
{
	// In the third row the two identifiers disagree: MMD 1 says 0x001cc84a and the package says
	// 0x001cc849. The VN-CG record is expected, so the device's own identifier wins there, and the
	// package identifier decides in the rows where the device reads as all ones.
	static const struct {
		u32 dev_id;	  // MMD 1's identifier
		u32 pkg_id;	  // MMD 1 registers 14 and 15
		const char *name;
		// Also clause-22 registers (identifier 0), which the 5G PHY's operations use.
		bool c22 = false;
	} cases[] = {
		{0xffffffff, 0x001cc849, "RTL8221B-VB-CG 2.5Gbps PHY (C45)"},
		{0xffffffff, 0x001cc84a, "RTL8221B-VN-CG 2.5Gbps PHY (C45)"},
		{0x001cc84a, 0x001cc849, "RTL8221B-VN-CG 2.5Gbps PHY (C45)"},
		{0xffffffff, 0x001cc862, "RTL8251B 5Gbps PHY", true},
		{0xffffffff, 0x001cc848, nullptr},
	};
	for (const auto &c : cases) {
		mdio_sim_bus sim(bus_name().c_str(), c.c22, true);
		mdio_phy_model &m = sim.add(4);
		m.c22 = c.c22;
		m.regs[MII_BMSR] = 0x7949;
		// The PHY claims MMDs 1, 3 and 7 and the vendor MMDs 30 and 31, but gives an identifier
		// for MMD 1 only.
		m.c45_package(BIT(1) | BIT(3) | BIT(7) | BIT(30) | BIT(31), {{1, c.dev_id}});
		// The package identifier is split over two registers, upper half first: 0x001cc849 becomes
		// 0x001c in register 14 and 0xc849 in register 15.
		m.mmd_reg(1, 14) = (u16)(c.pkg_id >> 16);
		m.mmd_reg(1, 15) = (u16)c.pkg_id;
		// A set bit makes the bus scan skip that address, so only address 4 is probed.
		sim.bus->phy_mask = ~(1u << 4);
		ASSERT_EQ(mdiobus_register(sim.bus), 0);
		struct phy_device *phydev = mdiobus_get_phy(sim.bus, 4);
		ASSERT_NE(phydev, nullptr);
		ASSERT_TRUE(phydev->is_c45);
		if (!c.name) {
			EXPECT_EQ(phydev->drv, nullptr);
			continue;
		}
		ASSERT_NE(phydev->drv, nullptr) << std::hex << c.pkg_id;
		EXPECT_STREQ(phydev->drv->name, c.name);
	}
}

TEST_F(Realtek, rtl8211f_on_sgmii_programs_power_saving_and_leaves_delays_eee_and_clock_alone)
{
	auto p = phy(0x001cc916, [](mdio_phy_model &m) {
		// The probe remembers the power-saving bits 0x1006 from here. Bit 0x0100 is an unrelated
		// neighbour that the later set-up has to preserve.
		m.paged_regs[k22(0xa43, 0x18)] = 0x1006 | 0x0100;
		m.paged_regs[k22(0xa43, 0x19)] = 0x0021;
	});
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;

	// Something cleared the power-saving bits since the probe read them.
	m.paged_regs[k22(0xa43, 0x18)] = 0x0100;
	phydev->interface = PHY_INTERFACE_MODE_SGMII;
	m.clear_log();
	ASSERT_EQ(run_locked(phydev, [&] { return phy_init_hw(phydev); }), 0);
	// The remembered bits are put back over what is in the register now: 0x0100 | 0x1006 = 0x1106.
	// A set-up that only re-read the register would leave 0x0100.
	EXPECT_EQ(m.paged_regs[k22(0xa43, 0x18)], 0x1106);
	EXPECT_EQ(m.paged_regs[k22(0xa43, 0x19)], 0x0021);
	EXPECT_FALSE(selected_page(m, 0xd08)) << "no delay register touched";
	EXPECT_FALSE(m.wrote22(MII_BMCR)) << "no soft reset";
	EXPECT_EQ(m.page, 0);
}

TEST_F(Realtek, rtl8211f_rgmii_modes_set_their_delays_then_eee_off_and_the_clock_output)
{
	// The transmit delay is bit 0x0100 of register 0x11 and the receive delay bit 0x0008 of
	// register 0x15, both on page 0xd08.
	static const struct {
		enum phy_interface_t mode;
		u16 tx, rx;
	} cases[] = {
		{PHY_INTERFACE_MODE_RGMII_ID, 0x0100, 0x0008},
		{PHY_INTERFACE_MODE_RGMII, 0, 0},
		{PHY_INTERFACE_MODE_RGMII_RXID, 0, 0x0008},
		{PHY_INTERFACE_MODE_RGMII_TXID, 0x0100, 0},
	};
	for (const auto &c : cases) {
		auto p = phy(0x001cc916, [](mdio_phy_model &m) {
			m.paged_regs[k22(0xa43, 0x19)] = 0x0021;
			// Both delay bits start out set, so the rows expecting 0 show that the driver clears a
			// delay left behind earlier, and does not merely refrain from setting one.
			m.paged_regs[k22(0xd08, 0x11)] = 0x0100;
			m.paged_regs[k22(0xd08, 0x15)] = 0x0008;
		});
		mdio_phy_model &m = p->model;
		p->phydev->interface = c.mode;
		m.clear_log();
		ASSERT_EQ(run_locked(p->phydev, [&] { return phy_init_hw(p->phydev); }), 0) << phy_modes(c.mode);
		EXPECT_EQ(m.paged_regs[k22(0xd08, 0x11)], c.tx) << phy_modes(c.mode);
		EXPECT_EQ(m.paged_regs[k22(0xd08, 0x15)], c.rx) << phy_modes(c.mode);
		// From 0x0021 the EEE bit 0x0020 is cleared, while bit 0x0001, the clock output found at
		// probe, is kept.
		EXPECT_EQ(m.paged_regs[k22(0xa43, 0x19)], 0x0001) << "EEE off, clock output as read";
		EXPECT_TRUE(m.wrote22(MII_BMCR)) << "soft reset after the clock output";
	}
}

TEST_F(Realtek, a_failing_power_saving_write_is_logged_and_the_page_restored)
{
	auto p = phy(0x001cc916);
	mdio_phy_model &m = p->model;
	bool fail = false;

	// The page cannot be selected.
	m.fault = [&](bool write, int devad, u32 reg) { return fail && write && reg == 0x1f ? -EIO : 0; };
	fail = true;
	EXPECT_EQ(run_locked(p->phydev, [&] { return p->phydev->drv->config_init(p->phydev); }), -EIO);
	EXPECT_TRUE(logged("aldps mode  configuration failed: -EIO"));

	// The register on the page cannot be read: the page is put back all the same.
	log.clear();
	// The page test limits the fault to register 0x18 on page 0xa43. Selecting the page succeeds
	// this time, which leaves something to restore after the failed read.
	m.fault = [&](bool write, int devad, u32 reg) { return !write && reg == 0x18 && m.page == 0xa43 ? -EIO : 0; };
	EXPECT_EQ(run_locked(p->phydev, [&] { return p->phydev->drv->config_init(p->phydev); }), -EIO);
	EXPECT_TRUE(logged("aldps mode  configuration failed: -EIO"));
	EXPECT_EQ(m.page, 0);
	// p is destroyed last, so tearing the PHY down could still go through this callback; removing
	// it keeps the injected error out of the teardown.
	m.fault = nullptr;
}

TEST_F(Realtek, led_rules_need_transmit_and_receive_together_and_an_index_below_3)
{
	// The RTL8211E keeps its LED registers on extension pages, which the model answers only when
	// this is set.
	auto e = phy(0x001cc915, [](mdio_phy_model &m) { m.ext_pages = true; });
	struct phy_device *phydev = e->phydev;
	const struct phy_driver *drv = phydev->drv;
	const unsigned long tx = BIT(LED_NETDEV_TX), rx = BIT(LED_NETDEV_RX);

	// One activity direction alone is refused, as is the speed-independent link rule further down.
	// The index 3 check uses an otherwise valid pair, so its -EINVAL can only come from the index.
	EXPECT_EQ(drv->led_hw_is_supported(phydev, 0, tx), -EOPNOTSUPP);
	EXPECT_EQ(drv->led_hw_is_supported(phydev, 0, rx | BIT(LED_NETDEV_LINK_10)), -EOPNOTSUPP);
	EXPECT_EQ(drv->led_hw_is_supported(phydev, 3, tx | rx), -EINVAL);
	EXPECT_EQ(drv->led_hw_is_supported(phydev, 2, tx | rx | BIT(LED_NETDEV_LINK_100)), 0);
	EXPECT_EQ(drv->led_hw_is_supported(phydev, 0, BIT(LED_NETDEV_LINK)), -EOPNOTSUPP);

	// The RTL8211E: activity bit 4+n of extension page 0x2c register 0x1a, link bits at 4n of 0x1c.
	unsigned long rules = 0;
	ASSERT_EQ(drv->led_hw_control_set(phydev, 1, tx | rx | BIT(LED_NETDEV_LINK_1000)), 0);
	// For LED 1 the activity bit is 4 + 1 = 5, giving 0x0020. Its link bits start at 4 * 1 = 4,
	// where 1000 is the third one: 0x4 << 4 = 0x0040.
	EXPECT_EQ(e->model.ext_regs[k22(0x2c, 0x1a)], 0x0020);
	EXPECT_EQ(e->model.ext_regs[k22(0x2c, 0x1c)], 0x0040);
	ASSERT_EQ(drv->led_hw_control_get(phydev, 1, &rules), 0);
	EXPECT_EQ(rules, tx | rx | BIT(LED_NETDEV_LINK_1000));
	EXPECT_EQ(e->model.page, 0);

	// The RTL8211F: a 5-bit field per LED in page 0xd04 register 0x10, with the mode bit.
	auto f = phy(0x001cc916);
	phydev = f->phydev;
	ASSERT_EQ(phydev->drv->led_hw_control_set(phydev, 2, tx | rx | BIT(LED_NETDEV_LINK_10)), 0);
	// LED 2's field starts at bit 5 * 2 = 10. Within it 0x10 is activity and 0x01 is link at 10,
	// and 0x8000 is the mode bit, so the register holds 0xc400.
	EXPECT_EQ(f->model.paged_regs[k22(0xd04, 0x10)], 0x8000 | (0x11 << 10));
	// rules still holds the 1000 link bit read from the RTL8211E, so the exact comparison also
	// requires the call to replace the old contents rather than add to them.
	ASSERT_EQ(phydev->drv->led_hw_control_get(phydev, 2, &rules), 0);
	EXPECT_EQ(rules, tx | rx | BIT(LED_NETDEV_LINK_10));
}

TEST_F(Realtek, rtl8211f_magic_wake_needs_an_attached_device)
{
	auto p = phy(0x001cc916);
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;
	struct ethtool_wolinfo wol = {.cmd = 0, .supported = 0, .wolopts = WAKE_MAGIC, .sopass = {}};
	static const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

	m.clear_log();
	// The magic packet carries the network device's address, so without an attached device there
	// is nothing to program. The refusal has to come before any page is selected.
	EXPECT_EQ(phydev->drv->set_wol(phydev, &wol), -ENODEV);
	EXPECT_FALSE(m.wrote22(0x1f));

	struct net_device *dev = alloc_etherdev(0);
	ASSERT_NE(dev, nullptr);
	dev_addr_set(dev, mac);
	phydev->attached_dev = dev;
	ASSERT_EQ(phydev->drv->set_wol(phydev, &wol), 0);
	// The address goes in low byte first: bytes 02 11 become 0x1102 in register 0x10, and the last
	// two, 44 55, become 0x5544 in register 0x12.
	EXPECT_EQ(m.paged_regs[k22(0xd8c, 0x10)], 0x1102);
	EXPECT_EQ(m.paged_regs[k22(0xd8c, 0x12)], 0x5544);
	EXPECT_EQ(m.paged_regs[k22(0xd8a, 0x10)], 0x1000);
	EXPECT_EQ(m.paged_regs[k22(0xd8a, 0x11)], 0x9fff);
	EXPECT_EQ(m.paged_regs[k22(0xd40, 0x16)], 0x0020);
	EXPECT_EQ(m.page, 0);
	struct ethtool_wolinfo got = {};
	phydev->drv->get_wol(phydev, &got);
	EXPECT_EQ(got.wolopts, (u32)WAKE_MAGIC);

	wol.wolopts = 0;
	ASSERT_EQ(phydev->drv->set_wol(phydev, &wol), 0);
	// Switching wake-up off clears the enabling register and the bit on page 0xd40 that the enable
	// had set to 0x0020.
	EXPECT_EQ(m.paged_regs[k22(0xd8a, 0x10)], 0);
	EXPECT_EQ(m.paged_regs[k22(0xd40, 0x16)], 0);
	// The pointer has to go before the device is freed, because p outlives it and its teardown
	// must not find a freed device.
	phydev->attached_dev = nullptr;
	free_netdev(dev);
}

TEST_F(Realtek, each_chip_writes_its_interrupt_enable_and_disable_values)
{
	// For most chips a set bit enables a source and 0 disables them all. The RTL9000 works the
	// other way round with a mask: 0xffef leaves only bit 0x0010 open, which is its event bit, and
	// 0xffff closes everything.
	static const struct {
		u32 id;
		u16 page, reg;	// where the enable value goes (vendor MMD 2 when reg > 0x1f)
		u16 status_page, status_reg;
		u16 on, off, event;
	} cases[] = {
		{0x001cc816, 7, 0x13, 0, 0x1e, 0x3800, 0, 0x0800},
		{0x001cc912, 0, 0x12, 0, 0x13, 0x6400, 0, 0x0400},
		{0x001cc915, 0, 0x12, 0, 0x13, 0x0400, 0, 0x0400},
		{0x001cc916, 0xa42, 0x12, 0xa43, 0x1d, 0x0010, 0, 0x0010},
		{0x001ccb00, 0xa42, 0x14, 0, 0x1d, 0xffef, 0xffff, 0x0010},
		{0x001cc849, 0, 0xa4d2, 0, 0xa4d4, 0x07ff, 0, 0x0001},
	};
	for (const auto &c : cases) {
		auto p = phy(c.id);
		mdio_phy_model &m = p->model;
		struct phy_device *phydev = p->phydev;
		// The explicit reference return type matters: both helpers pick the right register space
		// and hand back the model's storage, so status() can also be assigned to.
		auto enable = [&]() -> u16 & {
			return c.reg > 0x1f ? m.mmd_reg(MDIO_MMD_VEND2, c.reg)
					    : (c.page ? m.paged_regs[k22(c.page, c.reg)] : m.regs[c.reg]);
		};
		auto status = [&]() -> u16 & {
			return c.status_reg > 0x1f ? m.mmd_reg(MDIO_MMD_VEND2, c.status_reg)
						   : (c.status_page ? m.paged_regs[k22(c.status_page, c.status_reg)]
								    : m.regs[c.status_reg]);
		};
		std::string what = std::to_string(c.id);

		// config_intr reads this field to choose between the enable and the disable value.
		phydev->interrupts = 1;
		ASSERT_EQ(phydev->drv->config_intr(phydev), 0) << what;
		EXPECT_EQ(enable(), c.on) << what;
		// With no event pending the handler must report the interrupt as not its own, as another
		// device may share the line. This is checked only for the chips whose registers are in
		// clause-22 space.
		status() = 0;
		if (c.reg <= 0x1f)
			EXPECT_EQ(phydev->drv->handle_interrupt(phydev), IRQ_RET_NONE) << what;
		status() = c.event;
		EXPECT_EQ(phydev->drv->handle_interrupt(phydev), IRQ_RET_HANDLED) << what;
		// A handled interrupt queues the PHY state machine. The work is cancelled so that it
		// cannot run alongside the next steps or after the PHY is gone.
		cancel_delayed_work_sync(&phydev->state_queue);
		phydev->interrupts = 0;
		ASSERT_EQ(phydev->drv->config_intr(phydev), 0) << what;
		EXPECT_EQ(enable(), c.off) << what;
		EXPECT_EQ(m.page, 0) << what;
	}
}

TEST_F(Realtek, rtl9000_refuses_preferred_master_slave_and_resets_on_a_forced_change)
{
	auto p = phy(0x001ccb00);
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;

	for (u8 preferred : {MASTER_SLAVE_CFG_MASTER_PREFERRED, MASTER_SLAVE_CFG_SLAVE_PREFERRED}) {
		// Emptied in each round so that both preferred settings have to log the message
		// themselves.
		log.clear();
		phydev->master_slave_set = preferred;
		EXPECT_EQ(run_locked(phydev, [&] { return phydev->drv->config_aneg(phydev); }), -EOPNOTSUPP);
		EXPECT_TRUE(logged("Unsupported Master/Slave mode"));
	}
	m.clear_log();
	phydev->master_slave_set = MASTER_SLAVE_CFG_UNKNOWN;
	EXPECT_EQ(run_locked(phydev, [&] { return phydev->drv->config_aneg(phydev); }), 0);
	// An unknown setting means leave it alone: success, with nothing in the model's log.
	EXPECT_TRUE(m.log.empty());

	phydev->master_slave_set = MASTER_SLAVE_CFG_MASTER_FORCE;
	EXPECT_EQ(run_locked(phydev, [&] { return phydev->drv->config_aneg(phydev); }), 0);
	// Bit 0x0800 of the 1000BASE-T control register selects master when the role is set by hand.
	EXPECT_TRUE(m.regs[MII_CTRL1000] & 0x0800);
	EXPECT_TRUE(m.wrote22(MII_BMCR));
	// Asking for the same role again changes no bits in the control register, and the reset, which
	// would drop the link, depends on such a change.
	m.clear_log();
	EXPECT_EQ(run_locked(phydev, [&] { return phydev->drv->config_aneg(phydev); }), 0);
	EXPECT_FALSE(m.wrote22(MII_BMCR)) << "no change, no reset";

	// Bit 0x4000 says that the local PHY was resolved as master. The reported state comes from
	// here, while the reported setting comes from the control register forced above.
	m.regs[MII_STAT1000] = 0x4000;
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
	EXPECT_EQ(phydev->master_slave_get, MASTER_SLAVE_CFG_MASTER_FORCE);
	EXPECT_EQ(phydev->master_slave_state, MASTER_SLAVE_STATE_MASTER);
}

TEST_F(Realtek, the_status_register_gives_speed_duplex_and_the_master_role)
{
	// 0x0008 is full duplex and 0x0800 the master role. 0x0200 moves the low speed bits to the
	// faster set: 0x0010 is 100 but 0x0210 is 2500, and 0x0020 is 1000 but 0x0220 is 5000. In the
	// 100 row the master bit is set and still has to be ignored, as the role has no meaning below
	// 1000.
	static const struct {
		u16 physr;
		int speed, duplex;
		u8 ms;
	} cases[] = {
		{0x0210 | 0x0008 | 0x0800, 2500, DUPLEX_FULL, MASTER_SLAVE_STATE_MASTER},
		{0x0020, 1000, DUPLEX_HALF, MASTER_SLAVE_STATE_SLAVE},
		{0x0010 | 0x0008 | 0x0800, 100, DUPLEX_FULL, MASTER_SLAVE_STATE_UNSUPPORTED},
		{0x0220 | 0x0008, 5000, DUPLEX_FULL, MASTER_SLAVE_STATE_SLAVE},
	};
	// One PHY serves all the rows, so each read must overwrite the speed, duplex and role left by
	// the row before.
	auto p = phy(0x001cc916);
	struct phy_device *phydev = p->phydev;

	p->model.set_link(true);
	phydev->autoneg = AUTONEG_DISABLE;
	for (const auto &c : cases) {
		p->model.paged_regs[k22(0xa43, 0x12)] = c.physr;
		ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
		EXPECT_EQ(phydev->speed, c.speed) << std::hex << c.physr;
		EXPECT_EQ(phydev->duplex, c.duplex) << std::hex << c.physr;
		EXPECT_EQ(phydev->master_slave_state, c.ms) << std::hex << c.physr;
	}
}

TEST_F(Realtek, rtl8211e_programs_the_rgmii_delays_on_its_extension_page)
{
	// 0x2000 is set for every RGMII mode, 0x1000 adds the transmit delay and 0x0800 the receive
	// delay, so RXID is 0x2000 | 0x0800 = 0x2800. SGMII expects the starting 0x1800, since the
	// register is not touched.
	static const struct {
		enum phy_interface_t mode;
		u16 bits;
	} cases[] = {
		{PHY_INTERFACE_MODE_RGMII, 0x2000},	  {PHY_INTERFACE_MODE_RGMII_ID, 0x3800},
		{PHY_INTERFACE_MODE_RGMII_RXID, 0x2800}, {PHY_INTERFACE_MODE_RGMII_TXID, 0x3000},
		{PHY_INTERFACE_MODE_SGMII, 0x1800},
	};
	for (const auto &c : cases) {
		auto p = phy(0x001cc915, [](mdio_phy_model &m) {
			m.ext_pages = true;
			// Starts with both delays set and three unrelated low bits. Plain RGMII must turn
			// 0x1807 into 0x2007, clearing the delays and keeping 0x0007.
			m.ext_regs[k22(0xa4, 0x1c)] = 0x1807;
		});
		p->phydev->interface = c.mode;
		ASSERT_EQ(run_locked(p->phydev, [&] { return phy_init_hw(p->phydev); }), 0);
		EXPECT_EQ(p->model.ext_regs[k22(0xa4, 0x1c)], c.bits | 0x0007) << phy_modes(c.mode);
		EXPECT_EQ(p->model.page, 0);
	}
}

TEST_F(Realtek, integrated_phys_reach_their_eee_registers_through_vendor_mmd_2)
{
	auto g = phy(0x001cc800, [](mdio_phy_model &m) { mmd_and_2500(m, false, false); }, true);
	struct phy_device *phydev = g->phydev;
	mdio_phy_model &m = g->model;
	ASSERT_STREQ(phydev->drv->name, "Generic FE-GE Realtek PHY");

	// The driver translates standard EEE registers to vendor ones: PCS 0x14 to 0xa5c4, and in the
	// autonegotiation MMD 0x3d to 0xa5d2 and 0x3c to 0xa5d0.
	m.mmd_reg(MDIO_MMD_VEND2, 0xa5c4) = 0x0006;
	m.mmd_reg(MDIO_MMD_VEND2, 0xa5d2) = 0x0002;
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_PCS, 0x14), 0x0006);
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_AN, 0x3d), 0x0002);
	EXPECT_EQ(phy_write_mmd(phydev, MDIO_MMD_AN, 0x3c, 0x0004), 0);
	EXPECT_EQ(m.mmd_value(MDIO_MMD_VEND2, 0xa5d0), 0x0004);
	// The ability register can be read but not written, and a register outside the translation
	// table is refused instead of being passed on to the bus.
	EXPECT_EQ(phy_write_mmd(phydev, MDIO_MMD_PCS, 0x14, 1), -EOPNOTSUPP);
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_AN, 0x3e), -EOPNOTSUPP) << "a 2.5G extra";
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_PMAPMD, 0), -EOPNOTSUPP);

	auto n = phy(0x001cc800, [](mdio_phy_model &m) { mmd_and_2500(m, false, true); }, true);
	phydev = n->phydev;
	ASSERT_STREQ(phydev->drv->name, "Realtek Internal NBASE-T PHY");
	n->model.mmd_reg(MDIO_MMD_VEND2, 0xa6ec) = 0x0001;
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_PCS, 0x15), 0x0001);
	// The same register that the gigabit PHY refused above is accepted here and lands in vendor
	// register 0xa6d4.
	EXPECT_EQ(phy_write_mmd(phydev, MDIO_MMD_AN, 0x3e, 0x0008), 0);
	EXPECT_EQ(n->model.mmd_value(MDIO_MMD_VEND2, 0xa6d4), 0x0008);
	EXPECT_EQ(phy_write_mmd(phydev, MDIO_MMD_AN, 0x3f, 1), -EOPNOTSUPP);
}

TEST_F(Realtek, rtl8226_advertises_and_reads_the_partner_2500_mode_in_vendor_registers)
{
	auto p = phy(0x001cc800, [](mdio_phy_model &m) {
		mmd_and_2500(m, true, true);
		// Vendor register 0xa616 lists the abilities above 1G. Only the 2.5G bit is given, so 5G
		// must stay unsupported.
		m.mmd_reg(MDIO_MMD_VEND2, 0xa616) = 0x2000;
	});
	struct phy_device *phydev = p->phydev;
	mdio_phy_model &m = p->model;

	ASSERT_STREQ(phydev->drv->name, "RTL8226 2.5Gbps PHY");
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_2500baseT_Full, phydev->supported));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_5000baseT_Full, phydev->supported));
	phydev->autoneg = AUTONEG_ENABLE;
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->config_aneg(phydev); }), 0);
	// The mask covers the 10G, 5G and 2.5G bits (0x1000, 0x0100 and 0x0080), so this also shows
	// that the two faster modes are not advertised.
	EXPECT_EQ(m.mmd_value(MDIO_MMD_VEND2, 0xa5d4) & 0x1180, 0x0080);
	// The model keeps the restart bit, which lets it be checked here; the test then has to clear
	// it by hand before negotiation can count as finished.
	EXPECT_TRUE(m.regs[MII_BMCR] & BMCR_AN_RESTART);

	// Negotiation finished with the partner offering 2.5G.
	m.regs[MII_BMCR] &= (u16)~BMCR_AN_RESTART;
	m.regs[MII_BMSR] |= BMSR_AN_DONE;
	m.set_link(true);
	// The partner's 2.5G offer and the resolved speed come from different registers, so both have
	// to be set for a consistent picture.
	m.mmd_reg(MDIO_MMD_VEND2, 0xa5d6) = 0x0020;
	m.paged_regs[k22(0xa43, 0x12)] = 0x0210 | 0x0008;
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_2500baseT_Full, phydev->lp_advertising));
	EXPECT_EQ(phydev->speed, 2500);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
}

TEST_F(Realtek, the_older_gigabit_and_switch_phys_write_their_fixed_settings)
{
	auto c = phy(0x001cc913);
	ASSERT_EQ(run_locked(c->phydev, [&] { return phy_init_hw(c->phydev); }), 0);
	// 0x1000 turns on the manual role and 0x0800 makes it master; either one alone would not force
	// the master role.
	EXPECT_EQ(c->model.regs[MII_CTRL1000] & 0x1800, 0x1800) << "RTL8211C forced master";

	auto q = phy(0x001cc910);
	// Only a forced speed of 100 needs the special values. It comes first, so the following rows
	// also show that both registers are set back when the condition no longer holds.
	static const struct {
		int autoneg, speed;
		u16 r17, r0e;
	} quirks[] = {{AUTONEG_DISABLE, 100, 0x2138, 0x0260}, {AUTONEG_ENABLE, 100, 0x2108, 0}, {AUTONEG_DISABLE, 10, 0x2108, 0}};
	for (const auto &k : quirks) {
		q->phydev->autoneg = k.autoneg;
		q->phydev->speed = k.speed;
		q->phydev->duplex = DUPLEX_FULL;
		ASSERT_EQ(run_locked(q->phydev, [&] { return q->phydev->drv->config_aneg(q->phydev); }), 0);
		// Register 0x0e is the model's MMD data register: look at what was written.
		EXPECT_EQ(q->model.regs[0x17], k.r17) << k.autoneg << " " << k.speed;
		EXPECT_EQ(q->model.writes22(0x0e).back(), k.r0e) << k.autoneg << " " << k.speed;
	}

	auto b = phy(0x001cc912);
	ASSERT_EQ(b->phydev->drv->suspend(b->phydev), 0);
	// The whole list of writes is compared, so suspend must write 0x0200 exactly once and resume
	// may add only the 0 that undoes it.
	EXPECT_EQ(b->model.writes22(0x0e), (std::vector<u16>{0x0200}));
	EXPECT_TRUE(b->model.regs[MII_BMCR] & BMCR_POWER_DOWN);
	ASSERT_EQ(b->phydev->drv->resume(b->phydev), 0);
	EXPECT_EQ(b->model.writes22(0x0e), (std::vector<u16>{0x0200, 0}));
	EXPECT_FALSE(b->model.regs[MII_BMCR] & BMCR_POWER_DOWN);

	auto r = phy(0x001cc961);
	ASSERT_EQ(run_locked(r->phydev, [&] { return phy_init_hw(r->phydev); }), 0);
	EXPECT_EQ(r->model.regs[0x15] & 0x1000, 0x1000);
	r->model.fault = [](bool write, int, u32 reg) { return write && reg == 0x15 ? -EIO : 0; };
	// With the bit still set from the first run, a read-modify-write that skips unchanged values
	// would not write at all, and the fault would never be reached.
	r->model.regs[0x15] = 0;
	EXPECT_EQ(run_locked(r->phydev, [&] { return phy_init_hw(r->phydev); }), -EIO);
	EXPECT_TRUE(logged("error enabling power management"));
	r->model.fault = nullptr;
}

TEST_F(Realtek, rtl8224_reads_its_gigabit_partner_and_status_from_vendor_mmd_2)
{
	mdio_sim_bus sim(bus_name().c_str(), false, true);
	mdio_phy_model &m = sim.add(2);
	m.c22 = false;
	// A clause-45-only PHY, so the driver cannot fall back on clause-22 registers and has to find
	// the gigabit values in vendor MMD 2.
	m.c45_package(BIT(1) | BIT(3) | BIT(7) | BIT(30) | BIT(31), {{1, 0x001ccad0}, {3, 0x001ccad0}, {7, 0x001ccad0}});
	m.mmd_reg(MDIO_MMD_PMAPMD, MDIO_STAT1) = 0;
	sim.bus->phy_mask = ~(1u << 2);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct phy_device *phydev = mdiobus_get_phy(sim.bus, 2);
	ASSERT_NE(phydev, nullptr);
	ASSERT_NE(phydev->drv, nullptr);
	ASSERT_STREQ(phydev->drv->name, "RTL8224 2.5Gbps PHY");
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_TP, phydev->supported));
	EXPECT_EQ(phydev->c45_ids.mmds_present & (BIT(1) | BIT(3) | BIT(7)), BIT(1) | BIT(3) | BIT(7));

	// Negotiated, link up: the partner's 1000 full and a 1000/full slave status.
	phydev->autoneg = AUTONEG_ENABLE;
	// 0x0020 is negotiation complete and 0x0004 is link up.
	m.mmd_reg(MDIO_MMD_AN, MDIO_STAT1) = 0x0020 | 0x0004;
	m.mmd_reg(MDIO_MMD_VEND2, 0xa414) = 0x0800;
	// The same layout as the paged status register: 0x0020 is 1000 and 0x0008 full duplex. The
	// master bit 0x0800 is missing, hence the slave role below.
	m.mmd_reg(MDIO_MMD_VEND2, 0xa434) = 0x0020 | 0x0008;
	m.set_link(true);
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->lp_advertising));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Half, phydev->lp_advertising));
	EXPECT_EQ(phydev->speed, 1000);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(phydev->master_slave_state, MASTER_SLAVE_STATE_SLAVE);

	// Negotiation not complete: the gigabit partner modes are cleared.
	m.mmd_reg(MDIO_MMD_AN, MDIO_STAT1) = 0;
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->lp_advertising));

	// Advertising 1000 half goes to vendor 0xa412 bit 8.
	linkmode_set_bit(ETH_LINK_MODE_1000baseT_Half, phydev->supported);
	linkmode_set_bit(ETH_LINK_MODE_1000baseT_Half, phydev->advertising);
	linkmode_clear_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising);
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->config_aneg(phydev); }), 0);
	// The mask takes in 1000 full (0x0200) as well as half (0x0100), so the removed full-duplex
	// mode must be gone from the register.
	EXPECT_EQ(m.mmd_value(MDIO_MMD_VEND2, 0xa412) & 0x0300, 0x0100);
}

// Fixture for the RTL8221B's SerDes tests: it binds an RTL8221B-VB-CG and makes its start register
// report busy for a few reads, so that every set-up has to poll.
class Rtl8221b : public Realtek {
protected:
	// Owns the bus and the PHY; phydev and m point into it and are valid only as long as it lives.
	std::unique_ptr<single_phy> p;
	struct phy_device *phydev = nullptr;
	mdio_phy_model *m = nullptr;

	void SetUp() override
	{
		Realtek::SetUp();
		p = phy(0x001cc849);
		phydev = p->phydev;
		m = &p->model;
		ASSERT_NE(phydev->drv, nullptr);
		// After a start, bit 0x0001 of register 0x7587 reads as set three times and then clears,
		// which lets the driver's wait succeed after a few polls.
		m->busy45[mdio_phy_model::key45(MDIO_MMD_VEND1, 0x7587)] = {0x0001, 3};
	}
	// Calls the driver's operation directly with the PHY locked, leaving out the other steps of
	// phy_init_hw.
	int config_init() { return run_locked(phydev, [&] { return phydev->drv->config_init(phydev); }); }
};

TEST_F(Rtl8221b, only_2500base_x_on_the_host_side_means_pause_rate_matching)
{
	// Option 2 is the mode that keeps 2500BASE-X on the host side at all link speeds and relies on
	// pause frames. Once the host also speaks SGMII the interface can follow the link speed, so no
	// matching is needed.
	static const struct {
		bool host_2500, host_sgmii;
		u16 option;
		int rate;
	} cases[] = {
		{true, false, 2, RATE_MATCH_PAUSE},
		{true, true, 0, RATE_MATCH_NONE},
		{false, true, 0, RATE_MATCH_NONE},
	};
	for (const auto &c : cases) {
		// The same PHY goes through all the rows, so modes left in either set by the previous row
		// would change the result.
		bitmap_zero(phydev->host_interfaces, PHY_INTERFACE_MODE_MAX);
		bitmap_zero(phydev->possible_interfaces, PHY_INTERFACE_MODE_MAX);
		if (c.host_2500)
			__set_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->host_interfaces);
		if (c.host_sgmii)
			__set_bit(PHY_INTERFACE_MODE_SGMII, phydev->host_interfaces);
		phydev->interface = PHY_INTERFACE_MODE_NA;
		m->clear_log();
		ASSERT_EQ(config_init(), 0);
		EXPECT_EQ(m->mmd_value(MDIO_MMD_VEND1, 0x697a) & 0x3f, c.option);
		EXPECT_EQ(phydev->rate_matching, c.rate);
		EXPECT_EQ(phy_get_rate_matching(phydev, PHY_INTERFACE_MODE_2500BASEX), c.rate);
		EXPECT_EQ(phy_get_rate_matching(phydev, PHY_INTERFACE_MODE_SGMII), RATE_MATCH_NONE);
		EXPECT_EQ(test_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->possible_interfaces), c.host_2500);
		EXPECT_EQ(test_bit(PHY_INTERFACE_MODE_SGMII, phydev->possible_interfaces), c.host_sgmii);
		// The SerDes was set up and started.
		EXPECT_EQ(m->mmd_value(MDIO_MMD_VEND1, 0x6a04), 0x0503);
		EXPECT_EQ(m->mmd_value(MDIO_MMD_VEND1, 0x6f11), 0x8020);
		EXPECT_EQ(m->mmd_value(MDIO_MMD_VEND1, 0x7589), 0x71d0);
		// The driver writes 0x0003 to start the SerDes; with the busy bit 0x0001 gone, 0x0002
		// remains.
		EXPECT_EQ(m->mmd_value(MDIO_MMD_VEND1, 0x7587), 0x0002) << "busy bit cleared";
	}

	// No host interface the SerDes speaks: nothing programmed.
	bitmap_zero(phydev->host_interfaces, PHY_INTERFACE_MODE_MAX);
	// Wipes the 0x0503 left by the loop, so a value of 0 afterwards proves that the set-up did not
	// write here.
	m->mmd_reg(MDIO_MMD_VEND1, 0x6a04) = 0;
	ASSERT_EQ(config_init(), 0);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_VEND1, 0x6a04), 0);
}

TEST_F(Rtl8221b, with_the_link_up_the_serdes_mode_gives_the_interface)
{
	// The order matters: the unknown mode in the last row expects SGMII only because the row
	// before it set SGMII.
	static const struct {
		u16 mode;
		enum phy_interface_t want;
	} cases[] = {
		{0x0016, PHY_INTERFACE_MODE_2500BASEX},
		{0x0002, PHY_INTERFACE_MODE_SGMII},
		{0x0005, PHY_INTERFACE_MODE_SGMII},	// unknown: left as it was
	};
	phydev->autoneg = AUTONEG_DISABLE;
	m->set_link(true);
	for (const auto &c : cases) {
		m->mmd_reg(MDIO_MMD_VEND1, 0x7580) = c.mode;
		ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
		EXPECT_EQ(phydev->interface, c.want) << c.mode;
	}
	m->set_link(false);
	// The register now says 2500BASE-X, so an interface that stays SGMII shows that the register
	// is ignored while the link is down.
	m->mmd_reg(MDIO_MMD_VEND1, 0x7580) = 0x0016;
	ASSERT_EQ(run_locked(phydev, [&] { return phydev->drv->read_status(phydev); }), 0);
	EXPECT_EQ(phydev->interface, PHY_INTERFACE_MODE_SGMII) << "link down: not read";
}

TEST_F(Rtl8221b, a_serdes_that_stays_busy_fails_the_set_up_with_its_message)
{
	// Busy for practically unlimited reads, so only the driver's time-out can end the wait.
	m->busy45[mdio_phy_model::key45(MDIO_MMD_VEND1, 0x7587)] = {0x0001, ~0u};
	__set_bit(PHY_INTERFACE_MODE_SGMII, phydev->host_interfaces);
	int ret = 0;
	long long us = elapsed_us([&] {
		mutex_lock(&phydev->lock);
		ret = phydev->drv->config_init(phydev);
		mutex_unlock(&phydev->lock);
	});
	EXPECT_EQ(ret, -ETIMEDOUT);
	// The wait lasts 100 ms. The upper bound also rules out a second attempt, which would take at
	// least 200 ms in total; this PHY has no reset line to retry with.
	EXPECT_GE(us, 100000);
	EXPECT_LT(us, 110000);
	EXPECT_TRUE(logged("rtl822xb_config_init failed: -110"));
}

TEST_F(Realtek, the_clause_45_set_up_retries_once_after_a_reset_pulse)
{
	// The key is the bus name and the address, so the bus below needs this fixed name instead of a
	// numbered one. The line has to be in place before the PHY is registered.
	ResetLines lines({{"rtl-retry:04", 3}});
	mdio_sim_bus sim("rtl-retry", false, true);
	mdio_phy_model &m = sim.add(4);
	unsigned int starts = 0;

	m.c22 = false;
	m.c45_package(BIT(1) | BIT(3) | BIT(7) | BIT(30) | BIT(31), {{1, 0x001cc849}});
	sim.bus->phy_mask = ~(1u << 4);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct phy_device *phydev = mdiobus_get_phy(sim.bus, 4);
	ASSERT_NE(phydev, nullptr);
	ASSERT_NE(phydev->drv, nullptr);
	__set_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->host_interfaces);

	// The first start never finishes; after the pulse the second does.
	m.busy45[mdio_phy_model::key45(MDIO_MMD_VEND1, 0x7587)] = {0x0001, ~0u};
	// Used only to observe: it returns 0 and so lets every access through. The counter is tested
	// last in the condition, so it goes up only on writes to the start register, and the second
	// such write makes the busy bit clear after one more read.
	m.fault = [&](bool write, int devad, u32 reg) {
		if (write && devad == MDIO_MMD_VEND1 && reg == 0x7587 && ++starts == 2)
			m.busy45[mdio_phy_model::key45(MDIO_MMD_VEND1, 0x7587)].reads = 1;
		return 0;
	};
	// The list is shared by all ResetLines objects and may already hold changes from registration;
	// only the retry's pulse should be counted.
	ResetLines::sets.clear();
	EXPECT_EQ(run_locked(phydev, [&] { return phydev->drv->config_init(phydev); }), 0);
	EXPECT_EQ(starts, 2u);
	EXPECT_TRUE(logged("SerDes setup timed out, retrying"));
	ASSERT_EQ(ResetLines::sets.size(), 2u);
	EXPECT_EQ(ResetLines::sets[0].first, "3=1");
	EXPECT_EQ(ResetLines::sets[1].first, "3=0");
	EXPECT_EQ(m.writes45(MDIO_MMD_VEND1, 0x7587), (std::vector<u16>{3, 3}));
	// The callback refers to starts, which is destroyed before sim, so it must be removed before
	// the bus is torn down.
	m.fault = nullptr;
}

} // namespace
