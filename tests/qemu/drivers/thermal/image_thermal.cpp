// Test image: a thermal zone from the board tree. A test sensor (its
// temperature set through its "test_temp" file) and a three-state test
// cooling device are registered for the tree's zone "board"; the program
// thermal_probe reads the zone's files, warms the sensor past the passive
// trip and cools it again, watching the cooling device follow one step per
// poll, then heats it past the critical trip. The power-off that follows
// ends in a test handler, which resets the board (the board has no
// power-off device).
#include "image_thread.h"
#include "image_user_prog.h"
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sysfs.h>
#include <zelvo/thermal.h>

IMAGE_USER_PROG_EXTERN(thermal_probe);

static int thermal_test_temp = 25000;
static unsigned long thermal_test_state;

static int thermal_test_get_temp(struct thermal_zone_device *, int *temp)
{
	*temp = READ_ONCE(thermal_test_temp);
	return 0;
}

static const struct thermal_zone_device_ops thermal_test_sensor_ops = {
	.bind = nullptr,
	.unbind = nullptr,
	.get_temp = thermal_test_get_temp,
	.set_trips = nullptr,
	.change_mode = nullptr,
	.set_trip_temp = nullptr,
	.set_trip_hyst = nullptr,
	.get_crit_temp = nullptr,
	.get_trend = nullptr,
	.hot = nullptr,
	.critical = nullptr,
};

// The sensor reads what was written here; the zone's polls pick it up.
static ssize_t test_temp_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	int temp;
	int ret = kstrtoint(buf, 10, &temp);

	if (ret)
		return ret;
	WRITE_ONCE(thermal_test_temp, temp);
	return (ssize_t)count;
}
static struct device_attribute dev_attr_test_temp = __ATTR(test_temp, 0200, nullptr, test_temp_store);

static int thermal_test_max_state(struct thermal_cooling_device *, unsigned long *state)
{
	*state = 2;
	return 0;
}
static int thermal_test_cur_state(struct thermal_cooling_device *, unsigned long *state)
{
	*state = thermal_test_state;
	return 0;
}
static int thermal_test_set_state(struct thermal_cooling_device *, unsigned long state)
{
	thermal_test_state = state;
	return 0;
}
static const struct thermal_cooling_device_ops thermal_test_cooling_ops = {
	.get_max_state = thermal_test_max_state,
	.get_cur_state = thermal_test_cur_state,
	.set_cur_state = thermal_test_set_state,
};

static int thermal_test_power_off(struct sys_off_data *)
{
	pr_info("thermal: power off\n");
	emergency_restart();
	return 0;
}

static int thermal_run(void)
{
	static const char *const argv[] = {"/bin/thermal_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"thermal_probe", IMAGE_USER_PROG_BYTES(thermal_probe), argv, envp};
	struct device_node *sensor_np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-thermal-sensor");
	struct device_node *cooling_np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-cooling");
	struct platform_device *pdev;
	struct thermal_cooling_device *cdev;
	struct thermal_zone_device *tz;
	int status = -1;

	if (!sensor_np || !cooling_np) {
		pr_info("test thermal: FAILED, no test nodes\n");
		return 0;
	}
	register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, thermal_test_power_off, nullptr);
	cdev = thermal_of_cooling_device_register(cooling_np, "test-cooling", nullptr, &thermal_test_cooling_ops);
	pdev = platform_device_register_simple("thermal-test-sensor", -1, nullptr, 0);
	if (IS_ERR(cdev) || IS_ERR(pdev)) {
		pr_info("test thermal: FAILED, registration\n");
		return 0;
	}
	pdev->dev.of_node = sensor_np;
	tz = devm_thermal_of_zone_register(&pdev->dev, 0, nullptr, &thermal_test_sensor_ops);
	if (IS_ERR(tz) || device_create_file(&pdev->dev, &dev_attr_test_temp)) {
		pr_info("test thermal: FAILED, zone %ld\n", PTR_ERR(tz));
		return 0;
	}
	pr_info("test thermal: zone %s, thermal_zone%d\n", tz->type, tz->id);
	pid_t pid;
	int err = image_user_prog_run(&prog, &pid, &status);
	// Reached only when the critical trip did not end the run.
	pr_info("test thermal: FAILED, thermal_probe %d, status %d\n", err, status);
	return 0;
}

static int thermal_tests(void)
{
	image_run_in_thread("thermal-test", thermal_run);
	return 0;
}
late_initcall(thermal_tests);
