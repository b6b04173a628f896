// LED class devices: names composed from the node and made unique, the
// node's settings, the class files, unregistration, managed registration,
// and the lookups of LEDs by board table and by device-tree reference.
#include "led_test.h"
#include "support/kwarn.h"

using namespace ledtest;

namespace {

// An empty fixture that gives these tests a suite name of their own. SetUpTestSuite returns early
// once parent_pdev is set, so the class, the device tree and the board are shared by suites in the
// same program, and a test has to leave no LED or trigger registered behind it.
struct led_class : leds_fixture {
};

// A stand-alone module and driver for the board-table lookup. That test sets the state and the
// count by hand and hangs the driver on the provider device, so that taking and putting an LED has
// a module to pin.
struct module lookup_module;
struct device_driver lookup_driver = {};

} // namespace

TEST_F(led_class, names_from_the_node)
{
	// The device part is not always used: "/led-lan" with "board" gives "green:lan", and
	// "board:green:lan" when the part is required. "/led-status" takes it without being asked, and
	// a fallback label cannot do without it: "/led-plain" with "fallback" alone is -EINVAL, while
	// with neither the node's own name serves.
	struct {
		const char *path, *device_part;
		bool required;
		const char *fallback;
		int result;
		const char *name;
	} cases[] = {
		{"/led-lan", nullptr, false, nullptr, 0, "green:lan"},
		{"/led-enum", nullptr, false, nullptr, 0, "green:lan-1"},
		{"/led-wan", nullptr, false, nullptr, 0, ":wan"},
		{"/led-red", nullptr, false, nullptr, 0, "red:"},
		{"/led-status", "board", false, nullptr, 0, "board:status"},
		{"/led-status", nullptr, false, nullptr, 0, "status"},
		{"/led-lan", "board", true, nullptr, 0, "board:green:lan"},
		{"/led-lan", "board", false, nullptr, 0, "green:lan"},
		{"/led-bad-color", nullptr, false, nullptr, 0, ":sys"},
		{"/led-long", nullptr, false, nullptr, 0,
		 "a-label-that-is-much-longer-than-an-led-name-may-ever-be-in-sys"},
		{"/led-plain", "board", false, "fallback", 0, "board:fallback"},
		{"/led-plain", nullptr, false, "fallback", -EINVAL, nullptr},
		{"/led-plain", nullptr, false, nullptr, 0, "led-plain"},
		{nullptr, nullptr, false, nullptr, -EINVAL, nullptr},
	};
	for (auto &c : cases) {
		struct led_naming_data init = {};
		init.fw_node = c.path ? node(c.path) : nullptr;
		init.device_part = c.device_part;
		init.device_part_required = c.required;
		init.fallback_label = c.fallback;
		char name[LED_MAX_NAME_SIZE];
		// Filled with 'x' so that the string comparison passes if led_compose_name wrote its own
		// terminator, also for the long label, which is cut to 63 characters.
		memset(name, 'x', sizeof(name));
		EXPECT_EQ(led_compose_name(parent(), &init, name), c.result) << (c.path ? c.path : "no node");
		if (c.name) {
			EXPECT_STREQ(name, c.name) << c.path;
			EXPECT_LE(strlen(name), 63u);
		}
	}
	struct led_naming_data init = {};
	EXPECT_EQ(led_compose_name(parent(), &init, nullptr), -EINVAL);

	KlogCapture log;
	init.fw_node = node("/led-bad-color");
	char name[LED_MAX_NAME_SIZE];
	ASSERT_EQ(led_compose_name(parent(), &init, name), 0);
	EXPECT_TRUE(log.contains("LED color identifier out of range")) << log.joined();
	init.fw_node = node("/led-plain");
	init.fallback_label = "fallback";
	EXPECT_EQ(led_compose_name(parent(), &init, name), -EINVAL);
	EXPECT_TRUE(log.contains("Legacy LED naming requires devicename segment"));
}

TEST_F(led_class, a_taken_name_gets_the_first_free_number)
{
	// The names given here do not show up in sysfs: a node passed at registration decides, so all
	// of these compete for "green:lan" although b comes from another node.
	test_led *a = led("a"), *b = led("b"), *c = led("c");
	ASSERT_EQ(reg(a, "/led-lan"), 0);
	KlogCapture log;
	ASSERT_EQ(reg(b, "/led-lan-again"), 0);
	ASSERT_EQ(reg(c, "/led-lan"), 0);
	EXPECT_STREQ(dev_name(a->cdev.dev), "green:lan");
	EXPECT_STREQ(dev_name(b->cdev.dev), "green:lan_1");
	EXPECT_STREQ(dev_name(c->cdev.dev), "green:lan_2");
	EXPECT_TRUE(log.contains("Led green:lan renamed to green:lan_1 due to name collision")) << log.joined();
	EXPECT_TRUE(log.contains("Led green:lan renamed to green:lan_2 due to name collision"));
	// Frees "green:lan_1" while "green:lan" and "green:lan_2" stay taken. The next LED must get 1
	// and not 3, so the search starts again from the lowest number at each registration.
	unreg(b);
	test_led *d = led("d");
	ASSERT_EQ(reg(d, "/led-lan"), 0);
	EXPECT_STREQ(dev_name(d->cdev.dev), "green:lan_1") << "the freed number";
}

TEST_F(led_class, a_unique_name_must_fit_63_characters)
{
	// 61 characters take "_1" (63); 62 would need 64.
	std::string n61(61, 'n'), n62(62, 'm');
	test_led *a = led(n61.c_str()), *b = led(n61.c_str()), *c = led(n62.c_str()), *d = led(n62.c_str());
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	EXPECT_EQ(std::string(dev_name(b->cdev.dev)), n61 + "_1");
	ASSERT_EQ(reg(c), 0);
	// 62 characters and "_1" make 64, one too many. The registration fails instead of cutting the
	// name, and reg() does not list the LED, so TearDown leaves it alone.
	EXPECT_EQ(reg(d), -ENOMEM);
	EXPECT_EQ(d->cdev.dev, nullptr);
	// Without naming data or a name there is nothing to register.
	test_led *none = led(nullptr);
	// reg() without a path passes no naming data, which leaves cdev.name as the source of the
	// name, and here that is null.
	EXPECT_EQ(reg(none), -EINVAL);
	// A mandatory device part must be there.
	struct led_naming_data init = {};
	// Calls the class directly because reg() cannot ask for a required device part. The node
	// itself has a usable name, so the refusal comes from the missing part alone.
	init.fw_node = node("/led-lan");
	init.device_part_required = true;
	KlogCapture log;
	EXPECT_EQ(led_classdev_register_ext(parent(), &none->cdev, &init), -EINVAL);
	EXPECT_TRUE(log.contains("Mandatory device name is missing"));
}

TEST_F(led_class, the_node_s_settings_apply_at_registration)
{
	test_led *t = led("props");
	KlogCapture log;
	ASSERT_EQ(reg(t, "/led-props"), 0);
	EXPECT_STREQ(dev_name(t->cdev.dev), "props");
	EXPECT_STREQ(t->cdev.default_trigger, "test-default");
	EXPECT_TRUE(t->cdev.flags & LEDF_RETAIN_AT_SHUTDOWN);
	EXPECT_EQ(t->cdev.max_brightness, 7u);
	EXPECT_EQ(t->cdev.color, 4u);
	EXPECT_EQ(read(&t->cdev, "max_brightness"), "7\n");
	EXPECT_EQ(t->cdev.dev->fwnode, node("/led-props"));
	EXPECT_FALSE(log.contains("out of range"));

	test_led *bad = led("bad");
	// An unusable color is no reason to refuse the LED. It registers as ":sys", with the color
	// part of the name left empty, and the number from the node stays in cdev.color.
	ASSERT_EQ(reg(bad, "/led-bad-color"), 0);
	EXPECT_TRUE(log.contains("LED :sys color identifier out of range")) << log.joined();
	EXPECT_EQ(bad->cdev.color, 15u);

	// Retained at shutdown: unregistration leaves it as it is.
	led_set_brightness(&t->cdev, 5);
	// Cleared after the level was set, so a write seen below could come from the unregistration
	// alone. Without the retain flag there would be one, a 0, as the unregistration test shows.
	t->writes.clear();
	unreg(t);
	EXPECT_TRUE(t->writes.empty());
}

TEST_F(led_class, the_brightness_files)
{
	test_led *t = led("files", op::sleeping);
	ASSERT_EQ(reg(t), 0);
	EXPECT_EQ(read(&t->cdev, "max_brightness"), "255\n") << "a maximum of 0 becomes 255";
	EXPECT_EQ(read(&t->cdev, "brightness"), "0\n");
	// The result is the count of bytes taken, three digits and the newline. With a sleeping driver
	// the value goes through the work, so the file's write has to wait for that work before it
	// returns.
	EXPECT_EQ(write(&t->cdev, "brightness", "128\n"), 4);
	EXPECT_EQ(t->last(), 128u) << "the work has run before the write returns";
	EXPECT_EQ(read(&t->cdev, "brightness"), "128\n");
	EXPECT_EQ(write(&t->cdev, "brightness", "abc"), -EINVAL);
	EXPECT_EQ(write(&t->cdev, "brightness", "0x10"), -EINVAL) << "decimal only";
	EXPECT_EQ(t->cdev.brightness, 128u) << "unchanged";
	// Sets the bit by hand to show that the files test this flag, and that the trigger file obeys
	// it as well as the brightness file. led_sysfs_enable then clears the same bit that
	// led_sysfs_disable sets.
	t->cdev.flags |= LEDF_SYSFS_DISABLED;
	EXPECT_EQ(write(&t->cdev, "brightness", "1"), -EBUSY);
	EXPECT_EQ(write_trigger(&t->cdev, "none"), -EBUSY);
	led_sysfs_enable(&t->cdev);
	EXPECT_EQ(write(&t->cdev, "brightness", "1"), 1);
	led_sysfs_disable(&t->cdev);
	EXPECT_TRUE(t->cdev.flags & LEDF_SYSFS_DISABLED);
	led_sysfs_enable(&t->cdev);

	// A read asks the hardware first.
	t->cdev.get_brightness = test_led_get;
	// The level stored last is 1, so a 77 in the file can have come from get_brightness and from
	// nowhere else. The earlier reads ran without that operation and showed the stored level.
	t->hw_brightness = 77;
	EXPECT_EQ(read(&t->cdev, "brightness"), "77\n");
	EXPECT_FALSE(has_file(&t->cdev, "brightness_hw_changed"));
}

TEST_F(led_class, zero_to_brightness_removes_the_trigger_first)
{
	struct led_trigger *trig = counted_trigger("class-trigger");
	ASSERT_EQ(add_trigger(trig), 0);
	test_led *t = led("zero");
	ASSERT_EQ(reg(t), 0);
	// 13 is the length of "class-trigger": a write to the trigger file that succeeds returns all
	// its bytes.
	ASSERT_EQ(write_trigger(&t->cdev, "class-trigger"), 13);
	EXPECT_EQ(write(&t->cdev, "brightness", "9"), 1);
	EXPECT_EQ(t->cdev.trigger, trig) << "a non-zero level leaves the trigger";
	// Writing 0 is how user space takes an LED back from its trigger. The trigger goes before the
	// level is set, since a trigger still attached could light the LED again after the off.
	EXPECT_EQ(write(&t->cdev, "brightness", "0"), 1);
	EXPECT_EQ(t->cdev.trigger, nullptr);
	EXPECT_EQ(counted.deactivate, 1);
	EXPECT_EQ(t->last(), 0u);
}

TEST_F(led_class, hardware_changes_are_reported_through_their_file)
{
	// Announces the warning that the second half provokes on purpose, so that it does not count as
	// a failure.
	ktest_expect_warning("drivers/leds/led-class.cpp:");
	test_led *t = led("hwchanged");
	t->cdev.flags |= LEDF_BRIGHTNESS_HW_CHANGED;
	ASSERT_EQ(reg(t), 0);
	ASSERT_TRUE(has_file(&t->cdev, "brightness_hw_changed"));
	// Until the first report there is no value to show, and the read fails with -61 instead of
	// printing the -1 that stands for "nothing reported".
	EXPECT_EQ(read(&t->cdev, "brightness_hw_changed"), "error -61");
	led_classdev_notify_brightness_hw_changed(&t->cdev, 42);
	EXPECT_EQ(read(&t->cdev, "brightness_hw_changed"), "42\n");
	EXPECT_EQ(t->cdev.hw_changed_value, 42);
	unreg(t);
	EXPECT_EQ(t->cdev.hw_changed_node, nullptr);

	// Without the file a report is a warning and stores nothing.
	test_led *plain = led("no-hwchanged");
	ASSERT_EQ(reg(plain), 0);
	// The count is compared with its value just before the call, so warnings from earlier tests in
	// the program do not matter.
	unsigned int warnings = ktest_warning_count();
	led_classdev_notify_brightness_hw_changed(&plain->cdev, 5);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(plain->cdev.hw_changed_value, -1);
}

TEST_F(led_class, unregistration_detaches_switches_off_and_forgets)
{
	struct led_trigger *trig = counted_trigger("unreg-trigger");
	ASSERT_EQ(add_trigger(trig), 0);
	test_led *t = led("unreg", op::sleeping);
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "unreg-trigger"), 13);
	unsigned long on = 100, off = 100;
	// Starts a software blink on top of the trigger, so the unregistration has a timer to stop as
	// well as a trigger to detach. A timer left pending would fire into an LED that is gone.
	led_blink_set(&t->cdev, &on, &off);
	t->writes.clear();
	unreg(t);
	EXPECT_EQ(counted.deactivate, 1);
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	// The driver is a sleeping one and no tasks are run here, so the unregistration must itself
	// see the off through to the driver before it returns.
	EXPECT_EQ(t->writes, std::vector<u32>{0});
	EXPECT_TRUE(t->cdev.flags & LEDF_UNREGISTERING);
	EXPECT_EQ(t->cdev.dev, nullptr);
	EXPECT_EQ(ksysfs_node("class/leds/unreg"), nullptr);
	bool listed = false;
	struct led_classdev *l;
	list_for_each_entry(l, &leds_list, leds_link)
		listed |= l == &t->cdev;
	EXPECT_FALSE(listed);
	// A second unregistration must do nothing. The first one left cdev.dev null, and unreg() took
	// the LED off the fixture's list, so TearDown does not come here a third time.
	led_classdev_unregister(&t->cdev);
}

TEST_F(led_class, a_managed_registration_goes_with_its_device)
{
	ktest_expect_warning("drivers/leds/led-class.cpp:");
	// A device of its own and not the shared board, because devres_release_everything below drops
	// whatever is managed on it.
	struct platform_device *pdev = platform_device_register_simple("led-managed", 1, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pdev));
	test_led *a = led("managed-a"), *b = led("managed-b");
	ASSERT_EQ(devm_led_classdev_register_ext(&pdev->dev, &a->cdev, nullptr), 0);
	ASSERT_EQ(devm_led_classdev_register_ext(&pdev->dev, &b->cdev, nullptr), 0);
	// Ends one managed registration early and takes its record along. Were the record left, the
	// release below would unregister the LED again.
	devm_led_classdev_unregister(&pdev->dev, &a->cdev);
	EXPECT_EQ(a->cdev.dev, nullptr);
	EXPECT_NE(b->cdev.dev, nullptr);
	unsigned int warnings = ktest_warning_count();
	devm_led_classdev_unregister(&pdev->dev, &a->cdev);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "no record matched";
	devres_release_everything(&pdev->dev);
	EXPECT_EQ(b->cdev.dev, nullptr);
	{
		// With allocations failing, the registration reports -ENOMEM and leaves the LED
		// unregistered. The block ends the failure before the next registration, which needs
		// memory.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(devm_led_classdev_register_ext(&pdev->dev, &a->cdev, nullptr), -ENOMEM);
	}
	EXPECT_EQ(a->cdev.dev, nullptr);
	test_led *dup = led("managed-b");
	ASSERT_EQ(reg(dup), 0);
	platform_device_unregister(pdev);
}

TEST_F(led_class, lookups_by_board_table)
{
	struct platform_device *consumer = platform_device_register_simple("led-consumer", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(consumer));
	// The table links the caller's entry itself, so the entry has to be removed before this
	// function returns. It matches on the consumer's device name and the connection, and
	// provider_name then names the LED.
	struct led_lookup_entry entry = {};
	entry.provider_name = "looked-up";
	entry.device_name = dev_name(&consumer->dev);
	entry.connection_name = "status";
	char con[] = "status", other[] = "other";

	EXPECT_EQ(PTR_ERR(led_get(&consumer->dev, con)), -ENOENT) << "no entry";
	led_add_lookup(&entry);
	EXPECT_EQ(PTR_ERR(led_get(&consumer->dev, other)), -ENOENT) << "another connection";
	EXPECT_EQ(PTR_ERR(led_get(&consumer->dev, con)), -EPROBE_DEFER) << "not registered yet";

	// The LED's driver: its module is pinned while the consumer holds it.
	struct platform_device *provider = platform_device_register_simple("led-provider", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(provider));
	lookup_module.state = MODULE_STATE_LIVE;
	// A count of 1 is the module's resting value: module_refcount reads 0 with nobody holding it
	// and 1 after led_get.
	atomic_set(&lookup_module.refcnt, 1);
	lookup_driver.owner = &lookup_module;
	provider->dev.driver = &lookup_driver;
	test_led *t = led("looked-up");
	// Registered under the provider, whose driver has the module, and not through reg(), which
	// uses the board. TearDown does not know this LED, hence the explicit unregistration at the
	// end.
	ASSERT_EQ(led_classdev_register_ext(&provider->dev, &t->cdev, nullptr), 0);
	struct led_classdev *got = led_get(&consumer->dev, con);
	ASSERT_EQ(got, &t->cdev);
	EXPECT_EQ(module_refcount(&lookup_module), 1);
	led_put(got);
	EXPECT_EQ(module_refcount(&lookup_module), 0);
	// A module on its way out can no longer be pinned, so the lookup fails with -ENODEV although
	// the LED is still registered. The live state comes back for the managed lookup that follows.
	lookup_module.state = MODULE_STATE_GOING;
	EXPECT_EQ(PTR_ERR(led_get(&consumer->dev, con)), -ENODEV);
	lookup_module.state = MODULE_STATE_LIVE;

	got = devm_led_get(&consumer->dev, con);
	ASSERT_EQ(got, &t->cdev);
	EXPECT_EQ(module_refcount(&lookup_module), 1);
	devres_release_everything(&consumer->dev);
	EXPECT_EQ(module_refcount(&lookup_module), 0);

	led_remove_lookup(&entry);
	EXPECT_EQ(PTR_ERR(led_get(&consumer->dev, con)), -ENOENT);
	led_classdev_unregister(&t->cdev);
	// The driver was set by hand without a probe, so it is taken off again before the device is
	// unregistered.
	provider->dev.driver = nullptr;
	platform_device_unregister(provider);
	platform_device_unregister(consumer);
}

TEST_F(led_class, lookups_by_device_tree_reference)
{
	struct device_node *consumer = oftest::node_at("/consumer");
	EXPECT_EQ(PTR_ERR(of_led_get(oftest::node_at("/consumer-none"), 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(of_led_get(consumer, 1)), -ENOENT) << "one reference only";
	// The reference is there but no LED is registered for its node. -EPROBE_DEFER tells the
	// consumer to try again later, where -ENOENT above says there is nothing to wait for.
	EXPECT_EQ(PTR_ERR(of_led_get(consumer, 0)), -EPROBE_DEFER);
	test_led *t = led("of-lan");
	// The match is made by node: registering with "/led-lan" ties the LED to the node that the
	// consumer refers to, and the name "of-lan" plays no part.
	ASSERT_EQ(reg(t, "/led-lan"), 0);
	struct led_classdev *got = of_led_get(consumer, 0);
	ASSERT_EQ(got, &t->cdev);
	led_put(got);

	struct platform_device *pdev = platform_device_register_simple("led-of-consumer", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pdev));
	pdev->dev.of_node = consumer;
	EXPECT_EQ(devm_of_led_get(&pdev->dev, 0), &t->cdev);
	EXPECT_EQ(PTR_ERR(devm_of_led_get(nullptr, 0)), -EINVAL);
	EXPECT_EQ(devm_of_led_get_optional(&pdev->dev, 3), nullptr) << "-ENOENT becomes none";
	devres_release_everything(&pdev->dev);
	unreg(t);
	// The optional form turns -ENOENT alone into null. A reference to an LED not yet there must
	// still defer, or the consumer would go on without an LED that is to come.
	EXPECT_EQ(PTR_ERR(devm_of_led_get_optional(&pdev->dev, 0)), -EPROBE_DEFER);
	pdev->dev.of_node = oftest::node_at("/consumer-none");
	platform_device_unregister(pdev);
}
