/*
 * Network PHYs (drivers/net/phy/): the PHY device and the PHY driver,
 * the MAC-PHY interface modes, the link-mode feature sets and the
 * settings table, the register accessors of a PHY, and the generic
 * clause-22 and clause-45 operations drivers build on.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bitmap.h>
#include <zelvo/ethtool.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/leds.h>
#include <zelvo/linkmode.h>
#include <zelvo/list.h>
#include <zelvo/mdio.h>
#include <zelvo/mii_bus.h>
#include <zelvo/mutex.h>
#include <zelvo/refcount.h>
#include <zelvo/workqueue.h>
#include <uapi/mdio.h>
#include <uapi/mii.h>

struct device_link;
struct device_node;
struct ethtool_eee;
struct ethtool_eeprom;
struct ethtool_modinfo;
struct ethtool_stats;
struct ethtool_tunable;
struct ethtool_wolinfo;
struct kernel_hwtstamp_config;
struct net_device;
struct netlink_ext_ack;
struct nlattr;
struct phy_device;
struct phy_tdr_config;
struct phylink;
struct pse_control;
struct sfp_bus;
struct sk_buff;

/* The MAC-PHY interface modes. */
enum phy_interface_t {
	PHY_INTERFACE_MODE_NA,
	PHY_INTERFACE_MODE_INTERNAL,
	PHY_INTERFACE_MODE_MII,
	PHY_INTERFACE_MODE_GMII,
	PHY_INTERFACE_MODE_SGMII,
	PHY_INTERFACE_MODE_TBI,
	PHY_INTERFACE_MODE_REVMII,
	PHY_INTERFACE_MODE_RMII,
	PHY_INTERFACE_MODE_REVRMII,
	PHY_INTERFACE_MODE_RGMII,
	PHY_INTERFACE_MODE_RGMII_ID,
	PHY_INTERFACE_MODE_RGMII_RXID,
	PHY_INTERFACE_MODE_RGMII_TXID,
	PHY_INTERFACE_MODE_RTBI,
	PHY_INTERFACE_MODE_SMII,
	PHY_INTERFACE_MODE_XGMII,
	PHY_INTERFACE_MODE_XLGMII,
	PHY_INTERFACE_MODE_MOCA,
	PHY_INTERFACE_MODE_PSGMII,
	PHY_INTERFACE_MODE_QSGMII,
	PHY_INTERFACE_MODE_TRGMII,
	PHY_INTERFACE_MODE_100BASEX,
	PHY_INTERFACE_MODE_1000BASEX,
	PHY_INTERFACE_MODE_2500BASEX,
	PHY_INTERFACE_MODE_5GBASER,
	PHY_INTERFACE_MODE_RXAUI,
	PHY_INTERFACE_MODE_XAUI,
	PHY_INTERFACE_MODE_10GBASER,
	PHY_INTERFACE_MODE_25GBASER,
	PHY_INTERFACE_MODE_USXGMII,
	PHY_INTERFACE_MODE_10GKR,
	PHY_INTERFACE_MODE_QUSGMII,
	PHY_INTERFACE_MODE_1000BASEKX,
	PHY_INTERFACE_MODE_MAX,
};
static_assert(PHY_INTERFACE_MODE_MAX == 33 && PHY_INTERFACE_MODE_RGMII_ID == 10);

/* The names the device tree and the "phy_interface" file use, by mode. */
inline constexpr const char *phy_mode_names[PHY_INTERFACE_MODE_MAX] = {
	"",	     "internal",   "mii",	 "gmii",       "sgmii",	     "tbi",	   "rev-mii",
	"rmii",	     "rev-rmii",   "rgmii",	 "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",
	"smii",	     "xgmii",	   "xlgmii",	 "moca",       "psgmii",     "qsgmii",	   "trgmii",
	"100base-x", "1000base-x", "2500base-x", "5gbase-r",   "rxaui",	     "xaui",	   "10gbase-r",
	"25gbase-r", "usxgmii",	   "10gbase-kr", "qusgmii",    "1000base-kx",
};

/* The mode's name ("" for not applicable, "unknown" past the last mode). */
static inline const char *phy_modes(enum phy_interface_t mode)
{
	return (unsigned int)mode < PHY_INTERFACE_MODE_MAX ? phy_mode_names[mode] : "unknown";
}

/* A 64-bit set over the interface modes. */
#define DECLARE_PHY_INTERFACE_MASK(name) DECLARE_BITMAP(name, 64)

/* Speed as a PHY keeps it: Mbit/s, signed, -1 unknown. */
#define PHY_SPEED_UNKNOWN (-1)

/*
 * Connector types (phy_device.port) beside PORT_TP and PORT_OTHER; those
 * and the master/slave codes are the user interface's (uapi/ethtool.h).
 */
#define PORT_MII 0x02
#define PORT_FIBRE 0x03
#define PORT_BNC 0x04

/* MDI/MDI-X (phy_device.mdix). */
#define ETH_TP_MDI_INVALID 0x00
#define ETH_TP_MDI 0x01
#define ETH_TP_MDI_X 0x02
/* Crossover chosen by the PHY itself (phy_device.mdix_ctrl). */
#define ETH_TP_MDI_AUTO 0x03

/* Wake on a magic packet (ethtool_wolinfo.supported and wolopts). */
#ifndef WAKE_MAGIC
#define WAKE_MAGIC (1 << 5)
#endif

/* Rate matching (phy_device.rate_matching). */
#define RATE_MATCH_NONE 0
#define RATE_MATCH_PAUSE 1
#define RATE_MATCH_CRS 2
#define RATE_MATCH_OPEN_LOOP 3

/* The state machine's states; a PHY is started from PHY_UP on. */
enum phy_state {
	PHY_DOWN = 0,
	PHY_READY,
	PHY_HALTED,
	PHY_ERROR,
	PHY_UP,
	PHY_RUNNING,
	PHY_NOLINK,
	PHY_CABLETEST,
};

/* phy_driver.flags */
#define PHY_IS_INTERNAL 0x00000001
#define PHY_RST_AFTER_CLK_EN 0x00000002
#define PHY_POLL_CABLE_TEST 0x00000004
#define PHY_ALWAYS_CALL_SUSPEND 0x00000008

/* phy_device.dev_flags: the controller wants the PHY polled. */
#define PHY_F_NO_IRQ 0x80000000

/* An identifier and mask that match every PHY in fix-ups. */
#define PHY_ANY_ID "MATCH ANY PHY"
#define PHY_ANY_UID 0xffffffff

/* The clause-45 identity: MMDs present and their identifiers (0xffffffff unknown). */
struct phy_c45_device_ids {
	u32 devices_in_package;
	u32 mmds_present;
	u32 device_ids[MDIO_MMD_COUNT];
};

/* State shared by the PHYs of one package, in the bus's table at its base address. */
struct phy_package_shared {
	int base_addr;
	struct device_node *np;
	refcount_t refcnt;
	unsigned long flags;
	size_t priv_size;
	void *priv;
};

/* A time-stamping unit beside the PHY; hwtstamp set means it stamps. */
struct mii_timestamper {
	int (*hwtstamp)(struct mii_timestamper *mii_ts, struct kernel_hwtstamp_config *kernel_config,
			struct netlink_ext_ack *extack);
	/* Told of every link change after the controller; may be null. */
	void (*link_state)(struct mii_timestamper *mii_ts, struct phy_device *phydev);
};

/* A PLCA (10BASE-T1S multidrop) configuration; negative: not supported, or leave unchanged. */
struct phy_plca_cfg {
	int version;
	int enabled;
	int node_id;
	int node_cnt;
	int to_tmr;
	int burst_cnt;
	int burst_tmr;
};

struct phy_plca_status {
	bool pst;
};

struct phy_driver;

struct phy_device {
	struct mdio_device mdio;
	const struct phy_driver *drv;
	struct device_link *devlink;
	u32 phy_id;
	struct phy_c45_device_ids c45_ids;
	unsigned is_c45 : 1;
	unsigned is_internal : 1;
	unsigned is_pseudo_fixed_link : 1;
	unsigned is_gigabit_capable : 1;
	unsigned has_fixups : 1;
	unsigned suspended : 1;
	unsigned suspended_by_mdio_bus : 1;
	unsigned sysfs_links : 1;
	unsigned loopback_enabled : 1;
	unsigned downshifted_rate : 1;
	unsigned is_on_sfp_module : 1;
	unsigned mac_managed_pm : 1;
	unsigned wol_enabled : 1;
	unsigned autoneg : 1;
	unsigned link : 1;
	unsigned autoneg_complete : 1;
	unsigned interrupts : 1;
	unsigned irq_suspended : 1;
	unsigned irq_rerun : 1;
	int rate_matching;
	enum phy_state state;
	u32 dev_flags;
	enum phy_interface_t interface;
	DECLARE_PHY_INTERFACE_MASK(possible_interfaces);
	int speed;
	int duplex;
	int port;
	int pause;
	int asym_pause;
	u8 master_slave_get;
	u8 master_slave_set;
	u8 master_slave_state;
	DECLARE_LINK_MODES(supported);
	DECLARE_LINK_MODES(advertising);
	DECLARE_LINK_MODES(lp_advertising);
	/* The advertisement kept while the speed is lowered. */
	DECLARE_LINK_MODES(adv_old);
	DECLARE_LINK_MODES(supported_eee);
	DECLARE_LINK_MODES(advertising_eee);
	bool eee_enabled;
	DECLARE_PHY_INTERFACE_MASK(host_interfaces);
	/* Clause-45 EEE advertisement bits never to advertise. */
	u32 eee_broken_modes;
	struct list_head leds;
	int irq;
	void *priv;
	struct phy_package_shared *shared;
	/* The cable-test report under construction. */
	struct sk_buff *skb;
	void *ehdr;
	struct nlattr *nest;
	struct delayed_work state_queue;
	/* Guards the state and every driver operation; taken before the bus's mdio_lock. */
	struct mutex lock;
	bool sfp_bus_attached;
	struct sfp_bus *sfp_bus;
	struct phylink *phylink;
	struct net_device *attached_dev;
	struct mii_timestamper *mii_ts;
	struct pse_control *psec;
	u8 mdix;
	u8 mdix_ctrl;
	/* The clause-45 PMA extended abilities, -ENODATA until read. */
	int pma_extable;
	unsigned int link_down_events;
	void (*phy_link_change)(struct phy_device *phydev, bool up);
	void (*adjust_link)(struct net_device *dev);
};

static inline struct phy_device *to_phy_device(const struct device *dev)
{
	return container_of(to_mdio_device(dev), struct phy_device, mdio);
}

/*
 * A PHY driver: the identifier it serves under its mask, the fixed
 * abilities or how to read them, and its operations. Every slot may be
 * empty; the library's generic code stands in for most of them.
 */
struct phy_driver {
	struct mdio_driver_common mdiodrv;
	u32 phy_id;
	const char *name;
	u32 phy_id_mask;
	const unsigned long *features;
	u32 flags;
	const void *driver_data;
	int (*soft_reset)(struct phy_device *phydev);
	int (*config_init)(struct phy_device *phydev);
	int (*probe)(struct phy_device *phydev);
	int (*get_features)(struct phy_device *phydev);
	int (*get_rate_matching)(struct phy_device *phydev, enum phy_interface_t iface);
	int (*suspend)(struct phy_device *phydev);
	int (*resume)(struct phy_device *phydev);
	int (*config_aneg)(struct phy_device *phydev);
	int (*aneg_done)(struct phy_device *phydev);
	int (*read_status)(struct phy_device *phydev);
	int (*config_intr)(struct phy_device *phydev);
	irqreturn_t (*handle_interrupt)(struct phy_device *phydev);
	void (*detach)(struct phy_device *phydev);
	void (*remove)(struct phy_device *phydev);
	int (*match_phy_device)(struct phy_device *phydev);
	int (*set_wol)(struct phy_device *phydev, struct ethtool_wolinfo *wol);
	void (*get_wol)(struct phy_device *phydev, struct ethtool_wolinfo *wol);
	void (*link_change_notify)(struct phy_device *phydev);
	int (*read_mmd)(struct phy_device *phydev, int devnum, u16 regnum);
	int (*write_mmd)(struct phy_device *phydev, int devnum, u16 regnum, u16 val);
	int (*read_page)(struct phy_device *phydev);
	int (*write_page)(struct phy_device *phydev, int page);
	int (*module_info)(struct phy_device *phydev, struct ethtool_modinfo *modinfo);
	int (*module_eeprom)(struct phy_device *phydev, struct ethtool_eeprom *ee, u8 *data);
	int (*cable_test_start)(struct phy_device *phydev);
	int (*cable_test_tdr_start)(struct phy_device *phydev, const struct phy_tdr_config *config);
	int (*cable_test_get_status)(struct phy_device *phydev, bool *finished);
	int (*get_sset_count)(struct phy_device *phydev);
	void (*get_strings)(struct phy_device *phydev, u8 *data);
	void (*get_stats)(struct phy_device *phydev, struct ethtool_stats *stats, u64 *data);
	int (*get_tunable)(struct phy_device *phydev, struct ethtool_tunable *tuna, void *data);
	int (*set_tunable)(struct phy_device *phydev, struct ethtool_tunable *tuna, const void *data);
	/* Null: the generic loopback is used. */
	int (*set_loopback)(struct phy_device *phydev, bool enable);
	int (*get_sqi)(struct phy_device *phydev);
	int (*get_sqi_max)(struct phy_device *phydev);
	int (*get_plca_cfg)(struct phy_device *phydev, struct phy_plca_cfg *plca_cfg);
	int (*set_plca_cfg)(struct phy_device *phydev, const struct phy_plca_cfg *plca_cfg);
	int (*get_plca_status)(struct phy_device *phydev, struct phy_plca_status *plca_st);
	int (*led_brightness_set)(struct phy_device *dev, u8 index, u32 value);
	int (*led_blink_set)(struct phy_device *dev, u8 index, unsigned long *delay_on, unsigned long *delay_off);
	int (*led_hw_is_supported)(struct phy_device *dev, u8 index, unsigned long rules);
	int (*led_hw_control_set)(struct phy_device *dev, u8 index, unsigned long rules);
	int (*led_hw_control_get)(struct phy_device *dev, u8 index, unsigned long *rules);
	int (*led_polarity_set)(struct phy_device *dev, int index, unsigned long modes);
};
static_assert(sizeof(struct phy_driver) == sizeof(struct mdio_driver_common) + 6 * 4 + 44 * sizeof(void *),
	      "the identifier fields, then 44 operation slots");
static_assert(offsetof(struct phy_driver, set_loopback) ==
	      sizeof(struct mdio_driver_common) + 6 * 4 + 32 * sizeof(void *));

static inline const struct phy_driver *to_phy_driver(const struct device_driver *d)
{
	return container_of(to_mdio_common_driver(d), struct phy_driver, mdiodrv);
}

/* Polarity bits of an LED (led_polarity_set). */
#define PHY_LED_ACTIVE_HIGH 0
#define PHY_LED_ACTIVE_LOW 1
#define PHY_LED_INACTIVE_HIGH_IMPEDANCE 2

/* An LED of a PHY, from the device tree. */
struct phy_led {
	struct list_head list;
	struct phy_device *phydev;
	struct led_classdev led_cdev;
	u8 index;
};

/* A board fix-up, run for the PHYs it names at registration and each initialisation. */
struct phy_fixup {
	struct list_head list;
	char bus_id[MII_BUS_ID_SIZE + 3];
	u32 phy_uid;
	u32 phy_uid_mask;
	int (*run)(struct phy_device *phydev);
};

/* One row of the settings table: a link mode's speed and duplex. */
struct phy_setting {
	int speed;
	u8 duplex;
	u8 bit;
};

#define phydev_err(_phydev, format, ...) dev_err(&(_phydev)->mdio.dev, format, ##__VA_ARGS__)
#define phydev_warn(_phydev, format, ...) dev_warn(&(_phydev)->mdio.dev, format, ##__VA_ARGS__)
#define phydev_info(_phydev, format, ...) dev_info(&(_phydev)->mdio.dev, format, ##__VA_ARGS__)

static inline const char *phydev_name(const struct phy_device *phydev) { return dev_name(&phydev->mdio.dev); }

static inline bool phy_id_compare(u32 id1, u32 id2, u32 mask) { return !((id1 ^ id2) & mask); }
static inline bool phy_interrupt_is_valid(const struct phy_device *phydev)
{
	return phydev->irq != PHY_POLL && phydev->irq != PHY_MAC_INTERRUPT;
}
/* The driver can run the PHY by its interrupt. */
static inline bool phy_drv_supports_irq(const struct phy_driver *phydrv)
{
	return phydrv->config_intr && phydrv->handle_interrupt;
}
static inline bool phy_is_started(const struct phy_device *phydev) { return phydev->state >= PHY_UP; }
/* Polled: no interrupt line, or a cable test the driver wants polled. */
static inline bool phy_polling_mode(const struct phy_device *phydev)
{
	if (phydev->state == PHY_CABLETEST && phydev->drv && (phydev->drv->flags & PHY_POLL_CABLE_TEST))
		return true;
	return phydev->irq == PHY_POLL;
}
static inline bool phy_is_pseudo_fixed_link(const struct phy_device *phydev)
{
	return phydev->is_pseudo_fixed_link;
}
/* A clause-45 PHY without clause-22 registers. */
static inline bool phy_is_c45_only(const struct phy_device *phydev)
{
	return phydev->is_c45 && !(phydev->c45_ids.devices_in_package & BIT(0));
}

/* Adds the result of a _changed access to *changed: the access's error, or 0. */
static inline int phy_note_change(int ret, int *changed)
{
	if (ret > 0)
		*changed = 1;
	return ret < 0 ? ret : 0;
}

static inline void phy_lock_mdio_bus(struct phy_device *phydev) { mutex_lock(&phydev->mdio.bus->mdio_lock); }
static inline void phy_unlock_mdio_bus(struct phy_device *phydev) { mutex_unlock(&phydev->mdio.bus->mdio_lock); }
static inline void phy_device_reset(struct phy_device *phydev, int value) { mdio_device_reset(&phydev->mdio, value); }

/* Creation, registration and drivers (drivers/net/phy/phy_device.cpp). */
struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45);
int phy_get_c45_ids(struct phy_device *phydev);
struct phy_device *phy_device_create(struct mii_bus *bus, int addr, u32 phy_id, bool is_c45,
				     struct phy_c45_device_ids *c45_ids);
int phy_device_register(struct phy_device *phydev);
void phy_device_remove(struct phy_device *phydev);
void phy_device_free(struct phy_device *phydev);
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *));
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *));
int phy_register_fixup_for_id(const char *bus_id, int (*run)(struct phy_device *));
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_id(const char *bus_id);
/* Runs the fix-ups that apply to the PHY, in registration order: 0 or the first negative result. */
int phy_run_fixups(struct phy_device *phydev);
int phy_driver_register(struct phy_driver *new_driver, struct module *owner);
int phy_drivers_register(struct phy_driver *new_driver, int n, struct module *owner);
void phy_driver_unregister(struct phy_driver *drv);
void phy_drivers_unregister(struct phy_driver *drv, int n);
bool phy_driver_is_genphy(struct phy_device *phydev);
bool phy_driver_is_genphy_10g(struct phy_device *phydev);
static inline bool phy_driver_is_generic(struct phy_device *phydev)
{
	return phy_driver_is_genphy(phydev) || phy_driver_is_genphy_10g(phydev);
}
struct fwnode_handle;
struct phy_device *fwnode_phy_find_device(struct fwnode_handle *phy_fwnode);
struct phy_device *device_phy_find_device(struct device *dev);
/* The node a controller's "phy-handle" (else "phy", else "phy-device") names, referenced, or an error pointer. */
struct fwnode_handle *fwnode_get_phy_node(const struct fwnode_handle *fwnode);
struct mdio_device *fwnode_mdio_find_device(struct fwnode_handle *fwnode);
/* The two generic drivers, bound by attachment. */
extern struct phy_driver genphy_driver;
extern struct phy_driver genphy_c45_driver;
/* The PHY library's start-up (device level). */
int phy_init(void);

/* Feature sets and tables (drivers/net/phy/phy_tables.cpp), filled at start-up. */
extern unsigned long phy_basic_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_basic_t1_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_basic_t1s_p2mp_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_gbit_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_gbit_fibre_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_gbit_all_ports_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_10gbit_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_10gbit_fec_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_10gbit_full_features[ETHTOOL_LINK_MODE_WORDS];
extern unsigned long phy_eee_cap1_features[ETHTOOL_LINK_MODE_WORDS];
extern const int phy_basic_ports_array[3];
extern const int phy_fibre_port_array[1];
extern const int phy_all_ports_features_array[7];
extern const int phy_10_100_features_array[4];
extern const int phy_basic_t1_features_array[3];
extern const int phy_basic_t1s_p2mp_features_array[2];
extern const int phy_gbit_features_array[2];
extern const int phy_10gbit_features_array[1];
void phy_features_init(void);
/* The settings table's rows, fastest first. */
extern const struct phy_setting *const phy_settings;
extern const unsigned int phy_settings_count;

const struct phy_setting *phy_lookup_setting(int speed, int duplex, const unsigned long *mask, bool exact);
bool phy_check_valid(int speed, int duplex, unsigned long *features);
void phy_set_max_speed(struct phy_device *phydev, u32 max_speed);
const char *phy_speed_to_str(int speed);
const char *phy_duplex_to_str(unsigned int duplex);
const char *phy_rate_matching_to_str(int rate_matching);
int phy_interface_num_ports(enum phy_interface_t interface);
int phy_get_rate_matching(struct phy_device *phydev, enum phy_interface_t iface);
void phy_resolve_aneg_pause(struct phy_device *phydev);
void phy_resolve_aneg_linkmode(struct phy_device *phydev);
void phy_check_downshift(struct phy_device *phydev);
/*
 * Lowers the advertisement to the slowest full-duplex speed common with
 * the partner: 0, or -EINVAL (advertisement unchanged) when there is none.
 */
int phy_advertise_slowest_common(struct phy_device *phydev);
void phy_get_pause(struct phy_device *phydev, bool *tx_pause, bool *rx_pause);
void phy_set_sym_pause(struct phy_device *phydev, bool rx, bool tx, bool autoneg);
void phy_set_asym_pause(struct phy_device *phydev, bool rx, bool tx);
void phy_support_sym_pause(struct phy_device *phydev);
void phy_support_asym_pause(struct phy_device *phydev);
struct ethtool_pauseparam;
bool phy_validate_pause(struct phy_device *phydev, struct ethtool_pauseparam *pp);
void phy_advertise_supported(struct phy_device *phydev);
void phy_remove_link_mode(struct phy_device *phydev, u32 link_mode);
void of_set_phy_supported(struct phy_device *phydev);
void of_set_phy_eee_broken(struct phy_device *phydev);

/* Register access (drivers/net/phy/phy_access.cpp): the value, 0, or a negative error. */
static inline int __phy_read(struct phy_device *phydev, u32 regnum)
{
	return __mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum);
}
static inline int phy_read(struct phy_device *phydev, u32 regnum)
{
	return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum);
}
static inline int __phy_write(struct phy_device *phydev, u32 regnum, u16 val)
{
	return __mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
static inline int phy_write(struct phy_device *phydev, u32 regnum, u16 val)
{
	return mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
int __phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int __phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
static inline int phy_set_bits(struct phy_device *phydev, u32 regnum, u16 val)
{
	return phy_modify(phydev, regnum, 0, val);
}
static inline int phy_clear_bits(struct phy_device *phydev, u32 regnum, u16 val)
{
	return phy_modify(phydev, regnum, val, 0);
}
int __phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum);
int phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum);
int __phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val);
int phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val);
int __phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
static inline int phy_set_bits_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val)
{
	return phy_modify_mmd(phydev, devad, regnum, 0, val);
}
static inline int phy_clear_bits_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val)
{
	return phy_modify_mmd(phydev, devad, regnum, val, 0);
}
int __phy_package_read_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum);
int phy_package_read_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum);
int __phy_package_write_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum,
			    u16 val);
int phy_package_write_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum, u16 val);
/* Paged access: the save and select forms return holding mdio_lock, which restore releases. */
int phy_save_page(struct phy_device *phydev);
int phy_select_page(struct phy_device *phydev, int page);
int phy_restore_page(struct phy_device *phydev, int oldpage, int ret);
int phy_read_paged(struct phy_device *phydev, int page, u32 regnum);
int phy_write_paged(struct phy_device *phydev, int page, u32 regnum, u16 val);
int phy_modify_paged_changed(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set);
int phy_modify_paged(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set);
/*
 * Polls a register until (value & mask) == want: the first read after a
 * sleep of up to sleep_us (from a quarter of it), then after each such
 * sleep, and one last read after timeout_us. 0, or the read error or
 * -ETIMEDOUT, logged as "<what> failed: <error>".
 */
int phy_poll_register(struct phy_device *phydev, u32 regnum, u16 mask, u16 want, unsigned long sleep_us,
		      unsigned long timeout_us, const char *what);
/* The same for an MMD register. */
int phy_poll_mmd_register(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 want,
			  unsigned long sleep_us, unsigned long timeout_us, const char *what);

/* Generic clause-22 operations (drivers/net/phy/phy_c22.cpp); the caller holds the PHY's lock. */
int __genphy_config_aneg(struct phy_device *phydev, bool changed);
static inline int genphy_config_aneg(struct phy_device *phydev) { return __genphy_config_aneg(phydev, false); }
int genphy_setup_forced(struct phy_device *phydev);
int genphy_restart_aneg(struct phy_device *phydev);
int genphy_check_and_restart_aneg(struct phy_device *phydev, bool restart);
int genphy_aneg_done(struct phy_device *phydev);
int genphy_update_link(struct phy_device *phydev);
int genphy_read_status(struct phy_device *phydev);
int genphy_read_status_fixed(struct phy_device *phydev);
int genphy_read_lpa(struct phy_device *phydev);
int genphy_read_master_slave(struct phy_device *phydev);
int genphy_read_abilities(struct phy_device *phydev);
int genphy_soft_reset(struct phy_device *phydev);
int genphy_suspend(struct phy_device *phydev);
int genphy_resume(struct phy_device *phydev);
int genphy_loopback(struct phy_device *phydev, bool enable);
int genphy_c37_config_aneg(struct phy_device *phydev);
int genphy_c37_read_status(struct phy_device *phydev, bool *changed);
irqreturn_t genphy_handle_interrupt_no_ack(struct phy_device *phydev);
int genphy_read_mmd_unsupported(struct phy_device *phdev, int devad, u16 regnum);
int genphy_write_mmd_unsupported(struct phy_device *phdev, int devnum, u16 regnum, u16 val);
int genphy_config_eee_advert(struct phy_device *phydev);
/* The control-register value that forces speed and duplex. */
u16 phy_forced_ctrl(int speed, int duplex);

/* Generic clause-45 operations (drivers/net/phy/phy_c45.cpp); the caller holds the PHY's lock. */
int genphy_c45_pma_read_abilities(struct phy_device *phydev);
int genphy_c45_pma_baset1_read_abilities(struct phy_device *phydev);
int genphy_c45_read_eee_abilities(struct phy_device *phydev);
int genphy_c45_pma_setup_forced(struct phy_device *phydev);
int genphy_c45_an_config_aneg(struct phy_device *phydev);
int genphy_c45_an_disable_aneg(struct phy_device *phydev);
int genphy_c45_restart_aneg(struct phy_device *phydev);
int genphy_c45_check_and_restart_aneg(struct phy_device *phydev, bool restart);
int genphy_c45_config_aneg(struct phy_device *phydev);
int gen10g_config_aneg(struct phy_device *phydev);
int genphy_c45_aneg_done(struct phy_device *phydev);
int genphy_c45_read_link(struct phy_device *phydev);
int genphy_c45_read_lpa(struct phy_device *phydev);
int genphy_c45_read_pma(struct phy_device *phydev);
int genphy_c45_read_mdix(struct phy_device *phydev);
int genphy_c45_read_status(struct phy_device *phydev);
int genphy_c45_pma_baset1_read_master_slave(struct phy_device *phydev);
int genphy_c45_baset1_read_status(struct phy_device *phydev);
int genphy_c45_pma_baset1_setup_master_slave(struct phy_device *phydev);
int genphy_c45_pma_suspend(struct phy_device *phydev);
int genphy_c45_pma_resume(struct phy_device *phydev);
int genphy_c45_loopback(struct phy_device *phydev, bool enable);
int genphy_c45_fast_retrain(struct phy_device *phydev, bool enable);
/* The EEE advertisement as the registers hold it, into adv: 0 or an error. */
int genphy_c45_eee_adv_read(struct phy_device *phydev, unsigned long *adv);
/* Writes the EEE advertisement from adv, less the broken modes: 1 changed, 0 not, or an error. */
int genphy_c45_eee_adv_write(struct phy_device *phydev, const unsigned long *adv);
int genphy_c45_eee_is_active(struct phy_device *phydev, unsigned long *adv, unsigned long *lp, bool *is_enabled);
int genphy_c45_ethtool_get_eee(struct phy_device *phydev, struct ethtool_eee *data);
int genphy_c45_ethtool_set_eee(struct phy_device *phydev, struct ethtool_eee *data);
int genphy_c45_plca_get_cfg(struct phy_device *phydev, struct phy_plca_cfg *plca_cfg);
int genphy_c45_plca_set_cfg(struct phy_device *phydev, const struct phy_plca_cfg *plca_cfg);
int genphy_c45_plca_get_status(struct phy_device *phydev, struct phy_plca_status *plca_st);
/* The EEE advertisement from advertising_eee when EEE is enabled, else none: 1 changed, 0 not, or an error. */
int genphy_c45_eee_advert_config(struct phy_device *phydev);
/* Link modes from and to the register layouts. */
void mii_lpa_mod_linkmode(unsigned long *advertising, u32 lpa);
u32 linkmode_to_mii_adv(const unsigned long *advertising);
void mii_eee_cap1_mod_linkmode(unsigned long *adv, u32 val);
u32 linkmode_to_mii_eee_cap1(const unsigned long *adv);

void mii_ctrl1000_mod_linkmode(unsigned long *advertising, u32 ctrl1000);

/* The state machine (drivers/net/phy/phy.cpp). */
/* The poll period of a PHY without an interrupt: one second. */
#define PHY_STATE_TIME HZ
/* "DOWN" ... "CABLETEST"; null past the last state. */
const char *phy_state_to_str(enum phy_state st);
/* From PHY_READY or PHY_HALTED (else a warning): resumes the PHY and runs it from PHY_UP. */
void phy_start(struct phy_device *phydev);
/* Reports the link down, suspends the PHY and leaves it PHY_HALTED; callers may hold RTNL. */
void phy_stop(struct phy_device *phydev);
/* Schedule the machine: now, now, after delay ticks (a pending run moves). */
void phy_start_machine(struct phy_device *phydev);
void phy_trigger_machine(struct phy_device *phydev);
void phy_queue_state_machine(struct phy_device *phydev, unsigned long jiffies);
/* For controllers that learn link changes themselves (irq PHY_MAC_INTERRUPT). */
void phy_mac_interrupt(struct phy_device *phydev);
void phy_state_machine(struct work_struct *work);
/* Warns, then moves the PHY to PHY_ERROR and runs the machine (lock held). */
void phy_error(struct phy_device *phydev);
/* A threaded interrupt for the PHY, or polling when it cannot be had. */
void phy_request_interrupt(struct phy_device *phydev);
void phy_free_interrupt(struct phy_device *phydev);
/* Dispatchers to the driver or the generic code; the caller holds the PHY's lock. */
int phy_config_aneg(struct phy_device *phydev);
int phy_aneg_done(struct phy_device *phydev);
int phy_restart_aneg(struct phy_device *phydev);
int phy_read_status(struct phy_device *phydev);
/* (Re)starts auto-negotiation or forces the settings, and reads the link when started; takes the lock. */
int phy_start_aneg(struct phy_device *phydev);
/* Turns the PHY's interrupt off (config_intr with interrupts cleared). */
int phy_interrupts_off(struct phy_device *phydev);
/* Advertises only the slowest full-duplex mode in common with the partner; wait: until negotiated. */
int phy_speed_down(struct phy_device *phydev, bool sync);
/* Restores the advertisement phy_speed_down saved. */
int phy_speed_up(struct phy_device *phydev);
/* "Link is Up - <speed>/<duplex> - flow control <pause>" or "Link is Down" on the attached device. */
void phy_print_status(struct phy_device *phydev);

/* The ethtool and MII face (drivers/net/phy/phy.cpp). */
struct ethtool_link_ksettings;
struct ethtool_wolinfo;
struct ifreq;
void phy_ethtool_ksettings_get(struct phy_device *phydev, struct ethtool_link_ksettings *cmd);
int phy_ethtool_ksettings_set(struct phy_device *phydev, const struct ethtool_link_ksettings *cmd);
/* The same through the device's PHY: -ENODEV without one. */
int phy_ethtool_get_link_ksettings(struct net_device *ndev, struct ethtool_link_ksettings *cmd);
int phy_ethtool_set_link_ksettings(struct net_device *ndev, const struct ethtool_link_ksettings *cmd);
int phy_ethtool_nway_reset(struct net_device *ndev);
int phy_ethtool_set_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol);
void phy_ethtool_get_wol(struct phy_device *phydev, struct ethtool_wolinfo *wol);
int phy_ethtool_get_eee(struct phy_device *phydev, struct ethtool_eee *data);
int phy_ethtool_set_eee(struct phy_device *phydev, struct ethtool_eee *data);
/* -EPROTONOSUPPORT unless EEE is active; clk_stop_enable lets the PHY stop the receive clock. */
int phy_init_eee(struct phy_device *phydev, bool clk_stop_enable);
/* The EEE wake error counter. */
int phy_get_eee_err(struct phy_device *phydev);
/* Switches the PHY's internal loopback: 0, -5 without a driver, -16 or -22 for no change, or the driver's error. */
int phy_loopback(struct phy_device *phydev, bool enable);
int phy_ethtool_get_sset_count(struct phy_device *phydev);
int phy_ethtool_get_strings(struct phy_device *phydev, u8 *data);
int phy_ethtool_get_stats(struct phy_device *phydev, struct ethtool_stats *stats, u64 *data);
int phy_ethtool_get_plca_cfg(struct phy_device *phydev, struct phy_plca_cfg *plca_cfg);
int phy_ethtool_set_plca_cfg(struct phy_device *phydev, const struct phy_plca_cfg *plca_cfg,
			     struct netlink_ext_ack *extack);
int phy_ethtool_get_plca_status(struct phy_device *phydev, struct phy_plca_status *plca_st);
/* A cable test or TDR run, reported on the ethtool family when the state machine sees it end. */
int phy_start_cable_test(struct phy_device *phydev, struct netlink_ext_ack *extack);
int phy_start_cable_test_tdr(struct phy_device *phydev, struct netlink_ext_ack *extack,
			     const struct phy_tdr_config *config);
/*
 * Adds a pair's result (an ETHTOOL_A_CABLE_RESULT_CODE_* value) and, with
 * length_cm not negative, its fault distance to the running test's
 * report: 0, -EINVAL without a report, or -EMSGSIZE.
 */
int phy_cable_test_report_pair(struct phy_device *phydev, int pair, int result, int length_cm);
/* The MII register ioctls (SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG) and SIOCSHWTSTAMP on the PHY. */
int phy_mii_ioctl(struct phy_device *phydev, struct ifreq *ifr, int cmd);
/* The same for the device's PHY: -ENODEV without one, or (running form) while the device is down. */
int phy_do_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd);
int phy_do_ioctl_running(struct net_device *dev, struct ifreq *ifr, int cmd);

/* Attachment, power and packages (drivers/net/phy/phy_attach.cpp). */
/* Attaches to dev (null: standalone), binding a generic driver when none is: 0 or an error. */
int phy_attach_direct(struct net_device *dev, struct phy_device *phydev, u32 flags, enum phy_interface_t interface);
/* Attaches with the PHY's own flags, keeps handler as adjust_link and takes the PHY's interrupt. */
int phy_connect_direct(struct net_device *dev, struct phy_device *phydev, void (*handler)(struct net_device *),
		       enum phy_interface_t interface);
/* By device name ("bus:aa"): the PHY or an error pointer. */
struct phy_device *phy_attach(struct net_device *dev, const char *bus_id, enum phy_interface_t interface);
struct phy_device *phy_connect(struct net_device *dev, const char *bus_id, void (*handler)(struct net_device *),
			       enum phy_interface_t interface);
void phy_detach(struct phy_device *phydev);
void phy_disconnect(struct phy_device *phydev);
int phy_init_hw(struct phy_device *phydev);
/* -EBUSY while Wake-on-LAN is on, unless the driver always wants its suspend. */
int phy_suspend(struct phy_device *phydev);
/* The driver's resume; the double-underscore form with the lock held. */
int __phy_resume(struct phy_device *phydev);
int phy_resume(struct phy_device *phydev);
/* 1 when the driver wants a reset after its clock came up (done), 0 when not, -ENODEV without driver. */
int phy_reset_after_clk_enable(struct phy_device *phydev);
/* "attached PHY driver ...(mii_bus:phy_addr=..., irq=...)", then a newline or fmt's text. */
void phy_attached_print(struct phy_device *phydev, const char *fmt, ...) __printf(2, 3);
void phy_attached_info(struct phy_device *phydev);
/* "MAC", "POLL" or the number, allocated (kfree it), or null. */
char *phy_attached_info_irq(struct phy_device *phydev);
/* Shared state of the PHYs of a package, at its base address on the bus. */
int phy_package_join(struct phy_device *phydev, int base_addr, size_t priv_size);
void phy_package_leave(struct phy_device *phydev);
int of_phy_package_join(struct phy_device *phydev, size_t priv_size);
int devm_phy_package_join(struct device *dev, struct phy_device *phydev, int base_addr, size_t priv_size);
int devm_of_phy_package_join(struct device *dev, struct phy_device *phydev, size_t priv_size);
/* The SFP cage behind the PHY, from its firmware node; attach and detach are its upstream slots. */
struct sfp_upstream_table;
int phy_sfp_probe(struct phy_device *phydev, const struct sfp_upstream_table *ops);
void phy_sfp_attach(void *upstream, struct sfp_bus *bus);
void phy_sfp_detach(void *upstream, struct sfp_bus *bus);
/* The RGMII delay of dev's "rx-" or "tx-internal-delay-ps" as an index of delay_values (or the value). */
s32 phy_get_internal_delay(struct phy_device *phydev, struct device *dev, const int *delay_values, int size,
			   bool is_rx);

/* The tables the library's start-up installs: ethtool's PHY operations and the device core's stubs. */
struct ethtool_phy_ops;
struct phylib_stubs;
extern const struct ethtool_phy_ops phy_ethtool_phy_ops;
extern const struct phylib_stubs phy_timestamp_stubs;

static inline bool phy_has_hwtstamp(const struct phy_device *phydev)
{
	return phydev && phydev->mii_ts && phydev->mii_ts->hwtstamp;
}
