// PHYs from firmware nodes: the identifier a node's compatible carries,
// creating the PHY from it (or from what the bus answers) and
// registering it with the node's interrupt, turn-around quirk and reset
// timing.
#include <zelvo/of_mdio.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fwnode.h>
#include <zelvo/phy.h>
#include <zelvo/property.h>
#include <zelvo/sprintf.h>

int fwnode_get_phy_id(struct fwnode_handle *fwnode, u32 *phy_id)
{
	unsigned int upper, lower;
	const char *cp;
	int ret;

	ret = fwnode_property_read_string(fwnode, "compatible", &cp);
	if (ret)
		return ret;
	if (sscanf(cp, "ethernet-phy-id%4x.%4x", &upper, &lower) != 2)
		return -EINVAL;
	*phy_id = ((upper & 0xffff) << 16) | (lower & 0xffff);
	return 0;
}

// Time stampers are accepted in the tree, but none can be registered
// here: a well-formed reference is checked and let go.
static int fwnode_check_mii_timestamper(struct fwnode_handle *fwnode)
{
	struct fwnode_reference_args arg;
	int err = fwnode_property_get_reference_args(fwnode, "timestamper", nullptr, 1, 0, &arg);

	if (err == -ENOENT)
		return 0;
	if (err)
		return err;
	fwnode_handle_put(arg.fwnode);
	return arg.nargs == 1 ? 0 : -EINVAL;
}

int fwnode_mdiobus_phy_device_register(struct mii_bus *mdio, struct phy_device *phy, struct fwnode_handle *child,
				       u32 addr)
{
	int rc = fwnode_irq_get(child, 0);

	// An interrupt provider that never comes leaves the PHY polled.
	if (rc == -EPROBE_DEFER)
		rc = driver_deferred_probe_check_state(&phy->mdio.dev);
	if (rc == -EPROBE_DEFER)
		return rc;
	if (rc > 0) {
		phy->irq = rc;
		mdio->irq[addr] = rc;
	} else {
		phy->irq = mdio->irq[addr];
	}
	if (fwnode_property_read_bool(child, "broken-turn-around"))
		mdio->phy_ignore_ta_mask |= 1u << addr;
	fwnode_property_read_u32(child, "reset-assert-us", &phy->mdio.reset_assert_delay);
	fwnode_property_read_u32(child, "reset-deassert-us", &phy->mdio.reset_deassert_delay);

	// The node is the device's, released with it.
	device_set_node(&phy->mdio.dev, fwnode_handle_get(child));
	rc = phy_device_register(phy);
	if (rc) {
		device_set_node(&phy->mdio.dev, nullptr);
		fwnode_handle_put(child);
	}
	return rc;
}

int fwnode_mdiobus_register_phy(struct mii_bus *bus, struct fwnode_handle *child, u32 addr)
{
	bool is_c45 = fwnode_property_match_string(child, "compatible", "ethernet-phy-ieee802.3-c45") >= 0;
	struct phy_device *phy;
	u32 phy_id;
	int rc;

	rc = fwnode_check_mii_timestamper(child);
	if (rc)
		return rc;
	// A named identifier needs no bus read: the PHY exists even when silent.
	if (is_c45 || fwnode_get_phy_id(child, &phy_id))
		phy = get_phy_device(bus, (int)addr, is_c45);
	else
		phy = phy_device_create(bus, (int)addr, phy_id, false, nullptr);
	if (IS_ERR(phy))
		return (int)PTR_ERR(phy);
	rc = fwnode_mdiobus_phy_device_register(bus, phy, child, addr);
	if (rc) {
		phy_device_free(phy);
		return rc;
	}
	phy->psec = nullptr;
	return 0;
}
