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

static int dummy_regulator_probe(struct platform_device *pdev)
{
	struct regulator_config config = {};
	config.dev = &pdev->dev;

	struct regulator_dev *rdev = regulator_register(&pdev->dev, &dummy_desc, &config);
	if (IS_ERR(rdev)) {
		pr_err("Failed to register regulator: %pe\n", rdev);
		return (int)PTR_ERR(rdev);
	}
	dummy_regulator = rdev;
	return 0;
}

static struct platform_driver dummy_regulator_driver = {
	.probe = dummy_regulator_probe,
	.driver = {.name = "reg-dummy"},
};

static struct platform_device *dummy_pdev;

int dummy_regulator_start(void)
{
	dummy_pdev = platform_device_register_simple("reg-dummy", -1, nullptr, 0);
	if (IS_ERR(dummy_pdev)) {
		int ret = (int)PTR_ERR(dummy_pdev);
		dummy_pdev = nullptr;
		pr_err("Failed to register dummy regulator device: %d\n", ret);
		return ret;
	}
	int ret = platform_driver_register(&dummy_regulator_driver);
	if (ret != 0) {
		pr_err("Failed to register dummy regulator driver: %d\n", ret);
		platform_device_unregister(dummy_pdev);
		dummy_pdev = nullptr;
	}
	return ret;
}
