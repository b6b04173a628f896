// The device model's start-up when one of its steps fails: the step's
// objects are missing and every later step's are in place.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ksysfs.h"

#include <zelvo/device.h>
#include <zelvo/kobject.h>

#include "../../../drivers/base/base.h"

namespace {

TEST(DeviceModelStart, a_failing_step_leaves_the_later_steps_objects_in_place)
{
	ktest_vfs_boot();
	// A directory in the way of /sys/class makes the class step fail.
	struct kobject *squatter = kobject_create_and_add("class", nullptr);
	ASSERT_NE(squatter, nullptr);

	device_model_init();
	EXPECT_EQ(class_kset, nullptr);
	EXPECT_NE(devices_kset, nullptr) << "an earlier step";
	EXPECT_NE(firmware_kobj, nullptr);
	for (const char *dir : {"bus", "firmware", "firmware/devicetree", "devices/platform", "devices/system/cpu",
				"devices/system/container", "bus/platform", "bus/auxiliary", "bus/cpu", "bus/container"})
		EXPECT_NE(ksysfs_node(dir), nullptr) << dir;
}

} // namespace
