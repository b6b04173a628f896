// The generic clause-45 operations: abilities from the PMA/PMD device,
// forced set-up, the auto-negotiation device's advertisement, restart and
// results, EEE, low power, PCS loopback, 10GBASE-T fast retrain, the
// single-pair (BASE-T1) variants and the PLCA registers of 10BASE-T1S
// PHYs. The caller holds the PHY's lock.
#include <zelvo/phy.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>

/* Link modes and the EEE layout. */

static const struct linkmode_reg_bit eee_cap1_bits[] = {
	{EEE_100TX, ETH_LINK_MODE_100baseT_Full},    {EEE_1000T, ETH_LINK_MODE_1000baseT_Full},
	{EEE_10GT, ETH_LINK_MODE_10000baseT_Full},   {EEE_1000KX, ETH_LINK_MODE_1000baseKX_Full},
	{EEE_10GKX4, ETH_LINK_MODE_10000baseKX4_Full}, {EEE_10GKR, ETH_LINK_MODE_10000baseKR_Full},
};
static const struct linkmode_reg_bit pma_stat2_bits[] = {
	{PMA_STAT2_10GSR, ETH_LINK_MODE_10000baseSR_Full},
	{PMA_STAT2_10GLR, ETH_LINK_MODE_10000baseLR_Full},
	{PMA_STAT2_10GER, ETH_LINK_MODE_10000baseER_Full},
};
// One register bit can stand for two modes: PMA_EXTABLE_100BTX and PMA_EXTABLE_10BT are each
// listed twice, for full and half duplex.
static const struct linkmode_reg_bit pma_extable_bits[] = {
	{PMA_EXTABLE_10GLRM, ETH_LINK_MODE_10000baseLRM_Full}, {PMA_EXTABLE_10GBT, ETH_LINK_MODE_10000baseT_Full},
	{PMA_EXTABLE_10GKX4, ETH_LINK_MODE_10000baseKX4_Full}, {PMA_EXTABLE_10GKR, ETH_LINK_MODE_10000baseKR_Full},
	{PMA_EXTABLE_1000BT, ETH_LINK_MODE_1000baseT_Full},    {PMA_EXTABLE_1000KX, ETH_LINK_MODE_1000baseKX_Full},
	{PMA_EXTABLE_100BTX, ETH_LINK_MODE_100baseT_Full},     {PMA_EXTABLE_100BTX, ETH_LINK_MODE_100baseT_Half},
	{PMA_EXTABLE_10BT, ETH_LINK_MODE_10baseT_Full},	       {PMA_EXTABLE_10BT, ETH_LINK_MODE_10baseT_Half},
};
// Applied only when PMA_EXTABLE_NBT announces the register these bits come from.
static const struct linkmode_reg_bit pma_nbt_bits[] = {
	{PMA_NBT_ABLE_2500BT, ETH_LINK_MODE_2500baseT_Full},
	{PMA_NBT_ABLE_5000BT, ETH_LINK_MODE_5000baseT_Full},
};
static const struct linkmode_reg_bit pma_bt1_bits[] = {
	{PMA_BT1_ABLE_10BT1L, ETH_LINK_MODE_10baseT1L_Full},
	{PMA_BT1_ABLE_100BT1, ETH_LINK_MODE_100baseT1_Full},
	{PMA_BT1_ABLE_1000BT1, ETH_LINK_MODE_1000baseT1_Full},
};
// This side's advertisement and the partner's abilities sit in different registers with bit
// constants of their own, hence this table and the next for the same three modes.
static const struct linkmode_reg_bit an_10gbt_ctrl_bits[] = {
	{AN_10GBT_CTRL_ADV_2500, ETH_LINK_MODE_2500baseT_Full},
	{AN_10GBT_CTRL_ADV_5000, ETH_LINK_MODE_5000baseT_Full},
	{AN_10GBT_CTRL_ADV_10000, ETH_LINK_MODE_10000baseT_Full},
};
static const struct linkmode_reg_bit an_10gbt_stat_bits[] = {
	{AN_10GBT_STAT_LP_2500, ETH_LINK_MODE_2500baseT_Full},
	{AN_10GBT_STAT_LP_5000, ETH_LINK_MODE_5000baseT_Full},
	{AN_10GBT_STAT_LP_10000, ETH_LINK_MODE_10000baseT_Full},
};
// Serves both directions: it builds this side's AN_BT1_ADV_L value and decodes the partner's
// AN_BT1_LP_L, which share one layout.
static const struct linkmode_reg_bit an_bt1_pause_bits[] = {
	{AN_BT1_ADV_L_PAUSE, ETH_LINK_MODE_Pause},
	{AN_BT1_ADV_L_ASYM_PAUSE, ETH_LINK_MODE_Asym_Pause},
};

void mii_eee_cap1_mod_linkmode(unsigned long *adv, u32 val) { linkmode_mod_from_reg(eee_cap1_bits, adv, val); }

u32 linkmode_to_mii_eee_cap1(const unsigned long *adv) { return linkmode_to_reg(eee_cap1_bits, adv); }

// The PMA's extended abilities, read once: a read error leaves them
// unread and the PHY counts as not single-pair.
static bool genphy_c45_baset1_able(struct phy_device *phydev)
{
	// -ENODATA marks the field as not read yet. genphy_c45_pma_read_abilities may already have
	// filled it; after a failed read the mark stays, so the next call tries again.
	if (phydev->pma_extable == -ENODATA) {
		int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_EXTABLE);

		if (val < 0)
			return false;
		phydev->pma_extable = val;
	}
	return phydev->pma_extable & PMA_EXTABLE_BASET1;
}

static bool genphy_c45_has_an(struct phy_device *phydev)
{
	// mmds_present has one bit per MMD number. Without the negotiation device its registers must
	// not be relied on.
	return phydev->c45_ids.mmds_present & BIT(MDIO_MMD_AN);
}

/* Abilities. */

int genphy_c45_pma_baset1_read_abilities(struct phy_device *phydev)
{
	int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_BT1_ABLE);

	if (val < 0)
		return val;
	linkmode_mod_from_reg(pma_bt1_bits, phydev->supported, (u32)val);

	// Single-pair PHYs report their negotiation ability here and not in MDIO_STAT1, so this
	// replaces the Autoneg bit that genphy_c45_pma_read_abilities derived from that register.
	val = phy_read_mmd(phydev, MDIO_MMD_AN, AN_BT1_STAT);
	if (val < 0)
		return val;
	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, phydev->supported, val & AN_STAT1_ABLE);
	return 0;
}

int genphy_c45_read_eee_abilities(struct phy_device *phydev)
{
	int val;

	// The supported map decides which registers are read, so it must be complete before this call.
	if (linkmode_intersects(phydev->supported, phy_eee_cap1_features)) {
		val = phy_read_mmd(phydev, MDIO_MMD_PCS, PCS_EEE_ABLE);
		if (val < 0)
			return val;
		// All ones: no EEE register there.
		if (val == 0xffff)
			val = 0;
		mii_eee_cap1_mod_linkmode(phydev->supported_eee, (u32)val);
		// Trims the result to modes the PHY supports at all. If the register claims 1000BASE-T EEE
		// but supported has only 100BASE-T full, the gigabit mode is dropped.
		linkmode_and(phydev->supported_eee, phydev->supported_eee, phydev->supported);
	}
	// 10BASE-T1L has no bit in the capability register above; its EEE ability is in a PMA status
	// register.
	if (linkmode_test_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->supported)) {
		val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_10BT1L_STAT);
		if (val < 0)
			return val;
		linkmode_mod_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->supported_eee, val & PMA_10BT1L_STAT_EEE_ABLE);
	}
	return 0;
}

int genphy_c45_pma_read_abilities(struct phy_device *phydev)
{
	int val, ext;

	// Cleared first, so a PHY without the negotiation device ends up without Autoneg.
	linkmode_clear_bit(ETH_LINK_MODE_Autoneg, phydev->supported);
	if (genphy_c45_has_an(phydev)) {
		val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
		if (val < 0)
			return val;
		if (val & AN_STAT1_ABLE)
			linkmode_set_bit(ETH_LINK_MODE_Autoneg, phydev->supported);
	}

	val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT2);
	if (val < 0)
		return val;
	linkmode_mod_from_reg(pma_stat2_bits, phydev->supported, (u32)val);

	// Each ability register is announced by a bit in the one before: MDIO_STAT2 leads to
	// PMA_EXTABLE, and that to the 2.5/5 Gb/s and single-pair registers. A PHY is so never asked
	// for a register it does not claim.
	if (val & PMA_STAT2_EXTABLE) {
		ext = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_EXTABLE);
		if (ext < 0)
			return ext;
		// Kept so that later calls of genphy_c45_baset1_able need no bus access.
		phydev->pma_extable = ext;
		linkmode_mod_from_reg(pma_extable_bits, phydev->supported, (u32)ext);

		if (ext & PMA_EXTABLE_NBT) {
			val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_NBT_ABLE);
			if (val < 0)
				return val;
			linkmode_mod_from_reg(pma_nbt_bits, phydev->supported, (u32)val);
		}
		if (ext & PMA_EXTABLE_BASET1) {
			val = genphy_c45_pma_baset1_read_abilities(phydev);
			if (val < 0)
				return val;
		}
	}

	// No EEE registers: no EEE abilities.
	genphy_c45_read_eee_abilities(phydev);
	return 0;
}

/* Master/slave of single-pair PHYs. */

int genphy_c45_pma_baset1_setup_master_slave(struct phy_device *phydev)
{
	int ctl;

	// The setting comes down to one role bit, so preferred and forced have the same effect here.
	switch (phydev->master_slave_set) {
	case MASTER_SLAVE_CFG_MASTER_PREFERRED:
	case MASTER_SLAVE_CFG_MASTER_FORCE:
		ctl = PMA_BT1_CTRL_MASTER;
		break;
	case MASTER_SLAVE_CFG_SLAVE_PREFERRED:
	case MASTER_SLAVE_CFG_SLAVE_FORCE:
		ctl = 0;
		break;
	// No role requested: the register keeps its present one.
	case MASTER_SLAVE_CFG_UNKNOWN:
	case MASTER_SLAVE_CFG_UNSUPPORTED:
		return 0;
	default:
		phydev_warn(phydev, "Unsupported Master/Slave mode\n");
		return -EOPNOTSUPP;
	}
	return phy_modify_mmd(phydev, MDIO_MMD_PMAPMD, PMA_BT1_CTRL, PMA_BT1_CTRL_MASTER, (u16)ctl);
}

int genphy_c45_pma_baset1_read_master_slave(struct phy_device *phydev)
{
	int val;

	phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
	phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
	val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_BT1_CTRL);
	if (val < 0)
		return val;
	// A single bit cannot tell preferred from forced, so the role is always reported as forced,
	// even if it was set from a preference.
	if (val & PMA_BT1_CTRL_MASTER) {
		phydev->master_slave_get = MASTER_SLAVE_CFG_MASTER_FORCE;
		phydev->master_slave_state = MASTER_SLAVE_STATE_MASTER;
	} else {
		phydev->master_slave_get = MASTER_SLAVE_CFG_SLAVE_FORCE;
		phydev->master_slave_state = MASTER_SLAVE_STATE_SLAVE;
	}
	return 0;
}

// Reports what this side asks for in negotiation, not which role it won, so master_slave_state
// stays unknown.
int genphy_c45_baset1_read_status(struct phy_device *phydev)
{
	int adv_l, adv_m;

	phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
	phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
	adv_l = phy_read_mmd(phydev, MDIO_MMD_AN, AN_BT1_ADV_L);
	if (adv_l < 0)
		return adv_l;
	adv_m = phy_read_mmd(phydev, MDIO_MMD_AN, AN_BT1_ADV_M);
	if (adv_m < 0)
		return adv_m;
	// The answer is spread over two registers: the force bit in AN_BT1_ADV_L separates forced from
	// preferred, the master bit in AN_BT1_ADV_M gives the role. Force set with master clear reads
	// as MASTER_SLAVE_CFG_SLAVE_FORCE.
	if (adv_l & AN_BT1_ADV_L_FORCE_MS)
		phydev->master_slave_get =
			adv_m & AN_BT1_ADV_M_MASTER ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
	else
		phydev->master_slave_get = adv_m & AN_BT1_ADV_M_MASTER ? MASTER_SLAVE_CFG_MASTER_PREFERRED
								      : MASTER_SLAVE_CFG_SLAVE_PREFERRED;
	return 0;
}

/* Forced mode and auto-negotiation. */

int genphy_c45_an_disable_aneg(struct phy_device *phydev)
{
	// Single-pair PHYs control negotiation through a register of their own. The enable and restart
	// bits are the same in both, so only the register number differs.
	u32 reg = genphy_c45_baset1_able(phydev) ? AN_BT1_CTRL : MDIO_CTRL1;

	return phy_clear_bits_mmd(phydev, MDIO_MMD_AN, reg, AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
}

int genphy_c45_restart_aneg(struct phy_device *phydev)
{
	u32 reg = genphy_c45_baset1_able(phydev) ? AN_BT1_CTRL : MDIO_CTRL1;

	return phy_set_bits_mmd(phydev, MDIO_MMD_AN, reg, AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
}

// With restart false, negotiation is started only if it was off, as after
// genphy_c45_pma_setup_forced; a running one is left alone so that the link does not drop.
int genphy_c45_check_and_restart_aneg(struct phy_device *phydev, bool restart)
{
	u32 reg = genphy_c45_baset1_able(phydev) ? AN_BT1_CTRL : MDIO_CTRL1;

	if (!restart) {
		int ret = phy_read_mmd(phydev, MDIO_MMD_AN, reg);

		if (ret < 0)
			return ret;
		if (!(ret & AN_CTRL1_ENABLE))
			restart = true;
	}
	return restart ? genphy_c45_restart_aneg(phydev) : 0;
}

int genphy_c45_pma_setup_forced(struct phy_device *phydev)
{
	bool baset1 = genphy_c45_baset1_able(phydev);
	int ctrl1, ctrl2, ret;

	// Clause 45 knows no half duplex here.
	if (phydev->duplex != DUPLEX_FULL)
		return -EINVAL;
	// Both registers are read and both new values worked out before the first write, so an unknown
	// speed returns -EINVAL with the PHY unchanged.
	ctrl1 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
	if (ctrl1 < 0)
		return ctrl1;
	ctrl2 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2);
	if (ctrl2 < 0)
		return ctrl2;
	// Only the speed and type fields are replaced. The other bits, low power among them, are
	// written back as read.
	ctrl1 &= ~PMA_CTRL1_SPEED_MASK;
	ctrl2 &= ~PMA_CTRL2_TYPE_MASK;
	switch (phydev->speed) {
	// Adds nothing to ctrl1: the cleared speed field is what gets written for 10 Mb/s.
	case 10:
		ctrl2 |= baset1 ? PMA_TYPE_BASET1 : PMA_TYPE_10BT;
		break;
	case 100:
		ctrl1 |= PMA_CTRL1_SPEED100;
		ctrl2 |= PMA_TYPE_100BTX;
		break;
	case 1000:
		ctrl1 |= PMA_CTRL1_SPEED1000;
		ctrl2 |= PMA_TYPE_1000BT;
		break;
	case 2500:
		ctrl1 |= PMA_CTRL1_SPEED2500;
		ctrl2 |= PMA_TYPE_2500BT;
		break;
	case 5000:
		ctrl1 |= PMA_CTRL1_SPEED5000;
		ctrl2 |= PMA_TYPE_5000BT;
		break;
	case 10000:
		ctrl1 |= PMA_CTRL1_SPEED10000;
		ctrl2 |= PMA_TYPE_10GBT;
		break;
	default:
		return -EINVAL;
	}
	ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1, (u16)ctrl1);
	if (ret < 0)
		return ret;
	ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2, (u16)ctrl2);
	if (ret < 0)
		return ret;
	// Without negotiation nothing assigns the roles, so a single-pair PHY must be given its role
	// here; the two ends need opposite ones.
	if (baset1) {
		ret = genphy_c45_pma_baset1_setup_master_slave(phydev);
		if (ret < 0)
			return ret;
		// The mask covers only the type field, so the master bit just written to the same register
		// survives.
		ret = phy_modify_mmd(phydev, MDIO_MMD_PMAPMD, PMA_BT1_CTRL, PMA_BT1_CTRL_TYPE_MASK,
				     phydev->speed == 1000 ? PMA_BT1_CTRL_TYPE_1000BT1 : 0);
		if (ret < 0)
			return ret;
	}
	// Negotiation is turned off last, once the forced mode is in place.
	return genphy_c45_an_disable_aneg(phydev);
}

// The single-pair advertisement: 1 when a register changed.
static int genphy_c45_baset1_an_config_aneg(struct phy_device *phydev)
{
	// The masks say which bits may be written. They start without the force and master bits, which
	// are added after the switch only when a role is configured.
	u16 adv_l_mask = AN_BT1_ADV_L_PAUSE | AN_BT1_ADV_L_ASYM_PAUSE, adv_l = 0;
	u16 adv_m_mask = AN_BT1_ADV_M_10BT1L, adv_m = 0;
	int changed = 0, ret;

	switch (phydev->master_slave_set) {
	// Forced master needs both the master bit and the force bit, so it falls through; forced slave
	// sets only the force bit.
	case MASTER_SLAVE_CFG_MASTER_FORCE:
		adv_m |= AN_BT1_ADV_M_MASTER;
		fallthrough;
	case MASTER_SLAVE_CFG_SLAVE_FORCE:
		adv_l |= AN_BT1_ADV_L_FORCE_MS;
		break;
	case MASTER_SLAVE_CFG_MASTER_PREFERRED:
		adv_m |= AN_BT1_ADV_M_MASTER;
		break;
	case MASTER_SLAVE_CFG_SLAVE_PREFERRED:
		break;
	case MASTER_SLAVE_CFG_UNKNOWN:
	case MASTER_SLAVE_CFG_UNSUPPORTED:
		// The registers keep their force and master bits.
		adv_l_mask &= (u16)~AN_BT1_ADV_L_FORCE_MS;
		adv_m_mask &= (u16)~AN_BT1_ADV_M_MASTER;
		goto modes;
	default:
		phydev_warn(phydev, "Unsupported Master/Slave mode\n");
		return -EOPNOTSUPP;
	}
	adv_l_mask |= AN_BT1_ADV_L_FORCE_MS;
	adv_m_mask |= AN_BT1_ADV_M_MASTER;
modes:
	adv_l |= (u16)linkmode_to_reg(an_bt1_pause_bits, phydev->advertising);
	if (linkmode_test_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->advertising))
		adv_m |= AN_BT1_ADV_M_10BT1L;

	// The second register is written only if the first write succeeded; an error takes precedence
	// over a noted change.
	ret = phy_note_change(phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_BT1_ADV_L, adv_l_mask, adv_l), &changed);
	if (!ret)
		ret = phy_note_change(phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_BT1_ADV_M, adv_m_mask, adv_m),
				      &changed);
	return ret ? ret : changed;
}

int genphy_c45_an_config_aneg(struct phy_device *phydev)
{
	int changed = 0, ret;
	u32 adv;

	// Narrows the stored map itself, so every register value below is built from supported modes
	// only.
	linkmode_and(phydev->advertising, phydev->advertising, phydev->supported);
	ret = phy_note_change(genphy_c45_eee_advert_config(phydev), &changed);
	if (ret)
		return ret;

	if (genphy_c45_baset1_able(phydev))
		return genphy_c45_baset1_an_config_aneg(phydev);

	// Modes up to 100 Mb/s and pause use the layout of clause-22 register 4; 2.5, 5 and 10 Gb/s
	// are in AN_10GBT_CTRL below. Neither table has a 1000BASE-T bit, so that mode is not
	// programmed here.
	adv = linkmode_to_mii_adv(phydev->advertising);
	ret = phy_note_change(phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_ADVERTISE, ADV_ALL_MASK, (u16)adv),
			      &changed);
	if (ret)
		return ret;
	adv = linkmode_to_reg(an_10gbt_ctrl_bits, phydev->advertising);
	ret = phy_note_change(
		phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_10GBT_CTRL, AN_10GBT_CTRL_ADV_MASK, (u16)adv), &changed);
	return ret ? ret : changed;
}

int genphy_c45_config_aneg(struct phy_device *phydev)
{
	int changed;

	if (!phydev->autoneg)
		return genphy_c45_pma_setup_forced(phydev);
	changed = genphy_c45_an_config_aneg(phydev);
	if (changed < 0)
		return changed;
	// An unchanged advertisement does not force a restart, so configuring the same modes twice
	// keeps the link up.
	return genphy_c45_check_and_restart_aneg(phydev, changed > 0);
}

// Reports success without touching the PHY.
int gen10g_config_aneg(struct phy_device *) { return 0; }

int genphy_c45_aneg_done(struct phy_device *phydev)
{
	u32 reg = genphy_c45_baset1_able(phydev) ? AN_BT1_STAT : MDIO_STAT1;
	int val = phy_read_mmd(phydev, MDIO_MMD_AN, reg);

	// Reduced to 0 or 1, unlike genphy_aneg_done, which returns the status bit itself.
	return val < 0 ? val : !!(val & AN_STAT1_COMPLETE);
}

/* Status. */

int genphy_c45_read_link(struct phy_device *phydev)
{
	// Sets only phydev->link. Unlike genphy_update_link it leaves autoneg_complete alone and does
	// not hold the link down until negotiation is done.
	int val;

	// Without the negotiation device no restart can be pending, so its control register is not
	// read.
	if (genphy_c45_has_an(phydev)) {
		val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
		if (val < 0)
			return val;
		// A pending restart reads as link down.
		if (val & AN_CTRL1_RESTART) {
			phydev->link = 0;
			return 0;
		}
	}
	// Latched low, as in clause 22: one read when polling with the link
	// up, so that a drop between polls is seen.
	if (!phy_polling_mode(phydev) || !phydev->link) {
		val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);
		if (val < 0)
			return val;
		// Link up on the first read means no drop was latched, so the second read would add
		// nothing.
		if (val & MDIO_STAT1_LINK) {
			phydev->link = 1;
			return 0;
		}
	}
	val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);
	if (val < 0)
		return val;
	phydev->link = val & MDIO_STAT1_LINK ? 1 : 0;
	return 0;
}

static int genphy_c45_baset1_read_lpa(struct phy_device *phydev)
{
	int val = phy_read_mmd(phydev, MDIO_MMD_AN, AN_BT1_STAT);

	if (val < 0)
		return val;
	// Before completion the partner registers hold nothing valid. Only the modes this function
	// fills are cleared, so other bits in lp_advertising stay.
	if (!(val & AN_STAT1_COMPLETE)) {
		linkmode_clear_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising);
		linkmode_clear_bit(ETH_LINK_MODE_Pause, phydev->lp_advertising);
		linkmode_clear_bit(ETH_LINK_MODE_Asym_Pause, phydev->lp_advertising);
		linkmode_clear_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->lp_advertising);
		phydev->pause = 0;
		phydev->asym_pause = 0;
		return 0;
	}
	// Completed negotiation already shows that the partner negotiates, so no separate ability bit
	// is checked.
	linkmode_set_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising);

	val = phy_read_mmd(phydev, MDIO_MMD_AN, AN_BT1_LP_L);
	if (val < 0)
		return val;
	linkmode_mod_from_reg(an_bt1_pause_bits, phydev->lp_advertising, (u32)val);
	// These two fields hold the partner's advertised bits at this point, not an agreed flow
	// control setting.
	phydev->pause = val & AN_BT1_ADV_L_PAUSE ? 1 : 0;
	phydev->asym_pause = val & AN_BT1_ADV_L_ASYM_PAUSE ? 1 : 0;

	val = phy_read_mmd(phydev, MDIO_MMD_AN, AN_BT1_LP_M);
	if (val < 0)
		return val;
	linkmode_mod_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->lp_advertising, val & AN_BT1_ADV_M_10BT1L);
	return 0;
}

int genphy_c45_read_lpa(struct phy_device *phydev)
{
	int val;

	if (genphy_c45_baset1_able(phydev))
		return genphy_c45_baset1_read_lpa(phydev);

	val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
	if (val < 0)
		return val;
	if (!(val & AN_STAT1_COMPLETE)) {
		// Lists just the modes set further down. 1000BASE-T is absent because it is never read
		// here, so a driver that records it must also clear it.
		static const int modes[] = {
			ETH_LINK_MODE_Autoneg,	       ETH_LINK_MODE_10baseT_Half,   ETH_LINK_MODE_10baseT_Full,
			ETH_LINK_MODE_100baseT_Half,   ETH_LINK_MODE_100baseT_Full,  ETH_LINK_MODE_Pause,
			ETH_LINK_MODE_Asym_Pause,      ETH_LINK_MODE_10000baseT_Full, ETH_LINK_MODE_2500baseT_Full,
			ETH_LINK_MODE_5000baseT_Full,
		};
		for (int m : modes)
			linkmode_clear_bit((unsigned int)m, phydev->lp_advertising);
		phydev->pause = 0;
		phydev->asym_pause = 0;
		return 0;
	}
	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising, val & AN_STAT1_LP_ABLE);

	// The register has the layout of clause-22 register 5, so the clause-22 helper decodes it.
	val = phy_read_mmd(phydev, MDIO_MMD_AN, AN_LPA);
	if (val < 0)
		return val;
	mii_lpa_mod_linkmode(phydev->lp_advertising, (u32)val);
	phydev->pause = val & ADV_PAUSE ? 1 : 0;
	phydev->asym_pause = val & ADV_ASYM_PAUSE ? 1 : 0;

	val = phy_read_mmd(phydev, MDIO_MMD_AN, AN_10GBT_STAT);
	if (val < 0)
		return val;
	linkmode_mod_from_reg(an_10gbt_stat_bits, phydev->lp_advertising, (u32)val);
	return 0;
}

int genphy_c45_read_pma(struct phy_device *phydev)
{
	int val;

	// A forced link has no partner advertisement, so nothing from an earlier negotiation may
	// remain.
	linkmode_zero(phydev->lp_advertising);
	val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
	if (val < 0)
		return val;
	// The whole field is compared and not single bits, so a combination that is not listed gives
	// PHY_SPEED_UNKNOWN.
	switch (val & PMA_CTRL1_SPEED_MASK) {
	case PMA_CTRL1_SPEED10:
		phydev->speed = 10;
		break;
	case PMA_CTRL1_SPEED100:
		phydev->speed = 100;
		break;
	case PMA_CTRL1_SPEED1000:
		phydev->speed = 1000;
		break;
	case PMA_CTRL1_SPEED2500:
		phydev->speed = 2500;
		break;
	case PMA_CTRL1_SPEED5000:
		phydev->speed = 5000;
		break;
	case PMA_CTRL1_SPEED10000:
		phydev->speed = 10000;
		break;
	default:
		phydev->speed = PHY_SPEED_UNKNOWN;
		break;
	}
	// genphy_c45_pma_setup_forced refuses half duplex, so full is reported without reading
	// anything.
	phydev->duplex = DUPLEX_FULL;
	if (genphy_c45_baset1_able(phydev)) {
		val = genphy_c45_pma_baset1_read_master_slave(phydev);
		if (val < 0)
			return val;
	}
	return 0;
}

int genphy_c45_read_mdix(struct phy_device *phydev)
{
	int val;

	// The pair swap register belongs to 10GBASE-T. At any other speed mdix keeps its value, so
	// speed must have been read first.
	if (phydev->speed != 10000)
		return 0;
	val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, PMA_10GBT_PAIR_SWAP);
	if (val < 0)
		return val;
	// Compared as a whole value: a pattern that is neither fully straight nor fully crossed counts
	// as invalid.
	if (val == PMA_10GBT_PAIR_SWAP_MDI)
		phydev->mdix = ETH_TP_MDI;
	else if (val == PMA_10GBT_PAIR_SWAP_MDIX)
		phydev->mdix = ETH_TP_MDI_X;
	else
		phydev->mdix = ETH_TP_MDI_INVALID;
	return 0;
}

int genphy_c45_read_status(struct phy_device *phydev)
{
	// There is no shortcut for a link that stayed up, as there is in genphy_read_status: each call
	// reads the results again.
	int ret = genphy_c45_read_link(phydev);

	if (ret)
		return ret;
	// Reset before reading, so a step that fails or finds nothing leaves "unknown" and not the
	// previous link's values.
	phydev->speed = PHY_SPEED_UNKNOWN;
	phydev->duplex = DUPLEX_UNKNOWN;
	phydev->pause = 0;
	phydev->asym_pause = 0;

	if (phydev->autoneg) {
		ret = genphy_c45_read_lpa(phydev);
		if (ret)
			return ret;
		if (genphy_c45_baset1_able(phydev)) {
			ret = genphy_c45_baset1_read_status(phydev);
			if (ret < 0)
				return ret;
		}
		// Has to follow genphy_c45_read_lpa, because it works from the partner modes stored there.
		phy_resolve_aneg_linkmode(phydev);
	} else {
		ret = genphy_c45_read_pma(phydev);
	}
	return ret;
}

/* Power, loopback, fast retrain. */

static int genphy_c45_pma_low_power(struct phy_device *phydev, bool on)
{
	int stat1 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);

	if (stat1 < 0)
		return stat1;
	// Low power is an optional ability. Without it both suspend and resume return -EOPNOTSUPP and
	// write nothing.
	if (!(stat1 & MDIO_STAT1_LOW_POWER_ABLE))
		return -EOPNOTSUPP;
	return phy_modify_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1, MDIO_CTRL1_LOW_POWER,
			      on ? MDIO_CTRL1_LOW_POWER : 0);
}

int genphy_c45_pma_suspend(struct phy_device *phydev) { return genphy_c45_pma_low_power(phydev, true); }

int genphy_c45_pma_resume(struct phy_device *phydev) { return genphy_c45_pma_low_power(phydev, false); }

int genphy_c45_loopback(struct phy_device *phydev, bool enable)
{
	// Uses the PCS device's own control register, so the speed and negotiation settings in the
	// other devices are untouched and need no repair afterwards.
	return phy_modify_mmd(phydev, MDIO_MMD_PCS, MDIO_CTRL1, PCS_CTRL1_LOOPBACK, enable ? PCS_CTRL1_LOOPBACK : 0);
}

int genphy_c45_fast_retrain(struct phy_device *phydev, bool enable)
{
	int ret;

	// Clears only the enable bit; the 2.5 Gb/s bits set when enabling are left as they are.
	if (!enable)
		return phy_clear_bits_mmd(phydev, MDIO_MMD_PMAPMD, PMA_10GBT_FAST_RETRAIN,
					  PMA_10GBT_FAST_RETRAIN_ENABLE);
	if (linkmode_test_bit(ETH_LINK_MODE_2500baseT_Full, phydev->supported)) {
		ret = phy_set_bits_mmd(phydev, MDIO_MMD_AN, AN_10GBT_CTRL, AN_10GBT_CTRL_ADV_2500_FAST_RETRAIN);
		if (ret)
			return ret;
		ret = phy_set_bits_mmd(phydev, MDIO_MMD_AN, AN_CTRL2, AN_CTRL2_2500_THP_BYPASS);
		if (ret)
			return ret;
	}
	// The enable bit comes last, so an error in the 2.5 Gb/s steps returns before fast retrain is
	// switched on.
	return phy_set_bits_mmd(phydev, MDIO_MMD_PMAPMD, PMA_10GBT_FAST_RETRAIN, PMA_10GBT_FAST_RETRAIN_ENABLE);
}

/* EEE. */

// The advertisement or the partner's, in the layout of the registers
// given, for the EEE modes the PHY's abilities can have.
static int genphy_c45_eee_read(struct phy_device *phydev, unsigned long *modes, u32 cap1_reg, u32 t1l_reg)
{
	int val;

	// Only modes whose register is read are changed. With neither ability the function returns 0
	// and leaves modes as it was, so callers that need a full answer must pass a cleared map.
	if (linkmode_intersects(phydev->supported, phy_eee_cap1_features)) {
		val = phy_read_mmd(phydev, MDIO_MMD_AN, cap1_reg);
		if (val < 0)
			return val;
		mii_eee_cap1_mod_linkmode(modes, (u32)val);
	}
	if (linkmode_test_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->supported)) {
		val = phy_read_mmd(phydev, MDIO_MMD_AN, t1l_reg);
		if (val < 0)
			return val;
		linkmode_mod_bit(ETH_LINK_MODE_10baseT1L_Full, modes, val & AN_10BT1_EEE_10BT1L);
	}
	return 0;
}

int genphy_c45_eee_adv_read(struct phy_device *phydev, unsigned long *adv)
{
	return genphy_c45_eee_read(phydev, adv, AN_EEE_ADV, AN_10BT1_EEE_ADV);
}

int genphy_c45_eee_adv_write(struct phy_device *phydev, const unsigned long *adv)
{
	int val, changed = 0;

	if (linkmode_intersects(phydev->supported, phy_eee_cap1_features)) {
		// Modes the board marks broken are never advertised.
		u32 bits = linkmode_to_mii_eee_cap1(adv) & ~phydev->eee_broken_modes;

		// With 100BASE-T and 1000BASE-T full in adv and eee_broken_modes equal to EEE_1000T, bits
		// is EEE_100TX alone, and the write clears the gigabit bit if it was set.
		val = phy_note_change(phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_EEE_ADV, EEE_CAP1_MASK, (u16)bits),
				      &changed);
		if (val)
			return val;
	}
	if (linkmode_test_bit(ETH_LINK_MODE_10baseT1L_Full, phydev->supported)) {
		// A 0 is written too, as the bit is in the mask: dropping the mode from adv withdraws it
		// from the register.
		u16 bit = linkmode_test_bit(ETH_LINK_MODE_10baseT1L_Full, adv) ? AN_10BT1_EEE_10BT1L : 0;

		val = phy_note_change(
			phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_10BT1_EEE_ADV, AN_10BT1_EEE_10BT1L, bit), &changed);
		if (val)
			return val;
	}
	return changed;
}

int genphy_c45_eee_advert_config(struct phy_device *phydev)
{
	// EEE is switched off by advertising no mode at all. The choice in advertising_eee is left
	// alone, so it is still there when EEE is enabled again.
	DECLARE_LINK_MODES(none) = {};
	int ret = genphy_c45_eee_adv_write(phydev, phydev->eee_enabled ? phydev->advertising_eee : none);

	// A PHY without EEE abilities may have no MMD registers at all (the
	// emulated register file of fixed links refuses them): nothing to set.
	if (ret < 0 && linkmode_empty(phydev->supported_eee))
		return 0;
	return ret;
}

int genphy_c45_eee_is_active(struct phy_device *phydev, unsigned long *adv, unsigned long *lp, bool *is_enabled)
{
	// Must start cleared, because genphy_c45_eee_read skips registers the PHY does not have.
	DECLARE_LINK_MODES(tmp_adv) = {};
	DECLARE_LINK_MODES(tmp_lp) = {};
	DECLARE_LINK_MODES(common);
	bool eee_enabled, eee_active;
	int ret;

	ret = genphy_c45_eee_read(phydev, tmp_adv, AN_EEE_ADV, AN_10BT1_EEE_ADV);
	if (ret)
		return ret;
	ret = genphy_c45_eee_read(phydev, tmp_lp, AN_EEE_LPABLE, AN_10BT1_EEE_LP);
	if (ret)
		return ret;

	// Judged by what the register advertises and not by phydev->eee_enabled, so it shows the PHY's
	// real state.
	eee_enabled = !linkmode_empty(tmp_adv);
	linkmode_and(common, tmp_adv, tmp_lp);
	// A common mode is not enough, it must also fit the present link: with only 1000BASE-T full in
	// common and the link at 100 Mb/s, EEE is not active.
	eee_active = eee_enabled && !linkmode_empty(common) &&
		     phy_check_valid(phydev->speed, phydev->duplex, common);

	// The outputs are optional and written only after both reads succeeded.
	if (adv)
		linkmode_copy(adv, tmp_adv);
	if (lp)
		linkmode_copy(lp, tmp_lp);
	if (is_enabled)
		*is_enabled = eee_enabled;
	return eee_active;
}

int genphy_c45_ethtool_get_eee(struct phy_device *phydev, struct ethtool_eee *data)
{
	DECLARE_LINK_MODES(adv);
	DECLARE_LINK_MODES(lp);
	bool is_enabled, complete = true;
	int ret;

	// On success this fills adv and lp, which is why they are not initialised above.
	ret = genphy_c45_eee_is_active(phydev, adv, lp, &is_enabled);
	if (ret < 0)
		return ret;
	data->eee_enabled = is_enabled;
	data->eee_active = (u32)ret;
	// Using &= and not && makes sure all three fields are converted even after one was incomplete.
	// The old 32-bit fields cannot hold the higher link modes; losing some gives a warning, not an
	// error.
	complete &= ethtool_convert_link_mode_to_legacy_u32(&data->supported, phydev->supported_eee);
	complete &= ethtool_convert_link_mode_to_legacy_u32(&data->advertised, adv);
	complete &= ethtool_convert_link_mode_to_legacy_u32(&data->lp_advertised, lp);
	if (!complete)
		phydev_warn(phydev, "Not all supported or advertised EEE link modes were passed to the user space\n");
	return 0;
}

int genphy_c45_ethtool_set_eee(struct phy_device *phydev, struct ethtool_eee *data)
{
	int ret;

	if (data->eee_enabled) {
		DECLARE_LINK_MODES(adv);

		ethtool_convert_legacy_u32_to_link_mode(adv, data->advertised);
		// EEE on with an empty list means every supported EEE mode.
		if (!linkmode_empty(adv)) {
			DECLARE_LINK_MODES(outside);

			// One unsupported mode rejects the whole request before any field of phydev changes.
			// Asking for 100 and 1000 when only 100 is supported leaves 1000 in outside and
			// returns -EINVAL.
			if (linkmode_andnot(outside, adv, phydev->supported_eee)) {
				phydev_warn(phydev, "At least some EEE link modes are not supported.\n");
				return -EINVAL;
			}
			linkmode_copy(phydev->advertising_eee, adv);
		} else {
			linkmode_copy(phydev->advertising_eee, phydev->supported_eee);
		}
		phydev->eee_enabled = true;
	} else {
		phydev->eee_enabled = false;
	}

	ret = genphy_c45_eee_advert_config(phydev);
	if (ret < 0)
		return ret;
	// The partner learns of a new advertisement only through a new negotiation. If no register
	// changed the link is left undisturbed.
	if (ret > 0)
		return phy_restart_aneg(phydev);
	return 0;
}

/* PLCA of 10BASE-T1S PHYs. */

int genphy_c45_plca_get_cfg(struct phy_device *phydev, struct phy_plca_cfg *plca_cfg)
{
	// The fields are filled one register at a time, so after an error plca_cfg may be partly
	// written and should not be used.
	int ret;

	ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, PLCA_IDVER);
	if (ret < 0)
		return ret;
	// The high byte identifies the PLCA register map. These addresses are in a vendor device, so
	// without a match the other registers would mean something else.
	if ((ret >> 8) != PLCA_IDVER_ID)
		return -ENODEV;
	plca_cfg->version = ret & 0xff;

	ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, PLCA_CTRL0);
	if (ret < 0)
		return ret;
	plca_cfg->enabled = !!(ret & PLCA_CTRL0_ENABLE);

	ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, PLCA_CTRL1);
	if (ret < 0)
		return ret;
	// Two 8-bit fields share the register: 0x0802 gives a node_cnt of 8 and a node_id of 2.
	plca_cfg->node_cnt = (ret >> 8) & 0xff;
	plca_cfg->node_id = ret & 0xff;

	ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, PLCA_TO_TIMER);
	if (ret < 0)
		return ret;
	plca_cfg->to_tmr = ret & 0xff;

	ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, PLCA_BURST);
	if (ret < 0)
		return ret;
	plca_cfg->burst_cnt = (ret >> 8) & 0xff;
	plca_cfg->burst_tmr = ret & 0xff;
	return 0;
}

// Writes one register of two 8-bit fields; a field not given (negative)
// keeps what the register holds.
static int plca_write_pair(struct phy_device *phydev, u32 reg, int high, int low)
{
	// With both fields given the whole register is replaced, so no read is needed and 0 is a fine
	// start.
	int val = 0;

	if (high < 0 && low < 0)
		return 0;
	if (high < 0 || low < 0) {
		val = phy_read_mmd(phydev, MDIO_MMD_VEND2, reg);
		if (val < 0)
			return val;
	}
	// With 0x0802 in the register, high -1 and low 5, the result is 0x0805. Masking with 0xff
	// keeps an oversized value out of the neighbouring field.
	if (high >= 0)
		val = (val & 0x00ff) | ((high & 0xff) << 8);
	if (low >= 0)
		val = (val & 0xff00) | (low & 0xff);
	return phy_write_mmd(phydev, MDIO_MMD_VEND2, reg, (u16)val);
}

int genphy_c45_plca_set_cfg(struct phy_device *phydev, const struct phy_plca_cfg *plca_cfg)
{
	// A negative field in plca_cfg means "not given". An error stops the sequence and leaves the
	// registers already written with their new values.
	int ret;

	// The version is read-only.
	if (plca_cfg->version >= 0)
		return -EINVAL;
	// Switched off before the parameters change, on only after.
	if (plca_cfg->enabled == 0) {
		ret = phy_clear_bits_mmd(phydev, MDIO_MMD_VEND2, PLCA_CTRL0, PLCA_CTRL0_ENABLE);
		if (ret < 0)
			return ret;
	}
	ret = plca_write_pair(phydev, PLCA_CTRL1, plca_cfg->node_cnt, plca_cfg->node_id);
	if (ret < 0)
		return ret;
	// This register holds a single value, so it is written without reading it first.
	if (plca_cfg->to_tmr >= 0) {
		ret = phy_write_mmd(phydev, MDIO_MMD_VEND2, PLCA_TO_TIMER, (u16)(plca_cfg->to_tmr & 0xff));
		if (ret < 0)
			return ret;
	}
	ret = plca_write_pair(phydev, PLCA_BURST, plca_cfg->burst_cnt, plca_cfg->burst_tmr);
	if (ret < 0)
		return ret;
	// A negative enabled matches neither this test nor the one for 0, so the enable bit stays as
	// it is while the parameters change.
	if (plca_cfg->enabled > 0) {
		ret = phy_set_bits_mmd(phydev, MDIO_MMD_VEND2, PLCA_CTRL0, PLCA_CTRL0_ENABLE);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int genphy_c45_plca_get_status(struct phy_device *phydev, struct phy_plca_status *plca_st)
{
	int ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, PLCA_STATUS);

	if (ret < 0)
		return ret;
	// Reduces the status bit to 0 or 1.
	plca_st->pst = !!(ret & PLCA_STATUS_ACTIVE);
	return 0;
}
