/*
 * SFP buses (drivers/net/phy/sfp_bus.cpp): one per SFP cage's firmware
 * node, joining the cage's driver (the socket side) with the network port
 * behind the cage (the upstream side: a PHY or a link manager), which
 * find each other through the firmware tree in either order.
 *
 * Only the upstream side's life cycle is here so far: finding the bus a
 * node names, registering and removing the upstream, starting and
 * stopping. No cage driver exists, so the socket side never joins and no
 * module event reaches an upstream.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>

struct device;
struct fwnode_handle;
struct phy_device;
struct sfp_bus;
struct sfp_eeprom_id;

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

struct sfp_socket_table;
struct sfp_quirk;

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
void sfp_upstream_start(struct sfp_bus *bus);
void sfp_upstream_stop(struct sfp_bus *bus);
/* Tells a joined cage the signalling rate (kBd) the upstream now runs. */
void sfp_upstream_set_signal_rate(struct sfp_bus *bus, unsigned int rate_kbd);
