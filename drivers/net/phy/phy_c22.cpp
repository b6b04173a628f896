// The generic clause-22 operations: any PHY negotiated, forced, read,
// reset, powered down and looped back through the standard registers.
// They are the "Generic PHY" driver's operations and the pieces PHY
// drivers build theirs from; the caller holds the PHY's lock.
#include <zelvo/phy.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>

// Runs a PHY through its basic control, status and ability registers and mirrors the outcome in
// phy_device. Bit tables translate between register bits and link-mode bitmaps. Configuration
// either writes a fixed speed and duplex with negotiation off, or updates the advertisement and
// restarts negotiation if a register changed or negotiation was not running. Status reading has to
// start with genphy_update_link, because the later steps choose what to read from the link and
// autoneg_complete fields it sets. The advertisement steps return a positive value for a changed
// register, so callers must tell that apart from a negative error.
u16 phy_forced_ctrl(int speed, int duplex)
{
	// Zero means 10 Mb/s half duplex, and a speed not listed below ends up there too. Speed 100
	// with DUPLEX_FULL gives BMCR_SPEED100 | BMCR_FULL_DUPLEX; 2500 gives the same bits as 1000.
	u16 ctl = 0;

	if (speed == 1000 || speed == 2500)
		ctl = BMCR_SPEED1000;
	else if (speed == 100)
		ctl = BMCR_SPEED100;
	if (duplex == DUPLEX_FULL)
		ctl |= BMCR_FULL_DUPLEX;
	return ctl;
}

/* Link modes and the register layouts. */

// Registers 4 and 5 (and their clause-45 copies at 7.16 and 7.19).
static const struct linkmode_reg_bit adv_bits[] = {
	{ADV_10_HALF, ETH_LINK_MODE_10baseT_Half},   {ADV_10_FULL, ETH_LINK_MODE_10baseT_Full},
	{ADV_100_HALF, ETH_LINK_MODE_100baseT_Half}, {ADV_100_FULL, ETH_LINK_MODE_100baseT_Full},
	{ADV_PAUSE, ETH_LINK_MODE_Pause},	     {ADV_ASYM_PAUSE, ETH_LINK_MODE_Asym_Pause},
};
static const struct linkmode_reg_bit ctrl1000_bits[] = {
	{CTRL1000_ADV_HALF, ETH_LINK_MODE_1000baseT_Half},
	{CTRL1000_ADV_FULL, ETH_LINK_MODE_1000baseT_Full},
};
// The same two modes as ctrl1000_bits, but at the positions where the status register reports the
// partner, so the two tables are not interchangeable.
static const struct linkmode_reg_bit stat1000_bits[] = {
	{STAT1000_LP_HALF, ETH_LINK_MODE_1000baseT_Half},
	{STAT1000_LP_FULL, ETH_LINK_MODE_1000baseT_Full},
};
// Registers 4 and 5 in the clause-37 layout; 1000BASE-X half is never used.
static const struct linkmode_reg_bit adv_1000x_bits[] = {
	{ADV_1000X_FULL, ETH_LINK_MODE_1000baseX_Full},
	{ADV_1000X_PAUSE, ETH_LINK_MODE_Pause},
	{ADV_1000X_ASYM_PAUSE, ETH_LINK_MODE_Asym_Pause},
};
// Holds no gigabit modes: those are in the extended status register, which genphy_read_abilities
// reads only when BMSR_EXT_STATUS announces it.
static const struct linkmode_reg_bit bmsr_bits[] = {
	{BMSR_AN_ABLE, ETH_LINK_MODE_Autoneg},	      {BMSR_100_FULL, ETH_LINK_MODE_100baseT_Full},
	{BMSR_100_HALF, ETH_LINK_MODE_100baseT_Half}, {BMSR_10_FULL, ETH_LINK_MODE_10baseT_Full},
	{BMSR_10_HALF, ETH_LINK_MODE_10baseT_Half},
};
static const struct linkmode_reg_bit estatus_bits[] = {
	{ESTATUS_1000T_FULL, ETH_LINK_MODE_1000baseT_Full},
	{ESTATUS_1000T_HALF, ETH_LINK_MODE_1000baseT_Half},
	{ESTATUS_1000X_FULL, ETH_LINK_MODE_1000baseX_Full},
};

void mii_lpa_mod_linkmode(unsigned long *advertising, u32 lpa) { linkmode_mod_from_reg(adv_bits, advertising, lpa); }

u32 linkmode_to_mii_adv(const unsigned long *advertising) { return linkmode_to_reg(adv_bits, advertising); }

void mii_ctrl1000_mod_linkmode(unsigned long *advertising, u32 ctrl1000)
{
	linkmode_mod_from_reg(ctrl1000_bits, advertising, ctrl1000);
}

/* Configuration. */

int genphy_setup_forced(struct phy_device *phydev)
{
	// A forced link negotiates no flow control, so results of an earlier negotiation must not
	// linger.
	phydev->pause = 0;
	phydev->asym_pause = 0;
	// The mask is a complement: every control bit is cleared except loopback, isolate and
	// power-down, so a powered-down PHY stays down. BMCR_AN_ENABLE is among the cleared bits,
	// which is what turns negotiation off.
	return phy_modify(phydev, MII_BMCR, (u16)~(BMCR_LOOPBACK | BMCR_ISOLATE | BMCR_POWER_DOWN),
			  phy_forced_ctrl(phydev->speed, phydev->duplex));
}

// Passes on the result of phy_modify_changed, so that __genphy_config_aneg can count a new role as
// a reason to restart negotiation.
static int genphy_setup_master_slave(struct phy_device *phydev)
{
	u16 ctl = 0;

	if (!phydev->is_gigabit_capable)
		return 0;
	switch (phydev->master_slave_set) {
	case MASTER_SLAVE_CFG_MASTER_PREFERRED:
		ctl |= CTRL1000_PREFER_MASTER;
		break;
	// Slave preferred is the all-clear pattern: no manual setting and no preference for master.
	case MASTER_SLAVE_CFG_SLAVE_PREFERRED:
		break;
	// Forcing needs the manual bit plus a role. Master sets both by falling through; slave sets
	// only CTRL1000_MANUAL_MS and leaves the role bit 0.
	case MASTER_SLAVE_CFG_MASTER_FORCE:
		ctl |= CTRL1000_AS_MASTER;
		fallthrough;
	case MASTER_SLAVE_CFG_SLAVE_FORCE:
		ctl |= CTRL1000_MANUAL_MS;
		break;
	// No role was asked for: returning before the write keeps the role bits the register holds.
	case MASTER_SLAVE_CFG_UNKNOWN:
	case MASTER_SLAVE_CFG_UNSUPPORTED:
		return 0;
	default:
		phydev_warn(phydev, "Unsupported Master/Slave mode\n");
		return -EOPNOTSUPP;
	}
	return phy_modify_changed(phydev, MII_CTRL1000, CTRL1000_MS_MASK, ctl);
}

// Programs the advertisement: 1 when a register changed.
static int genphy_config_advert(struct phy_device *phydev)
{
	int err, bmsr, changed = 0;
	u32 adv;

	// Narrows the stored map in place, so modes the PHY lacks vanish from phydev->advertising too,
	// not just from the registers.
	linkmode_and(phydev->advertising, phydev->advertising, phydev->supported);
	adv = linkmode_to_mii_adv(phydev->advertising);
	// 100BASE-T4 is never advertised.
	err = phy_note_change(phy_modify_changed(phydev, MII_ADVERTISE, ADV_ALL_MASK, (u16)adv), &changed);
	if (err)
		return err;

	bmsr = phy_read(phydev, MII_BMSR);
	if (bmsr < 0)
		return bmsr;
	// Without extended status there are no 1000BASE-T registers.
	if (!(bmsr & BMSR_EXT_STATUS))
		return changed;

	// The mask covers only the two mode bits, so the master/slave bits that
	// genphy_setup_master_slave put in this register survive.
	adv = linkmode_to_reg(ctrl1000_bits, phydev->advertising);
	err = phy_note_change(phy_modify_changed(phydev, MII_CTRL1000, CTRL1000_ADV_HALF | CTRL1000_ADV_FULL, (u16)adv),
			  &changed);
	return err ? err : changed;
}

int genphy_restart_aneg(struct phy_device *phydev)
{
	// Isolate is cleared in the same write, as an isolated PHY is cut off from its MAC interface.
	return phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, BMCR_AN_ENABLE | BMCR_AN_RESTART);
}

// A restart takes down a working link, so without a request it happens only when negotiation is
// off, as after a forced mode, or when the PHY is isolated.
int genphy_check_and_restart_aneg(struct phy_device *phydev, bool restart)
{
	if (!restart) {
		int ret = phy_read(phydev, MII_BMCR);

		if (ret < 0)
			return ret;
		if (!(ret & BMCR_AN_ENABLE) || (ret & BMCR_ISOLATE))
			restart = true;
	}
	return restart ? genphy_restart_aneg(phydev) : 0;
}

// A true changed carries in a register change made by the caller, so negotiation restarts even if
// nothing here alters a register.
int __genphy_config_aneg(struct phy_device *phydev, bool changed)
{
	int chg = changed, err;

	// EEE and master/slave come before the autoneg test, so they are written for forced modes as
	// well.
	err = phy_note_change(genphy_c45_eee_advert_config(phydev), &chg);
	if (!err)
		err = phy_note_change(genphy_setup_master_slave(phydev), &chg);
	if (err)
		return err;
	if (!phydev->autoneg)
		return genphy_setup_forced(phydev);
	err = phy_note_change(genphy_config_advert(phydev), &chg);
	if (err)
		return err;
	return genphy_check_and_restart_aneg(phydev, chg);
}

int genphy_c37_config_aneg(struct phy_device *phydev)
{
	int err, changed;

	if (!phydev->autoneg)
		return genphy_setup_forced(phydev);

	// 1000BASE-X has one speed. This replaces speed bits that an earlier forced 10 or 100 may have
	// left.
	err = phy_modify(phydev, MII_BMCR, BMCR_SPEED1000 | BMCR_SPEED100, BMCR_SPEED1000);
	if (err)
		return err;

	linkmode_and(phydev->advertising, phydev->advertising, phydev->supported);
	changed = phy_modify_changed(phydev, MII_ADVERTISE, ADV_1000X_MASK,
				     (u16)linkmode_to_reg(adv_1000x_bits, phydev->advertising));
	if (changed < 0)
		return changed;
	return genphy_check_and_restart_aneg(phydev, changed > 0);
}

/* Status. */

int genphy_aneg_done(struct phy_device *phydev)
{
	int retval = phy_read(phydev, MII_BMSR);

	// Done is the BMSR_AN_DONE bit itself rather than 1, so callers should test for a value above
	// zero.
	return retval < 0 ? retval : retval & BMSR_AN_DONE;
}

int genphy_update_link(struct phy_device *phydev)
{
	// Stays 0 on the early jump to done, so a pending restart clears link and autoneg_complete
	// alike.
	int status = 0, bmcr;

	bmcr = phy_read(phydev, MII_BMCR);
	if (bmcr < 0)
		return bmcr;
	// A pending restart reads as link down.
	if (bmcr & BMCR_AN_RESTART)
		goto done;

	// The link bit latches low. Read twice so the second read shows the
	// present state, except when polling with the link up: then one read,
	// so that a short drop between two polls is seen.
	if (!phy_polling_mode(phydev) || !phydev->link) {
		status = phy_read(phydev, MII_BMSR);
		if (status < 0)
			return status;
		if (status & BMSR_LINK)
			goto done;
	}
	status = phy_read(phydev, MII_BMSR);
	if (status < 0)
		return status;
done:
	phydev->link = status & BMSR_LINK ? 1 : 0;
	phydev->autoneg_complete = status & BMSR_AN_DONE ? 1 : 0;
	// Negotiation not done: the link is not usable yet.
	if (phydev->autoneg && !phydev->autoneg_complete)
		phydev->link = 0;
	return 0;
}

int genphy_read_master_slave(struct phy_device *phydev)
{
	int cfg, state, val;

	// Set first, so that a failed read below leaves "unknown" and not the values of an earlier
	// link.
	phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
	phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;

	val = phy_read(phydev, MII_CTRL1000);
	if (val < 0)
		return val;
	if (val & CTRL1000_MANUAL_MS)
		cfg = val & CTRL1000_AS_MASTER ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
	else
		cfg = val & CTRL1000_PREFER_MASTER ? MASTER_SLAVE_CFG_MASTER_PREFERRED : MASTER_SLAVE_CFG_SLAVE_PREFERRED;

	val = phy_read(phydev, MII_STAT1000);
	if (val < 0)
		return val;
	// A fault outranks the link state. The master bit counts only with the link up, so
	// genphy_update_link must have run before.
	if (val & STAT1000_MS_FAULT)
		state = MASTER_SLAVE_STATE_ERR;
	else if (phydev->link)
		state = val & STAT1000_MASTER ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
	else
		state = MASTER_SLAVE_STATE_UNKNOWN;

	phydev->master_slave_get = (u8)cfg;
	phydev->master_slave_state = (u8)state;
	return 0;
}

int genphy_read_lpa(struct phy_device *phydev)
{
	int lpa, lpagb;

	// Relies on autoneg_complete being fresh from genphy_update_link.
	if (!phydev->autoneg) {
		linkmode_zero(phydev->lp_advertising);
		return 0;
	}
	if (!phydev->autoneg_complete) {
		// Clears just the modes this function can set, so bits a driver recorded for other modes
		// stay in lp_advertising.
		static const int modes[] = {
			ETH_LINK_MODE_10baseT_Half,  ETH_LINK_MODE_10baseT_Full,  ETH_LINK_MODE_100baseT_Half,
			ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full,
			ETH_LINK_MODE_Autoneg,	     ETH_LINK_MODE_Pause,	  ETH_LINK_MODE_Asym_Pause,
		};
		for (int m : modes)
			linkmode_clear_bit((unsigned int)m, phydev->lp_advertising);
		return 0;
	}

	if (phydev->is_gigabit_capable) {
		lpagb = phy_read(phydev, MII_STAT1000);
		if (lpagb < 0)
			return lpagb;
		// The two ends could not agree on roles, so there is no usable link. The control register
		// is read only to choose the message.
		if (lpagb & STAT1000_MS_FAULT) {
			int adv = phy_read(phydev, MII_CTRL1000);

			if (adv < 0)
				return adv;
			if (adv & CTRL1000_MANUAL_MS)
				phydev_err(phydev, "Master/Slave resolution failed, maybe conflicting manual settings?\n");
			else
				phydev_err(phydev, "Master/Slave resolution failed\n");
			return -ENOLINK;
		}
		linkmode_mod_from_reg(stat1000_bits, phydev->lp_advertising, (u32)lpagb);
	}

	lpa = phy_read(phydev, MII_LPA);
	if (lpa < 0)
		return lpa;
	mii_lpa_mod_linkmode(phydev->lp_advertising, (u32)lpa);
	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising, lpa & LPA_ACK);
	return 0;
}

int genphy_read_status_fixed(struct phy_device *phydev)
{
	int bmcr = phy_read(phydev, MII_BMCR);

	if (bmcr < 0)
		return bmcr;
	phydev->duplex = bmcr & BMCR_FULL_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
	// BMCR_SPEED1000 is tested first and wins if both speed bits are set; neither set means 10.
	if (bmcr & BMCR_SPEED1000)
		phydev->speed = 1000;
	else if (bmcr & BMCR_SPEED100)
		phydev->speed = 100;
	else
		phydev->speed = 10;
	return 0;
}

int genphy_read_status(struct phy_device *phydev)
{
	// The old link state must be saved before genphy_update_link overwrites it.
	int err, old_link = phydev->link;

	err = genphy_update_link(phydev);
	if (err)
		return err;
	// Negotiated and still up: nothing can have changed.
	if (phydev->autoneg && old_link && phydev->link)
		return 0;

	// "Unsupported" remains the answer for PHYs without gigabit; genphy_read_master_slave replaces
	// it for the others.
	phydev->master_slave_get = MASTER_SLAVE_CFG_UNSUPPORTED;
	phydev->master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
	phydev->speed = PHY_SPEED_UNKNOWN;
	phydev->duplex = DUPLEX_UNKNOWN;
	phydev->pause = 0;
	phydev->asym_pause = 0;

	if (phydev->is_gigabit_capable) {
		err = genphy_read_master_slave(phydev);
		if (err < 0)
			return err;
	}
	err = genphy_read_lpa(phydev);
	if (err < 0)
		return err;

	// Negotiation on but unfinished takes neither branch, so speed and duplex stay unknown.
	if (phydev->autoneg && phydev->autoneg_complete) {
		phy_resolve_aneg_linkmode(phydev);
	} else if (!phydev->autoneg) {
		err = genphy_read_status_fixed(phydev);
		if (err < 0)
			return err;
	}
	return 0;
}

int genphy_c37_read_status(struct phy_device *phydev, bool *changed)
{
	int lpa, err, old_link = phydev->link;

	err = genphy_update_link(phydev);
	if (err)
		return err;
	if (phydev->autoneg && old_link && phydev->link) {
		*changed = false;
		return 0;
	}
	*changed = true;
	// Speed is not reset here, unlike in genphy_read_status: a forced link keeps its value and
	// takes only the duplex from the register.
	phydev->duplex = DUPLEX_UNKNOWN;
	phydev->pause = 0;
	phydev->asym_pause = 0;

	if (phydev->autoneg && phydev->autoneg_complete) {
		lpa = phy_read(phydev, MII_LPA);
		if (lpa < 0)
			return lpa;
		linkmode_mod_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising, lpa & LPA_ACK);
		linkmode_mod_from_reg(adv_1000x_bits, phydev->lp_advertising, (u32)lpa);
		phy_resolve_aneg_linkmode(phydev);
	} else if (!phydev->autoneg) {
		int bmcr = phy_read(phydev, MII_BMCR);

		if (bmcr < 0)
			return bmcr;
		phydev->duplex = bmcr & BMCR_FULL_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
	}
	return 0;
}

/* Abilities. */

int genphy_read_abilities(struct phy_device *phydev)
{
	// The supported map must be filled before the EEE step at the end, which picks its registers
	// by that map and trims supported_eee to it.
	int val;

	linkmode_set_bit_array(phy_basic_ports_array, ARRAY_SIZE(phy_basic_ports_array), phydev->supported);

	val = phy_read(phydev, MII_BMSR);
	if (val < 0)
		return val;
	linkmode_mod_from_reg(bmsr_bits, phydev->supported, (u32)val);

	if (val & BMSR_EXT_STATUS) {
		val = phy_read(phydev, MII_ESTATUS);
		if (val < 0)
			return val;
		linkmode_mod_from_reg(estatus_bits, phydev->supported, (u32)val);
	}

	// A PHY without EEE registers just has no EEE abilities.
	genphy_c45_read_eee_abilities(phydev);
	return 0;
}

/* Reset, power and loopback. */

int genphy_soft_reset(struct phy_device *phydev)
{
	u16 res = BMCR_RESET;
	int ret;

	if (phydev->autoneg)
		res |= BMCR_AN_RESTART;
	// One write starts the reset and drops isolate. The reset bit clears itself when the PHY is
	// done, which the poll below waits for.
	ret = phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, res);
	if (ret < 0)
		return ret;

	// The reset powers the PHY up.
	phydev->suspended = 0;

	ret = phy_poll_register(phydev, MII_BMCR, BMCR_RESET, 0, 50000, 600000, "phy_poll_reset");
	if (ret)
		return ret;
	// Some PHYs answer only a while after the reset bit cleared.
	msleep(1);

	// The reset puts the control register back to its defaults, so a forced speed and duplex must
	// be written again.
	if (!phydev->autoneg)
		return genphy_setup_forced(phydev);
	return 0;
}

int genphy_suspend(struct phy_device *phydev) { return phy_set_bits(phydev, MII_BMCR, BMCR_POWER_DOWN); }

int genphy_resume(struct phy_device *phydev) { return phy_clear_bits(phydev, MII_BMCR, BMCR_POWER_DOWN); }

int genphy_loopback(struct phy_device *phydev, bool enable)
{
	int ret;

	if (!enable) {
		// Enabling loopback replaced the whole register, so clearing the bit is not enough:
		// phy_config_aneg sets up the normal mode again.
		ret = phy_modify(phydev, MII_BMCR, BMCR_LOOPBACK, 0);
		if (ret)
			return ret;
		phy_config_aneg(phydev);
		return 0;
	}
	// The full mask also switches off negotiation, isolate and power-down. At 1000 full the
	// register becomes BMCR_LOOPBACK | BMCR_SPEED1000 | BMCR_FULL_DUPLEX.
	ret = phy_modify(phydev, MII_BMCR, 0xffff, BMCR_LOOPBACK | phy_forced_ctrl(phydev->speed, phydev->duplex));
	if (ret)
		return ret;
	// Success means the link bit was seen up, so the caller need not wait for it.
	return phy_poll_register(phydev, MII_BMSR, BMSR_LINK, BMSR_LINK, 5000, 500000, "genphy_loopback");
}

/* Small pieces drivers plug into their tables. */

irqreturn_t genphy_handle_interrupt_no_ack(struct phy_device *phydev)
{
	// Touches no interrupt register of the PHY; it only prompts the state machine.
	phy_trigger_machine(phydev);
	return IRQ_RET_NONE;
}

// Makes an MMD access fail at once, with no bus traffic.
int genphy_read_mmd_unsupported(struct phy_device *, int, u16) { return -EOPNOTSUPP; }

int genphy_write_mmd_unsupported(struct phy_device *, int, u16, u16) { return -EOPNOTSUPP; }

int genphy_config_eee_advert(struct phy_device *phydev)
{
	int err;

	if (!phydev->eee_broken_modes)
		return 0;
	// eee_broken_modes is already in this register's layout, so it serves directly as the mask of
	// bits to clear; the other advertised modes stay.
	err = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, AN_EEE_ADV, (u16)phydev->eee_broken_modes, 0);
	// A PHY without the register is not an error here.
	return err < 0 ? 0 : err;
}
