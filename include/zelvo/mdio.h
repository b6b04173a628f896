/*
 * Devices on MDIO buses (drivers/net/phy/mdio_device.cpp): every device
 * at a bus address, PHY or not, with its reset line; the drivers of the
 * devices that are not PHYs; the board table of devices a bus gets when
 * it registers; and buses owned by a controller's device.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/device.h>
#include <zelvo/mii_bus.h>

struct gpio_desc;
struct reset_control;

/* Device names: the bus id, a colon, the address in two hex digits. */
#define PHY_ID_FMT "%s:%02x"

/* mdio_device.flags */
#define MDIO_DEVICE_FLAG_PHY 1
/* mdio_driver_common.flags: a PHY driver. */
#define MDIO_DEVICE_IS_PHY 0x80000000

struct mdio_device {
	struct device dev;
	struct mii_bus *bus;
	/* The driver name a board-information device matches. */
	char modalias[32];
	int (*bus_match)(struct device *dev, const struct device_driver *drv);
	void (*device_free)(struct mdio_device *mdiodev);
	void (*device_remove)(struct mdio_device *mdiodev);
	int addr;
	int flags;
	/* Logical 1 holds the device in reset. */
	struct gpio_desc *reset_gpio;
	/* No reset controllers are supported: always null. */
	struct reset_control *reset_ctrl;
	unsigned int reset_assert_delay;
	unsigned int reset_deassert_delay;
};

static inline struct mdio_device *to_mdio_device(const struct device *dev)
{
	return container_of(const_cast<struct device *>(dev), struct mdio_device, dev);
}

struct mdio_driver_common {
	struct device_driver driver;
	int flags;
};

static inline struct mdio_driver_common *to_mdio_common_driver(const struct device_driver *driver)
{
	return container_of(const_cast<struct device_driver *>(driver), struct mdio_driver_common, driver);
}

struct mdio_driver {
	struct mdio_driver_common mdiodrv;
	int (*probe)(struct mdio_device *mdiodev);
	void (*remove)(struct mdio_device *mdiodev);
	void (*shutdown)(struct mdio_device *mdiodev);
};

static inline struct mdio_driver *to_mdio_driver(const struct device_driver *driver)
{
	return container_of(to_mdio_common_driver(driver), struct mdio_driver, mdiodrv);
}

struct mdio_board_info {
	const char *bus_id;
	char modalias[32];
	int mdio_addr;
	const void *platform_data;
};

/*
 * The one wait of MDIO reset sequences: up to 10 µs a busy delay, up to
 * 20 ms a sleep of between us and twice us, above that whole milliseconds.
 */
void mdio_wait_us(unsigned long us);

/* Created, named "bus:aa" and initialised, not added: the device or an error pointer. */
struct mdio_device *mdio_device_create(struct mii_bus *bus, int addr);
/* Takes the bus slot, then adds the device: 0 or a negative error (the caller frees it then). */
int mdio_device_register(struct mdio_device *mdiodev);
void mdio_device_remove(struct mdio_device *mdiodev);
void mdio_device_free(struct mdio_device *mdiodev);
/* Drives the reset line to value (1 asserts) and waits that direction's delay. */
void mdio_device_reset(struct mdio_device *mdiodev, int value);
/* The default match of board-information devices: a driver named as the modalias that is no PHY driver. */
int mdio_device_bus_match(struct device *dev, const struct device_driver *drv);

int mdio_driver_register(struct mdio_driver *drv);
void mdio_driver_unregister(struct mdio_driver *drv);

/* Copies the records into the board table: 0 or -ENOMEM. Records stay for buses to come. */
int mdiobus_register_board_info(const struct mdio_board_info *info, unsigned int n);
/* Calls cb for each record naming the bus, without the table's lock; the results are ignored. */
void mdiobus_setup_mdiodev_from_board_info(struct mii_bus *bus,
					   int (*cb)(struct mii_bus *bus, struct mdio_board_info *bi));

/*
 * Buses owned by a device: freed, respectively unregistered, when its
 * driver detaches. A bus registered so must have been allocated so for
 * the same device (-EINVAL, with a warning, otherwise).
 */
struct mii_bus *devm_mdiobus_alloc_size(struct device *dev, int sizeof_priv);
static inline struct mii_bus *devm_mdiobus_alloc(struct device *dev) { return devm_mdiobus_alloc_size(dev, 0); }
int __devm_mdiobus_register(struct device *dev, struct mii_bus *bus, struct module *owner);
#define devm_mdiobus_register(dev, bus) __devm_mdiobus_register(dev, bus, THIS_MODULE)
