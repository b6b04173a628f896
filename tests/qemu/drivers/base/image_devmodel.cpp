// Test image: the device model in sysfs. Runs after image_sysfs.cpp has
// mounted sysfs on /sys; registers a bus, a class, a device on the bus, a
// driver that binds it and a character class device, then reads their
// entries through the path walk, following the links sysfs made.
#include <zelvo/init.h>
#include <zelvo/device.h>
#include <zelvo/fs.h>
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/kdev_t.h>
#include <uapi/fcntl.h>
#include "image_sysfs.h"

// A single run registers the bus and class, then the device, its driver and the class device, and
// checks what sysfs shows through image_expect. One flag gathers the results for the closing log
// line. With id 0, the bus's dev_name makes the device imgdev0, the name used in the paths below.
static const struct bus_type image_bus = {.name = "imgbus", .dev_name = "imgdev"};
static struct device_class image_class = DEVICE_CLASS_INIT(image_class, "imgclass");
static struct device image_dev, image_cdev;
static int image_probes;

// The devices have static storage, so there is nothing to free when the last reference goes.
static void image_release(struct device *dev) { (void)dev; }

static int image_probe(struct device *dev)
{
	image_probes++;
	pr_info("test devmodel: imgdrv probes %s\n", dev_name(dev));
	return 0;
}

static struct device_driver image_drv = {.name = "imgdrv", .bus = &image_bus, .probe = image_probe};

// The first line of a sysfs file (its newline dropped), or a negative error.
static ssize_t image_read(const char *path, char *text, size_t size)
{
	ssize_t n = image_sysfs_read(path, text, size);
	if (n < 0)
		return n;
	// Text such as MAJOR=250, newline, MINOR=3 is cut to MAJOR=250, and the function then returns
	// 9, not the size read.
	if (char *nl = strchr(text, '\n'))
		*nl = '\0';
	return (ssize_t)strlen(text);
}

static bool image_expect(const char *path, const char *want)
{
	char text[128];
	ssize_t n = image_read(path, text, sizeof(text));

	if (n < 0) {
		pr_info("test devmodel: %s: %zd\n", path, n);
		return false;
	}
	pr_info("test devmodel: %s reads \"%s\"\n", path, text);
	return !strcmp(text, want);
}

static int devmodel_image_run(void)
{
	bool ok = true;
	int err;

	err = bus_register(&image_bus);
	if (!err)
		err = class_register(&image_class);
	if (!err) {
		device_initialize(&image_dev);
		image_dev.bus = &image_bus;
		image_dev.id = 0;
		image_dev.release = image_release;
		err = device_add(&image_dev);
	}
	// The device is already on the bus, so the probe runs inside this call and its effects can be
	// checked below.
	if (!err)
		err = driver_register(&image_drv);
	if (!err) {
		device_initialize(&image_cdev);
		image_cdev.dev_class = &image_class;
		image_cdev.devt = MKDEV(250, 3);
		image_cdev.init_name = "widget0";
		image_cdev.release = image_release;
		err = device_add(&image_cdev);
	}
	if (err) {
		pr_info("test devmodel: registration: %d\n", err);
		ok = false;
		goto out;
	}
	pr_info("test devmodel: imgdev0 bound to %s\n", image_dev.driver ? image_dev.driver->name : "nothing");
	// A second probe would fail the test even with the right driver attached.
	ok = image_dev.driver == &image_drv && image_probes == 1;
	// &= evaluates its right side even when ok is already false, so the remaining paths are still
	// read and logged after a mismatch.
	ok &= image_expect("/sys/devices/imgdev0/uevent", "DRIVER=imgdrv");
	ok &= image_expect("/sys/bus/imgbus/devices/imgdev0/uevent", "DRIVER=imgdrv");
	ok &= image_expect("/sys/bus/imgbus/drivers_autoprobe", "1");
	ok &= image_expect("/sys/bus/imgbus/drivers/imgdrv/imgdev0/uevent", "DRIVER=imgdrv");
	ok &= image_expect("/sys/devices/imgdev0/driver/imgdev0/uevent", "DRIVER=imgdrv");
	ok &= image_expect("/sys/devices/imgdev0/subsystem/drivers_autoprobe", "1");
	ok &= image_expect("/sys/devices/virtual/imgclass/widget0/dev", "250:3");
	ok &= image_expect("/sys/class/imgclass/widget0/dev", "250:3");
	ok &= image_expect("/sys/dev/char/250:3/uevent", "MAJOR=250");

	device_unregister(&image_cdev);
	device_unregister(&image_dev);
	driver_unregister(&image_drv);
	{
		// The block ends these variables' scope before the out label: C++ does not let the goto
		// above jump into the scope of initialised variables.
		char text[16];
		ssize_t gone = image_read("/sys/class/imgclass/widget0/dev", text, sizeof(text));
		ssize_t glue = image_read("/sys/devices/virtual/imgclass", text, sizeof(text));

		pr_info("test devmodel: after removal: class link %zd, glue directory %zd\n", gone, glue);
		// The directory under virtual must go with the class's last device; an error other than
		// -ENOENT counts as failure too.
		ok &= gone == -ENOENT && glue == -ENOENT;
	}
out:
	pr_info("test devmodel: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(devmodel_image_run);
