/*
 * The link manager of a MAC port (drivers/net/phy/phylink.cpp and
 * phylink_inband.cpp): the MAC driver describes its interface modes and
 * capabilities once, and the instance picks the PCS, configures MAC and
 * PCS, resolves speed, duplex and pause from a fixed link or the far
 * end's in-band word, and reports the link to the MAC and the stack.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/linkmode.h>
#include <zelvo/mutex.h>
#include <zelvo/phy.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

struct device;
struct device_node;
struct ethtool_eee;
struct ethtool_link_ksettings;
struct ethtool_pauseparam;
struct ethtool_wolinfo;
struct ifreq;
struct fwnode_handle;
struct gpio_desc;
struct mdio_device;
struct net_device;
struct phy_device;
struct phylink;
struct phylink_mac_desc;
struct phylink_pcs_handle;
struct phylink_state;
struct sfp_bus;

/* Pause bits of a link state and of the configured pause. */
#define PAUSE_RX 1
#define PAUSE_TX 2
#define PAUSE_AN 4

/* MAC capability bits (phylink_mac_desc.mac_caps). */
enum {
	CAP_SYM_PAUSE = 1u << 0,
	CAP_ASYM_PAUSE = 1u << 1,
	CAP_10HD = 1u << 2,
	CAP_10FD = 1u << 3,
	CAP_100HD = 1u << 4,
	CAP_100FD = 1u << 5,
	CAP_1000HD = 1u << 6,
	CAP_1000FD = 1u << 7,
	CAP_2500FD = 1u << 8,
	CAP_5000FD = 1u << 9,
	CAP_10000FD = 1u << 10,
	CAP_20000FD = 1u << 11,
	CAP_25000FD = 1u << 12,
	CAP_40000FD = 1u << 13,
	CAP_50000FD = 1u << 14,
	CAP_56000FD = 1u << 15,
	CAP_100000FD = 1u << 16,
	CAP_200000FD = 1u << 17,
	CAP_400000FD = 1u << 18,
};

/* Management modes (cfg_mode, cur_mode), printed "phy", "fixed", "inband". */
enum {
	PHYLINK_MODE_PHY = 0,
	PHYLINK_MODE_FIXED = 1,
	PHYLINK_MODE_INBAND = 2,
};

/* The PCS negotiation-mode word. */
#define NEG_AN_ENABLED 0x10
#define NEG_OUT_OF_BAND 0x20
#define NEG_IN_BAND 0x40
#define NEG_NONE 0
#define NEG_INBAND_AN_OFF NEG_IN_BAND
#define NEG_INBAND_AN_ON (NEG_IN_BAND | NEG_AN_ENABLED)

/* disable_bits: the link is resolved only while none is set. */
#define PHYLINK_OFF_STOPPED 0
#define PHYLINK_OFF_SFP_LINK 1
#define PHYLINK_OFF_MAC_WOL 2

/* pcs_phase */
enum {
	PCS_IDLE = 0,
	PCS_STARTING = 1,
	PCS_RUNNING = 2,
};

/* phylink_mac_desc.type */
enum {
	PHYLINK_NETDEV = 0,
	PHYLINK_DEV = 1,
};

/* What the MAC driver describes once; it owns it for the instance's life. */
struct phylink_mac_desc {
	struct device *dev;
	int type;
	bool poll_fixed;
	bool mac_owns_phy_pm;
	bool force_inband;
	void (*fixed_state_cb)(struct phylink_mac_desc *config, struct phylink_state *state);
	DECLARE_PHY_INTERFACE_MASK(iface_set);
	unsigned long mac_caps;
};

/* The MAC driver's operations; a missing optional slot is null. */
struct phylink_mac_table {
	void (*mac_validate)(struct phylink_mac_desc *config, unsigned long *supported, struct phylink_state *state);
	struct phylink_pcs_handle *(*mac_select_pcs)(struct phylink_mac_desc *config, enum phy_interface_t interface);
	int (*mac_prepare)(struct phylink_mac_desc *config, unsigned int mode, enum phy_interface_t interface);
	void (*mac_configure)(struct phylink_mac_desc *config, unsigned int mode, const struct phylink_state *state);
	int (*mac_finish)(struct phylink_mac_desc *config, unsigned int mode, enum phy_interface_t interface);
	void (*mac_down)(struct phylink_mac_desc *config, unsigned int mode, enum phy_interface_t interface);
	void (*mac_up)(struct phylink_mac_desc *config, struct phy_device *phy, unsigned int mode,
		       enum phy_interface_t interface, int speed, int duplex, bool tx_pause, bool rx_pause);
};
static_assert(sizeof(struct phylink_mac_table) == 7 * sizeof(void *));

struct phylink_pcs_table;

/* A PCS, owned by its driver; phylink sets and clears the back pointer. */
struct phylink_pcs_handle {
	const struct phylink_pcs_table *ops;
	struct phylink *phylink;
	bool wants_neg_word;
	bool needs_poll;
};

/* A PCS driver's operations; any slot may be null. */
struct phylink_pcs_table {
	int (*pcs_check)(struct phylink_pcs_handle *pcs, unsigned long *supported, const struct phylink_state *state);
	int (*pcs_start)(struct phylink_pcs_handle *pcs);
	void (*pcs_shutdown)(struct phylink_pcs_handle *pcs);
	void (*pcs_before_config)(struct phylink_pcs_handle *pcs, enum phy_interface_t interface);
	int (*pcs_after_config)(struct phylink_pcs_handle *pcs, enum phy_interface_t interface);
	void (*pcs_read_state)(struct phylink_pcs_handle *pcs, struct phylink_state *state);
	/* <0 an error, 0 unchanged, >0 the advertisement changed. */
	int (*pcs_config)(struct phylink_pcs_handle *pcs, unsigned int neg_mode, enum phy_interface_t interface,
			  const unsigned long *advertising, bool permit_pause_to_mac);
	void (*pcs_restart_an)(struct phylink_pcs_handle *pcs);
	void (*pcs_up)(struct phylink_pcs_handle *pcs, unsigned int neg_mode, enum phy_interface_t interface,
		       int speed, int duplex);
};
static_assert(sizeof(struct phylink_pcs_table) == 9 * sizeof(void *));

/* A link state; a value type. */
struct phylink_state {
	DECLARE_LINK_MODES(advertising);
	DECLARE_LINK_MODES(partner_adv);
	enum phy_interface_t interface;
	int speed;
	int duplex;
	int pause;
	int rate_match;
	unsigned int link : 1;
	unsigned int neg_done : 1;
};

/* One per MAC port. */
struct phylink {
	struct net_device *netdev;
	const struct phylink_mac_table *mac_table;
	struct phylink_mac_desc *config;
	struct phylink_pcs_handle *pcs;
	struct device *dev;
	unsigned int old_link_up : 1;
	unsigned long disable_bits;
	struct phy_device *phydev;
	enum phy_interface_t fw_interface;
	u8 cfg_mode;
	u8 cur_mode;
	u8 port_kind;
	DECLARE_LINK_MODES(supported);
	struct phylink_state cfg_state;
	enum phy_interface_t up_interface;
	struct gpio_desc *fixed_gpio;
	unsigned int fixed_irq;
	struct timer_list poll_timer;
	struct mutex state_mutex;
	struct phylink_state phy_report;
	struct work_struct resolve_work;
	unsigned int neg_word;
	int pcs_phase;
	bool mac_drop_seen;
	bool uses_select_pcs;
	struct sfp_bus *sfp_bus;
	bool module_may_have_phy;
	DECLARE_PHY_INTERFACE_MASK(module_ifaces);
	DECLARE_LINK_MODES(module_modes);
	u8 module_port;
};

/* An instance, stopped, or an error pointer; fwnode may be null. */
struct phylink *phylink_create(struct phylink_mac_desc *config, const struct fwnode_handle *fwnode,
			       enum phy_interface_t interface, const struct phylink_mac_table *mac_ops);
void phylink_destroy(struct phylink *pl);
void phylink_start(struct phylink *pl);
void phylink_stop(struct phylink *pl);
void phylink_suspend(struct phylink *pl, bool mac_wol);
void phylink_resume(struct phylink *pl);
void phylink_mac_change(struct phylink *pl, bool up);
void phylink_pcs_change(struct phylink_pcs_handle *pcs, bool up);

unsigned long phylink_get_capabilities(enum phy_interface_t interface, unsigned long mac_caps, int rate_match);
void phylink_caps_to_linkmodes(unsigned long *linkmodes, unsigned long caps);
void phylink_set_port_modes(unsigned long *mask);
void phylink_validate_mask_caps(unsigned long *supported, struct phylink_state *state, unsigned long mac_caps);
void phylink_generic_validate(struct phylink_mac_desc *config, unsigned long *supported,
			      struct phylink_state *state);
void phylink_limit_mac_speed(struct phylink_mac_desc *config, u32 max_speed);

/* Helpers for PCS drivers on an MDIO device. */
int phylink_mii_c22_pcs_encode_advertisement(enum phy_interface_t interface, const unsigned long *advertising);
int phylink_mii_c22_pcs_config(struct mdio_device *pcs, enum phy_interface_t interface,
			       const unsigned long *advertising, unsigned int neg_mode);
void phylink_mii_c22_pcs_an_restart(struct mdio_device *pcs);
void phylink_mii_c22_pcs_get_state(struct mdio_device *pcs, struct phylink_state *state);
void phylink_mii_c22_pcs_decode_state(struct phylink_state *state, u16 status, u16 partner);
void phylink_mii_c45_pcs_get_state(struct mdio_device *pcs, struct phylink_state *state);
void phylink_decode_usxgmii_word(struct phylink_state *state, u16 word);
void phylink_resolve_c73(struct phylink_state *state);

/* PHYs: the one the MAC hands over, or the one the firmware node names (none needed: 0). */
int phylink_connect_phy(struct phylink *pl, struct phy_device *phy);
int phylink_fwnode_phy_connect(struct phylink *pl, const struct fwnode_handle *fwnode, u32 flags);
int phylink_of_phy_connect(struct phylink *pl, struct device_node *dn, u32 flags);
/* Waits for a running resolve before the PHY goes. */
void phylink_disconnect_phy(struct phylink *pl);
/* False for a fixed link or in-band 1000base-x/2500base-x, which decide the link alone. */
bool phylink_expects_phy(struct phylink *pl);

/* The ethtool and MII entry points a MAC driver forwards; all but phylink_init_eee under RTNL. */
int phylink_ethtool_ksettings_get(struct phylink *pl, struct ethtool_link_ksettings *kset);
int phylink_ethtool_ksettings_set(struct phylink *pl, const struct ethtool_link_ksettings *kset);
int phylink_ethtool_nway_reset(struct phylink *pl);
void phylink_ethtool_get_pauseparam(struct phylink *pl, struct ethtool_pauseparam *pause);
int phylink_ethtool_set_pauseparam(struct phylink *pl, struct ethtool_pauseparam *pause);
void phylink_ethtool_get_wol(struct phylink *pl, struct ethtool_wolinfo *wol);
int phylink_ethtool_set_wol(struct phylink *pl, struct ethtool_wolinfo *wol);
int phylink_init_eee(struct phylink *pl, bool clk_stop_enable);
int phylink_get_eee_err(struct phylink *pl);
int phylink_ethtool_get_eee(struct phylink *pl, struct ethtool_eee *eee);
int phylink_ethtool_set_eee(struct phylink *pl, struct ethtool_eee *eee);
/* SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG; others go to the PHY. */
int phylink_mii_ioctl(struct phylink *pl, struct ifreq *ifr, int cmd);
int phylink_speed_down(struct phylink *pl, bool sync);
int phylink_speed_up(struct phylink *pl);
/* The emulated clause-22 register of a PHY-less link in state (16 bits). */
int phylink_emulated_mii_read(int reg, const struct phylink_state *state);
