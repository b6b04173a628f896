// The device tree in sysfs: the "devicetree" set under /sys/firmware.
#include <zelvo/of.h>
#include <zelvo/kobject.h>
#include <zelvo/errno.h>

static struct kset *of_kset;

int of_core_init(void)
{
	// Without /sys/firmware there is nowhere to put it.
	if (!firmware_kobj)
		return -ENODEV;
	of_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
	return of_kset ? 0 : -ENOMEM;
}
