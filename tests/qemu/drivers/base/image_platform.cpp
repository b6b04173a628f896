// Test image: the platform bus. Runs after image_sysfs.cpp has mounted
// sysfs on /sys; registers a platform driver and a platform device with a
// register window, an interrupt and properties, shows the probe acquiring
// managed resources and reading the properties through the device's
// firmware node, the bus's files in sysfs, and the unbind releasing the
// resources newest first; then the board's own devices on the bus.
#include <zelvo/init.h>
#include <zelvo/device.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/ioport.h>
#include <zelvo/fs.h>
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include "image_sysfs.h"

// The run takes one device through bind, inspection, unbind and removal. The driver is registered
// first, so registering the device runs the probe and the checks can follow at once. The probe
// places named actions among its managed resources; at unbind each appends its name here, and the
// run compares the text with the expected order. Nothing clears the buffer, so it can record only
// one unbind.
static char platform_image_released[64];

static void platform_image_note(void *data)
{
	// The first name gets no space before it, later ones do: C, then B, gives "C B". The size
	// passed is what remains of the 64 bytes, so a long record is cut, not overrun.
	size_t len = strlen(platform_image_released);

	snprintf(platform_image_released + len, sizeof(platform_image_released) - len, "%s%s", len ? " " : "",
		 (const char *)data);
}

static int platform_image_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct resource *res;
	const char *label = nullptr;
	u32 hz = 0;
	void *regs;
	int irq;

	// Acquired in this order: A, the registers, B, C.
	if (devm_add_action(dev, platform_image_note, (void *)"A"))
		return -ENOMEM;
	// An error pointer ends the probe and leaves the device unbound, which the run notices when it
	// compares the driver pointer.
	regs = devm_platform_get_and_ioremap_resource(pdev, 0, &res);
	if (IS_ERR(regs))
		return (int)PTR_ERR(regs);
	// Marks where the window's name, region and mapping lie on the list.
	if (devm_add_action(dev, platform_image_note, (void *)"regs"))
		return -ENOMEM;
	if (devm_add_action(dev, platform_image_note, (void *)"B") ||
	    devm_add_action(dev, platform_image_note, (void *)"C"))
		return -ENOMEM;
	irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	pr_info("test platform: imgplat probes %s: regs %pR mapped, irq %d\n", dev_name(dev), res, irq);

	device_property_read_u32(dev, "clock-frequency", &hz);
	device_property_read_string(dev, "label", &label);
	// The match gives the string's index in the list: rgmii-id is second in modes, so 1 is
	// expected.
	pr_info("test platform: properties: clock-frequency %u, label \"%s\", mode rgmii-id at %d, phy mode %d\n", hz,
		label ? label : "", device_property_match_string(dev, "modes", "rgmii-id"),
		device_get_phy_mode(dev));
	pr_info("test platform: fwnode %s, software node %s\n", fwnode_get_name(dev->fwnode),
		is_software_node(dev->fwnode) ? "yes" : "no");
	return 0;
}

static int platform_image_remove(struct platform_device *pdev)
{
	pr_info("test platform: imgplat removes %s\n", dev_name(&pdev->dev));
	return 0;
}

static struct platform_driver platform_image_driver = {
	.probe = platform_image_probe,
	.remove = platform_image_remove,
	.driver = {.name = "imgplat"},
};

// A sysfs file whole, newlines as spaces, or a negative error.
static ssize_t platform_image_read(const char *path, char *text, size_t size)
{
	ssize_t n = image_sysfs_read(path, text, size);
	// n is tested first because text may hold nothing usable after an error. Two uevent lines
	// become one string for the exact comparison; a newline left at the end would become a space
	// and spoil it.
	for (char *c = text; n > 0 && *c; c++)
		if (*c == '\n')
			*c = ' ';
	return n;
}

static bool platform_image_expect(const char *path, const char *want)
{
	char text[160];
	ssize_t n = platform_image_read(path, text, sizeof(text));

	if (n < 0) {
		pr_info("test platform: %s: %zd\n", path, n);
		return false;
	}
	pr_info("test platform: %s reads \"%s\"\n", path, text);
	return !strcmp(text, want);
}

// Whether two paths lead to the same directory.
static bool platform_image_same(const char *a, const char *b)
{
	struct path pa, pb;
	bool same;

	if (kern_path(a, WALK_FOLLOW, &pa))
		return false;
	if (kern_path(b, WALK_FOLLOW, &pb)) {
		// The first lookup succeeded and holds a reference, which must be dropped on this way out
		// too.
		path_put(&pa);
		return false;
	}
	// Compared while both references are held, so neither dentry can be freed and its address
	// reused.
	same = pa.dentry == pb.dentry;
	path_put(&pa);
	path_put(&pb);
	return same;
}

static int platform_image_list(struct device *dev, void *data)
{
	char *line = (char *)data;
	size_t len = strlen(line);

	// 256 is the size of the caller's buffer. Below 200 at least 57 bytes remain: a space, a name
	// of 55 characters and the terminator. Beyond that, names are left out.
	if (len < 200)
		snprintf(line + len, 256 - len, " %s", dev_name(dev));
	return 0;
}

static int platform_image_run(void)
{
	static const char *const modes[] = {"sgmii", "rgmii-id"};
	const struct property_entry props[] = {
		SWNODE_U32("clock-frequency", 33333333),
		SWNODE_STRING("label", "image-port"),
		SWNODE_STRING_ARRAY("modes", modes),
		SWNODE_STRING("phy-mode", "RGMII-ID"),
		{},
	};
	// Ends are inclusive: the window is 0x1000 bytes, the size requested again after the unbind,
	// and the interrupt range is just 45.
	const struct resource res[] = {
		{0xf0000000, 0xf0000fff, "regs", IORESOURCE_MEM},
		{45, 45, "irq", IORESOURCE_IRQ},
	};
	struct platform_device_desc desc = {};
	struct platform_device *pdev;
	static char line[256];
	bool ok;
	int err;

	err = platform_driver_register(&platform_image_driver);
	if (err) {
		pr_info("test platform: driver registration: %d\n", err);
		goto fail;
	}
	desc.name = "imgplat";
	desc.id = 0;
	desc.res = res;
	desc.res_count = 2;
	desc.properties = props;
	pdev = platform_device_register_full(&desc);
	if (IS_ERR(pdev)) {
		pr_info("test platform: device registration: %ld\n", PTR_ERR(pdev));
		goto fail;
	}
	pr_info("test platform: %s bound to %s\n", dev_name(&pdev->dev),
		pdev->dev.driver ? pdev->dev.driver->name : "nothing");
	ok = pdev->dev.driver == &platform_image_driver.driver;
	ok &= platform_image_expect("/sys/bus/platform/devices/imgplat.0/modalias", "platform:imgplat");
	ok &= platform_image_expect("/sys/devices/platform/imgplat.0/uevent", "DRIVER=imgplat MODALIAS=platform:imgplat");
	ok &= platform_image_expect("/sys/bus/platform/drivers/imgplat/imgplat.0/driver_override", "(null)");
	{
		// The link is checked in both directions by the directory it reaches. The paths name
		// node0, so the device's software node must have got that number.
		bool linked = platform_image_same("/sys/devices/platform/imgplat.0/software_node",
						  "/sys/kernel/software_nodes/node0");
		bool back = platform_image_same("/sys/kernel/software_nodes/node0/imgplat.0",
						"/sys/devices/platform/imgplat.0");

		pr_info("test platform: software_node link to /sys/kernel/software_nodes/node0: %s, back link: %s\n",
			linked ? "yes" : "no", back ? "yes" : "no");
		ok &= linked && back;
	}

	// Only the driver is detached; the device stays registered, so pdev remains usable. The
	// managed actions have run by the time this returns.
	device_release_driver(&pdev->dev);
	pr_info("test platform: unbound, released newest first: %s\n", platform_image_released);
	// The reverse of the probe's order: A, regs, B, C.
	ok &= !strcmp(platform_image_released, "C B regs A");
	{
		// Null means the range is still taken. A request that succeeds is given back below, so the
		// test keeps no claim on the window.
		struct resource *busy = request_mem_region(0xf0000000, 0x1000, "again");

		// The driver's request went with the unbind; the device's claim holds no request.
		pr_info("test platform: register window after unbind: %s\n",
			busy ? "requested again" : "still requested");
		ok &= busy != nullptr;
		if (busy)
			release_mem_region(0xf0000000, 0x1000);
	}
	platform_device_unregister(pdev);
	platform_driver_unregister(&platform_image_driver);
	{
		char text[16];
		ssize_t gone = platform_image_read("/sys/kernel/software_nodes/node0", text, sizeof(text));

		pr_info("test platform: after removal: software node %zd\n", gone);
		ok &= gone == -ENOENT;
	}

	// What the board code published.
	line[0] = '\0';
	// The callback appends at the end of the string, which is why the buffer is made empty first.
	bus_for_each_dev(&platform_bus_type, nullptr, line, platform_image_list);
	pr_info("test platform: bus devices:%s\n", line);
	// The alias joins the node's name and type, both serial, with its two compatible strings, each
	// after a C.
	ok &= platform_image_expect("/sys/bus/platform/devices/e0004500.serial/modalias", "of:NserialTserialCfsl,ns16550Cns16550");
	ok &= platform_image_expect("/sys/bus/platform/devices/serial8250/modalias", "platform:serial8250");
	pr_info("test platform: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
fail:
	pr_info("test platform: FAILED\n");
	return 0;
}
late_initcall(platform_image_run);
