// Test image: real-time clocks from user mode. A "rtc-generic" platform
// device carries a test operation table: a software clock that starts at
// 2030-01-02T03:04:05 and counts the monotonic clock's seconds, with its
// alarm on a high-resolution timer and a parent that may wake the system.
// It is there before the generic driver's device-level start-up binds it,
// so it registers as the first clock free (rtc0, or rtc1 behind a CMOS
// clock). A kernel thread runs the usr/ programs: rtc_clock (the system
// clock set from rtc0, a sleep on the real-time alarm clock), and on a
// boot with a second clock rtc_node (the nodes, /proc and sysfs); their
// exit statuses are the verdict.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/platform_device.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/rtc.h>
#include <zelvo/err.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(rtc_clock);
IMAGE_USER_PROG_EXTERN(rtc_node);

// 2030-01-02T03:04:05 at boot.
static time64_t test_clock_base = 1893553445;
static struct platform_device *test_clock_pdev;
static struct hrtimer test_alarm_timer;
static time64_t test_alarm_secs;
static bool test_alarm_on;

static time64_t test_clock_now(void) { return test_clock_base + ktime_get() / NSEC_PER_SEC; }

static void test_alarm_arm(void)
{
	hrtimer_cancel(&test_alarm_timer);
	if (!test_alarm_on || test_alarm_secs <= test_clock_now())
		return;
	hrtimer_start(&test_alarm_timer, (ktime_t)(test_alarm_secs - test_clock_base) * NSEC_PER_SEC, HRTIMER_MODE_ABS);
}

static enum hrtimer_restart test_alarm_fired(struct hrtimer *timer)
{
	(void)timer;
	test_alarm_on = false;
	rtc_update_irq((struct rtc_device *)platform_get_drvdata(test_clock_pdev), 1, RTC_EVENT_IRQ | RTC_EVENT_ALARM);
	return HRTIMER_NORESTART;
}

static int test_read_time(struct device *dev, struct rtc_time *tm)
{
	(void)dev;
	rtc_time64_to_tm(test_clock_now(), tm);
	return 0;
}

static int test_set_time(struct device *dev, struct rtc_time *tm)
{
	(void)dev;
	test_clock_base = rtc_tm_to_time64(tm) - ktime_get() / NSEC_PER_SEC;
	test_alarm_arm();
	return 0;
}

static int test_read_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	(void)dev;
	rtc_time64_to_tm(test_alarm_secs, &alarm->time);
	alarm->enabled = test_alarm_on;
	return 0;
}

static int test_set_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	(void)dev;
	test_alarm_secs = rtc_tm_to_time64(&alarm->time);
	test_alarm_on = alarm->enabled;
	test_alarm_arm();
	return 0;
}

static int test_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	(void)dev;
	test_alarm_on = enabled;
	test_alarm_arm();
	return 0;
}

static const struct rtc_driver_ops test_clock_ops = {
	.ioctl = nullptr,
	.read_time = test_read_time,
	.set_time = test_set_time,
	.read_alarm = test_read_alarm,
	.set_alarm = test_set_alarm,
	.proc = nullptr,
	.alarm_irq_enable = test_alarm_irq_enable,
	.read_offset = nullptr,
	.set_offset = nullptr,
	.param_get = nullptr,
	.param_set = nullptr,
};

// Before the device level, where the generic driver takes the devices present.
static int test_clock_add(void)
{
	struct platform_device_desc desc = {};

	hrtimer_init(&test_alarm_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	test_alarm_timer.function = test_alarm_fired;
	desc.name = "rtc-generic";
	desc.id = PLATFORM_DEVID_NONE;
	desc.data = &test_clock_ops;
	desc.data_size = sizeof(test_clock_ops);
	test_clock_pdev = platform_device_register_full(&desc);
	if (IS_ERR(test_clock_pdev)) {
		pr_err("test rtc: no test clock (%ld)\n", PTR_ERR(test_clock_pdev));
		return 0;
	}
	device_init_wakeup(&test_clock_pdev->dev, true);
	return 0;
}
fs_initcall(test_clock_add);

static int run_prog(const char *name, const u8 *elf, const u8 *elf_end)
{
	char path[32] = "/bin/";
	const char *const argv[] = {path, nullptr};
	static const char *const envp[] = {nullptr};
	const struct image_user_prog prog = {name, elf, elf_end, argv, envp};
	pid_t pid;
	int status = -1;

	for (int i = 0; name[i] && i < 26; i++)
		path[5 + i] = name[i];
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test rtc: %s status %d\n", name, err ? err : status);
	return err ? err : status;
}

static int rtc_run(void)
{
	int failed = run_prog("rtc_clock", IMAGE_USER_PROG_BYTES(rtc_clock));
	struct rtc_device *second = rtc_class_open("rtc1");

	if (second) {
		rtc_class_close(second);
		failed |= run_prog("rtc_node", IMAGE_USER_PROG_BYTES(rtc_node));
	}
	pr_info("test rtc: %s\n", failed ? "FAILED" : "PASSED");
	return 0;
}

static int rtc_tests(void)
{
	image_run_in_thread("rtc-test", rtc_run);
	return 0;
}
late_initcall(rtc_tests);
