// MDIO buses from the device tree: the bus registered with its reset
// timing and without the automatic scan, a PHY or plain MDIO device for
// every child at its "reg" (PHY packages included), then a scan for the
// children that give no usable address; the lookups from a node to its
// device, the connect helpers of controllers, and fixed links described
// by a "fixed-link" child, the old five-cell property or in-band status.
#include <zelvo/of_mdio.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mdio.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/of_net.h>
#include <zelvo/phy.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/string.h>

// Older trees name PHYs by their part; they are PHYs all the same.
static const struct of_device_id whitelist_phys[] = {
	{.name = "", .type = "", .compatible = "brcm,40nm-ephy", .data = nullptr},
	{.name = "", .type = "", .compatible = "broadcom,bcm5241", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88E1111", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88e1116", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88e1118", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88e1145", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88e1149r", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88e1310", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88E1510", .data = nullptr},
	{.name = "", .type = "", .compatible = "marvell,88E1514", .data = nullptr},
	{.name = "", .type = "", .compatible = "moxa,moxart-rtl8201cp", .data = nullptr},
	{},
};

bool of_mdiobus_child_is_phy(struct device_node *child)
{
	u32 phy_id;

	if (fwnode_get_phy_id(of_fwnode_handle(child), &phy_id) != -EINVAL)
		return true;
	if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45"))
		return true;
	if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c22"))
		return true;
	if (of_match_node(whitelist_phys, child)) {
		pr_warn("[Firmware Warn]: %pOF: Whitelisted compatible string. Please remove\n", child);
		return true;
	}
	return !of_find_property(child, "compatible", nullptr);
}

int of_mdio_parse_addr(struct device *dev, const struct device_node *np)
{
	u32 addr;
	int ret = of_property_read_u32(np, "reg", &addr);

	if (ret < 0) {
		dev_err(dev, "%s has invalid PHY address\n", of_node_full_name(np));
		return ret;
	}
	if (addr >= PHY_MAX_ADDR) {
		dev_err(dev, "%s PHY address %i is too large\n", of_node_full_name(np), (int)addr);
		return -EINVAL;
	}
	return (int)addr;
}

int of_mdiobus_phy_device_register(struct mii_bus *mdio, struct phy_device *phy, struct device_node *child, u32 addr)
{
	return fwnode_mdiobus_phy_device_register(mdio, phy, of_fwnode_handle(child), addr);
}

static int of_mdiobus_register_phy(struct mii_bus *mdio, struct device_node *child, u32 addr)
{
	return fwnode_mdiobus_register_phy(mdio, of_fwnode_handle(child), addr);
}

// A child that is no PHY: a plain MDIO device, bound by its compatible.
static int of_mdiobus_register_device(struct mii_bus *mdio, struct device_node *child, u32 addr)
{
	struct fwnode_handle *fwnode = of_fwnode_handle(child);
	struct mdio_device *mdiodev;
	int rc;

	mdiodev = mdio_device_create(mdio, (int)addr);
	if (IS_ERR(mdiodev))
		return (int)PTR_ERR(mdiodev);
	device_set_node(&mdiodev->dev, fwnode_handle_get(fwnode));
	rc = mdio_device_register(mdiodev);
	if (rc) {
		device_set_node(&mdiodev->dev, nullptr);
		fwnode_handle_put(fwnode);
		mdio_device_free(mdiodev);
	}
	return rc;
}

// Registers every available child at its address; scanphys (null inside a
// package) learns of children without a usable one.
static int __of_mdiobus_parse_phys(struct mii_bus *mdio, struct device_node *np, bool *scanphys)
{
	struct device_node *child;
	int addr, rc = 0;

	for_each_available_child_of_node(np, child) {
		if (of_node_name_eq(child, "ethernet-phy-package")) {
			// A package without its base address is left out whole.
			if (!of_find_property(child, "reg", nullptr))
				continue;
			rc = __of_mdiobus_parse_phys(mdio, child, nullptr);
			if (rc && rc != -ENODEV)
				goto exit;
			continue;
		}
		addr = of_mdio_parse_addr(&mdio->dev, child);
		if (addr < 0) {
			if (scanphys)
				*scanphys = true;
			continue;
		}
		if (of_mdiobus_child_is_phy(child))
			rc = of_mdiobus_register_phy(mdio, child, (u32)addr);
		else
			rc = of_mdiobus_register_device(mdio, child, (u32)addr);
		if (rc == -ENODEV)
			dev_err(&mdio->dev, "MDIO device at address %d is missing.\n", addr);
		else if (rc)
			goto exit;
	}
	return 0;
exit:
	of_node_put(child);
	return rc;
}

// Tries each free address for the PHY children that name none.
static int of_mdiobus_scan_children(struct mii_bus *mdio, struct device_node *np)
{
	struct device_node *child;

	for_each_available_child_of_node(np, child) {
		if (of_find_property(child, "reg", nullptr) || of_node_name_eq(child, "ethernet-phy-package"))
			continue;
		for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
			if (mdiobus_is_registered_device(mdio, addr))
				continue;
			dev_info(&mdio->dev, "scan phy %pOFn at address %i\n", child, addr);
			if (!of_mdiobus_child_is_phy(child))
				continue;
			int rc = of_mdiobus_register_phy(mdio, child, (u32)addr);

			if (!rc)
				break;
			if (rc != -ENODEV) {
				of_node_put(child);
				return rc;
			}
		}
	}
	return 0;
}

int __of_mdiobus_register(struct mii_bus *mdio, struct device_node *np, struct module *owner)
{
	bool scanphys = false;
	int rc;

	if (!np)
		return __mdiobus_register(mdio, owner);
	if (!of_device_is_available(np))
		return -ENODEV;

	// The tree says where the devices are: no automatic scan.
	mdio->phy_mask = ~0u;
	device_set_node(&mdio->dev, of_fwnode_handle(np));
	mdio->reset_delay_us = 10;
	of_property_read_u32(np, "reset-delay-us", &mdio->reset_delay_us);
	mdio->reset_post_delay_us = 0;
	of_property_read_s32(np, "reset-post-delay-us", &mdio->reset_post_delay_us);

	rc = __mdiobus_register(mdio, owner);
	if (rc)
		return rc;
	rc = __of_mdiobus_parse_phys(mdio, np, &scanphys);
	if (!rc && scanphys)
		rc = of_mdiobus_scan_children(mdio, np);
	if (rc) {
		mdiobus_unregister(mdio);
		return rc;
	}
	return 0;
}

/* Lookups and connecting. */

struct mdio_device *of_mdio_find_device(struct device_node *np)
{
	return np ? fwnode_mdio_find_device(of_fwnode_handle(np)) : nullptr;
}

struct phy_device *of_phy_find_device(struct device_node *phy_np)
{
	return phy_np ? fwnode_phy_find_device(of_fwnode_handle(phy_np)) : nullptr;
}

struct phy_device *of_phy_connect(struct net_device *dev, struct device_node *phy_np, void (*hndlr)(struct net_device *),
				  u32 flags, phy_interface_t iface)
{
	struct phy_device *phy = of_phy_find_device(phy_np);
	int ret;

	if (!phy)
		return nullptr;
	phy->dev_flags |= flags;
	ret = phy_connect_direct(dev, phy, hndlr, iface);
	// The attachment holds its own reference.
	put_device(&phy->mdio.dev);
	return ret ? nullptr : phy;
}

struct phy_device *of_phy_get_and_connect(struct net_device *dev, struct device_node *np,
					  void (*hndlr)(struct net_device *))
{
	struct device_node *phy_np;
	struct phy_device *phy;
	phy_interface_t iface;

	if (of_get_phy_mode(np, &iface))
		return nullptr;
	if (of_phy_is_fixed_link(np)) {
		if (of_phy_register_fixed_link(np) < 0) {
			netdev_err(dev, "broken fixed-link specification\n");
			return nullptr;
		}
		// The fixed PHY carries the controller's own node.
		phy_np = of_node_get(np);
	} else {
		phy_np = of_parse_phandle(np, "phy-handle", 0);
		if (!phy_np)
			return nullptr;
	}
	phy = of_phy_connect(dev, phy_np, hndlr, 0, iface);
	of_node_put(phy_np);
	return phy;
}

/* Fixed links. */

// The old property: five cells, the first unused.
#define FIXED_LINK_PROP_LEN (5 * (int)sizeof(__be32))

bool of_phy_is_fixed_link(struct device_node *np)
{
	struct device_node *dn = of_get_child_by_name(np, "fixed-link");
	const char *managed;
	int len;

	if (dn) {
		of_node_put(dn);
		return true;
	}
	if (!of_property_read_string(np, "managed", &managed) && strcmp(managed, "auto"))
		return true;
	return of_get_property(np, "fixed-link", &len) && len == FIXED_LINK_PROP_LEN;
}

int of_phy_register_fixed_link(struct device_node *np)
{
	struct fixed_phy_status status = {};
	struct device_node *fixed_link_node;
	const __be32 *fixed_link_prop;
	struct phy_device *phy;
	const char *managed;
	u32 speed;
	int len;

	// In-band status: the link comes from the signalling, not from here.
	if (!of_property_read_string(np, "managed", &managed) && !strcmp(managed, "in-band-status"))
		goto register_phy;

	fixed_link_node = of_get_child_by_name(np, "fixed-link");
	if (fixed_link_node) {
		status.link = 1;
		status.duplex = of_property_read_bool(fixed_link_node, "full-duplex");
		if (of_property_read_u32(fixed_link_node, "speed", &speed)) {
			of_node_put(fixed_link_node);
			return -EINVAL;
		}
		status.speed = (int)speed;
		status.pause = of_property_read_bool(fixed_link_node, "pause");
		status.asym_pause = of_property_read_bool(fixed_link_node, "asym-pause");
		of_node_put(fixed_link_node);
		goto register_phy;
	}

	fixed_link_prop = (const __be32 *)of_get_property(np, "fixed-link", &len);
	if (fixed_link_prop && len == FIXED_LINK_PROP_LEN) {
		status.link = 1;
		status.duplex = (int)be32_to_cpu(fixed_link_prop[1]);
		status.speed = (int)be32_to_cpu(fixed_link_prop[2]);
		status.pause = (int)be32_to_cpu(fixed_link_prop[3]);
		status.asym_pause = (int)be32_to_cpu(fixed_link_prop[4]);
		goto register_phy;
	}
	return -ENODEV;

register_phy:
	phy = fixed_phy_register((unsigned int)PHY_POLL, &status, np);
	return IS_ERR(phy) ? (int)PTR_ERR(phy) : 0;
}

void of_phy_deregister_fixed_link(struct device_node *np)
{
	struct phy_device *phydev = of_phy_find_device(np);

	if (!phydev)
		return;
	fixed_phy_unregister(phydev);
	// The lookup's reference, then the registration's.
	put_device(&phydev->mdio.dev);
	phy_device_free(phydev);
}
