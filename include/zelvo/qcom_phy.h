/*
 * The register-level operations shared by the drivers of Qualcomm
 * Atheros PHYs (drivers/net/phy/qcom_phy_lib.cpp): debug registers,
 * specific-status decoding, crossover, interrupts, wake-on-LAN, downshift,
 * cable diagnostics and LED control. Each takes the PHY first; callers
 * hold the PHY's lock where the PHY library's own operations do.
 */
#pragma once

#include <zelvo/phy.h>
#include <uapi/ethtool_netlink.h>

/* Debug register n: n into 0x1d, then the data in 0x1e. */
#define AT803X_DEBUG_ADDR 0x1d
#define AT803X_DEBUG_DATA 0x1e

#define AT803X_SFC 0x10
#define AT803X_SFC_MDI_CROSSOVER_MODE_M 0x0060
#define AT803X_SFC_MANUAL_MDI 0
#define AT803X_SFC_MANUAL_MDIX 1
#define AT803X_SFC_AUTOMATIC_CROSSOVER 3

#define AT803X_SPECIFIC_STATUS 0x11
#define AT803X_SS_SPEED_DUPLEX_RESOLVED 0x0800
#define AT803X_SS_DUPLEX 0x2000
#define AT803X_SS_MDIX 0x0040
#define AT803X_SS_SPEED_MASK 0xc000
#define AT803X_SS_SPEED_SHIFT 14

#define AT803X_INTR_ENABLE 0x12
#define AT803X_INTR_ENABLE_LINK_EVENTS 0xec00
#define AT803X_INTR_ENABLE_WOL 0x0001
#define AT803X_INTR_STATUS 0x13

#define AT803X_SMART_SPEED 0x14
#define AT803X_SMART_SPEED_ENABLE 0x0020
#define AT803X_SMART_SPEED_RETRY_LIMIT_MASK 0x001c
#define AT803X_SMART_SPEED_RETRY_LIMIT_SHIFT 2
#define AT803X_SMART_SPEED_BYPASS_TIMER 0x0002
/* Downshift counts the retry field can hold. */
#define AT803X_DOWNSHIFT_MIN 2
#define AT803X_DOWNSHIFT_MAX 9
#define AT803X_DOWNSHIFT_DEFAULT 5

#define AT803X_CDT 0x16
#define AT803X_CDT_ENABLE_TEST 0x8000
#define AT803X_CDT_LENGTH_UNIT 0x0400

#define AT803X_WOL_ADDR_0 0x804a
#define QCA808X_CDT_STATUS 0x8064
#define QCA808X_CDT_DIAG_L 0x8065

#define QCA808X_LED_FORCE_EN 0x8000
#define QCA808X_LED_FORCE_MODE_MASK 0x6000
#define QCA808X_LED_FORCE_ON 0x2000
#define QCA808X_LED_FORCE_BLINK 0x6000
#define QCA808X_LED_BLINK_CTRL 0x8073
#define QCA808X_LED_BLINK_MASK 0x003f
#define QCA808X_LED_BLINK_SETTING 8
#define QCA808X_LED_BLINK_MS 125

/* The result (ETHTOOL_A_CABLE_RESULT_CODE_*) of a pair's 4-bit test code, and whether a fault distance goes with it. */
int at803x_cdt_test_result(u16 code);
bool at803x_cdt_fault_length_valid(u16 code);

int at803x_debug_reg_read(struct phy_device *phydev, u16 reg);
int at803x_debug_reg_write(struct phy_device *phydev, u16 reg, u16 data);
int at803x_debug_reg_mask(struct phy_device *phydev, u16 reg, u16 clear, u16 set);
int at803x_read_specific_status(struct phy_device *phydev, u16 speed_mask, unsigned int speed_shift);
int at803x_read_status(struct phy_device *phydev);
int at803x_config_mdix(struct phy_device *phydev, u8 ctrl);
int at803x_prepare_config_aneg(struct phy_device *phydev);
int at803x_ack_interrupt(struct phy_device *phydev);
int at803x_config_intr(struct phy_device *phydev);
irqreturn_t at803x_handle_interrupt(struct phy_device *phydev);
int at803x_set_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol);
void at803x_get_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol);
int at803x_get_tunable(struct phy_device *phydev, struct ethtool_tunable *tuna, void *data);
int at803x_set_tunable(struct phy_device *phydev, struct ethtool_tunable *tuna, const void *data);
int at803x_cdt_start(struct phy_device *phydev, u16 value);
int at803x_cdt_wait_for_completion(struct phy_device *phydev, u16 mask);
/* Centimetres from a distance register value. */
unsigned int at803x_cdt_fault_length(u16 value);
/* Where a cable test's pair results go: result, and distance in cm or -1 for none. */
struct at803x_cdt_report {
	void (*pair)(struct phy_device *phydev, void *cookie, int pair, int result, int length_cm);
	void *cookie;
};
/*
 * Runs the test and reports each pair, A to D, into the running test's
 * report (the _to form: through report); finished is set after all four.
 */
int qca808x_cable_test_get_status(struct phy_device *phydev, bool *finished);
int qca808x_cable_test_get_status_to(struct phy_device *phydev, bool *finished,
				     const struct at803x_cdt_report *report);
int qca808x_led_reg_hw_control_enable(struct phy_device *phydev, u16 reg);
bool qca808x_led_reg_hw_control_status(struct phy_device *phydev, u16 reg);
int qca808x_led_reg_brightness_set(struct phy_device *phydev, u16 reg, u32 value);
int qca808x_led_reg_blink_set(struct phy_device *phydev, u16 reg, unsigned long *delay_on,
			      unsigned long *delay_off);
