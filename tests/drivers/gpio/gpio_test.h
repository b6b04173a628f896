// Shared fixture of the GPIO library's tests: the library started once per
// program, fake chips on a test platform device, consumer devices with
// names, software nodes, and the kernel log.
#pragma once

#include <memory>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "sim/fake_gpio.h"
#include "sim/fake_pic.h"

#include <zelvo/bitops.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/gpio/machine.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/seq_file.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace gpiotest {

// A device that only has a name, a firmware node and managed resources.
struct test_device {
	struct device dev = {};

	explicit test_device(const char *name, struct fwnode_handle *fwnode = nullptr)
	{
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		EXPECT_EQ(dev_set_name(&dev, "%s", name), 0);
		dev.fwnode = fwnode;
	}
	~test_device() { devres_release_everything(&dev); }
};

inline bool flag(const struct gpio_desc *desc, unsigned int bit) { return test_bit(bit, &desc->flags); }

class GpioTest : public ::testing::Test {
protected:
	static inline struct platform_device *parent;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		// Chips are devices in sysfs and their firmware nodes have directories.
		if (!devices_kset) {
			ktest_vfs_boot();
			device_model_init();
			ASSERT_EQ(software_node_init(), 0);
		}
		ktest_boot_irq();
		if (!parent) {
			ASSERT_EQ(gpio_core_start(), 0);
			parent = platform_device_register_simple("fake-gpio", 0, nullptr, 0);
			ASSERT_FALSE(IS_ERR(parent));
			parent->dev.init_name = "fake-gpio.0";
		}
	}
	void SetUp() override { log.clear(); }
	bool logged(const std::string &s) const { return log.contains(s); }
	// A fake chip of n lines registered under the test platform device.
	std::unique_ptr<fake_gpio> chip(const char *label, unsigned int n, int base = -1)
	{
		auto f = std::make_unique<fake_gpio>(label, n);
		f->gc.base = base;
		f->gc.parent = &parent->dev;
		return f;
	}
	static std::string render()
	{
		static char buf[8192];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);

		EXPECT_EQ(seq_render(&m, &gpiolib_sops), 0);
		return std::string(buf, m.count);
	}
};

} // namespace gpiotest
