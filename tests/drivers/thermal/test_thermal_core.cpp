// The thermal core: zone and cooling-device registration, evaluation of
// trips, the alarm window, polling, bindings and the critical action.
#include <gtest/gtest.h>

#include "thermal_test.h"
#include "support/kwarn.h"

#include <zelvo/reboot.h>

using namespace thermaltest;

namespace {

// A zone with one passive trip at 50000 and a three-state fan bound to it.
struct bound_zone {
	test_sensor s;
	// Three states are numbered 0 to 2, so the fan's max_state is 2; the binding tests take their
	// limits from that.
	test_cdev fan{3};
	struct thermal_trip trips[1] = {{50000, 0, THERMAL_TRIP_PASSIVE, nullptr}};
	struct thermal_zone_device *tz = nullptr;
};

class thermal_core : public ThermalTest {
protected:
	// A deque leaves its elements where they are when one is added at the end. Registered zones
	// and cooling devices are given the addresses of the sensor, the trips and the fan, so a
	// vector that moved them would leave those pointers dangling.
	std::deque<bound_zone> bounds_;
	bound_zone &bound() { return bounds_.emplace_back(); }
};

// The arguments put the type before the hysteresis so that the latter can default to 0; the struct
// itself holds temperature, hysteresis and type in that order.
struct thermal_trip trip(int temp, enum thermal_trip_type type, int hyst = 0) { return {temp, hyst, type, nullptr}; }

TEST_F(thermal_core, zone_type_length_limit)
{
	test_sensor &s = sensor();
	// 19 characters fit the 20-byte buffer with its NUL; 20 do not.
	EXPECT_NE(zone("abcdefghijklmnopqrs", s, nullptr, 0), nullptr);
	// Registered without the fixture's zone() because the error code inside the returned pointer
	// is what is checked.
	struct thermal_zone_device *tz = thermal_zone_device_register_with_trips("abcdefghijklmnopqrst", nullptr, 0, 0,
										 &s, &s.ops, nullptr, 0, 0);
	EXPECT_EQ(PTR_ERR(tz), -EINVAL);
	EXPECT_TRUE(logged("thermal_sys: Thermal zone name (abcdefghijklmnopqrst) "
			   "too long, should be under 20 chars"));

	EXPECT_EQ(PTR_ERR(thermal_zone_device_register_with_trips("", nullptr, 0, 0, &s, &s.ops, nullptr, 0, 0)),
		  -EINVAL);
	EXPECT_TRUE(logged("thermal_sys: No thermal zone type defined"));
	EXPECT_EQ(PTR_ERR(thermal_zone_device_register_with_trips("noops", nullptr, 0, 0, &s, nullptr, nullptr, 0, 0)),
		  -EINVAL);
	EXPECT_TRUE(logged("thermal_sys: Thermal zone device ops not defined"));
	// A count of 1 and a mask of 1 fit each other, so only the null trip table can be the reason
	// for the refusal.
	EXPECT_EQ(PTR_ERR(thermal_zone_device_register_with_trips("notrips", nullptr, 1, 1, &s, &s.ops, nullptr, 0, 0)),
		  -EINVAL);
}

TEST_F(thermal_core, trip_count_and_mask_limits)
{
	test_sensor &s = sensor();
	// One entry more than the core accepts, so the case with 32 trips is refused for its count
	// while the table behind it is complete.
	struct thermal_trip *trips = keep(std::vector<struct thermal_trip>(32));
	for (int i = 0; i < 32; i++)
		trips[i] = trip(50000 + i, THERMAL_TRIP_ACTIVE);

	// 31 is the largest accepted count. Trip i is set to 50000 + i, so the last one, number 30,
	// reads 50030.
	struct thermal_zone_device *tz = zone("trips31", s, trips, 31);
	ASSERT_NE(tz, nullptr);
	EXPECT_EQ(read(zpath(tz, "trip_point_30_temp")), "50030\n");

	// Too many trips, a negative count, and two masks with a bit past the last trip: with 2 trips
	// only bits 0 and 1 may be set, so 0x4 (bit 2) is refused, and with no trips no bit may be set
	// at all.
	struct {
		int num_trips;
		int mask;
	} refused[] = {{32, 0}, {-1, 0}, {2, 0x4}, {0, 1}};
	for (auto &c : refused) {
		// Each case gives the same message, so the log is emptied first; otherwise the first
		// refusal would satisfy the check for the later ones.
		log.clear();
		tz = thermal_zone_device_register_with_trips("bad", trips, c.num_trips, c.mask, &s, &s.ops, nullptr, 0,
							     0);
		EXPECT_EQ(PTR_ERR(tz), -EINVAL) << c.num_trips << " " << c.mask;
		EXPECT_TRUE(logged("thermal_sys: Incorrect number of thermal trips"));
	}
	// The mask's last allowed bit.
	tz = thermal_zone_device_register_with_trips("mask", trips, 3, 0x4, &s, &s.ops, nullptr, 0, 0);
	ASSERT_FALSE(IS_ERR(tz));
	// This zone did not come from zone(), so it is put on the fixture's list by hand.
	zones.push_back(tz);
}

TEST_F(thermal_core, polling_delays_become_ticks)
{
	// A tick is 10 ms, and part of a tick rounds up: 15 ms gives 2. Delays above a second also go
	// to a whole second, down when less than a quarter second is left over: 1240 ms is 124 ticks
	// and becomes 100, 1250 ms is 125 ticks and becomes 200, 2760 ms is 276 ticks and becomes 300.
	struct {
		int ms;
		unsigned long ticks;
	} cases[] = {{0, 0}, {10, 1}, {15, 2}, {1000, 100}, {1001, 100}, {1240, 100}, {1250, 200}, {2760, 300}};
	for (auto &c : cases) {
		test_sensor &s = sensor();
		struct thermal_zone_device *tz = zone("delays", s, nullptr, 0, nullptr, c.ms, c.ms);
		ASSERT_NE(tz, nullptr);
		EXPECT_EQ(tz->polling_delay_jiffies, c.ticks) << c.ms;
		EXPECT_EQ(tz->passive_delay_jiffies, c.ticks) << c.ms;
		drop(tz);
	}
}

TEST_F(thermal_core, registration_prepares_the_zone)
{
	test_sensor &s = sensor();
	s.record_windows();
	struct thermal_trip *trips = keep({trip(50000, THERMAL_TRIP_PASSIVE)});
	struct thermal_zone_device *tz = zone("prepared", s, trips, 1);
	ASSERT_NE(tz, nullptr);
	EXPECT_EQ(tz->mode, THERMAL_DEVICE_DISABLED);
	EXPECT_EQ(tz->temperature, THERMAL_TEMP_INVALID);
	// The window starts open at both ends, from -INT_MAX to INT_MAX. This state marks that no
	// window has been sent yet, which matters for a window that lies within one trip (see
	// same_trip_window_is_sent_as_the_first).
	EXPECT_EQ(tz->prev_low_trip, -2147483647);
	EXPECT_EQ(tz->prev_high_trip, 2147483647);
	EXPECT_EQ(atomic_read(&tz->need_update), 0);
	EXPECT_EQ(s.reads, 0) << "a disabled zone is not read";
	EXPECT_EQ(tz->governor, &thermal_gov_step_wise);
	EXPECT_STREQ(dev_name(&tz->device), ("thermal_zone" + std::to_string(tz->id)).c_str());
	// Enabling evaluates the zone within the call, so the first read and the stored temperature
	// are there when it returns. 25000 is what a test_sensor reads until a test sets temp.
	EXPECT_EQ(thermal_zone_device_enable(tz), 0);
	EXPECT_EQ(s.reads, 1);
	EXPECT_EQ(tz->temperature, 25000);
}

TEST_F(thermal_core, trip_at_zero_is_never_evaluated)
{
	test_sensor &s = sensor();
	s.count_critical();
	struct thermal_trip *trips = keep({trip(0, THERMAL_TRIP_CRITICAL), trip(0, THERMAL_TRIP_HOT)});
	struct thermal_zone_device *tz = zone("zero", s, trips, 2);
	ASSERT_NE(tz, nullptr);
	// One bit for each trip whose temperature was 0 at registration: bits 0 and 1 give 0x3.
	EXPECT_EQ(tz->trips_disabled, 0x3u);
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	// Moved above the reading later: still left out.
	trips[0].temperature = 20000;
	trips[1].temperature = 20000;
	// The sensor reads 25000, above both new temperatures of 20000, so both actions would run here
	// if the bits were worked out again from the table. Writing to the table directly leaves
	// trips_disabled as registration set it.
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(s.critical_calls, 0);
	EXPECT_EQ(s.hot_calls, 0);
}

TEST_F(thermal_core, hot_and_critical_fire_at_or_above_a_positive_trip)
{
	// The comparison includes equality: 90000 fires at 90000 but not at 89999. The trip must also
	// be above zero, so -5000 stays quiet although both -1000 and 0 are higher, while 1 at a
	// reading of 1 is the smallest trip that fires.
	struct {
		int trip_temp;
		int reading;
		int fires;
	} cases[] = {
		{90000, 90000, 1}, {90000, 89999, 0}, {90000, 95000, 1}, {-5000, -1000, 0}, {-5000, 0, 0}, {1, 1, 1},
	};
	for (auto &c : cases) {
		for (auto type : {THERMAL_TRIP_CRITICAL, THERMAL_TRIP_HOT}) {
			test_sensor &s = sensor();
			// Counting callbacks take the place of the default critical action, which would start
			// a shutdown of the test process.
			s.count_critical();
			s.temp = c.reading;
			struct thermal_trip *trips = keep({trip(c.trip_temp, type)});
			struct thermal_zone_device *tz = zone("crit", s, trips, 1);
			ASSERT_NE(tz, nullptr);
			ASSERT_EQ(thermal_zone_device_enable(tz), 0);
			int calls = type == THERMAL_TRIP_CRITICAL ? s.critical_calls : s.hot_calls;
			EXPECT_EQ(calls, c.fires) << c.trip_temp << " at " << c.reading << " type " << type;
			// The sum shows that the action of the other type did not run in its place.
			EXPECT_EQ(s.critical_calls + s.hot_calls, c.fires);
			drop(tz);
		}
	}
}

TEST_F(thermal_core, hot_trip_without_action_does_nothing)
{
	// count_critical() is left out on purpose: the hot slot stays empty, and the critical slot is
	// left for registration to fill.
	test_sensor &s = sensor();
	s.temp = 95000;
	struct thermal_trip *trips = keep({trip(90000, THERMAL_TRIP_HOT)});
	struct thermal_zone_device *tz = zone("hot", s, trips, 1);
	ASSERT_NE(tz, nullptr);
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	EXPECT_FALSE(logged("critical temperature reached"));
	EXPECT_EQ(tz->ops->critical, thermal_zone_device_critical) << "registration fills the empty slot";
}

// Runs in the death test's child: two critical evaluations, then the work.
static void critical_twice(KlogCapture &log)
{
	static struct thermal_trip trips[] = {trip(90000, THERMAL_TRIP_CRITICAL)};
	static test_sensor s;
	s.temp = 90000;
	struct thermal_zone_device *tz =
		thermal_zone_device_register_with_trips("board", trips, 1, 1, &s, &s.ops, nullptr, 0, 0);
	// The reading equals the trip, so enabling already makes the first critical evaluation; the
	// update after it makes the second.
	thermal_zone_device_enable(tz);
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	size_t emerg = 0, protection = 0;
	for (auto &l : log.lines()) {
		// Level 0 is the emergency level. The text is searched for rather than compared whole, so
		// a prefix before the zone's name does not matter.
		if (l.level == 0 &&
		    l.text.find("board: critical temperature reached, shutting down") != std::string::npos)
			emerg++;
		if (l.text == "reboot: HARDWARE PROTECTION shutdown (Temperature too high)")
			protection++;
	}
	// Both counts go to stderr because that is the stream a gtest death test matches against. They
	// must be printed before the work runs, as the handler below ends the process.
	fprintf(stderr, "emerg %zu protection %zu\n", emerg, protection);
	// The power-off ends the child here, before the leak check of an exit.
	register_sys_off_handler(
		SYS_OFF_MODE_POWER_OFF, 0,
		[](struct sys_off_data *) {
			fprintf(stderr, "power off\n");
			_exit(0);
			// Never reached, but it gives the lambda the int result that the handler type needs.
			return 0;
		},
		nullptr);
	// The shutdown is carried out by queued work, not by the evaluation itself. Running work and
	// tasks in turn for several rounds lets one queue the other. When the power-off is reached the
	// handler exits with 0; when the rounds run out the child exits with 1 and the test fails.
	for (int i = 0; i < 5; i++) {
		ktest_run_work();
		ktest_run_tasks();
	}
	fprintf(stderr, "no power-off\n");
	exit(1);
}

TEST_F(thermal_core, default_critical_action_powers_off_once)
{
	// In this style gtest starts the test program anew for the child instead of going on from a
	// fork, so the child does not inherit threads or kernel state from tests that ran before.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Both evaluations log both messages, hence 2 and 2, yet a single power-off ends the child.
	// The middle of the pattern lets other output stand between the counts and the last line; the
	// failure text is spelled "power-off" and so cannot match it.
	EXPECT_EXIT(critical_twice(log), testing::ExitedWithCode(0), "emerg 2 protection 2\n(.|\n)*power off\n");
}

TEST_F(thermal_core, zone_lookup_by_name)
{
	test_sensor &a = sensor();
	test_sensor &b = sensor();
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("CPU")), -ENODEV);
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name(nullptr)), -EINVAL);
	struct thermal_zone_device *tz = zone("CPU", a, nullptr, 0);
	EXPECT_EQ(thermal_zone_get_zone_by_name("cpu"), tz);
	// A second zone whose name differs only in case is registered without complaint. The lookup
	// ignores case, so it now finds two zones and returns -EEXIST instead of picking one.
	zone("cpu", b, nullptr, 0);
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("Cpu")), -EEXIST);
}

TEST_F(thermal_core, read_errors)
{
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("errors", s, nullptr, 0);
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	// The sensor moves away from the stored 25000 before the failures start, so a stored value
	// that was wrongly refreshed would show as 30000.
	s.temp = 30000;
	// -EAGAIN means that no reading is ready yet, so it is skipped without a message, unlike the
	// -EIO (-5) below.
	s.read_error = -EAGAIN;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_FALSE(logged("failed to read out thermal zone"));
	s.read_error = -EIO;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_TRUE(logged("failed to read out thermal zone (-5)"));
	EXPECT_EQ(tz->temperature, 25000) << "a failed read keeps the last reading";

	int t = 0;
	EXPECT_EQ(thermal_zone_get_temp(tz, &t), -EIO);
	EXPECT_EQ(thermal_zone_get_temp(nullptr, &t), -EINVAL);
	EXPECT_EQ(thermal_zone_get_temp((struct thermal_zone_device *)ERR_PTR(-ENODEV), &t), -EINVAL);
	s.read_error = 0;
	// This call asks the sensor and not the zone: tz->temperature is still 25000 from the enable,
	// while the answer is 30000.
	EXPECT_EQ(thermal_zone_get_temp(tz, &t), 0);
	EXPECT_EQ(t, 30000);
}

TEST_F(thermal_core, zone_without_get_temp_warns_once)
{
	ktest_expect_warning("drivers/thermal/thermal_core.cpp:");
	test_sensor &s = sensor();
	s.ops.get_temp = nullptr;
	struct thermal_zone_device *tz = zone("noread", s, nullptr, 0);
	ASSERT_NE(tz, nullptr);
	// Taken after registration, so a warning given there is not counted. The check below is an
	// upper bound for the same reason: if the one-time warning has already been given, the two
	// updates add none.
	unsigned int warnings = ktest_warning_count();
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_LE(ktest_warning_count(), warnings + 1);
	int t;
	EXPECT_EQ(thermal_zone_get_temp(tz, &t), -EINVAL);
}

TEST_F(thermal_core, alarm_window)
{
	test_sensor &s = sensor();
	s.record_windows();
	// The last step reads 95000, above the critical trip at 90000, so the default action must be
	// replaced here.
	s.count_critical();
	// A trip's low end is its temperature less its hysteresis: 38000, 55000 and 90000 for these
	// three. The window runs from the highest low end strictly below the reading to the lowest
	// trip temperature strictly above it.
	struct thermal_trip *trips =
		keep({trip(40000, THERMAL_TRIP_ACTIVE, 2000), trip(60000, THERMAL_TRIP_PASSIVE, 5000),
		      trip(90000, THERMAL_TRIP_CRITICAL)});
	struct thermal_zone_device *tz = zone("window", s, trips, 3);
	s.temp = 50000;
	// Enabling at 50000 sends the first window, so the first step below already finds one entry
	// and adds none.
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	// At 58000 the ends would be 55000 and 60000, both from the passive trip, so the window sent
	// before stays. At 60000 that trip no longer lies above the reading and the critical one
	// bounds it at 90000. At 55000 its low end is not strictly below, so the low end falls back to
	// 38000. Above the last trip the high end is INT_MAX.
	struct {
		int temp;
		std::pair<int, int> window; // the last window sent
		size_t sent;
	} steps[] = {
		{50000, {38000, 60000}, 1},
		{51000, {38000, 60000}, 1}, // the same window is not sent again
		{58000, {38000, 60000}, 1}, // both ends from one trip: not after a first window
		{60000, {55000, 90000}, 2}, // at a trip: it bounds from below
		{70000, {55000, 90000}, 2},
		{55000, {38000, 60000}, 3}, // at a trip's low end: the trip below bounds it
		{95000, {90000, 2147483647}, 4},
	};
	for (auto &st : steps) {
		s.temp = st.temp;
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
		ASSERT_EQ(s.windows.size(), st.sent) << st.temp;
		EXPECT_EQ(s.windows.back(), st.window) << st.temp;
	}
}

TEST_F(thermal_core, alarm_window_ties_keep_the_first_trip)
{
	// In the first case both low ends are 50000 and the high end 55000 is the second trip's. Were
	// the low end credited to the second trip as well, the window would count as one trip's and
	// not be sent. In the second case the second trip gives the low end 55000, so the high end
	// must stay with the first for the same reason.
	struct {
		struct thermal_trip a, b;
		int temp;
		std::pair<int, int> window;
	} cases[] = {
		// Equal low ends: the first trip keeps the low end, so the window is not one trip's.
		{trip(60000, THERMAL_TRIP_ACTIVE, 10000),
		 trip(55000, THERMAL_TRIP_ACTIVE, 5000),
		 52000,
		 {50000, 55000}},
		// Equal temperatures: the first trip keeps the high end.
		{trip(60000, THERMAL_TRIP_ACTIVE, 0), trip(60000, THERMAL_TRIP_ACTIVE, 5000), 57000, {55000, 60000}},
	};
	for (auto &c : cases) {
		test_sensor &s = sensor();
		s.record_windows();
		struct thermal_trip *trips = keep({c.a, c.b});
		struct thermal_zone_device *tz = zone("ties", s, trips, 2);
		// Above both trips, so enabling sends a first window that is open at the top. Only after a
		// first window is one from a single trip held back, which is what makes the second entry
		// meaningful.
		s.temp = 70000;
		ASSERT_EQ(thermal_zone_device_enable(tz), 0);
		s.temp = c.temp;
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
		ASSERT_EQ(s.windows.size(), 2u) << c.temp;
		EXPECT_EQ(s.windows.back(), c.window) << c.temp;
		drop(tz);
	}
}

TEST_F(thermal_core, critical_trip_moved_to_zero_stops_firing)
{
	test_sensor &s = sensor();
	s.count_critical();
	s.temp = 10000;
	struct thermal_trip *trips = keep({trip(50000, THERMAL_TRIP_CRITICAL)});
	struct thermal_zone_device *tz = zone("tozero", s, trips, 1);
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	// The new values go in through a copy, so the zone's own table changes only by way of
	// thermal_zone_set_trip().
	struct thermal_trip t = trips[0];
	t.temperature = 0;
	// The caller holds the zone's lock around the change. The call evaluates the zone again before
	// it returns, so the count can be checked right after.
	mutex_lock(&tz->lock);
	EXPECT_EQ(thermal_zone_set_trip(tz, 0, &t), 0);
	mutex_unlock(&tz->lock);
	EXPECT_EQ(s.critical_calls, 0);
	// This trip was above zero at registration, so it was not put in trips_disabled and can come
	// back to life, unlike those in trip_at_zero_is_never_evaluated.
	t.temperature = 10000;
	mutex_lock(&tz->lock);
	EXPECT_EQ(thermal_zone_set_trip(tz, 0, &t), 0);
	mutex_unlock(&tz->lock);
	EXPECT_EQ(s.critical_calls, 1) << "at the reading it fires";
}

TEST_F(thermal_core, same_trip_window_is_sent_as_the_first)
{
	test_sensor &s = sensor();
	s.record_windows();
	struct thermal_trip *trips = keep({trip(60000, THERMAL_TRIP_PASSIVE, 5000)});
	struct thermal_zone_device *tz = zone("first", s, trips, 1);
	// The window 55000 to 60000 belongs to one trip, as in the 58000 step of alarm_window, but
	// nothing was sent before it, so it goes out.
	s.temp = 58000;
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	ASSERT_EQ(s.windows.size(), 1u);
	EXPECT_EQ(s.windows[0], std::make_pair(55000, 60000));

	// The zone uses the sensor's table itself, so a callback swapped after registration takes
	// effect. At 70000 the window differs from the last one, which is what makes the core call it;
	// -EIO shows as -5.
	s.ops.set_trips = [](struct thermal_zone_device *, int, int) { return -EIO; };
	s.temp = 70000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_TRUE(logged("Failed to set trips: -5"));
}

TEST_F(thermal_core, passive_polling_and_cancel)
{
	// The passive delay of 100 ms is 10 ticks, so 100 ticks bring about 10 reads, where the normal
	// delay of 1000 ms would bring one. In the second case the zone is passive too, and its
	// passive delay of 0 wins over the normal delay of 100 ms.
	struct {
		int passive_ms;
		int polling_ms;
		int reads_after_second;
	} cases[] = {
		{100, 1000, 10}, // passive delay while a passive binding holds a target
		{0, 100, 0}, // passive delay 0 cancels the poll
	};
	for (auto &c : cases) {
		bound_zone &z = bound();
		z.tz = zone("passive", z.s, z.trips, 1, nullptr, c.passive_ms, c.polling_ms);
		ASSERT_NE(cooling(z.fan), nullptr);
		ASSERT_EQ(thermal_zone_bind_cooling_device(z.tz, 0, z.fan.cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT,
							   THERMAL_WEIGHT_DEFAULT),
			  0);
		// 55000 is above the passive trip at 50000, so the evaluation on enabling gives the
		// binding a target and tz->passive becomes 1. The binding has to exist before that.
		z.s.temp = 55000;
		ASSERT_EQ(thermal_zone_device_enable(z.tz), 0);
		EXPECT_EQ(z.tz->passive, 1);
		int reads = z.s.reads;
		tick(100);
		EXPECT_NEAR(z.s.reads - reads, c.reads_after_second, 1) << c.passive_ms;
		drop(z.tz);
		thermal_cooling_device_unregister(z.fan.cdev);
		// The fan was unregistered by hand, so it must not stay on the fixture's list.
		cdevs.clear();
	}
}

TEST_F(thermal_core, normal_polling_and_driver_calls_only)
{
	test_sensor &polled = sensor();
	test_sensor &quiet = sensor();
	struct thermal_zone_device *a = zone("polled", polled, nullptr, 0, nullptr, 0, 200);
	struct thermal_zone_device *b = zone("quiet", quiet, nullptr, 0, nullptr, 0, 0);
	ASSERT_EQ(thermal_zone_device_enable(a), 0);
	ASSERT_EQ(thermal_zone_device_enable(b), 0);
	tick(100);
	// One read from enabling, then one every 20 ticks: 100 / 20 = 5. The margin of 1 allows for
	// where the last poll falls.
	EXPECT_NEAR(polled.reads, 1 + 5, 1);
	EXPECT_EQ(quiet.reads, 1) << "both delays 0: only the enable evaluated it";
	thermal_zone_device_update(b, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(quiet.reads, 2);
}

TEST_F(thermal_core, disable_stops_polling_enable_evaluates_at_once)
{
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("toggle", s, nullptr, 0, nullptr, 0, 100);
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	EXPECT_EQ(s.reads, 1);
	EXPECT_EQ(thermal_zone_device_disable(tz), 0);
	// 500 ticks would hold about 50 polls of 100 ms if polling went on.
	tick(500);
	EXPECT_EQ(s.reads, 1) << "the pending poll ran empty and was not re-armed";
	EXPECT_FALSE(delayed_work_pending(&tz->poll_queue));
	EXPECT_EQ(thermal_zone_device_enable(tz), 0);
	EXPECT_EQ(s.reads, 2);
	EXPECT_TRUE(delayed_work_pending(&tz->poll_queue));
	EXPECT_EQ(thermal_zone_device_enable(tz), 0) << "same mode: nothing";
	EXPECT_EQ(s.reads, 2);
}

TEST_F(thermal_core, mode_change_needs_a_registered_device)
{
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("unseen", s, nullptr, 0);
	// As between the device's removal and the zone's end.
	tz->device.kobj.state_in_sysfs = false;
	EXPECT_EQ(thermal_zone_device_enable(tz), -ENODEV);
	int t;
	EXPECT_EQ(thermal_zone_get_temp(tz, &t), -ENODEV);
	// Set back, since the zone is still registered and has to be taken down in the usual way.
	tz->device.kobj.state_in_sysfs = true;
	EXPECT_EQ(tz->mode, THERMAL_DEVICE_DISABLED);
	EXPECT_EQ(s.reads, 0);
}

TEST_F(thermal_core, change_mode_error_keeps_the_mode)
{
	test_sensor &s = sensor();
	// The driver is asked before the mode is stored, so its refusal reaches the caller and neither
	// the field nor the mode file changes.
	s.ops.change_mode = [](struct thermal_zone_device *, enum thermal_device_mode) { return -EPERM; };
	struct thermal_zone_device *tz = zone("locked", s, nullptr, 0);
	EXPECT_EQ(thermal_zone_device_enable(tz), -EPERM);
	EXPECT_EQ(tz->mode, THERMAL_DEVICE_DISABLED);
	EXPECT_EQ(read(zpath(tz, "mode")), "disabled\n");
}

TEST_F(thermal_core, binding_files_and_duplicates)
{
	bound_zone &z = bound();
	z.tz = zone("bind", z.s, z.trips, 1);
	ASSERT_NE(cooling(z.fan), nullptr);
	ASSERT_EQ(thermal_zone_bind_cooling_device(z.tz, 0, z.fan.cdev, 2, 1, 7), 0);
	// The zone is disabled, so the flag stays set and waits for the next evaluation. In an enabled
	// zone the update clears it, as bindings_made_on_either_side_evaluate_once shows.
	EXPECT_EQ(atomic_read(&z.tz->need_update), 1);
	EXPECT_EQ(read(zpath(z.tz, "cdev0_trip_point")), "0\n");
	EXPECT_EQ(read(zpath(z.tz, "cdev0_weight")), "7\n");
	EXPECT_EQ(read(zpath(z.tz, "cdev0/max_state")), "2\n") << "the link leads to the cooling device";

	EXPECT_EQ(thermal_zone_bind_cooling_device(z.tz, 0, z.fan.cdev, 2, 1, 7), -EEXIST);
	// A cooling device that was never registered is refused before anything is made.
	struct thermal_cooling_device stranger = {};
	// With a maximum of 2 the limits 2 and 1 are valid, so the refusal comes from the missing
	// registration alone.
	stranger.max_state = 2;
	EXPECT_EQ(thermal_zone_bind_cooling_device(z.tz, 0, &stranger, 2, 1, 7), -EINVAL);
	EXPECT_EQ(read(zpath(z.tz, "cdev1_trip_point")), "(none)");
	EXPECT_EQ(ksysfs_node(zpath(z.tz, "cdev1").c_str()), nullptr);

	EXPECT_EQ(thermal_zone_unbind_cooling_device(z.tz, 0, z.fan.cdev), 0);
	EXPECT_EQ(ksysfs_node(zpath(z.tz, "cdev0").c_str()), nullptr);
	EXPECT_EQ(read(zpath(z.tz, "cdev0_weight")), "(none)");
	EXPECT_EQ(thermal_zone_unbind_cooling_device(z.tz, 0, z.fan.cdev), -ENODEV);
}

TEST_F(thermal_core, binding_limits)
{
	bound_zone &z = bound();
	z.tz = zone("limits", z.s, z.trips, 1);
	ASSERT_NE(cooling(z.fan), nullptr);
	// The zone has trip 0 only, so 1 and -1 are out of range. A lower limit of 2 above an upper
	// limit of 1 is refused, and so is an upper limit of 3, past the fan's maximum of 2. Equal
	// limits are allowed.
	struct {
		int trip;
		unsigned long upper, lower;
		int result;
	} cases[] = {
		{1, 2, 0, -EINVAL}, {-1, 2, 0, -EINVAL}, {0, 1, 2, -EINVAL}, {0, 3, 0, -EINVAL}, {0, 2, 2, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(thermal_zone_bind_cooling_device(z.tz, c.trip, z.fan.cdev, c.upper, c.lower, 0), c.result)
			<< c.trip << " " << c.upper << " " << c.lower;
		// The binding that succeeds is undone, or the bind after the loop would get -EEXIST.
		if (!c.result)
			thermal_zone_unbind_cooling_device(z.tz, c.trip, z.fan.cdev);
	}
	// Without limits the binding spans the whole range, 0 to 2. upper_no_limit remembers that the
	// upper end was left open, which decides what happens when the maximum grows.
	ASSERT_EQ(thermal_zone_bind_cooling_device(z.tz, 0, z.fan.cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0), 0);
	struct thermal_instance *ti = get_thermal_instance(z.tz, z.fan.cdev, 0);
	ASSERT_NE(ti, nullptr);
	EXPECT_EQ(ti->lower, 0u);
	EXPECT_EQ(ti->upper, 2u);
	EXPECT_TRUE(ti->upper_no_limit);
	EXPECT_EQ(ti->target, THERMAL_NO_TARGET);
	EXPECT_EQ(get_thermal_instance(z.tz, z.fan.cdev, 1), nullptr);

	// The maximum grows: an open upper limit follows; it shrinks: upper,
	// lower and target follow it down.
	z.fan.max = 4;
	thermal_cooling_device_update(z.fan.cdev);
	EXPECT_EQ(ti->upper, 4u);
	// Both are set by hand above the coming maximum of 1, so that each has to be lowered by the
	// update.
	ti->lower = 3;
	ti->target = 4;
	z.fan.max = 1;
	thermal_cooling_device_update(z.fan.cdev);
	EXPECT_EQ(ti->upper, 1u);
	EXPECT_EQ(ti->lower, 1u);
	EXPECT_EQ(ti->target, 1u);
}

TEST_F(thermal_core, fixed_upper_limit_stays_below_a_growing_maximum)
{
	bound_zone &z = bound();
	z.tz = zone("fixed", z.s, z.trips, 1);
	ASSERT_NE(cooling(z.fan), nullptr);
	ASSERT_EQ(thermal_zone_bind_cooling_device(z.tz, 0, z.fan.cdev, 1, 0, 0), 0);
	struct thermal_instance *ti = get_thermal_instance(z.tz, z.fan.cdev, 0);
	z.fan.max = 5;
	thermal_cooling_device_update(z.fan.cdev);
	EXPECT_EQ(ti->upper, 1u);
	EXPECT_EQ(z.fan.cdev->max_state, 5u);
	// THERMAL_NO_TARGET is a mark and not a state, so lowering the target to the new maximum of 0
	// must leave it alone; a 0 here would turn "no request" into a request for state 0.
	ti->target = THERMAL_NO_TARGET;
	z.fan.max = 0;
	thermal_cooling_device_update(z.fan.cdev);
	EXPECT_EQ(ti->upper, 0u);
	EXPECT_EQ(ti->target, THERMAL_NO_TARGET) << "no target stays no target";
}

// A zone whose bind operation binds every cooling device to trip 0.
static int bind_all(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev)
{
	return thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0);
}
// The counterpart of bind_all, run when a cooling device is unregistered; without it the binding
// and its cdev0 link would outlive the device.
static int unbind_all(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev)
{
	return thermal_zone_unbind_cooling_device(tz, 0, cdev);
}

TEST_F(thermal_core, bindings_made_on_either_side_evaluate_once)
{
	bound_zone &z = bound();
	z.s.ops.bind = bind_all;
	z.s.ops.unbind = unbind_all;
	z.tz = zone("both", z.s, z.trips, 1);
	ASSERT_EQ(thermal_zone_device_enable(z.tz), 0);
	// Taken after enabling, so the difference below counts only the update caused by the cooling
	// device's arrival.
	int reads = z.s.reads;
	ASSERT_NE(cooling(z.fan), nullptr);
	EXPECT_NE(get_thermal_instance(z.tz, z.fan.cdev, 0), nullptr);
	EXPECT_EQ(z.s.reads, reads + 1) << "the new binding's update";
	EXPECT_EQ(atomic_read(&z.tz->need_update), 0);

	// The bind callback fails for another device: logged, registration goes on.
	test_cdev &other = cdev(2);
	z.s.ops.bind = [](struct thermal_zone_device *, struct thermal_cooling_device *) { return -EIO; };
	ASSERT_NE(cooling(other, "other"), nullptr);
	EXPECT_TRUE(logged("binding zone both with cdev other failed:-5"));

	thermal_cooling_device_unregister(z.fan.cdev);
	// Removed from the list for the fixture, as it is already unregistered.
	std::erase(cdevs, &z.fan);
	EXPECT_EQ(read(zpath(z.tz, "cdev0")), "(none)");
}

TEST_F(thermal_core, cooling_device_registration)
{
	test_cdev &fan = cdev(4);
	// A null type is accepted and becomes an empty string.
	struct thermal_cooling_device *c = cooling(fan, nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->type, "");
	EXPECT_EQ(c->max_state, 3u);
	EXPECT_EQ(read(cpath(c, "max_state")), "3\n");

	struct thermal_cooling_device_ops partial = fan.ops;
	partial.set_cur_state = nullptr;
	EXPECT_EQ(PTR_ERR(thermal_cooling_device_register("x", &fan, &partial)), -EINVAL);
	EXPECT_EQ(PTR_ERR(thermal_cooling_device_register("x", &fan, nullptr)), -EINVAL);
	test_cdev &broken = cdev(2);
	broken.ops.get_max_state = [](struct thermal_cooling_device *, unsigned long *) { return -EIO; };
	EXPECT_EQ(PTR_ERR(thermal_cooling_device_register("broken", &broken, &broken.ops)), -EIO);
	// A null device is accepted and ignored.
	thermal_cooling_device_unregister(nullptr);

	// An unregistered device's number is free again.
	EXPECT_STREQ(dev_name(&c->device), "cooling_device0");
	thermal_cooling_device_unregister(c);
	// The fan's pointer would otherwise still lead to the unregistered device.
	fan.cdev = nullptr;
	test_cdev &again = cdev(4);
	struct thermal_cooling_device *c2 = cooling(again);
	ASSERT_NE(c2, nullptr);
	EXPECT_STREQ(dev_name(&c2->device), "cooling_device0");
}

TEST_F(thermal_core, crit_temp)
{
	test_sensor &s = sensor();
	struct thermal_trip *trips = keep({trip(60000, THERMAL_TRIP_PASSIVE), trip(95000, THERMAL_TRIP_CRITICAL),
					   trip(99000, THERMAL_TRIP_CRITICAL)});
	struct thermal_zone_device *tz = zone("crittemp", s, trips, 3);
	int t = 0;
	EXPECT_EQ(thermal_zone_get_crit_temp(tz, &t), 0);
	// The first critical trip in table order is reported, not the highest one.
	EXPECT_EQ(t, 95000);
	test_sensor &n = sensor();
	struct thermal_trip *passive = keep({trip(60000, THERMAL_TRIP_PASSIVE)});
	EXPECT_EQ(thermal_zone_get_crit_temp(zone("nocrit", n, passive, 1), &t), -EINVAL);
	EXPECT_EQ(thermal_zone_get_crit_temp(zone("notrip", n, nullptr, 0), &t), -EINVAL);
}

TEST_F(thermal_core, governors)
{
	static struct thermal_governor other = {"Step_Wise", nullptr, nullptr, nullptr, {}};
	EXPECT_EQ(thermal_register_governor(&other), -EBUSY) << "names compare without case";
	EXPECT_EQ(thermal_register_governor(nullptr), -EINVAL);
	// A whole page on a page boundary, like the buffers sysfs hands to its show functions.
	static char buf[4096] __attribute__((aligned(4096)));
	// Nine letters, the space after each name and the newline: 11.
	EXPECT_EQ(thermal_list_governor_names(buf), 11);
	EXPECT_STREQ(buf, "step_wise \n");

	// A zone that names a governor not yet registered gets it when it comes.
	static int binds = 0;
	static struct thermal_governor later = {"later",
						[](struct thermal_zone_device *) { return binds++, 0; },
						nullptr,
						[](struct thermal_zone_device *, int) { return 0; },
						{}};
	struct thermal_zone_params tzp = {};
	snprintf(tzp.governor_name, sizeof(tzp.governor_name), "LATER");
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("waits", s, nullptr, 0, &tzp);
	// A governor name that is not known does not fail registration, and the default governor is
	// not put in its place.
	EXPECT_EQ(tz->governor, nullptr);
	EXPECT_EQ(read(zpath(tz, "policy")), "(null)\n");
	// One that names it too but was given a governor meanwhile keeps that.
	struct thermal_zone_device *given = zone("given", s, nullptr, 0, &tzp);
	char step_wise[] = "step_wise";
	ASSERT_EQ(thermal_zone_device_set_policy(given, step_wise), 0);
	EXPECT_EQ(thermal_register_governor(&later), 0);
	EXPECT_EQ(tz->governor, &later);
	EXPECT_EQ(given->governor, &thermal_gov_step_wise);
	// Only the waiting zone was bound; the one switched to step_wise was passed over.
	EXPECT_EQ(binds, 1);
	thermal_unregister_governor(&later);
	// The zone goes back to having no governor instead of falling back to the default.
	EXPECT_EQ(tz->governor, nullptr);
	EXPECT_EQ(thermal_default_governor, &thermal_gov_step_wise);
}

TEST_F(thermal_core, governor_bind_failure_fails_registration)
{
	static struct thermal_governor picky = {"picky",
						[](struct thermal_zone_device *) { return -ENOSPC; },
						nullptr,
						[](struct thermal_zone_device *, int) { return 0; },
						{}};
	// No zone names this governor yet, so nothing is bound and its registration succeeds.
	ASSERT_EQ(thermal_register_governor(&picky), 0);
	struct thermal_zone_params tzp = {};
	snprintf(tzp.governor_name, sizeof(tzp.governor_name), "picky");
	test_sensor &s = sensor();
	struct thermal_zone_device *tz =
		thermal_zone_device_register_with_trips("picky", nullptr, 0, 0, &s, &s.ops, &tzp, 0, 0);
	EXPECT_EQ(PTR_ERR(tz), -ENOSPC);
	// The failed registration leaves neither a name to look up nor a sysfs directory behind.
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("picky")), -ENODEV);
	EXPECT_EQ(ksysfs_node("class/thermal/thermal_zone0"), nullptr);

	// Switching to it fails too, and the old governor binds again.
	struct thermal_zone_device *ok = zone("switch", s, nullptr, 0);
	char name[] = "picky";
	EXPECT_EQ(thermal_zone_device_set_policy(ok, name), -ENOSPC);
	EXPECT_EQ(ok->governor, &thermal_gov_step_wise);
	// The governor list is shared by all tests in the process, so the entry is removed here.
	thermal_unregister_governor(&picky);
}

} // namespace
