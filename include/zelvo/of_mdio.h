/*
 * MDIO buses and PHYs from firmware nodes (drivers/net/phy/of_mdio.cpp,
 * drivers/net/phy/fwnode_mdio.cpp): a bus registered from its
 * device-tree node with a device for every child at its "reg" (inside PHY
 * packages too) and a scan for children without one; the lookups from a
 * node to its device; the connect helpers controllers use with a
 * "phy-handle" or a fixed link; and "fixed-link" descriptions turned into
 * fixed PHYs.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/module.h>
#include <zelvo/phy.h>

struct device;
struct device_node;
struct fwnode_handle;
struct mdio_device;
struct mii_bus;
struct net_device;
struct phy_device;

/* Registers the bus and the node's children (without a node: a plain registration with the scan). */
int __of_mdiobus_register(struct mii_bus *mdio, struct device_node *np, struct module *owner);
#define of_mdiobus_register(mdio, np) __of_mdiobus_register(mdio, np, THIS_MODULE)
/* The same, undone when dev's driver detaches; the bus must be dev's devm bus. */
int __devm_of_mdiobus_register(struct device *dev, struct mii_bus *mdio, struct device_node *np, struct module *owner);
#define devm_of_mdiobus_register(dev, mdio, np) __devm_of_mdiobus_register(dev, mdio, np, THIS_MODULE)
/* The child's address 0..31, or a negative error (logged on dev) when "reg" is missing or too large. */
int of_mdio_parse_addr(struct device *dev, const struct device_node *np);
/* Whether a child describes a PHY (else a plain MDIO device). */
bool of_mdiobus_child_is_phy(struct device_node *child);
int of_mdiobus_phy_device_register(struct mii_bus *mdio, struct phy_device *phy, struct device_node *child, u32 addr);

/* The device of the node, with a reference, or null (of_phy_find_device: PHYs only). */
struct mdio_device *of_mdio_find_device(struct device_node *np);
struct phy_device *of_phy_find_device(struct device_node *phy_np);
/* Connects the PHY of phy_np: the PHY, or null on any failure. */
struct phy_device *of_phy_connect(struct net_device *dev, struct device_node *phy_np, void (*hndlr)(struct net_device *),
				  u32 flags, phy_interface_t iface);
/* Connects the PHY the controller node describes (its fixed link or "phy-handle"), or null. */
struct phy_device *of_phy_get_and_connect(struct net_device *dev, struct device_node *np,
					  void (*hndlr)(struct net_device *));
bool of_phy_is_fixed_link(struct device_node *np);
/* Registers the node's fixed link: 0, -ENODEV without one, or an error. */
int of_phy_register_fixed_link(struct device_node *np);
void of_phy_deregister_fixed_link(struct device_node *np);

/* The identifier of a first "compatible" of the form "ethernet-phy-id%4x.%4x": 0, -EINVAL, or the read error. */
int fwnode_get_phy_id(struct fwnode_handle *fwnode, u32 *phy_id);
/* The child's PHY at addr: created from its identifier or read from the bus, then registered. */
int fwnode_mdiobus_register_phy(struct mii_bus *bus, struct fwnode_handle *child, u32 addr);
int fwnode_mdiobus_phy_device_register(struct mii_bus *mdio, struct phy_device *phy, struct fwnode_handle *child,
				       u32 addr);
