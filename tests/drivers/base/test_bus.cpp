// Devices and drivers on a registered bus: naming at registration,
// matching both ways, unbinding, and the last reference's release.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kref.h>

#include <vector>

namespace {

int probes, removes, releases;

int match_even(struct device *dev, const struct device_driver *drv) { return dev->id % 2 == 0; }
int count_probe(struct device *dev) { return ++probes, dev->id == 4 ? -EIO : 0; }
void count_remove(struct device *dev) { removes++; }
void count_release(struct device *dev) { releases++; }

const struct bus_type test_bus = {.name = "testbus", .dev_name = "tb", .match = match_even};

class DeviceBus : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override { probes = removes = releases = 0; }
};

TEST_F(DeviceBus, devices_are_named_matched_bound_and_released)
{
	ASSERT_EQ(bus_register(&test_bus), 0);
	EXPECT_EQ(bus_register(&test_bus), -EEXIST);
	struct device devs[5] = {};
	for (u32 i = 0; i < 5; i++) {
		device_initialize(&devs[i]);
		devs[i].id = i;
		devs[i].release = count_release;
	}
	// No name and no bus prefix: refused, nothing kept.
	EXPECT_EQ(device_add(&devs[0]), -EINVAL);
	EXPECT_EQ(devs[0].p, nullptr);
	devs[0].init_name = "first";
	devs[0].bus = &test_bus;
	ASSERT_EQ(device_add(&devs[0]), 0);
	EXPECT_STREQ(dev_name(&devs[0]), "first");
	EXPECT_EQ(devs[0].init_name, nullptr);
	devs[1].bus = &test_bus;
	ASSERT_EQ(device_add(&devs[1]), 0);
	EXPECT_STREQ(dev_name(&devs[1]), "tb1");

	struct device_driver drv = {};
	drv.name = "testdrv";
	drv.bus = &test_bus;
	drv.probe = count_probe;
	drv.remove = count_remove;
	KlogCapture log;
	ASSERT_EQ(driver_register(&drv), 0);
	EXPECT_EQ(devs[0].driver, &drv);
	EXPECT_EQ(devs[1].driver, nullptr) << "odd ids do not match";
	for (u32 i = 2; i < 5; i++) {
		devs[i].bus = &test_bus;
		ASSERT_EQ(device_add(&devs[i]), 0);
	}
	EXPECT_EQ(devs[2].driver, &drv) << "a new device meets the registered driver";
	EXPECT_EQ(devs[4].driver, nullptr) << "its probe failed";
	EXPECT_TRUE(log.contains("testdrv: probe of tb4 failed with error -5"));
	EXPECT_EQ(probes, 3);
	EXPECT_STREQ(dev_driver_string(&devs[0]), "testdrv");
	EXPECT_STREQ(dev_driver_string(&devs[1]), "testbus");

	device_unregister(&devs[0]);
	EXPECT_EQ(removes, 1);
	EXPECT_EQ(releases, 1);
	driver_unregister(&drv);
	EXPECT_EQ(removes, 2);
	EXPECT_EQ(devs[2].driver, nullptr);
	for (u32 i = 1; i < 5; i++)
		device_unregister(&devs[i]);
	EXPECT_EQ(releases, 5);
	bus_unregister(&test_bus);

	// A device without a release function is reported when it goes.
	struct device bare = {};
	device_initialize(&bare);
	ASSERT_EQ(dev_set_name(&bare, "bare"), 0);
	log.clear();
	put_device(&bare);
	EXPECT_TRUE(log.contains("Device 'bare' does not have a release() function"));
}

} // namespace

namespace {

int collect_ids(struct device *dev, void *data)
{
	auto *ids = (std::vector<u32> *)data;
	ids->push_back(dev->id);
	return dev->id == 6 ? 99 : 0;
}

int id_is(struct device *dev, const void *data) { return dev->id == *(const u32 *)data; }

const struct bus_type walk_bus = {.name = "walkbus", .dev_name = "wb", .match = match_even};

} // namespace

TEST_F(DeviceBus, a_drivers_bound_devices_are_walked_and_found)
{
	ASSERT_EQ(bus_register(&walk_bus), 0);
	struct device_driver drv = {};
	drv.name = "walkdrv";
	drv.bus = &walk_bus;
	ASSERT_EQ(driver_register(&drv), 0);
	struct device devs[5] = {};
	for (u32 i = 0; i < 5; i++) {
		device_initialize(&devs[i]);
		devs[i].id = 2 * i + (i == 1); // 0, 3 (unbound), 4, 6, 8
		devs[i].bus = &walk_bus;
		ASSERT_EQ(device_add(&devs[i]), 0);
	}

	std::vector<u32> ids;
	EXPECT_EQ(driver_for_each_device(&drv, nullptr, &ids, collect_ids), 99) << "stops at the first non-zero";
	EXPECT_EQ(ids, (std::vector<u32>{0, 4, 6})) << "bound devices in binding order";
	ids.clear();
	EXPECT_EQ(driver_for_each_device(&drv, &devs[3], &ids, collect_ids), 0) << "after the start";
	EXPECT_EQ(ids, (std::vector<u32>{8}));
	EXPECT_EQ(driver_for_each_device(nullptr, nullptr, &ids, collect_ids), -EINVAL);

	u32 want = 4;
	struct device *found = driver_find_device(&drv, nullptr, &want, id_is);
	ASSERT_EQ(found, &devs[2]);
	EXPECT_EQ(kref_read(&found->kobj.kref), 2u) << "the finder holds a reference";
	put_device(found);
	EXPECT_EQ(driver_find_device(&drv, &devs[2], &want, id_is), nullptr) << "nothing after it matches";
	want = 3;
	EXPECT_EQ(driver_find_device(&drv, nullptr, &want, id_is), nullptr) << "an unbound device is not the driver's";
	EXPECT_EQ(driver_find_device(nullptr, nullptr, &want, id_is), nullptr);

	for (auto &d : devs)
		device_unregister(&d);
	driver_unregister(&drv);
	bus_unregister(&walk_bus);
}
