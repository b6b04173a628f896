// Devices on MDIO buses and the drivers of those that are not PHYs: the
// device record with its reset line, the bus-level probe and remove that
// release and assert it, the board table of devices a bus creates when
// it registers, and buses owned by a controller's device.
#include <zelvo/mdio.h>
#include <zelvo/mii_bus.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/of_mdio.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

static void mdio_device_release(struct device *dev)
{
	fwnode_handle_put(dev->fwnode);
	kfree(to_mdio_device(dev));
}

int mdio_device_bus_match(struct device *dev, const struct device_driver *drv)
{
	struct mdio_device *mdiodev = to_mdio_device(dev);
	const struct mdio_driver_common *mdiodrv = to_mdio_common_driver(drv);

	if (mdiodrv->flags & MDIO_DEVICE_IS_PHY)
		return 0;
	return strcmp(mdiodev->modalias, drv->name) == 0;
}

struct mdio_device *mdio_device_create(struct mii_bus *bus, int addr)
{
	struct mdio_device *mdiodev = (struct mdio_device *)kzalloc(sizeof(*mdiodev), GFP_KERNEL);

	if (!mdiodev)
		return (struct mdio_device *)ERR_PTR(-ENOMEM);
	mdiodev->dev.release = mdio_device_release;
	mdiodev->dev.parent = &bus->dev;
	mdiodev->dev.bus = &mdio_bus_type;
	mdiodev->device_free = mdio_device_free;
	mdiodev->device_remove = mdio_device_remove;
	mdiodev->bus = bus;
	mdiodev->addr = addr;
	device_initialize(&mdiodev->dev);
	if (dev_set_name(&mdiodev->dev, PHY_ID_FMT, bus->id, addr)) {
		put_device(&mdiodev->dev);
		return (struct mdio_device *)ERR_PTR(-ENOMEM);
	}
	return mdiodev;
}

int mdio_device_register(struct mdio_device *mdiodev)
{
	int err = mdiobus_register_device(mdiodev);

	if (err)
		return err;
	err = device_add(&mdiodev->dev);
	if (err) {
		pr_err("libphy: MDIO %d failed to add\n", mdiodev->addr);
		mdiobus_unregister_device(mdiodev);
		return err;
	}
	return 0;
}

void mdio_device_remove(struct mdio_device *mdiodev)
{
	device_del(&mdiodev->dev);
	mdiobus_unregister_device(mdiodev);
}

void mdio_device_free(struct mdio_device *mdiodev) { put_device(&mdiodev->dev); }

// The line is driven even when it is already at value: the delay is the
// device's requirement after each edge the caller asks for.
void mdio_device_reset(struct mdio_device *mdiodev, int value)
{
	unsigned int d;

	if (!mdiodev->reset_gpio && !mdiodev->reset_ctrl)
		return;
	if (mdiodev->reset_gpio)
		gpiod_set_value_cansleep(mdiodev->reset_gpio, value);
	d = value ? mdiodev->reset_assert_delay : mdiodev->reset_deassert_delay;
	mdio_wait_us(d);
}

/* The bus-level operations of MDIO drivers. */

static int mdio_probe(struct device *dev)
{
	struct mdio_device *mdiodev = to_mdio_device(dev);
	struct mdio_driver *mdiodrv = to_mdio_driver(dev->driver);
	int err = 0;

	mdio_device_reset(mdiodev, 0);
	if (mdiodrv->probe) {
		err = mdiodrv->probe(mdiodev);
		if (err)
			mdio_device_reset(mdiodev, 1);
	}
	return err;
}

static void mdio_remove(struct device *dev)
{
	struct mdio_device *mdiodev = to_mdio_device(dev);
	struct mdio_driver *mdiodrv = to_mdio_driver(dev->driver);

	if (mdiodrv->remove)
		mdiodrv->remove(mdiodev);
	mdio_device_reset(mdiodev, 1);
}

static void mdio_shutdown(struct device *dev)
{
	struct mdio_device *mdiodev = to_mdio_device(dev);
	struct mdio_driver *mdiodrv = to_mdio_driver(dev->driver);

	if (mdiodrv->shutdown)
		mdiodrv->shutdown(mdiodev);
}

int mdio_driver_register(struct mdio_driver *drv)
{
	struct mdio_driver_common *mdiodrv = &drv->mdiodrv;
	int retval;

	mdiodrv->driver.bus = &mdio_bus_type;
	mdiodrv->driver.probe = mdio_probe;
	mdiodrv->driver.remove = mdio_remove;
	mdiodrv->driver.shutdown = mdio_shutdown;
	retval = driver_register(&mdiodrv->driver);
	if (retval) {
		pr_err("libphy: %s: Error %d in registering driver\n", mdiodrv->driver.name, retval);
		return retval;
	}
	return 0;
}

void mdio_driver_unregister(struct mdio_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }

/* The board table. */

struct mdio_board_entry {
	struct list_head list;
	struct mdio_board_info board_info;
};

static LIST_HEAD(mdio_board_list);
static DEFINE_MUTEX(mdio_board_lock);

int mdiobus_register_board_info(const struct mdio_board_info *info, unsigned int n)
{
	struct mdio_board_entry *be;

	if (n && sizeof(*be) > (size_t)-1 / n)
		return -ENOMEM;
	be = (struct mdio_board_entry *)kcalloc(n, sizeof(*be), GFP_KERNEL);
	if (!be)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++, be++, info++) {
		be->board_info = *info;
		mutex_lock(&mdio_board_lock);
		list_add_tail(&be->list, &mdio_board_list);
		mutex_unlock(&mdio_board_lock);
	}
	return 0;
}

// Records are never removed, so the walk may drop the lock around each
// callback, which registers devices and takes their locks.
void mdiobus_setup_mdiodev_from_board_info(struct mii_bus *bus,
					   int (*cb)(struct mii_bus *bus, struct mdio_board_info *bi))
{
	struct mdio_board_entry *be;

	mutex_lock(&mdio_board_lock);
	list_for_each_entry(be, &mdio_board_list, list) {
		struct mdio_board_info *bi = &be->board_info;

		if (!bi->bus_id || strcmp(bus->id, bi->bus_id))
			continue;
		mutex_unlock(&mdio_board_lock);
		cb(bus, bi);
		mutex_lock(&mdio_board_lock);
	}
	mutex_unlock(&mdio_board_lock);
}

/* Buses owned by a device. */

struct mdiobus_devres {
	struct mii_bus *mii;
};

static void devm_mdiobus_free(struct device *dev, void *this_)
{
	struct mdiobus_devres *dr = (struct mdiobus_devres *)this_;

	mdiobus_free(dr->mii);
}

struct mii_bus *devm_mdiobus_alloc_size(struct device *dev, int sizeof_priv)
{
	struct mdiobus_devres *dr = (struct mdiobus_devres *)devres_alloc(devm_mdiobus_free, sizeof(*dr), GFP_KERNEL);
	struct mii_bus *mii;

	if (!dr)
		return nullptr;
	mii = mdiobus_alloc_size(sizeof_priv > 0 ? (size_t)sizeof_priv : 0);
	if (!mii) {
		devres_free(dr);
		return nullptr;
	}
	dr->mii = mii;
	devres_add(dev, dr);
	return mii;
}

static void devm_mdiobus_unregister(struct device *dev, void *this_)
{
	struct mdiobus_devres *dr = (struct mdiobus_devres *)this_;

	mdiobus_unregister(dr->mii);
}

static int mdiobus_devres_match(struct device *dev, void *this_, void *match_data)
{
	struct mdiobus_devres *res = (struct mdiobus_devres *)this_;

	return res->mii == match_data;
}

// A registration of dev's own bus that dev's unbinding undoes.
template <typename Register> static int devm_mdiobus_register_with(struct device *dev, struct mii_bus *bus, Register &&reg)
{
	struct mdiobus_devres *dr;
	int ret;

	if (WARN_ON(!devres_find(dev, devm_mdiobus_free, mdiobus_devres_match, bus)))
		return -EINVAL;
	dr = (struct mdiobus_devres *)devres_alloc(devm_mdiobus_unregister, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	ret = reg();
	if (ret) {
		devres_free(dr);
		return ret;
	}
	dr->mii = bus;
	devres_add(dev, dr);
	return 0;
}

int __devm_mdiobus_register(struct device *dev, struct mii_bus *bus, struct module *owner)
{
	return devm_mdiobus_register_with(dev, bus, [&] { return __mdiobus_register(bus, owner); });
}

int __devm_of_mdiobus_register(struct device *dev, struct mii_bus *mdio, struct device_node *np, struct module *owner)
{
	return devm_mdiobus_register_with(dev, mdio, [&] { return __of_mdiobus_register(mdio, np, owner); });
}
