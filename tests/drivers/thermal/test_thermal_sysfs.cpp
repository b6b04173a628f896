// The thermal class's files: zone files, mode, policy, parameters, trips,
// binding files and cooling-device files; and the trip access helpers.
#include <gtest/gtest.h>

#include "thermal_test.h"

using namespace thermaltest;

// The allocation that fails: the nth from now (counting from 1), 0 for none.
static int fail_nth_alloc;
extern "C++" void *__real__Z9__kmallocjj(size_t size, gfp_t flags) __asm__("__real__Z9__kmallocjj");
extern "C++" void *__wrap__Z9__kmallocjj(size_t size, gfp_t flags) __asm__("__wrap__Z9__kmallocjj");
void *__wrap__Z9__kmallocjj(size_t size, gfp_t flags)
{
	if (fail_nth_alloc > 0 && --fail_nth_alloc == 0)
		return nullptr;
	return __real__Z9__kmallocjj(size, flags);
}

namespace {

class thermal_sysfs : public ThermalTest {
protected:
	void TearDown() override
	{
		fail_nth_alloc = 0;
		ThermalTest::TearDown();
	}
};

TEST_F(thermal_sysfs, group_allocation_failures_leave_nothing)
{
	test_sensor &s = sensor();
	struct thermal_trip *trips =
		keep({{40000, 0, THERMAL_TRIP_ACTIVE, nullptr}, {60000, 0, THERMAL_TRIP_PASSIVE, nullptr}});
	// The group array, the pointer array and the three per-trip arrays.
	for (int nth = 1; nth <= 5; nth++) {
		struct thermal_zone_device *tz = (struct thermal_zone_device *)kzalloc(sizeof(*tz), GFP_KERNEL);
		tz->trips = trips;
		tz->num_trips = 2;
		tz->ops = &s.ops;
		unsigned long objects = ktest_slab_live_objects();
		fail_nth_alloc = nth;
		EXPECT_EQ(thermal_zone_create_device_groups(tz, 3), -ENOMEM) << nth;
		fail_nth_alloc = 0;
		EXPECT_EQ(ktest_slab_live_objects(), objects) << nth;
		EXPECT_EQ(tz->device.groups, nullptr) << nth;
		EXPECT_EQ(tz->trips_attribute_group.attrs, nullptr) << nth;
		kfree(tz);
	}
	// A registration that fails there returns the error and leaves no zone.
	fail_nth_alloc = 2;
	struct thermal_zone_device *tz =
		thermal_zone_device_register_with_trips("nomem", trips, 2, 3, &s, &s.ops, nullptr, 0, 0);
	fail_nth_alloc = 0;
	EXPECT_EQ(PTR_ERR(tz), -ENOMEM);
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("nomem")), -ENODEV);
}

TEST_F(thermal_sysfs, zone_files)
{
	test_sensor &s = sensor();
	struct thermal_zone_params tzp = {};
	tzp.sustainable_power = 2500;
	tzp.slope = 3;
	tzp.offset = -7;
	struct thermal_zone_device *tz = zone("board", s, nullptr, 0, &tzp);
	ASSERT_NE(tz, nullptr);
	EXPECT_EQ(read(zpath(tz, "type")), "board\n");
	EXPECT_EQ(read(zpath(tz, "temp")), "25000\n");
	EXPECT_EQ(read(zpath(tz, "policy")), "step_wise\n");
	EXPECT_EQ(read(zpath(tz, "available_policies")), "step_wise \n");
	EXPECT_EQ(read(zpath(tz, "mode")), "disabled\n");
	EXPECT_EQ(read(zpath(tz, "sustainable_power")), "2500\n");
	EXPECT_EQ(read(zpath(tz, "slope")), "3\n");
	EXPECT_EQ(read(zpath(tz, "offset")), "-7\n");
	EXPECT_EQ(thermal_zone_get_slope(tz), 3);
	EXPECT_EQ(thermal_zone_get_offset(tz), -7);

	// A busy sensor reads as no data.
	s.read_error = -EAGAIN;
	EXPECT_EQ(read(zpath(tz, "temp")), "error -61");
	s.read_error = -EIO;
	EXPECT_EQ(read(zpath(tz, "temp")), "error -5");

	// A trip-less zone has the zone and mode groups only.
	ASSERT_NE(tz->device.groups, nullptr);
	EXPECT_NE(tz->device.groups[0], nullptr);
	EXPECT_NE(tz->device.groups[1], nullptr);
	EXPECT_EQ(tz->device.groups[2], nullptr);
	EXPECT_EQ(read(zpath(tz, "trip_point_0_type")), "(none)");
}

TEST_F(thermal_sysfs, parameter_files)
{
	test_sensor &s = sensor();
	struct thermal_zone_params tzp = {};
	struct thermal_zone_device *tz = zone("params", s, nullptr, 0, &tzp);
	for (const char *f : {"k_po", "k_pu", "k_i", "k_d", "integral_cutoff", "slope", "offset"}) {
		EXPECT_EQ(write(zpath(tz, f), "-12\n"), 4) << f;
		EXPECT_EQ(read(zpath(tz, f)), "-12\n") << f;
		EXPECT_EQ(write(zpath(tz, f), "12x"), -EINVAL) << f;
		EXPECT_EQ(write(zpath(tz, f), "4294967296"), -EINVAL) << f;
	}
	EXPECT_EQ(write(zpath(tz, "sustainable_power"), "4294967295"), 10);
	EXPECT_EQ(read(zpath(tz, "sustainable_power")), "4294967295\n");
	EXPECT_EQ(write(zpath(tz, "sustainable_power"), "-1"), -EINVAL);
	EXPECT_EQ(thermal_zone_get_slope(tz), -12);
	EXPECT_EQ(thermal_zone_get_offset(tz), -12);
}

TEST_F(thermal_sysfs, zone_without_params)
{
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("noparams", s, nullptr, 0);
	for (const char *f :
	     {"sustainable_power", "k_po", "k_pu", "k_i", "k_d", "integral_cutoff", "slope", "offset"}) {
		EXPECT_EQ(read(zpath(tz, f)), "error -5") << f;
		EXPECT_EQ(write(zpath(tz, f), "1"), -EIO) << f;
	}
	EXPECT_EQ(read(zpath(tz, "type")), "noparams\n");
	EXPECT_EQ(read(zpath(tz, "temp")), "25000\n");
	EXPECT_EQ(read(zpath(tz, "policy")), "step_wise\n");
	EXPECT_EQ(write(zpath(tz, "mode"), "enabled"), 7);
	EXPECT_EQ(read(zpath(tz, "mode")), "enabled\n");
	EXPECT_EQ(thermal_zone_get_slope(tz), 1);
	EXPECT_EQ(thermal_zone_get_offset(tz), 0);
	EXPECT_EQ(thermal_zone_get_slope(nullptr), 1);
}

TEST_F(thermal_sysfs, mode_writes)
{
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("mode", s, nullptr, 0);
	struct {
		const char *text;
		ssize_t result;
		enum thermal_device_mode mode;
	} cases[] = {
		{"enabled-foo", 11, THERMAL_DEVICE_ENABLED},  {"enable", -EINVAL, THERMAL_DEVICE_ENABLED},
		{"disabledx\n", 10, THERMAL_DEVICE_DISABLED}, {"disable", -EINVAL, THERMAL_DEVICE_DISABLED},
		{"enabled\n", 8, THERMAL_DEVICE_ENABLED},
	};
	for (auto &c : cases) {
		EXPECT_EQ(write(zpath(tz, "mode"), c.text), c.result) << c.text;
		EXPECT_EQ(tz->mode, c.mode) << c.text;
	}
	s.ops.change_mode = [](struct thermal_zone_device *, enum thermal_device_mode) { return -EBUSY; };
	EXPECT_EQ(write(zpath(tz, "mode"), "disabled"), -EBUSY);
}

TEST_F(thermal_sysfs, policy_writes)
{
	test_sensor &s = sensor();
	struct thermal_zone_device *tz = zone("policy", s, nullptr, 0);
	EXPECT_EQ(write(zpath(tz, "policy"), "  STEP_WISE\n"), 12);
	EXPECT_EQ(write(zpath(tz, "policy"), "fair_share"), -EINVAL);
	// Cut to 19 characters before the lookup: the name still matches.
	EXPECT_EQ(write(zpath(tz, "policy"), "step_wise          x"), 20);
	EXPECT_EQ(read(zpath(tz, "policy")), "step_wise\n");
}

TEST_F(thermal_sysfs, trip_files)
{
	test_sensor &s = sensor();
	struct thermal_trip *trips = keep({{40000, 1000, THERMAL_TRIP_ACTIVE, nullptr},
					   {60000, 2000, THERMAL_TRIP_PASSIVE, nullptr},
					   {80000, 0, THERMAL_TRIP_HOT, nullptr},
					   {95000, 0, THERMAL_TRIP_CRITICAL, nullptr}});
	struct thermal_zone_device *tz = zone("trips", s, trips, 4);
	const char *types[] = {"active\n", "passive\n", "hot\n", "critical\n"};
	for (int i = 0; i < 4; i++) {
		std::string n = "trip_point_" + std::to_string(i);
		EXPECT_EQ(read(zpath(tz, (n + "_type").c_str())), types[i]);
		EXPECT_EQ(read(zpath(tz, (n + "_temp").c_str())), std::to_string(trips[i].temperature) + "\n");
		EXPECT_EQ(read(zpath(tz, (n + "_hyst").c_str())), std::to_string(trips[i].hysteresis) + "\n");
	}
	// All types, all temperatures, all hystereses.
	struct attribute **attrs = tz->trips_attribute_group.attrs;
	EXPECT_STREQ(attrs[0]->name, "trip_point_0_type");
	EXPECT_STREQ(attrs[3]->name, "trip_point_3_type");
	EXPECT_STREQ(attrs[4]->name, "trip_point_0_temp");
	EXPECT_STREQ(attrs[8]->name, "trip_point_0_hyst");
	EXPECT_STREQ(attrs[11]->name, "trip_point_3_hyst");
	EXPECT_EQ(attrs[12], nullptr);
	EXPECT_EQ(attrs[8]->mode, 0444) << "no set_trip_hyst: read-only";
	EXPECT_EQ(write(zpath(tz, "trip_point_0_hyst"), "5"), -EIO) << "no store";
	EXPECT_EQ(tz->device.groups[2], &tz->trips_attribute_group);

	trips[1].type = (enum thermal_trip_type)7;
	EXPECT_EQ(read(zpath(tz, "trip_point_1_type")), "unknown\n");
}

TEST_F(thermal_sysfs, hysteresis_write)
{
	test_sensor &s = sensor();
	static int hyst_calls, hyst_error;
	hyst_calls = 0;
	hyst_error = 0;
	s.ops.set_trip_hyst = [](struct thermal_zone_device *, int, int) { return hyst_calls++, hyst_error; };
	struct thermal_trip *trips = keep({{60000, 2000, THERMAL_TRIP_PASSIVE, nullptr}});
	struct thermal_zone_device *tz = zone("hyst", s, trips, 1);
	ASSERT_EQ(thermal_zone_device_enable(tz), 0);
	EXPECT_EQ(tz->trips_attribute_group.attrs[2]->mode, 0644);

	int reads = s.reads;
	EXPECT_EQ(write(zpath(tz, "trip_point_0_hyst"), "2000"), 4);
	EXPECT_EQ(hyst_calls, 0) << "unchanged: the driver is not called";
	EXPECT_EQ(s.reads, reads + 1) << "but the zone is evaluated";
	EXPECT_EQ(write(zpath(tz, "trip_point_0_hyst"), "3000\n"), 5);
	EXPECT_EQ(hyst_calls, 1);
	EXPECT_EQ(trips[0].hysteresis, 3000);
	EXPECT_EQ(write(zpath(tz, "trip_point_0_hyst"), "abc"), -EINVAL);
	hyst_error = -EIO;
	reads = s.reads;
	EXPECT_EQ(write(zpath(tz, "trip_point_0_hyst"), "4000"), -EIO);
	EXPECT_EQ(trips[0].hysteresis, 3000) << "a driver failure changes nothing";
	EXPECT_EQ(s.reads, reads);
}

TEST_F(thermal_sysfs, set_trip_checks)
{
	test_sensor &s = sensor();
	static int temp_calls;
	temp_calls = 0;
	s.ops.set_trip_temp = [](struct thermal_zone_device *, int, int) { return temp_calls++, 0; };
	struct thermal_trip *trips = keep({{60000, 2000, THERMAL_TRIP_PASSIVE, nullptr}});
	struct thermal_zone_device *tz = zone("settrip", s, trips, 1);
	struct thermal_trip t = {70000, 2000, THERMAL_TRIP_ACTIVE, nullptr};
	mutex_lock(&tz->lock);
	EXPECT_EQ(thermal_zone_set_trip(tz, 0, &t), -EINVAL) << "type differs";
	t.type = THERMAL_TRIP_PASSIVE;
	EXPECT_EQ(thermal_zone_set_trip(tz, 1, &t), -EINVAL);
	EXPECT_EQ(thermal_zone_set_trip(tz, -1, &t), -EINVAL);
	EXPECT_EQ(thermal_zone_set_trip(tz, 0, &t), 0);
	mutex_unlock(&tz->lock);
	EXPECT_EQ(temp_calls, 1);
	EXPECT_EQ(trips[0].temperature, 70000);
	// Only a changed temperature goes to the driver.
	t.hysteresis = 1000;
	mutex_lock(&tz->lock);
	EXPECT_EQ(thermal_zone_set_trip(tz, 0, &t), 0);
	mutex_unlock(&tz->lock);
	EXPECT_EQ(temp_calls, 1);
	EXPECT_EQ(trips[0].hysteresis, 1000);
	// Without the operation a new temperature is stored all the same.
	s.ops.set_trip_temp = nullptr;
	t.temperature = 65000;
	mutex_lock(&tz->lock);
	EXPECT_EQ(thermal_zone_set_trip(tz, 0, &t), 0);
	mutex_unlock(&tz->lock);
	EXPECT_EQ(trips[0].temperature, 65000);

	struct thermal_trip out;
	EXPECT_EQ(thermal_zone_get_trip(tz, 0, &out), 0);
	EXPECT_EQ(out.temperature, 65000);
	EXPECT_EQ(thermal_zone_get_trip(tz, 1, &out), -EINVAL);
	EXPECT_EQ(thermal_zone_get_trip(tz, -1, &out), -EINVAL);
	EXPECT_EQ(thermal_zone_get_trip(tz, 0, nullptr), -EINVAL);
	EXPECT_EQ(thermal_zone_trip_id(tz, &trips[0]), 0);
	EXPECT_EQ(thermal_zone_trip_id(tz, &trips[0] + 1), -ENODATA);
	EXPECT_EQ(thermal_zone_trip_id(tz, &out), -ENODATA);
	EXPECT_EQ(thermal_zone_get_num_trips(tz), 1);
}

TEST_F(thermal_sysfs, for_each_trip_stops_at_the_first_result)
{
	test_sensor &s = sensor();
	struct thermal_trip *trips = keep({{1000, 0, THERMAL_TRIP_ACTIVE, nullptr},
					   {2000, 0, THERMAL_TRIP_ACTIVE, nullptr},
					   {3000, 0, THERMAL_TRIP_ACTIVE, nullptr}});
	struct thermal_zone_device *tz = zone("each", s, trips, 3);
	std::vector<int> seen;
	auto cb = [](struct thermal_trip *t, void *d) {
		auto *v = (std::vector<int> *)d;
		v->push_back(t->temperature);
		return t->temperature == 2000 ? 9 : 0;
	};
	EXPECT_EQ(for_each_thermal_trip(tz, cb, &seen), 9);
	EXPECT_EQ(seen, (std::vector<int>{1000, 2000}));
	seen.clear();
	trips[1].temperature = 2500;
	EXPECT_EQ(for_each_thermal_trip(tz, cb, &seen), 0);
	EXPECT_EQ(seen.size(), 3u);
}

TEST_F(thermal_sysfs, binding_weight_file)
{
	test_sensor &s = sensor();
	test_cdev &fan = cdev(3);
	struct thermal_trip *trips = keep({{60000, 0, THERMAL_TRIP_ACTIVE, nullptr}});
	struct thermal_zone_device *tz = zone("weight", s, trips, 1);
	ASSERT_NE(cooling(fan), nullptr);
	ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 0, fan.cdev, 2, 0, 0), 0);
	struct {
		const char *text;
		ssize_t result;
		const char *shown;
	} cases[] = {{"0x10", 4, "16\n"}, {"010", 3, "8\n"}, {"-3\n", 3, "-3\n"}, {"12q", -EINVAL, "-3\n"}};
	for (auto &c : cases) {
		EXPECT_EQ(write(zpath(tz, "cdev0_weight"), c.text), c.result) << c.text;
		EXPECT_EQ(read(zpath(tz, "cdev0_weight")), c.shown) << c.text;
	}
	EXPECT_EQ(write(zpath(tz, "cdev0_weight"), "99999999999"), -ERANGE);
}

TEST_F(thermal_sysfs, cooling_device_files)
{
	test_cdev &fan = cdev(3);
	struct thermal_cooling_device *c = cooling(fan, "fan");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(read(cpath(c, "type")), "fan\n");
	EXPECT_EQ(read(cpath(c, "max_state")), "2\n");
	EXPECT_EQ(read(cpath(c, "cur_state")), "0\n");
	struct {
		const char *text;
		ssize_t result;
		unsigned long cur;
	} cases[] = {{"2", 1, 2}, {"0\n", 2, 0}, {"3", -EINVAL, 0}, {"-1", -EINVAL, 0}, {"x", -EINVAL, 0}};
	for (auto &k : cases) {
		EXPECT_EQ(write(cpath(c, "cur_state"), k.text), k.result) << k.text;
		EXPECT_EQ(fan.cur, k.cur) << k.text;
	}
	fan.cur = 1;
	EXPECT_EQ(read(cpath(c, "cur_state")), "1\n");
	fan.cur_error = -EIO;
	EXPECT_EQ(read(cpath(c, "cur_state")), "error -5");
	fan.ops.set_cur_state = [](struct thermal_cooling_device *, unsigned long) { return -EBUSY; };
	EXPECT_EQ(write(cpath(c, "cur_state"), "1"), -EBUSY);
}

} // namespace
