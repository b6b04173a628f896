/*
 * What the LED tests share: a test LED driver whose brightness operation
 * is non-sleeping or sleeping and records every value with the jiffy it
 * came at, with an optional hardware blink that accepts or refuses and an
 * optional read-back; triggers for the tests (plain, failing, with an
 * attribute); and a fixture that starts the device model, the workqueues,
 * the timers and the class "leds" once per program, expands the tests'
 * device tree, and reads and writes the LEDs' sysfs files as user space
 * would. Include after the system headers.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/of/of_test.h"
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include <zelvo/device.h>
#include <zelvo/jiffies.h>
#include <zelvo/leds.h>
#include <zelvo/module.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/workqueue.h>

int leds_init(void);

namespace ledtest {

enum class op { nosleep, sleeping, none };

struct test_led {
	struct led_classdev cdev {
	};
	// Every value the driver was asked to show, and the jiffy of each.
	std::vector<u32> writes;
	std::vector<unsigned long> at;
	// What the sleeping operation answers.
	int sleeping_result = 0;
	// Hardware blink: whether there is one, and what it answers (0 accepts).
	int blink_result = 0;
	std::vector<std::pair<unsigned long, unsigned long>> blinks;
	// The times an accepting hardware blink writes back (0: leaves them).
	unsigned long hw_on = 0, hw_off = 0;
	// What get_brightness answers.
	int hw_brightness = 0;
	bool in_atomic_write = false;

	u32 last() const { return writes.empty() ? 0xdeadu : writes.back(); }
};

inline test_led *test_led_of(struct led_classdev *cdev) { return container_of(cdev, test_led, cdev); }

inline void test_led_set(struct led_classdev *cdev, u32 value)
{
	test_led *t = test_led_of(cdev);
	t->writes.push_back(value);
	t->at.push_back((unsigned long)jiffies);
}
inline int test_led_set_sleeping(struct led_classdev *cdev, u32 value)
{
	test_led *t = test_led_of(cdev);
	t->writes.push_back(value);
	t->at.push_back((unsigned long)jiffies);
	return t->sleeping_result;
}
inline int test_led_blink(struct led_classdev *cdev, unsigned long *on, unsigned long *off)
{
	test_led *t = test_led_of(cdev);
	t->blinks.emplace_back(*on, *off);
	if (!t->blink_result) {
		if (t->hw_on)
			*on = t->hw_on;
		if (t->hw_off)
			*off = t->hw_off;
	}
	return t->blink_result;
}
inline int test_led_get(struct led_classdev *cdev) { return test_led_of(cdev)->hw_brightness; }

inline std::unique_ptr<test_led> make_led(const char *name, op kind = op::nosleep, bool blink = false)
{
	auto t = std::make_unique<test_led>();
	t->cdev.name = name;
	if (kind == op::nosleep)
		t->cdev.set_brightness = test_led_set;
	else if (kind == op::sleeping)
		t->cdev.set_brightness_sleeping = test_led_set_sleeping;
	if (blink)
		t->cdev.set_blink = test_led_blink;
	return t;
}

// Triggers for the tests: a plain one, one whose activation fails, one
// that counts its calls and has a file.
struct trigger_calls {
	int activate = 0, deactivate = 0;
	int activate_result = 0;
};
inline trigger_calls counted;
inline int counted_activate(struct led_classdev *)
{
	counted.activate++;
	return counted.activate_result;
}
inline void counted_deactivate(struct led_classdev *) { counted.deactivate++; }
inline ssize_t probe_show(struct device *, struct device_attribute *, char *buf) { return sprintf(buf, "probe\n"); }
inline struct device_attribute dev_attr_probe = {{"probe", 0444}, probe_show, nullptr};
inline struct attribute *probe_attrs[] = {&dev_attr_probe.attr, nullptr};
inline const struct attribute_group probe_group = {.attrs = probe_attrs};
inline const struct attribute_group *probe_groups[] = {&probe_group, nullptr};

struct leds_fixture : ::testing::Test {
	static inline oftest::Blob *blob;
	static inline struct platform_device *parent_pdev;
	std::vector<struct led_classdev *> registered;
	std::vector<std::unique_ptr<test_led>> leds;
	std::vector<struct led_trigger *> triggers;
	// The test's triggers: they outlive its registrations.
	std::vector<std::unique_ptr<struct led_trigger>> owned_triggers;

	struct led_trigger *plain_trigger(const char *name, const void *kind = nullptr)
	{
		owned_triggers.push_back(std::make_unique<struct led_trigger>());
		struct led_trigger *t = owned_triggers.back().get();
		*t = {};
		t->name = name;
		t->trigger_kind = kind;
		return t;
	}
	// One that counts its activations and deactivations and brings a file "probe".
	struct led_trigger *counted_trigger(const char *name)
	{
		struct led_trigger *t = plain_trigger(name);
		t->activate = counted_activate;
		t->deactivate = counted_deactivate;
		t->groups = probe_groups;
		return t;
	}

	static void SetUpTestSuite()
	{
		if (parent_pdev)
			return;
		ktest_vfs_boot();
		ktest_workers_boot();
		ktest_time_boot();
		ktest_tick(2);
		device_model_init();
		ASSERT_EQ(leds_init(), 0);
		blob = new oftest::Blob(oftest::load(DTB_LEDS));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		parent_pdev = platform_device_register_simple("led-board", -1, nullptr, 0);
		ASSERT_FALSE(IS_ERR(parent_pdev));
	}
	void SetUp() override { counted = {}; }
	void TearDown() override
	{
		for (auto *l : registered)
			led_classdev_unregister(l);
		for (auto *t : triggers)
			led_trigger_unregister(t);
		ktest_run_tasks();
		ktest_run_tasks();
	}
	static struct device *parent() { return &parent_pdev->dev; }
	static struct fwnode_handle *node(const char *path) { return of_fwnode_handle(oftest::node_at(path)); }

	test_led *led(const char *name, op kind = op::nosleep, bool blink = false)
	{
		leds.push_back(make_led(name, kind, blink));
		return leds.back().get();
	}
	// Registers under the test board, named by the node at path when given.
	int reg(test_led *t, const char *path = nullptr, const char *device_part = nullptr)
	{
		struct led_naming_data init = {};
		int err;
		if (path) {
			init.fw_node = node(path);
			init.device_part = device_part;
			err = led_classdev_register_ext(parent(), &t->cdev, &init);
		} else {
			err = led_classdev_register_ext(parent(), &t->cdev, nullptr);
		}
		if (!err)
			registered.push_back(&t->cdev);
		return err;
	}
	void unreg(test_led *t)
	{
		led_classdev_unregister(&t->cdev);
		registered.erase(std::remove(registered.begin(), registered.end(), &t->cdev), registered.end());
	}
	int add_trigger(struct led_trigger *t)
	{
		int err = led_trigger_register(t);
		if (!err)
			triggers.push_back(t);
		return err;
	}

	static std::string path(struct led_classdev *cdev, const char *file)
	{
		return std::string("class/leds/") + dev_name(cdev->dev) + "/" + file;
	}
	static std::string read(struct led_classdev *cdev, const char *file)
	{
		return ksysfs_read(path(cdev, file).c_str());
	}
	static ssize_t write(struct led_classdev *cdev, const char *file, const char *text)
	{
		return ksysfs_write(path(cdev, file).c_str(), text);
	}
	// The raw-byte "trigger" file: a read window and a write.
	static std::string read_trigger(struct led_classdev *cdev, loff_t off = 0, size_t count = 4096)
	{
		return ksysfs_read_bin(path(cdev, "trigger").c_str(), off, count);
	}
	static ssize_t write_trigger(struct led_classdev *cdev, const char *text)
	{
		struct kernfs_node *kn = ksysfs_node(path(cdev, "trigger").c_str());
		if (!kn)
			return -ENOENT;
		struct bin_attribute *battr = (struct bin_attribute *)kn->priv;
		std::string copy(text);
		return battr->write(nullptr, &cdev->dev->kobj, battr, copy.data(), 0, copy.size());
	}
	static bool has_file(struct led_classdev *cdev, const char *file)
	{
		return ksysfs_node(path(cdev, file).c_str()) != nullptr;
	}
};

} // namespace ledtest
