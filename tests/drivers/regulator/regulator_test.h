// Shared fixture of the regulator framework's tests: the device model, the
// GPIO library and the framework started once per program (the dummy is
// regulator 0), a provider platform device for fake regulators, consumer
// devices with names, an optional device tree, and the kernel log.
#pragma once

#include <memory>
#include <string>

#include "drivers/of/of_test.h"
#include "drivers/gpio/gpio_test.h"
#include "sim/fake_gpio.h"
#include "sim/fake_regulator.h"
#include "support/kfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/irqflags.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/regulator/consumer.h>
#include <zelvo/regulator/driver.h>

#include "../../../drivers/regulator/core.h"

namespace regtest {

// A consumer: a device with a name and, optionally, a device-tree node.
struct consumer_device : gpiotest::test_device {
	explicit consumer_device(const char *name, struct device_node *np = nullptr) : test_device(name)
	{
		dev.of_node = np;
	}
};

class RegulatorTest : public ::testing::Test {
protected:
	static inline struct platform_device *provider;
	static inline struct device_driver bound = {.name = "fake-pmic"};
	KlogCapture log;
	oftest::Blob blob = oftest::load(DTB_SUPPLIES);

	static void SetUpTestSuite()
	{
		if (!devices_kset) {
			ktest_vfs_boot();
			device_model_init();
			ASSERT_EQ(software_node_init(), 0);
		}
		ktest_boot_irq();
		ktest_workers_boot();
		if (!provider) {
			ASSERT_EQ(gpio_core_start(), 0);
			ASSERT_EQ(regulator_framework_init(), 0);
			provider = platform_device_register_simple("fake-pmic", 0, nullptr, 0);
			ASSERT_FALSE(IS_ERR(provider));
			// Probed: supplies it provides may be used by others.
			provider->dev.driver = &bound;
		}
	}
	void SetUp() override
	{
		local_irq_enable();
		log.clear();
		fake_regulator::trace().clear();
	}
	void TearDown() override { oftest::reset_tree(); }

	bool logged(const std::string &s) const { return log.contains(s); }
	// The device tree of supplies.dts is populated: full constraints.
	void with_tree() { ASSERT_NE(oftest::unflatten_live(blob), nullptr); }
	static struct device_node *node(const char *path) { return oftest::node_at(path); }
	// Registers f under the provider, which the test expects to succeed.
	static void reg(fake_regulator &f) { ASSERT_EQ(f.reg(&provider->dev), 0) << f.name; }
	static struct regulator *get(struct device *dev, const char *id)
	{
		struct regulator *r = regulator_get(dev, id);
		EXPECT_FALSE(IS_ERR(r)) << id << ": " << PTR_ERR(r);
		return IS_ERR(r) ? nullptr : r;
	}
};

} // namespace regtest
