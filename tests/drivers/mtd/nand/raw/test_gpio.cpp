// The GPIO services of the raw NAND layer: chip-select lines for controller
// drivers, requested as outputs at their active level, and the ready/busy
// line wait.
#include "drivers/gpio/gpio_test.h"
#include "rawnand_test.h"

using namespace gpiotest;

namespace {

// Both tests register a simulated GPIO chip and call the raw NAND helpers on its lines. One
// resolves a node's cs-gpios references into descriptors and checks the direction and level of the
// lines. The other times the ready/busy wait on a simulated clock that the line reads themselves
// move on.
class nand_gpio_test : public GpioTest {};

TEST_F(nand_gpio_test, chip_selects_are_requested_active)
{
	static const struct software_node controller = {"nand-cs-ctrl", nullptr, nullptr};
	static const struct software_node_ref refs[] = {
		swnode_ref(&controller, 1, 0),
		swnode_ref(&controller, 2, GPIO_LOOKUP_ACTIVE_LOW),
	};
	static const struct property_entry props[] = {SWNODE_REF_ARRAY("cs-gpios", refs), {}};
	static const struct software_node node = {"nand-cs-consumer", nullptr, props};
	static const struct software_node bare = {"nand-no-cs", nullptr, nullptr};
	for (auto *n : {&controller, &node, &bare})
		ASSERT_EQ(software_node_register(n), 0);

	test_device dev("nand-ctrl", software_node_fwnode(&node));
	struct gpio_desc **descs = nullptr;
	// An arbitrary starting value shows that a deferred call leaves the count unwritten.
	unsigned int n = 77;
	EXPECT_EQ(rawnand_dt_parse_gpio_cs(&dev.dev, &descs, &n), -EPROBE_DEFER) << "the chip is not there yet";
	EXPECT_EQ(descs, nullptr);
	EXPECT_EQ(n, 77u);

	auto f = chip("nand-cs-ctrl", 4);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	ASSERT_EQ(rawnand_dt_parse_gpio_cs(&dev.dev, &descs, &n), 0);
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(descs[0], gpiochip_get_desc(&f->gc, 1));
	EXPECT_EQ(descs[1], gpiochip_get_desc(&f->gc, 2));
	EXPECT_EQ(f->output & 0x6, 0x6u) << "both outputs";
	EXPECT_EQ(f->driven & 0x6, 0x2u) << "active level: high, and low on the active-low line";

	test_device none("nand-plain", software_node_fwnode(&bare));
	// A node without cs-gpios is no error: the call returns 0 and leaves the pointer and count
	// from the earlier call as they were.
	struct gpio_desc **untouched = descs;
	EXPECT_EQ(rawnand_dt_parse_gpio_cs(&none.dev, &untouched, &n), 0);
	EXPECT_EQ(untouched, descs);
	EXPECT_EQ(n, 2u);

	// The requested lines belong to the device, so they are released while their chip is still
	// registered.
	devres_release_everything(&dev.dev);
	gpiochip_remove(&f->gc);
	for (auto *s : {&bare, &node, &controller})
		software_node_unregister(s);
}

// Holds the chip's own get callback, as slow_get is a plain function with no other way to reach
// it.
int (*real_get)(struct gpio_chip *, unsigned int);

// Each read of the line takes 1 ms, so that a busy wait sees time pass.
int slow_get(struct gpio_chip *gc, unsigned int offset)
{
	ktest_clock_advance_ns(1000000);
	return real_get(gc, offset);
}

TEST_F(nand_gpio_test, ready_line_wait)
{
	auto f = chip("nand-rb", 1);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	real_get = f->gc.get;
	f->gc.get = slow_get;
	struct gpio_desc *rb = gpiochip_get_desc(&f->gc, 0);
	struct nand_chip chip = {};

	f->pad = 1;
	EXPECT_EQ(nand_gpio_waitrdy(&chip, rb, 50), 0);
	f->pad = 0;
	ktest_clock_advance_ns(1);
	unsigned long long t0 = ktest_clock_ns();
	EXPECT_EQ(nand_gpio_waitrdy(&chip, rb, 50), -ETIMEDOUT);
	// The line stays busy, so the wait must run for about its 50 ms limit; the bounds of 40 and
	// 100 ms leave room for coarse timing.
	EXPECT_GE(ktest_clock_ns() - t0, 40000000ull);
	EXPECT_LT(ktest_clock_ns() - t0, 100000000ull);
	f->gc.get = real_get;
	gpiochip_remove(&f->gc);
}

} // namespace
