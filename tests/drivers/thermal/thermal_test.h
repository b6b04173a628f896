// Shared fixture of the thermal tests: the device model and the thermal
// core started once per program, a test sensor (a temperature, a trend, a
// recorder of alarm windows, failing reads) and a test cooling device of N
// states, and the kernel log. Each test's zones and cooling devices are
// unregistered after it.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/irqflags.h>
#include <zelvo/sprintf.h>
#include <zelvo/thermal.h>

#include "../../../drivers/thermal/thermal_core.h"

namespace thermaltest {

struct test_sensor {
	int temp = 25000;
	int read_error = 0;
	int reads = 0;
	bool has_trend = false;
	enum thermal_trend trend = THERMAL_TREND_STABLE;
	std::vector<std::pair<int, int>> windows;
	int hot_calls = 0;
	int critical_calls = 0;
	struct thermal_zone_device_ops ops = {};

	static test_sensor *of(struct thermal_zone_device *tz) { return (test_sensor *)thermal_zone_device_priv(tz); }

	test_sensor()
	{
		ops.get_temp = [](struct thermal_zone_device *tz, int *t) {
			test_sensor *s = of(tz);
			s->reads++;
			if (s->read_error)
				return s->read_error;
			*t = s->temp;
			return 0;
		};
		ops.get_trend = [](struct thermal_zone_device *tz, const struct thermal_trip *, enum thermal_trend *t) {
			test_sensor *s = of(tz);
			if (!s->has_trend)
				return -EINVAL;
			*t = s->trend;
			return 0;
		};
	}
	void record_windows()
	{
		ops.set_trips = [](struct thermal_zone_device *tz, int low, int high) {
			of(tz)->windows.emplace_back(low, high);
			return 0;
		};
	}
	void count_critical()
	{
		ops.critical = [](struct thermal_zone_device *tz) { of(tz)->critical_calls++; };
		ops.hot = [](struct thermal_zone_device *tz) { of(tz)->hot_calls++; };
	}
};

struct test_cdev {
	unsigned long max;
	unsigned long cur = 0;
	int cur_error = 0;
	std::vector<unsigned long> sets;
	struct thermal_cooling_device_ops ops = {};
	struct thermal_cooling_device *cdev = nullptr;

	static test_cdev *of(struct thermal_cooling_device *c) { return (test_cdev *)c->devdata; }

	explicit test_cdev(unsigned long states) : max(states - 1)
	{
		ops.get_max_state = [](struct thermal_cooling_device *c, unsigned long *s) {
			*s = of(c)->max;
			return 0;
		};
		ops.get_cur_state = [](struct thermal_cooling_device *c, unsigned long *s) {
			if (of(c)->cur_error)
				return of(c)->cur_error;
			*s = of(c)->cur;
			return 0;
		};
		ops.set_cur_state = [](struct thermal_cooling_device *c, unsigned long s) {
			of(c)->cur = s;
			of(c)->sets.push_back(s);
			return 0;
		};
	}
};

class ThermalTest : public ::testing::Test {
protected:
	KlogCapture log;
	// Sensors, cooling devices and trip arrays outlive the test body: the
	// zones that point at them are unregistered in TearDown.
	std::deque<test_sensor> sensors_;
	std::deque<test_cdev> cdevs_;
	std::deque<std::vector<struct thermal_trip>> trips_;
	std::vector<struct thermal_zone_device *> zones;
	std::vector<test_cdev *> cdevs;

	test_sensor &sensor() { return sensors_.emplace_back(); }
	test_cdev &cdev(unsigned long states) { return cdevs_.emplace_back(states); }
	struct thermal_trip *keep(std::vector<struct thermal_trip> t)
	{
		return trips_.emplace_back(std::move(t)).data();
	}

	static void SetUpTestSuite()
	{
		if (!devices_kset) {
			ktest_vfs_boot();
			device_model_init();
		}
		ktest_boot_irq();
		ktest_workers_boot();
		if (!thermal_class)
			ASSERT_EQ(thermal_init(), 0);
	}
	void SetUp() override
	{
		local_irq_enable();
		log.clear();
	}
	void TearDown() override
	{
		for (auto *tz : zones)
			thermal_zone_device_unregister(tz);
		for (auto *c : cdevs)
			thermal_cooling_device_unregister(c->cdev);
		ktest_run_work();
	}

	// A zone the test expects to register; unregistered after the test.
	struct thermal_zone_device *zone(const char *type, test_sensor &s, struct thermal_trip *trips, int n,
					 const struct thermal_zone_params *tzp = nullptr, int passive = 0,
					 int polling = 0)
	{
		struct thermal_zone_device *tz = thermal_zone_device_register_with_trips(
			type, trips, n, n >= 32 ? -1 : (int)((1ULL << n) - 1), &s, &s.ops, tzp, passive, polling);
		EXPECT_FALSE(IS_ERR(tz)) << type << ": " << PTR_ERR(tz);
		if (IS_ERR(tz))
			return nullptr;
		zones.push_back(tz);
		return tz;
	}
	struct thermal_cooling_device *cooling(test_cdev &c, const char *type = "test-fan",
					       struct device_node *np = nullptr)
	{
		c.cdev = thermal_of_cooling_device_register(np, type, &c, &c.ops);
		EXPECT_FALSE(IS_ERR(c.cdev)) << PTR_ERR(c.cdev);
		if (IS_ERR(c.cdev)) {
			c.cdev = nullptr;
			return nullptr;
		}
		cdevs.push_back(&c);
		return c.cdev;
	}
	// Drops a zone before the test ends.
	void drop(struct thermal_zone_device *tz)
	{
		thermal_zone_device_unregister(tz);
		std::erase(zones, tz);
	}
	static std::string zpath(struct thermal_zone_device *tz, const char *file)
	{
		return "class/thermal/thermal_zone" + std::to_string(tz->id) + "/" + file;
	}
	static std::string cpath(struct thermal_cooling_device *c, const char *file)
	{
		return "class/thermal/cooling_device" + std::to_string(c->id) + "/" + file;
	}
	static std::string read(const std::string &p) { return ksysfs_read(p.c_str()); }
	static ssize_t write(const std::string &p, const char *text) { return ksysfs_write(p.c_str(), text); }
	bool logged(const std::string &s) const { return log.contains(s); }
	// Tick by tick, each poll that falls due runs before the next tick.
	static void tick(unsigned long ticks)
	{
		for (unsigned long i = 0; i < ticks; i++) {
			ktest_tick(1);
			ktest_run_tasks();
			ktest_run_work();
		}
	}
};

} // namespace thermaltest
