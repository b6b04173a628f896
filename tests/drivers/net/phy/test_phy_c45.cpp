// The generic clause-45 operations on the register model: abilities,
// forced mode and its status, advertisement and restart, single-pair
// (BASE-T1) PHYs, link and partner, EEE, fast retrain, power, loopback
// and PLCA, checked against what the model saw written.
#include "phy_test.h"

using namespace phytest;

namespace {

// A clause-45 PHY with PMA/PMD, PCS and AN devices and no clause-22
// registers, nothing bound.
struct PhyC45 : PhyTest {
	std::unique_ptr<single_phy> p;
	struct phy_device *phydev = nullptr;
	mdio_phy_model *m = nullptr;

	// The device set and the AN ability are staged before the PHY starts, since probing reads
	// them. The assertions then stop the test early if the PHY was not found or was not recognised
	// as having clause 45 alone.
	void SetUp() override
	{
		PhyTest::SetUp();
		static int n;
		snprintf(id, sizeof(id), "c45-%d", n++);
		p = std::make_unique<single_phy>(id, 0, 1, true);
		m = &p->model;
		m->c22 = false;
		// The package value has one bit for each device number: 1, 3 and 7 give 0x02 + 0x08 + 0x80
		// = 0x8a. The list supplies the identifier of each device, so both must name the same
		// devices.
		m->c45_package(0x8a, {{1, 0x31310001}, {3, 0x31310003}, {7, 0x31310007}});
		m->mmd_reg(MDIO_MMD_AN, MDIO_STAT1) = AN_STAT1_ABLE;
		phydev = p->start();
		ASSERT_NE(phydev, nullptr);
		ASSERT_TRUE(phy_is_c45_only(phydev));
		m->clear_log();
	}
	char id[16];
	// Gives a plain reference into the model, so reading or assigning through it bypasses the log
	// and the fault hook. That makes it fit for staging and checking registers.
	u16 &reg(int devad, u32 r) { return m->mmd_reg(devad, r); }
	// Turns the PHY into a single-pair one with 100 and 1000 abilities, then reads the abilities
	// again so that phydev knows it. An assertion failing in here returns from this helper alone,
	// not from the calling test.
	void baset1()
	{
		// Without this bit the extended abilities are not consulted and the single-pair bit below
		// would go unnoticed.
		reg(MDIO_MMD_PMAPMD, MDIO_STAT2) = PMA_STAT2_EXTABLE;
		reg(MDIO_MMD_PMAPMD, PMA_EXTABLE) = PMA_EXTABLE_BASET1;
		reg(MDIO_MMD_PMAPMD, PMA_BT1_ABLE) = PMA_BT1_ABLE_1000BT1 | PMA_BT1_ABLE_100BT1;
		reg(MDIO_MMD_AN, AN_BT1_STAT) = AN_STAT1_ABLE;
		ASSERT_EQ(genphy_c45_pma_read_abilities(phydev), 0);
		m->clear_log();
	}
};

// Lists the set modes by name in ascending bit order, separated by single spaces. Expected strings
// must follow the bit numbers, not the speeds, which is why 2500baseT/Full comes after
// 10000baseT/Full. An empty set gives an empty string.
std::string names(const unsigned long *modes)
{
	std::string s;
	for (unsigned int i = 0; i < LINK_MODE_NBITS; i++)
		if (linkmode_test_bit(i, modes))
			s += std::string(s.empty() ? "" : " ") + link_mode_names[i];
	return s;
}

TEST_F(PhyC45, abilities_come_from_the_pma_status_and_extended_abilities)
{
	// Each register opens the way to the next: the status needs its extended-abilities bit before
	// extable counts, and extable needs its NBT bit before nbt counts. In the first row both are
	// 0xffff and yet add nothing, because the status bit is missing.
	struct {
		u16 stat2, extable, nbt;
		const char *modes;
	} cases[] = {
		{PMA_STAT2_10GLR, 0xffff, 0xffff, "Autoneg 10000baseLR/Full"},
		{PMA_STAT2_EXTABLE | PMA_STAT2_10GSR, PMA_EXTABLE_10GBT | PMA_EXTABLE_1000BT | PMA_EXTABLE_100BTX, 0,
		 "100baseT/Half 100baseT/Full 1000baseT/Full Autoneg 10000baseT/Full 10000baseSR/Full"},
		{PMA_STAT2_EXTABLE | PMA_STAT2_10GER, PMA_EXTABLE_10BT | PMA_EXTABLE_10GLRM | PMA_EXTABLE_10GKX4, 0,
		 "10baseT/Half 10baseT/Full Autoneg 10000baseKX4/Full 10000baseLRM/Full 10000baseER/Full"},
		{PMA_STAT2_EXTABLE, PMA_EXTABLE_10GKR | PMA_EXTABLE_1000KX | PMA_EXTABLE_NBT,
		 PMA_NBT_ABLE_2500BT | PMA_NBT_ABLE_5000BT,
		 "Autoneg 1000baseKX/Full 10000baseKR/Full 2500baseT/Full 5000baseT/Full"},
		{PMA_STAT2_EXTABLE, PMA_EXTABLE_NBT, PMA_NBT_ABLE_5000BT, "Autoneg 5000baseT/Full"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.modes);
		// Starts each row from an empty set, so the names compared below belong to this row alone.
		linkmode_zero(phydev->supported);
		reg(MDIO_MMD_PMAPMD, MDIO_STAT2) = c.stat2;
		reg(MDIO_MMD_PMAPMD, PMA_EXTABLE) = c.extable;
		reg(MDIO_MMD_PMAPMD, PMA_NBT_ABLE) = c.nbt;
		ASSERT_EQ(genphy_c45_pma_read_abilities(phydev), 0);
		EXPECT_EQ(names(phydev->supported), c.modes);
	}
	// Without an AN device there is no auto-negotiation.
	phydev->c45_ids.mmds_present &= ~BIT(MDIO_MMD_AN);
	// The supported set is not emptied before this call, so Autoneg from the last row must be
	// taken out by the call itself.
	ASSERT_EQ(genphy_c45_pma_read_abilities(phydev), 0);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->supported));
	m->fault = [](bool, int devad, u32 r) { return devad == MDIO_MMD_PMAPMD && r == MDIO_STAT2 ? -EIO : 0; };
	EXPECT_EQ(genphy_c45_pma_read_abilities(phydev), -EIO);
}

// The speed selection uses the bits in 0x207c. The values from 2500 upwards share 0x2040 and
// differ in the lower field: 2500 adds 0x18, 5000 adds 0x1c and 10000 adds nothing.
TEST_F(PhyC45, forced_mode_programs_the_speed_selection_and_turns_negotiation_off)
{
	struct {
		int speed;
		u16 ctrl1, type;
	} cases[] = {
		{10, 0x0000, PMA_TYPE_10BT},	  {100, 0x2000, PMA_TYPE_100BTX},  {1000, 0x0040, PMA_TYPE_1000BT},
		{2500, 0x2058, PMA_TYPE_2500BT}, {5000, 0x205c, PMA_TYPE_5000BT}, {10000, 0x2040, PMA_TYPE_10GBT},
	};
	for (auto &c : cases) {
		// All selection bits are set beforehand, so stale ones would show. For 100 they must
		// shrink to 0x2000, while the low-power bit next to them has to stay.
		reg(MDIO_MMD_PMAPMD, MDIO_CTRL1) = 0x207c | MDIO_CTRL1_LOW_POWER;
		reg(MDIO_MMD_PMAPMD, MDIO_CTRL2) = 0xffff;
		reg(MDIO_MMD_AN, MDIO_CTRL1) = AN_CTRL1_ENABLE | AN_CTRL1_RESTART | 0x0001;
		phydev->speed = c.speed;
		phydev->duplex = DUPLEX_FULL;
		ASSERT_EQ(genphy_c45_pma_setup_forced(phydev), 0) << c.speed;
		EXPECT_EQ(reg(MDIO_MMD_PMAPMD, MDIO_CTRL1), c.ctrl1 | MDIO_CTRL1_LOW_POWER);
		// The type occupies the low six bits, and the upper ten keep what they held.
		EXPECT_EQ(reg(MDIO_MMD_PMAPMD, MDIO_CTRL2), 0xffc0 | c.type);
		// Enable and restart are both cleared, and the unrelated lowest bit survives.
		EXPECT_EQ(reg(MDIO_MMD_AN, MDIO_CTRL1), 0x0001);
		// Read back as the forced status.
		ASSERT_EQ(genphy_c45_read_pma(phydev), 0);
		EXPECT_EQ(phydev->speed, c.speed);
		EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	}

	m->clear_log();
	phydev->speed = 1000;
	// Forced mode accepts full duplex alone, even at a speed that is otherwise valid. The second
	// refusal below is for a speed without a selection value.
	phydev->duplex = DUPLEX_HALF;
	EXPECT_EQ(genphy_c45_pma_setup_forced(phydev), -EINVAL);
	phydev->duplex = DUPLEX_FULL;
	phydev->speed = 20000;
	EXPECT_EQ(genphy_c45_pma_setup_forced(phydev), -EINVAL);
	EXPECT_TRUE(m->writes45(MDIO_MMD_PMAPMD, MDIO_CTRL1).empty()) << "nothing written for either";

	// A selection that is none of the six reads as unknown.
	reg(MDIO_MMD_PMAPMD, MDIO_CTRL1) = 0x207c;
	ASSERT_EQ(genphy_c45_read_pma(phydev), 0);
	EXPECT_EQ(phydev->speed, PHY_SPEED_UNKNOWN);
	EXPECT_TRUE(linkmode_empty(phydev->lp_advertising));
}

TEST_F(PhyC45, the_advertisement_restarts_negotiation_only_on_a_change)
{
	for (int b : {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_2500baseT_Full,
		      ETH_LINK_MODE_10000baseT_Full, ETH_LINK_MODE_Pause})
		linkmode_set_bit((unsigned int)b, phydev->supported);
	linkmode_copy(phydev->advertising, phydev->supported);
	// Taken out after the copy, so 2500 is still advertised but no longer supported, and
	// configuration has to filter it.
	linkmode_clear_bit(ETH_LINK_MODE_2500baseT_Full, phydev->supported);
	ASSERT_EQ(phy_config_aneg(phydev), 0) << "the dispatcher takes clause 45 for a PHY without clause 22";
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_ADVERTISE), ADV_100_FULL | ADV_PAUSE);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_10GBT_CTRL), AN_10GBT_CTRL_ADV_10000) << "2500 is not supported";
	// Negotiation was off and the advertisement has changed, so enable and restart are written
	// together.
	EXPECT_EQ(reg(MDIO_MMD_AN, MDIO_CTRL1), AN_CTRL1_ENABLE | AN_CTRL1_RESTART);

	// Removes the restart bit by hand, leaving a PHY that negotiates and has nothing pending.
	reg(MDIO_MMD_AN, MDIO_CTRL1) = AN_CTRL1_ENABLE;
	m->clear_log();
	ASSERT_EQ(genphy_c45_config_aneg(phydev), 0);
	EXPECT_TRUE(m->writes45(MDIO_MMD_AN, MDIO_CTRL1).empty()) << "running and unchanged";
	reg(MDIO_MMD_AN, MDIO_CTRL1) = 0;
	ASSERT_EQ(genphy_c45_config_aneg(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_AN, MDIO_CTRL1), AN_CTRL1_ENABLE | AN_CTRL1_RESTART) << "not enabled: restarted";
	EXPECT_EQ(phy_restart_aneg(phydev), 0);
	EXPECT_EQ(gen10g_config_aneg(phydev), 0);

	phydev->autoneg = 0;
	phydev->speed = 10000;
	phydev->duplex = DUPLEX_FULL;
	// With negotiation off the same entry point programs the forced speed and switches AN off,
	// clearing the enable and restart bits left by the restart above.
	ASSERT_EQ(genphy_c45_config_aneg(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, MDIO_CTRL1) & PMA_CTRL1_SPEED_MASK, PMA_CTRL1_SPEED10000);
	EXPECT_EQ(reg(MDIO_MMD_AN, MDIO_CTRL1), 0);
}

TEST_F(PhyC45, link_and_partner_with_the_latched_bit)
{
	reg(MDIO_MMD_AN, MDIO_CTRL1) = AN_CTRL1_ENABLE;
	for (int b : {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_2500baseT_Full, ETH_LINK_MODE_Pause})
		linkmode_set_bit((unsigned int)b, phydev->advertising);
	m->set_link(true);
	reg(MDIO_MMD_AN, MDIO_STAT1) = AN_STAT1_ABLE;
	reg(MDIO_MMD_AN, AN_LPA) = ADV_100_FULL | ADV_PAUSE;
	reg(MDIO_MMD_AN, AN_10GBT_STAT) = AN_10GBT_STAT_LP_2500 | AN_10GBT_STAT_LP_10000;

	// Negotiation not complete: no partner, unknown speed.
	ASSERT_EQ(genphy_c45_read_status(phydev), 0);
	// The link is reported as up although negotiation has not finished, unlike clause 22, where
	// this reads as down. Code above must look at the speed to know whether a result exists.
	EXPECT_EQ(phydev->link, 1u);
	EXPECT_EQ(phydev->speed, PHY_SPEED_UNKNOWN);
	EXPECT_TRUE(linkmode_empty(phydev->lp_advertising));

	reg(MDIO_MMD_AN, MDIO_STAT1) = AN_STAT1_ABLE | AN_STAT1_COMPLETE | AN_STAT1_LP_ABLE;
	ASSERT_EQ(genphy_c45_read_status(phydev), 0);
	// The local side advertises 100 and 2500 and the partner offers 100, 2500 and 10000. The
	// fastest mode in both is 2500.
	EXPECT_EQ(phydev->speed, 2500);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(phydev->pause, 1);
	EXPECT_EQ(names(phydev->lp_advertising), "100baseT/Full Autoneg 10000baseT/Full Pause 2500baseT/Full");
	EXPECT_EQ(genphy_c45_aneg_done(phydev), 1);

	// Polled with the link up, one read sees a drop.
	phydev->irq = PHY_POLL;
	// The link drops and returns between two polls. The latched bit keeps the drop until it is
	// read.
	m->flap();
	ASSERT_EQ(genphy_c45_read_link(phydev), 0);
	EXPECT_EQ(phydev->link, 0u);
	// The previous call left link at 0, so there is no drop left to report and this one shows the
	// current state.
	ASSERT_EQ(genphy_c45_read_link(phydev), 0);
	EXPECT_EQ(phydev->link, 1u);
	// A pending restart reads as link down.
	reg(MDIO_MMD_AN, MDIO_CTRL1) = AN_CTRL1_ENABLE | AN_CTRL1_RESTART;
	ASSERT_EQ(genphy_c45_read_link(phydev), 0);
	// The model's link is still up, so the pending restart alone makes this 0.
	EXPECT_EQ(phydev->link, 0u);
}

TEST_F(PhyC45, single_pair_phys_negotiate_through_their_own_registers)
{
	baset1();
	EXPECT_EQ(names(phydev->supported), "Autoneg 100baseT1/Full 1000baseT1/Full");
	// The single-pair status register says able but not complete. Completion is taken from there,
	// not from the ordinary AN status.
	EXPECT_EQ(genphy_c45_aneg_done(phydev), 0);
	reg(MDIO_MMD_AN, AN_BT1_STAT) = AN_STAT1_COMPLETE;
	EXPECT_EQ(genphy_c45_aneg_done(phydev), 1);
	EXPECT_EQ(genphy_c45_restart_aneg(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_CTRL), AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
	// The ordinary AN control register stays untouched: a single-pair PHY is restarted through its
	// own control register alone.
	EXPECT_TRUE(m->writes45(MDIO_MMD_AN, MDIO_CTRL1).empty());

	// The advertisement: force and master only for a known setting.
	reg(MDIO_MMD_AN, AN_BT1_ADV_L) = AN_BT1_ADV_L_FORCE_MS;
	reg(MDIO_MMD_AN, AN_BT1_ADV_M) = AN_BT1_ADV_M_MASTER;
	linkmode_set_bit(ETH_LINK_MODE_Pause, phydev->supported);
	linkmode_copy(phydev->advertising, phydev->supported);
	// An unknown setting leaves the staged force and master bits as they are. The pause bit is
	// new, which is why the call still returns 1 for a change.
	phydev->master_slave_set = MASTER_SLAVE_CFG_UNKNOWN;
	EXPECT_EQ(genphy_c45_an_config_aneg(phydev), 1);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_ADV_L), AN_BT1_ADV_L_FORCE_MS | AN_BT1_ADV_L_PAUSE);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_ADV_M), AN_BT1_ADV_M_MASTER);
	// A preference, unlike a forced role, clears the force bit, and choosing slave clears the
	// master bit. Pause was already written and stays.
	phydev->master_slave_set = MASTER_SLAVE_CFG_SLAVE_PREFERRED;
	EXPECT_EQ(genphy_c45_an_config_aneg(phydev), 1);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_ADV_L), AN_BT1_ADV_L_PAUSE);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_ADV_M), 0);
	phydev->master_slave_set = 6;
	EXPECT_EQ(genphy_c45_an_config_aneg(phydev), -EOPNOTSUPP);
	EXPECT_TRUE(logged("Unsupported Master/Slave mode"));

	// Forced at 1000 with a master: the type and master bits of 1.2100.
	phydev->master_slave_set = MASTER_SLAVE_CFG_MASTER_FORCE;
	phydev->speed = 1000;
	phydev->duplex = DUPLEX_FULL;
	ASSERT_EQ(genphy_c45_pma_setup_forced(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, PMA_BT1_CTRL), PMA_BT1_CTRL_MASTER | PMA_BT1_CTRL_TYPE_1000BT1);
	ASSERT_EQ(genphy_c45_read_pma(phydev), 0);
	// A fixed role is both what is configured and what is in effect, so one register bit answers
	// both fields.
	EXPECT_EQ(phydev->master_slave_get, MASTER_SLAVE_CFG_MASTER_FORCE);
	EXPECT_EQ(phydev->master_slave_state, MASTER_SLAVE_STATE_MASTER);
	// 10 has a type value of 0 in the single-pair register. The PMA type still says BASE-T1, which
	// tells this apart from ordinary 10BASE-T.
	phydev->speed = 10;
	ASSERT_EQ(genphy_c45_pma_setup_forced(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, MDIO_CTRL2) & PMA_CTRL2_TYPE_MASK, PMA_TYPE_BASET1);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, PMA_BT1_CTRL) & PMA_BT1_CTRL_TYPE_MASK, 0);
	// The enable bit had been set by the restart near the top, so forcing the speed must have
	// cleared it.
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_CTRL) & AN_CTRL1_ENABLE, 0) << "negotiation off in 7.512";

	// The partner and the advertised master/slave after negotiation.
	reg(MDIO_MMD_AN, AN_BT1_LP_L) = AN_BT1_ADV_L_ASYM_PAUSE;
	// The master bit without the force bit reads back as master preferred. With force it would be
	// a fixed role.
	reg(MDIO_MMD_AN, AN_BT1_ADV_L) = 0;
	reg(MDIO_MMD_AN, AN_BT1_ADV_M) = AN_BT1_ADV_M_MASTER;
	phydev->autoneg = 1;
	// The completion bit staged earlier is still set, so this call goes on to read the partner's
	// pages.
	ASSERT_EQ(genphy_c45_read_status(phydev), 0);
	EXPECT_EQ(phydev->speed, PHY_SPEED_UNKNOWN) << "no speed in common";
	EXPECT_EQ(phydev->asym_pause, 1) << "as the partner's page says";
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->lp_advertising));
	EXPECT_EQ(phydev->master_slave_get, MASTER_SLAVE_CFG_MASTER_PREFERRED);
}

TEST_F(PhyC45, an_unreadable_extended_abilities_register_means_no_single_pair)
{
	// Fails just the register that tells whether the PHY is single-pair. The restart still
	// succeeds, taking the ordinary path through AN control.
	m->fault = [](bool, int devad, u32 r) { return devad == MDIO_MMD_PMAPMD && r == PMA_EXTABLE ? -EIO : 0; };
	EXPECT_EQ(genphy_c45_restart_aneg(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_AN, MDIO_CTRL1), AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
	// The error is not stored as an answer. The field keeps its marker for unread, so one failed
	// access does not fix the PHY's kind for good.
	EXPECT_EQ(phydev->pma_extable, -ENODATA) << "left unread, asked again next time";
	m->fault = nullptr;
	reg(MDIO_MMD_PMAPMD, PMA_EXTABLE) = PMA_EXTABLE_BASET1;
	EXPECT_EQ(genphy_c45_restart_aneg(phydev), 0);
	// The same call now goes to the single-pair register, because the ability could be read this
	// time, and its value is kept in phydev.
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_BT1_CTRL), AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
	EXPECT_EQ(phydev->pma_extable, PMA_EXTABLE_BASET1);
}

TEST_F(PhyC45, fast_retrain_needs_the_2500_bits_only_where_2500_is_supported)
{
	EXPECT_EQ(genphy_c45_fast_retrain(phydev, true), 0);
	// Log lines give the direction, device.register in decimal and the value. The whole log is
	// compared, so no 2500 register was touched, not even read.
	EXPECT_EQ(m->log, (std::vector<std::string>{"r45 1.147 0x0000", "w45 1.147 0x0001"}));
	EXPECT_EQ(genphy_c45_fast_retrain(phydev, false), 0);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, PMA_10GBT_FAST_RETRAIN), 0);

	linkmode_set_bit(ETH_LINK_MODE_2500baseT_Full, phydev->supported);
	EXPECT_EQ(genphy_c45_fast_retrain(phydev, true), 0);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_10GBT_CTRL), AN_10GBT_CTRL_ADV_2500_FAST_RETRAIN);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_CTRL2), AN_CTRL2_2500_THP_BYPASS);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, PMA_10GBT_FAST_RETRAIN), PMA_10GBT_FAST_RETRAIN_ENABLE);
	// Fails writes to this one register and lets reads through, so the call gets as far as
	// changing it.
	m->fault = [](bool write, int devad, u32 r) { return write && devad == MDIO_MMD_AN && r == AN_CTRL2 ? -EIO : 0; };
	// Both registers go back to zero: the first then has a bit to set and meets the fault, and the
	// second would show it if the call carried on after the failure.
	reg(MDIO_MMD_AN, AN_CTRL2) = 0;
	reg(MDIO_MMD_PMAPMD, PMA_10GBT_FAST_RETRAIN) = 0;
	EXPECT_EQ(genphy_c45_fast_retrain(phydev, true), -EIO);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, PMA_10GBT_FAST_RETRAIN), 0) << "an error stops before 1.147";
}

TEST_F(PhyC45, eee_advertises_supported_modes_only_and_never_the_broken_ones)
{
	for (int b : {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_10000baseT_Full})
		linkmode_set_bit((unsigned int)b, phydev->supported);
	// The last ability belongs to a backplane mode that is not in the supported set, so it has to
	// be left out.
	reg(MDIO_MMD_PCS, PCS_EEE_ABLE) = EEE_100TX | EEE_1000T | EEE_10GKR;
	ASSERT_EQ(genphy_c45_read_eee_abilities(phydev), 0);
	EXPECT_EQ(names(phydev->supported_eee), "100baseT/Full 1000baseT/Full") << "kept only where supported";

	// The broken mode stays in supported_eee and may be asked for. It is filtered at the point
	// where the advertisement is written.
	phydev->eee_broken_modes = EEE_1000T;
	struct ethtool_eee req = {};
	req.eee_enabled = 1;
	EXPECT_EQ(genphy_c45_ethtool_set_eee(phydev, &req), 0) << "an empty request asks for every supported mode";
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_EEE_ADV), EEE_100TX) << "the broken mode is not written";
	EXPECT_EQ(reg(MDIO_MMD_AN, MDIO_CTRL1), AN_CTRL1_ENABLE | AN_CTRL1_RESTART) << "changed: restarted";
	EXPECT_TRUE(phydev->eee_enabled);

	m->clear_log();
	// The PHY supports 10000baseT itself, but not with EEE, so the request is refused before the
	// advertisement is written.
	req.advertised = 1u << ETH_LINK_MODE_10000baseT_Full;
	EXPECT_EQ(genphy_c45_ethtool_set_eee(phydev, &req), -EINVAL);
	EXPECT_TRUE(logged("At least some EEE link modes are not supported."));
	EXPECT_TRUE(m->writes45(MDIO_MMD_AN, AN_EEE_ADV).empty());

	reg(MDIO_MMD_AN, MDIO_CTRL1) = AN_CTRL1_ENABLE;
	// The advertised mask still names the mode refused above. Switching EEE off succeeds all the
	// same and clears the whole advertisement.
	req.eee_enabled = 0;
	EXPECT_EQ(genphy_c45_ethtool_set_eee(phydev, &req), 0);
	EXPECT_EQ(reg(MDIO_MMD_AN, AN_EEE_ADV), 0);
	EXPECT_FALSE(phydev->eee_enabled);
}

// EEE is active if the current speed and duplex match a mode in both advertisements. Here 1000
// full is the one in common: 100 is missing on the partner's side, and 1000 half is not the mode
// advertised.
TEST_F(PhyC45, eee_is_active_at_a_speed_both_sides_advertise)
{
	for (int b : {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_10baseT1L_Full})
		linkmode_set_bit((unsigned int)b, phydev->supported);
	// Includes the single-pair 10 mode, so its separate advertisement register is used too.
	linkmode_copy(phydev->supported_eee, phydev->supported);
	reg(MDIO_MMD_AN, AN_EEE_ADV) = EEE_100TX | EEE_1000T;
	reg(MDIO_MMD_AN, AN_EEE_LPABLE) = EEE_1000T;
	reg(MDIO_MMD_AN, AN_10BT1_EEE_ADV) = AN_10BT1_EEE_10BT1L;

	struct {
		int speed, duplex, active;
	} cases[] = {{1000, DUPLEX_FULL, 1}, {100, DUPLEX_FULL, 0}, {1000, DUPLEX_HALF, 0}};
	for (auto &c : cases) {
		phydev->speed = c.speed;
		phydev->duplex = c.duplex;
		bool enabled = false;
		// Both mode sets are optional results and may be null. enabled is true in each row because
		// something is advertised, whether or not EEE is active at this speed.
		EXPECT_EQ(genphy_c45_eee_is_active(phydev, nullptr, nullptr, &enabled), c.active) << c.speed;
		EXPECT_TRUE(enabled);
	}

	// The record's 32-bit masks cannot hold the single-pair mode.
	struct ethtool_eee data = {};
	phydev->speed = 1000;
	phydev->duplex = DUPLEX_FULL;
	ASSERT_EQ(genphy_c45_ethtool_get_eee(phydev, &data), 0);
	EXPECT_EQ(data.eee_active, 1u);
	EXPECT_EQ(data.eee_enabled, 1u);
	// Bits 3 and 5 give 0x28. The single-pair mode lies beyond bit 31, so it is left out and a
	// message reports the loss.
	EXPECT_EQ(data.advertised, (1u << ETH_LINK_MODE_100baseT_Full) | (1u << ETH_LINK_MODE_1000baseT_Full));
	EXPECT_EQ(data.lp_advertised, 1u << ETH_LINK_MODE_1000baseT_Full);
	EXPECT_TRUE(logged("Not all supported or advertised EEE link modes were passed to the user space"));
}

TEST_F(PhyC45, low_power_needs_the_ability_and_loopback_is_the_pcs_bit)
{
	// The status register does not show the low-power ability yet, so suspending is refused.
	EXPECT_EQ(genphy_c45_pma_suspend(phydev), -EOPNOTSUPP);
	reg(MDIO_MMD_PMAPMD, MDIO_STAT1) = MDIO_STAT1_LOW_POWER_ABLE;
	EXPECT_EQ(genphy_c45_pma_suspend(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, MDIO_CTRL1), MDIO_CTRL1_LOW_POWER);
	EXPECT_EQ(genphy_c45_pma_resume(phydev), 0);
	EXPECT_EQ(reg(MDIO_MMD_PMAPMD, MDIO_CTRL1), 0);

	EXPECT_EQ(genphy_c45_loopback(phydev, true), 0);
	EXPECT_EQ(reg(MDIO_MMD_PCS, MDIO_CTRL1), PCS_CTRL1_LOOPBACK);
	EXPECT_EQ(genphy_c45_loopback(phydev, false), 0);
	EXPECT_EQ(reg(MDIO_MMD_PCS, MDIO_CTRL1), 0);

	struct {
		int speed;
		u16 swap;
		u8 mdix;
	} cases[] = {{10000, 3, ETH_TP_MDI}, {10000, 0, ETH_TP_MDI_X}, {10000, 1, ETH_TP_MDI_INVALID}, {1000, 3, 0x77}};
	for (auto &c : cases) {
		// A marker value. It survives at 1000, since the pair-swap register is consulted at 10000
		// alone; there 3 reads as MDI, 0 as MDI-X and 1 as invalid.
		phydev->mdix = 0x77;
		phydev->speed = c.speed;
		reg(MDIO_MMD_PMAPMD, PMA_10GBT_PAIR_SWAP) = c.swap;
		ASSERT_EQ(genphy_c45_read_mdix(phydev), 0);
		EXPECT_EQ(phydev->mdix, c.mdix);
	}
}

TEST_F(PhyC45, plca_reads_its_block_and_writes_only_the_fields_given)
{
	struct phy_plca_cfg cfg = {};
	// The high byte identifies the block and must be 0x0a. With 0x0b the PHY counts as having no
	// PLCA, whatever the version in the low byte.
	reg(MDIO_MMD_VEND2, PLCA_IDVER) = 0x0b10;
	EXPECT_EQ(genphy_c45_plca_get_cfg(phydev, &cfg), -ENODEV);

	reg(MDIO_MMD_VEND2, PLCA_IDVER) = 0x0a12;
	reg(MDIO_MMD_VEND2, PLCA_CTRL0) = PLCA_CTRL0_ENABLE;
	// Two fields share this register: the node count in the high byte, here 8, and the node ID in
	// the low byte, here 3. The burst register is split the same way.
	reg(MDIO_MMD_VEND2, PLCA_CTRL1) = 0x0803;
	reg(MDIO_MMD_VEND2, PLCA_TO_TIMER) = 0x1220;
	reg(MDIO_MMD_VEND2, PLCA_BURST) = 0x0480;
	reg(MDIO_MMD_VEND2, PLCA_STATUS) = PLCA_STATUS_ACTIVE;
	ASSERT_EQ(genphy_c45_plca_get_cfg(phydev, &cfg), 0);
	EXPECT_EQ(cfg.version, 0x12);
	EXPECT_EQ(cfg.enabled, 1);
	EXPECT_EQ(cfg.node_cnt, 8);
	EXPECT_EQ(cfg.node_id, 3);
	// The timer is the low byte of the register, so the 0x12 above it is ignored.
	EXPECT_EQ(cfg.to_tmr, 0x20);
	EXPECT_EQ(cfg.burst_cnt, 4);
	EXPECT_EQ(cfg.burst_tmr, 0x80);
	struct phy_plca_status st = {};
	ASSERT_EQ(genphy_c45_plca_get_status(phydev, &st), 0);
	EXPECT_TRUE(st.pst);

	// A field of -1 means leave it as it is. This sets node ID 5 and burst timer 0x40.
	struct phy_plca_cfg set = {-1, -1, 5, -1, -1, -1, 0x40};
	m->clear_log();
	ASSERT_EQ(genphy_c45_plca_set_cfg(phydev, &set), 0);
	// Half a register is changed by read-modify-write: 0x0803 becomes 0x0805 with its count of 8
	// kept, and 0x0480 becomes 0x0440. The control and timer registers do not appear at all.
	EXPECT_EQ(m->log, (std::vector<std::string>{"r45 31.51714 0x0803", "w45 31.51714 0x0805", "r45 31.51717 0x0480",
						    "w45 31.51717 0x0440"}));
	set = {0x12, -1, -1, -1, -1, -1, -1};
	EXPECT_EQ(genphy_c45_plca_set_cfg(phydev, &set), -EINVAL) << "the version is read-only";

	// Disabling comes first, enabling last.
	set = {-1, 0, -1, 9, -1, -1, -1};
	m->clear_log();
	ASSERT_EQ(genphy_c45_plca_set_cfg(phydev, &set), 0);
	// The first access is to the enable register, so the block is switched off before its settings
	// change. Enabling below is the last write, so the block starts with its new timer.
	EXPECT_EQ(m->log.front(), "r45 31.51713 0x8000");
	EXPECT_EQ(reg(MDIO_MMD_VEND2, PLCA_CTRL0), 0);
	EXPECT_EQ(reg(MDIO_MMD_VEND2, PLCA_CTRL1), 0x0905);
	set = {-1, 1, -1, -1, 0x30, -1, -1};
	m->clear_log();
	ASSERT_EQ(genphy_c45_plca_set_cfg(phydev, &set), 0);
	EXPECT_EQ(m->log.back(), "w45 31.51713 0x8000");
	// The old value was 0x1220. The timer has the register to itself, so it is written whole and
	// the upper byte is not kept.
	EXPECT_EQ(reg(MDIO_MMD_VEND2, PLCA_TO_TIMER), 0x30);
}

} // namespace
