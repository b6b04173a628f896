// Station addresses and PHY modes from the board description: device-tree
// properties, firmware-node properties and nvmem cells.
#include <zelvo/of_net.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/nvmem-consumer.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Turns board description entries into a phy_interface_t value or a six-byte station address. The
// device-tree path tries three property names in order, then an nvmem cell, and writes the address
// it settles on back into the node; the firmware-node path reads the same three names and changes
// nothing. The ethdev variants collect the address in a local buffer and pass it to dev_addr_mod
// only on success, so a failed lookup leaves the net_device as it was.
int of_get_phy_mode(struct device_node *np, phy_interface_t *interface)
{
	const char *pm;
	int err;

	*interface = PHY_INTERFACE_MODE_NA;
	err = of_property_read_string(np, "phy-mode", &pm);
	if (err < 0)
		err = of_property_read_string(np, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	// The table index itself becomes the enum value, so phy_mode_names must keep the order of
	// phy_interface_t. A string that matches no entry leaves PHY_INTERFACE_MODE_NA in place.
	for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++) {
		if (!strcasecmp(pm, phy_mode_names[i])) {
			*interface = (phy_interface_t)i;
			return 0;
		}
	}
	return -ENODEV;
}

static int of_get_mac_addr(struct device_node *np, const char *name, u8 *addr)
{
	int len;
	struct property *pp = of_find_property(np, name, &len);

	// The length is tested before the bytes, so a short property is not read past its end. An
	// all-zero or multicast address is refused too, and the caller goes on to its next name.
	if (pp && len == ETH_ADDR_LEN && is_valid_ether_addr((const u8 *)pp->value)) {
		memcpy(addr, pp->value, ETH_ADDR_LEN);
		return 0;
	}
	return -ENODEV;
}

// The cell's bytes must be one valid station address.
static int mac_from_nvmem_cell(struct nvmem_cell *cell, u8 *addr)
{
	size_t len = 0;
	void *mac;

	// Callers pass the lookup result in unchecked, so its error pointer is turned into an errno
	// here.
	if (IS_ERR(cell))
		return (int)PTR_ERR(cell);
	mac = nvmem_cell_read(cell, &len);
	// The read returned a separate buffer, so the cell can go before the result is examined, on
	// failure as well.
	nvmem_cell_put(cell);
	if (IS_ERR(mac))
		return (int)PTR_ERR(mac);
	if (len != ETH_ADDR_LEN || !is_valid_ether_addr((const u8 *)mac)) {
		kfree(mac);
		return -EINVAL;
	}
	memcpy(addr, mac, ETH_ADDR_LEN);
	kfree(mac);
	return 0;
}

int of_get_mac_address_nvmem(struct device_node *np, u8 *addr)
{
	struct platform_device *pdev = of_find_device_by_node(np);
	int ret;

	// The lookup takes no reference: there is none to give back.
	if (pdev) {
		ret = mac_from_nvmem_cell(nvmem_cell_get(&pdev->dev, "mac-address"), addr);
		return ret;
	}
	return mac_from_nvmem_cell(of_nvmem_cell_get(np, "mac-address"), addr);
}

int of_get_mac_address(struct device_node *np, u8 *addr)
{
	struct property *prop;
	int ret;

	if (!np)
		return -ENODEV;
	ret = of_get_mac_addr(np, "mac-address", addr);
	if (ret)
		ret = of_get_mac_addr(np, "local-mac-address", addr);
	if (ret)
		ret = of_get_mac_addr(np, "address", addr);
	if (ret) {
		ret = of_get_mac_address_nvmem(np, addr);
		if (ret)
			return ret;
	}

	// Record the address in use in the node, for later readers and user space.
	prop = (struct property *)kzalloc(sizeof(*prop), GFP_KERNEL);
	if (!prop)
		return -ENOMEM;
	prop->name = (char *)"mac-address";
	prop->length = ETH_ADDR_LEN;
	// The property outlives addr, which is a stack buffer in of_get_ethdev_address, so it needs
	// its own copy.
	prop->value = kmemdup(addr, ETH_ADDR_LEN, GFP_KERNEL);
	// Once the update succeeds the node owns prop and its value; until then both are freed here.
	if (!prop->value || of_update_property(np, prop)) {
		kfree(prop->value);
		kfree(prop);
		return -ENOMEM;
	}
	return 0;
}

int of_get_ethdev_address(struct device_node *np, struct net_device *dev)
{
	u8 addr[ETH_ADDR_LEN];
	int ret = of_get_mac_address(np, addr);

	if (!ret)
		dev_addr_mod(dev, 0, addr, ETH_ADDR_LEN);
	return ret;
}

// Reads straight into addr, so its contents count only when zero is returned.
static int fwnode_get_mac_addr(struct fwnode_handle *fwnode, const char *name, u8 *addr)
{
	int ret = fwnode_property_read_u8_array(fwnode, name, addr, ETH_ADDR_LEN);

	if (ret)
		return ret;
	return is_valid_ether_addr(addr) ? 0 : -EINVAL;
}

int fwnode_get_mac_address(struct fwnode_handle *fwnode, u8 *addr)
{
	if (!fwnode_get_mac_addr(fwnode, "mac-address", addr) ||
	    !fwnode_get_mac_addr(fwnode, "local-mac-address", addr) ||
	    !fwnode_get_mac_addr(fwnode, "address", addr))
		return 0;
	return -ENOENT;
}

int device_get_mac_address(struct device *dev, u8 *addr) { return fwnode_get_mac_address(__dev_fwnode(dev), addr); }

int device_get_ethdev_address(struct device *dev, struct net_device *netdev)
{
	u8 addr[ETH_ADDR_LEN];
	int ret = device_get_mac_address(dev, addr);

	if (!ret)
		dev_addr_mod(netdev, 0, addr, ETH_ADDR_LEN);
	return ret;
}

// The platform has no address source of its own beyond the tree.
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr)
{
	return of_get_mac_address(dev->of_node, mac_addr) ? -ENODEV : 0;
}

int platform_get_ethdev_address(struct device *dev, struct net_device *netdev)
{
	u8 addr[ETH_ADDR_LEN];
	int ret = eth_platform_get_mac_address(dev, addr);

	if (!ret)
		dev_addr_mod(netdev, 0, addr, ETH_ADDR_LEN);
	return ret;
}
