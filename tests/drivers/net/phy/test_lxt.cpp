// The LXT97x driver on the register model: which record binds, the
// LXT973's fibre strap, the A2's echoing status register, and the
// LXT971's interrupt status.
#include "phy_test.h"

// Declared by hand because the suite registers the drivers itself, before the first PHY is made.
int lxt97x_drivers_init(void);

using namespace phytest;

namespace {

// Each test builds a register model, starts it so that a driver probes it, and then calls the
// driver's operations directly while watching the registers and the access log.
class Lxt : public PhyTest {
protected:
	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// Keeps the drivers from being registered twice if the suite setup runs again in the same
		// process.
		static bool registered;
		if (!registered) {
			registered = true;
			ASSERT_EQ(lxt97x_drivers_init(), 0);
		}
	}
	// Gives each PHY a bus name of its own, lxt-0, then lxt-1 and so on. The pointer refers to one
	// static buffer that the next call overwrites, so it must not be kept.
	static const char *bus_name()
	{
		static int n;
		static char id[16];
		snprintf(id, sizeof(id), "lxt-%d", n++);
		return id;
	}
	// A 10/100 PHY able to negotiate, registered and bound.
	std::unique_ptr<single_phy> phy(u32 id, const std::function<void(mdio_phy_model &)> &setup = nullptr)
	{
		// The order is fixed: default abilities first, then the test's own setup, which may
		// override them, and only then start(), because the probe reads the registers. A failed
		// probe still returns a device here, with a null drv.
		auto p = std::make_unique<single_phy>(bus_name(), id);
		p->model.regs[MII_BMSR] = BMSR_100_FULL | BMSR_100_HALF | BMSR_10_FULL | BMSR_10_HALF | BMSR_AN_ABLE;
		if (setup)
			setup(p->model);
		EXPECT_NE(p->start(), nullptr);
		return p;
	}
	// Counts the clause 22 reads of one register in the model's log. Tests clear the log first,
	// since probing reads registers too.
	static int reads(const mdio_phy_model &m, u32 reg)
	{
		int n = 0;
		// The space at the end keeps register 1 from also matching register 10, whose entries
		// begin with the same characters.
		std::string prefix = "r22 " + std::to_string(reg) + " ";
		for (auto &l : m.log)
			n += !l.compare(0, prefix.size(), prefix);
		return n;
	}
};

TEST_F(Lxt, the_a2_record_takes_the_exact_identifier_and_other_revisions_the_masked_one)
{
	// 0x00137a10 must match in full to be the A2, while 0x00137a13 differs only in its last digit
	// and falls to the general LXT973 record. The last two rows carry nonzero low digits to show
	// that the revision is ignored there.
	static const struct {
		u32 id;
		const char *name;
	} cases[] = {
		{0x00137a10, "LXT973-A2"},
		{0x00137a13, "LXT973"},
		{0x001378e2, "LXT971"},
		{0x7810000f, "LXT970"},
	};
	for (const auto &c : cases) {
		auto p = phy(c.id);
		ASSERT_NE(p->phydev->drv, nullptr) << std::hex << c.id;
		EXPECT_STREQ(p->phydev->drv->name, c.name) << std::hex << c.id;
	}
}

TEST_F(Lxt, a_fibre_strap_forces_100_full_and_negotiation_requests_leave_the_phy_alone)
{
	auto p = phy(0x00137a13, [](mdio_phy_model &m) {
		// Bit 0 of register 0x10 is the fibre strap. It has to be set before the probe, which is
		// when the driver reads it.
		m.regs[0x10] = 0x0001;
		// Negotiation starts enabled, so the exact comparison below also proves that the probe
		// turned it off when it forced 100 full.
		m.regs[MII_BMCR] = BMCR_AN_ENABLE;
	});
	struct phy_device *phydev = p->phydev;

	EXPECT_EQ(p->model.regs[MII_BMCR], BMCR_SPEED100 | BMCR_FULL_DUPLEX);
	EXPECT_EQ(phydev->port, PORT_FIBRE);
	// Private data is set for a fibre port and stays null for a copper one, as the next test
	// checks.
	EXPECT_NE(phydev->priv, nullptr);

	p->model.clear_log();
	// The driver operation is called directly, so the test takes the device lock that the PHY core
	// would otherwise hold around it.
	mutex_lock(&phydev->lock);
	EXPECT_EQ(phydev->drv->config_aneg(phydev), 0);
	mutex_unlock(&phydev->lock);
	// Not even a read is allowed. The message calls front() on the log, which is evaluated only
	// when the check fails and the log therefore has an entry.
	EXPECT_TRUE(p->model.log.empty()) << p->model.log.front();
}

TEST_F(Lxt, a_copper_port_negotiates_generically)
{
	auto p = phy(0x00137a13);

	EXPECT_EQ(p->phydev->priv, nullptr);
	EXPECT_EQ(p->phydev->port, PORT_TP);
	mutex_lock(&p->phydev->lock);
	EXPECT_EQ(p->phydev->drv->config_aneg(p->phydev), 0);
	mutex_unlock(&p->phydev->lock);
	// The mask 0x01e0 covers the four 10 and 100 ability bits, 0x0020 to 0x0100, so pause and
	// selector bits do not affect the comparison.
	EXPECT_EQ(p->model.regs[MII_ADVERTISE] & 0x01e0, ADV_10_HALF | ADV_10_FULL | ADV_100_HALF | ADV_100_FULL);
}

// A strap that cannot be read fails the probe before the control register is touched.
TEST_F(Lxt, a_failed_strap_read_fails_the_probe_and_writes_nothing)
{
	auto p = phy(0x00137a13, [](mdio_phy_model &m) {
		// Fails only reads of register 0x10 by clause 22, which the model marks with a negative
		// device address. Other accesses work, so a write to the control register would be seen.
		m.fault = [](bool write, int devad, u32 reg) { return !write && devad < 0 && reg == 0x10 ? -EIO : 0; };
	});

	EXPECT_EQ(p->phydev->drv, nullptr);
	EXPECT_FALSE(p->model.wrote22(MII_BMCR));
}

TEST_F(Lxt, the_a2_status_uses_the_ninth_read_of_an_echoing_status_register)
{
	auto p = phy(0x00137a10);
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;

	// The control value has bit 2 set, so a status taken from the echo reads link up.
	m.regs[MII_BMCR] = BMCR_AN_ENABLE | BMCR_FULL_DUPLEX | 0x0004;
	m.regs[MII_ADVERTISE] = ADV_100_FULL | ADV_100_HALF | ADV_10_FULL | ADV_10_HALF | 0x01;
	m.regs[MII_LPA] = ADV_100_FULL | ADV_10_FULL | ADV_PAUSE | LPA_ACK | 0x01;
	m.set_link(false);
	// The status register returns the control value for ten reads: one initial read and the nine
	// tries that follow. The driver then gives up and takes the echo as the status, so bit 2 of
	// the control value reads as link up although the model's link is down.
	m.status_echo = 1 + 9;
	m.clear_log();
	phydev->autoneg = AUTONEG_ENABLE;
	mutex_lock(&phydev->lock);
	ASSERT_EQ(phydev->drv->read_status(phydev), 0);
	mutex_unlock(&phydev->lock);

	EXPECT_EQ(reads(m, MII_BMSR), 10);
	EXPECT_TRUE(phydev->link);
	// The partner value has pause and acknowledge bits that the advertisement lacks, so the two
	// differ and one read is enough. The best mode in common is 100 full.
	EXPECT_EQ(reads(m, MII_LPA), 1);
	EXPECT_EQ(phydev->speed, 100);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_TRUE(phydev->pause);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Half, phydev->lp_advertising));

	// A status that stops echoing ends the reads early and gives the link.
	m.status_echo = 1 + 2;
	m.clear_log();
	mutex_lock(&phydev->lock);
	ASSERT_EQ(phydev->drv->read_status(phydev), 0);
	mutex_unlock(&phydev->lock);
	EXPECT_EQ(reads(m, MII_BMSR), 4);
	EXPECT_FALSE(phydev->link);
}

TEST_F(Lxt, a_partner_value_equal_to_the_advertisement_is_read_again)
{
	auto p = phy(0x00137a10);
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;

	m.regs[MII_BMCR] = BMCR_AN_ENABLE;
	// Both registers hold the same value for good, so the second read does not differ either. It
	// is then accepted, and the common modes give 10 full.
	m.regs[MII_ADVERTISE] = m.regs[MII_LPA] = ADV_10_FULL | ADV_10_HALF | 0x01;
	m.clear_log();
	phydev->autoneg = AUTONEG_ENABLE;
	mutex_lock(&phydev->lock);
	ASSERT_EQ(phydev->drv->read_status(phydev), 0);
	mutex_unlock(&phydev->lock);
	EXPECT_EQ(reads(m, MII_LPA), 2);
	EXPECT_EQ(phydev->speed, 10);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);

	// Only 100BASE-TX half duplex in common.
	m.regs[MII_ADVERTISE] = ADV_100_FULL | ADV_100_HALF | ADV_10_FULL | 0x01;
	m.regs[MII_LPA] = ADV_100_HALF | LPA_ACK | 0x01;
	mutex_lock(&phydev->lock);
	ASSERT_EQ(phydev->drv->read_status(phydev), 0);
	mutex_unlock(&phydev->lock);
	EXPECT_EQ(phydev->speed, 100);
	EXPECT_EQ(phydev->duplex, DUPLEX_HALF);

	// Without negotiation the control register decides and the partner is forgotten.
	m.regs[MII_BMCR] = BMCR_SPEED100;
	phydev->autoneg = AUTONEG_DISABLE;
	m.clear_log();
	mutex_lock(&phydev->lock);
	ASSERT_EQ(phydev->drv->read_status(phydev), 0);
	mutex_unlock(&phydev->lock);
	EXPECT_EQ(reads(m, MII_LPA), 0);
	EXPECT_EQ(phydev->speed, 100);
	EXPECT_EQ(phydev->duplex, DUPLEX_HALF);
	EXPECT_TRUE(linkmode_empty(phydev->lp_advertising));
}

TEST_F(Lxt, lxt971_interrupts_are_its_four_events_only)
{
	// Register 0x13 holds the interrupt status and is emptied by a read in this model, as the
	// check for cleared pending events needs.
	auto p = phy(0x001378e0, [](mdio_phy_model &m) { m.clear_on_read22.insert(0x13); });
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;

	phydev->interrupts = 1;
	m.regs[0x13] = 0x00f0;
	ASSERT_EQ(phydev->drv->config_intr(phydev), 0);
	// The four event bits 0x0010 to 0x0080 add up to 0x00f0, and 0x0002 is set along with them
	// when interrupts are switched on.
	EXPECT_EQ(m.regs[0x12], 0x00f2);
	EXPECT_EQ(m.regs[0x13], 0) << "pending events cleared first";

	m.regs[0x13] = 0x0002;
	EXPECT_EQ(phydev->drv->handle_interrupt(phydev), IRQ_RET_NONE);
	for (u16 event : {0x0010, 0x0020, 0x0040, 0x0080}) {
		m.regs[0x13] = event;
		EXPECT_EQ(phydev->drv->handle_interrupt(phydev), IRQ_RET_HANDLED) << event;
		// A handled interrupt queues the state machine. Cancelling it here keeps that work from
		// running later, against a model that may be gone.
		cancel_delayed_work_sync(&phydev->state_queue);
	}

	phydev->interrupts = 0;
	ASSERT_EQ(phydev->drv->config_intr(phydev), 0);
	EXPECT_EQ(m.regs[0x12], 0);
}

TEST_F(Lxt, lxt970_clears_its_configuration_and_reads_pending_bit_15)
{
	// On this chip register 0x13 is the configuration, not the interrupt status. It gets a nonzero
	// start value so that clearing it can be seen.
	auto p = phy(0x78100000, [](mdio_phy_model &m) { m.regs[0x13] = 0x1234; });
	mdio_phy_model &m = p->model;
	struct phy_device *phydev = p->phydev;

	ASSERT_EQ(phy_init_hw(phydev), 0);
	EXPECT_EQ(m.regs[0x13], 0);

	// Every bit except 15 is set, so the handler must look at that one bit and not at the register
	// being nonzero.
	m.regs[0x12] = 0x7fff;
	EXPECT_EQ(phydev->drv->handle_interrupt(phydev), IRQ_RET_NONE);
	m.regs[0x12] = 0x8000;
	EXPECT_EQ(phydev->drv->handle_interrupt(phydev), IRQ_RET_HANDLED);
	cancel_delayed_work_sync(&phydev->state_queue);
	phydev->interrupts = 1;
	ASSERT_EQ(phydev->drv->config_intr(phydev), 0);
	EXPECT_EQ(m.regs[0x11], 0x0002);
}

} // namespace
