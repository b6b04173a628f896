// The "serial-base" bus: every port the serial core adds gets a controller
// device for its hardware unit and a port device under it, named after the
// physical device, so that it has a stable place in sysfs. Also the public
// port addition and removal, and the reader of a port's firmware
// properties.
#include "serial_base.h"
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/platform_device.h>
#include <zelvo/of.h>

// Puts two layers of devices under each physical UART: a controller that owns an id allocator and
// ports that draw their ids from it. serial_base_init registers the bus, then both drivers, and
// sets this flag last; until then device creation ends in -EPROBE_DEFER. The memory of both kinds
// belongs to their release callbacks, so once a device is initialised, failure and removal drop a
// reference instead of calling kfree. Apart from that, the property reader fills a uart_port from
// its firmware node, in a lenient or a strict mode.
static bool serial_base_initialized;

// Code tells a controller from a port by the address of this type; its name is the prefix a driver
// must carry to bind.
static const struct device_type serial_ctrl_type = {
	.name = "ctrl",
	.groups = nullptr,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = nullptr,
};

static const struct device_type serial_port_type = {
	.name = "port",
	.groups = nullptr,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = nullptr,
};

// Controllers bind to "ctrl" drivers, ports to "port" drivers.
static int serial_base_match(struct device *dev, const struct device_driver *drv)
{
	// Only the length of the type name is compared, so a driver whose name merely begins with
	// "ctrl" would bind too.
	if (dev->type == &serial_ctrl_type && !strncmp(serial_ctrl_type.name, drv->name, strlen(serial_ctrl_type.name)))
		return 1;
	if (dev->type == &serial_port_type && !strncmp(serial_port_type.name, drv->name, strlen(serial_port_type.name)))
		return 1;
	return 0;
}

static const struct bus_type serial_base_bus_type = {
	.name = "serial-base",
	.dev_name = nullptr,
	.match = serial_base_match,
};

// A device's name: its initial name when it has one.
static const char *serial_base_dev_name(struct device *dev)
{
	return dev->init_name ? dev->init_name : dev_name(dev);
}

// Sets type, parent and release before the first step that can fail, so a caller can end any
// failure with put_device. For a physical device "uart0" with ctrl_id 0 and port_id 1 the names
// are "uart0:0" and "uart0:0.1".
static int serial_base_device_init(struct uart_port *port, struct device *dev, struct device *parent_dev,
				   const struct device_type *type, void (*release)(struct device *dev), unsigned int ctrl_id,
				   unsigned int port_id)
{
	device_initialize(dev);
	dev->type = type;
	dev->parent = parent_dev;
	dev->bus = &serial_base_bus_type;
	dev->release = release;

	if (!serial_base_initialized)
		return -EPROBE_DEFER;
	if (type == &serial_ctrl_type)
		return dev_set_name(dev, "%s:%d", serial_base_dev_name(port->dev), ctrl_id);
	return dev_set_name(dev, "%s:%d.%d", serial_base_dev_name(port->dev), ctrl_id, port_id);
}

static void serial_base_ctrl_release(struct device *dev)
{
	struct serial_ctrl_device *ctrl_dev = container_of(dev, struct serial_ctrl_device, dev);

	// The allocator lives inside the structure, so it has to go first.
	ida_destroy(&ctrl_dev->port_ida);
	kfree(ctrl_dev);
}

// Takes null, which lets uart_register_port call it even when it created no controller.
void serial_ctrl_dev_remove(struct serial_ctrl_device *ctrl_dev)
{
	if (!ctrl_dev)
		return;
	device_del(&ctrl_dev->dev);
	put_device(&ctrl_dev->dev);
}

struct serial_ctrl_device *serial_ctrl_dev_add(struct uart_port *port, struct device *parent)
{
	struct serial_ctrl_device *ctrl_dev;
	int err;

	ctrl_dev = (struct serial_ctrl_device *)kzalloc(sizeof(*ctrl_dev), GFP_KERNEL);
	if (!ctrl_dev)
		return (struct serial_ctrl_device *)ERR_PTR(-ENOMEM);
	// Done before anything can fail, because the release callback destroys the allocator.
	ida_init(&ctrl_dev->port_ida);

	err = serial_base_device_init(port, &ctrl_dev->dev, parent, &serial_ctrl_type, serial_base_ctrl_release,
				      port->ctrl_id, 0);
	if (err)
		goto err_put;
	err = device_add(&ctrl_dev->dev);
	if (err)
		goto err_put;
	return ctrl_dev;

err_put:
	put_device(&ctrl_dev->dev);
	return (struct serial_ctrl_device *)ERR_PTR(err);
}

static void serial_base_port_release(struct device *dev)
{
	kfree(container_of(dev, struct serial_port_device, dev));
}

struct serial_port_device *serial_port_dev_add(struct uart_port *port, struct device *parent_dev)
{
	struct serial_ctrl_device *ctrl_dev = serial_ctrl_dev_from_device(parent_dev);
	struct serial_port_device *port_dev;
	unsigned int min = 0, max = ~0U;
	int err;

	port_dev = (struct serial_port_device *)kzalloc(sizeof(*port_dev), GFP_KERNEL);
	if (!port_dev)
		return (struct serial_port_device *)ERR_PTR(-ENOMEM);

	// A preset id is taken exactly or not at all.
	if (port->port_id) {
		min = port->port_id;
		max = port->port_id;
	}
	// Ids are unique within one controller. With no preset the lowest free one is taken; as 0
	// stands for "no preset", a port cannot insist on id 0.
	err = ida_alloc_range(&ctrl_dev->port_ida, min, max, GFP_KERNEL);
	if (err < 0) {
		// The device is not initialised yet, so there is no reference to drop and the memory is
		// freed directly.
		kfree(port_dev);
		return (struct serial_port_device *)ERR_PTR(err);
	}
	port->port_id = (unsigned int)err;

	err = serial_base_device_init(port, &port_dev->dev, parent_dev, &serial_port_type, serial_base_port_release,
				      port->ctrl_id, port->port_id);
	if (err)
		goto err_put;
	// serial_port_dev_remove later finds the id to give back through this pointer.
	port_dev->port = port;
	err = device_add(&port_dev->dev);
	if (err)
		goto err_put;
	return port_dev;

err_put:
	put_device(&port_dev->dev);
	ida_free(&ctrl_dev->port_ida, port->port_id);
	return (struct serial_port_device *)ERR_PTR(err);
}

void serial_port_dev_remove(struct serial_port_device *port_dev)
{
	if (!port_dev)
		return;
	// Parent and id are read up front, since the final put_device may free port_dev.
	struct serial_ctrl_device *ctrl_dev = serial_ctrl_dev_from_device(port_dev->dev.parent);
	unsigned int id = port_dev->port->port_id;

	device_del(&port_dev->dev);
	ida_free(&ctrl_dev->port_ida, id);
	put_device(&port_dev->dev);
}

void serial_port_dev_startup(struct uart_port *port)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	if (port->port_dev)
		port->port_dev->tx_enabled = 1;
	spin_unlock_irqrestore(&port->lock, flags);
}

void serial_port_dev_shutdown(struct uart_port *port)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	if (port->port_dev)
		port->port_dev->tx_enabled = 0;
	spin_unlock_irqrestore(&port->lock, flags);
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *port) { return uart_register_port(drv, port); }

void uart_remove_one_port(struct uart_driver *drv, struct uart_port *port) { uart_unregister_port(drv, port); }

static int serial_base_probe(struct device *dev)
{
	(void)dev;
	return 0;
}

static void serial_base_remove(struct device *dev) { (void)dev; }

static struct device_driver serial_ctrl_driver = {
	.name = "ctrl",
	.bus = &serial_base_bus_type,
	.suppress_bind_attrs = true,
	.probe = serial_base_probe,
	.remove = serial_base_remove,
};

static struct device_driver serial_port_driver = {
	.name = "port",
	.bus = &serial_base_bus_type,
	.suppress_bind_attrs = true,
	.probe = serial_base_probe,
	.remove = serial_base_remove,
};

int serial_base_init(void)
{
	int ret = bus_register(&serial_base_bus_type);

	if (ret)
		return ret;
	ret = driver_register(&serial_ctrl_driver);
	if (ret)
		goto err_bus;
	ret = driver_register(&serial_port_driver);
	if (ret)
		goto err_ctrl;
	// Set only when the bus and both drivers are in place.
	serial_base_initialized = true;
	return 0;

err_ctrl:
	driver_unregister(&serial_ctrl_driver);
err_bus:
	bus_unregister(&serial_base_bus_type);
	return ret;
}
arch_initcall(serial_base_init);

/* --- firmware properties of a port --- */

static int __uart_read_properties(struct uart_port *port, bool use_defaults)
{
	// With use_defaults a missing reg-shift becomes 0 and a missing interrupt is an error. Without
	// it the caller's regshift stays, a bad width or offset is refused, and a port may go without
	// an interrupt, shown as irq 0.
	struct device *dev = port->dev;
	u32 value;
	int ret;

	if (!device_property_read_u32(dev, "clock-frequency", &value))
		port->uartclk = value;

	ret = device_property_read_u32(dev, "reg-shift", &value);
	if (!ret)
		port->regshift = (u8)value;
	else if (use_defaults)
		port->regshift = 0;

	ret = device_property_read_u32(dev, "reg-io-width", &value);
	// With no width given, a port base set by the caller selects port I/O, otherwise plain memory
	// access.
	if (ret) {
		port->iotype = port->iobase ? UPIO_PORT : UPIO_MEM;
	} else {
		// This processor is big-endian: native order is big-endian.
		bool big_endian = device_property_present(dev, "big-endian") ||
				  device_property_present(dev, "native-endian");
		port->iotype = uart_iotype_of_width(value, big_endian);
		if (port->iotype == UPIO_UNKNOWN && !use_defaults) {
			dev_err(dev, "Unsupported reg-io-width (%u)\n", value);
			return -EINVAL;
		}
	}

	if (device_property_read_u32(dev, "reg-offset", &value))
		value = 0;
	if (!use_defaults && value > port->mapsize) {
		dev_err(dev, "reg-offset %u exceeds region size %pa\n", value, &port->mapsize);
		return -EINVAL;
	}
	// The window shrinks from the front: base 0x1000, size 0x100 and offset 0x10 give 0x1010 and
	// 0xf0.
	port->mapbase += value;
	port->mapsize -= value;

	device_property_read_u32(dev, "fifo-size", &port->fifosize);
	if (device_property_present(dev, "no-loopback-test"))
		port->flags |= UPF_SKIP_TEST;

	// A "serial" alias in the tree fixes the line number; without one the caller's number stays.
	if (dev->of_node) {
		ret = of_alias_get_id(dev->of_node, "serial");
		if (ret >= 0)
			port->line = (unsigned int)ret;
	}

	if (dev_is_platform(dev))
		ret = platform_get_irq(to_platform_device(dev), 0);
	else
		ret = fwnode_irq_get(__dev_fwnode(dev), 0);
	// The interrupt's provider is not there yet, so in both modes the caller has to try again
	// later.
	if (ret == -EPROBE_DEFER)
		return ret;
	if (ret > 0) {
		port->irq = (unsigned int)ret;
	} else if (use_defaults) {
		// A port needs its interrupt unless the caller polls it.
		return ret;
	} else {
		port->irq = 0;
	}
	port->flags |= UPF_SHARE_IRQ;
	return 0;
}

int uart_read_port_properties(struct uart_port *port) { return __uart_read_properties(port, true); }

int uart_read_and_validate_port_properties(struct uart_port *port) { return __uart_read_properties(port, false); }
