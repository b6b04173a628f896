// Test image: the running system with a test driver on the platform bus
// whose device "dltest.0" gets a devlink instance. The driver supports
// re-initialisation (action 1) without limits; its reload steps succeed
// and report that action done. Like a switch, it registers a CPU port at
// index 0 and a physical port 1 (number 1) whose network device "swp1"
// carries it, so that the port follows the device and names it. It
// reports two running versions, "fw" 1.2 (a component it can flash on
// its own) and "board" 3.4, and flashes an image by reporting progress
// in 1024-byte steps up to the image's size. Its generic parameter
// "max_macs" is a driver-initialisation value, 64 at first, which it
// reads again whenever a reload brings it up. Its resource tree is
// "kvd" (id 1, 1000 entries) holding "linear" (2, 400) and "hash" (3,
// 500, 12 in use); a reload takes the sizes asked for into effect.
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/firmware.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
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
	union devlink_param_value max_macs;

	u64 size;

	*actions_performed = BIT(action);
	for (u64 id = 1; id <= 3; id++)
		devl_resource_size_get(devlink, id, &size);
	if (!devl_param_driverinit_value_get(devlink, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &max_macs))
		pr_info("dltest: up with max_macs %u\n", max_macs.vu32);
	return 0;
}

static const struct devlink_param dltest_params[] = {
	{ DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32,
	  BIT(DEVLINK_PARAM_CMODE_DRIVERINIT), nullptr, nullptr, nullptr },
};

static u64 dltest_hash_in_use(void *priv) { return 12; }

static int dltest_resources_register(struct devlink *devlink)
{
	struct devlink_resource_size_params top = { 0, 1000, 10, 0 }, part = { 0, 1000, 10, 0 };
	int err = devlink_resource_register(devlink, "kvd", 1000, 1, 0, &top);

	if (!err)
		err = devlink_resource_register(devlink, "linear", 400, 2, 1, &part);
	if (!err)
		err = devlink_resource_register(devlink, "hash", 500, 3, 1, &part);
	if (!err)
		devlink_resource_occ_get_register(devlink, 3, dltest_hash_in_use, nullptr);
	return err;
}

static int dltest_params_register(struct devlink *devlink)
{
	union devlink_param_value max_macs = {};
	int err = devlink_params_register(devlink, dltest_params, ARRAY_SIZE(dltest_params));

	if (err)
		return err;
	max_macs.vu32 = 64;
	devl_lock(devlink);
	devl_param_driverinit_value_set(devlink, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, max_macs);
	devl_unlock(devlink);
	return 0;
}

static int dltest_info_get(struct devlink *devlink, struct devlink_info_request *req, struct netlink_ext_ack *extack)
{
	int err = devlink_info_serial_number_put(req, "DLT0001");

	if (!err)
		err = devlink_info_version_running_put_ext(req, "fw", "1.2", DEVLINK_INFO_VERSION_TYPE_COMPONENT);
	if (!err)
		err = devlink_info_version_running_put(req, "board", "3.4");
	return err;
}

static int dltest_flash_update(struct devlink *devlink, struct devlink_flash_params *params,
			       struct netlink_ext_ack *extack)
{
	size_t size = params->fw->size;

	devlink_flash_update_timeout_notify(devlink, "Erasing", params->component, 10);
	for (size_t done = 1024; done < size; done += 1024)
		devlink_flash_update_status_notify(devlink, "Flashing", params->component, done, size);
	devlink_flash_update_status_notify(devlink, "Flashing", params->component, size, size);
	pr_info("dltest: flashed %u bytes\n", (unsigned int)size);
	return 0;
}

static const struct devlink_ops dltest_ops = [] {
	struct devlink_ops ops = {};
	ops.info_get = dltest_info_get;
	ops.flash_update = dltest_flash_update;
	ops.reload_actions = BIT(DL_RELOAD_ACTION_DRIVER_REINIT);
	ops.reload_down = dltest_reload_down;
	ops.reload_up = dltest_reload_up;
	return ops;
}();

static struct devlink_port dltest_cpu_port, dltest_front_port;

/* The front port's wire goes nowhere. */
static netdev_tx_t dltest_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops dltest_netdev_ops = [] {
	struct net_device_ops ops = {};
	ops.ndo_start_xmit = dltest_xmit;
	return ops;
}();

static void dltest_netdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &dltest_netdev_ops;
}

static int dltest_ports(struct devlink *devlink, struct device *parent)
{
	struct devlink_port_attrs attrs = {};
	struct net_device *netdev;
	int err;

	attrs.flavour = DEVLINK_PORT_FLAVOUR_CPU;
	devlink_port_attrs_set(&dltest_cpu_port, &attrs);
	err = devlink_port_register_with_ops(devlink, &dltest_cpu_port, 0, nullptr);
	if (err)
		return err;
	attrs.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
	attrs.phys.port_number = 1;
	devlink_port_attrs_set(&dltest_front_port, &attrs);
	err = devlink_port_register_with_ops(devlink, &dltest_front_port, 1, nullptr);
	if (err)
		return err;
	netdev = alloc_netdev_mqs(0, "swp1", NAME_USER, dltest_netdev_setup, 1, 1);
	if (!netdev)
		return -ENOMEM;
	netdev->devlink_port = &dltest_front_port;
	// Its driver information names the platform device's driver.
	netdev->dev.parent = parent;
	err = register_netdev(netdev);
	if (err)
		free_netdev(netdev);
	return err;
}

static int dltest_probe(struct platform_device *pdev)
{
	struct devlink *devlink = devlink_alloc_ns(&dltest_ops, 0, &init_net, &pdev->dev);
	int err;

	if (!devlink)
		return -ENOMEM;
	platform_set_drvdata(pdev, devlink);
	err = dltest_ports(devlink, &pdev->dev);
	if (err)
		pr_info("dltest: FAILED to register the ports: %d\n", err);
	err = dltest_params_register(devlink);
	if (err)
		pr_info("dltest: FAILED to register the parameters: %d\n", err);
	err = dltest_resources_register(devlink);
	if (err)
		pr_info("dltest: FAILED to register the resources: %d\n", err);
	devlink_register(devlink);
	pr_info("dltest: %s registered\n", dev_name(&pdev->dev));
	return 0;
}

static void dltest_remove(struct platform_device *pdev)
{
	struct devlink *devlink = (struct devlink *)platform_get_drvdata(pdev);

	devlink_unregister(devlink);
	devlink_params_unregister(devlink, dltest_params, ARRAY_SIZE(dltest_params));
	devlink_resources_unregister(devlink);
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
