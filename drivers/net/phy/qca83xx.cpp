// The internal PHYs of the QCA8327 and QCA8337 switches: set-up by the
// switch revision the switch driver puts in dev_flags, power-down with
// the clock gate and hibernation off, resume by reset, the 8327's DAC
// amplitude adjustment at 100 Mb/s, and three error counters.
#include <zelvo/qcom_phy.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/string.h>

// Registers three PHY drivers that share probe, resume and statistics and differ in set-up and
// power-down. Probe allocates the running sums in phydev->priv, so it must have succeeded before
// statistics are read. Set-up ends in qca83xx_common_init, which picks its register writes by
// switch revision, and resume runs that routine again before it resets the PHY. The two 8327
// records also switch one debug-register bit as the link comes up at 100 Mb/s or goes away.
#define QCA8337_PHY_ID 0x004dd036
#define QCA8327_A_PHY_ID 0x004dd033
#define QCA8327_B_PHY_ID 0x004dd034

// The switch revision in the low bits of dev_flags.
#define QCA8K_DEVFLAGS_REVISION_MASK 0x7

#define AT803X_DEBUG_ANALOG_TEST_CTRL 0x00
#define QCA8327_DEBUG_MANU_CTRL_EN 0x0004
#define AT803X_DEBUG_SYSTEM_CTRL_MODE 0x05
#define AT803X_DEBUG_REG_HIB_CTRL 0x0b
#define AT803X_DEBUG_HIB_CTRL_EN_ANY_CHANGE 0x2000
#define AT803X_DEBUG_HIB_CTRL_PS_HIB_EN 0x0400
#define AT803X_DEBUG_REG_3C 0x3c
#define AT803X_DEBUG_REG_GREEN 0x3d
#define AT803X_DEBUG_GATE_CLK_IN1000 0x0040

// What the 8327 keeps of its control register while suspended.
#define QCA8327_SUSPEND_KEEP 0x0140

// One row of the counter table. devad picks the access path in qca83xx_get_stats, and mask cuts
// away register bits that do not belong to the count.
struct qca83xx_hw_stat {
	const char *string;
	int devad;	// 0: a clause-22 register
	u16 reg;
	u16 mask;
};

// The row index ties names, running sums and reported values together. A new row also makes
// qca83xx_priv grow by 8 bytes, which the size assertion has to follow.
static const struct qca83xx_hw_stat qca83xx_hw_stats[] = {
	{"phy_idle_errors", 0, 0x0a, 0x00ff},
	{"phy_receive_errors", 0, 0x15, 0xffff},
	{"eee_wake_errors", MDIO_MMD_PCS, PCS_EEE_WAKE_ERRORS, 0xffff},
};
#define QCA83XX_HW_STATS ARRAY_SIZE(qca83xx_hw_stats)

// One running sum per counter and PHY.
struct qca83xx_priv {
	u64 stats[QCA83XX_HW_STATS];
};
static_assert(sizeof(struct qca83xx_priv) == 24);

static int qca83xx_probe(struct phy_device *phydev)
{
	struct qca83xx_priv *priv = (struct qca83xx_priv *)devm_kzalloc(&phydev->mdio.dev, sizeof(*priv), GFP_KERNEL);

	if (!priv)
		return -ENOMEM;
	phydev->priv = priv;
	return 0;
}

static int qca83xx_get_sset_count(struct phy_device *phydev) { return (int)QCA83XX_HW_STATS; }

static void qca83xx_get_strings(struct phy_device *phydev, u8 *data)
{
	for (unsigned int i = 0; i < QCA83XX_HW_STATS; i++)
		strscpy((char *)data + i * ETH_GSTRING_LEN, qca83xx_hw_stats[i].string, ETH_GSTRING_LEN);
}

static void qca83xx_get_stats(struct phy_device *phydev, struct ethtool_stats *stats, u64 *data)
{
	struct qca83xx_priv *priv = (struct qca83xx_priv *)phydev->priv;

	for (unsigned int i = 0; i < QCA83XX_HW_STATS; i++) {
		const struct qca83xx_hw_stat &s = qca83xx_hw_stats[i];
		int val = s.devad ? phy_read_mmd(phydev, s.devad, s.reg) : phy_read(phydev, s.reg);

		if (val < 0) {
			// A failed read reports all ones for this counter alone. Its sum stays as it was, so
			// the next good read carries on from there.
			data[i] = U64_MAX;
			continue;
		}
		// Each reading is added as a fresh increment. With a sum of 10, a phy_idle_errors reading
		// of 0x7c05 is cut to 5 by the mask and 15 is reported.
		priv->stats[i] += (u64)(val & s.mask);
		data[i] = priv->stats[i];
	}
}

static int qca83xx_common_init(struct phy_device *phydev)
{
	// Only the low three bits count: dev_flags 0x12 gives revision 2. Revisions other than 1, 2
	// and 4 go straight to the master preference.
	switch (phydev->dev_flags & QCA8K_DEVFLAGS_REVISION_MASK) {
	case 1:
		at803x_debug_reg_write(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, 0x02ea);
		at803x_debug_reg_write(phydev, AT803X_DEBUG_REG_GREEN, 0x68a0);
		break;
	case 2:
		// Revision 2 withdraws its EEE advertisement and then takes the revision 4 settings as
		// well.
		phy_write_mmd(phydev, MDIO_MMD_AN, AN_EEE_ADV, 0);
		fallthrough;
	case 4:
		phy_write_mmd(phydev, MDIO_MMD_PCS, 0x800d, 0x803f);
		at803x_debug_reg_write(phydev, AT803X_DEBUG_REG_GREEN, 0x6860);
		at803x_debug_reg_write(phydev, AT803X_DEBUG_SYSTEM_CTRL_MODE, 0x2c46);
		at803x_debug_reg_write(phydev, AT803X_DEBUG_REG_3C, 0x6000);
		break;
	default:
		break;
	}
	// The internal PHYs prefer to be the master.
	phy_set_bits(phydev, MII_CTRL1000, CTRL1000_PREFER_MASTER);
	return 0;
}

static int qca8327_config_init(struct phy_device *phydev)
{
	// The adjustment is the link-change notification's to set.
	at803x_debug_reg_mask(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, QCA8327_DEBUG_MANU_CTRL_EN, 0);
	return qca83xx_common_init(phydev);
}

static void qca83xx_link_change_notify(struct phy_device *phydev)
{
	// Running at another speed writes nothing. This relies on the bit being off already, from
	// set-up or from the last time the state left PHY_RUNNING.
	if (phydev->state == PHY_RUNNING) {
		if (phydev->speed == 100)
			at803x_debug_reg_mask(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, QCA8327_DEBUG_MANU_CTRL_EN,
					      QCA8327_DEBUG_MANU_CTRL_EN);
	} else {
		at803x_debug_reg_mask(phydev, AT803X_DEBUG_ANALOG_TEST_CTRL, QCA8327_DEBUG_MANU_CTRL_EN, 0);
	}
}

static int qca83xx_resume(struct phy_device *phydev)
{
	int ret;

	if (!phydev->suspended)
		return 0;
	qca83xx_common_init(phydev);
	// The revision settings go in before the reset, and the write that starts it also enables
	// autonegotiation.
	ret = phy_set_bits(phydev, MII_BMCR, BMCR_RESET | BMCR_AN_ENABLE);
	if (ret)
		return ret;
	// The reset bit clears itself when the PHY is done; if it does not, the error becomes the
	// result of the resume.
	ret = phy_poll_register(phydev, MII_BMCR, BMCR_RESET, 0, 50000, 600000, "qca83xx_resume");
	if (ret)
		return ret;
	usleep_range(1000, 2000);
	return 0;
}

// The clock gate and hibernation go off in every power-down.
static int qca83xx_debug_power_down(struct phy_device *phydev)
{
	at803x_debug_reg_mask(phydev, AT803X_DEBUG_REG_GREEN, AT803X_DEBUG_GATE_CLK_IN1000, 0);
	at803x_debug_reg_mask(phydev, AT803X_DEBUG_REG_HIB_CTRL,
			      AT803X_DEBUG_HIB_CTRL_EN_ANY_CHANGE | AT803X_DEBUG_HIB_CTRL_PS_HIB_EN, 0);
	return 0;
}

static int qca83xx_suspend(struct phy_device *phydev)
{
	genphy_suspend(phydev);
	return qca83xx_debug_power_down(phydev);
}

// Unlike qca83xx_suspend this does not call genphy_suspend. The inverted mask clears the BMCR bits
// other than 0x0100 and 0x0040, so 0x1140 becomes 0x0140 and autonegotiation is off.
static int qca8327_suspend(struct phy_device *phydev)
{
	// Only the speed selection survives.
	phy_modify(phydev, MII_BMCR, (u16)~QCA8327_SUSPEND_KEEP, 0);
	return qca83xx_debug_power_down(phydev);
}

// Every record: exact identifier, internal, generic soft reset, the counters.
#define QCA83XX_RECORD(id, chip, init, suspend_op, notify)                                                           \
	{                                                                                                            \
		.phy_id = id, .name = chip, .phy_id_mask = 0xffffffff, .flags = PHY_IS_INTERNAL,                     \
		.soft_reset = genphy_soft_reset, .config_init = init, .probe = qca83xx_probe, .suspend = suspend_op, \
		.resume = qca83xx_resume, .link_change_notify = notify, .get_sset_count = qca83xx_get_sset_count,    \
		.get_strings = qca83xx_get_strings, .get_stats = qca83xx_get_stats,                                  \
	}

static struct phy_driver qca83xx_driver[] = {
	QCA83XX_RECORD(QCA8337_PHY_ID, "Qualcomm Atheros 8337 internal PHY", qca83xx_common_init, qca83xx_suspend, nullptr),
	QCA83XX_RECORD(QCA8327_A_PHY_ID, "Qualcomm Atheros 8327-A internal PHY", qca8327_config_init, qca8327_suspend,
		       qca83xx_link_change_notify),
	QCA83XX_RECORD(QCA8327_B_PHY_ID, "Qualcomm Atheros 8327-B internal PHY", qca8327_config_init, qca8327_suspend,
		       qca83xx_link_change_notify),
};
static_assert(ARRAY_SIZE(qca83xx_driver) == 3);

int qca83xx_drivers_init(void)
{
	return phy_drivers_register(qca83xx_driver, ARRAY_SIZE(qca83xx_driver), THIS_MODULE);
}
device_initcall(qca83xx_drivers_init);
