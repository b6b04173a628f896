// The step-wise governor: one step per evaluation by trend and throttle,
// clamped to the binding's limits, the passive count, and the largest
// target of all bindings applied to a cooling device.
#include <gtest/gtest.h>

#include "thermal_test.h"

using namespace thermaltest;

namespace {

// The sensor supplies temperature and trend, the fan holds the current state and records every
// state set in `sets`, and `ti` shows what the governor decided. A test calls start() once, then
// eval() for each further evaluation; before start() both `tz` and `ti` are null.
class step_wise : public ThermalTest {
protected:
	test_sensor &s = sensor();
	test_cdev fan{5};
	struct thermal_trip trips[2] = {{50000, 0, THERMAL_TRIP_PASSIVE, nullptr},
					{70000, 0, THERMAL_TRIP_ACTIVE, nullptr}};
	struct thermal_zone_device *tz = nullptr;
	struct thermal_instance *ti = nullptr;

	// The fan bound to trip `trip` between lower and upper, the zone enabled at
	// `temp`.
	void start(int temp, int trip = 0, unsigned long lower = 0, unsigned long upper = 3)
	{
		// With has_trend set, the zone takes its trend from s.trend, so a test can pair any trend
		// with any temperature.
		s.has_trend = true;
		s.temp = temp;
		tz = zone("step", s, trips, 2);
		ASSERT_NE(cooling(fan), nullptr);
		// The binding call takes upper before lower, the reverse of start()'s own parameters.
		ASSERT_EQ(thermal_zone_bind_cooling_device(tz, trip, fan.cdev, upper, lower, 0), 0);
		ti = get_thermal_instance(tz, fan.cdev, trip);
		ASSERT_NE(ti, nullptr);
		// Enabling runs the first evaluation, so the temperature and the binding must be in place
		// by now. Tests read the outcome straight after start().
		ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	}
	void eval(int temp, enum thermal_trend trend)
	{
		s.temp = temp;
		s.trend = trend;
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	}
};

TEST_F(step_wise, first_evaluation_below_the_trip_applies_zero)
{
	// A fan already running shows that the first evaluation really writes 0, although the instance
	// itself ends with no target.
	fan.cur = 2;
	start(40000);
	EXPECT_TRUE(ti->initialized);
	EXPECT_EQ(ti->target, THERMAL_NO_TARGET);
	EXPECT_EQ(fan.sets, (std::vector<unsigned long>{0}));
	EXPECT_EQ(tz->passive, 0);
}

TEST_F(step_wise, first_evaluation_at_the_trip_steps_up)
{
	fan.cur = 0;
	// Equality counts as reaching the trip: 50000 against 50000 throttles.
	start(50000, 0, 1, 3);
	EXPECT_EQ(ti->target, 1u) << "cur + 1, within [lower, upper]";
	EXPECT_EQ(fan.cur, 1u);
	EXPECT_EQ(tz->passive, 1);
}

TEST_F(step_wise, steps_by_trend_and_throttle)
{
	start(40000);
	// The rows form one sequence, each starting from the fan state the row before left. The
	// passive count stays 1 as long as the instance has a target, even at 0 and below the trip,
	// and falls only when the target is released.
	struct {
		int temp;
		enum thermal_trend trend;
		unsigned long target;
		int passive;
	} steps[] = {
		{55000, THERMAL_TREND_RAISING, 1, 1},
		{55000, THERMAL_TREND_STABLE, 1, 1}, // at or above: only raising steps up
		{56000, THERMAL_TREND_DROPPING, 1, 1},
		{57000, THERMAL_TREND_RAISING, 2, 1},
		{58000, THERMAL_TREND_RAISING, 3, 1},
		{59000, THERMAL_TREND_RAISING, 3, 1}, // cur at upper: kept
		{45000, THERMAL_TREND_RAISING, 3, 1}, // below: only dropping steps down
		{45000, THERMAL_TREND_STABLE, 3, 1},
		{44000, THERMAL_TREND_DROPPING, 2, 1},
		{43000, THERMAL_TREND_DROPPING, 1, 1},
		{42000, THERMAL_TREND_DROPPING, 0, 1},
		{41000, THERMAL_TREND_DROPPING, THERMAL_NO_TARGET, 0}, // at lower: no target
	};
	for (auto &st : steps) {
		eval(st.temp, st.trend);
		EXPECT_EQ(ti->target, st.target) << st.temp << " trend " << st.trend;
		// THERMAL_NO_TARGET is not a state to set; with no other binding the fan then gets 0.
		EXPECT_EQ(fan.cur, st.target == THERMAL_NO_TARGET ? 0 : st.target) << st.temp;
		EXPECT_EQ(tz->passive, st.passive) << st.temp;
	}
}

TEST_F(step_wise, unchanged_target_is_not_applied_again)
{
	start(40000);
	eval(55000, THERMAL_TREND_RAISING);
	eval(56000, THERMAL_TREND_RAISING);
	eval(57000, THERMAL_TREND_RAISING);
	eval(58000, THERMAL_TREND_RAISING);
	// The evaluation at 58000 already kept the target at 3, so the fan's record is complete before
	// the count is taken.
	size_t sets = fan.sets.size();
	eval(59000, THERMAL_TREND_RAISING);
	EXPECT_EQ(ti->target, 3u);
	EXPECT_EQ(fan.sets.size(), sets);
}

TEST_F(step_wise, lower_limit_holds_the_step_down)
{
	start(40000, 0, 2, 4);
	eval(55000, THERMAL_TREND_RAISING);
	EXPECT_EQ(ti->target, 2u) << "cur 0 + 1 clamped up to lower";
	// The step starts from the fan's current state, not from the last target: 3 - 1 gives 2, which
	// is still within the lower limit.
	fan.cur = 3;
	eval(45000, THERMAL_TREND_DROPPING);
	EXPECT_EQ(ti->target, 2u);
	// The target was 2 before and after, so it was not applied again and the fan still stands at
	// 3. It has to be put at the lower limit by hand for the next drop to release the target.
	fan.cur = 2;
	eval(44000, THERMAL_TREND_DROPPING);
	EXPECT_EQ(ti->target, THERMAL_NO_TARGET);
	EXPECT_EQ(tz->passive, 0);
}

TEST_F(step_wise, failed_state_read_still_clamps)
{
	// With the current state unreadable the exact step is left open; only the limits 1 and 3 must
	// hold.
	fan.cur_error = -EIO;
	start(55000, 0, 1, 3);
	EXPECT_GE(ti->target, 1u);
	EXPECT_LE(ti->target, 3u);
}

TEST_F(step_wise, active_trip_never_counts_as_passive)
{
	// 75000 also exceeds the passive trip at 50000, but the fan is bound only to the active one,
	// so the passive count stays 0. The two drops then go from 1 to 0 and from 0 to no target.
	start(75000, 1);
	EXPECT_EQ(ti->target, 1u);
	EXPECT_EQ(tz->passive, 0);
	eval(60000, THERMAL_TREND_DROPPING);
	eval(60000, THERMAL_TREND_DROPPING);
	EXPECT_EQ(ti->target, THERMAL_NO_TARGET);
	EXPECT_EQ(tz->passive, 0);
}

TEST_F(step_wise, trend_from_readings_without_get_trend)
{
	start(40000);
	// Switched off only after start(), so 40000 is already there as the earlier reading to compare
	// with.
	s.has_trend = false;
	s.temp = 55000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(thermal_zone_get_trend(tz, 0), THERMAL_TREND_RAISING);
	EXPECT_EQ(ti->target, 1u) << "55000 > 40000: raising";
	// The same reading twice is a stable trend, which keeps the target even above the trip.
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(thermal_zone_get_trend(tz, 0), THERMAL_TREND_STABLE);
	EXPECT_EQ(ti->target, 1u);
	s.temp = 45000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(thermal_zone_get_trend(tz, 0), THERMAL_TREND_DROPPING);
	EXPECT_EQ(ti->target, 0u);
}

TEST_F(step_wise, largest_target_of_two_zones_wins)
{
	start(40000);
	test_sensor &s2 = sensor();
	s2.has_trend = true;
	s2.temp = 40000;
	struct thermal_trip *t2 = keep({{30000, 0, THERMAL_TRIP_ACTIVE, nullptr}});
	struct thermal_zone_device *tz2 = zone("other", s2, t2, 1);
	ASSERT_EQ(thermal_zone_bind_cooling_device(tz2, 0, fan.cdev, 4, 0, 0), 0);
	ASSERT_EQ(thermal_zone_device_enable(tz2), 0);
	struct thermal_instance *ti2 = get_thermal_instance(tz2, fan.cdev, 0);
	s2.trend = THERMAL_TREND_RAISING;
	// Enabling already stepped the fan to 1, so three more rises reach the upper limit of 4.
	for (int i = 0; i < 3; i++)
		thermal_zone_device_update(tz2, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(ti2->target, 4u);
	EXPECT_EQ(fan.cur, 4u);
	// The first zone asks for 1: the fan stays at the other zone's 4.
	fan.cur = 0;
	// With the fan put back to 0 by hand, this zone's step is 0 + 1, and the 4 seen afterwards
	// must have been written anew.
	eval(55000, THERMAL_TREND_RAISING);
	EXPECT_EQ(ti->target, 1u);
	EXPECT_EQ(fan.cur, 4u);
	// The other lets go: the first zone's target is applied.
	fan.cur = 0;
	// At 20000 the second zone is below its trip of 30000. The fan has to stand at the lower limit
	// for it to let go at once; from 4 the drop would only step to 3.
	s2.temp = 20000;
	s2.trend = THERMAL_TREND_DROPPING;
	thermal_zone_device_update(tz2, THERMAL_EVENT_UNSPECIFIED);
	EXPECT_EQ(ti2->target, THERMAL_NO_TARGET);
	EXPECT_EQ(fan.cur, 1u);
}

} // namespace
