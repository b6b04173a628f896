// The device model's start-up: the fixed top of /sys and the buses every
// other part relies on, made once before any initcall, each step on what
// the earlier ones made. A step that fails leaves its objects missing; the
// later steps run regardless, so that as much of the tree as can exist does.
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/backing-dev.h>
#include <zelvo/platform_device.h>
#include <zelvo/auxiliary_bus.h>
#include <zelvo/container.h>
#include <zelvo/cpu.h>
#include <zelvo/of.h>
#include <zelvo/errno.h>
#include "base.h"

struct kobject *firmware_kobj;

int firmware_kobj_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}

void device_model_init(void)
{
	noop_backing_dev_init();
	device_model_sets_init();
	bus_core_init();
	class_core_init();
	firmware_kobj_init();
	of_core_init();
	platform_core_init();
	auxiliary_bus_init();
	cpu_subsys_init();
	container_subsys_init();
}
