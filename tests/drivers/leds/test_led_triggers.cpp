// LED triggers: the "trigger" file's list and selection, the change
// uevent of every switch, names unique per kind, triggers of another kind,
// default triggers in both orders of registration, a failing activation,
// simple triggers and the fan-out calls.
#include "led_test.h"

using namespace ledtest;

namespace {

// Holds copies of the kobject's name and environment strings, so a test can compare them after the
// call that raised the event has returned.
struct uevent_seen {
	std::string name;
	std::vector<std::string> env;
};
// Shared by the wrapper that fills it and the tests that read it. A test clears it partway through
// when it wants to see only the events of its next step.
std::vector<uevent_seen> uevents;

} // namespace

// The linker's --wrap option sends calls to the __wrap_ function and keeps the original reachable
// under the __real_ name. Both carry the mangled C++ symbol inside extern "C", so a change to the
// function's parameter types changes the symbol and these names must follow.
extern "C" int __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp);
extern "C" int __wrap__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp)
{
	uevent_seen e{kobject_name(kobj), {}};
	// envp may be null, and otherwise ends at its first null pointer.
	for (char **p = envp; p && *p; p++)
		e.env.push_back(*p);
	// Only change events are kept, so that the adds and removes of a registration cannot upset a
	// test for an empty list. Events of every action still go on to the real function.
	if (action == KOBJ_CHANGE)
		uevents.push_back(e);
	return __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(kobj, action, envp);
}

namespace {

// Only the addresses count: they serve as two distinct trigger_kind values, and the integers are
// never read.
int kind_a, kind_b;

// Registers four triggers without a kind before each test. Their order is the order the expected
// "trigger" texts list them in, so adding or moving one here changes those strings and the offsets
// read from them. heartbeat is the one whose activations are counted and can be made to fail.
struct led_triggers : leds_fixture {
	struct led_trigger *timer, *heartbeat, *default_on, *netdev;

	void SetUp() override
	{
		leds_fixture::SetUp();
		uevents.clear();
		timer = plain_trigger("timer");
		heartbeat = counted_trigger("heartbeat");
		default_on = plain_trigger("default-on");
		netdev = plain_trigger("netdev");
		for (auto *t : {timer, heartbeat, default_on, netdev})
			ASSERT_EQ(add_trigger(t), 0) << t->name;
	}
	// Flattens the strings of all recorded events of one LED into a single list, oldest first.
	// Events are matched by device name, so the LEDs of a test need different names.
	static std::vector<std::string> changes_of(struct led_classdev *cdev)
	{
		std::vector<std::string> v;
		for (auto &e : uevents)
			if (e.name == dev_name(cdev->dev))
				for (auto &s : e.env)
					v.push_back(s);
		return v;
	}
};

} // namespace

TEST_F(led_triggers, the_file_lists_the_triggers_and_marks_the_active_one)
{
	test_led *t = led("trig-list");
	ASSERT_EQ(reg(t), 0);
	EXPECT_EQ(read_trigger(&t->cdev), "[none] timer heartbeat default-on netdev\n");
	// The result counts the newline, 9 + 1, though the newline is no part of the name looked up.
	EXPECT_EQ(write_trigger(&t->cdev, "heartbeat\n"), 10);
	EXPECT_EQ(t->cdev.trigger, heartbeat);
	EXPECT_EQ(counted.activate, 1);
	EXPECT_EQ(read_trigger(&t->cdev), "none timer [heartbeat] default-on netdev\n");
	// Any window of it.
	EXPECT_EQ(read_trigger(&t->cdev, 5, 5), "timer");
	// The text has 41 characters: "timer" starts at 5, "[heartbeat]" at 11, "default-on" at 23 and
	// "netdev" at 34. A read from 34 thus gets the last 7, and one from 41 is at the end.
	EXPECT_EQ(read_trigger(&t->cdev, 34, 100), "netdev\n");
	EXPECT_EQ(read_trigger(&t->cdev, 41, 10), "");
	EXPECT_TRUE(has_file(&t->cdev, "probe")) << "the trigger's files come with it";

	EXPECT_EQ(write_trigger(&t->cdev, "none"), 4);
	EXPECT_EQ(t->cdev.trigger, nullptr);
	EXPECT_EQ(counted.deactivate, 1);
	EXPECT_FALSE(has_file(&t->cdev, "probe"));
	EXPECT_EQ(changes_of(&t->cdev), (std::vector<std::string>{"TRIGGER=heartbeat", "TRIGGER=none"}));
	uevents.clear();
	EXPECT_EQ(write_trigger(&t->cdev, "none"), 4) << "nothing to remove";
	EXPECT_TRUE(uevents.empty());
	// The whole name must match: neither a longer word nor a prefix of "heartbeat" selects it.
	EXPECT_EQ(write_trigger(&t->cdev, "heartbeats"), -EINVAL);
	EXPECT_EQ(write_trigger(&t->cdev, "heart"), -EINVAL);
	EXPECT_EQ(t->cdev.trigger, nullptr);

	// A long list is read whole: the file is not bound to a page.
	std::vector<std::string> names;
	// Each name has 27 characters plus one to three digits. With a space before each, the 300
	// names add 290 + 2700 + 6200 = 9190 characters, more than two reads of 4096.
	for (int i = 0; i < 300; i++)
		names.push_back("a-trigger-with-a-long-name-" + std::to_string(i));
	for (auto &n : names)
		ASSERT_EQ(add_trigger(plain_trigger(n.c_str())), 0);
	std::string all, piece;
	// Reads on from where the last piece ended until a read returns nothing. The limit of 65536
	// ends the loop should the file never report its end.
	do {
		piece = read_trigger(&t->cdev, (loff_t)all.size(), 4096);
		all += piece;
	} while (!piece.empty() && all.size() < 65536);
	EXPECT_GT(all.size(), 8192u);
	// The tail is a space, the 30 characters of the last name and the newline, 32 in all.
	EXPECT_EQ(all.substr(all.size() - 32), " a-trigger-with-a-long-name-299\n");
}

TEST_F(led_triggers, switching_triggers_deactivates_the_old_one_and_resets_the_led)
{
	test_led *t = led("trig-switch");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "heartbeat"), 9);
	// A running blink, private data, the active mark and the default-trigger flag are all set up
	// here, so that the checks after the switch show each of them being reset and not merely unset
	// from the start.
	unsigned long on = 100, off = 100;
	led_blink_set(&t->cdev, &on, &off);
	// Any non-null value will do, as the test only looks for its return to null.
	t->cdev.trigger_priv = (void *)1;
	t->cdev.trigger_active = true;
	t->cdev.flags |= LEDF_DEFAULT_TRIGGER_INIT;
	ASSERT_EQ(write_trigger(&t->cdev, "timer"), 5);
	EXPECT_EQ(counted.deactivate, 1);
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer)) << "the old trigger's blink stops";
	EXPECT_EQ(t->cdev.trigger_priv, nullptr);
	EXPECT_FALSE(t->cdev.trigger_active);
	EXPECT_FALSE(t->cdev.flags & LEDF_DEFAULT_TRIGGER_INIT);
	EXPECT_EQ(t->cdev.trigger, timer);
	EXPECT_EQ(t->last(), 0u) << "a trigger without activation starts at its last level, 0";
	// The LED is on the new trigger's list, off the old one's.
	led_trigger_event(timer, 66);
	EXPECT_EQ(t->last(), 66u);
	// An event of the trigger just left must not reach the LED, so the level stays at the 66 that
	// timer sent.
	led_trigger_event(heartbeat, 99);
	EXPECT_EQ(t->last(), 66u);
	// A trigger attached later starts at its last event's level.
	test_led *late = led("trig-late");
	ASSERT_EQ(reg(late), 0);
	ASSERT_EQ(write_trigger(&late->cdev, "timer"), 5);
	EXPECT_EQ(late->last(), 66u);
}

TEST_F(led_triggers, a_failing_activation_is_reported_and_leaves_no_trigger)
{
	test_led *t = led("trig-fail");
	ASSERT_EQ(reg(t), 0);
	// A non-zero level first, so that the 0 found after the failure proves the LED was reset.
	led_set_brightness(&t->cdev, 50);
	counted.activate_result = -ENOMEM;
	EXPECT_EQ(write_trigger(&t->cdev, "heartbeat"), -ENOMEM);
	EXPECT_EQ(t->cdev.trigger, nullptr);
	EXPECT_EQ(t->cdev.brightness, 0u);
	EXPECT_EQ(read_trigger(&t->cdev), "[none] timer heartbeat default-on netdev\n");
	EXPECT_FALSE(has_file(&t->cdev, "probe"));
	EXPECT_TRUE(changes_of(&t->cdev).empty()) << "no uevent for a switch that did not happen";
	led_trigger_event(heartbeat, 9);
	EXPECT_EQ(t->last(), 0u) << "not on the trigger's list";
}

TEST_F(led_triggers, names_are_unique_per_kind)
{
	// The rows build on each other, because a trigger that was accepted stays registered. Two
	// equal names clash when the kinds are the same or when either kind is null: "private" fits in
	// once for kind_a and once for kind_b, but then no longer without a kind.
	struct {
		const char *name;
		const void *kind;
		int result;
	} cases[] = {{"timer", nullptr, -EEXIST},   {"timer", &kind_a, -EEXIST}, {"private", &kind_a, 0},
		     {"private", &kind_a, -EEXIST}, {"private", &kind_b, 0},	 {"private", nullptr, -EEXIST}};
	for (auto &c : cases)
		EXPECT_EQ(add_trigger(plain_trigger(c.name, c.kind)), c.result) << c.name;
}

TEST_F(led_triggers, a_trigger_of_another_kind_is_neither_listed_nor_selectable)
{
	struct led_trigger *mine = plain_trigger("mine", &kind_a), *theirs = plain_trigger("theirs", &kind_b);
	ASSERT_EQ(add_trigger(mine), 0);
	ASSERT_EQ(add_trigger(theirs), 0);
	test_led *plain = led("trig-plain"), *a = led("trig-kind-a");
	// The kind is set before registration. The other LED keeps a null kind and so sees only
	// triggers that have none.
	a->cdev.trigger_kind = &kind_a;
	ASSERT_EQ(reg(plain), 0);
	ASSERT_EQ(reg(a), 0);
	EXPECT_EQ(read_trigger(&plain->cdev), "[none] timer heartbeat default-on netdev\n");
	EXPECT_EQ(read_trigger(&a->cdev), "[none] timer heartbeat default-on netdev mine\n");
	EXPECT_EQ(write_trigger(&a->cdev, "theirs"), -EINVAL);
	EXPECT_EQ(write_trigger(&plain->cdev, "mine"), -EINVAL);
	EXPECT_EQ(write_trigger(&a->cdev, "mine"), 4);
	EXPECT_EQ(read_trigger(&a->cdev), "none timer heartbeat default-on netdev [mine]\n");
}

TEST_F(led_triggers, default_triggers_attach_whichever_registers_last)
{
	// The LED first, its trigger later.
	test_led *first = led("trig-default-first");
	first->cdev.default_trigger = "later";
	ASSERT_EQ(reg(first), 0);
	EXPECT_EQ(first->cdev.trigger, nullptr);
	// One that follows another trigger by then keeps it.
	test_led *busy = led("trig-default-busy");
	busy->cdev.default_trigger = "later";
	ASSERT_EQ(reg(busy), 0);
	ASSERT_EQ(write_trigger(&busy->cdev, "timer"), 5);
	// Of another kind, it is not attached.
	test_led *other = led("trig-default-other");
	other->cdev.default_trigger = "later";
	other->cdev.trigger_kind = &kind_b;
	ASSERT_EQ(reg(other), 0);
	struct led_trigger *later = plain_trigger("later", &kind_a);
	ASSERT_EQ(add_trigger(later), 0);
	EXPECT_EQ(first->cdev.trigger, nullptr) << "kind a is not the LED's";
	// The kind is changed while the trigger is off the list. Adding it again repeats the search
	// for LEDs that wait for this default name, this time with a null kind that suits them all.
	led_trigger_unregister(later);
	later->trigger_kind = nullptr;
	ASSERT_EQ(add_trigger(later), 0);
	EXPECT_EQ(first->cdev.trigger, later);
	EXPECT_TRUE(first->cdev.flags & LEDF_DEFAULT_TRIGGER_INIT);
	EXPECT_EQ(busy->cdev.trigger, timer);
	EXPECT_EQ(other->cdev.trigger, later) << "a generic trigger serves every kind";

	// The trigger first, the LED later; from the node's property.
	test_led *second = led("trig-default-second");
	second->cdev.default_trigger = "heartbeat";
	ASSERT_EQ(reg(second), 0);
	EXPECT_EQ(second->cdev.trigger, heartbeat);
	EXPECT_EQ(counted.activate, 1);
	EXPECT_TRUE(second->cdev.flags & LEDF_DEFAULT_TRIGGER_INIT);
	// The name that the LED's "/led-props" node asks for, so the LED needs no default_trigger set
	// in code.
	struct led_trigger *from_node = plain_trigger("test-default");
	ASSERT_EQ(add_trigger(from_node), 0);
	test_led *props = led("trig-props");
	ASSERT_EQ(reg(props, "/led-props"), 0);
	EXPECT_EQ(props->cdev.trigger, from_node);
	// Unknown: nothing.
	test_led *unknown = led("trig-default-unknown");
	unknown->cdev.default_trigger = "nobody";
	ASSERT_EQ(reg(unknown), 0);
	EXPECT_EQ(unknown->cdev.trigger, nullptr);
}

TEST_F(led_triggers, unregistering_detaches_every_led)
{
	test_led *a = led("trig-unreg-a"), *b = led("trig-unreg-b");
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	ASSERT_EQ(write_trigger(&a->cdev, "heartbeat"), 9);
	ASSERT_EQ(write_trigger(&b->cdev, "heartbeat"), 9);
	// Lights both LEDs, so that the 0 read after the unregistration comes from the detaching.
	led_trigger_event(heartbeat, 20);
	led_trigger_unregister(heartbeat);
	EXPECT_EQ(a->cdev.trigger, nullptr);
	EXPECT_EQ(b->cdev.trigger, nullptr);
	EXPECT_EQ(counted.deactivate, 2);
	EXPECT_EQ(a->last(), 0u);
	EXPECT_EQ(read_trigger(&a->cdev), "[none] timer default-on netdev\n");
	// A second unregistration, and one of a zeroed trigger that was never added, must both do
	// nothing.
	led_trigger_unregister(heartbeat);
	struct led_trigger never = {};
	never.name = "never";
	led_trigger_unregister(&never);
	ASSERT_EQ(add_trigger(heartbeat), 0) << "registered again";
}

TEST_F(led_triggers, fan_out_reaches_every_led_and_a_null_trigger_nothing)
{
	// The second LED has a hardware blink, which records its calls in blinks. The first has to
	// blink by software timer.
	test_led *a = led("trig-fan-a"), *b = led("trig-fan-b", op::nosleep, true);
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	ASSERT_EQ(write_trigger(&a->cdev, "netdev"), 6);
	ASSERT_EQ(write_trigger(&b->cdev, "netdev"), 6);
	led_trigger_event(netdev, 30);
	EXPECT_EQ(a->last(), 30u);
	EXPECT_EQ(b->last(), 30u);
	EXPECT_EQ(netdev->last_level, 30u);
	led_trigger_blink(netdev, 100, 200);
	EXPECT_EQ(a->cdev.blink_on_ms, 100u);
	EXPECT_EQ(b->blinks.size(), 1u) << "the hardware blink first";
	led_stop_software_blink(&a->cdev);
	// From here the hardware blink would refuse. The count staying at 1 shows that the one-shot
	// did not even ask it.
	b->blink_result = -EINVAL;
	led_trigger_blink_oneshot(netdev, 50, 50, 1);
	EXPECT_TRUE(test_bit(LED_WORK_ONESHOT, &a->cdev.work_flags));
	EXPECT_TRUE(test_bit(LED_WORK_INVERT, &b->cdev.work_flags));
	EXPECT_EQ(b->blinks.size(), 1u) << "never for a one-shot";
	led_trigger_blink_oneshot(netdev, 0, 0, 0);

	// Taken after the last real call, so that any write caused by the three null calls would show
	// as a difference.
	size_t writes = a->writes.size();
	led_trigger_event(nullptr, 1);
	led_trigger_blink(nullptr, 1, 1);
	led_trigger_blink_oneshot(nullptr, 1, 1, 0);
	EXPECT_EQ(a->writes.size(), writes);
	led_stop_software_blink(&a->cdev);
	led_stop_software_blink(&b->cdev);
}

TEST_F(led_triggers, simple_triggers)
{
	// dup starts out non-null, so finding null later proves that a failed registration stores it.
	struct led_trigger *simple = nullptr, *dup = (struct led_trigger *)1;
	led_trigger_register_simple("simple", &simple);
	ASSERT_NE(simple, nullptr);
	EXPECT_STREQ(simple->name, "simple");
	KlogCapture log;
	led_trigger_register_simple("timer", &dup);
	EXPECT_EQ(dup, nullptr);
	// 17 is EEXIST: the fixture already registered a "timer".
	EXPECT_TRUE(log.contains("LED trigger timer failed to register (-17)"));
	{
		// Allocations fail only until this block ends, so the LED below can be created.
		auto fail = ScopedAllocFailure::all();
		dup = (struct led_trigger *)1;
		led_trigger_register_simple("nomem", &dup);
	}
	EXPECT_EQ(dup, nullptr);
	EXPECT_TRUE(log.contains("LED trigger nomem failed to register (no memory)"));
	// The pointer a failed registration leaves behind can be passed to the event call, which then
	// does nothing.
	led_trigger_event(dup, 5);

	test_led *t = led("trig-simple");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "simple"), 6);
	led_trigger_event(simple, 12);
	EXPECT_EQ(t->last(), 12u);
	led_trigger_unregister_simple(simple);
	EXPECT_EQ(t->cdev.trigger, nullptr);
	led_trigger_unregister_simple(nullptr);
}

TEST_F(led_triggers, a_managed_trigger_goes_with_its_device)
{
	struct platform_device *pdev = platform_device_register_simple("led-trigger-owner", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pdev));
	struct led_trigger *managed = plain_trigger("managed");
	ASSERT_EQ(devm_led_trigger_register(&pdev->dev, managed), 0);
	EXPECT_EQ(devm_led_trigger_register(&pdev->dev, plain_trigger("managed")), -EEXIST);
	test_led *t = led("trig-managed");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "managed"), 7);
	// Removing the device releases what it manages, which unregisters the trigger and thereby
	// detaches the LED.
	platform_device_unregister(pdev);
	EXPECT_EQ(t->cdev.trigger, nullptr);
	EXPECT_EQ(write_trigger(&t->cdev, "managed"), -EINVAL);
	{
		auto fail = ScopedAllocFailure::all();
		// The trigger can be used again here because the device's removal has already unregistered
		// it.
		EXPECT_EQ(devm_led_trigger_register(parent(), managed), -ENOMEM);
	}
	EXPECT_EQ(write_trigger(&t->cdev, "managed"), -EINVAL) << "nothing registered";
}
