// The auxiliary bus: a parent driver's sub-function devices named after
// the module, drivers matched on the name before the id, the uevent's
// modalias, and the refusals of devices and drivers that lack a part.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"

#include <zelvo/auxiliary_bus.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>

namespace {

std::vector<std::string> events;

int record_probe(struct auxiliary_device *auxdev, const struct auxiliary_id_entry *id)
{
	events.push_back(std::string("probe ") + dev_name(&auxdev->dev) + " as " + (id ? id->name : "(none)"));
	return 0;
}
void record_remove(struct auxiliary_device *auxdev) { events.push_back(std::string("remove ") + dev_name(&auxdev->dev)); }

void quiet_release(struct device *) {}

class Auxiliary : public ::testing::Test {
protected:
	// The parent driver's device and one sub-function, foo.bar.3.
	static inline struct device parent;
	static inline struct auxiliary_device sub;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		parent.init_name = "parent0";
		parent.release = quiet_release;
		ASSERT_EQ(device_register(&parent), 0);
		sub.dev.parent = &parent;
		sub.dev.release = quiet_release;
		sub.name = "bar";
		sub.id = 3;
		ASSERT_EQ(auxiliary_device_init(&sub), 0);
		ASSERT_EQ(__auxiliary_device_add(&sub, "foo"), 0);
	}
	void SetUp() override { events.clear(); }
};

TEST_F(Auxiliary, a_device_matches_the_entry_of_its_name_without_the_id)
{
	EXPECT_STREQ(dev_name(&sub.dev), "foo.bar.3");
	EXPECT_EQ(ksysfs_node("bus/auxiliary/devices/foo.bar.3"), sub.dev.kobj.sd);
	EXPECT_EQ(ksysfs_node("devices/parent0/foo.bar.3"), sub.dev.kobj.sd);
	EXPECT_EQ(ksysfs_read("devices/parent0/foo.bar.3/uevent"), "MODALIAS=auxiliary:foo.bar\n");

	struct {
		const char *entry;
		int matches;
	} cases[] = {{"foo.bar", 1}, {"foo.ba", 0}, {"foo.bar.3", 0}, {"foo", 0}, {"oo.bar", 0}};
	for (auto &c : cases) {
		struct auxiliary_id_entry table[2] = {};
		strscpy(table[0].name, c.entry, sizeof(table[0].name));
		struct auxiliary_driver drv = {};
		drv.id_table = table;
		EXPECT_EQ(auxiliary_bus_type.match(&sub.dev, &drv.driver), c.matches) << c.entry;
	}
}

TEST_F(Auxiliary, a_driver_is_named_after_its_module_and_binds_by_its_table)
{
	static const struct auxiliary_id_entry ids[] = {{"foo.ba", 1}, {"foo.bar", 2}, {}};
	struct auxiliary_driver drv = {};
	drv.probe = record_probe;
	drv.remove = record_remove;
	drv.name = "drv";
	drv.id_table = ids;
	ASSERT_EQ(__auxiliary_driver_register(&drv, nullptr, "foo"), 0);
	EXPECT_STREQ(drv.driver.name, "foo.drv");
	EXPECT_STREQ(drv.driver.mod_name, "foo");
	EXPECT_EQ(sub.dev.driver, &drv.driver);
	EXPECT_EQ(ksysfs_node("bus/auxiliary/drivers/foo.drv/foo.bar.3"), sub.dev.kobj.sd);
	auxiliary_driver_unregister(&drv);
	EXPECT_EQ(sub.dev.driver, nullptr);
	EXPECT_EQ(events, (std::vector<std::string>{"probe foo.bar.3 as foo.bar", "remove foo.bar.3"}));

	// Without a name of its own it is the module's.
	struct auxiliary_driver plain = {};
	plain.probe = record_probe;
	plain.id_table = ids;
	ASSERT_EQ(__auxiliary_driver_register(&plain, nullptr, "foo"), 0);
	EXPECT_STREQ(plain.driver.name, "foo");
	auxiliary_driver_unregister(&plain);

	// Found on the bus by what the caller looks for.
	struct device *found = auxiliary_find_device(nullptr, "foo.bar.3", [](struct device *dev, const void *name) {
		return (int)!strcmp(dev_name(dev), (const char *)name);
	});
	EXPECT_EQ(found, &sub.dev);
	put_device(found);
}

TEST_F(Auxiliary, a_driver_without_probe_or_table_is_refused_with_a_warning)
{
	static const struct auxiliary_id_entry ids[] = {{"foo.bar", 0}, {}};
	struct auxiliary_driver no_table = {}, no_probe = {};
	no_table.probe = record_probe;
	no_probe.id_table = ids;
	for (struct auxiliary_driver *drv : {&no_table, &no_probe}) {
		KlogCapture log;
		EXPECT_EQ(__auxiliary_driver_register(drv, nullptr, "foo"), -EINVAL);
		EXPECT_TRUE(log.contains("WARNING")) << log.joined();
		EXPECT_EQ(drv->driver.name, nullptr) << "nothing allocated";
	}
	EXPECT_EQ(driver_find("foo", &auxiliary_bus_type), nullptr);
}

TEST_F(Auxiliary, a_device_without_parent_name_or_module_is_refused)
{
	struct auxiliary_device orphan = {}, nameless = {};
	orphan.name = "bar";
	nameless.dev.parent = &parent;
	struct {
		struct auxiliary_device *auxdev;
		const char *message;
	} cases[] = {
		{&orphan, "auxiliary:auxiliary_device_init: auxiliary_device has a NULL dev->parent"},
		{&nameless, "auxiliary:auxiliary_device_init: auxiliary_device has a NULL name"},
	};
	for (auto &c : cases) {
		KlogCapture log;
		EXPECT_EQ(auxiliary_device_init(c.auxdev), -EINVAL);
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
		EXPECT_EQ(c.auxdev->dev.bus, nullptr);
	}

	struct auxiliary_device unnamed_module = {};
	unnamed_module.dev.parent = &parent;
	unnamed_module.dev.release = quiet_release;
	unnamed_module.name = "baz";
	ASSERT_EQ(auxiliary_device_init(&unnamed_module), 0);
	KlogCapture log;
	EXPECT_EQ(__auxiliary_device_add(&unnamed_module, nullptr), -EINVAL);
	EXPECT_TRUE(log.contains("auxiliary device modname is NULL")) << log.joined();
	auxiliary_device_uninit(&unnamed_module);
}

} // namespace
