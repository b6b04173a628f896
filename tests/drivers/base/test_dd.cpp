// Binding devices to drivers: the probe's results and what a failed probe
// undoes, the bus events around a binding, asynchronous probing chosen by
// "driver_async_probe=", matches that defer, unbinding order, the files a
// binding adds, and the bus's interfaces.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/notifier.h>
#include <zelvo/async.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/sched.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../../drivers/base/base.h"

#include <string>
#include <vector>
#include <algorithm>

namespace {

// Shared log of the driver callbacks and of the bus notifier. Both append "what device" to one
// vector, so comparing it whole also checks the order of notifications against probe and remove
// calls. SetUp() empties it, but registrations made inside a test log too, which is why some tests
// clear it again midway.
std::vector<std::string> events;

void note(const char *what, struct device *dev) { events.push_back(std::string(what) + " " + dev_name(dev)); }

// Drivers named "any" take every device; others only devices with their first letter;
// a device named "d..." is not decided yet.
int match_letter(struct device *dev, const struct device_driver *drv)
{
	// This test has to come first: "any" would otherwise match "d0" outright and nothing would
	// defer.
	if (dev_name(dev)[0] == 'd')
		return -EPROBE_DEFER;
	return !strcmp(drv->name, "any") || dev_name(dev)[0] == drv->name[0];
}

// The device's id picks the probe's result.
int probe_by_id(struct device *dev)
{
	// Logged before the result is given, so a refused or failing probe leaves a "probe" line as
	// well.
	note("probe", dev);
	// An id of 0 binds the device; EIO gives -5. Tests change dev.id between two attempts to get
	// another result from the same device.
	return -(int)dev->id;
}
void note_remove(struct device *dev) { note("remove", dev); }
void quiet_release(struct device *) {}

const struct bus_type dbus = {.name = "dbus", .dev_name = "db", .match = match_letter};

int note_event(struct notifier_block *nb, unsigned long event, void *data)
{
	// The event's value is the index, so the words must stand in the order of the notifier's event
	// values, from 0 to 7.
	static const char *names[] = {"add", "del", "removed", "bind", "bound", "unbind", "unbound", "not-bound"};
	(void)nb;
	note(names[event], (struct device *)data);
	return NOTIFY_DONE;
}
// Put on the bus once for the suite and left there, so it has to outlive the tests and cannot be a
// local.
struct notifier_block event_nb = {note_event, nullptr, 0};

// Runs the handler of a boot switch as if it had been given at start-up. The text must equal the
// table's entry exactly, "=" included, and the first entry found ends the search. FAIL() leaves
// just this function, so the calling test goes on after it.
void run_switch(const char *text, const char *value)
{
	// The handler gets a writable copy. The size must exceed the longest value used here, 260
	// characters and the terminator, or the copy would be cut before the handler sees its full
	// length.
	char buf[300];
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, text)) {
			strscpy(buf, value, sizeof(buf));
			setup_switch_table()[i].setup_func(buf);
			return;
		}
	FAIL() << "no switch " << text;
}

// The bus and its notifier are set up once and shared by the tests, while devices and drivers
// mostly live on a test's stack. A test must therefore unregister what it added before it returns,
// or the bus would keep pointers into a dead frame.
class Binding : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(bus_register(&dbus), 0);
		// Last of the steps: a notifier is refused with -EINVAL while its bus is not registered.
		ASSERT_EQ(bus_register_notifier(&dbus, &event_nb), 0);
	}
	void SetUp() override { events.clear(); }
	// Prepares a device without adding it, so that a test can still change it before device_add().
	// The id has no part in the name here, since init_name is given; it just selects what
	// probe_by_id() returns.
	static void make(struct device *dev, const char *name, u32 id = 0)
	{
		device_initialize(dev);
		dev->init_name = name;
		dev->id = id;
		dev->bus = &dbus;
		// The devices are not heap memory, so there is nothing to free when the last reference
		// goes.
		dev->release = quiet_release;
	}
	static void init_driver(struct device_driver *drv, const char *name)
	{
		drv->name = name;
		drv->bus = &dbus;
		drv->probe = probe_by_id;
		drv->remove = note_remove;
	}
};

TEST_F(Binding, notifier_of_an_unregistered_bus_is_refused)
{
	// This bus is never handed to bus_register(), so both calls must fail in the same way as for a
	// null bus.
	const struct bus_type other = {.name = "nobus"};
	struct notifier_block nb = {note_event, nullptr, 0};
	EXPECT_EQ(bus_register_notifier(&other, &nb), -EINVAL);
	EXPECT_EQ(bus_unregister_notifier(&other, &nb), -EINVAL);
	EXPECT_EQ(bus_register_notifier(nullptr, &nb), -EINVAL);
}

TEST_F(Binding, events_around_a_binding_and_a_failed_probe)
{
	// The driver is registered first, so each device_add() probes at once. For a0 the id 0 gives
	// success; for a1 the id EIO gives -5, which is the number expected in the log message.
	struct device_driver drv = {};
	init_driver(&drv, "a-drv");
	ASSERT_EQ(driver_register(&drv), 0);
	struct device good = {}, bad = {};
	make(&good, "a0", 0);
	make(&bad, "a1", EIO);
	KlogCapture log;
	ASSERT_EQ(device_add(&good), 0);
	ASSERT_EQ(device_add(&bad), 0);
	EXPECT_EQ(good.driver, &drv);
	EXPECT_TRUE(device_has_bound_driver(&good));
	EXPECT_EQ(bad.driver, nullptr);
	EXPECT_FALSE(device_has_bound_driver(&bad));
	EXPECT_EQ(bad.driver_data, nullptr);
	EXPECT_TRUE(log.contains("a-drv: probe of a1 failed with error -5"));
	EXPECT_EQ(events, (std::vector<std::string>{"add a0", "bind a0", "probe a0", "bound a0", "add a1", "bind a1",
						    "probe a1", "not-bound a1"}));
	// Cleared so that the next list holds the removal alone. "del" comes before the driver lets go
	// and "removed" after it, with the driver's own remove call between "unbind" and "unbound".
	events.clear();
	device_unregister(&good);
	EXPECT_EQ(events, (std::vector<std::string>{"del a0", "unbind a0", "remove a0", "unbound a0", "removed a0"}));
	device_unregister(&bad);
	driver_unregister(&drv);
}

TEST_F(Binding, a_silent_refusal_passes_the_device_to_the_next_driver)
{
	struct device_driver first = {}, second = {};
	init_driver(&first, "any");
	// The comma expression logs the call and then yields -ENODEV, so this driver turns down every
	// device it is offered.
	first.probe = [](struct device *d) { return note("first", d), -ENODEV; };
	init_driver(&second, "b-drv");
	// Drivers are tried in the order they were registered, so "any" gets b0 before "b-drv" does;
	// the event list below depends on it.
	ASSERT_EQ(driver_register(&first), 0);
	ASSERT_EQ(driver_register(&second), 0);
	struct device dev = {};
	// ENXIO makes the second driver refuse too, so one device_add() goes through both silent
	// errors and ends unbound.
	make(&dev, "b0", ENXIO);
	KlogCapture log;
	ASSERT_EQ(device_add(&dev), 0);
	EXPECT_FALSE(log.contains("failed with error")) << "ENODEV and ENXIO are silent";
	EXPECT_EQ(dev.driver, nullptr);
	// From here the second driver's probe succeeds. device_attach() starts again with the first
	// driver, which refuses once more, and then returns 1 for a bound device.
	dev.id = 0;
	EXPECT_EQ(device_attach(&dev), 1);
	EXPECT_EQ(dev.driver, &second);
	EXPECT_EQ(device_attach(&dev), 1) << "bound already: no new probe";
	EXPECT_EQ(events, (std::vector<std::string>{"add b0", "bind b0", "first b0", "not-bound b0", "bind b0",
						    "probe b0", "not-bound b0", "bind b0", "first b0", "not-bound b0",
						    "bind b0", "probe b0", "bound b0"}));
	// Bound: a direct bind is busy; a deferring probe is -EAGAIN to it, a failing one its error.
	EXPECT_EQ(device_driver_attach(&second, &dev), -EBUSY);
	// Unbound first, because a bound device answers -EBUSY before its probe could be reached.
	device_release_driver(&dev);
	dev.id = EPROBE_DEFER;
	EXPECT_EQ(device_driver_attach(&second, &dev), -EAGAIN);
	dev.id = EIO;
	EXPECT_EQ(device_driver_attach(&second, &dev), -EIO);
	device_unregister(&dev);
	driver_unregister(&first);
	driver_unregister(&second);
}

TEST_F(Binding, resources_left_before_a_probe_are_refused)
{
	// This driver is not registered, so device_add() finds nothing to bind and the attach below is
	// the first attempt.
	struct device_driver drv = {};
	init_driver(&drv, "r-drv");
	struct device dev = {};
	make(&dev, "r0");
	dev.bus = &dbus;
	ASSERT_EQ(device_add(&dev), 0);
	// An 8-byte managed resource with an empty release function. Adding it by hand gives the
	// device a resource that no probe has claimed.
	void *res = devres_alloc([](struct device *, void *) {}, 8, GFP_KERNEL);
	devres_add(&dev, res);
	KlogCapture log;
	EXPECT_EQ(device_driver_attach(&drv, &dev), -EBUSY);
	EXPECT_TRUE(log.contains("Resources present before probing"));
	EXPECT_EQ(dev.driver, nullptr);
	// The test put the resource on the device, so it also takes it off before the device goes.
	devres_release_everything(&dev);
	device_unregister(&dev);
}

TEST_F(Binding, a_deferring_match_stops_the_device_walk_but_skips_one_device_of_a_driver)
{
	struct device_driver drv = {};
	init_driver(&drv, "any");
	struct device later = {}, a = {};
	// The deferring device is added before a5, so the driver's walk meets it first. If a deferral
	// ended that walk, a5 would stay unbound.
	make(&later, "d0");
	make(&a, "a5");
	ASSERT_EQ(device_add(&later), 0);
	ASSERT_EQ(device_add(&a), 0);
	ASSERT_EQ(driver_register(&drv), 0);
	EXPECT_EQ(a.driver, &drv) << "the deferring device did not stop the driver's walk";
	EXPECT_EQ(later.driver, nullptr);
	EXPECT_TRUE(later.can_match);
	// Seen from the device's side the same answer is handed back to the caller instead of being
	// skipped.
	EXPECT_EQ(device_attach(&later), -EPROBE_DEFER);
	device_unregister(&later);
	device_unregister(&a);
	driver_unregister(&drv);
}

TEST_F(Binding, unbinding_a_driver_goes_last_bound_first)
{
	// The devices are bound a second time in an order unlike both their names and the order they
	// were added. The removal order can then follow from nothing but the latest binding: u2, u0,
	// u1 bound gives u1, u0, u2 removed.
	struct device_driver drv = {};
	init_driver(&drv, "u-drv");
	struct device devs[3] = {};
	const char *names[] = {"u0", "u1", "u2"};
	for (int i = 0; i < 3; i++) {
		make(&devs[i], names[i]);
		ASSERT_EQ(device_add(&devs[i]), 0);
	}
	ASSERT_EQ(driver_register(&drv), 0);
	// Bound again in the order u2, u0, u1.
	for (int i : {2, 0, 1})
		device_release_driver(&devs[i]);
	for (int i : {2, 0, 1})
		ASSERT_EQ(device_driver_attach(&drv, &devs[i]), 0);
	events.clear();
	driver_unregister(&drv);
	std::vector<std::string> removes;
	// Searching backwards from position 0 is a test for a prefix. It drops the "unbind" and
	// "unbound" lines, and the blank in "remove " keeps out "removed".
	for (auto &e : events)
		if (e.rfind("remove ", 0) == 0)
			removes.push_back(e);
	EXPECT_EQ(removes, (std::vector<std::string>{"remove u1", "remove u0", "remove u2"}));
	for (auto &d : devs)
		device_unregister(&d);
}

ssize_t hello_show(struct device *dev, struct device_attribute *attr, char *buf) { return sysfs_emit(buf, "hi\n"); }
// The macro builds the name of the show function from its argument, so hello_show() must keep that
// name.
const struct device_attribute dev_attr_hello = __ATTR_RO(hello);
const struct attribute *hello_attrs[] = {&dev_attr_hello.attr, nullptr};
// The cast drops the const of the array, as the group's member takes pointers to plain attributes.
const struct attribute_group hello_group = {.attrs = (struct attribute **)hello_attrs};
const struct attribute_group *hello_groups[] = {&hello_group, nullptr};
// Kept outside the test because the callbacks are plain function pointers, made from lambdas that
// can capture nothing.
int syncs, dumps;

TEST_F(Binding, a_binding_adds_the_drivers_files_and_takes_them_back)
{
	struct device_driver drv = {};
	init_driver(&drv, "f-drv");
	// Three settings lead to three files on binding: the group gives "hello", the sync_state
	// callback "state_synced" and the coredump callback "coredump".
	drv.dev_groups = hello_groups;
	drv.sync_state = [](struct device *) { syncs++; };
	drv.coredump = [](struct device *) { dumps++; };
	ASSERT_EQ(driver_register(&drv), 0);
	struct device dev = {};
	make(&dev, "f0");
	ASSERT_EQ(device_add(&dev), 0);
	ASSERT_EQ(dev.driver, &drv);
	EXPECT_EQ(ksysfs_read("devices/f0/hello"), "hi\n");
	EXPECT_EQ(ksysfs_read("devices/f0/state_synced"), "0\n");
	// The text is compared as it stands: "1" with a newline is refused, while the single character
	// is taken and returns its length, 1.
	EXPECT_EQ(ksysfs_write("devices/f0/state_synced", "1\n"), -EINVAL);
	EXPECT_EQ(ksysfs_write("devices/f0/state_synced", "1"), 1);
	EXPECT_EQ(syncs, 1);
	EXPECT_EQ(ksysfs_write("devices/f0/state_synced", "1"), -EINVAL) << "already synced";
	EXPECT_EQ(ksysfs_read("devices/f0/state_synced"), "1\n");
	EXPECT_EQ(ksysfs_write("devices/f0/coredump", "x"), 1);
	EXPECT_EQ(dumps, 1);
	// The device itself stays registered here, so the files vanish because of the unbinding and
	// not because their directory is gone.
	device_release_driver(&dev);
	EXPECT_EQ(ksysfs_node("devices/f0/hello"), nullptr);
	EXPECT_EQ(ksysfs_node("devices/f0/state_synced"), nullptr);
	EXPECT_EQ(ksysfs_node("devices/f0/coredump"), nullptr);
	EXPECT_EQ(ksysfs_node("devices/f0/driver"), nullptr);
	device_unregister(&dev);
	driver_unregister(&drv);
}

TEST_F(Binding, driver_async_probe_star_makes_all_but_the_listed_asynchronous)
{
	// The star makes asynchronous probing the rule and the names after it the exceptions. The
	// setting is not tied to this test, so the switch is run again before the end.
	run_switch("driver_async_probe=", "*,s-sync");
	struct device_driver async_drv = {}, sync_drv = {};
	init_driver(&async_drv, "any");
	init_driver(&sync_drv, "s-sync");
	sync_drv.probe_type = PROBE_DEFAULT;
	// Registered alone first: "any" would match s0 as well, and s0 must bind to the listed driver.
	ASSERT_EQ(driver_register(&sync_drv), 0);
	struct device s = {}, t = {};
	make(&s, "s0");
	ASSERT_EQ(device_add(&s), 0);
	EXPECT_EQ(s.driver, &sync_drv) << "listed after '*': synchronous, bound during device_add";
	ASSERT_EQ(driver_register(&async_drv), 0);
	make(&t, "t0");
	ASSERT_EQ(device_add(&t), 0);
	// Needed before t.driver is read, as device_add() may return while the probe is still to run.
	async_synchronize_full();
	EXPECT_EQ(t.driver, &async_drv) << "bound by the asynchronous attach";
	// A forced-synchronous driver ignores the list.
	async_drv.probe_type = PROBE_SYNC_FORCED;
	// With the driver now forced to be synchronous, device_attach() can report the binding itself:
	// it returns 1 with no wait.
	device_release_driver(&t);
	EXPECT_EQ(device_attach(&t), 1);
	run_switch("driver_async_probe=", "");
	device_unregister(&s);
	device_unregister(&t);
	driver_unregister(&async_drv);
	driver_unregister(&sync_drv);
}

TEST_F(Binding, driver_async_probe_warns_of_a_long_list)
{
	KlogCapture log;
	// 260 characters pass run_switch() uncut, so the warning comes from the handler's own limit.
	run_switch("driver_async_probe=", std::string(260, 'x').c_str());
	EXPECT_TRUE(log.contains("Too long list of driver names for 'driver_async_probe'!"));
	run_switch("driver_async_probe=", "");
}

struct iface_log {
	struct subsys_interface sif;
	std::vector<std::string> seen;
};

TEST_F(Binding, an_interface_sees_the_devices_there_and_those_to_come)
{
	struct device a = {}, b = {};
	make(&a, "i0");
	ASSERT_EQ(device_add(&a), 0);
	// Static so that the lambdas can name it without a capture and still become function pointers.
	// Static data outlives one run of the test, hence the two resets that follow.
	static iface_log il;
	il.seen.clear();
	il.sif = {};
	il.sif.name = "watch";
	il.sif.subsys = &dbus;
	il.sif.add_dev = [](struct device *dev, struct subsys_interface *) {
		il.seen.push_back(std::string("+") + dev_name(dev));
		return 0;
	};
	il.sif.remove_dev = [](struct device *dev, struct subsys_interface *) {
		il.seen.push_back(std::string("-") + dev_name(dev));
	};
	// Registering calls add_dev for i0, which is there already; i1 is reported when it is added.
	// Unregistering a logs "-i0", and unregistering the interface logs "-i1" for the device still
	// present.
	ASSERT_EQ(subsys_interface_register(&il.sif), 0);
	make(&b, "i1");
	ASSERT_EQ(device_add(&b), 0);
	device_unregister(&a);
	subsys_interface_unregister(&il.sif);
	EXPECT_EQ(il.seen, (std::vector<std::string>{"+i0", "+i1", "-i0", "-i1"}));
	device_unregister(&b);

	// A missing subsystem and an unregistered one are told apart: -ENODEV for the first, -EINVAL
	// for the second.
	struct subsys_interface none = {};
	EXPECT_EQ(subsys_interface_register(&none), -ENODEV);
	const struct bus_type other = {.name = "nobus"};
	none.subsys = &other;
	EXPECT_EQ(subsys_interface_register(&none), -EINVAL);
}

} // namespace

namespace {

int offline_calls, online_calls;
ssize_t nested_write = 0;
// Set just around the child's write in the task, so that later runs of bus_offline() do not write
// a second time.
bool write_nested;

int bus_offline(struct device *dev)
{
	offline_calls++;
	// A second change asked while this one runs is sent back to be restarted.
	if (write_nested)
		nested_write = ksysfs_write("devices/o0/o1/online", "0");
	return 0;
}
int bus_online(struct device *dev) { return online_calls++, 0; }
// The devices of this bus get no init_name, so their names are the prefix and the id: o0, o1 and
// o2.
const struct bus_type obus = {.name = "obus", .dev_name = "o", .online = bus_online, .offline = bus_offline};

TEST_F(Binding, the_online_file_takes_devices_out_of_use_children_first)
{
	// The busy path sleeps 5 ms: in a task of its own, while the clock moves.
	ktest_time_boot();
	ktest_sched_boot();
	ASSERT_EQ(bus_register(&obus), 0);
	struct device parent = {}, child = {}, fixed = {};
	for (auto *d : {&parent, &child, &fixed}) {
		device_initialize(d);
		d->bus = &obus;
		d->release = quiet_release;
	}
	parent.id = 0;
	child.id = 1;
	// Set before device_add(), which builds the path from it: the child's file is
	// devices/o0/o1/online.
	child.parent = &parent;
	fixed.id = 2;
	fixed.offline_disabled = true;
	ASSERT_EQ(device_add(&parent), 0);
	ASSERT_EQ(device_add(&child), 0);
	ASSERT_EQ(device_add(&fixed), 0);
	EXPECT_EQ(ksysfs_node("devices/o2/online"), nullptr) << "offlining disabled: no file";
	EXPECT_EQ(ksysfs_read("devices/o0/online"), "1\n");
	EXPECT_EQ(ksysfs_write("devices/o0/online", "1"), 1) << "already online counts as done";
	EXPECT_EQ(online_calls, 0);
	EXPECT_EQ(ksysfs_write("devices/o0/online", "0"), -EBUSY) << "its child is online";
	EXPECT_EQ(ksysfs_write("devices/o0/online", "maybe"), -EINVAL);
	EXPECT_EQ(device_take_offline(&fixed), -EPERM);

	ssize_t outer = 0;
	bool restart_pending = false;
	// The captures by reference are good as long as the task ends before this frame does, which
	// the run below makes sure of. The results are read after it.
	struct task_struct *t = ktest_task_create("onliner", [&] {
		write_nested = true;
		outer = ksysfs_write("devices/o0/o1/online", "0");
		write_nested = false;
		// Read inside the task, since the pending signal belongs to the task that wrote; the flag
		// is then cleared so that it does not stay set.
		restart_pending = signal_pending(current);
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	});
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(outer, 1);
	EXPECT_EQ(nested_write, -ERESTARTNOINTR);
	EXPECT_TRUE(restart_pending) << "the restart is driven by a pending signal";
	EXPECT_EQ(ksysfs_read("devices/o0/o1/online"), "0\n");
	EXPECT_EQ(ksysfs_write("devices/o0/online", "0"), 1);
	// One call for o1 and one for o0. The refused attempts, on the parent with its child online
	// and on the fixed device, never reached the callback, nor did the nested write.
	EXPECT_EQ(offline_calls, 2);
	// A device that is offline already gives 1, neither 0 nor an error.
	EXPECT_EQ(device_take_offline(&parent), 1);
	EXPECT_EQ(ksysfs_write("devices/o0/online", "1"), 1);
	EXPECT_EQ(online_calls, 1);
	EXPECT_EQ(ksysfs_read("devices/o0/online"), "1\n");
	device_unregister(&child);
	device_unregister(&fixed);
	device_unregister(&parent);
}

} // namespace

namespace {

// Negative, zero or positive as the sort expects; the casts make the difference signed, so 1
// against 2 gives -1.
int by_id(const struct device *a, const struct device *b) { return (int)a->id - (int)b->id; }

TEST_F(Binding, sorting_rescanning_and_reprobing_a_bus)
{
	struct device devs[3] = {};
	const char *names[] = {"z0", "z1", "z2"};
	const u32 ids[] = {2, 1, 2};
	for (int i = 0; i < 3; i++) {
		make(&devs[i], names[i], ids[i]);
		ASSERT_EQ(device_add(&devs[i]), 0);
	}
	// Traced with the ids 2, 1, 2: z0 stands alone, z1 goes in front of it, and z2 stops before
	// z0, whose id equals its own.
	bus_sort_breadthfirst(&dbus, by_id);
	std::vector<std::string> order;
	bus_for_each_dev(&dbus, nullptr, &order, [](struct device *d, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(dev_name(d));
		return 0;
	});
	EXPECT_EQ(order, (std::vector<std::string>{"z1", "z2", "z0"})) << "an equal id goes in front of the earlier one";

	// With automatic probing off a new driver binds nothing until the rescan.
	ASSERT_EQ(ksysfs_write("bus/dbus/drivers_autoprobe", "0"), 1);
	struct device_driver zd = {}, other = {};
	init_driver(&zd, "z-drv");
	// Replaces probe_by_id(), which would turn the sorting ids into errors, -2 for z0, and leave
	// the devices unbound.
	zd.probe = [](struct device *d) { return note("probe", d), 0; };
	init_driver(&other, "y-drv");
	// Registered before "z-drv" so that a walk starting after it has exactly one driver left; its
	// name matches none of the devices.
	ASSERT_EQ(driver_register(&other), 0);
	ASSERT_EQ(driver_register(&zd), 0);
	EXPECT_EQ(devs[0].driver, nullptr);
	EXPECT_EQ(bus_rescan_devices(&dbus), 0);
	for (auto &d : devs)
		EXPECT_EQ(d.driver, &zd) << dev_name(&d);
	events.clear();
	EXPECT_EQ(device_reprobe(&devs[1]), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"unbind z1", "remove z1", "unbound z1", "bind z1", "probe z1",
						    "bound z1"}));
	int seen = 0;
	EXPECT_EQ(bus_for_each_drv(&dbus, &other, &seen, [](struct device_driver *, void *data) {
		return ++*static_cast<int *>(data), 0;
	}), 0);
	EXPECT_EQ(seen, 1) << "the walk starts after the given driver";
	const struct bus_type unregistered = {.name = "nobus"};
	EXPECT_FALSE(bus_is_registered(&unregistered));
	EXPECT_EQ(bus_for_each_drv(&unregistered, nullptr, &seen, [](struct device_driver *, void *) { return 0; }),
		  -EINVAL);
	EXPECT_EQ(bus_rescan_devices(&unregistered), -EINVAL);
	// The setting belongs to the shared bus, and other tests rely on device_add() to bind.
	ASSERT_EQ(ksysfs_write("bus/dbus/drivers_autoprobe", "1"), 1);
	for (auto &d : devs)
		device_unregister(&d);
	driver_unregister(&zd);
	driver_unregister(&other);
}

} // namespace

namespace {

void module_kobj_release(struct kobject *) {}
const struct kobj_type module_kobj_type = {module_kobj_release};

TEST_F(Binding, a_driver_and_its_module_link_each_other)
{
	// Static, as its kobject is reached from sysfs and its release function frees nothing.
	static struct module mod;
	ASSERT_EQ(kobject_init_and_add(&mod.mkobj.kobj, &module_kobj_type, nullptr, "%s", "ddmod"), 0);
	struct device_driver owned = {}, builtin = {};
	init_driver(&owned, "m-drv");
	owned.owner = &mod;
	init_driver(&builtin, "n-drv");
	ASSERT_EQ(driver_register(&owned), 0);
	ASSERT_EQ(driver_register(&builtin), 0);
	ASSERT_NE(ksysfs_node("bus/dbus/drivers/m-drv/module"), nullptr);
	EXPECT_EQ(ksysfs_node("bus/dbus/drivers/m-drv/module"), ksysfs_node("ddmod"));
	// The link's name joins bus and driver, so drivers of one name on two buses would not clash in
	// a module's directory.
	EXPECT_EQ(ksysfs_node("ddmod/drivers/dbus:m-drv"), ksysfs_node("bus/dbus/drivers/m-drv"));
	EXPECT_EQ(ksysfs_node("bus/dbus/drivers/n-drv/module"), nullptr) << "built in without a module name";
	driver_unregister(&owned);
	driver_unregister(&builtin);
	EXPECT_EQ(ksysfs_node("ddmod/drivers/dbus:m-drv"), nullptr);
	EXPECT_EQ(ksysfs_node("bus/dbus/drivers/m-drv"), nullptr);
	// The "drivers" directory outlasts the driver that brought it about, so it is dropped by hand,
	// before the module's own kobject.
	kobject_put(mod.mkobj.drivers_dir);
	kobject_del(&mod.mkobj.kobj);
}

} // namespace

namespace {

struct device_class late_class = DEVICE_CLASS_INIT(late_class, "latecls");
std::vector<std::string> class_seen;

TEST_F(Binding, a_late_class_interface_meets_the_devices_in_join_order)
{
	struct class_interface intf = {};
	intf.dev_class = &late_class;
	intf.add_dev = [](struct device *dev) {
		class_seen.push_back(dev_name(dev));
		return 0;
	};
	EXPECT_EQ(class_interface_register(&intf), -EINVAL) << "the class is not registered";
	ASSERT_EQ(class_register(&late_class), 0);
	struct device second = {}, first = {};
	for (auto *d : {&second, &first}) {
		device_initialize(d);
		d->dev_class = &late_class;
		d->release = quiet_release;
	}
	// The names run against the order of adding, so the expected list cannot come from sorting by
	// name.
	second.init_name = "lc-b";
	first.init_name = "lc-a";
	ASSERT_EQ(device_add(&second), 0);
	ASSERT_EQ(device_add(&first), 0);
	ASSERT_EQ(class_interface_register(&intf), 0);
	EXPECT_EQ(class_seen, (std::vector<std::string>{"lc-b", "lc-a"}));
	class_interface_unregister(&intf);
	device_unregister(&first);
	device_unregister(&second);
	class_unregister(&late_class);
}

} // namespace

namespace {

TEST_F(Binding, classes_made_by_the_core_come_and_go)
{
	struct device_class *cls = class_create("madecls");
	ASSERT_FALSE(IS_ERR(cls));
	EXPECT_TRUE(class_is_registered(cls));
	EXPECT_NE(ksysfs_node("class/madecls"), nullptr);
	// The second call gives an error pointer, not null. class_destroy() is then called with that
	// pointer and with null, and both must leave the real class for the third call.
	struct device_class *again = class_create("madecls");
	EXPECT_EQ(PTR_ERR(again), -EEXIST) << "one class of a name";
	class_destroy(again);
	class_destroy(nullptr);
	class_destroy(cls);
	EXPECT_EQ(ksysfs_node("class/madecls"), nullptr);
	EXPECT_FALSE(class_is_registered(&late_class));
}

} // namespace
