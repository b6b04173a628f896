// Test image: a switch on the test pair. A test-only switch driver binds
// a platform device whose platform data names tp0 as the conduit of CPU
// port 0 and ports 1 to 3 as the user devices "lan1" to "lan3"; its chip
// speaks the "qca" tag and has a PHY behind each user port. Frames sent
// into tp1 arrive tagged on tp0. The chip reports the bridge joins and
// forwarding entries it is given.
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <net/dsa.h>
#include "tp_pair.h"

static int tsw_get_tag_protocol(struct dsa_switch *, int, int) { return DSA_TAG_PROTO_QCA; }

// Each user port's PHY, on the switch's user MDIO bus: 100 Mb/s full
// duplex with the link up, so that phylink raises the carrier.
static int tsw_phy_read(struct dsa_switch *, int, int reg)
{
	static const u16 regs[6] = {0x1000, 0x782d, 0x5a5a, 0x5a50, 0x01e1, 0x45e1};
	return reg < 6 ? regs[reg] : 0;
}

static int tsw_phy_write(struct dsa_switch *, int, int, u16) { return 0; }

// What the bridge offloads to the chip, on the console.
static int tsw_port_bridge_join(struct dsa_switch *, int port, struct dsa_bridge, bool *, struct netlink_ext_ack *)
{
	pr_info("test-switch: bridge_join port %d\n", port);
	return 0;
}

static void tsw_port_bridge_leave(struct dsa_switch *, int port, struct dsa_bridge)
{
	pr_info("test-switch: bridge_leave port %d\n", port);
}

static int tsw_port_fdb_add(struct dsa_switch *, int port, const unsigned char *addr, u16 vid, struct dsa_db)
{
	pr_info("test-switch: fdb_add %pM vid %d port %d\n", addr, (int)vid, port);
	return 0;
}

static int tsw_port_fdb_del(struct dsa_switch *, int port, const unsigned char *addr, u16 vid, struct dsa_db)
{
	pr_info("test-switch: fdb_del %pM vid %d port %d\n", addr, (int)vid, port);
	return 0;
}

static const struct dsa_switch_ops tsw_ops = {
	.get_tag_protocol = tsw_get_tag_protocol,
	.phy_read = tsw_phy_read,
	.phy_write = tsw_phy_write,
	.port_bridge_join = tsw_port_bridge_join,
	.port_bridge_leave = tsw_port_bridge_leave,
	.port_fdb_add = tsw_port_fdb_add,
	.port_fdb_del = tsw_port_fdb_del,
};

static int tsw_probe(struct platform_device *pdev)
{
	auto *ds = (struct dsa_switch *)kzalloc(sizeof(struct dsa_switch), GFP_KERNEL);
	if (!ds)
		return -ENOMEM;
	ds->dev = &pdev->dev;
	ds->num_ports = 4;
	ds->ops = &tsw_ops;
	int err = dsa_register_switch(ds);
	if (err) {
		kfree(ds);
		return err;
	}
	platform_set_drvdata(pdev, ds);
	return 0;
}

static struct platform_driver tsw_driver = {
	.probe = tsw_probe,
	.driver = {.name = "dsa-test-switch"},
};

// After the tp pairs (late level): the conduit must exist when the switch probes.
static int __init tsw_start(void)
{
	struct net_device *tp0 = tp_device(0);
	if (!tp0) {
		pr_err("dsa-test: no tp0\n");
		return -ENODEV;
	}
	struct dsa_chip_data cd = {};
	cd.netdev[0] = &tp0->dev;
	cd.port_names[0] = (char *)"cpu";
	cd.port_names[1] = (char *)"lan1";
	cd.port_names[2] = (char *)"lan2";
	cd.port_names[3] = (char *)"lan3";
	int err = platform_driver_register(&tsw_driver);
	if (err)
		return err;
	struct platform_device_desc desc = {};
	desc.name = "dsa-test-switch";
	desc.id = -1;
	desc.data = &cd;
	desc.data_size = sizeof(cd);
	struct platform_device *pdev = platform_device_register_full(&desc);
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	if (!platform_get_drvdata(pdev))
		pr_err("dsa-test: the switch did not bind\n");
	return 0;
}
late_initcall_sync(tsw_start);
