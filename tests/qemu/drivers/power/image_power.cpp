// Test image: power supplies on the running system. A test battery
// "test-bat" (status charging, capacity 73, 25.3 degrees) whose node
// references the tree's "simple-battery" description, and a mains adapter
// "test-ac" (online) are registered, with an LED that follows the
// battery's "charging" trigger; the program power_probe then reads what
// user space sees of them.
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/leds.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/power_supply.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

// Registers a fixed battery and mains adapter under one platform device, then lets a user program
// judge the result. The late initcall hands power_run to a thread; it sets up the LED, then the
// battery, then the adapter, and runs power_probe only when all of them registered. Both supplies
// share one read callback, and their property lists decide which values each one offers. Failures
// are reported in the log alone, since power_run returns 0 on every path.
IMAGE_USER_PROG_EXTERN(power_probe);

static const enum power_supply_property test_bat_props[] = {
	POWER_SUPPLY_PROP_STATUS,
	POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_TEMP,
};
static const enum power_supply_property test_ac_props[] = {POWER_SUPPLY_PROP_ONLINE};

// Answers for both supplies without looking at which one asks, so the values are constants keyed
// by property. Temperature is in tenths of a degree: 253 stands for 25.3. A property outside the
// four cases gets -EINVAL and leaves val untouched.
static int test_supply_get(struct power_supply *, enum power_supply_property psp, union power_supply_propval *val)
{
	switch (psp) {
	case POWER_SUPPLY_PROP_STATUS:
		val->intval = POWER_SUPPLY_STATUS_CHARGING;
		return 0;
	case POWER_SUPPLY_PROP_CAPACITY:
		val->intval = 73;
		return 0;
	case POWER_SUPPLY_PROP_TEMP:
		val->intval = 253;
		return 0;
	case POWER_SUPPLY_PROP_ONLINE:
		val->intval = 1;
		return 0;
	default:
		return -EINVAL;
	}
}

// num_properties has to match the length of test_bat_props, as the array is passed as a bare
// pointer.
static const struct power_supply_desc test_bat_desc = {
	.name = "test-bat",
	.type = POWER_SUPPLY_TYPE_BATTERY,
	.usb_types = nullptr,
	.num_usb_types = 0,
	.properties = test_bat_props,
	.num_properties = 3,
	.get_property = test_supply_get,
	.set_property = nullptr,
	.property_is_writeable = nullptr,
	.external_power_changed = nullptr,
	.set_charged = nullptr,
	.no_thermal = false,
};

static const struct power_supply_desc test_ac_desc = {
	.name = "test-ac",
	.type = POWER_SUPPLY_TYPE_MAINS,
	.usb_types = nullptr,
	.num_usb_types = 0,
	.properties = test_ac_props,
	.num_properties = 1,
	.get_property = test_supply_get,
	.set_property = nullptr,
	.property_is_writeable = nullptr,
	.external_power_changed = nullptr,
	.set_charged = nullptr,
	.no_thermal = false,
};

// The LED only keeps what it is told: user space reads it back through the class.
static void test_led_set(struct led_classdev *, u32) {}

// Static because the LED stays registered after power_run returns.
static struct led_classdev test_charge_led;

static int power_run(void)
{
	static const char *const argv[] = {"/bin/power_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"power_probe", IMAGE_USER_PROG_BYTES(power_probe), argv, envp};
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-battery");
	struct platform_device *pdev = platform_device_register_simple("power-test", -1, nullptr, 0);
	struct power_supply_config cfg = {};
	struct power_supply *bat, *ac;
	int status = -1;
	pid_t pid;

	// The two failures look different: the node lookup yields null, the device registration an
	// error pointer.
	if (!np || IS_ERR(pdev)) {
		pr_info("test power: FAILED, no node or device\n");
		return 0;
	}
	test_charge_led.name = "test:green:charging";
	// This trigger belongs to the battery, which is registered further down, so the LED names it
	// before it exists.
	test_charge_led.default_trigger = "test-bat-charging";
	test_charge_led.set_brightness = test_led_set;
	if (led_classdev_register_ext(&pdev->dev, &test_charge_led, nullptr)) {
		pr_info("test power: FAILED, no LED\n");
		return 0;
	}
	// Only the battery gets the configuration with the node; the adapter is registered with none.
	cfg.of_node = np;
	bat = power_supply_register(&pdev->dev, &test_bat_desc, &cfg);
	ac = power_supply_register(&pdev->dev, &test_ac_desc, nullptr);
	if (IS_ERR(bat) || IS_ERR(ac)) {
		pr_info("test power: FAILED, register %ld %ld\n", PTR_ERR(bat), PTR_ERR(ac));
		return 0;
	}
	pr_info("test power: triggers %s %s\n", bat->charging_trig.name, ac->online_trig.name);
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test power: power_probe %d, status %d\n", err, status);
	// Passing needs both a successful launch and exit status 0; status starts at -1, so a run that
	// never fills it in cannot pass.
	pr_info("test power: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int power_tests(void)
{
	image_run_in_thread("power-test", power_run);
	return 0;
}
late_initcall(power_tests);
