// The "heartbeat" trigger: the beat's phases at load 0 and 1.0, "invert",
// a brightness asked for while beating, the panic that darkens it and the
// reboot that ends it.
#include "led_test.h"

#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/reboot.h>

using namespace ledtest;

int heartbeat_trigger_start(void);
extern int heartbeat_panicked;
extern u32 load_averages[3];

namespace {

// The reboot and panic notifiers the trigger registers, as the link hands them over.
struct notifier_block *reboot_block, *panic_block;

} // namespace

extern "C" int __real__Z24register_reboot_notifierP14notifier_block(struct notifier_block *nb);
extern "C" int __wrap__Z24register_reboot_notifierP14notifier_block(struct notifier_block *nb)
{
	reboot_block = nb;
	return __real__Z24register_reboot_notifierP14notifier_block(nb);
}
extern "C" int
__real__Z30atomic_notifier_chain_registerP20atomic_notifier_headP14notifier_block(struct atomic_notifier_head *nh,
										  struct notifier_block *nb);
extern "C" int
__wrap__Z30atomic_notifier_chain_registerP20atomic_notifier_headP14notifier_block(struct atomic_notifier_head *nh,
										  struct notifier_block *nb)
{
	if (nh == &panic_notifier_list)
		panic_block = nb;
	return __real__Z30atomic_notifier_chain_registerP20atomic_notifier_headP14notifier_block(nh, nb);
}

namespace {

struct trigger_heartbeat : leds_fixture {
	static void SetUpTestSuite()
	{
		leds_fixture::SetUpTestSuite();
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(heartbeat_trigger_start(), 0);
			ASSERT_NE(reboot_block, nullptr);
			ASSERT_NE(panic_block, nullptr);
			EXPECT_EQ(reboot_block->priority, 0);
			EXPECT_EQ(panic_block->priority, 0);
		}
	}
	void SetUp() override
	{
		leds_fixture::SetUp();
		load_averages[0] = 0;
		heartbeat_panicked = 0;
	}
	void TearDown() override
	{
		leds_fixture::TearDown();
		heartbeat_panicked = 0;
	}
	// Ticks one jiffy at a time until the LED was written n more times.
	static void until_writes(test_led *t, size_t n)
	{
		size_t want = t->writes.size() + n;
		for (int i = 0; i < 1000 && t->writes.size() < want; i++)
			ktest_tick(1);
	}
	// The next n beat steps: the level each writes and the delay it programs.
	static std::vector<std::pair<u32, long>> steps(test_led *t, size_t n)
	{
		auto *data = (struct heartbeat_trigger_data *)t->cdev.trigger_priv;
		std::vector<std::pair<u32, long>> v;
		for (size_t i = 0; i < n; i++) {
			until_writes(t, 1);
			v.emplace_back(t->last(), (long)(data->timer.expires - (unsigned long)jiffies));
		}
		return v;
	}
};

} // namespace

TEST_F(trigger_heartbeat, at_load_0_the_beat_is_126_jiffies)
{
	test_led *t = led("beat-idle");
	ASSERT_EQ(reg(t), 0);
	t->writes.clear();
	t->at.clear();
	ASSERT_EQ(write_trigger(&t->cdev, "heartbeat"), 9);
	ASSERT_EQ(t->writes.size(), 1u) << "the first beat at once";
	EXPECT_EQ(t->last(), 255u);
	EXPECT_TRUE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
	auto *data = (struct heartbeat_trigger_data *)t->cdev.trigger_priv;
	EXPECT_EQ(data->period, 126u);
	EXPECT_EQ((long)(data->timer.expires - (unsigned long)jiffies), 7) << "the first pulse";
	// Then off 24, on 7, off 88: pulses 0 and 31 jiffies into the beat.
	std::vector<std::pair<u32, long>> want = {{0, 24}, {255, 7}, {0, 88}, {255, 7}, {0, 24}, {255, 7}, {0, 88}};
	EXPECT_EQ(steps(t, 7), want);
}

TEST_F(trigger_heartbeat, at_load_1_the_beat_is_860_ms)
{
	load_averages[0] = 2048;
	test_led *t = led("beat-busy");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "heartbeat"), 9);
	auto *data = (struct heartbeat_trigger_data *)t->cdev.trigger_priv;
	EXPECT_EQ(data->period, 86u) << "860 ms";
	std::vector<std::pair<u32, long>> want = {{0, 14}, {255, 7}, {0, 58}};
	EXPECT_EQ(steps(t, 3), want);
	// The period is taken once a beat: a load of 2.0 counts from the next (695 ms).
	load_averages[0] = 2048 * 2;
	want = {{255, 7}, {0, 10}, {255, 7}, {0, 46}};
	EXPECT_EQ(steps(t, 4), want);
	EXPECT_EQ(data->period, 70u);
}

TEST_F(trigger_heartbeat, invert_swaps_on_and_off)
{
	test_led *t = led("beat-invert");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "heartbeat"), 9);
	EXPECT_EQ(read(&t->cdev, "invert"), "0\n");
	struct {
		const char *text;
		ssize_t result;
		const char *reads;
	} cases[] = {{"1", 1, "1\n"},	{"0", 1, "0\n"},  {"7", 1, "1\n"},	  {"0x10", 4, "1\n"},
		     {"010", 3, "1\n"}, {"00", 2, "0\n"}, {"abc", -EINVAL, "0\n"}};
	for (auto &c : cases) {
		EXPECT_EQ(write(&t->cdev, "invert", c.text), c.result) << c.text;
		EXPECT_EQ(read(&t->cdev, "invert"), c.reads) << c.text;
	}
	ASSERT_EQ(write(&t->cdev, "invert", "1"), 1);
	// From the next beat on: mostly on, with two dark pulses.
	auto *data = (struct heartbeat_trigger_data *)t->cdev.trigger_priv;
	while (data->phase != 0)
		until_writes(t, 1);
	std::vector<std::pair<u32, long>> want = {{0, 7}, {255, 24}, {0, 7}, {255, 88}};
	EXPECT_EQ(steps(t, 4), want);
}

TEST_F(trigger_heartbeat, a_brightness_asked_for_while_beating_is_the_next_level)
{
	test_led *t = led("beat-level");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "heartbeat"), 9);
	EXPECT_EQ(write(&t->cdev, "brightness", "60"), 2);
	EXPECT_EQ(t->cdev.trigger != nullptr, true) << "a non-zero level keeps the trigger";
	until_writes(t, 4);
	std::vector<u32> levels;
	for (size_t i = t->writes.size() - 4; i < t->writes.size(); i++)
		if (t->writes[i])
			levels.push_back(t->writes[i]);
	EXPECT_EQ(levels, (std::vector<u32>{60, 60}));
	EXPECT_EQ(t->cdev.blink_level, 60u);
	EXPECT_EQ(write_trigger(&t->cdev, "none"), 4);
	EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
	// Without memory for its state the trigger does not start.
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(write_trigger(&t->cdev, "heartbeat"), -ENOMEM);
	}
	EXPECT_EQ(t->cdev.trigger, nullptr);
	EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
}

TEST_F(trigger_heartbeat, after_a_panic_the_next_beat_darkens_the_led_and_stops)
{
	test_led *t = led("beat-panic");
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "heartbeat"), 9);
	atomic_notifier_call_chain(&panic_notifier_list, 0, (void *)"test");
	EXPECT_EQ(heartbeat_panicked, 1);
	until_writes(t, 1);
	EXPECT_EQ(t->last(), 0u);
	size_t writes = t->writes.size();
	ktest_tick(300);
	EXPECT_EQ(t->writes.size(), writes) << "no beat after it";
}

TEST_F(trigger_heartbeat, a_reboot_takes_the_trigger_off_every_led)
{
	test_led *a = led("beat-reboot-a"), *b = led("beat-reboot-b");
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	ASSERT_EQ(write_trigger(&a->cdev, "heartbeat"), 9);
	ASSERT_EQ(write_trigger(&b->cdev, "heartbeat"), 9);
	EXPECT_EQ(reboot_block->notifier_call(reboot_block, SYS_RESTART, nullptr), NOTIFY_DONE);
	EXPECT_EQ(a->cdev.trigger, nullptr);
	EXPECT_EQ(b->cdev.trigger, nullptr);
	EXPECT_EQ(a->last(), 0u);
	EXPECT_EQ(write_trigger(&a->cdev, "heartbeat"), -EINVAL) << "unregistered";
	struct led_trigger *again = plain_trigger("heartbeat");
	EXPECT_EQ(add_trigger(again), 0) << "the name is free";
	led_trigger_unregister(again);
	// Started again for the other tests of this program, its notifiers first taken off.
	ASSERT_EQ(unregister_reboot_notifier(reboot_block), 0);
	ASSERT_EQ(atomic_notifier_chain_unregister(&panic_notifier_list, panic_block), 0);
	ASSERT_EQ(heartbeat_trigger_start(), 0);
}
