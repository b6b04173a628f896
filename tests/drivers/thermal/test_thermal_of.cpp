// Thermal zones from the device tree: the zone lookup by sensor, trips,
// delays and coefficients, cooling maps, and the device-managed release.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "thermal_test.h"
#include "support/kwarn.h"

using namespace thermaltest;

namespace {

// A sensor's device: its node is the sensor node; its managed resources go at
// the end.
struct sensor_device {
	struct device dev = {};
	explicit sensor_device(struct device_node *np)
	{
		device_initialize(&dev);
		// The device is a member of this C++ object and is not allocated on its own, so its
		// release has nothing to free.
		dev.release = [](struct device *) {};
		EXPECT_EQ(dev_set_name(&dev, "sensor"), 0);
		dev.of_node = np;
	}
	// Registrations made for this device are undone here. A test's local sensor_device therefore
	// ends its zone before the fixture's TearDown runs.
	~sensor_device() { devres_release_everything(&dev); }
};

class thermal_of : public ThermalTest {
protected:
	oftest::Blob blob = oftest::load(DTB_THERMAL_ZONES);
	// Base classes are constructed first, so the fixture's sensor() can already be called in this
	// initializer.
	test_sensor &s = sensor();

	void SetUp() override
	{
		ThermalTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	}
	void TearDown() override
	{
		// Zones and cooling devices go first because they may still refer to nodes; only then is
		// the tree reset.
		ThermalTest::TearDown();
		oftest::reset_tree();
	}
	static struct device_node *node(const char *path) { return oftest::node_at(path); }
	struct thermal_zone_device *reg(sensor_device &d, int id)
	{
		// The zone belongs to the device's managed resources and is not put on the fixture's list,
		// so d decides when it ends.
		return devm_thermal_of_zone_register(&d.dev, id, &s, &s.ops);
	}
};

TEST_F(thermal_of, zone_from_the_tree)
{
	sensor_device d(node("/sensor"));
	struct thermal_zone_device *tz = reg(d, 0);
	ASSERT_FALSE(IS_ERR(tz)) << PTR_ERR(tz);
	EXPECT_STREQ(tz->type, "board");
	// Unlike plain registration, which leaves a zone disabled, this one enables it.
	EXPECT_EQ(tz->mode, THERMAL_DEVICE_ENABLED);
	ASSERT_EQ(tz->num_trips, 2);
	EXPECT_EQ(tz->trips[0].temperature, 60000);
	EXPECT_EQ(tz->trips[0].hysteresis, 2000);
	EXPECT_EQ(tz->trips[0].type, THERMAL_TRIP_PASSIVE);
	EXPECT_EQ(tz->trips[1].type, THERMAL_TRIP_CRITICAL) << "type names compare without case";
	// 25 ticks of 10 ms are 250 ms, and 100 ticks are one second.
	EXPECT_EQ(tz->passive_delay_jiffies, 25u);
	EXPECT_EQ(tz->polling_delay_jiffies, 100u);
	ASSERT_NE(tz->tzp, nullptr);
	EXPECT_TRUE(tz->tzp->no_hwmon);
	EXPECT_EQ(tz->tzp->sustainable_power, 3000u);
	EXPECT_EQ(thermal_zone_get_slope(tz), 2);
	EXPECT_EQ(thermal_zone_get_offset(tz), -5);
	EXPECT_EQ(tz->governor, &thermal_gov_step_wise);
	EXPECT_NE(tz->ops, &s.ops) << "the driver's table is copied";
	// The bind operation is added to the copy alone; the driver's table keeps its empty slot and
	// can serve other zones.
	EXPECT_NE(tz->ops->bind, nullptr);
	EXPECT_EQ(s.ops.bind, nullptr);
	EXPECT_EQ(s.reads, 1) << "enabled: evaluated once";
	EXPECT_FALSE(logged("wrong trip type property"));
}

TEST_F(thermal_of, cooling_maps_bind_by_node)
{
	test_cdev &fan0 = cdev(3);
	test_cdev &fan1 = cdev(3);
	test_cdev &stray = cdev(3);
	ASSERT_NE(cooling(fan0, "fan0", node("/fan0")), nullptr);
	ASSERT_NE(cooling(fan1, "fan1", node("/fan1")), nullptr);
	// Without a node this device cannot match an entry in the cooling maps.
	ASSERT_NE(cooling(stray, "stray", nullptr), nullptr);
	sensor_device d(node("/sensor"));
	log.clear();
	struct thermal_zone_device *tz = reg(d, 0);
	ASSERT_FALSE(IS_ERR(tz));
	// fan1's entry has one cell: refused, while fan0's binds.
	EXPECT_TRUE(logged("thermal_sys: wrong reference to cooling device, missing limits"));
	EXPECT_FALSE(logged("Invalid cooling-device entry")) << "only the entries that are there";
	struct thermal_instance *ti = get_thermal_instance(tz, fan0.cdev, 0);
	ASSERT_NE(ti, nullptr);
	// Three states give a maximum of 2, so this binding covers the fan's whole range.
	EXPECT_EQ(ti->lower, 0u);
	EXPECT_EQ(ti->upper, 2u);
	EXPECT_EQ(ti->weight, 5);
	EXPECT_EQ(get_thermal_instance(tz, fan1.cdev, 0), nullptr);
	EXPECT_EQ(get_thermal_instance(tz, stray.cdev, 0), nullptr);

	// A cooling device that comes later binds through the same maps.
	thermal_cooling_device_unregister(fan0.cdev);
	std::erase(cdevs, &fan0);
	EXPECT_EQ(read(zpath(tz, "cdev0")), "(none)") << "unbound on unregistration";
	// A new device with the same node: the match is made by node, not by device pointer.
	test_cdev &again = cdev(3);
	ASSERT_NE(cooling(again, "fan0", node("/fan0")), nullptr);
	EXPECT_NE(get_thermal_instance(tz, again.cdev, 0), nullptr);
}

TEST_F(thermal_of, lookups)
{
	// An unknown id and a bad trip type both give -ENODEV, so only the log tells them apart. -75
	// in the last message is -EOVERFLOW, the code returned as well.
	struct {
		int id;
		long result;
		const char *message;
	} cases[] = {
		{99, -ENODEV, nullptr},
		{3, -ENODEV, "thermal_sys: wrong trip type property"},
		{4, -EINVAL, "thermal_sys: missing temperature property"},
		{6, -EOVERFLOW, "thermal_sys: wrongdelay: Couldn't get polling-delay: -75"},
	};
	for (auto &c : cases) {
		sensor_device d(node("/sensor"));
		log.clear();
		EXPECT_EQ(PTR_ERR(reg(d, c.id)), c.result) << c.id;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << c.id << ": " << log.joined();
		else
			EXPECT_EQ(log.joined(), "") << "an unknown sensor id is silent";
	}
	// The log is cleared at the start of each pass, so it still holds the messages of the last
	// case, id 6.
	EXPECT_TRUE(logged("thermal_sys: Failed to initialize monitoring delays from wrongdelay"));
}

TEST_F(thermal_of, trips_parse_errors_are_reported)
{
	sensor_device d(node("/sensor"));
	EXPECT_EQ(PTR_ERR(reg(d, 3)), -ENODEV);
	EXPECT_TRUE(logged("thermal_sys: Failed to parse trip points for sensor id=3"));
	// The trips are parsed before the zone is made known, so a parse error leaves nothing to look
	// up.
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("badtype")), -ENODEV);
}

TEST_F(thermal_of, zone_without_trips_or_delays)
{
	sensor_device d(node("/sensor"));
	struct thermal_zone_device *tz = reg(d, 1);
	// Missing trips are reported but do not stop the registration.
	ASSERT_FALSE(IS_ERR(tz));
	EXPECT_TRUE(logged("thermal_sys: No trip points found for sensor id=1"));
	EXPECT_EQ(tz->num_trips, 0);
	EXPECT_EQ(tz->polling_delay_jiffies, 0u);
	EXPECT_EQ(tz->passive_delay_jiffies, 0u);
	// Without coefficients the slope is 1 and the offset 0, which leaves a reading unchanged.
	EXPECT_EQ(thermal_zone_get_slope(tz), 1);
	EXPECT_EQ(thermal_zone_get_offset(tz), 0);
	// Without polling it is read only when its driver says so.
	int reads = s.reads;
	tick(300);
	EXPECT_EQ(s.reads, reads);
}

TEST_F(thermal_of, mask_covers_every_trip)
{
	sensor_device d(node("/sensor"));
	struct thermal_zone_device *tz = reg(d, 2);
	ASSERT_FALSE(IS_ERR(tz)) << PTR_ERR(tz);
	// 31 is the most the core takes; the mask needs bits 0 to 30 set for it.
	EXPECT_EQ(tz->num_trips, 31);
	EXPECT_EQ(tz->trips[30].temperature, 43000);
	EXPECT_EQ(read(zpath(tz, "trip_point_30_temp")), "43000\n");
}

TEST_F(thermal_of, map_without_cooling_devices)
{
	test_cdev &fan = cdev(2);
	ASSERT_NE(cooling(fan, "fan0", node("/fan0")), nullptr);
	sensor_device d(node("/sensor"));
	log.clear();
	struct thermal_zone_device *tz = reg(d, 5);
	ASSERT_FALSE(IS_ERR(tz));
	EXPECT_TRUE(logged("thermal_sys: Add a cooling_device property with at least one device"));
	// A failed binding is only logged, with -ENOENT as -2; the zone itself is registered.
	EXPECT_TRUE(logged("binding zone badmap with cdev fan0 failed:-2"));
}

TEST_F(thermal_of, cooling_map_errors)
{
	// Each zone fails at another step: no entries (-ENOENT, -2), a trip that is not the zone's own
	// (-ENXIO, -6), and no trips node to search (-EINVAL, -22).
	struct {
		int id;
		const char *messages[2];
	} cases[] = {
		{7,
		 {"thermal_sys: Add a cooling_device property with at least one device",
		  "binding zone emptymap with cdev fan0 failed:-2"}},
		{8, {"binding zone foreign with cdev fan0 failed:-6", nullptr}},
		{9, {"thermal_sys: Failed to find 'trips' node", "binding zone notrips with cdev fan0 failed:-22"}},
	};
	for (auto &c : cases) {
		test_cdev &fan = cdev(3);
		ASSERT_NE(cooling(fan, "fan0", node("/fan0")), nullptr);
		sensor_device d(node("/sensor"));
		log.clear();
		struct thermal_zone_device *tz = reg(d, c.id);
		ASSERT_FALSE(IS_ERR(tz)) << c.id;
		for (const char *m : c.messages)
			if (m)
				EXPECT_TRUE(logged(m)) << c.id << ": " << m << "\n" << log.joined();
		EXPECT_EQ(get_thermal_instance(tz, fan.cdev, 0), nullptr) << c.id;
		// The errors arise while the map is read, before a bind to the core is tried, so its own
		// failure message must be absent.
		EXPECT_FALSE(logged("Failed to bind")) << c.id;
		thermal_cooling_device_unregister(fan.cdev);
		// The next pass registers a new fan for the same node, so this one must be gone by then.
		std::erase(cdevs, &fan);
	}
}

TEST_F(thermal_of, managed_release_and_unregister)
{
	ktest_expect_warning("drivers/thermal/thermal_of.cpp:");
	struct thermal_zone_device *tz;
	{
		// The inner scope ends the device, and its managed release unregisters the zone without an
		// explicit call.
		sensor_device d(node("/sensor"));
		tz = reg(d, 0);
		ASSERT_FALSE(IS_ERR(tz));
		EXPECT_EQ(thermal_zone_get_zone_by_name("board"), tz);
	}
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("board")), -ENODEV);

	sensor_device d(node("/sensor"));
	tz = reg(d, 0);
	ASSERT_FALSE(IS_ERR(tz));
	devm_thermal_of_zone_unregister(&d.dev, tz);
	EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("board")), -ENODEV);
	// The first unregister took the device's entry for this zone away. The second finds none to
	// match the pointer, and that gives the one warning announced at the top.
	unsigned int warnings = ktest_warning_count();
	devm_thermal_of_zone_unregister(&d.dev, tz);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "no entry holds it any more";
}

TEST_F(thermal_of, zone_without_sensors_ends_every_lookup)
{
	oftest::Blob other = oftest::load(DTB_THERMAL_NOSENSOR);
	ASSERT_NE(oftest::unflatten_live(other), nullptr);
	sensor_device d(node("/sensor"));
	// The search stops with -EINVAL at a zone that lacks the sensor property instead of going on
	// to the next one, so the error reaches a sensor that may have nothing to do with that zone.
	EXPECT_EQ(PTR_ERR(reg(d, 0)), -EINVAL);
	EXPECT_TRUE(logged("thermal_sys: lost: missing thermal sensor"));
	EXPECT_TRUE(logged("thermal_sys: Failed to find thermal zone for sensor id=0"));
}

TEST_F(thermal_of, no_thermal_zones_node)
{
	oftest::Blob other = oftest::load(DTB_THERMAL_NONE);
	ASSERT_NE(oftest::unflatten_live(other), nullptr);
	sensor_device d(node("/sensor"));
	// The same quiet -ENODEV as for an unknown sensor id: a tree without thermal zones is not an
	// error worth a message.
	EXPECT_EQ(PTR_ERR(reg(d, 0)), -ENODEV);
	EXPECT_EQ(log.joined(), "");
}

} // namespace
