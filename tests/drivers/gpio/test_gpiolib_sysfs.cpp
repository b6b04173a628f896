// /sys/class/gpio: export and unexport by number, the line files and which
// of them a chip's abilities show, edges on the line's interrupt with the
// value file notified, and what goes with the chip.
#include <functional>

#include "gpio_test.h"
#include "support/ksysfs.h"

#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/kernfs.h>
#include <zelvo/sprintf.h>

using namespace gpiotest;

namespace {

// Each test makes its own chips and takes them off with gpiochip_remove() before it ends; the
// controller model is shared through the fixture, for chips that are added with interrupts.
class GpioSysfs : public GpioTest {
protected:
	std::unique_ptr<fake_pic> pic;

	static void SetUpTestSuite()
	{
		GpioTest::SetUpTestSuite();
		// The sysfs side starts once per program, while suite setup can run again when the tests
		// are repeated. The flag is set after the assertion, so a failed start is not remembered
		// as done.
		static bool started;
		if (!started) {
			ASSERT_EQ(gpio_sysfs_start(), 0);
			started = true;
		}
	}
	void SetUp() override
	{
		GpioTest::SetUp();
		pic = std::make_unique<fake_pic>(0xf0500000, 16);
		pic->flow = handle_level_irq;
	}
	// The fake chips are locals of the test bodies and so are gone by now. The controller they
	// were given a pointer to must outlive them, which is why it is dropped here and not in a
	// test.
	void TearDown() override { pic.reset(); }

	static std::string path(const std::string &rel) { return "class/gpio/" + rel; }
	static ssize_t write(const std::string &rel, const char *text) { return ksysfs_write(path(rel).c_str(), text); }
	static std::string read(const std::string &rel) { return ksysfs_read(path(rel).c_str()); }
	static bool exists(const std::string &rel) { return ksysfs_node(path(rel).c_str()) != nullptr; }
	static std::string num(int n) { return std::to_string(n) + "\n"; }
	static std::string line(int n) { return "gpio" + std::to_string(n); }
	// The interrupts have to be attached before gpiochip_add_data(), since the chip is registered
	// with what it has at that moment. The caller owns the chip and must remove it.
	std::unique_ptr<fake_gpio> added(const char *label, unsigned int n, bool irq = false)
	{
		auto f = chip(label, n);
		if (irq)
			f->add_irq(pic.get(), 2);
		EXPECT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
		return f;
	}
	// Reads the trigger recorded for the mapped interrupt, which is the physical one. The "edge"
	// file shows the logical one, so the two may differ on an active-low line.
	static unsigned int trigger(struct gpio_desc *desc)
	{
		return irqd_get_trigger_type(irq_get_irq_data((unsigned int)gpiod_to_irq(desc)));
	}
};

TEST_F(GpioSysfs, export_requests_the_line_and_unexport_gives_it_back)
{
	auto f = added("expo", 8);
	int base = f->gc.base;
	std::string chipdir = "gpiochip" + std::to_string(base);
	EXPECT_EQ(read(chipdir + "/base"), num(base));
	EXPECT_EQ(read(chipdir + "/label"), "expo\n");
	EXPECT_EQ(read(chipdir + "/ngpio"), "8\n");

	std::string n = num(base + 2);
	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 2);
	EXPECT_EQ(write("export", n.c_str()), (ssize_t)n.size());
	ASSERT_TRUE(exists(line(base + 2)));
	// An export from user space requests the line under the name "sysfs", so a second export meets
	// a line already in use and gets -EBUSY.
	EXPECT_STREQ(d->label, "sysfs");
	EXPECT_TRUE(flag(d, GPIOD_FL_REQUESTED));
	EXPECT_TRUE(flag(d, GPIOD_FL_EXPORTED));
	EXPECT_TRUE(flag(d, GPIOD_FL_SYSFS_OWNED));
	EXPECT_EQ(write("export", n.c_str()), -EBUSY) << "held by the first export";
	EXPECT_EQ(read(line(base + 2) + "/active_low"), "0\n");

	EXPECT_EQ(write("unexport", n.c_str()), (ssize_t)n.size());
	EXPECT_FALSE(exists(line(base + 2)));
	EXPECT_FALSE(flag(d, GPIOD_FL_REQUESTED));
	EXPECT_FALSE(flag(d, GPIOD_FL_EXPORTED));
	EXPECT_EQ(write("unexport", n.c_str()), -EINVAL) << "not exported any more";

	// A line requested by a driver is not user space's to unexport.
	ASSERT_EQ(gpiod_request(d, "driver"), 0);
	ASSERT_EQ(gpiod_export(d, false), 0);
	EXPECT_EQ(write("unexport", n.c_str()), -EINVAL);
	EXPECT_EQ(gpiod_export(d, false), -EPERM) << "already exported";
	// The export was made by the driver's side and is undone there too. The line stays requested
	// until gpiod_put(), after which a new export is refused.
	gpiod_unexport(d);
	EXPECT_FALSE(exists(line(base + 2)));
	gpiod_put(d);
	EXPECT_EQ(gpiod_export(d, false), -EPERM) << "not requested";

	// A row without a message checks the result alone. "99999" and "-1" parse as numbers but name
	// no line, so they are logged; "twelve" already fails as a number.
	struct {
		const char *text;
		ssize_t result;
		const char *message;
	} bad[] = {
		{"99999\n", -EINVAL, "export_store: invalid GPIO 99999"},
		{"twelve", -EINVAL, nullptr},
		{"-1", -EINVAL, "export_store: invalid GPIO -1"},
	};
	for (const auto &c : bad) {
		log.clear();
		EXPECT_EQ(write("export", c.text), c.result) << c.text;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << log.joined();
	}
	// The log is emptied so that the match below can come from the unexport alone.
	log.clear();
	EXPECT_EQ(write("unexport", "99999"), -EINVAL);
	EXPECT_TRUE(logged("unexport_store: invalid GPIO 99999")) << log.joined();
	gpiochip_remove(&f->gc);
	EXPECT_FALSE(exists(chipdir));
}

TEST_F(GpioSysfs, line_files_drive_the_line_and_show_only_what_the_chip_can)
{
	auto f = added("files", 8);
	int base = f->gc.base;
	std::string n = num(base);
	ASSERT_EQ(write("export", n.c_str()), (ssize_t)n.size());
	std::string dir = line(base) + "/";
	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 0);

	EXPECT_EQ(read(dir + "direction"), "in\n");
	EXPECT_EQ(write(dir + "value", "1"), -EPERM) << "an input is not driven";
	EXPECT_FALSE(exists(dir + "edge")) << "no interrupt side";
	f->pad = 0x1;
	EXPECT_EQ(read(dir + "value"), "1\n");

	struct {
		const char *text;
		ssize_t result;
		const char *direction;
		u32 driven;
	} dirs[] = {
		{"high\n", 5, "out\n", 0x1}, {"low", 3, "out\n", 0x0}, {"in", 2, "in\n", 0x0},
		{"out", 3, "out\n", 0x0},    {"sideways", -EINVAL, "out\n", 0x0},
	};
	// The rows run in order and build on each other. "high" and "low" set direction and level in
	// one write, and the result is the length of the text, 5 for "high\n". The refused "sideways"
	// must leave the output and its low level from the row before.
	for (const auto &c : dirs) {
		EXPECT_EQ(write(dir + "direction", c.text), c.result) << c.text;
		EXPECT_EQ(read(dir + "direction"), c.direction) << c.text;
		EXPECT_EQ(f->driven & 1, c.driven) << c.text;
	}
	// Values are logical: active low inverts what is driven.
	EXPECT_EQ(write(dir + "value", "0x5"), 3);
	// A nonzero number counts as one, so 0x5 drives the line high; the result 3 is the length of
	// the text.
	EXPECT_EQ(f->driven & 1, 1u);
	EXPECT_EQ(write(dir + "active_low", "1"), 1);
	EXPECT_EQ(read(dir + "active_low"), "1\n");
	// With active low set, a logical 1 drives a physical 0. Reading inverts once more and gives 1
	// back.
	EXPECT_EQ(write(dir + "value", "1"), 1);
	EXPECT_EQ(f->driven & 1, 0u);
	EXPECT_EQ(read(dir + "value"), "1\n");
	EXPECT_EQ(write(dir + "value", "on"), -EINVAL);
	EXPECT_EQ(write(dir + "active_low", "yes"), -EINVAL);
	EXPECT_EQ(write("unexport", n.c_str()), (ssize_t)n.size());
	EXPECT_FALSE(flag(d, GPIOD_FL_ACTIVE_LOW)) << "polarity goes with the request";

	// Without direction_output the direction cannot change: no file.
	auto fixed = chip("fixed", 4);
	fixed->gc.direction_output = nullptr;
	ASSERT_EQ(gpiochip_add_data(&fixed->gc, nullptr), 0);
	std::string m = num(fixed->gc.base + 1);
	ASSERT_EQ(write("export", m.c_str()), (ssize_t)m.size());
	EXPECT_FALSE(exists(line(fixed->gc.base + 1) + "/direction"));
	EXPECT_TRUE(exists(line(fixed->gc.base + 1) + "/value"));

	// A driver's export without direction changes hides it as well; the
	// chip's own line name names the directory.
	static const char *const names[] = {"led", nullptr, nullptr, nullptr};
	auto named = chip("named", 4);
	named->gc.line_names = names;
	ASSERT_EQ(gpiochip_add_data(&named->gc, nullptr), 0);
	struct gpio_desc *led = gpiochip_get_desc(&named->gc, 0);
	ASSERT_EQ(gpiod_request(led, "leds"), 0);
	ASSERT_EQ(gpiod_export(led, false), 0);
	EXPECT_TRUE(exists("led/value"));
	EXPECT_FALSE(exists("led/direction"));
	test_device consumer("consumer");
	ASSERT_EQ(device_add(&consumer.dev), 0);
	EXPECT_EQ(gpiod_export_link(&consumer.dev, "status", led), 0);
	// The lookup takes a reference on the link node, which kernfs_put() gives back below.
	struct kernfs_node *link = kernfs_find_and_get_ns(consumer.dev.kobj.sd, "status", nullptr);
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(kernfs_type(link), KERNFS_NODE_LINK);
	EXPECT_EQ(link->symlink.target, ksysfs_node(path("led").c_str()));
	kernfs_put(link);
	EXPECT_EQ(gpiod_export_link(&consumer.dev, "none", nullptr), -EINVAL);
	EXPECT_EQ(gpiod_export_link(&consumer.dev, "other", gpiochip_get_desc(&named->gc, 1)), -ENODEV);
	device_del(&consumer.dev);
	// The driver side requested this line, so it undoes its export and request in reverse order
	// before the chip goes.
	gpiod_unexport(led);
	gpiod_put(led);

	// The chip's removal takes user space's exports with it.
	gpiochip_remove(&fixed->gc);
	// This line was exported through the file and not unexported. The fake chip still exists after
	// its removal, so its base can be read for the path.
	EXPECT_FALSE(exists(line(fixed->gc.base + 1)));
	gpiochip_remove(&named->gc);
	gpiochip_remove(&f->gc);
}

TEST_F(GpioSysfs, edges_request_the_interrupt_with_the_physical_trigger)
{
	ktest_boot_irq();
	auto f = added("edges", 8, true);
	int base = f->gc.base;
	std::string n = num(base + 3);
	ASSERT_EQ(write("export", n.c_str()), (ssize_t)n.size());
	std::string dir = line(base + 3) + "/";
	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 3);
	ASSERT_TRUE(exists(dir + "edge"));
	EXPECT_EQ(read(dir + "edge"), "none\n");

	EXPECT_EQ(write(dir + "edge", "rising\n"), 7);
	EXPECT_EQ(read(dir + "edge"), "rising\n");
	EXPECT_TRUE(flag(d, GPIOD_FL_IRQ_LOCKED));
	// The line is active high here, so the logical and the physical edge agree.
	EXPECT_EQ(trigger(d), (unsigned int)IRQ_TYPE_EDGE_RISING);

	// The interrupt notifies "value".
	struct kernfs_node *value = ksysfs_node(path(dir + "value").c_str());
	ASSERT_NE(value, nullptr);
	// Runs what earlier writes may have queued, so that notify_next starts out null and the change
	// after raise() comes from the interrupt.
	ktest_run_work();
	EXPECT_EQ(value->attr.notify_next, nullptr);
	f->raise(3);
	EXPECT_NE(value->attr.notify_next, nullptr) << "queued for the watchers";
	// Takes the node off the notify queue again before the test goes on to change and remove the
	// line's files.
	ktest_run_work();

	// Inverting the polarity moves a single edge to the other physical one.
	EXPECT_EQ(write(dir + "active_low", "1"), 1);
	// Logical rising on an inverted line is physical falling. The file keeps the logical name,
	// which is why "edge" still reads "rising" below.
	EXPECT_EQ(trigger(d), (unsigned int)IRQ_TYPE_EDGE_FALLING);
	EXPECT_EQ(read(dir + "edge"), "rising\n");
	EXPECT_EQ(write(dir + "edge", "both"), 4);
	EXPECT_EQ(trigger(d), (unsigned int)IRQ_TYPE_EDGE_BOTH);
	EXPECT_EQ(write(dir + "active_low", "0"), 1);
	EXPECT_EQ(trigger(d), (unsigned int)IRQ_TYPE_EDGE_BOTH) << "both edges stay both";
	EXPECT_EQ(write(dir + "edge", "sometimes"), -EINVAL);
	EXPECT_EQ(write(dir + "edge", "none"), 4);
	EXPECT_FALSE(flag(d, GPIOD_FL_IRQ_LOCKED));

	// An edge selected at unexport goes with the entry.
	EXPECT_EQ(write(dir + "edge", "falling"), 7);
	EXPECT_EQ(write("unexport", n.c_str()), (ssize_t)n.size());
	EXPECT_FALSE(flag(d, GPIOD_FL_IRQ_LOCKED));
	// The lock flag alone would not show that the handler was freed, so the descriptor's action is
	// checked as well.
	EXPECT_EQ(irq_desc_lookup((unsigned int)gpiod_to_irq(d))->action, nullptr);

	// An output whose direction may not change shows no edge.
	ASSERT_EQ(gpiod_request(d, "driver"), 0);
	// The direction has to be set before the export, because it helps decide which files appear.
	// The same line showed "edge" above, when user space had exported it as an input.
	ASSERT_EQ(gpiod_direction_output(d, 0), 0);
	ASSERT_EQ(gpiod_export(d, false), 0);
	EXPECT_FALSE(exists(dir + "edge"));
	gpiod_unexport(d);
	gpiod_put(d);
	gpiochip_remove(&f->gc);
}

} // namespace
