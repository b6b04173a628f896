// Attribute containers and transport classes: class devices made for the
// devices a container accepts, the steps of a transport's life in order,
// a failed add undone across containers, unregistering a busy container,
// anonymous classes, and container devices taken offline.
#include <set>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ksysfs.h"

#include <zelvo/transport_class.h>
#include <zelvo/container.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>

namespace {

// Takes devices through the transport calls and compares the logged callbacks, the class devices
// and the sysfs entries with what is expected. The containers are registered once for the suite; a
// test chooses the ones that take part by filling the accepting set, which their match function
// consults. Callbacks append to this log, and both globals are emptied before each test of the
// fixture. A device is set up, added, configured, removed and destroyed in that order, and is
// unregistered only after its class devices are gone. The last test covers the container bus and
// uses only the shared start-up.
std::vector<std::string> events;
// The containers whose match accepts a device now.
std::set<struct attribute_container *> accepting;

// The result is 1 or 0 for the container alone; the device is ignored. While a container is in the
// set it accepts whatever device is offered.
int match_accepting(struct attribute_container *cont, struct device *dev) { return accepting.count(cont); }

// Gives the class name and the device name, such as "trd port0". A null class device adds "
// (none)", which marks a step run for an anonymous class.
std::string tag(struct transport_attr_container *tc, struct device *dev, struct device *classdev)
{
	return std::string(tc->ac.dev_class->name) + " " + dev_name(dev) + (classdev ? "" : " (none)");
}
int record_setup(struct transport_attr_container *tc, struct device *dev, struct device *classdev)
{
	events.push_back("setup " + tag(tc, dev, classdev));
	return 0;
}
int record_configure(struct transport_attr_container *tc, struct device *dev, struct device *classdev)
{
	events.push_back("configure " + tag(tc, dev, classdev));
	return 0;
}
int record_remove(struct transport_attr_container *tc, struct device *dev, struct device *classdev)
{
	events.push_back("remove " + tag(tc, dev, classdev));
	return 0;
}

// The device here is the class device, which has the same name as the device it was made for, so
// port0 reads "port0 fast".
ssize_t speed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s fast\n", dev_name(dev));
}
// The macro finds its show function by name: "speed" needs speed_show.
struct device_attribute dev_attr_speed = __ATTR_RO(speed);
struct attribute *speed_attrs[] = {&dev_attr_speed.attr, nullptr};
// The group has no name, so the file lies directly in the class device's directory. A second group
// with the same file cannot be added there.
const struct attribute_group speed_group = {.attrs = speed_attrs};
// Statistics that collide with the class device's own file: adding them fails.
const struct attribute_group colliding_stats = {.attrs = speed_attrs};

// Keeps a class and its container together. The container points into the class, so the pair must
// stay at one address once initialized.
struct transport {
	struct transport_class tclass;
	struct transport_attr_container tc;
};

struct transport tra, trb, trc, trd;

void transport_init(struct transport *t, const char *name, const struct attribute_group *stats)
{
	t->tclass = {};
	t->tclass.cls = DEVICE_CLASS_INIT(t->tclass.cls, name);
	t->tclass.setup = record_setup;
	t->tclass.configure = record_configure;
	t->tclass.remove = record_remove;
	t->tc = {};
	// This pointer ties the two halves: from a container's class the transport code gets to the
	// setup, configure and remove callbacks.
	t->tc.ac.dev_class = &t->tclass.cls;
	t->tc.ac.grp = &speed_group;
	t->tc.ac.match = match_accepting;
	t->tc.statistics = stats;
}

// The test devices are local variables, so there is nothing to free when the last reference goes.
// The function is still needed, because the driver core warns about a device without a release.
void quiet_release(struct device *) {}

// Once per program: the start-up cannot run twice.
void start_device_model()
{
	// The fixture and the container test both call this, and either may run first or alone.
	static bool done;
	if (!done) {
		done = true;
		ktest_vfs_boot();
		device_model_init();
	}
}

class Transport : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		start_device_model();
		transport_init(&tra, "tra", nullptr);
		transport_init(&trb, "trb", &colliding_stats);
		transport_init(&trc, "trc", nullptr);
		transport_init(&trd, "trd", nullptr);
		// The order matters: containers are visited as registered, and the failed-add test needs
		// tra to be added before trb fails. Each class is registered before the container that
		// uses it.
		for (struct transport *t : {&tra, &trb, &trc, &trd}) {
			ASSERT_EQ(transport_class_register(&t->tclass), 0);
			ASSERT_EQ(attribute_container_register(&t->tc.ac), 0);
		}
	}
	void SetUp() override
	{
		events.clear();
		accepting.clear();
	}
	static void make(struct device *dev, const char *name)
	{
		*dev = {};
		dev->init_name = name;
		dev->release = quiet_release;
		ASSERT_EQ(device_register(dev), 0);
	}
};

TEST_F(Transport, a_device_goes_through_setup_add_configure_remove_and_destroy)
{
	struct device dev;
	make(&dev, "port0");
	accepting = {&trd.tc.ac};

	// Setup makes the class device and calls the setup callback, but leaves sysfs alone until the
	// add.
	transport_setup_device(&dev);
	struct device *cd = attribute_container_find_class_device(&trd.tc.ac, &dev);
	ASSERT_NE(cd, nullptr);
	EXPECT_STREQ(dev_name(cd), "port0");
	EXPECT_EQ(attribute_container_classdev_to_container(cd), &trd.tc.ac);
	EXPECT_EQ(ksysfs_node("class/trd/port0"), nullptr) << "made, not yet published";

	ASSERT_EQ(transport_add_device(&dev), 0);
	EXPECT_EQ(ksysfs_read("class/trd/port0/speed"), "port0 fast\n");
	// The class entry leads to the class device's real place, below its parent device in a
	// directory named after the class.
	EXPECT_EQ(ksysfs_node("devices/port0/trd/port0"), cd->kobj.sd);
	transport_configure_device(&dev);

	// While the device has its class device, the container stays.
	EXPECT_EQ(attribute_container_unregister(&trd.tc.ac), -EBUSY);
	// A second device shows that the refused unregistration changed nothing: the container still
	// makes class devices. It was never added, so destroy alone ends it and no remove is logged
	// for port1.
	struct device other;
	make(&other, "port1");
	transport_setup_device(&other);
	EXPECT_NE(attribute_container_find_class_device(&trd.tc.ac, &other), nullptr) << "still registered";
	transport_destroy_device(&other);

	transport_remove_device(&dev);
	EXPECT_EQ(ksysfs_node("class/trd/port0"), nullptr);
	transport_destroy_device(&dev);
	EXPECT_EQ(attribute_container_find_class_device(&trd.tc.ac, &dev), nullptr);
	EXPECT_EQ(events, (std::vector<std::string>{"setup trd port0", "configure trd port0", "setup trd port1",
						     "remove trd port0"}));
	// With no class devices left the container can go. It is registered again because the other
	// tests share it.
	EXPECT_EQ(attribute_container_unregister(&trd.tc.ac), 0);
	ASSERT_EQ(attribute_container_register(&trd.tc.ac), 0);
	device_unregister(&other);
	device_unregister(&dev);
}

TEST_F(Transport, a_rejecting_container_gives_no_class_device_and_no_callbacks)
{
	struct device dev;
	make(&dev, "port2");
	// Only trc accepts, so port2 gets a class device there and none in tra. A rejection is not an
	// error, and the add still returns 0.
	accepting = {&trc.tc.ac};
	transport_setup_device(&dev);
	EXPECT_EQ(transport_add_device(&dev), 0);
	transport_configure_device(&dev);
	EXPECT_EQ(attribute_container_find_class_device(&tra.tc.ac, &dev), nullptr);
	EXPECT_EQ(ksysfs_node("class/tra/port2"), nullptr);
	EXPECT_NE(ksysfs_node("class/trc/port2"), nullptr);
	for (auto &e : events)
		EXPECT_EQ(e.find("tra"), std::string::npos) << e;
	transport_remove_device(&dev);
	transport_destroy_device(&dev);
	device_unregister(&dev);
}

TEST_F(Transport, a_failed_add_in_the_second_container_removes_the_first_ones_class_device)
{
	struct device dev;
	make(&dev, "port3");
	accepting = {&tra.tc.ac, &trb.tc.ac, &trc.tc.ac};
	transport_setup_device(&dev);
	// Drops the three setup entries, so the log holds only what the failed add causes.
	events.clear();

	// tra succeeds. trb publishes its own "speed" file and then fails with -EEXIST on the
	// statistics group, which brings the same file again.
	EXPECT_EQ(transport_add_device(&dev), -EEXIST);
	for (const char *path : {"class/tra/port3", "class/trb/port3", "class/trc/port3"})
		EXPECT_EQ(ksysfs_node(path), nullptr) << path;
	EXPECT_EQ(events, (std::vector<std::string>{"remove trb port3", "remove tra port3"}))
		<< "the failing class's remove, then the undo of the first; the third is never reached";

	// Destroy is still due after a failed add: trc, for one, has a class device from setup
	// although its add never ran.
	transport_destroy_device(&dev);
	for (struct transport *t : {&tra, &trb, &trc})
		EXPECT_EQ(attribute_container_find_class_device(&t->tc.ac, &dev), nullptr);
	device_unregister(&dev);
}

TEST_F(Transport, an_anonymous_class_runs_its_steps_without_class_devices)
{
	static struct anon_transport_class anon;
	// Only the class and the match function are filled in. Registration connects the container to
	// the class, which the logged name "anon" depends on.
	anon.tclass.cls = DEVICE_CLASS_INIT(anon.tclass.cls, "anon");
	anon.tclass.configure = record_configure;
	anon.container.ac.match = match_accepting;
	ASSERT_EQ(anon_transport_class_register(&anon), 0);

	struct device dev;
	make(&dev, "port4");
	accepting = {&anon.container.ac};
	transport_setup_device(&dev);
	EXPECT_EQ(transport_add_device(&dev), 0);
	transport_configure_device(&dev);
	transport_remove_device(&dev);
	transport_destroy_device(&dev);
	// Setup and remove have no callback here and leave no trace. Configure runs with a null class
	// device.
	EXPECT_EQ(events, (std::vector<std::string>{"configure anon port4 (none)"}));
	EXPECT_EQ(attribute_container_find_class_device(&anon.container.ac, &dev), nullptr);
	// The container is taken out before the test ends, so later devices are not offered to it.
	anon_transport_class_unregister(&anon);
	device_unregister(&dev);
}

int offline_result;
int container_offline(struct container_dev *cdev) { return offline_result; }

TEST(ContainerSubsys, its_devices_go_offline_through_their_own_step)
{
	start_device_model();
	ASSERT_NE(ksysfs_node("devices/system/container"), nullptr);
	// No name is set, so the bus supplies one from its own device name and the id: the zeroed id
	// gives container0.
	struct container_dev grp = {};
	grp.dev.bus = &container_subsys_type;
	grp.dev.release = quiet_release;
	ASSERT_EQ(device_register(&grp.dev), 0);
	EXPECT_NE(ksysfs_node("devices/system/container/container0"), nullptr);
	EXPECT_EQ(container_subsys_type.online(&grp.dev), 0);
	EXPECT_EQ(container_subsys_type.offline(&grp.dev), 0) << "no step of its own";
	// Once the device has its own offline step, its result is passed on unchanged, so a busy
	// container can refuse.
	grp.offline = container_offline;
	offline_result = -EBUSY;
	EXPECT_EQ(container_subsys_type.offline(&grp.dev), -EBUSY);
	device_unregister(&grp.dev);
}

} // namespace
