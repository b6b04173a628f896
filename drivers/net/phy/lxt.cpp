// The LXT970, LXT971 and LXT973 Fast Ethernet PHYs: their interrupt
// registers, the LXT973's fibre strap, and the status read of the
// LXT973-A2, whose status register can echo the control register.
// Everything else is the generic clause-22 behaviour.
#include <zelvo/phy.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>

#define LXT970_IER 0x11
#define LXT970_IER_INTEN 0x0002
#define LXT970_ISR 0x12
#define LXT970_ISR_PENDING 0x8000
#define LXT970_CONFIG 0x13

#define LXT971_IER 0x12
#define LXT971_IER_EVENTS 0x00f0
#define LXT971_IER_INTEN 0x0002
#define LXT971_ISR 0x13
#define LXT971_ISR_EVENTS 0x00f0

#define LXT973_PCR 0x10
#define LXT973_PCR_FIBER 0x0001

// The A2's status register may read back the control value this often.
#define LXT973A2_STATUS_TRIES 9

// The fibre marker kept in priv: any fixed non-null value.
static char lxt973_fiber_mark;

static int lxt970_setup(struct phy_device *phydev) { return phy_write(phydev, LXT970_CONFIG, 0); }

static int lxt970_intr_setup(struct phy_device *phydev)
{
	int err;

	if (phydev->interrupts) {
		err = phy_read(phydev, MII_BMSR);
		if (err < 0)
			return err;
		// Reading the pending register clears what came before.
		err = phy_read(phydev, LXT970_ISR);
		if (err < 0)
			return err;
		return phy_write(phydev, LXT970_IER, LXT970_IER_INTEN);
	}
	err = phy_write(phydev, LXT970_IER, 0);
	if (err < 0)
		return err;
	err = phy_read(phydev, MII_BMSR);
	if (err < 0)
		return err;
	err = phy_read(phydev, LXT970_ISR);
	return err < 0 ? err : 0;
}

static irqreturn_t lxt970_isr(struct phy_device *phydev)
{
	int status = phy_read(phydev, MII_BMSR);

	if (status >= 0)
		status = phy_read(phydev, LXT970_ISR);
	if (status < 0) {
		phy_error(phydev);
		return IRQ_RET_NONE;
	}
	if (!(status & LXT970_ISR_PENDING))
		return IRQ_RET_NONE;
	phy_trigger_machine(phydev);
	return IRQ_RET_HANDLED;
}

static int lxt971_intr_setup(struct phy_device *phydev)
{
	int err;

	if (phydev->interrupts) {
		err = phy_read(phydev, LXT971_ISR);
		if (err < 0)
			return err;
		return phy_write(phydev, LXT971_IER, LXT971_IER_EVENTS | LXT971_IER_INTEN);
	}
	err = phy_write(phydev, LXT971_IER, 0);
	if (err < 0)
		return err;
	err = phy_read(phydev, LXT971_ISR);
	return err < 0 ? err : 0;
}

static irqreturn_t lxt971_isr(struct phy_device *phydev)
{
	int status = phy_read(phydev, LXT971_ISR);

	if (status < 0) {
		phy_error(phydev);
		return IRQ_RET_NONE;
	}
	if (!(status & LXT971_ISR_EVENTS))
		return IRQ_RET_NONE;
	phy_trigger_machine(phydev);
	return IRQ_RET_HANDLED;
}

static bool lxt973_is_fiber(const struct phy_device *phydev) { return phydev->priv != nullptr; }

// A failed read leaves the PHY as it was and fails the probe: a port whose
// strap cannot be read must not run as copper by accident.
static int lxt973_fiber_probe(struct phy_device *phydev)
{
	int pcr = phy_read(phydev, LXT973_PCR);
	int bmcr;

	if (pcr < 0)
		return pcr;
	if (!(pcr & LXT973_PCR_FIBER)) {
		phydev->priv = nullptr;
		return 0;
	}
	bmcr = phy_read(phydev, MII_BMCR);
	if (bmcr < 0)
		return bmcr;
	bmcr &= ~BMCR_AN_ENABLE;
	bmcr |= BMCR_SPEED100 | BMCR_FULL_DUPLEX;
	phy_write(phydev, MII_BMCR, (u16)bmcr);
	phydev->priv = &lxt973_fiber_mark;
	phydev->port = PORT_FIBRE;
	return 0;
}

// Fibre runs fixed at 100 Mb/s full duplex with negotiation off.
static int lxt973_neg_setup(struct phy_device *phydev)
{
	if (lxt973_is_fiber(phydev))
		return 0;
	return __genphy_config_aneg(phydev, false);
}

static int lxt973a2_status(struct phy_device *phydev)
{
	int status, control, adv, lpa;

	// The first read only flushes the latched bits.
	status = phy_read(phydev, MII_BMSR);
	if (status < 0)
		return status;
	control = phy_read(phydev, MII_BMCR);
	if (control < 0)
		return control;
	for (int i = 0; i < LXT973A2_STATUS_TRIES; i++) {
		status = phy_read(phydev, MII_BMSR);
		if (status < 0)
			return status;
		if (status != control)
			break;
	}
	phydev->link = !!(status & BMSR_LINK);

	if (!phydev->autoneg) {
		int err = genphy_read_status_fixed(phydev);

		if (err < 0)
			return err;
		phydev->pause = 0;
		phydev->asym_pause = 0;
		linkmode_zero(phydev->lp_advertising);
		return 0;
	}

	adv = phy_read(phydev, MII_ADVERTISE);
	if (adv < 0)
		return adv;
	lpa = phy_read(phydev, MII_LPA);
	if (lpa < 0)
		return lpa;
	// A partner value equal to the own advertisement may be the echo too.
	if (lpa == adv) {
		lpa = phy_read(phydev, MII_LPA);
		if (lpa < 0)
			return lpa;
	}
	linkmode_zero(phydev->lp_advertising);
	mii_lpa_mod_linkmode(phydev->lp_advertising, (u32)lpa);
	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, phydev->lp_advertising, lpa & LPA_ACK);

	int common = adv & lpa;

	phydev->speed = 10;
	phydev->duplex = DUPLEX_HALF;
	phydev->pause = 0;
	phydev->asym_pause = 0;
	if (common & (ADV_100_FULL | ADV_100_HALF)) {
		phydev->speed = 100;
		if (common & ADV_100_FULL)
			phydev->duplex = DUPLEX_FULL;
	} else if (common & ADV_10_FULL) {
		phydev->duplex = DUPLEX_FULL;
	}
	phy_resolve_aneg_pause(phydev);
	return 0;
}

#define LXT973_SLOTS                                                                                                \
	.probe = lxt973_fiber_probe, .suspend = genphy_suspend, .resume = genphy_resume, .config_aneg = lxt973_neg_setup

// Record 3 must stay before record 4: both match the A2's exact identifier.
static struct phy_driver lxt97x_driver[] = {
	{
		.phy_id = 0x78100000,
		.name = "LXT970",
		.phy_id_mask = 0xfffffff0,
		.config_init = lxt970_setup,
		.config_intr = lxt970_intr_setup,
		.handle_interrupt = lxt970_isr,
	},
	{
		.phy_id = 0x001378e0,
		.name = "LXT971",
		.phy_id_mask = 0xfffffff0,
		.suspend = genphy_suspend,
		.resume = genphy_resume,
		.config_intr = lxt971_intr_setup,
		.handle_interrupt = lxt971_isr,
	},
	{.phy_id = 0x00137a10, .name = "LXT973-A2", .phy_id_mask = 0xffffffff, LXT973_SLOTS, .read_status = lxt973a2_status},
	{.phy_id = 0x00137a10, .name = "LXT973", .phy_id_mask = 0xfffffff0, LXT973_SLOTS},
};
static_assert(ARRAY_SIZE(lxt97x_driver) == 4);

int lxt97x_drivers_init(void) { return phy_drivers_register(lxt97x_driver, ARRAY_SIZE(lxt97x_driver), THIS_MODULE); }
device_initcall(lxt97x_drivers_init);
