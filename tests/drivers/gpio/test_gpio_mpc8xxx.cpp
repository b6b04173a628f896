// The SoC's GPIO block on its register model, probed from tree nodes as
// platform devices whose interrupt is a fake controller's input: model
// quirks, the trigger settings, the cascade's order and a pin's edge
// reaching a consumer's handler.
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "gpio_test.h"
#include "sim/mpc8xxx_gpio.h"

#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/of_platform.h>

// Checks a GPIO block driver against a register model, through the chip's hooks and through the
// interrupt path. The suite loads the tree and registers the driver once, while the fake interrupt
// controller is new for each test. A test builds a model at an address and then calls probe() with
// the same address; the model has to come first, because probing already reads and writes
// registers. A pin driven on the model raises the controller's input, and the cascade carries it
// to the handler requested for that line.
int mpc8xxx_gpio_init(void);

using namespace oftest;
using namespace gpiotest;

namespace {

constexpr unsigned int cascade_input = 5;

struct Mpc8xxxGpio : GpioTest {
	static inline Blob *blob;
	std::unique_ptr<fake_pic> pic;
	std::vector<struct platform_device *> devices;

	static void SetUpTestSuite()
	{
		GpioTest::SetUpTestSuite();
		platform_core_init();
		blob = new Blob(load(DTB_MPC8XXX));
		ASSERT_NE(unflatten_live(*blob), nullptr);
		ASSERT_EQ(mpc8xxx_gpio_init(), 0);
	}
	void SetUp() override
	{
		GpioTest::SetUp();
		pic = std::make_unique<fake_pic>(0xf0300000, 8);
	}
	void TearDown() override
	{
		// Devices go before the controller, so the driver lets go of its interrupt while the
		// domain still exists.
		for (auto *pdev : devices)
			platform_device_unregister(pdev);
		devices.clear();
		pic.reset();
	}
	// The block of node path at base, its interrupt the fake controller's input 5.
	struct gpio_chip *probe(const char *path, unsigned long base)
	{
		struct device_node *np = of_find_node_by_path(path);
		EXPECT_NE(np, nullptr) << path;
		// The id is the number of devices so far, so two blocks in one test get different names.
		struct platform_device *pdev = platform_device_alloc("mpc8xxx-test", (int)devices.size());
		// The resource carries the mapped interrupt number, not the controller's input, so the
		// mapping has to exist first.
		unsigned int virq = irq_create_mapping(pic->domain, cascade_input);
		struct resource res[2] = {};
		res[0].start = base;
		// The end is inclusive: the window is 0x100 bytes long.
		res[0].end = base + 0xff;
		res[0].flags = IORESOURCE_MEM;
		res[1].start = res[1].end = virq;
		res[1].flags = IORESOURCE_IRQ;
		EXPECT_EQ(platform_device_add_resources(pdev, res, 2), 0);
		// Node and firmware handle are set before the add, because the add binds the driver at
		// once and the probe needs them.
		pdev->dev.of_node = np;
		pdev->dev.fwnode = of_fwnode_handle(np);
		EXPECT_EQ(platform_device_add(pdev), 0);
		// Recorded before the checks below, so TearDown unregisters the device even when no driver
		// bound.
		devices.push_back(pdev);
		EXPECT_NE(pdev->dev.driver, nullptr) << "bound to gpio-mpc8xxx";
		auto *gc = (struct gpio_chip *)platform_get_drvdata(pdev);
		EXPECT_NE(gc, nullptr);
		return gc;
	}
};

TEST_F(Mpc8xxxGpio, input_only_lines_of_the_mpc512x_parts)
{
	mpc8xxx_gpio_model m5121(0xf0410000, pic.get(), cascade_input), m5125(0xf0420000, pic.get(), cascade_input);
	struct gpio_chip *a = probe("/gpio@f0410000", 0xf0410000);
	struct gpio_chip *b = probe("/gpio@f0420000", 0xf0420000);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->ngpio, 32);
	EXPECT_EQ(a->direction_output(a, 30, 1), -EINVAL);
	EXPECT_EQ(a->direction_output(a, 27, 1), 0);
	EXPECT_EQ(m5121.dir, mpc8xxx_gpio_model::bit(27));
	EXPECT_EQ(m5121.dat, mpc8xxx_gpio_model::bit(27));
	EXPECT_EQ(b->direction_output(b, 2, 1), -EINVAL);
	EXPECT_EQ(b->direction_output(b, 4, 0), 0);
	EXPECT_EQ(m5125.dir, mpc8xxx_gpio_model::bit(4));

	// Their two-bit trigger scheme: rising-only exists here.
	int virq = a->to_irq(a, 18);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(irq_set_irq_type((unsigned int)virq, IRQ_TYPE_EDGE_RISING), 0);
	// Two bits per line with the first line topmost: 18 - 16 = 2, so the field starts at bit (15 -
	// 2) * 2 = 26 and the register reads 0x04000000.
	EXPECT_EQ(m5121.icr2, 1u << ((15 - 2) * 2)) << "line 18 is line 2 of the second register";
	irq_dispose_mapping((unsigned int)virq);
}

TEST_F(Mpc8xxxGpio, default_triggers_and_the_cascade_order)
{
	mpc8xxx_gpio_model m(0xf0400000, pic.get(), cascade_input);
	struct gpio_chip *gc = probe("/gpio@f0400000", 0xf0400000);
	ASSERT_NE(gc, nullptr);
	EXPECT_EQ(m.imr, 0u) << "all masked at probe";
	int v3 = gc->to_irq(gc, 3), v7 = gc->to_irq(gc, 7);
	ASSERT_GT(v3, 0);
	ASSERT_GT(v7, 0);
	EXPECT_EQ(gc->to_irq(gc, 32), -ENXIO);

	EXPECT_EQ(irq_set_irq_type((unsigned int)v3, IRQ_TYPE_EDGE_RISING), -EINVAL) << "no rising-only";
	EXPECT_EQ(irq_set_irq_type((unsigned int)v3, IRQ_TYPE_EDGE_FALLING), 0);
	// A set bit means falling edge and a clear bit both edges, which leaves no value for rising
	// alone.
	EXPECT_EQ(m.icr, mpc8xxx_gpio_model::bit(3));
	EXPECT_EQ(irq_set_irq_type((unsigned int)v3, IRQ_TYPE_EDGE_BOTH), 0);
	EXPECT_EQ(m.icr, 0u);

	// Static, because a lambda that converts to a plain function pointer cannot capture a local.
	// It outlives the test body, hence the clear.
	static std::vector<int> order;
	order.clear();
	auto handler = [](int irq, void *cookie) -> irqreturn_t {
		order.push_back((int)(long)cookie);
		return IRQ_RET_HANDLED;
	};
	// The cookie is the line number itself, cast to a pointer; free_irq below has to pass the same
	// value.
	ASSERT_EQ(request_irq((unsigned int)v3, handler, IRQ_TYPE_EDGE_BOTH, "line3", (void *)3L), 0);
	ASSERT_EQ(request_irq((unsigned int)v7, handler, IRQ_TYPE_EDGE_BOTH, "line7", (void *)7L), 0);
	EXPECT_EQ(m.imr, mpc8xxx_gpio_model::bit(3) | mpc8xxx_gpio_model::bit(7));

	// One edge on a pin reaches its handler through the cascade.
	m.drive(3, true);
	EXPECT_EQ(order, std::vector<int>{3});
	EXPECT_EQ(m.ier, 0u) << "acknowledged";

	// Two events at once: the higher line is served first.
	order.clear();
	unsigned long flags;
	local_irq_save(flags);
	m.drive(3, false);
	m.drive(7, true);
	local_irq_restore(flags);
	EXPECT_EQ(order, (std::vector<int>{7, 3}));
	EXPECT_FALSE(pic->output()) << "nothing left pending";

	free_irq((unsigned int)v3, (void *)3L);
	free_irq((unsigned int)v7, (void *)7L);
	irq_dispose_mapping((unsigned int)v3);
	irq_dispose_mapping((unsigned int)v7);
}

TEST_F(Mpc8xxxGpio, mpc8572_outputs_read_from_the_shadow)
{
	mpc8xxx_gpio_model m(0xf0430000, pic.get(), cascade_input);
	m.outputs_unreadable = true;
	struct gpio_chip *gc = probe("/gpio@f0430000", 0xf0430000);
	ASSERT_NE(gc, nullptr);
	ASSERT_EQ(gc->direction_output(gc, 0, 1), 0);
	EXPECT_EQ(in_be32((volatile u32 *)(0xf0430000 + 0x08)) & mpc8xxx_gpio_model::bit(0), 0u)
		<< "the data register does not show the output";
	EXPECT_EQ(gc->get(gc, 0), 1);
	m.drive(1, true);
	EXPECT_EQ(gc->get(gc, 1), 1) << "inputs still from the data register";
	EXPECT_EQ(gc->get(gc, 2), 0);
}

TEST_F(Mpc8xxxGpio, a_little_endian_block_is_accessed_byte_swapped)
{
	mpc8xxx_gpio_model m(0xf0440000, pic.get(), cascade_input, true);
	m.dir = mpc8xxx_gpio_model::bit(5);
	m.dat = mpc8xxx_gpio_model::bit(5);
	struct gpio_chip *gc = probe("/gpio@f0440000", 0xf0440000);
	ASSERT_NE(gc, nullptr);
	EXPECT_EQ(m.icr2, 0xffffffffu) << "input buffers enabled";
	EXPECT_EQ(gc->shadow_data, (unsigned long)mpc8xxx_gpio_model::bit(5)) << "the boot loader's output kept";
	ASSERT_EQ(gc->direction_output(gc, 0, 1), 0);
	EXPECT_EQ(m.dat, mpc8xxx_gpio_model::bit(0) | mpc8xxx_gpio_model::bit(5));
	EXPECT_EQ(m.dir, mpc8xxx_gpio_model::bit(0) | mpc8xxx_gpio_model::bit(5));
	EXPECT_EQ(gc->get_direction(gc, 0), 0);
	EXPECT_EQ(gc->get_direction(gc, 1), 1);
}

} // namespace
