// Connector devices: registration and the class files, cable states with
// mutual exclusion, properties and their capabilities, notifications and
// the change uevent, and the lookups of a provider.
#include "extcon_test.h"
#include <zelvo/sprintf.h>

// Allocations of a run-time size (and formatted names) count down while
// armed: the one that reaches zero fails.
static int fail_alloc_at;
// Zero means disarmed and is left alone. With 3, two calls pass while the count drops to 2 and 1,
// and the third reaches 0 and fails. The count then stays at 0, so one arming refuses one
// allocation.
static bool alloc_countdown()
{
	return fail_alloc_at > 0 && --fail_alloc_at == 0;
}
extern "C" void *__real__Z9__kmallocjj(size_t size, gfp_t flags);
// The name after __wrap_ is the mangled one, which encodes the parameter types. If the signature
// of __kmalloc changes, this name and the wrap option must change with it, or the calls no longer
// arrive here.
extern "C" void *__wrap__Z9__kmallocjj(size_t size, gfp_t flags)
{
	return alloc_countdown() ? nullptr : __real__Z9__kmallocjj(size, flags);
}
// Variable arguments cannot be passed on to another variadic function, so this wrap does not call
// the real kasprintf. It formats through kvasprintf, which takes a va_list.
extern "C" char *__wrap__Z9kasprintfjPKcz(gfp_t gfp, const char *fmt, ...)
{
	if (alloc_countdown())
		return nullptr;
	va_list ap;
	va_start(ap, fmt);
	char *s = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return s;
}

using namespace extcontest;

namespace {

// boot_once returns at once when the tree is already loaded, so the device model and the connector
// class start a single time.
struct extcon_core : extcon_fixture {
	static void SetUpTestSuite() { boot_once(DTB_EXTCON); }
};

TEST_F(extcon_core, registration_makes_a_directory_per_cable_and_the_state_file)
{
	provider *p = registered("port-a", {EXTCON_CABLE_USB, EXTCON_CABLE_USB_HOST});
	EXPECT_STREQ(extcon_get_edev_name(p->edev), "port-a");
	EXPECT_EQ(p->read("name"), "port-a\n");
	// The file has one NAME=state line per cable, in the order of the list given at registration.
	EXPECT_EQ(p->read("state"), "USB=0\nUSB-HOST=0\n");
	EXPECT_EQ(p->read("cable.0/name"), "USB\n");
	EXPECT_EQ(p->read("cable.1/name"), "USB-HOST\n");
	EXPECT_EQ(p->read("cable.1/state"), "0\n");
	EXPECT_FALSE(p->has("cable.2"));
	EXPECT_FALSE(p->has("mutually_exclusive"));
	ASSERT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB_HOST, true), 0);
	EXPECT_EQ(p->read("state"), "USB=0\nUSB-HOST=1\n");
	EXPECT_EQ(p->read("cable.1/state"), "1\n");
	EXPECT_EQ(extcon_get_state(p->edev, EXTCON_CABLE_USB_HOST), 1);
	EXPECT_EQ(extcon_get_state(p->edev, EXTCON_CABLE_USB), 0);
	// A cable that is known but not in this device's list is an error, not a state of 0.
	EXPECT_EQ(extcon_get_state(p->edev, EXTCON_CABLE_SDP), -EINVAL);
	EXPECT_EQ(extcon_get_state(nullptr, EXTCON_CABLE_USB), -EINVAL);

	// Without cables the state file shows the raw state.
	provider *none = registered("port-none", {});
	EXPECT_EQ(none->read("state"), "0\n");
	EXPECT_FALSE(none->has("cable.0"));
	// Turning one side into a std::string makes this compare the text of the names and not two
	// pointers.
	EXPECT_NE(dev_name(&p->edev->dev), std::string(dev_name(&none->edev->dev)));
}

TEST_F(extcon_core, registration_refuses_bad_devices)
{
	std::vector<unsigned int> many;
	// The same cable 33 times is enough: the limit is on the length of the list, and repeated
	// entries are accepted, as the list of 32 below shows.
	for (unsigned int i = 0; i < 33; i++)
		many.push_back(EXTCON_CABLE_USB);
	{
		KlogCapture log;
		provider *p = make("port-33", many);
		EXPECT_EQ(p->reg(), -EINVAL);
		EXPECT_TRUE(log.contains("exceed the maximum number of supported cables")) << log.joined();
	}
	// make() got its own copy, so many still held 33 entries; dropping one gives the largest list
	// that is accepted. Its last directory is cable.31 because the numbering starts at 0.
	many.pop_back();
	provider *p32 = make("port-32", many);
	ASSERT_EQ(p32->reg(), 0);
	EXPECT_TRUE(p32->has("cable.31"));

	EXPECT_EQ(extcon_dev_register(nullptr), -EINVAL);
	EXPECT_EQ(PTR_ERR(extcon_dev_allocate(nullptr)), -EINVAL);
	KlogCapture log;
	// No parent is set here. The connector takes its name from the parent device, so registration
	// has nothing to call it and refuses.
	struct extcon_dev *orphan = extcon_dev_allocate(p32->cables.data());
	ASSERT_FALSE(IS_ERR(orphan));
	EXPECT_EQ(extcon_dev_register(orphan), -EINVAL);
	EXPECT_TRUE(log.contains("extcon device name is null"));
	// A device whose registration failed is just freed; unregistering is for devices that were
	// registered.
	extcon_dev_free(orphan);
}

TEST_F(extcon_core, mutually_exclusive_cables_refuse_a_second_attachment)
{
	provider *p = make("port-mx", {EXTCON_CABLE_USB, EXTCON_CABLE_USB_HOST, EXTCON_CABLE_SDP});
	// Bit n of a mask stands for the cable at index n, and a 0 ends the list. 0x3 keeps USB and
	// USB-HOST apart, 0x6 keeps USB-HOST and SDP apart. They are set before reg(), which stores a
	// pointer into this vector, so it must not grow or shrink afterwards.
	p->masks = {0x3, 0x6, 0};
	ASSERT_EQ(p->reg(), 0);
	EXPECT_TRUE(p->has("mutually_exclusive/0x3"));
	EXPECT_TRUE(p->has("mutually_exclusive/0x6"));
	EXPECT_EQ(p->read("mutually_exclusive/0x3"), "");

	ASSERT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB, true), 0);
	// The new state would be 0x3, which has both bits of the first mask set. The refusal leaves
	// the old state as it was.
	EXPECT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB_HOST, true), -EPERM);
	EXPECT_EQ(p->read("state"), "USB=1\nUSB-HOST=0\nSDP=0\n");
	// Cables 0 and 2 share no mask; 1 and 2 do.
	EXPECT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_SDP, true), 0);
	ASSERT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB, false), 0);
	// With USB detached the state is 0x4; adding USB-HOST would give 0x6, both bits of the second
	// mask.
	EXPECT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB_HOST, true), -EPERM);
	EXPECT_EQ(p->read("state"), "USB=0\nUSB-HOST=0\nSDP=1\n");
}

TEST_F(extcon_core, sync_notifies_both_chains_and_sends_the_state)
{
	provider *p = registered("port-sync", {EXTCON_CABLE_USB, EXTCON_CABLE_USB_HOST});
	// The recorders are locals and die before TearDown destroys the provider, so the test takes
	// them off the chains again before it ends.
	recorder usb, host, all;
	ASSERT_EQ(extcon_register_notifier(p->edev, EXTCON_CABLE_USB, &usb.nb), 0);
	ASSERT_EQ(extcon_register_notifier(p->edev, EXTCON_CABLE_USB_HOST, &host.nb), 0);
	ASSERT_EQ(extcon_register_notifier_all(p->edev, &all.nb), 0);

	// A plain set notifies no one; an unchanged state is no change.
	ASSERT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB, true), 0);
	ASSERT_EQ(extcon_set_state(p->edev, EXTCON_CABLE_USB, true), 0);
	EXPECT_TRUE(usb.values.empty());
	EXPECT_TRUE(uevents.empty());

	// A sync of an unchanged state still tells everyone.
	ASSERT_EQ(extcon_set_state_sync(p->edev, EXTCON_CABLE_USB, true), 0);
	EXPECT_EQ(usb.values, std::vector<unsigned long>{1});
	// The data passed to a listener is the connector device itself, which lets one listener tell
	// several connectors apart.
	EXPECT_EQ(usb.data, std::vector<void *>{p->edev});
	EXPECT_EQ(all.values, std::vector<unsigned long>{1});
	EXPECT_TRUE(host.values.empty());
	ASSERT_EQ(uevents.size(), 1u);
	EXPECT_EQ(uevents[0].object, dev_name(&p->edev->dev));
	// STATE carries the text of the state file without its final newline.
	EXPECT_EQ(uevents[0].env, (std::vector<std::string>{"NAME=port-sync", "STATE=USB=1\nUSB-HOST=0"}));

	ASSERT_EQ(extcon_set_state_sync(p->edev, EXTCON_CABLE_USB_HOST, true), 0);
	EXPECT_EQ(host.values, std::vector<unsigned long>{1});
	// The value is the state of the cable that was synced, not a bit mask of the whole device, so
	// the second cable gives 1 again and not 2 or 3.
	EXPECT_EQ(all.values, (std::vector<unsigned long>{1, 1}));
	ASSERT_EQ(extcon_set_state_sync(p->edev, EXTCON_CABLE_USB, false), 0);
	EXPECT_EQ(usb.values, (std::vector<unsigned long>{1, 0}));
	EXPECT_EQ(uevents.back().env.back(), "STATE=USB=0\nUSB-HOST=1");

	// Unregistered listeners hear nothing more.
	ASSERT_EQ(extcon_unregister_notifier(p->edev, EXTCON_CABLE_USB, &usb.nb), 0);
	ASSERT_EQ(extcon_unregister_notifier_all(p->edev, &all.nb), 0);
	// The sync itself still succeeds. The counts stay at the two USB syncs and the three syncs
	// overall from before.
	ASSERT_EQ(extcon_sync(p->edev, EXTCON_CABLE_USB), 0);
	EXPECT_EQ(usb.values.size(), 2u);
	EXPECT_EQ(all.values.size(), 3u);

	// From here on a cable outside the list, a null device or a null notifier gives -EINVAL. Only
	// the last call undoes a real registration.
	EXPECT_EQ(extcon_set_state_sync(p->edev, EXTCON_CABLE_HDMI, true), -EINVAL);
	EXPECT_EQ(extcon_sync(nullptr, EXTCON_CABLE_USB), -EINVAL);
	EXPECT_EQ(extcon_register_notifier(p->edev, EXTCON_CABLE_USB, nullptr), -EINVAL);
	EXPECT_EQ(extcon_register_notifier(nullptr, EXTCON_CABLE_USB, &usb.nb), -EINVAL);
	EXPECT_EQ(extcon_register_notifier(p->edev, EXTCON_CABLE_SDP, &usb.nb), -EINVAL);
	EXPECT_EQ(extcon_register_notifier_all(p->edev, nullptr), -EINVAL);
	EXPECT_EQ(extcon_register_notifier_all(nullptr, &all.nb), -EINVAL);
	EXPECT_EQ(extcon_unregister_notifier_all(nullptr, &all.nb), -EINVAL);
	EXPECT_EQ(extcon_unregister_notifier_all(p->edev, nullptr), -EINVAL);
	EXPECT_EQ(extcon_unregister_notifier(p->edev, EXTCON_CABLE_USB_HOST, nullptr), -EINVAL);
	EXPECT_EQ(extcon_unregister_notifier(nullptr, EXTCON_CABLE_USB_HOST, &host.nb), -EINVAL);
	EXPECT_EQ(extcon_unregister_notifier(p->edev, EXTCON_CABLE_SDP, &host.nb), -EINVAL);
	ASSERT_EQ(extcon_unregister_notifier(p->edev, EXTCON_CABLE_USB_HOST, &host.nb), 0);
}

TEST_F(extcon_core, a_sync_without_a_page_sends_the_bare_uevent)
{
	provider *p = registered("port-oom", {EXTCON_CABLE_USB});
	recorder all;
	ASSERT_EQ(extcon_register_notifier_all(p->edev, &all.nb), 0);
	KlogCapture log;
	// The wrap around get_zeroed_page now returns 0, so the sync has no buffer to render the name
	// and state into. It is switched off right after the one call under test.
	refuse_pages = true;
	EXPECT_EQ(extcon_set_state_sync(p->edev, EXTCON_CABLE_USB, true), -ENOMEM);
	refuse_pages = false;
	EXPECT_EQ(all.values, std::vector<unsigned long>{1}) << "the chains are called first";
	ASSERT_EQ(uevents.size(), 1u);
	EXPECT_TRUE(uevents[0].env.empty());
	EXPECT_TRUE(log.contains("out of memory in extcon_set_state")) << log.joined();
	// The error concerns the announcement alone: the new state was stored before it and stays.
	EXPECT_EQ(extcon_get_state(p->edev, EXTCON_CABLE_USB), 1);
	ASSERT_EQ(extcon_unregister_notifier_all(p->edev, &all.nb), 0);
}

TEST_F(extcon_core, a_long_state_is_cut_to_the_variable_length)
{
	std::vector<unsigned int> cables;
	// Twelve lines of "MECHANICAL=0\n" are 13 characters each, 156 in all, and with "STATE=" in
	// front 162, well over the 119 that fit.
	for (unsigned int i = 0; i < 12; i++)
		cables.push_back(EXTCON_CABLE_MECHANICAL);
	provider *p = registered("port-long", cables);
	ASSERT_EQ(extcon_sync(p->edev, EXTCON_CABLE_MECHANICAL), 0);
	ASSERT_EQ(uevents.size(), 1u);
	std::string state = uevents[0].env.at(1);
	EXPECT_EQ(state.size(), 119u) << "120 bytes with the terminating zero";
	EXPECT_EQ(state.substr(0, 19), "STATE=MECHANICAL=0\n");
}

TEST_F(extcon_core, properties_follow_type_capability_and_attachment)
{
	provider *p = registered("port-prop", {EXTCON_CABLE_USB, EXTCON_CABLE_SDP, EXTCON_CABLE_HDMI,
					       EXTCON_CABLE_HEADPHONE, EXTCON_CABLE_DP});
	struct extcon_dev *e = p->edev;
	// Starts at a value other than 0, so the check below proves that a refused read still writes 0
	// to the caller's variable.
	s32 v = 77;
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_USB, 0, &v), -EPERM) << "no capability yet";
	EXPECT_EQ(v, 0);
	// Each property id against each cable type: the last and first id of each range.
	struct {
		unsigned int cable, prop;
		int capability;
	} cases[] = {
		{EXTCON_CABLE_USB, 0, 0},     {EXTCON_CABLE_USB, 2, 0},      {EXTCON_CABLE_USB, 3, -EINVAL},
		{EXTCON_CABLE_USB, 50, -EINVAL}, {EXTCON_CABLE_SDP, 50, 0},  {EXTCON_CABLE_SDP, 49, -EINVAL},
		{EXTCON_CABLE_SDP, 51, -EINVAL}, {EXTCON_CABLE_SDP, 1, 0},   {EXTCON_CABLE_HEADPHONE, 100, 0},
		{EXTCON_CABLE_HEADPHONE, 99, -EINVAL}, {EXTCON_CABLE_HEADPHONE, 101, -EINVAL},
		{EXTCON_CABLE_HEADPHONE, 0, -EINVAL}, {EXTCON_CABLE_HDMI, 150, 0}, {EXTCON_CABLE_HDMI, 151, 0},
		{EXTCON_CABLE_HDMI, 149, -EINVAL}, {EXTCON_CABLE_HDMI, 152, -EINVAL}, {EXTCON_CABLE_HDMI, 2, -EINVAL},
		{EXTCON_CABLE_DP, 151, 0},    {EXTCON_CABLE_DP, 2, 0},       {EXTCON_CABLE_DP, 100, -EINVAL},
		// A type the device does not support, an id out of the table, an empty slot.
		{EXTCON_CABLE_USB_HOST, 0, -EINVAL}, {63, 0, -EINVAL},      {3, 0, -EINVAL},
	};
	// A capability of 0 in a row stands for three results: not set before, accepted by the setter,
	// and a value then stored without error. A cable and property pair may appear just once in the
	// table, since a second row would find the capability already set.
	for (auto &c : cases) {
		EXPECT_EQ(extcon_get_property_capability(e, c.cable, c.prop), c.capability) << c.cable << "/" << c.prop;
		EXPECT_EQ(extcon_set_property_capability(e, c.cable, c.prop), c.capability < 0 ? c.capability : 0)
			<< c.cable << "/" << c.prop;
		if (c.capability == 0)
			EXPECT_EQ(extcon_get_property_capability(e, c.cable, c.prop), 1) << c.cable << "/" << c.prop;
		EXPECT_EQ(extcon_set_property(e, c.cable, c.prop, 5), c.capability) << c.cable << "/" << c.prop;
	}
	// Capabilities are per property: 1 was never given to USB.
	EXPECT_EQ(extcon_get_property_capability(e, EXTCON_CABLE_USB, 1), 0);
	EXPECT_EQ(extcon_set_property(e, EXTCON_CABLE_USB, 1, 5), -EPERM);

	// A value stored while detached reads 0 until the cable is attached.
	ASSERT_EQ(extcon_set_property(e, EXTCON_CABLE_DP, 151, -9), 0);
	ASSERT_EQ(extcon_set_property(e, EXTCON_CABLE_DP, 2, 4), 0);
	// Set to 1 so that the 0 read next must come from the call and not from an earlier read.
	v = 1;
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_DP, 151, &v), 0);
	EXPECT_EQ(v, 0);
	ASSERT_EQ(extcon_set_state(e, EXTCON_CABLE_DP, true), 0);
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_DP, 151, &v), 0);
	EXPECT_EQ(v, -9);
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_DP, 2, &v), 0);
	EXPECT_EQ(v, 4);
	// Detaching clears the values of every type the cable carries.
	ASSERT_EQ(extcon_set_state(e, EXTCON_CABLE_DP, false), 0);
	ASSERT_EQ(extcon_set_state(e, EXTCON_CABLE_DP, true), 0);
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_DP, 151, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_DP, 2, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(extcon_get_property_capability(e, EXTCON_CABLE_DP, 151), 1) << "capabilities stay";

	// The synced form stores and announces.
	ASSERT_EQ(extcon_set_state(e, EXTCON_CABLE_SDP, true), 0);
	ASSERT_EQ(extcon_set_property_sync(e, EXTCON_CABLE_SDP, 50, 500), 0);
	// The first uevent of the test: the plain setters used so far send none. The refused call
	// below must not add a second.
	EXPECT_EQ(uevents.size(), 1u);
	EXPECT_EQ(extcon_get_property(e, EXTCON_CABLE_SDP, 50, &v), 0);
	EXPECT_EQ(v, 500);
	EXPECT_EQ(extcon_set_property_sync(e, EXTCON_CABLE_SDP, 51, 500), -EINVAL);
	EXPECT_EQ(uevents.size(), 1u);
	EXPECT_EQ(extcon_get_property(nullptr, EXTCON_CABLE_SDP, 50, &v), -EINVAL);
	EXPECT_EQ(extcon_set_property(nullptr, EXTCON_CABLE_SDP, 50, 1), -EINVAL);
}

TEST_F(extcon_core, lookups_defer_until_the_provider_registers)
{
	EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev(nullptr)), -EINVAL);
	EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev("usb-port")), -EPROBE_DEFER);
	// The consumer is never registered as a connector; its platform device and node serve as the
	// side that asks.
	provider *consumer = make("usb-phy", {}, "/usb-phy");
	provider *bare = make("no-extcon", {}, "/no-extcon");
	struct device *cdev = &consumer->pdev->dev;
	EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(nullptr, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(&bare->pdev->dev, 0)), -ENODEV);
	provider *unnoded = make("unnoded", {});
	EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(&unnoded->pdev->dev, 0)), -EINVAL);
	// The same call gives -EPROBE_DEFER while the provider is absent, which tells a driver to try
	// again later. A device without a node gives -EINVAL, and index 1, where this node has no
	// entry, -ENODEV.
	EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(cdev, 0)), -EPROBE_DEFER);
	EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(cdev, 1)), -ENODEV);

	provider *port = registered("usb-port", {EXTCON_CABLE_USB}, "/usb-port");
	EXPECT_EQ(extcon_get_extcon_dev("usb-port"), port->edev);
	EXPECT_EQ(extcon_get_edev_by_phandle(cdev, 0), port->edev);
	EXPECT_EQ(extcon_find_edev_by_node(oftest::node_at("/usb-port")), port->edev);
	EXPECT_EQ(PTR_ERR(extcon_find_edev_by_node(oftest::node_at("/no-extcon"))), -EPROBE_DEFER);
	EXPECT_EQ(extcon_get_edev_name(nullptr), nullptr);

	// Unregistered, it is gone from the lookups.
	extcon_dev_unregister(port->edev);
	// Tells the provider's destructor not to unregister a second time; it still frees the device.
	port->registered = false;
	EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev("usb-port")), -EPROBE_DEFER);
	EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(cdev, 0)), -EPROBE_DEFER);
	extcon_dev_unregister(nullptr);
}

TEST_F(extcon_core, managed_forms_undo_on_release_and_warn_without_a_match)
{
	// The owner does not register a connector of its own. Its platform device owns the managed
	// resources and, as the parent, gives the connector the name "port-owner".
	provider *owner = make("port-owner", {});
	struct device *dev = &owner->pdev->dev;
	static const unsigned int cables[] = {EXTCON_CABLE_USB, EXTCON_CABLE_NONE};
	struct extcon_dev *e = devm_extcon_dev_allocate(dev, cables);
	ASSERT_FALSE(IS_ERR(e));
	EXPECT_EQ(e->dev.parent, dev);
	EXPECT_EQ(PTR_ERR(devm_extcon_dev_allocate(dev, nullptr)), -EINVAL);
	ASSERT_EQ(devm_extcon_dev_register(dev, e), 0);
	recorder one, all;
	ASSERT_EQ(devm_extcon_register_notifier(dev, e, EXTCON_CABLE_USB, &one.nb), 0);
	ASSERT_EQ(devm_extcon_register_notifier_all(dev, e, &all.nb), 0);
	EXPECT_EQ(devm_extcon_register_notifier(dev, e, EXTCON_CABLE_SDP, &one.nb), -EINVAL);
	ASSERT_EQ(extcon_set_state_sync(e, EXTCON_CABLE_USB, true), 0);
	EXPECT_EQ(one.values.size(), 1u);
	EXPECT_EQ(all.values.size(), 1u);

	// Removes the one listener before its owner goes away. The next sync therefore reaches the
	// all-cables listener alone, whose count goes from 1 to 2.
	devm_extcon_unregister_notifier(dev, e, EXTCON_CABLE_USB, &one.nb);
	ASSERT_EQ(extcon_sync(e, EXTCON_CABLE_USB), 0);
	EXPECT_EQ(one.values.size(), 1u);
	EXPECT_EQ(all.values.size(), 2u);
	{
		KlogCapture log;
		// The record was dropped by the first call, so there is nothing left to match and the call
		// warns.
		devm_extcon_unregister_notifier(dev, e, EXTCON_CABLE_USB, &one.nb);
		EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	}
	devm_extcon_unregister_notifier_all(dev, e, &all.nb);
	ASSERT_EQ(extcon_sync(e, EXTCON_CABLE_USB), 0);
	EXPECT_EQ(all.values.size(), 2u);

	EXPECT_EQ(extcon_get_extcon_dev("port-owner"), e);
	// The order is the reverse of the set-up: listeners first, then the registration, then the
	// memory.
	devm_extcon_dev_unregister(dev, e);
	EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev("port-owner")), -EPROBE_DEFER);
	{
		KlogCapture log;
		devm_extcon_dev_unregister(dev, e);
		EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	}
	devm_extcon_dev_free(dev, e);
}

TEST_F(extcon_core, managed_forms_without_memory_change_nothing)
{
	provider *p = registered("port-nomem", {EXTCON_CABLE_USB});
	struct device *dev = &p->pdev->dev;
	static const unsigned int cables[] = {EXTCON_CABLE_USB, EXTCON_CABLE_NONE};
	recorder r;
	// The wrap counts this down as it refuses, so it has to be set again before each managed call
	// that should fail.
	refuse_devres = 1;
	EXPECT_EQ(PTR_ERR(devm_extcon_dev_allocate(dev, cables)), -ENOMEM);
	refuse_devres = 1;
	EXPECT_EQ(devm_extcon_register_notifier(dev, p->edev, EXTCON_CABLE_USB, &r.nb), -ENOMEM);
	refuse_devres = 1;
	EXPECT_EQ(devm_extcon_register_notifier_all(dev, p->edev, &r.nb), -ENOMEM);
	// Syncs through the provider that is registered, on which both refused calls tried to listen.
	ASSERT_EQ(extcon_set_state_sync(p->edev, EXTCON_CABLE_USB, true), 0);
	EXPECT_TRUE(r.values.empty()) << "no listener was added";

	// Allocated the plain way, so that the refusal below hits the managed registration and not the
	// allocation.
	struct extcon_dev *e = extcon_dev_allocate(cables);
	e->dev.parent = dev;
	refuse_devres = 1;
	EXPECT_EQ(devm_extcon_dev_register(dev, e), -ENOMEM);
	// Both connectors have the same parent and would share its name, so a half-done registration
	// could turn up here instead of p->edev.
	EXPECT_EQ(extcon_get_extcon_dev("port-nomem"), p->edev) << "the refused one was not registered";
	extcon_dev_free(e);
}

} // namespace

namespace {
TEST_F(extcon_core, every_cable_and_property_id_gets_its_table_answer)
{
	// Every id in and past the table, every property id up to past the last
	// range: the answers follow the table alone, and nothing else changes.
	provider *p = registered("port-sweep", {EXTCON_CABLE_USB, EXTCON_CABLE_SDP, EXTCON_CABLE_HEADPHONE,
						EXTCON_CABLE_DP, EXTCON_CABLE_DOCK});
	struct extcon_dev *e = p->edev;
	// The list includes the terminating EXTCON_CABLE_NONE, which must not count as a supported
	// cable.
	auto supported = [&](unsigned int id) {
		for (unsigned int c : p->cables)
			if (c == id && id != EXTCON_CABLE_NONE)
				return true;
		return false;
	};
	// The expected property ranges, written out again apart from the driver: 0 to 2, 50, 100, and
	// 150 to 151. A result of 0 means the id belongs to no type.
	auto type_of = [](unsigned int prop) -> unsigned int {
		if (prop <= 2)
			return EXTCON_KIND_USB;
		if (prop == 50)
			return EXTCON_KIND_CHARGER;
		if (prop == 100)
			return EXTCON_KIND_JACK;
		if (prop == 150 || prop == 151)
			return EXTCON_KIND_DISPLAY;
		return 0;
	};
	for (unsigned int id = 0; id < 70; id++) {
		int want_state = supported(id) ? 0 : -EINVAL;
		EXPECT_EQ(extcon_get_state(e, id), want_state) << id;
		// Setting false on a detached cable changes nothing, so the state file checked at the end
		// still shows zeros.
		EXPECT_EQ(extcon_set_state(e, id, false), want_state) << id;
		for (unsigned int prop = 0; prop < 160; prop++) {
			unsigned int type = type_of(prop);
			// The bound on id is tested before slot[id] is read, because the loop runs past the
			// end of the table. For example USB with property 2 is valid, while USB with 50 fails
			// on the type and an unlisted cable on the last test.
			bool valid = type && id < EXTCON_CABLE_SLOTS && (extcon_cable_kinds.slot[id].type & type) &&
				     supported(id);
			s32 v = 123;
			int got = extcon_get_property(e, id, prop, &v);
			// No capability is given in this test, so even a valid pair ends in -EPERM. The two
			// error codes thus tell "not allowed yet" from "no such property here".
			EXPECT_EQ(got, valid ? -EPERM : -EINVAL) << id << "/" << prop;
			EXPECT_EQ(v, 0);
			EXPECT_EQ(extcon_get_property_capability(e, id, prop), valid ? 0 : -EINVAL) << id << "/" << prop;
			EXPECT_EQ(extcon_set_property(e, id, prop, 1), valid ? -EPERM : -EINVAL) << id << "/" << prop;
		}
	}
	EXPECT_EQ(p->read("state"), "USB=0\nSDP=0\nHEADPHONE=0\nDP=0\nDOCK=0\n");
	// The table's named slots are exactly thirty.
	unsigned int named = 0;
	// Comparing with nullptr gives 0 or 1, so the sum is the number of slots that have a name.
	for (auto &k : extcon_cable_kinds.slot)
		named += k.name != nullptr;
	EXPECT_EQ(named, 30u);
	EXPECT_STREQ(extcon_cable_kinds.slot[44].name, "DP");
	EXPECT_EQ(extcon_cable_kinds.slot[44].type, EXTCON_KIND_USB | EXTCON_KIND_DISPLAY);
	EXPECT_EQ(extcon_cable_kinds.slot[3].name, nullptr);
}
} // namespace

namespace {

TEST_F(extcon_core, a_registration_without_memory_leaves_nothing_behind)
{
	// Fails the first, second, ... allocation of a registration with cables
	// and masks until one goes through: each failure is -ENOMEM, leaves no
	// device to find and leaks nothing (the sanitizer's leak check).
	provider *p = make("port-alloc", {EXTCON_CABLE_USB, EXTCON_CABLE_USB_HOST, EXTCON_CABLE_SDP});
	// Two masks and three cables fix how many names a registration has to allocate; the count at
	// the end depends on them.
	p->masks = {0x3, 0x6, 0};
	int failures = 0;
	for (int k = 1; k < 200; k++) {
		// Each round uses a fresh device, so that a registration cut short at one allocation
		// cannot affect the next round.
		struct extcon_dev *e = extcon_dev_allocate(p->cables.data());
		ASSERT_FALSE(IS_ERR(e));
		e->dev.parent = &p->pdev->dev;
		e->mutually_exclusive = p->masks.data();
		// Armed right before the registration and cleared right after it, so the allocations of
		// the set-up and of the checks are not counted. The clearing matters when k is larger than
		// the number of allocations made, since the rest would hit a later one.
		fail_alloc_at = k;
		int err = extcon_dev_register(e);
		fail_alloc_at = 0;
		// Past the registration's own allocations the device core may get
		// by without the one refused: then the device is there as usual.
		if (err == 0) {
			ASSERT_EQ(err, 0);
			EXPECT_EQ(extcon_get_extcon_dev("port-alloc"), e);
			EXPECT_TRUE(ksysfs_node((std::string("class/extcon/") + dev_name(&e->dev) + "/mutually_exclusive/0x6").c_str()));
			extcon_dev_unregister(e);
			extcon_dev_free(e);
			break;
		}
		failures++;
		EXPECT_EQ(err, -ENOMEM) << "allocation " << k;
		EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev("port-alloc")), -EPROBE_DEFER) << "allocation " << k;
		// The failed registration has put both pointers back to null, so nothing in the device
		// refers to memory that it has already given back.
		EXPECT_EQ(e->cables, nullptr);
		EXPECT_EQ(e->nh, nullptr);
		extcon_dev_free(e);
	}
	// 1 for cables, 3 group names, 1 for files, 1 for the list, 2 file names, 1 for groups and 1
	// for chains make 10. The bound is a minimum because the device core may add failures of its
	// own.
	EXPECT_GE(failures, 10) << "cables, 3 group names, files, list, 2 file names, groups and chains each fail once";
}

} // namespace
