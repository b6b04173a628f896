// Writes of any text to an LED's files: "brightness", "trigger" and the
// files of the timer, heartbeat and netdev triggers, on a registered test
// LED whose brightness operation records what it is given, with a network
// device "fz0" for the netdev trigger to follow.
//
// Input: steps of [selector, length n, n bytes of text]. The selector
// modulo 18 picks the file: 0 brightness, 1 trigger, 2 delay_on, 3
// delay_off, 4 invert, 5 device_name, 6 interval, 7-17 the netdev mode
// files in the order of their bits; selector / 18 modulo 5 first selects a
// trigger (1 none, 2 timer, 3 heartbeat, 4 netdev) or, 0, leaves it.
//
// Invariants: a write answers its length or a negative error number; a
// file of another trigger is absent; the brightness never exceeds the
// maximum; the timer's times read back as numbers, the heartbeat's invert
// as 0 or 1, the netdev name in at most 15 characters, its interval as a
// number of milliseconds, and "link" is never set beside a speed; nothing
// outlives the input (the LED ends without a trigger).
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "support/fake_netdev.h"

#include <zelvo/device.h>
#include <zelvo/leds.h>
#include <zelvo/platform_device.h>

void ktest_vfs_boot();
int leds_init(void);
int timer_trigger_start(void);
int heartbeat_trigger_start(void);
int default_on_trigger_start(void);
int netdev_trigger_start(void);

// The device the netdev trigger follows, kept for the program's life.
struct fake_netdev *fuzz_led_netdev;

namespace {

const char *const files[] = {"brightness", "trigger",	 "delay_on",	"delay_off",   "invert",    "device_name",
			     "interval",   "link",	 "link_10",	"link_100",    "link_1000", "link_2500",
			     "link_5000",  "link_10000", "half_duplex", "full_duplex", "tx",	    "rx"};
const char *const triggers[] = {nullptr, "none", "timer", "heartbeat", "netdev"};

struct led_classdev led;
u32 max_written;

void fuzz_led_set(struct led_classdev *cdev, u32 value)
{
	if (value > max_written)
		max_written = value;
}

std::string path_of(const char *file) { return std::string("class/leds/fuzz:led/") + file; }

ssize_t write_file(const char *file, const std::string &text)
{
	struct kernfs_node *kn = ksysfs_node(path_of(file).c_str());
	if (!kn)
		return -ENOENT;
	fuzz::Text copy(text);
	if (!strcmp(file, "trigger")) {
		auto *battr = (struct bin_attribute *)kn->priv;
		return battr->write(nullptr, &led.dev->kobj, battr, copy.str(), 0, text.size());
	}
	struct kobject *k = &led.dev->kobj;
	return k->ktype->sysfs_ops->store(k, (struct attribute *)kn->priv, copy.str(), text.size());
}

// Every digit up to the newline, and the newline.
bool is_number_line(const std::string &s)
{
	if (s.size() < 2 || s.back() != '\n')
		return false;
	for (size_t i = 0; i + 1 < s.size(); i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

void check_files()
{
	fuzz_check(led.brightness <= led.max_brightness && max_written <= led.max_brightness, "brightness %u",
		   led.brightness);
	const char *active = led.trigger ? led.trigger->name : "none";
	bool timer = !strcmp(active, "timer"), heartbeat = !strcmp(active, "heartbeat"),
	     netdev = !strcmp(active, "netdev");
	fuzz_check(!ksysfs_node(path_of("delay_on").c_str()) == !timer, "timer files with %s", active);
	fuzz_check(!ksysfs_node(path_of("invert").c_str()) == !heartbeat, "heartbeat file with %s", active);
	fuzz_check(!ksysfs_node(path_of("interval").c_str()) == !netdev, "netdev files with %s", active);
	if (timer) {
		fuzz_check(is_number_line(ksysfs_read(path_of("delay_on").c_str())));
		fuzz_check(is_number_line(ksysfs_read(path_of("delay_off").c_str())));
	}
	if (heartbeat) {
		std::string inv = ksysfs_read(path_of("invert").c_str());
		fuzz_check(inv == "0\n" || inv == "1\n", "invert %s", inv.c_str());
	}
	if (netdev) {
		std::string name = ksysfs_read(path_of("device_name").c_str());
		fuzz_check(name.size() <= 16 && name.back() == '\n', "device_name %zu bytes", name.size());
		fuzz_check(is_number_line(ksysfs_read(path_of("interval").c_str())));
		bool link = ksysfs_read(path_of("link").c_str()) == "1\n";
		for (const char *speed : {"link_10", "link_100", "link_1000", "link_2500", "link_5000", "link_10000"})
			fuzz_check(!(link && ksysfs_read(path_of(speed).c_str()) == "1\n"), "link with %s", speed);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	ktest_workers_boot();
	ktest_time_boot();
	device_model_init();
	fake_netdev_boot();
	if (leds_init() || timer_trigger_start() || heartbeat_trigger_start() || default_on_trigger_start() ||
	    netdev_trigger_start())
		abort();
	struct platform_device *pdev = platform_device_register_simple("fuzz-leds", -1, nullptr, 0);
	if (IS_ERR(pdev))
		abort();
	led.name = "fuzz:led";
	led.set_brightness = fuzz_led_set;
	if (led_classdev_register_ext(&pdev->dev, &led, nullptr))
		abort();
	fake_netdev_opts opts;
	opts.link_settings = true;
	fuzz_led_netdev = fake_netdev_create("fz0", opts);
	if (!fuzz_led_netdev || fake_netdev_open(fuzz_led_netdev))
		abort();
	// What a first pass through each trigger sets up once is not a leak of later ones.
	for (const char *t : {"timer", "heartbeat", "netdev", "none"})
		if (write_file("trigger", t) != (ssize_t)strlen(t))
			abort();
	// Workers a later input's waits would start are there already.
	ktest_idle_workers(4);
	ktest_run_tasks();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x2000)
		return 0;
	rcu_test_end_grace_period();
	ktest_run_tasks();
	fuzz::NoLeaks leaks;
	fuzz::Input in(data, size);
	size_t left;

	while (in.remaining(&left), left >= 2) {
		uint8_t sel = in.u8();
		size_t n = in.u8();
		std::string text;
		for (size_t i = 0; i < n && (in.remaining(&left), left); i++)
			text.push_back((char)in.u8());
		constexpr unsigned int nr_files = sizeof(files) / sizeof(files[0]);
		if (const char *t = triggers[sel / nr_files % 5])
			write_file("trigger", t);
		const char *file = files[sel % nr_files];
		ssize_t r = write_file(file, text);
		fuzz_check(r == (ssize_t)text.size() || (r < 0 && r >= -4095), "%s answered %zd for %zu bytes", file, r,
			   text.size());
		// The clock stands still: an idle worker it would retire is no leak of the input's.
		ktest_run_tasks();
		check_files();
	}
	write_file("trigger", "none");
	led_stop_software_blink(&led);
	ktest_run_tasks();
	fuzz_check(!led.trigger, "a trigger left");
	// Files a trigger took with it are freed after a grace period.
	rcu_test_end_grace_period();
	ktest_run_tasks();
	return 0;
}
