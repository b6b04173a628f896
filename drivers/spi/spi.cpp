// The "spi" bus: devices on controllers' chip selects, matched with drivers
// by their tree node or their name, and the synchronous transfer path.
#include <zelvo/spi/spi.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>

static const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const char *name)
{
	for (; id && id->name[0]; id++)
		if (!strcmp(name, id->name))
			return id;
	return nullptr;
}

static int spi_match_device(struct device *dev, const struct device_driver *drv)
{
	struct spi_device *spi = to_spi_device(dev);
	const struct spi_driver *sdrv = to_spi_driver(drv);

	if (dev->of_node && drv->of_match_table && of_match_node(drv->of_match_table, dev->of_node))
		return 1;
	if (sdrv->id_table)
		return spi_match_id(sdrv->id_table, spi->modalias) != nullptr;
	return strcmp(spi->modalias, drv->name) == 0;
}

static int spi_probe(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);

	return sdrv->probe ? sdrv->probe(to_spi_device(dev)) : 0;
}

static void spi_remove(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);

	if (sdrv->remove)
		sdrv->remove(to_spi_device(dev));
}

const struct bus_type spi_bus_type = {
	.name = "spi",
	.match = spi_match_device,
	.probe = spi_probe,
	.remove = spi_remove,
};

int __spi_register_driver(struct module *owner, struct spi_driver *sdrv)
{
	sdrv->driver.owner = owner;
	sdrv->driver.bus = &spi_bus_type;
	return driver_register(&sdrv->driver);
}

void spi_unregister_driver(struct spi_driver *sdrv) { driver_unregister(&sdrv->driver); }

int spi_setup(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	u32 bad_bits = spi->mode & ~ctlr->mode_bits;

	if (bad_bits) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
		return -EINVAL;
	}
	if (!spi->bits_per_word)
		spi->bits_per_word = 8;
	return ctlr->setup ? ctlr->setup(spi) : 0;
}

int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	int ret;

	if (list_empty(&message->transfers))
		return -EINVAL;
	mutex_lock(&ctlr->bus_lock_mutex);
	message->spi = spi;
	message->status = 0;
	message->actual_length = 0;
	ret = ctlr->transfer_one_message ? ctlr->transfer_one_message(ctlr, message) : -EOPNOTSUPP;
	mutex_unlock(&ctlr->bus_lock_mutex);
	return ret;
}

void spi_controller_init(struct spi_controller *ctlr, struct device *parent, s16 bus_num)
{
	ctlr->dev.parent = parent;
	ctlr->bus_num = bus_num;
	mutex_init(&ctlr->bus_lock_mutex);
}

static void spidev_release(struct device *dev) { kfree(to_spi_device(dev)); }

struct spi_device *spi_alloc_device(struct spi_controller *ctlr)
{
	struct spi_device *spi = (struct spi_device *)kzalloc(sizeof(*spi), GFP_KERNEL);

	if (!spi)
		return nullptr;
	spi->controller = ctlr;
	device_initialize(&spi->dev);
	spi->dev.parent = ctlr->dev.parent;
	spi->dev.bus = &spi_bus_type;
	spi->dev.release = spidev_release;
	return spi;
}

int spi_add_device(struct spi_device *spi)
{
	int ret = dev_set_name(&spi->dev, "spi%d.%u", spi->controller->bus_num, spi->chip_select);

	if (ret)
		return ret;
	return device_add(&spi->dev);
}

void spi_unregister_device(struct spi_device *spi)
{
	if (spi)
		device_unregister(&spi->dev);
}

// The bus exists before any SPI driver registers (device level).
int spi_bus_init(void) { return bus_register(&spi_bus_type); }
postcore_initcall(spi_bus_init);
