/*
 * A network device's station address and PHY interface mode as the board
 * describes them (net/core/of_net.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct device_node;
struct fwnode_handle;
struct net_device;

/* The PHY interface modes, in the PHY library's numbering. */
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

/* The mode's name ("" for not applicable). */
const char *phy_modes(enum phy_interface_t mode);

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
