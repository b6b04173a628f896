// Shared fixture of the power-supply tests: the device model, the thermal
// core and the class started once per program, test supply drivers (a
// battery with status, capacity and temperature; a mains adapter with
// online and scope; a writable charge type), LEDs that follow a supply's
// trigger and record what they were told, and the kernel log. Each test's
// supplies and LEDs are unregistered after it.
#pragma once

#include <deque>
#include <map>
#include <string>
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
#include <zelvo/leds.h>
#include <zelvo/power_supply.h>
#include <zelvo/property.h>
#include <zelvo/sprintf.h>

#include "../../../../drivers/power/supply/internal.h"
#include "../../../../drivers/thermal/thermal_core.h"

int leds_init(void);

namespace psytest {

// An LED following a trigger by name: every brightness and hardware blink it was asked for.
struct test_led {
	struct led_classdev cdev = {};
	std::vector<u32> writes;
	int blinks = 0;

	static test_led *of(struct led_classdev *c) { return container_of(c, test_led, cdev); }
	explicit test_led(const char *name, const char *trigger)
	{
		cdev.name = name;
		cdev.default_trigger = trigger;
		cdev.set_brightness = [](struct led_classdev *c, u32 v) { of(c)->writes.push_back(v); };
		cdev.set_blink = [](struct led_classdev *c, unsigned long *, unsigned long *) {
			of(c)->blinks++;
			return 0;
		};
	}
};

// A test driver: the values it reports, the errors it answers, what was written.
struct test_supply {
	struct power_supply_desc desc = {};
	std::vector<enum power_supply_property> props;
	std::map<int, int> values;
	std::map<int, int> errors;
	std::map<int, int> written;
	std::vector<int> writable;
	int external_changes = 0;
	struct power_supply *psy = nullptr;
	// What a property read from the driver's own callbacks saw, during registration.
	int seen_during_registration = 1;

	static test_supply *of(struct power_supply *psy) { return (test_supply *)power_supply_get_drvdata(psy); }

	test_supply(const char *name, enum power_supply_type type, std::vector<enum power_supply_property> p)
	    : props(std::move(p))
	{
		desc.name = name;
		desc.type = type;
		desc.properties = props.data();
		desc.num_properties = props.size();
		desc.get_property = [](struct power_supply *psy, enum power_supply_property psp,
				       union power_supply_propval *val) {
			test_supply *t = of(psy);
			if (!t)
				return -ENODEV;
			if (t->errors.count(psp))
				return t->errors[psp];
			val->intval = t->values[psp];
			return 0;
		};
		desc.set_property = [](struct power_supply *psy, enum power_supply_property psp,
				       const union power_supply_propval *val) {
			of(psy)->written[psp] = val->intval;
			of(psy)->values[psp] = val->intval;
			return 0;
		};
		desc.property_is_writeable = [](struct power_supply *psy, enum power_supply_property psp) {
			test_supply *t = of(psy);
			if (!t)
				return 0;
			if (t->seen_during_registration == 1 && !psy->initialized) {
				union power_supply_propval v;
				t->seen_during_registration =
					power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v);
			}
			for (int w : t->writable)
				if (w == psp)
					return 1;
			return 0;
		};
		desc.external_power_changed = [](struct power_supply *psy) {
			if (of(psy))
				of(psy)->external_changes++;
		};
	}
};

class PsyTest : public ::testing::Test {
protected:
	KlogCapture log;
	std::deque<test_supply> drivers_;
	std::vector<struct power_supply *> supplies;
	std::deque<test_led> leds_;
	struct device parent = {};

	static void SetUpTestSuite()
	{
		if (!devices_kset) {
			ktest_vfs_boot();
			device_model_init();
			ASSERT_EQ(software_node_init(), 0);
		}
		ktest_boot_irq();
		ktest_workers_boot();
		if (!thermal_class)
			ASSERT_EQ(thermal_init(), 0);
		if (!power_supply_class)
			ASSERT_EQ(power_supply_class_init(), 0);
		static bool leds_started;
		if (!leds_started)
			ASSERT_EQ(leds_init(), 0);
		leds_started = true;
	}
	void SetUp() override
	{
		local_irq_enable();
		device_initialize(&parent);
		parent.release = [](struct device *) {};
		ASSERT_EQ(dev_set_name(&parent, "psy-parent"), 0);
		log.clear();
	}
	void TearDown() override
	{
		for (auto it = supplies.rbegin(); it != supplies.rend(); ++it)
			power_supply_unregister(*it);
		for (auto &l : leds_)
			led_classdev_unregister(&l.cdev);
		settle();
		devres_release_everything(&parent);
		put_device(&parent);
	}
	static void settle()
	{
		for (int i = 0; i < 3; i++) {
			ktest_tick(2);
			ktest_run_tasks();
			ktest_run_work();
		}
	}
	test_supply &driver(const char *name, enum power_supply_type type, std::vector<enum power_supply_property> p)
	{
		return drivers_.emplace_back(name, type, std::move(p));
	}
	// Registers the driver's supply, which the test expects to succeed.
	struct power_supply *reg(test_supply &t, struct power_supply_config cfg = {})
	{
		cfg.drv_data = &t;
		t.psy = power_supply_register(&parent, &t.desc, &cfg);
		EXPECT_FALSE(IS_ERR(t.psy)) << t.desc.name << ": " << PTR_ERR(t.psy);
		if (IS_ERR(t.psy)) {
			t.psy = nullptr;
			return nullptr;
		}
		supplies.push_back(t.psy);
		return t.psy;
	}
	// An LED under the test's parent that follows the named trigger once both exist.
	test_led &follow(const char *trigger)
	{
		test_led &l = leds_.emplace_back(trigger, trigger);
		EXPECT_EQ(led_classdev_register_ext(&parent, &l.cdev, nullptr), 0) << trigger;
		return l;
	}
	void unreg(test_supply &t)
	{
		power_supply_unregister(t.psy);
		std::erase(supplies, t.psy);
	}
	static std::string read(const std::string &name, const char *file)
	{
		return ksysfs_read(("class/power_supply/" + name + "/" + file).c_str());
	}
	static ssize_t write(const std::string &name, const char *file, const char *text)
	{
		return ksysfs_write(("class/power_supply/" + name + "/" + file).c_str(), text);
	}
	bool logged(const std::string &s) const { return log.contains(s); }
};

} // namespace psytest
