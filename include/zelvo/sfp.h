/*
 * SFP buses (drivers/net/phy/sfp_bus.cpp): one per SFP cage's firmware
 * node, joining the cage's driver (the socket side) with the network port
 * behind the cage (the upstream side: a PHY or a link manager), which
 * find each other through the firmware tree in either order.
 *
 * The bus registers the pair as soon as both sides are present and
 * forwards module events between them; it also owns the rules that turn
 * a module's identification EEPROM into link modes, interface modes, a
 * connector port and the interface to run. No cage driver exists here:
 * the socket-side calls are exported for one.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/phy.h>
#include <zelvo/refcount.h>

struct device;
struct ethtool_eeprom;
struct ethtool_modinfo;
struct ethtool_module_eeprom;
struct fwnode_handle;
struct netlink_ext_ack;
struct phy_device;
struct sfp_bus;

/* A direct-attach copper port (ethtool's port code 5). */
#define PORT_DA 0x05

/* The identification EEPROM's first 96 bytes (page A0h), as the module holds them. */
#define SFP_EEPROM_ID_LEN 96
struct sfp_eeprom_id {
	u8 bytes[SFP_EEPROM_ID_LEN];
};
static_assert(sizeof(struct sfp_eeprom_id) == SFP_EEPROM_ID_LEN);

/* Offsets into sfp_eeprom_id.bytes and the bits read there. */
enum {
	SFP_IDENTIFIER = 0,
	SFP_CONNECTOR = 2,
	SFP_10GE_COMPLIANCE = 3,
	SFP_ETH_COMPLIANCE = 6,
	SFP_CABLE_TECH = 8,
	SFP_FC_SPEED = 10,
	SFP_BR_NOMINAL = 12,
	SFP_EXT_COMPLIANCE = 36,
	SFP_CABLE_COMPLIANCE = 60,
	SFP_BR_MAX = 66,
	SFP_BR_MIN = 67,
};
#define SFP_IDENTIFIER_DWDM 0x0b
#define SFP_10GE_ER 0x80
#define SFP_10GE_LRM 0x40
#define SFP_10GE_LR 0x20
#define SFP_10GE_SR 0x10
#define SFP_ETH_BASE_PX 0x80
#define SFP_ETH_BASE_BX10 0x40
#define SFP_ETH_100BASE_FX 0x20
#define SFP_ETH_100BASE_LX 0x10
#define SFP_ETH_1000BASE_T 0x08
#define SFP_ETH_1000BASE_CX 0x04
#define SFP_ETH_1000BASE_LX 0x02
#define SFP_ETH_1000BASE_SX 0x01
#define SFP_CABLE_ACTIVE 0x08
#define SFP_CABLE_PASSIVE 0x04
#define SFP_FC_SPEED_400 0x10
#define SFP_FC_SPEED_200 0x04
#define SFP_FC_SPEED_100 0x01
/* Nominal rate byte: the rate is in byte 66, in units of 250 MBd. */
#define SFP_BR_NOMINAL_EXT 255
#define SFP_CABLE_APPENDIX_E 0x01
#define SFP_CABLE_LIMITING 0x04

/* What a cage driver offers the bus; each is called with its cage handle. */
struct sfp_socket_table {
	void (*attach)(void *cage);
	void (*detach)(void *cage);
	void (*start)(void *cage);
	void (*stop)(void *cage);
	void (*set_signal_rate)(void *cage, unsigned int rate_kbd);
	int (*module_info)(void *cage, struct ethtool_modinfo *modinfo);
	int (*module_eeprom)(void *cage, struct ethtool_eeprom *ee, u8 *buf);
	int (*module_eeprom_by_page)(void *cage, const struct ethtool_module_eeprom *page,
				     struct netlink_ext_ack *extack);
};
static_assert(sizeof(struct sfp_socket_table) == 8 * sizeof(void *));

/* A module that needs its modes mended, matched by the cage driver. */
struct sfp_quirk {
	const char *vendor;
	const char *part;
	void (*modes)(const struct sfp_eeprom_id *id, unsigned long *modes, unsigned long *interfaces);
	void (*fixup)(void *cage);
};

/* What the port behind the cage offers the bus; any slot may be null. */
struct sfp_upstream_table {
	void (*attach)(void *upstream, struct sfp_bus *bus);
	void (*detach)(void *upstream, struct sfp_bus *bus);
	int (*module_insert)(void *upstream, const struct sfp_eeprom_id *id);
	void (*module_remove)(void *upstream);
	int (*module_start)(void *upstream);
	void (*module_stop)(void *upstream);
	void (*link_down)(void *upstream);
	void (*link_up)(void *upstream);
	int (*connect_phy)(void *upstream, struct phy_device *phy);
	void (*disconnect_phy)(void *upstream);
};
static_assert(sizeof(struct sfp_upstream_table) == 10 * sizeof(void *));

struct sfp_bus {
	refcount_t refs;
	struct list_head node;
	/* The cage's node: the key the two sides find the bus by. */
	struct fwnode_handle *fwnode;
	const struct sfp_socket_table *socket_table;
	struct device *cage_dev;
	void *cage;
	const struct sfp_quirk *module_quirk;
	const struct sfp_upstream_table *upstream_table;
	void *upstream;
	struct phy_device *phydev;
	/* Both sides are joined. */
	bool registered;
	/* The upstream started the bus. */
	bool started;
};

/* The bus of the cage the node's "sfp" names, referenced; null without one, or an error pointer. */
struct sfp_bus *sfp_bus_find_fwnode(const struct fwnode_handle *fwnode);
/* Drops a reference (null allowed); the last frees the bus. */
void sfp_bus_put(struct sfp_bus *bus);
/* Registers the upstream (RTNL taken here), keeping a reference: 0 or an error; a null bus is 0. */
int sfp_bus_add_upstream(struct sfp_bus *bus, void *upstream, const struct sfp_upstream_table *table);
void sfp_bus_del_upstream(struct sfp_bus *bus);
/* Start and stop the joined cage; the started mark survives re-joining. */
void sfp_upstream_start(struct sfp_bus *bus);
void sfp_upstream_stop(struct sfp_bus *bus);
/* Tells a joined cage the signalling rate (kBd) the upstream now runs. */
void sfp_upstream_set_signal_rate(struct sfp_bus *bus, unsigned int rate_kbd);
int sfp_get_module_info(struct sfp_bus *bus, struct ethtool_modinfo *modinfo);
int sfp_get_module_eeprom(struct sfp_bus *bus, struct ethtool_eeprom *ee, u8 *buf);
int sfp_get_module_eeprom_by_page(struct sfp_bus *bus, const struct ethtool_module_eeprom *page,
				  struct netlink_ext_ack *extack);

/* The module's connector as an ethtool port (PORT_*), adding "FIBRE" or "TP" to mask (null allowed). */
int sfp_parse_port(struct sfp_bus *bus, const struct sfp_eeprom_id *id, unsigned long *mask);
/* ORs the module's link modes into support and its interface modes into interfaces. */
void sfp_parse_support(struct sfp_bus *bus, const struct sfp_eeprom_id *id, unsigned long *support,
		       unsigned long *interfaces);
/* The interface the modes of mask run on, or PHY_INTERFACE_MODE_NA (with a warning). */
enum phy_interface_t sfp_select_interface(struct sfp_bus *bus, const unsigned long *mask);
bool sfp_may_have_phy(struct sfp_bus *bus, const struct sfp_eeprom_id *id);

/* The cage driver's side: null when the bus could not be had or joining failed. */
struct sfp_bus *sfp_register_socket(struct device *dev, void *cage, const struct sfp_socket_table *table);
void sfp_unregister_socket(struct sfp_bus *bus);
int sfp_module_insert(struct sfp_bus *bus, const struct sfp_eeprom_id *id, const struct sfp_quirk *quirk);
void sfp_module_remove(struct sfp_bus *bus);
int sfp_module_start(struct sfp_bus *bus);
void sfp_module_stop(struct sfp_bus *bus);
void sfp_link_up(struct sfp_bus *bus);
void sfp_link_down(struct sfp_bus *bus);
int sfp_add_phy(struct sfp_bus *bus, struct phy_device *phy);
void sfp_remove_phy(struct sfp_bus *bus);
