// Fixed links: the emulated MDIO bus "fixed-0" started at boot, whose
// pseudo PHYs answer register reads from the emulated register file of
// their fixed status, the link forced down by the controller, taken from
// a "link" GPIO or updated by a driver's callback; registration of such
// PHYs at the lowest free address, and their removal.
#include <zelvo/phy_fixed.h>
#include <zelvo/phy.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

struct fixed_mdio_bus {
	struct mii_bus *mii_bus;
	/* The records, in creation order. */
	struct list_head phys;
};

struct fixed_phy {
	int addr;
	struct phy_device *phydev;
	struct fixed_phy_status status;
	bool no_carrier;
	int (*link_update)(struct net_device *, struct fixed_phy_status *);
	struct list_head node;
	struct gpio_desc *link_gpiod;
};

static struct platform_device *fixed_pdev;
static struct fixed_mdio_bus platform_fmb = {
	.mii_bus = nullptr,
	.phys = LIST_HEAD_INIT(platform_fmb.phys),
};
// The record list: reads under the bus lock, additions and removals from
// probe and removal paths. Reads may sleep on a GPIO, so a mutex, taken
// inside the bus lock and never around it.
static DEFINE_MUTEX(fixed_phys_lock);
static DEFINE_IDA(phy_fixed_ida);

// The record at the address, with fixed_phys_lock held; null when none.
static struct fixed_phy *fixed_phy_at(int addr)
{
	struct fixed_phy *fp;

	list_for_each_entry(fp, &platform_fmb.phys, node)
		if (fp->addr == addr)
			return fp;
	return nullptr;
}

// A forced-off carrier wins over the line.
static void fixed_phy_update(struct fixed_phy *fp)
{
	if (!fp->no_carrier && fp->link_gpiod)
		fp->status.link = !!gpiod_get_value_cansleep(fp->link_gpiod);
}

static int fixed_mdio_read(struct mii_bus *, int phy_addr, int reg_num)
{
	struct fixed_phy_status state;
	struct fixed_phy *fp;

	mutex_lock(&fixed_phys_lock);
	fp = fixed_phy_at(phy_addr);
	if (!fp) {
		mutex_unlock(&fixed_phys_lock);
		return 0xffff;
	}
	fp->status.link = !fp->no_carrier;
	if (fp->link_update)
		fp->link_update(fp->phydev->attached_dev, &fp->status);
	fixed_phy_update(fp);
	state = fp->status;
	mutex_unlock(&fixed_phys_lock);
	return swphy_read_reg(reg_num, &state);
}

// Nothing to configure: writes are accepted and forgotten.
static int fixed_mdio_write(struct mii_bus *, int, int, u16) { return 0; }

// Both the PHY and its bus must be the fixed ones.
static struct fixed_phy *fixed_phy_of(struct phy_device *phydev)
{
	if (!phydev || !phydev->mdio.bus || phydev->mdio.bus != platform_fmb.mii_bus)
		return nullptr;
	return fixed_phy_at(phydev->mdio.addr);
}

int fixed_phy_change_carrier(struct net_device *dev, bool new_carrier)
{
	struct fixed_phy *fp;
	int ret = -EINVAL;

	mutex_lock(&fixed_phys_lock);
	fp = fixed_phy_of(dev->phydev);
	if (fp) {
		fp->no_carrier = !new_carrier;
		ret = 0;
	}
	mutex_unlock(&fixed_phys_lock);
	return ret;
}

int fixed_phy_set_link_update(struct phy_device *phydev, int (*link_update)(struct net_device *, struct fixed_phy_status *))
{
	struct fixed_phy *fp;
	int ret = -ENOENT;

	if (!phydev || !phydev->mdio.bus || phydev->mdio.bus != platform_fmb.mii_bus)
		return -EINVAL;
	mutex_lock(&fixed_phys_lock);
	fp = fixed_phy_at(phydev->mdio.addr);
	if (fp) {
		fp->link_update = link_update;
		fp->phydev = phydev;
		ret = 0;
	}
	mutex_unlock(&fixed_phys_lock);
	return ret;
}

static int fixed_phy_add_gpiod(unsigned int irq, int phy_addr, const struct fixed_phy_status *status,
			       struct gpio_desc *gpiod)
{
	struct fixed_phy *fp;
	int ret;

	ret = swphy_validate_state(status);
	if (ret < 0)
		return ret;
	fp = (struct fixed_phy *)kzalloc(sizeof(*fp), GFP_KERNEL);
	if (!fp)
		return -ENOMEM;
	if ((int)irq != PHY_POLL && platform_fmb.mii_bus)
		platform_fmb.mii_bus->irq[phy_addr] = (int)irq;
	fp->addr = phy_addr;
	fp->status = *status;
	fp->link_gpiod = gpiod;
	fixed_phy_update(fp);
	mutex_lock(&fixed_phys_lock);
	list_add_tail(&fp->node, &platform_fmb.phys);
	mutex_unlock(&fixed_phys_lock);
	return 0;
}

int fixed_phy_add(unsigned int irq, int phy_addr, const struct fixed_phy_status *status)
{
	return fixed_phy_add_gpiod(irq, phy_addr, status, nullptr);
}

// Deletes the record at the address with its line and frees the address.
static void fixed_phy_del(int phy_addr)
{
	struct fixed_phy *fp;

	mutex_lock(&fixed_phys_lock);
	fp = fixed_phy_at(phy_addr);
	if (fp)
		list_del(&fp->node);
	mutex_unlock(&fixed_phys_lock);
	if (!fp)
		return;
	if (fp->link_gpiod)
		gpiod_put(fp->link_gpiod);
	kfree(fp);
	ida_free(&phy_fixed_ida, (unsigned int)phy_addr);
}

// The "link" line of the node's "fixed-link" child: null without one (or
// after another error, logged), an error pointer to wait for its chip.
static struct gpio_desc *fixed_phy_get_gpiod(struct device_node *np)
{
	struct device_node *fixed_link_node;
	struct gpio_desc *gpiod;

	if (!np)
		return nullptr;
	fixed_link_node = of_get_child_by_name(np, "fixed-link");
	if (!fixed_link_node)
		return nullptr;
	gpiod = fwnode_gpiod_get_index(of_fwnode_handle(fixed_link_node), "link", 0, GPIOD_INPUT, "mdio");
	if (IS_ERR(gpiod) && PTR_ERR(gpiod) != -EPROBE_DEFER) {
		if (PTR_ERR(gpiod) != -ENOENT)
			pr_err("error getting GPIO for fixed link %pOF, proceed without\n", fixed_link_node);
		gpiod = nullptr;
	}
	of_node_put(fixed_link_node);
	return gpiod;
}

static struct phy_device *__fixed_phy_register(unsigned int irq, const struct fixed_phy_status *status,
					       struct device_node *np, struct gpio_desc *gpiod)
{
	struct mii_bus *bus = platform_fmb.mii_bus;
	bool own_gpiod = false;
	struct phy_device *phy;
	int phy_addr, ret;

	if (!bus || bus->state != MDIOBUS_REGISTERED)
		return (struct phy_device *)ERR_PTR(-EPROBE_DEFER);
	if (!gpiod) {
		gpiod = fixed_phy_get_gpiod(np);
		if (IS_ERR(gpiod))
			return (struct phy_device *)gpiod;
		own_gpiod = gpiod;
	}

	phy_addr = ida_alloc_max(&phy_fixed_ida, PHY_MAX_ADDR - 1, GFP_KERNEL);
	if (phy_addr < 0) {
		ret = phy_addr;
		goto err_gpiod;
	}
	ret = fixed_phy_add_gpiod(irq, phy_addr, status, gpiod);
	if (ret < 0) {
		ida_free(&phy_fixed_ida, (unsigned int)phy_addr);
		goto err_gpiod;
	}

	// The emulated identifier is 0: no driver takes it until attachment.
	phy = get_phy_device(bus, phy_addr, false);
	if (IS_ERR(phy)) {
		fixed_phy_del(phy_addr);
		return (struct phy_device *)ERR_PTR(-EINVAL);
	}
	phy->link = status->link;
	if (status->link) {
		phy->speed = status->speed;
		phy->duplex = status->duplex;
		phy->pause = status->pause;
		phy->asym_pause = status->asym_pause;
	}
	// The node is the device's, released with it.
	if (np)
		device_set_node(&phy->mdio.dev, fwnode_handle_get(of_fwnode_handle(np)));
	phy->is_pseudo_fixed_link = true;

	linkmode_set_bit(ETH_LINK_MODE_10baseT_Half, phy->supported);
	linkmode_set_bit(ETH_LINK_MODE_10baseT_Full, phy->supported);
	if (phy->speed == 100 || phy->speed == 1000) {
		linkmode_set_bit(ETH_LINK_MODE_100baseT_Half, phy->supported);
		linkmode_set_bit(ETH_LINK_MODE_100baseT_Full, phy->supported);
	}
	if (phy->speed == 1000) {
		linkmode_set_bit(ETH_LINK_MODE_1000baseT_Half, phy->supported);
		linkmode_set_bit(ETH_LINK_MODE_1000baseT_Full, phy->supported);
	}
	phy_advertise_supported(phy);

	ret = phy_device_register(phy);
	if (ret) {
		phy_device_free(phy);
		fixed_phy_del(phy_addr);
		return (struct phy_device *)ERR_PTR(ret);
	}
	return phy;

err_gpiod:
	if (own_gpiod)
		gpiod_put(gpiod);
	return (struct phy_device *)ERR_PTR(ret);
}

struct phy_device *fixed_phy_register(unsigned int irq, const struct fixed_phy_status *status, struct device_node *np)
{
	return __fixed_phy_register(irq, status, np, nullptr);
}

struct phy_device *fixed_phy_register_with_gpiod(unsigned int irq, const struct fixed_phy_status *status,
						 struct gpio_desc *gpiod)
{
	return __fixed_phy_register(irq, status, nullptr, gpiod);
}

void fixed_phy_unregister(struct phy_device *phy)
{
	phy_device_remove(phy);
	fixed_phy_del(phy->mdio.addr);
}

/* Start-up. */

int fixed_mdio_bus_init(void)
{
	struct fixed_mdio_bus *fmb = &platform_fmb;
	int ret;

	fixed_pdev = platform_device_register_simple("Fixed MDIO bus", 0, nullptr, 0);
	if (IS_ERR(fixed_pdev))
		return (int)PTR_ERR(fixed_pdev);
	fmb->mii_bus = mdiobus_alloc();
	if (!fmb->mii_bus) {
		ret = -ENOMEM;
		goto err_pdev;
	}
	strscpy(fmb->mii_bus->id, "fixed-0", MII_BUS_ID_SIZE);
	fmb->mii_bus->name = "Fixed MDIO Bus";
	fmb->mii_bus->priv = fmb;
	fmb->mii_bus->parent = &fixed_pdev->dev;
	fmb->mii_bus->read = fixed_mdio_read;
	fmb->mii_bus->write = fixed_mdio_write;
	// Only registered fixed links live here: nothing to scan.
	fmb->mii_bus->phy_mask = ~0u;
	ret = mdiobus_register(fmb->mii_bus);
	if (ret)
		goto err_bus;
	return 0;

err_bus:
	mdiobus_free(fmb->mii_bus);
	fmb->mii_bus = nullptr;
err_pdev:
	platform_device_unregister(fixed_pdev);
	fixed_pdev = nullptr;
	return ret;
}
device_initcall(fixed_mdio_bus_init);
