// The SPI bus: controllers with their bus numbers and queues, devices on
// chip selects (made from the controller's device-tree children or by
// drivers), driver matching, and the message path from submission to the
// controller driver's transfer operation, with statistics in sysfs.
#include <zelvo/spi/spi.h>
#include <zelvo/spi/spi-mem.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/of_irq.h>
#include <zelvo/property.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/sysfs.h>
#include <zelvo/kobject.h>
#include <zelvo/irqflags.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/math64.h>
#include <zelvo/log2.h>
#include <zelvo/minmax.h>
#include <zelvo/sched/policy.h>

#include <limits.h>

// A message is checked and completed by __spi_validate, then run at once in the caller if the
// queue is idle, or queued for the controller's worker thread. Both ways meet in
// __spi_pump_transfer_message, which prepares, splits and maps it and calls transfer_one_message;
// spi_finalize_current_message undoes those steps and reports back. io_mutex holds the hardware
// for one message, add_lock covers adding a device, bus_lock_mutex can reserve the bus over
// several messages, and the queue is changed with local interrupts off. spi_bus_init has to run
// before drivers and controllers register.
#define SPI_BUFSIZ 32
// The pause between releasing and asserting chip select when a transfer names none.
#define SPI_CS_CHANGE_DEFAULT_US 10

// board_lock guards the controller list and the bus numbers.
static DEFINE_MUTEX(board_lock);
static LIST_HEAD(spi_controller_list);
// An entry here is what reserves a bus number: while it exists, no second controller can register
// under the same one.
static DEFINE_IDR(spi_controller_idr);
// spi_write_then_read's bounce buffer, taken by one caller at a time.
static u8 *spi_bounce_buf;

/* ---- statistics ---- */

#define SPI_STAT(field) offsetof(struct spi_statistics, field)

// With a device the memory is tied to that device's life, which is how a controller's counters
// hang on its parent. With null the caller owns it, and spidev_release frees it for an SPI device.
// The zeroing matters, because syncp has to start even.
static struct spi_statistics *spi_alloc_pcpu_stats(struct device *dev)
{
	if (dev)
		return (struct spi_statistics *)devm_kzalloc(dev, sizeof(struct spi_statistics), GFP_KERNEL);
	return (struct spi_statistics *)kzalloc(sizeof(struct spi_statistics), GFP_KERNEL);
}

// Updates one u64 counter, given by its byte offset, under a small sequence count: syncp is odd
// while the addition is under way and even otherwise, so spi_stats_read can tell a torn value.
static void spi_stats_add(struct spi_statistics *stats, size_t offset, u64 n)
{
	unsigned long flags;

	// Counting is skipped without statistics, for registration starts the queue before it
	// allocates the controller's counters.
	if (!stats)
		return;
	// An interrupt that counted between the two increments would make syncp even again while this
	// addition is unfinished.
	local_irq_save(flags);
	WRITE_ONCE(stats->syncp, stats->syncp + 1);
	// The barriers keep the compiler from moving the addition outside the two increments.
	barrier();
	*(u64 *)((char *)stats + offset) += n;
	barrier();
	WRITE_ONCE(stats->syncp, stats->syncp + 1);
	local_irq_restore(flags);
}

// Counts on the controller and on the device alike.
static void spi_count(struct spi_controller *ctlr, struct spi_device *spi, size_t offset, u64 n = 1)
{
	spi_stats_add(ctlr->pcpu_statistics, offset, n);
	if (spi)
		spi_stats_add(spi->pcpu_statistics, offset, n);
}

// Reads without a lock by retrying: the value counts if syncp was even before and the same after.
// If it was 6 before and is 8 after, an update came in between and the counter is read again. This
// matters where a u64 is loaded in two halves.
static u64 spi_stats_read(const struct spi_statistics *stats, size_t offset)
{
	u32 start;
	u64 val;

	do {
		start = READ_ONCE(stats->syncp);
		barrier();
		val = *(const u64 *)((const char *)stats + offset);
		barrier();
	} while ((start & 1) || start != READ_ONCE(stats->syncp));
	return val;
}

// Called before the transfer runs, so transfers that fail later are in these totals as well.
static void spi_count_transfer(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *xfer)
{
	// The bucket is the position of the highest set bit: 1 byte gives 0, 300 bytes give 8
	// (256-511), and larger values stop at the last bucket. Length 0 is tested apart because
	// __builtin_clz(0) is undefined; it lands in bucket 0.
	int l2len = xfer->len ? min(31 - __builtin_clz(xfer->len), SPI_STATISTICS_HISTO_SIZE - 1) : 0;

	spi_count(ctlr, spi, SPI_STAT(transfers));
	// The histogram is an array of u64, so bucket 8 lies 64 bytes behind bucket 0.
	spi_count(ctlr, spi, SPI_STAT(transfer_bytes_histo[0]) + (size_t)l2len * sizeof(u64));
	spi_count(ctlr, spi, SPI_STAT(bytes), xfer->len);
	// A dummy buffer was put in by spi_map_msg and carries none of the caller's data, so its bytes
	// are not counted as sent; the receive side below does the same.
	if (xfer->tx_buf && xfer->tx_buf != ctlr->dummy_tx)
		spi_count(ctlr, spi, SPI_STAT(bytes_tx), xfer->len);
	if (xfer->rx_buf && xfer->rx_buf != ctlr->dummy_rx)
		spi_count(ctlr, spi, SPI_STAT(bytes_rx), xfer->len);
}

// Ties a sysfs attribute to the offset of its counter, so that one show function serves the whole
// table.
struct spi_stat_attr {
	struct device_attribute dev_attr;
	size_t offset;
};

// The group is used by SPI devices and controllers alike. The bus pointer tells them apart, since
// a controller belongs to a class and not to the SPI bus, and it decides which structure surrounds
// dev.
static ssize_t spi_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct spi_stat_attr *a = container_of(attr, struct spi_stat_attr, dev_attr);
	const struct spi_statistics *stats = dev->bus == &spi_bus_type
						     ? to_spi_device(dev)->pcpu_statistics
						     : container_of(dev, struct spi_controller, dev)->pcpu_statistics;

	return sysfs_emit(buf, "%llu\n", (unsigned long long)spi_stats_read(stats, a->offset));
}

// Mode 0444 with no store function makes the file read-only; the offset is fixed at compile time.
#define SPI_STAT_ATTR(name, field) {{{name, 0444}, spi_stat_show, nullptr}, SPI_STAT(field)}
static struct spi_stat_attr spi_stat_attrs[] = {
	SPI_STAT_ATTR("messages", messages),
	SPI_STAT_ATTR("transfers", transfers),
	SPI_STAT_ATTR("errors", errors),
	SPI_STAT_ATTR("timedout", timedout),
	SPI_STAT_ATTR("spi_sync", spi_sync),
	SPI_STAT_ATTR("spi_sync_immediate", spi_sync_immediate),
	SPI_STAT_ATTR("spi_async", spi_async),
	SPI_STAT_ATTR("bytes", bytes),
	SPI_STAT_ATTR("bytes_rx", bytes_rx),
	SPI_STAT_ATTR("bytes_tx", bytes_tx),
	SPI_STAT_ATTR("transfer_bytes_histo_0-1", transfer_bytes_histo[0]),
	SPI_STAT_ATTR("transfer_bytes_histo_2-3", transfer_bytes_histo[1]),
	SPI_STAT_ATTR("transfer_bytes_histo_4-7", transfer_bytes_histo[2]),
	SPI_STAT_ATTR("transfer_bytes_histo_8-15", transfer_bytes_histo[3]),
	SPI_STAT_ATTR("transfer_bytes_histo_16-31", transfer_bytes_histo[4]),
	SPI_STAT_ATTR("transfer_bytes_histo_32-63", transfer_bytes_histo[5]),
	SPI_STAT_ATTR("transfer_bytes_histo_64-127", transfer_bytes_histo[6]),
	SPI_STAT_ATTR("transfer_bytes_histo_128-255", transfer_bytes_histo[7]),
	SPI_STAT_ATTR("transfer_bytes_histo_256-511", transfer_bytes_histo[8]),
	SPI_STAT_ATTR("transfer_bytes_histo_512-1023", transfer_bytes_histo[9]),
	SPI_STAT_ATTR("transfer_bytes_histo_1024-2047", transfer_bytes_histo[10]),
	SPI_STAT_ATTR("transfer_bytes_histo_2048-4095", transfer_bytes_histo[11]),
	SPI_STAT_ATTR("transfer_bytes_histo_4096-8191", transfer_bytes_histo[12]),
	SPI_STAT_ATTR("transfer_bytes_histo_8192-16383", transfer_bytes_histo[13]),
	SPI_STAT_ATTR("transfer_bytes_histo_16384-32767", transfer_bytes_histo[14]),
	SPI_STAT_ATTR("transfer_bytes_histo_32768-65535", transfer_bytes_histo[15]),
	SPI_STAT_ATTR("transfer_bytes_histo_65536+", transfer_bytes_histo[16]),
	SPI_STAT_ATTR("transfers_split_maxsize", transfers_split_maxsize),
};
// Filled by spi_bus_init before the bus and class that use it are registered. The one extra slot
// stays null, as static storage starts zeroed, and ends the list.
static struct attribute *spi_stat_attr_list[ARRAY_SIZE(spi_stat_attrs) + 1];

static const struct attribute_group spi_statistics_group = {
	.name = "statistics",
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = spi_stat_attr_list,
	.bin_attrs = nullptr,
};

/* ---- device files, bus and class ---- */

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

// The string is printed under the device lock because a write to the same file may replace it.
// Without an override an empty line is shown.
static ssize_t driver_override_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct spi_device *spi = to_spi_device(dev);
	ssize_t len;

	(void)attr;
	device_lock(dev);
	len = sysfs_emit(buf, "%s\n", spi->driver_override ? spi->driver_override : "");
	device_unlock(dev);
	return len;
}

// Success returns the full count, which tells sysfs that the whole write was consumed.
static ssize_t driver_override_store(struct device *dev, struct device_attribute *attr, const char *buf,
				     size_t count)
{
	int ret;

	(void)attr;
	ret = driver_set_override(dev, &to_spi_device(dev)->driver_override, buf, count);
	return ret ? ret : (ssize_t)count;
}

static struct device_attribute dev_attr_modalias = __ATTR_RO(modalias);
static struct device_attribute dev_attr_driver_override = __ATTR_RW(driver_override);

static struct attribute *spi_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};

static const struct attribute_group spi_dev_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = spi_dev_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *spi_dev_groups[] = {&spi_dev_group, &spi_statistics_group, nullptr};
static const struct attribute_group *spi_controller_groups[] = {&spi_statistics_group, nullptr};

// The table ends at the first entry with an empty name. A null table is treated like an empty one.
static const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const char *name)
{
	for (; id && id->name[0]; id++)
		if (!strcmp(name, id->name))
			return id;
	return nullptr;
}

const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
	const struct spi_driver *sdrv = to_spi_driver(sdev->dev.driver);

	return sdrv ? spi_match_id(sdrv->id_table, sdev->modalias) : nullptr;
}

// Data from the firmware match comes first, the identifier table's driver_data second. A
// driver_data of 0 comes back as null and can't be told from no match.
const void *spi_get_device_match_data(const struct spi_device *sdev)
{
	const void *match = device_get_match_data(&sdev->dev);
	const struct spi_device_id *id;

	if (match)
		return match;
	id = spi_get_device_id(sdev);
	return id ? (const void *)id->driver_data : nullptr;
}

static int spi_match_device(struct device *dev, const struct device_driver *drv)
{
	const struct spi_device *spi = to_spi_device(dev);
	const struct spi_driver *sdrv = to_spi_driver(drv);

	// An override decides alone.
	if (spi->driver_override)
		return strcmp(spi->driver_override, drv->name) == 0;
	// A device-tree match comes before names, so a device whose modalias fits nothing can still
	// bind by its compatible.
	if (dev->of_node && drv->of_match_table && of_match_node(drv->of_match_table, dev->of_node))
		return 1;
	// A driver with an identifier table is judged by that table; its own name is compared just
	// when it has no table.
	if (sdrv->id_table)
		return spi_match_id(sdrv->id_table, spi->modalias) != nullptr;
	return strcmp(spi->modalias, drv->name) == 0;
}

// User space uses this string to find a module for the device, so it has to stay the same as what
// modalias_show prints.
static int spi_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

static int spi_probe(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);
	struct spi_device *spi = to_spi_device(dev);

	if (dev->of_node) {
		int irq = of_irq_get(dev->of_node, 0);

		// The interrupt's provider is not ready yet. Handing the code back makes the driver core
		// try this probe again later, while going on would leave the driver without its interrupt.
		if (irq == -EPROBE_DEFER)
			return irq;
		// Other failures mean probing without an interrupt, written as 0. For a device with a
		// device-tree node this replaces an irq set earlier; without a node the value from
		// spi_new_device stays.
		spi->irq = irq < 0 ? 0 : irq;
	}
	return sdrv->probe ? sdrv->probe(spi) : 0;
}

static void spi_remove(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);

	if (sdrv->remove)
		sdrv->remove(to_spi_device(dev));
}

// Shutdown also reaches devices that have no driver bound, hence the first test.
static void spi_shutdown(struct device *dev)
{
	struct spi_driver *sdrv;

	if (!dev->driver)
		return;
	sdrv = to_spi_driver(dev->driver);
	if (sdrv->shutdown)
		sdrv->shutdown(to_spi_device(dev));
}

const struct bus_type spi_bus_type = {
	.name = "spi",
	.dev_groups = spi_dev_groups,
	.match = spi_match_device,
	.uevent = spi_uevent,
	.probe = spi_probe,
	.remove = spi_remove,
	.shutdown = spi_shutdown,
};

struct device_class spi_master_class = {
	.name = "spi_master",
	.dev_groups = spi_controller_groups,
};

// The loop over the compatibles just warns; the driver is registered either way.
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv)
{
	sdrv->driver.owner = owner;
	sdrv->driver.bus = &spi_bus_type;

	// A compatible without a matching identifier would bind but never load by name.
	for (const struct of_device_id *of_id = sdrv->driver.of_match_table; of_id && of_id->compatible[0]; of_id++) {
		// The part after the vendor prefix is compared, so "vendor,chip" is looked up as "chip". A
		// compatible without a comma is taken whole.
		const char *of_name = strchr(of_id->compatible, ',');

		of_name = of_name ? of_name + 1 : of_id->compatible;
		// The same fallback as in spi_match_device: without an identifier table the driver's name
		// has to fit.
		if (sdrv->id_table ? !spi_match_id(sdrv->id_table, of_name) : strcmp(sdrv->driver.name, of_name) != 0)
			pr_warn("SPI driver %s has no spi_device_id for %s\n", sdrv->driver.name, of_id->compatible);
	}
	return driver_register(&sdrv->driver);
}

void spi_unregister_driver(struct spi_driver *sdrv)
{
	if (sdrv)
		driver_unregister(&sdrv->driver);
}

/* ---- devices ---- */

static void spidev_release(struct device *dev)
{
	// Runs when the last reference to the device goes. It also drops the controller reference
	// taken in spi_alloc_device, which kept the controller alive as long as the device.
	struct spi_device *spi = to_spi_device(dev);

	spi_controller_put(spi->controller);
	kfree(spi->driver_override);
	kfree(spi->pcpu_statistics);
	kfree(spi);
}

// Returns a device that is not on the bus yet and holds a reference to its controller. The caller
// sets the chip select and the rest, then adds it, or gives it up with spi_dev_put.
struct spi_device *spi_alloc_device(struct spi_controller *ctlr)
{
	struct spi_device *spi;

	if (!spi_controller_get(ctlr))
		return nullptr;
	spi = (struct spi_device *)kzalloc(sizeof(*spi), GFP_KERNEL);
	if (!spi) {
		spi_controller_put(ctlr);
		return nullptr;
	}
	spi->pcpu_statistics = spi_alloc_pcpu_stats(nullptr);
	if (!spi->pcpu_statistics) {
		kfree(spi);
		spi_controller_put(ctlr);
		return nullptr;
	}
	// Up to here a failure frees the memory by hand. From here on the structure is reference
	// counted and must be given up through spi_dev_put, which ends in spidev_release.
	device_initialize(&spi->dev);
	spi->controller = ctlr;
	spi->master = ctlr;
	spi->dev.parent = &ctlr->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.release = spidev_release;
	// The device-tree path adds its bits to this starting value, whereas spi_new_device overwrites
	// it with the board's mode.
	spi->mode = ctlr->buswidth_override_bits;
	return spi;
}

// A callback for bus_for_each_dev, which stops at the first non-zero result. The same chip select
// on another controller is no conflict.
static int spi_dev_check(struct device *dev, void *data)
{
	const struct spi_device *spi = to_spi_device(dev);
	const struct spi_device *other = (const struct spi_device *)data;

	return spi != other && spi->controller == other->controller && spi->chip_select == other->chip_select
		       ? -EBUSY
		       : 0;
}

static void spi_cleanup(struct spi_device *spi)
{
	if (spi->controller->cleanup)
		spi->controller->cleanup(spi);
}

// The caller holds the controller's add_lock.
static int __spi_add_device(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	struct device *dev = ctlr->dev.parent;
	int status;

	// Chip selects run from 0 to num_chipselect - 1. The check also keeps the index into cs_gpiods
	// within the array, which has num_chipselect entries.
	if (spi->chip_select >= ctlr->num_chipselect) {
		dev_err(dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
		return -EINVAL;
	}
	status = dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), spi->chip_select);
	if (status)
		return status;
	// This search and the device_add below have to happen under one hold of add_lock, or two
	// callers could both find the chip select free.
	status = bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check);
	if (status) {
		dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
		return status;
	}
	if (ctlr->cs_gpiods)
		spi->cs_gpiod = ctlr->cs_gpiods[spi->chip_select];
	// Set-up comes before device_add because adding the device can bind a driver at once, and its
	// probe may start transfers.
	status = spi_setup(spi);
	if (status < 0) {
		dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
		return status;
	}
	status = device_add(&spi->dev);
	if (status < 0) {
		dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
		// The controller's setup has already run for this device, so what it set up is given back
		// here. The caller still holds the reference and has to drop it.
		spi_cleanup(spi);
	}
	return status;
}

int spi_add_device(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	int status;

	mutex_lock(&ctlr->add_lock);
	status = __spi_add_device(spi);
	mutex_unlock(&ctlr->add_lock);
	return status;
}

// Builds a device from a board description and adds it. Returns null on failure, with the
// half-made device already released.
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip)
{
	struct spi_device *proxy = spi_alloc_device(ctlr);
	int status;

	if (!proxy)
		return nullptr;
	proxy->chip_select = (u8)chip->chip_select;
	proxy->max_speed_hz = chip->max_speed_hz;
	proxy->mode = chip->mode;
	proxy->irq = chip->irq;
	strscpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
	proxy->dev.platform_data = (void *)chip->platform_data;
	proxy->controller_data = chip->controller_data;
	proxy->controller_state = nullptr;
	if (chip->swnode) {
		status = device_add_software_node(&proxy->dev, chip->swnode);
		if (status) {
			dev_err(&ctlr->dev, "failed to add software node to '%s': %d\n", chip->modalias, status);
			goto err_dev_put;
		}
	}
	status = spi_add_device(proxy);
	if (status < 0)
		goto err_dev_put;
	return proxy;

err_dev_put:
	device_remove_software_node(&proxy->dev);
	spi_dev_put(proxy);
	return nullptr;
}

// Adds a second device for a chip that answers on another chip select, with the clock and mode of
// the first. Failures come back as ERR_PTR values, not as null as in spi_new_device.
struct spi_device *spi_new_ancillary_device(struct spi_device *spi, u8 chip_select)
{
	struct spi_controller *ctlr = spi->controller;
	struct spi_device *ancillary = spi_alloc_device(ctlr);
	int rc;

	if (!ancillary)
		return (struct spi_device *)ERR_PTR(-ENOMEM);
	strscpy(ancillary->modalias, "dummy", sizeof(ancillary->modalias));
	ancillary->chip_select = chip_select;
	ancillary->max_speed_hz = spi->max_speed_hz;
	ancillary->mode = spi->mode;
	// The caller has to hold add_lock, as the first device's probe does when it runs inside
	// spi_add_device. That is why __spi_add_device is used: spi_add_device would take the mutex a
	// second time and hang.
	WARN_ON(!mutex_is_locked(&ctlr->add_lock));
	rc = __spi_add_device(ancillary);
	if (rc) {
		dev_err(&spi->dev, "failed to register ancillary device\n");
		spi_dev_put(ancillary);
		return (struct spi_device *)ERR_PTR(rc);
	}
	return ancillary;
}

void spi_unregister_device(struct spi_device *spi)
{
	if (!spi)
		return;
	// With the flag cleared, a later scan by of_register_spi_devices can make a device for this
	// node again.
	if (spi->dev.of_node)
		of_node_clear_flag(spi->dev.of_node, of_flag_populated);
	device_remove_software_node(&spi->dev);
	device_del(&spi->dev);
	// The controller's cleanup waits until device_del has unbound the driver, which may use the
	// controller until then.
	spi_cleanup(spi);
	// Drops the reference from spi_alloc_device. Unless somebody else holds one, spi is freed here
	// and must not be used afterwards.
	put_device(&spi->dev);
}

/* ---- device-tree children ---- */

static void of_spi_parse_dt_cs_delay(struct device_node *nc, struct spi_delay *delay, const char *prop)
{
	u32 value;

	// Without the property the delay keeps the zero from allocation, which means no wait.
	if (of_property_read_u32(nc, prop, &value))
		return;
	// The 16-bit value holds nanoseconds up to 65535, microseconds above.
	if (value > U16_MAX) {
		// Rounded up so that the wait is not shorter than asked: 70001 ns become 71 us, while
		// 65535 ns stay exact in the branch below.
		delay->value = (u16)DIV_ROUND_UP(value, 1000);
		delay->unit = SPI_DELAY_UNIT_USECS;
	} else {
		delay->value = (u16)value;
		delay->unit = SPI_DELAY_UNIT_NSECS;
	}
}

// The bits array holds the mode flags for widths 0, 2, 4 and 8 in that order. Width 1 is the
// default and needs no flag. Another width is reported and the device then works on a single line.
static void of_spi_parse_bus_width(struct spi_controller *ctlr, struct spi_device *spi, struct device_node *nc,
				   const char *prop, const u32 bits[4])
{
	u32 value;

	if (of_property_read_u32(nc, prop, &value))
		return;
	switch (value) {
	case 0:
		spi->mode |= bits[0];
		break;
	case 1:
		break;
	case 2:
		spi->mode |= bits[1];
		break;
	case 4:
		spi->mode |= bits[2];
		break;
	case 8:
		spi->mode |= bits[3];
		break;
	default:
		dev_warn(&ctlr->dev, "%s %d not supported\n", prop, value);
		break;
	}
}

static int of_spi_parse_dt(struct spi_controller *ctlr, struct spi_device *spi, struct device_node *nc)
{
	static const struct {
		const char *prop;
		u32 bit;
	} flags[] = {
		{"spi-cpha", SPI_CPHA}, {"spi-cpol", SPI_CPOL}, {"spi-3wire", SPI_3WIRE},
		{"spi-lsb-first", SPI_LSB_FIRST}, {"spi-cs-high", SPI_CS_HIGH},
	};
	static const u32 tx_bits[4] = {SPI_NO_TX, SPI_TX_DUAL, SPI_TX_QUAD, SPI_TX_OCTAL};
	static const u32 rx_bits[4] = {SPI_NO_RX, SPI_RX_DUAL, SPI_RX_QUAD, SPI_RX_OCTAL};
	u32 value;
	int rc;

	// The flags are added to the mode, so bits the controller forced in spi_alloc_device remain
	// set.
	for (const auto &f : flags)
		if (of_property_read_bool(nc, f.prop))
			spi->mode |= f.bit;
	of_spi_parse_bus_width(ctlr, spi, nc, "spi-tx-bus-width", tx_bits);
	of_spi_parse_bus_width(ctlr, spi, nc, "spi-rx-bus-width", rx_bits);

	// The chip select has no default, so a node without "reg" gets no device. A missing
	// "spi-max-frequency" is accepted: the speed stays 0 and spi_setup takes the controller's
	// limit if it has one.
	rc = of_property_read_u32(nc, "reg", &value);
	if (rc) {
		dev_err(&ctlr->dev, "%pOF has no valid 'reg' property (%d)\n", nc, rc);
		return rc;
	}
	spi->chip_select = (u8)value;
	if (!of_property_read_u32(nc, "spi-max-frequency", &value))
		spi->max_speed_hz = value;
	of_spi_parse_dt_cs_delay(nc, &spi->cs_setup, "spi-cs-setup-delay-ns");
	of_spi_parse_dt_cs_delay(nc, &spi->cs_hold, "spi-cs-hold-delay-ns");
	of_spi_parse_dt_cs_delay(nc, &spi->cs_inactive, "spi-cs-inactive-delay-ns");
	return 0;
}

static int of_register_spi_device(struct spi_controller *ctlr, struct device_node *nc)
{
	struct spi_device *spi = spi_alloc_device(ctlr);
	int rc;

	if (!spi) {
		dev_err(&ctlr->dev, "spi_device alloc error for %pOF\n", nc);
		return -ENOMEM;
	}
	// The modalias is what spi_match_device compares with driver names when no compatible matches.
	rc = of_alias_from_compatible(nc, spi->modalias, sizeof(spi->modalias));
	if (rc < 0) {
		dev_err(&ctlr->dev, "cannot find modalias for %pOF\n", nc);
		goto err_out;
	}
	rc = of_spi_parse_dt(ctlr, spi, nc);
	if (rc)
		goto err_out;
	device_set_node(&spi->dev, of_fwnode_handle(of_node_get(nc)));
	spi->dev.of_node = nc;
	mutex_lock(&ctlr->add_lock);
	rc = __spi_add_device(spi);
	mutex_unlock(&ctlr->add_lock);
	if (rc) {
		dev_err(&ctlr->dev, "spi_device register error %pOF\n", nc);
		goto err_out;
	}
	return 0;

err_out:
	spi_dev_put(spi);
	return rc;
}

static void of_register_spi_devices(struct spi_controller *ctlr)
{
	struct device_node *nc;

	if (!ctlr->dev.of_node)
		return;
	for_each_available_child_of_node(ctlr->dev.of_node, nc) {
		// The flag is set before the device is made, so a second scan skips this node. On failure
		// it is cleared again, and the loop goes on with the other children.
		if (of_node_test_and_set_flag(nc, of_flag_populated))
			continue;
		if (of_register_spi_device(ctlr, nc)) {
			dev_warn(&ctlr->dev, "Failed to create SPI device for %pOF\n", nc);
			of_node_clear_flag(nc, of_flag_populated);
		}
	}
}

/* ---- set-up and chip select ---- */

static int __spi_validate_bits_per_word(struct spi_controller *ctlr, u8 bits_per_word)
{
	// A zero mask means that the controller declares no word sizes, and the size is then accepted
	// unchecked.
	if (ctlr->bits_per_word_mask) {
		// Tested first so that SPI_BPW_MASK is not given a size above 32.
		if (bits_per_word > 32)
			return -EINVAL;
		if (!(ctlr->bits_per_word_mask & SPI_BPW_MASK(bits_per_word)))
			return -EINVAL;
	}
	return 0;
}

// Called by spi_setup when a device asks for it and by spi_init_queue when the controller already
// does. The worker may not exist in the first case; the rt flag then makes spi_init_queue do it
// later.
static void spi_set_thread_rt(struct spi_controller *ctlr)
{
	dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
	if (ctlr->kworker && ctlr->kworker->task)
		sched_set_fifo(ctlr->kworker->task);
}

static void spi_set_cs(struct spi_device *spi, bool enable, bool force)
{
	// The enable argument means "selected", whatever the polarity. Its first value is kept in
	// activate, because enable is inverted further down for active-high devices.
	struct spi_controller *ctlr = spi->controller;
	bool activate = enable;
	bool cs_high = spi->mode & SPI_CS_HIGH;

	// Skip a state the line already has, unless the polarity changed.
	if (!force && ((enable && ctlr->last_cs == spi->chip_select) || (!enable && ctlr->last_cs != spi->chip_select)) &&
	    ctlr->last_cs_mode_high == cs_high)
		return;
	// The record of the selected device, -1 for none. The test above relies on it to leave out
	// needless edges on the line.
	ctlr->last_cs = enable ? (s8)spi->chip_select : -1;
	ctlr->last_cs_mode_high = cs_high;

	// The hold time runs before the line is released. A controller with set_cs_timing does these
	// waits in hardware, except on GPIO lines, which it does not drive.
	if ((spi->cs_gpiod || !ctlr->set_cs_timing) && !activate)
		spi_delay_exec(&spi->cs_hold, nullptr);
	// From here !enable is the electrical level for set_cs. Selecting an active-low device gives
	// set_cs(false), a low line; selecting an active-high one turns enable to false and gives
	// set_cs(true), a high line.
	if (cs_high)
		enable = !enable;
	if (spi->cs_gpiod) {
		// The GPIO layer applies the line's polarity.
		if (!(spi->mode & SPI_NO_CS))
			gpiod_set_value_cansleep(spi->cs_gpiod, activate);
		// Controllers with this flag need their own chip select driven as well, although the
		// device hangs on the GPIO line.
		if ((ctlr->flags & SPI_CONTROLLER_GPIO_SS) && ctlr->set_cs)
			ctlr->set_cs(spi, !enable);
	} else if (ctlr->set_cs) {
		ctlr->set_cs(spi, !enable);
	}
	// After selecting, the device gets its setup time before the first clock. After releasing, the
	// inactive time keeps the next selection from coming too soon.
	if (spi->cs_gpiod || !ctlr->set_cs_timing)
		spi_delay_exec(activate ? &spi->cs_setup : &spi->cs_inactive, nullptr);
}

int spi_setup(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	const u32 multi = SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;
	u32 bad_bits, ugly_bits;
	int status;

	// In each direction at most one of dual, quad and "no line" may be set, for together they
	// would contradict each other.
	if (__builtin_popcount(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_NO_TX)) > 1 ||
	    __builtin_popcount(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_NO_RX)) > 1) {
		dev_err(&spi->dev, "setup: can not select any two of dual, quad and no-rx/tx at the same time\n");
		return -EINVAL;
	}
	// With 3-wire, data goes both ways on one shared line, so modes with several data lines make
	// no sense.
	if ((spi->mode & SPI_3WIRE) && (spi->mode & multi))
		return -EINVAL;
	// These three bits pass even if the controller does not list them: __spi_validate refuses
	// transfers in a direction the device lacks, and makes up for a missing per-word chip select
	// by splitting.
	bad_bits = spi->mode & ~(ctlr->mode_bits | SPI_CS_WORD | SPI_NO_TX | SPI_NO_RX);
	// More lines than the controller drives still work on one.
	ugly_bits = bad_bits & multi;
	if (ugly_bits) {
		dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
		spi->mode &= ~ugly_bits;
		bad_bits &= ~ugly_bits;
	}
	if (bad_bits) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
		return -EINVAL;
	}
	// A device that names no word size gets 8 bits; a size it does name has to fit the
	// controller's mask.
	if (!spi->bits_per_word) {
		spi->bits_per_word = 8;
	} else {
		status = __spi_validate_bits_per_word(ctlr, spi->bits_per_word);
		if (status)
			return status;
	}
	// With a controller limit of 10 MHz, a device asking for 50 MHz and one that asks for nothing
	// both end up at 10 MHz.
	if (ctlr->max_speed_hz && (!spi->max_speed_hz || spi->max_speed_hz > ctlr->max_speed_hz))
		spi->max_speed_hz = ctlr->max_speed_hz;

	// Set-up writes controller registers and moves chip select, which must not happen in the
	// middle of another device's message.
	mutex_lock(&ctlr->io_mutex);
	if (ctlr->setup) {
		status = ctlr->setup(spi);
		if (status) {
			mutex_unlock(&ctlr->io_mutex);
			dev_err(&ctlr->dev, "Failed to setup device: %d\n", status);
			return status;
		}
	}
	if (ctlr->set_cs_timing && !spi->cs_gpiod) {
		status = ctlr->set_cs_timing(spi);
		if (status) {
			mutex_unlock(&ctlr->io_mutex);
			return status;
		}
	}
	// Forced, because the record may already say "not selected" while the line has not yet been
	// driven with this device's polarity.
	spi_set_cs(spi, false, true);
	mutex_unlock(&ctlr->io_mutex);

	if (spi->rt && !ctlr->rt) {
		ctlr->rt = true;
		spi_set_thread_rt(ctlr);
	}
	return 0;
}

/* ---- delays ---- */

int spi_delay_to_ns(struct spi_delay *_delay, struct spi_transfer *xfer)
{
	// Returns nanoseconds, 0 for no delay, or -EINVAL for an unknown unit or a clock-based delay
	// without a transfer or a usable speed.
	u32 delay = _delay->value;
	u32 hz;

	if (!delay)
		return 0;
	switch (_delay->unit) {
	case SPI_DELAY_UNIT_USECS:
		delay *= 1000;
		break;
	case SPI_DELAY_UNIT_NSECS:
		break;
	case SPI_DELAY_UNIT_SCK:
		if (!xfer)
			return -EINVAL;
		// Half the asked clock when the driver did not say what it used.
		hz = xfer->effective_speed_hz ? xfer->effective_speed_hz : xfer->speed_hz / 2;
		if (!hz)
			return -EINVAL;
		// One clock period, rounded up, times the count: at 3 MHz a period is 334 ns, so a delay
		// of 4 clocks is 1336 ns. A transfer asking for 6 MHz without an effective speed is
		// reckoned at 3 MHz and gives the same.
		delay *= DIV_ROUND_UP(1000000000u, hz);
		break;
	default:
		return -EINVAL;
	}
	return (int)delay;
}

static void spi_delay_ns(u32 ns)
{
	u32 us;

	if (!ns)
		return;
	// A delay of up to a microsecond becomes a busy wait of one full microsecond.
	if (ns <= 1000) {
		udelay(1);
		return;
	}
	us = DIV_ROUND_UP(ns, 1000);
	// Up to 10 us are spent spinning. Longer waits sleep with a tenth of slack, so 50000 ns become
	// usleep_range(50, 55) and the caller must be able to sleep.
	if (us <= 10)
		udelay(us);
	else
		usleep_range(us, us + DIV_ROUND_UP(us, 10));
}

// If the delay can't be turned into nanoseconds, the error is returned and no time is spent
// waiting.
int spi_delay_exec(struct spi_delay *_delay, struct spi_transfer *xfer)
{
	int delay;

	if (!_delay)
		return -EINVAL;
	delay = spi_delay_to_ns(_delay, xfer);
	if (delay < 0)
		return delay;
	spi_delay_ns((u32)delay);
	return 0;
}

void spi_transfer_cs_change_delay_exec(struct spi_message *msg, struct spi_transfer *xfer)
{
	struct spi_delay *d = &xfer->cs_change_delay;

	if (!d->value) {
		// A zero value in microseconds counts as "not given" and gets the default pause. Zero in
		// another unit means that no pause is wanted.
		if (d->unit == SPI_DELAY_UNIT_USECS)
			spi_delay_ns(SPI_CS_CHANGE_DEFAULT_US * 1000);
		return;
	}
	// A unit that can't be converted falls back to the default pause, so the device still sees
	// chip select released for a while.
	if (spi_delay_exec(d, xfer)) {
		dev_err_once(&msg->spi->dev, "Use of unsupported delay unit %i, using default of %luus\n", d->unit,
			     (unsigned long)SPI_CS_CHANGE_DEFAULT_US);
		spi_delay_ns(SPI_CS_CHANGE_DEFAULT_US * 1000);
	}
}

/* ---- resources and splitting ---- */

static struct spi_res *spi_res_of(void *data) { return (struct spi_res *)((char *)data - offsetof(struct spi_res, data)); }

// Allocates a spi_res header with size bytes behind it and returns a pointer to those bytes.
// spi_res_of leads back to the header, so the pointer must not be passed to kfree itself.
static void *spi_res_alloc(size_t size, spi_res_release_t release, gfp_t gfp)
{
	struct spi_res *sres = (struct spi_res *)kzalloc(sizeof(*sres) + size, gfp);

	if (!sres)
		return nullptr;
	INIT_LIST_HEAD(&sres->entry);
	sres->release = release;
	return sres->data;
}

// From here the message owns the resource, and spi_res_release calls its release function and
// frees it.
static void spi_res_add(struct spi_message *msg, void *res)
{
	struct spi_res *sres = spi_res_of(res);

	list_add_tail(&sres->entry, &msg->resources);
}

// Goes from the newest to the oldest. If a transfer was split and a copy was split again, the
// second split has to be undone before the first can find its place in the list.
static void spi_res_release(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_res *res, *tmp;

	list_for_each_entry_safe_reverse(res, tmp, &msg->resources, entry) {
		if (res->release)
			res->release(ctlr, msg, res->data);
		list_del(&res->entry);
		kfree(res);
	}
}

static void spi_replace_transfers_release(struct spi_controller *ctlr, struct spi_message *msg, void *res)
{
	struct spi_replaced_transfers *rxfer = (struct spi_replaced_transfers *)res;

	// A release function of the replacement's own is called first, while the copies are still in
	// the message.
	if (rxfer->release)
		rxfer->release(ctlr, msg, res);
	// The removed transfers go back in their place, the copies leave.
	list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
	// The copies live in the resource that spi_res_release frees right after this call, so they
	// must be off the list by then. The caller gets back the list it submitted.
	for (size_t i = 0; i < rxfer->inserted; i++)
		list_del(&rxfer->inserted_transfers[i].transfer_list);
}

// Takes remove transfers out of the message, beginning with xfer_first, and puts insert copies of
// xfer_first in their place. The originals are parked in the resource until the message is
// finished. Failures come back as ERR_PTR values.
static struct spi_replaced_transfers *spi_replace_transfers(struct spi_message *msg, struct spi_transfer *xfer_first,
							    size_t remove, size_t insert, gfp_t gfp)
{
	struct spi_replaced_transfers *rxfer = (struct spi_replaced_transfers *)spi_res_alloc(
		sizeof(*rxfer) + insert * sizeof(struct spi_transfer), spi_replace_transfers_release, gfp);

	if (!rxfer)
		return (struct spi_replaced_transfers *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&rxfer->replaced_transfers);
	// The list node before the first removed transfer, which is the list head itself if that
	// transfer is the first. It marks the place both for the copies and for putting the originals
	// back.
	rxfer->replaced_after = xfer_first->transfer_list.prev;
	for (size_t i = 0; i < remove; i++) {
		// The end of the message was reached too early. What was taken out goes back, and the
		// resource is freed directly, as the message does not own it yet.
		if (rxfer->replaced_after->next == &msg->transfers) {
			dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
			list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
			kfree(spi_res_of(rxfer));
			return (struct spi_replaced_transfers *)ERR_PTR(-EINVAL);
		}
		list_move_tail(rxfer->replaced_after->next, &rxfer->replaced_transfers);
	}
	// Copies go in from the last, so that each lands right after the place.
	for (size_t i = 0; i < insert; i++) {
		struct spi_transfer *xfer = &rxfer->inserted_transfers[insert - 1 - i];

		// The copy also takes over the original's list links, which list_add then overwrites.
		memcpy(xfer, xfer_first, sizeof(*xfer));
		list_add(&xfer->transfer_list, rxfer->replaced_after);
		// The first round fills the last copy. It alone keeps cs_change and the delay, so both
		// take effect once, after the final piece, as they would for the undivided transfer.
		if (i) {
			xfer->cs_change = 0;
			xfer->delay.value = 0;
		}
	}
	rxfer->inserted = insert;
	spi_res_add(msg, rxfer);
	return rxfer;
}

// Cuts one transfer into pieces of at most maxsize bytes. At the end xferp points to the last
// piece, so that the caller's loop goes on behind the pieces and not from the original, which has
// left the list.
static int __spi_split_transfer_maxsize(struct spi_controller *ctlr, struct spi_message *msg,
					struct spi_transfer **xferp, size_t maxsize, gfp_t gfp)
{
	struct spi_transfer *xfer = *xferp, *xfers;
	struct spi_replaced_transfers *srt;
	// 10000 bytes with a limit of 4096 give three pieces: 4096, 4096 and 1808 bytes.
	size_t count = DIV_ROUND_UP(xfer->len, maxsize), offset, i;

	srt = spi_replace_transfers(msg, xfer, 1, count, gfp);
	if (IS_ERR(srt))
		return (int)PTR_ERR(srt);
	xfers = srt->inserted_transfers;
	xfers[0].len = (unsigned int)min_t(size_t, maxsize, xfer->len);
	// Until the end of its round a copy still holds the original's full length and start
	// addresses. In round 2 the length becomes min(4096, 10000 - 8192) = 1808.
	for (i = 1, offset = maxsize; i < count; offset += maxsize, i++) {
		// Null buffers and zero DMA addresses are left alone; adding the offset would make an
		// unused direction look used.
		if (xfers[i].rx_buf)
			xfers[i].rx_buf = (u8 *)xfers[i].rx_buf + offset;
		if (xfers[i].rx_dma)
			xfers[i].rx_dma += offset;
		if (xfers[i].tx_buf)
			xfers[i].tx_buf = (const u8 *)xfers[i].tx_buf + offset;
		if (xfers[i].tx_dma)
			xfers[i].tx_dma += offset;
		xfers[i].len = (unsigned int)min_t(size_t, maxsize, xfers[i].len - offset);
	}
	*xferp = &xfers[count - 1];
	spi_count(ctlr, msg->spi, SPI_STAT(transfers_split_maxsize));
	return 0;
}

// Splits the transfers longer than maxsize and leaves the rest as they are. The originals come
// back when the message is finalised.
int spi_split_transfers_maxsize(struct spi_controller *ctlr, struct spi_message *msg, size_t maxsize, gfp_t gfp)
{
	struct spi_transfer *xfer;
	int ret;

	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (xfer->len > maxsize) {
			ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, maxsize, gfp);
			if (ret)
				return ret;
		}
	}
	return 0;
}

int spi_split_transfers_maxwords(struct spi_controller *ctlr, struct spi_message *msg, size_t maxwords, gfp_t gfp)
{
	struct spi_transfer *xfer;
	int ret;

	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		// A word takes 1, 2 or 4 bytes in memory: 12 bits need 2, and 24 bits need 3, rounded up
		// to 4. With maxwords 16 the limits are 32 and 64 bytes. The size is worked out for each
		// transfer because they may differ.
		size_t maxsize = maxwords * roundup_pow_of_two(DIV_ROUND_UP(xfer->bits_per_word, 8u));

		if (xfer->len > maxsize) {
			ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, maxsize, gfp);
			if (ret)
				return ret;
		}
	}
	return 0;
}

size_t spi_max_message_size(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;

	return ctlr->max_message_size ? ctlr->max_message_size(spi) : SIZE_MAX;
}

// The smaller of the two limits counts. SIZE_MAX stands for no limit, and splitting by it changes
// nothing.
size_t spi_max_transfer_size(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	size_t tr_max = ctlr->max_transfer_size ? ctlr->max_transfer_size(spi) : SIZE_MAX;

	return min(tr_max, spi_max_message_size(spi));
}

/* ---- DMA mapping and dummy buffers ---- */

int spi_map_buf(struct spi_controller *ctlr, struct device *dev, struct sg_table *sgt, void *buf, size_t len,
		enum dma_data_direction dir, unsigned long attrs)
{
	// Memory from vmalloc is contiguous in virtual addresses but its pages may be scattered, so it
	// is mapped page by page.
	const bool vmalloced_buf = is_vmalloc_addr(buf);
	unsigned int max_seg_size = dma_get_max_seg_size(dev);
	size_t desc_len;
	unsigned int sgs;
	struct scatterlist *sg;
	int ret;

	if (vmalloced_buf) {
		desc_len = min_t(size_t, max_seg_size, PAGE_SIZE);
		// The offset in the first page is added in. 5000 bytes starting at offset 3000 of a
		// 4096-byte page give 8000 / 4096, rounded up to 2 segments: 1096 bytes to the end of the
		// page, then 3904.
		sgs = (unsigned int)DIV_ROUND_UP(len + ((unsigned long)buf & ~PAGE_MASK), desc_len);
	} else if (virt_addr_valid(buf)) {
		// Memory of the linear map is physically contiguous, so the device's segment size and the
		// controller's DMA length are the bounds here.
		desc_len = min_t(size_t, max_seg_size, ctlr->max_dma_len);
		sgs = (unsigned int)DIV_ROUND_UP(len, desc_len);
	} else {
		return -EINVAL;
	}
	ret = sg_alloc_table(sgt, sgs, GFP_KERNEL);
	if (ret)
		return ret;
	sg = sgt->sgl;
	for (unsigned int i = 0; i < sgs; i++) {
		size_t seg;

		if (vmalloced_buf) {
			// A segment never crosses a page of the virtual area.
			size_t in_page = (unsigned long)buf & ~PAGE_MASK;
			struct page *vm_page = vmalloc_to_page(buf);

			seg = min_t(size_t, desc_len, min_t(size_t, len, PAGE_SIZE - in_page));
			// The table is already allocated at this point, so it is freed before leaving; the
			// failed mapping below does the same.
			if (!vm_page) {
				sg_free_table(sgt);
				return -ENOMEM;
			}
			sg_set_page(sg, vm_page, (unsigned int)seg, (unsigned int)in_page);
		} else {
			seg = min_t(size_t, len, desc_len);
			sg_set_buf(sg, buf, (unsigned int)seg);
		}
		buf = (u8 *)buf + seg;
		len -= seg;
		sg = sg_next(sg);
	}
	ret = dma_map_sgtable(dev, sgt, dir, attrs);
	if (ret < 0) {
		sg_free_table(sgt);
		return ret;
	}
	return 0;
}

void spi_unmap_buf(struct spi_controller *ctlr, struct device *dev, struct sg_table *sgt,
		   enum dma_data_direction dir, unsigned long attrs)
{
	(void)ctlr;
	// A count of 0 marks a table that is not mapped, which lets callers run this over transfers
	// that were left out of mapping.
	if (!sgt->orig_nents)
		return;
	dma_unmap_sgtable(dev, sgt, dir, attrs | DMAA_SKIP_CPU_SYNC);
	sg_free_table(sgt);
	// Resetting the counts makes a second unmap do nothing and keeps spi_dma_sync_table away from
	// the freed list.
	sgt->orig_nents = 0;
	sgt->nents = 0;
}

static void __spi_unmap_msg(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_transfer *xfer;

	if (!ctlr->cur_msg_mapped || !ctlr->can_dma)
		return;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		spi_unmap_buf(ctlr, ctlr->cur_rx_dma_dev, &xfer->rx_sg, DMA_FROM_DEVICE, DMAA_SKIP_CPU_SYNC);
		spi_unmap_buf(ctlr, ctlr->cur_tx_dma_dev, &xfer->tx_sg, DMA_TO_DEVICE, DMAA_SKIP_CPU_SYNC);
	}
	ctlr->cur_msg_mapped = false;
}

static int __spi_map_msg(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct device *tx_dev, *rx_dev;
	struct spi_transfer *xfer;
	int ret;

	if (!ctlr->can_dma)
		return 0;
	// No DMA channel records exist here: the mapping device is the driver's or the parent.
	tx_dev = ctlr->dma_map_dev ? ctlr->dma_map_dev : ctlr->dev.parent;
	rx_dev = tx_dev;
	ctlr->cur_tx_dma_dev = tx_dev;
	ctlr->cur_rx_dma_dev = rx_dev;
	// Set before the first mapping, because __spi_unmap_msg on the failure path returns early
	// without it.
	ctlr->cur_msg_mapped = true;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		// The driver decides for each transfer. One it declines keeps empty tables, which syncing
		// and unmapping skip.
		if (!ctlr->can_dma(ctlr, msg->spi, xfer))
			continue;
		if (xfer->tx_buf) {
			// Cache maintenance is left out here and done by spi_dma_sync around each transfer_one
			// call, so it happens when the hardware is about to use the buffer.
			ret = spi_map_buf(ctlr, tx_dev, &xfer->tx_sg, (void *)xfer->tx_buf, xfer->len, DMA_TO_DEVICE,
					  DMAA_SKIP_CPU_SYNC);
			if (ret)
				goto fail;
		}
		if (xfer->rx_buf) {
			ret = spi_map_buf(ctlr, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE,
					  DMAA_SKIP_CPU_SYNC);
			if (ret)
				goto fail;
		}
	}
	return 0;

fail:
	// Earlier transfers of the message are mapped too: undo them all.
	__spi_unmap_msg(ctlr, msg);
	return ret;
}

static void spi_dma_sync_table(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir,
			       bool for_device)
{
	if (!sgt->orig_nents)
		return;
	if (for_device)
		dma_sync_sg_for_device(dev, sgt->sgl, (int)sgt->orig_nents, dir);
	else
		dma_sync_sg_for_cpu(dev, sgt->sgl, (int)sgt->orig_nents, dir);
}

// Passes the buffers to the device before a transfer and back to the CPU after it. Nothing happens
// if the message is not mapped, as after the fallback to programmed I/O.
static void spi_dma_sync(struct spi_controller *ctlr, struct spi_transfer *xfer, bool for_device)
{
	if (!ctlr->cur_msg_mapped)
		return;
	spi_dma_sync_table(ctlr->cur_tx_dma_dev, &xfer->tx_sg, DMA_TO_DEVICE, for_device);
	spi_dma_sync_table(ctlr->cur_rx_dma_dev, &xfer->rx_sg, DMA_FROM_DEVICE, for_device);
}

static int spi_map_msg(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_transfer *xfer;

	// Such a controller can't run one direction without a buffer for it, so missing buffers are
	// filled in. 3-wire devices are left out, since their single line goes one way at a time.
	if ((ctlr->flags & (SPI_CONTROLLER_MUST_RX | SPI_CONTROLLER_MUST_TX)) && !(msg->spi->mode & SPI_3WIRE)) {
		unsigned int max_tx = 0, max_rx = 0;

		list_for_each_entry(xfer, &msg->transfers, transfer_list) {
			// One buffer serves the whole message, so the longest transfer that lacks a buffer
			// sets its size.
			if ((ctlr->flags & SPI_CONTROLLER_MUST_TX) && !xfer->tx_buf)
				max_tx = max(xfer->len, max_tx);
			if ((ctlr->flags & SPI_CONTROLLER_MUST_RX) && !xfer->rx_buf)
				max_rx = max(xfer->len, max_rx);
		}
		if (max_tx) {
			// The result goes through tmp because krealloc leaves the old buffer in place on
			// failure, and the controller still owns that one. The buffer is kept between messages
			// until spi_idle_hardware frees it.
			void *tmp = krealloc(ctlr->dummy_tx, max_tx, GFP_KERNEL | GFP_DMA);

			if (!tmp)
				return -ENOMEM;
			// These bytes go out on the wire, so they are set to zero. The receive buffer below is
			// not cleared, as what lands in it is dropped.
			memset(tmp, 0, max_tx);
			ctlr->dummy_tx = tmp;
		}
		if (max_rx) {
			void *tmp = krealloc(ctlr->dummy_rx, max_rx, GFP_KERNEL | GFP_DMA);

			if (!tmp)
				return -ENOMEM;
			ctlr->dummy_rx = tmp;
		}
		if (max_tx || max_rx) {
			list_for_each_entry(xfer, &msg->transfers, transfer_list) {
				if (!xfer->len)
					continue;
				if (!xfer->tx_buf)
					xfer->tx_buf = ctlr->dummy_tx;
				if (!xfer->rx_buf)
					xfer->rx_buf = ctlr->dummy_rx;
			}
		}
	}
	return __spi_map_msg(ctlr, msg);
}

static void spi_unmap_msg(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_transfer *xfer;

	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		// The caller's transfers go back to null where a dummy was filled in, so a message that is
		// sent again doesn't point to a buffer freed in the meantime.
		if (xfer->tx_buf && xfer->tx_buf == ctlr->dummy_tx)
			xfer->tx_buf = nullptr;
		if (xfer->rx_buf && xfer->rx_buf == ctlr->dummy_rx)
			xfer->rx_buf = nullptr;
	}
	__spi_unmap_msg(ctlr, msg);
}

/* ---- time stamps ---- */

static void spi_stamp(struct ptp_system_timestamp *sts, bool pre)
{
	if (!sts)
		return;
	if (pre)
		sts->pre_ns = ktime_get_ns();
	else
		sts->post_ns = ktime_get_ns();
}

void spi_take_timestamp_pre(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress, bool irqs_off)
{
	// A driver may call this at each step of its progress. While progress has not passed the
	// requested word, each call moves the stamp closer to it; later calls do nothing.
	if (!xfer->ptp_sts || xfer->timestamped || progress > xfer->ptp_sts_word_pre)
		return;
	xfer->ptp_sts_word_pre = (unsigned int)progress;
	// Interrupts stay off from here until spi_take_timestamp_post restores them, so that the
	// stamped stretch is not interrupted. Both calls have to be given the same irqs_off.
	if (irqs_off)
		local_irq_save(ctlr->irq_flags);
	spi_stamp(xfer->ptp_sts, true);
}

void spi_take_timestamp_post(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress, bool irqs_off)
{
	// Calls before the requested word has been reached are ignored. The first one at or past it
	// takes the stamp and sets timestamped, which ends stamping for this transfer.
	if (!xfer->ptp_sts || xfer->timestamped || progress < xfer->ptp_sts_word_post)
		return;
	spi_stamp(xfer->ptp_sts, false);
	if (irqs_off)
		local_irq_restore(ctlr->irq_flags);
	xfer->ptp_sts_word_post = (unsigned int)progress;
	xfer->timestamped = 1;
}

/* ---- running a message ---- */

void spi_finalize_current_transfer(struct spi_controller *ctlr) { complete(&ctlr->xfer_completion); }

// Looks at the head of the queue without taking it off; returns null when the queue is empty.
struct spi_message *spi_get_next_queued_message(struct spi_controller *ctlr)
{
	struct spi_message *next;
	unsigned long flags;

	local_irq_save(flags);
	next = list_first_entry_or_null(&ctlr->queue, struct spi_message, queue);
	local_irq_restore(flags);
	return next;
}

void spi_finalize_current_message(struct spi_controller *ctlr)
{
	// Called by the core's own message loop, by the failure path, or by a driver that supplies its
	// own transfer_one_message. It undoes the steps of __spi_pump_transfer_message and then tells
	// the sender.
	struct spi_message *mesg = ctlr->cur_msg;
	struct spi_transfer *xfer;
	int ret;

	// A driver that runs whole messages and has no stamping of its own gets rough stamps around
	// the entire message. The first one is taken in __spi_pump_transfer_message.
	if (!ctlr->ptp_sts_supported && !ctlr->transfer_one) {
		list_for_each_entry(xfer, &mesg->transfers, transfer_list) {
			spi_stamp(xfer->ptp_sts, false);
			xfer->ptp_sts_word_post = xfer->len;
		}
	}
	if (ctlr->ptp_sts_supported)
		list_for_each_entry(xfer, &mesg->transfers, transfer_list)
			WARN_ON_ONCE(xfer->ptp_sts && !xfer->timestamped);

	// Unmapping comes before the resources are released, because the mappings belong to the split
	// copies that the release frees.
	spi_unmap_msg(ctlr, mesg);
	spi_res_release(ctlr, mesg);
	// The prepared flag is set after prepare_message has succeeded, so a message that failed
	// earlier is not unprepared.
	if (mesg->prepared && ctlr->unprepare_message) {
		ret = ctlr->unprepare_message(ctlr, mesg);
		if (ret)
			dev_err(&ctlr->dev, "failed to unprepare message: %d\n", ret);
	}
	mesg->prepared = false;

	// The counterpart in __spi_pump_transfer_message writes need_completion and then reads
	// incomplete, while this side writes incomplete and then reads need_completion. Whichever
	// comes first, one of them sees the other's write, so the pump does not wait for a wake-up
	// that isn't coming.
	WRITE_ONCE(ctlr->cur_msg_incomplete, false);
	barrier();
	if (READ_ONCE(ctlr->cur_msg_need_completion))
		complete(&ctlr->cur_msg_completion);
	mesg->state = nullptr;
	// The callback comes last, for its owner may reuse or free the message in it.
	if (mesg->complete)
		mesg->complete(mesg->context);
}

static int spi_transfer_wait(struct spi_controller *ctlr, struct spi_message *msg, struct spi_transfer *xfer)
{
	// A transfer without a speed is reckoned at 100 kHz, which also avoids dividing by zero.
	u32 speed_hz = xfer->speed_hz ? xfer->speed_hz : 100000;
	u64 ms = 8ull * 1000 * xfer->len;

	// Twice the time on the wire plus 200 ms of slack.
	do_div(ms, speed_hz);
	// 4096 bytes at 1 MHz take 32 ms in whole numbers; doubled, plus 200, the limit is 264 ms.
	ms += ms + 200;
	if (ms > UINT_MAX)
		ms = UINT_MAX;
	if (!wait_for_completion_timeout(&ctlr->xfer_completion, msecs_to_jiffies((unsigned int)ms))) {
		spi_count(ctlr, msg->spi, SPI_STAT(timedout));
		dev_err(&msg->spi->dev, "SPI transfer timed out\n");
		return -ETIMEDOUT;
	}
	return 0;
}

// The core's transfer_one_message: each transfer through the driver's transfer_one.
static int spi_transfer_one_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_device *spi = msg->spi;
	struct spi_transfer *xfer;
	bool keep_cs = false;
	int ret = 0;

	// The list has a first entry because __spi_validate refuses an empty message.
	xfer = list_first_entry(&msg->transfers, struct spi_transfer, transfer_list);
	spi_set_cs(spi, !xfer->cs_off, false);
	spi_count(ctlr, spi, SPI_STAT(messages));

	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		spi_count_transfer(ctlr, spi, xfer);
		if (!ctlr->ptp_sts_supported) {
			xfer->ptp_sts_word_pre = 0;
			spi_stamp(xfer->ptp_sts, true);
		}
		if ((xfer->tx_buf || xfer->rx_buf) && xfer->len) {
			// Done before the transfer starts, since the interrupt may complete it before
			// transfer_one has even returned.
			reinit_completion(&ctlr->xfer_completion);
		fallback_pio:
			spi_dma_sync(ctlr, xfer, true);
			// The driver returns a negative error, 0 when the transfer is already done, or a
			// positive value when it is running and spi_finalize_current_transfer will follow.
			ret = ctlr->transfer_one(ctlr, spi, xfer);
			if (ret < 0) {
				spi_dma_sync(ctlr, xfer, false);
				// A DMA transfer that never started is tried again by programmed I/O.
				if (ctlr->cur_msg_mapped && (xfer->error & SPI_TRANS_FAIL_NO_START)) {
					// Unmapping clears cur_msg_mapped, so a second failure of this transfer takes
					// the error path and can't loop back here.
					__spi_unmap_msg(ctlr, msg);
					ctlr->fallback = true;
					xfer->error &= (u16)~SPI_TRANS_FAIL_NO_START;
					goto fallback_pio;
				}
				spi_count(ctlr, spi, SPI_STAT(errors));
				dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
				goto out;
			}
			if (ret > 0) {
				ret = spi_transfer_wait(ctlr, msg, xfer);
				if (ret < 0)
					msg->status = ret;
			}
			spi_dma_sync(ctlr, xfer, false);
		} else if (xfer->len) {
			// This is just logged: the message goes on, and the length still enters actual_length.
			dev_err(&spi->dev, "Bufferless transfer has length %u\n", xfer->len);
		}
		if (!ctlr->ptp_sts_supported) {
			spi_stamp(xfer->ptp_sts, false);
			xfer->ptp_sts_word_post = xfer->len;
		}
		// The status moves away from -EINPROGRESS when the wait times out or the driver reports a
		// failure there; the remaining transfers are then dropped.
		if (msg->status != -EINPROGRESS)
			goto out;
		spi_delay_exec(&xfer->delay, xfer);

		bool last = list_is_last(&xfer->transfer_list, &msg->transfers);
		struct spi_transfer *next = last ? nullptr : list_next_entry(xfer, transfer_list);

		// On the last transfer cs_change means that the device stays selected after the message.
		// On an earlier one it means a release and a new selection between the two transfers.
		if (xfer->cs_change) {
			if (last) {
				keep_cs = true;
			} else {
				if (!xfer->cs_off)
					spi_set_cs(spi, false, false);
				spi_transfer_cs_change_delay_exec(msg, xfer);
				if (!next->cs_off)
					spi_set_cs(spi, true, false);
			}
		} else if (next && xfer->cs_off != next->cs_off) {
			// The two differ in cs_off. If this transfer ran unselected, the next needs the device
			// selected, and the other way round, so this transfer's cs_off is just the new state.
			spi_set_cs(spi, xfer->cs_off, false);
		}
		// Reached by transfers that went through, so after a failure it tells how far the message
		// got.
		msg->actual_length += xfer->len;
	}

out:
	// A failure releases the device even if the last transfer asked to keep it selected.
	if (ret != 0 || !keep_cs)
		spi_set_cs(spi, false, false);
	if (msg->status == -EINPROGRESS)
		msg->status = ret;
	if (msg->status && ctlr->handle_err)
		ctlr->handle_err(ctlr, msg);
	spi_finalize_current_message(ctlr);
	return ret;
}

// Finalising is enough to clean up from whichever step failed, because it undoes what the prepared
// and mapped flags and the resource list say was done.
static int spi_fail_message(struct spi_controller *ctlr, struct spi_message *msg, int ret)
{
	msg->status = ret;
	spi_finalize_current_message(ctlr);
	return ret;
}

static int __spi_pump_transfer_message(struct spi_controller *ctlr, struct spi_message *msg, bool was_busy)
{
	struct spi_transfer *xfer;
	int ret;

	// The hardware is prepared when the controller leaves its idle state. Messages that follow
	// while it is busy find it ready.
	if (!was_busy && ctlr->prepare_transfer_hardware) {
		ret = ctlr->prepare_transfer_hardware(ctlr);
		if (ret) {
			dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", ret);
			return spi_fail_message(ctlr, msg, ret);
		}
	}
	// Splitting comes before prepare_message and mapping, so both see the pieces that will really
	// be sent.
	ret = spi_split_transfers_maxsize(ctlr, msg, spi_max_transfer_size(msg->spi), GFP_KERNEL | GFP_DMA);
	if (ret)
		return spi_fail_message(ctlr, msg, ret);
	if (ctlr->prepare_message) {
		ret = ctlr->prepare_message(ctlr, msg);
		if (ret) {
			dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
			return spi_fail_message(ctlr, msg, ret);
		}
		msg->prepared = true;
	}
	ret = spi_map_msg(ctlr, msg);
	if (ret)
		return spi_fail_message(ctlr, msg, ret);
	if (!ctlr->ptp_sts_supported && !ctlr->transfer_one) {
		list_for_each_entry(xfer, &msg->transfers, transfer_list) {
			xfer->ptp_sts_word_pre = 0;
			spi_stamp(xfer->ptp_sts, true);
		}
	}

	// Both flags are set before the driver is called, because it may finalise the message inside
	// that call.
	WRITE_ONCE(ctlr->cur_msg_incomplete, true);
	WRITE_ONCE(ctlr->cur_msg_need_completion, false);
	reinit_completion(&ctlr->cur_msg_completion);
	ret = ctlr->transfer_one_message(ctlr, msg);
	// A failure here means that the message has already been finalised, as the core's own loop
	// does, so there is nothing to wait for.
	if (ret) {
		dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
		return ret;
	}
	WRITE_ONCE(ctlr->cur_msg_need_completion, true);
	barrier();
	// A driver that finalises from its interrupt may not have done so yet.
	if (READ_ONCE(ctlr->cur_msg_incomplete))
		wait_for_completion(&ctlr->cur_msg_completion);
	return 0;
}

// The dummy buffers and the prepared hardware are kept as long as messages follow one another and
// are given back here. The pointers are nulled because spi_map_msg hands them to krealloc next
// time.
static void spi_idle_hardware(struct spi_controller *ctlr)
{
	kfree(ctlr->dummy_rx);
	ctlr->dummy_rx = nullptr;
	kfree(ctlr->dummy_tx);
	ctlr->dummy_tx = nullptr;
	if (ctlr->unprepare_transfer_hardware && ctlr->unprepare_transfer_hardware(ctlr))
		dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
}

static void __spi_pump_messages(struct spi_controller *ctlr, bool in_kthread)
{
	struct spi_message *msg;
	unsigned long flags;
	bool was_busy;
	int ret;

	// Taken before interrupts go off, because waiting for a mutex can sleep.
	mutex_lock(&ctlr->io_mutex);
	local_irq_save(flags);
	if (ctlr->cur_msg)
		goto out_unlock;
	if (list_empty(&ctlr->queue) || !ctlr->running) {
		if (!ctlr->busy)
			goto out_unlock;
		// Releasing the hardware is left to the worker thread, so that a caller flushing the queue
		// does not have to do it.
		if (!in_kthread) {
			// Nothing to release: idle at once; else the worker does it.
			if (!ctlr->dummy_rx && !ctlr->dummy_tx && !ctlr->unprepare_transfer_hardware) {
				ctlr->busy = false;
				ctlr->queue_empty = true;
			} else {
				kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
			}
			goto out_unlock;
		}
		ctlr->busy = false;
		// Interrupts come back on for the release, which frees memory and calls into the driver.
		// io_mutex stays held, so no message starts meanwhile.
		local_irq_restore(flags);
		spi_idle_hardware(ctlr);
		local_irq_save(flags);
		ctlr->queue_empty = true;
		goto out_unlock;
	}
	// The message leaves the queue before it runs. cur_msg now stands for it, and a message newly
	// queued goes behind it.
	msg = list_first_entry(&ctlr->queue, struct spi_message, queue);
	ctlr->cur_msg = msg;
	list_del_init(&msg->queue);
	// The old state tells __spi_pump_transfer_message whether the hardware still has to be
	// prepared.
	was_busy = ctlr->busy;
	ctlr->busy = true;
	local_irq_restore(flags);

	ret = __spi_pump_transfer_message(ctlr, msg, was_busy);
	// The worker is asked to come again in either case: its next pass takes the next message or,
	// with an empty queue, idles the hardware.
	kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
	ctlr->cur_msg = nullptr;
	ctlr->fallback = false;
	mutex_unlock(&ctlr->io_mutex);
	if (!ret)
		cond_resched();
	return;

out_unlock:
	local_irq_restore(flags);
	mutex_unlock(&ctlr->io_mutex);
}

// The worker's entry; it may release the hardware, which is what the true stands for.
static void spi_pump_messages(struct kthread_work *work)
{
	__spi_pump_messages(container_of(work, struct spi_controller, pump_messages), true);
}

// Runs what waits in the queue in the caller (before a memory operation takes the bus).
void spi_flush_queue(struct spi_controller *ctlr)
{
	// One pass of the pump runs at most one message in the caller and leaves the worker queued for
	// what follows. Controllers without the core's queue have nothing to flush.
	if (ctlr->transfer == nullptr || !ctlr->queued)
		return;
	__spi_pump_messages(ctlr, false);
}

/* ---- the queue ---- */

static int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg)
{
	struct spi_controller *ctlr = spi->controller;
	unsigned long flags;

	local_irq_save(flags);
	// The queue is stopped, as during suspend, and the message is refused without being touched.
	if (!ctlr->running) {
		local_irq_restore(flags);
		return -ESHUTDOWN;
	}
	msg->actual_length = 0;
	msg->status = -EINPROGRESS;
	list_add_tail(&msg->queue, &ctlr->queue);
	// Turns later spi_sync calls away from the direct path, so that they do not overtake this
	// message.
	ctlr->queue_empty = false;
	// A busy pump queues its own next pass when it is done, so it needs no kick.
	if (!ctlr->busy)
		kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
	local_irq_restore(flags);
	return 0;
}

static int spi_init_queue(struct spi_controller *ctlr)
{
	ctlr->running = false;
	ctlr->busy = false;
	ctlr->queue_empty = true;
	ctlr->kworker = kthread_create_worker(0, "%s", dev_name(&ctlr->dev));
	if (IS_ERR(ctlr->kworker)) {
		dev_err(&ctlr->dev, "failed to create message pump kworker\n");
		return (int)PTR_ERR(ctlr->kworker);
	}
	kthread_init_work(&ctlr->pump_messages, spi_pump_messages);
	// The controller may have asked for realtime priority before its worker existed, so it is
	// applied now.
	if (ctlr->rt)
		spi_set_thread_rt(ctlr);
	return 0;
}

static int spi_start_queue(struct spi_controller *ctlr)
{
	unsigned long flags;

	local_irq_save(flags);
	// Refuses to start a running queue, or one that still has to go idle.
	if (ctlr->running || ctlr->busy) {
		local_irq_restore(flags);
		return -EBUSY;
	}
	ctlr->running = true;
	ctlr->cur_msg = nullptr;
	local_irq_restore(flags);
	// This first pass picks up a message that was queued right after running was set.
	kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
	return 0;
}

static int spi_stop_queue(struct spi_controller *ctlr)
{
	// 500 rounds of at least 10 ms, so about five seconds before giving up.
	unsigned int limit = 500;
	unsigned long flags;
	int ret = 0;

	// Wait, within limits, for what is queued or on the wire to finish.
	local_irq_save(flags);
	// Interrupts are on during the sleep, or the messages waited for could not finish. The busy
	// flag falls when the worker has released the hardware, not merely when the queue is empty.
	while ((!list_empty(&ctlr->queue) || ctlr->busy) && limit--) {
		local_irq_restore(flags);
		usleep_range(10000, 11000);
		local_irq_save(flags);
	}
	if (!list_empty(&ctlr->queue) || ctlr->busy)
		ret = -EBUSY;
	else
		ctlr->running = false;
	local_irq_restore(flags);
	return ret;
}

static int spi_destroy_queue(struct spi_controller *ctlr)
{
	int ret = spi_stop_queue(ctlr);

	// If the queue did not drain, the worker is left in place, since a message may still be
	// running on it.
	if (ret) {
		dev_err(&ctlr->dev, "problem destroying queue\n");
		return ret;
	}
	kthread_destroy_worker(ctlr->kworker);
	ctlr->kworker = nullptr;
	return 0;
}

static int spi_controller_initialize_queue(struct spi_controller *ctlr)
{
	int ret;

	ctlr->transfer = spi_queued_transfer;
	// A driver that supplies just transfer_one gets the core's loop over the transfers; one with
	// its own message function keeps it.
	if (!ctlr->transfer_one_message)
		ctlr->transfer_one_message = spi_transfer_one_message;
	ret = spi_init_queue(ctlr);
	if (ret) {
		dev_err(&ctlr->dev, "problem initializing queue\n");
		return ret;
	}
	ctlr->queued = true;
	ret = spi_start_queue(ctlr);
	if (ret) {
		dev_err(&ctlr->dev, "problem starting queue\n");
		spi_destroy_queue(ctlr);
		ctlr->queued = false;
	}
	return ret;
}

int spi_controller_suspend(struct spi_controller *ctlr)
{
	int ret = 0;

	if (ctlr->queued) {
		ret = spi_stop_queue(ctlr);
		if (ret)
			dev_err(&ctlr->dev, "queue stop failed\n");
	}
	// spi_sync holds this mutex for its whole run, so the flag changes between synchronous
	// messages and not during one. It is set even if stopping the queue failed, and that error is
	// still returned.
	mutex_lock(&ctlr->bus_lock_mutex);
	ctlr->flags |= SPI_CONTROLLER_SUSPENDED;
	mutex_unlock(&ctlr->bus_lock_mutex);
	return ret;
}

int spi_controller_resume(struct spi_controller *ctlr)
{
	int ret;

	// The reverse of suspend: first synchronous messages are let in again, then the queue starts.
	mutex_lock(&ctlr->bus_lock_mutex);
	ctlr->flags &= (u16)~SPI_CONTROLLER_SUSPENDED;
	mutex_unlock(&ctlr->bus_lock_mutex);
	if (!ctlr->queued)
		return 0;
	ret = spi_start_queue(ctlr);
	if (ret)
		dev_err(&ctlr->dev, "queue restart failed\n");
	return ret;
}

/* ---- submission ---- */

static int spi_xfer_word_delay_update(struct spi_transfer *xfer, struct spi_device *spi)
{
	// The longer of the transfer's and the device's word delays wins, compared in nanoseconds: 5
	// us in the transfer stands against 2000 ns in the device. The transfer is passed both times
	// because a delay in clocks depends on its speed.
	int delay1 = spi_delay_to_ns(&xfer->word_delay, xfer), delay2;

	if (delay1 < 0)
		return delay1;
	delay2 = spi_delay_to_ns(&spi->word_delay, xfer);
	if (delay2 < 0)
		return delay2;
	if (delay1 < delay2)
		xfer->word_delay = spi->word_delay;
	return 0;
}

// Whether the device has lines for nbits (1, 2, 4 or 8) in one direction.
static bool spi_nbits_ok(u8 nbits, u32 mode, u32 dual, u32 quad, u32 octal)
{
	switch (nbits) {
	case SPI_NBITS_SINGLE:
		return true;
	case SPI_NBITS_DUAL:
		// A device wired with more lines can also do a narrower transfer, so quad and octal modes
		// are enough for a dual one.
		return mode & (dual | quad | octal);
	case SPI_NBITS_QUAD:
		return mode & (quad | octal);
	case SPI_NBITS_OCTAL:
		return mode & octal;
	default:
		return false;
	}
}

// Refuses messages the device or controller can't do, and fills in what the transfers leave open.
// It may allocate memory and sleep when it has to split for a per-word chip select.
static int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	struct spi_transfer *xfer;
	int w_size, ret;

	if (list_empty(&message->transfers))
		return -EINVAL;

	// A chip select per word the controller cannot give: one word a transfer.
	if ((spi->mode & SPI_CS_WORD) && (!(ctlr->mode_bits & SPI_CS_WORD) || spi->cs_gpiod)) {
		// With 16-bit words each piece is 2 bytes long, so the cs_change set below gives a
		// chip-select pulse after each word.
		size_t maxsize = DIV_ROUND_UP(spi->bits_per_word, 8u);

		// Set this early because the splitting code finds the device through the message.
		message->spi = spi;
		ret = spi_split_transfers_maxsize(ctlr, message, maxsize, GFP_KERNEL);
		if (ret)
			return ret;
		list_for_each_entry(xfer, &message->transfers, transfer_list) {
			// The last piece keeps the sender's cs_change, which decides whether the device stays
			// selected afterwards.
			if (list_is_last(&xfer->transfer_list, &message->transfers))
				break;
			xfer->cs_change = 1;
		}
	}

	if ((ctlr->flags & SPI_CONTROLLER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
		list_for_each_entry(xfer, &message->transfers, transfer_list) {
			// With a single direction at a time, a transfer can't send and receive at once; the
			// sender has to use two transfers.
			if (xfer->rx_buf && xfer->tx_buf)
				return -EINVAL;
			if ((ctlr->flags & SPI_CONTROLLER_NO_TX) && xfer->tx_buf)
				return -EINVAL;
			if ((ctlr->flags & SPI_CONTROLLER_NO_RX) && xfer->rx_buf)
				return -EINVAL;
		}
	}

	// Started from zero again because __spi_sync may validate the same message twice.
	message->frame_length = 0;
	list_for_each_entry(xfer, &message->transfers, transfer_list) {
		xfer->effective_speed_hz = 0;
		message->frame_length += xfer->len;
		if (!xfer->bits_per_word)
			xfer->bits_per_word = spi->bits_per_word;
		if (!xfer->speed_hz)
			xfer->speed_hz = spi->max_speed_hz;
		// A speed above the controller's limit is lowered without an error, whereas one below its
		// minimum is refused further down, for raising it could overrun the device.
		if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
			xfer->speed_hz = ctlr->max_speed_hz;
		if (__spi_validate_bits_per_word(ctlr, xfer->bits_per_word))
			return -EINVAL;
		// Words lie in memory in 1, 2 or 4 bytes. 12-bit words take 2, so a length of 5 would end
		// in half a word and is refused.
		w_size = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
		if (xfer->len % w_size)
			return -EINVAL;
		if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
			return -EINVAL;

		// A direction with a buffer but no stated width uses one line.
		if (xfer->tx_buf && !xfer->tx_nbits)
			xfer->tx_nbits = SPI_NBITS_SINGLE;
		if (xfer->rx_buf && !xfer->rx_nbits)
			xfer->rx_nbits = SPI_NBITS_SINGLE;
		if (xfer->tx_buf) {
			if (spi->mode & SPI_NO_TX)
				return -EINVAL;
			if (!spi_nbits_ok(xfer->tx_nbits, spi->mode, SPI_TX_DUAL, SPI_TX_QUAD, SPI_TX_OCTAL))
				return -EINVAL;
		}
		if (xfer->rx_buf) {
			if (spi->mode & SPI_NO_RX)
				return -EINVAL;
			if (!spi_nbits_ok(xfer->rx_nbits, spi->mode, SPI_RX_DUAL, SPI_RX_QUAD, SPI_RX_OCTAL))
				return -EINVAL;
		}
		if (spi_xfer_word_delay_update(xfer, spi))
			return -EINVAL;
	}
	message->status = -EINPROGRESS;
	return 0;
}

// With interrupts disabled.
static int __spi_async(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	struct spi_transfer *xfer;

	// A controller that offers memory operations alone has no transfer function and can't take
	// messages.
	if (!ctlr->transfer)
		return -ENOTSUPP;
	message->spi = spi;
	spi_count(ctlr, spi, SPI_STAT(spi_async));
	if (!ctlr->ptp_sts_supported) {
		list_for_each_entry(xfer, &message->transfers, transfer_list) {
			xfer->ptp_sts_word_pre = 0;
			spi_stamp(xfer->ptp_sts, true);
		}
	}
	return ctlr->transfer(spi, message);
}

int spi_async(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	unsigned long flags;
	// Validation comes before interrupts are turned off, because it may allocate with GFP_KERNEL.
	int ret = __spi_validate(spi, message);

	if (ret)
		return ret;
	local_irq_save(flags);
	// Somebody holds the bus through spi_bus_lock. This call can't wait for them, so the sender
	// gets -EBUSY.
	if (ctlr->bus_lock_flag)
		ret = -EBUSY;
	else
		ret = __spi_async(spi, message);
	local_irq_restore(flags);
	return ret;
}

// Runs a message in the caller without the queue. io_mutex makes it wait for a message the worker
// is running, and the call returns when this one is finalised.
static void spi_transfer_message_noqueue(struct spi_controller *ctlr, struct spi_message *msg)
{
	bool was_busy;

	mutex_lock(&ctlr->io_mutex);
	was_busy = ctlr->busy;
	ctlr->cur_msg = msg;
	if (__spi_pump_transfer_message(ctlr, msg, was_busy))
		dev_err(&ctlr->dev, "noqueue transfer failed\n");
	ctlr->cur_msg = nullptr;
	ctlr->fallback = false;
	// The hardware was prepared for this message alone, so it is released again at once. If the
	// controller was busy, the worker does that later.
	if (!was_busy)
		spi_idle_hardware(ctlr);
	mutex_unlock(&ctlr->io_mutex);
}

static void spi_complete(void *arg) { complete((struct completion *)arg); }

static int __spi_sync(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	DECLARE_COMPLETION_ONSTACK(done);
	unsigned long flags;
	int status;

	// Tested first, so that a suspended controller's hardware is not touched.
	if (READ_ONCE(ctlr->flags) & SPI_CONTROLLER_SUSPENDED) {
		dev_warn_once(&spi->dev, "Attempted to sync while suspend\n");
		return -ESHUTDOWN;
	}
	status = __spi_validate(spi, message);
	if (status)
		return status;
	message->spi = spi;
	spi_count(ctlr, spi, SPI_STAT(spi_sync));

	// An idle queue: run it here, without handing it to the pump thread.
	if (READ_ONCE(ctlr->queue_empty) && !ctlr->must_async) {
		message->actual_length = 0;
		message->status = -EINPROGRESS;
		spi_count(ctlr, spi, SPI_STAT(spi_sync_immediate));
		spi_transfer_message_noqueue(ctlr, message);
		// The message has been finalised by now, so its status is the final one.
		return message->status;
	}

	// The completion lives on this stack, so once the message is queued the function has to wait
	// until it has been signalled.
	message->complete = spi_complete;
	message->context = &done;
	status = __spi_validate(spi, message);
	if (!status) {
		local_irq_save(flags);
		status = __spi_async(spi, message);
		local_irq_restore(flags);
	}
	if (status == 0) {
		wait_for_completion(&done);
		status = message->status;
	}
	// The pointers into this stack frame are cleared, so a later use of the message can't reach
	// them.
	message->complete = nullptr;
	message->context = nullptr;
	return status;
}

// Waits for another synchronous message or for the holder of spi_bus_lock. It sleeps and must not
// be called by that holder, who uses spi_sync_locked.
int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	int ret;

	mutex_lock(&spi->controller->bus_lock_mutex);
	ret = __spi_sync(spi, message);
	mutex_unlock(&spi->controller->bus_lock_mutex);
	return ret;
}

int spi_sync_locked(struct spi_device *spi, struct spi_message *message) { return __spi_sync(spi, message); }

// Returns with bus_lock_mutex still held, which makes spi_sync callers wait, while the flag makes
// spi_async fail with -EBUSY. The holder sends with spi_sync_locked until spi_bus_unlock.
int spi_bus_lock(struct spi_controller *ctlr)
{
	unsigned long flags;

	mutex_lock(&ctlr->bus_lock_mutex);
	local_irq_save(flags);
	ctlr->bus_lock_flag = true;
	local_irq_restore(flags);
	return 0;
}

int spi_bus_unlock(struct spi_controller *ctlr)
{
	// The flag falls before the mutex is released; the other way round it could wipe out the flag
	// of the next holder.
	ctlr->bus_lock_flag = false;
	mutex_unlock(&ctlr->bus_lock_mutex);
	return 0;
}

// Sends n_tx bytes and then receives n_rx in one message, with the device selected throughout. The
// data goes through a buffer from the heap, so the caller's own buffers may lie on the stack. It
// sleeps.
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
			unsigned int n_rx)
{
	static DEFINE_MUTEX(lock);
	struct spi_transfer x[2] = {};
	struct spi_message message;
	u8 *local_buf;
	int status;

	// Short exchanges use the bounce buffer when nobody else has it.
	if (n_tx + n_rx > SPI_BUFSIZ || !mutex_trylock(&lock)) {
		local_buf = (u8 *)kmalloc(max((unsigned int)SPI_BUFSIZ, n_tx + n_rx), GFP_KERNEL | GFP_DMA);
		if (!local_buf)
			return -ENOMEM;
	} else {
		local_buf = spi_bounce_buf;
	}
	spi_message_init(&message);
	// A direction without bytes gets no transfer. With both counts 0 the message is empty and
	// spi_sync refuses it.
	if (n_tx) {
		x[0].len = n_tx;
		spi_message_add_tail(&x[0], &message);
	}
	if (n_rx) {
		x[1].len = n_rx;
		spi_message_add_tail(&x[1], &message);
	}
	memcpy(local_buf, txbuf, n_tx);
	x[0].tx_buf = local_buf;
	// The answer goes behind the command in the same buffer: with 3 bytes out and 2 in, bytes 0-2
	// are sent and bytes 3-4 received.
	x[1].rx_buf = local_buf + n_tx;
	status = spi_sync(spi, &message);
	// On failure the caller's receive buffer is left as it was.
	if (status == 0)
		memcpy(rxbuf, x[1].rx_buf, n_rx);
	// The buffer in use tells whether the lock was taken, since it is held just with the shared
	// one.
	if (local_buf == spi_bounce_buf)
		mutex_unlock(&lock);
	else
		kfree(local_buf);
	return status;
}

// The message and its transfers are one allocation, with the transfers right behind the message,
// so the single kfree in spi_message_free releases both. The transfers are already linked; the
// caller fills them in.
struct spi_message *spi_message_alloc(unsigned int ntrans, gfp_t flags)
{
	struct spi_message *m =
		(struct spi_message *)kzalloc(sizeof(*m) + ntrans * sizeof(struct spi_transfer), flags);
	struct spi_transfer *t;

	if (!m)
		return nullptr;
	spi_message_init_no_memset(m);
	t = (struct spi_transfer *)(m + 1);
	for (unsigned int i = 0; i < ntrans; i++)
		spi_message_add_tail(&t[i], m);
	return m;
}

void spi_message_free(struct spi_message *m) { kfree(m); }

/* ---- controllers ---- */

static void spi_controller_release(struct device *dev) { kfree(container_of(dev, struct spi_controller, dev)); }

// Rounded up so that the driver's private area behind the controller starts on an 8-byte boundary.
#define SPI_CTLR_SIZE ALIGN(sizeof(struct spi_controller), 8)

// Returns an unregistered controller with size bytes of zeroed private data behind it, reachable
// as its driver data. The caller owns one reference.
struct spi_controller *__spi_alloc_controller(struct device *dev, unsigned int size, bool slave)
{
	struct spi_controller *ctlr;

	if (!dev)
		return nullptr;
	ctlr = (struct spi_controller *)kzalloc(SPI_CTLR_SIZE + size, GFP_KERNEL);
	if (!ctlr)
		return nullptr;
	// From here the memory belongs to the reference count: the last spi_controller_put ends in
	// spi_controller_release, which frees the private area too.
	device_initialize(&ctlr->dev);
	INIT_LIST_HEAD(&ctlr->queue);
	INIT_LIST_HEAD(&ctlr->list);
	mutex_init(&ctlr->bus_lock_mutex);
	mutex_init(&ctlr->io_mutex);
	mutex_init(&ctlr->add_lock);
	// -1 leaves the bus number to spi_register_controller.
	ctlr->bus_num = -1;
	ctlr->num_chipselect = 1;
	ctlr->slave = slave;
	ctlr->dev.dev_class = &spi_master_class;
	ctlr->dev.parent = dev;
	ctlr->dev.release = spi_controller_release;
	dev_set_drvdata(&ctlr->dev, (u8 *)ctlr + SPI_CTLR_SIZE);
	return ctlr;
}

static void devm_spi_release_controller(struct device *dev, void *res)
{
	(void)dev;
	spi_controller_put(*(struct spi_controller **)res);
}

struct spi_controller *__devm_spi_alloc_controller(struct device *dev, unsigned int size, bool slave)
{
	struct spi_controller **ptr, *ctlr;

	// The record is allocated before the controller, so nothing can fail once the controller
	// exists.
	ptr = (struct spi_controller **)devres_alloc(devm_spi_release_controller, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	ctlr = __spi_alloc_controller(dev, size, slave);
	if (ctlr) {
		// Tells spi_unregister_controller not to drop the reference, because the record made here
		// will.
		ctlr->devm_allocated = true;
		*ptr = ctlr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return ctlr;
}

static int spi_get_gpio_descs(struct spi_controller *ctlr)
{
	struct device *dev = &ctlr->dev;
	unsigned long native_cs_mask = 0;
	unsigned int num_cs_gpios = 0;
	struct gpio_desc **cs;
	int nb = gpiod_count(dev, "cs");

	// No "cs" lines at all is a normal case: the controller then drives its own chip selects.
	if (nb < 0)
		return nb == -ENOENT ? 0 : nb;
	// The larger count wins. Slots beyond the listed lines stay null from devm_kcalloc, and
	// __spi_add_device then uses no GPIO for them.
	ctlr->num_chipselect = (u16)max_t(int, nb, ctlr->num_chipselect);
	cs = (struct gpio_desc **)devm_kcalloc(dev, ctlr->num_chipselect, sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return -ENOMEM;
	ctlr->cs_gpiods = cs;
	for (int i = 0; i < nb; i++) {
		// Each line starts inactive; the GPIO layer knows its polarity.
		cs[i] = devm_gpiod_get_index_optional(dev, "cs", (unsigned int)i, GPIOD_DRIVE_LOW);
		if (IS_ERR(cs[i]))
			return (int)PTR_ERR(cs[i]);
		if (cs[i]) {
			char *gpioname = devm_kasprintf(dev, GFP_KERNEL, "%s CS%d", dev_name(dev), i);

			if (!gpioname)
				return -ENOMEM;
			gpiod_set_consumer_name(cs[i], gpioname);
			num_cs_gpios++;
			continue;
		}
		// A gap in the list stands for the controller's own chip select of that number, which has
		// to exist.
		if (ctlr->max_native_cs && i >= ctlr->max_native_cs) {
			dev_err(dev, "Invalid native chip select %d\n", i);
			return -EINVAL;
		}
		native_cs_mask |= BIT(i);
	}
	// The lowest number not taken by a gap: with gaps at 0 and 2 the mask is binary 101, the
	// lowest clear bit is bit 1, and the result is 1.
	ctlr->unused_native_cs = (s8)(__builtin_ffsl((long)~native_cs_mask) - 1);
	// These controllers toggle a chip select of their own along with the GPIO line, so one without
	// a device has to be left for that.
	if ((ctlr->flags & SPI_CONTROLLER_GPIO_SS) && num_cs_gpios && ctlr->max_native_cs &&
	    ctlr->unused_native_cs >= ctlr->max_native_cs) {
		dev_err(dev, "No unused native chip select available\n");
		return -EINVAL;
	}
	return 0;
}

// The end is exclusive: a start of 3 and an end of 4 can give just bus 3. An end of 0 sets no
// upper limit and takes the first free number from start on.
static int spi_take_bus_num(struct spi_controller *ctlr, int start, int end)
{
	int id;

	mutex_lock(&board_lock);
	id = idr_alloc(&spi_controller_idr, ctlr, start, end, GFP_KERNEL);
	mutex_unlock(&board_lock);
	// No room in a range of one means that the number is taken, which is reported as -EBUSY.
	if (WARN(id < 0, "couldn't get idr"))
		return id == -ENOSPC ? -EBUSY : id;
	ctlr->bus_num = (s16)id;
	return 0;
}

static void spi_release_bus_num(struct spi_controller *ctlr)
{
	mutex_lock(&board_lock);
	// The entry is removed just if it is this controller's, so a number held by another stays
	// reserved.
	if (idr_find(&spi_controller_idr, ctlr->bus_num) == ctlr)
		idr_remove(&spi_controller_idr, ctlr->bus_num);
	mutex_unlock(&board_lock);
}

// Makes an allocated controller usable: number, name, chip selects, device, queue, statistics and
// then its child devices. On failure the number is given back, while the caller keeps the
// controller and its reference.
int spi_register_controller(struct spi_controller *ctlr)
{
	struct device *dev = ctlr->dev.parent;
	struct device_node *np = ctlr->dev.of_node;
	int status, id;

	if (!dev)
		return -ENODEV;
	// There has to be at least one way to reach the hardware: memory operations, a transfer
	// function of its own, or one of the two the queue can drive.
	if (!(ctlr->mem_ops && ctlr->mem_ops->exec_op) && !ctlr->transfer && !ctlr->transfer_one &&
	    !ctlr->transfer_one_message)
		return -EINVAL;
	if (np && !ctlr->dev.fwnode)
		ctlr->dev.fwnode = of_fwnode_handle(np);

	// A number set by the driver comes first, then the device tree's alias, and last a free one.
	if (ctlr->bus_num >= 0) {
		status = spi_take_bus_num(ctlr, ctlr->bus_num, ctlr->bus_num + 1);
	} else {
		id = np ? of_alias_get_id(np, "spi") : -ENODEV;
		if (id >= 0) {
			status = spi_take_bus_num(ctlr, id, id + 1);
		} else {
			// Past every alias, so that an aliased controller found later gets its number.
			int first = of_alias_get_highest_id("spi");

			status = spi_take_bus_num(ctlr, first < 0 ? 0 : first + 1, 0);
		}
	}
	// No number was taken, so there is nothing to give back and the clean-up at the end is
	// skipped.
	if (status)
		return status;

	ctlr->bus_lock_flag = false;
	init_completion(&ctlr->xfer_completion);
	init_completion(&ctlr->cur_msg_completion);
	if (!ctlr->max_dma_len)
		ctlr->max_dma_len = INT_MAX;
	status = dev_set_name(&ctlr->dev, "spi%u", (unsigned int)ctlr->bus_num);
	if (status)
		goto free_bus_id;

	if (ctlr->use_gpio_descriptors) {
		status = spi_get_gpio_descs(ctlr);
		if (status)
			goto free_bus_id;
		// Polarity is the GPIO layer's business: any device may ask for active high.
		ctlr->mode_bits |= SPI_CS_HIGH;
	}
	if (!ctlr->num_chipselect) {
		status = -EINVAL;
		goto free_bus_id;
	}
	// No device is selected yet. The zero from allocation would read as chip select 0 being
	// active.
	ctlr->last_cs = -1;
	status = device_add(&ctlr->dev);
	if (status < 0)
		goto free_bus_id;

	// A driver's own transfer function bypasses the queue. A controller with memory operations
	// alone matches neither branch and gets no queue.
	if (ctlr->transfer) {
		dev_info(&ctlr->dev, "controller is unqueued, this is deprecated\n");
	} else if (ctlr->transfer_one || ctlr->transfer_one_message) {
		status = spi_controller_initialize_queue(ctlr);
		if (status) {
			device_del(&ctlr->dev);
			goto free_bus_id;
		}
	}

	ctlr->pcpu_statistics = spi_alloc_pcpu_stats(dev);
	if (!ctlr->pcpu_statistics) {
		dev_err(dev, "Error allocating per-cpu statistics\n");
		status = -ENOMEM;
		// The worker thread goes before the device it belongs to.
		if (ctlr->queued)
			spi_destroy_queue(ctlr);
		device_del(&ctlr->dev);
		goto free_bus_id;
	}

	mutex_lock(&board_lock);
	list_add_tail(&ctlr->list, &spi_controller_list);
	mutex_unlock(&board_lock);

	// Child devices come last, because adding one can probe its driver, which may send messages at
	// once.
	of_register_spi_devices(ctlr);
	return 0;

free_bus_id:
	spi_release_bus_num(ctlr);
	return status;
}

static void devm_spi_unregister(struct device *dev, void *res)
{
	(void)dev;
	spi_unregister_controller(*(struct spi_controller **)res);
}

// Ties the registration to dev: when dev's resources are released, devm_spi_unregister unregisters
// the controller. The record is allocated first, so no failure can follow a successful
// registration.
int devm_spi_register_controller(struct device *dev, struct spi_controller *ctlr)
{
	struct spi_controller **ptr;
	int ret;

	ptr = (struct spi_controller **)devres_alloc(devm_spi_unregister, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	ret = spi_register_controller(ctlr);
	if (!ret) {
		*ptr = ctlr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return ret;
}

// Children that do not sit on the SPI bus are passed over. The 0 keeps device_for_each_child
// going.
static int __unregister(struct device *dev, void *data)
{
	(void)data;
	if (dev->bus == &spi_bus_type)
		spi_unregister_device(to_spi_device(dev));
	return 0;
}

void spi_unregister_controller(struct spi_controller *ctlr)
{
	struct spi_controller *found;
	int id = ctlr->bus_num;

	// The devices go first, while the queue still runs, because a driver's remove may still have
	// to talk to its chip.
	device_for_each_child(&ctlr->dev, nullptr, __unregister);
	mutex_lock(&board_lock);
	found = (struct spi_controller *)idr_find(&spi_controller_idr, id);
	mutex_unlock(&board_lock);
	if (ctlr->queued && spi_destroy_queue(ctlr))
		dev_err(&ctlr->dev, "queue remove failed\n");
	mutex_lock(&board_lock);
	list_del(&ctlr->list);
	mutex_unlock(&board_lock);
	device_del(&ctlr->dev);
	mutex_lock(&board_lock);
	// The bus number stays reserved until the device with its name is gone, so a new controller
	// can't collide with that name.
	if (found == ctlr)
		idr_remove(&spi_controller_idr, id);
	mutex_unlock(&board_lock);
	// Drops the reference from __spi_alloc_controller, after which ctlr may be freed. A controller
	// from __devm_spi_alloc_controller keeps it until its record is released.
	if (!ctlr->devm_allocated)
		put_device(&ctlr->dev);
}

/* ---- start-up ---- */

// The bus and the controllers' class exist before any SPI driver registers.
int spi_bus_init(void)
{
	int status;

	// The list has to be complete before the bus and the class are registered, because their
	// groups create sysfs files from it.
	for (size_t i = 0; i < ARRAY_SIZE(spi_stat_attrs); i++)
		spi_stat_attr_list[i] = &spi_stat_attrs[i].dev_attr.attr;
	spi_bounce_buf = (u8 *)kmalloc(SPI_BUFSIZ, GFP_KERNEL);
	if (!spi_bounce_buf)
		return -ENOMEM;
	status = bus_register(&spi_bus_type);
	if (status < 0)
		goto err_bus;
	status = class_register(&spi_master_class);
	if (status < 0)
		goto err_class;
	return 0;

// The labels undo the steps in reverse order, each falling through to the next, and the buffer
// pointer is cleared because its memory is gone.
err_class:
	bus_unregister(&spi_bus_type);
err_bus:
	kfree(spi_bounce_buf);
	spi_bounce_buf = nullptr;
	return status;
}
postcore_initcall(spi_bus_init);
