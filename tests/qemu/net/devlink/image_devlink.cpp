// Test image: the running system with a test driver on the platform bus
// whose device "dltest.0" gets a devlink instance. The driver supports
// re-initialisation (action 1) without limits; its reload steps succeed
// and report that action done.
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <net/devlink.h>
#include <net/net_namespace.h>

static int dltest_reload_down(struct devlink *devlink, bool netns_change, u8 action, u8 limit,
			      struct netlink_ext_ack *extack)
{
	return 0;
}

static int dltest_reload_up(struct devlink *devlink, u8 action, u8 limit, u32 *actions_performed,
			    struct netlink_ext_ack *extack)
{
	*actions_performed = BIT(action);
	return 0;
}

static const struct devlink_ops dltest_ops = [] {
	struct devlink_ops ops = {};
	ops.reload_actions = BIT(DL_RELOAD_ACTION_DRIVER_REINIT);
	ops.reload_down = dltest_reload_down;
	ops.reload_up = dltest_reload_up;
	return ops;
}();

static int dltest_probe(struct platform_device *pdev)
{
	struct devlink *devlink = devlink_alloc_ns(&dltest_ops, 0, &init_net, &pdev->dev);

	if (!devlink)
		return -ENOMEM;
	platform_set_drvdata(pdev, devlink);
	devlink_register(devlink);
	pr_info("dltest: %s registered\n", dev_name(&pdev->dev));
	return 0;
}

static void dltest_remove(struct platform_device *pdev)
{
	struct devlink *devlink = (struct devlink *)platform_get_drvdata(pdev);

	devlink_unregister(devlink);
	devlink_free(devlink);
}

static struct platform_driver dltest_driver = {
	.probe = dltest_probe,
	.remove_void = dltest_remove,
	.driver = { .name = "dltest" },
};

static int dltest_start(void)
{
	int err = platform_driver_register(&dltest_driver);

	if (err)
		return err;
	if (IS_ERR(platform_device_register_simple("dltest", 0, nullptr, 0)))
		pr_info("dltest: FAILED to register the device\n");
	return 0;
}
late_initcall(dltest_start);
