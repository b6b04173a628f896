// Register-level operations shared by the Qualcomm Atheros PHY drivers:
// debug registers behind 0x1d/0x1e, the specific-status register,
// crossover, interrupts, magic-packet wake, downshift, cable diagnostics
// and the LED registers of MMD 7.
#include <zelvo/qcom_phy.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>

/* Debug registers. */

int at803x_debug_reg_read(struct phy_device *phydev, u16 reg)
{
	// Debug registers are reached in two steps: the number goes into the address register, then
	// the value passes through the data register. Another debug access between the two would
	// redirect the second one.
	int ret = phy_write(phydev, AT803X_DEBUG_ADDR, reg);

	if (ret < 0)
		return ret;
	return phy_read(phydev, AT803X_DEBUG_DATA);
}

int at803x_debug_reg_write(struct phy_device *phydev, u16 reg, u16 data)
{
	int ret = phy_write(phydev, AT803X_DEBUG_ADDR, reg);

	if (ret < 0)
		return ret;
	return phy_write(phydev, AT803X_DEBUG_DATA, data);
}

int at803x_debug_reg_mask(struct phy_device *phydev, u16 reg, u16 clear, u16 set)
{
	int val = at803x_debug_reg_read(phydev, reg);

	if (val < 0)
		return val;
	// The address selected by the read still holds, so the data goes back to the same debug
	// register. A bit in both masks ends up set: clear 0x0004 with set 0x0004 turns it on, with
	// set 0 it turns off.
	return phy_write(phydev, AT803X_DEBUG_DATA, (u16)((val & ~clear) | set));
}

/* Status. */

int at803x_read_specific_status(struct phy_device *phydev, u16 speed_mask, unsigned int speed_shift)
{
	int ss = phy_read(phydev, AT803X_SPECIFIC_STATUS);
	int sfc;

	if (ss < 0)
		return ss;
	// Until speed and duplex are resolved the caller's values stay in place, and the result is
	// still 0.
	if (!(ss & AT803X_SS_SPEED_DUPLEX_RESOLVED))
		return 0;
	sfc = phy_read(phydev, AT803X_SFC);
	if (sfc < 0)
		return sfc;

	// Mask and shift come from the caller, so PHYs with a different speed field can share the
	// decoding. A code without a case leaves the speed alone, which at803x_read_status has set to
	// unknown beforehand.
	switch ((ss & speed_mask) >> speed_shift) {
	case 0:
		phydev->speed = 10;
		break;
	case 1:
		phydev->speed = 100;
		break;
	case 2:
		phydev->speed = 1000;
		break;
	case 4:
		phydev->speed = 2500;
		break;
	default:
		break;
	}
	phydev->duplex = (ss & AT803X_SS_DUPLEX) ? DUPLEX_FULL : DUPLEX_HALF;
	phydev->mdix = (ss & AT803X_SS_MDIX) ? ETH_TP_MDI_X : ETH_TP_MDI;

	switch ((sfc & AT803X_SFC_MDI_CROSSOVER_MODE_M) >> 5) {
	case AT803X_SFC_MANUAL_MDI:
		phydev->mdix_ctrl = ETH_TP_MDI;
		break;
	case AT803X_SFC_MANUAL_MDIX:
		phydev->mdix_ctrl = ETH_TP_MDI_X;
		break;
	case AT803X_SFC_AUTOMATIC_CROSSOVER:
		phydev->mdix_ctrl = ETH_TP_MDI_AUTO;
		break;
	default:
		break;
	}
	return 0;
}

int at803x_read_status(struct phy_device *phydev)
{
	// The old state has to be saved first, because genphy_update_link overwrites phydev->link.
	int old_link = phydev->link;
	int err = genphy_update_link(phydev);

	if (err)
		return err;
	// Negotiated and still up: nothing can have changed.
	if (phydev->autoneg == AUTONEG_ENABLE && old_link && phydev->link)
		return 0;

	phydev->speed = PHY_SPEED_UNKNOWN;
	phydev->duplex = DUPLEX_UNKNOWN;
	phydev->pause = 0;
	phydev->asym_pause = 0;
	err = genphy_read_lpa(phydev);
	if (err < 0)
		return err;
	err = at803x_read_specific_status(phydev, AT803X_SS_SPEED_MASK, AT803X_SS_SPEED_SHIFT);
	if (err < 0)
		return err;
	// Pause is worked out last, when the partner's abilities and the duplex have been read.
	if (phydev->autoneg == AUTONEG_ENABLE && phydev->autoneg_complete)
		phy_resolve_aneg_pause(phydev);
	return 0;
}

/* Crossover. */

int at803x_config_mdix(struct phy_device *phydev, u8 ctrl)
{
	u16 val;

	switch (ctrl) {
	case ETH_TP_MDI:
		val = AT803X_SFC_MANUAL_MDI;
		break;
	case ETH_TP_MDI_X:
		val = AT803X_SFC_MANUAL_MDIX;
		break;
	case ETH_TP_MDI_AUTO:
		val = AT803X_SFC_AUTOMATIC_CROSSOVER;
		break;
	default:
		return 0;
	}
	// Gives 1 when the crossover field really changed, 0 when it already held this mode, and a
	// negative error otherwise. at803x_prepare_config_aneg resets the PHY only on 1.
	return phy_modify_changed(phydev, AT803X_SFC, AT803X_SFC_MDI_CROSSOVER_MODE_M, (u16)(val << 5));
}

int at803x_prepare_config_aneg(struct phy_device *phydev)
{
	int ret = at803x_config_mdix(phydev, phydev->mdix_ctrl);

	if (ret < 0)
		return ret;
	// A new crossover mode takes effect through a reset.
	if (ret == 1)
		return genphy_soft_reset(phydev);
	return 0;
}

/* Interrupts. */

int at803x_ack_interrupt(struct phy_device *phydev)
{
	int err = phy_read(phydev, AT803X_INTR_STATUS);

	return err < 0 ? err : 0;
}

int at803x_config_intr(struct phy_device *phydev)
{
	int value = phy_read(phydev, AT803X_INTR_ENABLE);
	int err;

	if (value < 0)
		return value;
	// Old events are read away before the link events are enabled, so they cannot raise the line
	// at once. The OR keeps bits that are already enabled, such as the magic-packet one.
	if (phydev->interrupts) {
		err = at803x_ack_interrupt(phydev);
		if (err)
			return err;
		return phy_write(phydev, AT803X_INTR_ENABLE, (u16)(value | AT803X_INTR_ENABLE_LINK_EVENTS));
	}
	// Disabling goes the other way round: mask first, then acknowledge, so that nothing new is
	// raised after the last read.
	err = phy_write(phydev, AT803X_INTR_ENABLE, 0);
	if (err)
		return err;
	return at803x_ack_interrupt(phydev);
}

irqreturn_t at803x_handle_interrupt(struct phy_device *phydev)
{
	int status = phy_read(phydev, AT803X_INTR_STATUS);
	int enabled;

	if (status < 0) {
		phy_error(phydev);
		return IRQ_RET_NONE;
	}
	enabled = phy_read(phydev, AT803X_INTR_ENABLE);
	if (enabled < 0) {
		phy_error(phydev);
		return IRQ_RET_NONE;
	}
	// The status can show events that are not enabled, so only a bit present in both registers
	// makes the interrupt ours.
	if (!(status & enabled))
		return IRQ_RET_NONE;
	phy_trigger_machine(phydev);
	return IRQ_RET_HANDLED;
}

/* Wake-on-LAN. */

int at803x_set_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
	int ret, status, enabled;

	if (wol->wolopts & WAKE_MAGIC) {
		struct net_device *ndev = phydev->attached_dev;
		const u8 *mac;

		if (!ndev)
			return -ENODEV;
		mac = ndev->dev_addr;
		if (!is_valid_ether_addr(mac))
			return -EINVAL;
		// The address goes out in three words, high byte first: 00:11:22:33:44:55 gives 0x0011,
		// 0x2233 and 0x4455.
		for (int i = 0; i < 3; i++) {
			ret = phy_write_mmd(phydev, MDIO_MMD_PCS, AT803X_WOL_ADDR_0 + i,
					    (u16)(mac[2 * i] << 8 | mac[2 * i + 1]));
			if (ret)
				return ret;
		}
		ret = phy_set_bits(phydev, AT803X_INTR_ENABLE, AT803X_INTR_ENABLE_WOL);
	} else {
		ret = phy_clear_bits(phydev, AT803X_INTR_ENABLE, AT803X_INTR_ENABLE_WOL);
	}
	if (ret)
		return ret;

	// Reading the status clears the wake event, and with it any link event.
	status = phy_read(phydev, AT803X_INTR_STATUS);
	if (status < 0)
		return status;
	enabled = phy_read(phydev, AT803X_INTR_ENABLE);
	if (enabled < 0)
		return enabled;
	// An enabled link event taken by the status read above would be lost to the interrupt handler,
	// so the state machine is started here. A polled PHY finds the change by itself.
	if ((status & enabled & ~AT803X_INTR_ENABLE_WOL) && !phy_polling_mode(phydev))
		phy_trigger_machine(phydev);
	return 0;
}

void at803x_get_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
	int value;

	wol->supported = WAKE_MAGIC;
	wol->wolopts = 0;
	value = phy_read(phydev, AT803X_INTR_ENABLE);
	if (value < 0)
		return;
	if (value & AT803X_INTR_ENABLE_WOL)
		wol->wolopts |= WAKE_MAGIC;
}

/* Downshift. */

static int at803x_get_downshift(struct phy_device *phydev, u8 *d)
{
	int val = phy_read(phydev, AT803X_SMART_SPEED);

	if (val < 0)
		return val;
	// The register field counts from zero, the user's number from AT803X_DOWNSHIFT_MIN.
	// at803x_set_downshift subtracts the same offset.
	if (val & AT803X_SMART_SPEED_ENABLE)
		*d = (u8)(((val & AT803X_SMART_SPEED_RETRY_LIMIT_MASK) >> AT803X_SMART_SPEED_RETRY_LIMIT_SHIFT) +
			  AT803X_DOWNSHIFT_MIN);
	else
		*d = DOWNSHIFT_DEV_DISABLE;
	return 0;
}

static int at803x_set_downshift(struct phy_device *phydev, u8 cnt)
{
	u16 mask = AT803X_SMART_SPEED_ENABLE | AT803X_SMART_SPEED_RETRY_LIMIT_MASK | AT803X_SMART_SPEED_BYPASS_TIMER;
	u16 set = 0;
	int ret;

	// The default is turned into a real count first and then takes the same path as a count given
	// by the user.
	if (cnt == DOWNSHIFT_DEV_DEFAULT_COUNT)
		cnt = AT803X_DOWNSHIFT_DEFAULT;
	if (cnt == DOWNSHIFT_DEV_DISABLE) {
		// Disabling leaves the retry field as it is.
		mask = AT803X_SMART_SPEED_ENABLE | AT803X_SMART_SPEED_BYPASS_TIMER;
	} else if (cnt >= AT803X_DOWNSHIFT_MIN && cnt <= AT803X_DOWNSHIFT_MAX) {
		set = (u16)(AT803X_SMART_SPEED_ENABLE | AT803X_SMART_SPEED_BYPASS_TIMER |
			    ((cnt - AT803X_DOWNSHIFT_MIN) << AT803X_SMART_SPEED_RETRY_LIMIT_SHIFT));
	} else {
		return -EINVAL;
	}
	ret = phy_modify_changed(phydev, AT803X_SMART_SPEED, mask, set);
	// The new setting takes effect through a fresh initialisation.
	if (ret > 0)
		return phy_init_hw(phydev);
	return ret;
}

int at803x_get_tunable(struct phy_device *phydev, struct ethtool_tunable *tuna, void *data)
{
	if (tuna->id != ETHTOOL_PHY_DOWNSHIFT)
		return -EOPNOTSUPP;
	return at803x_get_downshift(phydev, (u8 *)data);
}

int at803x_set_tunable(struct phy_device *phydev, struct ethtool_tunable *tuna, const void *data)
{
	if (tuna->id != ETHTOOL_PHY_DOWNSHIFT)
		return -EOPNOTSUPP;
	return at803x_set_downshift(phydev, *(const u8 *)data);
}

/* Cable diagnostics. */

// The result of each 4-bit pair code.
static constexpr u8 at803x_cdt_results[16] = {
	ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC,      ETHTOOL_A_CABLE_RESULT_CODE_OK,	      ETHTOOL_A_CABLE_RESULT_CODE_OPEN,
	ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT,  ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT, ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC,
	ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT, ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT, ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
	ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC,      ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT, ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
	ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT, ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC,      ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
	ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
};
// The codes that come with a fault distance: 2, 3, 4, 6-8, 10-12, 14, 15.
static constexpr u16 at803x_cdt_length_codes = 0xdddc;
static_assert(at803x_cdt_results[3] == ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT && at803x_cdt_results[13] == ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC);
// Every code with a distance is a fault; the unspecified and OK ones have none.
static_assert([] {
	// Compares the bit mask with the table for each of the 16 codes while compiling. Code 3, a
	// short within the pair, needs its bit set; code 1, OK, needs it clear.
	for (int c = 0; c < 16; c++)
		if (!!(at803x_cdt_length_codes & (1u << c)) !=
		    (at803x_cdt_results[c] != ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC && at803x_cdt_results[c] != ETHTOOL_A_CABLE_RESULT_CODE_OK))
			return false;
	return true;
}());

int at803x_cdt_test_result(u16 code) { return at803x_cdt_results[code & 0xf]; }

bool at803x_cdt_fault_length_valid(u16 code) { return at803x_cdt_length_codes & (1u << (code & 0xf)); }

// One unit is 82.4 cm. Multiplying before dividing keeps the fraction, so 5 gives 412 cm and not
// 410.
unsigned int at803x_cdt_fault_length(u16 value) { return (unsigned int)value * 824 / 10; }
static_assert(0xff * 824 / 10 == 21012, "the longest distance a byte gives, in cm");

int at803x_cdt_start(struct phy_device *phydev, u16 value) { return phy_write(phydev, AT803X_CDT, value); }

int at803x_cdt_wait_for_completion(struct phy_device *phydev, u16 mask)
{
	return phy_poll_register(phydev, AT803X_CDT, mask, 0, 30000, 100000, "at803x_cdt_wait_for_completion");
}

int qca808x_cable_test_get_status_to(struct phy_device *phydev, bool *finished,
				     const struct at803x_cdt_report *report)
{
	int ret, codes;

	*finished = false;
	// The enable bit doubles as the busy sign: it is written as one and then polled until it reads
	// zero.
	ret = at803x_cdt_start(phydev, AT803X_CDT_ENABLE_TEST | AT803X_CDT_LENGTH_UNIT);
	if (ret)
		return ret;
	ret = at803x_cdt_wait_for_completion(phydev, AT803X_CDT_ENABLE_TEST);
	if (ret)
		return ret;
	codes = phy_read_mmd(phydev, MDIO_MMD_PCS, QCA808X_CDT_STATUS);
	if (codes < 0)
		return codes;

	for (int pair = 0; pair < 4; pair++) {
		// Pair 0 sits in the top four bits. A status of 0x1213 gives code 1 for pair 0, 2 for pair
		// 1, 1 for pair 2 and 3 for pair 3.
		u16 code = (u16)((codes >> (12 - 4 * pair)) & 0xf);
		int result = at803x_cdt_test_result(code);
		// The value -1 tells the callback that no distance is known.
		int length = -1;

		if (at803x_cdt_fault_length_valid(code)) {
			// Each pair has its own distance register with two bytes. The high byte is used for a
			// short within the pair, the low byte for the other faults.
			int val = phy_read_mmd(phydev, MDIO_MMD_PCS, QCA808X_CDT_DIAG_L + pair);

			// A distance that cannot be read is left out of the report.
			if (val >= 0)
				length = (int)at803x_cdt_fault_length(
					(u16)(result == ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT ? (val >> 8) & 0xff : val & 0xff));
		}
		report->pair(phydev, report->cookie, pair, result, length);
	}
	*finished = true;
	return 0;
}

int qca808x_cable_test_get_status(struct phy_device *phydev, bool *finished)
{
	// Adapts the ethtool report to the callback form, so the test itself does not depend on where
	// its results go. The lambda captures nothing, which lets it become a plain function pointer.
	static const struct at803x_cdt_report to_ethtool = {
		.pair = [](struct phy_device *phydev, void *, int pair, int result, int length_cm) {
			phy_cable_test_report_pair(phydev, pair, result, length_cm);
		},
		.cookie = nullptr,
	};

	return qca808x_cable_test_get_status_to(phydev, finished, &to_ethtool);
}

/* LEDs. */

int qca808x_led_reg_hw_control_enable(struct phy_device *phydev, u16 reg)
{
	return phy_clear_bits_mmd(phydev, MDIO_MMD_AN, reg, QCA808X_LED_FORCE_EN);
}

bool qca808x_led_reg_hw_control_status(struct phy_device *phydev, u16 reg)
{
	int val = phy_read_mmd(phydev, MDIO_MMD_AN, reg);

	// A failed read counts as not being under hardware control.
	return val >= 0 && !(val & QCA808X_LED_FORCE_EN);
}

int qca808x_led_reg_brightness_set(struct phy_device *phydev, u16 reg, u32 value)
{
	// Forcing and the forced state change in one write. Any nonzero brightness means on; there are
	// no steps between.
	return phy_modify_mmd(phydev, MDIO_MMD_AN, reg, QCA808X_LED_FORCE_EN | QCA808X_LED_FORCE_MODE_MASK,
			      (u16)(QCA808X_LED_FORCE_EN | (value ? QCA808X_LED_FORCE_ON : 0)));
}

int qca808x_led_reg_blink_set(struct phy_device *phydev, u16 reg, unsigned long *delay_on,
			      unsigned long *delay_off)
{
	// The blink timing has a register of its own, apart from the LED's, and is set before the LED
	// starts to blink. The requested delays are not read; on success they are overwritten with the
	// fixed one.
	int ret = phy_modify_mmd(phydev, MDIO_MMD_AN, QCA808X_LED_BLINK_CTRL, QCA808X_LED_BLINK_MASK,
				 QCA808X_LED_BLINK_SETTING);

	if (ret)
		return ret;
	ret = phy_modify_mmd(phydev, MDIO_MMD_AN, reg, QCA808X_LED_FORCE_EN | QCA808X_LED_FORCE_MODE_MASK,
			     QCA808X_LED_FORCE_EN | QCA808X_LED_FORCE_BLINK);
	if (ret)
		return ret;
	*delay_on = QCA808X_LED_BLINK_MS;
	*delay_off = QCA808X_LED_BLINK_MS;
	return 0;
}
