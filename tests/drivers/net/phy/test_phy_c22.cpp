// The generic clause-22 operations on the register model, checked against
// what the model saw written: advertisement and restart, master/slave,
// link reading with the latched bit, status and resolution, soft reset,
// loopback, power and the clause-37 (1000BASE-X) pair.
#include "phy_test.h"

using namespace phytest;

namespace {

// A gigabit PHY: 10/100 both ways, extended status, 1000BASE-T both ways,
// able to negotiate, abilities read as probing would, nothing bound.
struct PhyC22 : PhyTest {
	std::unique_ptr<single_phy> p;
	struct phy_device *phydev = nullptr;
	// Borrowed from p, so it is valid only as long as p holds the PHY. Tests write m->regs
	// directly to stage register contents, and such writes leave no entry in the model's log.
	mdio_phy_model *m = nullptr;

	// The registers are filled before the PHY starts and its abilities are read, because those
	// reads decide what phydev supports. A failed assertion here ends the set-up, and the test
	// body is then skipped.
	void SetUp() override
	{
		PhyTest::SetUp();
		p = std::make_unique<single_phy>(name(), 0x13131313);
		m = &p->model;
		// Neither link nor negotiation-done is set here, so a test that needs a link must raise it
		// itself.
		m->regs[MII_BMSR] = BMSR_100_FULL | BMSR_100_HALF | BMSR_10_FULL | BMSR_10_HALF | BMSR_EXT_STATUS | BMSR_AN_ABLE;
		m->regs[MII_ESTATUS] = ESTATUS_1000T_FULL | ESTATUS_1000T_HALF;
		phydev = p->start();
		ASSERT_NE(phydev, nullptr);
		ASSERT_EQ(genphy_read_abilities(phydev), 0);
		phydev->is_gigabit_capable = 1;
		phy_advertise_supported(phydev);
		// Drops the accesses made by starting and probing, so the log a test inspects starts with
		// its own calls.
		m->clear_log();
	}
	// The counter gives each fixture its own name: c22-0, c22-1 and so on. The buffer is static
	// and overwritten by the next call, so the returned pointer holds this name only until then.
	static const char *name()
	{
		static int n;
		static char id[16];
		snprintf(id, sizeof(id), "c22-%d", n++);
		return id;
	}
	int reads(u32 reg) const
	{
		int n = 0;
		// The trailing space ends the register number, so counting register 1 does not also count
		// registers 10 to 19.
		std::string prefix = "r22 " + std::to_string(reg) + " ";
		// compare() returns 0 on a match, so the negated result adds one for each log line that
		// starts with the prefix.
		for (auto &l : m->log)
			n += !l.compare(0, prefix.size(), prefix);
		return n;
	}
};

TEST_F(PhyC22, the_advertisement_is_programmed_and_negotiation_restarted_only_on_a_change)
{
	// The model starts without these advertisement bits, so this first call has a change to write
	// and must restart negotiation.
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	EXPECT_EQ(m->regs[MII_ADVERTISE], ADV_10_HALF | ADV_10_FULL | ADV_100_HALF | ADV_100_FULL);
	EXPECT_EQ(m->regs[MII_CTRL1000], CTRL1000_ADV_HALF | CTRL1000_ADV_FULL);
	// Comparing the whole list of writes also proves that there was exactly one, not just that a
	// restart took place.
	EXPECT_EQ(m->writes22(MII_BMCR), (std::vector<u16>{BMCR_AN_ENABLE | BMCR_AN_RESTART}));

	// Nothing changed, negotiation on and not isolated: no restart.
	m->regs[MII_BMCR] = BMCR_AN_ENABLE;
	m->clear_log();
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	EXPECT_FALSE(m->wrote22(MII_BMCR));
	EXPECT_FALSE(m->wrote22(MII_ADVERTISE));

	// Isolated: restarted and brought back.
	m->regs[MII_BMCR] = BMCR_AN_ENABLE | BMCR_ISOLATE;
	// The log is not cleared before this call. The previous stage wrote no BMCR, so the single
	// write found below belongs to this one, and its value lacks the isolate bit.
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	EXPECT_EQ(m->writes22(MII_BMCR), (std::vector<u16>{BMCR_AN_ENABLE | BMCR_AN_RESTART}));

	// Negotiation off in the register: restarted.
	m->regs[MII_BMCR] = 0;
	m->clear_log();
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	EXPECT_EQ(m->writes22(MII_BMCR), (std::vector<u16>{BMCR_AN_ENABLE | BMCR_AN_RESTART}));

	// A new advertisement restarts even with negotiation running.
	m->regs[MII_BMCR] = BMCR_AN_ENABLE;
	m->clear_log();
	// Pause has to be in both sets: configuration drops advertised modes that are not supported,
	// and a bit in advertising alone would change nothing in the register.
	linkmode_set_bit(ETH_LINK_MODE_Pause, phydev->supported);
	linkmode_set_bit(ETH_LINK_MODE_Pause, phydev->advertising);
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	// The four 10/100 modes make 0x01e0 and pause adds 0x0400, which gives 0x05e0.
	EXPECT_EQ(m->writes22(MII_ADVERTISE), (std::vector<u16>{0x05e0}));
	EXPECT_EQ(m->writes22(MII_BMCR), (std::vector<u16>{BMCR_AN_ENABLE | BMCR_AN_RESTART}));
}

TEST_F(PhyC22, modes_the_phy_lacks_are_not_advertised_and_100_t4_never)
{
	// Staged as a leftover in the register. The bit must be gone afterwards, so configuration
	// clears it actively and does not merely refrain from setting it.
	m->regs[MII_ADVERTISE] = ADV_100_T4;
	linkmode_clear_bit(ETH_LINK_MODE_10baseT_Half, phydev->supported);
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	EXPECT_EQ(m->regs[MII_ADVERTISE], ADV_10_FULL | ADV_100_HALF | ADV_100_FULL);
	// The unsupported mode is removed from phydev->advertising too, so the software state agrees
	// with what the register offers.
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_10baseT_Half, phydev->advertising));
}

TEST_F(PhyC22, without_extended_status_register_9_is_never_written)
{
	m->regs[MII_BMSR] &= (u16)~BMSR_EXT_STATUS;
	// The gigabit mode is still requested at this point, so a missing write to register 9 cannot
	// be explained by an empty gigabit advertisement.
	ASSERT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising));
	phydev->is_gigabit_capable = 0;
	ASSERT_EQ(genphy_config_aneg(phydev), 0);
	// Shows that configuration did run, which gives the absent register 9 write below its meaning.
	EXPECT_TRUE(m->wrote22(MII_ADVERTISE));
	EXPECT_FALSE(m->wrote22(MII_CTRL1000));
}

// The rows run in order on one register, each starting from what the row before it left. The
// unknown and unsupported settings leave the master/slave bits alone, so their expected value is
// the one staged for the unknown row.
TEST_F(PhyC22, master_slave_settings_go_to_register_9)
{
	struct {
		u8 set;
		int ret;
		u16 bits;
	} cases[] = {
		{MASTER_SLAVE_CFG_MASTER_PREFERRED, 0, CTRL1000_PREFER_MASTER},
		{MASTER_SLAVE_CFG_SLAVE_PREFERRED, 0, 0},
		{MASTER_SLAVE_CFG_MASTER_FORCE, 0, CTRL1000_MANUAL_MS | CTRL1000_AS_MASTER},
		{MASTER_SLAVE_CFG_SLAVE_FORCE, 0, CTRL1000_MANUAL_MS},
		{MASTER_SLAVE_CFG_UNKNOWN, 0, CTRL1000_PREFER_MASTER},
		{MASTER_SLAVE_CFG_UNSUPPORTED, 0, CTRL1000_PREFER_MASTER},
	};
	for (auto &c : cases) {
		// The cast makes the trace print a number, where a u8 would be printed as a character.
		SCOPED_TRACE((int)c.set);
		// The row before leaves the manual bit set. Staging a different value here shows that the
		// unknown setting keeps whatever is in the register.
		if (c.set == MASTER_SLAVE_CFG_UNKNOWN)
			m->regs[MII_CTRL1000] = CTRL1000_PREFER_MASTER;
		phydev->master_slave_set = c.set;
		EXPECT_EQ(genphy_config_aneg(phydev), c.ret);
		// Masked because the same register also carries the gigabit advertisement bits.
		EXPECT_EQ(m->regs[MII_CTRL1000] & CTRL1000_MS_MASK, c.bits);
	}

	m->clear_log();
	// A value outside the settings in the table. The call fails with neither advertisement
	// register written, so a bad setting leaves no half-made configuration.
	phydev->master_slave_set = 6;
	EXPECT_EQ(genphy_config_aneg(phydev), -EOPNOTSUPP);
	EXPECT_TRUE(logged("Unsupported Master/Slave mode"));
	EXPECT_FALSE(m->wrote22(MII_CTRL1000));
	EXPECT_FALSE(m->wrote22(MII_ADVERTISE));
}

TEST_F(PhyC22, autoneg_off_forces_speed_and_duplex_keeping_loopback_isolate_and_power)
{
	phydev->autoneg = 0;
	// 2500 is programmed with the bits for 1000, and an unknown speed and duplex give 0, the same
	// as 10 half.
	struct {
		int speed, duplex;
		u16 ctl;
	} cases[] = {
		{1000, DUPLEX_FULL, BMCR_SPEED1000 | BMCR_FULL_DUPLEX},
		{2500, DUPLEX_HALF, BMCR_SPEED1000},
		{100, DUPLEX_FULL, BMCR_SPEED100 | BMCR_FULL_DUPLEX},
		{10, DUPLEX_HALF, 0},
		{PHY_SPEED_UNKNOWN, DUPLEX_UNKNOWN, 0},
	};
	for (auto &c : cases) {
		// Loopback has to survive. The negotiation, reset and old speed bits are staged to prove
		// that they are cleared: for 10 half the register ends up as loopback alone.
		m->regs[MII_BMCR] = BMCR_LOOPBACK | BMCR_AN_ENABLE | BMCR_RESET | BMCR_SPEED100;
		phydev->speed = c.speed;
		phydev->duplex = c.duplex;
		// Set beforehand so that the zero sum below proves forced mode clears both pause results.
		phydev->pause = phydev->asym_pause = 1;
		ASSERT_EQ(genphy_config_aneg(phydev), 0);
		EXPECT_EQ(m->regs[MII_BMCR], BMCR_LOOPBACK | c.ctl) << c.speed;
		EXPECT_EQ(phydev->pause + phydev->asym_pause, 0);
		// The helper gives just the speed and duplex bits. The kept loopback bit comes from the
		// register, not from here.
		EXPECT_EQ(phy_forced_ctrl(c.speed, c.duplex), c.ctl);
	}
	// The last row left speed and duplex unknown in phydev, so the values checked next can only
	// come from this register.
	m->regs[MII_BMCR] = BMCR_SPEED100 | BMCR_FULL_DUPLEX;
	ASSERT_EQ(genphy_read_status_fixed(phydev), 0);
	EXPECT_EQ(phydev->speed, 100);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
}

// The link bit latches low: after a drop it reads as down once, even if the link is back, and the
// read releases it. A polled PHY that was up must report that drop, so one read decides. In the
// other cases a first read showing down is discarded and a second gives the current state.
TEST_F(PhyC22, the_latched_link_bit_is_read_once_when_polled_with_the_link_up)
{
	struct {
		const char *what;
		int irq;
		int link_before;
		bool flap;
		int link, bmsr_reads;
	} cases[] = {
		{"polled, up, a drop between polls", PHY_POLL, 1, true, 0, 1},
		{"polled, up, steady", PHY_POLL, 1, false, 1, 1},
		{"polled, down: a second read", PHY_POLL, 0, true, 1, 2},
		{"interrupt: the drop is read away", 42, 1, true, 1, 2},
		{"interrupt, steady: one read shows it up", 42, 1, false, 1, 1},
	};
	// With negotiation off, an unfinished negotiation cannot hold the link down and hide what the
	// latched bit does.
	phydev->autoneg = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		m->set_link(true);
		phydev->irq = c.irq;
		// The previous link state is an input to the call, since it decides whether a latched drop
		// is reported or read away.
		phydev->link = c.link_before;
		if (c.flap)
			m->flap();
		m->clear_log();
		ASSERT_EQ(genphy_update_link(phydev), 0);
		EXPECT_EQ(phydev->link, (unsigned)c.link);
		EXPECT_EQ(reads(MII_BMSR), c.bmsr_reads);
		// In the first row the call above left link at 0, so this one may read twice and finds the
		// link up. A drop is thus reported for one poll.
		ASSERT_EQ(genphy_update_link(phydev), 0);
		EXPECT_EQ(phydev->link, 1u) << "the next poll sees it back";
	}
}

TEST_F(PhyC22, a_pending_restart_and_unfinished_negotiation_read_as_link_down)
{
	m->set_link(true);
	m->regs[MII_BMCR] = BMCR_AN_ENABLE | BMCR_AN_RESTART;
	// Staged as up, so the 0 below must have been set by the call.
	phydev->link = 1;
	ASSERT_EQ(genphy_update_link(phydev), 0);
	EXPECT_EQ(phydev->link, 0u);
	// The restart bit in BMCR settles the answer before the status register is read, so a latched
	// drop is not used up here.
	EXPECT_EQ(reads(MII_BMSR), 0);

	m->regs[MII_BMCR] = BMCR_AN_ENABLE;
	ASSERT_EQ(genphy_update_link(phydev), 0);
	EXPECT_EQ(phydev->link, 0u) << "negotiation is not complete";
	m->regs[MII_BMSR] |= BMSR_AN_DONE;
	ASSERT_EQ(genphy_update_link(phydev), 0);
	EXPECT_EQ(phydev->link, 1u);
	EXPECT_TRUE(phydev->autoneg_complete);
	// The result is the raw status bit, not 1, so callers should test it for nonzero.
	EXPECT_EQ(genphy_aneg_done(phydev), BMSR_AN_DONE);
}

// Follows one PHY from link without negotiation result, through resolution, to the short cut taken
// while the link stays up, and then to a fresh resolution with a weaker partner.
TEST_F(PhyC22, status_is_resolved_once_negotiation_completes)
{
	m->set_link(true);
	m->regs[MII_BMCR] = BMCR_AN_ENABLE;
	m->regs[MII_LPA] = LPA_ACK | ADV_PAUSE | ADV_100_FULL | ADV_100_HALF;
	m->regs[MII_STAT1000] = STAT1000_LP_FULL;

	// Not complete yet: unknown speed and duplex, no partner.
	ASSERT_EQ(genphy_read_status(phydev), 0);
	EXPECT_EQ(phydev->link, 0u);
	EXPECT_EQ(phydev->speed, PHY_SPEED_UNKNOWN);
	EXPECT_EQ(phydev->duplex, DUPLEX_UNKNOWN);
	EXPECT_TRUE(linkmode_empty(phydev->lp_advertising));

	m->regs[MII_BMSR] |= BMSR_AN_DONE;
	ASSERT_EQ(genphy_read_status(phydev), 0);
	EXPECT_EQ(phydev->link, 1u);
	// The partner offers 100 as well as gigabit full duplex, and the faster common mode wins.
	EXPECT_EQ(phydev->speed, 1000);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(phydev->pause, 1);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising));
	// The status register does not have its master bit set, and with the link up that reads as
	// slave.
	EXPECT_EQ(phydev->master_slave_state, MASTER_SLAVE_STATE_SLAVE);

	// Up before and after: nothing else is read.
	m->clear_log();
	// An impossible speed used as a marker: if it survives the call, nothing was resolved again.
	phydev->speed = 42;
	ASSERT_EQ(genphy_read_status(phydev), 0);
	EXPECT_EQ(phydev->speed, 42);
	EXPECT_EQ(reads(MII_LPA) + reads(MII_STAT1000), 0);

	// Without the partner's gigabit: 100 full, pause only at full duplex.
	m->regs[MII_STAT1000] = 0;
	m->regs[MII_LPA] = LPA_ACK | ADV_PAUSE | ADV_100_HALF;
	// Marking the link as down beforehand avoids the short cut above, so the new partner registers
	// are really read.
	phydev->link = 0;
	ASSERT_EQ(genphy_read_status(phydev), 0);
	EXPECT_EQ(phydev->speed, 100);
	// 100 half is the one mode in common now. The partner still offers pause, but at half duplex
	// the result is 0.
	EXPECT_EQ(phydev->duplex, DUPLEX_HALF);
	EXPECT_EQ(phydev->pause, 0);
}

TEST_F(PhyC22, a_master_slave_fault_fails_the_partner_read)
{
	m->set_link(true);
	m->regs[MII_BMCR] = BMCR_AN_ENABLE;
	m->regs[MII_BMSR] |= BMSR_AN_DONE;
	m->regs[MII_STAT1000] = STAT1000_MS_FAULT;
	m->regs[MII_CTRL1000] = CTRL1000_MANUAL_MS;
	EXPECT_EQ(genphy_read_status(phydev), -ENOLINK);
	EXPECT_TRUE(logged("Master/Slave resolution failed, maybe conflicting manual settings?"));
	EXPECT_EQ(phydev->master_slave_state, MASTER_SLAVE_STATE_ERR);
	// The manual bit without the master bit reads as forced slave, even though resolution failed.
	EXPECT_EQ(phydev->master_slave_get, MASTER_SLAVE_CFG_SLAVE_FORCE);

	// Clears the captured messages, which are separate from the model's register log. Otherwise
	// the longer message from above would still be found.
	log.clear();
	m->regs[MII_CTRL1000] = 0;
	// The partner read is called directly, which avoids the early return genphy_read_status takes
	// when the link was already up. Without the manual bit the message carries no hint about
	// manual settings.
	EXPECT_EQ(genphy_read_lpa(phydev), -ENOLINK);
	EXPECT_TRUE(logged("Master/Slave resolution failed"));
	EXPECT_FALSE(logged("maybe conflicting"));
}

TEST_F(PhyC22, master_slave_is_read_as_configured_and_resolved)
{
	struct {
		u16 ctrl, stat;
		// The resolved role counts only with the link up: in the last row the status says master,
		// yet the state is unknown because the link is down.
		int link;
		u8 get, state;
	} cases[] = {
		{CTRL1000_MANUAL_MS | CTRL1000_AS_MASTER, STAT1000_MASTER, 1, MASTER_SLAVE_CFG_MASTER_FORCE,
		 MASTER_SLAVE_STATE_MASTER},
		{CTRL1000_PREFER_MASTER, 0, 1, MASTER_SLAVE_CFG_MASTER_PREFERRED, MASTER_SLAVE_STATE_SLAVE},
		{0, STAT1000_MASTER, 0, MASTER_SLAVE_CFG_SLAVE_PREFERRED, MASTER_SLAVE_STATE_UNKNOWN},
	};
	for (auto &c : cases) {
		m->regs[MII_CTRL1000] = c.ctrl;
		m->regs[MII_STAT1000] = c.stat;
		phydev->link = c.link;
		ASSERT_EQ(genphy_read_master_slave(phydev), 0);
		EXPECT_EQ(phydev->master_slave_get, c.get);
		EXPECT_EQ(phydev->master_slave_state, c.state);
	}
	// The hook receives the direction, device and register of an access, and returns 0 to let it
	// through or an error to fail it.
	m->fault = [](bool, int, u32 reg) { return reg == MII_STAT1000 ? -EIO : 0; };
	EXPECT_EQ(genphy_read_master_slave(phydev), -EIO);
	// The last row left this field at slave preferred, so the call resets it and does not keep a
	// stale value when it fails.
	EXPECT_EQ(phydev->master_slave_get, MASTER_SLAVE_CFG_UNKNOWN) << "unknown when a read fails";
	EXPECT_EQ(phydev->master_slave_state, MASTER_SLAVE_STATE_UNKNOWN);
}

TEST_F(PhyC22, abilities_come_from_status_and_extended_status)
{
	m->regs[MII_BMSR] = BMSR_100_FULL | BMSR_EXT_STATUS;
	m->regs[MII_ESTATUS] = ESTATUS_1000X_FULL;
	ASSERT_EQ(genphy_read_abilities(phydev), 0);
	// The expected set is built from the basic port modes without Autoneg, since the status staged
	// above lacks the negotiation ability.
	DECLARE_LINK_MODES(want) = {};
	linkmode_set_bit_array(phy_basic_ports_array, 3, want);
	linkmode_clear_bit(ETH_LINK_MODE_Autoneg, want);
	linkmode_set_bit(ETH_LINK_MODE_100baseT_Full, want);
	linkmode_set_bit(ETH_LINK_MODE_1000baseX_Full, want);
	// The whole sets are compared, so modes recorded during set-up, such as 10baseT and 1000baseT,
	// must have been removed and not just left in place.
	EXPECT_TRUE(linkmode_equal(phydev->supported, want));
	m->fault = [](bool, int, u32 reg) { return reg == MII_ESTATUS ? -EIO : 0; };
	EXPECT_EQ(genphy_read_abilities(phydev), -EIO);
}

TEST_F(PhyC22, soft_reset_waits_for_the_bit_and_forces_again_when_autoneg_is_off)
{
	// The reset bit stays set for one read, so the first poll still sees it and the second finds
	// it clear.
	m->reset_reads = 1;
	m->regs[MII_BMCR] = BMCR_ISOLATE;
	phydev->suspended = 1;
	long long us = elapsed_us([&] { EXPECT_EQ(genphy_soft_reset(phydev), 0); });
	// The restart bit accompanies the reset because negotiation is on, and the staged isolate bit
	// is not written back.
	EXPECT_EQ(m->writes22(MII_BMCR).front(), BMCR_RESET | BMCR_AN_RESTART);
	EXPECT_FALSE(phydev->suspended);
	// Two polls, each after a sleep of 12.501 to 50 ms, then one millisecond.
	EXPECT_GE(us, 2 * 12501 + 1000);
	EXPECT_LE(us, 2 * 50000 + 20000);

	m->clear_log();
	m->regs[MII_BMCR] = 0;
	phydev->autoneg = 0;
	phydev->speed = 100;
	phydev->duplex = DUPLEX_FULL;
	elapsed_us([&] { EXPECT_EQ(genphy_soft_reset(phydev), 0); });
	// Without negotiation the reset is written alone. The forced speed and duplex follow as a
	// second write, since the reset write did not carry them.
	EXPECT_EQ(m->writes22(MII_BMCR), (std::vector<u16>{BMCR_RESET, BMCR_SPEED100 | BMCR_FULL_DUPLEX}));
}

TEST_F(PhyC22, a_reset_that_never_ends_or_cannot_be_read_fails_after_its_limit)
{
	// More reads than can fit into the time limit, so the poll has to give up by time.
	m->reset_reads = 1000000;
	long long us = elapsed_us([&] { EXPECT_EQ(genphy_soft_reset(phydev), -ETIMEDOUT); });
	EXPECT_TRUE(logged("phy_poll_reset failed: -110"));
	EXPECT_GE(us, 600000);
	// The limit is 600 ms. One last sleep of up to 50 ms may run past it, and a further
	// millisecond is allowed as margin.
	EXPECT_LE(us, 600000 + 50000 + 1000);

	m->reset_reads = 0;
	m->regs[MII_BMCR] = 0;
	// The register reads until the reset is written, then fails.
	auto written = std::make_shared<bool>(false);
	// The reset is a read-modify-write, so failing each read from the start would stop it before
	// the polling under test. The flag is shared through a pointer so that every copy of the hook
	// sees the same value.
	m->fault = [written](bool write, int, u32 reg) {
		if (write && reg == MII_BMCR)
			*written = true;
		return !write && reg == MII_BMCR && *written ? -EIO : 0;
	};
	us = elapsed_us([&] { EXPECT_EQ(genphy_soft_reset(phydev), -EIO); });
	EXPECT_TRUE(logged("phy_poll_reset failed: -5"));
	EXPECT_LE(us, 50000) << "a read error ends the poll at once";
}

// Each expected value is the loopback bit 0x4000 plus speed and duplex: 0x4140 adds 0x0040 for
// 1000 and 0x0100 for full duplex, and 0x6100 has 0x2000 for 100 instead. 2500 uses the bits for
// 1000.
TEST_F(PhyC22, loopback_forces_the_current_speed_and_waits_for_the_link)
{
	struct {
		int speed, duplex;
		u16 bmcr;
	} cases[] = {
		{2500, DUPLEX_FULL, 0x4140},
		{1000, DUPLEX_HALF, 0x4040},
		{100, DUPLEX_FULL, 0x6100},
	};
	m->set_link(true);
	for (auto &c : cases) {
		// Both bits must be gone afterwards: loopback sets the complete register and keeps nothing
		// of the old contents.
		m->regs[MII_BMCR] = BMCR_AN_ENABLE | BMCR_POWER_DOWN;
		phydev->speed = c.speed;
		phydev->duplex = c.duplex;
		long long us = elapsed_us([&] { EXPECT_EQ(genphy_loopback(phydev, true), 0); });
		EXPECT_EQ(m->regs[MII_BMCR], c.bmcr) << "the whole register";
		// The link is already up, so the wait ends after one sleep of 1.251 to 5 ms.
		EXPECT_GE(us, 1251);
		EXPECT_LE(us, 5000);
	}

	m->set_link(false);
	long long us = elapsed_us([&] { EXPECT_EQ(genphy_loopback(phydev, true), -ETIMEDOUT); });
	EXPECT_TRUE(logged("genphy_loopback failed: -110"));
	EXPECT_GE(us, 500000);
	// The limit is half a second, which the last sleep of up to 5 ms may overrun.
	EXPECT_LE(us, 500000 + 5000);

	// Off again: the bit goes and negotiation is configured anew.
	m->clear_log();
	m->regs[MII_BMCR] = BMCR_LOOPBACK | BMCR_SPEED100;
	EXPECT_EQ(genphy_loopback(phydev, false), 0);
	// The first write drops loopback alone and keeps the speed bit. The negotiation set-up follows
	// it.
	EXPECT_EQ(m->writes22(MII_BMCR).front(), BMCR_SPEED100);
	EXPECT_TRUE(m->wrote22(MII_ADVERTISE));
}

TEST_F(PhyC22, suspend_and_resume_switch_power_down)
{
	m->regs[MII_BMCR] = BMCR_AN_ENABLE;
	EXPECT_EQ(genphy_suspend(phydev), 0);
	EXPECT_EQ(m->regs[MII_BMCR], BMCR_AN_ENABLE | BMCR_POWER_DOWN);
	EXPECT_EQ(genphy_resume(phydev), 0);
	EXPECT_EQ(m->regs[MII_BMCR], BMCR_AN_ENABLE);
	// These two stand in for the MMD accessors of a PHY without such registers and refuse both
	// reading and writing.
	EXPECT_EQ(genphy_read_mmd_unsupported(phydev, 1, 0), -EOPNOTSUPP);
	EXPECT_EQ(genphy_write_mmd_unsupported(phydev, 1, 0, 0), -EOPNOTSUPP);
}

TEST_F(PhyC22, the_eee_advertisement_loses_the_broken_modes)
{
	m->mmd_reg(MDIO_MMD_AN, AN_EEE_ADV) = EEE_100TX | EEE_1000T;
	EXPECT_EQ(genphy_config_eee_advert(phydev), 0) << "nothing broken, nothing done";
	phydev->eee_broken_modes = EEE_1000T;
	// Returns 1 if the register changed and 0 if not. The repeated call below finds the bit
	// already clear and reports 0.
	EXPECT_EQ(genphy_config_eee_advert(phydev), 1);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_AN, AN_EEE_ADV), EEE_100TX);
	EXPECT_EQ(genphy_config_eee_advert(phydev), 0);
	// Fails every access. The result is still 0, so a caller cannot tell a failed access from an
	// advertisement that was already right.
	m->fault = [](bool, int, u32) { return -EIO; };
	EXPECT_EQ(genphy_config_eee_advert(phydev), 0) << "a failed access counts as no change";
}

// A 1000BASE-X PHY negotiating by clause 37.
TEST_F(PhyC22, clause_37_configuration_and_status)
{
	linkmode_zero(phydev->supported);
	for (int b : {ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause, ETH_LINK_MODE_Autoneg})
		linkmode_set_bit((unsigned int)b, phydev->supported);
	linkmode_copy(phydev->advertising, phydev->supported);
	// An advertised mode that is not supported, added to see it filtered out.
	linkmode_set_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising);
	// The old speed bit is staged because clause 37 has to replace it with the 1000 selection
	// before it restarts negotiation.
	m->regs[MII_BMCR] = BMCR_SPEED100 | BMCR_AN_ENABLE;
	m->regs[MII_ADVERTISE] = ADV_1000X_HALF;
	ASSERT_EQ(genphy_c37_config_aneg(phydev), 0);
	EXPECT_EQ(m->regs[MII_ADVERTISE], ADV_1000X_FULL | ADV_1000X_PAUSE | ADV_1000X_ASYM_PAUSE) << "half never";
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising));
	EXPECT_EQ(m->regs[MII_BMCR], BMCR_SPEED1000 | BMCR_AN_ENABLE | BMCR_AN_RESTART);

	// Drops the restart bit by hand, leaving negotiation enabled and idle for the next call.
	m->regs[MII_BMCR] = BMCR_SPEED1000 | BMCR_AN_ENABLE;
	m->clear_log();
	ASSERT_EQ(genphy_c37_config_aneg(phydev), 0);
	EXPECT_EQ(m->writes22(MII_BMCR).size(), 0u) << "unchanged and running: no restart";

	bool changed = false;
	m->set_link(true);
	m->regs[MII_BMSR] |= BMSR_AN_DONE;
	m->regs[MII_LPA] = LPA_ACK | ADV_1000X_FULL | ADV_1000X_PAUSE;
	// Cleared so that 1000 below must come from this status read.
	phydev->speed = PHY_SPEED_UNKNOWN;
	ASSERT_EQ(genphy_c37_read_status(phydev, &changed), 0);
	EXPECT_TRUE(changed);
	EXPECT_EQ(phydev->speed, 1000);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(phydev->pause, 1);
	EXPECT_EQ(phydev->asym_pause, 0);
	ASSERT_EQ(genphy_c37_read_status(phydev, &changed), 0);
	// The flag was true before this call, so the function writes it in both cases and the caller
	// need not reset it.
	EXPECT_FALSE(changed) << "up before and after";

	phydev->autoneg = 0;
	m->regs[MII_BMCR] = BMCR_SPEED1000;
	ASSERT_EQ(genphy_c37_read_status(phydev, &changed), 0);
	// With negotiation off the short cut for a link that stays up is not taken, so the status
	// counts as changed. The duplex comes from BMCR, which has no full-duplex bit here.
	EXPECT_TRUE(changed);
	EXPECT_EQ(phydev->duplex, DUPLEX_HALF);
	EXPECT_EQ(phydev->speed, 1000) << "the speed is left as it was";
}

TEST_F(PhyC22, the_dispatchers_prefer_the_driver)
{
	struct phy_driver own = {};
	// Returns a value the generic code would not produce, so seeing it proves the driver's own
	// function ran.
	own.config_aneg = [](struct phy_device *) { return 77; };
	phydev->drv = &own;
	EXPECT_EQ(phy_config_aneg(phydev), 77);
	EXPECT_FALSE(m->wrote22(MII_ADVERTISE));
	// A driver without this function falls back to the generic one, chosen by the kind of PHY.
	own.config_aneg = nullptr;
	EXPECT_EQ(phy_config_aneg(phydev), 0);
	EXPECT_TRUE(m->wrote22(MII_ADVERTISE)) << "the clause-22 configuration";
	EXPECT_EQ(phy_restart_aneg(phydev), 0);
	EXPECT_EQ(m->regs[MII_BMCR] & (BMCR_AN_ENABLE | BMCR_AN_RESTART), BMCR_AN_ENABLE | BMCR_AN_RESTART);
	// Also detaches the local driver, which goes out of scope at the end of the test.
	phydev->drv = nullptr;
	EXPECT_EQ(phy_read_status(phydev), -EIO) << "no driver";
}

} // namespace
