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
// in dltest_health_results. As a switch it has two shared buffers (65536
// and 32768 bytes, 2 ingress and 2 egress pools, 4 traffic classes each
// way), of which buffer 0 reports occupancy; forwarding tables on the
// Ethernet header's destination MAC, "table0" of 4 entries tied to the
// resource "hash" and "table1" of 200 whose counters it controls itself;
// an embedded switch in mode 0 that can be changed; and
// self-test 1, which passes. It hands packets to the CPU through traps:
// policers 1 (rate 1000, burst 128) and 2, the generic groups
// "l2_drops" (bound to policer 1) and "stp" and its own group
// "dltest_misc", and a drop, an exception, a control and a driver trap.
// Its receive hook counts each frame its "hardware" trapped on the trap
// that caught it; at start it receives 5 frames of 100 bytes caught by
// "source_mac_is_multicast".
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

/* ---- The switch: shared buffers, a forwarding table, the embedded switch and a self-test ---- */

/* A pool of either buffer: 2 ingress then 2 egress pools, 16384 bytes each in 128-byte cells. */
static int dltest_sb_pool_get(struct devlink *devlink, unsigned int sb_index, u16 pool_index,
			      struct devlink_sb_pool_info *pool_info)
{
	pool_info->pool_type = pool_index < 2 ? DEVLINK_SB_POOL_INGRESS : DEVLINK_SB_POOL_EGRESS;
	pool_info->size = 16384;
	pool_info->threshold_type = DEVLINK_SB_THRESHOLD_STATIC;
	pool_info->cell_size = 128;
	return 0;
}

static int dltest_sb_port_pool_get(struct devlink_port *port, unsigned int sb_index, u16 pool_index, u32 *threshold)
{
	*threshold = 1024;
	return 0;
}

static int dltest_sb_tc_bind_get(struct devlink_port *port, unsigned int sb_index, u16 tc_index,
				 enum devlink_sb_pool_type pool_type, u16 *pool_index, u32 *threshold)
{
	*pool_index = (u16)(pool_type == DEVLINK_SB_POOL_EGRESS ? 2 : 0);
	*threshold = 1024;
	return 0;
}

/* Only buffer 0 counts what it holds. */
static int dltest_sb_occ_port_pool_get(struct devlink_port *port, unsigned int sb_index, u16 pool_index, u32 *cur,
				       u32 *max)
{
	if (sb_index)
		return -EOPNOTSUPP;
	*cur = 256u * pool_index;
	*max = 4096;
	return 0;
}

/*
 * The forwarding tables: "table0" of four entries, and "table1" of 200,
 * whose counters the driver switches itself; each entry a destination
 * MAC that sends to a port. The entry count is the table's private word.
 */
static struct devlink_dpipe_match dltest_fdb_match = { 0, 0, &devlink_dpipe_header_ethernet, 0 };
static struct devlink_dpipe_action dltest_fdb_action = { 0, 0, &devlink_dpipe_header_ethernet, 0 };
static struct devlink_dpipe_header *dltest_headers_list[] = { &devlink_dpipe_header_ethernet };
static struct devlink_dpipe_headers dltest_headers = { dltest_headers_list, 1 };

static int dltest_fdb_matches(void *priv, struct sk_buff *skb) { return devlink_dpipe_match_put(skb, &dltest_fdb_match); }
static int dltest_fdb_actions(void *priv, struct sk_buff *skb)
{
	return devlink_dpipe_action_put(skb, &dltest_fdb_action);
}
static u64 dltest_fdb_size(void *priv) { return (unsigned long)priv; }

/* A full message is closed and the entry tried again in the next one. */
static int dltest_fdb_entries(void *priv, bool counters_enabled, struct devlink_dpipe_dump_ctx *ctx)
{
	int err = devlink_dpipe_entry_ctx_prepare(ctx);

	for (u32 i = 0; !err && i < (unsigned long)priv; i++) {
		u8 mac[6] = { 0x02, 0, 0, 0, (u8)(i >> 8), (u8)i };
		struct devlink_dpipe_value match = {}, action = {};
		struct devlink_dpipe_entry entry = {};

		match.match = &dltest_fdb_match;
		match.value_size = sizeof(mac);
		match.value = mac;
		action.action = &dltest_fdb_action;
		action.value_size = sizeof(mac);
		action.value = mac;
		action.mapping_valid = true;
		action.mapping_value = 1;
		entry.index = i;
		entry.match_values = &match;
		entry.match_values_count = 1;
		entry.action_values = &action;
		entry.action_values_count = 1;
		err = devlink_dpipe_entry_ctx_append(ctx, &entry);
		if (err == -EMSGSIZE) {
			devlink_dpipe_entry_ctx_close(ctx);
			err = devlink_dpipe_entry_ctx_prepare(ctx);
			if (!err)
				err = devlink_dpipe_entry_ctx_append(ctx, &entry);
		}
	}
	if (!err)
		devlink_dpipe_entry_ctx_close(ctx);
	return err;
}

static const struct devlink_dpipe_table_ops dltest_fdb_ops = {
	dltest_fdb_actions, dltest_fdb_matches, dltest_fdb_entries, nullptr, dltest_fdb_size,
};

static u16 dltest_eswitch_mode;

static int dltest_eswitch_mode_get(struct devlink *devlink, u16 *mode)
{
	*mode = dltest_eswitch_mode;
	return 0;
}

static int dltest_eswitch_mode_set(struct devlink *devlink, u16 mode, struct netlink_ext_ack *extack)
{
	dltest_eswitch_mode = mode;
	return 0;
}

static bool dltest_selftest_check(struct devlink *devlink, unsigned int id, struct netlink_ext_ack *extack)
{
	return id == DL_SELFTEST_ID_1;
}

/* The self-test passes: status 0. */
static int dltest_selftest_run(struct devlink *devlink, unsigned int id, struct netlink_ext_ack *extack)
{
	pr_info("dltest: selftest %u run\n", id);
	return 0;
}

static int dltest_switch_register(struct devlink *devlink)
{
	int err;

	devl_lock(devlink);
	err = devl_sb_register(devlink, 0, 65536, 2, 2, 4, 4);
	if (!err)
		err = devl_sb_register(devlink, 1, 32768, 2, 2, 4, 4);
	devl_dpipe_headers_register(devlink, &dltest_headers);
	if (!err)
		err = devl_dpipe_table_register(devlink, "table0", &dltest_fdb_ops, (void *)4, false);
	if (!err)
		err = devl_dpipe_table_register(devlink, "table1", &dltest_fdb_ops, (void *)200, true);
	if (!err)
		err = devl_dpipe_table_resource_set(devlink, "table0", 3, 1);
	devl_unlock(devlink);
	return err;
}

static void dltest_switch_unregister(struct devlink *devlink)
{
	devl_lock(devlink);
	devl_dpipe_table_unregister(devlink, "table1");
	devl_dpipe_table_unregister(devlink, "table0");
	devl_dpipe_headers_unregister(devlink);
	devl_sb_unregister(devlink, 1);
	devl_sb_unregister(devlink, 0);
	devl_unlock(devlink);
}

static struct devlink_port dltest_cpu_port, dltest_front_port;

/* ---- Packet traps ---- */

static const struct devlink_trap_policer dltest_policers[] = {
	{ 1, 1000, 128, 100000, 10, 1024, 8 },
	{ 2, 500, 64, 100000, 10, 1024, 8 },
};
static const struct devlink_trap_group dltest_trap_groups[] = {
	{ "l2_drops", 0, true, 1 },
	{ "stp", 6, true, 0 },
	{ "dltest_misc", 100, false, 2 },
};
static const struct devlink_trap dltest_traps[] = {
	{ DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, true, 0, "source_mac_is_multicast", 0,
	  DEVLINK_TRAP_METADATA_IN_PORT },
	{ DEVLINK_TRAP_TYPE_EXCEPTION, DEVLINK_TRAP_ACTION_TRAP, true, 7, "ttl_value_is_too_small", 100, 0 },
	{ DEVLINK_TRAP_TYPE_CONTROL, DEVLINK_TRAP_ACTION_TRAP, true, 29, "stp", 6, 0 },
	{ DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 200, "dltest_bad_crc", 100, 0 },
};
/* The core's context of each trap, by the trap's place in dltest_traps. */
static void *dltest_trap_ctx[ARRAY_SIZE(dltest_traps)];

static int dltest_trap_init(struct devlink *devlink, const struct devlink_trap *trap, void *trap_ctx)
{
	dltest_trap_ctx[trap - dltest_traps] = trap_ctx;
	return 0;
}

static void dltest_trap_fini(struct devlink *devlink, const struct devlink_trap *trap, void *trap_ctx)
{
	dltest_trap_ctx[trap - dltest_traps] = nullptr;
}

static int dltest_trap_action_set(struct devlink *devlink, const struct devlink_trap *trap,
				  enum devlink_trap_action action, struct netlink_ext_ack *extack)
{
	return 0;
}

static int dltest_trap_group_set(struct devlink *devlink, const struct devlink_trap_group *group,
				 const struct devlink_trap_policer *policer, struct netlink_ext_ack *extack)
{
	return 0;
}

static int dltest_trap_policer_set(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 rate,
				   u64 burst, struct netlink_ext_ack *extack)
{
	return 0;
}

/* What the switch hands the CPU, with the index of the trap that caught it. */
static void dltest_trap_rx(struct devlink *devlink, struct sk_buff *skb, unsigned int trap)
{
	if (dltest_trap_ctx[trap])
		devlink_trap_report(devlink, skb, dltest_trap_ctx[trap], &dltest_front_port, nullptr);
	kfree_skb(skb);
}

static int dltest_traps_register(struct devlink *devlink)
{
	int err;

	devl_lock(devlink);
	err = devl_trap_policers_register(devlink, dltest_policers, ARRAY_SIZE(dltest_policers));
	if (!err)
		err = devl_trap_groups_register(devlink, dltest_trap_groups, ARRAY_SIZE(dltest_trap_groups));
	if (!err)
		err = devl_traps_register(devlink, dltest_traps, ARRAY_SIZE(dltest_traps), nullptr);
	devl_unlock(devlink);
	if (err)
		return err;
	for (int i = 0; i < 5; i++) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

		if (!skb)
			return -ENOMEM;
		skb_put(skb, 100);
		dltest_trap_rx(devlink, skb, 0);
	}
	return 0;
}

static void dltest_traps_unregister(struct devlink *devlink)
{
	devl_lock(devlink);
	devl_traps_unregister(devlink, dltest_traps, ARRAY_SIZE(dltest_traps));
	devl_trap_groups_unregister(devlink, dltest_trap_groups, ARRAY_SIZE(dltest_trap_groups));
	devl_trap_policers_unregister(devlink, dltest_policers, ARRAY_SIZE(dltest_policers));
	devl_unlock(devlink);
}



static const struct devlink_ops dltest_ops = [] {
	struct devlink_ops ops = {};
	ops.sb_pool_get = dltest_sb_pool_get;
	ops.sb_port_pool_get = dltest_sb_port_pool_get;
	ops.sb_tc_pool_bind_get = dltest_sb_tc_bind_get;
	ops.sb_occ_port_pool_get = dltest_sb_occ_port_pool_get;
	ops.eswitch_mode_get = dltest_eswitch_mode_get;
	ops.eswitch_mode_set = dltest_eswitch_mode_set;
	ops.selftest_check = dltest_selftest_check;
	ops.selftest_run = dltest_selftest_run;
	ops.info_get = dltest_info_get;
	ops.flash_update = dltest_flash_update;
	ops.reload_actions = BIT(DL_RELOAD_ACTION_DRIVER_REINIT);
	ops.reload_down = dltest_reload_down;
	ops.reload_up = dltest_reload_up;
	ops.trap_init = dltest_trap_init;
	ops.trap_fini = dltest_trap_fini;
	ops.trap_action_set = dltest_trap_action_set;
	ops.trap_group_set = dltest_trap_group_set;
	ops.trap_policer_set = dltest_trap_policer_set;
	return ops;
}();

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
	err = dltest_switch_register(devlink);
	if (err)
		pr_info("dltest: FAILED to register the buffers and the table: %d\n", err);
	err = dltest_traps_register(devlink);
	if (err)
		pr_info("dltest: FAILED to register the traps: %d\n", err);
	devlink_register(devlink);
	pr_info("dltest: %s registered\n", dev_name(&pdev->dev));
	return 0;
}

static void dltest_remove(struct platform_device *pdev)
{
	struct devlink *devlink = (struct devlink *)platform_get_drvdata(pdev);

	devlink_unregister(devlink);
	dltest_traps_unregister(devlink);
	flush_work(&dltest_fault);
	devlink_health_reporter_destroy(dltest_reporter);
	devlink_region_destroy(dltest_regions[1]);
	devlink_region_destroy(dltest_regions[0]);
	devlink_params_unregister(devlink, dltest_params, ARRAY_SIZE(dltest_params));
	devlink_resources_unregister(devlink);
	dltest_switch_unregister(devlink);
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
