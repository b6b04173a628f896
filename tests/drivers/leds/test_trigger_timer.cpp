// The "timer" trigger: its delay files, a blink from a fresh LED, times of
// zero, and a default pattern from the node; and "default-on".
#include "led_test.h"

using namespace ledtest;

// Both triggers are driven through the LED's files and checked against the blink times, the
// pending software timer and the brightness writes the test LED records. The fixture registers
// them once for the suite, and timed() gives a test an LED already on "timer". Activation chooses
// the first times, and writes to the two delay files then change one half each while the other
// half is passed on as it stands. Other tests take the times from a device tree node or from an
// LED that blinks by itself.
int timer_trigger_start(void);
int default_on_trigger_start(void);

namespace {

struct trigger_timer : leds_fixture {
	static void SetUpTestSuite()
	{
		leds_fixture::SetUpTestSuite();
		static bool started;
		if (!started) {
			// Set first, so a repeated suite set-up does not register the triggers again.
			started = true;
			ASSERT_EQ(timer_trigger_start(), 0);
			ASSERT_EQ(default_on_trigger_start(), 0);
		}
	}
	// A registered LED that follows "timer".
	test_led *timed(const char *name)
	{
		test_led *t = led(name);
		EXPECT_EQ(reg(t), 0);
		// 5 is the length of "timer", the bytes a successful write takes.
		EXPECT_EQ(write_trigger(&t->cdev, "timer"), 5);
		return t;
	}
};

} // namespace

TEST_F(trigger_timer, a_fresh_led_blinks_500_500_and_the_files_change_one_half)
{
	test_led *t = timed("timer-fresh");
	EXPECT_EQ(read(&t->cdev, "delay_on"), "500\n");
	EXPECT_EQ(read(&t->cdev, "delay_off"), "500\n");
	// With no hardware blink, a pending timer is the sign that the software blink runs.
	EXPECT_TRUE(timer_pending(&t->cdev.blink_timer));

	EXPECT_EQ(write(&t->cdev, "delay_on", "100\n"), 4);
	EXPECT_EQ(read(&t->cdev, "delay_on"), "100\n");
	EXPECT_EQ(read(&t->cdev, "delay_off"), "500\n");
	EXPECT_TRUE(timer_pending(&t->cdev.blink_timer));

	// Never on: off, no timer.
	EXPECT_EQ(write(&t->cdev, "delay_on", "0"), 1);
	EXPECT_EQ(read(&t->cdev, "delay_on"), "0\n");
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_EQ(t->cdev.brightness, 0u);
	// Both 0 then: the default blink again, in both files.
	EXPECT_EQ(write(&t->cdev, "delay_off", "0"), 1);
	EXPECT_EQ(read(&t->cdev, "delay_on"), "500\n");
	EXPECT_EQ(read(&t->cdev, "delay_off"), "500\n");
	EXPECT_TRUE(timer_pending(&t->cdev.blink_timer));

	EXPECT_EQ(write(&t->cdev, "delay_off", "250"), 3);
	EXPECT_EQ(t->cdev.blink_off_ms, 250u);
	EXPECT_EQ(t->cdev.blink_on_ms, 500u);
	// Unlike the netdev trigger's interval, these files take decimal only, so "0x10" is refused.
	for (const char *bad : {"abc", "-1", "0x10", ""}) {
		EXPECT_EQ(write(&t->cdev, "delay_on", bad), -EINVAL) << bad;
		EXPECT_EQ(write(&t->cdev, "delay_off", bad), -EINVAL) << bad;
	}
	EXPECT_EQ(t->cdev.blink_on_ms, 500u) << "unchanged";
}

TEST_F(trigger_timer, the_hardware_blink_s_times_are_what_the_files_show)
{
	test_led *t = led("timer-hw", op::nosleep, true);
	// The on time this LED's hardware settles on when it is left to choose.
	t->hw_on = 333;
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "timer"), 5);
	// Activation passes 0 and 0, which leaves the times to the driver.
	EXPECT_EQ(t->blinks.back(), (std::pair<unsigned long, unsigned long>{0, 0}));
	EXPECT_EQ(read(&t->cdev, "delay_on"), "333\n");
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_EQ(write(&t->cdev, "delay_off", "700"), 3);
	// Writing one half sends both: the 333 chosen by the hardware goes back along with the new
	// 700.
	EXPECT_EQ(t->blinks.back(), (std::pair<unsigned long, unsigned long>{333, 700}));
	EXPECT_EQ(read(&t->cdev, "delay_off"), "700\n");
}

TEST_F(trigger_timer, leaving_the_trigger_switches_off_and_takes_its_files)
{
	test_led *t = timed("timer-leave");
	ktest_tick(3);
	EXPECT_EQ(write_trigger(&t->cdev, "none"), 4);
	// A timer left pending would go on writing to an LED that no longer follows the trigger.
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_EQ(t->last(), 0u);
	EXPECT_FALSE(has_file(&t->cdev, "delay_on"));
}

TEST_F(trigger_timer, a_default_pattern_of_two_values_sets_the_times)
{
	// Three values are one too many, so they are warned about and dropped for the default 500 and
	// 500. A node with no pattern gets the same times without a warning.
	struct {
		const char *path;
		unsigned long on, off;
		bool warned;
	} cases[] = {{"/timer-pattern", 100, 200, false},
		     {"/timer-pattern3", 500, 500, true},
		     {"/timer-no-pattern", 500, 500, false}};
	for (auto &c : cases) {
		// Skips the slash, so the LED is named "timer-pattern" for the node "/timer-pattern".
		test_led *t = led(c.path + 1);
		KlogCapture log;
		// The node names the trigger, so registration alone activates it and nothing is written.
		ASSERT_EQ(reg(t, c.path), 0);
		// A missing trigger shows up as "-" in the failure instead of a null pointer being read.
		EXPECT_EQ(t->cdev.trigger ? std::string(t->cdev.trigger->name) : "-", "timer") << c.path;
		EXPECT_EQ(t->cdev.blink_on_ms, c.on) << c.path;
		EXPECT_EQ(t->cdev.blink_off_ms, c.off) << c.path;
		EXPECT_EQ(log.contains("Expected 2 but got 3 values for delays pattern"), c.warned) << log.joined();
		EXPECT_FALSE(t->cdev.flags & LEDF_DEFAULT_TRIGGER_INIT) << "the node was read once";
	}
	// Chosen by hand, the pattern is not read.
	test_led *t = led("timer-by-hand");
	ASSERT_EQ(reg(t, "/timer-pattern-manual"), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "timer"), 5);
	EXPECT_EQ(t->cdev.blink_on_ms, 500u);
}

TEST_F(trigger_timer, default_on_lights_the_led_fully_until_it_leaves)
{
	test_led *t = led("default-on");
	// Any value but the usual 255 will do; it proves that full means this LED's own maximum.
	t->cdev.max_brightness = 40;
	ASSERT_EQ(reg(t), 0);
	ASSERT_EQ(write_trigger(&t->cdev, "default-on"), 10);
	EXPECT_EQ(t->last(), 40u);
	EXPECT_EQ(t->cdev.brightness, 40u);
	EXPECT_EQ(write_trigger(&t->cdev, "none"), 4);
	EXPECT_EQ(t->last(), 0u);
}
