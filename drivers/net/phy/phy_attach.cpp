// PHYs put to work: attaching a registered PHY to a network device (or
// standalone), binding a generic driver for the attachment when no real
// one took the PHY, the sysfs links both ways, connecting with the
// controller's link handler and the PHY's interrupt, detaching; hardware
// initialisation, suspend and resume; the attachment messages; PHY
// packages sharing state on their bus; the SFP cage behind a PHY; and the
// RGMII internal-delay lookup.
#include <zelvo/phy.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/sfp.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

/* The link-change notifier. */

static void phy_link_change(struct phy_device *phydev, bool up)
{
	struct net_device *netdev = phydev->attached_dev;

	// A standalone PHY, or one attached without a handler, tells nobody.
	if (netdev) {
		if (up)
			netif_carrier_on(netdev);
		else
			netif_carrier_off(netdev);
		if (phydev->adjust_link)
			phydev->adjust_link(netdev);
	}
	if (phydev->mii_ts && phydev->mii_ts->link_state)
		phydev->mii_ts->link_state(phydev->mii_ts, phydev);
}

/* "phy_standalone": present only while the PHY serves no network device. */

static ssize_t phy_standalone_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", !to_phy_device(dev)->attached_dev);
}
static struct device_attribute dev_attr_phy_standalone = __ATTR_RO(phy_standalone);

/* Hardware. */

int phy_init_hw(struct phy_device *phydev)
{
	int ret;

	phy_device_reset(phydev, 0);
	if (!phydev->drv)
		return 0;
	if (phydev->drv->soft_reset) {
		ret = phydev->drv->soft_reset(phydev);
		if (ret < 0)
			return ret;
		// A reset PHY is powered up.
		if (!ret)
			phydev->suspended = 0;
	}
	ret = phy_run_fixups(phydev);
	if (ret < 0)
		return ret;
	bitmap_zero(phydev->possible_interfaces, PHY_INTERFACE_MODE_MAX);
	if (phydev->drv->config_init) {
		ret = phydev->drv->config_init(phydev);
		if (ret < 0)
			return ret;
	}
	if (phydev->drv->config_intr) {
		ret = phydev->drv->config_intr(phydev);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int phy_suspend(struct phy_device *phydev)
{
	const struct phy_driver *phydrv = phydev->drv;
	struct net_device *netdev = phydev->attached_dev;
	struct ethtool_wolinfo wol = {};
	int ret;

	if (phydev->suspended)
		return 0;
	phy_ethtool_get_wol(phydev, &wol);
	phydev->wol_enabled = wol.wolopts || (netdev && netdev->wol_enabled);
	// A PHY that must wake the system stays powered.
	if (phydev->wol_enabled && !(phydrv && (phydrv->flags & PHY_ALWAYS_CALL_SUSPEND)))
		return -EBUSY;
	if (!phydrv || !phydrv->suspend)
		return 0;
	ret = phydrv->suspend(phydev);
	if (!ret)
		phydev->suspended = 1;
	return ret;
}

int __phy_resume(struct phy_device *phydev)
{
	int ret = 0;

	lockdep_assert_held_mutex(&phydev->lock);
	if (phydev->drv && phydev->drv->resume)
		ret = phydev->drv->resume(phydev);
	if (!ret)
		phydev->suspended = 0;
	return ret;
}

int phy_resume(struct phy_device *phydev)
{
	int ret;

	mutex_lock(&phydev->lock);
	ret = __phy_resume(phydev);
	mutex_unlock(&phydev->lock);
	return ret;
}

int phy_reset_after_clk_enable(struct phy_device *phydev)
{
	if (!phydev || !phydev->drv)
		return -ENODEV;
	if (!(phydev->drv->flags & PHY_RST_AFTER_CLK_EN))
		return 0;
	phy_device_reset(phydev, 1);
	phy_device_reset(phydev, 0);
	return 1;
}

/* Attachment. */

// The module of the network device's parent driver: a controller that
// owns the bus holds no extra reference on it.
static struct module *phy_netdev_owner(struct net_device *dev)
{
	if (dev && dev->dev.parent && dev->dev.parent->driver)
		return dev->dev.parent->driver->owner;
	return nullptr;
}

// Binds the generic driver the attachment uses: 0, or the probe's or the
// binding's error with nothing bound.
static int phy_bind_generic(struct phy_device *phydev)
{
	struct device *d = &phydev->mdio.dev;
	int err = d->driver->probe(d);

	if (!err) {
		err = device_bind_driver(d);
		if (err && d->driver->remove)
			d->driver->remove(d);
	}
	if (err)
		d->driver = nullptr;
	return err;
}

int phy_attach_direct(struct net_device *dev, struct phy_device *phydev, u32 flags, enum phy_interface_t interface)
{
	struct mii_bus *bus = phydev->mdio.bus;
	struct device *d = &phydev->mdio.dev;
	struct module *ndev_owner = phy_netdev_owner(dev);
	bool bus_ref = ndev_owner != bus->owner;
	struct module *drv_owner;
	bool using_genphy = false;
	int err;

	if (bus_ref && !try_module_get(bus->owner)) {
		phydev_err(phydev, "failed to get the bus module\n");
		return -EIO;
	}
	get_device(d);

	// No driver took the PHY: a generic one serves for the attachment.
	if (!d->driver) {
		d->driver = phydev->is_c45 ? &genphy_c45_driver.mdiodrv.driver : &genphy_driver.mdiodrv.driver;
		using_genphy = true;
	}
	drv_owner = d->driver->owner;
	if (!try_module_get(drv_owner)) {
		phydev_err(phydev, "failed to get the device driver module\n");
		err = -EIO;
		if (using_genphy)
			d->driver = nullptr;
		goto err_put_device;
	}
	if (using_genphy) {
		err = phy_bind_generic(phydev);
		if (err)
			goto err_module_put;
	}

	// The first attachment stays as it is: only this call's references go.
	if (phydev->attached_dev) {
		netdev_err(dev, "PHY already attached\n");
		err = -EBUSY;
		if (using_genphy)
			device_release_driver(d);
		goto err_module_put;
	}

	phydev->phy_link_change = phy_link_change;
	if (dev) {
		phydev->attached_dev = dev;
		dev->phydev = phydev;
		if (phydev->sfp_bus_attached)
			dev->sfp_bus = phydev->sfp_bus;
	}

	phydev->sysfs_links = 0;
	if (dev) {
		err = sysfs_create_link(&d->kobj, &dev->dev.kobj, "attached_dev");
		if (!err) {
			err = sysfs_create_link_nowarn(&dev->dev.kobj, &d->kobj, "phydev");
			if (err)
				netdev_err(dev, "could not add device link to %s err %d\n", dev_name(d), err);
			phydev->sysfs_links = 1;
		}
	} else if (sysfs_create_file(&d->kobj, &dev_attr_phy_standalone.attr)) {
		phydev_err(phydev, "error creating 'phy_standalone' sysfs entry\n");
	}

	phydev->dev_flags |= flags;
	phydev->interface = interface;
	phydev->state = PHY_READY;
	phydev->interrupts = 0;
	if (phydev->dev_flags & PHY_F_NO_IRQ)
		phydev->irq = PHY_POLL;
	if (!phy_drv_supports_irq(phydev->drv) && phy_interrupt_is_valid(phydev))
		phydev->irq = PHY_POLL;
	if (using_genphy)
		phydev->port = PORT_MII;

	// Down until the state machine reads a link.
	if (dev)
		netif_carrier_off(dev);

	err = phy_init_hw(phydev);
	if (err) {
		phy_detach(phydev);
		return err;
	}
	phy_resume(phydev);

	// A PHY on another controller's bus must stay while this device needs it.
	if (dev && bus->parent && dev->dev.parent && dev->dev.parent != bus->parent)
		phydev->devlink = device_link_add(dev->dev.parent, d, DL_STATELESS | DL_PM_RUNTIME);
	return 0;

err_module_put:
	module_put(drv_owner);
err_put_device:
	put_device(d);
	if (bus_ref)
		module_put(bus->owner);
	return err;
}

int phy_connect_direct(struct net_device *dev, struct phy_device *phydev, void (*handler)(struct net_device *),
		       enum phy_interface_t interface)
{
	int rc;

	if (!dev)
		return -EINVAL;
	rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
	if (rc)
		return rc;
	phydev->adjust_link = handler;
	if (phy_interrupt_is_valid(phydev))
		phy_request_interrupt(phydev);
	return 0;
}

// The PHY of that name on an MDIO bus, referenced, or null (a plain MDIO
// device of that name is no PHY).
static struct phy_device *phy_find_by_name(const char *bus_id)
{
	struct device *d = bus_find_device(&mdio_bus_type, nullptr, bus_id, device_match_name);

	if (d && !(to_mdio_device(d)->flags & MDIO_DEVICE_FLAG_PHY)) {
		put_device(d);
		d = nullptr;
	}
	if (!d)
		pr_err("libphy: PHY %s not found\n", bus_id);
	return d ? to_phy_device(d) : nullptr;
}

// Runs op on the PHY of that name for the device: the PHY, or an error pointer.
template <typename Op> static struct phy_device *phy_by_name_for(struct net_device *dev, const char *bus_id, Op &&op)
{
	struct phy_device *phydev;
	int rc;

	if (!dev)
		return (struct phy_device *)ERR_PTR(-EINVAL);
	phydev = phy_find_by_name(bus_id);
	if (!phydev)
		return (struct phy_device *)ERR_PTR(-ENODEV);
	rc = op(phydev);
	put_device(&phydev->mdio.dev);
	return rc ? (struct phy_device *)ERR_PTR(rc) : phydev;
}

struct phy_device *phy_attach(struct net_device *dev, const char *bus_id, enum phy_interface_t interface)
{
	return phy_by_name_for(dev, bus_id, [&](struct phy_device *phydev) {
		return phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
	});
}

struct phy_device *phy_connect(struct net_device *dev, const char *bus_id, void (*handler)(struct net_device *),
			       enum phy_interface_t interface)
{
	return phy_by_name_for(dev, bus_id,
			       [&](struct phy_device *phydev) { return phy_connect_direct(dev, phydev, handler, interface); });
}

void phy_detach(struct phy_device *phydev)
{
	struct net_device *dev = phydev->attached_dev;
	struct module *ndev_owner = phy_netdev_owner(dev);
	struct mii_bus *bus = phydev->mdio.bus;
	struct device *d = &phydev->mdio.dev;

	if (phydev->devlink) {
		device_link_del(phydev->devlink);
		phydev->devlink = nullptr;
	}
	if (phydev->drv && phydev->drv->detach)
		phydev->drv->detach(phydev);

	if (phydev->sysfs_links) {
		if (dev)
			sysfs_remove_link(&dev->dev.kobj, "phydev");
		sysfs_remove_link(&d->kobj, "attached_dev");
	}
	if (!dev)
		sysfs_remove_file(&d->kobj, &dev_attr_phy_standalone.attr);

	phy_suspend(phydev);
	if (dev) {
		dev->phydev = nullptr;
		phydev->attached_dev = nullptr;
	}
	phydev->phylink = nullptr;

	// A generic driver served only this attachment: a real one may bind later.
	if (d->driver) {
		module_put(d->driver->owner);
		if (phy_driver_is_generic(phydev))
			device_release_driver(d);
	}

	phy_device_reset(phydev, 1);
	put_device(d);
	if (ndev_owner != bus->owner)
		module_put(bus->owner);
}

void phy_disconnect(struct phy_device *phydev)
{
	if (phy_is_started(phydev))
		phy_stop(phydev);
	if (phy_interrupt_is_valid(phydev))
		phy_free_interrupt(phydev);
	phydev->adjust_link = nullptr;
	phy_detach(phydev);
}

/* Messages. */

char *phy_attached_info_irq(struct phy_device *phydev)
{
	switch (phydev->irq) {
	case PHY_POLL:
		return kstrdup("POLL", GFP_KERNEL);
	case PHY_MAC_INTERRUPT:
		return kstrdup("MAC", GFP_KERNEL);
	default:
		return kasprintf(GFP_KERNEL, "%d", phydev->irq);
	}
}

void phy_attached_print(struct phy_device *phydev, const char *fmt, ...)
{
	const char *unbound = phydev->drv ? "" : "[unbound] ";
	char *irq_str = phy_attached_info_irq(phydev);
	const char *irq = irq_str ? irq_str : "-";

	if (!fmt) {
		phydev_info(phydev, "attached PHY driver %s(mii_bus:phy_addr=%s, irq=%s)\n", unbound,
			    phydev_name(phydev), irq);
	} else {
		struct va_format vaf;
		va_list ap;

		va_start(ap, fmt);
		vaf.fmt = fmt;
		vaf.va = &ap;
		phydev_info(phydev, "attached PHY driver %s(mii_bus:phy_addr=%s, irq=%s)%pV", unbound,
			    phydev_name(phydev), irq, &vaf);
		va_end(ap);
	}
	kfree(irq_str);
}

void phy_attached_info(struct phy_device *phydev) { phy_attached_print(phydev, nullptr); }

/* Packages. */

int phy_package_join(struct phy_device *phydev, int base_addr, size_t priv_size)
{
	struct mii_bus *bus = phydev->mdio.bus;
	struct phy_package_shared *shared;
	int ret = 0;

	if (base_addr < 0 || base_addr >= PHY_MAX_ADDR)
		return -EINVAL;
	mutex_lock(&bus->shared_lock);
	shared = bus->shared[base_addr];
	if (!shared) {
		shared = (struct phy_package_shared *)kzalloc(sizeof(*shared), GFP_KERNEL);
		if (!shared) {
			ret = -ENOMEM;
			goto out;
		}
		if (priv_size) {
			shared->priv = kzalloc(priv_size, GFP_KERNEL);
			if (!shared->priv) {
				kfree(shared);
				ret = -ENOMEM;
				goto out;
			}
			shared->priv_size = priv_size;
		}
		shared->base_addr = base_addr;
		refcount_set(&shared->refcnt, 1);
		bus->shared[base_addr] = shared;
	} else if (priv_size && priv_size != shared->priv_size) {
		// Size 0 asks for nothing and joins whatever is there.
		ret = -EINVAL;
		goto out;
	} else {
		refcount_inc(&shared->refcnt);
	}
	phydev->shared = shared;
out:
	mutex_unlock(&bus->shared_lock);
	return ret;
}

void phy_package_leave(struct phy_device *phydev)
{
	struct phy_package_shared *shared = phydev->shared;
	struct mii_bus *bus = phydev->mdio.bus;

	if (!shared)
		return;
	if (refcount_dec_and_mutex_lock(&shared->refcnt, &bus->shared_lock)) {
		bus->shared[shared->base_addr] = nullptr;
		mutex_unlock(&bus->shared_lock);
		of_node_put(shared->np);
		kfree(shared->priv);
		kfree(shared);
	}
	phydev->shared = nullptr;
}

int of_phy_package_join(struct phy_device *phydev, size_t priv_size)
{
	struct device_node *node = phydev->mdio.dev.of_node;
	struct device_node *package_node;
	u32 base_addr;
	int ret;

	if (!node)
		return -EINVAL;
	package_node = of_get_parent(node);
	if (!package_node)
		return -EINVAL;
	if (!of_node_name_eq(package_node, "ethernet-phy-package") ||
	    of_property_read_u32(package_node, "reg", &base_addr)) {
		ret = -EINVAL;
		goto out;
	}
	ret = phy_package_join(phydev, (int)base_addr, priv_size);
	if (ret)
		goto out;
	// The first member records the node; the record keeps that reference.
	if (!phydev->shared->np) {
		phydev->shared->np = package_node;
		return 0;
	}
out:
	of_node_put(package_node);
	return ret;
}

static void devm_phy_package_leave(struct device *, void *res) { phy_package_leave(*(struct phy_device **)res); }

// A join that the device's unbinding undoes.
template <typename Join> static int devm_phy_package_join_with(struct device *dev, struct phy_device *phydev, Join &&join)
{
	struct phy_device **ptr = (struct phy_device **)devres_alloc(devm_phy_package_leave, sizeof(*ptr), GFP_KERNEL);
	int ret;

	if (!ptr)
		return -ENOMEM;
	ret = join();
	if (ret) {
		devres_free(ptr);
		return ret;
	}
	*ptr = phydev;
	devres_add(dev, ptr);
	return 0;
}

int devm_phy_package_join(struct device *dev, struct phy_device *phydev, int base_addr, size_t priv_size)
{
	return devm_phy_package_join_with(dev, phydev, [&] { return phy_package_join(phydev, base_addr, priv_size); });
}

int devm_of_phy_package_join(struct device *dev, struct phy_device *phydev, size_t priv_size)
{
	return devm_phy_package_join_with(dev, phydev, [&] { return of_phy_package_join(phydev, priv_size); });
}

/* The SFP cage behind a PHY. */

int phy_sfp_probe(struct phy_device *phydev, const struct sfp_upstream_table *ops)
{
	struct fwnode_handle *fwnode = phydev->mdio.dev.fwnode;
	struct sfp_bus *bus;
	int ret;

	if (!fwnode)
		return 0;
	bus = sfp_bus_find_fwnode(fwnode);
	if (IS_ERR(bus))
		return (int)PTR_ERR(bus);
	phydev->sfp_bus = bus;
	ret = sfp_bus_add_upstream(bus, phydev, ops);
	sfp_bus_put(bus);
	return ret;
}

void phy_sfp_attach(void *upstream, struct sfp_bus *bus)
{
	struct phy_device *phydev = (struct phy_device *)upstream;

	if (phydev->attached_dev)
		phydev->attached_dev->sfp_bus = bus;
	phydev->sfp_bus_attached = true;
}

void phy_sfp_detach(void *upstream, struct sfp_bus *)
{
	struct phy_device *phydev = (struct phy_device *)upstream;

	if (phydev->attached_dev)
		phydev->attached_dev->sfp_bus = nullptr;
	phydev->sfp_bus_attached = false;
}

/* RGMII delays. */

s32 phy_get_internal_delay(struct phy_device *phydev, struct device *dev, const int *delay_values, int size,
			   bool is_rx)
{
	u32 delay;
	int ret;

	ret = device_property_read_u32(dev, is_rx ? "rx-internal-delay-ps" : "tx-internal-delay-ps", &delay);
	if (ret && size == 0) {
		// Without a table the interface mode says whether the PHY delays.
		if (phydev->interface == PHY_INTERFACE_MODE_RGMII_ID)
			return 1;
		if (is_rx)
			return phydev->interface == PHY_INTERFACE_MODE_RGMII_RXID;
		return phydev->interface == PHY_INTERFACE_MODE_RGMII_TXID;
	}
	if (ret)
		return ret;
	if (size == 0)
		return (s32)delay;

	if ((s64)delay < delay_values[0] || (s64)delay > delay_values[size - 1]) {
		phydev_err(phydev, "Delay %d is out of range\n", (int)delay);
		return -EINVAL;
	}
	if ((int)delay == delay_values[0])
		return 0;
	for (int i = 1; i < size; i++) {
		if ((int)delay == delay_values[i])
			return i;
		// Between two entries: the nearer, the higher one on a tie.
		if ((int)delay > delay_values[i - 1] && (int)delay < delay_values[i]) {
			if ((int)delay - delay_values[i - 1] < delay_values[i] - (int)delay)
				return i - 1;
			return i;
		}
	}
	phydev_err(phydev, "error finding internal delay index for %d\n", (int)delay);
	return -EINVAL;
}
