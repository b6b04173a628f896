// The "physmap-flash" platform driver: each memory window of a flash node
// (or of board data) becomes a map, is probed with a chip driver and the
// device found is registered with its partitions.
#include <zelvo/mtd/map.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/mtd/physmap.h>
#include <zelvo/platform_device.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/mtd/concat.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/spinlock.h>
#include <zelvo/device.h>
#include <zelvo/ioport.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/log2.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// Probing turns the memory windows of a platform device into one flash device, and this record
// carries the state from step to step and on to removal. physmap_flash_probe counts the windows,
// allocates a map and a device slot for each, and lets the device tree or the board data fill in
// the settings. It then maps and probes window after window, joins several chips into one
// concatenated device and registers the result. A failure once that loop has begun goes through
// physmap_flash_remove, which copes with a half-filled record; earlier failures just return, the
// record and its arrays being device-managed.
struct physmap_info {
	unsigned int nmaps;
	struct mtd_info **mtds;
	// Equal to mtds[0] for a single window, otherwise a concatenation that must be destroyed on
	// its own. Null tells removal that nothing was registered.
	struct mtd_info *combined_mtd;
	struct map_info *maps;
	spinlock_t vpp_lock;
	int vpp_count;
	// Null makes the probe try the entries of rom_probe_types in turn.
	const char *probe_type;
	const char *const *parser_names;
	unsigned int nparts;
	const struct mtd_partition *parts;
	struct gpio_desc_array *gpios;
	unsigned int window_order;
};

static const char *const of_default_part_probes[] = {"cmdlinepart", "RedBoot", "ofpart", "ofoldpart", nullptr};
static const char *const board_default_part_probes[] = {"cmdlinepart", "RedBoot", "afs", nullptr};
// Tried in this order, and the first that finds a device wins. A range loop walks it, so it needs
// no closing null as the parser lists do.
static const char *const rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom"};

// The data member is the chip driver name that of_select_probe_type hands back; null sends it to
// the older property.
static const struct of_device_id of_flash_match[] = {
	{.name = "", .type = "", .compatible = "cfi-flash", .data = "cfi_probe"},
	{.name = "", .type = "", .compatible = "jedec-flash", .data = "jedec_probe"},
	{.name = "", .type = "", .compatible = "mtd-ram", .data = "map_ram"},
	{.name = "", .type = "", .compatible = "mtd-rom", .data = "map_rom"},
	// The old binding: the chip driver comes from "probe-type".
	{.name = "", .type = "rom", .compatible = "direct-mapped", .data = nullptr},
	{},
};

static void physmap_flash_remove(struct platform_device *dev)
{
	struct physmap_info *info = (struct physmap_info *)platform_get_drvdata(dev);
	struct physmap_board_data *pdata = (struct physmap_board_data *)dev_get_platdata(&dev->dev);

	// Driver data is set only after both arrays are allocated, so a record found here can have its
	// arrays indexed.
	if (!info)
		return;
	if (info->combined_mtd) {
		// The registered device goes first, then the concatenation built on the chips, and last
		// the chips themselves; any other order would leave an upper layer pointing at destroyed
		// devices.
		WARN_ON(mtd_device_unregister(info->combined_mtd));
		if (info->combined_mtd != info->mtds[0])
			mtd_concat_destroy(info->combined_mtd);
	}
	// After a probe that failed halfway the slots from the failing window on are still null and
	// are passed over.
	for (unsigned int i = 0; i < info->nmaps; i++) {
		if (info->mtds[i])
			map_destroy(info->mtds[i]);
		info->mtds[i] = nullptr;
	}
	info->combined_mtd = nullptr;
	if (pdata && pdata->exit)
		pdata->exit(dev);
}

// The board's callback runs under a spinlock with interrupts off, so it must not sleep. Only maps
// set up from board data get this function.
static void physmap_set_vpp(struct map_info *map, int state)
{
	struct platform_device *pdev = (struct platform_device *)(uintptr_t)map->map_priv_1;
	struct physmap_board_data *pdata = (struct physmap_board_data *)dev_get_platdata(&pdev->dev);
	struct physmap_info *info = (struct physmap_info *)platform_get_drvdata(pdev);
	unsigned long flags;

	if (!pdata->set_vpp)
		return;
	// Several chips nest their requests: the voltage switches once.
	spin_lock_irqsave(&info->vpp_lock, flags);
	// Two nested requests take the count 0, 1, 2, 1, 0: the callback runs on the first step up and
	// the last step down, and the two in between only count. Each request for on therefore needs
	// its matching off.
	if (state) {
		if (++info->vpp_count == 1)
			pdata->set_vpp(pdev, 1);
	} else {
		if (--info->vpp_count == 0)
			pdata->set_vpp(pdev, 0);
	}
	spin_unlock_irqrestore(&info->vpp_lock, flags);
}

static const char *of_select_probe_type(struct platform_device *dev)
{
	struct device_node *dp = dev->dev.of_node;
	const struct of_device_id *match = of_match_node(of_flash_match, dp);
	const char *probe_type;

	if (match && match->data)
		return (const char *)match->data;

	dev_warn(&dev->dev, "Device tree uses obsolete \"direct-mapped\" flash binding\n");
	// Without the property the result is null, which is no error but the request to try the chip
	// drivers one by one.
	if (of_property_read_string(dp, "probe-type", &probe_type))
		return nullptr;
	if (!strcmp(probe_type, "CFI"))
		return "cfi_probe";
	if (!strcmp(probe_type, "JEDEC"))
		return "jedec_probe";
	if (strcmp(probe_type, "ROM"))
		dev_warn(&dev->dev, "obsolete_probe: don't know probe type '%s', mapping as rom\n", probe_type);
	return "map_rom";
}

// The "zelvo,part-probe" list, ending in none, or the default list.
static int of_get_part_probes(struct platform_device *dev, const char *const **types)
{
	struct device_node *dp = dev->dev.of_node;
	const char **res;
	int count;

	count = of_property_count_strings(dp, "zelvo,part-probe");
	if (count < 0) {
		*types = of_default_part_probes;
		return 0;
	}
	// The extra zeroed element is the null that ends the list, as the parsers get no count.
	res = (const char **)devm_kcalloc(&dev->dev, (size_t)count + 1, sizeof(*res), GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	if (of_property_read_string_array(dp, "zelvo,part-probe", res, (size_t)count) != count)
		return -ENOMEM;
	*types = res;
	return 0;
}

// Fills the maps from the device tree. Only the bank width is mandatory; a missing name stays null
// and is replaced by the device name during probing.
static int physmap_flash_of_init(struct platform_device *dev)
{
	struct physmap_info *info = (struct physmap_info *)platform_get_drvdata(dev);
	struct device_node *dp = dev->dev.of_node;
	const char *mtd_name = nullptr;
	int err, swap = 0;
	bool map_indirect;
	u32 bankwidth;

	info->probe_type = of_select_probe_type(dev);
	err = of_get_part_probes(dev, &info->parser_names);
	if (err)
		return err;

	of_property_read_string(dp, "zelvo,mtd-name", &mtd_name);
	map_indirect = of_property_read_bool(dp, "no-unaligned-direct-access");

	err = of_property_read_u32(dp, "bank-width", &bankwidth);
	if (err) {
		dev_err(&dev->dev, "Can't get bank width from device tree\n");
		return err;
	}
	if (of_property_read_bool(dp, "big-endian"))
		swap = 3;
	else if (of_property_read_bool(dp, "little-endian"))
		swap = 2;

	for (unsigned int i = 0; i < info->nmaps; i++) {
		info->maps[i].name = mtd_name;
		info->maps[i].swap = swap;
		info->maps[i].bankwidth = (int)bankwidth;
		info->maps[i].device_node = dp;
		// Being set already, this value survives the later step that fills in the window's start
		// address for maps whose phys is still zero.
		if (map_indirect)
			info->maps[i].phys = MAP_NO_PHYS;
	}
	return 0;
}

static int physmap_flash_pdata_init(struct platform_device *dev)
{
	struct physmap_info *info = (struct physmap_info *)platform_get_drvdata(dev);
	struct physmap_board_data *pdata = (struct physmap_board_data *)dev_get_platdata(&dev->dev);

	info->probe_type = pdata->probe_type;
	info->parser_names = pdata->parser_names ? pdata->parser_names : board_default_part_probes;
	info->parts = pdata->parts;
	info->nparts = pdata->num_parts;
	// The board's init runs before any window is mapped. If it fails, probing returns at once and
	// the board's exit is not called.
	if (pdata->init) {
		int err = pdata->init(dev);
		if (err)
			return err;
	}
	for (unsigned int i = 0; i < info->nmaps; i++) {
		info->maps[i].bankwidth = (int)pdata->width;
		info->maps[i].board_base = pdata->board_base;
		info->maps[i].set_vpp = physmap_set_vpp;
	}
	return 0;
}

// The device's memory windows: its own resources, or the node's "reg"
// entries when it has none (the lookup would otherwise count a window of
// each kind twice).
static unsigned int physmap_count_windows(struct platform_device *dev)
{
	unsigned int n = 0;

	if (dev->resource_count) {
		for (u32 i = 0; i < dev->resource_count; i++)
			if (resource_type(&dev->resources[i]) == IORESOURCE_MEM)
				n++;
		return n;
	}
	// n is both the count so far and the index of the next window asked for, so the first failed
	// lookup ends the count.
	while (platform_get_resource(dev, IORESOURCE_MEM, n))
		n++;
	return n;
}

static int physmap_flash_probe(struct platform_device *dev)
{
	struct physmap_info *info;
	int err = 0;

	if (!dev->dev.of_node && !dev_get_platdata(&dev->dev))
		return -EINVAL;

	info = (struct physmap_info *)devm_kzalloc(&dev->dev, sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	spin_lock_init(&info->vpp_lock);

	info->nmaps = physmap_count_windows(dev);
	if (!info->nmaps)
		return -ENODEV;

	info->maps = (struct map_info *)devm_kcalloc(&dev->dev, info->nmaps, sizeof(*info->maps), GFP_KERNEL);
	if (!info->maps)
		return -ENOMEM;
	info->mtds = (struct mtd_info **)devm_kcalloc(&dev->dev, info->nmaps, sizeof(*info->mtds), GFP_KERNEL);
	if (!info->mtds)
		return -ENOMEM;
	// From here on the record can be found by physmap_flash_remove and physmap_set_vpp, both of
	// which start from the driver data.
	platform_set_drvdata(dev, info);

	info->gpios = devm_gpiod_get_array_optional(&dev->dev, "addr", GPIOD_DRIVE_LOW);
	if (IS_ERR(info->gpios))
		return (int)PTR_ERR(info->gpios);
	if (info->gpios && info->nmaps > 1) {
		dev_err(&dev->dev, "addr-gpios only supported for nmaps == 1\n");
		return -EINVAL;
	}

	if (dev->dev.of_node)
		err = physmap_flash_of_init(dev);
	else
		err = physmap_flash_pdata_init(dev);
	if (err)
		return err;

	for (unsigned int i = 0; i < info->nmaps; i++) {
		struct map_info *map = &info->maps[i];
		struct resource *res;

		map->virt = devm_platform_get_and_ioremap_resource(dev, i, &res);
		if (IS_ERR(map->virt)) {
			err = (int)PTR_ERR(map->virt);
			// No error pointer may stay behind in the map.
			map->virt = nullptr;
			goto err_out;
		}

		dev_notice(&dev->dev, "physmap platform flash device: %pR\n", res);

		if (!map->name)
			map->name = dev_name(&dev->dev);
		if (!map->phys)
			map->phys = (u32)res->start;

		// A window that is no power of two is used up to the largest one it holds.
		info->window_order = (unsigned int)ilog2((unsigned long)resource_size(res));
		// A window of 3 MiB has order 21, so the map covers 2 MiB and the rest is not reached.
		map->size = 1u << (info->window_order + (info->gpios ? info->gpios->count : 0));
		map->map_priv_1 = (u32)(uintptr_t)dev;

		// Address-extension lines would need a map of their own accessors.
		if (info->gpios) {
			err = -ENOTSUPP;
			goto err_out;
		}
		// Accessors already in place are kept; the simple ones only fill the gap.
		if (!map->read)
			simple_map_init(map);

		if (info->probe_type) {
			info->mtds[i] = do_map_probe(info->probe_type, map);
		} else {
			for (const char *type : rom_probe_types) {
				info->mtds[i] = do_map_probe(type, map);
				if (info->mtds[i])
					break;
			}
		}

		if (!info->mtds[i]) {
			dev_err(&dev->dev, "map_probe failed\n");
			err = -ENXIO;
			goto err_out;
		}
		// The parent ties the chip to this platform device in the device tree of the kernel.
		info->mtds[i]->dev.parent = &dev->dev;
	}

	if (info->nmaps == 1) {
		info->combined_mtd = info->mtds[0];
	} else {
		info->combined_mtd = mtd_concat_create(info->mtds, (int)info->nmaps, dev_name(&dev->dev));
		if (!info->combined_mtd) {
			err = -ENXIO;
			goto err_out;
		}
		info->combined_mtd->dev.parent = &dev->dev;
	}

	// Set before registration, because registering runs the partition parsers and some of those
	// named in the default list read the node.
	info->combined_mtd->dev.of_node = dev->dev.of_node;
	err = mtd_device_parse_register(info->combined_mtd, info->parser_names, nullptr, info->parts, (int)info->nparts);
	if (err) {
		// Not registered: removal must not unregister it, but a concatenation still goes.
		if (info->combined_mtd != info->mtds[0])
			mtd_concat_destroy(info->combined_mtd);
		info->combined_mtd = nullptr;
		goto err_out;
	}
	return 0;

err_out:
	// combined_mtd is null on each path that leads here, so nothing is unregistered and only the
	// chips found so far are destroyed.
	physmap_flash_remove(dev);
	return err;
}

static struct platform_driver physmap_flash_driver;

int physmap_init(void)
{
	physmap_flash_driver.probe = physmap_flash_probe;
	physmap_flash_driver.remove_void = physmap_flash_remove;
	physmap_flash_driver.driver.name = "physmap-flash";
	physmap_flash_driver.driver.of_match_table = of_flash_match;
	return platform_driver_register(&physmap_flash_driver);
}
device_initcall_at(physmap_init, 035);
