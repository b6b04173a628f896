// Device-tree GPIO bindings on a dtc-made tree: property names and their
// order, the quirks of old bindings, counting, hogs at chip registration,
// and the "gpio-export" driver.
#include "drivers/of/of_test.h"
#include "gpio_test.h"
#include "support/ksysfs.h"
#include "support/kwarn.h"

#include <zelvo/of_platform.h>

using namespace gpiotest;
using namespace oftest;

namespace {

// Runs device-tree lookups, hogs and exports against two fake chips tied to controller nodes, one
// of 32 lines and one of 8. The tree and the sysfs class are set up once and shared, while the
// chips are registered anew around each test. Registration already applies the hogs, so a test
// starts with some lines taken and with the messages about them in the log.
class GpioOf : public GpioTest {
protected:
	// Allocated once and not deleted, so it remains for as long as the tree unflattened from it is
	// in use.
	static inline Blob *blob;
	std::unique_ptr<fake_gpio> f, wide;

	static void SetUpTestSuite()
	{
		GpioTest::SetUpTestSuite();
		// Suite set-up can run again in one process when tests are repeated, but the class and the
		// tree must be started only once.
		static bool started;
		if (!started) {
			ASSERT_EQ(gpio_sysfs_start(), 0);
			blob = new Blob(load(DTB_GPIO_OF));
			ASSERT_NE(unflatten_live(*blob), nullptr);
			started = true;
		}
	}
	void SetUp() override
	{
		GpioTest::SetUp();
		f = on_node("/gpio@1000", 32);
		wide = on_node("/gpio@2000", 8);
	}
	void TearDown() override
	{
		gpiochip_remove(&wide->gc);
		gpiochip_remove(&f->gc);
	}
	std::unique_ptr<fake_gpio> on_node(const char *path, unsigned int n)
	{
		auto c = std::make_unique<fake_gpio>(path, n);
		// The node must be attached before registration, which reads the hogs from it.
		c->gc.fwnode = of_fwnode_handle(node_at(path));
		EXPECT_EQ(gpiochip_add_data(&c->gc, nullptr), 0) << path;
		return c;
	}
	// Folds a result into one number, the line offset or the negative error, so one table column
	// can hold both. A null pointer would give 0, which no case expects.
	int hw(struct gpio_desc *d) { return IS_ERR_OR_NULL(d) ? (int)PTR_ERR(d) : (int)gpiod_hwnum(d); }
};

TEST_F(GpioOf, lookups_find_the_line_and_its_flags)
{
	ktest_expect_warning("drivers/gpio/gpiolib-of.cpp:");
	struct {
		const char *node;
		const char *con_id;
		unsigned int idx;
		// Expected offset on the chip, or a negative error, in which case lflags is not compared.
		int offset;
		unsigned long lflags;
	} cases[] = {
		{"/consumer", "reset", 0, 1, 0},
		{"/consumer", "enable", 0, 13, GPIO_LOOKUP_ACTIVE_LOW},
		{"/consumer", "pull", 0, 14, GPIO_LOOKUP_OPEN_DRAIN | GPIO_LOOKUP_PULL_DOWN},
		{"/consumer", "reset", 1, -ENOENT, 0},
		{"/consumer", "missing", 0, -ENOENT, 0},
		{"/consumer", "wide", 0, -EINVAL, 0},
		{"/consumer", "late", 0, -EPROBE_DEFER, 0},
		{"/spi", "cs", 0, 7, 0},
		{"/spi", "cs", 1, 8, GPIO_LOOKUP_ACTIVE_LOW},
		{"/regulator", nullptr, 0, 9, GPIO_LOOKUP_OPEN_DRAIN},
		{"/display", "reset", 0, 6, GPIO_LOOKUP_ACTIVE_LOW},
		{"/display", "enable", 0, -ENOENT, 0},
	};
	for (const auto &c : cases) {
		// A filler that no case expects: a lookup that leaves the flags unwritten fails even where
		// the expected flags are 0.
		unsigned long lflags = 0xdead;
		struct gpio_desc *d = of_gpio_lookup(node_at(c.node), c.con_id, c.idx, &lflags);
		EXPECT_EQ(hw(d), c.offset) << c.node << " " << (c.con_id ? c.con_id : "-") << " " << c.idx;
		if (c.offset >= 0)
			EXPECT_EQ(lflags, c.lflags) << c.node << " " << (c.con_id ? c.con_id : "-");
	}
	std::string eeprom = of_node_full_name(node_at("/spi/eeprom@1"));
	std::string display = of_node_full_name(node_at("/display"));
	// Chip select 1 came back active low and chip select 0 did not, so the log must name the
	// eeprom node and not the flash node.
	EXPECT_TRUE(logged(eeprom + " enforce active low on GPIO handle\n")) << log.joined();
	EXPECT_FALSE(logged(of_node_full_name(node_at("/spi/flash@0")) + std::string(" enforce"))) << log.joined();
	EXPECT_TRUE(logged("display uses legacy gpio name 'gpios-reset' instead of 'reset-gpios'\n")) << log.joined();
	EXPECT_TRUE(logged(display + " enforce active low on GPIO handle\n")) << log.joined();
	EXPECT_TRUE(logged(std::string(of_node_full_name(node_at("/regulator"))) +
			   " uses legacy open drain flag - update the DTS if you can\n"))
		<< log.joined();

	EXPECT_EQ(of_get_named_gpio(node_at("/consumer"), "reset-gpio", 0), f->gc.base + 2);
	EXPECT_EQ(of_get_named_gpio(node_at("/consumer"), "nothing", 0), -ENOENT);

	struct {
		const char *node;
		const char *con_id;
		int count;
	} counts[] = {
		{"/consumer", "reset", 1}, {"/spi", "cs", 3}, {"/regulator", nullptr, 1}, {"/consumer", "nothing", -ENOENT},
	};
	// A missing property counts as -ENOENT, not as 0.
	for (const auto &c : counts)
		EXPECT_EQ(of_gpio_count(of_fwnode_handle(node_at(c.node)), c.con_id), c.count) << c.node;

	// The default translation refuses what does not fit the chip.
	struct of_phandle_args spec = {};
	spec.args_count = 2;
	spec.args[0] = 32;
	EXPECT_EQ(of_gpio_two_cell_xlate(&f->gc, &spec, nullptr), -EINVAL);
	spec.args[0] = 31;
	spec.args[1] = 5;
	u32 flags = 0;
	EXPECT_EQ(of_gpio_two_cell_xlate(&f->gc, &spec, &flags), 31);
	EXPECT_EQ(flags, 5u);
	// The first cell still holds the valid 31, so only the missing flags cell can cause the
	// refusal.
	spec.args_count = 1;
	EXPECT_EQ(of_gpio_two_cell_xlate(&f->gc, &spec, nullptr), -EINVAL);
}

TEST_F(GpioOf, hogs_are_applied_at_registration)
{
	// Nothing is requested here: SetUp's registration alone must have taken both lines, labelled
	// them and driven them high.
	for (unsigned int line : {3u, 4u}) {
		struct gpio_desc *d = gpiochip_get_desc(&f->gc, line);
		EXPECT_TRUE(flag(d, GPIOD_FL_HOGGED)) << line;
		EXPECT_STREQ(d->label, "pair") << line;
		EXPECT_TRUE(f->output & (1u << line)) << line;
		EXPECT_TRUE(f->driven & (1u << line)) << line;
	}
	// A hog without a state is skipped with a message, and its line stays free for others.
	EXPECT_FALSE(flag(gpiochip_get_desc(&f->gc, 5), GPIOD_FL_REQUESTED));
	EXPECT_TRUE(logged("GPIO line " + std::to_string(f->gc.base + 5) +
			   " (hog-nostate): no hogging state specified, bailing out\n"))
		<< log.joined();
	EXPECT_TRUE(of_node_check_flag(node_at("/gpio@1000/hog-pair"), of_flag_populated));

	// A hogged line is never handed out, and goes with its chip.
	EXPECT_EQ(gpiod_request(gpiochip_get_desc(&f->gc, 3), "user"), -EBUSY);
}

TEST_F(GpioOf, the_export_driver_exports_what_the_tree_names)
{
	// The driver is started before the device is created, so that creation binds them and the
	// export message is already logged at the check below.
	ASSERT_EQ(gpio_export_driver_start(), 0);
	struct platform_device *pdev = of_platform_device_create(node_at("/export"), nullptr, nullptr);
	ASSERT_NE(pdev, nullptr);
	EXPECT_TRUE(logged("3 gpio(s) exported\n")) << log.joined();

	struct gpio_desc *led = gpiochip_get_desc(&f->gc, 10);
	EXPECT_STREQ(led->label, "status-led");
	EXPECT_TRUE(f->driven & (1u << 10));
	EXPECT_EQ(ksysfs_read("class/gpio/status-led/value"), "1\n");
	EXPECT_EQ(ksysfs_node("class/gpio/status-led/direction"), nullptr) << "may not change";

	// Lines without a name of their own appear under their global number, unlike "status-led".
	// They also have a direction file, which the fixed output lacks.
	std::string b11 = "class/gpio/gpio" + std::to_string(f->gc.base + 11);
	std::string b12 = "class/gpio/gpio" + std::to_string(f->gc.base + 12);
	EXPECT_EQ(ksysfs_read((b11 + "/direction").c_str()), "in\n");
	EXPECT_EQ(ksysfs_read((b11 + "/active_low").c_str()), "1\n");
	EXPECT_EQ(ksysfs_read((b12 + "/active_low").c_str()), "0\n");
	// With no name given for the line, the label is that of its node.
	EXPECT_STREQ(gpiochip_get_desc(&f->gc, 12)->label, of_node_full_name(node_at("/export/buttons")));

	// The driver's lines go when it lets go of its device.
	of_platform_device_destroy(&pdev->dev, nullptr);
	// The descriptor belongs to the chip, not to the destroyed device, so it can still be read.
	EXPECT_FALSE(flag(led, GPIOD_FL_REQUESTED));
	// All three exports are undone before TearDown removes the chip they belong to.
	gpiod_unexport(led);
	gpiod_unexport(gpiochip_get_desc(&f->gc, 11));
	gpiod_unexport(gpiochip_get_desc(&f->gc, 12));
	EXPECT_EQ(ksysfs_node("class/gpio/status-led"), nullptr);
}

} // namespace
