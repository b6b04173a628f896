// Test image: devices made from the device tree. After the board code has
// published the SoC's nodes, finds the platform device of each UART node
// and reads the tree's model back through /sys/firmware/devicetree and a
// device's of_node link.
#include <zelvo/init.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include "image_sysfs.h"

static bool of_image_uart(const char *path, const char *want)
{
	struct platform_device *pdev = of_find_device_by_node(of_find_node_by_path(path));
	const char *name = pdev ? dev_name(&pdev->dev) : "(none)";

	pr_info("test of: %s is device %s\n", path, name);
	return !strcmp(name, want);
}

static int of_image_run(void)
{
	char model[128];
	ssize_t len;
	bool ok = true;

	ok &= of_image_uart("/soc@e0000000/serial@4500", "e0004500.serial");
	ok &= of_image_uart("/soc@e0000000/serial@4600", "e0004600.serial");
	len = image_sysfs_read("/sys/firmware/devicetree/base/model", model, sizeof(model));
	pr_info("test of: /sys/firmware/devicetree/base/model reads %zd bytes: \"%s\"\n", len,
		len >= 0 ? model : "");
	ok &= len > 0 && !strcmp(model, "QEMU MPC8544DS (Zelvo board tree)");
	// The device's of_node link leads back to its node in the tree.
	len = image_sysfs_read("/sys/bus/platform/devices/e0004500.serial/of_node/compatible", model, sizeof(model));
	pr_info("test of: e0004500.serial/of_node/compatible reads %zd bytes: \"%s\"\n", len, len >= 0 ? model : "");
	ok &= len > 0 && !strcmp(model, "fsl,ns16550");
	pr_info("test of: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(of_image_run);
