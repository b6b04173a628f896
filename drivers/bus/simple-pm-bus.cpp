// Transparent bus nodes as platform devices: a "simple-pm-bus" creates
// devices for its children when it binds; the plain bus kinds bind only
// when named first in "compatible" (the platform code creates their
// children itself), leaving more specific nodes to their own drivers.
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/of_platform.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

// What a bound bus keeps: no clocks exist here.
struct simple_pm_bus {
	int num_clks;
};

#define ONLY_BUS ((void *)1)

static const struct of_device_id simple_pm_bus_of_match[] = {
	{.name = "", .type = "", .compatible = "simple-pm-bus", .data = nullptr},
	{.name = "", .type = "", .compatible = "simple-bus", .data = ONLY_BUS},
	{.name = "", .type = "", .compatible = "simple-mfd", .data = ONLY_BUS},
	{.name = "", .type = "", .compatible = "isa", .data = ONLY_BUS},
	{.name = "", .type = "", .compatible = "arm,amba-bus", .data = ONLY_BUS},
	{},
};

static int simple_pm_bus_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	const struct of_device_id *match;
	struct simple_pm_bus *bus;

	if (pdev->driver_override)
		return 0;
	match = of_match_device(simple_pm_bus_of_match, dev);
	if (match && match->data) {
		const char *first = nullptr;

		if (of_property_read_string_index(np, "compatible", 0, &first) == 0 && first &&
		    !strcmp(first, match->compatible))
			return 0;
		return -ENODEV;
	}

	bus = (struct simple_pm_bus *)devm_kzalloc(dev, sizeof(*bus), GFP_KERNEL);
	if (!bus)
		return -ENOMEM;
	platform_set_drvdata(pdev, bus);
	if (np)
		of_platform_populate(np, nullptr, (const struct of_device_auxdata *)dev_get_platdata(dev), dev);
	return 0;
}

static void simple_pm_bus_remove(struct platform_device *pdev) {}

static struct platform_driver simple_pm_bus_driver;

int simple_pm_bus_driver_init(void)
{
	simple_pm_bus_driver.probe = simple_pm_bus_probe;
	simple_pm_bus_driver.remove_void = simple_pm_bus_remove;
	simple_pm_bus_driver.driver.name = "simple-pm-bus";
	simple_pm_bus_driver.driver.of_match_table = simple_pm_bus_of_match;
	return platform_driver_register(&simple_pm_bus_driver);
}
device_initcall(simple_pm_bus_driver_init);
