// The Realtek PHY family: Fast Ethernet and gigabit PHYs on paged
// clause-22 registers, the PHYs inside Realtek switches, the single-pair
// RTL9000, the 2.5 and 5 Gb/s PHYs over clause 22 or clause 45 with
// their SerDes set-up, and the PHYs integrated into Realtek controllers,
// whose EEE registers sit in vendor MMD 2.
#include <zelvo/phy.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/init.h>
#include <zelvo/leds.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/property.h>

// Serves many Realtek PHYs from one driver table whose records combine shared helpers. A record is
// chosen by identifier or by a match function that may probe registers. Its hooks then reach the
// chip through paged clause-22 registers, vendor MMDs or, for integrated PHYs, a translation of
// EEE registers. One constant description per chip drives the interrupt code, and one decoder
// turns status registers into speed, duplex and role. The RTL8211F init depends on its probe,
// which leaves the wanted register bits in phydev->priv; the SerDes set-up chooses the MAC-side
// modes that the status hooks later report.
#define RTL_PAGE_SELECT 0x1f

#define RTL_PHYSR_PAGE 0xa43
#define RTL_PHYSR 0x12
#define RTL_PHYSR_DUPLEX 0x0008
// The speed field is split into two pairs of bits, 0x0600 and 0x0030. That is why rtl_speed_codes
// compares whole masked values and does not index by them.
#define RTL_PHYSR_SPEED_MASK 0x0630
#define RTL_PHYSR_MASTER 0x0800

#define RTL8211F_PHYCR_PAGE 0xa43
#define RTL8211F_PHYCR1 0x18
#define RTL8211F_ALDPS_PLL_OFF 0x0002
#define RTL8211F_ALDPS_ENABLE 0x0004
#define RTL8211F_ALDPS_XTAL_OFF 0x1000
// Comes to 0x1006. The three bits are read, stored and written back as one group.
#define RTL8211F_ALDPS_MASK (RTL8211F_ALDPS_PLL_OFF | RTL8211F_ALDPS_ENABLE | RTL8211F_ALDPS_XTAL_OFF)
#define RTL8211F_PHYCR2 0x19
#define RTL8211F_CLKOUT_EN 0x0001
#define RTL8211F_PHYCR2_PHY_EEE 0x0020
#define RTL8211F_ISR_PAGE 0xa43
#define RTL8211F_ISR 0x1d
#define RTL8211F_IER_PAGE 0xa42
#define RTL8211F_IER 0x12
#define RTL8211F_LINK_EVENT 0x0010
#define RTL8211F_LEDCR_PAGE 0xd04
#define RTL8211F_LEDCR 0x10
#define RTL8211F_LEDCR_MODE 0x8000
// These values lie within one LED's five-bit field, which is then shifted by 5 times the LED
// index. The field's bit 0x04 is inside the mask but is not set by rtl8211f_led_rules_set, so each
// write clears it.
#define RTL8211F_LEDCR_LINK_10 0x01
#define RTL8211F_LEDCR_LINK_100 0x02
#define RTL8211F_LEDCR_LINK_1000 0x08
#define RTL8211F_LEDCR_ACT 0x10
#define RTL8211F_LEDCR_MASK 0x1f
#define RTL8211F_LEDCR_SHIFT 5
#define RTL8211F_DELAY_PAGE 0xd08
#define RTL8211F_TXCR 0x11
#define RTL8211F_TX_DELAY 0x0100
#define RTL8211F_RXCR 0x15
#define RTL8211F_RX_DELAY 0x0008
#define RTL8211F_WOL_ADDR_PAGE 0xd8c
#define RTL8211F_WOL_PAGE 0xd8a
#define RTL8211F_WOL_FRAME 0x10
#define RTL8211F_WOL_MAGIC 0x1000
#define RTL8211F_WOL_STATUS 0x11
#define RTL8211F_WOL_STATUS_RESET 0x9fff
#define RTL8211F_INTBCR_PAGE 0xd40
#define RTL8211F_INTBCR 0x16
#define RTL8211F_INTBCR_PMEB 0x0020
#define RTL8211F_VD_PHY_ID 0x001cc878

#define RTL821X_ISR 0x13
#define RTL821X_IER 0x12
#define RTL8211_PHYCR_QUIRK 0x17
#define RTL8211B_POWER_SAVE 0x0e
#define RTL8211C_FORCE_MASTER 0x1800

#define RTL8211E_EXT_PAGE 7
#define RTL8211E_EXT_PAGE_SELECT 0x1e
#define RTL8211E_DELAY_EXT 0xa4
#define RTL8211E_DELAY_REG 0x1c
#define RTL8211E_DELAY_MASK 0x3800
#define RTL8211E_LED_EXT 0x2c
#define RTL8211E_LEDCR1 0x1a
#define RTL8211E_LEDCR2 0x1c

#define RTL8201F_ISR 0x1e
#define RTL8201F_IER_PAGE 7
#define RTL8201F_IER 0x13

#define RTL8366RB_POWER_SAVE 0x15
#define RTL8366RB_POWER_SAVE_ON 0x1000

#define RTL9000A_GINMR_PAGE 0xa42
#define RTL9000A_GINMR 0x14
#define RTL9000A_GINSR 0x1d
#define RTL9000A_LINK_EVENT 0x0010

#define RTL_SUPPORTS_2500_PAGE 0xa61
#define RTL_SUPPORTS_2500_REG 0x13
#define RTL_SUPPORTS_2500 0x2000

/* Vendor MMD 2 registers of the 2.5G family. */
#define RTL822X_VND2_GBCR 0xa412
#define RTL822X_VND2_GANLPAR 0xa414
#define RTL822X_VND2_PHYSR 0xa434
#define RTL822X_VND2_ISR 0xa4d4
#define RTL822X_VND2_IER 0xa4d2
#define RTL822X_VND2_ADV 0xa5d4
#define RTL822X_VND2_ADV_2500 0x0080
#define RTL822X_VND2_ADV_5000 0x0100
#define RTL822X_VND2_ADV_10000 0x1000
#define RTL822X_VND2_LPA 0xa5d6
#define RTL822X_VND2_LPA_2500 0x0020
#define RTL822X_VND2_LPA_5000 0x0040
#define RTL822X_VND2_LPA_10000 0x0800
#define RTL822X_VND2_ABILITY 0xa616
#define RTL822X_VND2_PHYCR 0xa430
#define RTL822X_VND2_PHYCR_13 0x2000

/* Vendor MMD 1 registers: the SerDes. */
#define RTL822XB_VND1_SERDES_OPTION 0x697a
// Also applied to RTL822XB_VND1_SERDES_MODE, whose code is taken from the same low six bits.
#define RTL822XB_VND1_SERDES_OPTION_MASK 0x003f
#define RTL822XB_SERDES_OPTION_2500_SGMII 0
#define RTL822XB_SERDES_OPTION_2500_ONLY 2
#define RTL822XB_VND1_SERDES_MODE 0x7580
#define RTL822XB_SERDES_MODE_SGMII 0x02
#define RTL822XB_SERDES_MODE_2500BASEX 0x16
#define RTL822XB_VND1_SERDES_CMD 0x7587
#define RTL822XB_VND1_SERDES_CMD_BUSY 0x0001
#define RTL822X_VND1_ALDPS 0xa430
#define RTL822X_VND1_ALDPS_BITS 0x1004

// The package identifier of a clause-45 PHY, high and low halves (MMD 1).
#define RTL_PKGID1 14
#define RTL_PKGID2 15

#define RTL_GENERIC_PHYID 0x001cc800
#define RTL_8226B_PHYID 0x001cc840
#define RTL_8221B_VB_PHYID 0x001cc849
#define RTL_8221B_VM_PHYID 0x001cc84a
#define RTL_8251B_PHYID 0x001cc862

/* Status decoding. */

struct rtl_speed_code {
	// Already in its place within RTL_PHYSR_SPEED_MASK, so it is compared without a shift.
	u16 code;
	int speed;
};
// The four bits allow sixteen values and six are listed. A register that shows one of the others
// leaves the speed as it was.
static constexpr struct rtl_speed_code rtl_speed_codes[] = {
	{0x0000, 10}, {0x0010, 100}, {0x0020, 1000}, {0x0200, 10000}, {0x0210, 2500}, {0x0220, 5000},
};
static_assert([] {
	// A code with a bit outside the mask could not match a masked register value, so it is refused
	// while compiling.
	for (const auto &c : rtl_speed_codes)
		if (c.code & ~RTL_PHYSR_SPEED_MASK)
			return false;
	return ARRAY_SIZE(rtl_speed_codes) == 6;
}());

// Decodes both the paged status register and the one in vendor MMD 2. For example 0x0a18 holds
// speed code 0x0210, so 2500 Mb/s, with 0x0008 for full duplex and 0x0800 for master.
static void rtl_decode_physr(struct phy_device *phydev, int val)
{
	phydev->duplex = (val & RTL_PHYSR_DUPLEX) ? DUPLEX_FULL : DUPLEX_HALF;
	for (const auto &c : rtl_speed_codes)
		if ((val & RTL_PHYSR_SPEED_MASK) == c.code) {
			phydev->speed = c.speed;
			break;
		}
	// The role is reported from 1000 Mb/s up only. The test uses the speed decoded just above, so
	// it has to follow the loop.
	if (phydev->speed >= 1000)
		phydev->master_slave_state = (val & RTL_PHYSR_MASTER) ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
	else
		phydev->master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
}

static int rtl_status_physr(struct phy_device *phydev)
{
	int val = genphy_read_status(phydev);

	if (val)
		return val;
	// Without a link the status register is not decoded, and what genphy_read_status left stands.
	if (!phydev->link)
		return 0;
	val = phy_read_paged(phydev, RTL_PHYSR_PAGE, RTL_PHYSR);
	if (val < 0)
		return val;
	rtl_decode_physr(phydev, val);
	return 0;
}

/* Pages. */

static int rtl_read_page(struct phy_device *phydev) { return __phy_read(phydev, RTL_PAGE_SELECT); }

// The page hooks use the unlocked accessors, so the caller must already hold the bus lock, as
// rtl_supports_2500 does.
static int rtl_write_page(struct phy_device *phydev, int page) { return __phy_write(phydev, RTL_PAGE_SELECT, (u16)page); }

// An RTL8211E extension page: page 7, then the extension page's number in
// 0x1e; the page is put back even when an access fails.
static int rtl8211e_modify_ext_page(struct phy_device *phydev, u16 ext_page, u32 regnum, u16 mask, u16 set)
{
	// phy_select_page hands back the old page, or an error that skips the accesses. In both cases
	// phy_restore_page must end the sequence; it gets the old page and the result, so an error
	// from either step reaches the caller.
	int ret = 0, oldpage = phy_select_page(phydev, RTL8211E_EXT_PAGE);

	if (oldpage >= 0) {
		ret = __phy_write(phydev, RTL8211E_EXT_PAGE_SELECT, ext_page);
		if (!ret)
			ret = __phy_modify(phydev, regnum, mask, set);
	}
	return phy_restore_page(phydev, oldpage, ret);
}

static int rtl8211e_read_ext_page(struct phy_device *phydev, u16 ext_page, u32 regnum)
{
	// The same sequence as rtl8211e_modify_ext_page, but the register's value is the result on
	// success.
	int ret = 0, oldpage = phy_select_page(phydev, RTL8211E_EXT_PAGE);

	if (oldpage >= 0) {
		ret = __phy_write(phydev, RTL8211E_EXT_PAGE_SELECT, ext_page);
		if (!ret)
			ret = __phy_read(phydev, regnum);
	}
	return phy_restore_page(phydev, oldpage, ret);
}

/* Interrupts: each chip's status and enable registers and values. */

enum rtl_reg_kind : u8 { RTL_REG_PLAIN, RTL_REG_PAGED, RTL_REG_VEND2 };

// The address form that rtl_reg_read and rtl_reg_write take. page counts only for RTL_REG_PAGED;
// the other kinds leave it at 0.
struct rtl_reg {
	enum rtl_reg_kind kind;
	u16 page;
	u16 reg;
};

// Describes one chip to rtl_intr_config and rtl_irq. on and off are whole register values, not
// bits merged into what is there.
struct rtl_intr {
	struct rtl_reg status;
	struct rtl_reg enable;
	u16 on;
	u16 off;
	// The pending events; 0: any successful status read, all ones: status AND enable.
	u16 events;
};

// This value and the next are markers, so neither 0 nor 0xffff can serve as a real set of events.
#define RTL_EVENTS_ANY 0
#define RTL_EVENTS_ENABLED 0xffff

// The enabling value 0x3800 and the event mask 0xa800 differ, so one cannot be derived from the
// other.
static constexpr struct rtl_intr rtl8201f_intr = {
	{RTL_REG_PLAIN, 0, RTL8201F_ISR}, {RTL_REG_PAGED, RTL8201F_IER_PAGE, RTL8201F_IER}, 0x3800, 0, 0xa800};
static constexpr struct rtl_intr rtl8211b_intr = {
	{RTL_REG_PLAIN, 0, RTL821X_ISR}, {RTL_REG_PLAIN, 0, RTL821X_IER}, 0x6400, 0, RTL_EVENTS_ENABLED};
// Differs from the RTL8211B description in the enabling value only, which is what lets both share
// rtl821x_irq.
static constexpr struct rtl_intr rtl8211e_intr = {
	{RTL_REG_PLAIN, 0, RTL821X_ISR}, {RTL_REG_PLAIN, 0, RTL821X_IER}, 0x0400, 0, RTL_EVENTS_ENABLED};
static constexpr struct rtl_intr rtl8211f_intr = {{RTL_REG_PAGED, RTL8211F_ISR_PAGE, RTL8211F_ISR},
						  {RTL_REG_PAGED, RTL8211F_IER_PAGE, RTL8211F_IER},
						  RTL8211F_LINK_EVENT, 0, RTL8211F_LINK_EVENT};
// The RTL9000's register is a mask: a set bit keeps the event out.
static constexpr struct rtl_intr rtl9000a_intr = {{RTL_REG_PLAIN, 0, RTL9000A_GINSR},
						  {RTL_REG_PAGED, RTL9000A_GINMR_PAGE, RTL9000A_GINMR},
						  (u16)~RTL9000A_LINK_EVENT, 0xffff, RTL9000A_LINK_EVENT};
// With RTL_EVENTS_ANY the status content is not examined; a successful read is enough to start the
// state machine.
static constexpr struct rtl_intr rtl8221b_intr = {
	{RTL_REG_VEND2, 0, RTL822X_VND2_ISR}, {RTL_REG_VEND2, 0, RTL822X_VND2_IER}, 0x07ff, 0, RTL_EVENTS_ANY};
// Pins the enabling values while compiling, among them 0xffef, which masks everything but the link
// event 0x0010.
static_assert(rtl9000a_intr.on == 0xffef && rtl8211b_intr.on == 0x6400 && rtl8211e_intr.on == 0x0400);
static_assert(rtl8201f_intr.on == 0x3800 && rtl8211f_intr.on == 0x0010 && rtl8221b_intr.on == 0x07ff);

static int rtl_reg_read(struct phy_device *phydev, const struct rtl_reg &r)
{
	switch (r.kind) {
	case RTL_REG_PAGED:
		return phy_read_paged(phydev, r.page, r.reg);
	case RTL_REG_VEND2:
		return phy_read_mmd(phydev, MDIO_MMD_VEND2, r.reg);
	default:
		return phy_read(phydev, r.reg);
	}
}

static int rtl_reg_write(struct phy_device *phydev, const struct rtl_reg &r, u16 val)
{
	switch (r.kind) {
	case RTL_REG_PAGED:
		return phy_write_paged(phydev, r.page, r.reg, val);
	case RTL_REG_VEND2:
		return phy_write_mmd(phydev, MDIO_MMD_VEND2, r.reg, val);
	default:
		return phy_write(phydev, r.reg, val);
	}
}

// Pending events are cleared before enabling and after disabling, so no
// stale event fires the line.
static int rtl_intr_config(struct phy_device *phydev, const struct rtl_intr &intr)
{
	int err;

	// In both branches the status read is there to clear events. Its value is dropped and only an
	// error counts.
	if (phydev->interrupts) {
		err = rtl_reg_read(phydev, intr.status);
		if (err < 0)
			return err;
		return rtl_reg_write(phydev, intr.enable, intr.on);
	}
	err = rtl_reg_write(phydev, intr.enable, intr.off);
	if (err)
		return err;
	err = rtl_reg_read(phydev, intr.status);
	return err < 0 ? err : 0;
}

static irqreturn_t rtl_irq(struct phy_device *phydev, const struct rtl_intr &intr)
{
	// This read also clears the events, so the value has to be kept for the tests below.
	int status = rtl_reg_read(phydev, intr.status);
	int events = intr.events;

	if (status < 0) {
		phy_error(phydev);
		return IRQ_RET_NONE;
	}
	// For these chips the mask is whatever is enabled at this moment. With 0x6400 enabled, a
	// status of 0x0400 is handled and one of 0x0800 is not.
	if (intr.events == RTL_EVENTS_ENABLED) {
		events = rtl_reg_read(phydev, intr.enable);
		if (events < 0) {
			phy_error(phydev);
			return IRQ_RET_NONE;
		}
	}
	// RTL_EVENTS_ANY has to be tested apart, since an AND with 0 would turn every interrupt away.
	if (intr.events != RTL_EVENTS_ANY && !(status & events))
		return IRQ_RET_NONE;
	phy_trigger_machine(phydev);
	return IRQ_RET_HANDLED;
}

static int rtl8201f_intr_config(struct phy_device *phydev) { return rtl_intr_config(phydev, rtl8201f_intr); }
static irqreturn_t rtl8201f_irq(struct phy_device *phydev) { return rtl_irq(phydev, rtl8201f_intr); }
static int rtl8211b_intr_config(struct phy_device *phydev) { return rtl_intr_config(phydev, rtl8211b_intr); }
static int rtl8211e_intr_config(struct phy_device *phydev) { return rtl_intr_config(phydev, rtl8211e_intr); }
// Also serves the RTL8211DN and RTL8211E. rtl_irq looks at status, enable and events only, and
// these are equal in both descriptions.
static irqreturn_t rtl821x_irq(struct phy_device *phydev) { return rtl_irq(phydev, rtl8211b_intr); }
static int rtl8211f_intr_config(struct phy_device *phydev) { return rtl_intr_config(phydev, rtl8211f_intr); }
static irqreturn_t rtl8211f_irq(struct phy_device *phydev) { return rtl_irq(phydev, rtl8211f_intr); }
static int rtl9000a_intr_config(struct phy_device *phydev) { return rtl_intr_config(phydev, rtl9000a_intr); }
static irqreturn_t rtl9000a_irq(struct phy_device *phydev) { return rtl_irq(phydev, rtl9000a_intr); }
static int rtl8221b_intr_config(struct phy_device *phydev) { return rtl_intr_config(phydev, rtl8221b_intr); }
static irqreturn_t rtl8221b_irq(struct phy_device *phydev) { return rtl_irq(phydev, rtl8221b_intr); }
// Reports success without touching the PHY. The switch PHY records pair it with a handler that
// acknowledges nothing.
static int rtl_intr_config_none(struct phy_device *phydev) { return 0; }

/* RTL8211, RTL8211B, RTL8211C, RTL8211E. */

static int rtl8211_aneg_quirk(struct phy_device *phydev)
{
	int ret = genphy_config_aneg(phydev);
	// Only a fixed 100 Mb/s gets the special pair of register values. In the other modes both
	// registers are written too, so leaving forced 100 does not keep the special values in the
	// chip.
	bool forced_100 = phydev->speed == 100 && phydev->autoneg == AUTONEG_DISABLE;

	if (ret < 0)
		return ret;
	phy_write(phydev, RTL8211_PHYCR_QUIRK, forced_100 ? 0x2138 : 0x2108);
	phy_write(phydev, RTL8211B_POWER_SAVE, forced_100 ? 0x0260 : 0x0000);
	return 0;
}

static int rtl8211b_suspend_hook(struct phy_device *phydev)
{
	// Register 0x0e is the standard's MMD data register, used here as a vendor register. An MMD
	// access would overwrite it, and the records that write it this way block such accesses with
	// RTL_NO_MMD.
	phy_write(phydev, RTL8211B_POWER_SAVE, 0x0200);
	return genphy_suspend(phydev);
}

static int rtl8211b_resume_hook(struct phy_device *phydev)
{
	phy_write(phydev, RTL8211B_POWER_SAVE, 0);
	return genphy_resume(phydev);
}

// 0x1800 joins two standard bits: 0x1000 turns on manual master/slave configuration and 0x0800
// chooses master.
static int rtl8211c_init(struct phy_device *phydev) { return phy_set_bits(phydev, MII_CTRL1000, RTL8211C_FORCE_MASTER); }

struct rtl_rgmii_delay {
	enum phy_interface_t mode;
	u16 value;
};
// The override bit (13) with the transmit (12) and receive (11) delays.
static constexpr struct rtl_rgmii_delay rtl8211e_delays[] = {
	{PHY_INTERFACE_MODE_RGMII, 0x2000},
	{PHY_INTERFACE_MODE_RGMII_ID, 0x3800},
	{PHY_INTERFACE_MODE_RGMII_RXID, 0x2800},
	{PHY_INTERFACE_MODE_RGMII_TXID, 0x3000},
};
// RGMII_ID has the override and both delays: 0x2000 + 0x1000 + 0x0800 = 0x3800, the whole mask.
// Writing under that mask, each row also clears the delays it does not ask for.
static_assert(rtl8211e_delays[1].value == RTL8211E_DELAY_MASK && ARRAY_SIZE(rtl8211e_delays) == 4);

static int rtl8211e_init(struct phy_device *phydev)
{
	// An interface mode that is not in the table leaves the delays alone and still succeeds.
	for (const auto &d : rtl8211e_delays)
		if (d.mode == phydev->interface)
			return rtl8211e_modify_ext_page(phydev, RTL8211E_DELAY_EXT, RTL8211E_DELAY_REG, RTL8211E_DELAY_MASK,
							d.value);
	return 0;
}

/* RTL8211F. */

struct rtl8211f_priv {
	// The ALDPS bits to write at init: those found at probe, or the full group when the property
	// asks for it.
	u16 phycr1;
	// The clock-output bit to write at init, filled in only when has_phycr2 is true.
	u16 phycr2;
	bool has_phycr2;
	// Room kept in the record for what later features need.
	u8 reserved[11];
};
static_assert(sizeof(struct rtl8211f_priv) == 16);

// Decides once what rtl8211f_init writes at each initialisation, starting from the bits found in
// the chip. phydev->priv is set at the very end, so a failed read does not leave a half-filled
// record there.
static int rtl8211f_prepare(struct phy_device *phydev)
{
	struct device *dev = &phydev->mdio.dev;
	struct rtl8211f_priv *priv = (struct rtl8211f_priv *)devm_kzalloc(dev, sizeof(*priv), GFP_KERNEL);
	int ret;

	if (!priv)
		return -ENOMEM;
	ret = phy_read_paged(phydev, RTL8211F_PHYCR_PAGE, RTL8211F_PHYCR1);
	if (ret < 0)
		return ret;
	priv->phycr1 = (u16)(ret & RTL8211F_ALDPS_MASK);
	// The property can only switch ALDPS on. Without it the bits stay as they were read.
	if (device_property_read_bool(dev, "realtek,aldps-enable"))
		priv->phycr1 |= RTL8211F_ALDPS_MASK;

	// For this identifier the clock-output bit is neither read nor written, and rtl8211f_init ends
	// without a soft reset.
	priv->has_phycr2 = phydev->phy_id != RTL8211F_VD_PHY_ID;
	if (priv->has_phycr2) {
		ret = phy_read_paged(phydev, RTL8211F_PHYCR_PAGE, RTL8211F_PHYCR2);
		if (ret < 0)
			return ret;
		priv->phycr2 = (u16)(ret & RTL8211F_CLKOUT_EN);
		if (device_property_read_bool(dev, "realtek,clkout-disable"))
			priv->phycr2 &= (u16)~RTL8211F_CLKOUT_EN;
	}
	phydev->priv = priv;
	return 0;
}

static int rtl8211f_init(struct phy_device *phydev)
{
	struct rtl8211f_priv *priv = (struct rtl8211f_priv *)phydev->priv;
	u16 tx_delay, rx_delay;
	int ret;

	// A positive result only says that bits changed, so just negative values are errors here and
	// for the delays below.
	ret = phy_modify_paged_changed(phydev, RTL8211F_PHYCR_PAGE, RTL8211F_PHYCR1, RTL8211F_ALDPS_MASK, priv->phycr1);
	if (ret < 0) {
		phydev_err(phydev, "aldps mode  configuration failed: %pe\n", ERR_PTR(ret));
		return ret;
	}

	// The mode name says which delays the PHY adds: ID both, RXID receive, TXID transmit, plain
	// RGMII none. Both values are set in each of these cases, so a delay left on earlier is
	// cleared as well.
	switch (phydev->interface) {
	case PHY_INTERFACE_MODE_RGMII:
		tx_delay = rx_delay = 0;
		break;
	case PHY_INTERFACE_MODE_RGMII_ID:
		tx_delay = RTL8211F_TX_DELAY;
		rx_delay = RTL8211F_RX_DELAY;
		break;
	case PHY_INTERFACE_MODE_RGMII_RXID:
		tx_delay = 0;
		rx_delay = RTL8211F_RX_DELAY;
		break;
	case PHY_INTERFACE_MODE_RGMII_TXID:
		tx_delay = RTL8211F_TX_DELAY;
		rx_delay = 0;
		break;
	default:
		// Delays, EEE and the clock output concern RGMII links only.
		return 0;
	}

	ret = phy_modify_paged_changed(phydev, RTL8211F_DELAY_PAGE, RTL8211F_TXCR, RTL8211F_TX_DELAY, tx_delay);
	if (ret < 0) {
		phydev_err(phydev, "Failed to update the TX delay register\n");
		return ret;
	}
	ret = phy_modify_paged_changed(phydev, RTL8211F_DELAY_PAGE, RTL8211F_RXCR, RTL8211F_RX_DELAY, rx_delay);
	if (ret < 0) {
		phydev_err(phydev, "Failed to update the RX delay register\n");
		return ret;
	}
	// PHY-mode EEE off, so that low-power idle reaches the MAC.
	ret = phy_modify_paged(phydev, RTL8211F_PHYCR_PAGE, RTL8211F_PHYCR2, RTL8211F_PHYCR2_PHY_EEE, 0);
	if (ret)
		return ret;
	if (priv->has_phycr2) {
		ret = phy_modify_paged(phydev, RTL8211F_PHYCR_PAGE, RTL8211F_PHYCR2, RTL8211F_CLKOUT_EN, priv->phycr2);
		if (ret < 0) {
			phydev_err(phydev, "clkout configuration failed: %pe\n", ERR_PTR(ret));
			return ret;
		}
		return genphy_soft_reset(phydev);
	}
	return 0;
}

// A PHY that must wake the system stays powered.
static int rtl8211f_power_down(struct phy_device *phydev)
{
	// The check has to be made here because the records set PHY_ALWAYS_CALL_SUSPEND, with which
	// the hook is called even for a PHY that is to wake the system.
	if (phydev->wol_enabled)
		return 0;
	return genphy_suspend(phydev);
}

static int rtl8211f_power_up(struct phy_device *phydev)
{
	int ret = genphy_resume(phydev);

	if (ret)
		return ret;
	// Gives the PHY 20 ms after power-up before the next access. A failed resume has already
	// returned without the wait.
	msleep(20);
	return 0;
}

static void rtl8211f_wol_get(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
	int val;

	wol->supported = WAKE_MAGIC;
	wol->wolopts = 0;
	val = phy_read_paged(phydev, RTL8211F_WOL_PAGE, RTL8211F_WOL_FRAME);
	// A failed read shows up as no active wake option.
	if (val >= 0 && (val & RTL8211F_WOL_MAGIC))
		wol->wolopts = WAKE_MAGIC;
}

static int rtl8211f_wol_set(struct phy_device *phydev, struct ethtool_wolinfo *wol)
{
	bool magic = wol->wolopts & WAKE_MAGIC;
	const u8 *mac;
	int oldpage;

	// The station address to wake on is the attached device's.
	if (magic && !phydev->attached_dev)
		return -ENODEV;
	// One save and one restore enclose visits to several pages, so the accesses between them use
	// the unlocked accessors. A failed save must still go through phy_restore_page, which
	// completes the pair.
	oldpage = phy_save_page(phydev);
	if (oldpage < 0)
		return phy_restore_page(phydev, oldpage, 0);
	if (magic) {
		mac = phydev->attached_dev->dev_addr;
		rtl_write_page(phydev, RTL8211F_WOL_ADDR_PAGE);
		// The earlier address byte goes into the low half: 00:11:22:33:44:55 is written as 0x1100,
		// 0x3322 and 0x5544 to registers 0x10 to 0x12.
		for (int i = 0; i < 3; i++)
			__phy_write(phydev, 0x10 + i, (u16)(mac[2 * i + 1] << 8 | mac[2 * i]));
		rtl_write_page(phydev, RTL8211F_WOL_PAGE);
		// The magic-packet filter is armed and the old status reset before the PMEB bit is set, so
		// a stale event is gone by then. Switching off runs in reverse: the PMEB bit goes first,
		// then the filter.
		__phy_write(phydev, RTL8211F_WOL_FRAME, RTL8211F_WOL_MAGIC);
		__phy_write(phydev, RTL8211F_WOL_STATUS, RTL8211F_WOL_STATUS_RESET);
		rtl_write_page(phydev, RTL8211F_INTBCR_PAGE);
		__phy_modify(phydev, RTL8211F_INTBCR, RTL8211F_INTBCR_PMEB, RTL8211F_INTBCR_PMEB);
	} else {
		rtl_write_page(phydev, RTL8211F_INTBCR_PAGE);
		__phy_modify(phydev, RTL8211F_INTBCR, RTL8211F_INTBCR_PMEB, 0);
		rtl_write_page(phydev, RTL8211F_WOL_PAGE);
		__phy_write(phydev, RTL8211F_WOL_FRAME, 0);
		__phy_write(phydev, RTL8211F_WOL_STATUS, RTL8211F_WOL_STATUS_RESET);
	}
	phy_restore_page(phydev, oldpage, 0);
	return 0;
}

/* LEDs under hardware control. */

#define RTL8211X_LED_COUNT 3
#define RTL8211X_LED_RULES                                                                                           \
	(BIT(LED_NETDEV_LINK_10) | BIT(LED_NETDEV_LINK_100) | BIT(LED_NETDEV_LINK_1000) | BIT(LED_NETDEV_TX) |       \
	 BIT(LED_NETDEV_RX))
#define RTL8211X_LED_ACTIVITY (BIT(LED_NETDEV_TX) | BIT(LED_NETDEV_RX))

// The LEDs show activity for both directions or neither.
static int rtl8211x_led_rules_ok(struct phy_device *phydev, u8 index, unsigned long rules)
{
	if (index >= RTL8211X_LED_COUNT)
		return -EINVAL;
	if (rules & ~RTL8211X_LED_RULES)
		return -EOPNOTSUPP;
	// TX alone is refused because both chips have a single activity bit per LED, which the get
	// functions would report back as TX and RX together.
	if (!!(rules & BIT(LED_NETDEV_TX)) != !!(rules & BIT(LED_NETDEV_RX)))
		return -EOPNOTSUPP;
	return 0;
}

static int rtl8211f_led_rules_set(struct phy_device *phydev, u8 index, unsigned long rules)
{
	unsigned int shift = RTL8211F_LEDCR_SHIFT * index;
	u16 field = 0;

	if (index >= RTL8211X_LED_COUNT)
		return -EINVAL;
	if (rules & BIT(LED_NETDEV_LINK_10))
		field |= RTL8211F_LEDCR_LINK_10;
	if (rules & BIT(LED_NETDEV_LINK_100))
		field |= RTL8211F_LEDCR_LINK_100;
	if (rules & BIT(LED_NETDEV_LINK_1000))
		field |= RTL8211F_LEDCR_LINK_1000;
	if (rules & RTL8211X_LED_ACTIVITY)
		field |= RTL8211F_LEDCR_ACT;
	// LED 1 with the 100 Mb/s link and activity has field 0x12; shifted by 5 that is 0x0240, and
	// 0x8240 with the mode bit, written under mask 0x03e0. The mode bit lies outside the mask, is
	// shared by the LEDs and is not cleared here.
	return phy_modify_paged(phydev, RTL8211F_LEDCR_PAGE, RTL8211F_LEDCR, (u16)(RTL8211F_LEDCR_MASK << shift),
				(u16)(field << shift | RTL8211F_LEDCR_MODE));
}

static int rtl8211f_led_rules_get(struct phy_device *phydev, u8 index, unsigned long *rules)
{
	int val;

	if (index >= RTL8211X_LED_COUNT)
		return -EINVAL;
	val = phy_read_paged(phydev, RTL8211F_LEDCR_PAGE, RTL8211F_LEDCR);
	if (val < 0)
		return val;
	// Reverses the shift of rtl8211f_led_rules_set: 0x8240 gives 0x12 for LED 1. The mode bit
	// falls outside the mask.
	val = (val >> (RTL8211F_LEDCR_SHIFT * index)) & RTL8211F_LEDCR_MASK;
	*rules = 0;
	if (val & RTL8211F_LEDCR_LINK_10)
		*rules |= BIT(LED_NETDEV_LINK_10);
	if (val & RTL8211F_LEDCR_LINK_100)
		*rules |= BIT(LED_NETDEV_LINK_100);
	if (val & RTL8211F_LEDCR_LINK_1000)
		*rules |= BIT(LED_NETDEV_LINK_1000);
	if (val & RTL8211F_LEDCR_ACT)
		*rules |= RTL8211X_LED_ACTIVITY;
	return 0;
}

// RTL8211E: activity in register 0x1a bit 4+n, the link speeds in the
// three bits of register 0x1c at 4n.
static int rtl8211e_led_rules_set(struct phy_device *phydev, u8 index, unsigned long rules)
{
	// For LED 2 the activity bit is 0x0040 and the link bits are 0x0700.
	u16 act = (u16)BIT(4 + index);
	u16 link = 0;
	int ret;

	if (index >= RTL8211X_LED_COUNT)
		return -EINVAL;
	// Activity and link speeds live in different registers, so two page sequences are needed. An
	// error in the first leaves the second undone.
	ret = rtl8211e_modify_ext_page(phydev, RTL8211E_LED_EXT, RTL8211E_LEDCR1, act,
				       (rules & RTL8211X_LED_ACTIVITY) ? act : 0);
	if (ret)
		return ret;
	if (rules & BIT(LED_NETDEV_LINK_10))
		link |= 1;
	if (rules & BIT(LED_NETDEV_LINK_100))
		link |= 2;
	if (rules & BIT(LED_NETDEV_LINK_1000))
		link |= 4;
	return rtl8211e_modify_ext_page(phydev, RTL8211E_LED_EXT, RTL8211E_LEDCR2, (u16)(7 << (4 * index)),
					(u16)(link << (4 * index)));
}

static int rtl8211e_led_rules_get(struct phy_device *phydev, u8 index, unsigned long *rules)
{
	int act, link;

	if (index >= RTL8211X_LED_COUNT)
		return -EINVAL;
	act = rtl8211e_read_ext_page(phydev, RTL8211E_LED_EXT, RTL8211E_LEDCR1);
	if (act < 0)
		return act;
	link = rtl8211e_read_ext_page(phydev, RTL8211E_LED_EXT, RTL8211E_LEDCR2);
	if (link < 0)
		return link;
	// Moves the LED's group down to bit 0, so that the same values 1, 2 and 4 serve each LED.
	link = (link >> (4 * index)) & 7;
	*rules = 0;
	if (act & BIT(4 + index))
		*rules |= RTL8211X_LED_ACTIVITY;
	if (link & 1)
		*rules |= BIT(LED_NETDEV_LINK_10);
	if (link & 2)
		*rules |= BIT(LED_NETDEV_LINK_100);
	if (link & 4)
		*rules |= BIT(LED_NETDEV_LINK_1000);
	return 0;
}

/* Switch PHYs and the RTL9000. */

static int rtl8366rb_init(struct phy_device *phydev)
{
	int ret = phy_set_bits(phydev, RTL8366RB_POWER_SAVE, RTL8366RB_POWER_SAVE_ON);

	if (ret)
		phydev_err(phydev, "error enabling power management\n");
	return ret;
}

// A single pair at 100 Mb/s: nothing to negotiate.
static int rtl9000a_init(struct phy_device *phydev)
{
	phydev->autoneg = AUTONEG_DISABLE;
	phydev->speed = 100;
	phydev->duplex = DUPLEX_FULL;
	return 0;
}

static int rtl9000a_aneg(struct phy_device *phydev)
{
	int ret;

	switch (phydev->master_slave_set) {
	case MASTER_SLAVE_CFG_MASTER_FORCE:
		ret = phy_modify_changed(phydev, MII_CTRL1000, CTRL1000_AS_MASTER, CTRL1000_AS_MASTER);
		break;
	case MASTER_SLAVE_CFG_SLAVE_FORCE:
		ret = phy_modify_changed(phydev, MII_CTRL1000, CTRL1000_AS_MASTER, 0);
		break;
	// With no role chosen the register is left alone and the PHY is not reset.
	case MASTER_SLAVE_CFG_UNKNOWN:
	case MASTER_SLAVE_CFG_UNSUPPORTED:
		return 0;
	default:
		phydev_warn(phydev, "Unsupported Master/Slave mode\n");
		return -EOPNOTSUPP;
	}
	// Only a real change of role leads to a reset; setting the same role again returns 0 without
	// one.
	if (ret > 0)
		return genphy_soft_reset(phydev);
	return ret;
}

// Updates the link and the role only. Speed and duplex keep what rtl9000a_init put there.
static int rtl9000a_status(struct phy_device *phydev)
{
	int ret;

	// Both fields start as unknown, so an error on the way does not leave an old role on show.
	phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
	phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
	ret = genphy_update_link(phydev);
	if (ret)
		return ret;
	ret = phy_read(phydev, MII_CTRL1000);
	if (ret < 0)
		return ret;
	// The control register gives the configured role, the status register below the one in use.
	phydev->master_slave_get = (ret & CTRL1000_AS_MASTER) ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
	ret = phy_read(phydev, MII_STAT1000);
	if (ret < 0)
		return ret;
	phydev->master_slave_state = (ret & STAT1000_MASTER) ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
	return 0;
}

/* The 2.5G family. */

static int rtl822x_features(struct phy_device *phydev)
{
	int val = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_ABILITY);

	if (val < 0)
		return val;
	// The ability bits do not follow the order of the speeds: 0x2000 is 2500, 0x4000 is 5000 and
	// 0x0001 is 10000 Mb/s. A value of 0x6000 thus allows 2500 and 5000; genphy_read_abilities
	// adds the rest.
	linkmode_mod_bit(ETH_LINK_MODE_2500baseT_Full, phydev->supported, val & 0x2000);
	linkmode_mod_bit(ETH_LINK_MODE_5000baseT_Full, phydev->supported, val & 0x4000);
	linkmode_mod_bit(ETH_LINK_MODE_10000baseT_Full, phydev->supported, val & 0x0001);
	return genphy_read_abilities(phydev);
}

static int rtl822x_c45_features(struct phy_device *phydev)
{
	// The three MMDs are marked as present before the ability read, so the generic clause-45 code
	// treats them as there even if the PHY did not list them.
	phydev->c45_ids.mmds_present |= BIT(MDIO_MMD_PMAPMD) | BIT(MDIO_MMD_PCS) | BIT(MDIO_MMD_AN);
	linkmode_set_bit(ETH_LINK_MODE_TP, phydev->supported);
	return genphy_c45_pma_read_abilities(phydev);
}

static int rtl822x_aneg(struct phy_device *phydev)
{
	int ret = 0;

	if (phydev->autoneg == AUTONEG_ENABLE) {
		u16 adv = 0;

		if (linkmode_test_bit(ETH_LINK_MODE_2500baseT_Full, phydev->advertising))
			adv |= RTL822X_VND2_ADV_2500;
		if (linkmode_test_bit(ETH_LINK_MODE_5000baseT_Full, phydev->advertising))
			adv |= RTL822X_VND2_ADV_5000;
		if (linkmode_test_bit(ETH_LINK_MODE_10000baseT_Full, phydev->advertising))
			adv |= RTL822X_VND2_ADV_10000;
		ret = phy_modify_mmd_changed(phydev, MDIO_MMD_VEND2, RTL822X_VND2_ADV,
					     RTL822X_VND2_ADV_2500 | RTL822X_VND2_ADV_5000 | RTL822X_VND2_ADV_10000, adv);
		if (ret < 0)
			return ret;
	}
	// The generic code does not see the vendor register, so it is told whether that one changed
	// and negotiation must restart. If the register held 0x0180 and only 2500 is advertised,
	// 0x0080 is written, 5000 is withdrawn and ret is 1.
	return __genphy_config_aneg(phydev, ret > 0);
}

static int rtl822x_c45_aneg(struct phy_device *phydev)
{
	bool changed;
	u16 adv = 0;
	int ret;

	// A fixed speed goes through the PMA set-up, and the advertisement registers are not touched.
	if (phydev->autoneg == AUTONEG_DISABLE)
		return genphy_c45_pma_setup_forced(phydev);
	ret = genphy_c45_an_config_aneg(phydev);
	if (ret < 0)
		return ret;
	// ret is about to be reused, so the first change is kept here. A change in either register
	// restarts negotiation.
	changed = ret > 0;
	if (linkmode_test_bit(ETH_LINK_MODE_1000baseT_Half, phydev->advertising))
		adv |= CTRL1000_ADV_HALF;
	if (linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising))
		adv |= CTRL1000_ADV_FULL;
	// The standard clause-45 advertisement has no 1000BASE-T bits, so these go to the vendor's
	// copy of the gigabit control register.
	ret = phy_modify_mmd_changed(phydev, MDIO_MMD_VEND2, RTL822X_VND2_GBCR, CTRL1000_ADV_HALF | CTRL1000_ADV_FULL,
				     adv);
	if (ret < 0)
		return ret;
	return genphy_c45_check_and_restart_aneg(phydev, changed || ret > 0);
}

static int rtl822x_status(struct phy_device *phydev)
{
	int ret;

	// Cleared up front so that an unfinished negotiation or an early error does not leave the
	// partner's earlier speeds on show. They are set again below once negotiation is complete.
	linkmode_clear_bit(ETH_LINK_MODE_2500baseT_Full, phydev->lp_advertising);
	linkmode_clear_bit(ETH_LINK_MODE_5000baseT_Full, phydev->lp_advertising);
	linkmode_clear_bit(ETH_LINK_MODE_10000baseT_Full, phydev->lp_advertising);
	ret = rtl_status_physr(phydev);
	if (ret)
		return ret;
	if (phydev->autoneg == AUTONEG_ENABLE && phydev->autoneg_complete) {
		int lpa = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_LPA);

		if (lpa < 0)
			return lpa;
		linkmode_mod_bit(ETH_LINK_MODE_2500baseT_Full, phydev->lp_advertising, lpa & RTL822X_VND2_LPA_2500);
		linkmode_mod_bit(ETH_LINK_MODE_5000baseT_Full, phydev->lp_advertising, lpa & RTL822X_VND2_LPA_5000);
		linkmode_mod_bit(ETH_LINK_MODE_10000baseT_Full, phydev->lp_advertising, lpa & RTL822X_VND2_LPA_10000);
	}
	return 0;
}

static int rtl822x_c45_status(struct phy_device *phydev)
{
	int ret;

	// Only a positive answer means done. Zero and errors both take the branch that clears the
	// partner's gigabit modes.
	if (phydev->autoneg == AUTONEG_ENABLE && genphy_c45_aneg_done(phydev) > 0) {
		int lpa = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_GANLPAR);

		if (lpa < 0)
			return lpa;
		linkmode_mod_bit(ETH_LINK_MODE_1000baseT_Half, phydev->lp_advertising, lpa & STAT1000_LP_HALF);
		linkmode_mod_bit(ETH_LINK_MODE_1000baseT_Full, phydev->lp_advertising, lpa & STAT1000_LP_FULL);
	} else {
		linkmode_clear_bit(ETH_LINK_MODE_1000baseT_Half, phydev->lp_advertising);
		linkmode_clear_bit(ETH_LINK_MODE_1000baseT_Full, phydev->lp_advertising);
	}
	ret = genphy_c45_read_status(phydev);
	if (ret < 0)
		return ret;
	if (!phydev->link) {
		phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
		return 0;
	}
	ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_PHYSR);
	if (ret < 0)
		return ret;
	rtl_decode_physr(phydev, ret);
	return 0;
}

// The SerDes follows the copper speed; what it runs tells the MAC side.
// A failed read of its mode leaves the interface as it was.
static int rtl822xb_status_serdes(struct phy_device *phydev, int (*copper_status)(struct phy_device *))
{
	int ret = copper_status(phydev);
	int val;

	if (ret < 0)
		return ret;
	// Without a link phydev->interface keeps its last value.
	if (!phydev->link)
		return 0;
	val = phy_read_mmd(phydev, MDIO_MMD_VEND1, RTL822XB_VND1_SERDES_MODE);
	if (val < 0)
		return 0;
	// Codes other than 0x16 for 2500BASE-X and 0x02 for SGMII leave phydev->interface alone.
	switch (val & RTL822XB_VND1_SERDES_OPTION_MASK) {
	case RTL822XB_SERDES_MODE_2500BASEX:
		phydev->interface = PHY_INTERFACE_MODE_2500BASEX;
		break;
	case RTL822XB_SERDES_MODE_SGMII:
		phydev->interface = PHY_INTERFACE_MODE_SGMII;
		break;
	default:
		break;
	}
	return 0;
}

// Puts the SerDes step on top of the clause-22 copper status; the next function does the same for
// clause 45.
static int rtl822xb_status(struct phy_device *phydev) { return rtl822xb_status_serdes(phydev, rtl822x_status); }

static int rtl822xb_c45_status(struct phy_device *phydev) { return rtl822xb_status_serdes(phydev, rtl822x_c45_status); }

static int rtl822xb_rate_match(struct phy_device *phydev, enum phy_interface_t iface)
{
	int val;

	// Pause-based rate matching is offered on 2500BASE-X only, so other interfaces are answered
	// without a register read.
	if (iface != PHY_INTERFACE_MODE_2500BASEX)
		return RATE_MATCH_NONE;
	val = phy_read_mmd(phydev, MDIO_MMD_VEND1, RTL822XB_VND1_SERDES_OPTION);
	if (val < 0)
		return val;
	// The answer comes from the option now in the chip, not from phydev->rate_matching.
	// rtl822xb_config_init is what writes this option.
	if ((val & RTL822XB_VND1_SERDES_OPTION_MASK) == RTL822XB_SERDES_OPTION_2500_ONLY)
		return RATE_MATCH_PAUSE;
	return RATE_MATCH_NONE;
}

// A host that lists no interfaces still counts through the interface mode it is set to.
static bool rtl822xb_host_speaks(struct phy_device *phydev, enum phy_interface_t mode)
{
	return test_bit(mode, phydev->host_interfaces) || phydev->interface == mode;
}

// Rows are written to vendor MMD 1 in table order, and the first error ends the set-up.
struct rtl_mmd_write {
	u16 reg;
	u16 val;
};
// The SerDes set-up the vendor asks for, after the option.
static constexpr struct rtl_mmd_write rtl822xb_serdes_setup[] = {
	{0x6a04, 0x0503},
	{0x6f10, 0xd455},
	{0x6f11, 0x8020},
};
// The last row writes 0x0003 to the command register, which includes the busy bit 0x0001. The poll
// at the end of rtl822xb_config_init waits for that bit to clear, so this row has to stay last.
static constexpr struct rtl_mmd_write rtl822xb_serdes_start[] = {
	{0x7588, 0x0002},
	{0x7589, 0x71d0},
	{RTL822XB_VND1_SERDES_CMD, 0x0003},
};

static int rtl822xb_config_init(struct phy_device *phydev)
{
	bool has_2500, has_sgmii;
	u16 option;
	int ret;

	ret = phy_clear_bits_mmd(phydev, MDIO_MMD_VEND2, RTL822X_VND2_PHYCR, RTL822X_VND2_PHYCR_13);
	if (ret < 0)
		return ret;

	has_2500 = rtl822xb_host_speaks(phydev, PHY_INTERFACE_MODE_2500BASEX);
	has_sgmii = rtl822xb_host_speaks(phydev, PHY_INTERFACE_MODE_SGMII);
	// A host with neither mode gets no SerDes set-up. This is not an error, so init ends with 0.
	if (!has_2500 && !has_sgmii) {
		__clear_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->possible_interfaces);
		__clear_bit(PHY_INTERFACE_MODE_SGMII, phydev->possible_interfaces);
		return 0;
	}
	if (has_sgmii) {
		// The SerDes switches between both modes with the copper speed.
		if (has_2500)
			__set_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->possible_interfaces);
		__set_bit(PHY_INTERFACE_MODE_SGMII, phydev->possible_interfaces);
		option = RTL822XB_SERDES_OPTION_2500_SGMII;
		phydev->rate_matching = RATE_MATCH_NONE;
	} else {
		// 2500BASE-X at every speed, paced by pause frames.
		__set_bit(PHY_INTERFACE_MODE_2500BASEX, phydev->possible_interfaces);
		option = RTL822XB_SERDES_OPTION_2500_ONLY;
		phydev->rate_matching = RATE_MATCH_PAUSE;
	}

	// From here the order matters: the option is chosen before the fixed set-up values, and the
	// start list follows only when everything else has been written.
	ret = phy_write_mmd(phydev, MDIO_MMD_VEND1, 0x75f3, 0);
	if (ret < 0)
		return ret;
	ret = phy_modify_mmd(phydev, MDIO_MMD_VEND1, RTL822XB_VND1_SERDES_OPTION, RTL822XB_VND1_SERDES_OPTION_MASK,
			     option);
	if (ret < 0)
		return ret;
	for (const auto &w : rtl822xb_serdes_setup) {
		ret = phy_write_mmd(phydev, MDIO_MMD_VEND1, w.reg, w.val);
		if (ret < 0)
			return ret;
	}
	// Both branches write, so ALDPS bits that were on are cleared when the property is missing.
	// rtl8211f_prepare differs here and keeps the bits it finds.
	if (device_property_read_bool(&phydev->mdio.dev, "realtek,aldps-enable"))
		ret = phy_set_bits_mmd(phydev, MDIO_MMD_VEND1, RTL822X_VND1_ALDPS, RTL822X_VND1_ALDPS_BITS);
	else
		ret = phy_clear_bits_mmd(phydev, MDIO_MMD_VEND1, RTL822X_VND1_ALDPS, RTL822X_VND1_ALDPS_BITS);
	if (ret < 0)
		return ret;
	for (const auto &w : rtl822xb_serdes_start) {
		ret = phy_write_mmd(phydev, MDIO_MMD_VEND1, w.reg, w.val);
		if (ret < 0)
			return ret;
	}
	// Succeeds once the busy bit is clear. A timeout is the one error that rtl822xb_c45_init_retry
	// acts on.
	return phy_poll_mmd_register(phydev, MDIO_MMD_VEND1, RTL822XB_VND1_SERDES_CMD, RTL822XB_VND1_SERDES_CMD_BUSY, 0,
				     500, 100000, "rtl822xb_config_init");
}

// Runs the SerDes set-up a second time, and only after a timeout. Other errors go straight back,
// and a second timeout is returned to the caller. The whole sequence is repeated because a reset
// lies between the two runs.
static int rtl822xb_c45_init_retry(struct phy_device *phydev)
{
	int ret = rtl822xb_config_init(phydev);

	if (ret != -ETIMEDOUT)
		return ret;
	phydev_warn(phydev, "SerDes setup timed out, retrying\n");
	// The 1 asserts the reset and the 0 releases it.
	phy_device_reset(phydev, 1);
	phy_device_reset(phydev, 0);
	return rtl822xb_config_init(phydev);
}

static int rtl_resume_settle(struct phy_device *phydev)
{
	// The wait follows a failed resume too, and its error is passed on afterwards.
	int ret = genphy_resume(phydev);

	msleep(20);
	return ret;
}

static int rtl_c45_resume_settle(struct phy_device *phydev)
{
	int ret = genphy_c45_pma_resume(phydev);

	msleep(20);
	return ret;
}

static int rtl_probe_none(struct phy_device *phydev) { return 0; }

/* Integrated PHYs: the EEE registers live in vendor MMD 2. */

struct rtl_eee_reg {
	// devad and reg are the standard address a caller asks for; vend2 is where the value is really
	// kept.
	int devad;
	u16 reg;
	u16 vend2;
	// A write to a row without this flag gives -EOPNOTSUPP, as an address outside the table does.
	bool writable;
};
static constexpr struct rtl_eee_reg rtl_eee_regs[] = {
	{MDIO_MMD_PCS, PCS_EEE_ABLE, 0xa5c4, false},
	{MDIO_MMD_AN, AN_EEE_ADV, 0xa5d0, true},
	{MDIO_MMD_AN, AN_EEE_LPABLE, 0xa5d2, false},
};
// The 2.5G extras of the integrated NBASE-T PHY.
static constexpr struct rtl_eee_reg rtl_nbaset_eee_regs[] = {
	{MDIO_MMD_PCS, 0x15, 0xa6ec, false},
	{MDIO_MMD_AN, 0x3e, 0xa6d4, true},
	{MDIO_MMD_AN, 0x3f, 0xa6d0, false},
};
static_assert(rtl_eee_regs[0].reg == 0x14 && rtl_eee_regs[1].reg == 0x3c && rtl_eee_regs[2].reg == 0x3d);

// The table is taken by reference so that its length comes with it. A null result means that the
// address is not mapped.
template <size_t N> static const struct rtl_eee_reg *rtl_eee_find(const struct rtl_eee_reg (&map)[N], int devad, u16 reg)
{
	for (const auto &e : map)
		if (e.devad == devad && e.reg == reg)
			return &e;
	return nullptr;
}

// The controller answers vendor MMD 2 at bus address 0; the bus lock is held.
static int rtl_vend2_read(struct phy_device *phydev, u16 reg)
{
	return __mdiobus_c45_read(phydev->mdio.bus, 0, MDIO_MMD_VEND2, reg);
}

static int rtl_vend2_write(struct phy_device *phydev, u16 reg, u16 val)
{
	return __mdiobus_c45_write(phydev->mdio.bus, 0, MDIO_MMD_VEND2, reg, val);
}

// Callers keep to standard addresses. PCS register 0x14 is read from 0xa5c4 in vendor MMD 2, a
// request for that MMD passes unchanged, and other addresses give -EOPNOTSUPP.
static int rtl_mmd_read(struct phy_device *phydev, int devnum, u16 regnum)
{
	const struct rtl_eee_reg *e;

	if (devnum == MDIO_MMD_VEND2)
		return rtl_vend2_read(phydev, regnum);
	e = rtl_eee_find(rtl_eee_regs, devnum, regnum);
	return e ? rtl_vend2_read(phydev, e->vend2) : -EOPNOTSUPP;
}

static int rtl_mmd_write(struct phy_device *phydev, int devnum, u16 regnum, u16 val)
{
	const struct rtl_eee_reg *e;

	if (devnum == MDIO_MMD_VEND2)
		return rtl_vend2_write(phydev, regnum, val);
	e = rtl_eee_find(rtl_eee_regs, devnum, regnum);
	// Of the mapped registers only AN_EEE_ADV can be written; the PHY's ability and the partner's
	// are read-only.
	return e && e->writable ? rtl_vend2_write(phydev, e->vend2, val) : -EOPNOTSUPP;
}

static int rtl_nbaset_mmd_read(struct phy_device *phydev, int devnum, u16 regnum)
{
	int ret = rtl_mmd_read(phydev, devnum, regnum);
	const struct rtl_eee_reg *e;

	// This error means that the first table has no such register, so the second is asked. Values
	// and other errors go straight back.
	if (ret != -EOPNOTSUPP)
		return ret;
	e = rtl_eee_find(rtl_nbaset_eee_regs, devnum, regnum);
	return e ? rtl_vend2_read(phydev, e->vend2) : -EOPNOTSUPP;
}

// A read-only row of the first table also leads to the second lookup. No address is in both
// tables, so such a write still ends as -EOPNOTSUPP.
static int rtl_nbaset_mmd_write(struct phy_device *phydev, int devnum, u16 regnum, u16 val)
{
	int ret = rtl_mmd_write(phydev, devnum, regnum, val);
	const struct rtl_eee_reg *e;

	if (ret != -EOPNOTSUPP)
		return ret;
	e = rtl_eee_find(rtl_nbaset_eee_regs, devnum, regnum);
	return e && e->writable ? rtl_vend2_write(phydev, e->vend2, val) : -EOPNOTSUPP;
}

/* Matching. */

// Integrated PHYs read 0 through the clause-22 MMD indirection.
static bool rtl_supports_mmd(struct phy_device *phydev)
{
	int val;

	// The four accesses form one transaction of the standard's MMD indirection: device, register
	// number, device in data mode, data. The lock keeps other accesses from changing the selection
	// in between.
	phy_lock_mdio_bus(phydev);
	__phy_write(phydev, MII_MMD_CTRL, MDIO_MMD_PCS);
	__phy_write(phydev, MII_MMD_DATA, PCS_EEE_ABLE);
	__phy_write(phydev, MII_MMD_CTRL, MMD_CTRL_DATA_NO_INC | MDIO_MMD_PCS);
	val = __phy_read(phydev, MII_MMD_DATA);
	phy_unlock_mdio_bus(phydev);
	// Zero and a read error both count as no MMD access.
	return val > 0;
}

static bool rtl_supports_2500(struct phy_device *phydev)
{
	int val;

	phy_lock_mdio_bus(phydev);
	rtl_write_page(phydev, RTL_SUPPORTS_2500_PAGE);
	val = __phy_read(phydev, RTL_SUPPORTS_2500_REG);
	// Page 0 is selected again even after a failed read, so that later plain accesses reach the
	// standard registers.
	rtl_write_page(phydev, 0);
	phy_unlock_mdio_bus(phydev);
	return val >= 0 && (val & RTL_SUPPORTS_2500);
}

// Three matches share 0x001cc800 and split it by probing. No 2500 Mb/s support means this generic
// record, support with MMD access means the RTL8226, and support without MMD access on clause 22
// means the integrated NBASE-T PHY.
static int rtl_generic_match(struct phy_device *phydev)
{
	return phydev->phy_id == RTL_GENERIC_PHYID && !rtl_supports_2500(phydev);
}

static int rtl8226_match(struct phy_device *phydev)
{
	return phydev->phy_id == RTL_GENERIC_PHYID && rtl_supports_2500(phydev) && rtl_supports_mmd(phydev);
}

// A PHY with this identifier but without MMD access is left to rtl_nbaset_match.
static int rtl8226b_match(struct phy_device *phydev)
{
	return phydev->phy_id == RTL_8226B_PHYID && rtl_supports_mmd(phydev);
}

// This chip has a record for each bus type. is_c45 decides between them, so the two cannot both
// match.
static int rtl8221b_vb_c22_match(struct phy_device *phydev)
{
	return !phydev->is_c45 && phydev->phy_id == RTL_8221B_VB_PHYID;
}

static int rtl8221b_vm_c22_match(struct phy_device *phydev)
{
	return !phydev->is_c45 && phydev->phy_id == RTL_8221B_VM_PHYID;
}

// A clause-45 PHY by its package identifier; one that reads all ones is
// asked for the identifier in MMD 1 registers 14 and 15.
static bool rtl_c45_package_is(struct phy_device *phydev, u32 id)
{
	struct mii_bus *bus = phydev->mdio.bus;
	u32 pkg = phydev->c45_ids.device_ids[MDIO_MMD_PMAPMD];
	int hi, lo;

	if (!phydev->is_c45)
		return false;
	// An identifier other than all ones settles the matter, equal or not, without a bus access.
	if (pkg != 0xffffffff)
		return pkg == id;
	// A bus that has no clause-45 read cannot be asked, which counts as no match.
	if (!bus->read_c45)
		return false;
	hi = mdiobus_c45_read(bus, phydev->mdio.addr, MDIO_MMD_PMAPMD, RTL_PKGID1);
	if (hi < 0)
		return false;
	lo = mdiobus_c45_read(bus, phydev->mdio.addr, MDIO_MMD_PMAPMD, RTL_PKGID2);
	if (lo < 0)
		return false;
	// The halves 0x001c and 0xc849 make 0x001cc849, which is RTL_8221B_VB_PHYID.
	return ((u32)hi << 16 | (u32)lo) == id;
}

static int rtl8221b_vb_c45_match(struct phy_device *phydev) { return rtl_c45_package_is(phydev, RTL_8221B_VB_PHYID); }
// This record goes by RTL_8221B_VM_PHYID, the identifier that the clause-22 VM record uses too.
static int rtl8221b_vn_c45_match(struct phy_device *phydev) { return rtl_c45_package_is(phydev, RTL_8221B_VM_PHYID); }
static int rtl8251b_match(struct phy_device *phydev) { return rtl_c45_package_is(phydev, RTL_8251B_PHYID); }

static int rtl_nbaset_match(struct phy_device *phydev)
{
	static constexpr u32 ids[] = {RTL_GENERIC_PHYID, RTL_8226B_PHYID, 0x001cc841, RTL_8251B_PHYID, 0x001cc890};
	bool known = false;

	if (phydev->is_c45)
		return 0;
	for (u32 id : ids)
		known |= phydev->phy_id == id;
	// The register probes run only for a listed identifier, since && stops early. PHYs with other
	// identifiers get no page or MMD writes from here.
	return known && rtl_supports_2500(phydev) && !rtl_supports_mmd(phydev);
}

/* The table, in the order the PHY core tries it. */

#define RTL_PAGE .read_page = rtl_read_page, .write_page = rtl_write_page
#define RTL_NO_MMD .read_mmd = genphy_read_mmd_unsupported, .write_mmd = genphy_write_mmd_unsupported
// The slot groups several records share, each in the record's field order.
#define RTL8211F_SLOTS                                                                                              \
	.flags = PHY_ALWAYS_CALL_SUSPEND, .config_init = rtl8211f_init, .probe = rtl8211f_prepare,                  \
	.suspend = rtl8211f_power_down, .resume = rtl8211f_power_up, .read_status = rtl_status_physr,               \
	.config_intr = rtl8211f_intr_config, .handle_interrupt = rtl8211f_irq
#define RTL8226_SLOTS                                                                                               \
	.soft_reset = genphy_soft_reset, .get_features = rtl822x_features, .suspend = genphy_suspend,                \
	.resume = rtl_resume_settle, .config_aneg = rtl822x_aneg, .read_status = rtl822x_status
// Probe and interrupt hooks are parameters because the records differ there: two pass nullptr for
// them, while the RTL8221B pair passes real functions.
#define RTL822XB_C22_SLOTS(probe_op, intr_op, irq_op)                                                               \
	.soft_reset = genphy_soft_reset, .config_init = rtl822xb_config_init, .probe = probe_op,                     \
	.get_features = rtl822x_features, .get_rate_matching = rtl822xb_rate_match, .suspend = genphy_suspend,       \
	.resume = rtl_resume_settle, .config_aneg = rtl822x_aneg, .read_status = rtl822xb_status,                    \
	.config_intr = intr_op, .handle_interrupt = irq_op
#define RTL8221B_C45_SLOTS                                                                                          \
	.soft_reset = genphy_soft_reset, .config_init = rtl822xb_c45_init_retry, .probe = rtl_probe_none,            \
	.get_features = rtl822x_c45_features, .get_rate_matching = rtl822xb_rate_match,                              \
	.suspend = genphy_c45_pma_suspend, .resume = rtl_c45_resume_settle, .config_aneg = rtl822x_c45_aneg,         \
	.read_status = rtl822xb_c45_status, .config_intr = rtl8221b_intr_config, .handle_interrupt = rtl8221b_irq
#define RTL8251B_SLOTS                                                                                              \
	.probe = rtl_probe_none, .get_features = rtl822x_features, .suspend = genphy_suspend,                        \
	.resume = rtl_resume_settle, .config_aneg = rtl822x_aneg, .read_status = rtl822x_status
#define RTL_SWITCH_PHY_IRQ .config_intr = rtl_intr_config_none, .handle_interrupt = genphy_handle_interrupt_no_ack
#define RTL_GENERIC_PM .suspend = genphy_suspend, .resume = genphy_resume
// The full mask compares the whole identifier. The RTL8208 record uses 0xfffffff0 and so takes
// 0x001cc880 to 0x001cc88f.
#define RTL_EXACT(id, chip) .phy_id = id, .name = chip, .phy_id_mask = 0xffffffff

// Records without an identifier are found through match_phy_device. C++ wants designated
// initialisers in the order of the struct's fields, which fixes where each slot macro may stand. A
// new record also has to raise the count asserted below.
static struct phy_driver realtek_drvs[] = {
	{RTL_EXACT(0x00008201, "RTL8201CP Ethernet"), RTL_PAGE},
	{
		RTL_EXACT(0x001cc816, "RTL8201F Fast Ethernet"),
		RTL_GENERIC_PM,
		.config_intr = rtl8201f_intr_config,
		.handle_interrupt = rtl8201f_irq,
		RTL_PAGE,
	},
	{
		.phy_id = 0x001cc880,
		.name = "RTL8208 Fast Ethernet",
		.phy_id_mask = 0xfffffff0,
		RTL_GENERIC_PM,
		RTL_NO_MMD,
		RTL_PAGE,
	},
	{RTL_EXACT(0x001cc910, "RTL8211 Gigabit Ethernet"), .config_aneg = rtl8211_aneg_quirk, RTL_NO_MMD, RTL_PAGE},
	{
		RTL_EXACT(0x001cc912, "RTL8211B Gigabit Ethernet"),
		.suspend = rtl8211b_suspend_hook,
		.resume = rtl8211b_resume_hook,
		.config_intr = rtl8211b_intr_config,
		.handle_interrupt = rtl821x_irq,
		RTL_NO_MMD,
		RTL_PAGE,
	},
	{RTL_EXACT(0x001cc913, "RTL8211C Gigabit Ethernet"), .config_init = rtl8211c_init, RTL_NO_MMD, RTL_PAGE},
	{
		RTL_EXACT(0x001cc914, "RTL8211DN Gigabit Ethernet"),
		RTL_GENERIC_PM,
		.config_intr = rtl8211e_intr_config,
		.handle_interrupt = rtl821x_irq,
		RTL_PAGE,
	},
	{
		RTL_EXACT(0x001cc915, "RTL8211E Gigabit Ethernet"),
		.config_init = rtl8211e_init,
		RTL_GENERIC_PM,
		.config_intr = rtl8211e_intr_config,
		.handle_interrupt = rtl821x_irq,
		RTL_PAGE,
		.led_hw_is_supported = rtl8211x_led_rules_ok,
		.led_hw_control_set = rtl8211e_led_rules_set,
		.led_hw_control_get = rtl8211e_led_rules_get,
	},
	{
		RTL_EXACT(0x001cc916, "RTL8211F Gigabit Ethernet"),
		RTL8211F_SLOTS,
		.set_wol = rtl8211f_wol_set,
		.get_wol = rtl8211f_wol_get,
		RTL_PAGE,
		.led_hw_is_supported = rtl8211x_led_rules_ok,
		.led_hw_control_set = rtl8211f_led_rules_set,
		.led_hw_control_get = rtl8211f_led_rules_get,
	},
	{RTL_EXACT(RTL8211F_VD_PHY_ID, "RTL8211F-VD Gigabit Ethernet"), RTL8211F_SLOTS, RTL_PAGE},
	{
		.name = "Generic FE-GE Realtek PHY",
		.suspend = genphy_suspend,
		.resume = rtl_resume_settle,
		.read_status = rtl_status_physr,
		.match_phy_device = rtl_generic_match,
		.read_mmd = rtl_mmd_read,
		.write_mmd = rtl_mmd_write,
		RTL_PAGE,
	},
	{.name = "RTL8226 2.5Gbps PHY", RTL8226_SLOTS, .match_phy_device = rtl8226_match, RTL_PAGE},
	{
		.name = "RTL8226B_RTL8221B 2.5Gbps PHY",
		RTL822XB_C22_SLOTS(nullptr, nullptr, nullptr),
		.match_phy_device = rtl8226b_match,
		RTL_PAGE,
	},
	{RTL_EXACT(0x001cc838, "RTL8226-CG 2.5Gbps PHY"), RTL8226_SLOTS, RTL_PAGE},
	{
		RTL_EXACT(0x001cc848, "RTL8226B-CG_RTL8221B-CG 2.5Gbps PHY"),
		RTL822XB_C22_SLOTS(nullptr, nullptr, nullptr),
		RTL_PAGE,
	},
	{
		.name = "RTL8221B-VB-CG 2.5Gbps PHY (C22)",
		RTL822XB_C22_SLOTS(rtl_probe_none, rtl8221b_intr_config, rtl8221b_irq),
		.match_phy_device = rtl8221b_vb_c22_match,
		RTL_PAGE,
	},
	{.name = "RTL8221B-VB-CG 2.5Gbps PHY (C45)", RTL8221B_C45_SLOTS, .match_phy_device = rtl8221b_vb_c45_match},
	{
		.name = "RTL8221B-VM-CG 2.5Gbps PHY (C22)",
		RTL822XB_C22_SLOTS(rtl_probe_none, rtl8221b_intr_config, rtl8221b_irq),
		.match_phy_device = rtl8221b_vm_c22_match,
		RTL_PAGE,
	},
	{.name = "RTL8221B-VN-CG 2.5Gbps PHY (C45)", RTL8221B_C45_SLOTS, .match_phy_device = rtl8221b_vn_c45_match},
	{.name = "RTL8251B 5Gbps PHY", RTL8251B_SLOTS, .match_phy_device = rtl8251b_match, RTL_PAGE},
	{
		.name = "Realtek Internal NBASE-T PHY",
		.flags = PHY_IS_INTERNAL,
		RTL8251B_SLOTS,
		.match_phy_device = rtl_nbaset_match,
		.read_mmd = rtl_nbaset_mmd_read,
		.write_mmd = rtl_nbaset_mmd_write,
		RTL_PAGE,
	},
	{
		RTL_EXACT(0x001ccad0, "RTL8224 2.5Gbps PHY"),
		.get_features = rtl822x_c45_features,
		.suspend = genphy_c45_pma_suspend,
		.resume = rtl_c45_resume_settle,
		.config_aneg = rtl822x_c45_aneg,
		.read_status = rtl822x_c45_status,
	},
	{
		RTL_EXACT(0x001cc961, "RTL8366RB Gigabit Ethernet"),
		.config_init = rtl8366rb_init,
		RTL_GENERIC_PM,
		RTL_SWITCH_PHY_IRQ,
	},
	{
		RTL_EXACT(0x001ccb00, "RTL9000AA_RTL9000AN Ethernet"),
		.features = phy_basic_t1_features,
		.config_init = rtl9000a_init,
		RTL_GENERIC_PM,
		.config_aneg = rtl9000a_aneg,
		.read_status = rtl9000a_status,
		.config_intr = rtl9000a_intr_config,
		.handle_interrupt = rtl9000a_irq,
		RTL_PAGE,
	},
	{RTL_EXACT(0x001cc942, "RTL8365MB-VC Gigabit Ethernet"), RTL_GENERIC_PM, RTL_SWITCH_PHY_IRQ},
	{RTL_EXACT(0x001cc960, "RTL8366S Gigabit Ethernet"), RTL_GENERIC_PM, RTL_NO_MMD},
};
static_assert(ARRAY_SIZE(realtek_drvs) == 26);

int realtek_drivers_init(void) { return phy_drivers_register(realtek_drvs, ARRAY_SIZE(realtek_drvs), THIS_MODULE); }
device_initcall(realtek_drivers_init);
