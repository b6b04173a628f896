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

// Log of the probe and remove callbacks, emptied by SetUp() before each test. There is no notifier
// in this suite, so the entries come from the drivers alone and show how often and in which order
// they were called.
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

// One bus serves the suite, with devices and drivers mostly on the test's stack. Whatever a test
// adds it must unregister, and a bus setting it changes, such as drivers_autoprobe, it must put
// back for the others.
class DeviceSysfs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(bus_register(&sbus), 0);
	}
	void SetUp() override { events.clear(); }

	// Links are followed, so a path ending in a link gives the node it leads to. Comparing the
	// result with an object's kobj.sd therefore proves both that the link exists and that it
	// points to that object.
	static struct kernfs_node *node(const char *path) { return ksysfs_node(path); }
	static std::string read(const char *path) { return ksysfs_read(path); }
	static ssize_t write(const char *path, const char *text) { return ksysfs_write(path, text); }
	// Leaves the device prepared but not added, so parent, groups or class can still be set before
	// device_add() uses them.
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
	// The path goes through two links: "subsystem" leads to the bus's directory, and the entry
	// under its "devices" leads back to the device.
	EXPECT_EQ(node("devices/alpha/subsystem/devices/alpha"), dev.kobj.sd);
	EXPECT_EQ(read("bus/sbus/drivers_autoprobe"), "1\n");

	struct device_driver drv = {};
	drv.name = "a-drv";
	drv.bus = &sbus;
	drv.probe = record_probe;
	drv.remove = record_remove;
	// The device is there already, so it is the driver's registration that finds and binds it.
	ASSERT_EQ(driver_register(&drv), 0);
	EXPECT_EQ(dev.driver, &drv);
	EXPECT_EQ(node("bus/sbus/drivers/a-drv/alpha"), dev.kobj.sd);
	EXPECT_EQ(node("devices/alpha/driver"), drv.p->kobj.sd);
	EXPECT_EQ(read("devices/alpha/uevent"), "DRIVER=a-drv\n");

	// A second driver of that name is refused.
	struct device_driver twin = drv;
	// The copy took over the private part of the registered driver. It is cleared so that the twin
	// stands for a driver not yet registered, refused for its name alone.
	twin.p = nullptr;
	EXPECT_EQ(driver_register(&twin), -EBUSY);

	// The bus's and the driver's files.
	EXPECT_EQ(write("bus/sbus/drivers_probe", "alpha\n"), 6) << "bound already: nothing to do";
	// The write before this one returned 6, the newline counted although it is no part of the
	// name. An unknown name gives an error instead of a length.
	EXPECT_EQ(write("bus/sbus/drivers_probe", "nobody"), -ENODEV);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/bind", "alpha"), -EBUSY);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/unbind", "alpha"), 5);
	EXPECT_EQ(dev.driver, nullptr);
	EXPECT_EQ(node("devices/alpha/driver"), nullptr);
	EXPECT_EQ(node("bus/sbus/drivers/a-drv/alpha"), nullptr);
	// A device that is not bound to this driver cannot be unbound from it, while the bind file
	// refuses the opposite case, a bound device, with -EBUSY.
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/unbind", "alpha"), -ENODEV);
	EXPECT_EQ(write("bus/sbus/drivers/a-drv/bind", "alpha"), 5);
	EXPECT_EQ(dev.driver, &drv);

	device_unregister(&dev);
	EXPECT_EQ(node("devices/alpha"), nullptr);
	EXPECT_EQ(node("bus/sbus/devices/alpha"), nullptr);
	driver_unregister(&drv);
	EXPECT_EQ(node("bus/sbus/drivers/a-drv"), nullptr);
	// Registration and the bind file account for the two probes, the unbind file and
	// device_unregister() for the two removes. The write to drivers_probe added nothing, and the
	// driver had no device left at its own end.
	EXPECT_EQ(events, (std::vector<std::string>{"probe alpha", "remove alpha", "probe alpha", "remove alpha"}));
}

TEST_F(DeviceSysfs, autoprobe_off_leaves_devices_to_drivers_probe_and_bind_checks_the_match)
{
	struct device_driver drv = {};
	drv.name = "b-drv";
	drv.bus = &sbus;
	drv.probe = record_probe;
	ASSERT_EQ(driver_register(&drv), 0);
	// The rows are applied in turn, and the last one must leave autoprobe off, because the devices
	// added next are expected to stay unbound. "yes" shows that the text need not be a digit,
	// "0\n" that a newline does no harm.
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
	// A request by name works with autoprobe off: the setting holds back the automatic probe, not
	// this file. The result is the length of "beta", 4.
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
	// Drops the three probe entries, so the list shows just what driver_unregister() does. The
	// devices were bound as they were added, d1 to d3, and are let go in reverse.
	events.clear();
	driver_unregister(&drv);
	EXPECT_EQ(events, (std::vector<std::string>{"remove d3", "remove d2", "remove d1"}));
	for (auto &d : devs)
		device_unregister(&d);
}

TEST_F(DeviceSysfs, a_drivers_directory_takes_files_and_groups)
{
	struct device_driver drv = {};
	drv.name = "filer";
	drv.bus = &sbus;
	// Static, because the files refer to these objects for as long as they exist. Neither has a
	// show function; the test looks for the files and does not read them.
	static struct attribute note = {"note", 0444}, extra = {"extra", 0444};
	static struct attribute *attrs[] = {&extra, nullptr};
	static const struct attribute_group group = {.attrs = attrs};
	static const struct attribute_group *groups[] = {&group, nullptr};
	// Tried on purpose before driver_register(), when there is no directory to put a file in; the
	// same call succeeds after it.
	EXPECT_EQ(driver_create_file(&drv, &note), -EINVAL) << "not registered yet";
	EXPECT_EQ(driver_create_file(nullptr, &note), -EINVAL);
	ASSERT_EQ(driver_register(&drv), 0);
	ASSERT_EQ(driver_create_file(&drv, &note), 0);
	EXPECT_NE(node("bus/sbus/drivers/filer/note"), nullptr);
	// The group has no name, so its file lies directly in the driver's directory and not in one of
	// its own.
	ASSERT_EQ(driver_add_groups(&drv, groups), 0);
	EXPECT_NE(node("bus/sbus/drivers/filer/extra"), nullptr);
	driver_del_groups(&drv, groups);
	EXPECT_EQ(node("bus/sbus/drivers/filer/extra"), nullptr);
	driver_remove_file(&drv, &note);
	EXPECT_EQ(node("bus/sbus/drivers/filer/note"), nullptr);
	EXPECT_NE(node("bus/sbus/drivers/filer/uevent"), nullptr) << "the directory's own files stay";
	driver_unregister(&drv);
}

struct device_class gadgets = DEVICE_CLASS_INIT(gadgets, "gadget");

TEST_F(DeviceSysfs, class_devices_share_a_glue_directory_and_get_their_dev_entries)
{
	ASSERT_EQ(class_register(&gadgets), 0);
	// A separate object with the same name: the refusal comes from the name, not from registering
	// one object twice.
	struct device_class again = DEVICE_CLASS_INIT(again, "gadget");
	EXPECT_EQ(class_register(&again), -EEXIST);

	struct device a = {}, b = {};
	device_initialize(&a);
	device_initialize(&b);
	a.dev_class = b.dev_class = &gadgets;
	a.release = b.release = quiet_release;
	// The "!" stands for a slash, which a directory name cannot hold. The directory keeps it as
	// tty!S0, while the uevent text gives DEVNAME=tty/S0.
	a.init_name = "tty!S0";
	a.devt = MKDEV(1, 2);
	b.init_name = "g1";
	ASSERT_EQ(device_add(&a), 0);
	ASSERT_EQ(device_add(&b), 0);
	// Class devices without a parent are placed under devices/virtual, in a directory named after
	// the class.
	struct kernfs_node *glue = node("devices/virtual/gadget");
	ASSERT_NE(glue, nullptr);
	EXPECT_EQ(a.kobj.parent, b.kobj.parent) << "one glue directory for both";
	EXPECT_EQ(node("devices/virtual/gadget/g1"), b.kobj.sd);
	EXPECT_EQ(node("class/gadget/g1"), b.kobj.sd);
	EXPECT_EQ(node("class/gadget/g1/subsystem/g1"), b.kobj.sd);
	EXPECT_EQ(read("class/gadget/tty!S0/dev"), "1:2\n");
	EXPECT_EQ(node("dev/char/1:2"), a.kobj.sd);
	EXPECT_EQ(read("dev/char/1:2/uevent"), "MAJOR=1\nMINOR=2\nDEVNAME=tty/S0\n");

	// The glue directory must outlive the first of its two devices and go with the second, so it
	// is looked up after each removal.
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
	EXPECT_EQ(class_for_each_device(&loose, nullptr, nullptr, [](struct device *, void *) { return 0; }), -EINVAL);
	EXPECT_TRUE(log.contains("before it was initialized"));
}

TEST_F(DeviceSysfs, a_failed_add_leaves_no_directory_and_the_callers_reference)
{
	// A name taken already: the kobject step fails, everything before it is undone.
	struct device first = {}, clash = {};
	make(&first, "same");
	make(&clash, "same");
	ASSERT_EQ(device_add(&first), 0);
	KlogCapture log;
	// The two devices share bus and place, so the second cannot get its directory. Its private
	// part must be gone again, and the entry on the bus must still lead to the first.
	EXPECT_NE(device_add(&clash), 0);
	EXPECT_EQ(clash.p, nullptr);
	EXPECT_EQ(node("bus/sbus/devices/same"), first.kobj.sd);
	EXPECT_EQ(kref_read(&clash.kobj.kref), 1u) << "the caller's reference is left";
	// After a failed device_add() the caller gives back its reference with put_device().
	// device_unregister() is for a device that was added.
	put_device(&clash);
	device_unregister(&first);
	EXPECT_EQ(node("devices/same"), nullptr);
}

const struct bus_type sysbus = {.name = "widgets", .dev_name = "widget"};

TEST_F(DeviceSysfs, a_system_subsystem_hangs_its_devices_under_its_root_device)
{
	ASSERT_EQ(subsys_system_register(&sysbus, nullptr), 0);
	// The root device comes with a reference, given back below once its node has been compared. If
	// it were kept, the root device would not be freed when the bus goes.
	struct device *root = bus_get_dev_root(&sysbus);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(node("devices/system/widgets"), root->kobj.sd);
	put_device(root);
	struct device dev = {};
	device_initialize(&dev);
	dev.bus = &sysbus;
	// With no init_name, the id completes the bus's prefix to "widget0".
	dev.id = 0;
	dev.release = quiet_release;
	ASSERT_EQ(device_add(&dev), 0);
	EXPECT_EQ(node("devices/system/widgets/widget0"), dev.kobj.sd);
	EXPECT_EQ(node("bus/widgets/devices/widget0"), dev.kobj.sd);
	device_unregister(&dev);
	// Takes the root device along, so the directory under devices/system goes too. The same bus
	// object can then be registered anew, this time under devices/virtual.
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
	// dev_err_probe() returns the error it was given, so it can end a probe in one statement. For
	// a deferral it keeps the text as the device's reason instead of logging an error.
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

	// Static and with an empty release function: the kobject is part of this object and must not
	// be freed on its own.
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
	// Last, after the device whose "module" link leads to this directory.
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
	// The consumer is added before its supplier, so its first probe has to defer.
	ASSERT_EQ(device_add(&consumer), 0);
	EXPECT_EQ(consumer.driver, nullptr);
	EXPECT_FALSE(log.contains("probe of w0 failed")) << "a deferral is not an error";
	EXPECT_FALSE(log.contains("supplier h0 missing"));
	ASSERT_NE(consumer.p->defer_reason, nullptr);
	EXPECT_STREQ(consumer.p->defer_reason, "wait: supplier h0 missing\n") << "the driver, then the reason";
	// Any error but a deferral is logged at once, with the error's name, and still returned to the
	// caller.
	EXPECT_EQ(dev_err_probe(&consumer, -ENOMEM, "no %s\n", "buffers"), -ENOMEM);
	EXPECT_TRUE(log.contains("error -ENOMEM: no buffers"));
	// Setting the flag starts nothing by itself; the retry is set off by h0 binding in the next
	// step.
	supplier_ready = true;
	ASSERT_EQ(device_add(&supplier), 0);
	// The retry need not have run when device_add() returns, so consumer.driver is read after this
	// wait.
	wait_for_device_probe();
	EXPECT_EQ(consumer.driver, &waiter) << "retried after h0 bound";
	EXPECT_EQ(events, (std::vector<std::string>{"try w0", "probe h0", "try w0"}));

	// A probe asking about a missing supplier waits while the time-out runs,
	// and is told to go on without it once it has run out.
	EXPECT_EQ(driver_deferred_probe_check_state(&consumer), -EPROBE_DEFER);
	// The time-out is a global shared with other tests, so its value is saved, set to 0 to stand
	// for one that has run out, and put back.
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
	// One slot goes through all the rows, so their order matters: each text stored is cleared by
	// the row after it, and the last two rows must leave the empty slot as it is. The slot ends
	// null, with no string left to free.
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
	// In the row with length 4095 the text has just one character, so the length must be refused
	// before the text is read to that extent.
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

const struct bus_type spibus = {.name = "spix", .dev_name = "spi"};

TEST_F(DeviceSysfs, a_device_is_named_from_its_init_name_or_its_bus_prefix_or_refused)
{
	// The test needs a bus with its own prefix; the device with a given name stays on the suite's
	// bus.
	ASSERT_EQ(bus_register(&spibus), 0);
	struct device named = {}, numbered = {}, nameless = {};
	make(&named, "given");
	ASSERT_EQ(device_add(&named), 0);
	EXPECT_EQ(named.init_name, nullptr) << "cleared once it became the name";
	EXPECT_STREQ(dev_name(&named), "given");

	device_initialize(&numbered);
	numbered.bus = &spibus;
	// No init_name is set, so the name is made of the prefix "spi" and this id: "spi3".
	numbered.id = 3;
	numbered.release = quiet_release;
	ASSERT_EQ(device_add(&numbered), 0);
	EXPECT_STREQ(dev_name(&numbered), "spi3");
	EXPECT_NE(node("bus/spix/devices/spi3"), nullptr);

	// Neither a name nor a bus to derive one from, so the add is refused before the device appears
	// anywhere.
	device_initialize(&nameless);
	nameless.release = quiet_release;
	EXPECT_EQ(device_add(&nameless), -EINVAL);
	EXPECT_EQ(nameless.p, nullptr);
	put_device(&nameless);
	device_unregister(&numbered);
	device_unregister(&named);
	bus_unregister(&spibus);
}

TEST_F(DeviceSysfs, a_device_without_any_release_warns_when_freed)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	device_initialize(dev);
	dev_set_name(dev, "orphan");
	KlogCapture log;
	// Drops the last reference, which is when a release function is looked for. Nothing frees the
	// memory in this case, so the test does it after reading the log.
	put_device(dev);
	EXPECT_TRUE(log.contains("Device 'orphan' does not have a release() function, it is broken and must be fixed."));
	kfree(dev);
}

// Each failure comes from a name already taken at one step of device_add:
// everything done before it is undone, and the caller keeps its reference.
ssize_t any_show(struct device *, struct device_attribute *, char *buf) { return sysfs_emit(buf, "x\n"); }
// Two files whose names device_add() needs for itself: "uevent", which is made before a device's
// groups, and "dev", made after them for a device with a number. The first makes the group fail,
// the second makes the core's own file fail.
struct device_attribute clash_uevent = {{"uevent", 0444}, any_show, nullptr};
struct device_attribute clash_dev = {{"dev", 0444}, any_show, nullptr};
struct attribute *uevent_attrs[] = {&clash_uevent.attr, nullptr};
struct attribute *dev_attrs[] = {&clash_dev.attr, nullptr};
const struct attribute_group uevent_group = {.attrs = uevent_attrs};
const struct attribute_group dev_group = {.attrs = dev_attrs};
const struct attribute_group *uevent_groups[] = {&uevent_group, nullptr};
const struct attribute_group *dev_groups_clash[] = {&dev_group, nullptr};

struct device_class failclass = DEVICE_CLASS_INIT(failclass, "failcls");
ssize_t taken_show(const struct device_class *, const struct class_attr *, char *buf) { return sysfs_emit(buf, "t\n"); }
// A class file and a link to a class device lie in one directory, so this name blocks a device
// called "taken".
struct class_attr class_attr_taken = {{"taken", 0444}, taken_show, nullptr};

TEST_F(DeviceSysfs, a_failure_at_any_step_of_add_undoes_the_steps_before_it)
{
	ASSERT_EQ(class_register(&failclass), 0);
	ASSERT_EQ(class_create_file(&failclass, &class_attr_taken), 0);
	struct device holder = {}, other_parent = {}, twin = {}, numbered = {};
	make(&holder, "holder");
	ASSERT_EQ(device_add(&holder), 0);
	make(&other_parent, "other");
	ASSERT_EQ(device_add(&other_parent), 0);
	// A bus device of that name under another parent: its bus link is taken.
	make(&twin, "twin");
	// Its directory is devices/other/twin, so devices/holder/twin is still free. The row with that
	// name gets its directory and fails later, at the link on the bus.
	twin.parent = &other_parent;
	ASSERT_EQ(device_add(&twin), 0);
	// A class device with that number: its /sys/dev link is taken.
	device_initialize(&numbered);
	numbered.init_name = "n0";
	numbered.dev_class = &failclass;
	numbered.devt = MKDEV(7, 7);
	numbered.release = quiet_release;
	ASSERT_EQ(device_add(&numbered), 0);

	// One row for each step that is made to fail, with the settings that lead there; "dir" is the
	// directory that must be gone afterwards, and "what" names the row in a failed check. The bus
	// rows are placed under holder, the class rows have no parent.
	struct step {
		const char *what;
		const char *name;
		bool on_bus;
		bool in_class;
		dev_t devt;
		const struct attribute_group **groups;
		const char *dir;
	} steps[] = {
		{"class link", "taken", false, true, 0, nullptr, "devices/virtual/failcls/taken"},
		{"attribute groups", "grp", true, false, 0, uevent_groups, "devices/holder/grp"},
		{"bus link", "twin", true, false, 0, nullptr, "devices/holder/twin"},
		{"dev file", "devf", false, true, MKDEV(7, 8), dev_groups_clash, "devices/virtual/failcls/devf"},
		{"dev link", "n1", false, true, MKDEV(7, 7), nullptr, "devices/virtual/failcls/n1"},
	};
	for (const step &s : steps) {
		// A new device for each row, so nothing left by one failure can affect the next.
		struct device dev = {};
		device_initialize(&dev);
		dev.init_name = s.name;
		dev.release = quiet_release;
		dev.groups = s.groups;
		dev.devt = s.devt;
		if (s.on_bus) {
			dev.bus = &sbus;
			dev.parent = &holder;
		}
		if (s.in_class)
			dev.dev_class = &failclass;
		EXPECT_EQ(device_add(&dev), -EEXIST) << s.what;
		EXPECT_EQ(dev.p, nullptr) << s.what;
		EXPECT_EQ(node(s.dir), nullptr) << s.what;
		EXPECT_EQ(kref_read(&dev.kobj.kref), 1u) << s.what;
		// Checks that the failed device has also left its parent's list of children. This matters
		// for the bus rows, as the class rows were not under holder.
		EXPECT_EQ(device_find_child_by_name(&holder, s.name), nullptr) << s.what;
		put_device(&dev);
	}
	// The undoing must remove what the failed device made and no more: the objects that held the
	// names first are still reachable through their links.
	EXPECT_EQ(node("devices/virtual/failcls/n0"), numbered.kobj.sd);
	EXPECT_EQ(node("dev/char/7:7"), numbered.kobj.sd) << "the holder of the number keeps it";
	EXPECT_EQ(node("bus/sbus/devices/twin"), twin.kobj.sd);
	EXPECT_EQ(read("class/failcls/taken"), "t\n");
	EXPECT_EQ(node("devices/virtual/failcls/taken"), nullptr);

	// The children go before their parents, and the class's file before the class.
	device_unregister(&numbered);
	device_unregister(&twin);
	device_unregister(&other_parent);
	device_unregister(&holder);
	class_remove_file(&failclass, &class_attr_taken);
	class_unregister(&failclass);
}

// The name counts here: the log gives a numbered device of a class called "block" the id "b8:1".
struct device_class blockish = DEVICE_CLASS_INIT(blockish, "block");

TEST_F(DeviceSysfs, device_messages_carry_the_subsystem_and_the_device_id)
{
	ASSERT_EQ(class_register(&blockish), 0);
	struct device disk = {}, onbus = {}, bare = {};
	device_initialize(&disk);
	disk.init_name = "sda1";
	disk.dev_class = &blockish;
	disk.devt = MKDEV(8, 1);
	disk.release = quiet_release;
	ASSERT_EQ(device_add(&disk), 0);
	make(&onbus, "dev7");
	ASSERT_EQ(device_add(&onbus), 0);
	device_initialize(&bare);
	// Named by hand because this device is not added, so nothing turns an init_name into its name.
	dev_set_name(&bare, "bare");
	bare.release = quiet_release;

	KlogCapture log;
	dev_err(&disk, "read error\n");
	dev_info(&onbus, "hello\n");
	dev_warn(&bare, "plain\n");
	dev_notice(nullptr, "nobody\n");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 4u);
	// No driver is bound, so the class name stands in front of the device; for the next device it
	// is the bus name. The newline ends the message and is not part of the text.
	EXPECT_EQ(lines[0].text, "block sda1: read error");
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[0].subsystem, "block");
	EXPECT_EQ(lines[0].device, "b8:1");
	EXPECT_EQ(lines[1].text, "sbus dev7: hello");
	EXPECT_EQ(lines[1].subsystem, "sbus");
	// A device without a number is identified by "+", its subsystem and its name.
	EXPECT_EQ(lines[1].device, "+sbus:dev7");
	// The blank in front is what remains of the prefix when there is no driver, bus or class to
	// name.
	EXPECT_EQ(lines[2].text, " bare: plain");
	EXPECT_EQ(lines[2].subsystem, "") << "neither class nor bus: no metadata";
	EXPECT_EQ(lines[2].device, "");
	EXPECT_EQ(lines[3].text, "(NULL device *): nobody");
	EXPECT_EQ(lines[3].level, 5);

	put_device(&bare);
	device_unregister(&onbus);
	device_unregister(&disk);
	class_unregister(&blockish);
}

struct device_class movers = DEVICE_CLASS_INIT(movers, "mover");

TEST_F(DeviceSysfs, rename_and_move_carry_the_class_link_and_the_parent_link_along)
{
	ASSERT_EQ(class_register(&movers), 0);
	struct device p1 = {}, p2 = {}, m = {}, sibling = {};
	make(&p1, "p1");
	make(&p2, "p2");
	ASSERT_EQ(device_add(&p1), 0);
	ASSERT_EQ(device_add(&p2), 0);
	device_initialize(&m);
	m.init_name = "m";
	m.dev_class = &movers;
	// A class device under a parent without a class gets a glue directory named after the class:
	// devices/p1/mover/m.
	m.parent = &p1;
	m.release = quiet_release;
	ASSERT_EQ(device_add(&m), 0);
	device_initialize(&sibling);
	sibling.init_name = "s";
	sibling.dev_class = &movers;
	sibling.parent = &p1;
	sibling.release = quiet_release;
	// Shares the glue directory with m. It supplies a class link name that is taken, and it keeps
	// p1's glue directory alive after m has moved away.
	ASSERT_EQ(device_add(&sibling), 0);

	ASSERT_EQ(device_rename(&m, "m2"), 0);
	EXPECT_EQ(node("class/mover/m2"), m.kobj.sd);
	EXPECT_EQ(node("class/mover/m"), nullptr);
	EXPECT_EQ(node("devices/p1/mover/m2"), m.kobj.sd);
	// A class link of that name exists: nothing changes.
	EXPECT_EQ(device_rename(&m, "s"), -EEXIST);
	EXPECT_EQ(node("class/mover/s"), sibling.kobj.sd);
	// Only the directory's name is taken: the class link goes back to the old name.
	ASSERT_EQ(sysfs_create_link(m.kobj.parent, &p2.kobj, "zz"), 0);
	EXPECT_EQ(device_rename(&m, "zz"), -EEXIST);
	// The class link is renamed before the directory, so a failure at the directory has to turn
	// the link back: m2 is there again and zz is not.
	EXPECT_EQ(node("class/mover/m2"), m.kobj.sd);
	EXPECT_EQ(node("class/mover/zz"), nullptr);
	// The test's own link lies in the glue directory and has to go before that directory is
	// expected to disappear.
	sysfs_remove_link(m.kobj.parent, "zz");

	ASSERT_EQ(device_move(&m, &p2, DPM_ORDER_DEV_AFTER_PARENT), 0);
	EXPECT_EQ(m.parent, &p2);
	EXPECT_EQ(node("devices/p2/mover/m2"), m.kobj.sd) << "a glue directory of its own under the new parent";
	EXPECT_EQ(node("devices/p1/mover/m2"), nullptr);
	EXPECT_EQ(node("devices/p2/mover/m2/device"), p2.kobj.sd);
	EXPECT_EQ(device_find_child_by_name(&p1, "m2"), nullptr);
	struct device *found = device_find_child_by_name(&p2, "m2");
	EXPECT_EQ(found, &m);
	// The search returned the device with a reference, which would otherwise keep it from being
	// released.
	put_device(found);
	EXPECT_EQ(device_rename(nullptr, "x"), -EINVAL);
	EXPECT_EQ(device_move(nullptr, &p2, DPM_ORDER_NONE), -EINVAL);

	EXPECT_NE(node("devices/p1/mover/s"), nullptr);
	device_unregister(&sibling);
	EXPECT_EQ(node("devices/p1/mover"), nullptr) << "the old glue directory went with its last device";
	device_unregister(&m);
	EXPECT_EQ(node("devices/p2/mover"), nullptr) << "glue directory gone with its last device";
	device_unregister(&p2);
	device_unregister(&p1);
	class_unregister(&movers);
}

ssize_t flavour_show(const struct bus_type *bus, char *buf) { return sysfs_emit(buf, "%s\n", bus->name); }
// The mode allows writing but no store function is given, so a write reaches the file and ends
// with -EIO.
struct bus_attr bus_attr_flavour = {{"flavour", 0644}, flavour_show, nullptr};
const struct bus_type never_bus = {.name = "never"};

TEST_F(DeviceSysfs, bus_files_show_through_the_bus_and_refuse_unregistered_buses)
{
	ASSERT_EQ(bus_create_file(&sbus, &bus_attr_flavour), 0);
	EXPECT_EQ(read("bus/sbus/flavour"), "sbus\n");
	EXPECT_EQ(write("bus/sbus/flavour", "x"), -EIO) << "no store operation";
	bus_remove_file(&sbus, &bus_attr_flavour);
	EXPECT_EQ(node("bus/sbus/flavour"), nullptr);
	EXPECT_EQ(bus_create_file(&never_bus, &bus_attr_flavour), -EINVAL);
	// Removing has no result to check; the call must simply do nothing for a bus that is not
	// registered.
	bus_remove_file(&never_bus, &bus_attr_flavour);
}

const struct device_type red = {.name = "red"};
const struct device_type blue = {.name = "blue"};
struct device_class paints = DEVICE_CLASS_INIT(paints, "paint");
// The text lies next to the attribute in one structure, and the shared show function gets from the
// attribute to that text.
struct class_attr_text paint_version = {{{"version", 0444}, show_class_attr_string, nullptr}, "2.1"};

TEST_F(DeviceSysfs, class_files_typed_iteration_and_compat_directories)
{
	ASSERT_EQ(class_register(&paints), 0);
	ASSERT_EQ(class_create_file(&paints, &paint_version.attr), 0);
	EXPECT_EQ(read("class/paint/version"), "2.1\n");
	EXPECT_EQ(write("class/paint/version", "3"), -EIO);

	struct device d[3] = {};
	const char *names[] = {"r1", "b1", "r2"};
	const struct device_type *types[] = {&red, &blue, &red};
	for (int i = 0; i < 3; i++) {
		device_initialize(&d[i]);
		d[i].init_name = names[i];
		d[i].type = types[i];
		d[i].dev_class = &paints;
		d[i].release = quiet_release;
		ASSERT_EQ(device_add(&d[i]), 0);
	}
	struct class_dev_iter iter;
	std::vector<std::string> reds;
	// The iterator has to be opened, stepped until it gives null and then closed. Given the type
	// red it passes over b1 and yields r1 and r2 in the order they joined.
	class_dev_iter_init(&iter, &paints, nullptr, &red);
	while (struct device *dev = class_dev_iter_next(&iter))
		reds.push_back(dev_name(dev));
	class_dev_iter_exit(&iter);
	EXPECT_EQ(reds, (std::vector<std::string>{"r1", "r2"})) << "the blue one is walked past";

	struct class_compat *compat = class_compat_register("oldpaint");
	ASSERT_NE(compat, nullptr);
	// Makes two links: one in the old directory to b1, and one called "device" inside b1 that
	// leads to r1. Removing takes the same pair of devices, so that both can be found again.
	ASSERT_EQ(class_compat_create_link(compat, &d[1], &d[0]), 0);
	EXPECT_EQ(node("class/oldpaint/b1"), d[1].kobj.sd);
	EXPECT_EQ(node("devices/virtual/paint/b1/device"), d[0].kobj.sd);
	class_compat_remove_link(compat, &d[1], &d[0]);
	EXPECT_EQ(node("class/oldpaint/b1"), nullptr);
	class_compat_unregister(compat);
	EXPECT_EQ(node("class/oldpaint"), nullptr);

	for (auto &dev : d)
		device_unregister(&dev);
	class_remove_file(&paints, &paint_version.attr);
	class_unregister(&paints);
	EXPECT_EQ(node("class/paint"), nullptr);
	struct device_class never = DEVICE_CLASS_INIT(never, "never");
	EXPECT_EQ(class_create_file(&never, &paint_version.attr), -EINVAL);
	// An error pointer, as a failed class_create() returns it, must be ignored and not followed.
	class_destroy((struct device_class *)ERR_PTR(-ENOMEM));
}

int old_probe(struct device *) { return 0; }
const struct bus_type probing_bus = {.name = "pbus", .probe = old_probe};

TEST_F(DeviceSysfs, drivers_with_their_own_probe_on_a_probing_bus_are_warned_and_names_are_unique)
{
	ASSERT_EQ(bus_register(&probing_bus), 0);
	// Both the bus and this driver have a probe function, which brings the warning. The
	// registration still succeeds.
	struct device_driver a = {.name = "x", .bus = &probing_bus, .probe = old_probe};
	struct device_driver b = {.name = "x", .bus = &probing_bus};
	KlogCapture log;
	ASSERT_EQ(driver_register(&a), 0);
	EXPECT_TRUE(log.contains("Driver 'x' needs updating - please use bus_type methods"));
	// Refused for the name. It has not been registered, so there is no unregistering it below.
	EXPECT_EQ(driver_register(&b), -EBUSY);
	driver_unregister(&a);
	bus_unregister(&probing_bus);
}
