// The library's start-up: chips that registered before it are published
// then, bound to the stub driver on the bus "gpio", with their character
// devices in the region "gpiochip"; the class "gpio" then gives every
// chip its entry.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/kdebugfs.h"
#include "sim/fake_gpio.h"
#include <arch/uaccess.h>


#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/debugfs.h>
#include <zelvo/device.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/kobject.h>
#include <zelvo/mount.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/kdev_t.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace {

// What the GPIO core stands on, once per program: each test may run first.
void boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
}

TEST(GpioStart, chips_registered_before_start_are_published_by_it)
{
	boot();
	KlogCapture log;
	fake_gpio early("early", 8);

	ASSERT_EQ(gpiochip_add_data(&early.gc, nullptr), 0);
	struct gpio_device *gdev = early.gc.gpio_dev;
	EXPECT_FALSE(gdev->dev.kobj.state_in_sysfs) << "not visible before start-up";
	EXPECT_EQ(gdev->dev.driver, nullptr);

	EXPECT_EQ(gdev->dev.devt, 0u) << "no character device yet";

	ASSERT_EQ(gpio_core_start(), 0);
	EXPECT_TRUE(gdev->dev.kobj.state_in_sysfs);
	ASSERT_NE(gdev->dev.driver, nullptr);
	EXPECT_STREQ(gdev->dev.driver->name, "gpio_stub_drv");
	// The region is reserved and the early chip's node numbered in it.
	ASSERT_NE(MAJOR(gpio_devt), 0u);
	EXPECT_EQ(MINOR(gpio_devt), 0u);
	EXPECT_EQ(gdev->dev.devt, MKDEV(MAJOR(gpio_devt), gdev->id));
	EXPECT_EQ(gdev->chrdev.dev, gdev->dev.devt);
	char devices[512] = {};
	struct seq_file m = {};
	m.buf = devices;
	m.size = sizeof(devices);
	chrdev_show(&m, (off_t)MAJOR(gpio_devt));
	char want[32];
	snprintf(want, sizeof(want), "%3u gpiochip\n", MAJOR(gpio_devt));
	EXPECT_EQ(std::string(devices, m.count), want);
	EXPECT_EQ(ksysfs_node("class/gpio"), nullptr) << "the class comes at its own level";

	// Chips after start-up are published at once.
	fake_gpio late("late", 4);
	ASSERT_EQ(gpiochip_add_data(&late.gc, nullptr), 0);
	EXPECT_TRUE(late.gc.gpio_dev->dev.kobj.state_in_sysfs);
	EXPECT_EQ(late.gc.base, 520);
	EXPECT_EQ(late.gc.gpio_dev->dev.devt, MKDEV(MAJOR(gpio_devt), late.gc.gpio_dev->id));

	// The class: entries for the chips there already, then for new ones.
	ASSERT_EQ(gpio_sysfs_start(), 0);
	EXPECT_EQ(ksysfs_read("class/gpio/gpiochip512/label"), "early\n");
	EXPECT_EQ(ksysfs_read("class/gpio/gpiochip520/ngpio"), "4\n");
	fake_gpio later("later", 2);
	ASSERT_EQ(gpiochip_add_data(&later.gc, nullptr), 0);
	EXPECT_EQ(ksysfs_read("class/gpio/gpiochip524/base"), "524\n");
	gpiochip_remove(&later.gc);
	EXPECT_EQ(ksysfs_node("class/gpio/gpiochip524"), nullptr);

	// A second start finds its bus taken and says so.
	log.clear();
	EXPECT_EQ(gpio_core_start(), -EEXIST);
	EXPECT_TRUE(log.contains("gpiolib: could not register GPIO bus type")) << log.joined();

	gpiochip_remove(&late.gc);
	gpiochip_remove(&early.gc);
}

TEST(GpioStart, the_debug_file_lists_the_chips)
{
	boot();
	host_user_reset();
	seq_file_init();
	ktest_debugfs_start();
	struct vfsmount *mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
	ASSERT_FALSE(IS_ERR(mnt));
	ASSERT_EQ(gpio_debugfs_start(), 0);
	fake_gpio chip("listed", 2);
	ASSERT_EQ(gpiochip_add_data(&chip.gc, nullptr), 0);

	struct dentry *d = debugfs_lookup("gpio", nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->d_inode->i_mode & 0777, 0444u);
	std::string text = ktest_debugfs_read(mnt, d);
	dput(d);
	ktest_vfs_settle();
	std::string want = std::string(dev_name(&chip.gc.gpio_dev->dev)) + ": GPIOs " + std::to_string(chip.gc.base) +
			   "-" + std::to_string(chip.gc.base + 1) + ", listed:\n";
	EXPECT_NE(text.find(want), std::string::npos) << text;
	gpiochip_remove(&chip.gc);
}

} // namespace
