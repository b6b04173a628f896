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
// Its register file is the instance region "regs" and port 1's "pregs",
// 1000 bytes each of a pattern whose byte sum it prints; both can be
// snapshotted and read live. Its reporter "fw" recovers, dumps, diagnoses
// and, on a test request, reports a fault from a work item (the request
// holds the instance lock a report takes); what each callback answers is
// in dltest_health_results.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/firmware.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>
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

/* ---- The register file ---- */

#define DLTEST_REGION_SIZE 1000

static u8 dltest_reg(u64 offset) { return (u8)(offset * 13 + 7); }

static u8 *dltest_regs_copy(void)
{
	u8 *data = (u8 *)kmalloc(DLTEST_REGION_SIZE, GFP_KERNEL);

	for (u32 i = 0; data && i < DLTEST_REGION_SIZE; i++)
		data[i] = dltest_reg(i);
	return data;
}

static void dltest_regs_free(const void *data) { kfree(data); }

static int dltest_regs_snapshot(struct devlink *devlink, const struct devlink_region_ops *ops,
				struct netlink_ext_ack *extack, u8 **data)
{
	*data = dltest_regs_copy();
	return *data ? 0 : -ENOMEM;
}

static int dltest_regs_read(struct devlink *devlink, const struct devlink_region_ops *ops,
			    struct netlink_ext_ack *extack, u64 offset, u32 size, u8 *data)
{
	for (u32 i = 0; i < size; i++)
		data[i] = dltest_reg(offset + i);
	return 0;
}

static int dltest_port_regs_snapshot(struct devlink_port *port, const struct devlink_port_region_ops *ops,
				     struct netlink_ext_ack *extack, u8 **data)
{
	*data = dltest_regs_copy();
	return *data ? 0 : -ENOMEM;
}

static int dltest_port_regs_read(struct devlink_port *port, const struct devlink_port_region_ops *ops,
				 struct netlink_ext_ack *extack, u64 offset, u32 size, u8 *data)
{
	return dltest_regs_read(port->devlink, nullptr, extack, offset, size, data);
}

static const struct devlink_region_ops dltest_regs_ops = { "regs", dltest_regs_free, dltest_regs_snapshot,
							   dltest_regs_read };
static const struct devlink_port_region_ops dltest_port_regs_ops = { "pregs", dltest_regs_free,
								     dltest_port_regs_snapshot, dltest_port_regs_read };
static struct devlink_region *dltest_regions[2];

/* ---- The health reporter ---- */

/* What the reporter's callbacks answer. */
static struct {
	int recover, dump, diagnose, test;
} dltest_health_results;
static struct devlink_health_reporter *dltest_reporter;
static int dltest_faults;

static int dltest_fw_recover(struct devlink_health_reporter *reporter, void *priv_ctx,
			     struct netlink_ext_ack *extack)
{
	return dltest_health_results.recover;
}

static int dltest_fw_dump(struct devlink_health_reporter *reporter, struct devlink_fmsg *fmsg, void *priv_ctx,
			  struct netlink_ext_ack *extack)
{
	int err = devlink_fmsg_u32_pair_put(fmsg, "faults", (u32)dltest_faults);

	return err ? err : dltest_health_results.dump;
}

static int dltest_fw_diagnose(struct devlink_health_reporter *reporter, struct devlink_fmsg *fmsg,
			      struct netlink_ext_ack *extack)
{
	int err = devlink_fmsg_string_pair_put(fmsg, "state", "running");

	return err ? err : dltest_health_results.diagnose;
}

/* A report takes the instance lock, which the test request holds. */
static void dltest_fault_work(struct work_struct *work)
{
	dltest_faults++;
	devlink_health_report(dltest_reporter, "test fault", nullptr);
}
static DECLARE_WORK(dltest_fault, dltest_fault_work);

static int dltest_fw_test(struct devlink_health_reporter *reporter, struct netlink_ext_ack *extack)
{
	if (dltest_health_results.test)
		return dltest_health_results.test;
	schedule_work(&dltest_fault);
	return 0;
}

static const struct devlink_health_reporter_ops dltest_fw_reporter_ops = {
	"fw", dltest_fw_recover, dltest_fw_dump, dltest_fw_diagnose, dltest_fw_test,
};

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

static int dltest_diagnostics_register(struct devlink *devlink)
{
	u32 sum = 0;

	dltest_regions[0] = devlink_region_create(devlink, &dltest_regs_ops, 4, DLTEST_REGION_SIZE);
	if (IS_ERR(dltest_regions[0]))
		return (int)PTR_ERR(dltest_regions[0]);
	dltest_regions[1] = devlink_port_region_create(&dltest_front_port, &dltest_port_regs_ops, 4,
						       DLTEST_REGION_SIZE);
	if (IS_ERR(dltest_regions[1]))
		return (int)PTR_ERR(dltest_regions[1]);
	dltest_reporter = devlink_health_reporter_create(devlink, &dltest_fw_reporter_ops, 0, nullptr);
	if (IS_ERR(dltest_reporter))
		return (int)PTR_ERR(dltest_reporter);
	for (u32 i = 0; i < DLTEST_REGION_SIZE; i++)
		sum += dltest_reg(i);
	pr_info("dltest: region regs %u bytes sum 0x%08x\n", DLTEST_REGION_SIZE, sum);
	return 0;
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
	err = dltest_diagnostics_register(devlink);
	if (err)
		pr_info("dltest: FAILED to register the regions and the reporter: %d\n", err);
	devlink_register(devlink);
	pr_info("dltest: %s registered\n", dev_name(&pdev->dev));
	return 0;
}

static void dltest_remove(struct platform_device *pdev)
{
	struct devlink *devlink = (struct devlink *)platform_get_drvdata(pdev);

	devlink_unregister(devlink);
	flush_work(&dltest_fault);
	devlink_health_reporter_destroy(dltest_reporter);
	devlink_region_destroy(dltest_regions[1]);
	devlink_region_destroy(dltest_regions[0]);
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
