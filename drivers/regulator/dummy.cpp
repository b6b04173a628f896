// The dummy regulator: the supply of last resort for consumers of a fully
// described machine whose supply has no regulator of its own. It is always
// on and cannot be switched or set.
#include "core.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>

struct regulator_dev *dummy_regulator;

static const struct regulator_ops dummy_ops = {};

static const struct regulator_desc dummy_desc = {
	.name = "regulator-dummy",
	.id = -1,
	.ops = &dummy_ops,
	.type = REGULATOR_VOLTAGE,
};

static struct regulator_init_data dummy_initdata = {
	.constraints = {.always_on = 1},
};

static int regulator_dummy_probe(struct platform_device *pdev)
{
	struct regulator_config config = {};
	config.dev = &pdev->dev;
	config.init_data = &dummy_initdata;

	struct regulator_dev *rdev = devm_regulator_register(&pdev->dev, &dummy_desc, &config);
	if (IS_ERR(rdev)) {
		int ret = (int)PTR_ERR(rdev);
		pr_err("Failed to register regulator: %d\n", ret);
		return ret;
	}
	// Published only once it exists: the core tests it for null.
	dummy_regulator = rdev;
	return 0;
}

static struct platform_driver dummy_regulator_driver = {
	.probe = regulator_dummy_probe,
	.driver = {.name = "reg-dummy", .probe_type = PROBE_SYNC_FORCED},
};

static struct platform_device *dummy_pdev;

// Registering the driver probes the device at once.
int regulator_dummy_start(void)
{
	dummy_pdev = platform_device_alloc("reg-dummy", -1);
	if (!dummy_pdev) {
		pr_err("Failed to allocate dummy regulator device\n");
		return -ENOMEM;
	}
	int ret = platform_device_add(dummy_pdev);
	if (ret) {
		pr_err("Failed to register dummy regulator device: %d\n", ret);
		platform_device_put(dummy_pdev);
		dummy_pdev = nullptr;
		return ret;
	}
	ret = platform_driver_register(&dummy_regulator_driver);
	if (ret) {
		pr_err("Failed to register dummy regulator driver: %d\n", ret);
		platform_device_unregister(dummy_pdev);
		dummy_pdev = nullptr;
	}
	return ret;
}
