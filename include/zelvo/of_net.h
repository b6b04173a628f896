/*
 * A network device's station address and PHY interface mode as the board
 * describes them (net/core/of_net.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/phy.h>

struct device;
struct device_node;
struct fwnode_handle;
struct net_device;

int of_get_phy_mode(struct device_node *np, phy_interface_t *interface);
int of_get_mac_address(struct device_node *np, u8 *mac);
int of_get_mac_address_nvmem(struct device_node *np, u8 *mac);
int of_get_ethdev_address(struct device_node *np, struct net_device *dev);
int fwnode_get_mac_address(struct fwnode_handle *fwnode, u8 *mac);
int device_get_mac_address(struct device *dev, u8 *mac);
int device_get_ethdev_address(struct device *dev, struct net_device *netdev);
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr);
int platform_get_ethdev_address(struct device *dev, struct net_device *netdev);

/* Managed Ethernet devices (net/devres.cpp): freed, and unregistered first, when the driver detaches. */
struct net_device *devm_alloc_etherdev_mqs(struct device *dev, int sizeof_priv, unsigned int txqs,
					   unsigned int rxqs);
int devm_register_netdev(struct device *dev, struct net_device *ndev);
