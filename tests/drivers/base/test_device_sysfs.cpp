// The device model in sysfs: device directories and their files, class
// glue directories, /sys/dev links, the bus and driver files, and binding
// from those files; registration undone on failure; deferred probes.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"

#include <zelvo/device.h>
#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/module.h>
#include <zelvo/err.h>

#include "../../../drivers/base/base.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> events;

int match_prefix(struct device *dev, const struct device_driver *drv)
{
	// Drivers named "any" take every device; others only devices with their first letter.
	return !strcmp(drv->name, "any") || dev_name(dev)[0] == drv->name[0];
}
int record_probe(struct device *dev)
{
	events.push_back(std::string("probe ") + dev_name(dev));
	return 0;
}
void record_remove(struct device *dev) { events.push_back(std::string("remove ") + dev_name(dev)); }
void quiet_release(struct device *) {}

const struct bus_type sbus = {.name = "sbus", .dev_name = "sb", .match = match_prefix};

class DeviceSysfs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(bus_register(&sbus), 0);
	}
	void SetUp() override { events.clear(); }

	static struct kernfs_node *node(const char *path) { return ksysfs_node(path); }
	static std::string read(const char *path) { return ksysfs_read(path); }
	static ssize_t write(const char *path, const char *text) { return ksysfs_write(path, text); }
	static void make(struct device *dev, const char *name)
	{
		device_initialize(dev);
		dev->init_name = name;
		dev->bus = &sbus;
		dev->release = quiet_release;
	}
};

TEST_F(DeviceSysfs, a_bus_device_and_its_driver_appear_linked_both_ways)
{
	struct device dev = {};
	make(&dev, "alpha");
	ASSERT_EQ(device_add(&dev), 0);
	EXPECT_NE(node("devices/alpha"), nullptr);
	EXPECT_EQ(node("bus/sbus/devices/alpha"), dev.kobj.sd);
	EXPECT_EQ(node("devices/alpha/subsystem/devices/alpha"), dev.kobj.sd);
	EXPECT_EQ(read("bus/sbus/drivers_autoprobe"), "1\n");

	struct device_driver drv = {};
	drv.name = "a-drv";
	drv.bus = &sbus;
	drv.probe = record_probe;
	drv.remove = record_remove;
	ASSERT_EQ(driver_register(&drv), 0);
	EXPECT_EQ(dev.driver, &drv);
	EXPECT_EQ(node("bus/sbus/drivers/a-drv/alpha"), dev.kobj.sd);
	EXPECT_EQ(node("devices/alpha/driver"), drv.p->kobj.sd);
	EXPECT_EQ(read("devices/alpha/uevent"), "DRIVER=a-drv\n");

	// A second driver of that name is refused.
	struct device_driver twin = drv;
	twin.p = nullptr;
	EXPECT_EQ(driver_register(&twin), -EBUSY);

	// The bus's and the driver's files.
	EXPECT_EQ(write("bus/sbus/drivers_probe", "alpha\n"), 6) << "bound already: nothing to do";
	EXPECT_EQ(write("bus/sbus/drivers_probe", "nobody"), -ENODEV);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/bind", "alpha"), -EBUSY);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/unbind", "alpha"), 5);
	EXPECT_EQ(dev.driver, nullptr);
	EXPECT_EQ(node("devices/alpha/driver"), nullptr);
	EXPECT_EQ(node("bus/sbus/drivers/a-drv/alpha"), nullptr);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/unbind", "alpha"), -ENODEV);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/bind", "alpha"), 5);
	EXPECT_EQ(dev.driver, &drv);

	device_unregister(&dev);
	EXPECT_EQ(node("devices/alpha"), nullptr);
	EXPECT_EQ(node("bus/sbus/devices/alpha"), nullptr);
	driver_unregister(&drv);
	EXPECT_EQ(node("bus/sbus/drivers/a-drv"), nullptr);
	EXPECT_EQ(events, (std::vector<std::string>{"probe alpha", "remove alpha", "probe alpha", "remove alpha"}));
}

TEST_F(DeviceSysfs, autoprobe_off_leaves_devices_to_drivers_probe_and_bind_checks_the_match)
{
	struct device_driver drv = {};
	drv.name = "b-drv";
	drv.bus = &sbus;
	drv.probe = record_probe;
	ASSERT_EQ(driver_register(&drv), 0);
	const struct {
		const char *text;
		const char *shown;
	} settings[] = {{"0", "0\n"}, {"yes", "1\n"}, {"0\n", "0\n"}};
	for (const auto &s : settings) {
		EXPECT_EQ(write("bus/sbus/drivers_autoprobe", s.text), (ssize_t)strlen(s.text));
		EXPECT_EQ(read("bus/sbus/drivers_autoprobe"), s.shown) << s.text;
	}
	struct device dev = {}, other = {};
	make(&dev, "beta");
	make(&other, "zeta");
	ASSERT_EQ(device_add(&dev), 0);
	ASSERT_EQ(device_add(&other), 0);
	EXPECT_EQ(dev.driver, nullptr) << "autoprobe is off";
	EXPECT_EQ(write("bus/sbus/drivers/b-drv/bind", "zeta"), -ENODEV) << "b-drv does not match zeta";
	EXPECT_EQ(write("bus/sbus/drivers_probe", "beta"), 4);
	EXPECT_EQ(dev.driver, &drv);
	EXPECT_EQ(write("bus/sbus/drivers_autoprobe", "1"), 1);
	device_unregister(&dev);
	device_unregister(&other);
	driver_unregister(&drv);
}

TEST_F(DeviceSysfs, unregistering_a_driver_unbinds_the_last_bound_first)
{
	struct device_driver drv = {};
	drv.name = "any";
	drv.bus = &sbus;
	drv.probe = record_probe;
	drv.remove = record_remove;
	ASSERT_EQ(driver_register(&drv), 0);
	struct device devs[3] = {};
	const char *names[] = {"d1", "d2", "d3"};
	for (int i = 0; i < 3; i++) {
		make(&devs[i], names[i]);
		ASSERT_EQ(device_add(&devs[i]), 0);
	}
	events.clear();
	driver_unregister(&drv);
	EXPECT_EQ(events, (std::vector<std::string>{"remove d3", "remove d2", "remove d1"}));
	for (auto &d : devs)
		device_unregister(&d);
}

struct device_class gadgets = DEVICE_CLASS_INIT(gadgets, "gadget");

TEST_F(DeviceSysfs, class_devices_share_a_glue_directory_and_get_their_dev_entries)
{
	ASSERT_EQ(class_register(&gadgets), 0);
	struct device_class again = DEVICE_CLASS_INIT(again, "gadget");
	EXPECT_EQ(class_register(&again), -EEXIST);

	struct device a = {}, b = {};
	device_initialize(&a);
	device_initialize(&b);
	a.dev_class = b.dev_class = &gadgets;
	a.release = b.release = quiet_release;
	a.init_name = "tty!S0";
	a.devt = MKDEV(1, 2);
	b.init_name = "g1";
	ASSERT_EQ(device_add(&a), 0);
	ASSERT_EQ(device_add(&b), 0);
	struct kernfs_node *glue = node("devices/virtual/gadget");
	ASSERT_NE(glue, nullptr);
	EXPECT_EQ(a.kobj.parent, b.kobj.parent) << "one glue directory for both";
	EXPECT_EQ(node("devices/virtual/gadget/g1"), b.kobj.sd);
	EXPECT_EQ(node("class/gadget/g1"), b.kobj.sd);
	EXPECT_EQ(node("class/gadget/g1/subsystem/g1"), b.kobj.sd);
	EXPECT_EQ(read("class/gadget/tty!S0/dev"), "1:2\n");
	EXPECT_EQ(node("dev/char/1:2"), a.kobj.sd);
	EXPECT_EQ(read("dev/char/1:2/uevent"), "MAJOR=1\nMINOR=2\nDEVNAME=tty/S0\n");

	device_unregister(&a);
	EXPECT_EQ(node("dev/char/1:2"), nullptr);
	EXPECT_NE(node("devices/virtual/gadget"), nullptr) << "b still uses it";
	device_unregister(&b);
	EXPECT_EQ(node("devices/virtual/gadget"), nullptr) << "gone with the last";
	EXPECT_EQ(node("class/gadget/g1"), nullptr);
}

TEST_F(DeviceSysfs, for_each_device_of_an_unregistered_class_is_refused_with_a_warning)
{
	struct device_class loose = DEVICE_CLASS_INIT(loose, "loose");
	KlogCapture log;
	EXPECT_EQ(class_for_each_device(&loose, nullptr, [](struct device *, void *) { return 0; }), -EINVAL);
	EXPECT_TRUE(log.contains("before it was registered"));
}

TEST_F(DeviceSysfs, a_failed_add_leaves_no_directory_and_the_callers_reference)
{
	// A name taken already: the kobject step fails, everything before it is undone.
	struct device first = {}, clash = {};
	make(&first, "same");
	make(&clash, "same");
	ASSERT_EQ(device_add(&first), 0);
	KlogCapture log;
	EXPECT_NE(device_add(&clash), 0);
	EXPECT_EQ(clash.p, nullptr);
	EXPECT_EQ(node("bus/sbus/devices/same"), first.kobj.sd);
	EXPECT_EQ(kref_read(&clash.kobj.kref), 1u) << "the caller's reference is left";
	put_device(&clash);
	device_unregister(&first);
	EXPECT_EQ(node("devices/same"), nullptr);
}

const struct bus_type sysbus = {.name = "widgets", .dev_name = "widget"};

TEST_F(DeviceSysfs, a_system_subsystem_hangs_its_devices_under_its_root_device)
{
	ASSERT_EQ(subsys_system_register(&sysbus, nullptr), 0);
	struct device *root = bus_get_dev_root(&sysbus);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(node("devices/system/widgets"), root->kobj.sd);
	put_device(root);
	struct device dev = {};
	device_initialize(&dev);
	dev.bus = &sysbus;
	dev.id = 0;
	dev.release = quiet_release;
	ASSERT_EQ(device_add(&dev), 0);
	EXPECT_EQ(node("devices/system/widgets/widget0"), dev.kobj.sd);
	EXPECT_EQ(node("bus/widgets/devices/widget0"), dev.kobj.sd);
	device_unregister(&dev);
	bus_unregister(&sysbus);
	EXPECT_EQ(node("devices/system/widgets"), nullptr);
	EXPECT_EQ(node("bus/widgets"), nullptr);
	EXPECT_EQ(subsys_virtual_register(&sysbus, nullptr), 0);
	EXPECT_NE(node("devices/virtual/widgets"), nullptr);
	bus_unregister(&sysbus);
}

int defer_until_ready(struct device *dev);
bool supplier_ready;
int defer_until_ready(struct device *dev)
{
	events.push_back(std::string("try ") + dev_name(dev));
	return supplier_ready ? 0 : dev_err_probe(dev, -EPROBE_DEFER, "supplier %s missing\n", "h0");
}

void module_kobj_release(struct kobject *) {}
const struct kobj_type module_kobj_type = {module_kobj_release};

TEST_F(DeviceSysfs, root_devices_sit_at_the_top_and_link_their_module)
{
	struct device *plain = root_device_register("rootw");
	ASSERT_FALSE(IS_ERR(plain));
	EXPECT_NE(node("devices/rootw"), nullptr);
	EXPECT_EQ(node("devices/rootw/module"), nullptr) << "built in: no owner";

	static struct module mod;
	ASSERT_EQ(kobject_init_and_add(&mod.mkobj.kobj, &module_kobj_type, nullptr, "%s", "rootmod"), 0);
	struct device *owned = __root_device_register("rootm", &mod);
	ASSERT_FALSE(IS_ERR(owned));
	struct kernfs_node *link = node("devices/rootm/module");
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link, node("rootmod")) << "the link leads to the module's directory";

	root_device_unregister(owned);
	root_device_unregister(plain);
	EXPECT_EQ(node("devices/rootm"), nullptr);
	EXPECT_EQ(node("devices/rootw"), nullptr);
	kobject_del(&mod.mkobj.kobj);
}

TEST_F(DeviceSysfs, a_deferred_probe_is_retried_when_another_device_binds)
{
	struct device_driver waiter = {}, helper = {};
	waiter.name = "wait";
	waiter.bus = &sbus;
	waiter.probe = defer_until_ready;
	helper.name = "h-drv";
	helper.bus = &sbus;
	helper.probe = record_probe;
	ASSERT_EQ(driver_register(&waiter), 0);
	ASSERT_EQ(driver_register(&helper), 0);
	ASSERT_EQ(deferred_probe_start(), 0);
	EXPECT_EQ(driver_deferred_probe_timeout, 10) << "the time-out's default, in seconds";

	struct device consumer = {}, supplier = {};
	make(&consumer, "w0");
	make(&supplier, "h0");
	supplier_ready = false;
	KlogCapture log;
	ASSERT_EQ(device_add(&consumer), 0);
	EXPECT_EQ(consumer.driver, nullptr);
	EXPECT_FALSE(log.contains("probe of w0 failed")) << "a deferral is not an error";
	EXPECT_FALSE(log.contains("supplier h0 missing"));
	ASSERT_NE(consumer.p->defer_reason, nullptr);
	EXPECT_STREQ(consumer.p->defer_reason, "wait: supplier h0 missing\n") << "the driver, then the reason";
	EXPECT_EQ(dev_err_probe(&consumer, -ENOMEM, "no %s\n", "buffers"), -ENOMEM);
	EXPECT_TRUE(log.contains("error -ENOMEM: no buffers"));
	supplier_ready = true;
	ASSERT_EQ(device_add(&supplier), 0);
	wait_for_device_probe();
	EXPECT_EQ(consumer.driver, &waiter) << "retried after h0 bound";
	EXPECT_EQ(events, (std::vector<std::string>{"try w0", "probe h0", "try w0"}));

	// A probe asking about a missing supplier waits while the time-out runs,
	// and is told to go on without it once it has run out.
	EXPECT_EQ(driver_deferred_probe_check_state(&consumer), -EPROBE_DEFER);
	int timeout = driver_deferred_probe_timeout;
	driver_deferred_probe_timeout = 0;
	EXPECT_EQ(driver_deferred_probe_check_state(&consumer), -ETIMEDOUT);
	EXPECT_TRUE(log.contains("deferred probe timeout, ignoring dependency"));
	driver_deferred_probe_timeout = timeout;
	device_unregister(&consumer);
	device_unregister(&supplier);
	driver_unregister(&waiter);
	driver_unregister(&helper);
}

} // namespace

namespace {

TEST(DriverOverride, stores_up_to_the_newline_and_clears_on_empty_text)
{
	ktest_boot();
	struct device dev = {};
	device_initialize(&dev);
	dev.release = quiet_release;
	const char *slot = nullptr;
	const struct {
		const char *text;
		size_t len;
		int ret;
		const char *stored;
	} cases[] = {
		{"foo\n", 4, 0, "foo"},  {"\n", 1, 0, nullptr},  {"bar", 3, 0, "bar"},
		{"", 0, 0, nullptr},     {"x", 4095, -EINVAL, nullptr}, {nullptr, 1, -EINVAL, nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(driver_set_override(&dev, &slot, c.text, c.len), c.ret) << (c.text ? c.text : "(null)");
		if (c.stored)
			EXPECT_STREQ(slot, c.stored);
		else
			EXPECT_EQ(slot, nullptr) << (c.text ? c.text : "(null)");
	}
	EXPECT_EQ(driver_set_override(&dev, nullptr, "a", 1), -EINVAL);
	put_device(&dev);
}

} // namespace
