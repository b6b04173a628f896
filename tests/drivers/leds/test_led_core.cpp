// The LED core: brightness from any context through a non-sleeping or a
// sleeping driver, software and hardware blinking, one-shots, the
// synchronous write, read-back, suspension, and the default pattern.
#include "led_test.h"

using namespace ledtest;

namespace {

struct led_core : leds_fixture {
	// Ticks the clock one jiffy at a time, running the work after each.
	static void ticks(unsigned long n)
	{
		// Running the work after each jiffy and not once at the end lets work queued by a timer
		// write in the jiffy it belongs to, so the recorded times stay true for sleeping drivers
		// too.
		for (unsigned long i = 0; i < n; i++) {
			ktest_tick(1);
			ktest_run_tasks();
		}
	}
};

// The values written since from, and how many jiffies after the previous
// write (the request for the first) each came.
std::vector<std::pair<u32, long>> timeline(const test_led *t, size_t from, unsigned long start)
{
	// With a start at jiffy 1000 and writes of 255 at 1001 and 0 at 1051, the result is {255, 1},
	// {0, 50}. A from at or past the end gives an empty list.
	std::vector<std::pair<u32, long>> v;
	unsigned long prev = start;
	for (size_t i = from; i < t->writes.size(); i++) {
		v.emplace_back(t->writes[i], (long)(t->at[i] - prev));
		prev = t->at[i];
	}
	return v;
}

// Whether a timeline shows these values with these gaps, each at most a
// jiffy later (a timer runs at the first tick past its expiry).
::testing::AssertionResult same_timeline(const std::vector<std::pair<u32, long>> &got,
					 const std::vector<std::pair<u32, long>> &want)
{
	// The sizes are compared first, which keeps the loop from reading past the end of want. Gaps
	// run from the write before, so a step wanted at 50 passes at 50 or 51, and a late step does
	// not count against the ones after it.
	bool ok = got.size() == want.size();
	for (size_t i = 0; ok && i < got.size(); i++)
		ok = got[i].first == want[i].first && got[i].second >= want[i].second &&
		     got[i].second <= want[i].second + 1;
	if (ok)
		return ::testing::AssertionSuccess();
	std::string s;
	for (auto &p : got)
		s += "(" + std::to_string(p.first) + ", +" + std::to_string(p.second) + ") ";
	return ::testing::AssertionFailure() << "timeline " << s;
}

} // namespace

TEST_F(led_core, brightness_is_clamped_stored_and_written)
{
	// 300 is above the default maximum of 255 and must be cut both in cdev.brightness and in what
	// the driver sees.
	struct {
		op kind;
		u32 value, stored;
	} cases[] = {{op::nosleep, 100, 100}, {op::nosleep, 300, 255}, {op::sleeping, 300, 255}, {op::sleeping, 0, 0}};
	for (auto &c : cases) {
		test_led *t = led("core-clamp", c.kind);
		ASSERT_EQ(reg(t), 0);
		t->writes.clear();
		led_set_brightness(&t->cdev, c.value);
		EXPECT_EQ(t->cdev.brightness, c.stored);
		if (c.kind == op::sleeping) {
			EXPECT_TRUE(t->writes.empty()) << "a sleeping driver is called from the work";
			ktest_run_tasks();
		}
		EXPECT_EQ(t->writes, std::vector<u32>{c.stored});
		// Unregistered in each round so that the next LED can take the same name without a number
		// added. The test_led itself stays in leds until the fixture goes.
		unreg(t);
	}
}

TEST_F(led_core, an_off_is_never_lost_to_the_order_of_requests)
{
	test_led *t = led("core-order", op::sleeping);
	ASSERT_EQ(reg(t), 0);
	t->writes.clear();
	// On, then off before the work ran: only the off is done.
	led_set_brightness(&t->cdev, 100);
	led_set_brightness(&t->cdev, 0);
	ktest_run_tasks();
	EXPECT_EQ(t->writes, std::vector<u32>{0});
	// Off, then on: both, the on last.
	t->writes.clear();
	// The other order may not be folded into one write: the driver gets to see the off before the
	// 80, even though both requests were pending when the work ran.
	led_set_brightness(&t->cdev, 0);
	led_set_brightness(&t->cdev, 80);
	ktest_run_tasks();
	EXPECT_EQ(t->writes, (std::vector<u32>{0, 80}));
	// An off also cancels a hardware blink the work has not started.
	t->cdev.set_blink = test_led_blink;
	// The driver sleeps, so this request is merely noted for the work. The off that follows must
	// withdraw it, or the work would start a blink on an LED just switched off.
	led_blink_set_nosleep(&t->cdev, 100, 100);
	led_set_brightness(&t->cdev, 0);
	ktest_run_tasks();
	EXPECT_TRUE(t->blinks.empty());
}

TEST_F(led_core, a_failing_sleeping_driver_is_logged_unless_pluggable_hardware_went)
{
	test_led *t = led("core-fail", op::sleeping);
	ASSERT_EQ(reg(t), 0);
	// One combination is silent: -ENODEV from hardware marked pluggable while the LED is being
	// unregistered. Take away either flag, or change the error to -EIO, and the failure is logged.
	struct {
		int result;
		u32 flags;
		bool logged;
	} cases[] = {{-EIO, 0, true},
		     {-ENODEV, 0, true},
		     {-ENODEV, LEDF_UNREGISTERING, true},
		     {-ENODEV, LEDF_HW_PLUGGABLE, true},
		     {-ENODEV, LEDF_UNREGISTERING | LEDF_HW_PLUGGABLE, false},
		     {-EIO, LEDF_UNREGISTERING | LEDF_HW_PLUGGABLE, true},
		     {0, 0, false}};
	for (auto &c : cases) {
		t->sleeping_result = c.result;
		// The flags are added for one write and put back after it, so LEDF_UNREGISTERING does not
		// carry over into the next row or into the real unregistration.
		u32 saved = t->cdev.flags;
		t->cdev.flags |= c.flags;
		KlogCapture log;
		led_set_brightness(&t->cdev, 10);
		ktest_run_tasks();
		t->cdev.flags = saved;
		std::string line = "Setting an LED's brightness failed (" + std::to_string(c.result) + ")";
		EXPECT_EQ(log.contains(line), c.logged) << c.result << " " << c.flags << "\n" << log.joined();
	}
	t->sleeping_result = 0;
}

TEST_F(led_core, blinking_with_no_times_blinks_500_500)
{
	test_led *t = led("core-blink");
	ASSERT_EQ(reg(t), 0);
	t->writes.clear();
	// Both times at 0 ask for the default, and the chosen 500/500 comes back through the pointers.
	unsigned long on = 0, off = 0;
	unsigned long start = (unsigned long)jiffies;
	led_blink_set(&t->cdev, &on, &off);
	EXPECT_EQ(on, 500u);
	EXPECT_EQ(off, 500u);
	EXPECT_TRUE(t->writes.empty()) << "the first step comes a jiffy later";
	// A jiffy is 10 ms here, so 500 ms are 50 of them. The steps come at jiffies 1, 51 and 101, or
	// at 2, 53 and 104 if each is one late, and the next is not due before 151.
	ticks(106);
	EXPECT_TRUE(same_timeline(timeline(t, 0, start), {{255, 1}, {0, 50}, {255, 50}}));
	EXPECT_TRUE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
	// Stopping clears the times as well as the timer and the flag. That matters because times left
	// behind make led_set_brightness_sync answer -EBUSY.
	led_stop_software_blink(&t->cdev);
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_EQ(t->cdev.blink_on_ms, 0u);
	EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
}

TEST_F(led_core, one_time_of_zero_means_a_steady_level)
{
	test_led *t = led("core-steady");
	ASSERT_EQ(reg(t), 0);
	led_set_brightness(&t->cdev, 40);
	unsigned long on = 0, off = 100;
	led_blink_set(&t->cdev, &on, &off);
	EXPECT_EQ(t->last(), 0u) << "never on";
	EXPECT_EQ(t->cdev.brightness, 0u);
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	// The LED is at 0 by now, so the 40 cannot come from cdev.brightness. It is the level
	// remembered for blinking, which the steady off before did not overwrite.
	on = 100;
	off = 0;
	led_blink_set(&t->cdev, &on, &off);
	EXPECT_EQ(t->last(), 40u) << "never off: the blink level, kept from the last brightness";
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
}

TEST_F(led_core, hardware_blinks_first_and_a_refusal_falls_back_to_software)
{
	test_led *t = led("core-hw", op::nosleep, true);
	ASSERT_EQ(reg(t), 0);
	// The driver accepts and rounds to times of its own. The core must hand these back to the
	// caller and start no timer, since the hardware does the blinking.
	t->hw_on = 250;
	t->hw_off = 750;
	unsigned long on = 100, off = 200;
	led_blink_set(&t->cdev, &on, &off);
	ASSERT_EQ(t->blinks.size(), 1u);
	EXPECT_EQ(t->blinks[0], (std::pair<unsigned long, unsigned long>{100, 200}));
	EXPECT_EQ(on, 250u) << "the hardware's own times come back";
	EXPECT_EQ(off, 750u);
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));

	// A refusing driver leaves the times as they were, so the software blink takes over with the
	// 100/200 that was asked for. The call still counts in blinks, which shows that the hardware
	// was asked first.
	t->blink_result = -EINVAL;
	on = 100;
	off = 200;
	led_blink_set(&t->cdev, &on, &off);
	EXPECT_EQ(t->blinks.size(), 2u);
	EXPECT_TRUE(timer_pending(&t->cdev.blink_timer));
	EXPECT_EQ(t->cdev.blink_on_ms, 100u);
	EXPECT_EQ(t->cdev.blink_off_ms, 200u);
	// A refused 0/0 blinks at the software default.
	on = off = 0;
	led_blink_set(&t->cdev, &on, &off);
	EXPECT_EQ(t->cdev.blink_on_ms, 500u);
	// Nor is the hardware asked for a one-shot.
	led_stop_software_blink(&t->cdev);
	// The driver would accept again, so an unchanged count proves that it was not asked, and the
	// pending timer that software runs the one-shot.
	t->blink_result = 0;
	size_t asked = t->blinks.size();
	led_blink_set_oneshot(&t->cdev, &on, &off, 0);
	EXPECT_EQ(t->blinks.size(), asked);
	EXPECT_TRUE(timer_pending(&t->cdev.blink_timer));
}

TEST_F(led_core, a_level_asked_for_while_blinking_comes_at_the_next_on_phase)
{
	test_led *t = led("core-level");
	ASSERT_EQ(reg(t), 0);
	t->writes.clear();
	unsigned long on = 100, off = 100, start = (unsigned long)jiffies;
	led_blink_set(&t->cdev, &on, &off);
	ticks(3);
	led_set_brightness(&t->cdev, 50);
	EXPECT_EQ(t->last(), 255u) << "not at once";
	// 39 jiffies since the start: enough for the steps at 1, 11, 21 and 31, also with each a jiffy
	// late, and short of the next on at 41.
	ticks(36);
	// On 1..11 at full, off at 11, on at 21 with 50, off at 31, on at 41 with 50 again.
	// Full on, off, on at 50, off, on at 50 again.
	EXPECT_TRUE(same_timeline(timeline(t, 0, start), {{255, 1}, {0, 10}, {50, 10}, {0, 10}}));
	EXPECT_EQ(t->cdev.blink_level, 50u) << "saved at the switch-off";
	led_stop_software_blink(&t->cdev);
}

TEST_F(led_core, a_blink_whose_time_went_to_zero_ends_at_its_next_step)
{
	test_led *t = led("core-time-zero");
	ASSERT_EQ(reg(t), 0);
	unsigned long on = 100, off = 100;
	led_blink_set(&t->cdev, &on, &off);
	ticks(2);
	ASSERT_EQ(t->last(), 255u);
	// Changed behind the core's back, so the running timer has to notice it. The LED is lit until
	// about jiffy 11 and then ends off, unlike led_blink_set with 100/0, which gives a steady
	// light.
	t->cdev.blink_off_ms = 0;
	ticks(12);
	EXPECT_EQ(t->last(), 0u);
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
}

TEST_F(led_core, zero_while_blinking_stops_the_blink_from_the_work)
{
	test_led *t = led("core-zero");
	ASSERT_EQ(reg(t), 0);
	unsigned long on = 100, off = 100;
	led_blink_set(&t->cdev, &on, &off);
	ticks(2);
	ASSERT_EQ(t->last(), 255u);
	// This call may come from atomic context and cannot wait for the timer to finish, so it leaves
	// a bit for the work. No jiffy passes before ktest_run_tasks, so the changes after it are the
	// work's.
	led_set_brightness(&t->cdev, 0);
	EXPECT_TRUE(timer_pending(&t->cdev.blink_timer)) << "the work stops it";
	EXPECT_TRUE(test_bit(LED_WORK_BLINK_DISABLE, &t->cdev.work_flags));
	ktest_run_tasks();
	EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
	EXPECT_EQ(t->last(), 0u);
	EXPECT_EQ(t->cdev.blink_on_ms, 0u);
	EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
}

TEST_F(led_core, one_shots_end_by_themselves_in_their_final_state)
{
	// 50 ms are 5 jiffies. The plain one-shot lights the LED at 1 and leaves it off at 6. The
	// inverted one starts from a lit LED, darkens it at 1 and leaves it lit at 6.
	struct {
		int invert;
		u32 before;
		std::vector<std::pair<u32, long>> expected;
	} cases[] = {{0, 0, {{255, 1}, {0, 5}}}, {1, 255, {{0, 1}, {255, 5}}}};
	for (auto &c : cases) {
		test_led *t = led("core-oneshot");
		ASSERT_EQ(reg(t), 0);
		led_set_brightness(&t->cdev, c.before);
		// Skips the level written just above, which is not part of the one-shot.
		size_t from = t->writes.size();
		unsigned long on = 50, off = 50, start = (unsigned long)jiffies;
		led_blink_set_oneshot(&t->cdev, &on, &off, c.invert);
		// At jiffy 8 the final level has been written at 6, but the blink is held until its second
		// period ends at about 11. Until then another one-shot would be ignored. The ten jiffies
		// after this go past that end.
		ticks(8);
		EXPECT_TRUE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags)) << "the final state for one period";
		ticks(10);
		EXPECT_TRUE(same_timeline(timeline(t, from, start), c.expected)) << c.invert;
		EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
		EXPECT_FALSE(test_bit(LED_WORK_SOFT_BLINK, &t->cdev.work_flags));
		EXPECT_EQ(t->cdev.brightness, c.invert ? 255u : 0u);
		unreg(t);
	}
}

TEST_F(led_core, a_one_shot_during_a_one_shot_is_ignored)
{
	test_led *t = led("core-twice");
	ASSERT_EQ(reg(t), 0);
	t->writes.clear();
	unsigned long on = 50, off = 50, start = (unsigned long)jiffies;
	led_blink_set_oneshot(&t->cdev, &on, &off, 0);
	ticks(3);
	// Different in both times and in invert, so that anything taken over from the second request
	// would show. Variables of their own keep on and off as they were for the third call.
	unsigned long on2 = 200, off2 = 200;
	led_blink_set_oneshot(&t->cdev, &on2, &off2, 1);
	EXPECT_EQ(t->cdev.blink_on_ms, 50u);
	EXPECT_FALSE(test_bit(LED_WORK_INVERT, &t->cdev.work_flags));
	ticks(20);
	EXPECT_TRUE(same_timeline(timeline(t, 0, start), {{255, 1}, {0, 5}}));
	// Ended, a new one starts.
	led_blink_set_oneshot(&t->cdev, &on, &off, 0);
	ticks(2);
	EXPECT_EQ(t->writes.size(), 3u);
	EXPECT_EQ(t->last(), 255u);
	// Lets the last one-shot run out, so TearDown meets an LED at rest.
	ticks(20);
}

TEST_F(led_core, a_blink_request_from_atomic_context_reaches_a_sleeping_hardware_blink_through_the_work)
{
	test_led *s = led("core-nosleep-blink", op::sleeping, true);
	ASSERT_EQ(reg(s), 0);
	led_blink_set_nosleep(&s->cdev, 300, 400);
	EXPECT_TRUE(s->blinks.empty());
	EXPECT_TRUE(test_bit(LED_WORK_SET_BLINK, &s->cdev.work_flags));
	ktest_run_tasks();
	ASSERT_EQ(s->blinks.size(), 1u);
	EXPECT_EQ(s->blinks[0], (std::pair<unsigned long, unsigned long>{300, 400}));

	// A non-sleeping one blinks at once.
	test_led *n = led("core-nosleep-soft", op::nosleep, true);
	ASSERT_EQ(reg(n), 0);
	// The refusal makes this case cover two steps inside one call: the hardware is asked, then the
	// software timer starts with the same 300/400. No work is run in between.
	n->blink_result = -EINVAL;
	led_blink_set_nosleep(&n->cdev, 300, 400);
	EXPECT_EQ(n->blinks.size(), 1u);
	EXPECT_EQ(n->cdev.blink_on_ms, 300u);
	EXPECT_TRUE(timer_pending(&n->cdev.blink_timer));
	led_stop_software_blink(&n->cdev);
}

TEST_F(led_core, the_synchronous_write)
{
	test_led *s = led("core-sync", op::sleeping);
	ASSERT_EQ(reg(s), 0);
	s->writes.clear();
	// The driver is called within this call, with the value cut to 255, and no tasks are run. Its
	// error goes back to the caller, as the -EIO below shows.
	EXPECT_EQ(led_set_brightness_sync(&s->cdev, 999), 0);
	EXPECT_EQ(s->writes, std::vector<u32>{255});
	s->sleeping_result = -EIO;
	EXPECT_EQ(led_set_brightness_sync(&s->cdev, 3), -EIO);
	s->sleeping_result = 0;
	unsigned long on = 100, off = 100;
	led_blink_set(&s->cdev, &on, &off);
	EXPECT_EQ(led_set_brightness_sync(&s->cdev, 1), -EBUSY);
	// Times set, though one is 0 and no timer runs: still a blink's.
	on = 0;
	led_blink_set(&s->cdev, &on, &off);
	EXPECT_EQ(led_set_brightness_sync(&s->cdev, 1), -EBUSY);
	// Clears the times that made the write busy, so what follows tests suspension alone. A
	// suspended LED stores the level, reports success and does not touch the driver.
	led_stop_software_blink(&s->cdev);
	s->cdev.flags |= LEDF_SUSPENDED;
	s->writes.clear();
	EXPECT_EQ(led_set_brightness_sync(&s->cdev, 7), 0);
	EXPECT_TRUE(s->writes.empty());
	EXPECT_EQ(s->cdev.brightness, 7u);
	s->cdev.flags &= ~LEDF_SUSPENDED;

	test_led *n = led("core-sync-nosleep");
	ASSERT_EQ(reg(n), 0);
	// Without a sleeping operation there is nothing to call synchronously. The level is clamped
	// and stored before that is found out, so an error here does not mean that cdev.brightness is
	// unchanged.
	EXPECT_EQ(led_set_brightness_sync(&n->cdev, 300), -ENOTSUPP);
	EXPECT_EQ(n->cdev.brightness, 255u) << "stored all the same";
}

TEST_F(led_core, read_back_and_suspension)
{
	test_led *t = led("core-read");
	// Set before the registration, which asks the hardware for the first level.
	t->cdev.get_brightness = test_led_get;
	t->hw_brightness = 33;
	ASSERT_EQ(reg(t), 0);
	EXPECT_EQ(t->cdev.brightness, 33u) << "read at registration";
	t->hw_brightness = 44;
	EXPECT_EQ(led_update_brightness(&t->cdev), 0);
	EXPECT_EQ(t->cdev.brightness, 44u);
	// A negative answer is an error and leaves the stored 44 alone, while the 0 further down is a
	// level like any other and is stored.
	t->hw_brightness = -EIO;
	EXPECT_EQ(led_update_brightness(&t->cdev), -EIO);
	EXPECT_EQ(t->cdev.brightness, 44u);
	t->hw_brightness = 0;
	EXPECT_EQ(led_update_brightness(&t->cdev), 0);
	EXPECT_EQ(t->cdev.brightness, 0u);

	led_set_brightness(&t->cdev, 90);
	t->writes.clear();
	led_classdev_suspend(&t->cdev);
	EXPECT_EQ(t->writes, std::vector<u32>{0});
	EXPECT_EQ(t->cdev.brightness, 90u) << "kept for the resume";
	led_set_brightness(&t->cdev, 60);
	EXPECT_EQ(t->writes, std::vector<u32>{0}) << "only recorded while suspended";
	led_set_brightness_nopm(&t->cdev, 5);
	EXPECT_EQ(t->last(), 5u) << "nopm writes all the same";
	EXPECT_EQ(t->cdev.brightness, 60u) << "and stores nothing";
	// Resuming writes the stored level, which is the 60 asked for during suspension: not the 90
	// from before it, nor the 5 that went to the driver without being stored.
	led_classdev_resume(&t->cdev);
	EXPECT_EQ(t->last(), 60u);
	EXPECT_FALSE(t->cdev.flags & LEDF_SUSPENDED);
}

TEST_F(led_core, the_default_pattern_of_the_node)
{
	test_led *t = led("core-pattern");
	ASSERT_EQ(reg(t, "/led-pattern"), 0);
	unsigned int n = 0;
	u32 *p = led_get_default_pattern(&t->cdev, &n);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(p[0], 100u);
	EXPECT_EQ(p[1], 200u);
	kfree(p);
	// An empty property is a pattern of no values.
	test_led *empty = led("core-empty-pattern");
	ASSERT_EQ(reg(empty, "/led-empty-pattern"), 0);
	// The 9 is a marker. An empty property must overwrite it with 0, and a missing one must leave
	// it, so a caller may look at the count after a non-null result and not otherwise. The array
	// belongs to the caller, who frees it.
	n = 9;
	p = led_get_default_pattern(&empty->cdev, &n);
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(n, 0u);
	kfree(p);
	test_led *none = led("core-no-pattern");
	ASSERT_EQ(reg(none, "/led-plain"), 0);
	n = 9;
	EXPECT_EQ(led_get_default_pattern(&none->cdev, &n), nullptr);
	EXPECT_EQ(n, 9u);
	{
		// A failed allocation also gives null, so a caller cannot tell it from a node without a
		// pattern.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(led_get_default_pattern(&t->cdev, &n), nullptr);
	}
}

TEST_F(led_core, the_default_state_property)
{
	// OFF is also the answer where a node yields neither on nor keep, so there is no error for
	// callers to handle. The property is read from the node alone, with no LED registered.
	EXPECT_EQ(led_init_default_state_get(node("/led-plain")), LEDS_DEFSTATE_OFF);
	EXPECT_EQ(led_init_default_state_get(node("/state-on")), LEDS_DEFSTATE_ON);
	EXPECT_EQ(led_init_default_state_get(node("/state-keep")), LEDS_DEFSTATE_KEEP);
	EXPECT_EQ(led_init_default_state_get(node("/state-other")), LEDS_DEFSTATE_OFF);
}
