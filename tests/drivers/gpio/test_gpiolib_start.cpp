// The library's start-up: chips that registered before it are published
// then, bound to the stub driver on the bus "gpio".
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "sim/fake_gpio.h"


#include <zelvo/device.h>
#include <zelvo/gpio/driver.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace {

TEST(GpioStart, chips_registered_before_start_are_published_by_it)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	KlogCapture log;
	fake_gpio early("early", 8);

	ASSERT_EQ(gpiochip_add_data(&early.gc, nullptr), 0);
	struct gpio_device *gdev = early.gc.gpio_dev;
	EXPECT_FALSE(gdev->dev.kobj.state_in_sysfs) << "not visible before start-up";
	EXPECT_EQ(gdev->dev.driver, nullptr);

	ASSERT_EQ(gpio_core_start(), 0);
	EXPECT_TRUE(gdev->dev.kobj.state_in_sysfs);
	ASSERT_NE(gdev->dev.driver, nullptr);
	EXPECT_STREQ(gdev->dev.driver->name, "gpio_stub_drv");

	// Chips after start-up are published at once.
	fake_gpio late("late", 4);
	ASSERT_EQ(gpiochip_add_data(&late.gc, nullptr), 0);
	EXPECT_TRUE(late.gc.gpio_dev->dev.kobj.state_in_sysfs);
	EXPECT_EQ(late.gc.base, 520);

	// A second start finds its bus taken and says so.
	log.clear();
	EXPECT_EQ(gpio_core_start(), -EEXIST);
	EXPECT_TRUE(log.contains("gpiolib: could not register GPIO bus type")) << log.joined();

	gpiochip_remove(&late.gc);
	gpiochip_remove(&early.gc);
}

} // namespace
